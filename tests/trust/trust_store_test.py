#!/usr/bin/python3
"""Trusting a private certificate authority for wss://, the ways the README gives them.

    trust_store_test.py --cat PATH [--wine-run scripts/wine-run --trust-tool TRUST.exe]
                        [unittest options]

Runs under tests/servers/run_with_servers (WSB_TEST_* name the servers and the test CA). The
system trust store is changed the way the README says (the CA copied into
/usr/local/share/ca-certificates, then update-ca-certificates), but only inside a private mount
namespace that holds copies of /etc/ssl/certs and /usr/local/share/ca-certificates: the machine's
store, and every test running beside this one, never see the change, and it goes when the
namespace ends. OpenSSL (natively) and Wine's crypt32 (under Wine) read /etc/ssl/certs there. Each
Wine case runs in a scratch prefix made for it (crypt32 copies the system store into the prefix's
registry while its server lives), whose server is ended afterwards. Every case also checks that
certificates are still judged: the untrusted and the wrong-name servers stay rejected.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CAT = None
WINE_RUN = None
TRUST_TOOL = None
RUN_DEADLINE = 90  # seconds for one run of the program, Wine's start-up included
# How long the program itself may take to connect and echo. Generous: the suites run in parallel,
# and on two starved cores the first wss:// handshake of a Wine process (crypt32 reads the whole
# system store) was seen to take more than 20 s.
CAT_DEADLINE = "60"
SKIPPED = 77

# Run by unshare in the new mount namespace: private copies of the trust store's folders, the CA
# installed as the README says (when asked), then the command.
NAMESPACE_SCRIPT = r'''
set -eu
work=$1 ca=$2 install=$3
shift 3
mkdir -p "$work/certs" "$work/local" "$work/hooks"
cp -a /etc/ssl/certs/. "$work/certs/"
[ -d /usr/local/share/ca-certificates ] && cp -a /usr/local/share/ca-certificates/. "$work/local/"
mount --bind "$work/certs" /etc/ssl/certs
mkdir -p /usr/local/share/ca-certificates
mount --bind "$work/local" /usr/local/share/ca-certificates
# The store's hooks (a Java keystore here) are not what is tested, and are slow.
[ -d /etc/ca-certificates/update.d ] && mount --bind "$work/hooks" /etc/ca-certificates/update.d
if [ "$install" = 1 ]; then
  cp "$ca" /usr/local/share/ca-certificates/wsbridge-test-ca.crt
  update-ca-certificates >/dev/null 2>&1
fi
exec "$@"
'''


def url(port_variable):
    return "wss://localhost:%s/echo" % os.environ[port_variable]


TRUSTED = "WSB_TEST_TLS_PORT"
UNTRUSTED = "WSB_TEST_UNTRUSTED_TLS_PORT"
WRONG_NAME = "WSB_TEST_WRONG_NAME_TLS_PORT"


def clean_environment(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(name, None)
    env["LC_ALL"] = "C.UTF-8"
    env.update(extra or {})
    return env


def run_cat(target, env):
    prefix = [WINE_RUN] if WINE_RUN else []
    result = subprocess.run(prefix + [CAT, "--send", "trusted?", "--timeout", CAT_DEADLINE, target],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            timeout=RUN_DEADLINE)
    return {"url": target, "exit": result.returncode, "stdout": result.stdout.decode(errors="replace"),
            "stderr": result.stderr.decode(errors="replace")}


def run_inside(args):
    """In the namespace: optionally trust the CA in the prefix's Root store, run each URL, and
    write what happened to args.results. The scratch prefix's server is ended in any case."""
    env = clean_environment({"WSBRIDGE_WINEPREFIX": args.prefix} if args.prefix else None)
    results = []
    try:
        if args.trust_prefix:
            der = os.environ["WSB_TEST_CA_DER"]
            subprocess.run([WINE_RUN, TRUST_TOOL, "Z:" + der.replace("/", "\\")], env=env,
                           check=True, stdout=subprocess.DEVNULL, timeout=RUN_DEADLINE)
        for target in args.urls:
            results.append(run_cat(target, env))
    finally:
        if args.prefix:
            subprocess.run(["wineserver", "-k"], env=dict(env, WINEPREFIX=args.prefix),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    with open(args.results, "w") as f:
        json.dump(results, f)


def namespaces_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


class TrustCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wsb-trust-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def run_with_store(self, ca_in_system_store, urls, trust_prefix=False):
        """Runs wsbridge-cat against each URL in a namespace whose system store has the test CA
        or not; under Wine in a scratch prefix (its Root store given the CA when trust_prefix)."""
        store = tempfile.mkdtemp(dir=self.work)
        results = os.path.join(store, "results.json")
        inner = ["/usr/bin/python3", os.path.abspath(__file__), "--cat", CAT, "--inside", results]
        if WINE_RUN:
            inner += ["--wine-run", WINE_RUN, "--trust-tool", TRUST_TOOL,
                      "--prefix", os.path.join(store, "prefix")]
            if trust_prefix:
                inner.append("--trust-prefix")
        inner += urls
        subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", NAMESPACE_SCRIPT,
                        "bash", os.path.join(store, "copy"), os.environ["WSB_TEST_CA_PEM"],
                        "1" if ca_in_system_store else "0"] + inner,
                       check=True, timeout=6 * RUN_DEADLINE)
        with open(results) as f:
            return {r["url"]: r for r in json.load(f)}

    def assertEchoed(self, result):
        self.assertEqual(result["exit"], 0, result)
        self.assertEqual(result["stdout"], "trusted?\n", result)

    def assertRejected(self, result):
        self.assertEqual(result["exit"], 1, result)
        self.assertIn("WinHttpSendRequest to 'localhost' failed (Error 12175)", result["stderr"],
                      result)

    def test_system_store(self):
        urls = [url(TRUSTED), url(UNTRUSTED), url(WRONG_NAME)]
        without = self.run_with_store(False, [url(TRUSTED)])
        self.assertRejected(without[url(TRUSTED)])
        installed = self.run_with_store(True, urls)
        self.assertEchoed(installed[url(TRUSTED)])
        self.assertRejected(installed[url(UNTRUSTED)])
        self.assertRejected(installed[url(WRONG_NAME)])

    def test_own_trust_file_or_store(self):
        urls = [url(TRUSTED), url(UNTRUSTED)]
        if WINE_RUN:
            # The prefix's local-machine Root store, added to with CertAddEncodedCertificateToStore.
            results = self.run_with_store(False, urls, trust_prefix=True)
        else:
            # SSL_CERT_FILE: a bundle of its own instead of the system's, for this process.
            env = clean_environment({"SSL_CERT_FILE": os.environ["WSB_TEST_CA_PEM"]})
            results = {target: run_cat(target, env) for target in urls}
        self.assertEchoed(results[url(TRUSTED)])
        self.assertRejected(results[url(UNTRUSTED)])


def main():
    global CAT, WINE_RUN, TRUST_TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--cat", required=True)
    parser.add_argument("--wine-run")
    parser.add_argument("--trust-tool")
    parser.add_argument("--inside")
    parser.add_argument("--prefix")
    parser.add_argument("--trust-prefix", action="store_true")
    args, rest = parser.parse_known_args()
    CAT = os.path.abspath(args.cat)
    WINE_RUN = args.wine_run
    TRUST_TOOL = args.trust_tool and os.path.abspath(args.trust_tool)
    if args.inside:
        args.results = args.inside
        args.urls = rest
        run_inside(args)
        return
    if not namespaces_available():
        print("trust_store_test: no private mount namespace (needs root and unshare); skipped")
        sys.exit(SKIPPED)
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
