// Checks of a routing-rule entry: a domain name, an IP address or a CIDR block.

export const exampleDomain = "example.com";

export type EntryCheck = { ok: true; value: string } | { ok: false; reason: string };

export function isIPv4Address(text: string): boolean {
  const parts = text.split(".");
  if (parts.length !== 4) return false;
  return parts.every((p) => (p === "0" || /^[1-9][0-9]{0,2}$/.test(p)) && Number(p) <= 255);
}

export function isIPv6Address(text: string): boolean {
  if (!/^[0-9a-fA-F:]*$/.test(text)) return false;
  const halves = text.split("::");
  if (halves.length > 2) return false;
  const groups = halves.flatMap((half) => (half === "" ? [] : half.split(":")));
  if (!groups.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
  return halves.length === 2 ? groups.length <= 7 : groups.length === 8;
}

export function hostFromUrl(text: string): string {
  let rest = text.slice(text.indexOf("://") + 3);
  for (const stop of ["/", "?", "#"]) {
    const at = rest.indexOf(stop);
    if (at >= 0) rest = rest.slice(0, at);
  }
  const atSign = rest.lastIndexOf("@");
  if (atSign >= 0) rest = rest.slice(atSign + 1);
  if (!rest.includes("[") && rest.split(":").length === 2) rest = rest.slice(0, rest.indexOf(":"));
  if (rest.startsWith("[")) rest = rest.slice(1);
  if (rest.endsWith("]")) rest = rest.slice(0, -1);
  return rest;
}

const domainRule = /^(?!-)(?:[A-Za-z0-9-]{1,63}\.)+[A-Za-z]{2,63}$/;

function isDomain(text: string): boolean {
  return text.length >= 1 && text.length <= 253 && domainRule.test(text);
}

export function validateRoutingEntry(entry: string): EntryCheck {
  const text = entry.trim();
  if (text === "") return { ok: false, reason: "Enter a domain, IP, or CIDR" };

  if (text.includes("://")) {
    const host = hostFromUrl(text);
    const hostCheck = host.includes("://") ? null : validateRoutingEntry(host);
    if (hostCheck?.ok) return hostCheck;
    return { ok: false, reason: `That's a URL — use just the host, e.g. "${host || exampleDomain}"` };
  }

  if (text.includes("/")) {
    const pieces = text.split("/");
    if (pieces.length > 2 || !/^[0-9]+$/.test(pieces[1])) {
      return { ok: false, reason: "Not a valid CIDR (e.g. 10.0.0.0/8)" };
    }
    const [address, prefixText] = pieces;
    const prefix = Number(prefixText);
    if (isIPv4Address(address)) {
      return prefix <= 32
        ? { ok: true, value: `${address}/${prefix}` }
        : { ok: false, reason: "IPv4 prefix must be 0–32" };
    }
    if (isIPv6Address(address)) {
      return prefix <= 128
        ? { ok: true, value: `${address}/${prefix}` }
        : { ok: false, reason: "IPv6 prefix must be 0–128" };
    }
    return { ok: false, reason: "Not a valid IP/CIDR" };
  }

  if (isIPv4Address(text) || isIPv6Address(text)) return { ok: true, value: text };
  if (isDomain(text)) return { ok: true, value: text.toLowerCase() };
  if (/\s/.test(text)) return { ok: false, reason: "No spaces — enter one domain, IP, or CIDR" };
  return { ok: false, reason: `Enter a domain (${exampleDomain}), IP (1.2.3.4), or CIDR (10.0.0.0/8)` };
}
