// Transmit time stamps of TCP senders of both families over lo, as an
// unprivileged user: ten writes of 1000 bytes, plain, under TCP_CORK and
// with MSG_MORE, on a socket asking for scheduler, sent and acknowledged
// stamps with keys and without data. Every buffer stamped is reported
// handed to the queue (type 1) before it is reported sent (type 0), both
// with its key, and acknowledged (type 2) after; the last byte's key has
// all three.
#include "inet6_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_STREAM = 2;
constexpr int SOL_SOCKET = 0xffff, SO_TIMESTAMPING = 37, SOL_IP = 0, IP_RECVERR = 11, SOL_IPV6 = 41,
              IPV6_RECVERR = 25, SOL_TCP = 6, TCP_CORK = 3;
constexpr unsigned MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_MORE = 0x8000;
constexpr u32 TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_ID = 0x80, TX_SCHED = 0x100, TX_ACK = 0x200,
              OPT_TSONLY = 0x800;
constexpr u32 SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1, SCM_TSTAMP_ACK = 2;
constexpr u32 ENOMSG_ = 35;
constexpr u8 ORIGIN_TIMESTAMPING = 4;
constexpr int WRITES = 10, WRITE_LEN = 1000;

int failures;
const char *where = "setup";

#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      printf("tcp_tx_stamps: FAILED: %s: line %d: %s\n", where, __LINE__, #cond); \
      failures++;                                                                  \
    }                                                                              \
  } while (0)

using inet6_common::sin6_t;
struct timespec_t {
  long sec, nsec;
};

using inet6_common::set_lo;

long now_ms() {
  timespec_t t{};
  zu_syscall(NR_clock_gettime, 1, long(&t));  // CLOCK_MONOTONIC
  return t.sec * 1000 + t.nsec / 1000000;
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// A connection over lo of either family: the connecting end c and the
// accepted end s.
struct pair {
  long c, s;
};
pair connect_lo(int family) {
  union {
    sin_t v4;
    sin6_t v6;
  } a{};
  int len;
  if (family == AF_INET) {
    a.v4 = {u16(AF_INET), 0, 0x7f000001, {}};
    len = sizeof(a.v4);
  } else {
    a.v6 = {u16(AF_INET6), 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0};
    len = sizeof(a.v6);
  }
  long ls = zu_syscall(NR_socket, family, SOCK_STREAM, 0);
  CHECK(zu_syscall(NR_bind, ls, long(&a), len) == 0);
  CHECK(zu_syscall(NR_getsockname, ls, long(&a), long(&len)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 1) == 0);
  pair p = {zu_syscall(NR_socket, family, SOCK_STREAM, 0), -1};
  CHECK(zu_syscall(NR_connect, p.c, long(&a), len) == 0);
  p.s = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(p.s >= 0);
  close(int(ls));
  return p;
}

// The next time stamp report on fd's error queue, without waiting: 0 with
// its type and key, or the read's error (-1 for a report that is not a
// time stamp).
long next_report(long fd, int family, u32 *type, u32 *key) {
  alignas(8) u8 control[128];
  iovec iov = {nullptr, 0};
  msghdr_t m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
  long r = zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
  if (r < 0)
    return r;
  for (size_t off = 0; off + sizeof(cmsghdr_t) <= m.controllen;) {
    auto *c = reinterpret_cast<cmsghdr_t *>(control + off);
    if (c->len < sizeof(cmsghdr_t))
      break;
    const u8 *data = control + off + sizeof(cmsghdr_t);
    auto *ee = reinterpret_cast<const u32 *>(data);
    bool recverr = family == AF_INET ? c->level == SOL_IP && c->type == IP_RECVERR
                                     : c->level == SOL_IPV6 && c->type == IPV6_RECVERR;
    if (recverr && ee[0] == ENOMSG_ && data[4] == ORIGIN_TIMESTAMPING) {
      *type = ee[2];
      *key = ee[3];
      return 0;
    }
    off += (c->len + 3) & ~3u;
  }
  return -1;
}

enum shape { PLAIN, CORK, MORE };

u8 chunk[WRITE_LEN];
u8 sink[WRITES * WRITE_LEN];

void stamped_writes(int family, shape how) {
  pair p = connect_lo(family);
  u32 flags = TX_SOFTWARE | SOFTWARE | OPT_ID | TX_SCHED | TX_ACK | OPT_TSONLY;
  CHECK(flags == 0xb92);
  CHECK(zu_syscall(NR_setsockopt, p.c, SOL_SOCKET, SO_TIMESTAMPING, long(&flags), sizeof(flags)) == 0);
  int on = 1, off = 0;
  if (how == CORK)
    CHECK(zu_syscall(NR_setsockopt, p.c, SOL_TCP, TCP_CORK, long(&on), 4) == 0);
  for (int i = 0; i < WRITES; i++) {
    unsigned f = how == MORE && i < WRITES - 1 ? MSG_MORE : 0;
    CHECK(zu_syscall(NR_sendto, p.c, long(chunk), WRITE_LEN, f, 0, 0) == WRITE_LEN);
  }
  if (how == CORK)
    CHECK(zu_syscall(NR_setsockopt, p.c, SOL_TCP, TCP_CORK, long(&off), 4) == 0);
  long got = 0;
  while (got < long(sizeof(sink))) {
    long n = zu_syscall(NR_recvfrom, p.s, long(sink + got), sizeof(sink) - got, 0, 0, 0);
    CHECK(n > 0);
    if (n <= 0)
      break;
    got += n;
  }

  // The reports in the order they were queued, read until EAGAIN once the
  // last byte's acknowledgement is in (the board's clock bounds the wait).
  constexpr int MAX = 64;
  u32 types[MAX], keys[MAX];
  int n = 0;
  bool last_acked = false;
  for (long start = now_ms(); n < MAX;) {
    long r = next_report(p.c, family, &types[n], &keys[n]);
    if (r == -EAGAIN) {
      if (last_acked || now_ms() - start > 3000)
        break;
      sleep_ms(10);
      continue;
    }
    CHECK(r == 0);
    if (r != 0)
      break;
    last_acked = last_acked || (types[n] == SCM_TSTAMP_ACK && keys[n] == WRITES * WRITE_LEN - 1);
    n++;
  }
  CHECK(last_acked);

  // Each key is a write's last byte; a scheduler report has not yet been
  // sent, a sent one follows its scheduler report, an acknowledgement its
  // sent report.
  bool sched[WRITES] = {}, sent[WRITES] = {}, acked[WRITES] = {};
  int scheds = 0, sends = 0;
  for (int i = 0; i < n; i++) {
    u32 k = keys[i];
    CHECK(k % WRITE_LEN == WRITE_LEN - 1 && k < u32(WRITES * WRITE_LEN));
    if (k % WRITE_LEN != WRITE_LEN - 1 || k >= u32(WRITES * WRITE_LEN))
      continue;
    int w = int(k / WRITE_LEN);
    if (types[i] == SCM_TSTAMP_SCHED) {
      CHECK(!sched[w] && !sent[w]);
      sched[w] = true;
      scheds++;
    } else if (types[i] == SCM_TSTAMP_SND) {
      CHECK(sched[w] && !sent[w]);
      sent[w] = true;
      sends++;
    } else {
      CHECK(types[i] == SCM_TSTAMP_ACK);
      CHECK(sent[w] && !acked[w]);
      acked[w] = true;
    }
  }
  CHECK(scheds > 0 && scheds == sends);
  CHECK(sched[WRITES - 1] && sent[WRITES - 1] && acked[WRITES - 1]);
  for (int w = 0; w < WRITES; w++)
    CHECK(sched[w] == sent[w] && sent[w] == acked[w]);
  close(int(p.c));
  close(int(p.s));
}

}  // namespace

int main(int, char **, char **) {
  int was_up = set_lo(true);
  CHECK(was_up >= 0);
  CHECK(inet6_common::loopback_route() == 0);
  static const struct {
    const char *what;
    int family;
    shape how;
  } cases[] = {
      {"v4 plain", AF_INET, PLAIN}, {"v4 TCP_CORK", AF_INET, CORK},   {"v4 MSG_MORE", AF_INET, MORE},
      {"v6 plain", AF_INET6, PLAIN}, {"v6 TCP_CORK", AF_INET6, CORK}, {"v6 MSG_MORE", AF_INET6, MORE},
  };
  for (const auto &c : cases) {
    where = c.what;
    long pid = fork();
    if (pid == 0) {
      zu_syscall(NR_setresgid, 65534, 65534, 65534);
      zu_syscall(NR_setresuid, 65534, 65534, 65534);
      stamped_writes(c.family, c.how);
      zu_syscall(NR_exit_group, failures ? 1 : 0);
    }
    int status = 0;
    CHECK(pid > 0 && wait4(pid, &status, 0) == pid);
    CHECK(exited(status) && exit_code(status) == 0);
  }
  where = "end";
  if (!was_up)
    CHECK(set_lo(false) >= 0);
  if (!failures)
    printf("tcp_tx_stamps: ok\n");
  return failures ? 1 : 0;
}
