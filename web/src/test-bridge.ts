// A scripted command bridge for component tests.
import type { QirvBridge, WindowEvent } from "./bridge/bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface TestBridge {
  calls: { name: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  closeListeners: ((e: WindowEvent) => void)[];
  namesOf(): string[];
}

/** Installs a bridge whose commands answer from `handlers`; an unknown command rejects. */
export function installBridge(handlers: Record<string, Handler>): TestBridge {
  const state: TestBridge = {
    calls: [],
    handlers,
    closeListeners: [],
    namesOf: () => state.calls.map((c) => c.name),
  };
  const bridge: QirvBridge = {
    async invoke(name, args) {
      state.calls.push({ name, args });
      const h = state.handlers[name];
      if (!h) throw `unknown command ${name}`;
      return await h(args);
    },
    async listen(_event, handler) {
      state.closeListeners.push(handler);
      return () => {
        state.closeListeners = state.closeListeners.filter((h) => h !== handler);
      };
    },
  };
  window.__QIRV_BRIDGE__ = bridge;
  return state;
}

/** A promise whose settling the test controls. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
