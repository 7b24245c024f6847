import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { RoutingRulesScreen } from "./routing-rules-screen";
import { createSaveQueue } from "./save-queue";
import { deferred, installBridge } from "../test-bridge";
import type { SplitPolicy } from "../bridge/types";

function renderScreen() {
  render(<RoutingRulesScreen onNavigate={() => {}} onLogout={() => {}} loginData={null} />);
}

const placeholder = /^example\.com +· +10\.0\.0\.0\/8 +· +1\.2\.3\.4$/;

describe("RoutingRulesScreen", () => {
  it("sends saves one after another, so the newest policy is stored last", async () => {
    const firstSave = deferred<null>();
    const sent: SplitPolicy[] = [];
    let stored: SplitPolicy | null = null;
    installBridge({
      autostart_is_enabled: () => false,
      vpn_get_split_policy: () => ({
        defaultAction: "tunnel",
        nets: [],
        apps: [{ id: "C:\\a.exe", action: "bypass" }],
      }),
      vpn_set_split_policy: async ({ policy }) => {
        sent.push(policy as SplitPolicy);
        if (sent.length === 1) await firstSave.promise;
        stored = policy as SplitPolicy;
        return null;
      },
    });
    renderScreen();
    const input = await screen.findByPlaceholderText(placeholder);
    fireEvent.change(input, { target: { value: "one.example" } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(input, { target: { value: "two.example" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(sent).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(sent).toHaveLength(1);
    await act(async () => firstSave.resolve(null));
    await waitFor(() => expect(sent).toHaveLength(2));
    expect(stored!.nets.map((r) => r.value)).toEqual(["one.example", "two.example"]);
    expect(stored!.apps).toEqual([{ id: "C:\\a.exe", action: "bypass" }]);
    await screen.findByText("Saved · applies on next connect");
  });

  it("refuses a duplicate in any case and keeps a failed change on screen", async () => {
    installBridge({
      autostart_is_enabled: () => false,
      vpn_get_split_policy: () => ({
        defaultAction: "tunnel",
        nets: [{ value: "a.example", action: "bypass" }],
        apps: [],
      }),
      vpn_set_split_policy: () => {
        throw { code: 1 };
      },
    });
    renderScreen();
    const input = await screen.findByPlaceholderText(placeholder);
    fireEvent.change(input, { target: { value: "A.EXAMPLE" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await screen.findByText('"a.example" is already in the list');
    expect(input).toHaveValue("A.EXAMPLE");
    fireEvent.change(input, { target: { value: "b.example" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await screen.findByText("Failed to save");
    expect(screen.getByText("b.example")).toBeInTheDocument();
    expect(screen.getByText("2 rules")).toBeInTheDocument();
  });

  it("shows a failed load and offers nothing to edit", async () => {
    installBridge({
      autostart_is_enabled: () => false,
      vpn_get_split_policy: () => {
        throw {};
      },
    });
    renderScreen();
    await screen.findByText("Failed to load policy");
    expect(screen.queryByPlaceholderText(placeholder)).toBeNull();
  });
});

it("save queue keeps order even after a failure", async () => {
  const enqueue = createSaveQueue();
  const order: string[] = [];
  const gate = deferred<void>();
  const a = enqueue(async () => {
    await gate.promise;
    order.push("a");
    throw "a failed";
  });
  const b = enqueue(async () => {
    order.push("b");
    return "b";
  });
  gate.resolve();
  await expect(a).rejects.toBe("a failed");
  await expect(b).resolves.toBe("b");
  expect(order).toEqual(["a", "b"]);
});
