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

  return (
    <AuthLayout title="Welcome back" subtitle="Sign in to your Qirv account">
      <div className="flex flex-col gap-3">
        <ErrorBox text={error} />
        <TextField
          id="login-email"
          label="Email"
          type="email"
          placeholder={emailPlaceholder}
          value={email}
          onChange={setEmail}
          disabled={busy}
          onEnter={signIn}
        />
        <TextField
          id="login-password"
          label="Password"
          type="password"
          placeholder="••••••••"
          value={password}
          onChange={setPassword}
          disabled={busy}
          onEnter={signIn}
          labelAside={
            <button
              type="button"
              onClick={() => onNavigate("forgot-password")}
              className="text-xs text-muted-foreground transition-colors hover:text-foreground"
            >
              Forgot password?
            </button>
          }
        />
        <Button className="w-full" disabled={busy} onClick={signIn}>
          {busy ? "Signing in…" : "Sign In"}
        </Button>
        <OrDivider />
        <GoogleSignInButton
          label={busy ? "Opening browser…" : "Continue with Google"}
          onClick={google}
          disabled={busy}
        />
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
