// IPv6 multicast routing upcalls on the board's own loopback: with lo up,
// a route ff00::/8 on it and MIF 0 on lo, datagrams a UDP socket bound to
// lo sends to ff0e::1 .. ff0e::11 arrive as multicast to forward. Each of
// the first ten (source, group) pairs gives one no-cache upcall on the
// daemon socket, its route netlink copy and one unresolved announcement;
// the eleventh is dropped.
// An entry for ff0e::1 resolves its pair and takes the parked packets; the
// other nine go with RTM_DELROUTE about 10 s after they came. Then an
// entry from lo to eth0 forwards what passes its threshold.
#define ZU_PROGRAM "board_mroute6_upcalls"
#include <znl.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_RAW = 3, IPPROTO_ICMPV6 = 58, SOL_IPV6 = 41;
constexpr int SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SO_BINDTODEVICE = 25;
constexpr int MRT6_INIT = 200, MRT6_ADD_MIF = 202, MRT6_ADD_MFC = 204, IPPROTO_RAW = 255;
constexpr unsigned SIOCGETMIFCNT_IN6 = 0x89E0, SIOCGETSGCNT_IN6 = 0x89E1;
constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_SETLINK = 19, RTA_DST = 1, RTA_SRC = 2, RTA_OIF = 4,
              RTA_TABLE = 15;
constexpr u32 IFF_UP = 1, RTNH_F_UNRESOLVED = 0x20, GROUP_IPV6_MROUTE = 1u << (10 - 1),
              GROUP_IPV6_MROUTE_R = 1u << (31 - 1);
constexpr u16 RTM_NEWCACHEREPORT = 96;
constexpr u8 FAMILY_IP6MR = 129, MRT6MSG_NOCACHE = 1;

struct in6 {
  u8 b[16];
};
in6 group(u8 n) {
  in6 a{};
  a.b[0] = 0xff;
  a.b[1] = 0x0e;
  a.b[15] = n;
  return a;
}
bool same_addr(const void *a, const void *b) { return same(a, b, 16); }
struct sockaddr_in6 {
  u16 family, port;
  u32 flowinfo;
  in6 addr;
  u32 scope_id;
};
struct mif6ctl {
  u16 mifi;
  u8 flags, threshold;
  u16 pifi, pad;
  u32 rate_limit;
};
struct mf6cctl {
  sockaddr_in6 origin, group;
  u16 parent, pad;
  u32 ifset[8];
};
struct sioc_sg_req6 {
  sockaddr_in6 src, grp;
  u32 pktcnt, bytecnt, wrong_if;
};
struct sioc_mif_req6 {
  u16 mifi, pad;
  u32 icount, ocount, ibytes, obytes;
};
struct rtmsg {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};

alignas(4) u8 rbuf[4096];

int request(long fd, znl::msg &m) {
  if (znl::send(fd, m.buf, m.len) != long(m.len))
    return 1;
  long n = znl::recv(fd, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf);
  if (n < 20 || h->nlmsg_type != znl::NLMSG_ERROR)
    return 1;
  return znl::error_of(h);
}

void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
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
  for (const char *p = text; *p; p++)
    if (!strncmp(p, needle, n))
      count++;
  return count;
}

const znl::nlattr *rattr(const znl::nlmsghdr *h, u16 type) {
  return znl::find_attr(reinterpret_cast<const u8 *>(h) + 28, long(h->nlmsg_len) - 28, type);
}

// The device up with ff00::/8 on it. On lo the route is a local one (a
// route on lo of another type is a reject route): what the board sends
// itself there comes back in as multicast to route.
bool multicast_on(long nl, int ifindex) {
  znl::msg up(RTM_SETLINK, znl::NLM_F_REQUEST | znl::NLM_F_ACK);
  znl::ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  ifm.ifi_flags = ifm.ifi_change = IFF_UP;
  up.put(&ifm, sizeof(ifm));
  if (request(nl, up) != 0)
    return false;
  znl::msg rt(RTM_NEWROUTE, znl::NLM_F_REQUEST | znl::NLM_F_ACK | 0x400);  // create
  rtmsg r = {AF_INET6, 8, 0, 0, 254, 3, 0, u8(ifindex == 1 ? 2 : 1), 0};
  rt.put(&r, sizeof(r));
  in6 ff = group(0);
  ff.b[1] = 0;
  rt.attr(RTA_DST, &ff, 16);
  rt.attr_u32(RTA_OIF, u32(ifindex));
  int err = request(nl, rt);
  return err == 0 || err == -EEXIST;
}

sioc_mif_req6 mif_counts(long d, u16 mifi) {
  sioc_mif_req6 vr{};
  vr.mifi = mifi;
  CHECK(zu_syscall(NR_ioctl, d, SIOCGETMIFCNT_IN6, long(&vr)) == 0);
  return vr;
}

// A 48-byte packet from ::1 to group with the given hop limit, sent on lo.
void send_hops(long raw, in6 grp, u8 hops) {
  u8 pkt[48] = {0x60, 0, 0, 0, 0, 8, 17, hops};
  pkt[23] = 1;  // ::1
  __builtin_memcpy(pkt + 24, &grp, 16);
  pkt[40] = 0x0f;  // ports 4000 to 5000, length 8, no sum
  pkt[41] = 0xa0;
  pkt[42] = 0x13;
  pkt[43] = 0x88;
  pkt[45] = 8;
  sockaddr_in6 to = {AF_INET6, 0, 0, grp, 0};
  CHECK(zu_syscall(NR_sendto, raw, long(pkt), sizeof(pkt), 0, long(&to), sizeof(to)) == long(sizeof(pkt)));
}

// An entry from MIF 0 (lo) to MIF 1 (eth0) forwards a packet whose hop
// limit passes threshold 1, never one of hop limit 1.
void forwarding(long nl, long d) {
  znl::msg q(znl::RTM_GETLINK, znl::NLM_F_REQUEST);
  znl::ifinfomsg ifm = {};
  q.put(&ifm, sizeof(ifm));
  q.attr_str(znl::IFLA_IFNAME, "eth0");
  auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf);
  CHECK(znl::send(nl, q.buf, q.len) == long(q.len) && znl::recv(nl, rbuf, sizeof(rbuf)) > 0 &&
        h->nlmsg_type == znl::RTM_NEWLINK);
  int eth0 = reinterpret_cast<const znl::ifinfomsg *>(h + 1)->ifi_index;
  CHECK(multicast_on(nl, eth0));
  mif6ctl mif = {1, 0, 1, u16(eth0), 0, 0};
  CHECK(zu_syscall(NR_setsockopt, d, SOL_IPV6, MRT6_ADD_MIF, long(&mif), sizeof(mif)) == 0);
  mf6cctl m{};
  m.origin.addr.b[15] = 1;
  m.group.addr = group(0x20);
  m.ifset[0] = 1u << 1;
  CHECK(zu_syscall(NR_setsockopt, d, SOL_IPV6, MRT6_ADD_MFC, long(&m), sizeof(m)) == 0);

  long raw = zu_syscall(NR_socket, AF_INET6, SOCK_RAW, IPPROTO_RAW);
  CHECK(zu_syscall(NR_setsockopt, raw, SOL_SOCKET, SO_BINDTODEVICE, long("lo"), 3) == 0);
  sioc_mif_req6 in0 = mif_counts(d, 0), out0 = mif_counts(d, 1);
  send_hops(raw, group(0x20), 1);
  sioc_mif_req6 in1 = mif_counts(d, 0), out1 = mif_counts(d, 1);
  CHECK(in1.icount > in0.icount && out1.ocount == out0.ocount);
  send_hops(raw, group(0x20), 5);
  sioc_mif_req6 in2 = mif_counts(d, 0), out2 = mif_counts(d, 1);
  CHECK(in2.icount > in1.icount && out2.ocount > out1.ocount && out2.obytes - out1.obytes == 48 * (out2.ocount - out1.ocount));
  close(int(raw));
}

}  // namespace

int main(int, char **, char **) {
  long nl = znl::socket(znl::NETLINK_ROUTE), events = znl::socket(znl::NETLINK_ROUTE);
  long reports = znl::socket(znl::NETLINK_ROUTE);
  CHECK(nl >= 0 && events >= 0 && znl::bind(events, 0, GROUP_IPV6_MROUTE) == 0);
  CHECK(reports >= 0 && znl::bind(reports, 0, GROUP_IPV6_MROUTE_R) == 0);
  CHECK(multicast_on(nl, 1));
  long d = zu_syscall(NR_socket, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  int one = 1;
  CHECK(zu_syscall(NR_setsockopt, d, SOL_IPV6, MRT6_INIT, long(&one), 4) == 0);
  mif6ctl mif = {0, 0, 1, 1, 0, 0};
  CHECK(zu_syscall(NR_setsockopt, d, SOL_IPV6, MRT6_ADD_MIF, long(&mif), sizeof(mif)) == 0);

  long u = zu_syscall(NR_socket, AF_INET6, SOCK_DGRAM, 0);
  CHECK(zu_syscall(NR_setsockopt, u, SOL_SOCKET, SO_BINDTODEVICE, long("lo"), 3) == 0);
  long sent_at = now_ms();
  for (u8 n = 1; n <= 11; n++) {
    sockaddr_in6 to = {AF_INET6, 5000, 0, group(n), 0};
    long r = zu_syscall(NR_sendto, u, long("mr6"), 3, 0, long(&to), sizeof(to));
    CHECK(r == 3);
    if (r != 3)
      printf("board_mroute6_upcalls: sendto to ff0e::%d: %ld\n", n, r);
  }

  // Ten upcalls, one per group, each 80 bytes: the message and 40 zeros.
  set_timeout(d, 2000);
  int upcalls[12] = {};
  in6 source{};
  for (;;) {
    u8 buf[128];
    long len = zu_syscall(NR_recvfrom, d, long(buf), sizeof(buf), 0, 0, 0);
    if (len < 0)
      break;
    if (len != 80 || buf[0] != 0 || buf[1] != MRT6MSG_NOCACHE)
      continue;  // other ICMPv6 the socket sees
    CHECK(buf[2] == 0 && buf[3] == 0);  // MIF 0
    bool zeros = true;
    for (int i = 40; i < 80; i++)
      zeros = zeros && buf[i] == 0;
    CHECK(zeros);
    __builtin_memcpy(&source, buf + 8, 16);
    for (u8 n = 1; n <= 11; n++) {
      in6 g = group(n);
      if (same_addr(buf + 24, &g))
        upcalls[n]++;
    }
  }
  for (u8 n = 1; n <= 10; n++)
    CHECK(upcalls[n] == 1);
  CHECK(upcalls[11] == 0);

  // Each upcall copied to route netlink: family 129, type, MIF, source,
  // group and the 40 bytes after the message.
  int copies = 0;
  for (;;) {
    long n = znl::recv(reports, rbuf, sizeof(rbuf), znl::MSG_DONTWAIT);
    if (n < 20)
      break;
    const auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf);
    const u8 *a = reinterpret_cast<const u8 *>(h) + 20;
    long alen = long(h->nlmsg_len) - 20;
    const znl::nlattr *type = znl::find_attr(a, alen, 1), *mifa = znl::find_attr(a, alen, 2),
                      *src = znl::find_attr(a, alen, 3), *dst = znl::find_attr(a, alen, 4),
                      *pkt = znl::find_attr(a, alen, 5);
    CHECK(h->nlmsg_type == RTM_NEWCACHEREPORT && rbuf[16] == FAMILY_IP6MR);
    CHECK(type && *static_cast<const u8 *>(znl::attr_data(type)) == MRT6MSG_NOCACHE);
    CHECK(mifa && znl::attr_u32(mifa) == 0 && src && same_addr(znl::attr_data(src), &source) && dst &&
          pkt && pkt->nla_len == 4 + 40);
    copies++;
  }
  CHECK(copies == 10);

  // Each unresolved pair announced once: unresolved flag, table, source and group only.
  int announced = 0;
  for (;;) {
    long n = znl::recv(events, rbuf, sizeof(rbuf), znl::MSG_DONTWAIT);
    if (n < 28)
      break;
    const auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf);
    const auto *r = reinterpret_cast<const rtmsg *>(h + 1);
    CHECK(h->nlmsg_type == RTM_NEWROUTE && r->family == FAMILY_IP6MR && r->flags == RTNH_F_UNRESOLVED);
    CHECK(rattr(h, RTA_TABLE) && rattr(h, RTA_SRC) && rattr(h, RTA_DST) && h->nlmsg_len == 28 + 8 + 20 + 20);
    announced++;
  }
  CHECK(announced == 10);

  static char buf[4096];
  CHECK(read_file("/proc/net/ip6_mr_cache", buf, sizeof(buf)) > 0);
  CHECK(count_lines_with(buf, " -1         0        0        0\n") == 10);
  CHECK(count_lines_with(buf, "ff0e:0000:0000:0000:0000:0000:0000:0011 ") == 0);

  // An entry for ff0e::1 without output MIFs: its parked packets pass through it.
  mf6cctl m{};
  m.origin.addr = source;
  m.group.addr = group(1);
  CHECK(zu_syscall(NR_setsockopt, d, SOL_IPV6, MRT6_ADD_MFC, long(&m), sizeof(m)) == 0);
  sioc_sg_req6 sr{};
  sr.src.addr = source;
  sr.grp.addr = group(1);
  CHECK(zu_syscall(NR_ioctl, d, SIOCGETSGCNT_IN6, long(&sr)) == 0 && sr.pktcnt >= 1 && sr.bytecnt >= 40 + 8 + 3);

  // The other nine expire with RTM_DELROUTE, about 10 s after they came.
  set_timeout(events, 25000);
  int deleted = 0, resolved = 0;
  while (deleted < 9) {
    long n = znl::recv(events, rbuf, sizeof(rbuf));
    if (n < 28)
      break;
    const auto *h = reinterpret_cast<const znl::nlmsghdr *>(rbuf);
    const auto *r = reinterpret_cast<const rtmsg *>(h + 1);
    if (h->nlmsg_type == RTM_NEWROUTE && !(r->flags & RTNH_F_UNRESOLVED)) {
      resolved++;
      continue;
    }
    CHECK(h->nlmsg_type == RTM_DELROUTE && r->flags == RTNH_F_UNRESOLVED);
    in6 g1 = group(1);
    CHECK(rattr(h, RTA_DST) && !same_addr(znl::attr_data(rattr(h, RTA_DST)), &g1));
    deleted++;
  }
  long waited = now_ms() - sent_at;
  CHECK(deleted == 9 && resolved == 1);
  CHECK(waited >= 9000 && waited < 20000);
  if (waited < 9000 || waited >= 20000)
    printf("board_mroute6_upcalls: the unresolved entries went after %ld ms\n", waited);
  CHECK(read_file("/proc/net/ip6_mr_cache", buf, sizeof(buf)) > 0);
  CHECK(count_lines_with(buf, " -1 ") == 0 && count_lines_with(buf, "ff0e:0000:0000:0000:0000:0000:0000:0001 ") == 1);

  forwarding(nl, d);
  close(int(u));
  close(int(d));
  close(int(events));
  close(int(reports));
  close(int(nl));
  return failures ? 1 : 0;
}
