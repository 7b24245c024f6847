import type { ReactNode } from "react";
import qirvIcon from "../assets/QirvIcon.png";

/** The two-pane frame of the welcome and account screens. */
export function AuthLayout({ title, subtitle, children }: { title: string; subtitle?: string; children: ReactNode }) {
  return (
    <div className="flex h-screen w-screen overflow-hidden bg-background">
      <div className="relative flex w-[260px] shrink-0 items-center justify-center overflow-hidden bg-gradient-to-br from-slate-950 via-indigo-950 to-slate-900">
        <div className="auth-orb-1 absolute top-1/4 left-1/3 h-40 w-40 rounded-full bg-indigo-600/25 blur-3xl" />
        <div className="auth-orb-2 absolute right-1/4 bottom-1/3 h-28 w-28 rounded-full bg-violet-600/20 blur-2xl" />
        <div className="auth-orb-3 absolute top-2/3 left-1/4 h-24 w-24 rounded-full bg-blue-500/15 blur-2xl" />
        <div className="auth-logo-float relative z-10 flex flex-col items-center gap-4">
          <div className="relative">
            <div className="auth-logo-glow absolute inset-0 rounded-full bg-indigo-500/30 blur-xl" />
            <div className="relative flex h-20 w-20 items-center justify-center rounded-full border border-white/10 bg-white/5 backdrop-blur-sm">
              <img src={qirvIcon} alt="Qirv" className="h-14 w-14 object-contain drop-shadow-2xl" />
            </div>
          </div>
          <div className="text-center">
            <h1 className="text-3xl font-bold tracking-tight text-white">Qirv</h1>
            <p className="mt-1.5 text-xs font-medium tracking-widest text-indigo-300 uppercase">Secure · Private · Free</p>
          </div>
        </div>
        <p className="absolute bottom-5 text-xs text-slate-600">Your privacy, protected.</p>
      </div>
      <div className="w-px shrink-0 bg-border" />
      <div className="flex flex-1 items-center justify-center p-8">
        <div className="w-full max-w-[300px]">
          <div className="mb-5">
            <h2 className="text-xl font-semibold tracking-tight text-foreground">{title}</h2>
            {subtitle ? <p className="mt-1 text-sm text-muted-foreground">{subtitle}</p> : null}
          </div>
          {children}
        </div>
      </div>
    </div>
  );
}
