// epoll's busy polling, run by the epoll_busy_poll self-test
// (tests/kernel/epoll_busy_selftest.cpp), whose device bpoll0 echoes every
// datagram to 10.99.0.2 through its NAPI context, raising the receive
// softirq only for datagrams that start "irq". A UDP socket connected
// there:
//   gets the echo of "irq", which marks it with the context's identifier;
//   with net.core.busy_poll 0 an epoll wait for the echo of "poll1" times
//   out: nothing polls the context;
//   with busy_poll 50 the same instance still does not poll: it was made,
//   and the socket woken, while busy polling was off;
//   the wake-up of the next send ("poll2") records the socket's receive
//   queue, and the wait busy-polls both echoes in;
//   a new instance records the queue when the socket is added: the echo of
//   "poll3", sent before, comes in by busy polling.
// The self-test counts three echoes taken in a busy poll and the first by
// the softirq.
#define ZU_PROGRAM "board_epoll_busy"
#include <zu.h>
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SO_INCOMING_NAPI_ID = 56;
constexpr int MSG_DONTWAIT = 0x40;
constexpr u32 EPOLLIN = 0x1;

struct epoll_event {
  u32 events, pad;
  u64 data;
};

bool busy_poll(const char *value) {
  long fd = open("/proc/sys/net/core/busy_poll", O_WRONLY);
  bool ok = fd >= 0 && write(int(fd), value, strlen(value)) == long(strlen(value));
  close(int(fd));
  return ok;
}

long watching(long u) {
  long ep = zu_syscall(NR_epoll_create1, 0);
  epoll_event e = {EPOLLIN, 0, 0};
  CHECK(zu_syscall(NR_epoll_ctl, ep, 1, u, long(&e)) == 0);  // EPOLL_CTL_ADD
  return ep;
}
long wait(long ep, int ms) {
  epoll_event ev{};
  return zu_syscall(NR_epoll_wait, ep, long(&ev), 1, ms);
}
void send(long u, const char *text) { CHECK(zu_syscall(NR_sendto, u, long(text), long(strlen(text)), 0, 0, 0) == long(strlen(text))); }
// Whether the next datagram waiting on u is text.
bool got(long u, const char *text) {
  char buf[16] = {};
  long n = zu_syscall(NR_recvfrom, u, long(buf), long(sizeof(buf) - 1), MSG_DONTWAIT, 0, 0);
  return n == long(strlen(text)) && !strcmp(buf, text);
}

}  // namespace

int main(int, char **, char **) {
  // A self-test runs this before /init: no console descriptors, no /proc.
  if (write(1, "", 0) == -EBADF) {
    long fd = open("/dev/kmsg", O_WRONLY);
    if (fd >= 0)
      dup2(int(fd), 1);
  }
  mount("proc", "/proc", "proc", 0, nullptr);
  long u = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  sin_t peer = {AF_INET, 7777, 0x0a630002, {}};  // 10.99.0.2
  CHECK(zu_syscall(NR_connect, u, long(&peer), sizeof(peer)) == 0);
  struct {
    long sec, usec;
  } timeout = {2, 0};
  CHECK(zu_syscall(NR_setsockopt, u, SOL_SOCKET, SO_RCVTIMEO, long(&timeout), sizeof(timeout)) == 0);

  send(u, "irq");
  char buf[16];
  CHECK(zu_syscall(NR_recvfrom, u, long(buf), long(sizeof(buf)), 0, 0, 0) == 3);
  int id = 0, len = sizeof(id);
  CHECK(zu_syscall(NR_getsockopt, u, SOL_SOCKET, SO_INCOMING_NAPI_ID, long(&id), long(&len)) == 0 && id >= 2);

  CHECK(busy_poll("0"));
  long ep = watching(u);
  send(u, "poll1");
  CHECK(wait(ep, 100) == 0);
  // Added and woken while busy polling was off, the instance has no queue
  // to poll.
  CHECK(busy_poll("50"));
  CHECK(wait(ep, 100) == 0);
  // The send's wake-up (its buffer freed) records the socket's queue: the
  // next wait polls both echoes in.
  send(u, "poll2");
  CHECK(wait(ep, 1000) == 1);
  CHECK(got(u, "poll1") && got(u, "poll2"));
  close(int(ep));
  // An instance made after the echo is pending records the queue as the
  // socket is added.
  send(u, "poll3");
  ep = watching(u);
  CHECK(wait(ep, 1000) == 1);
  CHECK(got(u, "poll3"));

  CHECK(busy_poll("0"));
  close(int(ep));
  close(int(u));
  return failures ? 1 : 0;
}
