#!/usr/bin/env bash
# Renders 总览 under Xvfb into resources/overview.png, with example guards and history.
# Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target render_overview
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb \
    build/default/tests/render_overview "$PWD/resources/overview.png"
identify resources/overview.png
