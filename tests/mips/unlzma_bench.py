#!/usr/bin/env python3
"""Reports the LZMA decoder's emulator instructions per output byte on the
benchmark archive. Arguments: the user-mode harness, the benchmark program
and the stream it embeds (for the compression ratio)."""
import os
import re
import subprocess
import sys

BUDGET = 60

harness, elf, stream = sys.argv[1:4]
r = subprocess.run([harness, "--stats", elf], capture_output=True, text=True, timeout=600)
m = re.search(r"instructions retired: (\d+)", r.stderr)
if r.returncode != 0 or not m or not r.stdout.strip().isdigit():
    sys.exit(f"lib bench: unlzma failed: {r.stdout.strip()} {r.stderr.strip()}")
produced = int(r.stdout.strip())
per_byte = int(m.group(1)) / produced
ratio = produced / os.path.getsize(stream)
print(f"lib bench: unlzma {per_byte:.2f} instructions/output byte on {produced} bytes "
      f"(compressed {ratio:.2f}:1; budget {BUDGET})")
