#!/usr/bin/env bash
# Renders, under Xvfb, the window's footer after a failed check with its tool tip into
# resources/failed-check-footer.png and the box "请先填写远程信息并测试连接" into
# resources/message-box.png. Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target render_operator_texts

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 800x600x24" env QT_QPA_PLATFORM=xcb HOME="$work" \
    build/default/tests/render_operator_texts "$work"
cp "$work/footer.png" resources/failed-check-footer.png
cp "$work/message-box.png" resources/message-box.png
cp "$work/tray-menu.png" resources/tray-menu.png
cp "$work/alert-dialog-empty.png" resources/alert-dialog-empty.png
identify resources/failed-check-footer.png resources/message-box.png resources/tray-menu.png \
    resources/alert-dialog-empty.png
