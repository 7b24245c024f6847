import { useState } from "react";
import { KeyRound, Lock, ShieldCheck } from "lucide-react";
import { AuthLayout } from "../shared/auth-layout";
import { Button } from "../kit/button";
import { credentialStoreName, detectOs } from "./platform";

export function WelcomeScreen({ onContinue }: { onContinue: () => void | Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const platform = detectOs();
  const storeName = credentialStoreName(platform);

  async function start() {
    setBusy(true);
    try {
      await onContinue();
    } finally {
      setBusy(false);
    }
  }

  return (
    <AuthLayout title="Welcome to Qirv" subtitle="Let's set up secure storage">
      <div className="flex flex-col gap-4">
        <p className="text-sm text-muted-foreground">
          Qirv encrypts your account credentials on this device so they stay protected, even if someone else has access
          to your computer.
        </p>
        <ul className="flex flex-col gap-2.5 text-sm text-foreground">
          <li className="flex items-start gap-2.5">
            <Lock className="mt-0.5 h-4 w-4 shrink-0 text-indigo-500" />
            <span>Your credentials never leave this device unencrypted.</span>
          </li>
          <li className="flex items-start gap-2.5">
            <KeyRound className="mt-0.5 h-4 w-4 shrink-0 text-indigo-500" />
            <span>
              The encryption key is kept in your <strong className="font-semibold">{storeName}</strong>.
            </span>
          </li>
          <li className="flex items-start gap-2.5">
            <ShieldCheck className="mt-0.5 h-4 w-4 shrink-0 text-indigo-500" />
            <span>Only Qirv can read it — not other apps, not us.</span>
          </li>
        </ul>
        {platform === "macos" && (
          <p className="rounded-md border border-amber-300 bg-amber-300/20 px-3 py-2 text-xs text-amber-700">
            macOS will ask permission to store the key. Please click <strong>Always Allow</strong> so we don't have to
            ask again.
          </p>
        )}
        <Button className="w-full" size="lg" disabled={busy} onClick={start}>
          {busy ? "Setting up…" : "Get Started"}
        </Button>
      </div>
    </AuthLayout>
  );
}
