#!/usr/bin/env python3
"""What ctest's own summary leaves out, read from its JUnit file
(ctest --output-junit FILE), for scripts/stages.sh.

ctest_report.py skipped FILE: the skipped tests, one line a reason (the
    text the test's GTEST_SKIP gave), with their count and their names
    shortened; a test skipped alike in each cross build (armhf., arm64.)
    is named once.
ctest_report.py failed FILE: each failing test's whole output, between a
    line naming it and a line ending it.
"""
import re
import sys
import textwrap
import xml.etree.ElementTree as ET

WIDTH = 80


def cases(path):
    return ET.parse(path).getroot().iter("testcase")


def skip_message(case):
    node = case.find("skipped")
    return None if node is None else node.get("message", "")


def skipped(case):
    """Skipped on purpose: by its test's own word (a GTEST_SKIP matched by
    SKIP_REGULAR_EXPRESSION, or SKIP_RETURN_CODE), or disabled. Other tests
    that did not run (a fixture failed, no executable) count as failed."""
    message = skip_message(case)
    return message is not None and (message.startswith("SKIP_") or case.get("status") == "disabled")


def failed(case):
    return case.get("status") == "fail" or (case.get("status") == "notrun" and not skipped(case))


def reason(case):
    out = case.findtext("system-out") or ""
    # Google Test: "FILE:LINE: Skipped", the message, then "[  SKIPPED ] NAME".
    m = re.search(r": Skipped\n(.*?)\n*\[  SKIPPED \]", out, re.S)
    if m and m.group(1).strip():
        return " ".join(m.group(1).split())
    if case.get("status") == "disabled":
        return "disabled"
    return "no reason in its output"


def short(name):
    """Suite.SomeLongCamelCaseName -> Suite.SomeLongCamel..."""
    suite, _, test = name.rpartition(".")
    words = re.findall(r"[A-Z][^A-Z]*|[^A-Z]+", test)
    if len(words) > 3:
        test = "".join(words[:3]) + "..."
    return f"{suite}.{test}" if suite else test


def split_build(name):
    """armhf.Suite.Test -> ("armhf", "Suite.Test"); Suite.Test -> ("", ...)."""
    parts = name.split(".")
    if len(parts) >= 3:
        return parts[0], ".".join(parts[1:])
    return "", name


def report_skipped(path):
    groups = {}
    for case in cases(path):
        if skipped(case):
            groups.setdefault(reason(case), []).append(case.get("name"))
    if not groups:
        return
    total = sum(len(names) for names in groups.values())
    # Per reason: the tests' names less their build's prefix, and the
    # builds each ran in.
    split = {}
    for why, names in groups.items():
        builds = split.setdefault(why, {})
        for name in names:
            build, rest = split_build(name)
            builds.setdefault(rest, []).append(build)
    alike = {tuple(b) for builds in split.values() for b in builds.values()}
    common = next(iter(alike)) if len(alike) == 1 and next(iter(alike)) != ("",) else None
    if common and len(common) > 1:
        each = total // len(common)
        print(f"{total} tests skipped, {each} each on {' and '.join(common)}; the reason each gave:")
    elif common:
        print(f"{total} {'test' if total == 1 else 'tests'} skipped on {common[0]}; the reason "
              f"{'it' if total == 1 else 'each'} gave:")
    else:
        print(f"{total} tests skipped; the reason each gave:")
    for why, builds in sorted(split.items(), key=lambda g: -len(groups[g[0]])):
        # The builds named once for the whole run, else once for the reason
        # where its tests share them, else test by test.
        these = {tuple(b) for b in builds.values()}
        shared = next(iter(these)) if not common and len(these) == 1 and next(iter(these)) != ("",) else None
        shown = []
        for rest, b in builds.items():
            if common or shared or b == [""]:
                prefix = ""
            else:
                prefix = (b[0] if len(b) == 1 else "{" + ",".join(b) + "}") + "."
            shown.append(prefix + short(rest))
        where = f" on {' and '.join(shared)}" if shared else ""
        line = f'{len(groups[why])} "{why}"{where}: {", ".join(shown)}'
        print(textwrap.fill(line, WIDTH, initial_indent="  ", subsequent_indent="      ",
                            break_on_hyphens=False))


def report_failed(path):
    for case in cases(path):
        if not failed(case):
            continue
        name = case.get("name")
        node = case.find("failure")
        if node is None:
            node = case.find("skipped")
        why = node.get("message", "") if node is not None else ""
        time = float(case.get("time") or 0)
        why = f"{why}, " if why else ""
        print(f"---- {name}: failed ({why}{time:.1f} s); its output:")
        out = (case.findtext("system-out") or "").rstrip("\n")
        if out:
            print(out)
        print(f"---- end of {name}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("skipped", "failed"):
        sys.exit("usage: ctest_report.py skipped|failed JUNIT_FILE")
    {"skipped": report_skipped, "failed": report_failed}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
