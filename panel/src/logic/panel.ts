// The control panel's state values and every flow behind its buttons, selectors and timers. The view
// only reads these values and calls these flows; everything outside goes through the ports.
import { batch, signal } from '@preact/signals-core';
import { create_broadcast } from './broadcast';
import { create_diagnostics_action } from './diagnostics';
import { migrate_legacy_keys } from './legacy-keys';
import type { CancelTimer, Clipboard, Clock, DirectOptions, KeyValueStorage, Log, NativeBridge, Timers } from './ports';
import { error_text_of, type PingMap, type RoomClient, type RoomGrant } from './room-client';
import type { RoomServer } from './room-servers';
import {
  forget_session_room,
  keep_session_room,
  kept_session_room,
  session_is_running,
} from './session-resume';
import { text_for } from './texts';
import {
  INITIAL_RECORDING,
  INITIAL_STATS,
  INITIAL_STATUS,
  type AudioDeviceInfo,
  type OfferedUpdate,
  type RecordingStatus,
  type RekordboxVersion,
  type SessionStats,
  type SystemStatus,
  type View,
} from './types';

export const STATUS_PERIOD_MS = 3000;
export const ROOM_WATCH_PERIOD_MS = 3000;
export const ROOM_LIFETIME_MS = 300_000;
export const ROOM_WATCH_FAILURE_LIMIT = 3;
export const STATS_PERIOD_MS = 500;
export const STALL_POLL_LIMIT = 30;
export const COPY_FEEDBACK_MS = 2000;

export const STORAGE_LANG = 'talvora_lang';
export const STORAGE_SERVER = 'talvora_server';
export const STORAGE_RB_VERSION = 'talvora_rb_version';
export const STORAGE_DEVICE = 'talvora_device';
export const STORAGE_PARTNER_LEVEL = 'talvora_partner_level';
export const STORAGE_PARTNER_MUTED = 'talvora_partner_muted';
export const STORAGE_FORCE_RELAY = 'talvora_force_relay';

export const ROOM_CODE_LENGTH = 8;
const TX_ERROR_PREFIX = 'tx_error: ';
const TX_NO_REKORDBOX = 'tx_error: rekordbox no está corriendo';
// The receive side's failures, playback that could not start among them (an output device that is
// not there, one that refuses the stream): the partner cannot be heard.
const RX_ERROR_PREFIX = 'rx_error: ';

// What an error shown in the error box was about, so that it goes away once that no longer holds.
type ErrorCause = 'rekordbox' | 'server' | 'code' | 'session' | 'playback' | 'other';

export interface PanelPorts {
  bridge: NativeBridge;
  // Built by the panel so that the client's failure texts follow the language shown at the time.
  room_client: (text: (key: string) => string) => RoomClient;
  servers: RoomServer[];
  storage: KeyValueStorage;
  clipboard: Clipboard;
  clock: Clock;
  timers: Timers;
  log: Log;
}

// Keeps only ASCII letters and digits, in upper case, of at most the first 8 characters entered.
export function filter_room_code(raw: string): string {
  return raw
    .slice(0, 8)
    .replace(/[^A-Za-z0-9]/g, '')
    .toUpperCase();
}

// The warning shown while this side's audio is not being sent (the TX thread's state), or ''.
export function own_audio_warning(session_state: string, text: (key: string) => string): string {
  if (session_state === TX_NO_REKORDBOX) return text('tx_no_rekordbox');
  if (session_state.startsWith(TX_ERROR_PREFIX)) {
    return `${text('tx_not_sent')} ${session_state.slice(TX_ERROR_PREFIX.length)}`;
  }
  return '';
}

// The stored partner level, or unity when nothing usable is stored.
function stored_partner_level(stored: string | null): number {
  const level = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return Number.isFinite(level) && level >= 0 && level <= 1 ? level : 1;
}

// A device that is neither digital nor a controller; the only kind chosen without the user.
export function is_plain_device(device: AudioDeviceInfo): boolean {
  return !device.is_digital && !device.is_controller;
}

export function create_panel(ports: PanelPorts) {
  const { bridge, storage, clipboard, clock, timers, log } = ports;

  migrate_legacy_keys(storage);

  const state = {
    view: signal<View>('idle'),
    lang: signal(storage.get(STORAGE_LANG) || 'en'),
    status: signal<SystemStatus>(INITIAL_STATUS),
    devices: signal<AudioDeviceInfo[]>([]),
    selected_device: signal(''),
    stats: signal<SessionStats>(INITIAL_STATS),
    error_text: signal(''),
    info_text: signal(''),
    is_connecting: signal(false),
    room_code: signal(''),
    join_code: signal(''),
    relay_addr: signal(''),
    room_id: signal(0),
    // Kept in memory only: it proves membership of the room, so it is never stored.
    room_key: signal(''),
    // The DJ's choice to send everything through the relay (networks where direct UDP is unwelcome).
    force_relay: signal(storage.get(STORAGE_FORCE_RELAY) === '1'),
    peer_joined: signal(false),
    peer_lost: signal(false),
    // The room is gone while connected: the other DJ disconnected or closed the window.
    peer_left: signal(false),
    pending_update: signal<OfferedUpdate | null>(null),
    is_updating: signal(false),
    // Why the last install failed, shown in the update banner until the next try.
    update_error: signal(''),
    app_version: signal(''),
    shared_active: signal(false),
    no_shared_support: signal(false),
    rb_versions: signal<RekordboxVersion[]>([]),
    selected_rb_version: signal(storage.get(STORAGE_RB_VERSION) || ''),
    selected_server: signal(storage.get(STORAGE_SERVER) || (ports.servers[0]?.addr ?? '')),
    ping_ms: signal<PingMap>({}),
    code_copied: signal(false),
    // The running recording, or the last one.
    recording: signal<RecordingStatus>(INITIAL_RECORDING),
    // A start or a stop of the recording is under way.
    recording_busy: signal(false),
    // Why a recording did not start or ended badly, shown in the recording panel; the session goes on.
    recording_error: signal(''),
    // The idle view keeps the outcome of a recording made in the last session, since the connected
    // view that showed it is gone; until the next session starts or the DJ closes it.
    recording_notice: signal(false),
    partner_level: signal(stored_partner_level(storage.get(STORAGE_PARTNER_LEVEL))),
    partner_muted: signal(storage.get(STORAGE_PARTNER_MUTED) === '1'),
  };

  const text = (key: string): string => text_for(state.lang.value, key);
  const rooms = ports.room_client(text);
  const broadcast = create_broadcast({ bridge, storage, clock, text, room_code: () => state.room_code.value });
  const diagnostics = create_diagnostics_action(ports, () => ({
    app_version: state.app_version.value,
    lang: state.lang.value,
    view: state.view.value,
    server: state.selected_server.value,
    servers: ports.servers,
  }));

  let status_timer: CancelTimer | null = null;
  let room_timer: CancelTimer | null = null;
  let presence_timer: CancelTimer | null = null;
  let stats_timer: CancelTimer | null = null;
  let copy_timer: CancelTimer | null = null;
  // Each polling run and each room watch has its own number, so that an answer arriving after its
  // run was stopped changes nothing.
  let stats_run = 0;
  let room_watch_run = 0;
  let presence_run = 0;
  let error_cause: ErrorCause = 'other';
  let info_is_reconnected = false;
  let last_rx_frames = 0;
  let stall_polls = 0;
  let room_failures = 0;
  // Start, stop and the session's end each begin a new count, so that a status poll sent before one
  // of them cannot undo what it did.
  let recording_epoch = 0;
  let recording_poll_pending = false;
  // Counts the sessions ended, so that a start answering after its session ended is known.
  let sessions_ended = 0;
  // One level call at a time; moves made meanwhile are sent, the latest only, once it settles.
  let level_in_flight = false;
  let level_waiting = false;

  function set_error(message: string, cause: ErrorCause = 'other'): void {
    state.error_text.value = message;
    error_cause = cause;
  }

  function clear_error_about(cause: ErrorCause): void {
    if (error_cause === cause && state.error_text.value !== '') state.error_text.value = '';
  }

  function set_info(message: string, reconnected = false): void {
    state.info_text.value = message;
    info_is_reconnected = reconnected;
  }

  function clear_reconnected(): void {
    if (info_is_reconnected) set_info('');
  }

  function refresh_status(): Promise<void> {
    return bridge.check_status().then(
      (answer) => {
        state.status.value = answer;
        if (answer.rekordbox_running) clear_error_about('rekordbox');
      },
      () => undefined,
    );
  }

  function refresh_devices(): Promise<void> {
    return bridge.get_devices().then(
      (list) => {
        batch(() => {
          state.devices.value = list;
          if (state.selected_device.value === '') {
            const stored = storage.get(STORAGE_DEVICE);
            const remembered = list.find((device) => device.name === stored);
            const first = remembered ?? list.find(is_plain_device);
            if (first) state.selected_device.value = first.name;
          }
        });
      },
      () => undefined,
    );
  }

  async function refresh_audio_mode(): Promise<void> {
    const version = state.selected_rb_version.value;
    if (version === '') return;
    state.no_shared_support.value = false;
    try {
      state.shared_active.value = await bridge.get_wasapi_mode(version);
    } catch (error) {
      if (error_text_of(error).includes('WasapiExclusive')) state.no_shared_support.value = true;
    }
  }

  function choose_rb_version(id: string): Promise<void> {
    state.selected_rb_version.value = id;
    storage.set(STORAGE_RB_VERSION, id);
    return refresh_audio_mode();
  }

  async function set_audio_mode(shared: boolean): Promise<void> {
    batch(() => {
      set_error('');
      set_info('');
    });
    try {
      const message = await bridge.set_wasapi_mode(shared, state.selected_rb_version.value);
      batch(() => {
        state.shared_active.value = shared;
        set_info(message);
      });
      void refresh_devices();
    } catch (error) {
      set_error(error_text_of(error));
    }
  }

  function choose_lang(lang: string): void {
    state.lang.value = lang;
    storage.set(STORAGE_LANG, lang);
  }

  function choose_server(addr: string): void {
    if (state.view.value !== 'idle') return;
    state.selected_server.value = addr;
    storage.set(STORAGE_SERVER, addr);
    clear_error_about('server');
  }

  function choose_device(name: string): void {
    state.selected_device.value = name;
    storage.set(STORAGE_DEVICE, name);
  }

  async function refresh_ping(): Promise<void> {
    const times = await rooms.ping_all();
    state.ping_ms.value = times;
  }

  function show_error(message: string, cause: ErrorCause): void {
    batch(() => {
      set_info('');
      set_error(message, cause);
    });
  }

  // The checks shared by create and join; true when the flow may go on.
  async function server_reachable(): Promise<boolean> {
    const server = state.selected_server.value;
    if (!(await rooms.check_health(server))) {
      show_error(`${text('no_connect_server')} ${server}`, 'server');
      return false;
    }
    set_info('');
    await refresh_devices();
    return true;
  }

  function take_grant(grant: RoomGrant): void {
    state.room_code.value = grant.code;
    state.relay_addr.value = grant.relay_addr;
    state.room_id.value = grant.room_id;
    state.room_key.value = grant.room_key;
  }

  function direct_options(): DirectOptions {
    return { room_key: state.room_key.value, force_relay: state.force_relay.value };
  }

  async function create_room(): Promise<void> {
    batch(() => {
      set_error('');
      set_info(text('verifying'));
    });
    if (!state.status.value.rekordbox_running) return show_error(text('open_rb_first'), 'rekordbox');
    if (!(await server_reachable())) return;
    const outcome = await rooms.post_room(state.selected_server.value);
    if (outcome.kind === 'failure') {
      set_error(outcome.text, 'server');
      return;
    }
    batch(() => {
      take_grant(outcome.grant);
      state.view.value = 'created';
    });
    start_room_watch();
  }

  async function join_room(): Promise<void> {
    batch(() => {
      set_error('');
      set_info(text('verifying'));
    });
    if (!state.status.value.rekordbox_running) return show_error(text('open_rb_first'), 'rekordbox');
    const code = state.join_code.value.trim();
    if (code.length !== ROOM_CODE_LENGTH) return show_error(short_code_text(code.length), 'code');
    if (!(await server_reachable())) return;
    const outcome = await rooms.post_join(state.selected_server.value, code);
    switch (outcome.kind) {
      case 'not_found':
        set_error(text('room_not_found'), 'code');
        return;
      case 'full':
        set_error(text('room_full'), 'code');
        return;
      case 'failure':
        set_error(outcome.text, 'server');
        return;
      case 'grant':
        batch(() => {
          take_grant(outcome.grant);
          state.peer_joined.value = true;
          state.view.value = 'joined';
        });
    }
  }

  // The code text, saying how many characters are still missing.
  function short_code_text(length: number): string {
    const missing = ROOM_CODE_LENGTH - length;
    if (missing <= 0) return text('code_8_chars');
    return `${text('code_8_chars')} (${text('code_missing').replace('{n}', String(missing))})`;
  }

  // Called after every edit of the code field; the answer is written back into the field.
  function set_join_code(raw: string): string {
    const code = filter_room_code(raw);
    if (code !== state.join_code.value) clear_error_about('code');
    state.join_code.value = code;
    return code;
  }

  function copy_code(): void {
    try {
      clipboard.write_text(state.room_code.value).catch(() => undefined);
    } catch {
      // a clipboard that refuses is silent
    }
    state.code_copied.value = true;
    copy_timer?.();
    copy_timer = timers.after(COPY_FEEDBACK_MS, () => {
      copy_timer = null;
      state.code_copied.value = false;
    });
  }

  async function connect(): Promise<void> {
    batch(() => {
      set_error('');
      set_info('');
      state.is_connecting.value = true;
    });
    try {
      const answer = await bridge.check_status();
      if (!answer.rekordbox_running) {
        set_error(text('open_rb_first'), 'rekordbox');
        return;
      }
      await bridge.start_b2b(state.relay_addr.value, state.room_id.value, state.selected_device.value, direct_options());
      keep_session_room(storage, {
        room_code: state.room_code.value,
        relay_addr: state.relay_addr.value,
        room_id: state.room_id.value,
      });
      batch(() => {
        state.view.value = 'connected';
        state.recording_notice.value = false;
      });
      stop_room_watch();
      start_stats_polling();
      start_presence_watch();
      send_partner_level();
    } catch (error) {
      set_error(error_text_of(error));
    } finally {
      state.is_connecting.value = false;
    }
  }

  async function end_session(): Promise<void> {
    try {
      await bridge.stop();
    } catch (error) {
      set_error(error_text_of(error));
      return;
    }
    forget_session_room(storage);
    stop_stats_polling();
    recording_after_session();
    broadcast.after_session();
    stop_room_watch();
    stop_presence_watch();
    clear_reconnected();
    clear_error_about('session');
    const code = state.room_code.value;
    if (code !== '') rooms.delete_room(state.selected_server.value, code);
    batch(() => {
      state.stats.value = INITIAL_STATS;
      state.view.value = 'idle';
      state.room_code.value = '';
      state.join_code.value = '';
      state.peer_joined.value = false;
      state.peer_lost.value = false;
      state.peer_left.value = false;
    });
  }

  async function reconnect(): Promise<void> {
    batch(() => {
      set_error('');
      set_info('');
    });
    try {
      await bridge.stop();
    } catch {
      // a session that will not stop is started anew all the same
    }
    stop_stats_polling();
    recording_after_session();
    broadcast.after_session();
    stop_presence_watch();
    batch(() => {
      state.peer_lost.value = false;
      state.stats.value = INITIAL_STATS;
      state.is_connecting.value = true;
    });
    try {
      // Into a room that no longer exists there is nobody to reconnect to.
      if (await room_is_gone()) {
        batch(() => {
          state.peer_left.value = true;
          set_error(text('room_gone'), 'session');
        });
        return;
      }
      await bridge.start_b2b(state.relay_addr.value, state.room_id.value, state.selected_device.value, direct_options());
      state.view.value = 'connected';
      start_stats_polling();
      start_presence_watch();
      send_partner_level();
      set_info(text('reconnected'), true);
    } catch (error) {
      set_error(error_text_of(error));
    } finally {
      state.is_connecting.value = false;
    }
  }

  async function install_update(): Promise<void> {
    if (!state.pending_update.value) return;
    state.is_updating.value = true;
    state.update_error.value = '';
    try {
      // The native side words its errors in the language the panel shows.
      await bridge.update_install(state.lang.value);
      await bridge.app_restart(state.lang.value);
    } catch (error) {
      log.error('Update failed:', error);
      batch(() => {
        state.update_error.value = error_text_of(error);
        state.is_updating.value = false;
      });
    }
  }

  function start_stats_polling(): void {
    stop_stats_polling();
    const run = ++stats_run;
    last_rx_frames = 0;
    stall_polls = 0;
    state.peer_lost.value = false;
    stats_timer = timers.every(STATS_PERIOD_MS, () => {
      void poll_stats(run);
      if (state.recording.value.recording) void poll_recording(run);
      if (broadcast.state.status.value.live) void broadcast.poll();
    });
  }

  async function poll_stats(run: number): Promise<void> {
    let answer: SessionStats;
    try {
      answer = await bridge.get_stats();
    } catch {
      return;
    }
    if (run !== stats_run) return;
    state.stats.value = answer;
    if (answer.state === 'device_lost') {
      void end_session();
      set_error(text('device_lost'));
      return;
    }
    if (answer.state.startsWith(RX_ERROR_PREFIX)) {
      set_error(answer.state.slice(RX_ERROR_PREFIX.length), 'playback');
    } else {
      clear_error_about('playback');
    }
    // A partner whose audio never arrived is as lost as one whose audio stopped.
    if (answer.rx_frames === last_rx_frames) {
      stall_polls += 1;
      if (stall_polls >= STALL_POLL_LIMIT && !state.peer_lost.value) {
        batch(() => {
          state.peer_lost.value = true;
          clear_reconnected();
        });
      }
    } else {
      stall_polls = 0;
      state.peer_lost.value = false;
    }
    last_rx_frames = answer.rx_frames;
  }

  function stop_stats_polling(): void {
    stats_run += 1;
    stats_timer?.();
    stats_timer = null;
  }

  // Takes a status of the recording. With `error_prefix`, an error it reports is shown after it: the
  // status ends a recording this panel knew of, so the error is news (an old one is not shown again).
  function take_recording(answer: RecordingStatus, error_prefix: string | null): void {
    batch(() => {
      state.recording.value = answer;
      if (error_prefix !== null && !answer.recording && answer.error) {
        state.recording_error.value = `${error_prefix} ${answer.error}`;
      }
    });
  }

  async function start_recording(): Promise<void> {
    if (state.recording_busy.value || state.recording.value.recording) return;
    recording_epoch += 1;
    const session = sessions_ended;
    batch(() => {
      state.recording_busy.value = true;
      state.recording_error.value = '';
    });
    let late = false;
    try {
      const answer = await bridge.start_recording(state.room_code.value);
      // Its session ended meanwhile, and the recording with it: not shown as running.
      late = session !== sessions_ended;
      batch(() => {
        if (!late) take_recording(answer, null);
        state.recording_notice.value = true;
      });
    } catch (error) {
      state.recording_error.value = `${text('recording_not_started')} ${error_text_of(error)}`;
    } finally {
      state.recording_busy.value = false;
    }
    if (late) read_ended_recording();
  }

  async function stop_recording(): Promise<void> {
    if (state.recording_busy.value) return;
    recording_epoch += 1;
    state.recording_busy.value = true;
    try {
      take_recording(await bridge.stop_recording(), text('recording_failed'));
    } catch (error) {
      state.recording_error.value = `${text('recording_failed')} ${error_text_of(error)}`;
    } finally {
      state.recording_busy.value = false;
    }
  }

  function toggle_recording(): Promise<void> {
    return state.recording.value.recording ? stop_recording() : start_recording();
  }

  // A poll with the stats: `run` is the stats polling run, or null for the one read after a session.
  async function poll_recording(run: number | null): Promise<void> {
    if (recording_poll_pending || state.recording_busy.value) return;
    const epoch = recording_epoch;
    recording_poll_pending = true;
    let answer: RecordingStatus;
    try {
      answer = await bridge.recording_status();
    } catch {
      return;
    } finally {
      recording_poll_pending = false;
    }
    if (epoch !== recording_epoch || state.recording_busy.value) return;
    if (run !== null && run !== stats_run) return;
    // The read after a session is about a recording known to have run, so its error is news.
    const ended = run === null || state.recording.value.recording;
    take_recording(answer, ended ? text('recording_stopped') : null);
  }

  // A recording ends with its session: read once where it was saved. Nobody waits for this.
  function recording_after_session(): void {
    sessions_ended += 1;
    if (state.recording.value.recording) read_ended_recording();
  }

  function read_ended_recording(): void {
    recording_epoch += 1;
    recording_poll_pending = false;
    void poll_recording(null);
  }

  function dismiss_recording_notice(): void {
    state.recording_notice.value = false;
  }

  function set_partner_level(level: number): void {
    if (!Number.isFinite(level)) return;
    const clamped = Math.min(1, Math.max(0, level));
    state.partner_level.value = clamped;
    storage.set(STORAGE_PARTNER_LEVEL, String(clamped));
    send_partner_level();
  }

  // Takes effect from the next session start.
  function set_force_relay(on: boolean): void {
    state.force_relay.value = on;
    storage.set(STORAGE_FORCE_RELAY, on ? '1' : '0');
  }

  function set_partner_muted(muted: boolean): void {
    state.partner_muted.value = muted;
    storage.set(STORAGE_PARTNER_MUTED, muted ? '1' : '0');
    send_partner_level();
  }

  function send_partner_level(): void {
    if (level_in_flight) {
      level_waiting = true;
      return;
    }
    level_in_flight = true;
    bridge
      .set_partner_level(state.partner_level.value, state.partner_muted.value)
      .catch((error: unknown) => log.error('Partner level refused:', error))
      .finally(() => {
        level_in_flight = false;
        if (level_waiting) {
          level_waiting = false;
          send_partner_level();
        }
      });
  }

  function start_room_watch(): void {
    stop_room_watch();
    const run = ++room_watch_run;
    const started = clock.now();
    state.peer_joined.value = false;
    room_failures = 0;
    room_timer = timers.every(ROOM_WATCH_PERIOD_MS, () => void watch_room(run, started));
  }

  // Leaves "created" for "idle" with the text of why the watch gave up.
  function give_up_room(key: string, cause: ErrorCause): void {
    stop_room_watch();
    batch(() => {
      set_error(text(key), cause);
      state.view.value = 'idle';
    });
  }

  async function watch_room(run: number, started: number): Promise<void> {
    if (clock.now() - started > ROOM_LIFETIME_MS) {
      give_up_room('room_expired', 'other');
      const code = state.room_code.value;
      if (code !== '') rooms.delete_room(state.selected_server.value, code);
      return;
    }
    const outcome = await rooms.get_room_status(state.selected_server.value, state.room_code.value);
    if (run !== room_watch_run) return;
    switch (outcome.kind) {
      case 'peers':
        room_failures = 0;
        if (outcome.peers >= 2) {
          state.peer_joined.value = true;
          stop_room_watch();
        }
        return;
      case 'not_found':
        give_up_room('room_not_found', 'other');
        return;
      case 'unreadable':
        // The answer was a success, which clears the count, but its body counts as no answer.
        room_failures = 0;
        return count_room_failure('no_connect_server');
      case 'failed_answer':
        return count_room_failure('server_error');
      case 'no_answer':
        return count_room_failure('no_connect_server');
    }
  }

  function count_room_failure(key: string): void {
    room_failures += 1;
    if (room_failures >= ROOM_WATCH_FAILURE_LIMIT) give_up_room(key, 'server');
  }

  function stop_room_watch(): void {
    room_watch_run += 1;
    room_timer?.();
    room_timer = null;
  }

  async function room_is_gone(): Promise<boolean> {
    const code = state.room_code.value;
    if (code === '') return false;
    const outcome = await rooms.get_room_status(state.selected_server.value, code);
    return outcome.kind === 'not_found';
  }

  // While connected, both sides watch the room: leaving deletes it, so its absence tells that the
  // other DJ has gone long before their audio is missed. Failures change nothing here.
  function start_presence_watch(): void {
    stop_presence_watch();
    const run = ++presence_run;
    state.peer_left.value = false;
    presence_timer = timers.every(ROOM_WATCH_PERIOD_MS, () => void watch_presence(run));
  }

  async function watch_presence(run: number): Promise<void> {
    const gone = await room_is_gone();
    if (run !== presence_run || !gone) return;
    stop_presence_watch();
    batch(() => {
      state.peer_left.value = true;
      clear_reconnected();
    });
  }

  function stop_presence_watch(): void {
    presence_run += 1;
    presence_timer?.();
    presence_timer = null;
  }

  // A page loaded while its session runs (the window reloads the page when the page's process
  // ended) shows that session again, in the room it was started in.
  async function resume_session(): Promise<void> {
    let answer: SessionStats;
    try {
      answer = await bridge.get_stats();
    } catch {
      return;
    }
    const room = kept_session_room(storage);
    if (!session_is_running(answer)) {
      if (room) forget_session_room(storage);
      return;
    }
    // The DJ acted before the answer came: what they started stands.
    if (state.view.value !== 'idle' || state.is_connecting.value) return;
    batch(() => {
      if (room) {
        state.room_code.value = room.room_code;
        state.relay_addr.value = room.relay_addr;
        state.room_id.value = room.room_id;
      }
      state.stats.value = answer;
      state.view.value = 'connected';
    });
    start_stats_polling();
    if (room) start_presence_watch();
    bridge.recording_status().then(
      (status) => take_recording(status, null),
      () => undefined,
    );
    void broadcast.poll();
  }

  async function start(): Promise<void> {
    void resume_session();
    send_partner_level();
    void refresh_status();
    void refresh_devices();
    void refresh_ping();
    status_timer = timers.every(STATUS_PERIOD_MS, () => void refresh_status());
    try {
      const list = await bridge.get_rekordbox_versions();
      state.rb_versions.value = list;
      const chosen = state.selected_rb_version.value;
      if (chosen === '' && list.length > 0) void choose_rb_version(list[0].id);
      else if (list.some((version) => version.id === chosen)) void refresh_audio_mode();
    } catch {
      // without the list no version is chosen
    }
    bridge.update_check().then(
      (offer) => {
        if (offer) state.pending_update.value = offer;
      },
      () => undefined,
    );
    bridge.app_version().then(
      (version) => {
        state.app_version.value = version;
      },
      () => undefined,
    );
  }

  function dispose(): void {
    status_timer?.();
    status_timer = null;
    stop_room_watch();
    stop_presence_watch();
    stop_stats_polling();
    copy_timer?.();
    copy_timer = null;
    diagnostics.dispose();
  }

  return {
    state,
    text,
    servers: ports.servers,
    start,
    dispose,
    refresh_status,
    refresh_devices,
    refresh_audio_mode,
    refresh_ping,
    choose_rb_version,
    choose_lang,
    choose_server,
    choose_device,
    set_audio_mode,
    create_room,
    join_room,
    set_join_code,
    copy_code,
    connect,
    end_session,
    reconnect,
    install_update,
    toggle_recording,
    broadcast,
    dismiss_recording_notice,
    set_partner_level,
    set_partner_muted,
    set_force_relay,
    diagnostics_feedback: diagnostics.feedback,
    copy_diagnostics: diagnostics.copy,
  };
}

export type Panel = ReturnType<typeof create_panel>;
export type PanelState = Panel['state'];
