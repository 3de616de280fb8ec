import type { Panel } from '../logic/panel';
import type { RecordingStatus } from '../logic/types';
import { BroadcastPanel } from './BroadcastPanel';
import { elapsed } from './format';

// Where the last recording was saved; '' while one runs, before the first, or when it ended badly.
function saved_path(status: RecordingStatus): string {
  return status.recording || status.error ? '' : status.path;
}

// How the last recording ended: where it was saved, and the recording's own error line.
function RecordingOutcome({ panel }: { panel: Panel }) {
  const path = saved_path(panel.state.recording.value);
  const error = panel.state.recording_error.value;
  return (
    <>
      {path !== '' && (
        <div class="recording-saved" title={path}>
          <span>{panel.text('recording_saved')}</span>
          {/* One line: a long path loses its start, the file name stays in view. */}
          <span class="recording-path">
            <bdi dir="ltr">{path}</bdi>
          </span>
        </div>
      )}
      {error !== '' && <div class="error">{error}</div>}
    </>
  );
}

// Recording the set, the level the other DJ is played at and the broadcast, below the figures of the
// session; one box, so that the view keeps fitting the window.
export function RecordingPanel({ panel }: { panel: Panel }) {
  const { recording, recording_busy, partner_level, partner_muted } = panel.state;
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
      <RecordingOutcome panel={panel} />
      <BroadcastPanel panel={panel} />
    </div>
  );
}

// In the idle view, how the recording of the session that ended went, with a button to close it.
export function RecordingNotice({ panel }: { panel: Panel }) {
  const { recording, recording_error, recording_notice } = panel.state;
  if (!recording_notice.value) return null;
  // Nothing yet while the read after the session is under way.
  if (saved_path(recording.value) === '' && recording_error.value === '') return null;
  const close = panel.text('close');
  return (
    <div class="panel recording-panel recording-notice">
      <div class="recording-notice-lines">
        <RecordingOutcome panel={panel} />
      </div>
      <button class="btn-close" title={close} aria-label={close} onClick={() => panel.dismiss_recording_notice()}>
        ×
      </button>
    </div>
  );
}
