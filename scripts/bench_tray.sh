#!/usr/bin/env bash
# Idle cost of the tray icon: the armed window counting down (an unreachable server, a long
# interval) for a while with no tray host and then with one, under a private Xvfb and session bus.
# Prints the CPU time the process used and its resident memory; never fails on a figure.
#   scripts/bench_tray.sh [build dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
seconds=${2:-60}
ticks=$(getconf CLK_TCK)

. "$root/scripts/lib/private_desktop.sh"

dir=$(mktemp -d)
xvfb_pid=''
trap 'stop_xvfb; rm -rf "$dir"' EXIT
private_desktop "$dir"
start_xvfb "$dir" tray

# One run: a fresh copy armed at start (resume on), measured after it settles.
#   run <label> <with watcher: 0|1>
run() {
    local label=$1 with_watcher=$2 app="$dir/app-$1"
    mkdir -p "$app"
    cp "$build/vorn-guard" "$app/"
    # TEST-NET address: the countdown runs, no check falls due within the run.
    printf '[confi]\nip=192.0.2.10\nport=22\nuser=operator\npwd=\ntime=60\nresume=1\narmed_service=2\narmed_time=60\n' \
        >"$app/conf.ini"
    dbus-run-session -- bash -c '
        set -euo pipefail
        app=$1 with_watcher=$2 seconds=$3 ticks=$4 watcher=$5 label=$6
        . "$7"
        keyring_with_password "$app/conf.ini" bench-password
        watcher_pid=""
        if [ "$with_watcher" = 1 ]; then
            "$watcher" >"$app/watcher.out" &
            watcher_pid=$!
            for _ in $(seq 50); do grep -q watching "$app/watcher.out" 2>/dev/null && break; sleep 0.1; done
        fi
        "$app/vorn-guard" >"$app/out.log" 2>&1 &
        pid=$!
        sleep 5  # shown, keyring read, armed
        read -r -a before <"/proc/$pid/stat"
        sleep "$seconds"
        read -r -a after <"/proc/$pid/stat"
        rss=$(awk "/^VmRSS/ {print \$2}" "/proc/$pid/status")
        armed=$(grep -c "guard armed" "$app/vorn-guard.log" || true)
        registered=no
        if [ -n "$watcher_pid" ] && grep -q registered "$app/watcher.out"; then registered=yes; fi
        kill -TERM "$pid"; wait "$pid" || true
        if [ -n "$watcher_pid" ]; then kill "$watcher_pid"; wait "$watcher_pid" || true; fi
        # /proc/PID/stat with the command name in parentheses: utime and stime are fields 14, 15.
        used=$(( (after[13] + after[14] - before[13] - before[14]) * 1000 / ticks ))
        awk -v l="$label" -v r="$registered" -v a="$armed" -v u="$used" -v s="$seconds" -v m="$rss" \
            "BEGIN { printf \"%-10s tray registered: %-3s armed: %s  CPU %5d ms in %d s (%.3f%%)  RSS %6d kB\\n\", l, r, a, u, s, u / (s * 10), m }"
    ' bash "$app" "$with_watcher" "$seconds" "$ticks" "$build/bench/sni_watcher" "$label" \
        "$root/scripts/lib/private_desktop.sh"
}

echo "idle cost of the tray: armed window, countdown running, $seconds s each"
run no-tray 0
run tray 1
