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
cmake -S . -B "build/package-$target" "${args[@]}" >/dev/null
cmake --build "build/package-$target" -j "$(nproc)" >/dev/null
cpack --config "build/package-$target/CPackConfig.cmake" -B out >/dev/null
ls out/pca9685-exercise_*.deb
