// Fake ports for the panel's tests. Timers and the clock go through the global timer functions, which
// the tests replace with Vitest's fake timers.
import { vi } from 'vitest';
import { create_panel, type Panel } from '../src/logic/panel';
import type { Clipboard, Clock, DirectOptions, KeyValueStorage, Log, NativeBridge, Timers } from '../src/logic/ports';
import type { RoomClient, RoomStatusOutcome } from '../src/logic/room-client';
import { build_room_servers } from '../src/logic/room-servers';
import {
  INITIAL_BROADCAST,
  INITIAL_RECORDING,
  type BroadcastRequest,
  type BroadcastServer,
  type BroadcastStatus,
  INITIAL_STATS,
  type DiagnosticsReport,
  type RecordingStatus,
  type SessionStats,
  type SystemStatus,
} from '../src/logic/types';

export const SERVERS = build_room_servers({
  fra: 'http://127.0.0.1:8787',
  ams: 'ams.example.test',
  lon: 'lon.example.test',
  nyc: 'nyc.example.test',
  scl: 'scl.example.test',
});

export const GRANT = { code: 'ABCD1234', relay_addr: '203.0.113.5:40000', room_id: 3_000_000_001, room_key: 'ab'.repeat(32) };

export const RUNNING: SystemStatus = {
  rekordbox_running: true,
  rekordbox_pid: 4242,
  controller_detected: true,
  controller_name: 'DDJ-FLX4',
};

export function memory_storage(initial: Record<string, string> = {}): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (key) => data.get(key) ?? null,
    set: (key, value) => void data.set(key, value),
    remove: (key) => void data.delete(key),
  };
}

export const timers: Timers = {
  every(period_ms, tick) {
    const id = setInterval(tick, period_ms);
    return () => clearInterval(id);
  },
  after(delay_ms, fire) {
    const id = setTimeout(fire, delay_ms);
    return () => clearTimeout(id);
  },
};

export const clock: Clock = { now: () => Date.now(), precise: () => Date.now() };

export function stats(fields: Partial<SessionStats>): SessionStats {
  return { ...INITIAL_STATS, state: 'connected', ...fields };
}

export const RECORDING_PATH = 'C:\\Users\\dj\\Music\\Talvora\\2026-05-01 21-30 ABCD1234.flac';

export function recording(fields: Partial<RecordingStatus>): RecordingStatus {
  return { ...INITIAL_RECORDING, path: RECORDING_PATH, ...fields };
}

export function broadcast(fields: Partial<BroadcastStatus>): BroadcastStatus {
  return { ...INITIAL_BROADCAST, format: 'opus', url: 'http://radio.example.test:8000/live', ...fields };
}

// A report as the native side answers it during a session.
export const DIAGNOSTICS: DiagnosticsReport = {
  version: '0.5.5',
  os: { name: 'Windows 11 Pro 23H2', version: '10.0.22631.3007', build: 22631 },
  devices: [
    {
      name: 'DDJ-FLX4',
      is_digital: false,
      is_controller: true,
      format: { sample_rate: 44100, channels: 2, bits: 24, float: false },
      format_error: null,
    },
    { name: null, is_digital: false, is_controller: false, format: null, format_error: 'format not available' },
  ],
  devices_error: null,
  session: { relay: '203.0.113.5:40000', active: true, workers: 4 },
  capture: { state: 'capturing', pid: 4242, buffer_frames: 1056, reason: null },
  render: {
    state: 'playing',
    device: 'DDJ-FLX4',
    buffer_frames: 480,
    target_ms: 30,
    dry_runs: 1,
    cut_frames: 0,
    skipped_frames: 96,
    reason: null,
  },
  stats: { ...INITIAL_STATS, tx_frames: 1200, tx_db: -12.34, rx_frames: 1180, latency_ms: 23.46, state: 'connected' },
  recording: { recording: true, seconds: 61.2, dropped_blocks: 0, failed: false },
  lines: ["RT: MMCSS 'Pro Audio' registered", "RX render: 'DDJ-FLX4' abierto (WASAPI shared mode, buf=480frames)"],
};

export function fake_bridge() {
  return {
    check_status: vi.fn(async () => RUNNING),
    get_devices: vi.fn(async () => [
      { name: 'DDJ-FLX4', is_digital: false, is_controller: true },
      { name: 'Speakers', is_digital: false, is_controller: false },
    ]),
    get_rekordbox_versions: vi.fn(async () => [{ id: '6', label: 'rekordbox 6/7' }]),
    get_wasapi_mode: vi.fn(async (_version: string) => false),
    set_wasapi_mode: vi.fn(async (_shared: boolean, _version: string) => 'Shared mode activado'),
    start_b2b: vi.fn(async (_relay: string, _room: number, _device: string, _direct?: DirectOptions) => undefined),
    stop: vi.fn(async () => undefined),
    get_stats: vi.fn(async () => stats({})),
    start_recording: vi.fn(async (_room_code: string) => recording({ recording: true })),
    stop_recording: vi.fn(async () => recording({})),
    recording_status: vi.fn(async () => recording({ recording: true })),
    start_broadcast: vi.fn(async (_request: BroadcastRequest) => broadcast({ live: true, connected: true })),
    stop_broadcast: vi.fn(async () => broadcast({})),
    broadcast_status: vi.fn(async (_server?: BroadcastServer) => broadcast({ live: true, connected: true })),
    forget_broadcast_password: vi.fn(async (_server: BroadcastServer) => undefined),
    set_partner_level: vi.fn(async (_level: number, _muted: boolean) => undefined),
    diagnostics: vi.fn(async () => DIAGNOSTICS),
    app_version: vi.fn(async () => '0.5.5'),
    update_check: vi.fn(async () => null as Awaited<ReturnType<NativeBridge['update_check']>>),
    update_install: vi.fn(async () => undefined),
    app_restart: vi.fn(async () => undefined),
  } satisfies NativeBridge;
}

export function fake_room_client() {
  return {
    check_health: vi.fn(async (_addr: string) => true),
    ping_all: vi.fn(async () => ({ fra: 12, ams: null })),
    post_room: vi.fn(async (_addr: string) => ({ kind: 'grant' as const, grant: GRANT })),
    post_join: vi.fn(async (_addr: string, _code: string) => ({ kind: 'grant' as const, grant: GRANT })),
    get_room_status: vi.fn(
      async (_addr: string, _code: string): Promise<RoomStatusOutcome> => ({ kind: 'peers', peers: 1 }),
    ),
    delete_room: vi.fn((_addr: string, _code: string) => undefined),
  } satisfies RoomClient;
}

export interface Harness {
  panel: Panel;
  bridge: ReturnType<typeof fake_bridge>;
  rooms: ReturnType<typeof fake_room_client>;
  storage: ReturnType<typeof memory_storage>;
  clipboard: Clipboard & { write_text: ReturnType<typeof vi.fn> };
  log: Log & { error: ReturnType<typeof vi.fn> };
}

export function make_panel(stored: Record<string, string> = {}): Harness {
  const bridge = fake_bridge();
  const rooms = fake_room_client();
  const storage = memory_storage(stored);
  const clipboard = { write_text: vi.fn(async (_text: string) => undefined) };
  const log = { info: vi.fn(), error: vi.fn() };
  const panel = create_panel({
    bridge,
    room_client: () => rooms,
    servers: SERVERS,
    storage,
    clipboard,
    clock,
    timers,
    log,
  });
  return { panel, bridge, rooms, storage, clipboard, log };
}

// Lets every pending promise settle without moving the fake clock.
export async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

// A promise the test resolves by hand, to hold an answer back.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
