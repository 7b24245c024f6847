import { describe, expect, it } from "vitest";
import type { VpnStatus } from "../bridge/types";
import { disconnectedStatus } from "../bridge/types";
import { server } from "../test-data";
import { connectWithRetry, isNonRetryableError, waitForIdle, type ConnectDeps } from "./connect";
import { formatBytes, formatDuration, formatSpeed, sessionSeconds } from "./format";
import { nextSpeeds } from "./speed";
import { publicIpRunDone } from "./public-ip";

/** Deps on a virtual clock: sleeping moves the clock, status queries cost 0 ms. */
function fakeDeps(opts: { connect: (attempt: number) => unknown; states?: VpnStatus["state"][] }) {
  const log: string[] = [];
  let clock = 0;
  let attempt = 0;
  const states = opts.states ?? ["disconnected"];
  let statusIndex = 0;
  const deps: ConnectDeps = {
    now: () => clock,
    sleep: async (ms) => {
      log.push(`sleep ${ms}`);
      clock += ms;
    },
    vpnStatus: async () => {
      log.push("status");
      const state = states[Math.min(statusIndex++, states.length - 1)];
      return { ...disconnectedStatus, state };
    },
    vpnDisconnect: async () => {
      log.push("disconnect");
      throw "daemon connect: refused";
    },
    vpnConnect: async () => {
      attempt += 1;
      log.push(`connect ${attempt}`);
      const outcome = opts.connect(attempt);
      if (outcome !== undefined) throw outcome;
      return null;
    },
  };
  return { deps, log, elapsed: () => clock };
}

describe("connectWithRetry", () => {
  it.each([
    "Already connected",
    "UPGRADE_REQUIRED: pay",
    "VPN(wg): connection timed out",
    "authentication failed (check credentials)",
    "connection superseded by a newer request",
    "Not logged in",
    "Selected server not found in account data",
    "Selected server has no IP address",
    "connection cancelled before it finished",
    "connection timed out: the previous connection was still being torn down",
    "connection timed out before the shadowsocks TUN came up",
    "could not connect to vpn.example:443: timed out",
    "failed to launch openvpn: No such file or directory (os error 2)",
    "cert-pin probe failed to launch: The system cannot find the file specified. (os error 2)",
    "could not install the tunnel's routes: no interface 'qirvss'",
    "kill switch: could not engage firewall (need privileges)",
    "openvpn profile utf-8: invalid byte at 12",
    "profile line 2: 'up' is not allowed",
    "openvpn's account: uid 65533 belongs to the account games",
    "invalid OpenConnect port '0'",
    "Selected server address 'evil:443' is not valid",
    "server address '10.0.0.1' is missing a port",
    "the Shadowsocks local service is not available yet in this build",
  ])("gives up at once on %j", async (error) => {
    const { deps, log } = fakeDeps({ connect: () => error });
    await expect(connectWithRetry(server({}), deps)).rejects.toBe(error);
    expect(log).toEqual(["connect 1"]);
  });

  it.each([
    "openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(1))))",
    "the previous connection is still being torn down",
    "daemon rpc timeout",
    "shadowsocks service failed: bind: address in use",
    "could not connect to vpn.example:443: connection refused",
  ])("tries %j again", async (error) => {
    const { deps, log } = fakeDeps({ connect: () => error });
    await expect(connectWithRetry(server({}), deps)).rejects.toBe(error);
    expect(log.filter((entry) => entry.startsWith("connect"))).toEqual(["connect 1", "connect 2", "connect 3"]);
  });

  it("retries other failures three times, with disconnect, wait for idle and a pause between", async () => {
    const { deps, log } = fakeDeps({ connect: (n) => `daemon read: broken pipe ${n}` });
    await expect(connectWithRetry(server({}), deps)).rejects.toBe("daemon read: broken pipe 3");
    expect(log).toEqual([
      "connect 1",
      "disconnect",
      "status",
      "sleep 1000",
      "connect 2",
      "disconnect",
      "status",
      "sleep 1000",
      "connect 3",
    ]);
  });

  it("succeeds on a later attempt and passes the server's identifiers", async () => {
    const seen: number[][] = [];
    const { deps } = fakeDeps({ connect: (n) => (n === 1 ? "Config download failed" : undefined) });
    const inner = deps.vpnConnect;
    deps.vpnConnect = (a, b, c) => {
      seen.push([a, b, c]);
      return inner(a, b, c);
    };
    await connectWithRetry(server({ vpnServerId: 7, ipId: 70, vpnType: 4 }), deps);
    expect(seen).toEqual([
      [7, 70, 4],
      [7, 70, 4],
    ]);
  });

  it("matches error texts case-sensitively, also in an error's message", () => {
    expect(isNonRetryableError("already connected")).toBe(false);
    expect(isNonRetryableError({ message: "Already connected" })).toBe(true);
    expect(isNonRetryableError(new Error("has no IP address"))).toBe(true);
  });
});

describe("waitForIdle", () => {
  it("returns at the first idle state", async () => {
    const { deps, log } = fakeDeps({ connect: () => undefined, states: ["disconnecting", "connected", "error"] });
    await waitForIdle(12_000, deps);
    expect(log).toEqual(["status", "sleep 300", "status", "sleep 300", "status"]);
  });

  it("gives up quietly at the limit", async () => {
    const { deps, elapsed } = fakeDeps({ connect: () => undefined, states: ["connected"] });
    await waitForIdle(12_000, deps);
    expect(elapsed()).toBe(12_000);
  });
});

describe("formatters", () => {
  it.each([
    [0, "—"],
    [-5, "—"],
    [512, "512 B/s"],
    [1023.6, "1024 B/s"],
    [1536, "1.5 KB/s"],
    [3 * 1048576, "3.00 MB/s"],
  ])("formatSpeed(%d) is %s", (v, text) => expect(formatSpeed(v)).toBe(text));

  it.each([
    [0, "0 B"],
    [1000, "1000 B"],
    [2048, "2.0 KB"],
    [5 * 1048576, "5.00 MB"],
    [3 * 1073741824, "3.00 GB"],
  ])("formatBytes(%d) is %s", (v, text) => expect(formatBytes(v)).toBe(text));

  it.each([
    [1, "00:00:01"],
    [3601, "01:00:01"],
    [360000, "100:00:00"],
  ])("formatDuration(%d) is %s", (v, text) => expect(formatDuration(v)).toBe(text));

  it("counts session seconds from the tunnel's start, never below 0", () => {
    expect(sessionSeconds(null, 5000)).toBe(0);
    expect(sessionSeconds(0, 5000)).toBe(0);
    expect(sessionSeconds(1000, 3999)).toBe(2);
    expect(sessionSeconds(9000, 5000)).toBe(0);
  });
});

describe("status poll speeds", () => {
  const connected = (rx: number, tx: number): VpnStatus => ({
    ...disconnectedStatus,
    state: "connected",
    bytesRx: rx,
    bytesTx: tx,
  });
  const prev = { downBps: 7, upBps: 8 };
  it.each([
    ["first sample", null, connected(100, 100), 1000, { downBps: 0, upBps: 0 }],
    ["not connected", { ms: 0, rx: 0, tx: 0 }, { ...disconnectedStatus, bytesRx: 10 }, 1000, { downBps: 0, upBps: 0 }],
    ["one second apart", { ms: 0, rx: 1000, tx: 500 }, connected(3048, 1524), 1000, { downBps: 2048, upBps: 1024 }],
    ["too close together", { ms: 0, rx: 0, tx: 0 }, connected(9999, 9999), 50, prev],
    ["counter went down", { ms: 0, rx: 5000, tx: 5000 }, connected(100, 6000), 1000, { downBps: 0, upBps: 1000 }],
  ])("%s", (_name, last, status, now, expected) => {
    expect(nextSpeeds(prev, last, status, now)).toEqual(expected);
  });
});

describe("public-IP lookup run", () => {
  it.each([
    ["new address with none known", "1.1.1.1", null, 1, true],
    ["address changed", "2.2.2.2", "1.1.1.1", 1, true],
    ["same address again", "1.1.1.1", "1.1.1.1", 1, false],
    ["failure", null, null, 2, false],
    ["fourth attempt", "1.1.1.1", "1.1.1.1", 4, true],
  ])("%s", (_name, answer, before, attempts, done) => {
    expect(publicIpRunDone(answer, before, attempts)).toBe(done);
  });
});
