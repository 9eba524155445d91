#!/usr/bin/env python3
"""Boots the test image into a forced panic and checks what follows it.

restart: "Kernel panic - not syncing: ..." and "Rebooting in 1 seconds..", then
the board is reset about one emulated second after the panic line.
halt (panic=0): the end line, and no reset.
stackprot (panic=0): a frame's array overrun stops the system at the
function's return with the stack protector's panic and the return address.
"""
import re
import subprocess
import sys

STAMP = re.compile(r"^\[\s*(\d+\.\d+)\] ")


def main():
    case, emu, kernel = sys.argv[1:4]
    test = "stack_overrun" if case == "stackprot" else "panic_reboot"
    append = "zavik.selftest=" + test + (" panic=0" if case != "restart" else "")
    # A halted board blinks for ever: a few hundred million instructions show it stays.
    limit = "3000000000" if case == "restart" else "400000000"
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", limit, "--stats",
           "--append", append]
    proc = subprocess.run(cmd, capture_output=True, timeout=300)
    out = proc.stdout.decode("latin-1").replace("\r", "")
    err = proc.stderr.decode("latin-1")
    lines = out.split("\n")
    problems = []

    def find(pattern):
        for l in lines:
            m = STAMP.match(l)
            text = l[m.end():] if m else l
            if re.search(pattern, text):
                return float(m.group(1)) if m else 0.0
        problems.append("no console line matches %r" % pattern)
        return None

    if case == "stackprot":
        find(r"^Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: [0-9a-f]{8}$")
        if "guest reset the board" in err:
            problems.append("the board was reset with panic=0")
        at = None
    else:
        at = find(r"^Kernel panic - not syncing: selftest panic$")
    if case == "stackprot":
        pass
    elif case == "restart":
        find(r"^Rebooting in 1 seconds\.\.$")
        if proc.returncode != 0 or "guest reset the board" not in err:
            problems.append("the board was not reset (exit %d)" % proc.returncode)
        m = re.search(r"virtual time (\d+\.\d+) s", err)
        if not m:
            problems.append("no virtual time in the statistics")
        elif at is not None:
            delay = float(m.group(1)) - at
            if not 0.9 <= delay <= 1.3:
                problems.append("reset %.3f s after the panic, expected about 1 s" % delay)
    else:
        find(r"^---\[ end Kernel panic - not syncing: selftest panic$")
        if "guest reset the board" in err:
            problems.append("the board was reset with panic=0")
    if problems:
        sys.stderr.write("FAIL: %s\n--- console ---\n%s\n--- emulator ---\n%s\n" % ("; ".join(problems), out, err))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
