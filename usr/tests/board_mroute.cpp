// The qvlyn-g board as a multicast router between two host namespaces:
// eth0 (GE1) 10.64.0.1/24 is VIF 0, eth1 (GE0) 10.65.0.1/24 is VIF 1, and
// one entry forwards (10.64.0.2, 239.1.1.1) from VIF 0 to VIF 1 with
// threshold 1. The host harness sends the datagrams and drives the daemon
// over the console:
//   "resolve"  one IGMPMSG_NOCACHE upcall came for (10.64.0.2, 239.2.2.2);
//              the daemon adds its entry, which releases the queued datagrams;
//              a route query for 239.1.1.1 arriving on eth0 shows its entry
//   "flood"    ten upcalls came for 239.3.0.1..10 and none for 239.3.0.11;
//              ten unresolved entries are listed in /proc/net/ip_mr_cache
//   "expire"   within 20 s each of those ten goes with RTM_DELROUTE; then a
//              route query for the unknown 239.4.0.1 waits for its entry and
//              gets -ETIMEDOUT when that expires
//   "asserts"  with MRT_ASSERT on, two datagrams of (10.65.0.2, 239.7.7.7),
//              whose entry expects them on VIF 0, came in on VIF 1: one
//              IGMPMSG_WRONGVIF upcall for VIF 1, two wrong-interface counts
//   "quit"     ends the run
#define ZU_PROGRAM "board_mroute"
#include "board_common.h"

#include <znl.h>

using namespace znl;

namespace {

constexpr u16 RTM_NEWADDR = 20, RTM_DELROUTE = 25, IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_BROADCAST = 4;
constexpr u16 RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_MULTIPATH = 9, RTM_NEWROUTE = 24, RTM_GETROUTE = 26;
constexpr u32 IFF_UP = 1, RTNH_F_UNRESOLVED = 0x20;
constexpr int O_RDONLY = 0, AF_INET = 2, SOCK_RAW_ = 3, IPPROTO_IGMP = 2, SOL_IP = 0;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int MRT_INIT = 200, MRT_ADD_VIF = 202, MRT_ADD_MFC = 204, MRT_ASSERT = 207;
constexpr u8 VIFF_USE_IFINDEX = 0x8, IGMPMSG_NOCACHE = 1, IGMPMSG_WRONGVIF = 2;
constexpr unsigned RTNLGRP_IPV4_MROUTE = 6;

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian processor
constexpr u32 SOURCE = ip(10, 64, 0, 2);

struct vifctl {
  u16 vifi;
  u8 flags, threshold;
  u32 rate_limit, lcl, rmt;
};
struct mfcctl {
  u32 origin, group;
  u16 parent;
  u8 ttls[32];
  u32 pkt_cnt, byte_cnt, wrong_if;
  int expire;
};
struct sioc_sg_req {
  u32 src, grp;
  unsigned long pktcnt, bytecnt, wrong_if;
};
struct sioc_vif_req {
  u16 vifi;
  unsigned long icount, ocount, ibytes, obytes;
};
struct rtmsg {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
struct rtnexthop {
  u16 len;
  u8 flags, hops;
  int ifindex;
};

int eth0, eth1;

alignas(4) u8 rbuf[4096];

int request(long fd, msg &m) {
  if (send(fd, m.buf, m.len) != long(m.len))
    return 1;
  long n = recv(fd, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (n < 20 || h->nlmsg_type != NLMSG_ERROR)
    return 1;
  return error_of(h);
}

int ifindex_of(long fd, const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  if (send(fd, m.buf, m.len) != long(m.len) || recv(fd, rbuf, sizeof(rbuf)) <= 0 || h->nlmsg_type != RTM_NEWLINK)
    return 0;
  return reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_index;
}

int set_up(long fd, int ifindex) {
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  ifm.ifi_flags = ifm.ifi_change = IFF_UP;
  m.put(&ifm, sizeof(ifm));
  return request(fd, m);
}

int add_addr(long fd, int ifindex, u32 addr) {
  msg m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  u8 ifa[8] = {2, 24, 0, 0};
  __builtin_memcpy(ifa + 4, &ifindex, 4);
  m.put(ifa, sizeof(ifa));
  m.attr_u32(IFA_LOCAL, addr);
  m.attr_u32(IFA_ADDRESS, addr);
  m.attr_u32(IFA_BROADCAST, addr | 0xff);
  return request(fd, m);
}

long setopt(long fd, int name, const void *v, int len) { return zu_syscall(NR_setsockopt, fd, SOL_IP, name, long(v), len); }
void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  zu_syscall(NR_setsockopt, fd, 0xffff, SO_RCVTIMEO, long(tv), sizeof(tv));
}

long add_entry(long d, u32 group, u32 origin = SOURCE) {
  mfcctl m{};
  m.origin = origin;
  m.group = group;
  m.parent = 0;
  m.ttls[1] = 1;
  return setopt(d, MRT_ADD_MFC, &m, sizeof(m));
}

// The NOCACHE upcalls queued on the daemon socket within ms, their groups
// written to groups[]. Other IGMP the socket may see is skipped.
int read_upcalls(long d, u32 *groups, int max, long ms) {
  set_timeout(d, ms);
  int n = 0;
  for (;;) {
    u8 buf[256];
    long len = zu_syscall(NR_recvfrom, d, long(buf), sizeof(buf), 0, 0, 0);
    if (len < 0)
      return n;
    // The upcall reads as an IPv4 header of protocol 0: type at the TTL.
    if (len < 28 || buf[9] != 0 || buf[8] != IGMPMSG_NOCACHE)
      continue;
    CHECK(buf[10] == 0);  // it came in on VIF 0
    u32 src, dst;
    __builtin_memcpy(&src, buf + 12, 4);
    __builtin_memcpy(&dst, buf + 16, 4);
    CHECK(src == SOURCE);
    if (n < max)
      groups[n] = dst;
    n++;
  }
}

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

int count_lines_with(const char *text, const char *needle) {
  int count = 0;
  size_t n = strlen(needle);
  for (const char *line = text; *line;) {
    if (!strncmp(line, needle, n))
      count++;
    while (*line && *line != '\n')
      line++;
    if (*line)
      line++;
  }
  return count;
}

// Asks for the route of (SOURCE, group) arriving on eth0.
bool route_query(long q, u32 group) {
  msg m(RTM_GETROUTE, NLM_F_REQUEST);
  rtmsg r = {AF_INET, 32, 32, 0, 0, 0, 0, 0, 0};
  m.put(&r, sizeof(r));
  m.attr_u32(RTA_DST, group);
  m.attr_u32(RTA_SRC, SOURCE);
  m.attr_u32(RTA_IIF, u32(eth0));
  return send(q, m.buf, m.len) == long(m.len);
}

void resolve(long d, long q) {
  u32 groups[8];
  int n = read_upcalls(d, groups, 8, 1000);
  CHECK(n == 1 && groups[0] == ip(239, 2, 2, 2));
  CHECK(add_entry(d, ip(239, 2, 2, 2)) == 0);
  // The reply's multicast part: in on eth0, out on eth1 with threshold 1.
  CHECK(route_query(q, ip(239, 1, 1, 1)));
  long len = recv(q, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  CHECK(len > 28 && h->nlmsg_type == RTM_NEWROUTE);
  if (len > 28 && h->nlmsg_type == RTM_NEWROUTE) {
    const nlattr *iif = find_attr(rbuf + 28, long(h->nlmsg_len) - 28, RTA_IIF);
    const nlattr *mp = find_attr(rbuf + 28, long(h->nlmsg_len) - 28, RTA_MULTIPATH);
    CHECK(iif && attr_u32(iif) == u32(eth0));
    CHECK(mp && mp->nla_len == 4 + 8);
    if (mp && mp->nla_len == 4 + 8) {
      auto *nh = static_cast<const rtnexthop *>(attr_data(mp));
      CHECK(nh->ifindex == eth1 && nh->hops == 1);
    }
  }
  printf("board_mroute: resolved after %d upcalls\n", n);
}

// Before the datagrams: asserts on, and the entry that expects them on VIF 0.
void prepare_asserts(long d) {
  int one = 1;
  CHECK(setopt(d, MRT_ASSERT, &one, 4) == 0);
  CHECK(add_entry(d, ip(239, 7, 7, 7), ip(10, 65, 0, 2)) == 0);
}

void asserts(long d) {
  set_timeout(d, 1000);
  int wrongvif = 0;
  for (;;) {
    u8 buf[256];
    long len = zu_syscall(NR_recvfrom, d, long(buf), sizeof(buf), 0, 0, 0);
    if (len < 0)
      break;
    if (len >= 28 && buf[9] == 0 && buf[8] == IGMPMSG_WRONGVIF) {
      CHECK(buf[10] == 1);
      CHECK(buf[16] == 239 && buf[17] == 7);
      wrongvif++;
    }
  }
  CHECK(wrongvif == 1);
  sioc_sg_req sr = {ip(10, 65, 0, 2), ip(239, 7, 7, 7), 0, 0, 0};
  CHECK(zu_syscall(NR_ioctl, d, SIOCGETSGCNT, long(&sr)) == 0 && sr.wrong_if == 2 && sr.pktcnt == 2);
  printf("board_mroute: asserted %d\n", wrongvif);
}

void flood(long d) {
  u32 groups[16];
  int n = read_upcalls(d, groups, 16, 1000);
  CHECK(n == 10);
  for (int i = 0; i < n && i < 16; i++)
    CHECK(groups[i] != ip(239, 3, 0, 11));
  static char text[4096];
  CHECK(read_file("/proc/net/ip_mr_cache", text, sizeof(text)) > 0);
  // Unresolved entries: parent 65535 read as -1, three zero counts.
  CHECK(count_lines_with(text, "EF03") == 10);
  CHECK(count_lines_with(text, "EF03000B") == 0);
  printf("board_mroute: flooded with %d upcalls\n", n);
}

void expire(long nl, long q) {
  int gone = 0;
  // Every notification since the start is queued ahead: only quiet
  // seconds count towards the limit.
  for (int quiet = 0; quiet < 20 && gone < 10;) {
    long n = recv(nl, rbuf, sizeof(rbuf));
    if (n <= 0)
      quiet++;
    for (long off = 0; n > 0 && off + 28 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      auto *r = reinterpret_cast<const rtmsg *>(h + 1);
      const nlattr *dst = find_attr(rbuf + off + 28, long(h->nlmsg_len) - 28, RTA_DST);
      if (h->nlmsg_type == RTM_DELROUTE && r->family == 128 && dst && (attr_u32(dst) >> 16) == 0xEF03) {
        CHECK(r->flags & RTNH_F_UNRESOLVED);
        gone++;
      }
      off += align4(h->nlmsg_len);
    }
  }
  CHECK(gone == 10);
  static char text[4096];
  CHECK(read_file("/proc/net/ip_mr_cache", text, sizeof(text)) > 0 && count_lines_with(text, "EF03") == 0);

  // A query for an unknown (S,G) is answered only when its wait ends.
  CHECK(route_query(q, ip(239, 4, 0, 1)));
  long len = -1;
  for (int quiet = 0; quiet < 20 && len < 0; quiet++)
    len = recv(q, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  CHECK(len == 36 && h->nlmsg_type == NLMSG_ERROR && error_of(h) == -ETIMEDOUT);
  printf("board_mroute: expired %d\n", gone);
}

}  // namespace

int main(int, char **, char **) {
  long fd = socket(NETLINK_ROUTE);
  CHECK(fd >= 0);
  eth0 = ifindex_of(fd, "eth0");
  eth1 = ifindex_of(fd, "eth1");
  CHECK(eth0 > 0 && eth1 > 0);
  CHECK(set_up(fd, eth0) == 0);
  CHECK(set_up(fd, eth1) == 0);
  CHECK(add_addr(fd, eth0, ip(10, 64, 0, 1)) == 0);
  CHECK(add_addr(fd, eth1, ip(10, 65, 0, 1)) == 0);
  close(int(fd));

  long nl = socket(NETLINK_ROUTE);
  CHECK(nl >= 0 && bind(nl, 0, 1u << (RTNLGRP_IPV4_MROUTE - 1)) == 0);
  set_timeout(nl, 1000);
  long q = socket(NETLINK_ROUTE);
  CHECK(q >= 0);
  set_timeout(q, 1000);
  long d = zu_syscall(NR_socket, AF_INET, SOCK_RAW_, IPPROTO_IGMP);
  int one = 1;
  CHECK(d >= 0 && setopt(d, MRT_INIT, &one, 4) == 0);
  vifctl v0 = {0, VIFF_USE_IFINDEX, 1, 0, u32(eth0), 0}, v1 = {1, VIFF_USE_IFINDEX, 1, 0, u32(eth1), 0};
  CHECK(setopt(d, MRT_ADD_VIF, &v0, sizeof(v0)) == 0);
  CHECK(setopt(d, MRT_ADD_VIF, &v1, sizeof(v1)) == 0);
  CHECK(add_entry(d, ip(239, 1, 1, 1)) == 0);
  prepare_asserts(d);
  printf("board_mroute: ready\n");

  char cmd[32];
  while (read_line(cmd, sizeof(cmd))) {
    if (!strcmp(cmd, "resolve")) {
      resolve(d, q);
    } else if (!strcmp(cmd, "flood")) {
      flood(d);
    } else if (!strcmp(cmd, "expire")) {
      expire(nl, q);
    } else if (!strcmp(cmd, "asserts")) {
      asserts(d);
    } else if (!strcmp(cmd, "quit")) {
      break;
    }
  }
  // Two datagrams of the first entry came in (TTL 5 and TTL 1), and the
  // four released ones of the second; VIF 1 sent the TTL 5 one and those four.
  sioc_sg_req sr = {SOURCE, ip(239, 1, 1, 1), 0, 0, 0};
  CHECK(zu_syscall(NR_ioctl, d, SIOCGETSGCNT, long(&sr)) == 0 && sr.pktcnt == 2 && sr.wrong_if == 0);
  sioc_vif_req vr = {1, 0, 0, 0, 0};
  CHECK(zu_syscall(NR_ioctl, d, SIOCGETVIFCNT, long(&vr)) == 0 && vr.ocount == 5 && vr.icount == 0);
  printf("board_mroute: counts %lu %lu\n", sr.pktcnt, vr.ocount);
  close(int(d));
  close(int(nl));
  close(int(q));
  if (!failures)
    printf("board_mroute: ok\n");
  return failures ? 1 : 0;
}
