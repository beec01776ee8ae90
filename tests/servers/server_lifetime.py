"""What the test servers share: a port to report as closed, and the run from "ready" to the end.

A server prints one JSON line with its ports once it listens (also written to --ready-file, whole
or not at all), then serves until SIGTERM/SIGINT, the end of stdin (--exit-on-stdin-eof) or its
--lifetime, whichever comes first.
"""
import asyncio
import json
import os
import signal
import socket
import sys


# Bound and never listening, for the server's whole life: a connect to the port is refused, and no
# other server (another test's, run beside this one) can be given the port meanwhile. A port found
# free and let go again could be.
_reserved = []


def closed_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]


async def announce_and_serve(args, ready, servers):
    line = json.dumps(ready)
    if args.ready_file:
        temporary = args.ready_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(line + "\n")
        os.replace(temporary, args.ready_file)
    print(line, flush=True)

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_on_stdin_eof:
        def on_stdin():
            try:
                data = os.read(sys.stdin.fileno(), 4096)
            except OSError:
                data = b""
            if not data:
                loop.remove_reader(sys.stdin.fileno())
                stop.set()
        loop.add_reader(sys.stdin.fileno(), on_stdin)
    try:
        await asyncio.wait_for(stop.wait(), args.lifetime)
    except asyncio.TimeoutError:
        pass
    for server in servers:
        server.close()
