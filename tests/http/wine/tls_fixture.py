#!/usr/bin/env python3
"""CTest fixture of the Windows HTTP tests: the TLS set-up wine needs.

  tls_fixture.py start STATE_DIR   trust the test authority in this wine
                                   prefix ($WINEPREFIX) and start the
                                   host-side server (tls_test_server.py)
  tls_fixture.py stop STATE_DIR    end that server

The authority goes into the user Root store of the prefix the tests run in,
never into the host's: the registry value that CertAddEncodedCertificateToStore
would write, "Blob" = property 32 (the encoded certificate), 1, its length
(each a little-endian 32-bit number), then the DER bytes.
"""

import hashlib
import os
import signal
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), "data")


def trust_test_authority():
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        sys.exit("WINEPREFIX is not set: the authority is trusted only in the tests' own wine prefix")
    with open(os.path.join(DATA, "ca.pem")) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little") + der
    key = "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumbprint
    subprocess.run(["wine", "reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def start(state):
    os.makedirs(state, exist_ok=True)
    stop(state)
    trust_test_authority()
    port_file = os.path.join(state, "ports")
    with open(os.path.join(state, "server.log"), "w") as log:
        # A session of its own and no pipe of ctest's: ctest waits for open pipes.
        server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "tls_test_server.py"), "--data", DATA, "--port-file", port_file],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(state, "pid"), "w") as f:
        f.write(str(server.pid))
    deadline = time.monotonic() + 20
    while not os.path.exists(port_file):
        if server.poll() is not None or time.monotonic() > deadline:
            sys.exit("the TLS test server did not start; see " + os.path.join(state, "server.log"))
        time.sleep(0.05)
    print("TLS test server %d listening on %s" % (server.pid, open(port_file).read().strip()))


def stop(state):
    try:
        os.remove(os.path.join(state, "ports"))
    except FileNotFoundError:
        pass
    try:
        with open(os.path.join(state, "pid")) as f:
            pid = int(f.read())
    except (FileNotFoundError, ValueError):
        return
    os.remove(os.path.join(state, "pid"))
    try:
        # Only the server this fixture started, should its id have been reused.
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"tls_test_server.py" not in f.read():
                return
        os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError):
        pass


if __name__ == "__main__":
    # "trust" alone: once, right after the prefix is made, before any program
    # opens the Root store (wine keeps the store it first built for the prefix).
    if len(sys.argv) == 2 and sys.argv[1] == "trust":
        trust_test_authority()
        sys.exit(0)
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: tls_fixture.py trust | start|stop STATE_DIR")
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])
