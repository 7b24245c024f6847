#!/usr/bin/env python3
"""The Windows tests under wine: one wineserver of our own at a time, every
test program watched, and a run again only of what wine's own crash cut.

    wine-tests.py run --logs DIR [--runs N] [--reruns-file FILE] -- <ctest arguments>
    wine-tests.py watch --limit SECONDS --logs DIR --name NAME -- <command>

`run` (WINEPREFIX set): ends every wine process left in the prefix, starts a
persistent wineserver in the foreground as its own child, warms it up, then
runs CTest. When that server ends by itself (wine 8.0's wineserver crashes
now and then, and every program connected to it then waits for ever), where
every process of the prefix waits is recorded under DIR/wine-hangs, with the
server's core; they are ended and a new server takes over. Once CTest is
done, exactly the tests under way at such an end run again, passed or not
(a program whose server goes away while it starts exits with status 0),
with a new server, at most N runs in all. Any other failure, a
time-out included, is a failure. At the end: one line per test run more
than once, with why (also in FILE), then CTest's summary line over the
final outcomes. Exit 0 when every test passed in the end.

`watch` (each test's command, from CTest): runs the command; past the limit
it records where every thread of the program and of the prefix's other wine
processes waits (kernel waits, user stacks, the Windows side) under
DIR/wine-hangs/NAME-<time>/, ends the program and says where, exit 124.
"""

from __future__ import annotations

import argparse
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))

# "      Start 12: wine.http" and "12/45 Test #12: wine.http ......***Timeout 120.05 sec"
START_LINE = re.compile(r"^\s*Start\s+\d+:\s+(?P<name>\S+)\s*$")
RESULT_LINE = re.compile(
    r"^\s*\d+/\d+\s+Test\s+#\d+:\s+(?P<name>\S+)\s+\.*\s*(?:\*\*\*)?(?P<status>.*?)\s+[0-9.]+\s+sec\s*$"
)

# ---- the processes of a prefix ----


def read(path: str) -> str:
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError as e:
        return f"<{e.strerror}>"


def task_paths(pid: int) -> list[str]:
    """/proc/PID and its threads' folders: once the main thread has ended
    (a zombie leader), only the threads left still show the environment
    and the program."""
    paths = [f"/proc/{pid}"]
    try:
        paths += [f"/proc/{pid}/task/{tid}" for tid in sorted(os.listdir(f"/proc/{pid}/task")) if tid != str(pid)]
    except OSError:
        pass
    return paths


def prefix_of(pid: int) -> str | None:
    for path in task_paths(pid):
        try:
            with open(f"{path}/environ", "rb") as f:
                for item in f.read().split(b"\0"):
                    if item.startswith(b"WINEPREFIX="):
                        return item[len(b"WINEPREFIX="):].decode("utf-8", "replace")
        except OSError:
            pass
    return None


def is_wine(pid: int) -> bool:
    for path in task_paths(pid):
        try:
            return os.path.basename(os.readlink(f"{path}/exe")).startswith("wine")
        except OSError:
            pass
    return False


def processes_of(prefix: str) -> list[int]:
    """Every wine process of `prefix` (the wineserver too), whatever server
    it belongs to: orphans of a server that crashed stay until ended."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid() and is_wine(int(entry)) and prefix_of(int(entry)) == prefix:
            pids.append(int(entry))
    return sorted(pids)


def stat_field(pid: int, n: int) -> int:
    """Field `n` of /proc/PID/stat (1: the state's after the program's
    name, so 4 is the parent, 22 the start), 0 when it cannot be read."""
    stat = read(f"/proc/{pid}/stat")
    try:
        return int(stat[stat.rindex(")") + 2:].split()[n - 3])
    except (ValueError, IndexError):
        return 0


def descendants(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            children.setdefault(stat_field(int(entry), 4), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return sorted(out)


def tests_of(pids: list[int]) -> set[str]:
    """The tests whose watch (our `watch`, CTest's command) runs these."""
    names = set()
    for pid in pids:
        for _ in range(64):
            args = read(f"/proc/{pid}/cmdline").split("\0")
            if any(a.endswith("wine-tests.py") for a in args) and "watch" in args and "--name" in args:
                names.add(args[args.index("--name") + 1])
                break
            pid = stat_field(pid, 4)
            if pid <= 1:
                break
    return names


def end_all(pids: list[int]) -> None:
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def kernel_waits(pid: int) -> str:
    """Each thread of `pid` and where the kernel has it wait."""
    lines = [f"== pid {pid}: {read(f'/proc/{pid}/cmdline').replace(chr(0), ' ').strip()}"]
    try:
        tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return lines[0] + "\n   gone\n"
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        lines.append(f"-- thread {tid} ({read(base + '/comm').strip()}): wchan {read(base + '/wchan').strip()}")
        lines.extend("     " + line for line in read(base + "/stack").splitlines())
    return "\n".join(lines) + "\n"


def output_of(argv: list[str], seconds: float) -> str:
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=seconds, text=True, errors="replace")
        return done.stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode("utf-8", "replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return out + f"\n<{argv[0]} still running after {seconds:g} s: left>\n"
    except OSError as e:
        return f"<{argv[0]}: {e.strerror}>\n"


def record_waits(folder: str, ours: list[int], others: list[int], stacks: bool) -> None:
    """Where each thread waits: the kernel's view always; with `stacks`, the
    user stacks (gdb) and the Windows side (winedbg) too, within about a
    minute in all (CTest's own limit is not far)."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "kernel-waits.txt"), "w") as f:
        f.write("# the test program and its children\n")
        f.writelines(kernel_waits(pid) for pid in ours)
        f.write("\n# the prefix's other wine processes (the wineserver, services, drivers)\n")
        f.writelines(kernel_waits(pid) for pid in others)
    if not stacks:
        return
    budget = time.monotonic() + 60
    with open(os.path.join(folder, "windows-stacks.txt"), "w") as f:
        f.write(output_of(["winedbg", "--command", "info process"], 10))
        f.write(output_of(["winedbg", "--command", "bt all"], 20))
    with open(os.path.join(folder, "user-stacks.txt"), "w") as f:
        for pid in ours + others:
            left = budget - time.monotonic()
            if left < 1:
                f.write(f"== pid {pid}: not asked, the minute is over\n")
                continue
            f.write(f"== pid {pid}\n")
            f.write(output_of(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 40"],
                              min(20.0, left)))


def stamp() -> str:
    return time.strftime("%Y%m%dT%H%M%S")


# ---- watch: one test program ----


def watch(opts: argparse.Namespace, command: list[str]) -> int:
    started = time.monotonic()
    try:
        return watched(opts, command)
    finally:
        # When it ran, on the clock every process shares, for the runner.
        runs = os.path.join(opts.logs, "wine-runs")
        os.makedirs(runs, exist_ok=True)
        with open(os.path.join(runs, opts.name), "w") as f:
            f.write(f"{started} {time.monotonic()}\n")


class Relay:
    """The program's output, passed on to ours through a pipe of our own:
    a process the program starts (wine's desktop, explorer.exe, started by
    whichever program first needs it) keeps what it inherits open for ever,
    and CTest would wait for its own pipe until its limit."""

    def __init__(self) -> None:
        self.read_end, self.write_end = os.pipe()
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._pass_on, daemon=True)

    def start(self) -> None:
        os.close(self.write_end)
        self.thread.start()

    def _pass_on(self) -> None:
        out = sys.stdout.buffer
        while True:
            ready, _, _ = select.select([self.read_end], [], [], 0.1)
            if not ready:
                if self.ended.is_set():
                    return
                continue
            data = os.read(self.read_end, 65536)
            if not data:
                return
            out.write(data)
            out.flush()

    def finish(self) -> None:
        """Once the program has ended: what it wrote is passed on, and what
        its descendants still hold open is left."""
        self.ended.set()
        self.thread.join()
        os.close(self.read_end)


def watched(opts: argparse.Namespace, command: list[str]) -> int:
    relay = Relay()
    program = subprocess.Popen(command, stdout=relay.write_end, stderr=relay.write_end, start_new_session=True)
    relay.start()
    try:
        return program.wait(timeout=opts.limit)
    except subprocess.TimeoutExpired:
        pass
    finally:
        if program.returncode is not None:
            relay.finish()
    folder = os.path.join(opts.logs, "wine-hangs", f"{opts.name}-{stamp()}")
    try:
        prefix = os.environ.get("WINEPREFIX", "")
        ours = descendants(program.pid)
        record_waits(folder, ours, [p for p in processes_of(prefix) if p not in ours], stacks=True)
    finally:
        try:
            os.killpg(program.pid, signal.SIGKILL)
        except OSError:
            pass
        program.wait()
        relay.finish()
    print(f"\nwine-tests: {opts.name} was still running after {opts.limit:g} s; "
          f"where its threads waited: {folder}", flush=True)
    return 124


# ---- run: the wineserver of the run ----


def listening(pid: int) -> bool:
    """Whether `pid` holds a listening Unix socket: the wineserver is up."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
    except OSError:
        return False
    for line in read("/proc/net/unix").splitlines()[1:]:
        fields = line.split()
        # Num RefCount Protocol Flags Type St Inode [Path]; flag 0x10000: listening
        if len(fields) >= 7 and fields[6] in inodes and int(fields[3], 16) & 0x10000:
            return True
    return False


@dataclass
class ServerEnd:
    at: float  # time.monotonic() when it was seen to end
    ended: set[str]  # the tests whose programs we ended for it (before the next server took over)
    status: int  # as Popen tells it: negative for a signal
    record: str  # where the prefix's processes waited

    def cut(self, name: str, started: float, ended: float) -> bool:
        """Whether this end cut a test: it was under way then, or its
        program was ended with the prefix's others before the next server."""
        return name in self.ended or started < self.at <= ended


class ServerFailed(Exception):
    pass


def signal_ctest(pid: int, sig: int) -> None:
    if pid:
        try:
            os.kill(pid, sig)
        except OSError:
            pass


class Server:
    """The wineserver of a run, started and ended by us. When it ends by
    itself, where the prefix's processes wait is recorded, they are ended
    (they would wait for the dead server for ever, and a test program that
    started meanwhile may have started a server of its own) and a new one
    takes its place."""

    def __init__(self, prefix: str, logs: str) -> None:
        self.prefix, self.logs = prefix, logs
        self.proc: subprocess.Popen | None = None
        self.cwd = ""
        self.record = ""
        self.log = open(os.path.join(logs, "wineserver.log"), "a")
        self.stopping = threading.Event()
        self.ends: list[ServerEnd] = []
        self.watcher: threading.Thread | None = None
        self.ctest = 0  # held back while a new server takes over
        self.failed = ""

    def start(self) -> None:
        try:
            self._start()
        except ServerFailed as e:
            raise SystemExit(str(e))
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()

    def _start(self) -> set[str]:
        """Starts a server; answers the tests whose programs it ended."""
        ended: set[str] = set()
        for attempt in range(1, 6):
            left = processes_of(self.prefix)
            if left:
                print(f"wine-tests: ending {len(left)} wine process(es) left in the prefix", flush=True)
                ended |= tests_of(left)
                end_all(left)
                wait_gone(left)
            log = self.log
            log.write(f"== {stamp()} start\n")
            log.flush()
            # Its own session and no pipe of CTest's: nothing waits on it but
            # us. A crash leaves a core (the server says so and points at
            # ulimit -c).
            self.proc = subprocess.Popen(
                ["wineserver", "-f", "-p"], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                      (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
            deadline = time.monotonic() + 60
            while not listening(self.proc.pid) and self.proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if self.proc.poll() is None and listening(self.proc.pid):
                self.cwd = read_link(f"/proc/{self.proc.pid}/cwd")
                # A program that started between the sweep above and now may
                # hold a connection to no server: it goes too.
                born = stat_field(self.proc.pid, 22)
                late = [p for p in processes_of(self.prefix) if p != self.proc.pid and stat_field(p, 22) < born]
                ended |= tests_of(late)
                end_all(late)
                wait_gone(late)
                # The services a prefix starts come up now, outside CTest.
                subprocess.run(["wine", "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
                # A prefix a crashed server left may be booted anew
                # (wineboot --init): no test starts before it is done.
                deadline = time.monotonic() + 120
                while any("wineboot" in read(f"/proc/{p}/cmdline") for p in processes_of(self.prefix)):
                    if time.monotonic() > deadline:
                        break
                    time.sleep(0.1)
                if self.proc.poll() is None:
                    return ended
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            log.write(f"== attempt {attempt}: status {self.proc.returncode}\n")
            if self.stopping.is_set():
                return ended
            # Another server took the prefix first (a program that started
            # meanwhile): everything goes again.
        raise ServerFailed(f"wine-tests: no wineserver of ours could be started (see {self.logs}/wineserver.log)")

    def _watch(self) -> None:
        while True:
            assert self.proc is not None
            status = self.proc.wait()
            if self.stopping.is_set():
                return
            at = time.monotonic()
            # No test starts until a new server is up: one started now would
            # start a server of its own.
            signal_ctest(self.ctest, signal.SIGSTOP)
            try:
                ended = self._recover(status)
                if ended is None:
                    return
                self.ends.append(ServerEnd(at, ended, status, self.record))
            except ServerFailed as e:
                self.failed = str(e)
                print(f"\n{e}", flush=True)
                return
            finally:
                signal_ctest(self.ctest, signal.SIGCONT)

    def _recover(self, status: int) -> set[str] | None:
        """After the server ended by itself: the record of where the
        prefix's processes waited, then they are ended and a new server
        starts. Answers the tests ended, or None when stopping."""
        assert self.proc is not None
        folder = os.path.join(self.logs, "wine-hangs", f"wineserver-ended-{stamp()}")
        self.record = folder
        left = processes_of(self.prefix)
        record_waits(folder, [], left, stacks=False)
        core = os.path.join(self.cwd, "core") if self.cwd else ""
        if core and os.path.exists(core):
            shutil.move(core, os.path.join(folder, "wineserver.core"))
        with open(os.path.join(folder, "wineserver.txt"), "w") as f:
            f.write(f"wineserver {self.proc.pid} ended by itself with status {status}; "
                    f"its last lines in {self.logs}/wineserver.log\n")
        print(f"\nwine-tests: the wineserver ended by itself (status {status}); the tests it cut run again; "
              f"where the prefix's processes waited: {folder}", flush=True)
        ended = tests_of(left)
        end_all(left)
        wait_gone(left)
        if self.stopping.is_set():
            return None
        return ended | self._start()

    def stop(self) -> None:
        self.stopping.set()
        while self.watcher and self.watcher.is_alive():
            # A restart under way starts one more server: it ends too.
            if self.proc is not None and self.proc.poll() is None:
                self.proc.terminate()
            self.watcher.join(timeout=1)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        left = processes_of(self.prefix)
        end_all(left)
        wait_gone(left)
        self.log.close()


def read_link(path: str) -> str:
    try:
        return os.readlink(path)
    except OSError:
        return ""


def alive(pid: int) -> bool:
    """Whether `pid` still runs: a zombie whose threads have all ended does not."""
    stat = read(f"/proc/{pid}/stat")
    if ")" not in stat:
        return False
    return stat[stat.rindex(")") + 2:].split()[:1] != ["Z"] or len(task_paths(pid)) > 1


def wait_gone(pids: list[int]) -> None:
    deadline = time.monotonic() + 30
    while any(alive(p) for p in pids):
        if time.monotonic() > deadline:
            return
        time.sleep(0.05)


# ---- run: CTest's outcomes ----


@dataclass
class Outcome:
    status: str  # CTest's word: Passed, Failed, Timeout, Not Run, Exception: ...
    started: float = 0.0  # time.monotonic() when CTest told its start
    ended: float = 0.0  # and its end

    @property
    def passed(self) -> bool:
        return self.status == "Passed"


@dataclass
class Run:
    console: str
    starts: dict[str, float] = field(default_factory=dict)  # name -> when CTest told its start
    ends: dict[str, float] = field(default_factory=dict)  # and its end


def read_outcomes(run: Run, runs: str = "") -> dict[str, Outcome]:
    """Each test's status from CTest's result lines (only they tell a
    time-out); when it ran from its watch's note in the folder `runs`, else
    from when CTest's lines were read."""
    outcomes: dict[str, Outcome] = {}
    for line in run.console.splitlines():
        m = RESULT_LINE.match(line)
        if m:
            name = m.group("name")
            started, ended = run.starts.get(name, 0.0), run.ends.get(name, 0.0)
            noted = read(os.path.join(runs, name)).split() if runs else []
            if len(noted) == 2:
                started, ended = float(noted[0]), float(noted[1])
            outcomes[name] = Outcome(m.group("status"), started, ended)
    return outcomes


def cut_by(name: str, outcome: Outcome, ends: list[ServerEnd]) -> str | None:
    """Why a test's outcome is wine's, not the test's, or None: it was under
    way when the wineserver ended by itself. A pass counts no more than a
    failure then: a program whose server goes away while it starts exits
    with status 0."""
    for end in ends:
        if end.cut(name, outcome.started, outcome.ended):
            return (f"{outcome.status.lower()}: the wineserver ended by itself under it "
                    f"(status {end.status}; {end.record})")
    return None


class Tally:
    """The final outcome of every test and the history of those run again."""

    def __init__(self) -> None:
        self.final: dict[str, Outcome] = {}
        self.reasons: dict[str, list[str]] = {}  # name -> why each earlier run did not count
        self.cut_last: dict[str, bool] = {}  # name -> whether its last run was cut

    def record(self, outcomes: dict[str, Outcome], ends: list[ServerEnd]) -> list[str]:
        """Takes one run's outcomes; answers the tests to run again."""
        again = []
        for name, outcome in outcomes.items():
            self.final[name] = outcome
            why = cut_by(name, outcome, ends)
            self.cut_last[name] = why is not None
            if why:
                self.reasons.setdefault(name, []).append(why)
                again.append(name)
        return again

    def rerun_lines(self) -> list[str]:
        lines = []
        for name in sorted(self.reasons):
            history = self.reasons[name]
            # The last run counts unless it is in the history (cut, no run left).
            runs = len(history) + (0 if self.cut_last.get(name) else 1)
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


def run_ctest(args: list[str], server: Server | None = None) -> Run:
    """One CTest run, its output passed on as it comes, each test's start and
    end noted as CTest tells them; `server` may hold CTest back."""
    with subprocess.Popen(["ctest", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as proc:
        if server:
            server.ctest = proc.pid
        console = []
        starts: dict[str, float] = {}
        ends: dict[str, float] = {}
        assert proc.stdout is not None
        for line in proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            console.append(line)
            if m := START_LINE.match(line):
                starts[m.group("name")] = time.monotonic()
            elif m := RESULT_LINE.match(line):
                ends[m.group("name")] = time.monotonic()
    return Run("".join(console), starts, ends)


def run(opts: argparse.Namespace, ctest_args: list[str]) -> int:
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        raise SystemExit("wine-tests: WINEPREFIX is not set")
    os.makedirs(opts.logs, exist_ok=True)

    tally = Tally()
    again: list[str] = []
    for n in range(1, opts.runs + 1):
        if n > 1:
            if not again:
                break
            print(f"\n== run {n} of the tests the wineserver's end cut: {', '.join(again)}", flush=True)
        runs = os.path.join(opts.logs, "wine-runs")
        shutil.rmtree(runs, ignore_errors=True)
        server = Server(prefix, opts.logs)
        server.start()
        try:
            args = ctest_args if n == 1 else [*ctest_args, "-R", name_filter(again)]
            outcomes = read_outcomes(run_ctest(args, server), runs)
        finally:
            server.stop()
        if server.failed:
            raise SystemExit(server.failed)
        again = tally.record(outcomes, server.ends)

    lines = tally.rerun_lines()
    if opts.reruns_file:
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


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("run")
    r.add_argument("--logs", required=True)
    r.add_argument("--runs", type=int, default=3, help="runs at most of a test the wineserver's end cut")
    r.add_argument("--reruns-file")
    r.add_argument("rest", nargs=argparse.REMAINDER)
    w = sub.add_parser("watch")
    w.add_argument("--limit", type=float, required=True)
    w.add_argument("--logs", required=True)
    w.add_argument("--name", required=True)
    w.add_argument("rest", nargs=argparse.REMAINDER)
    opts = parser.parse_args(argv)
    rest = opts.rest[1:] if opts.rest[:1] == ["--"] else opts.rest
    return run(opts, rest) if opts.mode == "run" else watch(opts, rest)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
