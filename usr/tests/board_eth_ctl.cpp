// Control of the board's eth0 from user mode: ethtool requests and interface
// requests through a socket's ioctl (the driver's name and version, reads
// open to everyone and changes only to the administrator, the MTU floor and
// no MTU change while running), forwarding-database entries of the bridge
// family on the device's own address lists (announced, listed, refused on a
// duplicate with NLM_F_EXCL, a bad VLAN id and a non-static state),
// bridge settings the device cannot take, the statistics message against
// /proc/net/dev, and the device's sysfs files and queue directories. It runs on the qvlyn board (tests/boot/CMakeLists.txt).
#include <znl.h>

using namespace znl;

namespace {

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_eth_ctl: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

constexpr u16 RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_NEWSTATS = 92, RTM_GETSTATS = 94;
constexpr u8 AF_BRIDGE = 7, NTF_SELF = 0x02;
constexpr u16 NUD_PERMANENT = 0x80;
constexpr u16 NDA_LLADDR = 2, NDA_VLAN = 5, IFLA_AF_SPEC = 26, IFLA_BRIDGE_FLAGS = 0, IFLA_STATS_LINK_64 = 1;
constexpr u32 RTNLGRP_NEIGH_MASK = 1u << (3 - 1);

struct ifreq {
  char name[16];
  union {
    int ivalue;
    short flags;
    void *data;
    char pad[16];
  };
};
static_assert(sizeof(ifreq) == 32);

struct ndmsg {
  u8 family, pad1;
  u16 pad2;
  int ifindex;
  u16 state;
  u8 flags, type;
};
struct if_stats_msg {
  u8 family, pad1;
  u16 pad2;
  u32 ifindex, filter_mask;
};

alignas(8) u8 rbuf[16384];
const nlmsghdr *first() { return reinterpret_cast<const nlmsghdr *>(rbuf); }
long take(long fd) { return recv(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT); }

long ioctl(long fd, unsigned long cmd, void *arg) { return zu_syscall(NR_ioctl, fd, long(cmd), long(arg)); }

extern "C" void *memcpy(void *d, const void *s, size_t n);

long ifreq_call(long fd, unsigned long cmd, ifreq *ifr) {
  memcpy(ifr->name, "eth0", 5);
  return ioctl(fd, cmd, ifr);
}

long ethtool(long fd, void *cmd) {
  ifreq ifr = {};
  ifr.data = cmd;
  return ifreq_call(fd, SIOCETHTOOL, &ifr);
}

long set_up(long fd, bool up) {
  ifreq ifr = {};
  if (ifreq_call(fd, SIOCGIFFLAGS, &ifr))
    return -1;
  ifr.flags = short(up ? (ifr.flags | 1) : (ifr.flags & ~1));
  return ifreq_call(fd, SIOCSIFFLAGS, &ifr);
}

long set_mtu(long fd, int mtu) {
  ifreq ifr = {};
  ifr.ivalue = mtu;
  return ifreq_call(fd, SIOCSIFMTU, &ifr);
}

bool log_has(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | 0x80);
  bool found = false;
  size_t n = strlen(text);
  for (long got; fd >= 0 && !found && (got = read(int(fd), rec, sizeof(rec))) > 0;)
    for (long i = 0; i + long(n) <= got && !found; i++)
      found = !strncmp(rec + i, text, n);
  close(int(fd));
  return found;
}

// Runs fn in a child that gave up root; true when the child's checks held.
template <typename Fn>
bool as_user(Fn fn) {
  long pid = fork();
  if (pid == 0) {
    if (zu_syscall(NR_setresuid, 1000, 1000, 1000) != 0)
      exit(2);
    exit(fn() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0;
}

// ---- ethtool and interface requests -----------------------------------------------------------------------------

struct drvinfo {
  u32 cmd;
  char driver[32], version[32], fw_version[32], bus_info[32], erom_version[32], reserved[12];
  u32 n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
static_assert(sizeof(drvinfo) == 196);

void ethtool_requests(long fd) {
  drvinfo info = {};
  info.cmd = 3;  // GDRVINFO
  CHECK(ethtool(fd, &info) == 0);
  CHECK(!strcmp(info.driver, "ag71xx"));
  CHECK(!strcmp(info.version, "0.5.35"));

  // Reads anyone may make, changes and privileged reads only the
  // administrator.
  CHECK(as_user([] {
    long s = socket(NETLINK_ROUTE);
    drvinfo d = {};
    d.cmd = 3;
    u32 link[2] = {0x0a, 0};          // GLINK
    u32 ring[9] = {0x10};             // GRINGPARAM
    u32 settings[11] = {0x01};        // GSET
    u32 msglvl[2] = {0x07, 0};        // GMSGLVL
    bool ok = s >= 0 && ethtool(s, &d) == 0 && !strcmp(d.driver, "ag71xx") && ethtool(s, link) == 0 &&
              ethtool(s, ring) == 0 && ring[5] == 256 && ethtool(s, settings) == 0 && ethtool(s, msglvl) == 0;
    struct {
      u32 cmd;
      u32 rest[10];
    } const denied[] = {
        {0x02, {}},        // SSET
        {0x04, {}},        // GREGS
        {0x05, {}},        // GWOL
        {0x0b, {}},        // GEEPROM
        {0x08, {}},        // SMSGLVL
        {0x11, {}},        // SRINGPARAM
        {0x09, {}},        // NWAY_RST
    };
    for (auto &req : denied) {
      u32 buf[64] = {req.cmd};
      if (ethtool(s, buf) != -EPERM) {
        printf("board_eth_ctl: ethtool command 0x%x as a user: not EPERM\n", req.cmd);
        ok = false;
      }
    }
    ok = ok && set_mtu(s, 1400) == -EPERM && set_up(s, true) == -EPERM;
    close(int(s));
    return ok;
  }));

  // The MTU floor, and no change while the rings run.
  CHECK(set_mtu(fd, 67) == -EINVAL);
  CHECK(set_up(fd, true) == 0);
  CHECK(set_mtu(fd, 1400) == -EBUSY);
  CHECK(set_up(fd, false) == 0);
  CHECK(set_mtu(fd, 1400) == 0);
  CHECK(set_mtu(fd, 1500) == 0);
}

// ---- Forwarding-database entries -----------------------------------------------------------------------------

constexpr u8 UC_ADDR[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u8 MC_ADDR[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};

msg fdb_request(u16 type, u16 flags, int ifindex, const u8 *addr, u16 state, u8 ndm_flags = NTF_SELF,
                int vid = -1) {
  msg m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags));
  ndmsg ndm = {AF_BRIDGE, 0, 0, ifindex, state, ndm_flags, 0};
  m.put(&ndm, sizeof(ndm));
  m.attr(NDA_LLADDR, addr, 6);
  if (vid >= 0) {
    u16 v = u16(vid);
    m.attr(NDA_VLAN, &v, 2);
  }
  return m;
}

// The error of the acknowledgement of m.
int ack_of(long fd, const msg &m) {
  if (send(fd, m.buf, m.len) != long(m.len) || take(fd) <= 0 || first()->nlmsg_type != NLMSG_ERROR)
    return 1;
  return error_of(first());
}

bool same_addr(const nlattr *a, const u8 *addr) {
  if (!a || a->nla_len != 10)
    return false;
  auto *p = static_cast<const u8 *>(attr_data(a));
  for (int i = 0; i < 6; i++)
    if (p[i] != addr[i])
      return false;
  return true;
}

// The announcement waiting on the group socket is of type and addr.
bool announced(long group_fd, u16 type, int ifindex, const u8 *addr) {
  if (take(group_fd) <= 0 || first()->nlmsg_type != type)
    return false;
  auto *ndm = reinterpret_cast<const ndmsg *>(first() + 1);
  const nlattr *lladdr = find_attr(ndm + 1, long(first()->nlmsg_len) - 28, NDA_LLADDR);
  return ndm->family == AF_BRIDGE && ndm->flags == NTF_SELF && ndm->ifindex == ifindex && same_addr(lladdr, addr);
}

// Dumps the bridge family's entries; how many of eth0's match addr, and
// whether any other device listed one.
struct dump_result {
  int uc, mc, others;
};
// The link-layer groups IPv6 joins on every device it runs on (33:33:..).
bool ipv6_group_mac(const nlattr *a) {
  auto *p = a && a->nla_len == 10 ? static_cast<const u8 *>(attr_data(a)) : nullptr;
  return p && p[0] == 0x33 && p[1] == 0x33;
}

dump_result fdb_dump(long fd, int ifindex) {
  msg m(RTM_GETNEIGH, u16(NLM_F_REQUEST | NLM_F_DUMP));
  ndmsg ndm = {AF_BRIDGE, 0, 0, 0, 0, 0, 0};
  m.put(&ndm, sizeof(ndm));
  dump_result r = {0, 0, 0};
  if (send(fd, m.buf, m.len) != long(m.len))
    return {-1, -1, -1};
  for (bool done = false; !done;) {
    long got = recv(fd, rbuf, sizeof(rbuf));
    if (got <= 0)
      return {-1, -1, -1};
    for (long off = 0; off + 16 <= got;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      auto *e = reinterpret_cast<const ndmsg *>(h + 1);
      const nlattr *lladdr = find_attr(e + 1, long(h->nlmsg_len) - 28, NDA_LLADDR);
      if (h->nlmsg_type == RTM_NEWNEIGH && e->ifindex == ifindex && e->flags == NTF_SELF &&
          e->state == NUD_PERMANENT) {
        r.uc += same_addr(lladdr, UC_ADDR);
        r.mc += same_addr(lladdr, MC_ADDR);
      } else if (e->ifindex != ifindex && !ipv6_group_mac(lladdr)) {
        r.others++;
      }
      off += align4(h->nlmsg_len);
    }
  }
  return r;
}

void fdb_entries(long fd, int ifindex) {
  long group = socket(NETLINK_ROUTE);
  CHECK(group >= 0 && bind(group, 0, RTNLGRP_NEIGH_MASK) == 0);

  // A new static entry on the device's unicast list, announced to the
  // neighbour group; the same again succeeds unless NLM_F_EXCL is given.
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, NLM_F_CREATE, ifindex, UC_ADDR, NUD_PERMANENT)) == 0);
  CHECK(announced(group, RTM_NEWNEIGH, ifindex, UC_ADDR));
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, NLM_F_CREATE, ifindex, UC_ADDR, NUD_PERMANENT)) == 0);
  CHECK(announced(group, RTM_NEWNEIGH, ifindex, UC_ADDR));
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, ifindex, UC_ADDR, NUD_PERMANENT)) ==
        -EEXIST);
  CHECK(take(group) < 0);
  // A group address goes to the multicast list.
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, NLM_F_CREATE, ifindex, MC_ADDR, NUD_PERMANENT)) == 0);
  CHECK(announced(group, RTM_NEWNEIGH, ifindex, MC_ADDR));

  // Refused requests, with the reason in the log.
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, 0, ifindex, UC_ADDR, NUD_PERMANENT, NTF_SELF, 4095)) == -EINVAL);
  CHECK(log_has("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id 4095"));
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, 0, ifindex, UC_ADDR, 0x02)) == -EINVAL);
  CHECK(log_has("eth0: FDB only supports static addresses"));
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, 0, 0, UC_ADDR, NUD_PERMANENT)) == -EINVAL);
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, 0, 999, UC_ADDR, NUD_PERMANENT)) == -ENODEV);
  // lo is no Ethernet device; flags 0 ask a bridge that eth0 is not a port of.
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, 0, 1, UC_ADDR, NUD_PERMANENT)) == -EINVAL);
  CHECK(ack_of(fd, fdb_request(RTM_NEWNEIGH, 0, ifindex, UC_ADDR, NUD_PERMANENT, 0)) == -EOPNOTSUPP);

  // The dump lists both of eth0's entries, and the other devices add
  // nothing but IPv6's groups.
  dump_result d = fdb_dump(fd, ifindex);
  CHECK(d.uc == 1 && d.mc == 1 && d.others == 0);

  // Removing takes the administrator.
  CHECK(as_user([ifindex] {
    long s = socket(NETLINK_ROUTE);
    bool ok = s >= 0 && ack_of(s, fdb_request(RTM_DELNEIGH, 0, ifindex, UC_ADDR, NUD_PERMANENT)) == -EPERM;
    close(int(s));
    return ok;
  }));
  CHECK(ack_of(fd, fdb_request(RTM_DELNEIGH, 0, ifindex, UC_ADDR, NUD_PERMANENT)) == 0);
  CHECK(announced(group, RTM_DELNEIGH, ifindex, UC_ADDR));
  CHECK(ack_of(fd, fdb_request(RTM_DELNEIGH, 0, ifindex, MC_ADDR, NUD_PERMANENT)) == 0);
  CHECK(announced(group, RTM_DELNEIGH, ifindex, MC_ADDR));
  d = fdb_dump(fd, ifindex);
  CHECK(d.uc == 0 && d.mc == 0);
  close(int(group));
}

// ---- Bridge settings ----------------------------------------------------------------------------------------------

void bridge_settings(long fd, int ifindex) {
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {AF_BRIDGE, 0, 0, ifindex, 0, 0};
  m.put(&ifm, sizeof(ifm));
  // IFLA_AF_SPEC holding IFLA_BRIDGE_FLAGS = BRIDGE_FLAGS_SELF.
  struct {
    nlattr spec;
    nlattr flags;
    u16 value, pad;
  } spec = {{12, u16(IFLA_AF_SPEC | 0x8000)}, {6, IFLA_BRIDGE_FLAGS}, 2, 0};
  m.put(&spec, sizeof(spec));
  CHECK(ack_of(fd, m) == -EOPNOTSUPP);
  // The acknowledgement's copy of the request still holds the unhandled bit.
  auto *echoed = reinterpret_cast<const nlmsghdr *>(rbuf + 20);
  const nlattr *a = find_attr(reinterpret_cast<const u8 *>(echoed) + 32, long(echoed->nlmsg_len) - 32, IFLA_AF_SPEC);
  const nlattr *f = a ? find_attr(attr_data(a), a->nla_len - 4, IFLA_BRIDGE_FLAGS) : nullptr;
  CHECK(f && *static_cast<const u16 *>(attr_data(f)) == 2);

  auto *sent_ifm = reinterpret_cast<ifinfomsg *>(m.buf + 16);
  sent_ifm->ifi_index = 999;
  CHECK(ack_of(fd, m) == -ENODEV);
  CHECK(log_has("PF_BRIDGE: RTM_SETLINK with unknown ifindex"));
  // Deleting the setting fails the same way.
  sent_ifm->ifi_index = ifindex;
  m.hdr()->nlmsg_type = 17;  // RTM_DELLINK
  CHECK(ack_of(fd, m) == -EOPNOTSUPP);
}

// ---- Statistics ---------------------------------------------------------------------------------------------------

msg stats_request(u32 ifindex, u32 mask, u16 flags = 0) {
  msg m(RTM_GETSTATS, u16(NLM_F_REQUEST | flags));
  if_stats_msg s = {0, 0, 0, ifindex, mask};
  m.put(&s, sizeof(s));
  return m;
}

// The 24 counters of ifindex's /proc/net/dev line as that file adds them
// up, from a RTM_NEWSTATS reply's counters.
void proc_columns(const u64 *c, u64 *col) {
  // rx: bytes packets errs drop fifo frame compressed multicast
  col[0] = c[2];
  col[1] = c[0];
  col[2] = c[4];
  col[3] = c[6] + c[15];
  col[4] = c[14];
  col[5] = c[10] + c[11] + c[12] + c[13];
  col[6] = c[21];
  col[7] = c[8];
  // tx: bytes packets errs drop fifo colls carrier compressed
  col[8] = c[3];
  col[9] = c[1];
  col[10] = c[5];
  col[11] = c[7];
  col[12] = c[18];
  col[13] = c[9];
  col[14] = c[17] + c[16] + c[20] + c[19];
  col[15] = c[22];
}

bool proc_line(const char *name, u64 *col) {
  static char text[4096];
  long fd = open("/proc/net/dev", O_RDONLY);
  long n = fd >= 0 ? read(int(fd), text, sizeof(text) - 1) : -1;
  close(int(fd));
  if (n <= 0)
    return false;
  text[n] = 0;
  size_t len = strlen(name);
  for (char *line = text; *line;) {
    char *end = line;
    while (*end && *end != '\n')
      end++;
    char *p = line;
    while (*p == ' ')
      p++;
    if (!strncmp(p, name, len) && p[len] == ':') {
      p += len + 1;
      for (int i = 0; i < 16; i++) {
        while (*p == ' ')
          p++;
        if (*p < '0' || *p > '9')
          return false;
        u64 v = 0;
        while (*p >= '0' && *p <= '9')
          v = v * 10 + u64(*p++ - '0');
        col[i] = v;
      }
      return true;
    }
    line = *end ? end + 1 : end;
  }
  return false;
}

// The number of device lines of /proc/net/dev (after its two header lines).
int proc_devices() {
  static char text[4096];
  long fd = open("/proc/net/dev", O_RDONLY);
  long n = fd >= 0 ? read(int(fd), text, sizeof(text)) : -1;
  close(int(fd));
  int lines = 0;
  for (long i = 0; i < n; i++)
    lines += text[i] == '\n';
  return lines - 2;
}

void statistics(long fd, int ifindex) {
  CHECK(ack_of(fd, stats_request(u32(ifindex), 0, NLM_F_ACK)) == -EINVAL);
  CHECK(ack_of(fd, stats_request(0, 1, NLM_F_ACK)) == -EINVAL);
  CHECK(ack_of(fd, stats_request(999, 1, NLM_F_ACK)) == -ENODEV);

  msg m = stats_request(u32(ifindex), 1);
  CHECK(send(fd, m.buf, m.len) == long(m.len));
  long got = take(fd);
  CHECK(got > 0 && first()->nlmsg_type == RTM_NEWSTATS);
  if (got <= 0 || first()->nlmsg_type != RTM_NEWSTATS)
    return;
  auto *ifsm = reinterpret_cast<const if_stats_msg *>(first() + 1);
  CHECK(ifsm->ifindex == u32(ifindex) && ifsm->filter_mask == 1);
  // Exactly one counters attribute (beside its alignment pad).
  int counted = 0, others = 0;
  const nlattr *stats = nullptr;
  auto *p = reinterpret_cast<const u8 *>(ifsm + 1);
  for (long left = long(first()->nlmsg_len) - 28; left >= 4;) {
    auto *a = reinterpret_cast<const nlattr *>(p);
    if (a->nla_type == IFLA_STATS_LINK_64) {
      counted++;
      stats = a;
    } else if (a->nla_type != 0) {
      others++;
    }
    p += align4(a->nla_len);
    left -= align4(a->nla_len);
  }
  CHECK(counted == 1 && others == 0 && stats && stats->nla_len == 4 + 24 * 8);
  if (!stats)
    return;
  u64 c[24], want[16], col[16];
  memcpy(c, attr_data(stats), sizeof(c));
  proc_columns(c, want);
  CHECK(proc_line("eth0", col));
  bool same = true;
  for (int i = 0; i < 16; i++)
    same = same && col[i] == want[i];
  CHECK(same);

  // A dump answers once for every device /proc/net/dev lists.
  m = stats_request(0, 1, NLM_F_DUMP);
  CHECK(send(fd, m.buf, m.len) == long(m.len));
  int replies = 0;
  bool eth0_seen = false;
  for (bool done = false; !done;) {
    got = recv(fd, rbuf, sizeof(rbuf));
    CHECK(got > 0);
    if (got <= 0)
      break;
    for (long off = 0; off + 16 <= got; off += align4(reinterpret_cast<const nlmsghdr *>(rbuf + off)->nlmsg_len)) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type != RTM_NEWSTATS) {
        done = true;
        break;
      }
      replies++;
      eth0_seen = eth0_seen || reinterpret_cast<const if_stats_msg *>(h + 1)->ifindex == u32(ifindex);
    }
  }
  CHECK(eth0_seen && replies == proc_devices());
}

// ---- sysfs files ----------------------------------------------------------------------------------------------

// The file's text (up to 255 bytes) or minus the error.
long read_file(const char *path, char *text) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), text, 255);
  close(int(fd));
  text[n > 0 ? n : 0] = 0;
  return n;
}
long write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n;
}
bool reads(const char *path, const char *want) {
  char text[256];
  if (read_file(path, text) < 0 || strcmp(text, want)) {
    printf("board_eth_ctl: %s reads \"%s\", not \"%s\"\n", path, text, want);
    return false;
  }
  return true;
}
bool exists(const char *path) {
  long fd = open(path, O_RDONLY);
  close(int(fd));
  return fd >= 0;
}

#define ETH0 "/sys/class/net/eth0/"

void sysfs_files(long fd, int ifindex) {
  char text[256], want[64];
  // Identity and addresses.
  snprintf(want, sizeof(want), "%d\n", ifindex);
  CHECK(reads(ETH0 "ifindex", want));
  CHECK(reads(ETH0 "type", "1\n"));
  CHECK(reads(ETH0 "addr_len", "6\n"));
  CHECK(reads(ETH0 "broadcast", "ff:ff:ff:ff:ff:ff\n"));
  CHECK(read_file(ETH0 "address", text) == 18 && text[2] == ':' && text[17] == '\n');
  CHECK(reads(ETH0 "dev_id", "0x0\n"));
  snprintf(want, sizeof(want), "INTERFACE=eth0\nIFINDEX=%d\n", ifindex);
  CHECK(read_file(ETH0 "uevent", text) > 0 && !strcmp(text, want));

  // Down: the "only while up" files refuse, operstate says down.
  CHECK(reads(ETH0 "operstate", "down\n"));
  CHECK(read_file(ETH0 "speed", text) == -EINVAL);
  CHECK(read_file(ETH0 "carrier", text) == -EINVAL);
  CHECK(write_file(ETH0 "carrier", "1") == -EINVAL);
  // Running: the PHY's settings; lo runs without link settings.
  CHECK(set_up(fd, true) == 0);
  CHECK(reads(ETH0 "flags", "0x1003\n"));
  CHECK(read_file(ETH0 "duplex", text) > 0 && read_file(ETH0 "speed", text) > 0);
  CHECK(set_up(fd, false) == 0);

  // Stores: the number with a newline, and the written length back.
  CHECK(write_file(ETH0 "mtu", "1400\n") == 5);
  CHECK(reads(ETH0 "mtu", "1400\n"));
  CHECK(write_file(ETH0 "mtu", "0x5dc") == 5);
  CHECK(reads(ETH0 "mtu", "1500\n"));
  CHECK(write_file(ETH0 "mtu", "67") == -EINVAL);
  CHECK(write_file(ETH0 "mtu", "15x") == -EINVAL);
  CHECK(write_file(ETH0 "ifalias", "uplink\n") == 7);
  CHECK(reads(ETH0 "ifalias", "uplink\n"));
  CHECK(write_file(ETH0 "ifalias", "\n") == 1);
  CHECK(reads(ETH0 "ifalias", ""));
  CHECK(write_file(ETH0 "tx_queue_len", "500") == 3);
  CHECK(reads(ETH0 "tx_queue_len", "500\n"));
  CHECK(write_file(ETH0 "tx_queue_len", "1000") == 4);
  CHECK(write_file(ETH0 "netdev_group", "3") == 1);
  CHECK(reads(ETH0 "netdev_group", "3\n"));
  CHECK(write_file(ETH0 "netdev_group", "0") == 1);
  CHECK(read_file(ETH0 "phys_port_id", text) == -EOPNOTSUPP);

  // One transmit queue and no receive-queue files: only queues/tx-0.
  CHECK(exists(ETH0 "queues/tx-0/tx_timeout") && !exists(ETH0 "queues/rx-0") && !exists(ETH0 "queues/tx-1"));
  CHECK(reads(ETH0 "queues/tx-0/traffic_class", "0\n"));
  CHECK(write_file(ETH0 "queues/tx-0/byte_queue_limits/limit_max", "max") == 3);
  CHECK(reads(ETH0 "queues/tx-0/byte_queue_limits/limit_max", "1879048192\n"));
  CHECK(write_file(ETH0 "queues/tx-0/byte_queue_limits/limit_max", "1879048193") == -EINVAL);
  CHECK(write_file(ETH0 "queues/tx-0/byte_queue_limits/hold_time", "1000") == 4);
  CHECK(reads(ETH0 "queues/tx-0/byte_queue_limits/hold_time", "1000\n"));
  CHECK(reads(ETH0 "queues/tx-0/byte_queue_limits/inflight", "0\n"));

  // Changes take the network administration capability, even for root.
  long pid = fork();
  if (pid == 0) {
    struct {
      u32 version;
      int pid;
    } header = {0x20080522, 0};
    struct {
      u32 effective, permitted, inheritable;
    } caps[2] = {};
    bool ok = zu_syscall(NR_capget, long(&header), long(caps)) == 0;
    caps[0].effective &= ~(1u << 12);  // CAP_NET_ADMIN
    ok = ok && zu_syscall(NR_capset, long(&header), long(caps)) == 0;
    char t[256];
    ok = ok && write_file(ETH0 "flags", "0x1003") == -EPERM && write_file(ETH0 "mtu", "1400") == -EPERM &&
         write_file(ETH0 "ifalias", "x") == -EPERM && read_file(ETH0 "mtu", t) > 0;
    exit(ok ? 0 : 1);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
}

}  // namespace

int main(int, char **, char **) {
  long fd = socket(NETLINK_ROUTE);
  CHECK(fd >= 0 && bind(fd, 0, 0) == 0);
  ifreq ifr = {};
  CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr) == 0);
  int ifindex = ifr.ivalue;
  ethtool_requests(fd);
  fdb_entries(fd, ifindex);
  bridge_settings(fd, ifindex);
  statistics(fd, ifindex);
  sysfs_files(fd, ifindex);
  close(int(fd));
  return failures ? 1 : 0;
}
