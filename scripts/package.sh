#!/usr/bin/env bash
# Builds the Debian package of the program alone (the package preset, into build-package/:
# no tests, no benchmarks) and prints its path: build-package/zelko_<version>_amd64.deb.
# Install it with: sudo apt install ./build-package/zelko_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
bash scripts/build.sh package >&2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)
rm -f build-package/zelko_*_amd64.deb
(cd build-package && cpack -G DEB >&2)
deb=build-package/zelko_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "package.sh: cpack made no $deb" >&2; exit 1; }
echo "$deb"
