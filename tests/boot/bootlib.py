"""Shared by the boot tests of the shipped image: boot it in the emulator and
keep the console up to the end of the kernel's start-up.

Once start-up ends the init program runs (the default shell, which waits for
input), so a boot is cut short after the kernel's last line before it, or
after a panic; what the tests judge is the kernel's own output."""
import re
import subprocess

STAMP = r"^\[\s*\d+\.\d{6}\] "
# The kernel's last line before it executes the init program, and a panic.
END_OF_STARTUP = r"^This architecture does not have kernel memory protection\.$"
STOP = re.compile(r"(^|\] )(This architecture does not have kernel memory protection\.|Kernel panic - not syncing: )")
PANIC = re.compile(r"(^|\] )Kernel panic - not syncing: ")


def run(cmd, stop=STOP, timeout=120):
    """Runs the emulator until a console line matches stop (by default the
    end of start-up or a panic) or it exits; returns its console text and
    its error output."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = []
    try:
        for raw in proc.stdout:
            line = raw.decode("latin-1")
            out.append(line)
            if stop.search(line.rstrip("\r\n")):
                break
    finally:
        proc.kill()
        _, err = proc.communicate(timeout=timeout)
    return "".join(out).replace("\r\n", "\n"), err.decode("latin-1")
