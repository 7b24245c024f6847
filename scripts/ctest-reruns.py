#!/usr/bin/env python3
"""Runs CTest once, then again only the tests that failed for wine's own
reasons: a test program that printed nothing at all, or one that timed out.
Wine now and then fails to start a program, or hangs one that runs threads
and child processes when many start at once; a test that failed with output
is a real failure and is never run again, so that an intermittent fault of
the product shows instead of passing on a later try.

    ctest-reruns.py --runs 3 --reruns-file FILE -- <ctest arguments>

Everything CTest prints is passed on. At the end: one line per test that ran
more than once, with why (also written to FILE, empty when none did), then
CTest's own summary line over the final outcomes. Exit 0 when every test
passed in the end.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from dataclasses import dataclass

# "12/45 Test #12: wine.http ......***Timeout 120.05 sec"
RESULT_LINE = re.compile(
    r"^\s*\d+/\d+\s+Test\s+#\d+:\s+(?P<name>\S+)\s+\.*\s*(?:\*\*\*)?(?P<status>.*?)\s+(?P<seconds>[0-9.]+)\s+sec\s*$"
)


@dataclass
class Outcome:
    status: str  # CTest's word: Passed, Failed, Timeout, Not Run, Exception: ...
    seconds: float
    output: str  # what the test printed (empty when it printed nothing)

    @property
    def passed(self) -> bool:
        return self.status == "Passed"


def read_outcomes(console: str, junit: str) -> dict[str, Outcome]:
    """The outcome of each test of one run: its status and time from CTest's
    result lines (only they tell a time-out), its output from the JUnit file."""
    outputs: dict[str, str] = {}
    if junit.strip():
        for case in ET.fromstring(junit).iter("testcase"):
            out = case.find("system-out")
            outputs[case.get("name", "")] = (out.text or "") if out is not None else ""
    outcomes: dict[str, Outcome] = {}
    for line in console.splitlines():
        m = RESULT_LINE.match(line)
        if m:
            name = m.group("name")
            outcomes[name] = Outcome(m.group("status"), float(m.group("seconds")), outputs.get(name, ""))
    return outcomes


def wine_reason(outcome: Outcome) -> str | None:
    """Why a failure may be wine's own, or None when it is a real one."""
    if outcome.passed:
        return None
    if outcome.status == "Timeout":
        return f"timed out after {outcome.seconds:g} s"
    if outcome.status == "Failed" and not outcome.output.strip():
        return f"failed after {outcome.seconds:g} s with no output"
    return None


class Tally:
    """The final outcome of every test and the history of those run again."""

    def __init__(self) -> None:
        self.final: dict[str, Outcome] = {}
        self.reasons: dict[str, list[str]] = {}  # name -> why each earlier run did not count

    def record(self, outcomes: dict[str, Outcome]) -> list[str]:
        """Takes one run's outcomes; answers the tests to run again."""
        again = []
        for name, outcome in outcomes.items():
            self.final[name] = outcome
            why = wine_reason(outcome)
            if why:
                self.reasons.setdefault(name, []).append(why)
                again.append(name)
        return again

    def rerun_lines(self) -> list[str]:
        lines = []
        for name in sorted(self.reasons):
            history = self.reasons[name]
            runs = len(history) + (0 if wine_reason(self.final[name]) else 1)
            if runs < 2:
                continue
            result = "passed" if self.final[name].passed else "failed"
            whys = "; ".join(f"run {i + 1} {why}" for i, why in enumerate(history))
            lines.append(f"{name}: {runs} runs, {result} ({whys})")
        return lines

    def summary_line(self) -> str:
        total = len(self.final)
        failed = sum(1 for o in self.final.values() if not o.passed)
        percent = 100 if total == 0 else (total - failed) * 100 // total
        return f"{percent}% tests passed, {failed} tests failed out of {total}"

    def failed(self) -> list[str]:
        return sorted(name for name, o in self.final.items() if not o.passed)


def name_filter(names: list[str]) -> str:
    return "^(" + "|".join(re.escape(n) for n in names) + ")$"


def run_ctest(args: list[str]) -> tuple[str, str]:
    """One CTest run, its output passed on as it comes; answers the console
    text and the JUnit file's."""
    with tempfile.TemporaryDirectory() as tmp:
        junit = os.path.join(tmp, "junit.xml")
        proc = subprocess.Popen(["ctest", *args, "--output-junit", junit], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")
        console = []
        assert proc.stdout is not None
        for line in proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            console.append(line)
        proc.wait()
        text = ""
        if os.path.exists(junit):
            with open(junit, encoding="utf-8", errors="replace") as f:
                text = f.read()
    return "".join(console), text


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs at most of a test that failed for wine's reasons")
    parser.add_argument("--reruns-file", required=True)
    parser.add_argument("ctest_args", nargs=argparse.REMAINDER)
    opts = parser.parse_args(argv)
    ctest_args = [a for a in opts.ctest_args if a != "--"] if opts.ctest_args[:1] == ["--"] else opts.ctest_args

    tally = Tally()
    again = tally.record(read_outcomes(*run_ctest(ctest_args)))
    for run in range(2, opts.runs + 1):
        if not again:
            break
        print(f"\n== run {run} of the tests that failed for wine's own reasons: {', '.join(again)}", flush=True)
        again = tally.record(read_outcomes(*run_ctest([*ctest_args, "-R", name_filter(again)])))

    lines = tally.rerun_lines()
    with open(opts.reruns_file, "w", encoding="utf-8") as f:
        f.writelines(line + "\n" for line in lines)
    print()
    if lines:
        print("Tests that ran more than once:")
        for line in lines:
            print("  " + line)
    for name in tally.failed():
        print(f"FAILED: {name} ({tally.final[name].status})")
    print(tally.summary_line())
    return 0 if tally.final and not tally.failed() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
