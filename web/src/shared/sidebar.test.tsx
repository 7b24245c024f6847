import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Sidebar, SubscriptionCard } from "./sidebar";
import { AccountCard } from "./account-card";
import { CountryFlag } from "./country-flag";
import { installBridge } from "../test-bridge";
import { user } from "../test-data";

describe("launch on startup", () => {
  it("shows the state read back, not the one asked for", async () => {
    installBridge({ autostart_is_enabled: () => false, autostart_set: () => false });
    render(<Sidebar active="dashboard" onNavigate={() => {}} onLogout={() => {}} loginData={null} />);
    const sw = screen.getByRole("switch", { name: "Launch Qirv on startup" });
    fireEvent.click(sw);
    await waitFor(() => expect(sw).toHaveAttribute("data-state", "unchecked"));
    expect(screen.queryByText(/Couldn't update/)).toBeNull();
  });

  it("reverts and explains a failed change", async () => {
    installBridge({
      autostart_is_enabled: () => false,
      autostart_set: () => {
        throw "registry locked";
      },
    });
    render(<Sidebar active="split-tunnel" onNavigate={() => {}} onLogout={() => {}} loginData={null} />);
    const sw = screen.getByRole("switch", { name: "Launch Qirv on startup" });
    fireEvent.click(sw);
    await screen.findByText("Couldn't update: registry locked");
    expect(sw).toHaveAttribute("data-state", "unchecked");
    // On the routing-rules screen no item is highlighted.
    expect(screen.getByRole("button", { name: "Dashboard" }).className).not.toContain("bg-white/10");
    expect(screen.getByRole("button", { name: "Servers" }).className).not.toContain("bg-white/10");
  });
});

describe("subscription card", () => {
  it.each([
    ["one day left", user({ daysRemaining: 1 }), ["Time left", "1 day", "Until 1 Feb 2027"], ["Upgrade"]],
    ["no days but a date", user({ daysRemaining: null }), ["Expires", "1 Feb 2027"], ["Until 1 Feb 2027"]],
    ["free and active", user({ userType: 3, daysRemaining: 0 }), ["Free plan", "Active", "0 days", "Upgrade"], []],
    ["expired premium", user({ isExpired: true }), ["Expired", "Ended on", "Renew plan"], ["Time left"]],
    [
      "unknown plan",
      user({ userType: 0, daysRemaining: null, expiryDateText: null }),
      ["Unknown plan"],
      ["Upgrade", "Expires"],
    ],
  ])("%s", (_name, who, present, absent) => {
    render(<SubscriptionCard user={who} />);
    for (const t of present) expect(screen.getByText(t)).toBeInTheDocument();
    for (const t of absent) expect(screen.queryByText(t)).toBeNull();
  });
});

describe("account card", () => {
  it("shows a dash for an empty name and a muted badge for an unknown plan", () => {
    render(<AccountCard user={user({ userName: "", userType: 0 })} />);
    expect(screen.getByText("—")).toBeInTheDocument();
    expect(screen.getByText("Unknown").className).toContain("bg-muted");
  });
});

describe("CountryFlag", () => {
  it.each([
    [" de ", "DE"],
    ["", null],
    ["DEU", null],
    ["XX", null],
    [null, null],
  ])("%j shows %j", (code, title) => {
    const { container } = render(<CountryFlag code={code} />);
    if (title) expect(container.querySelector("title")?.textContent).toBe(title);
    else expect(container.querySelector('[data-flag="none"]')).not.toBeNull();
  });
});
