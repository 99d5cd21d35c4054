#!/usr/bin/env bash
# Sets up, builds and installs the exerciser into out/, then runs it: on the
# real bus where this machine has one (after pca9685-probe has found the
# controller there), otherwise, or with --virtual, on the virtual PCA9685
# with its live view. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
virtual=0
case "${1-}" in
    --virtual) virtual=1 ;;
    "") ;;
    *) echo "usage: scripts/run.sh [--virtual]" >&2; exit 2 ;;
esac
. scripts/setup.sh
exerciser_setup build

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
cmake --install build/release --prefix "$PWD/out" >/dev/null

if [ $virtual -eq 0 ] && { [ -e /dev/i2c-1 ] || [ -e /dev/i2c-0 ]; }; then
    echo "run.sh: I2C bus found: probing for the controller at 0x7F"
    if ! probe=$(out/bin/pca9685-probe); then
        printf '%s\n' "$probe"
        echo "run.sh: the controller does not answer; not starting the exerciser" \
            "(scripts/run.sh --virtual runs it on the virtual PCA9685)"
        exit 1
    fi
    printf '%s\n' "$probe" | head -n 5
    echo "run.sh: running out/bin/pca9685-exercise on the real bus; Ctrl-C ends it"
    exec out/bin/pca9685-exercise
fi
if [ $virtual -eq 1 ]; then
    echo "run.sh: running out/bin/pca9685-exercise on the virtual PCA9685, as asked; Ctrl-C ends it"
else
    echo "run.sh: no I2C bus on this machine: running out/bin/pca9685-exercise on the virtual PCA9685; Ctrl-C ends it"
fi
sleep 1
exec out/bin/pca9685-exercise-virtual
