#!/usr/bin/python3
"""A WebSocket server that misbehaves on purpose, for the fault suite (tests/faults).

Loopback only. The WebSocket side is written out by hand (no WebSocket library), so that every
byte the client gets can be chosen, broken frames included. Every connection and every wait is
bounded; the whole server exits after --lifetime seconds, on SIGTERM/SIGINT, or at the end of
stdin with --exit-on-stdin-eof. An upgraded connection with no traffic either way (no frame from
the client, no write the client took) for --idle-timeout seconds (default 300) is dropped.

The request path picks the behaviour; the query carries the parameters. Every path takes
id=NAME: what happened on that connection (request target, close code the client sent, pongs,
messages, the handshake's Sec-WebSocket-Key, the mask keys of the client's frames, empty pongs
with no ping outstanding, a client's keep-alive, as unsolicited_pongs and among the bad pongs) is
recorded under NAME and read back with GET /control/record?id=NAME.

Answers to the upgrade request:
  /ok                      a correct upgrade, then echo (text must be valid UTF-8, else close 1007)
  /silent?hold=S           accepts TCP, reads the request, never answers; drops the connection
                           after S seconds (default 120) or when the client goes
  /silent?hold=S&then=upgrade
                           the same, but after S seconds a correct upgrade after all; then reads
                           and drops everything, and records close_code 1006 once the client goes
  /garbage                 answers with bytes that are not HTTP
  /garbage-101             a 101 status line followed by a header line without a colon
  /huge-head?size=N        a correct 101 whose header block is padded to N bytes
  /wrong-accept            a 101 whose Sec-WebSocket-Accept is for another key
                           (the last three drop the connection at the first bytes the client
                           sends after the answer, e.g. its close frame)

After a correct upgrade (each first sends the text message "before", then waits for the client's
text message "go", so that the host has seen "before" when the fault comes):
  /rst-mid-frame           half of a 1000-byte text frame, then a TCP reset
  /fin-mid-frame           half of a 1000-byte text frame, then a TCP FIN
  /fin-mid-message         a whole first fragment (no FIN bit), then a TCP FIN
  /violation?kind=K        the frame bytes of protocol violation K (see VIOLATIONS), then waits
                           for the client's close frame

Without "before"/"go":
  /no-close-answer?hold=S  echo, but the client's close frame is never answered; the connection
                           stays open until the client goes or S seconds (default 120) pass
  /drip?size=N&interval_ms=M
                           one text message of N bytes (ASCII and 2-, 3- and 4-byte characters),
                           written one byte at a time, one byte every M ms (default 1); then echo
  /big?size=N&frame=F      one text message of N bytes (the letters a-z over and over) in frames
                           of F bytes (default: one frame); then echo
  /flood?count=N&size=S      N text messages of S bytes as fast as the client takes them:
                           message i is i in 8 decimal digits, then the letter chr(97 + i % 26)
                           up to S bytes (the test's FloodMessage()); then echo. The record
                           counts flood_sent (messages the client's TCP has taken) and says
                           flood_done=1 at the end; until=stalled waits until the flood has
                           made no progress for a second (the client reads no more) or is done
  /ping-storm?size=N&fragment=F&ping_ms=M&payload=0|1&payload_sizes=A,B,...
                           the /big message in fragments of F bytes with a ping (with a payload
                           unless payload=0) after each one and M ms (default 1) between them;
                           then echo. payload_sizes gives the pings' payload sizes in turn
                           (0..125; each payload different). The pongs that come back are checked
                           and counted.
                           reset=1 (any upgraded path): the connection ends with a TCP reset
                           instead of a FIN
                           close_answer_ms=M (any upgraded path that answers the close): the
                           client's close frame is answered M ms (0..5000) after it came

Peers that stop a stop (no "before"/"go"):
  /no-read?hold=S          a correct upgrade, then never reads again and never closes; resets the
                           connection after S seconds (default 120) so that a send still blocked
                           in the client ends
  /blackhole?hold=S        a correct upgrade, then reads and drops everything without a word (no
                           echo, no close answer, no pong): a network gone silent; resets after S
                           seconds (default 120)
  /sink?slow=0|1           a correct upgrade, then reads and checks every frame the client sends
                           and answers nothing but the close: records violations (a frame that is
                           not a valid masked client frame, a data frame inside a message, a close
                           frame inside a message, anything after the close) and bad messages (a
                           text that is not "N:" followed by N bytes of "x"); slow=1 reads
                           at about 16 MB/s

Control requests (plain HTTP GET, no upgrade):
  /control/go?id=NAME      as if the connection NAME had sent "go" (so that no send of the
                           client's is under way when what follows arrives)
  /control/record?id=NAME&wait=S&until=target|close|pongs:N|unsolicited_pongs:N|messages:N
                           "key=value" lines of what NAME recorded, after waiting up to S
                           seconds for the condition
"""

import argparse
import asyncio
import base64
import hashlib
import os
import socket
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from server_lifetime import announce_and_serve, closed_port  # noqa: E402

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_HEAD = 64 * 1024
MAX_MESSAGE = 256 * 1024 * 1024
MAX_MASK_KEYS = 256  # mask keys a record keeps
HEAD_TIMEOUT = 10.0
# Default: a connection with no traffic at all for this long is dropped. Traffic either way: a
# flood that a slow client keeps taking is not idle, though the client sends nothing.
IDLE_TIMEOUT = 300.0


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode("latin-1") + GUID).digest()).decode()


def frame(opcode, payload=b"", fin=True, rsv=0, masked=False, length=None):
    """One server frame. length overrides the length field (for broken frames)."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length is None else length
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head = bytes([first, mask_bit | n])
    elif n <= 0xFFFF:
        head = bytes([first, mask_bit | 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, mask_bit | 127]) + struct.pack("!Q", n)
    if masked:
        key = b"\x11\x22\x33\x44"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def big_message(size):
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    whole, rest = divmod(size, len(alphabet))
    return alphabet * whole + alphabet[:rest]


def drip_message(size):
    """size bytes of valid UTF-8 mixing 1-, 2-, 3- and 4-byte characters; the same text as the
    test's DripMessage()."""
    unit = "ab\u00e9\u20ac\U0001F600".encode()  # 2 + 2 + 3 + 4 = 11 bytes
    whole, rest = divmod(size, len(unit))
    return unit * whole + b"x" * rest


VIOLATIONS = {
    # name: (bytes, the close code a client must answer with)
    "rsv1": (bytes([0xC1, 0x02]) + b"hi", 1002),
    "rsv2": (bytes([0xA1, 0x02]) + b"hi", 1002),
    "rsv3": (bytes([0x91, 0x02]) + b"hi", 1002),
    "opcode-3": (bytes([0x83, 0x00]), 1002),
    "opcode-b": (bytes([0x8B, 0x00]), 1002),
    "masked": (frame(0x1, b"hi", masked=True), 1002),
    "control-126": (frame(0x9, b"p" * 126), 1002),
    "fragmented-ping": (frame(0x9, b"", fin=False), 1002),
    "continuation-first": (frame(0x0, b"hi"), 1002),
    "data-inside-message": (frame(0x1, b"he", fin=False) + frame(0x1, b"llo"), 1002),
    "length-top-bit": (bytes([0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5]) + b"hello", 1002),
    "invalid-utf8": (frame(0x1, b"\xc3\x28"), 1007),
    "invalid-utf8-split": (frame(0x1, b"ok\xe2", fin=False) + frame(0x0, b"\x28"), 1007),
    "truncated-utf8": (frame(0x1, b"ok\xe2\x82"), 1007),
    "overlong-utf8": (frame(0x1, b"\xc0\x80"), 1007),
    "surrogate-utf8": (frame(0x1, b"\xed\xa0\x80"), 1007),
    "close-1-byte": (frame(0x8, b"\x03"), 1002),
    "close-code-1005": (frame(0x8, struct.pack("!H", 1005)), 1002),
    "close-code-999": (frame(0x8, struct.pack("!H", 999)), 1002),
    "close-reason-utf8": (frame(0x8, struct.pack("!H", 1000) + b"\xc3\x28"), 1007),
}


class Record:
    def __init__(self):
        # Set by the client's "go" or by /control/go: the scripted part of the connection starts.
        self.go = asyncio.Event()
        self.target = ""
        self.close_code = None
        self.pings = 0
        self.pongs = 0
        self.bad_pongs = 0
        self.unsolicited_pongs = 0
        self.messages = 0
        self.bad_utf8 = 0
        self.last = b""
        self.header_names = ""
        self.flood_sent = 0
        self.flood_done = False
        self.flood_started = False
        self.flood_progress_at = 0.0
        self.violations = 0
        self.bad_messages = 0
        self.first_violation = ""
        self.handshake_key = ""
        self.mask_keys = []  # of the client's frames, in hex, the first MAX_MASK_KEYS of them
        self.changed = asyncio.Event()

    def touch(self):
        self.changed.set()
        self.changed = asyncio.Event()

    def text(self):
        lines = {
            "target": "".join(c if 0x21 <= ord(c) < 0x7F else "\\x%02X" % ord(c) for c in self.target),
            "target_hex": self.target.encode("latin-1").hex(),
            "header_names": self.header_names,
            "close_code": "none" if self.close_code is None else str(self.close_code),
            "pings": str(self.pings),
            "pongs": str(self.pongs),
            "bad_pongs": str(self.bad_pongs),
            "unsolicited_pongs": str(self.unsolicited_pongs),
            "messages": str(self.messages),
            "bad_utf8": str(self.bad_utf8),
            "violations": str(self.violations),
            "bad_messages": str(self.bad_messages),
            "first_violation": self.first_violation,
            "last_hex": self.last[:4096].hex(),
            "last_size": str(len(self.last)),
            "flood_sent": str(self.flood_sent),
            "flood_done": "1" if self.flood_done else "0",
            "handshake_key": self.handshake_key,
            "mask_keys": ",".join(self.mask_keys),
        }
        return "".join("%s=%s\n" % item for item in lines.items())


class Server:
    def __init__(self, lifetime, idle_timeout=IDLE_TIMEOUT):
        self.records = {}
        self.deadline = time.monotonic() + lifetime
        self.idle_timeout = idle_timeout

    def record(self, name):
        if name not in self.records:
            self.records[name] = Record()
        return self.records[name]

    def time_left(self, limit):
        return max(0.0, min(limit, self.deadline - time.monotonic()))


async def read_head(reader):
    """The request head (without the blank line); None when it is too long or cut off, "tls"
    when the client starts a TLS handshake instead (it is then dropped at once)."""
    try:
        first = await reader.readexactly(1)
        if first == b"\x16":
            return "tls"
        data = first + await reader.readuntil(b"\r\n\r\n")
    except (asyncio.LimitOverrunError, asyncio.IncompleteReadError):
        return None
    return data[:-4]


def parse_request(head):
    lines = head.split(b"\r\n")
    request_line = lines[0].decode("latin-1")
    first = request_line.find(" ")
    last = request_line.rfind(" ")
    target = request_line[first + 1:last] if 0 <= first < last else ""
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.decode("latin-1").partition(":")
        if colon:
            headers[name.strip().lower()] = value.strip()
    parsed = urllib.parse.urlsplit(target)
    query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query, keep_blank_values=True).items()}
    return target, urllib.parse.unquote(parsed.path), query, headers


def int_param(query, name, default, low=0, high=MAX_MESSAGE):
    try:
        value = int(query.get(name, default))
    except ValueError:
        value = default
    return max(low, min(high, value))


class Connection:
    """The server side of one upgraded connection: a reader task for the client's frames, and
    writes under one lock so that frames never interleave."""

    def __init__(self, server, reader, writer, record, echo):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.record = record
        self.echo = echo
        self.write_lock = asyncio.Lock()
        self.go = record.go
        self.closed = asyncio.Event()
        self.close_sent = False
        self.ping_payloads = []
        self.answer_close = True
        self.close_answer_delay = 0.0  # seconds between the client's close frame and the answer
        self.last_traffic = time.monotonic()  # a frame read, or a write the client has taken

    async def send(self, data):
        async with self.write_lock:
            if self.close_sent:
                return
            self.writer.write(data)
            await self.writer.drain()
            self.last_traffic = time.monotonic()

    async def send_close(self, code):
        async with self.write_lock:
            if self.close_sent:
                return
            self.close_sent = True
            self.writer.write(frame(0x8, struct.pack("!H", code) if code else b""))
            await self.writer.drain()

    async def read_frame(self):
        head = await self.reader.readexactly(2)
        fin = head[0] & 0x80 != 0
        opcode = head[0] & 0x0F
        masked = head[1] & 0x80 != 0
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
        if n > MAX_MESSAGE:
            raise ValueError("frame too large")
        key = await self.reader.readexactly(4) if masked else b"\0\0\0\0"
        if masked and len(self.record.mask_keys) < MAX_MASK_KEYS:
            self.record.mask_keys.append(key.hex())
        payload = await self.reader.readexactly(n)
        if masked and n:
            mask = int.from_bytes(key * ((n + 3) // 4), "big") >> (8 * ((4 - n % 4) % 4))
            payload = (int.from_bytes(payload, "big") ^ mask).to_bytes(n, "big")
        return fin, opcode, payload

    async def next_frame(self):
        """The client's next frame; TimeoutError once the connection has had no traffic either
        way for the idle time-out, or the server's lifetime is over. A frame half read is never
        given up while the server's writes go on."""
        pending = asyncio.ensure_future(self.read_frame())
        try:
            while True:
                quiet_for = time.monotonic() - self.last_traffic
                wait = self.server.time_left(self.server.idle_timeout - quiet_for)
                if wait <= 0:
                    raise asyncio.TimeoutError()
                done, _ = await asyncio.wait({pending}, timeout=wait)
                if done:
                    self.last_traffic = time.monotonic()
                    return pending.result()
        finally:
            if not pending.done():
                pending.cancel()

    async def run_reader(self):
        message = []
        message_opcode = None
        try:
            while True:
                fin, opcode, payload = await self.next_frame()
                if opcode == 0x8 and self.answer_close is False:
                    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                    self.record.close_code = code
                    self.record.touch()
                    continue  # heard, never answered; the connection stays open
                if opcode == 0x8:
                    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                    self.record.close_code = code
                    self.record.touch()
                    if self.close_answer_delay > 0:
                        await asyncio.sleep(self.close_answer_delay)
                    await self.send_close(code if code != 1005 else 0)
                    return
                if opcode == 0x9:
                    await self.send(frame(0xA, payload))
                    continue
                if opcode == 0xA and not self.ping_payloads and payload == b"":
                    self.record.unsolicited_pongs += 1  # a keep-alive; a bad pong as well, as before
                if opcode == 0xA:
                    expected = self.ping_payloads.pop(0) if self.ping_payloads else None
                    if expected == payload:
                        self.record.pongs += 1
                    else:
                        self.record.bad_pongs += 1
                    self.record.touch()
                    continue
                if opcode in (0x1, 0x2):
                    message, message_opcode = [payload], opcode
                else:
                    message.append(payload)
                if not fin:
                    continue
                data = b"".join(message)
                message = []
                if message_opcode == 0x1:
                    try:
                        data.decode("utf-8")
                    except UnicodeDecodeError:
                        self.record.bad_utf8 += 1
                        self.record.touch()
                        await self.send_close(1007)
                        continue
                    self.record.messages += 1
                    self.record.last = data
                    self.record.touch()
                    if data == b"go":
                        self.go.set()
                    elif self.echo:
                        await self.send(frame(0x1, data))
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, ValueError, OSError):
            pass
        finally:
            if self.record.close_code is None:
                self.record.close_code = 1006
                self.record.touch()
            self.closed.set()

    async def wait_go(self):
        waiter = asyncio.ensure_future(self.go.wait())
        closer = asyncio.ensure_future(self.closed.wait())
        done, pending = await asyncio.wait({waiter, closer}, timeout=self.server.time_left(30.0),
                                           return_when=asyncio.FIRST_COMPLETED)
        for task in pending:
            task.cancel()
        return self.go.is_set()

    async def wait_closed(self, limit):
        try:
            await asyncio.wait_for(self.closed.wait(), self.server.time_left(limit))
        except asyncio.TimeoutError:
            pass


def reset(writer):
    """Ends the connection with a TCP reset instead of a FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def upgrade(writer, key, extra=b""):
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept_for(key).encode() + b"\r\n" + extra + b"\r\n")
    await writer.drain()


def flood_message(i, size):
    number = b"%08d" % i
    return number + bytes([97 + i % 26]) * max(0, size - len(number))


async def flood(conn, count, size):
    record = conn.record
    record.flood_started = True
    record.flood_progress_at = time.monotonic()
    batch = max(1, (64 * 1024) // max(1, size + 14))  # progress shows often, even to a slow client
    for first in range(0, count, batch):
        last = min(count, first + batch)
        data = b"".join(frame(0x1, flood_message(i, size)) for i in range(first, last))
        await conn.send(data)
        if conn.closed.is_set():
            return
        record.flood_sent = last
        record.flood_progress_at = time.monotonic()
        record.touch()
    record.flood_done = True
    record.touch()


async def serve_upgraded(server, conn, path, query):
    reader_task = asyncio.ensure_future(conn.run_reader())
    try:
        if path in ("/rst-mid-frame", "/fin-mid-frame", "/fin-mid-message", "/violation"):
            await conn.send(frame(0x1, b"before"))
            if not await conn.wait_go():
                return
            if path == "/violation":
                data, _ = VIOLATIONS.get(query.get("kind", ""), (b"", 0))
                await conn.send(data)
                await conn.wait_closed(15.0)
                return
            if path == "/fin-mid-message":
                await conn.send(frame(0x1, b"first fragment", fin=False))
            else:
                await conn.send(frame(0x1, b"x" * 1000)[:504])
            conn.writer.transport.set_write_buffer_limits(0)
            await conn.writer.drain()
            if path == "/rst-mid-frame":
                reset(conn.writer)
            else:
                conn.close_sent = True  # nothing more may be written after the FIN
                conn.writer.write_eof()
                await conn.wait_closed(15.0)
            return
        if path in ("/no-read", "/blackhole"):
            hold = int_param(query, "hold", 120, 0, 3600)
            reader_task.cancel()
            if path == "/blackhole":
                await asyncio.wait_for(drain_silently(conn.reader), server.time_left(hold))
            else:
                await asyncio.sleep(server.time_left(hold))
            return
        if path == "/no-close-answer":
            conn.answer_close = False
            await conn.wait_closed(int_param(query, "hold", 120, 0, 3600))
            return
        if path == "/drip":
            data = frame(0x1, drip_message(int_param(query, "size", 1024)))
            interval = int_param(query, "interval_ms", 1, 0, 1000) / 1000.0
            conn.writer.transport.set_write_buffer_limits(0)
            start = time.monotonic()
            for i in range(len(data)):
                delay = start + i * interval - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
                if conn.closed.is_set() or server.time_left(1.0) == 0:
                    return
                await conn.send(data[i:i + 1])
        elif path == "/big":
            data = big_message(int_param(query, "size", 1024 * 1024))
            step = int_param(query, "frame", 0) or max(1, len(data))
            for offset in range(0, max(1, len(data)), step):
                part = data[offset:offset + step]
                first = offset == 0
                last = offset + step >= len(data)
                await conn.send(frame(0x1 if first else 0x0, part, fin=last))
                if conn.closed.is_set():
                    return
        elif path == "/flood":
            await flood(conn, int_param(query, "count", 1000), int_param(query, "size", 64))
        elif path == "/ping-storm":
            data = big_message(int_param(query, "size", 1024 * 1024))
            step = int_param(query, "fragment", 4096, 1)
            pause = int_param(query, "ping_ms", 1, 0, 1000) / 1000.0
            with_payload = query.get("payload", "1") != "0"
            sizes = [min(125, max(0, int(size))) for size in query.get("payload_sizes", "").split(",")
                     if size.strip().isdigit()]
            for offset in range(0, len(data), step):
                part = data[offset:offset + step]
                await conn.send(frame(0x1 if offset == 0 else 0x0, part, fin=offset + step >= len(data)))
                payload = ("p%06d" % conn.record.pings).encode() if with_payload else b""
                if sizes:
                    size = sizes[conn.record.pings % len(sizes)]
                    payload = (payload * (size // max(1, len(payload)) + 1))[:size]
                    if size > 0:  # each payload its own: the last byte counts the pings
                        payload = payload[:-1] + bytes([conn.record.pings % 256])
                conn.ping_payloads.append(payload)
                conn.record.pings += 1
                await conn.send(frame(0x9, payload))
                if conn.closed.is_set():
                    return
                if pause:
                    await asyncio.sleep(pause)
        # Echo until the client closes (the reader ends, too, once the connection is idle).
        await conn.wait_closed(float("inf"))
    finally:
        if not reader_task.done():
            await asyncio.wait({reader_task}, timeout=server.time_left(5.0))
            reader_task.cancel()


path_of_connection = {}
reset_at_end = set()  # connections asked for with reset=1: they end with a reset, not a FIN


async def drain_silently(reader):
    while await reader.read(65536):
        pass


def violation(record, what):
    record.violations += 1
    if not record.first_violation:
        record.first_violation = what
    record.touch()


async def check_client_frames(server, reader, writer, record, slow):
    """/sink: reads the client's frames and checks each one (RFC 6455 section 5). slow: reads at
    about 16 MB/s, so that the client's sends are still under way when it stops."""
    in_message = False
    message = []

    async def read_exactly(n):
        if not slow:
            return await reader.readexactly(n)
        parts = []
        while n > 0:
            part = await reader.readexactly(min(n, 16384))
            parts.append(part)
            n -= len(part)
            await asyncio.sleep(0.001)
        return b"".join(parts)

    try:
        while True:
            head = await asyncio.wait_for(reader.readexactly(2), server.time_left(server.idle_timeout))
            fin = head[0] & 0x80 != 0
            rsv = head[0] & 0x70
            opcode = head[0] & 0x0F
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", await reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await reader.readexactly(8))[0]
            if head[1] & 0x80 == 0 or rsv or opcode not in (0x0, 0x1, 0x2, 0x8, 0x9, 0xA) or n > MAX_MESSAGE:
                violation(record, "bad frame head %s" % head.hex())
                return  # the stream is out of step: nothing after this can be read as frames
            key = await reader.readexactly(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(await reader.readexactly(n))) if n < 4096 else None
            if payload is None:  # big payloads: unmask in one go
                raw = await read_exactly(n)
                mask = int.from_bytes(key * ((n + 3) // 4), "big") >> (8 * ((4 - n % 4) % 4))
                payload = (int.from_bytes(raw, "big") ^ mask).to_bytes(n, "big")
            if opcode >= 0x8:
                if not fin or n > 125:
                    violation(record, "bad control frame")
                if opcode == 0x8:
                    if in_message:
                        violation(record, "close frame inside a message")
                    record.close_code = struct.unpack("!H", payload[:2])[0] if n >= 2 else 1005
                    record.touch()
                    writer.write(frame(0x8, payload[:2]))
                    await writer.drain()
                    extra = await asyncio.wait_for(reader.read(1), server.time_left(10.0))
                    if extra:
                        violation(record, "bytes after the close frame")
                    return
                continue
            if opcode == 0x0 and not in_message:
                violation(record, "continuation outside a message")
            if opcode != 0x0 and in_message:
                violation(record, "data frame inside a message")
            message = [payload] if opcode != 0x0 else message + [payload]
            in_message = not fin
            if fin:
                data = b"".join(message)
                size, colon, body = data.partition(b":")
                if not colon or not size.isdigit() or body != b"x" * int(size):
                    record.bad_messages += 1
                record.messages += 1
                record.touch()
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError):
        pass
    finally:
        if record.close_code is None:
            record.close_code = 1006
            record.touch()


async def handle(server, reader, writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        got = await asyncio.wait_for(read_head(reader), HEAD_TIMEOUT)
        if got is None or got == "tls":
            return
        head = got
        target, path, query, headers = parse_request(head)
        if path.startswith("/control/"):
            await control(server, writer, path, query)
            return
        record = server.record(query.get("id", "-"))
        record.target = target
        record.header_names = ",".join(sorted(headers))
        record.touch()
        key = headers.get("sec-websocket-key", "")
        record.handshake_key = key
        if path == "/silent":
            hold = int_param(query, "hold", 120, 0, 3600)
            try:
                await asyncio.wait_for(reader.read(), server.time_left(hold))
            except asyncio.TimeoutError:
                if query.get("then") == "upgrade" and key:
                    # A late answer: the handshake succeeds after all. close_code records when
                    # the client has gone again.
                    await upgrade(writer, key)
                    try:
                        await asyncio.wait_for(drain_silently(reader), server.time_left(30.0))
                    finally:
                        record.close_code = 1006
                        record.touch()
            return
        if path == "/garbage":
            writer.write(b"\x16\x03\x01\x00garbage, not HTTP \x00\xff\xfe\r\n\r\n")
            await writer.drain()
            await asyncio.wait_for(reader.read(), server.time_left(30.0))
            return
        if path == "/garbage-101":
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade websocket\r\n\r\n")
            await writer.drain()
            await asyncio.wait_for(reader.read(65536), server.time_left(30.0))
            return
        if path == "/huge-head":
            size = int_param(query, "size", 20000, 0, 16 * 1024 * 1024)
            padding = b""
            index = 0
            while len(padding) < size:
                padding += b"X-Padding-%06d: %s\r\n" % (index, b"p" * 200)
                index += 1
            await upgrade(writer, key, padding)
            await asyncio.wait_for(reader.read(65536), server.time_left(30.0))
            return
        if path == "/wrong-accept":
            await upgrade(writer, key + "x")
            await asyncio.wait_for(reader.read(65536), server.time_left(30.0))
            return
        if not key:
            writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            return
        await upgrade(writer, key)
        path_of_connection[id(writer)] = path
        if query.get("reset") == "1":
            reset_at_end.add(id(writer))
        if path == "/sink":
            await check_client_frames(server, reader, writer, record, query.get("slow") == "1")
            return
        conn = Connection(server, reader, writer, record, echo=True)
        conn.close_answer_delay = int_param(query, "close_answer_ms", 0, 0, 5000) / 1000.0
        await serve_upgraded(server, conn, path, query)
    except (asyncio.TimeoutError, ConnectionError, OSError, asyncio.IncompleteReadError):
        pass
    finally:
        if path_of_connection.get(id(writer)) in ("/no-read", "/blackhole") or id(writer) in reset_at_end:
            reset(writer)  # the end of a silent peer: a reset wakes whatever the client still waits for
        path_of_connection.pop(id(writer), None)
        reset_at_end.discard(id(writer))
        if not writer.transport.is_closing():
            writer.close()


async def control(server, writer, path, query):
    if path == "/control/record":
        record = server.record(query.get("id", "-"))
        wait = server.time_left(float(int_param(query, "wait", 0, 0, 120)))
        until = query.get("until", "")
        end = time.monotonic() + wait

        def satisfied():
            if until == "target":
                return record.target != ""
            if until == "close":
                return record.close_code is not None
            if until.startswith("pongs:"):
                return record.pongs + record.bad_pongs >= int(until[6:] or 0)
            if until.startswith("unsolicited_pongs:"):
                return record.unsolicited_pongs >= int(until[18:] or 0)
            if until.startswith("messages:"):
                return record.messages >= int(until[9:] or 0)
            if until == "stalled":
                return record.flood_done or (record.flood_started and
                                             time.monotonic() - record.flood_progress_at >= 1.0)
            return True

        while not satisfied() and time.monotonic() < end:
            try:
                # A stall shows by nothing happening: look again now and then.
                step = 0.1 if until == "stalled" else end - time.monotonic()
                await asyncio.wait_for(record.changed.wait(), max(0.0, min(step, end - time.monotonic())))
            except asyncio.TimeoutError:
                if until != "stalled":
                    break
        body = record.text().encode()
        status = b"200 OK"
    elif path == "/control/go":
        server.record(query.get("id", "-")).go.set()
        body, status = b"go\n", b"200 OK"
    else:
        body, status = b"unknown control request\n", b"404 Not Found"
    writer.write(b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n" % len(body) + body)
    await writer.drain()


def listening_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(128)
    s.setblocking(False)
    return s


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lifetime", type=float, default=1800)
    parser.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT,
                        help="seconds without traffic after which a connection is dropped")
    parser.add_argument("--ready-file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--also-65535", action="store_true", help="listen on port 65535 too, when it is free")
    args = parser.parse_args()

    server = Server(args.lifetime, args.idle_timeout)

    async def on_client(reader, writer):
        await handle(server, reader, writer)

    servers = []
    main_socket = listening_socket(0)
    servers.append(await asyncio.start_server(on_client, sock=main_socket, limit=MAX_HEAD))
    ready = {"pid": os.getpid(), "port": main_socket.getsockname()[1], "closed_port": closed_port()}
    # The highest port too, when it is free (best effort: another run may have it).
    ready["port_65535"] = 0
    if args.also_65535:
        try:
            servers.append(await asyncio.start_server(on_client, sock=listening_socket(65535), limit=MAX_HEAD))
            ready["port_65535"] = 1
        except OSError:
            pass

    await announce_and_serve(args, ready, servers)


if __name__ == "__main__":
    asyncio.run(main())
