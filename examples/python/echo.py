#!/usr/bin/env python3
"""Orvanel_WsBridge32 from Python with ctypes: connect, send one text, print what comes back.

    python3 echo.py ws://127.0.0.1:8080/echo [TEXT] [--library PATH]

Strings go into the library as NUL-terminated UTF-16 on every platform. ctypes' c_wchar_p is
UTF-16 only on Windows (wchar_t is 32 bits on Linux), so the text is encoded here, explicitly.
Messages come back as the UTF-8 bytes the server sent.
"""
import ctypes
import os
import sys
import time
import urllib.parse

STATUS_DISCONNECTED, STATUS_CONNECTING, STATUS_CONNECTED, STATUS_FAILED = 0, 1, 2, 3


def load_library(path=None):
    if sys.platform == "win32":
        # A 32-bit Python: the exports are stdcall, which ctypes.WinDLL calls.
        library = ctypes.WinDLL(path or "Orvanel_WsBridge32.dll")
    else:
        library = ctypes.CDLL(path or "libOrvanel_WsBridge32.so.1")
    text16 = ctypes.c_void_p  # a pointer to UTF-16 code units
    library.WsConnect.argtypes = [text16, ctypes.c_int, text16, ctypes.c_int]
    library.WsConnect.restype = ctypes.c_int
    library.WsDisconnect.argtypes = []
    library.WsDisconnect.restype = None
    for name in ("WsGetStatus", "WsHasMessages"):
        getattr(library, name).argtypes = []
        getattr(library, name).restype = ctypes.c_int
    for name in ("WsReadMessage", "WsGetLastError"):
        getattr(library, name).argtypes = [ctypes.c_char_p, ctypes.c_int]
        getattr(library, name).restype = ctypes.c_int
    library.WsSendMessage.argtypes = [text16]
    library.WsSendMessage.restype = ctypes.c_int
    return library


def utf16(text):
    """A NUL-terminated UTF-16 buffer; keep it alive while the library uses the pointer."""
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


def last_error(library):
    buffer = ctypes.create_string_buffer(512)
    length = library.WsGetLastError(buffer, len(buffer))
    return buffer.raw[:length].decode("utf-8", "replace")


def main():
    args = sys.argv[1:]
    library_path = None
    if "--library" in args:
        index = args.index("--library")
        library_path = args[index + 1]
        del args[index:index + 2]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    url = urllib.parse.urlsplit(args[0])
    text = args[1] if len(args) > 1 else "grüße from Python"
    secure = url.scheme == "wss"
    port = url.port or (443 if secure else 80)
    path = (url.path or "/") + ("?" + url.query if url.query else "")

    library = load_library(library_path)
    host16, path16 = utf16(url.hostname), utf16(path)
    library.WsConnect(ctypes.addressof(host16), port, ctypes.addressof(path16), int(secure))
    deadline = time.monotonic() + 10
    while library.WsGetStatus() == STATUS_CONNECTING and time.monotonic() < deadline:
        time.sleep(0.01)
    if library.WsGetStatus() != STATUS_CONNECTED:
        print("not connected:", last_error(library), file=sys.stderr)
        return 1

    text16 = utf16(text)
    if library.WsSendMessage(ctypes.addressof(text16)) != 1:
        print("not sent:", last_error(library), file=sys.stderr)
        return 1
    buffer = ctypes.create_string_buffer(1 << 20)  # the largest message expected + 1
    deadline = time.monotonic() + 10
    while not library.WsHasMessages() and time.monotonic() < deadline:
        time.sleep(0.01)
    if not library.WsHasMessages():
        print("no answer:", last_error(library), file=sys.stderr)
        return 1
    length = library.WsReadMessage(buffer, len(buffer))
    print(buffer.raw[:length].decode("utf-8"))
    library.WsDisconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
