import type { VpnStatus } from "../bridge/types";

export interface CounterSample {
  ms: number;
  rx: number;
  tx: number;
}

export interface Speeds {
  downBps: number;
  upBps: number;
}

export const shortestSpeedIntervalSecs = 0.05;

/**
 * The speeds after one status poll: from the previous sample while connected,
 * 0 otherwise; unchanged when the polls came too close together.
 */
export function nextSpeeds(previous: Speeds, last: CounterSample | null, status: VpnStatus, nowMs: number): Speeds {
  if (!last || status.state !== "connected") return { downBps: 0, upBps: 0 };
  const secs = (nowMs - last.ms) / 1000;
  if (secs <= shortestSpeedIntervalSecs) return previous;
  return {
    downBps: Math.max(0, (status.bytesRx - last.rx) / secs),
    upBps: Math.max(0, (status.bytesTx - last.tx) / secs),
  };
}
