// Neighbour tables: resizable hash tables of entries created on demand under
// a collection policy that bounds their number, periodic ageing, device
// flushes, proxy entries and the delayed proxy queue.
#include <net/neighbour.h>

#include <asm/page.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <net/dst.h>
#include <net/rtnetlink.h>

#include "neighbour_internal.h"

namespace zavik {

// Neighbour entries are created, found, aged and removed here. __neigh_create counts an entry
// first, collects or refuses when the thresholds are passed, and links it into a hash table that
// doubles as it fills. The link holds one reference; code that unlinks an entry sets dead and
// calls neigh_cleanup_and_release, and neigh_destroy later gives back the count, the device and
// the parms and frees the memory after an RCU grace period. Proxy entries live in a table of their
// own, and proxy_timer replays the packets queued for them.
neigh_table *neigh_tables[NEIGH_NR_TABLES];
unsigned long neigh_unres_queued;
unsigned long neigh_unres_limit;
const neigh_netlink_ops *neigh_netlink;

namespace {

constexpr unsigned int PNEIGH_BUCKETS = PNEIGH_HASHMASK + 1;

// The allocations are atomic because growth happens with bottom halves off. A shift of 3 gives 8
// buckets, and the hash_rshift of 29 leaves the top 3 bits of a 32-bit value, 0 to 7.
neigh_hash_table *neigh_hash_alloc(unsigned int shift) {
  auto *ret = static_cast<neigh_hash_table *>(kzalloc(sizeof(neigh_hash_table), GFP_ATOMIC));
  if (!ret)
    return nullptr;
  ret->hash_buckets = static_cast<neighbour **>(kzalloc(sizeof(neighbour *) << shift, GFP_ATOMIC));
  if (!ret->hash_buckets) {
    kfree(ret);
    return nullptr;
  }
  ret->hash_shift = shift;
  ret->hash_rshift = 32 - shift;
  for (u32 &rnd : ret->hash_rnd)
    rnd = get_random_u32() | 1;  // an odd multiplier keeps every bit of the key
  return ret;
}

void neigh_hash_free_rcu(rcu_head *head) {
  auto *nht = container_of(head, neigh_hash_table, rcu);
  kfree(nht->hash_buckets);
  kfree(nht);
}

// Moves the entries to a new bucket array and publishes it. The old array is freed after a grace
// period, since RCU readers may still be walking from it. The caller keeps bottom halves off and
// must read tbl->nht again afterwards.
void neigh_hash_grow(neigh_table *tbl, unsigned int new_shift) {
  tbl->stats->hash_grows++;
  neigh_hash_table *old = tbl->nht;
  neigh_hash_table *nht = neigh_hash_alloc(new_shift);
  if (!nht)
    return;  // keep the old table: chains only get longer
  for (u32 i = 0; i < (1u << old->hash_shift); i++) {
    neighbour *next;
    for (neighbour *n = old->hash_buckets[i]; n; n = next) {
      // Saved first, as relinking overwrites n->next.
      next = n->next;
      u32 hash = neigh_bucket(tbl, nht, n->primary_key, n->dev);
      n->next = nht->hash_buckets[hash];
      nht->hash_buckets[hash] = n;
    }
  }
  rcu_assign_pointer(tbl->nht, nht);
  call_rcu(&old->rcu, neigh_hash_free_rcu);
}

// Forced collection: drops every entry only the table holds that is not permanent.
bool neigh_forced_gc(neigh_table *tbl) {
  bool shrunk = false;
  tbl->stats->forced_gc_runs++;
  bh_guard bh;
  neigh_hash_table *nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
    // np points at the link that led to n, so unlinking needs no previous entry, and after a
    // removal np stays where it is.
    neighbour **np = &nht->hash_buckets[i];
    neighbour *n;
    while ((n = *np) != nullptr) {
      if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) == 1 && !(n->nud_state & NUD_PERMANENT)) {
        *np = n->next;
        n->dead = 1;
        shrunk = true;
        neigh_cleanup_and_release(n);
        continue;
      }
      np = &n->next;
    }
  }
  tbl->last_flush = jiffies;
  return shrunk;
}

void neigh_parms_destroy(neigh_parms *parms) { kfree(parms); }

void neigh_parms_free_rcu(rcu_head *head) {
  neigh_parms_put(container_of(head, neigh_parms, rcu_head_));
}

void neigh_free_rcu(rcu_head *head) { kfree(container_of(head, neighbour, rcu)); }

// Unlinks the entries of one device, or of all devices when dev is null. The caller keeps bottom
// halves off.
void neigh_flush_dev(neigh_table *tbl, net_device *dev) {
  neigh_hash_table *nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
    neighbour **np = &nht->hash_buckets[i];
    neighbour *n;
    while ((n = *np) != nullptr) {
      if (dev && n->dev != dev) {
        np = &n->next;
        continue;
      }
      *np = n->next;
      neigh_del_timer(n);
      n->dead = 1;
      if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) != 1) {
        // Someone still uses it: make it harmless until they let go.
        neigh_queue_purge(n);
        n->output = neigh_blackhole;
        n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
      }
      neigh_cleanup_and_release(n);
    }
  }
}

// Mixes the last four bytes of the key, so key_len must be at least 4. The folds bring high bits
// down to where the mask keeps them: 0x12345678 becomes 0x1234444c, then 0x12267008, then
// 0x13041708.
u32 pneigh_hash(const void *pkey, unsigned int key_len) {
  u32 hash_val;
  memcpy(&hash_val, static_cast<const u8 *>(pkey) + key_len - 4, 4);
  hash_val ^= (hash_val >> 16);
  hash_val ^= hash_val >> 8;
  hash_val ^= hash_val >> 4;
  return hash_val & PNEIGH_HASHMASK;
}

pneigh_entry *__pneigh_lookup_1(pneigh_entry *n, const void *pkey, unsigned int key_len, net_device *dev) {
  for (; n; n = n->next)
    if (!memcmp(n->key, pkey, key_len) && (n->dev == dev || !n->dev))
      return n;
  return nullptr;
}

// Collects the victims on a private list first, so that destructors and frees run after the guard
// is gone. A null dev takes every entry.
int pneigh_ifdown(neigh_table *tbl, net_device *dev) {
  pneigh_entry *freelist = nullptr;
  {
    bh_guard bh;
    for (u32 h = 0; h < PNEIGH_BUCKETS; h++) {
      pneigh_entry **np = &tbl->phash_buckets[h];
      pneigh_entry *n;
      while ((n = *np) != nullptr) {
        if (!dev || n->dev == dev) {
          *np = n->next;
          n->next = freelist;
          freelist = n;
          continue;
        }
        np = &n->next;
      }
    }
  }
  while (freelist) {
    pneigh_entry *n = freelist;
    freelist = n->next;
    if (tbl->pdestructor)
      tbl->pdestructor(n);
    if (n->dev)
      dev_put(n->dev);
    kfree(n);
  }
  return -ENOENT;
}

void pneigh_queue_purge(skbuff_queue *list) {
  skbuff *skb;
  while ((skb = __skb_dequeue(list)) != nullptr) {
    dev_put(skb->dev);
    kfree_skb(skb);
  }
}

void neigh_periodic_work(work_struct *work) {
  neigh_table *tbl = container_of(to_delayed_work(work), neigh_table, gc_work);
  tbl->stats->periodic_gc_runs++;
  local_bh_disable();
  // Re-randomise reachable times now and then so that entries of one
  // burst do not all time out together.
  if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
    tbl->last_rand = jiffies;
    neigh_parms *p;
    list_for_each_entry(p, &tbl->parms_list, list) p->reachable_time =
        static_cast<int>(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
  }
  if (tbl->entries >= tbl->gc_thresh1) {
    neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
      neighbour **np = &nht->hash_buckets[i];
      neighbour *n;
      while ((n = *np) != nullptr) {
        u8 state = n->nud_state;
        // Permanent entries are kept, and those in a timer-driven state are left to their timer.
        if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
          np = &n->next;
          continue;
        }
        // A confirmation counts as use, so the stale time runs from the later of the two.
        if (time_before(n->used, n->confirmed))
          n->used = n->confirmed;
        // Failed entries go at once and others when unused for longer than GC_STALETIME, in both
        // cases only if the table holds the last reference.
        if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) == 1 &&
            (state == NUD_FAILED ||
             time_after(jiffies, n->used + static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_GC_STALETIME))))) {
          *np = n->next;
          n->dead = 1;
          neigh_cleanup_and_release(n);
          continue;
        }
        np = &n->next;
      }
      // Give way between buckets; the table may have grown meanwhile.
      local_bh_enable();
      cond_resched();
      local_bh_disable();
      nht = tbl->nht;
    }
  }
  // The next run comes after half the base reachable time: 15 seconds for a base of 30.
  queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                     static_cast<unsigned long>(neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME) >> 1));
  local_bh_enable();
}

unsigned long neigh_proxy_delay(neigh_parms *p) {
  // A delay of 0 sends at once rather than dividing by it.
  unsigned long max = static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_PROXY_DELAY));
  return max ? get_random_u32() % max : 0;
}

// Handles the packets that are due and rearms the timer for the nearest of the rest. With now at
// 1000 and packets due at 990, 1030 and 1015, the first is handled and sched_next goes from 30 to
// 15.
void neigh_proxy_process(unsigned long data) {
  auto *tbl = reinterpret_cast<neigh_table *>(data);
  long sched_next = 0;
  unsigned long now = jiffies;
  bh_guard bh;
  skbuff *skb = tbl->proxy_queue.next;
  while (skb != reinterpret_cast<skbuff *>(&tbl->proxy_queue)) {
    skbuff *back = skb;
    skb = skb->next;
    // The signed difference keeps the comparison right when jiffies wraps.
    long tdif = static_cast<long>(NEIGH_CB(back)->sched_next - now);
    if (tdif <= 0) {
      net_device *dev = back->dev;
      __skb_unlink(back, &tbl->proxy_queue);
      if (tbl->proxy_redo && netif_running(dev)) {
        rcu_read_guard rcu;
        tbl->proxy_redo(back);
      } else {
        kfree_skb(back);
      }
      dev_put(dev);
    } else if (!sched_next || tdif < sched_next) {
      sched_next = tdif;
    }
  }
  del_timer(&tbl->proxy_timer);
  if (sched_next)
    mod_timer(&tbl->proxy_timer, jiffies + static_cast<unsigned long>(sched_next));
}

}  // namespace

void neigh_parms_put(neigh_parms *parms) {
  if (__atomic_sub_fetch(&parms->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
    neigh_parms_destroy(parms);
}

// The entry must already be unlinked and marked dead: the reference dropped here may be the last
// one, and neigh_destroy refuses a live entry.
void neigh_cleanup_and_release(neighbour *n) {
  if (n->parms->neigh_cleanup)
    n->parms->neigh_cleanup(n);
  neigh_notify(n, RTM_DELNEIGH, 0, 0);
  call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
  neigh_release(n);
}

void neigh_notify(neighbour *n, int type, u32 flags, u32 pid) {
  if (neigh_netlink)
    neigh_netlink->notify(n, type, flags, pid);
}

// Spreads the result from half of base to just under one and a half times base: 30000 gives 15000
// to 44999. A base of 0 gives 0 and so avoids a division by it.
unsigned long neigh_rand_reach_time(unsigned long base) {
  return base ? (get_random_u32() % base) + (base >> 1) : 0;
}

void neigh_table_init(int index, neigh_table *tbl) {
  INIT_LIST_HEAD(&tbl->parms_list);
  list_add(&tbl->parms.list, &tbl->parms_list);
  tbl->parms.refcnt = 1;
  tbl->parms.tbl = tbl;
  tbl->parms.reachable_time =
      static_cast<int>(neigh_rand_reach_time(neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME)));

  tbl->stats = static_cast<neigh_statistics *>(kzalloc(sizeof(neigh_statistics), GFP_KERNEL));
  if (!tbl->stats)
    panic("cannot create neighbour cache statistics");

  tbl->nht = neigh_hash_alloc(3);
  tbl->phash_buckets = static_cast<pneigh_entry **>(kzalloc(PNEIGH_BUCKETS * sizeof(pneigh_entry *), GFP_KERNEL));
  if (!tbl->nht || !tbl->phash_buckets)
    panic("cannot allocate neighbour cache hashes");

  // Rounds up to a multiple of 8, so a sum of 205 becomes 208; a size set beforehand is only
  // checked for that.
  if (!tbl->entry_size)
    tbl->entry_size = (offsetof(neighbour, primary_key) + tbl->key_len + 7) & ~7u;
  else
    WARN_ON(tbl->entry_size % 8);

  INIT_DELAYED_WORK(&tbl->gc_work, neigh_periodic_work);
  tbl->gc_work.timer.flags |= TIMER_DEFERRABLE;
  queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, static_cast<unsigned long>(tbl->parms.reachable_time));
  setup_timer(&tbl->proxy_timer, neigh_proxy_process, reinterpret_cast<unsigned long>(tbl));
  skb_queue_head_init(&tbl->proxy_queue);
  tbl->last_flush = jiffies;
  tbl->last_rand = jiffies + static_cast<unsigned long>(tbl->parms.reachable_time) * 20;
  // Set once for all tables: one 32nd of memory, but at least 64 pages. With 4 KiB pages, 262144
  // pages of memory give 8192 pages, or 32 MiB.
  if (!neigh_unres_limit)
    neigh_unres_limit = max(totalram_pages / 32, 64UL) << PAGE_SHIFT;
  neigh_tables[index] = tbl;
  if (neigh_netlink)
    neigh_netlink->table_proc(tbl, true);
}

// The order matters: the work and the timer stop before the entries are flushed and before the
// arrays they use are freed. Entries still held elsewhere after the flush are reported as leakage.
int neigh_table_clear(int index, neigh_table *tbl) {
  neigh_tables[index] = nullptr;
  if (neigh_netlink)
    neigh_netlink->table_proc(tbl, false);
  cancel_delayed_work_sync(&tbl->gc_work);
  del_timer_sync(&tbl->proxy_timer);
  pneigh_queue_purge(&tbl->proxy_queue);
  neigh_ifdown(tbl, nullptr);
  if (tbl->entries)
    printk(KERN_CRIT "neighbour: neighbour leakage\n");
  call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
  tbl->nht = nullptr;
  kfree(tbl->phash_buckets);
  tbl->phash_buckets = nullptr;
  kfree(tbl->stats);
  tbl->stats = nullptr;
  return 0;
}

// An entry whose count has already reached 0 is on its way out and is treated as not found. The
// caller must release the reference it gets.
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev) {
  tbl->stats->lookups++;
  bh_guard bh;
  rcu_read_guard rcu;
  neighbour *n = __neigh_lookup_noref(tbl, pkey, dev);
  if (n && !__atomic_add_fetch_if_nonzero(&n->refcnt))
    n = nullptr;
  if (n)
    tbl->stats->hits++;
  return n;
}

// Hashes with a null device, so it suits only tables whose hash does not depend on the device. The
// first entry with the key wins, whatever its device.
neighbour *neigh_lookup_nodev(neigh_table *tbl, void *, const void *pkey) {
  tbl->stats->lookups++;
  bh_guard bh;
  rcu_read_guard rcu;
  neigh_hash_table *nht = tbl->nht;
  neighbour *n = nht->hash_buckets[neigh_bucket(tbl, nht, pkey, nullptr)];
  for (; n; n = n->next) {
    if (!memcmp(n->primary_key, pkey, tbl->key_len)) {
      if (!__atomic_add_fetch_if_nonzero(&n->refcnt))
        n = nullptr;
      else
        tbl->stats->hits++;
      break;
    }
  }
  return n;
}

// Returns a linked entry or an ERR_PTR. If the key is already present by the time of linking, that
// entry is returned and the new one dropped. With want_ref the caller gets a reference on top of
// the table's; without it, nothing but the caller's own RCU or bottom-half protection keeps the
// entry from being freed.
neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref) {
  // Counted before allocating, so that parallel creators see each other. entries is the value
  // before the addition: with a gc_thresh3 of 1024, the 1025th entry has to collect and is refused
  // if that frees nothing.
  int entries = __atomic_fetch_add(&tbl->entries, 1, __ATOMIC_RELAXED);
  if (entries >= tbl->gc_thresh3 ||
      (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
    if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
      if (net_ratelimit())
        printk(KERN_INFO "neighbour: %s: neighbor table overflow!\n", tbl->id);
      tbl->stats->table_fulls++;
      __atomic_fetch_sub(&tbl->entries, 1, __ATOMIC_RELAXED);
      return ERR_PTR<neighbour>(-ENOBUFS);
    }
  }

  auto *n = static_cast<neighbour *>(kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC));
  if (!n) {
    __atomic_fetch_sub(&tbl->entries, 1, __ATOMIC_RELAXED);
    return ERR_PTR<neighbour>(-ENOBUFS);
  }
  __skb_queue_head_init(&n->arp_queue);
  seqcount_init(&n->ha_lock);
  seqcount_init(&n->hh.hh_lock);
  n->updated = n->used = jiffies;
  n->nud_state = NUD_NONE;
  n->output = neigh_blackhole;
  n->parms = &tbl->parms;
  __atomic_fetch_add(&n->parms->refcnt, 1, __ATOMIC_RELAXED);
  setup_timer(&n->timer, neigh_timer_handler, reinterpret_cast<unsigned long>(n));
  tbl->stats->allocs++;
  n->tbl = tbl;
  n->refcnt = 1;
  // Stays dead until it is linked, so that the error paths can release it: neigh_destroy accepts
  // only dead entries.
  n->dead = 1;

  memcpy(n->primary_key, pkey, tbl->key_len);
  n->dev = dev;
  dev_hold(dev);

  neighbour *n1;
  int error = tbl->constructor ? tbl->constructor(n) : 0;
  if (error >= 0 && dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct)
    error = dev->netdev_ops->ndo_neigh_construct(dev, n);
  if (error >= 0 && n->parms->neigh_setup)
    error = n->parms->neigh_setup(n);
  if (error < 0) {
    n1 = ERR_PTR<neighbour>(error);
    goto out_release;
  }

  // Random reachable times stay below one and a half times base, so twice the base in the past
  // keeps a new entry from passing as recently confirmed.
  n->confirmed = jiffies - (static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);

  {
    bh_guard bh;
    neigh_hash_table *nht = tbl->nht;
    // The new entry is already counted, so with 8 buckets the ninth entry doubles them to 16.
    if (static_cast<u32>(__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED)) > (1u << nht->hash_shift)) {
      neigh_hash_grow(tbl, nht->hash_shift + 1);
      nht = tbl->nht;
    }
    // neigh_parms_release sets dead with bottom halves off; a new entry must not join parms that
    // are being withdrawn.
    if (n->parms->dead) {
      n1 = ERR_PTR<neighbour>(-EINVAL);
      goto out_release;
    }
    // The constructor may have replaced the key (one entry for a whole
    // link): the entry lives under the key it holds.
    u32 hash_val = neigh_bucket(tbl, nht, n->primary_key, dev);
    for (n1 = nht->hash_buckets[hash_val]; n1; n1 = n1->next) {
      if (dev == n1->dev && !memcmp(n1->primary_key, n->primary_key, tbl->key_len)) {
        if (want_ref)
          neigh_hold(n1);
        goto out_release;
      }
    }
    n->dead = 0;
    if (want_ref)
      neigh_hold(n);
    // The link is set before the entry is published, so a reader that sees the entry can follow
    // the chain.
    n->next = nht->hash_buckets[hash_val];
    rcu_assign_pointer(nht->hash_buckets[hash_val], n);
  }
  return n;

out_release:
  neigh_release(n);
  return n1;
}

void neigh_destroy(neighbour *n) {
  n->tbl->stats->destroys++;
  if (!n->dead) {
    printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", static_cast<void *>(n));
    dump_stack();
    return;
  }
  if (del_timer(&n->timer))
    printk(KERN_WARNING "neighbour: Impossible event\n");
  neigh_queue_purge(n);
  net_device *dev = n->dev;
  if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy)
    dev->netdev_ops->ndo_neigh_destroy(dev, n);
  dev_put(dev);
  neigh_parms_put(n->parms);
  // Counterpart of the increment in __neigh_create: an unlinked entry that is still held goes on
  // counting against the thresholds until here.
  __atomic_fetch_sub(&n->tbl->entries, 1, __ATOMIC_RELAXED);
  call_rcu(&n->rcu, neigh_free_rcu);
}

// Removes ndel only if the table alone holds it, and returns true if it did. Like
// __neigh_for_each_release it takes no guard, so the caller must keep bottom halves off.
bool neigh_remove_one(neighbour *ndel, neigh_table *tbl) {
  neigh_hash_table *nht = tbl->nht;
  neighbour **np = &nht->hash_buckets[neigh_bucket(tbl, nht, ndel->primary_key, ndel->dev)];
  for (neighbour *n; (n = *np) != nullptr; np = &n->next) {
    if (n != ndel)
      continue;
    if (__atomic_load_n(&n->refcnt, __ATOMIC_RELAXED) != 1)
      return false;
    *np = n->next;
    n->dead = 1;
    neigh_cleanup_and_release(n);
    return true;
  }
  return false;
}

// cb must not unlink or free the entry, since the walk reads n->next after it returns.
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie) {
  bh_guard bh;
  neigh_hash_table *nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); i++)
    for (neighbour *n = nht->hash_buckets[i]; n; n = n->next)
      cb(n, cookie);
}

void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *)) {
  neigh_hash_table *nht = tbl->nht;
  for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
    neighbour **np = &nht->hash_buckets[i];
    neighbour *n;
    while ((n = *np) != nullptr) {
      if (cb(n)) {
        *np = n->next;
        n->dead = 1;
        neigh_cleanup_and_release(n);
      } else {
        np = &n->next;
      }
    }
  }
}

void neigh_changeaddr(neigh_table *tbl, net_device *dev) {
  bh_guard bh;
  neigh_flush_dev(tbl, dev);
}

int neigh_ifdown(neigh_table *tbl, net_device *dev) {
  {
    bh_guard bh;
    neigh_flush_dev(tbl, dev);
  }
  pneigh_ifdown(tbl, dev);
  del_timer_sync(&tbl->proxy_timer);
  pneigh_queue_purge(&tbl->proxy_queue);
  return 0;
}

pneigh_entry *__pneigh_lookup(neigh_table *tbl, void *, const void *pkey, net_device *dev) {
  return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, tbl->key_len)], pkey, tbl->key_len, dev);
}

pneigh_entry *pneigh_lookup(neigh_table *tbl, void *net, const void *pkey, net_device *dev, int creat) {
  unsigned int key_len = tbl->key_len;
  u32 hash_val = pneigh_hash(pkey, key_len);
  {
    bh_guard bh;
    pneigh_entry *n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], pkey, key_len, dev);
    if (n || !creat)
      return n;
  }
  (void)net;
  // The allocation below may sleep, so the guard ended with the lookup; RTNL keeps another creator
  // from adding the same key before the insert.
  ASSERT_RTNL();
  auto *n = static_cast<pneigh_entry *>(kmalloc(sizeof(pneigh_entry) + key_len, GFP_KERNEL));
  if (!n)
    return nullptr;
  memcpy(n->key, pkey, key_len);
  n->dev = dev;
  n->flags = 0;
  if (dev)
    dev_hold(dev);
  if (tbl->pconstructor && tbl->pconstructor(n)) {
    if (dev)
      dev_put(dev);
    kfree(n);
    return nullptr;
  }
  bh_guard bh;
  n->next = tbl->phash_buckets[hash_val];
  tbl->phash_buckets[hash_val] = n;
  return n;
}

// Compares the device exactly, so an entry without a device is removed only when dev is null.
int pneigh_delete(neigh_table *tbl, void *, const void *pkey, net_device *dev) {
  unsigned int key_len = tbl->key_len;
  pneigh_entry *n;
  {
    bh_guard bh;
    pneigh_entry **np = &tbl->phash_buckets[pneigh_hash(pkey, key_len)];
    for (; (n = *np) != nullptr; np = &n->next)
      if (!memcmp(n->key, pkey, key_len) && n->dev == dev) {
        *np = n->next;
        break;
      }
  }
  if (!n)
    return -ENOENT;
  if (tbl->pdestructor)
    tbl->pdestructor(n);
  if (n->dev)
    dev_put(n->dev);
  kfree(n);
  return 0;
}

void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb) {
  if (tbl->proxy_queue.qlen > static_cast<u32>(neigh_var(p, NEIGH_VAR_PROXY_QLEN))) {
    kfree_skb(skb);
    return;
  }
  unsigned long now = jiffies;
  unsigned long sched_next = now + neigh_proxy_delay(p);
  NEIGH_CB(skb)->sched_next = sched_next;
  NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
  bh_guard bh;
  // One timer serves the whole queue and must fire for the earliest packet: if it is pending for
  // 1010, a new packet due at 1025 leaves it at 1010.
  if (del_timer(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, sched_next))
    sched_next = tbl->proxy_timer.expires;
  if (skb->refdst && !(skb->refdst & SKB_DST_NOREF))
    dst_release(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
  skb->refdst = 0;
  dev_hold(skb->dev);
  __skb_queue_tail(&tbl->proxy_queue, skb);
  mod_timer(&tbl->proxy_timer, sched_next);
}

// Starts as a copy of the table's defaults, so fields that belong to one object, such as refcnt
// and dev, are set anew. The copy is linked behind the defaults in the list.
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl) {
  auto *p = static_cast<neigh_parms *>(kmemdup(&tbl->parms, sizeof(neigh_parms), GFP_KERNEL));
  if (!p)
    return nullptr;
  p->tbl = tbl;
  p->refcnt = 1;
  p->reachable_time = static_cast<int>(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
  dev_hold(dev);
  p->dev = dev;
  p->sysctl_table = nullptr;
  p->dead = 0;
  if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
    dev_put(dev);
    kfree(p);
    return nullptr;
  }
  bh_guard bh;
  list_add(&p->list, &tbl->parms.list);
  p->data_state = 0;
  return p;
}

// The table's built-in parms are never released here. Entries that already use the parms keep
// their references, so the memory lasts until the final one is dropped, and at least for a grace
// period.
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms) {
  if (!parms || parms == &tbl->parms)
    return;
  {
    bh_guard bh;
    list_del(&parms->list);
    parms->dead = 1;
  }
  if (parms->dev)
    dev_put(parms->dev);
  call_rcu(&parms->rcu_head_, neigh_parms_free_rcu);
}

}  // namespace zavik
