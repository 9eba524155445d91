// TCP sockets from user mode on the loopback device: connect() refuses a
// short address, a non-blocking accept() on an empty queue fails with
// EAGAIN, a connect to a listener is accepted with both ends' addresses
// right, and a closed port refuses.
//
// With "tcp_peer=1" in the environment a host peer on eth0's cable (see
// tests/boot/tcp_connect_boot.py) takes part after "tcp_connect: peer ready":
// this program connects to the host's listener on port 5000 and to its
// closed port 5001, then accepts one connection on its own port 6000 after
// "tcp_connect: listening", and keeps a listener on port 6001 open for 8 s
// after "tcp_connect: syn listener".
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006;
constexpr int F_GETFL = 3, F_SETFL = 4, O_NONBLOCK = 0x80;

int failures;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("tcp_connect: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }  // big-endian: as stored
constexpr u32 LOOPBACK = addr(127, 0, 0, 1);
constexpr u32 BOARD = addr(10, 79, 0, 1), HOST = addr(10, 79, 0, 2);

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
long tcp() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }
long connect_to(long fd, u32 a, u16 port, long len = sizeof(sin_t)) {
  sin_t s = sin(a, port);
  return zu_syscall(NR_connect, fd, long(&s), len);
}
void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
}
// A listener on a:port with the given backlog; accept() gives up after 5 s.
long listener(u32 a, u16 port, int backlog) {
  long fd = tcp();
  sin_t s = sin(a, port);
  CHECK(zu_syscall(NR_bind, fd, long(&s), sizeof(s)) == 0);
  CHECK(zu_syscall(NR_listen, fd, backlog) == 0);
  set_timeout(fd, 5000);
  return fd;
}
long accept_from(long fd, sin_t *peer) {
  long len = sizeof(*peer);
  return zu_syscall(NR_accept, fd, long(peer), long(&len));
}

void ifreq_call(unsigned request, ifreq_t *r) {
  long ctl = zu_syscall(NR_socket, AF_INET, 1, 0);
  CHECK(zu_syscall(NR_ioctl, ctl, long(request), long(r)) == 0);
  close(int(ctl));
}

void set_up(const char *name, u32 a) {
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "%s", name);
  if (a) {
    r.a = sin(a, 0);
    ifreq_call(SIOCSIFADDR, &r);
    r.a = sin(addr(255, 255, 255, 0), 0);
    ifreq_call(SIOCSIFNETMASK, &r);
  }
  ifreq_call(SIOCGIFFLAGS, &r);
  r.flags = short(r.flags | 1);
  ifreq_call(SIOCSIFFLAGS, &r);
}

// ---- On the loopback device --------------------------------------------------------------

void bad_calls() {
  long fd = tcp();
  CHECK(connect_to(fd, LOOPBACK, 7000, 15) == -EINVAL);
  close(int(fd));
  long l = listener(LOOPBACK, 7001, 4);
  long flags = zu_syscall(NR_fcntl, l, F_GETFL);
  CHECK(zu_syscall(NR_fcntl, l, F_SETFL, flags | O_NONBLOCK) == 0);
  sin_t peer{};
  CHECK(accept_from(l, &peer) == -EAGAIN);
  close(int(l));
}

void loopback_connect() {
  long l = listener(LOOPBACK, 7002, 4);
  long c = tcp();
  CHECK(connect_to(c, LOOPBACK, 7002) == 0);
  sin_t local{};
  long len = sizeof(local);
  CHECK(zu_syscall(NR_getsockname, c, long(&local), long(&len)) == 0);
  sin_t peer{};
  long a = accept_from(l, &peer);
  CHECK(a >= 0);
  CHECK(peer.addr == LOOPBACK && peer.port == local.port);
  if (a >= 0)
    close(int(a));
  close(int(c));
  close(int(l));
  // Nobody listens on the port any more.
  long r = tcp();
  CHECK(connect_to(r, LOOPBACK, 7002) == -ECONNREFUSED);
  close(int(r));
}

// ---- With the host peer ----------------------------------------------------------------

void with_peer() {
  set_up("eth0", BOARD);
  printf("tcp_connect: peer ready\n");
  long c = tcp();
  long r = connect_to(c, HOST, 5000);
  CHECK(r == 0);
  printf("tcp_connect: connect 5000 %ld\n", r);
  close(int(c));
  c = tcp();
  r = connect_to(c, HOST, 5001);
  CHECK(r == -ECONNREFUSED);
  printf("tcp_connect: connect 5001 %ld\n", r);
  close(int(c));

  long l = listener(0, 6000, 4);
  set_timeout(l, 60000);
  printf("tcp_connect: listening\n");
  sin_t peer{};
  long a = accept_from(l, &peer);
  CHECK(a >= 0 && peer.addr == HOST);
  printf("tcp_connect: accepted %ld\n", a);
  if (a >= 0)
    close(int(a));
  close(int(l));

  // The peer that never sends the final ACK: no connection is accepted.
  l = listener(0, 6001, 4);
  set_timeout(l, 8000);
  printf("tcp_connect: syn listener\n");
  CHECK(accept_from(l, &peer) == -EAGAIN);
  close(int(l));
  printf("tcp_connect: peer done\n");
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
  set_up("lo", 0);
  bad_calls();
  loopback_connect();
  char *peer = env_get(envp, "tcp_peer");
  if (peer && peer[0] == '1')
    with_peer();
  return failures ? 1 : 0;
}
