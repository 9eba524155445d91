// TCP's level-6 socket options from user mode: the checks of every
// integer option, the conversions they make, the connection information
// record, the saved SYN and the congestion-control switch an unprivileged
// user may not make; then /proc/net/tcp's header, listener line and
// small-buffer reads.
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOL_TCP = 6, SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 4;
constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_KEEPIDLE = 4, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9,
              TCP_WINDOW_CLAMP = 10, TCP_INFO = 11, TCP_CONGESTION = 13, TCP_CC_INFO = 26, TCP_SAVE_SYN = 27,
              TCP_SAVED_SYN = 28, TCP_ULP = 31, TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20, TCP_QUEUE_SEQ = 21,
              TCP_REPAIR_OPTIONS = 22, TCP_REPAIR_WINDOW = 29;
constexpr int O_RDONLY = 0, O_WRONLY = 1;
constexpr u32 LOOPBACK = 0x7f000001;

int failures;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("tcp_options: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

long tcp() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }

struct ifreq_t {
  char name[16];
  short flags;
  u8 pad[22];
};

void set_up_lo() {
  long ctl = tcp();
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "lo");
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}
long setopt(long fd, int name, const void *v, unsigned len, int level = SOL_TCP) {
  return zu_syscall(NR_setsockopt, fd, level, name, long(v), len);
}
long setint(long fd, int name, int v) { return setopt(fd, name, &v, 4); }
long getopt(long fd, int name, void *v, int *len) { return zu_syscall(NR_getsockopt, fd, SOL_TCP, name, long(v), long(len)); }
int getint(long fd, int name) {
  int v = -12345, len = 4;
  return getopt(fd, name, &v, &len) == 0 && len == 4 ? v : -12345;
}

bool write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  bool ok = write(int(fd), text, strlen(text)) == long(strlen(text));
  close(int(fd));
  return ok;
}

// Reads a whole file in reads of step bytes; its length, or -1.
long read_file(const char *path, char *buf, size_t size, size_t step) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return -1;
  size_t got = 0;
  long r;
  while (got + 1 < size && (r = read(int(fd), buf + got, step < size - 1 - got ? step : size - 1 - got)) > 0)
    got += size_t(r);
  buf[got] = 0;
  close(int(fd));
  return long(got);
}

void integer_options() {
  long fd = tcp();
  CHECK(fd >= 0);
  // Every integer option wants four bytes.
  const int ints[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 29, 30};
  short two = 1;
  for (int name : ints) {
    if (setopt(fd, name, &two, 2) != -EINVAL)
      printf("tcp_options: FAILED: option %d with 2 bytes\n", name), failures++;
  }
  struct {
    int name, value;
    long result;
    int reads;  // -12345: not read back
  } table[] = {
      {TCP_MAXSEG, 87, -EINVAL, -12345},    {TCP_MAXSEG, 32768, -EINVAL, -12345}, {TCP_MAXSEG, 88, 0, -12345},
      {TCP_MAXSEG, 32767, 0, -12345},        {TCP_MAXSEG, 0, 0, -12345},                {TCP_KEEPIDLE, 0, -EINVAL, -12345},
      {TCP_KEEPIDLE, 32767, 0, 32767},      {TCP_DEFER_ACCEPT, 10, 0, 15},        {TCP_DEFER_ACCEPT, 1, 0, 1},
      {TCP_DEFER_ACCEPT, 0, 0, 0},          {TCP_LINGER2, -5, 0, -1},             {TCP_LINGER2, 61, 0, 60},
      {TCP_WINDOW_CLAMP, 100, 0, 1120},     {TCP_NODELAY, 7, 0, 1},               {TCP_SAVE_SYN, 2, -EINVAL, 0},
      {50, 1, -ENOPROTOOPT, -12345},
  };
  for (const auto &t : table) {
    long r = setint(fd, t.name, t.value);
    int back = t.reads == -12345 ? -12345 : getint(fd, t.name);
    if (r != t.result || back != t.reads)
      printf("tcp_options: FAILED: option %d value %d gave %ld, reads %d\n", t.name, t.value, r, back), failures++;
  }
  int v = 0, len = 4;
  CHECK(getopt(fd, 50, &v, &len) == -ENOPROTOOPT);
  // The built-in congestion modules keep no information record.
  char info[32];
  len = sizeof(info);
  CHECK(getopt(fd, TCP_CC_INFO, info, &len) == 0 && len == 0);
  // No upper-layer protocol: an empty name, and none to attach.
  len = sizeof(info);
  CHECK(getopt(fd, TCP_ULP, info, &len) == 0 && len == 0);
  CHECK(setopt(fd, TCP_ULP, "nosuch", 6) == -2);
  CHECK(setopt(fd, TCP_CONGESTION, "", 0) == -EINVAL);
  char name[16] = {};
  len = sizeof(name);
  CHECK(getopt(fd, TCP_CONGESTION, name, &len) == 0 && len == 16 && !strcmp(name, "cubic"));
  close(int(fd));
}

// "cubic" may not be chosen by an unprivileged user once only "reno" is
// allowed (the default algorithm itself is no switch: reno comes first).
void allowed_congestion() {
  const char *allowed = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
  char saved[128];
  CHECK(read_file(allowed, saved, sizeof(saved), sizeof(saved)) >= 0);
  CHECK(write_file(allowed, "reno"));
  const long child = fork();
  if (!child) {
    if (zu_syscall(NR_setresuid, 65534, 65534, 65534))
      exit(2);
    long fd = tcp();
    long reno = setopt(fd, TCP_CONGESTION, "reno", 4);
    long cubic = setopt(fd, TCP_CONGESTION, "cubic", 5);
    exit(cubic != -EPERM ? 3 : reno != 0 ? 4 : 0);
  }
  int status = 0;
  CHECK(child > 0 && wait4(child, &status, 0) == child);
  CHECK(exited(status) && exit_code(status) == 0);
  if (exit_code(status))
    printf("tcp_options: the unprivileged switch gave %d\n", exit_code(status));
  size_t n = strlen(saved);
  if (n && saved[n - 1] == '\n')
    saved[n - 1] = 0;
  CHECK(write_file(allowed, saved));
}

// Repair mode on a connected socket: for administrators only; the queue
// sequence only on a closed socket; the window record read and written
// back; an oversized window scale refused.
void repair(long c) {
  const long child = fork();
  if (!child) {
    if (zu_syscall(NR_setresuid, 65534, 65534, 65534))
      exit(2);
    exit(setint(c, TCP_REPAIR, 1) == -EPERM ? 0 : 1);
  }
  int status = 0;
  CHECK(child > 0 && wait4(child, &status, 0) == child);
  CHECK(exited(status) && exit_code(status) == 0);
  u32 win[5];
  int len = sizeof(win);
  CHECK(getopt(c, TCP_REPAIR_WINDOW, win, &len) == -EPERM);
  CHECK(setint(c, TCP_REPAIR_QUEUE, 1) == -EPERM);
  CHECK(setint(c, TCP_REPAIR, 2) == -EINVAL);
  CHECK(setint(c, TCP_REPAIR, 1) == 0 && getint(c, TCP_REPAIR) == 1);
  CHECK(setint(c, TCP_REPAIR_QUEUE, 3) == -EINVAL);
  CHECK(setint(c, TCP_REPAIR_QUEUE, 2) == 0 && getint(c, TCP_REPAIR_QUEUE) == 2);
  CHECK(setint(c, TCP_QUEUE_SEQ, 5) == -EPERM);
  len = 16;
  CHECK(getopt(c, TCP_REPAIR_WINDOW, win, &len) == -EINVAL);
  len = sizeof(win);
  CHECK(getopt(c, TCP_REPAIR_WINDOW, win, &len) == 0 && len == 20 && win[1] > 0 && win[2] >= win[1]);
  CHECK(setopt(c, TCP_REPAIR_WINDOW, win, sizeof(win)) == 0);
  u32 bad[5] = {win[0], win[2] + 1, win[2], win[3], win[4]};  // a window above the largest seen
  CHECK(setopt(c, TCP_REPAIR_WINDOW, bad, sizeof(bad)) == -EINVAL);
  u32 opts[4] = {3, 15, 4, 1};  // window scale 15, then SACK with a value
  CHECK(setopt(c, TCP_REPAIR_OPTIONS, opts, 8) == -EFBIG);
  CHECK(setopt(c, TCP_REPAIR_OPTIONS, opts + 2, 8) == -EINVAL);
  CHECK(setint(c, TCP_REPAIR, 0) == 0 && getint(c, TCP_REPAIR) == 0);
  CHECK(setopt(c, TCP_REPAIR_OPTIONS, opts, 8) == -EINVAL);
}

struct timespec_t {
  long sec, nsec;
};

long now_ms() {
  timespec_t t{};
  zu_syscall(NR_clock_gettime, 1 /* monotonic */, long(&t));
  return t.sec * 1000 + t.nsec / 1000000;
}

// A maximum pacing rate makes TCP pace by itself: four 4000-byte writes at
// 20000 bytes/s need at least 200 ms (the first packet holds the rest back
// for 4000 / 20000 s), where unpaced they cross loopback at once.
void paced() {
  long ls = tcp();
  sin_t a = {AF_INET, 0, LOOPBACK, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  int len = sizeof(a);
  CHECK(zu_syscall(NR_getsockname, ls, long(&a), long(&len)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 1) == 0);
  long c = tcp();
  CHECK(zu_syscall(NR_connect, c, long(&a), sizeof(a)) == 0);
  long s = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(s >= 0);
  int rate = 20000;
  CHECK(setopt(c, 47 /* SO_MAX_PACING_RATE */, &rate, 4, SOL_SOCKET) == 0);
  CHECK(setint(c, 1 /* TCP_NODELAY */, 1) == 0);
  static char buf[4000];
  long start = now_ms(), got = 0, r;
  for (int i = 0; i < 4; i++)
    CHECK(zu_syscall(NR_write, c, long(buf), sizeof(buf)) == long(sizeof(buf)));
  while (got < 16000 && (r = zu_syscall(NR_read, s, long(buf), sizeof(buf))) > 0)
    got += r;
  long took = now_ms() - start;
  CHECK(got == 16000);
  if (took < 190 || took > 5000)
    printf("tcp_options: FAILED: paced writes took %ld ms\n", took), failures++;
  close(int(c));
  close(int(s));
  close(int(ls));
}

void connection(u16 *listen_port) {
  long ls = tcp();
  int one = 1;
  CHECK(setopt(ls, SO_REUSEADDR, &one, 4, SOL_SOCKET) == 0);
  CHECK(setint(ls, TCP_SAVE_SYN, 1) == 0);
  sin_t a = {AF_INET, 0, LOOPBACK, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  int len = sizeof(a);
  CHECK(zu_syscall(NR_getsockname, ls, long(&a), long(&len)) == 0);
  *listen_port = a.port;
  CHECK(zu_syscall(NR_listen, ls, 4) == 0);
  long c = tcp();
  CHECK(zu_syscall(NR_connect, c, long(&a), sizeof(a)) == 0);
  long s = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(s >= 0);
  // The connection information record, cut to the buffer.
  u8 info[192];
  len = 100;
  CHECK(getopt(c, TCP_INFO, info, &len) == 0 && len == 100);
  CHECK(info[0] == 1);  // ESTABLISHED
  len = sizeof(info);
  CHECK(getopt(c, TCP_INFO, info, &len) == 0 && len == 192);
  // A connected socket's clamp may not be cleared.
  CHECK(setint(c, TCP_WINDOW_CLAMP, 0) == -EINVAL);
  // The saved SYN: too small a buffer is told the length; then it is read once.
  u8 syn[128];
  len = 10;
  CHECK(getopt(s, TCP_SAVED_SYN, syn, &len) == -EINVAL && len >= 40);
  int need = len;
  len = sizeof(syn);
  CHECK(getopt(s, TCP_SAVED_SYN, syn, &len) == 0 && len == need && syn[0] == 0x45 && syn[9] == 6);
  len = sizeof(syn);
  CHECK(getopt(s, TCP_SAVED_SYN, syn, &len) == 0 && len == 0);
  repair(c);
  close(int(c));
  close(int(s));
  close(int(ls));
}

// The lines of a /proc/net/tcp read that are not in TIME-WAIT, each without
// its line number: their length.
long live_lines(const char *text, long n, char *out) {
  long len = 0;
  for (long at = 150; at + 150 <= n; at += 150) {
    if (strncmp(text + at + 34, "06", 2)) {
      for (int i = 0; i < 144; i++)
        out[len++] = text[at + 6 + i];
    }
  }
  return len;
}

void proc_net_tcp() {
  static char one_read[20000], small_reads[20000];
  const char *header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
  long n = read_file("/proc/net/tcp", one_read, sizeof(one_read), sizeof(one_read));
  CHECK(n >= 150 && n % 150 == 0);
  CHECK(!strncmp(one_read, header, strlen(header)) && one_read[148] == ' ' && one_read[149] == '\n');
  // A listener on port 80 of all addresses.
  long ls = tcp();
  sin_t a = {AF_INET, 80, 0, {}};
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 3) == 0);
  n = read_file("/proc/net/tcp", one_read, sizeof(one_read), sizeof(one_read));
  CHECK(n >= 300 && n % 150 == 0);
  bool found = false;
  for (long at = 150; at < n; at += 150) {
    if (!strncmp(one_read + at + 6, "00000000:0050 00000000:0000 0A 00000000:00000000", 48))
      found = true;
  }
  CHECK(found);
  // Reads of every size give the same lines, with connections in the
  // established hash too.
  constexpr int PAIRS = 12;
  long ends[2 * PAIRS];
  sin_t lo = {AF_INET, 0, LOOPBACK, {}};
  long ls2 = tcp();
  CHECK(zu_syscall(NR_bind, ls2, long(&lo), sizeof(lo)) == 0);
  int alen = sizeof(lo);
  CHECK(zu_syscall(NR_getsockname, ls2, long(&lo), long(&alen)) == 0);
  CHECK(zu_syscall(NR_listen, ls2, PAIRS) == 0);
  for (int i = 0; i < PAIRS; i++) {
    ends[2 * i] = tcp();
    CHECK(zu_syscall(NR_connect, ends[2 * i], long(&lo), sizeof(lo)) == 0);
    ends[2 * i + 1] = zu_syscall(NR_accept, ls2, 0, 0);
    CHECK(ends[2 * i + 1] >= 0);
  }
  // Listeners 32 ports apart share a listening chain: with 40 of them a
  // read that fills the 4096-byte buffer stops inside the chain and the
  // next one resumes there; reads of 7 bytes never resume.
  constexpr int CHAIN = 40;
  long chain[CHAIN];
  for (int i = 0; i < CHAIN; i++) {
    chain[i] = tcp();
    sin_t c = {AF_INET, u16(9000 + 32 * i), LOOPBACK, {}};
    CHECK(zu_syscall(NR_bind, chain[i], long(&c), sizeof(c)) == 0);
    CHECK(zu_syscall(NR_listen, chain[i], 1) == 0);
  }
  n = read_file("/proc/net/tcp", one_read, sizeof(one_read), 7);
  // Connections closed by this and earlier programs wait out their
  // TIME-WAIT (state 06) and may end between two reads: reads are compared
  // on the other lines, without their line numbers.
  static char live[20000], live_small[20000];
  long live_n = live_lines(one_read, n, live);
  CHECK(live_n == 144 * (2 + CHAIN + 2 * PAIRS));
  const size_t steps[] = {160, 1000, 4096, 5000, 8192, sizeof(small_reads)};
  for (size_t step : steps) {
    long m = read_file("/proc/net/tcp", small_reads, sizeof(small_reads), step);
    long live_m = live_lines(small_reads, m, live_small);
    if (m % 150 || live_m != live_n || strncmp(live, live_small, size_t(live_n)))
      printf("tcp_options: FAILED: reads of %u bytes gave %ld of %ld bytes\n", unsigned(step), m, n), failures++;
  }
  // Line numbers count from 0 in order.
  for (long at = 150, i = 0; at < n; at += 150, i++) {
    char num[8];
    snprintf(num, sizeof(num), "%4ld:", i);
    CHECK(!strncmp(one_read + at, num, 5));
  }
  for (long e : ends)
    close(int(e));
  for (long l : chain)
    close(int(l));
  close(int(ls2));
  close(int(ls));
}

}  // namespace

int main(int, char **, char **) {
  set_up_lo();
  integer_options();
  allowed_congestion();
  u16 port = 0;
  connection(&port);
  proc_net_tcp();
  paced();
  printf("tcp_options: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
