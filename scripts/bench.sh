#!/usr/bin/env bash
# Benchmarks, written into docs/costs.md (its part above the soak; the
# soak's part, which scripts/soak.sh writes, is kept as it stands): what
# one channel update costs the program, against the floor and in
# instructions; what the bus allows per pass; the program's CPU time
# against the bus time, and against the same pattern in Python; the
# virtual controller's paced mode against the bus time; what the virtual
# chip costs a transfer in each of its modes; the trace readers against
# fgets and strtoul, and sigrok's decoders on the exports; the PWM periods
# that start on a half-written count, from a replay of the installed
# program's trace.
#
# Counts (instructions, system calls, traces replayed) hold still and are
# taken once, several at a time; times are taken RUNS times (FULL_RUNS, or
# QUICK_RUNS with --quick), one at a time, and given as their range; the
# paced passes, asleep nearly all the time, run side by side. --quick also
# leaves out the paced passes at 100 kHz, the longest (a pass's bus time).
# --against REV also builds the tree at the commit REV and sets the
# virtual chip's cost a pass against it, both measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build bench
. bench/costs_page.sh
quick=0
against=
command=(scripts/bench.sh)
while [ $# -gt 0 ]; do
    case $1 in
        --quick) quick=1; command+=(--quick) ;;
        --against) against=${2:?--against needs a commit}; command+=(--against "$2"); shift ;;
        *) echo "usage: scripts/bench.sh [--quick] [--against REV]" >&2; exit 2 ;;
    esac
    shift
done
FULL_RUNS=5
QUICK_RUNS=3
RUNS=$FULL_RUNS
[ $quick -eq 0 ] || RUNS=$QUICK_RUNS

exerciser_bench_build
made=$(costs_page_made "${command[@]}")
PASS=$(figure pass_transfers)
STARTUP=$(figure startup_transfers)
CLOCKS="100000 400000 1000000"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
clock_name() { awk -v hz="$1" 'BEGIN { print (hz >= 1e6 ? hz / 1e6 " MHz" : hz / 1e3 " kHz") }'; }
# The installed program on the virtual controller, with a mark after
# start-up and after each pass: run_traced HZ PACED PASSES TRACE
run_traced() {
    VPCA9685_PACED=$2 on_virtual_chip --bus-hz "$1" --trace "$4" --mark-first "$STARTUP" --mark-every "$PASS" \
        --stop-after $((STARTUP + $3 * PASS))
}

# The range of the numbers in a file, one a line, each times SCALE, in a
# printf format: range FILE FORMAT [SCALE] prints "lowest–highest".
range() {
    awk -v f="$2" -v s="${3:-1}" 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 }
        END { printf f "–" f "\n", lo * s, hi * s }' "$1"
}
# The same for signed figures: "+0.10 to +2.94".
signed_range() {
    awk -v f="$2" -v s="${3:-1}" 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 }
        END { printf f " to " f "\n", lo * s, hi * s }' "$1"
}
# The same, as one figure when both ends are: for counts that move a little.
span() {
    local r
    r=$(range "$@")
    [ "${r%%–*}" = "${r#*–}" ] && echo "${r%%–*}" || echo "$r"
}
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Line by line, the quotient of two files' numbers: quotients A B
quotients() { paste "$1" "$2" | awk '{ printf "%.6f\n", $1 / $2 }'; }
# The user + system time of a command, in s (TIMEFORMAT's %U %S).
cpu_time() {
    local TIMEFORMAT='%U %S' t
    t=$( { time "$@" >/dev/null; } 2>&1 )
    awk -v t="$t" 'BEGIN { split(t, x, " "); printf "%.4f\n", x[1] + x[2] }'
}
# The wall time of a command, in s.
wall_time() {
    local TIMEFORMAT=%R
    { time "$@" >/dev/null; } 2>&1
}
# User-space instructions of a command, in the environment the caller
# exports (callgrind; the kernel's side is not counted, and this machine has
# no counters for it).
instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
# The same for the one process of a command that runs under callgrind
# itself (the supervisor, which starts it, is not counted).
program_instructions() { "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'; }

# What holds still is counted in jobs side by side, as many as there are
# CPUs: job NAME COMMAND... runs COMMAND in the background, its output kept
# as NAME's result; jobs_done waits for them all and fails if one did.
mkdir "$dir/jobs"
job_names=()
job() {
    local name=$1
    shift
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    job_names+=("$name")
    ( set -e; "$@" >"$dir/jobs/$name"; touch "$dir/jobs/$name.done" ) &
}
jobs_done() {
    wait || true
    local name
    for name in "${job_names[@]}"; do
        [ -f "$dir/jobs/$name.done" ] || { echo "bench: FAIL: $name" >&2; exit 1; }
    done
}
result() {
    local r
    r=$(cat "$dir/jobs/$1")
    [ -n "$r" ] || { echo "bench: FAIL: $1 gave nothing" >&2; exit 1; }
    echo "$r"
}

# A variant's command: the program, or the Python pattern byte-wise or as
# one auto-increment block per channel update.
variant_command() {
    case $1 in
        program) echo "$S/bin/pca9685-exercise" ;;
        *) echo "/usr/bin/python3 bench/pattern_smbus2.py $1 2" ;;
    esac
}
variant_pass() { [ "$1" = block ] && echo $((PASS / 4)) || echo "$PASS"; }
variant_stop() { [ "$1" = program ] && echo $((STARTUP + 2 * PASS)) || echo 0; }
# Start-up and 2 passes of a variant, unpaced, traced at a clock and
# replayed: variant_report VARIANT HZ
variant_report() {
    local trace=$dir/trace-$1-$2
    # shellcheck disable=SC2046
    on_virtual_chip --unpaced --bus-hz "$2" --trace "$trace" --mark-first "$STARTUP" --mark-every "$(variant_pass "$1")" \
        --stop-after "$(variant_stop "$1")" -- $(variant_command "$1")
    "$B/bench/pass_report" "$trace"
    rm -f "$trace"
}

# The installed program for N transfers, unpaced, in a mode (plain, trace,
# state, both, or recorded), on the supervisor: the program's own
# user-space instructions (callgrind on the program alone), the
# supervisor's (callgrind on it alone), or the system calls of both
# (strace -f): mode_run MODE N TOOL
mode_run() {
    local mode=$1 n=$2 tool=$3 base=$dir/mode-$1-$2-$3
    local env=(VPCA9685_VIEW=0 VPCA9685_SUMMARY= VPCA9685_PACED=0 VPCA9685_STOP_AFTER="$n") shim=$VPCA
    case $mode in
        trace) env+=(VPCA9685_TRACE="$base.trace") ;;
        state) env+=(VPCA9685_STATE="$base.state") ;;
        both) env+=(VPCA9685_TRACE="$base.trace" VPCA9685_STATE="$base.state") ;;
        # The recorder in front of the virtual chip, as in front of a kernel.
        recorded) env+=(VPCA9685_RECORD="$base.trace") shim="$(dirname "$VPCA")/libvpca9685-record.so:$VPCA" ;;
    esac
    local supervisor=("$S/bin/pca9685-virtual" --shim "$shim")
    case $tool in
        callgrind) (export "${env[@]}"; program_instructions "${supervisor[@]}" -- valgrind --tool=callgrind \
            --callgrind-out-file=/dev/null "$S/bin/pca9685-exercise") ;;
        supervisor) (export "${env[@]}"; instructions "${supervisor[@]}" -- "$S/bin/pca9685-exercise") ;;
        strace)
            env "${env[@]}" strace -f -c -o "$base.strace" "${supervisor[@]}" -- "$S/bin/pca9685-exercise" \
                >/dev/null 2>&1
            awk '$NF == "total" { print $4 }' "$base.strace" ;;
    esac
    rm -f "$base.trace" "$base.state"
}
# CPU time (user + system, the supervisor's and every process's) of K
# processes of one command on one bus, each making N transfers as fast as
# it can: shared_bus_cpu K N
shared_bus_cpu() {
    local load=$B/bench/bus_load k=$1 n=$2
    VPCA9685_VIEW=0 VPCA9685_SUMMARY= cpu_time "$S/bin/pca9685-virtual" --unpaced -- /bin/sh -c \
        "i=0; while [ \$i -lt $k ]; do $load $n & i=\$((i + 1)); done; wait"
}
# A bus of K chips: the chip at 0x7f and K - 1 more from 0x40 up (0x70,
# the all-call address, left free): chips_on K
chips_on() {
    local k=$1 a=64 list=""
    while [ $(( $(echo "$list" | wc -w) + 1 )) -lt "$k" ]; do
        [ $a -ne 112 ] && list="$list $(printf 0x%02x $a)"
        a=$((a + 1))
    done
    echo "$list 0x7f"
}
# The program's user-space instructions on a bus of K chips, plain: the
# exerciser at 0x7f for N transfers, or bench/bus_load's byte-data writes
# to every chip at once through the all-call address (0x70):
# chips_run K N exerciser|allcall
chips_run() {
    local k=$1 n=$2 what=$3
    local program=("$S/bin/pca9685-exercise")
    [ "$what" = allcall ] && program=("$B/bench/bus_load" "$n" 0x70)
    (export VPCA9685_VIEW=0 VPCA9685_SUMMARY= VPCA9685_PACED=0 VPCA9685_CHIPS="$(chips_on "$k")"
     [ "$what" = exerciser ] && export VPCA9685_STOP_AFTER="$n"
     program_instructions "$S/bin/pca9685-virtual" --shim "$VPCA" -- valgrind --tool=callgrind \
         --callgrind-out-file=/dev/null "${program[@]}")
}
CHIPS="1 2 16 62"
# A bus of K chips: the chip at 0x7f and K - 1 more from 0x40 up (0x70,
# the all-call address, left free): chips_on K
chips_on() {
    local k=$1 a=64 list="" n=1
    while [ $n -lt "$k" ]; do
        [ $a -ne 112 ] && { list="$list $(printf 0x%02x $a)"; n=$((n + 1)); }
        a=$((a + 1))
    done
    echo "$list 0x7f"
}
# The program's user-space instructions on a bus of K chips, plain: the
# exerciser at 0x7f for N transfers, or bench/bus_load's N byte-data writes
# to every chip at once through the all-call address (0x70):
# chips_run K N exerciser|allcall
chips_run() {
    local k=$1 n=$2 what=$3
    local program=("$S/bin/pca9685-exercise") stop=$n
    [ "$what" = allcall ] && program=("$B/bench/bus_load" "$n" 0x70) stop=0
    (export VPCA9685_VIEW=0 VPCA9685_SUMMARY= VPCA9685_PACED=0 VPCA9685_CHIPS="$(chips_on "$k")" \
         VPCA9685_STOP_AFTER=$stop
     program_instructions "$S/bin/pca9685-virtual" --shim "$VPCA" -- valgrind --tool=callgrind \
         --callgrind-out-file=/dev/null "${program[@]}")
}
CHIPS="1 2 16 62"
MODES="plain trace state both recorded"
few=$((STARTUP + 10000))
many=$((STARTUP + 110000))

# The readers, each a label and a command on one pass's trace.
on_virtual_chip --unpaced --trace "$dir/pass.trace" --stop-after $((STARTUP + PASS))
lines=$(wc -l <"$dir/pass.trace")
bytes=$(stat -c %s "$dir/pass.trace")
# The pass's last whole second of bus time, for a window at its end.
late=$(($(tail -1 "$dir/pass.trace" | cut -d' ' -f1) / 1000000000 - 1))
cat >"$dir/readers" <<EOF_READERS
\`fgets\` and \`strtoul\`|$B/bench/parse_floor $dir/pass.trace
the readers' trace reader alone (\`bench/trace_parse\`)|$B/bench/trace_parse $dir/pass.trace
\`pca9685-plot\`|$S/bin/pca9685-plot $dir/pass.trace $dir/pass.svg
\`pca9685-vcd\`, sixteen outputs|$S/bin/pca9685-vcd $dir/pass.trace $dir/pass.vcd
\`pca9685-vcd\`, one output|$S/bin/pca9685-vcd --channels 6 $dir/pass.trace $dir/led6.vcd
\`pca9685-vcd --from 0 --to 1\`|$S/bin/pca9685-vcd --from 0 --to 1 $dir/pass.trace $dir/first.vcd
\`pca9685-vcd --from $late --to $((late + 1))\`, the pass's last second|$S/bin/pca9685-vcd --from $late --to $((late + 1)) $dir/pass.trace $dir/last.vcd
\`pca9685-check\`, four rules (\`--servo 0-15:0-4000 --frequency 250-350 --no-cut --end 12-15:off\`)|$S/bin/pca9685-check $dir/pass.trace --servo 0-15:0-4000 --frequency 250-350 --no-cut --end 12-15:off
\`pca9685-check\`, the same across \`--oscillator 23e6-27e6\`|$S/bin/pca9685-check $dir/pass.trace --servo 0-15:0-4000 --frequency 250-350 --no-cut --end 12-15:off --oscillator 23e6-27e6
EOF_READERS
readers=$(wc -l <"$dir/readers")

if [ -n "$against" ]; then
    echo "== the tree at $against: building it"
    git -C . archive --format=tar --prefix=old/ "$against" | tar -x -C "$dir"
    old=$dir/old-build
    cmake -S "$dir/old" -B "$old" -DCMAKE_BUILD_TYPE=Release -DEXERCISER_TESTS=OFF >/dev/null
    cmake --build "$old" -j "$(nproc)" >/dev/null
    cmake --install "$old" --prefix "$old/stage" >/dev/null
    against_stop=$((STARTUP + 2 * PASS))
    # User-space instructions of start-up and 2 passes on the stage $1.
    # A tree whose pca9685-virtual is the supervisor (an ELF) runs the
    # program through it; an older one's was a script that preloaded the
    # chip into the program itself.
    instructions_of() {
        local preload
        preload=$(echo "$1"/lib/*/pca9685-exercise/libvpca9685.so)
        (export VPCA9685_VIEW=0 VPCA9685_SUMMARY='' VPCA9685_PACED=0 VPCA9685_STOP_AFTER="$against_stop"
        if [ "$(head -c 4 "$1/bin/pca9685-virtual")" = $'\x7fELF' ]; then
            program_instructions "$1/bin/pca9685-virtual" --shim "$preload" -- valgrind --tool=callgrind \
                --callgrind-out-file=/dev/null "$1/bin/pca9685-exercise"
        else
            LD_PRELOAD="$preload" instructions "$1/bin/pca9685-exercise"
        fi)
    }
fi

echo "== counts (callgrind, strace) and unpaced traces, up to $(nproc) side by side"
for kind in driver floor; do
    for n in 1000 101000; do job "update-$kind-$n" instructions "$B/bench/update_count" $kind $n; done
done
for v in program bytewise block; do
    for hz in $CLOCKS; do job "report-$v-$hz" variant_report $v $hz; done
done
# The recorder's trace takes its times from the monotonic clock, and the
# digits of a time cost instructions to write: its count moves a little with
# how fast the run went, and is taken RUNS times.
mode_rounds() { [ "$1" = recorded ] && seq "$RUNS" || echo 1; }
for mode in $MODES; do
    for n in $few $many; do
        job "mode-$mode-$n-strace" mode_run $mode $n strace
        for k in $(mode_rounds $mode); do job "mode-$mode-$n-callgrind-$k" mode_run $mode $n callgrind; done
    done
done
for n in $few $many; do job "supervisor-trace-$n" mode_run trace $n supervisor; done
for k in $CHIPS; do
    for n in $few $many; do job "chips-$k-$n" chips_run "$k" $n exerciser; done
    for n in 1000 11000; do job "allcall-$k-$n" chips_run "$k" $n allcall; done
done
# The readers on the same transfers (the exerciser's first $many) traced on
# a bus of one chip and of 62: every chip, and the exerciser's alone.
for k in 1 62; do
    VPCA9685_CHIPS="$(chips_on $k)" on_virtual_chip --unpaced --trace "$dir/chips-$k.trace" --stop-after $many
done
chip_readers() {
    cat <<EOF_CHIP_READERS
\`pca9685-plot\`|$S/bin/pca9685-plot $dir/chips-\$k.trace $dir/chips-\$k.svg|$S/bin/pca9685-plot --chip 0x7f $dir/chips-\$k.trace $dir/chips-\$k.svg
\`pca9685-vcd\`|$S/bin/pca9685-vcd $dir/chips-\$k.trace $dir/chips-\$k.vcd|$S/bin/pca9685-vcd --chip 0x7f $dir/chips-\$k.trace $dir/chips-\$k.vcd
\`pca9685-check\` (\`--servo 0-15:0-4000 --no-cut\`)|$S/bin/pca9685-check $dir/chips-\$k.trace --servo 0-15:0-4000 --no-cut|$S/bin/pca9685-check --chip 0x7f $dir/chips-\$k.trace --servo 0-15:0-4000 --no-cut
EOF_CHIP_READERS
}
i=0
while IFS='|' read -r label every one; do
    i=$((i + 1))
    for k in 1 62; do
        job "chip-reader-$i-$k-every" instructions $(k=$k; eval echo "$every")
        job "chip-reader-$i-$k-one" instructions $(k=$k; eval echo "$one")
    done
done < <(chip_readers)
for k in $CHIPS; do
    for n in $few $many; do job "chips-$k-$n" chips_run "$k" $n exerciser; done
    for n in 1000 11000; do job "allcall-$k-$n" chips_run "$k" $n allcall; done
done
# Where a plain transfer's instructions go: the parts of the profile.
plain_parts() {
    (export VPCA9685_VIEW=0 VPCA9685_SUMMARY= VPCA9685_PACED=0 VPCA9685_STOP_AFTER="$1"
     "$S/bin/pca9685-virtual" --shim "$VPCA" -- valgrind --tool=callgrind \
         --callgrind-out-file="$dir/parts-$1.out" "$S/bin/pca9685-exercise" >/dev/null 2>&1)
    callgrind_annotate --inclusive=no --threshold=100 "$dir/parts-$1.out" | awk -f bench/transfer_parts.awk
}
for n in $few $many; do job "parts-$n" plain_parts $n; done
# Their table, largest first: the difference of the two runs a transfer.
parts_table() {
    join <(sort "$dir/jobs/parts-$few") <(sort "$dir/jobs/parts-$many") |
        awk -v n=$((many - few)) '
            BEGIN {
                w["program"] = "the program, its bus library and libi2c"
                w["call"] = "the interposed `ioctl`, the descriptor'"'"'s look-up and the program'"'"'s memory window"
                w["kernel"] = "i2c-dev'"'"'s checks and copies, and the SMBus emulation (`kernel/`)"
                w["controller"] = "the controller: the command'"'"'s clock, pacing and count"
                w["transaction"] = "the transaction on the shared chip: the lock, the copy brought up to date, the store into the spare slot"
                w["model"] = "the chip model, byte by byte (`model/`)"
                w["other"] = "the C library (the clock) and the rest"
            }
            { d = ($3 - $2) / n; if (d >= 0.5) { v[$1] = d; t += d } }
            END {
                for (p in v) printf "%d|%s\n", v[p] + 0.5, w[p]
                printf "%d|total\n", t + 0.5 > "/dev/stderr"
            }' 2>"$dir/parts-total" | sort -t'|' -k1,1nr | while IFS='|' read -r i words; do
                echo "| $words | $(thousands "$i") |"
            done
    echo "| total | $(thousands "$(cut -d'|' -f1 "$dir/parts-total")") |"
}
r=0
while IFS='|' read -r label cmd; do
    r=$((r + 1))
    # shellcheck disable=SC2086
    job "reader-$r" instructions $cmd
done <"$dir/readers"
if [ -n "$against" ]; then
    job against-old instructions_of "$old/stage"
    job against-new instructions_of "$S"
fi
jobs_done

driver=$(( ($(result update-driver-101000) - $(result update-driver-1000)) / 100000 ))
floor=$(( ($(result update-floor-101000) - $(result update-floor-1000)) / 100000 ))
echo "one channel update: pca_setpwm $driver instructions, floor $floor"
for v in program bytewise block; do
    for hz in $CLOCKS; do result "report-$v-$hz" >"$dir/report-$v-$hz"; done
done
for v in program bytewise; do
    for hz in $CLOCKS; do
        [ "$(pass_field "$dir/report-$v-$hz" 2 bus_ns)" = "$(figure pass_ns_$hz)" ] || {
            echo "bench: FAIL: the $v's pass 2 at $(clock_name $hz) took $(pass_field "$dir/report-$v-$hz" 2 bus_ns) ns" \
                "of bus time, not the computed pass's $(figure pass_ns_$hz) ns"
            exit 1
        }
    done
done
cmp -s <(pass_field "$dir/report-program-100000" 2 digest) <(pass_field "$dir/report-bytewise-100000" 2 digest) ||
    { echo "bench: FAIL: Python byte-wise traffic differs from the program's"; exit 1; }
echo "Python byte-wise makes the program's traffic, transfer for transfer (equal pass digests)"
# Each mode's instructions a transfer, one a line, and its system calls
# over the many-few transfers.
for mode in $MODES; do
    for k in $(mode_rounds $mode); do
        echo $(( ($(result mode-$mode-$many-callgrind-$k) - $(result mode-$mode-$few-callgrind-$k)) / (many - few) ))
    done >"$dir/mode-$mode-instructions"
    calls=$(( $(result mode-$mode-$many-strace) - $(result mode-$mode-$few-strace) ))
    echo $((calls < 0 ? 0 : calls)) >"$dir/mode-$mode-calls"
done
plain=$(cat "$dir/mode-plain-instructions")
# A transfer on a bus of K chips, and an all-call write reaching all K.
for k in $CHIPS; do
    echo "$k $(( ($(result chips-$k-$many) - $(result chips-$k-$few)) / (many - few) ))" \
        "$(( ($(result allcall-$k-11000) - $(result allcall-$k-1000)) / 10000 ))"
done >"$dir/chips"
supervisor_trace=$(( ($(result supervisor-trace-$many) - $(result supervisor-trace-$few)) / (many - few) ))
echo "the virtual chip a transfer: $(for mode in $MODES; do printf '%s %s, ' $mode "$(span "$dir/mode-$mode-instructions" %d)"; done |
    sed 's/, $//') instructions"
# The PWM period, from the prescale the program wrote at start-up.
prescale=$(awk '$2 == "I" && $3 == "ok" && $6 == "fe" { print $7; exit }' "$dir/pass.trace")
oscillator=$(sed -n '1s/.*oscillator_hz=\([0-9]*\).*/\1/p' "$dir/pass.trace")
period_ns=$(awk -v p=$((16#$prescale)) -v o="$oscillator" 'BEGIN { printf "%.1f", 4096 * (p + 1) * 1e9 / o }')

clocks="1000000 400000"
[ $quick -eq 1 ] || clocks="$clocks 100000"
echo "== paced: $RUNS passes at each of $(for hz in $clocks; do printf '%s, ' "$(clock_name $hz)"; done | sed 's/, $//'), side by side" \
    "(about $(awk -v ns="$(figure pass_ns_${clocks##* })" 'BEGIN { printf "%.0f", ns / 1e9 }') s)"
pids=()
for hz in $clocks; do
    for i in $(seq "$RUNS"); do
        run_traced "$hz" 1 1 "$dir/paced-$hz-$i" &
        pids+=($!)
    done
done
for p in "${pids[@]}"; do wait "$p"; done
for hz in $clocks; do
    : >"$dir/paced-wall-$hz"
    : >"$dir/paced-agree-$hz"
    for i in $(seq "$RUNS"); do
        "$B/bench/pass_report" "$dir/paced-$hz-$i" >"$dir/paced-report"
        rm -f "$dir/paced-$hz-$i"
        wall=$(pass_field "$dir/paced-report" 1 wall_ns)
        echo "$wall" >>"$dir/paced-wall-$hz"
        awk -v w="$wall" -v b="$(pass_field "$dir/paced-report" 1 bus_ns)" 'BEGIN { print 100 * (w - b) / b }' \
            >>"$dir/paced-agree-$hz"
    done
    awk -v c="$(figure pass_ns_$hz)" '{ print 100 * ($1 - c) / c }' "$dir/paced-wall-$hz" >"$dir/paced-excess-$hz"
    echo "$(clock_name $hz): $(range "$dir/paced-wall-$hz" %.3f 1e-9) s, $(signed_range "$dir/paced-excess-$hz" %+.2f) %" \
        "over the computed $(awk -v ns="$(figure pass_ns_$hz)" 'BEGIN { printf "%.3f", ns / 1e9 }') s"
done

echo "== times, $RUNS runs each, one at a time"
for i in $(seq "$RUNS"); do
    $B/bench/channel_update_bench --benchmark_out="$dir/gb.json" --benchmark_out_format=json \
        --benchmark_time_unit=ns >/dev/null 2>&1
    awk -F'[:,]' '/"name"/ { gsub(/[ "]/, "", $2); name = $2 }
        /"real_time"/ { ns[name] = $2 + 0 }
        /"time_unit"/ && $2 !~ /"ns"/ { print "bench: Google Benchmark gave " $2 > "/dev/stderr"; exit 1 }
        END { print ns["BM_pca_setpwm"], ns["BM_floor"] }' "$dir/gb.json" >>"$dir/gb"
done
cut -d' ' -f1 "$dir/gb" >"$dir/gb-driver"
cut -d' ' -f2 "$dir/gb" >"$dir/gb-floor"
quotients "$dir/gb-driver" "$dir/gb-floor" >"$dir/gb-ratio"
echo "one channel update: pca_setpwm $(range "$dir/gb-driver" %.1f) ns, floor $(range "$dir/gb-floor" %.1f) ns," \
    "$(range "$dir/gb-ratio" %.2f)x"
# CPU a pass: start-up and 2 passes, halved; the variants in turn.
for i in $(seq "$RUNS"); do
    for v in program bytewise block; do
        # shellcheck disable=SC2046
        cpu_time on_virtual_chip --unpaced --stop-after "$(variant_stop $v)" -- $(variant_command $v) |
            awk '{ print $1 / 2 }' >>"$dir/cpu-$v"
    done
    cpu_time /usr/bin/python3 -c 'import smbus2' >>"$dir/cpu-python"
done
quotients "$dir/cpu-bytewise" "$dir/cpu-program" >"$dir/cpu-bytewise-ratio"
# One command's bus shared: one process making SHARED transfers, then eight
# making an eighth each, side by side; transfers a CPU-second of each.
SHARED=400000
for i in $(seq "$RUNS"); do
    shared_bus_cpu 1 $SHARED | awk -v n=$SHARED '{ print n / $1 / 1e6 }' >>"$dir/shared-1"
    shared_bus_cpu 8 $((SHARED / 8)) | awk -v n=$SHARED '{ print n / $1 / 1e6 }' >>"$dir/shared-8"
done
quotients "$dir/shared-8" "$dir/shared-1" >"$dir/shared-ratio"
echo "one bus: $(range "$dir/shared-1" %.2f) M transfers a CPU-second for one process," \
    "$(range "$dir/shared-8" %.2f) M for eight ($(range "$dir/shared-ratio" %.2f)x)"
for v in program bytewise block; do
    for hz in $CLOCKS; do
        awk -v ns="$(pass_field "$dir/report-$v-$hz" 2 bus_ns)" '{ print $1 / (ns / 1e9) }' "$dir/cpu-$v" \
            >"$dir/cpu-bus-$v-$hz"
    done
done
echo "CPU a pass: the program $(range "$dir/cpu-program" %.1f 1e3) ms, Python byte-wise $(range "$dir/cpu-bytewise" %.3f) s," \
    "a block an update $(range "$dir/cpu-block" %.3f) s"
# The readers' rates, each reader in turn.
for i in $(seq "$RUNS"); do
    r=0
    while IFS='|' read -r label cmd; do
        r=$((r + 1))
        # shellcheck disable=SC2086
        wall_time $cmd | awk -v b="$bytes" '{ print b / $1 / 1e6 }' >>"$dir/rate-$r"
    done <"$dir/readers"
done
echo "readers: $(for r in $(seq "$readers"); do printf '%s, ' "$(range "$dir/rate-$r" %.0f)"; done | sed 's/, $//') MB/s"
"$S/bin/pca9685-vcd" --channels 6 "$dir/pass.trace" "$dir/led6.vcd"
"$S/bin/pca9685-vcd" --bus --to 1 "$dir/pass.trace" "$dir/bus.vcd"
for i in $(seq "$RUNS"); do
    wall_time sigrok-cli -I vcd:downsample=8 -i "$dir/led6.vcd" -P pwm:data=LED6 -A pwm=duty-cycle >>"$dir/sigrok-pwm8"
    wall_time sigrok-cli -I vcd -i "$dir/led6.vcd" -P pwm:data=LED6 -A pwm=duty-cycle >>"$dir/sigrok-pwm"
    wall_time sigrok-cli -I vcd -i "$dir/bus.vcd" -P i2c:scl=SCL:sda=SDA -A i2c=addr-data >>"$dir/sigrok-i2c"
done
echo "sigrok: pwm $(range "$dir/sigrok-pwm8" %.2f) s with downsample=8, $(range "$dir/sigrok-pwm" %.1f) s without;" \
    "i2c $(range "$dir/sigrok-i2c" %.2f) s"
if [ -n "$against" ]; then
    against_runs=7
    # CPU (user + system) of one run on the stage $1, a pass.
    cpu_of() { S=$1 cpu_time on_virtual_chip --unpaced --stop-after "$against_stop" | awk '{ print $1 / 2 }'; }
    for i in $(seq $against_runs); do
        cpu_of "$old/stage" >>"$dir/cpu-old"
        cpu_of "$S" >>"$dir/cpu-new"
    done
    quotients "$dir/cpu-new" "$dir/cpu-old" >"$dir/cpu-against-ratio"
    echo "CPU a pass: $against $(range "$dir/cpu-old" %.1f 1e3) ms, this tree $(range "$dir/cpu-new" %.1f 1e3) ms"
    # Paced, both trees at once, so that the machine's delays fall on both
    # alike: RUNS passes of each at 100 kHz, side by side.
    echo "== paced against $against: $RUNS passes of each tree at 100 kHz, side by side (about 94 s)"
    pids=()
    for i in $(seq "$RUNS"); do
        S=$old/stage run_traced 100000 1 1 "$dir/against-old-$i" &
        pids+=($!)
        run_traced 100000 1 1 "$dir/against-new-$i" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    for tree in old new; do
        for i in $(seq "$RUNS"); do
            "$B/bench/pass_report" "$dir/against-$tree-$i" >"$dir/paced-report"
            rm -f "$dir/against-$tree-$i"
            awk -v c="$(figure pass_ns_100000)" -v w="$(pass_field "$dir/paced-report" 1 wall_ns)" \
                'BEGIN { print 100 * (w - c) / c }'
        done >"$dir/against-paced-$tree"
    done
    echo "paced at 100 kHz: $against $(signed_range "$dir/against-paced-old" %+.2f) %," \
        "this tree $(signed_range "$dir/against-paced-new" %+.2f) % over the computed pass"
fi

# The page.
ms() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }   # ns as s
us() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e3 }'; }   # ns as µs
pass_s=$(ms "$(figure pass_ns_100000)")
per_transfer() { awk -v i="$1" -v n="$2" 'BEGIN { print i / n }'; }
writes=$(thousands "$(figure pass_writes)")
updates=$(thousands "$(figure pass_channel_updates)")
mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
period_us=$(awk -v p="$period_ns" 'BEGIN { printf "%.1f", p / 1e3 }')
half_written2=$(pass_field "$dir/report-program-100000" 2 half_written_updates)
half_written1=$(pass_field "$dir/report-program-100000" 1 half_written_updates)
if [ -n "$against" ]; then
    old_rev="\`$(git rev-parse --short "$against")\` ($(git log -1 --format=%cs "$against"))"
    old_cpu=$(range "$dir/cpu-old" %.1f 1e3)
    new_cpu=$(range "$dir/cpu-new" %.1f 1e3)
    median_ratio=$(awk -v o="$(median "$dir/cpu-old")" -v n="$(median "$dir/cpu-new")" 'BEGIN { printf "%.2f", n / o }')
    old_instructions=$(thousands "$(per_transfer "$(result against-old)" "$against_stop")")
    new_instructions=$(thousands "$(per_transfer "$(result against-new)" "$against_stop")")
    instructions_ratio=$(awk -v o="$(result against-old)" -v n="$(result against-new)" 'BEGIN { printf "%.2f", n / o }')
fi
page=$dir/page
{
    echo
    echo "$made"
    echo
    cat <<EOF
\`\`\`sh
scripts/bench.sh                 # this part ($FULL_RUNS runs of each time; $FULL_RUNS paced passes at each bus clock, side by side)
scripts/bench.sh --quick         # $QUICK_RUNS runs of each time, and no paced pass at 100 kHz ($pass_s s)
scripts/bench.sh --against REV   # and the virtual chip a pass against the tree at commit REV, in one run
scripts/soak.sh                  # the soak, below
\`\`\`

## One channel update

From \`pca_setpwm\` through the bus library and libi2c to the point where the \`I2C_SMBUS\` ioctl
would enter the kernel (a counting stub takes it), against the floor: a hand-written loop that
computes the same four register addresses and values and makes the same four
\`wiringPiI2CWriteReg8\` calls on \`i2c_Fd\`. Times: \`bench/channel_update_bench\` (Google
Benchmark, wall time an update, one process a run, $RUNS runs); instructions: \`bench/update_count\`
under callgrind, the difference of 101,000 and 1,000 updates.

| | Google Benchmark, ns ($RUNS runs) | callgrind, instructions |
|---|---|---|
| \`pca_setpwm\` | $(range "$dir/gb-driver" %.1f) | $driver |
| floor | $(range "$dir/gb-floor" %.1f) | $floor |
| ratio | $(range "$dir/gb-ratio" %.2f)× (each run's two) | $(awk -v d="$driver" -v f="$floor" 'BEGIN { printf "%.2f", d / f }')× |

Goal: within 1.1×. \`pca_setpwm\` is flattened (its four \`pca_write\` calls inlined) and the driver
is compiled as for a PIE; what is left is the call into \`pca_setpwm\` itself and its channel check.

## The bus's limit

An SMBus write-byte-data transaction takes 27 SCL periods, a read-byte-data 36 and a repeated
START, each with the bus free time, the START's hold and the STOP of its speed mode (tBUF +
tHD;STA + tLOW + tSU;STO: $(for hz in $CLOCKS; do
        awk -v w="$(figure write_ns_$hz)" -v hz=$hz 'BEGIN { printf "%.3g µs", (w - 27e9 / hz) / 1e3 }'
        case $hz in 100000) printf ' standard, ' ;; 400000) printf ' fast, ' ;; *) printf ' fast-mode plus at 1 MHz' ;; esac
    done); a repeated START tLOW + tSU;STA + tHD;STA more). One pass is $writes writes
($updates channel updates) and $(figure pass_reads) reads, after $STARTUP start-up transfers:
\`bench/pass_figures\` counts them by running the program's own start-up and pass through its bus library and libi2c down to a
stubbed kernel, and works out the bus time a pass takes; the scripts and the package check read the
figures from it.

| SCL | write | read | pass (byte-wise) | program CPU / bus time ($RUNS runs) | paced virtual controller, one pass ($RUNS runs) |
|---|---|---|---|---|---|
EOF
    for hz in $CLOCKS; do
        if [ -f "$dir/paced-wall-$hz" ]; then
            paced="$(range "$dir/paced-wall-$hz" %.3f 1e-9) s ($(signed_range "$dir/paced-excess-$hz" %+.2f) %)"
        else
            paced="not measured in this run (\`--quick\`)"
        fi
        echo "| $(clock_name $hz) | $(us "$(figure write_ns_$hz)") µs | $(us "$(figure read_ns_$hz)") µs |" \
            "$(ms "$(figure pass_ns_$hz)") s | $(range "$dir/cpu-bus-program-$hz" %.5f) | $paced |"
    done
    agree=$(cat "$dir"/paced-agree-* | awk '{ a = $1 < 0 ? -$1 : $1 } NR == 1 || a > m { m = a } END { printf "%.3f", m }')
    cat <<EOF

CPU a pass: $(range "$dir/cpu-program" %.1f 1e3) ms ($RUNS runs), for the program, its bus library and libi2c, and the
virtual chip behind \`/dev/i2c-1\` together (the installed binary, unpaced, start-up and 2 passes,
halved; user + system time). A transfer through \`ioctl\` makes no system call: each open file's
state is mapped from its memfd, and \`read\` and \`write\` on the bus make one \`lseek\`, the proof
that the descriptor is still the bus. The paced column is the wall time of a pass, against the
computed one in brackets. It equals the pass's bus time in the trace (to $agree % at most in this
run's passes), which takes in every wake-up of the pacing that came a millisecond or more late as
the wait it was: a board's scheduler makes its program late in the same way, and the bus idles
meanwhile. The $RUNS passes at each clock ran side by side, each asleep nearly all the time (its CPU
/ bus time is the column before), and nothing else of this script ran meanwhile.

## What the virtual chip costs a transfer

In each of its modes: the installed program, unpaced; callgrind's user-space instructions and
strace's system calls, the difference of runs of $(thousands $few) and $(thousands $many) transfers.

| mode | instructions a transfer | × plain | system calls a transfer |
|---|---|---|---|
EOF
    n=$((many - few))
    for mode in $MODES; do
        calls=$(cat "$dir/mode-$mode-calls")
        case $mode in
            plain) label=plain note= ;;
            trace) label="with a trace" note= ;;
            state) label="with \`--state FILE\`" note= ;;
            both) label="state and trace" note= ;;
            recorded) label="plain, recorded (the recorder in front of the chip)"
                note=" (none of the recorder's own: it hands each transfer to the supervisor through the shared memory; a read or write, not an \`ioctl\`, adds the descriptor's \`fstat\`)" ;;
        esac
        f=$dir/mode-$mode-instructions
        if [ "$(wc -l <"$f")" -eq 1 ]; then
            i=$(thousands "$(cat "$f")") x=$(awk -v i="$(cat "$f")" -v p="$plain" 'BEGIN { printf "%.2f", i / p }')
        else
            lo=$(sort -n "$f" | head -1) hi=$(sort -n "$f" | tail -1)
            i="$(thousands "$lo")$([ "$lo" = "$hi" ] || echo "–$(thousands "$hi")") ($(wc -l <"$f") runs)"
            x=$(span "$f" %.2f "$(awk -v p="$plain" 'BEGIN { print 1 / p }')")
        fi
        awk -v l="$label" -v i="$i" -v x="$x" -v c="$calls" -v n=$n -v note="$note" \
            'BEGIN { r = c / n; if (r == int(r)) r = sprintf("%d", r); else { r = sprintf("%.5f", r); sub(/0+$/, "", r) }
                printf "| %s | %s | %s | %s%s |\n", l, i, x, r, note }'
    done
    cat <<EOF

The program's instructions are its own process's alone: with a trace, the supervisor formats and
writes the lines, $(thousands "$supervisor_trace") instructions a transfer in its own process
(callgrind on the supervisor alone), and the program hands each transfer over through the shared
memory without a system call. The system calls are the supervisor's and the program's together
(\`strace -f\`): with a trace, the supervisor's writes of its 64 KiB blocks. A transfer holds the
program's signals off (it is uninterruptible, as the kernel's is) only once the program has a
signal handler of its own, at two system calls a transfer; the exerciser has none.

**One bus for a command.** Every process of a command transfers on one chip, under one lock in the
shared memory. \`bench/bus_load\` makes byte-data writes as fast as it can: one process making
$(thousands $SHARED), then eight side by side making an eighth each, on this machine's
$(nproc) CPUs; transfers a CPU-second (user and system, the supervisor's and every process's), $RUNS runs:

| processes | M transfers a CPU-second | × one |
|---|---|---|
| 1 | $(range "$dir/shared-1" %.2f) | 1 |
| 8 | $(range "$dir/shared-8" %.2f) | $(range "$dir/shared-ratio" %.2f) |

Each transaction of a process brings its copy of the chip up to the shared one when another process
stored since (a decode of the slot), and stores it into the spare slot; a waiter asks for the next
turn and sleeps on the lock's futex.

The recorder's trace takes its times from the monotonic clock, and a time's digits cost
instructions to write: its count moves a little with how fast the run went, and is given as the
range over the runs. A trace line is formatted straight into the writer's block, without printf or
an allocation. The chip lives in a shared mapping in every mode (a memfd, or the state file) under
a lock kept in it: a transaction copies the chip in only when another process stored one since, and
stores it into the spare copy (its checksum is written once, when the command ends). A plain
transfer's instructions go (callgrind's functions, the same difference of runs, each function to its
part by its name):

| part | instructions a transfer |
|---|---|
$(parts_table)

The goal of 600 a plain transfer is not met: every part is of the same order, so no one change
reaches it. What would: a chip whose state has one fixed layout on every architecture, worked on in
place in the spare slot (no copy of the chip a transaction, in or out), and a lean path from the
interposed \`ioctl\` through i2c-dev's checks to the chip for the SMBus byte and word transfers that
most programs make.

## On a bus of several chips

The exerciser (at 0x7f) on a bus of 1, 2, 16 and 62 chips (\`--chip\`: 0x7f and the rest from 0x40
up, 0x70 left free), plain; and \`bench/bus_load\`'s byte-data writes to the all-call address, 0x70,
which every chip answers at power-on, so that each write reaches all of them. The program's
user-space instructions (callgrind), the difference of runs of $(thousands $few) and
$(thousands $many) transfers, and of 1,000 and 11,000 all-call writes:

| chips on the bus | instructions a transfer | × one chip | instructions an all-call write | × one chip's |
|---|---|---|---|---|
$(awk 'NR == 1 { t = $2; a = $3 } { printf "| %d | %d | %.2f | %d | %.2f |\n", $1, $2, $2 / t, $3, $3 / a }' "$dir/chips")

The readers on the same transfers (the exerciser's first $(thousands $many)) traced on a bus of one
chip and of 62, their instructions (callgrind) for every chip on the trace, and for the
exerciser's chip alone (\`--chip 0x7f\`):

| reader | 1 chip | 62 chips, every one | × | 62 chips, \`--chip 0x7f\` | × |
|---|---|---|---|---|---|
$(i=0; while IFS='|' read -r label every one; do
    i=$((i + 1))
    a=$(result chip-reader-$i-1-every) b=$(result chip-reader-$i-62-every) c=$(result chip-reader-$i-62-one)
    awk -v l="$label" -v a="$a" -v b="$b" -v c="$c" 'BEGIN { printf "| %s | %.0f M | %.0f M | %.2f | %.0f M | %.2f |\n", l, a / 1e6, b / 1e6, b / a, c / 1e6, c / a }'
done < <(chip_readers))

Replayed, a chip the trace's transfers never reach costs nothing an event (the replay, the export
and the check work only on the chips a transfer reached or whose counter runs); what grows with
the chips drawn is the drawing: 16 lanes a chip in the plot, every chip's scope and first levels
in the export.

A transfer costs the same whatever the chips on the bus: who answers at each address is looked up
(a mask of chips an address), and a transaction stores only the chips it reached and those the
one before it reached. An all-call write costs less than the sum of the chips it reaches: each
chip takes the bytes and is stored, but the rest of the transfer (the call, i2c-dev's checks, the
lock) is paid once.

## The readers

The readers read a trace once, a block at a time, and parse each line in place; its end comes from
its last line, read from the file's end (a pipe or a FIFO is first copied into an unnamed temporary
file, which is then read in the same way). The replay tells the lanes and the pins only of the
channels a transfer changed. On one pass's trace ($(thousands "$lines") lines, $mb MB), against the same lines
read with \`fgets\` and parsed with \`strtoul\` (\`bench/parse_floor\`), and the readers' own trace reader
alone (\`bench/trace_parse\`: what is left of a reader's figure is the replay and its own work); the
rates are the file's size over the wall time, each reader run in turn, $RUNS rounds:

| reader | instructions a line | × \`fgets\` and \`strtoul\` | MB/s ($RUNS runs) |
|---|---|---|---|
EOF
    r=0
    floor_i=
    while IFS='|' read -r label cmd; do
        r=$((r + 1))
        i=$(result "reader-$r")
        [ -n "$floor_i" ] || floor_i=$i
        awk -v l="$label" -v i="$i" -v f="$floor_i" -v t="$(thousands "$(awk -v i="$i" -v n="$lines" 'BEGIN { print i / n }')")" \
            -v rate="$(range "$dir/rate-$r" %.0f)" 'BEGIN { printf "| %s | %s | %.2f | %s |\n", l, t, i / f, rate }'
    done <"$dir/readers"
    count_ns=$(awk -v p="$period_ns" 'BEGIN { printf "%.0f", p / 4096 }')
    cat <<EOF

\`pca9685-vcd --to T\` stops reading at T. A window late in a trace costs the replay of everything
before it (the chip's state there comes from every write before): the pass's last second costs
$(awk -v a="$(result "reader-7")" -v b="$(result "reader-6")" 'BEGIN { printf "%.0f", a / b }') times its first. The check reads the trace once and needs no end first, so
a pipe is read as it comes. Across a range it runs the periods at both ends and follows each
channel's counts between them.

sigrok's decoders cost per sample. On the exports of that pass ($RUNS runs each, wall time): one output
(\`pca9685-vcd --channels 6\`) of the whole pass through the \`pwm\` decoder takes
$(range "$dir/sigrok-pwm8" %.2f) s with \`-I vcd:downsample=8\` (a PWM count is $count_ns ns, 8 of the export's 100 ns
samples: no edge is lost), $(range "$dir/sigrok-pwm" %.1f) s without; the bus's first second (\`pca9685-vcd --bus --to 1\`)
through the \`i2c\` decoder $(range "$dir/sigrok-i2c" %.2f) s.

## Against the same pattern in Python

\`bench/pattern_smbus2.py\` is the program's start-up and pattern written in Python with smbus2,
either byte-wise (one \`write_byte_data\` a register, as the program writes) or as one
auto-increment \`write_i2c_block_data\` a channel update (the register address and four bytes).
The program and both scripts run on the virtual chip, unpaced, start-up and two passes each; the
figures are pass 2's. CPU is user + system time of the whole process (interpreter, bus library and
virtual controller included) over the two passes, halved, the three in turn, $RUNS rounds; the pass
time and the PWM periods that start on a half-written count are from each run's trace, replayed
(\`bench/pass_report\`):

| | CPU a pass, s ($RUNS runs) | 100 kHz: pass, half-written periods | 400 kHz | 1 MHz |
|---|---|---|---|---|
EOF
    for v in program bytewise block; do
        case $v in program) label="the program" ;; bytewise) label="Python, byte-wise" ;; block) label="Python, a block an update" ;; esac
        printf '| %s | %s |' "$label" "$(range "$dir/cpu-$v" %.3f)"
        for hz in $CLOCKS; do
            printf ' %s s, %s |' "$(ms "$(pass_field "$dir/report-$v-$hz" 2 bus_ns)")" \
                "$(pass_field "$dir/report-$v-$hz" 2 half_written_periods)"
        done
        echo
    done
    cat <<EOF

The byte-wise script makes the program's traffic transfer for transfer (the script checks that the
two passes' digests are equal). One block an update takes $(awk -v b="$(pass_field "$dir/report-block-100000" 2 bus_ns)" \
        -v p="$(figure pass_ns_100000)" 'BEGIN { printf "%.2f", b / p }') of the byte-wise pass and leaves no half-written
count; the program's fixed traffic leaves that on the table. Python's CPU includes starting the
interpreter and importing smbus2 ($(range "$dir/cpu-python" %.0f 1e3) ms, $RUNS runs; halved with the rest); byte-wise it
spends $(range "$dir/cpu-bytewise-ratio" %.0f) times the program's CPU on the same traffic (each round's two). At 1 MHz, where
the bus is fastest, CPU / bus time is $(range "$dir/cpu-bus-program-1000000" %.4f) for the program,
$(range "$dir/cpu-bus-bytewise-1000000" %.3f) for Python byte-wise and $(range "$dir/cpu-bus-block-1000000" %.3f) a block an update.

## What the byte-wise writes cost

The controller takes each register at the STOP that ends its transaction, and a PWM period runs
with the counts latched when it starts. Between the STOPs of \`LEDn_OFF_L\` and \`LEDn_OFF_H\` the
channel holds the new low byte with the old high byte: 767 → 768 passes through 512, and 256 → 255
through 511. $half_written2 channel updates a pass do that ($half_written1 in the first, which starts from power-on
full-off): every off-count step across a multiple of 256 in the sweeps and ramps, and each sweep's
jump back from 3378 to 675. A period that starts in that window runs a wrong pulse: on a servo
channel, a twitch. Measured by replaying a trace of the installed program through the chip model
(\`bench/pass_report\`; the PWM counter starts when the first channel leaves full-off, after
start-up), against the updates × window / period ($period_us µs, from the prescale the program writes)
to be expected; the phase of the few windows against the period decides the rest:

| SCL | window (one write) | PWM periods a pass that start on a half-written count (first pass) | expected |
|---|---|---|---|
EOF
    for hz in $CLOCKS; do
        report=$dir/report-program-$hz
        awk -v name="$(clock_name $hz)" -v w="$(figure write_ns_$hz)" -v p2="$(pass_field "$report" 2 half_written_periods)" \
            -v p1="$(pass_field "$report" 1 half_written_periods)" -v u="$(pass_field "$report" 2 half_written_updates)" \
            -v period="$period_ns" 'BEGIN { printf "| %s | %.1f µs | %d (%d) | %.1f |\n", name, w / 1e3, p2, p1, u * w / period }'
    done
    cat <<EOF

A block write latches all four registers at one STOP and has none.

## Against an earlier tree

EOF
    if [ -n "$against" ]; then
        cat <<EOF
\`scripts/bench.sh --against REV\` builds the tree at commit REV as well and runs both in one run,
alternating, unpaced, start-up and 2 passes: against $old_rev, CPU a pass is $old_cpu ms
there and $new_cpu ms here ($against_runs runs each), ${median_ratio}× in the medians ($(range "$dir/cpu-against-ratio" %.2f)× run by
run), and user-space instructions a transfer $old_instructions against $new_instructions, ${instructions_ratio}× (callgrind).
Paced at 100 kHz, $RUNS passes of each tree side by side (so that the machine's delays fall on both
alike), a pass took $(signed_range "$dir/against-paced-old" %+.2f) % over the computed one there and
$(signed_range "$dir/against-paced-new" %+.2f) % here.
EOF
    else
        cat <<EOF
Not measured in this run: \`scripts/bench.sh --against REV\` builds the tree at commit REV as well
and sets the virtual chip's CPU and instructions a pass against it, both trees run in turn.
EOF
    fi
    echo
} >"$page"
costs_page_write bench "$page"
echo "wrote $costs_page (its part from scripts/bench.sh)"
