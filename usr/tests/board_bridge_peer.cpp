// The qvlyn-g board as a bridge between two host namespaces: br0 made by
// route netlink with eth0 and eth1 as its ports, all up. It prints br0's
// address; the host harness drives it over the console: "fdb" prints the
// forwarding database's entries (dumped over route netlink), "set WORDS"
// changes a bridge setting by route netlink ("stp BRIDGE 0|1", "fwd_delay
// BRIDGE TICKS", "filtering BRIDGE 0|1", "snooping BRIDGE 0|1", "querier
// BRIDGE 0|1", "vlan_add PORT VID FLAGS", "vlan_del PORT VID"), "up" brings
// the ports and br0 up when the command line held "bridge_peer_down" (so
// that spanning tree can be set first), "mdb" checks multicast database
// entries added and deleted by hand on eth0 (in VLANs 1 and 10 by then),
// "quit" ends the run.
#define ZU_PROGRAM "board_bridge_peer"
#include "board_common.h"

#include <znl.h>

using namespace znl;

namespace {

constexpr u16 RTM_NEWNEIGH = 28, RTM_GETNEIGH = 30;
constexpr u16 IFLA_ADDRESS = 1, IFLA_LINKINFO = 18, IFLA_INFO_KIND = 1, NDA_LLADDR = 2;
constexpr u16 RTM_DELLINK = 17, IFLA_AF_SPEC = 26, IFLA_INFO_DATA = 2, NLA_F_NESTED = 0x8000;
constexpr u16 IFLA_BR_FORWARD_DELAY = 1, IFLA_BR_STP_STATE = 5, IFLA_BR_VLAN_FILTERING = 7, IFLA_BRIDGE_VLAN_INFO = 2,
              IFLA_BR_MCAST_SNOOPING = 23, IFLA_BR_MCAST_QUERIER = 25;
constexpr u8 PF_BRIDGE = 7;
constexpr u32 IFF_UP = 1;

struct ndmsg {
  u8 family, pad1;
  u16 pad2;
  int ifindex;
  u16 state;
  u8 flags, type;
};

alignas(4) u8 rbuf[16384];
long nl;

int ask(msg &m) {
  m.hdr()->nlmsg_flags |= NLM_F_ACK;
  if (send(nl, m.buf, m.len) < 0)
    return -1001;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 20 || h->nlmsg_type != NLMSG_ERROR)
    return -1000;
  return error_of(h);
}

// The link message of name in rbuf; its index, or 0.
int get_link(const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  if (send(nl, m.buf, m.len) < 0)
    return 0;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  return n > 32 && h->nlmsg_type == RTM_NEWLINK ? reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_index : 0;
}

int new_bridge(const char *name) {
  msg m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  u8 info[12] = {};
  nlattr kind = {4 + 7, IFLA_INFO_KIND};
  __builtin_memcpy(info, &kind, 4);
  __builtin_memcpy(info + 4, "bridge", 7);
  m.attr(IFLA_LINKINFO, info, sizeof(info));
  return ask(m);
}

int set_link(int index, int master, bool up) {
  msg m(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = index;
  ifm.ifi_flags = ifm.ifi_change = up ? IFF_UP : 0;
  m.put(&ifm, sizeof(ifm));
  if (master)
    m.attr_u32(IFLA_MASTER, u32(master));
  return ask(m);
}

void print_mac(const char *what, const u8 *a, const char *rest) {
  printf("board_bridge_peer: %s %02x:%02x:%02x:%02x:%02x:%02x%s\n", what, a[0], a[1], a[2], a[3], a[4], a[5], rest);
}

// Every entry of the bridge family's forwarding-database dump.
void print_fdb() {
  msg m(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  ndmsg ndm = {};
  ndm.family = PF_BRIDGE;
  m.put(&ndm, sizeof(ndm));
  CHECK(send(nl, m.buf, m.len) == long(m.len));
  for (bool done = false; !done;) {
    long n = recv(nl, rbuf, sizeof(rbuf));
    if (n <= 0)
      break;
    for (long off = 0; off + 16 <= n; off += align4(reinterpret_cast<const nlmsghdr *>(rbuf + off)->nlmsg_len)) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < 16) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWNEIGH)
        continue;
      auto *nd = reinterpret_cast<const ndmsg *>(h + 1);
      const nlattr *a = find_attr(reinterpret_cast<const u8 *>(h) + 28, long(h->nlmsg_len) - 28, NDA_LLADDR);
      if (!a)
        continue;
      char rest[48];
      snprintf(rest, sizeof(rest), " dev %d state 0x%x", nd->ifindex, nd->state);
      print_mac("fdb", static_cast<const u8 *>(attr_data(a)), rest);
    }
  }
  printf("board_bridge_peer: fdb end\n");
}

u32 nest_begin(msg &m, u16 type) {
  u32 at = m.len;
  nlattr a = {4, u16(type | NLA_F_NESTED)};
  m.put(&a, 4);
  return at;
}
void nest_end(msg &m, u32 at) { reinterpret_cast<nlattr *>(m.buf + at)->nla_len = u16(m.len - at); }

long number(const char *s) {
  long v = 0;
  for (; *s >= '0' && *s <= '9'; s++)
    v = v * 10 + (*s - '0');
  return v;
}

// One "set" command: its netlink result.
int configure(char *text) {
  char *w[4] = {};
  int n = 0;
  for (char *p = text; *p && n < 4;) {
    while (*p == ' ')
      *p++ = 0;
    if (*p)
      w[n++] = p;
    while (*p && *p != ' ')
      p++;
  }
  if (n < 3)
    return -22;
  int dev = get_link(w[1]);
  if (!dev)
    return -19;
  if (!strcmp(w[0], "vlan_add") || !strcmp(w[0], "vlan_del")) {
    bool add = w[0][5] == 'a';
    msg m(add ? RTM_SETLINK : RTM_DELLINK, NLM_F_REQUEST);
    ifinfomsg ifm = {};
    ifm.ifi_family = PF_BRIDGE;
    ifm.ifi_index = dev;
    m.put(&ifm, sizeof(ifm));
    u32 af = nest_begin(m, IFLA_AF_SPEC);
    const u16 info[2] = {u16(add && n > 3 ? number(w[3]) : 0), u16(number(w[2]))};
    m.attr(IFLA_BRIDGE_VLAN_INFO, info, 4);
    nest_end(m, af);
    return ask(m);
  }
  msg m(RTM_NEWLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = dev;
  m.put(&ifm, sizeof(ifm));
  u32 li = nest_begin(m, IFLA_LINKINFO);
  m.attr_str(IFLA_INFO_KIND, "bridge");
  u32 d = nest_begin(m, IFLA_INFO_DATA);
  if (!strcmp(w[0], "stp")) {
    m.attr_u32(IFLA_BR_STP_STATE, u32(number(w[2])));
  } else if (!strcmp(w[0], "fwd_delay")) {
    m.attr_u32(IFLA_BR_FORWARD_DELAY, u32(number(w[2])));
  } else if (!strcmp(w[0], "filtering") || !strcmp(w[0], "snooping") || !strcmp(w[0], "querier")) {
    u8 on = u8(number(w[2]));
    m.attr(w[0][0] == 'f' ? IFLA_BR_VLAN_FILTERING : w[0][0] == 's' ? IFLA_BR_MCAST_SNOOPING : IFLA_BR_MCAST_QUERIER,
           &on, 1);
  } else {
    return -22;
  }
  nest_end(m, d);
  nest_end(m, li);
  return ask(m);
}

// Whether the kernel command line holds word.
bool cmdline_has(const char *word) {
  static char line[512];
  long fd = open("/proc/cmdline", O_RDONLY);
  long n = fd < 0 ? 0 : read(int(fd), line, sizeof(line) - 1);
  close(int(fd));
  line[n > 0 ? n : 0] = 0;
  size_t len = strlen(word);
  for (long i = 0; i + long(len) <= n; i++)
    if (!strncmp(line + i, word, len))
      return true;
  return false;
}

constexpr u16 RTM_NEWMDB = 84, RTM_DELMDB = 85;
constexpr int RTNLGRP_MDB = 26;

struct br_mdb_entry {
  u32 ifindex;
  u8 state, flags;
  u16 vid;
  u8 addr[16];
  u16 proto;  // network order
  u16 pad;
};

// A "set" command from the program itself.
int ctl(const char *text) {
  char words[80];
  snprintf(words, sizeof(words), "%s", text);
  return configure(words);
}

int mdb(u16 type, int br, int port, const u8 *addr, u16 proto) {
  msg m(type, NLM_F_REQUEST);
  u32 bpm[2] = {u32(PF_BRIDGE) << 24, u32(br)};  // family (first byte), the bridge's index
  m.put(bpm, sizeof(bpm));
  br_mdb_entry e = {};
  e.ifindex = u32(port);
  e.state = 1;  // permanent
  for (int i = 0; i < (proto == 0x0800 ? 4 : 16); i++)
    e.addr[i] = addr[i];
  e.proto = proto;  // big-endian host
  m.attr(1, &e, sizeof(e));  // MDBA_SET_ENTRY
  return ask(m);
}

// Notifications of type waiting on the listener; the VIDs they carry in vids.
int mdb_notes(long listener, u16 type, u32 *vids) {
  int count = 0;
  for (long n; (n = recv(listener, rbuf, sizeof(rbuf), MSG_DONTWAIT)) > 0;)
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      // header, br_port_msg, MDBA_MDB, MDBA_MDB_ENTRY, MDBA_MDB_ENTRY_INFO, record
      const u8 *rec = rbuf + off + 16 + 8 + 12;
      if (h->nlmsg_type == type && h->nlmsg_len >= 16 + 8 + 12 + 28 && rec[8] == 239) {
        *vids |= 1u << ((rec[6] << 8 | rec[7]) & 31);
        count++;
      }
      off += align4(h->nlmsg_len);
    }
  return count;
}

void mdb_checks(int br0, int eth0) {
  long listener = socket(NETLINK_ROUTE);
  CHECK(listener >= 0 && bind(listener, 0, 0) == 0);
  CHECK(setopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_MDB) == 0);
  const u8 g[4] = {239, 1, 1, 1}, ten[4] = {10, 0, 0, 1};
  const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  u32 vids = 0;
  // VID 0 on a filtering bridge: one entry per VLAN of the port (1 and 10).
  CHECK(mdb(RTM_NEWMDB, br0, eth0, g, 0x0800) == 0);
  CHECK(mdb_notes(listener, RTM_NEWMDB, &vids) == 2);
  CHECK(vids == ((1u << 1) | (1u << 10)));
  CHECK(mdb(RTM_NEWMDB, br0, eth0, g, 0x0800) == -EEXIST);
  CHECK(mdb(RTM_NEWMDB, br0, eth0, all_nodes, 0x86dd) == -EINVAL);
  CHECK(mdb(RTM_NEWMDB, br0, eth0, ten, 0x0800) == -EINVAL);
  vids = 0;
  CHECK(mdb(RTM_DELMDB, br0, eth0, g, 0x0800) == 0);
  CHECK(mdb_notes(listener, RTM_DELMDB, &vids) == 2);
  CHECK(mdb(RTM_DELMDB, br0, eth0, g, 0x0800) == -EINVAL);
  CHECK(ctl("snooping br0 0") == 0);
  CHECK(mdb(RTM_NEWMDB, br0, eth0, g, 0x0800) == -EINVAL);
  CHECK(ctl("snooping br0 1") == 0);
  close(int(listener));
}

bool ports_up(int eth0, int eth1, int br0) {
  return set_link(eth0, 0, true) == 0 && set_link(eth1, 0, true) == 0 && set_link(br0, 0, true) == 0;
}

}  // namespace

int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  CHECK(nl >= 0);
  int eth0 = get_link("eth0"), eth1 = get_link("eth1");
  CHECK(eth0 > 0 && eth1 > 0);
  CHECK(new_bridge("br0") == 0);
  int br0 = get_link("br0");
  CHECK(br0 > 0);
  bool down = cmdline_has("bridge_peer_down");
  CHECK(set_link(eth0, br0, false) == 0);
  CHECK(set_link(eth1, br0, false) == 0);
  if (!down)
    CHECK(ports_up(eth0, eth1, br0));
  CHECK(get_link("br0") == br0);
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  const nlattr *addr = link_attr(h, IFLA_ADDRESS);
  CHECK(addr != nullptr);
  if (failures)
    return 1;
  char rest[32];
  snprintf(rest, sizeof(rest), " eth0 %d eth1 %d", eth0, eth1);
  print_mac("mac", static_cast<const u8 *>(attr_data(addr)), rest);
  printf("board_bridge_peer: ready\n");
  char cmd[80];
  while (read_line(cmd, sizeof(cmd))) {
    if (!strcmp(cmd, "fdb")) {
      print_fdb();
    } else if (!strcmp(cmd, "up")) {
      CHECK(ports_up(eth0, eth1, br0));
      printf("board_bridge_peer: up\n");
    } else if (!strncmp(cmd, "set ", 4)) {
      char words[80];
      snprintf(words, sizeof(words), "%s", cmd + 4);
      printf("board_bridge_peer: set %s: %d\n", cmd + 4, configure(words));
    }
    else if (!strcmp(cmd, "mdb")) {
      int before = failures;
      mdb_checks(br0, eth0);
      printf("board_bridge_peer: mdb %s\n", failures == before ? "ok" : "failed");
    } else if (!strcmp(cmd, "quit"))
      break;
  }
  if (!failures)
    printf("board_bridge_peer: ok\n");
  return failures ? 1 : 0;
}
