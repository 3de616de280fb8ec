// The fixed list of room servers. Ids and names are part of the product; the host of each comes from
// the deployment file when the page is built.

export interface RoomServer {
  id: string;
  // The host name, or for a server reached over plain HTTP its whole origin. Also the value stored
  // as the chosen server.
  addr: string;
  name: string;
}

const NAMES: ReadonlyArray<readonly [string, string]> = [
  ['fra', 'Frankfurt, Germany'],
  ['ams', 'Amsterdam, Netherlands'],
  ['lon', 'London, UK'],
  ['nyc', 'New York, USA'],
  ['scl', 'Santiago, Chile'],
];

export function build_room_servers(hosts: Record<string, string>): RoomServer[] {
  return NAMES.map(([id, name]) => ({ id, addr: hosts[id] ?? '', name }));
}

declare const __TALVORA_ROOM_HOSTS__: Record<string, string>;

export const room_servers: RoomServer[] = build_room_servers(
  typeof __TALVORA_ROOM_HOSTS__ === 'undefined' ? {} : __TALVORA_ROOM_HOSTS__,
);

// The origin every request to `addr` goes to: the entry's own origin when it names one, else HTTPS.
export function base_address(addr: string): string {
  return /^https?:\/\//i.test(addr) ? addr.replace(/\/+$/, '') : `https://${addr}`;
}
