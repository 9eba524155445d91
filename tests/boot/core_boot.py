#!/usr/bin/env python3
"""Boot the test image running only core_export, rebuild the core file it
prints as hex, and read it with host tools: LLVM's readelf must list the
status, process, signal, auxiliary-vector and mapped-files notes, and
gdb-multiarch must backtrace it to the function that faulted.

usage: core_boot.py EMULATOR TEST_ELF PROGRAM READELF GDB
"""
import os
import re
import subprocess
import sys
import tempfile

STAMP = r"\[\s*\d+\.\d{6}\] "


def main():
    emu, kernel, program, readelf, gdb = sys.argv[1:6]
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", "4000000000",
           "--append", "loglevel=1 core_export"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    text = ""
    try:
        for raw in proc.stdout:
            text += raw.decode("latin-1").replace("\r", "")
            if re.search(r"^tests: \d+ passed, \d+ failed$", text, re.M):
                break
    finally:
        proc.kill()
        proc.communicate(timeout=60)
    text = re.sub(r"(?<=[^\n])" + STAMP + r"[^\n]*\n", "", text)
    lines = text.split("\n")
    if "test core_export: ok" not in lines:
        sys.stderr.write("FAIL: core_export did not pass\n%s\n" % text)
        return 1
    core = bytes.fromhex("".join(l[len("core_export: hex "):] for l in lines if l.startswith("core_export: hex ")))
    problems = []
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "core")
        with open(path, "wb") as f:
            f.write(core)
        notes = subprocess.run([readelf, "--notes", path], capture_output=True, text=True).stdout
        for name in ["NT_PRSTATUS", "NT_PRPSINFO", "NT_SIGINFO", "NT_AUXV", "NT_FILE"]:
            if name not in notes:
                problems.append("readelf lists no %s" % name)
        if "/tests/core_export" not in notes:
            problems.append("the mapped-files note does not name the program")
        bt = subprocess.run([gdb, "-nx", "-batch", "-ex", "set architecture mips:isa32r2", "-ex", "bt",
                             program, path], capture_output=True, text=True)
        if not re.search(r"^#0 .*fault_here", bt.stdout, re.M):
            problems.append("gdb's backtrace does not start at the fault: %r" % (bt.stdout + bt.stderr))
    if problems:
        sys.stderr.write("FAIL: %s\n--- notes ---\n%s\n" % ("; ".join(problems), notes))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
