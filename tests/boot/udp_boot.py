#!/usr/bin/env python3
"""UDP on the qvlyn board's eth0 (10.9.0.1) with a host peer on a tap device
(10.9.0.2) in a network namespace this test makes and removes.

The user program udp_sockets runs with udp_peer=1 and echoes what reaches
its port 7: socat in the namespace sends two lines and must read each back;
a datagram to the closed port 9 must draw an ICMP port unreachable (type 3,
code 3) from the board in the emulator's capture, read by tcpdump; "bye" ends
the echo loop once it is there.

Without root (or without ip, tcpdump or socat) the test skips with a line
saying why.

usage: udp_boot.py EMULATOR TEST_ELF"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip", "ping", "tcpdump", "socat")

BOARD, HOST = "10.9.0.1", "10.9.0.2"


def socat_exchange(text, port, wait=True):
    """Sends text to the board's port from the namespace; what came back."""
    args = ["socat", "-T", "30", "-", f"UDP:{BOARD}:{port}"]
    if not wait:
        args = ["socat", "-u", "-", f"UDP:{BOARD}:{port}"]
    return net.run(*args, input=text, check=False, timeout=hostnet.PATIENCE).stdout


tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "eth1.pcap")
try:
    with hostnet.Netns("udp") as net:
        tap = net.tap(addr=f"{HOST}/24")
        clock = hostnet.BoardClock(net, pcap, BOARD)
        cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "40000000000",
                      "--append", "board=qvlyn-g udp_peer=1 udp_sockets", "--nic", f"eth1=tap:{tap}",
                      "--pcap", f"eth1={pcap}")
        proc = net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run = hostnet.RunnerConsole(proc, 300)
        console, replies = run.console, []
        try:
            for line in run:
                if line.endswith("udp_sockets: peer ready"):
                    check(clock.reachable(), "the board answers a ping")
                    replies.append(socat_exchange("hello zavik\n", 7))
                    replies.append(socat_exchange("second datagram\n", 7))
                    socat_exchange("nobody listens\n", 9, wait=False)
                    # The board's answer to it is in its capture before it is told to end.
                    hostnet.wait_capture(pcap, hostnet.icmp_error(BOARD, 3, 3))
                    socat_exchange("bye\n", 7, wait=False)
        finally:
            proc.kill()
            proc.wait(timeout=60)
        closing = run.closing
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test udp_sockets: ok" in console, "udp_sockets passed")
    check("udp_sockets: peer done" in console, "udp_sockets reached the end of the peer steps")
    check(replies[:1] == ["hello zavik\n"], f"socat read the first line back: {replies[:1]}")
    check(replies[1:2] == ["second datagram\n"], f"socat read the second line back: {replies[1:2]}")
    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-v", "icmp"], capture_output=True, text=True).stdout
    check(re.search(rf"{re.escape(BOARD)} > {re.escape(HOST)}: ICMP {re.escape(BOARD)} udp port 9 unreachable", out)
          is not None, f"the board's port unreachable for port 9 is in the capture:\n{out}")
    if failures:
        print("\n".join(console[-60:]))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

bootlib.finish()
