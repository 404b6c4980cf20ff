#!/usr/bin/env python3
"""Prints one line per suite (passed / failed / skipped) and every skipped test.

Usage: test_summary.py REPORT_DIR
REPORT_DIR holds, per suite, <suite>.status (a status word and an optional
reason on one line) and either <suite>.xml (ctest --output-junit) or
<suite>.tap (node --test's tap reporter). Suites are listed in the order of
REPORT_DIR/order. A suite whose results file is missing or unreadable shows
only its status: it never counts as passed.
Exit status 10 when any test was skipped, 0 otherwise.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def junit_counts(path):
    root = ET.parse(path).getroot()
    passed = failed = 0
    skipped = []
    for case in root.iter("testcase"):
        status = case.get("status")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped.append(case.get("name"))
        elif status == "run":
            passed += 1
        else:
            failed += 1
    return passed, failed, skipped


SUBTEST = re.compile(r"^(\s*)# Subtest: (.*)$")
RESULT = re.compile(r"^(\s*)(not ok|ok) \d+ - (.*?)(?: # (SKIP|TODO)\b.*)?$")
TOTAL = re.compile(r"^# (pass|fail|cancelled|skipped) (\d+)$")


def tap_counts(path):
    """Leaf results of node's tap output; the names of skipped tests carry
    their enclosing suites ("suite > test")."""
    lines = path.read_text(errors="replace").splitlines()
    stack = []  # (indent, name) of open subtests
    totals = {}
    skipped = []
    for line in lines:
        m = SUBTEST.match(line)
        if m:
            indent = len(m.group(1))
            while stack and stack[-1][0] >= indent:
                stack.pop()
            stack.append((indent, m.group(2)))
            continue
        m = RESULT.match(line)
        if m:
            indent = len(m.group(1))
            while stack and stack[-1][0] > indent:
                stack.pop()
            if m.group(4) == "SKIP":
                names = [n for _, n in stack[:-1]] + [m.group(3)]
                skipped.append(" > ".join(names))
            if stack and stack[-1][0] == indent:
                stack.pop()
            continue
        m = TOTAL.match(line)
        if m:
            totals[m.group(1)] = int(m.group(2))
    if "pass" not in totals:
        raise ValueError("no totals in tap output")
    failed = totals.get("fail", 0) + totals.get("cancelled", 0)
    return totals["pass"], failed, skipped


def main():
    report = Path(sys.argv[1])
    order = (report / "order").read_text().split()
    rows = []
    skipped_all = []
    for suite in order:
        status_line = (report / f"{suite}.status").read_text().strip() if (report / f"{suite}.status").exists() else "not run"
        status, _, reason = status_line.partition(" ")
        counts = "no results"
        for ext, reader in ((".xml", junit_counts), (".tap", tap_counts)):
            f = report / f"{suite}.{ext[1:]}"
            if f.exists():
                try:
                    p, fl, sk = reader(f)
                    counts = f"{p} passed, {fl} failed, {len(sk)} skipped"
                    skipped_all += [f"{suite}: {n}" for n in sk]
                except (ET.ParseError, ValueError, OSError) as e:
                    counts = f"results unreadable ({e})"
                break
        line = f"{suite:<18} {status:<8} {counts}"
        if reason:
            line += f"  ({reason})"
        rows.append(line)
    print("\n== summary")
    for r in rows:
        print(r)
    if skipped_all:
        print("skipped tests:")
        for n in skipped_all:
            print(f"  {n}")
        sys.exit(10)


if __name__ == "__main__":
    main()
