#!/usr/bin/env bash
# Benchmarks: what one channel update costs the program, against the floor
# and in instructions; what the bus allows per pass; the program's CPU time
# against the bus time; and the virtual controller's paced mode against the
# computed pass time. --quick leaves out the 93-second paced pass at 100 kHz.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build bench
quick=0
[ "${1:-}" = --quick ] && quick=1

B=build/bench
cmake -S . -B $B -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF -DEXERCISER_BENCHMARKS=ON >/dev/null
cmake --build $B -j "$(nproc)" >/dev/null
cmake --install $B --prefix "$PWD/$B/stage" >/dev/null
S=$B/stage
PASS_WRITES=326984
STARTUP=6

echo "== one channel update, pca_setpwm down to the I2C_SMBUS ioctl (stubbed), against the floor"
$B/bench/channel_update_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null |
    grep -E 'median|pca_setpwm / floor'

echo
echo "== instructions per channel update (callgrind; the difference of 101000 and 1000 updates)"
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null $B/bench/update_count "$1" "$2" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
driver=$(( ($(count driver 101000) - $(count driver 1000)) / 100000 ))
floor=$(( ($(count floor 101000) - $(count floor 1000)) / 100000 ))
awk -v d="$driver" -v f="$floor" 'BEGIN { printf "pca_setpwm %d, floor %d instructions: %.3fx\n", d, f, d / f }'

echo
echo "== the bus: one pass, byte-wise and as block writes, and the half-written counts"
$B/bench/bus_budget

echo
echo "== the program's CPU time per pass (installed binary, virtual controller unpaced, 5 passes)"
passes=5
TIMEFORMAT='%U %S'
cpu=$( { time VPCA9685_PACED=0 VPCA9685_SUMMARY= VPCA9685_STOP_AFTER=$((STARTUP + passes * PASS_WRITES)) \
        LD_PRELOAD="$PWD/$S/lib/libvpca9685.so" $S/bin/pca9685-exercise >/dev/null; } 2>&1 )
awk -v cpu="$cpu" -v n=$passes -v w=$PASS_WRITES 'BEGIN {
    split(cpu, t, " "); per = (t[1] + t[2]) / n
    printf "CPU %.4f s per pass (program and virtual controller together)\n", per
    split("100000 400000 1000000", hz, " "); split("13.4 2.5 1.02", ovh, " ")
    for (i = 1; i <= 3; i++) {
        bus = w * (27 * 1e6 / hz[i] + ovh[i]) / 1e6
        printf "  bus %7.3f s per pass at %8s: CPU / bus = %.5f\n", bus, (hz[i] >= 1e6 ? hz[i] / 1e6 " MHz" : hz[i] / 1e3 " kHz"), per / bus
    }
}'

echo
echo "== paced mode: wall time of one pass against its bus time"
clocks="1000000 400000"
[ $quick -eq 1 ] || clocks="$clocks 100000"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for hz in $clocks; do
    VPCA9685_PACED=1 VPCA9685_BUS_HZ=$hz VPCA9685_SUMMARY= VPCA9685_TRACE="$dir/trace" \
        VPCA9685_MARK_FIRST=$STARTUP VPCA9685_MARK_EVERY=$PASS_WRITES VPCA9685_STOP_AFTER=$((STARTUP + PASS_WRITES)) \
        LD_PRELOAD="$PWD/$S/lib/libvpca9685.so" $S/bin/pca9685-exercise >/dev/null
    awk -v hz="$hz" 'BEGIN { n = 0 } $2 == "M" { bus[n] = $1; wall[n] = $5; n++ }
        END { b = (bus[1] - bus[0]) / 1e9; w = (wall[1] - wall[0]) / 1e9
              printf "%8s: bus %.3f s, wall %.3f s, off by %+.3f%%\n", (hz >= 1e6 ? hz / 1e6 " MHz" : hz / 1e3 " kHz"), b, w, 100 * (w - b) / b }' "$dir/trace"
done
