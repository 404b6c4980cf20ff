#!/usr/bin/env python3
"""Prints one line per suite (passed / failed / skipped) and every skipped test.

Usage: test_summary.py REPORT_DIR
REPORT_DIR holds, per suite, <suite>.status (a status word and an optional
reason on one line) and either <suite>.xml (ctest --output-junit) or
<suite>.tap (node --test's tap reporter). Suites are listed in the order of
REPORT_DIR/order. A suite whose results file is missing or unreadable shows
only its status: it never counts as passed.
After the table, each failed test with the first lines of its failure, so
that the end of a long log says what went wrong.
Exit status 10 when any test was skipped, 0 otherwise.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def junit_outcome(case):
    """"skipped", "passed" or "failed", for one ctest testcase."""
    status = case.get("status")
    if case.find("skipped") is not None or status in ("notrun", "disabled"):
        return "skipped"
    return "passed" if status == "run" else "failed"


def junit_counts(path):
    root = ET.parse(path).getroot()
    passed = failed = 0
    skipped = []
    for case in root.iter("testcase"):
        outcome = junit_outcome(case)
        if outcome == "skipped":
            skipped.append(case.get("name"))
        elif outcome == "passed":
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


FAILURE_LINES = 50  # per failed test
FAILURES_SHOWN = 10  # per suite
LINE_WIDTH = 300


def junit_failures(path):
    """(name, lines) of each failed ctest case: the gtest failure lines."""
    out = []
    for case in ET.parse(path).getroot().iter("testcase"):
        if junit_outcome(case) != "failed":
            continue
        text = case.findtext("system-out") or ""
        lines = text.splitlines()
        keep = []
        for i, line in enumerate(lines):
            if "Failure" in line or "***" in line:
                keep += lines[i:i + 4]
        out.append((case.get("name"), keep))
    return out


def tap_failures(path):
    """(name, lines) of each failed leaf test, from its YAML block."""
    lines = path.read_text(errors="replace").splitlines()
    out = []
    i = 0
    while i < len(lines):
        m = RESULT.match(lines[i])
        i += 1
        if not m or m.group(2) != "not ok":
            continue
        block = []
        if i < len(lines) and lines[i].strip() == "---":
            indent = len(lines[i]) - len(lines[i].lstrip())
            i += 1
            while i < len(lines) and lines[i].strip() != "...":
                block.append(lines[i][indent:])
                i += 1
        # A suite fails because a test in it did: that test is listed itself.
        if "failureType: 'subtestsFailed'" in block:
            continue
        out.append((m.group(3), failure_fields(block)))
    return out


TAP_FIELDS = ("location", "actual", "expected", "operator", "error")  # in this order
FIELD_LINES = 15


def failure_fields(block):
    """The fields of a failure that say what went wrong, each cut short: the
    values compared before the message, which may carry whole logs."""
    fields = {}
    key = None
    for line in block:
        if line and not line[0].isspace():
            key = line.split(":", 1)[0]
            fields[key] = [line]
        elif key is not None:
            fields[key].append(line)
    out = []
    for k in TAP_FIELDS:
        lines = fields.get(k, [])
        out += lines[:FIELD_LINES]
        if len(lines) > FIELD_LINES:
            out.append(f"  ({len(lines) - FIELD_LINES} more lines)")
    return out


# A suite's results: ctest's junit file, else node's tap output.
READERS = ((".xml", junit_counts, junit_failures), (".tap", tap_counts, tap_failures))


def results_of(report, suite):
    """(file, counts reader, failures reader) of a suite, or None."""
    for ext, counts, failures in READERS:
        f = report / f"{suite}{ext}"
        if f.exists():
            return f, counts, failures
    return None


def print_failures(report, order):
    shown = False
    for suite in order:
        found = results_of(report, suite)
        if found is None:
            continue
        f, _, reader = found
        try:
            failures = reader(f)
        except (ET.ParseError, ValueError, OSError):
            failures = []
        for name, lines in failures[:FAILURES_SHOWN]:
            if not shown:
                print("\n== failures")
                shown = True
            print(f"{suite}: {name}")
            for line in lines[:FAILURE_LINES]:
                print(f"    {line[:LINE_WIDTH]}")
            if len(lines) > FAILURE_LINES:
                print(f"    ({len(lines) - FAILURE_LINES} more lines in {f.name})")
        if len(failures) > FAILURES_SHOWN:
            print(f"{suite}: {len(failures) - FAILURES_SHOWN} more failed tests in {f.name}")


def main():
    report = Path(sys.argv[1])
    order = (report / "order").read_text().split()
    rows = []
    skipped_all = []
    for suite in order:
        status_line = (report / f"{suite}.status").read_text().strip() if (report / f"{suite}.status").exists() else "not run"
        status, _, reason = status_line.partition(" ")
        counts = "no results"
        found = results_of(report, suite)
        if found is not None:
            f, reader, _ = found
            try:
                p, fl, sk = reader(f)
                counts = f"{p} passed, {fl} failed, {len(sk)} skipped"
                skipped_all += [f"{suite}: {n}" for n in sk]
            except (ET.ParseError, ValueError, OSError) as e:
                counts = f"results unreadable ({e})"
        line = f"{suite:<18} {status:<8} {counts}"
        if reason:
            line += f"  ({reason})"
        rows.append(line)
    print("\n== summary")
    for r in rows:
        print(r)
    print_failures(report, order)
    if skipped_all:
        print("skipped tests:")
        for n in skipped_all:
            print(f"  {n}")
        sys.exit(10)


if __name__ == "__main__":
    main()
