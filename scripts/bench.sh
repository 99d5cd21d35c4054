#!/usr/bin/env bash
# Benchmarks: what one channel update costs the program, against the floor
# and in instructions; what the bus allows per pass; the PWM periods that
# start on a half-written count, from a replay of the installed program's
# trace; the program's CPU time against the bus time; and the virtual
# controller's paced mode against the bus time. --quick leaves out the
# 93-second paced pass at 100 kHz. --against REV also builds the tree at
# the commit REV and sets the virtual chip's cost a pass against it, both
# measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build bench
quick=0
against=
while [ $# -gt 0 ]; do
    case $1 in
        --quick) quick=1 ;;
        --against) against=$2; shift ;;
        *) echo "usage: scripts/bench.sh [--quick] [--against REV]" >&2; exit 2 ;;
    esac
    shift
done

exerciser_bench_build
PASS=$(figure pass_transfers)
STARTUP=$(figure startup_transfers)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
clock_name() { awk -v hz="$1" 'BEGIN { print (hz >= 1e6 ? hz / 1e6 " MHz" : hz / 1e3 " kHz") }'; }
# The installed program on the virtual controller, with a mark after
# start-up and after each pass: run_traced HZ PACED PASSES TRACE
run_traced() {
    VPCA9685_PACED=$2 on_virtual_chip --bus-hz "$1" --trace "$4" --mark-first "$STARTUP" --mark-every "$PASS" \
        --stop-after $((STARTUP + $3 * PASS))
}

echo "== one channel update, pca_setpwm down to the I2C_SMBUS ioctl (stubbed), against the floor"
$B/bench/channel_update_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null |
    grep -E 'median|pca_setpwm / floor'

echo
echo "== instructions per channel update (callgrind; the difference of 101000 and 1000 updates)"
# User-space instructions of a command, in the environment the caller
# exports (callgrind; the kernel's side is not counted, and this machine has
# no counters for it).
instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
count() { instructions "$B/bench/update_count" "$1" "$2"; }
driver=$(( ($(count driver 101000) - $(count driver 1000)) / 100000 ))
floor=$(( ($(count floor 101000) - $(count floor 1000)) / 100000 ))
awk -v d="$driver" -v f="$floor" 'BEGIN { printf "pca_setpwm %d, floor %d instructions: %.3fx\n", d, f, d / f }'

echo
echo "== the bus: one pass as the program writes it (computed from the timing model)"
$B/bench/pass_figures --table

echo
echo "== the program against the same pattern in Python with smbus2, all on the virtual chip (pass 2 of 2)"
# A variant's command: the program, or the Python pattern byte-wise or as
# one auto-increment block per channel update.
variant_command() {
    case $1 in
        program) echo "$S/bin/pca9685-exercise" ;;
        *) echo "/usr/bin/python3 bench/pattern_smbus2.py $1 2" ;;
    esac
}
variant_pass() { [ "$1" = block ] && echo $((PASS / 4)) || echo "$PASS"; }
printf '%-18s %12s %29s %29s %29s\n' "" "CPU a pass" "100 kHz: pass, half-written" "400 kHz" "1 MHz"
for v in program bytewise block; do
    vpass=$(variant_pass $v)
    stop=$((STARTUP + 2 * vpass))
    [ $v = program ] || stop=0
    TIMEFORMAT='%U %S'
    cpu=$( { time on_virtual_chip --unpaced --stop-after $stop -- $(variant_command $v); } 2>&1 )
    per=$(awk -v cpu="$cpu" 'BEGIN { split(cpu, t, " "); printf "%.6f", (t[1] + t[2]) / 2 }')
    [ $v = program ] && program_cpu=$per
    line=$(awk -v per="$per" 'BEGIN { printf "%9.3f s", per }')
    for hz in 100000 400000 1000000; do
        on_virtual_chip --unpaced --bus-hz $hz --trace "$dir/trace-$v" --mark-first $STARTUP --mark-every $vpass \
            --stop-after $stop -- $(variant_command $v)
        report=$dir/report-$v-$hz
        $B/bench/pass_report "$dir/trace-$v" >"$report"
        line+=$(awk -v b="$(pass_field "$report" 2 bus_ns)" -v p="$(pass_field "$report" 2 half_written_periods)" \
            'BEGIN { printf "  %12.3f s, %4d periods", b / 1e9, p }')
        [ $hz = 100000 ] && pass_field "$report" 2 digest >"$dir/digest-$v"
    done
    label=$v
    [ $v = program ] || label="Python, $v"
    printf '%-18s %s\n' "$label" "$line"
done
cmp -s "$dir/digest-program" "$dir/digest-bytewise" &&
    echo "Python byte-wise makes the program's traffic, transfer for transfer (equal pass digests)" ||
    { echo "FAIL: Python byte-wise traffic differs from the program's"; exit 1; }

echo
echo "== PWM periods that start on a half-written count (the program's runs above, replayed; 2 passes)"
for hz in 100000 400000 1000000; do
    report=$dir/report-program-$hz
    printf '%8s: first pass %s updates through a half-written count, %s periods start on one; second pass %s, %s\n' \
        "$(clock_name $hz)" "$(pass_field "$report" 1 half_written_updates)" \
        "$(pass_field "$report" 1 half_written_periods)" \
        "$(pass_field "$report" 2 half_written_updates)" "$(pass_field "$report" 2 half_written_periods)"
done

echo
echo "== the program's CPU time per pass against the bus time (the program's row above)"
echo "CPU $program_cpu s per pass (program and virtual controller together)"
for hz in 100000 400000 1000000; do
    awk -v per="$program_cpu" -v ns="$(figure pass_ns_$hz)" -v name="$(clock_name $hz)" \
        'BEGIN { printf "  bus %7.3f s per pass at %8s: CPU / bus = %.5f\n", ns / 1e9, name, per / (ns / 1e9) }'
done

echo
echo "== paced mode: wall time of one pass against its bus time"
clocks="1000000 400000"
[ $quick -eq 1 ] || clocks="$clocks 100000"
for hz in $clocks; do
    run_traced $hz 1 1 "$dir/trace"
    $B/bench/pass_report "$dir/trace" >"$dir/report"
    awk -v b="$(pass_field "$dir/report" 1 bus_ns)" -v w="$(pass_field "$dir/report" 1 wall_ns)" -v name="$(clock_name $hz)" \
        'BEGIN { printf "%8s: bus %.3f s, wall %.3f s, off by %+.3f%%\n", name, b / 1e9, w / 1e9, 100 * (w - b) / b }'
done

echo
# The installed program for N transfers, unpaced, in a mode (plain, trace,
# state, or both), under callgrind or strace: mode_run MODE N TOOL
mode_run() {
    local mode=$1 n=$2 tool=$3
    rm -f "$dir/mode.trace" "$dir/mode.state"
    local env=(VPCA9685_VIEW=0 VPCA9685_SUMMARY= VPCA9685_PACED=0 VPCA9685_STOP_AFTER="$n") preload=$VPCA
    case $mode in
        trace) env+=(VPCA9685_TRACE="$dir/mode.trace") ;;
        state) env+=(VPCA9685_STATE="$dir/mode.state") ;;
        both) env+=(VPCA9685_TRACE="$dir/mode.trace" VPCA9685_STATE="$dir/mode.state") ;;
        # The recorder in front of the virtual chip, as in front of a kernel.
        recorded) env+=(VPCA9685_RECORD="$dir/mode.trace") preload="$(dirname "$VPCA")/libvpca9685-record.so:$VPCA" ;;
    esac
    case $tool in
        callgrind) (export "${env[@]}" LD_PRELOAD="$preload"; instructions "$S/bin/pca9685-exercise") ;;
        strace)
            env "${env[@]}" strace -f -c -o "$dir/strace" -E LD_PRELOAD="$preload" "$S/bin/pca9685-exercise" \
                >/dev/null 2>&1
            awk '$NF == "total" { print $4 }' "$dir/strace" ;;
    esac
}
few=$((STARTUP + 10000))
many=$((STARTUP + 110000))
echo "== the virtual chip a transfer, by mode (the installed program, unpaced; the difference of runs of $few and $many transfers)"
printf '%-20s %14s %9s %14s\n' mode "instructions" "x plain" "system calls"
for mode in plain trace state both recorded; do
    i=$(( ($(mode_run $mode $many callgrind) - $(mode_run $mode $few callgrind)) / (many - few) ))
    calls=$(( $(mode_run $mode $many strace) - $(mode_run $mode $few strace) ))
    [ $mode = plain ] && plain_instructions=$i
    case $mode in
        plain) label=plain ;; trace) label="with a trace" ;; state) label="with --state" ;; both) label="state and trace" ;;
        recorded) label="plain, recorded" ;;
    esac
    awk -v l="$label" -v i="$i" -v p="$plain_instructions" -v c="$calls" -v n=$((many - few)) \
        'BEGIN { c = c < 0 ? 0 : c; printf "%-20s %14d %8.2fx %14.4f\n", l, i, i / p, c / n }'
done
echo "(instructions: callgrind, user space; system calls: strace; both a transfer)"

echo
echo "== the readers on one pass's trace, against fgets and strtoul on the same lines (bench/parse_floor)"
on_virtual_chip --unpaced --trace "$dir/pass.trace" --stop-after $((STARTUP + PASS))
lines=$(wc -l <"$dir/pass.trace")
bytes=$(stat -c %s "$dir/pass.trace")
# The best of three wall times, in s.
wall() {
    local best='' t
    for _ in 1 2 3; do
        TIMEFORMAT=%R
        t=$( { time "$@" >/dev/null; } 2>&1 )
        best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
    done
    echo "$best"
}
printf '%-34s %12s %9s %10s\n' "reader ($lines lines, $bytes bytes)" "instr a line" "x floor" "MB/s"
while IFS='|' read -r label command; do
    # shellcheck disable=SC2086
    i=$(instructions $command)
    [ "$label" = "fgets and strtoul" ] && floor_instructions=$i
    awk -v l="$label" -v i="$i" -v f="$floor_instructions" -v n="$lines" -v b="$bytes" -v w="$(wall $command)" \
        'BEGIN { printf "%-34s %12.0f %8.2fx %10.0f\n", l, i / n, i / f, b / w / 1e6 }'
done <<EOF_READERS
fgets and strtoul|$B/bench/parse_floor $dir/pass.trace
pca9685-plot|$S/bin/pca9685-plot $dir/pass.trace $dir/pass.svg
pca9685-vcd, sixteen outputs|$S/bin/pca9685-vcd $dir/pass.trace $dir/pass.vcd
pca9685-vcd, one output|$S/bin/pca9685-vcd --channels 6 $dir/pass.trace $dir/led6.vcd
pca9685-check, four rules|$S/bin/pca9685-check $dir/pass.trace --servo 0-15:0-4000 --frequency 250-350 --no-cut --end 12-15:off
pca9685-check, the same, 23-27 MHz|$S/bin/pca9685-check $dir/pass.trace --servo 0-15:0-4000 --frequency 250-350 --no-cut --end 12-15:off --oscillator 23e6-27e6
EOF_READERS
"$S/bin/pca9685-vcd" --bus --to 1 "$dir/pass.trace" "$dir/bus.vcd"

echo
echo "== sigrok's decoders on the exports of that pass (wall time, best of 3)"
echo "one output, the whole pass, pwm: downsample=8 $(wall sigrok-cli -I vcd:downsample=8 -i "$dir/led6.vcd" -P pwm:data=LED6 -A pwm=duty-cycle) s, without $(wall sigrok-cli -I vcd -i "$dir/led6.vcd" -P pwm:data=LED6 -A pwm=duty-cycle) s"
echo "the bus, its first second, i2c: $(wall sigrok-cli -I vcd -i "$dir/bus.vcd" -P i2c:scl=SCL:sda=SDA -A i2c=addr-data) s"

if [ -n "$against" ]; then
    echo
    echo "== the virtual chip a pass, this tree against $against (unpaced; start-up and 2 passes, median of 7 alternating runs)"
    git -C . archive --format=tar --prefix=old/ "$against" | tar -x -C "$dir"
    old=$dir/old-build
    cmake -S "$dir/old" -B "$old" -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF >/dev/null
    cmake --build "$old" -j "$(nproc)" >/dev/null
    cmake --install "$old" --prefix "$old/stage" >/dev/null
    new_stage=$S
    stop=$((STARTUP + 2 * PASS))
    # CPU (user + system) of one run on the stage $1, in s.
    cpu_of() {
        TIMEFORMAT='%U %S'
        local t
        t=$( { time S=$1 on_virtual_chip --unpaced --stop-after $stop; } 2>&1 )
        awk -v t="$t" 'BEGIN { split(t, x, " "); printf "%.4f\n", x[1] + x[2] }'
    }
    for i in 1 2 3 4 5 6 7; do
        cpu_of "$old/stage" >>"$dir/cpu-old"
        cpu_of "$new_stage" >>"$dir/cpu-new"
    done
    median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    # User-space instructions of the same run.
    instructions_of() {
        local preload
        preload=$(echo "$1"/lib/*/pca9685-exercise/libvpca9685.so)
        (export VPCA9685_VIEW=0 VPCA9685_SUMMARY='' VPCA9685_PACED=0 VPCA9685_STOP_AFTER="$stop" LD_PRELOAD="$preload"
        instructions "$1/bin/pca9685-exercise")
    }
    awk -v o="$(median "$dir/cpu-old")" -v n="$(median "$dir/cpu-new")" -v io="$(instructions_of "$old/stage")" \
        -v inew="$(instructions_of "$new_stage")" -v s="$stop" 'BEGIN {
        printf "CPU a pass: %s %.4f s, this tree %.4f s: %.2fx\n", "'"$against"'", o / 2, n / 2, n / o
        printf "user-space instructions a transfer: %.0f, this tree %.0f: %.2fx\n", io / s, inew / s, inew / io }'
fi
