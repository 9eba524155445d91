// Program contexts: which loads and stores each program type may make on its
// context record, the rewriting of each allowed access into accesses to the
// kernel objects behind it, and the prologue that makes a packet private
// before a program writes into it.
#include <net/filter_helpers.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zavik/bpf_verifier.h>
#include <zavik/netdevice.h>

namespace zavik {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// ---- Instruction builders ----------------------------------------------------------

constexpr u8 PTR_SIZE = sizeof(void *) == 8 ? BPF_DW : BPF_W;

constexpr bpf_insn ldx(u8 size, u8 dst, u8 src, size_t off) {
  return bpf_raw_insn(BPF_LDX | size | BPF_MEM, dst, src, static_cast<s16>(off), 0);
}
constexpr bpf_insn stx(u8 size, u8 dst, u8 src, size_t off) {
  return bpf_raw_insn(BPF_STX | size | BPF_MEM, dst, src, static_cast<s16>(off), 0);
}
constexpr bpf_insn alu32_k(u8 op, u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn alu64_k(u8 op, u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn alu64_x(u8 op, u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn jmp_k(u8 op, u8 dst, s32 imm, s16 off) {
  return bpf_raw_insn(BPF_JMP | op | BPF_K, dst, 0, off, imm);
}

#define SKB_OFF(f) __builtin_offsetof(skbuff, f)
#define CTX_OFF(f) static_cast<int>(__builtin_offsetof(__sk_buff, f))

// Packet-context offsets.
constexpr int CB_START = CTX_OFF(cb), CB_END = CTX_OFF(cb) + 20;
constexpr int OFF_DATA = CTX_OFF(data), OFF_DATA_END = CTX_OFF(data_end);
constexpr int OFF_FAMILY = CTX_OFF(family), OFF_REMOTE_IP4 = CTX_OFF(remote_ip4),
              OFF_REMOTE_PORT = CTX_OFF(remote_port);
constexpr int CTX_SIZE = static_cast<int>(sizeof(__sk_buff));

bool in(int off, int start, int end) { return off >= start && off < end; }
bool in_cb(int off) { return in(off, CB_START, CB_END); }
bool in_data(int off) { return in(off, OFF_DATA, OFF_DATA_END + 4); }
// family .. local_port: the packet's socket.
bool in_sock_fields(int off) { return in(off, OFF_FAMILY, CTX_SIZE); }

// The packet type is three bits of the least significant byte of the flag
// word; the clone flag is the top bit of the byte behind `queue_mapping`.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr size_t PKT_TYPE_OFFSET = SKB_OFF(headers_start) + 3;
#else
constexpr size_t PKT_TYPE_OFFSET = SKB_OFF(headers_start);
#endif
constexpr s32 PKT_TYPE_SHIFT = 3, PKT_TYPE_MASK = 7 << PKT_TYPE_SHIFT;
constexpr size_t CLONED_OFFSET = SKB_OFF(queue_mapping) + sizeof(u16);
constexpr s32 CLONED_MASK = 0x80;

constexpr size_t CB_DATA_OFFSET = SKB_OFF(cb) + __builtin_offsetof(qdisc_skb_cb, data);
constexpr size_t TC_CLASSID_OFFSET = SKB_OFF(cb) + __builtin_offsetof(qdisc_skb_cb, tc_classid);
constexpr size_t DATA_END_OFFSET = SKB_OFF(cb) + __builtin_offsetof(bpf_skb_data_end, data_end);

// The word of `sock` that holds `type` (low 16 bits) and `protocol` (the 8
// bits above): the one behind `txhash`.
constexpr size_t SK_TYPE_WORD = __builtin_offsetof(sock, txhash) + sizeof(u32);

// ---- Access rules ----------------------------------------------------------------------

// The rule every packet context shares, after the type's own checks.
bool bpf_skb_is_valid_access(int off, int size, int type, ctx_access_info *info) {
  if (off < 0 || off >= CTX_SIZE || size <= 0 || off % size != 0)
    return false;
  if (in_cb(off))
    return off + size <= CB_END;
  if (in_data(off) || in(off, OFF_REMOTE_IP4, OFF_REMOTE_PORT))
    return size == 4;
  if (type == ACCESS_WRITE)
    return size == 4;
  // A narrower read takes the low-order bytes of the field, which on this
  // big-endian system end where the field ends.
  info->ctx_size = 4;
  return (size == 1 || size == 2 || size == 4) && off % 4 + size == 4;
}

// The packet pointers of the types that may read packet data directly.
void packet_reg_type(int off, ctx_access_info *info) {
  if (off == OFF_DATA)
    info->reg_type = PTR_TO_PACKET;
  else if (off == OFF_DATA_END)
    info->reg_type = PTR_TO_PACKET_END;
}

// Whether off lies in the field at field_off.
bool is_field(int off, int field_off) { return in(off, field_off, field_off + 4); }

}  // namespace

bool sk_filter_is_valid_access(int off, int size, int type, ctx_access_info *info) {
  if (is_field(off, CTX_OFF(tc_classid)) || in_data(off) || in_sock_fields(off))
    return false;
  if (type == ACCESS_WRITE && !in_cb(off))
    return false;
  return bpf_skb_is_valid_access(off, size, type, info);
}

bool tc_cls_act_is_valid_access(int off, int size, int type, ctx_access_info *info) {
  if (in_sock_fields(off))
    return false;
  if (type == ACCESS_WRITE && !is_field(off, CTX_OFF(mark)) && !is_field(off, CTX_OFF(priority)) &&
      !is_field(off, CTX_OFF(tc_index)) && !in_cb(off) && !is_field(off, CTX_OFF(tc_classid)))
    return false;
  packet_reg_type(off, info);
  return bpf_skb_is_valid_access(off, size, type, info);
}

bool lwt_is_valid_access(int off, int size, int type, ctx_access_info *info) {
  if (is_field(off, CTX_OFF(tc_classid)) || in_sock_fields(off))
    return false;
  if (type == ACCESS_WRITE && !is_field(off, CTX_OFF(mark)) && !is_field(off, CTX_OFF(priority)) && !in_cb(off))
    return false;
  packet_reg_type(off, info);
  return bpf_skb_is_valid_access(off, size, type, info);
}

bool sk_skb_is_valid_access(int off, int size, int type, ctx_access_info *info) {
  if (is_field(off, CTX_OFF(mark)) || is_field(off, CTX_OFF(tc_classid)))
    return false;
  if (type == ACCESS_WRITE && !is_field(off, CTX_OFF(priority)) && !is_field(off, CTX_OFF(tc_index)))
    return false;
  packet_reg_type(off, info);
  return bpf_skb_is_valid_access(off, size, type, info);
}

bool xdp_is_valid_access(int off, int size, int type, ctx_access_info *info) {
  if (type == ACCESS_WRITE || size != 4)
    return false;
  if (off == static_cast<int>(__builtin_offsetof(xdp_md, data)))
    info->reg_type = PTR_TO_PACKET;
  else if (off == static_cast<int>(__builtin_offsetof(xdp_md, data_end)))
    info->reg_type = PTR_TO_PACKET_END;
  else
    return false;
  return true;
}

bool sock_filter_is_valid_access(int off, int size, int type, ctx_access_info *) {
  if (off < 0 || off >= static_cast<int>(sizeof(bpf_sock)) || off % 4 != 0 || size != 4)
    return false;
  if (type == ACCESS_WRITE)
    return off == static_cast<int>(__builtin_offsetof(bpf_sock, bound_dev_if)) ||
           off == static_cast<int>(__builtin_offsetof(bpf_sock, mark)) ||
           off == static_cast<int>(__builtin_offsetof(bpf_sock, priority));
  return true;
}

bool sock_ops_is_valid_access(int off, int size, int type, ctx_access_info *) {
  if (off < 0 || off >= static_cast<int>(sizeof(bpf_sock_ops)) || off % 4 != 0 || size != 4)
    return false;
  // op and the reply words may be written.
  if (type == ACCESS_WRITE)
    return off <= static_cast<int>(__builtin_offsetof(bpf_sock_ops, replylong) + 3 * sizeof(u32));
  return true;
}

// ---- Rewriting ---------------------------------------------------------------------------

sk_skb_bpf_cb *sk_skb_bpf_cb_of(skbuff *skb) {
  static_assert(__builtin_offsetof(tcp_seg_cb, h4) + sizeof(sk_skb_bpf_cb) <= sizeof(skbuff::cb),
                "the BPF area fits the transport control block");
  return reinterpret_cast<sk_skb_bpf_cb *>(skb->cb + __builtin_offsetof(tcp_seg_cb, h4));
}

namespace {

constexpr size_t SK_SKB_DATA_END_OFFSET =
    SKB_OFF(cb) + __builtin_offsetof(tcp_seg_cb, h4) + __builtin_offsetof(sk_skb_bpf_cb, data_end);

// A field of the socket behind sk_off in the record at the source
// register: the socket pointer is loaded, and when it is NULL the result
// stays 0.
bpf_insn *sock_field(bpf_insn *insn, const bpf_insn *si, size_t sk_off, u8 size, size_t field_off) {
  *insn++ = ldx(PTR_SIZE, si->dst_reg, si->src_reg, sk_off);
  *insn++ = jmp_k(BPF_JEQ, si->dst_reg, 0, 1);
  *insn++ = ldx(size, si->dst_reg, si->dst_reg, field_off);
  return insn;
}

// The socket fields a packet or socket-operations context shares
// (family .. local_port at ctx_off), read through the socket pointer at
// sk_off; NULL when off is none of them.
bpf_insn *convert_sock_fields(bpf_insn *insn, const bpf_insn *si, int ctx_off, size_t sk_off, u32 *target_size) {
  int off = si->off - ctx_off;
  constexpr int family = 0, remote_ip4 = 4, local_ip4 = 8, remote_ip6 = 12, local_ip6 = 28, remote_port = 44,
                local_port = 48;
  if (off == family) {
    *target_size = 2;
    return sock_field(insn, si, sk_off, BPF_H, __builtin_offsetof(sock, family));
  }
  if (off == remote_ip4 || off == local_ip4) {
    *target_size = 4;
    return sock_field(insn, si, sk_off, BPF_W,
                      off == remote_ip4 ? __builtin_offsetof(sock, daddr) : __builtin_offsetof(sock, rcv_saddr));
  }
  if (in(off, remote_ip6, remote_port)) {
    bool remote = off < local_ip6;
    size_t word = static_cast<size_t>(off - (remote ? remote_ip6 : local_ip6));
    *target_size = 4;
    return sock_field(insn, si, sk_off, BPF_W,
                      (remote ? __builtin_offsetof(sock, v6_daddr) : __builtin_offsetof(sock, v6_rcv_saddr)) + word);
  }
  if (off == remote_port || off == local_port) {
    *target_size = 2;
    return sock_field(insn, si, sk_off, BPF_H,
                      off == remote_port ? __builtin_offsetof(sock, dport) : __builtin_offsetof(sock, num));
  }
  return nullptr;
}

// A load (or, for the writable fields, a store) of a kernel field of
// size bytes at kernel_off from the context register.
bpf_insn *load_or_store(bpf_insn *insn, int type, const bpf_insn *si, u8 size, size_t kernel_off) {
  if (type == ACCESS_WRITE)
    *insn++ = stx(size, si->dst_reg, si->src_reg, kernel_off);
  else
    *insn++ = ldx(size, si->dst_reg, si->src_reg, kernel_off);
  return insn;
}

// The packet-context rewrite; ifindex_checked says whether the device
// pointer may be NULL.
u32 convert_skb_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog, u32 *target_size,
                       bool ifindex_checked, size_t data_end_off) {
  bpf_insn *insn = insn_buf;
  int off = si->off;
  if (in_cb(off)) {
    // The access's own size at the same place in the programs' 20 bytes.
    prog->cb_access = 1;
    size_t kernel_off = CB_DATA_OFFSET + static_cast<size_t>(off - CB_START);
    u8 size = bpf_size(si->code);
    *target_size = size == BPF_B ? 1 : size == BPF_H ? 2 : size == BPF_W ? 4 : 8;
    insn = load_or_store(insn, type, si, size, kernel_off);
    return static_cast<u32>(insn - insn_buf);
  }
  if (off >= OFF_FAMILY) {
    bpf_insn *end = convert_sock_fields(insn, si, OFF_FAMILY, SKB_OFF(sk), target_size);
    return end ? static_cast<u32>(end - insn_buf) : 0;
  }
  switch (off) {
  case CTX_OFF(len):
    *target_size = 4;
    *insn++ = ldx(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(len));
    break;
  case CTX_OFF(pkt_type):
    *target_size = 1;
    *insn++ = ldx(BPF_B, si->dst_reg, si->src_reg, PKT_TYPE_OFFSET);
    *insn++ = alu32_k(BPF_AND, si->dst_reg, PKT_TYPE_MASK);
    *insn++ = alu32_k(BPF_RSH, si->dst_reg, PKT_TYPE_SHIFT);
    break;
  case CTX_OFF(mark):
    *target_size = 4;
    insn = load_or_store(insn, type, si, BPF_W, SKB_OFF(mark));
    break;
  case CTX_OFF(queue_mapping):
    *target_size = 2;
    *insn++ = ldx(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(queue_mapping));
    break;
  case CTX_OFF(protocol):
    *target_size = 2;
    *insn++ = ldx(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(protocol));
    break;
  case CTX_OFF(vlan_present):
    *target_size = 2;
    *insn++ = ldx(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(vlan_tci));
    *insn++ = alu32_k(BPF_RSH, si->dst_reg, 12);
    *insn++ = alu32_k(BPF_AND, si->dst_reg, 1);
    break;
  case CTX_OFF(vlan_tci):
    *target_size = 2;
    *insn++ = ldx(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(vlan_tci));
    *insn++ = alu32_k(BPF_AND, si->dst_reg, static_cast<s32>(0xFFFFEFFF));
    break;
  case CTX_OFF(vlan_proto):
    *target_size = 2;
    *insn++ = ldx(BPF_H, si->dst_reg, si->src_reg, SKB_OFF(vlan_proto));
    break;
  case CTX_OFF(priority):
    *target_size = 4;
    insn = load_or_store(insn, type, si, BPF_W, SKB_OFF(priority));
    break;
  case CTX_OFF(ingress_ifindex):
    *target_size = 4;
    *insn++ = ldx(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(skb_iif));
    break;
  case CTX_OFF(ifindex):
    *target_size = 4;
    *insn++ = ldx(PTR_SIZE, si->dst_reg, si->src_reg, SKB_OFF(dev));
    if (ifindex_checked)
      *insn++ = jmp_k(BPF_JEQ, si->dst_reg, 0, 1);
    *insn++ = ldx(BPF_W, si->dst_reg, si->dst_reg, __builtin_offsetof(net_device, ifindex));
    break;
  case CTX_OFF(tc_index):
    *target_size = 2;
    insn = load_or_store(insn, type, si, BPF_H, SKB_OFF(tc_index));
    break;
  case CTX_OFF(hash):
    *target_size = 4;
    *insn++ = ldx(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(hash));
    break;
  case CTX_OFF(tc_classid):
    *target_size = 2;
    insn = load_or_store(insn, type, si, BPF_H, TC_CLASSID_OFFSET);
    break;
  case CTX_OFF(data):
    *insn++ = ldx(PTR_SIZE, si->dst_reg, si->src_reg, SKB_OFF(data));
    break;
  case CTX_OFF(data_end):
    *insn++ = ldx(PTR_SIZE, si->dst_reg, si->src_reg, data_end_off);
    break;
  case CTX_OFF(napi_id):
    // Identifiers below 2 mean that no NAPI context received the packet.
    *target_size = 4;
    *insn++ = ldx(BPF_W, si->dst_reg, si->src_reg, SKB_OFF(napi_id));
    *insn++ = jmp_k(BPF_JGE, si->dst_reg, 2, 1);
    *insn++ = alu64_k(BPF_MOV, si->dst_reg, 0);
    break;
  default:
    return 0;
  }
  return static_cast<u32>(insn - insn_buf);
}

// The prologue of the types that may write packet data: a cloned packet
// is made private with a pull of length 0 first; when that fails the
// program ends with the drop verdict.
int bpf_unclone_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog, s32 drop_verdict) {
  if (!direct_write)
    return 0;
  bpf_insn *insn = insn_buf;
  *insn++ = ldx(BPF_B, BPF_REG_6, BPF_REG_1, CLONED_OFFSET);
  *insn++ = alu32_k(BPF_AND, BPF_REG_6, CLONED_MASK);
  *insn++ = jmp_k(BPF_JEQ, BPF_REG_6, 0, 7);
  *insn++ = alu64_x(BPF_MOV, BPF_REG_6, BPF_REG_1);
  *insn++ = alu64_x(BPF_XOR, BPF_REG_2, BPF_REG_2);
  *insn++ = bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0, 39);  // bpf_skb_pull_data, bound by the verifier
  *insn++ = jmp_k(BPF_JEQ, BPF_REG_0, 0, 2);
  *insn++ = alu32_k(BPF_MOV, BPF_REG_0, drop_verdict);
  *insn++ = bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  *insn++ = alu64_x(BPF_MOV, BPF_REG_1, BPF_REG_6);
  *insn++ = prog->insnsi[0];
  return static_cast<int>(insn - insn_buf);
}

}  // namespace

u32 bpf_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog, u32 *target_size) {
  return convert_skb_access(type, si, insn_buf, prog, target_size, true, DATA_END_OFFSET);
}

// Traffic-control packets always have a device.
u32 tc_cls_act_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                  u32 *target_size) {
  return convert_skb_access(type, si, insn_buf, prog, target_size, false, DATA_END_OFFSET);
}

u32 sk_skb_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog, u32 *target_size) {
  return convert_skb_access(type, si, insn_buf, prog, target_size, true, SK_SKB_DATA_END_OFFSET);
}

u32 xdp_convert_ctx_access(int, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *, u32 *) {
  size_t off = si->off == static_cast<int>(__builtin_offsetof(xdp_md, data)) ? __builtin_offsetof(xdp_buff, data)
                                                                              : __builtin_offsetof(xdp_buff, data_end);
  insn_buf[0] = ldx(PTR_SIZE, si->dst_reg, si->src_reg, off);
  return 1;
}

u32 sock_filter_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *, u32 *target_size) {
  bpf_insn *insn = insn_buf;
  *target_size = 4;
  switch (si->off) {
  case __builtin_offsetof(bpf_sock, bound_dev_if):
    insn = load_or_store(insn, type, si, BPF_W, __builtin_offsetof(sock, bound_dev_if));
    break;
  case __builtin_offsetof(bpf_sock, mark):
    insn = load_or_store(insn, type, si, BPF_W, __builtin_offsetof(sock, mark));
    break;
  case __builtin_offsetof(bpf_sock, priority):
    insn = load_or_store(insn, type, si, BPF_W, __builtin_offsetof(sock, priority));
    break;
  case __builtin_offsetof(bpf_sock, family):
    *target_size = 2;
    *insn++ = ldx(BPF_H, si->dst_reg, si->src_reg, __builtin_offsetof(sock, family));
    break;
  case __builtin_offsetof(bpf_sock, type):
    *insn++ = ldx(BPF_W, si->dst_reg, si->src_reg, SK_TYPE_WORD);
    *insn++ = alu32_k(BPF_AND, si->dst_reg, 0xFFFF);
    break;
  case __builtin_offsetof(bpf_sock, protocol):
    *insn++ = ldx(BPF_W, si->dst_reg, si->src_reg, SK_TYPE_WORD);
    *insn++ = alu32_k(BPF_AND, si->dst_reg, 0xFF0000);
    *insn++ = alu32_k(BPF_RSH, si->dst_reg, 16);
    break;
  default:
    return 0;
  }
  return static_cast<u32>(insn - insn_buf);
}

u32 sock_ops_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *, u32 *target_size) {
  bpf_insn *insn = insn_buf;
  constexpr int family_off = static_cast<int>(__builtin_offsetof(bpf_sock_ops, family));
  if (si->off < family_off) {
    // op and the reply words lie behind the socket pointer in the record.
    *target_size = 4;
    insn = load_or_store(insn, type, si, BPF_W,
                         __builtin_offsetof(bpf_sock_ops_kern, op) + static_cast<size_t>(si->off));
    return static_cast<u32>(insn - insn_buf);
  }
  bpf_insn *end = convert_sock_fields(insn, si, family_off, __builtin_offsetof(bpf_sock_ops_kern, sk), target_size);
  return end ? static_cast<u32>(end - insn_buf) : 0;
}

int tc_cls_act_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog) {
  return bpf_unclone_prologue(insn_buf, direct_write, prog, 2);  // TC_ACT_SHOT
}

int sk_skb_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog) {
  return bpf_unclone_prologue(insn_buf, direct_write, prog, 0);  // SK_DROP
}

#undef SKB_OFF
#undef CTX_OFF
#pragma GCC diagnostic pop

}  // namespace zavik
