import type { Panel } from '../logic/panel';
import { ping_suffix } from './format';

export function ServerPanel({ panel }: { panel: Panel }) {
  const { selected_server, view, ping_ms, force_relay } = panel.state;
  const idle = view.value === 'idle';
  return (
    <div class="panel server-config">
      <div class="field-inline">
        <label for="server-select">{panel.text('server')}</label>
        <select
          id="server-select"
          class="server-select"
          value={selected_server.value}
          disabled={!idle}
          onChange={(event) => panel.choose_server(event.currentTarget.value)}
        >
          {panel.servers.map((server) => (
            <option key={server.id} value={server.addr}>
              {server.name + ping_suffix(ping_ms.value, server.id)}
            </option>
          ))}
        </select>
        {idle && (
          <button class="btn-ping" title="Refresh ping" onClick={() => void panel.refresh_ping()}>
            ↻
          </button>
        )}
      </div>
      {idle && (
        <label class="field-inline force-relay">
          <input
            type="checkbox"
            checked={force_relay.value}
            onChange={(event) => panel.set_force_relay(event.currentTarget.checked)}
          />
          {panel.text('force_relay')}
        </label>
      )}
    </div>
  );
}
