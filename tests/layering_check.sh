#!/bin/bash
# The tree's dependencies run one way: each folder includes headers only
# from the folders below it (every folder with sources, the recorder, the
# benchmarks and the fuzzers among them), and the tools built on the model (the probe,
# the plot, the waveform export, the check) hold nothing of the preload: none of its
# code, no VPCA9685_ settings reader, no function it puts in the C
# library's place.
# The shim exports exactly the functions of the one list
# (interpose/interposed.h), and nothing of C++; the recorder exactly those
# the list gives both.
# usage: layering_check.sh SOURCE_DIR INTERPOSED_LIST PRELOAD RECORDER PROBE PLOT VCD CHECK
src=$1
interposed=$(awk 'NF { print $1 }' "$2")
both=$(awk '$2 == "both" { print $1 }' "$2")
preload=$3
recorder=$4
shift 4
failed=0

exports_as_listed() {
    local exported listed
    exported=$(nm -D --defined-only "$1" | awk '{ print $3 }' | sort)
    listed=$(echo "$2" | sort)
    if [ "$exported" != "$listed" ]; then
        echo "FAIL: $(basename "$1") exports other than interpose/interposed.h lists for it:"
        diff <(echo "$listed") <(echo "$exported") | sed -n 's/^[<>] /  /p' | head -20
        failed=1
    fi
}
exports_as_listed "$preload" "$interposed"
exports_as_listed "$recorder" "$both"

# FOLDER: the folders its sources may include from (besides its own). A
# folder of sources with no line here fails: every folder is held to one.
allowed() {
    case $1 in
        include|src|buslib) echo pca9685 ;;
        model) echo pca9685 model ;;
        kernel) echo kernel ;;
        options) echo options ;;
        settings) echo "pca9685 model settings" ;;
        # The command's bus: below the supervisor and the shim, above the model.
        virtual_bus) echo "pca9685 model settings virtual_bus" ;;
        # The shim serves the kernel's face over the command's bus; the
        # supervisor keeps the bus, knows the kernel's nodes, and never
        # includes the shim.
        # The calls both libraries put in the C library's place, over the
        # kernel's face; below the shim and the recorder, each a backend.
        interpose) echo "kernel interpose" ;;
        preload) echo "pca9685 model kernel settings virtual_bus interpose preload" ;;
        supervisor) echo "pca9685 model kernel settings virtual_bus supervisor" ;;
        # The recorder: the other backend, handing what it saw to the
        # supervisor through the command's bus.
        recorder) echo "model kernel virtual_bus interpose recorder" ;;
        plot|vcd|probe|check) echo "pca9685 model options $1" ;;
        # The benchmarks measure the program and the model; the fuzzers
        # drive the readers.
        bench) echo "pca9685 model src bench" ;;
        fuzz) echo "pca9685 model plot vcd check fuzz" ;;
        *) return 1 ;;
    esac
}
# Every folder of the tree with C or C++ sources in it, at any depth under
# its top (include/pca9685/, fuzz/...), but the tests, which reach all.
folders=$(cd "$src" && find . -path ./build -prune -o -path ./tests -prune -o \
    \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print | cut -d/ -f2 | sort -u)
for folder in $folders; do
    if ! ok=$(allowed "$folder"); then
        echo "FAIL: $folder/ has sources and no rule of what it may include"
        failed=1
        continue
    fi
    for file in $(find "$src/$folder" \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \)); do
        for inc in $(sed -n 's/^#include "\([a-z_0-9]*\)\/.*/\1/p' "$file" | sort -u); do
            case " $ok " in
                *" $inc "*) ;;
                *) echo "FAIL: ${file#"$src"/} includes from $inc/"; failed=1 ;;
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
    defined=$(nm --defined-only "$binary" | awk '$2 == "T" || $2 == "W" { print $3 }' | sort)
    for f in $(echo "$interposed" | sort | comm -12 - <(echo "$defined")); do
        echo "FAIL: $name defines $f, as the preload does"
        failed=1
    done
done
[ $failed -eq 0 ] && echo "layering: one way in every folder ($(echo $folders)), and the tools free of the preload"
exit $failed
