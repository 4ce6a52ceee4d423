#!/usr/bin/env bash
# Builds the Debian package of vorn-guard from a Release build of its own (build/package, no
# tests) and prints the .deb's path on its last line. Needs the packages of scripts/setup.sh
# (dpkg-dev for the library dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/package"

# Installed under /usr, where the program knows its settings belong in the user's config home.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVORN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/vorn-guard_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package.sh: cpack made no $deb" >&2; cat "$build/cpack.log" >&2; exit 1; }
echo "$deb"
