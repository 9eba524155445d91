// TCP sockets from user mode without a peer: what a fresh socket answers to
// reads, urgent reads, sends, the queue ioctls, poll and splice.
#include <zu.h>

using namespace zu;

namespace {

constexpr long EINVAL = 22, EPIPE = 32, ENOTCONN = 134;
constexpr int AF_INET = 2, SOCK_STREAM = 2;
constexpr int MSG_OOB = 1, MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000;
constexpr unsigned SIOCINQ = 0x467F, SIOCOUTQ = 0x7472, SIOCATMARK = 0x40047307;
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

}  // namespace

int main(int, char **, char **) {
  unconnected();
  splice_position();
  return failures ? 1 : 0;
}
