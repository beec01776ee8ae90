#!/usr/bin/python3
"""WebSocket servers for the bridge's integration tests, in one process.

Listens on loopback only and serves every behaviour on each WebSocket port, chosen by the request
path (a query string carries the parameters):

  /echo                    text back as text, binary back as binary
  /close-after-upgrade     completes the upgrade, then closes at once (code 1000)
  /refuse-403              answers the upgrade request with HTTP 403
  /answer-200              answers the upgrade request with HTTP 200, without switching
  /flood?count=N&size=S    sends N text messages of S bytes ("<8-digit index>" + filler), then
                           stays open and echoes
  /big?size=S              sends one text message of S bytes (see big_message()), then echoes
  /big-with-pings?size=S&ping_ms=M&ping_payload=0|1
                           the same message in 64 KiB fragments with a ping between fragments,
                           every M ms; ping_payload=0 sends empty pings
  /binary-then-text?text=T sends a binary message, then the text message T, then echoes
  /pings?count=N&sizes=A,B,...
                           N pings of websockets' own (random payloads of the sizes in turn), each
                           waited for: websockets counts only a pong with its ping's payload.
                           Then the text "pongs N", or a close 4000 when a pong did not come
                           within 5 s; then echoes

Any WebSocket path also takes id=NAME: when that connection ends, the close code the server
received from the client (1006 when none came) is recorded under NAME.

Plain HTTP control requests on the first WebSocket port (no upgrade):

  GET /control/close-code?id=NAME&wait=SECONDS
                           the recorded close code of NAME, waiting up to SECONDS for it;
                           body "none" when nothing was recorded
  GET /control/silent      JSON {"accepted": A, "dropped": D} of the silent port

Other ports:
  tls_port            the same behaviours over TLS, certificate signed by the test CA
  untrusted_tls_port  the same over TLS, certificate signed by a CA nobody trusts
  silent_port         accepts TCP and never answers; drops each connection after
                      --silent-drop-after seconds
  plain_tcp_port      answers anything with a plain-text HTTP 400 and closes (no TLS)
  closed_port         a port on which nothing listens (bound by this server, never listening)

Prints one JSON line with the ports to stdout (and to --ready-file) once everything listens.
Exits after --lifetime seconds, on SIGTERM/SIGINT, or at end of stdin with --exit-on-stdin-eof.
"""

import argparse
import asyncio
import http
import json
import os
import socket
import ssl
import urllib.parse

import websockets
import websockets.frames
import websockets.legacy.server

from server_lifetime import announce_and_serve, closed_port


def flood_message(index, size):
    head = "%08d" % index
    if size <= len(head):
        return head[:size]
    return head + "x" * (size - len(head))


def big_message(size):
    """size bytes of ASCII: the letters a-z over and over."""
    alphabet = "abcdefghijklmnopqrstuvwxyz"
    whole, rest = divmod(size, len(alphabet))
    return alphabet * whole + alphabet[:rest]


class State:
    def __init__(self, silent_drop_after):
        self.close_codes = {}
        self.close_events = {}
        self.silent_accepted = 0
        self.silent_dropped = 0
        self.silent_drop_after = silent_drop_after

    def close_event(self, name):
        event = self.close_events.get(name)
        if event is None:
            event = self.close_events[name] = asyncio.Event()
        return event

    def record_close(self, name, code):
        self.close_codes[name] = code
        self.close_event(name).set()


def split_path(raw):
    parsed = urllib.parse.urlsplit(raw)
    query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query, keep_blank_values=True).items()}
    return parsed.path, query


def int_param(query, name, default, low=0, high=64 * 1024 * 1024):
    try:
        value = int(query.get(name, default))
    except ValueError:
        value = default
    return max(low, min(high, value))


def make_process_request(state, control):
    async def process_request(raw_path, headers):
        path, query = split_path(raw_path)
        if path == "/refuse-403":
            return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"Forbidden\n"
        if path == "/answer-200":
            return http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"Not a WebSocket\n"
        if control and path == "/control/close-code":
            name = query.get("id", "")
            wait = min(float(int_param(query, "wait", 0, 0, 60)), 60.0)
            if name not in state.close_codes and wait > 0:
                try:
                    await asyncio.wait_for(state.close_event(name).wait(), wait)
                except asyncio.TimeoutError:
                    pass
            code = state.close_codes.get(name)
            body = ("none" if code is None else str(code)).encode()
            return http.HTTPStatus.OK, [("Content-Type", "text/plain")], body
        if control and path == "/control/silent":
            body = json.dumps({"accepted": state.silent_accepted,
                               "dropped": state.silent_dropped}).encode()
            return http.HTTPStatus.OK, [("Content-Type", "application/json")], body
        if path.startswith("/control/"):
            return http.HTTPStatus.NOT_FOUND, [], b"Unknown control request\n"
        return None

    return process_request


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def send_with_pings(ws, message, ping_ms, ping_payload):
    chunk = 64 * 1024
    data = message.encode()

    async def fragments():
        for offset in range(0, len(data), chunk):
            # Fragments split only on ASCII, so each one is valid UTF-8 by itself.
            yield data[offset:offset + chunk].decode()
            payload = b"ping" if ping_payload else b""
            await ws.write_frame(True, websockets.frames.Opcode.PING, payload)
            await asyncio.sleep(ping_ms / 1000.0)

    await ws.send(fragments())


def make_handler(state):
    async def handler(ws):
        path, query = split_path(ws.path)
        name = query.get("id")
        try:
            if path == "/echo":
                await echo(ws)
            elif path == "/close-after-upgrade":
                await ws.close(1000, "bye")
            elif path == "/flood":
                count = int_param(query, "count", 100, 0, 1000000)
                size = int_param(query, "size", 16, 0, 1024 * 1024)
                for index in range(count):
                    await ws.send(flood_message(index, size))
                await echo(ws)
            elif path == "/big":
                await ws.send(big_message(int_param(query, "size", 3 * 1024 * 1024)))
                await echo(ws)
            elif path == "/big-with-pings":
                size = int_param(query, "size", 3 * 1024 * 1024)
                await send_with_pings(ws, big_message(size), int_param(query, "ping_ms", 10, 1, 10000),
                                      query.get("ping_payload", "1") != "0")
                await echo(ws)
            elif path == "/pings":
                count = int_param(query, "count", 10, 0, 10000)
                sizes = [min(125, int(size)) for size in query.get("sizes", "4").split(",")
                         if size.strip().isdigit()] or [4]
                for index in range(count):
                    # An empty ping would match any empty pong; a payload of its own each.
                    payload = os.urandom(sizes[index % len(sizes)])
                    try:
                        await asyncio.wait_for(await ws.ping(payload), 5)
                    except asyncio.TimeoutError:
                        await ws.close(4000, "pong %d missing" % index)
                        return
                await ws.send("pongs %d" % count)
                await echo(ws)
            elif path == "/binary-then-text":
                await ws.send(b"\x00\x01binary\xff")
                await ws.send(query.get("text", "text after binary"))
                await echo(ws)
            else:
                await ws.close(4404, "unknown path")
        except websockets.ConnectionClosed:
            pass
        finally:
            if name is not None:
                await ws.wait_closed()
                state.record_close(name, ws.close_code)

    return handler


async def silent_client(state, reader, writer):
    state.silent_accepted += 1
    try:
        # Reads and drops whatever comes, never answers.
        async def drain():
            while await reader.read(65536):
                pass
        try:
            await asyncio.wait_for(drain(), state.silent_drop_after)
        except asyncio.TimeoutError:
            pass
    finally:
        writer.close()
        state.silent_dropped += 1


async def plain_tcp_client(reader, writer):
    try:
        await asyncio.wait_for(reader.read(65536), 5)
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: 12\r\nConnection: close\r\n\r\nNot for TLS\n")
        await writer.drain()
    except (asyncio.TimeoutError, ConnectionError):
        pass
    finally:
        writer.close()


def loopback_sockets():
    """A listening 127.0.0.1 socket on a free port, plus ::1 on the same port when possible."""
    for _ in range(20):
        s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s4.bind(("127.0.0.1", 0))
        port = s4.getsockname()[1]
        socks = [s4]
        if socket.has_ipv6:
            try:
                s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s6.bind(("::1", port))
                socks.append(s6)
            except OSError as error:
                s6.close()
                if error.errno not in (98,):  # ::1 missing altogether: IPv4 only
                    return port, socks
                s4.close()
                continue
        for s in socks:
            s.listen(128)
            s.setblocking(False)
        return port, socks
    raise RuntimeError("no free loopback port")


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert-dir", help="directory made by make_test_ca.sh; without it no TLS ports")
    parser.add_argument("--ping-interval", default="none",
                        help="seconds between the server's keep-alive pings, 'none' (default) for none, "
                             "'default' for websockets' own default")
    parser.add_argument("--lifetime", type=float, default=1800, help="exit after this many seconds")
    parser.add_argument("--silent-drop-after", type=float, default=5.0)
    parser.add_argument("--ready-file", help="also write the readiness line to this file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    ws_options = dict(compression=None, max_size=None, max_queue=None)
    if args.ping_interval.lower() == "none":
        ws_options["ping_interval"] = None
    elif args.ping_interval.lower() != "default":
        ws_options["ping_interval"] = float(args.ping_interval)

    state = State(args.silent_drop_after)
    handler = make_handler(state)
    servers = []

    async def ws_port(context, control):
        port, socks = loopback_sockets()
        for s in socks:
            servers.append(await websockets.serve(handler, sock=s, ssl=context,
                                                  process_request=make_process_request(state, control),
                                                  **ws_options))
        return port

    ready = {"pid": os.getpid()}
    ready["port"] = await ws_port(None, True)
    if args.cert_dir:
        d = args.cert_dir
        ready["tls_port"] = await ws_port(tls_context(os.path.join(d, "server.pem"),
                                                      os.path.join(d, "server.key")), False)
        ready["untrusted_tls_port"] = await ws_port(
            tls_context(os.path.join(d, "untrusted-server.pem"), os.path.join(d, "untrusted-server.key")),
            False)
        for name in ("wrong-name", "expired"):
            ready[name.replace("-", "_") + "_tls_port"] = await ws_port(
                tls_context(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key")), False)

    async def raw_port(callback):
        port, socks = loopback_sockets()
        for s in socks:
            servers.append(await asyncio.start_server(callback, sock=s))
        return port

    ready["silent_port"] = await raw_port(lambda r, w: silent_client(state, r, w))
    ready["plain_tcp_port"] = await raw_port(plain_tcp_client)
    ready["closed_port"] = closed_port()

    await announce_and_serve(args, ready, servers)


if __name__ == "__main__":
    asyncio.run(main())
