import type { Panel } from '../logic/panel';
import { is_plain_device } from '../logic/panel';

export function DevicePanel({ panel }: { panel: Panel }) {
  const { devices, selected_device, shared_active, is_connecting } = panel.state;
  const list = devices.value;
  const plain = list.filter(is_plain_device);
  const controllers = list.filter((device) => device.is_controller);
  const digital = list.filter((device) => device.is_digital);
  return (
    <div class="panel device-panel">
      <div class="field">
        <label for="device-select">{panel.text('output_device')}</label>
        <select
          id="device-select"
          class="device-select"
          value={selected_device.value}
          onChange={(event) => panel.choose_device(event.currentTarget.value)}
        >
          {plain.map((device) => (
            <option value={device.name}>{device.name}</option>
          ))}
          {controllers.length > 0 && (
            <optgroup label={panel.text(shared_active.value ? 'controller_shared' : 'controller_requires')}>
              {controllers.map((device) => (
                <option value={device.name}>{device.name}</option>
              ))}
            </optgroup>
          )}
          {digital.length > 0 && (
            <optgroup label={panel.text('digital_hdmi')}>
              {digital.map((device) => (
                <option value={device.name}>{device.name}</option>
              ))}
            </optgroup>
          )}
        </select>
      </div>
      <div class="buttons">
        <button class="btn-connect" disabled={is_connecting.value} onClick={() => void panel.connect()}>
          {panel.text(is_connecting.value ? 'connecting' : 'connect_b2b')}
        </button>
        <button class="btn-cancel" onClick={() => void panel.end_session()}>
          {panel.text('cancel')}
        </button>
      </div>
    </div>
  );
}
