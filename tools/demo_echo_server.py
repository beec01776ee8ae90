#!/usr/bin/python3
"""A small WebSocket echo server on loopback, for scripts/demo and the tests of wsbridge-cat.

Run it with Debian's interpreter (/usr/bin/python3, python3-websockets). It listens on
127.0.0.1 (and on ::1 with --ipv6) on free ports, sends no pings (Wine's WinHTTP fails a receive
on a ping that carries a payload) and accepts messages of any size. Once it listens it prints one
line to standard output and flushes it:

    ready port=PORT [ipv6_port=PORT] [silent_port=PORT]

Every WebSocket path echoes text as text and binary as binary, except:

    /greet?n=N     sends N messages "greeting 1" ... "greeting N" first, then echoes
    /close         completes the upgrade and closes at once (code 1000)
    /refuse        answers the upgrade request with HTTP 403
    /mute          completes the upgrade and never sends anything

--silent-port also opens a TCP port that accepts connections and never answers.
It ends at the end of standard input (--exit-on-stdin-eof), on SIGTERM/SIGINT, or after
--lifetime seconds.
"""

import argparse
import asyncio
import http
import signal
import socket
import sys
import urllib.parse

import websockets


def parse(path):
    parts = urllib.parse.urlsplit(path)
    return parts.path, urllib.parse.parse_qs(parts.query)


async def refuse(path, request_headers):
    if parse(path)[0] == "/refuse":
        return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"not here\n"
    return None


async def handle(websocket, path=None):
    route, query = parse(path if path is not None else websocket.path)
    try:
        if route == "/close":
            await websocket.close(1000, "bye")
            return
        if route == "/mute":
            await websocket.wait_closed()
            return
        if route == "/greet":
            for i in range(int(query.get("n", ["1"])[0])):
                await websocket.send("greeting %d" % (i + 1))
        async for message in websocket:
            await websocket.send(message)
    except websockets.ConnectionClosed:
        pass


def listening_socket(family, host):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(64)
    sock.setblocking(False)
    return sock


async def serve_silent(sock, stop):
    held = []

    async def hold(reader, writer):
        held.append(writer)
        await stop.wait()

    server = await asyncio.start_server(hold, sock=sock)
    return server


async def main():
    parser = argparse.ArgumentParser(description="WebSocket echo server on loopback")
    parser.add_argument("--ipv6", action="store_true", help="also listen on ::1")
    parser.add_argument("--silent-port", action="store_true", help="also open a TCP port that never answers")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds until it ends by itself")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.call_later(args.lifetime, stop.set)

    options = dict(ping_interval=None, max_size=None, max_queue=None, process_request=refuse)
    sockets = [listening_socket(socket.AF_INET, "127.0.0.1")]
    ready = "ready port=%d" % sockets[0].getsockname()[1]
    if args.ipv6:
        sockets.append(listening_socket(socket.AF_INET6, "::1"))
        ready += " ipv6_port=%d" % sockets[1].getsockname()[1]
    servers = [await websockets.serve(handle, sock=s, **options) for s in sockets]
    if args.silent_port:
        silent = listening_socket(socket.AF_INET, "127.0.0.1")
        ready += " silent_port=%d" % silent.getsockname()[1]
        servers.append(await serve_silent(silent, stop))

    if args.exit_on_stdin_eof:
        def on_stdin():
            if not sys.stdin.buffer.read1(4096):
                loop.remove_reader(sys.stdin.fileno())
                stop.set()
        loop.add_reader(sys.stdin.fileno(), on_stdin)

    print(ready, flush=True)
    await stop.wait()
    for server in servers:
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
