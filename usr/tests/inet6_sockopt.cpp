// The IPv6 socket options from user mode over ::1: a table of set and get
// round trips with their refusals, sticky options seen on the datagrams a
// socket sends, group memberships and source filters on lo, the conversion of a mapped socket to IPv4, the router-alert
// chain, flow labels (reservation, sharing rules, release, linger and
// /proc/net/ip6_flowlabel), and the layouts of /proc/net/snmp6,
// /proc/net/sockstat6 and /proc/net/dev_snmp6.
#include "inet6_common.h"

#include <znl.h>
#include <zu.h>

using namespace zu;
using namespace inet6_common;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3;
constexpr int SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SOL_IPV6 = 41;
constexpr int IPV6_ADDRFORM = 1, IPV6_2292PKTINFO = 2, IPV6_2292PKTOPTIONS = 6, IPV6_FLOWINFO = 11,
              IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17, IPV6_MULTICAST_HOPS = 18, IPV6_MULTICAST_LOOP = 19,
              IPV6_ADD_MEMBERSHIP = 20, IPV6_ROUTER_ALERT = 22, IPV6_MTU_DISCOVER = 23, IPV6_MTU = 24,
              IPV6_RECVERR = 25, IPV6_V6ONLY = 26, IPV6_FLOWLABEL_MGR = 32, IPV6_FLOWINFO_SEND = 33,
              IPV6_IPSEC_POLICY = 34, IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50, IPV6_RECVHOPLIMIT = 51,
              IPV6_HOPLIMIT = 52, IPV6_HOPOPTS = 54, IPV6_RTHDR = 57, IPV6_RECVHOPOPTS = 53, IPV6_DSTOPTS = 59,
              IPV6_PATHMTU = 61, IPV6_DONTFRAG = 62, IPV6_RECVTCLASS = 66, IPV6_TCLASS = 67,
              IPV6_AUTOFLOWLABEL = 70, IPV6_ADDR_PREFERENCES = 72, IPV6_MINHOPCOUNT = 73, IPV6_UNICAST_IF = 76;
constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFNAME = 0x8923;

int failures;

#define CHECK_EQ(expr, want)                                                                 \
  do {                                                                                       \
    long got_ = long(expr);                                                                  \
    if (got_ != long(want)) {                                                                \
      printf("inet6_sockopt: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_,  \
             long(want));                                                                    \
      failures++;                                                                            \
    }                                                                                        \
  } while (0)

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      printf("inet6_sockopt: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                        \
    }                                                                    \
  } while (0)


// The flow-label request.
struct flr_t {
  u8 dst[16];
  u32 label;
  u8 action, share;
  u16 flags, expires, linger;
  u32 pad;
};
constexpr u8 FL_GET = 0, FL_PUT = 1;
constexpr u8 FL_EXCL = 1, FL_PROCESS = 2, FL_ANY = 255;
constexpr u16 FL_CREATE = 1, FL_EXCLFLAG = 2;

constexpr u8 LOOP[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 MAPPED_LO[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

void memcpy(void *to, const void *from, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(to)[i] = static_cast<const u8 *>(from)[i];
}
int memcmp(const void *a, const void *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const u8 *>(a)[i] != static_cast<const u8 *>(b)[i])
      return 1;
  return 0;
}

sin6_t in6(const u8 (&a)[16], u16 port = 0, u32 flowinfo = 0) {
  sin6_t s = {u16(AF_INET6), port, flowinfo, {}, 0};
  for (int i = 0; i < 16; i++)
    s.addr[i] = a[i];
  return s;
}

long sock6(int type, int protocol) { return zu_syscall(NR_socket, AF_INET6, type, protocol); }
long setopt(long fd, int name, const void *v, long len) {
  return zu_syscall(NR_setsockopt, fd, SOL_IPV6, name, long(v), len);
}
long setint(long fd, int name, int v, long len = 4) { return setopt(fd, name, &v, len); }
long getopt(long fd, int name, void *v, int *len) {
  return zu_syscall(NR_getsockopt, fd, SOL_IPV6, name, long(v), long(len));
}
// The integer value of an option, or the error.
long getint(long fd, int name) {
  int v = 0, len = 4;
  long r = getopt(fd, name, &v, &len);
  return r ? r : v;
}
long bind6(long fd, const u8 (&a)[16], u16 port) {
  sin6_t s = in6(a, port);
  return zu_syscall(NR_bind, fd, long(&s), sizeof(s));
}
long connect6(long fd, const u8 (&a)[16], u16 port, u32 flowinfo = 0) {
  sin6_t s = in6(a, port, flowinfo);
  return zu_syscall(NR_connect, fd, long(&s), sizeof(s));
}
u16 port_of(long fd) {
  sin6_t s{};
  int len = sizeof(s);
  zu_syscall(NR_getsockname, fd, long(&s), long(&len));
  return s.port;
}
long bound_udp() {
  long fd = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(bind6(fd, LOOP, 0), 0);
  long tv[2] = {3, 0};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
  return fd;
}

// Runs fn in a child as user 65534; its exit status is fn's result.
long as_nobody(long (*fn)()) {
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresgid, 65534, 65534, 65534);
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    zu_syscall(NR_exit_group, -fn());
  }
  int status = 0;
  if (pid <= 0 || wait4(pid, &status, 0) != pid || !exited(status))
    return 1000;
  return -exit_code(status);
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

char text[16384];

// The whole file in text; its length or the error.
long slurp(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = 0, r;
  while (n < long(sizeof(text)) - 1 && (r = read(int(fd), text + n, sizeof(text) - 1 - size_t(n))) > 0)
    n += r;
  close(int(fd));
  text[n] = 0;
  return n;
}
bool contains(const char *hay, const char *needle) {
  size_t nl = strlen(needle);
  for (; hay && *hay; hay++)
    if (!strncmp(hay, needle, nl))
      return true;
  return false;
}
int count_lines(const char *s, const char *prefix) {
  int n = 0;
  size_t pl = strlen(prefix);
  for (const char *line = s; *line;) {
    if (!strncmp(line, prefix, pl))
      n++;
    while (*line && *line != '\n')
      line++;
    if (*line)
      line++;
  }
  return n;
}
bool starts(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }
bool write_file(const char *path, const char *v) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  bool ok = write(int(fd), v, strlen(v)) == long(strlen(v));
  close(int(fd));
  return ok;
}

long now_ms() {
  long ts[2] = {};
  zu_syscall(NR_clock_gettime, 1, long(ts));
  return ts[0] * 1000 + ts[1] / 1000000;
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

u8 buf[2048];
alignas(8) u8 cbuf[512];

// Receives one datagram with its control messages into cbuf; the length
// of the data or the error.
long recv_ctl(long fd, unsigned long *controllen) {
  iovec iov = {buf, sizeof(buf)};
  msghdr_t m = {nullptr, 0, &iov, 1, cbuf, sizeof(cbuf), 0};
  long n = zu_syscall(NR_recvmsg, fd, long(&m), 0);
  *controllen = m.controllen;
  return n;
}
// The data of the control message (level 41, type) in cbuf, or NULL.
const u8 *find_cmsg(unsigned long controllen, int type, u32 *datalen = nullptr) {
  for (unsigned long off = 0; off + sizeof(cmsghdr_t) <= controllen;) {
    auto *c = reinterpret_cast<const cmsghdr_t *>(cbuf + off);
    if (c->len < sizeof(cmsghdr_t))
      break;
    if (c->level == SOL_IPV6 && c->type == type) {
      if (datalen)
        *datalen = c->len - u32(sizeof(cmsghdr_t));
      return cbuf + off + sizeof(cmsghdr_t);
    }
    off += (c->len + 3) & ~3u;
  }
  return nullptr;
}
int cmsg_int(unsigned long controllen, int type) {
  const u8 *d = find_cmsg(controllen, type);
  if (!d)
    return -1000;
  int v;
  memcpy(&v, d, 4);
  return v;
}

// ---- Set and get ----------------------------------------------------------------------------------

struct opt_case {
  const char *why;
  int name;
  int value;
  long len;
  long set_result;
  long read_back;  // checked when the set succeeds
};

void option_table() {
  const opt_case cases[] = {
      {"unicast hops -1: the default", IPV6_UNICAST_HOPS, -1, 4, 0, 64},
      {"unicast hops 9", IPV6_UNICAST_HOPS, 9, 4, 0, 9},
      {"unicast hops 256", IPV6_UNICAST_HOPS, 256, 4, -EINVAL, 0},
      {"unicast hops, 2 bytes", IPV6_UNICAST_HOPS, 9, 2, -EINVAL, 0},
      {"multicast hops -1", IPV6_MULTICAST_HOPS, -1, 4, 0, 1},
      {"multicast hops -2", IPV6_MULTICAST_HOPS, -2, 4, -EINVAL, 0},
      {"multicast loop 2", IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, 0},
      {"multicast loop 0", IPV6_MULTICAST_LOOP, 0, 4, 0, 0},
      {"multicast interface lo", IPV6_MULTICAST_IF, 1, 4, 0, 1},
      {"multicast interface 999", IPV6_MULTICAST_IF, 999, 4, -ENODEV, 0},
      {"class -1", IPV6_TCLASS, -1, 4, 0, 0},
      {"class 256", IPV6_TCLASS, 256, 4, -EINVAL, 0},
      {"class 0x28", IPV6_TCLASS, 0x28, 4, 0, 0x28},
      {"MTU 1279", IPV6_MTU, 1279, 4, -EINVAL, 0},
      {"MTU 0", IPV6_MTU, 0, 4, 0, -ENOTCONN},
      {"MTU 1280", IPV6_MTU, 1280, 4, 0, -ENOTCONN},
      {"MTU discovery 6", IPV6_MTU_DISCOVER, 6, 4, -EINVAL, 0},
      {"MTU discovery 5", IPV6_MTU_DISCOVER, 5, 4, 0, 5},
      {"unicast interface, 2 bytes", IPV6_UNICAST_IF, 0x01000000, 2, -EINVAL, 0},
      {"unicast interface 999", IPV6_UNICAST_IF, 0x7fe70000, 4, -EADDRNOTAVAIL, 0},
      {"unicast interface lo", IPV6_UNICAST_IF, 1, 4, 0, 1},  // network order on this big-endian board
      {"preferences temporary and public", IPV6_ADDR_PREFERENCES, 0x003, 4, -EINVAL, 0},
      {"preferences care-of and home", IPV6_ADDR_PREFERENCES, 0x404, 4, -EINVAL, 0},
      {"preferences 0x401", IPV6_ADDR_PREFERENCES, 0x401, 4, 0, 0x401},
      {"preferences: home kept, public", IPV6_ADDR_PREFERENCES, 0x002, 4, 0, 0x402},
      {"preferences 0x808", IPV6_ADDR_PREFERENCES, 0x808, 4, -EINVAL, 0},
      {"minimum hop count 256", IPV6_MINHOPCOUNT, 256, 4, -EINVAL, 0},
      {"minimum hop count 255", IPV6_MINHOPCOUNT, 255, 4, 0, 255},
      {"packet info switch", IPV6_RECVPKTINFO, 7, 4, 0, 1},
      {"old packet info switch", IPV6_2292PKTINFO, 1, 4, 0, 1},
      {"error reports", IPV6_RECVERR, 1, 4, 0, 1},
      {"flow info send", IPV6_FLOWINFO_SEND, 1, 4, 0, 1},
      {"don't fragment, 1 byte (reads as 0)", IPV6_DONTFRAG, 1, 1, 0, 0},
      {"automatic label off", IPV6_AUTOFLOWLABEL, 0, 4, 0, 0},
      {"conversion to family 10", IPV6_ADDRFORM, AF_INET6, 4, -EINVAL, 0},
      {"conversion, unconnected", IPV6_ADDRFORM, AF_INET, 4, -ENOTCONN, 0},
      {"router alert on UDP", IPV6_ROUTER_ALERT, 0, 4, -ENOPROTOOPT, 0},
      {"sticky packet info, 8 bytes", IPV6_PKTINFO, 0, 8, -EINVAL, 0},
      {"path MTU is read only", IPV6_PATHMTU, 0, 4, -ENOPROTOOPT, 0},
      {"unknown option 99", 99, 0, 4, -ENOPROTOOPT, 0},
  };
  for (const opt_case &c : cases) {
    long fd = sock6(SOCK_DGRAM, 0);
    long got = setint(fd, c.name, c.value, c.len);
    if (got != c.set_result) {
      printf("inet6_sockopt: FAILED: %s: set gives %ld, not %ld\n", c.why, got, c.set_result);
      failures++;
    } else if (got == 0 && getint(fd, c.name) != c.read_back) {
      printf("inet6_sockopt: FAILED: %s: reads %ld, not %ld\n", c.why, getint(fd, c.name), c.read_back);
      failures++;
    }
    close(int(fd));
  }

  long fd = sock6(SOCK_DGRAM, 0);
  // Defaults.
  CHECK_EQ(getint(fd, IPV6_ADDR_PREFERENCES), 0x500);
  CHECK_EQ(getint(fd, IPV6_AUTOFLOWLABEL), 1);
  CHECK_EQ(getint(fd, IPV6_MULTICAST_LOOP), 1);
  // Options with no reading, and an unconnected socket's path MTU.
  CHECK_EQ(getint(fd, IPV6_ADD_MEMBERSHIP), -ENOPROTOOPT);
  CHECK_EQ(getint(fd, IPV6_PKTINFO), -ENOPROTOOPT);
  CHECK_EQ(getint(fd, IPV6_2292PKTOPTIONS), -ENOPROTOOPT);  // stream sockets only
  u8 mtuinfo[32];
  int len = 32;
  CHECK_EQ(getopt(fd, IPV6_PATHMTU, mtuinfo, &len), -ENOTCONN);
  len = 31;
  CHECK_EQ(getopt(fd, IPV6_PATHMTU, mtuinfo, &len), -EINVAL);
  // A two-byte read gets two bytes of the value.
  CHECK_EQ(setint(fd, IPV6_UNICAST_HOPS, 0x1234 & 0xff), 0);
  u8 two[4] = {0xee, 0xee, 0xee, 0xee};
  len = 2;
  CHECK_EQ(getopt(fd, IPV6_UNICAST_HOPS, two, &len), 0);
  CHECK(len == 2 && two[0] == 0 && two[1] == 0 && two[2] == 0xee);
  // The v6-only switch goes before the port.
  CHECK_EQ(setint(fd, IPV6_V6ONLY, 1), 0);
  CHECK_EQ(getint(fd, IPV6_V6ONLY), 1);
  CHECK_EQ(bind6(fd, LOOP, 0), 0);
  CHECK_EQ(setint(fd, IPV6_V6ONLY, 0), -EINVAL);
  // Level 41 only; level 0 goes to the IPv4 options.
  int v = 1;
  CHECK_EQ(zu_syscall(NR_setsockopt, fd, 6, IPV6_UNICAST_HOPS, long(&v), 4), -ENOPROTOOPT);
  CHECK_EQ(zu_syscall(NR_setsockopt, fd, 0, 2, long(&v), 4), 0);  // IP_TTL
  close(int(fd));

  // Connected to ::1: the route's hop limit and lo's MTU.
  fd = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(connect6(fd, LOOP, 9), 0);
  CHECK_EQ(getint(fd, IPV6_UNICAST_HOPS), 64);
  CHECK_EQ(getint(fd, IPV6_MTU), 65536);
  len = 32;
  for (u8 &b : mtuinfo)
    b = 0xee;
  CHECK_EQ(getopt(fd, IPV6_PATHMTU, mtuinfo, &len), 0);
  u32 mtu;
  memcpy(&mtu, mtuinfo + 28, 4);
  CHECK(len == 32 && mtu == 65536 && mtuinfo[0] == 0 && mtuinfo[27] == 0);
  close(int(fd));
}

// The options that need privileges, as root and as user 65534.
long hopopts_empty() { return setopt(sock6(SOCK_DGRAM, 0), IPV6_HOPOPTS, nullptr, 0); }
long transparent_on() { return setint(sock6(SOCK_DGRAM, 0), 75, 1); }
long ipsec_policy() { return setint(sock6(SOCK_DGRAM, 0), IPV6_IPSEC_POLICY, 0); }
long long_linger() {
  long fd = sock6(SOCK_DGRAM, 0);
  flr_t f = {{}, 0, FL_GET, FL_ANY, FL_CREATE, 0, 200, 0};
  memcpy(f.dst, LOOP, 16);
  return setopt(fd, IPV6_FLOWLABEL_MGR, &f, sizeof(f));
}

void privileges() {
  CHECK_EQ(as_nobody(hopopts_empty), -EPERM);
  CHECK_EQ(as_nobody(transparent_on), -EPERM);
  CHECK_EQ(as_nobody(ipsec_policy), -EPERM);
  CHECK_EQ(as_nobody(long_linger), -EPERM);
  CHECK_EQ(hopopts_empty(), 0);
  CHECK_EQ(ipsec_policy(), -ENOPROTOOPT);
}

// ---- Sticky options on the wire ------------------------------------------------------------------

void sticky() {
  long rx = bound_udp(), tx = bound_udp();
  u16 prx = port_of(rx);
  CHECK_EQ(setint(rx, IPV6_RECVHOPLIMIT, 1), 0);
  CHECK_EQ(setint(rx, IPV6_RECVTCLASS, 1), 0);
  CHECK_EQ(setint(rx, IPV6_RECVHOPOPTS, 1), 0);
  CHECK_EQ(setint(tx, IPV6_UNICAST_HOPS, 7), 0);
  CHECK_EQ(setint(tx, IPV6_TCLASS, 0x28), 0);
  // A hop-by-hop header of 8 bytes: PadN over its 6 option bytes.
  const u8 hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  CHECK_EQ(setopt(tx, IPV6_HOPOPTS, hbh, sizeof(hbh)), 0);
  u8 back[16] = {};
  int len = sizeof(back);
  CHECK_EQ(getopt(tx, IPV6_HOPOPTS, back, &len), 0);
  CHECK(len == 8 && !memcmp(back, hbh, 8));
  len = 4;
  CHECK_EQ(getopt(tx, IPV6_HOPOPTS, back, &len), 0);
  CHECK_EQ(len, 4);
  // A destination-options header is kept beside it and read back alone.
  const u8 dst[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  CHECK_EQ(setopt(tx, IPV6_DSTOPTS, dst, sizeof(dst)), 0);
  len = sizeof(back);
  CHECK_EQ(getopt(tx, IPV6_DSTOPTS, back, &len), 0);
  CHECK(len == 8 && !memcmp(back, dst, 8));
  CHECK_EQ(setopt(tx, IPV6_DSTOPTS, nullptr, 0), 0);

  CHECK_EQ(connect6(tx, LOOP, prx), 0);
  CHECK_EQ(zu_syscall(NR_sendto, tx, long("sticky"), 6, 0, 0, 0), 6);
  unsigned long cl = 0;
  CHECK_EQ(recv_ctl(rx, &cl), 6);
  CHECK_EQ(cmsg_int(cl, IPV6_HOPLIMIT), 7);
  CHECK_EQ(cmsg_int(cl, IPV6_TCLASS), 0x28);
  u32 dlen = 0;
  const u8 *d = find_cmsg(cl, IPV6_HOPOPTS, &dlen);
  // The header as received: its next-header byte names UDP.
  CHECK(d && dlen == 8 && d[0] == 17 && !memcmp(d + 1, hbh + 1, 7));

  // Length 0 takes the header away again; the next datagram has none.
  CHECK_EQ(setopt(tx, IPV6_HOPOPTS, nullptr, 0), 0);
  len = sizeof(back);
  CHECK_EQ(getopt(tx, IPV6_HOPOPTS, back, &len), 0);
  CHECK_EQ(len, 0);
  CHECK_EQ(zu_syscall(NR_sendto, tx, long("plain"), 5, 0, 0, 0), 5);
  CHECK_EQ(recv_ctl(rx, &cl), 5);
  CHECK(!find_cmsg(cl, IPV6_HOPOPTS));

  // Refused headers: a bad length, a header longer than its value, a
  // routing header of type 0.
  CHECK_EQ(setopt(tx, IPV6_DSTOPTS, dst, 6), -EINVAL);
  const u8 longer[8] = {0, 1, 1, 4, 0, 0, 0, 0};
  CHECK_EQ(setopt(tx, IPV6_DSTOPTS, longer, 8), -EINVAL);
  u8 rt0[24] = {0, 2, 0, 1};
  memcpy(rt0 + 8, LOOP, 16);
  CHECK_EQ(setopt(tx, IPV6_RTHDR, rt0, sizeof(rt0)), -EINVAL);

  // The old packet-options option takes a sticky set as control messages.
  alignas(4) u8 ctl[12 + 8] = {};
  cmsghdr_t h = {u32(sizeof(cmsghdr_t) + 8), SOL_IPV6, IPV6_HOPOPTS};
  memcpy(ctl, &h, sizeof(h));
  const u8 hop[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  memcpy(ctl + 12, hop, 8);
  CHECK_EQ(setopt(tx, IPV6_2292PKTOPTIONS, ctl, sizeof(ctl)), 0);
  len = sizeof(back);
  CHECK_EQ(getopt(tx, IPV6_HOPOPTS, back, &len), 0);
  CHECK(len == 8 && !memcmp(back, hop, 8));
  cmsghdr_t bad = {u32(sizeof(cmsghdr_t) + 8), SOL_IPV6, IPV6_RTHDR};
  memcpy(ctl, &bad, sizeof(bad));
  CHECK_EQ(setopt(tx, IPV6_2292PKTOPTIONS, ctl, sizeof(ctl)), -EINVAL);
  len = sizeof(back);
  CHECK_EQ(getopt(tx, IPV6_HOPOPTS, back, &len), 0);  // a refused set changes nothing
  CHECK_EQ(len, 8);
  CHECK_EQ(setopt(tx, IPV6_2292PKTOPTIONS, nullptr, 0), 0);
  len = sizeof(back);
  CHECK_EQ(getopt(tx, IPV6_HOPOPTS, back, &len), 0);
  CHECK_EQ(len, 0);
  close(int(tx));
  close(int(rx));
}

// ---- Memberships ------------------------------------------------------------------------------------------

constexpr int MCAST_JOIN_GROUP = 42, MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47,
              MCAST_MSFILTER = 48, IPV6_DROP_MEMBERSHIP = 21;

// A socket address storage of family at off in req, with address a.
void put_storage(u8 *req, int off, u16 family, const u8 (&a)[16]) {
  memcpy(req + off, &family, 2);
  memcpy(req + off + 8, a, 16);
}

void memberships() {
  const u8 g1[16] = {0xff, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 g2[16] = {0xff, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const u8 g3[16] = {0xff, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  long fd = sock6(SOCK_DGRAM, 0);
  u8 mreq[20] = {};
  memcpy(mreq, g1, 16);
  mreq[19] = 1;  // lo
  CHECK_EQ(setopt(fd, IPV6_ADD_MEMBERSHIP, mreq, 19), -EINVAL);
  CHECK_EQ(setopt(fd, IPV6_ADD_MEMBERSHIP, mreq, 20), 0);
  CHECK(slurp("/proc/net/igmp6") > 0 && contains(text, "ff150000000000000000000000000001"));
  CHECK_EQ(setopt(fd, IPV6_ADD_MEMBERSHIP, mreq, 20), -EADDRINUSE);
  CHECK_EQ(setopt(fd, IPV6_DROP_MEMBERSHIP, mreq, 20), 0);
  CHECK(slurp("/proc/net/igmp6") > 0 && !contains(text, "ff150000000000000000000000000001"));

  // Protocol-independent requests: the group must be IPv6.
  u8 greq[132] = {};
  greq[3] = 1;
  put_storage(greq, 4, AF_INET, g2);
  CHECK_EQ(setopt(fd, MCAST_JOIN_GROUP, greq, sizeof(greq)), -EADDRNOTAVAIL);
  put_storage(greq, 4, AF_INET6, g2);
  CHECK_EQ(setopt(fd, MCAST_JOIN_GROUP, greq, 131), -EINVAL);
  CHECK_EQ(setopt(fd, MCAST_JOIN_GROUP, greq, sizeof(greq)), 0);
  CHECK(slurp("/proc/net/igmp6") > 0 && contains(text, "ff150000000000000000000000000002"));

  // A source join: the group with ::1 included, read back as a filter.
  static u8 gsreq[260] = {};
  gsreq[3] = 1;
  put_storage(gsreq, 4, AF_INET6, g3);
  put_storage(gsreq, 132, AF_INET, LOOP);
  CHECK_EQ(setopt(fd, MCAST_JOIN_SOURCE_GROUP, gsreq, sizeof(gsreq)), -EADDRNOTAVAIL);
  CHECK(slurp("/proc/net/igmp6") > 0 && !contains(text, "ff150000000000000000000000000003"));
  put_storage(gsreq, 132, AF_INET6, LOOP);
  CHECK_EQ(setopt(fd, MCAST_JOIN_SOURCE_GROUP, gsreq, sizeof(gsreq)), 0);
  CHECK(slurp("/proc/net/mcfilter6") > 0 &&
        contains(text, "ff150000000000000000000000000003 00000000000000000000000000000001"));
  static u8 gf[140 + 128] = {};
  gf[3] = 1;
  put_storage(gf, 4, AF_INET6, g3);
  u32 fmode, numsrc = 1;  // room for one source
  memcpy(gf + 136, &numsrc, 4);
  int len = 139;
  CHECK_EQ(getopt(fd, MCAST_MSFILTER, gf, &len), -EINVAL);
  len = sizeof(gf);
  CHECK_EQ(getopt(fd, MCAST_MSFILTER, gf, &len), 0);
  memcpy(&fmode, gf + 132, 4);
  memcpy(&numsrc, gf + 136, 4);
  CHECK(fmode == 1 && numsrc == 1 && gf[140 + 23] == 1);
  put_storage(gf, 4, AF_INET, g3);
  len = sizeof(gf);
  CHECK_EQ(getopt(fd, MCAST_MSFILTER, gf, &len), -EADDRNOTAVAIL);

  // Filters that do not fit: more sources than mld_max_msf, more than the
  // length holds, too short a head.
  put_storage(gf, 4, AF_INET6, g3);
  numsrc = 65;
  memcpy(gf + 136, &numsrc, 4);
  CHECK_EQ(setopt(fd, MCAST_MSFILTER, gf, sizeof(gf)), -ENOBUFS);
  numsrc = 2;
  memcpy(gf + 136, &numsrc, 4);
  CHECK_EQ(setopt(fd, MCAST_MSFILTER, gf, sizeof(gf)), -EINVAL);
  CHECK_EQ(setopt(fd, MCAST_MSFILTER, gf, 139), -EINVAL);
  CHECK_EQ(setopt(fd, MCAST_LEAVE_SOURCE_GROUP, gsreq, sizeof(gsreq)), 0);
  close(int(fd));
  CHECK(slurp("/proc/net/igmp6") > 0 && !contains(text, "ff150000000000000000000000000002") &&
        !contains(text, "ff150000000000000000000000000003"));
}

// ---- Conversion to IPv4 ------------------------------------------------------------------------------

void addrform() {
  // A native peer stays IPv6.
  long fd = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(connect6(fd, LOOP, 9), 0);
  CHECK_EQ(setint(fd, IPV6_ADDRFORM, AF_INET), -EADDRNOTAVAIL);
  CHECK_EQ(getint(fd, IPV6_ADDRFORM), AF_INET6);
  close(int(fd));

  // A mapped peer: the socket becomes IPv4 and talks to an IPv4 socket.
  long rx = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  u8 sin[16] = {0, u8(AF_INET), 0, 0, 127, 0, 0, 1};
  CHECK_EQ(zu_syscall(NR_bind, rx, long(sin), sizeof(sin)), 0);
  int slen = sizeof(sin);
  CHECK_EQ(zu_syscall(NR_getsockname, rx, long(sin), long(&slen)), 0);
  u16 port;
  memcpy(&port, sin + 2, 2);
  fd = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(connect6(fd, MAPPED_LO, port), 0);
  CHECK_EQ(setint(fd, IPV6_UNICAST_HOPS, 5), 0);
  CHECK_EQ(setint(fd, IPV6_ADDRFORM, AF_INET), 0);
  u8 name[28] = {};
  int nlen = sizeof(name);
  CHECK_EQ(zu_syscall(NR_getpeername, fd, long(name), long(&nlen)), 0);
  u16 fam;
  memcpy(&fam, name, 2);
  CHECK(nlen == 16 && fam == AF_INET && name[4] == 127 && name[7] == 1);
  // Level 41 is gone with the family; IPv4's options answer.
  CHECK_EQ(getint(fd, IPV6_UNICAST_HOPS), -EOPNOTSUPP);
  CHECK_EQ(zu_syscall(NR_sendto, fd, long("four"), 4, 0, 0, 0), 4);
  long tv[2] = {3, 0};
  zu_syscall(NR_setsockopt, rx, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
  CHECK_EQ(zu_syscall(NR_recvfrom, rx, long(buf), sizeof(buf), 0, 0, 0), 4);
  close(int(fd));
  close(int(rx));

  // A TCP socket connected to a mapped peer has the IPv6 TCP operations
  // (only its address-family ones are the mapped set): it converts too, and
  // the connection carries on over IPv4.
  long ls = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  u8 lsin[16] = {0, u8(AF_INET), 0, 0, 127, 0, 0, 1};
  CHECK_EQ(zu_syscall(NR_bind, ls, long(lsin), sizeof(lsin)), 0);
  CHECK_EQ(zu_syscall(NR_listen, ls, 1), 0);
  slen = sizeof(lsin);
  CHECK_EQ(zu_syscall(NR_getsockname, ls, long(lsin), long(&slen)), 0);
  memcpy(&port, lsin + 2, 2);
  fd = sock6(SOCK_STREAM, 0);
  CHECK_EQ(connect6(fd, MAPPED_LO, port), 0);
  long acc = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(acc >= 0);
  CHECK_EQ(setint(fd, IPV6_ADDRFORM, AF_INET), 0);
  nlen = sizeof(name);
  CHECK_EQ(zu_syscall(NR_getpeername, fd, long(name), long(&nlen)), 0);
  memcpy(&fam, name, 2);
  CHECK(nlen == 16 && fam == AF_INET && name[4] == 127 && name[7] == 1);
  CHECK_EQ(getint(fd, IPV6_UNICAST_HOPS), -EOPNOTSUPP);
  CHECK_EQ(zu_syscall(NR_sendto, fd, long("five!"), 5, 0, 0, 0), 5);
  zu_syscall(NR_setsockopt, acc, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
  CHECK_EQ(zu_syscall(NR_recvfrom, acc, long(buf), sizeof(buf), 0, 0, 0), 5);
  close(int(fd));
  close(int(acc));
  close(int(ls));

  // Raw sockets do not convert.
  fd = sock6(SOCK_RAW, 17);
  CHECK_EQ(setint(fd, IPV6_ADDRFORM, AF_INET), -ENOPROTOOPT);
  close(int(fd));
}

// ---- The router-alert chain -------------------------------------------------------------------------

void router_alert() {
  long fd = sock6(SOCK_RAW, 255);
  CHECK_EQ(setint(fd, IPV6_ROUTER_ALERT, 0), 0);
  CHECK_EQ(setint(fd, IPV6_ROUTER_ALERT, 1), -EADDRINUSE);
  CHECK_EQ(setint(fd, IPV6_ROUTER_ALERT, -1), 0);
  CHECK_EQ(setint(fd, IPV6_ROUTER_ALERT, -1), -ENOBUFS);
  CHECK_EQ(setint(fd, IPV6_ROUTER_ALERT, 2), 0);
  CHECK_EQ(getint(fd, IPV6_ROUTER_ALERT), -ENOPROTOOPT);
  close(int(fd));  // leaves the chain
  long icmp = sock6(SOCK_RAW, 58);
  CHECK_EQ(setint(icmp, IPV6_ROUTER_ALERT, 0), -ENOPROTOOPT);
  close(int(icmp));
}

// ---- Flow labels ---------------------------------------------------------------------------------------

long reserve(long fd, u32 label, u8 share, u16 flags, u16 linger = 0, u16 expires = 0) {
  flr_t f = {{}, label, FL_GET, share, flags, expires, linger, 0};
  memcpy(f.dst, LOOP, 16);
  return setopt(fd, IPV6_FLOWLABEL_MGR, &f, sizeof(f));
}
long release(long fd, u32 label) {
  flr_t f = {{}, label, FL_PUT, 0, 0, 0, 0, 0};
  return setopt(fd, IPV6_FLOWLABEL_MGR, &f, sizeof(f));
}

// "%05X " of the label, then rest.
void label_prefix(char *out, u32 label, const char *rest) {
  for (int i = 0; i < 5; i++)
    out[i] = "0123456789ABCDEF"[(label >> (16 - 4 * i)) & 15];
  out[5] = ' ';
  memcpy(out + 6, rest, strlen(rest) + 1);
}

// The listing's line of label, or NULL.
const char *label_line(u32 label) {
  if (slurp("/proc/net/ip6_flowlabel") <= 0)
    return nullptr;
  char head[8];
  label_prefix(head, label, "");
  for (const char *line = text; *line;) {
    if (!strncmp(line, head, 6))
      return line;
    while (*line && *line != '\n')
      line++;
    if (*line)
      line++;
  }
  return nullptr;
}
bool line_is(u32 label, const char *want) {
  const char *l = label_line(label);
  size_t n = strlen(want);
  if (l && !strncmp(l, want, n))
    return true;
  char got[80] = "(none)";
  for (size_t i = 0; l && i < sizeof(got) - 1; i++) {
    got[i] = l[i] == '\n' ? 0 : l[i];
    got[i + 1] = 0;
    if (!l[i] || l[i] == '\n')
      break;
  }
  printf("inet6_sockopt: label %x's line is \"%s\", not \"%s\"\n", label, got, want);
  return false;
}

u32 shared_label;
long share_from_child() { return reserve(sock6(SOCK_DGRAM, 0), shared_label, FL_PROCESS, 0); }

void flow_labels() {
  CHECK(slurp("/proc/net/ip6_flowlabel") > 0 &&
        !strncmp(text, "Label S Owner  Users  Linger Expires  Dst                              Opt\n", 60));

  // Label 0 with the create flag: a random one written back.
  long a = sock6(SOCK_DGRAM, 0);
  flr_t f = {{}, 0, FL_GET, FL_EXCL, FL_CREATE, 0, 3, 0};
  memcpy(f.dst, LOOP, 16);
  CHECK_EQ(setopt(a, IPV6_FLOWLABEL_MGR, &f, sizeof(f)), 0);
  u32 label = f.label;
  CHECK(label != 0 && label <= 0xfffff);
  // Linger 3 counts as 6 s; one user, no owner for an exclusive label.
  char want[80];
  label_prefix(want, label, "1 0      1      6      ");
  CHECK(line_is(label, want));
  CHECK(contains(label_line(label), " 00000000000000000000000000000001 0   \n"));

  // Another socket: exclusive EPERM, without create ENOENT for a new one,
  // the exclusive flag EEXIST, release of one it does not hold ESRCH.
  long b = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(reserve(b, label, FL_EXCL, FL_CREATE), -EPERM);
  CHECK_EQ(reserve(b, label, FL_EXCL, FL_CREATE | FL_EXCLFLAG), -EEXIST);
  CHECK_EQ(reserve(a, label, FL_EXCL, FL_EXCLFLAG), -EEXIST);
  CHECK_EQ(reserve(b, label == 0x12345 ? 0x12346 : 0x12345, FL_ANY, 0), -ENOENT);
  CHECK_EQ(release(b, label), -ESRCH);
  CHECK_EQ(reserve(b, 0x100000, FL_ANY, FL_CREATE), -EINVAL);

  // Sent on a connected socket that sends flow information: the label
  // reaches the peer, and the reservation reads back.
  long rx = bound_udp();
  CHECK_EQ(setint(rx, IPV6_FLOWINFO, 1), 0);
  CHECK_EQ(setint(a, IPV6_FLOWINFO_SEND, 1), 0);
  CHECK_EQ(connect6(a, LOOP, port_of(rx), label), 0);
  CHECK_EQ(zu_syscall(NR_sendto, a, long("label"), 5, 0, 0, 0), 5);
  unsigned long cl = 0;
  CHECK_EQ(recv_ctl(rx, &cl), 5);
  CHECK_EQ(cmsg_int(cl, IPV6_FLOWINFO) & 0xfffff, label);
  flr_t g = {};
  int len = sizeof(g);
  CHECK_EQ(getopt(a, IPV6_FLOWLABEL_MGR, &g, &len), 0);
  CHECK(len == 32 && g.label == label && g.share == FL_EXCL && g.linger == 6 && g.expires <= 6 &&
        !memcmp(g.dst, LOOP, 16));
  g.action = FL_PUT;
  len = sizeof(g);
  CHECK_EQ(getopt(a, IPV6_FLOWLABEL_MGR, &g, &len), -EINVAL);
  // A label the socket does not hold cannot be sent with.
  CHECK_EQ(setint(b, IPV6_FLOWINFO_SEND, 1), 0);
  CHECK_EQ(connect6(b, LOOP, port_of(rx), 0x54321), -EINVAL);
  // Nor named in a send, from a datagram or a raw socket.
  long raw = sock6(SOCK_RAW, 253);
  CHECK_EQ(setint(raw, IPV6_FLOWINFO_SEND, 1), 0);
  sin6_t to_udp = in6(LOOP, port_of(rx), 0x54321), to_raw = in6(LOOP, 0, 0x54321);
  CHECK_EQ(zu_syscall(NR_sendto, b, long("x"), 1, 0, long(&to_udp), sizeof(to_udp)), -EINVAL);
  CHECK_EQ(zu_syscall(NR_sendto, raw, long("x"), 1, 0, long(&to_raw), sizeof(to_raw)), -EINVAL);
  close(int(raw));

  // Shared with any: a second socket joins, two users.
  long c = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(reserve(c, 0x54321, FL_ANY, FL_CREATE), 0);
  CHECK_EQ(reserve(b, 0x54321, FL_ANY, 0), 0);
  CHECK(line_is(0x54321, "54321 255 0      2      "));
  CHECK_EQ(reserve(b, 0x54321, FL_EXCL, 0), -EPERM);  // the share must match

  // Within a process: this process shares, a child does not.
  shared_label = 0x54322;
  CHECK_EQ(reserve(c, shared_label, FL_PROCESS, FL_CREATE), 0);
  CHECK_EQ(reserve(b, shared_label, FL_PROCESS, 0), 0);
  CHECK_EQ(as_nobody(share_from_child), -EPERM);
  char pidline[40];
  int n = snprintf(pidline, sizeof(pidline), "54322 2 %ld", long(zu_syscall(NR_getpid)));
  while (n < 14)
    pidline[n++] = ' ';
  snprintf(pidline + n, sizeof(pidline) - size_t(n), " 2      ");
  CHECK(line_is(shared_label, pidline));

  // With the stateless ranges on, bit 19 is refused.
  CHECK(write_file("/proc/sys/net/ipv6/flowlabel_state_ranges", "1\n"));
  CHECK_EQ(reserve(c, 0x80000, FL_ANY, FL_CREATE), -ERANGE);
  CHECK(write_file("/proc/sys/net/ipv6/flowlabel_state_ranges", "0\n"));
  CHECK_EQ(reserve(c, 0x80000, FL_ANY, FL_CREATE), 0);

  // Options in control messages: a destination-options header that would
  // follow the routing header is refused.
  alignas(4) u8 req[32 + 20] = {};
  flr_t fo = {{}, 0x54323, FL_GET, FL_ANY, FL_CREATE, 0, 0, 0};
  memcpy(fo.dst, LOOP, 16);
  memcpy(req, &fo, 32);
  cmsghdr_t h = {u32(sizeof(cmsghdr_t) + 8), SOL_IPV6, IPV6_DSTOPTS};
  memcpy(req + 32, &h, sizeof(h));
  const u8 pad[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  memcpy(req + 44, pad, 8);
  CHECK_EQ(setopt(c, IPV6_FLOWLABEL_MGR, req, sizeof(req)), -EINVAL);
  CHECK(!label_line(0x54323));

  // Closing the socket releases its labels; the shared one keeps a user.
  close(int(c));
  CHECK(line_is(0x54321, "54321 255 0      1      "));

  // A released label stays listed with no users for its 6 s linger, then
  // the collector removes it.
  CHECK_EQ(release(a, label), 0);
  long released = now_ms();
  label_prefix(want, label, "1 0      0      6      ");
  CHECK(line_is(label, want));
  CHECK_EQ(release(a, label), -ESRCH);
  long gone = -1;
  while (now_ms() - released < 10000) {
    if (!label_line(label)) {
      gone = now_ms() - released;
      break;
    }
    sleep_ms(250);
  }
  CHECK(gone >= 5750 && gone <= 7500);
  if (gone < 5750 || gone > 7500)
    printf("inet6_sockopt: the released label went after %ld ms\n", gone);
  close(int(a));
  close(int(b));
  close(int(rx));
}

// ---- Statistics files -----------------------------------------------------------------------------

void statistics() {
  CHECK(slurp("/proc/net/snmp6") > 0);
  CHECK(starts(text, "Ip6InReceives                   \t0\nIp6InHdrErrors                  \t0\n"));
  CHECK_EQ(count_lines(text, "Ip6"), 32);
  CHECK_EQ(count_lines(text, "Icmp6In"), 3 + 15);
  CHECK_EQ(count_lines(text, "Icmp6Out"), 2 + 15);
  CHECK(contains(text, "\nIcmp6InCsumErrors               \t0\nIcmp6InDestUnreachs             \t0\n"));
  CHECK(contains(text, "\nIcmp6OutMLDv2Reports            \t0\nUdp6InDatagrams                 \t0\n"));
  CHECK(!contains(text, "Type"));  // no counted type by number
  CHECK_EQ(count_lines(text, "Udp6"), 8);
  CHECK_EQ(count_lines(text, "UdpLite6"), 7);
  CHECK(contains(text, "\nUdpLite6InCsumErrors            \t0\n") && !contains(text, "UdpLite6IgnoredMulti"));

  // Two bound IPv6 UDP sockets of this program (the others are closed).
  long s1 = bound_udp(), s2 = bound_udp();
  CHECK(slurp("/proc/net/sockstat6") > 0);
  CHECK(starts(text, "TCP6: inuse 0\nUDP6: inuse 2\nUDPLITE6: inuse 0\nRAW6: inuse "));
  CHECK(contains(text, "\nFRAG6: inuse 0 memory 0\n"));
  close(int(s1));
  close(int(s2));
  CHECK(slurp("/proc/net/sockstat6") > 0 && contains(text, "UDP6: inuse 0\n"));

  // A device's file starts with its index, then the same counters.
  CHECK(slurp("/proc/net/dev_snmp6/lo") > 0);
  CHECK(starts(text, "ifIndex                         \t1\nIp6InReceives "));
  CHECK_EQ(count_lines(text, "Icmp6Out"), 2 + 15);
  CHECK(!contains(text, "Udp6"));

  // A renamed device's file follows its name (lo goes down for it).
  struct {
    char name[16];
    union {
      short flags;
      char newname[16];
    };
  } r = {"lo", {}};
  long fd = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  short flags = r.flags;
  r.flags = short(flags & ~1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  memcpy(r.newname, "lo.1", 5);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFNAME, long(&r)), 0);
  CHECK(slurp("/proc/net/dev_snmp6/lo.1") > 0 && starts(text, "ifIndex                         \t1\n"));
  CHECK_EQ(slurp("/proc/net/dev_snmp6/lo"), -ENOENT);
  memcpy(r.name, "lo.1", 5);
  memcpy(r.newname, "lo", 3);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFNAME, long(&r)), 0);
  memcpy(r.name, "lo", 3);
  r.flags = flags;
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  CHECK(slurp("/proc/net/dev_snmp6/lo") > 0);
  CHECK_EQ(slurp("/proc/net/dev_snmp6/lo.1"), -ENOENT);
  close(int(fd));
}

}  // namespace

int main(int, char **, char **) {
  // lo goes back as it was: later programs count its addresses.
  bool was_up = lo_set(true);
  // The local route of ::1 on lo, as address configuration will add it.
  if (int err = inet6_common::loopback_route())
    printf("inet6_sockopt: FAILED: the local route of ::1: %d\n", err), failures++;
  option_table();
  privileges();
  sticky();
  memberships();
  addrform();
  router_alert();
  flow_labels();
  statistics();
  if (!was_up)
    lo_set(false);
  if (failures)
    return 1;
  printf("inet6_sockopt: ok\n");
  return 0;
}
