// The multicast routing controls from user mode: the daemon's MRT socket
// options on a raw IGMP socket and their refusals, the counter ioctls, the
// VIFs and entries another privileged socket adds surviving the daemon's
// close, route netlink messages of family 128, and the two /proc files.
// The VIFs sit on lo by interface index, so lo stays down for the programs
// that run after this one.
#include <znl.h>

using namespace zu;

namespace {

// Counts failed checks across the whole run. A forked child gets its own copy, so unprivileged()
// reports its result through the exit status instead.
int failures;

// Execution goes on after a failure, so one broken step can bring down later checks that build on
// its state; the first line printed is the one to look at.
#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      printf("mroute_controls: FAILED: line %d: %s\n", __LINE__, #cond);  \
      failures++;                                                         \
    }                                                                     \
  } while (0)

// SOCK_DGRAM is 1 in the MIPS Linux numbering; most other Linux architectures use 2.
constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOCK_RAW = 3, IPPROTO_IGMP = 2, SOL_IP = 0;
constexpr int MRT_INIT = 200, MRT_DONE = 201, MRT_ADD_VIF = 202, MRT_DEL_VIF = 203, MRT_ADD_MFC = 204,
              MRT_DEL_MFC = 205, MRT_VERSION = 206, MRT_ASSERT = 207, MRT_PIM = 208, MRT_TABLE = 209;
constexpr u8 VIFF_TUNNEL = 0x1, VIFF_USE_IFINDEX = 0x8;
constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26;
constexpr u16 RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_MULTIPATH = 9, RTA_TABLE = 15;
constexpr u8 FAMILY_IPMR = 128, RTN_MULTICAST = 5, RTPROT_STATIC = 4;
constexpr u16 RTM_GETRULE = 34, FRA_PRIORITY = 6, FRA_TABLE = 15, IFLA_AF_SPEC = 26, IPMRA_TABLE_ID = 1,
              IPMRA_TABLE_VIFS = 6;

// With the first octet in the top byte, the value already lies in memory in network order, so no
// byte swap is made. GROUP becomes 0xEF010203 and SOURCE 0x0A010005, the same digits the /proc
// checks look for.
constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian processor
constexpr u32 GROUP = ip(239, 1, 2, 3), SOURCE = ip(10, 1, 0, 5);

struct vifctl {
  u16 vifi;
  u8 flags, threshold;
  u32 rate_limit;
  u32 lcl;  // address, or interface index with VIFF_USE_IFINDEX
  u32 rmt;
};
static_assert(sizeof(vifctl) == 16);
// The kernel reads these bytes as they lie. The fields up to ttls end at 42, two bytes of padding
// bring pkt_cnt to 44, and four words make 60. ttls is indexed by VIF, and a 0 there means the
// entry does not go out on that VIF.
struct mfcctl {
  u32 origin, group;
  u16 parent;
  u8 ttls[32];
  u32 pkt_cnt, byte_cnt, wrong_if;
  int expire;
};
static_assert(sizeof(mfcctl) == 60);
struct sioc_vif_req {
  u16 vifi;
  unsigned long icount, ocount, ibytes, obytes;
};
struct sioc_sg_req {
  u32 src, grp;
  unsigned long pktcnt, bytecnt, wrong_if;
};
// These 12 bytes follow the 16-byte netlink header, which is why the attributes of a route message
// are looked up from offset 28.
struct rtmsg {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
struct rtnexthop {
  u16 len;
  u8 flags, hops;
  int ifindex;
};

long sys_socket(int family, int type, int proto) { return zu_syscall(NR_socket, family, type, proto); }
long setopt(long fd, int name, const void *v, int len) { return zu_syscall(NR_setsockopt, fd, SOL_IP, name, long(v), len); }
// len can claim another size than the int really has, which refusals() uses to provoke the length
// check.
long setint(long fd, int name, int v, int len = 4) { return setopt(fd, name, &v, len); }
long getopt(long fd, int name, void *v, int *len) { return zu_syscall(NR_getsockopt, fd, SOL_IP, name, long(v), long(len)); }
long ioctl(long fd, unsigned cmd, void *arg) { return zu_syscall(NR_ioctl, fd, cmd, long(arg)); }
long igmp_socket() { return sys_socket(AF_INET, SOCK_RAW, IPPROTO_IGMP); }

// Interface index 1 stands for lo. The threshold is 1, and there is no rate limit or remote
// address.
vifctl lo_vif(u16 vifi) { return vifctl{vifi, VIFF_USE_IFINDEX, 1, 0, 1, 0}; }
// Every threshold but that of VIF 1 stays 0, so VIF 1 is the one possible output; a ttl_vif1 of 0
// gives an entry with no outputs at all.
mfcctl entry(u32 origin, u32 group, u16 parent, u8 ttl_vif1) {
  mfcctl m{};
  m.origin = origin;
  m.group = group;
  m.parent = parent;
  m.ttls[1] = ttl_vif1;
  return m;
}

// Returns the length, or the negative error of open, in which case buf is left untouched. One byte
// is kept for the terminator. When the buffer is full the next read asks for 0 bytes and ends the
// loop, so longer files are cut off silently.
long read_file(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = 0, r;
  while ((r = read(int(fd), buf + n, size - 1 - n)) > 0)
    n += r;
  close(int(fd));
  buf[n] = 0;
  return n;
}
bool contains(const char *text, const char *needle) {
  size_t n = strlen(needle);
  for (; *text; text++)
    if (!strncmp(text, needle, n))
      return true;
  return false;
}
// The device's (or "all"'s) mc_forwarding setting, -1 when unreadable.
int mc_forwarding(const char *dev) {
  char path[64], buf[16];
  snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/mc_forwarding", dev);
  // Reads a single digit, enough for the values 0 to 2 expected here. For "all" the value counts
  // the running daemons, for a device the VIFs on it.
  return read_file(path, buf, sizeof(buf)) > 0 ? buf[0] - '0' : -1;
}

// Each refusal, from the socket kind to the option's own checks.
void refusals() {
  long udp = sys_socket(AF_INET, SOCK_DGRAM, 0);
  CHECK(setint(udp, MRT_INIT, 1) == -EOPNOTSUPP);
  int v = 0, len = 4;
  CHECK(getopt(udp, MRT_VERSION, &v, &len) == -EOPNOTSUPP);
  close(int(udp));

  long d = igmp_socket(), other = igmp_socket();
  CHECK(d >= 0 && other >= 0);
  // Tried while no daemon is registered, so that a table already taken cannot be the cause of the
  // refusal.
  CHECK(setint(d, MRT_INIT, 1, 8) == -EINVAL);
  CHECK(setint(d, MRT_INIT, 1) == 0);
  CHECK(setint(d, MRT_INIT, 1) == -EADDRINUSE);
  CHECK(setint(other, MRT_INIT, 1) == -EADDRINUSE);
  CHECK(mc_forwarding("all") == 1);
  // Only the daemon itself says it is done.
  CHECK(setint(other, MRT_DONE, 0) == -EACCES);

  // VIF numbers run from 0 to 31, matching the 32 slots of ttls, so 32 is the first one out of
  // range.
  vifctl vif = lo_vif(32);
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == -ENFILE);
  // The VIF number is still 32, yet the error changes from -ENFILE to -EINVAL: the length is
  // checked before the contents.
  CHECK(setopt(d, MRT_ADD_VIF, &vif, 12) == -EINVAL);
  vif = lo_vif(0);
  vif.flags = 4;
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == -EINVAL);
  vif = vifctl{0, 0, 1, 0, ip(10, 99, 0, 1), 0};  // an address no device owns
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == -EADDRNOTAVAIL);
  vif = vifctl{0, VIFF_TUNNEL, 1, 0, ip(10, 99, 0, 1), ip(10, 98, 0, 1)};  // no tunnel driver
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == -ENOBUFS);
  vif = lo_vif(0);
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == 0);
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == -EADDRINUSE);
  CHECK(mc_forwarding("lo") == 1);
  sioc_vif_req vr{};
  vr.vifi = 0;
  CHECK(ioctl(d, SIOCGETVIFCNT, &vr) == 0 && vr.icount == 0 && vr.obytes == 0);
  vr.vifi = 3;
  CHECK(ioctl(d, SIOCGETVIFCNT, &vr) == -EINVAL);  // beyond the highest VIF

  mfcctl m = entry(SOURCE, GROUP, 32, 0);
  CHECK(setopt(d, MRT_ADD_MFC, &m, sizeof(m)) == -ENFILE);
  m = entry(SOURCE, ip(10, 0, 0, 1), 0, 0);
  CHECK(setopt(d, MRT_ADD_MFC, &m, sizeof(m)) == -EINVAL);  // not a group
  CHECK(setopt(d, MRT_ADD_MFC, &m, 56) == -EINVAL);
  m = entry(SOURCE, GROUP, 0, 0);
  CHECK(setopt(d, MRT_DEL_MFC, &m, sizeof(m)) == -ENOENT);
  // A missing entry gives -EADDRNOTAVAIL here, but -ENOENT when it is deleted.
  sioc_sg_req sr = {SOURCE, GROUP, 0, 0, 0};
  CHECK(ioctl(d, SIOCGETSGCNT, &sr) == -EADDRNOTAVAIL);

  // The version, with a too-long length written back as 4.
  v = 0;
  len = 8;
  CHECK(getopt(d, MRT_VERSION, &v, &len) == 0 && v == 0x0305 && len == 4);
  CHECK(setint(d, MRT_ASSERT, 1) == 0);
  len = 4;
  CHECK(getopt(d, MRT_ASSERT, &v, &len) == 0 && v == 1);
  CHECK(setint(d, MRT_VERSION, 1) == -ENOPROTOOPT);
  CHECK(setint(d, MRT_PIM, 1) == -ENOPROTOOPT);
  CHECK(getopt(d, MRT_PIM, &v, &len) == -ENOPROTOOPT);

  CHECK(setint(d, MRT_TABLE, 7) == -EBUSY);  // the daemon keeps its table
  CHECK(setint(other, MRT_TABLE, 1000000000) == -EINVAL);
  // This creates table 7, which outlives the socket. dumps() later expects to see it, so
  // refusals() has to run before route_messages().
  CHECK(setint(other, MRT_TABLE, 7) == 0);
  // Table 7 has no daemon yet: the other socket may become it.
  CHECK(setint(other, MRT_INIT, 1) == 0);
  CHECK(mc_forwarding("all") == 2);
  // Closing the socket ends its daemon without MRT_DONE. The count for "all" can reach 0 below
  // only if this close took table 7's daemon off it.
  close(int(other));
  CHECK(setint(d, MRT_DONE, 0) == 0);
  CHECK(mc_forwarding("all") == 0);
  CHECK(mc_forwarding("lo") == 0);  // the daemon's VIF went with it
  close(int(d));
}

// An unprivileged socket that is not the daemon changes nothing.
void unprivileged() {
  // Both sockets are opened before the fork, while the process still has the privilege a raw
  // socket needs; the child inherits them.
  long d = igmp_socket();
  CHECK(setint(d, MRT_INIT, 1) == 0);
  long other = igmp_socket();
  long pid = fork();
  if (pid == 0) {
    // Done in the child, so the parent keeps its privileges for the tests that follow.
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    vifctl vif = lo_vif(2);
    mfcctl m = entry(SOURCE, GROUP, 0, 1);
    bool ok = setopt(other, MRT_ADD_VIF, &vif, sizeof(vif)) == -EACCES &&
              setopt(other, MRT_ADD_MFC, &m, sizeof(m)) == -EACCES && setint(other, MRT_ASSERT, 1) == -EACCES;
    // The daemon's own socket stays usable after the privileges went.
    ok = ok && setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == 0;
    exit(ok ? 0 : 1);
  }
  int status = 0;
  wait4(pid, &status, 0);
  CHECK(exited(status) && exit_code(status) == 0);
  close(int(other));
  // The child's copy of the socket went with its exit, so this is the last close. It ends the
  // daemon and takes VIF 2 along, leaving the table free for the next MRT_INIT.
  close(int(d));
}

// What another privileged socket adds survives the daemon's close; what
// the daemon added goes.
void statics_survive() {
  long d = igmp_socket(), admin = igmp_socket();
  CHECK(setint(d, MRT_INIT, 1) == 0);
  vifctl vif = lo_vif(0);
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == 0);
  // vif keeps describing VIF 1 from here on and is used again for the deletions at the end.
  vif = lo_vif(1);
  CHECK(setopt(admin, MRT_ADD_VIF, &vif, sizeof(vif)) == 0);
  mfcctl m = entry(SOURCE, GROUP, 0, 2);
  CHECK(setopt(d, MRT_ADD_MFC, &m, sizeof(m)) == 0);
  mfcctl s = entry(ip(10, 1, 0, 6), GROUP, 1, 3);
  CHECK(setopt(admin, MRT_ADD_MFC, &s, sizeof(s)) == 0);
  // The counters start at 1, so the zeros checked next must have been written by the ioctl.
  sioc_sg_req sr = {SOURCE, GROUP, 1, 1, 1};
  CHECK(ioctl(d, SIOCGETSGCNT, &sr) == 0 && sr.pktcnt == 0 && sr.bytecnt == 0 && sr.wrong_if == 0);

  static char buf[2048];
  CHECK(read_file("/proc/net/ip_mr_vif", buf, sizeof(buf)) > 0);
  CHECK(contains(buf, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n"));
  // Flags 00008 is VIFF_USE_IFINDEX, and Local shows the interface index 1 rather than an address.
  // VIF 1 below has 0x8000 in addition, the mark of a VIF not added by the daemon.
  CHECK(contains(buf, " 0 lo                0       0         0       0 00008 00000001 00000000\n"));
  CHECK(contains(buf, " 1 lo                0       0         0       0 08008 00000001 00000000\n"));
  CHECK(read_file("/proc/net/ip_mr_cache", buf, sizeof(buf)) > 0);
  CHECK(contains(buf, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"));
  // Group and origin are in hex, Iif is the parent VIF, and each output is written as
  // VIF:threshold, so ttls[1] = 2 shows as 1:2.
  CHECK(contains(buf, "EF010203 0A010005 0          0        0        0  1:2  \n"));
  CHECK(contains(buf, "EF010203 0A010006 1          0        0        0  1:3  \n"));

  close(int(d));
  CHECK(read_file("/proc/net/ip_mr_vif", buf, sizeof(buf)) > 0);
  CHECK(!contains(buf, " 0 lo ") && contains(buf, " 1 lo "));
  CHECK(read_file("/proc/net/ip_mr_cache", buf, sizeof(buf)) > 0);
  CHECK(!contains(buf, "0A010005") && contains(buf, "EF010203 0A010006 1 "));
  // No daemon is left, but lo still counts the surviving VIF 1.
  CHECK(mc_forwarding("all") == 0 && mc_forwarding("lo") == 1);

  // Nothing else removes what admin added. A VIF 1 left here would make route_messages() fail with
  // -EADDRINUSE when it adds its own.
  CHECK(setopt(admin, MRT_DEL_MFC, &s, sizeof(s)) == 0);
  CHECK(setopt(admin, MRT_DEL_VIF, &vif, sizeof(vif)) == 0);
  CHECK(setopt(admin, MRT_DEL_VIF, &vif, sizeof(vif)) == -EADDRNOTAVAIL);
  CHECK(mc_forwarding("lo") == 0);
  close(int(admin));
}

// Shared by dump(), ack() and route_messages(). Each receive overwrites it, so pointers into it
// hold only until the next one. The alignment is for the casts to netlink structures.
alignas(4) u8 rbuf[4096];

// Both prefix lengths are 32, naming one exact source and group. Table 253 is the one the sockets
// use unless MRT_TABLE chose another. NLM_F_ACK makes success produce a reply too, which ack()
// waits for.
znl::msg route(u16 type, u8 protocol, u32 origin) {
  znl::msg m(type, znl::NLM_F_REQUEST | znl::NLM_F_ACK);
  rtmsg r = {FAMILY_IPMR, 32, 32, 0, 253, protocol, 0, RTN_MULTICAST, 0};
  m.put(&r, sizeof(r));
  m.attr_u32(RTA_DST, GROUP);
  m.attr_u32(RTA_SRC, origin);
  return m;
}
// A record's position is its VIF number and hops its threshold, so record 0 gives VIF 0 threshold
// 1. records must not exceed 32, the size of the array.
void multipath(znl::msg &m, int records) {
  rtnexthop nh[32];
  for (int i = 0; i < records; i++)
    nh[i] = rtnexthop{8, 0, u8(i + 1), 1};
  m.attr(RTA_MULTIPATH, nh, u16(8 * records));
}
// Runs a dump and calls fn on each message until NLMSG_DONE; the count, or
// -1 on an error.
template <class F>
int dump(long fd, znl::msg &m, F fn) {
  if (znl::send(fd, m.buf, m.len) != long(m.len))
    return -1;
  int count = 0;
  for (;;) {
    long n = znl::recv(fd, rbuf, sizeof(rbuf));
    if (n <= 0)
      return -1;
    // One datagram can carry several messages, and a dump can span several datagrams. The step is
    // the length rounded up to 4, so a message of 45 bytes puts the next one at 48.
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf + off);
      if (h->nlmsg_type == znl::NLMSG_DONE)
        return count;
      if (h->nlmsg_type == znl::NLMSG_ERROR)
        return -1;
      fn(h);
      count++;
      off += znl::align4(h->nlmsg_len);
    }
  }
}

// Family 128's one rule, its tables with their VIFs, and its entries.
void dumps(long nl) {
  znl::msg rules(RTM_GETRULE, znl::NLM_F_REQUEST | znl::NLM_F_DUMP);
  u8 frh[12] = {FAMILY_IPMR};
  rules.put(frh, sizeof(frh));
  u32 pref = 0, table = 0;
  CHECK(dump(nl, rules, [&](const znl::nlmsghdr *h) {
          // The rule header is 12 bytes, like rtmsg, so attributes start at 16 + 12 = 28. For
          // links the header is 16 bytes and the offset 32.
          const u8 *a = reinterpret_cast<const u8 *>(h) + 28;
          const znl::nlattr *p = znl::find_attr(a, long(h->nlmsg_len) - 28, FRA_PRIORITY);
          const znl::nlattr *t = znl::find_attr(a, long(h->nlmsg_len) - 28, FRA_TABLE);
          pref = p ? znl::attr_u32(p) : 0;
          table = t ? znl::attr_u32(t) : 0;
        }) == 1);
  CHECK(pref == 32767 && table == 253);

  // Table 7 was made by MRT_TABLE earlier; 253 holds VIFs 0 and 1.
  znl::msg links(znl::RTM_GETLINK, znl::NLM_F_REQUEST | znl::NLM_F_DUMP);
  u8 ifi[16] = {FAMILY_IPMR};
  links.put(ifi, sizeof(ifi));
  bool saw7 = false;
  // Stays -1 if table 253 is not reported with a VIF list, which tells that apart from an empty
  // list.
  int vifs253 = -1;
  CHECK(dump(nl, links, [&](const znl::nlmsghdr *h) {
          const znl::nlattr *af = znl::find_attr(reinterpret_cast<const u8 *>(h) + 32, long(h->nlmsg_len) - 32,
                                                 IFLA_AF_SPEC);
          if (!af)
            return;
          const znl::nlattr *id = znl::find_attr(znl::attr_data(af), af->nla_len - 4, IPMRA_TABLE_ID);
          const znl::nlattr *v = znl::find_attr(znl::attr_data(af), af->nla_len - 4, IPMRA_TABLE_VIFS);
          if (id && znl::attr_u32(id) == 7)
            saw7 = true;
          if (id && znl::attr_u32(id) == 253 && v) {
            vifs253 = 0;
            for (long off = 0; off + 4 <= v->nla_len - 4;) {
              auto *one = reinterpret_cast<const znl::nlattr *>(static_cast<const u8 *>(znl::attr_data(v)) + off);
              // A length below the 4-byte attribute header is malformed; a length of 0 would keep
              // off in place and loop forever.
              if (one->nla_len < 4)
                break;
              vifs253++;
              off += znl::align4(one->nla_len);
            }
          }
        }) >= 2);
  CHECK(saw7 && vifs253 == 2);

  znl::msg routes(RTM_GETROUTE, znl::NLM_F_REQUEST | znl::NLM_F_DUMP);
  // Table 0 asks for no particular table, so other entries may be listed as well; just the count
  // for GROUP has to be exact.
  rtmsg r = {FAMILY_IPMR, 0, 0, 0, 0, 0, 0, 0, 0};
  routes.put(&r, sizeof(r));
  int ours = 0;
  CHECK(dump(nl, routes, [&](const znl::nlmsghdr *h) {
          const znl::nlattr *dst = znl::find_attr(reinterpret_cast<const u8 *>(h) + 28, long(h->nlmsg_len) - 28, RTA_DST);
          if (dst && znl::attr_u32(dst) == GROUP)
            ours++;
        }) >= 1);
  CHECK(ours == 1);
}

// Returns 0 or the negative error from the reply. A failed send or an unexpected reply gives 1,
// which matches no expected result. The 20 bytes are the netlink header plus the error code.
int ack(long fd, znl::msg &m) {
  if (znl::send(fd, m.buf, m.len) != long(m.len))
    return 1;
  long n = znl::recv(fd, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf);
  return n >= 20 && h->nlmsg_type == znl::NLMSG_ERROR ? znl::error_of(h) : 1;
}

// Entries over route netlink: the refusals, an entry added, read back as a
// message, in a dump and in /proc, and deleted; the rule and table dumps.
void route_messages() {
  long d = igmp_socket();
  CHECK(setint(d, MRT_INIT, 1) == 0);
  vifctl vif = lo_vif(0);
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == 0);
  vif = lo_vif(1);
  CHECK(setopt(d, MRT_ADD_VIF, &vif, sizeof(vif)) == 0);
  long nl = znl::socket(znl::NETLINK_ROUTE);
  CHECK(nl >= 0 && znl::bind(nl, 0, 0) == 0);

  znl::msg m = route(RTM_NEWROUTE, RTPROT_STATIC, SOURCE);
  CHECK(ack(nl, m) == -ENFILE);  // no incoming interface
  m = route(RTM_NEWROUTE, 3, SOURCE);
  m.attr_u32(RTA_IIF, 1);
  CHECK(ack(nl, m) == -EINVAL);
  m = route(RTM_NEWROUTE, RTPROT_STATIC, SOURCE);
  m.attr_u32(RTA_IIF, 1);
  // A list filling all 32 slots is refused, although the two records sent later are accepted.
  multipath(m, 32);
  CHECK(ack(nl, m) == -EINVAL);
  m = route(RTM_NEWROUTE, RTPROT_STATIC, SOURCE);
  m.attr_u32(RTA_IIF, 1);
  // The attribute takes precedence over table 253 in the header, and table 99 does not exist.
  m.attr_u32(RTA_TABLE, 99);
  CHECK(ack(nl, m) == -ENOENT);
  m = route(RTM_NEWROUTE, RTPROT_STATIC, SOURCE);
  m.attr_u32(RTA_IIF, 1);
  multipath(m, 2);  // VIF 0 threshold 1, VIF 1 threshold 2
  CHECK(ack(nl, m) == 0);

  // The entry's parent is VIF 1, the highest on lo.
  static char buf[2048];
  CHECK(read_file("/proc/net/ip_mr_cache", buf, sizeof(buf)) > 0);
  CHECK(contains(buf, "EF010203 0A010005 1          0        0        0  0:1    1:2  \n"));

  m = route(RTM_GETROUTE, 0, SOURCE);
  // Drops NLM_F_ACK: the route itself is the answer, and an extra acknowledgement would stay
  // queued and be taken for the reply to the next request.
  m.hdr()->nlmsg_flags = znl::NLM_F_REQUEST;
  CHECK(znl::send(nl, m.buf, m.len) == long(m.len));
  long n = znl::recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf);
  CHECK(n > 28 && h->nlmsg_type == RTM_NEWROUTE);
  if (n > 28 && h->nlmsg_type == RTM_NEWROUTE) {
    auto *r = reinterpret_cast<const rtmsg *>(rbuf + 16);
    CHECK(r->family == FAMILY_IPMR && r->table == 253 && r->protocol == RTPROT_STATIC && r->type == RTN_MULTICAST);
    const u8 *attrs = rbuf + 28;
    long alen = long(h->nlmsg_len) - 28;
    const znl::nlattr *iif = znl::find_attr(attrs, alen, RTA_IIF);
    const znl::nlattr *mp = znl::find_attr(attrs, alen, RTA_MULTIPATH);
    CHECK(iif && znl::attr_u32(iif) == 1);
    // The 4-byte attribute header and two records of 8 bytes, one for each VIF.
    CHECK(mp && mp->nla_len == 4 + 16);
    if (mp && mp->nla_len == 4 + 16) {
      auto *nh = static_cast<const rtnexthop *>(znl::attr_data(mp));
      CHECK(nh[0].hops == 1 && nh[1].hops == 2 && nh[1].ifindex == 1);
    }
  }
  m = route(RTM_GETROUTE, 0, ip(10, 1, 0, 9));
  m.hdr()->nlmsg_flags = znl::NLM_F_REQUEST;
  // An error is reported even without NLM_F_ACK, so ack() works for this request.
  CHECK(ack(nl, m) == -ENOENT);

  // Has to run while the entry and both VIFs still exist.
  dumps(nl);

  // Source and group are enough to find the entry; neither the incoming interface nor the outputs
  // are repeated.
  m = route(RTM_DELROUTE, RTPROT_STATIC, SOURCE);
  CHECK(ack(nl, m) == 0);
  CHECK(ack(nl, m) == -ENOENT);
  close(int(nl));
  close(int(d));
}

}  // namespace

int main(int, char **, char **) {
  refusals();
  unprivileged();
  statics_survive();
  route_messages();
  // Nothing is left behind for the programs after this one.
  static char buf[1024];
  // The file still has its heading when the cache is empty, so an empty or unreadable file counts
  // as a failure.
  CHECK(read_file("/proc/net/ip_mr_cache", buf, sizeof(buf)) > 0 && !contains(buf, "EF010203"));
  CHECK(mc_forwarding("all") == 0 && mc_forwarding("lo") == 0);
  return failures ? 1 : 0;
}
