// The helper sets of the network program types: each type's selector maps
// a helper number to its prototype record, or to nothing, which makes the
// verifier refuse the call. Also the program types' operation records.
#include <net/filter_helpers.h>
#include <zavik/bpf_verifier.h>
#include <zavik/capability.h>
#include <zavik/filter.h>

namespace zavik {

namespace {

// The helper numbers user space compiles against.
enum : int {
  // The values are fixed because compiled programs carry them, so an entry may be added but not
  // renumbered. Numbers with no entry here, such as 4 or 14, match no table below, and set_proto
  // answers null for them.
  FN_map_lookup_elem = 1,
  FN_map_update_elem = 2,
  FN_map_delete_elem = 3,
  FN_ktime_get_ns = 5,
  FN_trace_printk = 6,
  FN_get_prandom_u32 = 7,
  FN_get_smp_processor_id = 8,
  FN_skb_store_bytes = 9,
  FN_l3_csum_replace = 10,
  FN_l4_csum_replace = 11,
  FN_tail_call = 12,
  FN_clone_redirect = 13,
  FN_get_current_uid_gid = 15,
  FN_get_cgroup_classid = 17,
  FN_skb_vlan_push = 18,
  FN_skb_vlan_pop = 19,
  FN_skb_get_tunnel_key = 20,
  FN_skb_set_tunnel_key = 21,
  FN_redirect = 23,
  FN_get_route_realm = 24,
  FN_perf_event_output = 25,
  FN_skb_load_bytes = 26,
  FN_csum_diff = 28,
  FN_skb_get_tunnel_opt = 29,
  FN_skb_set_tunnel_opt = 30,
  FN_skb_change_proto = 31,
  FN_skb_change_type = 32,
  FN_skb_under_cgroup = 33,
  FN_get_hash_recalc = 34,
  FN_skb_change_tail = 38,
  FN_skb_pull_data = 39,
  FN_csum_update = 40,
  FN_set_hash_invalid = 41,
  FN_get_numa_node_id = 42,
  FN_skb_change_head = 43,
  FN_xdp_adjust_head = 44,
  FN_get_socket_cookie = 46,
  FN_get_socket_uid = 47,
  FN_set_hash = 48,
  FN_setsockopt = 49,
  FN_skb_adjust_room = 50,
  FN_redirect_map = 51,
  FN_sk_redirect_map = 52,
  FN_sock_map_update = 53,
};

// One processor: its number is always 0.
u64 bpf_get_raw_cpu_id(u64, u64, u64, u64, u64) { return 0; }
// Gives the same answer as bpf_get_raw_cpu_id. The two routines stay separate so that each has its
// own prototype record, and a set picks one of them through its table.
u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64) { return 0; }

// There is no socket map: the update helper has no routine, which the
// verifier's call binding refuses.
const helper_proto bpf_sock_map_update_proto = {};

// One helper a set offers. A tunnel-setting helper needs the shared
// transmit metadata record, and is refused while it cannot be had.
struct proto_entry {
  // The number is compared for equality in set_proto, so the order of entries matters only if one
  // table lists a number twice; the earlier entry would then win.
  int func_id;
  // Holds the address of a record, not its contents. That lets the tables be compile-time
  // constants even though some records are defined further down or in other files.
  const helper_proto *proto;
  // False unless an entry says otherwise. The two entries that set it are the helpers writing a
  // tunnel key or tunnel options; the matching readers do not need the shared record and leave it
  // false.
  bool tunnel_md = false;
};

// A program type's own helpers, and the set it extends: a number this set
// does not list is asked of that one.
struct proto_set {
  // Borrowed pointer: the table must outlive the set, which holds here because each table is a
  // namespace-scope constant.
  const proto_entry *entries;
  size_t count;
  // Null ends the chain. A base has to be declared before the set that names it, so the chains
  // cannot form a loop.
  const proto_set *base;
};

// The length comes from the array's type, so adding or removing a table row needs no count to be
// kept in step.
template <size_t N>
constexpr proto_set proto_set_of(const proto_entry (&entries)[N], const proto_set *base) {
  return {entries, N, base};
}

// The helpers every network type offers.
constexpr proto_entry base_protos[] = {
    {FN_map_lookup_elem, &bpf_map_lookup_elem_proto},
    {FN_map_update_elem, &bpf_map_update_elem_proto},
    {FN_map_delete_elem, &bpf_map_delete_elem_proto},
    {FN_ktime_get_ns, &bpf_ktime_get_ns_proto},
    {FN_get_prandom_u32, &bpf_get_prandom_u32_proto},
    {FN_get_smp_processor_id, &bpf_get_raw_smp_processor_id_proto},
    {FN_tail_call, &bpf_tail_call_proto},
    {FN_get_numa_node_id, &bpf_get_numa_node_id_proto},
};
// The root of the chains: its null base is what stops the walk in set_proto.
constexpr proto_set base_set = proto_set_of(base_protos, nullptr);

// Small additions for socket filters. The control-group packet type uses this set too, through the
// same selector, so a helper added here becomes available to both types.
constexpr proto_entry sk_filter_protos[] = {
    {FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
    {FN_get_socket_cookie, &bpf_get_socket_cookie_proto},
    {FN_get_socket_uid, &bpf_get_socket_uid_proto},
};
constexpr proto_set sk_filter_set = proto_set_of(sk_filter_protos, &base_set);

// Has no packet helpers at all: just the base set and the current user and group ids.
constexpr proto_entry sock_filter_protos[] = {
    {FN_get_current_uid_gid, &bpf_get_current_uid_gid_proto},
};
constexpr proto_set sock_filter_set = proto_set_of(sock_filter_protos, &base_set);

// Some numbers mean a different routine here than in the packet sets: 23 selects bpf_xdp_redirect
// instead of bpf_redirect, and 25 the event output that reads an XDP frame. Number 8 overrides the
// base set's record, because this table is searched first.
constexpr proto_entry xdp_protos[] = {
    {FN_get_smp_processor_id, &bpf_get_smp_processor_id_proto},
    {FN_redirect, &bpf_xdp_redirect_proto},
    {FN_perf_event_output, &bpf_xdp_event_output_proto},
    {FN_xdp_adjust_head, &bpf_xdp_adjust_head_proto},
    {FN_redirect_map, &bpf_xdp_redirect_map_proto},
};
constexpr proto_set xdp_set = proto_set_of(xdp_protos, &base_set);

// Reading a packet on a tunnel's way in or out.
constexpr proto_entry lwt_inout_protos[] = {
    {FN_get_smp_processor_id, &bpf_get_smp_processor_id_proto},
    {FN_get_cgroup_classid, &bpf_get_cgroup_classid_proto},
    {FN_get_route_realm, &bpf_get_route_realm_proto},
    {FN_perf_event_output, &bpf_skb_event_output_proto},
    {FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
    {FN_csum_diff, &bpf_csum_diff_proto},
    {FN_skb_under_cgroup, &bpf_skb_under_cgroup_proto},
    {FN_get_hash_recalc, &bpf_get_hash_recalc_proto},
    {FN_skb_pull_data, &bpf_skb_pull_data_proto},
};
constexpr proto_set lwt_inout_set = proto_set_of(lwt_inout_protos, &base_set);

// Rewriting, tunnelling and redirecting a packet: what tunnel transmit and
// the traffic-control classifier both add to the reading set.
constexpr proto_entry rewrite_protos[] = {
    {FN_skb_store_bytes, &bpf_skb_store_bytes_proto},
    {FN_l3_csum_replace, &bpf_l3_csum_replace_proto},
    {FN_l4_csum_replace, &bpf_l4_csum_replace_proto},
    {FN_clone_redirect, &bpf_clone_redirect_proto},
    {FN_skb_get_tunnel_key, &bpf_skb_get_tunnel_key_proto},
    {FN_skb_set_tunnel_key, &bpf_skb_set_tunnel_key_proto, true},
    {FN_skb_set_tunnel_opt, &bpf_skb_set_tunnel_opt_proto, true},
    {FN_redirect, &bpf_redirect_proto},
    {FN_skb_get_tunnel_opt, &bpf_skb_get_tunnel_opt_proto},
    {FN_skb_change_tail, &bpf_skb_change_tail_proto},
    {FN_csum_update, &bpf_csum_update_proto},
    {FN_set_hash_invalid, &bpf_set_hash_invalid_proto},
};
constexpr proto_set rewrite_set = proto_set_of(rewrite_protos, &lwt_inout_set);

// The one helper that tunnel transmit has and the traffic-control classifier lacks. A helper meant
// for both belongs in the rewrite table instead.
constexpr proto_entry lwt_xmit_protos[] = {
    {FN_skb_change_head, &bpf_skb_change_head_proto},
};
constexpr proto_set lwt_xmit_set = proto_set_of(lwt_xmit_protos, &rewrite_set);

// The chain from here is the longest: this table, the rewrite set, the reading set, then the base
// set. Asking for number 1 misses three times and is answered by bpf_map_lookup_elem_proto in the
// last.
constexpr proto_entry tc_cls_act_protos[] = {
    {FN_skb_vlan_push, &bpf_skb_vlan_push_proto},
    {FN_skb_vlan_pop, &bpf_skb_vlan_pop_proto},
    {FN_skb_change_proto, &bpf_skb_change_proto_proto},
    {FN_skb_change_type, &bpf_skb_change_type_proto},
    {FN_get_socket_cookie, &bpf_get_socket_cookie_proto},
    {FN_get_socket_uid, &bpf_get_socket_uid_proto},
    {FN_set_hash, &bpf_set_hash_proto},
    {FN_skb_adjust_room, &bpf_skb_adjust_room_proto},
};
constexpr proto_set tc_cls_act_set = proto_set_of(tc_cls_act_protos, &rewrite_set);

// For number 53 the selector returns a pointer that is not null, to an empty record. A caller must
// therefore look at the record's routine as well as at the pointer.
constexpr proto_entry sock_ops_protos[] = {
    {FN_setsockopt, &bpf_setsockopt_proto},
    {FN_sock_map_update, &bpf_sock_map_update_proto},
};
constexpr proto_set sock_ops_set = proto_set_of(sock_ops_protos, &base_set);

// Extends the base set directly rather than the rewrite set, so packet helpers shared with the
// classifier are listed again. A change to the rewrite table does not reach this type.
constexpr proto_entry sk_skb_protos[] = {
    {FN_skb_store_bytes, &bpf_skb_store_bytes_proto},
    {FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
    {FN_skb_change_tail, &bpf_skb_change_tail_proto},
    {FN_skb_pull_data, &bpf_skb_pull_data_proto},
    {FN_skb_change_head, &bpf_skb_change_head_proto},
    {FN_get_socket_cookie, &bpf_get_socket_cookie_proto},
    {FN_get_socket_uid, &bpf_get_socket_uid_proto},
    {FN_sk_redirect_map, &bpf_sk_redirect_map_proto},
};
constexpr proto_set sk_skb_set = proto_set_of(sk_skb_protos, &base_set);

// The first set along the chain that lists the number decides. Every chain
// ends in the base set, whose one privileged helper is asked last.
const helper_proto *set_proto(const proto_set *set, int func_id) {
  // A null set would skip the loop and leave just the trace check, so the walk needs no special
  // case at the end of the chain.
  for (; set; set = set->base)
    for (size_t i = 0; i < set->count; i++) {
      const proto_entry &e = set->entries[i];
      // A match ends the search even when the answer is null: a tunnel setter whose record cannot
      // be allocated is not looked for in the base sets. Since the flag is tested first,
      // bpf_skb_tunnel_md_ready, which may allocate, runs just for flagged entries.
      if (e.func_id == func_id)
        return e.tunnel_md && !bpf_skb_tunnel_md_ready() ? nullptr : e.proto;
    }
  // Formatted trace output is for administrators, and has no record here.
  if (func_id == FN_trace_printk && capable(CAP_SYS_ADMIN))
    return bpf_get_trace_printk_proto();
  // Reached by unknown numbers, by helpers that belong to other program types, and by trace output
  // asked for without the administrator capability.
  return nullptr;
}

}  // namespace

// The base set's record for number 8. Neither processor-number routine takes arguments, so no
// argument kinds follow the flag.
const helper_proto bpf_get_raw_smp_processor_id_proto = net_helper_proto(bpf_get_raw_cpu_id, false);
const helper_proto bpf_get_smp_processor_id_proto = net_helper_proto(bpf_get_smp_processor_id, false);

// The selectors differ just in the set they start from. They have external linkage and a common
// signature so that the operation records below can hold them.
const helper_proto *sk_filter_func_proto(int func_id) { return set_proto(&sk_filter_set, func_id); }
const helper_proto *sock_filter_func_proto(int func_id) { return set_proto(&sock_filter_set, func_id); }
const helper_proto *xdp_func_proto(int func_id) { return set_proto(&xdp_set, func_id); }
const helper_proto *lwt_inout_func_proto(int func_id) { return set_proto(&lwt_inout_set, func_id); }
const helper_proto *lwt_xmit_func_proto(int func_id) { return set_proto(&lwt_xmit_set, func_id); }
const helper_proto *tc_cls_act_func_proto(int func_id) { return set_proto(&tc_cls_act_set, func_id); }
const helper_proto *sock_ops_func_proto(int func_id) { return set_proto(&sock_ops_set, func_id); }
const helper_proto *sk_skb_func_proto(int func_id) { return set_proto(&sk_skb_set, func_id); }

// ---- Operation records ------------------------------------------------------------

const bpf_verifier_ops sk_filter_prog_ops = {sk_filter_func_proto, sk_filter_is_valid_access, nullptr,
                                             bpf_convert_ctx_access, nullptr};
// The five slots are, in order, the helper selector, the context access check, the prologue
// generator, the context access conversion and the test run. A null slot means the type supplies
// none.
const bpf_verifier_ops tc_cls_act_prog_ops = {tc_cls_act_func_proto, tc_cls_act_is_valid_access, tc_cls_act_prologue,
                                              tc_cls_act_convert_ctx_access, bpf_prog_test_run_skb};
const bpf_verifier_ops xdp_prog_ops = {xdp_func_proto, xdp_is_valid_access, nullptr, xdp_convert_ctx_access,
                                       bpf_prog_test_run_xdp};
// Equal to the socket filter record except that it also offers a test run.
const bpf_verifier_ops cg_skb_prog_ops = {sk_filter_func_proto, sk_filter_is_valid_access, nullptr,
                                          bpf_convert_ctx_access, bpf_prog_test_run_skb};
const bpf_verifier_ops cg_sock_prog_ops = {sock_filter_func_proto, sock_filter_is_valid_access, nullptr,
                                           sock_filter_convert_ctx_access, nullptr};
const bpf_verifier_ops lwt_inout_prog_ops = {lwt_inout_func_proto, lwt_is_valid_access, nullptr,
                                             bpf_convert_ctx_access, bpf_prog_test_run_skb};
// Shares its access check with the inbound and outbound tunnel types, but takes the classifier's
// prologue.
const bpf_verifier_ops lwt_xmit_prog_ops = {lwt_xmit_func_proto, lwt_is_valid_access, tc_cls_act_prologue,
                                            bpf_convert_ctx_access, bpf_prog_test_run_skb};
const bpf_verifier_ops sock_ops_prog_ops = {sock_ops_func_proto, sock_ops_is_valid_access, nullptr,
                                            sock_ops_convert_ctx_access, nullptr};
const bpf_verifier_ops sk_skb_prog_ops = {sk_skb_func_proto, sk_skb_is_valid_access, sk_skb_prologue,
                                          sk_skb_convert_ctx_access, nullptr};

// Maps a program type to its record. Types that behave alike share one: classifier and action, and
// tunnel input and output. The records are constants with static lifetime, so the pointer stays
// valid.
const bpf_verifier_ops *bpf_prog_type_ops(u32 type) {
  switch (type) {
  case BPF_PROG_TYPE_SOCKET_FILTER:
    return &sk_filter_prog_ops;
  case BPF_PROG_TYPE_SCHED_CLS:
  case BPF_PROG_TYPE_SCHED_ACT:
    return &tc_cls_act_prog_ops;
  case BPF_PROG_TYPE_XDP:
    return &xdp_prog_ops;
  case BPF_PROG_TYPE_CGROUP_SKB:
    return &cg_skb_prog_ops;
  case BPF_PROG_TYPE_CGROUP_SOCK:
    return &cg_sock_prog_ops;
  case BPF_PROG_TYPE_LWT_IN:
  case BPF_PROG_TYPE_LWT_OUT:
    return &lwt_inout_prog_ops;
  case BPF_PROG_TYPE_LWT_XMIT:
    return &lwt_xmit_prog_ops;
  case BPF_PROG_TYPE_SOCK_OPS:
    return &sock_ops_prog_ops;
  case BPF_PROG_TYPE_SK_SKB:
    return &sk_skb_prog_ops;
  // Types without a record in this table get null, which the caller has to test before using the
  // result.
  default:
    return nullptr;
  }
}

}  // namespace zavik
