#!/usr/bin/python3
"""Tests of the fault server itself (fault_server.py), with a plain-socket client of their own.

    fault_server_test.py [unittest options]

The server drops a connection that has had no traffic for its idle time-out. A flood that the
client keeps taking is traffic, though the client sends nothing: a slow reader (Wine's WinHTTP
takes 100-byte messages at 1,300 to 7,000 a second, so 1,000,000 of them can take longer than the
default 300 s) must get the whole flood. Every wait has a deadline; nothing waits a fixed time.
"""

import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "fault_server.py")
DEADLINE = 60.0  # seconds for any one wait


def flood_message(i, size):
    number = b"%08d" % i
    return number + bytes([97 + i % 26]) * max(0, size - len(number))


class FaultServer:
    def __init__(self, *args):
        self.dir = tempfile.TemporaryDirectory()
        ready = os.path.join(self.dir.name, "ready.json")
        self.process = subprocess.Popen([sys.executable, SERVER, "--lifetime", "300", "--ready-file", ready]
                                        + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        end = time.monotonic() + DEADLINE
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if self.process.poll() is not None or time.monotonic() > end:
                self.close()
                raise RuntimeError("the fault server did not start")
            time.sleep(0.05)  # polling the ready file, under the deadline above
        with open(ready) as f:
            self.port = json.load(f)["port"]

    def record(self, name, until="", wait=0):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE + 10)
        connection.request("GET", "/control/record?id=%s&wait=%d&until=%s" % (name, wait, until))
        body = connection.getresponse().read().decode()
        connection.close()
        return dict(line.split("=", 1) for line in body.splitlines() if "=" in line)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(DEADLINE)
        self.dir.cleanup()


class FrameReader:
    """The server's frames (unmasked, lengths up to 64 KiB) from a socket that reads on demand."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()
        self.taken = 0  # bytes read from the socket so far

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the server ended the connection")
        self.data += chunk
        self.taken += len(chunk)

    def frame(self):
        while len(self.data) < 2:
            self.fill()
        n = self.data[1] & 0x7F
        head = 2
        if n == 126:
            while len(self.data) < 4:
                self.fill()
            n = struct.unpack("!H", self.data[2:4])[0]
            head = 4
        while len(self.data) < head + n:
            self.fill()
        opcode = self.data[0] & 0x0F
        payload = bytes(self.data[head:head + n])
        del self.data[:head + n]
        return opcode, payload


def connect(port, target):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small receive buffer, so that a client that stops reading stalls the server soon.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.settimeout(DEADLINE)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (target, port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError("no answer to the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise AssertionError("not upgraded: %r" % head[:80])
    return sock


class IdleTimeout(unittest.TestCase):
    IDLE = 4  # the server's idle time-out in this test, seconds
    OUTLAST = 2 * IDLE  # the client takes the flood in steps for at least this long
    STEP = 512 * 1024  # bytes the client takes after each stall

    def setUp(self):
        self.server = FaultServer("--idle-timeout", str(self.IDLE))
        self.addCleanup(self.server.close)

    def test_a_flood_the_client_keeps_taking_is_not_idle(self):
        count, size = 60000, 1000
        sock = connect(self.server.port, "/flood?id=slow&count=%d&size=%d" % (count, size))
        self.addCleanup(sock.close)
        reader = FrameReader(sock)
        received = 0
        start = time.monotonic()
        # The client takes the flood in steps, each after the server has stalled on it (no progress
        # for a second), and sends nothing at all: only the flood's own traffic keeps the
        # connection alive, for longer than the idle time-out.
        pause = 0
        while time.monotonic() - start < self.OUTLAST:
            stalled = self.server.record("slow", "stalled", wait=int(DEADLINE))
            self.assertEqual("0", stalled["flood_done"], "pause %d: the flood ended early" % pause)
            pause += 1
            step_end = reader.taken + self.STEP
            while reader.taken < step_end and received < count:
                received = self.take(reader, received, count, size)
        while received < count:
            received = self.take(reader, received, count, size)
        self.assertEqual("1", self.server.record("slow")["flood_done"])

    def take(self, reader, received, count, size):
        """Reads flood message number received and checks it; returns the next number."""
        try:
            opcode, payload = reader.frame()
        except EOFError:
            self.fail("the server dropped the connection after %d of %d messages" % (received, count))
        self.assertEqual(1, opcode, "message %d" % received)
        self.assertEqual(flood_message(received, size), payload, "message %d" % received)
        return received + 1

    def test_a_connection_with_no_traffic_is_still_dropped(self):
        sock = connect(self.server.port, "/ok?id=quiet")
        self.addCleanup(sock.close)
        record = self.server.record("quiet", "close", wait=int(DEADLINE))
        self.assertEqual("1006", record["close_code"])


if __name__ == "__main__":
    unittest.main()
