import { useState } from "react";
import { Check, Copy } from "lucide-react";
import type { UserInfo } from "../bridge/types";
import { Badge } from "../kit/badge";
import { Tooltip, TooltipContent, TooltipTrigger } from "../kit/tooltip";
import { cn } from "../kit/cn";
import { isPaidUserType, userTypeName } from "./plans";

export const copyFeedbackMs = 1_600;

export function AccountCard({ user }: { user: UserInfo }) {
  const [copyState, setCopyState] = useState<"ok" | "failed" | null>(null);
  const name = user.userName ?? "";

  async function copy() {
    window.setTimeout(() => setCopyState(null), copyFeedbackMs);
    try {
      await navigator.clipboard.writeText(name);
      setCopyState("ok");
    } catch {
      setCopyState("failed");
    }
  }

  return (
    <div className="flex min-w-0 items-center gap-2">
      <Tooltip>
        <TooltipTrigger asChild>
          <span className="min-w-0 truncate text-sm font-medium text-foreground">{name || "—"}</span>
        </TooltipTrigger>
        <TooltipContent side="bottom">{name || "Not signed in"}</TooltipContent>
      </Tooltip>
      <button
        type="button"
        aria-label="Copy email address"
        onClick={copy}
        className="flex-shrink-0 rounded p-1 text-muted-foreground transition-colors hover:bg-muted hover:text-foreground"
      >
        {copyState === "ok" ? <Check className="h-3.5 w-3.5 text-emerald-600" /> : <Copy className="h-3.5 w-3.5" />}
      </button>
      {copyState === "failed" && <span className="flex-shrink-0 text-[10px] text-destructive">Couldn't copy</span>}
      <Badge
        variant="secondary"
        className={cn(
          "h-4 flex-shrink-0 rounded px-1.5 text-[9px] font-semibold tracking-wider uppercase",
          isPaidUserType(user.userType) ? "bg-amber-400/20 text-amber-700" : "bg-muted text-muted-foreground",
        )}
      >
        {userTypeName(user.userType)}
      </Badge>
    </div>
  );
}
