#!/usr/bin/env python3
"""The examples of the top README, run as written: a README example that
stops working fails the suite.

usage: readme_boot.py EXAMPLE SOURCE_DIR BUILD_DIR

EXAMPLE names the README's example by a command only it holds: forward
(qvlyn on the user-mode subnet, a port forwarded to the board), jffs2 (a
big-endian JFFS2 image on qvsil's NOR), squashfs (a SquashFS image there),
ubifs (a UBIFS image in a UBI volume on qvfen-c's NAND), jffs2-nand (a JFFS2
image in the "ubi" partition of make run's board), pci (a card in a
qvlyn-a's slot, seen by lspci), gdb (source lines at start_kernel).

An example is an indented block: the lines before its `scripts/run` line run
in a shell in an empty directory (where `build`, `scripts` and `tools` lead
to the tree), the `scripts/run` line boots the board, and the lines after
"# at the board's prompt:" are typed there. The test adds only a limit on
instructions; a fixed host port becomes a free one. The emulator must show no
CPLD trace, which is off unless asked for.
"""
import atexit
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail, free_port  # noqa: E402

LIMIT = ["--hang-seconds", "0", "--max-insns", "80000000000"]


def example(readme, marker):
    """The indented block holding marker: (shell lines, run line, typed
    lines, the block's text)."""
    blocks, cur = [], []
    for line in open(readme).read().split("\n"):
        if line.startswith("      ") and line.strip():
            cur.append(line.strip())
        elif cur and line.strip():
            blocks.append(cur)
            cur = []
    blocks.append(cur)
    found = [b for b in blocks if any(marker in l for l in b)]
    if len(found) != 1:
        sys.exit("README: %d examples hold %r" % (len(found), marker))
    shell, run, typed = [], None, []
    at_prompt = False
    for line in found[0]:
        if line.startswith("#"):
            at_prompt = at_prompt or "at the board's prompt" in line
            continue
        if line.startswith("scripts/run "):
            run = line
        elif at_prompt:
            typed.append(line)
        elif run is None:
            shell.append(line)
        else:
            typed.append(line)  # the second terminal's command
    if run is None:
        sys.exit("README: the example with %r boots no board" % marker)
    return shell, run, typed, "\n".join(found[0])


def workdir(src, build):
    """An empty directory for the example's files, removed at exit."""
    d = tempfile.mkdtemp(prefix="zavik-readme-")
    atexit.register(shutil.rmtree, d, True)
    for name, target in (("build", build), ("scripts", os.path.join(src, "scripts")),
                         ("tools", os.path.join(src, "tools"))):
        os.symlink(os.path.abspath(target), os.path.join(d, name))
    return d


def run_shell(lines, cwd):
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(lines)], cwd=cwd, capture_output=True, text=True)
    if r.returncode:
        fail("the example's commands failed (%d)" % r.returncode, r.stdout, r.stderr)


def boot(run, cwd, swap=None):
    argv = shlex.split(run)
    if swap:
        argv = [a.replace(*swap) for a in argv]
    os.chdir(cwd)
    return Console(argv + LIMIT)


def at_prompt(c, typed, shows, what):
    if not c.wait_for(re.escape(PROMPT), timeout=300):
        fail("no shell prompt %r" % PROMPT, c.out, c.close())
    for line in typed:
        start = len(c.text())
        c.type(line + "; echo example $?\r")
        # The line's own status, whatever the shell writes after it (its
        # next prompt may come in the same read).
        done = c.wait_for(r"(?s)^.{%d}.*?\nexample (\d+)\n" % start, timeout=300)
        if not done:
            fail("%s: %r did not end" % (what, line), c.out, c.close())
        if done.group(1) != "0":
            fail("%s: %r ended with status %s" % (what, line, done.group(1)), c.out, c.close())
    m = re.search(shows, c.text())
    if not m:
        fail(what, c.out, c.close())
    return m


def check_clean(c, err):
    # Kernel warnings fail every boot test through its fault check.
    if "qvlyn-cpld:" in err:
        fail("the emulator traced the CPLD without --trace-cpld", c.out, err)


# Per example: the marker, what the console must show after the typed lines.
CHECKS = {
    "jffs2": ("mtd:firmware", r"\nhello from flash\nexample 0\n"),
    "jffs2-nand": ("mtd:ubi", r"\nhello from nand\nexample 0\n"),
    "squashfs": ("mksquashfs", r"\nhello from squashfs\nexample 0\n"),
    "ubifs": ("mkfs.ubifs", r"\nhello from ubifs\nexample 0\n"),
    "pci": ("--pci 17=", r"\n00:11\.0 Class 0280: 168c:0029\n"),
}


def main():
    name, src, build = sys.argv[1:4]
    readme = os.path.join(src, "README.md")
    cwd = workdir(src, build)
    if name in CHECKS:
        marker, shows = CHECKS[name]
        shell, run, typed, _ = example(readme, marker)
        run_shell(shell, cwd)
        c = boot(run, cwd)
        at_prompt(c, typed, shows, "the %s example" % name)
        check_clean(c, c.close())
    elif name == "forward":
        shell, run, typed, text = example(readme, "fwd=tcp:")
        m = re.search(r"fwd=tcp:(\d+):", run)
        host_port = str(free_port())
        run_shell(shell, cwd)
        c = boot(run, cwd, swap=("fwd=tcp:%s:" % m.group(1), "fwd=tcp:%s:" % host_port))
        if not c.wait_for(re.escape(PROMPT), timeout=300):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        if not re.search(r"(?m)^eth0: address 10\.0\.2\.15 ", c.text()):
            fail("no address from DHCP", c.out, c.close())
        want = re.search(r"echo (.*?) \|", typed[0]).group(1)
        c.type(typed[0] + "\r")
        # The board listens once its nc runs; until then a connection is
        # refused or closed without data.
        got, end = b"", time.time() + 120
        while not got and time.time() < end:
            try:
                with socket.create_connection(("127.0.0.1", int(host_port)), timeout=10) as s:
                    s.settimeout(10)
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        got += chunk
            except OSError:
                pass
            if not got:
                time.sleep(0.5)
        if got.decode(errors="replace").strip() != want:
            fail("the forwarded port gave %r" % got, c.out, c.close())
        check_clean(c, c.close())
    elif name == "gdb":
        shell, run, typed, _ = example(readme, "gdb-multiarch")
        m = re.search(r"--gdb (\d+)", run)
        port = str(free_port())
        c = boot(run, cwd, swap=(m.group(1), port))
        end = time.time() + 60
        while "listening on port" not in c.messages() and time.time() < end and c.proc.poll() is None:
            time.sleep(0.1)
        gdb = shlex.split(typed[0].replace(":" + m.group(1), ":" + port))
        # Batch mode: gdb runs the -ex commands and ends.
        out = subprocess.run([gdb[0], "-batch", "-nx"] + gdb[1:], cwd=cwd, capture_output=True, text=True,
                             timeout=120)
        text = out.stdout + out.stderr
        c.close()
        if not re.search(r'Line \d+ of "[^"]*init/main\.cpp" starts at address 0x[0-9a-f]+ <start_kernel', text):
            fail("gdb found no source line of start_kernel", text, "")
        print(text)
    else:
        sys.exit("unknown example %r" % name)
    print("readme example %s: ok" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
