// The map tests' fixture and the services of the system call the map types
// reach (descriptors do not exist here).
#include "support.h"

#include <host/alloc.h>
#include <host/services.h>
#include <stdlib.h>
#include <string.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/rcupdate.h>
#include <zavik/workqueue.h>

namespace zavik {

// Ignores which capability is asked about and reads the switch at call time, so a test can change
// the answer between two calls.
bool capable(int) { return bpf_test::privileged; }

// No descriptor names a program here.
bpf_prog *bpf_prog_get(u32) { return ERR_PTR<bpf_prog>(-EBADF); }

namespace bpf_test {

bool privileged = true;

namespace {
const cred *saved_cred;
signal_struct *saved_signal;
}  // namespace

void MapTest::SetUp() {
  privileged = true;
  saved_cred = current->cred;
  saved_signal = current->signal;
  // Zeroed, so every limit other than the RLIMIT_MEMLOCK pair set below is 0.
  signal_ = static_cast<signal_struct *>(calloc(1, sizeof(signal_struct)));
  signal_->rlim[RLIMIT_MEMLOCK].rlim_cur = ~0u;
  signal_->rlim[RLIMIT_MEMLOCK].rlim_max = ~0u;
  cred_.user = &user_;
  current->cred = &cred_;
  current->signal = signal_;
  // Taken after signal_ is allocated and compared before it is freed, so that block cannot upset
  // the balance.
  live_ = host::kmalloc_live();
}

void MapTest::TearDown() {
  // Waits for pending call_rcu callbacks; blocks they have yet to free would otherwise count as
  // leaks.
  rcu_barrier();
  EXPECT_EQ(host::kmalloc_live(), live_) << "kmalloc blocks leaked";
  current->cred = saved_cred;
  // Must come before the free, or the task would be left pointing at freed memory.
  current->signal = saved_signal;
  free(signal_);
}

bpf_map *MapTest::create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags, int *err) {
  bpf_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.create.map_type = type;
  attr.create.key_size = key_size;
  attr.create.value_size = value_size;
  attr.create.max_entries = max_entries;
  attr.create.map_flags = flags;
  const bpf_map_ops *ops = nullptr;
  switch (type) {
    case BPF_MAP_TYPE_HASH: ops = &htab_ops; break;
    case BPF_MAP_TYPE_PERCPU_HASH: ops = &htab_percpu_ops; break;
    case BPF_MAP_TYPE_LRU_HASH: ops = &htab_lru_ops; break;
    case BPF_MAP_TYPE_LRU_PERCPU_HASH: ops = &htab_lru_percpu_ops; break;
    case BPF_MAP_TYPE_ARRAY: ops = &array_ops; break;
    case BPF_MAP_TYPE_PERCPU_ARRAY: ops = &percpu_array_ops; break;
    case BPF_MAP_TYPE_LPM_TRIE: ops = &trie_map_ops; break;
    // Returns without writing *err, unlike a refusal by map_alloc.
    default: ADD_FAILURE() << "no such type in the tests: " << type; return nullptr;
  }
  bpf_map *map = ops->map_alloc(&attr);
  if (IS_ERR(map)) {
    // Passing err makes a refusal an expected result, handed back as a negative errno; without it,
    // a refusal fails the test.
    if (err)
      *err = PTR_ERR<int>(map);
    else
      ADD_FAILURE() << "create failed: " << PTR_ERR<int>(map);
    return nullptr;
  }
  if (err)
    *err = 0;
  // destroy() finds map_free through this pointer.
  map->ops = ops;
  return map;
}

void MapTest::destroy(bpf_map *map) {
  // Null is accepted, so the result of a refused create() can be passed straight in.
  if (map)
    map->ops->map_free(map);
}

}  // namespace bpf_test

}  // namespace zavik
