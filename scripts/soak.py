#!/usr/bin/env python3
"""A soak of the servers and the console under AddressSanitizer/LeakSanitizer.

  scripts/soak.py [--seconds 180] [--build build/asan] [--session-seconds 20]

Starts a private PulseAudio daemon with a process named rekordbox playing a tone, talvora-relay
and talvora-rooms, then for the whole time: two talvora-cli sessions get a room from the room
service and play through the relay, and are stopped and started on a fresh room every
--session-seconds; beside them a client keeps creating, joining, polling and deleting rooms.
At the end the consoles' input is closed and the servers get SIGTERM, so each exits and
LeakSanitizer checks it. Passes when every process ended with status 0, no sanitizer report was
written, and the sessions' audio kept flowing. Build the programs first:

  cmake --preset asan && cmake --build --preset asan -j2 --target talvora-relay talvora-rooms talvora-cli

Not part of the CTest run (it takes minutes). Traffic stays on 127.0.0.1.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer)|LeakSanitizer has encountered|runtime error:")
SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:exitcode=23",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}


def start_server(command, pattern, log_path):
    log = open(log_path, "w")
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                               env={**os.environ, **SANITIZER_ENV})
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(log_path) as text:
            found = re.search(pattern, text.read())
        if found:
            return process, int(found.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError(f"{command[0]} did not start (see {log_path})")


class Console:
    """One talvora-cli: a call per line, a reply per line."""

    def __init__(self, binary, log_path, environment):
        self.log = open(log_path, "w")
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, text=True, env=environment)

    def call(self, name, args=None):
        self.process.stdin.write(json.dumps({"cmd": name, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the console ended")
            if line.startswith("{"):
                return json.loads(line)

    def finish(self, timeout=30):
        self.process.stdin.close()
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return -9


def request(port, method, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=b"" if method == "POST" else None)
        answer = connection.getresponse()
        return answer.status, json.loads(answer.read() or b"null")
    finally:
        connection.close()


def room_traffic(port, stop, tally):
    """Create, join, poll and delete rooms until told to stop."""
    while not stop.is_set():
        try:
            status, room = request(port, "POST", "/rooms")
            tally[status] = tally.get(status, 0) + 1
            if status != 201:
                time.sleep(0.2)
                continue
            code = room["code"]
            for method, path in (("POST", f"/rooms/{code}/join"), ("GET", f"/rooms/{code}/status"),
                                 ("POST", f"/rooms/{code}/join"), ("DELETE", f"/rooms/{code}"),
                                 ("GET", f"/rooms/{code}/status")):
                status, _ = request(port, method, path)
                tally[status] = tally.get(status, 0) + 1
        except (OSError, ValueError, http.client.HTTPException) as error:
            tally[type(error).__name__] = tally.get(type(error).__name__, 0) + 1
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=180)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "asan"))
    parser.add_argument("--session-seconds", type=int, default=20)
    options = parser.parse_args()
    binaries = {name: os.path.join(options.build, folder, name) for folder, name in
                (("relay", "talvora-relay"), ("rooms", "talvora-rooms"), ("cli", "talvora-cli"))}
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"soak: {path} is missing; build the asan preset first (see --help)")

    work = tempfile.mkdtemp(prefix="talvora-soak-")
    pulse = os.path.join(work, "pulse")
    pulse_script = os.path.join(ROOT, "scripts", "pulse-daemon.sh")
    subprocess.run(["bash", pulse_script, "start", pulse, str(os.getpid())], check=True,
                   stdout=subprocess.DEVNULL)
    environment = {**os.environ, **SANITIZER_ENV, "PULSE_SERVER": f"unix:{pulse}/run/native"}
    tone = os.path.join(work, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                    str(options.seconds + 60), "sine", "440", "vol", "0.5"], check=True)
    player = os.path.join(work, "rekordbox")
    shutil.copy(shutil.which("paplay"), player)
    rekordbox = subprocess.Popen([player, "--playback", "--file-format=wav", "--device=fallback_null",
                                  "--latency-msec=20", tone], env=environment,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    failures = []
    relay, relay_port = start_server(
        [binaries["talvora-relay"], "--listen", "127.0.0.1:0", "--stats-interval", "0"],
        r"listening on 127\.0\.0\.1:(\d+)", os.path.join(work, "relay.log"))
    rooms, rooms_port = start_server(
        [binaries["talvora-rooms"], "--listen", "127.0.0.1:0", "--relay", f"127.0.0.1:{relay_port}",
         "--create-limit", "0", "--join-limit", "100000", "--request-limit", "1000"],
        r"listening on http://127\.0\.0\.1:(\d+)", os.path.join(work, "rooms.log"))

    stop = threading.Event()
    tally = {}
    traffic = threading.Thread(target=room_traffic, args=(rooms_port, stop, tally))
    traffic.start()

    consoles = [Console(binaries["talvora-cli"], os.path.join(work, f"{name}.log"), environment)
                for name in ("partner", "dj")]
    devices = ("DDJ-FLX4 Speakers", "HDMI Digital Output")
    started = time.monotonic()
    rounds = 0
    decoded = [0, 0]
    stalls = 0
    while time.monotonic() - started < options.seconds:
        status, room = request(rooms_port, "POST", "/rooms")
        if status != 201:
            failures.append(f"room for the sessions: HTTP {status}")
            break
        joined, grant = request(rooms_port, "POST", f"/rooms/{room['code']}/join")
        if joined != 200 or grant["room_id"] != room["room_id"]:
            failures.append(f"join for the sessions: HTTP {joined}")
            break
        for console, device in zip(consoles, devices):
            answer = console.call("start_b2b", {"relay": grant["relay_addr"],
                                                "room": grant["room_id"], "device": device})
            if "ok" not in answer:
                failures.append(f"start_b2b: {answer}")
        rounds += 1
        last = [None, None]
        round_end = min(time.monotonic() + options.session_seconds, started + options.seconds)
        while time.monotonic() < round_end:
            time.sleep(2)
            for i, console in enumerate(consoles):
                stats = console.call("get_stats")["ok"]
                now = stats["rx_frames"] + stats["fec"] + stats["plc"]
                if last[i] is not None and now <= last[i]:
                    stalls += 1
                last[i] = now
        for i, console in enumerate(consoles):
            stats = console.call("get_stats")["ok"]
            decoded[i] += stats["rx_frames"]
            console.call("stop")
        request(rooms_port, "DELETE", f"/rooms/{room['code']}")

    stop.set()
    traffic.join()
    elapsed = time.monotonic() - started
    exits = {"partner": consoles[0].finish(), "dj": consoles[1].finish()}
    for name, process in (("talvora-rooms", rooms), ("talvora-relay", relay)):
        process.send_signal(signal.SIGTERM)
        try:
            exits[name] = process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            exits[name] = -9
    rekordbox.terminate()
    rekordbox.wait()
    subprocess.run(["bash", pulse_script, "stop", pulse], check=False)

    reports = []
    for log in ("relay.log", "rooms.log", "partner.log", "dj.log"):
        with open(os.path.join(work, log), errors="replace") as text:
            if SANITIZER_REPORT.search(text.read()):
                reports.append(os.path.join(work, log))
    failures += [f"{name} exited with {code}" for name, code in exits.items() if code != 0]
    failures += [f"sanitizer report in {path}" for path in reports]
    if stalls:
        failures.append(f"audio stalled {stalls} times (no new decoded frames in 2 s)")
    if min(decoded) < rounds * 100:
        failures.append(f"too little audio decoded: {decoded}")

    print(f"soak: {elapsed:.0f} s, {rounds} session rounds, frames decoded partner {decoded[0]} "
          f"dj {decoded[1]}, room requests by status {dict(sorted(tally.items(), key=str))}")
    print(f"soak: exit statuses {exits}; logs in {work}")
    if failures:
        print("soak: FAILED\n  " + "\n  ".join(failures))
        return 1
    print("soak: passed, no sanitizer report")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
