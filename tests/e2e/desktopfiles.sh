#!/usr/bin/env bash
# Installs into a temporary prefix and checks what the desktop makes of it:
# the desktop entry and the software-centre metadata pass their validators,
# a real .sgm is a Wallabrix save state to xdg-mime and to Qt, although
# the system's own database also claims *.sgm for SGML, the icon is there at
# every size, and the installed program keeps its working files in the
# player's cache folder, not in the prefix, and ends in order on SIGTERM.
#
# usage: desktopfiles.sh BUILD-FOLDER path/to/mimetypeof
set -euo pipefail

BUILD=${1:?usage: desktopfiles.sh BUILD-FOLDER path/to/mimetypeof}
MIMETYPEOF=${2:?usage: desktopfiles.sh BUILD-FOLDER path/to/mimetypeof}
TYPE=application/x-wallabrix-sgm

missing=()
for tool in cmake file desktop-file-validate appstreamcli update-mime-database update-desktop-database xdg-mime gio; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: this test needs ${missing[*]}; install desktop-file-utils, appstream, shared-mime-info, xdg-utils, libglib2.0-bin (scripts/run-tests does)" >&2
    exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/desktopfiles.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix
FAILURES=0
fail() {
    FAILURES=$((FAILURES + 1))
    echo "FAIL: $*"
}

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }

# What a per-user install writes under share/, and nothing of Debian's tools.
found=$(cd "$PREFIX/share" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$found" = "applications doc icons man metainfo mime " ] ||
    fail "expected applications, doc, icons, man, metainfo and mime under $PREFIX/share; found: $found"

# No errors, no warnings, no hints: any output at all is a finding.
desktop=$PREFIX/share/applications/wallabrix.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || true
[ -z "$out" ] || fail "desktop-file-validate $desktop says: $out"
grep -qx "MimeType=$TYPE;" "$desktop" || fail "expected the desktop entry to list $TYPE; found: $(grep '^MimeType' "$desktop" || echo none)"

metainfo=$(find "$PREFIX/share/metainfo" -name '*.metainfo.xml')
if [ -z "$metainfo" ]; then
    fail "no metainfo under $PREFIX/share/metainfo"
else
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate --no-net $metainfo failed (output above)"
    grep -q "<mediatype>$TYPE</mediatype>" "$metainfo" || fail "expected the metainfo to name $TYPE"
fi

update-mime-database "$PREFIX/share/mime"
update-desktop-database "$PREFIX/share/applications"

# A real save state, and plain gzip files that must stay plain gzip.
"$BUILD/wallabrix-sample" "$WORK/game.sgm" >/dev/null
cp "$WORK/game.sgm" "$WORK/game.gz"
cp "$WORK/game.sgm" "$WORK/noname"
# Content cannot decide for a damaged one: only the glob's weight does. Qt
# honours the weight; gio lets the content choose among all matching globs,
# so it is not asked about this one.
printf 'not a gzip file\n' >"$WORK/damaged.sgm"

# A home of our own, so that nothing the user installed takes part. xdg-mime
# asks gio as on a GNOME desktop: without a desktop it falls back to file(1),
# which knows no XDG types at all.
mkdir -p "$WORK/home"
in_prefix() {
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$WORK/home" XDG_CURRENT_DESKTOP=GNOME \
        XDG_DATA_DIRS="$PREFIX/share:/usr/share" "$@"
}
without_prefix() {
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$WORK/home" XDG_CURRENT_DESKTOP=GNOME \
        XDG_DATA_DIRS=/usr/share "$@"
}

echo "before the install: xdg-mime says $(without_prefix xdg-mime query filetype "$WORK/game.sgm"), Qt says $(without_prefix "$MIMETYPEOF" "$WORK/game.sgm")"
check() {
    local file=$1 expected=$2 qt_expected=$3 found
    if [ "$expected" != - ]; then
        found=$(in_prefix xdg-mime query filetype "$WORK/$file" 2>&1) || true
        [ "$found" = "$expected" ] || fail "xdg-mime query filetype $file: expected $expected; found $found"
    fi
    found=$(in_prefix "$MIMETYPEOF" "$WORK/$file" 2>&1) || true
    [ "$found" = "$qt_expected" ] || fail "QMimeDatabase for $file: expected \"$qt_expected\"; found \"$found\""
}
check game.sgm "$TYPE" "$TYPE gzip"
check damaged.sgm - "$TYPE gzip"
check game.gz application/gzip "application/gzip gzip"
check noname application/gzip "application/gzip gzip"

found=$(in_prefix xdg-mime query default "$TYPE" 2>&1) || true
[ "$found" = wallabrix.desktop ] || fail "xdg-mime query default $TYPE: expected wallabrix.desktop; found $found"

# One drawing at every size the desktop asks for.
for size in 16 22 24 32 48 64 128 256; do
    icon=$PREFIX/share/icons/hicolor/${size}x${size}/apps/wallabrix.png
    described=$(file -b "$icon" 2>&1)
    case "$described" in
    "PNG image data, $size x $size,"*) ;;
    *) fail "expected $icon to be a $size x $size PNG; file says: $described" ;;
    esac
done
[ -f "$PREFIX/share/icons/hicolor/scalable/apps/wallabrix.svg" ] || fail "expected the scalable icon in hicolor/scalable/apps"

# The installed program: no portable marker beside it, so a load works in
# the player's cache folder, even though this prefix is writable.
program=$PREFIX/lib/wallabrix
[ ! -e "$program/wallabrix.portable" ] || fail "the install put the portable marker beside the program"
cp "$WORK/game.sgm" "$WORK/open.sgm"
before=$(stat -c %i "$WORK/open.sgm")
mkdir -p "$WORK/home/cache" "$WORK/tmp" "$WORK/runtime"
chmod 700 "$WORK/runtime"
env HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/cache" XDG_DATA_HOME="$WORK/home/data" \
    XDG_CONFIG_HOME="$WORK/home/config" XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp" \
    QT_QPA_PLATFORM=offscreen "$PREFIX/bin/wallabrix" "$WORK/open.sgm" >"$WORK/program.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
    [ "$(stat -c %i "$WORK/open.sgm")" = "$before" ] || break
    sleep 0.1
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 143 ] || fail "expected the installed program to end with 143 on SIGTERM; found $status: $(cat "$WORK/program.log")"
[ "$(stat -c %i "$WORK/open.sgm")" != "$before" ] || fail "expected the installed program to open (and so rewrite) $WORK/open.sgm"
left=$(find "$program" -mindepth 1 ! -name wallabrix ! -name gzip)
[ -z "$left" ] || fail "expected only wallabrix and gzip in $program; found also: $left"
cache=$WORK/home/cache/wallabrix
if [ -d "$cache" ]; then
    [ "$(stat -c %a "$cache")" = 700 ] || fail "expected $cache to be mode 700; found $(stat -c %a "$cache")"
    [ -z "$(ls -A "$cache")" ] || fail "expected no working files left in $cache; found: $(ls -A "$cache")"
else
    fail "expected the working folder $cache to have been made"
fi
[ -z "$(ls -A "$WORK/tmp")" ] || fail "expected nothing left in TMPDIR; found: $(ls -A "$WORK/tmp")"

if [ "$FAILURES" -gt 0 ]; then
    echo "$FAILURES check(s) failed"
    exit 1
fi
echo "desktop entry, metainfo, file type, icons and the installed program's working folder all pass"
