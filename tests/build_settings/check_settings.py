#!/usr/bin/env python3
"""Every build setting of the table of docs/building.md reaches the code.

Configures a build tree of its own with each setting at a value of its own,
builds only qirv_settings_probe there and compares what it prints with the
values given. Then reconfigures that tree with wrong values and expects the
configure to stop with the setting's message. A setting in the table of docs/building.md
(or in cmake/BuildSettings.cmake) without a value below fails the test.
"""
import argparse
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

# One value of its own for each setting: loopback addresses, never a real service.
VALUES = {
    "QIRV_DEFAULT_API_BASE_URL": "https://127.0.0.1:40001/api/",
    "QIRV_MIRROR_API_BASE_URLS": [f"https://127.0.1.{i}:{40100 + i}/m{i}/" for i in range(1, 20)],
    "QIRV_APPLICATION_ID": "settingsprobe0123456789abc",
    "QIRV_API_REQUEST_TIMEOUT_SECS": "17",
    # The one character that CMake cannot pass on as it is.
    "QIRV_PROFILE_KEY_SEPARATOR": ";",
    "QIRV_PUBLIC_IP_SERVICE_URLS": ["https://127.0.0.21:40021", "https://[::1]:40022"],
    "QIRV_GOOGLE_AUTH_URL": "https://127.0.0.30:40030/o/oauth2/v2/auth",
    "QIRV_GOOGLE_TOKEN_URL": "https://127.0.0.31:40031/token",
    "QIRV_GOOGLE_ISSUER": "https://127.0.0.32:40032",
    "QIRV_GOOGLE_CLIENT_ID": "123456789012-settingsprobeclient0123456789abc.apps.googleusercontent.com",
    "QIRV_GOOGLE_CLIENT_SECRET": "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",
}

# A wrong value (on top of the values above) and the start of the message the
# configure must stop with.
WRONG = [
    ("QIRV_PUBLIC_IP_SERVICE_URLS", "https://127.0.0.21:40021",
     "QIRV_PUBLIC_IP_SERVICE_URLS needs 2 URLs, has 1"),
    ("QIRV_GOOGLE_TOKEN_URL", "http://127.0.0.31:40031/token",
     "QIRV_GOOGLE_TOKEN_URL must be an https URL"),
    ("QIRV_MIRROR_API_BASE_URLS", ";".join(VALUES["QIRV_MIRROR_API_BASE_URLS"][:18] + ["http://127.0.1.19:40119/"]),
     "QIRV_MIRROR_API_BASE_URLS must be a list of bases, each an https URL"),
]


def text(value):
    return ";".join(value) if isinstance(value, list) else value


def documented_settings(source):
    doc = (source / "docs" / "building.md").read_text()
    section = doc.split("\n## Build settings\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `(QIRV_[A-Z0-9_]+)` \|", section, re.M)


def cmake_settings(source):
    lists = (source / "cmake" / "BuildSettings.cmake").read_text()
    return re.findall(r'^set\((QIRV_[A-Z0-9_]+) "" CACHE STRING', lists, re.M)


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def tail(output, lines=30):
    """CMake's first error and what follows, else the last lines."""
    at = output.find("CMake Error")
    found = output[at:].splitlines() if at >= 0 else output.splitlines()[-lines:]
    return "\n".join(found[:lines])


def main():
    ap = argparse.ArgumentParser()
    for opt in ("cmake", "source", "tree", "generator", "make-program", "c-compiler", "cxx-compiler"):
        ap.add_argument(f"--{opt}", required=True)
    ap.add_argument("--c-launcher", default="")
    ap.add_argument("--cxx-launcher", default="")
    args = ap.parse_args()
    source, tree = Path(args.source), Path(args.tree)
    faults = []

    readme = documented_settings(source)
    if not readme:
        sys.exit("no settings found in the \"Build settings\" table of docs/building.md")
    for name in sorted(set(cmake_settings(source)) - set(readme)):
        faults.append(f"{name} is a cache setting of cmake/BuildSettings.cmake but not in the table of docs/building.md")
    for name in readme:
        if name not in VALUES:
            faults.append(f"{name} is in the table of docs/building.md but has no value in {Path(__file__).name}")
    for name in VALUES:
        if name not in readme:
            faults.append(f"{name} has a value in {Path(__file__).name} but is not in the table of docs/building.md")
    if faults:
        sys.exit("\n".join(faults))

    started = time.monotonic()
    shutil.rmtree(tree, ignore_errors=True)
    configure = [args.cmake, "-S", str(source), "-B", str(tree), "-G", args.generator,
                 f"-DCMAKE_MAKE_PROGRAM={args.make_program}",
                 f"-DCMAKE_C_COMPILER={args.c_compiler}", f"-DCMAKE_CXX_COMPILER={args.cxx_compiler}"]
    if args.c_launcher:
        configure.append(f"-DCMAKE_C_COMPILER_LAUNCHER={args.c_launcher}")
    if args.cxx_launcher:
        configure.append(f"-DCMAKE_CXX_COMPILER_LAUNCHER={args.cxx_launcher}")
    settings = [f"-D{name}:STRING={text(value)}" for name, value in VALUES.items()]
    done = run(configure + settings)
    if done.returncode != 0:
        sys.exit(f"configure with every setting failed:\n{tail(done.stdout)}")
    configured = time.monotonic()
    done = run([args.cmake, "--build", str(tree), "--target", "qirv_settings_probe"])
    if done.returncode != 0:
        sys.exit(f"building the probe failed:\n{tail(done.stdout)}")
    built = time.monotonic()
    probe = run([str(tree / "tests" / "qirv_settings_probe")])
    if probe.returncode != 0:
        sys.exit(f"the probe failed:\n{probe.stdout}")
    printed = dict(line.split("=", 1) for line in probe.stdout.splitlines() if "=" in line)
    for name in readme:
        if name not in printed:
            faults.append(f"the probe does not print {name} (tests/build_settings/probe.cpp)")
        elif printed[name] != text(VALUES[name]):
            faults.append(f"{name} did not reach the code: configured {text(VALUES[name])!r}, "
                          f"the probe prints {printed[name]!r}")

    for name, value, message in WRONG:
        done = run(configure + settings + [f"-D{name}:STRING={value}"])
        if done.returncode == 0:
            faults.append(f"configure accepted {name}={value!r}")
        elif message not in done.stdout:
            faults.append(f"configure with {name}={value!r} did not say {message!r}:\n{tail(done.stdout)}")
    finished = time.monotonic()

    print(f"configure {configured - started:.1f} s, probe build {built - configured:.1f} s, "
          f"wrong values {finished - built:.1f} s")
    if faults:
        sys.exit("\n".join(faults))
    print(f"{len(readme)} settings reached the code")


if __name__ == "__main__":
    main()
