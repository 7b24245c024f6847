import { useState } from "react";
import { AuthLayout } from "../shared/auth-layout";
import { Button } from "../kit/button";
import { OtpGroup, OtpInput, OtpSlot } from "../kit/otp";
import { CommandApi } from "../bridge/command-api";
import { errorText } from "../bridge/bridge";
import type { LoginData } from "../bridge/types";
import type { Navigate } from "../shell/navigation";
import { BackButton, ErrorBox } from "./error-box";
import { useScreenAction } from "./use-screen-action";

export function OtpScreen({
  email = "",
  otpContext = "sign_up",
  onNavigate,
  onLoginSuccess,
}: {
  email?: string;
  otpContext?: string;
  onNavigate: Navigate;
  onLoginSuccess: (data: LoginData) => void;
}) {
  const [code, setCode] = useState("");
  const { busy, error, setError, run } = useScreenAction();

  // The result alone decides: a sign-in, or on to the new password.
  const verify = () =>
    void run(async () => {
      const result = await CommandApi.verifyOtp(email, code, otpContext);
      if (result?.isLoginSuccess === true && result.loginData) onLoginSuccess(result.loginData);
      else onNavigate("reset-password", { email });
    });

  async function resend() {
    setError("");
    try {
      await CommandApi.resendOtp(email, otpContext);
      setCode("");
    } catch (e) {
      setError(errorText(e));
    }
  }

  return (
    <AuthLayout title="Verify your email" subtitle={`Enter the 4-digit code sent to ${email || "your email"}`}>
      <div className="flex flex-col gap-6">
        <ErrorBox text={error} />
        <div className="flex justify-center pt-2">
          <OtpInput maxLength={4} value={code} onChange={setCode} inputMode="numeric" autoComplete="one-time-code">
            <OtpGroup>
              {[0, 1, 2, 3].map((i) => (
                <OtpSlot key={i} index={i} className="size-12 text-base" />
              ))}
            </OtpGroup>
          </OtpInput>
        </div>
        <Button size="lg" className="w-full" disabled={code.length < 4 || busy} onClick={verify}>
          {busy ? "Verifying…" : "Verify Code"}
        </Button>
        <p className="text-center text-sm text-muted-foreground">
          Didn't receive the code?{" "}
          <button type="button" onClick={resend} className="font-medium text-foreground hover:underline">
            Resend
          </button>
        </p>
        <BackButton
          label="← Back"
          onClick={() => onNavigate(otpContext === "forgot_pass" ? "forgot-password" : "signup")}
        />
      </div>
    </AuthLayout>
  );
}
