#!/usr/bin/env bash
# Benchmarks that print figures side by side; they never fail on a time.
#   scripts/bench.sh [build dir] [cycles] [startup runs]   start-up, then the SSH cycle
#   scripts/bench.sh startup [build dir] [startup runs]    start-up only
#   scripts/bench.sh guards [build dir] [idle seconds]     cost of each further guard only
#   scripts/bench.sh tray [build dir] [idle seconds]       idle cost of the tray icon only
#                                                          (scripts/bench_tray.sh)
#   scripts/bench.sh history [build dir] [days]            the history database and 总览 only
#   scripts/bench.sh guards-headless [build dir] [servers] [idle seconds]
#                                                          1, 50 and 200 guards without a display
#                                                          against several sandbox servers (root)
# Start-up: our window against its floor (the same form, resources and font in a bare
# QApplication), from start to shown and to first frame, under a private Xvfb, once with a keyring
# on a private session bus and once without any session bus; the shared libraries each maps at its
# first frame; in the keyring run also the resident memory of each after 30 s (the guard armed at
# start, as its last Start left it), largest libraries first.
# It needs neither root nor the sandbox. The cost of each further guard: resident memory and idle
# CPU of the one process holding 1, 5 and 20 armed guards (each further guard handed over by a real
# start of the program with --config), under Xvfb; neither root nor the sandbox. The SSH cycle
# starts a sandbox server, runs the cycle benchmark against it and stops the server again; it
# needs root (for the sandbox).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/private_desktop.sh"

only_startup=false
only_guards=false
idle_seconds=20
if [ "${1:-}" = tray ]; then
    shift
    exec "$root/scripts/bench_tray.sh" "$@"
elif [ "${1:-}" = history ]; then
    # record()'s cost, the overview of 200 guards (its queries, then the window drawing them),
    # the file after a month of 50 guards; no root.
    shift
    build=${1:-$root/build/default}
    "$build/bench/history_bench" 100000 "${2:-30}"
    QT_QPA_PLATFORM=offscreen exec "$build/bench/overview_bench"
elif [ "${1:-}" = guards-headless ]; then
    # One process holding 1, 50 and 200 guards without a display, each checking nginx every
    # minute on one of several sandbox servers (one sshd and nginx each, started here): resident
    # memory per guard, idle CPU, one round's cycle latency and its logins (guards of one server
    # share one). Needs root for the sandboxes.
    shift
    build=${1:-$root/build/default}
    servers=${2:-4}
    idle=${3:-15}
    work=$(mktemp -d)
    # The sandboxes live below it, and their test user must be able to reach them.
    chmod 755 "$work"
    boxes=()
    cleanup() {
        local b
        for b in "${boxes[@]}"; do "$root/scripts/ssh_sandbox.sh" stop "$b" >/dev/null || true; done
        rm -rf "$work"
    }
    trap cleanup EXIT
    for i in $(seq 1 "$servers"); do
        boxes+=("$work/sandbox$i")
        "$root/scripts/ssh_sandbox.sh" start "$work/sandbox$i" >/dev/null
    done
    details=()
    for b in "${boxes[@]}"; do details+=("$b/details.env"); done
    echo "guards without a display, $servers sandbox servers, checks every minute (idle ${idle} s):"
    lines=()
    for n in 1 50 200; do
        run=$(mktemp -d "$work/run.XXXXXX")
        mkdir -p "$run"/{home,config,runtime}
        chmod 700 "$run/runtime"
        lines+=("$(HOME="$run/home" XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/runtime" \
            DBUS_SESSION_BUS_ADDRESS="unix:path=$run/no-bus" \
            "$build/bench/headless_guards_bench" "$n" "$idle" "${details[@]}")")
    done
    printf '%s\n' "${lines[@]}" | awk -v servers="$servers" '
        { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
          n = v["guards"]; rss[n] = v["rss_idle_kib"]; cpu[n] = v["idle_cpu_ms"] / v["idle_seconds"] / 10
          order[++count] = n
          printf "  %3d guards: resident %6.1f MiB idle, %6.1f MiB after the round\n",
              n, v["rss_idle_kib"] / 1024, v["rss_round_kib"] / 1024
          printf "             idle CPU %.3f %% of a core; CPU over the round %.2f %% (%.0f s)\n",
              cpu[n], v["round_cpu_ms"] / v["round_seconds"] / 10, v["round_seconds"]
          printf "             cycle latency (due to outcome) p50 %d ms  p95 %d ms  max %d ms  (%d cycles, %d failed, %d at once)\n",
              v["p50_ms"], v["p95_ms"], v["max_ms"], v["cycles"], v["failed"], v["slots"]
          printf "             logins in the round: %d (%d guards on %d servers)\n",
              v["logins"], n, (n < servers ? n : servers) }
        END {
          first = order[1]; last = order[count]
          printf "  per further guard (%d -> %d): resident %+.1f KiB, idle CPU %+.4f %% of a core\n",
              first, last, (rss[last] - rss[first]) / (last - first),
              (cpu[last] - cpu[first]) / (last - first) }'
    exit 0
elif [ "${1:-}" = startup ]; then
    only_startup=true
    shift
    build=${1:-$root/build/default}
    startup_runs=${2:-20}
elif [ "${1:-}" = guards ]; then
    only_guards=true
    shift
    build=${1:-$root/build/default}
    idle_seconds=${2:-20}
else
    build=${1:-$root/build/default}
    cycles=${2:-20}
    startup_runs=${3:-20}
fi

# One fresh process per count; its private runtime directory keeps it apart from any vorn-guard
# the developer runs. Figures are printed side by side, and per guard beyond the first.
guards_bench() (
    set -euo pipefail
    local seconds=$1 dir
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    mkdir -p "$dir"/{home,config,runtime}
    chmod 700 "$dir/runtime"
    export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime"
    # No keyring: the figures are the guards', and a close never waits for one.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus"
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM
    echo "cost of each further guard (armed, idle ${seconds} s, under Xvfb):"
    local lines=() n line
    for n in 1 5 20; do
        line=$(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
            "$build/bench/guards_bench" "$build/vorn-guard" "$n" "$seconds")
        lines+=("$line")
    done
    printf '%s\n' "${lines[@]}" | awk '
        { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
          n = v["guards"]; rss[n] = v["rss_kib"]; cpu[n] = v["cpu_ms"] / v["seconds"] / 10
          printf "  %2d guards: resident %7.1f MiB   idle CPU %5.2f %%\n", n, rss[n] / 1024, cpu[n]
          order[++count] = n }
        END {
          first = order[1]; last = order[count]
          printf "  per further guard (%d -> %d): resident %+.2f MiB, idle CPU %+.3f %% of a core\n",
              first, last, (rss[last] - rss[first]) / 1024 / (last - first),
              (cpu[last] - cpu[first]) / (last - first) }'
)
if $only_guards; then
    guards_bench "$idle_seconds"
    exit 0
fi

startup_bench() (
    set -euo pipefail
    local runs=$1 settle_s=30 dir
    xvfb_pid=''
    dir=$(mktemp -d)
    trap 'stop_xvfb; rm -rf "$dir"' EXIT
    private_desktop "$dir"
    mkdir -p "$dir/app"
    # A copy of the program in a directory of its own, so the conf.ini it reads beside itself is
    # this one and the developer's build tree is left alone.
    # Its modules and its keyring helper go with it: it looks for them beside itself.
    cp "$build/vorn-guard" "$build"/vorn-guard-*.so "$build/vorn-guard-keyring" "$dir/app/"
    # Armed at start with Nginx every 60 minutes, as a Start before the last exit leaves it, at an
    # address nobody answers: no check falls due while it is measured.
    printf '[confi]\nip=192.0.2.10\nport=22\nuser=operator\npwd=\ntime=60\nresume=1\narmed_service=2\narmed_time=60\n' \
        >"$dir/app/conf.ini"
    start_xvfb "$dir" startup

    # The window is recognised by its title, taken from the form so the two never drift apart.
    local title
    title=$(sed -n '/name="windowTitle"/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q}' \
        "$root/app/window/main_window.ui")
    local programs=(vorn-guard "$title" "$dir/app/vorn-guard"
        "its form's floor" "$title" "$build/bench/form_floor")
    local bench=("$build/bench/startup_bench" --runs "$runs")
    local conf
    conf=$(readlink -f "$dir/app/conf.ini")

    echo "startup with a keyring (private session bus, unlocked gnome-keyring, password stored):"
    dbus-run-session -- bash -c '
        set -euo pipefail
        . "$1"
        keyring_with_password "$2" bench-password
        shift 2
        "$@"
    ' bash "$root/scripts/lib/private_desktop.sh" "$conf" "${bench[@]}" --settle-s "$settle_s" \
        "${programs[@]}"

    echo "startup without a session bus:"
    # An address that leads nowhere: with none set, the D-Bus libraries would launch a bus of
    # their own for the display, which is not what a machine without a session bus does.
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" "${bench[@]}" "${programs[@]}"
)

startup_bench "$startup_runs"
if $only_startup; then exit 0; fi
guards_bench "$idle_seconds"
"$build/bench/history_bench"
QT_QPA_PLATFORM=offscreen "$build/bench/overview_bench"

dir=$(mktemp -d)
trap '"$root/scripts/ssh_sandbox.sh" stop "$dir" >/dev/null; rm -rf "$dir"' EXIT
"$root/scripts/ssh_sandbox.sh" start "$dir" >/dev/null
"$build/bench/ssh_cycle_bench" "$dir/details.env" "$cycles"
