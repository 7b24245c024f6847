// Records the program's commands hand to the page, in their JSON form.

export type ConnectionState = "disconnected" | "connecting" | "connected" | "disconnecting" | "error";

export interface VpnStatus {
  state: ConnectionState;
  bytesRx: number;
  bytesTx: number;
  connectedSinceMs: number | null;
  error: string | null;
  killSwitch: boolean;
}

export type SplitAction = "tunnel" | "bypass";

export interface SplitRule {
  value: string;
  action: SplitAction;
}

export interface SplitApp {
  id: string;
  action: SplitAction;
}

export interface SplitPolicy {
  defaultAction: SplitAction;
  nets: SplitRule[];
  apps: SplitApp[];
}

export interface UserInfo {
  userName: string;
  userType: number;
  isUserExpired: boolean;
  expireInDays: number | null;
  validityDate: string | null;
  subscriptionEndAction: string | null;
  isExpired: boolean;
  daysRemaining: number | null;
  expiryDateText: string | null;
}

export interface ServerItem {
  vpnServerId: number;
  ipId: number;
  countryName: string;
  countryShortCode: string;
  serverName: string;
  serverCity: string;
  isFree: number;
  vpnType: number;
  typeTxt: string;
  priority: number;
  isFastServer: number;
  isGaming: number;
  isOnlineStream: number;
}

export interface LoginData {
  userInfo: UserInfo;
  servers: ServerItem[];
}

export interface LoginResult {
  isLoginSuccess: boolean;
  loginData: LoginData | null;
}

export type SecureStoreStatus = "ok" | "needs_decision";

export const disconnectedStatus: VpnStatus = {
  state: "disconnected",
  bytesRx: 0,
  bytesTx: 0,
  connectedSinceMs: null,
  error: null,
  killSwitch: false,
};
