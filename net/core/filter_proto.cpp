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
u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64) { return 0; }

// There is no socket map: the update helper has no routine, which the
// verifier's call binding refuses.
const helper_proto bpf_sock_map_update_proto = {};

// The helpers every network type offers.
const helper_proto *bpf_base_func_proto(int func_id) {
  switch (func_id) {
  case FN_map_lookup_elem:
    return &bpf_map_lookup_elem_proto;
  case FN_map_update_elem:
    return &bpf_map_update_elem_proto;
  case FN_map_delete_elem:
    return &bpf_map_delete_elem_proto;
  case FN_ktime_get_ns:
    return &bpf_ktime_get_ns_proto;
  case FN_get_prandom_u32:
    return &bpf_get_prandom_u32_proto;
  case FN_get_smp_processor_id:
    return &bpf_get_raw_smp_processor_id_proto;
  case FN_tail_call:
    return &bpf_tail_call_proto;
  case FN_get_numa_node_id:
    return &bpf_get_numa_node_id_proto;
  case FN_trace_printk:
    // Formatted trace output is for administrators, and has no record here.
    if (capable(CAP_SYS_ADMIN))
      return bpf_get_trace_printk_proto();
    return nullptr;
  default:
    return nullptr;
  }
}

// The tunnel-setting helpers need the shared transmit metadata record.
const helper_proto *set_tunnel_proto(int func_id) {
  if (!bpf_skb_tunnel_md_ready())
    return nullptr;
  return func_id == FN_skb_set_tunnel_key ? &bpf_skb_set_tunnel_key_proto : &bpf_skb_set_tunnel_opt_proto;
}

}  // namespace

const helper_proto bpf_get_raw_smp_processor_id_proto = net_helper_proto(bpf_get_raw_cpu_id, false);
const helper_proto bpf_get_smp_processor_id_proto = net_helper_proto(bpf_get_smp_processor_id, false);

const helper_proto *sk_filter_func_proto(int func_id) {
  switch (func_id) {
  case FN_skb_load_bytes:
    return &bpf_skb_load_bytes_proto;
  case FN_get_socket_cookie:
    return &bpf_get_socket_cookie_proto;
  case FN_get_socket_uid:
    return &bpf_get_socket_uid_proto;
  default:
    return bpf_base_func_proto(func_id);
  }
}

const helper_proto *sock_filter_func_proto(int func_id) {
  switch (func_id) {
  case FN_get_current_uid_gid:
    return &bpf_get_current_uid_gid_proto;
  default:
    return bpf_base_func_proto(func_id);
  }
}

const helper_proto *xdp_func_proto(int func_id) {
  switch (func_id) {
  case FN_get_smp_processor_id:
    return &bpf_get_smp_processor_id_proto;
  case FN_redirect:
    return &bpf_xdp_redirect_proto;
  case FN_perf_event_output:
    return &bpf_xdp_event_output_proto;
  case FN_xdp_adjust_head:
    return &bpf_xdp_adjust_head_proto;
  case FN_redirect_map:
    return &bpf_xdp_redirect_map_proto;
  default:
    return bpf_base_func_proto(func_id);
  }
}

const helper_proto *lwt_inout_func_proto(int func_id) {
  switch (func_id) {
  case FN_get_smp_processor_id:
    return &bpf_get_smp_processor_id_proto;
  case FN_get_cgroup_classid:
    return &bpf_get_cgroup_classid_proto;
  case FN_get_route_realm:
    return &bpf_get_route_realm_proto;
  case FN_perf_event_output:
    return &bpf_skb_event_output_proto;
  case FN_skb_load_bytes:
    return &bpf_skb_load_bytes_proto;
  case FN_csum_diff:
    return &bpf_csum_diff_proto;
  case FN_skb_under_cgroup:
    return &bpf_skb_under_cgroup_proto;
  case FN_get_hash_recalc:
    return &bpf_get_hash_recalc_proto;
  case FN_skb_pull_data:
    return &bpf_skb_pull_data_proto;
  default:
    return bpf_base_func_proto(func_id);
  }
}

const helper_proto *lwt_xmit_func_proto(int func_id) {
  switch (func_id) {
  case FN_skb_store_bytes:
    return &bpf_skb_store_bytes_proto;
  case FN_l3_csum_replace:
    return &bpf_l3_csum_replace_proto;
  case FN_l4_csum_replace:
    return &bpf_l4_csum_replace_proto;
  case FN_clone_redirect:
    return &bpf_clone_redirect_proto;
  case FN_skb_get_tunnel_key:
    return &bpf_skb_get_tunnel_key_proto;
  case FN_skb_set_tunnel_key:
  case FN_skb_set_tunnel_opt:
    return set_tunnel_proto(func_id);
  case FN_redirect:
    return &bpf_redirect_proto;
  case FN_skb_get_tunnel_opt:
    return &bpf_skb_get_tunnel_opt_proto;
  case FN_skb_change_tail:
    return &bpf_skb_change_tail_proto;
  case FN_csum_update:
    return &bpf_csum_update_proto;
  case FN_set_hash_invalid:
    return &bpf_set_hash_invalid_proto;
  case FN_skb_change_head:
    return &bpf_skb_change_head_proto;
  default:
    return lwt_inout_func_proto(func_id);
  }
}

const helper_proto *tc_cls_act_func_proto(int func_id) {
  switch (func_id) {
  case FN_get_smp_processor_id:
    return &bpf_get_smp_processor_id_proto;
  case FN_skb_store_bytes:
    return &bpf_skb_store_bytes_proto;
  case FN_l3_csum_replace:
    return &bpf_l3_csum_replace_proto;
  case FN_l4_csum_replace:
    return &bpf_l4_csum_replace_proto;
  case FN_clone_redirect:
    return &bpf_clone_redirect_proto;
  case FN_get_cgroup_classid:
    return &bpf_get_cgroup_classid_proto;
  case FN_skb_vlan_push:
    return &bpf_skb_vlan_push_proto;
  case FN_skb_vlan_pop:
    return &bpf_skb_vlan_pop_proto;
  case FN_skb_get_tunnel_key:
    return &bpf_skb_get_tunnel_key_proto;
  case FN_skb_set_tunnel_key:
  case FN_skb_set_tunnel_opt:
    return set_tunnel_proto(func_id);
  case FN_redirect:
    return &bpf_redirect_proto;
  case FN_get_route_realm:
    return &bpf_get_route_realm_proto;
  case FN_perf_event_output:
    return &bpf_skb_event_output_proto;
  case FN_skb_load_bytes:
    return &bpf_skb_load_bytes_proto;
  case FN_csum_diff:
    return &bpf_csum_diff_proto;
  case FN_skb_get_tunnel_opt:
    return &bpf_skb_get_tunnel_opt_proto;
  case FN_skb_change_proto:
    return &bpf_skb_change_proto_proto;
  case FN_skb_change_type:
    return &bpf_skb_change_type_proto;
  case FN_skb_under_cgroup:
    return &bpf_skb_under_cgroup_proto;
  case FN_get_hash_recalc:
    return &bpf_get_hash_recalc_proto;
  case FN_skb_change_tail:
    return &bpf_skb_change_tail_proto;
  case FN_skb_pull_data:
    return &bpf_skb_pull_data_proto;
  case FN_csum_update:
    return &bpf_csum_update_proto;
  case FN_set_hash_invalid:
    return &bpf_set_hash_invalid_proto;
  case FN_get_socket_cookie:
    return &bpf_get_socket_cookie_proto;
  case FN_get_socket_uid:
    return &bpf_get_socket_uid_proto;
  case FN_set_hash:
    return &bpf_set_hash_proto;
  case FN_skb_adjust_room:
    return &bpf_skb_adjust_room_proto;
  default:
    return bpf_base_func_proto(func_id);
  }
}

const helper_proto *sock_ops_func_proto(int func_id) {
  switch (func_id) {
  case FN_setsockopt:
    return &bpf_setsockopt_proto;
  case FN_sock_map_update:
    return &bpf_sock_map_update_proto;
  default:
    return bpf_base_func_proto(func_id);
  }
}

const helper_proto *sk_skb_func_proto(int func_id) {
  switch (func_id) {
  case FN_skb_store_bytes:
    return &bpf_skb_store_bytes_proto;
  case FN_skb_load_bytes:
    return &bpf_skb_load_bytes_proto;
  case FN_skb_change_tail:
    return &bpf_skb_change_tail_proto;
  case FN_skb_pull_data:
    return &bpf_skb_pull_data_proto;
  case FN_skb_change_head:
    return &bpf_skb_change_head_proto;
  case FN_get_socket_cookie:
    return &bpf_get_socket_cookie_proto;
  case FN_get_socket_uid:
    return &bpf_get_socket_uid_proto;
  case FN_sk_redirect_map:
    return &bpf_sk_redirect_map_proto;
  default:
    return bpf_base_func_proto(func_id);
  }
}

// ---- Operation records ------------------------------------------------------------

const bpf_verifier_ops sk_filter_prog_ops = {sk_filter_func_proto, sk_filter_is_valid_access, nullptr,
                                             bpf_convert_ctx_access, nullptr};
const bpf_verifier_ops tc_cls_act_prog_ops = {tc_cls_act_func_proto, tc_cls_act_is_valid_access, tc_cls_act_prologue,
                                              tc_cls_act_convert_ctx_access, bpf_prog_test_run_skb};
const bpf_verifier_ops xdp_prog_ops = {xdp_func_proto, xdp_is_valid_access, nullptr, xdp_convert_ctx_access,
                                       bpf_prog_test_run_xdp};
const bpf_verifier_ops cg_skb_prog_ops = {sk_filter_func_proto, sk_filter_is_valid_access, nullptr,
                                          bpf_convert_ctx_access, bpf_prog_test_run_skb};
const bpf_verifier_ops cg_sock_prog_ops = {sock_filter_func_proto, sock_filter_is_valid_access, nullptr,
                                           sock_filter_convert_ctx_access, nullptr};
const bpf_verifier_ops lwt_inout_prog_ops = {lwt_inout_func_proto, lwt_is_valid_access, nullptr,
                                             bpf_convert_ctx_access, bpf_prog_test_run_skb};
const bpf_verifier_ops lwt_xmit_prog_ops = {lwt_xmit_func_proto, lwt_is_valid_access, tc_cls_act_prologue,
                                            bpf_convert_ctx_access, bpf_prog_test_run_skb};
const bpf_verifier_ops sock_ops_prog_ops = {sock_ops_func_proto, sock_ops_is_valid_access, nullptr,
                                            sock_ops_convert_ctx_access, nullptr};
const bpf_verifier_ops sk_skb_prog_ops = {sk_skb_func_proto, sk_skb_is_valid_access, sk_skb_prologue,
                                          sk_skb_convert_ctx_access, nullptr};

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
  default:
    return nullptr;
  }
}

}  // namespace zavik
