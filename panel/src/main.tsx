// Builds the panel on the window's services and shows it.
import { effect } from '@preact/signals';
import { render } from 'preact';
import { create_panel } from './logic/panel';
import { create_room_client } from './logic/room-client';
import { room_servers } from './logic/room-servers';
import { create_native_bridge } from './native-bridge';
import {
  browser_clipboard,
  browser_clock,
  browser_fetch,
  browser_log,
  browser_storage,
  browser_timers,
} from './platform';
import './style.css';
import { App } from './view/App';

const panel = create_panel({
  bridge: create_native_bridge(window.__TALVORA__),
  room_client: (text) =>
    create_room_client({
      fetch: browser_fetch,
      timers: browser_timers,
      clock: browser_clock,
      log: browser_log,
      text,
      servers: room_servers,
    }),
  servers: room_servers,
  storage: browser_storage(),
  clipboard: browser_clipboard,
  clock: browser_clock,
  timers: browser_timers,
  log: browser_log,
});

effect(() => {
  document.documentElement.lang = panel.state.lang.value;
});

render(<App panel={panel} />, document.getElementById('app')!);
void panel.start();
window.addEventListener('pagehide', () => panel.dispose());
