#!/usr/bin/env python3
"""The emulators under hostile and careless input: files that are not regular
files or do not fit, an image that runs into the boot arguments, a kernel
whose first exception cannot be fetched, numbers that do not parse, and a
user program that asks to write 4 GiB. Each must end with a clear error (or
the sound result) and the expected exit status, quickly and without flooding
stderr.

usage: hostile_inputs.py ZAVIK_EMU ZAVIK_EMU_USER KERNEL_ELF
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

failures = 0


def fail(what, detail):
    global failures
    failures += 1
    sys.stderr.write("FAIL: %s\n%s\n" % (what, detail))


def elf(entry, segments):
    """A 32-bit big-endian MIPS executable; segments: (vaddr, data, memsz)."""
    phoff = 52
    data_off = phoff + 32 * len(segments)
    phdrs = b""
    body = b""
    for vaddr, data, memsz in segments:
        phdrs += struct.pack(">IIIIIIII", 1, data_off + len(body), vaddr, vaddr, len(data), memsz, 7, 0x1000)
        body += data
    ident = b"\x7fELF\x01\x02\x01" + b"\0" * 9
    head = ident + struct.pack(">HHIIIIIHHHHHH", 2, 8, 1, entry, phoff, 0, 0, 52, 32, len(segments), 0, 0, 0)
    return head + phdrs + body


def words(*ws):
    return b"".join(struct.pack(">I", w) for w in ws)


# write(1, 0x00400000, LEN), then exit with write's result (the error number
# on failure).
def writer(length_insn):
    return words(0x3C050040,    # lui a1, 0x0040
                 0x24040001,    # addiu a0, zero, 1
                 length_insn,   # a2 = the length
                 0x24020FA4,    # addiu v0, zero, 4004
                 0x0000000C,    # syscall
                 0x00402021,    # addu a0, v0, zero
                 0x24020FA1,    # addiu v0, zero, 4001
                 0x0000000C)    # syscall


def run(cmd, timeout=30):
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, b"", b"timed out"
    return r.returncode, r.stdout, r.stderr


def packet(body):
    return b"$%s#%02x" % (body, sum(body) & 0xFF)


class Gdb:
    """A raw connection to the emulator's gdb stub."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def byte(self):
        while not self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        c, self.buf = self.buf[:1], self.buf[1:]
        return c

    def reply(self):
        """The next packet's body (acknowledged)."""
        while self.byte() != b"$":
            pass
        body = b""
        while True:
            c = self.byte()
            if c == b"#":
                break
            body += c
        self.byte(), self.byte()
        self.send(b"+")
        return body

    def ask(self, body):
        self.send(packet(body))
        ack = self.byte()
        if ack != b"+":
            raise AssertionError("packet %r acknowledged with %r" % (body[:40], ack))
        return self.reply()


def gdb_cases(emu, kernel):
    """The stub under malformed packets: nothing is executed or written that
    did not arrive whole and checked, and the connection survives."""
    p = subprocess.Popen([emu, "--kernel", kernel, "--gdb", "0"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = p.stderr.readline().decode()
        m = re.search(r"listening on port (\d+)", line)
        if not m:
            fail("gdb stub", "no port: %r" % line)
            return
        g = Gdb(int(m.group(1)))
        regs = g.ask(b"g")
        mem = g.ask(b"m80060400,4")
        # A wrong checksum is refused with '-' and not executed.
        g.send(b"$?#00")
        if g.byte() != b"-":
            fail("gdb: bad checksum", "not refused")
        # A checksum split across two TCP segments.
        g.send(b"$?#3")
        time.sleep(0.2)
        g.send(b"f")
        if g.byte() != b"+" or g.reply() != b"S05":
            fail("gdb: split checksum", "not answered")
        # A body far over the packet size is discarded and answered E01.
        if g.ask(b"q" + b"x" * 100000) != b"E01":
            fail("gdb: oversized packet", "not E01")
        cases = [
            (b"M80060400,4:zzzzzzzz", "non-hex M data"),
            (b"M80060400,4:00", "short M data"),
            (b"M80060400,ffffffff:00", "M length beyond the packet"),
            (b"G" + b"0" * 40, "short G"),
            (b"G" + b"0" * (38 * 8 - 1) + b"z", "non-hex G"),
            (b"P25=zz", "non-hex P"),
        ]
        for body, what in cases:
            r = g.ask(body)
            if r != b"E01":
                fail("gdb: " + what, "answered %r" % r)
        if g.ask(b"g") != regs:
            fail("gdb: registers", "changed by a refused packet")
        if g.ask(b"m80060400,4") != mem:
            fail("gdb: memory", "changed by a refused packet")
        # A well-formed write still works.
        if g.ask(b"M80060400,4:00000000") != b"OK" or g.ask(b"m80060400,4") != b"00000000":
            fail("gdb: M", "well-formed write not done")
        g.send(packet(b"k"))
        p.wait(timeout=10)
    except (OSError, EOFError, AssertionError, subprocess.TimeoutExpired) as e:
        fail("gdb stub", repr(e))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    emu, emu_user, kernel = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="zavik-hostile-")
    path = lambda name: os.path.join(work, name)

    with open(path("ff.bin"), "wb") as f:
        f.write(b"\xff" * 4096)
    # A raw image one byte too large for the RAM below the top 64 KiB of the
    # default board (64 MiB, image at 0x60000); sparse, so it costs no disk.
    with open(path("huge.bin"), "wb") as f:
        f.truncate(64 * 2**20 - 0x10000 - 0x60000 + 1)
    # A flash image one byte larger than the 16 MiB window (sparse).
    with open(path("flash_17m.bin"), "wb") as f:
        f.truncate(16 * 2**20 + 1)
    # An ELF whose bss reaches into the argument area at 0x83ff0000.
    with open(path("into_args.elf"), "wb") as f:
        f.write(elf(0x80060000, [(0x80060000, b"\0" * 0x410, 0x410), (0x83FEFF00, b"", 0x200)]))
    with open(path("write_4g.elf"), "wb") as f:
        f.write(elf(0x00400000, [(0x00400000, writer(0x2406FFFF), 32)]))   # addiu a2, zero, -1
    with open(path("write_8.elf"), "wb") as f:
        f.write(elf(0x00400000, [(0x00400000, writer(0x24060008), 32)]))   # addiu a2, zero, 8

    K = ["--kernel", kernel]
    # (what, command, exit status, text stderr must hold)
    cases = [
        ("kernel is a directory", [emu, "--kernel", work], 1, "not a regular file"),
        ("initrd is a directory", [emu] + K + ["--initrd", work], 1, "not a regular file"),
        ("kernel is /dev/zero", [emu, "--kernel", "/dev/zero"], 1, "not a regular file"),
        ("initrd is /dev/zero", [emu] + K + ["--initrd", "/dev/zero"], 1, "not a regular file"),
        ("kernel is missing", [emu, "--kernel", path("nosuch")], 1, "cannot open"),
        ("flash image is a directory", [emu] + K + ["--flash", work], 1, "not a regular file"),
        ("flash image is /dev/zero", [emu] + K + ["--flash", "/dev/zero"], 1, "not a regular file"),
        ("flash image larger than the window", [emu] + K + ["--flash", path("flash_17m.bin")], 1, "larger than 16 MiB"),
        ("flash image larger than the chip", [emu] + K + ["--flash", path("flash_17m.bin"), "--nor-chip", "sst25vf040b"],
         1, "larger than the sst25vf040b"),
        ("unknown NOR chip", [emu] + K + ["--flash", path("flash_17m.bin"), "--nor-chip", "nosuch"], 1,
         "unknown NOR chip 'nosuch'"),
        ("raw image into the boot arguments", [emu, "--kernel", path("huge.bin")], 1, "larger than"),
        ("ELF image into the boot arguments", [emu, "--kernel", path("into_args.elf")], 1, "argument area"),
        ("exception vector cannot be fetched", [emu, "--kernel", path("ff.bin")], 1, "double fault"),
        ("--max-insns abc", [emu] + K + ["--max-insns", "abc"], 1, "--max-insns"),
        ("--max-insns -5", [emu] + K + ["--max-insns", "-5"], 1, "--max-insns"),
        ("--max-insns 0", [emu] + K + ["--max-insns", "0"], 1, "--max-insns"),
        ("--max-insns overflow", [emu] + K + ["--max-insns", "99999999999999999999"], 1, "--max-insns"),
        ("--hang-seconds nan", [emu] + K + ["--hang-seconds", "nan"], 1, "--hang-seconds"),
        ("--hang-seconds inf", [emu] + K + ["--hang-seconds", "inf"], 1, "--hang-seconds"),
        ("--hang-seconds 1e300", [emu] + K + ["--hang-seconds", "1e300"], 1, "--hang-seconds"),
        ("--hang-seconds -1", [emu] + K + ["--hang-seconds", "-1"], 1, "--hang-seconds"),
        ("--stop-at-output empty", [emu] + K + ["--stop-at-output", ""], 1, "--stop-at-output"),
        # The run ends once the console has shown the text, as a success.
        ("--stop-at-output the banner", [emu] + K + ["--stop-at-output", "Zavik version"], 0,
         "stopped at the console output \"Zavik version\""),
        ("--gdb 65536", [emu] + K + ["--gdb", "65536"], 1, "--gdb"),
        ("--rdhwr-count bogus", [emu] + K + ["--rdhwr-count", "bogus"], 1, "--rdhwr-count"),
        # The board chips' wiring: pins that clash or do not exist, counts out of range.
        ("--i2c-bus one pin twice", [emu] + K + ["--i2c-bus", "5:5"], 1, "--i2c-bus"),
        ("--i2c-bus pin 32", [emu] + K + ["--i2c-bus", "5:32"], 1, "--i2c-bus"),
        ("--i2c-bus INT on SDA", [emu] + K + ["--i2c-bus", "5:6:5"], 1, "--i2c-bus"),
        ("--i2c-input without a bus", [emu] + K + ["--i2c-input", "0x20:1=7"], 1, "no expander"),
        ("--i2c-input line 8 of the PCF8574", [emu] + K + ["--i2c-bus", "5:6", "--i2c-input", "0x20:8=7"], 1,
         "no expander"),
        ("--i2c-stretch bogus", [emu] + K + ["--i2c-stretch", "5 parsecs"], 1, "--i2c-stretch"),
        ("--74x164 9", [emu] + K + ["--74x164", "9"], 1, "--74x164"),
        ("--74hc153 one pin twice", [emu] + K + ["--74hc153", "1:1:2:3=0"], 1, "--74hc153"),
        ("--74hc153 inputs 0x100", [emu] + K + ["--74hc153", "1:2:3:4=0x100"], 1, "--74hc153"),
        # Network options: a wrong port, back end, chip, address or time.
        ("--nic unknown port", [emu] + K + ["--nic", "eth7=user"], 1, "the ports being eth0, eth1"),
        ("--nic unknown back end", [emu] + K + ["--nic", "eth0=bogus"], 1, "unknown network back end"),
        ("--nic tap name with a slash", [emu] + K + ["--nic", "eth0=tap:../x"], 1, "not an interface name"),
        ("--nic wire with no zavik-wire", [emu] + K + ["--nic", "eth0=wire:" + path("nosock")], 1,
         "cannot reach zavik-wire"),
        ("--nic two back ends", [emu] + K + ["--nic", "eth0=user", "--nic", "eth0=user"], 1, "already has a back end"),
        ("--nic bad forward", [emu] + K + ["--nic", "eth0=user:fwd=tcp:99999:80"], 1, "forwards are"),
        ("--nic bad partner", [emu] + K + ["--nic", "eth0=partner=1000fast"], 1, "partner modes"),
        ("--nic bad link time", [emu] + K + ["--nic", "eth0=link=down@soon"], 1, "link=down@TIME"),
        ("--mdio unknown chip", [emu] + K + ["--mdio", "0:1=nosuchphy"], 1, "unknown chip"),
        ("--mdio address 32", [emu] + K + ["--mdio", "0:32=ar8035"], 1, "addresses 0 to 31"),
        ("--mdio address taken", [emu] + K + ["--mdio", "0:1=ar8035", "--mdio", "0:1=ar8035"], 1, "already taken"),
        ("--mdio gpio without --mdio-gpio", [emu] + K + ["--mdio", "gpio:1=ar8035"], 1, "--mdio-gpio"),
        # Switch chips: their address, their bus's other devices, the CPU port's cable, faults.
        ("--mdio switch at address 3", [emu] + K + ["--mdio", "0:3=ar8316"], 1, "sits at address 0"),
        ("--mdio switch over the built-in one", [emu] + K + ["--mdio", "1:0=ar8327"], 1, "already leads to a switch"),
        ("--mdio switch over a PHY", [emu] + K + ["--mdio", "0:0=ar8035", "--mdio", "0:0=ip175c"], 1,
         "already leads to a PHY"),
        ("--nic on a switch's CPU port", [emu] + K + ["--nic", "eth1=user"], 1, "leads to a switch inside the board"),
        ("--switch-fault unknown kind", [emu] + K + ["--switch-fault", "eth1=melt"], 1, "busy|readfail|reset"),
        ("--switch-fault MAC without a switch", [emu] + K + ["--switch-fault", "eth0=busy"], 1, "leads to a switch"),
        ("--pcap into a directory", [emu] + K + ["--pcap", "eth0=" + work], 1, "cannot write the capture"),
        # PCI options: a BAR that is not a power of two, a fault with no function, the log, no PCI.
        ("--pci BAR of 3k", [emu] + K + ["--pci", "0=168c:0030,bar0=mem:3k"], 1, "barN=io|mem"),
        ("--pci-fault without a function", [emu] + K + ["--pci-fault", "0=mirror"], 1, "no --pci function"),
        ("--pci-log into a directory", [emu] + K + ["--pci-log", work], 1, "cannot open PCI log"),
        ("--pci on a board without PCI", [emu, "--board", "generic-ar9132"] + K + ["--pci", "0=168c:0030"], 1,
         "has no PCI bus"),
        ("user program is a directory", [emu_user, work], 1, "not a regular file"),
        ("user --max-insns abc", [emu_user, "--max-insns", "abc", path("write_8.elf")], 1, "--max-insns"),
        # EFAULT (14) without a 4 GiB host buffer: the range is checked first.
        ("user write of 4 GiB", [emu_user, path("write_4g.elf")], 14, ""),
    ]
    try:
        for what, cmd, want_rc, want_text in cases:
            rc, out, err = run(cmd)
            text = err.decode("latin-1")
            if rc != want_rc or want_text not in text:
                fail(what, "exit status %r (wanted %d), stderr:\n%s" % (rc, want_rc, text[:2000]))
            elif "Traceback" in text or "terminate called" in text:
                fail(what, "crashed:\n" + text[:2000])
            elif len(err) > 8192:
                fail(what, "%d bytes on stderr" % len(err))
        # ... and the harness stays small while it refuses (peak RSS in KiB).
        p = subprocess.Popen([emu_user, path("write_4g.elf")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(p.pid, 0)
        p.returncode = 0
        if usage.ru_maxrss > 256 * 1024:
            fail("user write of 4 GiB", "peak memory %d KiB" % usage.ru_maxrss)
        # A well-formed write still works: 8 bytes of the program's own code.
        rc, out, err = run([emu_user, path("write_8.elf")])
        if rc != 8 or out != writer(0x24060008)[:8]:
            fail("user write of 8 bytes", "exit %r, output %r, stderr %r" % (rc, out, err))
        gdb_cases(emu, kernel)
    finally:
        subprocess.run(["rm", "-rf", work])
    if failures:
        sys.exit(1)
    print("hostile inputs: all %d cases passed" % (len(cases) + 1))


if __name__ == "__main__":
    main()
