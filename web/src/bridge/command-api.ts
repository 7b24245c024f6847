import { invoke } from "./bridge";
import type { LoginData, LoginResult, SecureStoreStatus, SplitPolicy, VpnStatus } from "./types";

/** One wrapper per front-end command; each passes its arguments under the command's keys. */
export const CommandApi = {
  secureStoreStatus: () => invoke<SecureStoreStatus>("secure_store_status"),
  isFirstRun: () => invoke<boolean>("is_first_run"),
  quitApp: () => invoke<null>("quit_app"),
  currentOs: () => invoke<string>("current_os"),
  currentArch: () => invoke<string>("current_arch"),
  appIcon: (path: string, size = 64) => invoke<string>("app_icon", { path, size }),
  acceptFileFallback: () => invoke<null>("accept_file_fallback"),
  resolveBaseUrl: () => invoke<null>("resolve_base_url"),
  checkAuth: () => invoke<boolean>("check_auth"),
  getLoginData: () => invoke<LoginData>("get_login_data"),
  login: (username: string, password: string) => invoke<LoginData>("login", { username, password }),
  syncAccount: () => invoke<LoginData>("sync_account"),
  googleLogin: () => invoke<LoginData>("google_login"),
  signUp: (username: string, password: string, confirmPassword: string) =>
    invoke<string>("sign_up", { username, password, confirmPassword }),
  verifyOtp: (username: string, token: string, otpContext: string) =>
    invoke<LoginResult>("verify_otp", { username, token, otpContext }),
  resendOtp: (username: string, otpContext: string) => invoke<null>("resend_otp", { username, otpContext }),
  forgotPassword: (username: string) => invoke<null>("forgot_password", { username }),
  resetPassword: (username: string, password: string, confirmPassword: string) =>
    invoke<null>("reset_password", { username, password, confirmPassword }),
  logout: () => invoke<null>("logout"),
  vpnConnect: (vpnServerId: number, ipId: number, vpnType: number) =>
    invoke<null>("vpn_connect", { vpnServerId, ipId, vpnType }),
  vpnDisconnect: () => invoke<null>("vpn_disconnect"),
  vpnStatus: () => invoke<VpnStatus>("vpn_status"),
  vpnSetKillSwitch: (enabled: boolean) => invoke<null>("vpn_set_kill_switch", { enabled }),
  vpnGetSplitPolicy: () => invoke<SplitPolicy>("vpn_get_split_policy"),
  vpnSetSplitPolicy: (policy: SplitPolicy) => invoke<null>("vpn_set_split_policy", { policy }),
  vpnGetConnectTimeout: () => invoke<number>("vpn_get_connect_timeout"),
  vpnSetConnectTimeout: (secs: number) => invoke<number>("vpn_set_connect_timeout", { secs }),
  getPublicIp: () => invoke<string>("get_public_ip"),
};
