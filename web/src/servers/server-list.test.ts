import { describe, expect, it } from "vitest";
import { server, user } from "../test-data";
import {
  filterServers,
  groupServers,
  hiddenCodesFor,
  lockPrompt,
  menuGroups,
  toggleFavourite,
  visibleServers,
  type Filters,
} from "./server-list";

const list = [
  server({ vpnServerId: 1, serverName: "Berlin WG", vpnType: 5, isOnlineStream: 1 }),
  server({ vpnServerId: 2, serverName: "Berlin UDP", vpnType: 1, isGaming: 1 }),
  server({ vpnServerId: 3, serverName: "Legacy", vpnType: 3 }),
  server({ vpnServerId: 4, serverName: "Tokyo OC", vpnType: 2, countryName: "Japan", serverCity: "Tokyo" }),
  server({
    vpnServerId: 5,
    serverName: "Tokyo TCP",
    vpnType: 6,
    countryName: "Japan",
    serverCity: "Tokyo",
    isGaming: 1,
  }),
];
const none: Filters = { protocol: null, chip: "all", query: "", favourites: new Set() };

describe("visible servers", () => {
  it("lists only supported protocols, and only SS and WG on Windows on ARM", () => {
    expect(visibleServers(list, []).map((s) => s.vpnServerId)).toEqual([1, 2, 4, 5]);
    const arm = hiddenCodesFor("windows", "aarch64");
    expect(visibleServers(list, arm).map((s) => s.vpnServerId)).toEqual([1]);
    expect(menuGroups(arm).map((g) => g.label)).toEqual(["Shadowsocks", "WireGuard"]);
    expect(hiddenCodesFor("windows", "x86_64")).toEqual([]);
    expect(menuGroups([]).map((g) => g.label)).toEqual(["OpenVPN", "OpenConnect", "Shadowsocks", "WireGuard"]);
  });
});

describe("filters", () => {
  const visible = visibleServers(list, []);
  it.each<[string, Partial<Filters>, number[]]>([
    ["nothing", {}, [1, 2, 4, 5]],
    ["OpenVPN covers UDP and TCP", { protocol: 1 }, [2, 5]],
    ["streaming chip", { chip: "streaming" }, [1]],
    ["gaming chip", { chip: "gaming" }, [2, 5]],
    ["favourite chip", { chip: "favourite", favourites: new Set(["4-1", "99-1"]) }, [4]],
    ["query trimmed, any case, on city", { query: "  TOKYO " }, [4, 5]],
    ["query on country", { query: "germ" }, [1, 2]],
    ["query and protocol combine", { query: "tokyo", protocol: 2 }, [4]],
    ["no match", { query: "mars" }, []],
  ])("%s", (_name, filters, ids) => {
    expect(filterServers(visible, { ...none, ...filters }).map((s) => s.vpnServerId)).toEqual(ids);
  });
});

describe("grouping", () => {
  it("orders countries and cities by name and servers by priority, stable on ties", () => {
    const groups = groupServers([
      server({ vpnServerId: 1, countryName: "Sweden", serverCity: "Stockholm", priority: 5, countryShortCode: "SE" }),
      server({ vpnServerId: 2, countryName: "Austria", serverCity: "Vienna", priority: 2, countryShortCode: "AT" }),
      server({ vpnServerId: 3, countryName: "Sweden", serverCity: "Stockholm", priority: 1 }),
      server({ vpnServerId: 4, countryName: "Sweden", serverCity: "Malmö", priority: 5 }),
      server({ vpnServerId: 5, countryName: "Sweden", serverCity: "Stockholm", priority: 5 }),
      server({ vpnServerId: 6, countryName: "", serverCity: "", priority: 1, countryShortCode: "" }),
    ]);
    expect(groups.map((g) => [g.country, g.code, g.serverCount])).toEqual([
      ["Austria", "AT", 1],
      ["Sweden", "SE", 4],
      ["Unknown", "", 1],
    ]);
    const sweden = groups[1];
    expect(sweden.cities.map((c) => c.city)).toEqual(["Malmö", "Stockholm"]);
    expect(sweden.cities[1].servers.map((s) => s.vpnServerId)).toEqual([3, 1, 5]);
    expect(groups[2].cities[0].city).toBe("—");
  });
});

describe("locks", () => {
  const free = server({ isFree: 1 });
  const premium = server({ isFree: 0 });
  it.each([
    ["paid user", user({ userType: 1 }), premium, null],
    ["free user on a free server", user({ userType: 3 }), free, null],
    ["free user on a premium server", user({ userType: 3 }), premium, "Premium server"],
    ["expired paid user", user({ userType: 2, isExpired: true }), free, "Subscription expired"],
    ["no account data", null, premium, null],
  ])("%s", (_name, who, target, title) => {
    expect(lockPrompt(target, who)?.title ?? null).toBe(title);
  });
});

it("toggles a favourite without touching the old set", () => {
  const before = new Set(["1-1"]);
  const after = toggleFavourite(before, "2-2");
  expect([...after]).toEqual(["1-1", "2-2"]);
  expect([...toggleFavourite(after, "1-1")]).toEqual(["2-2"]);
  expect([...before]).toEqual(["1-1"]);
});
