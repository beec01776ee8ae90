#!/usr/bin/python3
"""The exit soak: many host lifetimes (tests/stress/lifetime_host.cpp) at once on a few pinned
cores with busy loops beside them, counting every process that does not end as a host should.

    exit_soak.py --host PATH [--wine-run scripts/wine-run] [--lifetimes N] [--parallel K]
                 [--cores 0,1] [--busy B] [--shapes a,b,...] [--deadline SECONDS]
                 [--keep-logs DIR] [--trace-exits]

Needs the fault server's port in WSB_FAULT_PORT (tests/faults/run_with_fault_server). With
WSB_LONG_RUN=1 (the long run) at least 5,000 lifetimes. Each
lifetime is one process running one shape, the shapes taken in turn. A process that ends by a
signal, with an exception code, or not at all within --deadline seconds is a failure; one that
exits 3 ran into a library result its shape did not expect, and is a failure too, counted apart.
A process that exits with the connection open must not hold the exit up for the network: the
fault server must see the TCP connection end without a close frame (close code 1006); a close
frame there is counted as an unexpected result. Prints one line per failure and a summary, and
exits 1 when there was any failure. With
--keep-logs, the whole standard error of each failed process (e.g. a WINEDEBUG trace) is kept in
DIR. --trace-exits (under Wine) turns on Wine's thread, process and loader traces: writing them
makes every thread's way out of the system slower, which widens the moments at an unload and an
exit where a thread still on its way out can meet the process's end (about ten times as many
kills in the unload shapes as without, when that fault is there).
"""

import argparse
import collections
import os
import subprocess
import shutil
import sys
import tempfile
import time
import urllib.request

SHAPES = ["disconnect-unload", "unload", "exit-connected", "silent-close", "exit-sending",
          "exit-handshake", "unload-handshake"]


def busy_loop(cores):
    return subprocess.Popen([sys.executable, "-c", "while True: pass"],
                            preexec_fn=lambda: os.sched_setaffinity(0, cores),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def verdict(code):
    """What an exit code says about a lifetime: None when it went well."""
    if code == 0:
        return None
    if code == 3:
        return "unexpected result"
    if code < 0:
        return "signal %d" % -code
    if code >= 128 and code < 256:
        return "signal %d" % (code - 128)  # a shell or a launcher passing a signal on
    return "exit code %#x" % code


def close_code_seen(port, name):
    """The close code the fault server recorded for connection name, once it has ended."""
    url = "http://127.0.0.1:%s/control/record?id=%s&until=close&wait=20" % (port, name)
    with urllib.request.urlopen(url, timeout=30) as answer:
        for line in answer.read().decode().splitlines():
            if line.startswith("close_code="):
                return line.split("=", 1)[1]
    return "none"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--wine-run")
    parser.add_argument("--lifetimes", type=int, default=140)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--busy", type=int, default=2)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--deadline", type=float, default=90.0)
    parser.add_argument("--keep-logs")
    parser.add_argument("--trace-exits", action="store_true")
    args = parser.parse_args()

    if os.environ.get("WSB_LONG_RUN") == "1":
        args.lifetimes = max(args.lifetimes, 5000)  # the long run's size
    port = os.environ["WSB_FAULT_PORT"]
    shapes = args.shapes.split(",")
    for shape in shapes:
        if shape not in SHAPES:
            parser.error("unknown shape " + shape)
    available = os.sched_getaffinity(0)
    cores = {int(c) for c in args.cores.split(",")} & available or available
    prefix = [args.wine_run] if args.wine_run else []
    env = dict(os.environ)
    if args.trace_exits:
        env["WINEDEBUG"] = "+timestamp,+pid,+thread,+process,+loaddll"
    env.setdefault("WINEDEBUG", "-all")

    busy = [busy_loop(cores) for _ in range(args.busy)]
    running = {}  # process -> (shape, start time, log file)
    failures = []
    counts = collections.Counter()
    started = 0
    began = time.monotonic()
    try:
        while started < args.lifetimes or running:
            while started < args.lifetimes and len(running) < args.parallel:
                shape = shapes[started % len(shapes)]
                # A file, not a pipe: a process that writes much must never wait on this loop.
                log = tempfile.NamedTemporaryFile(prefix="exit-soak-", delete=False)
                name = "exit-soak-%d-%d" % (os.getpid(), started)
                process = subprocess.Popen(
                    prefix + [args.host, shape, port, name], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=log, env=env,
                    preexec_fn=lambda: os.sched_setaffinity(0, cores))
                running[process] = (shape, time.monotonic(), log, name)
                started += 1
            time.sleep(0.01)
            for process in list(running):
                shape, since, log, name = running[process]
                code = process.poll()
                if code is None:
                    if time.monotonic() - since < args.deadline:
                        continue
                    process.kill()
                    process.wait()
                    what = "hang (killed after %.0f s)" % args.deadline
                else:
                    what = verdict(code)
                    if what is None and shape == "exit-connected":
                        seen = close_code_seen(port, name)
                        if seen != "1006":
                            what = "unexpected result (the server saw close code %s at exit)" % seen
                log.close()
                del running[process]
                counts[shape] += 1
                if what is not None:
                    failures.append((shape, what))
                    with open(log.name, "rb") as written:
                        written.seek(max(0, os.path.getsize(log.name) - 400))
                        tail = written.read().decode(errors="replace").strip()
                    print("FAILED %s: %s %s" % (shape, what, tail), flush=True)
                    if args.keep_logs:
                        os.makedirs(args.keep_logs, exist_ok=True)
                        shutil.copy(log.name, os.path.join(
                            args.keep_logs, "%d-%s.log" % (len(failures), shape)))
                os.unlink(log.name)
    finally:
        for process, (_, _, log, _) in running.items():
            process.kill()
            process.wait()
            log.close()
            os.unlink(log.name)
        for loop in busy:
            loop.kill()
            loop.wait()

    spent = time.monotonic() - began
    by_kind = collections.Counter(what for _, what in failures)
    print("exit soak: %d lifetimes (%s) on cores %s with %d busy loops, %d at once, %.0f s" %
          (sum(counts.values()), ", ".join("%s %d" % item for item in sorted(counts.items())),
           ",".join(str(c) for c in sorted(cores)), args.busy, args.parallel, spent))
    print("%d passed, %d failed" % (sum(counts.values()) - len(failures), len(failures)))
    for what, count in sorted(by_kind.items()):
        print("  %s: %d" % (what, count))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
