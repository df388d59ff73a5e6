#!/usr/bin/env bash
# Builds the Debian package of Varnik CRM: the packaged build (data folder under LOCALAPPDATA or
# home) in its own build folder, then cpack. Incremental: a second run rebuilds only what changed.
# Usage: packaging/build-deb.sh [build-folder]   (default: build/package)
# The last line printed is the path of the .deb.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$src/build/package}

cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIK_PACKAGED_BUILD=ON \
  -DVARNIK_BUILD_DESKTOP=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir"
rm -f "$dir"/varnik-crm_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/varnik-crm_*.deb)
[[ -f ${debs[0]} ]] || { echo "build-deb.sh: cpack made no package" >&2; exit 1; }
echo "${debs[0]}"
