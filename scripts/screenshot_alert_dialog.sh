#!/usr/bin/env bash
# Renders the 告警通道 dialog under Xvfb into resources/alert-dialog.png, with example channels.
# Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target render_alert_dialog
xvfb-run -a -s "-screen 0 800x600x24" env QT_QPA_PLATFORM=xcb \
    build/default/tests/render_alert_dialog "$PWD/resources/alert-dialog.png"
identify resources/alert-dialog.png
