import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Clock, Globe, Loader2, Power } from "lucide-react";
import { CommandApi } from "../bridge/command-api";
import { errorText } from "../bridge/bridge";
import { disconnectedStatus, type LoginData, type ServerItem, type VpnStatus } from "../bridge/types";
import { cn } from "../kit/cn";
import { Sidebar } from "../shared/sidebar";
import { AccountCard } from "../shared/account-card";
import { serverKey } from "../shared/server-key";
import { supportedVpnTypes } from "../shared/plans";
import {
  UpgradeDialog,
  expiredPrompt,
  upgradeMessage,
  upgradeRequiredPrompt,
  type UpgradePrompt,
} from "../shared/upgrade";
import type { Navigate } from "../shell/navigation";
import { connectWithRetry, waitForIdle } from "./connect";
import { formatDuration, sessionSeconds } from "./format";
import { nextSpeeds, type CounterSample, type Speeds } from "./speed";
import { publicIpRunDone, publicIpSchedule } from "./public-ip";
import { KillSwitchControl } from "./kill-switch-control";
import { ServerCard } from "./server-card";
import { DataTile, SpeedTile, ValueTile } from "./tiles";

export const statusPollMs = 1_000;
export const clockTickMs = 500;

export const unsupportedProtocolText =
  "This protocol isn’t supported yet. Pick a WireGuard, Shadowsocks, or OpenVPN server from the Servers tab.";

/** The selected server, else the first WireGuard server, else the first server. */
export function resolveSelectedServer(servers: ServerItem[], selectedServerId: string): ServerItem | null {
  return (
    servers.find((s) => serverKey(s) === selectedServerId) ?? servers.find((s) => s.vpnType === 5) ?? servers[0] ?? null
  );
}

export function DashboardScreen({
  onNavigate,
  connected,
  setConnected,
  selectedServerId,
  loginData,
  onLogout,
  pendingAutoConnect,
  onAutoConnectHandled,
}: {
  onNavigate: Navigate;
  connected: boolean;
  setConnected: (connected: boolean) => void;
  selectedServerId: string;
  loginData: LoginData | null;
  onLogout: () => void;
  pendingAutoConnect: string | null;
  onAutoConnectHandled: () => void;
}) {
  const [status, setStatus] = useState<VpnStatus>(disconnectedStatus);
  const [statusLoaded, setStatusLoaded] = useState(false);
  const [speeds, setSpeeds] = useState<Speeds>({ downBps: 0, upBps: 0 });
  const [busy, setBusy] = useState(false);
  const [errorTextState, setErrorText] = useState<string | null>(null);
  const [publicIp, setPublicIp] = useState<string | null>(null);
  const [upgradePrompt, setUpgradePrompt] = useState<UpgradePrompt | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const lastIp = useRef<string | null>(null);
  const lastSample = useRef<CounterSample | null>(null);
  const autoConnectDone = useRef(false);
  const alive = useRef(true);

  const servers = useMemo(() => loginData?.servers ?? [], [loginData]);
  const selectedServer = useMemo(() => resolveSelectedServer(servers, selectedServerId), [servers, selectedServerId]);
  const expired = loginData?.userInfo?.isExpired === true;
  const expiryDateText = loginData?.userInfo?.expiryDateText ?? null;
  const working = status.state === "connecting" || busy;
  const isConnected = status.state === "connected";

  // Status poll: at once, then on a fixed interval; late answers of a discarded screen are dropped.
  useEffect(() => {
    alive.current = true;
    const poll = () => {
      CommandApi.vpnStatus().then(
        (answer) => {
          if (!alive.current) return;
          setStatus(answer);
          setStatusLoaded(true);
          setConnected(answer.state === "connected");
          const nowMs = Date.now();
          const previous = lastSample.current;
          setSpeeds((current) => nextSpeeds(current, previous, answer, nowMs));
          lastSample.current = { ms: nowMs, rx: answer.bytesRx, tx: answer.bytesTx };
        },
        () => {},
      );
    };
    poll();
    const pollTimer = window.setInterval(poll, statusPollMs);
    const clockTimer = window.setInterval(() => setNow(Date.now()), clockTickMs);
    return () => {
      alive.current = false;
      window.clearInterval(pollTimer);
      window.clearInterval(clockTimer);
    };
  }, [setConnected]);

  // Public-IP lookup after every change of the connected flag.
  useEffect(() => {
    let ended = false;
    let timer: number | undefined;
    const knownBefore = lastIp.current;
    let attempts = 0;
    setPublicIp(null);
    const attempt = async () => {
      let answer: string | null = null;
      try {
        answer = await CommandApi.getPublicIp();
      } catch {
        answer = null;
      }
      if (ended) return;
      if (answer !== null) {
        lastIp.current = answer;
        setPublicIp(answer);
      }
      attempts += 1;
      if (publicIpRunDone(answer, knownBefore, attempts)) return;
      timer = window.setTimeout(attempt, publicIpSchedule[attempts] - publicIpSchedule[attempts - 1]);
    };
    timer = window.setTimeout(attempt, publicIpSchedule[0]);
    return () => {
      ended = true;
      window.clearTimeout(timer);
    };
  }, [connected]);

  const handleError = useCallback((error: unknown) => {
    const message = upgradeMessage(error);
    if (message) setUpgradePrompt(upgradeRequiredPrompt(message));
    else setErrorText(errorText(error));
  }, []);

  // Automatic connect of a server chosen in the server list.
  useEffect(() => {
    if (autoConnectDone.current || !pendingAutoConnect || !statusLoaded) return;
    if (expired) {
      autoConnectDone.current = true;
      setUpgradePrompt(expiredPrompt(expiryDateText));
      onAutoConnectHandled();
      return;
    }
    if (!selectedServer || !supportedVpnTypes.includes(selectedServer.vpnType)) {
      onAutoConnectHandled();
      return;
    }
    // A pending server that the account does not list would never match the
    // selection; drop it so it cannot stall later visits.
    if (!servers.some((s) => serverKey(s) === pendingAutoConnect)) {
      onAutoConnectHandled();
      return;
    }
    if (serverKey(selectedServer) !== pendingAutoConnect) return;
    autoConnectDone.current = true;
    const wasActive = status.state !== "disconnected";
    const server = selectedServer;
    setBusy(true);
    setErrorText(null);
    void (async () => {
      try {
        if (wasActive) {
          await CommandApi.vpnDisconnect().catch(() => {});
          await waitForIdle();
        }
        await connectWithRetry(server);
      } catch (error) {
        if (alive.current) handleError(error);
      } finally {
        if (alive.current) setBusy(false);
        onAutoConnectHandled();
      }
    })();
  }, [
    pendingAutoConnect,
    statusLoaded,
    status.state,
    selectedServer,
    servers,
    expired,
    expiryDateText,
    onAutoConnectHandled,
    handleError,
  ]);

  async function onConnectClick() {
    if (busy) return;
    setErrorText(null);
    if (status.state === "connected" || status.state === "connecting") {
      setBusy(true);
      try {
        await CommandApi.vpnDisconnect();
      } catch (error) {
        setErrorText(errorText(error));
      } finally {
        setBusy(false);
      }
      return;
    }
    if (expired) {
      setUpgradePrompt(expiredPrompt(expiryDateText));
      return;
    }
    if (!selectedServer) {
      setErrorText("Select a server first.");
      return;
    }
    if (!supportedVpnTypes.includes(selectedServer.vpnType)) {
      setErrorText(unsupportedProtocolText);
      return;
    }
    setBusy(true);
    try {
      await connectWithRetry(selectedServer);
    } catch (error) {
      handleError(error);
    } finally {
      setBusy(false);
    }
  }

  const reconnect = useCallback(async () => {
    if (!selectedServer) throw "Select a server first.";
    await CommandApi.vpnDisconnect().catch(() => {});
    await waitForIdle();
    await connectWithRetry(selectedServer);
  }, [selectedServer]);

  const refreshStatus = useCallback(() => {
    CommandApi.vpnStatus().then(
      (answer) => alive.current && setStatus(answer),
      () => {},
    );
  }, []);

  const serverTitle = selectedServer?.serverName || "No server selected";
  const serverPlace = selectedServer ? `${selectedServer.serverCity}, ${selectedServer.countryName}` : "";
  const message = errorTextState ?? status.error;
  const seconds = sessionSeconds(status.connectedSinceMs, now);

  let look: { classes: string; label: string; enabled: boolean; spinner: boolean };
  if (working) {
    look = {
      classes: "cursor-wait border-amber-500 bg-amber-500/10 text-amber-500",
      label: "Connecting…",
      enabled: false,
      spinner: true,
    };
  } else if (status.state === "disconnecting") {
    look = {
      classes: "border-muted-foreground/30 bg-muted text-muted-foreground hover:border-muted-foreground/50",
      label: "Disconnecting…",
      enabled: true,
      spinner: false,
    };
  } else if (isConnected) {
    look = {
      classes: "border-emerald-500 bg-emerald-500/10 text-emerald-500 vpn-btn-pulse",
      label: "Disconnect",
      enabled: true,
      spinner: false,
    };
  } else {
    look = {
      classes: "border-muted-foreground/30 bg-muted text-muted-foreground hover:border-muted-foreground/50",
      label: "Tap to Connect",
      enabled: true,
      spinner: false,
    };
  }

  return (
    <div className="flex h-screen w-screen overflow-hidden">
      <Sidebar active="dashboard" onNavigate={onNavigate} onLogout={onLogout} loginData={loginData} />
      <main className="flex flex-1 flex-col overflow-hidden bg-background">
        <header className="flex items-center justify-between gap-3 border-b border-border px-5 py-2.5">
          {loginData?.userInfo ? <AccountCard user={loginData.userInfo} /> : <div />}
          <KillSwitchControl
            enabled={status.killSwitch === true}
            connected={isConnected}
            onReconnect={reconnect}
            onChanged={refreshStatus}
          />
        </header>
        <section className="flex flex-1 flex-col items-center justify-center gap-4 px-5">
          <button
            type="button"
            disabled={!look.enabled}
            onClick={onConnectClick}
            className={cn(
              "relative flex h-44 w-44 flex-col items-center justify-center gap-2 rounded-full border-4 transition-colors duration-300 focus-visible:outline-none",
              look.classes,
            )}
          >
            {look.spinner ? (
              <Loader2 className="h-12 w-12 animate-spin" strokeWidth={1.5} />
            ) : (
              <Power className="h-12 w-12" strokeWidth={1.5} />
            )}
            <span className="text-sm font-semibold">{look.label}</span>
          </button>
          <div className="min-h-4 text-center">
            {message ? (
              <p className="mx-auto max-w-xs text-xs text-red-500">{message}</p>
            ) : isConnected ? (
              <p className="truncate text-xs text-muted-foreground" title={`${serverTitle} · ${serverPlace}`}>
                {serverTitle} · {serverPlace}
              </p>
            ) : null}
          </div>
          <ServerCard
            countryShortCode={selectedServer ? selectedServer.countryShortCode : null}
            countryName={selectedServer?.countryName ?? ""}
            serverCity={selectedServer?.serverCity ?? ""}
            vpnType={selectedServer ? selectedServer.vpnType : null}
            onClick={() => onNavigate("servers")}
          />
          <div className="flex items-center gap-1.5 text-muted-foreground">
            <Globe className="h-3.5 w-3.5" />
            <span className="text-xs tabular-nums">{publicIp === null ? "Detecting IP…" : `Your IP: ${publicIp}`}</span>
          </div>
        </section>
        <div className="grid shrink-0 grid-cols-3 gap-2 px-5 pb-5">
          <SpeedTile down={speeds.downBps} up={speeds.upBps} />
          <DataTile rx={status.bytesRx} tx={status.bytesTx} />
          <ValueTile
            icon={Clock}
            label="Session"
            value={seconds > 0 ? formatDuration(seconds) : "—"}
            accent="bg-slate-100"
            iconColor="text-slate-600"
          />
        </div>
        <UpgradeDialog prompt={upgradePrompt} onOpenChange={(open) => !open && setUpgradePrompt(null)} />
      </main>
    </div>
  );
}
