#!/usr/bin/env bash
# --version, --help and a wrong option answer without a display and without Qt.
#   command_line_test.sh <path of vorn-guard> <project version>
set -uo pipefail
program=$1 version=$2
. "$(dirname "$0")/lib.sh"

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# arguments | exit status | stdout (grep -x pattern, or "empty") | stderr (likewise)
cases=(
    "--version|0|vorn-guard ${version//./\\.}|empty"
    "--help|0|Usage: vorn-guard.*|empty"
    "-h|0|Usage: vorn-guard.*|empty"
    "--frobnicate|2|empty|Usage: vorn-guard.*"
    "extra-argument|2|empty|Usage: vorn-guard.*"
    "-platform|2|empty|Usage: vorn-guard.*"
    "--config|2|empty|Usage: vorn-guard.*"
    # A file that cannot serve is refused before a display is looked for.
    "--config /|1|empty|vorn-guard: 无法读取设置文件 /：.*"
    # The name of a log or an alert queue is another guard's file, not a settings file.
    "--config /tmp/web.log|1|empty|vorn-guard: 设置文件 /tmp/web\.log 的名字以 \.log 结尾.*"
)
check_stream() {  # label, file, pattern
    if [ "$3" = empty ]; then
        [ -s "$2" ] && { fail "$1: expected nothing, got: $(cat "$2")"; return; }
    elif ! grep -qx -- "$3" "$2"; then
        fail "$1: no line matches '$3' in: $(cat "$2")"
        return
    fi
    pass "$1"
}
for case in "${cases[@]}"; do
    IFS='|' read -r args want_status want_out want_err <<<"$case"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" $args >"$out" 2>"$err" ||
        status=$?
    [ "$status" = "$want_status" ] && pass "'$args' exits $status" ||
        fail "'$args' exits $status, expected $want_status"
    check_stream "'$args' stdout" "$out" "$want_out"
    check_stream "'$args' stderr" "$err" "$want_err"
done

# Without arguments and without a display, and with no guards running to hand over to, it still
# refuses to start, in one line, and leaves nothing in the runtime directory for a later start.
runtime=$(mktemp -d)
trap 'rm -f "$out" "$err"; rm -rf "$runtime"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" "$program" \
    >"$out" 2>"$err" || status=$?
[ "$status" = 1 ] && grep -q "no display" "$err" && [ "$(wc -l <"$err")" = 1 ] &&
    pass "no display: status 1 with a message" ||
    fail "no display: status $status, stderr: $(cat "$err")"
[ -z "$(ls -A "$runtime")" ] && pass "no display: nothing left in the runtime directory" ||
    fail "no display: left in the runtime directory: $(ls -A "$runtime")"

# A name that is not UTF-8 would come back as another (x\xFF.ini and x\xFE.ini as one file named
# with U+FFFD): it is refused as given, in one line that shows its bytes, and nothing is made.
names=$(mktemp -d)
trap 'rm -f "$out" "$err"; rm -rf "$runtime" "$names"' EXIT
for name in $'x\xff.ini' $'x\xfe.ini' $'\xed\xa0\x80.ini'; do
    shown=$(printf '%q' "$name")
    status=0
    (cd "$names" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_RUNTIME_DIR="$runtime" "$program" --config "$name") >"$out" 2>"$err" || status=$?
    [ "$status" = 1 ] && grep -q 'is not valid UTF-8' "$err" && [ "$(wc -l <"$err")" = 1 ] &&
        grep -qF '.ini is not valid' "$err" && grep -qF '\x' "$err" &&
        iconv -f UTF-8 -t UTF-8 "$err" >/dev/null 2>&1 &&
        pass "--config $shown: status 1 with a readable message" ||
        fail "--config $shown: status $status, stderr: $(cat -v "$err")"
    [ -z "$(ls -A "$names")" ] && pass "--config $shown: nothing made" ||
        fail "--config $shown: made $(ls -A "$names" | cat -v)"
done

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
