#!/usr/bin/env python3
"""Run the system-call fuzz of the test image for a range of seeds, each seed
a boot of its own under the fault check.

usage: fuzz_boot.py EMULATOR TEST_ELF [--seeds A-B] [--calls N] [--rounds N]

The seed range and the number of calls default to FUZZ_SEEDS and FUZZ_CALLS
from the environment (1-20 and 1500). Every seed's verdict is printed, its
fuzz lines too when it failed; the exit status is 1 when any seed failed.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def seed_range(text):
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("emu")
    ap.add_argument("kernel")
    ap.add_argument("--seeds", default=os.environ.get("FUZZ_SEEDS") or "1-20")
    ap.add_argument("--calls", default=os.environ.get("FUZZ_CALLS") or "1500")
    ap.add_argument("--rounds", default="3")
    args = ap.parse_args()
    failed = []
    for seed in seed_range(args.seeds):
        append = "fuzz_syscalls fuzz_seed=%d fuzz_calls=%s fuzz_rounds=%s" % (seed, args.calls, args.rounds)
        cmd = [sys.executable, os.path.join(HERE, "fault_check.py"), "boot.fuzz.seed%d" % seed, "--",
               sys.executable, os.path.join(HERE, "usr_boot.py"), args.emu, args.kernel,
               "--max-insns", "40000000000", "--append", append, "fuzz_syscalls"]
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = run.stdout.decode("latin-1")
        print("seed %d: %s" % (seed, "ok" if run.returncode == 0 else "FAILED"), flush=True)
        if run.returncode != 0:
            failed.append(seed)
            for line in out.splitlines():
                if "fuzz_syscalls" in line or "fault" in line.lower() or line.startswith("FAIL"):
                    print("  " + line)
    print("fuzz: %d seeds, failed: %s" % (len(seed_range(args.seeds)), " ".join(map(str, failed)) or "none"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
