// VLAN devices on the qvlyn-g board's eth0 from user mode: the VLAN ioctl
// (VID range, naming schemes, flags, priority maps, lookups, refusals), the
// per-device file at the top of /proc, route netlink's link kind "vlan"
// (validation, MTU, names the proc file refuses, the dump of the VLAN
// attributes, the 8-byte records), link dumps with a filter mask over a
// bridge and a VLAN device, and the VLAN device following eth0 down and to
// a smaller MTU.
#define ZU_PROGRAM "board_vlan"
#include <znl.h>
#include "board_common.h"

using namespace znl;

namespace {

#define CHECK_EQ(a, b)                                                                        \
  do {                                                                                        \
    long a_ = long(a), b_ = long(b);                                                          \
    if (a_ != b_) {                                                                           \
      printf("board_vlan: FAILED: line %d: %s == %s (%ld != %ld)\n", __LINE__, #a, #b, a_, b_); \
      failures++;                                                                             \
    }                                                                                         \
  } while (0)

constexpr long SIOCGIFVLAN = 0x8982, SIOCSIFVLAN = 0x8983;
constexpr int AF_INET = 2, SOCK_DGRAM = 2;
constexpr u16 RTM_DELLINK = 17, NLA_F_NESTED = 0x8000;
constexpr u16 IFLA_LINK = 5, IFLA_LINKINFO = 18, IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2, IFLA_INFO_SLAVE_KIND = 4;
constexpr u16 IFLA_VLAN_ID = 1, IFLA_VLAN_FLAGS = 2, IFLA_VLAN_EGRESS_QOS = 3, IFLA_VLAN_INGRESS_QOS = 4,
              IFLA_VLAN_PROTOCOL = 5, IFLA_VLAN_QOS_MAPPING = 1;
constexpr u32 IFF_UP = 1;

enum : int {
  ADD_VLAN_CMD,
  DEL_VLAN_CMD,
  SET_VLAN_INGRESS_PRIORITY_CMD,
  SET_VLAN_EGRESS_PRIORITY_CMD,
  GET_VLAN_INGRESS_PRIORITY_CMD,
  GET_VLAN_EGRESS_PRIORITY_CMD,
  SET_VLAN_NAME_TYPE_CMD,
  SET_VLAN_FLAG_CMD,
  GET_VLAN_REALDEV_NAME_CMD,
  GET_VLAN_VID_CMD,
};

struct vlan_ioctl_args {
  int cmd;
  char device1[24];
  union {
    char device2[24];
    int VID;
    u32 skb_priority;
    u32 name_type;
    u32 flag;
  } u;
  short vlan_qos;
};
static_assert(sizeof(vlan_ioctl_args) == 56, "the kernel's record");

long sock;          // for the ioctls
long nl;            // route netlink
alignas(4) u8 rbuf[8192];

void copy_name(char *to, const char *from) {
  size_t i = 0;
  for (; from[i] && i < 23; i++)
    to[i] = from[i];
  to[i] = 0;
}

// One VLAN ioctl: its result; the record as the kernel left it in *out.
long vlan_ioctl(int cmd, const char *dev, int value, short qos = 0, vlan_ioctl_args *out = nullptr) {
  vlan_ioctl_args a = {};
  a.cmd = cmd;
  copy_name(a.device1, dev);
  a.u.VID = value;
  a.vlan_qos = qos;
  long r = zu_syscall(NR_ioctl, sock, cmd == GET_VLAN_VID_CMD || cmd == GET_VLAN_REALDEV_NAME_CMD ? SIOCGIFVLAN
                                                                                                : SIOCSIFVLAN,
                      long(&a));
  if (out)
    *out = a;
  return r;
}

// ---- Route netlink ---------------------------------------------------------------------------

// The acknowledgement's error of a request.
int ask(msg &m) {
  m.hdr()->nlmsg_flags |= NLM_F_ACK;
  if (send(nl, m.buf, m.len) != long(m.len))
    return -1000;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 20 || h->nlmsg_type != NLMSG_ERROR)
    return -1001;
  return error_of(h);
}

u32 nest_begin(msg &m, u16 type) {
  u32 at = m.len;
  m.attr(type | NLA_F_NESTED, nullptr, 0);
  return at;
}
void nest_end(msg &m, u32 at) { reinterpret_cast<nlattr *>(m.buf + at)->nla_len = u16(m.len - at); }

// The RTM_NEWLINK answer for the device in rbuf, or nullptr.
const nlmsghdr *get_link(const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (send(nl, m.buf, m.len) != long(m.len) || recv(nl, rbuf, sizeof(rbuf)) <= 32 || h->nlmsg_type != RTM_NEWLINK)
    return nullptr;
  return h;
}
int ifindex_of(const char *name) {
  const nlmsghdr *h = get_link(name);
  return h ? reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_index : 0;
}
u32 mtu_of(const char *name) {
  const nlmsghdr *h = get_link(name);
  const nlattr *a = h ? link_attr(h, IFLA_MTU) : nullptr;
  return a ? attr_u32(a) : 0;
}
u32 flags_of(const char *name) {
  const nlmsghdr *h = get_link(name);
  return h ? reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_flags : 0;
}

// Sets flags (IFF_UP or 0), an MTU (0: none) or a new name (nullptr: none).
int set_link(int ifindex, int up, u32 mtu = 0, const char *name = nullptr) {
  msg m(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  if (up >= 0) {
    ifm.ifi_flags = up ? IFF_UP : 0;
    ifm.ifi_change = IFF_UP;
  }
  m.put(&ifm, sizeof(ifm));
  if (mtu)
    m.attr_u32(IFLA_MTU, mtu);
  if (name)
    m.attr_str(IFLA_IFNAME, name);
  return ask(m);
}

struct qos_map {
  u32 from, to;
};

// A "vlan" link request on eth0; proto 0 leaves IFLA_VLAN_PROTOCOL out,
// mtu 0 leaves IFLA_MTU out.
struct vlan_link {
  const char *name;
  int vid = 10;
  u16 proto = 0;
  u32 mtu = 0;
  bool flags = false;
  u32 flag_bits = 0, flag_mask = 0;
  qos_map ingress = {0, 0}, egress = {0, 0};  // to 0 and from 0: none
  u16 flags_len = 8, map_len = 8;             // the records' lengths as sent (zeros after the 8)
};
int new_vlan(const vlan_link &l, int real) {
  msg m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, l.name);
  m.attr_u32(IFLA_LINK, u32(real));
  if (l.mtu)
    m.attr_u32(IFLA_MTU, l.mtu);
  u32 info = nest_begin(m, IFLA_LINKINFO);
  m.attr_str(IFLA_INFO_KIND, "vlan");
  u32 data = nest_begin(m, IFLA_INFO_DATA);
  u16 vid = u16(l.vid);
  m.attr(IFLA_VLAN_ID, &vid, 2);
  if (l.proto) {
    u8 be[2] = {u8(l.proto >> 8), u8(l.proto)};
    m.attr(IFLA_VLAN_PROTOCOL, be, 2);
  }
  if (l.flags) {
    u32 f[16] = {l.flag_bits, l.flag_mask};
    m.attr(IFLA_VLAN_FLAGS, f, l.flags_len);
  }
  if (l.ingress.to) {
    u32 q = nest_begin(m, IFLA_VLAN_INGRESS_QOS);
    u32 r[16] = {l.ingress.from, l.ingress.to};
    m.attr(IFLA_VLAN_QOS_MAPPING, r, l.map_len);
    nest_end(m, q);
  }
  if (l.egress.from) {
    u32 q = nest_begin(m, IFLA_VLAN_EGRESS_QOS);
    u32 r[16] = {l.egress.from, l.egress.to};
    m.attr(IFLA_VLAN_QOS_MAPPING, r, l.map_len);
    nest_end(m, q);
  }
  nest_end(m, data);
  nest_end(m, info);
  return ask(m);
}
int del_link(int ifindex) {
  msg m(RTM_DELLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  m.put(&ifm, sizeof(ifm));
  return ask(m);
}

// ---- Files ---------------------------------------------------------------------------------------

long get(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0;
  for (long n; (n = read(int(fd), buf + total, size - 1 - size_t(total))) > 0;)
    total += n;
  close(int(fd));
  buf[total] = 0;
  return total;
}
bool exists(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  close(int(fd));
  return true;
}
bool contains(const char *text, const char *part) {
  size_t n = strlen(part);
  for (; *text; text++)
    if (!strncmp(text, part, n))
      return true;
  return false;
}

// Runs fn in a child that gave up root; true when the child's checks held.
template <typename Fn>
bool as_user(Fn fn, long uid = 1000) {
  long pid = fork();
  if (pid == 0) {
    if (zu_syscall(NR_setresuid, uid, uid, uid) != 0)
      exit(2);
    exit(fn() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0;
}

// The driver and version ethtool reports for the device.
bool drvinfo_is(const char *dev, const char *driver, const char *version) {
  struct {
    u32 cmd;
    char driver[32], version[32], fw_version[32], bus_info[32], erom_version[32], reserved[12];
    u32 n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
  } info = {};
  static_assert(sizeof(info) == 196);
  info.cmd = 3;  // ETHTOOL_GDRVINFO
  struct {
    char name[16];
    void *data;
    u8 pad[12];
  } ifr = {};
  copy_name(ifr.name, dev);
  ifr.data = &info;
  return zu_syscall(NR_ioctl, sock, 0x8946, long(&ifr)) == 0 && !strcmp(info.driver, driver) &&
         !strcmp(info.version, version);
}

// ---- The ioctl ---------------------------------------------------------------------------------

void ioctl_cases() {
  CHECK_EQ(vlan_ioctl(ADD_VLAN_CMD, "eth0", 4095), -ERANGE);
  CHECK_EQ(vlan_ioctl(ADD_VLAN_CMD, "nosuch", 5), -ENODEV);
  // VID 0 is a device of its own, named by the default scheme.
  CHECK_EQ(vlan_ioctl(ADD_VLAN_CMD, "eth0", 0), 0);
  CHECK(ifindex_of("eth0.0") > 0);
  CHECK_EQ(vlan_ioctl(ADD_VLAN_CMD, "eth0", 0), -EEXIST);

  // Naming schemes: type 1 pads the VID to four digits; 4 and up are refused
  // without any device named.
  CHECK_EQ(vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", 4), -EINVAL);
  CHECK_EQ(vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", 1), 0);
  CHECK_EQ(vlan_ioctl(ADD_VLAN_CMD, "eth0", 5), 0);
  CHECK(ifindex_of("eth0.0005") > 0);
  CHECK_EQ(vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", 2), 0);
  CHECK_EQ(vlan_ioctl(ADD_VLAN_CMD, "eth0", 7), 0);
  CHECK(ifindex_of("vlan7") > 0);
  CHECK_EQ(vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", 3), 0);

  // Lookups: only VLAN devices answer.
  vlan_ioctl_args a;
  CHECK_EQ(vlan_ioctl(GET_VLAN_VID_CMD, "eth0", 0), -EINVAL);
  CHECK_EQ(vlan_ioctl(GET_VLAN_VID_CMD, "nosuch", 0), -ENODEV);
  CHECK_EQ(vlan_ioctl(GET_VLAN_VID_CMD, "eth0.0005", 0, 0, &a), 0);
  CHECK_EQ(a.u.VID, 5);
  CHECK_EQ(vlan_ioctl(GET_VLAN_REALDEV_NAME_CMD, "eth0.0005", 0, 0, &a), 0);
  CHECK(!strcmp(a.u.device2, "eth0"));
  CHECK_EQ(vlan_ioctl(SET_VLAN_INGRESS_PRIORITY_CMD, "eth0", 1, 1), -EINVAL);
  CHECK_EQ(vlan_ioctl(GET_VLAN_INGRESS_PRIORITY_CMD, "", 0), -EOPNOTSUPP);
  CHECK_EQ(vlan_ioctl(GET_VLAN_EGRESS_PRIORITY_CMD, "", 0), -EOPNOTSUPP);
  CHECK_EQ(vlan_ioctl(10, "", 0), -EOPNOTSUPP);
  CHECK_EQ(vlan_ioctl(-1, "", 0), -EOPNOTSUPP);

  // Flags: an unknown bit is refused; vlan_qos 0 clears the bits named.
  CHECK_EQ(vlan_ioctl(SET_VLAN_FLAG_CMD, "eth0.0005", 0x10, 1), -EINVAL);
  CHECK_EQ(vlan_ioctl(SET_VLAN_FLAG_CMD, "eth0.0005", 1, 0), 0);
  // Priority maps: ingress tag priority 3 -> packet priority 5, egress
  // packet priority 7 -> tag priority 6, and 9 -> 2 set back to 0 (it stays
  // in the file as "9:0").
  CHECK_EQ(vlan_ioctl(SET_VLAN_INGRESS_PRIORITY_CMD, "eth0.0005", 5, 3), 0);
  CHECK_EQ(vlan_ioctl(SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.0005", 7, 6), 0);
  CHECK_EQ(vlan_ioctl(SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.0005", 9, 2), 0);
  CHECK_EQ(vlan_ioctl(SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.0005", 9, 0), 0);

  // The whole file of a device that never carried a frame.
  static char text[1024];
  CHECK(get("/proc/eth0.0005", text, sizeof(text)) > 0);
  const char *want =
      "eth0.0005  VID: 5\t REORDER_HDR: 0  dev->priv_flags: 1001\n"
      "         total frames received            0\n"
      "          total bytes received            0\n"
      "      Broadcast/Multicast Rcvd            0\n"
      "\n"
      "      total frames transmitted            0\n"
      "       total bytes transmitted            0\n"
      "Device: eth0\n"
      "INGRESS priority mappings: 0:0  1:0  2:0  3:5  4:0  5:0  6:0 7:0\n"
      " EGRESS priority mappings: 7:6 9:0 \n";
  CHECK(!strcmp(text, want));
  if (strcmp(text, want))
    printf("board_vlan: /proc/eth0.0005 reads:\n%s", text);

  CHECK(drvinfo_is("eth0.0005", "802.1Q VLAN Support", "1.8"));
  // Without the network-administration right only the lookups answer.
  CHECK(as_user([] {
    vlan_ioctl_args a;
    return vlan_ioctl(ADD_VLAN_CMD, "eth0", 9, 0) == -EPERM && vlan_ioctl(DEL_VLAN_CMD, "eth0.0005", 0) == -EPERM &&
           vlan_ioctl(SET_VLAN_NAME_TYPE_CMD, "", 1) == -EPERM &&
           vlan_ioctl(SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.0005", 1, 1) == -EPERM &&
           vlan_ioctl(GET_VLAN_VID_CMD, "eth0.0005", 0, 0, &a) == 0 && a.u.VID == 5;
  }));

  CHECK_EQ(vlan_ioctl(DEL_VLAN_CMD, "eth0", 0), -EINVAL);
  static const char *const made[] = {"eth0.0", "eth0.0005", "vlan7"};
  for (const char *name : made) {
    CHECK_EQ(vlan_ioctl(DEL_VLAN_CMD, name, 0), 0);
    CHECK_EQ(ifindex_of(name), 0);
  }
  CHECK(!exists("/proc/eth0.0005"));
}

// ---- Route netlink ------------------------------------------------------------------------------

// The VLAN data nest of the device's link message, or nullptr.
const nlattr *vlan_data(const char *name, long *len) {
  const nlmsghdr *h = get_link(name);
  const nlattr *info = h ? link_attr(h, IFLA_LINKINFO) : nullptr;
  const nlattr *data = info ? find_attr(attr_data(info), info->nla_len - 4, IFLA_INFO_DATA) : nullptr;
  if (data)
    *len = data->nla_len - 4;
  return data;
}

// The flag record and the mapping records of either nest are exactly 8
// bytes: one byte short, one over, 12 and 64 are refused with ERANGE and
// make no device; 8 makes one.
void record_cases(int eth0) {
  enum { FLAGS, INGRESS, EGRESS };
  static const char *const what[] = {"flags", "ingress mapping", "egress mapping"};
  for (int rec = FLAGS; rec <= EGRESS; rec++) {
    static const u16 lens[] = {7, 8, 9, 12, 64};
    for (u16 n : lens) {
      vlan_link l;
      l.name = "vx50";
      l.vid = 50;
      l.flags = rec == FLAGS;
      l.flag_bits = l.flag_mask = 1;
      if (rec == INGRESS)
        l.ingress = {2, 3};
      if (rec == EGRESS)
        l.egress = {5, 1};
      l.flags_len = l.map_len = n;
      int want = n == 8 ? 0 : -ERANGE;
      int got = new_vlan(l, eth0);
      if (got != want) {
        printf("board_vlan: FAILED: %s record of %u bytes: %d, not %d\n", what[rec], n, got, want);
        failures++;
      }
      int made = ifindex_of("vx50");
      CHECK(want == 0 ? made > 0 : made == 0);
      if (made > 0)
        CHECK_EQ(del_link(made), 0);
    }
  }
}

void netlink_cases(int eth0) {
  u32 mtu = mtu_of("eth0");
  CHECK(mtu > 0);
  vlan_link l;
  l.name = "vx1";
  l.proto = 0x1234;
  CHECK_EQ(new_vlan(l, eth0), -EPROTONOSUPPORT);
  l.proto = 0;
  l.vid = 4095;
  CHECK_EQ(new_vlan(l, eth0), -ERANGE);
  l.vid = 10;
  l.mtu = mtu + 1;
  CHECK_EQ(new_vlan(l, eth0), -EINVAL);
  l.mtu = 0;
  l.flags = true;
  l.flag_bits = l.flag_mask = 0x10;
  CHECK_EQ(new_vlan(l, eth0), -EINVAL);
  l.flags = false;
  CHECK_EQ(new_vlan(l, 9999), -ENODEV);
  // Names the per-device proc file cannot have: the device is not made.
  l.name = "config";
  CHECK_EQ(new_vlan(l, eth0), -EINVAL);
  CHECK_EQ(ifindex_of("config"), 0);
  l.name = "meminfo";
  CHECK_EQ(new_vlan(l, eth0), -ENOBUFS);
  CHECK_EQ(ifindex_of("meminfo"), 0);
  static char text[1024];
  CHECK(get("/proc/meminfo", text, sizeof(text)) > 0 && contains(text, "MemTotal"));

  // A device made with an ingress mapping {2 -> 3} and an egress mapping
  // {5 -> 0}: it takes eth0's MTU, and its dump holds the protocol, the VID,
  // the reorder flag and the ingress mapping only.
  l.name = "vx20";
  l.vid = 20;
  l.ingress = {2, 3};
  l.egress = {5, 0};
  CHECK_EQ(new_vlan(l, eth0), 0);
  CHECK_EQ(new_vlan(l, eth0), -EEXIST);
  CHECK_EQ(mtu_of("vx20"), mtu);
  long len = 0;
  const nlattr *data = vlan_data("vx20", &len);
  CHECK(data);
  if (data) {
    const nlattr *a = find_attr(attr_data(data), len, IFLA_VLAN_PROTOCOL);
    CHECK(a && static_cast<const u8 *>(attr_data(a))[0] == 0x81 && static_cast<const u8 *>(attr_data(a))[1] == 0);
    a = find_attr(attr_data(data), len, IFLA_VLAN_ID);
    CHECK(a && *static_cast<const u16 *>(attr_data(a)) == 20);
    a = find_attr(attr_data(data), len, IFLA_VLAN_FLAGS);
    CHECK(a && static_cast<const u32 *>(attr_data(a))[0] == 1 && static_cast<const u32 *>(attr_data(a))[1] == ~0u);
    a = find_attr(attr_data(data), len, IFLA_VLAN_INGRESS_QOS);
    CHECK(a && a->nla_len == 4 + 12);
    const nlattr *m = a ? find_attr(attr_data(a), a->nla_len - 4, IFLA_VLAN_QOS_MAPPING) : nullptr;
    CHECK(m && static_cast<const u32 *>(attr_data(m))[0] == 2 && static_cast<const u32 *>(attr_data(m))[1] == 3);
    CHECK(!find_attr(attr_data(data), len, IFLA_VLAN_EGRESS_QOS));
  }
  CHECK(get("/proc/vx20", text, sizeof(text)) > 0 && contains(text, " EGRESS priority mappings: 5:0 \n"));

  // Renaming to a name the proc file refuses is undone; a plain rename moves
  // the file.
  int vx20 = ifindex_of("vx20");
  CHECK_EQ(set_link(vx20, -1, 0, "config"), -EINVAL);
  CHECK(exists("/proc/vx20"));
  CHECK_EQ(set_link(vx20, -1, 0, "vx21"), 0);
  CHECK(exists("/proc/vx21") && !exists("/proc/vx20"));
  CHECK_EQ(set_link(vx20, -1, mtu + 1), -ERANGE);
  CHECK_EQ(del_link(vx20), 0);
  CHECK(!exists("/proc/vx21"));

  // Flags cleared to 0: the dump leaves IFLA_VLAN_FLAGS out.
  vlan_link z;
  z.name = "vx22";
  z.vid = 22;
  z.flags = true;
  z.flag_bits = 0;
  z.flag_mask = 1;
  CHECK_EQ(new_vlan(z, eth0), 0);
  data = vlan_data("vx22", &len);
  CHECK(data && find_attr(attr_data(data), len, IFLA_VLAN_ID) && !find_attr(attr_data(data), len, IFLA_VLAN_FLAGS));
  CHECK_EQ(del_link(ifindex_of("vx22")), 0);
  record_cases(eth0);
}

// ---- Link dumps with a filter mask -----------------------------------------------------------

// One link dump on socket fd, with IFLA_EXT_MASK when mask is non-zero:
// the links it lists, -1 when it fails. *seen gets bit 0 for bx0, bit 1
// for vx40 shown as bx0's bridge port.
int dump_links(long fd, u32 mask, int *seen) {
  msg m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  if (mask)
    m.attr_u32(IFLA_EXT_MASK, mask);
  if (send(fd, m.buf, m.len) != long(m.len))
    return -1;
  alignas(4) static u8 buf[32768];
  int links = 0;
  *seen = 0;
  for (;;) {
    long n = recv(fd, buf, sizeof(buf));
    if (n <= 0)
      return -1;
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(buf + off);
      if (h->nlmsg_type == NLMSG_DONE)
        return links;
      if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < 32)
        return -1;
      links++;
      const nlattr *name = link_attr(h, IFLA_IFNAME);
      const char *text = name ? static_cast<const char *>(attr_data(name)) : "";
      if (!strcmp(text, "bx0"))
        *seen |= 1;
      const nlattr *info = link_attr(h, IFLA_LINKINFO);
      const nlattr *slave = info ? find_attr(attr_data(info), info->nla_len - 4, IFLA_INFO_SLAVE_KIND) : nullptr;
      if (!strcmp(text, "vx40") && slave && !strcmp(static_cast<const char *>(attr_data(slave)), "bridge"))
        *seen |= 2;
      off += align4(h->nlmsg_len);
    }
  }
}

// 100 dumps with the mask; the microseconds they took by the board's
// clock, or -1 when one failed or missed the two devices.
long hundred_dumps(long fd, u32 mask) {
  long t0 = now_us();
  for (int i = 0; i < 100; i++) {
    int seen = 0;
    if (dump_links(fd, mask, &seen) < 3 || seen != 3)
      return -1;
  }
  return now_us() - t0;
}

// A bridge bx0 with the VLAN device vx40 of eth0 as its port: link dumps
// with a filter mask, as root and as uid 65534, list both and take about
// the time of plain ones (the size estimate of the dump's buffer takes
// nothing the dump has to lock for).
void ext_mask_cases(int eth0) {
  msg br(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg ifm = {};
  br.put(&ifm, sizeof(ifm));
  br.attr_str(IFLA_IFNAME, "bx0");
  u32 info = nest_begin(br, IFLA_LINKINFO);
  br.attr_str(IFLA_INFO_KIND, "bridge");
  nest_end(br, info);
  CHECK_EQ(ask(br), 0);
  vlan_link l;
  l.name = "vx40";
  l.vid = 40;
  CHECK_EQ(new_vlan(l, eth0), 0);
  int bx0 = ifindex_of("bx0"), vx40 = ifindex_of("vx40");
  CHECK(bx0 > 0 && vx40 > 0);
  msg port(RTM_SETLINK, NLM_F_REQUEST);
  ifm.ifi_index = vx40;
  port.put(&ifm, sizeof(ifm));
  port.attr_u32(IFLA_MASTER, u32(bx0));
  CHECK_EQ(ask(port), 0);

  const u32 masks[] = {1, 8, 0xf};
  for (u32 mask : masks) {
    int seen = 0;
    CHECK(dump_links(nl, mask, &seen) >= 3 && seen == 3);
  }
  CHECK(as_user(
      [] {
        long fd = socket(NETLINK_ROUTE);
        int seen = 0;
        bool ok = dump_links(fd, 1, &seen) >= 3 && seen == 3 && dump_links(fd, 0xf, &seen) >= 3 && seen == 3;
        close(int(fd));
        return ok;
      },
      65534));
  long plain = hundred_dumps(nl, 0), masked = hundred_dumps(nl, 1);
  printf("board_vlan: 100 link dumps %ld us, with a filter mask %ld us\n", plain, masked);
  CHECK(plain > 0 && masked > 0 && masked < 2 * plain + 100000);

  CHECK_EQ(del_link(vx40), 0);
  CHECK_EQ(del_link(bx0), 0);
}

// ---- Following the real device ---------------------------------------------------------------

void event_cases(int eth0) {
  u32 mtu = mtu_of("eth0");
  vlan_link l;
  l.name = "vx30";
  l.vid = 30;
  CHECK_EQ(new_vlan(l, eth0), 0);
  int vx30 = ifindex_of("vx30");
  CHECK_EQ(set_link(eth0, 0), 0);
  CHECK_EQ(set_link(vx30, 1), -ENETDOWN);
  CHECK_EQ(set_link(eth0, 1), 0);
  CHECK_EQ(set_link(vx30, 1), 0);
  // A loosely bound device stays up without eth0.
  vlan_link loose;
  loose.name = "vx31";
  loose.vid = 31;
  loose.flags = true;
  loose.flag_bits = loose.flag_mask = 4;
  CHECK_EQ(new_vlan(loose, eth0), 0);
  int vx31 = ifindex_of("vx31");
  CHECK_EQ(set_link(vx31, 1), 0);
  // eth0 going down takes the VLAN device with it, and back up again.
  CHECK_EQ(set_link(eth0, 0), 0);
  CHECK(!(flags_of("vx30") & IFF_UP));
  CHECK(flags_of("vx31") & IFF_UP);
  CHECK_EQ(set_link(eth0, 1), 0);
  CHECK(flags_of("vx30") & IFF_UP);
  CHECK_EQ(del_link(vx31), 0);
  // An 802.1ad device stacked on an 802.1Q one goes with it.
  vlan_link outer, inner;
  outer.name = "vq1";
  outer.vid = 100;
  CHECK_EQ(new_vlan(outer, eth0), 0);
  int vq1 = ifindex_of("vq1");
  inner.name = "vq2";
  inner.vid = 200;
  inner.proto = 0x88a8;
  CHECK_EQ(new_vlan(inner, vq1), 0);
  static char text[1024];
  CHECK(get("/proc/vq2", text, sizeof(text)) > 0 && contains(text, "Device: vq1\n"));
  CHECK_EQ(del_link(vq1), 0);
  CHECK_EQ(ifindex_of("vq2"), 0);
  CHECK(!exists("/proc/vq2"));
  // A smaller MTU on eth0 (which takes one only while down) shrinks the
  // VLAN device's; a larger one leaves it.
  CHECK_EQ(set_link(eth0, 0), 0);
  CHECK_EQ(set_link(eth0, -1, 1400), 0);
  CHECK_EQ(mtu_of("vx30"), 1400);
  CHECK_EQ(set_link(eth0, -1, mtu), 0);
  CHECK_EQ(mtu_of("vx30"), 1400);
  CHECK_EQ(del_link(vx30), 0);
}

}  // namespace

int main(int, char **, char **) {
  sock = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  nl = socket(NETLINK_ROUTE);
  CHECK(sock >= 0 && nl >= 0);
  int eth0 = ifindex_of("eth0");
  CHECK(eth0 > 0);
  ioctl_cases();
  netlink_cases(eth0);
  ext_mask_cases(eth0);
  event_cases(eth0);
  if (!failures)
    printf("board_vlan: ok\n");
  return failures ? 1 : 0;
}
