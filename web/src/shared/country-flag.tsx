import { Globe } from "lucide-react";
import * as Flags from "country-flag-icons/react/3x2";
import { cn } from "../kit/cn";

type FlagComponent = (props: { title?: string; className?: string }) => React.ReactElement;
const flags = Flags as unknown as Record<string, FlagComponent>;

/** The 3:2 flag of a two-letter country code, or a globe when there is none. */
export function CountryFlag({ code, className }: { code: string | null | undefined; className?: string }) {
  const upper = (code ?? "").trim().toUpperCase();
  const Flag = /^[A-Z]{2}$/.test(upper) ? flags[upper] : undefined;
  if (!Flag) {
    return <Globe data-flag="none" className={cn("h-5 w-5 flex-shrink-0 text-muted-foreground", className)} />;
  }
  return (
    <Flag
      title={upper}
      className={cn("h-5 w-8 flex-shrink-0 rounded-[2px] object-cover", "ring-1 ring-black/15", className)}
    />
  );
}
