"""The test command's wine runs (scripts/ctest-reruns.py) against CTest's
output as CTest writes it: which failures run again, the summary, the exit.
data/ holds a real run of five tests (passed, failed with output, failed
with none, timed out, failed once with none) and the run of the three that
went again."""

import contextlib
import importlib.util
import io
import os
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "ctest-reruns.py")

spec = importlib.util.spec_from_file_location("ctest_reruns", SCRIPT)
reruns = importlib.util.module_from_spec(spec)
sys.modules["ctest_reruns"] = reruns
spec.loader.exec_module(reruns)


def canned(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return f.read()


def outcomes(run):
    return reruns.read_outcomes(canned(run + ".txt"), canned(run + ".xml"))


class ReadingAndJudging(unittest.TestCase):
    def test_each_failure_is_judged_by_its_status_and_output(self):
        got = outcomes("first-run")
        table = {
            "wine.json": ("Passed", None),
            "wine.vpn_in_process": ("Failed", None),  # a real failure: it printed why
            "wine.http": ("Failed", "failed after 0.1 s with no output"),
            "wine.platform": ("Timeout", "timed out after 1.03 s"),
            "wine.shell": ("Failed", "failed after 0.11 s with no output"),
        }
        self.assertEqual(set(got), set(table))
        for name, (status, why) in table.items():
            with self.subTest(name):
                self.assertEqual(got[name].status, status)
                self.assertEqual(reruns.wine_reason(got[name]), why)
        self.assertIn("[  FAILED  ]", got["wine.vpn_in_process"].output)

    def test_a_test_that_never_ran_is_no_wine_failure(self):
        self.assertIsNone(reruns.wine_reason(reruns.Outcome("Not Run", 0.0, "")))
        self.assertIsNone(reruns.wine_reason(reruns.Outcome("Exception: SegFault", 0.2, "")))
        self.assertIsNone(reruns.wine_reason(reruns.Outcome("Failed", 0.2, "\n  x\n")))
        self.assertIsNotNone(reruns.wine_reason(reruns.Outcome("Failed", 0.2, " \n")))


class Tallying(unittest.TestCase):
    def test_only_wine_failures_run_again_and_every_rerun_is_listed(self):
        tally = reruns.Tally()
        again = tally.record(outcomes("first-run"))
        self.assertEqual(sorted(again), ["wine.http", "wine.platform", "wine.shell"])
        self.assertEqual(reruns.name_filter(sorted(again)), r"^(wine\.http|wine\.platform|wine\.shell)$")
        again = tally.record(outcomes("second-run"))
        self.assertEqual(sorted(again), ["wine.http", "wine.platform"])
        self.assertEqual(
            tally.rerun_lines(),
            [
                "wine.http: 2 runs, failed (run 1 failed after 0.1 s with no output; "
                "run 2 failed after 0.06 s with no output)",
                "wine.platform: 2 runs, failed (run 1 timed out after 1.03 s; run 2 timed out after 1.06 s)",
                "wine.shell: 2 runs, passed (run 1 failed after 0.11 s with no output)",
            ],
        )
        self.assertEqual(tally.failed(), ["wine.http", "wine.platform", "wine.vpn_in_process"])
        self.assertEqual(tally.summary_line(), "40% tests passed, 3 tests failed out of 5")

    def test_a_run_without_reruns_lists_none(self):
        tally = reruns.Tally()
        self.assertEqual(tally.record({"wine.json": reruns.Outcome("Passed", 0.1, "ok")}), [])
        self.assertEqual(tally.rerun_lines(), [])
        self.assertEqual(tally.summary_line(), "100% tests passed, 0 tests failed out of 1")


class WholeRun(unittest.TestCase):
    """main() with a stand-in ctest on PATH that answers the canned runs."""

    def run_main(self, runs):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        calls = os.path.join(tmp.name, "calls")
        fake = os.path.join(tmp.name, "ctest")
        with open(fake, "w") as f:
            f.write(
                f"""#!{sys.executable}
import shutil, sys
args = sys.argv[1:]
with open({calls!r}, "a") as log:
    log.write(" ".join(args) + "\\n")
run = "second-run" if "-R" in args else "first-run"
shutil.copy({DATA!r} + "/" + run + ".xml", args[args.index("--output-junit") + 1])
sys.stdout.write(open({DATA!r} + "/" + run + ".txt").read())
sys.exit(8)
"""
            )
        os.chmod(fake, stat.S_IRWXU)
        old_path = os.environ["PATH"]
        os.environ["PATH"] = tmp.name + os.pathsep + old_path
        self.addCleanup(os.environ.__setitem__, "PATH", old_path)
        out = io.StringIO()
        reruns_file = os.path.join(tmp.name, "reruns.txt")
        with contextlib.redirect_stdout(out):
            code = reruns.main(["--runs", str(runs), "--reruns-file", reruns_file, "--", "--preset", "windows"])
        with open(calls) as f:
            call_lines = f.read().splitlines()
        with open(reruns_file) as f:
            listed = f.read().splitlines()
        return code, out.getvalue(), call_lines, listed

    def test_the_reruns_the_failures_and_the_summary_reach_the_caller(self):
        code, out, calls, listed = self.run_main(runs=2)
        self.assertEqual(code, 1)
        self.assertEqual(len(calls), 2)
        self.assertTrue(calls[0].startswith("--preset windows --output-junit "))
        self.assertIn(r"-R ^(wine\.http|wine\.platform|wine\.shell)$", calls[1])
        self.assertEqual(len(listed), 3)
        self.assertIn("wine.shell: 2 runs, passed", out)
        self.assertIn("FAILED: wine.vpn_in_process (Failed)", out)
        self.assertTrue(out.rstrip().endswith("40% tests passed, 3 tests failed out of 5"))

    def test_one_run_allowed_runs_nothing_again(self):
        code, out, calls, listed = self.run_main(runs=1)
        self.assertEqual(code, 1)
        self.assertEqual(len(calls), 1)
        # A failure that was not run again is still a failure, not a rerun.
        self.assertEqual(listed, [])
        self.assertTrue(out.rstrip().endswith("20% tests passed, 4 tests failed out of 5"))


if __name__ == "__main__":
    unittest.main()
