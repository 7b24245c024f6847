import qirvIcon from "../assets/QirvIcon.png";

export function SplashScreen() {
  return (
    <div className="relative flex h-screen w-screen flex-col items-center justify-center overflow-hidden bg-gradient-to-br from-slate-950 via-indigo-950 to-slate-900">
      <div className="auth-orb-1 absolute top-1/4 left-1/3 h-40 w-40 rounded-full bg-indigo-600/25 blur-3xl" />
      <div className="auth-orb-2 absolute right-1/4 bottom-1/3 h-28 w-28 rounded-full bg-violet-600/20 blur-2xl" />
      <div className="auth-orb-3 absolute top-2/3 left-1/4 h-24 w-24 rounded-full bg-blue-500/15 blur-2xl" />
      <div className="auth-logo-float relative z-10 flex flex-col items-center gap-5">
        <div className="relative flex h-28 w-28 items-center justify-center">
          <div className="auth-logo-glow absolute inset-0 rounded-full bg-indigo-500/30 blur-xl" />
          <div className="relative flex h-28 w-28 items-center justify-center rounded-full border border-white/10 bg-white/5 backdrop-blur-sm">
            <img src={qirvIcon} alt="Qirv" className="h-20 w-20 object-contain drop-shadow-2xl" />
          </div>
        </div>
        <div className="text-center">
          <h1 className="text-4xl font-bold tracking-tight text-white">Qirv</h1>
          <p className="mt-1.5 text-xs font-medium tracking-widest text-indigo-300 uppercase">Secure · Private · Free</p>
        </div>
      </div>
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
