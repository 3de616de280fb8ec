// The one way the page reaches the native side: the window injects `window.__TALVORA__.invoke`, which
// resolves with a command's JSON result or rejects with its error text.
import type { NativeBridge } from './logic/ports';

export interface BridgeTransport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __TALVORA__?: BridgeTransport;
  }
}

export const NO_TRANSPORT_TEXT = 'native bridge unavailable';

// Rejections always carry a plain text, whatever form the transport used.
function as_text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function create_native_bridge(transport: BridgeTransport | undefined): NativeBridge {
  function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!transport) return Promise.reject(NO_TRANSPORT_TEXT);
    try {
      return transport.invoke(name, args).then(
        (result) => result as T,
        (reason: unknown) => Promise.reject(as_text(reason)),
      );
    } catch (error) {
      return Promise.reject(as_text(error));
    }
  }

  return {
    check_status: () => call('check_status'),
    get_devices: () => call('get_devices'),
    get_rekordbox_versions: () => call('get_rekordbox_versions'),
    get_wasapi_mode: (version) => call('get_wasapi_mode', { version }),
    set_wasapi_mode: (shared, version) => call('set_wasapi_mode', { shared, version }),
    start_b2b: (relay, room, device, direct) =>
      call('start_b2b', {
        relay,
        room,
        device,
        ...(direct && direct.room_key !== '' ? { room_key: direct.room_key } : {}),
        ...(direct ? { force_relay: direct.force_relay } : {}),
      }),
    stop: () => call('stop'),
    get_stats: () => call('get_stats'),
    start_recording: (room_code) => call('start_recording', { room_code }),
    stop_recording: () => call('stop_recording'),
    recording_status: () => call('recording_status'),
    start_broadcast: (request) => call('start_broadcast', { ...request }),
    stop_broadcast: () => call('stop_broadcast'),
    broadcast_status: (server) => call('broadcast_status', server ? { ...server } : undefined),
    forget_broadcast_password: (server) => call('forget_broadcast_password', { ...server }),
    set_partner_level: (level, muted) => call('set_partner_level', { level, muted }),
    diagnostics: () => call('diagnostics'),
    app_version: () => call('app_version'),
    update_check: () => call('update_check'),
    update_install: (lang) => call('update_install', { lang }),
    app_restart: (lang) => call('app_restart', { lang }),
  };
}
