import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppRoot, chooseSelectedServer } from "./app-root";
import { detectOs, credentialStoreName } from "./platform";
import { deferred, installBridge, type Handler } from "../test-bridge";
import { disconnectedStatus, type LoginData } from "../bridge/types";
import { loginData, server } from "../test-data";

const quietDashboard: Record<string, Handler> = {
  vpn_status: () => disconnectedStatus,
  get_public_ip: () => "203.0.113.1",
  autostart_is_enabled: () => false,
  resolve_base_url: () => null,
};

describe("platform", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos", "macOS Keychain"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0)", "macos", "macOS Keychain"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/131", "windows", "Windows Credential Manager"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux", "system keyring"],
  ])("%s is %s", (ua, os, store) => {
    expect(detectOs(ua)).toBe(os);
    expect(credentialStoreName(detectOs(ua))).toBe(store);
  });
});

describe("chooseSelectedServer", () => {
  const wg = server({ vpnServerId: 2, ipId: 20, vpnType: 5 });
  const ss = server({ vpnServerId: 1, ipId: 10, vpnType: 4 });
  it.each<[string, string | null, LoginData, string]>([
    ["the stored last server when listed", "1-10", loginData([ss, wg]), "1-10"],
    ["the first WireGuard server when the stored one is gone", "9-9", loginData([ss, wg]), "2-20"],
    ["the first server without WireGuard", null, loginData([ss]), "1-10"],
    ["the current selection with no servers", null, loginData([]), "keep"],
  ])("picks %s", (_name, stored, data, expected) => {
    if (stored) localStorage.setItem(`qirv.lastServer.${data.userInfo.userName}`, stored);
    expect(chooseSelectedServer(data, "keep")).toBe(expected);
  });

  it("reads the last server under default without a user name", () => {
    localStorage.setItem("qirv.lastServer.default", "1-10");
    expect(chooseSelectedServer(loginData([ss, wg], { userName: "" }), "")).toBe("1-10");
  });
});

describe("start-up", () => {
  it("first start: welcome, then splash and sign-in", async () => {
    const bridge = installBridge({
      ...quietDashboard,
      is_first_run: () => true,
      secure_store_status: () => "ok",
      check_auth: () => false,
    });
    render(<AppRoot />);
    fireEvent.click(await screen.findByRole("button", { name: "Get Started" }));
    await screen.findByText("Welcome back");
    expect(bridge.namesOf()).toEqual(["is_first_run", "secure_store_status", "resolve_base_url", "check_auth"]);
  });

  it("a failing store opens the fallback dialog; a failing key file keeps it open without a message", async () => {
    const bridge = installBridge({
      is_first_run: () => {
        throw "boom";
      },
      secure_store_status: () => {
        throw "master key has invalid length";
      },
      accept_file_fallback: () => {
        throw "Access is denied.";
      },
    });
    render(<AppRoot />);
    // jsdom's user agent names neither Mac nor Windows: the linux texts, no "Try Again".
    await screen.findByText("Secure storage unavailable");
    expect(screen.queryByRole("button", { name: "Try Again" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Continue anyway" }));
    await waitFor(() => expect(bridge.namesOf()).toContain("accept_file_fallback"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Continue anyway" })).toBeEnabled());
    expect(screen.getByText("Secure storage unavailable")).toBeInTheDocument();
    expect(screen.queryByText("Access is denied.")).toBeNull();
  });

  it("signed in but without login data: the sign-in screen", async () => {
    installBridge({
      ...quietDashboard,
      is_first_run: () => false,
      secure_store_status: () => "ok",
      check_auth: () => true,
      get_login_data: () => {
        throw "Not logged in";
      },
    });
    render(<AppRoot />);
    await screen.findByText("Welcome back");
  });
});

describe("account sync", () => {
  it("drops a sync answer older than one already applied", async () => {
    const first = deferred<LoginData>();
    const second = deferred<LoginData>();
    const pending = [first, second];
    const servers = [server({ vpnServerId: 1, ipId: 1 })];
    const bridge = installBridge({
      ...quietDashboard,
      is_first_run: () => false,
      secure_store_status: () => "ok",
      check_auth: () => true,
      get_login_data: () => loginData(servers, { userType: 3 }),
      sync_account: () => pending.shift()!.promise,
      "plugin:opener|open_url": () => null,
    });
    render(<AppRoot />);
    // Never synced: the daily check starts the first sync at once.
    await waitFor(() => expect(bridge.namesOf()).toContain("sync_account"));
    // The payment page and the return to the window start the second.
    fireEvent.click(await screen.findByRole("button", { name: "Upgrade" }));
    await waitFor(() => expect(bridge.namesOf()).toContain("plugin:opener|open_url"));
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await waitFor(() => expect(bridge.namesOf().filter((n) => n === "sync_account")).toHaveLength(2));
    await act(async () => second.resolve(loginData(servers, { userType: 2 })));
    await screen.findByText("Premium plan");
    await act(async () => first.resolve(loginData(servers, { userType: 3 })));
    expect(screen.getByText("Premium plan")).toBeInTheDocument();
    expect(screen.queryByText("Free plan")).toBeNull();
  });
});

describe("close requests", () => {
  it("cancels each request and keeps one dialog, redrawn for the newest status", async () => {
    const statuses = [{ ...disconnectedStatus }, { ...disconnectedStatus, killSwitch: true }];
    const bridge = installBridge({
      is_first_run: () => true,
      vpn_status: () => statuses.shift(),
      vpn_disconnect: () => null,
      quit_app: () => null,
    });
    render(<AppRoot />);
    await screen.findByText("Welcome to Qirv");
    const close = () => {
      let prevented = false;
      bridge.closeListeners.forEach((h) => h({ preventDefault: () => (prevented = true) }));
      return prevented;
    };
    expect(close()).toBe(true);
    await screen.findByText("Quit Qirv?");
    expect(close()).toBe(true);
    await screen.findByText("Disconnect and quit Qirv?");
    expect(screen.getAllByRole("alertdialog")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Disconnect & quit" }));
    await waitFor(() => expect(bridge.namesOf().slice(-2)).toEqual(["vpn_disconnect", "quit_app"]));
  });
});
