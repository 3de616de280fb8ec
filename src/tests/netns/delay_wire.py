#!/usr/bin/env python3
"""One end of a point-to-point link that delays every packet: a TUN device in this network
namespace, joined to the other end (another namespace) through a pair of Unix datagram sockets,
which cross namespaces. Each end holds what leaves through its device for DELAY_MS before handing
it over, so each direction is delayed once. The kernel has no netem here.

  delay_wire.py DEVICE OWN_SOCKET PEER_SOCKET DELAY_MS
"""
import fcntl
import heapq
import os
import select
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def main():
    device, own, peer, delay_ms = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", device.encode(), IFF_TUN | IFF_NO_PI))
    wire = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(own):
        os.unlink(own)  # left by an earlier wire of the same name
    wire.bind(own)
    held = []  # (due, order, packet)
    order = 0
    delay = delay_ms / 1000.0
    while True:
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else 1.0
        ready, _, _ = select.select([tun, wire], [], [], timeout)
        if tun in ready:
            heapq.heappush(held, (time.monotonic() + delay, order, os.read(tun, 65536)))
            order += 1
        if wire in ready:
            packet = wire.recv(65536)
            try:
                os.write(tun, packet)
            except OSError:
                pass  # this end is not up yet
        now = time.monotonic()
        while held and held[0][0] <= now:
            try:
                wire.sendto(heapq.heappop(held)[2], peer)
            except OSError:
                pass  # the other end is not up yet: as a wire not yet plugged in


if __name__ == "__main__":
    main()
