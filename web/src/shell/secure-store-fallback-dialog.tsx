import { useState } from "react";
import { ShieldAlert } from "lucide-react";
import { Button } from "../kit/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../kit/dialog";
import { CommandApi } from "../bridge/command-api";
import { credentialStoreName, detectOs } from "./platform";

export function SecureStoreFallbackDialog({
  open,
  onContinue,
  onRetry,
}: {
  open: boolean;
  onContinue: () => Promise<void>;
  onRetry?: () => Promise<void>;
}) {
  const [busy, setBusy] = useState(false);
  const platform = detectOs();
  const storeName = credentialStoreName(platform);
  const linux = platform === "linux";

  async function run(action: () => Promise<void>) {
    setBusy(true);
    try {
      await action();
    } catch {
      // The dialog stays; the user acts again.
    } finally {
      setBusy(false);
    }
  }

  return (
    <Dialog open={open}>
      <DialogContent
        showCloseButton={false}
        onEscapeKeyDown={(e) => e.preventDefault()}
        onPointerDownOutside={(e) => e.preventDefault()}
        onInteractOutside={(e) => e.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2 text-amber-600">
            <ShieldAlert className="h-4 w-4" />
            {linux ? "Secure storage unavailable" : `${storeName} access denied`}
          </DialogTitle>
          <DialogDescription>
            {linux
              ? "QirvVPN couldn't reach your system's secure keyring service, which is normally used to protect your saved credentials."
              : `Qirv couldn't store its encryption key in ${storeName}. This usually means the system prompt was denied or cancelled.`}
          </DialogDescription>
        </DialogHeader>
        <p className="text-sm text-foreground">
          {linux ? (
            <>
              <strong>Recommended:</strong> install a keyring service (such as GNOME Keyring or KWallet), then quit and
              restart QirvVPN.
            </>
          ) : (
            <>
              <strong>Recommended:</strong> click <strong>Try Again</strong> below and approve the {storeName} prompt
              {platform === "macos" && (
                <>
                  {" "}
                  with <strong>Always Allow</strong>
                </>
              )}
              .
            </>
          )}
        </p>
        <p className="rounded-md border border-amber-300 bg-amber-300/20 px-3 py-2 text-xs text-amber-700">
          <strong>If you continue without it,</strong> Qirv will still encrypt your data, but with weaker protection.
          Anyone who can read files in your user account may be able to recover your saved credentials.
        </p>
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => CommandApi.quitApp().catch(() => {})}>
            Quit
          </Button>
          {!linux && onRetry && (
            <Button variant="outline" disabled={busy} onClick={() => run(onRetry)}>
              Try Again
            </Button>
          )}
          <Button disabled={busy} onClick={() => run(onContinue)}>
            {busy ? "Continuing…" : "Continue anyway"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
