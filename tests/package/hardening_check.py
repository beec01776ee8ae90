#!/usr/bin/python3
"""The hardening of the shipped binaries, checked on the built files (cmake/hardening.cmake).

    hardening_check.py elf LIBRARY TOOL
    hardening_check.py pe DLL TOOL.exe

ELF (the .so and wsbridge-cat): RELRO with BIND_NOW, a stack that is not executable, the stack
protector's __stack_chk_fail and the fortified functions (__*_chk) among the imports, and a PIE
program. PE (the DLL and wsbridge-cat.exe): ASLR (DYNAMIC_BASE, with the relocations it needs), NX,
no section both writable and executable or shared, the no-SEH mark, and no code that puts a handler on the SEH chain (fs:[0]), which the mark
promises; the stack protector and the fortified functions of libssp, linked in, among the
public symbols of the binary's PDB beside it (lld keeps no symbol table in the image).
Prints one line per check and exits 1 when any fails.
"""
import os
import re
import struct
import subprocess
import sys

failures = []


def check(binary, what, ok, detail=""):
    print("%-4s %s: %s%s" % ("ok" if ok else "FAIL", os.path.basename(binary), what,
                             "" if ok else " (%s)" % detail))
    if not ok:
        failures.append(what)


def run(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout


def check_elf(binary, program):
    dynamic = run("readelf", "-dW", binary)
    segments = run("readelf", "-lW", binary)
    imports = run("nm", "-D", "--undefined-only", binary)
    flags = " ".join(line for line in dynamic.splitlines() if "(FLAGS" in line)
    check(binary, "RELRO", re.search(r"^\s*GNU_RELRO\s", segments, re.M), "no GNU_RELRO segment")
    check(binary, "BIND_NOW", "BIND_NOW" in flags or re.search(r"Flags:.*\bNOW\b", flags), flags or "no FLAGS")
    stack = re.search(r"^\s*GNU_STACK\s.*\s(R?W?E?)\s+0x\w+$", segments, re.M)
    check(binary, "stack not executable", stack and "E" not in stack.group(1), "GNU_STACK missing or executable")
    check(binary, "stack protector (__stack_chk_fail)", re.search(r"\b__stack_chk_fail\b", imports), "not imported")
    fortified = sorted(set(re.findall(r"\b(__\w+_chk)\b", imports)) - {"__stack_chk_fail"})
    check(binary, "_FORTIFY_SOURCE (%s)" % ", ".join(fortified), fortified, "no __*_chk function imported")
    if program:
        check(binary, "PIE", re.search(r"Flags:.*\bPIE\b", flags), flags or "no FLAGS_1")


IMAGE_DLLCHARACTERISTICS = {"DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100, "NO_SEH": 0x0400}
SCN_MEM_SHARED, SCN_MEM_EXECUTE, SCN_MEM_WRITE = 0x10000000, 0x20000000, 0x80000000


def check_pe(binary):
    with open(binary, "rb") as f:
        image = f.read()
    header = struct.unpack_from("<I", image, 0x3C)[0]
    optional = header + 24
    magic, = struct.unpack_from("<H", image, optional)
    characteristics, = struct.unpack_from("<H", image, optional + 70)
    relocations_rva, relocations_size = struct.unpack_from("<II", image, optional + 96 + 5 * 8)
    check(binary, "32-bit image", magic == 0x10B, "optional header magic %#x" % magic)
    for name, bit in IMAGE_DLLCHARACTERISTICS.items():
        check(binary, name, characteristics & bit, "DllCharacteristics %#06x" % characteristics)
    check(binary, "base relocations (for ASLR)", relocations_rva and relocations_size, "none")
    sections, = struct.unpack_from("<H", image, header + 6)
    optional_size, = struct.unpack_from("<H", image, header + 20)
    unsafe = []
    for i in range(sections):
        entry = optional + optional_size + 40 * i
        name = image[entry:entry + 8].rstrip(b"\0").decode(errors="replace")
        flags, = struct.unpack_from("<I", image, entry + 36)
        if flags & SCN_MEM_WRITE and flags & (SCN_MEM_EXECUTE | SCN_MEM_SHARED):
            unsafe.append("%s %#010x" % (name, flags))
    check(binary, "no section both writable and executable or shared", not unsafe, ", ".join(unsafe))
    code = run("i686-w64-mingw32-objdump", "-d", "--no-show-raw-insn", binary)
    seh = [line.strip() for line in code.splitlines() if re.search(r"%fs:0x0\b", line)]
    check(binary, "no SEH handler registered (no fs:[0] access)", not seh, "; ".join(seh[:3]))
    pdb = os.path.splitext(binary)[0] + ".pdb"
    publics = run("llvm-pdbutil", "dump", "-publics", pdb)
    names = set(re.findall(r"`([^`]+)`", publics))
    check(binary, "stack protector (__stack_chk_fail, __stack_chk_guard)",
          {"___stack_chk_fail", "___stack_chk_guard"} <= names, "not linked in")
    fortified = sorted(n[1:] for n in names if re.fullmatch(r"___\w+_chk", n) and n != "___stack_chk_fail")
    check(binary, "_FORTIFY_SOURCE (%s)" % ", ".join(fortified), fortified, "no __*_chk function linked in")


def main():
    kind, library, tool = sys.argv[1:4]
    if kind == "elf":
        check_elf(library, program=False)
        check_elf(tool, program=True)
    else:
        check_pe(library)
        check_pe(tool)
    if failures:
        print("hardening: %d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
