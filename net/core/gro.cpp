// GRO: held packets per NAPI context merged by the per-EtherType handlers of
// the offload table, their completion and flushing, fragment-based receive;
// and the NAPI identifiers that busy polling finds contexts by.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/hrtimer.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched_clock.h>

#include "skbuff_internal.h"

namespace zavik {

namespace {

// Packets enter through napi_gro_receive, or through napi_get_frags and napi_gro_frags when their
// data sits in page fragments; both paths meet in dev_gro_receive. There the EtherType's handler
// from the offload table compares the packet with those on napi->gro_list, and the returned code
// tells the entry function who owns the packet now. Held packets leave through napi_gro_complete,
// called by dev_gro_receive itself or by napi_gro_flush. Busy polling works on the same contexts:
// napi_busy_loop finds one by identifier and must own its SCHED bit before it calls poll.
LIST_HEAD(offload_base);

constexpr unsigned int MAX_GRO_SKBS = 8;
constexpr unsigned int GRO_MAX_HEAD = 256;
constexpr int BUSY_POLL_BUDGET = 8;
constexpr u8 NAPI_GRO_FREE_STOLEN_HEAD = 2;

// ---- The offload table ----

packet_offload *first_offload(__be16 type, bool want_receive) {
  packet_offload *po;
  list_for_each_entry(po, &offload_base, list) {
    if (po->type != type)
      continue;
    if (want_receive ? po->gro_receive != nullptr : po->gro_complete != nullptr)
      return po;
  }
  return nullptr;
}

// ---- Held packets ----

void skb_gro_reset_offset(skbuff *skb) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  skb_shared_info *sh = skb_shinfo(skb);
  cb->data_offset = 0;
  cb->frag0 = nullptr;
  cb->frag0_len = 0;
  if (skb_mac_header(skb) == skb_tail_pointer(skb) && sh->nr_frags) {
    const skb_frag *f = &sh->frags[0];
    cb->frag0 = static_cast<u8 *>(page_address(f->page_p)) + f->page_offset;
    // Whatever is read through frag0 may have to be pulled into the linear part later, so the view
    // is cut to the tailroom: a 1500-byte fragment with 256 bytes of tailroom gives a frag0_len of
    // 256.
    unsigned int room = static_cast<unsigned int>(skb_tailroom(skb));
    cb->frag0_len = f->size < room ? f->size : room;
  }
}

// Copies grow bytes from the first fragment into the linear part.
void gro_pull_from_frag0(skbuff *skb, unsigned int grow) {
  skb_shared_info *sh = skb_shinfo(skb);
  BUG_ON(static_cast<unsigned int>(skb_tailroom(skb)) < grow);
  memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, grow);
  skb->data_len -= grow;
  skb->tail += grow;
  sh->frags[0].page_offset = static_cast<u16>(sh->frags[0].page_offset + grow);
  sh->frags[0].size = static_cast<u16>(sh->frags[0].size - grow);
  if (!sh->frags[0].size) {
    put_page(sh->frags[0].page_p);
    sh->nr_frags--;
    memmove(sh->frags, sh->frags + 1, sh->nr_frags * sizeof(skb_frag));
  }
}

// Sends a packet that the caller has already unlinked up the stack. A count of 1 means nothing was
// merged into it, so the gso_size it got when it was held is cleared and it travels as an ordinary
// packet. If no handler can finish a merged packet, it is freed here.
int napi_gro_complete(skbuff *skb) {
  if (NAPI_GRO_CB(skb)->count == 1) {
    skb_shinfo(skb)->gso_size = 0;
  } else {
    packet_offload *po = first_offload(skb->protocol, false);
    if (WARN_ON(!po) || po->gro_complete(skb, 0)) {
      kfree_skb(skb);
      return NET_RX_SUCCESS;
    }
  }
  return netif_receive_skb(skb);
}

// The link-layer headers of a held packet and a new one differ.
bool mac_headers_differ(skbuff *p, skbuff *skb, bool others_differ) {
  unsigned int len = skb->dev->hard_header_len;
  const u8 *a = skb_mac_header(p), *b = skb_mac_header(skb);
  if (len == ETH_HLEN) {
    u16 x = 0;
    for (unsigned int i = 0; i < ETH_HLEN; i += 2)
      x |= static_cast<u16>((a[i] ^ b[i]) << 8 | (a[i + 1] ^ b[i + 1]));
    return x != 0;
  }
  return !others_differ && memcmp(a, b, len) != 0;
}

void gro_list_prepare(napi_struct *napi, skbuff *skb) {
  for (skbuff *p = napi->gro_list; p; p = p->next) {
    NAPI_GRO_CB(p)->flush = 0;
    // No packet carries tunnel metadata yet: both sides have none.
    bool diffs = p->hash != skb->hash || p->dev != skb->dev || p->vlan_tci != skb->vlan_tci;
    diffs = mac_headers_differ(p, skb, diffs) || diffs;
    NAPI_GRO_CB(p)->same_flow = !diffs;
  }
}

int dev_gro_receive(napi_struct *napi, skbuff *skb) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  int ret = GRO_NORMAL;
  if (skb->foreign_dst || !(skb->dev->features & NETIF_F_GRO) || skb->dev->xdp_prog)
    goto pull;
  {
    gro_list_prepare(napi, skb);
    packet_offload *po = first_offload(skb->protocol, true);
    if (!po)
      goto pull;
    skb_set_network_header(skb, static_cast<int>(skb_gro_offset(skb)));
    skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
    cb->same_flow = 0;
    cb->flush = skb_shinfo(skb)->gso_size || skb_has_frag_list(skb);
    cb->free = 0;
    cb->encap_mark = 0;
    cb->recursion_counter = 0;
    cb->is_fou = 0;
    cb->is_atomic = 1;
    cb->gro_remcsum_start = 0;
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
      cb->csum = skb->csum;
      cb->csum_valid = 1;
      cb->csum_cnt = 0;
      break;
    case CHECKSUM_UNNECESSARY:
      // Packets carry no checksum level here: one verified checksum.
      cb->csum_cnt = 1;
      cb->csum_valid = 0;
      break;
    default:
      cb->csum_cnt = 0;
      cb->csum_valid = 0;
    }
    skbuff **pp = po->gro_receive(&napi->gro_list, skb);
    // The handler has kept the packet for itself, so nothing here may touch it again, not even the
    // pull at the end.
    if (pp == ERR_PTR(-EINPROGRESS))
      return GRO_CONSUMED;
    bool same_flow = cb->same_flow;
    ret = cb->free ? GRO_MERGED_FREE : GRO_MERGED;
    // pp is the address of the link that leads to a finished packet, so unlinking it needs no
    // search.
    if (pp) {
      skbuff *nskb = *pp;
      *pp = nskb->next;
      nskb->next = nullptr;
      napi_gro_complete(nskb);
      napi->gro_count--;
    }
    if (same_flow)
      return ret;
    if (cb->flush) {
      ret = GRO_NORMAL;
      goto pull;
    }
    // With the list full, one packet leaves as another enters, so gro_count stays as it is and
    // only the other branch raises it.
    if (napi->gro_count >= MAX_GRO_SKBS) {
      // Make room: the oldest held packet goes up now.
      skbuff **last = &napi->gro_list;
      while ((*last)->next)
        last = &(*last)->next;
      skbuff *oldest = *last;
      *last = nullptr;
      napi_gro_complete(oldest);
    } else {
      napi->gro_count++;
    }
    cb->count = 1;
    cb->age = jiffies;
    cb->last = skb;
    // The first packet's payload length serves as the segment size.
    skb_shinfo(skb)->gso_size = static_cast<u16>(skb_gro_len(skb));
    skb->next = napi->gro_list;
    napi->gro_list = skb;
    ret = GRO_HELD;
  }
pull:
  // Handlers may have read headers through frag0 alone, yet the stack expects them in the linear
  // part: with an offset of 40 and a headlen of 0, 40 bytes are copied.
  if (skb_gro_offset(skb) > skb_headlen(skb))
    gro_pull_from_frag0(skb, skb_gro_offset(skb) - skb_headlen(skb));
  return ret;
}

void napi_skb_free_stolen_head(skbuff *skb) { kfree_skb_partial(skb, true); }

// Keeps a packet for the next napi_get_frags. Its fragments go with its
// data: the driver fills the recycled packet from empty.
void napi_reuse_skb(napi_struct *napi, skbuff *skb) {
  if (skb->pfmemalloc) {
    consume_skb(skb);
    return;
  }
  skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++)
    put_page(sh->frags[i].page_p);
  sh->nr_frags = 0;
  skb->len -= skb->data_len;
  skb->data_len = 0;
  // Pulling the whole linear part brings len to 0. skb_reserve then moves data and tail together
  // to the wanted headroom, backwards if need be: with a target of 66 and a headroom of 80 it
  // moves them by -14.
  __skb_pull(skb, skb_headlen(skb));
  skb_reserve(skb, static_cast<int>(NET_SKB_PAD + 2) - static_cast<int>(skb_headroom(skb)));
  skb->vlan_tci = 0;
  skb->dev = napi->dev;
  skb->skb_iif = 0;
  skb->pkt_type = PACKET_HOST;
  skb->encapsulation = 0;
  sh->gso_type = 0;
  skb->truesize = skb_end_offset(skb) + SKB_HEAD_TRUESIZE + SKB_SHINFO_SIZE;
  napi->skb = skb;
}

// ---- NAPI identifiers ----

constexpr unsigned int MIN_NAPI_ID = 2;
hlist_head napi_hash[256];
unsigned int napi_gen_id = MIN_NAPI_ID;

napi_struct *napi_by_id(unsigned int napi_id) {
  napi_struct *napi;
  hlist_for_each_entry(napi, &napi_hash[napi_id % 256], napi_hash_node) if (napi->napi_id == napi_id) return napi;
  return nullptr;
}

// Ends a claim made by napi_busy_loop, with SCHED still set. One more poll runs without the
// busy-poll bit so that the driver can complete the context as usual; if that uses the whole
// budget there may be more to do, and the softirq takes over.
void busy_poll_stop(napi_struct *napi) {
  clear_bit(NAPI_STATE_MISSED, &napi->state);
  clear_bit(NAPI_STATE_IN_BUSY_POLL, &napi->state);
  bh_guard bh;
  if (napi->poll(napi, BUSY_POLL_BUDGET) == BUSY_POLL_BUDGET)
    __napi_schedule(napi);
}

}  // namespace

// Keeps the list sorted with low numbers first and equals in order of arrival: adding another 10
// to 10, 20 puts it between them, because pos remembers the last entry not above it.
void dev_add_offload(packet_offload *po) {
  list_head *pos = &offload_base;
  packet_offload *e;
  list_for_each_entry(e, &offload_base, list) {
    if (po->priority < e->priority)
      break;
    pos = &e->list;
  }
  list_add(&po->list, pos);
}

// May sleep: synchronize_net waits out receivers that found the entry before it was unlinked.
void dev_remove_offload(packet_offload *po) {
  packet_offload *e;
  bool found = false;
  list_for_each_entry(e, &offload_base, list) if (e == po) {
    list_del(&po->list);
    found = true;
    break;
  }
  if (!found)
    pr_warn("dev_remove_offload: %p not found\n", static_cast<void *>(po));
  synchronize_net();
}

packet_offload *gro_find_receive_by_type(__be16 type) { return first_offload(type, true); }
packet_offload *gro_find_complete_by_type(__be16 type) { return first_offload(type, false); }

packet_offload *gso_find_segment_by_type(__be16 type) {
  packet_offload *po;
  list_for_each_entry(po, &offload_base, list) if (po->type == type && po->gso_segment) return po;
  return nullptr;
}

// With flush_old, packets held during the current tick stay. The list is ordered by age, so the
// first such packet ends the walk: the ones still to come are no older.
void napi_gro_flush(napi_struct *napi, bool flush_old) {
  // Oldest first: the list is newest first, so collect and walk it backwards.
  skbuff *held[MAX_GRO_SKBS + 1];
  unsigned int n = 0;
  for (skbuff *p = napi->gro_list; p && n < MAX_GRO_SKBS + 1; p = p->next)
    held[n++] = p;
  while (n) {
    skbuff *p = held[n - 1];
    if (flush_old && NAPI_GRO_CB(p)->age == jiffies)
      break;
    n--;
    if (n)
      held[n - 1]->next = nullptr;
    else
      napi->gro_list = nullptr;
    p->next = nullptr;
    napi_gro_complete(p);
    napi->gro_count--;
  }
}

// Settles ownership by the result. Held, merged and consumed packets fall to the default case,
// since they now belong to the list, a held packet or the handler.
int napi_gro_receive(napi_struct *napi, skbuff *skb) {
  skb->napi_id = napi->napi_id;
  skb_gro_reset_offset(skb);
  int ret = dev_gro_receive(napi, skb);
  switch (ret) {
  case GRO_NORMAL:
    if (netif_receive_skb(skb) == NET_RX_DROP)
      ret = GRO_DROP;
    break;
  case GRO_DROP:
    kfree_skb(skb);
    break;
  case GRO_MERGED_FREE:
    if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
      napi_skb_free_stolen_head(skb);
    else
      __kfree_skb(skb);
    break;
  default:
    break;
  }
  return ret;
}

skbuff *napi_get_frags(napi_struct *napi) {
  if (!napi->skb) {
    skbuff *skb = __napi_alloc_skb(napi, GRO_MAX_HEAD, GFP_ATOMIC);
    if (skb) {
      skb->napi_id = napi->napi_id;
      napi->skb = skb;
    }
  }
  return napi->skb;
}

int napi_gro_frags(napi_struct *napi) {
  skbuff *skb = napi->skb;
  if (!skb)
    return GRO_DROP;
  napi->skb = nullptr;
  skb_reset_mac_header(skb);
  skb_gro_reset_offset(skb);
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  if (cb->frag0 && cb->frag0_len >= ETH_HLEN) {
    gro_pull_from_frag0(skb, ETH_HLEN);
    // Offsets count from skb->data, which is about to pass the Ethernet header, so the view has to
    // move by the same 14 bytes.
    cb->frag0 = static_cast<u8 *>(cb->frag0) + ETH_HLEN;
    cb->frag0_len -= ETH_HLEN;
  } else {
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    if (!pskb_may_pull(skb, ETH_HLEN)) {
      pr_warn_ratelimited("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
      napi_reuse_skb(napi, skb);
      return GRO_DROP;
    }
  }
  __be16 proto;
  memcpy(&proto, skb->data + 12, sizeof(proto));
  __skb_pull(skb, ETH_HLEN);
  skb->protocol = proto;
  int ret = dev_gro_receive(napi, skb);
  switch (ret) {
  case GRO_NORMAL:
  case GRO_HELD:
    // eth_type_trans pulls the header itself, so it is put back first. Held packets need this now
    // because napi_gro_complete later sends them up directly.
    __skb_push(skb, ETH_HLEN);
    skb->protocol = eth_type_trans(skb, skb->dev);
    if (ret == GRO_NORMAL && netif_receive_skb(skb) == NET_RX_DROP)
      ret = GRO_DROP;
    break;
  case GRO_DROP:
    napi_reuse_skb(napi, skb);
    break;
  case GRO_MERGED_FREE:
    if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
      napi_skb_free_stolen_head(skb);
    else
      napi_reuse_skb(napi, skb);
    break;
  default:
    break;
  }
  return ret;
}

// Sums the data from the current offset and adds the value kept in csum; a folded result of 0
// means the checksum is right. The plain data sum is then stored as valid for later use.
u16 __skb_gro_checksum_complete(skbuff *skb) {
  u32 wsum = skb_checksum(skb, static_cast<int>(skb_gro_offset(skb)), static_cast<int>(skb_gro_len(skb)), 0);
  u16 sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));
  if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
    netdev_rx_csum_fault(skb->dev);
  NAPI_GRO_CB(skb)->csum = wsum;
  NAPI_GRO_CB(skb)->csum_valid = 1;
  return sum;
}

// Returns a pointer to hlen bytes at the current offset, or null when the packet is too short. The
// fallback pull may move the head, so header pointers fetched earlier must be taken again.
u8 *skb_gro_header(skbuff *skb, unsigned int hlen) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  unsigned int off = skb_gro_offset(skb);
  if (cb->frag0 && cb->frag0_len >= off + hlen)
    return static_cast<u8 *>(cb->frag0) + off;
  cb->frag0 = nullptr;
  cb->frag0_len = 0;
  if (!pskb_may_pull(skb, off + hlen))
    return nullptr;
  return skb->data + off;
}

// ---- NAPI identifiers and busy polling ----

void napi_hash_add(napi_struct *napi) {
  if (test_bit(NAPI_STATE_NO_BUSY_POLL, &napi->state) || test_and_set_bit(NAPI_STATE_HASHED, &napi->state))
    return;
  do {
    if (++napi_gen_id < MIN_NAPI_ID)
      napi_gen_id = MIN_NAPI_ID;
  } while (napi_by_id(napi_gen_id));
  napi->napi_id = napi_gen_id;
  hlist_add_head(&napi->napi_hash_node, &napi_hash[napi->napi_id % 256]);
}

bool napi_hash_del(napi_struct *napi) {
  if (!test_and_clear_bit(NAPI_STATE_HASHED, &napi->state))
    return false;
  hlist_del_init(&napi->napi_hash_node);
  return true;
}

net_device *dev_get_by_napi_id(unsigned int napi_id) {
  if (napi_id < MIN_NAPI_ID)
    return nullptr;
  napi_struct *napi = napi_by_id(napi_id);
  return napi ? napi->dev : nullptr;
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *arg) {
  // Shifting nanoseconds by 10 gives units of 1024 ns, close to microseconds: 1000000 becomes 976.
  unsigned long start_time = loop_end ? static_cast<unsigned long>(sched_clock() >> 10) : 0;
restart:
  bool owned = false;
  rcu_read_lock();
  napi_struct *napi = napi_by_id(napi_id);
  if (!napi) {
    rcu_read_unlock();
    return;
  }
  for (;;) {
    local_bh_disable();
    if (!owned) {
      irq_save_guard g;
      constexpr unsigned long busy = (1ul << NAPI_STATE_DISABLE) | (1ul << NAPI_STATE_SCHED) |
                                     (1ul << NAPI_STATE_IN_BUSY_POLL);
      // If one of these bits is set, the context is being polled or disabled elsewhere; the loop
      // then just checks loop_end and tries again next round.
      if (!(napi->state & busy)) {
        napi->state |= (1ul << NAPI_STATE_SCHED) | (1ul << NAPI_STATE_IN_BUSY_POLL);
        owned = true;
      }
    }
    if (owned)
      napi->poll(napi, BUSY_POLL_BUDGET);
    local_bh_enable();
    if (!loop_end || loop_end(arg, start_time))
      break;
    // Sleeping is not allowed inside the RCU section, so the claim and the lock are given up
    // first. The context may vanish meanwhile, hence the fresh lookup at restart.
    if (need_resched()) {
      if (owned)
        busy_poll_stop(napi);
      rcu_read_unlock();
      cond_resched();
      if (loop_end(arg, start_time))
        return;
      goto restart;
    }
    barrier();
  }
  if (owned)
    busy_poll_stop(napi);
  rcu_read_unlock();
}

hrtimer_restart napi_watchdog(hrtimer *timer) {
  napi_struct *napi = container_of(timer, napi_struct, timer);
  // Whoever sets SCHED does the scheduling; if it was set already, a poll is under way.
  if (napi->gro_list && !test_bit(NAPI_STATE_DISABLE, &napi->state) &&
      !test_and_set_bit(NAPI_STATE_SCHED, &napi->state))
    __napi_schedule_irqoff(napi);
  return HRTIMER_NORESTART;
}

}  // namespace zavik
