// The screens and how one asks for another. Apart from app-root, which
// imports every screen, so that a screen needs nothing that imports it back.

export type ScreenId =
  | "loading"
  | "welcome"
  | "login"
  | "signup"
  | "otp"
  | "forgot-password"
  | "reset-password"
  | "dashboard"
  | "servers"
  | "split-tunnel";

export interface NavParams {
  email?: string;
  otpContext?: string;
}

export type Navigate = (screen: ScreenId, params?: NavParams) => void;
