import { useState } from "react";
import { AuthLayout } from "../shared/auth-layout";
import { Button } from "../kit/button";
import { FieldLabel } from "../kit/field-label";
import { TextInput } from "../kit/text-input";
import { CommandApi } from "../bridge/command-api";
import type { LoginData } from "../bridge/types";
import type { Navigate } from "../shell/app-root";
import { ErrorBox } from "./error-box";
import { GoogleSignInButton } from "./google-sign-in-button";
import { OrDivider } from "./or-divider";
import { useScreenAction } from "./use-screen-action";

export const emailPlaceholder = "you@example.com";

export function LoginScreen({
  onNavigate,
  onLoginSuccess,
}: {
  onNavigate: Navigate;
  onLoginSuccess: (data: LoginData) => void;
}) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, setError, run } = useScreenAction();

  function signIn() {
    if (!email.trim() || !password.trim()) {
      setError("Please enter your email and password.");
      return;
    }
    void run(async () => onLoginSuccess(await CommandApi.login(email.trim(), password.trim())));
  }

  const google = () => void run(async () => onLoginSuccess(await CommandApi.googleLogin()));

  const submitOnEnter = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") signIn();
  };

  return (
    <AuthLayout title="Welcome back" subtitle="Sign in to your Qirv account">
      <div className="flex flex-col gap-3">
        <ErrorBox text={error} />
        <div className="flex flex-col gap-1.5">
          <FieldLabel htmlFor="login-email">Email</FieldLabel>
          <TextInput
            id="login-email"
            type="email"
            placeholder={emailPlaceholder}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            onKeyDown={submitOnEnter}
            disabled={busy}
          />
        </div>
        <div className="flex flex-col gap-1.5">
          <div className="flex items-center justify-between">
            <FieldLabel htmlFor="login-password">Password</FieldLabel>
            <button
              type="button"
              onClick={() => onNavigate("forgot-password")}
              className="text-xs text-muted-foreground transition-colors hover:text-foreground"
            >
              Forgot password?
            </button>
          </div>
          <TextInput
            id="login-password"
            type="password"
            placeholder="••••••••"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            onKeyDown={submitOnEnter}
            disabled={busy}
          />
        </div>
        <Button className="w-full" disabled={busy} onClick={signIn}>
          {busy ? "Signing in…" : "Sign In"}
        </Button>
        <OrDivider />
        <GoogleSignInButton label={busy ? "Opening browser…" : "Continue with Google"} onClick={google} disabled={busy} />
        <p className="pt-1 text-center text-sm text-muted-foreground">
          Don't have an account?{" "}
          <button
            type="button"
            onClick={() => onNavigate("signup")}
            className="font-medium text-foreground hover:underline"
          >
            Sign up
          </button>
        </p>
      </div>
    </AuthLayout>
  );
}
