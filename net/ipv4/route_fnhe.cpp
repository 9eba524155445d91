// Next-hop exceptions: per destination behind a next hop, a path MTU
// learned from ICMP or a gateway learned from a redirect, in a hash table
// the next hop creates on first need.
#include <net/route.h>

#include <zavik/bottom_half.h>
#include <zavik/jhash.h>
#include <zavik/kernel.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/random.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>

#include <net/ip_fib.h>
#include <net/net_namespace.h>

namespace zavik {

namespace {

DEFINE_SPINLOCK(fnhe_lock);
u32 fnhe_hash_seed;
bool fnhe_seeded;

void fnhe_flush_routes(fib_nh_exception *fnhe) {
  if (ipv4_route *rt = fnhe->fnhe_rth_input) {
    fnhe->fnhe_rth_input = nullptr;
    dst_release(&rt->dst);
  }
  if (ipv4_route *rt = fnhe->fnhe_rth_output) {
    fnhe->fnhe_rth_output = nullptr;
    dst_release(&rt->dst);
  }
}

void fnhe_free_rcu(rcu_head *head) { kfree(container_of(head, fib_nh_exception, rcu)); }

// The exception used longest ago of a chain.
fib_nh_exception *fnhe_oldest(fnhe_hash_bucket *hash) {
  fib_nh_exception *oldest = hash->chain;
  for (fib_nh_exception *fnhe = oldest->fnhe_next; fnhe; fnhe = fnhe->fnhe_next)
    if (time_before(fnhe->fnhe_stamp, oldest->fnhe_stamp))
      oldest = fnhe;
  fnhe_flush_routes(oldest);
  return oldest;
}

// Marks the next hop's cached routes for re-resolution, so that their
// holders pick up the exception.
void fill_route_marks(fib_nh *nh) {
  if (nh->nh_rth_input)
    nh->nh_rth_input->dst.obsolete = DST_OBSOLETE_KILL;
  if (nh->nh_rth_output)
    nh->nh_rth_output->dst.obsolete = DST_OBSOLETE_KILL;
}

void update_route(ipv4_route *rt, const fib_nh_exception *fnhe) {
  if (!rt)
    return;
  rt->rt_pmtu = fnhe->fnhe_pmtu;
  rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
  rt->dst.expires = fnhe->fnhe_expires;
  if (fnhe->fnhe_gw) {
    rt->rt_flags |= RTCF_REDIRECTED;
    rt->rt_gateway = fnhe->fnhe_gw;
    rt->rt_uses_gateway = 1;
  }
}

}  // namespace

u32 fnhe_hashfun(__be32 daddr) {
  if (!fnhe_seeded) {
    fnhe_hash_seed = get_random_u32();
    fnhe_seeded = true;
  }
  u32 hval = jhash_1word(daddr, fnhe_hash_seed);
  return (hval * 0x61C88647u) >> (32 - FNHE_HASH_SHIFT);
}

fib_nh_exception *find_exception(fib_nh *nh, __be32 daddr) {
  fnhe_hash_bucket *hash = rcu_dereference(nh->nh_exceptions);
  if (!hash)
    return nullptr;
  fnhe_hash_bucket *bucket = &hash[fnhe_hashfun(daddr)];
  for (fib_nh_exception *fnhe = rcu_dereference(bucket->chain); fnhe; fnhe = rcu_dereference(fnhe->fnhe_next)) {
    if (fnhe->fnhe_daddr != daddr)
      continue;
    if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) {
      // Expired: unlinked under the lock, freed after a grace period.
      bh_guard bh;
      spin_lock(&fnhe_lock);
      for (fib_nh_exception **fnhe_p = &bucket->chain; *fnhe_p; fnhe_p = &(*fnhe_p)->fnhe_next) {
        if (*fnhe_p == fnhe) {
          *fnhe_p = fnhe->fnhe_next;
          fnhe->fnhe_daddr = 0;
          fnhe_flush_routes(fnhe);
          call_rcu(&fnhe->rcu, fnhe_free_rcu);
          break;
        }
      }
      spin_unlock(&fnhe_lock);
      return nullptr;
    }
    return fnhe;
  }
  return nullptr;
}

void update_or_create_fnhe(fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu, bool lock, unsigned long expires) {
  net *n = nh->nh_parent ? nh->nh_parent->fib_net : &init_net;
  bh_guard bh;
  spin_lock(&fnhe_lock);
  fnhe_hash_bucket *hash = nh->nh_exceptions;
  if (!hash) {
    hash = static_cast<fnhe_hash_bucket *>(kcalloc(FNHE_HASH_SIZE, sizeof(*hash), GFP_ATOMIC));
    if (!hash)
      goto out_unlock;
    rcu_assign_pointer(nh->nh_exceptions, hash);
  }
  {
    fnhe_hash_bucket *bucket = &hash[fnhe_hashfun(daddr)];
    int depth = 0;
    fib_nh_exception *fnhe;
    for (fnhe = bucket->chain; fnhe; fnhe = fnhe->fnhe_next) {
      if (fnhe->fnhe_daddr == daddr)
        break;
      depth++;
    }
    if (!expires)
      expires = 1;  // 0 means never
    if (fnhe) {
      fnhe->fnhe_genid = fnhe_genid(n);
      if (gw)
        fnhe->fnhe_gw = gw;
      if (pmtu) {
        fnhe->fnhe_pmtu = pmtu;
        fnhe->fnhe_mtu_locked = lock;
      }
      fnhe->fnhe_expires = max(1ul, expires);
      update_route(fnhe->fnhe_rth_input, fnhe);
      update_route(fnhe->fnhe_rth_output, fnhe);
    } else {
      if (depth > FNHE_RECLAIM_DEPTH) {
        fnhe = fnhe_oldest(bucket);
      } else {
        fnhe = static_cast<fib_nh_exception *>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
        if (!fnhe)
          goto out_unlock;
        fnhe->fnhe_next = bucket->chain;
        rcu_assign_pointer(bucket->chain, fnhe);
      }
      fnhe->fnhe_genid = fnhe_genid(n);
      fnhe->fnhe_daddr = daddr;
      fnhe->fnhe_gw = gw;
      fnhe->fnhe_pmtu = pmtu;
      fnhe->fnhe_mtu_locked = lock;
      fnhe->fnhe_expires = max(1ul, expires);
      fill_route_marks(nh);
    }
    fnhe->fnhe_stamp = jiffies;
  }
out_unlock:
  spin_unlock(&fnhe_lock);
}

void fnhe_sync_mtu(fib_nh *nh, u32 orig_mtu, u32 new_mtu) {
  fnhe_hash_bucket *hash = nh->nh_exceptions;
  if (!hash)
    return;
  bh_guard bh;
  spin_lock(&fnhe_lock);
  for (int i = 0; i < FNHE_HASH_SIZE; i++) {
    for (fib_nh_exception *fnhe = hash[i].chain; fnhe; fnhe = fnhe->fnhe_next) {
      if (fnhe->fnhe_mtu_locked) {
        // A locked floor stays locked until the device itself is that small.
        if (new_mtu <= fnhe->fnhe_pmtu) {
          fnhe->fnhe_pmtu = new_mtu;
          fnhe->fnhe_mtu_locked = false;
        }
      } else if (new_mtu < fnhe->fnhe_pmtu || orig_mtu == fnhe->fnhe_pmtu) {
        fnhe->fnhe_pmtu = new_mtu;
      }
    }
  }
  spin_unlock(&fnhe_lock);
}

void fnhe_free_table(fib_nh *nh) {
  fnhe_hash_bucket *hash = nh->nh_exceptions;
  if (!hash)
    return;
  for (int i = 0; i < FNHE_HASH_SIZE; i++) {
    fib_nh_exception *fnhe = hash[i].chain;
    while (fnhe) {
      fib_nh_exception *next = fnhe->fnhe_next;
      fnhe_flush_routes(fnhe);
      kfree(fnhe);
      fnhe = next;
    }
  }
  kfree(hash);
  nh->nh_exceptions = nullptr;
}

bool rt_bind_exception(ipv4_route *rt, fib_nh_exception *fnhe, __be32 daddr, bool do_cache) {
  bool cached = false;
  bh_guard bh;
  spin_lock(&fnhe_lock);
  if (fnhe->fnhe_daddr == daddr) {
    net *n = dev_net(rt->dst.dev);
    // An exception from before the last flush starts empty; the MTU's
    // lock goes with the MTU, or it would keep every later one out.
    if (fnhe->fnhe_genid != fnhe_genid(n)) {
      fnhe->fnhe_genid = fnhe_genid(n);
      fnhe->fnhe_gw = 0;
      fnhe->fnhe_pmtu = 0;
      fnhe->fnhe_mtu_locked = false;
      fnhe->fnhe_expires = 0;
      fnhe_flush_routes(fnhe);
    }
    update_route(rt, fnhe);
    if (!rt->rt_gateway)
      rt->rt_gateway = daddr;
    // The exception keeps its own reference to the route it caches; the
    // slot changes under the lock, so racing binders release each old
    // route once.
    if (do_cache) {
      ipv4_route **slot = rt->rt_is_input ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
      ipv4_route *old = *slot;
      dst_hold(&rt->dst);
      rcu_assign_pointer(*slot, rt);
      if (old)
        dst_release(&old->dst);
      cached = true;
    }
    fnhe->fnhe_stamp = jiffies;
  }
  spin_unlock(&fnhe_lock);
  return cached;
}

unsigned int ipv4_mtu(const dst_entry *dst) { return ipv4_route_mtu(dst); }

void __ip_rt_update_pmtu(ipv4_route *rt, flowi4 *fl4, u32 mtu) {
  net *n = dev_net(rt->dst.dev);
  bool lock = false;
  if (rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU)))
    return;
  unsigned int cur = ipv4_mtu(&rt->dst);
  if (cur < mtu)
    return;
  // Smaller than the floor: the floor, locked, so no later ICMP lowers it.
  if (mtu < static_cast<u32>(ip_rt_min_pmtu)) {
    lock = true;
    mtu = min(cur, static_cast<unsigned int>(ip_rt_min_pmtu));
  }
  if (rt->rt_pmtu == mtu && !lock &&
      time_before(jiffies, rt->dst.expires - static_cast<unsigned long>(ip_rt_mtu_expires) / 2))
    return;
  rcu_read_guard rcu;
  fib_lookup_result res = {};
  if (fib_lookup(n, fl4, &res, 0) == 0) {
    fib_select_path(n, &res, fl4, nullptr);
    update_or_create_fnhe(&FIB_RES_NH(res), fl4->daddr, 0, mtu, lock,
                          jiffies + static_cast<unsigned long>(ip_rt_mtu_expires));
  }
}

}  // namespace zavik
