#!/usr/bin/python3
"""The info stream of a PDB (MSF 7.0): the signature, age and GUID a debugger matches against the
CodeView record of the binary's debug directory.

  pdb_info.py show FILE.pdb          prints "guid=<32 hex digits> age=<n> signature=<n>"
"""
import struct
import sys

MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"


class Msf:
    """The streams of an MSF 7.0 file: their sizes and blocks, read from its directory."""

    def __init__(self, data):
        if not data.startswith(MAGIC):
            raise ValueError("not an MSF 7.0 file")
        self.data = data
        bs, _, block_count, self.directory_size, _, map_block = struct.unpack_from("<6I", data, len(MAGIC))
        if bs not in (512, 1024, 2048, 4096) or bs * block_count != len(data):
            raise ValueError("inconsistent MSF super block")
        self.block_size = bs
        # The block map lists the directory's blocks; the directory every stream's size and blocks.
        count = (self.directory_size + bs - 1) // bs
        self.directory_blocks = struct.unpack_from(f"<{count}I", data, map_block * bs)
        directory = b"".join(data[b * bs:(b + 1) * bs] for b in self.directory_blocks)[:self.directory_size]
        stream_count = struct.unpack_from("<I", directory, 0)[0]
        self.sizes = list(struct.unpack_from(f"<{stream_count}I", directory, 4))
        self.blocks = []
        at = 4 + 4 * stream_count
        for size in self.sizes:
            n = 0 if size == 0xFFFFFFFF else (size + bs - 1) // bs
            self.blocks.append(list(struct.unpack_from(f"<{n}I", directory, at)))
            at += 4 * n

    def read(self, stream):
        bs = self.block_size
        return b"".join(self.data[b * bs:(b + 1) * bs] for b in self.blocks[stream])[:self.sizes[stream]]


def info_stream_offset(data):
    """The file offset of the info stream (stream 1), which starts a block."""
    msf = Msf(data)
    if len(msf.sizes) < 2 or msf.sizes[1] < 28:
        raise ValueError("no PDB info stream")
    return msf.blocks[1][0] * msf.block_size


def read_info(data):
    """(version, signature, age, guid bytes) of the info stream."""
    offset = info_stream_offset(data)
    version, signature, age = struct.unpack_from("<3I", data, offset)
    return version, signature, age, data[offset + 12:offset + 28]


def guid_text(guid):
    """The GUID's bytes as the 32 hex digits of its fields, as debuggers and symbol servers write it."""
    d1, d2, d3 = struct.unpack_from("<IHH", guid)
    return f"{d1:08X}{d2:04X}{d3:04X}{guid[8:].hex().upper()}"


def main(argv):
    if len(argv) != 3 or argv[1] != "show":
        sys.exit(__doc__)
    with open(argv[2], "rb") as f:
        _, signature, age, guid = read_info(f.read())
    print(f"guid={guid_text(guid)} age={age} signature={signature}")


if __name__ == "__main__":
    main(sys.argv)
