#!/usr/bin/env bash
# Renders the 守护内容 dialog under Xvfb into resources/watch-dialog.png, with an example unit and
# checks. Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target render_watch_dialog
xvfb-run -a -s "-screen 0 1024x800x24" env QT_QPA_PLATFORM=xcb \
    build/default/tests/render_watch_dialog "$PWD/resources/watch-dialog.png"
identify resources/watch-dialog.png
