#!/usr/bin/env bash
# Every restart mode of scripts/ssh_sandbox.sh, seen from OpenSSH's client the way the guard sees
# the server: exit statuses, stderr lines, the nginx master's pid, the check command's answer,
# and that nothing a session started outlives it.
#
#   sandbox_modes_test.sh <ssh_sandbox.sh>
#
# The shared sandbox (details in $VORN_SANDBOX_ENV) only tells whether a sandbox can run here;
# the modes are tried on a private one, since changing them under the other end-to-end tests
# would break those. Exits 77 (skipped) without a sandbox.
set -uo pipefail

script=${1:?usage: sandbox_modes_test.sh <ssh_sandbox.sh>}
if [[ -z ${VORN_SANDBOX_ENV:-} || ! -s $VORN_SANDBOX_ENV || $(id -u) != 0 ]]; then
    echo "SKIPPED: no sandbox server (it needs root); the restart modes were not tried"
    exit 77
fi

dir=$(mktemp -d /tmp/vorn-modes.XXXXXX)
cleanup() {
    "$script" stop "$dir" >/dev/null 2>&1
    rm -rf "$dir"
}
trap cleanup EXIT
"$script" start "$dir" >/dev/null || {
    echo "FAIL: private sandbox did not start"
    exit 1
}
# shellcheck disable=SC1091
source "$dir/details.env"
export SSHPASS=$PASSWORD

# The guard's check command, narrowed to this sandbox's nginx: other sandboxes run beside it.
readonly check="ps aux | grep 'nginx: master process' | grep -v 'grep' | grep -F '$DIR/' | wc -l"
readonly restart="sudo systemctl restart nginx"
readonly state="LC_ALL=C systemctl is-active nginx"
failures=0

fail() {
    echo "FAIL [$case_name]: $*"
    failures=$((failures + 1))
}
expect_eq() {  # what actual expected
    [[ $2 == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# Runs one command over a fresh SSH session; leaves out, err and rc behind.
remote() {
    sshpass -e ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
        -o ConnectTimeout=5 -p "$PORT" "$USER@$HOST" "$1" >"$dir/out" 2>"$dir/err"
    rc=$?
    out=$(cat "$dir/out")
    err=$(cat "$dir/err")
}

mode() { "$script" restart-mode "$dir" "$@" || fail "restart-mode $* was refused"; }
master_pid() { cat "$dir/nginx/nginx.pid" 2>/dev/null; }
master_alive() { [[ -n $(master_pid) ]] && kill -0 "$(master_pid)" 2>/dev/null; }
calls() { grep -cxF "$1" "$CALLS_LOG"; }

# Processes of this sandbox's sessions, other than the nginx that a restart started.
session_leftovers() {
    local pid
    for pid in $(pgrep -u "$USER"); do
        [[ $(cat 2>/dev/null "/proc/$pid/comm") == nginx ]] && continue
        if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "VORN_SANDBOX_DIR=$DIR"; then
            echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
        fi
    done
}
wait_no_leftovers() {
    for _ in $(seq 1 50); do
        [[ -z $(session_leftovers) ]] && return 0
        sleep 0.1
    done
    return 1
}
wait_for_file() {
    for _ in $(seq 1 100); do
        [[ -e $1 ]] && return 0
        sleep 0.1
    done
    return 1
}

# What the real sudo says to a user without NOPASSWD and no terminal; the fixed text of sudo 1.9
# only where sudo is not installed.
real_sudo_text() {
    if [[ -x /usr/bin/sudo ]]; then
        (cd / && runuser -u "$USER" -- setsid -w /usr/bin/sudo -u nobody true 2>&1 </dev/null \
            >/dev/null)
    else
        printf '%s\n' "sudo: a terminal is required to read the password; either use the -S option to read from standard input or configure an askpass helper" \
            "sudo: a password is required"
    fi
}

case_name="ok restarts nginx"
before=$(master_pid)
rm -f "$DIR/marks/restart-started"
remote "$restart"
expect_eq "exit status" "$rc" 0
expect_eq "stderr" "$err" ""
master_alive || fail "no nginx master runs after the restart"
[[ $(master_pid) != "$before" ]] || fail "the master pid stayed $before"
[[ -e $DIR/marks/restart-started ]] || fail "restart-started was not created"
remote "$check"
expect_eq "check answer" "$out" 1
# systemd's exit statuses for is-active: 0 for an active unit, 3 for any other state.
remote "$state"
expect_eq "is-active" "$out/$rc" "active/0"
remote "LC_ALL=C systemctl is-active apache2"
expect_eq "is-active of a unit not there" "$out/$rc" "inactive/3"

case_name="systemctl-fails"
mode systemctl-fails
before=$(master_pid)
systemctl_calls=$(calls "systemctl restart nginx")
remote "$restart"
expect_eq "exit status" "$rc" 1
expect_eq "stderr" "$err" "Job for nginx.service failed because the control process exited with error code.
See \"systemctl status nginx.service\" and \"journalctl -xeu nginx.service\" for details."
expect_eq "master pid" "$(master_pid)" "$before"
expect_eq "systemctl calls logged" "$(calls "systemctl restart nginx")" $((systemctl_calls + 1))

case_name="sudo-password"
mode sudo-password
before=$(master_pid)
sudo_calls=$(calls "sudo systemctl restart nginx")
systemctl_calls=$(calls "systemctl restart nginx")
remote "$restart"
expect_eq "exit status" "$rc" 1
expect_eq "stderr (the real sudo's)" "$err" "$(real_sudo_text)"
expect_eq "first stderr line" "${err%%$'\n'*}" "sudo: a terminal is required to read the password; either use the -S option to read from standard input or configure an askpass helper"
expect_eq "master pid" "$(master_pid)" "$before"
expect_eq "sudo calls logged" "$(calls "sudo systemctl restart nginx")" $((sudo_calls + 1))
expect_eq "systemctl never reached" "$(calls "systemctl restart nginx")" "$systemctl_calls"

case_name="dies"
mode dies
before=$(master_pid)
remote "$restart"
expect_eq "exit status" "$rc" 0
expect_eq "stderr" "$err" ""
kill -0 "$before" 2>/dev/null && fail "the old master $before still runs"
master_alive && fail "a master runs after the restart: $(master_pid)"
remote "$check"
expect_eq "check answer" "$out" 0
remote "$state"
expect_eq "is-active" "$out/$rc" "inactive/3"
mode ok
remote "$restart"
expect_eq "exit status of the next ok restart" "$rc" 0
master_alive || fail "ok did not bring nginx back"
remote "$check"
expect_eq "check answer after ok" "$out" 1

case_name="dies-look-alike"
mode dies-look-alike
before=$(master_pid)
remote "$restart"
expect_eq "exit status" "$rc" 0
expect_eq "stderr" "$err" ""
master_alive && fail "a master runs after the restart: $(master_pid)"
remote "$check"
expect_eq "check answer (the look-alike)" "$out" 1
remote "$state"
expect_eq "is-active" "$out/$rc" "inactive/3"
mode ok
remote "$restart"
expect_eq "exit status of the next ok restart" "$rc" 0
master_alive || fail "ok did not bring nginx back"
remote "$check"
expect_eq "check answer after ok (the look-alike gone)" "$out" 1
remote "$state"
expect_eq "is-active after ok" "$out/$rc" "active/0"

case_name="hostile-stderr"
mode hostile-stderr
before=$(master_pid)
remote "$restart"
expect_eq "exit status" "$rc" 1
# Byte for byte (a shell variable cannot hold the zero byte): 服务失败, ESC [2J, ESC [31m, 红,
# BEL, U+202E, a zero byte, FF FE, 完, then the second line.
expect_eq "stderr bytes" "$(od -An -v -tx1 "$dir/err" | tr -d ' \n')" \
    "$(printf %s e69c8de58aa1e5a4b1e8b4a5 20 1b5b324a 1b5b33316d e7baa2 07 20 e280ae \
        6578652e747874 20 00 20 fffe 20 e5ae8c 0a 7365636f6e64206c696e65 0a)"
expect_eq "master pid" "$(master_pid)" "$before"
mode ok

case_name="flood"
mode flood
start=$(date +%s%N)
bytes=$(sshpass -e timeout --foreground 5 ssh -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=5 -p "$PORT" \
    "$USER@$HOST" "$check" | wc -c)
echo "flood: $bytes bytes in $((($(date +%s%N) - start) / 1000000)) ms"
((bytes > 10 * 1000 * 1000)) || fail "only $bytes bytes in 5 s"
wait_no_leftovers || fail "left running after the client went: $(session_leftovers)"

case_name="slow-check"
mode slow-check 3
rm -f "$DIR/marks/check-started"
start=$(date +%s)
remote "$check"
elapsed=$(($(date +%s) - start))
expect_eq "check answer" "$out" 1
((elapsed >= 3)) || fail "answered after $elapsed s, expected at least 3"
[[ -e $DIR/marks/check-started ]] || fail "check-started was not created"
# Cut during the check: the marker is there while the answer is not.
mode slow-check 60
rm -f "$DIR/marks/check-started" "$dir/out"
sshpass -e ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -p "$PORT" "$USER@$HOST" "$check" >"$dir/out" 2>/dev/null &
client=$!
wait_for_file "$DIR/marks/check-started" || fail "check-started never appeared"
kill -0 "$client" 2>/dev/null || fail "the client ended before the check answered"
expect_eq "output so far" "$(cat "$dir/out")" ""
kill "$client"
wait "$client" 2>/dev/null
# The waiting check outlives its client; `stop` is what clears it (tried last).
[[ -n $(session_leftovers) ]] || fail "expected the cut check still waiting on the server"

case_name="slow-restart"
mode slow-restart 3
before=$(master_pid)
rm -f "$DIR/marks/restart-started"
start=$(date +%s)
sshpass -e ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -p "$PORT" "$USER@$HOST" "$restart" >/dev/null 2>&1 &
client=$!
wait_for_file "$DIR/marks/restart-started" || fail "restart-started never appeared"
kill -0 "$client" 2>/dev/null || fail "the restart ended at once"
expect_eq "master pid while restarting" "$(master_pid)" "$before"
wait "$client"
expect_eq "exit status" "$?" 0
elapsed=$(($(date +%s) - start))
((elapsed >= 3)) || fail "restarted after $elapsed s, expected at least 3"
master_alive && [[ $(master_pid) != "$before" ]] || fail "no new master after the slow restart"

case_name="refused modes"
for bad in "bogus" "slow-check abc" "slow-restart -1"; do
    # shellcheck disable=SC2086
    "$script" restart-mode "$dir" $bad 2>/dev/null && fail "restart-mode $bad was accepted"
done
expect_eq "mode kept" "$(cat "$DIR/restart-mode")" "slow-restart 3"

case_name="start resets to ok"
mode flood
"$script" start "$dir" >/dev/null || fail "restart of the sandbox failed"
source "$dir/details.env"
remote "$check"
expect_eq "check answer" "$out" 1
before=$(master_pid)
remote "$restart"
expect_eq "exit status" "$rc" 0
[[ $(master_pid) != "$before" ]] || fail "the master pid stayed $before"

case_name="stop clears what sessions left"
mode slow-check 60
rm -f "$DIR/marks/check-started"
sshpass -e ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -p "$PORT" "$USER@$HOST" "$check" >/dev/null 2>&1 &
client=$!
wait_for_file "$DIR/marks/check-started" || fail "check-started never appeared"
kill "$client"
wait "$client" 2>/dev/null
[[ -n $(session_leftovers) ]] || fail "expected the cut check still waiting on the server"
"$script" stop "$dir" || fail "stop failed"
wait_no_leftovers || fail "left running after stop: $(session_leftovers)"
pgrep -u "$USER" -f "$DIR/nginx" >/dev/null && fail "nginx still runs after stop"

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all restart modes behave"
