// Socket filters: the classic checker, the conversion of classic programs
// into eBPF, attaching and detaching a socket's filter with its charge, the
// read-back of a saved classic program, and the filter run on receive.
#include <net/filter_helpers.h>
#include <net/flow_dissector.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <zavik/bpf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/filter.h>
#include <zavik/netdevice.h>
#include <zavik/random.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

// The weak empty body leaves `jited` at 0, so bpf_prepare_filter goes on to the conversion. A
// strong definition elsewhere replaces it at link time.
__weak void bpf_jit_compile(bpf_prog *) {}

namespace {

// ---- The checker ---------------------------------------------------------------------

// The 49 classic opcodes.
constexpr u16 accepted_codes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x0C, 0x14, 0x1C, 0x24, 0x2C, 0x34, 0x3C, 0x44, 0x4C, 0x54, 0x5C, 0x64,
    0x6C, 0x74, 0x7C, 0x84, 0x94, 0x9C, 0xA4, 0xAC, 0x05, 0x15, 0x1D, 0x25, 0x2D, 0x35, 0x3D, 0x45, 0x4D,
    0x06, 0x16, 0x07, 0x87, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80, 0x81, 0xB1,
};
static_assert(sizeof(accepted_codes) / sizeof(accepted_codes[0]) == 49, "the classic instruction set");

constexpr bool code_accepted(u16 code) {
  for (u16 c : accepted_codes)
    if (c == code)
      return true;
  return false;
}

// The cast drops the upper byte, so the code must already have passed the 0xB1 limit in
// bpf_check_classic. Without that, 0x115 would be taken for 0x15, a jump-if-equal.
bool is_cond_jump(u16 code) {
  return bpf_class(static_cast<u8>(code)) == BPF_JMP && bpf_op(static_cast<u8>(code)) != BPF_JA;
}

// The subtraction is unsigned, so a k below SKF_AD_OFF wraps to a huge n and fails the range test.
// Ancillary loads sit on multiples of four: SKF_AD_OFF + 8 passes, SKF_AD_OFF + 6 does not.
bool ancillary_valid(u32 k) {
  u32 n = k - SKF_AD_OFF;
  return n < SKF_AD_MAX && !(n & 3);
}

// Every scratch cell must be written before it is read, on every path.
int check_load_and_stores(const sock_filter *filter, unsigned int flen) {
  // masks[i] collects what the jumps into instruction i guarantee: bit n stays set while every
  // jump seen so far had cell n written. `memvalid` is the same fact for the path that falls
  // through.
  u16 *masks = static_cast<u16 *>(kmalloc_array(flen, sizeof(u16), GFP_KERNEL));
  if (!masks)
    return -ENOMEM;
  // All ones means that no jump has constrained the instruction yet. Starting from zero would
  // reject a load that is reached by falling through after its store.
  memset(masks, 0xff, flen * sizeof(u16));
  u16 memvalid = 0;
  int ret = 0;
  for (unsigned int pc = 0; pc < flen; pc++) {
    // Joins the fall-through path with the jumps that land here. One forward sweep is enough
    // because classic jumps go forward only, so each jump to pc has already added its mask.
    memvalid &= masks[pc];
    const sock_filter &f = filter[pc];
    switch (f.code) {
      case BPF_ST:
      case BPF_STX:
        // The shift relies on bpf_check_classic having held k below BPF_MEMWORDS; the same holds
        // for the loads below.
        memvalid |= static_cast<u16>(1u << f.k);
        break;
      case BPF_LD | BPF_MEM:
      case BPF_LDX | BPF_MEM:
        if (!(memvalid & (1u << f.k))) {
          ret = -EINVAL;
          goto out;
        }
        break;
      case BPF_JMP | BPF_JA:
        masks[pc + 1 + f.k] &= memvalid;
        // Nothing falls through an unconditional jump, so the next instruction is bound only by
        // the masks of jumps that target it. All ones is the neutral value for the AND at the top
        // of the loop.
        memvalid = 0xffff;
        break;
      default:
        if (is_cond_jump(f.code)) {
          // Both branches inherit the current state. Take a jump at 0 with jt 0 and jf 1, a store
          // to cell 0 at 1 and a load of cell 0 at 2: masks[2] becomes 0, so the load is refused
          // although the path through 1 did write the cell.
          masks[pc + 1 + f.jt] &= memvalid;
          masks[pc + 1 + f.jf] &= memvalid;
          memvalid = 0xffff;
        }
        break;
    }
  }
out:
  kfree(masks);
  return ret;
}

}  // namespace

// Returns 0 or a negative errno and leaves the program unchanged. The per-instruction loop has to
// come first: check_load_and_stores indexes its masks with jump targets and shifts by k without
// testing either.
int bpf_check_classic(const sock_filter *filter, unsigned int flen) {
  if (flen == 0 || flen > BPF_MAXINSNS)
    return -EINVAL;
  for (unsigned int pc = 0; pc < flen; pc++) {
    const sock_filter &f = filter[pc];
    if (f.code > 0xB1 || !code_accepted(f.code))
      return -EINVAL;
    switch (f.code) {
      case BPF_ALU | BPF_DIV | BPF_K:
      case BPF_ALU | BPF_MOD | BPF_K:
        // A constant divisor of zero is refused here, while the value is still visible in the
        // instruction. A divisor in X is known only at run time and passes this check.
        if (!f.k)
          return -EINVAL;
        break;
      case BPF_ALU | BPF_LSH | BPF_K:
      case BPF_ALU | BPF_RSH | BPF_K:
        if (f.k >= 32)
          return -EINVAL;
        break;
      case BPF_LD | BPF_MEM:
      case BPF_LDX | BPF_MEM:
      case BPF_ST:
      case BPF_STX:
        if (f.k >= BPF_MEMWORDS)
          return -EINVAL;
        break;
      case BPF_JMP | BPF_JA:
        // Comparing k with the room left avoids the sum pc + k + 1, which a huge k would wrap.
        // With flen 5 and pc 2 the limit is 2, so k may be 0 or 1 and the furthest target is 4,
        // the last instruction.
        if (f.k >= flen - pc - 1)
          return -EINVAL;
        break;
      case BPF_LD | BPF_W | BPF_ABS:
      case BPF_LD | BPF_H | BPF_ABS:
      case BPF_LD | BPF_B | BPF_ABS:
        // Offsets from SKF_AD_OFF upward name packet metadata rather than packet bytes, so an
        // unknown one is refused here. Smaller values pass, since whether they lie inside the
        // packet depends on the packet.
        if (f.k >= SKF_AD_OFF && !ancillary_valid(f.k))
          return -EINVAL;
        break;
      default:
        // jt and jf are eight bits wide, so these sums cannot wrap. Both targets are tested,
        // because either branch may be taken.
        if (is_cond_jump(f.code) && (pc + f.jt + 1 >= flen || pc + f.jf + 1 >= flen))
          return -EINVAL;
        break;
    }
  }
  // Jumps only go forward and stay inside the program, so with a return in last place every path
  // reaches a return.
  u16 last = filter[flen - 1].code;
  if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A))
    return -EINVAL;
  return check_load_and_stores(filter, flen);
}

// ---- Helpers of converted programs -----------------------------------------------

namespace {

inline skbuff *ctx_skb(u64 ctx) { return reinterpret_cast<skbuff *>(static_cast<uintptr_t>(ctx)); }

// The attribute header is copied out with memcpy before its fields are read, since the offset
// comes from the filter program and need not be aligned.
struct nlattr_hdr {
  u16 nla_len;
  u16 nla_type;
};

// The offset of the first attribute of type t in the attribute stream at
// data[off .. len), or 0.
u32 find_nlattr(const u8 *data, u32 len, u32 off, u32 type, bool nested) {
  // Keeps `len - off` from wrapping to a huge remainder. Returning 0 for "not found" also means
  // that a match at offset 0 looks the same as no match.
  if (off > len)
    return 0;
  const u8 *p = data + off;
  u32 left = len - off;
  // For a nested search the attribute at `off` is the container: its header is skipped and its own
  // length, once checked against the bytes left, becomes the limit of the search.
  if (nested) {
    if (left < sizeof(nlattr_hdr))
      return 0;
    nlattr_hdr outer;
    memcpy(&outer, p, sizeof(outer));
    if (outer.nla_len < sizeof(nlattr_hdr) || outer.nla_len > left)
      return 0;
    left = outer.nla_len - static_cast<u32>(sizeof(nlattr_hdr));
    p += sizeof(nlattr_hdr);
  }
  while (left >= sizeof(nlattr_hdr)) {
    nlattr_hdr h;
    memcpy(&h, p, sizeof(h));
    // A length below the header size would stall or misplace the walk, and one above `left` would
    // run past the data. Either ends the search with 0.
    if (h.nla_len < sizeof(nlattr_hdr) || h.nla_len > left)
      return 0;
    // The two top bits of the type field are flags in netlink, so they are masked off before
    // comparing.
    if ((h.nla_type & 0x3fff) == type)
      return static_cast<u32>(p - data);
    // Attributes start on four-byte boundaries, but nla_len does not count the padding: a length
    // of 6 advances by 8. The last one may lack its padding, hence the test of `step` against
    // `left` before the subtraction.
    u32 step = (h.nla_len + 3u) & ~3u;
    if (step >= left)
      break;
    p += step;
    left -= step;
  }
  return 0;
}

}  // namespace

// Called from a converted program with A as the start offset and X as the attribute type; the
// result goes back into A.
u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  // skb->len also counts bytes held outside the linear area, while the search reads straight from
  // skb->data. With a linear buffer the two agree.
  if (skb_is_nonlinear(skb))
    return 0;
  // The first test guards the subtraction in the second, which would wrap for a packet shorter
  // than one header. It also bounds `a`, so the narrowing to u32 below loses nothing.
  if (skb->len < sizeof(nlattr_hdr) || a > skb->len - sizeof(nlattr_hdr))
    return 0;
  return find_nlattr(skb->data, skb->len, static_cast<u32>(a), static_cast<u32>(x), false);
}

u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  if (skb_is_nonlinear(skb))
    return 0;
  if (skb->len < sizeof(nlattr_hdr) || a > skb->len - sizeof(nlattr_hdr))
    return 0;
  return find_nlattr(skb->data, skb->len, static_cast<u32>(a), static_cast<u32>(x), true);
}

// The offset of the payload behind the transport header (0 when the
// headers cannot be parsed).
u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64) { return skb_get_poff(ctx_skb(ctx)); }

u64 __get_raw_cpu_id(u64, u64, u64, u64, u64) { return 0; }

// ---- Conversion to eBPF -----------------------------------------------------------

namespace {

// Register mapping: A, X, a temporary, the context.
constexpr u8 BPF_REG_A = BPF_REG_0, BPF_REG_X = BPF_REG_7, BPF_REG_TMP = BPF_REG_8, BPF_REG_CTX = BPF_REG_6;
// The load of skb->dev must be as wide as a pointer on the machine at hand.
constexpr u8 PTR_SIZE = sizeof(void *) == 8 ? BPF_DW : BPF_W;

constexpr bpf_insn alu64_reg(u8 op, u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn alu32_reg(u8 op, u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU | op | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn mov64_reg(u8 dst, u8 src) { return alu64_reg(BPF_MOV, dst, src); }
constexpr bpf_insn mov32_reg(u8 dst, u8 src) { return alu32_reg(BPF_MOV, dst, src); }
constexpr bpf_insn mov32_imm(u8 dst, s32 imm) { return alu32_imm(BPF_MOV, dst, imm); }
constexpr bpf_insn ldx_mem(u8 size, u8 dst, u8 src, s16 off) {
  return bpf_raw_insn(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
}
constexpr bpf_insn stx_mem(u8 size, u8 dst, u8 src, s16 off) {
  return bpf_raw_insn(BPF_STX | size | BPF_MEM, dst, src, off, 0);
}
// Turns a 16-bit field from network order into host order: a byte swap on little-endian machines,
// no swap on big-endian ones.
constexpr bpf_insn endian_be(u8 dst, s32 bits) { return bpf_raw_insn(BPF_ALU | BPF_END | BPF_TO_BE, dst, 0, 0, bits); }
constexpr bpf_insn exit_insn() { return bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr s16 skb_off(size_t off) { return static_cast<s16>(off); }
#define SKB_FIELD(f) skb_off(__builtin_offsetof(skbuff, f))
#define DEV_FIELD(f) static_cast<s16>(__builtin_offsetof(net_device, f))
// The packet type is three bits of the flag word's least significant byte.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr s16 PKT_TYPE_OFFSET = SKB_FIELD(headers_start) + 3;
#else
constexpr s16 PKT_TYPE_OFFSET = SKB_FIELD(headers_start);
#endif
constexpr s32 PKT_TYPE_SHIFT = 3;
// 7 << 3 is 0x38. A flag byte of 0x1B gives 0x1B & 0x38 = 0x18, and shifting right by 3 yields
// packet type 3.
constexpr s32 PKT_TYPE_MASK = 7 << PKT_TYPE_SHIFT;

s32 helper(bpf_helper_fn fn) { return bpf_helper_imm(fn); }

// The sequence for an ancillary load; false when k is an ordinary offset.
bool convert_bpf_extensions(const sock_filter *fp, bpf_insn **insnp) {
  // On success `*insnp` is left at the last instruction written, not one past it, because the
  // caller adds one when it works out the length. On false it is untouched and the caller emits an
  // ordinary load.
  bpf_insn *insn = *insnp;
  switch (fp->k - SKF_AD_OFF) {
    case SKF_AD_PROTOCOL:
      *insn++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_FIELD(protocol));
      *insn = endian_be(BPF_REG_A, 16);
      break;
    case SKF_AD_PKTTYPE:
      *insn++ = ldx_mem(BPF_B, BPF_REG_A, BPF_REG_CTX, PKT_TYPE_OFFSET);
      *insn++ = alu32_imm(BPF_AND, BPF_REG_A, PKT_TYPE_MASK);
      *insn = alu32_imm(BPF_RSH, BPF_REG_A, PKT_TYPE_SHIFT);
      break;
    case SKF_AD_IFINDEX:
    // Both values live in the device, whose pointer may be null. The jump skips the exit when it
    // is not null; otherwise the program ends there, with the current content of A as its result.
    case SKF_AD_HATYPE:
      *insn++ = ldx_mem(PTR_SIZE, BPF_REG_TMP, BPF_REG_CTX, SKB_FIELD(dev));
      *insn++ = bpf_raw_insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_TMP, 0, 1, 0);
      *insn++ = exit_insn();
      if (fp->k == SKF_AD_OFF + SKF_AD_IFINDEX)
        *insn = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_TMP, DEV_FIELD(ifindex));
      else
        *insn = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_TMP, DEV_FIELD(type));
      break;
    case SKF_AD_MARK:
      *insn = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, SKB_FIELD(mark));
      break;
    case SKF_AD_RXHASH:
      *insn = ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, SKB_FIELD(hash));
      break;
    case SKF_AD_QUEUE:
      *insn = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_FIELD(queue_mapping));
      break;
    // Bit 12 of vlan_tci marks that a tag is present, so it is cleared from the value handed out.
    // For 0x1064 this load gives 0x0064, and the SKF_AD_VLAN_TAG_PRESENT load below gives 1.
    case SKF_AD_VLAN_TAG:
      *insn++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_FIELD(vlan_tci));
      *insn = alu32_imm(BPF_AND, BPF_REG_A, static_cast<s32>(0xFFFFEFFF));
      break;
    case SKF_AD_VLAN_TAG_PRESENT:
      *insn++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_FIELD(vlan_tci));
      *insn++ = alu32_imm(BPF_RSH, BPF_REG_A, 12);
      *insn = alu32_imm(BPF_AND, BPF_REG_A, 1);
      break;
    case SKF_AD_VLAN_TPID:
      *insn++ = ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, SKB_FIELD(vlan_proto));
      *insn = endian_be(BPF_REG_A, 16);
      break;
    case SKF_AD_PAY_OFFSET:
    case SKF_AD_NLATTR:
    case SKF_AD_NLATTR_NEST:
    case SKF_AD_CPU:
    // These loads need a function call. The arguments go in R1 to R3 and the result arrives in R0,
    // which is A. X and the context survive because R6 to R9 are preserved across eBPF calls.
    case SKF_AD_RANDOM: {
      *insn++ = mov64_reg(BPF_REG_1, BPF_REG_CTX);
      *insn++ = mov64_reg(BPF_REG_2, BPF_REG_A);
      *insn++ = mov64_reg(BPF_REG_3, BPF_REG_X);
      bpf_helper_fn fn = nullptr;
      switch (fp->k - SKF_AD_OFF) {
        case SKF_AD_PAY_OFFSET:
          fn = __skb_get_pay_offset;
          break;
        case SKF_AD_NLATTR:
          fn = __skb_get_nlattr;
          break;
        case SKF_AD_NLATTR_NEST:
          fn = __skb_get_nlattr_nest;
          break;
        case SKF_AD_CPU:
          fn = __get_raw_cpu_id;
          break;
        default:
          fn = bpf_user_rnd_u32;
          // The set-up runs during conversion, so it is done before the program can call the
          // generator.
          bpf_user_rnd_init_once();
          break;
      }
      *insn = bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper(fn));
      break;
    }
    case SKF_AD_ALU_XOR_X:
      *insn = alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_X);
      break;
    default:
      // An ordinary absolute load.
      return false;
  }
  *insnp = insn;
  return true;
}
#undef SKB_FIELD
#undef DEV_FIELD
#pragma GCC diagnostic pop

// Cells grow downwards from the frame pointer, four bytes each: cell 0 lies at -4 and cell 15 at
// -64.
s16 scratch_off(u32 k) { return static_cast<s16>(-4 * static_cast<int>(k + 1)); }

}  // namespace

// Runs in two modes. With a null new_prog it only counts and stores the length in *new_len. With a
// program it writes the instructions, and then *new_len must hold the count from the first mode
// and insnsi must have room for that many.
int bpf_convert_filter(sock_filter *prog, int len, bpf_prog *new_prog, int *new_len) {
  if (len <= 0 || len > static_cast<int>(BPF_MAXINSNS))
    return -EINVAL;
  int *addrs = nullptr;
  bpf_insn *first_insn = nullptr;
  if (new_prog) {
    first_insn = new_prog->insnsi;
    // addrs[i] is the position where the sequence for classic instruction i starts. It is zeroed
    // so that forward jumps in the first writing pass read a defined, though still wrong, value.
    addrs = static_cast<int *>(kcalloc(static_cast<size_t>(len), sizeof(int), GFP_KERNEL | __GFP_NOWARN));
    if (!addrs)
      return -ENOMEM;
  }
  int new_flen = 0, pass = 0;
  int pos;
  auto emit = [&](const bpf_insn *src, int n) {
    // `pos` advances in both modes, so the counting run and the writing run go through the same
    // code and agree on the length.
    if (new_prog)
      memcpy(first_insn + pos, src, sizeof(bpf_insn) * static_cast<size_t>(n));
    pos += n;
  };
do_pass:
  pos = 0;
  {
    // Classic programs start with A and X at zero, so both are cleared. The context arrives in R1,
    // which calls overwrite, and moves to R6, where the eBPF absolute and indirect packet loads
    // expect it.
    const bpf_insn prologue[3] = {alu64_reg(BPF_XOR, BPF_REG_A, BPF_REG_A),
                                  alu64_reg(BPF_XOR, BPF_REG_X, BPF_REG_X), mov64_reg(BPF_REG_CTX, BPF_REG_1)};
    emit(prologue, 3);
  }
  for (int i = 0; i < len; i++) {
    const sock_filter *fp = &prog[i];
    // Six slots fit the longest sequence, the header-length load into X. `insn` is left on the
    // last used slot, hence the + 1 when the sequence is emitted.
    bpf_insn tmp_insns[6] = {};
    bpf_insn *insn = tmp_insns;
    int target;
    if (addrs)
      addrs[i] = pos;
    // A jump's displacement: from its own place in the sequence to the
    // start of the target's sequence (known from the previous pass).
    auto emit_jump = [&]() -> bool {
      if (target >= len || target < 0)
        return false;
      // Offsets count from the instruction after the jump. If this sequence starts at 3 with a
      // constant load, its jump sits at 4; for a target at 6 the result is 6 - 3 - 1 = 2, less 1
      // for the slot, so 1, and 5 + 1 is 6.
      int off = addrs ? addrs[target] - addrs[i] - 1 : 0;
      off -= static_cast<int>(insn - tmp_insns);
      insn->off = static_cast<s16>(off);
      return true;
    };
    u8 code = static_cast<u8>(fp->code);
    switch (fp->code) {
      case BPF_ALU | BPF_ADD | BPF_X:
      case BPF_ALU | BPF_ADD | BPF_K:
      case BPF_ALU | BPF_SUB | BPF_X:
      case BPF_ALU | BPF_SUB | BPF_K:
      case BPF_ALU | BPF_AND | BPF_X:
      case BPF_ALU | BPF_AND | BPF_K:
      case BPF_ALU | BPF_OR | BPF_X:
      case BPF_ALU | BPF_OR | BPF_K:
      case BPF_ALU | BPF_LSH | BPF_X:
      case BPF_ALU | BPF_LSH | BPF_K:
      case BPF_ALU | BPF_RSH | BPF_X:
      case BPF_ALU | BPF_RSH | BPF_K:
      case BPF_ALU | BPF_XOR | BPF_X:
      case BPF_ALU | BPF_XOR | BPF_K:
      case BPF_ALU | BPF_MUL | BPF_X:
      case BPF_ALU | BPF_MUL | BPF_K:
      case BPF_ALU | BPF_DIV | BPF_X:
      case BPF_ALU | BPF_DIV | BPF_K:
      case BPF_ALU | BPF_MOD | BPF_X:
      case BPF_ALU | BPF_MOD | BPF_K:
      case BPF_ALU | BPF_NEG:
      case BPF_LD | BPF_ABS | BPF_W:
      case BPF_LD | BPF_ABS | BPF_H:
      case BPF_LD | BPF_ABS | BPF_B:
      case BPF_LD | BPF_IND | BPF_W:
      case BPF_LD | BPF_IND | BPF_H:
      case BPF_LD | BPF_IND | BPF_B:
        // An absolute load is first tried as an ancillary one. The rest of this group keeps its
        // opcode, because the classic and eBPF encodings agree here, with A as destination and X
        // as source.
        if (bpf_class(code) == BPF_LD && bpf_mode(code) == BPF_ABS && fp->k >= SKF_AD_OFF &&
            convert_bpf_extensions(fp, &insn))
          break;
        // A 32-bit move of X onto itself clears its upper half before a division.
        if (fp->code == (BPF_ALU | BPF_DIV | BPF_X) || fp->code == (BPF_ALU | BPF_MOD | BPF_X))
          *insn++ = mov32_reg(BPF_REG_X, BPF_REG_X);
        *insn = bpf_raw_insn(code, BPF_REG_A, BPF_REG_X, 0, static_cast<s32>(fp->k));
        break;
      case BPF_JMP | BPF_JA:
        target = i + static_cast<int>(fp->k) + 1;
        insn->code = code;
        if (!emit_jump())
          goto err;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
      case BPF_JMP | BPF_JEQ | BPF_X:
      case BPF_JMP | BPF_JSET | BPF_K:
      case BPF_JMP | BPF_JSET | BPF_X:
      case BPF_JMP | BPF_JGT | BPF_K:
      case BPF_JMP | BPF_JGT | BPF_X:
      case BPF_JMP | BPF_JGE | BPF_K:
      case BPF_JMP | BPF_JGE | BPF_X: {
        u8 src;
        // Jumps compare 64 bits. An immediate of 0xFFFFFFFF would be widened to 0xFFFFFFFFFFFFFFFF
        // and never equal A, whose upper half is zero. A 32-bit move into the temporary clears the
        // upper half, and the comparison then uses the register form.
        if (bpf_src(code) == BPF_K && static_cast<s32>(fp->k) < 0) {
          // Classic constants are not sign-extended, eBPF immediates are.
          *insn++ = mov32_imm(BPF_REG_TMP, static_cast<s32>(fp->k));
          insn->dst_reg = BPF_REG_A;
          insn->src_reg = BPF_REG_TMP;
          src = BPF_X;
        } else {
          insn->dst_reg = BPF_REG_A;
          insn->imm = static_cast<s32>(fp->k);
          src = bpf_src(code);
          insn->src_reg = src == BPF_X ? BPF_REG_X : 0;
        }
        u8 op = bpf_op(code);
        // eBPF jumps have one target and otherwise fall through, so a false branch to the next
        // instruction needs a single jump.
        if (fp->jf == 0) {
          insn->code = BPF_JMP | op | src;
          target = i + fp->jt + 1;
          if (!emit_jump())
            goto err;
          break;
        }
        // When the true branch is the next instruction, the opposite test jumps to the false
        // target: "greater" becomes "less or equal". Bit test has no opposite opcode, so it takes
        // the two-jump form below.
        if (fp->jt == 0 && op != BPF_JSET) {
          u8 inverted = op == BPF_JEQ ? BPF_JNE : op == BPF_JGT ? BPF_JLE : BPF_JLT;
          insn->code = BPF_JMP | inverted | src;
          target = i + fp->jf + 1;
          if (!emit_jump())
            goto err;
          break;
        }
        // With neither branch next in line, a conditional jump to the true target is followed by
        // an unconditional one to the false target. The second sits one slot later, which
        // emit_jump subtracts.
        target = i + fp->jt + 1;
        insn->code = BPF_JMP | op | src;
        if (!emit_jump())
          goto err;
        insn++;
        insn->code = BPF_JMP | BPF_JA;
        target = i + fp->jf + 1;
        if (!emit_jump())
          goto err;
        break;
      }
      // Loads four times the low nibble of a packet byte into X, as for an IPv4 header length:
      // 0x45 gives 5, then 20. The packet load writes its result to A, so A is parked in the
      // temporary and put back at the end.
      case BPF_LDX | BPF_MSH | BPF_B:
        *insn++ = mov64_reg(BPF_REG_TMP, BPF_REG_A);
        *insn++ = bpf_raw_insn(BPF_LD | BPF_ABS | BPF_B, BPF_REG_A, 0, 0, static_cast<s32>(fp->k));
        *insn++ = alu32_imm(BPF_AND, BPF_REG_A, 0xf);
        *insn++ = alu32_imm(BPF_LSH, BPF_REG_A, 2);
        *insn++ = mov64_reg(BPF_REG_X, BPF_REG_A);
        *insn = mov64_reg(BPF_REG_A, BPF_REG_TMP);
        break;
      case BPF_RET | BPF_A:
      case BPF_RET | BPF_K:
        // A is R0, the eBPF return register, so returning A needs just the exit, while a constant
        // is moved there first.
        if ((code & 0x18) == BPF_K)
          *insn++ = mov32_imm(BPF_REG_A, static_cast<s32>(fp->k));
        *insn = exit_insn();
        break;
      case BPF_ST:
      case BPF_STX:
        *insn = stx_mem(BPF_W, BPF_REG_10, code == BPF_ST ? BPF_REG_A : BPF_REG_X, scratch_off(fp->k));
        // Tracks the deepest cell stored, so a store to cell 3 asks for 16 bytes. Counting stores
        // is enough for a checked program, since it cannot load a cell it has not written.
        if (new_prog && new_prog->aux->stack_depth < 4 * (fp->k + 1))
          new_prog->aux->stack_depth = 4 * (fp->k + 1);
        break;
      case BPF_LD | BPF_MEM:
      case BPF_LDX | BPF_MEM:
        *insn = ldx_mem(BPF_W, bpf_class(code) == BPF_LD ? BPF_REG_A : BPF_REG_X, BPF_REG_10, scratch_off(fp->k));
        break;
      case BPF_LD | BPF_IMM:
      case BPF_LDX | BPF_IMM:
        *insn = mov32_imm(bpf_class(code) == BPF_LD ? BPF_REG_A : BPF_REG_X, static_cast<s32>(fp->k));
        break;
      case BPF_MISC | BPF_TAX:
        *insn = mov64_reg(BPF_REG_X, BPF_REG_A);
        break;
      case BPF_MISC | BPF_TXA:
        *insn = mov64_reg(BPF_REG_A, BPF_REG_X);
        break;
      case BPF_LD | BPF_W | BPF_LEN:
      case BPF_LDX | BPF_W | BPF_LEN: {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
        constexpr s16 len_off = static_cast<s16>(__builtin_offsetof(skbuff, len));
#pragma GCC diagnostic pop
        *insn = ldx_mem(BPF_W, bpf_class(code) == BPF_LD ? BPF_REG_A : BPF_REG_X, BPF_REG_CTX, len_off);
        break;
      }
      default:
        goto err;
    }
    emit(tmp_insns, static_cast<int>(insn - tmp_insns) + 1);
  }
  if (!new_prog) {
    *new_len = pos;
    return 0;
  }
  pass++;
  // new_flen starts at 0, so the first writing pass always leads to a second, in which addrs is
  // complete and the forward jumps come out right. Sequence lengths do not depend on
  // displacements, so the second pass ends with the same length.
  if (new_flen != pos) {
    new_flen = pos;
    if (pass > 2)
      goto err;
    goto do_pass;
  }
  kfree(addrs);
  // A mismatch means that the caller's count was wrong and the buffer may have been overrun, so
  // there is no way to go on.
  BUG_ON(*new_len != new_flen);
  return 0;
err:
  kfree(addrs);
  return -EINVAL;
}

// ---- Building, releasing and attaching programs -------------------------------------

namespace {

void bpf_release_orig_filter(bpf_prog *fp) {
  sock_fprog_kern *fprog = fp->orig_prog;
  if (fprog) {
    kfree(fprog->filter);
    kfree(fprog);
    fp->orig_prog = nullptr;
  }
}

// Programs obtained through a descriptor are shared and counted, so just one reference is dropped.
// Others have a single owner and are freed with their saved classic copy.
void __bpf_prog_release(bpf_prog *prog) {
  if (prog->type == BPF_PROG_TYPE_SOCKET_FILTER) {
    bpf_prog_put(prog);
  } else {
    bpf_release_orig_filter(prog);
    bpf_prog_free(prog);
  }
}

// Must run before bpf_migrate_filter, which overwrites insnsi with eBPF; this copy is what
// sk_get_filter later returns. On failure orig_prog is left unset and nothing stays allocated.
int bpf_prog_store_orig_filter(bpf_prog *fp, unsigned int len) {
  auto *fkprog = static_cast<sock_fprog_kern *>(kmalloc(sizeof(sock_fprog_kern), GFP_KERNEL));
  if (!fkprog)
    return -ENOMEM;
  fkprog->len = static_cast<u16>(len);
  fkprog->filter = static_cast<sock_filter *>(kmemdup(fp->insnsi, len * sizeof(sock_filter), GFP_KERNEL | __GFP_NOWARN));
  if (!fkprog->filter) {
    kfree(fkprog);
    return -ENOMEM;
  }
  fp->orig_prog = fkprog;
  return 0;
}

// Turns the checked classic program into eBPF; the program is released on failure.
bpf_prog *bpf_migrate_filter(bpf_prog *fp) {
  int err, new_len;
  unsigned int old_len = fp->len;
  // The classic and converted forms share the insnsi storage, so the conversion needs a separate
  // source to read from while it writes.
  auto *old_prog = static_cast<sock_filter *>(kmemdup(fp->insnsi, old_len * sizeof(sock_filter), GFP_KERNEL | __GFP_NOWARN));
  if (!old_prog) {
    err = -ENOMEM;
    goto out_err;
  }
  err = bpf_convert_filter(old_prog, static_cast<int>(old_len), nullptr, &new_len);
  if (err)
    goto out_err_free;
  {
    bpf_prog *old_fp = fp;
    fp = bpf_prog_realloc(old_fp, bpf_prog_size(static_cast<unsigned int>(new_len)), 0);
    if (!fp) {
      // A failed reallocation leaves the old block in place, so it is restored for the release at
      // the end.
      fp = old_fp;
      err = -ENOMEM;
      goto out_err_free;
    }
  }
  fp->len = static_cast<u32>(new_len);
  err = bpf_convert_filter(old_prog, static_cast<int>(old_len), fp, &new_len);
  if (err)
    goto out_err_free;
  fp = bpf_prog_select_runtime(fp, &err);
  if (err)
    goto out_err_free;
  kfree(old_prog);
  return fp;
out_err_free:
  kfree(old_prog);
out_err:
  __bpf_prog_release(fp);
  return ERR_PTR<bpf_prog>(err);
}

// Takes over `fp`: on failure the program and its saved copy are already released, and the caller
// must not free them. On success the returned pointer replaces the one passed in, which a
// reallocation may have invalidated.
bpf_prog *bpf_prepare_filter(bpf_prog *fp, bpf_aux_classic_check_t trans) {
  fp->bpf_func = nullptr;
  fp->jited = 0;
  int err = bpf_check_classic(bpf_prog_classic(fp), fp->len);
  // The caller's extra check sees the classic instructions, so it must run before the conversion
  // and only on a program that passed the general rules.
  if (!err && trans)
    err = trans(bpf_prog_classic(fp), fp->len);
  if (err) {
    __bpf_prog_release(fp);
    return ERR_PTR<bpf_prog>(err);
  }
  bpf_jit_compile(fp);
  if (!fp->jited)
    fp = bpf_migrate_filter(fp);
  return fp;
}

unsigned int sk_filter_size(const bpf_prog *prog) { return bpf_prog_size(prog->len); }

// The option-memory rule for a filter's size.
bool optmem_allows(const struct sock *sk, unsigned int size) {
  // The first test bounds `size` before it is cast to int and added. The second is strict: with a
  // limit of 20480 and 20000 in use, a filter of 480 bytes is refused and one of 479 fits.
  return size <= static_cast<unsigned int>(sysctl_optmem_max) &&
         atomic_read(&sk->omem_alloc) + static_cast<int>(size) < sysctl_optmem_max;
}

void sk_filter_release_rcu(rcu_head *rcu) {
  sk_filter *fp = container_of(rcu, sk_filter, rcu);
  __bpf_prog_release(fp->prog);
  kfree(fp);
}

// The memory goes only after a grace period, because sk_filter_trim_cap may still be running the
// program under its RCU read guard.
void sk_filter_release(sk_filter *fp) {
  if (atomic_dec_and_test(&fp->refcnt))
    call_rcu(&fp->rcu, sk_filter_release_rcu);
}

// On failure the program still belongs to the caller, who must release it in the way it was
// obtained; on success the socket's filter owns it.
int __sk_attach_prog(bpf_prog *prog, struct sock *sk) {
  auto *fp = static_cast<sk_filter *>(kmalloc(sizeof(sk_filter), GFP_KERNEL));
  if (!fp)
    return -ENOMEM;
  fp->prog = prog;
  if (!optmem_allows(sk, sk_filter_size(prog))) {
    kfree(fp);
    return -ENOMEM;
  }
  // The new filter is charged while the old one still counts, so a replacement needs room for both
  // for a moment. Charge and count are set before the pointer is published, and the old filter is
  // dropped only after it has been replaced.
  atomic_add(static_cast<int>(sk_filter_size(prog)), &sk->omem_alloc);
  atomic_set(&fp->refcnt, 1);
  sk_filter *old = sk->filter;
  rcu_assign_pointer(sk->filter, fp);
  if (old)
    sk_filter_uncharge(sk, old);
  return 0;
}

bpf_prog *__get_filter(const sock_fprog *fprog, struct sock *sk) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED))
    return ERR_PTR<bpf_prog>(-EPERM);
  if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
    return ERR_PTR<bpf_prog>(-EINVAL);
  // The length was bounded just above, so the product cannot overflow.
  unsigned int fsize = fprog->len * static_cast<unsigned int>(sizeof(sock_filter));
  bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
  if (!prog)
    return ERR_PTR<bpf_prog>(-ENOMEM);
  if (copy_from_user(prog->insnsi, fprog->filter, fsize)) {
    __bpf_prog_free(prog);
    return ERR_PTR<bpf_prog>(-EFAULT);
  }
  prog->len = fprog->len;
  if (bpf_prog_store_orig_filter(prog, fprog->len)) {
    __bpf_prog_free(prog);
    return ERR_PTR<bpf_prog>(-ENOMEM);
  }
  return bpf_prepare_filter(prog, nullptr);
}

}  // namespace

int bpf_prog_create(bpf_prog **pfp, const sock_fprog_kern *fprog) {
  if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
    return -EINVAL;
  bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
  if (!fp)
    return -ENOMEM;
  memcpy(fp->insnsi, fprog->filter, fprog->len * sizeof(sock_filter));
  fp->len = fprog->len;
  fp->orig_prog = nullptr;
  fp = bpf_prepare_filter(fp, nullptr);
  if (IS_ERR(fp))
    return PTR_ERR<int>(fp);
  *pfp = fp;
  return 0;
}

// The length is tested before allocation and copy. `*pfp` is written on success alone, and the
// caller then owns the program and ends it with bpf_prog_destroy.
int bpf_prog_create_from_user(bpf_prog **pfp, const sock_fprog *fprog, bpf_aux_classic_check_t trans, bool save_orig) {
  if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
    return -EINVAL;
  bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
  if (!fp)
    return -ENOMEM;
  if (copy_from_user(fp->insnsi, fprog->filter, fprog->len * sizeof(sock_filter))) {
    __bpf_prog_free(fp);
    return -EFAULT;
  }
  fp->len = fprog->len;
  fp->orig_prog = nullptr;
  if (save_orig && bpf_prog_store_orig_filter(fp, fprog->len)) {
    __bpf_prog_free(fp);
    return -ENOMEM;
  }
  fp = bpf_prepare_filter(fp, trans);
  if (IS_ERR(fp))
    return PTR_ERR<int>(fp);
  *pfp = fp;
  return 0;
}

void bpf_prog_destroy(bpf_prog *fp) { __bpf_prog_release(fp); }

bool sk_filter_charge(struct sock *sk, sk_filter *fp) {
  // A count of zero means that the filter is already on its way to being freed, so it must not be
  // revived. The reference is taken before the size is read, and given back if the socket has no
  // room.
  if (!atomic_inc_not_zero(&fp->refcnt))
    return false;
  unsigned int size = sk_filter_size(fp->prog);
  if (!optmem_allows(sk, size)) {
    sk_filter_release(fp);
    return false;
  }
  atomic_add(static_cast<int>(size), &sk->omem_alloc);
  return true;
}

void sk_filter_uncharge(struct sock *sk, sk_filter *fp) {
  // The size comes from the program, so it is read while the reference is still held. It matches
  // the amount charged as long as the program's length does not change while attached.
  atomic_sub(static_cast<int>(sk_filter_size(fp->prog)), &sk->omem_alloc);
  sk_filter_release(fp);
}

int sk_attach_filter(const sock_fprog *fprog, struct sock *sk) {
  bpf_prog *prog = __get_filter(fprog, sk);
  if (IS_ERR(prog))
    return PTR_ERR<int>(prog);
  int err = __sk_attach_prog(prog, sk);
  if (err < 0)
    __bpf_prog_release(prog);
  return err;
}

int sk_attach_bpf(u32 ufd, struct sock *sk) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED))
    return -EPERM;
  bpf_prog *prog = bpf_prog_get_type(ufd, BPF_PROG_TYPE_SOCKET_FILTER);
  if (IS_ERR(prog))
    return PTR_ERR<int>(prog);
  int err = __sk_attach_prog(prog, sk);
  if (err < 0)
    bpf_prog_put(prog);
  return err;
}

// In a lookup table already (bound): its node is on a hash chain.
bool sk_hashed(const sock *sk) { return !hlist_unhashed(&sk->node); }

namespace {
int __reuseport_attach_prog(bpf_prog *prog, struct sock *sk) {
  // Only the size limit applies here: nothing is added to the socket's option memory, so nothing
  // is taken back when the program is replaced.
  if (sk_filter_size(prog) > static_cast<unsigned int>(sysctl_optmem_max))
    return -ENOMEM;
  // A socket not yet in a lookup table but marked for port sharing gets its group now, so the
  // program can be set before binding. One already hashed must have a group, otherwise the call
  // fails with -EINVAL.
  if (!sk_hashed(sk) && sk->reuseport) {
    int err = reuseport_alloc(sk);
    if (err)
      return err;
  } else if (!sk->reuseport_cb) {
    return -EINVAL;
  }
  // The group takes the new program and hands back the previous one, which is released according
  // to its kind.
  bpf_prog *old = reuseport_attach_prog(sk, prog);
  if (old)
    __bpf_prog_release(old);
  return 0;
}
}  // namespace

int sk_reuseport_attach_filter(const sock_fprog *fprog, struct sock *sk) {
  bpf_prog *prog = __get_filter(fprog, sk);
  if (IS_ERR(prog))
    return PTR_ERR<int>(prog);
  int err = __reuseport_attach_prog(prog, sk);
  if (err)
    __bpf_prog_release(prog);
  return err;
}

int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED))
    return -EPERM;
  bpf_prog *prog = bpf_prog_get_type(ufd, BPF_PROG_TYPE_SOCKET_FILTER);
  if (IS_ERR(prog))
    return PTR_ERR<int>(prog);
  int err = __reuseport_attach_prog(prog, sk);
  if (err)
    bpf_prog_put(prog);
  return err;
}

int sk_detach_filter(struct sock *sk) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED))
    return -EPERM;
  sk_filter *filter = sk->filter;
  if (!filter)
    return -ENOENT;
  rcu_assign_pointer(sk->filter, nullptr);
  sk_filter_uncharge(sk, filter);
  return 0;
}

int sk_get_filter(struct sock *sk, sock_filter __user *ubuf, unsigned int len) {
  // Held to the end, so that an attach or detach under the same lock cannot free the saved program
  // during the copy.
  sock_lock_guard owner(sk);
  int ret = 0;
  sk_filter *filter = sk->filter;
  if (filter) {
    sock_fprog_kern *fprog = filter->prog->orig_prog;
    if (!fprog) {
      // A program loaded through a descriptor has no classic form.
      ret = -EACCES;
    } else if (!len) {
      ret = fprog->len;
    } else if (len < fprog->len) {
      ret = -EINVAL;
    } else if (copy_to_user(ubuf, fprog->filter, fprog->len * sizeof(sock_filter))) {
      ret = -EFAULT;
    } else {
      ret = fprog->len;
    }
  }
  return ret;
}

unsigned int bpf_prog_run_save_cb(const bpf_prog *prog, skbuff *skb) {
  // Programs may use 20 bytes of the control block (its `cb` words).
  u8 *cb_data = qdisc_skb_cb_of(skb)->data;
  u8 cb_saved[sizeof(qdisc_skb_cb::data)];
  // The control block belongs to whichever layer holds the packet. A program that uses it starts
  // from zeroes and so does not see that layer's bytes, which are put back afterwards.
  if (prog->cb_access) {
    memcpy(cb_saved, cb_data, sizeof(cb_saved));
    memset(cb_data, 0, sizeof(cb_saved));
  }
  unsigned int res = bpf_prog_run(prog, skb);
  if (prog->cb_access)
    memcpy(cb_data, cb_saved, sizeof(cb_saved));
  return res;
}

int sk_filter_trim_cap(struct sock *sk, skbuff *skb, unsigned int cap) {
  // Packets drawn from the emergency memory reserves are kept for sockets flagged to help free
  // memory; any other socket refuses them before its filter runs.
  if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))
    return -ENOMEM;
  int err = 0;
  rcu_read_guard rcu;
  sk_filter *filter = rcu_dereference(sk->filter);
  if (filter) {
    struct sock *save_sk = skb->sk;
    // The program sees the receiving socket as the packet's owner while it runs; the former value
    // is restored before the verdict is acted on.
    skb->sk = sk;
    unsigned int pkt_len = bpf_prog_run_save_cb(filter->prog, skb);
    skb->sk = save_sk;
    if (!pkt_len)
      err = -EPERM;
    else
      err = pskb_trim(skb, pkt_len > cap ? pkt_len : cap);
  }
  return err;
}

}  // namespace zavik
