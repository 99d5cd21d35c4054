#!/usr/bin/env bash
# Remakes the pictures in docs/ from the installed program on the virtual
# controller, and prints the figures the README gives of them:
#   docs/one-pass.svg        pca9685-plot of start-up and one whole pass
#   docs/pulseview-sweep.png PulseView (under Xvfb) on pca9685-vcd's export
#                            of 20 ms of the second pass, channels 0-11
# and pca9685-check's verdicts on the pass.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build bench docs
exerciser_bench_build

dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
cd "$dir"
STARTUP=$(figure startup_transfers) PASS=$(figure pass_transfers)
run() {  # run PASSES TRACE: start-up and whole passes, unpaced
    on_virtual_chip --unpaced --trace "$2" --stop-after $((STARTUP + $1 * PASS))
}
run 1 one-pass.trace
"$S/bin/pca9685-plot" one-pass.trace one-pass.svg
"$S/bin/pca9685-vcd" one-pass.trace pass.vcd
echo "a whole pass as VCD (start-up and one pass, all 16 outputs): $(stat -c %s pass.vcd) bytes"
"$S/bin/pca9685-vcd" one-pass.trace bus.vcd --bus --to 0.01
echo "the first 10 ms of the bus as VCD: $(stat -c %s bus.vcd) bytes"
# The verdicts on start-up and one pass: the summary lines (status 1, as
# the sweeps break a servo's range).
verdict() {
    "$S/bin/pca9685-check" one-pass.trace "$@" >verdict.txt || [ $? -eq 1 ]
    grep '^--' verdict.txt
}
verdict --servo 6-11:500-2500 --no-half-written --no-cut
verdict --servo 6-11:500-2500 --oscillator 27.024e6
verdict --servo 6-11:500-2500 --oscillator 23e6-27e6
verdict --no-half-written --oscillator 23e6-27e6
verdict --servo 6:500-2500
# sigrok's pwm decoder on LED6's pins over the pass: its periods outside
# 0.5-2.5 ms, 625 to 3125 counts of 4096 at 305.18 Hz.
"$S/bin/pca9685-vcd" one-pass.trace led6.vcd --channels 6
sigrok-cli -I vcd:downsample=8 -i led6.vcd -P pwm:data=LED6 -A pwm=duty-cycle |
    awk -F': ' '{ c = $2 / 100 * 4096; n++; out += c > 3125.01 || c < 624.99 }
        END { printf "sigrok, LED6: %d periods measured, %d outside 625-3125 counts\n", n, out }'

# 20 ms of the second pass, 1.3 s into it (a pass's bus time from
# pass_figures), LED6 in its sweep: PulseView in a fresh home (no earlier
# session), zoomed to fit.
run 2 two-passes.trace
from=$(awk -v ns="$(figure pass_ns_100000)" 'BEGIN { printf "%.3f", ns / 1e9 + 1.3 }')
to=$(awk -v f="$from" 'BEGIN { printf "%.3f", f + 0.02 }')
"$S/bin/pca9685-vcd" two-passes.trace sweep.vcd --channels 0-11 --from "$from" --to "$to"
echo "PulseView's picture: $from s to $to s of bus time"
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run
mkdir -p "$HOME/.config/sigrok" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[Settings]\nView_ZoomToFitAfterAcq=true\n' >"$HOME/.config/sigrok/PulseView.conf"
Xvfb :97 -screen 0 1000x720x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
DISPLAY=:97 pulseview -i sweep.vcd >pulseview.log 2>&1 &
sleep 6
DISPLAY=:97 import -window root pulseview-sweep.png
cd - >/dev/null
mv "$dir/one-pass.svg" docs/one-pass.svg
mv "$dir/pulseview-sweep.png" docs/pulseview-sweep.png
echo "docs/one-pass.svg docs/pulseview-sweep.png"
