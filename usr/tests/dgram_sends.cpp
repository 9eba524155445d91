// Datagram sends of both families over lo. Corked datagrams of several
// appends (MSG_MORE and UDP_CORK; UDP, UDP-Lite and raw; lengths either
// side of the MTU and of a page, and past the largest datagram) arrive
// whole, or the send fails with its error number and the next datagram
// goes out alone; every socket that allows it runs as an unprivileged
// user. And what a send of UDP, UDP-Lite, raw or ping sockets leaves on its
// socket's error queue: nothing unless the socket or the send asked for
// time stamps, then exactly the reports asked for, the queue's before the
// device's.
#include "inet6_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_RAW = 3;
constexpr int IPPROTO_UDPLITE = 136, RAW_PROTO = 253;
constexpr int SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SO_TIMESTAMPING = 37;
constexpr int SOL_IP = 0, IP_RECVERR = 11, SOL_IPV6 = 41, IPV6_MTU = 24, IPV6_RECVERR = 25;
constexpr int SOL_UDP = 17, UDP_CORK = 1;
constexpr unsigned MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_MORE = 0x8000;
constexpr short POLLIN = 1, POLLERR = 8;
constexpr unsigned long SIOCSIFMTU = 0x8922;
constexpr u32 TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_ID = 0x80, TX_SCHED = 0x100, OPT_TSONLY = 0x800;
constexpr u32 SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1;  // a report's info
constexpr u32 ENOMSG_ = 35;
constexpr u8 ORIGIN_TIMESTAMPING = 4;
constexpr int ETH_HLEN = 14, UDP_HLEN = 8;

int failures;

#define CHECK_EQ(expr, want)                                                                      \
  do {                                                                                            \
    long got_ = long(expr);                                                                       \
    if (got_ != long(want)) {                                                                     \
      printf("dgram_sends: FAILED: %s: line %d: %s is %ld, not %ld\n", where, __LINE__, #expr, got_, \
             long(want));                                                                         \
      failures++;                                                                                 \
    }                                                                                             \
  } while (0)

#define CHECK(cond)                                                                   \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      printf("dgram_sends: FAILED: %s: line %d: %s\n", where, __LINE__, #cond);       \
      failures++;                                                                     \
    }                                                                                 \
  } while (0)

const char *where = "setup";

using inet6_common::sin6_t;
struct pollfd_t {
  int fd;
  short events, revents;
};
struct extended_err {
  u32 errno_;
  u8 origin, type, code, pad;
  u32 info, data;
};

// A socket address on lo of either family: 127.0.0.1 or ::1.
struct lo_addr {
  union {
    sin_t v4;
    sin6_t v6;
  };
  int len;
};
lo_addr loopback(int family, u16 port) {
  lo_addr a{};
  if (family == AF_INET) {
    a.v4 = {u16(AF_INET), port, 0x7f000001, {}};
    a.len = sizeof(a.v4);
  } else {
    a.v6 = {u16(AF_INET6), port, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0};
    a.len = sizeof(a.v6);
  }
  return a;
}

long setint(long fd, int level, int name, int v) { return zu_syscall(NR_setsockopt, fd, level, name, long(&v), 4); }
void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
}
short poll_events(long fd) {
  pollfd_t p = {int(fd), POLLIN, 0};
  zu_syscall(NR_poll, long(&p), 1, 0);
  return p.revents;
}

using inet6_common::lo_ioctl;
using inet6_common::lo_req;
using inet6_common::set_lo;
using inet6_common::write_text;

long lo_mtu(int mtu) {
  lo_req r;
  r.mtu = mtu;
  return lo_ioctl(SIOCSIFMTU, &r);
}
void drop_privileges() {
  zu_syscall(NR_setresgid, 65534, 65534, 65534);
  zu_syscall(NR_setresuid, 65534, 65534, 65534);
}

// Byte i of every datagram: a pattern whose shifts and losses show.
u8 pattern(long i) { return u8(i * 7 + (i >> 8) + 3); }
u8 src[66000];
u8 got[70000];

// A receiver and a sender connected to it on lo: UDP or UDP-Lite with a
// port of their own, or raw sockets of one protocol.
struct pair {
  long rx, tx;
  int family, type;
};
pair open_pair(int family, int type, int protocol) {
  pair p = {zu_syscall(NR_socket, family, type, protocol), zu_syscall(NR_socket, family, type, protocol), family,
            type};
  CHECK(p.rx >= 0 && p.tx >= 0);
  lo_addr a = loopback(family, 0);
  CHECK_EQ(zu_syscall(NR_bind, p.rx, long(&a), a.len), 0);
  int len = a.len;
  zu_syscall(NR_getsockname, p.rx, long(&a), long(&len));
  CHECK_EQ(zu_syscall(NR_connect, p.tx, long(&a), a.len), 0);
  set_timeout(p.rx, 3000);
  return p;
}
void close_pair(pair p) {
  close(int(p.rx));
  close(int(p.tx));
}

// The next datagram on p's receiver: its payload length (a raw IPv4
// socket's header left out), or the error.
long receive(pair p, unsigned flags = 0) {
  long n = zu_syscall(NR_recvfrom, p.rx, long(got), sizeof(got), flags, 0, 0);
  if (n > 0 && p.type == SOCK_RAW && p.family == AF_INET) {
    long hlen = (got[0] & 15) * 4;
    for (long i = hlen; i < n; i++)
      got[i - hlen] = got[i];
    n -= hlen;
  }
  return n;
}

// ---- Corked datagrams -----------------------------------------------------------------------------

enum cork_by { MORE, OPTION };

struct shape {
  const char *what;
  int family, type, protocol;
  cork_by cork;
  int lo_mtu;   // lo's MTU for the row; 0: as it is (65536)
  int sock_mtu;  // the sender's IPV6_MTU; 0: none
  int lens[4];
  int failing;  // the send that fails with EMSGSIZE; -1: none
};

const shape shapes[] = {
    // Filling the first buffer's pages to the MTU, then a send that
    // needs more buffers: the bytes past the last 8-byte boundary move
    // out of the paged buffer into the next.
    {"v6 udp: empty, to the MTU, past it", AF_INET6, SOCK_DGRAM, 0, MORE, 0, 1500, {0, 1452, 8000}, -1},
    {"v6 udp: the same with UDP_CORK", AF_INET6, SOCK_DGRAM, 0, OPTION, 0, 1500, {0, 1452, 8000}, -1},
    {"v6 udplite: the same", AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE, MORE, 0, 1500, {0, 1452, 8000}, -1},
    {"v6 udp: one short of the MTU, then past it", AF_INET6, SOCK_DGRAM, 0, MORE, 0, 1500, {1, 1450, 1, 3000}, -1},
    {"v6 udp: one byte over the first buffer", AF_INET6, SOCK_DGRAM, 0, MORE, 0, 1500, {0, 1453, 1}, -1},
    {"v6 udp: two halves of a fragment", AF_INET6, SOCK_DGRAM, 0, MORE, 0, 1500, {1000, 1000}, -1},
    {"v6 udp: lo at 1499, past the MTU", AF_INET6, SOCK_DGRAM, 0, MORE, 1499, 0, {0, 1451, 2000}, -1},
    {"v6 raw: to the MTU, past it", AF_INET6, SOCK_RAW, RAW_PROTO, MORE, 0, 1500, {1460, 8000}, -1},
    {"v6 raw: paged to the MTU, past it", AF_INET6, SOCK_RAW, RAW_PROTO, MORE, 0, 1500, {1, 1459, 3000}, -1},
    {"v6 udp: either side of a page", AF_INET6, SOCK_DGRAM, 0, MORE, 0, 0, {0, 4095, 2, 4097}, -1},
    {"v6 udp: pages past the MTU", AF_INET6, SOCK_DGRAM, 0, OPTION, 0, 1500, {4096, 4096, 4096}, -1},
    {"v6 udp: past the largest datagram", AF_INET6, SOCK_DGRAM, 0, MORE, 0, 0, {60000, 6000}, 1},
    {"v4 udp: lo at 1499, to the MTU, past it", AF_INET, SOCK_DGRAM, 0, MORE, 1499, 0, {0, 1470, 3000}, -1},
    {"v4 udp: the same with UDP_CORK", AF_INET, SOCK_DGRAM, 0, OPTION, 1499, 0, {0, 1470, 3000}, -1},
    {"v4 udplite: the same", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, OPTION, 1499, 0, {0, 1470, 3000}, -1},
    {"v4 raw: lo at 1499, to the MTU, past it", AF_INET, SOCK_RAW, RAW_PROTO, MORE, 1499, 0, {1, 1478, 3000}, -1},
    {"v4 udp: lo at 1500, to the MTU, past it", AF_INET, SOCK_DGRAM, 0, MORE, 1500, 0, {0, 1472, 8000}, -1},
    {"v4 udp: either side of a page", AF_INET, SOCK_DGRAM, 0, MORE, 0, 0, {0, 4095, 2, 4097}, -1},
    {"v4 udp: past the largest datagram", AF_INET, SOCK_DGRAM, 0, OPTION, 0, 0, {65000, 508}, 1},
};

// One shape, in a child (unprivileged unless raw): every send returns its
// length, or EMSGSIZE at the failing one, which drops the datagram; what
// arrives is the datagram whole, or after a failure only the next send.
int run_shape(const shape &s) {
  where = s.what;
  if (s.type != SOCK_RAW)
    drop_privileges();
  pair p = open_pair(s.family, s.type, s.protocol);
  if (s.sock_mtu)
    CHECK_EQ(setint(p.tx, SOL_IPV6, IPV6_MTU, s.sock_mtu), 0);
  if (s.cork == OPTION)
    CHECK_EQ(setint(p.tx, SOL_UDP, UDP_CORK, 1), 0);
  long total = 0;
  int n = 0;
  while (n < 4 && (s.lens[n] || n == 0 || s.lens[n - 1] == 0))
    n++;
  for (int i = 0; i < n; i++) {
    unsigned flags = MSG_DONTWAIT | (s.cork == MORE && i < n - 1 ? MSG_MORE : 0);
    long r = zu_syscall(NR_sendto, p.tx, long(src + total), s.lens[i], flags, 0, 0);
    if (i == s.failing) {
      CHECK_EQ(r, -EMSGSIZE);
      break;
    }
    CHECK_EQ(r, s.lens[i]);
    total += s.lens[i];
  }
  if (s.cork == OPTION)
    CHECK_EQ(setint(p.tx, SOL_UDP, UDP_CORK, 0), 0);
  if (s.failing < 0) {
    CHECK_EQ(receive(p), total);
    bool same_bytes = true;
    for (long i = 0; i < total; i++)
      same_bytes = same_bytes && got[i] == pattern(i);
    CHECK(same_bytes);
  } else {
    // The failed send dropped what was corked: the next one goes alone.
    CHECK_EQ(zu_syscall(NR_sendto, p.tx, long(src), 10, 0, 0, 0), 10);
    CHECK_EQ(receive(p), 10);
  }
  CHECK_EQ(receive(p, MSG_DONTWAIT), -EAGAIN);
  close_pair(p);
  return failures ? 1 : 0;
}

void corked_shapes() {
  for (long i = 0; i < long(sizeof(src)); i++)
    src[i] = pattern(i);
  for (const shape &s : shapes) {
    where = s.what;
    if (s.lo_mtu)
      CHECK_EQ(lo_mtu(s.lo_mtu), 0);
    long pid = fork();
    if (pid == 0)
      zu_syscall(NR_exit_group, run_shape(s));
    int status = 0;
    CHECK(pid > 0 && wait4(pid, &status, 0) == pid);
    CHECK(exited(status) && exit_code(status) == 0);
    if (s.lo_mtu)
      CHECK_EQ(lo_mtu(65536), 0);
  }
}

// ---- The error queue after a send ----------------------------------------------------------------------

// The next report on fd's error queue: its length (the frame's bytes, or
// -EAGAIN when there is none) with its extended error in *ee (origin 0
// when the report had none).
long error_report(long fd, int family, extended_err *ee) {
  alignas(8) static u8 control[256];
  iovec v = {got, sizeof(got)};
  msghdr_t m = {nullptr, 0, &v, 1, control, sizeof(control), 0};
  long n = zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
  *ee = {};
  for (unsigned long off = 0; n >= 0 && off + sizeof(cmsghdr_t) <= m.controllen;) {
    auto *c = reinterpret_cast<cmsghdr_t *>(control + off);
    if (c->len < sizeof(cmsghdr_t))
      break;
    bool recverr = family == AF_INET ? c->level == SOL_IP && c->type == IP_RECVERR
                                     : c->level == SOL_IPV6 && c->type == IPV6_RECVERR;
    if (recverr && c->len >= sizeof(cmsghdr_t) + sizeof(extended_err))
      __builtin_memcpy(ee, control + off + sizeof(cmsghdr_t), sizeof(*ee));
    off += (c->len + 3) & ~3u;
  }
  return n;
}

// The senders whose error queues are read: UDP, UDP-Lite, raw sockets
// and ping sockets, which send echo requests to themselves.
enum sender { UDP, UDPLITE, RAW, PING };
struct errq_case {
  const char *what;
  int family;
  sender kind;
};

pair open_sender(const errq_case &c) {
  if (c.kind != PING)
    return open_pair(c.family, c.kind == RAW ? SOCK_RAW : SOCK_DGRAM,
                     c.kind == RAW ? RAW_PROTO : c.kind == UDPLITE ? IPPROTO_UDPLITE : 0);
  long fd = zu_syscall(NR_socket, c.family, SOCK_DGRAM, c.family == AF_INET ? 1 : 58);
  CHECK(fd >= 0);
  lo_addr a = loopback(c.family, 0);
  CHECK_EQ(zu_syscall(NR_connect, fd, long(&a), a.len), 0);
  set_timeout(fd, 3000);
  return {fd, fd, c.family, SOCK_DGRAM};
}

// A sent frame as its report carries it: the Ethernet and IP headers, a
// UDP header, and the data (a ping socket's starting with its ICMP header).
long frame_len(const errq_case &c, long data) {
  return ETH_HLEN + (c.family == AF_INET ? 20 : 40) + (c.kind == UDP || c.kind == UDPLITE ? UDP_HLEN : 0) + data;
}

// The data of every send: an echo request for a ping socket.
u8 echo[30000];
const u8 *data_of(const errq_case &c) {
  if (c.kind != PING)
    return src;
  echo[0] = c.family == AF_INET ? 8 : 128;
  return echo;
}

// One send of n bytes, with an SO_TIMESTAMPING control message when
// tsflags is not 0.
long send_stamped(long fd, const u8 *data, long n, u32 tsflags) {
  alignas(8) u8 control[16] = {};
  auto *c = reinterpret_cast<cmsghdr_t *>(control);
  *c = {16, SOL_SOCKET, SO_TIMESTAMPING};
  __builtin_memcpy(control + sizeof(cmsghdr_t), &tsflags, 4);
  iovec v = {const_cast<u8 *>(data), size_t(n)};
  msghdr_t m = {nullptr, 0, &v, 1, tsflags ? control : nullptr, tsflags ? 16ul : 0ul, 0};
  return zu_syscall(NR_sendmsg, fd, long(&m), 0);
}

// The next report is a time stamp of the given type and key, the frame or
// nothing (len 0).
void expect_report(const errq_case &c, long fd, u32 type, long len, long key = -1) {
  extended_err ee;
  CHECK_EQ(error_report(fd, c.family, &ee), len);
  CHECK(ee.errno_ == ENOMSG_ && ee.origin == ORIGIN_TIMESTAMPING);
  CHECK_EQ(ee.info, type);
  if (key >= 0)
    CHECK_EQ(ee.data, key);
}

// A raw IPv4 socket that writes the header: the datagram it sends to p's
// receiver is stamped as it asked, the scheduler's report first.
void header_included_stamps(pair p) {
  const errq_case c = {"v4 raw header included", AF_INET, RAW};
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_RAW, 255);
  CHECK(fd >= 0);
  CHECK_EQ(setint(fd, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SCHED | TX_SOFTWARE | OPT_TSONLY)), 0);
  u8 ip[30] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, RAW_PROTO};
  ip[12] = ip[16] = 127;
  ip[15] = ip[19] = 1;
  lo_addr a = loopback(AF_INET, 0);
  CHECK_EQ(zu_syscall(NR_sendto, fd, long(ip), sizeof(ip), 0, long(&a), a.len), long(sizeof(ip)));
  CHECK_EQ(receive(p), 10);
  expect_report(c, fd, SCM_TSTAMP_SCHED, 0);
  expect_report(c, fd, SCM_TSTAMP_SND, 0);
  extended_err ee;
  CHECK_EQ(error_report(fd, AF_INET, &ee), -EAGAIN);
  close(int(fd));
}

// The reports of one socket's sends, as its error queue and poll show
// them: none without time stamps asked; with them, one of each type asked
// per datagram, in order (handed to the queue (type 1) before sent (type
// 0)), carrying the frame or nothing, keyed in order with OPT_ID; a control
// message asks for one send only. A ping socket sends each echo request
// alone, MSG_MORE or not; an IPv6 one takes no control messages.
void error_queue_of(const errq_case &c) {
  pair p = open_sender(c);
  const u8 *d = data_of(c);
  bool corks = c.kind != PING;
  auto send = [&](long n, unsigned flags = 0) { return zu_syscall(NR_sendto, p.tx, long(d), n, flags, 0, 0); };
  extended_err ee;
  // Nothing asked: nothing queued, no POLLERR, after plain, corked and
  // large sends alike.
  CHECK_EQ(send(100), 100);
  CHECK_EQ(send(20, MSG_MORE), 20);
  CHECK_EQ(send(20), 20);
  CHECK_EQ(send(30000), 30000);
  CHECK_EQ(receive(p), 100);
  if (corks) {
    CHECK_EQ(receive(p), 40);
  } else {
    CHECK_EQ(receive(p), 20);
    CHECK_EQ(receive(p), 20);
  }
  CHECK_EQ(receive(p), 30000);
  CHECK(!(poll_events(p.tx) & POLLERR));
  CHECK_EQ(error_report(p.tx, c.family, &ee), -EAGAIN);

  // Software stamps with keys: one report per datagram, a corked one
  // included, each the frame sent.
  CHECK_EQ(setint(p.tx, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SOFTWARE | SOFTWARE | OPT_ID)), 0);
  CHECK_EQ(send(100), 100);
  CHECK_EQ(send(20, corks ? MSG_MORE : 0), 20);
  CHECK_EQ(send(30), 30);
  CHECK_EQ(receive(p), 100);
  if (corks) {
    CHECK_EQ(receive(p), 50);
  } else {
    CHECK_EQ(receive(p), 20);
    CHECK_EQ(receive(p), 30);
  }
  CHECK(poll_events(p.tx) & POLLERR);
  const long stamped[] = {100, 50};
  const long stamped_alone[] = {100, 20, 30};
  const long *sent = corks ? stamped : stamped_alone;
  long datagrams = corks ? 2 : 3;
  for (long key = 0; key < datagrams; key++)
    expect_report(c, p.tx, SCM_TSTAMP_SND, frame_len(c, sent[key]), key);
  CHECK_EQ(error_report(p.tx, c.family, &ee), -EAGAIN);
  CHECK(!(poll_events(p.tx) & POLLERR));

  // Reports without the data.
  CHECK_EQ(setint(p.tx, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SOFTWARE | OPT_TSONLY)), 0);
  CHECK_EQ(send(100), 100);
  CHECK_EQ(receive(p), 100);
  expect_report(c, p.tx, SCM_TSTAMP_SND, 0);
  CHECK_EQ(error_report(p.tx, c.family, &ee), -EAGAIN);

  // Switched off, then asked by one send's control message: that send
  // alone is stamped, with the types it asks for.
  CHECK_EQ(setint(p.tx, SOL_SOCKET, SO_TIMESTAMPING, 0), 0);
  if (!(c.kind == PING && c.family == AF_INET6)) {
    CHECK_EQ(send_stamped(p.tx, d, 60, TX_SOFTWARE), 60);
    CHECK_EQ(send_stamped(p.tx, d, 70, 0), 70);
    CHECK_EQ(send_stamped(p.tx, d, 80, TX_SCHED), 80);
    CHECK_EQ(receive(p), 60);
    CHECK_EQ(receive(p), 70);
    CHECK_EQ(receive(p), 80);
    expect_report(c, p.tx, SCM_TSTAMP_SND, frame_len(c, 60));
    expect_report(c, p.tx, SCM_TSTAMP_SCHED, frame_len(c, 80));
    CHECK_EQ(error_report(p.tx, c.family, &ee), -EAGAIN);
    CHECK(!(poll_events(p.tx) & POLLERR));
  }

  // Scheduler and sent stamps: a pair per datagram, the scheduler's first,
  // both with the datagram's key; the scheduler's alone when only it is
  // asked.
  CHECK_EQ(setint(p.tx, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SCHED | TX_SOFTWARE | SOFTWARE | OPT_ID)), 0);
  CHECK_EQ(send(100), 100);
  CHECK_EQ(send(20, corks ? MSG_MORE : 0), 20);
  CHECK_EQ(send(30), 30);
  CHECK_EQ(setint(p.tx, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SCHED | OPT_ID | OPT_TSONLY)), 0);
  CHECK_EQ(send(40), 40);
  for (long key = 0; key < datagrams; key++)
    CHECK_EQ(receive(p), sent[key]);
  CHECK_EQ(receive(p), 40);
  for (long key = 0; key < datagrams; key++) {
    expect_report(c, p.tx, SCM_TSTAMP_SCHED, frame_len(c, sent[key]), key);
    expect_report(c, p.tx, SCM_TSTAMP_SND, frame_len(c, sent[key]), key);
  }
  expect_report(c, p.tx, SCM_TSTAMP_SCHED, 0, datagrams);
  CHECK_EQ(error_report(p.tx, c.family, &ee), -EAGAIN);
  CHECK(!(poll_events(p.tx) & POLLERR));
  if (c.kind == RAW && c.family == AF_INET)
    header_included_stamps(p);
  close(int(p.tx));
  if (p.rx != p.tx)
    close(int(p.rx));
}

// Each sender in a child of its own, unprivileged but for raw sockets;
// any group may make ping sockets meanwhile.
void error_queues() {
  static const errq_case cases[] = {
      {"v4 udp error queue", AF_INET, UDP},   {"v4 udplite error queue", AF_INET, UDPLITE},
      {"v4 raw error queue", AF_INET, RAW},   {"v4 ping error queue", AF_INET, PING},
      {"v6 udp error queue", AF_INET6, UDP},  {"v6 udplite error queue", AF_INET6, UDPLITE},
      {"v6 raw error queue", AF_INET6, RAW},  {"v6 ping error queue", AF_INET6, PING},
  };
  where = "error queues";
  CHECK(write_text("/proc/sys/net/ipv4/ping_group_range", "0 2147483647\n"));
  for (const errq_case &c : cases) {
    long pid = fork();
    if (pid == 0) {
      where = c.what;
      if (c.kind != RAW)
        drop_privileges();
      error_queue_of(c);
      zu_syscall(NR_exit_group, failures ? 1 : 0);
    }
    where = c.what;
    int status = 0;
    CHECK(pid > 0 && wait4(pid, &status, 0) == pid);
    CHECK(exited(status) && exit_code(status) == 0);
  }
  where = "error queues";
  CHECK(write_text("/proc/sys/net/ipv4/ping_group_range", "1 0\n"));
}

}  // namespace

int main(int, char **, char **) {
  int was_up = set_lo(true);
  CHECK(was_up >= 0);
  CHECK_EQ(inet6_common::loopback_route(), 0);
  corked_shapes();
  error_queues();
  if (!was_up)
    CHECK(set_lo(false) >= 0);
  if (!failures)
    printf("dgram_sends: ok\n");
  return failures ? 1 : 0;
}
