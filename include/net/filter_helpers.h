// Packet programs: the helper sets of the program types and the helpers'
// prototype records (net/core/filter_proto.cpp), the context layouts the
// programs are compiled against and their rewriting onto the kernel
// objects (net/core/filter_ctx.cpp), and the packet data helpers
// (net/core/filter_pkt.cpp).
#pragma once

#include <zavik/bpf.h>
#include <zavik/filter.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

namespace zavik {

struct sock;
struct net_device;

// ---- Program types ---------------------------------------------------------------

inline constexpr u32 BPF_PROG_TYPE_SOCKET_FILTER = 1, BPF_PROG_TYPE_SCHED_CLS = 3, BPF_PROG_TYPE_SCHED_ACT = 4,
                     BPF_PROG_TYPE_XDP = 6, BPF_PROG_TYPE_CGROUP_SKB = 8, BPF_PROG_TYPE_CGROUP_SOCK = 9,
                     BPF_PROG_TYPE_LWT_IN = 10, BPF_PROG_TYPE_LWT_OUT = 11, BPF_PROG_TYPE_LWT_XMIT = 12,
                     BPF_PROG_TYPE_SOCK_OPS = 13, BPF_PROG_TYPE_SK_SKB = 14;
inline constexpr u32 BPF_PROG_TYPE_MAX = 14;

// The operation record of each program type (NULL: none).
const bpf_verifier_ops *bpf_prog_type_ops(u32 type);

extern const bpf_verifier_ops sk_filter_prog_ops, tc_cls_act_prog_ops, xdp_prog_ops, cg_skb_prog_ops,
    cg_sock_prog_ops, lwt_inout_prog_ops, lwt_xmit_prog_ops, sock_ops_prog_ops, sk_skb_prog_ops;

// ---- Contexts ----------------------------------------------------------------------

// What packet programs see (types 1, 3, 4, 8, 10, 11, 12, 14): 140 bytes.
struct __sk_buff {
  u32 len;
  u32 pkt_type;
  u32 mark;
  u32 queue_mapping;
  u32 protocol;
  u32 vlan_present;
  u32 vlan_tci;
  u32 vlan_proto;
  u32 priority;
  u32 ingress_ifindex;
  u32 ifindex;
  u32 tc_index;
  u32 cb[5];
  u32 hash;
  u32 tc_classid;
  u32 data;
  u32 data_end;
  u32 napi_id;
  u32 family;
  u32 remote_ip4;
  u32 local_ip4;
  u32 remote_ip6[4];
  u32 local_ip6[4];
  u32 remote_port;
  u32 local_port;
};
static_assert(sizeof(__sk_buff) == 140, "the packet context is 140 bytes");

// What XDP programs see.
struct xdp_md {
  u32 data;
  u32 data_end;
};

// What cgroup socket programs see.
struct bpf_sock {
  u32 bound_dev_if;
  u32 family;
  u32 type;
  u32 protocol;
  u32 mark;
  u32 priority;
};

// What socket-operations programs see: 72 bytes.
struct bpf_sock_ops {
  u32 op;
  union {
    u32 reply;
    u32 replylong[4];
  };
  u32 family;
  u32 remote_ip4;
  u32 local_ip4;
  u32 remote_ip6[4];
  u32 local_ip6[4];
  u32 remote_port;
  u32 local_port;
};
static_assert(sizeof(bpf_sock_ops) == 72, "the socket-operations context is 72 bytes");

// The frame behind an XDP program's context.
struct xdp_buff {
  void *data;
  void *data_end;
  void *data_hard_start;
};

// The record behind a socket-operations program's context.
struct bpf_sock_ops_kern {
  sock *sk;
  u32 op;
  union {
    u32 reply;
    u32 replylong[4];
  };
};

// The packet's control block while traffic control or a packet program
// holds it: the queueing length, the class, the 20 bytes programs may use,
// and behind them the end of the linear data the context's `data_end`
// reads.
struct qdisc_skb_cb {
  unsigned int pkt_len;
  u16 slave_dev_queue_mapping;
  u16 tc_classid;
  u8 data[20];
};
struct bpf_skb_data_end {
  qdisc_skb_cb qdisc_cb;
  void *data_end;
};
static_assert(sizeof(bpf_skb_data_end) <= sizeof(skbuff::cb), "the data end fits the control block");

inline qdisc_skb_cb *qdisc_skb_cb_of(const skbuff *skb) {
  return reinterpret_cast<qdisc_skb_cb *>(const_cast<char *>(skb->cb));
}

// Sets the data end a packet program reads; hooks call it before they run
// one, and the helpers that move data after they did.
inline void bpf_compute_data_end(skbuff *skb) {
  reinterpret_cast<bpf_skb_data_end *>(skb->cb)->data_end = skb->data + skb_headlen(skb);
}

// The BPF area of the transport control block while a socket-map parser
// holds the packet: the socket-map redirect words and the data end its
// programs read. It overlays the receive-side part TCP no longer uses.
struct sk_skb_bpf_cb {
  u32 key;
  u32 flags;
  bpf_map *map;
  void *data_end;
};
sk_skb_bpf_cb *sk_skb_bpf_cb_of(skbuff *skb);

// ---- Helper records ------------------------------------------------------------------

// A network helper's record: every one returns a scalar.
constexpr helper_proto net_helper_proto(bpf_helper_fn func, bool pkt_access, u32 arg1 = ARG_NONE,
                                        u32 arg2 = ARG_NONE, u32 arg3 = ARG_NONE, u32 arg4 = ARG_NONE,
                                        u32 arg5 = ARG_NONE) {
  helper_proto p{func, pkt_access, RET_SCALAR, arg1, arg2, arg3, arg4, arg5};
  return p;
}

// The processor-number records: the base one and the generic one.
extern const helper_proto bpf_get_raw_smp_processor_id_proto, bpf_get_smp_processor_id_proto;

// The packet data helpers (filter_pkt.cpp).
extern const helper_proto bpf_skb_store_bytes_proto, bpf_skb_load_bytes_proto, bpf_l3_csum_replace_proto,
    bpf_l4_csum_replace_proto, bpf_csum_diff_proto, bpf_csum_update_proto, bpf_skb_pull_data_proto,
    bpf_skb_change_tail_proto, bpf_skb_change_head_proto, bpf_skb_adjust_room_proto, bpf_skb_change_proto_proto,
    bpf_skb_change_type_proto, bpf_skb_vlan_push_proto, bpf_skb_vlan_pop_proto, bpf_get_hash_recalc_proto,
    bpf_set_hash_invalid_proto, bpf_set_hash_proto;

// Redirection, event output, tunnel metadata and socket helpers, defined
// beside their routines.
extern const helper_proto bpf_clone_redirect_proto, bpf_redirect_proto, bpf_xdp_redirect_proto,
    bpf_xdp_redirect_map_proto, bpf_sk_redirect_map_proto, bpf_skb_event_output_proto, bpf_xdp_event_output_proto,
    bpf_xdp_adjust_head_proto, bpf_get_cgroup_classid_proto, bpf_get_route_realm_proto, bpf_skb_under_cgroup_proto,
    bpf_skb_get_tunnel_key_proto, bpf_skb_set_tunnel_key_proto, bpf_skb_get_tunnel_opt_proto,
    bpf_skb_set_tunnel_opt_proto, bpf_get_socket_cookie_proto, bpf_get_socket_uid_proto, bpf_setsockopt_proto;

// Allocates the shared transmit metadata record the tunnel-setting helpers
// attach, the first time it is asked for; false when it cannot be had.
bool bpf_skb_tunnel_md_ready();

// The helper sets.
const helper_proto *sk_filter_func_proto(int func_id);
const helper_proto *sock_filter_func_proto(int func_id);
const helper_proto *xdp_func_proto(int func_id);
const helper_proto *lwt_inout_func_proto(int func_id);
const helper_proto *lwt_xmit_func_proto(int func_id);
const helper_proto *tc_cls_act_func_proto(int func_id);
const helper_proto *sock_ops_func_proto(int func_id);
const helper_proto *sk_skb_func_proto(int func_id);

// ---- Context access ------------------------------------------------------------------

bool sk_filter_is_valid_access(int off, int size, int type, ctx_access_info *info);
bool tc_cls_act_is_valid_access(int off, int size, int type, ctx_access_info *info);
bool lwt_is_valid_access(int off, int size, int type, ctx_access_info *info);
bool sk_skb_is_valid_access(int off, int size, int type, ctx_access_info *info);
bool xdp_is_valid_access(int off, int size, int type, ctx_access_info *info);
bool sock_filter_is_valid_access(int off, int size, int type, ctx_access_info *info);
bool sock_ops_is_valid_access(int off, int size, int type, ctx_access_info *info);

u32 bpf_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog, u32 *target_size);
u32 tc_cls_act_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                  u32 *target_size);
u32 sk_skb_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog, u32 *target_size);
u32 xdp_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog, u32 *target_size);
u32 sock_filter_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                   u32 *target_size);
u32 sock_ops_convert_ctx_access(int type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                u32 *target_size);

int tc_cls_act_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog);
int sk_skb_prologue(bpf_insn *insn_buf, bool direct_write, const bpf_prog *prog);

// The test-run entries of the packet and XDP types.
int bpf_prog_test_run_skb(bpf_prog *prog, const void *kattr, void *uattr);
int bpf_prog_test_run_xdp(bpf_prog *prog, const void *kattr, void *uattr);

// ---- Packet data helpers ---------------------------------------------------------------

u64 bpf_skb_load_bytes(u64 skb, u64 offset, u64 to, u64 len, u64);
u64 bpf_skb_store_bytes(u64 skb, u64 offset, u64 from, u64 len, u64 flags);
u64 bpf_l3_csum_replace(u64 skb, u64 offset, u64 from, u64 to, u64 flags);
u64 bpf_l4_csum_replace(u64 skb, u64 offset, u64 from, u64 to, u64 flags);
u64 bpf_csum_diff(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed);
u64 bpf_csum_update(u64 skb, u64 csum, u64, u64, u64);
u64 bpf_skb_pull_data(u64 skb, u64 len, u64, u64, u64);
u64 bpf_skb_change_tail(u64 skb, u64 new_len, u64 flags, u64, u64);
u64 bpf_skb_change_head(u64 skb, u64 head_room, u64 flags, u64, u64);
u64 bpf_skb_adjust_room(u64 skb, u64 len_diff, u64 mode, u64 flags, u64);
u64 bpf_skb_change_proto(u64 skb, u64 proto, u64 flags, u64, u64);
u64 bpf_skb_change_type(u64 skb, u64 pkt_type, u64, u64, u64);
u64 bpf_skb_vlan_push(u64 skb, u64 vlan_proto, u64 vlan_tci, u64, u64);
u64 bpf_skb_vlan_pop(u64 skb, u64, u64, u64, u64);
u64 bpf_get_hash_recalc(u64 skb, u64, u64, u64, u64);
u64 bpf_set_hash_invalid(u64 skb, u64, u64, u64, u64);
u64 bpf_set_hash(u64 skb, u64 hash, u64, u64, u64);

// The copy routine of event output: bytes of the packet from off, the
// number not copied (0 or len).
unsigned long bpf_skb_copy(void *dst, const void *skb, unsigned long off, unsigned long len);

// Whether the packet is at traffic-control ingress, where the link-layer
// header has been pulled already (set by the classifier hook).
bool skb_at_tc_ingress(const skbuff *skb);

// The helpers' flag bits.
inline constexpr u64 BPF_F_RECOMPUTE_CSUM = 1, BPF_F_INVALIDATE_HASH = 2;
inline constexpr u64 BPF_F_HDR_FIELD_MASK = 0xf, BPF_F_PSEUDO_HDR = 0x10, BPF_F_MARK_MANGLED_0 = 0x20,
                     BPF_F_MARK_ENFORCE = 0x40;
inline constexpr u32 BPF_ADJ_ROOM_NET = 0;

}  // namespace zavik
