// Stands in for the window's native bridge inside the browser. Injected before the page loads; each
// page gets its own session. `?dj=b` in the page address makes it the second DJ, whose update check
// offers an update that fails to install.
(() => {
  const second = new URLSearchParams(location.search).get('dj') === 'b';
  const fake = {
    calls: [],
    // While set, no new frame of the partner arrives.
    stall: false,
    session: false,
    stats: null,
    // The recording: started while a session runs, ended with it.
    rec: { recording: false, path: '', started: 0, seconds: 0, dropped_blocks: 0, error: null },
    // The level the partner is played at, as last set.
    partner: null,
    // The broadcast: started while a session runs, ended with it; `drop` makes the server go away.
    bc: { live: false, started: 0, seconds: 0, format: '', url: '', reconnects: 0 },
    // What the system's secret store keeps, by server identity.
    saved_passwords: new Map(),
    drop: false,
  };
  const server_key = ({ url, mount, user }) => JSON.stringify([url, mount, user || 'source']);
  const bc_status = () => {
    const bc = fake.bc;
    if (bc.live) bc.seconds = Math.floor((Date.now() - bc.started) / 1000);
    const connected = bc.live && !fake.drop;
    return {
      live: bc.live,
      connected,
      seconds: bc.seconds,
      bytes_sent: bc.seconds * 16000,
      dropped_blocks: fake.drop ? 150 : 0,
      reconnects: bc.reconnects,
      error: bc.live && fake.drop ? 'the connection to the server failed: Connection refused' : null,
      next_attempt_ms: bc.live && fake.drop ? Date.now() + 4000 : null,
      format: bc.format,
      url: bc.url,
    };
  };
  const rec_status = () => {
    const rec = fake.rec;
    if (rec.recording) rec.seconds = Math.floor((Date.now() - rec.started) / 1000);
    const { recording, path, seconds, dropped_blocks, error } = rec;
    return { recording, path, seconds, dropped_blocks, error };
  };
  const end_recording = () => {
    rec_status();
    fake.rec.recording = false;
  };
  const idle_stats = () => ({
    tx_frames: 0,
    tx_db: -90,
    rx_frames: 0,
    rx_db: -90,
    latency_ms: 0,
    fec: 0,
    plc: 0,
    state: 'disconnected',
  });
  fake.stats = idle_stats();

  const answers = {
    check_status: () => ({
      rekordbox_running: true,
      rekordbox_pid: second ? 5120 : 4242,
      controller_detected: true,
      controller_name: 'DDJ-FLX4',
    }),
    get_devices: () => [
      { name: 'Speakers (Realtek(R) Audio)', is_digital: false, is_controller: false },
      { name: 'DDJ-FLX4', is_digital: false, is_controller: true },
      { name: 'LG TV (NVIDIA High Definition Audio)', is_digital: true, is_controller: false },
    ],
    get_rekordbox_versions: () => [
      { id: '6', label: 'rekordbox 6/7' },
      { id: '5', label: 'rekordbox 5' },
    ],
    get_wasapi_mode: () => false,
    set_wasapi_mode: () => {
      throw 'rekordbox está corriendo';
    },
    start_b2b: ({ relay, device }) => {
      if (fake.session) throw 'Ya hay una sesión activa';
      fake.session = true;
      fake.relay = relay;
      fake.device = device;
      fake.stats = { ...idle_stats(), state: 'connected' };
      return null;
    },
    stop: () => {
      end_recording();
      fake.bc.live = false;
      fake.session = false;
      fake.stats = idle_stats();
      return null;
    },
    get_stats: () => {
      const stats = fake.stats;
      if (fake.session) {
        stats.tx_frames += 50;
        stats.tx_db = -12.4 - Math.random() * 3;
        if (!fake.stall) {
          stats.rx_frames += 49;
          stats.rx_db = -24.6 - Math.random() * 3;
          stats.latency_ms = 23.4;
          stats.fec += 1;
        } else {
          stats.rx_db = -90;
        }
        stats.plc = 3;
      }
      return stats;
    },
    start_recording: ({ room_code }) => {
      if (!fake.session) throw 'no session is running';
      if (fake.rec.recording) throw 'a recording is already running';
      const name = `2026-05-01 21-30 ${String(room_code).replace(/[^A-Za-z0-9]/g, '')}.flac`;
      const path = `/home/dj/Music/Talvora/${name}`;
      fake.rec = { recording: true, path, started: Date.now(), seconds: 0, dropped_blocks: 0, error: null };
      return rec_status();
    },
    stop_recording: () => {
      end_recording();
      return rec_status();
    },
    recording_status: () => rec_status(),
    start_broadcast: ({ url, mount, user, password, remember_password, format }) => {
      if (!fake.session) throw 'no session is running';
      if (fake.bc.live) throw 'a broadcast is already running';
      const key = server_key({ url, mount, user });
      if (!password && !fake.saved_passwords.has(key)) throw 'no password is saved for this server, mount and user: type it';
      if (password && remember_password) fake.saved_passwords.set(key, password);
      fake.bc = { live: true, started: Date.now(), seconds: 0, format, url: `${url}${mount}`, reconnects: 0 };
      return { ...bc_status(), password_saved: fake.saved_passwords.has(key) };
    },
    forget_broadcast_password: (server) => {
      fake.saved_passwords.delete(server_key(server));
      return null;
    },
    stop_broadcast: () => {
      bc_status();
      fake.bc.live = false;
      return bc_status();
    },
    broadcast_status: (server) =>
      server && server.url !== undefined ? { ...bc_status(), password_saved: fake.saved_passwords.has(server_key(server)) } : bc_status(),
    set_partner_level: ({ level, muted }) => {
      if (typeof level !== 'number' || !(level >= 0 && level <= 1)) throw `level out of range: ${level}`;
      fake.partner = { level, muted: Boolean(muted) };
      return null;
    },
    diagnostics: () => ({
      version: '0.5.5',
      os: { name: 'Windows 11 Pro 23H2', version: '10.0.22631.3007', build: 22631 },
      devices: answers.get_devices().map((device) => ({
        ...device,
        format: { sample_rate: 48000, channels: 2, bits: 32, float: true },
        format_error: null,
      })),
      devices_error: null,
      session: fake.relay ? { relay: fake.relay, active: fake.session, workers: fake.session ? 4 : 0 } : null,
      capture: fake.session
        ? { state: 'capturing', pid: second ? 5120 : 4242, buffer_frames: 1056, reason: null }
        : { state: fake.relay ? 'stopped' : 'none', pid: null, buffer_frames: null, reason: null },
      render: fake.session
        ? { state: 'playing', device: fake.device, buffer_frames: 480, target_ms: 30, dry_runs: 0, cut_frames: 0, skipped_frames: 0, reason: null }
        : { state: 'none', device: null, reason: null },
      stats: fake.stats,
      recording: { recording: fake.rec.recording, seconds: rec_status().seconds, dropped_blocks: 0, failed: false },
      lines: ["RT: MMCSS 'Pro Audio' registered", `RX render: '${fake.device ?? ''}' abierto (WASAPI shared mode, buf=480frames)`],
    }),
    app_version: () => '0.5.5',
    update_check: () =>
      second
        ? {
            version: '0.6.0',
            currentVersion: '0.5.5',
            date: '2026-12-01',
            body: '<b onmouseover="window.__marked=1">Fixes</b> for the meter',
            rawJson: {},
          }
        : null,
    // As a copy that was not installed per user answers, in the language asked for.
    update_install: ({ lang }) => {
      throw lang === 'en'
        ? 'this copy was not installed per user: /usr/bin/talvora is not in /home/dj/.local/opt/talvora'
        : 'esta copia no se instaló con el instalador por usuario: /usr/bin/talvora no está en /home/dj/.local/opt/talvora';
    },
    app_restart: () => null,
  };

  window.__TALVORA__ = {
    invoke(name, args) {
      fake.calls.push({ name, args });
      const answer = answers[name];
      if (!answer) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(JSON.parse(JSON.stringify(answer(args))));
      } catch (error) {
        return Promise.reject(String(error));
      }
    },
  };
  window.__fake = fake;
})();
