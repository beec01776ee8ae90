#!/usr/bin/python3
"""The info stream of a PDB (MSF 7.0): the signature, age and GUID a debugger matches against the
CodeView record of the binary's debug directory.

  pdb_info.py show FILE.pdb          prints "guid=<32 hex digits> age=<n> signature=<n>"
  pdb_info.py normalize FILE.pdb BUILD_DIR
      makes the file the same from one link to the next, wherever the build folder is: the info
      stream's signature (GNU ld writes the link's time there) becomes 0, and the module names
      of the DBI stream (ld writes every object's absolute path) lose the BUILD_DIR/ prefix.
      Debuggers match a PDB by GUID and age (the GUID is a hash of the image) and show the
      module names only.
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

    def write(self, stream, content):
        """Replaces the stream's content with one no longer than it: the blocks it no longer needs
        are zeroed and marked free, and the directory is written anew."""
        bs = self.block_size
        needed = (len(content) + bs - 1) // bs
        if needed > len(self.blocks[stream]):
            raise ValueError("the new stream is longer than the old one")
        freed = self.blocks[stream][needed:]
        self.blocks[stream] = self.blocks[stream][:needed]
        padded = content + bytes(needed * bs - len(content))
        for i, b in enumerate(self.blocks[stream]):
            self.data[b * bs:(b + 1) * bs] = padded[i * bs:(i + 1) * bs]
        free_map = struct.unpack_from("<I", self.data, len(MAGIC) + 4)[0]
        for b in freed:
            self.data[b * bs:(b + 1) * bs] = bytes(bs)
            # The free block map: one bit per block, set when the block is free; its copy for
            # blocks [k * 8 * bs, (k + 1) * 8 * bs) is block free_map + k * bs.
            interval, bit = divmod(b, 8 * bs)
            self.data[(free_map + interval * bs) * bs + bit // 8] |= 1 << (bit % 8)
        self.sizes[stream] = len(content)
        directory = struct.pack(f"<I{len(self.sizes)}I", len(self.sizes), *self.sizes)
        directory += b"".join(struct.pack(f"<{len(bl)}I", *bl) for bl in self.blocks)
        struct.pack_into("<I", self.data, len(MAGIC) + 12, len(directory))
        padded = directory + bytes(len(self.directory_blocks) * bs - len(directory))
        for i, b in enumerate(self.directory_blocks):
            self.data[b * bs:(b + 1) * bs] = padded[i * bs:(i + 1) * bs]
        self.directory_size = len(directory)


def info_stream_offset(data):
    """The file offset of the info stream (stream 1), which starts a block."""
    msf = Msf(data)
    if len(msf.sizes) < 2 or msf.sizes[1] < 28:
        raise ValueError("no PDB info stream")
    return msf.blocks[1][0] * msf.block_size


DBI_STREAM = 3
DBI_HEADER_SIZE = 64
MODULE_INFO_FIXED_SIZE = 64


S_ENVBLOCK = 0x113D


def relative_environment(msf, stream, symbol_bytes, build_dir):
    """Rewrites the linker module's S_ENVBLOCK (cwd, exe, pdb, ... as NUL-terminated pairs) with
    paths below build_dir relative to it; returns the module's new symbol byte count."""
    module = msf.read(stream)
    prefix = build_dir.rstrip("/").encode()
    symbols, at = [module[:4]], 4
    while at < symbol_bytes:
        length, kind = struct.unpack_from("<HH", module, at)
        record = module[at:at + 2 + length]
        if kind == S_ENVBLOCK:
            strings = record[5:].rstrip(b"\0").split(b"\0")
            strings = [b"." if v == prefix else v[len(prefix) + 1:] if v.startswith(prefix + b"/") else v
                       for v in strings]
            body = record[2:5] + b"".join(v + b"\0" for v in strings) + b"\0"
            body += bytes(-(2 + len(body)) % 4)
            record = struct.pack("<H", len(body)) + body
        symbols.append(record)
        at += 2 + length
    symbols = b"".join(symbols)
    msf.write(stream, symbols + module[symbol_bytes:])
    return len(symbols)


def relative_module_names(data, build_dir):
    """Rewrites the DBI stream's module names below build_dir/ as relative to it, and the paths
    the linker module records."""
    msf = Msf(data)
    dbi = msf.read(DBI_STREAM)
    module_info_size = struct.unpack_from("<i", dbi, 24)[0]
    end = DBI_HEADER_SIZE + module_info_size
    prefix = build_dir.rstrip("/").encode() + b"/"
    records, at = [], DBI_HEADER_SIZE
    while at < end:
        fixed = bytearray(dbi[at:at + MODULE_INFO_FIXED_SIZE])
        names_at = at + MODULE_INFO_FIXED_SIZE
        module_end = dbi.index(b"\0", names_at)
        object_end = dbi.index(b"\0", module_end + 1)
        names = [dbi[names_at:module_end], dbi[module_end + 1:object_end]]
        names = [n[len(prefix):] if n.startswith(prefix) else n for n in names]
        if names[0] == b"* Linker *":
            stream, symbol_bytes = struct.unpack_from("<HI", fixed, 34)
            struct.pack_into("<I", fixed, 36, relative_environment(msf, stream, symbol_bytes, build_dir))
        record = bytes(fixed) + names[0] + b"\0" + names[1] + b"\0"
        records.append(record + bytes(-len(record) % 4))
        at = object_end + 1
        at += -at % 4
    modules = b"".join(records)
    header = bytearray(dbi[:DBI_HEADER_SIZE])
    struct.pack_into("<i", header, 24, len(modules))
    msf.write(DBI_STREAM, bytes(header) + modules + dbi[end:])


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
    if not ((len(argv) == 3 and argv[1] == "show") or (len(argv) == 4 and argv[1] == "normalize")):
        sys.exit(__doc__)
    with open(argv[2], "rb") as f:
        data = bytearray(f.read())
    if argv[1] == "show":
        _, signature, age, guid = read_info(data)
        print(f"guid={guid_text(guid)} age={age} signature={signature}")
        return
    struct.pack_into("<I", data, info_stream_offset(data) + 4, 0)
    relative_module_names(data, argv[3])
    with open(argv[2], "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
