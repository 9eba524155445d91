// The verifier's foundations over their real sources: the log and its
// arguments, the map pass and the hand-over of maps, the control-flow check,
// the register state operations and the two log formats. The walk is played
// by the test (verifier_support.cpp).
#include <gtest/gtest.h>
#include <host/alloc.h>
#include <string.h>
#include <zavik/bpf.h>
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>

#include <random>
#include <string>
#include <vector>

#include "verifier_support.h"

namespace zavik {
namespace {

using namespace bpf_verifier_test;

// ---- Instruction builders ---------------------------------------------------------

bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return bpf_raw_insn(code, dst, src, off, imm); }
bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
bpf_insn ja(s16 off) { return insn(BPF_JMP | BPF_JA, 0, 0, off, 0); }
bpf_insn mov_k(u8 dst, s32 imm) { return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
bpf_insn jeq_k(u8 dst, s32 imm, s16 off) { return insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, off, imm); }
bpf_insn call(s32 id) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
bpf_insn ld_map_fd(u8 dst, s32 fd) { return insn(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, fd); }

// ---- Fixture -----------------------------------------------------------------------

// What f writes to a log of level 2.
template <typename F>
std::string logged(F f) {
  static char buf[4096];
  EXPECT_EQ(verifier_log_open(2, sizeof(buf), buf), 0);
  f();
  EXPECT_EQ(verifier_log_finish(0), 0);
  verifier_log_free();
  return buf;
}

// A test owns a log buffer, a few maps behind descriptors and the programs
// it makes; every test ends with the kmalloc blocks it began with.
class Verifier : public testing::Test {
 protected:
  void SetUp() override {
    privileged = true;
    memset(fd_maps, 0, sizeof(fd_maps));
    memset(maps_, 0, sizeof(maps_));
    for (unsigned int i = 0; i < MAX_FDS; i++) {
      maps_[i].map_type = BPF_MAP_TYPE_HASH;
      maps_[i].key_size = 4;
      maps_[i].value_size = 8;
      atomic_set(&maps_[i].refcnt, 1);
    }
    live_ = host::kmalloc_live();
  }
  void TearDown() override {
    for (bpf_prog *p : progs_) {
      kfree(p->aux->used_maps);
      __bpf_prog_free(p);
    }
    EXPECT_EQ(host::kmalloc_live(), live_) << "kmalloc blocks leaked";
  }

  bpf_map *map_at_fd(unsigned int fd) { return fd_maps[fd] = &maps_[fd]; }

  bpf_prog *prog(std::vector<bpf_insn> insns) {
    bpf_prog *p = bpf_prog_alloc(bpf_prog_size(static_cast<unsigned int>(insns.size())), 0);
    p->len = static_cast<u32>(insns.size());
    memcpy(p->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
    progs_.push_back(p);
    return p;
  }

  // bpf_check with a log of size bytes at level (and the buffer when buf).
  int check(bpf_prog **p, u32 level, u32 size, bool buf = true) {
    bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    memset(log_, 0x7f, sizeof(log_));
    attr.load.log_level = level;
    attr.load.log_size = size;
    attr.load.log_buf = buf ? reinterpret_cast<uintptr_t>(log_) : 0;
    int ret = bpf_check(p, &attr);
    progs_.back() = *p;
    return ret;
  }

  bpf_map maps_[MAX_FDS];
  char log_[1 << 20];
  std::vector<bpf_prog *> progs_;
  long live_ = 0;
};

// ---- The log ---------------------------------------------------------------------------

TEST_F(Verifier, InconsistentLogArgumentsAreRefusedBeforeAnyPass) {
  struct {
    u32 level, size;
    bool buf;
  } const cases[] = {
      {0, 64, false}, {0, 0, true}, {1, 127, true}, {1, 128, false}, {1, 16777216, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.size << " " << c.buf);
    bpf_prog *p = prog({mov_k(0, 0), exit_insn()});
    EXPECT_EQ(check(&p, c.level, c.size, c.buf), -EINVAL);
  }
  bpf_prog *p = prog({mov_k(0, 0), exit_insn()});
  EXPECT_EQ(check(&p, 0, 0, false), 0);
  p = prog({mov_k(0, 0), exit_insn()});
  EXPECT_EQ(check(&p, 1, 128), 0);
  EXPECT_STREQ(log_, "0: (b7) r0 = 0\n1: (95) exit\nprocessed 2 insns, stack depth 0\n");
}

TEST_F(Verifier, ALogFilledToCapacityLessOneIsNoSpace) {
  std::string fill(126, 'a');
  EXPECT_EQ(verifier_log_open(1, 128, log_), 0);
  verbose("%s", fill.c_str());
  EXPECT_EQ(verifier_log_finish(0), 0);  // one byte short of full
  verifier_log_free();
  EXPECT_EQ(std::string(log_), fill);

  EXPECT_EQ(verifier_log_open(1, 128, log_), 0);
  verbose("%s", fill.c_str());
  verbose("bc");  // one byte fits, then the log is full and drops the rest
  verbose("d");
  EXPECT_EQ(verifier_log_finish(-EINVAL), -ENOSPC);
  verifier_log_free();
  EXPECT_EQ(std::string(log_), fill + "b");

  // Level 0 writes nothing.
  EXPECT_EQ(verifier_log_open(0, 0, nullptr), 0);
  verbose("x");
  EXPECT_EQ(verifier_log_finish(-EACCES), -EACCES);
  verifier_log_free();
}

TEST_F(Verifier, AnAcceptedProgramWithAFullLogIsRefusedAndReleasesItsMaps) {
  map_at_fd(3);
  std::vector<bpf_insn> insns = {ld_map_fd(1, 3), insn(0, 0, 0, 0, 0)};
  for (int i = 0; i < 10; i++)
    insns.push_back(mov_k(0, i));
  insns.push_back(exit_insn());
  bpf_prog *p = prog(insns);
  EXPECT_EQ(check(&p, 1, 128), -ENOSPC);
  EXPECT_EQ(atomic_read(&maps_[3].refcnt), 1);
  EXPECT_EQ(p->aux->used_maps, nullptr);
  EXPECT_EQ(strlen(log_), 127u);
}

// ---- The map pass ------------------------------------------------------------------------

TEST_F(Verifier, OneMapUsedTwiceHoldsOneReferenceAndLoadsItsAddress) {
  bpf_map *map = map_at_fd(5);
  bpf_prog *p = prog(
      {ld_map_fd(1, 5), insn(0, 0, 0, 0, 0), ld_map_fd(2, 5), insn(0, 0, 0, 0, 0), mov_k(0, 0), exit_insn()});
  ASSERT_EQ(check(&p, 0, 0, false), 0);
  EXPECT_EQ(atomic_read(&map->refcnt), 2);
  ASSERT_EQ(p->aux->used_map_cnt, 1u);
  EXPECT_EQ(p->aux->used_maps[0], map);
  for (int i : {0, 2}) {
    EXPECT_EQ(p->insnsi[i].src_reg, 0);
    u64 addr = static_cast<u32>(p->insnsi[i].imm) | static_cast<u64>(static_cast<u32>(p->insnsi[i + 1].imm)) << 32;
    EXPECT_EQ(addr, reinterpret_cast<uintptr_t>(map));
  }
  atomic_dec(&map->refcnt);  // the program's reference
}

TEST_F(Verifier, MapPassRefusals) {
  map_at_fd(1);
  map_at_fd(2)->map_type = 0;  // open, but not a map
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    int err;
    const char *log;
  } const cases[] = {
      {"closed descriptor", {ld_map_fd(1, 9), insn(0, 0, 0, 0, 0), exit_insn()}, -EBADF,
       "fd 9 is not pointing to valid bpf_map\n"},
      {"not a map", {ld_map_fd(1, 2), insn(0, 0, 0, 0, 0), exit_insn()}, -EINVAL,
       "fd 2 is not pointing to valid bpf_map\n"},
      {"load in the last slot", {exit_insn(), ld_map_fd(1, 1)}, -EINVAL, "invalid bpf_ld_imm64 insn\n"},
      {"second slot with a register", {ld_map_fd(1, 1), insn(0, 1, 0, 0, 0), exit_insn()}, -EINVAL,
       "invalid bpf_ld_imm64 insn\n"},
      {"unknown load kind", {insn(0x18, 1, 2, 0, 1), insn(0, 0, 0, 0, 0), exit_insn()}, -EINVAL,
       "unrecognized bpf_ld_imm64 insn\n"},
      {"LDX with imm", {insn(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0, 1), exit_insn()}, -EINVAL,
       "BPF_LDX uses reserved fields\n"},
      {"STX in mode ABS", {insn(BPF_STX | BPF_ABS | BPF_W, 10, 1, -8, 0), exit_insn()}, -EINVAL,
       "BPF_STX uses reserved fields\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bpf_prog *p = prog(c.insns);
    EXPECT_EQ(check(&p, 1, 256), c.err);
    EXPECT_STREQ(log_, c.log);
  }
  EXPECT_EQ(atomic_read(&maps_[1].refcnt), 1);
}

TEST_F(Verifier, SixtyFiveMapsAreTooMany) {
  std::vector<bpf_insn> insns;
  for (unsigned int fd = 0; fd < 65; fd++) {
    map_at_fd(fd);
    insns.push_back(ld_map_fd(1, static_cast<s32>(fd)));
    insns.push_back(insn(0, 0, 0, 0, 0));
  }
  insns.push_back(exit_insn());
  bpf_prog *p = prog(insns);
  EXPECT_EQ(check(&p, 0, 0, false), -E2BIG);
  for (unsigned int fd = 0; fd < 65; fd++)
    EXPECT_EQ(atomic_read(&maps_[fd].refcnt), 1) << fd;
}

TEST_F(Verifier, SlotsTheWalkNeverReachedBecomeRegisterSelfMoves) {
  // R1 is known to be 0: only the jump side is walked.
  bpf_prog *p = prog({mov_k(1, 0), jeq_k(1, 0, 1), mov_k(0, 1), mov_k(0, 0), exit_insn()});
  ASSERT_EQ(check(&p, 0, 0, false), 0);
  EXPECT_EQ(p->insnsi[1].code, BPF_JMP | BPF_JEQ | BPF_K);
  EXPECT_EQ(p->insnsi[2].code, BPF_ALU64 | BPF_MOV | BPF_X);
  EXPECT_EQ(p->insnsi[2].imm, 0);
  EXPECT_EQ(p->insnsi[2].dst_reg, 0);
  EXPECT_EQ(p->insnsi[3].code, BPF_ALU64 | BPF_MOV | BPF_K);
}

// ---- The control-flow check ----------------------------------------------------------------

struct cfg_result {
  int ret;
  std::string log;
  std::vector<u32> prune_points;
};

class ControlFlow : public Verifier {
 protected:
  cfg_result run(std::vector<bpf_insn> insns) {
    bpf_prog *p = prog(insns);
    verifier_env env{};
    env.prog = p;
    env.explored = static_cast<explored_node **>(kcalloc(p->len, sizeof(explored_node *), GFP_KERNEL));
    cfg_result r;
    r.log = logged([&] { r.ret = check_cfg(&env); });
    for (u32 i = 0; i < p->len; i++)
      if (env.explored[i] == explored_prune_mark())
        r.prune_points.push_back(i);
    kfree(env.explored);
    return r;
  }
};

TEST_F(ControlFlow, ShapeOfTheGraph) {
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    int ret;
    const char *log;
  } const cases[] = {
      {"one exit", {exit_insn()}, 0, ""},
      {"jump to itself", {ja(-1), exit_insn()}, -EINVAL, "back-edge from insn 0 to 0\n"},
      {"loop over two slots", {mov_k(0, 0), jeq_k(0, 0, -2), exit_insn()}, -EINVAL, "back-edge from insn 1 to 0\n"},
      {"code after exit", {mov_k(0, 0), exit_insn(), mov_k(0, 1), exit_insn()}, -EINVAL, "unreachable insn 2\n"},
      {"jump one past the end", {jeq_k(1, 0, 1), exit_insn()}, -EINVAL, "jump out of range from insn 0 to 2\n"},
      {"jump before the start", {ja(-2), exit_insn()}, -EINVAL, "jump out of range from insn 0 to -1\n"},
      {"falling off the end", {mov_k(0, 0)}, -EINVAL, "jump out of range from insn 0 to 1\n"},
      {"branch target equal to fall-through", {jeq_k(1, 0, 0), exit_insn()}, 0, ""},
      {"jump into a 64-bit load's second slot", {jeq_k(1, 0, 1), insn(0x18, 0, 0, 0, 1), insn(0, 0, 0, 0, 0),
                                                  exit_insn()}, 0, ""},
      {"JA with a register source", {insn(BPF_JMP | BPF_JA | BPF_X, 0, 0, 0, 0), exit_insn()}, -EINVAL, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cfg_result r = run(c.insns);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.log, c.log);
  }
}

TEST_F(ControlFlow, PrunePointsAreJumpsTheirTargetsAndSlotsAfterCallsAndJA) {
  cfg_result r = run({
      jeq_k(1, 0, 2),  // 0: a conditional jump is one, and so is its target 3
      call(5),         // 1: the slot after a call is one
      ja(1),           // 2: so is the slot after JA (3), but not its target
      mov_k(0, 2),     // 3
      exit_insn(),     // 4
  });
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.log, "");
  EXPECT_EQ(r.prune_points, (std::vector<u32>{0, 2, 3}));
}

// ---- Register state ---------------------------------------------------------------------

verifier_reg unknown_scalar() {
  verifier_reg r{};
  __mark_reg_unknown(&r);
  return r;
}

TEST(VerifierBounds, CoerceToFourBytes) {
  struct {
    u64 umin, umax, want_min, want_max;
  } const cases[] = {
      {0x100000005ull, 0x100000009ull, 5, 9},          // upper bits agree: masked
      {5, 0x100000000ull, 0, 0xffffffffull},           // they differ: the whole 32-bit range
      {0xffffffff00000001ull, U64_MAX, 1, 0xffffffff},
  };
  for (const auto &c : cases) {
    verifier_reg r = unknown_scalar();
    r.umin_value = c.umin;
    r.umax_value = c.umax;
    coerce_reg_to_size(&r, 4);
    EXPECT_EQ(r.umin_value, c.want_min);
    EXPECT_EQ(r.umax_value, c.want_max);
    EXPECT_EQ(r.smin_value, static_cast<s64>(c.want_min));
    EXPECT_EQ(r.smax_value, static_cast<s64>(c.want_max));
    EXPECT_EQ(r.var_off.mask, 0xffffffffull);
  }
}

TEST(VerifierBounds, KnownBitsBoundBothSignednesses) {
  verifier_reg r = unknown_scalar();
  r.var_off = {0, 0xff};
  __update_reg_bounds(&r);
  __reg_deduce_bounds(&r);
  EXPECT_EQ(r.umin_value, 0u);
  EXPECT_EQ(r.umax_value, 255u);
  EXPECT_EQ(r.smin_value, 0);
  EXPECT_EQ(r.smax_value, 255);

  // Signed bounds [-4, -1] say the unsigned ones are the top four values.
  r = unknown_scalar();
  r.smin_value = -4;
  r.smax_value = -1;
  __reg_deduce_bounds(&r);
  EXPECT_EQ(r.umin_value, static_cast<u64>(-4));
  EXPECT_EQ(r.umax_value, U64_MAX);
}

struct jump_case {
  const char *what;
  u8 op;
  u64 val;
  bool inverted;  // the constant is the left operand
  u64 t_umin, t_umax, f_umin, f_umax;
  s64 t_smin, t_smax, f_smin, f_smax;
};

TEST(VerifierBounds, ComparisonsNarrowEachSide) {
  constexpr s64 MN = S64_MIN, MX = S64_MAX;
  const jump_case cases[] = {
      {"r > 10", BPF_JGT, 10, false, 11, U64_MAX, 0, 10, MN, MX, 0, 10},
      {"r >= 10", BPF_JGE, 10, false, 10, U64_MAX, 0, 9, MN, MX, 0, 9},
      {"r < 10", BPF_JLT, 10, false, 0, 9, 10, U64_MAX, 0, 9, MN, MX},
      {"r <= 10", BPF_JLE, 10, false, 0, 10, 11, U64_MAX, 0, 10, MN, MX},
      {"r s> 10", BPF_JSGT, 10, false, 11, MX, 0, U64_MAX, 11, MX, MN, 10},
      {"r s< 0", BPF_JSLT, 0, false, static_cast<u64>(MN), U64_MAX, 0, MX, MN, -1, 0, MX},
      {"10 > r", BPF_JGT, 10, true, 0, 9, 10, U64_MAX, 0, 9, MN, MX},
      {"10 <= r", BPF_JLE, 10, true, 10, U64_MAX, 0, 9, MN, MX, 0, 9},
      {"10 >= r", BPF_JGE, 10, true, 0, 10, 11, U64_MAX, 0, 10, MN, MX},
      {"10 < r", BPF_JLT, 10, true, 11, U64_MAX, 0, 10, MN, MX, 0, 10},
      {"0 s> r", BPF_JSGT, 0, true, static_cast<u64>(MN), U64_MAX, 0, MX, MN, -1, 0, MX},
      {"0 s>= r", BPF_JSGE, 0, true, 0, U64_MAX, 1, MX, MN, 0, 1, MX},
      {"10 s< r", BPF_JSLT, 10, true, 11, MX, 0, U64_MAX, 11, MX, MN, 10},
      {"10 s<= r", BPF_JSLE, 10, true, 10, MX, 0, U64_MAX, 10, MX, MN, 9},
      {"7 == r", BPF_JEQ, 7, true, 7, 7, 0, U64_MAX, 7, 7, MN, MX},
      {"r == 7", BPF_JEQ, 7, false, 7, 7, 0, U64_MAX, 7, 7, MN, MX},
      {"r != 7", BPF_JNE, 7, false, 0, U64_MAX, 7, 7, MN, MX, 7, 7},
      {"r & 7 teaches nothing", BPF_JSET, 7, false, 0, U64_MAX, 0, U64_MAX, MN, MX, MN, MX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    verifier_reg t = unknown_scalar(), f = unknown_scalar();
    if (c.inverted)
      reg_set_min_max_inv(&t, &f, c.val, c.op);
    else
      reg_set_min_max(&t, &f, c.val, c.op);
    EXPECT_EQ(t.umin_value, c.t_umin);
    EXPECT_EQ(t.umax_value, c.t_umax);
    EXPECT_EQ(f.umin_value, c.f_umin);
    EXPECT_EQ(f.umax_value, c.f_umax);
    EXPECT_EQ(t.smin_value, c.t_smin);
    EXPECT_EQ(t.smax_value, c.t_smax);
    EXPECT_EQ(f.smin_value, c.f_smin);
    EXPECT_EQ(f.smax_value, c.f_smax);
  }
  // The not-taken side of r > 10 knows its low four bits only.
  verifier_reg t = unknown_scalar(), f = unknown_scalar();
  reg_set_min_max(&t, &f, 10, BPF_JGT);
  EXPECT_EQ(f.var_off.value, 0u);
  EXPECT_EQ(f.var_off.mask, 0xfu);
  EXPECT_TRUE(tnum_is_unknown(t.var_off));
  // A pointer learns nothing.
  t = f = unknown_scalar();
  t.type = f.type = PTR_TO_STACK;
  reg_set_min_max(&t, &f, 10, BPF_JGT);
  EXPECT_EQ(f.umax_value, U64_MAX);
}

TEST(VerifierBounds, CombiningEqualRegistersIntersectsThem) {
  verifier_reg a = unknown_scalar(), b = unknown_scalar();
  a.umin_value = 3;
  a.umax_value = 20;
  b.umax_value = 10;
  b.var_off = {0, 0xff};
  __reg_combine_min_max(&a, &b);
  EXPECT_EQ(a.umin_value, 3u);
  EXPECT_EQ(a.umax_value, 10u);
  EXPECT_EQ(a.var_off.mask, 0xfu);
  EXPECT_TRUE(verifier_reg_equal(&a, &b));
}

class VerifierState : public testing::Test {
 protected:
  void SetUp() override {
    init_reg_state(&st_);
    env_.state = &st_;
  }
  void TearDown() override { free_verifier_state(&st_, false); }

  verifier_reg pkt(s32 off, u32 id) {
    verifier_reg r{};
    r.type = PTR_TO_PACKET;
    __mark_reg_known_zero(&r);
    r.off = off;
    r.id = id;
    return r;
  }

  void spill(int slot, verifier_reg r) {
    int bytes = 8 * (slot + 1);
    if (st_.stack_bytes < bytes) {
      st_.slots = static_cast<verifier_slot *>(krealloc(st_.slots, sizeof(verifier_slot) * (slot + 1), GFP_KERNEL));
      memset(&st_.slots[st_.stack_bytes / 8], 0, sizeof(verifier_slot) * (slot + 1 - st_.stack_bytes / 8));
      st_.stack_bytes = bytes;
    }
    st_.slots[slot].spilled = r;
    memset(st_.slots[slot].kind, SLOT_SPILL, 8);
  }

  verifier_state st_{};
  verifier_env env_{};
};

TEST_F(VerifierState, PacketRangeGoesToEveryCopyWithTheSameId) {
  st_.regs[2] = pkt(14, 1);
  st_.regs[3] = pkt(0, 1);
  st_.regs[4] = pkt(0, 2);
  spill(1, pkt(0, 1));
  find_good_pkt_pointers(&st_, &st_.regs[2], false);  // P > end, not taken
  EXPECT_EQ(st_.regs[2].range, 14);
  EXPECT_EQ(st_.regs[3].range, 14);
  EXPECT_EQ(st_.regs[4].range, 0);
  EXPECT_EQ(st_.slots[1].spilled.range, 14);
  find_good_pkt_pointers(&st_, &st_.regs[2], true);  // right open: 13 is less
  EXPECT_EQ(st_.regs[3].range, 14);

  st_.regs[5] = pkt(0, 3);
  find_good_pkt_pointers(&st_, &st_.regs[5], true);
  EXPECT_EQ(st_.regs[5].range, 0);
  st_.regs[6] = pkt(0x20, 4);
  st_.regs[6].umax_value = 0xfff0;  // beyond the largest packet offset
  find_good_pkt_pointers(&st_, &st_.regs[6], false);
  EXPECT_EQ(st_.regs[6].range, 0);
}

TEST_F(VerifierState, NullTestTurnsEveryCopyOfALookupResult) {
  bpf_map map{}, outer{};
  map.value_size = 8;
  outer.inner_map_meta = &map;
  verifier_reg res{};
  res.type = PTR_TO_MAP_VALUE_OR_NULL;
  __mark_reg_known_zero(&res);
  res.map_ptr = &map;
  res.id = 1;
  st_.regs[0] = st_.regs[6] = res;
  spill(0, res);
  st_.regs[7] = res;
  st_.regs[7].id = 2;
  verifier_state other{};
  ASSERT_EQ(copy_verifier_state(&other, &st_), 0);

  mark_map_regs(&st_, 0, true);
  for (const verifier_reg *r : {&st_.regs[0], &st_.regs[6], &st_.slots[0].spilled}) {
    EXPECT_EQ(r->type, SCALAR);
    EXPECT_TRUE(tnum_equals_const(r->var_off, 0));
    EXPECT_EQ(r->id, 0u);
  }
  EXPECT_EQ(st_.regs[7].type, PTR_TO_MAP_VALUE_OR_NULL);

  mark_map_regs(&other, 6, false);
  EXPECT_EQ(other.regs[0].type, PTR_TO_MAP_VALUE);
  EXPECT_EQ(other.slots[0].spilled.type, PTR_TO_MAP_VALUE);
  EXPECT_EQ(other.regs[7].type, PTR_TO_MAP_VALUE_OR_NULL);

  other.regs[7].map_ptr = &outer;
  mark_map_regs(&other, 7, false);
  EXPECT_EQ(other.regs[7].type, CONST_PTR_TO_MAP);
  EXPECT_EQ(other.regs[7].map_ptr, &map);
  free_verifier_state(&other, false);
}

TEST_F(VerifierState, OperandChecks) {
  std::string log = logged([&] {
    EXPECT_EQ(check_reg_arg(&env_, 11, OP_SRC), -EINVAL);
    EXPECT_EQ(check_reg_arg(&env_, 2, OP_SRC), -EACCES);
    EXPECT_EQ(check_reg_arg(&env_, 10, OP_DST), -EACCES);
    EXPECT_EQ(check_reg_arg(&env_, 10, OP_SRC), 0);
    EXPECT_EQ(check_reg_arg(&env_, 1, OP_DST), 0);
  });
  EXPECT_EQ(log, "R11 is invalid\nR2 !read_ok\nframe pointer is read only\n");
  EXPECT_EQ(st_.regs[1].type, SCALAR);
  EXPECT_EQ(st_.regs[1].live, LIVE_WRITTEN);
  st_.regs[2] = st_.regs[1];
  EXPECT_EQ(check_reg_arg(&env_, 2, OP_DST_NO_MARK), 0);
  EXPECT_EQ(st_.regs[2].type, SCALAR);
}

TEST_F(VerifierState, AnOutOfRangeMarkPoisonsEveryRegister) {
  testing::internal::CaptureStderr();
  std::string log = logged([&] { mark_reg_unknown(st_.regs, 11); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "mark_reg_unknown(regs, 11)\n");
  for (const verifier_reg &r : st_.regs)
    EXPECT_EQ(r.type, NOT_INIT);
}

TEST_F(VerifierState, AReadMarksEveryParentUpToTheWriter) {
  verifier_state grand{}, parent{};
  init_reg_state(&grand);
  init_reg_state(&parent);
  parent.parent = &grand;
  st_.parent = &parent;
  mark_reg_read(&st_, 1);
  EXPECT_EQ(parent.regs[1].live, LIVE_READ);
  EXPECT_EQ(grand.regs[1].live, LIVE_READ);

  parent.regs[3].live = LIVE_WRITTEN;  // the parent wrote R3 itself
  mark_reg_read(&st_, 3);
  EXPECT_EQ(parent.regs[3].live, LIVE_WRITTEN | LIVE_READ);
  EXPECT_EQ(grand.regs[3].live, 0);
  st_.regs[4].live = LIVE_WRITTEN;  // this path wrote R4
  mark_reg_read(&st_, 4);
  EXPECT_EQ(parent.regs[4].live, 0);
}

TEST_F(VerifierState, CopiesSizeTheStack) {
  spill(2, pkt(0, 1));
  verifier_state dst{};
  ASSERT_EQ(copy_verifier_state(&dst, &st_), 0);
  EXPECT_EQ(dst.stack_bytes, 24);
  EXPECT_EQ(dst.slots[2].spilled.type, PTR_TO_PACKET);
  EXPECT_NE(dst.slots, st_.slots);
  verifier_state empty{};
  init_reg_state(&empty);
  ASSERT_EQ(copy_verifier_state(&dst, &empty), 0);
  EXPECT_EQ(dst.slots, nullptr);
  EXPECT_EQ(dst.stack_bytes, 0);
}

// ---- Log formats -------------------------------------------------------------------------

TEST_F(VerifierState, RegisterDumps) {
  bpf_map map{};
  map.key_size = 4;
  map.value_size = 8;
  std::string log = logged([&] { print_verifier_state(&st_); });
  EXPECT_EQ(log, " R1=ctx(id=0,off=0,imm=0) R10=fp0\n");

  verifier_reg known = unknown_scalar();
  __mark_reg_known(&known, 5);
  verifier_reg range = unknown_scalar();
  range.var_off = {4, 3};
  range.umin_value = range.smin_value = 4;
  range.umax_value = range.smax_value = 7;
  verifier_reg signed_range = unknown_scalar();
  signed_range.smin_value = -3;
  signed_range.smax_value = 3;
  verifier_reg value{};
  value.type = PTR_TO_MAP_VALUE;
  __mark_reg_known_zero(&value);
  value.map_ptr = &map;
  verifier_reg packet = pkt(14, 2);
  packet.range = 20;
  struct {
    verifier_reg reg;
    const char *text;
  } const cases[] = {
      {known, " R2=inv5\n"},
      {unknown_scalar(), " R2=inv(id=0)\n"},
      {range, " R2=inv(id=0,umin_value=4,umax_value=7,var_off=(0x4; 0x3))\n"},
      {signed_range, " R2=inv(id=0,smin_value=-3,smax_value=3)\n"},
      {value, " R2=map_value(id=0,off=0,ks=4,vs=8,imm=0)\n"},
      {packet, " R2=pkt(id=2,off=14,r=20,imm=0)\n"},
  };
  verifier_state s{};
  for (const auto &c : cases) {
    s.regs[2] = c.reg;
    EXPECT_EQ(logged([&] { print_verifier_state(&s); }), c.text);
  }
  s.regs[2] = verifier_reg{};
  verifier_slot slots[2] = {};
  slots[0].spilled = st_.regs[1];
  memset(slots[0].kind, SLOT_SPILL, 8);
  memset(slots[1].kind, SLOT_MISC, 8);
  s.slots = slots;
  s.stack_bytes = 16;
  EXPECT_EQ(logged([&] { print_verifier_state(&s); }), " fp-8=ctx\n");
}

TEST_F(Verifier, InstructionTexts) {
  struct {
    std::vector<bpf_insn> insn;
    bool privileged;
    const char *text;
  } const cases[] = {
      {{insn(0xbf, 1, 10, 0, 0)}, true, "(bf) r1 = r10\n"},
      {{insn(0x04, 0, 0, 0, 5)}, true, "(04) (u32) r0 += (u32) 5\n"},
      {{insn(0x07, 1, 0, 0, -8)}, true, "(07) r1 += -8\n"},
      {{insn(0x18, 1, 1, 0, 0x1000), insn(0, 0, 0, 0, 0)}, false, "(18) r1 = 0x0\n"},
      {{insn(0x18, 1, 1, 0, 0x1000), insn(0, 0, 0, 0, 0)}, true, "(18) r1 = 0x1000\n"},
      {{insn(0x18, 2, 0, 0, 1), insn(0, 0, 0, 0, 2)}, false, "(18) r2 = 0x200000001\n"},
      {{insn(0x7b, 10, 1, -8, 0)}, true, "(7b) *(u64 *)(r10 -8) = r1\n"},
      {{insn(0xdb, 1, 2, 0, 0)}, true, "(db) lock *(u64 *)(r1 +0) += r2\n"},
      {{insn(0x62, 10, 0, -4, 7)}, true, "(62) *(u32 *)(r10 -4) = 7\n"},
      {{insn(0x61, 0, 1, 4, 0)}, true, "(61) r0 = *(u32 *)(r1 +4)\n"},
      {{insn(0x30, 0, 0, 0, 12)}, true, "(30) r0 = *(u8 *)skb[12]\n"},
      {{insn(0x48, 0, 3, 0, 2)}, true, "(48) r0 = *(u16 *)skb[r3 + 2]\n"},
      {{insn(0x85, 0, 0, 0, 1)}, true, "(85) call bpf_map_lookup_elem#1\n"},
      {{insn(0x85, 0, 0, 0, 54)}, true, "(85) call unknown#54\n"},
      {{insn(0x05, 0, 0, -1, 0)}, true, "(05) goto pc-1\n"},
      {{insn(0x95, 0, 0, 0, 0)}, true, "(95) exit\n"},
      {{insn(0x2d, 1, 2, 3, 0)}, true, "(2d) if r1 > r2 goto pc+3\n"},
      {{insn(0xc5, 1, 0, 3, -1)}, true, "(c5) if r1 s< 0xffffffff goto pc+3\n"},
      {{insn(0x06, 0, 0, 0, 0)}, true, "(06) BUG\n"},
      {{insn(0xe3, 0, 0, 0, 0)}, true, "BUG_e3\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(logged([&] { print_bpf_insn(c.insn.data(), c.privileged); }), c.text);
  }
}

// ---- Arithmetic ----------------------------------------------------------------------------

namespace alu {

struct result {
  int ret;
  std::string last_line;  // the log's last line, the refusal
};

std::string last_line(const std::string &log) {
  if (log.empty())
    return log;
  size_t end = log.size() - (log.back() == '\n' ? 1 : 0);
  size_t start = log.rfind('\n', end - 1);
  return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class Arithmetic : public testing::Test {
 protected:
  void SetUp() override {
    live_ = host::kmalloc_live();
    env_.state = static_cast<verifier_state *>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
    init_reg_state(env_.state);
    env_.aux = aux_;
    env_.state_limit = verifier_state_limit();
    map_.value_size = 64;
    map_.key_size = 4;
  }
  void TearDown() override {
    free_branch_stack(&env_);
    free_verifier_state(env_.state, true);
    EXPECT_EQ(host::kmalloc_live(), live_) << "kmalloc blocks leaked";
  }

  verifier_reg &reg(int n) { return env_.state->regs[n]; }
  void scalar(int n, u64 umin, u64 umax) {
    __mark_reg_unknown(&reg(n));
    reg(n).umin_value = umin;
    reg(n).umax_value = umax;
    __reg_deduce_bounds(&reg(n));
    __reg_bound_offset(&reg(n));
    __update_reg_bounds(&reg(n));
  }
  void known(int n, u64 v) {
    __mark_reg_unknown(&reg(n));
    __mark_reg_known(&reg(n), v);
  }
  void map_value(int n) {
    reg(n) = {};
    reg(n).type = PTR_TO_MAP_VALUE;
    __mark_reg_known_zero(&reg(n));
    reg(n).map_ptr = &map_;
  }

  result run(bpf_insn i, u32 at = 0) {
    env_.cur_insn = at;
    result r;
    r.last_line = last_line(logged([&] { r.ret = check_alu_op(&env_, &i); }));
    return r;
  }

  verifier_env env_{};
  insn_aux aux_[4] = {};
  bpf_map map_{};
  long live_ = 0;
};

constexpr u8 ADD64_X = BPF_ALU64 | BPF_ADD | BPF_X, ADD64_K = BPF_ALU64 | BPF_ADD | BPF_K;
constexpr u8 SUB64_K = BPF_ALU64 | BPF_SUB | BPF_K, SUB64_X = BPF_ALU64 | BPF_SUB | BPF_X;

TEST_F(Arithmetic, RefusedInstructionFields) {
  env_.privileged = true;
  known(2, 32);
  struct {
    bpf_insn insn;
    int ret;
    const char *line;
  } const cases[] = {
      {insn(BPF_ALU64 | BPF_NEG, 1, 0, 0, 1), -EINVAL, "BPF_NEG uses reserved fields\n"},
      {insn(BPF_ALU | BPF_END, 1, 0, 0, 8), -EINVAL, "BPF_END uses reserved fields\n"},
      {insn(BPF_ALU64 | BPF_END, 1, 0, 0, 16), -EINVAL, "BPF_END uses reserved fields\n"},
      {insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 0, 1), -EINVAL, "BPF_MOV uses reserved fields\n"},
      {insn(BPF_ALU64 | 0xe0, 1, 0, 0, 0), -EINVAL, "invalid BPF_ALU opcode e0\n"},
      {insn(ADD64_K, 1, 2, 0, 0), -EINVAL, "BPF_ALU uses reserved fields\n"},
      {insn(ADD64_X, 1, 2, 0, 1), -EINVAL, "BPF_ALU uses reserved fields\n"},
      {insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 2, 0, 0), -EINVAL, "BPF_MOV uses reserved fields\n"},
      {insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 3, 0), -EINVAL, "BPF_MOV uses reserved fields\n"},
      {insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, 4, 0, 0), -EACCES, "R4 !read_ok\n"},
      {insn(BPF_ALU | BPF_DIV | BPF_K, 2, 0, 0, 0), -EINVAL, "div by zero\n"},
      {insn(BPF_ALU | BPF_ARSH | BPF_K, 2, 0, 0, 1), -EINVAL, "BPF_ARSH not supported for 32 bit ALU\n"},
      {insn(BPF_ALU | BPF_LSH | BPF_K, 2, 0, 0, 32), -EINVAL, "invalid shift 32\n"},
      {insn(BPF_ALU64 | BPF_LSH | BPF_K, 2, 0, 0, 64), -EINVAL, "invalid shift 64\n"},
      {insn(ADD64_X, 2, 3, 0, 0), -EACCES, "R3 !read_ok\n"},
      {insn(BPF_ALU64 | BPF_MOV | BPF_K, 10, 0, 0, 0), -EACCES, "frame pointer is read only\n"},
  };
  for (const auto &c : cases) {
    result r = run(c.insn);
    EXPECT_EQ(r.ret, c.ret) << c.line;
    EXPECT_EQ(r.last_line, c.line);
  }
  // A 32-bit shift by a register known to hold 32 is an unknown 32-bit value.
  ASSERT_EQ(run(insn(BPF_ALU | BPF_LSH | BPF_X, 2, 2, 0, 0)).ret, 0);
  EXPECT_EQ(reg(2).var_off.value, 0u);
  EXPECT_EQ(reg(2).var_off.mask, 0xffffffffu);
  EXPECT_EQ(reg(2).umax_value, 0xffffffffu);
}

TEST_F(Arithmetic, StackPointerMovesByConstantsOnly) {
  env_.privileged = false;
  ASSERT_EQ(run(insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, 10, 0, 0)).ret, 0);
  ASSERT_EQ(run(insn(ADD64_K, 1, 0, 0, -8)).ret, 0);
  EXPECT_EQ(reg(1).type, PTR_TO_STACK);
  EXPECT_EQ(reg(1).off, -8);
  EXPECT_TRUE(tnum_equals_const(reg(1).var_off, 0));
  EXPECT_EQ(logged([&] { print_verifier_state(env_.state); }), " R1=fp-8 R10=fp0\n");

  result r = run(insn(SUB64_K, 1, 0, 0, 8));
  EXPECT_EQ(r.ret, -EACCES);
  EXPECT_EQ(r.last_line, "R1 subtraction from stack pointer prohibited\n");
  r = run(insn(ADD64_K, 1, 0, 0, 16));
  EXPECT_EQ(r.ret, -EACCES);
  EXPECT_EQ(r.last_line, "R1 stack pointer arithmetic goes out of range, prohibited for !root\n");

  // A privileged loader gets an unknown scalar instead, silently.
  env_.privileged = true;
  r = run(insn(SUB64_K, 1, 0, 0, 8));
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.last_line, "");
  EXPECT_EQ(reg(1).type, SCALAR);
}

TEST_F(Arithmetic, PointerOffsetsStayBelowTwoToTheTwentyNinth) {
  env_.privileged = true;
  result r = run(insn(ADD64_K, 1, 0, 0, 1 << 29));
  EXPECT_EQ(r.ret, -EINVAL);
  EXPECT_EQ(r.last_line, "math between ctx pointer and 536870912 is not allowed\n");
  r = run(insn(ADD64_K, 1, 0, 0, (1 << 29) - 1));
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(reg(1).type, PTR_TO_CTX);
  EXPECT_EQ(reg(1).off, (1 << 29) - 1);

  __mark_reg_unknown(&reg(2));  // smin is -2^63: refused for every loader
  r = run(insn(ADD64_X, 1, 2, 0, 0));
  EXPECT_EQ(r.ret, -EINVAL);
  EXPECT_EQ(r.last_line, "math between ctx pointer and register with unbounded min value is not allowed\n");
}

TEST_F(Arithmetic, ScalarBounds) {
  env_.privileged = true;
  scalar(2, 0, 10);
  ASSERT_EQ(run(insn(BPF_ALU64 | BPF_MUL | BPF_K, 2, 0, 0, 3)).ret, 0);
  EXPECT_EQ(reg(2).umin_value, 0u);
  EXPECT_EQ(reg(2).umax_value, 30u);
  EXPECT_EQ(reg(2).smax_value, 30);
  scalar(2, 0, 10);
  ASSERT_EQ(run(insn(BPF_ALU64 | BPF_MUL | BPF_K, 2, 0, 0, -1)).ret, 0);
  EXPECT_EQ(reg(2).umax_value, U64_MAX);
  EXPECT_EQ(reg(2).smin_value, S64_MIN);

  __mark_reg_unknown(&reg(3));
  ASSERT_EQ(run(insn(BPF_ALU64 | BPF_AND | BPF_K, 3, 0, 0, 0xff)).ret, 0);
  EXPECT_EQ(reg(3).umin_value, 0u);
  EXPECT_EQ(reg(3).umax_value, 255u);
  EXPECT_EQ(reg(3).var_off.mask, 0xffu);

  scalar(4, 4, 7);
  known(5, 0x10);
  ASSERT_EQ(run(insn(ADD64_X, 4, 5, 0, 0)).ret, 0);
  EXPECT_EQ(reg(4).umin_value, 20u);
  EXPECT_EQ(reg(4).umax_value, 23u);
  EXPECT_EQ(reg(4).var_off.value, 0x14u);
  EXPECT_EQ(reg(4).var_off.mask, 3u);

  // 32-bit operations leave 32-bit values.
  known(6, 0xffffffffull);
  ASSERT_EQ(run(insn(BPF_ALU | BPF_ADD | BPF_K, 6, 0, 0, 1)).ret, 0);
  EXPECT_TRUE(tnum_equals_const(reg(6).var_off, 0));
  ASSERT_EQ(run(insn(BPF_ALU | BPF_MOV | BPF_K, 7, 0, 0, -1)).ret, 0);
  EXPECT_TRUE(tnum_equals_const(reg(7).var_off, 0xffffffffull));
  ASSERT_EQ(run(insn(BPF_ALU64 | BPF_MOV | BPF_K, 7, 0, 0, -1)).ret, 0);
  EXPECT_TRUE(tnum_equals_const(reg(7).var_off, U64_MAX));
}

TEST_F(Arithmetic, PointerCopiesAndComparisonsOfPointers) {
  env_.privileged = false;
  result r = run(insn(BPF_ALU | BPF_MOV | BPF_X, 2, 1, 0, 0));
  EXPECT_EQ(r.ret, -EACCES);
  EXPECT_EQ(r.last_line, "R1 partial copy of pointer\n");
  r = run(insn(SUB64_X, 1, 10, 0, 0));
  EXPECT_EQ(r.ret, -EACCES);
  EXPECT_EQ(r.last_line, "R1 pointer -= pointer prohibited\n");
  r = run(insn(BPF_ALU64 | BPF_NEG, 1, 0, 0, 0));
  EXPECT_EQ(r.last_line, "R1 pointer arithmetic prohibited\n");
  r = run(insn(BPF_ALU64 | BPF_OR | BPF_K, 1, 0, 0, 1));
  EXPECT_EQ(r.last_line, "R1 bitwise operator |= on pointer prohibited\n");
  r = run(insn(BPF_ALU64 | BPF_MUL | BPF_K, 1, 0, 0, 2));
  EXPECT_EQ(r.last_line, "R1 pointer arithmetic with *= operator prohibited\n");

  env_.privileged = true;
  ASSERT_EQ(run(insn(BPF_ALU | BPF_MOV | BPF_X, 2, 1, 0, 0)).ret, 0);
  EXPECT_EQ(reg(2).type, SCALAR);
  EXPECT_EQ(reg(2).umax_value, 0xffffffffu);
  ASSERT_EQ(run(insn(SUB64_X, 1, 10, 0, 0)).ret, 0);
  EXPECT_EQ(reg(1).type, SCALAR);
}

// Every ALU form whose source is its destination, of each width, on each
// kind of pointer and on numbers. The destination is written before the
// operation is judged, so each must be judged by the source as it was:
// w8 = w8 on a pointer is a partial copy, not a copy of a number.
TEST_F(Arithmetic, ARegisterOperatingOnItself) {
  struct kind {
    const char *name;
    bpf_reg_type type;
  } const kinds[] = {{"context", PTR_TO_CTX},
                     {"stack", PTR_TO_STACK},
                     {"map value", PTR_TO_MAP_VALUE},
                     {"lookup result before its null test", PTR_TO_MAP_VALUE_OR_NULL},
                     {"map", CONST_PTR_TO_MAP},
                     {"packet", PTR_TO_PACKET},
                     {"packet end", PTR_TO_PACKET_END}};
  struct op {
    u8 code;
    const char *str;
  } const ops[] = {{BPF_MOV, "="},   {BPF_ADD, "+="}, {BPF_SUB, "-="},  {BPF_MUL, "*="},
                   {BPF_DIV, "/="},  {BPF_OR, "|="},  {BPF_AND, "&="},  {BPF_LSH, "<<="},
                   {BPF_RSH, ">>="}, {BPF_MOD, "%="}, {BPF_XOR, "^="},  {BPF_ARSH, "s>>="}};
  auto set_pointer = [&](bpf_reg_type type) {
    reg(8) = {};
    reg(8).type = type;
    __mark_reg_known_zero(&reg(8));
    bool of_map = type == PTR_TO_MAP_VALUE || type == PTR_TO_MAP_VALUE_OR_NULL || type == CONST_PTR_TO_MAP;
    reg(8).map_ptr = of_map ? &map_ : nullptr;
    reg(8).off = type == PTR_TO_STACK ? -8 : 0;
    reg(8).id = type == PTR_TO_MAP_VALUE_OR_NULL || type == PTR_TO_PACKET ? 1 : 0;
    reg(8).range = type == PTR_TO_PACKET ? 14 : 0;
  };
  for (const kind &k : kinds) {
    for (const op &o : ops) {
      for (u8 cls : {BPF_ALU64, BPF_ALU}) {
        for (bool priv : {false, true}) {
          bool wide = cls == BPF_ALU64;
          SCOPED_TRACE(testing::Message() << k.name << (wide ? " r8 " : " w8 ") << o.str << (wide ? " r8" : " w8")
                                          << (priv ? " root" : " user"));
          env_.privileged = priv;
          memset(aux_, 0, sizeof(aux_));
          set_pointer(k.type);
          const verifier_reg before = reg(8);
          result r = run(insn(cls | o.code | BPF_X, 8, 8, 0, 0));
          if (!wide && o.code == BPF_ARSH) {
            EXPECT_EQ(r.ret, -EINVAL);
            EXPECT_EQ(r.last_line, "BPF_ARSH not supported for 32 bit ALU\n");
          } else if (wide && o.code == BPF_MOV) {
            // A whole copy of itself: the pointer stays what it was.
            EXPECT_EQ(r.ret, 0);
            EXPECT_TRUE(verifier_reg_equal(&reg(8), &before));
          } else if (!priv) {
            EXPECT_EQ(r.ret, -EACCES);
            EXPECT_EQ(r.last_line, o.code == BPF_MOV ? std::string("R8 partial copy of pointer\n")
                                                     : std::string("R8 pointer ") + o.str + " pointer prohibited\n");
          } else {
            // Root gets a number it cannot dereference; a 32-bit copy
            // holds at most 32 bits.
            EXPECT_EQ(r.ret, 0);
            EXPECT_EQ(r.last_line, "");
            EXPECT_EQ(reg(8).type, SCALAR);
            EXPECT_FALSE(tnum_is_const(reg(8).var_off));
            if (o.code == BPF_MOV) {
              EXPECT_EQ(reg(8).umax_value, 0xffffffffu);
            }
          }
        }
      }
    }
  }

  // On numbers every form but the 32-bit ARSH is accepted from any loader,
  // and what the verifier then knows holds the value the board computes.
  auto board = [](u8 cls, u8 code, u64 v) -> u64 {
    u64 m = cls == BPF_ALU ? 0xffffffffull : U64_MAX;
    u64 a = v & m, sh = a & (cls == BPF_ALU ? 31 : 63);
    switch (code) {
      case BPF_MOV:
      case BPF_OR:
      case BPF_AND:
        return a;
      case BPF_ADD:
        return (a + a) & m;
      case BPF_MUL:
        return (a * a) & m;
      case BPF_DIV:
        return 1;
      case BPF_LSH:
        return (a << sh) & m;
      case BPF_RSH:
        return a >> sh;
      case BPF_ARSH:
        return static_cast<u64>(static_cast<s64>(a) >> sh);
      default:  // SUB, MOD, XOR
        return 0;
    }
  };
  for (u64 v : {3ull, 0x100000002ull, 0xfffffffffffffffdull, 0x80000001ull}) {
    for (const op &o : ops) {
      for (u8 cls : {BPF_ALU64, BPF_ALU}) {
        SCOPED_TRACE(testing::Message() << std::hex << v << " " << o.str << (cls == BPF_ALU ? " 32-bit" : " 64-bit"));
        env_.privileged = false;
        memset(aux_, 0, sizeof(aux_));
        known(8, v);
        result r = run(insn(cls | o.code | BPF_X, 8, 8, 0, 0));
        if (cls == BPF_ALU && o.code == BPF_ARSH) {
          EXPECT_EQ(r.ret, -EINVAL);
          continue;
        }
        ASSERT_EQ(r.ret, 0) << r.last_line;
        u64 c = board(cls, o.code, v);
        const verifier_reg &d = reg(8);
        EXPECT_EQ(d.type, SCALAR);
        EXPECT_TRUE(d.umin_value <= c && c <= d.umax_value) << d.umin_value << " " << d.umax_value;
        EXPECT_TRUE(d.smin_value <= static_cast<s64>(c) && static_cast<s64>(c) <= d.smax_value);
        EXPECT_EQ(c & ~d.var_off.mask, d.var_off.value);
      }
    }
  }
}

// Every refused operation on a pointer, with the pointer on either side:
// an unprivileged loader gets the refusal, a privileged one a scalar in the
// destination, never a record that still names the pointer's object.
TEST_F(Arithmetic, RefusedPointerOperationsLeaveAScalarForRoot) {
  struct kind {
    const char *name;
    bpf_reg_type type;
  } const kinds[] = {
      {"map value", PTR_TO_MAP_VALUE}, {"stack", PTR_TO_STACK}, {"context", PTR_TO_CTX}, {"packet", PTR_TO_PACKET}};
  struct op {
    u8 code;
    const char *str;
  } const ops[] = {{BPF_OR, "|="},   {BPF_XOR, "^="}, {BPF_AND, "&="},  {BPF_LSH, "<<="},
                   {BPF_RSH, ">>="}, {BPF_ARSH, "s>>="}, {BPF_SUB, "-="}};
  for (const kind &k : kinds) {
    for (const op &o : ops) {
      for (u8 cls : {BPF_ALU64, BPF_ALU}) {
        for (bool ptr_is_dst : {true, false}) {
          // Pointer minus scalar is allowed arithmetic; scalar minus
          // pointer is the refused form.
          if (o.code == BPF_SUB && ptr_is_dst && cls == BPF_ALU64)
            continue;
          for (bool priv : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.name << " " << o.str << (cls == BPF_ALU ? " 32-bit" : " 64-bit")
                                            << (ptr_is_dst ? " pointer as dst" : " pointer as src")
                                            << (priv ? " root" : " user"));
            env_.privileged = priv;
            memset(aux_, 0, sizeof(aux_));  // each case is an instruction of its own
            // R7 holds 1 and R6 the pointer; the destination is R7 or R6.
            known(7, 1);
            if (k.type == PTR_TO_MAP_VALUE) {
              map_value(6);
            } else {
              reg(6) = {};
              reg(6).type = k.type;
              __mark_reg_known_zero(&reg(6));
              reg(6).range = 14;
              reg(6).id = 3;
            }
            u8 dst = ptr_is_dst ? 6 : 7, src = ptr_is_dst ? 7 : 6;
            result r = run(insn(cls | o.code | BPF_X, dst, src, 0, 0));
            if (cls == BPF_ALU && o.code == BPF_ARSH) {
              EXPECT_EQ(r.ret, -EINVAL);
              EXPECT_EQ(r.last_line, "BPF_ARSH not supported for 32 bit ALU\n");
              continue;
            }
            if (!priv) {
              std::string want;
              if (cls == BPF_ALU)
                want = "R" + std::to_string(dst) + " 32-bit pointer arithmetic prohibited\n";
              else if (o.code == BPF_SUB)
                want = "R7 tried to subtract pointer from scalar\n";
              else if (o.code == BPF_OR || o.code == BPF_XOR || o.code == BPF_AND)
                want = "R" + std::to_string(dst) + " bitwise operator " + o.str + " on pointer prohibited\n";
              else
                want = "R" + std::to_string(dst) + " pointer arithmetic with " + o.str + " operator prohibited\n";
              EXPECT_EQ(r.ret, -EACCES);
              EXPECT_EQ(r.last_line, want);
              EXPECT_EQ(reg(dst).type, ptr_is_dst ? k.type : SCALAR) << "a refusal leaves the destination";
              continue;
            }
            EXPECT_EQ(r.ret, 0);
            EXPECT_EQ(r.last_line, "");
            EXPECT_EQ(reg(dst).type, SCALAR);
            EXPECT_EQ(reg(dst).id, 0u);
            EXPECT_EQ(reg(6 + 7 - dst).type, ptr_is_dst ? SCALAR : k.type) << "the source is unchanged";
          }
        }
      }
    }
  }
  // The constant forms too.
  env_.privileged = true;
  map_value(6);
  ASSERT_EQ(run(insn(BPF_ALU64 | BPF_AND | BPF_K, 6, 0, 0, 0xff)).ret, 0);
  EXPECT_EQ(reg(6).type, SCALAR);
  EXPECT_EQ(reg(6).umax_value, 0xffu);
  map_value(6);
  ASSERT_EQ(run(insn(BPF_ALU | BPF_ADD | BPF_K, 6, 0, 0, 8)).ret, 0);
  EXPECT_EQ(reg(6).type, SCALAR);
}

TEST_F(Arithmetic, MapValuePointerArithmeticIsMaskedAndSimulated) {
  env_.privileged = false;
  map_value(1);
  scalar(2, 0, 63);
  ASSERT_EQ(run(insn(ADD64_X, 1, 2, 0, 0), 1).ret, 0);
  EXPECT_EQ(reg(1).type, PTR_TO_MAP_VALUE);
  EXPECT_EQ(reg(1).umax_value, 63u);
  EXPECT_EQ(aux_[1].alu_sanitize, SANITIZE_SRC);
  EXPECT_EQ(aux_[1].alu_limit, 64u);
  // The simulated path resumes after the add with the pointer unmoved.
  ASSERT_EQ(env_.branch_count, 1);
  EXPECT_EQ(env_.branch_stack->insn, 2);
  EXPECT_TRUE(env_.branch_stack->state.speculative);
  EXPECT_EQ(env_.branch_stack->state.regs[1].umax_value, 0u);

  // The same instruction as a scalar add on another path.
  scalar(1, 0, 1);
  result r = run(insn(ADD64_X, 1, 2, 0, 0), 1);
  EXPECT_EQ(r.ret, -EACCES);
  EXPECT_EQ(r.last_line, "R1 tried to add from different pointers or scalars\n");

  // Out of the value for an unprivileged loader.
  map_value(3);
  r = run(insn(ADD64_K, 3, 0, 0, 64), 2);
  EXPECT_EQ(r.ret, -EACCES);
  EXPECT_EQ(r.last_line, "R3 pointer arithmetic of map value goes out of range, prohibited for !root\n");
}

TEST_F(Arithmetic, MapValueAndStackRanges) {
  struct {
    u64 umin, umax;
    int off, size, ret;
    const char *line;
  } const cases[] = {
      {0, 0, 60, 4, 0, ""},
      {0, 0, 61, 4, -EACCES, "R1 min value is outside of the array range\n"},
      {0, 63, 0, 1, 0, ""},
      {0, 64, 0, 1, -EACCES, "R1 max value is outside of the array range\n"},
      {0, 1ull << 29, 0, 1, -EACCES,
       "R1 unbounded memory access, make sure to bounds check any array access into a map\n"},
  };
  for (const auto &c : cases) {
    map_value(1);
    if (c.umax) {
      verifier_reg &r = reg(1);
      r.var_off = tnum_range(c.umin, c.umax);
      r.umin_value = c.umin;
      r.umax_value = c.umax;
      r.smin_value = static_cast<s64>(c.umin);
      r.smax_value = static_cast<s64>(c.umax);
    }
    int ret = 0;
    std::string log = logged([&] { ret = check_map_access(&env_, 1, c.off, c.size); });
    EXPECT_EQ(ret, c.ret) << c.line;
    if (c.ret) {
      EXPECT_EQ(last_line(log), c.line);
    } else {
      EXPECT_EQ(log.find("invalid"), std::string::npos) << log;
    }
  }
  std::string log = logged([&] { EXPECT_EQ(__check_map_access(&env_, 1, 61, 4), -EACCES); });
  EXPECT_EQ(log, "invalid access to map value, value_size=64 off=61 size=4\n");

  verifier_reg fp = reg(10);
  EXPECT_EQ(logged([&] { EXPECT_EQ(check_stack_access(&fp, -512, 8), 0); }), "");
  EXPECT_EQ(logged([&] { EXPECT_EQ(check_stack_access(&fp, 0, 1), -EACCES); }), "invalid stack off=0 size=1\n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(check_stack_access(&fp, -513, 1), -EACCES); }), "invalid stack off=-513 size=1\n");
  fp.var_off = {0, 8};
  EXPECT_EQ(logged([&] { EXPECT_EQ(check_stack_access(&fp, -16, 8), -EACCES); }),
            "variable stack access var_off=(0x0; 0x8) off=-16 size=8");
}

}  // namespace alu

// ---- Whole programs: memory, pruning, helpers, rewriting ------------------------------------

namespace walk {

bpf_insn ldx(u8 size, u8 dst, u8 src, s16 off) { return insn(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
bpf_insn stx(u8 size, u8 dst, u8 src, s16 off) { return insn(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
bpf_insn st(u8 size, u8 dst, s16 off, s32 imm) { return insn(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
bpf_insn mov_x(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
bpf_insn add_k(u8 dst, s32 imm) { return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
bpf_insn add_x(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_ADD | BPF_X, dst, src, 0, 0); }
bpf_insn and_k(u8 dst, s32 imm) { return insn(BPF_ALU64 | BPF_AND | BPF_K, dst, 0, 0, imm); }
bpf_insn jgt_x(u8 dst, u8 src, s16 off) { return insn(BPF_JMP | BPF_JGT | BPF_X, dst, src, off, 0); }
bpf_insn jgt_k(u8 dst, s32 imm, s16 off) { return insn(BPF_JMP | BPF_JGT | BPF_K, dst, 0, off, imm); }

// The test's program type: a 64-byte context of 4-byte fields, read only,
// the field at 0 also readable in narrower pieces, the fields at 16 and 20
// the packet start and end; converted by doubling the offset.
bool test_valid_access(int off, int size, int type, ctx_access_info *info) {
  if (type != ACCESS_READ || off < 0 || off >= 64)
    return false;
  if (off < 4) {
    info->ctx_size = 4;
    return true;
  }
  if (size != 4 || off % 4)
    return false;
  if (off == 16)
    info->reg_type = PTR_TO_PACKET;
  if (off == 20)
    info->reg_type = PTR_TO_PACKET_END;
  return true;
}

u32 test_convert(int, const bpf_insn *src, bpf_insn *dst, bpf_prog *, u32 *target_size) {
  dst[0] = ldx(BPF_W, src->dst_reg, src->src_reg, static_cast<s16>(src->off * 2));
  *target_size = 4;
  return 1;
}

u64 test_helper(u64, u64, u64, u64, u64) { return 0; }

const helper_proto lookup_proto = {test_helper, false, RET_MAP_VALUE_OR_NULL, ARG_MAP_PTR, ARG_MAP_KEY};
const helper_proto tail_call_proto = {test_helper, false, RET_NONE, ARG_CTX, ARG_MAP_PTR, ARG_ANY};
const helper_proto scalar_proto = {test_helper, false, RET_SCALAR};
const helper_proto mover_proto = {test_pkt_mover, true, RET_SCALAR, ARG_CTX};
// Memory arguments: one the helper writes with a size that may not be 0,
// and two it reads whose sizes may be 0.
const helper_proto fill_proto = {test_helper, false, RET_SCALAR, ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE};
const helper_proto compare_proto = {test_helper, false, RET_SCALAR, ARG_MEM, ARG_SIZE_OR_ZERO, ARG_MEM,
                                    ARG_SIZE_OR_ZERO, ARG_ANY};

const helper_proto *test_func_proto(int id) {
  switch (id) {
  case 1:
    return &lookup_proto;
  case 7:
    return &scalar_proto;
  case 9:
    return &mover_proto;
  case 12:
    return &tail_call_proto;
  case 26:
    return &fill_proto;
  case 28:
    return &compare_proto;
  default:
    return nullptr;
  }
}

const bpf_verifier_ops test_ops = {test_func_proto, test_valid_access, nullptr, test_convert, nullptr};
const bpf_verifier_ops unconverted_ops = {test_func_proto, test_valid_access, nullptr, nullptr, nullptr};

struct outcome {
  int ret;
  std::string last_line;
};

class Walk : public Verifier {
 protected:
  void SetUp() override {
    Verifier::SetUp();
    // fd 3: a hash with 4-byte keys and 7-byte values; fd 4 and 5: program arrays.
    map_at_fd(3)->value_size = 7;
    for (unsigned int fd : {4u, 5u}) {
      arrays_[fd - 4] = static_cast<bpf_array *>(kzalloc(sizeof(bpf_array), GFP_KERNEL));
      arrays_[fd - 4]->map = maps_[fd];
      arrays_[fd - 4]->map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
      arrays_[fd - 4]->map.max_entries = 5;
      arrays_[fd - 4]->index_mask = 7;
      fd_maps[fd] = &arrays_[fd - 4]->map;
    }
  }
  void TearDown() override {
    for (bpf_array *a : arrays_)
      kfree(a);
    Verifier::TearDown();
  }

  // Verifies insns for a loader of the given privilege; p receives the
  // program (rewritten on success).
  outcome load(std::vector<bpf_insn> insns, bool priv, u32 type = 3, bpf_prog **out = nullptr) {
    privileged = priv;
    bpf_prog *p = prog(insns);
    p->type = type;
    p->aux->ops = ops_;
    outcome o;
    o.ret = check(&p, 1, sizeof(log_));
    o.last_line = alu::last_line(log_);
    if (out)
      *out = p;
    return o;
  }

  // The model test's rounds (below).
  void model_rounds(u32 seed, int rounds, int diamonds);

  bpf_array *arrays_[2] = {};
  const bpf_verifier_ops *ops_ = &test_ops;
};

// The program of a lookup in the map of fd 3 with a written 4-byte key at
// fp-8, then body with R0 the result.
std::vector<bpf_insn> lookup(std::vector<bpf_insn> body, bool null_test = true) {
  std::vector<bpf_insn> v = {st(BPF_W, 10, -8, 0), mov_x(2, 10), add_k(2, -8), ld_map_fd(1, 3),
                             insn(0, 0, 0, 0, 0), call(1)};
  if (null_test)
    v.push_back(jeq_k(0, 0, static_cast<s16>(body.size())));
  v.insert(v.end(), body.begin(), body.end());
  v.push_back(mov_k(0, 0));
  v.push_back(exit_insn());
  return v;
}

// A packet program: R2 = start, R3 = end, R4 = start + 14, proven in range.
std::vector<bpf_insn> packet(std::vector<bpf_insn> body) {
  std::vector<bpf_insn> v = {ldx(BPF_W, 2, 1, 16), ldx(BPF_W, 3, 1, 20), mov_x(4, 2), add_k(4, 14),
                             jgt_x(4, 3, static_cast<s16>(body.size()))};
  v.insert(v.end(), body.begin(), body.end());
  v.push_back(mov_k(0, 0));
  v.push_back(exit_insn());
  return v;
}

TEST_F(Walk, MemoryAccesses) {
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    bool priv;
    int ret;
    const char *line;
    u32 type = 3;
  } const cases[] = {
      {"map value in range", lookup({ldx(BPF_W, 1, 0, 0)}), false, 0, nullptr},
      {"map value at value_size - 3", lookup({ldx(BPF_W, 1, 0, 4)}), false, -EACCES,
       "R0 min value is outside of the array range\n"},
      {"map value unaligned", lookup({ldx(BPF_W, 1, 0, 3)}), true, -EACCES,
       "misaligned value access off (0x0; 0x0)+0+3 size 4\n"},
      {"lookup result not null-tested", lookup({ldx(BPF_W, 1, 0, 0)}, false), true, -EACCES,
       "R0 invalid mem access 'map_value_or_null'\n"},
      {"unprivileged pointer into a map", lookup({stx(BPF_DW, 0, 10, 0)}), false, -EACCES,
       "R10 leaks addr into map\n"},
      {"packet byte 13 of 14", packet({insn(BPF_LDX | BPF_MEM | BPF_B, 5, 2, 13, 0)}), true, 0, nullptr},
      {"packet byte 14 of 14", packet({insn(BPF_LDX | BPF_MEM | BPF_B, 5, 2, 14, 0)}), true, -EACCES,
       "R2 offset is outside of the packet\n"},
      {"aligned packet word at 2", packet({ldx(BPF_W, 5, 2, 2)}), true, 0, nullptr},
      {"misaligned packet word at 0", packet({ldx(BPF_W, 5, 2, 0)}), true, -EACCES,
       "misaligned packet access off 2+(0x0; 0x0)+0+0 size 4\n"},
      {"packet write in a socket filter", packet({st(BPF_B, 2, 0, 1)}), true, -EACCES, "cannot write into packet\n", 1},
      {"packet write in a classifier", packet({st(BPF_B, 2, 0, 1)}), true, 0, nullptr},
      {"spill and fill the context", {stx(BPF_DW, 10, 1, -8), ldx(BPF_DW, 2, 10, -8), ldx(BPF_W, 0, 2, 4), exit_insn()},
       false, 0, nullptr},
      {"partial fill of a spill", {stx(BPF_DW, 10, 1, -8), ldx(BPF_W, 0, 10, -8), exit_insn()}, true, -EACCES,
       "invalid size of register spill\n"},
      {"corrupting a spill", {stx(BPF_DW, 10, 1, -8), st(BPF_W, 10, -8, 0), mov_k(0, 0), exit_insn()}, false,
       -EACCES, "attempt to corrupt spilled pointer on stack\n"},
      {"reading unwritten stack", {ldx(BPF_DW, 0, 10, -8), exit_insn()}, true, -EACCES,
       "invalid read from stack off -8+0 size 8\n"},
      {"reading a partly written slot", {st(BPF_W, 10, -8, 0), ldx(BPF_DW, 0, 10, -8), exit_insn()}, true, -EACCES,
       "invalid read from stack off -8+4 size 8\n"},
      {"modified context", {add_k(1, 4), ldx(BPF_W, 0, 1, 0), exit_insn()}, true, -EACCES,
       "dereference of modified ctx ptr R1 off=4 disallowed\n"},
      {"context field out of range", {ldx(BPF_W, 0, 1, 64), exit_insn()}, true, -EACCES,
       "invalid bpf_context access off=64 size=4\n"},
      {"context store", {st(BPF_W, 1, 4, 0), mov_k(0, 0), exit_insn()}, true, -EACCES,
       "BPF_ST stores into R1 context is not allowed\n"},
      {"packet load in an XDP program", {mov_x(6, 1), insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0), exit_insn()}, true,
       -EINVAL, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n", 6},
      {"packet load in a socket filter", {mov_x(6, 1), insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0), exit_insn()},
       false, 0, nullptr, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = load(c.insns, c.priv, c.type);
    EXPECT_EQ(o.ret, c.ret);
    if (c.line) {
      EXPECT_EQ(o.last_line, c.line);
    } else {
      EXPECT_EQ(o.last_line.rfind("processed ", 0), 0u) << o.last_line;
    }
  }
  // The map-value refusal names the value's size first.
  load(lookup({ldx(BPF_W, 1, 0, 4)}), false);
  EXPECT_NE(std::string(log_).find("invalid access to map value, value_size=7 off=4 size=4\n"), std::string::npos);
  load(packet({insn(BPF_LDX | BPF_MEM | BPF_B, 5, 2, 14, 0)}), true);
  EXPECT_NE(std::string(log_).find("invalid access to packet, off=14 size=1, R2(id=0,off=0,r=14)\n"),
            std::string::npos);
}

bpf_insn ldb(u8 dst, u8 src, s16 off) { return insn(BPF_LDX | BPF_MEM | BPF_B, dst, src, off, 0); }
bpf_insn xadd(u8 size, u8 dst, u8 src, s16 off) { return insn(BPF_STX | BPF_XADD | size, dst, src, off, 0); }

// A pointer spilled to the stack, 0 added to its slot, the slot read back
// and stored into the map: the address must not come out as a number.
TEST_F(Walk, AnAddIntoASpilledPointerNeverReadsItBack) {
  struct {
    const char *what;
    u8 ptr;  // R0 the map value, R10 the frame, R6 the context
  } const pointers[] = {{"map value", 0}, {"frame pointer", 10}, {"context", 6}};
  for (const auto &p : pointers) {
    for (s16 slot : {-16, -24, -512}) {
      auto body = [&](std::vector<bpf_insn> after_add) {
        std::vector<bpf_insn> b = {stx(BPF_DW, 10, p.ptr, slot), mov_k(8, 0), xadd(BPF_DW, 10, 8, slot)};
        b.insert(b.end(), after_add.begin(), after_add.end());
        std::vector<bpf_insn> v = lookup(b);
        v.insert(v.begin(), mov_x(6, 1));
        return v;
      };
      std::vector<bpf_insn> leak = body({ldx(BPF_DW, 1, 10, slot), stx(BPF_W, 0, 1, 0)});
      SCOPED_TRACE(testing::Message() << p.what << " at fp" << slot);
      outcome o = load(leak, false);
      EXPECT_EQ(o.ret, -EACCES);
      EXPECT_EQ(o.last_line, "attempt to corrupt spilled pointer on stack\n");
      // Root may add to the slot, but it no longer reads as anything.
      o = load(leak, true);
      EXPECT_EQ(o.ret, -EACCES);
      EXPECT_EQ(o.last_line, "invalid read from stack off " + std::to_string(slot) + "+0 size 8\n");
      // Overwritten whole, the slot is data again.
      o = load(body({st(BPF_DW, 10, slot, 5), ldx(BPF_DW, 1, 10, slot), stx(BPF_W, 0, 1, 0)}), true);
      EXPECT_EQ(o.ret, 0) << o.last_line;
    }
  }

  // Four bytes of a spill are never an add's operand; a data slot takes
  // adds of both sizes, for every loader, and stays data.
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    int ret;
    const char *line;
  } const cases[] = {
      {"4 bytes into a spill",
       {stx(BPF_DW, 10, 1, -16), mov_k(8, 0), xadd(BPF_W, 10, 8, -16), mov_k(0, 0), exit_insn()}, -EACCES,
       "invalid size of register spill\n"},
      {"4 bytes into a spill's upper half",
       {stx(BPF_DW, 10, 1, -16), mov_k(8, 0), xadd(BPF_W, 10, 8, -12), mov_k(0, 0), exit_insn()}, -EACCES,
       "invalid size of register spill\n"},
      {"8 bytes into data",
       {st(BPF_DW, 10, -16, 1), mov_k(8, 2), xadd(BPF_DW, 10, 8, -16), ldx(BPF_DW, 0, 10, -16), exit_insn()}, 0,
       nullptr},
      {"4 bytes into data",
       {st(BPF_W, 10, -12, 1), mov_k(8, 2), xadd(BPF_W, 10, 8, -12), ldx(BPF_W, 0, 10, -12), exit_insn()}, 0,
       nullptr},
  };
  for (const auto &c : cases) {
    for (bool priv : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (priv ? " root" : " user"));
      outcome o = load(c.insns, priv);
      EXPECT_EQ(o.ret, c.ret);
      if (c.line) {
        EXPECT_EQ(o.last_line, c.line);
      } else {
        EXPECT_EQ(o.last_line.rfind("processed ", 0), 0u) << o.last_line;
      }
    }
  }
}

// A scalar combined with a pointer by a refused operation: root gets a
// number, and an access through it is refused (it once became the
// pointer's kind, with no map behind it when the number never had one).
TEST_F(Walk, ANumberMadeFromAPointerIsNoPointer) {
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    const char *user_line;
  } const cases[] = {
      {"AND with a copy of the map value first",
       lookup({mov_x(7, 0), mov_k(7, 0), insn(BPF_ALU64 | BPF_AND | BPF_X, 7, 0, 0, 0), ldx(BPF_DW, 1, 7, 4096),
               stx(BPF_DW, 7, 1, 4104)}),
       "R7 bitwise operator &= on pointer prohibited\n"},
      {"AND of a number that never named a map",
       lookup({mov_k(7, 0), insn(BPF_ALU64 | BPF_AND | BPF_X, 7, 0, 0, 0), ldx(BPF_DW, 1, 7, 4096)}),
       "R7 bitwise operator &= on pointer prohibited\n"},
      {"number minus the map value",
       lookup({mov_k(7, 0), insn(BPF_ALU64 | BPF_SUB | BPF_X, 7, 0, 0, 0), ldb(1, 7, 0)}),
       "R7 tried to subtract pointer from scalar\n"},
      {"XOR with the frame pointer",
       {mov_k(7, 0), insn(BPF_ALU64 | BPF_XOR | BPF_X, 7, 10, 0, 0), insn(BPF_LDX | BPF_MEM | BPF_B, 0, 7, -8, 0), exit_insn()},
       "R7 bitwise operator ^= on pointer prohibited\n"},
      {"OR with the context",
       {mov_k(7, 0), insn(BPF_ALU64 | BPF_OR | BPF_X, 7, 1, 0, 0), insn(BPF_LDX | BPF_MEM | BPF_B, 0, 7, 4, 0), exit_insn()},
       "R7 bitwise operator |= on pointer prohibited\n"},
      {"shift by the context",
       {mov_k(7, 0), insn(BPF_ALU64 | BPF_LSH | BPF_X, 7, 1, 0, 0), insn(BPF_LDX | BPF_MEM | BPF_B, 0, 7, 4, 0), exit_insn()},
       "R7 pointer arithmetic with <<= operator prohibited\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = load(c.insns, true);
    EXPECT_EQ(o.ret, -EACCES);
    EXPECT_EQ(o.last_line, "R7 invalid mem access 'inv'\n");
    o = load(c.insns, false);
    EXPECT_EQ(o.ret, -EACCES);
    EXPECT_EQ(o.last_line, c.user_line);
  }
}

// A 64-bit move of a register onto itself leaves its record as it was: a
// pointer stays a pointer, so it cannot pass as a number; a 32-bit one is
// a partial copy, which only root may store.
TEST_F(Walk, ASelfMoveKeepsAPointer) {
  std::vector<bpf_insn> low_half = lookup({insn(BPF_ALU | BPF_MOV | BPF_X, 6, 6, 0, 0), stx(BPF_W, 0, 6, 0)});
  low_half.insert(low_half.begin(), mov_x(6, 1));
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    bool priv;
    int ret;
    const char *line;
  } const cases[] = {
      {"the context returned", {mov_x(0, 1), mov_x(0, 0), exit_insn()}, false, -EACCES, "R0 leaks addr as return value\n"},
      {"the frame pointer returned", {mov_x(0, 10), mov_x(0, 0), exit_insn()}, false, -EACCES,
       "R0 leaks addr as return value\n"},
      {"a context field read through it", {mov_x(2, 1), mov_x(2, 2), ldx(BPF_W, 0, 2, 4), exit_insn()}, true, 0,
       "processed 4 insns, stack depth 0\n"},
      {"a number moved onto itself", {mov_k(0, 7), mov_x(0, 0), exit_insn()}, false, 0,
       "processed 3 insns, stack depth 0\n"},
      {"the context's low half stored into a map value", low_half, false, -EACCES, "R6 partial copy of pointer\n"},
      {"the context's low half stored by root", low_half, true, 0, "processed 12 insns, stack depth 8\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = load(c.insns, c.priv);
    EXPECT_EQ(o.ret, c.ret) << log_;
    EXPECT_EQ(o.last_line, c.line) << log_;
  }
}

TEST_F(Walk, ZeroingStoreBeforeAPointerGoesIntoAReusedSlot) {
  bpf_prog *p;
  // fp-16 holds a number, then the context.
  std::vector<bpf_insn> insns = {st(BPF_DW, 10, -16, 7), stx(BPF_DW, 10, 1, -16), mov_k(0, 0), exit_insn()};
  ASSERT_EQ(load(insns, false, 3, &p).ret, 0);
  ASSERT_EQ(p->len, 5u);
  EXPECT_EQ(p->insnsi[1].code, BPF_ST | BPF_MEM | BPF_DW);
  EXPECT_EQ(p->insnsi[1].dst_reg, BPF_REG_10);
  EXPECT_EQ(p->insnsi[1].off, -16);
  EXPECT_EQ(p->insnsi[1].imm, 0);
  EXPECT_EQ(p->insnsi[2].code, BPF_STX | BPF_MEM | BPF_DW);
  // Also for a type that converts no context access.
  ops_ = &unconverted_ops;
  ASSERT_EQ(load(insns, false, 3, &p).ret, 0);
  ASSERT_EQ(p->len, 5u);
  EXPECT_EQ(p->insnsi[1].code, BPF_ST | BPF_MEM | BPF_DW);
  ops_ = &test_ops;
  // A privileged loader's program is left alone.
  ASSERT_EQ(load(insns, true, 3, &p).ret, 0);
  EXPECT_EQ(p->len, 4u);
}

TEST_F(Walk, Pruning) {
  // Slot 8 is reached first with R3 in [3, 10] (the fall-through side of
  // slot 4), then with the value slot 6 gives it.
  auto two_paths = [](bpf_insn second, bool read_r3) {
    return std::vector<bpf_insn>{insn(BPF_LDX | BPF_MEM | BPF_W, 3, 1, 0, 0),
                                 and_k(3, 7),
                                 add_k(3, 3),
                                 insn(BPF_LDX | BPF_MEM | BPF_W, 4, 1, 4, 0),
                                 jgt_k(4, 0, 1),
                                 ja(1),
                                 second,
                                 jgt_k(4, 9, 0),
                                 read_r3 ? mov_x(0, 3) : mov_k(0, 0),
                                 exit_insn()};
  };
  struct {
    const char *what;
    bpf_insn second;
    bool read_r3, covered;
  } const cases[] = {
      {"5 within [3, 10], read", mov_k(3, 5), true, true},
      {"11 outside [3, 10], read", mov_k(3, 11), true, false},
      {"11 outside [3, 10], never read", mov_k(3, 11), false, true},
      {"a pointer where a number was, read", mov_x(3, 10), true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(load(two_paths(c.second, c.read_r3), true).ret, 0) << log_;
    EXPECT_EQ(std::string(log_).find("\n8: safe\n") != std::string::npos, c.covered) << log_;
  }

  struct {
    const char *what;
    bool priv;
    int ret;
    const char *line;
  } const leaks[] = {
      {"privileged", true, 0, nullptr},
      {"unprivileged", false, -EACCES, "R0 leaks addr as return value\n"},
  };
  for (const auto &c : leaks) {
    SCOPED_TRACE(c.what);
    outcome o = load({mov_x(0, 1), exit_insn()}, c.priv);
    EXPECT_EQ(o.ret, c.ret);
    if (c.line) {
      EXPECT_EQ(o.last_line, c.line);
    }
  }
}

// R9, R8 and R7 copies of one lookup in the map of fd 6 (0x1010-byte
// values), also spilled to fp-16; on one side of a branch on a context word
// R8 (or, with both, R8 and R9) becomes a second lookup, a new id. The sides
// meet at slot MEET, where tail runs; slot OUT returns 0.
enum class side { kept_first, replaced_first };
constexpr s16 MEET = 22;
std::vector<bpf_insn> two_lookups(side first, bool replace_both, std::vector<bpf_insn> tail) {
  // A lookup of key (at fp-4) with the result copied to dsts.
  auto lookup_into = [](std::vector<bpf_insn> *v, s32 key, std::vector<u8> dsts) {
    v->insert(v->end(), {st(BPF_W, 10, -4, key), mov_x(2, 10), add_k(2, -4), ld_map_fd(1, 6),
                         insn(0, 0, 0, 0, 0), call(1)});
    for (u8 d : dsts)
      v->push_back(mov_x(d, 0));
  };
  std::vector<bpf_insn> v = {mov_x(6, 1)};
  lookup_into(&v, 0, {9, 8, 7});
  v.push_back(stx(BPF_DW, 10, 0, -16));
  v.push_back(ldx(BPF_W, 1, 6, 0));
  std::vector<bpf_insn> replace;
  lookup_into(&replace, 1, {8});
  if (replace_both)
    replace.push_back(mov_x(9, 0));
  else
    replace.push_back(mov_x(0, 0));  // the same length either way
  if (first == side::kept_first) {
    v.push_back(jgt_k(1, 5, 1));
    v.push_back(ja(static_cast<s16>(replace.size())));
  } else {
    v.push_back(jgt_k(1, 5, static_cast<s16>(replace.size() + 1)));
    v.push_back(ja(0));
  }
  v.insert(v.end(), replace.begin(), replace.end());
  EXPECT_EQ(v.size(), static_cast<size_t>(MEET));
  v.insert(v.end(), tail.begin(), tail.end());
  v.push_back(mov_k(0, 0));
  v.push_back(exit_insn());
  return v;
}

// A null test proves a lookup result for every register and slot with its
// id: where two paths meet, a register equal on both (its id the same) must
// still tie that id to the current one, so the path on which a copy of it
// has a new id is not taken for covered.
TEST_F(Walk, ANullTestCoversOnlyTheIdItTested) {
  map_at_fd(6)->map_type = BPF_MAP_TYPE_ARRAY;
  map_at_fd(6)->value_size = 0x1010;
  // The tail: "if tested == 0 goto OUT" (tested filled from fp-16 first
  // when it is R5), then used is read at 4104 and the word stored into
  // store's value.
  auto tail = [](u8 tested, u8 used, u8 store) {
    std::vector<bpf_insn> t;
    if (tested == 5)
      t.push_back(ldx(BPF_DW, 5, 10, -16));
    t.insert(t.end(), {jeq_k(tested, 0, 2), ldx(BPF_DW, 0, used, 4104), stx(BPF_DW, store, 0, 0)});
    return t;
  };
  constexpr u8 COPY = 7, SLOT = 5;
  struct {
    const char *what;
    std::vector<bpf_insn> tail;
    bool replace_both;
    const char *line;  // nullptr: accepted, and the kept side covers the other
  } const cases[] = {
      {"R9 tested, R8 read", tail(9, 8, 9), false, "R8 invalid mem access 'map_value_or_null'\n"},
      {"a copy of R9 tested, R8 read", tail(COPY, 8, 9), false, "R8 invalid mem access 'map_value_or_null'\n"},
      {"the spill of R9 tested, R8 read", tail(SLOT, 8, 9), false, "R8 invalid mem access 'map_value_or_null'\n"},
      {"R8 tested, R9 read", tail(8, 9, 8), false, "R9 invalid mem access 'map_value_or_null'\n"},
      {"R9 tested, R9 read", tail(9, 9, 9), false, nullptr},
      {"R9 tested, R8 read, both replaced", tail(9, 8, 9), true, nullptr},
      {"R8 tested, R8 read, both replaced", tail(8, 8, 8), true, nullptr},
  };
  for (const auto &c : cases) {
    for (side first : {side::kept_first, side::replaced_first}) {
      for (bool priv : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << (first == side::kept_first ? ", kept side first" : ", replaced side first")
                                        << (priv ? ", root" : ", user"));
        outcome o = load(two_lookups(first, c.replace_both, c.tail), priv);
        if (c.line) {
          EXPECT_EQ(o.ret, -EACCES);
          EXPECT_EQ(o.last_line, c.line) << log_;
        } else {
          EXPECT_EQ(o.ret, 0) << log_;
          EXPECT_EQ(o.last_line.rfind("processed ", 0), 0u) << o.last_line;
          // Pruning still ends the second path where the sides meet.
          EXPECT_NE(std::string(log_).find(std::to_string(MEET) + ": safe\n"), std::string::npos) << log_;
        }
      }
    }
  }
}

// Random programs of lookups, copies, spills, fills, branches on context
// words, null tests and loads over R7 to R9 and two stack slots, each
// verified as root and as a user, against a plain model that runs every
// concrete path (each lookup found or not, each branch either way): an
// accepted program never reads a register or slot nobody wrote, nor loads
// through a lookup result that may be NULL on some path.
namespace model {

enum kind { LOOKUP, COPY, SPILL, FILL, BRANCH, NULL_TEST, LOAD };
struct op {
  kind k;
  u8 a, b;    // registers (7 to 9), or a slot number (0 or 1) where the kind names one
  u8 skip;    // BRANCH, NULL_TEST: ops jumped over
  u8 word;    // BRANCH: which of 13 number words of the context is compared
};
enum value { UNSET, NUL, VALID };
struct machine {
  value reg[10] = {};
  value slot[2] = {};
};

s16 slot_off(u8 s) { return static_cast<s16>(-16 - 8 * s); }

// BRANCH with b set runs its block on the jump side (walked second).
u32 insns_of(const op &o) { return o.k == LOOKUP ? 7 : o.k == BRANCH ? 2 + o.b : 1; }

std::vector<bpf_insn> assemble(const std::vector<op> &ops) {
  std::vector<u32> at(ops.size() + 1);
  at[0] = 1;  // after "r6 = r1"
  for (size_t i = 0; i < ops.size(); i++)
    at[i + 1] = at[i] + insns_of(ops[i]);
  std::vector<bpf_insn> v = {mov_x(6, 1)};
  for (size_t i = 0; i < ops.size(); i++) {
    const op &o = ops[i];
    s16 to_end_of_skip = static_cast<s16>(at[i + 1 + o.skip] - at[i + 1]);
    switch (o.k) {
      case LOOKUP:
        v.insert(v.end(), {st(BPF_W, 10, -4, 0), mov_x(2, 10), add_k(2, -4), ld_map_fd(1, 6), insn(0, 0, 0, 0, 0),
                           call(1), mov_x(o.a, 0)});
        break;
      case COPY:
        v.push_back(mov_x(o.a, o.b));
        break;
      case SPILL:
        v.push_back(stx(BPF_DW, 10, o.b, slot_off(o.a)));
        break;
      case FILL:
        v.push_back(ldx(BPF_DW, o.a, 10, slot_off(o.b)));
        break;
      case BRANCH:
        // Words 4 and 5 are the packet's start and end, not numbers.
        v.push_back(ldx(BPF_W, 1, 6, static_cast<s16>(4 * (o.word < 4 ? o.word : o.word + 2))));
        if (o.b) {
          v.push_back(jgt_k(1, 5, 1));
          v.push_back(ja(to_end_of_skip));
        } else {
          v.push_back(jgt_k(1, 5, to_end_of_skip));
        }
        break;
      case NULL_TEST:
        v.push_back(jeq_k(o.a, 0, to_end_of_skip));
        break;
      case LOAD:
        v.push_back(ldx(BPF_DW, 0, o.a, 0));
        break;
    }
  }
  v.push_back(mov_k(0, 0));
  v.push_back(exit_insn());
  return v;
}

// Whether every concrete path from op i on with machine m keeps the rules.
bool safe(const std::vector<op> &ops, size_t i, machine m) {
  for (; i < ops.size(); i++) {
    const op &o = ops[i];
    switch (o.k) {
      case LOOKUP: {
        machine found = m;
        found.reg[o.a] = VALID;
        if (!safe(ops, i + 1, found))
          return false;
        m.reg[o.a] = NUL;
        break;
      }
      case COPY:
        if (m.reg[o.b] == UNSET)
          return false;
        m.reg[o.a] = m.reg[o.b];
        break;
      case SPILL:
        if (m.reg[o.b] == UNSET)
          return false;
        m.slot[o.a] = m.reg[o.b];
        break;
      case FILL:
        if (m.slot[o.b] == UNSET)
          return false;
        m.reg[o.a] = m.slot[o.b];
        break;
      case BRANCH:
        if (!safe(ops, i + 1 + o.skip, m))
          return false;
        break;
      case NULL_TEST:
        if (m.reg[o.a] == UNSET)
          return false;
        if (m.reg[o.a] == NUL)
          i += o.skip;
        break;
      case LOAD:
        if (m.reg[o.a] != VALID)
          return false;
        break;
    }
  }
  return true;
}

// Programs meet where a branch's two paths join: a prefix of lookups,
// copies and spills, a branch whose block (walked first or second) may put
// another value into a register or slot, and a suffix of any ops. Branches
// and null tests jump over a block of their own; registers are mostly ones
// an earlier op wrote, and a load inside a null test's block often uses the
// tested register.
struct generator {
  std::mt19937 rng;
  bool written[10] = {};
  u8 words = 0;  // each branch compares a word of its own

  u32 pick(u32 n) { return static_cast<u32>(rng() % n); }
  u8 any_reg() { return static_cast<u8>(7 + pick(3)); }
  u8 reg() {
    u8 r = any_reg();
    for (int tries = 0; tries < 3 && !written[r] && pick(8); tries++)
      r = any_reg();
    return r;
  }
  u8 dst() {
    u8 r = any_reg();
    written[r] = true;
    return r;
  }

  // Kinds are drawn by weight from those in the mask (bit 1 << kind).
  kind draw(u32 mask) {
    static constexpr u32 weight[] = {2, 3, 1, 1, 2, 2, 1};
    u32 total = 0;
    for (u32 k = 0; k < 7; k++)
      total += mask >> k & 1 ? weight[k] : 0;
    u32 w = pick(total);
    for (u32 k = 0;; k++)
      if (mask >> k & 1) {
        if (w < weight[k])
          return static_cast<kind>(k);
        w -= weight[k];
      }
  }

  void emit(std::vector<op> *ops, kind k, int *budget, int depth, int tested, u32 mask) {
    switch (k) {
      case LOOKUP:
        ops->push_back({LOOKUP, dst(), 0, 0, 0});
        break;
      case COPY: {
        u8 src = reg();
        ops->push_back({COPY, dst(), src, 0, 0});
        break;
      }
      case SPILL:
        ops->push_back({SPILL, static_cast<u8>(pick(2)), reg(), 0, 0});
        break;
      case FILL:
        ops->push_back({FILL, dst(), static_cast<u8>(pick(2)), 0, 0});
        break;
      case LOAD:
        ops->push_back({LOAD, tested && pick(2) ? static_cast<u8>(tested) : reg(), 0, 0, 0});
        break;
      case BRANCH:
      case NULL_TEST: {
        if (depth >= 3 || *budget <= 0 || (k == BRANCH && words == 13)) {
          ops->push_back({COPY, dst(), reg(), 0, 0});
          break;
        }
        size_t at = ops->size();
        if (k == BRANCH)
          ops->push_back({BRANCH, 0, static_cast<u8>(pick(2)), 0, ++words});
        else
          ops->push_back({NULL_TEST, reg(), 0, 0, 0});
        int inner = 1 + static_cast<int>(pick(static_cast<u32>(*budget < 3 ? *budget : 3)));
        *budget -= inner;
        block(ops, inner, depth + 1, k == BRANCH ? tested : (*ops)[at].a, mask);
        (*ops)[at].skip = static_cast<u8>(ops->size() - at - 1);
        break;
      }
    }
  }

  void block(std::vector<op> *ops, int budget, int depth, int tested, u32 mask) {
    while (budget-- > 0)
      emit(ops, draw(mask), &budget, depth, tested, mask);
  }
};

std::vector<op> generate(std::mt19937 &rng) {
  constexpr u32 values = 1u << LOOKUP | 1u << COPY | 1u << SPILL | 1u << FILL, all = 0x7f;
  generator g{rng};
  std::vector<op> ops = {{LOOKUP, g.dst(), 0, 0, 0}};
  g.block(&ops, static_cast<int>(g.pick(4)), 0, 0, values & ~(1u << FILL));
  int budget = 1 + static_cast<int>(g.pick(3));
  size_t at = ops.size();
  ops.push_back({BRANCH, 0, static_cast<u8>(g.pick(2)), 0, ++g.words});
  g.block(&ops, budget, 1, 0, values);
  ops[at].skip = static_cast<u8>(ops.size() - at - 1);
  int rest = 1 + static_cast<int>(g.pick(6));
  if (g.pick(2)) {
    rest--;
    g.emit(&ops, NULL_TEST, &rest, 0, 0, all);
  }
  g.block(&ops, rest, 0, 0, all);
  rng = g.rng;
  return ops;
}

}  // namespace model

// With `diamonds`, each program comes behind a chain of diamonds on a
// context word that spill the context over frame pointers spilled at fp-32
// and below, read back before the exit: the model's code is then walked
// once per path of the chain, with states that differ in those slots, so
// that recorded states keep missing, leave their lists and are freed while
// later states still continue from them.
void Walk::model_rounds(u32 seed, int rounds, int diamonds) {
  std::mt19937 rng(seed);
  int accepted = 0, refused = 0, unsafe_accepted = 0;
  for (int round = 0; round < rounds; round++) {
    std::vector<model::op> ops = model::generate(rng);
    bool is_safe = model::safe(ops, 0, model::machine{});
    std::vector<bpf_insn> insns = model::assemble(ops);
    std::vector<bpf_insn> chain, read_back;
    for (int k = 0; k < diamonds; k++) {
      s16 off = static_cast<s16>(-32 - 8 * k);
      chain.insert(chain.begin(), stx(BPF_DW, 10, 10, off));
      chain.insert(chain.end(), {ldx(BPF_W, 1, 6, 0), insn(BPF_JMP | BPF_JSET | BPF_K, 1, 0, 1, 1 << k), stx(BPF_DW, 10, 6, off)});
      read_back.push_back(ldx(BPF_DW, 1, 10, off));
    }
    insns.insert(insns.begin() + 1, chain.begin(), chain.end());
    insns.insert(insns.end() - 2, read_back.begin(), read_back.end());
    for (bool priv : {false, true}) {
      outcome o = load(insns, priv);
      (o.ret == 0 ? accepted : refused)++;
      if (o.ret == 0 && !is_safe && unsafe_accepted++ < 3)
        ADD_FAILURE() << "round " << round << (priv ? " root" : " user") << ": an unsafe program accepted\n" << log_;
      // Freed at once: the host's vmalloc tracks a few hundred blocks.
      bpf_prog *p = progs_.back();
      progs_.pop_back();
      kfree(p->aux->used_maps);
      __bpf_prog_free(p);
    }
  }
  EXPECT_EQ(unsafe_accepted, 0);
  // Both outcomes are common, so the comparison means something.
  EXPECT_GT(accepted, rounds / 5);
  EXPECT_GT(refused, rounds / 5);
}

TEST_F(Walk, AcceptedProgramsKeepTheirPromiseOnEveryPath) {
  map_at_fd(6)->map_type = BPF_MAP_TYPE_ARRAY;
  model_rounds(181, 20000, 0);
}

TEST_F(Walk, AcceptedProgramsBehindAChainOfDiamondsKeepTheirPromise) {
  map_at_fd(6)->map_type = BPF_MAP_TYPE_ARRAY;
  model_rounds(186, 3000, 4);
}

TEST_F(Walk, TooManyPendingBranches) {
  std::vector<bpf_insn> v = {insn(BPF_LDX | BPF_MEM | BPF_W, 3, 1, 0, 0)};
  for (int i = 0; i < 1025; i++)
    v.push_back(jgt_k(3, i, static_cast<s16>(1025 - i)));
  v.push_back(mov_k(0, 0));
  v.push_back(exit_insn());
  outcome o = load(v, true);
  EXPECT_EQ(o.ret, -EFAULT);
  EXPECT_EQ(o.last_line, "BPF program is too complex\n");
}

TEST_F(Walk, HelperCalls) {
  std::vector<bpf_insn> tail_call = {ld_map_fd(2, 4), insn(0, 0, 0, 0, 0), mov_k(3, 0), call(12), mov_k(0, 0),
                                     exit_insn()};
  std::vector<bpf_insn> tail_call_hash = {ld_map_fd(2, 3), insn(0, 0, 0, 0, 0), mov_k(3, 0), call(12),
                                          mov_k(0, 0), exit_insn()};
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    int ret;
    const char *line;
  } const cases[] = {
      {"identifier 54", {call(54), mov_k(0, 0), exit_insn()}, -EINVAL, "invalid func unknown#54\n"},
      {"not offered", {call(5), mov_k(0, 0), exit_insn()}, -EINVAL, "unknown func bpf_ktime_get_ns#5\n"},
      {"lookup without null test", lookup({ldx(BPF_W, 1, 0, 0)}, false), -EACCES,
       "R0 invalid mem access 'map_value_or_null'\n"},
      {"key not written",
       {mov_x(2, 10), add_k(2, -8), ld_map_fd(1, 3), insn(0, 0, 0, 0, 0), call(1), mov_k(0, 0), exit_insn()},
       -EACCES, "invalid indirect read from stack off -8+0 size 4\n"},
      {"tail call through a hash", tail_call_hash, -EINVAL, "cannot pass map_type 1 into func bpf_tail_call#12\n"},
      {"context with an offset", {add_k(1, 8), ld_map_fd(2, 4), insn(0, 0, 0, 0, 0), mov_k(3, 0), call(12),
                                  mov_k(0, 0), exit_insn()},
       -EACCES, "dereference of modified ctx ptr R1 off=8 disallowed\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = load(c.insns, false);
    EXPECT_EQ(o.ret, c.ret);
    EXPECT_EQ(o.last_line, c.line);
  }

  // Packet pointers do not survive a helper that may move the data.
  outcome moved = load(packet({mov_x(6, 2), call(9), insn(BPF_LDX | BPF_MEM | BPF_B, 0, 6, 0, 0)}), true);
  EXPECT_EQ(moved.ret, -EACCES);
  EXPECT_EQ(moved.last_line, "R6 invalid mem access 'inv'\n");
  EXPECT_EQ(load(packet({mov_x(6, 2), call(7), insn(BPF_LDX | BPF_MEM | BPF_B, 0, 6, 0, 0)}), true).ret, 0) << log_;

  // One tail call reached with two program arrays.
  std::vector<bpf_insn> two = {insn(BPF_LDX | BPF_MEM | BPF_W, 3, 1, 0, 0), ld_map_fd(2, 4), insn(0, 0, 0, 0, 0),
                               jeq_k(3, 0, 2), ld_map_fd(2, 5), insn(0, 0, 0, 0, 0), mov_k(3, 0), call(12),
                               mov_k(0, 0), exit_insn()};
  outcome o = load(two, true);
  EXPECT_EQ(o.ret, -EINVAL);
  EXPECT_EQ(o.last_line, "tail_call obusing map_ptr\n");
  // The same array on both paths.
  two[4] = ld_map_fd(2, 4);
  EXPECT_EQ(load(two, true).ret, 0);
}

// A helper's memory on the stack lies inside the frame, and a size that may
// not be 0 is not 0 even with no memory at all.
TEST_F(Walk, HelperMemoryArguments) {
  // R3 = fp + at (0 when at is 0), R4 = size; helper 26 writes R4 bytes at R3.
  auto fill = [](s16 at, s32 size, std::vector<bpf_insn> after = {}) {
    std::vector<bpf_insn> v = {mov_k(2, 0)};
    if (at) {
      v.push_back(mov_x(3, 10));
      v.push_back(add_k(3, at));
    } else {
      v.push_back(mov_k(3, 0));
    }
    v.push_back(mov_k(4, size));
    v.push_back(call(26));
    v.insert(v.end(), after.begin(), after.end());
    v.push_back(mov_k(0, 0));
    v.push_back(exit_insn());
    return v;
  };
  // 64 written bytes at fp-64, then R4 = (context word & mask) + add:
  // a size known only by its bounds.
  auto variable = [](s32 mask, s32 add) {
    std::vector<bpf_insn> v;
    for (s16 o = -64; o < 0; o += 8)
      v.push_back(st(BPF_DW, 10, o, 0));
    v.insert(v.end(), {ldx(BPF_W, 4, 1, 4), and_k(4, mask), add_k(4, add), mov_k(2, 0), mov_x(3, 10), add_k(3, -64),
                       call(26), mov_k(0, 0), exit_insn()});
    return v;
  };
  std::vector<bpf_insn> no_memory = {mov_k(1, 0), mov_k(2, 0), st(BPF_DW, 10, -8, 0), mov_x(3, 10), add_k(3, -8),
                                     mov_k(4, 8), mov_k(5, 0), call(28), mov_k(0, 0), exit_insn()};
  std::vector<bpf_insn> empty_stack = no_memory;
  empty_stack[0] = mov_x(1, 10);
  empty_stack.insert(empty_stack.begin() + 1, add_k(1, -8));
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    const char *line;  // nullptr: accepted
  } const cases[] = {
      {"16 bytes below the top, read back after", fill(-16, 16, {ldx(BPF_DW, 5, 10, -16), ldx(BPF_DW, 5, 10, -8)}),
       nullptr},
      {"8 bytes ending at the top", fill(-8, 8), nullptr},
      {"the whole frame", fill(-512, 512), nullptr},
      {"1 byte past the top", fill(-8, 9), "invalid stack type R3 off=-8 access_size=9\n"},
      {"8 bytes past the top", fill(-8, 16), "invalid stack type R3 off=-8 access_size=16\n"},
      {"far past the top", fill(-8, 4096), "invalid stack type R3 off=-8 access_size=4096\n"},
      {"size 0 of a stack buffer", fill(-8, 0), "invalid stack type R3 off=-8 access_size=0\n"},
      {"size 0 with no buffer", fill(0, 0), "R3 type=inv expected=fp\n"},
      {"size 8 with no buffer", fill(0, 8), "R3 type=inv expected=fp\n"},
      {"size in [1, 64] over 64 written bytes", variable(63, 1), nullptr},
      {"size in [0, 63] over 64 written bytes", variable(63, 0), "invalid stack type R3 off=-64 access_size=0\n"},
      {"size in [1, 65] over 64 written bytes", variable(63, 2), "invalid stack type R3 off=-64 access_size=65\n"},
      {"no memory and size 0 where 0 is allowed", no_memory, nullptr},
      {"size 0 of a stack buffer where 0 is allowed", empty_stack, "invalid stack type R1 off=-8 access_size=0\n"},
  };
  for (const auto &c : cases) {
    for (bool priv : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (priv ? " root" : " user"));
      outcome o = load(c.insns, priv);
      if (c.line) {
        EXPECT_EQ(o.ret, -EACCES);
        EXPECT_EQ(o.last_line, c.line);
      } else {
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.last_line.rfind("processed ", 0), 0u) << o.last_line;
      }
    }
  }
}

// A packet pointer moved by a variable amount has a new identity and no
// proven range until it is compared with the end again.
TEST_F(Walk, APacketPointerMovedByAVariableLosesItsRange) {
  auto sub = [](u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_SUB | BPF_X, dst, src, 0, 0); };
  struct {
    const char *what;
    std::vector<bpf_insn> body;  // R2 the start, 14 bytes proven
    const char *line;
  } const cases[] = {
      {"plus a packet byte", {ldb(5, 2, 0), add_x(2, 5), ldb(0, 2, 0)}, "R2 offset is outside of the packet\n"},
      // R6 in [-255, 0]: R2 - R6 stays at or above the start.
      {"minus a number that may be negative", {ldb(5, 2, 0), mov_k(6, 0), sub(6, 5), sub(2, 6), ldb(0, 2, 13)},
       "R2 offset is outside of the packet\n"},
      {"plus a packet byte, compared again",
       {ldb(5, 2, 0), add_x(2, 5), mov_x(6, 2), add_k(6, 14), jgt_x(6, 3, 1), ldb(0, 2, 13)}, nullptr},
      {"plus a constant", {add_k(2, 13), ldb(0, 2, 0)}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = load(packet(c.body), true);
    if (c.line) {
      EXPECT_EQ(o.ret, -EACCES);
      EXPECT_EQ(o.last_line, c.line);
    } else {
      EXPECT_EQ(o.ret, 0) << o.last_line;
    }
  }
}

TEST_F(Walk, Rewriting) {
  bpf_prog *p;
  // An unprivileged map-value pointer plus a bounded register: 7 slots.
  ASSERT_EQ(load(lookup({ldx(BPF_W, 1, 0, 0), and_k(1, 3), add_x(0, 1), insn(BPF_LDX | BPF_MEM | BPF_B, 1, 0, 0, 0)}),
                 false, 3, &p)
                .ret,
            0)
      << log_;
  const u32 add_at = 9;  // 7 lookup slots, the load and the AND
  ASSERT_EQ(p->len, 13u + 6);
  const u8 expect7[] = {0xb4, 0x1f, 0x4f, 0x87, 0xc7, 0x5f, 0x0f};
  for (u32 i = 0; i < 7; i++)
    EXPECT_EQ(p->insnsi[add_at + i].code, expect7[i]) << i;
  EXPECT_EQ(p->insnsi[add_at].dst_reg, BPF_REG_AX);
  EXPECT_EQ(p->insnsi[add_at].imm, 6);  // the 7-byte value: offsets 0 to 6
  EXPECT_EQ(p->insnsi[add_at + 5].dst_reg, BPF_REG_AX);
  EXPECT_EQ(p->insnsi[add_at + 6].src_reg, BPF_REG_AX);

  // A negative register offset: 9 slots, the register negated around it.
  ASSERT_EQ(load(lookup({mov_k(1, -2), add_k(0, 4), add_x(0, 1), insn(BPF_LDX | BPF_MEM | BPF_B, 1, 0, 0, 0)}),
                 false, 3, &p)
                .ret,
            0)
      << log_;
  const u32 neg_at = 9;
  const u8 expect9[] = {0x27, 0xb4, 0x1f, 0x4f, 0x87, 0xc7, 0x5f, 0x1f, 0x27};
  ASSERT_EQ(p->len, 13u + 8);
  for (u32 i = 0; i < 9; i++)
    EXPECT_EQ(p->insnsi[neg_at + i].code, expect9[i]) << i;
  // AX = limit - 1: a move back of up to 4, onto the value's first byte.
  EXPECT_EQ(p->insnsi[neg_at + 1].imm, 4);
  EXPECT_EQ(p->insnsi[neg_at + 7].src_reg, BPF_REG_AX);

  // A privileged loader's program keeps its arithmetic.
  ASSERT_EQ(load(lookup({ldx(BPF_W, 1, 0, 0), and_k(1, 3), add_x(0, 1)}), true, 3, &p).ret, 0);
  EXPECT_EQ(p->len, 12u);

  // A tail call through an unprivileged array: bounds jump, index mask, call.
  arrays_[0]->map.unpriv_array = true;
  std::vector<bpf_insn> tail = {ld_map_fd(2, 4), insn(0, 0, 0, 0, 0), mov_k(3, 0), call(12), mov_k(0, 0),
                                exit_insn()};
  ASSERT_EQ(load(tail, false, 3, &p).ret, 0) << log_;
  ASSERT_EQ(p->len, 8u);
  EXPECT_EQ(p->insnsi[3].code, 0x35);
  EXPECT_EQ(p->insnsi[3].dst_reg, 3);
  EXPECT_EQ(p->insnsi[3].off, 2);
  EXPECT_EQ(p->insnsi[3].imm, 5);
  EXPECT_EQ(p->insnsi[4].code, 0x54);
  EXPECT_EQ(p->insnsi[4].imm, 7);
  EXPECT_EQ(p->insnsi[5].code, 0xf5);
  EXPECT_EQ(p->insnsi[5].imm, 0);
  EXPECT_EQ(p->aux->stack_depth, 512u);
  arrays_[0]->map.unpriv_array = false;
  ASSERT_EQ(load(tail, true, 3, &p).ret, 0);
  EXPECT_EQ(p->len, 6u);
  EXPECT_EQ(p->insnsi[3].code, 0xf5);

  // A narrow context load is widened, converted and masked; helper calls
  // are bound; a 32-bit division clears its divisor's upper half.
  ASSERT_EQ(load({insn(BPF_LDX | BPF_MEM | BPF_B, 6, 1, 1, 0), call(7), mov_k(0, 1),
                  insn(BPF_ALU | BPF_DIV | BPF_X, 6, 0, 0, 0), insn(BPF_ALU64 | BPF_DIV | BPF_X, 6, 0, 0, 0),
                  exit_insn()},
                 true, 3, &p)
                .ret,
            0)
      << log_;
  ASSERT_EQ(p->len, 8u);
  EXPECT_EQ(p->insnsi[0].code, BPF_LDX | BPF_MEM | BPF_W);
  EXPECT_EQ(p->insnsi[0].off, 0);
  EXPECT_EQ(p->insnsi[1].code, 0x54);
  EXPECT_EQ(p->insnsi[1].imm, 0xff);
  EXPECT_EQ(p->insnsi[2].imm, bpf_helper_imm(test_helper));
  EXPECT_EQ(p->insnsi[4].code, 0xbc);
  EXPECT_EQ(p->insnsi[4].src_reg, 0);
  EXPECT_EQ(p->insnsi[4].dst_reg, 0);
  EXPECT_EQ(p->insnsi[5].code, BPF_ALU | BPF_DIV | BPF_X);
  EXPECT_EQ(p->insnsi[6].code, BPF_ALU64 | BPF_DIV | BPF_X);
}

// ---- Where two paths meet: packet pointers and their ids ---------------------------------

// R2 is the packet start plus a byte of the context (an id of its own), R4
// the end. The fall-through side of a branch sets R3 to `first`, the jump
// side to `second`: a copy of R2 (its id) or a second pointer of the same
// bounds (another id), and with `both` the second side moves R2 onto that
// pointer too. At the meeting point R3 is checked against the end and a
// byte is loaded through R2.
enum class r3_is { copy, second_pointer };
constexpr s16 PKT_MEET = 13;
std::vector<bpf_insn> packet_pair(r3_is first, r3_is second, bool both) {
  auto set_r3 = [](r3_is how, std::vector<bpf_insn> *v) {
    if (how == r3_is::copy)
      v->insert(v->end(), {mov_x(3, 2), mov_k(0, 0)});  // the same length either way
    else
      v->insert(v->end(), {ldx(BPF_W, 3, 1, 16), add_x(3, 5)});
  };
  std::vector<bpf_insn> v = {ldx(BPF_W, 2, 1, 16), ldx(BPF_W, 4, 1, 20), ldx(BPF_W, 5, 1, 0), and_k(5, 0xff),
                             add_x(2, 5), ldx(BPF_W, 6, 1, 4), jgt_k(6, 5, 3)};
  set_r3(first, &v);
  v.push_back(ja(3));
  set_r3(second, &v);
  v.push_back(both ? mov_x(2, 3) : mov_k(0, 0));
  EXPECT_EQ(v.size(), static_cast<size_t>(PKT_MEET));
  v.insert(v.end(), {mov_x(7, 3), add_k(7, 8), jgt_x(7, 4, 1), ldb(0, 2, 0), mov_k(0, 0), exit_insn()});
  return v;
}

// A range check proves every pointer with the checked one's id: a state
// whose R2 and R3 shared an id does not cover one where they do not, even
// with equal bounds, whichever side is walked first.
TEST_F(Walk, PacketPointersPairTheirIdsWhereTwoPathsMeet) {
  struct {
    const char *what;
    r3_is first, second;
    bool both;
    bool refused;
  } const cases[] = {
      {"a copy first, a second pointer second", r3_is::copy, r3_is::second_pointer, false, true},
      {"a second pointer first, a copy second", r3_is::second_pointer, r3_is::copy, false, true},
      {"a copy first, R2 and R3 a second pointer second", r3_is::copy, r3_is::second_pointer, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = load(packet_pair(c.first, c.second, c.both), true);
    if (c.refused) {
      EXPECT_EQ(o.ret, -EACCES) << log_;
      EXPECT_EQ(o.last_line, "R2 offset is outside of the packet\n") << log_;
    } else {
      EXPECT_EQ(o.ret, 0) << log_;
      // The second path is covered at the range check after the meeting point.
      EXPECT_NE(std::string(log_).find(std::to_string(PKT_MEET + 2) + ": safe\n"), std::string::npos) << log_;
    }
  }
}

// ---- Memory and time of one load ------------------------------------------------------------

// R2 a context word, R8 = 0, `spills` stack slots each holding the frame
// pointer, then per diamond "if r2 & bit goto +1; r8 += bit": every path
// reaches each join with an R8 of its own, so no state covers another.
// With `in_stack` the fall-through side spills the context into the
// diamond's slot instead, so the paths differ in their stacks alone, and
// every slot is read after the chain.
std::vector<bpf_insn> diamond_chain(int spills, int diamonds, bool in_stack = false) {
  std::vector<bpf_insn> v = {ldx(BPF_W, 2, 1, 0), mov_k(8, 0)};
  for (int k = 1; k <= spills; k++)
    v.push_back(stx(BPF_DW, 10, 10, static_cast<s16>(-8 * k)));
  for (int i = 0; i < diamonds; i++) {
    v.push_back(insn(BPF_JMP | BPF_JSET | BPF_K, 2, 0, 1, 1 << (i % 31)));
    v.push_back(in_stack ? stx(BPF_DW, 10, 1, static_cast<s16>(-8 * (i % 64 + 1))) : add_k(8, 1 << (i % 31)));
  }
  for (int k = 1; in_stack && k <= spills; k++)
    v.push_back(ldx(BPF_DW, 3, 10, static_cast<s16>(-8 * k)));
  v.push_back(mov_x(0, 8));
  v.push_back(exit_insn());
  return v;
}

// An unprivileged program whose path with r2 == 0, pushed first and
// walked last, returns the frame pointer; the other path moves a stack
// pointer by a scalar register (a stack offset must be known: here 8),
// which pushes a speculative path of its own.
std::vector<bpf_insn> moved_pointer_then_leak() {
  return {ldx(BPF_W, 2, 1, 0), mov_k(3, 8), jeq_k(2, 0, 5), mov_x(4, 10), add_k(4, -16),
          add_x(4, 3),         mov_k(0, 0), exit_insn(),    mov_x(0, 10), exit_insn()};
}

class Limits : public Walk {
 protected:
  void TearDown() override {
    totalram_pages = ram_pages_;
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    sigdelset(&current->pending.signal, SIGKILL);
    Walk::TearDown();
  }
  // A load without a log (these walks would fill any).
  int quiet_load(std::vector<bpf_insn> insns, bool priv) {
    privileged = priv;
    bpf_prog *p = prog(insns);
    p->type = 3;
    p->aux->ops = ops_;
    return check(&p, 0, 0, false);
  }
  const unsigned long ram_pages_ = totalram_pages;
};

// A state that never covers another leaves its list after a few
// comparisons: the states held grow with the chain, not with its paths
// (2^12 and 2^13 of them here).
TEST_F(Limits, ChainsOfDiamondsHoldFewStates) {
  struct {
    int spills, diamonds;
  } const cases[] = {{64, 12}, {0, 13}};
  for (const auto &c : cases) {
    for (bool priv : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.spills << " spills, " << c.diamonds << " diamonds" << (priv ? ", root" : ", user"));
      long before = host::kmalloc_live();
      host::reset_kmalloc_peak();
      EXPECT_EQ(quiet_load(diamond_chain(c.spills, c.diamonds), priv), 0);
      EXPECT_LT(host::kmalloc_live_peak() - before, 40 * c.diamonds);
    }
  }
}

// The recorded states of one load may take a sixteenth of the memory: past
// that the load is refused as too large, never with a failed allocation,
// whatever the memory; a program without a prune point records nothing.
// The limit may fall on any recorded state, the speculative path of an
// unprivileged pointer move among them: a load stopped there must not go
// on with its pending paths lost.
TEST_F(Limits, StatesPastTheirLimitRefuseTheLoad) {
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    unsigned long step, last;  // pages: a sixteenth of a page is 256 bytes of states
    int ret;             // the load's result when the limit is enough
    const char *line;
  } const cases[] = {
      {"a chain of diamonds", diamond_chain(64, 6), 16, 2048, 0, "processed"},
      {"a pointer move before a pending leak", moved_pointer_then_leak(), 1, 48, -EACCES,
       "R0 leaks addr as return value\n"},
  };
  for (const auto &c : cases) {
    bool enough_before = false;
    for (unsigned long pages = 0; pages <= c.last; pages += c.step) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << pages << " pages");
      totalram_pages = pages;
      privileged = false;
      bpf_prog *p = prog(c.insns);
      p->type = 3;
      p->aux->ops = ops_;
      int ret = check(&p, 1, sizeof(log_));
      if (ret == c.ret && alu::last_line(log_).rfind(c.line, 0) == 0) {
        enough_before = true;
        continue;
      }
      // Once a limit was enough, every larger one is.
      EXPECT_FALSE(enough_before);
      EXPECT_EQ(ret, -E2BIG) << log_;
      char line[96];
      snprintf(line, sizeof(line), "BPF program is too large. States take over %lu KiB\n", (pages << PAGE_SHIFT) / 16 / 1024);
      EXPECT_NE(std::string(log_).find(line), std::string::npos) << log_;
    }
    EXPECT_TRUE(enough_before) << c.what;
  }
  totalram_pages = 0;
  EXPECT_EQ(quiet_load({mov_k(0, 0), ldx(BPF_W, 2, 1, 0), add_k(0, 1), exit_insn()}, false), 0);
  EXPECT_EQ(quiet_load(diamond_chain(0, 1), false), -E2BIG);
}

// Chains that reach a limit are refused as too large whichever limit it
// is: the instructions walked (paths that differ in R0, the first register
// compared), or the registers and slots compared (paths that differ only
// deep in their stacks).
TEST_F(Limits, ChainsPastTheWalksLimitsAreTooLarge) {
  std::vector<bpf_insn> in_r0 = {ldx(BPF_W, 2, 1, 0), mov_k(0, 0)};
  for (int i = 0; i < 20; i++)
    in_r0.insert(in_r0.end(), {insn(BPF_JMP | BPF_JSET | BPF_K, 2, 0, 1, 1 << i), add_k(0, 1 << i)});
  in_r0.push_back(exit_insn());
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    const char *line;
  } const cases[] = {
      {"20 diamonds in R0", in_r0, "BPF program is too large. Processed 131073 insn"},
      {"100 diamonds in the stack", diamond_chain(64, 100, true), "BPF program is too large. Compared 2097"},
  };
  std::vector<char> log(BPF_LOG_MAX_SIZE);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    privileged = true;
    bpf_prog *p = prog(c.insns);
    p->type = 3;
    p->aux->ops = ops_;
    bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.load.log_level = 1;
    attr.load.log_size = BPF_LOG_MAX_SIZE;
    attr.load.log_buf = reinterpret_cast<uintptr_t>(log.data());
    EXPECT_EQ(bpf_check(&p, &attr), -E2BIG);
    progs_.back() = p;
    EXPECT_EQ(alu::last_line(log.data()).rfind(c.line, 0), 0u) << alu::last_line(log.data());
  }
}

// A failed allocation anywhere in the walk (the current state, a pending
// branch, a recorded state, their stacks, the speculative path of a
// pointer move) refuses the load and leaves nothing behind, whatever holds
// the recorded states at that moment.
TEST_F(Limits, AFailedAllocationLeavesNothingBehind) {
  struct {
    const char *what;
    std::vector<bpf_insn> insns;
    int ret;  // the load's result when nothing fails
  } const cases[] = {
      {"a chain of diamonds", diamond_chain(64, 3), 0},
      {"a pointer move before a pending leak", moved_pointer_then_leak(), -EACCES},
  };
  for (const auto &c : cases) {
    bool failed_any = false;
    for (int n = 1;; n++) {
      SCOPED_TRACE(testing::Message() << c.what << ", allocation " << n);
      ASSERT_LT(n, 1000);
      privileged = false;
      bpf_prog *p = prog(c.insns);
      p->type = 3;
      p->aux->ops = ops_;
      long live = host::kmalloc_live();
      host::kmalloc_fail_nth(n);
      int ret = check(&p, 0, 0, false);
      host::kmalloc_fail_nth(0);
      EXPECT_EQ(host::kmalloc_live(), live);
      if (ret == c.ret)
        break;  // the load made fewer than n allocations
      failed_any = true;
      EXPECT_TRUE(ret == -ENOMEM || ret == -EFAULT) << ret;
    }
    EXPECT_TRUE(failed_any);
  }
}

// A loader with SIGKILL pending ends its walk at once.
TEST_F(Limits, AKilledLoaderStopsTheWalk) {
  EXPECT_EQ(quiet_load(diamond_chain(0, 4), false), 0);
  sigaddset(&current->pending.signal, SIGKILL);
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  EXPECT_EQ(quiet_load(diamond_chain(0, 4), false), -EINTR);
  EXPECT_EQ(quiet_load(diamond_chain(64, 12), true), -EINTR);
}

}  // namespace walk

}  // namespace
}  // namespace zavik
