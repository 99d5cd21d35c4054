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
. scripts/stages.sh
exerciser_setup build

build_and_install() {
    configure_and_build build/release "" -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF &&
        cmake --install build/release --prefix "$PWD/out"
}
# A first build takes about 15 s on a PC with 15 cores, longer with fewer,
# minutes on a board; a later one only what changed.
about=""
if [ ! -f build/release/CMakeCache.txt ]; then
    case $(dpkg --print-architecture) in
        armhf | arm64) about="a few minutes; " ;;
        *) n=$(nproc); about="about $((n >= 15 ? 15 : 15 * 15 / n)) s; " ;;
    esac
fi
stage run "building into out/ (${about}log: build/logs/run.log)" build_and_install

# Every line fits 80 columns: the probe's too.
say() {
    printf '%s\n' "$@" | fold -s -w 80
}
if [ $virtual -eq 0 ] && { [ -e /dev/i2c-1 ] || [ -e /dev/i2c-0 ]; }; then
    echo "run.sh: I2C bus found: probing for the controller at 0x7F"
    if ! probe=$(out/bin/pca9685-probe); then
        say "$probe"
        echo "run.sh: the controller does not answer; not starting the exerciser"
        echo "run.sh: (scripts/run.sh --virtual runs it on the virtual PCA9685)"
        exit 1
    fi
    say "$probe" | sed -n 1,5p
    echo "run.sh: running out/bin/pca9685-exercise on the real bus; Ctrl-C ends it"
    exec out/bin/pca9685-exercise
fi
if [ $virtual -eq 1 ]; then
    echo "run.sh: --virtual, as asked: not looking for an I2C bus"
else
    echo "run.sh: no I2C bus on this machine (no /dev/i2c-1 or /dev/i2c-0)"
fi
echo "run.sh: running out/bin/pca9685-exercise on the virtual PCA9685; Ctrl-C ends it"
sleep 1
exec out/bin/pca9685-exercise-virtual
