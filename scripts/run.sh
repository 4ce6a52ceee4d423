#!/usr/bin/env bash
# Builds vorn-guard and starts its window. conf.ini lives beside the executable
# (build/default/conf.ini); the password is kept in the desktop's keyring.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display here; start it on a desktop, or headless with: xvfb-run -a scripts/run.sh" >&2
    exit 1
fi

cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/vorn-guard
