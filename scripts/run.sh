#!/usr/bin/env bash
# Builds vorn-guard and starts its window. conf.ini lives beside the executable
# (build/default/conf.ini); the password is kept in the desktop's keyring.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: built build/default/vorn-guard, but there is no display here; start it on a desktop, or headless with: xvfb-run -a scripts/run.sh" >&2
    exit 1
fi
exec build/default/vorn-guard
