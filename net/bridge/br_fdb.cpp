// The forwarding database: (address, VID) to port, learnt from frames, set
// by administrators and switch hardware, aged by the bridge's clean-up work;
// local entries for the bridge's and its ports' own addresses; static
// entries kept in the ports' unicast filters; the neighbour messages.
#include "br_private.h"

#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/jhash.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#undef RTNL_SRC
// Keeps a hash table that tells which port an address and VID lie behind. Entries come in through
// br_fdb_update for frames, br_fdb_add for administrators, br_fdb_external_learn_add for hardware
// and fdb_insert for own addresses, and all four build them with fdb_create. They go out through
// fdb_delete, which keeps the count, the ports' filters and the listeners in step. Adding and
// removing entries happens under bh_guard, while lookups and dumps may walk the chains under RCU
// alone. Making or removing a static entry also needs RTNL, because the port filters change with
// it. br_fdb_init has to run first, since it supplies the cache and the hash salt.
#define RTNL_SRC "net/bridge/br_fdb"

namespace zavik {

// Mixed into every bucket number, so it must not change while a table holds entries: they would
// stay in their old buckets and lookups would miss them.
u32 fdb_salt;

namespace {

constexpr u8 NTF_OFFLOADED = 0x20;
kmem_cache *br_fdb_cache;

// Unlinks without poisoning the next link: a reader walking the chain may
// still stand on the entry and go on from it.
void hlist_del_rcu_keep(hlist_node *n) {
  // The next link stays as it was, which br_fdb_changeaddr also relies on when it walks on from an
  // entry it has just deleted.
  __hlist_del(n);
  // A null pprev marks the node as unhashed.
  n->pprev = nullptr;
}

bool br_promisc_port(const net_bridge_port *p) { return p->flags & BR_PROMISC; }

// Static and hardware-learnt entries never expire. For the rest the limit itself counts as
// expired: updated at tick 1000 with a hold time of 300, an entry is expired from tick 1300 on,
// the same tick at which br_fdb_cleanup removes it.
bool has_expired(const net_bridge *br, const net_bridge_fdb_entry *fdb) {
  return !fdb->is_static() && !fdb->added_by_external_learn() && time_before_eq(fdb->updated + hold_time(br), jiffies);
}

// The order of the tests matters: entries from fdb_insert are both local and static, and must be
// reported as permanent rather than NOARP.
u8 fdb_to_nud(const net_bridge *br, const net_bridge_fdb_entry *fdb) {
  if (fdb->is_local())
    return NUD_PERMANENT;
  if (fdb->is_static())
    return NUD_NOARP;
  if (has_expired(br, fdb))
    return NUD_STALE;
  return NUD_REACHABLE;
}

// Builds one neighbour message, for notifications as well as dumps. When the buffer is too small
// the half-written message is cancelled, so the skb still ends at the last complete one.
int fdb_fill_info(skbuff *skb, const net_bridge *br, const net_bridge_fdb_entry *fdb, u32 portid, u32 seq, int type,
                  unsigned int flags) {
  unsigned long now = jiffies;
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), flags);
  if (!nlh)
    return -EMSGSIZE;
  auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
  *ndm = {};
  ndm->ndm_family = PF_BRIDGE;
  if (fdb->offloaded())
    ndm->ndm_flags |= NTF_OFFLOADED;
  if (fdb->added_by_external_learn())
    ndm->ndm_flags |= NTF_EXT_LEARNED;
  ndm->ndm_type = 0;
  // An entry without a port belongs to the bridge itself and carries the bridge's own interface
  // index.
  ndm->ndm_ifindex = fdb->dst ? fdb->dst->dev->ifindex : br->dev->ifindex;
  ndm->ndm_state = fdb_to_nud(br, fdb);
  nda_cacheinfo ci{};
  ci.ndm_used = static_cast<u32>(jiffies_to_clock_t(now - fdb->used));
  ci.ndm_updated = static_cast<u32>(jiffies_to_clock_t(now - fdb->updated));
  // VID 0 means no VLAN, and the attribute is then left out.
  if (nla_put(skb, NDA_LLADDR, ETH_ALEN, fdb->addr) ||
      nla_put_u32(skb, NDA_MASTER, static_cast<u32>(br->dev->ifindex)) ||
      nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) ||
      (fdb->vlan_id && nla_put(skb, NDA_VLAN, sizeof(u16), &fdb->vlan_id))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Must cover every attribute fdb_fill_info can add, including the optional VLAN. An attribute
// added there needs its room here, or notifications fail with -EMSGSIZE.
constexpr size_t fdb_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(ETH_ALEN) + nla_total_size(sizeof(u32)) +
         nla_total_size(sizeof(u16)) + nla_total_size(sizeof(nda_cacheinfo));
}

// Tells the switch driver first, then the netlink listeners. It may run under bh_guard, so the
// allocation must not sleep.
void fdb_notify(net_bridge *br, const net_bridge_fdb_entry *fdb, int type) {
  net *n = dev_net(br->dev);
  br_switchdev_fdb_notify(fdb, type);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(fdb_nlmsg_size(), GFP_ATOMIC);
  if (skb) {
    err = fdb_fill_info(skb, br, fdb, 0, 0, type, 0);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    WARN_ON(err == -EMSGSIZE);  // the size above is wrong
    kfree_skb(skb);
  }
  // Listeners that miss a message get the error on their sockets and so can learn that their
  // picture of the table is out of date.
  rtnl_set_sk_err(n, RTNLGRP_NEIGH, err);
}

// The caller must hold bh_guard or an RCU read lock for the walk and for as long as it uses the
// result. Both address and VID must match: one address in two VLANs is two entries.
net_bridge_fdb_entry *fdb_find_rcu(hlist_head *head, const unsigned char *addr, u16 vid) {
  net_bridge_fdb_entry *f;
  hlist_for_each_entry(f, head, hlist) {
    if (ether_addr_equal(f->addr, addr) && f->vlan_id == vid)
      return f;
  }
  return nullptr;
}

// Does not look for duplicates: the caller must have searched the same chain under the same guard.
// It sends no notification and leaves the port filters alone, so a caller that passes is_static
// must call fdb_add_hw_addr itself.
net_bridge_fdb_entry *fdb_create(net_bridge *br, hlist_head *head, net_bridge_port *source, const unsigned char *addr,
                                 u16 vid, bool is_local, bool is_static) {
  // Callers hold bh_guard, where sleeping is not allowed.
  auto *fdb = static_cast<net_bridge_fdb_entry *>(kmem_cache_alloc(br_fdb_cache, GFP_ATOMIC));
  if (!fdb)
    return nullptr;
  memset(fdb, 0, sizeof(*fdb));
  ether_addr_copy(fdb->addr, addr);
  fdb->dst = source;
  fdb->vlan_id = vid;
  fdb->set(BR_FDB_LOCAL, is_local);
  fdb->set(BR_FDB_STATIC, is_static);
  fdb->updated = fdb->used = jiffies;
  hlist_add_head(&fdb->hlist, head);
  // Counts entries of every kind, and br_fdb_update compares this total with its learning limit.
  br->fdb_n_entries++;
  return fdb;
}

void fdb_rcu_free(rcu_head *head) {
  net_bridge_fdb_entry *ent = container_of(head, net_bridge_fdb_entry, rcu);
  kmem_cache_free(br_fdb_cache, ent);
}

// Adds addr to the unicast filter of every port that is not promiscuous;
// a failure takes it out of those done.
void fdb_add_hw_addr(net_bridge *br, const unsigned char *addr) {
  ASSERT_RTNL();
  net_bridge_port *p;
  // Promiscuous ports receive every address anyway and need no filter entry.
  list_for_each_entry(p, &br->port_list, list) {
    if (!br_promisc_port(p) && dev_uc_add(p->dev, addr))
      goto undo;
  }
  return;
undo:
  // Starts at the port before the failing one and walks back to the list head. With ports A, B and
  // C and a failure at C, the address is taken out of B and then A.
  for (net_bridge_port *q = list_prev_entry(p, list); &q->list != &br->port_list; q = list_prev_entry(q, list)) {
    if (!br_promisc_port(q))
      (void)dev_uc_del(q->dev, addr);
  }
}

// Results are ignored: after an undone fdb_add_hw_addr the ports may not hold the address at all.
void fdb_del_hw_addr(net_bridge *br, const unsigned char *addr) {
  ASSERT_RTNL();
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (!br_promisc_port(p))
      (void)dev_uc_del(p->dev, addr);
  }
}

// Needs bh_guard, and RTNL as well if the entry is static. The ageing work and br_fdb_flush pass
// only non-static entries and so do without RTNL.
void fdb_delete(net_bridge *br, net_bridge_fdb_entry *f) {
  if (f->is_static())
    fdb_del_hw_addr(br, f->addr);
  hlist_del_rcu_keep(&f->hlist);
  br->fdb_n_entries--;
  // The entry is already out of the chain but its memory stays until the RCU grace period ends, so
  // the message can still be filled from it.
  fdb_notify(br, f, RTM_DELNEIGH);
  call_rcu(&f->rcu, fdb_rcu_free);
}

// A local entry whose owner gives the address up: another port with the
// address (and the VID) or the bridge device itself takes it over, else it
// goes.
void fdb_delete_local(net_bridge *br, const net_bridge_port *p, net_bridge_fdb_entry *f) {
  const unsigned char *addr = f->addr;
  u16 vid = f->vlan_id;
  net_bridge_port *op;
  list_for_each_entry(op, &br->port_list, list) {
    // With VID 0 the address alone decides; otherwise the other port must also be a member of the
    // VLAN.
    if (op != p && ether_addr_equal(op->dev->dev_addr, addr) && (!vid || br_vlan_find(nbp_vlan_group(op), vid))) {
      // Only the owner changes. The entry stays static, so the filters keep the address without a
      // gap. Clearing the user flag lets later address changes treat it as an automatic entry.
      f->dst = op;
      f->set(BR_FDB_ADDED_BY_USER, false);
      return;
    }
  }
  net_bridge_vlan *v = br_vlan_find(br_vlan_group(br), vid);
  // A null p means the bridge itself is giving the address up, so it cannot take it over again.
  if (p && ether_addr_equal(br->dev->dev_addr, addr) && (!vid || (v && br_vlan_should_use(v)))) {
    f->dst = nullptr;
    f->set(BR_FDB_ADDED_BY_USER, false);
    return;
  }
  fdb_delete(br, f);
}

// Makes a local, static entry for an address of the bridge (null source) or of a port. Runs under
// the caller's bh_guard and needs RTNL for the filters. Multicast and all-zero addresses are
// refused.
int fdb_insert(net_bridge *br, net_bridge_port *source, const unsigned char *addr, u16 vid) {
  hlist_head *head = &br->hash[br_mac_hash(addr, vid)];
  if (!is_valid_ether_addr(addr))
    return -EINVAL;
  net_bridge_fdb_entry *fdb = fdb_find_rcu(head, addr, vid);
  if (fdb) {
    // The address is already ours: nothing to do.
    if (fdb->is_local())
      return 0;
    pr_warn("%s: adding interface %s with same address as a received packet (addr:%pM, vlan:%u)\n", br->dev->name,
            source ? source->dev->name : br->dev->name, addr, vid);
    // The old entry pointed to where a frame with this address came from. It is removed whole,
    // filters included, so the new one starts with clean flags.
    fdb_delete(br, fdb);
  }
  fdb = fdb_create(br, head, source, addr, vid, true, true);
  if (!fdb)
    return -ENOMEM;
  fdb_add_hw_addr(br, addr);
  fdb_notify(br, fdb, RTM_NEWNEIGH);
  return 0;
}

// Creates or changes an entry as the netlink flags ask: without NLM_F_CREATE a missing entry is
// -ENOENT, and with NLM_F_EXCL an existing one is -EEXIST. Runs under the caller's bh_guard.
int fdb_add_entry(net_bridge *br, net_bridge_port *source, const unsigned char *addr, u16 state, u16 flags, u16 vid) {
  hlist_head *head = &br->hash[br_mac_hash(addr, vid)];
  bool modified = false;
  // A port that cannot learn takes only local and static entries.
  if (source && !(state & NUD_PERMANENT) && !(state & NUD_NOARP) &&
      !(source->state == BR_STATE_LEARNING || source->state == BR_STATE_FORWARDING))
    return -EPERM;
  // The bridge device itself can only own permanent entries.
  if (!source && !(state & NUD_PERMANENT)) {
    pr_info("bridge: RTM_NEWNEIGH %s without NUD_PERMANENT\n", br->dev->name);
    return -EINVAL;
  }
  net_bridge_fdb_entry *fdb = fdb_find_rcu(head, addr, vid);
  if (!fdb) {
    if (!(flags & NLM_F_CREATE))
      return -ENOENT;
    // Created as a plain learnt entry. The state comparison below then raises it to local or
    // static, so new and existing entries share one path.
    fdb = fdb_create(br, head, source, addr, vid, false, false);
    if (!fdb)
      return -ENOMEM;
    modified = true;
  } else {
    if (flags & NLM_F_EXCL)
      return -EEXIST;
    if (fdb->dst != source) {
      fdb->dst = source;
      modified = true;
    }
  }
  if (fdb_to_nud(br, fdb) != state) {
    // Permanent is tested first and wins if both bits are set.
    if (state & NUD_PERMANENT) {
      fdb->set(BR_FDB_LOCAL, true);
      // The static flag and the filters change together, and only on a real transition. An entry
      // that is already static must not be added to the filters twice, since fdb_delete takes it
      // out once.
      if (!fdb->is_static()) {
        fdb->set(BR_FDB_STATIC, true);
        fdb_add_hw_addr(br, addr);
      }
    } else if (state & NUD_NOARP) {
      fdb->set(BR_FDB_LOCAL, false);
      if (!fdb->is_static()) {
        fdb->set(BR_FDB_STATIC, true);
        fdb_add_hw_addr(br, addr);
      }
    } else {
      // A plain reachable entry: it loses static status and its place in the filters, and from now
      // on it ages.
      fdb->set(BR_FDB_LOCAL, false);
      if (fdb->is_static()) {
        fdb->set(BR_FDB_STATIC, false);
        fdb_del_hw_addr(br, addr);
      }
    }
    modified = true;
  }
  // Keeps the address-change paths from removing the entry and hardware learning from claiming it.
  // It does not stop ageing: only static or hardware-learnt entries are exempt.
  fdb->set(BR_FDB_ADDED_BY_USER, true);
  fdb->used = jiffies;
  if (modified) {
    fdb->updated = jiffies;
    fdb_notify(br, fdb, RTM_NEWNEIGH);
  }
  return 0;
}

int __br_fdb_add(const ndmsg *ndm, net_bridge *br, net_bridge_port *p, const unsigned char *addr, u16 nlh_flags,
                 u16 vid) {
  // NTF_USE treats the request like a frame received from addr on the port, so the learning rules
  // of br_fdb_update apply and 0 is returned even if nothing was learnt.
  if (ndm->ndm_flags & NTF_USE) {
    if (!p) {
      pr_info("bridge: RTM_NEWNEIGH %s with NTF_USE is not supported\n", br->dev->name);
      return -EINVAL;
    }
    bh_guard bh;
    rcu_read_guard rcu;
    br_fdb_update(br, p, addr, vid, true);
    return 0;
  }
  if (ndm->ndm_flags & NTF_EXT_LEARNED)
    return br_fdb_external_learn_add(br, p, addr, vid);
  bh_guard lock;  // the hash lock
  return fdb_add_entry(br, p, addr, ndm->ndm_state, nlh_flags, vid);
}

int fdb_delete_by_addr_and_port(net_bridge *br, const net_bridge_port *p, const u8 *addr, u16 vlan) {
  net_bridge_fdb_entry *fdb = br_fdb_find(br, addr, vlan);
  // A null p matches only entries without a port, those of the bridge itself.
  if (!fdb || fdb->dst != p)
    return -ENOENT;
  fdb_delete(br, fdb);
  return 0;
}

int __br_fdb_delete(net_bridge *br, const net_bridge_port *p, const unsigned char *addr, u16 vid) {
  bh_guard lock;
  return fdb_delete_by_addr_and_port(br, p, addr, vid);
}

}  // namespace

u32 br_mac_hash(const unsigned char *mac, u16 vid) {
  // Takes the last four octets. The first two are left out, so addresses that differ only there
  // share a bucket for the same VID, and the lookup tells them apart by comparing in full.
  u32 key = get_be32(mac + 2);
  // The mask works as a modulo only while BR_HASH_SIZE is a power of two.
  return jhash_2words(key, vid, fdb_salt) & (BR_HASH_SIZE - 1);
}

// Entries are aged by tick comparisons, which hold only within half the tick
// counter's range: a longer time (an ageing time up to 2^32 - 1 hundredths
// of a second may be set) is held as the longest delay that still compares,
// about 124 days, and the bridge reports the time as set.
unsigned long hold_time(const net_bridge *br) {
  // During a topology change the shorter forward delay applies, so entries that point the old way
  // die out sooner.
  const unsigned long t = br->topology_change ? br->forward_delay : br->ageing_time;
  return t < MAX_JIFFY_OFFSET ? t : MAX_JIFFY_OFFSET;
}

int br_fdb_init() {
  br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(net_bridge_fdb_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!br_fdb_cache)
    return -ENOMEM;
  get_random_bytes(&fdb_salt, sizeof(fdb_salt));
  return 0;
}

void br_fdb_fini() {
  kmem_cache_destroy(br_fdb_cache);
  br_fdb_cache = nullptr;
}

net_bridge_fdb_entry *br_fdb_find_rcu(net_bridge *br, const unsigned char *addr, u16 vid) {
  return fdb_find_rcu(&br->hash[br_mac_hash(addr, vid)], addr, vid);
}

net_bridge_fdb_entry *br_fdb_find(net_bridge *br, const unsigned char *addr, u16 vid) {
  return fdb_find_rcu(&br->hash[br_mac_hash(addr, vid)], addr, vid);
}

// Removes an automatic local entry only while p still owns it; entries set by a user, or already
// passed to another port, stay.
void br_fdb_find_delete_local(net_bridge *br, const net_bridge_port *p, const unsigned char *addr, u16 vid) {
  bh_guard lock;
  net_bridge_fdb_entry *f = br_fdb_find(br, addr, vid);
  if (f && f->is_local() && !f->added_by_user() && f->dst == p)
    fdb_delete_local(br, p, f);
}

void br_fdb_changeaddr(net_bridge_port *p, const unsigned char *newaddr) {
  net_bridge *br = p->br;
  bh_guard lock;
  net_bridge_vlan_group *vg = nbp_vlan_group(p);
  for (auto &head : br->hash) {
    net_bridge_fdb_entry *f;
    // Goes on from an entry that may just have been deleted. That works because the unlink keeps
    // the next pointer and call_rcu puts off the free.
    hlist_for_each_entry(f, &head, hlist) {
      if (f->dst == p && f->is_local() && !f->added_by_user()) {
        fdb_delete_local(br, p, f);
        // Without VLANs the port had one local entry.
        if (!vg || !vg->num_vlans)
          goto insert;
      }
    }
  }
insert:
  (void)fdb_insert(br, p, newaddr, 0);
  if (!vg || !vg->num_vlans)
    return;
  net_bridge_vlan *v;
  // With VLANs the port needs one local entry for each VID besides the one for VID 0.
  list_for_each_entry(v, &vg->vlan_list, vlist)(void) fdb_insert(br, p, newaddr, v->vid);
}

// Must be called while br->dev->dev_addr still holds the old address, since the old entries are
// looked up by it.
void br_fdb_change_mac_address(net_bridge *br, const u8 *newaddr) {
  bh_guard lock;
  net_bridge_fdb_entry *f = br_fdb_find(br, br->dev->dev_addr, 0);
  if (f && f->is_local() && !f->dst && !f->added_by_user())
    fdb_delete_local(br, nullptr, f);
  (void)fdb_insert(br, nullptr, newaddr, 0);
  net_bridge_vlan_group *vg = br_vlan_group(br);
  if (!vg || !vg->num_vlans)
    return;
  net_bridge_vlan *v;
  list_for_each_entry(v, &vg->vlan_list, vlist) {
    if (!br_vlan_should_use(v))
      continue;
    f = br_fdb_find(br, br->dev->dev_addr, v->vid);
    if (f && f->is_local() && !f->dst && !f->added_by_user())
      fdb_delete_local(br, nullptr, f);
    (void)fdb_insert(br, nullptr, newaddr, v->vid);
  }
}

void br_fdb_cleanup(work_struct *work) {
  net_bridge *br = container_of(work, net_bridge, gc_work.work);
  // Read once for the whole pass, so every bucket is judged by the same hold time.
  unsigned long delay = hold_time(br);
  unsigned long work_delay = delay;
  // Also read once. An entry refreshed during the pass only appears to have more time left and is
  // kept.
  unsigned long now = jiffies;
  for (auto &head : br->hash) {
    if (hlist_empty(&head))
      continue;
    {
      // Held for one bucket at a time, so that softirqs can run between buckets and cond_resched
      // is called outside it.
      bh_guard lock;  // the hash lock
      net_bridge_fdb_entry *f;
      hlist_node *n;
      hlist_for_each_entry_safe(f, n, &head, hlist) {
        if (f->is_static() || f->added_by_external_learn())
          continue;
        unsigned long this_timer = f->updated + delay;
        if (time_after(this_timer, now)) {
          // The next run is set for the earliest expiry found. With a hold time of 300, now at
          // 1000 and an entry updated at 850, its limit is 1150 and the work runs again in 150
          // ticks at the latest.
          if (this_timer - now < work_delay)
            work_delay = this_timer - now;
        } else {
          fdb_delete(br, f);
        }
      }
    }
    cond_resched();
  }
  // At least one tick apart.
  if (work_delay < 1)
    work_delay = 1;
  (void)mod_delayed_work(system_long_wq, &br->gc_work, work_delay);
}

// Drops hardware-learnt entries along with learnt ones, as only static entries are spared.
void br_fdb_flush(net_bridge *br) {
  bh_guard lock;
  for (auto &head : br->hash) {
    net_bridge_fdb_entry *f;
    hlist_node *n;
    hlist_for_each_entry_safe(f, n, &head, hlist) {
      if (!f->is_static())
        fdb_delete(br, f);
    }
  }
}

void br_fdb_delete_by_port(net_bridge *br, const net_bridge_port *p, u16 vid, int do_all) {
  bh_guard lock;
  for (auto &head : br->hash) {
    net_bridge_fdb_entry *f;
    hlist_node *n;
    hlist_for_each_entry_safe(f, n, &head, hlist) {
      if (f->dst != p)
        continue;
      // Without do_all static entries stay, and a nonzero vid limits the removal to that VLAN.
      // With do_all the vid is not looked at.
      if (!do_all && (f->is_static() || (vid && f->vlan_id != vid)))
        continue;
      if (f->is_local())
        fdb_delete_local(br, p, f);
      else
        fdb_delete(br, f);
    }
  }
}

// Writes records of 16 bytes: address in 0 to 5, low port byte in 6, local flag in 7, age in 8 to
// 11, high port byte in 12. Returns the number of records, and buf must hold maxnum of them.
int br_fdb_fillbuf(net_bridge *br, void *buf, unsigned long maxnum, unsigned long skip) {
  auto *fe = static_cast<u8 *>(buf);
  // Clears the unused bytes 13 to 15 of each record too.
  memset(buf, 0, maxnum * 16);
  unsigned long num = 0;
  rcu_read_guard rcu;
  for (auto &head : br->hash) {
    net_bridge_fdb_entry *f;
    hlist_for_each_entry(f, &head, hlist) {
      if (num >= maxnum)
        goto out;
      if (has_expired(br, f))
        continue;
      // Entries of the bridge itself have no port to report.
      if (!f->dst)
        continue;
      // Tested after the filters above, so skip counts the same kind of entries as num, and a
      // caller can go on by passing the number it already has.
      if (skip) {
        --skip;
        continue;
      }
      ether_addr_copy(fe, f->addr);
      fe[6] = static_cast<u8>(f->dst->port_no);
      fe[7] = f->is_local();
      u32 age = 0;
      if (!f->is_static()) {
        // The signed difference turns a time stamp ahead of jiffies into an age of 0 instead of a
        // huge one.
        long d = static_cast<long>(jiffies - f->updated);
        age = static_cast<u32>(jiffies_to_clock_t(static_cast<unsigned long>(d < 0 ? 0 : d)));
      }
      memcpy(fe + 8, &age, sizeof(age));
      // Port 300 is 0x12c, giving 0x2c in byte 6 and 1 here.
      fe[12] = static_cast<u8>(f->dst->port_no >> 8);
      fe += 16;
      ++num;
    }
  }
out:
  return static_cast<int>(num);
}

int br_fdb_insert(net_bridge *br, net_bridge_port *source, const unsigned char *addr, u16 vid) {
  bh_guard lock;
  return fdb_insert(br, source, addr, vid);
}

// Learns or refreshes the sender of a frame. The common case, a known address, is updated without
// taking bh_guard here; the caller must hold an RCU read lock.
void br_fdb_update(net_bridge *br, net_bridge_port *source, const unsigned char *addr, u16 vid, bool added_by_user) {
  hlist_head *head = &br->hash[br_mac_hash(addr, vid)];
  unsigned long now = jiffies;
  // An ageing time of 0 means: always flood, never learn.
  if (hold_time(br) == 0)
    return;
  // Ports in other states, such as blocking, must not teach the table a path.
  if (!(source->state == BR_STATE_LEARNING || source->state == BR_STATE_FORWARDING))
    return;
  net_bridge_fdb_entry *fdb = fdb_find_rcu(head, addr, vid);
  if (fdb) [[likely]] {
    if (fdb->is_local()) [[unlikely]] {
      if (net_ratelimit())
        pr_warn("%s: received packet on %s with own address as source address (addr:%pM, vlan:%u)\n",
                br->dev->name, source->dev->name, addr, vid);
      return;
    }
    bool modified = false;
    if (source != fdb->dst) [[unlikely]] {
      fdb->dst = source;
      modified = true;
      fdb->set(BR_FDB_EXT_LEARN, false);  // the software takes the entry over
    }
    // Many frames may arrive within one tick; the test spares the entry needless writes.
    if (now != fdb->updated)
      fdb->updated = now;
    if (added_by_user)
      fdb->set(BR_FDB_ADDED_BY_USER, true);
    if (modified)
      fdb_notify(br, fdb, RTM_NEWNEIGH);
    return;
  }
  bh_guard lock;  // the hash lock
  // Searched again under the guard, since another path may have added the address after the first
  // search. Without this the chain could get a duplicate.
  if (!fdb_find_rcu(head, addr, vid)) {
    // A full table learns no more: the frames of a new source then flood
    // as unknown destinations until ageing makes room.
    if (br->fdb_n_entries >= BR_FDB_MAX_LEARN) [[unlikely]] {
      // Warns only when the counter was zero, so a flood of new addresses does not fill the log.
      if (br->fdb_learn_refused++ == 0)
        pr_warn("%s: forwarding table full (%u entries): new source addresses are not learnt\n", br->dev->name,
                BR_FDB_MAX_LEARN);
      return;
    }
    fdb = fdb_create(br, head, source, addr, vid, false, false);
    if (fdb) {
      if (added_by_user)
        fdb->set(BR_FDB_ADDED_BY_USER, true);
      fdb_notify(br, fdb, RTM_NEWNEIGH);
    }
  }
}

int br_fdb_dump(skbuff *skb, void *cbp, net_device *dev, net_device *filter_dev, int *idx) {
  auto *cb = static_cast<netlink_callback *>(cbp);
  if (!(dev->priv_flags & IFF_EBRIDGE))
    return 0;
  net_bridge *br = netdev_bridge(dev);
  int err = 0;
  if (!filter_dev) {
    err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
    if (err < 0)
      return err;
  }
  rcu_read_guard rcu;
  for (auto &head : br->hash) {
    net_bridge_fdb_entry *f;
    hlist_for_each_entry(f, &head, hlist) {
      // args[2] is the position where an earlier call stopped. Skipped entries count in idx as
      // well, so positions stay comparable between calls.
      if (*idx < cb->args[2])
        goto skip;
      if (filter_dev && (!f->dst || f->dst->dev != filter_dev)) {
        if (filter_dev != dev)
          goto skip;
        // A dump of the bridge's own ports' entries: those without a port.
        if (f->dst)
          goto skip;
      }
      if (!filter_dev && f->dst)
        goto skip;
      err = fdb_fill_info(skb, br, f, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI);
      // Leaves before idx moves past the entry that did not fit, so the next call can begin with
      // it.
      if (err < 0)
        goto out;
    skip:
      *idx += 1;
    }
  }
out:
  return err;
}

int br_fdb_add(void *ndmp, void *[], net_device *dev, const unsigned char *addr, u16 vid, u16 nlh_flags) {
  auto *ndm = static_cast<ndmsg *>(ndmp);
  if (!(ndm->ndm_state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE))) {
    pr_info("bridge: RTM_NEWNEIGH with invalid state %#x\n", ndm->ndm_state);
    return -EINVAL;
  }
  if (is_zero_ether_addr(addr)) {
    pr_info("bridge: RTM_NEWNEIGH with invalid ether address\n");
    return -EINVAL;
  }
  net_bridge *br;
  net_bridge_port *p = nullptr;
  net_bridge_vlan_group *vg;
  if (dev->priv_flags & IFF_EBRIDGE) {
    br = netdev_bridge(dev);
    vg = br_vlan_group(br);
  } else {
    p = br_port_get_rtnl(dev);
    if (!p) {
      pr_info("bridge: RTM_NEWNEIGH %s not a bridge port\n", dev->name);
      return -EINVAL;
    }
    br = p->br;
    vg = nbp_vlan_group(p);
  }
  if (vid) {
    net_bridge_vlan *v = br_vlan_find(vg, vid);
    if (!v || !br_vlan_should_use(v)) {
      pr_info("bridge: RTM_NEWNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
      return -EINVAL;
    }
    return __br_fdb_add(ndm, br, p, addr, nlh_flags, vid);
  }
  // Without a VID the entry goes in for VID 0 and then for each usable VLAN. A failure stops the
  // loop, and entries already added stay.
  int err = __br_fdb_add(ndm, br, p, addr, nlh_flags, 0);
  if (err || !vg || !vg->num_vlans)
    return err;
  net_bridge_vlan *v;
  list_for_each_entry(v, &vg->vlan_list, vlist) {
    if (!br_vlan_should_use(v))
      continue;
    err = __br_fdb_add(ndm, br, p, addr, nlh_flags, v->vid);
    if (err)
      break;
  }
  return err;
}

int br_fdb_delete(void *, void *[], net_device *dev, const unsigned char *addr, u16 vid) {
  net_bridge *br;
  net_bridge_port *p = nullptr;
  net_bridge_vlan_group *vg;
  if (dev->priv_flags & IFF_EBRIDGE) {
    br = netdev_bridge(dev);
    vg = br_vlan_group(br);
  } else {
    p = br_port_get_rtnl(dev);
    if (!p) {
      pr_info("bridge: RTM_DELNEIGH %s not a bridge port\n", dev->name);
      return -EINVAL;
    }
    vg = nbp_vlan_group(p);
    br = p->br;
  }
  if (vid) {
    net_bridge_vlan *v = br_vlan_find(vg, vid);
    // A master entry kept only for the ports is not a VLAN of the bridge.
    if (!v || !br_vlan_should_use(v)) {
      pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
      return -EINVAL;
    }
    return __br_fdb_delete(br, p, addr, vid);
  }
  // Without a VID: success when any of the VLANs held the entry.
  bool found = __br_fdb_delete(br, p, addr, 0) == 0;
  if (vg && vg->num_vlans) {
    net_bridge_vlan *v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
      if (!br_vlan_should_use(v))
        continue;
      found |= __br_fdb_delete(br, p, addr, v->vid) == 0;
    }
  }
  return found ? 0 : -ENOENT;
}

// Copies the static addresses into one port's unicast filter, all or none. RTNL keeps the set of
// static entries from changing between the first walk and the rollback.
int br_fdb_sync_static(net_bridge *br, net_bridge_port *p) {
  ASSERT_RTNL();
  net_bridge_fdb_entry *fdb = nullptr, *tmp;
  int err = 0;
  for (auto &head : br->hash) {
    hlist_for_each_entry(fdb, &head, hlist) {
      if (!fdb->is_static())
        continue;
      err = dev_uc_add(p->dev, fdb->addr);
      if (err)
        goto rollback;
    }
  }
  return 0;
rollback:
  // Only those added before the failing entry come out again.
  for (auto &head : br->hash) {
    hlist_for_each_entry(tmp, &head, hlist) {
      // Both walks go in the same order, so reaching the failing entry means all earlier ones are
      // undone.
      if (tmp == fdb)
        return err;
      if (tmp->is_static())
        (void)dev_uc_del(p->dev, tmp->addr);
    }
  }
  return err;
}

void br_fdb_unsync_static(net_bridge *br, net_bridge_port *p) {
  ASSERT_RTNL();
  for (auto &head : br->hash) {
    net_bridge_fdb_entry *fdb;
    hlist_for_each_entry(fdb, &head, hlist) {
      if (fdb->is_static())
        (void)dev_uc_del(p->dev, fdb->addr);
    }
  }
}

int br_fdb_external_learn_add(net_bridge *br, net_bridge_port *p, const unsigned char *addr, u16 vid) {
  hlist_head *head = &br->hash[br_mac_hash(addr, vid)];
  bh_guard lock;
  net_bridge_fdb_entry *fdb = fdb_find_rcu(head, addr, vid);
  if (!fdb) {
    fdb = fdb_create(br, head, p, addr, vid, false, false);
    if (!fdb)
      return -ENOMEM;
    fdb->set(BR_FDB_EXT_LEARN, true);
    fdb_notify(br, fdb, RTM_NEWNEIGH);
    return 0;
  }
  bool modified = false;
  // The time stamp is renewed even for an entry the hardware does not take over, so a user's
  // non-static entry gets a new ageing period.
  fdb->updated = jiffies;
  if (fdb->dst != p) {
    fdb->dst = p;
    modified = true;
  }
  if (fdb->added_by_external_learn()) {
    fdb->used = jiffies;  // a refresh
  } else if (!fdb->added_by_user()) {
    fdb->set(BR_FDB_EXT_LEARN, true);  // the hardware takes the entry over
    modified = true;
  }
  if (modified)
    fdb_notify(br, fdb, RTM_NEWNEIGH);
  return 0;
}

int br_fdb_external_learn_del(net_bridge *br, net_bridge_port *, const unsigned char *addr, u16 vid) {
  bh_guard lock;
  net_bridge_fdb_entry *fdb = br_fdb_find(br, addr, vid);
  // Hardware can withdraw only what is still marked as its own. If br_fdb_update has since moved
  // the entry to another port, the mark is gone and the answer is -ENOENT.
  if (fdb && fdb->added_by_external_learn()) {
    fdb_delete(br, fdb);
    return 0;
  }
  return -ENOENT;
}

void br_fdb_offloaded_set(net_bridge *br, net_bridge_port *, const unsigned char *addr, u16 vid) {
  bh_guard lock;
  // An address that is no longer in the table is silently ignored.
  if (net_bridge_fdb_entry *fdb = br_fdb_find(br, addr, vid))
    fdb->set(BR_FDB_OFFLOADED, true);
}

}  // namespace zavik
