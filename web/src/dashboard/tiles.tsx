import type { ComponentType, ReactNode } from "react";
import { ArrowDown, ArrowUp, Database, Gauge } from "lucide-react";
import { cn } from "../kit/cn";
import { formatBytes, formatSpeed } from "./format";

type Icon = ComponentType<{ className?: string }>;

export function StatTile({
  icon: IconComponent,
  label,
  accent,
  iconColor,
  children,
}: {
  icon: Icon;
  label: string;
  accent: string;
  iconColor: string;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-border bg-card px-3 py-2.5">
      <div className="flex items-center gap-2">
        <div className={cn("flex h-7 w-7 flex-shrink-0 items-center justify-center rounded-md", accent)}>
          <IconComponent className={cn("h-3.5 w-3.5", iconColor)} />
        </div>
        <span className="text-[10px] font-medium tracking-wide text-muted-foreground uppercase">{label}</span>
      </div>
      <div className="min-w-0">{children}</div>
    </div>
  );
}

export function ValueTile({
  icon,
  label,
  value,
  accent,
  iconColor,
}: {
  icon: Icon;
  label: string;
  value: string;
  accent: string;
  iconColor: string;
}) {
  return (
    <StatTile icon={icon} label={label} accent={accent} iconColor={iconColor}>
      <p className="truncate text-base font-semibold text-foreground tabular-nums">{value}</p>
    </StatTile>
  );
}

function TwoLines({ down, up, downColor, upColor }: { down: string; up: string; downColor: string; upColor: string }) {
  return (
    <div className="space-y-0.5 text-sm font-semibold text-foreground tabular-nums">
      <div className="flex items-center gap-1">
        <ArrowDown className={cn("h-3.5 w-3.5", downColor)} />
        <span className="truncate">{down}</span>
      </div>
      <div className="flex items-center gap-1">
        <ArrowUp className={cn("h-3.5 w-3.5", upColor)} />
        <span className="truncate">{up}</span>
      </div>
    </div>
  );
}

export function SpeedTile({ down, up }: { down: number; up: number }) {
  return (
    <StatTile icon={Gauge} label="Speed" accent="bg-blue-100" iconColor="text-blue-600">
      <TwoLines down={formatSpeed(down)} up={formatSpeed(up)} downColor="text-blue-500" upColor="text-violet-500" />
    </StatTile>
  );
}

export function DataTile({ rx, tx }: { rx: number; tx: number }) {
  return (
    <StatTile icon={Database} label="Data In / Out" accent="bg-cyan-100" iconColor="text-cyan-600">
      {rx + tx === 0 ? (
        <p className="truncate text-base font-semibold text-foreground tabular-nums">—</p>
      ) : (
        <TwoLines down={formatBytes(rx)} up={formatBytes(tx)} downColor="text-cyan-600" upColor="text-cyan-600" />
      )}
    </StatTile>
  );
}
