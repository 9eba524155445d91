#!/usr/bin/env python3
"""gdb-multiarch attaches to the emulator's stub, breaks on kernel_entry,
steps, and reads CP0 Status through the register view."""
import re
import subprocess
import sys

gdb, emu, kernel = sys.argv[1:4]
proc = subprocess.Popen([emu, "--kernel", kernel, "--gdb", "0", "--serial", "file:/dev/null",
                         "--max-insns", "10000000"],
                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
port = None
for _ in range(20):
    line = proc.stderr.readline()
    m = re.search(r"listening on port (\d+)", line)
    if m:
        port = m.group(1)
        break
if not port:
    proc.kill()
    print("no gdb port announced")
    sys.exit(1)
try:
    out = subprocess.run(
        [gdb, "-batch", "-nx", kernel,
         "-ex", "set confirm off",
         "-ex", f"target remote 127.0.0.1:{port}",
         "-ex", "break kernel_entry",
         "-ex", "continue",
         "-ex", "printf \"at-break %x\\n\", $pc",
         "-ex", "stepi",
         "-ex", "printf \"after-step %x\\n\", $pc",
         "-ex", "printf \"status %x\\n\", $sr",
         # A write longer than its data is refused, and the session goes on.
         "-ex", "maint packet M80000000,ffffffff:00",
         "-ex", "printf \"still %x\\n\", $pc",
         "-ex", "kill"],
        capture_output=True, text=True, timeout=60)
finally:
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
print(out.stdout)
print(out.stderr)
nm = subprocess.run(["llvm-nm-14", kernel], capture_output=True, text=True).stdout
entry = next(l.split()[0] for l in nm.splitlines() if l.endswith(" kernel_entry"))
brk = re.search(r"at-break ([0-9a-f]+)", out.stdout)
step = re.search(r"after-step ([0-9a-f]+)", out.stdout)
sr = re.search(r"status ([0-9a-f]+)", out.stdout)
refused = re.search(r'received: "E01"', out.stdout) and re.search(r"still [0-9a-f]+", out.stdout)
ok = (brk and int(brk.group(1), 16) == int(entry, 16) and step and int(step.group(1), 16) == int(entry, 16) + 4
      and sr and int(sr.group(1), 16) & 0x00400000  # the boot loader left BEV set
      and refused)
print("breakpoint at", brk and brk.group(1), "entry", entry, "status", sr and sr.group(1))
sys.exit(0 if ok else 1)
