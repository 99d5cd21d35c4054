#!/usr/bin/env bash
# Soak: 20 passes (about 6.5 million transactions) of the installed binary
# on the virtual controller, unpaced, SOAK_RUNS times (5). Resident memory
# after pass 1 and after pass 20 must be equal and every pass's traffic
# identical; the readers' peak memory must not grow with the trace; then a
# shorter run under valgrind's memcheck must show no error, and no more
# memory in use at exit after 3 passes than after 1. The figures go into
# docs/costs.md, the soak's part of it (scripts/bench.sh's is kept).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build bench
. bench/costs_page.sh

exerciser_bench_build
PASS=$(figure pass_transfers)
STARTUP=$(figure startup_transfers)
command=(scripts/soak.sh)
[ -z "${SOAK_RUNS:-}" ] || command=("SOAK_RUNS=$SOAK_RUNS" "${command[@]}")
[ -z "${PASSES:-}" ] || command=("PASSES=$PASSES" "${command[@]}")
made=$(costs_page_made "${command[@]}")
PASSES=${PASSES:-20}
SOAK_RUNS=${SOAK_RUNS:-5}
failed=0
failures=()
fail() { echo "FAIL: $1"; failures+=("$1"); failed=1; }
range() {
    awk -v f="$2" 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 }
        END { printf f "–" f "\n", lo, hi }' "$1"
}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
transactions=$((STARTUP + PASSES * PASS))
for run in $(seq "$SOAK_RUNS"); do
    # The trace streams through a FIFO into the report, pass by pass.
    rm -f "$dir/trace"
    mkfifo "$dir/trace"
    $B/bench/pass_report "$dir/trace" >"$dir/report-$run" &
    reader=$!
    start=$(date +%s.%N)
    on_virtual_chip --unpaced --trace "$dir/trace" --mark-first $STARTUP --mark-every $PASS \
        --stop-after $transactions
    wait $reader
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", e - s }' >>"$dir/seconds"
    rss1=$(pass_field "$dir/report-$run" 1 rss_kib)
    rssN=$(pass_field "$dir/report-$run" "$PASSES" rss_kib)
    echo "$rss1" >>"$dir/rss1"
    echo "$rssN" >>"$dir/rssN"
    traced=$(grep -c '^pass ' "$dir/report-$run" || true)
    echo "run $run: $PASSES passes, $transactions transactions in $(tail -1 "$dir/seconds") s;" \
        "resident memory after pass 1: $rss1 KiB, after pass $PASSES: $rssN KiB; passes traced: $traced"
    [ -n "$rss1" ] && [ "$rss1" = "$rssN" ] || fail "resident memory grew in run $run"
    [ "$traced" = "$PASSES" ] || fail "run $run traced $traced passes"
done
distinct=$(for run in $(seq "$SOAK_RUNS"); do pass_field "$dir/report-$run" '*' digest; done | sort -u)
echo "distinct pass traces over the runs: $(wc -l <<<"$distinct") ($distinct)"
[ "$(wc -l <<<"$distinct")" = 1 ] || fail "passes differ"

echo
echo "the readers' peak memory, on a trace of 1 pass and of 10 (it must not grow with the trace), $SOAK_RUNS runs each"
# The check keeps what broke a rule, to report it: rules that hold, then the
# sweeps against a servo's range.
# peak STATUS COMMAND...: the command's peak resident memory, in KiB; it
# must end with STATUS.
peak() {
    local want=$1 status=0
    shift
    /usr/bin/time -f %M -o "$dir/peak" "$@" >"$dir/out" || status=$?
    [ $status -eq "$want" ] || { echo "soak: $* ended with status $status" >&2; exit 1; }
    tail -1 "$dir/peak"
}
for n in 1 10; do
    trace=$dir/passes$n
    on_virtual_chip --unpaced --trace "$trace" --stop-after $((STARTUP + n * PASS))
    stat -c %s "$trace" >"$dir/bytes$n"
    for run in $(seq "$SOAK_RUNS"); do
        peak 0 "$S/bin/pca9685-plot" "$trace" /dev/null >>"$dir/plot$n"
        peak 0 "$S/bin/pca9685-vcd" "$trace" "$dir/out.vcd" >>"$dir/vcd$n"
        peak 0 "$S/bin/pca9685-check" "$trace" --servo 0-15:0-4000 --frequency 250-350 --no-cut --end 12-15:off \
            >>"$dir/check$n"
        peak 1 "$S/bin/pca9685-check" "$trace" --servo 6-11:500-2500 >>"$dir/broken$n"
    done
    wc -l <"$dir/out" >"$dir/broken-lines$n"
    rm -f "$trace" "$dir/out.vcd"
    echo "  $n pass(es), $(cat "$dir/bytes$n") bytes: pca9685-plot $(range "$dir/plot$n" %d) KiB," \
        "pca9685-vcd $(range "$dir/vcd$n" %d) KiB, pca9685-check $(range "$dir/check$n" %d) KiB" \
        "(rules broken: $(range "$dir/broken$n" %d) KiB)"
done
# A few hundred KiB either way is the C library's buffers, not the trace.
for r in plot vcd check; do
    grown=$(( $(sort -n "$dir/${r}10" | tail -1) - $(sort -n "$dir/${r}1" | head -1) ))
    [ $grown -lt 1024 ] || fail "pca9685-$r's memory grew with the trace, by $grown KiB"
done

echo
echo "memcheck: start-up and 1 pass, then start-up and 3 passes"
for n in 1 3; do
    # Straight under LD_PRELOAD: memcheck watches the program, not the wrapper's shell.
    VPCA9685_PACED=0 VPCA9685_SUMMARY= VPCA9685_STOP_AFTER=$((STARTUP + n * PASS)) \
        valgrind --trace-children=yes --leak-check=full --show-leak-kinds=all --error-exitcode=3 \
        env LD_PRELOAD="$VPCA" "$S/bin/pca9685-exercise" >/dev/null 2>"$dir/memcheck$n" ||
        fail "memcheck reported errors ($n passes)"
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$dir/memcheck$n" | tail -1)
    in_use=$(sed -n 's/.*in use at exit: \(.*\)$/\1/p' "$dir/memcheck$n" | tail -1)
    lost=$(sed -n 's/.*definitely lost: \(.*\)$/\1/p' "$dir/memcheck$n" | tail -1)
    echo "  $n pass(es): $errors errors; in use at exit: $in_use; definitely lost: ${lost:-0 bytes}"
    eval "errors$n=\$errors in_use$n=\"\$in_use\" lost$n=\"\${lost:-0 bytes}\""
done
[ "$in_use1" = "$in_use3" ] || fail "memory in use at exit grew from 1 to 3 passes"
[ $failed -eq 0 ] && echo "soak: nothing grew, every pass the same"

# The page.
# A range of KiB figures, with thousands separated.
krange() { echo "$(thousands "$(sort -n "$1" | head -1)")–$(thousands "$(sort -n "$1" | tail -1)")"; }
if cmp -s "$dir/rss1" "$dir/rssN"; then
    rss_words="Resident memory the same after pass 1 and after pass $PASSES in each run: $(krange "$dir/rss1") KiB over
the $SOAK_RUNS runs."
else
    rss_words="Resident memory after pass 1 and after pass $PASSES, run by run: $(paste -d' ' "$dir/rss1" "$dir/rssN" |
        while read -r a b; do printf '%s and %s KiB; ' "$(thousands "$a")" "$(thousands "$b")"; done | sed 's/; $/./')"
fi
if [ "$errors1 $lost1 $in_use1" = "$errors3 $lost3 $in_use3" ]; then
    memcheck_words="$errors1 errors and $lost1 definitely lost in both, and $in_use1 in use at exit in both"
else
    memcheck_words="$errors1 and $errors3 errors, $lost1 and $lost3 definitely lost, and $in_use1 and $in_use3 in use at exit"
fi
mb() { awk -v b="$(cat "$1")" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
page=$dir/page
{
    echo
    echo "## Soak"
    echo
    echo "$made"
    echo
    cat <<EOF
$PASSES passes, $(thousands $transactions) transactions, of the installed binary on the virtual chip, unpaced,
$SOAK_RUNS runs: $(range "$dir/seconds" %.1f) s a run. $rss_words All $PASSES passes'
traffic was identical in every run (one digest of every event without its time, from
\`bench/pass_report\`, which reads the trace through a FIFO as it is written).

Under memcheck, start-up and 1 pass and start-up and 3 passes: $memcheck_words (the virtual
controller's own state, kept until the process ends; the descriptor table is in pages of its own).

The readers' peak resident memory (\`/usr/bin/time -f %M\`, $SOAK_RUNS runs each), on a trace of one pass
($(mb "$dir/bytes1")) and of ten ($(mb "$dir/bytes10")); the soak fails if any but the broken check's grows by 1 MiB
from the one to the other:

| reader | one pass, KiB | ten passes, KiB |
|---|---|---|
| \`pca9685-plot\` | $(krange "$dir/plot1") | $(krange "$dir/plot10") |
| \`pca9685-vcd\` | $(krange "$dir/vcd1") | $(krange "$dir/vcd10") |
| \`pca9685-check\`, rules that hold (\`--servo 0-15:0-4000 --frequency 250-350 --no-cut --end 12-15:off\`) | $(krange "$dir/check1") | $(krange "$dir/check10") |
| \`pca9685-check --servo 6-11:500-2500\`, which the sweeps break ($(thousands "$(cat "$dir/broken-lines1")") and $(thousands "$(cat "$dir/broken-lines10")") lines of report) | $(krange "$dir/broken1") | $(krange "$dir/broken10") |

The readers read a trace a block at a time, so that their memory does not grow with the trace;
the check keeps each break it reports, to report it.

EOF
    if [ $failed -eq 0 ]; then
        echo "The soak's verdict: nothing grew, every pass the same."
    else
        echo "The soak's verdict: FAILED:"
        echo
        for f in "${failures[@]}"; do echo "- $f"; done
    fi
    echo
} >"$page"
costs_page_write soak "$page"
echo "wrote $costs_page (its part from scripts/soak.sh)"
exit $failed
