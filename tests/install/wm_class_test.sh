#!/usr/bin/env bash
# The desktop entry's StartupWMClass is the class X11 really sees on the window, so a desktop
# ties the running window to its launcher. The window runs under Xvfb; xprop reads the class.
#   wm_class_test.sh <path of vorn-guard> <built desktop entry>
set -uo pipefail
program=$1 desktop=$2
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/vorn-guard"
# A runtime directory of its own: another test's vorn-guard would otherwise take this start over.
mkdir -m 700 "$work/runtime"
want=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ -n "$want" ] || { echo "FAIL: $desktop has no StartupWMClass" >&2; exit 1; }

# Prints the class (second string of WM_CLASS) of the viewable window of process $1.
cat >"$work/probe.sh" <<'PROBE'
set -u
XDG_RUNTIME_DIR="$2" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vorn-guard-bus "$1" 2>/dev/null &
pid=$!
class=""
for _ in $(seq 100); do
    for w in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
        xwininfo -id "$w" | grep -q 'IsViewable' || continue
        xprop -id "$w" _NET_WM_PID | grep -q "= $pid\$" || continue
        class=$(xprop -id "$w" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
    done
    [ -n "$class" ] && break
    sleep 0.2
done
kill -TERM "$pid"
wait "$pid"
echo "class=$class status=$?"
PROBE
result=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 120 xvfb-run -a bash "$work/probe.sh" "$work/vorn-guard" "$work/runtime")
echo "$result"
[ "$result" = "class=$want status=0" ] && pass "WM_CLASS class is '$want'" ||
    fail "expected class=$want status=0, got: $result"
[ "$failures" = 0 ] || exit 1
