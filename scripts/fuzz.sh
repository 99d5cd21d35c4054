#!/usr/bin/env bash
# Fuzzes every reader of a file with libFuzzer (clang, from Debian) for
# SECONDS each (default 60), all at once, starting from the seed corpus of
# real traces in fuzz/corpus. A crash is kept in build/fuzz/crashes and
# fails the run: it belongs in fuzz/regressions, where the tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build fuzz
seconds=${1:-60}

F=$PWD/build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$F" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXERCISER_FUZZ=ON \
    -DEXERCISER_TESTS=OFF >"$F.log" 2>&1 || { tail -20 "$F.log"; exit 1; }
cmake --build "$F" -j "$(nproc)" --target fuzzers >>"$F.log" 2>&1 || { tail -20 "$F.log"; exit 1; }
mkdir -p "$F/crashes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=$(sed -n 's/^set(fuzz_targets \(.*\))$/\1/p' fuzz/CMakeLists.txt)
pids=()
for t in $targets; do
    mkdir -p "$work/$t"
    # New inputs go to a scratch corpus; the seeds in the repo stay as they are.
    seeds=fuzz/corpus/traces
    [ "$t" = state_fuzz ] && seeds=fuzz/corpus/states
    "$F/fuzz/$t" "$work/$t" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -artifact_prefix="$F/crashes/$t-" >"$work/$t.log" 2>&1 &
    pids+=($!)
done
failed=0
set -- $targets
for pid in "${pids[@]}"; do
    t=$1
    shift
    if wait "$pid"; then
        echo "fuzz $t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$t.log" | tail -1), no crash"
    else
        echo "fuzz $t: FAILED"
        tail -30 "$work/$t.log"
        failed=1
    fi
done
exit $failed
