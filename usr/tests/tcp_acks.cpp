// What acknowledgements do for a TCP sender, from user mode on the loopback
// device: path-MTU probes that get through raise the MSS step by step to
// the path's, the busy time TCP_INFO reports covers a timed transfer, a
// send that asked for it gets an acknowledgement timestamp on its error
// queue, and a stamped send whose acknowledged segments emptied the write
// queue before a fault ended it returns what it sent.
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2, SOL_SOCKET = 0xffff, SOL_IP = 0, SOL_TCP = 6;
constexpr int TCP_MAXSEG = 2, TCP_INFO = 11, SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_TIMESTAMPING = 37, SO_MAX_PACING_RATE = 47, IP_RECVERR = 11;
constexpr int MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;
constexpr u32 SOF_TX_SOFTWARE = 0x2, SOF_TX_ACK = 0x200, SOF_SOFTWARE = 0x10, SOF_OPT_ID = 0x80, SOF_OPT_TSONLY = 0x800;
constexpr u32 SO_EE_ORIGIN_TIMESTAMPING = 4, SCM_TSTAMP_ACK = 2;
constexpr u32 LOOPBACK = 0x7f000001;

int failures;

#define CHECK(cond)                                                \
  do {                                                             \
    if (!(cond)) {                                                 \
      printf("tcp_acks: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                  \
    }                                                              \
  } while (0)

struct ifreq_t {
  char name[16];
  short flags;
  u8 pad[22];
};
struct tcp_info_t {
  u8 state, ca_state, retransmits, probes, backoff, options, wscale, flags;
  u32 rto, ato, snd_mss, rcv_mss;
  u32 unacked, sacked, lost, retrans, fackets;
  u32 last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
  u32 pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
  u32 rcv_rtt, rcv_space, total_retrans;
  u64 pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  u32 segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  u64 delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
};
static_assert(sizeof(tcp_info_t) == 192 && __builtin_offsetof(tcp_info_t, busy_time) == 168, "the kernel's layout");
struct timespec_t {
  long sec, nsec;
};

void set_up_lo() {
  long ctl = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "lo");
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

bool write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return false;
  long n = long(strlen(text));
  bool ok = write(int(fd), text, size_t(n)) == n;
  close(int(fd));
  return ok;
}
// The file's text, without the newline (empty when it cannot be read).
void read_text(const char *path, char *buf, size_t size) {
  buf[0] = 0;
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return;
  long n = read(int(fd), buf, size - 1);
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  for (long i = 0; i < n; i++)
    if (buf[i] == '\n')
      buf[i] = 0;
}

long now_us() {
  timespec_t t{};
  zu_syscall(NR_clock_gettime, 1, long(&t));  // CLOCK_MONOTONIC
  return t.sec * 1000000 + t.nsec / 1000;
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

tcp_info_t info_of(long fd) {
  tcp_info_t i{};
  int len = sizeof(i);
  CHECK(zu_syscall(NR_getsockopt, fd, SOL_TCP, TCP_INFO, long(&i), long(&len)) == 0 && len == int(sizeof(i)));
  return i;
}

// A connection over lo: the connecting end c and the accepted end s, with
// buffers of buf bytes when buf is not 0.
struct pair {
  long c = -1, s = -1;
};
pair connect_lo(int buf = 0) {
  pair p;
  long ls = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  if (buf)
    CHECK(zu_syscall(NR_setsockopt, ls, SOL_SOCKET, SO_RCVBUF, long(&buf), sizeof(buf)) == 0);
  sin_t a = {AF_INET, 0, LOOPBACK, {}};
  int len = sizeof(a);
  CHECK(zu_syscall(NR_bind, ls, long(&a), sizeof(a)) == 0);
  CHECK(zu_syscall(NR_getsockname, ls, long(&a), long(&len)) == 0);
  CHECK(zu_syscall(NR_listen, ls, 1) == 0);
  p.c = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  if (buf)
    CHECK(zu_syscall(NR_setsockopt, p.c, SOL_SOCKET, SO_SNDBUF, long(&buf), sizeof(buf)) == 0);
  CHECK(zu_syscall(NR_connect, p.c, long(&a), sizeof(a)) == 0);
  p.s = zu_syscall(NR_accept, ls, 0, 0);
  CHECK(p.s >= 0);
  close(int(ls));
  return p;
}

u8 chunk[65536];

// A child that reads n bytes from fd and exits 0 when all of them came.
long reader(long fd, long n) {
  long pid = fork();
  if (pid)
    return pid;
  static u8 sink[65536];
  while (n > 0) {
    long r = zu_syscall(NR_recvfrom, fd, long(sink), long(sizeof(sink)), 0, 0, 0);
    if (r <= 0)
      exit(1);
    n -= r;
  }
  exit(0);
}
int reap(long pid) {
  int status = 0;
  if (wait4(pid, &status, 0) != pid || !exited(status))
    return -1;
  return exit_code(status);
}

struct pollfd {
  int fd;
  short events, revents;
};
// Whether fd becomes readable within ms, or is writable now.
bool readable(long fd, int ms) {
  pollfd p = {int(fd), 0x1, 0};  // POLLIN
  return zu_syscall(NR_poll, long(&p), 1, ms) == 1;
}
bool writable(long fd) {
  pollfd p = {int(fd), 0x4, 0};  // POLLOUT
  return zu_syscall(NR_poll, long(&p), 1, 0) == 1;
}

// Waits up to 5 s for every byte sent on fd to be acknowledged.
bool all_acked(long fd) {
  for (int i = 0; i < 5000; i++) {
    tcp_info_t t = info_of(fd);
    if (!t.unacked && !t.notsent_bytes)
      return true;
    sleep_ms(1);
  }
  return false;
}

// ---- Path-MTU probing --------------------------------------------------------------------------

// Sends total bytes from p.c to p.s in one process: fills the send buffer,
// then drains the receiver, so that every drain opens the whole window
// again; each_round(mss) after each fill.
template <typename F>
void transfer(pair p, long total, F each_round) {
  static u8 sink[65536];
  long sent = 0, got = 0;
  while (got < total) {
    while (sent < total) {
      long n = total - sent < long(sizeof(chunk)) ? total - sent : long(sizeof(chunk));
      long r = zu_syscall(NR_sendto, p.c, long(chunk), n, MSG_DONTWAIT, 0, 0);
      if (r <= 0)
        break;
      sent += r;
    }
    each_round(info_of(p.c).snd_mss);
    long r;
    while ((r = zu_syscall(NR_recvfrom, p.s, long(sink), long(sizeof(sink)), MSG_DONTWAIT, 0, 0)) > 0)
      got += r;
    if (r == 0 || (r != -11 && r < 0))
      break;
    if (!readable(p.s, 5000) && !writable(p.c))
      break;
  }
  CHECK(got == total);
}

// With probing from the start the first segments carry tcp_base_mss (1024)
// bytes; every probe that gets through raises the floor of the search, and
// the MSS climbs to what the path takes without probing. The buffers are
// large enough for the window to hold a probe of lo's size and the
// segments that must follow it.
void mtu_probing() {
  const char *knob = "/proc/sys/net/ipv4/tcp_mtu_probing";
  const char *rmax = "/proc/sys/net/core/rmem_max", *wmax = "/proc/sys/net/core/wmem_max";
  char old[16], old_rmax[16], old_wmax[16];
  read_text(knob, old, sizeof(old));
  read_text(rmax, old_rmax, sizeof(old_rmax));
  read_text(wmax, old_wmax, sizeof(old_wmax));
  CHECK(write_text(rmax, "2097152") && write_text(wmax, "2097152"));
  constexpr int BUF = 1 << 20;
  CHECK(write_text(knob, "0"));
  pair direct = connect_lo(BUF);
  u32 path_mss = 0;
  transfer(direct, 2l << 20, [&](u32 mss) { path_mss = mss; });
  close(int(direct.c));
  close(int(direct.s));
  CHECK(path_mss > 60000);  // lo's MTU is 65536

  CHECK(write_text(knob, "2"));
  pair p = connect_lo(BUF);
  CHECK(info_of(p.c).snd_mss == 1024);
  u32 steps = 0, last = 1024, seen[32];
  // How much data the search needs depends on how the window grows between
  // probes, so the transfer goes on in rounds until it ends (or 96 MiB).
  for (int round = 0; round < 12 && last <= path_mss - 8; round++)
    transfer(p, 8l << 20, [&](u32 mss) {
      if (mss != last && steps < 32)
        seen[steps++] = mss;
      CHECK(mss >= last);  // it never falls back
      last = mss;
    });
  CHECK(steps >= 2);  // several probes got through
  printf("tcp_acks: mss 1024");
  for (u32 i = 0; i < steps; i++)
    printf(" %u", seen[i]);
  printf(" (path %u)\n", path_mss);
  CHECK(last > path_mss - 8 && last <= path_mss);  // the search ends within tcp_probe_threshold
  close(int(p.c));
  close(int(p.s));
  CHECK(write_text(knob, old[0] ? old : "0"));
  CHECK(write_text(rmax, old_rmax) && write_text(wmax, old_wmax));
}

// ---- Busy time ---------------------------------------------------------------------------------

// From the first queued byte to the last acknowledgement the sender is busy:
// TCP_INFO's busy time matches the transfer's duration to within a tick. A
// pacing rate stretches the transfer over many ticks while the receiver
// keeps the window open, so that the sender stays busy, never limited.
void busy_time() {
  pair p = connect_lo();
  u32 rate = 4 << 20;  // bytes per second
  CHECK(zu_syscall(NR_setsockopt, p.c, SOL_SOCKET, SO_MAX_PACING_RATE, long(&rate), sizeof(rate)) == 0);
  constexpr long TOTAL = 1l << 20;
  long pid = reader(p.s, TOTAL);
  long t0 = now_us();
  for (long sent = 0; sent < TOTAL; sent += sizeof(chunk))
    CHECK(zu_syscall(NR_sendto, p.c, long(chunk), long(sizeof(chunk)), 0, 0, 0) == long(sizeof(chunk)));
  CHECK(all_acked(p.c));
  long took = now_us() - t0;
  tcp_info_t t = info_of(p.c);
  CHECK(reap(pid) == 0);
  printf("tcp_acks: %ld bytes in %ld us, busy %ld us\n", TOTAL, took, long(t.busy_time));
  CHECK(took > 200000);
  // A 10 ms tick, and the 1 ms the wait for the last ACK polls at.
  CHECK(long(t.busy_time) > took - 11000 && long(t.busy_time) < took + 10000);
  close(int(p.c));
  close(int(p.s));
}

// ---- Acknowledgement timestamps ----------------------------------------------------------------

// Reads one acknowledgement report from fd's error queue (waiting up to 2 s):
// the key it carries, or -1 when none came or it is not one.
long ack_report(long fd) {
  alignas(8) u8 control[128];
  for (int i = 0; i < 200; i++) {
    iovec iov = {nullptr, 0};
    msghdr_t m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
    long r = zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
    if (r == -11) {  // EAGAIN
      sleep_ms(10);
      continue;
    }
    if (r < 0)
      return -1;
    bool stamped = false;
    long key = -1;
    for (size_t off = 0; off + sizeof(cmsghdr_t) <= m.controllen;) {
      auto *c = reinterpret_cast<cmsghdr_t *>(control + off);
      if (c->len < sizeof(cmsghdr_t))
        break;
      const u8 *data = control + off + sizeof(cmsghdr_t);
      if (c->level == SOL_SOCKET && c->type == SO_TIMESTAMPING) {
        auto *ts = reinterpret_cast<const timespec_t *>(data);
        stamped = ts[0].sec || ts[0].nsec;  // the software stamp
      } else if (c->level == SOL_IP && c->type == IP_RECVERR) {
        auto *ee = reinterpret_cast<const u32 *>(data);
        u8 origin = data[4];
        if (ee[0] == ENOMSG && origin == SO_EE_ORIGIN_TIMESTAMPING && ee[2] == SCM_TSTAMP_ACK)
          key = long(ee[3]);
      }
      off += (c->len + 3) & ~3u;
    }
    return stamped ? key : -1;
  }
  return -1;
}

void ack_timestamps() {
  pair p = connect_lo();
  u32 flags = SOF_TX_ACK | SOF_SOFTWARE | SOF_OPT_ID | SOF_OPT_TSONLY;
  CHECK(zu_syscall(NR_setsockopt, p.c, SOL_SOCKET, SO_TIMESTAMPING, long(&flags), sizeof(flags)) == 0);
  // The key counts bytes from the option's setting: the last byte of each send.
  CHECK(zu_syscall(NR_sendto, p.c, long(chunk), 1000, 0, 0, 0) == 1000);
  CHECK(ack_report(p.c) == 999);
  CHECK(zu_syscall(NR_sendto, p.c, long(chunk), 500, 0, 0, 0) == 500);
  CHECK(ack_report(p.c) == 1499);
  iovec iov = {nullptr, 0};
  msghdr_t m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
  CHECK(zu_syscall(NR_recvmsg, p.c, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT) == -11);  // one report a send
  close(int(p.c));
  close(int(p.s));
}

// A stamped send whose buffer ends in an unmapped page one segment in: by
// the fault, lo has delivered that segment and its acknowledgement has
// emptied the write queue, so the send's stamp has no buffer to go on. The
// send counts the segment it sent, which arrives whole.
void stamped_send_past_a_fault() {
  pair p = connect_lo();
  u32 flags = SOF_TX_SOFTWARE | SOF_SOFTWARE | SOF_OPT_TSONLY;
  CHECK(zu_syscall(NR_setsockopt, p.c, SOL_SOCKET, SO_TIMESTAMPING, long(&flags), sizeof(flags)) == 0);
  int mss = 0, len = sizeof(mss);
  CHECK(zu_syscall(NR_getsockopt, p.c, SOL_TCP, TCP_MAXSEG, long(&mss), long(&len)) == 0 && mss > 0);
  constexpr long PAGE = 4096, PROT_RW = 3, MAP_PRIVATE = 2, MAP_ANON = 0x800;
  long pages = (mss + PAGE - 1) / PAGE + 1;
  long map = zu_syscall(NR_mmap, 0, pages * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  CHECK(map > 0 && zu_syscall(NR_munmap, map + (pages - 1) * PAGE, PAGE) == 0);
  u8 *buf = reinterpret_cast<u8 *>(map + (pages - 1) * PAGE - mss);
  for (int i = 0; i < mss; i++)
    buf[i] = chunk[i % sizeof(chunk)];
  long pid = reader(p.s, mss);
  CHECK(zu_syscall(NR_sendto, p.c, long(buf), mss + 100, 0, 0, 0) == mss);
  int status = 0;
  CHECK(wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
  zu_syscall(NR_munmap, map, (pages - 1) * PAGE);
  close(int(p.c));
  close(int(p.s));
}

}  // namespace

int main(int, char **, char **) {
  set_up_lo();
  for (u32 i = 0; i < sizeof(chunk); i++)
    chunk[i] = u8(i * 7 + i / 251);
  mtu_probing();
  busy_time();
  ack_timestamps();
  stamped_send_past_a_fault();
  return failures ? 1 : 0;
}
