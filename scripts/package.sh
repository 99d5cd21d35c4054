#!/usr/bin/env bash
# Builds the Debian package into out/: for armhf (the default) or arm64,
# cross-built on any other machine, or with "native" for the machine's own
# architecture.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

target=${1:-armhf}
args=(-DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF)
toolchain='' cross=''
case $target in
    armhf) toolchain=cmake/arm-linux-gnueabihf.cmake cross=cross ;;
    arm64) toolchain=cmake/aarch64-linux-gnu.cmake cross=cross64 ;;
    native) ;;
    *) echo "usage: scripts/package.sh [armhf|arm64|native]" >&2; exit 2 ;;
esac
B=build/package-$target
if [ -n "$toolchain" ] && exerciser_cross "$target"; then
    exerciser_setup build package "$cross"
    # The toolchain is a tree's from its first configuration on: given
    # again, CMake warns that it went unused.
    [ -f "$B/CMakeCache.txt" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
else
    exerciser_setup build package
fi
arch=$([ "$target" = native ] && dpkg --print-architecture || echo "$target")
log=$PWD/$B.log
mkdir -p build
{ cmake -S . -B "$B" "${args[@]}" && cmake --build "$B" -j "$(nproc)" &&
    cpack --config "$B/CPackConfig.cmake" -B out; } >"$log" 2>&1 ||
    { echo "package.sh: the build failed; the end of $log:" >&2; tail -n 25 "$log" >&2; exit 1; }
ls out/pca9685-exercise_*_"$arch".deb
