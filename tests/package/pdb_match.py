#!/usr/bin/python3
"""A PE binary and its PDB match as a Windows debugger matches them: the CodeView (RSDS) record of
the binary's debug directory names the PDB file and carries the GUID and age of the PDB's info
stream.

    pdb_match.py BINARY PDB      exit 0 when they match; says what it compared either way
"""
import os
import struct
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "packaging"))
import pdb_info  # noqa: E402

IMAGE_DEBUG_TYPE_CODEVIEW = 2


def codeview_record(path):
    """(guid bytes, age, pdb file name) of the binary's CodeView debug entry."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        raise ValueError(f"{path}: not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path}: no PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    debug_rva, debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
    if debug_size == 0:
        raise ValueError(f"{path}: no debug directory")
    table = optional + optional_size

    def offset_of(rva):
        for i in range(sections):
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
                "<IIII", data, table + 40 * i + 8)
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return raw_pointer + rva - virtual_address
        raise ValueError(f"{path}: RVA {rva:#x} is in no section")

    start = offset_of(debug_rva)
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


def main(argv):
    if len(argv) != 3:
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
    if problems:
        sys.exit("FAIL: " + "; ".join(problems))


if __name__ == "__main__":
    main(sys.argv)
