#!/usr/bin/env python3
"""Replays the relay attacks against a real talvora-relay on loopback and prints figures.

  bench/relay_attacks.py [--relay build/default/relay/talvora-relay] [--seconds 5]

1. Control replay: a recorded "open" for a room, its close, N newer control requests, then the
   recording again: does the room come back (a join then reaches the partner)?
2. Member flood: one member of a room sends the largest datagrams as fast as it can for the
   given time; how many does its partner receive (datagrams/s, bytes/s)?
3. NAT neighbour: one port of 127.0.0.9 sends joins for rooms that are not open; how long until
   another port of the same address can take a place in a real room?
Everything goes to 127.0.0.1 and stops by itself.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import time

MAGIC = b"TLVR"


def relay_header(kind, room):
    return MAGIC + bytes([kind]) + struct.pack("<I", room)


def join(room):
    return relay_header(1, room)


def leave(room):
    return relay_header(3, room)


def ping(room):
    return relay_header(4, room) + struct.pack("<Q", int(time.time() * 1e6))


def audio(room, opus_bytes, seq=1):
    return (relay_header(2, room) + bytes([0xB3, 0x10]) + struct.pack("<IQH", seq, 1, opus_bytes)
            + b"\x42" * opus_bytes)


def control(op, room, nonce, when_us=None):
    when_us = int(time.time() * 1e6) if when_us is None else when_us
    return b"TLVC" + bytes([1, op]) + struct.pack("<IQQ", room, when_us, nonce) + bytes(32)


class Relay:
    def __init__(self, binary):
        self.process = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--stats-interval", "0"],
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        self.port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", line).group(1))
        self.address = ("127.0.0.1", self.port)

    def stop(self):
        self.process.terminate()
        try:
            return self.process.communicate(timeout=5)[1]
        except subprocess.TimeoutExpired:
            self.process.kill()
            return ""


def udp(source="127.0.0.1", port=0, timeout=0.2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, port))
    s.settimeout(timeout)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    return s


def control_exchange(service, relay, datagram):
    service.sendto(datagram, relay.address)
    try:
        return service.recv(100)
    except socket.timeout:
        return None


def reaches(relay, room, sender, receiver):
    sender.sendto(ping(room), relay.address)
    try:
        receiver.recv(100)
        return True
    except socket.timeout:
        return False


def replay_attack(binary, newer):
    relay = Relay(binary)
    try:
        service = udp()
        room = 0x51A7E
        recorded = control(1, room, nonce=1)
        control_exchange(service, relay, recorded)
        control_exchange(service, relay, control(2, room, nonce=2))
        service.setblocking(False)
        for i in range(newer):
            service.sendto(control(2, room + 1, nonce=100 + i), relay.address)
            if i % 64 == 63:
                time.sleep(0.002)  # stay within the socket buffers
        time.sleep(0.3)
        try:
            while service.recv(100):
                pass
        except BlockingIOError:
            pass
        service.settimeout(0.3)
        control_exchange(service, relay, recorded)
        a, b = udp(), udp()
        a.sendto(join(room), relay.address)
        b.sendto(join(room), relay.address)
        time.sleep(0.05)
        return reaches(relay, room, a, b)
    finally:
        relay.stop()


def member_flood(binary, seconds):
    relay = Relay(binary)
    try:
        service = udp()
        room = 0xF100D
        control_exchange(service, relay, control(1, room, nonce=7))
        a, b = udp(), udp(timeout=0.5)
        a.sendto(join(room), relay.address)
        b.sendto(join(room), relay.address)
        time.sleep(0.05)
        big = audio(room, 4000)
        a.setblocking(False)
        b.setblocking(False)
        sent = received = received_bytes = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for _ in range(64):
                try:
                    a.sendto(big, relay.address)
                    sent += 1
                except BlockingIOError:
                    break
            try:
                while True:
                    received_bytes += len(b.recv(5000))
                    received += 1
            except BlockingIOError:
                pass
        time.sleep(0.2)
        try:
            while True:
                received_bytes += len(b.recv(5000))
                received += 1
        except BlockingIOError:
            pass
        return sent, received, received_bytes
    finally:
        relay.stop()


def nat_neighbour(binary, junk):
    relay = Relay(binary)
    try:
        service = udp()
        room = 0xBEEF
        control_exchange(service, relay, control(1, room, nonce=9))
        partner = udp()
        partner.sendto(join(room), relay.address)
        attacker = udp("127.0.0.9")
        for guess in range(junk):
            attacker.sendto(join(1_000_000 + guess), relay.address)
        time.sleep(0.1)
        neighbour = udp("127.0.0.9")
        start = time.monotonic()
        while time.monotonic() - start < 60:
            neighbour.sendto(join(room), relay.address)
            if reaches(relay, room, neighbour, partner):
                return time.monotonic() - start
            partner.sendto(join(room), relay.address)
        return float("inf")
    finally:
        relay.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", default="build/default/relay/talvora-relay")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--newer", type=int, default=70000)
    args = parser.parse_args()
    revived = replay_attack(args.relay, args.newer)
    print(f"replay: recorded open after {args.newer} newer requests revives the room: {revived}")
    sent, received, received_bytes = member_flood(args.relay, args.seconds)
    print(f"member flood: sent {sent / args.seconds:.0f}/s of 4025 B, partner received "
          f"{received / args.seconds:.0f} datagrams/s, {received_bytes / args.seconds / 1000:.0f} kB/s")
    wait = nat_neighbour(args.relay, 1000)
    print(f"NAT neighbour: after 1000 junk joins from one port, another port of the address "
          f"gets a place after {wait:.2f} s")


if __name__ == "__main__":
    main()
