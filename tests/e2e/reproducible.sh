#!/usr/bin/env bash
# Checks that the Debian package of a build (made there by `cpack -G DEB`;
# ctest's debfile test makes it first) is the same byte for byte as the one of
# a second build of the same source, configured alike, in a fresh folder of
# another name, in another time zone and locale. With
# WALLABRIX_REPRODUCIBLE_ZIP=1, and where the Windows SDK is (see
# windows_sdk_folder in scripts/packages.sh), builds the Windows zip twice the
# same way and compares those; otherwise that half is skipped, and said so. A
# difference is explained by diffoscope and fails the test.
#
# The second build sits beside the first, so both see the source by the same
# relative path: moc's output includes each header by its path from the build
# folder, which the debug info and so the build ID keep. Only what the
# package holds is built there: the program and its gzipped pages.
#
# usage: reproducible.sh SOURCE-FOLDER BUILD-FOLDER [output-folder]
set -euo pipefail

usage="usage: reproducible.sh SOURCE-FOLDER BUILD-FOLDER [output-folder]"
SRC=$(cd "${1:?$usage}" && pwd)
BUILD=$(cd "${2:?$usage}" && pwd)
OUT=${3:-$PWD/reproducible-output}
. "$SRC/scripts/packages.sh"

missing=()
for tool in cmake cpack dpkg-shlibdeps sha256sum cmp; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: this test needs ${missing[*]}; install cmake and dpkg-dev (scripts/run-tests does)" >&2
    exit 1
fi

rm -rf "$OUT"
mkdir -p "$OUT"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/reproducible.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FAILURES=0

# The second build differs from the first in its folder, time zone and
# locale, none of which may show in a package.
second_build_env=(env TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8)

# Compares the two copies of one package, NAME in $OUT/one and $OUT/second.
compare() {
    local name=$1 first=$OUT/one/$1 second=$OUT/second/$1
    sha256sum "$first" "$second"
    if cmp -s "$first" "$second"; then
        echo "$name: the two builds are the same"
        return 0
    fi
    FAILURES=$((FAILURES + 1))
    echo "FAIL: $name differs between the two builds"
    if command -v diffoscope >/dev/null 2>&1; then
        diffoscope --text "$OUT/$name.diffoscope.txt" "$first" "$second" >/dev/null 2>&1 || true
        head -n 200 "$OUT/$name.diffoscope.txt"
        echo "(the whole comparison: $OUT/$name.diffoscope.txt)"
    else
        echo "(install diffoscope-minimal to see what differs; scripts/run-tests does)"
    fi
}

# The first build's cache entries that shape what it compiles.
cache_options=()
for name in CMAKE_BUILD_TYPE CMAKE_CXX_COMPILER CMAKE_CXX_FLAGS WALLABRIX_WERROR WALLABRIX_COMPRESSOR \
        CMAKE_DISABLE_PRECOMPILE_HEADERS CMAKE_UNITY_BUILD; do
    line=$(grep -m 1 "^$name:" "$BUILD/CMakeCache.txt" || true)
    [ -z "$line" ] || cache_options+=("-D$line")
done
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$BUILD/CMakeCache.txt")

# Configures and builds the .deb in FOLDER, with the first build's options;
# copies it to $OUT/NAME.
build_deb() {
    local folder=$1 name=$2 log=$OUT/$2/deb-build.log
    shift 2
    mkdir -p "$OUT/$name"
    echo "--- the Debian package in $folder"
    # The package's install step would build every target first: only its own are built.
    if ! "$@" cmake -G "$generator" -S "$SRC" -B "$folder" "${cache_options[@]}" -DBUILD_TESTING=OFF \
            -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$log" 2>&1 ||
        ! "$@" cmake --build "$folder" -j"$(nproc)" --target wallabrix dist_docs >>"$log" 2>&1 ||
        ! (cd "$folder" && "$@" cpack -G DEB) >>"$log" 2>&1; then
        tail -n 50 "$log"
        echo "FAIL: building the package in $folder failed (log: $log)"
        exit 1
    fi
    copy_deb "$folder" "$name"
}

# Copies the one .deb in FOLDER to $OUT/NAME.
copy_deb() {
    local folder=$1 name=$2
    local debs=("$folder"/wallabrix_*_*.deb)
    [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one wallabrix_<version>_<arch>.deb in $folder"; exit 1; }
    mkdir -p "$OUT/$name"
    cp "${debs[0]}" "$OUT/$name/"
    DEB_NAME=$(basename "${debs[0]}")
}

echo "--- the Debian package of $BUILD"
copy_deb "$BUILD" one
# Beside the first build, never left there: a fresh folder each run.
SECOND=$(mktemp -d "$(dirname "$BUILD")/$(basename "$BUILD")-second.XXXXXX")
trap 'rm -rf "$WORK" "$SECOND"' EXIT
build_deb "$SECOND" second "${second_build_env[@]}"
compare "$DEB_NAME"

# The Windows zip, cross-built as scripts/build-windows does, with the SDK
# unpacked once for both builds. Two more whole builds: asked for by name,
# so that the test command stays short.
if [ "${WALLABRIX_REPRODUCIBLE_ZIP:-}" != 1 ]; then
    echo "SKIPPED: the Windows zip (WALLABRIX_REPRODUCIBLE_ZIP=1 builds and compares it too)"
elif ! sdk=$(windows_sdk_folder "$SRC" 2>/dev/null); then
    echo "SKIPPED: the Windows zip (no Windows SDK; set WALLABRIX_WINDOWS_SDK)"
else
    ensure_packages "${WINDOWS_PACKAGES[@]}"
    tarball=$(ls "$sdk"/qt6-mingw-*-x86_64-w64-mingw32.tar.xz | tail -n 1)
    mkdir -p "$WORK/sdk"
    tar -C "$WORK/sdk" -xJf "$tarball"
    build_zip() {
        local folder=$1 name=$2 log=$OUT/$2/zip-build.log
        shift 2
        echo "--- the Windows zip in $folder"
        if ! "$@" "$WORK/sdk/qt6-mingw/bin/qt-cmake" -G Ninja -S "$SRC" -B "$folder" -DCMAKE_BUILD_TYPE=Release \
                -DWALLABRIX_COMPRESSOR="$sdk/gzip.exe" -DBUILD_TESTING=OFF >"$log" 2>&1 ||
            ! "$@" cmake --build "$folder" -j2 --target windows_zip >>"$log" 2>&1; then
            tail -n 50 "$log"
            echo "FAIL: building the Windows zip in $folder failed (log: $log)"
            exit 1
        fi
        local zips=("$folder"/wallabrix-*-win64.zip)
        [ ${#zips[@]} = 1 ] && [ -f "${zips[0]}" ] || { echo "FAIL: expected one wallabrix-<version>-win64.zip in $folder"; exit 1; }
        cp "${zips[0]}" "$OUT/$name/"
        ZIP_NAME=$(basename "${zips[0]}")
    }
    build_zip "$WORK/one-win" one
    build_zip "$WORK/second-build-win" second "${second_build_env[@]}"
    compare "$ZIP_NAME"
fi

if [ "$FAILURES" -gt 0 ]; then
    echo "FAIL: $FAILURES package(s) differ between two builds of the same source (both copies in $OUT)"
    exit 1
fi
echo "two builds of the same source gave the same packages"
