#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/). The seeds are
committed; run this again only to change them. Each seed is a small, valid example of what its
target reads, so that fuzzing starts from the interesting shapes."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def frame(opcode, payload=b"", fin=True, rsv=0, length=None):
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length is None else length
    if n < 126:
        head = bytes([first, n])
    elif n <= 0xFFFF:
        head = bytes([first, 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, 127]) + struct.pack("!Q", n)
    return head + payload


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# frame_decoder: [capacity pick, chunk seed] + server bytes
frames = {
    "text": frame(1, "héllo €😀".encode()),
    "fragments-with-ping": frame(1, b"ab", fin=False) + frame(9, b"ping") + frame(0, b"cd", fin=False) + frame(0, b"e"),
    "binary-then-text": frame(2, b"\x00\xff") + frame(1, b"t"),
    "close-with-reason": frame(8, struct.pack("!H", 1000) + b"bye"),
    "empty-close": frame(8),
    "pong": frame(10, b"p"),
    "length-16": frame(1, b"x" * 300),
    "length-64": frame(1, b"y" * 10, length=70000),
    "empty-final-fragment": frame(1, b"abc", fin=False) + frame(0, b""),
    "rsv": frame(1, b"hi", rsv=4),
    "utf8-split": frame(1, b"\xe2\x82", fin=False) + frame(0, b"\xac"),
    "bad-utf8": frame(1, b"\xc3\x28"),
    "top-bit": bytes([0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1]) + b"z",
}
for i, (name, data) in enumerate(sorted(frames.items())):
    write("frame_decoder", name, bytes([i % 9, i * 37 % 256]) + data)

# http_head: 0x00 + a response head, or 0x01 + [split] + host and path text
key_answer = b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
responses = {
    "upgrade": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Accept: " + key_answer + b"\r\n\r\n",
    "upgrade-lf": b"HTTP/1.1 101 OK\nupgrade: WebSocket\nconnection: keep-alive, Upgrade\n"
                  b"sec-websocket-accept: " + key_answer + b"\n\n",
    "forbidden": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
    "continue-then-upgrade": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
    "folded": b"HTTP/1.1 101 X\r\nUpgrade: websocket\r\n continued\r\n\r\n",
    "extension": b"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: "
                 + key_answer + b"\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
}
for name, data in sorted(responses.items()):
    write("http_head", "response-" + name, b"\x00" + data)
requests = {
    "plain": (b"example.com", b"/chat?room=1"),
    "ipv6": (b"[::1]", b"/"),
    "injection": (b"host\r\nX: 1", b"/a b\r\nX-Injected: 1"),
    "non-ascii": ("hóst".encode(), "/päth".encode()),
}
for name, (host, path) in sorted(requests.items()):
    write("http_head", "request-" + name, b"\x01" + bytes([len(host)]) + host + path)
# Found by fuzzing: BareHost takes an IPv6 literal with a zone that holds a line break as it is
# ("::1%\r\nX-Injected: 1"), so the Host header would carry it. Fails until BareHost refuses it.
zone_host = b"::1%\r\nX-Injected: 1"
write("http_head", "regression-ipv6-zone-with-line-break", b"\x01" + bytes([len(zone_host)]) + zone_host + b"/")


# export_script: phases of [stage, host, send error, send fails, steps..., path, port(2), secure,
# calls, ops...]; see export_script_fuzzer.cpp.
def phase(stage=15, host=0, steps=(), calls=(), send_fails=0):
    data = bytes([stage, host, 7, send_fails])
    if stage >= 9:
        data += bytes([len(steps)])
        for kind, payload in steps:
            data += bytes([kind, len(payload)]) + payload
    data += bytes([0, 0xE8, 0x03 + 1, 1, len(calls)])
    for op in calls:
        data += bytes(op)
    return data


READ = (1, 6)      # read with bufferSize 4
READ_BIG = (1, 15)  # read with bufferSize 1 << 18
ERROR_TEXT = (3, 10)
WAIT = (5,)
SEND = (4, 3, 65, 0, 66, 0, 0, 0xD8)  # 3 units: 'a'-ish, 'b'-ish, a lone high surrogate
seeds = {
    "messages-then-close": phase(steps=[(0, b"one"), (2, b"tw"), (0, b"o"), (3, b"bin"), (5, b"")],
                                 calls=[READ, SEND, WAIT, READ_BIG]),
    "send-fails": phase(send_fails=1, steps=[(0, b"x")], calls=[SEND, READ, ERROR_TEXT]),
    "error-ends": phase(steps=[(7, b""), (6, b"\x01")], calls=[WAIT, ERROR_TEXT, READ]),
    "send-request-fails": phase(stage=4, host=4, calls=[WAIT, ERROR_TEXT]),
    "status-200": phase(stage=8, calls=[WAIT, ERROR_TEXT]) + b"\x05",
    "two-phases": phase(steps=[(0, b"a")], calls=[READ_BIG]) + phase(stage=2, calls=[WAIT, ERROR_TEXT]),
    "reconnect": phase(steps=[(0, b"a")], calls=[(6, 0), READ, SEND]),
}
for name, data in sorted(seeds.items()):
    write("export_script", name, data)
