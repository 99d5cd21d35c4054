#!/usr/bin/env bash
# Sets up, builds and installs the exerciser into out/, then runs it: on the
# real bus where this machine has one (after pca9685-probe has found the
# controller there), otherwise on the virtual PCA9685 with its live view.
# Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
cmake --install build/release --prefix "$PWD/out" >/dev/null

if [ -e /dev/i2c-1 ] || [ -e /dev/i2c-0 ]; then
    echo "run.sh: I2C bus found: probing for the controller at 0x7F"
    if ! probe=$(out/bin/pca9685-probe); then
        printf '%s\n' "$probe"
        echo "run.sh: the controller does not answer; not starting the exerciser"
        exit 1
    fi
    printf '%s\n' "$probe" | head -n 5
    echo "run.sh: running out/bin/pca9685-exercise on the real bus; Ctrl-C ends it"
    exec out/bin/pca9685-exercise
fi
echo "run.sh: no I2C bus on this machine: running out/bin/pca9685-exercise on the virtual PCA9685; Ctrl-C ends it"
sleep 1
exec out/bin/pca9685-exercise-virtual
