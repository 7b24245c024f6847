import type { ReactNode } from "react";
import { BrandLogo, BrandOrbs } from "./brand";

/** The two-pane frame of the welcome and account screens. */
export function AuthLayout({ title, subtitle, children }: { title: string; subtitle?: string; children: ReactNode }) {
  return (
    <div className="flex h-screen w-screen overflow-hidden bg-background">
      <div className="relative flex w-[260px] shrink-0 items-center justify-center overflow-hidden bg-gradient-to-br from-slate-950 via-indigo-950 to-slate-900">
        <BrandOrbs />
        <BrandLogo size="panel" />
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
