import qirvIcon from "../assets/QirvIcon.png";
import { cn } from "../kit/cn";

/** The three drifting blurred orbs behind the brand. */
export function BrandOrbs() {
  return (
    <>
      <div className="auth-orb-1 absolute top-1/4 left-1/3 h-40 w-40 rounded-full bg-indigo-600/25 blur-3xl" />
      <div className="auth-orb-2 absolute right-1/4 bottom-1/3 h-28 w-28 rounded-full bg-violet-600/20 blur-2xl" />
      <div className="auth-orb-3 absolute top-2/3 left-1/4 h-24 w-24 rounded-full bg-blue-500/15 blur-2xl" />
    </>
  );
}

/** The floating logo block: glowing icon disc, product name and tagline. */
export function BrandLogo({ size }: { size: "panel" | "splash" }) {
  const splash = size === "splash";
  return (
    <div className={cn("auth-logo-float relative z-10 flex flex-col items-center", splash ? "gap-5" : "gap-4")}>
      <div className="relative">
        <div className="auth-logo-glow absolute inset-0 rounded-full bg-indigo-500/30 blur-xl" />
        <div
          className={cn(
            "relative flex items-center justify-center rounded-full border border-white/10 bg-white/5 backdrop-blur-sm",
            splash ? "h-28 w-28" : "h-20 w-20",
          )}
        >
          <img
            src={qirvIcon}
            alt="Qirv"
            className={cn("object-contain drop-shadow-2xl", splash ? "h-20 w-20" : "h-14 w-14")}
          />
        </div>
      </div>
      <div className="text-center">
        <h1 className={cn("font-bold tracking-tight text-white", splash ? "text-4xl" : "text-3xl")}>Qirv</h1>
        <p className="mt-1.5 text-xs font-medium tracking-widest text-indigo-300 uppercase">Secure · Private · Free</p>
      </div>
    </div>
  );
}
