#!/usr/bin/env python3
"""Checks the built image: the head layout, the ELF identity and symbols, and
the command-line tool (fill, read back, refuse what does not fit, and fail
cleanly on hostile input)."""
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

elf_path, bin_path, tool = sys.argv[1:4]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


with open(bin_path, "rb") as f:
    raw = f.read()
check(raw[:0x400] == b"\0" * 0x400, "first 1024 bytes are zero")
jump, delay = struct.unpack_from(">II", raw, 0x400)
check(jump >> 26 == 2, f"a j instruction at 0x400 (found {jump:#010x})")
check(delay == 0, "an empty delay slot at 0x404")
check(raw[0x408:0x410] == b"CMDLINE:", "\"CMDLINE:\" at 0x408")
check(raw[0x410:0x810] == b"\0" * 1024, "1024 zero bytes at 0x410")

with open(elf_path, "rb") as f:
    elf = f.read()
check(elf[:4] == b"\x7fELF" and elf[4] == 1 and elf[5] == 2, "ELF32 big-endian")
e_machine, = struct.unpack_from(">H", elf, 18)
e_entry, = struct.unpack_from(">I", elf, 24)
e_flags, = struct.unpack_from(">I", elf, 36)
check(e_machine == 8, "EM_MIPS")
check((e_flags >> 28) == 7, f"MIPS32r2 architecture flags (found {e_flags:#x})")
nm = subprocess.run(["llvm-nm-14", elf_path], capture_output=True, text=True, check=True).stdout
syms = {line.split()[-1]: int(line.split()[0], 16) for line in nm.splitlines() if len(line.split()) == 3}
check("kernel_entry" in syms and "start_kernel" in syms, "kernel_entry and start_kernel exist")
check(syms.get("kernel_entry") == e_entry, "ELF entry is kernel_entry")
target = ((jump & 0x03FFFFFF) << 2) | (0x80060400 & 0xF0000000)
check(target == syms.get("kernel_entry"), "the head jumps to kernel_entry")

with tempfile.TemporaryDirectory() as tmp:
    for src in (bin_path, elf_path):
        img = os.path.join(tmp, os.path.basename(src))
        shutil.copy(src, img)
        text = "console=ttyS0,115200 board=test"
        subprocess.run([tool, img, text], check=True)
        shown = subprocess.run([tool, img], capture_output=True, text=True, check=True).stdout
        check(shown.strip() == text, f"{src}: filled text reads back")
        with open(img, "rb") as f:
            filled = f.read()
        base = filled.find(b"CMDLINE:") + 8
        check(filled[base:base + len(text) + 1] == text.encode() + b"\0", f"{src}: text stored at the area")
        check(len(filled) == os.path.getsize(src), f"{src}: size unchanged")

        fits = "x" * 1023
        check(subprocess.run([tool, img, fits]).returncode == 0, f"{src}: 1023 bytes fit")
        for size in (1024, 5000):
            r = subprocess.run([tool, img, "y" * size], capture_output=True, text=True)
            check(r.returncode != 0 and "does not fit" in r.stderr, f"{src}: {size} bytes refused")
        shown = subprocess.run([tool, img], capture_output=True, text=True, check=True).stdout
        check(shown.strip() == fits, f"{src}: refused text left the image alone")


def one_line_error(r, what, name):
    lines = r.stderr.strip().splitlines()
    check(r.returncode == 1 and len(lines) == 1 and lines[0].startswith(f"zavik-cmdline: {name}: "),
          f"{what}: one error line and exit 1 (got {r.returncode}: {r.stderr.strip()!r})")


with tempfile.TemporaryDirectory() as tmp:
    img = os.path.join(tmp, "zavik.bin")
    shutil.copy(bin_path, img)
    # Text outside ASCII is stored as the bytes given (here UTF-8).
    subprocess.run([tool, img, "board=\u00e9t\u00e9"], check=True)
    with open(img, "rb") as f:
        filled = f.read()
    want = "board=\u00e9t\u00e9".encode() + b"\0"
    check(filled[0x410:0x410 + len(want)] == want, "non-ASCII text stored as its bytes")
    shown = subprocess.run([tool, img], capture_output=True, check=True).stdout
    check(shown == "board=\u00e9t\u00e9\n".encode(), "non-ASCII text shown as its bytes")

    with open(elf_path, "rb") as f:
        elf_bytes = f.read()
    damaged = {"truncated.elf": elf_bytes[:1000], "no-phdrs.elf": elf_bytes[:52], "short.bin": raw[:0x500],
               "empty.bin": b"", "no-marker.bin": b"\0" * 4096}
    for name, data in damaged.items():
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        for extra in ([], ["x=1"]):
            r = subprocess.run([tool, path] + extra, capture_output=True, text=True)
            one_line_error(r, f"{name} {extra}", path)
            with open(path, "rb") as f:
                check(f.read() == data, f"{name}: left alone")
    for path, what in ((os.path.join(tmp, "missing.bin"), "missing file"), (tmp, "directory")):
        one_line_error(subprocess.run([tool, path], capture_output=True, text=True), what, path)
    out = os.path.join(tmp, "nosuchdir", "out.bin")
    one_line_error(subprocess.run([tool, img, "x", "-o", out], capture_output=True, text=True),
                   "unwritable output", out)

    # A write that fails part-way (file-size limit) leaves the image whole.
    for src in (bin_path, elf_path):
        img = os.path.join(tmp, "limited-" + os.path.basename(src))
        shutil.copy(src, img)
        limit = os.path.getsize(src) // 2
        r = subprocess.run([tool, img, "y=2"], capture_output=True, text=True,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        one_line_error(r, f"{src}: write past the file-size limit", img)
        with open(img, "rb") as f, open(src, "rb") as g:
            check(f.read() == g.read(), f"{src}: image unchanged after the failed write")
        check(sorted(os.listdir(tmp)).count(os.path.basename(img)) == 1 and
              not any(n.startswith(os.path.basename(img) + ".") for n in os.listdir(tmp)),
              f"{src}: no temporary file left behind")

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("image head and command-line tool: all checks passed")
