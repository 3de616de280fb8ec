// Shapes of the native side's answers, as the panel reads them.

export interface SystemStatus {
  rekordbox_running: boolean;
  rekordbox_pid: number | null;
  controller_detected: boolean;
  controller_name: string | null;
}

export interface AudioDeviceInfo {
  name: string;
  is_digital: boolean;
  is_controller: boolean;
}

export interface RekordboxVersion {
  id: string;
  label: string;
}

export interface SessionStats {
  tx_frames: number;
  tx_db: number;
  rx_frames: number;
  rx_db: number;
  latency_ms: number;
  fec: number;
  plc: number;
  state: string;
  // 'direct' or 'relay' (an older core sends neither: the relay), and the round trip on it.
  path?: string;
  rtt_ms?: number;
}

// An update offered by the shell's update check.
export interface OfferedUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

// The recording of the set: the running one, or the last one once it ended.
export interface RecordingStatus {
  recording: boolean;
  // '' until a recording was started.
  path: string;
  seconds: number;
  // Blocks of 10 ms lost because the disk did not keep up.
  dropped_blocks: number;
  // Why the last recording ended on its own (disk full, folder gone); null when it did not.
  error: string | null;
}

export type BroadcastFormat = 'opus' | 'mp3';

// What a remembered password is kept under: a server has one per mount and user.
export interface BroadcastServer {
  url: string;
  mount: string;
  user: string;
}

// What `start_broadcast` is given; `room_code` (left out when unknown) becomes the stream's title.
// Without `password` the one the system's secret store keeps for the server is used;
// `remember_password` has the store keep the typed one once the server took it.
export interface BroadcastRequest {
  url: string;
  mount: string;
  user: string;
  password?: string;
  remember_password: boolean;
  format: BroadcastFormat;
  bitrate: number;
  name: string;
  room_code?: string;
}

// The live broadcast: the running one, or the last one once it ended.
export interface BroadcastStatus {
  // Started and not ended: connected, or waiting to retry.
  live: boolean;
  // The server takes the stream now.
  connected: boolean;
  seconds: number;
  bytes_sent: number;
  // Blocks of 10 ms not sent: the server did not keep up, or the connection was down.
  dropped_blocks: number;
  reconnects: number;
  // The last failure: why it is retrying, or why it ended; null when none.
  error: string | null;
  // While retrying: when the next attempt is, in wall-clock ms since the epoch.
  next_attempt_ms: number | null;
  format: string;
  // Where listeners find it, without credentials.
  url: string;
  // Whether the system's secret store keeps a password for the server asked about (or just
  // started); absent when none was named. Never the password itself.
  password_saved?: boolean;
}

export type View = 'idle' | 'created' | 'joined' | 'connected';

export const INITIAL_STATUS: SystemStatus = {
  rekordbox_running: false,
  rekordbox_pid: null,
  controller_detected: false,
  controller_name: null,
};

export const INITIAL_STATS: SessionStats = {
  tx_frames: 0,
  tx_db: -90,
  rx_frames: 0,
  rx_db: -90,
  latency_ms: 0,
  fec: 0,
  plc: 0,
  state: 'disconnected',
};

export const INITIAL_RECORDING: RecordingStatus = {
  recording: false,
  path: '',
  seconds: 0,
  dropped_blocks: 0,
  error: null,
};

export const INITIAL_BROADCAST: BroadcastStatus = {
  live: false,
  connected: false,
  seconds: 0,
  bytes_sent: 0,
  dropped_blocks: 0,
  reconnects: 0,
  error: null,
  next_attempt_ms: null,
  format: '',
  url: '',
};

// The native side's diagnostics report (the `diagnostics` command); every text in it already had
// anything that looks like a credential masked.
export interface EndpointFormat {
  sample_rate: number;
  channels: number;
  bits: number;
  float: boolean;
}

export interface DiagnosticsReport {
  version: string;
  os: { name: string | null; version: string | null; build: number | null };
  devices: Array<{
    name: string | null;
    is_digital: boolean;
    is_controller: boolean;
    format: EndpointFormat | null;
    format_error: string | null;
  }>;
  devices_error: string | null;
  session: { relay: string; active: boolean; workers: number } | null;
  capture: { state: string; pid: number | null; buffer_frames: number | null; reason: string | null };
  render: {
    state: string;
    device: string | null;
    buffer_frames?: number | null;
    target_ms?: number;
    dry_runs?: number;
    cut_frames?: number;
    skipped_frames?: number;
    concealed_packets?: number;
    stand_ins?: number;
    reason: string | null;
  };
  stats: SessionStats;
  recording: { recording: boolean; seconds: number; dropped_blocks: number; failed: boolean };
  lines: string[];
}
