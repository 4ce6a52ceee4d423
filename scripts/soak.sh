#!/usr/bin/env bash
# Runs the guard cycle for many cycles without waiting and prints, per run, how much resident
# memory, open descriptors and threads grew between a warm-up and the end:
#   soak fake-ssh: 10000 cycles against a scripted server, every outcome in turn
#   soak real-ssh:   300 cycles against the sandbox sshd + nginx (needs root)
# Usage: scripts/soak.sh [build dir] [fake cycles] [real cycles]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
fake_cycles=${2:-10000}
real_cycles=${3:-300}
if [ ! -x "$build/bench/soak" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target soak
fi
export QT_QPA_PLATFORM=offscreen
# A private home: known_hosts, the keyring lookup and the log stay out of the caller's own.
scratch=$(mktemp -d)
# The sandbox's test user must reach its directory, so it is one of its own under /tmp.
sandbox=$(mktemp -d /tmp/vorn-soak.XXXXXX)
cleanup() {
    if [ -f "$sandbox/details.env" ]; then "$root/scripts/ssh_sandbox.sh" stop "$sandbox" >/dev/null || true; fi
    rm -rf "$scratch" "$sandbox"
}
trap cleanup EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_RUNTIME_DIR=$scratch/runtime
# No session bus: the keyring is not what is measured here.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vorn-guard-bus

"$build/bench/soak" fake-ssh "$fake_cycles"

if [ "$(id -u)" -ne 0 ]; then
    echo "soak real-ssh: SKIPPED, the sandbox server needs root" >&2
    exit 1
fi
"$root/scripts/ssh_sandbox.sh" start "$sandbox" >/dev/null
"$build/bench/soak" real-ssh "$real_cycles" "$sandbox/details.env"
