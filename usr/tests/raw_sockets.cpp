// Raw and ping sockets from user mode on the loopback device: creation
// rights, the ping group range, the echo identifier a ping socket puts on the
// wire, the ICMP type filter, ICMP errors read from the error queue, and the
// /proc/net/raw and /proc/net/icmp lines, and rounds of an unprivileged
// user's pings of both families to the loopback addresses that leave the
// kernel's memory as it was. Bringing lo up gives it 127.0.0.1, so the
// program's name sorts after the runner's tests that expect lo down.
//
// With "icmp_peer=1" in the environment eth0 gets 10.9.0.1/24 and a host peer
// on its cable (see tests/boot/icmp_boot.py) pings and probes the board: this
// program prints "raw_sockets: peer NAME" when it is ready for step NAME and
// waits for the peer's echo request carrying "zv-NAME" to go on. Last, eth0
// gets fd09::1/64 and the program prints "raw_sockets: peer replies N" for
// each round of the host's unsolicited echo replies to its ping sockets,
// whose memory must come back too.
#include "inet6_common.h"

#include <zu.h>

using namespace zu;
using inet6_common::loopback_route;
using inet6_common::eth0_address6;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, AF_PACKET = 17, SOCK_DGRAM = 1, SOCK_RAW = 3;
constexpr int IPPROTO_ICMP = 1, IPPROTO_UDP = 17, IPPROTO_ICMPV6 = 58, PROTO_UNUSED = 200;
constexpr int SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SOL_IP = 0, IP_RECVERR = 11, SOL_RAW = 255,
              ICMP_FILTER = 1;
constexpr int MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;
constexpr int IFF_UP = 1;

int failures;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      printf("raw_sockets: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                       \
    }                                                                   \
  } while (0)

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian processor

struct sockaddr_in_t {
  u16 family;
  u16 port;
  u32 addr;
  u8 zero[8];
};

struct ifreq_t {
  char name[16];
  union {
    short flags;
    sockaddr_in_t addr;
  };
  u8 pad[8];
};

struct extended_err {
  u32 ee_errno;
  u8 origin, type, code, pad;
  u32 info, data;
};

struct pollfd {
  int fd;
  short events, revents;
};
constexpr short POLLERR = 8;

struct icmp_t {
  u8 type, code;
  u16 checksum, id, seq;
};

long sys_socket(int family, int type, int proto) { return zu_syscall(NR_socket, family, type, proto); }
long setopt(long fd, int level, int name, const void *v, int len) {
  return zu_syscall(NR_setsockopt, fd, level, name, long(v), len);
}
long getopt(long fd, int level, int name, void *v, int *len) {
  return zu_syscall(NR_getsockopt, fd, level, name, long(v), long(len));
}
void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  setopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv));
}
sockaddr_in_t sin(u32 addr, u16 port = 0) { return sockaddr_in_t{u16(AF_INET), port, addr, {}}; }
long sendto_in(long fd, const void *buf, size_t n, u32 addr, u16 port = 0) {
  sockaddr_in_t a = sin(addr, port);
  return zu_syscall(NR_sendto, fd, long(buf), long(n), 0, long(&a), sizeof(a));
}
long recv(long fd, void *buf, size_t n, int flags = 0) {
  return zu_syscall(NR_recvfrom, fd, long(buf), long(n), flags, 0, 0);
}
long bind_in(long fd, u32 addr, u16 port = 0) {
  sockaddr_in_t a = sin(addr, port);
  return zu_syscall(NR_bind, fd, long(&a), sizeof(a));
}

long ifreq_call(long fd, unsigned cmd, const char *name, ifreq_t *r) {
  for (int i = 0; i < 16; i++)
    r->name[i] = 0;
  for (int i = 0; name[i] && i < 15; i++)
    r->name[i] = name[i];
  return zu_syscall(NR_ioctl, fd, cmd, long(r));
}
void set_up(long fd, const char *name) {
  ifreq_t r{};
  ifreq_call(fd, SIOCGIFFLAGS, name, &r);
  r.flags = short(r.flags | IFF_UP);
  ifreq_call(fd, SIOCSIFFLAGS, name, &r);
}

bool write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  bool ok = write(int(fd), text, strlen(text)) == long(strlen(text));
  close(int(fd));
  return ok;
}

// Reads a whole file into buf (NUL-terminated); its length, or -1.
long read_file(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return -1;
  long n = 0, r;
  while ((r = read(int(fd), buf + n, size - 1 - n)) > 0)
    n += r;
  close(int(fd));
  buf[n] = 0;
  return n;
}

// The line of buf that starts (after blanks) with prefix, copied to line.
bool find_line(const char *buf, const char *prefix, char *line, size_t size) {
  size_t k = strlen(prefix);
  for (const char *p = buf; *p;) {
    const char *s = p;
    while (*s == ' ')
      s++;
    const char *end = p;
    while (*end && *end != '\n')
      end++;
    if (!strncmp(s, prefix, k)) {
      size_t n = size_t(end - p) < size - 1 ? size_t(end - p) : size - 1;
      for (size_t i = 0; i < n; i++)
        line[i] = p[i];
      line[n] = 0;
      return true;
    }
    p = *end ? end + 1 : end;
  }
  return false;
}

u16 csum(const void *data, size_t n) {
  const u8 *p = static_cast<const u8 *>(data);
  u32 sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += u32(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += u32(p[n - 1] << 8);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return u16(~sum);
}

// An echo request of 8 + 16 bytes; the checksum a ping socket fills itself.
u8 *echo_request(u16 id, u16 seq, u8 type = 8) {
  static u8 buf[24];
  auto *h = reinterpret_cast<icmp_t *>(buf);
  *h = icmp_t{type, 0, 0, id, seq};
  for (int i = 8; i < 24; i++)
    buf[i] = u8(i);
  h->checksum = csum(buf, sizeof(buf));
  return buf;
}

// The next datagram on a raw ICMP socket whose ICMP type is type (its IP
// header of 20 bytes first); false when none comes within the timeout.
bool raw_next(long fd, int type, icmp_t *out, u32 *src = nullptr) {
  static u8 buf[2048];
  for (;;) {
    long n = recv(fd, buf, sizeof(buf));
    if (n < 28)
      return false;
    auto *h = reinterpret_cast<icmp_t *>(buf + (buf[0] & 15) * 4);
    if (h->type == type) {
      *out = *h;
      if (src)
        *src = u32(buf[12] << 24 | buf[13] << 16 | buf[14] << 8 | buf[15]);
      return true;
    }
  }
}

void drain(long fd) {
  static u8 buf[2048];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

// ---- Creation ----------------------------------------------------------------------

void creation() {
  CHECK(sys_socket(AF_INET, SOCK_RAW, 0) == -EPROTONOSUPPORT);
  long fd = sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  CHECK(fd >= 0);
  close(int(fd));
  // With the default group range "1 0" nobody may make a ping socket.
  CHECK(sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) == -EACCES);
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    exit(sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) == -EPERM ? 0 : 1);
  }
  int status = 0;
  wait4(pid, &status, 0);
  CHECK(exited(status) && exit_code(status) == 0);
}

// ---- Ping sockets -------------------------------------------------------------------

// A ping socket bound to identifier 7 sends the user's 0x0101 as 7, and
// the reply with 7 reaches it; a raw ICMP socket sees both on lo.
void ping_identifier(long raw) {
  long ps = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  CHECK(ps >= 0);
  set_timeout(ps, 2000);
  CHECK(bind_in(ps, ip(127, 0, 0, 1), 7) == 0);
  CHECK(bind_in(ps, ip(127, 0, 0, 1), 8) == -EINVAL);  // bound already
  drain(raw);
  CHECK(sendto_in(ps, echo_request(0x0101, 0x2a), 24, ip(127, 0, 0, 1)) == 24);
  icmp_t req{}, rep{};
  CHECK(raw_next(raw, 8, &req) && req.id == 7 && req.seq == 0x2a);
  CHECK(raw_next(raw, 0, &rep) && rep.id == 7 && rep.seq == 0x2a);
  u8 buf[64];
  long n = recv(ps, buf, sizeof(buf));
  auto *h = reinterpret_cast<icmp_t *>(buf);
  CHECK(n == 24 && h->type == 0 && h->id == 7 && h->seq == 0x2a && buf[23] == 23);
  CHECK(csum(buf, 24) == 0);

  // Only echo requests of at least 8 bytes may be sent.
  CHECK(sendto_in(ps, echo_request(7, 1, 13), 24, ip(127, 0, 0, 1)) == -EINVAL);
  CHECK(sendto_in(ps, echo_request(7, 1), 7, ip(127, 0, 0, 1)) == -EINVAL);

  // /proc/net/icmp: the chain of identifier 7, its address and identifier,
  // every line 127 characters.
  static char text[4096], line[256];
  CHECK(read_file("/proc/net/icmp", text, sizeof(text)) > 0);
  CHECK(find_line(text, "7: 7F000001:0007 00000000:0000 07 ", line, sizeof(line)));
  CHECK(strlen(line) == 127);
  CHECK(find_line(text, "sl  local_address", line, sizeof(line)) && strlen(line) == 127);
  close(int(ps));
}

// ICMP_FILTER bit 0 keeps echo replies from a raw ICMP socket, which still
// sees the requests; other protocols have no such filter.
void icmp_filter(long raw) {
  long filtered = sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  u32 mask = 1;
  CHECK(setopt(filtered, SOL_RAW, ICMP_FILTER, &mask, 4) == 0);
  u32 back = 0;
  int len = 8;
  CHECK(getopt(filtered, SOL_RAW, ICMP_FILTER, &back, &len) == 0 && back == 1 && len == 4);
  CHECK(getopt(filtered, SOL_RAW, 2, &back, &len) == -ENOPROTOOPT);
  set_timeout(filtered, 500);
  drain(raw);
  CHECK(sendto_in(raw, echo_request(0x55, 3), 24, ip(127, 0, 0, 1)) == 24);
  icmp_t h{};
  CHECK(raw_next(raw, 0, &h) && h.id == 0x55);  // the unfiltered socket sees the reply
  CHECK(raw_next(filtered, 8, &h) && h.id == 0x55);
  CHECK(!raw_next(filtered, 0, &h));
  close(int(filtered));

  long udp_raw = sys_socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  CHECK(setopt(udp_raw, SOL_RAW, ICMP_FILTER, &mask, 4) == -EOPNOTSUPP);
  close(int(udp_raw));
}

// Sends with the user's own header on a protocol-255 socket: a header
// length past the data is refused; a zero source and identification are
// filled in. The address family must be 2, or 0 (tolerated).
void header_included() {
  long hs = sys_socket(AF_INET, SOCK_RAW, 255);
  long rx = sys_socket(AF_INET, SOCK_RAW, PROTO_UNUSED);
  CHECK(hs >= 0 && rx >= 0);
  set_timeout(rx, 1000);
  u8 pkt[40] = {};
  pkt[0] = 0x4f;  // 15 words of header in 40 bytes
  CHECK(sendto_in(hs, pkt, sizeof(pkt), ip(127, 0, 0, 1)) == -EINVAL);
  pkt[0] = 0x45;
  pkt[8] = 64;             // TTL
  pkt[9] = PROTO_UNUSED;   // protocol; length, id, checksum and source 0
  pkt[16] = 127, pkt[19] = 1;
  pkt[20] = 0xab;
  CHECK(sendto_in(hs, pkt, sizeof(pkt), ip(127, 0, 0, 1)) == 40);
  u8 got[64];
  long n = recv(rx, got, sizeof(got));
  CHECK(n == 40 && got[20] == 0xab && got[3] == 40);
  CHECK(got[12] == 127 && got[15] == 1);     // the source the route chose
  CHECK(got[4] != 0 || got[5] != 0);         // an identification
  CHECK(csum(got, 20) == 0);
  sockaddr_in_t a = sin(ip(127, 0, 0, 1));
  a.family = 0;
  CHECK(zu_syscall(NR_sendto, hs, long(pkt), 40, 0, long(&a), sizeof(a)) == 40);
  a.family = 10;
  CHECK(zu_syscall(NR_sendto, hs, long(pkt), 40, 0, long(&a), sizeof(a)) == -EAFNOSUPPORT);
  close(int(hs));
  close(int(rx));
}

// Every raw socket of a protocol gets a copy of a local datagram, with its
// header, and the transport still gets the datagram.
void copies() {
  long r1 = sys_socket(AF_INET, SOCK_RAW, IPPROTO_UDP), r2 = sys_socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  long u = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), tx = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  CHECK(bind_in(u, ip(127, 0, 0, 1), 5400) == 0);
  u8 data[12] = {9, 8, 7};
  CHECK(sendto_in(tx, data, sizeof(data), ip(127, 0, 0, 1), 5400) == 12);
  u8 got[64];
  CHECK(recv(r1, got, sizeof(got), MSG_DONTWAIT) == 40 && got[9] == IPPROTO_UDP && got[28] == 9);
  CHECK(recv(r2, got, sizeof(got), MSG_DONTWAIT) == 40 && got[28] == 9);
  CHECK(recv(u, got, sizeof(got), MSG_DONTWAIT) == 12 && got[2] == 7);
  long all[] = {r1, r2, u, tx};
  for (long fd : all)
    close(int(fd));
}

// An unreachable about a datagram this socket sent, read with its
// offender's address from the error queue.
void error_queue() {
  long fd = sys_socket(AF_INET, SOCK_RAW, PROTO_UNUSED);
  CHECK(fd >= 0);
  int on = 1;
  CHECK(setopt(fd, SOL_IP, IP_RECVERR, &on, 4) == 0);
  // Bound to 127.0.0.1, the socket does not take its own datagram to
  // 127.0.0.2, so nothing does: a protocol unreachable comes back.
  CHECK(bind_in(fd, ip(127, 0, 0, 1)) == 0);
  u8 data[40] = {1, 2, 3};
  CHECK(sendto_in(fd, data, sizeof(data), ip(127, 0, 0, 2)) == 40);
  u8 buf[64], control[128];
  sockaddr_in_t from{};
  iovec iov{buf, sizeof(buf)};
  msghdr_t mh{&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
  long n = zu_syscall(NR_recvmsg, fd, long(&mh), MSG_ERRQUEUE | MSG_DONTWAIT);
  CHECK(n == 40 && buf[0] == 1 && buf[2] == 3);
  CHECK(from.family == AF_INET && from.addr == ip(127, 0, 0, 2));
  auto *cm = reinterpret_cast<cmsghdr_t *>(control);
  auto *ee = reinterpret_cast<extended_err *>(cm + 1);
  CHECK(mh.controllen >= sizeof(cmsghdr_t) + 32 && cm->level == SOL_IP && cm->type == IP_RECVERR);
  CHECK(ee->origin == 2 && ee->type == 3 && ee->code == 2 && ee->ee_errno == 99);  // ENOPROTOOPT
  auto *offender = reinterpret_cast<sockaddr_in_t *>(ee + 1);
  CHECK(offender->family == AF_INET && offender->addr == ip(127, 0, 0, 2));
  CHECK(zu_syscall(NR_recvmsg, fd, long(&mh), MSG_ERRQUEUE | MSG_DONTWAIT) == -EAGAIN);

  // A UDP datagram to a closed port: port unreachable, fatal for the socket.
  long udp = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  CHECK(setopt(udp, SOL_IP, IP_RECVERR, &on, 4) == 0);
  CHECK(sendto_in(udp, data, 8, ip(127, 0, 0, 1), 9) == 8);
  pollfd p{int(udp), 0, 0};
  CHECK(zu_syscall(NR_poll, long(&p), 1, 1000) == 1 && (p.revents & POLLERR));
  mh = msghdr_t{&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
  CHECK(zu_syscall(NR_recvmsg, udp, long(&mh), MSG_ERRQUEUE | MSG_DONTWAIT) == 8);
  CHECK(ee->origin == 2 && ee->type == 3 && ee->code == 3 && ee->ee_errno == 146);  // ECONNREFUSED
  CHECK(from.addr == ip(127, 0, 0, 1) && from.port == 9);
  close(int(udp));

  // /proc/net/raw: list index and protocol 200, the bound address.
  static char text[4096], line[256];
  CHECK(read_file("/proc/net/raw", text, sizeof(text)) > 0);
  CHECK(find_line(text, "200: 7F000001:00C8 00000000:0000 07 ", line, sizeof(line)));
  CHECK(find_line(text, "sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                        "inode ref pointer drops", line, sizeof(line)));
  close(int(fd));
}

// ---- Memory across rounds of echo replies ----------------------------------------------

// A field of /proc/meminfo in kB, or -1.
long meminfo_kib(const char *field) {
  static char text[4096], line[128];
  if (read_file("/proc/meminfo", text, sizeof(text)) <= 0 || !find_line(text, field, line, sizeof(line)))
    return -1;
  long v = 0;
  for (const char *p = line + strlen(field); *p; p++)
    if (*p >= '0' && *p <= '9')
      v = v * 10 + (*p - '0');
  return v;
}

constexpr int MEMORY_ROUNDS = 4, ROUND_REPLIES = 100, ECHO_DATA = 1400;
constexpr long MEMORY_BOUND_KIB = 128;  // a lost reply of 1400 bytes takes over 2 kB

// SUnreclaim and MemFree after a warm-up round (0) and after each round:
// neither may move against the reader by more than noise between any two
// readings, so that a cache trimmed once cannot hide a steady loss.
struct memory_rounds {
  const char *what;
  long slab[MEMORY_ROUNDS + 1], free[MEMORY_ROUNDS + 1];
  void take(int r) {
    slab[r] = meminfo_kib("SUnreclaim:");
    free[r] = meminfo_kib("MemFree:");
  }
  bool flat() const {
    long rise = 0, fall = 0;
    for (int i = 0; i <= MEMORY_ROUNDS; i++)
      for (int j = i + 1; j <= MEMORY_ROUNDS; j++) {
        if (slab[j] - slab[i] > rise)
          rise = slab[j] - slab[i];
        if (free[i] - free[j] > fall)
          fall = free[i] - free[j];
      }
    printf("raw_sockets: %s: SUnreclaim", what);
    for (long k : slab)
      printf(" %ld", k);
    printf(" kB, MemFree");
    for (long k : free)
      printf(" %ld", k);
    printf(" kB\n");
    bool ok = slab[0] > 0 && free[0] > 0 && rise <= MEMORY_BOUND_KIB && fall <= MEMORY_BOUND_KIB;
    if (!ok)
      printf("raw_sockets: FAILED: %s: SUnreclaim rose by %ld kB, MemFree fell by %ld kB\n", what, rise, fall);
    return ok;
  }
};

struct sockaddr_in6_t {
  u16 family;
  u16 port;
  u32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};

long bind_in6(long fd, const u8 *addr, u16 port) {
  sockaddr_in6_t a{u16(AF_INET6), port, 0, {}, 0};
  for (int i = 0; i < 16; i++)
    a.addr[i] = addr[i];
  return zu_syscall(NR_bind, fd, long(&a), sizeof(a));
}

constexpr u8 LOOP6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A ping socket of the family (an unprivileged user's, by the group range)
// bound to identifier id on the loopback address sends ROUND_REPLIES echo
// requests of ECHO_DATA bytes there and reads each reply: how many came.
int loopback_round(int family, u16 id) {
  bool v6 = family == AF_INET6;
  long ps = sys_socket(family, SOCK_DGRAM, v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
  if (ps < 0)
    return -1;
  set_timeout(ps, 2000);
  if ((v6 ? bind_in6(ps, LOOP6, id) : bind_in(ps, ip(127, 0, 0, 1), id)) != 0) {
    close(int(ps));
    return -1;
  }
  static u8 req[8 + ECHO_DATA], rep[8 + ECHO_DATA + 64];
  for (int i = 8; i < 8 + ECHO_DATA; i++)
    req[i] = u8(i);
  sockaddr_in6_t to6{u16(AF_INET6), 0, 0, {}, 0};
  for (int i = 0; i < 16; i++)
    to6.addr[i] = LOOP6[i];
  sockaddr_in_t to4 = sin(ip(127, 0, 0, 1));
  int got = 0;
  for (int i = 0; i < ROUND_REPLIES; i++) {
    *reinterpret_cast<icmp_t *>(req) = icmp_t{u8(v6 ? 128 : 8), 0, 0, id, u16(i)};
    long sent = v6 ? zu_syscall(NR_sendto, ps, long(req), sizeof(req), 0, long(&to6), sizeof(to6))
                   : zu_syscall(NR_sendto, ps, long(req), sizeof(req), 0, long(&to4), sizeof(to4));
    if (sent != long(sizeof(req)))
      break;
    auto *h = reinterpret_cast<icmp_t *>(rep);
    if (recv(ps, rep, sizeof(rep)) == long(sizeof(req)) && h->type == (v6 ? 129 : 0) && h->seq == i)
      got++;
  }
  close(int(ps));
  return got;
}

int loopback_rounds_child() {
  zu_syscall(NR_setresgid, 65534, 65534, 65534);
  zu_syscall(NR_setresuid, 65534, 65534, 65534);
  bool ok = true;
  memory_rounds rounds[2] = {{"100 pings of 1400 bytes to 127.0.0.1 a round", {}, {}},
                             {"100 pings of 1400 bytes to ::1 a round", {}, {}}};
  const int families[2] = {AF_INET, AF_INET6};
  for (int f = 0; f < 2; f++)
    for (int r = 0; r <= MEMORY_ROUNDS; r++) {
      int got = loopback_round(families[f], u16(0x4040 + f));
      if (got != ROUND_REPLIES) {
        printf("raw_sockets: FAILED: %s, round %d: %d replies\n", rounds[f].what, r, got);
        ok = false;
      }
      rounds[f].take(r);
    }
  for (const memory_rounds &m : rounds)
    ok = m.flat() && ok;
  return ok ? 0 : 1;
}

// Runs child in a process of its own with the group range admitting user
// 65534 (the child drops to it), then closes the range again.
void with_ping_group(int (*child)()) {
  CHECK(write_file("/proc/sys/net/ipv4/ping_group_range", "65534 65534\n"));
  long pid = fork();
  if (pid == 0)
    exit(child());
  int status = 0;
  CHECK(wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
  CHECK(write_file("/proc/sys/net/ipv4/ping_group_range", "1 0\n"));
}

// Rounds of the board's own pings by user 65534, whom the group range
// admits: every reply a ping socket takes is given back.
void loopback_rounds() {
  CHECK(loopback_route() == 0);
  with_ping_group(loopback_rounds_child);
}

// ---- With a host peer on eth0 ----------------------------------------------------------

// Waits for the peer's echo request carrying "zv-" name.
bool wait_peer(long raw, const char *name) {
  static u8 buf[2048];
  size_t k = strlen(name);
  for (int tries = 0; tries < 600; tries++) {
    long n = recv(raw, buf, sizeof(buf));
    if (n < 0 && n != -EAGAIN)
      return false;
    if (n >= 28 + 3 + long(k) && buf[20] == 8 && !strncmp(reinterpret_cast<char *>(buf + 28), "zv-", 3) &&
        !strncmp(reinterpret_cast<char *>(buf + 31), name, k))
      return true;
  }
  return false;
}

constexpr u8 BOARD6[16] = {0xfd, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u16 PEER_ID4 = 0x5151, PEER_ID6 = 0x5252;
constexpr short POLLIN = 1;

void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}


// As user 65534: ping sockets of both families with identifiers 0x5151 and
// 0x5252 on the board's addresses. Each round announces itself ("peer
// replies N"), then reads the host's unsolicited echo replies to them until
// ROUND_REPLIES of each came or none came for 3 s.
int peer_rounds_child() {
  zu_syscall(NR_setresgid, 65534, 65534, 65534);
  zu_syscall(NR_setresuid, 65534, 65534, 65534);
  long s4 = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), s6 = sys_socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
  if (s4 < 0 || s6 < 0 || bind_in(s4, ip(10, 9, 0, 1), PEER_ID4) != 0)
    return 2;
  // The new address is tentative until its work item has run.
  long r6;
  for (int i = 0; (r6 = bind_in6(s6, BOARD6, PEER_ID6)) == -EADDRNOTAVAIL && i < 100; i++)
    sleep_ms(100);
  if (r6 != 0)
    return 3;
  memory_rounds m{"the host's 100 + 100 unsolicited echo replies of 1400 bytes a round", {}, {}};
  static u8 buf[2048];
  bool ok = true;
  int counts[MEMORY_ROUNDS + 1][2] = {};
  for (int r = 0; r <= MEMORY_ROUNDS; r++) {
    printf("raw_sockets: peer replies %d\n", r);
    int *got = counts[r];
    while (got[0] < ROUND_REPLIES || got[1] < ROUND_REPLIES) {
      pollfd p[2] = {{int(s4), POLLIN, 0}, {int(s6), POLLIN, 0}};
      if (zu_syscall(NR_poll, long(p), 2, 3000) <= 0)
        break;
      for (int k = 0; k < 2; k++)
        while ((p[k].revents & POLLIN) && recv(p[k].fd, buf, sizeof(buf), MSG_DONTWAIT) == 8 + ECHO_DATA)
          got[k]++;
    }
    // The first round also waits for neighbour discovery; a later one may
    // lose a few frames to a busy host, not half of them.
    if (r > 0 && (got[0] < ROUND_REPLIES / 2 || got[1] < ROUND_REPLIES / 2)) {
      printf("raw_sockets: FAILED: round %d of the host's replies: %d IPv4, %d IPv6\n", r, got[0], got[1]);
      ok = false;
    }
    m.take(r);
  }
  close(int(s4));
  close(int(s6));
  printf("raw_sockets: the host's replies read (IPv4 + IPv6) by round:");
  for (const int *got : counts)
    printf(" %d+%d", got[0], got[1]);
  printf("\n");
  return m.flat() && ok ? 0 : 1;
}

void peer_rounds() {
  CHECK(eth0_address6(BOARD6));
  with_ping_group(peer_rounds_child);
}

void with_peer(long ctl) {
  ifreq_t r{};
  r.addr = sin(ip(10, 9, 0, 1));
  CHECK(ifreq_call(ctl, SIOCSIFADDR, "eth0", &r) == 0);
  r.addr = sin(ip(255, 255, 255, 0));
  CHECK(ifreq_call(ctl, SIOCSIFNETMASK, "eth0", &r) == 0);
  set_up(ctl, "eth0");
  long raw = sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  set_timeout(raw, 1000);
  printf("raw_sockets: peer unicast\n");
  CHECK(wait_peer(raw, "broadcast"));
  CHECK(write_file("/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts", "0\n"));
  printf("raw_sockets: peer broadcast\n");
  CHECK(wait_peer(raw, "done"));
  CHECK(write_file("/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts", "1\n"));
  peer_rounds();
  printf("raw_sockets: peer done\n");
  close(int(raw));
}

char *env_get(char **envp, const char *name) {
  size_t n = strlen(name);
  for (; envp && *envp; envp++)
    if (!strncmp(*envp, name, n) && (*envp)[n] == '=')
      return *envp + n + 1;
  return nullptr;
}

}  // namespace

int main(int, char **, char **envp) {
  long ctl = sys_socket(AF_PACKET, SOCK_DGRAM, 0);
  set_up(ctl, "lo");
  creation();
  long raw = sys_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  set_timeout(raw, 1000);
  CHECK(write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647\n"));
  ping_identifier(raw);
  CHECK(write_file("/proc/sys/net/ipv4/ping_group_range", "1 0\n"));
  icmp_filter(raw);
  loopback_rounds();
  header_included();
  copies();
  error_queue();
  close(int(raw));
  char *peer = env_get(envp, "icmp_peer");
  if (peer && peer[0] == '1')
    with_peer(ctl);
  close(int(ctl));
  return failures ? 1 : 0;
}
