// Client of the room service: the health probe, the round-trip probe of every server, and the five
// requests with the outcomes the panel tells apart.
import type { Clock, HttpAnswer, HttpFetch, Log, Timers } from './ports';
import { base_address, type RoomServer } from './room-servers';

export interface RoomGrant {
  code: string;
  relay_addr: string;
  room_id: number;
  // 64 hex digits proving membership on the direct path; '' when the service sent none.
  room_key: string;
}

export type PingMap = Record<string, number | null>;

export type CreateOutcome = { kind: 'grant'; grant: RoomGrant } | { kind: 'failure'; text: string };

export type JoinOutcome =
  | { kind: 'grant'; grant: RoomGrant }
  | { kind: 'not_found' }
  | { kind: 'full' }
  | { kind: 'failure'; text: string };

export type RoomStatusOutcome =
  | { kind: 'peers'; peers: number }
  // A success answer whose body could not be read.
  | { kind: 'unreadable' }
  | { kind: 'not_found' }
  | { kind: 'failed_answer' }
  | { kind: 'no_answer' };

export interface RoomClient {
  check_health(addr: string): Promise<boolean>;
  ping_all(): Promise<PingMap>;
  post_room(addr: string): Promise<CreateOutcome>;
  post_join(addr: string, code: string): Promise<JoinOutcome>;
  get_room_status(addr: string, code: string): Promise<RoomStatusOutcome>;
  delete_room(addr: string, code: string): void;
}

export const PROBE_LIMIT_MS = 3000;
// Round-trip probes per server in one ping round; the best one is shown.
export const PING_PROBES = 3;

export interface RoomClientPorts {
  fetch: HttpFetch;
  timers: Timers;
  clock: Clock;
  log: Log;
  // Looks a text up in the language shown at the moment of the failure.
  text: (key: string) => string;
  servers: RoomServer[];
}

export function error_text_of(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}

function room_path(code: string, rest = ''): string {
  return `/rooms/${encodeURIComponent(code)}${rest}`;
}

// A grant is handed on to the native session, so its fields are checked before anything uses them.
function read_grant(body: unknown): RoomGrant {
  const grant = body as Partial<RoomGrant> | null;
  if (
    typeof grant !== 'object' ||
    grant === null ||
    typeof grant.code !== 'string' ||
    typeof grant.relay_addr !== 'string' ||
    typeof grant.room_id !== 'number' ||
    !Number.isInteger(grant.room_id)
  ) {
    throw new Error('Invalid room grant from server');
  }
  // The room key (an older room service sends none: the session then stays on the relay).
  const room_key = typeof grant.room_key === 'string' && /^[0-9a-fA-F]{64}$/.test(grant.room_key) ? grant.room_key : '';
  return { code: grant.code, relay_addr: grant.relay_addr, room_id: grant.room_id, room_key };
}

export function create_room_client(ports: RoomClientPorts): RoomClient {
  const { fetch, timers, clock, log, text, servers } = ports;

  // GET /health with a time limit after which the request is aborted.
  async function probe(url: string): Promise<HttpAnswer> {
    const controller = new AbortController();
    const cancel = timers.after(PROBE_LIMIT_MS, () => controller.abort());
    try {
      return await fetch(url, { method: 'GET', signal: controller.signal });
    } finally {
      cancel();
    }
  }

  async function grant_from(answer: HttpAnswer): Promise<RoomGrant> {
    return read_grant(await answer.json());
  }

  return {
    async check_health(addr) {
      try {
        return (await probe(`${base_address(addr)}/health`)).ok;
      } catch {
        return false;
      }
    },

    async ping_all() {
      const times: PingMap = {};
      for (const server of servers) {
        const url = `${base_address(server.addr)}/health`;
        let best: number | null = null;
        // The first request also opens the connection: the best of a few shows the path itself.
        for (let probe_number = 0; probe_number < PING_PROBES; probe_number += 1) {
          const start = clock.precise();
          log.info(`[PING] fetching ${url}`);
          try {
            const answer = await probe(url);
            log.info(`[PING] ${server.id} status=${answer.status}`);
            const elapsed = Math.round(clock.precise() - start);
            best = best === null ? elapsed : Math.min(best, elapsed);
          } catch (error) {
            log.error(`[PING] ${server.id} FAILED:`, error);
            break;  // an unreachable server is not waited for again
          }
        }
        times[server.id] = best;
      }
      return times;
    },

    async post_room(addr) {
      try {
        const answer = await fetch(`${base_address(addr)}/rooms`, { method: 'POST' });
        if (!answer.ok) return { kind: 'failure', text: `Error: ${text('error_creating')}` };
        return { kind: 'grant', grant: await grant_from(answer) };
      } catch (error) {
        return { kind: 'failure', text: error_text_of(error) };
      }
    },

    async post_join(addr, code) {
      try {
        const answer = await fetch(`${base_address(addr)}${room_path(code, '/join')}`, { method: 'POST' });
        if (answer.status === 404) return { kind: 'not_found' };
        if (answer.status === 409) return { kind: 'full' };
        if (!answer.ok) return { kind: 'failure', text: `Error: ${text('error_joining')}` };
        return { kind: 'grant', grant: await grant_from(answer) };
      } catch (error) {
        return { kind: 'failure', text: error_text_of(error) };
      }
    },

    async get_room_status(addr, code) {
      let answer: HttpAnswer;
      try {
        answer = await fetch(`${base_address(addr)}${room_path(code, '/status')}`, { method: 'GET' });
      } catch {
        return { kind: 'no_answer' };
      }
      if (answer.status === 404) return { kind: 'not_found' };
      if (!answer.ok) return { kind: 'failed_answer' };
      try {
        const body = (await answer.json()) as { peers?: unknown } | null;
        return { kind: 'peers', peers: Number(body?.peers ?? 0) };
      } catch {
        return { kind: 'unreadable' };
      }
    },

    delete_room(addr, code) {
      // Sent and forgotten: no outcome, failure included, reaches the panel.
      try {
        fetch(`${base_address(addr)}${room_path(code)}`, { method: 'DELETE' }).catch(() => undefined);
      } catch {
        // ignored on purpose
      }
    },
  };
}
