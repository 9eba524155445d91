// The per-processor caches of swap slots: allocation takes slots from a
// batch of 64 fetched at once, and freed slots gather in a return array of
// 64 that goes back to the areas in one pass. The caches work only while
// more than 320 slots are free and stop below 128.
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/vmalloc.h>

#include "swap_internal.h"

namespace zavik {

namespace {

// The gap between the two limits is hysteresis: with 200 slots free check_cache_active leaves the
// caches as they are, on or off, so small swings in free space do not drain and refill them over
// and over.
constexpr long THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE = 5 * SWAP_SLOTS_CACHE_SIZE;
constexpr long THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE = 2 * SWAP_SLOTS_CACHE_SIZE;

// The slots still to hand out are slots[cur] to slots[cur + nr - 1]: after a full batch of 64 and
// three allocations, cur is 3 and nr is 61. The return array fills from index 0, with n_ret as its
// count and next free index.
struct swap_slots_cache {
  bool lock_initialized;
  mutex alloc_lock;  // protects slots, nr and cur
  swp_entry_t *slots;
  int nr;
  int cur;
  swp_entry_t *slots_ret;  // changed with interrupts masked
  int n_ret;
};

swap_slots_cache the_cache;  // the one processor's
bool swap_slot_cache_enabled;
bool swap_slot_cache_initialized;
bool swap_slot_cache_active;
DEFINE_MUTEX(swap_slots_cache_mutex);
DEFINE_MUTEX(swap_slots_cache_enable_mutex);

constexpr unsigned SLOTS_CACHE = 0x1;
constexpr unsigned SLOTS_CACHE_RET = 0x2;

// The two halves have different guards: alloc_lock, which can sleep, for the allocation batch, and
// masked interrupts for the return array.
void drain_slots_cache_cpu(swap_slots_cache *cache, unsigned type, bool free_slots) {
  if ((type & SLOTS_CACHE) && cache->slots && cache->nr) {
    mutex_lock(&cache->alloc_lock);
    // Only the unused rest of the batch goes back. With cur 3 and nr 61 that is entries 3 to 63;
    // the first three already belong to callers of get_swap_page.
    swapcache_free_entries(cache->slots + cache->cur, cache->nr);
    cache->cur = 0;
    cache->nr = 0;
    if (free_slots && cache->slots) {
      kvfree(cache->slots);
      cache->slots = nullptr;
    }
    mutex_unlock(&cache->alloc_lock);
  }
  if ((type & SLOTS_CACHE_RET) && cache->slots_ret) {
    // The array is detached while interrupts are masked and released after they are restored,
    // because kvfree may sleep. If nothing was detached the pointer is null and kvfree does
    // nothing.
    swp_entry_t *slots = nullptr;
    {
      irq_save_guard guard;
      swapcache_free_entries(cache->slots_ret, cache->n_ret);
      cache->n_ret = 0;
      if (free_slots && cache->slots_ret) {
        slots = cache->slots_ret;
        cache->slots_ret = nullptr;
      }
    }
    kvfree(slots);
  }
}

void __drain_swap_slots_cache(unsigned type) { drain_slots_cache_cpu(&the_cache, type, false); }

void deactivate_swap_slots_cache() {
  mutex_lock(&swap_slots_cache_mutex);
  // Cleared before the drain, so that refill_swap_slots_cache and free_swap_slot put no new slots
  // into the arrays being emptied.
  swap_slot_cache_active = false;
  __drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
  mutex_unlock(&swap_slots_cache_mutex);
}

void reactivate_swap_slots_cache() {
  mutex_lock(&swap_slots_cache_mutex);
  swap_slot_cache_active = true;
  mutex_unlock(&swap_slots_cache_mutex);
}

int alloc_swap_slot_cache(unsigned int) {
  // Both arrays are allocated before swap_slots_cache_mutex is taken. A GFP_KERNEL allocation can
  // enter reclaim, which reaches get_swap_page and through check_cache_active may want the same
  // mutex.
  auto *slots = static_cast<swp_entry_t *>(kvmalloc_node(sizeof(swp_entry_t) * SWAP_SLOTS_CACHE_SIZE, GFP_KERNEL | __GFP_ZERO, 0));
  if (!slots)
    return -ENOMEM;
  auto *slots_ret = static_cast<swp_entry_t *>(kvmalloc_node(sizeof(swp_entry_t) * SWAP_SLOTS_CACHE_SIZE, GFP_KERNEL | __GFP_ZERO, 0));
  if (!slots_ret) {
    kvfree(slots);
    return -ENOMEM;
  }
  mutex_lock(&swap_slots_cache_mutex);
  swap_slots_cache *cache = &the_cache;
  if (cache->slots || cache->slots_ret) {
    // Set up already (the state ran before): keep what is there.
    mutex_unlock(&swap_slots_cache_mutex);
    kvfree(slots);
    kvfree(slots_ret);
    return 0;
  }
  // The mutex is initialised once and outlives the arrays, since this callback can run again after
  // free_slot_cache.
  if (!cache->lock_initialized) {
    mutex_init(&cache->alloc_lock);
    cache->lock_initialized = true;
  }
  // The counts are reset before the pointers are stored, because a non-null pointer is what tells
  // get_swap_page and free_swap_slot that an array can be used.
  cache->nr = 0;
  cache->cur = 0;
  cache->n_ret = 0;
  cache->slots = slots;
  cache->slots_ret = slots_ret;
  mutex_unlock(&swap_slots_cache_mutex);
  return 0;
}

int free_slot_cache(unsigned int) {
  mutex_lock(&swap_slots_cache_mutex);
  drain_slots_cache_cpu(&the_cache, SLOTS_CACHE | SLOTS_CACHE_RET, true);
  mutex_unlock(&swap_slots_cache_mutex);
  return 0;
}

// Whether the caches may be used now; switches them on above 320 free
// slots and off (draining them) below 128.
bool check_cache_active() {
  if (!swap_slot_cache_enabled || !swap_slot_cache_initialized)
    return false;
  long pages = get_nr_swap_pages();
  if (!swap_slot_cache_active) {
    if (pages > THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE)
      reactivate_swap_slots_cache();
    return swap_slot_cache_active;
  }
  if (pages < THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE)
    deactivate_swap_slots_cache();
  // The flag is read again because the call above may just have cleared it; the caller then gets
  // false and allocates directly.
  return swap_slot_cache_active;
}

// Call with alloc_lock held. Returns how many slots were fetched, possibly fewer than 64; 0 sends
// get_swap_page to the direct path.
int refill_swap_slots_cache(swap_slots_cache *cache) {
  if (!swap_slot_cache_active || !swap_slot_cache_enabled || cache->nr)
    return 0;
  cache->cur = 0;
  if (swap_slot_cache_active)
    cache->nr = get_swap_pages(SWAP_SLOTS_CACHE_SIZE, 1, cache->slots);
  return cache->nr;
}

}  // namespace

bool swap_slot_cache_enabled_now() { return swap_slot_cache_enabled; }

void drain_swap_slots_caches() { __drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET); }

int enable_swap_slots_cache() {
  mutex_lock(&swap_slots_cache_enable_mutex);
  if (!swap_slot_cache_initialized) {
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", alloc_swap_slot_cache, free_slot_cache);
    // On failure the initialized flag stays false, so the caches remain unused, a later call tries
    // the setup again, and this one still returns 0.
    if (WARN_ONCE(ret < 0, "Cache allocation failed (%s), operating without swap slots cache.\n",
                  "enable_swap_slots_cache"))
      goto out_unlock;
    swap_slot_cache_initialized = true;
  }
  swap_slot_cache_enabled = has_usable_swap();
out_unlock:
  mutex_unlock(&swap_slots_cache_enable_mutex);
  return 0;
}

// Returns with swap_slots_cache_enable_mutex held, which keeps enable_swap_slots_cache out until
// reenable_swap_slots_cache_unlock releases it. The two calls must be paired.
void disable_swap_slots_cache_lock() {
  mutex_lock(&swap_slots_cache_enable_mutex);
  swap_slot_cache_enabled = false;
  if (swap_slot_cache_initialized)
    __drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
}

void reenable_swap_slots_cache_unlock() {
  // Asked afresh, since the usable swap may have changed while the caches were disabled.
  swap_slot_cache_enabled = has_usable_swap();
  mutex_unlock(&swap_slots_cache_enable_mutex);
}

void free_swap_slot(swp_entry_t entry) {
  swap_slots_cache *cache = &the_cache;
  if (swap_slot_cache_enabled && swap_slot_cache_initialized && swap_slot_cache_active && cache->slots_ret) {
    irq_save_guard guard;
    // The caches may have been switched off meanwhile.
    if (cache->slots_ret && swap_slot_cache_active) {
      // A full array is flushed by the next free, not by the one that fills it: the 65th slot
      // sends back 64 and is then stored at index 0.
      if (cache->n_ret >= SWAP_SLOTS_CACHE_SIZE) {
        swapcache_free_entries(cache->slots_ret, cache->n_ret);
        cache->n_ret = 0;
      }
      cache->slots_ret[cache->n_ret++] = entry;
      return;
    }
  }
  swapcache_free_entries(&entry, 1);
}

swp_entry_t get_swap_page(page *) {
  swp_entry_t entry = {0};
  swap_slots_cache *cache = &the_cache;
  if (check_cache_active() && cache->slots) {
    mutex_lock(&cache->alloc_lock);
    // Looked at again under the lock, since free_slot_cache may have detached the array after the
    // first test.
    if (cache->slots) {
    repeat:
      if (cache->nr) {
        entry = cache->slots[cache->cur];
        cache->slots[cache->cur++].val = 0;
        cache->nr--;
      } else if (refill_swap_slots_cache(cache)) {
        goto repeat;
      }
    }
    mutex_unlock(&cache->alloc_lock);
    // A zero value means that the cache gave nothing, so one slot is asked for directly.
    // add_to_swap reads a zero result as no swap space.
    if (entry.val)
      return entry;
  }
  get_swap_pages(1, 1, &entry);
  return entry;
}

}  // namespace zavik
