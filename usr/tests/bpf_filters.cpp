// Socket filters loaded with the bpf system call and attached with
// SO_ATTACH_BPF to a UDP socket on lo: each reads a field of its packet
// context or calls a helper, and tells what it found through how many
// payload bytes it keeps of a real datagram. Also the verifier's refusals
// of context accesses and helpers a program type does not have.
#include <zu.h>

using namespace zu;

namespace {

// Counts failures from both test groups. A failed check does not stop the run, and main turns a
// nonzero count into exit status 1.
int failures;

// Evaluates expr once, so a system call can be passed directly. The do/while wrapper makes it a
// single statement, which the unbraced if in udp_socket relies on.
#define CHECK_EQ(expr, want)                                                                \
  do {                                                                                      \
    long got_ = long(expr);                                                                 \
    if (got_ != long(want)) {                                                               \
      printf("bpf_filters: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_,   \
             long(want));                                                                   \
      failures++;                                                                           \
    }                                                                                       \
  } while (0)

constexpr long PROG_LOAD = 5;
constexpr int AF_INET = 2, SOCK_DGRAM = 1, SOL_SOCKET = 0xffff, SO_ATTACH_BPF = 50, SO_RCVTIMEO = 0x1006;

union attr_t {
  struct {
    u32 prog_type, insn_cnt;
    u64 insns, text;
    u32 log_level, log_size;
    u64 log_buf;
    u32 kern_version, prog_flags;
  } load;
  // Spans the same 48 bytes as load, the size handed to the system call.
  u8 raw[48];
};

// Going through unsigned zero-extends a 32-bit address. Widened straight from a 32-bit long,
// 0x80000000 would become 0xffffffff80000000.
u64 ptr(const void *p) { return u64(unsigned(long(p))); }
void zero(void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(p)[i] = 0;
}

// ---- Instructions (big-endian: dst in the high nibble) ------------------------------------

constexpr u64 raw_insn(u8 code, u8 dst, u8 src, short off, int imm) {
  // The casts to u8, u16 and u32 come before the widening, so a negative off or imm cannot
  // sign-extend over the fields above it. For example, add_k(0, -32) gives 0x07000000ffffffe0.
  return u64(code) << 56 | u64(u8(dst << 4 | src)) << 48 | u64(u16(off)) << 32 | u64(u32(imm));
}
// Access sizes, ORed into the load and store opcodes below: ldx gives 0x61, 0x69, 0x71 or 0x79.
constexpr u8 W = 0x00, H = 0x08, B = 0x10, DW = 0x18;
constexpr u64 ldx(u8 size, u8 dst, u8 src, short off) { return raw_insn(0x61 | size, dst, src, off, 0); }
// Here dst is the register holding the address and src the value, so stx(W, 1, 2, 56) writes R2 at
// R1 + 56.
constexpr u64 stx(u8 size, u8 dst, u8 src, short off) { return raw_insn(0x63 | size, dst, src, off, 0); }
constexpr u64 st(u8 size, u8 dst, short off, int imm) { return raw_insn(0x62 | size, dst, 0, off, imm); }
constexpr u64 mov_k(u8 dst, int imm) { return raw_insn(0xb7, dst, 0, 0, imm); }
constexpr u64 mov_x(u8 dst, u8 src) { return raw_insn(0xbf, dst, src, 0, 0); }
constexpr u64 add_k(u8 dst, int imm) { return raw_insn(0x07, dst, 0, 0, imm); }
constexpr u64 add_x(u8 dst, u8 src) { return raw_insn(0x0f, dst, src, 0, 0); }
constexpr u64 rsh_k(u8 dst, int imm) { return raw_insn(0x77, dst, 0, 0, imm); }
// The offset counts instructions from the one after the jump.
constexpr u64 jne_k(u8 dst, int imm, short off) { return raw_insn(0x55, dst, 0, off, imm); }
// Arguments go in R1 to R5 and the result comes back in R0. R1 holds the context on entry, so
// filters that call at once leave it alone.
constexpr u64 call(int id) { return raw_insn(0x85, 0, 0, 0, id); }
constexpr u64 exit_insn() { return raw_insn(0x95, 0, 0, 0, 0); }

// Each load clears and reuses this buffer, so a message has to be taken out before the next load.
char load_log[4096];

// The last line of load_log, without its line end.
const char *last_line(char *out, size_t size) {
  size_t n = strlen(load_log);
  // Without dropping the final newline first, the backward search would stop at once and yield an
  // empty line. An empty log yields an empty string.
  if (n && load_log[n - 1] == '\n')
    n--;
  size_t start = n;
  while (start && load_log[start - 1] != '\n')
    start--;
  // Cuts a long line to leave room for the terminator; size must be at least 1, or size - 1 wraps.
  size_t len = n - start < size - 1 ? n - start : size - 1;
  for (size_t i = 0; i < len; i++)
    out[i] = load_log[start + i];
  out[len] = 0;
  return out;
}

// Returns a program descriptor that the caller must close, or a negative error; len counts
// instructions, not bytes.
long load(u32 type, const u64 *insns, u32 len) {
  attr_t a;
  // Fields not set below, such as prog_flags, reach the kernel as 0.
  zero(&a, sizeof(a));
  zero(load_log, sizeof(load_log));
  a.load.prog_type = type;
  a.load.insns = ptr(insns);
  a.load.insn_cnt = len;
  a.load.text = ptr("GPL");
  // Asks for the verifier's log, whose last line refusals compares.
  a.load.log_level = 1;
  a.load.log_size = sizeof(load_log);
  a.load.log_buf = ptr(load_log);
  return zu_syscall(NR_bpf, PROG_LOAD, long(&a), sizeof(a));
}

// ---- Filters on real datagrams ---------------------------------------------------------------

struct sockaddr_in_t {
  u16 family;
  // Port and address are stored without byte swaps, as big-endian order is already network order.
  u16 port;
  u32 addr;
  u8 zero[8];
};
constexpr u32 LOOPBACK = 0x7f000001;
constexpr u32 PAYLOAD = 64;  // the datagram: 8 header bytes and 64 "abcd..." bytes

// Each filter returns 8 + V: the receiver gets V payload bytes.
struct filter_case {
  const char *what;
  u64 insns[16];
  // Instructions in use; the rest of insns is zero filling and is not loaded.
  u32 len;
  long want;  // the bytes received, or -EAGAIN when the filter dropped it
};

// A wanted 0 is a delivered datagram with no payload, unlike a drop. For the protocol, 0x0800 >> 8
// is 8, plus 8 returns 16, which leaves 8 payload bytes. In the helper cases every mismatch jumps
// to the return of 8 + 1, so 1 byte received means the helper's result or data was wrong.
constexpr filter_case filter_cases[] = {
    // len is 72 (the UDP header and 64 bytes): 72 - 32 keeps 32 payload bytes.
    {"len", {ldx(W, 0, 1, 0), add_k(0, -32), exit_insn()}, 3, 32},
    {"low byte of len", {ldx(B, 0, 1, 3), add_k(0, -32), exit_insn()}, 3, 32},
    {"protocol, network order", {ldx(W, 0, 1, 16), rsh_k(0, 8), add_k(0, 8), exit_insn()}, 4, 8},
    {"pkt_type host", {ldx(W, 0, 1, 4), add_k(0, 8), exit_insn()}, 3, 0},
    {"ifindex of lo", {ldx(W, 0, 1, 40), add_k(0, 8), exit_insn()}, 3, 1},
    {"ingress_ifindex of lo", {ldx(W, 0, 1, 36), add_k(0, 8), exit_insn()}, 3, 1},
    {"no VLAN tag", {ldx(W, 0, 1, 20), add_k(0, 8), exit_insn()}, 3, 0},
    // cb[2] = 5 read back, plus cb[0] which starts as 0.
    {"cb words",
     {mov_k(2, 5), stx(W, 1, 2, 56), ldx(W, 0, 1, 56), ldx(W, 3, 1, 48), add_x(0, 3), add_k(0, 8), exit_insn()},
     7, 5},
    // bpf_skb_load_bytes(ctx, 8, fp - 4, 4): the first payload word.
    {"load bytes",
     {mov_k(2, 8), mov_x(3, 10), add_k(3, -4), mov_k(4, 4), call(26), jne_k(0, 0, 4), ldx(W, 0, 10, -4),
      jne_k(0, 0x61626364, 2), mov_k(0, 8 + 7), exit_insn(), mov_k(0, 8 + 1), exit_insn()},
     12, 7},
    // The same at an offset past the packet: -EFAULT.
    {"load bytes past the end",
     {mov_k(2, 200), mov_x(3, 10), add_k(3, -4), mov_k(4, 4), call(26), jne_k(0, -EFAULT, 2), mov_k(0, 8 + 9),
      exit_insn(), mov_k(0, 8 + 1), exit_insn()},
     10, 9},
    {"drop", {mov_k(0, 0), exit_insn()}, 2, -EAGAIN},
};

// Port 0 leaves the socket unbound, which suffices for sending. A failed socket call is returned
// for the caller to judge, while a failed bind is only counted.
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

// Brings lo up through the socket's interface ioctls; whether it was up.
bool lo_up(long fd) {
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  bool was_up = r.flags & 1;
  // Bit 0 is the up flag; the others are written back as they were read.
  r.flags = short(r.flags | 1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  return was_up;
}

// Takes lo down again and removes the address its start gave it, as
// later tests expect to find it.
void lo_down(long fd) {
  ifreq_flags r = {"lo", 0, {}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCGIFFLAGS, long(&r)), 0);
  r.flags = short(r.flags & ~1);
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFFLAGS, long(&r)), 0);
  struct {
    char name[16];
    // Follows the 16-byte name, where the address ioctl expects it; the zero address is what
    // removes the old one.
    sockaddr_in_t a;
  } addr = {"lo", {AF_INET, 0, 0, {}}};
  CHECK_EQ(zu_syscall(NR_ioctl, fd, SIOCSIFADDR, long(&addr)), 0);
}

void filters_on_datagrams() {
  long tx = udp_socket(0);
  // Only this error skips the cases.
  if (tx == -EPROTONOSUPPORT) {
    printf("bpf_filters: skipping the datagram cases: no UDP\n");
    return;
  }
  bool was_up = lo_up(tx);
  char payload[PAYLOAD];
  for (u32 i = 0; i < PAYLOAD; i++)
    payload[i] = char('a' + i % 26);
  // Raised before use, so the first loaded case gets 6101 and each has its own port.
  u16 port = 6100;
  for (const filter_case &c : filter_cases) {
    long prog = load(1, c.insns, c.len);
    if (prog < 0) {
      char line[160];
      printf("bpf_filters: FAILED: \"%s\" not loaded: %ld, \"%s\"\n", c.what, prog, last_line(line, sizeof(line)));
      failures++;
      // Nothing was opened for this case yet, so there is nothing to close.
      continue;
    }
    long rx = udp_socket(++port);
    int fd = int(prog);
    // Attached before the send, so the datagram meets the filter on arrival.
    CHECK_EQ(zu_syscall(NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_BPF, long(&fd), sizeof(fd)), 0);
    struct {
      // A dropped datagram would block the receive forever; after 0.3 seconds it returns -EAGAIN,
      // the result the drop case wants.
      long sec, usec;
    } timeout = {0, 300000};
    CHECK_EQ(zu_syscall(NR_setsockopt, rx, SOL_SOCKET, SO_RCVTIMEO, long(&timeout), sizeof(timeout)), 0);
    sockaddr_in_t to = {AF_INET, port, LOOPBACK, {}};
    // The full 64 bytes are expected even when the filter trims or drops, since it acts on the
    // receiving side.
    CHECK_EQ(zu_syscall(NR_sendto, tx, long(payload), PAYLOAD, 0, long(&to), sizeof(to)), PAYLOAD);
    // Larger than the payload, so the buffer is not what limits the count.
    char got[PAYLOAD + 8];
    long n = zu_syscall(NR_recvfrom, rx, long(got), sizeof(got), 0, 0, 0);
    if (n != c.want) {
      printf("bpf_filters: FAILED: \"%s\" kept %ld bytes, not %ld\n", c.what, n, c.want);
      failures++;
    }
    close(int(rx));
    close(fd);
  }
  // Must precede closing tx, which carries the ioctls.
  if (!was_up)
    lo_down(tx);
  close(int(tx));
}

// ---- Refusals ------------------------------------------------------------------------------------

struct refusal_case {
  const char *what;
  u32 type;
  u64 insns[4];
  u32 len;
  // Compared only for refused programs; an accepted one returns a descriptor, so any value from 0
  // up passes.
  long ret;
  const char *line;  // the log's last line; nullptr for an accepted program
};

// Cases mostly come in pairs, a refused access beside a close accepted one. The mark is a
// big-endian word at offset 8, so its low byte is at 11. The cb words cover offsets 48 to 67, so 8
// bytes at 64 run past them.
constexpr refusal_case refusal_cases[] = {
    {"high byte of mark", 1, {ldx(B, 0, 1, 8), exit_insn()}, 2, -EACCES, "invalid bpf_context access off=8 size=1"},
    {"low byte of mark", 1, {ldx(B, 0, 1, 11), exit_insn()}, 2, 0, nullptr},
    {"cb past its end", 1, {ldx(DW, 0, 1, 64), exit_insn()}, 2, -EACCES, "invalid bpf_context access off=64 size=8"},
    {"half of cb", 1, {ldx(H, 0, 1, 48), exit_insn()}, 2, 0, nullptr},
    {"data in a socket filter", 1, {ldx(W, 0, 1, 76), mov_k(0, 0), exit_insn()}, 3, -EACCES,
     "invalid bpf_context access off=76 size=4"},
    {"data in a classifier", 3, {ldx(W, 0, 1, 76), mov_k(0, 0), exit_insn()}, 3, 0, nullptr},
    {"socket filter stores mark", 1, {mov_k(2, 1), stx(W, 1, 2, 8), mov_k(0, 0), exit_insn()}, 4, -EACCES,
     "invalid bpf_context access off=8 size=4"},
    {"socket-map parser stores mark", 14, {mov_k(2, 1), stx(W, 1, 2, 8), mov_k(0, 0), exit_insn()}, 4, -EACCES,
     "invalid bpf_context access off=8 size=4"},
    {"socket-map parser stores priority", 14, {mov_k(2, 1), stx(W, 1, 2, 32), mov_k(0, 0), exit_insn()}, 4, 0,
     nullptr},
    {"XDP past its context", 6, {ldx(W, 0, 1, 8), exit_insn()}, 2, -EACCES, "invalid bpf_context access off=8 size=4"},
    {"context store of an immediate", 3, {st(W, 1, 8, 0), mov_k(0, 0), exit_insn()}, 3, -EACCES,
     "BPF_ST stores into R1 context is not allowed"},
    {"store bytes in a socket filter", 1, {call(9), mov_k(0, 0), exit_insn()}, 3, -EINVAL,
     "unknown func bpf_skb_store_bytes#9"},
    {"trace output", 3, {call(6), mov_k(0, 0), exit_insn()}, 3, -EINVAL, "unknown func bpf_trace_printk#6"},
    {"socket map update", 13, {call(53), mov_k(0, 0), exit_insn()}, 3, -EFAULT,
     "kernel subsystem misconfigured func bpf_sock_map_update#53"},
};

void refusals() {
  for (const refusal_case &c : refusal_cases) {
    long ret = load(c.type, c.insns, c.len);
    char line[160];
    last_line(line, sizeof(line));
    // Both the error and the exact text must match, so a program refused for another reason still
    // fails.
    bool ok = c.line ? ret == c.ret && strcmp(line, c.line) == 0 : ret >= 0;
    if (!ok) {
      printf("bpf_filters: FAILED: \"%s\": %ld, \"%s\"\n", c.what, ret, line);
      failures++;
    }
    // Also closes a program that loaded although a refusal was wanted.
    if (ret >= 0)
      close(int(ret));
  }
}

}  // namespace

int main(int, char **, char **) {
  // Needs no socket, so the refusals are tested even where UDP is missing.
  refusals();
  filters_on_datagrams();
  return failures ? 1 : 0;
}
