#!/usr/bin/python3
"""Before/after table of the bridge's own figures from two runs of scripts/bench.

  bench/compare.py BEFORE.json AFTER.json [--label-before TEXT] [--label-after TEXT]

The files are the results a run leaves in build/bench-results/full.json (copy the one from before a
change aside first). Prints a Markdown table for docs/benchmarks.md: medians over the rounds of
each run, and the change.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (same directory)


def figures(results):
    """(label, value, unit, higher is better) for the figures worth following."""
    report = run_bench.Report(results)
    out = []
    for flavour, name in (("linux", "Linux"), ("wine", "DLL")):
        for size in run_bench.SIZES:
            msgs, _, _ = report.recv_stats("bridge", flavour, size)
            if msgs:
                out.append((f"{name} receive {run_bench.size_text(size)}", msgs[0], "msg/s", True))
        echo = report.select(measure="echo", client="bridge", flavour=flavour)
        if echo:
            out.append((f"{name} echo p50", run_bench.stats([l["p50_ns"] / 1e3 for l in echo])[0], "µs", False))
        for size in (64, 65536):
            for threads in (1, 4):
                lines = report.select(measure="send", client="bridge", flavour=flavour, size=size, threads=threads)
                if lines:
                    out.append((f"{name} send {run_bench.size_text(size)}, {threads} thread{'s' if threads > 1 else ''}",
                                run_bench.stats([l["count"] / l["seconds"] for l in lines])[0], "msg/s", True))
        inbox = report.select(measure="inbox", flavour=flavour)
        if inbox:
            out.append((f"{name} inbox overhead", inbox[0]["overhead_per_message"], "B/msg", False))
        poll = report.select(measure="poll", flavour=flavour, state="receiving", function="WsHasMessages")
        if poll:
            out.append((f"{name} WsHasMessages while receiving", run_bench.stats([l["ns"] for l in poll])[0], "ns", False))
        for scheme in ("ws", "wss"):
            lines = report.select(measure="connect", client="bridge", flavour=flavour, scheme=scheme)
            if lines:
                out.append((f"{name} connect {scheme} p50", run_bench.stats([l["p50_us"] for l in lines])[0], "µs", False))
        for text in ("ascii", "mixed"):
            convert = report.select(measure="convert", flavour=flavour, text=text, form="convert")
            if convert:
                out.append((f"{name} WideCharToMultiByte, 64 Ki units {text}",
                            run_bench.stats([l["ns"] for l in convert])[0], "ns", False))
            # What WsSendMessage does before it sends; before the send path had a form of its own
            # in the figures, it was the platform's two calls (size, then convert).
            path = (report.select(measure="convert", flavour=flavour, text=text, form="send path") or
                    report.select(measure="convert", flavour=flavour, text=text, form="size+convert"))
            if path:
                out.append((f"{name} send path's conversion, 64 Ki units {text}",
                            run_bench.stats([l["ns"] for l in path])[0], "ns", False))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--label-before", default="before")
    parser.add_argument("--label-after", default="after")
    args = parser.parse_args()
    with open(args.before) as f:
        before = {label: (value, unit, up) for label, value, unit, up in figures(json.load(f)["results"])}
    with open(args.after) as f:
        after = figures(json.load(f)["results"])
    rows = []
    for label, value, unit, up in after:
        old = before.get(label)
        if old is None:
            rows.append([label, "-", f"{run_bench.num(value)} {unit}", ""])
            continue
        change = value / old[0] if old[0] else None
        better = change is not None and ((change > 1) == up) and abs(change - 1) > 0.05
        rows.append([label, f"{run_bench.num(old[0])} {unit}", f"{run_bench.num(value)} {unit}",
                     "-" if change is None else f"{change:.2f}×{' (better)' if better else ''}"])
    print(run_bench.table(["figure", args.label_before, args.label_after, "after ÷ before"], rows))


if __name__ == "__main__":
    main()
