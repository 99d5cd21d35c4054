#!/usr/bin/env bash
# Checks built ELF files for the hardening Debian gives its own packages,
# from what the files themselves say (readelf), not from the build flags:
#   PIE            executables are position-independent (ET_DYN, FLAGS_1 PIE)
#   RELRO, NOW     a GNU_RELRO segment and immediate binding: full RELRO
#   stack          __stack_chk_fail is called, or (debug info) the code was
#                  built with -fstack-protector-strong and no function needed it
#   fortify        some __*_chk function is called, or no libc function that
#                  has a checked variant is called at all
# Usage: hardening_check.sh [--stripped] FILE...  (--stripped: no debug info
# to consult; stack and fortify are then judged by the imports alone)
set -u
stripped=0
if [ "${1:-}" = --stripped ]; then
    stripped=1
    shift
fi
fortifiable='^(memcpy|memmove|mempcpy|memset|stpcpy|stpncpy|strcat|strcpy|strncat|strncpy|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|vprintf|vfprintf|dprintf|fgets|fread|read|pread|pread64|readlink|realpath|getcwd|recv|recvfrom|poll|ppoll)$'
failures=0
fail() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}

for f in "$@"; do
    if [ ! -f "$f" ]; then
        fail "$f" "missing"
        continue
    fi
    header=$(readelf -hW "$f")
    dynamic=$(readelf -dW "$f")
    imports=$(readelf --dyn-syms -W "$f" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
    case "$header" in
        *"EXEC (Executable file)"*) fail "$f" "not PIE (ET_EXEC)" ;;
        *"DYN ("*) ;;
        *) fail "$f" "not an ELF executable or shared object" ;;
    esac
    if readelf -lW "$f" | grep -q 'INTERP'; then
        grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$f" "executable without the PIE flag"
    fi
    readelf -lW "$f" | grep -q GNU_RELRO || fail "$f" "no GNU_RELRO segment"
    grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || fail "$f" "not bound now (partial RELRO)"

    if ! grep -qx __stack_chk_fail <<<"$imports"; then
        if [ $stripped -eq 1 ]; then
            :  # nothing needed a canary; the unstripped build is checked for the flag
        elif ! readelf --debug-dump=info "$f" 2>/dev/null | grep -m1 DW_AT_producer | grep -q -- -fstack-protector-strong; then
            fail "$f" "no stack protector"
        fi
    fi
    if ! grep -Eq '^__.*_chk$' <<<"$imports"; then
        unchecked=$(grep -E "$fortifiable" <<<"$imports" | tr '\n' ' ')
        [ -z "$unchecked" ] || fail "$f" "calls $unchecked without any _FORTIFY_SOURCE check"
    fi
    echo "checked $f"
done
[ $failures -eq 0 ] && echo "all hardened" || exit 1
