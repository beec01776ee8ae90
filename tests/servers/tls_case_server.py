#!/usr/bin/python3
"""TLS servers for the tests of the Winsock transport's TLS engine, one port per case.

  tls_case_server.py --ready-file FILE [--lifetime SECONDS] [--exit-on-stdin-eof]
                     --case NAME=MODE:CERT:KEY[:ADDRESS] ...

Each case listens on ADDRESS (default 127.0.0.1; "::1" for IPv6) with the certificate chain CERT
(PEM, leaf first; more certificates after it are sent as the chain) and its key KEY. MODE says
what the server does once the handshake is done:

  echo      sends back every byte it receives, until the client closes
  goodbye   sends "goodbye", then a close_notify, then closes
  junk      writes bytes that are not TLS straight to the socket
  forged    writes a well-formed application-data record header with a body of random bytes
  tls11     like echo, but speaks TLS 1.1 at most (a client that wants 1.2 must fail)
  tls13     like echo, but speaks TLS 1.3 only
  askcert   like echo, but asks the client for a certificate (optional: none is fine)

Writes {"NAME": port, ...} to the ready file once every port listens. Loopback only; exits after
--lifetime seconds or, with --exit-on-stdin-eof, when its standard input ends.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time


def make_context(mode, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if mode == "tls11":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    elif mode == "tls13":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if mode == "askcert":
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(cert)
    return context


def serve_connection(connection, mode, context):
    connection.settimeout(30)
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            if mode in ("echo", "tls11", "tls13", "askcert"):
                while True:
                    data = tls.recv(256 * 1024)
                    if not data:
                        break
                    tls.sendall(data)
            elif mode == "goodbye":
                tls.sendall(b"goodbye")
                tls.settimeout(2)
                try:
                    tls.unwrap()  # sends close_notify; the client may never answer it
                except (OSError, ssl.SSLError):
                    pass
            elif mode == "junk":
                os.write(tls.fileno(), b"HTTP/1.1 400 Bad Request\r\n\r\n")
                time.sleep(1)
            elif mode == "forged":
                os.write(tls.fileno(), b"\x17\x03\x03\x00\x40" + os.urandom(64))
                time.sleep(1)
    except (OSError, ssl.SSLError):
        pass  # a client that rejected the certificate, or went away
    finally:
        connection.close()


def serve(listener, mode, context):
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve_connection, args=(connection, mode, context),
                         daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", action="append", default=[])
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    ports = {}
    for case in args.case:
        name, rest = case.split("=", 1)
        parts = rest.split(":", 3)
        mode, cert, key = parts[0], parts[1], parts[2]
        address = parts[3] if len(parts) > 3 else "127.0.0.1"
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, 0))
        listener.listen(64)
        ports[name] = listener.getsockname()[1]
        threading.Thread(target=serve, args=(listener, mode, make_context(mode, cert, key)),
                         daemon=True).start()

    temporary = args.ready_file + ".tmp"
    with open(temporary, "w") as ready:
        json.dump(ports, ready)
    os.replace(temporary, args.ready_file)

    if args.exit_on_stdin_eof:
        threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
