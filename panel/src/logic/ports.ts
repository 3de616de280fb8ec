// The panel's logic reaches the outside world only through these ports, so that it can run against
// fakes in tests and against the window's services in the page.
import type {
  AudioDeviceInfo,
  BroadcastRequest,
  BroadcastServer,
  BroadcastStatus,
  DiagnosticsReport,
  OfferedUpdate,
  RecordingStatus,
  RekordboxVersion,
  SessionStats,
  SystemStatus,
} from './types';

// Every method rejects with the native side's error text (a string).
export interface NativeBridge {
  check_status(): Promise<SystemStatus>;
  get_devices(): Promise<AudioDeviceInfo[]>;
  get_rekordbox_versions(): Promise<RekordboxVersion[]>;
  get_wasapi_mode(version: string): Promise<boolean>;
  set_wasapi_mode(shared: boolean, version: string): Promise<string>;
  // `direct` (left out by older callers): the grant's room key and the DJ's choice to stay on the relay.
  start_b2b(relay: string, room: number, device: string, direct?: DirectOptions): Promise<void>;
  stop(): Promise<void>;
  get_stats(): Promise<SessionStats>;
  // Records the running session into a file named after the room code.
  start_recording(room_code: string): Promise<RecordingStatus>;
  // Resolves with the final status, also when nothing was recording.
  stop_recording(): Promise<RecordingStatus>;
  recording_status(): Promise<RecordingStatus>;
  // Resolves once the server took the stream or a first attempt failed and is retried; rejects when
  // the settings or the server refused it.
  start_broadcast(request: BroadcastRequest): Promise<BroadcastStatus>;
  // Resolves with the final status, also when nothing was broadcasting.
  stop_broadcast(): Promise<BroadcastStatus>;
  // Given a server's identity, the status also says whether a password is saved for it.
  broadcast_status(server?: BroadcastServer): Promise<BroadcastStatus>;
  // Has the system's secret store forget the server's password; fine when none is kept.
  forget_broadcast_password(server: BroadcastServer): Promise<void>;
  // The level the partner is played at, 0 (silent) to 1 (unity); the meters are not affected.
  set_partner_level(level: number, muted: boolean): Promise<void>;
  // What a DJ sends when something does not work; no secret in it.
  diagnostics(): Promise<DiagnosticsReport>;
  app_version(): Promise<string>;
  update_check(): Promise<OfferedUpdate | null>;
  // `lang`: the language the panel shows, in which a failure is worded.
  update_install(lang: string): Promise<void>;
  app_restart(lang: string): Promise<void>;
}

export interface DirectOptions {
  room_key: string;
  force_relay: boolean;
}

export interface KeyValueStorage {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export interface Clipboard {
  write_text(text: string): Promise<void>;
}

export interface Clock {
  // Wall-clock milliseconds, for the room watch's age.
  now(): number;
  // High-resolution milliseconds, for round-trip times.
  precise(): number;
}

export type CancelTimer = () => void;

export interface Timers {
  every(period_ms: number, tick: () => void): CancelTimer;
  after(delay_ms: number, fire: () => void): CancelTimer;
}

export interface Log {
  info(...parts: unknown[]): void;
  error(...parts: unknown[]): void;
}

// The subset of fetch that the room service client needs.
export type HttpFetch = (url: string, init: { method: string; signal?: AbortSignal }) => Promise<HttpAnswer>;

export interface HttpAnswer {
  status: number;
  ok: boolean;
  json(): Promise<unknown>;
}
