#!/usr/bin/env bash
# scripts/setup.sh must install everything the build, the package and the tests use, also on a
# minimal Debian root (debootstrap --variant=minbase), which lacks tools that development machines
# happen to have (CPack's DEB generator stopped there once for want of `file`). apt is the judge:
# its resolver installs setup.sh's list, as setup.sh calls it, on top of a dpkg status that holds
# only what minbase holds (the Essential and required packages, and apt), from this machine's
# package lists. Each program and file below must then come from a package in that set.
#   setup_packages_test.sh <path of scripts/setup.sh>
set -uo pipefail
setup=$1
. "$(dirname "$0")/lib.sh"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
    echo "SKIPPED: not a Debian machine"
    exit 77
fi
if [ "$(dpkg --print-architecture)" != amd64 ]; then
    echo "SKIPPED: the paths below are those of amd64"
    exit 77
fi
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    echo "SKIPPED: no apt package lists here (apt-get update fills them)"
    exit 77
fi

# What the project uses: programs by name, other files by path. Grouped by who needs them.
needed=(
    # build
    cmake ctest cpack ninja g++ pkg-config
    /usr/lib/x86_64-linux-gnu/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake
    /usr/lib/x86_64-linux-gnu/cmake/Qt6DBus/Qt6DBusConfig.cmake
    /usr/lib/x86_64-linux-gnu/cmake/Qt6Keychain/Qt6KeychainConfig.cmake
    /usr/include/libssh/libssh.h /usr/include/SimpleIni.h /usr/include/openssl/evp.h
    /usr/include/gtest/gtest.h /usr/include/xcb/damage.h /usr/include/x86_64-linux-gnu/curl/curl.h
    /usr/include/nlohmann/json.hpp
    # fuzzing
    clang /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
    # the Debian package and its checks
    dpkg-deb dpkg-shlibdeps file lintian desktop-file-validate appstreamcli
    # the window under X, screenshots and the Chinese font
    xvfb-run Xvfb xauth xprop xwininfo import convert
    /usr/share/fonts/truetype/wqy/wqy-microhei.ttc
    # the keyring and private session buses; the autostart entry as GNOME launches it
    dbus-run-session dbus-daemon gnome-keyring-daemon secret-tool gio
    # the sandbox server and what the tests and scripts call around it
    sshd ssh ssh-keygen sshpass nginx sudo visudo runuser setpriv unshare setsid ip ss pgrep
    useradd chpasswd getent timeout script python3
    /usr/lib/python3/dist-packages/aiosmtpd/__init__.py
    # OpenSSL's command line, which makes the test servers' certificates
    openssl
    # the guards' figures for Prometheus, and Prometheus with promtool for their tests
    /usr/lib/x86_64-linux-gnu/cmake/prometheus-cpp/prometheus-cpp-config.cmake
    /usr/include/prometheus/exposer.h prometheus promtool
)

# setup.sh's list, read without running it.
list=$(sed -n '/^PACKAGES=(/,/^)/p' "$setup")
[ -n "$list" ] || { echo "FAIL: no PACKAGES=( ... ) list in $setup" >&2; exit 1; }
eval "$list"
echo "setup.sh lists ${#PACKAGES[@]} packages"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The minimal root as debootstrap makes it: the Essential and required packages and apt, with what
# they depend on (libc6 is only "optional", for one), without recommends; apt resolves it on an
# empty dpkg status.
awk -v RS= '/\nEssential: yes\n/ || /\nPriority: required\n/ {print $2}' /var/lib/dpkg/status |
    sort -u >"$work/required"
: >"$work/empty"
if ! apt-get -s -o Dir::State::status="$work/empty" -o Debug::NoLocking=1 --no-install-recommends \
    install -y apt $(cat "$work/required") >"$work/minbase_plan" 2>&1; then
    fail "apt cannot make a minimal root here:"
    grep -E '^(E:| )' "$work/minbase_plan" >&2
    exit 1
fi
awk '/^Inst / {print $2}' "$work/minbase_plan" | sort -u >"$work/minbase"
echo "a minimal root holds $(wc -l <"$work/minbase") packages"

# That root as a dpkg status (this machine's records of those packages), and what setup.sh's
# apt-get call adds to it, recommends included, as there.
awk -v RS= -v ORS='\n\n' 'NR == FNR {keep[$0]; next} ($2 in keep)' "$work/minbase" \
    /var/lib/dpkg/status >"$work/status"
if ! apt-get -s -o Dir::State::status="$work/status" -o Debug::NoLocking=1 install -y \
    "${PACKAGES[@]}" >"$work/plan" 2>&1; then
    fail "apt cannot install setup.sh's list on a minimal root:"
    grep -E '^(E:| )' "$work/plan" >&2
    exit 1
fi
awk '/^Inst / {print $2}' "$work/plan" | sort -u >"$work/added"
sort -u "$work/minbase" "$work/added" >"$work/after_setup"
echo "setup.sh adds $(wc -l <"$work/added") packages"

# The package that holds a file (following links, as /usr/bin/convert leads through
# /etc/alternatives); usrmerge may have recorded it under /bin or /sbin.
owner_of() {
    local path real
    real=$(readlink -f "$1")
    for path in "$real" "${real/#\/usr\/bin\//\/bin\/}" "${real/#\/usr\/sbin\//\/sbin\/}"; do
        dpkg-query -S "$path" 2>/dev/null | head -1 | cut -d: -f1 && return 0
    done
    return 1
}

for item in "${needed[@]}"; do
    if [[ $item == /* ]]; then path=$item; else path=$(command -v "$item") || path=; fi
    if [ -z "$path" ] || [ ! -e "$path" ]; then
        fail "$item: not on this machine either"
        continue
    fi
    package=$(owner_of "$path") || package=
    if [ -z "$package" ]; then
        fail "$item: $path belongs to no package"
    elif grep -qxF "$package" "$work/after_setup"; then
        pass "$item ($package)"
    else
        fail "$item: its package $package is neither in a minimal root nor installed by setup.sh"
    fi
done

[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
