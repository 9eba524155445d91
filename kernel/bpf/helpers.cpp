// The helpers every program type may offer: map access, time, random
// numbers, the memory node and the current task's identity, with their
// prototypes for the verifier.
#include <zavik/bpf.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/sched.h>
#include <zavik/timekeeping.h>

namespace zavik {

namespace {

void *u64_ptr(u64 v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Map helpers run inside the program's RCU read-side section.
u64 bpf_map_lookup_elem(u64 r1, u64 r2, u64, u64, u64) {
  auto *map = static_cast<bpf_map *>(u64_ptr(r1));
  return static_cast<u64>(reinterpret_cast<uintptr_t>(map->ops->map_lookup_elem(map, u64_ptr(r2))));
}

u64 bpf_map_update_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64) {
  auto *map = static_cast<bpf_map *>(u64_ptr(r1));
  return static_cast<u64>(static_cast<s64>(map->ops->map_update_elem(map, u64_ptr(r2), u64_ptr(r3), r4)));
}

u64 bpf_map_delete_elem(u64 r1, u64 r2, u64, u64, u64) {
  auto *map = static_cast<bpf_map *>(u64_ptr(r1));
  return static_cast<u64>(static_cast<s64>(map->ops->map_delete_elem(map, u64_ptr(r2))));
}

u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64) { return ktime_get_mono_fast_ns(); }

u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64) {
  task_struct *task = current;
  if (!task)
    return static_cast<u64>(static_cast<s64>(-EINVAL));
  const cred *c = current_cred();
  return (static_cast<u64>(c->gid) << 32) | c->uid;
}

}  // namespace

const helper_proto bpf_map_lookup_elem_proto = {
    .func = bpf_map_lookup_elem,
    .pkt_access = true,
    .ret_type = RET_MAP_VALUE_OR_NULL,
    .arg1_type = ARG_MAP_PTR,
    .arg2_type = ARG_MAP_KEY,
    .arg3_type = ARG_NONE,
    .arg4_type = ARG_NONE,
    .arg5_type = ARG_NONE,
};

const helper_proto bpf_map_update_elem_proto = {
    .func = bpf_map_update_elem,
    .pkt_access = true,
    .ret_type = RET_SCALAR,
    .arg1_type = ARG_MAP_PTR,
    .arg2_type = ARG_MAP_KEY,
    .arg3_type = ARG_MAP_VALUE,
    .arg4_type = ARG_ANY,
    .arg5_type = ARG_NONE,
};

const helper_proto bpf_map_delete_elem_proto = {
    .func = bpf_map_delete_elem,
    .pkt_access = true,
    .ret_type = RET_SCALAR,
    .arg1_type = ARG_MAP_PTR,
    .arg2_type = ARG_MAP_KEY,
    .arg3_type = ARG_NONE,
    .arg4_type = ARG_NONE,
    .arg5_type = ARG_NONE,
};

const helper_proto bpf_ktime_get_ns_proto = {
    .func = bpf_ktime_get_ns,
    .pkt_access = false,
    .ret_type = RET_SCALAR,
    .arg1_type = ARG_NONE,
    .arg2_type = ARG_NONE,
    .arg3_type = ARG_NONE,
    .arg4_type = ARG_NONE,
    .arg5_type = ARG_NONE,
};

const helper_proto bpf_get_prandom_u32_proto = {
    .func = bpf_user_rnd_u32,
    .pkt_access = false,
    .ret_type = RET_SCALAR,
    .arg1_type = ARG_NONE,
    .arg2_type = ARG_NONE,
    .arg3_type = ARG_NONE,
    .arg4_type = ARG_NONE,
    .arg5_type = ARG_NONE,
};

// The verifier turns this call into the tail-call instruction: no routine.
const helper_proto bpf_tail_call_proto = {
    .func = nullptr,
    .pkt_access = false,
    .ret_type = RET_NONE,
    .arg1_type = ARG_CTX,
    .arg2_type = ARG_MAP_PTR,
    .arg3_type = ARG_ANY,
    .arg4_type = ARG_NONE,
    .arg5_type = ARG_NONE,
};

const helper_proto bpf_get_current_uid_gid_proto = {
    .func = bpf_get_current_uid_gid,
    .pkt_access = false,
    .ret_type = RET_SCALAR,
    .arg1_type = ARG_NONE,
    .arg2_type = ARG_NONE,
    .arg3_type = ARG_NONE,
    .arg4_type = ARG_NONE,
    .arg5_type = ARG_NONE,
};

const helper_proto bpf_get_numa_node_id_proto = {
    .func = bpf_get_numa_node_id,
    .pkt_access = false,
    .ret_type = RET_SCALAR,
    .arg1_type = ARG_NONE,
    .arg2_type = ARG_NONE,
    .arg3_type = ARG_NONE,
    .arg4_type = ARG_NONE,
    .arg5_type = ARG_NONE,
};

const helper_proto *bpf_get_trace_printk_proto() { return nullptr; }

u64 bpf_event_output(bpf_map *, u64, void *, u64, void *, u64, bpf_ctx_copy_t) {
  return static_cast<u64>(static_cast<s64>(-ENOTSUPP));
}

}  // namespace zavik
