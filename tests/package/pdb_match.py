#!/usr/bin/python3
"""A PE binary and its PDB match as a Windows debugger matches them: the CodeView (RSDS) record of
the binary's debug directory names the PDB file and carries the GUID and age of the PDB's info
stream. With --source, the PDB is also a full one, as a debugger reads it: its line tables cover
SOURCE (a path below the source root, e.g. src\\exports\\exports.cpp), and llvm-symbolizer, given
the binary with the PDB beside it, turns the address of every exported function into its name at
a line of SOURCE.

    pdb_match.py BINARY PDB [--source SOURCE]
        exit 0 when all holds; says what it compared either way
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "packaging"))
import pdb_info  # noqa: E402

IMAGE_DEBUG_TYPE_CODEVIEW = 2


class PeImage:
    """The headers of a PE file: its data directories and sections."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        self.path = path
        if data[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        self.sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.directories = optional + (96 if magic == 0x10B else 112)
        self.table = optional + optional_size

    def directory(self, index):
        """(rva, size) of data directory index."""
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def offset_of(self, rva):
        for i in range(self.sections):
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
                "<IIII", self.data, self.table + 40 * i + 8)
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return raw_pointer + rva - virtual_address
        raise ValueError(f"{self.path}: RVA {rva:#x} is in no section")

    def string_at(self, rva):
        at = self.offset_of(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")


def codeview_record(path):
    """(guid bytes, age, pdb file name) of the binary's CodeView debug entry."""
    image = PeImage(path)
    debug_rva, debug_size = image.directory(6)
    if debug_size == 0:
        raise ValueError(f"{path}: no debug directory")
    start = image.offset_of(debug_rva)
    data = image.data
    for entry in range(debug_size // 28):
        kind, size, _, pointer = struct.unpack_from("<12xIIII", data, start + 28 * entry)
        if kind != IMAGE_DEBUG_TYPE_CODEVIEW:
            continue
        record = data[pointer:pointer + size]
        if record[:4] != b"RSDS":
            raise ValueError(f"{path}: the CodeView record is not RSDS")
        guid, age = record[4:20], struct.unpack_from("<I", record, 20)[0]
        name = record[24:].split(b"\0", 1)[0].decode("utf-8")
        return guid, age, name
    raise ValueError(f"{path}: no CodeView entry in the debug directory")


def exports(path):
    """[(name, rva)] of the binary's exported functions, by name."""
    image = PeImage(path)
    rva, size = image.directory(0)
    if size == 0:
        return []
    at = image.offset_of(rva)
    base, functions, names, function_table, name_table, ordinal_table = struct.unpack_from(
        "<16xIIIIII", image.data, at)
    found = []
    for i in range(names):
        name_rva = struct.unpack_from("<I", image.data, image.offset_of(name_table) + 4 * i)[0]
        ordinal = struct.unpack_from("<H", image.data, image.offset_of(ordinal_table) + 2 * i)[0]
        function_rva = struct.unpack_from("<I", image.data, image.offset_of(function_table) + 4 * ordinal)[0]
        found.append((image.string_at(name_rva), function_rva))
    return found


def source_problems(binary, pdb, source):
    """What keeps the PDB from giving a debugger SOURCE's lines; [] when nothing does."""
    problems = []
    # Every file of a line table, with its count of line entries.
    listing = subprocess.run(["llvm-pdbutil", "dump", "-l", pdb], capture_output=True, text=True,
                             check=True).stdout
    ending = "\\" + source
    covered = False
    current = None
    for line in listing.splitlines():
        stripped = line.strip()
        if stripped and not stripped.startswith(("0", "Mod ")) and " (" in stripped:
            current = stripped.split(" (", 1)[0]
        entries = re.search(r"line/addr entries = (\d+)", line)
        if entries and current and current.endswith(ending) and int(entries.group(1)) > 0:
            covered = True
    if not covered:
        problems.append(f"the PDB has no line of {source}")
    exported = exports(binary)
    if exported:
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(binary, folder)
            shutil.copy(pdb, folder)
            addresses = [f"{rva:#x}" for _, rva in exported]
            answer = subprocess.run(
                ["llvm-symbolizer", "--obj=" + os.path.basename(binary), "--relative-address",
                 "--no-inlines", *addresses],
                cwd=folder, capture_output=True, text=True, check=True).stdout.split("\n\n")
        for (name, rva), result in zip(exported, answer + [""] * len(exported)):
            lines = result.strip().splitlines()
            print(f"  {name} at {rva:#x}: {' '.join(lines)}")
            if len(lines) < 2 or lines[0] != name or not re.search(
                    re.escape(ending) + r":[1-9]\d*:", lines[1]):
                problems.append(f"{name} does not resolve to a line of {source}")
    return problems


def main(argv):
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--source"):
        sys.exit(__doc__)
    binary, pdb = argv[1], argv[2]
    guid, age, name = codeview_record(binary)
    with open(pdb, "rb") as f:
        _, _, pdb_age, pdb_guid = pdb_info.read_info(f.read())
    print(f"{os.path.basename(binary)}: names {name}, GUID {pdb_info.guid_text(guid)}, age {age}; "
          f"{os.path.basename(pdb)}: GUID {pdb_info.guid_text(pdb_guid)}, age {pdb_age}")
    problems = []
    if os.path.basename(name.replace("\\", "/")) != os.path.basename(pdb):
        problems.append(f"the binary names {name}, not {os.path.basename(pdb)}")
    if "/" in name or "\\" in name:
        problems.append(f"the binary names the PDB with a build path: {name}")
    if guid != pdb_guid:
        problems.append("the GUIDs differ")
    if age != pdb_age:
        problems.append("the ages differ")
    if len(argv) == 5:
        problems += source_problems(binary, pdb, argv[4])
    if problems:
        sys.exit("FAIL: " + "; ".join(problems))


if __name__ == "__main__":
    main(sys.argv)
