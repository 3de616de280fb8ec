// "Copy diagnostics": the native side's report and what only the page knows (the room service in
// use, the view, the language), as one plain text for the clipboard that a DJ pastes into a message.
// The text is in English whatever the panel's language, so whoever reads it reads one format. It
// never holds the room code: whoever has it can join or close the room.
import { signal } from '@preact/signals-core';
import type { CancelTimer, Clipboard, NativeBridge, Timers } from './ports';
import { base_address, type RoomServer } from './room-servers';
import type { DiagnosticsReport, EndpointFormat } from './types';

export const DIAGNOSTICS_FEEDBACK_MS = 3000;

// What the page adds to the report.
export interface PageFacts {
  app_version: string;
  lang: string;
  view: string;
  server: string;
  servers: RoomServer[];
}

// The room service's origin with no user, password, query or fragment.
export function room_service_origin(addr: string): string {
  if (addr.trim() === '') return '(none)';
  try {
    const url = new URL(base_address(addr.trim()));
    return `${url.protocol}//${url.host}`;
  } catch {
    return '(unreadable address)';
  }
}

function format_text(format: EndpointFormat | null, error: string | null): string {
  if (!format) return `format unknown${error ? ` (${error})` : ''}`;
  return `${format.sample_rate} Hz, ${format.channels} ch, ${format.bits}-bit ${format.float ? 'float' : 'PCM'}`;
}

function value(text: string | number | null | undefined, unit = ''): string {
  return text === null || text === undefined || text === '' ? '-' : `${text}${unit}`;
}

function decibels(level: number | null): string {
  return level === null || !Number.isFinite(level) ? '-' : `${level.toFixed(1)} dB`;
}

function native_lines(report: DiagnosticsReport): string[] {
  const { os, capture, render, stats, recording, session } = report;
  const lines = [
    `program: Talvora ${report.version}`,
    `system: ${value(os.name)} (${value(os.version)}${os.build !== null ? `, build ${os.build}` : ''})`,
    `relay: ${session ? session.relay : '-'}`,
    `session: ${session ? `${session.active ? 'active' : 'ended'}, ${session.workers} workers` : 'none yet'}`,
    `state: ${stats.state}`,
    `capture: ${capture.state}, pid ${value(capture.pid)}, buffer ${value(capture.buffer_frames, ' frames')}` +
      (capture.reason ? `, ${capture.reason}` : ''),
    `render: ${render.state}` +
      (render.device !== null ? ` on "${render.device}", buffer ${value(render.buffer_frames, ' frames')}` : '') +
      (render.target_ms !== undefined
        ? `, target ${render.target_ms.toFixed(1)} ms, dry runs ${render.dry_runs}, cut ${render.cut_frames} frames, skipped ${render.skipped_frames} frames`
        : '') +
      (render.reason ? `, ${render.reason}` : ''),
    `figures: tx ${stats.tx_frames} frames (${decibels(stats.tx_db)}), rx ${stats.rx_frames} frames (${decibels(stats.rx_db)}), ` +
      `latency ${Number.isFinite(stats.latency_ms) ? `${stats.latency_ms.toFixed(1)} ms` : '-'}, fec ${stats.fec}, plc ${stats.plc}`,
    `recording: ${recording.recording ? `on, ${recording.seconds.toFixed(0)} s` : 'off'}, ` +
      `${recording.dropped_blocks} blocks dropped${recording.failed ? ', last one failed' : ''}`,
    `devices:${report.devices_error ? ` could not be listed (${report.devices_error})` : ''}`,
  ];
  for (const device of report.devices) {
    const kinds = [device.is_controller ? 'controller' : '', device.is_digital ? 'digital' : ''].filter(Boolean);
    lines.push(
      `  - ${device.name ?? '(name unreadable)'}${kinds.length ? ` [${kinds.join(', ')}]` : ''}: ` +
        format_text(device.format, device.format_error),
    );
  }
  lines.push(`last ${report.lines.length} diagnostic lines:`);
  for (const line of report.lines) lines.push(`  ${line}`);
  return lines;
}

// The text copied: a heading, what the page knows, then the native report (or why there is none).
export function diagnostics_text(report: DiagnosticsReport | null, failure: string, page: PageFacts): string {
  const server = page.servers.find((entry) => entry.addr === page.server);
  const lines = [
    'Talvora diagnostics',
    `panel: Talvora ${value(page.app_version)}, language ${page.lang}, view ${page.view}`,
    `room service: ${room_service_origin(page.server)}${server ? ` (${server.name})` : ''}`,
  ];
  if (report) {
    lines.push(...native_lines(report));
  } else {
    lines.push(`native report unavailable: ${failure}`);
  }
  return `${lines.join('\n')}\n`;
}

export type DiagnosticsFeedback = 'idle' | 'busy' | 'copied' | 'failed';

// The action behind the button: one copy at a time, its outcome shown for a few seconds.
export function create_diagnostics_action(
  ports: { bridge: NativeBridge; clipboard: Clipboard; timers: Timers },
  page: () => PageFacts,
) {
  const feedback = signal<DiagnosticsFeedback>('idle');
  let feedback_timer: CancelTimer | null = null;

  function show(outcome: DiagnosticsFeedback): void {
    feedback.value = outcome;
    feedback_timer?.();
    feedback_timer = ports.timers.after(DIAGNOSTICS_FEEDBACK_MS, () => {
      feedback_timer = null;
      feedback.value = 'idle';
    });
  }

  async function copy(): Promise<void> {
    if (feedback.value === 'busy') return;
    feedback_timer?.();
    feedback_timer = null;
    feedback.value = 'busy';
    let report: DiagnosticsReport | null = null;
    let failure = '';
    try {
      report = await ports.bridge.diagnostics();
    } catch (reason) {
      failure = String(reason);
    }
    try {
      await ports.clipboard.write_text(diagnostics_text(report, failure, page()));
      show('copied');
    } catch {
      show('failed');
    }
  }

  function dispose(): void {
    feedback_timer?.();
    feedback_timer = null;
  }

  return { feedback, copy, dispose };
}
