// The bpf call's test run from user mode on programs the verifier loaded:
// the packet sizes each runner takes, what a classifier, a tunnel program
// and an XDP program see and leave of the packet, and the program types
// without a runner.
#include <zu.h>

using namespace zu;

namespace {

int failures;

#define CHECK_EQ(expr, want)                                                                 \
  do {                                                                                       \
    long got_ = long(expr);                                                                  \
    if (got_ != long(want)) {                                                                \
      printf("bpf_test_run: FAILED: line %d: %s is %ld, not %ld\n", __LINE__, #expr, got_,   \
             long(want));                                                                    \
      failures++;                                                                            \
    }                                                                                        \
  } while (0)

constexpr long PROG_LOAD = 5, PROG_TEST_RUN = 10;
constexpr u32 SOCKET_FILTER = 1, SCHED_CLS = 3, XDP = 6, LWT_IN = 10, SOCK_OPS = 13;

union attr_t {
  struct {
    u32 prog_type, insn_cnt;
    u64 insns, text;
    u32 log_level, log_size;
    u64 log_buf;
    u32 kern_version, prog_flags;
  } load;
  struct {
    u32 prog_fd, retval, data_size_in, data_size_out;
    u64 data_in, data_out;
    u32 repeat, duration;
  } test;
  u8 raw[48];
};

u64 ptr(const void *p) { return u64(unsigned(long(p))); }
void zero(void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(p)[i] = 0;
}
// ---- Instructions (big-endian: dst in the high nibble) ----

constexpr u64 raw_insn(u8 code, u8 dst, u8 src, short off, int imm) {
  return u64(code) << 56 | u64(u8(dst << 4 | src)) << 48 | u64(u16(off)) << 32 | u64(u32(imm));
}
constexpr u8 W = 0x00, B = 0x10;
constexpr u64 ldx(u8 size, u8 dst, u8 src, short off) { return raw_insn(0x61 | size, dst, src, off, 0); }
constexpr u64 st(u8 size, u8 dst, short off, int imm) { return raw_insn(0x62 | size, dst, 0, off, imm); }
constexpr u64 mov_k(u8 dst, int imm) { return raw_insn(0xb7, dst, 0, 0, imm); }
constexpr u64 mov_x(u8 dst, u8 src) { return raw_insn(0xbf, dst, src, 0, 0); }
constexpr u64 add_k(u8 dst, int imm) { return raw_insn(0x07, dst, 0, 0, imm); }
constexpr u64 jgt_x(u8 dst, u8 src, short off) { return raw_insn(0x2d, dst, src, off, 0); }
constexpr u64 call(int id) { return raw_insn(0x85, 0, 0, 0, id); }
constexpr u64 exit_insn() { return raw_insn(0x95, 0, 0, 0, 0); }

long load(u32 type, const u64 *insns, u32 n) {
  attr_t a;
  zero(&a, sizeof(a));
  a.load.prog_type = type;
  a.load.insn_cnt = n;
  a.load.insns = ptr(insns);
  a.load.text = ptr("GPL");
  return zu_syscall(NR_bpf, PROG_LOAD, long(&a), sizeof(a));
}

u8 in[3840], out[3840];

// Runs fd on size bytes of in; out unless out is null.
long run(long fd, u32 size, u8 *to, attr_t *a, u32 repeat = 1) {
  zero(a, sizeof(*a));
  a->test.prog_fd = u32(fd);
  a->test.data_in = ptr(in);
  a->test.data_size_in = size;
  a->test.data_out = ptr(to);
  a->test.repeat = repeat;
  a->test.retval = a->test.data_size_out = a->test.duration = 0xdeadbeef;
  return zu_syscall(NR_bpf, PROG_TEST_RUN, long(a), sizeof(*a));
}

}  // namespace

int main(int, char **, char **) {
  for (unsigned i = 0; i < sizeof(in); i++)
    in[i] = u8(i * 7 + 1);
  in[12] = 0x08;  // IPv4
  in[13] = 0x00;

  // The classifier and the tunnel program answer the packet length they see.
  const u64 len[] = {ldx(W, 0, 1, 0), exit_insn()};
  // A classifier writing 0xaa over the first byte when its data end shows
  // 14 bytes are there; it answers 1 when it wrote.
  const u64 write_first[] = {ldx(W, 2, 1, 76), ldx(W, 3, 1, 80), mov_x(4, 2), add_k(4, 14), mov_k(0, 0),
                             jgt_x(4, 3, 2), st(B, 2, 0, 0xaa), mov_k(0, 1), exit_insn()};
  // The XDP program moves the frame's start 14 bytes on and passes it.
  const u64 pull[] = {mov_k(2, 14), call(44), mov_k(0, 2), exit_insn()};
  const u64 zero_ret[] = {mov_k(0, 0), exit_insn()};
  long cls = load(SCHED_CLS, len, 2), lwt = load(LWT_IN, len, 2), writer = load(SCHED_CLS, write_first, 9),
       xdp = load(XDP, pull, 4), filter = load(SOCKET_FILTER, zero_ret, 2), ops = load(SOCK_OPS, zero_ret, 2);
  if (cls < 0 || lwt < 0 || writer < 0 || xdp < 0 || filter < 0 || ops < 0) {
    printf("bpf_test_run: FAILED: loads %ld %ld %ld %ld %ld %ld\n", cls, lwt, writer, xdp, filter, ops);
    return 1;
  }
  attr_t a;

  // Sizes: 14 to 3838 bytes for both runners; no runner for the others.
  struct size_row {
    long fd;
    u32 size;
    long ret;
  };
  const size_row sizes[] = {
      {cls, 13, -EINVAL}, {cls, 14, 0}, {cls, 3838, 0}, {cls, 3839, -EINVAL}, {xdp, 13, -EINVAL},
      {xdp, 14, 0},       {xdp, 3838, 0}, {xdp, 3839, -EINVAL}, {filter, 64, -ENOTSUPP}, {ops, 64, -ENOTSUPP},
  };
  for (const size_row &r : sizes) {
    long got = run(r.fd, r.size, nullptr, &a);
    if (got != r.ret) {
      printf("bpf_test_run: FAILED: fd %ld size %u: %ld, not %ld\n", r.fd, r.size, got, r.ret);
      failures++;
    }
  }

  // Without data_out only the results are written; repeat 0 runs once.
  CHECK_EQ(run(cls, 100, nullptr, &a, 0), 0);
  CHECK_EQ(a.test.retval, 100);
  CHECK_EQ(a.test.data_size_out, 100);
  CHECK_EQ(a.test.duration == 0xdeadbeef, 0);
  // The tunnel program sees the packet from its network header; the output
  // still starts with the Ethernet header.
  zero(out, sizeof(out));
  CHECK_EQ(run(lwt, 100, out, &a, 3), 0);
  CHECK_EQ(a.test.retval, 86);
  CHECK_EQ(a.test.data_size_out, 100);
  CHECK_EQ(same(out, in, 100), 1);
  // Direct packet access: the data end is set, and the write comes back.
  zero(out, sizeof(out));
  CHECK_EQ(run(writer, 60, out, &a), 0);
  CHECK_EQ(a.test.retval, 1);
  CHECK_EQ(out[0], 0xaa);
  CHECK_EQ(same(out + 1, in + 1, 59), 1);
  // The XDP head adjustment shortens the output.
  zero(out, sizeof(out));
  CHECK_EQ(run(xdp, 3838, out, &a), 0);
  CHECK_EQ(a.test.retval, 2);
  CHECK_EQ(a.test.data_size_out, 3838 - 14);
  CHECK_EQ(same(out, in + 14, 3838 - 14), 1);
  // A fault on the output pointer.
  attr_t bad;
  zero(&bad, sizeof(bad));
  bad.test.prog_fd = u32(cls);
  bad.test.data_in = ptr(in);
  bad.test.data_size_in = 64;
  bad.test.data_out = 16;
  CHECK_EQ(zu_syscall(NR_bpf, PROG_TEST_RUN, long(&bad), sizeof(bad)), -EFAULT);
  bad.test.data_out = 0;
  bad.test.data_in = 16;
  CHECK_EQ(zu_syscall(NR_bpf, PROG_TEST_RUN, long(&bad), sizeof(bad)), -EFAULT);

  const long fds[] = {cls, lwt, writer, xdp, filter, ops};
  for (long fd : fds)
    close(int(fd));
  return failures ? 1 : 0;
}
