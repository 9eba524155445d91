#!/usr/bin/env python3
"""Write the SPI self-tests' flash image: 1 MiB, byte i is (i * 7 + 3) & 0xff."""
import sys

with open(sys.argv[1], "wb") as f:
    f.write(bytes((i * 7 + 3) & 0xff for i in range(1 << 20)))
