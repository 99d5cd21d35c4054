#!/usr/bin/env bash
# Sets up, builds and runs every test: the suite natively, again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the virtual chip's
# threads under ThreadSanitizer, and on a machine that is not armhf also the
# armhf and arm64 builds under qemu-user; then each file reader's
# fuzzer for a short while (scripts/fuzz.sh runs them as long as asked).
# One line a stage, with the time it took; each stage's output is in
# build/logs/STAGE.log, and its end is shown when the stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
. scripts/stages.sh

sets=(build test fuzz)
if exerciser_cross; then
    sets+=(cross emulate)
fi
if exerciser_cross arm64; then
    sets+=(cross64 emulate)
fi

# What the run takes: the last run's time on this machine, or the time on
# the 15-core machine the scripts are written on; and what it installs.
started=$SECONDS
last=$exerciser_logs/test.sh.seconds
if [ -f "$last" ]; then
    took=$(cat "$last")
    if [ "$took" -ge 90 ]; then
        took="about $(((took + 30) / 60)) min (the last run here)"
    else
        took="about $took s (the last run here)"
    fi
else
    took="about 5 min with 15 cores"
    [ "$(nproc)" -lt 15 ] && took+=", longer with this machine's $(nproc)"
fi
mapfile -t missing < <(exerciser_missing "${sets[@]}")
mapfile -t arches < <(exerciser_missing_architectures "${sets[@]}")
if [ ${#missing[@]} -eq 0 ] && [ ${#arches[@]} -eq 0 ]; then
    installs="nothing to install"
else
    installs="first installs"
    if [ ${#arches[@]} -gt 0 ]; then
        names="${arches[*]}"
        installs+=" the ${names// / and } dpkg architecture"
        [ ${#arches[@]} -gt 1 ] && installs+=s
        [ ${#missing[@]} -gt 0 ] && installs+=" and"
    fi
    if [ ${#missing[@]} -eq 0 ]; then
        :
    elif [ ${#missing[@]} -le 6 ]; then
        installs+=" ${#missing[@]} packages (${missing[*]})"
    else
        # The large ones by name: the compilers and the emulator.
        notable=$(printf '%s\n' "${missing[@]}" | grep -E '^(g\+\+|clang|qemu-user)' | paste -sd, - | sed 's/,/, /g')
        installs+=" ${#missing[@]} packages${notable:+ (among them $notable)}"
    fi
    installs+=", a few minutes more"
fi
exerciser_say "test.sh: builds and runs every test: $took; $installs"
exerciser_setup "${sets[@]}"

# The benchmarks are built (not run) so that they keep compiling.
native_args=(-DEXERCISER_WERROR=ON -DEXERCISER_BENCHMARKS=ON)
cross_args=(-DEXERCISER_TESTS=OFF -DEXERCISER_WERROR=ON)
if exerciser_cross; then
    stage armhf "building armhf (cross)" \
        configure_and_build build/armhf cmake/arm-linux-gnueabihf.cmake "${cross_args[@]}"
    native_args+=(-DEXERCISER_ARMHF_BUILD_DIR="$PWD/build/armhf")
fi
if exerciser_cross arm64; then
    stage arm64 "building arm64 (cross)" \
        configure_and_build build/arm64 cmake/aarch64-linux-gnu.cmake "${cross_args[@]}"
    native_args+=(-DEXERCISER_ARM64_BUILD_DIR="$PWD/build/arm64")
fi

jobs=$(nproc)
cross=()
exerciser_cross && cross+=(armhf)
exerciser_cross arm64 && cross+=(arm64)
cross_tested=""
if [ ${#cross[@]} -gt 0 ]; then
    names="${cross[*]}"
    cross_tested=", ${names// / and } under qemu-user"
fi
stage native "building natively, with the tests and benchmarks" \
    configure_and_build build/native "" "${native_args[@]}"
suite native-tests "testing natively$cross_tested (-j $jobs)" \
    build/native --timeout 300 -j "$jobs"

stage sanitize "building under ASan+UBSan" \
    configure_and_build build/sanitize "" -DEXERCISER_SANITIZE=ON -DEXERCISER_WERROR=ON
suite sanitize-tests "testing under ASan+UBSan (ctest -j $jobs)" \
    build/sanitize --timeout 300 -j "$jobs"

# ThreadSanitizer on the virtual chip: only what its tests run is built.
stage tsan "building the virtual chip under ThreadSanitizer" \
    configure_and_build build/tsan "" -DEXERCISER_TSAN=ON -DEXERCISER_WERROR=ON -- vpca9685 vpca9685_record pca9685-virtual kernel_calls
suite tsan-tests "testing the virtual chip's threads under ThreadSanitizer" \
    build/tsan --timeout 300 -R '^tsan_'

bash scripts/fuzz.sh 15

took=$((SECONDS - started))
echo "$took" >"$last"
echo "test.sh: every test passed, in $(exerciser_duration $took); the logs are in build/logs/"
