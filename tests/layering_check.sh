#!/bin/sh
# The tree's dependencies run one way: each folder includes headers only
# from the folders below it, and the tools built on the model (the probe,
# the plot, the waveform export, the check) hold nothing of the preload: none of its
# code, no VPCA9685_ settings reader, no function it puts in the C
# library's place.
# usage: layering_check.sh SOURCE_DIR PROBE PLOT VCD CHECK
src=$1
shift
failed=0

# FOLDER: the folders its sources may include from (besides its own).
allowed() {
    case $1 in
        src|buslib) echo pca9685 ;;
        model) echo pca9685 model ;;
        preload) echo pca9685 model preload ;;
        options) echo options ;;
        plot|vcd|probe|check) echo "pca9685 model options $1" ;;
    esac
}
for folder in src buslib model preload options plot vcd probe check; do
    ok=$(allowed $folder)
    for file in "$src/$folder"/*.h "$src/$folder"/*.cpp; do
        [ -e "$file" ] || continue
        for inc in $(sed -n 's/^#include "\([a-z_0-9]*\)\/.*/\1/p' "$file" | sort -u); do
            case " $ok " in
                *" $inc "*) ;;
                *) echo "FAIL: $folder/$(basename "$file") includes from $inc/"; failed=1 ;;
            esac
        done
    done
done

for binary in "$@"; do
    name=$(basename "$binary")
    if nm -C "$binary" | grep -q 'vpca::'; then
        echo "FAIL: $name holds code of the preload (vpca::)"
        failed=1
    fi
    for f in nanosleep clock_nanosleep usleep sleep open open64 openat ioctl read write close wiringPiSetup; do
        if nm --defined-only "$binary" | grep -q " [TW] $f\$"; then
            echo "FAIL: $name defines $f, as the preload does"
            failed=1
        fi
    done
done
[ $failed -eq 0 ] && echo "layering: one way, and the tools free of the preload"
exit $failed
