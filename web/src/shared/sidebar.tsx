import { useEffect, useState } from "react";
import { LayoutDashboard, LogOut, Power, Server, Sparkles } from "lucide-react";
import { invoke, errorText } from "../bridge/bridge";
import type { LoginData, UserInfo } from "../bridge/types";
import { Button } from "../kit/button";
import { Switch } from "../kit/switch";
import { cn } from "../kit/cn";
import qirvIcon from "../assets/QirvIcon.png";
import { userTypeName } from "./plans";
import { openPaymentPage } from "./payment";

export const navItems = [
  { id: "dashboard", label: "Dashboard", icon: LayoutDashboard },
  { id: "servers", label: "Servers", icon: Server },
] as const;

export function SubscriptionCard({ user }: { user: UserInfo }) {
  const expired = user.isExpired === true;
  const days = user.daysRemaining ?? null;
  const endText = user.expiryDateText ?? null;
  const showDates = (!expired && days !== null) || !!endText;
  const showButton = expired || user.userType === 3;
  return (
    <div className="space-y-1.5">
      <p className="text-[10px] font-medium tracking-wider text-slate-500 uppercase">Subscription</p>
      <div className="rounded-lg border border-white/10 bg-white/[0.03]">
        <div className="space-y-1.5 p-2.5">
          <p className="truncate text-[13px] font-medium text-white">{userTypeName(user.userType)} plan</p>
          <span
            className={cn(
              "inline-flex items-center gap-1 rounded-full px-1.5 py-0.5 text-[10px] font-medium",
              expired ? "bg-red-500/10 text-red-400" : "bg-emerald-500/10 text-emerald-400",
            )}
          >
            <span className={cn("h-1.5 w-1.5 rounded-full", expired ? "bg-red-500" : "bg-emerald-500")} />
            {expired ? "Expired" : "Active"}
          </span>
        </div>
        {showDates && (
          <div className="border-t border-white/10 px-2.5 py-2">
            {expired ? (
              <>
                <p className="text-[9px] tracking-wider text-slate-500 uppercase">Ended on</p>
                <p className="truncate text-[13px] font-semibold text-white">{endText}</p>
              </>
            ) : (
              <>
                <p className="text-[9px] tracking-wider text-slate-500 uppercase">
                  {days !== null ? "Time left" : "Expires"}
                </p>
                {days !== null && (
                  <p className="truncate text-[13px] font-semibold text-white">
                    {days} {days === 1 ? "day" : "days"}
                  </p>
                )}
                {endText && (
                  <p className="truncate text-[11px] text-slate-400">{days !== null ? `Until ${endText}` : endText}</p>
                )}
              </>
            )}
          </div>
        )}
      </div>
      {showButton && (
        <Button
          size="sm"
          className="h-8 w-full bg-amber-400 text-[12px] font-semibold text-slate-950 hover:bg-amber-300"
          onClick={() => void openPaymentPage().catch(() => {})}
        >
          <Sparkles className="h-3.5 w-3.5" />
          {expired ? "Renew plan" : "Upgrade"}
        </Button>
      )}
    </div>
  );
}

export function Sidebar({
  active,
  onNavigate,
  onLogout,
  loginData,
}: {
  active: string;
  onNavigate: (id: "dashboard" | "servers") => void;
  onLogout: () => void;
  loginData: LoginData | null;
}) {
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const [launchAtLoginError, setLaunchAtLoginError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<boolean>("autostart_is_enabled")
      .then((on) => live && setLaunchAtLogin(on === true))
      .catch((e) => live && setLaunchAtLoginError(errorText(e)));
    return () => {
      live = false;
    };
  }, []);

  async function flip(value: boolean) {
    setLaunchAtLogin(value);
    setLaunchAtLoginError(null);
    try {
      setLaunchAtLogin((await invoke<boolean>("autostart_set", { enabled: value })) === true);
    } catch (e) {
      setLaunchAtLogin(!value);
      setLaunchAtLoginError(errorText(e));
    }
  }

  return (
    <aside className="flex w-[200px] flex-shrink-0 flex-col bg-gradient-to-b from-slate-950 to-slate-900">
      <div className="flex items-center gap-2.5 border-b border-white/10 px-4 py-4">
        <img src={qirvIcon} alt="Qirv" className="h-7 w-7 object-contain" />
        <span className="text-base font-bold text-white">Qirv</span>
      </div>
      <nav className="flex-1 space-y-0.5 px-2 py-4">
        {navItems.map(({ id, label, icon: Icon }) => (
          <button
            key={id}
            type="button"
            onClick={() => onNavigate(id)}
            className={cn(
              "flex w-full items-center gap-2.5 rounded-md px-3 py-2 text-sm transition-colors",
              id === active ? "bg-white/10 text-white" : "text-slate-400 hover:bg-white/5 hover:text-white",
            )}
          >
            <Icon className="h-4 w-4 flex-shrink-0" />
            {label}
          </button>
        ))}
      </nav>
      <div className="space-y-3 border-t border-white/10 px-3 py-3">
        {loginData?.userInfo && <SubscriptionCard user={loginData.userInfo} />}
        <div className="rounded-md px-3 py-2 text-sm text-slate-400">
          <div className="flex items-center justify-between gap-2">
            <span className="flex items-center gap-2">
              <Power className="h-4 w-4 flex-shrink-0" />
              Launch on startup
            </span>
            <Switch checked={launchAtLogin} onCheckedChange={flip} aria-label="Launch Qirv on startup" />
          </div>
          {launchAtLoginError !== null && (
            <p className="mt-1 text-[11px] text-red-400" title={launchAtLoginError}>
              Couldn't update: {launchAtLoginError}
            </p>
          )}
        </div>
        <button
          type="button"
          onClick={onLogout}
          className="flex w-full items-center gap-2.5 rounded-md px-3 py-2 text-sm text-slate-400 transition-colors hover:bg-white/5 hover:text-white"
        >
          <LogOut className="h-4 w-4" />
          Logout
        </button>
      </div>
    </aside>
  );
}
