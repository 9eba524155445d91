// The verifier tests' stand-ins: descriptors 0 to 69 name the maps the test
// put in `fd_maps`, the map references are plain counts, the privilege is a
// switch, and the helper that moves packet data is a routine of the test.
#include "verifier_support.h"

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>

namespace zavik {

namespace bpf_verifier_test {

bool privileged = true;
bpf_map *fd_maps[MAX_FDS];

namespace {
file files[MAX_FDS];
}  // namespace

}  // namespace bpf_verifier_test

using namespace bpf_verifier_test;

bool capable(int) { return privileged; }

unsigned long __fdget(unsigned int fd) {
  return fd < MAX_FDS && fd_maps[fd] ? reinterpret_cast<unsigned long>(&files[fd]) : 0;
}

bpf_map *__bpf_map_get(file *f) {
  if (!f)
    return ERR_PTR<bpf_map>(-EBADF);
  bpf_map *map = fd_maps[f - files];
  return map->map_type ? map : ERR_PTR<bpf_map>(-EINVAL);  // type 0 stands for a file that is no map
}

bpf_map *bpf_map_inc(bpf_map *map, bool) {
  if (atomic_inc_return(&map->refcnt) > BPF_MAX_REFCNT) {
    atomic_dec(&map->refcnt);
    return ERR_PTR<bpf_map>(-EBUSY);
  }
  return map;
}

void bpf_map_put(bpf_map *map) { atomic_dec(&map->refcnt); }

// The helpers that move packet data are the test's stand-in routine.
u64 bpf_verifier_test::test_pkt_mover(u64, u64, u64, u64, u64) { return 0; }
bool bpf_helper_changes_pkt_data(bpf_helper_fn func) { return func == bpf_verifier_test::test_pkt_mover; }

}  // namespace zavik
