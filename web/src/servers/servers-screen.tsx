import { useEffect, useMemo, useState, type ComponentType } from "react";
import { ChevronRight, Lock, RefreshCw, Search, SlidersHorizontal, Star } from "lucide-react";
import { CommandApi } from "../bridge/command-api";
import { errorText } from "../bridge/bridge";
import type { LoginData, ServerItem } from "../bridge/types";
import { Button } from "../kit/button";
import { TextInput } from "../kit/text-input";
import { cn } from "../kit/cn";
import { Tooltip, TooltipContent, TooltipTrigger } from "../kit/tooltip";
import { CollapsibleContent, CollapsibleSection, CollapsibleTrigger } from "../kit/collapsible";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../kit/dropdown-menu";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../kit/dialog";
import { Sidebar } from "../shared/sidebar";
import { CountryFlag } from "../shared/country-flag";
import { ProtocolIcon } from "../shared/protocol-icon";
import { protocolColour, vpnTypeName } from "../shared/plans";
import { serverKey } from "../shared/server-key";
import { loadFavourites, saveFavourites, storageUserName } from "../shared/local-storage";
import { UpgradeDialog, type UpgradePrompt } from "../shared/upgrade";
import type { Navigate } from "../shell/navigation";
import {
  filterServers,
  groupServers,
  hiddenCodesFor,
  lockPrompt,
  menuGroups,
  toggleFavourite,
  visibleServers,
  type Chip,
} from "./server-list";

function FilterChip({
  label,
  active,
  onClick,
  icon: Icon,
}: {
  label: string;
  active: boolean;
  onClick: () => void;
  icon?: ComponentType<{ className?: string }>;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-pressed={active}
      className={cn(
        "inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-medium transition-colors",
        active
          ? "border-primary bg-primary text-primary-foreground"
          : "border-border bg-card text-muted-foreground hover:bg-muted/50",
      )}
    >
      {Icon && <Icon className={cn("h-3.5 w-3.5", active && "fill-current")} />}
      {label}
    </button>
  );
}

function ServerRow({
  server,
  locked,
  favourite,
  onChoose,
  onToggleFavourite,
}: {
  server: ServerItem;
  locked: boolean;
  favourite: boolean;
  onChoose: () => void;
  onToggleFavourite: () => void;
}) {
  const favouriteLabel = favourite ? "Remove from favourites" : "Add to favourites";
  return (
    <div
      className={cn(
        "flex w-full items-center gap-2 py-2.5 pr-5 pl-14 transition-colors",
        locked ? "opacity-60 hover:bg-muted/30" : "hover:bg-muted/50",
      )}
    >
      <button type="button" onClick={onChoose} className="flex min-w-0 flex-1 items-center gap-3 text-left">
        <span style={{ color: protocolColour(server.vpnType) }}>
          <ProtocolIcon type={server.vpnType} className="h-4 w-4" />
        </span>
        <span className="min-w-0">
          <span className="block truncate text-sm font-medium text-foreground">{server.serverName}</span>
          <span className="block text-xs text-muted-foreground">{vpnTypeName(server.vpnType)}</span>
        </span>
      </button>
      <Tooltip>
        <TooltipTrigger asChild>
          <button
            type="button"
            aria-label={favouriteLabel}
            onClick={onToggleFavourite}
            className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md transition-colors hover:bg-muted"
          >
            <Star className={cn("h-4 w-4", favourite ? "fill-amber-400 text-amber-400" : "text-muted-foreground")} />
          </button>
        </TooltipTrigger>
        <TooltipContent>{favouriteLabel}</TooltipContent>
      </Tooltip>
      <span className="flex w-4 justify-center">
        {locked && <Lock aria-label="Locked" className="h-3.5 w-3.5 text-muted-foreground" />}
      </span>
    </div>
  );
}

export function ServersScreen({
  onNavigate,
  onConnectServer,
  servers,
  loginData,
  connected,
  onLogout,
  onSync,
}: {
  onNavigate: Navigate;
  onConnectServer: (key: string) => void;
  servers: ServerItem[];
  loginData: LoginData | null;
  connected: boolean;
  onLogout: () => void;
  onSync: () => Promise<void>;
}) {
  const user = loginData?.userInfo ?? null;
  const userName = storageUserName(user?.userName);
  const [query, setQuery] = useState("");
  const [protocol, setProtocol] = useState<number | null>(null);
  const [chip, setChip] = useState<Chip>("all");
  const [favourites, setFavourites] = useState<Set<string>>(() => loadFavourites(userName));
  const [hidden, setHidden] = useState<number[]>([]);
  const [openCountries, setOpenCountries] = useState<Set<string>>(() => new Set());
  const [openCities, setOpenCities] = useState<Set<string>>(() => new Set());
  const [pendingKey, setPendingKey] = useState<string | null>(null);
  const [upgradePrompt, setUpgradePrompt] = useState<UpgradePrompt | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [syncError, setSyncError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([CommandApi.currentOs(), CommandApi.currentArch()]).then(
      ([os, arch]) => live && setHidden(hiddenCodesFor(os, arch)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (protocol !== null && hidden.includes(protocol)) setProtocol(null);
  }, [hidden, protocol]);

  const visible = useMemo(() => visibleServers(servers, hidden), [servers, hidden]);
  const groupsForMenu = useMemo(() => menuGroups(hidden), [hidden]);
  const filtered = useMemo(
    () => filterServers(visible, { protocol, chip, query, favourites }),
    [visible, protocol, chip, query, favourites],
  );
  const countryGroups = useMemo(() => groupServers(filtered), [filtered]);
  const searching = query.trim() !== "";
  const pendingServer = pendingKey === null ? undefined : visible.find((s) => serverKey(s) === pendingKey);

  function toggle(set: Set<string>, value: string): Set<string> {
    const next = new Set(set);
    if (next.has(value)) next.delete(value);
    else next.add(value);
    return next;
  }

  function onToggleFavourite(key: string) {
    const next = toggleFavourite(favourites, key);
    saveFavourites(userName, next);
    setFavourites(next);
    if (next.size === 0 && chip === "favourite") setChip("all");
  }

  function onChoose(server: ServerItem) {
    const prompt = lockPrompt(server, user);
    if (prompt) setUpgradePrompt(prompt);
    else setPendingKey(serverKey(server));
  }

  async function sync() {
    if (syncing) return;
    setSyncing(true);
    setSyncError(null);
    try {
      await onSync();
    } catch (e) {
      setSyncError(errorText(e, "Sync failed"));
    } finally {
      setSyncing(false);
    }
  }

  return (
    <div className="flex h-screen w-screen overflow-hidden">
      <Sidebar active="servers" onNavigate={onNavigate} onLogout={onLogout} loginData={loginData} />
      <main className="flex flex-1 flex-col overflow-hidden bg-background">
        <header className="border-b border-border px-5 py-3">
          <div className="flex items-center justify-between">
            <h1 className="text-base font-semibold text-foreground">Servers</h1>
            <div className="flex items-center gap-3">
              <span className="text-xs text-muted-foreground">{visible.length} servers available</span>
              <Button
                variant="outline"
                size="sm"
                className="h-7 gap-1.5 px-2.5 text-xs"
                disabled={syncing}
                onClick={sync}
              >
                <RefreshCw className={cn("h-3.5 w-3.5", syncing && "animate-spin")} />
                {syncing ? "Syncing…" : "Sync"}
              </Button>
            </div>
          </div>
          {syncError !== null && <p className="mt-1.5 text-xs text-destructive">Sync failed: {syncError}</p>}
        </header>
        <div className="flex items-center gap-2 border-b border-border px-5 py-2.5">
          <div className="relative flex-1">
            <Search className="pointer-events-none absolute top-1/2 left-2.5 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground" />
            <TextInput
              className="h-8 pl-8 text-sm"
              placeholder="Search servers or locations…"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
          </div>
          <DropdownMenu>
            <Tooltip>
              <TooltipTrigger asChild>
                <DropdownMenuTrigger asChild>
                  <Button variant="outline" size="icon" className="h-8 w-8 shrink-0" aria-label="Filter by protocol">
                    {protocol !== null ? (
                      <span style={{ color: protocolColour(protocol) }}>
                        <ProtocolIcon type={protocol} className="h-4 w-4" />
                      </span>
                    ) : (
                      <SlidersHorizontal className="h-4 w-4" />
                    )}
                  </Button>
                </DropdownMenuTrigger>
              </TooltipTrigger>
              <TooltipContent>Filter by protocol</TooltipContent>
            </Tooltip>
            <DropdownMenuContent align="end" className="w-44">
              <DropdownMenuItem className={cn(protocol === null && "bg-accent")} onSelect={() => setProtocol(null)}>
                <SlidersHorizontal className="text-muted-foreground" />
                All protocols
              </DropdownMenuItem>
              <DropdownMenuSeparator />
              {groupsForMenu.map((g) => (
                <DropdownMenuItem
                  key={g.key}
                  className={cn(protocol === g.key && "bg-accent")}
                  onSelect={() => setProtocol(g.key)}
                >
                  <span style={{ color: protocolColour(g.key) }}>
                    <ProtocolIcon type={g.key} className="h-4 w-4" />
                  </span>
                  {g.label}
                </DropdownMenuItem>
              ))}
            </DropdownMenuContent>
          </DropdownMenu>
        </div>
        <div className="flex flex-wrap items-center gap-2 border-b border-border px-5 py-2.5">
          <FilterChip label="All" active={chip === "all"} onClick={() => setChip("all")} />
          {favourites.size > 0 && (
            <FilterChip
              label="Favourite"
              icon={Star}
              active={chip === "favourite"}
              onClick={() => setChip("favourite")}
            />
          )}
          <FilterChip label="Streaming" active={chip === "streaming"} onClick={() => setChip("streaming")} />
          <FilterChip label="Gaming" active={chip === "gaming"} onClick={() => setChip("gaming")} />
        </div>
        <div className="flex-1 overflow-y-auto">
          {visible.length === 0 ? (
            <p className="px-5 py-8 text-center text-sm text-muted-foreground">
              No servers available. Try Sync, or log in again.
            </p>
          ) : countryGroups.length === 0 ? (
            <p className="px-5 py-8 text-center text-sm text-muted-foreground">
              No servers match your search or filters.
            </p>
          ) : (
            countryGroups.map((group) => {
              const countryOpen = searching || openCountries.has(group.country);
              return (
                <CollapsibleSection
                  key={group.country}
                  open={countryOpen}
                  onOpenChange={() => setOpenCountries((s) => toggle(s, group.country))}
                  className="border-b border-border"
                >
                  <CollapsibleTrigger className="flex w-full items-center gap-3 px-5 py-3 text-left transition-colors hover:bg-muted/50">
                    <ChevronRight
                      className={cn("h-4 w-4 text-muted-foreground transition-transform", countryOpen && "rotate-90")}
                    />
                    <span className="flex h-6 w-8 items-center justify-center">
                      <CountryFlag code={group.code} />
                    </span>
                    <span className="min-w-0 flex-1 truncate text-sm font-medium text-foreground">{group.country}</span>
                    <span className="shrink-0 text-xs text-muted-foreground">{group.serverCount}</span>
                  </CollapsibleTrigger>
                  <CollapsibleContent>
                    {group.cities.map((city) => {
                      const cityKey = `${group.country}__${city.city}`;
                      const cityOpen = searching || openCities.has(cityKey);
                      return (
                        <CollapsibleSection
                          key={cityKey}
                          open={cityOpen}
                          onOpenChange={() => setOpenCities((s) => toggle(s, cityKey))}
                        >
                          <CollapsibleTrigger className="flex w-full items-center gap-2 py-2 pr-5 pl-10 text-left transition-colors hover:bg-muted/40">
                            <ChevronRight
                              className={cn(
                                "h-3.5 w-3.5 text-muted-foreground transition-transform",
                                cityOpen && "rotate-90",
                              )}
                            />
                            <span className="min-w-0 flex-1 truncate text-xs font-medium text-muted-foreground">
                              {city.city}
                            </span>
                            <span className="shrink-0 text-[11px] text-muted-foreground/70">{city.servers.length}</span>
                          </CollapsibleTrigger>
                          <CollapsibleContent className="divide-y divide-border/50">
                            {city.servers.map((server) => {
                              const key = serverKey(server);
                              return (
                                <ServerRow
                                  key={key}
                                  server={server}
                                  locked={lockPrompt(server, user) !== null}
                                  favourite={favourites.has(key)}
                                  onChoose={() => onChoose(server)}
                                  onToggleFavourite={() => onToggleFavourite(key)}
                                />
                              );
                            })}
                          </CollapsibleContent>
                        </CollapsibleSection>
                      );
                    })}
                  </CollapsibleContent>
                </CollapsibleSection>
              );
            })
          )}
        </div>
      </main>
      <Dialog open={pendingKey !== null} onOpenChange={(open) => !open && setPendingKey(null)}>
        <DialogContent className="sm:max-w-sm">
          <DialogHeader>
            <DialogTitle>{connected ? "Switch connection?" : "Connect to this server?"}</DialogTitle>
            <DialogDescription>
              {pendingServer && (
                <>
                  <span className="font-medium text-foreground">{pendingServer.serverName}</span> —{" "}
                  {pendingServer.serverCity}, {pendingServer.countryName}.
                  <br />
                  {connected
                    ? "You're already connected. We'll disconnect first, then connect to this server."
                    : "We'll connect you and take you to the dashboard."}
                </>
              )}
            </DialogDescription>
          </DialogHeader>
          <DialogFooter className="flex-col gap-2 sm:flex-col">
            <Button
              className="w-full"
              onClick={() => {
                const key = pendingKey;
                setPendingKey(null);
                if (key !== null) onConnectServer(key);
              }}
            >
              {connected ? "Yes, switch" : "Yes, connect"}
            </Button>
            <Button variant="outline" className="w-full" onClick={() => setPendingKey(null)}>
              Cancel
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
      <UpgradeDialog prompt={upgradePrompt} onOpenChange={(open) => !open && setUpgradePrompt(null)} />
    </div>
  );
}
