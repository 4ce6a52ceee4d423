#!/usr/bin/env bash
# Starts a sandbox server, runs the SSH cycle benchmark against it and stops the server again.
# Needs root (for the sandbox) and a built tree: scripts/bench.sh [build dir] [cycles]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
cycles=${2:-20}
dir=$(mktemp -d)
trap '"$root/scripts/ssh_sandbox.sh" stop "$dir" >/dev/null; rm -rf "$dir"' EXIT
"$root/scripts/ssh_sandbox.sh" start "$dir" >/dev/null
"$build/bench/ssh_cycle_bench" "$dir/details.env" "$cycles"
