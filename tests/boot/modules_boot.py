#!/usr/bin/env python3
"""Boot the test image and run the module test program (usr/tests/modules.cpp).

usage: modules_boot.py EMULATOR TEST_ELF

Besides the program's own checks, the console must show what the kernel logs
on the way: both unknown symbols of one module, the init routine that
returned 1, the warning's module list ending with the module unloaded last,
parameters given at load,
the program's count and hash of the kernel lines of /proc/kallsyms,
which must equal those of the image's text symbols as llvm-nm lists them,
and the build identifier of /sys/kernel/notes, which must be the image's.
"""
import os
import re
import subprocess
import sys


def kallsyms_expected(elf):
    out = subprocess.run(["llvm-nm-14", "-n", "--defined-only", elf], check=True, capture_output=True,
                         text=True).stdout
    syms = []
    bounds = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        addr, kind, name = int(parts[0], 16), parts[1], parts[2]
        syms.append((addr, kind, name))
        bounds[name] = addr
    lo, hi = bounds["_stext"], bounds["_etext"]
    ilo, ihi = bounds["_sinittext"], bounds["_einittext"]
    h = 2166136261
    n = 0
    for addr, kind, name in syms:
        if lo <= addr <= hi or ilo <= addr <= ihi:
            for b in ("%08x %s %s\n" % (addr, kind, name[:127])).encode():
                h = ((h ^ b) * 16777619) & 0xFFFFFFFF
            n += 1
    return n, h


def build_id(elf):
    out = subprocess.run(["llvm-readelf-14", "--notes", elf], check=True, capture_output=True, text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]{40})", out)
    if not m:
        sys.exit("modules_boot: no 20-byte build identifier in " + elf)
    return m.group(1)


def main():
    emu, elf = sys.argv[1], sys.argv[2]
    n, h = kallsyms_expected(elf)
    here = os.path.dirname(os.path.abspath(__file__))
    cmd = [sys.executable, os.path.join(here, "usr_boot.py"), emu, elf, "--append", "modules",
           "--expect", r"^zmod_a: init, weak reference unbound$",
           "--expect", r"^zmod_b: zmod_a_add\(2\) = 42$",
           "--expect", r"^zmod_lookup: zmod_a_add\+0x4/0x[0-9a-f]+ \[zmod_a\]$",
           "--expect", r"^zmod_unknown: Unknown symbol zmod_missing_one \(err 0\)$",
           "--expect", r"^zmod_unknown: Unknown symbol zmod_missing_two \(err 0\)$",
           "--expect", r"^do_init_module: 'zmod_ret1'->init suspiciously returned 1, it should follow 0/-E",
           "--expect", r"^do_init_module: loading module anyway\.\.\.$",
           "--expect", r"^WARNING: CPU: 0 PID: \d+ at zmod_warn:1 \S+\+0x[0-9a-f]+/0x[0-9a-f]+ \[zmod_warn\]$",
           "--expect", r"^Modules linked in: zmod_warn\(\+\) zmod_perm \[last unloaded: zmod_a\]$",
           "--expect", r"^zmod_param: unknown parameter 'bogus' ignored$",
           "--expect", r"^zmod_param: `12abc' invalid for parameter `value'$",
           "--expect", r"^modules: kallsyms %d lines hash %08x$" % (n, h),
           "--expect", r"^modules: notes build id %s$" % build_id(elf),
           "modules"]
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
