#!/usr/bin/env python3
"""Run a boot self-test over a NAND file, then check bytes the guest wrote.

usage: nand_file_check.py NAND_FILE OFFSET LENGTH BYTE -- SELFTEST_BOOT ARGS...

The file is removed first (the emulator makes it erased), the boot runs with
"--emu-arg=--nand --emu-arg=NAND_FILE" added, and afterwards LENGTH bytes of
the file from OFFSET (hexadecimal or decimal) must all equal BYTE: the value
the chip received on its data lines.
"""
import os
import subprocess
import sys


def main():
    if "--" not in sys.argv or sys.argv.index("--") != 5:
        sys.exit(__doc__)
    path, offset, length, byte = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0), int(sys.argv[4], 0)
    boot = sys.argv[6:]
    if os.path.exists(path):
        os.remove(path)
    rc = subprocess.call([sys.executable] + boot + ["--emu-arg=--nand", "--emu-arg=" + path])
    if rc:
        sys.exit(rc)
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(length)
    if len(data) != length or any(b != byte for b in data):
        bad = next((i for i, b in enumerate(data) if b != byte), len(data))
        got = data[bad] if bad < len(data) else None
        sys.exit(f"NAND file at 0x{offset + bad:x}: {got!r}, wanted 0x{byte:02x}")


if __name__ == "__main__":
    main()
