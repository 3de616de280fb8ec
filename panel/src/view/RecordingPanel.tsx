import type { Panel } from '../logic/panel';
import { elapsed } from './format';

// Recording the set and the level the other DJ is played at, below the figures of the session.
export function RecordingPanel({ panel }: { panel: Panel }) {
  const { recording, recording_busy, recording_error, partner_level, partner_muted } = panel.state;
  const status = recording.value;
  const percent = Math.round(partner_level.value * 100);
  const muted = partner_muted.value;
  return (
    <div class="panel recording-panel">
      <div class="recording-row">
        <button
          class={`btn-record${status.recording ? ' active' : ''}`}
          disabled={recording_busy.value}
          onClick={() => void panel.toggle_recording()}
        >
          {panel.text(status.recording ? 'record_stop' : 'record')}
        </button>
        <label class="level-label" for="partner-level">
          {panel.text('partner_level')}
        </label>
        <input
          id="partner-level"
          class="level-slider"
          type="range"
          min={0}
          max={100}
          step={1}
          value={percent}
          onInput={(event) => panel.set_partner_level(Number(event.currentTarget.value) / 100)}
        />
        <span class="level-value">{`${percent} %`}</span>
        <button
          class={`btn-mute${muted ? ' active' : ''}`}
          aria-pressed={muted}
          onClick={() => panel.set_partner_muted(!muted)}
        >
          {panel.text(muted ? 'muted' : 'mute')}
        </button>
      </div>
      {status.recording && (
        <div class="recording-status">
          <span class="dot red" />
          <span>{elapsed(status.seconds)}</span>
          {status.dropped_blocks > 0 && (
            <span class="recording-dropped">
              {panel.text('recording_dropped').replace('{n}', String(status.dropped_blocks))}
            </span>
          )}
        </div>
      )}
      {!status.recording && status.path !== '' && !status.error && (
        <div class="recording-saved" title={status.path}>
          <span>{panel.text('recording_saved')}</span>
          {/* One line: a long path loses its start, the file name stays in view. */}
          <span class="recording-path">
            <bdi dir="ltr">{status.path}</bdi>
          </span>
        </div>
      )}
      {recording_error.value !== '' && <div class="error">{recording_error.value}</div>}
    </div>
  );
}
