// Display routines for plans and protocols. Codes compare strictly: a code
// that arrives as text matches nothing.

export function userTypeName(userType: unknown): string {
  switch (userType) {
    case 1:
      return "Card";
    case 2:
      return "Premium";
    case 3:
      return "Free";
    default:
      return "Unknown";
  }
}

export function isPaidUserType(userType: unknown): boolean {
  return userType === 1 || userType === 2;
}

export function vpnTypeName(vpnType: unknown): string {
  switch (vpnType) {
    case 1:
      return "OpenVPN UDP";
    case 2:
      return "OpenConnect";
    case 4:
      return "Shadowsocks";
    case 5:
      return "WireGuard";
    case 6:
      return "OpenVPN TCP";
    default:
      return "VPN";
  }
}

/** Protocols this client can connect. */
export const supportedVpnTypes: readonly number[] = [5, 4, 1, 6, 2];

/** Protocols whose programs do not exist for Windows on ARM. */
export const armHiddenVpnTypes: readonly number[] = [1, 6, 2];

export function protocolColour(vpnType: unknown): string {
  switch (vpnType) {
    case 1:
    case 6:
      return "#ea7e20";
    case 2:
      return "#1b6ac6";
    case 4:
      return "#3b9c7a";
    case 5:
      return "#88171a";
    default:
      return "currentColor";
  }
}
