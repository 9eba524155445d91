#!/usr/bin/env python3
"""IGMP on the qvlyn board's eth0 (10.9.1.1) with a host peer on a tap device
(10.9.1.2) in a network namespace this test makes and removes.

The user program igmp_memberships runs with igmp_peer=1 and obeys commands
sent to its UDP port 7 (join or leave a group, set
igmp_link_local_mcast_reports or force_igmp_version, read /proc/net/igmp or
/proc/net/dev_mcast). The emulator captures the port in virtual time, and
each step's window is in the board's time (the stamp of its answer to a
ping, or of a query's arrival); a step lasts until the board's clock has
passed its end, and a command waits for the board's answer however long the
host takes. A scapy peer sends the queries:
- a join draws an IGMPv3 report to 224.0.0.22 with router alert and TTL 1
  holding a to-exclude record for the group;
- with igmp_link_local_mcast_reports 0, joining 224.0.0.251 sends nothing
  about that group, though /proc/net/dev_mcast holds its address;
- an IGMPv3 general query that lists a source draws no current-state
  report, and the same query without sources does;
- leaving a group joined with one source, by dropping that source or by
  leaving the group, blocks the source in exactly robustness (2) state-change
  reports; leaving a group joined without sources changes it to include in
  exactly 2 reports and blocks nothing;
- a group one socket joined blocking the host, which a second socket then
  joins for the host alone (MCAST_JOIN_SOURCE_GROUP), stays in exclude mode
  and allows the host in exactly 2 reports, blocking it in none;
- an IGMPv2 query (8 bytes, code 100) draws an IGMPv2 report for the group
  within 10 s, and /proc/net/igmp then shows querier V2 on eth0;
- leaving that group then sends one IGMPv2 leave to 224.0.0.2;
- with force_igmp_version 1 on eth0 a join is reported as IGMPv1 and its
  leave sends nothing.

Without root, ip, ping or python3-scapy the test skips with a line
saying why.

usage: igmp_boot.py EMULATOR TEST_ELF"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip", "ping")
hostnet.require_scapy()

BOARD, HOST = "10.9.1.1", "10.9.1.2"
GROUP, GROUP2 = "239.1.2.3", "239.1.2.4"
SGROUP, SGROUP2, XGROUP, BGROUP = "239.1.2.5", "239.1.2.6", "239.1.2.7", "239.1.2.8"


# The command sender: each line of its input goes to the board's port 7 in
# one datagram; it prints the answer (a JSON string, "" if none came).
COMMANDER = f"""
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("{BOARD}", 7))
s.settimeout({hostnet.PATIENCE})
print("ready", flush=True)
for line in sys.stdin:
    s.send(line.encode())
    try:
        answer = s.recv(65536).decode("latin-1")
    except OSError:
        answer = ""
    print(json.dumps(answer), flush=True)
"""


def command(text):
    """Sends one command line to the board's port 7; its answer, however
    long the board takes to give it."""
    commander.stdin.write(text + "\n")
    commander.stdin.flush()
    line = commander.stdout.readline()
    return json.loads(line) if line else ""


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def igmp(data):
    return data[:2] + struct.pack("!H", csum(data)) + data[4:]


def v3_query(code, sources):
    body = struct.pack("!BBH4sBBH", 0x11, code, 0, bytes(4), 0x02, 125, len(sources))
    return igmp(body + b"".join(bytes(map(int, s.split("."))) for s in sources))


# The query sender: one IGMP payload in hex per line, sent to 224.0.0.1 with
# router alert on the tap.
QUERIER = f"""
import sys
from scapy.all import Ether, IP, IPOption_Router_Alert, Raw, sendp
print("ready", flush=True)
for line in sys.stdin:
    p = Ether(dst="01:00:5e:00:00:01", src="02:00:00:00:00:09") / IP(src="{HOST}", dst="224.0.0.1", ttl=1, proto=2,
        options=[IPOption_Router_Alert()]) / Raw(bytes.fromhex(line.strip()))
    sendp(p, iface=sys.argv[1], verbose=0)
    print("sent", flush=True)
"""


def send_query(payload):
    """Sends a query; returns the board's time of its arrival, as the
    capture of its port stamps it."""
    querier.stdin.write(payload.hex() + "\n")
    querier.stdin.flush()
    hostnet.wait_line(querier.stdout, r"^sent$")
    clock.now()  # the ping's answer comes after the query's arrival
    stamps = [t for t, frame in hostnet.pcap_frames(pcap)
              if len(frame) >= 34 and frame[12:14] == b"\x08\x00" and frame[26:30] == bytes(map(int, HOST.split(".")))
              and frame[23] == 2 and frame[14 + (frame[14] & 15) * 4:][:len(payload)] == payload]
    check(stamps, f"the query {payload.hex()} is in the capture")
    return stamps[-1] if stamps else clock.now()


def board_igmp(pcap):
    """The board's IGMP messages in the capture: (time, dst, ttl, router
    alert, type, [(record type, group, sources)] or the group)."""
    out = []
    for t, frame in hostnet.pcap_frames(pcap):
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        src, dst = ".".join(map(str, ip[12:16])), ".".join(map(str, ip[16:20]))
        if src != BOARD or ip[9] != 2:
            continue
        msg = ip[ihl:]
        ra = ihl >= 24 and ip[20:24] == b"\x94\x04\x00\x00"
        if msg[0] == 0x22:
            recs, p = [], 8
            for _ in range(struct.unpack("!H", msg[6:8])[0]):
                rtype, _aux, nsrcs = struct.unpack("!BBH", msg[p:p + 4])
                srcs = tuple(".".join(map(str, msg[q:q + 4])) for q in range(p + 8, p + 8 + 4 * nsrcs, 4))
                recs.append((rtype, ".".join(map(str, msg[p + 4:p + 8])), srcs))
                p += 8 + 4 * nsrcs
            out.append((t, dst, ip[8], ra, 0x22, recs))
        else:
            out.append((t, dst, ip[8], ra, msg[0], ".".join(map(str, msg[4:8]))))
    return out


def between(msgs, t0, t1):
    return [m for m in msgs if t0 <= m[0] < t1]


def records(msgs, rtype, group):
    """The source lists of the v3 records of that type and group, one per record."""
    return [srcs for m in msgs if m[4] == 0x22 for t, g, srcs in m[5] if (t, g) == (rtype, group)]


tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "eth1.pcap")
marks, answers = {}, {}
try:
    with hostnet.Netns("igmp") as net:
        tap = net.tap(addr=f"{HOST}/24")
        clock = hostnet.BoardClock(net, pcap, BOARD)
        querier = net.python(QUERIER, tap)
        check(hostnet.wait_line(querier.stdout, r"^ready$") is not None, "the scapy peer started")
        commander = net.python(COMMANDER)
        check(hostnet.wait_line(commander.stdout, r"^ready$") is not None, "the command sender started")
        cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "80000000000",
                      "--append", "board=qvlyn-g igmp_peer=1 igmp_memberships", "--nic", f"eth1=tap:{tap}",
                      "--pcap", f"eth1={pcap}")
        proc = net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run = hostnet.RunnerConsole(proc, 400)
        console = run.console
        try:
            for line in run:
                if line.endswith("igmp: peer ready"):
                    check(clock.reachable(), "the board answers a ping")
                    marks["join"] = clock.now()
                    answers["join"] = command(f"join {GROUP}")
                    marks["llm"] = clock.wait_past(marks["join"] + 4)
                    answers["llm"] = command("llm 0") + command("join 224.0.0.251")
                    clock.wait_past(marks["llm"] + 3)
                    answers["dev_mcast"] = command("dev_mcast")
                    command("llm 1")
                    marks["sourced"] = clock.now()
                    t = send_query(v3_query(10, [HOST]))
                    marks["general"] = clock.wait_past(t + 3)
                    t = send_query(v3_query(10, []))
                    marks["sources"] = clock.wait_past(t + 3)
                    answers["sources"] = (command(f"sjoin {SGROUP} {HOST}") + command(f"sjoin {SGROUP2} {HOST}") +
                                          command(f"join {XGROUP}"))
                    answers["unblock"] = command(f"join {BGROUP}") + command(f"block {BGROUP} {HOST}")
                    # The joins' reports are out before the leaves.
                    marks["sleave"] = clock.wait_past(clock.now() + 2.5)
                    answers["sources"] += (command(f"sleave {SGROUP} {HOST}") + command(f"leave {SGROUP2}") +
                                           command(f"leave {XGROUP}"))
                    answers["unblock"] += command(f"gsjoin {BGROUP} {HOST}")
                    marks["v2"] = clock.wait_past(clock.now() + 3)
                    marks["v2_query"] = t = send_query(igmp(struct.pack("!BBH4s", 0x11, 100, 0, bytes(4))))
                    marks["end"] = clock.wait_past(t + 11)
                    answers["igmp"] = command("igmp")
                    # The host sent the last report: leaving says so to the routers.
                    marks["leave"] = clock.now()
                    answers["leave"] = command(f"leave {GROUP}")
                    # IGMPv1 forced: a join is reported in version 1, its leave is silent.
                    marks["v1"] = clock.wait_past(marks["leave"] + 1.5)
                    answers["v1"] = command("force 1") + command(f"join {GROUP2}")
                    clock.wait_past(marks["v1"] + 1.5)
                    answers["v1"] += command(f"leave {GROUP2}")
                    marks["v1_end"] = clock.wait_past(clock.now() + 1.5)
                    command("force 0")
                    command("bye")
        finally:
            proc.kill()
            proc.wait(timeout=60)
        closing = run.closing
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test igmp_memberships: ok" in console, "igmp_memberships passed")
    check("igmp: peer done" in console, "igmp_memberships reached the end of the peer steps")
    msgs = board_igmp(pcap) if marks.get("end") else []
    check(answers.get("join") == "ok\n" and answers.get("llm") == "ok\nok\n", f"the board's answers: {answers}")

    joined = [m for m in between(msgs, marks.get("join", 0), marks.get("llm", 0))
              if m[4] == 0x22 and any(r[:2] == (4, GROUP) for r in m[5])]
    check(joined, f"a to-exclude record for {GROUP} after the join:\n{msgs}")
    check(all(m[1] == "224.0.0.22" and m[2] == 1 and m[3] for m in joined),
          f"the join's reports go to 224.0.0.22 with TTL 1 and router alert: {joined}")

    llm = [m for m in between(msgs, marks.get("llm", 0), marks.get("sourced", 0))
           if m[1] == "224.0.0.251" or (m[4] == 0x22 and any(r[1] == "224.0.0.251" for r in m[5]))]
    check(not llm, f"nothing is reported about 224.0.0.251 with igmp_link_local_mcast_reports 0: {llm}")
    check(re.search(r"^\d+\s+eth0\s+\d+\s+\d+\s+01005e0000fb$", answers.get("dev_mcast", ""), re.M) is not None,
          f"eth0's link-layer filter admits 224.0.0.251:\n{answers.get('dev_mcast')}")

    def current_state(t0, t1):
        return [m for m in between(msgs, t0, t1) if m[4] == 0x22 and any(r[:2] == (2, GROUP) for r in m[5])]

    check(not current_state(marks.get("sourced", 0), marks.get("general", 0)),
          "a general query that lists sources draws no current-state report")
    check(current_state(marks.get("general", 0), marks.get("sources", 0)),
          f"a general query without sources draws a current-state report for {GROUP}:\n{msgs}")

    check(answers.get("sources") == "ok\n" * 6, f"the board's answers to the source joins and leaves: {answers}")
    left = [m for m in msgs if m[0] >= marks.get("sleave", float("inf"))]
    for g in (SGROUP, SGROUP2):
        check(records(left, 6, g) == [(HOST,)] * 2, f"leaving {g} blocks {HOST} in 2 reports: {records(left, 6, g)}\n"
              f"{between(msgs, marks.get('sleave', 0), marks.get('v2', 0))}")
    check(records(left, 3, XGROUP) == [()] * 2 and not records(left, 6, XGROUP),
          f"leaving {XGROUP} changes it to include in 2 reports, blocking nothing: {left}")
    check(answers.get("unblock") == "ok\n" * 3, f"the board's answers to the block and the source join: {answers}")
    unblocked = between(msgs, marks.get("sleave", 0), marks.get("v2", 0))
    check(records(unblocked, 5, BGROUP) == [(HOST,)] * 2 and not records(unblocked, 6, BGROUP) and
          not any(t in (3, 4) and g == BGROUP for m in unblocked if m[4] == 0x22 for t, g, _ in m[5]),
          f"a second socket joining {HOST} alone allows it for {BGROUP} in 2 reports, with no block or mode "
          f"change: {unblocked}")

    v2 = [m for m in between(msgs, marks.get("v2_query", 0), marks.get("v2_query", 0) + 10.5)
          if m[4] == 0x16 and m[5] == GROUP]
    check(v2 and v2[0][1] == GROUP and v2[0][2] == 1 and v2[0][3],
          f"an IGMPv2 report for {GROUP} within 10 s of the IGMPv2 query:\n{msgs}")
    check(re.search(r"^\d+\teth0\s*:\s+\d+\s+V2$", answers.get("igmp", ""), re.M) is not None,
          f"/proc/net/igmp shows querier V2 on eth0:\n{answers.get('igmp')}")
    leaves = [m for m in between(msgs, marks.get("leave", 0), marks.get("v1", 0)) if m[4] == 0x17]
    check(answers.get("leave") == "ok\n" and [(m[1], m[5]) for m in leaves] == [("224.0.0.2", GROUP)],
          f"one IGMPv2 leave for {GROUP} to 224.0.0.2: {leaves}")
    v1 = between(msgs, marks.get("v1", 0), marks.get("v1_end", 0))
    check(answers.get("v1") == "ok\nok\nok\n" and any(m[4] == 0x12 and m[5] == GROUP2 for m in v1),
          f"with force_igmp_version 1 the join of {GROUP2} is an IGMPv1 report: {v1}")
    check(not any(m[4] == 0x17 for m in v1), f"with force_igmp_version 1 no leave is sent: {v1}")
    if failures:
        print("\n".join(console[-60:]))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

bootlib.finish()
