import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HttpAnswer, HttpFetch } from '../src/logic/ports';
import { create_room_client } from '../src/logic/room-client';
import { base_address } from '../src/logic/room-servers';
import { text_for } from '../src/logic/texts';
import { clock, SERVERS, timers } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

const UNREADABLE = Symbol('unreadable');

function answer(status: number, body: unknown = {}): HttpAnswer {
  return {
    status,
    ok: status >= 200 && status <= 299,
    json: async () => {
      if (body === UNREADABLE) throw new SyntaxError('Unexpected token < in JSON at position 0');
      return body;
    },
  };
}

// A request that is never answered; it fails only when its signal aborts it.
function hanging(_url: string, init: { signal?: AbortSignal }): Promise<HttpAnswer> {
  return new Promise((_ok, fail) => {
    init.signal?.addEventListener('abort', () => fail(new DOMException('signal is aborted without reason', 'AbortError')));
  });
}

function client(fetch: HttpFetch, lang = 'en') {
  const log = { info: vi.fn(), error: vi.fn() };
  const rooms = create_room_client({ fetch, timers, clock, log, text: (key) => text_for(lang, key), servers: SERVERS });
  return { rooms, log };
}

describe('base address', () => {
  it.each([
    ['rooms.example.test', 'https://rooms.example.test'],
    ['rooms.example.test:8443', 'https://rooms.example.test:8443'],
    ['http://127.0.0.1:8787', 'http://127.0.0.1:8787'],
    ['https://rooms.example.test/', 'https://rooms.example.test'],
  ])('%s is reached at %s', (addr, origin) => {
    expect(base_address(addr)).toBe(origin);
  });
});

describe('check_health', () => {
  it.each([
    { case: 'a success answer', reply: () => Promise.resolve(answer(204)), healthy: true },
    { case: 'a server error', reply: () => Promise.resolve(answer(503)), healthy: false },
    { case: 'a redirect status', reply: () => Promise.resolve(answer(301)), healthy: false },
    { case: 'a network failure', reply: () => Promise.reject(new TypeError('Failed to fetch')), healthy: false },
  ])('$case gives $healthy', async ({ reply, healthy }) => {
    const fetch = vi.fn(reply);
    const { rooms } = client(fetch);
    expect(await rooms.check_health('rooms.example.test')).toBe(healthy);
    expect(fetch).toHaveBeenCalledWith('https://rooms.example.test/health', expect.objectContaining({ method: 'GET' }));
  });

  it('aborts a request unanswered after 3000 ms', async () => {
    const { rooms } = client(vi.fn(hanging));
    let healthy: boolean | undefined;
    void rooms.check_health('rooms.example.test').then((value) => (healthy = value));
    await vi.advanceTimersByTimeAsync(2999);
    expect(healthy).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(healthy).toBe(false);
  });
});

describe('ping_all', () => {
  it('probes the servers one after the other and maps each to its best time or null', async () => {
    const order: string[] = [];
    let fra_probes = 0;
    const fetch = vi.fn((url: string, init: { signal?: AbortSignal }) => {
      order.push(url);
      if (url.startsWith('https://ams.')) return new Promise<HttpAnswer>((ok) => setTimeout(() => ok(answer(500)), 40));
      if (url.startsWith('https://lon.')) return hanging(url, init);
      if (url.startsWith('https://nyc.')) return Promise.reject(new TypeError('Failed to fetch'));
      // The first request to a server pays for opening the connection.
      const delay = url.startsWith('http://127.') && fra_probes++ === 0 ? 180 : 7.4;
      return new Promise<HttpAnswer>((ok) => setTimeout(() => ok(answer(200)), delay));
    });
    const { rooms, log } = client(fetch);
    const round = rooms.ping_all();
    await vi.advanceTimersByTimeAsync(200);
    // The next probe starts only when the previous one is answered.
    expect(order).toEqual(['http://127.0.0.1:8787/health', 'http://127.0.0.1:8787/health', 'http://127.0.0.1:8787/health', 'https://ams.example.test/health']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await round).toEqual({ fra: 7, ams: 40, lon: null, nyc: null, scl: 7 });
    // A server that does not answer is asked once.
    expect(order.filter((url) => url.startsWith('https://lon.'))).toHaveLength(1);
    expect(order.filter((url) => url.startsWith('https://nyc.'))).toHaveLength(1);
    expect(log.info).toHaveBeenCalledWith('[PING] fetching https://ams.example.test/health');
    expect(log.info).toHaveBeenCalledWith('[PING] ams status=500');
    expect(log.error).toHaveBeenCalledWith('[PING] nyc FAILED:', expect.any(TypeError));
    expect(log.error).toHaveBeenCalledWith('[PING] lon FAILED:', expect.objectContaining({ name: 'AbortError' }));
  });
});

describe('create and join', () => {
  const KEY = '0123456789abcdef'.repeat(4);
  const GRANT = { code: 'K7QX2MPA', relay_addr: '198.51.100.7:40000', room_id: 123456789, room_key: KEY, extra: true };
  const GRANT_FIELDS = { code: GRANT.code, relay_addr: GRANT.relay_addr, room_id: GRANT.room_id, room_key: KEY };

  it.each([
    { case: 'a grant', reply: () => Promise.resolve(answer(201, GRANT)), outcome: { kind: 'grant', grant: GRANT_FIELDS } },
    { case: 'a refusal', reply: () => Promise.resolve(answer(429)), outcome: { kind: 'failure', text: 'Error: Error creating room' } },
    {
      case: 'a network failure',
      reply: () => Promise.reject(new TypeError('Failed to fetch')),
      outcome: { kind: 'failure', text: 'Failed to fetch' },
    },
    {
      case: 'an unreadable body',
      reply: () => Promise.resolve(answer(200, UNREADABLE)),
      outcome: { kind: 'failure', text: 'Unexpected token < in JSON at position 0' },
    },
    {
      case: 'a grant from an older service, without a key',
      reply: () => Promise.resolve(answer(201, { ...GRANT, room_key: undefined })),
      outcome: { kind: 'grant', grant: { ...GRANT_FIELDS, room_key: '' } },
    },
    {
      case: 'a grant whose key is not 64 hex digits',
      reply: () => Promise.resolve(answer(201, { ...GRANT, room_key: 'zz' })),
      outcome: { kind: 'grant', grant: { ...GRANT_FIELDS, room_key: '' } },
    },
    {
      case: 'a grant without a usable room number',
      reply: () => Promise.resolve(answer(200, { ...GRANT, room_id: '5' })),
      outcome: { kind: 'failure', text: 'Invalid room grant from server' },
    },
  ])('post_room with $case', async ({ reply, outcome }) => {
    const fetch = vi.fn(reply);
    const { rooms } = client(fetch);
    expect(await rooms.post_room('rooms.example.test')).toEqual(outcome);
    expect(fetch).toHaveBeenCalledWith('https://rooms.example.test/rooms', { method: 'POST' });
  });

  it('words a refused creation in the language shown at the time', async () => {
    const { rooms } = client(vi.fn(async () => answer(500)), 'es');
    expect(await rooms.post_room('x.test')).toEqual({ kind: 'failure', text: 'Error: Error creando sala' });
  });

  it.each([
    { status: 404, body: GRANT, outcome: { kind: 'not_found' } },
    { status: 409, body: UNREADABLE, outcome: { kind: 'full' } },
    { status: 500, body: GRANT, outcome: { kind: 'failure', text: 'Error: Error joining room' } },
    { status: 200, body: GRANT, outcome: { kind: 'grant', grant: GRANT_FIELDS } },
  ])('post_join answered $status', async ({ status, body, outcome }) => {
    const fetch = vi.fn(async () => answer(status, body));
    const { rooms } = client(fetch);
    expect(await rooms.post_join('rooms.example.test', 'K7QX2MPA')).toEqual(outcome);
    expect(fetch).toHaveBeenCalledWith('https://rooms.example.test/rooms/K7QX2MPA/join', { method: 'POST' });
  });
});

describe('room status and delete', () => {
  it.each([
    { reply: () => Promise.resolve(answer(200, { peers: 2, code: 'X' })), outcome: { kind: 'peers', peers: 2 } },
    { reply: () => Promise.resolve(answer(200, UNREADABLE)), outcome: { kind: 'unreadable' } },
    { reply: () => Promise.resolve(answer(404)), outcome: { kind: 'not_found' } },
    { reply: () => Promise.resolve(answer(502)), outcome: { kind: 'failed_answer' } },
    { reply: () => Promise.reject(new TypeError('Failed to fetch')), outcome: { kind: 'no_answer' } },
  ])('get_room_status gives $outcome.kind', async ({ reply, outcome }) => {
    const fetch = vi.fn(reply);
    const { rooms } = client(fetch);
    expect(await rooms.get_room_status('http://127.0.0.1:8787', 'K7QX2MPA')).toEqual(outcome);
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:8787/rooms/K7QX2MPA/status', { method: 'GET' });
  });

  it('keeps a code from the service inside its path segment', async () => {
    const fetch = vi.fn(async () => answer(200, { peers: 1 }));
    const { rooms } = client(fetch);
    await rooms.get_room_status('rooms.example.test', '../admin');
    expect(fetch).toHaveBeenCalledWith('https://rooms.example.test/rooms/..%2Fadmin/status', { method: 'GET' });
  });

  it('sends a delete and forgets it, whatever happens to it', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      // A plain function: a mock would itself observe the rejection.
      const requests: unknown[] = [];
      const { rooms } = client((url, init) => {
        requests.push([url, init]);
        return Promise.reject(new TypeError('Failed to fetch'));
      });
      expect(rooms.delete_room('rooms.example.test', 'K7QX2MPA')).toBeUndefined();
      expect(requests).toEqual([['https://rooms.example.test/rooms/K7QX2MPA', { method: 'DELETE' }]]);
      const throwing = client(() => {
        throw new Error('no fetch');
      });
      expect(() => throwing.rooms.delete_room('x.test', 'K7QX2MPA')).not.toThrow();
      vi.useRealTimers();
      await new Promise((done) => setTimeout(done, 5));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });
});
