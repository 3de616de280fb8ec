import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { filter_room_code, own_audio_warning, STORAGE_FORCE_RELAY } from '../src/logic/panel';
import { text_for } from '../src/logic/texts';
import { INITIAL_STATS } from '../src/logic/types';
import {
  deferred,
  GRANT,
  make_panel,
  recording,
  RECORDING_PATH,
  RUNNING,
  settle,
  stats,
  type Harness,
} from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

async function with_rekordbox(h: Harness): Promise<Harness> {
  await h.panel.refresh_status();
  return h;
}

async function created(stored: Record<string, string> = {}): Promise<Harness> {
  const h = await with_rekordbox(make_panel(stored));
  await h.panel.create_room();
  expect(h.panel.state.view.value).toBe('created');
  return h;
}

async function connected(): Promise<Harness> {
  const h = await created();
  await h.panel.connect();
  expect(h.panel.state.view.value).toBe('connected');
  return h;
}

describe('start-up', () => {
  it.each([
    { case: 'one version, nothing stored', versions: ['6'], stored: undefined, chosen: '6', queried: '6' },
    { case: 'several, nothing stored', versions: ['6', '5'], stored: undefined, chosen: '6', queried: '6' },
    { case: 'stored id in the list', versions: ['6', '5'], stored: '5', chosen: '5', queried: '5' },
    { case: 'stored id not in the list', versions: ['6'], stored: '7', chosen: '7', queried: null },
    { case: 'no version installed', versions: [], stored: undefined, chosen: '', queried: null },
  ])('rekordbox version: $case', async ({ versions, stored, chosen, queried }) => {
    const h = make_panel(stored ? { talvora_rb_version: stored } : {});
    h.bridge.get_rekordbox_versions.mockResolvedValue(versions.map((id) => ({ id, label: `rekordbox ${id}` })));
    await h.panel.start();
    await settle();
    expect(h.panel.state.selected_rb_version.value).toBe(chosen);
    expect(h.storage.get('talvora_rb_version')).toBe(chosen === '' ? null : chosen);
    if (queried === null) expect(h.bridge.get_wasapi_mode).not.toHaveBeenCalled();
    else expect(h.bridge.get_wasapi_mode).toHaveBeenCalledWith(queried);
  });

  it('takes the offered update and the version, and ignores their failures', async () => {
    const h = make_panel();
    h.bridge.update_check.mockResolvedValue({ version: '0.6.0' });
    await h.panel.start();
    await settle();
    expect(h.panel.state.pending_update.value?.version).toBe('0.6.0');
    expect(h.panel.state.app_version.value).toBe('0.5.5');
    expect(h.panel.state.ping_ms.value).toEqual({ fra: 12, ams: null });

    const failing = make_panel();
    failing.bridge.get_rekordbox_versions.mockRejectedValue('boom');
    failing.bridge.update_check.mockRejectedValue('no network');
    failing.bridge.app_version.mockRejectedValue('nope');
    await failing.panel.start();
    await settle();
    expect(failing.bridge.update_check).toHaveBeenCalled();
    expect(failing.panel.state.pending_update.value).toBeNull();
    expect(failing.panel.state.app_version.value).toBe('');
    expect(failing.panel.state.error_text.value).toBe('');
  });

  it('polls the status every 3000 ms until the page goes away, keeping the last answer on failure', async () => {
    const h = make_panel();
    await h.panel.start();
    await settle();
    expect(h.bridge.check_status).toHaveBeenCalledTimes(1);
    expect(h.panel.state.status.value).toEqual(RUNNING);
    h.bridge.check_status.mockRejectedValue('scan failed');
    await vi.advanceTimersByTimeAsync(9000);
    expect(h.bridge.check_status).toHaveBeenCalledTimes(4);
    expect(h.panel.state.status.value).toEqual(RUNNING);
    h.panel.dispose();
    await vi.advanceTimersByTimeAsync(9000);
    expect(h.bridge.check_status).toHaveBeenCalledTimes(4);
  });

  it('picks only a device that is neither digital nor a controller, and only when none is chosen', async () => {
    const h = make_panel();
    h.bridge.get_devices.mockResolvedValue([
      { name: 'DDJ-400', is_digital: false, is_controller: true },
      { name: 'HDMI', is_digital: true, is_controller: false },
    ]);
    await h.panel.refresh_devices();
    expect(h.panel.state.selected_device.value).toBe('');
    h.bridge.get_devices.mockResolvedValue([
      { name: 'HDMI', is_digital: true, is_controller: false },
      { name: 'Speakers', is_digital: false, is_controller: false },
      { name: 'Headphones', is_digital: false, is_controller: false },
    ]);
    await h.panel.refresh_devices();
    expect(h.panel.state.selected_device.value).toBe('Speakers');
    h.panel.choose_device('Headphones');
    await h.panel.refresh_devices();
    expect(h.panel.state.selected_device.value).toBe('Headphones');
  });
});

describe('audio mode', () => {
  it.each([
    { answer: true, failure: null, shared: true, unsupported: false },
    { answer: null, failure: 'No se encontró WasapiExclusive en la configuración', shared: false, unsupported: true },
    { answer: null, failure: 'archivo no encontrado', shared: false, unsupported: false },
  ])('get_wasapi_mode answering $answer / failing with $failure', async ({ answer, failure, shared, unsupported }) => {
    const h = make_panel({ talvora_rb_version: '6' });
    h.panel.state.no_shared_support.value = true;
    if (failure === null) h.bridge.get_wasapi_mode.mockResolvedValue(answer!);
    else h.bridge.get_wasapi_mode.mockRejectedValue(failure);
    await h.panel.refresh_audio_mode();
    expect(h.panel.state.shared_active.value).toBe(shared);
    expect(h.panel.state.no_shared_support.value).toBe(unsupported);
  });

  it('switching shows the answer and refreshes the devices; a failure shows its text', async () => {
    const h = make_panel({ talvora_rb_version: '5' });
    h.panel.state.error_text.value = 'old';
    await h.panel.set_audio_mode(true);
    expect(h.bridge.set_wasapi_mode).toHaveBeenCalledWith(true, '5');
    expect(h.panel.state.shared_active.value).toBe(true);
    expect(h.panel.state.info_text.value).toBe('Shared mode activado');
    expect(h.panel.state.error_text.value).toBe('');
    expect(h.bridge.get_devices).toHaveBeenCalledTimes(1);

    h.bridge.set_wasapi_mode.mockRejectedValue('rekordbox está corriendo');
    await h.panel.set_audio_mode(false);
    expect(h.panel.state.shared_active.value).toBe(true);
    expect(h.panel.state.info_text.value).toBe('');
    expect(h.panel.state.error_text.value).toBe('rekordbox está corriendo');
  });
});

describe('create and join', () => {
  it('needs rekordbox and a reachable server before creating', async () => {
    const h = make_panel();
    await h.panel.create_room();
    expect(h.panel.state.error_text.value).toBe('Open rekordbox first');
    expect(h.panel.state.info_text.value).toBe('');
    expect(h.rooms.check_health).not.toHaveBeenCalled();

    await h.panel.refresh_status();
    h.rooms.check_health.mockResolvedValue(false);
    await h.panel.create_room();
    expect(h.panel.state.error_text.value).toBe('Cannot connect to server http://127.0.0.1:8787');
    expect(h.rooms.post_room).not.toHaveBeenCalled();
    expect(h.panel.state.view.value).toBe('idle');
  });

  it('creates a room on the chosen server and watches it', async () => {
    const h = await created({ talvora_server: 'rooms.elsewhere.test' });
    expect(h.rooms.check_health).toHaveBeenCalledWith('rooms.elsewhere.test');
    expect(h.rooms.post_room).toHaveBeenCalledWith('rooms.elsewhere.test');
    expect(h.bridge.get_devices).toHaveBeenCalled();
    expect(h.panel.state.room_code.value).toBe(GRANT.code);
    expect(h.panel.state.relay_addr.value).toBe(GRANT.relay_addr);
    expect(h.panel.state.room_id.value).toBe(GRANT.room_id);
    expect(h.panel.state.info_text.value).toBe('');
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.rooms.get_room_status).toHaveBeenCalledWith('rooms.elsewhere.test', GRANT.code);
  });

  it('shows a failed creation and stays idle', async () => {
    const h = await with_rekordbox(make_panel());
    h.rooms.post_room.mockResolvedValue({ kind: 'failure', text: 'Error: Error creating room' } as never);
    await h.panel.create_room();
    expect(h.panel.state.error_text.value).toBe('Error: Error creating room');
    expect(h.panel.state.view.value).toBe('idle');
  });

  it.each([
    { outcome: { kind: 'not_found' }, text: 'Room not found' },
    { outcome: { kind: 'full' }, text: 'Room full (2/2)' },
    { outcome: { kind: 'failure', text: 'Failed to fetch' }, text: 'Failed to fetch' },
  ])('a join answered $outcome.kind shows "$text" and stays idle', async ({ outcome, text }) => {
    const h = await with_rekordbox(make_panel());
    h.rooms.post_join.mockResolvedValue(outcome as never);
    h.panel.set_join_code('abcd1234');
    await h.panel.join_room();
    expect(h.rooms.post_join).toHaveBeenCalledWith('http://127.0.0.1:8787', 'ABCD1234');
    expect(h.panel.state.error_text.value).toBe(text);
    expect(h.panel.state.view.value).toBe('idle');
  });

  it.each([
    ['ABC123', 'en', 'Code must be 8 characters (2 missing)'],
    ['', 'es', 'El codigo debe ser de 8 caracteres (faltan 8)'],
  ])('refuses the code %j before asking the server, saying how much is missing', async (code, lang, message) => {
    const h = await with_rekordbox(make_panel({ talvora_lang: lang }));
    h.panel.set_join_code(code);
    await h.panel.join_room();
    expect(h.panel.state.error_text.value).toBe(message);
    expect(h.rooms.check_health).not.toHaveBeenCalled();
  });

  it('joins with the grant and runs no room watch', async () => {
    const h = await with_rekordbox(make_panel());
    h.panel.set_join_code('ABCD1234');
    await h.panel.join_room();
    expect(h.panel.state.view.value).toBe('joined');
    expect(h.panel.state.peer_joined.value).toBe(true);
    expect(h.panel.state.room_id.value).toBe(GRANT.room_id);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.rooms.get_room_status).not.toHaveBeenCalled();
  });

  it.each([
    ['ab-cd 12', 'ABCD12'],
    ['abcd1234', 'ABCD1234'],
    // What is pasted is cut at 8 characters before the filter.
    ['abcd-1234', 'ABCD123'],
    ['ÄBC-d12_34', 'BCD12'],
    ['', ''],
  ])('code field filter: %j becomes %j', (raw, code) => {
    expect(filter_room_code(raw)).toBe(code);
  });

  it('copying shows the feedback for 2000 ms and ignores a refused clipboard', async () => {
    const h = await created();
    h.clipboard.write_text.mockRejectedValue(new Error('denied'));
    h.panel.copy_code();
    expect(h.clipboard.write_text).toHaveBeenCalledWith(GRANT.code);
    expect(h.panel.state.code_copied.value).toBe(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.panel.state.code_copied.value).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.panel.state.code_copied.value).toBe(false);
    expect(h.panel.state.error_text.value).toBe('');
  });
});

describe('room watch', () => {
  it('gives up at the first tick after 300 000 ms and deletes the room', async () => {
    const h = await created();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(h.rooms.get_room_status).toHaveBeenCalledTimes(100);
    expect(h.panel.state.view.value).toBe('created');
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.rooms.get_room_status).toHaveBeenCalledTimes(100);
    expect(h.panel.state.view.value).toBe('idle');
    expect(h.panel.state.error_text.value).toBe('Room expired (5 min with no other DJ)');
    expect(h.rooms.delete_room).toHaveBeenCalledWith('http://127.0.0.1:8787', GRANT.code);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.rooms.get_room_status).toHaveBeenCalledTimes(100);
  });

  const PEERS_1 = { kind: 'peers', peers: 1 };
  it.each([
    { case: 'two failures then a success reset the count', answers: ['no_answer', 'failed_answer', PEERS_1, 'no_answer', 'failed_answer'], view: 'created', text: '' },
    { case: 'third failure an error answer', answers: ['no_answer', 'no_answer', 'failed_answer'], view: 'idle', text: 'Server connection error' },
    { case: 'third failure no answer', answers: ['failed_answer', 'failed_answer', 'no_answer'], view: 'idle', text: 'Cannot connect to server' },
    { case: 'an unreadable success answer counts once', answers: ['no_answer', 'no_answer', 'unreadable', 'failed_answer'], view: 'created', text: '' },
    { case: 'the room is gone', answers: ['not_found'], view: 'idle', text: 'Room not found' },
  ])('$case', async ({ answers, view, text }) => {
    const h = await created();
    for (const answer of answers) {
      h.rooms.get_room_status.mockResolvedValueOnce((typeof answer === 'string' ? { kind: answer } : answer) as never);
    }
    await vi.advanceTimersByTimeAsync(3000 * answers.length);
    expect(h.panel.state.view.value).toBe(view);
    expect(h.panel.state.error_text.value).toBe(text);
    expect(h.rooms.delete_room).not.toHaveBeenCalled();
    // The watch has stopped exactly when the view went back.
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.rooms.get_room_status).toHaveBeenCalledTimes(answers.length + (view === 'created' ? 1 : 0));
  });

  it('stops once the other DJ is in the room', async () => {
    const h = await created();
    h.rooms.get_room_status.mockResolvedValue({ kind: 'peers', peers: 2 } as never);
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.panel.state.peer_joined.value).toBe(true);
    await vi.advanceTimersByTimeAsync(9000);
    expect(h.rooms.get_room_status).toHaveBeenCalledTimes(1);
  });

  it('ignores a status answer that arrives after connecting', async () => {
    const h = await created();
    const late = deferred<never>();
    h.rooms.get_room_status.mockReturnValueOnce(late.promise);
    await vi.advanceTimersByTimeAsync(3000);
    await h.panel.connect();
    late.resolve({ kind: 'not_found' } as never);
    await settle();
    expect(h.panel.state.view.value).toBe('connected');
    expect(h.panel.state.error_text.value).toBe('');
  });
});

describe('connect and the session', () => {
  it('refuses to connect while rekordbox is closed, without storing that status', async () => {
    const h = await created();
    h.bridge.check_status.mockResolvedValueOnce({ ...RUNNING, rekordbox_running: false, rekordbox_pid: null });
    await h.panel.connect();
    expect(h.panel.state.error_text.value).toBe('Open rekordbox first');
    expect(h.panel.state.is_connecting.value).toBe(false);
    expect(h.panel.state.status.value.rekordbox_running).toBe(true);
    expect(h.bridge.start_b2b).not.toHaveBeenCalled();
  });

  it('shows a failing start and stays in the room view', async () => {
    const h = await created();
    h.bridge.start_b2b.mockRejectedValue('Ya hay una sesión activa');
    await h.panel.connect();
    expect(h.panel.state.error_text.value).toBe('Ya hay una sesión activa');
    expect(h.panel.state.view.value).toBe('created');
    expect(h.panel.state.is_connecting.value).toBe(false);
  });

  it('connects with the grant and the chosen device, stops the watch and polls every 500 ms', async () => {
    const h = await connected();
    expect(h.bridge.start_b2b).toHaveBeenCalledWith(GRANT.relay_addr, GRANT.room_id, 'Speakers', {
      room_key: GRANT.room_key,
      force_relay: false,
    });
    h.bridge.get_stats.mockResolvedValue(stats({ tx_frames: 500, rx_frames: 400 }));
    h.rooms.get_room_status.mockClear();
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.bridge.get_stats).toHaveBeenCalledTimes(6);
    // Only the watch for the other DJ leaving: once per 3000 ms.
    expect(h.rooms.get_room_status).toHaveBeenCalledTimes(1);
    expect(h.panel.state.stats.value.tx_frames).toBe(500);
  });

  it('remembers the choice to force the relay and starts the next session with it', async () => {
    const h = await with_rekordbox(make_panel());
    h.panel.set_force_relay(true);
    expect(h.storage.get(STORAGE_FORCE_RELAY)).toBe('1');
    await h.panel.create_room();
    await h.panel.connect();
    expect(h.bridge.start_b2b).toHaveBeenCalledWith(GRANT.relay_addr, GRANT.room_id, expect.any(String), {
      room_key: GRANT.room_key,
      force_relay: true,
    });
    expect(make_panel({ [STORAGE_FORCE_RELAY]: '1' }).panel.state.force_relay.value).toBe(true);
    expect(make_panel().panel.state.force_relay.value).toBe(false);
  });

  it('passes an empty device name when no device could be chosen', async () => {
    const h = await with_rekordbox(make_panel());
    h.bridge.get_devices.mockResolvedValue([{ name: 'DDJ-400', is_digital: false, is_controller: true }]);
    await h.panel.create_room();
    await h.panel.connect();
    expect(h.bridge.start_b2b).toHaveBeenCalledWith(GRANT.relay_addr, GRANT.room_id, '', expect.anything());
  });

  it('warns after 30 polls with the same received count, 0 included, and clears on a change', async () => {
    const h = await connected();
    h.bridge.get_stats.mockResolvedValue(stats({ rx_frames: 0 }));
    await vi.advanceTimersByTimeAsync(500 * 29);
    expect(h.panel.state.peer_lost.value).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.panel.state.peer_lost.value).toBe(true);

    h.bridge.get_stats.mockResolvedValue(stats({ rx_frames: 700 }));
    await vi.advanceTimersByTimeAsync(500);
    expect(h.panel.state.peer_lost.value).toBe(false);
    await vi.advanceTimersByTimeAsync(500 * 29);
    expect(h.panel.state.peer_lost.value).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.panel.state.peer_lost.value).toBe(true);

    h.bridge.get_stats.mockResolvedValue(stats({ rx_frames: 701 }));
    await vi.advanceTimersByTimeAsync(500);
    expect(h.panel.state.peer_lost.value).toBe(false);
  });

  it('keeps polling through failed polls and other states', async () => {
    const h = await connected();
    h.bridge.get_stats.mockResolvedValueOnce(stats({ tx_frames: 9, state: 'tx_error: Opus encoder init' }));
    h.bridge.get_stats.mockRejectedValueOnce('gone');
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.panel.state.view.value).toBe('connected');
    expect(h.panel.state.stats.value.tx_frames).toBe(9);
    expect(h.panel.state.error_text.value).toBe('');
  });

  it('a lost output device ends the session, deletes the room and keeps the text', async () => {
    const h = await connected();
    h.bridge.get_stats.mockResolvedValue(stats({ state: 'device_lost' }));
    await vi.advanceTimersByTimeAsync(500);
    expect(h.bridge.stop).toHaveBeenCalled();
    expect(h.panel.state.view.value).toBe('idle');
    expect(h.panel.state.error_text.value).toBe('Output device disconnected');
    expect(h.rooms.delete_room).toHaveBeenCalledWith('http://127.0.0.1:8787', GRANT.code);
    expect(h.panel.state.stats.value).toEqual(INITIAL_STATS);
    expect(h.panel.state.room_code.value).toBe('');
    const polls = h.bridge.get_stats.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.bridge.get_stats).toHaveBeenCalledTimes(polls);
  });

  it.each([
    ["rx_error: Device 'Auriculares' no encontrado", "Device 'Auriculares' no encontrado"],
    ['rx_error: initialize_client render falló (¿device en uso exclusivo?)',
      'initialize_client render falló (¿device en uso exclusivo?)'],
  ])('a receive side that failed (%s) shows why while the session goes on', async (state, shown) => {
    const h = await connected();
    h.bridge.get_stats.mockResolvedValue(stats({ state }));
    await vi.advanceTimersByTimeAsync(500);
    expect(h.panel.state.error_text.value).toBe(shown);
    expect(h.panel.state.view.value).toBe('connected');
    expect(h.bridge.stop).not.toHaveBeenCalled();
    h.bridge.get_stats.mockResolvedValue(stats({ state: 'connected' }));
    await vi.advanceTimersByTimeAsync(500);
    expect(h.panel.state.error_text.value).toBe('');
  });

  it('a failing stop leaves the session view as it was', async () => {
    const h = await connected();
    h.bridge.stop.mockRejectedValue('socket error (os error 10038)');
    await h.panel.end_session();
    expect(h.panel.state.view.value).toBe('connected');
    expect(h.panel.state.error_text.value).toBe('socket error (os error 10038)');
    expect(h.rooms.delete_room).not.toHaveBeenCalled();
  });

  it('cancel in a room view calls stop, deletes the room and keeps the grant values and messages', async () => {
    const h = await created();
    h.panel.state.error_text.value = 'kept';
    await h.panel.end_session();
    expect(h.bridge.stop).toHaveBeenCalled();
    expect(h.rooms.delete_room).toHaveBeenCalledWith('http://127.0.0.1:8787', GRANT.code);
    expect(h.panel.state.view.value).toBe('idle');
    expect(h.panel.state.error_text.value).toBe('kept');
    expect(h.panel.state.relay_addr.value).toBe(GRANT.relay_addr);
    expect(h.panel.state.room_id.value).toBe(GRANT.room_id);
    await vi.advanceTimersByTimeAsync(9000);
    expect(h.rooms.get_room_status).not.toHaveBeenCalled();
  });

  it('a failed reconnect stays connected with zeroed figures and no polling; disconnect still works', async () => {
    const h = await connected();
    h.bridge.get_stats.mockResolvedValue(stats({ tx_frames: 50, rx_frames: 40 }));
    await vi.advanceTimersByTimeAsync(500);
    h.bridge.stop.mockRejectedValueOnce('ignored');
    h.bridge.start_b2b.mockRejectedValueOnce('bind: address in use');
    await h.panel.reconnect();
    expect(h.panel.state.view.value).toBe('connected');
    expect(h.panel.state.error_text.value).toBe('bind: address in use');
    expect(h.panel.state.info_text.value).toBe('');
    expect(h.panel.state.stats.value).toEqual(INITIAL_STATS);
    expect(h.panel.state.is_connecting.value).toBe(false);
    const polls = h.bridge.get_stats.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.bridge.get_stats).toHaveBeenCalledTimes(polls);

    await h.panel.end_session();
    expect(h.panel.state.view.value).toBe('idle');
  });

  it('a successful reconnect says so and polls again', async () => {
    const h = await connected();
    h.panel.state.peer_lost.value = true;
    await h.panel.reconnect();
    expect(h.panel.state.info_text.value).toBe('Reconnected');
    expect(h.panel.state.peer_lost.value).toBe(false);
    expect(h.bridge.start_b2b).toHaveBeenCalledTimes(2);
    const polls = h.bridge.get_stats.mock.calls.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.bridge.get_stats).toHaveBeenCalledTimes(polls + 2);
  });

  it('drops a stats answer that arrives after the polling stopped', async () => {
    const h = await connected();
    const late = deferred<ReturnType<typeof stats>>();
    h.bridge.get_stats.mockReturnValueOnce(late.promise);
    await vi.advanceTimersByTimeAsync(500);
    h.bridge.start_b2b.mockRejectedValueOnce('no');
    await h.panel.reconnect();
    late.resolve(stats({ rx_frames: 999, state: 'device_lost' }));
    await settle();
    expect(h.panel.state.stats.value).toEqual(INITIAL_STATS);
    expect(h.panel.state.view.value).toBe('connected');
  });
});

describe('the other DJ leaving', () => {
  it('a room that no longer exists shows the peer-left state at the next watch tick', async () => {
    const h = await connected();
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.panel.state.peer_left.value).toBe(false);
    h.rooms.get_room_status.mockResolvedValue({ kind: 'not_found' });
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.panel.state.peer_left.value).toBe(true);
    expect(h.panel.state.view.value).toBe('connected');
    // The watch has done its work.
    const asked = h.rooms.get_room_status.mock.calls.length;
    await vi.advanceTimersByTimeAsync(9000);
    expect(h.rooms.get_room_status).toHaveBeenCalledTimes(asked);
  });

  it.each([{ kind: 'no_answer' as const }, { kind: 'failed_answer' as const }, { kind: 'peers' as const, peers: 1 }])(
    'a watch answer $kind leaves the session as it is',
    async (outcome) => {
      const h = await connected();
      h.rooms.get_room_status.mockResolvedValue(outcome);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(h.panel.state.peer_left.value).toBe(false);
      expect(h.panel.state.error_text.value).toBe('');
      expect(h.panel.state.view.value).toBe('connected');
    },
  );

  it('the joining side watches the room too, and disconnecting ends the watch', async () => {
    const h = await with_rekordbox(make_panel());
    h.panel.set_join_code(GRANT.code);
    await h.panel.join_room();
    await h.panel.connect();
    h.rooms.get_room_status.mockResolvedValue({ kind: 'not_found' });
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.panel.state.peer_left.value).toBe(true);
    await h.panel.end_session();
    expect(h.panel.state.peer_left.value).toBe(false);
  });

  it('reconnecting into a room that is gone says so and starts nothing', async () => {
    const h = await connected();
    h.panel.state.peer_lost.value = true;
    h.rooms.get_room_status.mockResolvedValue({ kind: 'not_found' });
    await h.panel.reconnect();
    expect(h.panel.state.error_text.value).toBe('The room no longer exists');
    expect(h.panel.state.info_text.value).toBe('');
    expect(h.panel.state.peer_left.value).toBe(true);
    expect(h.bridge.start_b2b).toHaveBeenCalledTimes(1);
    expect(h.panel.state.is_connecting.value).toBe(false);
    // Leaving clears what no longer holds.
    await h.panel.end_session();
    expect(h.panel.state.error_text.value).toBe('');
  });
});

describe('banners clear when they no longer hold', () => {
  it('"Reconnected" goes at disconnect and when the other DJ is missed again', async () => {
    const h = await connected();
    await h.panel.reconnect();
    expect(h.panel.state.info_text.value).toBe('Reconnected');
    h.bridge.get_stats.mockResolvedValue(stats({ rx_frames: 5 }));
    await vi.advanceTimersByTimeAsync(500 * 31);
    expect(h.panel.state.peer_lost.value).toBe(true);
    expect(h.panel.state.info_text.value).toBe('');

    await h.panel.reconnect();
    await h.panel.end_session();
    expect(h.panel.state.info_text.value).toBe('');
  });

  it('a server error goes when another server is chosen', async () => {
    const h = await with_rekordbox(make_panel());
    h.rooms.check_health.mockResolvedValue(false);
    await h.panel.create_room();
    expect(h.panel.state.error_text.value).toBe('Cannot connect to server http://127.0.0.1:8787');
    h.panel.choose_server('ams.example.test');
    expect(h.panel.state.error_text.value).toBe('');
  });

  it('"Open rekordbox first" goes once rekordbox runs', async () => {
    const h = make_panel();
    h.bridge.check_status.mockResolvedValue({ ...RUNNING, rekordbox_running: false, rekordbox_pid: null });
    await h.panel.refresh_status();
    await h.panel.create_room();
    expect(h.panel.state.error_text.value).toBe('Open rekordbox first');
    await h.panel.refresh_status();
    expect(h.panel.state.error_text.value).toBe('Open rekordbox first');
    h.bridge.check_status.mockResolvedValue(RUNNING);
    await h.panel.refresh_status();
    expect(h.panel.state.error_text.value).toBe('');
  });

  it('a refused code goes when the code is edited, other errors stay', async () => {
    const h = await with_rekordbox(make_panel());
    h.rooms.post_join.mockResolvedValue({ kind: 'not_found' } as never);
    h.panel.set_join_code('ZZZZ9999');
    await h.panel.join_room();
    expect(h.panel.state.error_text.value).toBe('Room not found');
    h.panel.set_join_code('ZZZZ9999');  // nothing changed
    expect(h.panel.state.error_text.value).toBe('Room not found');
    h.panel.set_join_code('ZZZZ999');
    expect(h.panel.state.error_text.value).toBe('');

    h.rooms.check_health.mockResolvedValue(false);
    h.panel.set_join_code('ZZZZ9998');
    await h.panel.join_room();
    h.panel.set_join_code('ZZZZ999');
    expect(h.panel.state.error_text.value).toBe('Cannot connect to server http://127.0.0.1:8787');
  });

  it('a lost output device stays in view after returning to idle', async () => {
    const h = await connected();
    h.bridge.get_stats.mockResolvedValue(stats({ state: 'device_lost' }));
    await vi.advanceTimersByTimeAsync(500);
    h.panel.choose_server('ams.example.test');
    await h.panel.refresh_status();
    expect(h.panel.state.error_text.value).toBe('Output device disconnected');
  });
});

describe('own audio and output', () => {
  it.each([
    ['connected', 'en', ''],
    ['tx_error: rekordbox no está corriendo', 'en', 'Your audio is not being sent: rekordbox is not open'],
    ['tx_error: rekordbox no está corriendo', 'es', 'Tu audio no se esta enviando: rekordbox no esta abierto'],
    ['tx_error: Opus encoder init', 'en', 'Your audio is not being sent: Opus encoder init'],
    ['rx_error: Opus decoder init', 'en', ''],
  ])('state %j in %s warns %j', (session_state, lang, warning) => {
    expect(own_audio_warning(session_state, (key) => text_for(lang, key))).toBe(warning);
  });

  it('stores the chosen output and picks it again when it is listed', async () => {
    const h = make_panel();
    h.panel.choose_device('DDJ-FLX4');
    expect(h.storage.data.get('talvora_device')).toBe('DDJ-FLX4');

    const again = make_panel({ talvora_device: 'DDJ-FLX4' });
    await again.panel.refresh_devices();
    expect(again.panel.state.selected_device.value).toBe('DDJ-FLX4');

    // A stored output that is not plugged in: the usual first choice.
    const unplugged = make_panel({ talvora_device: 'USB Headphones' });
    await unplugged.panel.refresh_devices();
    expect(unplugged.panel.state.selected_device.value).toBe('Speakers');
  });
});

describe('recording', () => {
  async function recording_now(): Promise<Harness> {
    const h = await connected();
    await h.panel.toggle_recording();
    expect(h.panel.state.recording.value.recording).toBe(true);
    return h;
  }

  it('records under the room code, polls the time with the figures, and stop shows where it was saved', async () => {
    const h = await connected();
    await vi.advanceTimersByTimeAsync(1000);
    // Nothing is asked about a recording that is not running.
    expect(h.bridge.recording_status).not.toHaveBeenCalled();

    await h.panel.toggle_recording();
    expect(h.bridge.start_recording).toHaveBeenCalledWith(GRANT.code);
    h.bridge.recording_status.mockResolvedValue(recording({ recording: true, seconds: 75, dropped_blocks: 3 }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.bridge.recording_status).toHaveBeenCalledTimes(2);
    expect(h.panel.state.recording.value).toMatchObject({ seconds: 75, dropped_blocks: 3 });

    h.bridge.stop_recording.mockResolvedValue(recording({ seconds: 76 }));
    await h.panel.toggle_recording();
    expect(h.panel.state.recording.value).toEqual(recording({ seconds: 76 }));
    expect(h.panel.state.recording_error.value).toBe('');
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.bridge.recording_status).toHaveBeenCalledTimes(2);
    expect(h.bridge.stop).not.toHaveBeenCalled();
  });

  it('a failed start shows why, in the language shown, and the session goes on', async () => {
    const h = await connected();
    h.panel.choose_lang('es');
    h.bridge.start_recording.mockRejectedValue('Access is denied. (os error 5)');
    await h.panel.toggle_recording();
    expect(h.panel.state.recording_error.value).toBe('La grabacion no empezo: Access is denied. (os error 5)');
    expect(h.panel.state.recording_busy.value).toBe(false);
    expect(h.panel.state.recording.value.recording).toBe(false);
    expect(h.panel.state.view.value).toBe('connected');
    expect(h.panel.state.error_text.value).toBe('');
    const polls = h.bridge.get_stats.mock.calls.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.bridge.get_stats).toHaveBeenCalledTimes(polls + 2);
    expect(h.bridge.recording_status).not.toHaveBeenCalled();

    // The next try starts clean.
    h.bridge.start_recording.mockResolvedValue(recording({ recording: true }));
    await h.panel.toggle_recording();
    expect(h.panel.state.recording_error.value).toBe('');
  });

  it.each([
    {
      case: 'it stops on its own (disk full)',
      end: async (h: Harness) => {
        h.bridge.recording_status.mockResolvedValue(recording({ error: 'disk full (os error 112)' }));
        await vi.advanceTimersByTimeAsync(500);
      },
      error: 'Recording stopped: disk full (os error 112)',
      view: 'connected',
    },
    {
      case: 'the file cannot be finished',
      end: async (h: Harness) => {
        h.bridge.stop_recording.mockResolvedValue(recording({ error: 'folder gone' }));
        await h.panel.toggle_recording();
      },
      error: 'Recording could not be finished: folder gone',
      view: 'connected',
    },
    {
      case: 'the session is disconnected',
      end: async (h: Harness) => {
        h.bridge.recording_status.mockResolvedValue(recording({ seconds: 30 }));
        await h.panel.end_session();
        await settle();
      },
      error: '',
      view: 'idle',
    },
    {
      case: 'the output device is lost',
      end: async (h: Harness) => {
        h.bridge.get_stats.mockResolvedValue(stats({ state: 'device_lost' }));
        h.bridge.recording_status.mockResolvedValue(recording({ seconds: 30 }));
        await vi.advanceTimersByTimeAsync(500);
      },
      error: '',
      view: 'idle',
    },
    {
      case: 'the session is started anew',
      end: async (h: Harness) => {
        h.bridge.recording_status.mockResolvedValue(recording({ seconds: 30 }));
        await h.panel.reconnect();
        await settle();
      },
      error: '',
      view: 'connected',
    },
  ])('when $case, the panel shows the end and stops asking', async ({ end, error, view }) => {
    const h = await recording_now();
    await end(h);
    expect(h.panel.state.recording.value.recording).toBe(false);
    expect(h.panel.state.recording.value.path).toBe(RECORDING_PATH);
    expect(h.panel.state.recording_error.value).toBe(error);
    expect(h.panel.state.view.value).toBe(view);
    const asked = h.bridge.recording_status.mock.calls.length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.bridge.recording_status).toHaveBeenCalledTimes(asked);
  });

  it('disconnecting waits on no recording call; the saved path comes in later', async () => {
    const h = await recording_now();
    const hanging = deferred<ReturnType<typeof recording>>();
    const saved = deferred<ReturnType<typeof recording>>();
    h.bridge.recording_status.mockReturnValueOnce(hanging.promise).mockReturnValueOnce(saved.promise);
    await vi.advanceTimersByTimeAsync(500);
    await h.panel.end_session();
    expect(h.panel.state.view.value).toBe('idle');
    expect(h.bridge.recording_status).toHaveBeenCalledTimes(2);
    saved.resolve(recording({ seconds: 30 }));
    await settle();
    expect(h.panel.state.recording.value).toEqual(recording({ seconds: 30 }));
    // The poll still hanging when the session ended is not the one that counts.
    hanging.resolve(recording({ recording: true, seconds: 29 }));
    await settle();
    expect(h.panel.state.recording.value).toEqual(recording({ seconds: 30 }));
  });

  it('a status answer sent before a stop does not bring the recording back', async () => {
    const h = await recording_now();
    const late = deferred<ReturnType<typeof recording>>();
    h.bridge.recording_status.mockReturnValueOnce(late.promise);
    await vi.advanceTimersByTimeAsync(500);
    await h.panel.toggle_recording();
    late.resolve(recording({ recording: true, seconds: 9 }));
    await settle();
    expect(h.panel.state.recording.value).toEqual(recording({}));
  });

  it.each([
    { case: 'disconnected', end: (h: Harness) => h.panel.end_session(), status: recording({ seconds: 2 }), error: '' },
    {
      case: 'started anew',
      end: (h: Harness) => h.panel.reconnect(),
      status: recording({ error: 'folder gone' }),
      error: 'Recording stopped: folder gone',
    },
  ])('a start answering after the session was $case reads the ended recording once', async ({ end, status, error }) => {
    const h = await connected();
    const started = deferred<ReturnType<typeof recording>>();
    h.bridge.start_recording.mockReturnValueOnce(started.promise);
    const start = h.panel.toggle_recording();
    await end(h);
    h.bridge.recording_status.mockResolvedValue(status);
    started.resolve(recording({ recording: true }));
    await start;
    expect(h.panel.state.recording.value.recording).toBe(false);
    await settle();
    expect(h.bridge.recording_status).toHaveBeenCalledTimes(1);
    expect(h.panel.state.recording.value).toEqual(status);
    expect(h.panel.state.recording_error.value).toBe(error);
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.bridge.recording_status).toHaveBeenCalledTimes(1);
  });

  it('ignores the button while a start is under way', async () => {
    const h = await connected();
    const started = deferred<ReturnType<typeof recording>>();
    h.bridge.start_recording.mockReturnValueOnce(started.promise);
    const first = h.panel.toggle_recording();
    expect(h.panel.state.recording_busy.value).toBe(true);
    await h.panel.toggle_recording();
    expect(h.bridge.start_recording).toHaveBeenCalledTimes(1);
    expect(h.bridge.stop_recording).not.toHaveBeenCalled();
    started.resolve(recording({ recording: true }));
    await first;
    expect(h.panel.state.recording_busy.value).toBe(false);
  });
});

describe('partner level', () => {
  it.each<{ stored: Record<string, string>; level: number; muted: boolean }>([
    { stored: {}, level: 1, muted: false },
    { stored: { talvora_partner_level: '0.35', talvora_partner_muted: '1' }, level: 0.35, muted: true },
    // Silence is a level like any other.
    { stored: { talvora_partner_level: '0', talvora_partner_muted: '0' }, level: 0, muted: false },
    { stored: { talvora_partner_level: '1.5' }, level: 1, muted: false },
    { stored: { talvora_partner_level: '-0.1' }, level: 1, muted: false },
    { stored: { talvora_partner_level: 'loud' }, level: 1, muted: false },
    { stored: { talvora_partner_level: '' }, level: 1, muted: false },
  ])('stored $stored: starts at $level, muted $muted, and says so once', async ({ stored, level, muted }) => {
    const h = make_panel(stored);
    expect(h.panel.state.partner_level.value).toBe(level);
    expect(h.panel.state.partner_muted.value).toBe(muted);
    await h.panel.start();
    await settle();
    expect(h.bridge.set_partner_level.mock.calls).toEqual([[level, muted]]);
  });

  it('remembers the choice across runs and sends it again when a session starts', async () => {
    const h = make_panel();
    h.panel.set_partner_level(0.42);
    h.panel.set_partner_muted(true);
    h.panel.set_partner_level(7);
    await settle();
    expect(h.storage.data.get('talvora_partner_level')).toBe('1');
    expect(h.storage.data.get('talvora_partner_muted')).toBe('1');
    h.panel.set_partner_level(0.42);

    const again = make_panel(Object.fromEntries(h.storage.data));
    expect(again.panel.state.partner_level.value).toBe(0.42);
    expect(again.panel.state.partner_muted.value).toBe(true);
    await again.panel.refresh_status();
    await again.panel.create_room();
    await again.panel.connect();
    await again.panel.reconnect();
    await settle();
    expect(again.bridge.set_partner_level.mock.calls).toEqual([
      [0.42, true],
      [0.42, true],
    ]);
  });

  it('sends one call at a time, then only the latest value, also after a refusal', async () => {
    const h = make_panel();
    const first = deferred<undefined>();
    h.bridge.set_partner_level.mockReturnValueOnce(first.promise);
    h.panel.set_partner_level(0.9);
    h.panel.set_partner_level(0.8);
    h.panel.set_partner_level(0.7);
    h.panel.set_partner_muted(true);
    await settle();
    expect(h.bridge.set_partner_level.mock.calls).toEqual([[0.9, false]]);
    first.reject('level out of range');
    await settle();
    expect(h.log.error).toHaveBeenCalledWith('Partner level refused:', 'level out of range');
    expect(h.bridge.set_partner_level.mock.calls).toEqual([
      [0.9, false],
      [0.7, true],
    ]);
    await settle();
    expect(h.bridge.set_partner_level).toHaveBeenCalledTimes(2);
    // A non-number from the slider changes nothing.
    h.panel.set_partner_level(Number.NaN);
    expect(h.panel.state.partner_level.value).toBe(0.7);
  });
});

describe('update', () => {
  it('installs and restarts in the language shown; a failure is logged, kept and offers the update again', async () => {
    const h = make_panel();
    h.panel.choose_lang('es');
    h.panel.state.pending_update.value = { version: '0.6.0' };
    const install = deferred<undefined>();
    h.bridge.update_install.mockReturnValueOnce(install.promise);
    const running = h.panel.install_update();
    expect(h.panel.state.is_updating.value).toBe(true);
    install.resolve(undefined);
    await running;
    expect(h.bridge.update_install).toHaveBeenCalledWith('es');
    expect(h.bridge.app_restart).toHaveBeenCalledWith('es');

    h.bridge.update_install.mockRejectedValueOnce('la firma de la actualización no corresponde al archivo');
    await h.panel.install_update();
    expect(h.log.error).toHaveBeenCalledWith('Update failed:', 'la firma de la actualización no corresponde al archivo');
    expect(h.panel.state.update_error.value).toBe('la firma de la actualización no corresponde al archivo');
    expect(h.panel.state.is_updating.value).toBe(false);
    expect(h.panel.state.pending_update.value?.version).toBe('0.6.0');
    expect(h.bridge.app_restart).toHaveBeenCalledTimes(1);

    // The next try clears the last failure while it runs.
    const retry = deferred<undefined>();
    h.bridge.update_install.mockReturnValueOnce(retry.promise);
    const again = h.panel.install_update();
    expect(h.panel.state.update_error.value).toBe('');
    retry.resolve(undefined);
    await again;

    // A failed restart is a failed update too.
    h.bridge.app_restart.mockRejectedValueOnce('no se pudo iniciar el instalador');
    await h.panel.install_update();
    expect(h.panel.state.update_error.value).toBe('no se pudo iniciar el instalador');
  });
});

describe('choices and language', () => {
  it('stores the language, the server (only while idle) and the version', async () => {
    const h = make_panel();
    h.panel.choose_lang('es');
    h.panel.choose_server('lon.example.test');
    await h.panel.choose_rb_version('5');
    expect(Object.fromEntries(h.storage.data)).toEqual({
      talvora_lang: 'es',
      talvora_server: 'lon.example.test',
      talvora_rb_version: '5',
    });
    expect(h.bridge.get_wasapi_mode).toHaveBeenCalledWith('5');

    await h.panel.refresh_status();
    await h.panel.create_room();
    h.panel.choose_server('nyc.example.test');
    expect(h.panel.state.selected_server.value).toBe('lon.example.test');
  });

  it('starts in English with the first server when nothing is stored, and in Spanish for an unknown language', () => {
    const fresh = make_panel();
    expect(fresh.panel.state.lang.value).toBe('en');
    expect(fresh.panel.state.selected_server.value).toBe('http://127.0.0.1:8787');
    expect(fresh.panel.text('join')).toBe('Join');
    const unknown = make_panel({ talvora_lang: 'fr' });
    expect(unknown.panel.text('join')).toBe('Unirse');
  });

  it('looks a message up when it is set, not when the language changes', async () => {
    const h = make_panel();
    await h.panel.create_room();
    h.panel.choose_lang('es');
    expect(h.panel.state.error_text.value).toBe('Open rekordbox first');
    await h.panel.create_room();
    expect(h.panel.state.error_text.value).toBe('Abre rekordbox primero');
  });

  it('moves the former keys before reading the stored choices', () => {
    const h = make_panel({ merovix_lang: 'es', merovix_server: 'old.example.test' });
    expect(h.panel.state.lang.value).toBe('es');
    expect(h.panel.state.selected_server.value).toBe('old.example.test');
  });
});
