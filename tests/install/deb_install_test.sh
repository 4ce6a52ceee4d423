#!/usr/bin/env bash
# Installs the built package with apt-get the way a user would, starts /usr/bin/vorn-guard as an
# ordinary run with its own HOME, stops it with SIGTERM and checks that it kept its settings in
# the per-user place and wrote nothing beside the installed program; asks the installed service
# for /metrics and reads it back; then purges the package.
# Changes the machine, so it needs root; without root it says loudly that it skipped.
#   deb_install_test.sh <file holding the .deb's path>
set -uo pipefail
path_file=$1
. "$(dirname "$0")/lib.sh"

if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: installing the package needs root; the package was not install-tested" >&2
    exit 77
fi
deb=$(cat "$path_file" 2>/dev/null)
[ -f "$deb" ] || { echo "FAIL: no package; the package test did not leave one in $path_file" >&2; exit 1; }

work=$(mktemp -d)
beside=(/usr/bin/conf.ini /usr/bin/vorn-guard.log)
for f in "${beside[@]}"; do
    [ -e "$f" ] && { echo "FAIL: $f exists before the test; refusing to judge" >&2; exit 1; }
done
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"; }
cleanup() {
    # Whatever the program wrote beside itself was not there before: leave the machine as found.
    rm -f "${beside[@]}"
    apt_get purge vorn-guard >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

if apt_get install "$deb" >"$work/apt.log" 2>&1; then pass "apt-get install $(basename "$deb")"; else
    cat "$work/apt.log" >&2
    echo "FAIL: apt-get install" >&2
    exit 1
fi
desktop-file-validate /usr/share/applications/io.github.vornguard.VornGuard.desktop &&
    pass "installed desktop entry validates" || fail "installed desktop entry"

mkdir -p "$work/home" "$work/config"
mkdir -m 700 "$work/runtime"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
    /usr/bin/vorn-guard >"$work/out.txt" 2>&1 &
pid=$!
if wait_for_handler "$pid" 15; then
    kill -TERM "$pid"
    wait_for_exit "$pid"
    [ "$exit_status" = 0 ] && pass "SIGTERM: exit status 0" || fail "SIGTERM: exit status $exit_status"
else
    kill -KILL "$pid" 2>/dev/null
    fail "the installed program never caught SIGTERM"
fi
cat "$work/out.txt"

[ -f "$work/config/vorn-guard/conf.ini" ] && pass "settings in \$XDG_CONFIG_HOME/vorn-guard/conf.ini" ||
    fail "no \$XDG_CONFIG_HOME/vorn-guard/conf.ini (found: $(cd "$work" && find home config -type f | tr '\n' ' '))"
for f in "${beside[@]}"; do
    [ -e "$f" ] && fail "$f was written beside the installed program" || pass "no $f"
done

# Asked for /metrics, the installed service loads its metrics module from the installed module
# directory and serves the figures.
metrics_status() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 &&
        head -n 1 <&3) 2>/dev/null | tr -d '\r'
}
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
    /usr/bin/vorn-guard --headless --metrics "127.0.0.1:$port" >"$work/headless.txt" 2>&1 &
pid=$!
answer=
for _ in $(seq 150); do
    answer=$(metrics_status "$port")
    [ -n "$answer" ] && break
    sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait_for_exit "$pid"
[ "$answer" = "HTTP/1.1 200 OK" ] && pass "the installed service serves /metrics" || {
    cat "$work/headless.txt" >&2
    fail "the installed service asked for /metrics answers '$answer'"
}

if apt_get purge vorn-guard >"$work/apt.log" 2>&1 && ! dpkg -s vorn-guard >/dev/null 2>&1 &&
    [ ! -e /usr/bin/vorn-guard ]; then
    pass "apt-get purge removes it"
else
    cat "$work/apt.log" >&2
    fail "apt-get purge"
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
