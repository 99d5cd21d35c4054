#!/usr/bin/env bash
# Remakes the pictures in docs/ from the installed program on the virtual
# controller: docs/one-pass.svg, the plot of start-up and one whole pass.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build bench
exerciser_bench_build

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(
    cd "$dir"
    VPCA9685_PACED=0 VPCA9685_SUMMARY= VPCA9685_TRACE=one-pass.trace \
        VPCA9685_STOP_AFTER=$(($(figure startup_transfers) + $(figure pass_transfers))) \
        LD_PRELOAD="$VPCA" "$S/bin/pca9685-exercise" >/dev/null
    "$S/bin/pca9685-plot" one-pass.trace one-pass.svg
)
mv "$dir/one-pass.svg" docs/one-pass.svg
echo "docs/one-pass.svg"
