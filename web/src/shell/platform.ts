export type Platform = "macos" | "windows" | "linux";

/** Classifies the platform from the webview's user-agent text. */
export function detectOs(userAgent: string = navigator.userAgent): Platform {
  if (/mac|macos|iphone|ipad/i.test(userAgent)) return "macos";
  if (/win/i.test(userAgent)) return "windows";
  return "linux";
}

export function credentialStoreName(platform: Platform = detectOs()): string {
  switch (platform) {
    case "macos":
      return "macOS Keychain";
    case "windows":
      return "Windows Credential Manager";
    default:
      return "system keyring";
  }
}
