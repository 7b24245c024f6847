/** The account screens' error box; shown only for a non-empty text. */
export function ErrorBox({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p role="alert" className="rounded-md bg-destructive/10 px-3 py-2 text-xs text-destructive">
      {text}
    </p>
  );
}

/** The block-level "back" text button of the code and reset screens. */
export function BackButton({ label, onClick, className }: { label: string; onClick: () => void; className?: string }) {
  return (
    <div className={className}>
      <button
        type="button"
        onClick={onClick}
        className="block w-full text-center text-sm text-muted-foreground transition-colors hover:text-foreground"
      >
        {label}
      </button>
    </div>
  );
}
