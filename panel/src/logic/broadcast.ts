// The live broadcast to a streaming server: its settings, its start and stop, and its status as the
// stats polling reads it. The native side ends a broadcast with its session.
import { batch, signal } from '@preact/signals-core';
import type { Clock, KeyValueStorage, NativeBridge } from './ports';
import { error_text_of } from './room-client';
import { INITIAL_BROADCAST, type BroadcastFormat, type BroadcastServer, type BroadcastStatus } from './types';

export const STORAGE_BROADCAST = 'talvora_broadcast';

export const BROADCAST_BITRATES = [64, 96, 128, 160, 192, 256, 320] as const;

// What is remembered between runs. The source password is deliberately not among these: it never
// goes into the page's storage, which any script of the page and anyone with the profile folder can
// read. It stays in its field for the life of the page, or, with `remember_password`, the native
// side hands it to the system's secret store once the server took it.
export interface BroadcastSettings {
  url: string;
  mount: string;
  user: string;
  format: BroadcastFormat;
  bitrate: number;
  name: string;
  remember_password: boolean;
}

export const DEFAULT_BROADCAST_SETTINGS: BroadcastSettings = {
  url: '',
  mount: '/live',
  user: 'source',
  format: 'opus',
  bitrate: 128,
  name: '',
  remember_password: false,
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
    remember_password: fields.remember_password === true,
  };
}

// What the secret store keeps a password under, as start_broadcast reads it.
export function broadcast_server(settings: BroadcastSettings): BroadcastServer {
  return { url: settings.url.trim(), mount: settings.mount.trim(), user: settings.user.trim() };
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
    // The system's secret store keeps a password for the server in the settings: an empty field
    // then starts with it.
    password_saved: signal(false),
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
  // Each look-up of the saved password counts, so that only the answer for the latest settings lands.
  let saved_asked = 0;

  // Asks whether a password is saved for the server in the settings.
  async function check_saved(): Promise<void> {
    const asked = ++saved_asked;
    const server = broadcast_server(state.settings.value);
    if (server.url === '') {
      state.password_saved.value = false;
      return;
    }
    let saved = false;
    try {
      saved = (await bridge.broadcast_status(server)).password_saved === true;
    } catch {
      saved = false;
    }
    if (asked === saved_asked) state.password_saved.value = saved;
  }

  function set_setting<K extends keyof BroadcastSettings>(key: K, value: BroadcastSettings[K]): void {
    const settings = { ...state.settings.value, [key]: value };
    state.settings.value = settings;
    storage.set(STORAGE_BROADCAST, JSON.stringify(settings));
    if (key === 'url' || key === 'mount' || key === 'user') void check_saved();
  }

  // Unticking the box forgets a saved password at once, without going live.
  async function set_remember_password(remember: boolean): Promise<void> {
    set_setting('remember_password', remember);
    if (remember || !state.password_saved.value) return;
    const asked = ++saved_asked;
    try {
      await bridge.forget_broadcast_password(broadcast_server(state.settings.value));
      if (asked === saved_asked) state.password_saved.value = false;
    } catch (error) {
      state.start_error.value = error_text_of(error);
    }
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
      const password = state.password.value;
      const answer = await bridge.start_broadcast({
        ...broadcast_server(settings),
        // Left out: the native side uses the one saved for the server (an error when none is).
        ...(password !== '' ? { password } : {}),
        remember_password: settings.remember_password,
        format: settings.format,
        bitrate: settings.bitrate,
        name: settings.name.trim(),
        ...(code !== '' ? { room_code: code } : {}),
      });
      batch(() => {
        state.status.value = answer;
        if (answer.password_saved !== undefined) {
          saved_asked += 1;
          state.password_saved.value = answer.password_saved;
        }
        // Kept by the store now: the page need not hold it any longer.
        if (answer.password_saved === true && settings.remember_password) state.password.value = '';
      });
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

  void check_saved();

  return {
    state,
    set_setting,
    set_password,
    set_remember_password,
    check_saved,
    toggle,
    poll,
    after_session,
    next_attempt_in,
  };
}

export type Broadcast = ReturnType<typeof create_broadcast>;
