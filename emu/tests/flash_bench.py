#!/usr/bin/env python3
"""Benchmark: the emulator's wall time on two kernel workloads.

usage: flash_bench.py EMULATOR KERNEL_ELF QVSIL_FLASH_IMAGE

boot: the default board from power-on to the shell's prompt (the emulator
stops at the prompt's text), in seconds of wall time.
NOR JFFS2 workload: the qvsil board with a 1 MiB m25p80 chip made from the
image's first MiB, "firmware" erased; at the prompt one command line mounts
JFFS2 there, writes files, syncs, lists them and unmounts, between two reads
of /proc/uptime. The figure is the wall time between the two uptime lines
over the virtual time between them. The whole input is on the console from
the start, so the run does not depend on when the host types.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

PROMPT = "/ # "
FIRMWARE, CHIP = 0x10000, 0x100000
FILES = 40
WORKLOAD = ("cat /proc/uptime; mkdir -p /tmp/m; mount -t jffs2 mtd:firmware /tmp/m; "
            "i=0; while [ $i -lt %d ]; do dd if=/dev/zero bs=1k count=$((i %% 7 + 1)) 2>/dev/null"
            " | tr '\\0' x > /tmp/m/f$i; echo file $i >> /tmp/m/f$i; i=$((i + 1)); done; "
            "ls /tmp/m | wc -l; umount /tmp/m; cat /proc/uptime; echo workload-done\r" % FILES)
# Console input that arrives before the shell reads it is lost; the lines
# in front only give empty commands, whatever part of them is lost.
PADDING = "\r" * 1500


def fail(what, out):
    sys.stderr.write("FAIL: %s\n%s\n" % (what, out))
    sys.exit(1)


def boot_figure(emu, kernel):
    r = subprocess.run([emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", "2000000000", "--stats",
                        "--stop-at-output", PROMPT], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    err = r.stderr.decode("latin-1")
    m = re.search(r"wall time ([0-9.]+) s", err)
    if r.returncode != 0 or "stopped at the console output" not in err or not m:
        fail("no prompt (exit %d)" % r.returncode, err)
    return float(m.group(1))


def workload_figure(emu, kernel, image):
    with tempfile.TemporaryDirectory() as tmp:
        flash = os.path.join(tmp, "nor.img")
        with open(image, "rb") as f:
            data = bytearray(f.read(CHIP))
        data[FIRMWARE:] = b"\xff" * (CHIP - FIRMWARE)
        with open(flash, "wb") as f:
            f.write(data)
        typed = os.path.join(tmp, "input")
        with open(typed, "w") as f:
            f.write(PADDING + WORKLOAD)
        errlog = os.path.join(tmp, "stderr")
        with open(typed, "rb") as stdin, open(errlog, "wb") as err:
            p = subprocess.Popen([emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
                                  "--flash", flash, "--nor-chip", "m25p80", "--hang-seconds", "0",
                                  "--max-insns", "80000000000", "--stop-at-output", "\nworkload-done"],
                                 stdin=stdin, stdout=subprocess.PIPE, stderr=err)
            out, uptimes, walls = "", [], []
            try:
                for raw in p.stdout:
                    line = raw.decode("latin-1").rstrip("\r\n")
                    out += line + "\n"
                    m = re.fullmatch(r"([0-9]+\.[0-9]+) [0-9]+\.[0-9]+", line)
                    if m:
                        uptimes.append(float(m.group(1)))
                        walls.append(time.monotonic())
                p.wait(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        if len(uptimes) != 2 or not re.search(r"\n%d\n" % FILES, out) or uptimes[1] <= uptimes[0]:
            with open(errlog, "rb") as f:
                fail("the workload did not finish", out + f.read().decode("latin-1"))
        return (walls[1] - walls[0]) / (uptimes[1] - uptimes[0])


def main():
    emu, kernel, image = sys.argv[1:4]
    print("emu bench: boot to the ash prompt %.2f s wall (report)" % boot_figure(emu, kernel))
    print("emu bench: NOR JFFS2 workload %.2f wall seconds per virtual second (report)"
          % workload_figure(emu, kernel, image))
    return 0


if __name__ == "__main__":
    sys.exit(main())
