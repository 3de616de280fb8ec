// Reads the deployment file that names the host of each room server. It is read when the page is
// built; the page itself never loads configuration at run time.
import { readFileSync } from 'node:fs';

export const ROOM_SERVER_IDS = ['fra', 'ams', 'lon', 'nyc', 'scl'] as const;

// A bare host (with an optional port) is reached over HTTPS; an entry may instead carry its whole
// origin, which is how the local demo room service is reached over plain HTTP on loopback.
const BARE_HOST = /^[A-Za-z0-9.-]+(:\d{1,5})?$/;
const ORIGIN = /^https?:\/\/[A-Za-z0-9.-]+(:\d{1,5})?$/;
const BRACKETED_IPV6_ORIGIN = /^https?:\/\/\[[0-9A-Fa-f:.]+\](:\d{1,5})?$/;

export function check_deployment(parsed: unknown): Record<string, string> {
  if (typeof parsed !== 'object' || parsed === null) throw new Error('deployment file: not a JSON object');
  const servers = (parsed as { room_servers?: unknown }).room_servers;
  if (typeof servers !== 'object' || servers === null) throw new Error('deployment file: "room_servers" object missing');
  const hosts: Record<string, string> = {};
  for (const id of ROOM_SERVER_IDS) {
    const host = (servers as Record<string, unknown>)[id];
    if (typeof host !== 'string' || host === '') throw new Error(`deployment file: no host for room server "${id}"`);
    if (!BARE_HOST.test(host) && !ORIGIN.test(host) && !BRACKETED_IPV6_ORIGIN.test(host)) {
      throw new Error(`deployment file: "${host}" (room server "${id}") is neither a host name nor an origin`);
    }
    hosts[id] = host;
  }
  return hosts;
}

export function load_deployment(path: string): Record<string, string> {
  return check_deployment(JSON.parse(readFileSync(path, 'utf8')));
}
