// Many loopback connections at once on a small board: 16 MiB spread over N
// connections (N = 1, 8, 32 and 64), one process writing every connection's
// client end and another reading every server end, both through poll. Each
// byte arrives in order (the stream is a fixed pattern shifted per
// connection), the memory the transfer takes stays within tcp_mem's hard
// limit, the eighth beyond it and a small margin, and the aggregate rate by
// the board's clock keeps to its floor: segments the pool refuses wait for a
// retransmission timer, so a stack that drops many crawls. The rate with 32
// connections is the "tcp bench:" line. Run by name (usr_boot.py --board
// qvpim --append board_tcp_many board_tcp_many).
#define ZU_PROGRAM "board_tcp_many"
#include "board_common.h"

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOL_TCP = 6, TCP_INFO = 11, MSG_DONTWAIT = 0x40;
constexpr short POLLIN = 1, POLLOUT = 4, POLLERR = 8, POLLHUP = 16;
constexpr u32 LOOPBACK = 0x7f000001;
constexpr u16 PORT = 7290;
constexpr unsigned long TOTAL = 16ul << 20;
constexpr int MAX_CONNS = 64;
// The connections of each run and the aggregate rate it must reach, in
// Mbit/s of the board's clock. Reached: about 845 and 750 with 1 and 8; 600
// to 670 with 32 and 400 to 560 with 64, as builds move the moments at which
// the few refused segments' retransmission timers fire. Dropping in-order
// data for the pool's per-socket share, and keeping what reads and
// acknowledgements free prepaid to each socket, gave 24 and 21 at 32 and 64.
struct run_t {
  int conns;
  unsigned long floor_mbit;
};
constexpr run_t SWEEP[] = {{1, 750}, {8, 600}, {32, 500}, {64, 300}};
constexpr int BENCH_CONNS = 32;
// What the transfer may take beyond tcp_mem[2] pages and an eighth, in KiB:
// what pages do not count (packet heads, slab rounding) and the processes'
// own pages.
constexpr unsigned long MARGIN_KIB = 512;
constexpr unsigned PATTERN = 65536;

struct pollfd_t {
  int fd;
  short events, revents;
};

long tcp() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }

// The stream is the pattern read from a per-connection start, twice over so
// that any PATTERN bytes from any start are contiguous. Seeded, so the run
// repeats; no run of equal bytes.
alignas(4) u8 pattern[2 * PATTERN];
alignas(4) u8 rbuf[PATTERN + 8];

void fill_pattern() {
  u32 x = 0x2545f491;
  for (unsigned i = 0; i < PATTERN; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    pattern[i] = pattern[i + PATTERN] = u8(x >> 7 ^ i);
  }
}

unsigned start_of(int conn) { return unsigned(conn) * 977u; }

// Whether n bytes at got equal those at want; both pointers have the same
// alignment, so whole words are compared between the two ragged ends.
bool matches(const u8 *got, const u8 *want, unsigned long n) {
  while (n && (reinterpret_cast<unsigned long>(got) & 3)) {
    if (*got++ != *want++)
      return false;
    n--;
  }
  auto *gw = reinterpret_cast<const u32 *>(got);
  auto *ww = reinterpret_cast<const u32 *>(want);
  for (; n >= 4; n -= 4)
    if (*gw++ != *ww++)
      return false;
  got = reinterpret_cast<const u8 *>(gw);
  want = reinterpret_cast<const u8 *>(ww);
  for (; n; n--)
    if (*got++ != *want++)
      return false;
  return true;
}

// The reader (a child): reads every server end until each gave its share,
// checking every byte; exits 0 when all arrived whole, 1 on a mismatch or a
// short stream, 2 when poll fails.
[[noreturn]] void reader(const long *ends, int n, unsigned long share) {
  static unsigned long got[MAX_CONNS];
  static pollfd_t p[MAX_CONNS];
  for (int i = 0; i < n; i++)
    got[i] = 0;
  int open_ends = n;
  bool bad = false;
  while (open_ends) {
    int k = 0;
    for (int i = 0; i < n; i++)
      if (got[i] < share)
        p[k++] = {int(ends[i]), POLLIN, 0};
    if (zu_syscall(NR_poll, long(p), k, 60000) <= 0)
      zu_syscall(NR_exit, 2);
    for (int i = 0, j = 0; i < n; i++) {
      if (got[i] >= share)
        continue;
      short rev = p[j++].revents;
      if (!rev)
        continue;
      // Drain the end; the buffer's start matches the pattern's alignment.
      for (;;) {
        unsigned at = unsigned((start_of(i) + got[i]) % PATTERN);
        u8 *dst = rbuf + (at & 3);
        long r = zu_syscall(NR_recvfrom, ends[i], long(dst), long(PATTERN), MSG_DONTWAIT, 0, 0);
        if (r <= 0) {
          if (r == 0 || (r != -EAGAIN && r != -EINTR)) {
            bad = true;  // an end that closed or failed before its share
            got[i] = share;
            open_ends--;
          }
          break;
        }
        if (got[i] + unsigned(r) > share || !matches(dst, pattern + at, unsigned(r)))
          bad = true;
        got[i] += unsigned(r);
        if (got[i] >= share) {
          open_ends--;
          break;
        }
      }
    }
  }
  zu_syscall(NR_exit, bad ? 1 : 0);
  __builtin_unreachable();
}

// One transfer of TOTAL bytes over n connections; the rate in hundredths of
// Mbit/s of the board's clock, 0 on a failure (reported by the checks).
unsigned long transfer(int n, unsigned long hard_pages) {
  static long clients[MAX_CONNS], servers[MAX_CONNS];
  static unsigned long sent[MAX_CONNS];
  static pollfd_t p[MAX_CONNS];
  int failed = failures;
  long ls = tcp();
  sin_t a = {AF_INET, u16(PORT + n), LOOPBACK, {}};
  CHECK(ls >= 0 && zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0 && zu_syscall(NR_listen, ls, 8) == 0);
  for (int i = 0; i < n; i++) {
    clients[i] = tcp();
    CHECK(clients[i] >= 0 && zu_syscall(NR_connect, clients[i], long(&a), sizeof(a)) == 0);
    servers[i] = zu_syscall(NR_accept, ls, 0, 0);
    CHECK(servers[i] >= 0);
    sent[i] = 0;
  }
  close(int(ls));
  if (failures > failed)
    return 0;
  unsigned long share = TOTAL / unsigned(n);
  unsigned long free_before = meminfo_kib("MemFree"), free_least = free_before;
  long t0 = now_us();
  long child = fork();
  if (child == 0) {
    for (int i = 0; i < n; i++)
      close(int(clients[i]));
    reader(servers, n, share);
  }
  for (int i = 0; i < n; i++)
    close(int(servers[i]));
  int left = n;
  unsigned long total = 0, sampled = 0;
  while (left) {
    int k = 0;
    for (int i = 0; i < n; i++)
      if (sent[i] < share)
        p[k++] = {int(clients[i]), POLLOUT, 0};
    long r = zu_syscall(NR_poll, long(p), k, 60000);
    CHECK(r > 0);
    if (r <= 0)
      break;
    for (int i = 0, j = 0; i < n; i++) {
      if (sent[i] >= share)
        continue;
      short rev = p[j++].revents;
      if (!(rev & (POLLOUT | POLLERR | POLLHUP)))
        continue;
      for (;;) {
        unsigned at = unsigned((start_of(i) + sent[i]) % PATTERN);
        unsigned long len = share - sent[i] < PATTERN ? share - sent[i] : PATTERN;
        long w = zu_syscall(NR_sendto, clients[i], long(pattern + at), long(len), MSG_DONTWAIT, 0, 0);
        if (w <= 0) {
          CHECK(w == -EAGAIN || w == -EINTR);
          if (w != -EAGAIN && w != -EINTR) {
            sent[i] = share;
            left--;
          }
          break;
        }
        sent[i] += unsigned(w);
        total += unsigned(w);
        if (sent[i] >= share) {
          left--;
          break;
        }
      }
    }
    // The pool's high point, seen through the free memory every 256 KiB.
    if (total - sampled >= 256 * 1024) {
      sampled = total;
      unsigned long f = meminfo_kib("MemFree");
      free_least = f < free_least ? f : free_least;
    }
  }
  int st = 0;
  CHECK(wait4(child, &st, 0) == child && exited(st) && exit_code(st) == 0);
  long t1 = now_us();
  // The segments the connections resent (the pool refused them), reported.
  unsigned retrans = 0;
  for (int i = 0; i < n; i++) {
    u8 info[192];
    int len = sizeof(info);
    if (zu_syscall(NR_getsockopt, clients[i], SOL_TCP, TCP_INFO, long(info), long(&len)) == 0 && len >= 104)
      retrans += u32(info[100]) << 24 | u32(info[101]) << 16 | u32(info[102]) << 8 | info[103];
    close(int(clients[i]));
  }
  unsigned long taken = free_before > free_least ? free_before - free_least : 0;
  unsigned long bound = hard_pages * 4 * 9 / 8 + MARGIN_KIB;
  long us = t1 > t0 ? t1 - t0 : 1;
  // Mbit/s with two decimals, in 32 bits: bits per microsecond and the rest.
  unsigned long bits = TOTAL * 8, rate = bits / unsigned(us) * 100 + bits % unsigned(us) * 100 / unsigned(us);
  printf("board_tcp_many: %d connections: %lu.%02lu Mbit/s, %ld us, %u resent segments, %lu kB taken (bound %lu kB)\n",
         n, rate / 100, rate % 100, us, retrans, taken, bound);
  CHECK(taken <= bound);
  return rate;
}

}  // namespace

int main(int, char **, char **) {
  CHECK(set_up_lo());
  fill_pattern();
  unsigned long mem[3] = {};
  CHECK(read_tcp_mem(mem));
  for (const run_t &run : SWEEP) {
    unsigned long rate = transfer(run.conns, mem[2]);
    if (run.conns == BENCH_CONNS)
      printf("tcp bench: 16 MiB over %d loopback connections %lu.%02lu Mbit/s (budget %lu)\n", run.conns,
             rate / 100, rate % 100, run.floor_mbit);
    CHECK(rate >= run.floor_mbit * 100);
  }
  return failures ? 1 : 0;
}
