"""The test command's wine runs (scripts/wine-tests.py) against CTest's
output as CTest writes it: which tests run again (only those under way
when the wineserver ended by itself), the summary, the exit; and the watch
of one test program past its limit. data/ holds a real run of five tests
(passed, failed with output, failed with none, timed out, failed with
none): the stand-in CTest prints it with the server killed under the
fourth."""

import contextlib
import importlib.util
import io
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "wine-tests.py")

spec = importlib.util.spec_from_file_location("wine_tests", SCRIPT)
wt = importlib.util.module_from_spec(spec)
sys.modules["wine_tests"] = wt
spec.loader.exec_module(wt)


def canned(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return f.read()


class Judging(unittest.TestCase):
    def test_only_a_test_the_servers_end_cut_runs_again(self):
        # The server ended at 10; wine.late's program, started before the
        # next server, was ended with the prefix's others.
        end = wt.ServerEnd(at=10.0, ended={"wine.late"}, status=1, record="build/logs/wine-hangs/x")
        table = [
            # name, status, started, ended, cut
            ("wine.passed_across_the_end", "Passed", 5.0, 11.0, True),  # wine says 0 when its server goes
            ("wine.passed_before", "Passed", 1.0, 9.0, False),
            ("wine.failed_before", "Failed", 1.0, 9.0, False),
            ("wine.timed_out_before", "Timeout", 1.0, 9.5, False),
            ("wine.under_way", "Failed", 5.0, 10.5, True),
            ("wine.timed_out_under_way", "Timeout", 5.0, 20.0, True),
            ("wine.late", "Failed", 11.0, 11.5, True),
            ("wine.after", "Failed", 12.5, 13.0, False),
        ]
        for name, status, started, ended, cut in table:
            with self.subTest(name):
                outcome = wt.Outcome(status, started, ended)
                why = wt.cut_by(name, outcome, [end])
                self.assertEqual(why is not None, cut)
                if cut:
                    self.assertIn("the wineserver ended by itself under it (status 1; build/logs/wine-hangs/x)", why)
                self.assertIsNone(wt.cut_by(name, outcome, []), "no end, no rerun")

    def test_ctest_output_gives_each_test_its_status_and_times(self):
        got = wt.read_outcomes(wt.Run(canned("first-run.txt"), {"wine.platform": 3.0}, {"wine.platform": 4.0}))
        self.assertEqual({n: o.status for n, o in got.items()},
                         {"wine.json": "Passed", "wine.vpn_in_process": "Failed", "wine.http": "Failed",
                          "wine.platform": "Timeout", "wine.shell": "Failed"})
        self.assertEqual((got["wine.platform"].started, got["wine.platform"].ended), (3.0, 4.0))

    def test_the_tally_lists_every_rerun_with_why(self):
        end = wt.ServerEnd(10.0, set(), 1, "rec")
        tally = wt.Tally()
        again = tally.record({"wine.a": wt.Outcome("Failed", 5, 11),
                              "wine.b": wt.Outcome("Failed", 1, 2),
                              "wine.c": wt.Outcome("Passed", 1, 2)}, [end])
        self.assertEqual(again, ["wine.a"])
        self.assertEqual(wt.name_filter(again), r"^(wine\.a)$")
        again = tally.record({"wine.a": wt.Outcome("Passed", 20, 21)}, [])
        self.assertEqual(again, [])
        self.assertEqual(tally.rerun_lines(),
                         ["wine.a: 2 runs, passed (run 1 failed: the wineserver ended by itself under it "
                          "(status 1; rec))"])
        self.assertEqual(tally.failed(), ["wine.b"])
        self.assertEqual(tally.summary_line(), "66% tests passed, 1 tests failed out of 3")


# A wineserver that listens as the real one does and notes its pid, a wine
# that does nothing, and a ctest that prints a canned run line by line; at
# "!crash" it kills the server and waits for the next one.
FAKE_SERVER = """#!{python}
import os, socket, sys, time
folder = {folder!r}
s = socket.socket(socket.AF_UNIX)
s.bind(os.path.join(folder, "socket-%d" % os.getpid()))
s.listen()
with open(os.path.join(folder, "servers"), "a") as f:
    f.write("%d\\n" % os.getpid())
while True:
    time.sleep(1)
"""

FAKE_CTEST = """#!{python}
import os, re, signal, sys, time
folder = {folder!r}
args = sys.argv[1:]
with open(os.path.join(folder, "calls"), "a") as log:
    log.write(" ".join(args) + "\\n")
run = "second" if "-R" in args else "first"
def servers():
    with open(os.path.join(folder, "servers")) as f:
        return [int(p) for p in f.read().split()]
# What each test's watch notes: when it ran.
runs = os.path.join(folder, "logs", "wine-runs")
os.makedirs(runs, exist_ok=True)
started = {{}}
for line in open(os.path.join(folder, run + ".txt")):
    if line.startswith("!crash"):
        before = servers()
        os.kill(before[-1], signal.SIGKILL)
        while len(servers()) == len(before):
            time.sleep(0.01)
        continue
    if m := re.match(r"\\s*Start \\d+: (\\S+)", line):
        started[m.group(1)] = time.monotonic()
    elif m := re.match(r"\\d+/\\d+ Test +#\\d+: (\\S+)", line):
        with open(os.path.join(runs, m.group(1)), "w") as f:
            f.write("%r %r\\n" % (started[m.group(1)], time.monotonic()))
    sys.stdout.write(line)
    sys.stdout.flush()
sys.exit(8)
"""


SECOND_RUN = """Test project /work/qirv/build/windows
    Start 4: wine.platform
1/1 Test #4: wine.platform .............................   Passed    0.50 sec
"""


class WholeRun(unittest.TestCase):
    """run() with stand-ins on PATH: the server is killed while wine.platform
    is under way; only it runs again, with a new server."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name
        fakes = {"wineserver": FAKE_SERVER, "ctest": FAKE_CTEST, "wine": "#!/bin/sh\nexit 0\n"}
        for name, text in fakes.items():
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                f.write(text.format(python=sys.executable, folder=self.folder))
            os.chmod(path, stat.S_IRWXU)
        with open(os.path.join(self.folder, "first.txt"), "w") as f:
            f.write(canned("first-run.txt").replace("Start 4: wine.platform\n", "Start 4: wine.platform\n!crash\n"))
        with open(os.path.join(self.folder, "second.txt"), "w") as f:
            f.write(SECOND_RUN)
        for name, value in {"PATH": self.folder + os.pathsep + os.environ["PATH"],
                            "WINEPREFIX": os.path.join(self.folder, "prefix")}.items():
            old = os.environ.get(name)
            os.environ[name] = value
            self.addCleanup(lambda n=name, o=old: os.environ.pop(n) if o is None else os.environ.__setitem__(n, o))

    def test_only_the_test_the_servers_end_cut_runs_again(self):
        out = io.StringIO()
        reruns_file = os.path.join(self.folder, "reruns.txt")
        with contextlib.redirect_stdout(out):
            code = wt.main(["run", "--logs", os.path.join(self.folder, "logs"), "--runs", "3",
                            "--reruns-file", reruns_file, "--", "--preset", "windows"])
        text = out.getvalue()
        with open(os.path.join(self.folder, "calls")) as f:
            calls = f.read().splitlines()
        with open(reruns_file) as f:
            listed = f.read().splitlines()
        with open(os.path.join(self.folder, "servers")) as f:
            servers = [int(p) for p in f.read().split()]
        self.assertEqual(code, 1, text)
        self.assertEqual(len(calls), 2)
        self.assertIn(r"-R ^(wine\.platform)$", calls[1])
        self.assertEqual(len(listed), 1)
        self.assertTrue(listed[0].startswith("wine.platform: 2 runs, passed (run 1 timeout: the wineserver ended"),
                        listed[0])
        self.assertIn("the wineserver ended by itself (status -9)", text)
        for name in ("wine.vpn_in_process", "wine.http", "wine.shell"):
            self.assertIn(f"FAILED: {name} (Failed)", text)
        self.assertTrue(text.rstrip().endswith("40% tests passed, 3 tests failed out of 5"), text)
        # One server for each run and one for the restart, none left.
        self.assertEqual(len(servers), 3, open(os.path.join(self.folder, "logs", "wineserver.log")).read())
        for pid in servers:
            self.assertFalse(wt.alive(pid), f"server {pid} left running")
        records = os.listdir(os.path.join(self.folder, "logs", "wine-hangs"))
        self.assertEqual(len(records), 1)
        self.assertTrue(records[0].startswith("wineserver-ended-"))


class Watching(unittest.TestCase):
    def test_a_program_past_its_limit_has_its_waits_recorded_and_is_ended(self):
        with tempfile.TemporaryDirectory() as logs:
            env = dict(os.environ, WINEPREFIX=os.path.join(logs, "prefix"),
                       PATH="/nonexistent")  # no gdb or winedbg: their absence is said in the record
            done = subprocess.run([sys.executable, SCRIPT, "watch", "--limit", "0", "--logs", logs,
                                   "--name", "wine.slow", "--", "/bin/sleep", "600"],
                                  stdout=subprocess.PIPE, text=True, env=env, timeout=120)
            self.assertEqual(done.returncode, 124)
            self.assertIn("wine.slow was still running after 0 s; where its threads waited: ", done.stdout)
            (folder,) = os.listdir(os.path.join(logs, "wine-hangs"))
            self.assertTrue(folder.startswith("wine.slow-"))
            with open(os.path.join(logs, "wine-hangs", folder, "kernel-waits.txt")) as f:
                waits = f.read()
            self.assertIn("/bin/sleep 600", waits)
            self.assertIn("wchan", waits)

    def test_a_program_within_its_limit_gives_its_own_status(self):
        with tempfile.TemporaryDirectory() as logs:
            done = subprocess.run([sys.executable, SCRIPT, "watch", "--limit", "600", "--logs", logs,
                                   "--name", "wine.quick", "--", "/bin/sh", "-c", "echo out; exit 3"],
                                  stdout=subprocess.PIPE, text=True, timeout=120)
            self.assertEqual((done.returncode, done.stdout), (3, "out\n"))
            self.assertFalse(os.path.exists(os.path.join(logs, "wine-hangs")))


    def test_a_descendant_that_keeps_the_output_open_keeps_nobody_waiting(self):
        # As wine's desktop process does, started by the first program that needs it.
        with tempfile.TemporaryDirectory() as logs:
            pid_file = os.path.join(logs, "descendant")
            script = f"echo before; sleep 600 & echo $! > {pid_file}; echo after; exit 5"
            try:
                done = subprocess.run([sys.executable, SCRIPT, "watch", "--limit", "600", "--logs", logs,
                                       "--name", "wine.leaves", "--", "/bin/sh", "-c", script],
                                      stdout=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout), (5, "before\nafter\n"))
            finally:
                with open(pid_file) as f:
                    os.kill(int(f.read()), 9)

if __name__ == "__main__":
    unittest.main()
