import { useState } from "react";
import { AuthLayout } from "../shared/auth-layout";
import { Button } from "../kit/button";
import { TextField } from "./text-field";
import { CommandApi } from "../bridge/command-api";
import type { LoginData } from "../bridge/types";
import type { Navigate } from "../shell/navigation";
import { ErrorBox } from "./error-box";
import { GoogleSignInButton } from "./google-sign-in-button";
import { OrDivider } from "./or-divider";
import { emailPlaceholder } from "./login-screen";
import { useScreenAction } from "./use-screen-action";

export function SignUpScreen({
  onNavigate,
  onLoginSuccess,
}: {
  onNavigate: Navigate;
  onLoginSuccess: (data: LoginData) => void;
}) {
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const { busy, error, setError, run } = useScreenAction();

  function create() {
    if (!email.trim() || !password.trim() || !confirm.trim()) {
      setError("Please fill in all fields.");
      return;
    }
    // Compared as typed: blanks count here, though the trimmed texts are sent.
    if (password !== confirm) {
      setError("Passwords do not match.");
      return;
    }
    void run(async () => {
      await CommandApi.signUp(email.trim(), password.trim(), confirm.trim());
      onNavigate("otp", { email: email.trim(), otpContext: "sign_up" });
    });
  }

  const google = () => void run(async () => onLoginSuccess(await CommandApi.googleLogin()));

  return (
    <AuthLayout title="Create account" subtitle="Get started with Qirv for free">
      <div className="flex flex-col gap-2.5">
        <ErrorBox text={error} />
        <TextField
          id="signup-name"
          label="Full Name"
          type="text"
          placeholder="Alex Morgan"
          value={name}
          onChange={setName}
          disabled={busy}
        />
        <TextField
          id="signup-email"
          label="Email"
          type="email"
          placeholder={emailPlaceholder}
          value={email}
          onChange={setEmail}
          disabled={busy}
        />
        <TextField
          id="signup-password"
          label="Password"
          type="password"
          placeholder="••••••••"
          value={password}
          onChange={setPassword}
          disabled={busy}
        />
        <TextField
          id="signup-confirm"
          label="Confirm Password"
          type="password"
          placeholder="••••••••"
          value={confirm}
          onChange={setConfirm}
          disabled={busy}
          onEnter={create}
        />
        <Button className="w-full" disabled={busy} onClick={create}>
          {busy ? "Creating account…" : "Create Account"}
        </Button>
        <OrDivider />
        <GoogleSignInButton
          label={busy ? "Opening browser…" : "Sign up with Google"}
          onClick={google}
          disabled={busy}
        />
        <p className="pt-1 text-center text-sm text-muted-foreground">
          Already have an account?{" "}
          <button
            type="button"
            onClick={() => onNavigate("login")}
            className="font-medium text-foreground hover:underline"
          >
            Sign in
          </button>
        </p>
      </div>
    </AuthLayout>
  );
}
