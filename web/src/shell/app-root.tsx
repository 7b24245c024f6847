import { useCallback, useEffect, useRef, useState } from "react";
import { CommandApi } from "../bridge/command-api";
import { onCloseRequested } from "../bridge/bridge";
import { disconnectedStatus, type LoginData, type VpnStatus } from "../bridge/types";
import { serverKey } from "../shared/server-key";
import {
  loadLastServer,
  readLastSyncAt,
  saveLastServer,
  stampLastSync,
  storageUserName,
} from "../shared/local-storage";
import { takePaymentPageOpened } from "../shared/payment";
import { LoginScreen } from "../account/login-screen";
import { SignUpScreen } from "../account/signup-screen";
import { OtpScreen } from "../account/otp-screen";
import { ForgotPasswordScreen } from "../account/forgot-password-screen";
import { NewPasswordScreen } from "../account/new-password-screen";
import { DashboardScreen } from "../dashboard/dashboard-screen";
import { ServersScreen } from "../servers/servers-screen";
import { RoutingRulesScreen } from "../routing/routing-rules-screen";
import { SplashScreen } from "./splash-screen";
import { WelcomeScreen } from "./welcome-screen";
import { SecureStoreFallbackDialog } from "./secure-store-fallback-dialog";
import { QuitDialog } from "./quit-dialog";
import type { Navigate, NavParams, ScreenId } from "./navigation";

export const syncCheckIntervalMs = 3_600_000;
export const syncDueAgeMs = 86_400_000;

/** The server to select for new login data: the user's last one when listed, else the first WireGuard, else the first. */
export function chooseSelectedServer(data: LoginData, current: string): string {
  const user = storageUserName(data.userInfo?.userName);
  const last = loadLastServer(user);
  const servers = data.servers ?? [];
  if (last !== null && servers.some((s) => serverKey(s) === last)) return last;
  const pick = servers.find((s) => s.vpnType === 5) ?? servers[0];
  return pick ? serverKey(pick) : current;
}

export function AppRoot() {
  const [screen, setScreen] = useState<ScreenId>("loading");
  const [navParams, setNavParams] = useState<NavParams>({});
  const [connected, setConnected] = useState(false);
  const [selectedServerId, setSelectedServerId] = useState("");
  const [loginData, setLoginData] = useState<LoginData | null>(null);
  const [fallbackOpen, setFallbackOpen] = useState(false);
  const [pendingAutoConnect, setPendingAutoConnect] = useState<string | null>(null);
  const [quitStatus, setQuitStatus] = useState<VpnStatus | null>(null);
  const syncArmed = useRef(false);

  // Every replacement of the login data takes a number; a sync answer older
  // than the newest replacement already applied is dropped.
  const loginSeq = useRef(0);
  const appliedSeq = useRef(0);

  const applyLoginData = useCallback((data: LoginData) => {
    appliedSeq.current = ++loginSeq.current;
    setLoginData(data);
    setSelectedServerId((current) => chooseSelectedServer(data, current));
  }, []);

  const syncOnce = useCallback(async () => {
    const seq = ++loginSeq.current;
    const data = await CommandApi.syncAccount();
    if (seq < appliedSeq.current) return;
    appliedSeq.current = seq;
    setLoginData(data);
    stampLastSync();
  }, []);

  const quietSync = useCallback(() => {
    syncOnce().catch(() => {});
  }, [syncOnce]);

  const resumeSession = useCallback(async () => {
    await CommandApi.resolveBaseUrl().catch(() => {});
    const authed = await CommandApi.checkAuth().catch(() => false);
    if (authed) {
      try {
        const data = await CommandApi.getLoginData();
        applyLoginData(data);
        setScreen("dashboard");
        return;
      } catch {
        // Fall through to the sign-in screen.
      }
    }
    setScreen("login");
  }, [applyLoginData]);

  const openSecureStore = useCallback(async () => {
    const status = await CommandApi.secureStoreStatus().catch(() => "needs_decision" as const);
    if (status === "needs_decision") {
      setFallbackOpen(true);
      return;
    }
    setFallbackOpen(false);
    await resumeSession();
  }, [resumeSession]);

  const runStartUp = useCallback(async () => {
    const firstRun = await CommandApi.isFirstRun().catch(() => false);
    if (firstRun) {
      setScreen("welcome");
      return;
    }
    await openSecureStore();
  }, [openSecureStore]);

  const signOut = useCallback(async () => {
    await CommandApi.vpnDisconnect().catch(() => {});
    await CommandApi.logout().catch(() => {});
    appliedSeq.current = ++loginSeq.current;
    setLoginData(null);
    setConnected(false);
    setSelectedServerId("");
    setScreen("loading");
    await runStartUp();
  }, [runStartUp]);

  // Start-up, close requests and window focus, for the page's lifetime.
  useEffect(() => {
    void runStartUp();

    let disposed = false;
    let unlisten: (() => void) | null = null;
    onCloseRequested((event) => {
      event.preventDefault();
      CommandApi.vpnStatus()
        .catch(() => disconnectedStatus)
        .then((status) => setQuitStatus(status));
    })
      .then((stop) => {
        if (disposed) stop();
        else unlisten = stop;
      })
      .catch(() => {});

    const onFocus = () => {
      if (takePaymentPageOpened()) quietSync();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      disposed = true;
      unlisten?.();
      window.removeEventListener("focus", onFocus);
    };
    // Runs once: the page mounts the root once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // One sync per connection, as the dashboard's poll sees it.
  useEffect(() => {
    if (connected && !syncArmed.current) {
      syncArmed.current = true;
      quietSync();
    } else if (!connected) {
      syncArmed.current = false;
    }
  }, [connected, quietSync]);

  // Daily account check while signed in and disconnected.
  useEffect(() => {
    if (!loginData) return;
    const check = () => {
      if (!connected && Date.now() - readLastSyncAt() >= syncDueAgeMs) quietSync();
    };
    check();
    const timer = window.setInterval(check, syncCheckIntervalMs);
    return () => window.clearInterval(timer);
  }, [loginData, connected, quietSync]);

  // Remember the selection per user.
  useEffect(() => {
    if (loginData && selectedServerId) {
      saveLastServer(storageUserName(loginData.userInfo?.userName), selectedServerId);
    }
  }, [loginData, selectedServerId]);

  const onNavigate: Navigate = useCallback((next, params) => {
    if (params) setNavParams((current) => ({ ...current, ...params }));
    setScreen(next);
  }, []);

  const onLoginSuccess = useCallback(
    (data: LoginData) => {
      applyLoginData(data);
      setScreen("dashboard");
    },
    [applyLoginData],
  );

  const onConnectServer = useCallback((key: string) => {
    setSelectedServerId(key);
    setPendingAutoConnect(key);
    setScreen("dashboard");
  }, []);

  const onAutoConnectHandled = useCallback(() => setPendingAutoConnect(null), []);
  const onLogout = useCallback(() => void signOut(), [signOut]);

  const disconnectAndQuit = useCallback(async () => {
    await CommandApi.vpnDisconnect().catch(() => {});
    await CommandApi.quitApp().catch(() => {});
  }, []);

  let content: React.ReactNode;
  switch (screen) {
    case "loading":
      content = <SplashScreen />;
      break;
    case "welcome":
      content = (
        <WelcomeScreen
          onContinue={async () => {
            setScreen("loading");
            await openSecureStore();
          }}
        />
      );
      break;
    case "login":
      content = <LoginScreen onNavigate={onNavigate} onLoginSuccess={onLoginSuccess} />;
      break;
    case "signup":
      content = <SignUpScreen onNavigate={onNavigate} onLoginSuccess={onLoginSuccess} />;
      break;
    case "otp":
      content = (
        <OtpScreen
          email={navParams.email}
          otpContext={navParams.otpContext}
          onNavigate={onNavigate}
          onLoginSuccess={onLoginSuccess}
        />
      );
      break;
    case "forgot-password":
      content = <ForgotPasswordScreen onNavigate={onNavigate} />;
      break;
    case "reset-password":
      content = <NewPasswordScreen email={navParams.email} onNavigate={onNavigate} />;
      break;
    case "dashboard":
      content = (
        <DashboardScreen
          onNavigate={onNavigate}
          connected={connected}
          setConnected={setConnected}
          selectedServerId={selectedServerId}
          loginData={loginData}
          onLogout={onLogout}
          pendingAutoConnect={pendingAutoConnect}
          onAutoConnectHandled={onAutoConnectHandled}
        />
      );
      break;
    case "servers":
      content = (
        <ServersScreen
          onNavigate={onNavigate}
          onConnectServer={onConnectServer}
          servers={loginData?.servers ?? []}
          loginData={loginData}
          connected={connected}
          onLogout={onLogout}
          onSync={syncOnce}
        />
      );
      break;
    case "split-tunnel":
      content = <RoutingRulesScreen onNavigate={onNavigate} onLogout={onLogout} loginData={loginData} />;
      break;
  }

  return (
    <>
      {content}
      <SecureStoreFallbackDialog
        open={fallbackOpen}
        onRetry={async () => {
          setFallbackOpen(false);
          setScreen("loading");
          await openSecureStore();
        }}
        onContinue={async () => {
          await CommandApi.acceptFileFallback();
          setFallbackOpen(false);
          await resumeSession();
        }}
      />
      <QuitDialog
        status={quitStatus}
        onCancel={() => setQuitStatus(null)}
        onQuit={() => {
          setQuitStatus(null);
          void disconnectAndQuit();
        }}
      />
    </>
  );
}
