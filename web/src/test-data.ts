import type { LoginData, ServerItem, UserInfo } from "./bridge/types";

export function server(over: Partial<ServerItem>): ServerItem {
  return {
    vpnServerId: 1,
    ipId: 1,
    countryName: "Germany",
    countryShortCode: "DE",
    serverName: "Server",
    serverCity: "Berlin",
    isFree: 1,
    vpnType: 5,
    typeTxt: "",
    priority: 1,
    isFastServer: 0,
    isGaming: 0,
    isOnlineStream: 0,
    ...over,
  };
}

export function user(over: Partial<UserInfo> = {}): UserInfo {
  return {
    userName: "u@example.com",
    userType: 2,
    isUserExpired: false,
    expireInDays: null,
    validityDate: null,
    subscriptionEndAction: null,
    isExpired: false,
    daysRemaining: 10,
    expiryDateText: "1 Feb 2027",
    ...over,
  };
}

export function loginData(servers: ServerItem[], over: Partial<UserInfo> = {}): LoginData {
  return { userInfo: user(over), servers };
}
