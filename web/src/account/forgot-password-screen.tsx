import { useState } from "react";
import { AuthLayout } from "../shared/auth-layout";
import { Button } from "../kit/button";
import { TextField } from "./text-field";
import { CommandApi } from "../bridge/command-api";
import type { Navigate } from "../shell/navigation";
import { BackButton, ErrorBox } from "./error-box";
import { emailPlaceholder } from "./login-screen";
import { useScreenAction } from "./use-screen-action";

export function ForgotPasswordScreen({ onNavigate }: { onNavigate: Navigate }) {
  const [email, setEmail] = useState("");
  const { busy, error, setError, run } = useScreenAction();

  function send() {
    if (!email.trim()) {
      setError("Please enter your email address.");
      return;
    }
    void run(async () => {
      await CommandApi.forgotPassword(email.trim());
      onNavigate("otp", { email: email.trim(), otpContext: "forgot_pass" });
    });
  }

  return (
    <AuthLayout title="Reset your password" subtitle="Enter your email and we'll send you a reset code">
      <div className="flex flex-col gap-4">
        <ErrorBox text={error} />
        <TextField
          id="forgot-email"
          label="Email"
          type="email"
          placeholder={emailPlaceholder}
          value={email}
          onChange={setEmail}
          disabled={busy}
          onEnter={send}
        />
        <Button size="lg" className="mt-2 w-full" disabled={busy} onClick={send}>
          {busy ? "Sending…" : "Send Reset Code"}
        </Button>
        <BackButton className="pt-1" label="← Back to sign in" onClick={() => onNavigate("login")} />
      </div>
    </AuthLayout>
  );
}
