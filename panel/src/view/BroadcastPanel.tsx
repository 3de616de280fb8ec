import { BROADCAST_BITRATES, type BroadcastSettings } from '../logic/broadcast';
import type { Panel } from '../logic/panel';
import { data_size, elapsed } from './format';

// The line that says what went wrong: a broadcast waiting to retry says why and when it tries again;
// one that ended on its own says why; a start that was refused says so.
export function broadcast_problem(panel: Panel): string {
  const { status, start_error } = panel.broadcast.state;
  const current = status.value;
  if (current.live && !current.connected) {
    // The wait first: a long reason is cut at the line's end.
    const wait = panel.broadcast.next_attempt_in();
    const when = wait === null ? '' : panel.text('broadcast_next_attempt').replace('{n}', String(wait));
    return [`${panel.text('broadcast_retrying')}${when ? ` ${when}` : ''}`, current.error ?? ''].filter((part) => part).join(' — ');
  }
  if (!current.live && current.error) return `${panel.text('broadcast_ended')} ${current.error}`;
  return start_error.value;
}

function TextField({
  panel,
  field,
  id,
  wide = false,
}: {
  panel: Panel;
  field: 'url' | 'mount' | 'user' | 'name';
  id: string;
  wide?: boolean;
}) {
  const { settings, status } = panel.broadcast.state;
  return (
    <>
      <label for={id}>{panel.text(`broadcast_${field}`)}</label>
      <input
        id={id}
        class={wide ? 'wide' : undefined}
        type="text"
        spellcheck={false}
        disabled={status.value.live}
        value={settings.value[field]}
        onInput={(event) => panel.broadcast.set_setting(field, event.currentTarget.value)}
      />
    </>
  );
}

// The broadcast to a streaming server, in one row of the recording box so that the connected view
// keeps fitting the window: the title, the live dot, the time, the figures and the start/stop button; the settings
// unfold below it. What went wrong shows under the row, folded or not.
export function BroadcastPanel({ panel }: { panel: Panel }) {
  const { settings, password, password_saved, status, busy } = panel.broadcast.state;
  const current = status.value;
  const live = current.live;
  const chosen: BroadcastSettings = settings.value;
  const problem = broadcast_problem(panel);
  const figures = `${data_size(current.bytes_sent)} | ${panel
    .text('broadcast_dropped')
    .replace('{n}', String(current.dropped_blocks))} | ${panel
    .text('broadcast_reconnects')
    .replace('{n}', String(current.reconnects))}`;
  return (
    <div class="broadcast-panel">
      <details>
        <summary>
          <span class="broadcast-title">{panel.text('broadcast')}</span>
          {live && (
            <span class="broadcast-live">
              <span class={`dot ${current.connected ? 'red' : 'yellow'}`} />
              <span>{panel.text(current.connected ? 'broadcast_live' : 'broadcast_waiting')}</span>
              <span>{elapsed(current.seconds)}</span>
            </span>
          )}
          {live && (
            <span class="broadcast-figures" title={figures}>
              {figures}
            </span>
          )}
          <button
            class={`btn-broadcast${live ? ' active' : ''}`}
            disabled={busy.value}
            onClick={(event) => {
              // The button sits in the summary: a click starts or stops, it does not fold.
              event.preventDefault();
              void panel.broadcast.toggle();
            }}
          >
            {panel.text(live ? 'broadcast_stop' : 'broadcast_start')}
          </button>
        </summary>
        <div class="broadcast-fields">
          <TextField panel={panel} field="url" id="broadcast-url" wide />
          <TextField panel={panel} field="mount" id="broadcast-mount" />
          <TextField panel={panel} field="user" id="broadcast-user" />
          <label for="broadcast-password">{panel.text('broadcast_password')}</label>
          <input
            id="broadcast-password"
            type="password"
            autocomplete="off"
            title={panel.text('broadcast_password_note')}
            disabled={live}
            value={password.value}
            placeholder={password_saved.value ? panel.text('broadcast_password_saved') : undefined}
            onInput={(event) => panel.broadcast.set_password(event.currentTarget.value)}
          />
          <TextField panel={panel} field="name" id="broadcast-name" />
          <label for="broadcast-format">{panel.text('broadcast_format')}</label>
          <select
            id="broadcast-format"
            disabled={live}
            value={chosen.format}
            onChange={(event) =>
              panel.broadcast.set_setting('format', event.currentTarget.value === 'mp3' ? 'mp3' : 'opus')
            }
          >
            <option value="opus">Ogg Opus</option>
            <option value="mp3">MP3</option>
          </select>
          <label for="broadcast-bitrate">{panel.text('broadcast_bitrate')}</label>
          <select
            id="broadcast-bitrate"
            disabled={live}
            value={String(chosen.bitrate)}
            onChange={(event) => panel.broadcast.set_setting('bitrate', Number(event.currentTarget.value))}
          >
            {/* A stored rate off the list is kept and shown. */}
            {[...new Set([...BROADCAST_BITRATES, chosen.bitrate])]
              .sort((a, b) => a - b)
              .map((rate) => (
                <option key={rate} value={String(rate)}>{`${rate} kbps`}</option>
              ))}
          </select>
          {/* The password is kept by the system's secret store, never by the page. */}
          <label class="broadcast-remember">
            <input
              id="broadcast-remember"
              type="checkbox"
              disabled={live}
              checked={chosen.remember_password}
              onChange={(event) => void panel.broadcast.set_remember_password(event.currentTarget.checked)}
            />
            {panel.text('broadcast_remember_password')}
          </label>
        </div>
      </details>
      {problem !== '' && (
        // One line; the whole text in its title.
        <div class={live ? 'warning broadcast-problem' : 'error broadcast-problem'} title={problem}>
          {problem}
        </div>
      )}
    </div>
  );
}
