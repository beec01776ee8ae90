#!/usr/bin/python3
"""The first wss:// handshake of a Windows process under Wine against its later ones.

    tests/servers/run_with_servers --cert-dir build/win32/test-certs \\
        --trust-tool build/win32/trust_test_ca.exe -- \\
        /usr/bin/python3 bench/first_handshake.py --program build/win32/first_handshake.exe \\
        [--rounds 5] [--delays-ms 0,25]

Each round runs bench/first_handshake.cpp in a fresh process once per warm-up (none, root,
chain), interleaved, against the test server's wss:// port (WSB_TEST_TLS_PORT), directly or
through a loopback relay that delays every chunk by the given milliseconds each way. Prints a
Markdown table: medians over the rounds with min–max.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WARMS = ("none", "root", "chain")


def start_relay(target_port, delay_ms):
    """A TCP relay on 127.0.0.1 that delays each chunk by delay_ms in each direction (in order)."""
    ready = threading.Event()
    port = []

    async def pump(reader, writer):
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def sender():
            while True:
                due, data = await queue.get()
                await asyncio.sleep(max(0.0, due - loop.time()))
                if not data:
                    writer.close()
                    return
                writer.write(data)
                await writer.drain()

        task = asyncio.ensure_future(sender())
        while True:
            data = await reader.read(65536)
            await queue.put((loop.time() + delay_ms / 1000.0, data))
            if not data:
                break
        await task

    async def handle(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        await asyncio.gather(pump(client_reader, server_writer), pump(server_reader, client_writer),
                             return_exceptions=True)

    async def serve():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        port.append(server.sockets[0].getsockname()[1])
        ready.set()
        await asyncio.Event().wait()

    threading.Thread(target=lambda: asyncio.run(serve()), daemon=True).start()
    ready.wait(10)
    return port[0]


def spread(values):
    return "%.1f (%.1f–%.1f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--delays-ms", default="0,25")
    parser.add_argument("--count", type=int, default=3)
    args = parser.parse_args()
    server_port = int(os.environ["WSB_TEST_TLS_PORT"])
    wine_run = os.path.join(ROOT, "scripts", "wine-run")
    print("| one-way delay | warm-up in the host | warm-up ms | first connect ms | later connects ms |")
    print("| --- | --- | --- | --- | --- |")
    for delay in [float(d) for d in args.delays_ms.split(",")]:
        port = server_port if delay == 0 else start_relay(server_port, delay)
        results = {warm: [] for warm in WARMS}
        for _ in range(args.rounds):
            for warm in WARMS:
                out = subprocess.run([wine_run, args.program, "--port", str(port), "--warm", warm,
                                      "--count", str(args.count)],
                                     stdout=subprocess.PIPE, check=True, timeout=120)
                line = [l for l in out.stdout.decode().splitlines() if l.startswith("{")][0]
                results[warm].append(json.loads(line))
        for warm in WARMS:
            runs = results[warm]
            print("| %g ms | %s | %s | %s | %s |" % (
                delay, warm, spread([r["warm_ms"] for r in runs]),
                spread([r["connect_ms"][0] for r in runs]),
                spread([c for r in runs for c in r["connect_ms"][1:]])))


if __name__ == "__main__":
    main()
