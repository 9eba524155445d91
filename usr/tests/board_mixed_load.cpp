// The board's side of a mixed load from host peers on eth0's cable
// (tests/boot/mixed_load_boot.py). eth0 gets 10.79.6.1/24 and fd79:6::1/64;
// one child per service, each serving its sockets with poll:
//   UDP echo on port 5007, one child per family, whose sockets' error
//   queues must stay empty (they asked for no time stamps);
//   TCP on ports 5008 (echo), 5009 (sink) and 5010 (source), one child per
//   family: the sink and the source take a 4-byte seed first, then the sink
//   checks 4 MiB of the seed's pattern and answers "ok N" or "bad AT N",
//   and the source sends 4 MiB of it and closes after the peer has;
//   fork and exec of this program (which as "exec" just exits) every 50 ms.
// Lines: "ready" once all serve, then "go" on the console starts the clock,
// "60 s of load" is printed 60 board seconds later, and "stop" ends the
// services, each printing what it served; free memory must then come back
// near where it was before they started.
#include "board_common.h"
#include "inet6_common.h"

#include <zu.h>

using namespace zu;
using inet6_common::sin6_t;
using inet6_common::eth0_address6;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_NONBLOCK = 0x80;
constexpr int MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_NOSIGNAL = 0x4000;
constexpr short POLLIN = 1, POLLOUT = 4, POLLERR = 8, POLLHUP = 16;
constexpr u16 UDP_ECHO_PORT = 5007, ECHO_PORT = 5008, SINK_PORT = 5009, SOURCE_PORT = 5010;  // big-endian: as stored
constexpr u32 BULK = 4u << 20;
constexpr u8 BOARD6[16] = {0xfd, 0x79, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr long LOAD_SECONDS = 60, EXEC_PAUSE_MS = 50;
// Free memory after the load may stay below its level before by what the
// caches keep of their peaks (slab pages of sockets and packet buffers still
// partly used, the page lists' batches): 200 to 300 KiB measured, whether
// the load made 2,000 or 10,000 connections. A leak of one packet buffer per
// datagram or of a kilobyte per connection or exec crosses 512 KiB well
// within the tens of thousands of datagrams and thousands of connections
// and execs the load makes.
constexpr unsigned long MEMORY_SLACK_KIB = 512;

struct pollfd_t {
  int fd;
  short events, revents;
};
// The board's idle time from /proc/uptime, in hundredths of a second.
long idle_cs() {
  char text[64];
  if (slurp("/proc/uptime", text, sizeof text) <= 0)
    return 0;
  const char *p = text;
  while (*p && *p != ' ')
    p++;
  long cs = 0;
  for (; *p && *p != '\n'; p++)
    if (*p >= '0' && *p <= '9')
      cs = cs * 10 + (*p - '0');
  return cs;
}

// Byte OFF of SEED's pattern: word i of the stream is (i + seed) * 2654435761
// (mod 2**32), big-endian.
u8 pattern_at(u32 seed, u32 off) { return u8(((off >> 2) + seed) * 2654435761u >> (24 - 8 * (off & 3))); }


// A socket of the family and type bound to the board's address and port,
// listening if a stream (and then non-blocking, for the accepts); the
// descriptor or minus the error. A datagram socket blocks, so an echo waits
// for room to go out.
long bound(int family, int type, u16 port) {
  long fd = zu_syscall(NR_socket, family, type | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0)
    return fd;
  long r;
  if (family == AF_INET) {
    sin_t a = {u16(AF_INET), port, addr4(10, 79, 6, 1), {}};
    r = zu_syscall(NR_bind, fd, long(&a), sizeof a);
  } else {
    sin6_t a = {u16(AF_INET6), port, 0, {}, 0};
    for (int i = 0; i < 16; i++)
      a.addr[i] = BOARD6[i];
    // The new address is tentative until its work item has run, even
    // without probes.
    for (int i = 0; (r = zu_syscall(NR_bind, fd, long(&a), sizeof a)) == -EADDRNOTAVAIL && i < 100; i++)
      idle_ms(100);
  }
  if (r == 0 && type == SOCK_STREAM)
    r = zu_syscall(NR_listen, fd, 8);
  if (r < 0) {
    close(int(fd));
    return r;
  }
  return fd;
}

enum Kind : u8 { UDP, ECHO, SINK, SOURCE };

// What one service child served, and what went wrong.
struct Tally {
  long datagrams, echoed, connections, sunk, sourced, errqueue, failures;
} tally;

#define FAIL(...)                                     \
  do {                                                \
    printf("board_mixed_load: FAILED: " __VA_ARGS__); \
    tally.failures++;                                 \
  } while (0)

struct Conn {
  long fd;
  Kind kind;
  u32 seed, seed_len;  // the sink's and the source's first 4 bytes
  u32 off;             // bytes checked (sink) or sent (source)
  long bad_at;         // the sink's first byte off the pattern, or -1
  u32 len, pos;        // echo: what waits to go back
  u8 buf[8192];
};
constexpr int MAX_CONNS = 16, MAX_SOCKS = 3;
Conn conns[MAX_CONNS];
int nconns;
u8 datagram[65536];

// Takes the seed's bytes from the start of what was read; how many it took.
u32 take_seed(Conn &c, const u8 *p, u32 n) {
  u32 used = 0;
  for (; c.seed_len < 4 && used < n; used++)
    c.seed = c.seed << 8 | p[used], c.seed_len++;
  return used;
}

void drop(int i) {
  close(int(conns[i].fd));
  conns[i] = conns[--nconns];
}

// Echoes every datagram waiting on fd to its sender. A socket that asked
// for no time stamps must have nothing on its error queue.
void serve_udp(long fd, short revents) {
  if (revents & POLLERR) {
    u8 name[32];
    iovec v = {datagram, sizeof datagram};
    for (;;) {
      msghdr_t m = {name, sizeof name, &v, 1, nullptr, 0, 0};
      if (zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        break;
      tally.errqueue++;
    }
  }
  for (;;) {
    sin6_t from{};
    int fromlen = sizeof from;
    long n = zu_syscall(NR_recvfrom, fd, long(datagram), sizeof datagram, MSG_DONTWAIT, long(&from), long(&fromlen));
    if (n == -EAGAIN)
      return;
    if (n < 0) {
      FAIL("udp recvfrom: error %ld\n", -n);
      return;
    }
    long sent = zu_syscall(NR_sendto, fd, long(datagram), n, 0, long(&from), fromlen);
    if (sent != n)
      FAIL("udp echo of %ld bytes: %ld\n", n, sent);
    tally.datagrams++;
  }
}

// One step of connection i after poll, which closes it when it is done.
void serve_conn(int i, short revents) {
  Conn &c = conns[i];
  if (c.kind == ECHO && c.len) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP)))
      return;
    long w = zu_syscall(NR_sendto, c.fd, long(c.buf + c.pos), c.len - c.pos, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
    if (w == -EAGAIN)
      return;
    if (w < 0) {
      FAIL("echo send: error %ld\n", -w);
      drop(i);
      return;
    }
    c.pos += u32(w);
    tally.echoed += w;
    if (c.pos == c.len)
      c.len = c.pos = 0;
    return;
  }
  if (c.kind == SOURCE && c.seed_len == 4 && c.off < BULK) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP)))
      return;
    u32 n = BULK - c.off < sizeof c.buf ? BULK - c.off : sizeof c.buf;
    for (u32 k = 0; k < n; k++)
      c.buf[k] = pattern_at(c.seed, c.off + k);
    long w = zu_syscall(NR_sendto, c.fd, long(c.buf), n, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
    if (w == -EAGAIN)
      return;
    if (w < 0) {
      FAIL("source send at %u: error %ld\n", c.off, -w);
      drop(i);
      return;
    }
    c.off += u32(w);
    return;
  }
  if (!(revents & (POLLIN | POLLERR | POLLHUP)))
    return;
  long n = zu_syscall(NR_recvfrom, c.fd, long(c.buf), sizeof c.buf, MSG_DONTWAIT, 0, 0);
  if (n == -EAGAIN)
    return;
  if (n < 0) {
    FAIL("recv (kind %d): error %ld\n", c.kind, -n);
    drop(i);
    return;
  }
  if (n == 0) {
    // The peer has closed its side: the sink answers, each closes.
    if (c.kind == SINK) {
      char line[48];
      bool good = c.bad_at < 0 && c.off == BULK;
      int len = good ? snprintf(line, sizeof line, "ok %u\n", c.off)
                     : snprintf(line, sizeof line, "bad %ld %u\n", c.bad_at, c.off);
      if (!good)
        FAIL("sink of seed %u: %s", c.seed, line);
      long w = zu_syscall(NR_sendto, c.fd, long(line), len, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
      if (w != len)
        FAIL("sink answer: %ld\n", w);
      tally.sunk += good;
    } else if (c.kind == SOURCE) {
      if (c.off != BULK)
        FAIL("source of seed %u closed after %u bytes\n", c.seed, c.off);
      tally.sourced += c.off == BULK;
    }
    drop(i);
    return;
  }
  u32 used = c.kind == ECHO ? 0 : take_seed(c, c.buf, u32(n));
  if (c.kind == ECHO) {
    c.len = u32(n);
    c.pos = 0;
  } else if (c.kind == SINK) {
    for (u32 k = used; k < u32(n); k++, c.off++)
      if (c.bad_at < 0 && (c.off >= BULK || c.buf[k] != pattern_at(c.seed, c.off)))
        c.bad_at = c.off;
  } else if (used < u32(n)) {
    FAIL("source of seed %u: %ld bytes beyond the seed\n", c.seed, n - used);
  }
}

// Serves the sockets (kinds alongside) until the stop pipe is closed; exits
// 1 after any failure.
[[noreturn]] void serve(const char *name, long stop, const long *socks, const Kind *kinds, int nsocks) {
  pollfd_t fds[1 + MAX_SOCKS + MAX_CONNS];
  for (;;) {
    fds[0] = {int(stop), POLLIN, 0};
    for (int s = 0; s < nsocks; s++)
      fds[1 + s] = {int(socks[s]), POLLIN, 0};
    for (int i = 0; i < nconns; i++) {
      const Conn &c = conns[i];
      bool out = c.kind == ECHO ? c.len != 0 : c.kind == SOURCE && c.seed_len == 4 && c.off < BULK;
      fds[1 + nsocks + i] = {int(c.fd), out ? POLLOUT : POLLIN, 0};
    }
    int polled = nconns;
    long r = zu_syscall(NR_poll, long(fds), 1 + nsocks + polled, -1);
    if (r < 0 && r != -EINTR) {
      FAIL("%s: poll: error %ld\n", name, -r);
      break;
    }
    if (fds[0].revents)
      break;
    // Connections from the last first: a closed one takes the last one's place.
    for (int i = polled - 1; i >= 0; i--)
      if (short ev = fds[1 + nsocks + i].revents)
        serve_conn(i, ev);
    for (int s = 0; s < nsocks; s++) {
      short ev = fds[1 + s].revents;
      if (!ev)
        continue;
      if (kinds[s] == UDP) {
        serve_udp(socks[s], ev);
        continue;
      }
      long c;
      while ((c = zu_syscall(NR_accept4, socks[s], 0, 0, SOCK_NONBLOCK)) >= 0) {
        tally.connections++;
        if (nconns == MAX_CONNS) {
          FAIL("%s: more than %d connections at once\n", name, MAX_CONNS);
          close(int(c));
          continue;
        }
        Conn &n = conns[nconns++];
        n.fd = c, n.kind = kinds[s], n.seed = n.seed_len = n.off = n.len = n.pos = 0, n.bad_at = -1;
      }
      if (c != -EAGAIN)
        FAIL("%s: accept: error %ld\n", name, -c);
    }
  }
  for (int s = 0; s < nsocks; s++)
    close(int(socks[s]));
  printf(
      "board_mixed_load: %s served %ld datagrams, %ld connections (%ld bytes echoed, %ld sunk, %ld sourced), "
      "%ld on the error queue, %ld open at the end, %ld failures\n",
      name, tally.datagrams, tally.connections, tally.echoed, tally.sunk, tally.sourced, tally.errqueue, long(nconns),
      tally.failures);
  if (tally.errqueue)
    FAIL("%s: %ld entries on the error queue of a socket that asked for none\n", name, tally.errqueue);
  while (nconns)
    drop(nconns - 1);
  exit(tally.failures > 0);
}

// Forks and execs this program as "exec" every EXEC_PAUSE_MS until the stop
// pipe is closed. Unpaced, the loop alone would keep the board busy.
[[noreturn]] void exec_loop(const char *self, long stop, char **envp) {
  long runs = 0;
  for (;;) {
    pollfd_t p = {int(stop), POLLIN, 0};
    if (zu_syscall(NR_poll, long(&p), 1, EXEC_PAUSE_MS) != 0)
      break;
    long pid = fork();
    if (pid == 0) {
      char arg[] = "exec";
      char *argv[] = {const_cast<char *>(self), arg, nullptr};
      execve(self, argv, envp);
      exit(127);
    }
    int status = -1;
    if (pid < 0 || wait4(pid, &status, 0) != pid || !exited(status) || exit_code(status) != 0)
      FAIL("exec %ld: pid %ld, wait status 0x%x\n", runs, pid, status);
    runs++;
  }
  printf("board_mixed_load: exec ran %ld programs, %ld failures\n", runs, tally.failures);
  exit(tally.failures > 0 || runs == 0);
}

bool wait_line(const char *want) {
  char line[32];
  while (read_line(line, sizeof line))
    if (!strcmp(line, want))
      return true;
  return false;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  if (argc > 1 && !strcmp(argv[1], "exec"))
    return 0;
  int failures = 0;
  bool up = eth0_up(addr4(10, 79, 6, 1));
  char carrier[8] = "";
  for (int i = 0; i < 600 && (slurp("/sys/class/net/eth0/carrier", carrier, sizeof carrier) <= 0 || carrier[0] != '1');
       i++)
    idle_ms(100);
  if (!up || !eth0_address6(BOARD6)) {
    printf("board_mixed_load: FAILED: eth0's addresses\n");
    return 1;
  }
  unsigned long free_before = meminfo_kib("MemFree"), slab_before = meminfo_kib("Slab");

  long stop[2];
  zu_syscall(NR_pipe2, long(stop), 0);
  const struct {
    const char *name;
    int family;
    Kind kinds[MAX_SOCKS];
    u16 ports[MAX_SOCKS];
    int n;
  } services[] = {
      {"udp4", AF_INET, {UDP}, {UDP_ECHO_PORT}, 1},
      {"udp6", AF_INET6, {UDP}, {UDP_ECHO_PORT}, 1},
      {"tcp4", AF_INET, {ECHO, SINK, SOURCE}, {ECHO_PORT, SINK_PORT, SOURCE_PORT}, 3},
      {"tcp6", AF_INET6, {ECHO, SINK, SOURCE}, {ECHO_PORT, SINK_PORT, SOURCE_PORT}, 3},
  };
  constexpr int NKIDS = sizeof services / sizeof services[0] + 1;
  long kids[NKIDS];
  for (int k = 0; k < NKIDS - 1; k++) {
    const auto &s = services[k];
    long socks[MAX_SOCKS];
    for (int i = 0; i < s.n; i++)
      if ((socks[i] = bound(s.family, s.kinds[i] == UDP ? SOCK_DGRAM : SOCK_STREAM, s.ports[i])) < 0) {
        printf("board_mixed_load: FAILED: %s socket %d: error %ld\n", s.name, i, -socks[i]);
        return 1;
      }
    if ((kids[k] = fork()) == 0) {
      close(int(stop[1]));
      serve(s.name, stop[0], socks, s.kinds, s.n);
    }
    for (int i = 0; i < s.n; i++)
      close(int(socks[i]));
  }
  if ((kids[NKIDS - 1] = fork()) == 0) {
    close(int(stop[1]));
    exec_loop(argv[0], stop[0], envp);
  }
  close(int(stop[0]));
  printf("board_mixed_load: ready\n");

  if (!wait_line("go"))
    return 1;
  long start = now_ms(), idle = idle_cs();
  printf("board_mixed_load: load from %ld ms\n", start);
  for (long left; (left = start + LOAD_SECONDS * 1000 - now_ms()) > 0;)
    idle_ms(left);
  printf("board_mixed_load: %ld s of load at %ld ms, %ld%% idle\n", LOAD_SECONDS, now_ms(),
         (idle_cs() - idle) / LOAD_SECONDS);
  if (!wait_line("stop"))
    return 1;

  close(int(stop[1]));
  for (long kid : kids) {
    int status = -1;
    if (kid < 0 || wait4(kid, &status, 0) != kid || !exited(status) || exit_code(status) != 0) {
      printf("board_mixed_load: FAILED: service %ld: wait status 0x%x\n", kid, status);
      failures++;
    }
  }
  // The sockets' last frees may wait for a grace period or a timer: free
  // memory has a few board seconds to come back.
  unsigned long free_after = 0;
  for (int i = 0; i < 10 && (free_after = meminfo_kib("MemFree")) + MEMORY_SLACK_KIB < free_before; i++)
    idle_ms(500);
  printf("board_mixed_load: free memory %lu kB before, %lu kB after; slab %lu kB before, %lu kB after\n", free_before,
         free_after, slab_before, meminfo_kib("Slab"));
  if (free_after + MEMORY_SLACK_KIB < free_before) {
    printf("board_mixed_load: FAILED: free memory did not come back within %lu kB\n", MEMORY_SLACK_KIB);
    failures++;
  }
  return failures ? 1 : 0;
}
