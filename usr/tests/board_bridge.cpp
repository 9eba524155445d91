// The bridge from user mode on a board with eth0 and eth1: bridges made by
// route netlink (link kind "bridge") and deleted by name through the socket
// ioctl, the refusals of enslaving (a bridge, a device with a master), of a
// multicast address and of an MTU above the smallest port, port numbers
// reused, and forwarding-database entries added and deleted by
// RTM_NEWNEIGH and RTM_DELNEIGH; multicast database entries added by hand
// (RTM_NEWMDB, RTM_DELMDB), announced to RTNLGRP_MDB and dumped.
#include <znl.h>

using namespace znl;

namespace {

int failures;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      printf("board_bridge: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                    \
    }                                                                \
  } while (0)

constexpr u16 RTM_DELLINK = 17, RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29;
constexpr u16 IFLA_ADDRESS = 1, IFLA_LINKINFO = 18, IFLA_INFO_KIND = 1;
constexpr u16 NDA_LLADDR = 2;
constexpr u8 PF_BRIDGE = 7, NUD_NOARP = 0x40;
constexpr u32 IFF_UP = 1;
constexpr unsigned long SIOCBRDELBR = 0x89a1, SIOCBRADDIF = 0x89a2;
constexpr int AF_INET = 2, SOCK_DGRAM = 1;

struct ndmsg {
  u8 family, pad1;
  u16 pad2;
  int ifindex;
  u16 state;
  u8 flags, type;
};

alignas(4) u8 rbuf[8192];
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

int ifindex_of(const char *name) {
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
  // IFLA_LINKINFO holding IFLA_INFO_KIND "bridge".
  u8 info[12] = {};
  nlattr kind = {4 + 7, IFLA_INFO_KIND};
  for (int i = 0; i < 4; i++)
    info[i] = reinterpret_cast<const u8 *>(&kind)[i];
  for (int i = 0; i < 7; i++)
    info[4 + i] = static_cast<u8>("bridge"[i]);
  m.attr(IFLA_LINKINFO, info, sizeof(info));
  return ask(m);
}

// RTM_SETLINK on index with one u32 attribute (or none when type is 0) and flags.
int set_link(int index, u16 type, u32 value, u32 flags = 0, u32 change = 0) {
  msg m(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = index;
  ifm.ifi_flags = flags;
  ifm.ifi_change = change;
  m.put(&ifm, sizeof(ifm));
  if (type)
    m.attr_u32(type, value);
  return ask(m);
}

int set_master(int index, int master) { return set_link(index, IFLA_MASTER, u32(master)); }

int set_address(int index, const u8 (&addr)[6]) {
  msg m(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = index;
  m.put(&ifm, sizeof(ifm));
  m.attr(IFLA_ADDRESS, addr, 6);
  return ask(m);
}

int del_link(int index) {
  msg m(RTM_DELLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = index;
  m.put(&ifm, sizeof(ifm));
  return ask(m);
}

int neigh(u16 type, u16 flags, int port, const u8 (&addr)[6]) {
  msg m(type, u16(NLM_F_REQUEST | flags));
  ndmsg ndm = {};
  ndm.family = PF_BRIDGE;
  ndm.ifindex = port;
  ndm.state = NUD_NOARP;
  m.put(&ndm, sizeof(ndm));
  m.attr(NDA_LLADDR, addr, 6);
  return ask(m);
}

// Attaches the device of index port to the bridge through the bridge's ioctl.
int add_if(const char *bridge, int port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  struct {
    char name[16];
    int ifindex;
    u8 pad[12];
  } ifr = {};
  for (int i = 0; bridge[i] && i < 15; i++)
    ifr.name[i] = bridge[i];
  ifr.ifindex = port;
  long r = zu_syscall(NR_ioctl, fd, long(SIOCBRADDIF), long(&ifr));
  close(int(fd));
  return int(r);
}

int del_bridge_by_name(const char *name) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  char buf[16] = {};
  for (int i = 0; name[i] && i < 15; i++)
    buf[i] = name[i];
  long r = zu_syscall(NR_ioctl, fd, long(SIOCBRDELBR), long(buf));
  close(int(fd));
  return int(r);
}

// How many kernel log records contain text.
int kmsg_count(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | 0x80);
  int count = 0;
  size_t n = strlen(text);
  for (long got; fd >= 0 && (got = read(int(fd), rec, sizeof(rec))) > 0;)
    for (long i = 0; i + long(n) <= got; i++)
      if (!strncmp(rec + i, text, n)) {
        count++;
        break;
      }
  close(int(fd));
  return count;
}

void refusals(int br0, int br1, int eth0) {
  // A bridge is no port; nor is a device that has a master.
  CHECK(set_master(br1, br0) == -ELOOP);
  CHECK(set_master(eth0, br0) == 0);
  // (Route netlink moves a port from master to master; the ioctl does not.)
  CHECK(add_if("br1", eth0) == -EBUSY);
  CHECK(add_if("br1", br0) == -ELOOP);
  const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  CHECK(set_address(br0, group) == -EADDRNOTAVAIL);
  // The bridge's MTU stays at or below its smallest port's.
  CHECK(set_link(br0, IFLA_MTU, 1600) == -EINVAL);
  CHECK(set_link(br0, IFLA_MTU, 1400) == 0);
}

void port_numbers(int br0, int eth0, int eth1) {
  // eth0 is port 1; eth1 takes 2; eth0 leaves and comes back as 1.
  CHECK(set_master(eth1, br0) == 0);
  CHECK(kmsg_count("br0: port 2(eth1) entered blocking state") == 1);
  CHECK(set_master(eth0, 0) == 0);
  CHECK(set_master(eth0, br0) == 0);
  CHECK(kmsg_count("br0: port 1(eth0) entered blocking state") == 2);
  CHECK(kmsg_count("br0: port 3(eth0)") == 0);
}

void fdb_entries(int eth0) {
  const u8 a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, b[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
  CHECK(neigh(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, eth0, a) == 0);
  CHECK(neigh(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, eth0, a) == -EEXIST);
  CHECK(neigh(RTM_NEWNEIGH, NLM_F_CREATE, eth0, a) == 0);  // a replace without the exclusive flag
  CHECK(neigh(RTM_NEWNEIGH, 0, eth0, b) == -ENOENT);
  CHECK(neigh(RTM_DELNEIGH, 0, eth0, a) == 0);
  CHECK(neigh(RTM_DELNEIGH, 0, eth0, a) == -ENOENT);
}

constexpr u16 RTM_NEWMDB = 84, RTM_DELMDB = 85, RTM_GETMDB = 86;
constexpr u32 RTNLGRP_MDB = 26;

struct br_mdb_entry {
  u32 ifindex;
  u8 state, flags;
  u16 vid;
  u8 addr[16];
  u16 proto;  // network order
  u16 pad;
};

void copy(void *to, const void *from, int n) {
  for (int i = 0; i < n; i++)
    static_cast<u8 *>(to)[i] = static_cast<const u8 *>(from)[i];
}
bool same(const u8 *a, const u8 *b, int n) {
  for (int i = 0; i < n; i++)
    if (a[i] != b[i])
      return false;
  return true;
}

int mdb(u16 type, int br, int port, const u8 *addr, u16 proto, u8 state = 1) {
  msg m(type, NLM_F_REQUEST);
  u32 bpm[2] = {u32(PF_BRIDGE) << 24, u32(br)};  // family (first byte), the bridge's index
  m.put(bpm, sizeof(bpm));
  br_mdb_entry e = {};
  e.ifindex = u32(port);
  e.state = state;
  copy(e.addr, addr, proto == 0x0800 ? 4 : 16);
  e.proto = proto;  // big-endian host
  m.attr(1, &e, sizeof(e));  // MDBA_SET_ENTRY
  return ask(m);
}

// Notifications queued on the listener: how many of type for group g.
int mdb_notes(long listener, u16 type, const u8 *g) {
  int count = 0;
  for (long n; (n = recv(listener, rbuf, sizeof(rbuf), MSG_DONTWAIT)) > 0;)
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      // header, br_port_msg, MDBA_MDB, MDBA_MDB_ENTRY, MDBA_MDB_ENTRY_INFO, record
      const u8 *rec = rbuf + off + 16 + 8 + 12;
      if (h->nlmsg_type == type && h->nlmsg_len >= 16 + 8 + 12 + 28 && same(rec + 8, g, 4))
        count++;
      off += align4(h->nlmsg_len);
    }
  return count;
}

// Whether a dump of the bridge shows group g on port.
bool mdb_dumped(int br, int port, const u8 *g) {
  msg m(RTM_GETMDB, NLM_F_REQUEST | NLM_F_DUMP);
  u32 bpm[2] = {u32(PF_BRIDGE) << 24, 0};
  m.put(bpm, sizeof(bpm));
  if (send(nl, m.buf, m.len) < 0)
    return false;
  bool found = false;
  for (bool done = false; !done;) {
    long n = recv(nl, rbuf, sizeof(rbuf));
    if (n <= 0)
      break;
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
        done = true;
      if (h->nlmsg_type == RTM_GETMDB && reinterpret_cast<const u32 *>(h + 1)[1] == u32(br)) {
        // MDBA_MDB { MDBA_MDB_ENTRY { MDBA_MDB_ENTRY_INFO { record, timer } } }
        const u8 *rec = rbuf + off + 16 + 8 + 12;
        u32 ifindex;
        copy(&ifindex, rec, 4);
        if (h->nlmsg_len >= 16 + 8 + 12 + 28 && ifindex == u32(port) && same(rec + 8, g, 4))
          found = true;
      }
      off += align4(h->nlmsg_len);
    }
  }
  return found;
}

// The board's ports have no carrier here: eth0 stays in STP state disabled,
// where memberships can be neither added nor deleted. Bad records are refused
// before the port is looked at.
void mdb_entries(int br0, int eth0) {
  long listener = socket(NETLINK_ROUTE);
  CHECK(listener >= 0 && bind(listener, 0, 0) == 0);
  CHECK(setopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, int(RTNLGRP_MDB)) == 0);
  CHECK(set_link(br0, 0, 0, IFF_UP, IFF_UP) == 0);
  CHECK(set_link(eth0, 0, 0, IFF_UP, IFF_UP) == 0);
  const u8 g[4] = {239, 1, 1, 1}, ten[4] = {10, 0, 0, 1}, local[4] = {224, 0, 0, 5};
  const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  CHECK(mdb(RTM_NEWMDB, br0, eth0, ten, 0x0800) == -EINVAL);
  CHECK(mdb(RTM_NEWMDB, br0, eth0, local, 0x0800) == -EINVAL);
  CHECK(mdb(RTM_NEWMDB, br0, eth0, all_nodes, 0x86dd) == -EINVAL);
  CHECK(mdb(RTM_NEWMDB, br0, eth0, g, 0x0800, 2) == -EINVAL);  // state 2
  CHECK(kmsg_count("PF_BRIDGE: br_mdb_parse() with invalid entry") == 4);
  CHECK(mdb(RTM_NEWMDB, 0, eth0, g, 0x0800) == -EINVAL);
  CHECK(kmsg_count("PF_BRIDGE: br_mdb_parse() with invalid ifindex") == 1);
  CHECK(mdb(RTM_NEWMDB, 999, eth0, g, 0x0800) == -ENODEV);
  CHECK(mdb(RTM_NEWMDB, eth0, eth0, g, 0x0800) == -EOPNOTSUPP);
  CHECK(mdb(RTM_NEWMDB, br0, 999, g, 0x0800) == -ENODEV);
  // A valid record on the disabled port: refused, nothing announced or dumped.
  CHECK(mdb(RTM_NEWMDB, br0, eth0, g, 0x0800) == -EINVAL);
  CHECK(mdb(RTM_DELMDB, br0, eth0, g, 0x0800) == -EINVAL);
  CHECK(mdb_notes(listener, RTM_NEWMDB, g) == 0);
  CHECK(!mdb_dumped(br0, eth0, g));
  CHECK(set_link(eth0, 0, 0, 0, IFF_UP) == 0);
  CHECK(set_link(br0, 0, 0, 0, IFF_UP) == 0);
  close(int(listener));
}

void deletion(int br0, int br1) {
  CHECK(set_link(br0, 0, 0, IFF_UP, IFF_UP) == 0);
  CHECK(del_bridge_by_name("br0") == -EBUSY);
  CHECK(del_bridge_by_name("eth1") == -EPERM);
  CHECK(del_bridge_by_name("nosuch0") == -ENXIO);
  CHECK(set_link(br0, 0, 0, 0, IFF_UP) == 0);
  // A bridge that is down goes with its ports.
  CHECK(del_bridge_by_name("br0") == 0);
  CHECK(ifindex_of("br0") == 0);
  CHECK(del_link(br1) == 0);
}

}  // namespace

int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  if (nl < 0) {
    printf("board_bridge: FAILED: no route netlink socket\n");
    return 1;
  }
  int eth0 = ifindex_of("eth0"), eth1 = ifindex_of("eth1");
  CHECK(new_bridge("br0") == 0);
  CHECK(new_bridge("br1") == 0);
  CHECK(new_bridge("br1") == -EEXIST);
  int br0 = ifindex_of("br0"), br1 = ifindex_of("br1");
  CHECK(eth0 > 0 && eth1 > 0 && br0 > 0 && br1 > 0);
  if (failures)
    return 1;
  refusals(br0, br1, eth0);
  port_numbers(br0, eth0, eth1);
  fdb_entries(eth0);
  mdb_entries(br0, eth0);
  deletion(br0, br1);
  CHECK(ifindex_of("eth0") == eth0);
  if (failures)
    return 1;
  printf("board_bridge: ok\n");
  return 0;
}
