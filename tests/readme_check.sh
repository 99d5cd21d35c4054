#!/bin/sh
# The README stays a front door: at most 250 lines (reference belongs in
# the manual pages, design in docs/), and every file it links to exists.
# usage: readme_check.sh SOURCE_DIR
readme=$1/README.md
limit=250
failed=0
lines=$(wc -l <"$readme")
if [ "$lines" -gt "$limit" ]; then
    echo "FAIL: README.md has $lines lines, more than a front door's $limit: move reference to man/ or docs/"
    failed=1
fi
for link in $(grep -o '](\([^)#]*\))' "$readme" | sed 's/^](\(.*\))$/\1/' | grep -v '://'); do
    if [ ! -e "$1/$link" ]; then
        echo "FAIL: README.md links to $link, which is not in the tree"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "README: $lines lines (at most $limit), every link in the tree"
exit $failed
