import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { DashboardScreen } from "./dashboard-screen";
import { AppRoot } from "../shell/app-root";
import { installBridge } from "../test-bridge";
import { disconnectedStatus } from "../bridge/types";
import { loginData, server } from "../test-data";

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-12-14T09:00:00Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("public-IP lookups", () => {
  it("repeats an unchanged address four times in all, at 400, 1,500, 3,500 and 6,000 ms", async () => {
    const at: number[] = [];
    const start = Date.now();
    installBridge({
      vpn_status: () => disconnectedStatus,
      autostart_is_enabled: () => false,
      get_public_ip: () => {
        at.push(Date.now() - start);
        return "203.0.113.9";
      },
    });
    const props = {
      onNavigate: () => {},
      setConnected: () => {},
      selectedServerId: "",
      loginData: loginData([server({})]),
      onLogout: () => {},
      pendingAutoConnect: null,
      onAutoConnectHandled: () => {},
    };
    const view = render(<DashboardScreen {...props} connected={false} />);
    await advance(400);
    expect(screen.getByText("Your IP: 203.0.113.9")).toBeInTheDocument();
    expect(at).toEqual([400]);
    // A change of the flag starts a new run; the address equals the one known before.
    view.rerender(<DashboardScreen {...props} connected={true} />);
    expect(screen.getByText("Detecting IP…")).toBeInTheDocument();
    await advance(10_000);
    expect(at.map((t) => t - 400)).toEqual([0, 400, 1_500, 3_500, 6_000]);
    expect(screen.getByText("Your IP: 203.0.113.9")).toBeInTheDocument();
  });
});

describe("daily account sync", () => {
  it.each([
    ["never synced", null, 0, 1],
    ["synced 24 hours ago", 24 * 3_600_000, 0, 1],
    ["synced 23 hours ago: due within the next hourly check", 23 * 3_600_000, 3_600_000, 1],
    ["a time in the future", -2 * 3_600_000, 3_600_000 * 3, 0],
  ])("%s", async (_name, age, wait, syncs) => {
    if (age !== null) localStorage.setItem("lastServerSyncAt", String(Date.now() - age));
    const data = loginData([server({})]);
    const bridge = installBridge({
      is_first_run: () => false,
      secure_store_status: () => "ok",
      resolve_base_url: () => null,
      check_auth: () => true,
      get_login_data: () => data,
      sync_account: () => data,
      vpn_status: () => disconnectedStatus,
      get_public_ip: () => "203.0.113.9",
      autostart_is_enabled: () => false,
    });
    render(<AppRoot />);
    await advance(100);
    expect(screen.getByText("Tap to Connect")).toBeInTheDocument();
    await advance(wait);
    expect(bridge.namesOf().filter((n) => n === "sync_account")).toHaveLength(syncs);
  });

  it("runs no daily sync while connected, and checks at once when the connection ends", async () => {
    let state: "connected" | "disconnected" = "connected";
    const data = loginData([server({})]);
    const bridge = installBridge({
      is_first_run: () => false,
      secure_store_status: () => "ok",
      resolve_base_url: () => null,
      check_auth: () => true,
      get_login_data: () => data,
      sync_account: () => {
        throw "offline";
      },
      vpn_status: () => ({ ...disconnectedStatus, state, connectedSinceMs: Date.now() }),
      get_public_ip: () => "203.0.113.9",
      autostart_is_enabled: () => false,
    });
    const syncs = () => bridge.namesOf().filter((n) => n === "sync_account").length;
    render(<AppRoot />);
    await advance(100);
    // The first check ran before the poll; the connection then starts its own sync.
    const afterConnect = syncs();
    await advance(3 * 3_600_000);
    expect(syncs()).toBe(afterConnect);
    state = "disconnected";
    await advance(1_000);
    expect(syncs()).toBe(afterConnect + 1);
  });
});
