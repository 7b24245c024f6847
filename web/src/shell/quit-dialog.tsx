import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../kit/alert-dialog";
import type { VpnStatus } from "../bridge/types";

/** A status counts as active while a tunnel is up or changing, or the kill switch holds. */
export function isActiveStatus(status: VpnStatus): boolean {
  return (
    status.state === "connected" ||
    status.state === "connecting" ||
    status.state === "disconnecting" ||
    status.killSwitch === true
  );
}

export function QuitDialog({
  status,
  onCancel,
  onQuit,
}: {
  status: VpnStatus | null;
  onCancel: () => void;
  onQuit: () => void;
}) {
  const active = status !== null && isActiveStatus(status);
  return (
    <AlertDialog open={status !== null} onOpenChange={(open) => !open && onCancel()}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>{active ? "Disconnect and quit Qirv?" : "Quit Qirv?"}</AlertDialogTitle>
          <AlertDialogDescription>
            {active
              ? "Closing the window disconnects the VPN and quits Qirv completely. You can reopen the app any time to reconnect."
              : "You're not connected right now. Closing the window quits Qirv completely — you can reopen the app any time."}
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>{active ? "Stay connected" : "Cancel"}</AlertDialogCancel>
          <AlertDialogAction onClick={onQuit}>{active ? "Disconnect & quit" : "Quit"}</AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
