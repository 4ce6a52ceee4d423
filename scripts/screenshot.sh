#!/usr/bin/env bash
# Renders the window under Xvfb into resources/screenshot.png, with a few fields filled in from a
# throw-away conf.ini. Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp build/default/vorn-guard "$work/"
printf '[confi]\nip=192.168.1.20\nport=22\nuser=root\npwd=\ntime=30\n' >"$work/conf.ini"
out="$PWD/resources/screenshot.png"

# A black root with no window manager: the window is the only thing not black, so trimming the
# screen leaves exactly its client area.
xvfb-run -a -s "-screen 0 800x600x24 -br" bash -c '
    "$1/vorn-guard" &
    app=$!
    sleep 3
    import -window root "$1/screen.png"
    kill "$app"
    wait "$app" || true
' _ "$work"
convert "$work/screen.png" -trim +repage "$out"
identify "$out"
