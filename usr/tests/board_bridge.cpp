// The bridge from user mode on a board with eth0 and eth1: bridges made by
// route netlink (link kind "bridge") and deleted by name through the socket
// ioctl, the refusals of enslaving (a bridge, a device with a master), of a
// multicast address and of an MTU above the smallest port, port numbers
// reused, and forwarding-database entries added and deleted by
// RTM_NEWNEIGH and RTM_DELNEIGH; the bridge ioctls (device-less and the
// bridge device's old-style commands), bridge and port attributes and VLAN
// ranges by route netlink, the bridge's sysfs files; multicast database
// entries added by hand (RTM_NEWMDB, RTM_DELMDB), announced to RTNLGRP_MDB
// and dumped.
#define ZU_PROGRAM "board_bridge"
#include <znl.h>
#include "board_common.h"

using namespace znl;

namespace {

constexpr u16 RTM_DELLINK = 17, RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29;
constexpr u16 IFLA_ADDRESS = 1, IFLA_LINKINFO = 18, IFLA_INFO_KIND = 1;
constexpr u16 NDA_LLADDR = 2;
constexpr u8 PF_BRIDGE = 7, NUD_NOARP = 0x40;
constexpr u32 IFF_UP = 1;
constexpr unsigned long SIOCGIFBR = 0x8940, SIOCBRADDBR = 0x89a0, SIOCBRDELBR = 0x89a1, SIOCBRADDIF = 0x89a2,
                        SIOCBRDELIF = 0x89a3, SIOCDEVPRIVATE = 0x89f0;
constexpr u16 IFLA_PROTINFO = 12, IFLA_AF_SPEC = 26, IFLA_INFO_DATA = 2, NLA_F_NESTED = 0x8000;
constexpr u16 IFLA_BR_STP_STATE = 5, IFLA_BR_GROUP_FWD_MASK = 9, IFLA_BR_GROUP_ADDR = 20;
constexpr u16 IFLA_BRPORT_STATE = 1, IFLA_BRIDGE_VLAN_INFO = 2;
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

// An ioctl on a fresh socket.
long sock_ioctl(unsigned long request, void *arg) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  long r = zu_syscall(NR_ioctl, fd, long(request), long(arg));
  close(int(fd));
  return r;
}

// The bridge device's old-style command with its three arguments.
long bridge_cmd(const char *bridge, u32 cmd, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
  u32 args[4] = {cmd, a1, a2, a3};
  struct {
    char name[16];
    void *data;
    u8 pad[12];
  } ifr = {};
  for (int i = 0; bridge[i] && i < 15; i++)
    ifr.name[i] = bridge[i];
  ifr.data = args;
  return sock_ioctl(SIOCDEVPRIVATE, &ifr);
}

long del_if(const char *bridge, int port) {
  struct {
    char name[16];
    int ifindex;
    u8 pad[12];
  } ifr = {};
  for (int i = 0; bridge[i] && i < 15; i++)
    ifr.name[i] = bridge[i];
  ifr.ifindex = port;
  return sock_ioctl(SIOCBRDELIF, &ifr);
}

u32 nest_begin(msg &m, u16 type) {
  u32 at = m.len;
  nlattr a = {4, u16(type | NLA_F_NESTED)};
  m.put(&a, 4);
  return at;
}
void nest_end(msg &m, u32 at) { reinterpret_cast<nlattr *>(m.buf + at)->nla_len = u16(m.len - at); }

// RTM_NEWLINK changing one attribute of the bridge's link-info data.
int bridge_attr(int br, u16 type, const void *data, u16 n) {
  msg m(RTM_NEWLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = br;
  m.put(&ifm, sizeof(ifm));
  u32 li = nest_begin(m, IFLA_LINKINFO);
  m.attr_str(IFLA_INFO_KIND, "bridge");
  u32 d = nest_begin(m, IFLA_INFO_DATA);
  m.attr(type, data, n);
  nest_end(m, d);
  nest_end(m, li);
  return ask(m);
}

// A family-7 RTM_SETLINK on dev starting a nest of type.
msg bridge_setlink(int dev) {
  msg m(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_family = PF_BRIDGE;
  ifm.ifi_index = dev;
  m.put(&ifm, sizeof(ifm));
  return m;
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

// With eth0 port 1 and eth1 port 2 of br0, and br1 without ports.
void ioctls(int eth0, int eth1) {
  u32 old[3] = {0, 0, 0};  // get version
  CHECK(sock_ioctl(SIOCGIFBR, old) == 1);
  static int indices[1024];
  u32 get_bridges[3] = {1, u32(long(indices)), 2048};
  CHECK(sock_ioctl(SIOCGIFBR, get_bridges) == -ENOMEM);
  get_bridges[2] = 16;
  CHECK(sock_ioctl(SIOCGIFBR, get_bridges) == 2);
  // A port list of n = 0 is 256 entries, indexed by port number.
  for (int &i : indices)
    i = -1;
  CHECK(bridge_cmd("br0", 7, u32(long(indices)), 0) == 256);
  CHECK(indices[0] == 0 && indices[1] == eth0 && indices[2] == eth1 && indices[255] == 0 && indices[256] == -1);
  static u8 fdb[1024 * 16];
  long n = bridge_cmd("br0", 18, u32(long(fdb)), 1000, 0);
  CHECK(n >= 2 && n <= 256);  // the ports' own addresses at least
  CHECK(bridge_cmd("br0", 12, 100) == -EOPNOTSUPP);
  CHECK(bridge_cmd("br0", 13, u32(long(fdb)), 9) == -EINVAL);  // no port 9
  CHECK(del_if("br1", eth0) == -EINVAL);                         // a port of br0
}

void netlink_attrs(int br0, int eth0) {
  u16 mask = 0x0004;
  CHECK(bridge_attr(br0, IFLA_BR_GROUP_FWD_MASK, &mask, 2) == -EINVAL);
  mask = 0x4000;
  CHECK(bridge_attr(br0, IFLA_BR_GROUP_FWD_MASK, &mask, 2) == 0);
  const u8 pae[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03}, lldp[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
  CHECK(bridge_attr(br0, IFLA_BR_GROUP_ADDR, pae, 6) == -EINVAL);
  CHECK(bridge_attr(br0, IFLA_BR_GROUP_ADDR, lldp, 6) == 0);
  CHECK(bridge_attr(br0, IFLA_BR_GROUP_ADDR, lldp, 5) == -EINVAL);
  // Under kernel STP the port states are the kernel's.
  u32 stp = 1;
  CHECK(bridge_attr(br0, IFLA_BR_STP_STATE, &stp, 4) == 0);
  msg m = bridge_setlink(eth0);
  u32 pi = nest_begin(m, IFLA_PROTINFO);
  u8 forwarding = 3;
  m.attr(IFLA_BRPORT_STATE, &forwarding, 1);
  nest_end(m, pi);
  CHECK(ask(m) == -EBUSY);
  stp = 0;
  CHECK(bridge_attr(br0, IFLA_BR_STP_STATE, &stp, 4) == 0);
  // A VLAN range must end above its begin.
  msg v = bridge_setlink(eth0);
  u32 af = nest_begin(v, IFLA_AF_SPEC);
  const u16 begin[2] = {0x08, 10}, end[2] = {0x10, 10};
  v.attr(IFLA_BRIDGE_VLAN_INFO, begin, 4);
  v.attr(IFLA_BRIDGE_VLAN_INFO, end, 4);
  nest_end(v, af);
  CHECK(ask(v) == -EINVAL);
}

// Writes text to a sysfs file: the result of the write.
long write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}
bool reads(const char *path, const char *want) {
  char text[64] = {};
  long fd = open(path, O_RDONLY);
  long n = fd < 0 ? fd : read(int(fd), text, sizeof(text) - 1);
  close(int(fd));
  if (n < 0 || strcmp(text, want)) {
    printf("board_bridge: %s reads \"%s\" (%ld), not \"%s\"\n", path, text, n, want);
    return false;
  }
  return true;
}

#define BR0 "/sys/class/net/br0/"

void sysfs_files() {
  // 0x10 is 16/100 s, below the 1 s minimum.
  CHECK(write_file(BR0 "bridge/hello_time", "0x10") == -ERANGE);
  CHECK(write_file(BR0 "bridge/hello_time", "200") == 3);
  CHECK(reads(BR0 "bridge/hello_time", "200\n"));
  CHECK(write_file(BR0 "bridge/group_fwd_mask", "1") == -EINVAL);
  CHECK(write_file(BR0 "bridge/group_fwd_mask", "8") == 1);
  CHECK(reads(BR0 "bridge/group_fwd_mask", "0x8\n"));
  CHECK(write_file(BR0 "bridge/priority", "none") == -EINVAL);
  CHECK(write_file(BR0 "bridge/group_addr", "01:80:c2:00:00:02") == -EINVAL);
  CHECK(write_file(BR0 "bridge/group_addr", "01:80:c2:00:00:0e") == 17);
  CHECK(reads(BR0 "bridge/group_addr", "1:80:c2:0:0:e\n"));
  CHECK(write_file(BR0 "bridge/hash_max", "300") == -EINVAL);  // not a power of two
  CHECK(write_file(BR0 "bridge/multicast_query_interval", "2000") == 4);
  CHECK(reads(BR0 "bridge/multicast_query_interval", "2000\n"));
  CHECK(reads(BR0 "bridge/fdb_learn_refused", "0\n"));  // nothing refused yet
  CHECK(write_file(BR0 "bridge/fdb_learn_refused", "1") < 0);  // read-only
  // Port files, in the port's "brport" and through the bridge's "brif".
  CHECK(reads("/sys/class/net/eth0/brport/isolated", "0\n"));
  CHECK(write_file("/sys/class/net/eth0/brport/isolated", "5") == 1);
  CHECK(reads(BR0 "brif/eth0/isolated", "1\n"));
  CHECK(reads(BR0 "brif/eth1/port_no", "0x2\n"));
  CHECK(write_file("/sys/class/net/eth0/brport/port_no", "3") < 0);
  CHECK(reads("/sys/class/net/eth0/brport/bridge/bridge/hello_time", "200\n"));
  // The FDB file is read in whole 16-byte records.
  static u8 rec[64];
  long fd = open(BR0 "brforward", O_RDONLY);
  CHECK(fd >= 0);
  CHECK(read(int(fd), rec, sizeof(rec)) % 16 == 0);
  CHECK(zu_syscall(NR_lseek, fd, 8, 0) == 8);
  CHECK(read(int(fd), rec, sizeof(rec)) == -EINVAL);
  close(int(fd));
}

// Last: the process gives up its privileges.
void unprivileged() {
  CHECK(zu_syscall(NR_setresgid, 65534, 65534, 65534) == 0 && zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0);
  char name[16] = "br9";
  CHECK(sock_ioctl(SIOCBRADDBR, name) == -EPERM);
  u32 old_add[3] = {2, u32(long(name)), 0};
  CHECK(sock_ioctl(SIOCGIFBR, old_add) == -EPERM);
  u32 version[3] = {0, 0, 0};
  CHECK(sock_ioctl(SIOCGIFBR, version) == 1);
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
  ioctls(eth0, eth1);
  netlink_attrs(br0, eth0);
  sysfs_files();
  mdb_entries(br0, eth0);
  deletion(br0, br1);
  CHECK(ifindex_of("eth0") == eth0);
  unprivileged();
  if (failures)
    return 1;
  printf("board_bridge: ok\n");
  return 0;
}
