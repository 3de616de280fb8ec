import type { Panel } from '../logic/panel';
import { grouped } from './format';
import { LevelMeter } from './level-meter';

export function ConnectedView({ panel }: { panel: Panel }) {
  const { room_code, peer_lost, stats } = panel.state;
  const figures = stats.value;
  return (
    <>
      <div class="panel">
        <div class="connected-header">
          <span class="room-tag">{`${panel.text('room')} ${room_code.value}`}</span>
          <button class="btn-disconnect" onClick={() => void panel.end_session()}>
            {panel.text('disconnect')}
          </button>
        </div>
      </div>
      {peer_lost.value && (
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
        <h3>{panel.text('rx_label')}</h3>
        <LevelMeter label="DEC" level={figures.rx_db} />
        <div class="stat-line">
          {`${grouped(figures.rx_frames)} frames | lat ${figures.latency_ms.toFixed(1)}ms | FEC ${figures.fec} | PLC ${figures.plc}`}
        </div>
      </div>
    </>
  );
}
