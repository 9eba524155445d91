// Shared by the neighbour table, state machine and netlink files.
#pragma once

#include <net/neighbour.h>

namespace zavik {

void neigh_cleanup_and_release(neighbour *n);
void neigh_notify(neighbour *n, int type, u32 flags, u32 pid);
void neigh_timer_handler(unsigned long data);
bool neigh_del_timer(neighbour *n);
void neigh_parms_put(neigh_parms *parms);

// Unlinks the oldest packet waiting for resolution, taking it off the
// entry's and the tables' counts; null when none waits.
inline skbuff *neigh_queue_pop(neighbour *n) {
  skbuff *skb = __skb_dequeue(&n->arp_queue);
  if (skb) {
    n->arp_queue_len_bytes -= skb->truesize;
    neigh_unres_queued -= skb->truesize;
  }
  return skb;
}

// Drops every packet waiting for resolution.
inline void neigh_queue_purge(neighbour *n) {
  while (skbuff *skb = neigh_queue_pop(n))
    kfree_skb(skb);
}

// Takes a reference unless the count already fell to 0.
inline bool __atomic_add_fetch_if_nonzero(int *count) {
  int old = __atomic_load_n(count, __ATOMIC_RELAXED);
  do {
    if (old == 0)
      return false;
  } while (!__atomic_compare_exchange_n(count, &old, old + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return true;
}

// The entry for (key, dev) without a reference; the caller holds RCU or bottom halves.
inline neighbour *__neigh_lookup_noref(neigh_table *tbl, const void *pkey, net_device *dev) {
  neigh_hash_table *nht = tbl->nht;
  for (neighbour *n = nht->hash_buckets[neigh_bucket(tbl, nht, pkey, dev)]; n; n = n->next)
    if (n->dev == dev && tbl->key_eq(n, pkey))
      return n;
  return nullptr;
}

}  // namespace zavik
