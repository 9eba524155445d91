// UDP-Lite sockets from user mode on the loopback device: a round trip,
// /proc/net/udplite, the length field and checksum coverage of sent
// datagrams as a raw socket reads them, and a connected socket found
// among more than ten sockets on its port.
//
// With "udplite_peer=1" in the environment a host peer on eth0's cable (see
// tests/boot/udplite_boot.py) sends crafted UDP-Lite datagrams to ports
// 5001 (no coverage option) and 5000 (UDPLITE_RECV_CSCOV 20); this program
// prints "udplite_sockets: got PORT TAG" for each one it reads, up to the
// tag "end", and then sends 100 and 10 bytes with UDPLITE_SEND_CSCOV 20 to
// the peer's port 6000.
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOCK_RAW = 3, IPPROTO_UDPLITE = 136, SOL_SOCKET = 0xffff,
              SO_REUSEADDR = 0x0004, SO_RCVTIMEO = 0x1006, SOL_UDPLITE = 136, UDPLITE_SEND_CSCOV = 10,
              UDPLITE_RECV_CSCOV = 11;
constexpr int MSG_DONTWAIT = 0x40;

int failures;

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      printf("udplite_sockets: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                         \
    }                                                                     \
  } while (0)

constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian: as stored
constexpr u32 LOOPBACK = addr(127, 0, 0, 1);

struct ifreq_t {
  char name[16];
  union {
    sin_t a;
    short flags;
  };
  u8 pad[8];
};

sin_t sin(u32 a, u16 port) {
  sin_t s{};
  s.family = AF_INET;
  s.port = port;
  s.addr = a;
  return s;
}
long lite() { return zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE); }
long setint(long fd, int level, int name, int v) { return zu_syscall(NR_setsockopt, fd, level, name, long(&v), 4); }
long bind_to(long fd, u32 a, u16 port) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_bind, fd, long(&s), sizeof(s));
}
long connect_to(long fd, u32 a, u16 port) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_connect, fd, long(&s), sizeof(s));
}
long send_to(long fd, const void *buf, size_t n, u32 a, u16 port) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_sendto, fd, long(buf), long(n), 0, long(&s), sizeof(s));
}
long recv(long fd, void *buf, size_t n, int flags = 0) { return zu_syscall(NR_recvfrom, fd, long(buf), long(n), flags, 0, 0); }
u16 port_of(long fd) {
  sin_t s{};
  int len = sizeof(s);
  zu_syscall(NR_getsockname, fd, long(&s), long(&len));
  return s.port;
}
void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
}
// A UDP-Lite socket bound to a (port 0: one the kernel chooses); reads give up after 5 s.
long bound(u32 a, u16 port, bool reuse = false) {
  long fd = lite();
  CHECK(fd >= 0);
  if (reuse)
    setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  CHECK(bind_to(fd, a, port) == 0);
  set_timeout(fd, 5000);
  return fd;
}

void set_up(const char *name) {
  long ctl = lite();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "%s", name);
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

u8 buf[2048];

bool contains(const char *hay, const char *needle) {
  size_t n = strlen(needle);
  for (; *hay; hay++)
    if (!strncmp(hay, needle, n))
      return true;
  return false;
}
// The one's-complement sum of n bytes as big-endian words.
u32 sum16(const u8 *p, size_t n, u32 s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2)
    s += u32(p[i]) << 8 | p[i + 1];
  if (n & 1)
    s += u32(p[n - 1]) << 8;
  return s;
}
u16 fold(u32 s) {
  while (s >> 16)
    s = (s & 0xFFFF) + (s >> 16);
  return u16(s);
}

// ---- Loopback ----------------------------------------------------------------------------

void round_trip() {
  long rx = bound(LOOPBACK, 0), tx = bound(LOOPBACK, 0);
  for (size_t i = 0; i < 100; i++)
    buf[i] = u8(i * 7);
  CHECK(send_to(tx, buf, 100, LOOPBACK, port_of(rx)) == 100);
  static u8 got[200];
  CHECK(recv(rx, got, sizeof(got)) == 100);
  CHECK(same(got, buf, 100));
  // The coverage options are UDP-Lite's alone.
  long udp = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  CHECK(setint(udp, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20) == -ENOPROTOOPT);
  close(int(udp));
  close(int(rx));
  close(int(tx));
}

void proc_listing() {
  long fd = bound(LOOPBACK, 4000);
  static char text[8192];
  long pfd = open("/proc/net/udplite", O_RDONLY);
  CHECK(pfd >= 0);
  long n = 0, r;
  while (pfd >= 0 && (r = read(int(pfd), text + n, sizeof(text) - 1 - size_t(n))) > 0)
    n += r;
  text[n < 0 ? 0 : n] = 0;
  close(int(pfd));
  CHECK(!strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue", 54));
  CHECK(contains(text, " 7F000001:0FA0 00000000:0000 07 "));
  close(int(fd));
  // Not in UDP's listing.
  pfd = open("/proc/net/udp", O_RDONLY);
  n = 0;
  while (pfd >= 0 && (r = read(int(pfd), text + n, sizeof(text) - 1 - size_t(n))) > 0)
    n += r;
  text[n < 0 ? 0 : n] = 0;
  close(int(pfd));
  CHECK(!contains(text, ":0FA0 "));
}

// With UDPLITE_SEND_CSCOV 20, 100 bytes go out with length field 20 and a
// sum over the first 20 bytes (pseudo-header with the full length), and 10
// bytes with length field 18 and a sum over all of them.
void send_coverage() {
  long raw = zu_syscall(NR_socket, AF_INET, SOCK_RAW, IPPROTO_UDPLITE);
  CHECK(raw >= 0);
  set_timeout(raw, 5000);
  long rx = bound(LOOPBACK, 0), tx = bound(LOOPBACK, 0);
  CHECK(setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20) == 0);
  int v = 0, len = 4;
  CHECK(zu_syscall(NR_getsockopt, tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, long(&v), long(&len)) == 0 && v == 20);
  struct {
    size_t size;
    unsigned field, covered;
  } cases[] = {{100, 20, 20}, {10, 18, 18}};
  for (auto &c : cases) {
    for (size_t i = 0; i < c.size; i++)
      buf[i] = u8(0xA0 + i);
    CHECK(send_to(tx, buf, c.size, LOOPBACK, port_of(rx)) == long(c.size));
    static u8 pkt[256];
    long n = recv(raw, pkt, sizeof(pkt));
    CHECK(n == long(20 + 8 + c.size));
    if (n < 28)
      continue;
    const u8 *uh = pkt + 20;
    CHECK((unsigned(uh[4]) << 8 | uh[5]) == c.field);
    u8 pseudo[12] = {pkt[12], pkt[13], pkt[14], pkt[15], pkt[16], pkt[17], pkt[18], pkt[19], 0, IPPROTO_UDPLITE,
                     u8((8 + c.size) >> 8), u8(8 + c.size)};
    CHECK(fold(sum16(uh, c.covered, sum16(pseudo, 12))) == 0xFFFF);
    static u8 got[256];
    CHECK(recv(rx, got, sizeof(got)) == long(c.size));
  }
  close(int(raw));
  close(int(rx));
  close(int(tx));
}

// More than ten sockets on one port send lookups to the by-address slots:
// a socket that connect gives a bound address must be found in its new
// slot, ahead of a socket bound to that address alone.
void connected_among_many() {
  constexpr u16 PORT = 4100;
  long wild[11];
  for (long &fd : wild)
    fd = bound(0, PORT, true);
  long local = bound(LOOPBACK, PORT, true);
  long tx = bound(LOOPBACK, 0);
  long conn = bound(0, PORT, true);
  CHECK(connect_to(conn, LOOPBACK, port_of(tx)) == 0);
  CHECK(send_to(tx, "c", 1, LOOPBACK, PORT) == 1);
  static u8 got[8];
  CHECK(recv(conn, got, sizeof(got)) == 1 && got[0] == 'c');
  CHECK(recv(local, got, sizeof(got), MSG_DONTWAIT) == -EAGAIN);
  close(int(conn));
  // Closed, it leaves the bound socket to take the next one.
  CHECK(send_to(tx, "d", 1, LOOPBACK, PORT) == 1);
  CHECK(recv(local, got, sizeof(got)) == 1 && got[0] == 'd');
  for (long fd : wild)
    close(int(fd));
  close(int(local));
  close(int(tx));
}

// ---- With the host peer ----------------------------------------------------------------

void set_up_eth(u32 a) {
  long ctl = lite();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "eth0");
  r.a = sin(a, 0);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0);
  r.a = sin(addr(255, 255, 255, 0), 0);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0);
  close(int(ctl));
  set_up("eth0");
}

// Prints each datagram's tag (its text) up to "end".
void read_tags(long fd, unsigned port) {
  static char text[256];
  for (;;) {
    long n = recv(fd, text, sizeof(text) - 1);
    if (n < 0)
      break;
    text[n] = 0;
    printf("udplite_sockets: got %u %s\n", port, text);
    if (!strcmp(text, "end"))
      break;
  }
}

void with_peer() {
  set_up_eth(addr(10, 9, 0, 1));
  long plain = bound(0, 5001), cov = bound(0, 5000);
  CHECK(setint(cov, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20) == 0);
  set_timeout(plain, 60000);
  set_timeout(cov, 60000);
  printf("udplite_sockets: peer ready\n");
  read_tags(plain, 5001);
  read_tags(cov, 5000);
  long tx = bound(0, 6001);
  CHECK(setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20) == 0);
  for (size_t i = 0; i < 100; i++)
    buf[i] = u8('a' + i % 26);
  CHECK(send_to(tx, buf, 100, addr(10, 9, 0, 2), 6000) == 100);
  CHECK(send_to(tx, buf, 10, addr(10, 9, 0, 2), 6000) == 10);
  printf("udplite_sockets: peer done\n");
  close(int(tx));
  close(int(plain));
  close(int(cov));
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
  set_up("lo");
  round_trip();
  proc_listing();
  send_coverage();
  connected_among_many();
  char *peer = env_get(envp, "udplite_peer");
  if (peer && peer[0] == '1')
    with_peer();
  return failures ? 1 : 0;
}
