# Sourced by the benchmarks that run the real program on a desktop of their own: a throw-away
# home and XDG directories, a private Xvfb, and a keyring that holds a conf.ini's password.

# Points HOME and the XDG directories into `dir`, so nothing of the developer's desktop is read
# or written, and leaves Qt to pick the X11 display.
#   private_desktop <dir>
private_desktop() {
    local dir=$1
    mkdir -p "$dir"/{home,runtime,data,config,cache}
    chmod 700 "$dir/runtime"
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_DATA_HOME="$dir/data" \
        XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM
}

# Starts a private Xvfb and exports its DISPLAY; sets xvfb_pid for stop_xvfb. Xvfb picks a free
# display itself and writes its number once it accepts clients. Without -noreset it would rebuild
# its state whenever its last client leaves, which a start right after would pay for.
#   start_xvfb <dir> <who, for the error>
start_xvfb() {
    local dir=$1 who=$2
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" \
        2>"$dir/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$dir/display" ] && break
        sleep 0.1
    done
    if [ ! -s "$dir/display" ]; then
        echo "$who: Xvfb did not start: $(tail -1 "$dir/xvfb.log")" >&2
        return 1
    fi
    export DISPLAY=":$(head -1 "$dir/display")"
}

# For an EXIT trap: ends the Xvfb start_xvfb started, if it did.
stop_xvfb() {
    if [ -n "${xvfb_pid:-}" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" || true
    fi
}

# Inside a private session bus: an unlocked throw-away keyring holding `password` where the tool
# looks for the password of `conf` (the conf.ini's full path). The keyring's own password only
# unlocks this keyring.
#   keyring_with_password <conf> <password>
keyring_with_password() {
    eval "$(printf "vorn-bench\n" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    printf '%s' "$2" | secret-tool store --label="vorn-guard bench" \
        user "$1" server vorn-guard type plaintext
}
