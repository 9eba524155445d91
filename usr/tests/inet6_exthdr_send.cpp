// Extension headers that IPv6 datagram sockets send over ::1: hop-by-hop
// and destination-options headers of every length-byte edge from 8 to 2,048
// bytes, per packet and sticky (kept beside a send's own hop limit),
// arriving whole with the options the receiver asked for; the same headers
// refused to user 65534; and raw sockets' checksum offset against the
// corked length (an empty send, the cork it leaves, a sum computed over the
// payload only).
#include "inet6_common.h"

#include <zu.h>

using namespace zu;
using namespace inet6_common;

namespace {

constexpr int AF_INET6 = 10, SOCK_DGRAM = 1, SOCK_RAW = 3;
constexpr int SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SOL_IPV6 = 41;
constexpr int IPV6_CHECKSUM = 7, IPV6_2292DSTOPTS = 4, IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52,
              IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RECVDSTOPTS = 58,
              IPV6_DSTOPTS = 59;
constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914;
constexpr int PROTO_EXP = 253;  // a protocol number nothing else on the board uses

int failures;

#define CHECK_EQ(expr, want)                                                                     \
  do {                                                                                           \
    long got_ = long(expr);                                                                      \
    if (got_ != long(want)) {                                                                    \
      printf("inet6_exthdr_send: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_,  \
             long(want));                                                                        \
      failures++;                                                                                \
    }                                                                                            \
  } while (0)

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      printf("inet6_exthdr_send: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                            \
    }                                                                        \
  } while (0)


constexpr u8 LOOP[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void memcpy(void *to, const void *from, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(to)[i] = static_cast<const u8 *>(from)[i];
}
bool equal(const u8 *a, const u8 *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i])
      return false;
  return true;
}

long sock6(int type, int protocol) { return zu_syscall(NR_socket, AF_INET6, type, protocol); }
long setopt(long fd, int name, const void *v, long len) {
  return zu_syscall(NR_setsockopt, fd, SOL_IPV6, name, long(v), len);
}
long setint(long fd, int name, int v) { return setopt(fd, name, &v, 4); }
sin6_t loop6(u16 port) {
  sin6_t s = {u16(AF_INET6), port, 0, {}, 0};
  memcpy(s.addr, LOOP, 16);
  return s;
}
u16 port_of(long fd) {
  sin6_t s{};
  int len = sizeof(s);
  zu_syscall(NR_getsockname, fd, long(&s), long(&len));
  return s.port;
}
// A socket bound to ::1 whose blocking reads give up after 3 s.
long bound(int type, int protocol) {
  long fd = sock6(type, protocol);
  sin6_t s = loop6(0);
  CHECK_EQ(zu_syscall(NR_bind, fd, long(&s), sizeof(s)), 0);
  long tv[2] = {3, 0};
  zu_syscall(NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, long(tv), sizeof(tv));
  return fd;
}

bool lo_set(bool up) {
  struct {
    char name[16];
    short flags;
    u8 pad[14];
  } r = {"lo", 0, {}};
  long fd = sock6(SOCK_DGRAM, 0);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  r.flags = short(up ? (r.flags | 1) : (r.flags & ~1));
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  close(int(fd));
  return was_up;
}

// ---- Headers and control messages -----------------------------------------------------------------

enum class fill { options, padn, ones };

// An option header of len bytes (a multiple of 8). options: options of an
// unhandled type whose top bits say "skip", carrying a byte pattern, so a
// receiver walks and keeps them; padn: one PadN over the rest, which a
// receiver drops past 7 bytes of padding; ones: every byte 0xff.
void make_header(u8 *h, unsigned len, fill how, u8 seed) {
  if (how == fill::ones) {
    for (unsigned i = 0; i < len; i++)
      h[i] = 0xff;
    return;
  }
  h[0] = 17;
  h[1] = u8(len / 8 - 1);
  unsigned off = 2;
  if (how == fill::padn) {
    h[2] = 1;
    h[3] = u8(len - 4);
    for (unsigned i = 4; i < len; i++)
      h[i] = 0;
    return;
  }
  while (off < len) {
    unsigned chunk = len - off > 252 ? 252 : len - off;  // always even, never 1
    h[off] = 0x1e;
    h[off + 1] = u8(chunk - 2);
    for (unsigned i = 2; i < chunk; i++)
      h[off + i] = u8(seed + off + i);
    off += chunk;
  }
}

alignas(4) u8 ctl[2 * (12 + 2048)];
unsigned ctl_len;

void ctl_reset() { ctl_len = 0; }
void ctl_add(int type, const u8 *data, unsigned len) {
  cmsghdr_t c = {12 + len, SOL_IPV6, type};
  memcpy(ctl + ctl_len, &c, sizeof(c));
  memcpy(ctl + ctl_len + 12, data, len);
  ctl_len += (12 + len + 3) & ~3u;
}

long send_msg(long fd, const void *data, size_t n, u16 port, unsigned flags = 0) {
  sin6_t to = loop6(port);
  iovec v = {const_cast<void *>(data), n};
  msghdr_t m = {&to, sizeof(to), &v, 1, ctl_len ? ctl : nullptr, ctl_len, 0};
  return zu_syscall(NR_sendmsg, fd, long(&m), flags);
}

alignas(4) u8 rctl[8192];
u8 rbuf[4096];

// Receives one datagram with its control messages: its length or the error.
long recv_msg(long fd, unsigned long *clen, int flags = 0) {
  iovec v = {rbuf, sizeof(rbuf)};
  msghdr_t m = {nullptr, 0, &v, 1, rctl, sizeof(rctl), 0};
  long n = zu_syscall(NR_recvmsg, fd, long(&m), flags);
  *clen = n >= 0 ? m.controllen : 0;
  return n;
}
// The data of the first control message of the given type, or nullptr.
const u8 *find_cmsg(unsigned long clen, int type, u32 *dlen) {
  for (unsigned long off = 0; off + 12 <= clen;) {
    cmsghdr_t c;
    memcpy(&c, rctl + off, sizeof(c));
    if (c.len < 12 || off + c.len > clen)
      return nullptr;
    if (c.level == SOL_IPV6 && c.type == type) {
      *dlen = c.len - 12;
      return rctl + off + 12;
    }
    off += (c.len + 3) & ~3u;
  }
  return nullptr;
}

u8 payload[40];
u8 hdr[2048], hdr2[2048];

// The first datagram rx holds must be the 40-byte payload; hop and dst are
// the headers of size bytes it must show (nullptr: none), hops the hop
// limit it must arrive with (-1: any). what names the case.
void expect_payload(long rx, const u8 *hop, const u8 *dst, unsigned size, const char *what, int hops = -1) {
  unsigned long cl = 0;
  long n = recv_msg(rx, &cl);
  if (n != long(sizeof(payload)) || !equal(rbuf, payload, sizeof(payload))) {
    printf("inet6_exthdr_send: FAILED: %s, %u bytes: received %ld bytes, not the 40 sent\n", what, size, n);
    failures++;
    return;
  }
  u32 len = 0;
  const u8 *got = find_cmsg(cl, IPV6_HOPOPTS, &len);
  if (hop ? !(got && len == size && got[0] == (dst ? 60 : 17) && equal(got + 1, hop + 1, size - 1)) : !!got) {
    printf("inet6_exthdr_send: FAILED: %s, %u bytes: the hop-by-hop header received (%u bytes) is not the one sent\n",
           what, size, got ? len : 0);
    failures++;
  }
  got = find_cmsg(cl, IPV6_DSTOPTS, &len);
  if (dst ? !(got && len == size && got[0] == 17 && equal(got + 1, dst + 1, size - 1)) : !!got) {
    printf("inet6_exthdr_send: FAILED: %s, %u bytes: the destination options received (%u bytes) are not the ones sent\n",
           what, size, got ? len : 0);
    failures++;
  }
  int arrived = -1;
  if (hops >= 0 && (got = find_cmsg(cl, IPV6_HOPLIMIT, &len)) && len == 4)
    memcpy(&arrived, got, 4);
  if (hops >= 0 && arrived != hops) {
    printf("inet6_exthdr_send: FAILED: %s, %u bytes: hop limit %d, not %d\n", what, size, arrived, hops);
    failures++;
  }
}

// The datagram rx gets next is the marker: what was sent before it never came.
void expect_nothing_before_marker(long tx, long rx, u16 port, unsigned size) {
  ctl_reset();
  CHECK_EQ(send_msg(tx, "marker", 6, port), 6);
  unsigned long cl = 0;
  long n = recv_msg(rx, &cl);
  if (n != 6 || !equal(rbuf, reinterpret_cast<const u8 *>("marker"), 6)) {
    printf("inet6_exthdr_send: FAILED: a refused header of %u bytes: got %ld bytes before the marker\n", size, n);
    failures++;
  }
}

const unsigned SIZES[] = {8, 16, 128, 256, 264, 528, 2040, 2048};

// ---- UDP with extension headers, as root -----------------------------------------------------------

void udp_headers() {
  for (unsigned i = 0; i < sizeof(payload); i++)
    payload[i] = u8(0x40 + i);
  long rx = bound(SOCK_DGRAM, 0), tx = bound(SOCK_DGRAM, 0);
  u16 port = port_of(rx);
  CHECK_EQ(setint(rx, IPV6_RECVHOPOPTS, 1), 0);
  CHECK_EQ(setint(rx, IPV6_RECVDSTOPTS, 1), 0);
  CHECK_EQ(setint(rx, IPV6_RECVHOPLIMIT, 1), 0);

  for (unsigned size : SIZES) {
    make_header(hdr, size, fill::options, u8(size));
    // Per packet: hop-by-hop and the two kinds of final destination
    // options arrive whole. Options meant for the hops of a routing header
    // go nowhere without one: the datagram arrives without them.
    const struct {
      int type;
      bool hop, dst;
      const char *name;
    } kinds[] = {{IPV6_HOPOPTS, true, false, "hop-by-hop"},
                 {IPV6_2292DSTOPTS, false, true, "old destination options"},
                 {IPV6_DSTOPTS, false, true, "destination options"},
                 {IPV6_RTHDRDSTOPTS, false, false, "routing-header destination options"}};
    for (const auto &k : kinds) {
      ctl_reset();
      ctl_add(k.type, hdr, size);
      long sent = send_msg(tx, payload, sizeof(payload), port);
      if (sent != long(sizeof(payload))) {
        printf("inet6_exthdr_send: FAILED: type %d of %u bytes: sendmsg gave %ld\n", k.type, size, sent);
        failures++;
        continue;
      }
      expect_payload(rx, k.hop ? hdr : nullptr, k.dst ? hdr : nullptr, size, k.name);
    }
    // Both at once, each of this size.
    make_header(hdr2, size, fill::options, u8(size + 1));
    ctl_reset();
    ctl_add(IPV6_HOPOPTS, hdr, size);
    ctl_add(IPV6_DSTOPTS, hdr2, size);
    CHECK_EQ(send_msg(tx, payload, sizeof(payload), port), 40);
    expect_payload(rx, hdr, hdr2, size, "hop-by-hop and destination options");

    // Sticky (a sticky header is at most 2,040 bytes), also beside control
    // messages that name no header (a hop limit alone), and corked with the
    // header given to the first send.
    ctl_reset();
    if (size > 2040) {
      CHECK_EQ(setopt(tx, IPV6_DSTOPTS, hdr, size), -EINVAL);
    } else {
      CHECK_EQ(setopt(tx, IPV6_DSTOPTS, hdr, size), 0);
      CHECK_EQ(send_msg(tx, payload, sizeof(payload), port), 40);
      expect_payload(rx, nullptr, hdr, size, "sticky destination options");
      const int hops = 7;
      ctl_add(IPV6_HOPLIMIT, reinterpret_cast<const u8 *>(&hops), 4);
      CHECK_EQ(send_msg(tx, payload, sizeof(payload), port), 40);
      expect_payload(rx, nullptr, hdr, size, "sticky destination options beside a hop limit", hops);
      ctl_reset();
      CHECK_EQ(setopt(tx, IPV6_DSTOPTS, nullptr, 0), 0);
    }
    constexpr unsigned MSG_MORE = 0x8000;
    ctl_add(IPV6_DSTOPTS, hdr, size);
    CHECK_EQ(send_msg(tx, payload, 16, port, MSG_MORE), 16);
    ctl_reset();
    CHECK_EQ(send_msg(tx, payload + 16, 24, port), 24);
    expect_payload(rx, nullptr, hdr, size, "corked destination options");
  }

  // Headers a receiver refuses still leave the sender whole: one PadN over
  // more than 7 bytes, and a block of 0xff (options whose type asks for a
  // parameter problem). Neither reaches the socket; the board stays up.
  const int dst_types[] = {IPV6_2292DSTOPTS, IPV6_DSTOPTS};
  const unsigned padn_sizes[] = {256, 528};
  for (int type : dst_types) {
    for (unsigned size : padn_sizes) {
      make_header(hdr, size, fill::padn, 0);
      ctl_reset();
      ctl_add(type, hdr, size);
      CHECK_EQ(send_msg(tx, payload, sizeof(payload), port), 40);
      expect_nothing_before_marker(tx, rx, port, size);
    }
    make_header(hdr, 2048, fill::ones, 0);
    ctl_reset();
    ctl_add(type, hdr, 2048);
    CHECK_EQ(send_msg(tx, payload, sizeof(payload), port), 40);
    expect_nothing_before_marker(tx, rx, port, 2048);
  }
  // A header longer than its message is refused.
  make_header(hdr, 16, fill::options, 0);
  ctl_reset();
  ctl_add(IPV6_DSTOPTS, hdr, 8);
  reinterpret_cast<cmsghdr_t *>(ctl)->len = 12 + 8;
  CHECK_EQ(send_msg(tx, payload, sizeof(payload), port), -EINVAL);
  close(int(tx));
  close(int(rx));
}

// ---- The same headers from user 65534 ----------------------------------------------------------------

long nobody_sends() {
  int before = failures;
  long tx = sock6(SOCK_DGRAM, 0);
  const int types[] = {IPV6_HOPOPTS, IPV6_2292DSTOPTS, IPV6_RTHDRDSTOPTS, IPV6_DSTOPTS};
  const unsigned sizes[] = {8, 256, 2048};
  for (int type : types) {
    for (unsigned size : sizes) {
      make_header(hdr, size, fill::options, 0);
      ctl_reset();
      ctl_add(type, hdr, size);
      long r = send_msg(tx, payload, sizeof(payload), 9);
      if (r != -EPERM) {
        printf("inet6_exthdr_send: FAILED: user 65534, type %d of %u bytes: sendmsg gave %ld\n", type, size, r);
        failures++;
      }
    }
    make_header(hdr, 2048, fill::ones, 0);
    ctl_reset();
    ctl_add(type, hdr, 2048);
    CHECK_EQ(send_msg(tx, payload, sizeof(payload), 9), -EPERM);
    make_header(hdr2, 8, fill::options, 0);
    CHECK_EQ(setopt(tx, type == IPV6_2292DSTOPTS ? IPV6_DSTOPTS : type, hdr2, 8), -EPERM);
  }
  // Without headers the same user sends.
  ctl_reset();
  CHECK_EQ(send_msg(tx, payload, sizeof(payload), 9), 40);
  close(int(tx));
  return failures - before;
}

void unprivileged() {
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresgid, 65534, 65534, 65534);
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    zu_syscall(NR_exit_group, nobody_sends() ? 1 : 0);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
}

// ---- Raw sockets' checksum offset -------------------------------------------------------------------------

// The ones'-complement sum the stack must store: pseudo-header of ::1 to ::1
// with the upper-layer length and protocol, then the data with its field 0.
u16 expected_sum(const u8 *data, unsigned len, unsigned field) {
  u32 sum = 1 + 1 + len + PROTO_EXP;  // the two addresses' last words, the length, the protocol
  for (unsigned i = 0; i < len; i += 2) {
    if (i == field)
      continue;
    sum += unsigned(data[i]) << 8 | (i + 1 < len ? data[i + 1] : 0);
  }
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return u16(~sum);
}

// The next datagram rx holds (waiting for it: loopback delivers after the
// send returns) must be len bytes of data whose field at offset holds the
// sum; what names the case.
void expect_summed(long rx, const u8 *data, unsigned len, int offset, const char *what) {
  unsigned long cl = 0;
  long n = recv_msg(rx, &cl);
  u16 got = n >= offset + 2 ? u16(rbuf[offset] << 8 | rbuf[offset + 1]) : 0;
  u16 want = expected_sum(data, len, unsigned(offset));
  if (n != long(len) || !equal(rbuf, data, unsigned(offset)) || got != want ||
      !equal(rbuf + offset + 2, data + offset + 2, len - unsigned(offset) - 2)) {
    printf("inet6_exthdr_send: FAILED: %s, offset %d, %u bytes: got %ld bytes, sum %04x not %04x\n", what, offset,
           len, n, got, want);
    failures++;
  }
}

void raw_checksum() {
  long tx = bound(SOCK_RAW, PROTO_EXP), rx = bound(SOCK_RAW, PROTO_EXP);
  u8 data[16];
  for (unsigned i = 0; i < sizeof(data); i++)
    data[i] = u8(0xa0 + 3 * i);
  // The field must lie wholly inside the payload. A refused send queues
  // nothing: the next datagram rx sees is the next one sent (of another
  // length), and at the end the marker.
  const struct {
    int offset;
    unsigned len;
    bool sent;
  } cases[] = {{0, 0, false}, {2, 0, false}, {8, 0, false}, {0, 1, false}, {0, 2, true},
               {2, 3, false}, {2, 4, true},  {4, 4, false}, {4, 6, true},  {14, 16, true}};
  for (const auto &c : cases) {
    CHECK_EQ(setint(tx, IPV6_CHECKSUM, c.offset), 0);
    ctl_reset();
    long r = send_msg(tx, data, c.len, 0);
    if (r != (c.sent ? long(c.len) : -EINVAL)) {
      printf("inet6_exthdr_send: FAILED: offset %d, %u bytes: sendto gave %ld\n", c.offset, c.len, r);
      failures++;
    }
    if (c.sent)
      expect_summed(rx, data, c.len, c.offset, "plain");
  }
  // A refused empty send gives its cork back: the next send, with options
  // of its own, goes out.
  make_header(hdr, 8, fill::options, 0);
  CHECK_EQ(setint(tx, IPV6_CHECKSUM, 0), 0);
  ctl_reset();
  ctl_add(IPV6_HOPOPTS, hdr, 8);
  CHECK_EQ(send_msg(tx, data, 0, 0), -EINVAL);
  CHECK_EQ(send_msg(tx, data, 4, 0), 4);
  expect_summed(rx, data, 4, 0, "after a refused empty send");
  // With destination options in front, the sum and the offset's bound
  // still count the payload alone: a receiver checking the sum at the same
  // offset takes the datagram.
  CHECK_EQ(setint(rx, IPV6_CHECKSUM, 0), 0);
  const unsigned sizes[] = {8, 256};
  for (unsigned size : sizes) {
    make_header(hdr, size, fill::options, 0);
    ctl_reset();
    ctl_add(IPV6_DSTOPTS, hdr, size);
    CHECK_EQ(send_msg(tx, data, 6, 0), 6);
    expect_summed(rx, data, 6, 0, "behind destination options");
    CHECK_EQ(setint(tx, IPV6_CHECKSUM, 4), 0);
    CHECK_EQ(send_msg(tx, data, 6, 0), 6);
    expect_summed(rx, data, 6, 4, "behind destination options");
    CHECK_EQ(setint(tx, IPV6_CHECKSUM, 6), 0);
    CHECK_EQ(send_msg(tx, data, 6, 0), -EINVAL);
    CHECK_EQ(send_msg(tx, data, 0, 0), -EINVAL);
    CHECK_EQ(setint(tx, IPV6_CHECKSUM, 0), 0);
  }
  // Nothing refused arrived late.
  CHECK_EQ(setint(tx, IPV6_CHECKSUM, -1), 0);
  CHECK_EQ(setint(rx, IPV6_CHECKSUM, -1), 0);
  ctl_reset();
  CHECK_EQ(send_msg(tx, "marker", 6, 0), 6);
  unsigned long cl = 0;
  long n = recv_msg(rx, &cl);
  CHECK(n == 6 && equal(rbuf, reinterpret_cast<const u8 *>("marker"), 6));
  close(int(tx));
  close(int(rx));
}

}  // namespace

int main(int, char **, char **) {
  bool was_up = lo_set(true);
  if (int err = inet6_common::loopback_route())
    printf("inet6_exthdr_send: FAILED: the local route of ::1: %d\n", err), failures++;
  udp_headers();
  unprivileged();
  raw_checksum();
  if (!was_up)
    lo_set(false);
  if (!failures)
    printf("inet6_exthdr_send: ok\n");
  return failures ? 1 : 0;
}
