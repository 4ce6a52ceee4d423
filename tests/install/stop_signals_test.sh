#!/usr/bin/env bash
# A stop signal closes the window the normal way: exit status 0 and conf.ini written back.
# conf.ini starts with only some of its keys; a save writes all five and keeps the rest.
#   stop_signals_test.sh <path of the built vorn-guard>
set -uo pipefail
program=$1
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# signal name, number
for case in "TERM 15" "INT 2" "HUP 1"; do
    set -- $case
    name=$1 signo=$2
    dir="$work/$name"
    mkdir -p "$dir"
    cp "$program" "$dir/vorn-guard"
    printf '[confi]\nip=10.1.2.3\nuser=ops\n\n[other]\nkeep=yes\n' >"$dir/conf.ini"

    # No keyring here: the save must not wait for one. A runtime directory of its own, so no
    # vorn-guard of another test running beside it takes this start over.
    mkdir -m 700 "$dir/runtime"
    XDG_RUNTIME_DIR="$dir/runtime" QT_QPA_PLATFORM=offscreen \
        DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vorn-guard-bus \
        "$dir/vorn-guard" >"$dir/out.txt" 2>&1 &
    pid=$!
    if ! wait_for_handler "$pid" "$signo"; then
        fail "SIG$name: the program never caught SIG$name"
        kill -KILL "$pid" 2>/dev/null
        cat "$dir/out.txt" >&2
        continue
    fi
    # The password lives in this process: no core image may hold it.
    core=$(awk '/^Max core file size/ {print $5, $6}' "/proc/$pid/limits")
    if [ "$core" = "0 0" ]; then pass "SIG$name: no core dumps"; else
        fail "SIG$name: core size limits are '$core', expected '0 0'"
    fi
    kill -"$name" "$pid"
    wait_for_exit "$pid"
    if [ "$exit_status" = 0 ]; then pass "SIG$name: exit status 0"; else
        fail "SIG$name: exit status $exit_status"
        cat "$dir/out.txt" >&2
    fi
    # key, expected value after the save
    for expect in "ip 10.1.2.3" "port " "user ops" "pwd " "time "; do
        key=${expect%% *} want=${expect#* }
        got=$(ini_value "$dir/conf.ini" "$key" confi)
        if [ "$got" = "$want" ]; then pass "SIG$name: $key='$want'"; else
            fail "SIG$name: conf.ini $key is '$got', expected '$want'"
        fi
    done
    got=$(ini_value "$dir/conf.ini" keep other)
    [ "$got" = yes ] && pass "SIG$name: other section kept" ||
        fail "SIG$name: [other] keep is '$got'"
done

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
