#!/usr/bin/env bash
# Checks a built Debian package: its name, architecture, computed Depends and
# contents, lintian's verdict and every manual page; then unpacks it and
# runs the packaged exerciser from the copy, on the real bus library (no bus
# here) and on the packaged virtual controller for start-up and one whole
# pass. LIBDIR is where the private libraries go under /usr; PASS_FIGURES
# counts the program's transfers (bench/pass_figures).
# Usage: package_check.sh DEB ARCH LIBDIR HARDENING_CHECK PASS_FIGURES [QEMU SYSROOT CPU]
set -euo pipefail
deb=$1 arch=$2 libdir=$3 hardening=$4 figures=$5 qemu=${6:-} sysroot=${7:-} cpu=${8:-cortex-a7}
startup=$("$figures" startup_transfers)
startup_writes=$("$figures" startup_writes)
pass_writes=$("$figures" pass_writes)
pass=$("$figures" pass_transfers)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
expect() {  # what, seen, wanted
    [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

case "$(basename "$deb")" in
    pca9685-exercise_*_"$arch".deb) ;;
    *) fail "package file name $(basename "$deb")" ;;
esac
expect Architecture "$(dpkg-deb -f "$deb" Architecture)" "$arch"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in 'libc6 (>= ' 'libstdc++6 (>= '; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib"
done

expect Recommends "$(dpkg-deb -f "$deb" Recommends)" i2c-tools
expect Suggests "$(dpkg-deb -f "$deb" Suggests)" "python3-smbus2, sigrok-cli, pulseview"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sort)
programs="pca9685-exercise pca9685-exercise-virtual pca9685-virtual pca9685-plot pca9685-probe pca9685-vcd pca9685-check"
expected=$(for p in $programs; do echo "./usr/bin/$p"; echo "./usr/share/man/man1/$p.1.gz"; done
    echo "./usr/$libdir/libvpca9685.so"
    echo "./usr/$libdir/libvpca9685-record.so"
    echo ./usr/share/doc/pca9685-exercise/changelog.gz
    echo ./usr/share/doc/pca9685-exercise/copyright
    if [[ "$contents" == *libwpi-i2c* ]]; then
        echo "./usr/$libdir/libwpi-i2c.so.1"
        echo "./usr/$libdir/libwpi-i2c.so.1.0.0"
    fi)
expected=$(sort <<<"$expected")
if [[ "$contents" == *libwpi-i2c* ]]; then
    [[ "$depends" == *'libi2c0 (>= '* ]] || fail "Depends lacks libi2c0, which the bus library links"
fi
expect contents "$contents" "$expected"

# lintian is the judge of what Debian would accept: no error, no warning.
# Its scratch files (an ELF cache, mldbm-elf-*) in a folder of its own, removed.
lintian_tmp=$(mktemp -d)
if ! verdict=$(TMPDIR=$lintian_tmp lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
    rm -rf "$lintian_tmp"
    fail "lintian: $verdict"
else
    echo "lintian: ${verdict:-no tags}"
fi
rm -rf "$lintian_tmp"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$hardening" --stripped "$root"/usr/bin/pca9685-exercise "$root"/usr/bin/pca9685-plot "$root"/usr/bin/pca9685-probe \
    "$root"/usr/bin/pca9685-vcd "$root"/usr/bin/pca9685-check "$root"/usr/bin/pca9685-virtual \
    "$root/usr/$libdir"/*.so* || fail "packaged binaries not hardened"
for p in $programs; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/$p.1.gz" 2>&1 >/dev/null)
    expect "man --warnings $p.1" "$warnings" ""
done

# A packaged program under qemu-user when the package is not the machine's:
# the sysroot's C library with the sysroot's dynamic loader, on the oldest
# board's core the build serves.
qemu_prefix=()
[ -z "$qemu" ] || qemu_prefix=("$qemu" -cpu "$cpu" -L "$sysroot" -E LD_LIBRARY_PATH="$sysroot/lib")

run() {  # on the packaged supervisor or not, then the program's environment
    local virtual=$1
    shift
    if [ -z "$virtual" ]; then
        env "$@" "${qemu_prefix[@]}" "$root/usr/bin/pca9685-exercise"
    elif [ -n "$qemu" ]; then
        # The packaged supervisor under qemu-user starts qemu-user for the
        # program, which preloads the packaged shim itself.
        env "$@" "${qemu_prefix[@]}" "$root/usr/bin/pca9685-virtual" --shim '' -- \
            "${qemu_prefix[@]}" -E LD_PRELOAD="$root/usr/$libdir/libvpca9685.so" "$root/usr/bin/pca9685-exercise"
    else
        env "$@" "$root/usr/bin/pca9685-virtual" -- "$root/usr/bin/pca9685-exercise"
    fi
}

if [ ! -e /dev/i2c-1 ] && [ ! -e /dev/i2c-0 ]; then
    status=0
    out=$(run "" </dev/null) || status=$?
    expect "exit status without a bus" "$status" 1
    expect "output without a bus" "$out" "init iic error!"
fi

status=0
out=$(run virtual VPCA9685_PACED=0 VPCA9685_STOP_AFTER=$((startup + pass)) \
    VPCA9685_TRACE="$root/trace" VPCA9685_SUMMARY="$root/summary" </dev/null) || status=$?
expect "exit status on the virtual controller" "$status" 0
expect "output on the virtual controller" "$out" ""
expect "register writes in start-up and one pass" "$(grep -cE ' I [a-z]+ 3 w7f [0-9a-f]{2} [0-9a-f]{2}$' "$root/trace")" $((startup_writes + pass_writes))
expect "MODE1 after a pass" "$(grep '^MODE1' "$root/summary")" "MODE1 0x21 AI ALLCALL"
expect "outputs after a pass" "$(grep '^outputs' "$root/summary")" "outputs running"

[ $failures -eq 0 ] && echo "package $(basename "$deb") good" || exit 1
