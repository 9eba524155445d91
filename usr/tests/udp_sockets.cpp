// UDP sockets from user mode on the loopback device: the largest datagram
// and the first one too large, a corked datagram built from three sends,
// /proc/net/udp, which socket a datagram reaches, truncated reads, bind
// conflicts, port reuse groups and their selection programs, and port
// unreachables.
//
// With "udp_peer=1" in the environment a host peer on eth0's cable (see
// tests/boot/udp_boot.py) exchanges datagrams with this program, which
// then echoes every datagram to port 7 back to its sender until one says
// "bye", after printing "udp_sockets: peer ready".
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_REUSEADDR = 0x0004, SO_BROADCAST = 0x0020,
              SO_REUSEPORT = 0x0200, SO_RCVTIMEO = 0x1006, SOL_UDP = 17, UDP_CORK = 1;
constexpr int MSG_PEEK = 2, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_MORE = 0x8000;

int failures;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("udp_sockets: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian: as stored
constexpr u32 LOOPBACK = addr(127, 0, 0, 1), ALIAS = addr(10, 0, 0, 1);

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
long udp() { return zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0); }
long setint(long fd, int level, int name, int v) { return zu_syscall(NR_setsockopt, fd, level, name, long(&v), 4); }
long bind_to(long fd, u32 a, u16 port) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_bind, fd, long(&s), sizeof(s));
}
long connect_to(long fd, u32 a, u16 port) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_connect, fd, long(&s), sizeof(s));
}
long send_to(long fd, const void *buf, size_t n, u32 a, u16 port, int flags = 0) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_sendto, fd, long(buf), long(n), flags, long(&s), sizeof(s));
}
long send(long fd, const void *buf, size_t n) { return zu_syscall(NR_sendto, fd, long(buf), long(n), 0, 0, 0); }
// Loopback delivery may run after the send returns: reads wait (up to the
// socket's timeout) unless told not to.
long recv(long fd, void *buf, size_t n, int flags = 0, sin_t *from = nullptr) {
  int len = sizeof(sin_t);
  return zu_syscall(NR_recvfrom, fd, long(buf), long(n), flags, long(from), from ? long(&len) : 0);
}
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
// A socket bound to a (port 0: one the kernel chooses), with SO_REUSEADDR
// when asked; a blocking read gives up after 5 s.
long bound(u32 a, u16 port, bool reuse = false) {
  long fd = udp();
  if (reuse)
    setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  CHECK(bind_to(fd, a, port) == 0);
  set_timeout(fd, 5000);
  return fd;
}

void set_up(const char *name) {
  long ctl = udp();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "%s", name);
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

u8 rbuf_small[64];

struct pollfd {
  int fd;
  short events, revents;
};
// Whether fd has a datagram within ms.
bool readable(long fd, int ms) {
  pollfd p{int(fd), 1, 0};
  return zu_syscall(NR_poll, long(&p), 1, ms) == 1 && (p.revents & 1);
}
// Nothing arrives within 300 ms.
bool nothing(long fd) { return !readable(fd, 300) && recv(fd, rbuf_small, 8, MSG_DONTWAIT) == -EAGAIN; }

u8 big[65536 + 16];
u8 rbuf[65536 + 16];

void fill(u8 *p, size_t n, u8 seed) {
  for (size_t i = 0; i < n; i++)
    p[i] = u8(i * 7 + seed);
}
// ---- Sizes and corking ------------------------------------------------------------

void sizes() {
  long rx = bound(LOOPBACK, 0), tx = udp();
  u16 port = port_of(rx);
  // 65507 bytes fill an IPv4 datagram to 65535; one more does not fit.
  fill(big, 65507, 3);
  CHECK(send_to(tx, big, 65507, LOOPBACK, port) == 65507);
  CHECK(recv(rx, rbuf, sizeof(rbuf)) == 65507 && same(big, rbuf, 65507));
  CHECK(send_to(tx, big, 65508, LOOPBACK, port) == -EMSGSIZE);
  CHECK(send_to(tx, big, 65536, LOOPBACK, port) == -EMSGSIZE);
  CHECK(nothing(rx));
  CHECK(send(tx, big, 10) == -EDESTADDRREQ);
  CHECK(send_to(tx, big, 10, LOOPBACK, 0) == -EINVAL);
  // Broadcast needs the option; then every wildcard socket of the port gets
  // a copy, and one bound to another address none.
  long w1 = bound(0, 5400, true), w2 = bound(0, 5400, true), other = bound(LOOPBACK, 5400, true);
  CHECK(send_to(tx, big, 10, addr(127, 255, 255, 255), 5400) == -EACCES);
  CHECK(setint(tx, SOL_SOCKET, SO_BROADCAST, 1) == 0);
  CHECK(send_to(tx, big, 10, addr(127, 255, 255, 255), 5400) == 10);
  CHECK(recv(w1, rbuf, sizeof(rbuf)) == 10 && recv(w2, rbuf, sizeof(rbuf)) == 10);
  CHECK(nothing(other));
  long all[] = {rx, tx, w1, w2, other};
  for (long fd : all)
    close(int(fd));
}

void cork() {
  long rx = bound(LOOPBACK, 0), tx = udp();
  u16 port = port_of(rx);
  fill(big, 300, 9);
  CHECK(setint(tx, SOL_UDP, UDP_CORK, 1) == 0);
  for (int i = 0; i < 3; i++)
    CHECK(send_to(tx, big + 100 * i, 100, LOOPBACK, port) == 100);
  CHECK(nothing(rx));
  CHECK(setint(tx, SOL_UDP, UDP_CORK, 0) == 0);
  // One datagram: 300 bytes of data behind its 8-byte header.
  CHECK(recv(rx, rbuf, sizeof(rbuf)) == 300 && same(big, rbuf, 300));
  CHECK(nothing(rx));

  // A connected socket that corks a datagram to another peer (MSG_MORE)
  // still sends to its own peer afterwards.
  long other = bound(LOOPBACK, 0);
  CHECK(connect_to(tx, LOOPBACK, port) == 0);
  CHECK(send_to(tx, big, 100, LOOPBACK, port_of(other), MSG_MORE) == 100);
  CHECK(send_to(tx, big + 100, 50, LOOPBACK, port_of(other)) == 50);
  CHECK(recv(other, rbuf, sizeof(rbuf)) == 150 && same(big, rbuf, 150));
  CHECK(send(tx, big, 10) == 10);
  CHECK(recv(rx, rbuf, sizeof(rbuf)) == 10 && same(big, rbuf, 10));
  CHECK(nothing(other));
  close(int(other));
  close(int(rx));
  close(int(tx));
}

// ---- /proc/net/udp ----------------------------------------------------------------------

void proc_listing() {
  long fd = bound(LOOPBACK, 53);
  static char text[8192];
  long pfd = open("/proc/net/udp", O_RDONLY);
  CHECK(pfd >= 0);
  long n = 0, r;
  while (pfd >= 0 && (r = read(int(pfd), text + n, sizeof(text) - 1 - size_t(n))) > 0)
    n += r;
  text[n < 0 ? 0 : n] = 0;
  close(int(pfd));
  CHECK(!strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
                 96));
  bool found = false, widths = n > 0;
  for (char *line = text; *line;) {
    char *end = line;
    while (*end && *end != '\n')
      end++;
    widths = widths && end - line == 127 && *end == '\n';
    for (char *p = line; p + 28 < end; p++)
      if (!strncmp(p, " 7F000001:0035 00000000:0000 07 ", 32))
        found = true;
    line = *end ? end + 1 : end;
  }
  CHECK(found);
  CHECK(widths);
  close(int(fd));
}

// ---- Which socket receives --------------------------------------------------------

// 10.0.0.1/8 on lo, as the alias lo:1.
bool add_alias() {
  long ctl = udp();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "lo:1");
  r.a = sin(ALIAS, 0);
  long a = zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r));
  r.a = sin(addr(255, 0, 0, 0), 0);
  long m = zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r));
  close(int(ctl));
  return a == 0 && m == 0;
}

// Taking lo:1 down removes its address again.
bool remove_alias() {
  long ctl = udp();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "lo:1");
  r.flags = 0;
  long ret = zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r));
  close(int(ctl));
  return ret == 0;
}

// Which of the sockets got the one datagram sent (-1 none, -2 several).
int receiver(long *socks, int n) {
  int who = -1;
  for (int i = 0; i < n; i++)
    if (readable(socks[i], who == -1 ? 1000 : 100) && recv(socks[i], rbuf, sizeof(rbuf), MSG_DONTWAIT) >= 0)
      who = who == -1 ? i : -2;
  return who;
}

void scoring() {
  CHECK(add_alias());
  long any = bound(0, 53, true), one = bound(ALIAS, 53, true);
  long tx = bound(ALIAS, 0);
  long socks[3] = {any, one, -1};
  CHECK(send_to(tx, "x", 1, ALIAS, 53) == 1);
  CHECK(receiver(socks, 2) == 1);
  // Connected to the sender's address and port, a wildcard socket wins.
  long conn = bound(0, 53, true);
  CHECK(connect_to(conn, ALIAS, port_of(tx)) == 0);
  socks[2] = conn;
  CHECK(send_to(tx, "y", 1, ALIAS, 53) == 1);
  CHECK(receiver(socks, 3) == 2);
  // Another sender does not match the connected socket.
  long other = bound(ALIAS, 0);
  CHECK(send_to(other, "z", 1, ALIAS, 53) == 1);
  CHECK(receiver(socks, 3) == 1);
  // To 127.0.0.1 only the wildcard socket is bound.
  CHECK(send_to(other, "w", 1, LOOPBACK, 53) == 1);
  CHECK(receiver(socks, 3) == 0);
  long all[] = {any, one, tx, conn, other};
  for (long fd : all)
    close(int(fd));
  CHECK(remove_alias());
  long gone = udp();
  CHECK(bind_to(gone, ALIAS, 0) == -EADDRNOTAVAIL);
  close(int(gone));
}

// ---- Reading -------------------------------------------------------------------------

long recv_msg(long fd, void *buf, size_t n, int flags, unsigned *msg_flags) {
  iovec iov{buf, n};
  msghdr_t mh{};
  mh.iov = &iov;
  mh.iovlen = 1;
  long r = zu_syscall(NR_recvmsg, fd, long(&mh), flags);
  *msg_flags = mh.flags;
  return r;
}

void reads() {
  long rx = bound(LOOPBACK, 0), tx = bound(LOOPBACK, 0);
  u16 port = port_of(rx);
  fill(big, 100, 1);
  unsigned flags;
  CHECK(send_to(tx, big, 100, LOOPBACK, port) == 100);
  CHECK(readable(rx, 1000));
  int inq = -1;
  CHECK(zu_syscall(NR_ioctl, rx, SIOCINQ, long(&inq)) == 0 && inq == 100);
  // A peek leaves the datagram; a short read truncates it and says so.
  CHECK(recv_msg(rx, rbuf, sizeof(rbuf), MSG_PEEK, &flags) == 100 && !(flags & MSG_TRUNC));
  CHECK(recv_msg(rx, rbuf, 10, 0, &flags) == 10 && (flags & MSG_TRUNC) && same(big, rbuf, 10));
  CHECK(nothing(rx));
  // With MSG_TRUNC asked for, the result is the datagram's full length.
  CHECK(send_to(tx, big, 100, LOOPBACK, port) == 100);
  CHECK(recv_msg(rx, rbuf, 10, MSG_TRUNC, &flags) == 100 && (flags & MSG_TRUNC));
  // The sender's address comes with the datagram.
  CHECK(send_to(tx, big, 5, LOOPBACK, port) == 5);
  sin_t from{};
  CHECK(recv(rx, rbuf, sizeof(rbuf), 0, &from) == 5 && from.family == AF_INET && from.addr == LOOPBACK &&
        from.port == port_of(tx));
  close(int(rx));
  close(int(tx));
}

// ---- Binding ------------------------------------------------------------------------------

void binds() {
  long a = bound(LOOPBACK, 0);
  u16 port = port_of(a);
  CHECK(port >= 32768 && port <= 60999);
  long b = udp();
  CHECK(bind_to(b, LOOPBACK, port) == -EADDRINUSE);
  CHECK(bind_to(b, 0, port) == -EADDRINUSE);
  close(int(b));
  close(int(a));
  // Address reuse on both sides, and port reuse by one user.
  long r1 = bound(0, 5300, true), r2 = bound(0, 5300, true);
  long p1 = udp(), p2 = udp();
  setint(p1, SOL_SOCKET, SO_REUSEPORT, 1);
  setint(p2, SOL_SOCKET, SO_REUSEPORT, 1);
  CHECK(bind_to(p1, LOOPBACK, 5301) == 0 && bind_to(p2, LOOPBACK, 5301) == 0);
  // Another user's socket cannot join the group.
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    long p3 = udp();
    setint(p3, SOL_SOCKET, SO_REUSEPORT, 1);
    exit(bind_to(p3, LOOPBACK, 5301) == -EADDRINUSE ? 0 : 1);
  }
  int status = 0;
  wait4(pid, &status, 0);
  CHECK(exited(status) && exit_code(status) == 0);
  // The group shares datagrams: every one reaches exactly one member.
  long tx = udp();
  for (int i = 0; i < 8; i++)
    CHECK(send_to(tx, "q", 1, LOOPBACK, 5301) == 1);
  int got = 0;
  long members[] = {p1, p2};
  for (long m : members)
    while (readable(m, 300) && recv(m, rbuf, 8, MSG_DONTWAIT) == 1)
      got++;
  CHECK(got == 8);
  // A classic program on the bound group picks its second member (index 1)
  // for every datagram.
  struct {
    u16 code;
    u8 jt, jf;
    u32 k;
  } pick_second[] = {{0x06, 0, 0, 1}};  // return 1
  struct {
    u16 len;
    u16 pad;
    void *filter;
  } prog = {1, 0, pick_second};
  constexpr int SO_ATTACH_REUSEPORT_CBPF = 51;
  CHECK(zu_syscall(NR_setsockopt, p1, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, long(&prog), sizeof(prog)) == 0);
  for (int i = 0; i < 8; i++)
    CHECK(send_to(tx, "r", 1, LOOPBACK, 5301) == 1);
  got = 0;
  while (readable(p2, 300) && recv(p2, rbuf, 8, MSG_DONTWAIT) == 1)
    got++;
  CHECK(got == 8);
  CHECK(nothing(p1));
  // A socket bound before it asked for port reuse has no group to attach to;
  // one not bound yet gets its group at the attach.
  long late = bound(LOOPBACK, 5302);
  setint(late, SOL_SOCKET, SO_REUSEPORT, 1);
  CHECK(zu_syscall(NR_setsockopt, late, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, long(&prog), sizeof(prog)) == -EINVAL);
  close(int(late));
  long early = udp();
  setint(early, SOL_SOCKET, SO_REUSEPORT, 1);
  CHECK(zu_syscall(NR_setsockopt, early, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, long(&prog), sizeof(prog)) == 0);
  close(int(early));
  // Ports the kernel chooses are distinct.
  long auto_fds[16];
  bool distinct = true;
  for (int i = 0; i < 16; i++) {
    auto_fds[i] = bound(0, 0);
    for (int j = 0; j < i; j++)
      distinct = distinct && port_of(auto_fds[j]) != port_of(auto_fds[i]);
  }
  CHECK(distinct);
  for (long fd : auto_fds)
    close(int(fd));
  long all[] = {r1, r2, p1, p2, tx};
  for (long fd : all)
    close(int(fd));
}

// ---- Port unreachable ------------------------------------------------------------------

void unreachable() {
  long probe = bound(LOOPBACK, 0);
  u16 closed = port_of(probe);
  close(int(probe));
  // Connected: the unreachable sets ECONNREFUSED on the socket.
  long conn = udp();
  set_timeout(conn, 5000);
  CHECK(connect_to(conn, LOOPBACK, closed) == 0);
  CHECK(send(conn, "a", 1) == 1);
  CHECK(recv(conn, rbuf, 8) == -ECONNREFUSED);
  close(int(conn));
  // Unconnected without IP_RECVERR: nothing is reported.
  long unc = udp();
  CHECK(send_to(unc, "b", 1, LOOPBACK, closed) == 1);
  CHECK(nothing(unc));
  close(int(unc));
}

// ---- With the host peer ----------------------------------------------------------------

void set_up_eth(u32 a) {
  long ctl = udp();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "eth0");
  r.a = sin(a, 0);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFADDR, long(&r)) == 0);
  r.a = sin(addr(255, 255, 255, 0), 0);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFNETMASK, long(&r)) == 0);
  close(int(ctl));
  set_up("eth0");
}

void with_peer() {
  set_up_eth(addr(10, 9, 0, 1));
  long echo = bound(0, 7);
  set_timeout(echo, 60000);
  printf("udp_sockets: peer ready\n");
  int echoed = 0;
  for (;;) {
    sin_t from{};
    long n = recv(echo, rbuf, sizeof(rbuf), 0, &from);
    if (n < 0)
      break;
    CHECK(send_to(echo, rbuf, size_t(n), from.addr, from.port) == n);
    echoed++;
    if (n >= 3 && !strncmp(reinterpret_cast<char *>(rbuf), "bye", 3))
      break;
  }
  CHECK(echoed >= 2);
  printf("udp_sockets: peer done\n");
  close(int(echo));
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
  sizes();
  cork();
  proc_listing();
  scoring();
  reads();
  binds();
  unreachable();
  char *peer = env_get(envp, "udp_peer");
  if (peer && peer[0] == '1')
    with_peer();
  return failures ? 1 : 0;
}
