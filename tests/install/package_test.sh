#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks its control fields: name,
# version, the run-time needs it cannot link (platform plugins, the CJK font) and the
# libraries dpkg-shlibdeps found; then lets lintian, Debian's own checker, judge the whole
# package: any error or warning fails. Leaves the .deb's path in <path file> for the install test.
#   package_test.sh <source dir> <project version> <path file>
set -uo pipefail
source_dir=$1 version=$2 path_file=$3
. "$(dirname "$0")/lib.sh"

rm -f "$path_file"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$source_dir/scripts/package.sh" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: scripts/package.sh" >&2
    exit 1
fi
deb=$(tail -n 1 "$log")
echo "package: $deb"
[ -f "$deb" ] || { echo "FAIL: the last line of package.sh is not a file: $deb" >&2; exit 1; }
[ "$(basename "$deb")" = "vorn-guard_${version}_$(dpkg --print-architecture).deb" ] &&
    pass "file name" || fail "file name is $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vorn-guard ] && pass "Package" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && pass "Version $version" || fail "Version is '$(field Version)'"
for f in Maintainer Description Section; do
    [ -n "$(field $f)" ] && pass "$f: $(field $f | head -1)" || fail "no $f"
done
echo "Depends: $(field Depends)"
echo "Recommends: $(field Recommends)"
# Each Depends entry split on commas, version constraints dropped.
depends=$(field Depends | tr ',' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//')
for need in qt6-qpa-plugins fonts-wqy-microhei libqt6widgets6 libqt6core6 libssh-4 libqt6keychain1 \
    libprometheus-cpp-pull1.0 libc6; do
    grep -qx "$need" <<<"$depends" && pass "Depends on $need" || fail "Depends lacks $need"
done
# The program in the package is the one that reports this version.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
got=$("$unpacked/usr/bin/vorn-guard" --version)
rm -rf "$unpacked"
[ "$got" = "vorn-guard $version" ] && pass "packaged --version" || fail "packaged --version: $got"
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/vorn-guard ./usr/share/applications/ ./usr/share/metainfo/ \
    ./usr/share/icons/hicolor/256x256/apps/ ./usr/share/man/man1/vorn-guard.1.gz \
    ./usr/share/doc/vorn-guard/copyright ./usr/share/doc/vorn-guard/changelog.gz; do
    grep -q "^$path" <<<"$contents" && pass "contains $path" || fail "does not contain $path"
done
# The modules the program loads at their first use, in its module directory.
for module in transfer ssh metrics history; do
    grep -q "^\./usr/lib/.*vorn-guard/vorn-guard-$module\.so\$" <<<"$contents" &&
        pass "contains the $module module" || fail "does not contain the $module module"
done
grep -q "^\./usr/lib/.*vorn-guard/vorn-guard-keyring\$" <<<"$contents" &&
    pass "contains the keyring helper" || fail "does not contain the keyring helper"

# It must have nothing to say: an error or a warning fails, and so does any other tag it prints.
# Its own notes (such as that it runs as root) go to standard error and are only shown.
if report=$(lintian --fail-on error,warning "$deb" 2>"$log") && [ -z "$report" ]; then
    pass "lintian: nothing to report"
else
    fail "lintian:
$report"
fi
cat "$log" >&2

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "$deb" >"$path_file"
