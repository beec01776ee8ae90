#!/usr/bin/env python3
"""A WebSocket echo server on 127.0.0.1 for trying the examples (Python 3 with the websockets
package: python3-websockets on Debian, `pip install websockets` elsewhere).

    python3 examples/echo_server.py [--port 8080]

Every path echoes each text message as text and each binary one as binary. It prints
"listening on ws://127.0.0.1:PORT/echo" once it listens (with --port 0, on a free port), and
runs until Ctrl-C (or SIGTERM).
"""
import argparse
import asyncio
import signal

import websockets


async def echo(connection, path=None):
    async for message in connection:
        await connection.send(message)


async def main():
    parser = argparse.ArgumentParser(description="WebSocket echo server on 127.0.0.1")
    parser.add_argument("--port", type=int, default=8080, help="TCP port (0: a free one); default 8080")
    args = parser.parse_args()
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(sig, stop.cancel)
    # No pings: a host that polls rarely is not dropped for pongs it has not sent yet.
    async with websockets.serve(echo, "127.0.0.1", args.port, ping_interval=None, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"listening on ws://127.0.0.1:{port}/echo", flush=True)
        try:
            await stop
        except asyncio.CancelledError:
            pass


if __name__ == "__main__":
    asyncio.run(main())
