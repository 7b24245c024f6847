import { Sparkles } from "lucide-react";
import { Button } from "../kit/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../kit/dialog";
import { openPaymentPage } from "./payment";
import { errorText } from "../bridge/bridge";

export interface UpgradePrompt {
  title: string;
  message: string;
}

const renewAdvice = "Renew it to keep connecting to the VPN.";

export function expiredPrompt(endDateText: string | null | undefined): UpgradePrompt {
  return {
    title: "Subscription expired",
    message: endDateText ? `Your plan ended on ${endDateText}. ${renewAdvice}` : `Your plan has ended. ${renewAdvice}`,
  };
}

export const premiumServerPrompt: UpgradePrompt = {
  title: "Premium server",
  message: "This server is not available on your plan. Upgrade to unlock every location.",
};

export function upgradeRequiredPrompt(message: string): UpgradePrompt {
  return { title: "Upgrade required", message };
}

const upgradePrefix = "UPGRADE_REQUIRED:";

/** The service's upgrade message carried by an error, or null when it carries none. */
export function upgradeMessage(error: unknown): string | null {
  const text = errorText(error, "");
  if (!text.startsWith(upgradePrefix)) return null;
  return text.slice(upgradePrefix.length).trim();
}

export function UpgradeDialog({
  prompt,
  onOpenChange,
}: {
  prompt: UpgradePrompt | null;
  onOpenChange: (open: boolean) => void;
}) {
  return (
    <Dialog open={prompt !== null} onOpenChange={(open) => !open && onOpenChange(false)}>
      <DialogContent className="sm:max-w-sm">
        <DialogHeader>
          <DialogTitle>{prompt?.title}</DialogTitle>
          <DialogDescription>{prompt?.message}</DialogDescription>
        </DialogHeader>
        <DialogFooter className="flex-col gap-2 sm:flex-col">
          <Button
            className="w-full bg-amber-400 font-semibold text-slate-950 hover:bg-amber-300"
            onClick={() => {
              openPaymentPage().catch(() => {});
              onOpenChange(false);
            }}
          >
            <Sparkles className="h-4 w-4" />
            Upgrade
          </Button>
          <Button variant="outline" className="w-full" onClick={() => onOpenChange(false)}>
            Not now
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
