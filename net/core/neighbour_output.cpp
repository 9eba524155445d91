// The reachability state machine of a neighbour entry: resolution with its
// probes and timer, updates from the protocol and from users, and the output
// functions a protocol installs in an entry.
#include <net/neighbour.h>

#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include <net/dev_core.h>
#include <net/dst.h>
#include <net/rtnetlink.h>

#include "neighbour_internal.h"

namespace zavik {

namespace {

void neigh_add_timer(neighbour *n, unsigned long when) {
  neigh_hold(n);
  if (mod_timer(&n->timer, when)) {
    printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
    dump_stack();
  }
}

int neigh_max_probes(const neighbour *n) {
  const neigh_parms *p = n->parms;
  return neigh_var(p, NEIGH_VAR_UCAST_PROBES) + neigh_var(p, NEIGH_VAR_APP_PROBES) +
         (n->nud_state & NUD_PROBE ? neigh_var(p, NEIGH_VAR_MCAST_REPROBES) : neigh_var(p, NEIGH_VAR_MCAST_PROBES));
}

void neigh_update_notify(neighbour *n, u32 nlmsg_pid) {
  call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
  neigh_notify(n, RTM_NEWNEIGH, 0, nlmsg_pid);
}

// Reports every queued packet as undeliverable; bottom halves are off.
void neigh_invalidate(neighbour *n) {
  n->tbl->stats->res_failed++;
  n->updated = jiffies;
  skbuff *skb;
  while (n->nud_state == NUD_FAILED && (skb = neigh_queue_pop(n)) != nullptr) {
    local_bh_enable();
    n->ops->error_report(n, skb);
    local_bh_disable();
  }
  neigh_queue_purge(n);
}

// Sends a solicitation carrying a copy of the newest queued packet.
void neigh_probe(neighbour *n) {
  skbuff *skb = skb_peek_tail(&n->arp_queue);
  if (skb)
    skb = skb_clone(skb, GFP_ATOMIC);
  local_bh_enable();
  if (n->ops->solicit)
    n->ops->solicit(n, skb);
  __atomic_fetch_add(&n->probes, 1, __ATOMIC_RELAXED);
  kfree_skb(skb);
  local_bh_disable();
}

// Makes the packet's route reference a counted one before it waits.
void neigh_skb_dst_force(skbuff *skb) {
  if (!(skb->refdst & SKB_DST_NOREF))
    return;
  auto *dst = reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
  if (dst && atomic_inc_not_zero(&dst->__refcnt))
    skb->refdst = reinterpret_cast<unsigned long>(dst);
  else
    skb->refdst = 0;
}

void neigh_hh_init(neighbour *n) {
  const header_ops *ops = n->dev->header_ops_;
  bh_guard bh;
  if (!n->hh.hh_len)
    ops->cache(n, &n->hh, n->tbl->protocol);
}

int neigh_build_and_xmit(neighbour *n, skbuff *skb) {
  net_device *dev = n->dev;
  int err;
  unsigned int seq;
  do {
    __skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
    seq = read_seqcount_begin(&n->ha_lock);
    err = dev->header_ops_->create(skb, dev, ntohs(skb->protocol), n->ha, nullptr, skb->len);
  } while (read_seqcount_retry(&n->ha_lock, seq));
  if (err < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return dev_queue_xmit(skb);
}

}  // namespace

bool neigh_del_timer(neighbour *n) {
  if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
    neigh_release(n);
    return true;
  }
  return false;
}

void neigh_timer_handler(unsigned long data) {
  auto *n = reinterpret_cast<neighbour *>(data);
  bool notify = false;
  local_bh_disable();
  u8 state = n->nud_state;
  unsigned long now = jiffies;
  unsigned long next = now + HZ;
  const neigh_parms *p = n->parms;
  auto var = [p](int v) { return static_cast<unsigned long>(neigh_var(p, v)); };

  if (!(state & NUD_IN_TIMER))
    goto out;

  if (state & NUD_REACHABLE) {
    if (time_before_eq(now, n->confirmed + static_cast<unsigned long>(p->reachable_time))) {
      next = n->confirmed + static_cast<unsigned long>(p->reachable_time);
    } else if (time_before_eq(now, n->used + var(NEIGH_VAR_DELAY_PROBE_TIME))) {
      n->nud_state = NUD_DELAY;
      n->updated = now;
      n->output = n->ops->output;
      next = now + var(NEIGH_VAR_DELAY_PROBE_TIME);
    } else {
      n->nud_state = NUD_STALE;
      n->updated = now;
      n->output = n->ops->output;
      notify = true;
    }
  } else if (state & NUD_DELAY) {
    if (time_before_eq(now, n->confirmed + var(NEIGH_VAR_DELAY_PROBE_TIME))) {
      n->nud_state = NUD_REACHABLE;
      n->updated = now;
      n->output = n->ops->connected_output;
      next = n->confirmed + static_cast<unsigned long>(p->reachable_time);
    } else {
      n->nud_state = NUD_PROBE;
      n->updated = now;
      __atomic_store_n(&n->probes, 0, __ATOMIC_RELAXED);
      next = now + var(NEIGH_VAR_RETRANS_TIME);
    }
    notify = true;
  } else {
    next = now + var(NEIGH_VAR_RETRANS_TIME);
  }

  if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
      __atomic_load_n(&n->probes, __ATOMIC_RELAXED) >= neigh_max_probes(n)) {
    n->nud_state = NUD_FAILED;
    notify = true;
    neigh_invalidate(n);
    goto out;
  }

  if (n->nud_state & NUD_IN_TIMER) {
    if (time_before(next, jiffies + HZ / 2))
      next = jiffies + HZ / 2;
    if (!mod_timer(&n->timer, next))
      neigh_hold(n);
  }
  if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE))
    neigh_probe(n);

out:
  local_bh_enable();
  if (notify)
    neigh_update_notify(n, 0);
  neigh_release(n);
}

int __neigh_event_send(neighbour *n, skbuff *skb) {
  int rc;
  bool immediate_probe = false;
  local_bh_disable();
  const neigh_parms *p = n->parms;

  if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) {
    rc = 0;
    goto out_unlock;
  }
  if (n->dead) {
    if (n->nud_state & NUD_STALE) {
      rc = 0;
      goto out_unlock;
    }
    kfree_skb(skb);
    rc = 1;
    goto out_unlock;
  }

  if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
    if (neigh_var(p, NEIGH_VAR_MCAST_PROBES) + neigh_var(p, NEIGH_VAR_APP_PROBES)) {
      __atomic_store_n(&n->probes, neigh_var(p, NEIGH_VAR_UCAST_PROBES), __ATOMIC_RELAXED);
      neigh_del_timer(n);
      n->nud_state = NUD_INCOMPLETE;
      n->updated = jiffies;
      unsigned long next = static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_RETRANS_TIME));
      if (next < HZ / 2)
        next = HZ / 2;
      neigh_add_timer(n, jiffies + next);
      immediate_probe = true;
    } else {
      n->nud_state = NUD_FAILED;
      n->updated = jiffies;
      local_bh_enable();
      kfree_skb(skb);
      return 1;
    }
  } else if (n->nud_state & NUD_STALE) {
    neigh_del_timer(n);
    n->nud_state = NUD_DELAY;
    n->updated = jiffies;
    neigh_add_timer(n, jiffies + static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME)));
  }

  rc = 0;
  if (n->nud_state == NUD_INCOMPLETE) {
    if (skb) {
      // Within the entry's bound and the tables' together, the entry's own
      // oldest packets make room for the newest; when the tables are full
      // and the entry holds nothing, the packet is dropped (the
      // solicitation goes out all the same).
      u32 limit = static_cast<u32>(neigh_var(p, NEIGH_VAR_QUEUE_LEN_BYTES));
      while (n->arp_queue_len_bytes + skb->truesize > limit ||
             neigh_unres_queued + skb->truesize > neigh_unres_limit) {
        skbuff *buff = neigh_queue_pop(n);
        if (!buff)
          break;
        kfree_skb(buff);
        n->tbl->stats->unres_discards++;
      }
      if (neigh_unres_queued + skb->truesize > neigh_unres_limit) {
        kfree_skb(skb);
        n->tbl->stats->unres_discards++;
      } else {
        neigh_skb_dst_force(skb);
        __skb_queue_tail(&n->arp_queue, skb);
        n->arp_queue_len_bytes += skb->truesize;
        neigh_unres_queued += skb->truesize;
      }
    }
    rc = 1;
  }
out_unlock:
  if (immediate_probe)
    neigh_probe(n);
  local_bh_enable();
  return rc;
}

int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid) {
  net_device *dev = n->dev;
  bool notify = false;
  int err = -EPERM;
  bool update_isrouter = false;
  local_bh_disable();
  u8 old = n->nud_state;

  if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
    goto out;
  if (n->dead)
    goto out;

  if (!(new_state & NUD_VALID)) {
    neigh_del_timer(n);
    if (old & NUD_CONNECTED)
      n->output = n->ops->output;
    n->nud_state = new_state;
    err = 0;
    notify = old & NUD_VALID;
    if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && new_state == NUD_FAILED) {
      neigh_invalidate(n);
      notify = true;
    }
    goto out;
  }

  if (!dev->addr_len) {
    lladdr = n->ha;
  } else if (lladdr) {
    if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len))
      lladdr = n->ha;
  } else {
    err = -EINVAL;
    if (!(old & NUD_VALID))
      goto out;
    lladdr = n->ha;
  }

  update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;

  // A confirming update refreshes the confirmation time even when the
  // override rules below leave the rest alone.
  if (new_state & NUD_CONNECTED)
    n->confirmed = jiffies;

  err = 0;
  if (old & NUD_VALID) {
    if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
      update_isrouter = false;
      if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
        lladdr = n->ha;
        new_state = NUD_STALE;
      } else {
        goto out;
      }
    } else if (lladdr == n->ha && new_state == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN)) {
      new_state = old;
    }
  }

  if (new_state != old || lladdr != n->ha)
    n->updated = jiffies;

  if (new_state != old) {
    neigh_del_timer(n);
    if (new_state & NUD_PROBE)
      __atomic_store_n(&n->probes, 0, __ATOMIC_RELAXED);
    if (new_state & NUD_IN_TIMER)
      neigh_add_timer(n, jiffies + (new_state & NUD_REACHABLE ? static_cast<unsigned long>(n->parms->reachable_time) : 0));
    n->nud_state = new_state;
    notify = true;
  }

  if (lladdr != n->ha) {
    write_seqcount_begin(&n->ha_lock);
    memcpy(&n->ha, lladdr, dev->addr_len);
    write_seqcount_end(&n->ha_lock);
    if (n->hh.hh_len && dev->header_ops_ && dev->header_ops_->cache_update) {
      write_seqcount_begin(&n->hh.hh_lock);
      dev->header_ops_->cache_update(&n->hh, dev, n->ha);
      write_seqcount_end(&n->hh.hh_lock);
    }
    if (!(new_state & NUD_CONNECTED))
      n->confirmed = jiffies - (static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);
    notify = true;
  }
  if (new_state == old)
    goto out;
  n->output = (new_state & NUD_CONNECTED) ? n->ops->connected_output : n->ops->output;

  if (!(old & NUD_VALID)) {
    // Now resolved: send what waited, through the entry the route names when it has one.
    skbuff *skb;
    while ((n->nud_state & NUD_VALID) && (skb = neigh_queue_pop(n)) != nullptr) {
      neighbour *n1 = n;
      neighbour *held = nullptr;
      local_bh_enable();
      auto *dst = reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
      if (dst && dst->ops && dst->ops->neigh_lookup) {
        held = dst->ops->neigh_lookup(dst, skb, n->primary_key);
        if (held && !IS_ERR(held))
          n1 = held;
        else
          held = nullptr;
      }
      n1->output(n1, skb);
      if (held)
        neigh_release(held);
      local_bh_disable();
    }
    neigh_queue_purge(n);
  }
out:
  if (update_isrouter) {
    if (flags & NEIGH_UPDATE_F_ISROUTER)
      n->flags |= NTF_ROUTER;
    else
      n->flags &= static_cast<u8>(~NTF_ROUTER);
  }
  local_bh_enable();
  if (notify)
    neigh_update_notify(n, nlmsg_pid);
  return err;
}

void __neigh_set_probe_once(neighbour *n) {
  if (n->dead)
    return;
  n->updated = jiffies;
  if (!(n->nud_state & NUD_FAILED))
    return;
  n->nud_state = NUD_INCOMPLETE;
  __atomic_store_n(&n->probes, neigh_max_probes(n), __ATOMIC_RELAXED);
  neigh_add_timer(n, jiffies + static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_RETRANS_TIME)));
}

neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev) {
  neighbour *n = neigh_lookup(tbl, saddr, dev);
  if (!n && (lladdr || !dev->addr_len)) {
    n = neigh_create(tbl, saddr, dev);
    if (IS_ERR(n))
      n = nullptr;
  }
  if (n)
    neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
  return n;
}

int neigh_resolve_output(neighbour *n, skbuff *skb) {
  if (neigh_event_send(n, skb))
    return 0;
  net_device *dev = n->dev;
  if (dev->header_ops_ && dev->header_ops_->cache && !n->hh.hh_len)
    neigh_hh_init(n);
  return neigh_build_and_xmit(n, skb);
}

int neigh_connected_output(neighbour *n, skbuff *skb) { return neigh_build_and_xmit(n, skb); }

int neigh_direct_output(neighbour *, skbuff *skb) { return dev_queue_xmit(skb); }

int neigh_blackhole(neighbour *, skbuff *skb) {
  kfree_skb(skb);
  return -ENETDOWN;
}

int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb) {
  if (index < NEIGH_NR_TABLES) {
    neigh_table *tbl = neigh_tables[index];
    if (!tbl)
      return -EAFNOSUPPORT;
    local_bh_disable();
  rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(tbl, addr, dev);
    if (!n)
      n = __neigh_create(tbl, addr, dev, false);
    int err = PTR_ERR_OR_ZERO(n);
    if (err) {
      rcu_read_unlock();
  local_bh_enable();
      kfree_skb(skb);
      return err;
    }
    err = n->output(n, skb);
    rcu_read_unlock();
  local_bh_enable();
    return err;
  }
  if (index == NEIGH_LINK_TABLE) {
    int err = dev->header_ops_ ? dev->header_ops_->create(skb, dev, ntohs(skb->protocol), addr, nullptr, skb->len) : 0;
    if (err < 0) {
      kfree_skb(skb);
      return err;
    }
    return dev_queue_xmit(skb);
  }
  return -EAFNOSUPPORT;
}

}  // namespace zavik
