#!/usr/bin/env python3
"""The leds self-test with the emulator's LED log, then the pins checked.

usage: leds_boot.py EMULATOR TEST_ELF [selftest_boot.py arguments]...

Boots as selftest_boot.py does, with "--led-log FILE" and pins 13 and 14
watched, and then reads the log ("TIME_NS PIN LEVEL" per change): pin 13
(the timer trigger's LED) must blink at 500 ms on and 500 ms off (to the next
tick), for at least four full periods, and end dark; pin 14 (an active-low
LED set to 255) must end low.
"""
import os
import subprocess
import sys
import tempfile

# A timer re-armed for 50 ticks fires in the 51st tick.
TICK_NS = 10_000_000
HALF_PERIOD_NS = 500_000_000
SLACK_NS = TICK_NS + 1_000_000


def changes(log, pin):
    out = []
    for line in log:
        f = line.split()
        if len(f) >= 3 and int(f[1]) == pin:
            out.append((int(f[0]), int(f[2])))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "leds.log")
        cmd = [sys.executable, os.path.join(here, "selftest_boot.py")] + sys.argv[1:] + [
            "--emu-arg=--led-log", "--emu-arg=" + log_path, "--emu-arg=--led-pin", "--emu-arg=13",
            "--emu-arg=--led-pin", "--emu-arg=14"]
        if subprocess.call(cmd):
            return 1
        with open(log_path) as f:
            log = f.read().splitlines()

    problems = []
    blink = changes(log, 13)
    # The first entry is the level at power-on, the second the line made an output.
    steps = [b[0] - a[0] for a, b in zip(blink[1:], blink[2:])]
    regular = [s for s in steps if HALF_PERIOD_NS <= s <= HALF_PERIOD_NS + SLACK_NS]
    if len(regular) < 8:
        problems.append("pin 13 blinked %d half periods of 500 ms (steps %s)" % (len(regular), steps))
    if len(steps) - len(regular) > 1:
        problems.append("pin 13 has irregular steps: %s" % steps)
    if not blink or blink[-1][1] != 0:
        problems.append("pin 13 does not end dark: %s" % blink[-3:])
    low = changes(log, 14)
    if not low or low[-1][1] != 0:
        problems.append("pin 14 (active low, at 255) does not end low: %s" % low)
    if problems:
        sys.stderr.write("FAIL: %s\n--- LED log ---\n%s\n" % ("; ".join(problems), "\n".join(log)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
