# Installs what building and testing need, from Debian's packages. Sourced
# by the scripts; the arguments name the sets each script uses: build,
# package, test, cross (armhf), cross64 (arm64), emulate (qemu-user), bench,
# fuzz, docs. Works as
# root or through sudo, without a question: one line a step, apt's own
# output in a log whose end is shown when a step fails.

exerciser_packages() {
    local set
    for set in "$@"; do
        case "$set" in
            build) echo g++ make cmake libi2c-dev ;;
            package) echo dpkg-dev file binutils git ;;
            test) echo libgtest-dev libbenchmark-dev dpkg-dev file binutils git lintian man-db groff-base sigrok-cli i2c-tools python3-smbus2 ;;
            cross) echo g++-arm-linux-gnueabihf libi2c-dev:armhf libc6:armhf libstdc++6:armhf libgcc-s1:armhf ;;
            cross64) echo g++-aarch64-linux-gnu libi2c-dev:arm64 libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 ;;
            emulate) echo qemu-user ;;
            bench) echo libbenchmark-dev valgrind time python3-smbus2 strace sigrok-cli ;;
            fuzz) echo clang libclang-rt-14-dev ;;
            docs) echo pulseview xvfb imagemagick sigrok-cli ;;
        esac
    done
}

# Says a line of the setup, folded to 80 columns (what follows the first
# line indented), so that a long list of packages does not wrap a terminal;
# "(log: FILE)" stays whole.
exerciser_say() {
    printf '%s\n' "$*" | sed 's/(log: /(log:\x01/' | awk -v width=80 -v indent="       " '{
        line = $1
        for (i = 2; i <= NF; i++) {
            if (length(line) + 1 + length($i) > width) {
                print line
                line = indent $i
            } else {
                line = line " " $i
            }
        }
        print line
    }' | sed 's/\x01/ /'
}

# Runs one step as root, its output into the log; on failure, the log's end.
exerciser_step() {
    local what=$1
    shift
    exerciser_say "setup: $what"
    if ! $exerciser_sudo env DEBIAN_FRONTEND=noninteractive "$@" >>"$exerciser_log" 2>&1; then
        echo "setup: that failed; the end of $exerciser_log:" >&2
        tail -n 25 "$exerciser_log" >&2
        exit 1
    fi
}

# The dpkg architectures the sets need that this machine lacks, one a line:
# the armhf (cross) and arm64 (cross64) libraries come from Debian's
# multiarch archive.
exerciser_missing_architectures() {
    local set arch
    for set in cross cross64; do
        case " $* " in *" $set "*) ;; *) continue ;; esac
        arch=$([ $set = cross ] && echo armhf || echo arm64)
        # Read whole, not through grep -q: that may end the pipe before dpkg
        # has written every line, and under pipefail dpkg's SIGPIPE would
        # count as the architecture missing.
        case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in
            *" $arch "*) ;;
            *) echo "$arch" ;;
        esac
    done
}

# The packages of the sets that are not installed, one a line.
exerciser_missing() {
    local p
    for p in $(exerciser_packages "$@" | tr ' ' '\n' | sort -u); do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -x 'install ok installed' >/dev/null || echo "$p"
    done
}

exerciser_setup() {
    exerciser_sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        exerciser_sudo="sudo"
    fi
    exerciser_log=${TMPDIR:-/tmp}/pca9685-exercise-setup.log
    # Another user's log (root's, from a run before) is not ours to append to.
    if [ -e "$exerciser_log" ] && [ ! -w "$exerciser_log" ]; then
        exerciser_log=${TMPDIR:-/tmp}/pca9685-exercise-setup-$(id -un).log
    fi
    local missing=() arches=() arch
    mapfile -t arches < <(exerciser_missing_architectures "$@")
    mapfile -t missing < <(exerciser_missing "$@")
    [ ${#missing[@]} -eq 0 ] && [ ${#arches[@]} -eq 0 ] && return 0
    if [ -n "$exerciser_sudo" ] && ! command -v sudo >/dev/null; then
        echo "setup: installing needs root, and there is no sudo here: run this as root once" >&2
        exit 1
    fi
    for arch in "${arches[@]}"; do
        exerciser_step "adding the $arch architecture (dpkg --add-architecture $arch)" \
            dpkg --add-architecture "$arch"
    done
    # A package of a new architecture is missing too: its lists come with the
    # update.
    [ ${#missing[@]} -eq 0 ] && return 0
    exerciser_step "updating Debian's package lists" apt-get update
    exerciser_step "installing ${#missing[@]} packages from Debian: ${missing[*]} (log: $exerciser_log)" \
        apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"
}

# Cross-build for armhf (or, with arm64, for arm64) and test under
# qemu-user where the machine is not such a board itself.
exerciser_cross() {
    [ "$(dpkg --print-architecture)" != "${1:-armhf}" ]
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

# Runs a command on the virtual chip through the installed pca9685-virtual:
# on_virtual_chip [options] [-- COMMAND [ARG...]], the exerciser without a
# command (with no live view and no summary unless asked, as a benchmark
# wants). Its standard output goes to /dev/null.
on_virtual_chip() {
    VPCA9685_VIEW=${VPCA9685_VIEW:-0} VPCA9685_SUMMARY=${VPCA9685_SUMMARY-} \
        "$S/bin/pca9685-virtual" "$@" >/dev/null
}

# One field of one pass's line of bench/pass_report's output:
# pass_field REPORT PASS FIELD (PASS * for every pass's, one a line).
pass_field() {
    awk -v p="$2" -v f="$3" '$1 == "pass" && (p == "*" || $2 == p) { for (i = 3; i < NF; i += 2) if ($i == f) print $(i + 1) }' "$1"
}
