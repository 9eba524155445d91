// TCP sockets from user mode: what a fresh socket answers to reads, urgent
// reads, sends, the queue ioctls, poll and splice; then a connection on the
// loopback device: a read on the listener, a stream read back in order, an
// urgent byte, and the end of the stream.
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2;
constexpr int MSG_OOB = 1, MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000;
constexpr short POLLIN = 0x1, POLLOUT = 0x4, POLLHUP = 0x10;

int failures;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("tcp_sockets: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

struct pollfd {
  int fd;
  short events, revents;
};

long tcp() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }
long recv(long fd, void *buf, size_t n, int flags) { return zu_syscall(NR_recvfrom, fd, long(buf), long(n), flags, 0, 0); }
long send(long fd, const void *buf, size_t n, int flags) {
  return zu_syscall(NR_sendto, fd, long(buf), long(n), flags, 0, 0);
}
long ioctl_int(long fd, unsigned cmd, int *v) { return zu_syscall(NR_ioctl, fd, cmd, long(v)); }

struct ifreq_t {
  char name[16];
  short flags;
  u8 pad[22];
};
constexpr u32 LOOPBACK = 0x7f000001;

void set_up_lo() {
  long ctl = tcp();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "lo");
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

u8 stream_byte(u32 i) { return u8(i * 13 + 1); }
u8 wbuf[10000], rbuf[12000];

bool same(const void *a, const char *b, size_t n) { return !strncmp(static_cast<const char *>(a), b, n); }

void unconnected() {
  long fd = tcp();
  CHECK(fd >= 0);
  char buf[16];
  CHECK(recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == -ENOTCONN);
  CHECK(recv(fd, buf, sizeof(buf), 0) == -ENOTCONN);
  CHECK(recv(fd, buf, sizeof(buf), MSG_OOB) == -EINVAL);
  CHECK(send(fd, "x", 1, MSG_NOSIGNAL) == -EPIPE);
  int v = -1;
  CHECK(ioctl_int(fd, SIOCINQ, &v) == 0 && v == 0);
  v = -1;
  CHECK(ioctl_int(fd, SIOCOUTQ, &v) == 0 && v == 0);
  v = -1;
  CHECK(ioctl_int(fd, SIOCATMARK, &v) == 0 && v == 0);
  pollfd p = {int(fd), short(POLLIN | POLLOUT), 0};
  CHECK(zu_syscall(NR_poll, long(&p), 1, 0) == 1);
  CHECK(p.revents == (POLLHUP | POLLOUT));
  close(int(fd));
}

// A socket has no file position: splice from it at one is refused before
// the socket sees the call.
void splice_position() {
  long fd = tcp();
  int pipefd[2];
  CHECK(zu_syscall(NR_pipe2, long(pipefd), 0) == 0);
  long long off = 5;
  CHECK(zu_syscall(NR_splice, fd, long(&off), pipefd[1], 0, 10, 0) == -EINVAL);
  close(pipefd[0]);
  close(pipefd[1]);
  close(int(fd));
}

// Whether fd becomes readable within ms.
bool readable(long fd, int ms) {
  pollfd p = {int(fd), POLLIN, 0};
  return zu_syscall(NR_poll, long(&p), 1, ms) == 1;
}

// Reads exactly n bytes (the peer's data arrive in softirq work).
long read_all(long fd, u8 *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!readable(fd, 5000))
      return long(got);
    long r = recv(fd, buf + got, n - got, 0);
    if (r <= 0)
      return r < 0 ? r : long(got);
    got += size_t(r);
  }
  return long(got);
}

void loopback() {
  set_up_lo();
  long ls = tcp();
  sin_t a = {AF_INET, 0, LOOPBACK, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  int len = sizeof(a);
  CHECK(zu_syscall(NR_getsockname, ls, long(&a), long(&len)) == 0 && a.port);
  CHECK(zu_syscall(NR_listen, ls, 4) == 0);
  char buf[4];
  CHECK(recv(ls, buf, sizeof(buf), MSG_DONTWAIT) == -ENOTCONN);
  CHECK(recv(ls, buf, sizeof(buf), 0) == -ENOTCONN);

  long c = tcp();
  CHECK(zu_syscall(NR_connect, c, long(&a), sizeof(a)) == 0);
  long s = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(s >= 0);
  if (s < 0)
    return;

  // 40000 bytes in four sends come out in order.
  for (u32 round = 0; round < 4; round++) {
    for (u32 i = 0; i < sizeof(wbuf); i++)
      wbuf[i] = stream_byte(round * sizeof(wbuf) + i);
    CHECK(send(c, wbuf, sizeof(wbuf), 0) == long(sizeof(wbuf)));
  }
  u32 bad = 0;
  for (u32 round = 0; round < 4; round++) {
    CHECK(read_all(s, rbuf, sizeof(wbuf)) == long(sizeof(wbuf)));
    for (u32 i = 0; i < sizeof(wbuf); i++)
      bad += rbuf[i] != stream_byte(round * sizeof(wbuf) + i);
  }
  CHECK(bad == 0);

  // An urgent byte after normal data: read out of band, skipped inline.
  CHECK(send(s, "ab", 2, 0) == 2);
  CHECK(send(s, "!", 1, MSG_OOB) == 1);
  CHECK(send(s, "cd", 2, 0) == 2);
  CHECK(readable(c, 5000));
  pollfd p = {int(c), short(POLLIN | 0x2), 0};
  for (int i = 0; i < 50 && !(p.revents & 0x2); i++)
    zu_syscall(NR_poll, long(&p), 1, 100);
  CHECK(p.revents & 0x2);  // POLLPRI: the urgent byte is there
  char oob = 0;
  CHECK(recv(c, &oob, 1, MSG_OOB) == 1 && oob == '!');
  char rest[8] = {};
  long n = read_all(c, reinterpret_cast<u8 *>(rest), 4);
  CHECK(n == 4 && same(rest, "abcd", 4));

  // The peer's close: the data, then end of stream, with nothing queued.
  CHECK(send(c, "tail", 4, 0) == 4);
  close(int(c));
  CHECK(read_all(s, rbuf, 4) == 4 && same(rbuf, "tail", 4));
  CHECK(readable(s, 5000));
  CHECK(recv(s, rbuf, sizeof(rbuf), 0) == 0);
  int v = -1;
  CHECK(ioctl_int(s, SIOCINQ, &v) == 0 && v == 0);
  close(int(s));
  close(int(ls));
}

}  // namespace

int main(int, char **, char **) {
  unconnected();
  splice_position();
  loopback();
  return failures ? 1 : 0;
}
