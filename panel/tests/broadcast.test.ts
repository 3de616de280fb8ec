import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  DEFAULT_BROADCAST_SETTINGS,
  seconds_to_next_attempt,
  stored_broadcast_settings,
} from '../src/logic/broadcast';
import { STATS_PERIOD_MS } from '../src/logic/panel';
import { broadcast, deferred, GRANT, make_panel, RUNNING, settle, stats, type Harness } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

async function connected(stored: Record<string, string> = {}): Promise<Harness> {
  const h = make_panel(stored);
  h.bridge.check_status.mockResolvedValue(RUNNING);
  await h.panel.refresh_status();
  await h.panel.create_room();
  await h.panel.connect();
  expect(h.panel.state.view.value).toBe('connected');
  return h;
}

function fill_in(h: Harness): void {
  const b = h.panel.broadcast;
  b.set_setting('url', ' http://radio.example.test:8000 ');
  b.set_setting('mount', '/b2b');
  b.set_setting('user', 'dj');
  b.set_setting('format', 'mp3');
  b.set_setting('bitrate', 192);
  b.set_setting('name', 'Friday B2B');
  b.set_password('hackme-7f3a');
}

describe('broadcast settings', () => {
  it('are remembered between runs, the password never', async () => {
    const h = await connected();
    fill_in(h);
    expect([...h.storage.data.values()].some((value) => value.includes('hackme'))).toBe(false);

    const again = make_panel(Object.fromEntries(h.storage.data));
    expect(again.panel.broadcast.state.settings.value).toEqual({
      url: ' http://radio.example.test:8000 ',
      mount: '/b2b',
      user: 'dj',
      format: 'mp3',
      bitrate: 192,
      name: 'Friday B2B',
      remember_password: false,
    });
    expect(again.panel.broadcast.state.password.value).toBe('');
  });

  it.each([
    { case: 'nothing stored', stored: null, expected: DEFAULT_BROADCAST_SETTINGS },
    { case: 'not JSON', stored: '{url:', expected: DEFAULT_BROADCAST_SETTINGS },
    { case: 'not an object', stored: '"mp3"', expected: DEFAULT_BROADCAST_SETTINGS },
    {
      case: 'fields of the wrong kind',
      stored: JSON.stringify({ url: 5, mount: null, format: 'flac', bitrate: '192' }),
      expected: DEFAULT_BROADCAST_SETTINGS,
    },
    {
      case: 'a bitrate out of range',
      stored: JSON.stringify({ url: 'http://a:8000', bitrate: 1000 }),
      expected: { ...DEFAULT_BROADCAST_SETTINGS, url: 'http://a:8000' },
    },
    {
      case: 'a password stored by someone else is not taken up',
      stored: JSON.stringify({ user: 'dj', password: 'x', bitrate: 96 }),
      expected: { ...DEFAULT_BROADCAST_SETTINGS, user: 'dj', bitrate: 96 },
    },
  ])('read back: $case', ({ stored, expected }) => {
    expect(stored_broadcast_settings(stored)).toEqual(expected);
  });
});

describe('broadcast start and stop', () => {
  it('starts with the settings, the password and the room code, then stops', async () => {
    const h = await connected();
    fill_in(h);
    await h.panel.broadcast.toggle();
    expect(h.bridge.start_broadcast).toHaveBeenCalledWith({
      url: 'http://radio.example.test:8000',
      mount: '/b2b',
      user: 'dj',
      password: 'hackme-7f3a',
      remember_password: false,
      format: 'mp3',
      bitrate: 192,
      name: 'Friday B2B',
      room_code: GRANT.code,
    });
    expect(h.panel.broadcast.state.status.value.live).toBe(true);

    h.bridge.stop_broadcast.mockResolvedValue(broadcast({ seconds: 12, bytes_sent: 4096 }));
    await h.panel.broadcast.toggle();
    expect(h.bridge.stop_broadcast).toHaveBeenCalledTimes(1);
    expect(h.panel.broadcast.state.status.value).toMatchObject({ live: false, seconds: 12 });
    // The password stays in its field for the next start.
    expect(h.panel.broadcast.state.password.value).toBe('hackme-7f3a');
  });

  it('leaves the room code out when the page does not know it', async () => {
    const h = make_panel();
    h.bridge.get_stats.mockResolvedValue(stats({ tx_frames: 10 }));
    h.bridge.broadcast_status.mockResolvedValue(broadcast({}));
    await h.panel.start();
    await settle();
    expect(h.panel.state.view.value).toBe('connected');
    h.panel.broadcast.set_password('pw');
    await h.panel.broadcast.toggle();
    expect(h.bridge.start_broadcast.mock.calls[0][0]).not.toHaveProperty('room_code');
  });

  it('says why a start was refused, and clears it on the next start', async () => {
    const h = await connected();
    h.bridge.start_broadcast.mockRejectedValueOnce('the server refused the source: check the user, password and mount (401)');
    await h.panel.broadcast.toggle();
    const b = h.panel.broadcast.state;
    expect(b.start_error.value).toBe(
      'The broadcast did not start: the server refused the source: check the user, password and mount (401)',
    );
    expect(b.status.value.live).toBe(false);
    expect(b.busy.value).toBe(false);

    await h.panel.broadcast.toggle();
    expect(b.start_error.value).toBe('');
    expect(b.status.value.live).toBe(true);
  });
});

describe('remembered password', () => {
  const SERVER = { url: 'http://radio.example.test:8000', mount: '/b2b', user: 'dj' };

  it('is kept by the native side once the server took it, then started with without sending it', async () => {
    const h = await connected();
    fill_in(h);
    const b = h.panel.broadcast;
    await b.set_remember_password(true);
    h.bridge.start_broadcast.mockResolvedValueOnce(broadcast({ live: true, connected: true, password_saved: true }));
    await b.toggle();
    expect(h.bridge.start_broadcast.mock.calls[0][0]).toMatchObject({ ...SERVER, password: 'hackme-7f3a', remember_password: true });
    expect(b.state.password_saved.value).toBe(true);
    // The store holds it now; the page lets go of it and never stored it.
    expect(b.state.password.value).toBe('');
    expect([...h.storage.data.values()].some((value) => value.includes('hackme'))).toBe(false);

    await b.toggle();
    await b.toggle();
    expect(h.bridge.start_broadcast.mock.calls[1][0]).not.toHaveProperty('password');
  });

  it('is asked about for the server in the settings; only the latest answer counts', async () => {
    const h = await connected();
    const first = deferred<ReturnType<typeof broadcast>>();
    h.bridge.broadcast_status.mockReturnValueOnce(first.promise);
    h.bridge.broadcast_status.mockResolvedValueOnce(broadcast({ password_saved: false }));
    h.panel.broadcast.set_setting('url', 'http://radio.example.test:8000');
    h.panel.broadcast.set_setting('mount', '/other');
    await settle();
    first.resolve(broadcast({ password_saved: true }));
    await settle();
    expect(h.bridge.broadcast_status).toHaveBeenLastCalledWith({ url: 'http://radio.example.test:8000', mount: '/other', user: 'source' });
    expect(h.panel.broadcast.state.password_saved.value).toBe(false);
    // Not a status poll: the broadcast's own status is untouched.
    expect(h.panel.broadcast.state.status.value.live).toBe(false);
  });

  it('is forgotten when the box is unticked, without going live', async () => {
    const h = await connected();
    h.bridge.broadcast_status.mockResolvedValue(broadcast({ password_saved: true }));
    fill_in(h);
    await settle();
    const b = h.panel.broadcast;
    expect(b.state.password_saved.value).toBe(true);
    await b.set_remember_password(false);
    expect(h.bridge.forget_broadcast_password).toHaveBeenCalledWith(SERVER);
    expect(b.state.password_saved.value).toBe(false);
    expect(h.bridge.start_broadcast).not.toHaveBeenCalled();
  });
});

describe('broadcast status', () => {
  it('is polled with the stats while live only, and read once when the session ends', async () => {
    const h = await connected();
    await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS * 2);
    expect(h.bridge.broadcast_status).not.toHaveBeenCalled();

    h.panel.broadcast.set_password('pw');
    await h.panel.broadcast.toggle();
    h.bridge.broadcast_status.mockResolvedValue(broadcast({ live: true, connected: false, reconnects: 1, error: 'lost' }));
    await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS);
    expect(h.panel.broadcast.state.status.value).toMatchObject({ connected: false, reconnects: 1, error: 'lost' });

    h.bridge.broadcast_status.mockClear();
    h.bridge.broadcast_status.mockResolvedValue(broadcast({ seconds: 40 }));
    await h.panel.end_session();
    await settle();
    expect(h.bridge.broadcast_status).toHaveBeenCalledTimes(1);
    expect(h.panel.broadcast.state.status.value).toMatchObject({ live: false, seconds: 40 });
    await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS * 4);
    expect(h.bridge.broadcast_status).toHaveBeenCalledTimes(1);
  });

  it('an answer to a poll sent before a stop does not bring the broadcast back', async () => {
    const h = await connected();
    h.panel.broadcast.set_password('pw');
    await h.panel.broadcast.toggle();
    const late = deferred<ReturnType<typeof broadcast>>();
    h.bridge.broadcast_status.mockReturnValueOnce(late.promise);
    await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS);
    await h.panel.broadcast.toggle();
    late.resolve(broadcast({ live: true, connected: true, seconds: 3 }));
    await settle();
    expect(h.panel.broadcast.state.status.value.live).toBe(false);
  });

  it.each([
    { case: 'retrying, 2.1 s to go', fields: { live: true, next_attempt_ms: 12_100 }, now: 10_000, expected: 3 },
    { case: 'retrying, due already', fields: { live: true, next_attempt_ms: 9_000 }, now: 10_000, expected: 0 },
    { case: 'connected', fields: { live: true, connected: true, next_attempt_ms: 12_000 }, now: 10_000, expected: null },
    { case: 'ended', fields: { next_attempt_ms: 12_000 }, now: 10_000, expected: null },
    { case: 'retrying, no time given', fields: { live: true }, now: 10_000, expected: null },
  ])('next attempt: $case', ({ fields, now, expected }) => {
    expect(seconds_to_next_attempt(broadcast(fields), now)).toBe(expected);
  });
});

