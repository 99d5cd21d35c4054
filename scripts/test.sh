#!/usr/bin/env bash
# Sets up, builds and runs every test: the suite natively, again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the virtual chip's
# threads under ThreadSanitizer, and on a machine that is not armhf also the
# armhf and arm64 builds under qemu-user; then each file reader's
# fuzzer for a short while (scripts/fuzz.sh runs them as long as asked).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

sets=(build test fuzz)
if exerciser_cross; then
    sets+=(cross emulate)
fi
if exerciser_cross arm64; then
    sets+=(cross64 emulate)
fi
exerciser_setup "${sets[@]}"

jobs=$(nproc)
# The benchmarks are built (not run) so that they keep compiling.
native_args=(-DEXERCISER_WERROR=ON -DEXERCISER_BENCHMARKS=ON)
if exerciser_cross; then
    cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
          -DEXERCISER_TESTS=OFF -DEXERCISER_WERROR=ON
    cmake --build build/armhf -j "$jobs"
    native_args+=(-DEXERCISER_ARMHF_BUILD_DIR="$PWD/build/armhf")
fi
if exerciser_cross arm64; then
    cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
          -DEXERCISER_TESTS=OFF -DEXERCISER_WERROR=ON
    cmake --build build/arm64 -j "$jobs"
    native_args+=(-DEXERCISER_ARM64_BUILD_DIR="$PWD/build/arm64")
fi

cmake -S . -B build/native "${native_args[@]}"
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure --timeout 300 -j "$jobs"

cmake -S . -B build/sanitize -DEXERCISER_SANITIZE=ON -DEXERCISER_WERROR=ON
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure --timeout 300 -j "$jobs"

# ThreadSanitizer on the virtual chip: only what its tests run is built.
cmake -S . -B build/tsan -DEXERCISER_TSAN=ON -DEXERCISER_WERROR=ON
cmake --build build/tsan -j "$jobs" --target vpca9685 kernel_calls
ctest --test-dir build/tsan --output-on-failure --timeout 300 -R '^tsan_'

bash scripts/fuzz.sh 15
