#!/usr/bin/env python3
"""Boot tests of the default image's real user space: busybox's shell on the
console, started by /init.

usage: userland_boot.py shell EMULATOR KERNEL_ELF
       userland_boot.py editor EMULATOR KERNEL_ELF
       userland_boot.py session EMULATOR KERNEL_ELF
       userland_boot.py identity EMULATOR KERNEL_ELF INITRD
       userland_boot.py usermem EMULATOR KERNEL_ELF INITRD
       userland_boot.py vlan EMULATOR KERNEL_ELF
       userland_boot.py ipv6route EMULATOR KERNEL_ELF
       userland_boot.py leds EMULATOR KERNEL_ELF
       userland_boot.py subnet EMULATOR KERNEL_ELF BOARD FLASH_TOOL
       userland_boot.py httpd EMULATOR KERNEL_ELF
       userland_boot.py bench EMULATOR KERNEL_ELF

shell: the shell's prompt shows; typed lines run shell built-ins that look
at the mounted /sys and /dev/pts and the tool links under /bin, and compute.
editor: vi edits a file through the console (a line added, one deleted,
:wq) and cat shows the edit; a subshell whose pipe() meets its descriptor
limit reports it and the shell answers after.
session: a driven session at the prompt of the board `make run` boots
(qvpim: its eth0 faces the board's switch, whose port sw1p1 is on the
user-mode subnet): job control (a background job, jobs, fg, ^Z, bg, ^C), ps, a
pipeline, the kernel log through dmesg, top left with q; the address that
rcS took by DHCP in ifconfig, ip addr and ip route, a ping of the subnet's
gateway; the switch's link up on the cabled port and down on another; the
link-local address in ifconfig and ip -6, ping6 of that address, ping6 and
ping -6 of ::1; usage text from brctl, ubiattach and ls --help; sleep 0.2 by the
board's clock and by time, which passes on the command's status; the device nodes mdev made (the NAND's /dev/mtd0 among them).
As root, eth1 (the port eth0) is on a tap in a namespace the test makes: nc
sends a line to a host listener there over IPv4 and over IPv6, ping6 and
traceroute6 reach the host, and nslookup asks a resolver there over IPv4 and IPv6 (without
root those steps are left out with a line saying so). Then reboot brings the prompt back (the emulator
restarts the board) and poweroff ends the emulator.
identity: with INITRD (a process that drops root) laid over the image, ps
as root while that process runs as uid 1000, and the system's name through
/proc/sys/kernel and sysctl against uname and hostname, a name one
character too long refused.
usermem: on the board of make run (32 MiB), uid 65534 (INITRD's
board_usermem) pins each kind of kernel memory in turn: pipes, local
stream socket pairs, route netlink dumps never read, /proc files after a
one-byte read, inotify queues, record locks, SysV message queues,
semaphores and shared memory, a write loop into every directory it may
write, semaphore undo records of many processes, connections never
accepted on many listeners, IPv6 and IPv4 joins on many sockets; and it
takes and gives back locks and local socket buffers past its share, every
call succeeding. Each ends with the user's calls refused, within the
shape's eighths of RAM at the peak and free memory back after (the program
checks them); no process is killed (the test fails at once when one of
root's is), then root's shell answers and udhcpc, the same process, renews
its lease.
vlan: busybox's vconfig (the VLAN ioctl) and ip (route netlink's "vlan"
links) make, change and delete VLAN devices on eth0, read back through their
files at the top of /proc.
ipv6route: busybox's ip adds, shows and deletes IPv6 routes over route
netlink (metric 0 shown as 1024, a gateway with no route and a duplicate
refused, a route on lo and a prohibit route as reject routes), lists the two
default IPv6 rules, and /proc/net/rt6_stats reads in its format.
leds: the LED log of the board of make run (its LEDs behind the latch they
share with the NAND bus) holds the six LEDs dark from the start through the
boot (but for pulses of under a microsecond), then only the LED changes made
through /sys/class/leds.
subnet: BOARD (qvtama or qvkesa, with a flash configuration of its first
variant written by FLASH_TOOL) with its port eth0 on the user-mode subnet:
the kernel's eth0 takes 10.0.2.15 by DHCP, shown before the prompt, and
pings the subnet's gateway 10.0.2.2.
httpd: busybox's httpd on the board of make run serves a site made at
the prompt: the index pages of "/" and "/sub/", a named file, a directory
named without its slash (a redirect) and missing pages (404), fetched by
the board's own wget and by the host's HTTP client through a forward of
the user-mode subnet, status and body each.
bench: the instructions from power-on to the prompt (the emulator stops at
the prompt's text), printed as the "userland bench" line of make bench.
"""
import hashlib
import http.client
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack

import hostnet

PROMPT = "/ # "
BUDGET_M = 150
# A kernel message, which may land inside a line the shell is writing.
KMSG = re.compile(r"\[\s*\d+\.\d{6}\] [^\n]*\n")


def fail(what, out, err=""):
    sys.stderr.write("FAIL: %s\n--- console ---\n%s\n--- emulator ---\n%s\n" % (what, out, err))
    sys.exit(1)


class Console:
    """The emulator with its console on pipes; reads what it has written. Its
    messages go to a file, so that a chatty board never blocks on them."""

    def __init__(self, cmd):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.out = ""

    def text(self):
        """What the shell wrote so far, kernel messages taken out."""
        return KMSG.sub("", self.out)

    def wait_for(self, pattern, timeout=180, since=None, abort=None):
        """Reads until pattern (a regular expression) matches the text, or
        with since the text after that much of the console's output; the
        default time is generous for loaded machines and sanitizer builds.
        None at once when abort matches all the board wrote, kernel
        messages too."""
        end = time.time() + timeout
        while True:
            m = re.search(pattern, self.text() if since is None else KMSG.sub("", self.out[since:]))
            if m:
                return m
            if abort and re.search(abort, self.out):
                return None
            left = end - time.time()
            if left <= 0 or self.proc.poll() is not None:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                data = os.read(self.proc.stdout.fileno(), 4096)
                if not data:
                    return None
                # Every carriage return goes: a kernel message can land
                # between the "\r" and "\n" the terminal writes for a newline.
                self.out += data.decode("latin-1").replace("\r", "")

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close(self):
        """Ends the emulator; its messages (the last 64 KiB)."""
        self.proc.kill()
        self.proc.communicate(timeout=60)
        return self.messages()

    def messages(self):
        self.err.seek(0, os.SEEK_END)
        self.err.seek(max(0, self.err.tell() - 65536))
        return self.err.read().decode("latin-1")


def run_steps(c, steps):
    """Types each step's text and waits until what it must show follows;
    fails with the step's description."""
    for typed, shows, what in steps:
        # Counted in what came, not in the text: a kernel message whose end
        # is still on its way is taken out of the text once it comes.
        start = len(c.out)
        c.type(typed)
        # Generous: in real time a loaded machine (or a sanitizer build)
        # slows a pipeline's sort.
        if not c.wait_for(r"(?s)" + shows, timeout=300, since=start):
            fail(what, c.out, c.close())


def drive(c, steps):
    """At the prompt, runs the steps."""
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        run_steps(c, steps)
    finally:
        if c.proc.poll() is None:
            c.close()
    return 0


def shell(emu, kernel):
    c = Console([emu, "--kernel", kernel, "--hang-seconds", "0", "--max-insns", "20000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        start = len(c.text())
        # Built-ins only: the glob lists what is mounted and linked.
        c.type("echo /sys/*; echo /dev/pts/*; echo /bin/*; echo sum $((6*7)); cd /proc; pwd\r")
        if not c.wait_for(r"\n/proc\n"):
            fail("the typed line did not run to its end", c.out, c.close())
        lines = c.text()[start:].split("\n")
        expect = [
            ("sysfs on /sys", lambda l: "/sys/class" in l.split() and "/sys/devices" in l.split()),
            ("devpts on /dev/pts", lambda l: l.strip() == "/dev/pts/ptmx"),
            ("the tool links under /bin", lambda l: all(x in l.split() for x in ("/bin/sh", "/bin/ls", "/bin/cat"))),
            ("arithmetic", lambda l: l.strip() == "sum 42"),
        ]
        for what, ok in expect:
            if not any(ok(l) for l in lines):
                fail(what, c.out, c.close())
    finally:
        if c.proc.poll() is None:
            c.close()
    return 0


def editor(emu, kernel):
    c = Console([emu, "--kernel", kernel, "--hang-seconds", "0", "--max-insns", "20000000000"])
    # vi keeps its place with sigsetjmp; each step waits for what vi draws.
    return drive(c, [
        ("printf 'one\\ntwo\\n' > /tmp/x; vi /tmp/x\r", r"- /tmp/x 1/2 50%", "vi opens the file"),
        ("Gothree", r"three", "vi takes typed text"),
        ("\x1b", r"- /tmp/x \[Modified\] 3/3 100%", "escape leaves insert mode"),
        ("1Gdd", r"- /tmp/x \[Modified\] 1/2 50%", "vi deletes the first line"),
        (":wq", r":wq", "vi's command line"),
        ("\r", r"'/tmp/x' 2L, 10C.*/ # $", "vi writes the file and ends"),
        ("cat /tmp/x; echo end\r", r"\ntwo\nthree\nend\n", "the file holds the edit"),
        # A pipe refused at the descriptor limit: the subshell reports it and
        # the shell lives on.
        ("(ulimit -n 4; echo hi | cat); echo status $?\r", r"\n[^\n]*pipe[^\n]*\nstatus [12]\n/ # $",
         "a failing pipe() reported in a subshell"),
        ("echo alive\r", r"\nalive\n/ # $", "the shell still answers"),
    ])


# The board of make run: the kernel's eth0 is GE1, which faces the board's
# switch; eth1 is GE0, the emulator's port eth0.
SESSION_BOARD = ["--board", "qvpim", "--nic", "sw1p1=user"]
# The host end of the board's eth1 (as root): a tap in a namespace.
HOST, BOARD = "10.77.0.2", "10.77.0.1"
HOST6, BOARD6 = "2001:db8:77::2", "2001:db8:77::1"
# A resolver for the board's nslookup on HOST and HOST6 port 53: every A or
# AAAA question for NAME gets one answer, any other name "no such name".
NAME, NAME_A, NAME_AAAA = "zv-host.test", "10.77.0.99", "2001:db8:77::99"
RESOLVER = f"""
import select, socket
answers = {{1: socket.inet_pton(socket.AF_INET, "{NAME_A}"), 28: socket.inet_pton(socket.AF_INET6, "{NAME_AAAA}")}}
socks = []
for family, addr in ((socket.AF_INET, "{HOST}"), (socket.AF_INET6, "{HOST6}")):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    socks.append(s)
print("resolving", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        q, peer = s.recvfrom(512)
        end = 12
        while end < len(q) and q[end]:
            end += q[end] + 1
        labels, i = [], 12
        while i < end:
            labels.append(q[i + 1:i + 1 + q[i]].decode(errors="replace"))
            i += q[i] + 1
        qtype = int.from_bytes(q[end + 1:end + 3], "big")
        known = ".".join(labels) == "{NAME}"
        rdata = answers.get(qtype) if known else None
        head = q[:2] + (b"\\x81\\x80" if known else b"\\x81\\x83") + b"\\x00\\x01" + (b"\\x00\\x01" if rdata else b"\\x00\\x00")
        reply = head + b"\\x00\\x00\\x00\\x00" + q[12:end + 5]
        if rdata:
            reply += b"\\xc0\\x0c" + q[end + 1:end + 5] + b"\\x00\\x00\\x00\\x3c" + len(rdata).to_bytes(2, "big") + rdata
        s.sendto(reply, peer)
"""


# Accepts one connection on an address's port 7777, then prints what came
# until its end.
def listener(family, addr):
    return f"""
import socket, sys
s = socket.socket(socket.{family})
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("{addr}", 7777))
s.listen(1)
print("listening", flush=True)
conn, _ = s.accept()
data = b""
while True:
    chunk = conn.recv(4096)
    if not chunk:
        break
    data += chunk
print("got", data.decode(errors="replace").strip(), flush=True)
"""


def session(emu, kernel):
    with ExitStack() as stack:
        net = None
        if os.geteuid() == 0:
            net = stack.enter_context(hostnet.Netns("us"))
            tap = net.tap("ut", addr=HOST + "/24")
            net.run("ip", "-6", "addr", "add", HOST6 + "/64", "dev", tap, "nodad")
        else:
            print("userland_boot: session: nc, ping6 and nslookup to host peers left out: the namespace and tap "
                  "device need root")
        # Real time, so that the sleep lasts while the session drives it; a
        # reset restarts the board, as under make run.
        cmd = [emu, "--kernel", kernel, *SESSION_BOARD, "--on-reset", "restart", "--realtime",
               "--hang-seconds", "0", "--max-insns", "80000000000"]
        if net:
            cmd = net.cmd(*cmd, "--nic", f"eth0=tap:{tap}")
        c = Console(cmd)
        stack.callback(lambda: c.proc.poll() is None and c.close())
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        # rcS waits for the lease, so its address shows before the prompt.
        if not re.search(r"(?m)^eth0: address 10\.0\.2\.15 netmask 255\.255\.255\.0\n", c.text()):
            fail("the console shows no address taken by DHCP", c.out, c.close())
        # (what is typed, what must then show, what it checks); ^Z and ^C come
        # through the terminal's line discipline as the job-control signals.
        run_steps(c, [
            ("sleep 100 &\r", r"\n/ # $", "a background job"),
            ("jobs\r", r"\[1\]\+ +Running +sleep 100", "jobs lists it running"),
            ("ps\r", r"\n +1 root +\d+ S +/init\n(?:.*\n)* +\d+ root +\d+ S +sleep 100\n", "ps lists the processes"),
            ("fg\r", r"\nsleep 100\n", "fg brings it to the foreground"),
            ("\x1a", r"\[1\]\+ +Stopped +sleep 100", "^Z stops it"),
            ("bg\r", r"\[1\] sleep 100\n", "bg resumes it in the background"),
            ("jobs\r", r"\[1\]\+ +Running +sleep 100\n.*/ # $", "it still runs after the stop"),
            ("fg\r", r"\nsleep 100\n", "fg again"),
            ("\x03", r"\n/ # $", "^C ends it"),
            ("echo status $?\r", r"\nstatus 130\n", "killed by SIGINT"),
            ("seq 1 100000 | sort -n | tail -1\r", r"\n100000\n/ # $", "a pipeline"),
            # The log's own lines would read as kernel messages: mark them apart.
            ("dmesg | head -3 | sed 's/^\\[/</'\r", r"\n<\s*0\.000000\] Zavik version ", "the boot log through dmesg"),
            ("top\r", r"PID +PPID +USER +STAT", "top shows the processes"),
            ("q", r"\n/ # $", "q leaves top"),
            # The address rcS took by DHCP, and the link-local one
            # autoconfiguration gave eth0.
            ("ifconfig eth0\r", r"inet addr:10\.0\.2\.15 +Bcast:10\.0\.2\.255 +Mask:255\.255\.255\.0\n"
             r" +inet6 addr: fe80::[0-9a-f:]+/64 Scope:Link\n +UP BROADCAST RUNNING MULTICAST",
             "ifconfig shows the addresses"),
            ("ip addr show dev eth0\r", r"\n +inet 10\.0\.2\.15/24 brd 10\.0\.2\.255 scope global eth0\n",
             "ip addr shows it"),
            ("ip route\r", r"\n10\.0\.2\.0/24 dev eth0 scope link +src 10\.0\.2\.15 *\n", "ip route shows the subnet's route"),
            ("ping -c 2 10.0.2.2\r", r"\n2 packets transmitted, 2 packets received, 0% packet loss\n",
             "the subnet's gateway answers a ping"),
            # Of the switch's ports only sw1p1 has a cable: the others are down.
            ("switch dev switch0 port 1 get link; switch dev switch0 port 2 get link\r",
             r"\nlink:up speed:\d+ [a-z]+-duplex[^\n]*\nlink:down\n", "a port without a cable reports link down"),
            # The link-local address listed by ip -6; ping6 and ping -6 of the
            # loopback address.
            ("ip -6 addr show dev eth0\r", r"\n +inet6 fe80::[0-9a-f:]+/64 scope link *\n", "ip -6 addr lists the link-local address"),
            # The board's own link-local address answers once its probes are
            # done, and the answer comes from that address.
            ("a=$(ip -6 addr show dev eth0 | sed -n 's/.*inet6 \\(fe80[^/]*\\).*/\\1/p'); for i in $(seq 20); do "
             "ping6 -c 1 -W 1 $a%eth0 > /dev/null && break; sleep 0.2; done; ping6 -c 1 $a%eth0 | grep -c \"bytes from $a: \"\r",
             r"\n1\n", "ping6 of eth0's own link-local address"),
            ("ping6 -c 1 ::1 > /dev/null && ping -6 -c 1 ::1 | tail -1\r", r"\nround-trip min/avg/max = [0-9./]+ ms\n",
             "ping6 and ping -6 of ::1"),
            # Usage text: a command given wrong arguments says how to call it.
            ("brctl; echo status $?\r", r"\nUsage: brctl COMMAND \[BRIDGE \[ARGS\]\]\n\nManage ethernet bridges\n(?s:.*)\nstatus 1\n",
             "brctl without arguments prints its usage"),
            ("ubiattach -m 2; echo status $?\r", r"\nUsage: ubiattach -m MTD_NUM \[-d UBI_NUM\] \[-O VID_HDR_OFF\] UBI_CTRL_DEV\n\nAttach MTD device to UBI\n(?s:.*)\nstatus 1\n",
             "ubiattach without its control device prints its usage"),
            ("ls --help 2>&1 | grep -c -e '^Usage: ls ' -e 'Recurse$'\r", r"\n2\n", "ls --help prints the long form"),
            # A fractional sleep, timed by the board's clock.
            ("a=$(cut -d' ' -f1 /proc/uptime); sleep 0.2; b=$(cut -d' ' -f1 /proc/uptime); "
             "awk -v a=$a -v b=$b 'BEGIN { d = b - a; print (d >= 0.2 && d < 0.9) ? \"slept 0.2\" : \"slept \" d }'\r",
             r"\nslept 0\.2\n", "sleep 0.2 sleeps a fifth of a second"),
            # time: a command's real, user and system times, and its status.
            ("time sleep 0.2; time false; echo status $?\r",
             r"\nreal\t0m 0\.[2-8]\ds\nuser\t0m \d+\.\d\ds\nsys\t0m \d+\.\d\ds\n"
             r"Command exited with non-zero status 1\nreal\t0m \d+\.\d\ds\nuser\t0m \d+\.\d\ds\nsys\t0m \d+\.\d\ds\nstatus 1\n",
             "time reports the times and passes on the command's status"),
            # mdev's nodes: the NAND's partitions, UBI's control node, GPIO, the UART.
            ("ls -l /dev/mtd0 /dev/mtdblock0 /dev/ubi_ctrl /dev/gpiochip0 /dev/ttyS0\r",
             r"\ncrw-rw---- +1 root +root +\d+, +0 [^\n]* /dev/gpiochip0\n"
             r"crw-rw---- +1 root +root +90, +0 [^\n]* /dev/mtd0\n"
             r"brw-rw---- +1 root +root +31, +0 [^\n]* /dev/mtdblock0\n"
             r"c[-rw]+ +1 root +root +4, +64 [^\n]* /dev/ttyS0\n"
             r"crw-rw---- +1 root +root +10, +\d+ [^\n]* /dev/ubi_ctrl\n", "the device nodes mdev made"),
        ])
        if net:
            listener4 = net.python(listener("AF_INET", HOST))
            listener6 = net.python(listener("AF_INET6", HOST6))
            for lis in (listener4, listener6):
                if hostnet.wait_line(lis.stdout, r"^listening") is None:
                    fail("the host listener did not start", c.out, c.close())
            resolver = net.python(RESOLVER)
            if hostnet.wait_line(resolver.stdout, r"^resolving") is None:
                fail("the host resolver did not start", c.out, c.close())
            run_steps(c, [
                ("ifconfig eth1 %s netmask 255.255.255.0 up; for i in 1 2 3 4 5 6 7 8 9 10; do "
                 "ping -c 1 -W 1 %s > /dev/null && break; done; echo reached $?\r" % (BOARD, HOST),
                 r"\nreached 0\n", "the host end of eth1 answers a ping"),
                ("echo zv-from-the-board | nc %s 7777; echo nc $?\r" % HOST, r"\nnc 0\n", "nc sends a line"),
                # IPv6 to the host: an address added by ip, ping6 until
                # duplicate detection on both ends let the addresses go.
                ("ip -6 addr add %s/64 dev eth1 && for i in $(seq 20); do ping6 -c 1 -W 1 %s > /dev/null && break; "
                 "done; echo reached6 $?\r" % (BOARD6, HOST6), r"\nreached6 0\n", "the host answers ping6 over the tap"),
                # Until BOARD6's probes end, a tentative address, the source
                # would be eth1's link-local one, which traceroute6 cannot bind
                # without naming the interface.
                ("for i in $(seq 50); do ip -6 addr show dev eth1 | grep -q tentative || break; sleep 0.2; done; "
                 "traceroute6 -n -q 1 -m 2 %s\r" % HOST6, r"\n 1  %s  [0-9.]+ ms\n" % re.escape(HOST6),
                 "traceroute6 finds the host one hop away"),
                ("echo zv-over-ipv6 | nc %s 7777; echo nc6 $?\r" % HOST6, r"\nnc6 0\n", "nc sends a line over IPv6"),
                ("nslookup %s %s\r" % (NAME, HOST), r"\nName:\s+%s\nAddress:? %s\n" % (re.escape(NAME), re.escape(NAME_A)),
                 "nslookup asks the host's resolver over IPv4"),
                ("nslookup -type=AAAA %s %s\r" % (NAME, HOST6),
                 r"\nName:\s+%s\nAddress:? %s\n" % (re.escape(NAME), re.escape(NAME_AAAA)),
                 "nslookup asks the host's resolver over IPv6"),
                ("nslookup nosuch.test %s; echo status $?\r" % HOST, r"NXDOMAIN(?s:.*)\nstatus 1\n",
                 "an unknown name is reported as such"),
            ])
            for lis, want in ((listener4, "zv-from-the-board"), (listener6, "zv-over-ipv6")):
                m = hostnet.wait_line(lis.stdout, r"^got (.*)$")
                if not m or m.group(1) != want:
                    fail("the host listener got %r, not %r" % (m and m.group(1), want), c.out, c.close())
        # A reboot ends every process, restarts the board and brings the
        # prompt back with a new lease.
        run_steps(c, [("reboot\r", r"\ninit: ending every process for reboot\n(?s:.*)"
                       r"eth0: address 10\.0\.2\.15 [^\n]*\n(?s:.*)/ # $", "reboot brings the prompt back")])
        start = len(c.text())
        c.type("poweroff\r")
        try:
            status = c.proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            fail("poweroff did not end the emulator", c.out, c.close())
        c.out += c.proc.stdout.read().decode("latin-1").replace("\r", "")
        err = c.messages()
        if status != 0 or "guest halted" not in err or "init: ending every process for power-off" not in c.text()[start:]:
            fail("poweroff: emulator exit %d" % status, c.out, err)
    return 0


def identity(emu, kernel, initrd):
    # The image laid over the default one holds the process that drops root.
    c = Console([emu, "--kernel", kernel, "--initrd", initrd, "--hang-seconds", "0", "--max-insns", "20000000000"])
    name64 = "n" * 64
    steps = [
        # A service that dropped root and runs on: ps as root reads its /proc
        # files although its space is no longer dumpable.
        ("/tests/setid_inspect hold &\r", r"\n/ # $", "a background job that drops root"),
        ("ps\r", r"\n +\d+ 1000 +\d+ S +/tests/setid_inspect hold\n", "ps lists the job that dropped root"),
        ("cat /proc/$!/syscall > /dev/null && echo syscall read\r", r"\nsyscall read\n", "root reads its syscall file"),
        ("kill $!; wait\r", r"\n/ # $", "the job ends"),
        # The name record through /proc/sys, both ways.
        ("sysctl kernel.hostname kernel.ostype\r", r"\nkernel\.hostname = \(none\)\nkernel\.ostype = Zavik\n",
         "sysctl reads the host name and system type"),
        ("[ \"$(cat /proc/sys/kernel/osrelease) $(cat /proc/sys/kernel/version)\" = \"$(uname -r) $(uname -v)\" ]"
         " && echo same release\r", r"\nsame release\n", "release and version as uname shows them"),
        ("echo board-a > /proc/sys/kernel/hostname; uname -n\r", r"\nboard-a\n", "a written host name in uname"),
        ("sysctl -w kernel.domainname=lan; cat /proc/sys/kernel/domainname\r",
         r"\nkernel\.domainname = lan\nlan\n", "the domain name through sysctl"),
        ("hostname board-b; cat /proc/sys/kernel/hostname\r", r"\nboard-b\n", "sethostname seen in /proc/sys"),
        ("echo %s > /proc/sys/kernel/hostname; uname -n\r" % name64, r"\n%s\n" % name64,
         "a 64-character name is taken"),
        ("echo %sx > /proc/sys/kernel/hostname; echo status $?; uname -n\r" % name64,
         r"\nstatus 1\n%s\n" % name64, "a 65-character name is refused and the old one stays"),
        ("echo x > /proc/sys/kernel/ostype; cat /proc/sys/kernel/ostype\r", r"\nZavik\n", "ostype is read-only"),
    ]
    return drive(c, steps)


# The nodes any user may open, in ls's order, with their mode and numbers.
DEV_MODES = [("console", "crw-------", "5, +1"), ("full", "crw-rw-rw-", "1, +7"), ("kmsg", "crw-r--r--", "1, +11"),
             ("null", "crw-rw-rw-", "1, +3"), ("ptmx", "crw-rw-rw-", "5, +2"), ("random", "crw-rw-rw-", "1, +8"),
             ("tty", "crw-rw-rw-", "5, +0"), ("urandom", "crw-rw-rw-", "1, +9"), ("zero", "crw-rw-rw-", "1, +5")]


def devnodes(emu, kernel, initrd):
    # The shipped image's /dev after rcS's mdev: what a daemon that dropped
    # root opens, as uid 65534 (the laid-over image's setid_inspect).
    c = Console([emu, "--kernel", kernel, "--initrd", initrd, "--hang-seconds", "0", "--max-insns", "20000000000"])
    names = " ".join("/dev/" + n for n, _, _ in DEV_MODES)
    listing = "".join(r"%s +1 root +root +%s [^\n]* /dev/%s\n" % (m, nums, n) for n, m, nums in DEV_MODES)
    opens = " ".join("/dev/" + n for n in ("null", "zero", "full", "random", "urandom", "tty", "ptmx", "console"))
    opened = "".join(r"open /dev/%s: 0\n" % n for n in ("null", "zero", "full", "random", "urandom", "tty", "ptmx"))
    steps = [
        ("ls -l %s\r" % names, r"\n" + listing, "the modes mdev gave the nodes"),
        ("/tests/setid_inspect open %s\r" % opens, opened + r"open /dev/console: -13\n",
         "uid 65534 opens every node but the console"),
        # A node made later, by the hotplug path, takes its rule too.
        ("rm /dev/null; echo add > /sys/class/mem/null/uevent; "
         "for i in $(seq 1000); do [ -e /dev/null ] && break; done; ls -l /dev/null\r",
         r"\ncrw-rw-rw- +1 root +root +1, +3 [^\n]* /dev/null\n", "a node made on a later event"),
    ]
    return drive(c, steps)


def usermem(emu, kernel, initrd):
    # uid 65534 pins one kind of kernel memory after another on make run's
    # 32 MiB board (the laid-over image's board_usermem, each shape in a
    # child): each must end with the user's calls refused or its own
    # processes killed, free memory back after, and root's shell and udhcpc
    # alive and answering (a renewal on SIGUSR1 runs the lease script again,
    # which writes /etc/resolv.conf).
    c = Console([emu, "--kernel", kernel, "--initrd", initrd, *SESSION_BOARD, "--hang-seconds", "0",
                 "--max-insns", "400000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        if not re.search(r"(?m)^eth0: address 10\.0\.2\.15 ", c.text()):
            fail("no DHCP lease before the prompt", c.out, c.close())
        start = len(c.text())
        c.type("ps | grep [u]dhcpc\r")
        m = c.wait_for(r"(?s)^.{%d}.*\n *(\d+) +\S+ +[^\n]*udhcpc" % start)
        if not m:
            fail("udhcpc is not running", c.out, c.close())
        dhcp = m.group(1)
        start = len(c.text())
        c.type("/tests/board_usermem\r")
        m = c.wait_for(r"(?s)^.{%d}.*\nboard_usermem: monitor (\d+)\n" % start)
        if not m:
            fail("board_usermem did not start", c.out, c.close())
        # The OOM killer taking a process of root's (the monitor, a shell,
        # udhcpc) ends the test at once.
        root_killed = r"Killed process (?:%s |\d+ \((?!board_usermem\)))" % m.group(1)
        m = c.wait_for(r"(?s)^.{%d}.*\nboard_usermem: (done|FAILED)\n" % start, timeout=1500, abort=root_killed)
        if not m or m.group(1) != "done":
            fail("the shapes did not all end well", c.out, c.close())
        run_steps(c, [
            ("echo shell $((6*7))\r", r"\nshell 42\n", "root's shell answers"),
            ("ps | grep [u]dhcpc\r", r"\n *%s +\S+ +[^\n]*udhcpc" % dhcp, "udhcpc is the same process"),
            # The lease script, run on the renewal, writes /etc/resolv.conf anew.
            ("rm /etc/resolv.conf; kill -USR1 %s; for i in $(seq 300); do [ -e /etc/resolv.conf ] && break; "
             "sleep 0.1; done; [ -e /etc/resolv.conf ] && echo renewed\r" % dhcp, r"\nrenewed\n", "udhcpc renews its lease"),
        ])
        lines = c.out.split("\n")
        bad = [l for l in lines if re.search(r"Oops|Kernel panic|BUG:|WARNING:|Unable to handle", l)]
        bad += [l for l in lines if re.search(r"Killed process \d+ ", l)]
        if bad:
            fail("faults or a root process killed: %s" % "; ".join(bad), c.out, c.close())
    finally:
        if c.proc.poll() is None:
            c.close()
    return 0


def vlan(emu, kernel):
    # busybox's vconfig speaks the VLAN ioctl, its ip route netlink's "vlan"
    # links; the per-device files at the top of /proc show what they made.
    # The board of make run, whose eth0 faces its switch.
    c = Console([emu, "--kernel", kernel, *SESSION_BOARD, "--hang-seconds", "0", "--max-insns", "40000000000"])
    steps = [
        ("vconfig add eth0 5 && head -1 /proc/eth0.5 && tail -3 /proc/eth0.5 | head -1\r",
         r"\neth0\.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: 1001\nDevice: eth0\n", "vconfig add"),
        ("vconfig set_flag eth0.5 1 0 && vconfig set_egress_map eth0.5 7 6 && head -1 /proc/eth0.5 && tail -1 /proc/eth0.5\r",
         r"\neth0\.5  VID: 5\t REORDER_HDR: 0  dev->priv_flags: 1001\n EGRESS priority mappings: 7:6 \n",
         "vconfig set_flag and set_egress_map"),
        ("vconfig set_name_type VLAN_PLUS_VID && vconfig add eth0 6 && ls /proc/vlan0006\r", r"\n/proc/vlan0006\n",
         "vconfig set_name_type"),
        ("vconfig rem vlan0006 && vconfig rem eth0.5 && ls /proc | grep -c -e '^eth0\\.' -e '^vlan'\r", r"\n0\n",
         "vconfig rem"),
        ("ip link add link eth0 name v9 type vlan id 9 reorder_hdr off loose_binding on && ip link show v9\r",
         r"\n\d+: v9@eth0: <[A-Z_,]*> mtu 1500 ", "ip link add type vlan"),
        ("head -1 /proc/v9; ip link set v9 up && echo up $?\r", r"\nv9  VID: 9\t REORDER_HDR: 0 [^\n]*\nup 0\n",
         "ip's flags reach the device, which comes up"),
        ("ip link add link eth0 name v4095 type vlan id 4095; echo status $?\r", r"\nstatus [12]\n",
         "VID 4095 refused"),
        ("ip link del v9 && [ ! -e /proc/v9 ] && echo gone\r", r"\ngone\n", "ip link del"),
    ]
    return drive(c, steps)


def ipv6route(emu, kernel):
    # busybox's ip speaks route netlink for IPv6 routes and rules: additions
    # it shows back, the refusals it reports, deletion, the two rules every
    # system starts with; and the route statistics file.
    c = Console([emu, "--kernel", kernel, *SESSION_BOARD, "--hang-seconds", "0", "--max-insns", "40000000000"])
    steps = [
        ("ip -6 route add 2001:db8:1::/64 dev eth0 metric 0 && ip -6 route show 2001:db8:1::/64\r",
         r"\n2001:db8:1::/64 dev eth0 +metric 1024 ", "ip -6 route add: metric 0 is 1024"),
        ("ip -6 route add 2001:db8:2::/64 via 2001:db8:aa::1; echo status $?\r",
         r"\nip: RTNETLINK answers: Host is unreachable\nstatus [12]\n", "a gateway without a route to it"),
        ("ip -6 route add 2001:db8:1::/64 dev eth0; echo status $?\r",
         r"\nip: RTNETLINK answers: File exists\nstatus [12]\n", "the same route again"),
        ("ip -6 route add 2001:db8:3::/64 dev lo && ip -6 route show 2001:db8:3::/64\r",
         r"\nunreachable 2001:db8:3::/64 dev lo ", "a route on lo becomes a reject route"),
        ("ip -6 route add prohibit 2001:db8:4::/64 && ip -6 route show 2001:db8:4::/64\r",
         r"\nprohibit 2001:db8:4::/64 dev lo ", "a prohibit route"),
        ("ip -6 route del 2001:db8:1::/64 && ip -6 route del 2001:db8:3::/64 && ip -6 route del 2001:db8:4::/64"
         " && ip -6 route show | grep -c 2001:db8\r", r"\n0\n", "ip -6 route del"),
        ("ip -6 route del 2001:db8:9::/64; echo status $?\r", r"\nip: RTNETLINK answers: No such process\nstatus [12]\n",
         "deleting a route that is not there"),
        ("ip -6 rule\r", r"\n0:\s+from all lookup local *\n32766:\s+from all lookup main *\n", "the two default rules"),
        ("cat /proc/net/rt6_stats\r", r"\n0000 [0-9a-f]{4} 0000 [0-9a-f]{4} 0000 [0-9a-f]{4} [0-9a-f]{4}\n",
         "/proc/net/rt6_stats"),
    ]
    return drive(c, steps)


def leds(emu, kernel):
    # The board of make run with the emulator's LED log: its six LEDs share
    # pins 12-17 with the NAND bus through the board's latch, and the log
    # holds what the LEDs show. The boot (the NAND scan, UBI's attach) leaves
    # them dark but for the NAND driver's pin set-up, which clears CLE and
    # ALE (pins 14 and 15) while the latch is still open and has the latch
    # word put back a few instructions later: pulses of well under a
    # microsecond. Then the LEDs set from the shell are all the log shows.
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "led.log")
        c = Console([emu, "--kernel", kernel, *SESSION_BOARD, "--hang-seconds", "0", "--max-insns", "40000000000",
                     "--led-log", log_path])
        steps = [
            ("cd /sys/class/leds && echo 255 > qvpim:green:port3/brightness && echo 1 > qvpim:green:act/brightness"
             " && echo 0 > qvpim:green:act/brightness && cat qvpim:green:port3/brightness\r", r"\n255\n",
             "the LEDs set through sysfs"),
        ]
        drive(c, steps)
        with open(log_path) as f:
            log = f.read().splitlines()
    names = {12: "act", 13: "port5", 14: "port4", 15: "port3", 16: "port2", 17: "port1"}
    dark = ["0 %d 1 qvpim:green:%s off" % (pin, names[pin]) for pin in (12, 17, 16, 15, 14, 13)]
    shell = ["15 0 qvpim:green:port3 on", "12 0 qvpim:green:act on", "12 1 qvpim:green:act off"]
    problems = []
    if len(log) > 20:
        problems.append("%d lines" % len(log))
    if log[:6] != dark:
        problems.append("the LEDs do not start dark")
    if [" ".join(l.split()[1:]) for l in log[-3:]] != shell:
        problems.append("the LEDs set from the shell are not the last lines")
    lit = {}
    for line in log[6:-3]:
        t, pin, level = (int(f) for f in line.split()[:3])
        if not level:
            lit[pin] = t
        elif pin not in lit or t - lit.pop(pin) > 1000:
            problems.append("the boot changed an LED for longer than a microsecond: " + line)
            break
    if lit:
        problems.append("the boot left LEDs %s lit" % sorted(lit))
    if problems:
        fail("LED log: %s (first lines %s, last %s)" % ("; ".join(problems), log[:16], log[-8:]), "")
    return 0


# Boards whose only Ethernet port, the kernel's eth0, is the emulator's port
# eth0 (through the PHY the board's record names), with a variant's name.
SUBNET_BOARDS = {"qvtama": "TAM-A", "qvkesa": "KES-A"}


def subnet(emu, kernel, board, flash_tool):
    with tempfile.TemporaryDirectory() as tmp:
        flash = os.path.join(tmp, "nor.img")
        subprocess.run([sys.executable, flash_tool, flash, "--board-name", SUBNET_BOARDS[board], "--size", "0x10000"],
                       check=True)
        c = Console([emu, "--kernel", kernel, "--board", board, "--flash", flash, "--nic", "eth0=user",
                     "--hang-seconds", "0", "--max-insns", "20000000000"])
        try:
            if not c.wait_for(re.escape(PROMPT)):
                fail("no shell prompt %r" % PROMPT, c.out, c.close())
            if not re.search(r"(?m)^eth0: address 10\.0\.2\.15 netmask 255\.255\.255\.0\n", c.text()):
                fail("the console shows no address taken by DHCP", c.out, c.close())
            run_steps(c, [("ping -c 2 10.0.2.2\r", r"\n2 packets transmitted, 2 packets received, 0% packet loss\n",
                           "the subnet's gateway answers a ping")])
        finally:
            if c.proc.poll() is None:
                c.close()
    return 0


# The site httpd serves in the httpd mode, made at the board's prompt. The
# named file is long enough to take several segments and is checked whole.
SITE = "/tmp/www"
SITE_FILES = {"index.html": "<p>zv top index</p>\n", "sub/index.html": "<p>zv sub index</p>\n"}
SEQ_LINES = 6000
SEQ_BODY = "".join("%d\n" % i for i in range(1, SEQ_LINES + 1))
# (path, status, body or None, Location header or None)
HTTPD_CASES = [
    ("/", 200, SITE_FILES["index.html"], None),
    ("/?q=1", 200, SITE_FILES["index.html"], None),
    ("/sub/", 200, SITE_FILES["sub/index.html"], None),
    ("//sub/./", 200, SITE_FILES["sub/index.html"], None),
    ("/seq.txt", 200, SEQ_BODY, None),
    ("/sub", 302, None, "/sub/"),
    ("/empty/", 404, None, None),
    ("/missing.html", 404, None, None),
    ("/sub/missing/", 404, None, None),
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def httpd(emu, kernel):
    port = free_port()
    c = Console([emu, "--kernel", kernel, "--board", "qvpim", "--nic", "sw1p1=user:fwd=tcp:%d:80" % port,
                 "--hang-seconds", "0", "--max-insns", "40000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        if not re.search(r"(?m)^eth0: address 10\.0\.2\.15 ", c.text()):
            fail("the console shows no address taken by DHCP", c.out, c.close())
        make = ["mkdir -p %s/sub %s/empty" % (SITE, SITE)]
        make += ["printf '%s' > %s/%s" % (body.replace("\n", "\\n"), SITE, name) for name, body in SITE_FILES.items()]
        make += ["seq 1 %d > %s/seq.txt" % (SEQ_LINES, SITE)]
        # httpd goes to the background once it listens.
        run_steps(c, [(" && ".join(make) + " && httpd -h %s && echo serving\r" % SITE, r"\nserving\n",
                       "httpd starts on the site")])
        # The board's own wget: the bodies of both index pages and the file.
        for path, status, body, _ in HTTPD_CASES:
            if status != 200 or path == "/?q=1":
                continue
            start = len(c.text())
            c.type("rm -f /tmp/got; wget -q -O /tmp/got 'http://127.0.0.1%s'; echo wget $?; "
                   "cat /tmp/got 2>/dev/null | md5sum\r" % path)
            m = c.wait_for(r"(?s)^.{%d}.*\nwget (\d+)\n([0-9a-f]{32})  -\n" % start, timeout=300)
            want = hashlib.md5(body.encode()).hexdigest()
            if not m or m.group(1) != "0" or m.group(2) != want:
                fail("the board's wget of %s: status %s, md5 %s, not 0 and %s" % (
                    path, m and m.group(1), m and m.group(2), want), c.out, c.close())
        # The host's client through the forward.
        for path, status, body, location in HTTPD_CASES:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            try:
                conn.request("GET", path)
                r = conn.getresponse()
                got = r.read().decode("latin-1")
            except (OSError, http.client.HTTPException) as e:
                fail("the host's GET %s: %s" % (path, e), c.out, c.close())
            finally:
                conn.close()
            if r.status != status or (body is not None and got != body) or \
                    (location is not None and r.getheader("Location") != location):
                fail("the host's GET %s: %d %r (Location %r), not %d %r (Location %r)" % (
                    path, r.status, got[:200], r.getheader("Location"), status, body and body[:200], location),
                    c.out, c.close())
    finally:
        if c.proc.poll() is None:
            c.close()
    return 0


def bench(emu, kernel):
    out = subprocess.run([emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", "2000000000", "--stats",
                          "--stop-at-output", PROMPT], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=300)
    err = out.stderr.decode("latin-1")
    m = re.search(r"instructions retired: (\d+)", err)
    if out.returncode != 0 or "stopped at the console output" not in err or not m:
        fail("no prompt (exit %d)" % out.returncode, out.stdout.decode("latin-1"), err)
    n = int(m.group(1))
    print("userland bench: boot to the ash prompt %d M instructions (budget %d)" % (round(n / 1e6), BUDGET_M))
    return 0


def main():
    mode, emu, kernel = sys.argv[1:4]
    return {"shell": shell, "editor": editor, "session": session, "identity": identity, "devnodes": devnodes, "usermem": usermem, "vlan": vlan, "ipv6route": ipv6route,
            "leds": leds, "subnet": subnet, "httpd": httpd, "bench": bench}[mode](emu, kernel, *sys.argv[4:])


if __name__ == "__main__":
    sys.exit(main())
