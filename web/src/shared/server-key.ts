/** Names one server everywhere in the page: `vpnServerId`-`ipId`. */
export function serverKey(server: { vpnServerId: number; ipId: number }): string {
  return `${server.vpnServerId}-${server.ipId}`;
}
