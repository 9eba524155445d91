// Local sockets from user mode: names (automatic, abstract, file-system),
// connecting and accepting, datagram association, the data paths of the
// three types, passing files and credentials, the collector of sockets that
// only reach each other (at a release, and by senders past 16000 references
// in flight),
// /proc/net/unix and net.unix.max_dgram_qlen, and the socket-layer calls on
// this family. Prints the "unix bench:" figures.
#include <zu.h>

using namespace zu;

extern "C" void *memcpy(void *d, const void *s, zu::size_t n);

namespace {

constexpr int AF_UNIX = 1, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5;
constexpr int SOCK_NONBLOCK = 0x80, SOCK_CLOEXEC = 0x80000;
constexpr int MSG_PEEK = 2, MSG_CTRUNC = 8, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_CMSG_CLOEXEC = 0x40000000;
constexpr int SOL_SOCKET = 0xffff, SCM_RIGHTS = 1, SCM_CREDENTIALS = 2, SCM_MAX_FD = 253;
constexpr int SO_PASSCRED = 17, SO_PEEK_OFF = 42, SO_SNDBUF = 0x1001, SO_ERROR = 0x1007, SO_TYPE = 0x1008;
constexpr short POLLIN = 1, POLLOUT = 4, POLLHUP = 0x10, POLLWRBAND = 0x100;
constexpr int WNOHANG = 1, O_NONBLOCK = 0x80, F_GETFD = 1, F_SETFL = 4, RLIMIT_NOFILE = 5;

int failures;
void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("unix_sockets: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

struct sockaddr_un {
  u16 family;
  char path[108];
};

struct ucred {
  int pid;
  u32 uid, gid;
};

struct pollfd {
  int fd;
  short events, revents;
};

bool same(const void *a, const void *b, size_t n) {
  auto *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i])
      return false;
  return true;
}

long sock(int type) { return zu_syscall(NR_socket, AF_UNIX, type, 0); }
long bind_to(long fd, const void *a, int len) { return zu_syscall(NR_bind, fd, long(a), len); }
long connect_to(long fd, const void *a, int len) { return zu_syscall(NR_connect, fd, long(a), len); }
long listen_on(long fd, int backlog) { return zu_syscall(NR_listen, fd, backlog); }
long accept_on(long fd) { return zu_syscall(NR_accept4, fd, 0, 0, 0); }
long pair(int type, int sv[2]) { return zu_syscall(NR_socketpair, AF_UNIX, type, 0, long(sv)); }
long sockname(long fd, sockaddr_un *a, int *len, bool peer = false) {
  *len = sizeof(*a);
  return zu_syscall(peer ? NR_getpeername : NR_getsockname, fd, long(a), long(len));
}
long send_to(long fd, const void *buf, size_t n, int flags, const void *a = nullptr, int alen = 0) {
  return zu_syscall(NR_sendto, fd, long(buf), long(n), flags, long(a), alen);
}
long recv_from(long fd, void *buf, size_t n, int flags) { return zu_syscall(NR_recvfrom, fd, long(buf), long(n), flags, 0, 0); }
long setopt(long fd, int name, int v) { return zu_syscall(NR_setsockopt, fd, SOL_SOCKET, name, long(&v), sizeof(v)); }
int getopt(long fd, int name) {
  int v = -1, len = sizeof(v);
  long r = zu_syscall(NR_getsockopt, fd, SOL_SOCKET, name, long(&v), long(&len));
  return r ? int(r) : v;
}
long poll1(long fd, short events, int ms) {
  pollfd p = {int(fd), events, 0};
  long r = zu_syscall(NR_poll, long(&p), 1, ms);
  return r < 0 ? r : p.revents;
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}
int reap(long pid) {
  int status = 0;
  if (wait4(pid, &status, 0) != pid || !exited(status))
    return -1;
  return exit_code(status);
}

// An abstract address of n name bytes (after the leading zero).
int abstract(sockaddr_un *a, const char *name, int n) {
  a->family = AF_UNIX;
  a->path[0] = 0;
  for (int i = 0; i < n; i++)
    a->path[1 + i] = name[i];
  return 2 + 1 + n;
}
int fs_name(sockaddr_un *a, const char *path) {
  a->family = AF_UNIX;
  size_t n = strlen(path);
  for (size_t i = 0; i <= n; i++)
    a->path[i] = path[i];
  return int(2 + n + 1);
}
// The mode of path's node (statx), or 0 when there is none.
unsigned file_mode(const char *path) {
  u8 stx[256];
  if (zu_syscall(NR_statx, -100, long(path), 0x100, 0x7ff, long(stx)) < 0)  // AT_FDCWD, AT_SYMLINK_NOFOLLOW
    return 0;
  return *reinterpret_cast<u16 *>(stx + 28);
}

// Sends one byte with the control message built by the caller.
long send_control(long fd, const void *control, size_t clen, const char *data = "x", size_t n = 1) {
  iovec iov = {const_cast<char *>(data), n};
  msghdr_t m = {nullptr, 0, &iov, 1, const_cast<void *>(control), clen, 0};
  return zu_syscall(NR_sendmsg, fd, long(&m), 0);
}
long send_fds(long sfd, const int *fds, int n, const char *data = "x", size_t len = 1) {
  alignas(4) static char buf[sizeof(cmsghdr_t) + SCM_MAX_FD * sizeof(int)];
  auto *c = reinterpret_cast<cmsghdr_t *>(buf);
  c->len = u32(sizeof(cmsghdr_t) + n * sizeof(int));
  c->level = SOL_SOCKET;
  c->type = SCM_RIGHTS;
  memcpy(buf + sizeof(cmsghdr_t), fds, n * sizeof(int));
  return send_control(sfd, buf, c->len, data, len);
}
long send_creds(long sfd, int pid, const char *data, size_t n) {
  alignas(4) char buf[sizeof(cmsghdr_t) + sizeof(ucred)];
  auto *c = reinterpret_cast<cmsghdr_t *>(buf);
  c->len = sizeof(buf);
  c->level = SOL_SOCKET;
  c->type = SCM_CREDENTIALS;
  ucred u = {pid, 0, 0};
  memcpy(buf + sizeof(cmsghdr_t), &u, sizeof(u));
  return send_control(sfd, buf, sizeof(buf), data, n);
}
// Receives into data; the control buffer (if any) comes back in control.
long recv_msg(long fd, void *data, size_t n, void *control, size_t clen, unsigned *flags, int rflags = 0) {
  iovec iov = {data, n};
  msghdr_t m = {nullptr, 0, &iov, 1, control, clen, 0};
  long r = zu_syscall(NR_recvmsg, fd, long(&m), rflags);
  if (flags)
    *flags = m.flags;
  return r;
}
// The first descriptor of a received SCM_RIGHTS message, or -1.
int received_fd(const char *control) {
  auto *c = reinterpret_cast<const cmsghdr_t *>(control);
  if (c->level != SOL_SOCKET || c->type != SCM_RIGHTS || c->len < sizeof(cmsghdr_t) + sizeof(int))
    return -1;
  int fd;
  memcpy(&fd, control + sizeof(cmsghdr_t), sizeof(fd));
  return fd;
}

// The socket inode of a descriptor, from its /proc/self/fd link.
unsigned long sock_ino(long fd) {
  char path[32], link[64] = {};
  snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
  long n = zu_syscall(NR_readlink, long(path), long(link), sizeof(link) - 1);
  if (n < 9 || strncmp(link, "socket:[", 8))
    return 0;
  unsigned long ino = 0;
  for (long i = 8; i < n && link[i] != ']'; i++)
    ino = ino * 10 + u32(link[i] - '0');
  return ino;
}

char listing[8192];
long read_listing() {
  long fd = open("/proc/net/unix", O_RDONLY);
  if (fd < 0)
    return fd;
  long got = 0, r;
  while ((r = read(int(fd), listing + got, sizeof(listing) - 1 - got)) > 0)
    got += r;
  close(int(fd));
  listing[got] = 0;
  return got;
}
// The listing's line after "%pK: " for the socket with this inode (the
// refcount field on), copied to out; false when there is none.
bool line_of(unsigned long ino, char *out, size_t n) {
  if (read_listing() <= 0)
    return false;
  for (char *l = listing; *l;) {
    char *end = l;
    while (*end && *end != '\n')
      end++;
    // Fields: Num RefCount Protocol Flags Type St Inode [Path].
    char *p = l;
    int field = 0;
    unsigned long v = 0;
    for (char *q = l; q < end && field <= 6; q++) {
      if (*q == ' ') {
        while (q + 1 < end && q[1] == ' ')
          q++;
        field++;
        if (field == 1)
          p = q + 1;
        continue;
      }
      if (field == 6)
        v = v * 10 + u32(*q - '0');
    }
    if (field >= 6 && v == ino && ino) {
      size_t len = size_t(end - p) < n - 1 ? size_t(end - p) : n - 1;
      memcpy(out, p, len);
      out[len] = 0;
      return true;
    }
    l = *end ? end + 1 : end;
  }
  return false;
}
bool listed(long fd_ino) {
  char l[128];
  return line_of(static_cast<unsigned long>(fd_ino), l, sizeof(l));
}

long write_setting(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

// ---- /proc/net/unix before any socket exists ------------------------------------------

void empty_listing() {
  CHECK(read_listing() > 0);
  CHECK(!strcmp(listing, "Num       RefCount Protocol Flags    Type St Inode Path\n"));
}

// ---- Names ----------------------------------------------------------------------------

void names() {
  // Automatic names: a zero byte and five hex digits, counting up.
  sockaddr_un a, b;
  int alen, blen;
  long s1 = sock(SOCK_DGRAM), s2 = sock(SOCK_DGRAM);
  u16 fam = AF_UNIX;
  CHECK(bind_to(s1, &fam, 2) == 0 && bind_to(s2, &fam, 2) == 0);
  CHECK(sockname(s1, &a, &alen) == 0 && alen == 8 && a.path[0] == 0);
  CHECK(sockname(s2, &b, &blen) == 0 && blen == 8);
  auto hex = [](const char *p) {
    unsigned long v = 0;
    for (int i = 0; i < 5; i++) {
      char c = p[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        return -1l;
      v = v * 16 + u32(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return long(v);
  };
  long n1 = hex(a.path + 1), n2 = hex(b.path + 1);
  CHECK(n1 >= 0 && n2 == ((n1 + 1) & 0xfffff));
  // The automatic name is listed as "@" and the five digits.
  char l[128], want[16];
  snprintf(want, sizeof(want), " @%c%c%c%c%c", a.path[1], a.path[2], a.path[3], a.path[4], a.path[5]);
  CHECK(line_of(sock_ino(s1), l, sizeof(l)) && !strcmp(l + strlen(l) - 7, want));
  close(int(s1));
  close(int(s2));

  // One abstract name for two types; the same type twice is refused.
  sockaddr_un ab;
  int ablen = abstract(&ab, "zu-abs", 6);
  long d = sock(SOCK_DGRAM), st = sock(SOCK_STREAM), d2 = sock(SOCK_DGRAM);
  CHECK(bind_to(d, &ab, ablen) == 0);
  CHECK(bind_to(st, &ab, ablen) == 0);
  CHECK(bind_to(d2, &ab, ablen) == -EADDRINUSE);
  close(int(st));
  // A stream connect finds only stream names: the datagram socket is not
  // found under the abstract name, and is the wrong type under a path.
  long c = sock(SOCK_STREAM);
  CHECK(connect_to(c, &ab, ablen) == -ECONNREFUSED);
  sockaddr_un fsn;
  int fslen = fs_name(&fsn, "/tmp/zu-unix-dgram");
  zu_syscall(NR_unlink, long("/tmp/zu-unix-dgram"));
  CHECK(bind_to(d2, &fsn, fslen) == 0);
  CHECK(connect_to(c, &fsn, fslen) == -EPROTOTYPE);
  // Rebinding a bound socket fails, and the socket node it made stays.
  sockaddr_un other;
  int olen = fs_name(&other, "/tmp/zu-unix-rebind");
  zu_syscall(NR_unlink, long("/tmp/zu-unix-rebind"));
  CHECK(bind_to(d2, &other, olen) == -EINVAL);
  CHECK(file_mode("/tmp/zu-unix-rebind") >> 12 == 0xC);  // S_IFSOCK
  CHECK(zu_syscall(NR_unlink, long("/tmp/zu-unix-rebind")) == 0);
  // An existing path is in use, and stays what it was.
  long f = open("/tmp/zu-unix-file", 0x100 | O_WRONLY, 0644);  // O_CREAT
  CHECK(f >= 0 && write(int(f), "keep", 4) == 4);
  close(int(f));
  int flen = fs_name(&other, "/tmp/zu-unix-file");
  long s = sock(SOCK_STREAM);
  CHECK(bind_to(s, &other, flen) == -EADDRINUSE);
  char buf[8] = {};
  f = open("/tmp/zu-unix-file", O_RDONLY);
  CHECK(f >= 0 && read(int(f), buf, sizeof(buf)) == 4 && same(buf, "keep", 4));
  close(int(f));
  // The node of a file-system name opens as a path through the ioctl; an
  // abstract name has none.
  long pfd = zu_syscall(NR_ioctl, d2, IOCTL_UNIX_FILE, 0);
  CHECK(pfd >= 0 && zu_syscall(NR_fcntl, pfd, F_GETFD) == 1);
  close(int(pfd));
  CHECK(zu_syscall(NR_ioctl, d, IOCTL_UNIX_FILE, 0) == -ENOENT);
  zu_syscall(NR_unlink, long("/tmp/zu-unix-file"));
  zu_syscall(NR_unlink, long("/tmp/zu-unix-dgram"));

  // A path of all 108 bytes without a terminator is accepted and reported
  // with one: 2 + 108 + 1.
  zu_syscall(NR_mkdir, long("/tmp/zu-unix-long"), 0755);
  sockaddr_un lp;
  lp.family = AF_UNIX;
  const char *dir = "/tmp/zu-unix-long/";
  for (int i = 0; i < 108; i++)
    lp.path[i] = i < 18 ? dir[i] : 'n';
  long ls = sock(SOCK_STREAM);
  CHECK(bind_to(ls, &lp, 110) == 0);
  sockaddr_un got;
  int glen;
  CHECK(sockname(ls, &got, &glen) == 0 && glen == 111 && same(got.path, lp.path, 108));
  char path[109];
  memcpy(path, lp.path, 108);
  path[108] = 0;
  zu_syscall(NR_unlink, long(path));
  zu_syscall(4040 /* rmdir */, long("/tmp/zu-unix-long"));

  // Bad addresses.
  CHECK(bind_to(s, &fam, 1) == -EINVAL);
  u16 inet = 2;
  CHECK(bind_to(s, &inet, 2) == -EINVAL);
  long closing1[] = {d, d2, c, s, ls};
  for (long x : closing1)
    close(int(x));
}

// ---- Connection -------------------------------------------------------------------------

void connection() {
  // Only a listener that still reads takes connections, under either kind
  // of name, for both connection types.
  enum Server { BOUND, LISTENING, LISTENING_SHUT_READ };
  struct {
    int type;
    bool path;
    Server server;
    long result;
  } table[] = {
      {SOCK_STREAM, false, BOUND, -ECONNREFUSED},        {SOCK_STREAM, true, BOUND, -ECONNREFUSED},
      {SOCK_STREAM, false, LISTENING, 0},                {SOCK_STREAM, true, LISTENING, 0},
      {SOCK_STREAM, false, LISTENING_SHUT_READ, -ECONNREFUSED},
      {SOCK_SEQPACKET, false, BOUND, -ECONNREFUSED},     {SOCK_SEQPACKET, true, BOUND, -ECONNREFUSED},
      {SOCK_SEQPACKET, false, LISTENING, 0},             {SOCK_SEQPACKET, true, LISTENING, 0},
      {SOCK_SEQPACKET, true, LISTENING_SHUT_READ, -ECONNREFUSED},
  };
  for (const auto &t : table) {
    sockaddr_un name;
    int nlen = t.path ? fs_name(&name, "/tmp/zu-unix-srv") : abstract(&name, "zu-srv", 6);
    long s = sock(t.type), c = sock(t.type);
    CHECK(bind_to(s, &name, nlen) == 0);
    if (t.server != BOUND)
      CHECK(listen_on(s, 4) == 0);
    if (t.server == LISTENING_SHUT_READ)
      CHECK(zu_syscall(NR_shutdown, s, 0) == 0);
    long r = connect_to(c, &name, nlen);
    if (r != t.result)
      printf("unix_sockets: connect to type %d %s server %d: %ld\n", t.type, t.path ? "path" : "abstract",
             int(t.server), r);
    CHECK(r == t.result);
    close(int(c));
    close(int(s));
    if (t.path)
      zu_syscall(NR_unlink, long("/tmp/zu-unix-srv"));
  }

  sockaddr_un srv;
  int slen = abstract(&srv, "zu-listen", 9);
  long l = sock(SOCK_STREAM);
  CHECK(bind_to(l, &srv, slen) == 0 && listen_on(l, 1) == 0);
  // Connected before accept; the listener's name on both ends.
  long c1 = sock(SOCK_STREAM);
  CHECK(connect_to(c1, &srv, slen) == 0);
  sockaddr_un n;
  int nlen;
  CHECK(sockname(c1, &n, &nlen, true) == 0 && nlen == slen && same(&n, &srv, size_t(slen)));
  long c2 = sock(SOCK_STREAM | SOCK_NONBLOCK);
  CHECK(connect_to(c2, &srv, slen) == 0);
  // The backlog of 1 holds two; a third waits, or fails without blocking.
  long c3 = sock(SOCK_STREAM | SOCK_NONBLOCK);
  CHECK(connect_to(c3, &srv, slen) == -EAGAIN);
  long pid = fork();
  if (pid == 0) {
    long c = sock(SOCK_STREAM);
    exit(connect_to(c, &srv, slen) == 0 ? 0 : 1);
  }
  sleep_ms(50);
  int status = 0;
  CHECK(wait4(pid, &status, WNOHANG) == 0);  // still blocked
  long a1 = accept_on(l);
  CHECK(a1 >= 0);
  CHECK(sockname(a1, &n, &nlen) == 0 && nlen == slen && same(&n, &srv, size_t(slen)));
  CHECK(reap(pid) == 0);
  // Full again (c2 and the child's connection); a larger backlog lets the
  // next waiter in.
  pid = fork();
  if (pid == 0) {
    long c = sock(SOCK_STREAM);
    exit(connect_to(c, &srv, slen) == 0 ? 0 : 1);
  }
  sleep_ms(50);
  CHECK(wait4(pid, &status, WNOHANG) == 0);
  CHECK(listen_on(l, 4) == 0);
  CHECK(reap(pid) == 0);
  CHECK(send_to(c1, "hi", 2, 0) == 2);
  char buf[4];
  CHECK(recv_from(a1, buf, sizeof(buf), 0) == 2 && same(buf, "hi", 2));
  // Closing the listener resets the clients it never accepted.
  close(int(l));
  CHECK(recv_from(c2, buf, sizeof(buf), 0) == -ECONNRESET);
  // The accepted connection lives on.
  CHECK(send_to(a1, "ok", 2, 0) == 2 && recv_from(c1, buf, 2, 0) == 2);
  long closing2[] = {c1, c2, c3, a1};
  for (long x : closing2)
    close(int(x));

  // Datagram association: a receiver associated elsewhere refuses.
  int ab[2];
  CHECK(pair(SOCK_DGRAM, ab) == 0);
  sockaddr_un an;
  int anlen = abstract(&an, "zu-a", 4);
  CHECK(bind_to(ab[0], &an, anlen) == 0);
  long x = sock(SOCK_DGRAM);
  CHECK(connect_to(x, &an, anlen) == -EPERM);
  // Family 0 dissolves the association, drops what was queued and resets
  // the old peer that was associated back.
  CHECK(send_to(ab[1], "q", 1, 0) == 1);
  u16 unspec = 0;
  CHECK(connect_to(ab[0], &unspec, 2) == 0);
  CHECK(recv_from(ab[0], buf, 1, MSG_DONTWAIT) == -EAGAIN);
  CHECK(getopt(ab[1], SO_ERROR) == ECONNRESET);
  CHECK(connect_to(x, &an, anlen) == 0);  // no longer associated
  close(ab[0]);
  close(ab[1]);
  close(int(x));
}

// ---- Data -------------------------------------------------------------------------------

void data() {
  // Eleven datagrams queue on an unconnected receiver; the twelfth waits.
  sockaddr_un rn;
  int rlen = abstract(&rn, "zu-recv", 7);
  long r = sock(SOCK_DGRAM), s = sock(SOCK_DGRAM);
  CHECK(bind_to(r, &rn, rlen) == 0);
  int sent = 0;
  while (sent < 20 && send_to(s, "d", 1, MSG_DONTWAIT, &rn, rlen) == 1)
    sent++;
  CHECK(sent == 11);
  CHECK(send_to(s, "d", 1, MSG_DONTWAIT, &rn, rlen) == -EAGAIN);
  // A blocking twelfth waits until the receiver takes one.
  long pid = fork();
  if (pid == 0)
    exit(send_to(s, "d", 1, 0, &rn, rlen) == 1 ? 0 : 1);
  sleep_ms(50);
  int status = 0;
  CHECK(wait4(pid, &status, WNOHANG) == 0);
  char one;
  CHECK(recv_from(r, &one, 1, 0) == 1);
  CHECK(reap(pid) == 0);
  // A sender associated with the receiver that got EAGAIN is woken in poll
  // when the receiver takes one.
  CHECK(connect_to(s, &rn, rlen) == 0);
  CHECK(send_to(s, "d", 1, MSG_DONTWAIT) == -EAGAIN);
  CHECK((poll1(s, POLLOUT, 0) & POLLOUT) == 0);
  pid = fork();
  if (pid == 0) {
    sleep_ms(30);
    char c;
    exit(recv_from(r, &c, 1, 0) == 1 ? 0 : 1);
  }
  CHECK((poll1(s, POLLOUT, 5000) & POLLOUT) != 0);
  CHECK(reap(pid) == 0);
  CHECK(send_to(s, "d", 1, MSG_DONTWAIT) == 1);
  close(int(r));
  close(int(s));
  // An associated pair has no queue limit.
  int dp[2];
  CHECK(pair(SOCK_DGRAM, dp) == 0);
  // A datagram pair is listed closed (01) and still carries data.
  char l[128];
  CHECK(line_of(sock_ino(dp[0]), l, sizeof(l)) && !strncmp(l + 18, "00000000 0001 01 ", 17));
  for (sent = 0; sent < 30 && send_to(dp[0], "p", 1, MSG_DONTWAIT) == 1;)
    sent++;
  CHECK(sent == 30);

  // A short buffer cuts a datagram and says so; MSG_TRUNC gives its length.
  char big[100], buf[100];
  for (int i = 0; i < 100; i++)
    big[i] = char(i);
  CHECK(pair(SOCK_DGRAM, dp) == 0);
  CHECK(send_to(dp[0], big, 100, 0) == 100 && send_to(dp[0], big, 100, 0) == 100);
  unsigned flags = 0;
  CHECK(recv_msg(dp[1], buf, 10, nullptr, 0, &flags) == 10 && (flags & MSG_TRUNC) && same(buf, big, 10));
  CHECK(recv_msg(dp[1], buf, 10, nullptr, 0, &flags, MSG_TRUNC) == 100);
  // A datagram larger than the send buffer allows is refused at once.
  int sndbuf = getopt(dp[0], SO_SNDBUF);
  static char huge[300000];
  CHECK(sndbuf > 32 && sndbuf - 31 <= int(sizeof(huge)));
  CHECK(send_to(dp[0], huge, size_t(sndbuf - 31), 0) == -EMSGSIZE);
  // A large datagram (page fragments beyond the linear part) arrives whole.
  for (int i = 0; i < 40000; i++)
    huge[i] = char(i * 7);
  CHECK(send_to(dp[0], huge, 40000, 0) == 40000);
  static char back[40000];
  CHECK(recv_from(dp[1], back, sizeof(back), 0) == 40000 && same(back, huge, 40000));
  close(dp[0]);
  // A datagram read on an empty queue is EAGAIN even after the peer closed.
  CHECK(recv_from(dp[1], buf, 1, MSG_DONTWAIT) == -EAGAIN);
  close(dp[1]);
  // A sequenced-packet read after the peer closed is the end: 0.
  int sp[2];
  CHECK(pair(SOCK_SEQPACKET, sp) == 0);
  CHECK(send_to(sp[0], "rec1", 4, 0) == 4 && send_to(sp[0], "rec2", 4, 0) == 4);
  CHECK(recv_from(sp[1], buf, 2, 0) == 2);  // records are kept: the rest is lost
  CHECK(recv_from(sp[1], buf, 10, 0) == 4 && same(buf, "rec2", 4));
  close(sp[0]);
  CHECK(recv_from(sp[1], buf, 1, MSG_DONTWAIT) == 0);
  close(sp[1]);

  // Peek offsets walk a stream; a read moves the offset back.
  int ss[2];
  CHECK(pair(SOCK_STREAM, ss) == 0);
  CHECK(setopt(ss[1], SO_PEEK_OFF, 0) == 0);
  CHECK(send_to(ss[0], "abc", 3, 0) == 3 && send_to(ss[0], "defg", 4, 0) == 4);
  CHECK(recv_from(ss[1], buf, 2, MSG_PEEK) == 2 && same(buf, "ab", 2));
  CHECK(recv_from(ss[1], buf, 2, MSG_PEEK) == 2 && same(buf, "cd", 2));
  CHECK(recv_from(ss[1], buf, 3, 0) == 3 && same(buf, "abc", 3));
  CHECK(recv_from(ss[1], buf, 2, MSG_PEEK) == 2 && same(buf, "ef", 2));
  // The unread bytes after a partial read.
  int inq = -1;
  CHECK(recv_from(ss[1], buf, 1, 0) == 1 && same(buf, "d", 1));
  CHECK(zu_syscall(NR_ioctl, ss[1], IOCTL_IN_QUEUE, long(&inq)) == 0 && inq == 3);
  // Splicing into a pipe.
  int p[2];
  CHECK(zu_syscall(NR_pipe2, long(p), 0) == 0);
  CHECK(zu_syscall(NR_splice, ss[1], 0, p[1], 0, 3, 0) == 3);
  CHECK(read(p[0], buf, 3) == 3 && same(buf, "efg", 3));
  // Splicing from a pipe appends its pages to the buffer at the tail.
  CHECK(write(p[1], "page", 4) == 4 && zu_syscall(NR_splice, p[0], 0, ss[0], 0, 4, 0) == 4);
  CHECK(write(p[1], "more", 4) == 4 && zu_syscall(NR_splice, p[0], 0, ss[0], 0, 4, 0) == 4);
  CHECK(zu_syscall(NR_ioctl, ss[1], IOCTL_IN_QUEUE, long(&inq)) == 0 && inq == 8);
  CHECK(recv_from(ss[1], buf, 8, 0) == 8 && same(buf, "pagemore", 8));
  close(p[0]);
  close(p[1]);
  // A stream write of more than one buffer arrives in order.
  for (int i = 0; i < 100000; i++)
    huge[i] = char(i * 13);
  pid = fork();
  if (pid == 0)
    exit(send_to(ss[0], huge, 100000, 0) == 100000 ? 0 : 1);
  long got = 0, n;
  static char sink[100000];
  while (got < 100000 && (n = recv_from(ss[1], sink + got, sizeof(sink) - size_t(got), 0)) > 0)
    got += n;
  CHECK(got == 100000 && same(sink, huge, 100000));
  CHECK(reap(pid) == 0);
  // A stream whose peer shut down reading is a broken pipe, without a
  // signal under MSG_NOSIGNAL.
  CHECK(zu_syscall(NR_shutdown, ss[1], 0) == 0);
  CHECK(send_to(ss[0], "z", 1, 0x4000 /* MSG_NOSIGNAL */) == -32);
  close(ss[0]);
  close(ss[1]);

  // A new stream socket hangs up and is writable; a listener is never writable.
  long t = sock(SOCK_STREAM);
  CHECK(poll1(t, POLLIN | POLLOUT | POLLWRBAND, 0) == (POLLHUP | POLLOUT | POLLWRBAND));
  sockaddr_un ln;
  int llen = abstract(&ln, "zu-poll", 7);
  CHECK(bind_to(t, &ln, llen) == 0 && listen_on(t, 4) == 0);
  CHECK((poll1(t, POLLOUT, 0) & POLLOUT) == 0);
  close(int(t));
}

// ---- Passing files and credentials ----------------------------------------------------------

void passing() {
  int sv[2], p[2];
  CHECK(pair(SOCK_STREAM, sv) == 0 && zu_syscall(NR_pipe2, long(p), 0) == 0);
  // A passed file is readable in the receiver.
  CHECK(send_fds(sv[0], &p[0], 1) == 1);
  alignas(4) char control[64] = {};
  char c;
  CHECK(recv_msg(sv[1], &c, 1, control, sizeof(control), nullptr) == 1);
  int fd = received_fd(control);
  CHECK(fd >= 0 && fd != p[0]);
  CHECK(write(p[1], "pipe", 4) == 4);
  char buf[8];
  CHECK(fd >= 0 && read(fd, buf, 4) == 4 && same(buf, "pipe", 4));
  close(fd);
  // A received file is close-on-exec only when the receiver asks for it,
  // and the returned flags keep the bit it asked with, by recvmsg and by
  // recvmmsg (twice: a full batch leaves no error for the next call).
  const struct {
    int rflags;
    long fd_flags;
    bool mmsg;
  } installs[] = {{0, 0, false}, {MSG_CMSG_CLOEXEC, 1 /* FD_CLOEXEC */, false},
                  {0, 0, true},  {MSG_CMSG_CLOEXEC, 1, true}};
  for (auto &in : installs) {
    CHECK(send_fds(sv[0], &p[0], 1) == 1);
    unsigned got = ~0u;
    if (in.mmsg) {
      iovec iov = {&c, 1};
      struct {
        msghdr_t hdr;
        unsigned len;
      } mm = {{nullptr, 0, &iov, 1, control, sizeof(control), ~0u}, 0};
      CHECK(zu_syscall(NR_recvmmsg, sv[1], long(&mm), 1, in.rflags, 0) == 1 && mm.len == 1);
      got = mm.hdr.flags;
    } else {
      CHECK(recv_msg(sv[1], &c, 1, control, sizeof(control), &got, in.rflags) == 1);
    }
    CHECK(got == unsigned(in.rflags));
    fd = received_fd(control);
    CHECK(fd >= 0 && zu_syscall(NR_fcntl, fd, F_GETFD) == in.fd_flags);
    close(fd);
  }
  // Without a control buffer the files are closed and MSG_CTRUNC is set:
  // the pipe has no reader left.
  CHECK(send_fds(sv[0], &p[0], 1) == 1);
  close(p[0]);
  unsigned flags = 0;
  CHECK(recv_msg(sv[1], &c, 1, nullptr, 0, &flags) == 1 && (flags & MSG_CTRUNC));
  CHECK((poll1(p[1], POLLOUT, 0) & 0x8 /* POLLERR */) != 0);
  close(p[1]);
  // A stream read stops after the message that carried files.
  int q[2];
  CHECK(zu_syscall(NR_pipe2, long(q), 0) == 0);
  CHECK(send_fds(sv[0], &q[0], 1, "ab", 2) == 2 && send_to(sv[0], "cd", 2, 0) == 2);
  CHECK(recv_msg(sv[1], buf, 4, control, sizeof(control), nullptr) == 2);
  close(received_fd(control));
  CHECK(recv_from(sv[1], buf, 4, 0) == 2 && same(buf, "cd", 2));

  // A credential change ends a stream read for a reader that asks for them.
  CHECK(setopt(sv[1], SO_PASSCRED, 1) == 0);
  CHECK(send_to(sv[0], "aaa", 3, 0) == 3);
  CHECK(send_creds(sv[0], 1, "bbb", 3) == 3);  // root may claim init's pid
  CHECK(recv_msg(sv[1], buf, 8, control, sizeof(control), nullptr) == 3 && same(buf, "aaa", 3));
  ucred uc;
  auto *cm = reinterpret_cast<cmsghdr_t *>(control);
  memcpy(&uc, control + sizeof(cmsghdr_t), sizeof(uc));
  CHECK(cm->type == SCM_CREDENTIALS && uc.pid == getpid() && uc.uid == 0);
  CHECK(recv_msg(sv[1], buf, 8, control, sizeof(control), nullptr) == 3 && same(buf, "bbb", 3));
  memcpy(&uc, control + sizeof(cmsghdr_t), sizeof(uc));
  CHECK(uc.pid == 1);

  // Unprivileged: another process's pid is refused, and files past the
  // open-file limit are too many in flight.
  long pid = fork();
  if (pid == 0) {
    long rl[2] = {8, 8};
    if (zu_syscall(NR_setrlimit, RLIMIT_NOFILE, long(rl)) || zu_syscall(NR_setresuid, 1000, 1000, 1000))
      exit(10);
    if (send_creds(sv[0], int(zu_syscall(NR_getppid)), "x", 1) != -EPERM)
      exit(11);
    int ok = 0;
    long e = 0;
    while (ok < 20 && (e = send_fds(sv[0], &sv[0], 1)) == 1)
      ok++;
    exit(ok == 9 && e == -ETOOMANYREFS ? 0 : 12);
  }
  CHECK(reap(pid) == 0);
  close(sv[0]);
  close(sv[1]);
}

// ---- The collector ------------------------------------------------------------------------

// A release runs a collection while anything is in flight.
void release_one() { close(int(sock(SOCK_DGRAM))); }

void collection() {
  // A's descriptor sent to A through B, then closed: A lives on in its own
  // queue until B closes.
  int ab[2];
  CHECK(pair(SOCK_STREAM, ab) == 0);
  unsigned long a_ino = sock_ino(ab[0]);
  CHECK(send_fds(ab[1], &ab[0], 1) == 1);
  close(ab[0]);
  CHECK(listed(long(a_ino)));
  close(ab[1]);
  CHECK(!listed(long(a_ino)));

  // Two sent over each other and closed stay until the next release.
  int xy[2];
  CHECK(pair(SOCK_STREAM, xy) == 0);
  unsigned long x_ino = sock_ino(xy[0]), y_ino = sock_ino(xy[1]);
  CHECK(send_fds(xy[1], &xy[0], 1) == 1 && send_fds(xy[0], &xy[1], 1) == 1);
  close(xy[0]);
  close(xy[1]);
  CHECK(listed(long(x_ino)) && listed(long(y_ino)));
  release_one();
  CHECK(!listed(long(x_ino)) && !listed(long(y_ino)));

  // A socket in flight that is still open elsewhere keeps its data.
  int kv[2];
  CHECK(pair(SOCK_STREAM, kv) == 0);
  long keep = zu_syscall(NR_dup, kv[0]);
  CHECK(send_fds(kv[1], &kv[0], 1, "kept", 4) == 4);
  close(kv[0]);
  close(kv[1]);
  release_one();
  char buf[8];
  alignas(4) char control[32] = {};
  CHECK(recv_msg(keep, buf, 8, control, sizeof(control), nullptr) == 4 && same(buf, "kept", 4));
  int back = received_fd(control);
  CHECK(back >= 0 && sock_ino(back) == sock_ino(keep));
  close(back);
  close(int(keep));
}

// Two stream pairs that send all four of their ends through themselves and
// close them: no socket is released. False when a call failed.
bool loop_round() {
  int p[2], q[2];
  if (pair(SOCK_STREAM, p))
    return false;
  if (pair(SOCK_STREAM, q)) {
    close(p[0]);
    close(p[1]);
    return false;
  }
  int all[4] = {p[0], p[1], q[0], q[1]};
  bool ok = send_fds(p[0], all, 4) == 1 && send_fds(q[0], all, 4) == 1;
  for (int fd : all)
    close(fd);
  return ok;
}

int listed_sockets() {
  int lines = 0;
  for (long i = 0, n = read_listing(); i < n; i++)
    lines += listing[i] == '\n';
  return lines - 1;
}

void sender_collection() {
  // A loop whose descriptors were all closed releases no socket: senders
  // leave it alone while at most 16000 socket references are in flight.
  int listed = listed_sockets();
  CHECK(listed >= 0);
  CHECK(loop_round());  // 4 sockets, 8 references
  CHECK(listed_sockets() == listed + 4);
  int c[2];
  CHECK(pair(SOCK_STREAM, c) == 0);
  static int many[SCM_MAX_FD];
  for (int &fd : many)
    fd = c[0];
  // 8 + 63 x 253 = 15947 in flight, then one more batch: each send checked
  // the count before adding its own, so none has collected yet.
  int sent = 0;
  for (int i = 0; i < 64; i++)
    sent += send_fds(c[1], many, SCM_MAX_FD) == 1;
  CHECK(sent == 64);
  CHECK(listed_sockets() == listed + 6);
  // 16200 in flight: the next sender collects the loop first.
  CHECK(write(c[1], "x", 1) == 1);
  CHECK(listed_sockets() == listed + 2);
  // The pair's own references go when its last end is released.
  close(c[0]);
  close(c[1]);
  CHECK(listed_sockets() == listed);
}

// ---- /proc/net/unix and max_dgram_qlen --------------------------------------------------------

void proc_files() {
  // The abstract name 0 'a' 0 'b' shows its zero bytes as "@".
  sockaddr_un ab;
  ab.family = AF_UNIX;
  memcpy(ab.path, "\0a\0b", 4);
  long s = sock(SOCK_DGRAM);
  CHECK(bind_to(s, &ab, 6) == 0);
  char l[128];
  CHECK(line_of(sock_ino(s), l, sizeof(l)) && !strcmp(l + strlen(l) - 5, " @a@b"));
  close(int(s));
  // A listener, an accepted connection and one still queued.
  sockaddr_un ln;
  int llen = abstract(&ln, "zu-proc", 7);
  long lfd = sock(SOCK_STREAM);
  CHECK(bind_to(lfd, &ln, llen) == 0 && listen_on(lfd, 4) == 0);
  long c1 = sock(SOCK_STREAM), c2 = sock(SOCK_STREAM);
  CHECK(connect_to(c1, &ln, llen) == 0 && connect_to(c2, &ln, llen) == 0);
  long a1 = accept_on(lfd);
  // Fields after Num: RefCount Protocol Flags Type St Inode Path.
  auto fields = [](const char *line, const char *flags_type_st) {
    // skip RefCount and Protocol (9 characters each)
    return strlen(line) > 18 && !strncmp(line + 18, flags_type_st, strlen(flags_type_st));
  };
  CHECK(line_of(sock_ino(lfd), l, sizeof(l)) && fields(l, "00010000 0002 01 "));
  CHECK(line_of(sock_ino(a1), l, sizeof(l)) && fields(l, "00000000 0002 03 "));
  // The queued embryo has no socket inode: find it by its St of 02.
  CHECK(read_listing() > 0);
  int embryos = 0;
  for (char *p = listing; *p; p++)
    if (*p == '\n') {
      char *q = p + 1;
      while (*q && *q != ':' && *q != '\n')
        q++;
      if (*q == ':' && !strncmp(q + 2 + 18, "00000000 0002 02     0 @zu-proc\n", 32))
        embryos++;
    }
  CHECK(embryos == 1);
  long closing3[] = {lfd, c1, c2, a1};
  for (long x : closing3)
    close(int(x));

  // max_dgram_qlen: new sockets take the value; existing ones keep theirs.
  const char *qlen = "/proc/sys/net/unix/max_dgram_qlen";
  sockaddr_un on, nn;
  int olen = abstract(&on, "zu-old", 6), nlen = abstract(&nn, "zu-new", 6);
  long old_r = sock(SOCK_DGRAM);
  CHECK(bind_to(old_r, &on, olen) == 0);
  CHECK(write_setting(qlen, "-1\n") == -EINVAL);
  CHECK(write_setting(qlen, "0\n") == 2);
  long new_r = sock(SOCK_DGRAM), snd = sock(SOCK_DGRAM);
  CHECK(bind_to(new_r, &nn, nlen) == 0);
  CHECK(send_to(snd, "1", 1, MSG_DONTWAIT, &nn, nlen) == 1);
  CHECK(send_to(snd, "2", 1, MSG_DONTWAIT, &nn, nlen) == -EAGAIN);
  CHECK(send_to(snd, "1", 1, MSG_DONTWAIT, &on, olen) == 1 && send_to(snd, "2", 1, MSG_DONTWAIT, &on, olen) == 1);
  CHECK(write_setting(qlen, "10\n") == 3);
  char v[8] = {};
  long f = open(qlen, O_RDONLY);
  CHECK(f >= 0 && read(int(f), v, sizeof(v)) == 3 && same(v, "10\n", 3));
  close(int(f));
  long closing4[] = {old_r, new_r, snd};
  for (long x : closing4)
    close(int(x));
}

// ---- The socket-layer calls on this family -------------------------------------------------

void layer_calls() {
  long fd = sock(SOCK_STREAM | SOCK_CLOEXEC);
  CHECK(fd >= 0 && zu_syscall(NR_fcntl, fd, F_GETFD) == 1);
  CHECK(sock(SOCK_STREAM | 0x40000) == -EINVAL);
  CHECK(zu_syscall(NR_socket, 44, SOCK_STREAM, 0) == -EAFNOSUPPORT);
  CHECK(sock(4) == -ESOCKTNOSUPPORT);
  CHECK(zu_syscall(NR_socket, AF_UNIX, SOCK_STREAM, 2) == -EPROTONOSUPPORT);
  long raw = sock(SOCK_RAW);
  CHECK(raw >= 0 && getopt(raw, SO_TYPE) == SOCK_DGRAM);
  close(int(raw));
  char buf[4];
  CHECK(zu_syscall(NR_pread64, fd, long(buf), 4, 0, 0, 0) == -ESPIPE);
  CHECK(zu_syscall(NR_listen, fd, 1) == -EINVAL);  // unbound
  unsigned long args[6] = {AF_UNIX, SOCK_DGRAM, 0};
  CHECK(zu_syscall(NR_socketcall, 21, long(args)) == -EINVAL);
  long fd2 = zu_syscall(NR_socketcall, 1, long(args));
  CHECK(fd2 >= 0 && zu_syscall(NR_fcntl, fd2, F_GETFD) == 0);
  CHECK(zu_syscall(NR_listen, fd2, 1) == -EOPNOTSUPP);
  CHECK(zu_syscall(NR_accept4, fd2, 0, 0, 0) == -122);
  CHECK(zu_syscall(NR_fcntl, fd2, F_SETFL, O_NONBLOCK) == 0);
  CHECK(recv_from(fd2, buf, 1, 0) == -EAGAIN);
  close(int(fd2));
  close(int(fd));
}

// ---- Figures -------------------------------------------------------------------------------

// The count register runs at half the instruction rate.
u32 count() {
  u32 v;
  asm volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

void bench() {
  int dp[2];
  CHECK(pair(SOCK_DGRAM, dp) == 0);
  char msg[64] = {}, in[64];
  u32 best_dgram = ~0u;
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    long s = send_to(dp[0], msg, 64, 0), r = recv_from(dp[1], in, 64, 0);
    u32 n = (count() - t0) * 2;
    CHECK(s == 64 && r == 64);
    if (n < best_dgram)
      best_dgram = n;
  }
  close(dp[0]);
  close(dp[1]);

  // One byte there and back between two processes: two writes and reads.
  constexpr int ROUNDS = 64;
  int sv[2];
  CHECK(pair(SOCK_STREAM, sv) == 0);
  long pid = fork();
  if (pid == 0) {
    char c;
    for (int i = 0; i < ROUNDS; i++)
      if (recv_from(sv[1], &c, 1, 0) != 1 || send_to(sv[1], &c, 1, 0) != 1)
        exit(1);
    exit(0);
  }
  char c = 'p';
  u32 t0 = count();
  for (int i = 0; i < ROUNDS; i++)
    CHECK(send_to(sv[0], &c, 1, 0) == 1 && recv_from(sv[0], &c, 1, 0) == 1);
  u32 ping = (count() - t0) * 2 / (2 * ROUNDS);
  CHECK(reap(pid) == 0);

  // 64 KiB written by a child on a signal byte and read here.
  static char bulk[65536];
  u32 best_bulk = ~0u;
  pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 4; i++)
      if (recv_from(sv[1], &c, 1, 0) != 1 || send_to(sv[1], bulk, sizeof(bulk), 0) != long(sizeof(bulk)))
        exit(1);
    exit(0);
  }
  for (int i = 0; i < 4; i++) {
    t0 = count();
    CHECK(send_to(sv[0], &c, 1, 0) == 1);
    long got = 0, r;
    while (got < long(sizeof(bulk)) && (r = recv_from(sv[0], bulk + got, sizeof(bulk) - size_t(got), 0)) > 0)
      got += r;
    u32 n = (count() - t0) * 2;
    CHECK(got == long(sizeof(bulk)));
    if (n < best_bulk)
      best_bulk = n;
  }
  CHECK(reap(pid) == 0);
  close(sv[0]);
  close(sv[1]);
  printf("unix bench: 64-byte datagram send and receive on a socketpair %u instructions (report)\n", best_dgram);
  printf("unix bench: 1-byte stream write and read between two processes %u instructions (report)\n", ping);
  printf("unix bench: 64 KiB stream transfer from another process %u instructions (report)\n", best_bulk);
}

}  // namespace

int main(int, char **, char **) {
  empty_listing();
  names();
  connection();
  data();
  passing();
  collection();
  sender_collection();
  proc_files();
  layer_calls();
  bench();
  return failures ? 1 : 0;
}
