import type { ServerItem, UserInfo } from "../bridge/types";
import { serverKey } from "../shared/server-key";
import { armHiddenVpnTypes, supportedVpnTypes } from "../shared/plans";
import { expiredPrompt, premiumServerPrompt, type UpgradePrompt } from "../shared/upgrade";

export interface ProtocolGroup {
  key: number;
  label: string;
  types: readonly number[];
}

export const protocolGroups: readonly ProtocolGroup[] = [
  { key: 1, label: "OpenVPN", types: [1, 6] },
  { key: 2, label: "OpenConnect", types: [2] },
  { key: 4, label: "Shadowsocks", types: [4] },
  { key: 5, label: "WireGuard", types: [5] },
];

export type Chip = "all" | "favourite" | "streaming" | "gaming";

export interface CityGroup {
  city: string;
  servers: ServerItem[];
}

export interface CountryGroup {
  country: string;
  code: string;
  serverCount: number;
  cities: CityGroup[];
}

/** Protocol codes hidden on this platform: the external programs do not exist for Windows on ARM. */
export function hiddenCodesFor(os: string, arch: string): number[] {
  return os === "windows" && arch === "aarch64" ? [...armHiddenVpnTypes] : [];
}

export function visibleServers(servers: ServerItem[], hidden: readonly number[]): ServerItem[] {
  return servers.filter((s) => supportedVpnTypes.includes(s.vpnType) && !hidden.includes(s.vpnType));
}

export function menuGroups(hidden: readonly number[]): ProtocolGroup[] {
  return protocolGroups.filter((g) => g.types.some((t) => !hidden.includes(t)));
}

export interface Filters {
  protocol: number | null;
  chip: Chip;
  query: string;
  favourites: Set<string>;
}

export function filterServers(servers: ServerItem[], { protocol, chip, query, favourites }: Filters): ServerItem[] {
  const group = protocol === null ? null : protocolGroups.find((g) => g.key === protocol);
  const q = query.trim().toLowerCase();
  return servers.filter((s) => {
    if (group && !group.types.includes(s.vpnType)) return false;
    if (chip === "favourite" && !favourites.has(serverKey(s))) return false;
    if (chip === "streaming" && s.isOnlineStream !== 1) return false;
    if (chip === "gaming" && s.isGaming !== 1) return false;
    if (q === "") return true;
    return [s.serverName, s.countryName, s.serverCity].some((field) => (field ?? "").toLowerCase().includes(q));
  });
}

const collator = new Intl.Collator();

/** Country groups by name, their cities by name, each city's servers by priority (stable). */
export function groupServers(servers: ServerItem[]): CountryGroup[] {
  const countries = new Map<string, { code: string; cities: Map<string, ServerItem[]>; count: number }>();
  for (const s of servers) {
    const country = s.countryName || "Unknown";
    const city = s.serverCity || "—";
    let entry = countries.get(country);
    if (!entry) {
      entry = { code: s.countryShortCode, cities: new Map(), count: 0 };
      countries.set(country, entry);
    }
    entry.count += 1;
    const list = entry.cities.get(city);
    if (list) list.push(s);
    else entry.cities.set(city, [s]);
  }
  return [...countries.entries()]
    .sort(([a], [b]) => collator.compare(a, b))
    .map(([country, entry]) => ({
      country,
      code: entry.code,
      serverCount: entry.count,
      cities: [...entry.cities.entries()]
        .sort(([a], [b]) => collator.compare(a, b))
        .map(([city, list]) => ({ city, servers: [...list].sort((x, y) => x.priority - y.priority) })),
    }));
}

/** The prompt a locked server opens, or null when the user's plan covers it. */
export function lockPrompt(server: ServerItem, user: UserInfo | null | undefined): UpgradePrompt | null {
  if (user?.isExpired === true) return expiredPrompt(user.expiryDateText);
  if (user?.userType === 3 && server.isFree !== 1) return premiumServerPrompt;
  return null;
}

export function toggleFavourite(favourites: Set<string>, key: string): Set<string> {
  const next = new Set(favourites);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}
