#!/usr/bin/env bash
# Builds the package twice, in two build trees of their own, and checks that
# the two are the same, byte for byte.
# Usage: reproducible_check.sh SOURCE_DIR WORK_DIR [CMAKE_ARGS...]
set -euo pipefail
src=$1 work=$2
shift 2
rm -rf "$work"
for tree in a b; do
    cmake -S "$src" -B "$work/$tree" -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF "$@" >/dev/null
    cmake --build "$work/$tree" -j "$(nproc)" >/dev/null
    cpack --config "$work/$tree/CPackConfig.cmake" -B "$work/$tree/package" >/dev/null
done
a=$(echo "$work"/a/package/*.deb) b=$(echo "$work"/b/package/*.deb)
if cmp "$a" "$b"; then
    echo "reproducible: $(basename "$a") $(sha256sum <"$a" | cut -c1-16) from both builds"
    rm -rf "$work"
else
    echo "FAIL: the two builds differ"
    exit 1
fi
