import { useState } from "react";
import { AuthLayout } from "../shared/auth-layout";
import { Button } from "../kit/button";
import { TextField } from "./text-field";
import { CommandApi } from "../bridge/command-api";
import type { Navigate } from "../shell/navigation";
import { BackButton, ErrorBox } from "./error-box";
import { useScreenAction } from "./use-screen-action";

export function NewPasswordScreen({ email = "", onNavigate }: { email?: string; onNavigate: Navigate }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const { busy, error, setError, run } = useScreenAction();

  function reset() {
    if (!password.trim()) {
      setError("Please enter a new password.");
      return;
    }
    // Compared as typed: blanks count here, though the trimmed texts are sent.
    if (password !== confirm) {
      setError("Passwords do not match.");
      return;
    }
    void run(async () => {
      await CommandApi.resetPassword(email, password.trim(), confirm.trim());
      onNavigate("login");
    });
  }

  return (
    <AuthLayout title="New password" subtitle="Choose a strong new password for your account">
      <div className="flex flex-col gap-4">
        <ErrorBox text={error} />
        <TextField
          id="reset-password"
          label="New Password"
          type="password"
          placeholder="••••••••"
          value={password}
          onChange={setPassword}
          disabled={busy}
        />
        <TextField
          id="reset-confirm"
          label="Confirm Password"
          type="password"
          placeholder="••••••••"
          value={confirm}
          onChange={setConfirm}
          disabled={busy}
          onEnter={reset}
        />
        <Button size="lg" className="w-full" disabled={busy} onClick={reset}>
          {busy ? "Resetting…" : "Reset Password"}
        </Button>
        <BackButton className="pt-1" label="← Back to sign in" onClick={() => onNavigate("login")} />
      </div>
    </AuthLayout>
  );
}
