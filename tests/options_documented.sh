#!/bin/sh
# Each tool's --help against its manual page: every option the help lists
# has an entry of its own in the page (a .TP tag), every option the help
# mentions is in the page, and every option the page's OPTIONS section
# names is one the help knows. The page writes an option as \-\-name.
# usage: options_documented.sh SOURCE_DIR TOOL...
src=$1
shift
failed=0

# The --name tokens of standard input, one a line, each once.
options_in() { grep -oE -- '--[a-z0-9][a-z0-9-]*' | sort -u; }
# Likewise for roff, where every - is \-.
roff_options_in() { grep -oE '\\-\\-[a-z0-9]([a-z0-9]|\\-)*' | sed 's/\\-/-/g' | sort -u; }

for tool in "$@"; do
    name=$(basename "$tool")
    page="man/$name.1"
    if ! help=$("$tool" --help); then
        echo "FAIL: $name --help fails"
        failed=1
        continue
    fi
    if [ ! -r "$src/$page" ]; then
        echo "FAIL: $name has no $page"
        failed=1
        continue
    fi
    # The help's own rows: "  --name VALUE, --other   what it does", the
    # options up to the gap before their text.
    listed=$(printf '%s\n' "$help" | sed -n 's/^ *\(--[^ ].*\)$/\1/p' | sed 's/  .*//' | options_in)
    mentioned=$(printf '%s\n' "$help" | options_in)
    entries=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$src/$page" | roff_options_in)
    in_page=$(roff_options_in <"$src/$page")
    in_options=$(awk '/^\.SH/ { here = $0 ~ /^\.SH "?OPTIONS"?$/; next } here' "$src/$page" | roff_options_in)
    for o in $listed; do
        printf '%s\n' "$entries" | grep -qx -- "$o" ||
            { echo "FAIL: $name: $o, in its --help, has no entry in $page"; failed=1; }
    done
    for o in $mentioned; do
        printf '%s\n' "$in_page" | grep -qx -- "$o" ||
            { echo "FAIL: $name: $o, in its --help, is not in $page"; failed=1; }
    done
    for o in $in_options; do
        printf '%s\n' "$mentioned" | grep -qx -- "$o" ||
            { echo "FAIL: $name: $o, in the OPTIONS of $page, is not in its --help"; failed=1; }
    done
done
[ $failed -eq 0 ] && echo "options documented: each tool's --help and its manual page agree"
exit $failed
