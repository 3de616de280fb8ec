// The window's content, top to bottom. Every element is a function of the panel's state values;
// buttons and selectors only call the panel's flows.
// Importing the signals integration makes every component redraw when a state value it read changes.
import '@preact/signals';
import type { Panel } from '../logic/panel';
import { notes_of } from '../logic/update-notes';
import { ConnectedView } from './ConnectedView';
import { DiagnosticsAction } from './DiagnosticsAction';
import { DevicePanel } from './DevicePanel';
import { RecordingNotice } from './RecordingPanel';
import { CodePanel, IdleView } from './RoomViews';
import { ServerPanel } from './ServerPanel';
import { StatusPanel } from './StatusPanel';

type Props = { panel: Panel };

function Header({ panel }: Props) {
  const { lang } = panel.state;
  return (
    <div class="header-row">
      <h1>TALVORA</h1>
      <select
        class="lang-select"
        value={lang.value}
        onChange={(event) => panel.choose_lang(event.currentTarget.value)}
      >
        <option value="es">Español</option>
        <option value="en">English</option>
      </select>
    </div>
  );
}

// The offer with its release notes (as plain text) and, after a failed install, why it failed.
// The notes show in the idle view, between sets; the views of a set keep their room for it.
function UpdateBanner({ panel }: Props) {
  const { pending_update, is_updating, update_error, view } = panel.state;
  const offer = pending_update.value;
  if (!offer) return null;
  const notes = view.value === 'idle' ? notes_of(offer.body) : '';
  return (
    <div class="update-banner">
      <div class="update-row">
        <span class="update-text">
          {is_updating.value ? panel.text('updating') : `${panel.text('update_available')} (v${offer.version})`}
        </span>
        {!is_updating.value && (
          <button class="btn-update" onClick={() => void panel.install_update()}>
            {panel.text('update_btn')}
          </button>
        )}
      </div>
      {notes !== '' && <div class="update-notes">{notes}</div>}
      {update_error.value !== '' && (
        <div class="update-error">{`${panel.text('update_failed')} ${update_error.value}`}</div>
      )}
    </div>
  );
}

function MessageBoxes({ panel }: Props) {
  const { error_text, info_text } = panel.state;
  return (
    <>
      {error_text.value !== '' && <div class="error">{error_text.value}</div>}
      {info_text.value !== '' && <div class="info">{info_text.value}</div>}
    </>
  );
}

function ViewBody({ panel }: Props) {
  const view = panel.state.view.value;
  return (
    <>
      {view === 'idle' && <IdleView panel={panel} />}
      {view === 'idle' && <RecordingNotice panel={panel} />}
      {view === 'created' && <CodePanel panel={panel} />}
      {(view === 'created' || view === 'joined') && <DevicePanel panel={panel} />}
      {view === 'connected' && <ConnectedView panel={panel} />}
    </>
  );
}

export function App({ panel }: Props) {
  return (
    <div class="container">
      <Header panel={panel} />
      <div class="subtitle">{panel.text('subtitle')}</div>
      <UpdateBanner panel={panel} />
      <ServerPanel panel={panel} />
      <StatusPanel panel={panel} />
      <MessageBoxes panel={panel} />
      <ViewBody panel={panel} />
      <footer class="app-footer">
        <span>{`Talvora v${panel.state.app_version.value}`}</span>
        <DiagnosticsAction panel={panel} />
      </footer>
    </div>
  );
}
