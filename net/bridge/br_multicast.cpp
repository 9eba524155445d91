// The multicast database: the group table with its growth and rehash, port
// memberships and their timers, the router-port list, snooping on and off,
// and the life cycle of the bridge's and its ports' snooping state. Changes
// run with bottom halves disabled (the multicast lock on one processor);
// the forwarding path reads the table, the memberships and the router list
// under RCU, and removed objects are freed after a grace period.
#include <net/ipv6.h>
#include <net/switchdev.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/ip.h>
#include <zavik/jhash.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/slab.h>
#include <zavik/rculist.h>

#include "br_private.h"

namespace zavik {

// Joins come in through br_multicast_add_group, which finds or creates the group's entry and hangs
// one membership per port on it. Leaves shorten timers or unlink memberships, and the timer
// handlers do the remaining removal, re-checking state because it may have changed before they
// ran. Each entry carries two table links and each table uses the one chosen by its ver, so a
// rehash fills a second table while readers walk the first. Only one replaced table may be waiting
// to be freed at a time. The counter here advances whenever a rehash replaces an existing table.
u32 br_mdb_rehash_seq;

namespace {

bool br_ip_equal(const br_ip *a, const br_ip *b) {
  // The protocol is compared first because it selects the union member to read. Two addresses with
  // the same unknown protocol still compare unequal.
  if (a->proto != b->proto || a->vid != b->vid)
    return false;
  if (a->proto == htons(ETH_P_IP))
    return a->u.ip4 == b->u.ip4;
  if (a->proto == htons(ETH_P_IPV6))
    return ipv6_addr_equal(&a->u.ip6, &b->u.ip6);
  return false;
}

u32 br_ip_hash(const net_bridge_mdb_htable *mdb, const br_ip *ip) {
  u32 word;
  if (ip->proto == htons(ETH_P_IP)) {
    word = ip->u.ip4;
  } else {
    const u32 *w = reinterpret_cast<const u32 *>(__builtin_assume_aligned(&ip->u.ip6, 4));
    word = w[0] ^ w[1] ^ w[2] ^ w[3];
  }
  // The mask works as a modulo only while max is a power of two: with max 512 it is 511, giving
  // buckets 0 to 511. The result is valid for this table only, since another one may differ in
  // secret or max.
  return jhash_2words(word, ip->vid, mdb->secret) & (mdb->max - 1);
}

// The entry whose table link `ver` is n.
net_bridge_mdb_entry *mdb_entry_of(hlist_node *n, u32 ver) {
  // Stepping back ver links reaches hlist[0], from which the member offset leads to the entry.
  // With ver 1, n is &hlist[1] and n - 1 is &hlist[0].
  return reinterpret_cast<net_bridge_mdb_entry *>(reinterpret_cast<char *>(n - ver) -
                                                  offsetof(net_bridge_mdb_entry, hlist));
}

// Needs either an RCU read section or bottom halves disabled. The hash must have been computed for
// this same table.
net_bridge_mdb_entry *__br_mdb_ip_get(net_bridge_mdb_htable *mdb, const br_ip *dst, u32 hash) {
  for (hlist_node *n = rcu_dereference(mdb->mhash[hash].first); n; n = rcu_dereference(n->next)) {
    net_bridge_mdb_entry *mp = mdb_entry_of(n, mdb->ver);
    if (br_ip_equal(&mp->addr, dst))
      return mp;
  }
  return nullptr;
}

// The callback is queued on the newer table but frees the one it replaced. br_multicast_dev_del
// points old at the table itself, so the same code then frees that table.
void br_mdb_free(rcu_head *head) {
  auto *mdb = container_of(head, net_bridge_mdb_htable, rcu);
  net_bridge_mdb_htable *old = mdb->old;
  // Clearing this permits the next rehash. It has to come before the frees, because old and mdb
  // can be the same object.
  mdb->old = nullptr;
  kfree(old->mhash);
  kfree(old);
}

void br_multicast_free_group(rcu_head *head) { kfree(container_of(head, net_bridge_mdb_entry, rcu)); }
void br_multicast_free_pg(rcu_head *head) { kfree(container_of(head, net_bridge_port_group, rcu)); }

const char *port_or_bridge_name(const net_bridge *br, const net_bridge_port *port) {
  return port ? port->dev->name : br->dev->name;
}

void br_multicast_group_expired(unsigned long data) {
  auto *mp = reinterpret_cast<net_bridge_mdb_entry *>(data);
  net_bridge *br = mp->br;
  bh_guard lock;
  // A pending timer means the group was refreshed after this expiry fired, so the entry must stay.
  if (!netif_running(br->dev) || timer_pending(&mp->timer))
    return;
  // Expiry always ends the host's own membership, but the entry lives on while ports still use it.
  // br_multicast_del_pg restarts this timer when the last port goes.
  mp->host_joined = false;
  if (mp->ports)
    return;
  net_bridge_mdb_htable *mdb = br->mdb;
  // Only the link of the current table is unhooked. Readers still in a replaced table are covered
  // by the grace period before the free.
  hlist_node *n = &mp->hlist[mdb->ver];
  __hlist_del(n);  // readers standing on it walk on
  n->pprev = nullptr;
  mdb->size--;
  call_rcu_bh(&mp->rcu, br_multicast_free_group);
}

void br_multicast_port_group_expired(unsigned long data) {
  auto *pg = reinterpret_cast<net_bridge_port_group *>(data);
  net_bridge *br = pg->port->br;
  bh_guard lock;
  // The membership may have been refreshed, or already unlinked by another path, before this
  // handler got to run. Permanent ones ignore expiry, even if a join has started their timer.
  if (!netif_running(br->dev) || timer_pending(&pg->timer) || hlist_unhashed(&pg->mglist) ||
      (pg->flags & MDB_PG_FLAGS_PERMANENT))
    return;
  br_multicast_del_pg(br, pg);
}

// A port normally has one membership per group, whatever the source. With BR_MULTICAST_TO_UNICAST
// set it has one per host address, and a null src then matches nothing.
bool br_port_group_equal(const net_bridge_port_group *p, const net_bridge_port *port, const unsigned char *src) {
  if (p->port != port)
    return false;
  if (!(port->flags & BR_MULTICAST_TO_UNICAST))
    return true;
  return src && ether_addr_equal(src, p->eth_addr);
}

void br_mc_router_state_change(net_bridge_port *p, bool is_mc_router) {
  switchdev_attr attr = {};
  attr.orig_dev = p->dev;
  attr.id = SWITCHDEV_ATTR_ID_PORT_MROUTER;
  // Deferring lets the driver be told from process context, as the callers here run with bottom
  // halves disabled.
  attr.flags = SWITCHDEV_F_DEFER;
  attr.u.mrouter = is_mc_router;
  (void)switchdev_port_attr_set(p->dev, &attr);
}

void br_mc_disabled_update(net_device *dev, bool value) {
  switchdev_attr attr = {};
  attr.orig_dev = dev;
  attr.id = SWITCHDEV_ATTR_ID_BRIDGE_MC_DISABLED;
  attr.flags = SWITCHDEV_F_DEFER;
  attr.u.mc_disabled = value;
  (void)switchdev_port_attr_set(dev, &attr);
}

void br_multicast_add_router(net_bridge *br, net_bridge_port *port) {
  if (!hlist_unhashed(&port->rlist))
    return;
  hlist_node *slot = nullptr;
  for (hlist_node *n = br->router_list.first; n; n = n->next) {
    net_bridge_port *p = container_of(n, net_bridge_port, rlist);
    // The list is kept in descending order of port address, like a group's port list. Adding
    // 0x2000 to 0x3000, 0x1000 stops at 0x1000 with slot on 0x3000, so the port lands between
    // them. A null slot means it becomes the head.
    if (reinterpret_cast<unsigned long>(port) >= reinterpret_cast<unsigned long>(p))
      break;
    slot = n;
  }
  if (slot)
    hlist_add_behind(&port->rlist, slot);
  else
    hlist_add_head(&port->rlist, &br->router_list);
  br_rtr_notify(br->dev, port, RTM_NEWMDB);
  br_mc_router_state_change(port, true);
}

void __del_port_router(net_bridge_port *p) {
  if (hlist_unhashed(&p->rlist))
    return;
  __hlist_del(&p->rlist);  // readers standing on it walk on
  // A null pprev is what hlist_unhashed tests, so a second removal does nothing and the port can
  // be added again. The next pointer stays intact for readers.
  p->rlist.pprev = nullptr;
  br_rtr_notify(p->br->dev, p, RTM_DELMDB);
  br_mc_router_state_change(p, false);
  // A router set by the user for a while falls back to learning from queries.
  if (p->multicast_router == MDB_RTR_TYPE_TEMP)
    p->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
}

void br_multicast_router_expired(unsigned long data) {
  auto *port = reinterpret_cast<net_bridge_port *>(data);
  bh_guard lock;
  // A permanent or disabled mode may have been set, or the timer restarted, before this handler
  // ran. In those cases the expiry is stale.
  if (port->multicast_router == MDB_RTR_TYPE_DISABLED || port->multicast_router == MDB_RTR_TYPE_PERM ||
      timer_pending(&port->multicast_router_timer))
    return;
  __del_port_router(port);
}

// Nothing needs doing on expiry: br_multicast_router only asks whether this timer is pending, so
// running out is itself the change of state.
void br_multicast_local_router_expired(unsigned long) {}

void br_multicast_enable(bridge_mcast_own_query *query) {
  query->startup_sent = 0;
  // Expiring at the current jiffies makes the query handler run at the next chance instead of
  // sending from here.
  mod_timer(&query->timer, jiffies);
}

void __br_multicast_open(net_bridge *br, bridge_mcast_own_query *query) {
  query->startup_sent = 0;
  if (br->multicast_disabled)
    return;
  mod_timer(&query->timer, jiffies);
}

void __br_multicast_enable_port(net_bridge_port *port) {
  net_bridge *br = port->br;
  if (br->multicast_disabled || !netif_running(br->dev))
    return;
  br_multicast_enable(&port->ip4_own_query);
  br_multicast_enable(&port->ip6_own_query);
  // br_multicast_disable_port takes even a permanent router port off the list while leaving its
  // mode, so enabling has to put it back.
  if (port->multicast_router == MDB_RTR_TYPE_PERM && hlist_unhashed(&port->rlist))
    br_multicast_add_router(br, port);
}

}  // namespace

// ---- Table and groups ------------------------------------------------------------------------------------------------

void br_multicast_lower_timer(timer_list *timer, unsigned long expires) {
  // Only ever moves an expiry closer. A timer that is not pending is started, unless its handler
  // is running right now: try_to_del_timer_sync then returns a negative value and the handler is
  // left to finish.
  if (timer_pending(timer) ? time_after(timer->expires, expires) : try_to_del_timer_sync(timer) >= 0)
    mod_timer(timer, expires);
}

net_bridge_mdb_entry *br_mdb_ip_get(net_bridge_mdb_htable *mdb, const br_ip *dst) {
  if (!mdb)
    return nullptr;
  return __br_mdb_ip_get(mdb, dst, br_ip_hash(mdb, dst));
}

// Builds a table of max buckets, which must be a power of two, and publishes it in *mdbp. A null
// *mdbp creates the first table. Callers make sure the current table's old is null and keep bottom
// halves disabled; on any error *mdbp is unchanged.
int br_mdb_rehash(net_bridge_mdb_htable **mdbp, u32 max, u32 elasticity) {
  net_bridge_mdb_htable *old = *mdbp;
  auto *mdb = static_cast<net_bridge_mdb_htable *>(kmalloc(sizeof(net_bridge_mdb_htable), GFP_ATOMIC));
  if (!mdb)
    return -ENOMEM;
  mdb->mhash = static_cast<hlist_head *>(kcalloc(max, sizeof(hlist_head), GFP_ATOMIC));
  if (!mdb->mhash) {
    kfree(mdb);
    return -ENOMEM;
  }
  mdb->size = old ? old->size : 0;
  // Flipping between 0 and 1 selects the link the current table does not use. That link is free
  // only once the table before it is gone, hence the callers' check of old.
  mdb->ver = old ? old->ver ^ 1 : 0;
  // A nonzero elasticity asks for shorter chains, which needs a new secret to spread the entries
  // differently. Plain growth keeps the secret.
  if (!old || elasticity)
    get_random_bytes(&mdb->secret, sizeof(mdb->secret));
  else
    mdb->secret = old->secret;
  mdb->max = max;
  mdb->old = old;
  if (old) {
    // Every entry joins the new table through its other link, so readers of
    // the old one keep walking undisturbed.
    for (u32 i = 0; i < old->max; i++)
      for (hlist_node *n = old->mhash[i].first; n; n = n->next) {
        net_bridge_mdb_entry *mp = mdb_entry_of(n, old->ver);
        hlist_add_head(&mp->hlist[mdb->ver], &mdb->mhash[br_ip_hash(mdb, &mp->addr)]);
      }
    if (elasticity) {
      u32 maxlen = 0;
      for (u32 i = 0; i < max; i++) {
        u32 len = 0;
        for (hlist_node *n = mdb->mhash[i].first; n; n = n->next)
          len++;
        if (len > maxlen)
          maxlen = len;
      }
      // Even the new secret left a chain that is too long. The new table was never published, so
      // it can be freed at once, and the old one still works because its links were not touched.
      if (maxlen > elasticity) {
        kfree(mdb->mhash);
        kfree(mdb);
        return -EINVAL;
      }
    }
    br_mdb_rehash_seq++;
    // Queued before the new table is published, which is sound because bottom halves are disabled:
    // the grace period cannot end until the caller enables them again.
    call_rcu_bh(&mdb->rcu, br_mdb_free);
  }
  // Publishing last, with release ordering, ensures readers see a table whose buckets and secret
  // are complete.
  rcu_assign_pointer(*mdbp, mdb);
  return 0;
}

// Returns the existing entry or a new one, creating or rehashing the table on the way, and reports
// failure as an ERR_PTR, never null. It starts no timer for a new entry; that is up to the caller.
// The port is used only for log messages.
net_bridge_mdb_entry *br_multicast_new_group(net_bridge *br, net_bridge_port *port, const br_ip *group) {
  net_bridge_mdb_htable *mdb = br->mdb;
  u32 hash;
  if (!mdb) {
    int err = br_mdb_rehash(&br->mdb, BR_HASH_SIZE, 0);
    if (err)
      return static_cast<net_bridge_mdb_entry *>(ERR_PTR(err));
    mdb = br->mdb;
    hash = br_ip_hash(mdb, group);
  } else {
    hash = br_ip_hash(mdb, group);
    u32 count = 0;
    for (hlist_node *n = mdb->mhash[hash].first; n; n = n->next) {
      net_bridge_mdb_entry *mp = mdb_entry_of(n, mdb->ver);
      if (br_ip_equal(&mp->addr, group))
        return mp;
      count++;
    }
    u32 elasticity = 0;
    u32 max = mdb->max;
    // With the default elasticity of 4, a chain already holding 5 other groups asks for a rehash.
    // The table keeps its size unless it is also full.
    if (count > br->hash_elasticity && count) [[unlikely]] {
      if (net_ratelimit())
        pr_info("%s: Multicast hash table chain limit reached: %s\n", br->dev->name,
                port_or_bridge_name(br, port));
      elasticity = br->hash_elasticity;
    }
    // The table doubles when it averages one entry per bucket. At the default hash_max of 512, a
    // full table of 256 grows to 512, but a full one of 512 would need 1024, so snooping is
    // switched off instead.
    if (mdb->size >= max) {
      max *= 2;
      if (max > br->hash_max) [[unlikely]] {
        pr_warn("%s: Multicast hash table maximum of %d reached, disabling snooping: %s\n", br->dev->name,
                static_cast<int>(br->hash_max), port_or_bridge_name(br, port));
        br->multicast_disabled = true;
        return static_cast<net_bridge_mdb_entry *>(ERR_PTR(-E2BIG));
      }
    }
    if (max > mdb->max || elasticity) {
      // The table replaced last time is still waiting for its grace period, so its links are in
      // use and no third table can be built. This join fails, but snooping stays on.
      if (mdb->old) {
        if (net_ratelimit())
          pr_info("%s: Multicast hash table on fire: %s\n", br->dev->name, port_or_bridge_name(br, port));
        return static_cast<net_bridge_mdb_entry *>(ERR_PTR(-EEXIST));
      }
      int err = br_mdb_rehash(&br->mdb, max, elasticity);
      if (err) {
        pr_warn("%s: Cannot rehash multicast hash table, disabling snooping: %s, %d, %d\n", br->dev->name,
                port_or_bridge_name(br, port), static_cast<int>(mdb->size), err);
        br->multicast_disabled = true;
        return static_cast<net_bridge_mdb_entry *>(ERR_PTR(err));
      }
      mdb = br->mdb;
      // The bucket found earlier belongs to the replaced table; size and perhaps secret have
      // changed.
      hash = br_ip_hash(mdb, group);
    }
  }
  auto *mp = static_cast<net_bridge_mdb_entry *>(kzalloc(sizeof(net_bridge_mdb_entry), GFP_ATOMIC));
  if (!mp)
    return static_cast<net_bridge_mdb_entry *>(ERR_PTR(-ENOMEM));
  mp->br = br;
  mp->addr = *group;
  setup_timer(&mp->timer, br_multicast_group_expired, reinterpret_cast<unsigned long>(mp));
  hlist_add_head(&mp->hlist[mdb->ver], &mdb->mhash[hash]);
  mdb->size++;
  return mp;
}

// Links the membership into the port's list only. The caller must publish it in the group's list
// at the place of next, and start its timer.
net_bridge_port_group *br_multicast_new_port_group(net_bridge_port *port, const br_ip *group,
                                                   net_bridge_port_group *next, u8 flags, const unsigned char *src) {
  auto *p = static_cast<net_bridge_port_group *>(kzalloc(sizeof(net_bridge_port_group), GFP_ATOMIC));
  if (!p)
    return nullptr;
  p->addr = *group;
  p->port = port;
  p->flags = flags;
  p->next = next;
  hlist_add_head(&p->mglist, &port->mglist);
  setup_timer(&p->timer, br_multicast_port_group_expired, reinterpret_cast<unsigned long>(p));
  if (src)
    memcpy(p->eth_addr, src, ETH_ALEN);
  else
    memset(p->eth_addr, 0xff, ETH_ALEN);
  return p;
}

// A null port records a join by the bridge host itself. Joins on a stopped bridge or a disabled
// port are ignored and return 0, so success does not prove that a membership exists.
int br_multicast_add_group(net_bridge *br, net_bridge_port *port, const br_ip *group, const unsigned char *src) {
  bh_guard lock;
  if (!netif_running(br->dev) || (port && port->state == BR_STATE_DISABLED))
    return 0;
  net_bridge_mdb_entry *mp = br_multicast_new_group(br, port, group);
  if (IS_ERR(mp))
    return PTR_ERR<int>(mp);
  unsigned long now = jiffies;
  if (!port) {
    mp->host_joined = true;
    mod_timer(&mp->timer, now + br->multicast_membership_interval);
    return 0;
  }
  net_bridge_port_group **pp;
  net_bridge_port_group *p;
  for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
    if (br_port_group_equal(p, port, src)) {
      // A repeated join only extends the lifetime; no second membership is made and no
      // notification sent.
      mod_timer(&p->timer, now + br->multicast_membership_interval);
      return 0;
    }
    // Memberships run in descending order of port address, so the first lower one marks the
    // insertion point. For 0x2000 in 0x3000, 0x1000, pp ends on the link leading to 0x1000.
    if (reinterpret_cast<unsigned long>(p->port) < reinterpret_cast<unsigned long>(port))
      break;
  }
  p = br_multicast_new_port_group(port, group, *pp, 0, src);
  if (!p)
    return -ENOMEM;
  // The new node already points at its successor, so a reader sees the list either with it or
  // without it, never broken.
  rcu_assign_pointer(*pp, p);
  br_mdb_notify(br->dev, port, group, RTM_NEWMDB, 0);
  mod_timer(&p->timer, now + br->multicast_membership_interval);
  return 0;
}

// Callers hold bottom halves disabled and pass a membership that is still linked. It is unlinked
// from both the group and the port, then freed after a grace period.
void br_multicast_del_pg(net_bridge *br, net_bridge_port_group *pg) {
  net_bridge_mdb_entry *mp = br_mdb_ip_get(br->mdb, &pg->addr);
  if (WARN_ON(!mp))
    return;
  for (net_bridge_port_group **pp = &mp->ports, *p; (p = *pp) != nullptr; pp = &p->next) {
    if (p != pg)
      continue;
    // p->next is left as it is, so a reader standing on p can still reach the rest of the list.
    rcu_assign_pointer(*pp, p->next);
    hlist_del_init(&p->mglist);
    del_timer(&p->timer);
    br_mdb_notify(br->dev, p->port, &pg->addr, RTM_DELMDB, p->flags);
    call_rcu_bh(&p->rcu, br_multicast_free_pg);
    // With no port and no host left, the group's timer is made to expire at once, and
    // br_multicast_group_expired removes the entry.
    if (!mp->ports && !mp->host_joined && netif_running(br->dev))
      mod_timer(&mp->timer, jiffies);
    return;
  }
  WARN_ON(1);
}

void br_multicast_leave_group(net_bridge *br, net_bridge_port *port, const br_ip *group,
                              bridge_mcast_other_query *other_query, bridge_mcast_own_query *own_query,
                              const unsigned char *src) {
  bh_guard lock;
  if (!netif_running(br->dev) || (port && port->state == BR_STATE_DISABLED))
    return;
  net_bridge_mdb_entry *mp = br_mdb_ip_get(br->mdb, group);
  if (!mp)
    return;
  // Fast leave drops the membership immediately, without asking for remaining listeners. Permanent
  // memberships are kept, and the function returns either way.
  if (port && (port->flags & BR_MULTICAST_FAST_LEAVE)) {
    for (net_bridge_port_group **pp = &mp->ports, *p; (p = *pp) != nullptr; pp = &p->next) {
      if (!br_port_group_equal(p, port, src))
        continue;
      if (p->flags & MDB_PG_FLAGS_PERMANENT)
        break;
      rcu_assign_pointer(*pp, p->next);
      hlist_del_init(&p->mglist);
      del_timer(&p->timer);
      br_mdb_notify(br->dev, port, group, RTM_DELMDB, p->flags);
      call_rcu_bh(&p->rcu, br_multicast_free_pg);
      if (!mp->ports && !mp->host_joined && netif_running(br->dev))
        mod_timer(&mp->timer, jiffies);
      break;
    }
    return;
  }
  // Another querier is active, so its queries decide whether listeners remain and nothing is
  // shortened here.
  if (timer_pending(&other_query->timer))
    return;
  if (br->multicast_querier) {
    __br_multicast_send_query(br, port, &mp->addr);
    // With the defaults this is two intervals of BR_HZ, so listeners have two seconds to answer
    // before the membership expires.
    unsigned long time = jiffies + br->multicast_last_member_count * br->multicast_last_member_interval;
    mod_timer(&own_query->timer, time);
    for (net_bridge_port_group *p = mp->ports; p; p = p->next) {
      if (!br_port_group_equal(p, port, src))
        continue;
      if (!hlist_unhashed(&p->mglist))
        br_multicast_lower_timer(&p->timer, time);
      break;
    }
  }
  // Computed again because this part also runs when the bridge is not the querier. After a
  // shortening above it normally changes nothing, since br_multicast_lower_timer never extends a
  // pending timer.
  unsigned long time = jiffies + br->multicast_last_member_count * br->multicast_last_member_interval;
  if (!port) {
    if (mp->host_joined)
      br_multicast_lower_timer(&mp->timer, time);
    return;
  }
  for (net_bridge_port_group *p = mp->ports; p; p = p->next) {
    if (p->port != port)
      continue;
    if (!hlist_unhashed(&p->mglist))
      br_multicast_lower_timer(&p->timer, time);
    break;
  }
}

// ---- Router ports ------------------------------------------------------------------------------------------------------

void br_multicast_mark_router(net_bridge *br, net_bridge_port *port) {
  unsigned long now = jiffies;
  if (!port) {
    if (br->multicast_router == MDB_RTR_TYPE_TEMP_QUERY)
      mod_timer(&br->multicast_router_timer, now + br->multicast_querier_interval);
    return;
  }
  if (port->multicast_router == MDB_RTR_TYPE_DISABLED || port->multicast_router == MDB_RTR_TYPE_PERM)
    return;
  // Does nothing for a port already listed, so repeated calls just renew the timer below.
  br_multicast_add_router(br, port);
  mod_timer(&port->multicast_router_timer, now + br->multicast_querier_interval);
}

int br_multicast_set_router(net_bridge *br, unsigned long val) {
  bh_guard lock;
  switch (val) {
  case MDB_RTR_TYPE_DISABLED:
  case MDB_RTR_TYPE_PERM:
    // The fixed modes do not depend on the timer, whereas the learning mode keeps a running one.
    // MDB_RTR_TYPE_TEMP is accepted for ports only and gives -EINVAL here.
    del_timer(&br->multicast_router_timer);
    [[fallthrough]];
  case MDB_RTR_TYPE_TEMP_QUERY:
    br->multicast_router = static_cast<u8>(val);
    return 0;
  default:
    return -EINVAL;
  }
}

int br_multicast_set_port_router(net_bridge_port *p, unsigned long val) {
  net_bridge *br = p->br;
  bh_guard lock;
  if (p->multicast_router == val) {
    // Refresh a temporary router set by the user.
    if (p->multicast_router == MDB_RTR_TYPE_TEMP)
      mod_timer(&p->multicast_router_timer, jiffies + br->multicast_querier_interval);
    return 0;
  }
  switch (val) {
  case MDB_RTR_TYPE_DISABLED:
    // Must be set before the removal: __del_port_router turns MDB_RTR_TYPE_TEMP into
    // MDB_RTR_TYPE_TEMP_QUERY and would otherwise act on the old mode.
    p->multicast_router = MDB_RTR_TYPE_DISABLED;
    __del_port_router(p);
    del_timer(&p->multicast_router_timer);
    return 0;
  case MDB_RTR_TYPE_TEMP_QUERY:
    p->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
    __del_port_router(p);
    return 0;
  case MDB_RTR_TYPE_PERM:
    p->multicast_router = MDB_RTR_TYPE_PERM;
    del_timer(&p->multicast_router_timer);
    br_multicast_add_router(br, p);
    return 0;
  case MDB_RTR_TYPE_TEMP:
    // Set first because br_multicast_mark_router returns early while the mode is still disabled or
    // permanent.
    p->multicast_router = MDB_RTR_TYPE_TEMP;
    br_multicast_mark_router(br, p);
    return 0;
  default:
    return -EINVAL;
  }
}

bool br_multicast_router(const net_bridge *br) {
  switch (br->multicast_router) {
  case MDB_RTR_TYPE_PERM:
    return true;
  case MDB_RTR_TYPE_TEMP_QUERY:
    return timer_pending(&br->multicast_router_timer);
  default:
    return false;
  }
}

bool br_multicast_is_router_or_host_joined(net_bridge *br, const net_bridge_mdb_entry *mdst) {
  return (mdst && mdst->host_joined) || br_multicast_router(br);
}

// ---- Settings ------------------------------------------------------------------------------------------------------------

int br_multicast_toggle(net_bridge *br, unsigned long val) {
  bh_guard lock;
  // Any nonzero val means on. With val 1 and snooping already on, both sides are false and there
  // is nothing to do.
  if (br->multicast_disabled == !val)
    return 0;
  br_mc_disabled_update(br->dev, !val);
  br->multicast_disabled = !val;
  // Switching off leaves the table in place; br_mdb_get simply stops consulting it. On a stopped
  // bridge the queries wait for br_multicast_open.
  if (br->multicast_disabled || !netif_running(br->dev))
    return 0;
  if (net_bridge_mdb_htable *mdb = br->mdb) {
    // Turning snooping on rebuilds an existing table at the same size with a new secret and checks
    // its chains. If that is impossible, snooping stays off and the error is returned.
    int err = mdb->old ? -EEXIST : br_mdb_rehash(&br->mdb, mdb->max, br->hash_elasticity);
    if (err) {
      br->multicast_disabled = true;
      return err;
    }
  }
  __br_multicast_open(br, &br->ip4_own_query);
  __br_multicast_open(br, &br->ip6_own_query);
  net_bridge_port *port;
  list_for_each_entry(port, &br->port_list, list)
    __br_multicast_enable_port(port);
  return 0;
}

int br_multicast_set_hash_max(net_bridge *br, unsigned long val) {
  // Accepts powers of two that fit in 32 bits, as br_ip_hash masks with max - 1. For 512, 512 &
  // 511 is 0; for 600, 600 & 599 is 592, so it is refused.
  if (!val || (val & (val - 1)) || val > 0xffffffffUL)
    return -EINVAL;
  bh_guard lock;
  net_bridge_mdb_htable *mdb = br->mdb;
  if (mdb && val < mdb->size)
    return -EINVAL;
  u32 old = br->hash_max;
  br->hash_max = static_cast<u32>(val);
  if (mdb) {
    if (mdb->old) {
      br->hash_max = old;
      return -EEXIST;
    }
    // The table is resized to the new maximum straight away, not when it next fills up. A failure
    // restores the previous limit.
    int err = br_mdb_rehash(&br->mdb, br->hash_max, br->hash_elasticity);
    if (err) {
      br->hash_max = old;
      return err;
    }
  }
  return 0;
}

bool br_multicast_enabled(const net_device *dev) { return !netdev_bridge(dev)->multicast_disabled; }

// ---- Life cycle --------------------------------------------------------------------------------------------------------

void br_multicast_init(net_bridge *br) {
  br->hash_elasticity = 4;
  br->hash_max = 512;
  br->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
  br->multicast_disabled = false;
  br->multicast_querier = false;
  br->multicast_query_use_ifaddr = false;
  br->multicast_stats_enabled = false;
  br->has_ipv6_addr = true;
  br->multicast_last_member_count = 2;
  br->multicast_startup_query_count = 2;
  br->multicast_igmp_version = 2;
  br->multicast_mld_version = 1;
  br->multicast_last_member_interval = BR_HZ;
  br->multicast_query_response_interval = 10 * BR_HZ;
  // Multiplying before dividing keeps the fraction: a quarter of 125 seconds is 31.25 seconds.
  br->multicast_startup_query_interval = 125 * BR_HZ / 4;
  br->multicast_query_interval = 125 * BR_HZ;
  // Equals two query intervals plus half a response interval: 2 * 125 + 10 / 2 = 255 seconds.
  br->multicast_querier_interval = 255 * BR_HZ;
  // Equals two query intervals plus one response interval: 2 * 125 + 10 = 260 seconds, so a
  // listener can miss a query without losing its membership.
  br->multicast_membership_interval = 260 * BR_HZ;
  br->ip4_other_query.delay_time = 0;
  br->ip4_querier.port = nullptr;
  br->ip6_other_query.delay_time = 0;
  br->ip6_querier.port = nullptr;
  auto data = reinterpret_cast<unsigned long>(br);
  setup_timer(&br->multicast_router_timer, br_multicast_local_router_expired, 0);
  setup_timer(&br->ip4_other_query.timer, br_ip4_multicast_querier_expired, data);
  setup_timer(&br->ip4_own_query.timer, br_ip4_multicast_query_expired, data);
  setup_timer(&br->ip6_other_query.timer, br_ip6_multicast_querier_expired, data);
  setup_timer(&br->ip6_own_query.timer, br_ip6_multicast_query_expired, data);
}

void br_multicast_open(net_bridge *br) {
  bh_guard lock;
  __br_multicast_open(br, &br->ip4_own_query);
  __br_multicast_open(br, &br->ip6_own_query);
}

// del_timer_sync waits for a running handler to finish, which is why no bh_guard is taken here.
void br_multicast_stop(net_bridge *br) {
  del_timer_sync(&br->multicast_router_timer);
  del_timer_sync(&br->ip4_other_query.timer);
  del_timer_sync(&br->ip4_own_query.timer);
  del_timer_sync(&br->ip6_other_query.timer);
  del_timer_sync(&br->ip6_own_query.timer);
}

void br_multicast_dev_del(net_bridge *br) {
  bh_guard bh;
  net_bridge_mdb_htable *mdb = br->mdb;
  if (!mdb)
    return;
  // Unpublishing first keeps new lookups out while the entries are queued for freeing.
  rcu_assign_pointer(br->mdb, nullptr);
  u32 ver = mdb->ver;
  for (u32 i = 0; i < mdb->max; i++)
    for (hlist_node *n = mdb->mhash[i].first; n;) {
      net_bridge_mdb_entry *mp = mdb_entry_of(n, ver);
      // The successor is read before the entry is handed over for freeing.
      n = n->next;
      del_timer(&mp->timer);
      call_rcu_bh(&mp->rcu, br_multicast_free_group);
    }
  if (mdb->old) {
    // The previous table's grace period ends only with bottom halves
    // running: let them run for the wait, inside the guard's section.
    local_bh_enable();
    // Waits for the queued br_mdb_free, which clears mdb->old. That field is about to be reused,
    // so the previous table must be gone by then.
    rcu_barrier_bh();
    local_bh_disable();
    WARN_ON(mdb->old);
  }
  mdb->old = mdb;  // the free below releases this table itself
  call_rcu_bh(&mdb->rcu, br_mdb_free);
}

int br_multicast_init_stats(net_bridge *br) {
  br->mcast_stats = alloc_percpu_gfp<bridge_mcast_stats>(GFP_KERNEL);
  return br->mcast_stats ? 0 : -ENOMEM;
}

void br_multicast_uninit_stats(net_bridge *br) {
  free_percpu(br->mcast_stats);
  br->mcast_stats = nullptr;
}

// port->br and port->dev must already be set. The timers are only prepared here;
// br_multicast_enable_port starts the queries.
int br_multicast_add_port(net_bridge_port *port) {
  port->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
  auto data = reinterpret_cast<unsigned long>(port);
  setup_timer(&port->multicast_router_timer, br_multicast_router_expired, data);
  setup_timer(&port->ip4_own_query.timer, br_ip4_multicast_port_query_expired, data);
  setup_timer(&port->ip6_own_query.timer, br_ip6_multicast_port_query_expired, data);
  br_mc_disabled_update(port->dev, port->br->multicast_disabled);
  port->mcast_stats = alloc_percpu_gfp<bridge_mcast_stats>(GFP_KERNEL);
  return port->mcast_stats ? 0 : -ENOMEM;
}

void br_multicast_del_port(net_bridge_port *port) {
  net_bridge *br = port->br;
  {
    bh_guard lock;
    for (hlist_node *n = port->mglist.first; n;) {
      net_bridge_port_group *pg = container_of(n, net_bridge_port_group, mglist);
      n = n->next;
      // Permanent memberships go too, unlike in br_multicast_disable_port, because the port itself
      // is leaving.
      br_multicast_del_pg(br, pg);
    }
  }
  // Comes after the guarded block has ended, since waiting for a running handler needs bottom
  // halves enabled.
  del_timer_sync(&port->multicast_router_timer);
  free_percpu(port->mcast_stats);
  port->mcast_stats = nullptr;
}

void br_multicast_enable_port(net_bridge_port *port) {
  bh_guard lock;
  __br_multicast_enable_port(port);
}

void br_multicast_disable_port(net_bridge_port *port) {
  net_bridge *br = port->br;
  bh_guard lock;
  for (hlist_node *n = port->mglist.first; n;) {
    net_bridge_port_group *pg = container_of(n, net_bridge_port_group, mglist);
    // Read ahead because br_multicast_del_pg reinitialises the node's links.
    n = n->next;
    if (!(pg->flags & MDB_PG_FLAGS_PERMANENT))
      br_multicast_del_pg(br, pg);
  }
  __del_port_router(port);
  del_timer(&port->multicast_router_timer);
  del_timer(&port->ip4_own_query.timer);
  del_timer(&port->ip6_own_query.timer);
}

// ---- Lookup and exported queries -----------------------------------------------------------------------------------------

net_bridge_mdb_entry *br_mdb_get(net_bridge *br, skbuff *skb, u16 vid) {
  if (br->multicast_disabled || BR_INPUT_SKB_CB(skb)->igmp)
    return nullptr;
  br_ip ip;
  memset(&ip, 0, sizeof(ip));
  ip.proto = skb->protocol;
  ip.vid = vid;
  switch (ntohs(skb->protocol)) {
  case ETH_P_IP:
    ip.u.ip4 = ip_hdr(skb)->daddr;
    break;
  case ETH_P_IPV6:
    ip.u.ip6 = ipv6_hdr(skb)->daddr;
    break;
  default:
    return nullptr;
  }
  return br_mdb_ip_get(rcu_dereference(br->mdb), &ip);
}

// Appends one entry for each membership on the bridge's other ports, so a group joined on two of
// them appears twice. The caller owns and must free the entries.
int br_multicast_list_adjacent(net_device *dev, list_head *out) {
  if (!out || !br_port_exists(dev))
    return 0;
  rcu_read_guard rcu;
  int count = 0;
  net_bridge_port *port = br_port_get_rcu(dev);
  if (port && port->br) {
    net_bridge_port *p;
    list_for_each_entry(p, &port->br->port_list, list) {
      if (!p->dev || p == port)
        continue;
      for (hlist_node *n = rcu_dereference(p->mglist.first); n; n = rcu_dereference(n->next)) {
        net_bridge_port_group *pg = container_of(n, net_bridge_port_group, mglist);
        // GFP_ATOMIC because sleeping is not allowed inside the RCU read section. If allocation
        // fails, the entries gathered so far stay on the list and their count is returned.
        auto *entry = static_cast<br_ip_list *>(kmalloc(sizeof(br_ip_list), GFP_ATOMIC));
        if (!entry)
          goto unlock;
        entry->addr = pg->addr;
        list_add(&entry->list, out);
        count++;
      }
    }
  }
unlock:
  return count;
}

}  // namespace zavik
