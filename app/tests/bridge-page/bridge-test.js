// Drives the real bridge from inside the web view and reports each case on the test channel as
// one JSON line {case, pass, detail}; the last line is {done: true, cases: N}.
//
// Query: phase=bridge&relay=HOST:PORT   every call through the bridge; leaves a session running
//        phase=store-write&token=T      writes T into local storage
//        phase=store-read&token=T       checks that T is still in local storage
const params = new URLSearchParams(location.search);
const report = (object) => window.webkit.messageHandlers.talvora_test.postMessage(JSON.stringify(object));
const bridge = window.__TALVORA__;
let case_count = 0;

function record(name, pass, detail) {
  case_count += 1;
  report({ case: name, pass, detail });
  const item = document.createElement('li');
  item.textContent = `${pass ? 'ok' : 'FAIL'} ${name}: ${JSON.stringify(detail)}`;
  if (!pass) item.className = 'fail';
  document.getElementById('log').append(item);
}

// Settles a call into {ok, value} or {ok: false, error}; a rejection must carry a string.
async function settle(name, args) {
  try {
    return { ok: true, value: await bridge.invoke(name, args) };
  } catch (error) {
    return { ok: false, error };
  }
}

const is_object = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const failed_with = (prefix) => (r) => !r.ok && typeof r.error === 'string' && r.error.startsWith(prefix);
const answered = (r) => (r.ok ? r.value !== undefined : typeof r.error === 'string' && r.error.length > 0);
const arg_error = (key, command) => failed_with(`invalid args \`${key}\` for command \`${command}\`: `);
const stats_keys = ['tx_frames', 'tx_db', 'rx_frames', 'rx_db', 'latency_ms', 'fec', 'plc', 'state'];
// Round-trips through the error text: quotes, backslashes, a script end tag, line separators and
// non-ASCII must come back as the same characters, never run as code.
const hostile_name = 'x"); window.__pwned = 1; ("\\</script>\u2028\u2029ñ—🎧\n';

function bridge_cases(relay) {
  return [
    ['app_version', {}, (r) => r.ok && r.value === '0.5.5'],
    ['check_status', {}, (r) => r.ok && is_object(r.value)],
    ['check_status', { version: 'ignored extra key' }, (r) => r.ok && is_object(r.value)],
    ['get_devices', {}, (r) => (r.ok ? Array.isArray(r.value) : typeof r.error === 'string')],
    ['get_rekordbox_versions', {}, (r) => r.ok && Array.isArray(r.value)],
    ['get_wasapi_mode', { version: '6' }, answered],
    ['get_wasapi_mode', { version: null }, arg_error('version', 'get_wasapi_mode')],
    ['set_wasapi_mode', { shared: 'true', version: '6' }, arg_error('shared', 'set_wasapi_mode')],
    ['set_wasapi_mode', { shared: true }, (r) => !r.ok && r.error.endsWith('command set_wasapi_mode missing required key version')],
    ['set_wasapi_mode', { shared: true, version: '6' }, answered],
    ['start_b2b', { room: 1.5, device: 'x' }, arg_error('relay', 'start_b2b')],
    ['start_b2b', { relay, room: 4294967296, device: 'x' }, arg_error('room', 'start_b2b')],
    ['start_b2b', { relay, room: '7', device: 'x' }, arg_error('room', 'start_b2b')],
    ['stop', undefined, (r) => r.ok && r.value === null],
    ['get_stats', {}, (r) => r.ok && stats_keys.every((key) => key in r.value)],
    ['no_such_command', {}, (r) => !r.ok && r.error === 'Command no_such_command not found'],
    ['Check_Status', {}, (r) => !r.ok && r.error === 'Command Check_Status not found'],
    ['stop ', {}, (r) => !r.ok && r.error === 'Command stop  not found'],
    [hostile_name, {}, (r) => !r.ok && r.error === `Command ${hostile_name} not found` && window.__pwned === undefined],
    ['update_check', {}, (r) => r.ok && (r.value === null || is_object(r.value))],
    ['update_install', {}, (r) => !r.ok && typeof r.error === 'string'],
  ];
}

async function run_bridge_phase() {
  record('bridge present before page scripts', window.bridge_seen_first === true, window.bridge_seen_first);
  const descriptor = Object.getOwnPropertyDescriptor(window, '__TALVORA__');
  record('bridge cannot be replaced', !descriptor.writable && !descriptor.configurable && Object.isFrozen(bridge), {});

  const relay = params.get('relay');
  for (const [name, args, expect] of bridge_cases(relay)) {
    const result = await settle(name, args);
    record(`${JSON.stringify(name)} ${JSON.stringify(args ?? null)}`, expect(result), result);
  }

  // Many calls in flight at once, fast and slow ones mixed: each gets its own answer.
  const names = ['get_stats', 'check_status', 'app_version', 'get_rekordbox_versions', 'nope'];
  const burst = Array.from({ length: 40 }, (_, i) => names[i % names.length]);
  const results = await Promise.all(burst.map((name) => settle(name, {})));
  const mismatched = results.filter((r, i) => {
    const name = burst[i];
    if (name === 'app_version') return !(r.ok && r.value === '0.5.5');
    if (name === 'get_stats') return !(r.ok && 'tx_frames' in r.value);
    if (name === 'check_status') return !(r.ok && is_object(r.value));
    if (name === 'get_rekordbox_versions') return !(r.ok && Array.isArray(r.value));
    return !(!r.ok && r.error === 'Command nope not found');
  });
  record('40 concurrent calls each answered with their own result', mismatched.length === 0, mismatched);

  // A session left running: closing the window must end it with a leave datagram.
  const started = await settle('start_b2b', { relay, room: 7, device: 'Talvora test output' });
  record('start_b2b to the test relay', started.ok && started.value === null, started);
  const stats = await settle('get_stats', {});
  record('get_stats after start', stats.ok && typeof stats.value.state === 'string', stats);
}

function run_store_phase(phase) {
  const token = params.get('token');
  if (phase === 'store-write') {
    localStorage.setItem('talvora_test_token', token);
    record('local storage written', localStorage.getItem('talvora_test_token') === token, token);
  } else {
    const stored = localStorage.getItem('talvora_test_token');
    record('local storage kept from the previous run', stored === token, { stored, token });
  }
}

async function main() {
  const phase = params.get('phase');
  try {
    if (phase === 'bridge') await run_bridge_phase();
    else if (phase === 'store-write' || phase === 'store-read') run_store_phase(phase);
    else record('known phase', false, phase);
  } catch (error) {
    record('page script ran without throwing', false, String(error));
  }
  report({ done: true, cases: case_count });
}

main();
