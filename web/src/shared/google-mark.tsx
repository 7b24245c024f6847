/** The multicolour "G" of the Google sign-in button: four ring pieces and the bar. */
export function GoogleMark() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" className="h-4 w-4 shrink-0">
      <path fill="#4285F4" d="M22 12A10 10 0 0 1 19.07 19.07L16.24 16.24A6 6 0 0 0 18 12ZM12 10h10v4H12Z" />
      <path fill="#34A853" d="M19.07 19.07A10 10 0 0 1 3.34 17L6.8 15A6 6 0 0 0 16.24 16.24Z" />
      <path fill="#FBBC05" d="M3.34 17A10 10 0 0 1 3.81 6.26L7.09 8.56A6 6 0 0 0 6.8 15Z" />
      <path fill="#EA4335" d="M3.81 6.26A10 10 0 0 1 19.43 5.31L16.46 7.99A6 6 0 0 0 7.09 8.56Z" />
    </svg>
  );
}
