// The "tcp_metrics" generic netlink family from user mode: a connection on
// the loopback device that the listening side closes last leaves an entry
// for 127.0.0.1 whose GET reply shows its RTT (in microseconds and in
// milliseconds) and which a dump lists; DEL without attributes empties the
// cache, after which GET fails with ESRCH. A 15-byte IPv6 address fails
// with EINVAL, as does a source address under 4 bytes (for root and for
// uid 65534), and a GET without an address with EAFNOSUPPORT. A client with
// the Fast Open connect option and no cookie asks for one in its SYN (poll
// shows it unwritable while that SYN waits), sends once connected and keeps
// the option; the cookie then cached lets the next connect wait for its
// first send, whose data the SYN carries; a sendto with MSG_FASTOPEN and the
// address on a socket with the option that never connected makes one
// connection whose SYN carries the data. The Fast Open key setting reads
// back a written key as four 8-digit words and refuses other text with
// EINVAL.
#include <znl.h>

using namespace znl;

namespace {

constexpr int AF_INET = 2, SOCK_STREAM = 2;
constexpr u16 GENL_ID_CTRL = 16;
constexpr u8 CTRL_CMD_GETFAMILY = 3;
constexpr u16 CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2;
constexpr u8 CMD_GET = 1, CMD_DEL = 2;
constexpr u16 ATTR_DST_IPV4 = 1, ATTR_DST_IPV6 = 2, ATTR_VALUES = 6, ATTR_SRC_IPV4 = 11;
constexpr u16 VAL_RTT_MS = 1, VAL_RTT_US = 6;
constexpr u16 ATTR_FOPEN_COOKIE = 10;
constexpr int IPPROTO_TCP = 6, TCP_INFO = 11, TCP_FASTOPEN = 23, TCP_FASTOPEN_CONNECT = 30;
constexpr int F_SETFL = 4, O_NONBLOCK = 0x80, MSG_NOSIGNAL = 0x4000, MSG_FASTOPEN = 0x20000000;
constexpr short POLLIN = 0x1, POLLOUT = 0x4;
constexpr u8 TCP_ESTABLISHED = 1, TCP_SYN_SENT = 2, TCPI_OPT_SYN_DATA = 0x20;

int failures;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("tcp_metrics: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

constexpr u32 LOOPBACK = 127u << 24 | 1;  // big-endian: as stored

struct timespec32 {
  int sec, nsec;
};
struct ifreq_t {
  char name[16];
  short flags;
  u8 pad[22];
};

void lo_up() {
  long ctl = zu_syscall(NR_socket, AF_INET, 1, 0);
  ifreq_t r{};
  snprintf(r.name, sizeof(r.name), "lo");
  zu_syscall(NR_ioctl, ctl, SIOCGIFFLAGS, long(&r));
  r.flags = short(r.flags | 1);
  CHECK(zu_syscall(NR_ioctl, ctl, SIOCSIFFLAGS, long(&r)) == 0);
  close(int(ctl));
}

// A connection through the loopback device whose client closes first: the
// server side ends in LAST_ACK and saves its metrics.
void one_connection(u16 port) {
  long l = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  sin_t s = {AF_INET, port, LOOPBACK, {}};
  CHECK(zu_syscall(NR_bind, l, long(&s), sizeof(s)) == 0);
  CHECK(zu_syscall(NR_listen, l, 4) == 0);
  long c = zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  CHECK(zu_syscall(NR_connect, c, long(&s), sizeof(s)) == 0);
  long a = zu_syscall(NR_accept, l, 0, 0);
  CHECK(a >= 0);
  CHECK(write(int(c), "ping", 4) == 4);
  char buf[8];
  CHECK(read(int(a), buf, sizeof(buf)) == 4);
  CHECK(write(int(a), "pong", 4) == 4);
  CHECK(read(int(c), buf, sizeof(buf)) == 4);
  close(int(c));
  CHECK(read(int(a), buf, sizeof(buf)) == 0);
  close(int(a));
  close(int(l));
  timespec32 t = {0, 200 * 1000 * 1000};
  zu_syscall(NR_nanosleep, long(&t), 0);
}

struct genl_msg : msg {
  genl_msg(u16 family, u8 cmd, u16 flags) : msg(family, u16(NLM_F_REQUEST | flags)) {
    u8 g[4] = {cmd, 1, 0, 0};
    put(g, 4);
  }
};

alignas(4) u8 reply[8192];

// Sends m and reads the first answer: the error of an NLMSG_ERROR (0 for an
// acknowledgement) or 1 for a data message, left in reply.
long transact(long fd, genl_msg &m) {
  if (send(fd, m.buf, m.len) != long(m.len))
    return -1000;
  long n = recv(fd, reply, sizeof(reply));
  if (n < 16)
    return -1001;
  auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  if (h->nlmsg_type == NLMSG_ERROR)
    return error_of(h);
  return 1;
}

const nlattr *reply_attr(u16 type) {
  auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  return find_attr(reply + 20, long(h->nlmsg_len) - 20, type);
}

void fastopen_key() {
  const char *path = "/proc/sys/net/ipv4/tcp_fastopen_key";
  long fd = open(path, O_WRONLY);
  CHECK(fd >= 0);
  CHECK(write(int(fd), "1-a2-b3c-DEADBEEF\n", 18) == 18);
  close(int(fd));
  char text[64] = {};
  fd = open(path, O_RDONLY);
  CHECK(read(int(fd), text, sizeof(text) - 1) == 36);
  close(int(fd));
  CHECK(strcmp(text, "00000001-000000a2-00000b3c-deadbeef\n") == 0);
  fd = open(path, O_WRONLY);
  CHECK(write(int(fd), "not-a-key", 9) == -EINVAL);
  close(int(fd));
  // The handler takes 41 bytes of a write: padded past them, a key loses
  // its last group and is refused.
  fd = open(path, O_WRONLY);
  CHECK(write(int(fd), "00000000000000000001-00000000000000000002-3-4\n", 46) == -EINVAL);
  close(int(fd));
}

struct pollfd {
  int fd;
  short events, revents;
};

short poll_now(long fd, int ms = 0) {
  pollfd p = {int(fd), short(POLLIN | POLLOUT), 0};
  zu_syscall(NR_poll, long(&p), 1, ms);
  return p.revents;
}
long tcp_socket() { return zu_syscall(NR_socket, AF_INET, SOCK_STREAM, 0); }
long set_tcp(long fd, int name, int v) { return zu_syscall(NR_setsockopt, fd, IPPROTO_TCP, name, long(&v), 4); }
int get_tcp(long fd, int name) {
  int v = -1, len = 4;
  long err = zu_syscall(NR_getsockopt, fd, IPPROTO_TCP, name, long(&v), long(&len));
  return err ? int(err) : v;
}
// The connection information: state (byte 0), options (byte 5) and, for
// a listener, the accept queue's length (the word at 24).
struct tcp_info_head {
  u8 state, ca_state, retransmits, probes, backoff, options, wscale, flags;
  u32 rto, ato, snd_mss, rcv_mss, unacked;
  u8 rest[80];
};
tcp_info_head tcp_info(long fd) {
  tcp_info_head i{};
  int len = sizeof(i);
  CHECK(zu_syscall(NR_getsockopt, fd, IPPROTO_TCP, TCP_INFO, long(&i), long(&len)) == 0);
  return i;
}
long tcp_send(long fd, const char *data, size_t n, int flags = 0) {
  return zu_syscall(NR_sendto, fd, long(data), long(n), flags, 0, 0);
}
long connect_lo(long fd, u16 port) {
  sin_t s = {AF_INET, port, LOOPBACK, {}};
  return zu_syscall(NR_connect, fd, long(&s), sizeof(s));
}
long listen_lo(u16 port, int backlog) {
  long l = tcp_socket();
  sin_t s = {AF_INET, port, LOOPBACK, {}};
  CHECK(zu_syscall(NR_bind, l, long(&s), sizeof(s)) == 0);
  CHECK(zu_syscall(NR_listen, l, backlog) == 0);
  return l;
}
long fastopen_client() {
  long c = tcp_socket();
  CHECK(get_tcp(c, TCP_FASTOPEN_CONNECT) == 0);
  CHECK(set_tcp(c, TCP_FASTOPEN_CONNECT, 1) == 0);
  CHECK(get_tcp(c, TCP_FASTOPEN_CONNECT) == 1);
  return c;
}
// Accepts one connection on l and reads its first n bytes into buf.
bool accept_read(long l, char *buf, int n) {
  if (!(poll_now(l, 5000) & POLLIN))
    return false;
  long a = zu_syscall(NR_accept, l, 0, 0);
  if (a < 0)
    return false;
  bool ok = (poll_now(a, 5000) & POLLIN) && read(int(a), buf, size_t(n)) == n;
  close(int(a));
  return ok;
}
void write_setting(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  CHECK(fd >= 0 && write(int(fd), text, strlen(text)) == long(strlen(text)));
  close(int(fd));
}

// The cache for 127.0.0.1 must be empty on entry (no cookie cached).
void fastopen_connect(long nl, u16 fam) {
  const char *setting = "/proc/sys/net/ipv4/tcp_fastopen";
  char old[16] = {};
  long fd = open(setting, O_RDONLY);
  CHECK(fd >= 0 && read(int(fd), old, sizeof(old) - 1) > 0);
  close(int(fd));
  write_setting(setting, "3");
  long l = listen_lo(7101, 4);
  CHECK(set_tcp(l, TCP_FASTOPEN, 4) == 0);

  // A listener whose accept queue is full drops every SYN: a connect to it
  // stays in SYN_SENT with its SYN (asking for a cookie) unanswered, and
  // poll must not call that socket writable.
  long full = listen_lo(7102, 1);
  long plain[2];
  for (long &p : plain) {
    p = tcp_socket();
    CHECK(connect_lo(p, 7102) == 0);
  }
  for (int i = 0; i < 50 && tcp_info(full).unacked < 2; i++)
    poll_now(full, 100);
  CHECK(tcp_info(full).unacked == 2);
  long waiting = fastopen_client();
  CHECK(zu_syscall(NR_fcntl, waiting, F_SETFL, O_NONBLOCK) == 0);
  CHECK(connect_lo(waiting, 7102) == -EINPROGRESS);
  CHECK(tcp_info(waiting).state == TCP_SYN_SENT);
  CHECK(!(poll_now(waiting) & POLLOUT));
  close(int(waiting));
  for (long p : plain)
    close(int(p));
  close(int(full));

  // No cookie: connect asks for one and returns connected; the first send
  // is an ordinary one, and the option stays set.
  long c = fastopen_client();
  CHECK(connect_lo(c, 7101) == 0);
  CHECK(tcp_send(c, "hello", 5) == 5);
  char buf[8] = {};
  CHECK(accept_read(l, buf, 5) && same(buf, "hello", 5));
  CHECK(!(tcp_info(c).options & TCPI_OPT_SYN_DATA));
  CHECK(get_tcp(c, TCP_FASTOPEN_CONNECT) == 1);
  close(int(c));

  genl_msg get(fam, CMD_GET, 0);
  get.attr_u32(ATTR_DST_IPV4, LOOPBACK);
  CHECK(transact(nl, get) == 1);
  const nlattr *cookie = reply_attr(ATTR_FOPEN_COOKIE);
  CHECK(cookie && cookie->nla_len == 4 + 8);

  // With the cookie: connect returns at once with no SYN sent, poll calls
  // the socket writable, and the first send's data ride in the SYN.
  c = fastopen_client();
  CHECK(connect_lo(c, 7101) == 0);
  CHECK(tcp_info(c).state == TCP_SYN_SENT);
  CHECK(poll_now(c) & POLLOUT);
  CHECK(tcp_send(c, "world", 5) == 5);
  CHECK(accept_read(l, buf, 5) && same(buf, "world", 5));
  CHECK(tcp_info(c).options & TCPI_OPT_SYN_DATA);
  CHECK(get_tcp(c, TCP_FASTOPEN_CONNECT) == 1);
  close(int(c));

  // The option set and no connect: sendto with MSG_FASTOPEN and the
  // address makes the connection, once, and its SYN carries the data.
  c = fastopen_client();
  sin_t to = {AF_INET, 7101, LOOPBACK, {}};
  CHECK(zu_syscall(NR_sendto, c, long("again"), 5, MSG_FASTOPEN, long(&to), sizeof(to)) == 5);
  CHECK(poll_now(l, 5000) & POLLIN);
  long a = zu_syscall(NR_accept, l, 0, 0);
  CHECK(a >= 0);
  char got[16] = {};
  CHECK((poll_now(a, 5000) & POLLIN) && read(int(a), got, sizeof(got)) == 5 && same(got, "again", 5));
  CHECK(tcp_info(c).options & TCPI_OPT_SYN_DATA);
  CHECK(write(int(a), "back", 4) == 4);
  CHECK((poll_now(c, 5000) & POLLIN) && read(int(c), got, sizeof(got)) == 4 && same(got, "back", 4));
  CHECK(tcp_info(c).state == TCP_ESTABLISHED);
  CHECK(zu_syscall(NR_sendto, c, long("x"), 1, MSG_FASTOPEN, long(&to), sizeof(to)) == -EISCONN);
  CHECK(tcp_send(c, "more", 4) == 4);
  CHECK((poll_now(a, 5000) & POLLIN) && read(int(a), got, sizeof(got)) == 4 && same(got, "more", 4));
  close(int(c));
  CHECK((poll_now(a, 5000) & POLLIN) && read(int(a), got, sizeof(got)) == 0);
  close(int(a));
  CHECK(zu_syscall(NR_fcntl, l, F_SETFL, O_NONBLOCK) == 0);
  CHECK(zu_syscall(NR_accept, l, 0, 0) == -EAGAIN);

  // The option alone connects nothing: a send before any connect is
  // refused as on every unconnected socket.
  c = fastopen_client();
  CHECK(tcp_send(c, "x", 1, MSG_NOSIGNAL) == -EPIPE);
  close(int(c));

  close(int(l));
  write_setting(setting, old);
}

u16 resolve(long fd) {
  genl_msg m(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
  m.attr_str(CTRL_ATTR_FAMILY_NAME, "tcp_metrics");
  if (transact(fd, m) != 1)
    return 0;
  const nlattr *id = reply_attr(CTRL_ATTR_FAMILY_ID);
  return id ? *static_cast<const u16 *>(attr_data(id)) : 0;
}

// A GET of the loopback entry naming a source address of len bytes (its
// first four 127.0.0.1, or 10.0.0.1 when other): under 4 bytes EINVAL, from
// 4 on the first four select (1: the entry's reply). The rows that fail.
int source_rows(long fd, u16 fam) {
  struct row {
    u16 len;
    bool other;
    long want;
  };
  static const row rows[] = {{0, false, -EINVAL}, {1, false, -EINVAL}, {3, false, -EINVAL}, {4, false, 1},
                             {8, false, 1},       {64, false, 1},      {4, true, -ESRCH}};
  int failed = 0;
  for (const row &r : rows) {
    u32 words[16] = {r.other ? 0x0a000001u : LOOPBACK};
    genl_msg get(fam, CMD_GET, 0);
    get.attr_u32(ATTR_DST_IPV4, LOOPBACK);
    get.attr(ATTR_SRC_IPV4, words, r.len);
    long got = transact(fd, get);
    if (got != r.want) {
      printf("tcp_metrics: FAILED: source address of %u bytes (uid %ld): %ld, not %ld\n", r.len,
             zu_syscall(NR_getuid), got, r.want);
      failed++;
    }
  }
  return failed;
}

}  // namespace

int main(int, char **, char **) {
  lo_up();
  long fd = socket(NETLINK_GENERIC);
  CHECK(fd >= 0);
  CHECK(bind(fd, 0, 0) == 0);
  u16 fam = resolve(fd);
  CHECK(fam != 0);
  if (!fam)
    return 1;

  one_connection(7100);

  genl_msg get(fam, CMD_GET, 0);
  get.attr_u32(ATTR_DST_IPV4, LOOPBACK);
  CHECK(transact(fd, get) == 1);
  const nlattr *dst = reply_attr(ATTR_DST_IPV4), *src = reply_attr(ATTR_SRC_IPV4), *vals = reply_attr(ATTR_VALUES);
  CHECK(dst && attr_u32(dst) == LOOPBACK);
  CHECK(src && attr_u32(src) == LOOPBACK);
  CHECK(vals != nullptr);
  if (vals) {
    const nlattr *us = find_attr(attr_data(vals), vals->nla_len - 4, VAL_RTT_US);
    const nlattr *ms = find_attr(attr_data(vals), vals->nla_len - 4, VAL_RTT_MS);
    CHECK(us && attr_u32(us) > 0);
    CHECK(ms && attr_u32(ms) == (attr_u32(us) / 1000 ? attr_u32(us) / 1000 : 1));
    if (us)
      printf("tcp_metrics: rtt_us %u\n", attr_u32(us));
  }

  // A dump lists the entry, then ends.
  genl_msg dump(fam, CMD_GET, NLM_F_DUMP);
  CHECK(send(fd, dump.buf, dump.len) == long(dump.len));
  bool listed = false, done = false;
  for (int i = 0; i < 8 && !done; i++) {
    long n = recv(fd, reply, sizeof(reply));
    CHECK(n >= 16);
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(reply + off);
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
      } else if (h->nlmsg_type == fam) {
        const nlattr *a = find_attr(reply + off + 20, long(h->nlmsg_len) - 20, ATTR_DST_IPV4);
        listed |= a && attr_u32(a) == LOOPBACK;
      }
      if (h->nlmsg_len < 16)
        break;
      off += align4(h->nlmsg_len);
    }
  }
  CHECK(listed && done);

  failures += source_rows(fd, fam);
  long child = fork();
  if (child == 0) {
    long ufd = socket(NETLINK_GENERIC);
    int failed = zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0 ? source_rows(ufd, fam) : 100;
    zu_syscall(NR_exit_group, failed);
  }
  int status = -1;
  CHECK(child > 0 && wait4(child, &status, 0) == child && exited(status) && exit_code(status) == 0);

  genl_msg bad6(fam, CMD_GET, 0);
  u8 short6[15] = {0x20, 0x01, 0x0d, 0xb8};
  bad6.attr(ATTR_DST_IPV6, short6, sizeof(short6));
  CHECK(transact(fd, bad6) == -EINVAL);
  genl_msg bad6del(fam, CMD_DEL, NLM_F_ACK);
  bad6del.attr(ATTR_DST_IPV6, short6, sizeof(short6));
  CHECK(transact(fd, bad6del) == -EINVAL);
  genl_msg none(fam, CMD_GET, 0);
  CHECK(transact(fd, none) == -EAFNOSUPPORT);

  genl_msg flush(fam, CMD_DEL, NLM_F_ACK);
  CHECK(transact(fd, flush) == 0);
  genl_msg again(fam, CMD_GET, 0);
  again.attr_u32(ATTR_DST_IPV4, LOOPBACK);
  CHECK(transact(fd, again) == -ESRCH);
  genl_msg del_again(fam, CMD_DEL, NLM_F_ACK);
  del_again.attr_u32(ATTR_DST_IPV4, LOOPBACK);
  CHECK(transact(fd, del_again) == -ESRCH);

  fastopen_connect(fd, fam);
  close(int(fd));
  fastopen_key();
  printf("tcp_metrics: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
