// TCP over IPv6 from user mode on the loopback device: a connection over
// ::1 carrying a stream both ways, a RST from a closed port, connect's
// refusals as a table, IPv4-mapped peers on dual-stack sockets (connect and
// a listener's IPv4 child), handshakes made through SYN cookies (each MSS
// class, and values either side of its edges), the error queue
// (acknowledgement stamps read as IPv6 error records), and the listener,
// connection and request lines of /proc/net/tcp6.
#include "inet6_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_STREAM = 2;
constexpr int SOL_SOCKET = 0xffff, SO_BINDTODEVICE = 25, SOL_TCP = 6, TCP_MAXSEG = 2, TCP_DEFER_ACCEPT = 9;
constexpr int F_SETFL = 4, O_NONBLOCK_FLAG = 0x80;
constexpr short POLLIN = 1;
constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914;

int failures;

#define CHECK_EQ(expr, want)                                                                                 \
  do {                                                                                                       \
    long got_ = long(expr);                                                                                  \
    if (got_ != long(want)) {                                                                                \
      printf("tcp6_sockets: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_, long(want));     \
      failures++;                                                                                            \
    }                                                                                                        \
  } while (0)

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      printf("tcp6_sockets: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                       \
    }                                                                   \
  } while (0)

struct sin6_t {
  u16 family;
  u16 port;  // network order (big-endian: as is)
  u32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};
struct pollfd_t {
  int fd;
  short events, revents;
};
constexpr u8 ANY6[16] = {};
constexpr u8 LOOP6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 MAPPED_LO[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr u8 LINK_LOCAL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 ALL_NODES[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u32 LOOPBACK4 = 0x7f000001;

sin6_t addr6(const u8 (&a)[16], u16 port, u32 scope = 0) {
  sin6_t s = {u16(AF_INET6), port, 0, {}, scope};
  for (int i = 0; i < 16; i++)
    s.addr[i] = a[i];
  return s;
}
bool is_addr(const u8 *a, const u8 (&want)[16]) {
  for (int i = 0; i < 16; i++)
    if (a[i] != want[i])
      return false;
  return true;
}

long stream6() { return zu_syscall(NR_socket, AF_INET6, SOCK_STREAM, 0); }
long stream4() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }
long connect_to(long fd, const sin6_t &s, long len = sizeof(sin6_t)) {
  return zu_syscall(NR_connect, fd, long(&s), len);
}
long name_of(long fd, sin6_t *s, bool peer = false) {
  int len = sizeof(*s);
  *s = {};
  return zu_syscall(peer ? NR_getpeername : NR_getsockname, fd, long(s), long(&len));
}
long accept_one(long fd, sin6_t *peer) {
  int len = sizeof(*peer);
  return zu_syscall(NR_accept, fd, long(peer), long(&len));
}

// A listener on a (port 0: the kernel's choice); its port through *port.
long listener6(const u8 (&a)[16], u16 *port, int backlog = 8) {
  long fd = stream6();
  sin6_t s = addr6(a, *port);
  CHECK_EQ(zu_syscall(NR_bind, fd, long(&s), sizeof(s)), 0);
  CHECK_EQ(zu_syscall(NR_listen, fd, backlog), 0);
  name_of(fd, &s);
  *port = s.port;
  return fd;
}

bool write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  size_t n = strlen(text);
  bool ok = write(int(fd), text, n) == long(n);
  close(int(fd));
  return ok;
}

// The whole of /proc/net/tcp6.
char listing[16384];
const char *read_listing() {
  long fd = open("/proc/net/tcp6", O_RDONLY);
  long n = 0, r;
  if (fd >= 0) {
    while (n < long(sizeof(listing)) - 1 && (r = read(int(fd), listing + n, sizeof(listing) - 1 - size_t(n))) > 0)
      n += r;
    close(int(fd));
  }
  listing[n] = 0;
  return listing;
}
// A port as the listing prints it: four upper-case hexadecimal digits.
struct port_text {
  char s[5];
  explicit port_text(u16 port) {
    for (int i = 0; i < 4; i++)
      s[i] = "0123456789ABCDEF"[(port >> (12 - 4 * i)) & 0xf];
    s[4] = 0;
  }
};

// Whether the listing holds text; when not, the listing is shown.
bool has_text(const char *hay, const char *needle) {
  size_t nl = strlen(needle);
  for (const char *p = hay; *p; p++)
    if (!strncmp(p, needle, nl))
      return true;
  printf("tcp6_sockets: no \"%s\" in:\n", needle);
  puts(1, hay);
  return false;
}

// Sends n bytes of a numbered pattern from a to b and reads them back in
// order; both sockets block.
bool carry(long a, long b, u32 n) {
  static u8 out[4096], in[4096];
  u32 sent = 0, got = 0;
  while (got < n) {
    if (sent < n) {
      u32 k = n - sent < sizeof(out) ? n - sent : u32(sizeof(out));
      for (u32 i = 0; i < k; i++)
        out[i] = u8((sent + i) * 7 + 3);
      long w = zu_syscall(NR_sendto, a, long(out), k, 0, 0, 0);
      if (w <= 0)
        return false;
      sent += u32(w);
    }
    long r = zu_syscall(NR_recvfrom, b, long(in), sizeof(in), 0, 0, 0);
    if (r <= 0)
      return false;
    for (long i = 0; i < r; i++)
      if (in[i] != u8((got + u32(i)) * 7 + 3))
        return false;
    got += u32(r);
  }
  return true;
}

// Sets lo up or down; whether it was up.
bool lo_set(bool up) {
  struct {
    char name[16];
    short flags;
    u8 pad[22];
  } r = {"lo", 0, {}};
  long fd = stream6();
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  r.flags = short(up ? (r.flags | 1) : (r.flags & ~1));
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  close(int(fd));
  return was_up;
}

// ---- A connection over ::1 --------------------------------------------------------------------

void over_loopback() {
  u16 port = 0;
  long l = listener6(LOOP6, &port);
  long c = stream6();
  CHECK_EQ(connect_to(c, addr6(LOOP6, port)), 0);
  sin6_t peer;
  long s = accept_one(l, &peer);
  CHECK(s >= 0);
  sin6_t mine;
  name_of(c, &mine);
  CHECK_EQ(peer.family, AF_INET6);
  CHECK(is_addr(peer.addr, LOOP6));
  CHECK_EQ(peer.port, mine.port);
  CHECK(is_addr(mine.addr, LOOP6));
  // A stream far beyond one window, each way.
  CHECK(carry(c, s, 300000));
  CHECK(carry(s, c, 300000));

  // The connection's two lines: established (01) between ::1 and ::1.
  char line[128];
  snprintf(line, sizeof(line), "00000000000000000000000000000001:%s 00000000000000000000000000000001:%s 01",
           port_text(port).s, port_text(mine.port).s);
  CHECK(has_text(read_listing(), line));

  // The end of the stream, then the closed port's answer: a RST.
  close(int(c));
  u8 b;
  CHECK_EQ(zu_syscall(NR_recvfrom, s, long(&b), 1, 0, 0, 0), 0);
  close(int(s));
  close(int(l));
  long r = stream6();
  CHECK_EQ(connect_to(r, addr6(LOOP6, port)), -ECONNREFUSED);
  close(int(r));
}

// ---- The error queue ----------------------------------------------------------------------

// One error-queue read without waiting: its result; *key gets the stamp's
// key from an IPv6 error record of an acknowledgement stamp, else -1.
long read_error(long fd, long *key) {
  constexpr int SOL_IPV6 = 41, IPV6_RECVERR = 25, MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;
  constexpr u32 SO_EE_ORIGIN_TIMESTAMPING = 4, SCM_TSTAMP_ACK = 2;
  alignas(8) u8 control[128];
  iovec iov = {nullptr, 0};
  msghdr_t m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
  long r = zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
  *key = -1;
  for (size_t off = 0; r >= 0 && off + sizeof(cmsghdr_t) <= m.controllen;) {
    auto *c = reinterpret_cast<cmsghdr_t *>(control + off);
    if (c->len < sizeof(cmsghdr_t))
      break;
    const u8 *data = control + off + sizeof(cmsghdr_t);
    auto *ee = reinterpret_cast<const u32 *>(data);
    if (c->level == SOL_IPV6 && c->type == IPV6_RECVERR && ee[0] == ENOMSG && data[4] == SO_EE_ORIGIN_TIMESTAMPING &&
        ee[2] == SCM_TSTAMP_ACK)
      *key = long(ee[3]);
    off += (c->len + 3) & ~3u;
  }
  return r;
}

// A connected socket over ::1 that asks for errors: its empty queue reads
// EAGAIN; with acknowledgement stamps each send leaves one report, which
// poll shows as POLLERR and a read takes, and then the queue is empty again.
void error_queue() {
  constexpr int SOL_IPV6 = 41, IPV6_RECVERR = 25, SO_TIMESTAMPING = 37;
  constexpr u32 SOF_TX_ACK = 0x200, SOF_SOFTWARE = 0x10, SOF_OPT_ID = 0x80, SOF_OPT_TSONLY = 0x800;
  u16 port = 0;
  long l = listener6(LOOP6, &port);
  long c = stream6();
  CHECK_EQ(connect_to(c, addr6(LOOP6, port)), 0);
  sin6_t peer;
  long s = accept_one(l, &peer);
  int on = 1;
  CHECK_EQ(zu_syscall(NR_setsockopt, c, SOL_IPV6, IPV6_RECVERR, long(&on), 4), 0);
  long key;
  CHECK_EQ(read_error(c, &key), -EAGAIN);
  u32 flags = SOF_TX_ACK | SOF_SOFTWARE | SOF_OPT_ID | SOF_OPT_TSONLY;
  CHECK_EQ(zu_syscall(NR_setsockopt, c, SOL_SOCKET, SO_TIMESTAMPING, long(&flags), 4), 0);
  static const char data[100] = {};
  static const long sizes[] = {100, 50};
  long last = -1;
  for (long n : sizes) {
    last += n;
    CHECK_EQ(zu_syscall(NR_sendto, c, long(data), n, 0, 0, 0), n);
    struct {
      int fd;
      short events, revents;
    } p = {int(c), 0, 0};
    CHECK_EQ(zu_syscall(NR_poll, long(&p), 1, 5000), 1);
    CHECK_EQ(p.revents & 8, 8);  // POLLERR
    CHECK_EQ(read_error(c, &key), 0);
    CHECK_EQ(key, last);
    CHECK_EQ(read_error(c, &key), -EAGAIN);
  }
  close(int(c));
  close(int(s));
  close(int(l));
}

// ---- connect's refusals -------------------------------------------------------------------

void connect_table() {
  u16 port = 0;
  long l = listener6(LOOP6, &port);
  sin6_t wrong_family = addr6(LOOP6, port);
  wrong_family.family = AF_INET;
  struct {
    sin6_t to;
    long len;
    long want;
    const char *why;
  } cases[] = {
      {addr6(LOOP6, port), 23, -EINVAL, "an address shorter than 24 bytes"},
      {wrong_family, sizeof(sin6_t), -EAFNOSUPPORT, "family 2"},
      {addr6(ALL_NODES, port), sizeof(sin6_t), -ENETUNREACH, "a multicast destination"},
      {addr6(LINK_LOCAL, port), sizeof(sin6_t), -EINVAL, "a link-local peer without scope or device"},
      {addr6(LINK_LOCAL, port, 1), 24, -EINVAL, "a scope the 24-byte form does not carry"},
      {addr6(ANY6, port), sizeof(sin6_t), 0, ":: reaches ::1"},
  };
  for (const auto &c : cases) {
    long fd = stream6();
    long got = connect_to(fd, c.to, c.len);
    if (got != c.want)
      printf("tcp6_sockets: FAILED: %s: connect is %ld, not %ld\n", c.why, got, c.want), failures++;
    close(int(fd));
  }
  // The scope becomes the socket's device.
  long fd = stream6();
  CHECK_EQ(zu_syscall(NR_fcntl, fd, F_SETFL, O_NONBLOCK_FLAG), 0);
  long got = connect_to(fd, addr6(LINK_LOCAL, port, 1));
  CHECK(got != -EINVAL);
  char dev[16] = {};
  int len = sizeof(dev);
  CHECK_EQ(zu_syscall(NR_getsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, long(dev), long(&len)), 0);
  CHECK(!strcmp(dev, "lo"));
  close(int(fd));
  // A scope other than the bound device.
  fd = stream6();
  CHECK_EQ(zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, long("lo"), 3), 0);
  CHECK_EQ(connect_to(fd, addr6(LINK_LOCAL, port, 7)), -EINVAL);
  close(int(fd));
  // Drain what the :: case queued.
  sin6_t peer;
  CHECK_EQ(zu_syscall(NR_fcntl, l, F_SETFL, O_NONBLOCK_FLAG), 0);
  long s = accept_one(l, &peer);
  CHECK(s >= 0 && is_addr(peer.addr, LOOP6));
  if (s >= 0)
    close(int(s));
  close(int(l));
}

// ---- IPv4-mapped peers --------------------------------------------------------------------

void mapped() {
  // An IPv4 listener; a dual-stack socket reaches it through its mapped
  // address and names its own source in mapped form.
  long l4 = stream4();
  sin_t a4 = {u16(AF_INET), 0, LOOPBACK4, {}};
  CHECK_EQ(zu_syscall(NR_bind, l4, long(&a4), sizeof(a4)), 0);
  CHECK_EQ(zu_syscall(NR_listen, l4, 4), 0);
  int len = sizeof(a4);
  zu_syscall(NR_getsockname, l4, long(&a4), long(&len));
  long c = stream6();
  CHECK_EQ(connect_to(c, addr6(MAPPED_LO, a4.port)), 0);
  sin6_t mine, theirs;
  name_of(c, &mine);
  CHECK(is_addr(mine.addr, MAPPED_LO));
  name_of(c, &theirs, true);
  CHECK(is_addr(theirs.addr, MAPPED_LO) && theirs.port == a4.port);
  sin_t p4;
  len = sizeof(p4);
  long s = zu_syscall(NR_accept, l4, long(&p4), long(&len));
  CHECK(s >= 0);
  CHECK_EQ(p4.addr, LOOPBACK4);
  CHECK_EQ(p4.port, mine.port);
  CHECK(carry(c, s, 100000));
  CHECK(carry(s, c, 100000));
  close(int(s));
  close(int(c));

  // The same address on an IPv6-only socket.
  CHECK(write_file("/proc/sys/net/ipv6/bindv6only", "1"));
  c = stream6();
  CHECK(write_file("/proc/sys/net/ipv6/bindv6only", "0"));
  CHECK_EQ(connect_to(c, addr6(MAPPED_LO, a4.port)), -ENETUNREACH);
  close(int(c));
  close(int(l4));

  // A dual-stack listener on :: takes an IPv4 connection: its child speaks
  // IPv4 and names its peer in mapped form.
  u16 port = 0;
  long l = listener6(ANY6, &port);
  long c4 = stream4();
  sin_t to4 = {u16(AF_INET), port, LOOPBACK4, {}};
  CHECK_EQ(zu_syscall(NR_connect, c4, long(&to4), sizeof(to4)), 0);
  sin6_t peer;
  s = accept_one(l, &peer);
  CHECK(s >= 0);
  CHECK_EQ(peer.family, AF_INET6);
  CHECK(is_addr(peer.addr, MAPPED_LO));
  name_of(s, &mine);
  CHECK(is_addr(mine.addr, MAPPED_LO) && mine.port == port);
  CHECK(carry(c4, s, 100000));
  CHECK(carry(s, c4, 100000));
  close(int(c4));
  close(int(s));
  close(int(l));
}

// ---- SYN cookies --------------------------------------------------------------------------

// Connects c to the cookie listener l on port and accepts the child: its
// descriptor, or -1 when none comes (a cookie that does not decode makes
// none, and accept would wait for ever).
long cookie_child(long l, long c, u16 port) {
  if (connect_to(c, addr6(LOOP6, port)) != 0)
    return -1;
  pollfd_t p = {int(l), POLLIN, 0};
  sin6_t peer;
  return zu_syscall(NR_poll, long(&p), 1, 5000) == 1 ? accept_one(l, &peer) : -1;
}
int mss_of(long s) {
  int mss = 0, len = 4;
  return zu_syscall(NR_getsockopt, s, SOL_TCP, TCP_MAXSEG, long(&mss), long(&len)) == 0 ? mss : -1;
}

// With tcp_syncookies 2 every SYN is answered with a cookie and no request
// is kept: the connection exists only if the final ACK's cookie is proven.
void cookies() {
  CHECK(write_file("/proc/sys/net/ipv4/tcp_syncookies", "2"));
  u16 port = 0;
  long l = listener6(LOOP6, &port);
  long c = stream6();
  long s = cookie_child(l, c, port);
  CHECK(s >= 0);
  int mss;
  if (s >= 0) {
    // The peer's MSS came back as its cookie class, 8940 for lo.
    mss = mss_of(s);
    CHECK(mss <= 8940 && mss > 8800);
    CHECK(carry(c, s, 50000));
    CHECK(carry(s, c, 50000));
    close(int(s));
  }
  close(int(c));

  // A peer announcing less (TCP_MAXSEG before connect) gets the largest
  // class at or below its MSS, and 1220 for anything below 1420; every
  // class makes a child. Values at, below and above each class.
  const struct {
    int mss, cls;
  } classes[] = {{536, 1220},  {1219, 1220}, {1220, 1220}, {1419, 1220}, {1420, 1420}, {1439, 1420},
                 {1440, 1440}, {1441, 1440}, {8939, 1440}, {8940, 8940}, {8941, 8940}};
  for (const auto &k : classes) {
    c = stream6();
    CHECK_EQ(zu_syscall(NR_setsockopt, c, SOL_TCP, TCP_MAXSEG, long(&k.mss), 4), 0);
    s = cookie_child(l, c, port);
    mss = s >= 0 ? mss_of(s) : 0;
    if (s < 0 || mss > k.cls || mss <= k.cls - 40 || !carry(c, s, 3000)) {
      printf("tcp6_sockets: FAILED: a cookie for MSS %d: child %ld, its MSS %d, not class %d\n", k.mss, s, mss,
             k.cls);
      failures++;
    }
    close(int(c));
    if (s >= 0)
      close(int(s));
  }
  close(int(l));
  CHECK(write_file("/proc/sys/net/ipv4/tcp_syncookies", "1"));
}

// ---- /proc/net/tcp6 -----------------------------------------------------------------------

void listing_lines() {
  CHECK(has_text(read_listing(), "  sl  local_address                         remote_address                        st "
                                 "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"));
  u16 port = 22;  // network order on this big-endian system
  long l = listener6(ANY6, &port);
  CHECK(has_text(read_listing(),
                 "00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
                 "00:00000000 00000000"));
  // A listener that waits for data keeps the handshake's request: its line
  // shows state 03 and the SYN-ACK timer.
  const int defer = 5;
  CHECK_EQ(zu_syscall(NR_setsockopt, l, SOL_TCP, TCP_DEFER_ACCEPT, long(&defer), 4), 0);
  long c = stream6();
  CHECK_EQ(connect_to(c, addr6(LOOP6, port)), 0);
  char line[160];
  sin6_t mine;
  name_of(c, &mine);
  snprintf(line, sizeof(line), "00000000000000000000000000000001:0016 00000000000000000000000000000001:%s 03 "
           "00000000:00000000 01:",
           port_text(mine.port).s);
  CHECK(has_text(read_listing(), line));
  close(int(c));
  close(int(l));
}

}  // namespace

int main(int, char **, char **) {
  // lo goes back as it was: later programs count its addresses.
  bool was_up = lo_set(true);
  if (int err = inet6_common::loopback_route())
    printf("tcp6_sockets: FAILED: the local route of ::1: %d\n", err), failures++;
  over_loopback();
  connect_table();
  mapped();
  cookies();
  error_queue();
  listing_lines();
  if (!was_up)
    lo_set(false);
  if (!failures)
    printf("tcp6_sockets: ok\n");
  return failures ? 1 : 0;
}
