// A minimal page for builds without the control panel: it shows what the native side answers
// through the bridge, polling the status and the session's figures.
const bridge = window.__TALVORA__;

function show_error(element, error) {
  element.replaceChildren();
  const item = document.createElement(element.tagName === 'UL' ? 'li' : 'dd');
  item.className = 'error';
  item.textContent = String(error);
  element.append(item);
}

function show_pairs(element, object) {
  element.replaceChildren();
  for (const [key, value] of Object.entries(object)) {
    const term = document.createElement('dt');
    term.textContent = key;
    const detail = document.createElement('dd');
    detail.textContent = typeof value === 'number' && !Number.isInteger(value) ? value.toFixed(1) : String(value);
    element.append(term, detail);
  }
}

function show_list(element, items, describe) {
  element.replaceChildren();
  if (items.length === 0) items = [null];
  for (const entry of items) {
    const item = document.createElement('li');
    item.textContent = entry === null ? '(ninguna)' : describe(entry);
    element.append(item);
  }
}

async function refresh(name, element, render) {
  try {
    render(element, await bridge.invoke(name, {}));
  } catch (error) {
    show_error(element, error);
  }
}

const by_id = (id) => document.getElementById(id);

refresh('app_version', by_id('version'), (element, version) => (element.textContent = version));
refresh('get_devices', by_id('devices'), (element, devices) =>
  show_list(element, devices, (device) => JSON.stringify(device)),
);
refresh('get_rekordbox_versions', by_id('versions'), (element, versions) =>
  show_list(element, versions, (version) => JSON.stringify(version)),
);

const poll_status = () => refresh('check_status', by_id('status'), show_pairs);
const poll_stats = () => refresh('get_stats', by_id('stats'), show_pairs);
poll_status();
poll_stats();
setInterval(poll_status, 3000);
setInterval(poll_stats, 1000);
