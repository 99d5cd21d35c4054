#!/usr/bin/env bash
# Soak: 20 passes (about 6.5 million transactions) of the installed binary
# on the virtual controller, unpaced. Resident memory after pass 1 and after
# pass 20 must be equal and every pass's traffic identical; then a shorter
# run under valgrind's memcheck must show no error, and no more memory in
# use at exit after 3 passes than after 1.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build bench

exerciser_bench_build
PASS=$(figure pass_transfers)
STARTUP=$(figure startup_transfers)
PASSES=${PASSES:-20}
failed=0

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The trace streams through a FIFO into the report, pass by pass.
mkfifo "$dir/trace"
$B/bench/pass_report "$dir/trace" >"$dir/report" &
reader=$!
start=$(date +%s.%N)
on_virtual_chip --unpaced --trace "$dir/trace" --mark-first $STARTUP --mark-every $PASS \
    --stop-after $((STARTUP + PASSES * PASS))
wait $reader
end=$(date +%s.%N)

transactions=$((STARTUP + PASSES * PASS))
awk -v s="$start" -v e="$end" -v t=$transactions -v p=$PASSES \
    'BEGIN { printf "%d passes, %d transactions in %.1f s\n", p, t, e - s }'
rss1=$(pass_field "$dir/report" 1 rss_kib)
rssN=$(pass_field "$dir/report" "$PASSES" rss_kib)
echo "resident memory after pass 1: $rss1 KiB, after pass $PASSES: $rssN KiB"
[ -n "$rss1" ] && [ "$rss1" = "$rssN" ] || { echo "FAIL: resident memory grew"; failed=1; }
traced=$(grep -c '^pass ' "$dir/report" || true)
distinct=$(pass_field "$dir/report" '*' digest | sort -u)
echo "passes traced: $traced, distinct pass traces: $(wc -l <<<"$distinct") ($distinct)"
[ "$traced" = "$PASSES" ] && [ "$(wc -l <<<"$distinct")" = 1 ] || { echo "FAIL: passes differ"; failed=1; }

echo
echo "the readers' peak memory, on a trace of 1 pass and of 10 (it must not grow with the trace)"
for n in 1 10; do
    on_virtual_chip --unpaced --trace "$dir/passes$n" --stop-after $((STARTUP + n * PASS))
    plot=$(/usr/bin/time -f %M "$S/bin/pca9685-plot" "$dir/passes$n" /dev/null 2>&1)
    vcd=$(/usr/bin/time -f %M "$S/bin/pca9685-vcd" "$dir/passes$n" "$dir/out.vcd" 2>&1)
    # The check keeps what broke a rule, to report it: rules that hold,
    # then the sweeps against a servo's range (540 lines a pass).
    check=$(/usr/bin/time -f %M "$S/bin/pca9685-check" "$dir/passes$n" --servo 0-15:0-4000 --frequency 250-350 \
        --no-cut --end 12-15:off 2>&1 >/dev/null)
    broken=$( { /usr/bin/time -f %M "$S/bin/pca9685-check" "$dir/passes$n" --servo 6-11:500-2500 >/dev/null || true; } \
        2>&1 | tail -1)
    echo "  $n pass(es), $(stat -c %s "$dir/passes$n") bytes: pca9685-plot $plot KiB, pca9685-vcd $vcd KiB," \
        "pca9685-check $check KiB (rules broken: $broken KiB)"
    eval "plot$n=$plot vcd$n=$vcd check$n=$check"
done
# A few hundred KiB either way is the C library's buffers, not the trace.
[ $((plot10 - plot1)) -lt 1024 ] && [ $((vcd10 - vcd1)) -lt 1024 ] && [ $((check10 - check1)) -lt 1024 ] ||
    { echo "FAIL: a reader's memory grew with the trace"; failed=1; }

echo
echo "memcheck: start-up and 1 pass, then start-up and 3 passes"
for n in 1 3; do
    # Straight under LD_PRELOAD: memcheck watches the program, not the wrapper's shell.
    VPCA9685_PACED=0 VPCA9685_SUMMARY= VPCA9685_STOP_AFTER=$((STARTUP + n * PASS)) \
        valgrind --trace-children=yes --leak-check=full --show-leak-kinds=all --error-exitcode=3 \
        env LD_PRELOAD="$VPCA" "$S/bin/pca9685-exercise" >/dev/null 2>"$dir/memcheck$n" ||
        { echo "FAIL: memcheck reported errors"; failed=1; }
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$dir/memcheck$n" | tail -1)
    in_use=$(sed -n 's/.*in use at exit: \(.*\)$/\1/p' "$dir/memcheck$n" | tail -1)
    lost=$(sed -n 's/.*definitely lost: \(.*\)$/\1/p' "$dir/memcheck$n" | tail -1)
    echo "  $n pass(es): $errors errors; in use at exit: $in_use; definitely lost: ${lost:-0 bytes}"
    eval "in_use$n=\"\$in_use\""
done
[ "$in_use1" = "$in_use3" ] || { echo "FAIL: memory in use at exit grew from 1 to 3 passes"; failed=1; }
[ $failed -eq 0 ] && echo "soak: nothing grew, every pass the same"
exit $failed
