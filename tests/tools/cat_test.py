#!/usr/bin/python3
"""Tests of wsbridge-cat against a real local server (tools/demo_echo_server.py).

    cat_test.py --cat PATH [--wine-run scripts/wine-run] [unittest options]

With --wine-run the program (wsbridge-cat.exe) runs under Wine and the DLL next to it is used;
without, the Linux program and libOrvanel_WsBridge32.so next to it. Every run has a deadline;
nothing waits a fixed time.
"""

import argparse
import hashlib
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVER = os.path.join(ROOT, "tools", "demo_echo_server.py")

CAT = None
WINE_RUN = None
RUN_DEADLINE = 60  # seconds for one run of the program, Wine's start-up included


def command(*args):
    prefix = [WINE_RUN] if WINE_RUN else []
    return prefix + [CAT] + list(args)


def environment():
    env = dict(os.environ)
    # Wine turns the Unix command line into UTF-16 with the locale's character set.
    env["LC_ALL"] = "C.UTF-8"
    return env


def run(*args, stdin=b""):
    """Runs the program to its end; stdin=None keeps its standard input open meanwhile."""
    started = time.monotonic()
    if stdin is not None:
        result = subprocess.run(command(*args), input=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=RUN_DEADLINE, env=environment())
    else:
        # Output goes to files, so that nothing waits on a full pipe while the input stays open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(command(*args), stdin=subprocess.PIPE, stdout=out,
                                       stderr=err, env=environment())
            try:
                process.wait(timeout=RUN_DEADLINE)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise
            finally:
                process.stdin.close()
            out.seek(0)
            err.seek(0)
            result = subprocess.CompletedProcess(process.args, process.returncode, out.read(), err.read())
    result.elapsed = time.monotonic() - started
    return result


class Server:
    """The echo server, up until stop(); its ready line read with a deadline."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--ipv6", "--silent-port", "--lifetime", "900",
             "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("the echo server did not start: %r %r"
                                   % (line, self.process.stderr.read()))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    continue
                line += chunk
        words = line.decode().split()
        assert words[0] == "ready", line
        self.ports = dict(w.split("=") for w in words[1:])

    def url(self, path="/", key="port", host="127.0.0.1"):
        return "ws://%s:%s%s" % (host, self.ports[key], path)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class CatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code,
                         "exit %d, stderr:\n%s" % (result.returncode, result.stderr.decode(errors="replace")))

    def stderr_lines(self, result):
        return result.stderr.decode(errors="replace").splitlines()

    # ---- round trips ----

    def test_send_round_trip(self):
        result = run("--send", "hello", "--send", "second message", self.server.url("/echo"))
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"hello\nsecond message\n")
        self.assertIn("wsbridge-cat: connected", self.stderr_lines(result))

    def test_stdin_lines(self):
        # CRLF and LF line ends, an empty line (not sendable) and a last line without newline.
        result = run(self.server.url("/echo"), stdin=b"one\r\ntwo\n\nthree")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"one\ntwo\nthree\n")
        self.assertTrue(any("line 3 is empty: not sent" in l for l in self.stderr_lines(result)),
                        result.stderr)

    def test_empty_stdin(self):
        result = run(self.server.url("/echo"), stdin=b"")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"")

    def test_non_ascii_round_trip(self):
        text = "Grüße, ünïcödé — 日本語 🎉 ∑"
        result = run("--send", text, self.server.url("/echo"))
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, (text + "\n").encode())
        result = run(self.server.url("/echo"), stdin=(text + "\n").encode())
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, (text + "\n").encode())

    def test_megabyte_message_printed_whole(self):
        head = "Grüße 日本語 🎉 ".encode()
        data = head + b"0123456789abcdef" * (1024 * 1024 // 16)
        data = data[: 1024 * 1024 - 3] + "日".encode()  # exactly 1 MiB of valid UTF-8
        self.assertEqual(len(data), 1024 * 1024)
        result = run(self.server.url("/echo"), stdin=b"small\n" + data + b"\nafter\n")
        self.assertExit(result, 0)
        lines = result.stdout.split(b"\n")
        self.assertEqual(len(lines), 4, [len(l) for l in lines])
        self.assertEqual(lines[0], b"small")
        self.assertEqual(len(lines[1]), len(data))
        self.assertEqual(hashlib.sha256(lines[1]).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertEqual(lines[2], b"after")

    def test_longer_than_max_message_is_cut(self):
        result = run("--max-message", "10", "--send", "abcdefghijklmnopqrst", self.server.url("/echo"))
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"abcdefghij\n")
        self.assertTrue(any("may have been cut" in l for l in self.stderr_lines(result)), result.stderr)

    def test_ipv6_literal(self):
        result = run("--send", "over IPv6", self.server.url("/echo", key="ipv6_port", host="[::1]"))
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"over IPv6\n")

    def test_lockstep_verbose_reports_round_trips(self):
        result = run("--lockstep", "--verbose", self.server.url("/echo"), stdin=b"a\nb\nc\n")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"a\nb\nc\n")
        trips = [l for l in self.stderr_lines(result) if "round trip" in l and "received #" in l]
        self.assertEqual(len(trips), 3, result.stderr)

    # ---- when a run ends ----

    def test_count_ends_the_run_with_stdin_open(self):
        result = run("--count", "2", self.server.url("/greet?n=5"), stdin=None)
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"greeting 1\ngreeting 2\n")

    def test_count_with_send(self):
        result = run("--count", "3", "--send", "x", self.server.url("/greet?n=2"))
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"greeting 1\ngreeting 2\nx\n")

    def test_stdin_end_drains_for_a_quiet_spell(self):
        # Nothing ever comes back from /mute: the run ends a quiet --drain-ms after the input.
        result = run("--drain-ms", "300", self.server.url("/mute"), stdin=b"hello?\n")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"")

    def test_lockstep_without_replies_ends_after_a_quiet_spell(self):
        result = run("--lockstep", "--drain-ms", "300", self.server.url("/mute"), stdin=b"a\nb\nc\n")
        self.assertExit(result, 0)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(any("2 line(s) not sent" in l for l in self.stderr_lines(result)), result.stderr)

    def test_server_close_is_a_normal_end(self):
        result = run(self.server.url("/close"), stdin=None)
        self.assertExit(result, 0)
        self.assertIn("wsbridge-cat: closed: Server closed WebSocket connection", self.stderr_lines(result))

    # ---- exit status 1: the connection failed ----

    def test_closed_port_exits_1(self):
        with socket.socket() as closed:  # bound, never listening: refused, and nobody else's
            closed.bind(("127.0.0.1", 0))
            result = run("--send", "x", "ws://127.0.0.1:%d/" % closed.getsockname()[1])
        self.assertExit(result, 1)
        self.assertIn("wsbridge-cat: failed: WinHttpSendRequest to '127.0.0.1' failed (Error 12029)",
                      self.stderr_lines(result))

    def test_refused_upgrade_exits_1(self):
        result = run("--send", "x", self.server.url("/refuse"))
        self.assertExit(result, 1)
        self.assertIn("wsbridge-cat: failed: WinHttpWebSocketCompleteUpgrade failed",
                      self.stderr_lines(result))

    def test_missing_library_exits_1(self):
        result = run("--library", "no-such-library-here", "--send", "x", self.server.url("/echo"))
        self.assertExit(result, 1)
        self.assertTrue(any("cannot load the library" in l for l in self.stderr_lines(result)),
                        result.stderr)

    # ---- exit status 2: usage ----

    def test_bad_urls_exit_2(self):
        bad = {
            "http://127.0.0.1/": "unsupported scheme",
            "127.0.0.1:80": "must start with ws://",
            "ws://": "no host",
            "ws:///path": "no host",
            "ws://[::1/": "no closing ']'",
            "ws://[nothex]/": "not an IPv6 address",
            "ws://::1/": "in brackets",
            "ws://host:/": "no port number",
            "ws://host:http/": "not a number",
            "ws://host:65536/": "out of range",
            "ws://host:0/": "out of range",
            "ws://user@host/": "user names",
            "ws://host/a#frag": "fragment",
            "ws://host/a b": "space",
        }
        for url, reason in bad.items():
            with self.subTest(url=url):
                result = run("--send", "x", url)
                self.assertExit(result, 2)
                lines = self.stderr_lines(result)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("wsbridge-cat: bad URL: "), lines)
                self.assertIn(reason, lines[0])
                self.assertEqual(result.stdout, b"")

    def test_usage_errors_exit_2(self):
        for args in (["--bogus", self.server.url()], ["--count"], [], ["--count", "x", self.server.url()],
                     ["--timeout", "-1", self.server.url()], [self.server.url(), self.server.url()]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertExit(result, 2)
                self.assertIn(b"usage: wsbridge-cat", result.stderr)

    def test_help_exits_0(self):
        result = run("--help")
        self.assertExit(result, 0)
        self.assertIn(b"usage: wsbridge-cat [options] URL", result.stdout)
        self.assertIn(b"Exit status", result.stdout)

    # ---- exit status 3: timeout ----

    def test_timeout_waiting_for_messages_exits_3(self):
        result = run("--timeout", "0.5", "--send", "x", self.server.url("/mute"))
        self.assertExit(result, 3)
        self.assertTrue(any("timed out after 0.5 s" in l for l in self.stderr_lines(result)), result.stderr)

    def test_timeout_while_connecting_exits_3(self):
        # The silent port accepts TCP and never answers: the handshake hangs in the HTTP stack.
        result = run("--timeout", "0.5", "--send", "x", self.server.url("/", key="silent_port"))
        self.assertExit(result, 3)
        self.assertTrue(any("timed out connecting" in l for l in self.stderr_lines(result)), result.stderr)
        # Leaving does not wait for the handshake: the silent port holds the connection for the
        # server's whole lifetime, so a program that waited would have run into RUN_DEADLINE.


def main():
    global CAT, WINE_RUN
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--cat", required=True)
    parser.add_argument("--wine-run")
    args, rest = parser.parse_known_args()
    CAT = os.path.abspath(args.cat)
    WINE_RUN = os.path.abspath(args.wine_run) if args.wine_run else None
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
