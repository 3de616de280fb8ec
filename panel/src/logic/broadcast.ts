// The live broadcast to a streaming server: its settings, its start and stop, and its status as the
// stats polling reads it. The native side ends a broadcast with its session.
import { batch, signal } from '@preact/signals-core';
import type { Clock, KeyValueStorage, NativeBridge } from './ports';
import { error_text_of } from './room-client';
import { INITIAL_BROADCAST, type BroadcastFormat, type BroadcastStatus } from './types';

export const STORAGE_BROADCAST = 'talvora_broadcast';

export const BROADCAST_BITRATES = [64, 96, 128, 160, 192, 256, 320] as const;

// What is remembered between runs. The source password is deliberately not among these: it never
// goes into the page's storage, which any script of the page and anyone with the profile folder can
// read; it stays in its field for the life of the page only.
export interface BroadcastSettings {
  url: string;
  mount: string;
  user: string;
  format: BroadcastFormat;
  bitrate: number;
  name: string;
}

export const DEFAULT_BROADCAST_SETTINGS: BroadcastSettings = {
  url: '',
  mount: '/live',
  user: 'source',
  format: 'opus',
  bitrate: 128,
  name: '',
};

// The stored settings, each field that is missing or of the wrong kind taking its default.
export function stored_broadcast_settings(stored: string | null): BroadcastSettings {
  let parsed: unknown = null;
  try {
    parsed = stored === null ? null : JSON.parse(stored);
  } catch {
    parsed = null;
  }
  const fields = parsed !== null && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {};
  const text = (key: 'url' | 'mount' | 'user' | 'name') =>
    typeof fields[key] === 'string' ? (fields[key] as string) : DEFAULT_BROADCAST_SETTINGS[key];
  const bitrate = fields.bitrate;
  return {
    url: text('url'),
    mount: text('mount'),
    user: text('user'),
    format: fields.format === 'mp3' ? 'mp3' : 'opus',
    bitrate: typeof bitrate === 'number' && Number.isInteger(bitrate) && bitrate >= 32 && bitrate <= 320 ? bitrate : 128,
    name: text('name'),
  };
}

// Whole seconds until the next attempt of a broadcast that is retrying, or null when none is due.
export function seconds_to_next_attempt(status: BroadcastStatus, now_ms: number): number | null {
  if (!status.live || status.connected || status.next_attempt_ms === null) return null;
  return Math.max(0, Math.ceil((status.next_attempt_ms - now_ms) / 1000));
}

interface BroadcastPorts {
  bridge: NativeBridge;
  storage: KeyValueStorage;
  clock: Clock;
  text: (key: string) => string;
  // The room's code, '' when the page does not know it (a session resumed without its room).
  room_code: () => string;
}

export function create_broadcast({ bridge, storage, clock, text, room_code }: BroadcastPorts) {
  const state = {
    settings: signal<BroadcastSettings>(stored_broadcast_settings(storage.get(STORAGE_BROADCAST))),
    // In memory only, see BroadcastSettings.
    password: signal(''),
    status: signal<BroadcastStatus>(INITIAL_BROADCAST),
    // A start or a stop is under way.
    busy: signal(false),
    // Why the last start was refused.
    start_error: signal(''),
  };

  // Start, stop and the session's end each begin a new count, so that a poll sent before one of them
  // cannot undo what it did.
  let epoch = 0;
  let poll_pending = false;

  function set_setting<K extends keyof BroadcastSettings>(key: K, value: BroadcastSettings[K]): void {
    const settings = { ...state.settings.value, [key]: value };
    state.settings.value = settings;
    storage.set(STORAGE_BROADCAST, JSON.stringify(settings));
  }

  function set_password(password: string): void {
    state.password.value = password;
  }

  async function start(): Promise<void> {
    if (state.busy.value || state.status.value.live) return;
    epoch += 1;
    batch(() => {
      state.busy.value = true;
      state.start_error.value = '';
    });
    const settings = state.settings.value;
    const code = room_code();
    try {
      const answer = await bridge.start_broadcast({
        url: settings.url.trim(),
        mount: settings.mount.trim(),
        user: settings.user.trim(),
        password: state.password.value,
        format: settings.format,
        bitrate: settings.bitrate,
        name: settings.name.trim(),
        ...(code !== '' ? { room_code: code } : {}),
      });
      state.status.value = answer;
    } catch (error) {
      state.start_error.value = `${text('broadcast_not_started')} ${error_text_of(error)}`;
    } finally {
      state.busy.value = false;
    }
  }

  async function stop(): Promise<void> {
    if (state.busy.value) return;
    epoch += 1;
    state.busy.value = true;
    try {
      state.status.value = await bridge.stop_broadcast();
    } catch (error) {
      state.start_error.value = error_text_of(error);
    } finally {
      state.busy.value = false;
    }
  }

  function toggle(): Promise<void> {
    return state.status.value.live ? stop() : start();
  }

  // With the stats, while a broadcast is known to run; also once when its session ended.
  async function poll(): Promise<void> {
    if (poll_pending || state.busy.value) return;
    const asked = epoch;
    poll_pending = true;
    let answer: BroadcastStatus;
    try {
      answer = await bridge.broadcast_status();
    } catch {
      return;
    } finally {
      poll_pending = false;
    }
    if (asked !== epoch || state.busy.value) return;
    state.status.value = answer;
  }

  // The session ended, and its broadcast with it: the last status is read once.
  function after_session(): void {
    if (!state.status.value.live) return;
    epoch += 1;
    poll_pending = false;
    void poll();
  }

  function next_attempt_in(): number | null {
    return seconds_to_next_attempt(state.status.value, clock.now());
  }

  return { state, set_setting, set_password, toggle, poll, after_session, next_attempt_in };
}

export type Broadcast = ReturnType<typeof create_broadcast>;
