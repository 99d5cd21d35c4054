#!/usr/bin/env bash
# A Node.js program on the i2c-bus package against the installed virtual
# chip: scripts/node_check.sh [STAGE]. Installs i2c-bus from the npm
# registry into build/node and builds its native part with node-gyp against
# the machine's Node.js headers (Debian: nodejs's /usr/include/node, or
# libnode-dev); then runs tests/programs/kernel_calls.js and checks what it
# saw against what a Raspberry Pi's kernel answers; and the npm pca9685
# driver on a bus of two boards (tests/programs/two_boards.js), each board
# left with the counts the driver computes for its pulse.
set -euo pipefail
cd "$(dirname "$0")/.."
stage=${1:-$PWD/build/native/stage}
node_dir=$PWD/build/node
mkdir -p "$node_dir"
if [ ! -e "$node_dir/node_modules/i2c-bus/build/Release/i2c.node" ] || [ ! -e "$node_dir/node_modules/pca9685" ]; then
    (cd "$node_dir" && npm install --no-audit --no-fund i2c-bus pca9685 &&
        cd node_modules/i2c-bus && npx --yes node-gyp rebuild --nodedir=/usr) >"$node_dir/build.log" 2>&1 ||
        { echo "cannot build i2c-bus: see $node_dir/build.log"; exit 1; }
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
NODE_PATH=$node_dir/node_modules VPCA9685_VIEW=0 VPCA9685_SUMMARY= \
    "$stage/bin/pca9685-virtual" --unpaced --trace "$dir/trace" -- node tests/programs/kernel_calls.js "$dir" >"$dir/out"
failed=0
for line in "scan 70" "mode1 11" "word 155" "i2cWrite 5" "i2cRead 4 0 0 0 8" "nack Remote I/O error" "file 6" \
    "node-stat true" "restart-mode1 1" "async-read 0"; do
    grep -qxF "$line" "$dir/out" || { echo "FAIL: wanted \"$line\""; failed=1; }
done
[ $failed -eq 0 ] && echo "node: i2c-bus on the virtual chip answers as on a Raspberry Pi ($(grep -c ' I ' "$dir/trace") transfers)"
cat "$dir/out"
# Two boards: 1 ms and 2 ms of a 50 Hz period (PRE_SCALE 121) are 204 and
# 409 counts as the driver rounds them.
NODE_PATH=$node_dir/node_modules VPCA9685_VIEW=0 "$stage/bin/pca9685-virtual" --unpaced --summary "$dir/summary" \
    --chip 0x40 --chip 0x41 -- node tests/programs/two_boards.js >"$dir/boards"
for line in "ok" "LED0 on=0 off=204" "LED0 on=0 off=409" "PRE_SCALE 121"; do
    grep -q "$line" "$dir/boards" "$dir/summary" || { echo "FAIL: two boards: wanted \"$line\""; failed=1; }
done
[ $failed -eq 0 ] && echo "node: the pca9685 driver drives two boards, each at its own address"
exit $failed
