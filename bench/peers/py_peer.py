"""Python `websockets` (Debian's python3-websockets, asyncio client) on the benchmarks' load
server, with the same commands and result lines as bridge_bench:

  py_peer.py recv    --port P --sizes 16,256 --counts N1,N2 --rounds R
  py_peer.py echo    --port P --count N --rounds R
  py_peer.py send    --port P --sizes 64,65536 --counts N1,N2 --rounds R
  py_peer.py connect --port P [--tls-port Q --ca ca.pem] --count N --rounds R

Run it with /usr/bin/python3. Defaults of the library are kept except: no keep-alive pings, no
compression offer, no size limit.
"""
import asyncio
import json
import ssl
import sys
import time

import websockets

WAIT_SECONDS = 60  # the longest any single step may take


def parse(argv):
    options = {}
    i = 0
    while i < len(argv):
        if not argv[i].startswith("--"):
            sys.exit(f"error: unexpected argument {argv[i]}")
        key = argv[i][2:]
        if i + 1 < len(argv) and not argv[i + 1].startswith("--"):
            options[key] = argv[i + 1]
            i += 2
        else:
            options[key] = "1"
            i += 1
    return options


def numbers(text):
    return [int(s) for s in (text or "").split(",") if s]


def emit(**line):
    print(json.dumps(line), flush=True)


def payload(size):
    return "".join(chr(97 + i % 26) for i in range(size))


def percentile(samples, q):
    samples.sort()
    return samples[min(len(samples) - 1, int(q * len(samples)))]


def connect(url, **extra):
    return websockets.connect(url, compression=None, ping_interval=None, max_size=None,
                              open_timeout=WAIT_SECONDS, close_timeout=WAIT_SECONDS, **extra)


async def recv(o):
    sizes, counts = numbers(o.get("sizes")), numbers(o.get("counts"))
    for rnd in range(int(o.get("rounds", 1))):
        for size, count in zip(sizes, counts):
            async with connect(f"ws://127.0.0.1:{o['port']}/flood?size={size}&count={count}") as ws:
                start = time.perf_counter()
                await ws.send("go")

                async def drain():
                    for n in range(count):
                        message = await ws.recv()
                        if len(message) != size:
                            raise RuntimeError(f"message {n}: {len(message)} characters")

                await asyncio.wait_for(drain(), WAIT_SECONDS)
                seconds = time.perf_counter() - start
            emit(measure="recv", size=size, count=count, round=rnd, seconds=seconds)


async def echo(o):
    count, warmup = int(o.get("count", 10000)), int(o.get("warmup", 200))
    text = payload(64)
    for rnd in range(int(o.get("rounds", 1))):
        async with connect(f"ws://127.0.0.1:{o['port']}/echo") as ws:
            samples = []

            async def run():
                for i in range(-warmup, count):
                    start = time.perf_counter_ns()
                    await ws.send(text)
                    message = await ws.recv()
                    end = time.perf_counter_ns()
                    if len(message) != 64:
                        raise RuntimeError("echo of the wrong length")
                    if i >= 0:
                        samples.append(end - start)

            await asyncio.wait_for(run(), WAIT_SECONDS)
        emit(measure="echo", size=64, count=count, round=rnd, p50_ns=percentile(samples, 0.5),
             p99_ns=percentile(samples, 0.99), p999_ns=percentile(samples, 0.999))


async def send(o):
    sizes, counts = numbers(o.get("sizes")), numbers(o.get("counts"))
    for rnd in range(int(o.get("rounds", 1))):
        for size, count in zip(sizes, counts):
            text = payload(size)
            async with connect(f"ws://127.0.0.1:{o['port']}/sink?count={count}") as ws:
                start = time.perf_counter()

                async def run():
                    for _ in range(count):
                        await ws.send(text)
                    return await ws.recv()

                done = await asyncio.wait_for(run(), WAIT_SECONDS)
                seconds = time.perf_counter() - start
                if done != f"done {count} {count * size}":
                    raise RuntimeError(f"the server counted {done}")
            emit(measure="send", size=size, threads=1, count=count, round=rnd, seconds=seconds)


async def connect_time(o):
    count = int(o.get("count", 100))
    schemes = [("ws", o["port"], {})]
    if o.get("tls-port"):
        context = ssl.create_default_context(cafile=o["ca"])
        schemes.append(("wss", o["tls-port"], {"ssl": context}))
    for rnd in range(int(o.get("rounds", 1))):
        for scheme, port, extra in schemes:
            samples = []
            for _ in range(count):
                start = time.perf_counter()
                ws = await connect(f"{scheme}://127.0.0.1:{port}/idle", **extra)
                samples.append((time.perf_counter() - start) * 1e6)
                await ws.close()
            emit(measure="connect", scheme=scheme, count=count, round=rnd,
                 p50_us=percentile(samples, 0.5))


def main():
    commands = {"recv": recv, "echo": echo, "send": send, "connect": connect_time}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit("error: usage: py_peer.py recv|echo|send|connect --port P ...")
    asyncio.run(commands[sys.argv[1]](parse(sys.argv[2:])))


if __name__ == "__main__":
    main()
