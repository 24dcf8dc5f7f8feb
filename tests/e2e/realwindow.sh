#!/usr/bin/env bash
# Drives the built editor in a real X session (Xvfb + openbox) with real key
# events only, the way a player would: open a save state through the dialog,
# edit it, save; pick a file that is not gzip; start without the compressor.
#
# usage: realwindow.sh [--installed] path/to/wallabrix [output-folder]
# --installed: run the program where it is installed, with the gzip beside it,
# instead of a copy per scenario; its working files then belong in the
# player's cache folder. The start-up without gzip is not run then.
# The output folder receives each scenario's program output and a screenshot
# per failed check; it is emptied at the start. Without one, a temporary
# folder is used and kept only on failure.
set -euo pipefail

INSTALLED=0
if [ "${1:-}" = --installed ]; then
    INSTALLED=1
    shift
fi
PROGRAM=${1:?usage: realwindow.sh [--installed] path/to/wallabrix [output-folder]}
OUT=${2:-}
LAUNCH=$PROGRAM
[ "$INSTALLED" = 0 ] || PROGRAM=$(readlink -f "$PROGRAM")
BUILT_DIR=$(cd "$(dirname "$PROGRAM")" && pwd)
BUILT_PROGRAM=$BUILT_DIR/$(basename "$PROGRAM")
BUILT_GZIP=$BUILT_DIR/gzip

# Every wait polls with a bound; no step relies on a sleep alone.
WAIT_SECONDS=30
STATE_SIZE=442368 # 432 KiB, the size of a real uncompressed save state

# --- Tools ----------------------------------------------------------------

missing=()
for tool in Xvfb openbox xdotool xauth xprop xwininfo pigz cmp od; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: the real-window test needs ${missing[*]}; install xvfb, openbox, xdotool, xauth, x11-utils, pigz (scripts/run-tests does)" >&2
    exit 1
fi
for f in "$BUILT_PROGRAM" "$BUILT_GZIP"; do
    if [ ! -x "$f" ]; then
        echo "FAIL: $f is missing or not executable; build the wallabrix target first" >&2
        exit 1
    fi
done

# --- Clean-up ---------------------------------------------------------------

WORK=$(mktemp -d "${TMPDIR:-/tmp}/realwindow.XXXXXX")
KEEP_OUT=0
if [ -n "$OUT" ]; then
    rm -rf "$OUT"
    mkdir -p "$OUT"
else
    OUT=$(mktemp -d "${TMPDIR:-/tmp}/realwindow-output.XXXXXX")
    KEEP_OUT=1
fi
OUT=$(cd "$OUT" && pwd)
XVFB_PID=""
WM_PID=""
SCENARIO_PID=""

cleanup() {
    local pidfile pid
    # A scenario cut short, its editor, then the session.
    [ -n "$SCENARIO_PID" ] && kill "$SCENARIO_PID" 2>/dev/null || true
    for pidfile in "$WORK"/*/app.pid; do
        [ -f "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
    [ -n "$WM_PID" ] && wait "$WM_PID" 2>/dev/null || true
    [ -n "$XVFB_PID" ] && wait "$XVFB_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- X session --------------------------------------------------------------

# The X server keeps its sockets and lock files here whatever TMPDIR says.
X_TMP=/tmp

# A display of our own: no socket or lock file for it yet, and never :55.
start_xvfb() {
    local n first=$((120 + $$ % 300)) cookie
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    export XAUTHORITY=$WORK/Xauthority
    for ((n = first; n < first + 100; n++)); do
        [ "$n" -eq 55 ] && continue
        [ -e "$X_TMP/.X11-unix/X$n" ] || [ -e "$X_TMP/.X$n-lock" ] && continue
        : >"$XAUTHORITY"
        xauth -q -f "$XAUTHORITY" add ":$n" . "$cookie"
        Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset -auth "$XAUTHORITY" >"$WORK/xvfb.log" 2>&1 &
        XVFB_PID=$!
        local i
        for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
            if ! kill -0 "$XVFB_PID" 2>/dev/null; then
                break # lost a race for this number; try the next
            fi
            # Answering, and the lock names our server: not one started
            # for the same number a moment before ours.
            if DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1; then
                if [ "$(tr -d ' \n' <"$X_TMP/.X$n-lock" 2>/dev/null)" = "$XVFB_PID" ]; then
                    export DISPLAY=":$n"
                    return 0
                fi
                break
            fi
            sleep 0.1
        done
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        XVFB_PID=""
    done
    echo "FAIL: no free X display could be started (see $WORK/xvfb.log)" >&2
    cat "$WORK/xvfb.log" >&2 || true
    return 1
}

# Without a window manager a newly opened dialog may not get the key events.
start_openbox() {
    mkdir -p "$WORK/wm-home"
    HOME=$WORK/wm-home XDG_CONFIG_HOME=$WORK/wm-home/.config XDG_CACHE_HOME=$WORK/wm-home/.cache \
        openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
    WM_PID=$!
    local i
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
        if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
            return 0
        fi
        kill -0 "$WM_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "FAIL: openbox did not start managing $DISPLAY" >&2
    cat "$WORK/openbox.log" >&2 || true
    return 1
}

start_xvfb
start_openbox
echo "X session on $DISPLAY (Xvfb $XVFB_PID, openbox $WM_PID); output in $OUT"

# --- Fixtures ---------------------------------------------------------------

# Deterministic content: text, then zeros, with the known fields set.
make_raw() {
    local raw=$1
    { yes "Quibble real-window fixture 0123456789" | head -c 200000 || true; } >"$raw"
    head -c $((STATE_SIZE - 200000)) /dev/zero >>"$raw"
    put_byte "$raw" 34424 7   # lives
    put_byte "$raw" 34416 12  # apples
    put_byte "$raw" 34420 250 # boxes
    put_byte "$raw" 34428 0   # Tiki Man not held
    local level
    for level in $(seq 1 20); do
        put_byte "$raw" $((34644 + 4 * (level - 1))) 0
    done
    put_byte "$raw" $((34644 + 4 * 2)) 255 # level 3 already completed
}

put_byte() {
    printf "\\$(printf '%03o' "$3")" | dd of="$1" bs=1 seek=$(($2 - 1)) conv=notrunc status=none
}

# --- Helpers for one scenario (run in a subshell of its own) ----------------

FAILURES=0
SCENARIO=""
APP_PID=""
SDIR=""
SHOT=0

fail() {
    FAILURES=$((FAILURES + 1))
    echo "  FAIL [$SCENARIO]: $*"
    SHOT=$((SHOT + 1))
    local shot="$OUT/$SCENARIO-$SHOT.png"
    if command -v import >/dev/null 2>&1 && timeout 20 import -window root "$shot" 2>/dev/null; then
        echo "    screenshot: $shot"
    fi
}

# Ends the scenario: a later step makes no sense after this failure.
abort() {
    fail "$@"
    exit 1
}

# The program gets a folder of its own, with gzip beside it unless told not to.
prepare_program() {
    mkdir -p "$SDIR/program" "$SDIR/states" "$SDIR/home/data" "$SDIR/home/config" \
        "$SDIR/home/cache" "$SDIR/runtime"
    chmod 700 "$SDIR/runtime"
    if [ "$INSTALLED" = 1 ]; then
        PROGRAM_FOLDER=$BUILT_DIR
        return 0
    fi
    PROGRAM_FOLDER=$SDIR/program
    LAUNCH=$SDIR/program/wallabrix
    cp "$BUILT_PROGRAM" "$SDIR/program/wallabrix"
    [ "${1:-}" = "without-gzip" ] || cp "$BUILT_GZIP" "$SDIR/program/gzip"
}

start_program() {
    (
        cd "$SDIR/states"
        exec env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u QT_QPA_PLATFORMTHEME \
            -u WAYLAND_DISPLAY -u SESSION_MANAGER -u DBUS_SESSION_BUS_ADDRESS -u QT_SCALE_FACTOR \
            QT_QPA_PLATFORM=xcb HOME="$SDIR/home" XDG_DATA_HOME="$SDIR/home/data" \
            XDG_CONFIG_HOME="$SDIR/home/config" XDG_CACHE_HOME="$SDIR/home/cache" \
            XDG_RUNTIME_DIR="$SDIR/runtime" LANG=C.UTF-8 \
            "$LAUNCH"
    ) >"$SDIR/program.log" 2>&1 &
    APP_PID=$!
    echo "$APP_PID" >"$SDIR/app.pid"
    trap 'kill "$APP_PID" 2>/dev/null || true; cp "$SDIR/program.log" "$OUT/$SCENARIO-program.log" 2>/dev/null || true' EXIT
}

# Mapped windows of the program, one "id<TAB>title" a line.
program_windows() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null || true); do
        printf '%s\t%s\n' "$id" "$(xdotool getwindowname "$id" 2>/dev/null || true)"
    done
}

# The id of a mapped window of the program titled exactly $1 (other than $2).
find_window() {
    program_windows | awk -F'\t' -v t="$1" -v skip="${2:-}" '$2 == t && $1 != skip { print $1; exit }'
}

wait_window() {
    local title=$1 skip=${2:-} id i
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
        id=$(find_window "$title" "$skip")
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        kill -0 "$APP_PID" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

wait_window_gone() {
    local id=$1 i
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
        program_windows | cut -f1 | grep -qx "$id" || return 0
        sleep 0.1
    done
    return 1
}

# Keys go to the focused window: make sure it is the one meant.
focus_window() {
    local id=$1 i
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
        [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$id" ] && return 0
        # Give openbox a moment of its own before asking it to activate.
        [ $((i % 10)) -eq 9 ] && xdotool windowactivate "$id" 2>/dev/null || true
        sleep 0.1
    done
    return 1
}

key() {
    xdotool key --delay 40 "$@"
}

# Waits for the program to end; prints its exit status.
wait_exit() {
    local i status=0
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
        if ! kill -0 "$APP_PID" 2>/dev/null; then
            wait "$APP_PID" || status=$?
            echo "$status"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

file_id() {
    stat -c '%i %Y %s' "$1"
}

# Picks a file in the open dialog the way a player does: Ctrl+O (or, with
# "menu" as $3, Alt+F and O), type its full path into the file name field, Enter.
open_through_dialog() {
    local main=$1 path=$2 how=${3:-shortcut} dialog id i extra
    focus_window "$main" || abort "the main window did not get the keyboard focus"
    if [ "$how" = menu ]; then
        key alt+f
        # The menu is a window of its own, whatever its name.
        for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
            [ -n "$(program_windows | awk -F'\t' -v a="$main" '$1 != a')" ] && break
            sleep 0.1
        done
        [ -n "$(program_windows | awk -F'\t' -v a="$main" '$1 != a')" ] || abort "expected the File menu after Alt+F; found windows: $(program_windows | tr '\t\n' ' ;')"
        key o
    else
        key ctrl+o
    fi
    dialog=$(wait_window "Open Wallabrix") || abort "expected the dialog \"Open Wallabrix\" after $how; found windows: $(program_windows | tr '\t\n' ' ;')"
    focus_window "$dialog" || abort "the dialog \"Open Wallabrix\" did not get the keyboard focus"
    xdotool type --delay 25 -- "$path"
    # A player reads the name completion offered below the field before
    # pressing Enter: give it a bounded moment to appear.
    for ((i = 0; i < 20; i++)); do
        extra=$(program_windows | awk -F'\t' -v a="$main" -v b="$dialog" '$1 != a && $1 != b' | head -n1)
        [ -n "$extra" ] && break
        sleep 0.1
    done
    key Return
    wait_window_gone "$dialog" || abort "the dialog \"Open Wallabrix\" stayed open after Enter on \"$path\""
}

# After the dialog has closed, only the main window (or a message about the
# file) may be mapped; a leftover popup would swallow the player's next key.
check_no_leftover_popup() {
    local main=$1 allowed=${2:-} leftovers
    leftovers=$(program_windows | awk -F'\t' -v a="$main" '$1 != a' | while IFS=$'\t' read -r id title; do
        [ "$title" = "$allowed" ] && continue
        printf '%s (%s) ' "$id" "$title"
    done)
    if [ -n "$leftovers" ]; then
        fail "expected no window but the main one after the open dialog closed; found still mapped: $leftovers(a leftover popup of the dialog takes the next key the player types)"
        key Escape # dismiss it so the remaining steps can be checked
        local i
        for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
            [ -z "$(program_windows | awk -F'\t' -v a="$main" -v t="$allowed" '$1 != a && $2 != t')" ] && return 0
            sleep 0.1
        done
        abort "the leftover window did not go away after Escape"
    fi
}

# "x y width height" of the window manager's frame around window $1: its
# outermost ancestor below the root window.
frame_geometry() {
    local id=$1 parent root
    root=$(xwininfo -root | awk '/Window id:/ { print $4 }')
    while parent=$(xwininfo -id "$id" -tree 2>/dev/null | awk '/Parent window id:/ { print $4 }') \
        && [ -n "$parent" ] && [ "$parent" != "$root" ]; do
        id=$parent
    done
    xwininfo -id "$id" | awk '/Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
        /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print x, y, w, h }'
}

# Window $1 (named $2) stands with its frame in the middle of the screen,
# within a pixel; it may take a moment after mapping to get there.
check_centred() {
    local id=$1 name=$2 sw sh x y w h dx dy i
    read -r sw sh < <(xwininfo -root | awk '/^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w, h }')
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
        read -r x y w h < <(frame_geometry "$id")
        dx=$((2 * x + w - sw)) dy=$((2 * y + h - sh)) # twice the offset from the centre
        [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] && return 0
        sleep 0.1
    done
    fail "expected $name centred on the ${sw}x$sh screen by its frame; its frame is ${w}x$h at $x,$y (off by $((dx / 2)),$((dy / 2)) px)"
}

check_no_staging_files() {
    local f left=""
    for f in "$PROGRAM_FOLDER"/* "$PROGRAM_FOLDER"/.[!.]*; do
        [ -e "$f" ] || continue
        case ${f##*/} in wallabrix | gzip) ;; *) left+="${f##*/} " ;; esac
    done
    [ -z "$left" ] || fail "expected only wallabrix and gzip in the program folder; found also: $left"
    [ "$INSTALLED" = 1 ] || return 0
    # The player cannot write the installed program's folder: a private one of theirs.
    local cache=$SDIR/home/cache/wallabrix
    if [ ! -d "$cache" ]; then
        fail "expected the working folder $cache to have been made"
    else
        [ "$(stat -c %a "$cache")" = 700 ] || fail "expected mode 700 on $cache; found $(stat -c %a "$cache")"
        left=$(ls -A "$cache" | tr '\n' ' ')
        [ -z "$left" ] || fail "expected no working files left in $cache; found: $left"
    fi
}

check_states_folder() {
    local expected=$1 found
    found=$(cd "$SDIR/states" && ls -A | sort | tr '\n' '|')
    [ "$found" = "$expected" ] || fail "expected the files $expected in the save-state folder; found $found"
}

# --- Scenario 1: open, edit with the keyboard, save, quit ---------------------

scenario_edit_and_save() {
    local raw=$SDIR/raw state="$SDIR/states/Quibble save 1.sgm" before main diffs expected status
    prepare_program
    make_raw "$raw"
    pigz -c -9 -n "$raw" >"$state"
    touch -d '2001-02-03 04:05:06' "$state"
    before=$(file_id "$state")

    start_program
    main=$(wait_window "Wallabrix") || abort "expected the main window \"Wallabrix\"; found: $(program_windows | tr '\t\n' ' ;')"
    check_centred "$main" "the main window"
    open_through_dialog "$main" "$state"

    # Open rewrites the file when its load has finished; the counters are
    # filled in the same step, so keys sent afterwards edit loaded values.
    local i loaded=0
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
        if [ -f "$state" ] && [ "$(file_id "$state")" != "$before" ]; then
            loaded=1
            break
        fi
        sleep 0.1
    done
    [ "$loaded" = 1 ] || abort "expected Open to load and rewrite \"$state\"; it is unchanged ($before)"
    [ -z "$(find_window "Wallabrix" "$main")" ] || abort "expected no message after opening a valid save state; found one titled \"Wallabrix\""
    check_no_leftover_popup "$main"
    focus_window "$main" || abort "the main window did not get the focus back after the dialog"

    # The focus is in Lives: replace it by 42.
    key ctrl+a
    xdotool type --delay 40 -- "42"
    # Apples, Boxes, Have Tiki Man, then the tab strip; Ctrl+Tab shows World 2,
    # whose boxes take the focus from the bottom up: Level 10 first.
    key Tab Tab Tab Tab ctrl+Tab Tab space
    key ctrl+s
    local saved
    saved=$(wait_window "State Saved") || abort "expected the message \"State Saved\" after Ctrl+S; found: $(program_windows | tr '\t\n' ' ;')"
    focus_window "$saved" || abort "the message \"State Saved\" did not get the keyboard focus"
    key Return
    wait_window_gone "$saved" || abort "the message \"State Saved\" stayed open after Return"
    focus_window "$main" || abort "the main window did not get the focus back after the message"
    key ctrl+q
    status=$(wait_exit) || abort "expected the program to end after Ctrl+Q; it is still running"
    [ "$status" = 0 ] || fail "expected exit status 0 after Ctrl+Q; found $status"

    # The file: a gzip of the original with exactly lives and level 10 changed.
    if ! pigz -t "$state" 2>/dev/null; then
        abort "expected \"$state\" to be a valid gzip file after the save"
    fi
    pigz -dc "$state" >"$SDIR/after"
    [ "$(stat -c %s "$SDIR/after")" = "$STATE_SIZE" ] || fail "expected $STATE_SIZE uncompressed bytes; found $(stat -c %s "$SDIR/after")"
    diffs=$(cmp -l "$raw" "$SDIR/after" 2>/dev/null | awk '{ print $1, $2, $3 }' | tr '\n' ';' || true)
    # Positions with old and new byte in octal: lives 7 -> 42, level 10 0 -> 255.
    expected="34424 7 52;34680 0 377;"
    [ "$diffs" = "$expected" ] || fail "expected only lives (34424: 7 -> 42) and level 10 (34680: 0 -> 255) changed, cmp -l: [$expected]; found [$diffs]"

    # The version the save replaced went to the per-user data folder.
    local backups
    backups=$(find "$SDIR/home/data" -type f -name '*.sgm' | wc -l)
    if [ "$backups" != 1 ]; then
        fail "expected one backup copy under the temporary XDG_DATA_HOME; found $backups"
    elif ! pigz -dc "$(find "$SDIR/home/data" -type f -name '*.sgm')" | cmp -s - "$raw"; then
        fail "expected the backup copy to hold the state as it was before the save"
    fi
    check_no_staging_files
    check_states_folder "Quibble save 1.sgm|"
    # The open dialog's history stays out of the player's settings.
    [ ! -e "$SDIR/home/config/QtProject.conf" ] || fail "expected no QtProject.conf under the temporary XDG_CONFIG_HOME; found one: $(tr '\n' ' ' <"$SDIR/home/config/QtProject.conf")"
    exit $((FAILURES > 0))
}

# --- Scenario 2: a file that is not gzip ------------------------------------

scenario_not_gzip() {
    local bad="$SDIR/states/bad.sgm" before main message about status
    prepare_program
    printf 'This is a note, not a save state.\nIt must come through untouched.\n' >"$bad"
    cp "$bad" "$SDIR/bad.copy"
    touch -d '2001-02-03 04:05:06' "$bad"
    before=$(file_id "$bad")

    start_program
    main=$(wait_window "Wallabrix") || abort "expected the main window \"Wallabrix\"; found: $(program_windows | tr '\t\n' ' ;')"
    open_through_dialog "$main" "$bad" menu
    message=$(wait_window "Wallabrix" "$main") || abort "expected a message titled \"Wallabrix\" about the file that is not gzip; found: $(program_windows | tr '\t\n' ' ;')"
    check_no_leftover_popup "$main" "Wallabrix"
    focus_window "$message" || abort "the message about the bad file did not get the keyboard focus"
    key Return
    wait_window_gone "$message" || abort "the message about the bad file stayed open after Return"

    cmp -s "$bad" "$SDIR/bad.copy" || fail "expected \"$bad\" byte for byte unchanged; cmp -l: $(cmp -l "$bad" "$SDIR/bad.copy" 2>&1 | head -n 5 | tr '\n' ';')"
    [ "$(file_id "$bad")" = "$before" ] || fail "expected \"$bad\" not to be rewritten (inode, mtime, size $before); found $(file_id "$bad")"
    check_no_staging_files
    check_states_folder "bad.sgm|"

    focus_window "$main" || abort "the main window did not get the focus back after the message"
    # Alt+A shows About; Escape leaves it open, Enter on OK closes it.
    key alt+a
    about=$(wait_window "About...") || abort "expected the window \"About...\" after Alt+A; found: $(program_windows | tr '\t\n' ' ;')"
    check_centred "$about" "the About window"
    focus_window "$about" || abort "the About window did not get the keyboard focus"
    key Escape
    sleep 0.5
    [ -n "$(find_window "About...")" ] || fail "expected Escape to leave the About window open"
    key Return
    wait_window_gone "$about" || fail "expected Enter on OK to close the About window"

    focus_window "$main" || abort "the main window did not get the focus back after About"
    key ctrl+q
    status=$(wait_exit) || abort "expected the program to end after Ctrl+Q; it is still running"
    [ "$status" = 0 ] || fail "expected exit status 0 after Ctrl+Q; found $status"
    exit $((FAILURES > 0))
}

# --- Scenario 3: a compressor that hangs, stopped with a key ------------------

scenario_slow_compressor() {
    local raw=$SDIR/raw state="$SDIR/states/slow.sgm" before main progress message pid status
    prepare_program
    # The stand-in hangs on the unpacking run; the real gzip sits elsewhere.
    mv "$SDIR/program/gzip" "$SDIR/real-gzip"
    cat >"$SDIR/program/gzip" <<EOF_GZIP
#!/bin/sh
if [ "\$1" = -d ]; then echo \$\$ > "$SDIR/hung.pid"; exec sleep 1000; fi
exec "$SDIR/real-gzip" "\$@"
EOF_GZIP
    chmod 755 "$SDIR/program/gzip"
    make_raw "$raw"
    pigz -c -9 -n "$raw" >"$state"
    cp "$state" "$SDIR/state.copy"
    touch -d '2001-02-03 04:05:06' "$state"
    before=$(file_id "$state")

    start_program
    main=$(wait_window "Wallabrix") || abort "expected the main window \"Wallabrix\"; found: $(program_windows | tr '\t\n' ' ;')"
    open_through_dialog "$main" "$state"
    progress=$(wait_window "Wallabrix" "$main") || abort "expected the progress window over the main window while gzip hangs; found: $(program_windows | tr '\t\n' ' ;')"
    [ -s "$SDIR/hung.pid" ] || abort "expected the hanging compressor to be running under the progress window"
    pid=$(cat "$SDIR/hung.pid")
    timeout 20 import -window root "$OUT/$SCENARIO-progress.png" 2>/dev/null || true
    focus_window "$progress" || abort "the progress window did not get the keyboard focus"
    # The focus is on Cancel: Enter presses it.
    key Return
    wait_window_gone "$progress" || abort "the progress window stayed open after Enter on Cancel"
    message=$(wait_window "Wallabrix" "$main") || abort "expected a message that the open was cancelled; found: $(program_windows | tr '\t\n' ' ;')"
    ! kill -0 "$pid" 2>/dev/null || fail "expected the hanging compressor (pid $pid) to be stopped; it is still running"
    focus_window "$message" || abort "the message about the cancelled open did not get the keyboard focus"
    key Return
    wait_window_gone "$message" || abort "the message about the cancelled open stayed open after Return"

    cmp -s "$state" "$SDIR/state.copy" || fail "expected \"$state\" byte for byte unchanged after Cancel"
    [ "$(file_id "$state")" = "$before" ] || fail "expected \"$state\" not to be rewritten (inode, mtime, size $before); found $(file_id "$state")"
    rm -f "$SDIR/program/gzip" && mv "$SDIR/real-gzip" "$SDIR/program/gzip"
    check_no_staging_files
    check_states_folder "slow.sgm|"

    focus_window "$main" || abort "the main window did not get the focus back after the message"
    key ctrl+q
    status=$(wait_exit) || abort "expected the program to end after Ctrl+Q; it is still running"
    [ "$status" = 0 ] || fail "expected exit status 0 after Ctrl+Q; found $status"
    exit $((FAILURES > 0))
}

# --- Scenario 4: start-up without gzip --------------------------------------

scenario_no_gzip() {
    local message status
    prepare_program without-gzip
    start_program
    message=$(wait_window "GZIP.EXE Not Found") || abort "expected a window titled \"GZIP.EXE Not Found\"; found: $(program_windows | tr '\t\n' ' ;')"
    [ -z "$(find_window "Wallabrix")" ] || fail "expected the main window \"Wallabrix\" never to be shown; it is mapped beside the message"
    check_centred "$message" "the message \"GZIP.EXE Not Found\""
    focus_window "$message" || abort "the message \"GZIP.EXE Not Found\" did not get the keyboard focus"
    key Return
    status=$(wait_exit) || abort "expected the program to end after the message was closed; it is still running with: $(program_windows | tr '\t\n' ' ;')"
    [ "$status" = 1 ] || fail "expected exit status 1 without gzip; found $status"
    exit $((FAILURES > 0))
}

# --- Run ----------------------------------------------------------------------

passed=0
failed=0
run_scenario() {
    local name=$1 fn=$2 started rc
    started=${EPOCHREALTIME/./}
    echo "--- $name"
    mkdir -p "$WORK/$name"
    # In the background, so that an interrupt reaches the clean-up at once.
    (
        set -eE
        SCENARIO=$name
        SDIR=$WORK/$name
        trap 'echo "  FAIL [$SCENARIO]: unexpected error at line $LINENO: $BASH_COMMAND"' ERR
        "$fn"
    ) &
    SCENARIO_PID=$!
    rc=0
    wait "$SCENARIO_PID" || rc=$?
    SCENARIO_PID=""
    local ms took
    ms=$(((${EPOCHREALTIME/./} - started) / 1000))
    took="$((ms / 1000)).$(printf '%03d' $((ms % 1000))) s"
    if [ "$rc" = 0 ]; then
        passed=$((passed + 1))
        echo "  ok ($took)"
    else
        failed=$((failed + 1))
        echo "  failed ($took); program output: $OUT/$name-program.log"
    fi
}

run_scenario edit-and-save scenario_edit_and_save
run_scenario not-gzip scenario_not_gzip
if [ "$INSTALLED" = 1 ]; then
    echo "--- slow-compressor, no-gzip: not run, the installed program's gzip cannot be replaced"
else
    run_scenario slow-compressor scenario_slow_compressor
    run_scenario no-gzip scenario_no_gzip
fi

echo "$passed passed, $failed failed"
if [ "$failed" -gt 0 ]; then
    echo "screenshots and logs: $OUT"
    exit 1
fi
[ "$KEEP_OUT" = 1 ] && rm -rf "$OUT"
exit 0
