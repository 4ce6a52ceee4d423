#!/usr/bin/env bash
# Builds and runs every test. The keyring tests need a Secret Service, so ctest runs inside a
# private D-Bus session with a fresh, unlocked gnome-keyring and throw-away HOME and XDG dirs;
# nothing of the caller's own keyring is touched.
#   scripts/test.sh          default build, then each fuzz target for 10 s (scripts/fuzz.sh)
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build
#   scripts/test.sh tsan     ThreadSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
case "$preset" in
    default | asan | tsan) ;;
    *) echo "usage: scripts/test.sh [default|asan|tsan]" >&2; exit 2 ;;
esac

cmake --preset "$preset"
cmake --build --preset "$preset"

sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/runtime" "$sandbox/data" "$sandbox/config" "$sandbox/cache"
chmod 700 "$sandbox/runtime"

export PRESET="$preset"
# The keyring's client libraries run threads that the thread sanitizer cannot follow.
# A longer history lets every report name both sides, which the suppressions match against.
export TSAN_OPTIONS="history_size=7 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/runtime" XDG_DATA_HOME="$sandbox/data" \
    XDG_CONFIG_HOME="$sandbox/config" XDG_CACHE_HOME="$sandbox/cache"

# The daemon reads the keyring's password on stdin, creates the keyring and unlocks it.
dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(printf "vorn-test\n" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ctest --preset "$PRESET"
'

# Last, and for the default build only: every fuzz target for a short, fixed time in its own
# clang build (build/fuzz). A crash fails the run and names the target and its input.
if [ "$preset" = default ]; then
    scripts/fuzz.sh 10
fi
