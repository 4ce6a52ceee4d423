# Helpers shared by the install tests. Source it; it defines functions only.

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# Waits until process $1 catches signal number $2 (its handler is in place), up to 20 s.
# Reads the kernel's record of the process, so the program needs no readiness hook. Until the
# background job has run exec, $1 is still a copy of this shell, which catches SIGTERM itself:
# the handler counts only once the process is the program (vorn-guard).
wait_for_handler() {
    local pid=$1 signo=$2 mask exe
    for _ in $(seq 200); do
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
        if [[ "$exe" != */vorn-guard ]]; then
            sleep 0.1
            continue
        fi
        mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || return 1
        [ -n "$mask" ] || return 1
        if (((0x$mask >> (signo - 1)) & 1)); then return 0; fi
        sleep 0.1
    done
    return 1
}

# Waits up to 30 s for background job $1 (a child of this shell) to end and sets exit_status to
# its status; kills it and sets "hung" if it does not end.
wait_for_exit() {
    local pid=$1
    exit_status=hung
    for _ in $(seq 300); do
        # Bash collects an ended child itself and keeps its status for the wait below.
        if ! kill -0 "$pid" 2>/dev/null; then
            exit_status=0
            wait "$pid" || exit_status=$?
            return
        fi
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Value of key $2 in section $3 of INI file $1, or "<missing>".
ini_value() {
    awk -v key="$2" -v section="$3" '
        /^\[/ { in_section = ($0 == "[" section "]") ; next }
        in_section && index($0, key "=") == 1 { print substr($0, length(key) + 2); found = 1 }
        END { if (!found) print "<missing>" }' "$1" | tr -d '\r'
}
