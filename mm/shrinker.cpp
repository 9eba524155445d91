// Shrinkers: registration and the shrink loop that reclaim and the cache
// dropping sysctl run, with scan work a shrinker could not do carried over
// to its next call.
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/memblock.h>
#include <zavik/printk.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/shrinker.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Pages a round of reclaim scans when its caller scanned none.
constexpr unsigned long SWAP_CLUSTER_MAX = 32;

LIST_HEAD(shrinker_list);
rw_semaphore shrinker_rwsem = __RWSEM_INITIALIZER(shrinker_rwsem);

bool rwsem_is_contended(rw_semaphore *sem) { return !list_empty(&sem->wait_list); }

// The deferred counts are taken and added with interrupts masked, so that
// concurrent reclaimers split the carried-over work instead of repeating it.
long take_deferred(long *count) {
  irq_save_guard guard;
  long nr = *count;
  *count = 0;
  return nr;
}

void add_deferred(long *count, long nr) {
  irq_save_guard guard;
  *count += nr;
}

unsigned long do_shrink_slab(shrink_control *sc, shrinker *s, unsigned long nr_scanned,
                             unsigned long nr_eligible) {
  long batch = s->batch ? s->batch : SHRINK_BATCH;
  long freeable = static_cast<long>(s->count_objects(s, sc));
  if (freeable == 0)
    return 0;
  unsigned long freed = 0;
  long scanned = 0;
  int nid = sc->nid;

  long nr = take_deferred(&s->nr_deferred[nid]);
  // 64-bit quotients through the library: the target has no division helper.
  u64 delta = div_u64(4ull * nr_scanned, static_cast<u32>(s->seeks));
  delta *= static_cast<u64>(freeable);
  delta = div64_u64(delta, static_cast<u64>(nr_eligible) + 1);
  long total_scan = nr + static_cast<long>(delta);
  long next_deferred;
  if (total_scan < 0) {
    printk(KERN_ERR "vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n",
           reinterpret_cast<void *>(s->scan_objects), total_scan);
    total_scan = freeable;
    next_deferred = nr;
  } else {
    next_deferred = total_scan;
  }
  // A backlog left by callers that could not scan does not empty a cache at
  // once when the new pressure is light.
  if (delta < static_cast<u64>(freeable / 4))
    total_scan = min(total_scan, freeable / 2);
  total_scan = min(total_scan, freeable * 2);

  // A cache smaller than a batch is still scanned in full.
  while (total_scan >= batch || total_scan >= freeable) {
    unsigned long nr_to_scan = static_cast<unsigned long>(min(batch, total_scan));
    sc->nr_to_scan = nr_to_scan;
    sc->nr_scanned = nr_to_scan;
    unsigned long ret = s->scan_objects(s, sc);
    if (ret == SHRINK_STOP)
      break;
    freed += ret;
    total_scan -= static_cast<long>(sc->nr_scanned);
    scanned += static_cast<long>(sc->nr_scanned);
    cond_resched();
  }

  next_deferred = next_deferred > scanned ? next_deferred - scanned : 0;
  if (next_deferred > 0)
    add_deferred(&s->nr_deferred[nid], next_deferred);
  return freed;
}

}  // namespace

int register_shrinker(shrinker *s) {
  size_t n = (s->flags & SHRINKER_NUMA_AWARE) ? MAX_NUMNODES : 1;
  s->nr_deferred = static_cast<long *>(kcalloc(n, sizeof(long), GFP_KERNEL));
  if (!s->nr_deferred)
    return -ENOMEM;
  down_write(&shrinker_rwsem);
  list_add_tail(&s->list, &shrinker_list);
  up_write(&shrinker_rwsem);
  return 0;
}

void unregister_shrinker(shrinker *s) {
  if (!s->nr_deferred)
    return;
  down_write(&shrinker_rwsem);
  list_del(&s->list);
  up_write(&shrinker_rwsem);
  kfree(s->nr_deferred);
  s->nr_deferred = nullptr;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_scanned, unsigned long nr_eligible) {
  if (nr_scanned == 0)
    nr_scanned = SWAP_CLUSTER_MAX;
  // A registration in progress: report progress so that callers do not
  // conclude that nothing can be freed.
  if (!down_read_trylock(&shrinker_rwsem))
    return 1;
  unsigned long freed = 0;
  shrinker *s;
  list_for_each_entry(s, &shrinker_list, list) {
    shrink_control sc = {.gfp_mask = gfp_mask, .nr_to_scan = 0, .nr_scanned = 0,
                         .nid = (s->flags & SHRINKER_NUMA_AWARE) ? nid : 0};
    unsigned long ret = do_shrink_slab(&sc, s, nr_scanned, nr_eligible);
    freed += ret;
    if (rwsem_is_contended(&shrinker_rwsem)) {
      freed = freed ? freed : 1;
      break;
    }
  }
  up_read(&shrinker_rwsem);
  cond_resched();
  return freed;
}

void drop_slab_node(int nid) {
  unsigned long freed;
  do {
    freed = shrink_slab(GFP_KERNEL, nid, 1000, 1000);
  } while (freed > 10);
}

void drop_slab() { drop_slab_node(0); }

}  // namespace zavik
