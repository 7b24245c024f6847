#!/usr/bin/env python3
"""The Windows package's whole life under wine, in a prefix of its own kept
up by a wineserver of its own (scripts/wine-tests.py's Server), every
process of it ended afterwards:

  install, the service's key and its run, sc stop and sc start, an upgrade
  while it runs, the removal Windows Installer makes of the old version in an
  upgrade, the older package refused, and the uninstall with a lockdown the
  kill switch kept in the record.

Each step prints what it found. Wine 8 differs from Windows in ways the
steps say where they meet them: its netsh answers every command with exit 0,
its msiexec writes the service's path without quotes and the Start-menu
shortcut into the user's own Start menu, and its RemoveExistingProducts
removes the old version without UPGRADINGPRODUCTCODE.
"""

from __future__ import annotations

import argparse
import filecmp
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Every wait for something to happen ends here at the latest.
HANG_GUARD = 60.0
SERVICE = "QirvVPNDaemon"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + SERVICE
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PRODUCTS_KEY = r"HKLM\Software\Classes\Installer\Products"
# As Windows Installer sets it for the old version's removal in an upgrade.
UPGRADING = "{7E0B5C1A-0000-4000-8000-000000000001}"


def load_wine_tests():
    spec = importlib.util.spec_from_file_location("wine_tests", os.path.join(ROOT, "scripts", "wine-tests.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules["wine_tests"] = module  # its dataclasses look themselves up there
    assert spec.loader is not None
    spec.loader.exec_module(module)
    return module


wine_tests = load_wine_tests()


class Failed(Exception):
    pass


def program_version() -> str:
    """The version the programs carry (src/core/version.h)."""
    with open(os.path.join(ROOT, "src", "core", "version.h")) as f:
        return re.search(r'PROGRAM_VERSION = "([^"]+)"', f.read()).group(1)


def check(condition: bool, what: str) -> None:
    if not condition:
        raise Failed(what)


def say(text: str) -> None:
    print(text, flush=True)


def windows_path(path: str) -> str:
    """A host path as wine's programs see it, on its Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def parse_reg_query(text: str) -> dict[str, dict[str, str]]:
    """`reg query /s` output: each key with its values (name to text)."""
    keys: dict[str, dict[str, str]] = {}
    current = None
    for line in text.splitlines():
        if line.startswith("HKEY_"):
            current = keys.setdefault(line.strip(), {})
            continue
        m = re.match(r"^\s{4}(.*?)\s{4}(REG_\w+)\s{4}(.*)$", line) or re.match(r"^\s{4}(.*?)\s{4}(REG_\w+)\s*$", line)
        if m and current is not None:
            current[m.group(1)] = m.group(3) if m.lastindex and m.lastindex >= 3 else ""
    return keys


def msi_property(msi: str, name: str) -> str:
    return {row[0]: row[1] for row in msi_table(msi, "Property")}[name]


def msi_table(msi: str, table: str) -> list[list[str]]:
    """Rows of an MSI table (msiinfo export: three header lines, CR LF)."""
    out = subprocess.run(["msiinfo", "export", msi, table], check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.replace("\r", "").splitlines()[3:] if line]


class Life:
    def __init__(self, opts: argparse.Namespace) -> None:
        self.opts = opts
        self.logs = os.path.abspath(opts.logs)
        self.prefix = os.path.abspath(opts.prefix)
        # This process's own too: the wineserver it starts belongs to the prefix.
        # No winemenubuilder: it would mirror the Start-menu shortcut into
        # this machine's own menus and icons, outside the prefix, and leave
        # them there.
        os.environ.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                          WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", DISPLAY="")
        for name in ("QIRVVPN_PIPE_NAME", "QIRVVPN_STATE_DIR", "QIRV_LOG"):
            os.environ.pop(name, None)
        self.env = dict(os.environ)
        self.drive = os.path.join(self.prefix, "drive_c")
        self.program_dir = os.path.join(self.drive, "Program Files", "Qirv")
        self.state_dir = os.path.join(self.drive, "ProgramData", "QirvVPN", "qirvvpnd")
        self.log_file = os.path.join(self.state_dir, "qirvvpnd.log")
        self.record_file = os.path.join(self.state_dir, "engine-changes.json")
        self.server = None
        self.step_no = 0

    # ---- running things in the prefix ----

    def wine(self, *args: str, log: str | None = None, seconds: float = 120) -> subprocess.CompletedProcess:
        command = ["wine", *args]
        try:
            done = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  errors="replace", timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failed(f"`{' '.join(command)}` still ran after {seconds:g} s")
        if log:
            with open(os.path.join(self.logs, log), "w") as f:
                f.write(f"$ {' '.join(command)}\nexit {done.returncode}\n{done.stdout}{done.stderr}")
        return done

    def msiexec(self, what: str, *args: str) -> tuple[int, str]:
        """msiexec with a verbose log of its own; its exit code and that log."""
        log = os.path.join(self.logs, f"msiexec-{self.step_no:02d}-{what}.log")
        done = self.wine("msiexec", *args, "/qn", "/l*v", windows_path(log), seconds=180)
        text = ""
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        return done.returncode, text

    def reg(self, key: str) -> dict[str, dict[str, str]] | None:
        done = self.wine("reg", "query", key, "/s")
        if done.returncode != 0:
            return None
        return parse_reg_query(done.stdout)

    def probe(self, kind: str) -> tuple[bool, str]:
        done = self.wine(windows_path(self.opts.probe), kind, seconds=60)
        return done.returncode == 0, (done.stdout + done.stderr).strip()

    def daemons(self) -> list[int]:
        """The prefix's qirvvpnd processes."""
        return [p for p in wine_tests.processes_of(self.prefix)
                if "qirvvpnd.exe" in wine_tests.read(f"/proc/{p}/cmdline").lower()]

    def until(self, what: str, condition) -> None:
        deadline = time.monotonic() + HANG_GUARD
        while not condition():
            if time.monotonic() > deadline:
                raise Failed(f"{what}: not after {HANG_GUARD:g} s")
            time.sleep(0.1)

    def answering(self) -> str:
        """Waits until the service answers ping; its status."""
        self.until("the service answers ping", lambda: self.probe("ping")[0])
        ok, pong = self.probe("ping")
        check(ok and json.loads(pong) == {"kind": "pong"}, f"ping answered {pong!r}")
        ok, status = self.probe("status")
        check(ok, f"status failed: {status}")
        return status

    # ---- what is installed ----

    def products(self) -> dict[str, dict[str, str]]:
        keys = self.reg(UNINSTALL_KEY) or {}
        return {k: v for k, v in keys.items() if v.get("DisplayName") == "Qirv"}

    def one_product(self, version: str) -> dict[str, str]:
        products = self.products()
        check(len(products) == 1, f"one Qirv in the installed programs, found {len(products)}: {sorted(products)}")
        (key, values), = products.items()
        check(values.get("DisplayVersion") == version, f"the installed version is {values.get('DisplayVersion')}")
        say(f"    installed programs: one Qirv, {values.get('DisplayVersion')}, publisher "
            f"{values.get('Publisher')!r} ({key.rsplit(chr(92), 1)[-1]})")
        return values

    def files_of(self, msi: str) -> dict[str, int]:
        return {row[2].split("|")[-1]: int(row[3]) for row in msi_table(msi, "File")}

    def check_files(self, msi: str) -> None:
        wanted = self.files_of(msi)
        found = {n: os.path.getsize(os.path.join(self.program_dir, n)) for n in os.listdir(self.program_dir)}
        check(found == wanted, f"Program Files\\Qirv holds {found}, the package {wanted}")
        say(f"    Program Files\\Qirv: {', '.join(sorted(found))}, each of the package's size")

    def shortcut(self) -> str | None:
        """Where the Start-menu shortcut is: the all-users Start menu (Windows
        Installer's ProgramMenuFolder of a per-machine install) or the user's
        (wine 8's)."""
        common = os.path.join(self.drive, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Qirv.lnk")
        if os.path.exists(common):
            return common
        for user in self.users():
            own = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Qirv.lnk")
            if os.path.exists(own):
                return own
        return None

    def users(self) -> list[str]:
        base = os.path.join(self.drive, "users")
        return [os.path.join(base, u) for u in sorted(os.listdir(base)) if u != "Public"]

    def user_store(self) -> str:
        return os.path.join(self.users()[0], "AppData", "Roaming", "com.qirv.app", "qirv_store.enc")

    def read_log(self) -> str:
        with open(self.log_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def record(self) -> list[dict]:
        with open(self.record_file) as f:
            return json.load(f)["entries"]

    def kept_lockdowns(self) -> list[dict]:
        """The record's lockdowns kept for the next start."""
        return [e for e in self.record() if e["kind"] == "lockdown" and e["keep"]]

    def step(self, title: str) -> None:
        self.step_no += 1
        say(f"step {self.step_no}: {title}")

    # ---- the life ----

    def run(self) -> None:
        opts = self.opts
        first_version = msi_property(opts.package, "ProductVersion")
        next_version = msi_property(opts.next_package, "ProductVersion")

        self.step(f"install {os.path.basename(opts.package)} silently")
        code, log = self.msiexec("install", "/i", windows_path(opts.package))
        check(code == 0, f"msiexec exited {code}")
        say(f"    msiexec: exit 0")
        self.check_files(opts.package)
        link = self.shortcut()
        check(link is not None, "a Start-menu shortcut Qirv.lnk")
        say(f"    Start-menu shortcut: {os.path.relpath(link, self.drive)} "
            f"({'the all-users Start menu' if 'ProgramData' in link else 'the user' + chr(39) + 's own Start menu: wine 8 takes ProgramMenuFolder from the user even for a per-machine install; Windows Installer uses the all-users one'})")
        self.one_product(first_version)
        products = self.reg(PRODUCTS_KEY) or {}
        icons = [v["ProductIcon"] for v in products.values() if v.get("ProductName") == "Qirv" and "ProductIcon" in v]
        check(len(icons) == 1, f"the product's icon is registered: {icons}")
        icon = os.path.join(self.drive, icons[0][3:].replace("\\", "/"))
        check(filecmp.cmp(icon, os.path.join(ROOT, "assets", "icons", "icon.ico"), shallow=False),
              f"{icons[0]} is our icon")
        say(f"    the installed programs list's icon: {icons[0]}, our icon.ico byte for byte")

        keys = self.reg(SERVICE_KEY)
        check(keys is not None, f"the service's key {SERVICE_KEY}")
        service = keys[next(k for k in keys if k.lower().endswith(SERVICE.lower()))]
        check(service.get("Type") == "0x10", f"own process (Type 0x10), is {service.get('Type')}")
        check(service.get("Start") == "0x2", f"started automatically (Start 0x2), is {service.get('Start')}")
        check(service.get("ObjectName") == "LocalSystem", f"runs as LocalSystem, is {service.get('ObjectName')}")
        check(bool(service.get("Description")), "the service has a description")
        image = service.get("ImagePath", "")
        check(image.strip('"') == r"C:\Program Files\Qirv\qirvvpnd.exe", f"ImagePath {image}")
        quoted = image.startswith('"')
        say(f"    service key: Type 0x10, Start 0x2 (automatic), ObjectName LocalSystem, "
            f"Description {service['Description']!r}")
        say(f"    ImagePath: {image} ("
            + ("quoted" if quoted else "without quotes: wine 8's msiexec writes the path as it is; Windows Installer "
                                       "writes it in quotes, so no C:\\Program.exe is ever tried") + ")")

        status = self.answering()
        pids = self.daemons()
        check(len(pids) == 1, f"one qirvvpnd.exe runs: {pids}")
        st = json.loads(status)["status"]
        check(st["state"] == "disconnected", f"status {status}")
        # Wine's netsh answers `show rule` with exit 0 for any name: the
        # daemon takes that for a lockdown of ours left in force, takes it
        # over and keeps it. On Windows netsh exits 1 when no rule matches
        # and a fresh daemon says false.
        check(st["killSwitch"] is True, f"status {status}")
        say(f"    running: qirvvpnd.exe (pid {pids[0]}); ping: pong; status: {status}")
        say("    killSwitch true, as expected under wine: its netsh answers `show rule` with exit 0 for any name, "
            "so the daemon takes over a lockdown it believes in force (on Windows: false)")
        log_text = self.read_log()
        first = log_text.splitlines()[0]
        check(f"qirvvpnd {program_version()} starting as the service {SERVICE}" in first, f"first record: {first}")
        say(f"    log file ProgramData\\QirvVPN\\qirvvpnd\\qirvvpnd.log, first record: {first}")

        self.step("sc stop")
        done = self.wine("sc", "stop", SERVICE)
        check(done.returncode == 0, f"sc stop exited {done.returncode}: {done.stdout}")
        self.until("qirvvpnd.exe ends", lambda: not self.daemons())
        ok, out = self.probe("ping")
        check(not ok, f"the pipe is gone, yet ping answered {out}")
        log_text = self.read_log()
        check("qirvvpnd: SCM stop, shutting down" in log_text and "qirvvpnd: service stopped" in log_text,
              "the stop is in the log file")
        say("    stopped: no qirvvpnd.exe; ping: " + out)
        say("    the log file after the start and the stop:")
        for line in log_text.splitlines():
            say("      " + line)

        self.step("sc start")
        done = self.wine("sc", "start", SERVICE)
        check(done.returncode == 0, f"sc start exited {done.returncode}: {done.stdout}")
        status = self.answering()
        starts = [l for l in self.read_log().splitlines() if "starting as the service" in l]
        check(len(starts) == 2, f"two runs in the log file: {starts}")
        say(f"    answering again: {status}; the log file holds both runs")

        self.step(f"the same version rebuilt ({os.path.basename(opts.rebuilt_package)}, a product code of its own) "
                  "installed over it")
        codes = [msi_property(m, "ProductCode") for m in (opts.package, opts.rebuilt_package)]
        check(codes[0] != codes[1], f"the rebuilt package has a product code of its own: {codes}")
        code, log = self.msiexec("same-version", "/i", windows_path(opts.rebuilt_package))
        check(code == 0, f"msiexec exited {code}")
        values = self.one_product(first_version)
        check(values.get("UninstallString", "").endswith(codes[1]), f"the rebuilt one is installed: {values}")
        self.check_files(opts.rebuilt_package)
        self.answering()
        say("    msiexec: exit 0; it replaced the installed one in place, its service answering")

        store = self.user_store()
        os.makedirs(os.path.dirname(store), exist_ok=True)
        with open(store, "wb") as f:
            f.write(b"the user's own store\n")

        self.step(f"upgrade to {os.path.basename(opts.next_package)} (the same build, version {next_version}, "
                  "with stand-ins for the third-party files) while the service runs")
        before = self.daemons()
        code, log = self.msiexec("upgrade", "/i", windows_path(opts.next_package))
        check(code == 0, f"msiexec exited {code}")
        say("    msiexec: exit 0")
        self.one_product(next_version)
        self.check_files(opts.next_package)
        status = self.answering()
        after = self.daemons()
        check(len(after) == 1 and after != before, f"the service runs the new build: before {before}, after {after}")
        with open(store, "rb") as f:
            check(f.read() == b"the user's own store\n", "the user's store is kept")
        say(f"    the service answers from a new process (pid {before[0]} -> {after[0]}): {status}")
        say("    the user's store under AppData\\Roaming\\com.qirv.app: kept")
        runs = [l for l in self.read_log().splitlines() if "starting as the service" in l]
        # Wine 8's RemoveExistingProducts runs `msiexec /i {old} REMOVE=ALL`
        # without UPGRADINGPRODUCTCODE: the old version's removal takes itself
        # for an uninstall, puts the system back and removes the state
        # folder. Windows Installer sets the property and the clean-up is
        # skipped (the next step does what it does).
        check(len(runs) == 1, f"wine ran the old version's clean-up, the state folder is new: {runs}")
        say("    state folder: made anew by the new service. Wine 8 removes the old version without "
            "UPGRADINGPRODUCTCODE, so its clean-up ran; Windows Installer sets it and the folder stays (next step)")

        self.step("the removal of the old version as Windows Installer makes it in an upgrade "
                  f"(UPGRADINGPRODUCTCODE set), then {next_version} installed again")
        kept = self.kept_lockdowns()
        check(len(kept) == 1, f"the record keeps a lockdown: {self.record()}")
        lines_before = self.read_log().splitlines()
        code, log = self.msiexec("upgrade-removal", "/x", windows_path(opts.next_package),
                                 f"UPGRADINGPRODUCTCODE={UPGRADING}")
        check(code == 0, f"msiexec exited {code}")
        check("RestoreSystem" not in log, "the clean-up is skipped")
        self.until("qirvvpnd.exe ends", lambda: not self.daemons())
        check(not os.path.exists(self.program_dir), "the old files are gone")
        check(self.reg(SERVICE_KEY) is None, "the old service is gone")
        check(self.kept_lockdowns() == kept,
              "the state folder keeps its record")
        say("    msiexec: exit 0; the clean-up did not run; files and service gone; the state folder and its "
            "record (a kept lockdown) stay")
        code, log = self.msiexec("reinstall", "/i", windows_path(opts.next_package))
        check(code == 0, f"msiexec exited {code}")
        self.answering()
        lines = self.read_log().splitlines()
        check(lines[:len(lines_before)] == lines_before, "the log file goes on")
        new = lines[len(lines_before):]
        check(any("VPN: a lockdown kept by the last run stays in force" in l for l in new),
              "the new service takes the kept lockdown over")
        say("    installed again: the service answers; its log file goes on, and it took the recorded lockdown "
            "over: " + next(l.split(": ", 1)[-1] for l in new if "a lockdown kept by the last run" in l))

        self.step(f"the older package {os.path.basename(opts.package)}")
        code, log = self.msiexec("downgrade", "/i", windows_path(opts.package))
        check(code != 0, "the older package is refused")
        props = dict(re.findall(r"^Property\(S\): (\w+) = (.*)$", log, re.M))
        check(props.get("QIRV_INSTALLED_VERSION") == next_version,
              f"the installed version is found: {props.get('QIRV_INSTALLED_VERSION')}")
        check(re.search(r"Action ended [0-9:]+: LaunchConditions\. Return value 0\.", log) is not None,
              "refused by the launch condition")
        (condition, message), = [(r[0], r[1]) for r in msi_table(opts.package, "LaunchCondition")]
        shown = re.sub(r"\[(\w+)\]", lambda m: props.get(m.group(1), ""), message)
        self.one_product(next_version)
        self.answering()
        say(f"    msiexec: exit {code}, refused by the launch condition {condition}; the message "
            f"(wine writes none under /qn): \"{shown}\"")
        say("    still one Qirv installed, its service answering")

        self.step("uninstall, with a lockdown the kill switch kept in the record")
        kept = self.kept_lockdowns()
        check(len(kept) == 1, f"the record keeps a lockdown: {self.record()}")
        lift = ["\t".join(c["args"]) for c in kept[0]["commands"]]
        say(f"    the record: a kept lockdown whose lift is {len(lift)} netsh commands")
        # Wine's netsh does nothing: a recorder in its place shows what the
        # clean-up ran.
        calls_dir = os.path.join(self.drive, "qirv-package-test")
        os.makedirs(calls_dir, exist_ok=True)
        shutil.copyfile(opts.netsh_recorder, os.path.join(self.drive, "windows", "system32", "netsh.exe"))
        # Wine runs its own netsh whatever lies in system32, unless told not to.
        done = self.wine("reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", "netsh.exe", "/d", "native", "/f")
        check(done.returncode == 0, f"reg add exited {done.returncode}")
        code, log = self.msiexec("uninstall", "/x", windows_path(opts.next_package))
        check(code == 0, f"msiexec exited {code}")
        ran = re.findall(r"^Action ended [0-9:]+: RestoreSystem\. Return value (\d+)\.$", log, re.M)
        check(ran and all(r == "1" for r in ran), f"the clean-up ran and succeeded: {ran}")
        with open(os.path.join(calls_dir, "netsh-calls.txt")) as f:
            calls = f.read().splitlines()
        check(calls[:len(lift)] == lift, f"the clean-up ran the recorded lift first: {calls}")
        self.until("no qirvvpnd.exe in the prefix", lambda: not self.daemons())
        left = {
            "the program folder": os.path.exists(self.program_dir),
            "the service": self.reg(SERVICE_KEY) is not None,
            "the shortcut": self.shortcut() is not None,
            "the installed programs entry": bool(self.products()),
            "the state folder": os.path.exists(os.path.dirname(self.state_dir)),
        }
        check(not any(left.values()), f"left behind: {[k for k, v in left.items() if v]}")
        check(os.path.exists(store), "the user's store stays")
        say("    msiexec: exit 0; its log: " + " / ".join(
            l for l in log.splitlines() if re.match(r"^Action (start|ended) [0-9:]+: RestoreSystem", l)))
        say("    netsh, as the clean-up ran it:")
        for c in calls:
            say("      netsh " + c.replace("\t", " "))
        say("    gone: the program folder, the service, the shortcut, the installed programs entry, "
            "ProgramData\\QirvVPN; no qirvvpnd.exe runs; the user's store stays")

    def once(self, logs: str) -> tuple[bool, bool]:
        """One life in a prefix made anew: whether it passed, and whether its
        wineserver ended by itself meanwhile (wine 8's own crashes, see
        docs/testing.md), which makes a failure say nothing of ours."""
        self.logs = logs
        self.step_no = 0
        os.makedirs(self.logs)
        server = wine_tests.Server(self.prefix, self.logs)
        # What an earlier run installed is gone with its prefix.
        wine_tests.end_all(wine_tests.processes_of(self.prefix))
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(self.prefix)
        try:
            server.start()
            self.run()
            say("package life: passed")
            return True, False
        except (Failed, OSError, ValueError, KeyError) as e:
            say(f"package life: FAILED at step {self.step_no}: "
                f"{'' if isinstance(e, Failed) else type(e).__name__ + ': '}{e}")
            say(f"  msiexec logs and the daemon's log are in {self.logs}")
            # Set as soon as the server's end is noticed, before its
            # processes are ended (which is what fails a step then).
            if server.record:
                say(f"  the wineserver ended by itself during the run: see {server.record}")
            return False, bool(server.record)
        finally:
            if os.path.exists(self.log_file):
                shutil.copyfile(self.log_file, os.path.join(self.logs, "qirvvpnd.log"))
            server.stop()
            left = wine_tests.processes_of(self.prefix)
            if left:
                say(f"package life: {len(left)} process(es) of the prefix were still there after the end")

    def main(self) -> int:
        base = self.logs
        shutil.rmtree(base, ignore_errors=True)
        # A run cut by wine's own crash runs again, at most three in all, as
        # the wine runner does with the other tests.
        for attempt in range(1, 4):
            passed, cut = self.once(base if attempt == 1 else f"{base}/run-{attempt}")
            if passed:
                return 0
            if not cut:
                return 1
            say(f"package life: run {attempt} was cut by the wineserver's own end; running it again")
        return 1


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True, help="the package the build makes")
    parser.add_argument("--rebuilt-package", required=True, help="the same build and version, built once more")
    parser.add_argument("--next-package", required=True, help="the same build at a higher version")
    parser.add_argument("--probe", required=True, help="qirv_pipe_probe.exe")
    parser.add_argument("--netsh-recorder", required=True, help="qirv_netsh_recorder.exe")
    parser.add_argument("--prefix", required=True, help="the wine prefix of this test (made anew)")
    parser.add_argument("--logs", required=True, help="where msiexec's logs and the daemon's go")
    return Life(parser.parse_args(argv)).main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
