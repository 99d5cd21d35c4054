#!/usr/bin/env bash
# Builds the Debian package into out/: for armhf (cross-built on any other
# machine), or with "native" for the machine's own architecture.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

target=${1:-armhf}
args=(-DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF)
if [ "$target" = armhf ] && exerciser_cross; then
    exerciser_setup build package cross
    args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake)
elif [ "$target" = armhf ] || [ "$target" = native ]; then
    exerciser_setup build package
else
    echo "usage: scripts/package.sh [armhf|native]" >&2
    exit 2
fi
B=build/package-$target
arch=$([ "$target" = armhf ] && echo armhf || dpkg --print-architecture)
log=$PWD/$B.log
mkdir -p build
{ cmake -S . -B "$B" "${args[@]}" && cmake --build "$B" -j "$(nproc)" &&
    cpack --config "$B/CPackConfig.cmake" -B out; } >"$log" 2>&1 ||
    { echo "package.sh: the build failed; the end of $log:" >&2; tail -n 25 "$log" >&2; exit 1; }
ls out/pca9685-exercise_*_"$arch".deb
