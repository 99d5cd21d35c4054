# Installs what building and testing need, from Debian's packages. Sourced
# by the scripts; the arguments name the sets: build, test, cross, bench,
# fuzz. Works as root or through sudo, non-interactively.

exerciser_packages() {
    local set
    for set in "$@"; do
        case "$set" in
            build) echo g++ make cmake libi2c-dev ;;
            test) echo libgtest-dev libbenchmark-dev file dpkg-dev binutils ;;
            cross) echo g++-arm-linux-gnueabihf qemu-user libi2c-dev:armhf libc6:armhf libstdc++6:armhf libgcc-s1:armhf ;;
            bench) echo libbenchmark-dev valgrind ;;
            fuzz) echo clang libclang-rt-14-dev ;;
        esac
    done
}

exerciser_setup() {
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    local missing=() p
    case " $* " in
        *" cross "*)
            # The armhf libraries come from Debian's multiarch archive.
            dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
            ;;
    esac
    for p in $(exerciser_packages "$@"); do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Cross-build for armhf and test under qemu-user where the machine is not
# an armhf board itself.
exerciser_cross() {
    [ "$(dpkg --print-architecture)" != armhf ]
}

# Builds the benchmarks' tree (Release) and installs it: B is the build, S
# the installed tree, VPCA its virtual controller. `figure NAME` prints one
# of the program's traffic figures, counted from the program itself
# (bench/pass_figures).
exerciser_bench_build() {
    B=$PWD/build/bench
    cmake -S . -B $B -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF -DEXERCISER_BENCHMARKS=ON >/dev/null
    cmake --build $B -j "$(nproc)" >/dev/null
    cmake --install $B --prefix "$B/stage" >/dev/null
    S=$B/stage
    VPCA=$(echo "$S"/lib/*/pca9685-exercise/libvpca9685.so)
}

figure() {
    "$B/bench/pass_figures" "$1"
}
