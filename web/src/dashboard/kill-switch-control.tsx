import { useState } from "react";
import { Info, Loader2, ShieldCheck, ShieldOff } from "lucide-react";
import { CommandApi } from "../bridge/command-api";
import { errorText } from "../bridge/bridge";
import { Switch } from "../kit/switch";
import { Popover, PopoverContent, PopoverTrigger } from "../kit/popover";
import {
  AlertDialog,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../kit/alert-dialog";
import { Button } from "../kit/button";
import { cn } from "../kit/cn";

export function KillSwitchControl({
  enabled,
  connected,
  onReconnect,
  onChanged,
}: {
  enabled: boolean;
  connected: boolean;
  onReconnect: () => Promise<void>;
  onChanged?: () => void;
}) {
  const [changing, setChanging] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [killSwitchError, setKillSwitchError] = useState<string | null>(null);

  async function guarded(operation: () => Promise<unknown>) {
    setChanging(true);
    setKillSwitchError(null);
    try {
      await operation();
      onChanged?.();
    } catch (e) {
      setKillSwitchError(errorText(e));
    } finally {
      setChanging(false);
    }
  }

  function onCheckedChange(value: boolean) {
    if (changing) return;
    if (!value) void guarded(() => CommandApi.vpnSetKillSwitch(false));
    else if (!connected) void guarded(() => CommandApi.vpnSetKillSwitch(true));
    else setConfirmOpen(true);
  }

  return (
    <div className="flex items-center gap-2">
      <span
        className={cn(
          "inline-flex items-center gap-1.5 rounded-full px-2.5 py-0.5 text-xs font-medium transition-colors",
          enabled ? "bg-emerald-100 text-emerald-700" : "bg-muted text-muted-foreground",
        )}
      >
        {changing ? (
          <Loader2 className="h-3 w-3 animate-spin" />
        ) : enabled ? (
          <ShieldCheck className="h-3 w-3" />
        ) : (
          <ShieldOff className="h-3 w-3" />
        )}
        Kill Switch
      </span>
      <Switch checked={enabled} disabled={changing} onCheckedChange={onCheckedChange} aria-label="Kill switch" />
      <Popover>
        <PopoverTrigger
          aria-label="What is the kill switch?"
          className="text-muted-foreground transition-colors hover:text-foreground focus-visible:outline-none"
        >
          <Info className="h-3.5 w-3.5" />
        </PopoverTrigger>
        <PopoverContent align="end" className="w-72 text-sm">
          <div>
            <p className="font-medium">Kill switch</p>
            <p className="mt-1 text-muted-foreground">
              Blocks all internet traffic if the VPN drops, so nothing leaks outside the tunnel. Only traffic to your
              VPN server, your local network, and loopback is allowed while it’s on.
            </p>
          </div>
        </PopoverContent>
      </Popover>
      {killSwitchError !== null && (
        <span className="max-w-[12rem] truncate text-xs text-destructive" title={killSwitchError}>
          {killSwitchError}
        </span>
      )}
      <AlertDialog open={confirmOpen} onOpenChange={setConfirmOpen}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Enable kill switch</AlertDialogTitle>
            <AlertDialogDescription>
              The kill switch protects you best when wrapped around a fresh tunnel. Reconnect to apply it cleanly, or
              apply it to your current connection in place.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter className="sm:flex-col sm:space-x-0 sm:gap-2">
            <Button
              onClick={() => {
                setConfirmOpen(false);
                void guarded(async () => {
                  await CommandApi.vpnSetKillSwitch(true);
                  await onReconnect();
                });
              }}
            >
              Reconnect & enable
            </Button>
            <Button
              variant="outline"
              onClick={() => {
                setConfirmOpen(false);
                void guarded(() => CommandApi.vpnSetKillSwitch(true));
              }}
            >
              Enable without reconnecting
            </Button>
            <Button variant="ghost" onClick={() => setConfirmOpen(false)}>
              Cancel
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
