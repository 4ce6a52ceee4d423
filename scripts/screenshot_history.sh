#!/usr/bin/env bash
# Renders a guard's 历史 window under Xvfb into resources/history.png, with a week of example
# cycles. Needs the packages of scripts/setup.sh. SCALE=2 renders it at twice the scale.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target render_history
out="$PWD/resources/history.png"
if [[ "${SCALE:-1}" != 1 ]]; then out="${OUT:-/tmp/history-scale${SCALE}.png}"; fi
xvfb-run -a -s "-screen 0 1600x1200x24" env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="${SCALE:-1}" \
    build/default/tests/render_history "$out"
identify "$out"
