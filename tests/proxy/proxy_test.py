#!/usr/bin/python3
"""Connections through an HTTP proxy: Debian's tinyproxy on loopback, wsbridge-cat as the host.

    proxy_test.py --cat PATH [--wine-run scripts/wine-run [--binding own|winhttp]] [unittest options]

Runs under tests/servers/run_with_servers (WSB_TEST_* name the servers). The Linux library reads
its proxy from the environment as curl does, and so does the DLL's own client under Wine
(--binding own, the DLL's choice there), which takes the prefix's WinHTTP default proxy only when
the environment names none (checked in a scratch prefix of its own, so that no other test meets
that proxy). Through Wine's WinHTTP (--binding winhttp, the test DLL fixed to WinHTTP) the default
proxy follows http_proxy alone. Each proxy's log proves whether a tunnel was asked for. Proxy
passwords are made up per run and never printed: the logs are shown with them blanked out.
"""

import argparse
import os
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

CAT = None
WINE_RUN = None
BINDING = "own"
RUN_DEADLINE = 90  # seconds for one run of the program, Wine's start-up included
# How long the program itself may take to connect and echo. Generous: the suites run in parallel,
# and on two starved cores the first wss:// handshake of a Wine process (crypt32 reads the whole
# system store) was seen to take more than 20 s.
CAT_DEADLINE = "60"
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")
USER = "hostuser"
PASSWORD = "pw" + secrets.token_hex(8)  # percent-decoding is covered by the unit tests


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    return int(os.environ["WSB_TEST_CLOSED_PORT"])


class TinyProxy:
    """One tinyproxy on 127.0.0.1, up until stop(); extra lines go into its configuration."""

    def __init__(self, directory, name, extra=()):
        self.log_path = os.path.join(directory, name + ".log")
        for _ in range(3):  # a port found free may be taken before tinyproxy binds it
            self.port = free_port()
            config = os.path.join(directory, name + ".conf")
            with open(config, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n" % self.port)
                f.write('LogFile "%s"\nLogLevel Connect\n' % self.log_path)
                for line in extra:
                    f.write(line + "\n")
            self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            stdin=subprocess.DEVNULL)
            if self._wait_listening():
                return
            self.stop()
        raise RuntimeError("tinyproxy did not start:\n" + self.log())

    def _wait_listening(self):
        # The listener must be tinyproxy's own: a port found free may be bound by another test's
        # server meanwhile, which a connect alone would take for the proxy (tinyproxy then fails
        # to bind and exits, perhaps only after that connect).
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            if self._listens():
                return True
            time.sleep(0.05)
        return False

    def _listens(self):
        """Whether the process holds a socket listening on the port (/proc: Linux)."""
        sockets = set()
        fd_dir = "/proc/%d/fd" % self.process.pid
        try:
            for fd in os.listdir(fd_dir):
                target = os.readlink(os.path.join(fd_dir, fd))
                if target.startswith("socket:["):
                    sockets.add(target[len("socket:["):-1])
        except OSError:
            return False
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == self.port and fields[3] == "0A" and fields[9] in sockets:
                    return True
        return False

    def url(self, credentials=None):
        if credentials is None:
            return "http://127.0.0.1:%d" % self.port
        user, password = credentials
        return "http://%s:%s@127.0.0.1:%d" % (urllib.parse.quote(user, safe=""),
                                              urllib.parse.quote(password, safe=""), self.port)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read().replace(PASSWORD, "<password>")
        except FileNotFoundError:
            return ""

    def tunnels(self):
        """The targets of the CONNECT requests logged so far, in order."""
        found = []
        for line in self.log().splitlines():
            marker = "): CONNECT "
            if marker in line:
                found.append(line.split(marker, 1)[1].split()[0])
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def shown(environment):
    """The environment as a failing case may show it: passwords blanked out."""
    return {name: value.replace(urllib.parse.quote(PASSWORD, safe=""), "<password>")
            .replace(PASSWORD, "<password>") for name, value in environment.items()}


def run_cat(url, proxy_environment, *extra, prefix_directory=None):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env.update(proxy_environment)
    env["LC_ALL"] = "C.UTF-8"
    if prefix_directory:
        env["WSBRIDGE_WINEPREFIX"] = prefix_directory
    prefix = [WINE_RUN] if WINE_RUN else []
    return subprocess.run(prefix + [CAT, "--send", "grüße via proxy", "--timeout", CAT_DEADLINE] +
                          list(extra) + [url],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          timeout=RUN_DEADLINE)


def plain_url(host="127.0.0.1"):
    return "ws://%s:%s/echo" % (host, os.environ["WSB_TEST_PORT"])


def tls_url(port_variable="WSB_TEST_TLS_PORT"):
    return "wss://localhost:%s/echo" % os.environ[port_variable]


class ProxyCase(unittest.TestCase):
    directory = None
    open_proxy = None
    refusing_proxy = None
    auth_proxy = None

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="wsb-proxy-")
        cls.addClassCleanup(shutil.rmtree, cls.directory, ignore_errors=True)
        # Each is stopped by its cleanup, also when a later one does not start.
        cls.open_proxy = cls.start_proxy("open")
        # Tunnels only to port 1: every CONNECT here is answered 403.
        cls.refusing_proxy = cls.start_proxy("refusing", ["ConnectPort 1"])
        cls.auth_proxy = cls.start_proxy("auth", ["BasicAuth %s %s" % (USER, PASSWORD)])

    @classmethod
    def start_proxy(cls, name, extra=()):
        proxy = TinyProxy(cls.directory, name, extra)
        cls.addClassCleanup(proxy.stop)
        return proxy

    def describe(self, result, proxy):
        stderr = result.stderr.decode(errors="replace")
        for secret in (urllib.parse.quote(PASSWORD, safe=""), PASSWORD):
            stderr = stderr.replace(secret, "<password>")
        return "exit %d\nstderr: %s\nproxy log:\n%s" % (result.returncode, stderr, proxy.log())

    def assertEchoed(self, result, proxy):
        self.assertEqual(result.returncode, 0, self.describe(result, proxy))
        self.assertEqual(result.stdout.decode(), "grüße via proxy\n")

    def assertFailedWith(self, result, proxy, host, number):
        self.assertEqual(result.returncode, 1, self.describe(result, proxy))
        expected = "WinHttpSendRequest to '%s' failed (Error %d)" % (host, number)
        self.assertIn(expected, result.stderr.decode(errors="replace"), self.describe(result, proxy))

    def assertNoSecret(self, result):
        # Checked without showing the text: a failure must not print the password either.
        for stream in (result.stdout, result.stderr):
            text = stream.decode(errors="replace")
            self.assertFalse(PASSWORD in text or urllib.parse.quote(PASSWORD, safe="") in text,
                             "the proxy password appears in the program's output")


UPGRADE_REFUSED = "WinHttpWebSocketCompleteUpgrade failed"


class CurlRules:
    """curl's variables, the tunnel for both schemes, no_proxy, errors: the Linux library, and
    the DLL's own client under Wine."""

    # Environment names are case-insensitive on Windows: there HTTP_PROXY is http_proxy (as for
    # curl on Windows); curl on Linux reads no upper-case HTTP_PROXY (a CGI program's request
    # header could set it).
    upper_case_http_proxy_counts = False

    def test_chosen_variable_carries_the_tunnel(self):
        proxy = self.open_proxy.url()
        tls_port = os.environ["WSB_TEST_TLS_PORT"]
        plain_port = os.environ["WSB_TEST_PORT"]
        cases = [
            # (url, environment, the tunnel the proxy must see, or None for a direct connection)
            (plain_url(), {"http_proxy": proxy}, "127.0.0.1:" + plain_port),
            (tls_url(), {"https_proxy": proxy}, "localhost:" + tls_port),
            (tls_url(), {"HTTPS_PROXY": proxy}, "localhost:" + tls_port),
            (plain_url(), {"all_proxy": proxy}, "127.0.0.1:" + plain_port),
            (tls_url(), {"ALL_PROXY": proxy}, "localhost:" + tls_port),
            (plain_url(), {"http_proxy": proxy, "all_proxy": "http://127.0.0.1:%d" % closed_port()},
             "127.0.0.1:" + plain_port),
            (plain_url(), {"HTTP_PROXY": proxy},
             "127.0.0.1:" + plain_port if self.upper_case_http_proxy_counts else None),
            # The proxy of the other scheme is not used.
            (plain_url(), {"https_proxy": proxy}, None),
            (tls_url(), {"http_proxy": proxy}, None),
            (plain_url(), {"http_proxy": proxy, "no_proxy": "example.com, 127.0.0.1"}, None),
            (plain_url(), {"http_proxy": proxy, "NO_PROXY": "*"}, None),
            (tls_url(), {"https_proxy": proxy, "no_proxy": ".localhost"}, None),
            (tls_url(), {"https_proxy": proxy, "no_proxy": "otherhost,local"}, "localhost:" + tls_port),
        ]
        for url, environment, tunnel in cases:
            with self.subTest(url=url, environment=shown(environment)):
                before = len(self.open_proxy.tunnels())
                result = run_cat(url, environment)
                self.assertEchoed(result, self.open_proxy)
                self.assertEqual(self.open_proxy.tunnels()[before:], [tunnel] if tunnel else [],
                                 self.describe(result, self.open_proxy))

    def test_proxy_credentials_go_to_the_proxy_and_nowhere_else(self):
        right = {"https_proxy": self.auth_proxy.url((USER, PASSWORD))}
        result = run_cat(tls_url(), right, "-v")
        self.assertEchoed(result, self.auth_proxy)
        self.assertNoSecret(result)

        # tinyproxy answers wrong credentials with 401, a refusal like any other.
        wrong = {"https_proxy": self.auth_proxy.url((USER, PASSWORD + "x"))}
        result = run_cat(tls_url(), wrong, "-v")
        self.assertFailedWith(result, self.auth_proxy, "localhost", 12157)
        self.assertNoSecret(result)

    def test_proxy_wanting_credentials_refuses_the_upgrade(self):
        # Its 407 is the request's response, as WinHTTP has it: the upgrade fails, and the
        # connection never reaches the server.
        cases = [
            (tls_url(), {"https_proxy": self.auth_proxy.url()}),
            (tls_url(), {"all_proxy": self.auth_proxy.url()}),
            (plain_url(), {"http_proxy": self.auth_proxy.url()}),
        ]
        for url, environment in cases:
            with self.subTest(url=url, environment=shown(environment)):
                before = len(self.auth_proxy.tunnels())
                result = run_cat(url, environment, "-v")
                self.assertEqual(result.returncode, 1, self.describe(result, self.auth_proxy))
                self.assertIn(UPGRADE_REFUSED, result.stderr.decode(errors="replace"),
                              self.describe(result, self.auth_proxy))
                self.assertEqual(len(self.auth_proxy.tunnels()), before + 1,
                                 self.describe(result, self.auth_proxy))
                self.assertNoSecret(result)

    def test_failures_through_a_proxy(self):
        unreachable = "http://%s:%s@127.0.0.1:%d" % (USER, urllib.parse.quote(PASSWORD, safe=""),
                                                     closed_port())
        cases = [
            # (url, environment, host in the text, error number)
            (plain_url(), {"http_proxy": unreachable}, "127.0.0.1", 12029),
            (tls_url(), {"https_proxy": unreachable}, "localhost", 12029),
            (plain_url(), {"http_proxy": self.refusing_proxy.url()}, "127.0.0.1", 12157),
            (tls_url(), {"https_proxy": self.refusing_proxy.url()}, "localhost", 12157),
            # The server's certificate is checked inside the tunnel as without one.
            (tls_url("WSB_TEST_UNTRUSTED_TLS_PORT"), {"https_proxy": self.open_proxy.url()},
             "localhost", 12175),
            (plain_url(), {"http_proxy": "socks5://127.0.0.1:1080"}, "127.0.0.1", 12006),
            (plain_url(), {"http_proxy": "http://127.0.0.1:99999"}, "127.0.0.1", 12005),
        ]
        for url, environment, host, number in cases:
            with self.subTest(url=url, environment=shown(environment)):
                result = run_cat(url, environment)
                self.assertFailedWith(result, self.refusing_proxy, host, number)
                self.assertNoSecret(result)
        self.assertTrue(self.refusing_proxy.tunnels(), "the refusing proxy saw no CONNECT")


class NativeProxyTest(CurlRules, ProxyCase):
    """The Linux library."""


class WineOwnClientProxyTest(CurlRules, ProxyCase):
    """The DLL's own client under Wine: the same environment takes the same route as on Linux."""

    upper_case_http_proxy_counts = True


def winhttp_settings(proxy, bypass=""):
    """The prefix's WinHTTP default proxy as Wine stores it (what netsh winhttp set proxy writes):
    a header (0x18, 0, flags 2 = a named proxy), then the proxy and the bypass list, each a
    length and its bytes."""
    data = struct.pack("<III", 0x18, 0, 2)
    for text in (proxy, bypass):
        data += struct.pack("<I", len(text)) + text.encode("ascii")
    return data.hex()


class WinePrefixProxyTest(ProxyCase):
    """The DLL's own client with a WinHTTP default proxy set in the prefix (a scratch prefix made
    for this test and removed with its server after it): used when the environment names no
    proxy, with its bypass list and the environment's no_proxy; a proxy variable wins over it."""

    prefix = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix = os.path.join(cls.directory, "prefix")
        cls.addClassCleanup(cls.stop_prefix_server)
        settings = winhttp_settings("127.0.0.1:%d" % cls.refusing_proxy.port, "example.com")
        subprocess.run([WINE_RUN, "reg", "add",
                        r"HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections",
                        "/v", "WinHttpSettings", "/t", "REG_BINARY", "/d", settings, "/f"],
                       env=dict(os.environ, WSBRIDGE_WINEPREFIX=cls.prefix), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_DEADLINE)

    @classmethod
    def stop_prefix_server(cls):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=cls.prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def test_prefix_proxy_and_the_environment(self):
        refused = "127.0.0.1:" + os.environ["WSB_TEST_PORT"]
        cases = [
            # (environment, the proxy whose tunnel is asked for or None, echoed)
            ({}, self.refusing_proxy, False),
            ({"http_proxy": self.open_proxy.url()}, self.open_proxy, True),
            ({"all_proxy": self.open_proxy.url()}, self.open_proxy, True),
            ({"no_proxy": "127.0.0.1"}, None, True),
            # A proxy variable for the other scheme names a proxy too: the environment decides.
            ({"https_proxy": self.open_proxy.url()}, None, True),
        ]
        for environment, proxy, echoed in cases:
            with self.subTest(environment=environment):
                counts = {p: len(p.tunnels()) for p in (self.open_proxy, self.refusing_proxy)}
                result = run_cat(plain_url(), environment, prefix_directory=self.prefix)
                if echoed:
                    self.assertEchoed(result, proxy or self.open_proxy)
                else:
                    self.assertFailedWith(result, self.refusing_proxy, "127.0.0.1", 12157)
                for p in (self.open_proxy, self.refusing_proxy):
                    self.assertEqual(p.tunnels()[counts[p]:], [refused] if p is proxy else [],
                                     self.describe(result, p))


class WineWinHttpProxyTest(ProxyCase):
    """The test DLL fixed to Wine's WinHTTP, whose default proxy follows http_proxy: wss:// asks
    the proxy for a tunnel, and the failures have the numbers the Linux library gives for them."""

    def test_wss_opens_a_tunnel_through_the_proxy(self):
        before = len(self.open_proxy.tunnels())
        result = run_cat(tls_url(), {"http_proxy": self.open_proxy.url()})
        self.assertEqual(self.open_proxy.tunnels()[before:],
                         ["localhost:" + os.environ["WSB_TEST_TLS_PORT"]],
                         self.describe(result, self.open_proxy))
        # Inside the tunnel Wine 8.0's WinHTTP sends "GET https://host:port/path HTTP/1.0", which
        # the test server (Python websockets, HTTP/1.1 only) refuses: the proxy's part has worked
        # when the failure, if any, comes after the request was sent.
        if result.returncode != 0:
            self.assertNotIn("WinHttpSendRequest", result.stderr.decode(errors="replace"),
                             self.describe(result, self.open_proxy))

    def test_failures_through_a_proxy(self):
        cases = [
            ({"http_proxy": "http://127.0.0.1:%d" % closed_port()}, 12029),
            ({"http_proxy": self.refusing_proxy.url()}, 12157),
        ]
        for environment, number in cases:
            with self.subTest(environment=environment):
                result = run_cat(tls_url(), environment)
                self.assertFailedWith(result, self.refusing_proxy, "localhost", number)


def main():
    global CAT, WINE_RUN, BINDING
    parser = argparse.ArgumentParser()
    parser.add_argument("--cat", required=True)
    parser.add_argument("--wine-run")
    parser.add_argument("--binding", choices=("own", "winhttp"), default="own")
    args, rest = parser.parse_known_args()
    CAT = os.path.abspath(args.cat)
    WINE_RUN = args.wine_run
    BINDING = args.binding
    if not WINE_RUN:
        suites = [NativeProxyTest]
    elif BINDING == "own":
        suites = [WineOwnClientProxyTest, WinePrefixProxyTest]
    else:
        suites = [WineWinHttpProxyTest]
    loader = unittest.TestLoader()
    names = [name for name in rest if not name.startswith("-")]
    tests = unittest.TestSuite()
    for suite in suites:
        tests.addTests(loader.loadTestsFromNames(names, suite) if names
                       else loader.loadTestsFromTestCase(suite))
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
