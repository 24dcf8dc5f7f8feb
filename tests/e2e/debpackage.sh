#!/usr/bin/env bash
# Checks the Debian package of a build with lintian, installs it with apt-get,
# runs the real-window open-edit-save test against /usr/bin/wallabrix as
# an ordinary user (nobody, with a home of its own) and its edit-and-save test
# as root, checks that nothing was written under /usr, and purges the package
# again (also when a step fails), checking that it leaves nothing behind.
# The package is the one `cpack -G DEB` made in the build folder (ctest's
# debfile test makes it before this one).
#
# usage: debpackage.sh BUILD-FOLDER [output-folder]
set -euo pipefail

BUILD=$(cd "${1:?usage: debpackage.sh BUILD-FOLDER [output-folder]}" && pwd)
OUT=${2:-$BUILD/debpackage-output}
HERE=$(cd "$(dirname "$0")" && pwd)
PLAYER_UID=65534 # nobody: no home, no groups, cannot write /usr

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "FAIL: installing the package needs root or sudo" >&2; exit 1; }
    SUDO=sudo
fi
missing=()
for tool in lintian objdump apt-get setpriv python3; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: this test needs ${missing[*]}; install lintian, binutils, util-linux, python3 (scripts/run-tests does)" >&2
    exit 1
fi
if dpkg-query -W -f='${Status}' wallabrix 2>/dev/null | grep -q "install ok installed"; then
    echo "FAIL: wallabrix is already installed here; this test installs and removes its own build, so remove it first" >&2
    exit 1
fi

rm -rf "$OUT"
mkdir -p "$OUT"
PLAYER_HOME=""
INSTALLED=0
cleanup() {
    if [ "$INSTALLED" = 1 ]; then
        echo "--- removing the package"
        $SUDO apt-get purge -y -qq -o DPkg::Lock::Timeout=300 wallabrix >"$OUT/remove.log" 2>&1 ||
            { echo "FAIL: apt-get purge wallabrix failed:"; cat "$OUT/remove.log"; }
    fi
    [ -z "$PLAYER_HOME" ] || $SUDO rm -rf "$PLAYER_HOME"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

debs=("$BUILD"/wallabrix_*_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] ||
    { echo "FAIL: expected one wallabrix_<version>_<arch>.deb in $BUILD (cpack -G DEB there makes it); found: ${debs[*]}"; exit 1; }
DEB=${debs[0]}
echo "$DEB"
dpkg-deb -c "$DEB" | tee "$OUT/contents.txt"
if grep -q 'wallabrix\.portable' "$OUT/contents.txt"; then
    echo "FAIL: the package holds the portable marker; the installed program would write beside itself"
    exit 1
fi
for size in 16 22 24 32 48 64 128 256; do
    grep -q "/usr/share/icons/hicolor/${size}x${size}/apps/wallabrix.png\$" "$OUT/contents.txt" ||
        { echo "FAIL: expected the ${size}x${size} icon in the package"; exit 1; }
done

echo "--- lintian"
# lintian warns that it runs as root; its findings are what count. -I shows
# the informational tags too, among them the hardening ones.
lintian -I --tag-display-limit 0 "$DEB" 2>&1 | grep -v 'running with root privileges' | tee "$OUT/lintian.txt" || true
if grep -q '^E: ' "$OUT/lintian.txt"; then
    echo "FAIL: lintian reports errors"
    exit 1
fi
# The program is built with Debian's hardening flags (see CMakeLists.txt).
if grep -q '^[EWI]: wallabrix: hardening-' "$OUT/lintian.txt"; then
    echo "FAIL: lintian finds the program less hardened than Debian builds its own: $(grep '^[EWI]: wallabrix: hardening-' "$OUT/lintian.txt" | tr '\n' ' ')"
    exit 1
fi
# The package overrides lintian's fortify tag (see dist/debian.cmake): only
# while lintian would give it, and while the program's open is the fortified one.
if grep -q 'unused-override\|mismatched-override' "$OUT/lintian.txt"; then
    echo "FAIL: the package's lintian override no longer matches what lintian finds; update it in dist/debian.cmake"
    exit 1
fi
mkdir -p "$OUT/unpacked"
dpkg-deb -x "$DEB" "$OUT/unpacked"
# Read whole before it is searched: with pipefail, a grep -q that stops at the
# first match would fail the pipe whenever objdump was still writing.
objdump -T "$OUT/unpacked/usr/lib/wallabrix/wallabrix" >"$OUT/dynamic-symbols.txt"
if ! grep -q ' __open_2$' "$OUT/dynamic-symbols.txt"; then
    echo "FAIL: the packaged program does not call glibc's fortified open (__open_2): built without _FORTIFY_SOURCE, or its"
    echo "      open() calls changed; either way the fortify override in dist/debian.cmake no longer holds"
    exit 1
fi

echo "--- apt-get install $DEB"
INSTALLED=1
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$DEB" >"$OUT/install.log" 2>&1 ||
    { cat "$OUT/install.log"; echo "FAIL: apt-get install $DEB failed"; exit 1; }
[ "$(readlink /usr/lib/wallabrix/gzip)" = /bin/gzip ] || { echo "FAIL: expected /usr/lib/wallabrix/gzip to be a link to /bin/gzip; found $(ls -l /usr/lib/wallabrix/gzip 2>&1)"; exit 1; }
[ "$(readlink -f /usr/bin/wallabrix)" = /usr/lib/wallabrix/wallabrix ] || { echo "FAIL: expected /usr/bin/wallabrix to lead to /usr/lib/wallabrix/wallabrix"; exit 1; }
# What the package owns, for the check after the purge.
dpkg-query -L wallabrix >"$OUT/owned.txt"
# Anything the program writes under /usr from here on is newer than this.
STAMP="$OUT/installed.stamp"
touch "$STAMP"

echo "--- the real-window test as uid $PLAYER_UID"
PLAYER_HOME=$(mktemp -d "${TMPDIR:-/tmp}/debpackage-home.XXXXXX")
mkdir -p "$PLAYER_HOME/tmp"
# The test is copied: the player need not be able to read the source tree.
cp "$HERE/realwindow.py" "$HERE/xsession.py" "$PLAYER_HOME/"
$SUDO chown -R "$PLAYER_UID:$PLAYER_UID" "$PLAYER_HOME"
rc=0
$SUDO setpriv --reuid "$PLAYER_UID" --regid "$PLAYER_UID" --clear-groups \
    env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$PLAYER_HOME" TMPDIR="$PLAYER_HOME/tmp" LANG=C.UTF-8 \
    python3 -B "$PLAYER_HOME/realwindow.py" --installed /usr/bin/wallabrix "$PLAYER_HOME/out" || rc=$?
cp -r "$PLAYER_HOME/out/." "$OUT/" 2>/dev/null || true
if [ "$rc" != 0 ]; then
    echo "FAIL: the real-window test against the installed program failed (output in $OUT)"
    exit 1
fi

echo "--- the real-window edit-and-save test as root"
# Root can write /usr/lib/wallabrix: the program must still use its cache folder.
ROOT_HOME=$(mktemp -d "${TMPDIR:-/tmp}/debpackage-root.XXXXXX")
mkdir -p "$ROOT_HOME/tmp"
rc=0
$SUDO env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$ROOT_HOME" TMPDIR="$ROOT_HOME/tmp" LANG=C.UTF-8 \
    python3 -B "$HERE/realwindow.py" --installed /usr/bin/wallabrix "$ROOT_HOME/out" \
    RealWindowTest.test_edit_and_save || rc=$?
mkdir -p "$OUT/root"
cp -r "$ROOT_HOME/out/." "$OUT/root/" 2>/dev/null || true
$SUDO rm -rf "$ROOT_HOME"
if [ "$rc" != 0 ]; then
    echo "FAIL: the real-window test as root against the installed program failed (output in $OUT/root)"
    exit 1
fi

# Nothing was written beside the installed program, nor anywhere under /usr.
left=$(find /usr/lib/wallabrix -mindepth 1 ! -name wallabrix ! -name gzip)
[ -z "$left" ] || { echo "FAIL: expected only wallabrix and gzip in /usr/lib/wallabrix; found also: $left"; exit 1; }
written=$(find /usr -xdev -newer "$STAMP" \( -name 'sgm*' -o -name '*wallabrix*' -o -name 'QtProject*' \) 2>/dev/null)
[ -z "$written" ] || { echo "FAIL: expected nothing written under /usr by the program; found: $written"; exit 1; }

echo "--- apt-get purge wallabrix"
INSTALLED=0
$SUDO apt-get purge -y -qq -o DPkg::Lock::Timeout=300 wallabrix >"$OUT/remove.log" 2>&1 ||
    { cat "$OUT/remove.log"; echo "FAIL: apt-get purge wallabrix failed"; exit 1; }
# Every file the package owned is gone, and so is its own folder; shared
# folders such as /usr/share/icons stay.
while read -r owned; do
    if [ -d "$owned" ] && [ ! -L "$owned" ]; then
        continue
    fi
    [ ! -e "$owned" ] && [ ! -L "$owned" ] || { echo "FAIL: expected $owned to be gone after the purge"; exit 1; }
done <"$OUT/owned.txt"
for gone in /usr/lib/wallabrix /usr/share/doc/wallabrix; do
    [ ! -e "$gone" ] || { echo "FAIL: expected $gone to be gone after the purge; it holds: $(ls -A "$gone")"; exit 1; }
done
echo "package built, installed, used by an ordinary player and by root, and purged without a trace"
