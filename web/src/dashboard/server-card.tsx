import { ChevronRight } from "lucide-react";
import { CountryFlag } from "../shared/country-flag";
import { ProtocolIcon } from "../shared/protocol-icon";
import { protocolColour } from "../shared/plans";

export function ServerCard({
  countryShortCode,
  countryName,
  serverCity,
  vpnType,
  onClick,
}: {
  countryShortCode: string | null;
  countryName: string;
  serverCity: string;
  vpnType: number | null;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="group flex w-full max-w-xs items-center gap-3 rounded-xl border border-border bg-card px-3.5 py-2.5 text-left transition-colors hover:bg-accent"
    >
      <CountryFlag code={countryShortCode} />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-semibold text-foreground">{countryName || "Select a server"}</p>
        <p className="truncate text-xs text-muted-foreground">{serverCity || "Tap to choose a location"}</p>
      </div>
      {vpnType !== null && (
        <span style={{ color: protocolColour(vpnType) }}>
          <ProtocolIcon type={vpnType} className="h-4 w-4" />
        </span>
      )}
      <ChevronRight className="h-4 w-4 flex-shrink-0 text-muted-foreground transition-transform group-hover:translate-x-0.5" />
    </button>
  );
}
