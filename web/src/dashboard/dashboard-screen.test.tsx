import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { DashboardScreen } from "./dashboard-screen";
import { installBridge } from "../test-bridge";
import { disconnectedStatus, type LoginData, type VpnStatus } from "../bridge/types";
import { loginData, server } from "../test-data";

function renderDashboard(data: LoginData | null, props: Partial<Parameters<typeof DashboardScreen>[0]> = {}) {
  const handlers = {
    onAutoConnectHandled: vi.fn(),
    setConnected: vi.fn(),
  };
  render(
    <DashboardScreen
      onNavigate={() => {}}
      connected={false}
      selectedServerId=""
      loginData={data}
      onLogout={() => {}}
      pendingAutoConnect={null}
      {...handlers}
      {...props}
    />,
  );
  return handlers;
}

const base = {
  get_public_ip: () => "203.0.113.1",
  autostart_is_enabled: () => false,
};

describe("DashboardScreen", () => {
  it("clears a pending connect whose server the account does not list", async () => {
    const bridge = installBridge({ ...base, vpn_status: () => disconnectedStatus });
    const data = loginData([server({ vpnServerId: 1, ipId: 1, vpnType: 5 })]);
    const { onAutoConnectHandled } = renderDashboard(data, { pendingAutoConnect: "99-9", selectedServerId: "99-9" });
    await waitFor(() => expect(onAutoConnectHandled).toHaveBeenCalled());
    expect(bridge.namesOf()).not.toContain("vpn_connect");
    expect(screen.getByText("Tap to Connect")).toBeInTheDocument();
  });

  it("switches servers: disconnect, wait for idle, then connect the pending server", async () => {
    let status: VpnStatus = { ...disconnectedStatus, state: "connected", connectedSinceMs: Date.now() };
    const bridge = installBridge({
      ...base,
      vpn_status: () => status,
      vpn_disconnect: () => {
        status = { ...disconnectedStatus };
        return null;
      },
      vpn_connect: () => null,
    });
    const data = loginData([server({ vpnServerId: 1, ipId: 1 }), server({ vpnServerId: 2, ipId: 2, vpnType: 4 })]);
    const { onAutoConnectHandled, setConnected } = renderDashboard(data, {
      pendingAutoConnect: "2-2",
      selectedServerId: "2-2",
    });
    await waitFor(() => expect(onAutoConnectHandled).toHaveBeenCalledTimes(1));
    const n = bridge.namesOf().filter((x) => x !== "get_public_ip" && x !== "autostart_is_enabled");
    expect(n.slice(n.indexOf("vpn_disconnect"))).toEqual(["vpn_disconnect", "vpn_status", "vpn_connect"]);
    expect(bridge.calls.find((c) => c.name === "vpn_connect")?.args).toEqual({ vpnServerId: 2, ipId: 2, vpnType: 4 });
    expect(setConnected).toHaveBeenCalledWith(true);
  });

  it.each([
    ["no servers", loginData([]), "Select a server first."],
    [
      "an unsupported protocol",
      loginData([server({ vpnType: 3 })]),
      "This protocol isn’t supported yet. Pick a WireGuard, Shadowsocks, or OpenVPN server from the Servers tab.",
    ],
  ])("refuses to connect with %s", async (_name, data, text) => {
    const bridge = installBridge({ ...base, vpn_status: () => disconnectedStatus });
    renderDashboard(data);
    fireEvent.click(screen.getByRole("button", { name: "Tap to Connect" }));
    await screen.findByText(text);
    expect(bridge.namesOf()).not.toContain("vpn_connect");
  });

  it("shows an empty upgrade message as a plain error", async () => {
    installBridge({
      ...base,
      vpn_status: () => disconnectedStatus,
      vpn_connect: () => {
        throw "UPGRADE_REQUIRED:  ";
      },
    });
    renderDashboard(loginData([server({})]));
    fireEvent.click(screen.getByRole("button", { name: "Tap to Connect" }));
    await screen.findByText("UPGRADE_REQUIRED:", { exact: false });
    expect(screen.queryByText("Upgrade required")).toBeNull();
  });

  it("shows the expired prompt and calls nothing for an expired plan", async () => {
    const bridge = installBridge({ ...base, vpn_status: () => disconnectedStatus });
    renderDashboard(loginData([server({})], { isExpired: true, expiryDateText: "3 Mar 2026" }));
    fireEvent.click(screen.getByRole("button", { name: "Tap to Connect" }));
    await screen.findByText("Your plan ended on 3 Mar 2026. Renew it to keep connecting to the VPN.");
    expect(bridge.namesOf()).not.toContain("vpn_connect");
  });

  it("reconnect & enable without a server keeps the kill switch on and names the missing server", async () => {
    let killSwitch = false;
    const bridge = installBridge({
      ...base,
      vpn_status: () => ({ ...disconnectedStatus, state: "connected", killSwitch }),
      vpn_set_kill_switch: ({ enabled }) => {
        killSwitch = enabled as boolean;
        return null;
      },
    });
    renderDashboard(loginData([]));
    await screen.findByText("Disconnect");
    fireEvent.click(screen.getByRole("switch", { name: "Kill switch" }));
    fireEvent.click(await screen.findByRole("button", { name: "Reconnect & enable" }));
    await screen.findByText("Select a server first.");
    expect(bridge.calls.filter((c) => c.name === "vpn_set_kill_switch").map((c) => c.args)).toEqual([
      { enabled: true },
    ]);
    expect(killSwitch).toBe(true);
  });
});
