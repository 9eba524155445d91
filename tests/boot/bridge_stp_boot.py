#!/usr/bin/env python3
"""The qvlyn-g board's spanning tree against a host bridge that loops it.

Both board ports' cables end in one namespace with a host bridge (priority
4096; forward delay 4 s). The board program board_bridge_peer makes br0 with
eth0 and eth1, and before the ports come up sets a forward delay of 4 s and
switches spanning tree on by route netlink; with
no "/sbin/bridge-stp" in the image the kernel runs it. The host bridge's own
spanning tree stays off until the board has sent a configuration BPDU naming
itself (while it is its own root; a host bridge sending first could make the
board never send one, a race between the two clocks), then it goes on and
the host bridge becomes the root. "%s: port %u(%s) entered %s state" shows
one port going through listening and learning to forwarding and the other
ending blocking, and tshark decodes the board's BPDUs on the host side. The
test makes and removes both namespaces.

Without root (or without ip, tcpdump or tshark) the test skips with a line
saying why.

usage: bridge_stp_boot.py EMULATOR TEST_ELF"""
import os
import re
import subprocess
import sys
from contextlib import ExitStack

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespaces and tap devices")
bootlib.require_tool("ip", "tcpdump", "tshark")

STATE = re.compile(r"br0: port (\d+)\((eth\d)\) entered (\w+) state")


def last_states(lines):
    states = {}
    for l in lines:
        m = STATE.search(l)
        if m:
            states.setdefault(m.group(2), []).append(m.group(3))
    return states


tmp = bootlib.scratch()
with ExitStack() as stack:
    NS_E, NS_C = (stack.enter_context(hostnet.Netns(t)) for t in ("ste", "stc"))
    NS_C.run("ip", "link", "add", "hb", "type", "bridge", "stp_state", "0", "priority", "4096", "forward_delay",
             "400", "hello_time", "200")
    taps, ends = {}, {}
    for side in ("a", "b"):
        taps[side], ends[side] = NS_E.cable(NS_C, side)
        NS_C.run("ip", "link", "set", ends[side], "master", "hb")
    NS_C.run("ip", "link", "set", "hb", "up")
    pcap = os.path.join(tmp, "c.pcap")
    dump = NS_C.tcpdump(ends["a"], pcap)

    cmd = NS_E.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0",
                   "--max-insns", "400000000000", "--append", "board=qvlyn-g board_bridge_peer bridge_peer_down",
                   "--nic", f"eth1=tap:{taps['a']}", "--nic", f"eth0=tap:{taps['b']}")
    board = stack.enter_context(bootlib.BoardConsole(
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)))
    check(board.wait("board_bridge_peer: ready"), "the board program made br0")
    mac_line = board.wait("board_bridge_peer: mac ")
    br_mac = mac_line.split()[2] if mac_line else ""
    for ctl in ("fwd_delay br0 400", "stp br0 1"):
        board.tell("set " + ctl)
        check(board.wait(f"board_bridge_peer: set {ctl}: 0"), f"the board took: {ctl}")
    board.tell("up")
    check(board.wait("board_bridge_peer: up"), "the ports came up")
    # A configuration BPDU (LLC 42 42 03, protocol 0, version 0, type 0)
    # whose root identifier holds br0's address.
    own_bpdu = re.compile(rb"\x42\x42\x03\x00\x00\x00\x00.{3}" + re.escape(bytes.fromhex(br_mac.replace(":", ""))),
                          re.S)
    check(hostnet.wait_capture(pcap, lambda f: own_bpdu.search(f) is not None, timeout=120),
          "the board sent a configuration BPDU as its own root")
    NS_C.run("ip", "link", "set", "hb", "type", "bridge", "stp_state", "1")

    def settled():
        s = last_states(board.lines)
        ends_ = sorted(v[-1] for v in s.values())
        return len(s) == 2 and ends_ == ["blocking", "forwarding"]

    check(hostnet.wait_until(settled, timeout=120), f"one port forwards, one blocks: {last_states(board.lines)}")
    states = last_states(board.lines)
    fwd = [v for v in states.values() if v and v[-1] == "forwarding"]
    check(fwd and fwd[0][-3:] == ["listening", "learning", "forwarding"],
          f"the forwarding port went through listening and learning: {states}")
    # Blocking holds: the host's BPDUs keep the port there.
    board.tell("fdb")
    check(board.wait("board_bridge_peer: fdb end"), "the board still answers")
    check(settled(), f"the blocked port stays blocking: {last_states(board.lines)}")

    board.tell("quit")
    check(board.wait("test board_bridge_peer: ok", timeout=60), "board_bridge_peer passed")
    NS_C.drain(dump, ends["a"], pcap)
    rows = NS_C.run("tshark", "-r", pcap, "-Y", "stp", "-T", "fields", "-e", "eth.src", "-e", "stp.type",
                    "-e", "stp.bridge.hw", check=False).stdout.splitlines()
    rows = [r.split("\t") for r in rows if r.strip()]
    host_end = NS_C.run("cat", f"/sys/class/net/{ends['a']}/address").stdout.strip()
    from_board = [r for r in rows if r[0] != host_end]
    check(from_board, f"tshark decoded BPDUs from the board: {rows[:8]}")
    check(any(len(r) > 2 and r[2] == br_mac for r in from_board),
          f"a configuration BPDU names br0 ({br_mac}) as its bridge: {from_board[:6]}")
    if failures:
        print("\n".join(board.lines[-80:]))

bootlib.finish()
