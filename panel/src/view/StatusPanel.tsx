import type { Panel } from '../logic/panel';

function Dot({ colour }: { colour: 'green' | 'red' | 'yellow' }) {
  return <span class={`dot ${colour}`} />;
}

function RekordboxVersionRows({ panel }: { panel: Panel }) {
  const versions = panel.state.rb_versions.value;
  if (versions.length > 1) {
    return (
      <div class="status-row rb-version-row">
        <label class="rb-version-label" for="rb-version-select">
          {panel.text('rb_version')}
        </label>
        <select
          id="rb-version-select"
          class="rb-version-select"
          value={panel.state.selected_rb_version.value}
          onChange={(event) => void panel.choose_rb_version(event.currentTarget.value)}
        >
          {versions.map((version) => (
            <option key={version.id} value={version.id}>
              {version.label}
            </option>
          ))}
        </select>
      </div>
    );
  }
  if (versions.length === 1) {
    return (
      <div class="status-row">
        <Dot colour="green" />
        <span>{versions[0].label}</span>
      </div>
    );
  }
  return null;
}

function ControllerRows({ panel }: { panel: Panel }) {
  const { status, shared_active, no_shared_support } = panel.state;
  const current = status.value;
  if (!current.controller_detected) return null;
  const running = current.rekordbox_running;
  const unsupported = no_shared_support.value;
  const shared = shared_active.value;
  const dot = unsupported ? 'red' : shared ? 'green' : 'yellow';
  const mode = unsupported ? '' : panel.text(shared ? 'shared_mode' : 'exclusive_mode');
  return (
    <>
      <div class="status-row">
        <Dot colour={dot} />
        <span>{`${current.controller_name ?? ''} ${mode}`}</span>
      </div>
      {unsupported ? (
        <div class="hint warning">{panel.text('rb_no_wasapi')}</div>
      ) : (
        <div class="wasapi-toggle">
          {!shared && (
            <>
              <button class="btn-wasapi" disabled={running} onClick={() => void panel.set_audio_mode(true)}>
                {panel.text('activate_shared')}
              </button>
              <div class="hint">{panel.text(running ? 'close_rb_activate' : 'listen_other_dj')}</div>
            </>
          )}
          {shared && (
            <>
              <button class="btn-wasapi-off" disabled={running} onClick={() => void panel.set_audio_mode(false)}>
                {panel.text('deactivate_shared')}
              </button>
              {running && <div class="hint">{panel.text('close_rb_change')}</div>}
            </>
          )}
        </div>
      )}
    </>
  );
}

export function StatusPanel({ panel }: { panel: Panel }) {
  const current = panel.state.status.value;
  return (
    <div class="panel system-status">
      <div class="status-row">
        <Dot colour={current.rekordbox_running ? 'green' : 'red'} />
        <span>
          {current.rekordbox_running ? `rekordbox (PID ${current.rekordbox_pid})` : panel.text('rekordbox_not_found')}
        </span>
      </div>
      <RekordboxVersionRows panel={panel} />
      <ControllerRows panel={panel} />
    </div>
  );
}
