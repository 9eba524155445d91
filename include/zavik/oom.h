// The out-of-memory killer's entry point and lock, for callers outside the
// page allocator (SysRq's forced kill).
#pragma once

#include <zavik/mutex.h>
#include <zavik/types.h>

namespace zavik {

struct zonelist;
struct mem_cgroup;

struct oom_control {
  zonelist *zonelist_;
  const unsigned long *nodemask;
  mem_cgroup *memcg;
  unsigned int gfp_mask;
  int order;  // -1: a forced request
};

// Serialises OOM kills.
extern mutex oom_lock;
// The single node's zone list.
zonelist *oom_zonelist();
// With oom_lock held: true when a task was chosen.
bool out_of_memory(oom_control *oc);

}  // namespace zavik
