#!/usr/bin/env bash
# Installs the build into a throw-away prefix and checks the tree a desktop sees: the program,
# its desktop entry and AppStream metadata (checked by the freedesktop and AppStream validators)
# and the icon theme entries; all carry one id and one version.
#   install_tree_test.sh <build dir> <project version> <application id>
set -uo pipefail
build=$1 version=$2 id=$3
. "$(dirname "$0")/lib.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
    cat "$prefix/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
fi

program="$prefix/bin/vorn-guard"
desktop="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
for f in "$program" "$desktop" "$metainfo"; do
    [ -f "$f" ] && pass "installed ${f#"$prefix"/}" || fail "missing ${f#"$prefix"/}"
done
[ -x "$program" ] && pass "program is executable" || fail "program is not executable"
[ "$failures" = 0 ] || exit 1

got=$("$program" --version)
[ "$got" = "vorn-guard $version" ] && pass "--version: $got" ||
    fail "--version prints '$got', expected 'vorn-guard $version'"

# The validators are the judges; both must pass without a remark.
validate_desktop() { desktop-file-validate "$1" 2>&1; }
validate_metainfo() { appstreamcli validate --no-net --no-color "$1" 2>&1; }
if report=$(validate_desktop "$desktop") && [ -z "$report" ]; then
    pass "desktop-file-validate"
else fail "desktop-file-validate: $report"; fi
if report=$(validate_metainfo "$metainfo"); then
    pass "appstreamcli validate"
else fail "appstreamcli validate: $report"; fi
# ...and they do judge: an entry with a made-up category and metadata without its id fail.
sed 's/^Categories=.*/Categories=NoSuchCategory;/' "$desktop" >"$prefix/broken.desktop"
validate_desktop "$prefix/broken.desktop" >/dev/null && fail "desktop-file-validate accepts a bad category"
sed '/<id>/d' "$metainfo" >"$prefix/broken.metainfo.xml"
validate_metainfo "$prefix/broken.metainfo.xml" >/dev/null && fail "appstreamcli accepts metadata without an id"

desktop_key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(desktop_key Exec)" = vorn-guard ] && [ -x "$prefix/bin/$(desktop_key Exec)" ] &&
    pass "Exec names the installed program" || fail "Exec is '$(desktop_key Exec)'"
[ "$(desktop_key Icon)" = "$id" ] && pass "Icon is the application id" ||
    fail "Icon is '$(desktop_key Icon)'"
grep -qx "Name\[zh_CN\]=.*" "$desktop" && pass "Chinese name" || fail "no Name[zh_CN]"

meta() { sed -n "s|.*$1.*|\\1|p" "$metainfo" | head -1; }
[ "$(meta '<id>\(.*\)</id>')" = "$id" ] && pass "metainfo id" || fail "metainfo id is '$(meta '<id>\(.*\)</id>')'"
[ "$(meta '<launchable type="desktop-id">\(.*\)</launchable>')" = "$id.desktop" ] &&
    pass "launchable names the desktop entry" || fail "launchable does not name $id.desktop"
[ "$(meta '<release version="\([^"]*\)".*')" = "$version" ] && pass "release $version" ||
    fail "release is '$(meta '<release version="\([^"]*\)".*')', expected $version"

# size
for size in 16 24 32 48 64 128 256; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$(desktop_key Icon).png"
    got=$(identify -format '%wx%h' "$icon" 2>/dev/null)
    [ "$got" = "${size}x${size}" ] && pass "icon ${size}x${size}" || fail "icon $icon is '$got'"
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg" ] && pass "scalable icon" ||
    fail "no scalable icon"

# The modules loaded at their first use, in the module directory the programs look in.
for name in transfer ssh metrics history; do
    module=$(find "$prefix/lib" -path "*/vorn-guard/vorn-guard-$name.so" 2>/dev/null | head -1)
    if [ -n "$module" ] && [ -z "$(find "$module" -perm /022)" ]; then
        pass "$name module installed: ${module#"$prefix"/}"
    else fail "no $name module in a vorn-guard directory under lib/, or others may write it"; fi
done
# The keyring helper beside them: runnable, and by nobody else changeable.
helper=$(find "$prefix/lib" -path "*/vorn-guard/vorn-guard-keyring" 2>/dev/null | head -1)
if [ -n "$helper" ] && [ -x "$helper" ] && [ -z "$(find "$helper" -perm /022)" ]; then
    pass "keyring helper installed: ${helper#"$prefix"/}"
else fail "no runnable keyring helper in a vorn-guard directory under lib/, or others may write it"; fi

# The guards without a desktop: the engine out of the user's commands, and the user service,
# installed but not enabled, running `vorn-guard --headless`.
engine="$prefix/libexec/vorn-guard/vorn-guard-engine"
unit="$prefix/lib/systemd/user/vorn-guard.service"
[ -x "$engine" ] && pass "engine program installed" || fail "missing ${engine#"$prefix"/}"
if [ -f "$unit" ]; then
    pass "user service installed"
    unit_key() { sed -n "s/^$1=//p" "$unit"; }
    [ "$(unit_key Type)" = notify ] && pass "Type=notify" || fail "Type is '$(unit_key Type)'"
    [ "$(unit_key WantedBy)" = default.target ] && pass "WantedBy=default.target" ||
        fail "WantedBy is '$(unit_key WantedBy)'"
    exec_start=$(unit_key ExecStart)
    [ "${exec_start% --headless}" != "$exec_start" ] && pass "ExecStart runs --headless" ||
        fail "ExecStart is '$exec_start'"
    # systemd's own parser judges it: any remark fails.
    if command -v systemd-analyze >/dev/null; then
        sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" >"$prefix/vorn-guard.service"
        out=$(systemd-analyze verify --man=no "$prefix/vorn-guard.service" 2>&1)
        [ -z "$out" ] && pass "systemd-analyze verify" || fail "systemd-analyze verify: $out"
    fi
else
    fail "missing ${unit#"$prefix"/}"
fi
# The installed program finds its engine; with nobody running, --status says so with status 3.
runtime=$(mktemp -d) && chmod 700 "$runtime"
err=$(XDG_RUNTIME_DIR=$runtime HOME=$runtime "$program" --status 2>&1 >/dev/null)
status=$?
rm -rf "$runtime"
[ "$status" = 3 ] && grep -q "没有正在运行的 vorn-guard" <<<"$err" &&
    pass "--status without a running vorn-guard: 3" || fail "--status gave $status: $err"

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
