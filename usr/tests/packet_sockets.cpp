// Packet sockets from user mode. On the loopback device: creation rights and
// types, options and their bounds, memberships counted per request, the
// receive statistics and the receive buffer's limit, bind to a device that
// is down, ring geometry, the fixed-frame ring's cut with a full copy
// queued, the block ring's layout and retire timer, the transmit ring's
// oversized frames, fanout round-robin, group limits and unique ids, and
// /proc/net/packet.
//
// With "pkt_peer=1" in the environment a host peer on eth0's cable (see
// tests/boot/packet_boot.py) sends and captures frames: this program prints
// "packet_sockets: peer NAME" when it is ready for step NAME and reads what
// the peer sent.
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_PACKET = 17, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_PACKET = 10;
constexpr int SOL_SOCKET = 0xffff, SO_RCVBUF = 0x1002, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SOL_PACKET = 263;
constexpr int MSG_DONTWAIT = 0x40, MSG_TRUNC = 0x20;
constexpr int IFF_UP = 1;
constexpr u16 PROTO = 0x88b5, ETH_P_ALL = 3;
constexpr int PROT_RW = 3, MAP_SHARED = 1;

int failures;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      printf("packet_sockets: FAILED: line %d: %s\n", __LINE__, #cond);  \
      failures++;                                                        \
    }                                                                    \
  } while (0)

u16 htons(u16 v) { return v; }  // big-endian processor

struct sll_t {
  u16 family;
  u16 protocol;
  int ifindex;
  u16 hatype;
  u8 pkttype, halen;
  u8 addr[8];
};

struct ifreq_t {
  char name[16];
  union {
    int ivalue;
    short flags;
    struct {
      u16 family;
      u8 data[14];
    } hwaddr;
  };
  u8 pad[12];
};

struct ring_req_t {
  u32 block_size, block_count, frame_size, frame_count, retire_tmo, priv, features;
};

struct pollfd {
  int fd;
  short events, revents;
};

long sys_socket(int type, u16 proto) { return zu_syscall(NR_socket, AF_PACKET, type, htons(proto)); }
long setopt(long fd, int level, int name, const void *v, unsigned len) {
  return zu_syscall(NR_setsockopt, fd, level, name, long(v), len);
}
long setint(long fd, int name, int v) { return setopt(fd, SOL_PACKET, name, &v, 4); }
long getopt(long fd, int level, int name, void *v, int *len) {
  return zu_syscall(NR_getsockopt, fd, level, name, long(v), long(len));
}
long getint(long fd, int name) {
  int v = 0, len = 4;
  long r = getopt(fd, SOL_PACKET, name, &v, &len);
  return r < 0 ? r : v;
}
long bind_to(long fd, int ifindex, u16 proto) {
  sll_t a{};
  a.family = AF_PACKET;
  a.protocol = htons(proto);
  a.ifindex = ifindex;
  return zu_syscall(NR_bind, fd, long(&a), sizeof(a));
}
long sendto_if(long fd, const void *buf, size_t n, int ifindex, u16 proto, const u8 *dst = nullptr) {
  sll_t a{};
  a.family = AF_PACKET;
  a.protocol = htons(proto);
  a.ifindex = ifindex;
  a.halen = 6;
  if (dst)
    for (int i = 0; i < 6; i++)
      a.addr[i] = dst[i];
  return zu_syscall(NR_sendto, fd, long(buf), long(n), 0, long(&a), sizeof(a));
}
long recv_from(long fd, void *buf, size_t n, int flags, sll_t *from = nullptr, int *fromlen = nullptr) {
  return zu_syscall(NR_recvfrom, fd, long(buf), long(n), flags, long(from), long(fromlen));
}
void set_timeout(long fd, long ms) {
  long tv[2] = {ms / 1000, (ms % 1000) * 1000};
  setopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv));
}
long ifreq_call(long fd, unsigned cmd, const char *name, ifreq_t *r) {
  for (int i = 0; i < 16; i++)
    r->name[i] = 0;
  for (int i = 0; name[i] && i < 15; i++)
    r->name[i] = name[i];
  return zu_syscall(NR_ioctl, fd, cmd, long(r));
}
int ifindex_of(long fd, const char *name) {
  ifreq_t r{};
  return ifreq_call(fd, SIOCGIFINDEX, name, &r) < 0 ? -1 : r.ivalue;
}
void set_up(long fd, const char *name, bool up) {
  ifreq_t r{};
  ifreq_call(fd, SIOCGIFFLAGS, name, &r);
  r.flags = short(up ? (r.flags | IFF_UP) : (r.flags & ~IFF_UP));
  ifreq_call(fd, SIOCSIFFLAGS, name, &r);
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}
void *map(long fd, size_t len) {
  long r = zu_syscall(NR_mmap, 0, long(len), PROT_RW, MAP_SHARED, fd, 0);
  return r < 0 && r > -4096 ? nullptr : reinterpret_cast<void *>(r);
}
volatile u32 &word(void *base, size_t off) { return *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(base) + off); }
u16 half(void *base, size_t off) { return *reinterpret_cast<volatile u16 *>(static_cast<u8 *>(base) + off); }
bool wait_readable(long fd, int ms) {
  pollfd p{int(fd), 1, 0};
  return zu_syscall(NR_poll, long(&p), 1, ms) == 1 && (p.revents & 1);
}

// A frame of n bytes to the broadcast address with protocol PROTO; byte 14 is tag.
u8 frame_buf[4096];
u8 *frame(size_t n, u8 tag, u16 proto = PROTO) {
  for (int i = 0; i < 6; i++)
    frame_buf[i] = 0xff;
  for (int i = 6; i < 12; i++)
    frame_buf[i] = u8(0x02 + i);
  frame_buf[12] = u8(proto >> 8);
  frame_buf[13] = u8(proto);
  for (size_t i = 14; i < n; i++)
    frame_buf[i] = u8(i * 7 + tag);
  frame_buf[14] = tag;
  return frame_buf;
}

// How many kernel log records hold text.
int log_count(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | 0x80);
  int count = 0;
  size_t k = strlen(text);
  for (long n; fd >= 0 && (n = read(int(fd), rec, sizeof(rec))) > 0;)
    for (long i = 0; i + long(k) <= n; i++)
      if (!strncmp(rec + i, text, k)) {
        count++;
        break;
      }
  close(int(fd));
  return count;
}

bool proc_has(const char *needle, char *out = nullptr, size_t outlen = 0) {
  static char buf[8192];
  long fd = open("/proc/net/packet", O_RDONLY);
  if (fd < 0)
    return false;
  long n = 0, r;
  while ((r = read(int(fd), buf + n, sizeof(buf) - 1 - n)) > 0)
    n += r;
  close(int(fd));
  buf[n] = 0;
  size_t k = strlen(needle);
  for (long i = 0; i + long(k) <= n; i++)
    if (!strncmp(buf + i, needle, k)) {
      if (out)
        snprintf(out, outlen, "%s", buf);
      return true;
    }
  return false;
}

// ---- Creation and options -------------------------------------------------------------

void creation() {
  long fd = sys_socket(SOCK_RAW, 0);
  CHECK(fd >= 0);
  close(int(fd));
  CHECK(sys_socket(SOCK_STREAM, 0) == -ESOCKTNOSUPPORT);
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    exit(sys_socket(SOCK_RAW, 0) == -EPERM && sys_socket(SOCK_DGRAM, 0) == -EPERM ? 0 : 1);
  }
  int status = 0;
  wait4(pid, &status, 0);
  CHECK(exited(status) && exit_code(status) == 0);
}

void options(long lo) {
  long fd = sys_socket(SOCK_RAW, 0);
  CHECK(setint(fd, 10, 3) == -EINVAL);
  int v = 2, len = 4;
  CHECK(getopt(fd, SOL_PACKET, 11, &v, &len) == 0 && v == 48 && len == 4);
  CHECK(getint(fd, 23) == long(0xFFFFFFDF));
  CHECK(setint(fd, 23, -1) == 0 && getint(fd, 23) == long(0xFFFFFFDF));
  CHECK(getint(fd, 7) == -99 && setint(fd, 3, 0) == -99);
  CHECK(setint(fd, 20, 1) == 0 && getint(fd, 20) == 1);
  CHECK(getint(fd, 18) == 0);
  long dg = sys_socket(SOCK_DGRAM, 0);
  CHECK(setint(dg, 15, 1) == -EINVAL);
  close(int(dg));

  // Memberships: promiscuous mode on lo, counted per request.
  int ifi = ifindex_of(fd, "lo");
  u8 req[60] = {};
  *reinterpret_cast<int *>(req) = ifi;
  req[5] = 1;  // promiscuous
  CHECK(setopt(fd, SOL_PACKET, 1, req, 12) == -EINVAL);
  const char *left = "device lo left promiscuous mode";
  int before = log_count(left);
  CHECK(setopt(fd, SOL_PACKET, 1, req, 60) == 0);
  CHECK(setopt(fd, SOL_PACKET, 1, req, 16) == 0);
  CHECK(setopt(fd, SOL_PACKET, 2, req, 60) == 0);
  CHECK(log_count(left) == before);
  CHECK(setopt(fd, SOL_PACKET, 2, req, 16) == 0);
  CHECK(log_count(left) == before + 1);
  // A membership still held at release is withdrawn.
  CHECK(setopt(fd, SOL_PACKET, 1, req, 16) == 0);
  close(int(fd));
  CHECK(log_count(left) == before + 2);
  (void)lo;
}

// ---- Queue receive, statistics, binding ---------------------------------------------------

void queue_and_stats(long lo, int ifi) {
  long rx = sys_socket(SOCK_RAW, PROTO);
  CHECK(bind_to(rx, ifi, PROTO) == 0);
  long tx = sys_socket(SOCK_RAW, 0);
  // A frame read whole, its address and truncation.
  // To lo's own (all-zero) address: a frame for this host.
  frame(100, 9);
  for (int i = 0; i < 6; i++)
    frame_buf[i] = 0;
  CHECK(sendto_if(tx, frame_buf, 100, ifi, PROTO) == 100);
  // The queue lengths: the first frame's bytes in, nothing left to send.
  int qlen = -1;
  CHECK(zu_syscall(NR_ioctl, rx, SIOCINQ, long(&qlen)) == 0 && qlen == 100);
  CHECK(zu_syscall(NR_ioctl, tx, SIOCOUTQ, long(&qlen)) == 0 && qlen == 0);
  u8 buf[2048];
  sll_t from{};
  int fromlen = sizeof(from);
  CHECK(recv_from(rx, buf, 40, MSG_TRUNC, &from, &fromlen) == 100);
  CHECK(fromlen == 20 && from.family == AF_PACKET && from.protocol == PROTO && from.ifindex == ifi);
  CHECK(from.halen == 6 && from.addr[0] == 0x08 && from.addr[6] == 0 && from.addr[7] == 0 && from.pkttype == 0);
  CHECK(buf[14] == 9);
  CHECK(recv_from(rx, buf, sizeof(buf), MSG_DONTWAIT) == -EAGAIN);
  // The bound address: lo's type and 6-byte address, 12 + 6 bytes long.
  sll_t name{};
  int namelen = sizeof(name);
  CHECK(zu_syscall(NR_getsockname, rx, long(&name), long(&namelen)) == 0);
  CHECK(namelen == 18 && name.family == AF_PACKET && name.protocol == PROTO && name.ifindex == ifi &&
        name.hatype == 772 && name.halen == 6);
  CHECK(zu_syscall(NR_getpeername, rx, long(&name), long(&namelen)) == -EOPNOTSUPP);

  // The auxiliary record and the 10-byte device header in front of the data.
  CHECK(setint(rx, 8, 1) == 0 && getint(rx, 8) == 1);
  CHECK(sendto_if(tx, frame(100, 10), 100, ifi, PROTO) == 100);
  {
    iovec iov = {buf, 30};
    alignas(4) u8 control[64] = {};
    msghdr_t mh = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
    CHECK(zu_syscall(NR_recvmsg, rx, long(&mh), 0) == 30 && (mh.flags & MSG_TRUNC));
    auto *cm = reinterpret_cast<u32 *>(control);
    // len, level, type, then rf_status, rf_len, rf_snaplen, rf_mac/rf_net
    CHECK(mh.controllen >= 32 && cm[0] == 32 && cm[1] == u32(SOL_PACKET) && cm[2] == 8);
    CHECK((cm[3] & 1) && cm[4] == 100 && cm[5] == 100 && cm[6] == 14);
  }
  setint(rx, 8, 0);
  CHECK(setint(rx, 15, 1) == 0);
  CHECK(sendto_if(tx, frame(60, 12), 60, ifi, PROTO) == 60);
  CHECK(recv_from(rx, buf, 8, 0) == -EINVAL);
  CHECK(sendto_if(tx, frame(60, 12), 60, ifi, PROTO) == 60);
  CHECK(recv_from(rx, buf, sizeof(buf), 0) == 70);
  CHECK(buf[0] <= 2 && buf[1] == 0 && buf[2] == 0 && buf[10 + 14] == 12);
  setint(rx, 15, 0);
  while (recv_from(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
  // A frame over a page: its data beyond the header goes into page fragments.
  {
    static u8 big[8000], got[8100];
    for (int i = 0; i < 8000; i++)
      big[i] = u8(i * 13 + 1);
    for (int i = 0; i < 12; i++)
      big[i] = 0;
    big[12] = u8(PROTO >> 8);
    big[13] = u8(PROTO);
    CHECK(sendto_if(tx, big, sizeof(big), ifi, PROTO) == 8000);
    bool same = recv_from(rx, got, sizeof(got), 0) == 8000;
    for (int i = 0; i < 8000 && same; i++)
      same = got[i] == big[i];
    CHECK(same);
  }
  // A mask of 0 takes nothing.
  CHECK(setint(rx, 23, 0) == 0);
  CHECK(sendto_if(tx, frame(60, 1), 60, ifi, PROTO) == 60);
  CHECK(recv_from(rx, buf, sizeof(buf), MSG_DONTWAIT) == -EAGAIN);
  setint(rx, 23, -1);
  (void)getint(rx, 6);
  close(int(rx));

  // Statistics: a ring of 5 frames takes 5 of 7 frames.
  rx = sys_socket(SOCK_RAW, PROTO);
  bind_to(rx, ifi, PROTO);
  ring_req_t r{4096, 5, 4096, 5, 0, 0, 0};
  CHECK(setopt(rx, SOL_PACKET, 5, &r, 16) == 0);
  for (int i = 0; i < 7; i++)
    sendto_if(tx, frame(60, u8(i)), 60, ifi, PROTO);
  u32 st[3] = {1, 1, 1};
  int len = 12;
  CHECK(getopt(rx, SOL_PACKET, 6, st, &len) == 0 && len == 8 && st[0] == 7 && st[1] == 2);
  len = 8;
  CHECK(getopt(rx, SOL_PACKET, 6, st, &len) == 0 && st[0] == 0 && st[1] == 0);
  close(int(rx));

  // Without a ring, the receive buffer's limit: frames beyond it are dropped
  // and counted, the ones queued are read whole.
  rx = sys_socket(SOCK_RAW, PROTO);
  bind_to(rx, ifi, PROTO);
  int smallest = 1;
  CHECK(setopt(rx, SOL_SOCKET, SO_RCVBUF, &smallest, 4) == 0);
  for (int i = 0; i < 20; i++)
    sendto_if(tx, frame(1000, u8(i)), 1000, ifi, PROTO);
  len = 8;
  CHECK(getopt(rx, SOL_PACKET, 6, st, &len) == 0 && st[0] == 20 && st[1] > 0 && st[1] < 20);
  {
    u32 queued = 0;
    u8 big[1100];
    while (recv_from(rx, big, sizeof(big), MSG_DONTWAIT) == 1000)
      queued++;
    CHECK(queued + st[1] == 20);
  }
  close(int(rx));

  // Bound to a device that is down: 0 with ENETDOWN, hooked when it comes up.
  set_up(lo, "lo", false);
  rx = sys_socket(SOCK_RAW, 0);
  CHECK(bind_to(rx, ifi, PROTO) == 0);
  int err = 0;
  len = 4;
  CHECK(getopt(rx, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENETDOWN);
  char line[64];
  snprintf(line, sizeof(line), "88b5   %d     0", ifi);
  static char listing[8192];
  if (!proc_has(line, listing, sizeof(listing)))
    printf("packet_sockets: no \"%s\" in:\n%s", line, listing);
  set_up(lo, "lo", true);
  snprintf(line, sizeof(line), "88b5   %d     1", ifi);
  CHECK(proc_has(line));
  CHECK(sendto_if(tx, frame(60, 3), 60, ifi, PROTO) == 60);
  set_timeout(rx, 2000);
  CHECK(recv_from(rx, buf, sizeof(buf), 0) == 60 && buf[14] == 3);
  close(int(rx));

  // The device-named type: the whole frame, the device by its name.
  long n, sp = sys_socket(SOCK_PACKET, PROTO);
  CHECK(sp >= 0);
  struct {
    u16 family;
    char dev[14];
    u16 proto;
  } sa = {AF_PACKET, "lo", PROTO};
  CHECK(zu_syscall(NR_sendto, sp, long(frame(64, 4)), 64, 0, 0, 0) == -ENOTCONN);
  n = zu_syscall(NR_sendto, sp, long(frame(64, 4)), 64, 0, long(&sa), sizeof(sa));
  CHECK(n == 64);
  if (n != 64)
    printf("packet_sockets: device-named send: %ld\n", n);
  set_timeout(sp, 2000);
  decltype(sa) got{};
  fromlen = sizeof(got);
  do
    n = zu_syscall(NR_recvfrom, sp, long(buf), sizeof(buf), 0, long(&got), long(&fromlen));
  while (n > 0 && buf[14] != 4);
  CHECK(n == 64 && fromlen == 18 && got.proto == PROTO && !strcmp(got.dev, "lo"));
  close(int(sp));
  close(int(tx));
  CHECK(proc_has("sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n"));
}

// ---- Rings ---------------------------------------------------------------------------------

void ring_rules(int ifi) {
  long fd = sys_socket(SOCK_RAW, PROTO);
  bind_to(fd, ifi, PROTO);
  ring_req_t bad72{4096, 1, 72, 56, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &bad72, 16) == -EINVAL);
  ring_req_t off{4096, 2, 2048, 5, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &off, 16) == -EINVAL);
  // Rings no memory holds: one block of 1 GiB, 2^30 blocks of a page.
  ring_req_t huge{1u << 30, 1, 1u << 30, 1, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &huge, 16) == -12);
  ring_req_t many{4096, 1u << 30, 4096, 1u << 30, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &many, 16) == -12);
  ring_req_t ok{4096, 2, 2048, 4, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &ok, 16) == 0);
  CHECK(setopt(fd, SOL_PACKET, 5, &ok, 16) == -EBUSY);
  CHECK(setint(fd, 10, 1) == -EBUSY);
  CHECK(setint(fd, 19, 1) == 0 && getint(fd, 19) == 0);
  CHECK(map(fd, 4096) == nullptr);
  void *m = map(fd, 8192);
  CHECK(m != nullptr);
  // A mapped ring stays.
  ring_req_t none{};
  CHECK(setopt(fd, SOL_PACKET, 5, &none, 16) == -EBUSY);
  zu_syscall(NR_munmap, long(m), 8192);
  CHECK(setopt(fd, SOL_PACKET, 5, &none, 16) == 0);
  CHECK(setint(fd, 10, 1) == 0);
  close(int(fd));

  // 64-byte frames hold the header and address but no data (macoff 66).
  fd = sys_socket(SOCK_RAW, PROTO);
  bind_to(fd, ifi, PROTO);
  ring_req_t tiny{4096, 1, 64, 64, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &tiny, 16) == 0);
  u8 *t = static_cast<u8 *>(map(fd, 4096));
  long tx = sys_socket(SOCK_RAW, 0);
  CHECK(t && sendto_if(tx, frame(60, 13), 60, ifi, PROTO) == 60);
  CHECK(t && wait_readable(fd, 2000) && (word(t, 0) & 1) && word(t, 4) == 60 && word(t, 8) == 0 && half(t, 12) == 66);
  close(int(tx));
  if (t)
    zu_syscall(NR_munmap, long(t), 4096);
  close(int(fd));
}

// Versions 1 and 2: a 3000-byte frame in a 2048-byte slot, with a full copy
// queued.
void ring_copy(int ifi, int version) {
  long fd = sys_socket(SOCK_RAW, PROTO);
  bind_to(fd, ifi, PROTO);
  CHECK(setint(fd, 10, version) == 0);
  CHECK(setint(fd, 7, 1) == 0);
  ring_req_t r{4096, 2, 2048, 4, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &r, 16) == 0);
  void *m = map(fd, 8192);
  CHECK(m != nullptr);
  if (!m)
    return;
  long tx = sys_socket(SOCK_RAW, 0);
  CHECK(sendto_if(tx, frame(3000, 5), 3000, ifi, PROTO) == 3000);
  CHECK(wait_readable(fd, 2000));
  u32 status = word(m, 0);
  CHECK(status & 1);
  CHECK(status & 2);
  CHECK(word(m, 4) == 3000);
  u16 mac = half(m, 12);
  CHECK(mac == 66 && word(m, 8) == 2048u - mac);
  CHECK(static_cast<u8 *>(m)[mac + 14] == 5);
  // The address after the header, at 32 for both.
  CHECK(half(m, 32) == AF_PACKET && word(m, 36) == u32(ifi) && static_cast<u8 *>(m)[43] == 6);
  static u8 buf[4096];
  CHECK(recv_from(fd, buf, sizeof(buf), MSG_DONTWAIT) == 3000 && buf[14] == 5 && buf[2999] == u8(2999 * 7 + 5));
  word(m, 0) = 0;
  zu_syscall(NR_munmap, long(m), 8192);
  close(int(tx));
  close(int(fd));
}

// Version 3: one 60-byte frame, closed by the retire timer.
void ring_blocks(int ifi) {
  long fd = sys_socket(SOCK_RAW, PROTO);
  bind_to(fd, ifi, PROTO);
  CHECK(setint(fd, 10, 2) == 0);
  ring_req_t r{4096, 2, 2048, 4, 0, 0, 0};
  CHECK(setopt(fd, SOL_PACKET, 5, &r, 16) == -EINVAL);  // the request is 28 bytes
  CHECK(setopt(fd, SOL_PACKET, 5, &r, 28) == 0);
  void *m = map(fd, 8192);
  CHECK(m != nullptr);
  if (!m)
    return;
  long tx = sys_socket(SOCK_RAW, 0);
  CHECK(sendto_if(tx, frame(60, 7), 60, ifi, PROTO) == 60);
  CHECK(wait_readable(fd, 2000));
  CHECK(word(m, 0) == 2 && word(m, 4) == 48);
  CHECK(word(m, 8) == (0x1 | 0x20));  // handed over by the timer
  CHECK(word(m, 12) == 1 && word(m, 16) == 48 && word(m, 20) == 48 + 144);
  CHECK(word(m, 24) == 0 && word(m, 28) == 1);  // sequence number 1
  u8 *p = static_cast<u8 *>(m) + 48;
  CHECK(word(p, 0) == 0 && word(p, 12) == 60 && word(p, 16) == 60 && half(p, 24) == 82 && half(p, 26) == 96);
  CHECK(p[82] == 0xff && p[82 + 14] == 7);
  u32 st[3];
  int len = 12;
  CHECK(getopt(fd, SOL_PACKET, 6, st, &len) == 0 && len == 12 && st[0] == 1 && st[1] == 0);
  word(m, 8) = 0;
  zu_syscall(NR_munmap, long(m), 8192);
  close(int(tx));
  close(int(fd));
}

// Transmit ring: a frame over size_max.
void ring_tx(int ifi) {
  for (int skip = 0; skip < 2; skip++) {
    long fd = sys_socket(SOCK_RAW, 0);
    bind_to(fd, ifi, PROTO);
    CHECK(setint(fd, 14, skip) == 0);
    ring_req_t r{4096, 1, 2048, 2, 0, 0, 0};
    CHECK(setopt(fd, SOL_PACKET, 13, &r, 16) == 0);
    u8 *m = static_cast<u8 *>(map(fd, 4096));
    CHECK(m != nullptr);
    if (!m)
      return;
    long rx = sys_socket(SOCK_RAW, PROTO);
    bind_to(rx, ifi, PROTO);
    word(m, 4) = 3000;  // over size_max (2048 - 32)
    word(m, 0) = 1;
    frame(60, 11);
    for (int i = 0; i < 60; i++)
      m[2048 + 32 + i] = frame_buf[i];
    word(m, 2048 + 4) = 60;
    word(m, 2048) = 1;
    long n = zu_syscall(NR_sendto, fd, 0, 0, 0, 0, 0);
    if (!skip) {
      CHECK(n == -EMSGSIZE && word(m, 0) == 4);
    } else {
      u8 buf[128];
      set_timeout(rx, 2000);
      CHECK(n == 60 && word(m, 0) == 0);
      CHECK(recv_from(rx, buf, sizeof(buf), 0) == 60 && buf[14] == 11);
      CHECK(word(m, 2048) == 0);
    }
    zu_syscall(NR_munmap, long(m), 4096);
    close(int(rx));
    close(int(fd));
  }
}

// ---- Fanout -------------------------------------------------------------------------------

// Mode 3: frames stay with the first member while it has room, then roll
// over to the next; the first member's record counts them.
void rollover(int ifi) {
  long a = sys_socket(SOCK_RAW, PROTO), b = sys_socket(SOCK_RAW, PROTO);
  bind_to(a, ifi, PROTO);
  bind_to(b, ifi, PROTO);
  int small = 1;
  setopt(a, SOL_SOCKET, 0x1002, &small, 4);  // the smallest receive buffer
  CHECK(getint(a, 21) == -EINVAL);  // no rollover record yet
  CHECK(setint(a, 18, 55 | 3 << 16) == 0 && setint(b, 18, 55 | 3 << 16) == 0);
  long tx = sys_socket(SOCK_RAW, 0);
  for (int i = 0; i < 20; i++)
    sendto_if(tx, frame(60, u8(i)), 60, ifi, PROTO);
  u8 buf[128];
  int in_a = 0, in_b = 0;
  CHECK(recv_from(a, buf, sizeof(buf), MSG_DONTWAIT) == 60 && buf[14] == 0);
  for (in_a = 1; recv_from(a, buf, sizeof(buf), MSG_DONTWAIT) == 60; in_a++) {
  }
  for (; recv_from(b, buf, sizeof(buf), MSG_DONTWAIT) == 60; in_b++) {
  }
  CHECK(in_a > 0 && in_b > 0 && in_a + in_b == 20);
  u64 st[3] = {};
  int len = sizeof(st);
  // Every frame the search placed counts, none was dominating, none failed.
  CHECK(getopt(a, SOL_PACKET, 21, st, &len) == 0 && len == 24 && st[0] == 20 && st[1] == 0 && st[2] == 0);
  if (st[0] != 20)
    printf("packet_sockets: rollover %u %u %u, %d and %d\n", unsigned(st[0]), unsigned(st[1]), unsigned(st[2]), in_a, in_b);
  close(int(tx));
  close(int(a));
  close(int(b));
}

void fanout_rules(int ifi) {
  long m[3];
  for (auto &fd : m) {
    fd = sys_socket(SOCK_RAW, PROTO);
    bind_to(fd, ifi, PROTO);
  }
  // Unique ids on an empty system: 0, then 1; the flag is not stored.
  CHECK(setint(m[0], 18, (0x20 << 24) | (1 << 16)) == 0);
  CHECK(getint(m[0], 18) == (1 << 16));
  long other = sys_socket(SOCK_RAW, PROTO);
  bind_to(other, ifi, PROTO);
  CHECK(setint(other, 18, (0x20 << 24) | (1 << 16)) == 0 && getint(other, 18) == ((1 << 16) | 1));
  CHECK(setint(other, 18, 0) == -149);  // already in a group
  close(int(other));
  CHECK(setint(m[1], 18, (1 << 16) | 0x10 << 24) == -EINVAL);  // other flags
  CHECK(setint(m[1], 18, 3 << 16 | 0x10 << 24) == -EINVAL);
  CHECK(setint(m[1], 18, 8 << 16) == -EINVAL);
  CHECK(setint(m[1], 18, 1 << 16) == 0 && setint(m[2], 18, 1 << 16) == 0);
  CHECK(bind_to(m[1], ifi, PROTO) == -EINVAL);
  // Round robin: the counter moves before the modulus.
  long tx = sys_socket(SOCK_RAW, 0);
  for (int i = 0; i < 4; i++)
    sendto_if(tx, frame(60, u8(i)), 60, ifi, PROTO);
  int want[4] = {1, 2, 0, 1};
  u8 buf[128];
  for (int i = 0; i < 4; i++) {
    long got = recv_from(m[want[i]], buf, sizeof(buf), MSG_DONTWAIT);
    CHECK(got == 60 && buf[14] == i);
  }
  for (auto fd : m)
    CHECK(recv_from(fd, buf, sizeof(buf), MSG_DONTWAIT) == -EAGAIN);
  // A group of 256 takes no more.
  static long many[256];
  many[0] = m[0];
  many[1] = m[1];
  many[2] = m[2];
  int joined = 3;
  for (int i = 3; i < 256; i++) {
    many[i] = sys_socket(SOCK_RAW, PROTO);
    bind_to(many[i], ifi, PROTO);
    if (setint(many[i], 18, 1 << 16) == 0)
      joined++;
  }
  CHECK(joined == 256);
  long extra = sys_socket(SOCK_RAW, PROTO);
  bind_to(extra, ifi, PROTO);
  CHECK(setint(extra, 18, 1 << 16) == -ENOSPC);
  close(int(extra));
  // After the members leave from the middle, the rest still share frames.
  for (int i = 1; i < 256; i++)
    close(int(many[i]));
  CHECK(sendto_if(tx, frame(60, 42), 60, ifi, PROTO) == 60);
  CHECK(recv_from(m[0], buf, sizeof(buf), MSG_DONTWAIT) == 60 && buf[14] == 42);
  close(int(m[0]));
  close(int(tx));
}

// ---- Figures ----------------------------------------------------------------------------

u32 count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v * 2;  // the counter runs at half the instruction rate
}

// The fewest instructions of 8 sends of a 60-byte frame on lo.
u32 send_cost(long tx, int ifi, u16 proto) {
  u32 best = ~0u;
  for (int i = 0; i < 8; i++) {
    frame(60, u8(i), proto);
    u32 t0 = count();
    long n = sendto_if(tx, frame_buf, 60, ifi, proto);
    u32 t = count() - t0;
    CHECK(n == 60);
    if (t < best)
      best = t;
  }
  return best;
}

void bench(int ifi) {
  constexpr u16 NOBODY = 0x88b6;
  long tx = sys_socket(SOCK_RAW, 0);
  u32 base = send_cost(tx, ifi, NOBODY);
  setint(tx, 20, 1);
  u32 bypass = send_cost(tx, ifi, NOBODY);
  setint(tx, 20, 0);

  // Queue receive: the receive path's share of a send, plus the recvmsg.
  long rx = sys_socket(SOCK_RAW, PROTO);
  bind_to(rx, ifi, PROTO);
  u8 buf[128];
  u32 best_recv = ~0u;
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    long n = recv_from(rx, buf, sizeof(buf), MSG_DONTWAIT);
    u32 t = count() - t0;
    CHECK(n == -EAGAIN || n == 60);
    (void)t;
  }
  u32 queued = send_cost(tx, ifi, PROTO);
  for (int i = 0; i < 8; i++) {
    u32 t0 = count();
    long n = recv_from(rx, buf, sizeof(buf), MSG_DONTWAIT);
    u32 t = count() - t0;
    CHECK(n == 60);
    if (t < best_recv)
      best_recv = t;
  }
  close(int(rx));

  // Version-3 ring: the receive path's share of a send, plus reading the
  // packet out of the closed block.
  rx = sys_socket(SOCK_RAW, PROTO);
  bind_to(rx, ifi, PROTO);
  setint(rx, 10, 2);
  ring_req_t r{65536, 2, 2048, 64, 1000, 0, 0};
  CHECK(setopt(rx, SOL_PACKET, 5, &r, 28) == 0);
  long mr = zu_syscall(NR_mmap, 0, 2 * 65536, PROT_RW, MAP_SHARED, rx, 0);
  u8 *m = mr < 0 && mr > -4096 ? nullptr : reinterpret_cast<u8 *>(mr);
  if (!m)
    printf("packet_sockets: mapping two 64 KiB blocks: error %ld\n", -mr);
  CHECK(m != nullptr);
  u32 ring = send_cost(tx, ifi, PROTO);
  u32 t0 = count();
  u32 sum = 0;
  // The block closes at its retire timeout; until then nothing is read.
  bool closed = wait_readable(rx, 3000);
  CHECK(closed);
  u32 pkts = m ? word(m, 12) : 0;
  if (m && closed) {
    t0 = count();
    u8 *p = m + word(m, 16);
    for (u32 i = 0; i < pkts; i++) {
      sum += p[half(p, 24) + 14];
      p += word(p, 0);
    }
    word(m, 8) = 0;
  }
  u32 read_all = count() - t0;
  CHECK(pkts == 8);
  if (m)
    zu_syscall(NR_munmap, long(m), 2 * 65536);
  close(int(rx));
  close(int(tx));
  (void)sum;
  printf("packet bench: frame received through recvmsg %u instructions (report)\n", queued - base + best_recv);
  printf("packet bench: frame received through a version-3 ring %u instructions (report)\n",
         ring - base + (pkts ? read_all / pkts : 0));
  printf("packet bench: frame sent through the queueing layer %u instructions (report)\n", base);
  printf("packet bench: frame sent with the queue bypass %u instructions (report)\n", bypass);
}

// ---- With the host peer ----------------------------------------------------------------

void peer_step(const char *name) { printf("packet_sockets: peer %s\n", name); }

void with_peer(long ctl) {
  set_up(ctl, "eth0", true);
  int eth = ifindex_of(ctl, "eth0");
  CHECK(eth > 0);
  sleep_ms(1500);  // the link comes up
  ifreq_t hw{};
  ifreq_call(ctl, SIOCGIFHWADDR, "eth0", &hw);
  static u8 buf[2048];

  // Received byte for byte, with the packet type the peer chose.
  long raw = sys_socket(SOCK_RAW, ETH_P_ALL);
  CHECK(bind_to(raw, eth, ETH_P_ALL) == 0);
  long dgram = sys_socket(SOCK_DGRAM, ETH_P_ALL);
  CHECK(bind_to(dgram, eth, ETH_P_ALL) == 0);
  // The peer's sends can lag on a loaded host: wait long for them.
  set_timeout(raw, 30000);
  set_timeout(dgram, 30000);
  peer_step("rx");
  for (int want_type = 1; want_type <= 2; want_type++) {
    long n;
    sll_t from{};
    int fl;
    do {
      fl = sizeof(from);
      n = recv_from(raw, buf, sizeof(buf), 0, &from, &fl);
    } while (n > 0 && !(buf[12] == 0x88 && buf[13] == 0xb5));
    CHECK(n == 90 && fl == 20 && from.halen == 6 && from.pkttype == want_type && from.ifindex == eth);
    bool exact = n == 90 && buf[14] == want_type;
    for (int i = 15; i < 90 && exact; i++)
      exact = buf[i] == u8(i * 3 + want_type);
    CHECK(exact);
  }
  // The DGRAM socket got the same two frames from the network header on.
  for (int i = 0; i < 2; i++) {
    long n;
    sll_t from{};
    int fl;
    do {
      fl = sizeof(from);
      n = recv_from(dgram, buf, sizeof(buf), 0, &from, &fl);
    } while (n > 0 && from.protocol != PROTO);
    CHECK(n == 76 && buf[0] == i + 1 && from.addr[0] == 0x02 && from.addr[5] == 0x09);
  }

  // Sends: RAW byte-exact, DGRAM with the header built; 1518 bytes only tagged.
  frame(100, 0x21);
  CHECK(sendto_if(raw, frame_buf, 100, eth, PROTO) == 100);
  u8 payload[50];
  for (int i = 0; i < 50; i++)
    payload[i] = u8(0x40 + i);
  u8 dst[6] = {0x02, 0, 0, 0, 0, 0x09};
  CHECK(sendto_if(dgram, payload, 50, eth, PROTO, dst) == 50);
  frame(1518, 0x22);
  CHECK(sendto_if(raw, frame_buf, 1518, eth, PROTO) == -EMSGSIZE);
  frame_buf[12] = 0x81;
  frame_buf[13] = 0x00;
  CHECK(sendto_if(raw, frame_buf, 1518, eth, PROTO) == 1518);
  // The DGRAM socket sees the outgoing frames from the network header on.
  {
    long n;
    sll_t from{};
    int fl;
    do {
      fl = sizeof(from);
      n = recv_from(dgram, buf, sizeof(buf), 0, &from, &fl);
    } while (n > 0 && from.protocol != PROTO);
    CHECK(n == 86 && from.pkttype == 4 && buf[0] == 0x21);
  }
  // The sender never sees its own frames.
  CHECK(recv_from(raw, buf, sizeof(buf), MSG_DONTWAIT) != 100 || buf[14] != 0x21);
  close(int(dgram));
  close(int(raw));

  // Fanout on eth0: a member's own frame does not come back to the group,
  // and mode 0 keeps both directions of a TCP flow on one member.
  long fm[4];
  for (auto &fd : fm) {
    fd = sys_socket(SOCK_RAW, ETH_P_ALL);
    bind_to(fd, eth, ETH_P_ALL);
    CHECK(setint(fd, 18, 77) == 0);
  }
  CHECK(sendto_if(fm[0], frame(60, 0x33), 60, eth, PROTO) == 60);
  sleep_ms(50);
  for (auto fd : fm)
    while (recv_from(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
      CHECK(!(buf[12] == 0x88 && buf[13] == 0xb5 && buf[14] == 0x33));
  peer_step("tcp");
  // The peer sends 8 flows, each once in each direction; a frame's flow is
  // its byte 51 (the low byte of the client port). They are gathered for
  // up to 30 s, as the peer can lag on a loaded host.
  int owner[8];
  for (int &o : owner)
    o = -1;
  int seen = 0;
  for (int round = 0; round < 300 && seen < 16; round++) {
    sleep_ms(100);
    for (int k = 0; k < 4; k++) {
      long n;
      while ((n = recv_from(fm[k], buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        if (n < 54 || buf[12] != 0x08 || buf[13] != 0x00 || buf[23] != 6)
          continue;
        int sport = buf[34] << 8 | buf[35], dport = buf[36] << 8 | buf[37];
        int client = sport >= 40000 ? sport : dport;
        int flow = client - 40000;
        if (flow < 0 || flow >= 8)
          continue;
        seen++;
        CHECK(owner[flow] == -1 || owner[flow] == k);
        owner[flow] = k;
      }
    }
  }
  CHECK(seen == 16);
  for (auto fd : fm)
    close(int(fd));
  peer_step("done");
}

char *env_get(char **envp, const char *name) {
  size_t n = strlen(name);
  for (; envp && *envp; envp++)
    if (!strncmp(*envp, name, n) && (*envp)[n] == '=')
      return *envp + n + 1;
  return nullptr;
}

}  // namespace

int main(int, char **, char **envp) {
  creation();
  long ctl = sys_socket(SOCK_DGRAM, 0);
  set_up(ctl, "lo", true);
  int lo = ifindex_of(ctl, "lo");
  CHECK(lo > 0);
  options(ctl);
  queue_and_stats(ctl, lo);
  ring_rules(lo);
  ring_copy(lo, 0);
  ring_copy(lo, 1);
  ring_blocks(lo);
  ring_tx(lo);
  fanout_rules(lo);
  rollover(lo);
  bench(lo);
  char *peer = env_get(envp, "pkt_peer");
  if (peer && peer[0] == '1')
    with_peer(ctl);
  close(int(ctl));
  return failures ? 1 : 0;
}
