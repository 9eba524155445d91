// Compiled classic filters against the interpreter on the board: every
// filter of a table is built twice, once compiled to MIPS32 code and once
// converted for the interpreter, and both must give the same result on the
// same packets (linear, with the end in page fragments, without a device,
// with a linear part of 2 bytes).
// The table covers every instruction class, every load width and addressing
// mode, loads outside the packet, division by zero, scratch memory, the
// ancillary loads the compiler translates and the ones it leaves to the
// interpreter, and programs at and past the size the compiler takes.
#include <net/net_namespace.h>
#include <zavik/bpf.h>
#include <zavik/filter.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/namei.h>
#include <zavik/netdevice.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>
#include <zavik/workqueue.h>

#include "user_program.h"

namespace zavik {

extern int bpf_jit_enable;

namespace {

constexpr sock_filter I(u16 code, u32 k, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }
constexpr u32 AD = SKF_AD_OFF;

// Builds a filter with the compiler set to jit; NULL when the build fails.
bpf_prog *build(const sock_filter *f, u16 n, int jit) {
  int saved = bpf_jit_enable;
  bpf_jit_enable = jit;
  sock_fprog_kern fprog = {n, const_cast<sock_filter *>(f)};
  bpf_prog *fp = nullptr;
  int err = bpf_prog_create(&fp, &fprog);
  bpf_jit_enable = saved;
  return err ? nullptr : fp;
}

void put32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// A 64-byte frame: an Ethernet header, an IPv4 header with a 20-byte
// header, UDP to port 53 and a byte pattern; the words at 0 and 4 (A and X
// of the ALU filters) are given. The metadata fields hold distinct values.
skbuff *linear_frame(u32 w0, u32 w4, net_device *dev) {
  skbuff *skb = alloc_skb(64 + 64 + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 66);  // data two bytes past a word, as received frames are
  u8 *p = static_cast<u8 *>(skb_put(skb, 64));
  for (int i = 0; i < 64; i++)
    p[i] = static_cast<u8>(i * 7 + 3);
  put32(p, w0);
  put32(p + 4, w4);
  p[12] = 0x08, p[13] = 0x00;                  // IPv4
  p[14] = 0x45;                                // header of 20 bytes
  p[23] = 17;                                  // UDP
  p[20] = 0, p[21] = 0;                        // not a fragment
  p[36] = 0, p[37] = 53;                       // destination port
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, 14);
  skb->protocol = 0x86dd;
  skb->pkt_type = 3;
  skb->mark = 0x12345678;
  skb->hash = 0xdeadbeef;
  skb->queue_mapping = 5;
  skb->vlan_tci = 0x1000 | 0x2123;
  skb->dev = dev;
  return skb;
}

// lin linear bytes and two page fragments of 100 bytes, whose byte i is
// i ^ 0x5a.
skbuff *paged_frame(int lin) {
  skbuff *skb = alloc_skb(64 + 40, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  u8 *p = static_cast<u8 *>(skb_put(skb, static_cast<unsigned>(lin)));
  for (int i = 0; i < lin; i++)
    p[i] = static_cast<u8>(i ^ 0x5a);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, 14);
  for (int f = 0; f < 2; f++) {
    page *pg = alloc_page(GFP_KERNEL);
    if (!pg) {
      kfree_skb(skb);
      return nullptr;
    }
    u8 *d = static_cast<u8 *>(page_address(pg)) + 16;
    for (int i = 0; i < 100; i++)
      d[i] = static_cast<u8>((lin + f * 100 + i) ^ 0x5a);
    skb_fill_page_desc(skb, f, pg, 16, 100);
    skb->len += 100;
    skb->data_len += 100;
    skb->truesize += PAGE_SIZE;
  }
  return skb;
}

struct packets {
  skbuff *skb[16];
  int n;
};

// Runs the filter compiled and interpreted on every packet: the compiled one
// must be jited (when jited is true) and agree everywhere.
int compare(const char *name, const sock_filter *f, u16 n, const packets &pk, bool jited = true) {
  bpf_prog *c = build(f, n, 1);
  bpf_prog *in = build(f, n, 0);
  int bad = 0;
  if (!c || !in || c->jited != jited || in->jited) {
    selftest_fail("%s: built %d/%d, jited %d", name, c != nullptr, in != nullptr, c ? c->jited : -1);
    bad = 1;
  } else {
    for (int i = 0; i < pk.n; i++) {
      u32 want = bpf_prog_run(in, pk.skb[i]);
      u32 got = bpf_prog_run(c, pk.skb[i]);
      if (want != got) {
        selftest_fail("%s: packet %d: compiled 0x%x, interpreted 0x%x", name, i, got, want);
        bad = 1;
        break;
      }
    }
  }
  if (c)
    bpf_prog_destroy(c);
  if (in)
    bpf_prog_destroy(in);
  return bad;
}

// The compiled filter's result on one packet.
u32 run_compiled(const sock_filter *f, u16 n, skbuff *skb, bool *jited) {
  bpf_prog *c = build(f, n, 1);
  if (!c) {
    *jited = false;
    return ~0u;
  }
  *jited = c->jited;
  u32 r = bpf_prog_run(c, skb);
  bpf_prog_destroy(c);
  return r;
}

constexpr u32 edge_values[] = {0, 1, 2, 31, 32, 0x7fff, 0x8000, 0xffff, 0x10000, 0x12345678, 0x80000000,
                               0xffff8000, 0xfffffff0, 0xffffffff};
constexpr int N_EDGE = sizeof(edge_values) / sizeof(edge_values[0]);

void free_packets(packets &pk) {
  for (int i = 0; i < pk.n; i++)
    kfree_skb(pk.skb[i]);
  pk.n = 0;
}

}  // namespace

// Loads, scratch memory, returns and the ancillary loads, on the three
// kinds of packet.
ZAVIK_SELFTEST(bpf_jit_loads, selftest_stage::late) {
  net_device *lo = init_net.loopback_dev;
  SELFTEST_CHECK(lo);
  packets pk = {};
  pk.skb[pk.n++] = linear_frame(0x11223344, 0x55667788, lo);
  pk.skb[pk.n++] = paged_frame(40);
  pk.skb[pk.n++] = linear_frame(0xfedcba98, 14, nullptr);
  pk.skb[pk.n++] = paged_frame(2);  // a linear part shorter than a word
  for (int i = 0; i < pk.n; i++)
    SELFTEST_CHECK(pk.skb[i]);
  SELFTEST_CHECK(skb_is_nonlinear(pk.skb[1]) && pk.skb[1]->len == 240);

  struct {
    const char *name;
    sock_filter f[8];
    u16 n;
    bool jited;
  } cases[] = {
      {"len", {I(BPF_LD | BPF_W | BPF_LEN, 0), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"ldx len", {I(BPF_LDX | BPF_W | BPF_LEN, 0), I(BPF_MISC | BPF_TXA, 0), I(BPF_RET | BPF_A, 0)}, 3, true},
      {"word 0", {I(BPF_LD | BPF_W | BPF_ABS, 0), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"half 13", {I(BPF_LD | BPF_H | BPF_ABS, 13), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"byte 63", {I(BPF_LD | BPF_B | BPF_ABS, 63), I(BPF_RET | BPF_A, 0)}, 2, true},
      // The end of the paged packet, and just past the end of each.
      {"last word", {I(BPF_LD | BPF_W | BPF_ABS, 236), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"word across", {I(BPF_LD | BPF_W | BPF_ABS, 38), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"past 64", {I(BPF_LD | BPF_W | BPF_ABS, 61), I(BPF_RET | BPF_K, 9)}, 2, true},
      {"past 240", {I(BPF_LD | BPF_H | BPF_ABS, 239), I(BPF_RET | BPF_K, 9)}, 2, true},
      {"byte 240", {I(BPF_LD | BPF_B | BPF_ABS, 240), I(BPF_RET | BPF_K, 9)}, 2, true},
      {"far", {I(BPF_LD | BPF_W | BPF_ABS, 0x7ffffff0), I(BPF_RET | BPF_K, 9)}, 2, true},
      // From the network and link-layer headers, and below both.
      {"net word", {I(BPF_LD | BPF_W | BPF_ABS, static_cast<u32>(-0x100000)), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"mac half", {I(BPF_LD | BPF_H | BPF_ABS, static_cast<u32>(-0x200000 + 12)), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"net byte far", {I(BPF_LD | BPF_B | BPF_ABS, static_cast<u32>(-0x100000 + 500)), I(BPF_RET | BPF_K, 9)}, 2, true},
      {"below mac", {I(BPF_LD | BPF_W | BPF_ABS, static_cast<u32>(-0x200001)), I(BPF_RET | BPF_K, 9)}, 2, true},
      // X + k: small, large and negative sums.
      {"ind", {I(BPF_LDX | BPF_IMM, 14), I(BPF_LD | BPF_W | BPF_IND, 2), I(BPF_RET | BPF_A, 0)}, 3, true},
      {"ind half", {I(BPF_LDX | BPF_IMM, 30), I(BPF_LD | BPF_H | BPF_IND, 0), I(BPF_RET | BPF_A, 0)}, 3, true},
      {"ind large k", {I(BPF_LDX | BPF_IMM, static_cast<u32>(-0x12300)), I(BPF_LD | BPF_B | BPF_IND, 0x12345),
                       I(BPF_RET | BPF_A, 0)}, 3, true},
      {"ind wrap", {I(BPF_LDX | BPF_IMM, 0xffffffff), I(BPF_LD | BPF_B | BPF_IND, 1), I(BPF_RET | BPF_A, 0)}, 3, true},
      {"ind net", {I(BPF_LDX | BPF_IMM, static_cast<u32>(-0x100000)), I(BPF_LD | BPF_W | BPF_IND, 4),
                   I(BPF_RET | BPF_A, 0)}, 3, true},
      {"ind past", {I(BPF_LDX | BPF_IMM, 200), I(BPF_LD | BPF_W | BPF_IND, 37), I(BPF_RET | BPF_K, 9)}, 3, true},
      // X live across loads that call out (a copy from the pages, a header
      // pointer), and X read after a jump past its only write.
      {"X across calls", {I(BPF_LDX | BPF_IMM, 0x1234), I(BPF_LD | BPF_W | BPF_ABS, 236),
                          I(BPF_LD | BPF_B | BPF_ABS, static_cast<u32>(-0x100000 + 1)),
                          I(BPF_ALU | BPF_ADD | BPF_X, 0), I(BPF_RET | BPF_A, 0)}, 5, true},
      {"X across ind", {I(BPF_LDX | BPF_IMM, 14), I(BPF_LD | BPF_H | BPF_IND, 200), I(BPF_ALU | BPF_ADD | BPF_X, 0),
                        I(BPF_RET | BPF_A, 0)}, 4, true},
      {"X skipped", {I(BPF_LD | BPF_IMM, 5), I(BPF_JMP | BPF_JEQ | BPF_K, 5, 1, 0), I(BPF_LDX | BPF_IMM, 7),
                     I(BPF_MISC | BPF_TXA, 0), I(BPF_RET | BPF_A, 0)}, 5, true},
      // The header length: X set, A kept; past the end the filter gives 0.
      {"msh", {I(BPF_LD | BPF_IMM, 0x1234), I(BPF_LDX | BPF_B | BPF_MSH, 14), I(BPF_MISC | BPF_TXA, 0),
               I(BPF_ALU | BPF_LSH | BPF_K, 16), I(BPF_RET | BPF_A, 0)}, 5, true},
      {"msh keeps A", {I(BPF_LD | BPF_IMM, 0x1234), I(BPF_LDX | BPF_B | BPF_MSH, 14), I(BPF_RET | BPF_A, 0)}, 3, true},
      {"msh paged", {I(BPF_LDX | BPF_B | BPF_MSH, 200), I(BPF_MISC | BPF_TXA, 0), I(BPF_RET | BPF_A, 0)}, 3, true},
      {"msh past", {I(BPF_LDX | BPF_B | BPF_MSH, 5000), I(BPF_RET | BPF_K, 9)}, 2, true},
      // A negative offset past the buffer (k + 1 wraps to 0).
      {"msh at -1", {I(BPF_LDX | BPF_B | BPF_MSH, 0xffffffff), I(BPF_RET | BPF_K, 9)}, 2, true},
      {"scratch", {I(BPF_LD | BPF_IMM, 7), I(BPF_ST, 0), I(BPF_LDX | BPF_IMM, 0x90000), I(BPF_STX, 15),
                   I(BPF_LD | BPF_MEM, 15), I(BPF_LDX | BPF_MEM, 0), I(BPF_ALU | BPF_ADD | BPF_X, 0),
                   I(BPF_RET | BPF_A, 0)}, 8, true},
      {"ret big", {I(BPF_LD | BPF_IMM, 1), I(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), I(BPF_RET | BPF_K, 0x87654321),
                   I(BPF_RET | BPF_K, 3)}, 4, true},
      // Ancillary loads.
      {"protocol", {I(BPF_LD | BPF_H | BPF_ABS, AD + SKF_AD_PROTOCOL), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"pkttype", {I(BPF_LD | BPF_B | BPF_ABS, AD + SKF_AD_PKTTYPE), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"ifindex", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_IFINDEX), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"mark", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_MARK), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"queue", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_QUEUE), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"hatype", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_HATYPE), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"rxhash", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_RXHASH), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"cpu", {I(BPF_LD | BPF_IMM, 5), I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_CPU), I(BPF_RET | BPF_A, 0)}, 3, true},
      {"xor first", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_ALU_XOR_X), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"xor", {I(BPF_LD | BPF_IMM, 0x0f0f), I(BPF_LDX | BPF_IMM, 0xff), I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_ALU_XOR_X),
               I(BPF_RET | BPF_A, 0)}, 4, true},
      {"vlan tag", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_VLAN_TAG), I(BPF_RET | BPF_A, 0)}, 2, true},
      {"vlan present", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_VLAN_TAG_PRESENT), I(BPF_RET | BPF_A, 0)}, 2, true},
      // Left to the interpreter.
      {"nlattr", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_NLATTR), I(BPF_RET | BPF_A, 0)}, 2, false},
      {"nlattr nest", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_NLATTR_NEST), I(BPF_RET | BPF_A, 0)}, 2, false},
      {"pay offset", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_PAY_OFFSET), I(BPF_RET | BPF_A, 0)}, 2, false},
      {"vlan tpid", {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_VLAN_TPID), I(BPF_RET | BPF_A, 0)}, 2, false},
  };
  for (auto &c : cases)
    SELFTEST_CHECK_EQ(compare(c.name, c.f, c.n, pk, c.jited), 0);

  // A few results spelled out, in case both runs agree on a wrong value.
  bool jited;
  const sock_filter proto[] = {I(BPF_LD | BPF_H | BPF_ABS, AD + SKF_AD_PROTOCOL), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(run_compiled(proto, 2, pk.skb[0], &jited), 0x86ddu);
  SELFTEST_CHECK(jited);
  const sock_filter last[] = {I(BPF_LD | BPF_W | BPF_ABS, 236), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(run_compiled(last, 2, pk.skb[1], &jited), 0xb6b7b4b5u);  // 236..239 ^ 0x5a
  const sock_filter msh[] = {I(BPF_LD | BPF_IMM, 0x1234), I(BPF_LDX | BPF_B | BPF_MSH, 14), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(run_compiled(msh, 3, pk.skb[0], &jited), 0x1234u);
  const sock_filter hdr[] = {I(BPF_LDX | BPF_B | BPF_MSH, 14), I(BPF_MISC | BPF_TXA, 0), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(run_compiled(hdr, 3, pk.skb[0], &jited), 20u);
  const sock_filter pkttype[] = {I(BPF_LD | BPF_B | BPF_ABS, AD + SKF_AD_PKTTYPE), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(run_compiled(pkttype, 2, pk.skb[0], &jited), 3u);
  const sock_filter ifindex[] = {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_IFINDEX), I(BPF_RET | BPF_K, 7)};
  SELFTEST_CHECK_EQ(run_compiled(ifindex, 2, pk.skb[0], &jited), 7u);
  SELFTEST_CHECK_EQ(run_compiled(ifindex, 2, pk.skb[2], &jited), 0u);  // no device

  // The random number: not compiled, and it still runs.
  const sock_filter rnd[] = {I(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_RANDOM), I(BPF_ALU | BPF_AND | BPF_K, 0),
                             I(BPF_ALU | BPF_ADD | BPF_K, 4), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(run_compiled(rnd, 4, pk.skb[0], &jited), 4u);
  SELFTEST_CHECK(!jited);
  free_packets(pk);
  return 0;
}

// Arithmetic, shifts and jumps over a table of operands: A is the packet's
// word 0 and X its word 4 (each pair of edge values), k one of the same
// values.
ZAVIK_SELFTEST(bpf_jit_alu_jumps, selftest_stage::late) {
  packets pk = {};
  for (int i = 0; i < N_EDGE && pk.n < 16; i++) {
    u32 a = edge_values[i], x = edge_values[(i * 5 + 3) % N_EDGE];
    pk.skb[pk.n++] = linear_frame(a, i % 3 == 0 ? a : x, nullptr);
  }
  for (int i = 0; i < pk.n; i++)
    SELFTEST_CHECK(pk.skb[i]);

  const u16 x_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_MOD, BPF_OR, BPF_AND, BPF_XOR, BPF_LSH, BPF_RSH};
  for (u16 op : x_ops) {
    const sock_filter f[] = {I(BPF_LD | BPF_W | BPF_ABS, 4), I(BPF_MISC | BPF_TAX, 0), I(BPF_LD | BPF_W | BPF_ABS, 0),
                             I(BPF_ALU | op | BPF_X, 0), I(BPF_RET | BPF_A, 0)};
    SELFTEST_CHECK_EQ(compare("A op X", f, 5, pk), 0);
    for (u32 k : edge_values) {
      if ((op == BPF_DIV || op == BPF_MOD) && !k)
        continue;
      if ((op == BPF_LSH || op == BPF_RSH) && k >= 32)
        continue;
      const sock_filter g[] = {I(BPF_LD | BPF_W | BPF_ABS, 0), I(BPF_ALU | op | BPF_K, k), I(BPF_RET | BPF_A, 0)};
      SELFTEST_CHECK_EQ(compare("A op k", g, 3, pk), 0);
    }
    flush_scheduled_work();  // the released programs go
  }
  const sock_filter neg[] = {I(BPF_LD | BPF_W | BPF_ABS, 0), I(BPF_ALU | BPF_NEG, 0), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(compare("neg", neg, 3, pk), 0);

  // A | X spelled out for every pair of edge values.
  const sock_filter orx[] = {I(BPF_LD | BPF_W | BPF_ABS, 4), I(BPF_MISC | BPF_TAX, 0), I(BPF_LD | BPF_W | BPF_ABS, 0),
                             I(BPF_ALU | BPF_OR | BPF_X, 0), I(BPF_RET | BPF_A, 0)};
  bpf_prog *c = build(orx, 5, 1);
  SELFTEST_CHECK(c && c->jited);
  for (u32 a : edge_values) {
    for (u32 x : edge_values) {
      skbuff *skb = linear_frame(a, x, nullptr);
      SELFTEST_CHECK(skb);
      u32 got = bpf_prog_run(c, skb);
      kfree_skb(skb);
      SELFTEST_CHECK_EQ(got, a | x);
    }
  }
  bpf_prog_destroy(c);

  // Division and modulo by X = 0 end the filter with 0.
  const sock_filter div0[] = {I(BPF_LDX | BPF_IMM, 0), I(BPF_LD | BPF_IMM, 5), I(BPF_ALU | BPF_DIV | BPF_X, 0),
                              I(BPF_RET | BPF_K, 7)};
  bool jited;
  SELFTEST_CHECK_EQ(run_compiled(div0, 4, pk.skb[0], &jited), 0u);
  SELFTEST_CHECK(jited);
  const sock_filter mod0[] = {I(BPF_LD | BPF_IMM, 5), I(BPF_ALU | BPF_MOD | BPF_X, 0), I(BPF_RET | BPF_K, 7)};
  SELFTEST_CHECK_EQ(run_compiled(mod0, 3, pk.skb[0], &jited), 0u);

  // Conditional jumps: every (jt, jf) shape to three returns.
  const u16 conds[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET};
  const u8 shapes[][2] = {{0, 1}, {1, 0}, {2, 1}, {0, 2}, {1, 1}, {0, 0}};
  for (u16 op : conds) {
    for (auto &s : shapes) {
      const sock_filter f[] = {I(BPF_LD | BPF_W | BPF_ABS, 4), I(BPF_MISC | BPF_TAX, 0), I(BPF_LD | BPF_W | BPF_ABS, 0),
                               I(BPF_JMP | op | BPF_X, 0, s[0], s[1]), I(BPF_RET | BPF_K, 10), I(BPF_RET | BPF_K, 11),
                               I(BPF_RET | BPF_A, 0)};
      SELFTEST_CHECK_EQ(compare("jump X", f, 7, pk), 0);
      for (u32 k : edge_values) {
        const sock_filter g[] = {I(BPF_LD | BPF_W | BPF_ABS, 0), I(BPF_JMP | op | BPF_K, k, s[0], s[1]),
                                 I(BPF_RET | BPF_K, 10), I(BPF_RET | BPF_K, 11), I(BPF_RET | BPF_K, 12)};
        SELFTEST_CHECK_EQ(compare("jump k", g, 5, pk), 0);
      }
      flush_scheduled_work();
    }
  }
  const sock_filter ja[] = {I(BPF_LD | BPF_IMM, 1), I(BPF_JMP | BPF_JA, 1), I(BPF_RET | BPF_K, 5), I(BPF_RET | BPF_A, 0)};
  SELFTEST_CHECK_EQ(run_compiled(ja, 4, pk.skb[0], &jited), 1u);
  free_packets(pk);
  return 0;
}

// The images themselves: a constant return without a frame, a forward
// jump over nearly 128 KiB of code, and a program whose image would be
// larger, which is left to the interpreter.
ZAVIK_SELFTEST(bpf_jit_images, selftest_stage::late) {
  const sock_filter big[] = {I(BPF_RET | BPF_K, 0x10000)};
  bpf_prog *c = build(big, 1, 1);
  SELFTEST_CHECK(c && c->jited);
  const u32 *w = reinterpret_cast<const u32 *>(c->bpf_func);
  SELFTEST_CHECK_EQ(c->jited_len, 16u);
  SELFTEST_CHECK_EQ(w[0], 0x3c0e0001u);  // lui t6, 1
  SELFTEST_CHECK_EQ(w[1], 0x35c20000u);  // ori v0, t6, 0
  SELFTEST_CHECK_EQ(w[2], 0x03e00008u);  // jr ra
  SELFTEST_CHECK_EQ(w[3], 0u);           // nop
  skbuff *skb = linear_frame(0xa1b2c3d4, 0, nullptr);
  SELFTEST_CHECK(skb);
  SELFTEST_CHECK_EQ(bpf_prog_run(c, skb), 0x10000u);
  bpf_prog_destroy(c);

  // 0: A = P[0]; 1: jump to the last; loads that would fail; return A.
  constexpr u16 N = 3990;
  auto *f = static_cast<sock_filter *>(vmalloc(BPF_MAXINSNS * sizeof(sock_filter)));
  SELFTEST_CHECK(f);
  f[0] = I(BPF_LD | BPF_W | BPF_ABS, 0);
  f[1] = I(BPF_JMP | BPF_JA, N - 3);
  for (u16 i = 2; i < N - 1; i++)
    f[i] = I(BPF_LD | BPF_W | BPF_ABS, 0x123456);
  f[N - 1] = I(BPF_RET | BPF_A, 0);
  c = build(f, N, 1);
  SELFTEST_CHECK(c && c->jited && c->jited_len > 120 * 1024 && c->jited_len <= 128 * 1024);
  SELFTEST_CHECK_EQ(bpf_prog_run(c, skb), 0xa1b2c3d4u);
  bpf_prog_destroy(c);

  // Indirect loads of a large k take nine words each: past 128 KiB.
  f[0] = I(BPF_LD | BPF_W | BPF_ABS, 0);
  f[1] = I(BPF_JMP | BPF_JA, BPF_MAXINSNS - 3);
  for (u16 i = 2; i < BPF_MAXINSNS - 1; i++)
    f[i] = I(BPF_LD | BPF_W | BPF_IND, 0x123456);
  f[BPF_MAXINSNS - 1] = I(BPF_RET | BPF_A, 0);
  c = build(f, BPF_MAXINSNS, 1);
  SELFTEST_CHECK(c && !c->jited);
  SELFTEST_CHECK_EQ(bpf_prog_run(c, skb), 0xa1b2c3d4u);
  bpf_prog_destroy(c);
  vfree(f);

  // With the setting at 2 the image is printed.
  const sock_filter two[] = {I(BPF_LD | BPF_W | BPF_LEN, 0), I(BPF_RET | BPF_A, 0)};
  c = build(two, 2, 2);
  SELFTEST_CHECK(c && c->jited);
  SELFTEST_CHECK_EQ(bpf_prog_run(c, skb), 64u);
  bpf_prog_destroy(c);
  kfree_skb(skb);
  return 0;
}

// A filter keeping IPv4 UDP datagrams to port 53 whole (10 instructions)
// on a 64-byte frame, interpreted and compiled.
ZAVIK_SELFTEST(bpf_jit_bench, selftest_stage::late) {
  const sock_filter f[] = {
      I(BPF_LD | BPF_H | BPF_ABS, 12),        I(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 7),
      I(BPF_LD | BPF_B | BPF_ABS, 23),        I(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 5),
      I(BPF_LDX | BPF_B | BPF_MSH, 14),       I(BPF_LD | BPF_H | BPF_IND, 16),
      I(BPF_JMP | BPF_JEQ | BPF_K, 53, 0, 2), I(BPF_LD | BPF_W | BPF_LEN, 0),
      I(BPF_RET | BPF_A, 0),                  I(BPF_RET | BPF_K, 0),
  };
  static_assert(sizeof(f) / sizeof(f[0]) == 10);
  skbuff *skb = linear_frame(0, 0, nullptr);
  SELFTEST_CHECK(skb);
  u32 figures[2];
  for (int jit = 0; jit < 2; jit++) {
    bpf_prog *p = build(f, sizeof(f) / sizeof(f[0]), jit);
    SELFTEST_CHECK(p && p->jited == jit);
    u32 best = ~0u;
    for (int round = 0; round < 16; round++) {
      perf_start();
      u32 r = bpf_prog_run(p, skb);
      u32 insns = perf_read();
      SELFTEST_CHECK_EQ(r, 64u);
      if (insns < best)
        best = insns;
    }
    figures[jit] = best;
    bpf_prog_destroy(p);
  }
  kfree_skb(skb);
  pr_info("bpf bench: classic filter of 10 instructions on a 64-byte packet, interpreter %u instructions (report)\n",
          figures[0]);
  pr_info("bpf bench: the same filter compiled %u instructions (budget 60)\n", figures[1]);
  return 0;
}

}  // namespace zavik
