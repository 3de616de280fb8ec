#!/usr/bin/env python3
"""Replays the room service attacks against a real talvora-rooms (and relay) on loopback.

  bench/rooms_attacks.py [--rooms build/default/rooms/talvora-rooms]
                         [--relay build/default/relay/talvora-relay] [--slow-seconds 20]

Prints, per attack, what the service answered, its peak resident memory (VmHWM) and, for the
slow clients, a good client's worst wait. Traffic goes to 127.0.0.0/8 only; every attack is
bounded in bytes and time.
"""
import argparse
import re
import socket
import subprocess
import threading
import time


def start(command, pattern):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        found = re.search(pattern, line)
        if found:
            threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
            return process, int(found.group(1))
    raise RuntimeError(f"{command[0]} did not start")


def memory_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def connect(port, source="127.0.0.1", timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s, limit=1 << 20):
    data = b""
    try:
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def status_of(answer):
    return answer[:12].decode(errors="replace") if answer else "(closed without answer)"


def stream_then_answer(port, head, chunk, total, seconds=30):
    s = connect(port)
    s.sendall(head)
    sent = 0
    end = time.monotonic() + seconds
    try:
        while sent < total and time.monotonic() < end:
            s.sendall(chunk)
            sent += len(chunk)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    answer = read_answer(s)
    s.close()
    return sent, answer


def chunked_body(port, mib):
    piece = 1 << 20
    chunk = (b"%x\r\n" % piece) + b"x" * piece + b"\r\n"
    head = b"POST /rooms HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    sent, answer = stream_then_answer(port, head, chunk, mib * len(chunk))
    return f"chunked POST /rooms of {mib} MiB: sent {sent >> 20} MiB, answer {status_of(answer)}"


def header_lines(port, lines):
    line = b"X-Pad: " + b"h" * 8000 + b"\r\n"  # under a per-line limit of 8 KB
    head = b"GET /health HTTP/1.1\r\nHost: x\r\n"
    sent, answer = stream_then_answer(port, head, line, lines * len(line))
    return f"{lines} header lines of 8 KB: sent {sent >> 20} MiB, answer {status_of(answer)}"


def leniency(port):
    results = []
    s = connect(port)
    s.sendall(b"POST /rooms HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n")
    answer = read_answer(s)
    body = answer.split(b"\r\n\r\n", 1)[-1]
    results.append(f"POST /rooms with Range: bytes=0-0: {status_of(answer)}, body {body[:60]!r}")
    plain = read_answer(send_once(port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"))
    ranges = ",".join("0-0" for _ in range(2000)).encode()
    inflated = read_answer(send_once(
        port, b"GET /health HTTP/1.1\r\nHost: x\r\nRange: bytes=" + ranges + b"\r\n\r\n"))
    results.append(f"GET /health with 2000 ranges: {status_of(inflated)}, answer {len(inflated)} B "
                   f"vs {len(plain)} B plain ({len(inflated) / max(len(plain), 1):.1f}x)")
    for name, field in [("duplicate", b"Content-Length: 0\r\nContent-Length: 0\r\n"),
                        ("non-numeric", b"Content-Length: 0x0\r\n")]:
        answer = read_answer(send_once(port, b"POST /rooms HTTP/1.1\r\nHost: x\r\n" + field + b"\r\n"))
        results.append(f"{name} Content-Length: {status_of(answer)}")
    return results


def send_once(port, request, source="127.0.0.1"):
    s = connect(port, source)
    s.sendall(request)
    return s


def slow_clients(port, connections, sources, seconds):
    request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
    held = []
    refused = 0
    for i in range(connections):
        try:
            held.append([connect(port, f"127.0.0.{1 + i % sources}"), 0])
        except OSError:
            refused += 1
    stop = threading.Event()

    reopened = [0]

    def closed_by_server(s):
        try:
            return s.recv(4096, socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def trickle():
        # One byte a second on every connection; one the server closed is opened again, as an
        # attacker would, so the pressure lasts the whole run.
        while not stop.wait(1.0):
            for index, entry in enumerate(held):
                if closed_by_server(entry[0]):
                    entry[0].close()
                    try:
                        entry[0] = connect(port, f"127.0.0.{1 + index % sources}")
                        entry[1] = 0
                        reopened[0] += 1
                    except OSError:
                        continue
                try:
                    entry[0].send(request[entry[1] % len(request):][:1])
                    entry[1] += 1
                except OSError:
                    pass

    worker = threading.Thread(target=trickle, daemon=True)
    worker.start()
    worst = 0.0
    failures = 0
    samples = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        try:
            answer = read_answer(send_once(port, request, "127.0.0.200"))
            if not answer.startswith(b"HTTP/1.1 200"):
                failures += 1
        except OSError:
            failures += 1
        worst = max(worst, time.monotonic() - began)
        samples += 1
        time.sleep(0.1)
    stop.set()
    worker.join()
    for entry in held:
        entry[0].close()
    return (f"{connections} slow connections from {sources} addresses ({refused} refused at "
            f"connect, {reopened[0]} reopened after the server closed them): good client {samples} requests, {failures} failed, worst wait "
            f"{worst * 1000:.0f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rooms", default="build/default/rooms/talvora-rooms")
    parser.add_argument("--relay", default="build/default/relay/talvora-relay")
    parser.add_argument("--slow-seconds", type=float, default=20)
    parser.add_argument("--extra", action="append", default=[],
                        help="a further talvora-rooms argument (repeat: --extra=--threads --extra=8)")
    parser.add_argument("--attacks", default="chunked,headers,leniency,slow")
    args = parser.parse_args()
    relay, relay_port = start([args.relay, "--listen", "127.0.0.1:0", "--stats-interval", "0"],
                              r"listening on 127\.0\.0\.1:(\d+)")
    processes = [relay]
    try:
        def rooms():
            process, port = start([args.rooms, "--listen", "127.0.0.1:0", "--relay",
                                   f"127.0.0.1:{relay_port}", "--request-limit", "0",
                                   "--create-limit", "0", *args.extra],
                                  r"listening on http://127\.0\.0\.1:(\d+)")
            processes.append(process)
            return process, port

        chosen = args.attacks.split(",")
        memory_attacks = {"chunked": lambda p: chunked_body(p, 256),
                          "headers": lambda p: header_lines(p, 20000)}
        for attack in (memory_attacks[name] for name in chosen if name in memory_attacks):
            process, port = rooms()
            base = memory_kb(process.pid, "VmRSS")
            line = attack(port)
            time.sleep(0.2)
            print(f"{line}; peak resident {memory_kb(process.pid, 'VmHWM') / 1024:.0f} MB "
                  f"(idle {base / 1024:.0f} MB)")
            process.terminate()
            process.wait()
        process, port = rooms()
        if "leniency" in chosen:
            for line in leniency(port):
                print(line)
        if "slow" in chosen:
            print(slow_clients(port, 1000, 10, args.slow_seconds) +
                  f"; peak resident {memory_kb(process.pid, 'VmHWM') / 1024:.0f} MB")
    finally:
        for process in processes:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()


if __name__ == "__main__":
    main()
