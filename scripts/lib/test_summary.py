#!/usr/bin/env python3
"""Prints one line per suite (passed / failed / skipped) and every skipped test.

Usage: test_summary.py REPORT_DIR
REPORT_DIR holds, per suite, <suite>.status (a status word and an optional
reason on one line) and either <suite>.xml (ctest --output-junit) or
<suite>.tap (node --test's tap reporter). Suites are listed in the order of
REPORT_DIR/order.
A suite passes only when it exited 0 and its results file is there, reads,
holds at least one test and no failure: an exit code alone proves nothing
ran. A suite that could not set itself up (skipped) may have no results.
After the table, each failed test with the first lines of its failure, so
that the end of a long log says what went wrong.
Exit status 1 when a suite failed, else 10 when a test or suite was skipped
or a test marked TODO failed (both fail a CI run), else 0.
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


class Counts:
    """Tests of one results file; skipped and todo hold test names (todo:
    the tests marked TODO that failed)."""

    def __init__(self):
        self.tests = self.passed = self.failed = 0
        self.skipped = []
        self.todo = []

    def __str__(self):
        text = f"{self.passed} passed, {self.failed} failed, {len(self.skipped)} skipped"
        return text + (f", {len(self.todo)} todo failed" if self.todo else "")


def junit_counts(path):
    root = ET.parse(path).getroot()
    c = Counts()
    for case in root.iter("testcase"):
        c.tests += 1
        outcome = junit_outcome(case)
        if outcome == "skipped":
            c.skipped.append(case.get("name"))
        elif outcome == "passed":
            c.passed += 1
        else:
            c.failed += 1
    return c


SUBTEST = re.compile(r"^(\s*)# Subtest: (.*)$")
RESULT = re.compile(r"^(\s*)(not ok|ok) \d+ - (.*?)(?: # (SKIP|TODO)\b.*)?$")
TOTAL = re.compile(r"^# (tests|pass|fail|cancelled|skipped|todo) (\d+)$")


def tap_counts(path):
    """Leaf results of node's tap output; the names of skipped tests carry
    their enclosing suites ("suite > test"). A TODO test that failed is
    neither passed nor failed for node: it is listed apart."""
    lines = path.read_text(errors="replace").splitlines()
    stack = []  # [indent, name, has subtests] of open subtests
    totals = {}
    c = Counts()
    for line in lines:
        m = SUBTEST.match(line)
        if m:
            indent = len(m.group(1))
            while stack and stack[-1][0] >= indent:
                stack.pop()
            if stack:
                stack[-1][2] = True
            stack.append([indent, m.group(2), False])
            continue
        m = RESULT.match(line)
        if m:
            indent = len(m.group(1))
            while stack and stack[-1][0] > indent:
                stack.pop()
            names = [n for _, n, _ in stack[:-1]] + [m.group(3)]
            leaf = not (stack and stack[-1][0] == indent and stack[-1][2])
            if m.group(4) == "SKIP":
                c.skipped.append(" > ".join(names))
            elif m.group(4) == "TODO" and m.group(2) == "not ok" and leaf:
                c.todo.append(" > ".join(names))
            if stack and stack[-1][0] == indent:
                stack.pop()
            continue
        m = TOTAL.match(line)
        if m:
            totals[m.group(1)] = int(m.group(2))
    if "pass" not in totals or "tests" not in totals:
        raise ValueError("no totals in tap output")
    c.tests = totals["tests"]
    c.passed = totals["pass"]
    c.failed = totals.get("fail", 0) + totals.get("cancelled", 0)
    return c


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


def verdict(report, suite):
    """(status, results text, reason, counts or None) of one suite: the
    status it was recorded with, unless its results contradict it."""
    status_file = report / f"{suite}.status"
    try:
        status_line = status_file.read_text().strip()
    except OSError:
        status_line = "failed not run (no status recorded)"
    status, _, reason = status_line.partition(" ")
    if status not in ("passed", "failed", "skipped"):
        return "failed", "no results", f"unknown status {status_line!r}", None
    found = results_of(report, suite)
    if found is None:
        if status == "passed":
            return "failed", "no results", "exit 0 but no results file", None
        return status, "no results", reason, None
    f, reader, _ = found
    try:
        counts = reader(f)
    except (ET.ParseError, ValueError, OSError, UnicodeDecodeError) as e:
        text = f"results unreadable ({e})"
        return ("failed", text, "exit 0 but " + text, None) if status == "passed" else (status, text, reason, None)
    if status == "passed" and counts.tests == 0:
        return "failed", str(counts), "exit 0 but no test ran", counts
    if status == "passed" and counts.failed:
        return "failed", str(counts), "exit 0 but tests failed", counts
    return status, str(counts), reason, counts


def main():
    report = Path(sys.argv[1])
    try:
        order = (report / "order").read_text().split()
    except OSError as e:
        print(f"== summary\nno suites recorded ({e})")
        sys.exit(1)
    if not order:
        print("== summary\nno suites recorded")
        sys.exit(1)
    rows = []
    skipped_all = []
    todo_all = []
    any_failed = any_skipped = False
    for suite in order:
        status, counts, reason, c = verdict(report, suite)
        any_failed |= status == "failed"
        any_skipped |= status == "skipped"
        if c is not None:
            skipped_all += [f"{suite}: {n}" for n in c.skipped]
            todo_all += [f"{suite}: {n}" for n in c.todo]
        line = f"{suite:<18} {status:<8} {counts}"
        if reason:
            line += f"  ({reason})"
        rows.append(line)
    print("\n== summary")
    for r in rows:
        print(r)
    print_failures(report, order)
    for title, names in (("skipped tests:", skipped_all), ("failed tests marked TODO:", todo_all)):
        if names:
            print(title)
            for n in names:
                print(f"  {n}")
    if any_failed:
        sys.exit(1)
    if any_skipped or skipped_all or todo_all:
        sys.exit(10)


if __name__ == "__main__":
    main()
