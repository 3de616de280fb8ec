import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DIAGNOSTICS_FEEDBACK_MS, diagnostics_text, room_service_origin } from '../src/logic/diagnostics';
import { DIAGNOSTICS, GRANT, make_panel, SERVERS } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

const PAGE = { app_version: '0.5.5', lang: 'es', view: 'connected', server: SERVERS[1].addr, servers: SERVERS };

describe('diagnostics text', () => {
  it.each([
    { addr: 'ams.example.test', origin: 'https://ams.example.test' },
    { addr: 'http://127.0.0.1:8787/', origin: 'http://127.0.0.1:8787' },
    { addr: 'https://dj:secret@rooms.example.org:8443/x?token=t#f', origin: 'https://rooms.example.org:8443' },
    { addr: '', origin: '(none)' },
    { addr: 'http://[bad', origin: '(unreadable address)' },
  ])('room service $addr reads as $origin', ({ addr, origin }) => {
    expect(room_service_origin(addr)).toBe(origin);
  });

  it('lays out the page facts and the native report', () => {
    const text = diagnostics_text(DIAGNOSTICS, '', PAGE);
    expect(text.split('\n')).toEqual([
      'Talvora diagnostics',
      'panel: Talvora 0.5.5, language es, view connected',
      'room service: https://ams.example.test (Amsterdam, Netherlands)',
      'program: Talvora 0.5.5',
      'system: Windows 11 Pro 23H2 (10.0.22631.3007, build 22631)',
      'relay: 203.0.113.5:40000',
      'session: active, 4 workers',
      'state: connected',
      'capture: capturing, pid 4242, buffer 1056 frames',
      'render: playing on "DDJ-FLX4", buffer 480 frames, target 30.0 ms, dry runs 1, cut 0 frames, skipped 96 frames',
      'figures: tx 1200 frames (-12.3 dB), rx 1180 frames (-90.0 dB), latency 23.5 ms, fec 0, plc 0',
      'recording: on, 61 s, 0 blocks dropped',
      'devices:',
      '  - DDJ-FLX4 [controller]: 44100 Hz, 2 ch, 24-bit PCM',
      '  - (name unreadable): format unknown (format not available)',
      'last 2 diagnostic lines:',
      "  RT: MMCSS 'Pro Audio' registered",
      "  RX render: 'DDJ-FLX4' abierto (WASAPI shared mode, buf=480frames)",
      '',
    ]);
  });

  it('before any session, and with no native report, still says what it can', () => {
    const idle = {
      ...DIAGNOSTICS,
      session: null,
      capture: { state: 'none', pid: null, buffer_frames: null, reason: null },
      render: { state: 'none', device: null, reason: null },
      stats: { ...DIAGNOSTICS.stats, latency_ms: null as unknown as number },
    };
    const text = diagnostics_text(idle, '', PAGE);
    expect(text).toContain('\nsession: none yet\n');
    expect(text).toContain('\ncapture: none, pid -, buffer -\n');
    expect(text).toContain('\nrender: none\n');
    expect(text).toContain(', latency -, ');
    expect(diagnostics_text(null, 'Command diagnostics not found', PAGE)).toBe(
      'Talvora diagnostics\npanel: Talvora 0.5.5, language es, view connected\n' +
        'room service: https://ams.example.test (Amsterdam, Netherlands)\n' +
        'native report unavailable: Command diagnostics not found\n',
    );
  });
});

describe('copy diagnostics', () => {
  it('copies the report of a session without its room code or room number', async () => {
    const h = make_panel();
    await h.panel.refresh_status();
    await h.panel.create_room();
    await h.panel.copy_diagnostics();
    expect(h.bridge.diagnostics).toHaveBeenCalledOnce();
    const copied: string = h.clipboard.write_text.mock.calls[0][0];
    expect(copied).toContain('view created');
    expect(copied).toContain('room service: http://127.0.0.1:8787 (Frankfurt, Germany)');
    expect(copied).not.toContain(GRANT.code);
    expect(copied).not.toContain(String(GRANT.room_id));
    expect(h.panel.diagnostics_feedback.value).toBe('copied');
    await vi.advanceTimersByTimeAsync(DIAGNOSTICS_FEEDBACK_MS);
    expect(h.panel.diagnostics_feedback.value).toBe('idle');
  });

  it('copies the page facts when the native side fails, and says so when the clipboard refuses', async () => {
    const h = make_panel();
    h.bridge.diagnostics.mockRejectedValue('Command diagnostics not found');
    await h.panel.copy_diagnostics();
    expect(h.clipboard.write_text.mock.calls[0][0]).toContain(
      'native report unavailable: Command diagnostics not found',
    );
    expect(h.panel.diagnostics_feedback.value).toBe('copied');

    h.clipboard.write_text.mockRejectedValue(new Error('denied'));
    await h.panel.copy_diagnostics();
    expect(h.panel.diagnostics_feedback.value).toBe('failed');
    await vi.advanceTimersByTimeAsync(DIAGNOSTICS_FEEDBACK_MS);
    expect(h.panel.diagnostics_feedback.value).toBe('idle');
  });

  it('asks once while a copy is under way', async () => {
    const h = make_panel();
    const first = h.panel.copy_diagnostics();
    expect(h.panel.diagnostics_feedback.value).toBe('busy');
    await h.panel.copy_diagnostics();
    await first;
    expect(h.bridge.diagnostics).toHaveBeenCalledOnce();
    expect(h.clipboard.write_text).toHaveBeenCalledOnce();
  });
});
