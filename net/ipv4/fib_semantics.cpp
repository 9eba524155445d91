// Shared route attributes (fib_info) and their next hops: building and
// checking them from a route request, sharing equal ones, the device and
// address events that kill and revive next hops, multipath and default
// gateway choice, and the route netlink record of a route.
#include <net/ip_fib.h>

#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <net/arp.h>
#include <net/dev_core.h>
#include <net/flow_dissector.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/rtnetlink.h>

namespace zavik {

namespace {

// Routes without metrics share this block; its count is never dropped.
dst_metrics fib_default_metrics = {{}, {1}};

// A power of two, so that the hash function can reduce with a mask.
constexpr int DEVINDEX_HASHBITS = 8, DEVINDEX_HASHSIZE = 1 << DEVINDEX_HASHBITS;

// Two tables of one size over the same fib_info objects: the first finds equal ones, the second
// those with a given preferred source. Both are null, with size 0, until the first route is
// created.
hlist_head *fib_info_hash;
hlist_head *fib_info_laddrhash;
unsigned int fib_info_hash_size;
unsigned int fib_info_cnt;
// Next hops by device index, for all namespaces together. Indexes can collide, so each walker also
// compares nh_dev with its device.
hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

// Folds the higher bytes into the lowest: index 300 is 0x12c, and 0x12c ^ 0x1 = 0x12d, masked to
// bucket 0x2d.
unsigned int fib_devindex_hashfn(unsigned int val) {
  unsigned int mask = DEVINDEX_HASHSIZE - 1;
  return (val ^ (val >> DEVINDEX_HASHBITS) ^ (val >> (DEVINDEX_HASHBITS * 2))) & mask;
}

// Uses only fields that fib_find_info also compares, so equal infos share a bucket. None of them
// may change while the info is hashed, and the next hops' nh_oif must be final before the first
// call.
unsigned int fib_info_hashfn(const fib_info *fi) {
  unsigned int mask = fib_info_hash_size - 1;
  unsigned int val = fi->fib_nhs;
  val ^= (fi->fib_protocol << 8) | fi->fib_scope;
  val ^= fi->fib_prefsrc;
  val ^= fi->fib_priority;
  for (int i = 0; i < fi->fib_nhs; i++)
    val ^= fib_devindex_hashfn(fi->fib_nh_[i].nh_oif);
  return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

unsigned int fib_laddr_hashfn(__be32 val) {
  unsigned int mask = fib_info_hash_size - 1;
  return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

// Both allocators return zeroed memory, which is an array of empty lists. kvfree takes back memory
// from either one.
hlist_head *fib_info_hash_alloc(size_t bytes) {
  if (bytes <= PAGE_SIZE)
    return static_cast<hlist_head *>(kzalloc(bytes, GFP_KERNEL));
  return static_cast<hlist_head *>(kvmalloc_node(bytes, GFP_KERNEL | __GFP_ZERO, -1));
}
void fib_info_hash_free(hlist_head *hash) { kvfree(hash); }

// Moves all entries to the larger tables. On the very first call the old size is 0, so both loops
// are skipped and only null pointers are freed.
void fib_info_hash_move(hlist_head *new_info_hash, hlist_head *new_laddrhash, unsigned int new_size) {
  hlist_head *old_info_hash = fib_info_hash, *old_laddrhash = fib_info_laddrhash;
  unsigned int old_size = fib_info_hash_size;
  // Has to come before the loops, as both hash functions take their mask from it; with the old
  // size the entries would land in buckets where later lookups do not search.
  fib_info_hash_size = new_size;
  for (unsigned int i = 0; i < old_size; i++) {
    fib_info *fi;
    hlist_node *n;
    // The _safe walk remembers the next node, because hlist_add_head overwrites the links of the
    // current one.
    hlist_for_each_entry_safe(fi, n, &old_info_hash[i], fib_hash) {
      hlist_del(&fi->fib_hash);
      hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
    }
  }
  fib_info_hash = new_info_hash;
  for (unsigned int i = 0; i < old_size; i++) {
    fib_info *fi;
    hlist_node *n;
    hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash) {
      hlist_del(&fi->fib_lhash);
      hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
    }
  }
  fib_info_laddrhash = new_laddrhash;
  fib_info_hash_free(old_info_hash);
  fib_info_hash_free(old_laddrhash);
}

// Runs after a grace period, when no RCU reader can still be using the next hops. Drops what each
// hop owns: its device reference, its exceptions and its cached routes.
void free_fib_info_rcu(rcu_head *head) {
  fib_info *fi = container_of(head, fib_info, rcu);
  change_nexthops(fi) {
    if (nexthop_nh->nh_dev)
      dev_put(nexthop_nh->nh_dev);
    fnhe_free_table(nexthop_nh);
    if (nexthop_nh->nh_rth_output)
      dst_release(&nexthop_nh->nh_rth_output->dst);
    if (nexthop_nh->nh_rth_input)
      dst_release(&nexthop_nh->nh_rth_input->dst);
  }
  dst_metrics *m = fi->fib_metrics;
  // The shared default block is recognised by address and left alone; an own block goes with its
  // last reference, since its count can be held elsewhere too.
  if (m != &fib_default_metrics && atomic_dec_and_test(&m->refcnt))
    kfree(m);
  kfree(fi);
}

// Returns the number of records, or 0 for a malformed list, which the caller refuses. The count
// fixes the size of the fib_info, so it has to agree with the later walk in fib_get_nhs.
int fib_count_nexthops(rtnexthop *rtnh, int remaining, netlink_ext_ack *extack) {
  int nhs = 0;
  while (remaining >= static_cast<int>(sizeof(rtnexthop)) && rtnh->rtnh_len >= sizeof(rtnexthop) &&
         rtnh->rtnh_len <= remaining) {
    nhs++;
    remaining -= NLMSG_ALIGN(rtnh->rtnh_len);
    rtnh = reinterpret_cast<rtnexthop *>(reinterpret_cast<char *>(rtnh) + NLMSG_ALIGN(rtnh->rtnh_len));
  }
  // Stepping by the aligned length can take remaining slightly below zero after an unpadded last
  // record, so only a positive rest counts as stray data.
  if (remaining > 0) {
    NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - extra data after nexthops");
    nhs = 0;
  }
  return nhs;
}

// The header must fit before rtnh_len is read, and the length must cover the header, or rtnh_next
// could fail to advance.
inline bool rtnh_ok(const rtnexthop *rtnh, int remaining) {
  return remaining >= static_cast<int>(sizeof(rtnexthop)) && rtnh->rtnh_len >= sizeof(rtnexthop) &&
         rtnh->rtnh_len <= remaining;
}
inline rtnexthop *rtnh_next(rtnexthop *rtnh, int *remaining) {
  int totlen = NLMSG_ALIGN(rtnh->rtnh_len);
  *remaining -= totlen;
  return reinterpret_cast<rtnexthop *>(reinterpret_cast<char *>(rtnh) + totlen);
}
inline nlattr *rtnh_attrs(rtnexthop *rtnh) {
  return reinterpret_cast<nlattr *>(reinterpret_cast<char *>(rtnh) + NLMSG_ALIGN(sizeof(*rtnh)));
}

// Fills the next hops from the multipath records in order. An error part way through is cleaned up
// by the caller through free_fib_info, which relies on unfilled hops being zero.
int fib_get_nhs(fib_info *fi, rtnexthop *rtnh, int remaining, fib_config *cfg, netlink_ext_ack *extack) {
  change_nexthops(fi) {
    if (!rtnh_ok(rtnh, remaining)) {
      NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - extra data after nexthop");
      return -EINVAL;
    }
    if (rtnh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
      NL_SET_ERR_MSG(extack, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN");
      return -EINVAL;
    }
    // The low byte of the flags belongs to the single hop, the bits above it come from the route
    // request.
    nexthop_nh->nh_flags = (cfg->fc_flags & ~0xFFu) | rtnh->rtnh_flags;
    nexthop_nh->nh_oif = rtnh->rtnh_ifindex;
    // The wire carries weight minus one, so 0 means weight 1 and a weight is never zero;
    // fib_dump_info subtracts the one again.
    nexthop_nh->nh_weight = rtnh->rtnh_hops + 1;
    int attrlen = rtnh->rtnh_len - static_cast<int>(sizeof(*rtnh));
    if (attrlen > 0) {
      nlattr *attrs = rtnh_attrs(rtnh);
      nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
      if (nla && nla_len(nla) >= 4)
        nexthop_nh->nh_gw = nla_get_u32(nla);
      nla = nla_find(attrs, attrlen, RTA_FLOW);
      if (nla && nla_len(nla) >= 4) {
        nexthop_nh->nh_tclassid = nla_get_u32(nla);
        // Counted per hop at the moment the class is stored, so that free_fib_info can undo it by
        // looking at nh_tclassid alone, even for a half-built info.
        if (nexthop_nh->nh_tclassid)
          net_fib(fi->fib_net)->fib_num_tclassid_users++;
      }
      nla = nla_find(attrs, attrlen, RTA_ENCAP);
      if (nla) {
        nlattr *nla_entype = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
        if (!nla_entype) {
          NL_SET_ERR_MSG_ATTR(extack, nla, "Encap type is missing");
          return -EINVAL;
        }
        return -EOPNOTSUPP;  // no encapsulation type exists here
      }
    }
    rtnh = rtnh_next(rtnh, &remaining);
  }
  return 0;
}

// Whether fi's first next hop agrees with the request's own attributes.
int fib_check_first_nh(fib_info *fi, fib_config *cfg, netlink_ext_ack *extack) {
  // Zero in the request means not given. Called before fib_check_nh, so nh_oif here is still the
  // value the sender wrote, not one resolved from the gateway.
  const fib_nh *nh = &fi->fib_nh_[0];
  if (cfg->fc_oif && nh->nh_oif != cfg->fc_oif) {
    NL_SET_ERR_MSG(extack, "Nexthop device index does not match RTA_OIF");
    return -EINVAL;
  }
  if (cfg->fc_gw && nh->nh_gw != cfg->fc_gw) {
    NL_SET_ERR_MSG(extack, "Nexthop gateway does not match RTA_GATEWAY");
    return -EINVAL;
  }
  if (cfg->fc_flow && nh->nh_tclassid != cfg->fc_flow) {
    NL_SET_ERR_MSG(extack, "Nexthop class id does not match RTA_FLOW");
    return -EINVAL;
  }
  return 0;
}

// Resolves a next hop to its device and scope and takes a reference on the device. When it fails
// after dev_hold, nh_dev stays set and the reference is dropped with the fib_info.
int fib_check_nh(fib_config *cfg, fib_nh *nh, netlink_ext_ack *extack) {
  net *n = cfg->fc_nlinfo.nl_net;
  net_device *dev;
  if (nh->nh_gw) {
    fib_lookup_result res = {};
    // Onlink means the sender vouches that the gateway is directly reachable on nh_oif, so no
    // route to it is looked up; the device must be given and up.
    if (nh->nh_flags & RTNH_F_ONLINK) {
      if (cfg->fc_scope >= RT_SCOPE_LINK) {
        NL_SET_ERR_MSG(extack, "Nexthop has invalid scope");
        return -EINVAL;
      }
      dev = __dev_get_by_index(n, nh->nh_oif);
      if (!dev)
        return -ENODEV;
      if (!(dev->flags & IFF_UP)) {
        NL_SET_ERR_MSG(extack, "Nexthop device is not up");
        return -ENETDOWN;
      }
      if (inet_addr_type_dev_table(n, dev, nh->nh_gw) != RTN_UNICAST) {
        NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
        return -EINVAL;
      }
      // Lack of carrier does not refuse the route, it only marks the hop, and fib_nh_usable
      // decides later whether that matters.
      if (!netif_carrier_ok(dev))
        nh->nh_flags |= RTNH_F_LINKDOWN;
      nh->nh_dev = dev;
      dev_hold(dev);
      nh->nh_scope = RT_SCOPE_LINK;
      return 0;
    }
    int err;
    rcu_read_lock();
    {
      flowi4 fl4 = {};
      fl4.daddr = nh->nh_gw;
      // The gateway must be reached by a route of narrower scope than the new one, at least link
      // scope. A universe route (0) searches with 253, which rules out a gateway that lies behind
      // another gateway.
      fl4.flowi4_scope = static_cast<u8>(max<int>(cfg->fc_scope + 1, RT_SCOPE_LINK));
      fl4.flowi4_oif = nh->nh_oif;
      fl4.flowi4_iif = 1;  // the loopback device
      err = -ENETUNREACH;
      // Table 0 means none was named, and main is covered by the full lookup, so only other tables
      // are tried on their own first.
      if (cfg->fc_table && cfg->fc_table != RT_TABLE_MAIN) {
        fib_table *tbl = fib_get_table(n, cfg->fc_table);
        if (tbl)
          err = fib_table_lookup(tbl, &fl4, &res, FIB_FLAG_NO_REF | FIB_FLAG_ANY_LINK);
      }
      // The table's own routes did not reach the gateway: the full
      // lookup (the local table included) may.
      if (err)
        err = fib_lookup(n, &fl4, &res, FIB_FLAG_ANY_LINK);
      if (err) {
        NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
        rcu_read_unlock();
        return err;
      }
    }
    err = -EINVAL;
    if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
      NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
      goto out;
    }
    // Taken from the route that reaches the gateway. This also supplies nh_oif when the request
    // gave just a gateway, and the value goes into the hash later.
    nh->nh_scope = res.scope;
    nh->nh_oif = FIB_RES_NH(res).nh_oif;
    nh->nh_dev = dev = FIB_RES_NH(res).nh_dev;
    if (!dev) {
      NL_SET_ERR_MSG(extack, "No egress device for nexthop gateway");
      goto out;
    }
    dev_hold(dev);
    if (!netif_carrier_ok(dev))
      nh->nh_flags |= RTNH_F_LINKDOWN;
    // Reported only after nh_dev is held; the caller's cleanup releases it.
    err = (dev->flags & IFF_UP) ? 0 : -ENETDOWN;
  out:
    rcu_read_unlock();
    return err;
  }
  // Without a gateway the hop is a device on its own, so onlink has nothing to apply to.
  if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
    NL_SET_ERR_MSG(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
    return -EINVAL;
  }
  rcu_read_lock();
  // Looks for the device's IPv4 state rather than the bare device: one without it cannot carry the
  // route. RCU keeps it in place until dev_hold has been called.
  in_device *in_dev = inetdev_by_index(n, nh->nh_oif);
  int err = -ENODEV;
  if (!in_dev)
    goto out2;
  err = -ENETDOWN;
  if (!(in_dev->dev->flags & IFF_UP)) {
    NL_SET_ERR_MSG(extack, "Device for nexthop is not up");
    goto out2;
  }
  nh->nh_dev = in_dev->dev;
  dev_hold(nh->nh_dev);
  // Host scope marks a directly attached destination, as opposed to the link scope of a hop with a
  // gateway.
  nh->nh_scope = RT_SCOPE_HOST;
  if (!netif_carrier_ok(nh->nh_dev))
    nh->nh_flags |= RTNH_F_LINKDOWN;
  err = 0;
out2:
  rcu_read_unlock();
  return err;
}

// Finds a hashed info that a new one can share. Next hops are compared by position, so the same
// hops in another order count as different.
fib_info *fib_find_info(const fib_info *nfi) {
  unsigned int hash = fib_info_hashfn(nfi);
  fib_info *fi;
  hlist_for_each_entry(fi, &fib_info_hash[hash], fib_hash) {
    if (fi->fib_net != nfi->fib_net || fi->fib_nhs != nfi->fib_nhs)
      continue;
    if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
        nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
        nfi->fib_type == fi->fib_type &&
        memcmp(nfi->fib_metrics->metrics, fi->fib_metrics->metrics, sizeof(u32) * RTAX_MAX) == 0 &&
        !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK)) {
      bool same = true;
      for (int i = 0; i < fi->fib_nhs && same; i++) {
        const fib_nh *a = &fi->fib_nh_[i], *b = &nfi->fib_nh_[i];
        same = a->nh_oif == b->nh_oif && a->nh_gw == b->nh_gw && a->nh_scope == b->nh_scope &&
               a->nh_weight == b->nh_weight && a->nh_tclassid == b->nh_tclassid &&
               !((a->nh_flags ^ b->nh_flags) & ~RTNH_COMPARE_MASK);
      }
      if (same)
        return fi;
    }
  }
  return nullptr;
}

// Writes the attributes into the info's own metrics block. With no metrics in the request the loop
// does not run, which keeps the shared default block unwritten.
int fib_convert_metrics(fib_info *fi, const fib_config *cfg) {
  u32 *metrics = fi->fib_metrics->metrics;
  bool ecn_ca = false;
  int remaining = cfg->fc_mx_len;
  for (nlattr *nla = cfg->fc_mx; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
    int type = nla_type(nla);
    if (!type)
      continue;
    if (type > RTAX_MAX)
      return -EINVAL;
    u32 val;
    if (type == RTAX_CC_ALGO) {
      // No congestion-control algorithm is registered: no name has a key.
      return -EINVAL;
    }
    if (nla_len(nla) != sizeof(u32))
      return -EINVAL;
    val = nla_get_u32(nla);
    // Too large values are capped, not refused: the segment size at 65495, the MTU at 65520 and
    // the hop limit at 255. Unknown feature bits, in contrast, are an error.
    if (type == RTAX_ADVMSS && val > 65535 - 40)
      val = 65535 - 40;
    if (type == RTAX_MTU && val > 65535 - 15)
      val = 65535 - 15;
    if (type == RTAX_HOPLIMIT && val > 255)
      val = 255;
    if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK))
      return -EINVAL;
    // Types start at 1 and the array at 0; type 0 was skipped above and anything over RTAX_MAX
    // refused.
    metrics[type - 1] = val;
  }
  if (ecn_ca)
    metrics[RTAX_FEATURES - 1] |= 1u << 31;
  return 0;
}

}  // namespace

unsigned int fib_info_count() { return fib_info_cnt; }

// A hop without carrier is unusable only if its device is set to ignore such links, so the result
// can change with that setting while the flags stay the same.
bool fib_nh_usable(const fib_nh *nh) {
  if (nh->nh_flags & RTNH_F_DEAD)
    return false;
  if (nh->nh_dev && ip_ignore_linkdown(nh->nh_dev) && (nh->nh_flags & RTNH_F_LINKDOWN))
    return false;
  return true;
}

// Works for an info that was unhashed and for one that never got hashed. The caller sets fib_dead
// first; a live info is reported and left alone, because lists may still point to it.
void free_fib_info(fib_info *fi) {
  if (!fi->fib_dead) {
    pr_warn("Freeing alive fib_info %p\n", static_cast<void *>(fi));
    return;
  }
  fib_info_cnt--;
  change_nexthops(fi) {
    if (nexthop_nh->nh_tclassid)
      net_fib(fi->fib_net)->fib_num_tclassid_users--;
  }
  // Lookups may still be reading the info under RCU, so its memory and device references go only
  // after a grace period.
  call_rcu(&fi->rcu, free_fib_info_rcu);
}

// Gives back one table reference from fib_create_info. With the last, the info leaves all hash
// lists and loses the reference the tables held; packets in flight may keep it alive longer.
void fib_release_info(fib_info *fi) {
  if (fi && --fi->fib_treeref == 0) {
    hlist_del(&fi->fib_hash);
    if (fi->fib_prefsrc)
      hlist_del(&fi->fib_lhash);
    change_nexthops(fi) {
      // A hop with no device, as in an unreachable route, was never put on the device list.
      if (!nexthop_nh->nh_dev)
        continue;
      hlist_del(&nexthop_nh->nh_hash);
    }
    // Must be set before the put, which may free the info at once, and free_fib_info refuses one
    // that is not dead.
    fi->fib_dead = 1;
    fib_info_put(fi);
  }
}

// Splits the 31-bit hash range among the usable hops by weight, for fib_select_multipath. Has to
// run again whenever a hop's flags change, or traffic would keep going to a dead one.
void fib_rebalance(fib_info *fi) {
  if (fi->fib_nhs < 2)
    return;
  int total = 0;
  for (int i = 0; i < fi->fib_nhs; i++)
    if (fib_nh_usable(&fi->fib_nh_[i]))
      total += fi->fib_nh_[i].nh_weight;
  int w = 0;
  change_nexthops(fi) {
    int upper_bound;
    if (!fib_nh_usable(nexthop_nh)) {
      // A hash is never negative, so a bound of -1 is below all of them and the hop is not chosen.
      upper_bound = -1;
    } else {
      // Bounds are cumulative. Weights 1 and 2 give total 3: w = 1 yields 715827882 and w = 3
      // yields 2147483647, so the first hop takes a third of the range. The last usable hop always
      // ends at 2^31 - 1. The total cannot be zero here, as this hop is part of it.
      w += nexthop_nh->nh_weight;
      // Round to nearest: (w * 2^31 + total / 2) / total, less one.
      upper_bound = static_cast<int>(div_u64((static_cast<u64>(w) << 31) + static_cast<u32>(total / 2), static_cast<u32>(total)) - 1);
    }
    atomic_set(&nexthop_nh->nh_upper_bound, upper_bound);
  }
}

// Turns a request into a fib_info or an ERR_PTR. The caller gets one table reference, on a new
// info or on an equal one found, and returns it through fib_release_info. Needs RTNL, as the
// counters and hash lists are changed without a lock of their own.
fib_info *fib_create_info(fib_config *cfg, netlink_ext_ack *extack) {
  int err;
  fib_info *fi = nullptr, *ofi;
  int nhs = 1;
  net *n = cfg->fc_nlinfo.nl_net;

  if (cfg->fc_type > RTN_MAX)
    goto err_inval;
  // A larger number is a narrower scope, so each type sets the widest scope it allows. The type
  // was checked just before because it indexes fib_props.
  if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
    NL_SET_ERR_MSG(extack, "Invalid scope");
    goto err_inval;
  }
  if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
    NL_SET_ERR_MSG(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
    goto err_inval;
  }
  if (cfg->fc_mp) {
    nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len, extack);
    if (nhs == 0)
      goto err_inval;
  }

  err = -ENOBUFS;
  // Grows when there are as many infos as buckets: 16 at first, then 32, 64 and so on, always a
  // power of two for the hash masks.
  if (fib_info_cnt >= fib_info_hash_size) {
    unsigned int new_size = fib_info_hash_size << 1;
    if (!new_size)
      new_size = 16;
    size_t bytes = new_size * sizeof(hlist_head);
    hlist_head *new_info_hash = fib_info_hash_alloc(bytes);
    hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);
    // A failed growth is tolerated as long as an older table exists; lists then just get longer.
    // Only without any table does the request fail.
    if (!new_info_hash || !new_laddrhash) {
      fib_info_hash_free(new_info_hash);
      fib_info_hash_free(new_laddrhash);
    } else {
      fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
    }
    if (!fib_info_hash_size)
      goto failure;
  }

  fi = static_cast<fib_info *>(kzalloc(sizeof(fib_info) + (nhs - 1) * sizeof(fib_nh), GFP_KERNEL));
  if (!fi)
    goto failure;
  if (cfg->fc_mx) {
    fi->fib_metrics = static_cast<dst_metrics *>(kzalloc(sizeof(dst_metrics), GFP_KERNEL));
    if (!fi->fib_metrics) {
      // Freed directly: the info is not counted yet, and free_fib_info would lower fib_info_cnt.
      kfree(fi);
      fi = nullptr;
      goto failure;
    }
    atomic_set(&fi->fib_metrics->refcnt, 1);
  } else {
    fi->fib_metrics = &fib_default_metrics;
  }
  // From here on each failure has to go through free_fib_info, which takes the count back.
  fib_info_cnt++;
  fi->fib_net = n;
  fi->fib_protocol = cfg->fc_protocol;
  fi->fib_scope = cfg->fc_scope;
  fi->fib_flags = cfg->fc_flags;
  fi->fib_priority = cfg->fc_priority;
  fi->fib_prefsrc = cfg->fc_prefsrc;
  fi->fib_type = cfg->fc_type;
  fi->fib_tb_id = cfg->fc_table;
  fi->fib_nhs = nhs;
  // Set before any check, since the source address lookup and the device events get from a hop to
  // its info through this pointer.
  change_nexthops(fi) { nexthop_nh->nh_parent = fi; }

  err = fib_convert_metrics(fi, cfg);
  if (err)
    goto failure;

  if (cfg->fc_mp) {
    err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg, extack);
    if (err)
      goto failure;
    err = fib_check_first_nh(fi, cfg, extack);
    if (err)
      goto failure;
  } else {
    fib_nh *nh = fi->fib_nh_;
    // Both cases end in an error; they differ only in whether the encapsulation type was left out
    // or is not supported.
    if (cfg->fc_encap) {
      err = -EINVAL;
      if (!cfg->fc_encap_type) {
        NL_SET_ERR_MSG(extack, "LWT encap type not specified");
        goto failure;
      }
      err = -EOPNOTSUPP;
      goto failure;
    }
    nh->nh_oif = cfg->fc_oif;
    nh->nh_gw = cfg->fc_gw;
    nh->nh_flags = cfg->fc_flags;
    nh->nh_tclassid = cfg->fc_flow;
    if (nh->nh_tclassid)
      net_fib(n)->fib_num_tclassid_users++;
    nh->nh_weight = 1;
  }

  // Types such as unreachable answer with an error and send nothing, so they have no device to
  // check and go straight to the sharing step.
  if (fib_props[cfg->fc_type].error) {
    if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp) {
      NL_SET_ERR_MSG(extack, "Gateway, device and multipath can not be specified for this route type");
      goto err_inval_fi;
    }
    goto link_it;
  }
  switch (cfg->fc_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
      break;
    default:
      NL_SET_ERR_MSG(extack, "Invalid route type");
      goto err_inval_fi;
  }
  if (cfg->fc_scope > RT_SCOPE_HOST) {
    NL_SET_ERR_MSG(extack, "Invalid scope");
    goto err_inval_fi;
  }
  // A host-scope route delivers on this machine, so a single hop without gateway is enough.
  if (cfg->fc_scope == RT_SCOPE_HOST) {
    fib_nh *nh = fi->fib_nh_;
    if (nhs != 1) {
      NL_SET_ERR_MSG(extack, "Route with host scope can not have multiple nexthops");
      goto err_inval_fi;
    }
    if (nh->nh_gw) {
      NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
      goto err_inval_fi;
    }
    // Scope nowhere marks the hop as local delivery; fib_sync_down_dev passes over such hops
    // unless it is forced.
    nh->nh_scope = RT_SCOPE_NOWHERE;
    // dev_get_by_index already takes the reference that free_fib_info_rcu drops, so no dev_hold
    // follows.
    nh->nh_dev = dev_get_by_index(n, nh->nh_oif);
    err = -ENODEV;
    if (!nh->nh_dev)
      goto failure;
  } else {
    int linkdown = 0;
    change_nexthops(fi) {
      err = fib_check_nh(cfg, nexthop_nh, extack);
      if (err)
        goto failure;
      if (nexthop_nh->nh_flags & RTNH_F_LINKDOWN)
        linkdown++;
    }
    // The route as a whole counts as down only when every hop lacks carrier.
    if (linkdown == fi->fib_nhs)
      fi->fib_flags |= RTNH_F_LINKDOWN;
  }

  if (fi->fib_prefsrc) {
    // The local route for an address names that address as its own source. It is accepted
    // unchecked, because the address becomes local only through this very route.
    bool ok = cfg->fc_type == RTN_LOCAL && cfg->fc_dst == fi->fib_prefsrc;
    if (!ok) {
      u32 tb_id = cfg->fc_table;
      if (tb_id == RT_TABLE_MAIN || !tb_id) {
        ok = inet_addr_type(n, fi->fib_prefsrc) == RTN_LOCAL;
      } else {
        ok = inet_addr_type_table(n, fi->fib_prefsrc, tb_id) == RTN_LOCAL;
        // An address missing from the named table may still be local to the machine as a whole.
        if (!ok && tb_id != RT_TABLE_LOCAL)
          ok = inet_addr_type(n, fi->fib_prefsrc) == RTN_LOCAL;
      }
    }
    if (!ok) {
      NL_SET_ERR_MSG(extack, "Invalid prefsrc address");
      goto err_inval_fi;
    }
  }
  change_nexthops(fi) {
    // Comes after the device and gateway checks, as the source address is chosen from nh_dev.
    fib_info_update_nh_saddr(n, nexthop_nh);
    fi->fib_weight += nexthop_nh->nh_weight;
  }
  fib_rebalance(fi);

link_it:
  // Only now are device index and scope of each hop resolved, and both take part in the
  // comparison.
  ofi = fib_find_info(fi);
  if (ofi) {
    // The new copy was never hashed, so it is freed straight away, which also takes back its
    // counts and device references.
    fi->fib_dead = 1;
    free_fib_info(fi);
    ofi->fib_treeref++;
    return ofi;
  }
  fi->fib_treeref++;
  // This one reference stands for all table users together; fib_treeref counts them, and the last
  // to leave drops it.
  refcount_set(&fi->fib_clntref, 1);
  hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
  if (fi->fib_prefsrc)
    hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
  // Hops are added one after another, so those of one info in the same bucket are neighbours. The
  // event walkers rely on that when they skip repeats by remembering just the previous info.
  change_nexthops(fi) {
    if (!nexthop_nh->nh_dev)
      continue;
    hlist_add_head(&nexthop_nh->nh_hash, &fib_info_devhash[fib_devindex_hashfn(nexthop_nh->nh_dev->ifindex)]);
  }
  return fi;

err_inval_fi:
  err = -EINVAL;
failure:
  // The single cleanup path: hops not yet reached are zero, and the release code skips null
  // devices and zero classes.
  if (fi) {
    fi->fib_dead = 1;
    free_fib_info(fi);
  }
  return ERR_PTR<fib_info>(err);
err_inval:
  return ERR_PTR<fib_info>(-EINVAL);
}

// Returns 0 when the info fits a delete request, like a comparison. Fields the request leaves at
// zero are not compared, so a bare request fits any info.
int fib_nh_match(fib_config *cfg, fib_info *fi, netlink_ext_ack *) {
  if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
    return 1;
  // A request with a plain device or gateway is compared with the first hop alone, and a multipath
  // list in it is then not looked at.
  if (cfg->fc_oif || cfg->fc_gw) {
    if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh_[0].nh_oif) &&
        (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh_[0].nh_gw) &&
        (!cfg->fc_flow || cfg->fc_flow == fi->fib_nh_[0].nh_tclassid))
      return 0;
    return 1;
  }
  if (!cfg->fc_mp)
    return 0;
  rtnexthop *rtnh = cfg->fc_mp;
  int remaining = cfg->fc_mp_len;
  for (int i = 0; i < fi->fib_nhs; i++) {
    const fib_nh *nh = &fi->fib_nh_[i];
    if (!rtnh_ok(rtnh, remaining))
      return -EINVAL;
    if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif)
      return 1;
    int attrlen = rtnh->rtnh_len - static_cast<int>(sizeof(*rtnh));
    if (attrlen > 0) {
      nlattr *nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);
      if (nla && nla_get_u32(nla) != nh->nh_gw)
        return 1;
      nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_FLOW);
      if (nla && nla_get_u32(nla) != nh->nh_tclassid)
        return 1;
    }
    rtnh = rtnh_next(rtnh, &remaining);
  }
  return 0;
}

// A request without metrics fits any route. Otherwise only the metrics it names are compared, and
// a malformed one counts as a mismatch.
bool fib_metrics_match(fib_config *cfg, fib_info *fi) {
  if (!cfg->fc_mx)
    return true;
  int remaining = cfg->fc_mx_len;
  for (nlattr *nla = cfg->fc_mx; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
    int type = nla_type(nla);
    if (!type)
      continue;
    if (type > RTAX_MAX || type == RTAX_CC_ALGO || nla_len(nla) != sizeof(u32))
      return false;
    if (fi->fib_metrics->metrics[type - 1] != nla_get_u32(nla))
      return false;
  }
  return true;
}

// Writes one route message into skb. If space runs out the partial message is removed and
// -EMSGSIZE returned, so messages already in skb stay intact.
int fib_dump_info(skbuff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst, int dst_len, u8 tos,
                  fib_info *fi, unsigned int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  rtm->rtm_family = 2;  // AF_INET
  rtm->rtm_dst_len = static_cast<u8>(dst_len);
  rtm->rtm_src_len = 0;
  rtm->rtm_tos = tos;
  // The header field has eight bits; a larger id such as 1000 is shown as RT_TABLE_COMPAT and the
  // true one is found in RTA_TABLE, which is always sent.
  rtm->rtm_table = tb_id < 256 ? static_cast<u8>(tb_id) : RT_TABLE_COMPAT;
  rtm->rtm_type = type;
  rtm->rtm_flags = fi->fib_flags;
  rtm->rtm_scope = fi->fib_scope;
  rtm->rtm_protocol = fi->fib_protocol;
  if (nla_put_u32(skb, RTA_TABLE, tb_id))
    goto nla_put_failure;
  if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst))
    goto nla_put_failure;
  if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
    goto nla_put_failure;
  if (rtnetlink_put_metrics(skb, fi->fib_metrics->metrics) < 0)
    goto nla_put_failure;
  if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc))
    goto nla_put_failure;
  if (fi->fib_nhs == 1) {
    const fib_nh *nh = &fi->fib_nh_[0];
    if (nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw))
      goto nla_put_failure;
    // The dead bit is worked out for the reader from the device's current setting and put only
    // into the message, not into the hop.
    if (nh->nh_flags & RTNH_F_LINKDOWN) {
      rcu_read_guard rcu;
      if (nh->nh_dev && ip_ignore_linkdown(nh->nh_dev))
        rtm->rtm_flags |= RTNH_F_DEAD;
    }
    if (nh->nh_flags & RTNH_F_OFFLOAD)
      rtm->rtm_flags |= RTNH_F_OFFLOAD;
    if (nh->nh_oif && nla_put_u32(skb, RTA_OIF, static_cast<u32>(nh->nh_oif)))
      goto nla_put_failure;
    if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
      goto nla_put_failure;
  }
  if (fi->fib_nhs > 1) {
    nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
    if (!mp)
      goto nla_put_failure;
    // Each hop is a header without attribute framing, followed by its own attributes. The length
    // is filled in last, once the tail shows how much was added.
    change_nexthops(fi) {
      auto *rtnh = static_cast<rtnexthop *>(nla_reserve_nohdr(skb, sizeof(rtnexthop)));
      if (!rtnh)
        goto nla_put_failure;
      rtnh->rtnh_flags = static_cast<u8>(nexthop_nh->nh_flags & 0xFF);
      if (nexthop_nh->nh_flags & RTNH_F_LINKDOWN) {
        rcu_read_guard rcu;
        if (nexthop_nh->nh_dev && ip_ignore_linkdown(nexthop_nh->nh_dev))
          rtnh->rtnh_flags |= RTNH_F_DEAD;
      }
      rtnh->rtnh_hops = static_cast<u8>(nexthop_nh->nh_weight - 1);
      rtnh->rtnh_ifindex = nexthop_nh->nh_oif;
      if (nexthop_nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nexthop_nh->nh_gw))
        goto nla_put_failure;
      if (nexthop_nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nexthop_nh->nh_tclassid))
        goto nla_put_failure;
      rtnh->rtnh_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(rtnh));
    }
    nla_nest_end(skb, mp);
  }
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

namespace {

// An upper bound for fib_dump_info, counting optional attributes as present and every metric as
// set. An attribute added there needs its room here, or rtmsg_fib will warn.
size_t fib_nlmsg_size(const fib_info *fi) {
  size_t payload = NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(4) /* RTA_TABLE */ +
                   nla_total_size(4) /* RTA_DST */ + nla_total_size(4) /* RTA_PRIORITY */ +
                   nla_total_size(4) /* RTA_PREFSRC */ + nla_total_size(4) /* RTA_OIF */ +
                   nla_total_size(4) /* RTA_GATEWAY */ + nla_total_size(4) /* RTA_FLOW */;
  payload += nla_total_size(RTAX_MAX * nla_total_size(4));  // RTA_METRICS
  if (fi->fib_nhs) {
    size_t nh_size = NLMSG_ALIGN(sizeof(rtnexthop)) + nla_total_size(4) + nla_total_size(4);
    payload += nla_total_size(fi->fib_nhs * nh_size);
  }
  return payload;
}

}  // namespace

// Tells route listeners about a change. There is no return value: on failure the error is set on
// the listening sockets, so they can learn that they missed an event.
void rtmsg_fib(int event, __be32 key, fib_alias *fa, int dst_len, u32 tb_id, const nl_info *info,
               unsigned int nlm_flags) {
  u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
  if (!skb)
    goto errout;
  err = fib_dump_info(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos, fa->fa_info,
                      nlm_flags);
  if (err < 0) {
    // The buffer was sized by fib_nlmsg_size, so running out of room means that function and
    // fib_dump_info disagree.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
  return;
errout:
  rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

int fib_sync_down_addr(net_device *dev, __be32 local) {
  int ret = 0;
  u32 tb_id = RT_TABLE_MAIN;
  (void)dev;
  // The table is absent until the first route is created, and infos without a preferred source are
  // not in it.
  if (!fib_info_laddrhash || local == 0)
    return 0;
  hlist_head *head = &fib_info_laddrhash[fib_laddr_hashfn(local)];
  fib_info *fi;
  hlist_for_each_entry(fi, head, fib_lhash) {
    // Infos made without a table id carry 0 and count as belonging to main.
    if (fi->fib_tb_id != tb_id && !(tb_id == RT_TABLE_MAIN && fi->fib_tb_id == 0))
      continue;
    if (fi->fib_prefsrc == local) {
      // Only marks the infos. The returned count tells the caller whether any routes are left to
      // be removed from the tables.
      fi->fib_flags |= RTNH_F_DEAD;
      ret++;
    }
  }
  return ret;
}

namespace {

// Reports a hop only if the event matches its flags: an add for a usable hop, a delete for an
// unusable one. Callers therefore change the flags first and notify afterwards.
void call_fib_nh_notifiers(fib_nh *fib_nh_, fib_event_type event) {
  bool ignore_link_down = fib_nh_->nh_dev && ip_ignore_linkdown(fib_nh_->nh_dev);
  // Family and namespace details start empty; call_fib4_notifiers sets the family before passing
  // it on.
  fib_nh_notifier_info info = {{nullptr, 0}, fib_nh_};
  net *n = fib_nh_->nh_parent->fib_net;
  switch (event) {
    case FIB_EVENT_NH_ADD:
      if (fib_nh_->nh_flags & RTNH_F_DEAD)
        break;
      if (ignore_link_down && (fib_nh_->nh_flags & RTNH_F_LINKDOWN))
        break;
      call_fib4_notifiers(n, event, &info.info);
      break;
    case FIB_EVENT_NH_DEL:
      if ((ignore_link_down && (fib_nh_->nh_flags & RTNH_F_LINKDOWN)) || (fib_nh_->nh_flags & RTNH_F_DEAD))
        call_fib4_notifiers(n, event, &info.info);
      break;
    default:
      break;
  }
}

}  // namespace

// Marks hops on dev after a down, unregister or carrier event and returns how many infos have no
// hop left. Flushing those routes from the tables is up to the caller.
int fib_sync_down_dev(net_device *dev, unsigned long event, bool force) {
  int ret = 0;
  int scope = RT_SCOPE_NOWHERE;
  fib_info *prev_fi = nullptr;
  hlist_head *head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
  // No hop has scope -1, so with force the local delivery hops are marked as well.
  if (force)
    scope = -1;
  fib_nh *nh;
  hlist_for_each_entry(nh, head, nh_hash) {
    fib_info *fi = nh->nh_parent;
    int dead;
    BUG_ON(!fi->fib_nhs);
    // Each info is handled as a whole at its first hop on this device; further hops of it in the
    // bucket are skipped so that it is not counted twice.
    if (nh->nh_dev != dev || fi == prev_fi)
      continue;
    prev_fi = fi;
    dead = 0;
    change_nexthops(fi) {
      if (nexthop_nh->nh_flags & RTNH_F_DEAD) {
        dead++;
      } else if (nexthop_nh->nh_dev == dev && nexthop_nh->nh_scope != scope) {
        switch (event) {
          case NETDEV_DOWN:
          case NETDEV_UNREGISTER:
            // A down device gets both flags through the fallthrough, a lost carrier just LINKDOWN,
            // which lets fib_sync_up clear them separately.
            nexthop_nh->nh_flags |= RTNH_F_DEAD;
            [[fallthrough]];
          case NETDEV_CHANGE:
            nexthop_nh->nh_flags |= RTNH_F_LINKDOWN;
            break;
          default:
            break;
        }
        call_fib_nh_notifiers(nexthop_nh, FIB_EVENT_NH_DEL);
        dead++;
      }
      // A device that goes away takes the whole route with it, even if other hops are alive, since
      // the info holds a reference to the device until it is freed.
      if (event == NETDEV_UNREGISTER && nexthop_nh->nh_dev == dev) {
        dead = fi->fib_nhs;
        break;
      }
    }
    if (dead == fi->fib_nhs) {
      switch (event) {
        case NETDEV_DOWN:
        case NETDEV_UNREGISTER:
          fi->fib_flags |= RTNH_F_DEAD;
          [[fallthrough]];
        case NETDEV_CHANGE:
          fi->fib_flags |= RTNH_F_LINKDOWN;
          break;
        default:
          break;
      }
      ret++;
    }
    // Runs also when some hops survive, to spread the dead hop's share of the hash range over
    // them.
    fib_rebalance(fi);
  }
  return ret;
}

// The counterpart of fib_sync_down_dev: clears nh_flags from hops on dev and returns the number of
// infos with at least one live hop.
int fib_sync_up(net_device *dev, u32 nh_flags) {
  int ret = 0;
  if (!(dev->flags & IFF_UP))
    return 0;
  // When the device comes up with carrier, LINKDOWN is cleared along with DEAD; without carrier
  // the hop comes back but keeps its LINKDOWN mark.
  if (nh_flags & RTNH_F_DEAD) {
    if (netif_running(dev) && netif_carrier_ok(dev))
      nh_flags |= RTNH_F_LINKDOWN;
  }
  fib_info *prev_fi = nullptr;
  hlist_head *head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
  fib_nh *nh;
  hlist_for_each_entry(nh, head, nh_hash) {
    fib_info *fi = nh->nh_parent;
    int alive;
    BUG_ON(!fi->fib_nhs);
    if (nh->nh_dev != dev || fi == prev_fi)
      continue;
    prev_fi = fi;
    alive = 0;
    change_nexthops(fi) {
      // A hop with none of these flags is already alive, on whichever device, and is enough to
      // revive the info.
      if (!(nexthop_nh->nh_flags & nh_flags)) {
        alive++;
        continue;
      }
      if (!nexthop_nh->nh_dev || !(nexthop_nh->nh_dev->flags & IFF_UP))
        continue;
      // A hop on another device waits for that device's own event, and one without IPv4 state
      // cannot carry traffic yet.
      if (nexthop_nh->nh_dev != dev || !__in_dev_get_rtnl(dev))
        continue;
      alive++;
      nexthop_nh->nh_flags &= ~nh_flags;
      call_fib_nh_notifiers(nexthop_nh, FIB_EVENT_NH_ADD);
    }
    if (alive > 0) {
      fi->fib_flags &= ~nh_flags;
      ret++;
    }
    fib_rebalance(fi);
  }
  return ret;
}

// Passes the old and new MTU on to the exceptions stored under each hop of the device, which hold
// path MTUs of their own.
void fib_sync_mtu(net_device *dev, u32 orig_mtu) {
  hlist_head *head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
  fib_nh *nh;
  hlist_for_each_entry(nh, head, nh_hash) {
    if (nh->nh_dev == dev)
      fnhe_sync_mtu(nh, orig_mtu, dev->mtu);
  }
}

// Returns 0 if some live hop uses this gateway on this device, otherwise -1.
int ip_fib_check_default(__be32 gw, net_device *dev) {
  hlist_head *head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
  fib_nh *nh;
  hlist_for_each_entry(nh, head, nh_hash) {
    if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD))
      return 0;
  }
  return -1;
}

// Caches the source address with the generation it was chosen in. fib_select_path compares that
// number and calls here again once addresses have changed.
__be32 fib_info_update_nh_saddr(net *n, fib_nh *nh) {
  nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope);
  nh->nh_saddr_genid = dev_addr_genid(n);
  return nh->nh_saddr;
}

namespace {

// Whether a default route's gateway looks alive, by its neighbour entry.
bool fib_detect_death(fib_info *fi, int order, fib_info **last_resort, int *last_idx, int dflt) {
  // True means the gateway should be passed over, false that it can be used. A gateway without a
  // neighbour entry is used, since nothing speaks against it yet.
  int state = NUD_NONE;
  neighbour *nb = neigh_lookup(&arp_tbl, &fi->fib_nh_[0].nh_gw, fi->fib_nh_[0].nh_dev);
  if (nb) {
    state = nb->nud_state;
    neigh_release(nb);
  } else {
    return false;
  }
  if (state == NUD_REACHABLE)
    return false;
  // A valid but unconfirmed gateway is taken unless it was the previous choice (dflt); that one is
  // passed over so that another gets a turn.
  if ((state & NUD_VALID) && order != dflt)
    return false;
  // Remembers a fallback in case all are passed over: any valid entry, or else the first one after
  // the previous choice that is not still being resolved.
  if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt && state != NUD_INCOMPLETE)) {
    *last_resort = fi;
    *last_idx = order;
  }
  return true;
}

}  // namespace

// Picks among equal default routes by the state of their gateways. The aliases are walked in
// order, and the index chosen is kept in fa_default of the first candidate, where the next call
// finds it as the previous choice.
void fib_select_default(const flowi4 *flp, fib_lookup_result *res) {
  fib_info *fi = nullptr, *last_resort = nullptr;
  hlist_head *fa_head = res->fa_head;
  fib_table *tb = res->table;
  // Aliases store the suffix length, so a default route with prefix length 0 has 32.
  u8 slen = static_cast<u8>(32 - res->prefixlen);
  int order = -1, last_idx = -1;
  fib_alias *fa, *fa1 = nullptr;
  u32 last_prio = res->fi->fib_priority;
  u8 last_tos = 0;
  hlist_for_each_entry(fa, fa_head, fa_list) {
    fib_info *next_fi = fa->fa_info;
    if (fa->fa_slen != slen)
      continue;
    if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
      continue;
    if (fa->tb_id != tb->tb_id)
      continue;
    // Only the best priority takes part. For tos 0 the walk can stop at a worse one; after a
    // specific tos it goes on, since aliases with tos 0 may still follow.
    if (next_fi->fib_priority > last_prio && fa->fa_tos == last_tos) {
      if (last_tos)
        continue;
      break;
    }
    if (next_fi->fib_flags & RTNH_F_DEAD)
      continue;
    last_tos = fa->fa_tos;
    last_prio = next_fi->fib_priority;
    if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
      continue;
    if (!next_fi->fib_nh_[0].nh_gw || next_fi->fib_nh_[0].nh_scope != RT_SCOPE_LINK)
      continue;
    fa->fa_state |= FA_S_ACCESSED;
    // The first candidate has to be the route the lookup returned; otherwise the result is left as
    // it is. Each later round judges the candidate of the round before.
    if (!fi) {
      if (next_fi != res->fi)
        break;
      fa1 = fa;
    } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
      res->fi = fi;
      fa1->fa_default = static_cast<s16>(order);
      return;
    }
    fi = next_fi;
    order++;
  }
  // With one candidate order is 0 and there is nothing to choose, so the lookup's result stands
  // and the remembered index is reset.
  if (order <= 0 || !fi) {
    if (fa1)
      fa1->fa_default = -1;
    return;
  }
  // The last candidate had no following round in which to be judged.
  if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
    res->fi = fi;
    fa1->fa_default = static_cast<s16>(order);
    return;
  }
  // All were passed over: take the fallback if there is one, otherwise keep the lookup's result
  // and store -1.
  if (last_idx >= 0)
    res->fi = last_resort;
  fa1->fa_default = static_cast<s16>(last_idx);
}

// Chooses the first hop whose upper bound is not below the hash, using the bounds from
// fib_rebalance. With two equal hops the first bound is 1073741823, so hash 5 takes hop 0 and hash
// 1500000000 takes hop 1.
void fib_select_multipath(fib_lookup_result *res, int hash) {
  fib_info *fi = res->fi;
  bool first = false;
  bool use_neigh = net_fib(fi->fib_net)->fib_multipath_use_neigh;
  for (int i = 0; i < fi->fib_nhs; i++) {
    fib_nh *nh = &fi->fib_nh_[i];
    if (use_neigh && nh->nh_scope == RT_SCOPE_LINK) {
      bool dead = false;
      // Loopback and point-to-point devices keep their neighbour under address 0 and not under the
      // gateway.
      __be32 key = (nh->nh_dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : nh->nh_gw;
      neighbour *nb = neigh_lookup(&arp_tbl, &key, nh->nh_dev);
      if (nb) {
        dead = !(nb->nud_state & NUD_VALID);
        neigh_release(nb);
      }
      if (dead)
        continue;
      if (!first) {
        // Skipping dead neighbours can leave the hash above all remaining bounds; the first hop
        // that passed the neighbour check is then the answer.
        res->nh_sel = static_cast<u8>(i);
        first = true;
      }
    }
    if (hash > atomic_read(&nh->nh_upper_bound))
      continue;
    res->nh_sel = static_cast<u8>(i);
    return;
  }
}

namespace {

// The bytes at off from the packet's IPv4 header (which may lie before its
// data: a packet an error is sent about can have been pulled past it).
bool ip_bytes(const skbuff *skb, int off, void *to, int len) {
  return !skb_copy_bits(skb, skb_network_offset(skb) + off, to, len);
}

// A packet's addresses; an ICMP error's are those of the datagram it
// quotes, so that the error takes the path of the flow it is about.
void ip_multipath_l3_keys(const skbuff *skb, flow_keys *keys) {
  const iphdr *iph = ip_hdr(skb);
  keys->addrs.v4addrs.src = iph->saddr;
  keys->addrs.v4addrs.dst = iph->daddr;
  // A fragment may lack the ICMP header or the quoted datagram, so its own addresses are used.
  if (likely(iph->protocol != IPPROTO_ICMP) || ip_is_fragment(iph))
    return;
  int off = iph->ihl * 4;
  u8 type;
  if (!ip_bytes(skb, off, &type, 1) ||
      (type != ICMP_DEST_UNREACH && type != ICMP_REDIRECT && type != ICMP_TIME_EXCEEDED && type != ICMP_PARAMETERPROB))
    return;
  __be32 quoted[2];
  // The quoted header follows the eight ICMP bytes and has its addresses 12 bytes in: with a
  // 20-byte outer header, offset 40. If they cannot be read, the outer addresses set above stay.
  if (ip_bytes(skb, off + static_cast<int>(sizeof(icmphdr)) + 12, quoted, sizeof(quoted))) {
    keys->addrs.v4addrs.src = quoted[0];
    keys->addrs.v4addrs.dst = quoted[1];
  }
}

// A packet's addresses, ports and protocol, the dissection stopping at an
// encapsulation.
void ip_multipath_l4_keys(const skbuff *skb, flow_keys *keys) {
  flow_keys got;
  memset(&got, 0, sizeof(got));
  int off = skb_network_offset(skb);
  // With the data at or before the header, the dissector can follow skb beyond its linear part.
  // Otherwise it gets a plain pointer and the linear length from the header on: off -20 and 80
  // bytes left make 100.
  if (off >= 0)
    __skb_flow_dissect(skb, &flow_keys_dissector, &got, skb->data, htons(ETH_P_IP), off,
                       static_cast<int>(skb_headlen(skb)), FLOW_DISSECTOR_F_STOP_AT_ENCAP);
  else  // pulled past its headers: they are in the linear part
    __skb_flow_dissect(nullptr, &flow_keys_dissector, &got, skb_network_header(skb), htons(ETH_P_IP), 0,
                       static_cast<int>(skb_headlen(skb)) - off, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
  // Only the fields that belong in the hash are copied. The rest of what the dissector found would
  // make packets of one flow differ from the flowi4 case.
  keys->addrs.v4addrs = got.addrs.v4addrs;
  keys->ports = got.ports;
  keys->basic.ip_proto = got.basic.ip_proto;
}

}  // namespace

// Gives packets of one flow the same value, so that they keep to one path. Policy 1 hashes ports
// and protocol too, any other value the addresses alone.
int fib_multipath_hash(const fib_info *fi, const flowi4 *fl4, const skbuff *skb) {
  bool l4 = net_fib(fi->fib_net)->fib_multipath_hash_policy == 1;
  // A packet that already has its flow's hash is not dissected again.
  if (l4 && skb && skb->l4_hash)
    return static_cast<int>(skb->hash >> 1);
  flow_keys keys;
  // Cleared in full because the hash reads the structure as a whole, and leftover stack bytes
  // would send one flow along changing paths.
  memset(&keys, 0, sizeof(keys));
  keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
  if (skb) {
    if (l4)
      ip_multipath_l4_keys(skb, &keys);
    else
      ip_multipath_l3_keys(skb, &keys);
  } else {
    keys.addrs.v4addrs.src = fl4->saddr;
    keys.addrs.v4addrs.dst = fl4->daddr;
    if (l4) {
      keys.ports.src = fl4->uli.ports.sport;
      keys.ports.dst = fl4->uli.ports.dport;
      keys.basic.ip_proto = fl4->flowi4_proto;
    }
  }
  // Dropping one bit gives 0 to 2^31 - 1, the range of the bounds in fib_rebalance, and keeps the
  // int from being negative.
  return static_cast<int>(flow_hash_from_keys(&keys) >> 1);
}

// Settles what a lookup left open: the hop or default route first, then the source address, which
// depends on the hop chosen.
void fib_select_path(net *n, fib_lookup_result *res, flowi4 *fl4, const skbuff *skb) {
  // A caller that fixed the output device keeps the hop the lookup found for it, unless it asks
  // for that to be disregarded.
  bool oif_check = fl4->flowi4_oif == 0 || (fl4->flowi4_flags & FLOWI_FLAG_SKIP_NH_OIF);
  if (res->fi->fib_nhs > 1 && oif_check) {
    fib_select_multipath(res, fib_multipath_hash(res->fi, fl4, skb));
  } else if (!res->prefixlen && res->table->tb_num_default > 1 && res->type == RTN_UNICAST && oif_check) {
    fib_select_default(fl4, res);
  }
  // A source address already set is kept. Otherwise the route's preferred one is used, then the
  // hop's cached one if no address has changed since, and last a newly selected one.
  if (!fl4->saddr) {
    fib_nh &nh = FIB_RES_NH(*res);
    if (res->fi->fib_prefsrc)
      fl4->saddr = res->fi->fib_prefsrc;
    else if (nh.nh_saddr_genid == dev_addr_genid(n))
      fl4->saddr = nh.nh_saddr;
    else
      fl4->saddr = fib_info_update_nh_saddr(n, &nh);
  }
}

}  // namespace zavik
