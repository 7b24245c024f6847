import { useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { ChevronDown, Globe, Loader2, Plus, Trash2 } from "lucide-react";
import { CommandApi } from "../bridge/command-api";
import type { LoginData, SplitAction, SplitPolicy } from "../bridge/types";
import { Button } from "../kit/button";
import { TextInput } from "../kit/text-input";
import { cn } from "../kit/cn";
import { Tooltip, TooltipContent, TooltipTrigger } from "../kit/tooltip";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../kit/dropdown-menu";
import { Sidebar } from "../shared/sidebar";
import type { Navigate } from "../shell/navigation";
import { errorText } from "../bridge/bridge";
import { exampleDomain, validateRoutingEntry } from "./validate";
import { createSaveQueue } from "./save-queue";

const actionLabel: Record<SplitAction, string> = { tunnel: "Tunnel", bypass: "Bypass" };

function RulesSection({
  icon: Icon,
  title,
  hint,
  children,
}: {
  icon: ComponentType<{ className?: string }>;
  title: string;
  hint?: string;
  children: ReactNode;
}) {
  return (
    <section className="rounded-lg border border-border bg-card">
      <div className="flex items-center gap-2 border-b border-border px-4 py-2.5">
        <Icon className="h-4 w-4 text-muted-foreground" />
        <h2 className="text-sm font-semibold text-foreground">{title}</h2>
        {hint && <span className="ml-auto text-[11px] text-muted-foreground">{hint}</span>}
      </div>
      <div className="p-4">{children}</div>
    </section>
  );
}

function ActionDot({ action }: { action: SplitAction }) {
  return <span className={cn("h-1.5 w-1.5 rounded-full", action === "bypass" ? "bg-amber-500" : "bg-emerald-500")} />;
}

export function RuleActionMenu({
  value,
  onChange,
  className,
}: {
  value: SplitAction;
  onChange: (action: SplitAction) => void;
  className?: string;
}) {
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button
          variant="outline"
          size="sm"
          className={cn("h-7 w-[92px] justify-between gap-1 px-2.5 text-xs", className)}
        >
          <span className={cn("flex items-center gap-1.5", value === "bypass" ? "text-amber-600" : "text-emerald-600")}>
            <ActionDot action={value} />
            {actionLabel[value]}
          </span>
          <ChevronDown className="h-3 w-3 text-muted-foreground" />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="w-[120px]">
        {(["tunnel", "bypass"] as const).map((action) => (
          <DropdownMenuItem
            key={action}
            className={cn(value === action && "bg-accent")}
            onSelect={() => onChange(action)}
          >
            <ActionDot action={action} />
            {actionLabel[action]}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

export function RoutingRulesScreen({
  onNavigate,
  onLogout,
  loginData,
}: {
  onNavigate: Navigate;
  onLogout: () => void;
  loginData: LoginData | null;
}) {
  const [policy, setPolicy] = useState<SplitPolicy | null>(null);
  const [entry, setEntry] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saves, setSaves] = useState(0);
  const enqueue = useRef(createSaveQueue()).current;

  useEffect(() => {
    let live = true;
    CommandApi.vpnGetSplitPolicy().then(
      (answer) => {
        if (!live) return;
        const loaded: SplitPolicy = {
          defaultAction: answer?.defaultAction ?? "tunnel",
          nets: answer?.nets ?? [],
          apps: answer?.apps ?? [],
        };
        if (loaded.defaultAction === "tunnel") {
          setPolicy(loaded);
          return;
        }
        const corrected: SplitPolicy = { ...loaded, defaultAction: "tunnel" };
        setPolicy(corrected);
        void enqueue(() => CommandApi.vpnSetSplitPolicy(corrected)).catch(() => {});
      },
      (e) => live && setError(errorText(e, "Failed to load policy")),
    );
    return () => {
      live = false;
    };
  }, [enqueue]);

  function save(next: SplitPolicy) {
    setPolicy(next);
    setError(null);
    enqueue(() => CommandApi.vpnSetSplitPolicy(next)).then(
      () => setSaves((n) => n + 1),
      (e) => setError(errorText(e, "Failed to save")),
    );
  }

  function add() {
    if (!policy) return;
    const check = validateRoutingEntry(entry);
    if (!check.ok) {
      setError(check.reason);
      return;
    }
    if (policy.nets.some((r) => r.value.toLowerCase() === check.value.toLowerCase())) {
      setError(`"${check.value}" is already in the list`);
      return;
    }
    const action: SplitAction = policy.defaultAction === "tunnel" ? "bypass" : "tunnel";
    save({ ...policy, nets: [...policy.nets, { value: check.value, action }] });
    setEntry("");
  }

  const count = policy?.nets.length ?? 0;

  return (
    <div className="flex h-screen w-screen overflow-hidden">
      <Sidebar active="split-tunnel" onNavigate={onNavigate} onLogout={onLogout} loginData={loginData} />
      <main className="flex flex-1 flex-col overflow-hidden bg-background">
        <header className="flex items-center justify-between border-b border-border px-5 py-3">
          <h1 className="text-base font-semibold text-foreground">Routing Rules</h1>
          <span
            className={cn(
              "text-[11px] text-muted-foreground transition-opacity",
              saves > 0 ? "opacity-100" : "opacity-0",
            )}
          >
            Saved · applies on next connect
          </span>
        </header>
        <div className="flex-1 overflow-y-auto px-5 py-4">
          {policy === null && error === null ? (
            <div className="flex items-center gap-2 py-10 text-sm text-muted-foreground">
              <Loader2 className="h-4 w-4 animate-spin" />
              Loading routing rules…
            </div>
          ) : (
            <div className="mx-auto flex max-w-2xl flex-col gap-4">
              {error !== null && (
                <p
                  role="alert"
                  className="rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-xs text-destructive"
                >
                  {error}
                </p>
              )}
              {policy !== null && (
                <>
                  <RulesSection icon={Globe} title="Domains & IPs" hint={`${count} rule${count === 1 ? "" : "s"}`}>
                    <div className="flex gap-2">
                      <TextInput
                        className="h-8 text-sm"
                        placeholder={`${exampleDomain}  ·  10.0.0.0/8  ·  1.2.3.4`}
                        value={entry}
                        onChange={(e) => setEntry(e.target.value)}
                        onKeyDown={(e) => e.key === "Enter" && add()}
                      />
                      <Button size="sm" className="h-8 shrink-0 gap-1 px-3 text-xs" onClick={add}>
                        <Plus className="h-3.5 w-3.5" />
                        Add
                      </Button>
                    </div>
                    {count === 0 ? (
                      <p className="mt-3 text-xs text-muted-foreground">
                        No domain or IP rules yet. Add a hostname, IP, or CIDR to route it against the default.
                      </p>
                    ) : (
                      <ul className="mt-3 divide-y divide-border/60">
                        {policy.nets.map((rule, index) => (
                          <li key={`${index}-${rule.value}`} className="flex items-center gap-2 py-2">
                            <span
                              className="min-w-0 flex-1 truncate font-mono text-xs text-foreground"
                              title={rule.value}
                            >
                              {rule.value}
                            </span>
                            <RuleActionMenu
                              value={rule.action}
                              onChange={(action) =>
                                save({
                                  ...policy,
                                  nets: policy.nets.map((r, i) => (i === index ? { ...r, action } : r)),
                                })
                              }
                            />
                            <Tooltip>
                              <TooltipTrigger asChild>
                                <button
                                  type="button"
                                  aria-label="Remove"
                                  onClick={() => save({ ...policy, nets: policy.nets.filter((_, i) => i !== index) })}
                                  className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-muted hover:text-destructive"
                                >
                                  <Trash2 className="h-3.5 w-3.5" />
                                </button>
                              </TooltipTrigger>
                              <TooltipContent>Remove</TooltipContent>
                            </Tooltip>
                          </li>
                        ))}
                      </ul>
                    )}
                  </RulesSection>
                  <div className="space-y-1.5 px-1 text-[11px] leading-relaxed text-muted-foreground">
                    <p>
                      All traffic goes through the VPN. The rules above are the exceptions — set one to{" "}
                      <span className="text-foreground">Bypass</span> to send that site directly instead.
                    </p>
                    <p>Changes take effect the next time you connect.</p>
                    <p>
                      Routing rules work with <span className="text-foreground">WireGuard</span>,{" "}
                      <span className="text-foreground">Shadowsocks</span>, and{" "}
                      <span className="text-foreground">OpenVPN</span>. They aren’t available on OpenConnect yet.
                    </p>
                    <p>
                      A website’s address is checked when you connect. If a site moves around a lot, reconnect to
                      refresh it.
                    </p>
                  </div>
                </>
              )}
            </div>
          )}
        </div>
      </main>
    </div>
  );
}
