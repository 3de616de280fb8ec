// End-to-end test of the built page: two DJs' pages in headless Chromium, each with a fake native
// bridge, against a real room service and the relay it opens rooms on, both started here on free
// loopback ports.
//
//   TALVORA_ROOMS_BIN   the room service binary (default ../build/default/rooms/talvora-rooms)
//   TALVORA_RELAY_BIN   the relay binary (default ../build/default/relay/talvora-relay)
//   CHROMIUM_BIN        the browser (default /usr/bin/chromium)
//
// Screenshots of each view land in test-results/.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const panel_dir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const results_dir = join(panel_dir, 'test-results');
const page_dir = join(results_dir, 'e2e-dist');
const rooms_bin = resolve(panel_dir, process.env.TALVORA_ROOMS_BIN ?? '../build/default/rooms/talvora-rooms');
const relay_bin = resolve(panel_dir, process.env.TALVORA_RELAY_BIN ?? '../build/default/relay/talvora-relay');
const chromium_bin = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
const VIEWPORT = { width: 520, height: 700 };

let passed = 0;
const began = Date.now();
function step(message) {
  passed += 1;
  console.log(`ok ${passed} - ${message} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function free_port() {
  return new Promise((resolve_port, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve_port(port));
    });
  });
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function wait_until(what, probe, limit_ms) {
  const deadline = Date.now() + limit_ms;
  for (;;) {
    try {
      if (await probe()) return;
    } catch {
      // not yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function start_process(binary, args) {
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  child.stdout.on('data', (chunk) => output.push(chunk));
  child.stderr.on('data', (chunk) => output.push(chunk));
  child.output = () => Buffer.concat(output).toString();
  return child;
}

// The relay picks its own free UDP port and names it in its first line.
async function start_relay() {
  const relay = start_process(relay_bin, ['--listen', '127.0.0.1:0', '--stats-interval', '0']);
  let address = null;
  await wait_until(
    'the relay to listen',
    () => (address = /listening on (127\.0\.0\.1:\d+)/.exec(relay.output())?.[1] ?? null),
    30_000,
  ).catch((error) => {
    throw new Error(`${error.message}\n${relay.output()}`);
  });
  return { relay, address };
}

async function stop_process(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((done) => child.once('exit', done));
  child.kill('SIGTERM');
  const finished = await Promise.race([ended.then(() => true), sleep(3000).then(() => false)]);
  if (!finished) {
    child.kill('SIGKILL');
    await ended;
  }
}

// The page is built with the first room server pointed at the room service of this run.
function build_page(origin) {
  const deploy_file = join(results_dir, 'e2e-deploy.json');
  writeFileSync(
    deploy_file,
    JSON.stringify({
      room_servers: {
        fra: origin,
        ams: 'ams.rooms.talvora.invalid',
        lon: 'lon.rooms.talvora.invalid',
        nyc: 'nyc.rooms.talvora.invalid',
        scl: 'scl.rooms.talvora.invalid',
      },
    }),
  );
  const vite = join(panel_dir, 'node_modules', 'vite', 'bin', 'vite.js');
  const build = spawnSync(process.execPath, [vite, 'build', '--logLevel', 'warn'], {
    cwd: panel_dir,
    env: { ...process.env, TALVORA_DEPLOY_FILE: deploy_file, TALVORA_PANEL_OUT_DIR: page_dir },
    encoding: 'utf8',
  });
  if (build.status !== 0) throw new Error(`page build failed:\n${build.stdout}\n${build.stderr}`);
}

// The window embeds exactly these files; their names carry a content hash.
function check_page_files() {
  check(existsSync(join(page_dir, 'index.html')), 'index.html missing');
  const assets = readdirSync(join(page_dir, 'assets'));
  for (const kind of ['js', 'css', 'svg']) {
    const files = assets.filter((name) => name.endsWith(`.${kind}`));
    check(files.length === 1, `expected one .${kind} under assets/, found ${files.join(', ') || 'none'}`);
    check(/-[A-Za-z0-9_-]{8}\.\w+$/.test(files[0]), `${files[0]} has no content hash`);
  }
  check(assets.length === 3, `unexpected files under assets/: ${assets.join(', ')}`);
  const html = readFileSync(join(page_dir, 'index.html'), 'utf8');
  check(!/https?:\/\//.test(html), 'index.html refers to an outside address');
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

function serve_page() {
  const server = http.createServer((request, response) => {
    const path = new URL(request.url, 'http://page').pathname;
    const file = path === '/' ? 'index.html' : path.slice(1);
    const full = resolve(page_dir, file);
    if (!full.startsWith(page_dir + '/') || !existsSync(full)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(full)] ?? 'application/octet-stream' });
    response.end(readFileSync(full));
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

async function shot(page, name) {
  // Let the page settle after the last answer.
  await sleep(400);
  await page.screenshot({ path: join(results_dir, `${name}.png`) });
  const over = await page.evaluate(() => document.scrollingElement.scrollHeight - window.innerHeight);
  check(over <= 0, `the ${name} view needs a scroll bar at 520x700 (${over} px too tall)`);
}

async function fits_window(page) {
  return page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight);
}

async function run() {
  check(existsSync(rooms_bin), `room service binary not found at ${rooms_bin} (set TALVORA_ROOMS_BIN)`);
  check(existsSync(relay_bin), `relay binary not found at ${relay_bin} (set TALVORA_RELAY_BIN)`);
  check(existsSync(chromium_bin), `browser not found at ${chromium_bin}`);
  mkdirSync(results_dir, { recursive: true });

  const rooms_port = await free_port();
  const rooms_origin = `http://127.0.0.1:${rooms_port}`;
  const resources = { relay: null, rooms: null, server: null, context: null, profile: null };
  try {
    const started = await start_relay();
    resources.relay = started.relay;
    const relay_address = started.address;
    resources.rooms = start_process(rooms_bin, ['--listen', `127.0.0.1:${rooms_port}`, '--relay', relay_address]);
    await wait_until('the room service', async () => (await fetch(`${rooms_origin}/health`)).ok, 30_000).catch(
      (error) => {
        throw new Error(`${error.message}\n${resources.rooms.output()}`);
      },
    );
    step('room service answers /health');

    build_page(rooms_origin);
    check_page_files();
    step('page built as one document, one script, one stylesheet and an icon with hashed names');

    resources.server = await serve_page();
    const page_origin = `http://127.0.0.1:${resources.server.address().port}`;
    resources.profile = mkdtempSync(join(tmpdir(), 'talvora-panel-e2e-'));
    resources.context = await chromium.launchPersistentContext(resources.profile, {
      executablePath: chromium_bin,
      headless: true,
      viewport: VIEWPORT,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    const context = resources.context;
    // Generous limits: the machine may be busy building while this runs.
    context.setDefaultTimeout(60_000);
    step('browser started');
    await context.addInitScript({ path: join(panel_dir, 'e2e', 'fake-bridge.js') });
    const logs = [];
    const page_a = context.pages()[0] ?? (await context.newPage());
    const page_b = await context.newPage();
    resources.pages = { a: page_a, b: page_b };
    resources.logs = logs;
    for (const [who, page] of [
      ['A', page_a],
      ['B', page_b],
    ]) {
      page.on('console', (message) => logs.push(`${who}: ${message.text()}`));
      page.on('pageerror', (error) => logs.push(`${who}: page error ${error.message}`));
    }

    // DJ A: idle, then a room.
    await page_a.goto(`${page_origin}/`);
    await page_a.getByText('rekordbox (PID 4242)').waitFor();
    step('page loaded with the fake bridge');
    await wait_until(
      'the first ping round',
      async () => /Frankfurt, Germany \(\d+ms\)/.test(await page_a.locator('.server-select').innerText()),
      60_000,
    );
    check(
      logs.some((line) => line.startsWith(`A: [PING] fetching ${rooms_origin}/health`)),
      'no "[PING] fetching" log line',
    );
    await shot(page_a, 'idle');
    step('idle view shows rekordbox, versions, controller and ping times');

    await page_a.locator('.btn-create').click();
    const code_locator = page_a.locator('.code-big');
    await code_locator.waitFor();
    const code = (await code_locator.innerText()).trim();
    check(/^[A-Z0-9]{8}$/.test(code), `room code "${code}" is not 8 letters or digits`);
    await page_a.getByText('Waiting for other DJ...').waitFor();
    // The room service draws codes without look-alike characters.
    check(!/[01OIL]/.test(code), `room code "${code}" holds a look-alike character`);
    await shot(page_a, 'created');
    step(`room ${code} created and shown`);

    // DJ B: an unknown code first, then the real one typed in lower case with a hyphen.
    await page_b.goto(`${page_origin}/?dj=b`);
    await page_b.getByText('rekordbox (PID 5120)').waitFor();
    const code_input = page_b.locator('.code-input');
    await code_input.pressSequentially('zz-zz');
    check((await code_input.inputValue()) === 'ZZZZ', 'code field did not filter its input');
    await code_input.pressSequentially('999');
    await code_input.press('Enter');
    await page_b.locator('.error', { hasText: 'Code must be 8 characters (1 missing)' }).waitFor();
    await code_input.pressSequentially('9');
    check(!(await page_b.locator('.error').isVisible()), 'the code error outlived an edit of the code');
    await code_input.press('Enter');
    await page_b.locator('.error', { hasText: 'Room not found' }).waitFor();
    check(await page_b.locator('.btn-create').isVisible(), 'an unknown code left the idle view');
    await page_b.locator('.btn-update').waitFor();
    await shot(page_b, 'error');
    await code_input.press('Backspace');
    check(!(await page_b.locator('.error').isVisible()), '"Room not found" outlived an edit of the code');
    step('joining an unknown room shows "Room not found" and stays idle');

    await code_input.fill('');
    await code_input.pressSequentially(`${code.slice(0, 4).toLowerCase()}-${code.slice(4).toLowerCase()}`);
    check((await code_input.inputValue()) === code, 'a typed lower-case code with a hyphen was not filtered');
    await page_b.locator('.btn-join').click();
    await page_b.locator('.btn-connect').waitFor();
    check(!(await page_b.locator('.error').isVisible()), 'the error box outlived the join');
    await shot(page_b, 'joined');
    step('second page joined with the code');

    await page_a.getByText('Other DJ connected!').waitFor({ timeout: 30_000 });
    step('room watch saw the other DJ');

    // Both connect with the same grant.
    await page_a.locator('.btn-connect').click();
    await page_b.locator('.btn-connect').click();
    await page_a.locator('.btn-disconnect').waitFor();
    await page_b.locator('.btn-disconnect').waitFor();
    const start_args = async (page) =>
      page.evaluate(() => window.__fake.calls.filter((call) => call.name === 'start_b2b').map((call) => call.args));
    const [args_a] = await start_args(page_a);
    const [args_b] = await start_args(page_b);
    check(args_a.relay === relay_address, `relay handed to the session: ${args_a.relay}`);
    check(Number.isInteger(args_a.room), `room handed to the session: ${args_a.room}`);
    check(
      args_a.relay === args_b.relay && args_a.room === args_b.room,
      `the two DJs got different grants: ${JSON.stringify(args_a)} / ${JSON.stringify(args_b)}`,
    );
    check(args_a.device === 'Speakers (Realtek(R) Audio)', `device ${args_a.device}`);
    await page_a.locator('.output-tag', { hasText: 'Speakers (Realtek(R) Audio)' }).waitFor();
    step('both DJs connected with the same relay and room');
    // How much room the content leaves when the footer is not pushed to the bottom.
    const spare = async (page) =>
      page.evaluate(() => {
        const container = document.querySelector('.container');
        container.style.minHeight = '0';
        const height = container.getBoundingClientRect().height;
        container.style.minHeight = '';
        return Math.round(window.innerHeight - height);
      });
    console.log(`# connected view: ${await spare(page_a)} px to spare, with the update banner ${await spare(page_b)} px`);

    const rx_line = page_a.locator('.stat-line').nth(1);
    const first_line = await rx_line.innerText();
    await wait_until('the figures to move', async () => (await rx_line.innerText()) !== first_line, 20_000);
    check(/frames \| lat 23\.4ms \| FEC \d+ \| PLC 3/.test(await rx_line.innerText()), 'receive line format');
    step('statistics update every poll');

    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: page_origin });
    await page_a.locator('.btn-diagnostics').click();
    await page_a.locator('.btn-diagnostics', { hasText: 'Diagnostics copied' }).waitFor();
    const report = await page_a.evaluate(() => navigator.clipboard.readText());
    check(report.startsWith('Talvora diagnostics\n'), `copied diagnostics: ${report.slice(0, 80)}`);
    check(report.includes(`room service: ${rooms_origin} (Frankfurt, Germany)`), 'diagnostics name the room service');
    check(report.includes(`relay: ${args_a.relay}`), 'diagnostics name the relay');
    check(report.includes('render: playing on "Speakers (Realtek(R) Audio)"'), 'diagnostics show the playback');
    check(!report.includes(code) && !report.includes(String(args_a.room)), 'diagnostics hold the room code or number');
    step('copy diagnostics puts the report on the clipboard, without the room code or number');

    // The level is sent at start-up and again once the session runs; a slider move is sent too.
    const level_calls = async () =>
      page_a.evaluate(() =>
        window.__fake.calls.filter((call) => call.name === 'set_partner_level').map((call) => call.args),
      );
    const sent = await level_calls();
    check(
      sent.length >= 2 && sent.every((args) => args.level === 1 && args.muted === false),
      `partner level calls: ${JSON.stringify(sent)}`,
    );
    await page_a.locator('.level-slider').fill('40');
    await page_a.locator('.level-value', { hasText: '40 %' }).waitFor();
    await wait_until('the moved level to be sent', async () => (await level_calls()).at(-1)?.level === 0.4, 10_000);

    // Recording: the running time while it records, where it was saved once stopped.
    await page_a.locator('.btn-record').click();
    await page_a.locator('.recording-status', { hasText: /0:0[1-9]/ }).waitFor({ timeout: 20_000 });
    await shot(page_a, 'recording');
    await page_a.locator('.btn-record', { hasText: 'Stop' }).click();
    await page_a.locator('.recording-saved', { hasText: ` ${code}.flac` }).waitFor();
    check(!(await page_a.locator('.recording-status').isVisible()), 'the running time outlived the recording');
    step('recording shows its running time, then where it was saved; the level follows the slider');

    // The broadcast: its settings folded away until opened; a start without the password is refused in
    // words; the live dot, time and figures on the one row, then the retry line while the server is
    // gone; the password is not stored. The view fits with the settings folded.
    await page_a.locator('.broadcast-title').click();
    await page_a.locator('#broadcast-url').fill('http://radio.example.test:8000');
    await page_a.locator('#broadcast-mount').fill('/b2b');
    await page_a.locator('#broadcast-name').fill('Friday B2B');
    await page_a.locator('#broadcast-format').selectOption('mp3');
    await page_a.locator('.btn-broadcast').click();
    await page_a.locator('.broadcast-problem', { hasText: 'no password is saved for this server' }).waitFor();
    await page_a.locator('#broadcast-password').fill('hackme-e2e');
    await page_a.locator('.btn-broadcast').click();
    await page_a.locator('.broadcast-live', { hasText: /Live0:0[1-9]/ }).waitFor({ timeout: 20_000 });
    check(await page_a.locator('#broadcast-password').isVisible(), 'the start button folded the settings');
    check((await page_a.locator('.broadcast-problem').count()) === 0, 'the refused start outlived a start');
    const bc_args = await page_a.evaluate(
      () => window.__fake.calls.filter((call) => call.name === 'start_broadcast').at(-1).args,
    );
    check(
      bc_args.password === 'hackme-e2e' && bc_args.room_code === code && bc_args.format === 'mp3' && bc_args.bitrate === 128,
      `start_broadcast arguments: ${JSON.stringify({ ...bc_args, password: bc_args.password ? '(set)' : '' })}`,
    );
    const stored = await page_a.evaluate(() => JSON.stringify({ ...localStorage }));
    check(stored.includes('Friday B2B') && !stored.includes('hackme-e2e'), `stored settings: ${stored}`);
    await page_a.locator('.broadcast-title').click();
    await page_a.locator('.broadcast-figures', { hasText: /kB \| 0 dropped \| 0 reconnects/ }).waitFor();
    await shot(page_a, 'broadcast');
    await page_a.evaluate(() => {
      window.__fake.drop = true;
    });
    await page_a.locator('.broadcast-problem', { hasText: /^Not connected, next attempt in [1-4] s — the connection to the server failed/ }).waitFor();
    await page_a.locator('.broadcast-live .dot.yellow').waitFor();
    await shot(page_a, 'broadcast-retrying');
    await page_a.locator('.btn-broadcast', { hasText: 'Stop' }).click();
    await page_a.locator('.btn-broadcast', { hasText: 'Go live' }).waitFor();
    check((await page_a.locator('.broadcast-problem').count()) === 0, 'a stopped broadcast kept its retry line');
    step('the broadcast box starts with the settings and the room code, shows live and retrying, keeps no password');

    await page_a.evaluate(() => {
      window.__fake.stall = true;
    });
    await page_a.locator('.warning', { hasText: 'The other DJ seems disconnected' }).waitFor({ timeout: 60_000 });
    check(await fits_window(page_a), 'the connected view needs a scroll bar at 520x700');
    await shot(page_a, 'connected');
    step('a stalled partner raises the warning; the view fits 520x700');

    // Disconnecting deletes the room on the room service; the other DJ sees it within one watch. A
    // recording still running ends with the session; the idle view says where it went.
    await page_a.locator('.btn-record').click();
    await page_a.locator('.btn-record', { hasText: 'Stop' }).waitFor();
    await page_a.locator('.btn-disconnect').click();
    await page_a.locator('.btn-create').waitFor();
    const left_at = Date.now();
    await wait_until(
      'the room to be deleted',
      async () => (await fetch(`${rooms_origin}/rooms/${code}/status`)).status === 404,
      20_000,
    );
    step('disconnect returned to idle and deleted the room');
    await page_b.locator('.warning', { hasText: 'The other DJ left the room' }).waitFor({ timeout: 4000 });
    console.log(`# the other DJ saw the departure after ${Date.now() - left_at} ms`);
    await shot(page_b, 'peer-left');
    await page_b.locator('.btn-disconnect').waitFor();
    step('the other DJ sees the departure within one room watch, and the view fits');

    await page_a.locator('.recording-notice .recording-saved', { hasText: ` ${code}.flac` }).waitFor();
    await shot(page_a, 'idle-recording');
    await page_a.locator('.recording-notice .btn-close').click();
    check(!(await page_a.locator('.recording-notice').isVisible()), 'the closed recording line stayed in view');
    step('the idle view says where the recording that ended with the session went, until closed');

    // The created view with a banner and the update banner still fits.
    await page_b.locator('.btn-disconnect').click();
    await page_b.locator('.btn-create').click();
    await page_b.locator('.code-big').waitFor();
    await page_b.evaluate(() => {
      window.__fake.session = true;  // the next start fails
    });
    await page_b.locator('.btn-connect').click();
    await page_b.locator('.error', { hasText: 'Ya hay una sesión activa' }).waitFor();
    await page_b.locator('.btn-update').waitFor();
    await shot(page_b, 'created-banner');
    await page_b.evaluate(() => {
      window.__fake.session = false;
    });
    await page_b.locator('.btn-cancel').click();
    await page_b.locator('.btn-create').waitFor();
    step('the created view fits with a banner and the update banner');

    // The offer shows its notes as typed; a failed install says why and offers the update again.
    const notes = page_b.locator('.update-banner .update-notes');
    check(
      (await notes.innerText()) === '<b onmouseover="window.__marked=1">Fixes</b> for the meter',
      `release notes shown as ${await notes.innerText()}`,
    );
    check((await notes.locator('*').count()) === 0, 'the release notes were read as markup');
    await page_b.locator('.btn-update').click();
    const update_failed = async () => logs.some((line) => line.startsWith('B: Update failed:'));
    await wait_until('the failed update to be logged', update_failed, 20_000);
    await page_b
      .locator('.update-error', { hasText: 'Update failed: this copy was not installed per user: /usr/bin/talvora' })
      .waitFor();
    await page_b.locator('.btn-update').waitFor();
    await shot(page_b, 'update-failed');
    await page_b.locator('.lang-select').selectOption('es');
    await page_b.locator('.btn-update').click();
    await page_b
      .locator('.update-error', { hasText: 'No se pudo actualizar: esta copia no se instaló con el instalador por usuario' })
      .waitFor();
    await page_b.locator('.lang-select').selectOption('en');
    step('the offer shows its notes as plain text; a failed install shows why in the banner, in each language');

    // A stored language the panel does not have: Spanish texts, no choice in the selector.
    await page_b.evaluate(() => localStorage.setItem('talvora_lang', 'de'));
    await page_b.reload();
    await page_b.getByText('DJ B2B Remoto').waitFor();
    check(
      (await page_b.locator('.lang-select').evaluate((select) => select.selectedIndex)) === -1,
      'the language selector shows a choice for an unknown language',
    );
    step('an unknown stored language shows Spanish and no language choice');

    const page_errors = logs.filter((line) => line.includes('page error'));
    check(page_errors.length === 0, `errors in the page:\n${page_errors.join('\n')}`);
  } catch (error) {
    // What the pages and the servers looked like when it went wrong.
    for (const [who, page] of Object.entries(resources.pages ?? {})) {
      await page.screenshot({ path: join(results_dir, `failure-${who}.png`) }).catch(() => undefined);
    }
    console.error(`page log:\n${(resources.logs ?? []).join('\n')}`);
    if (resources.rooms) console.error(`room service:\n${resources.rooms.output()}`);
    if (resources.relay) console.error(`relay:\n${resources.relay.output()}`);
    throw error;
  } finally {
    await resources.context?.close().catch(() => undefined);
    await new Promise((done) => (resources.server ? resources.server.close(done) : done()));
    if (resources.rooms) await stop_process(resources.rooms);
    if (resources.relay) await stop_process(resources.relay);
    if (resources.profile) rmSync(resources.profile, { recursive: true, force: true });
  }
}

try {
  await run();
  console.log(`panel e2e: ${passed} passed, 0 failed`);
} catch (error) {
  console.error(`not ok - ${error.stack ?? error}`);
  console.log(`panel e2e: ${passed} passed, 1 failed`);
  process.exitCode = 1;
}
