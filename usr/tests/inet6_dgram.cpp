// IPv6 datagram sockets from user mode over ::1: UDP going and coming,
// which socket a datagram reaches, connect (to ::, to an IPv4 peer through
// a mapped address, to a link-local peer without scope), corked datagrams
// and probes to both families' peers, send control messages, packet info
// on a dual-stack socket for both families' datagrams, the error
// queue, port unreachables, UDP-Lite coverage on both sides, raw IPv6
// sockets (copies of UDP, the ICMPv6 filter, the checksum offset,
// header-included sends), ICMPv6 echo sockets and the udp6, raw6 and icmp6
// listings.
#include "inet6_common.h"

#include <znl.h>
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_RAW = 3;
constexpr int SOL_SOCKET = 0xffff, SO_REUSEADDR = 0x0004, SO_RCVTIMEO = 0x1006;
constexpr int SOL_IPV6 = 41, SOL_ICMPV6 = 58, SOL_RAW = 255, SOL_UDPLITE = 136;
constexpr int IPV6_CHECKSUM = 7, IPV6_HDRINCL = 36, IPV6_HOPLIMIT = 52, IPV6_RTHDR = 57, IPV6_TCLASS = 67,
              ICMPV6_FILTER = 1, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11;
constexpr int MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;
constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914;

int failures;

#define CHECK_EQ(expr, want)                                                                 \
  do {                                                                                       \
    long got_ = long(expr);                                                                  \
    if (got_ != long(want)) {                                                                \
      printf("inet6_dgram: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_,    \
             long(want));                                                                    \
      failures++;                                                                            \
    }                                                                                        \
  } while (0)

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      printf("inet6_dgram: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                      \
    }                                                                  \
  } while (0)

struct sin6_t {
  u16 family;
  u16 port;  // network order (big-endian: as is)
  u32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};
constexpr u8 ANY[16] = {};
constexpr u8 LOOP[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 MAPPED_LO[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr u8 LINK_LOCAL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

sin6_t in6(const u8 (&a)[16], u16 port = 0, u32 scope = 0) {
  sin6_t s = {u16(AF_INET6), port, 0, {}, scope};
  for (int i = 0; i < 16; i++)
    s.addr[i] = a[i];
  return s;
}
bool same_addr(const u8 *a, const u8 *b) { return same(a, b, 16); }

long sock6(int type, int protocol) { return zu_syscall(NR_socket, AF_INET6, type, protocol); }
long setint(long fd, int level, int name, int v) { return zu_syscall(NR_setsockopt, fd, level, name, long(&v), 4); }
long getint(long fd, int level, int name, int *v) {
  int len = 4;
  return zu_syscall(NR_getsockopt, fd, level, name, long(v), long(&len));
}
long bind6(long fd, const u8 (&a)[16], u16 port) {
  sin6_t s = in6(a, port);
  return zu_syscall(NR_bind, fd, long(&s), sizeof(s));
}
long connect6(long fd, const u8 (&a)[16], u16 port, long len = sizeof(sin6_t)) {
  sin6_t s = in6(a, port);
  return zu_syscall(NR_connect, fd, long(&s), len);
}
long send_to6(long fd, const void *buf, size_t n, const u8 (&a)[16], u16 port) {
  sin6_t s = in6(a, port);
  return zu_syscall(NR_sendto, fd, long(buf), long(n), 0, long(&s), sizeof(s));
}
long send(long fd, const void *buf, size_t n) { return zu_syscall(NR_sendto, fd, long(buf), long(n), 0, 0, 0); }
long recv(long fd, void *buf, size_t n, int flags = 0, sin6_t *from = nullptr) {
  int len = sizeof(sin6_t);
  return zu_syscall(NR_recvfrom, fd, long(buf), long(n), flags, long(from), from ? long(&len) : 0);
}
void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
}
u16 port_of(long fd) {
  sin6_t s{};
  int len = sizeof(s);
  zu_syscall(NR_getsockname, fd, long(&s), long(&len));
  return s.port;
}
// A UDP (or UDP-Lite) socket bound to a on port (0: the kernel's choice);
// a blocking read gives up after 3 s.
long bound(const u8 (&a)[16], u16 port, int protocol = 0, bool reuse = false) {
  long fd = sock6(SOCK_DGRAM, protocol);
  if (reuse)
    setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  CHECK_EQ(bind6(fd, a, port), 0);
  set_timeout(fd, 3000);
  return fd;
}

// The local route of ::1 on lo: its absence is not this program's subject.
void loopback_route() {
  if (int err = inet6_common::loopback_route())
    printf("inet6_dgram: FAILED: the local route of ::1: %d\n", err), failures++;
}

// Sets lo up or down; whether it was up.
bool lo_set(bool up) {
  struct {
    char name[16];
    short flags;
    u8 pad[14];
  } r = {"lo", 0, {}};
  long fd = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  r.flags = short(up ? (r.flags | 1) : (r.flags & ~1));
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  close(int(fd));
  return was_up;
}

// Whether the file at path has a line containing text.
bool file_has(const char *path, const char *text) {
  static char buf[8192];
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  long n = 0, r;
  while (n < long(sizeof(buf)) - 1 && (r = read(int(fd), buf + n, sizeof(buf) - 1 - size_t(n))) > 0)
    n += r;
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  size_t tl = 0;
  while (text[tl])
    tl++;
  for (long i = 0; i + long(tl) <= n; i++)
    if (!strncmp(buf + i, text, tl))
      return true;
  return false;
}

using inet6_common::write_text;

u8 buf[2048];

// ---- UDP ------------------------------------------------------------------------------------------

void udp_basics() {
  // Going and coming over ::1, with the sender's name.
  long a = bound(LOOP, 0), b = bound(LOOP, 0);
  u16 pa = port_of(a);
  CHECK_EQ(send_to6(b, "hello", 5, LOOP, pa), 5);
  sin6_t from{};
  CHECK_EQ(recv(a, buf, sizeof(buf), 0, &from), 5);
  CHECK(from.family == AF_INET6 && from.port == port_of(b) && same_addr(from.addr, LOOP) && from.scope_id == 0);
  CHECK(!strncmp(reinterpret_cast<char *>(buf), "hello", 5));

  // On one port the socket bound to the destination beats the one bound to
  // ::, whichever was bound first.
  for (int order = 0; order < 2; order++) {
    long wild = -1, exact = -1;
    u16 port = u16(40000 + order);
    if (order == 0) {
      wild = bound(ANY, port, 0, true);
      exact = bound(LOOP, port, 0, true);
    } else {
      exact = bound(LOOP, port, 0, true);
      wild = bound(ANY, port, 0, true);
    }
    CHECK_EQ(send_to6(b, "x", 1, LOOP, port), 1);
    CHECK_EQ(recv(exact, buf, sizeof(buf)), 1);
    CHECK_EQ(recv(wild, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
    close(int(wild));
    close(int(exact));
  }

  // The listing shows the bound socket: ::1 and its port, state 07.
  char line[] = "00000000000000000000000000000001:PPPP 00000000000000000000000000000000:0000 07";
  for (int i = 0; i < 4; i++)
    line[33 + i] = "0123456789ABCDEF"[(pa >> (12 - 4 * i)) & 15];
  CHECK(file_has("/proc/net/udp6", line));
  CHECK(file_has("/proc/net/udp6", "  sl  local_address                         remote_address"));

  // A connected pair: the receiver's later datagrams take the early
  // demultiplexing path with its cached route.
  CHECK_EQ(connect6(a, LOOP, port_of(b)), 0);
  CHECK_EQ(connect6(b, LOOP, pa), 0);
  for (int i = 0; i < 3; i++) {
    CHECK_EQ(send(b, "pair", 4), 4);
    CHECK_EQ(recv(a, buf, sizeof(buf)), 4);
    CHECK_EQ(send(a, "back", 4), 4);
    CHECK_EQ(recv(b, buf, sizeof(buf)), 4);
  }
  // Connected, the line shows the peer and state 01.
  char peer_line[] = "00000000000000000000000000000001:PPPP 00000000000000000000000000000001:QQQQ 01";
  for (int i = 0; i < 4; i++) {
    peer_line[33 + i] = "0123456789ABCDEF"[(pa >> (12 - 4 * i)) & 15];
    peer_line[71 + i] = "0123456789ABCDEF"[(port_of(b) >> (12 - 4 * i)) & 15];
  }
  CHECK(file_has("/proc/net/udp6", peer_line));
  // A connected socket takes nothing from another sender.
  long third = bound(LOOP, 0);
  CHECK_EQ(send_to6(third, "x", 1, LOOP, pa), 1);
  CHECK_EQ(send(b, "y", 1), 1);
  CHECK_EQ(recv(a, buf, sizeof(buf)), 1);
  CHECK_EQ(buf[0], 'y');
  CHECK_EQ(recv(a, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
  close(int(third));

  // A closed port answers port unreachable: the connected sender reads it.
  long c = bound(LOOP, 0);
  long gone = bound(LOOP, 0);
  u16 closed = port_of(gone);
  close(int(gone));
  CHECK_EQ(connect6(c, LOOP, closed), 0);
  CHECK_EQ(send(c, "x", 1), 1);
  CHECK_EQ(recv(c, buf, sizeof(buf)), -ECONNREFUSED);
  // Nothing is queued for a socket that did not ask for errors.
  msghdr_t m{};
  iovec v = {buf, sizeof(buf)};
  m.iov = &v;
  m.iovlen = 1;
  CHECK_EQ(zu_syscall(NR_recvmsg, c, long(&m), MSG_ERRQUEUE), -EAGAIN);
  close(int(a));
  close(int(b));
  close(int(c));
}

void connects() {
  // Connecting to :: reaches ::1 (the socket names its source: the
  // source-address selection is not built).
  long s = bound(LOOP, 0);
  CHECK_EQ(connect6(s, ANY, 9), 0);
  sin6_t peer{};
  int len = sizeof(peer);
  CHECK_EQ(zu_syscall(NR_getpeername, s, long(&peer), long(&len)), 0);
  CHECK(same_addr(peer.addr, LOOP) && peer.port == 9);
  close(int(s));

  // A mapped peer on a dual-stack socket: an IPv4 connected socket whose
  // peer reads mapped, whose datagrams an IPv4 socket receives.
  long v4 = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  sin_t sa = {u16(AF_INET), 0, 0x7f000001, {}};
  CHECK_EQ(zu_syscall(NR_bind, v4, long(&sa), sizeof(sa)), 0);
  set_timeout(v4, 3000);
  len = sizeof(sa);
  zu_syscall(NR_getsockname, v4, long(&sa), long(&len));
  s = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(connect6(s, MAPPED_LO, sa.port), 0);
  len = sizeof(peer);
  CHECK_EQ(zu_syscall(NR_getpeername, s, long(&peer), long(&len)), 0);
  CHECK(same_addr(peer.addr, MAPPED_LO) && peer.port == sa.port);
  CHECK_EQ(send(s, "four", 4), 4);
  sin_t from{};
  int flen = sizeof(from);
  CHECK_EQ(zu_syscall(NR_recvfrom, v4, long(buf), sizeof(buf), 0, long(&from), long(&flen)), 4);
  CHECK(from.addr == 0x7f000001 && from.port == port_of(s));
  // The IPv4 socket's answer reads as a mapped sender.
  CHECK_EQ(zu_syscall(NR_sendto, v4, long("back"), 4, 0, long(&from), sizeof(from)), 4);
  sin6_t from6{};
  set_timeout(s, 3000);
  CHECK_EQ(recv(s, buf, sizeof(buf), 0, &from6), 4);
  CHECK(same_addr(from6.addr, MAPPED_LO) && from6.port == sa.port);
  close(int(s));

  // A socket bound to ::1 is IPv6-only: no mapped peer, by connect or send.
  s = bound(LOOP, 0);
  CHECK_EQ(connect6(s, MAPPED_LO, sa.port), -ENETUNREACH);
  CHECK_EQ(send_to6(s, "x", 1, MAPPED_LO, sa.port), -ENETUNREACH);
  close(int(s));
  close(int(v4));

  // A link-local peer needs a scope; short names and other families fail.
  s = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(connect6(s, LINK_LOCAL, 9), -EINVAL);
  CHECK_EQ(connect6(s, LOOP, 9, 23), -EINVAL);
  sin6_t odd = in6(LOOP, 9);
  odd.family = 7;
  CHECK_EQ(zu_syscall(NR_connect, s, long(&odd), sizeof(odd)), -EAFNOSUPPORT);
  close(int(s));
}

long send_to6(long fd, const void *buf, size_t n, const u8 (&a)[16], u16 port, unsigned flags) {
  sin6_t s = in6(a, port);
  return zu_syscall(NR_sendto, fd, long(buf), long(n), long(flags), long(&s), sizeof(s));
}

// An IPv4 UDP socket on 127.0.0.1 with the kernel's port choice in *port;
// a blocking read gives up after 3 s.
long bound4(u16 *port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  sin_t sa = {u16(AF_INET), 0, 0x7f000001, {}};
  CHECK_EQ(zu_syscall(NR_bind, fd, long(&sa), sizeof(sa)), 0);
  set_timeout(fd, 3000);
  int len = sizeof(sa);
  zu_syscall(NR_getsockname, fd, long(&sa), long(&len));
  *port = sa.port;
  return fd;
}

// Corked datagrams on a dual-stack socket: several sends make one datagram,
// to an IPv6 peer and to a mapped IPv4 one, and while one family's datagram
// is corked a send to the other family's peer is refused without harm.
void corking() {
  constexpr int SOL_UDP = 17, UDP_CORK = 1;
  constexpr unsigned MSG_MORE = 0x8000;
  long rx = bound(LOOP, 0), tx = sock6(SOCK_DGRAM, 0);
  u16 port = port_of(rx);
  u16 port4;
  long v4 = bound4(&port4);

  // To a mapped peer the cork is IPv4's; the send without MSG_MORE ends it.
  CHECK_EQ(send_to6(tx, "map", 3, MAPPED_LO, port4, MSG_MORE), 3);
  CHECK_EQ(zu_syscall(NR_recvfrom, v4, long(buf), sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);
  CHECK_EQ(send_to6(tx, "ped", 3, MAPPED_LO, port4, 0), 3);
  CHECK_EQ(zu_syscall(NR_recvfrom, v4, long(buf), sizeof(buf), 0, 0, 0), 6);
  CHECK(!strncmp(reinterpret_cast<char *>(buf), "mapped", 6));

  // While an IPv6 datagram is corked, a mapped peer is refused and the
  // corked data goes out whole with the next send.
  CHECK_EQ(send_to6(tx, "six", 3, LOOP, port, MSG_MORE), 3);
  CHECK_EQ(send_to6(tx, "y", 1, MAPPED_LO, port4, 0), -EINVAL);
  CHECK_EQ(send_to6(tx, "!", 1, LOOP, port, 0), 1);
  CHECK_EQ(recv(rx, buf, sizeof(buf)), 4);
  CHECK(!strncmp(reinterpret_cast<char *>(buf), "six!", 4));
  CHECK_EQ(zu_syscall(NR_recvfrom, v4, long(buf), sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);

  // UDP_CORK holds the sends until the option is cleared.
  CHECK_EQ(setint(tx, SOL_UDP, UDP_CORK, 1), 0);
  CHECK_EQ(send_to6(tx, "cor", 3, LOOP, port), 3);
  CHECK_EQ(send_to6(tx, "ked", 3, LOOP, port), 3);
  CHECK_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
  CHECK_EQ(setint(tx, SOL_UDP, UDP_CORK, 0), 0);
  CHECK_EQ(recv(rx, buf, sizeof(buf)), 6);
  CHECK(!strncmp(reinterpret_cast<char *>(buf), "corked", 6));
  CHECK_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
  close(int(rx));
  close(int(tx));
  close(int(v4));
}

// A probe (MSG_PROBE) sends nothing and succeeds, to either family's peer,
// empty or not, confirming the neighbour or corking; it leaves no datagram
// corked, so the next send, to the other family's peer, goes out alone.
void probes() {
  constexpr unsigned MSG_PROBE = 0x10, MSG_CONFIRM = 0x800, MSG_MORE = 0x8000;
  long rx = bound(LOOP, 0), tx = sock6(SOCK_DGRAM, 0);
  u16 port4;
  long v4 = bound4(&port4);
  struct peer {
    const u8 (*addr)[16];
    u16 port;
    long fd;
  } peers[2] = {{&LOOP, port_of(rx), rx}, {&MAPPED_LO, port4, v4}};
  const unsigned flag_sets[] = {MSG_PROBE, MSG_PROBE | MSG_CONFIRM, MSG_PROBE | MSG_MORE};
  const size_t sizes[] = {0, 5};
  for (unsigned flags : flag_sets)
    for (int p = 0; p < 2; p++)
      for (size_t n : sizes) {
        const peer &to = peers[p], &next = peers[1 - p];
        CHECK_EQ(send_to6(tx, "probe", n, *to.addr, to.port, flags), n);
        CHECK_EQ(send_to6(tx, "next", 4, *next.addr, next.port, 0), 4);
        CHECK_EQ(recv(next.fd, buf, sizeof(buf)), 4);
        CHECK(!strncmp(reinterpret_cast<char *>(buf), "next", 4));
        CHECK_EQ(recv(to.fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
      }
  close(int(rx));
  close(int(tx));
  close(int(v4));
}

// One send with one level-41 control message of the given type and data.
long send_cmsg(long fd, int type, const void *data, size_t datalen, u16 port) {
  u32 control[16] = {};
  control[0] = u32(12 + datalen);
  control[1] = SOL_IPV6;
  control[2] = u32(type);
  __builtin_memcpy(control + 3, data, datalen);
  sin6_t to = in6(LOOP, port);
  iovec v = {const_cast<char *>("c"), 1};
  msghdr_t m = {&to, sizeof(to), &v, 1, control, 12 + ((datalen + 3) & ~size_t(3)), 0};
  return zu_syscall(NR_sendmsg, fd, long(&m), 0);
}

void control_messages() {
  long r = bound(LOOP, 0), s = bound(LOOP, 0);
  u16 p = port_of(r);
  // The same messages on a raw send, of a protocol no other socket takes.
  long raw_rx = sock6(SOCK_RAW, 253), raw_tx = sock6(SOCK_RAW, 253);
  set_timeout(raw_rx, 3000);
  struct {
    int type;
    u32 data[2];
    size_t len;
    long want;
    const char *why;
  } cases[] = {
      {IPV6_HOPLIMIT, {256, 0}, 4, -EINVAL, "a hop limit above 255"},
      {IPV6_HOPLIMIT, {u32(-1), 0}, 4, 1, "-1: the default hop limit"},
      {IPV6_HOPLIMIT, {3, 0}, 4, 1, "a hop limit of 3"},
      {IPV6_TCLASS, {12, 0}, 8, -EINVAL, "a traffic class of 8 data bytes"},
      {IPV6_TCLASS, {0x100, 0}, 4, -EINVAL, "a traffic class above 255"},
      {IPV6_RTHDR, {0, 0}, 8, -EINVAL, "no routing header is accepted on send"},
      {200, {0, 0}, 4, -EINVAL, "an unknown type"},
  };
  const struct {
    long tx, rx;
    u16 port;
    const char *kind;
  } senders[] = {{s, r, p, "UDP"}, {raw_tx, raw_rx, 0, "raw"}};
  for (const auto &to : senders) {
    int sent = 0;
    for (const auto &c : cases) {
      long got = send_cmsg(to.tx, c.type, c.data, c.len, to.port);
      if (got != c.want)
        printf("inet6_dgram: FAILED: %s, %s: sendmsg is %ld\n", to.kind, c.why, got), failures++;
      sent += got == 1;
    }
    for (int i = 0; i < sent; i++)
      CHECK_EQ(recv(to.rx, buf, sizeof(buf)), 1);
  }
  close(int(r));
  close(int(s));
  close(int(raw_rx));
  close(int(raw_tx));
}

// The packet info (level, type) a receive on fd brings: its address and
// interface; the interface is -1 when none came.
struct pktinfo {
  u8 addr[16];
  int ifindex;
};
pktinfo recv_pktinfo(long fd, int level, int type) {
  alignas(8) u8 control[128];
  iovec v = {buf, sizeof(buf)};
  msghdr_t m = {nullptr, 0, &v, 1, control, sizeof(control), 0};
  pktinfo got = {{}, -1};
  if (zu_syscall(NR_recvmsg, fd, long(&m), 0) < 0)
    return got;
  for (size_t off = 0; off + sizeof(cmsghdr_t) <= m.controllen;) {
    auto *c = reinterpret_cast<cmsghdr_t *>(control + off);
    if (c->len < sizeof(cmsghdr_t))
      break;
    const u8 *data = control + off + sizeof(cmsghdr_t);
    if (c->level == level && c->type == type && level == SOL_IPV6) {
      // The address, then the interface.
      __builtin_memcpy(got.addr, data, 16);
      __builtin_memcpy(&got.ifindex, data + 16, 4);
    } else if (c->level == level && c->type == type) {
      // The interface, the specific destination, the header's destination.
      __builtin_memcpy(&got.ifindex, data, 4);
      __builtin_memcpy(got.addr, data + 8, 4);
    }
    off += (c->len + 3) & ~3u;
  }
  return got;
}

// A dual-stack socket with IPV6_RECVPKTINFO names, for an IPv4 datagram,
// the mapped destination and the interface it came in by (lo, 1), as it
// does for an IPv6 datagram and as IP_PKTINFO does on an IPv4 socket.
void packet_info() {
  constexpr int SOL_IP = 0, IP_PKTINFO = 8, IPV6_V6ONLY = 26, IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50;
  long dual = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(setint(dual, SOL_IPV6, IPV6_V6ONLY, 0), 0);
  CHECK_EQ(setint(dual, SOL_IPV6, IPV6_RECVPKTINFO, 1), 0);
  CHECK_EQ(bind6(dual, ANY, 0), 0);
  set_timeout(dual, 3000);
  u16 port = port_of(dual), port4;
  long v4 = bound4(&port4), tx = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(setint(v4, SOL_IP, IP_PKTINFO, 1), 0);

  sin_t to = {u16(AF_INET), port, 0x7f000001, {}};
  CHECK_EQ(zu_syscall(NR_sendto, v4, long("4"), 1, 0, long(&to), sizeof(to)), 1);
  pktinfo got = recv_pktinfo(dual, SOL_IPV6, IPV6_PKTINFO);
  CHECK_EQ(got.ifindex, 1);
  CHECK(same_addr(got.addr, MAPPED_LO));

  CHECK_EQ(send_to6(tx, "6", 1, LOOP, port), 1);
  got = recv_pktinfo(dual, SOL_IPV6, IPV6_PKTINFO);
  CHECK_EQ(got.ifindex, 1);
  CHECK(same_addr(got.addr, LOOP));

  CHECK_EQ(send_to6(tx, "m", 1, MAPPED_LO, port4), 1);
  got = recv_pktinfo(v4, SOL_IP, IP_PKTINFO);
  CHECK_EQ(got.ifindex, 1);
  CHECK(same(got.addr, MAPPED_LO + 12, 4));
  close(int(dual));
  close(int(v4));
  close(int(tx));
}

void udplite() {
  // Send coverage 20 on 100 bytes: the length field says 20 (a raw socket
  // of next header 136 sees the header); a receiver demanding 40 drops it,
  // a default one takes it.
  long raw = sock6(SOCK_RAW, 136);
  set_timeout(raw, 3000);
  long plain = bound(LOOP, 0, 136), strict = bound(LOOP, 0, 136);
  CHECK_EQ(setint(strict, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 40), 0);
  long s = bound(LOOP, 0, 136);
  CHECK_EQ(setint(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20), 0);
  static u8 data[100];
  CHECK_EQ(send_to6(s, data, 92, LOOP, port_of(plain)), 92);
  CHECK_EQ(recv(plain, buf, sizeof(buf)), 92);
  CHECK_EQ(recv(raw, buf, sizeof(buf)), 100);
  CHECK(buf[4] == 0 && buf[5] == 20);
  CHECK_EQ(send_to6(s, data, 92, LOOP, port_of(strict)), 92);
  CHECK_EQ(recv(raw, buf, sizeof(buf)), 100);
  CHECK_EQ(recv(strict, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
  // Coverage 0 is the whole datagram: 0 in the field, and it is taken.
  CHECK_EQ(setint(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0), 0);
  CHECK_EQ(send_to6(s, data, 92, LOOP, port_of(strict)), 92);
  CHECK_EQ(recv(raw, buf, sizeof(buf)), 100);
  CHECK(buf[4] == 0 && buf[5] == 0);
  CHECK_EQ(recv(strict, buf, sizeof(buf)), 92);
  CHECK(file_has("/proc/net/udplite6", "  sl  local_address"));
  close(int(raw));
  close(int(plain));
  close(int(strict));
  close(int(s));
}

// ---- Raw sockets ----------------------------------------------------------------------------------

// An echo request of 8 + 4 bytes (the kernel fills a raw ICMPv6 sum).
struct echo_t {
  u8 type, code;
  u16 sum, id, seq;
  u8 data[4];
};

void raw_sockets() {
  // A protocol-17 socket copies UDP; the UDP socket still gets it.
  long raw = sock6(SOCK_RAW, 17);
  set_timeout(raw, 3000);
  long u = bound(LOOP, 0), s = bound(LOOP, 0);
  CHECK_EQ(send_to6(s, "copy", 4, LOOP, port_of(u)), 4);
  CHECK_EQ(recv(u, buf, sizeof(buf)), 4);
  sin6_t from{};
  CHECK_EQ(recv(raw, buf, sizeof(buf), 0, &from), 12);
  CHECK(buf[2] == (port_of(u) >> 8) && buf[3] == (port_of(u) & 0xff) && buf[5] == 12);
  CHECK(same_addr(from.addr, LOOP) && from.port == 0);
  close(int(u));
  close(int(s));

  // Only the host's own addresses bind; mapped ones never do.
  constexpr u8 OTHER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  CHECK_EQ(bind6(raw, OTHER, 0), -EADDRNOTAVAIL);
  CHECK_EQ(bind6(raw, MAPPED_LO, 0), -EADDRNOTAVAIL);
  // Checksum offsets: odd ones refused, -1 off; sends check the offset.
  CHECK_EQ(bind6(raw, LOOP, 0), 0);
  CHECK_EQ(setint(raw, SOL_IPV6, IPV6_CHECKSUM, 3), -EINVAL);
  int v = 0;
  CHECK_EQ(getint(raw, SOL_IPV6, IPV6_CHECKSUM, &v), 0);
  CHECK_EQ(v, -1);
  CHECK_EQ(setint(raw, SOL_IPV6, IPV6_CHECKSUM, 4), 0);
  CHECK_EQ(getint(raw, SOL_IPV6, IPV6_CHECKSUM, &v), 0);
  CHECK_EQ(v, 4);
  CHECK_EQ(send_to6(raw, "abcd", 4, LOOP, 0), -EINVAL);
  // The port of the name is the protocol: another one is refused.
  CHECK_EQ(send_to6(raw, "abcdefgh", 8, LOOP, 6 << 8), -EINVAL);
  close(int(raw));

  // ICMPv6's sum is fixed at level 41; the filter is ICMPv6's alone.
  long icmp = sock6(SOCK_RAW, 58), other = sock6(SOCK_RAW, 17);
  CHECK_EQ(bind6(icmp, LOOP, 0), 0);
  CHECK_EQ(setint(icmp, SOL_IPV6, IPV6_CHECKSUM, 2), -EINVAL);
  CHECK_EQ(getint(icmp, SOL_IPV6, IPV6_CHECKSUM, &v), 0);
  CHECK_EQ(v, 2);
  u32 filter[8] = {};
  CHECK_EQ(zu_syscall(NR_setsockopt, other, SOL_ICMPV6, ICMPV6_FILTER, long(filter), sizeof(filter)), -EOPNOTSUPP);
  CHECK_EQ(setint(other, SOL_RAW, 99, 0), -ENOPROTOOPT);
  close(int(other));

  // Filter bit 128 hides echo requests from one socket; the stack still
  // answers them, and an unfiltered socket sees both.
  long filtered = sock6(SOCK_RAW, 58);
  filter[128 / 32] = 1u << (128 % 32);
  CHECK_EQ(zu_syscall(NR_setsockopt, filtered, SOL_ICMPV6, ICMPV6_FILTER, long(filter), sizeof(filter)), 0);
  u32 back[9] = {};
  int flen = sizeof(back);
  CHECK_EQ(zu_syscall(NR_getsockopt, filtered, SOL_ICMPV6, ICMPV6_FILTER, long(back), long(&flen)), 0);
  CHECK(flen == 32 && back[4] == 1);
  set_timeout(filtered, 3000);
  set_timeout(icmp, 3000);
  echo_t e = {128, 0, 0, 0x1234, 1, {1, 2, 3, 4}};
  CHECK_EQ(send_to6(icmp, &e, sizeof(e), LOOP, 0), long(sizeof(e)));
  // The unfiltered one: its own request, then the reply.
  CHECK_EQ(recv(icmp, buf, sizeof(buf)), long(sizeof(e)));
  CHECK_EQ(buf[0], 128);
  CHECK_EQ(recv(icmp, buf, sizeof(buf)), long(sizeof(e)));
  CHECK(buf[0] == 129 && buf[4] == 0x12 && buf[5] == 0x34);
  // The filtered one: the reply only.
  CHECK_EQ(recv(filtered, buf, sizeof(buf)), long(sizeof(e)));
  CHECK_EQ(buf[0], 129);
  CHECK_EQ(recv(filtered, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
  CHECK(file_has("/proc/net/raw6", "00000000000000000000000000000001:003A 00000000000000000000000000000000:0000 07"));
  close(int(filtered));
  close(int(icmp));

  // Header-included sends (protocol 255 includes the header): fewer than
  // 40 bytes are refused; a whole packet of a UDP datagram arrives.
  long hdr = sock6(SOCK_RAW, 255);
  CHECK_EQ(bind6(hdr, LOOP, 0), 0);
  CHECK_EQ(getint(hdr, SOL_IPV6, IPV6_HDRINCL, &v), 0);
  CHECK_EQ(v, 1);
  static u8 pkt[65537];
  CHECK_EQ(send_to6(hdr, pkt, 30, LOOP, 0), -EINVAL);
  // One byte past lo's MTU.
  CHECK_EQ(send_to6(hdr, pkt, 65537, LOOP, 0), -EMSGSIZE);
  long target = bound(LOOP, 0);
  u16 tp = port_of(target);
  u8 p[48] = {0x60, 0, 0, 0, 0, 8, 17, 64};
  p[23] = 1;  // source ::1
  p[39] = 1;  // destination ::1
  p[40] = 0x12;
  p[41] = 0x34;
  p[42] = u8(tp >> 8);
  p[43] = u8(tp);
  p[45] = 8;  // length 8, sum 0 (none): not taken by an ordinary socket
  CHECK_EQ(send_to6(hdr, p, 48, LOOP, 0), 48);
  CHECK_EQ(recv(target, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
  close(int(target));
  close(int(hdr));
}

// ---- Ping sockets ---------------------------------------------------------------------------------

void ping_sockets() {
  // Nobody may make one under the default range "1 0".
  CHECK_EQ(sock6(SOCK_DGRAM, 58), -EACCES);
  CHECK(write_text("/proc/sys/net/ipv4/ping_group_range", "0 0\n"));
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresgid, 65534, 65534, 65534);
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    zu_syscall(NR_exit_group, sock6(SOCK_DGRAM, 58) == -EACCES ? 0 : 1);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);

  long ping = sock6(SOCK_DGRAM, 58);
  CHECK(ping >= 0);
  set_timeout(ping, 3000);
  CHECK_EQ(bind6(ping, LOOP, 0x0707), 0);
  echo_t e = {129, 0, 0, 0x0101, 5, {9, 9, 9, 9}};
  CHECK_EQ(send_to6(ping, &e, sizeof(e), LOOP, 0), -EINVAL);
  e.type = 128;
  CHECK_EQ(send_to6(ping, &e, sizeof(e), MAPPED_LO, 0), -EINVAL);
  CHECK_EQ(send_to6(ping, &e, sizeof(e), LINK_LOCAL, 0), -EINVAL);
  // The identifier is the bound one, whatever the user wrote.
  CHECK_EQ(send_to6(ping, &e, sizeof(e), LOOP, 0), long(sizeof(e)));
  sin6_t from{};
  CHECK_EQ(recv(ping, buf, sizeof(buf), 0, &from), long(sizeof(e)));
  CHECK(buf[0] == 129 && buf[4] == 7 && buf[5] == 7 && buf[7] == 5 && buf[8] == 9);
  CHECK(same_addr(from.addr, LOOP));
  CHECK(file_has("/proc/net/icmp6", ":0707 00000000000000000000000000000000:0000 07"));
  msghdr_t m{};
  iovec v = {buf, sizeof(buf)};
  m.iov = &v;
  m.iovlen = 1;
  CHECK_EQ(zu_syscall(NR_recvmsg, ping, long(&m), MSG_ERRQUEUE), -EAGAIN);
  close(int(ping));
  CHECK(write_text("/proc/sys/net/ipv4/ping_group_range", "1 0\n"));
}

}  // namespace

int main(int, char **, char **) {
  // lo goes back as it was: later programs count its addresses.
  bool was_up = lo_set(true);
  loopback_route();
  udp_basics();
  connects();
  corking();
  probes();
  control_messages();
  packet_info();
  udplite();
  raw_sockets();
  ping_sockets();
  if (!was_up)
    lo_set(false);
  if (!failures)
    printf("inet6_dgram: ok\n");
  return failures ? 1 : 0;
}
