// Guarded access to the webview's local storage: a read that throws yields
// none, a write that throws is lost.

export function readItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or refused storage only costs the preference.
  }
}

/** The user name that names the per-user records. */
export function storageUserName(userName: string | null | undefined): string {
  return userName ? userName : "default";
}

const favouritesKey = (user: string) => `qirv.favourites.${user}`;
const lastServerKey = (user: string) => `qirv.lastServer.${user}`;

export function loadFavourites(user: string): Set<string> {
  const text = readItem(favouritesKey(user));
  if (text === null) return new Set();
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? new Set(value as string[]) : new Set();
  } catch {
    return new Set();
  }
}

export function saveFavourites(user: string, favourites: Set<string>): void {
  writeItem(favouritesKey(user), JSON.stringify([...favourites]));
}

export function loadLastServer(user: string): string | null {
  return readItem(lastServerKey(user));
}

export function saveLastServer(user: string, key: string): void {
  writeItem(lastServerKey(user), key);
}

const lastSyncKey = "lastServerSyncAt";

/** Milliseconds of the last successful account sync; 0 when unknown. */
export function readLastSyncAt(): number {
  const text = readItem(lastSyncKey);
  if (text === null || text.trim() === "") return 0;
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

export function stampLastSync(now: number = Date.now()): void {
  writeItem(lastSyncKey, String(now));
}
