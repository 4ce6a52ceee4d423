#!/usr/bin/env bash
# A throw-away server to point vorn-guard at: OpenSSH sshd and nginx on 127.0.0.1 only, all
# state inside one directory, plus a test user with a fresh password. Needs root (for the user
# and for sshd).
#
#   ssh_sandbox.sh start  <dir>   start sshd and nginx, write <dir>/details.env and print it
#   ssh_sandbox.sh stop   <dir>   stop both; nothing of the sandbox keeps running
#   ssh_sandbox.sh status <dir>   say what runs; exit 0 only when both run
#   ssh_sandbox.sh stop-sshd <dir> / start-sshd <dir>
#                                 take sshd alone down, or back up with its old port and key
#   ssh_sandbox.sh client-keys <dir> <out>
#                                 write the client's key variants into <out> (see below) and
#                                 authorize those meant to be accepted
#   ssh_sandbox.sh forwards <dir> <port>
#                                 how many forwards this (bastion) sshd opened to port <port>
#   ssh_sandbox.sh password-attempts <dir>
#                                 how many password and keyboard-interactive logins this sshd
#                                 was offered, accepted or not (from its log)
#   ssh_sandbox.sh restart-mode <dir> MODE [SECONDS]
#                                 how the next restarts and checks behave, until changed again
#   ssh_sandbox.sh nginx-mode <dir> ok|502|stall
#                                 what nginx answers on / while its processes keep running (see
#                                 below); `start` resets to ok
#   ssh_sandbox.sh hide <dir> [WORD...]
#                                 the commands a session's PATH lacks from now on (none without
#                                 WORDs); only for a sandbox started with VORN_SANDBOX_HIDE set
#
# Restart modes (`start` resets to ok; every sudo/systemctl call is still logged in CALLS_LOG):
#   ok               `sudo systemctl restart nginx` really restarts nginx (new master pid), exit 0
#   systemctl-fails  systemctl prints systemd's two lines on stderr ("Job for nginx.service failed
#                    because the control process exited with error code." and 'See "systemctl
#                    status nginx.service" and ...'), exit 1; nginx untouched
#   sudo-password    sudo answers like sudo for a user without NOPASSWD and no terminal ("sudo: a
#                    terminal is required to read the password; ..." then "sudo: a password is
#                    required"), exit 1; the text is taken from the real sudo when it is installed
#   real-sudo        the REAL /usr/bin/sudo, with a sudoers rule without NOPASSWD: it wants the
#                    test user's password (the sandbox PASSWORD), read with -S from stdin; with it
#                    the sandbox's systemctl restarts nginx (as the test user); without a terminal
#                    and without -S it says what sudo says, exit 1
#   real-sudo-tty    as real-sudo, plus `Defaults:vornguard requiretty`: sudo runs only on a tty
#   real-sudo-root   as real-sudo, plus `targetpw`: sudo wants root's password, which the test
#                    user does not know, so the sandbox PASSWORD is a wrong sudo password
#   real-sudo-root-tty  both: a wrong sudo password, on a terminal only
#                    The real-sudo modes install /etc/sudoers.d/vorn-sandbox-<id> (checked with
#                    `visudo -cf`; every other mode, `start` and `stop` remove it). Its rule holds
#                    for the test user machine-wide: one such sandbox at a time.
#                    What a `sudo -S` without a terminal reads on its stdin is appended to
#                    <dir>/sudo-stdin.log (mode 0600), so a test sees whether and what password
#                    reached the server's sudo.
#   dies             the restart exits 0 but nginx is stopped and stays down: a recount gives 0
#   dies-look-alike  as dies, and a process whose command line holds "nginx: master process"
#                    stays behind (until the next restart): a recount gives 1, the unit is down
#   hostile-stderr   systemctl writes a first stderr line in Chinese (UTF-8) laced with what a
#                    hostile or broken server could send: ESC sequences, BEL, a right-to-left
#                    override (U+202E), a zero byte and bytes that are not UTF-8; then a second
#                    line; exit 1; nginx untouched
#   flood            the check command (its `wc -l`) writes an endless stream of 'x' (many MB/s)
#                    for SECONDS (default 30); it dies of SIGPIPE once the client goes away
#   slow-check       the check command answers after SECONDS (default 10)
#   slow-restart     the restart takes SECONDS (default 5) before it restarts nginx
# Markers, for cutting a connection at the right moment: <dir>/marks/check-started is created when
# a check command's `wc -l` starts and <dir>/marks/restart-started when `systemctl restart` starts,
# in every mode. Delete them (as root) before the step you wait for. <dir>/marks belongs to the
# test user, who cannot write <dir> itself.
# A mode holds for every session of that sandbox: a test that changes it starts a private sandbox
# rather than disturb the shared one.
#
# Environment: VORN_SANDBOX_PORT fixes the sshd port (default: a free one);
# VORN_SANDBOX_KBDINT=1 offers keyboard-interactive only (through PAM) instead of password;
# VORN_SANDBOX_NGINX=0 starts no nginx (for a second, private sshd next to a shared sandbox).
# Login variants (any mix): VORN_SANDBOX_KEYS=1 accepts public keys listed in
# <dir>/authorized_keys; VORN_SANDBOX_PASSWORD=0 accepts no password and no keyboard-interactive
# (keys only); VORN_SANDBOX_MAXAUTHTRIES=N hangs up after N failed attempts (sshd's MaxAuthTries).
# VORN_SANDBOX_BASTION=1 makes the sshd a jump host for ProxyJump: it forwards TCP (direct-tcpip)
# and logs at DEBUG1, so every forward it opens shows in <dir>/sshd.log as a line
# "server_request_direct_tcpip: originator ... target HOST port PORT" (`forwards` counts them).
# `client-keys` writes into <out>, all owned by the caller:
#   plain_ed25519      authorized, no passphrase, mode 0600
#   encrypted_ed25519  authorized, the test user's password as its passphrase, mode 0600
#   loose_ed25519      authorized, no passphrase, mode 0644 (OpenSSH refuses to use it)
#   rsa                authorized RSA key (signs with rsa-sha2-256/512), mode 0600
#   stranger_1..5      ed25519 keys the server does not know (for an agent that uses up MaxAuthTries)
#
# For checks that judge a service by what it serves:
#   webapp       a small HTTP service (python3, <dir>/web/serve.py) on WEB_PORT, a unit the shims'
#                systemctl knows besides nginx (is-active, start, stop, restart). GET / answers 200
#                "vorn-guard webapp ok", /status/NNN answers NNN, /slow/SECONDS answers 200 after
#                that long (at most 120 s).
#   nginx-mode   ok: nginx serves its page as before; 502: it proxies / to CLOSED_PORT and answers
#                502 Bad Gateway; stall: it proxies / to webapp's /slow/120 and answers nothing for
#                two minutes. The master and its workers keep running (a reload, same master pid).
#   CLOSED_PORT  a port on 127.0.0.1 where nothing listens (picked free at `start`).
#   sandbox-plugin N [TEXT]
#                in <dir>/bin: prints TEXT (default "sandbox-plugin: exit N") and a second line,
#                then exits N, like a monitoring plugin.
#   VORN_SANDBOX_HIDE="WORD..."  (any value, even empty, at `start`) gives sessions a PATH of
#                <dir>/bin and <dir>/view, links to every command of /usr/local/bin, /usr/bin and
#                /bin except the WORDs (`curl wget` for a server without either, `bash`,
#                `timeout`); `hide` changes them later. Without it the PATH is as before.
# details.env holds HOST, PORT, USER, PASSWORD, DIR, NGINX_PORT, WEB_PORT, CLOSED_PORT and
# CALLS_LOG as KEY=value lines (values never need quoting). The user's PATH in exec sessions starts with <dir>/bin, where
# `sudo` and `systemctl` are shims that append their arguments to CALLS_LOG; `systemctl restart
# nginx` really restarts the sandbox nginx, so its master gets a new pid. `systemctl is-active
# UNIT` answers as systemd does: "active" and exit 0 while the sandbox nginx master runs (for
# UNIT nginx), "inactive" and exit 3 otherwise; `systemctl status UNIT` prints the head of
# systemd's layout (unit, Loaded, Active, Main PID), and `journalctl -u UNIT -n N` the last N lines of the unit's
# own log (nginx's error.log, the webapp's web.log). A `wc` shim there
# behaves like wc except in the flood and slow-check modes. Every session process carries
# VORN_SANDBOX_DIR=<dir> in its environment, so `stop` finds and kills what a session left behind.
set -euo pipefail

readonly test_user=vornguard
readonly sshd_bin=/usr/sbin/sshd
readonly nginx_bin=/usr/sbin/nginx
readonly python_bin=/usr/bin/python3

die() {
    echo "ssh_sandbox: $*" >&2
    exit 1
}

port_in_use() {
    ss -Hltn "sport = :$1" | grep -q .
}

free_port() {
    local port
    for _ in $(seq 1 200); do
        port=$((20000 + RANDOM % 40000))
        if ! port_in_use "$port"; then
            echo "$port"
            return 0
        fi
    done
    die "no free port found"
}

pid_alive() {
    [[ -f $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null
}

wait_for_port() {
    for _ in $(seq 1 100); do
        port_in_use "$1" && return 0
        sleep 0.05
    done
    return 1
}

ensure_user() {
    if ! id "$test_user" >/dev/null 2>&1; then
        useradd --create-home --shell /bin/bash "$test_user"
    fi
    # Generated once per user and kept in its home, so that sandboxes started side by side (two
    # build trees, a private one inside a test) all agree on it.
    local home store
    home=$(getent passwd "$test_user" | cut -d: -f6)
    store=$home/.vorn-sandbox-password
    if [[ -s $store ]]; then
        password=$(cat "$store")
    else
        password=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 20 || true)
        install -m 0600 -o root -g root /dev/null "$store"
        echo "$password" >"$store"
    fi
    echo "$test_user:$password" | chpasswd
}

# Every directory above <dir> must let the test user through (mktemp -d gives 0700).
open_path_for_user() {
    local d
    d=$(readlink -f "$1")
    chmod o+x "$d"
    while [[ $d != / ]]; do
        d=$(dirname "$d")
        if ! runuser -u "$test_user" -- test -x "$d"; then
            die "$test_user cannot enter $d; pick a directory under /tmp"
        fi
    done
}

write_shims() {
    local dir=$1
    # The shims are written and chmod'ed by name: with no directory, or with a link where a shim
    # goes, that would reach the machine's own sudo, systemctl and wc.
    [[ -n $dir && $dir == /* && $dir != / ]] || die "write_shims needs the sandbox's own directory"
    mkdir -p "$dir/bin"
    rm -f "$dir/bin/sudo" "$dir/bin/systemctl" "$dir/bin/wc" "$dir/bin/sandbox-plugin" \
        "$dir/bin/journalctl"
    # Each shim reads the mode that `restart-mode` left in <dir>/restart-mode ("MODE SECONDS").
    local read_mode="mode=ok seconds=0; [[ -r $dir/restart-mode ]] && read -r mode seconds <\"$dir/restart-mode\""
    cat >"$dir/bin/sudo" <<EOF
#!/bin/bash
# Records the call, then runs it as the same user: the sandbox needs no real privileges.
printf 'sudo %s\n' "\$*" >>"$dir/calls.log"
$read_mode
if [[ \$mode == sudo-password ]]; then
    cat "$dir/sudo-password.txt" >&2
    exit 1
fi
# The real sudo, under the sudoers rule the mode installed; it finds our systemctl by secure_path.
if [[ \$mode == real-sudo* ]]; then
    if [[ \${1:-} == -S && ! -t 0 ]]; then
        # What sudo reads, recorded on its way in.
        tee -a "$dir/sudo-stdin.log" | /usr/bin/sudo "\$@"
        exit "\${PIPESTATUS[1]}"
    fi
    exec /usr/bin/sudo "\$@"
fi
exec "\$@"
EOF
    cat >"$dir/bin/systemctl" <<EOF
#!/bin/bash
# Records the call; a restart of nginx restarts the sandbox nginx, other units are left alone.
# Run by the real sudo as root, it goes on as the test user, who owns the sandbox nginx.
[[ \$EUID == 0 ]] && exec /usr/sbin/runuser -u $test_user -- "\$0" "\$@"
printf 'systemctl %s\n' "\$*" >>"$dir/calls.log"
$read_mode
pidfile="$dir/nginx/nginx.pid"
webpid="$dir/web/web.pid"
if [[ \${1:-} == is-active ]]; then
    unit=\${2:-}
    [[ \$unit == -- ]] && unit=\${3:-}
    # systemd's answer: the state on stdout, exit 0 only while the unit is active, 3 otherwise.
    if [[ \$unit == nginx && -f \$pidfile ]] && kill -0 "\$(cat "\$pidfile")" 2>/dev/null; then
        echo active
        exit 0
    fi
    if [[ \$unit == webapp && -f \$webpid ]] && kill -0 "\$(cat "\$webpid")" 2>/dev/null; then
        echo active
        exit 0
    fi
    echo inactive
    exit 3
fi
if [[ \${1:-} == status ]]; then
    unit=\${!#}
    unit=\${unit%.service}
    # The head of systemd's layout: the unit's line, Loaded, Active, Main PID.
    case \$unit in
        nginx) pidfile_of=\$pidfile ;;
        webapp) pidfile_of=\$webpid ;;
        *) echo "Unit \$unit.service could not be found." >&2; exit 4 ;;
    esac
    echo "● \$unit.service - vorn-guard sandbox \$unit"
    echo "     Loaded: loaded (/etc/systemd/system/\$unit.service; enabled; preset: enabled)"
    if [[ -f \$pidfile_of ]] && kill -0 "\$(cat "\$pidfile_of")" 2>/dev/null; then
        echo "     Active: active (running)"
        echo "   Main PID: \$(cat "\$pidfile_of") (\$unit)"
        state=0
    else
        echo "     Active: inactive (dead)"
        state=3
    fi
    exit \$state
fi
if [[ \${2:-} == webapp ]]; then
    case \${1:-} in
        stop | start | restart) exec "$dir/web/control" "\$1" ;;
    esac
    exit 0
fi
if [[ \${1:-} == restart && \${2:-} == nginx ]]; then
    : >"$dir/marks/restart-started"
    if [[ -f "$dir/nginx/look-alike.pid" ]]; then
        kill -KILL "\$(cat "$dir/nginx/look-alike.pid")" 2>/dev/null || true
        rm -f "$dir/nginx/look-alike.pid"
    fi
    case \$mode in
        systemctl-fails)
            echo "Job for nginx.service failed because the control process exited with error code." >&2
            echo "See \"systemctl status nginx.service\" and \"journalctl -xeu nginx.service\" for details." >&2
            exit 1 ;;
        hostile-stderr)
            printf '服务失败 \033[2J\033[31m红\a \342\200\256exe.txt \000 \377\376 完\n' >&2
            echo "second line" >&2
            exit 1 ;;
        slow-restart) sleep "\$seconds" ;;
    esac
    if [[ -f \$pidfile ]]; then
        old=\$(cat "\$pidfile")
        kill -QUIT "\$old" 2>/dev/null || true
        for _ in \$(seq 1 100); do kill -0 "\$old" 2>/dev/null || break; sleep 0.05; done
    fi
    [[ \$mode == dies ]] && exit 0
    if [[ \$mode == dies-look-alike ]]; then
        # Detached from the session's pipes, or the restart would never end for the client.
        setsid bash -c 'exec -a "nginx: master process $dir/nginx (look-alike)" sleep 3600' \\
            </dev/null >/dev/null 2>&1 &
        echo \$! >"$dir/nginx/look-alike.pid"
        exit 0
    fi
    exec $nginx_bin -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log"
fi
exit 0
EOF
    cat >"$dir/bin/wc" <<EOF
#!/bin/bash
# wc, except that the check command's final \`wc -l\` can answer late or flood its output.
if [[ \$* == -l ]]; then
    $read_mode
    : >"$dir/marks/check-started"
    case \$mode in
        slow-check) sleep "\$seconds" ;;
        # Bounded in time as well, in case a client stops reading without going away.
        flood) exec timeout "\$seconds" tr '\0' x </dev/zero ;;
    esac
fi
exec /usr/bin/wc "\$@"
EOF
    cat >"$dir/bin/journalctl" <<EOF
#!/bin/bash
# journalctl -u UNIT [-n LINES] [--no-pager]: the unit's own log files stand in for its journal.
unit= lines=10
while [[ \$# -gt 0 ]]; do
    case \$1 in
        -u) unit=\${2:-}; shift ;;
        --unit=*) unit=\${1#--unit=} ;;
        -n) lines=\${2:-10}; shift ;;
    esac
    shift
done
unit=\${unit%.service}
case \$unit in
    nginx) log="$dir/nginx/error.log" ;;
    webapp) log="$dir/web/web.log" ;;
    *) log= ;;
esac
if [[ -z \$log || ! -s \$log ]]; then
    echo "-- No entries --"
    exit 0
fi
tail -n "\$lines" "\$log"
EOF
    cat >"$dir/bin/sandbox-plugin" <<'EOF'
#!/bin/bash
# Answers like a monitoring plugin: one line to say why, a second with detail, then the status.
status=${1:-3}
printf '%s\n' "${2:-sandbox-plugin: exit $status}"
echo "detail that only the first line should hide"
exit "$status"
EOF
    chmod 0755 "$dir/bin/sudo" "$dir/bin/systemctl" "$dir/bin/wc" "$dir/bin/sandbox-plugin" \
        "$dir/bin/journalctl"
}

# What sudo says to a user who needs a password but has no terminal. Taken from the real sudo
# (run as the test user, without a terminal) when it is installed and answers that way.
sudo_password_text() {
    local text
    if [[ -x /usr/bin/sudo ]]; then
        text=$(cd / && runuser -u "$test_user" -- setsid -w /usr/bin/sudo -u nobody true \
            2>&1 </dev/null >/dev/null || true)
        if [[ $text == *"password is required"* ]]; then
            printf '%s\n' "$text"
            return 0
        fi
    fi
    echo "sudo: a terminal is required to read the password; either use the -S option to read from standard input or configure an askpass helper"
    echo "sudo: a password is required"
}

# The sudoers file of a real-sudo mode; its name has no dot, or sudo would skip it.
sudoers_file() {
    echo "/etc/sudoers.d/vorn-sandbox-$(printf '%s' "$1" | md5sum | cut -c1-12)"
}

# Installs the rule of a real-sudo mode, checked by visudo before it takes effect.
install_sudoers() {
    local dir=$1 mode=$2 file tmp
    file=$(sudoers_file "$dir")
    tmp=$(mktemp)
    {
        echo "# vorn-guard sandbox in $dir; removed by ssh_sandbox.sh stop"
        echo "Defaults:$test_user secure_path=\"$dir/bin:/usr/local/bin:/usr/bin:/bin\""
        # Ask every time: a sudo that remembered the password would test nothing.
        echo "Defaults:$test_user timestamp_timeout=0, !lecture"
        [[ $mode == *-tty ]] && echo "Defaults:$test_user requiretty"
        [[ $mode == real-sudo-root* ]] && echo "Defaults:$test_user targetpw"
        echo "$test_user ALL=(root) $dir/bin/systemctl restart nginx"
    } >"$tmp"
    if ! visudo -cqf "$tmp"; then
        rm -f "$tmp"
        die "visudo rejects the sudoers rule for $mode"
    fi
    chmod 0440 "$tmp"
    chown root:root "$tmp"
    mv -f "$tmp" "$file"
}

remove_sudoers() {
    rm -f "$(sudoers_file "$1")"
}

write_nginx_conf() {
    local dir=$1 port=$2
    mkdir -p "$dir/nginx/temp" "$dir/nginx/html"
    : >"$dir/nginx/mode.conf"
    echo "vorn-guard sandbox" >"$dir/nginx/html/index.html"
    cat >"$dir/nginx/nginx.conf" <<EOF
daemon on;
master_process on;
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $dir/nginx/access.log;
    client_body_temp_path $dir/nginx/temp/body;
    proxy_temp_path $dir/nginx/temp/proxy;
    fastcgi_temp_path $dir/nginx/temp/fastcgi;
    uwsgi_temp_path $dir/nginx/temp/uwsgi;
    scgi_temp_path $dir/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $dir/nginx/html;
        include $dir/nginx/mode.conf;
    }
}
EOF
}

# webapp: a small threaded HTTP service, and the script that starts and stops it (as the test
# user: by `start`, and by the shims' systemctl).
write_webapp() {
    local dir=$1 port=$2
    mkdir -p "$dir/web"
    echo "$port" >"$dir/web/port"
    cat >"$dir/web/serve.py" <<'EOF'
import http.server, re, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status, body = 200, b"vorn-guard webapp ok\n"
        m = re.fullmatch(r"/status/([1-5][0-9][0-9])", self.path)
        if m:
            status, body = int(m.group(1)), ("status %s\n" % m.group(1)).encode()
        m = re.fullmatch(r"/slow/([0-9]+)", self.path)
        if m:
            time.sleep(min(int(m.group(1)), 120))
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
EOF
    cat >"$dir/web/control" <<EOF
#!/bin/bash
# start | stop | restart the sandbox webapp; start returns once it accepts connections.
pidfile="$dir/web/web.pid"
running() { [[ -f \$pidfile ]] && kill -0 "\$(cat "\$pidfile")" 2>/dev/null; }
if [[ \$1 == stop || \$1 == restart ]] && running; then
    pid=\$(cat "\$pidfile")
    kill "\$pid"
    for _ in \$(seq 1 100); do kill -0 "\$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "\$pidfile"
fi
if [[ \$1 == start || \$1 == restart ]] && ! running; then
    # Detached from the caller's pipes, or an SSH session that started it would never end.
    setsid $python_bin "$dir/web/serve.py" $port </dev/null >>"$dir/web/web.log" 2>&1 &
    echo \$! >"\$pidfile"
    for _ in \$(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && exit 0
        sleep 0.05
    done
    exit 1
fi
exit 0
EOF
    chmod 0755 "$dir/web/control"
}

# What nginx answers on / in each nginx-mode (see the top).
nginx_mode_conf() {
    local dir=$1 mode=$2 closed_port web_port
    closed_port=$(sed -n 's/^CLOSED_PORT=//p' "$dir/details.env")
    web_port=$(cat "$dir/web/port")
    case $mode in
        ok) ;;
        502) echo "location / { proxy_pass http://127.0.0.1:$closed_port; }" ;;
        stall) echo "location / { proxy_pass http://127.0.0.1:$web_port/slow/120; proxy_read_timeout 150s; }" ;;
        *) die "unknown nginx mode $mode" ;;
    esac
}

# Rewrites what nginx answers and reloads it: same master, new workers; returns once the old
# workers are gone, so the next request meets the new mode.
cmd_nginx_mode() {
    local dir=$1 mode=$2 master old
    [[ -f $dir/details.env ]] || die "no sandbox in $dir"
    pid_alive "$dir/nginx/nginx.pid" || die "nginx does not run in $dir"
    nginx_mode_conf "$dir" "$mode" >"$dir/nginx/mode.conf"
    master=$(cat "$dir/nginx/nginx.pid")
    old=$(pgrep -P "$master" || true)
    kill -HUP "$master"
    for _ in $(seq 1 100); do
        local left=0 pid
        for pid in $old; do kill -0 "$pid" 2>/dev/null && left=1; done
        [[ $left == 0 && -n $(pgrep -P "$master") ]] && return 0
        sleep 0.05
    done
    die "nginx did not take mode $mode"
}

# The PATH view of a sandbox started with VORN_SANDBOX_HIDE: links to every command but the
# hidden ones, swapped in whole so a session never sees half a view.
write_view() {
    local dir=$1 d f name
    shift
    local new=$dir/view.$$.$RANDOM
    mkdir -p "$new"
    local -A seen=()
    local -a links=()
    for d in /usr/local/bin /usr/bin /bin; do
        for f in "$d"/*; do
            name=${f##*/}
            [[ -n ${seen[$name]:-} || " $* " == *" $name "* || ! -x $f ]] && continue
            seen[$name]=1
            links+=("$f")
        done
    done
    # One ln for them all: a fork per command takes seconds.
    printf '%s\0' "${links[@]}" | xargs -0 ln -s -t "$new"
    chmod 0755 "$new"
    local old
    old=$(readlink "$dir/view" 2>/dev/null || true)
    ln -sfn "$new" "$dir/view.link" && mv -T "$dir/view.link" "$dir/view"
    [[ -n $old && $old != "$new" ]] && rm -rf "$old"
    return 0
}

cmd_hide() {
    local dir=$1
    shift
    [[ -f $dir/details.env ]] || die "no sandbox in $dir"
    [[ -L $dir/view ]] || die "$dir was started without VORN_SANDBOX_HIDE"
    write_view "$dir" "$@"
}

write_sshd_conf() {
    local dir=$1 port=$2
    local kbdint=no password_auth=yes use_pam=no pubkey=no keys_file=none
    if [[ ${VORN_SANDBOX_KBDINT:-0} == 1 ]]; then
        # Without PAM this sshd has no keyboard-interactive device, so kbd-int needs PAM.
        kbdint=yes password_auth=no use_pam=yes
    fi
    if [[ ${VORN_SANDBOX_KEYS:-0} == 1 ]]; then
        pubkey=yes keys_file=$dir/authorized_keys
        touch "$keys_file"
        chmod 0644 "$keys_file"
    fi
    if [[ ${VORN_SANDBOX_PASSWORD:-1} == 0 ]]; then kbdint=no password_auth=no; fi
    local forwarding=no log_level=VERBOSE
    local session_path=$dir/bin:/usr/local/bin:/usr/bin:/bin
    if [[ -n ${VORN_SANDBOX_HIDE+set} ]]; then session_path=$dir/bin:$dir/view; fi
    if [[ ${VORN_SANDBOX_BASTION:-0} == 1 ]]; then forwarding=yes log_level=DEBUG1; fi
    cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/sshd.pid
UsePAM $use_pam
PasswordAuthentication $password_auth
KbdInteractiveAuthentication $kbdint
PubkeyAuthentication $pubkey
AuthorizedKeysFile $keys_file
# The sandbox lives under /tmp, which sshd's ownership checks of the keys file's path reject.
StrictModes no
MaxAuthTries ${VORN_SANDBOX_MAXAUTHTRIES:-6}
PermitRootLogin no
AllowUsers $test_user
X11Forwarding no
AllowTcpForwarding $forwarding
PrintMotd no
MaxStartups 100:30:200
MaxSessions 20
LogLevel $log_level
SetEnv PATH=$session_path VORN_SANDBOX_DIR=$dir
EOF
}

start_sshd() {
    local dir=$1 port=$2
    # sshd insists on its privilege separation directory; Debian creates it only at boot.
    mkdir -p /run/sshd
    chmod 0755 /run/sshd
    "$sshd_bin" -t -f "$dir/sshd_config" || die "sshd rejects $dir/sshd_config"
    "$sshd_bin" -f "$dir/sshd_config" -E "$dir/sshd.log"
    wait_for_port "$port" || die "sshd did not come up on port $port (see $dir/sshd.log)"
}

start_nginx() {
    local dir=$1 port=$2
    runuser -u "$test_user" -- "$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" \
        -e "$dir/nginx/error.log"
    wait_for_port "$port" || die "nginx did not come up on port $port"
}

stop_pidfile() {
    local pidfile=$1 signal=$2 pid
    pid_alive "$pidfile" || return 0
    pid=$(cat "$pidfile")
    kill "-$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}

cmd_start() {
    local dir=$1
    [[ $(id -u) == 0 ]] || die "needs root (creates the user $test_user and runs sshd)"
    mkdir -p "$dir"
    dir=$(readlink -f "$dir")
    if pid_alive "$dir/sshd.pid" || pid_alive "$dir/nginx/nginx.pid"; then
        cmd_stop "$dir"
    fi
    ensure_user
    open_path_for_user "$dir"

    local port=${VORN_SANDBOX_PORT:-}
    [[ -n $port ]] || port=$(free_port)
    local nginx_port web_port closed_port
    nginx_port=$(free_port)
    while [[ $nginx_port == "$port" ]]; do nginx_port=$(free_port); done
    web_port=$(free_port)
    while [[ $web_port == "$port" || $web_port == "$nginx_port" ]]; do web_port=$(free_port); done
    closed_port=$(free_port)
    while [[ " $port $nginx_port $web_port " == *" $closed_port "* ]]; do closed_port=$(free_port); done

    rm -f "$dir/ssh_host_ed25519_key" "$dir/ssh_host_ed25519_key.pub"
    ssh-keygen -q -t ed25519 -N '' -C vorn-sandbox -f "$dir/ssh_host_ed25519_key"
    write_shims "$dir"
    write_nginx_conf "$dir" "$nginx_port"
    write_webapp "$dir" "$web_port"
    rm -rf "$dir"/view "$dir"/view.*
    if [[ -n ${VORN_SANDBOX_HIDE+set} ]]; then
        # shellcheck disable=SC2086
        write_view "$dir" $VORN_SANDBOX_HIDE
    fi
    write_sshd_conf "$dir" "$port"
    : >"$dir/calls.log"
    install -m 0600 /dev/null "$dir/sudo-stdin.log"
    remove_sudoers "$dir"
    echo "ok 0" >"$dir/restart-mode"
    chmod 0644 "$dir/restart-mode"
    rm -rf "$dir/marks"
    mkdir -p "$dir/marks"
    chown -R "$test_user:" "$dir/nginx" "$dir/web" "$dir/calls.log" "$dir/sudo-stdin.log" \
        "$dir/marks"

    start_sshd "$dir" "$port"
    if [[ ${VORN_SANDBOX_NGINX:-1} != 0 ]]; then
        start_nginx "$dir" "$nginx_port"
        runuser -u "$test_user" -- "$dir/web/control" start || die "webapp did not come up"
    fi

    cat >"$dir/details.env" <<EOF
HOST=127.0.0.1
PORT=$port
USER=$test_user
PASSWORD=$password
DIR=$dir
NGINX_PORT=$nginx_port
WEB_PORT=$web_port
CLOSED_PORT=$closed_port
CALLS_LOG=$dir/calls.log
EOF
    chmod 0644 "$dir/details.env"
    cat "$dir/details.env"
}

stop_sshd() {
    local dir=$1
    # The listener's children serve the open connections and outlive it; they go first, by pid.
    if pid_alive "$dir/sshd.pid"; then
        local child
        for child in $(pgrep -P "$(cat "$dir/sshd.pid")" || true); do
            kill -TERM "$child" 2>/dev/null || true
        done
    fi
    stop_pidfile "$dir/sshd.pid" TERM
    rm -f "$dir/sshd.pid"
}

# Whatever a session of this sandbox started and left running (a slow check's sleep, a flood whose
# client stalled): every such process carries VORN_SANDBOX_DIR=<dir>, set by sshd.
kill_session_leftovers() {
    local dir=$1 pid
    for pid in $(pgrep -u "$test_user" || true); do
        if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "VORN_SANDBOX_DIR=$dir"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
}

cmd_stop() {
    local dir=$1
    [[ -d $dir ]] || return 0
    dir=$(readlink -f "$dir")
    stop_sshd "$dir"
    stop_pidfile "$dir/nginx/nginx.pid" QUIT
    stop_pidfile "$dir/web/web.pid" TERM
    remove_sudoers "$dir"
    id "$test_user" >/dev/null 2>&1 && kill_session_leftovers "$dir"
    return 0
}

cmd_restart_mode() {
    local dir=$1 mode=$2 seconds=${3:-}
    [[ -f $dir/details.env ]] || die "no sandbox in $dir"
    case $mode in
        ok | systemctl-fails | sudo-password | dies | dies-look-alike | hostile-stderr) seconds=0 ;;
        real-sudo | real-sudo-tty | real-sudo-root | real-sudo-root-tty)
            [[ -x /usr/bin/sudo ]] || die "$mode needs sudo installed"
            seconds=0 ;;
        flood) seconds=${seconds:-30} ;;
        slow-check) seconds=${seconds:-10} ;;
        slow-restart) seconds=${seconds:-5} ;;
        *) die "unknown restart mode $mode" ;;
    esac
    [[ $seconds =~ ^[0-9]+$ ]] || die "SECONDS must be a whole number, not $seconds"
    if [[ $mode == real-sudo* ]]; then install_sudoers "$dir" "$mode"; else remove_sudoers "$dir"; fi
    if [[ $mode == sudo-password ]]; then
        sudo_password_text >"$dir/sudo-password.txt"
        chmod 0644 "$dir/sudo-password.txt"
    fi
    # Written whole and renamed, so a shim never reads half a mode.
    echo "$mode $seconds" >"$dir/restart-mode.new"
    chmod 0644 "$dir/restart-mode.new"
    mv -f "$dir/restart-mode.new" "$dir/restart-mode"
}

# Takes only sshd down, or brings it back on its old port with its old host key, so a client
# sees the same server return.
cmd_stop_sshd() {
    local dir=$1
    [[ -d $dir ]] || die "no sandbox in $dir"
    stop_sshd "$dir"
}

cmd_start_sshd() {
    local dir=$1 port
    [[ -f $dir/details.env ]] || die "no sandbox in $dir"
    pid_alive "$dir/sshd.pid" && return 0
    port=$(sed -n 's/^PORT=//p' "$dir/details.env")
    start_sshd "$dir" "$port"
}

cmd_client_keys() {
    local dir=$1 out=$2
    [[ -f $dir/authorized_keys ]] || die "no key login in $dir (start it with VORN_SANDBOX_KEYS=1)"
    local password
    password=$(sed -n 's/^PASSWORD=//p' "$dir/details.env")
    mkdir -p "$out"
    rm -f "$out"/{plain_ed25519,encrypted_ed25519,loose_ed25519,rsa,stranger_?}{,.pub}
    ssh-keygen -q -t ed25519 -N '' -C plain -f "$out/plain_ed25519"
    ssh-keygen -q -t ed25519 -N "$password" -C encrypted -f "$out/encrypted_ed25519"
    ssh-keygen -q -t ed25519 -N '' -C loose -f "$out/loose_ed25519"
    chmod 0644 "$out/loose_ed25519"
    ssh-keygen -q -t rsa -b 3072 -N '' -C rsa -f "$out/rsa"
    local i
    for i in 1 2 3 4 5; do ssh-keygen -q -t ed25519 -N '' -C "stranger $i" -f "$out/stranger_$i"; done
    cat "$out"/{plain_ed25519,encrypted_ed25519,loose_ed25519,rsa}.pub >>"$dir/authorized_keys"
}

# Forwards a bastion sshd opened to <port>, from its DEBUG1 log.
cmd_forwards() {
    local dir=$1 port=$2
    [[ -f $dir/sshd.log ]] || die "no sshd log in $dir"
    # sshd ends its debug lines with a carriage return.
    tr -d "\r" <"$dir/sshd.log" | grep -c "server_request_direct_tcpip: .* target [^ ]* port $port\$" || true
}

# Password and keyboard-interactive attempts this sshd saw: it logs each one, at its default level
# too, as "Accepted|Failed password|keyboard-interactive/... for ...".
cmd_password_attempts() {
    local dir=$1
    [[ -f $dir/sshd.log ]] || die "no sshd log in $dir"
    tr -d "\r" <"$dir/sshd.log" | grep -cE "(Accepted|Failed) (password|keyboard-interactive)" || true
}

cmd_status() {
    local dir=$1 rc=0
    if pid_alive "$dir/sshd.pid"; then echo "sshd: running ($(cat "$dir/sshd.pid"))"; else
        echo "sshd: stopped"
        rc=1
    fi
    if pid_alive "$dir/nginx/nginx.pid"; then
        echo "nginx: running ($(cat "$dir/nginx/nginx.pid"))"
    elif [[ ${VORN_SANDBOX_NGINX:-1} == 0 ]]; then
        echo "nginx: not started"
    else
        echo "nginx: stopped"
        rc=1
    fi
    [[ -f $dir/details.env ]] && cat "$dir/details.env"
    return $rc
}

usage="usage: $0 start|stop|status|stop-sshd|start-sshd|password-attempts <dir> | restart-mode <dir> MODE [SECONDS] | nginx-mode <dir> ok|502|stall | hide <dir> [WORD...] | client-keys <dir> <out> | forwards <dir> <port>"
if [[ ${1:-} == client-keys ]]; then
    [[ $# == 3 ]] || die "$usage"
    cmd_client_keys "$2" "$3"
    exit 0
fi
if [[ ${1:-} == forwards ]]; then
    [[ $# == 3 ]] || die "$usage"
    cmd_forwards "$2" "$3"
    exit 0
fi
if [[ ${1:-} == nginx-mode ]]; then
    [[ $# == 3 ]] || die "$usage"
    cmd_nginx_mode "$2" "$3"
    exit 0
fi
if [[ ${1:-} == hide ]]; then
    [[ $# -ge 2 ]] || die "$usage"
    cmd_hide "${@:2}"
    exit 0
fi
if [[ ${1:-} == restart-mode ]]; then
    [[ $# == 3 || $# == 4 ]] || die "$usage"
    cmd_restart_mode "$2" "$3" "${4:-}"
    exit 0
fi
[[ $# == 2 ]] || die "$usage"
case $1 in
    start) cmd_start "$2" ;;
    stop) cmd_stop "$2" ;;
    status) cmd_status "$2" ;;
    stop-sshd) cmd_stop_sshd "$2" ;;
    start-sshd) cmd_start_sshd "$2" ;;
    password-attempts) cmd_password_attempts "$2" ;;
    *) die "unknown command $1" ;;
esac
