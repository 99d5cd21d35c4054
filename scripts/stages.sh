# shellcheck shell=bash
# The scripts' quiet stages, sourced after setup.sh: each stage is one line,
# "SCRIPT: WHAT ... N s", and its output goes to build/logs/NAME.log; when a
# stage fails, the end of that log is shown and the log named.

exerciser_me=${exerciser_me:-$(basename "$0")}
exerciser_logs=$PWD/build/logs

# How many lines of a failed build's log are shown (on CI, where the log is
# gone with the machine, more of it).
exerciser_tail_lines() {
    [ "${CI:-}" = true ] && echo 150 || echo 40
}

# stage NAME WHAT COMMAND [ARG...]: runs COMMAND, its output into
# build/logs/NAME.log. On success the line ends with the time the stage
# took; on failure with FAILED, followed by the end of the log and its name,
# and the script ends.
stage() {
    local name=$1 what=$2 start=$SECONDS log
    shift 2
    mkdir -p "$exerciser_logs"
    log=$exerciser_logs/$name.log
    printf '%s: %s ... ' "$exerciser_me" "$what"
    if "$@" >"$log" 2>&1; then
        echo "$((SECONDS - start)) s"
        stage_warnings "$log"
    else
        echo "FAILED after $((SECONDS - start)) s"
        echo "$exerciser_me: the end of ${log#"$PWD"/}:"
        tail -n "$(exerciser_tail_lines)" "$log"
        stage_first_error "$log"
        echo "$exerciser_me: that failed; all of its output is in ${log#"$PWD"/}"
        exit 1
    fi
}

# A parallel build goes on after its first error: where that error is
# further up than the end shown, it is shown too.
stage_first_error() {
    local first total
    first=$(grep -n -m 1 -E ': (fatal )?error:|^CMake Error' "$1" | cut -d: -f1)
    [ -n "$first" ] || return 0
    total=$(wc -l <"$1")
    [ "$first" -le $((total - $(exerciser_tail_lines))) ] || return 0
    echo "$exerciser_me: the first error, at line $first of ${1#"$PWD"/}:"
    sed -n "$((first > 3 ? first - 3 : 1)),$((first + 6))p" "$1"
}

# A warning in a stage that passed (CMake's, or a compiler's where warnings
# are not errors) is shown, not left in the log.
stage_warnings() {
    local n
    n=$(grep -c -E '^CMake (Deprecation )?Warning|warning:' "$1" || true)
    [ "$n" -gt 0 ] || return 0
    echo "$exerciser_me: $n warnings in ${1#"$PWD"/}; the first:"
    grep -m 1 -A 4 -E '^CMake (Deprecation )?Warning|warning:' "$1"
}

# configure_and_build DIR TOOLCHAIN [CMAKE ARG...] [-- TARGET...]:
# configures the tree DIR and builds it (TARGETs only, if named); TOOLCHAIN
# is a toolchain file, or "" for none. The toolchain file is given only to a
# tree not yet configured: CMake keeps it in the cache, and says so when it
# is given again.
configure_and_build() {
    local dir=$1 toolchain=${2-} args=() targets=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    targets=("$@")
    if [ -n "$toolchain" ] && [ ! -f "$dir/CMakeCache.txt" ]; then
        args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
    fi
    cmake -S . -B "$dir" "${args[@]}" &&
        cmake --build "$dir" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
}

# suite NAME WHAT BUILD_DIR [CTEST ARG...]: runs a build's tests with ctest,
# its output (each failing test's in full) into build/logs/NAME.log. Shown:
# the stage's line, ctest's closing summary, the skipped tests with the
# reason each gave, and on failure each failing test's output; then the
# script ends.
suite() {
    local name=$1 what=$2 dir=$3 start=$SECONDS log junit rc=0
    shift 3
    mkdir -p "$exerciser_logs"
    log=$exerciser_logs/$name.log
    junit=$exerciser_logs/$name.xml
    rm -f "$junit"
    printf '%s: %s ... ' "$exerciser_me" "$what"
    local junit_args=()
    ctest_has_junit && junit_args=(--output-junit "$junit")
    ctest --test-dir "$dir" --output-on-failure "${junit_args[@]}" "$@" >"$log" 2>&1 || rc=$?
    if [ $rc -eq 0 ]; then
        echo "$((SECONDS - start)) s"
    else
        echo "FAILED after $((SECONDS - start)) s"
    fi
    # On failure: the skipped tests, each failing test's output, then
    # ctest's closing lines, which name the failed tests; on success, the
    # closing lines first.
    if [ $rc -ne 0 ]; then
        suite_skipped "$junit"
        [ ! -f "$junit" ] || python3 -B scripts/ctest_report.py failed "$junit" || true
        suite_closing "$log" "$junit"
        if ! grep -q -E '^[0-9]+% tests passed' "$log"; then
            tail -n "$(exerciser_tail_lines)" "$log"
        fi
        echo "$exerciser_me: the tests failed; all of ctest's output is in ${log#"$PWD"/}"
        exit 1
    fi
    suite_closing "$log" "$junit"
    suite_skipped "$junit"
}

# ctest writes a JUnit file from CMake 3.21 on (Debian 12 has 3.25); without
# one the skipped tests are listed by name only, as ctest lists them.
ctest_has_junit() {
    local version
    version=$(ctest --version | sed -n '1s/^ctest version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
    # shellcheck disable=SC2086 # the two numbers, split on purpose
    set -- $version
    [ $# -eq 2 ] && { [ "$1" -gt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -ge 21 ]; }; }
}

# suite_closing LOG JUNIT: ctest's closing lines, less its list of the
# tests that did not run where JUNIT gives each one's reason.
suite_closing() {
    awk -v keep="$([ -f "$2" ] || echo 1)" '/^[0-9]+% tests passed/ { on = 1 }
         !keep && /^The following tests did not run:/ { skip = 1; next }
         skip && /^\t/ { next }
         { skip = 0 }
         on && NF' "$1"
}

suite_skipped() {
    [ ! -f "$1" ] || python3 -B scripts/ctest_report.py skipped "$1" || true
}

# Seconds as the scripts say them: "41 s", "5 min 12 s".
exerciser_duration() {
    if [ "$1" -lt 60 ]; then
        echo "$1 s"
    else
        echo "$(($1 / 60)) min $(($1 % 60)) s"
    fi
}
