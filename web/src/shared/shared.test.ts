import { describe, expect, it, vi } from "vitest";
import {
  armHiddenVpnTypes,
  isPaidUserType,
  protocolColour,
  supportedVpnTypes,
  userTypeName,
  vpnTypeName,
} from "./plans";
import {
  loadFavourites,
  loadLastServer,
  readLastSyncAt,
  saveFavourites,
  saveLastServer,
  storageUserName,
} from "./local-storage";
import { serverKey } from "./server-key";
import { expiredPrompt, upgradeMessage } from "./upgrade";

describe("plan and protocol names", () => {
  it.each([
    [1, "Card", true],
    [2, "Premium", true],
    [3, "Free", false],
    [0, "Unknown", false],
    [null, "Unknown", false],
    [undefined, "Unknown", false],
    ["1", "Unknown", false],
  ])("userType %j is %s (paid %s)", (code, name, paid) => {
    expect(userTypeName(code)).toBe(name);
    expect(isPaidUserType(code)).toBe(paid);
  });

  it.each([
    [1, "OpenVPN UDP", "#ea7e20"],
    [6, "OpenVPN TCP", "#ea7e20"],
    [2, "OpenConnect", "#1b6ac6"],
    [4, "Shadowsocks", "#3b9c7a"],
    [5, "WireGuard", "#88171a"],
    [3, "VPN", "currentColor"],
    ["5", "VPN", "currentColor"],
  ])("vpnType %j is %s in %s", (code, name, colour) => {
    expect(vpnTypeName(code)).toBe(name);
    expect(protocolColour(code)).toBe(colour);
  });

  it("knows which protocols exist and which Windows on ARM lacks", () => {
    expect([...supportedVpnTypes].sort()).toEqual([1, 2, 4, 5, 6]);
    expect([...armHiddenVpnTypes].sort()).toEqual([1, 2, 6]);
  });

  it("keys a server by its two identifiers", () => {
    expect(serverKey({ vpnServerId: 12, ipId: 345 })).toBe("12-345");
  });
});

describe("per-user records in local storage", () => {
  it.each([
    ["missing", null, []],
    ["not JSON", "{oops", []],
    ["an object", '{"a":1}', []],
    ["an array", '["1-2","3-4"]', ["1-2", "3-4"]],
  ])("favourites record %s reads as %j", (_what, stored, expected) => {
    if (stored !== null) localStorage.setItem("qirv.favourites.u@x", stored);
    expect([...loadFavourites("u@x")]).toEqual(expected);
  });

  it("writes favourites in the order keys entered the set", () => {
    const set = new Set(["a", "b"]);
    set.delete("a");
    set.add("c");
    set.add("a");
    saveFavourites("u", set);
    expect(localStorage.getItem("qirv.favourites.u")).toBe('["b","c","a"]');
  });

  it("uses the name default without a user name", () => {
    expect(storageUserName("")).toBe("default");
    expect(storageUserName(undefined)).toBe("default");
    saveLastServer(storageUserName(""), "1-2");
    expect(localStorage.getItem("qirv.lastServer.default")).toBe("1-2");
    expect(loadLastServer("default")).toBe("1-2");
  });

  it("treats a storage that throws as empty and loses writes quietly", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(loadFavourites("u").size).toBe(0);
    expect(loadLastServer("u")).toBeNull();
    expect(readLastSyncAt()).toBe(0);
    expect(() => saveLastServer("u", "1-2")).not.toThrow();
    get.mockRestore();
    set.mockRestore();
  });

  it.each([
    [null, 0],
    ["", 0],
    ["soon", 0],
    ["1700000000000", 1700000000000],
  ])("lastServerSyncAt %j reads as %d", (stored, expected) => {
    if (stored !== null) localStorage.setItem("lastServerSyncAt", stored);
    expect(readLastSyncAt()).toBe(expected);
  });
});

describe("upgrade prompts", () => {
  it.each([
    ["UPGRADE_REQUIRED: Buy premium ", "Buy premium"],
    ["UPGRADE_REQUIRED:   ", ""],
    [{ message: "UPGRADE_REQUIRED:x" }, "x"],
    ["error: UPGRADE_REQUIRED: x", null],
    [42, null],
  ])("upgradeMessage of %j is %j", (error, expected) => {
    expect(upgradeMessage(error)).toBe(expected);
  });

  it("names the end date when there is one", () => {
    expect(expiredPrompt("6 Jan 2027").message).toBe(
      "Your plan ended on 6 Jan 2027. Renew it to keep connecting to the VPN.",
    );
    expect(expiredPrompt("").message).toBe("Your plan has ended. Renew it to keep connecting to the VPN.");
    expect(expiredPrompt(null).title).toBe("Subscription expired");
  });
});
