// @vitest-environment happy-dom
import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecordingStatus, View } from '../src/logic/types';
import { App } from '../src/view/App';
import { LevelMeter, meter_reading } from '../src/view/level-meter';
import { broadcast, GRANT, make_panel, recording, RECORDING_PATH, RUNNING, type Harness } from './fakes';

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
});

const redraw = () => new Promise((done) => setTimeout(done, 0));

async function shown(h: Harness): Promise<Harness> {
  render(<App panel={h.panel} />, root);
  await redraw();
  return h;
}

function find<T extends Element = HTMLElement>(selector: string): T {
  const element = root.querySelector<T>(selector);
  if (!element) throw new Error(`${selector} not shown`);
  return element;
}

const texts = (selector: string) => [...root.querySelectorAll(selector)].map((element) => element.textContent);

describe('LevelMeter', () => {
  it.each([
    { level: -90, width: 0, word: 'sil', colour: '#555' },
    { level: -60, width: 0, word: 'sil', colour: '#555' },
    { level: -50, width: (10 / 60) * 100, word: 'sil', colour: '#555' },
    { level: -49.9, width: (10.1 / 60) * 100, word: 'low', colour: '#ff4' },
    { level: -20, width: (40 / 60) * 100, word: 'low', colour: '#ff4' },
    { level: -6, width: 90, word: 'OK', colour: '#4f4' },
    { level: -5.9, width: (54.1 / 60) * 100, word: 'CLIP', colour: '#f44' },
    { level: 3, width: 100, word: 'CLIP', colour: '#f44' },
  ])('$level dBFS: $word', ({ level, width, word, colour }) => {
    const reading = meter_reading(level);
    expect(reading.width).toBeCloseTo(width, 6);
    expect(reading).toMatchObject({ word, colour });
  });

  it('shows the reading with one decimal', async () => {
    render(<LevelMeter label="CAP" level={-6} />, root);
    expect(find('.meter-label').textContent).toBe('CAP');
    expect(find('.meter-db').textContent).toBe('-6.0 dBFS [OK]');
    expect(find('.meter-fill').style.transform).toBe('scaleX(0.9)');
  });
});

describe('window content', () => {
  it('offers the server choice and the ping button only while idle', async () => {
    const h = await shown(make_panel());
    h.panel.state.ping_ms.value = { fra: 12, ams: null };
    await redraw();
    expect(texts('.server-select option')).toEqual([
      'Frankfurt, Germany (12ms)',
      'Amsterdam, Netherlands (offline)',
      'London, UK (...)',
      'New York, USA (...)',
      'Santiago, Chile (...)',
    ]);
    expect(find<HTMLSelectElement>('.server-select').disabled).toBe(false);
    expect(find('.btn-ping').title).toBe('Refresh ping');
    for (const view of ['created', 'joined', 'connected'] as View[]) {
      h.panel.state.view.value = view;
      await redraw();
      expect(find<HTMLSelectElement>('.server-select').disabled).toBe(true);
      expect(root.querySelector('.btn-ping')).toBeNull();
    }
  });

  it('shows one installed version as a row, several as a selector on the stored choice', async () => {
    const h = await shown(make_panel({ talvora_rb_version: '5' }));
    h.panel.state.rb_versions.value = [{ id: '6', label: 'rekordbox 6/7' }];
    await redraw();
    expect(root.querySelector('.rb-version-select')).toBeNull();
    expect(texts('.system-status .status-row')).toContain('rekordbox 6/7');
    h.panel.state.rb_versions.value = [
      { id: '6', label: 'rekordbox 6/7' },
      { id: '5', label: 'rekordbox 5' },
    ];
    await redraw();
    expect(find<HTMLSelectElement>('.rb-version-select').value).toBe('5');
  });

  it.each([
    { case: 'exclusive, rekordbox closed', running: false, shared: false, unsupported: false, dot: 'yellow', button: '.btn-wasapi', hint: 'Allows hearing the other DJ through the controller' },
    { case: 'exclusive, rekordbox open', running: true, shared: false, unsupported: false, dot: 'yellow', button: '.btn-wasapi', hint: 'Close rekordbox to enable' },
    { case: 'shared, rekordbox open', running: true, shared: true, unsupported: false, dot: 'green', button: '.btn-wasapi-off', hint: 'Close rekordbox to change' },
    { case: 'shared, rekordbox closed', running: false, shared: true, unsupported: false, dot: 'green', button: '.btn-wasapi-off', hint: null },
    { case: 'no shared mode support', running: true, shared: true, unsupported: true, dot: 'red', button: null, hint: null },
  ])('controller rows: $case', async ({ running, shared, unsupported, dot, button, hint }) => {
    const h = await shown(make_panel());
    h.panel.state.status.value = { ...RUNNING, rekordbox_running: running, rekordbox_pid: running ? 4242 : null };
    h.panel.state.shared_active.value = shared;
    h.panel.state.no_shared_support.value = unsupported;
    await redraw();
    const row = [...root.querySelectorAll('.status-row')].find((r) => r.textContent?.startsWith('DDJ-FLX4'))!;
    expect(row.querySelector('.dot')!.className).toBe(`dot ${dot}`);
    expect(row.textContent).toBe(unsupported ? 'DDJ-FLX4 ' : `DDJ-FLX4 ${shared ? '(shared mode)' : '(exclusive mode)'}`);
    expect(root.querySelectorAll('.btn-wasapi, .btn-wasapi-off')).toHaveLength(button ? 1 : 0);
    if (button) expect(find<HTMLButtonElement>(button).disabled).toBe(running);
    expect(texts('.wasapi-toggle .hint')).toEqual(hint ? [hint] : []);
    expect(texts('.hint.warning')).toEqual(unsupported ? ['This version does not support shared mode'] : []);
  });

  it('lists plain devices, then controllers, then digital outputs; a device may be in both groups', async () => {
    const h = await shown(make_panel());
    h.panel.state.view.value = 'joined';
    h.panel.state.devices.value = [
      { name: 'HDMI', is_digital: true, is_controller: false },
      { name: 'DDJ-FLX10', is_digital: true, is_controller: true },
      { name: 'Speakers', is_digital: false, is_controller: false },
      { name: 'DDJ-400', is_digital: false, is_controller: true },
    ];
    h.panel.state.selected_device.value = 'DDJ-400';
    await redraw();
    const select = find<HTMLSelectElement>('.device-select');
    const layout = [...select.children].map((child) =>
      child.tagName === 'OPTGROUP'
        ? { [(child as HTMLOptGroupElement).label]: [...child.children].map((option) => option.textContent) }
        : child.textContent,
    );
    expect(layout).toEqual([
      'Speakers',
      { 'Controller (requires shared mode)': ['DDJ-FLX10', 'DDJ-400'] },
      { 'Digital / HDMI': ['HDMI', 'DDJ-FLX10'] },
    ]);
    expect(select.value).toBe('DDJ-400');
  });

  it('joins only with eight characters while rekordbox runs, and writes the filtered code back', async () => {
    const h = await shown(make_panel());
    const input = find<HTMLInputElement>('.code-input');
    expect(input.placeholder).toBe('ABCD1234');
    expect(input.maxLength).toBe(8);
    input.value = 'ab-cd-12';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await redraw();
    expect(input.value).toBe('ABCD12');
    input.value = 'ABCD12-';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    expect(input.value).toBe('ABCD12');
    input.value = 'ABCD1234';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await redraw();
    expect(find<HTMLButtonElement>('.btn-join').disabled).toBe(true);
    expect(texts('.hint.center')).toEqual(['Open rekordbox to continue']);
    h.panel.state.status.value = RUNNING;
    await redraw();
    expect(find<HTMLButtonElement>('.btn-join').disabled).toBe(false);
    expect(find<HTMLButtonElement>('.btn-create').disabled).toBe(false);
    expect(root.querySelector('.hint.center')).toBeNull();
  });

  it('shows the connected figures, the room tag and the peer warning', async () => {
    const h = await shown(make_panel());
    h.panel.state.room_code.value = GRANT.code;
    h.panel.state.view.value = 'connected';
    h.panel.state.stats.value = {
      tx_frames: 1234567,
      tx_db: -12.34,
      rx_frames: 1200,
      rx_db: -90,
      latency_ms: 23,
      fec: 4,
      plc: 17,
      state: 'connected',
      path: 'direct',
      rtt_ms: 8.25,
    };
    h.panel.state.peer_lost.value = true;
    await redraw();
    expect(find('.room-tag').textContent).toBe('Room ABCD1234');
    expect(texts('.stat-line')).toEqual([
      `${(1234567).toLocaleString()} frames sent`,
      `${(1200).toLocaleString()} frames | lat 23.0ms | FEC 4 | PLC 17`,
    ]);
    // The path shares the partner's heading: the connected view has no line to spare at 520x700.
    expect(find('.path-tag').textContent).toBe('Path: direct | round trip 8.3ms');
    expect(texts('.meter-db')).toEqual(['-12.3 dBFS [OK]', '-90.0 dBFS [sil]']);
    expect(find('.warning').textContent).toBe('The other DJ seems disconnected' + 'Reconnect');
  });

  // That the selector then shows no choice is checked in the browser test.
  it('follows the language at once, Spanish for an unknown one', async () => {
    const h = await shown(make_panel({ talvora_lang: 'de' }));
    expect(find('.subtitle').textContent).toBe('DJ B2B Remoto');
    h.panel.choose_lang('en');
    await redraw();
    expect(find<HTMLSelectElement>('.lang-select').value).toBe('en');
    expect(find('.subtitle').textContent).toBe('Remote DJ B2B');
  });

  it('shows the update offer, and only the updating text while installing', async () => {
    const h = await shown(make_panel());
    expect(root.querySelector('.update-banner')).toBeNull();
    h.panel.state.pending_update.value = { version: '0.6.0' };
    await redraw();
    expect(find('.update-text').textContent).toBe('New version available (v0.6.0)');
    expect(find('.btn-update').textContent).toBe('Update');
    h.panel.state.is_updating.value = true;
    await redraw();
    expect(find('.update-text').textContent).toBe('Updating...');
    expect(root.querySelector('.btn-update')).toBeNull();
  });

  it('shows the release notes as plain text, and why an install failed in the language shown', async () => {
    const h = await shown(make_panel());
    h.panel.state.pending_update.value = {
      version: '0.6.0',
      body: '<img src=x onerror="window.hit=1"><b>Fixes</b>\nfaster start',
    };
    await redraw();
    const notes = find('.update-notes');
    expect(notes.textContent).toBe('<img src=x onerror="window.hit=1"><b>Fixes</b>\nfaster start');
    expect(notes.children).toHaveLength(0);
    expect(root.querySelector('.update-error')).toBeNull();

    h.bridge.update_install.mockRejectedValueOnce('this copy was not installed per user: /usr/bin/talvora');
    await h.panel.install_update();
    await redraw();
    expect(find('.update-error').textContent).toBe(
      'Update failed: this copy was not installed per user: /usr/bin/talvora',
    );
    expect(find('.btn-update').textContent).toBe('Update');
    h.panel.choose_lang('es');
    await redraw();
    expect(find('.update-error').textContent).toMatch(/^No se pudo actualizar: /);

    // The views of a set keep their room for it: the notes show while idle only.
    h.panel.state.view.value = 'created';
    await redraw();
    expect(root.querySelector('.update-notes')).toBeNull();
    expect(find('.update-error').textContent).toMatch(/^No se pudo actualizar: /);
    h.panel.state.view.value = 'idle';

    // Without notes there is no notes line.
    h.panel.state.pending_update.value = { version: '0.6.1', body: null };
    await redraw();
    expect(root.querySelector('.update-notes')).toBeNull();
  });
});

describe('recording panel', () => {
  async function connected_view(stored: Record<string, string> = {}): Promise<Harness> {
    const h = await shown(make_panel(stored));
    h.panel.state.view.value = 'connected';
    await redraw();
    return h;
  }

  const NONE: RecordingStatus = recording({ path: '' });
  it.each([
    { case: 'nothing recorded yet', status: NONE, busy: false, error: '', button: 'Record', lines: [] },
    { case: 'starting', status: NONE, busy: true, error: '', button: 'Record', lines: [] },
    { case: 'recording', status: recording({ recording: true, seconds: 75 }), busy: false, error: '', button: 'Stop', lines: ['1:15'] },
    {
      case: 'recording past an hour, with drops',
      status: recording({ recording: true, seconds: 3725.9, dropped_blocks: 12 }),
      busy: false,
      error: '',
      button: 'Stop',
      lines: ['62:05' + '12 blocks dropped'],
    },
    { case: 'stopping', status: recording({ recording: true, seconds: 9 }), busy: true, error: '', button: 'Stop', lines: ['0:09'] },
    { case: 'saved', status: recording({ seconds: 9 }), busy: false, error: '', button: 'Record', lines: ['Saved to' + RECORDING_PATH] },
    {
      case: 'ended with an error',
      status: recording({ error: 'disk full' }),
      busy: false,
      error: 'Recording stopped: disk full',
      button: 'Record',
      lines: ['Recording stopped: disk full'],
    },
    {
      case: 'a failed start after a saved recording',
      status: recording({ seconds: 9 }),
      busy: false,
      error: 'Recording did not start: no session',
      button: 'Record',
      lines: ['Saved to' + RECORDING_PATH, 'Recording did not start: no session'],
    },
  ])('$case', async ({ status, busy, error, button, lines }) => {
    const h = await connected_view();
    h.panel.state.recording.value = status;
    h.panel.state.recording_busy.value = busy;
    h.panel.state.recording_error.value = error;
    await redraw();
    const record = find<HTMLButtonElement>('.btn-record');
    expect(record.textContent).toBe(button);
    expect(record.disabled).toBe(busy);
    expect(texts('.recording-panel > div:not(.recording-row):not(.broadcast-panel)')).toEqual(lines);
    expect(root.querySelectorAll('.recording-status .dot.red')).toHaveLength(status.recording ? 1 : 0);
    // The error is the panel's own line; the session's error box stays as it is.
    expect(texts('.recording-panel .error:not(.broadcast-problem)')).toEqual(error ? [error] : []);
    expect(root.querySelector('.btn-disconnect')).not.toBeNull();
  });

  it('shows the stored level and mute, and the controls change and keep them', async () => {
    const h = await connected_view({ talvora_partner_level: '0.8', talvora_partner_muted: '1' });
    const slider = find<HTMLInputElement>('.level-slider');
    expect(slider.value).toBe('80');
    expect(find('.level-value').textContent).toBe('80 %');
    expect(find('.btn-mute').textContent).toBe('Muted');
    expect(find('.btn-mute').getAttribute('aria-pressed')).toBe('true');

    slider.value = '35';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    find('.btn-mute').click();
    await redraw();
    expect(find('.level-value').textContent).toBe('35 %');
    expect(find('.btn-mute').textContent).toBe('Mute');
    expect(h.storage.data.get('talvora_partner_level')).toBe('0.35');
    expect(h.storage.data.get('talvora_partner_muted')).toBe('0');
    expect(h.bridge.set_partner_level).toHaveBeenCalledWith(0.35, false);
  });

  it('the record button starts and stops with the room code', async () => {
    const h = await connected_view();
    h.panel.state.room_code.value = GRANT.code;
    find('.btn-record').click();
    await redraw();
    expect(h.bridge.start_recording).toHaveBeenCalledWith(GRANT.code);
    expect(find('.btn-record').textContent).toBe('Stop');
    find('.btn-record').click();
    await redraw();
    expect(h.bridge.stop_recording).toHaveBeenCalledTimes(1);
    expect(find('.recording-saved').textContent).toBe('Saved to' + RECORDING_PATH);
  });
});

describe('the last recording in the idle view', () => {
  it.each([
    { case: 'saved, closed by the DJ', status: recording({ seconds: 30 }), lines: ['Saved to' + RECORDING_PATH], hide: 'close' },
    {
      case: 'ended badly, gone when the next session starts',
      status: recording({ error: 'disk full' }),
      lines: ['Recording stopped: disk full'],
      hide: 'connect',
    },
  ])('$case', async ({ status, lines, hide }) => {
    const h = await shown(make_panel());
    await h.panel.refresh_status();
    await h.panel.create_room();
    await h.panel.connect();
    await h.panel.toggle_recording();
    h.bridge.recording_status.mockResolvedValue(status);
    await h.panel.end_session();
    await redraw();
    expect(find('.btn-create')).not.toBeNull();
    expect(texts('.recording-notice-lines > div')).toEqual(lines);

    if (hide === 'close') {
      find('.btn-close').click();
    } else {
      await h.panel.create_room();
      await h.panel.connect();
      // A session without a recording brings the last one's lines back neither.
      await h.panel.end_session();
    }
    await redraw();
    expect(h.panel.state.view.value).toBe('idle');
    expect(root.querySelector('.recording-notice')).toBeNull();
    h.panel.dispose();
  });
});

describe('copy diagnostics', () => {
  it('sits in the footer in the panel language and shows the outcome', async () => {
    const h = await shown(make_panel({ talvora_lang: 'es' }));
    expect(find('.app-footer .btn-diagnostics').textContent).toBe('Copiar diagnostico');
    find('.btn-diagnostics').click();
    await redraw();
    expect(h.clipboard.write_text).toHaveBeenCalledOnce();
    expect(find('.btn-diagnostics').textContent).toBe('Diagnostico copiado');
    h.panel.choose_lang('en');
    await redraw();
    expect(find('.btn-diagnostics').textContent).toBe('Diagnostics copied');
  });
});

describe('broadcast box', () => {
  async function connected_view(stored: Record<string, string> = {}): Promise<Harness> {
    const h = await shown(make_panel(stored));
    h.panel.state.view.value = 'connected';
    await redraw();
    return h;
  }

  // The wall clock is held still so that the wait until the next attempt is known.
  const NOW = Date.UTC(2026, 4, 1, 21, 30);
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    { case: 'off', status: broadcast({}), start_error: '', live: null, dot: null, button: 'Go live', figures: null, problem: null },
    {
      case: 'live',
      status: broadcast({ live: true, connected: true, seconds: 125, bytes_sent: 2_345_678, dropped_blocks: 3, reconnects: 1 }),
      start_error: '',
      live: 'Live2:05',
      dot: 'red',
      button: 'Stop',
      figures: '2.3 MB | 3 dropped | 1 reconnects',
      problem: null,
    },
    {
      case: 'retrying',
      status: broadcast({
        live: true,
        seconds: 61,
        error: 'the connection to the server failed: Connection refused',
        next_attempt_ms: NOW + 3_500,
      }),
      start_error: '',
      live: 'Retrying1:01',
      dot: 'yellow',
      button: 'Stop',
      figures: '0 B | 0 dropped | 0 reconnects',
      problem: 'Not connected, next attempt in 4 s — the connection to the server failed: Connection refused',
    },
    {
      case: 'ended on its own',
      status: broadcast({ seconds: 61, error: 'the server refused the source: check the user, password and mount (403)' }),
      start_error: '',
      live: null,
      dot: null,
      button: 'Go live',
      figures: null,
      problem: 'The broadcast stopped: the server refused the source: check the user, password and mount (403)',
    },
    {
      case: 'a refused start',
      status: broadcast({}),
      start_error: 'The broadcast did not start: the mount must be named',
      live: null,
      dot: null,
      button: 'Go live',
      figures: null,
      problem: 'The broadcast did not start: the mount must be named',
    },
  ])('$case', async ({ status, start_error, live, dot, button, figures, problem }) => {
    const h = await connected_view();
    h.panel.broadcast.state.status.value = status;
    h.panel.broadcast.state.start_error.value = start_error;
    await redraw();
    expect(texts('.broadcast-live')).toEqual(live === null ? [] : [live]);
    expect(texts('.broadcast-panel summary .dot').length).toBe(dot ? 1 : 0);
    if (dot) expect(find('.broadcast-panel summary .dot').classList.contains(dot)).toBe(true);
    expect(find('.broadcast-panel summary .btn-broadcast').textContent).toBe(button);
    expect(texts('.broadcast-figures')).toEqual(figures === null ? [] : [figures]);
    // Outside the fold: seen with the settings folded away.
    expect(texts('.broadcast-panel > .broadcast-problem')).toEqual(problem === null ? [] : [problem]);
    // The settings cannot change under a running broadcast.
    const fields = [...root.querySelectorAll<HTMLInputElement | HTMLSelectElement>('.broadcast-fields input, .broadcast-fields select')];
    expect(fields).toHaveLength(8);
    expect(fields.every((field) => field.disabled === status.live)).toBe(true);
  });

  it('keeps what is typed, the password in its field only, and starts with it', async () => {
    const h = await connected_view({ talvora_broadcast: JSON.stringify({ url: 'http://radio.example.test:8000', bitrate: 96 }) });
    h.panel.state.room_code.value = GRANT.code;
    await redraw();
    expect(find<HTMLInputElement>('#broadcast-url').value).toBe('http://radio.example.test:8000');
    expect(find<HTMLSelectElement>('#broadcast-bitrate').value).toBe('96');
    const password = find<HTMLInputElement>('#broadcast-password');
    expect(password.type).toBe('password');

    const type = (selector: string, value: string, kind = 'input') => {
      const field = find<HTMLInputElement | HTMLSelectElement>(selector);
      field.value = value;
      field.dispatchEvent(new Event(kind, { bubbles: true }));
    };
    type('#broadcast-mount', '/b2b');
    type('#broadcast-name', 'Friday');
    type('#broadcast-format', 'mp3', 'change');
    type('#broadcast-password', 'hackme');
    await redraw();
    expect(JSON.parse(h.storage.data.get('talvora_broadcast') ?? '{}')).toEqual({
      url: 'http://radio.example.test:8000',
      mount: '/b2b',
      user: 'source',
      format: 'mp3',
      bitrate: 96,
      name: 'Friday',
      remember_password: false,
    });
    expect([...h.storage.data.values()].some((value) => value.includes('hackme'))).toBe(false);

    const details = find<HTMLDetailsElement>('.broadcast-panel details');
    find('.btn-broadcast').click();
    await redraw();
    // The button is in the summary: it starts without folding or unfolding the settings.
    expect(details.open).toBe(false);
    expect(h.bridge.start_broadcast).toHaveBeenCalledWith(
      expect.objectContaining({ mount: '/b2b', format: 'mp3', bitrate: 96, password: 'hackme', room_code: GRANT.code }),
    );
    expect(find('.btn-broadcast').textContent).toBe('Stop');
  });

  it('shows a saved password as such and starts without sending one; the box is sent along', async () => {
    const h = await connected_view({ talvora_broadcast: JSON.stringify({ url: 'http://radio.example.test:8000' }) });
    expect(find<HTMLInputElement>('#broadcast-password').placeholder).toBe('');
    h.bridge.broadcast_status.mockResolvedValue(broadcast({ password_saved: true }));
    await h.panel.broadcast.check_saved();
    await redraw();
    expect(find<HTMLInputElement>('#broadcast-password').placeholder).toBe('saved');
    const remember = find<HTMLInputElement>('#broadcast-remember');
    expect(remember.checked).toBe(false);
    remember.click();
    await redraw();
    expect(h.panel.broadcast.state.settings.value.remember_password).toBe(true);
    find('.btn-broadcast').click();
    await redraw();
    const request = h.bridge.start_broadcast.mock.calls[0][0];
    expect(request).not.toHaveProperty('password');
    expect(request.remember_password).toBe(true);
  });
});
