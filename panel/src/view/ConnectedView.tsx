import { own_audio_warning, type Panel } from '../logic/panel';
import { grouped } from './format';
import { LevelMeter } from './level-meter';
import { RecordingPanel } from './RecordingPanel';

export function ConnectedView({ panel }: { panel: Panel }) {
  const { room_code, peer_lost, peer_left, stats, selected_device } = panel.state;
  const figures = stats.value;
  const not_sending = own_audio_warning(figures.state, panel.text);
  return (
    <>
      <div class="panel">
        <div class="connected-header">
          <span class="room-tag">{`${panel.text('room')} ${room_code.value}`}</span>
          <span class="output-tag">{`${panel.text('output_to')}: ${selected_device.value || '—'}`}</span>
          <button class="btn-disconnect" onClick={() => void panel.end_session()}>
            {panel.text('disconnect')}
          </button>
        </div>
      </div>
      {not_sending !== '' && <div class="warning own-audio">{not_sending}</div>}
      {peer_left.value && <div class="warning peer-left">{panel.text('peer_left')}</div>}
      {peer_lost.value && !peer_left.value && (
        <div class="warning">
          <span>{panel.text('peer_disconnected')}</span>
          <button class="btn-reconnect" onClick={() => void panel.reconnect()}>
            {panel.text('reconnect')}
          </button>
        </div>
      )}
      <div class="panel stats">
        <h3>{panel.text('tx_label')}</h3>
        <LevelMeter label="CAP" level={figures.tx_db} />
        <div class="stat-line">{`${grouped(figures.tx_frames)} ${panel.text('frames_sent')}`}</div>
        <h3>
          {panel.text('rx_label')}
          <span class="path-tag">
            {`${panel.text(figures.path === 'direct' ? 'path_direct' : 'path_relay')} | ${panel.text('round_trip')} ${(figures.rtt_ms ?? 0).toFixed(1)}ms`}
          </span>
        </h3>
        <LevelMeter label="DEC" level={figures.rx_db} />
        <div class="stat-line">
          {`${grouped(figures.rx_frames)} frames | lat ${figures.latency_ms.toFixed(1)}ms | FEC ${figures.fec} | PLC ${figures.plc}`}
        </div>
      </div>
      <RecordingPanel panel={panel} />
    </>
  );
}
