// The page's side of the shell's command bridge. The shell installs
// `window.__QIRV_BRIDGE__` before any script of the page runs; web/BRIDGE.md
// is the contract.

export interface WindowEvent {
  /** Keeps the window open; only meaningful for "close-requested". */
  preventDefault(): void;
}

export interface QirvBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: "close-requested", handler: (event: WindowEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QIRV_BRIDGE__?: QirvBridge;
  }
}

function bridge(): QirvBridge {
  const b = window.__QIRV_BRIDGE__;
  if (!b) throw new Error("command bridge unavailable");
  return b;
}

/** Calls one command by name with its JSON arguments. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(command, args)) as T;
}

/** Subscribes to the window's close requests; yields the unsubscribe routine. */
export async function onCloseRequested(handler: (event: WindowEvent) => void): Promise<() => void> {
  return bridge().listen("close-requested", handler);
}

/**
 * A failure as the text the user sees: a text unchanged, else its `message`,
 * else the call site's fallback (or the value's text form).
 */
export function errorText(error: unknown, fallback?: string): string {
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  if (fallback !== undefined) return fallback;
  return String(error);
}
