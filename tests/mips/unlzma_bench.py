#!/usr/bin/env python3
"""Reports the LZMA decoder's emulator instructions per output byte on the
benchmark archive, and the same figure of the dependency's decoder on the
same stream. Arguments: the user-mode harness, the benchmark program, the
stream it embeds (for the compression ratio) and the peer's program."""
import os
import re
import subprocess
import sys

BUDGET = 60


def per_byte(harness, elf, what):
    r = subprocess.run([harness, "--stats", elf], capture_output=True, text=True, timeout=600)
    m = re.search(r"instructions retired: (\d+)", r.stderr)
    if r.returncode != 0 or not m or not r.stdout.strip().isdigit():
        sys.exit(f"lib bench: {what} failed: {r.stdout.strip()} {r.stderr.strip()}")
    produced = int(r.stdout.strip())
    return int(m.group(1)) / produced, produced


harness, elf, stream, peer = sys.argv[1:5]
ours, produced = per_byte(harness, elf, "unlzma")
theirs, _ = per_byte(harness, peer, "the LZMA SDK decoder")
ratio = produced / os.path.getsize(stream)
print(f"lib bench: unlzma {ours:.2f} instructions/output byte on {produced} bytes "
      f"(compressed {ratio:.2f}:1; budget {BUDGET})")
print(f"lib bench: unlzma vs the LZMA SDK decoder on the same stream: {ours:.2f} vs {theirs:.2f} "
      f"instructions/output byte (report)")
