# A caller's environment may be empty (env -i, cron, a container): gives the
# scripts and what they start a search path that has sbin (dpkg wants it)
# and a home.
sane_environment() {
    printenv PATH >/dev/null || export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    [ -n "${HOME:-}" ] || export HOME="$(getent passwd "$(id -u)" | cut -d: -f6)"
}

# Installs the Debian packages given when any of them is missing.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Waits for another apt run instead of failing on its lock.
    $sudo apt-get update -qq -o DPkg::Lock::Timeout=300
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
        --no-install-recommends "${missing[@]}"
}

# Ninja runs the builds: it keeps both processors busier than make does.
BUILD_PACKAGES=(cmake ninja-build make g++ qt6-base-dev libgl-dev zlib1g-dev gzip)
# The About title's face where Comic Sans MS is missing.
BUILD_PACKAGES+=(fonts-comic-neue)

# An X session of our own (tests/e2e/xsession.py), driven with xdotool and
# looked at with x11-utils' xprop and xwininfo.
REAL_WINDOW_PACKAGES=(python3 xvfb xauth openbox xdotool x11-utils)

# cpack -G DEB (dpkg-dev and file for the library dependencies), lintian,
# installing it (apt, util-linux's setpriv to use it as another user), and the
# validators and MIME tools the desktop sees it through (gio for xdg-mime).
PACKAGE_TEST_PACKAGES=(dpkg-dev file lintian apt util-linux appstream desktop-file-utils
    xdg-utils shared-mime-info libglib2.0-bin)
# diffoscope tells what differs when two builds of one commit give different packages.
PACKAGE_TEST_PACKAGES+=(diffoscope-minimal)

# The icon's sizes, rendered from its drawing by scripts/render-icons and
# installed into hicolor (CMakeLists.txt has the same list).
ICON_SIZES=(16 22 24 32 48 64 128 256)

# Configures FOLDER from the sources with Ninja and the options given. A
# folder configured by another generator (make, by hand) starts afresh.
configure_with_ninja() {
    local folder=$1
    shift
    if [ -f "$folder/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$folder/CMakeCache.txt"; then
        rm -rf "$folder/CMakeCache.txt" "$folder/CMakeFiles"
    fi
    cmake -G Ninja -S . -B "$folder" "$@"
}

# Configures build/ and builds the targets given, or everything; arguments
# that start with -D go to the configure step.
build_wallabrix() {
    local options=() targets=()
    for arg in "$@"; do
        case "$arg" in
            -D*) options+=("$arg") ;;
            *) targets+=(--target "$arg") ;;
        esac
    done
    configure_with_ninja build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
    cmake --build build -j"$(nproc)" "${targets[@]}"
}

# scripts/static-analysis: clang's compile database and its two analysers.
ANALYSIS_PACKAGES=(clang clang-tidy cppcheck)

# The sanitized build and the fuzzers: clang links AddressSanitizer's,
# UndefinedBehaviorSanitizer's and libFuzzer's runtimes from
# libclang-rt-14-dev, which clang only recommends.
SANITIZER_PACKAGES=(clang libclang-rt-14-dev)

# The Windows build (scripts/build-windows): the mingw-w64 cross compilers
# with posix threads, zlib for the target (libz.dll.a and zlib1.dll), Wine to
# run its tests, the host Qt tools (moc, rcc, uic) and Ninja. binutils-mingw
# comes with the compilers and gives objdump to find the DLLs the zip needs.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev mingw-w64-tools
    libz-mingw-w64-dev wine64 wine qt6-base-dev qt6-base-dev-tools cmake ninja-build xz-utils)
# icoutils: icotool makes the program's icon, wrestool checks its resources.
WINDOWS_PACKAGES+=(icoutils)
# The Wine real-window test: xmodmap puts the letters it types on keys of
# its X server; python3-xlib drags a file onto the window.
WINDOWS_PACKAGES+=(x11-xserver-utils python3-xlib)
# The per-user installer: wixl builds it, msitools' msibuild and msiinfo finish and check it.
WINDOWS_PACKAGES+=(wixl msitools)

# The folder holding the Qt for mingw SDK tarball and gzip.exe: WALLABRIX_WINDOWS_SDK,
# else shared/toolchains/windows beside the project's folder. Prints it; fails
# with what to set when it is not there.
windows_sdk_folder() {
    local root=$1
    local folder=${WALLABRIX_WINDOWS_SDK:-$(dirname "$root")/shared/toolchains/windows}
    if ! ls "$folder"/qt6-mingw-*-x86_64-w64-mingw32.tar.xz >/dev/null 2>&1 || [ ! -f "$folder/gzip.exe" ]; then
        echo "No Windows SDK in $folder (wanted: qt6-mingw-*-x86_64-w64-mingw32.tar.xz and gzip.exe)." >&2
        echo "Set WALLABRIX_WINDOWS_SDK to the folder that holds them." >&2
        return 1
    fi
    (cd "$folder" && pwd)
}
