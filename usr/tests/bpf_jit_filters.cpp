// Classic filters attached with SO_ATTACH_FILTER to a UDP socket on lo,
// once with net.core.bpf_jit_enable 0 (interpreted) and once with 1
// (compiled): each filter tells what it computed by how many payload bytes
// it keeps of a real datagram, and both settings must keep the same
// number, the one expected. With the setting at 2 the compiler prints its
// image to the kernel log.
#include <zu.h>

using namespace zu;

namespace {

int failures;

#define CHECK_EQ(expr, want)                                                                    \
  do {                                                                                          \
    long got_ = long(expr);                                                                     \
    if (got_ != long(want)) {                                                                   \
      printf("bpf_jit_filters: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_,   \
             long(want));                                                                       \
      failures++;                                                                               \
    }                                                                                           \
  } while (0)

constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_ATTACH_FILTER = 26, SO_RCVTIMEO = 0x1006;
constexpr int O_NONBLOCK = 0x80;

struct sock_filter {
  u16 code;
  u8 jt, jf;
  u32 k;
};
struct sock_fprog {
  u16 len;
  const sock_filter *filter;
};

constexpr sock_filter I(u16 code, u32 k, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }
constexpr u16 LD_W_ABS = 0x20, LD_H_ABS = 0x28, LD_B_ABS = 0x30, LD_W_IND = 0x40, LD_H_IND = 0x48, LD_LEN = 0x80,
              LD_IMM = 0x00, LDX_IMM = 0x01, LDX_MSH = 0xb1, LD_MEM = 0x60, LDX_MEM = 0x61, ST = 0x02, STX = 0x03,
              ADD_K = 0x04, SUB_K = 0x14, MUL_X = 0x2c, DIV_X = 0x3c, MOD_K = 0x94, AND_K = 0x54, OR_X = 0x4c,
              RSH_K = 0x74, LSH_X = 0x6c, NEG = 0x84, TAX = 0x07, TXA = 0x87, JA = 0x05, JEQ_K = 0x15, JGT_K = 0x25,
              JGE_X = 0x3d, JSET_K = 0x45, RET_K = 0x06, RET_A = 0x16;
constexpr u32 AD = 0xfffff000;

struct sockaddr_in_t {
  u16 family;
  u16 port;
  u32 addr;
  u8 zero[8];
};
constexpr u32 LOOPBACK = 0x7f000001;
constexpr u32 PAYLOAD = 64;  // the datagram: 8 header bytes and 64 "abcd..." bytes

// The filter sees the datagram from its UDP header: offset 8 is the
// payload's "abcd". It returns 8 + V to keep V payload bytes.
struct filter_case {
  const char *what;
  sock_filter f[12];
  u16 len;
  long want;  // payload bytes received, or -EAGAIN when the filter drops the datagram
};

const filter_case cases[] = {
    // 0x64 & 0x3f = 36.
    {"word", {I(LD_W_ABS, 8), I(AND_K, 0x3f), I(ADD_K, 8), I(RET_A, 0)}, 4, 36},
    // "ij" = 0x696a, >> 10 = 26.
    {"half", {I(LD_H_ABS, 16), I(RSH_K, 10), I(ADD_K, 8), I(RET_A, 0)}, 4, 26},
    // The last payload byte: 'a' + 63 % 26 = 'l' (0x6c), & 0x1f = 12.
    {"last byte", {I(LD_B_ABS, 71), I(AND_K, 0x1f), I(ADD_K, 8), I(RET_A, 0)}, 4, 12},
    // 4 * ('a' & 0xf) = 4, A kept.
    {"header length", {I(LD_IMM, 2), I(LDX_MSH, 8), I(TXA, 0), I(ADD_K, 8), I(RET_A, 0)}, 5, 4},
    {"header length keeps A", {I(LD_IMM, 11), I(LDX_MSH, 8), I(RET_A, 0)}, 3, 3},
    // X = 8: "cd" at 10 (0x6364), & 0x1f = 4.
    {"indirect", {I(LDX_IMM, 8), I(LD_H_IND, 2), I(AND_K, 0x1f), I(ADD_K, 8), I(RET_A, 0)}, 5, 4},
    // The IPv4 header's first byte through the network-header offset: 0x45 & 0x1f = 5.
    {"network header", {I(LD_B_ABS, 0xfff00000), I(AND_K, 0x1f), I(ADD_K, 8), I(RET_A, 0)}, 4, 5},
    // 72 bytes: 72 - 40 = 32, 24 bytes kept.
    {"len", {I(LD_LEN, 0), I(SUB_K, 40), I(RET_A, 0)}, 3, 24},
    // Scratch memory and X: M[3] = M[4] = 5, X = 7 * 5 = 35, A = (5 | 35) % 16 = 7.
    {"scratch", {I(LD_IMM, 5), I(ST, 3), I(LDX_MEM, 3), I(STX, 4), I(LD_IMM, 7), I(MUL_X, 0), I(TAX, 0),
                 I(LD_MEM, 4), I(OR_X, 0), I(MOD_K, 16), I(ADD_K, 8), I(RET_A, 0)}, 12, 7},
    // 1 << 3 | 2 = 10; -(-10) = 10.
    {"shift, or, neg", {I(LDX_IMM, 3), I(LD_IMM, 1), I(LSH_X, 0), I(LDX_IMM, 2), I(OR_X, 0), I(NEG, 0), I(NEG, 0),
                        I(ADD_K, 8), I(RET_A, 0)}, 9, 10},
    // Jumps: "abcd" matches, 0x61626364 > 0x61000000, the bit 0x4 set, X = 7 >= A = 7.
    {"jumps", {I(LD_W_ABS, 8), I(JEQ_K, 0x61626364, 0, 5), I(JGT_K, 0x61000000, 0, 4), I(JSET_K, 4, 0, 3),
               I(LDX_IMM, 7), I(LD_IMM, 7), I(JGE_X, 0, 1, 0), I(RET_K, 8 + 1), I(RET_K, 8 + 20)}, 9, 20},
    {"jump always", {I(JA, 1), I(RET_K, 8 + 1), I(RET_K, 8 + 13)}, 3, 13},
    // The protocol (0x0800) >> 8 = 8; lo's index 1; a local packet type 0.
    {"protocol", {I(LD_H_ABS, AD + 0), I(RSH_K, 8), I(ADD_K, 8), I(RET_A, 0)}, 4, 8},
    {"ifindex", {I(LD_W_ABS, AD + 8), I(ADD_K, 8), I(RET_A, 0)}, 3, 1},
    {"packet type", {I(LD_B_ABS, AD + 4), I(ADD_K, 9), I(RET_A, 0)}, 3, 1},
    // The random number is left to the interpreter either way.
    {"random", {I(LD_W_ABS, AD + 56), I(AND_K, 0), I(ADD_K, 8 + 6), I(RET_A, 0)}, 4, 6},
    // Division by X = 0 and a load past the end end the filter with 0.
    {"division by zero", {I(LDX_IMM, 0), I(LD_IMM, 50), I(DIV_X, 0), I(RET_K, 8 + 2)}, 4, -EAGAIN},
    {"past the end", {I(LD_W_IND, 69), I(RET_K, 8 + 2)}, 2, -EAGAIN},
};
constexpr int N_CASES = sizeof(cases) / sizeof(cases[0]);

long set_jit(const char *text) {
  long fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n < 0 ? n : 0;
}

bool contains(const char *hay, size_t len, const char *needle) {
  size_t n = strlen(needle);
  for (size_t i = 0; i + n <= len; i++)
    if (!strncmp(hay + i, needle, n))
      return true;
  return false;
}

// Whether the kernel log holds text.
bool log_has(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  bool found = false;
  for (long n; fd >= 0 && !found && (n = read(int(fd), rec, sizeof(rec))) > 0;)
    found = contains(rec, size_t(n), text);
  close(int(fd));
  return found;
}

long udp_socket(u16 port) {
  long fd = zu_syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return fd;
  sockaddr_in_t a = {AF_INET, port, LOOPBACK, {}};
  if (port)
    CHECK_EQ(zu_syscall(NR_bind, fd, long(&a), sizeof(a)), 0);
  return fd;
}

struct ifreq_flags {
  char name[16];
  short flags;
  u8 pad[14];
};

bool lo_up(long fd) {
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  r.flags = short(r.flags | 1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  return was_up;
}

// Takes lo down again and removes the address its start gave it, as later
// tests expect to find it.
void lo_down(long fd) {
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  r.flags = short(r.flags & ~1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  struct {
    char name[16];
    sockaddr_in_t a;
  } addr = {"lo", {AF_INET, 0, 0, {}}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFADDR, long(&addr)), 0);
}

constexpr int MSG_DONTWAIT = 0x40;
constexpr u16 MARKER_PORT = 6299;

// Sends one datagram to a socket carrying the filter, then one to the
// marker socket: once the marker is in, the first datagram has been through
// the filter too. The payload bytes received, or the receive's error.
long run(long tx, long marker, u16 port, const filter_case &c) {
  long rx = udp_socket(port);
  sock_fprog prog = {c.len, c.f};
  long r = zu_syscall(NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_FILTER, long(&prog), sizeof(prog));
  if (r < 0) {
    close(int(rx));
    return r;
  }
  char payload[PAYLOAD];
  for (u32 i = 0; i < PAYLOAD; i++)
    payload[i] = char('a' + i % 26);
  sockaddr_in_t to = {AF_INET, port, LOOPBACK, {}};
  CHECK_EQ(zu_syscall(NR_sendto, tx, long(payload), PAYLOAD, 0, long(&to), sizeof(to)), PAYLOAD);
  sockaddr_in_t to_marker = {AF_INET, MARKER_PORT, LOOPBACK, {}};
  CHECK_EQ(zu_syscall(NR_sendto, tx, long(payload), 1, 0, long(&to_marker), sizeof(to_marker)), 1);
  char got[PAYLOAD + 8];
  CHECK_EQ(zu_syscall(NR_recvfrom, marker, long(got), sizeof(got), 0, 0, 0), 1);
  long n = zu_syscall(NR_recvfrom, rx, long(got), sizeof(got), MSG_DONTWAIT, 0, 0);
  close(int(rx));
  return n;
}

}  // namespace

int main(int, char **, char **) {
  long tx = udp_socket(0);
  if (tx == -EPROTONOSUPPORT) {
    printf("bpf_jit_filters: skipping: no UDP\n");
    return 0;
  }
  bool was_up = lo_up(tx);
  long marker = udp_socket(MARKER_PORT);
  // A lost marker fails the test instead of hanging it.
  struct {
    long sec, usec;
  } timeout = {5, 0};
  CHECK_EQ(zu_syscall(NR_setsockopt, marker, SOL_SOCKET, SO_RCVTIMEO, long(&timeout), sizeof(timeout)), 0);
  long kept[2][N_CASES];
  u16 port = 6300;
  for (int jit = 0; jit < 2; jit++) {
    CHECK_EQ(set_jit(jit ? "1" : "0"), 0);
    for (int i = 0; i < N_CASES; i++)
      kept[jit][i] = run(tx, marker, ++port, cases[i]);
  }
  for (int i = 0; i < N_CASES; i++) {
    if (kept[0][i] != cases[i].want || kept[1][i] != cases[i].want) {
      printf("bpf_jit_filters: FAILED: \"%s\" kept %ld bytes interpreted and %ld compiled, not %ld\n", cases[i].what,
             kept[0][i], kept[1][i], cases[i].want);
      failures++;
    }
  }
  // The image printed: the classic length and the image's size, the pass,
  // and the attaching task.
  CHECK_EQ(set_jit("2"), 0);
  CHECK_EQ(run(tx, marker, ++port, cases[0]), 36);
  CHECK_EQ(log_has("flen=4 proglen="), true);
  CHECK_EQ(log_has(" pass=2 image="), true);
  CHECK_EQ(log_has(" from="), true);
  CHECK_EQ(log_has("JIT code: 00000000: "), true);
  CHECK_EQ(set_jit("0"), 0);
  close(int(marker));
  if (!was_up)
    lo_down(tx);
  close(int(tx));
  return failures ? 1 : 0;
}
