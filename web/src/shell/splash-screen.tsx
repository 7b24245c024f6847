import { BrandLogo, BrandOrbs } from "../shared/brand";

export function SplashScreen() {
  return (
    <div className="relative flex h-screen w-screen flex-col items-center justify-center overflow-hidden bg-gradient-to-br from-slate-950 via-indigo-950 to-slate-900">
      <BrandOrbs />
      <BrandLogo size="splash" />
      <div className="absolute bottom-10 z-10 flex flex-col items-center gap-3">
        <div className="flex gap-1.5">
          <span className="splash-dot-1 h-2 w-2 rounded-full bg-indigo-300" />
          <span className="splash-dot-2 h-2 w-2 rounded-full bg-indigo-300" />
          <span className="splash-dot-3 h-2 w-2 rounded-full bg-indigo-300" />
        </div>
        <p className="text-xs text-slate-400">Preparing secure connection…</p>
      </div>
    </div>
  );
}
