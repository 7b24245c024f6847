import { describe, expect, it } from "vitest";
import { hostFromUrl, isIPv4Address, isIPv6Address, validateRoutingEntry } from "./validate";

const domainHint = "Enter a domain (example.com), IP (1.2.3.4), or CIDR (10.0.0.0/8)";

describe("validateRoutingEntry", () => {
  it.each([
    ["  ", { ok: false, reason: "Enter a domain, IP, or CIDR" }],
    ["10.0.0.0/08", { ok: true, value: "10.0.0.0/8" }],
    ["10.1.2.3/8", { ok: true, value: "10.1.2.3/8" }],
    ["10.0.0.0/33", { ok: false, reason: "IPv4 prefix must be 0–32" }],
    ["::1/129", { ok: false, reason: "IPv6 prefix must be 0–128" }],
    ["fe80::/10", { ok: true, value: "fe80::/10" }],
    ["1.2.3.4/", { ok: false, reason: "Not a valid CIDR (e.g. 10.0.0.0/8)" }],
    ["1.2.3.4/8/9", { ok: false, reason: "Not a valid CIDR (e.g. 10.0.0.0/8)" }],
    ["1.2.3.4/x", { ok: false, reason: "Not a valid CIDR (e.g. 10.0.0.0/8)" }],
    ["host.example/8", { ok: false, reason: "Not a valid IP/CIDR" }],
    ["256.1.1.1", { ok: false, reason: domainHint }],
    ["01.2.3.4", { ok: false, reason: domainHint }],
    ["1.2.3.4", { ok: true, value: "1.2.3.4" }],
    ["  0.0.0.0 ", { ok: true, value: "0.0.0.0" }],
    ["::", { ok: true, value: "::" }],
    ["1::", { ok: true, value: "1::" }],
    ["FE80::ABCD", { ok: true, value: "FE80::ABCD" }],
    ["1:2:3:4:5:6:7:8:9", { ok: false, reason: domainHint }],
    [":1", { ok: false, reason: domainHint }],
    ["Example.COM", { ok: true, value: "example.com" }],
    ["-bad.example.com", { ok: false, reason: domainHint }],
    ["a.b1", { ok: false, reason: domainHint }],
    ["x".repeat(250) + ".com", { ok: false, reason: domainHint }],
    ["my site.com", { ok: false, reason: "No spaces — enter one domain, IP, or CIDR" }],
    ["https://user:pw@Docs.Example.ORG:8443/a/b?q=1#frag", { ok: true, value: "docs.example.org" }],
    ["http://[2001:db8::1]/path", { ok: true, value: "2001:db8::1" }],
    ["http://10.0.0.1:80", { ok: true, value: "10.0.0.1" }],
    ["https://bad_host/", { ok: false, reason: 'That\'s a URL — use just the host, e.g. "bad_host"' }],
    ["https:///x", { ok: false, reason: 'That\'s a URL — use just the host, e.g. "example.com"' }],
  ])("%j gives %j", (entry, expected) => {
    expect(validateRoutingEntry(entry)).toEqual(expected);
  });

  it.each([
    ["0.0.0.0", true],
    ["255.255.255.255", true],
    ["1.2.3", false],
    ["1.2.3.256", false],
    ["1.2.3.04", false],
  ])("isIPv4Address(%j) is %s", (text, ok) => expect(isIPv4Address(text)).toBe(ok));

  it.each([
    ["1:2:3:4:5:6:7:8", true],
    ["1:2:3:4:5:6:7", false],
    ["1::2::3", false],
    ["::ffff:1.2.3.4", false],
    ["fe80::1%eth0", false],
    ["12345::", false],
  ])("isIPv6Address(%j) is %s", (text, ok) => expect(isIPv6Address(text)).toBe(ok));

  it("takes the host out of a URL", () => {
    expect(hostFromUrl("https://a@b@host.example:99/p")).toBe("host.example");
    // A bracketed address keeps its port: only a bare host:port loses it.
    expect(hostFromUrl("ftp://[::1]:21")).toBe("::1]:21");
  });
});
