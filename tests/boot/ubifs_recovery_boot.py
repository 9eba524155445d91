#!/usr/bin/env python3
"""Power cuts on a UBIFS volume of the qvfen-c board's NAND, one NAND file
booted several times (usr/tests/board_ubifs_recovery.cpp does the work).

usage: ubifs_recovery_boot.py EMULATOR TEST_ELF NOR_IMAGE UBINIZE FLASH_TOOL [--jobs=N]

The NAND's "ubi" partition gets a ubinize image of two empty dynamic
volumes: "rw" (id 0, 40 LEBs) and "v100" (id 100, 100 LEBs). An uncut run of
the workload records every flash operation with --flash-log, and the kernel
log marks where each step starts. Over copies of the NAND, runs are cut
(--power-cut) at operations picked inside the steps: the file writes and
their fsyncs (journal heads), the syncs (commits: index, LPT, orphans and
the two master LEBs, whose writes end a commit), the fill and the refill
(garbage collection, the write-buffer timer). After each cut the next boot
mounts with every self-check on and must print "recovery needed" and
"recovery completed" and find what was synced before the cut; one of them
is mounted read-only first (recovery deferred, then completed by the remount
to read-write) and one is itself cut during the recovery mount. A last boot
attaches the NAND as UBI device 10 and checks the debug files, the
directory "ubi10_100" and an emulated power cut. Each cut point and the last
boot use copies of their own, so up to N of them run at once (--jobs).
"""
import os
import re
import struct
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from bootlib import UBI_OFFSET, ubi_nand

# The board's NAND geometry in a 64 MiB chip: "ubi" holds 480 blocks, room
# for the workload, and each mount scans and erases half of what the default
# chip's would.
CHIP = "64mib"
LEB = 126976
PAGE, OOB, PAGES = 2048, 64, 64  # the chip: a block is 64 pages, each with its OOB bytes
STAMP = re.compile(r"\[\s*(\d+\.\d{6})\] ")


def emu_cmd(emu, kernel, nor, nand, append, extra):
    return [emu, "--kernel", kernel, "--board", "qvfen-c", "--hang-seconds", "5", "--max-insns", "200000000000",
            "--flash", nor, "--nand", nand, "--nand-chip", CHIP, "--append", append + " board_ubifs_recovery"] + extra


def fail(what, out="", err=""):
    sys.stderr.write("FAIL: %s\n--- console ---\n%s\n--- emulator ---\n%s\n" % (what, out, err[-4000:]))
    sys.exit(1)


def boot(emu, kernel, nor, nand, phase, extra=()):
    """One boot running the program's phase: console text, stderr, status."""
    p = subprocess.run(emu_cmd(emu, kernel, nor, nand, "ubifs_rcv=" + phase, list(extra)),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    return p.stdout.decode("latin-1").replace("\r", ""), p.stderr.decode("latin-1"), p.returncode


def passed(out):
    return re.search(r"^test board_ubifs_recovery: ok$", out, re.M) and "FAILED" not in out


def marks(out):
    """Step name -> kernel time of its start."""
    return {m.group(2): float(m.group(1)) for m in
            re.finditer(r"\[\s*(\d+\.\d{6})\] ubifs_rcv mark (\S+)", out)}


def ops(log):
    """(number, time, kind, block) of every flash operation of the log."""
    res = []
    for line in open(log):
        f = line.split()
        if len(f) >= 6:
            res.append((int(f[0]), float(f[5]), f[2], int(f[3], 16) // ((PAGE + OOB) * PAGES)))
    return res


def leb_blocks(nand, lebs):
    """Eraseblock -> LEB of volume 0 for the LEBs asked, from the VID
    headers (page 1 of each block) the NAND file holds."""
    data = open(nand, "rb").read()
    blk = (PAGE + OOB) * PAGES
    res = {}
    for b in range(UBI_OFFSET // (PAGE * PAGES), len(data) // blk):
        vid = data[b * blk + PAGE + OOB:b * blk + PAGE + OOB + 16]
        if vid[:4] == b"UBI!":
            vol, lnum = struct.unpack(">II", vid[8:16])
            if vol == 0 and lnum in lebs:
                res[b] = lnum
    return res


def synced_args(out):
    items = re.findall(r"\] ubifs_rcv synced (\S+)$", out, re.M)
    files = max([int(i[1:]) for i in items if re.fullmatch(r"f\d+", i)] or [0])
    flags = "".join(f for f in "dwlu" if f in items)
    return "%d,%s" % (files, flags), items


def check_recovered(emu, kernel, nor, nand, phase, what, extra=()):
    out, err, rc = boot(emu, kernel, nor, nand, phase, extra)
    if not passed(out):
        fail("%s: the boot after the cut (%s)" % (what, phase), out, err)
    lines = ["recovery needed"]
    if phase.startswith("ro:"):
        lines += ["recovery deferred", "completing deferred recovery", "deferred recovery completed"]
    else:
        lines += ["recovery completed"]
    for line in lines:
        if not re.search(r"UBIFS \(ubi0:0\): %s$" % line, out, re.M):
            fail("%s: no \"%s\"" % (what, line), out, err)
    # A scan prints "garbage" and "bad node" even when quiet: a torn end
    # that recovery then accepts shows them.
    bad = [l for l in out.split("\n") if ("UBIFS error" in l and not re.search(r"ubifs_scan: (garbage|bad node)$", l))
           or "assert failed" in l]
    if bad:
        fail("%s: errors after the cut: %s" % (what, bad[0]), out, err)
    return out


def cut_point(emu, kernel, nor_image, base, tmp, n, op, what, kind):
    """One cut point on copies of its own: the cut run, the boot that
    recovers (after a cut recovery mount for "mountcut"); its report line."""
    what = "cut at operation %d (%s)" % (op, what)
    nor, nand = os.path.join(tmp, "nor%d.img" % n), os.path.join(tmp, "run%d.nand" % n)
    shutil.copyfile(nor_image, nor)
    shutil.copyfile(base, nand)
    out, err, rc = boot(emu, kernel, nor, nand, "work", ["--power-cut", str(op)])
    if rc != 4 or "power cut at flash operation %d" % op not in err:
        fail("%s: no power cut (exit %s)" % (what, rc), out, err)
    args, items = synced_args(out)
    if kind == "mountcut":
        # The recovery mount itself is cut; the boot after it recovers.
        o2, e2, rc2 = boot(emu, kernel, nor, nand, "check:" + args, ["--power-cut", "6"])
        if rc2 != 4:
            fail("%s: the recovery mount was not cut (exit %s)" % (what, rc2), o2, e2)
        kind = "check"
    res = check_recovered(emu, kernel, nor, nand, "%s:%s" % (kind, args), what)
    rec = re.search(r"recovered master node from LEB (\d)", res)
    if "master write" in what and not rec:
        fail("%s: no \"recovered master node from LEB %%d\"" % what, res, "")
    return "%s: synced %s whole%s" % (what, " ".join(items) or "nothing",
                                     ", master from LEB %s" % rec.group(1) if rec else "")


def debug_boot(emu, kernel, nor_image, base, tmp):
    """Device 10, volume 100: the debug files and an emulated cut."""
    nor, nand = os.path.join(tmp, "nor-debug.img"), os.path.join(tmp, "debug.nand")
    shutil.copyfile(nor_image, nor)
    shutil.copyfile(base, nand)
    out, err, rc = boot(emu, kernel, nor, nand, "debug ubi.mtd=ubi,0,0,10")
    if not passed(out):
        fail("the debug boot", out, err)
    for line in (r"UBIFS \(ubi10:100\): UBIFS: mounted UBI device 10, volume 100, name \"v100\"$",
                 r"========== Power cut emulated ==========$", r"UBIFS \(ubi10:100\): recovery needed$",
                 r"UBIFS \(ubi10:100\): recovery completed$"):
        if not re.search(line, out, re.M):
            fail("the debug boot: no %r" % line, out, err)
    caught = re.search(r"commit failed, error (-?\d+)", out)
    if caught and caught.group(1) != "-30":
        fail("the caught commit failed with %s" % caught.group(1), out, err)
    where = re.search(r"failing in [^\n]*", out)
    bench = re.search(r"^ubifs bench: .*$", out, re.M)
    return "emulated cut: %s\n%s" % (where.group(0) if where else "?", bench.group(0) if bench else "no bench line")


def main():
    emu, kernel, nor_image, ubinize, tool = sys.argv[1:6]
    jobs_wanted = int(sys.argv[6].split("=", 1)[1]) if len(sys.argv) > 6 and sys.argv[6].startswith("--jobs=") else 1
    with tempfile.TemporaryDirectory() as tmp:
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            f.write("[rw]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_size=%d\nvol_name=rw\n" % (40 * LEB))
            f.write("[v100]\nmode=ubi\nvol_id=100\nvol_type=dynamic\nvol_size=%d\nvol_name=v100\n" % (100 * LEB))
        base = os.path.join(tmp, "base.nand")
        ubi_nand(ubinize, tool, ini, base, chip=CHIP)
        nor = os.path.join(tmp, "nor.img")
        nand = os.path.join(tmp, "run.nand")

        # The uncut run: where each step's flash operations lie.
        shutil.copyfile(nor_image, nor)
        shutil.copyfile(base, nand)
        log = os.path.join(tmp, "flash.log")
        out, err, rc = boot(emu, kernel, nor, nand, "work", ["--flash-log", log])
        if not passed(out) or "ubifs_rcv synced all" not in out:
            fail("the uncut run", out, err)
        if synced_args(out)[0] != "6,dwlu":  # the program's six files and every other item
            fail("the uncut run synced only %s" % " ".join(synced_args(out)[1]), out, err)
        m = marks(out)
        steps = ["files", "dir", "whiteout", "linked", "unlinked", "fill", "refill", "final", "end"]
        if sorted(m) != sorted(steps):
            fail("the step marks %s" % sorted(m), out, err)
        all_ops = ops(log)
        span = {}
        for a, b in zip(steps, steps[1:]):
            inside = [n for n, t, _, _ in all_ops if m[a] <= t < m[b]]
            if not inside:
                fail("step %s made no flash operation" % a, out, err)
            span[a] = inside
        for a in steps[:-1]:
            print("step %s: operations %d-%d" % (a, span[a][0], span[a][-1]))

        # The first commit after the whiteout step starts (its sync) writes
        # the master node to LEB 1, then LEB 2, at the next slot of the
        # eraseblocks whose VID headers name those LEBs (the master LEBs do
        # not fill up in this run). The flash log's times may lag the
        # kernel's stamps a little, so the step only bounds it from below.
        master = leb_blocks(nand, (1, 2))
        mst = {}
        for n, t, kind, blk in all_ops:
            if kind == "program" and blk in master and t >= m["whiteout"] and master[blk] not in mst:
                if master[blk] == 2 and 1 not in mst:
                    continue
                mst[master[blk]] = n
        if sorted(mst) != [1, 2]:
            fail("no commit's master writes found (blocks %s)" % master, out, err)
        print("master writes of the whiteout's commit: operations %d and %d" % (mst[1], mst[2]))
        # (operation, what it hits, the phase of the boot after it).
        cuts = [
            (span["files"][len(span["files"]) // 3], "a journal write and fsync", "check"),
            (span["dir"][len(span["dir"]) // 2], "a directory fsync", "check"),
            (mst[1], "a commit's master write to LEB 1", "check"),
            (mst[2], "a commit's master write to LEB 2", "check"),
            (span["linked"][len(span["linked"]) // 2], "a commit's index and LPT writes", "ro"),
            (span["unlinked"][-3], "a commit with an orphan", "check"),
            (span["fill"][len(span["fill"]) * 3 // 4], "the fill", "check"),
            (span["refill"][len(span["refill"]) // 2], "the refill (garbage collection)", "mountcut"),
        ]
        # The later steps' points run longest (the fill comes first): they
        # start first, and the lines are printed in the list's order.
        jobs = ThreadPoolExecutor(max(1, jobs_wanted))
        try:
            runs = {n: jobs.submit(cut_point, emu, kernel, nor_image, base, tmp, n, *cuts[n])
                    for n in reversed(range(len(cuts)))}
            last = jobs.submit(debug_boot, emu, kernel, nor_image, base, tmp)
            for r in [runs[n] for n in range(len(cuts))] + [last]:
                print(r.result(), flush=True)
        finally:
            jobs.shutdown(cancel_futures=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
