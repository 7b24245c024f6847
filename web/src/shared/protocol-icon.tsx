// Single-colour glyphs of the protocol families, drawn in the current text colour.

function OpenVpnGlyph({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 32 32" fill="currentColor" aria-hidden="true" className={className}>
      {/* A thick ring open at the bottom around a keyhole. */}
      <path fillRule="evenodd" d="M11.6 29.2A14 14 0 1 1 20.4 29.2L18.9 24.9A9.5 9.5 0 1 0 13.1 24.9Z" />
      <path d="M16 9.5a4 4 0 0 1 2.2 7.34L19.6 24h-7.2l1.4-7.16A4 4 0 0 1 16 9.5Z" />
    </svg>
  );
}

function OpenConnectGlyph({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 50 50" fill="currentColor" aria-hidden="true" className={className}>
      {/* Two linked rings: the connection. */}
      <path
        fillRule="evenodd"
        d="M18 8a13 13 0 1 1 0 26a13 13 0 1 1 0-26Zm0 4.5a8.5 8.5 0 1 0 0 17a8.5 8.5 0 1 0 0-17Z"
      />
      <path
        fillRule="evenodd"
        d="M32 16a13 13 0 1 1 0 26a13 13 0 1 1 0-26Zm0 4.5a8.5 8.5 0 1 0 0 17a8.5 8.5 0 1 0 0-17Z"
      />
    </svg>
  );
}

function ShadowsocksGlyph({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 48 48" fill="none" stroke="currentColor" aria-hidden="true" className={className}>
      <circle cx="24" cy="24" r="23" strokeWidth="2" />
      <path
        strokeWidth="1.5"
        strokeLinejoin="round"
        strokeLinecap="round"
        d="M12 23.5 35 13l-6.5 22-6-7.5zM22.5 27.5 35 13M22.5 27.5l-.5 7.5 3.5-4"
      />
    </svg>
  );
}

function WireGuardGlyph({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 24 24" fill="currentColor" aria-hidden="true" className={className}>
      {/* A disc with a coiled dragon cut out of it. */}
      <path
        fillRule="evenodd"
        d="M12 1a11 11 0 1 1 0 22a11 11 0 1 1 0-22Zm2.6 4.2c-1.9-.5-4 .2-5 1.9l1.6.3c.7-.8 1.9-1.1 3-.8.4.6.3 1.4-.2 1.9-1.4-.3-3 .1-4 1.2-1.4 1.5-1.3 3.9.1 5.3 1.3 1.2 3.2 1.4 4.7.6-.6 1.3-1.9 2.2-3.4 2.3-1.9.1-3.6-1.1-4.1-2.9l-1.5.5c.7 2.5 3.1 4.1 5.7 3.9 2.8-.2 5-2.6 4.9-5.4 0-1.2-.5-2.3-1.2-3.1.9-.9 1.2-2.3.8-3.5l1.3-.4-.4-1.1-1.4.3c-.3-.5-.6-.8-.9-1Zm-1.9 5.3a2.2 2.2 0 1 1 0 4.4 2.2 2.2 0 0 1 0-4.4Z"
      />
    </svg>
  );
}

/** The glyph of a protocol code's family; unknown codes draw the OpenVPN glyph. */
export function ProtocolIcon({ type, className }: { type: number | null | undefined; className?: string }) {
  switch (type) {
    case 2:
      return <OpenConnectGlyph className={className} />;
    case 4:
      return <ShadowsocksGlyph className={className} />;
    case 5:
      return <WireGuardGlyph className={className} />;
    default:
      return <OpenVpnGlyph className={className} />;
  }
}
