#!/usr/bin/python3
"""Copies a static library of GCC's for MinGW with the unwind tables of its COMDAT functions kept
by lld.

  keep_comdat_unwind_tables.py ARCHIVE OUTPUT

GCC writes the unwind table (FDE) of each COMDAT function (a template instantiation, an inline
function) into a section of its own, .eh_frame$<function>, marked COMDAT but with no symbol that
selects it. GNU ld keeps such sections; lld 14 drops them, so an exception thrown through one of
those functions (a string's allocation in libstdc++, for one) finds no table there and ends the
process. This clears the COMDAT mark of those sections, in place in each member (no byte moves):
lld then keeps them and sorts them after the plain .eh_frame sections, before the end marker of
cmake/mingw-crtend.c. A table whose function lld dropped for another copy stays, pointing at
nothing that runs.
"""
import struct
import sys

IMAGE_SCN_LNK_COMDAT = 0x1000
AR_MAGIC = b"!<arch>\n"


def section_name(raw, strings):
    if raw.startswith(b"/"):
        offset = int(raw[1:].rstrip(b"\0").decode("ascii"))
        return strings[offset:strings.index(b"\0", offset)]
    return raw.rstrip(b"\0")


def patch_object(data, start, size):
    """Clears the COMDAT mark of the .eh_frame$ sections of the COFF object at data[start:start+size];
    returns how many it cleared."""
    machine, sections, _, symbols_at, symbol_count, optional_size, _ = struct.unpack_from(
        "<HHIIIHH", data, start)
    if machine != 0x14C:  # i386 only; import stubs and other members are left as they are
        return 0
    strings_at = start + symbols_at + 18 * symbol_count
    strings_size = struct.unpack_from("<I", data, strings_at)[0] if symbols_at else 0
    strings = bytes(data[strings_at:strings_at + strings_size])
    table = start + 20 + optional_size
    cleared = 0
    for i in range(sections):
        header = table + 40 * i
        name = section_name(bytes(data[header:header + 8]), strings)
        flags_at = header + 36
        flags = struct.unpack_from("<I", data, flags_at)[0]
        if name.startswith(b".eh_frame$") and flags & IMAGE_SCN_LNK_COMDAT:
            struct.pack_into("<I", data, flags_at, flags & ~IMAGE_SCN_LNK_COMDAT)
            cleared += 1
    return cleared


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with open(argv[1], "rb") as f:
        data = bytearray(f.read())
    if not data.startswith(AR_MAGIC):
        sys.exit(f"{argv[1]}: not an archive")
    at, cleared = len(AR_MAGIC), 0
    while at + 60 <= len(data):
        name = bytes(data[at:at + 16]).rstrip()
        size = int(data[at + 48:at + 58].decode("ascii").strip())
        body = at + 60
        # The symbol index ("/") and the long-name table ("//") are not objects.
        if name not in (b"/", b"//") and size >= 20:
            cleared += patch_object(data, body, size)
        at = body + size + (size & 1)
    if cleared == 0:
        sys.exit(f"{argv[1]}: no COMDAT unwind table found; this library is not made as expected")
    with open(argv[2], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
