#!/usr/bin/env bash
# Fuzzes every reader of a file with libFuzzer (clang, from Debian) for
# SECONDS each (default 60), all at once, starting from the seed corpus of
# real traces in fuzz/corpus. A crash is kept in build/fuzz/crashes and
# fails the run: it belongs in fuzz/regressions, where the tests replay it.
# The build's output is in build/logs/fuzz.log; each fuzzer says in a line
# how many inputs it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
. scripts/stages.sh
exerciser_setup build fuzz
seconds=${1:-60}

F=$PWD/build/fuzz
build_fuzzers() {
    CC=clang CXX=clang++ configure_and_build "$F" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXERCISER_FUZZ=ON \
        -DEXERCISER_TESTS=OFF -- fuzzers
}
stage fuzz "building the fuzzers (clang)" build_fuzzers
mkdir -p "$F/crashes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fuzzers=$(sed -n 's/^set(fuzz_targets \(.*\))$/\1/p' fuzz/CMakeLists.txt)
printf '%s: fuzzing %s readers for %s s, all at once ... ' "$exerciser_me" "$(echo "$fuzzers" | wc -w)" "$seconds"
start=$SECONDS
pids=()
for t in $fuzzers; do
    mkdir -p "$work/$t"
    # New inputs go to a scratch corpus; the seeds in the repo stay as they are.
    seeds=fuzz/corpus/traces
    [ "$t" = state_fuzz ] && seeds=fuzz/corpus/states
    "$F/fuzz/$t" "$work/$t" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -artifact_prefix="$F/crashes/$t-" >"$work/$t.log" 2>&1 &
    pids+=($!)
done
failed=()
set -- $fuzzers
for pid in "${pids[@]}"; do
    wait "$pid" || failed+=("$1")
    shift
done
if [ ${#failed[@]} -eq 0 ]; then
    echo "$((SECONDS - start)) s"
else
    echo "FAILED after $((SECONDS - start)) s"
fi
for t in $fuzzers; do
    case " ${failed[*]-} " in
        *" $t "*)
            echo "fuzz $t: FAILED"
            tail -30 "$work/$t.log"
            ;;
        *) echo "fuzz $t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$t.log" | tail -1), no crash" ;;
    esac
done
[ ${#failed[@]} -eq 0 ]
