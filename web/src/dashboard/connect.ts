import { CommandApi } from "../bridge/command-api";
import { errorText } from "../bridge/bridge";
import type { ServerItem, VpnStatus } from "../bridge/types";
import nonRetryableErrorList from "./non-retryable-errors.json";

export const maxConnectAttempts = 3;
export const retryPauseMs = 1_000;
export const waitForIdleLimitMs = 12_000;
export const waitForIdlePollMs = 300;

/**
 * Failures that another attempt cannot mend: pieces of the texts that the
 * program, its tunnel engine and its daemon answer. The list is a file of its
 * own because the engine's tests read it too and fail when one of its
 * refusals is missing.
 */
export const nonRetryableErrors: readonly string[] = nonRetryableErrorList;

export interface ConnectDeps {
  vpnStatus: () => Promise<VpnStatus>;
  vpnConnect: (vpnServerId: number, ipId: number, vpnType: number) => Promise<unknown>;
  vpnDisconnect: () => Promise<unknown>;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
}

export const defaultDeps: ConnectDeps = {
  vpnStatus: CommandApi.vpnStatus,
  vpnConnect: CommandApi.vpnConnect,
  vpnDisconnect: CommandApi.vpnDisconnect,
  sleep: (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
  now: () => Date.now(),
};

export function isNonRetryableError(error: unknown): boolean {
  const text = errorText(error);
  return nonRetryableErrors.some((entry) => text.includes(entry));
}

/** Resolves once the tunnel is idle ("disconnected" or "error") or the limit has passed; never fails. */
export async function waitForIdle(
  limitMs: number = waitForIdleLimitMs,
  deps: ConnectDeps = defaultDeps,
): Promise<void> {
  const start = deps.now();
  while (deps.now() - start < limitMs) {
    try {
      const status = await deps.vpnStatus();
      if (status.state === "disconnected" || status.state === "error") return;
    } catch {
      // A failed query only costs one round.
    }
    await deps.sleep(waitForIdlePollMs);
  }
}

/** Connects a server, repeating failures of a retryable kind; fails with the last attempt's error. */
export async function connectWithRetry(server: ServerItem, deps: ConnectDeps = defaultDeps): Promise<void> {
  let lastError: unknown;
  for (let attempt = 1; attempt <= maxConnectAttempts; attempt++) {
    try {
      await deps.vpnConnect(server.vpnServerId, server.ipId, server.vpnType);
      return;
    } catch (error) {
      lastError = error;
      if (isNonRetryableError(error)) break;
    }
    if (attempt < maxConnectAttempts) {
      await deps.vpnDisconnect().catch(() => {});
      await waitForIdle(waitForIdleLimitMs, deps);
      await deps.sleep(retryPauseMs);
    }
  }
  throw lastError;
}
