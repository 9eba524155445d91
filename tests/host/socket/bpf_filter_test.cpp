// The eBPF interpreter, program patching and tags, the classic checker and
// its conversion: programs that tcpdump compiles run over frames that scapy
// built and must keep exactly the frames tcpdump keeps.
#include <gtest/gtest.h>

#include <string.h>
#include <vector>
#include <zavik/bpf.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

using namespace zavik;

namespace {

struct FilterFrame {
  unsigned int len;
  unsigned char bytes[128];
};
struct FilterCase {
  const char *expr;
  unsigned int len;
  sock_filter insns[32];
  unsigned int kept;  // bit i: tcpdump keeps frame i
};
struct TagCase {
  unsigned int insns;
  unsigned char bytes[256];
  unsigned char tag[8];
};

#include "filter_cases.inc"

// An eBPF program of the given instructions, ready to run.
struct ebpf {
  bpf_prog *prog = nullptr;
  ebpf(std::initializer_list<bpf_insn> insns, u32 stack_depth = 0) {
    prog = bpf_prog_alloc(bpf_prog_size(static_cast<unsigned int>(insns.size())), 0);
    EXPECT_NE(prog, nullptr);
    u32 i = 0;
    for (const bpf_insn &in : insns)
      prog->insnsi[i++] = in;
    prog->len = i;
    prog->aux->stack_depth = stack_depth;
    int err = -1;
    prog = bpf_prog_select_runtime(prog, &err);
    EXPECT_EQ(err, 0);
  }
  ~ebpf() { __bpf_prog_free(prog); }
  unsigned int run(const void *ctx = nullptr) const { return bpf_prog_run(prog, ctx); }
};

constexpr bpf_insn mov64_imm(u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn ld_imm64_lo(u8 dst, u32 lo) {
  return bpf_raw_insn(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, static_cast<s32>(lo));
}
constexpr bpf_insn ld_imm64_hi(u32 hi) { return bpf_raw_insn(0, 0, 0, 0, static_cast<s32>(hi)); }
constexpr bpf_insn exit_insn() { return bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

skbuff *frame_skb(const unsigned char *bytes, unsigned int len) {
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  skb_reserve(skb, 32);
  skb_put_data(skb, bytes, len);
  skb->mac_header = static_cast<u16>(skb->data - skb->head);
  skb->network_header = static_cast<u16>(skb->mac_header + 14);
  skb->protocol = cpu_to_be16(get_be16(bytes + 12));
  return skb;
}

class Bpf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
};

TEST_F(Bpf, StackDepthPicksTheEntryAndTheWholeStackIsUsable) {
  struct {
    u32 depth;
    int entry;
  } cases[] = {{0, 0}, {1, 0}, {32, 0}, {33, 1}, {64, 1}, {511, 15}, {512, 15}};
  for (auto &c : cases) {
    ebpf p({mov64_imm(BPF_REG_0, 1), exit_insn()}, c.depth);
    EXPECT_EQ(p.prog->bpf_func, bpf_interpreters[c.entry]) << c.depth;
  }
  // 512 bytes below the frame pointer are the program's: store and load back.
  ebpf deep({bpf_raw_insn(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_10, 0, -512, 0x1234),
             bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_DW, BPF_REG_0, BPF_REG_10, -512, 0), exit_insn()},
            512);
  EXPECT_EQ(deep.run(), 0x1234u);
}

TEST_F(Bpf, DivisionByAZeroRegisterEndsTheRunWithZero) {
  // R1 = 1 << 32: zero as a 32-bit divisor, not as a 64-bit one.
  auto prog = [](u8 code) {
    return ebpf({mov64_imm(BPF_REG_0, 100), ld_imm64_lo(BPF_REG_1, 0), ld_imm64_hi(1),
                 bpf_raw_insn(code, BPF_REG_0, BPF_REG_1, 0, 0), mov64_imm(BPF_REG_0, 7), exit_insn()});
  };
  EXPECT_EQ(prog(BPF_ALU | BPF_DIV | BPF_X).run(), 0u);
  EXPECT_EQ(prog(BPF_ALU | BPF_MOD | BPF_X).run(), 0u);
  EXPECT_EQ(prog(BPF_ALU64 | BPF_DIV | BPF_X).run(), 7u);
  EXPECT_EQ(prog(BPF_ALU64 | BPF_MOD | BPF_X).run(), 7u);
  ebpf quotient({mov64_imm(BPF_REG_0, 100), mov64_imm(BPF_REG_1, 7),
                 bpf_raw_insn(BPF_ALU64 | BPF_DIV | BPF_X, BPF_REG_0, BPF_REG_1, 0, 0), exit_insn()});
  EXPECT_EQ(quotient.run(), 14u);
}

TEST_F(Bpf, ByteOrderConversions) {
  auto conv = [](u8 src, s32 bits) {
    return ebpf({ld_imm64_lo(BPF_REG_0, 0x55667788), ld_imm64_hi(0x11223344),
                 bpf_raw_insn(BPF_ALU | BPF_END | src, BPF_REG_0, 0, 0, bits),
                 bpf_raw_insn(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 32), exit_insn()});
  };
  auto conv_low = [](u8 src, s32 bits) {
    return ebpf({ld_imm64_lo(BPF_REG_0, 0x55667788), ld_imm64_hi(0x11223344),
                 bpf_raw_insn(BPF_ALU | BPF_END | src, BPF_REG_0, 0, 0, bits), exit_insn()});
  };
  // Towards the machine's own order the value stays; the other way swaps. On
  // the big-endian target that is to-big-endian and to-little-endian.
  bool be = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  u8 own = be ? BPF_TO_BE : BPF_TO_LE, other = be ? BPF_TO_LE : BPF_TO_BE;
  EXPECT_EQ(conv(own, 64).run(), 0x11223344u);  // all 64 bits kept
  EXPECT_EQ(conv_low(own, 64).run(), 0x55667788u);
  EXPECT_EQ(conv_low(other, 16).run(), 0x8877u);  // two bytes swapped, the rest cleared
  EXPECT_EQ(conv(other, 16).run(), 0u);
  EXPECT_EQ(conv_low(other, 32).run(), 0x88776655u);
  EXPECT_EQ(conv(other, 64).run(), 0x88776655u);
  EXPECT_EQ(conv_low(own, 16).run(), 0x7788u);
  EXPECT_EQ(conv(own, 12).run(), 0x11223344u);  // an unknown width leaves the value
}

TEST_F(Bpf, NegativePacketOffsetsAddressTheHeaders) {
  unsigned char bytes[40];
  for (unsigned i = 0; i < sizeof(bytes); i++)
    bytes[i] = static_cast<unsigned char>(0xa0 + i);
  skbuff *skb = frame_skb(bytes, sizeof(bytes));
  auto load = [](s32 k) {
    return ebpf({mov64_imm(BPF_REG_0, 99), bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),
                 bpf_raw_insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, k), exit_insn()});
  };
  EXPECT_EQ(load(-0x100000).run(skb), 0xa0u + 14);  // the network header's first byte
  EXPECT_EQ(load(-0x200000).run(skb), 0xa0u);       // the link-layer header's
  EXPECT_EQ(load(-0x200001).run(skb), 0u);          // below both ranges: the run ends
  EXPECT_EQ(load(-0x100000 + 25).run(skb), 0xa0u + 39);
  EXPECT_EQ(load(-0x100000 + 26).run(skb), 0u);  // past the tail
  EXPECT_EQ(load(39).run(skb), 0xa0u + 39);
  EXPECT_EQ(load(40).run(skb), 0u);
  kfree_skb(skb);
}

TEST_F(Bpf, TailCallsStopAfterThirtyThree) {
  // The program counts itself in R7 (never reset), tail-calls slot 0 and
  // returns the count once the call falls through.
  alignas(bpf_array) unsigned char storage[sizeof(bpf_array) + 2 * sizeof(bpf_prog *)] = {};
  auto *array = reinterpret_cast<bpf_array *>(storage);
  array->map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
  array->map.max_entries = 2;
  u64 a = reinterpret_cast<uintptr_t>(array);
  auto tail_call = [&](bpf_insn first, s32 slot, bpf_insn after) {
    return ebpf({first, ld_imm64_lo(BPF_REG_2, static_cast<u32>(a)), ld_imm64_hi(static_cast<u32>(a >> 32)),
                 mov64_imm(BPF_REG_3, slot), bpf_raw_insn(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0), after,
                 exit_insn()});
  };
  ebpf self = tail_call(bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_7, 0, 0, 1), 0,
                        bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_7, 0, 0));
  array->ptrs[0] = self.prog;
  // The entry clears the count and never comes back: 33 runs of the chain.
  EXPECT_EQ(tail_call(mov64_imm(BPF_REG_7, 0), 0, mov64_imm(BPF_REG_0, 1000)).run(), 33u);
  // An empty slot and an index beyond the array continue after the call.
  EXPECT_EQ(tail_call(mov64_imm(BPF_REG_7, 0), 1, mov64_imm(BPF_REG_0, 1)).run(), 1u);
  EXPECT_EQ(tail_call(mov64_imm(BPF_REG_7, 0), 2, mov64_imm(BPF_REG_0, 1)).run(), 1u);
}

TEST_F(Bpf, PatchingGrowsTheProgramAndReaimsJumps) {
  bpf_prog *p = bpf_prog_alloc(bpf_prog_size(5), 0);
  // 0: ja +2 (to 3)  1: r0 = 1  2: exit  3: r0 = 2  4: ja -4 (to 1)
  bpf_insn insns[] = {bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, 2, 0), mov64_imm(BPF_REG_0, 1), exit_insn(),
                      mov64_imm(BPF_REG_0, 2), bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, -4, 0)};
  ::memcpy(p->insnsi, insns, sizeof(insns));
  p->len = 5;
  bpf_prog *same = bpf_patch_insn_single(p, 1, insns + 3, 1);
  EXPECT_EQ(same, p);  // one instruction: in place
  bpf_insn patch[3] = {mov64_imm(BPF_REG_0, 5), bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 1),
                       bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 1)};
  p = bpf_patch_insn_single(p, 1, patch, 3);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->len, 7u);
  EXPECT_EQ(p->insnsi[0].off, 4);   // the forward jump over the patch grew by 2
  EXPECT_EQ(p->insnsi[6].off, -6);  // the backward jump from behind it too
  int err;
  p = bpf_prog_select_runtime(p, &err);
  // 0 jumps to r0 = 2, whose jump lands on the patch's first slot: 5 + 1 + 1.
  EXPECT_EQ(bpf_prog_run(p, nullptr), 7u);
  __bpf_prog_free(p);
}

TEST_F(Bpf, UnknownOpcodeEndsTheRun) {
  ebpf p({mov64_imm(BPF_REG_0, 5), bpf_raw_insn(0x06, 0, 0, 0, 0), exit_insn()});
  EXPECT_EQ(p.run(), 0u);
}

TEST_F(Bpf, TagsAreTheFirstBytesOfTheSha1OfTheInstructions) {
  for (const TagCase &c : kTags) {
    bpf_prog *p = bpf_prog_alloc(bpf_prog_size(c.insns), 0);
    ::memcpy(p->insnsi, c.bytes, c.insns * 8);
    p->len = c.insns;
    ASSERT_EQ(bpf_prog_calc_tag(p), 0);
    EXPECT_EQ(::memcmp(p->tag, c.tag, 8), 0) << c.insns << " instructions";
    __bpf_prog_free(p);
  }
  // Map references do not count: two descriptors, one tag.
  u8 tags[2][8];
  for (int i = 0; i < 2; i++) {
    bpf_prog *p = bpf_prog_alloc(bpf_prog_size(3), 0);
    p->insnsi[0] = bpf_raw_insn(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, 3 + i);
    p->insnsi[1] = bpf_raw_insn(0, 0, 0, 0, i);
    p->insnsi[2] = exit_insn();
    p->len = 3;
    ASSERT_EQ(bpf_prog_calc_tag(p), 0);
    ::memcpy(tags[i], p->tag, 8);
    __bpf_prog_free(p);
  }
  EXPECT_EQ(::memcmp(tags[0], tags[1], 8), 0);
  char name[32];
  bpf_prog fake{};
  ::memcpy(fake.tag, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  bpf_get_prog_name(&fake, name);
  EXPECT_STREQ(name, "bpf_prog_0123456789abcdef");
  // Nothing is compiled, so the registry stays empty.
  unsigned long value;
  char type;
  EXPECT_EQ(bpf_get_kallsym(0, &value, &type, name), -ERANGE);
  EXPECT_EQ(__bpf_address_lookup(reinterpret_cast<unsigned long>(&fake), nullptr, nullptr, name), nullptr);
  EXPECT_FALSE(is_bpf_text_address(reinterpret_cast<unsigned long>(&fake)));
}

// ---- Classic programs ----------------------------------------------------------------

constexpr sock_filter stmt(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(u16 code, u32 k, u8 jt, u8 jf) { return sock_filter{code, jt, jf, k}; }

int check(std::vector<sock_filter> v) { return bpf_check_classic(v.data(), static_cast<unsigned int>(v.size())); }

TEST_F(Bpf, ClassicChecker) {
  struct {
    const char *why;
    std::vector<sock_filter> prog;
    int expect;
  } cases[] = {
      {"a lone return", {stmt(0x06, 0)}, 0},
      {"ending in a jump", {stmt(0x00, 1), jump(0x15, 1, 0, 0)}, -EINVAL},
      {"ending in a load", {stmt(0x00, 1)}, -EINVAL},
      {"an unknown opcode", {stmt(0x0d, 0), stmt(0x06, 0)}, -EINVAL},
      {"division by constant zero", {stmt(0x34, 0), stmt(0x06, 0)}, -EINVAL},
      {"a shift by 32", {stmt(0x64, 32), stmt(0x06, 0)}, -EINVAL},
      {"scratch cell 16", {stmt(0x02, 16), stmt(0x06, 0)}, -EINVAL},
      {"a jump past the end", {jump(0x15, 0, 1, 0), stmt(0x06, 0)}, -EINVAL},
      {"jump always past the end", {stmt(0x05, 1), stmt(0x06, 0)}, -EINVAL},
      {"an unknown ancillary value", {stmt(0x20, 0xFFFFF040), stmt(0x06, 0)}, -EINVAL},
      {"a known ancillary value", {stmt(0x20, 0xFFFFF03C), stmt(0x16, 0)}, 0},
      {"a scratch cell read before any write", {stmt(0x60, 3), stmt(0x16, 0)}, -EINVAL},
      {"a scratch cell written on both paths",
       {jump(0x15, 0, 0, 2), stmt(0x02, 3), stmt(0x05, 1), stmt(0x02, 3), stmt(0x60, 3), stmt(0x16, 0)},
       0},
      {"a scratch cell written on one path only",
       {jump(0x15, 0, 0, 2), stmt(0x02, 3), stmt(0x05, 1), stmt(0x02, 4), stmt(0x60, 3), stmt(0x16, 0)},
       -EINVAL},
  };
  for (auto &c : cases)
    EXPECT_EQ(check(c.prog), c.expect) << c.why;
  std::vector<sock_filter> longest(4096, stmt(0x00, 0));
  longest.back() = stmt(0x06, 0);
  EXPECT_EQ(check(longest), 0);
  longest.insert(longest.begin(), stmt(0x00, 0));
  EXPECT_EQ(check(longest), -EINVAL);
}

// Runs a classic program (converted to eBPF) on a frame.
unsigned int run_classic(const std::vector<sock_filter> &insns, skbuff *skb) {
  sock_fprog_kern fprog = {static_cast<u16>(insns.size()), const_cast<sock_filter *>(insns.data())};
  bpf_prog *prog = nullptr;
  EXPECT_EQ(bpf_prog_create(&prog, &fprog), 0);
  if (!prog)
    return ~0u;
  unsigned int res = bpf_prog_run(prog, skb);
  __bpf_prog_free(prog);
  return res;
}

TEST_F(Bpf, TcpdumpProgramsKeepWhatTcpdumpKeeps) {
  for (const FilterCase &c : kCases) {
    std::vector<sock_filter> insns(c.insns, c.insns + c.len);
    ASSERT_EQ(check(insns), 0) << c.expr;
    for (unsigned i = 0; i < sizeof(kFrames) / sizeof(kFrames[0]); i++) {
      skbuff *skb = frame_skb(kFrames[i].bytes, kFrames[i].len);
      bool kept = run_classic(insns, skb) != 0;
      EXPECT_EQ(kept, ((c.kept >> i) & 1) != 0) << c.expr << " on frame " << i;
      kfree_skb(skb);
    }
  }
}

TEST_F(Bpf, ClassicSemanticsThatConversionMustKeep) {
  unsigned char bytes[60] = {};
  bytes[12] = 0x08;
  skbuff *skb = frame_skb(bytes, sizeof(bytes));
  skb->pkt_type = 3;
  skb->mark = 0x5a5a;
  skb->vlan_tci = 0x1000 | 0x123;
  // A constant with the top bit set is compared unsigned, not sign-extended.
  EXPECT_EQ(run_classic({stmt(0x00, 0x80000000), jump(0x15, 0x80000000, 0, 1), stmt(0x06, 1), stmt(0x06, 2)}, skb),
            1u);
  EXPECT_EQ(run_classic({stmt(0x00, 0x7fffffff), jump(0x25, 0x80000000, 0, 1), stmt(0x06, 1), stmt(0x06, 2)}, skb),
            2u);
  struct {
    u32 k;
    u32 expect;
  } ancillary[] = {
      {0xFFFFF000, 0x0800},  // EtherType
      {0xFFFFF004, 3},       // packet type
      {0xFFFFF014, 0x5a5a},  // mark
      {0xFFFFF02C, 0x123},   // tag without the present bit
      {0xFFFFF030, 1},       // tag present
      {0xFFFFF024, 0},       // processor
  };
  for (auto &a : ancillary)
    EXPECT_EQ(run_classic({stmt(0x20, a.k), stmt(0x16, 0)}, skb), a.expect) << std::hex << a.k;
  // No device: the interface index load ends the program with A as it was.
  EXPECT_EQ(run_classic({stmt(0x00, 77), stmt(0x20, 0xFFFFF008), stmt(0x06, 1)}, skb), 77u);
  // Scratch memory, X, the length and the header-length load.
  bytes[14] = 0x46;
  kfree_skb(skb);
  skb = frame_skb(bytes, sizeof(bytes));
  EXPECT_EQ(run_classic({stmt(0x80, 0), stmt(0x02, 5), stmt(0x01, 3), stmt(0x60, 5), stmt(0x0c, 0), stmt(0x16, 0)}, skb),
            63u);
  EXPECT_EQ(run_classic({stmt(0xB1, 14), stmt(0x87, 0), stmt(0x16, 0)}, skb), 24u);
  EXPECT_EQ(run_classic({stmt(0x00, 100), stmt(0x01, 0), stmt(0x3c, 0), stmt(0x16, 0)}, skb), 0u);
  kfree_skb(skb);
}

}  // namespace
