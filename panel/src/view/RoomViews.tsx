import type { Panel } from '../logic/panel';

export function IdleView({ panel }: { panel: Panel }) {
  const { status, join_code } = panel.state;
  const running = status.value.rekordbox_running;
  const can_join = running && join_code.value.trim().length === 8;
  return (
    <div class="panel">
      <div class="room-actions">
        <button class="btn-create" disabled={!running} onClick={() => void panel.create_room()}>
          {panel.text('create_room')}
        </button>
        <div class="or-divider">{panel.text('or')}</div>
        <div class="join-row">
          <input
            class="code-input"
            type="text"
            placeholder="ABCD1234"
            maxLength={8}
            autocomplete="off"
            spellcheck={false}
            value={join_code.value}
            onInput={(event) => {
              // The filtered code is written back even when the stored value did not change.
              event.currentTarget.value = panel.set_join_code(event.currentTarget.value);
            }}
            onKeyDown={(event) => {
              // Enter joins; a code still too short says how much is missing.
              if (event.key === 'Enter') void panel.join_room();
            }}
          />
          <button class="btn-join" disabled={!can_join} onClick={() => void panel.join_room()}>
            {panel.text('join')}
          </button>
        </div>
      </div>
      {!running && <div class="hint center">{panel.text('open_rekordbox')}</div>}
    </div>
  );
}

export function CodePanel({ panel }: { panel: Panel }) {
  const { room_code, code_copied, peer_joined } = panel.state;
  return (
    <div class="panel code-panel">
      <div class="code-label">{panel.text('share_code')}</div>
      <div class="code-display">
        <span class="code-big">{room_code.value}</span>
        <button class="btn-copy" onClick={() => panel.copy_code()}>
          {panel.text(code_copied.value ? 'copied' : 'copy')}
        </button>
      </div>
      {peer_joined.value ? (
        <div class="peer-joined">{panel.text('peer_connected')}</div>
      ) : (
        <div class="waiting-text">{panel.text('waiting_peer')}</div>
      )}
    </div>
  );
}
