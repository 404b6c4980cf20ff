#!/usr/bin/env python3
"""The test harness on fixtures: a run cannot end green on nothing.

First test_summary.py on report folders made here (one suite each), then
scripts/test and .ci/run themselves in a copy of the harness whose build and
suites are stand-ins (cmake and the suites' run scripts; ctest is the real
one, on test trees written here), and tests/ui/run with no test files.
Run: python3 scripts/lib/harness_test.py (ctest runs it as harness_test).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SUMMARY = ROOT / "scripts/lib/test_summary.py"


def junit(*cases):
    """ctest's junit file; a case is (name, status) with status run, fail or notrun."""
    body = "".join(f'<testcase name="{n}" status="{s}"><system-out/></testcase>' for n, s in cases)
    return f'<?xml version="1.0"?><testsuite tests="{len(cases)}">{body}</testsuite>'


def tap(*lines, **totals):
    """node's tap output: the result lines, then its totals."""
    t = {"tests": 0, "suites": 0, "pass": 0, "fail": 0, "cancelled": 0, "skipped": 0, "todo": 0}
    t.update(totals)
    return "TAP version 13\n" + "".join(l + "\n" for l in lines) + "".join(f"# {k} {v}\n" for k, v in t.items())


PASS = tap("# Subtest: a", "ok 1 - a", "1..1", tests=1, **{"pass": 1})

# (case, status line, results file name, its text, exit, words of the suite's row)
SUMMARY_CASES = [
    ("ctest passed with results", "passed", "s.xml", junit(("a", "run"), ("b", "run")), 0,
     ["passed", "2 passed, 0 failed, 0 skipped"]),
    ("tap passed with results", "passed", "s.tap", PASS, 0, ["passed", "1 passed"]),
    ("ctest that matched no test (-L asan on nothing)", "passed", "s.xml", junit(), 1,
     ["failed", "exit 0 but no test ran"]),
    ("node run of no test files", "passed", "s.tap", tap("1..0"), 1, ["failed", "exit 0 but no test ran"]),
    ("exit 0, results file missing", "passed", None, None, 1, ["failed", "exit 0 but no results file"]),
    ("exit 0, tap file empty", "passed", "s.tap", "", 1, ["failed", "results unreadable"]),
    ("exit 0, tap cut off before its totals", "passed", "s.tap", "TAP version 13\nok 1 - a\n", 1,
     ["failed", "results unreadable"]),
    ("exit 0, junit not XML", "passed", "s.xml", "<testsuite", 1, ["failed", "results unreadable"]),
    ("exit 0, a test failed", "passed", "s.tap",
     tap("not ok 1 - a", "  ---", "  error: 'x'", "  ...", tests=1, fail=1), 1, ["failed", "exit 0 but tests failed"]),
    ("failed suite with results", "failed exit 1", "s.xml", junit(("a", "fail")), 1, ["failed", "(exit 1)"]),
    ("suite with no status", None, "s.tap", PASS, 1, ["failed", "no status recorded"]),
    ("suite skipped, no results", "skipped not root", None, None, 10, ["skipped", "no results", "(not root)"]),
    ("a test skipped", "passed", "s.xml", junit(("a", "run"), ("b", "notrun")), 10, ["passed", "1 skipped"]),
    ("a TODO test failed", "passed", "s.tap",
     tap("# Subtest: g", "    # Subtest: t", "    not ok 1 - t # TODO later", "    1..1", "ok 1 - g",
         tests=1, suites=1, todo=1), 10, ["passed", "1 todo failed"]),
    ("a TODO test passed", "passed", "s.tap", tap("ok 1 - a", "ok 2 - t # TODO", tests=2, todo=1, **{"pass": 1}), 0,
     ["passed", "1 passed, 0 failed, 0 skipped"]),
]


class Summary(unittest.TestCase):
    def summary(self, report):
        return subprocess.run([sys.executable, str(SUMMARY), str(report)], capture_output=True, text=True, timeout=60)

    def test_each_suite_must_show_results(self):
        for name, status, results, text, code, words in SUMMARY_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                report = Path(d)
                (report / "order").write_text("s\n")
                if status is not None:
                    (report / "s.status").write_text(status + "\n")
                if results is not None:
                    (report / results).write_text(text)
                r = self.summary(report)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                row = next((l for l in r.stdout.splitlines() if l.startswith("s ")), "")
                for w in words:
                    self.assertIn(w, row, r.stdout)

    def test_failed_todo_is_listed_by_name(self):
        with tempfile.TemporaryDirectory() as d:
            report = Path(d)
            (report / "order").write_text("ui\n")
            (report / "ui.status").write_text("passed\n")
            (report / "ui.tap").write_text(SUMMARY_CASES[13][3])
            r = self.summary(report)
            self.assertIn("failed tests marked TODO:\n  ui: g > t", r.stdout)

    def test_no_suites_recorded_fails(self):
        with tempfile.TemporaryDirectory() as d:
            for order in (None, ""):
                with self.subTest(order=order):
                    if order is not None:
                        (Path(d) / "order").write_text(order)
                    r = self.summary(Path(d))
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)


# A stand-in suite: tests/<name>/run, its results chosen by FAKE_<NAME>
# (pass: one test passed, todo: one TODO test failed, none: no results file).
FAKE_SUITE = textwrap.dedent("""\
    #!/usr/bin/env bash
    name=$(basename "$(dirname "$0")")
    var=FAKE_${name^^}
    case ${!var:-pass} in
      pass) printf 'TAP version 13\\nok 1 - a\\n1..1\\n# tests 1\\n# pass 1\\n# fail 0\\n' >"$VELTHORNE_TAP_FILE" ;;
      todo) printf 'TAP version 13\\nnot ok 1 - a # TODO\\n1..1\\n# tests 1\\n# pass 0\\n# fail 0\\n# todo 1\\n' >"$VELTHORNE_TAP_FILE" ;;
      none) ;;
    esac
    exit 0
    """)


def ctest_tree(path, labels=None):
    """A test tree ctest reads: one test that passes, with these labels, or none when labels is False."""
    path.mkdir(parents=True, exist_ok=True)
    text = ""
    if labels is not False:
        text = 'add_test(harness_fixture "true")\n'
        if labels:
            text += f'set_tests_properties(harness_fixture PROPERTIES LABELS "{labels}")\n'
    (path / "CTestTestfile.cmake").write_text(text)


class Runs(unittest.TestCase):
    """scripts/test and .ci/run in a copy of the harness: stand-ins for the
    packages, the builds (cmake) and the four node suites."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = Path(self.dir.name)
        for f in ("scripts/test", ".ci/run", "scripts/lib/test_summary.py", "scripts/lib/suite.sh"):
            (self.root / f).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / f, self.root / f)
        self.stub("scripts/install-deps", "#!/bin/sh\necho installing >>\"$(dirname \"$0\")/../installed\"\n")
        self.stub("bin/cmake", "#!/bin/sh\nexit 0\n")
        for s in ("interop", "ui", "nat", "system"):
            self.stub(f"tests/{s}/run", FAKE_SUITE)
        ctest_tree(self.root / "build/release")
        ctest_tree(self.root / "build/asan", "asan")

    def tearDown(self):
        self.dir.cleanup()

    def stub(self, rel, text):
        p = self.root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        p.chmod(0o755)

    def run_harness(self, entry, **env):
        e = {"PATH": f"{self.root / 'bin'}:{os.environ['PATH']}", "HOME": str(self.root)}
        e.update(env)
        return subprocess.run([str(self.root / entry)], env=e, capture_output=True, text=True, timeout=240)

    def installed(self):
        return (self.root / "installed").exists()

    def test_how_a_run_ends(self):
        # (case, entry point, environment, tree changes, exit 0?, text that must show)
        cases = [
            ("local run, every suite with results", "scripts/test", {"SKIP_ASAN": "1"}, {}, True,
             "ctest-asan         skipped"),
            ("CI run, every suite with results", ".ci/run", {}, {}, True, "all test suites passed"),
            ("suites that exit 0 without results", "scripts/test",
             {"SKIP_ASAN": "1", "FAKE_INTEROP": "none", "FAKE_UI": "none"}, {}, False,
             "interop            failed   no results  (exit 0 but no results file)"),
            ("release tree without tests", "scripts/test", {"SKIP_ASAN": "1"}, {"build/release": False}, False,
             "ctest-release      failed"),
            ("sanitizer tree with no asan test", ".ci/run", {}, {"build/asan": ""}, False, "ctest-asan         failed"),
            ("a failed TODO test, locally", "scripts/test", {"SKIP_ASAN": "1", "FAKE_NAT": "todo"}, {}, True,
             "nat: a"),
            ("a failed TODO test under CI", ".ci/run", {"FAKE_NAT": "todo"}, {}, False,
             "tests skipped or TODO failures under CI=true"),
        ]
        for name, entry, env, trees, passes, shown in cases:
            with self.subTest(name):
                for tree, labels in trees.items():
                    ctest_tree(self.root / tree, labels)
                r = self.run_harness(entry, **env)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode == 0, passes, out)
                self.assertIn(shown, out)
                for tree in trees:
                    ctest_tree(self.root / tree, "asan" if tree == "build/asan" else None)

    def test_ci_refuses_to_leave_the_sanitizer_tree_out(self):
        # .ci/run sets CI=true itself: the runner's environment does not need to.
        for entry, env in ((".ci/run", {"SKIP_ASAN": "1"}), ("scripts/test", {"SKIP_ASAN": "1", "CI": "true"})):
            with self.subTest(entry):
                r = self.run_harness(entry, **env)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("SKIP_ASAN=1 refused under CI=true", r.stderr)
                self.assertFalse(self.installed(), "went on to install packages")
        r = self.run_harness("scripts/test", SKIP_ASAN="1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(self.installed())


class UiRun(unittest.TestCase):
    def test_no_test_files_fails(self):
        with tempfile.TemporaryDirectory() as d:
            root = Path(d)
            (root / "tests/ui/node_modules").mkdir(parents=True)
            (root / "scripts/lib").mkdir(parents=True)
            shutil.copy2(ROOT / "tests/ui/run", root / "tests/ui/run")
            shutil.copy2(ROOT / "scripts/lib/suite.sh", root / "scripts/lib/suite.sh")
            for f in ("package.json", "package-lock.json", "node_modules/.package-lock.json"):
                (root / "tests/ui" / f).write_text("{}")
            # node answers as a run of no test files does: nothing ran, exit 0.
            bin_dir = root / "bin"
            bin_dir.mkdir()
            for tool in ("node", "npm", "chromium"):
                (bin_dir / tool).write_text("#!/bin/sh\nexit 0\n")
                (bin_dir / tool).chmod(0o755)
            env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "CHROMIUM": str(bin_dir / "chromium")}
            r = subprocess.run([str(root / "tests/ui/run")], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("ui: no *.test.mjs files found", r.stderr)
            (root / "tests/ui/a.test.mjs").write_text("")
            r = subprocess.run([str(root / "tests/ui/run")], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
