# The page of what everything costs, docs/costs.md, which scripts/bench.sh
# and scripts/soak.sh write: each its own part, between marker lines,
# keeping the other's as it stands, so that they run in either order.
# Sourced by both.

costs_page=docs/costs.md

# The head of a part: the command that made it, when, on what and at which
# commit (the page itself aside, whose own changes are this run's).
# costs_page_made COMMAND...
costs_page_made() {
    local commit cpu
    commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
    [ -z "$(git status --porcelain -- . ":(exclude)$costs_page" 2>/dev/null)" ] || commit+=-dirty
    cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -1)
    printf 'Made by `%s` on %s, on %s CPUs (%s), Linux %s, at commit `%s`.\n' \
        "$*" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" "${cpu:-unknown model}" "$(uname -r)" "$commit"
}

# A number, rounded, with thousands separated by commas: 1234567.4 is
# 1,234,567.
thousands() {
    awk -v n="$1" 'BEGIN { s = sprintf("%.0f", n); o = ""
        while (length(s) > 3) { o = "," substr(s, length(s) - 2) o; s = substr(s, 1, length(s) - 3) }
        print s o }'
}

# Writes the part NAME (bench or soak) of the page from the file CONTENT:
# costs_page_write NAME CONTENT
costs_page_write() {
    local name=$1 content=$2 part tmp
    tmp=$(mktemp)
    {
        cat <<'EOF'
# What it costs

The exercise cycle runs as fast as the bus allows, so the question is how far below the bus the
program's own work stays, and what the virtual chip, its trace and the readers of a trace cost on
top. This page is written by the scripts that measure it: `scripts/bench.sh` writes everything
down to the soak, `scripts/soak.sh` the soak. Each replaces only its own part and says at its head
the command, the date, the machine and the commit that made it.

Instruction counts (callgrind, user space; this machine has no counters for the kernel's side)
hold still from run to run and are given as one figure. Times on a shared machine do not: each is
given as the range, lowest to highest, over the runs the script made, with their number. A ratio
is of figures measured in the same run.
EOF
        for part in bench soak; do
            echo
            echo "<!-- BEGIN $part: scripts/$part.sh writes this -->"
            if [ "$part" = "$name" ]; then
                cat "$content"
            elif [ -f "$costs_page" ] && grep -q "^<!-- BEGIN $part:" "$costs_page"; then
                awk -v p="$part" '$0 ~ "^<!-- END " p " -->" { on = 0 } on { print }
                    $0 ~ "^<!-- BEGIN " p ":" { on = 1 }' "$costs_page"
            else
                echo
                echo "Not measured yet: \`scripts/$part.sh\` writes this part."
                echo
            fi
            echo "<!-- END $part -->"
        done
    } >"$tmp"
    mv "$tmp" "$costs_page"
    chmod 644 "$costs_page"
}
