// VLAN filtering inside the bridge: the VLAN groups of the bridge and its
// ports (master entries shared as context by the ports' entries), ingress
// classification and egress tagging, per-VLAN counters, learning per VID,
// and membership pushed to switch hardware with the receive VID filter as
// the fallback.
#include "br_private.h"

#include <net/switchdev.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#undef RTNL_SRC
#define RTNL_SRC "net/bridge/br_vlan"

namespace zavik {

namespace {

// Entries are found by VID. br_vlan_find passes the address of a u16, so the key length and the
// type of vid must change together. A VID has 12 bits, which gives 4096 values at most.
const rhashtable_params br_vlan_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(u16),
    .key_offset = offsetof(net_bridge_vlan, vid),
    .head_offset = offsetof(net_bridge_vlan, vnode),
    .max_size = 4096,
    .min_size = 0,
    .automatic_shrinking = true,
    .locks_mul = 0,
    .nulls_base = 0,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

// The same entries, keyed by tunnel id and linked through tnode instead of vnode, so that one
// entry can sit in both tables at once.
const rhashtable_params br_vlan_tunnel_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(u64),
    .key_offset = offsetof(net_bridge_vlan, tinfo.tunnel_id),
    .head_offset = offsetof(net_bridge_vlan, tnode),
    .max_size = 4096,
    .min_size = 0,
    .automatic_shrinking = true,
    .locks_mul = 0,
    .nulls_base = 0,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

int vlan_tunnel_init(net_bridge_vlan_group *vg) { return rhashtable_init(&vg->tunnel_hash, &br_vlan_tunnel_rht_params); }
void vlan_tunnel_deinit(net_bridge_vlan_group *vg) { rhashtable_destroy(&vg->tunnel_hash); }

// The frame's VID, 0 (and false) when it carries no tag.
bool br_vlan_get_tag(const skbuff *skb, u16 *vid) {
  // The mask drops the priority bits. A priority tag thus gives true with VID 0, and callers that
  // need to tell it from an untagged frame must look at the result, not at the VID.
  if (skb_vlan_tag_present(skb)) {
    *vid = static_cast<u16>(skb_vlan_tag_get(skb) & VLAN_VID_MASK);
    return true;
  }
  *vid = 0;
  return false;
}

// The master flag decides which owner pointer is read, so an entry needs its flags and its br or
// port set before it goes to the list and flag helpers.
net_bridge_vlan_group *owner_group(const net_bridge_vlan *v) {
  return br_vlan_is_master(v) ? br_vlan_group(v->br) : nbp_vlan_group(v->port);
}

void __vlan_add_pvid(net_bridge_vlan_group *vg, u16 vid) {
  if (vg->pvid == vid)
    return;
  barrier();
  vg->pvid = vid;
}

// A group has one PVID at a time, with 0 for none. Deleting a VID that is not the current PVID
// leaves the field alone; the code that replaces the default PVID relies on this.
void __vlan_delete_pvid(net_bridge_vlan_group *vg, u16 vid) {
  if (vg->pvid != vid)
    return;
  barrier();
  vg->pvid = 0;
}

// The flags replace the earlier setting and are not added to it: a call without the PVID bit takes
// the PVID away from this VID, and a call without the untagged bit makes it leave tagged.
void __vlan_add_flags(net_bridge_vlan *v, u16 flags) {
  net_bridge_vlan_group *vg = owner_group(v);
  if (flags & BRIDGE_VLAN_INFO_PVID)
    __vlan_add_pvid(vg, v->vid);
  else
    __vlan_delete_pvid(vg, v->vid);
  if (flags & BRIDGE_VLAN_INFO_UNTAGGED)
    v->flags |= BRIDGE_VLAN_INFO_UNTAGGED;
  else
    v->flags &= static_cast<u16>(~BRIDGE_VLAN_INFO_UNTAGGED);
}

// Keeps the list in ascending VID order, searching from the tail (new VIDs
// usually come last).
void __vlan_add_list(net_bridge_vlan *v) {
  net_bridge_vlan_group *vg = owner_group(v);
  list_head *headp = &vg->vlan_list, *hpos;
  // With 1, 10 and 20 in the list, VID 15 passes 20, stops at 10 and goes in behind it. If no
  // smaller VID is found, hpos ends at the head and the entry becomes the first.
  list_for_each_prev(hpos, headp) {
    net_bridge_vlan *vent = list_entry(hpos, net_bridge_vlan, vlist);
    if (v->vid >= vent->vid)
      break;
  }
  list_add_rcu(&v->vlist, hpos);
}

void __vlan_del_list(net_bridge_vlan *v) { list_del_rcu(&v->vlist); }

int __vlan_vid_del(net_device *dev, net_bridge *br, u16 vid) {
  switchdev_obj_port_vlan v{};
  v.obj.orig_dev = dev;
  v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
  v.vid_begin = v.vid_end = vid;
  int err = switchdev_port_obj_del(dev, &v.obj);
  // -EOPNOTSUPP means that no switch hardware took the object, so the VID is in the device's
  // receive filter and is taken out there. Other errors go back to the caller.
  if (err == -EOPNOTSUPP) {
    vlan_vid_del(dev, br->vlan_proto, vid);
    return 0;
  }
  return err;
}

// The device takes the VID through switch hardware or its receive filter,
// so that tagged frames still arrive once the port leaves promiscuous mode.
int __vlan_vid_add(net_device *dev, net_bridge *br, u16 vid, u16 flags) {
  switchdev_obj_port_vlan v{};
  v.obj.orig_dev = dev;
  v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
  v.flags = flags;
  v.vid_begin = v.vid_end = vid;
  int err = switchdev_port_obj_add(dev, &v.obj);
  if (err == -EOPNOTSUPP)
    return vlan_vid_add(dev, br->vlan_proto, vid);
  return err;
}

void br_master_vlan_rcu_free(rcu_head *rcu) {
  net_bridge_vlan *v = container_of(rcu, net_bridge_vlan, rcu);
  WARN_ON(!br_vlan_is_master(v));
  // The counters belong to the master entry. Port entries merely point at them, which is why
  // nbp_vlan_rcu_free does not free any.
  kfree(v->stats);
  v->stats = nullptr;
  kfree(v);
}

void nbp_vlan_rcu_free(rcu_head *rcu) { kfree(container_of(rcu, net_bridge_vlan, rcu)); }

// The master entry of vid with one more reference, made when missing.
net_bridge_vlan *br_vlan_get_master(net_bridge *br, u16 vid) {
  net_bridge_vlan_group *vg = br_vlan_group(br);
  net_bridge_vlan *masterv = br_vlan_find(vg, vid);
  if (!masterv) {
    // Flags of 0 make a context entry: it is in the bridge's table, but the bridge is not a member
    // of the VLAN.
    if (br_vlan_add(br, vid, 0))
      return nullptr;
    masterv = br_vlan_find(vg, vid);
    if (WARN_ON(!masterv))
      return nullptr;
    // br_vlan_add leaves the count at 0 for such an entry, so the caller's reference is the first.
    masterv->refcnt = 1;
    return masterv;
  }
  masterv->refcnt++;
  return masterv;
}

// The count covers the bridge's own membership plus one for each port entry. With VID 10 on the
// bridge and two ports it is 3; br_vlan_delete brings it to 2 and the entry stays as context, and
// the two port deletions bring it to 0.
void br_vlan_put_master(net_bridge_vlan *masterv) {
  if (!br_vlan_is_master(masterv))
    return;
  net_bridge_vlan_group *vg = br_vlan_group(masterv->br);
  if (--masterv->refcnt == 0) {
    (void)rhashtable_remove_fast(&vg->vlan_hash, &masterv->vnode);
    __vlan_del_list(masterv);
    call_rcu(&masterv->rcu, br_master_vlan_rcu_free);
  }
}

// Puts a filled-in entry, of the bridge or of a port, into its group. The steps run from the
// device filter over the master entry and the local address to the hash table, and a failure
// undoes those already done. The entry itself stays the caller's to free on failure.
int __vlan_add(net_bridge_vlan *v, u16 flags) {
  net_bridge_vlan *masterv = nullptr;
  net_bridge_port *p = nullptr;
  net_bridge_vlan_group *vg;
  net_device *dev;
  net_bridge *br;
  bool brentry_made = false;  // step 2 made the bridge a member: undone on failure
  int err;
  if (br_vlan_is_master(v)) {
    br = v->br;
    dev = br->dev;
    vg = br_vlan_group(br);
  } else {
    p = v->port;
    br = p->br;
    dev = p->dev;
    vg = nbp_vlan_group(p);
  }
  if (p) {
    err = __vlan_vid_add(dev, br, v->vid, flags);
    if (err)
      return err;
    // A port VLAN asked with the master bit makes the bridge a member too.
    if (flags & BRIDGE_VLAN_INFO_MASTER) {
      net_bridge_vlan *brv = br_vlan_find(br_vlan_group(br), v->vid);
      // Read before br_vlan_add, which may set the membership flag on this very entry.
      bool was_member = brv && br_vlan_is_brentry(brv);
      err = br_vlan_add(br, v->vid, flags | BRIDGE_VLAN_INFO_BRENTRY);
      if (err)
        goto out_filt;
      brentry_made = !was_member;
    }
    masterv = br_vlan_get_master(br, v->vid);
    if (!masterv) {
      err = -ENOMEM;
      goto out_filt;
    }
    // The port's entry borrows the master's counters, so the traffic of one VLAN adds up over the
    // bridge and its ports. The reference just taken keeps them alive.
    v->brvlan = masterv;
    v->stats = masterv->stats;
  }
  // Only a usable entry gets the owner's address and counts.
  if (br_vlan_should_use(v)) {
    err = br_fdb_insert(br, p, dev->dev_addr, v->vid);
    if (err) {
      pr_err("%s: failed insert local address into bridge forwarding table\n", br->dev->name);
      goto out_filt;
    }
    // br_should_learn refuses to learn while this count is 0.
    vg->num_vlans++;
  }
  // The last step that can fail. Readers may find the entry from here on, so brvlan and stats have
  // to be set before it.
  err = rhashtable_lookup_insert_fast(&vg->vlan_hash, &v->vnode);
  if (err)
    goto out_fdb_insert;
  __vlan_add_list(v);
  __vlan_add_flags(v, flags);
  return 0;

// The flags of v have not changed since the address was inserted, so the test gives the same
// answer as it did there.
out_fdb_insert:
  if (br_vlan_should_use(v)) {
    br_fdb_find_delete_local(br, p, dev->dev_addr, v->vid);
    vg->num_vlans--;
  }
out_filt:
  if (p) {
    (void)__vlan_vid_del(dev, br, v->vid);
    if (masterv) {
      br_vlan_put_master(masterv);
      v->brvlan = nullptr;
      v->stats = nullptr;
    }
    // A membership the bridge had before this call is left in place.
    if (brentry_made)
      (void)br_vlan_delete(br, v->vid);
  }
  return err;
}

// Takes an entry out of its group and drops one reference on the master. For a port entry that is
// the port's reference; for a master entry it is the bridge's own, and the entry lives on while
// ports still use it.
int __vlan_del(net_bridge_vlan *v) {
  net_bridge_vlan *masterv = v;
  net_bridge_port *p = nullptr;
  net_bridge_vlan_group *vg;
  if (br_vlan_is_master(v)) {
    vg = br_vlan_group(v->br);
  } else {
    p = v->port;
    vg = nbp_vlan_group(v->port);
    masterv = v->brvlan;
  }
  __vlan_delete_pvid(vg, v->vid);
  if (p) {
    // The filter goes first because it can refuse; the entry then stays in the table and on the
    // list.
    int err = __vlan_vid_del(p->dev, p->br, v->vid);
    if (err)
      return err;
  }
  if (br_vlan_should_use(v)) {
    // For a master entry that ports still use, clearing this bit is what turns it back into mere
    // context.
    v->flags &= static_cast<u16>(~BRIDGE_VLAN_INFO_BRENTRY);
    vg->num_vlans--;
  }
  if (masterv != v) {
    br_vlan_tunnel_info_delete(vg, v);
    (void)rhashtable_remove_fast(&vg->vlan_hash, &v->vnode);
    __vlan_del_list(v);
    // Readers under RCU may still hold the entry, so it is freed after a grace period.
    call_rcu(&v->rcu, nbp_vlan_rcu_free);
  }
  br_vlan_put_master(masterv);
  return 0;
}

// Frees at once, so callers must first clear the group's pointer and wait for readers with
// synchronize_rcu. The list has to be empty by then.
void __vlan_group_free(net_bridge_vlan_group *vg) {
  WARN_ON(!list_empty(&vg->vlan_list));
  rhashtable_destroy(&vg->vlan_hash);
  vlan_tunnel_deinit(vg);
  kfree(vg);
}

void __vlan_flush(net_bridge_vlan_group *vg) {
  __vlan_delete_pvid(vg, vg->pvid);
  net_bridge_vlan *vlan, *tmp;
  // The safe form of the loop is needed because __vlan_del unlinks the entry it is given.
  list_for_each_entry_safe(vlan, tmp, &vg->vlan_list, vlist)(void) __vlan_del(vlan);
}

// Puts the out-of-band tag back into the frame behind the addresses; false
// when memory runs out (the packet is then freed).
bool br_vlan_reinsert_tag(skbuff *skb) {
  __be16 proto = skb->vlan_proto;
  u16 tci = skb_vlan_tag_get(skb);
  // On receive, data points behind the Ethernet header; this brings the header back into view so
  // that it can be edited.
  skb_push(skb, ETH_HLEN);
  if (skb_cow_head(skb, VLAN_HLEN)) {
    kfree_skb(skb);
    return false;
  }
  skb_push(skb, VLAN_HLEN);
  // The 12 address bytes move 4 bytes towards the front. That opens a gap at offset 12 for the
  // tag's protocol, with the tag value at 14, and the old type field ends up at 16.
  memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
  put_be16(ntohs(proto), skb->data + 2 * ETH_ALEN);
  put_be16(tci, skb->data + 2 * ETH_ALEN + 2);
  skb_reset_mac_header(skb);
  skb->protocol = proto;
  // The tag now sits in the frame; leaving it here too would send it twice.
  skb->vlan_tci = 0;
  skb_pull(skb, ETH_HLEN);
  skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  return true;
}

// *pskb may be replaced: taking the tag out of a shared frame works on a copy.
bool __allowed_ingress(const net_bridge *br, net_bridge_vlan_group *vg, skbuff **pskb, u16 *vid) {
  skbuff *skb = *pskb;
  BR_INPUT_SKB_CB(skb)->vlan_filtered = true;
  // A frame from a VLAN device on the bridge without tag offload carries its
  // tag in the frame.
  if (!skb_vlan_tag_present(skb) && skb->protocol == br->vlan_proto) [[unlikely]] {
    skb = skb_vlan_untag(skb);
    *pskb = skb;
    if (!skb)
      return false;
  }
  // Kept apart from the VID because a priority tag has VID 0 too, and its priority must survive
  // below.
  bool tagged;
  if (br_vlan_get_tag(skb, vid)) {
    if (skb->vlan_proto != br->vlan_proto) {
      // A tag of the other protocol is payload here: the frame is untagged.
      if (!br_vlan_reinsert_tag(skb))
        return false;
      *vid = 0;
      tagged = false;
    } else {
      tagged = true;
    }
  } else {
    tagged = false;
  }
  if (!*vid) {
    // Untagged and priority-tagged frames belong to the PVID.
    u16 pvid = br_get_pvid(vg);
    if (!pvid)
      goto drop;
    *vid = pvid;
    // An untagged frame gets a complete new tag, so the egress code can read its VLAN from the
    // packet.
    if (!tagged) {
      skb->vlan_proto = br->vlan_proto;
      skb->vlan_tci = static_cast<u16>(VLAN_TAG_PRESENT | pvid);
    } else {
      // The VID bits are known to be 0 here, so OR is enough: priority 5 is 0xa000 in the tag, and
      // PVID 10 adds 0x000a.
      skb->vlan_tci = static_cast<u16>(skb->vlan_tci | pvid);  // the priority bits stay
    }
    // With counters off there is no need to look up the PVID's entry.
    if (!br->vlan_stats_enabled)
      return true;
  }
  {
    net_bridge_vlan *v = br_vlan_find(vg, *vid);
    if (!v || !br_vlan_should_use(v))
      goto drop;
    if (br->vlan_stats_enabled) {
      v->stats->rx_bytes += skb->len;
      v->stats->rx_packets++;
    }
  }
  return true;
// A false result means the packet is gone, here or in the helpers above, and the caller must not
// touch it again.
drop:
  kfree_skb(skb);
  return false;
}

// True while vid is still the group's PVID, usable and sent untagged. A user who made the VLAN
// tagged or moved the PVID makes this false, and the callers then leave the VLAN alone.
bool vlan_default_pvid(net_bridge_vlan_group *vg, u16 vid) {
  if (!vg || vid != vg->pvid)
    return false;
  net_bridge_vlan *v = br_vlan_find(vg, vid);
  return v && br_vlan_should_use(v) && (v->flags & BRIDGE_VLAN_INFO_UNTAGGED);
}

void br_vlan_disable_default_pvid(net_bridge *br) {
  u16 pvid = br->default_pvid;
  if (vlan_default_pvid(br_vlan_group(br), pvid))
    (void)br_vlan_delete(br, pvid);
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (vlan_default_pvid(nbp_vlan_group(p), pvid))
      (void)nbp_vlan_delete(p, pvid);
  }
  br->default_pvid = 0;
}

void recalculate_group_addr(net_bridge *br) {
  // An address marked as set is kept whatever the protocol.
  if (br->group_addr_set)
    return;
  bh_guard lock;  // the bridge lock
  if (!br->vlan_enabled || br->vlan_proto == htons(ETH_P_8021Q))
    br->group_addr[5] = 0x00;  // the bridge group address
  else
    br->group_addr[5] = 0x08;  // the provider bridge group address
}

}  // namespace

net_bridge_vlan *br_vlan_find(net_bridge_vlan_group *vg, u16 vid) {
  if (!vg)
    return nullptr;
  return static_cast<net_bridge_vlan *>(rhashtable_lookup_fast(&vg->vlan_hash, &vid));
}

// Returns the packet ready to send, or null once it has been freed. A packet not marked by the
// ingress check passes unchanged.
skbuff *br_handle_vlan(net_bridge *br, const net_bridge_port *p, net_bridge_vlan_group *vg, skbuff *skb) {
  if (!BR_INPUT_SKB_CB(skb)->vlan_filtered)
    return skb;
  u16 vid;
  (void)br_vlan_get_tag(skb, &vid);
  net_bridge_vlan *v = br_vlan_find(vg, vid);
  if (!v || !br_vlan_should_use(v)) {
    // Only a capture on the bridge device sees VLANs the bridge lacks.
    if ((br->dev->flags & IFF_PROMISC) && skb->dev == br->dev)
      return skb;
    kfree_skb(skb);
    return nullptr;
  }
  if (br->vlan_stats_enabled) {
    v->stats->tx_bytes += skb->len;
    v->stats->tx_packets++;
  }
  // Clearing the out-of-band tag is enough to send the frame untagged; no packet data is moved.
  if (v->flags & BRIDGE_VLAN_INFO_UNTAGGED)
    skb->vlan_tci = 0;
  if (p && (p->flags & BR_VLAN_TUNNEL) && br_handle_egress_vlan_tunnel(skb, v)) {
    kfree_skb(skb);
    return nullptr;
  }
  return skb;
}

bool br_allowed_ingress(const net_bridge *br, net_bridge_vlan_group *vg, skbuff **pskb, u16 *vid) {
  // The mark travels with the packet, so egress follows the filter setting that held on arrival,
  // even if filtering is switched while the packet is on its way.
  if (!br->vlan_enabled) {
    BR_INPUT_SKB_CB(*pskb)->vlan_filtered = false;
    return true;
  }
  return __allowed_ingress(br, vg, pskb, vid);
}

// Merely answers the question; unlike br_handle_vlan it neither changes nor frees the packet.
bool br_allowed_egress(net_bridge_vlan_group *vg, const skbuff *skb) {
  if (!BR_INPUT_SKB_CB(skb)->vlan_filtered)
    return true;
  u16 vid;
  (void)br_vlan_get_tag(skb, &vid);
  net_bridge_vlan *v = br_vlan_find(vg, vid);
  return v && br_vlan_should_use(v);
}

// Tells whether to learn the sender, and in which VLAN. With filtering off, *vid is not written,
// so the caller must have given it a value.
bool br_should_learn(net_bridge_port *p, skbuff *skb, u16 *vid) {
  net_bridge *br = p->br;
  if (!br->vlan_enabled)
    return true;
  net_bridge_vlan_group *vg = nbp_vlan_group_rcu(p);
  if (!vg || !vg->num_vlans)
    return false;
  // A tag of the other protocol counts as no tag, as on ingress, so the address is learned under
  // the PVID.
  if (br_vlan_get_tag(skb, vid) && skb->vlan_proto != br->vlan_proto)
    *vid = 0;
  if (!*vid) {
    *vid = br_get_pvid(vg);
    return *vid != 0;
  }
  return br_vlan_find(vg, *vid) != nullptr;
}

// Adds a VLAN to the bridge or updates its flags. The BRENTRY bit asks for real membership;
// without it a new entry is just context for ports.
int br_vlan_add(net_bridge *br, u16 vid, u16 flags) {
  ASSERT_RTNL();
  net_bridge_vlan_group *vg = br_vlan_group(br);
  net_bridge_vlan *vlan = br_vlan_find(vg, vid);
  if (vlan) {
    if (!br_vlan_is_brentry(vlan)) {
      // Kept only as the context of port entries: a request must make it real.
      if (!(flags & BRIDGE_VLAN_INFO_BRENTRY))
        return -EINVAL;
      int ret = br_fdb_insert(br, nullptr, br->dev->dev_addr, vlan->vid);
      if (ret) {
        pr_err("%s: failed insert local address into bridge forwarding table\n", br->dev->name);
        return ret;
      }
      // The entry lived on port references alone until now; the bridge's membership holds one of
      // its own, which br_vlan_delete gives back.
      vlan->refcnt++;
      vlan->flags |= BRIDGE_VLAN_INFO_BRENTRY;
      vg->num_vlans++;
    }
    __vlan_add_flags(vlan, flags);
    return 0;
  }
  vlan = static_cast<net_bridge_vlan *>(kzalloc(sizeof(*vlan), GFP_KERNEL));
  if (!vlan)
    return -ENOMEM;
  vlan->stats = static_cast<br_vlan_stats *>(kzalloc(sizeof(br_vlan_stats), GFP_KERNEL));
  if (!vlan->stats) {
    kfree(vlan);
    return -ENOMEM;
  }
  vlan->vid = vid;
  // The PVID is kept in the group, not in the entry. __vlan_add therefore gets the full flags and
  // records it there.
  vlan->flags = static_cast<u16>((flags | BRIDGE_VLAN_INFO_MASTER) & ~BRIDGE_VLAN_INFO_PVID);
  vlan->br = br;
  if (flags & BRIDGE_VLAN_INFO_BRENTRY)
    vlan->refcnt = 1;
  int ret = __vlan_add(vlan, flags);
  if (ret) {
    // A failed __vlan_add has not put the entry in the table, so no reader can hold it and a plain
    // kfree will do.
    kfree(vlan->stats);
    kfree(vlan);
  }
  return ret;
}

int br_vlan_delete(net_bridge *br, u16 vid) {
  ASSERT_RTNL();
  net_bridge_vlan_group *vg = br_vlan_group(br);
  net_bridge_vlan *v = br_vlan_find(vg, vid);
  // An entry kept just for ports is not a VLAN of the bridge, so deleting it gives -ENOENT.
  if (!v || !br_vlan_is_brentry(v))
    return -ENOENT;
  br_fdb_find_delete_local(br, nullptr, br->dev->dev_addr, vid);
  br_fdb_delete_by_port(br, nullptr, vid, 0);
  br_vlan_tunnel_info_delete(vg, v);
  return __vlan_del(v);
}

void br_vlan_flush(net_bridge *br) {
  ASSERT_RTNL();
  // The local entries of the default PVID go first, or a failed bridge
  // start-up would leak them.
  br_fdb_delete_by_port(br, nullptr, 0, 1);
  net_bridge_vlan_group *vg = br_vlan_group(br);
  if (!vg)
    return;
  // The order matters: empty the group, unpublish it, wait for readers that still hold the
  // pointer, then free it.
  __vlan_flush(vg);
  RCU_INIT_POINTER(br->vlgrp, nullptr);
  synchronize_rcu();
  __vlan_group_free(vg);
}

// Reads group_addr[5], so it must run after recalculate_group_addr. With 0x08 there, 1u << 8 takes
// bit 0x100 out of the mask.
void br_recalculate_fwd_mask(net_bridge *br) {
  if (!br->vlan_enabled || br->vlan_proto == htons(ETH_P_8021Q))
    br->group_fwd_mask_required = 0;
  else
    br->group_fwd_mask_required = static_cast<u16>(BR_GROUPFWD_8021AD & ~(1u << br->group_addr[5]));
}

int __br_vlan_filter_toggle(net_bridge *br, unsigned long val) {
  if (br->vlan_enabled == val)
    return 0;
  switchdev_attr attr{};
  attr.orig_dev = br->dev;
  attr.id = SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING;
  attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP;
  attr.u.vlan_filtering = val != 0;
  // Hardware is asked before anything changes here, so a refusal leaves the bridge as it was.
  // Absence of such hardware is no error.
  int err = switchdev_port_attr_set(br->dev, &attr);
  if (err && err != -EOPNOTSUPP)
    return err;
  br->vlan_enabled = static_cast<u8>(val);
  br_manage_promisc(br);
  recalculate_group_addr(br);
  br_recalculate_fwd_mask(br);
  return 0;
}

int br_vlan_filter_toggle(net_bridge *br, unsigned long val) { return __br_vlan_filter_toggle(br, val); }

// dev must be a bridge device; this is not checked.
bool br_vlan_enabled(const net_device *dev) { return netdev_bridge(dev)->vlan_enabled; }

int __br_vlan_set_proto(net_bridge *br, __be16 proto) {
  if (br->vlan_proto == proto)
    return 0;
  net_bridge_port *p;
  net_bridge_vlan *vlan;
  int err = 0;
  // The new protocol's VIDs enter the device filters first.
  list_for_each_entry(p, &br->port_list, list) {
    net_bridge_vlan_group *vg = nbp_vlan_group(p);
    list_for_each_entry(vlan, &vg->vlan_list, vlist) {
      err = vlan_vid_add(p->dev, proto, vlan->vid);
      if (err)
        goto err_filt;
    }
  }
  {
    // Both protocols' VIDs are in the filters at this point, so tagged frames get through during
    // the switch. The old ones are removed once the new protocol is in force.
    __be16 oldproto = br->vlan_proto;
    br->vlan_proto = proto;
    recalculate_group_addr(br);
    br_recalculate_fwd_mask(br);
    list_for_each_entry(p, &br->port_list, list) {
      net_bridge_vlan_group *vg = nbp_vlan_group(p);
      list_for_each_entry(vlan, &vg->vlan_list, vlist) vlan_vid_del(p->dev, oldproto, vlan->vid);
    }
  }
  return 0;
// p and vlan still stand where the add failed. If the third VID of the second port failed, the
// first loop removes that port's second and first VIDs, and the next loop clears the first port
// completely.
err_filt:
  {
    net_bridge_vlan_group *vg = nbp_vlan_group(p);
    for (vlan = list_prev_entry(vlan, vlist); &vlan->vlist != &vg->vlan_list; vlan = list_prev_entry(vlan, vlist))
      vlan_vid_del(p->dev, proto, vlan->vid);
  }
  for (p = list_prev_entry(p, list); &p->list != &br->port_list; p = list_prev_entry(p, list)) {
    net_bridge_vlan_group *vg = nbp_vlan_group(p);
    list_for_each_entry(vlan, &vg->vlan_list, vlist) vlan_vid_del(p->dev, proto, vlan->vid);
  }
  return err;
}

int br_vlan_set_proto(net_bridge *br, unsigned long val) {
  if (val != ETH_P_8021Q && val != ETH_P_8021AD)
    return -EPROTONOSUPPORT;
  return __br_vlan_set_proto(br, htons(static_cast<u16>(val)));
}

int br_vlan_set_stats(net_bridge *br, unsigned long val) {
  if (val > 1)
    return -EINVAL;
  br->vlan_stats_enabled = static_cast<u8>(val);
  return 0;
}

// Moves the bridge and its ports from the old default PVID to the new one, or takes the old one
// away when pvid is 0. A failure part of the way puts back the members already moved.
int __br_vlan_set_default_pvid(net_bridge *br, u16 pvid) {
  if (!pvid) {
    br_vlan_disable_default_pvid(br);
    return 0;
  }
  // A bitmap of the members moved so far: bit 0 stands for the bridge, the others for port
  // numbers.
  auto *changed = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(BR_MAX_PORTS), sizeof(unsigned long), GFP_KERNEL));
  if (!changed)
    return -ENOMEM;
  u16 old_pvid = br->default_pvid;
  int err = 0;
  net_bridge_port *p;
  // Only where the old default is still as it was made: the user's own
  // settings stay.
  net_bridge_vlan_group *vg = br_vlan_group(br);
  const net_bridge_vlan *pvent = br_vlan_find(vg, pvid);
  // If the user made old default 1 tagged on the bridge, the bridge is passed over, while ports
  // are still judged one by one.
  if ((!old_pvid || vlan_default_pvid(vg, old_pvid)) && (!pvent || !br_vlan_should_use(pvent))) {
    // The new VLAN is added before the old one is deleted. Going from 1 to 5, the add sets the
    // PVID to 5, and deleting 1 then leaves it alone because it no longer matches.
    err = br_vlan_add(br, pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY);
    if (err)
      goto out;
    (void)br_vlan_delete(br, old_pvid);
    __set_bit(0, changed);
  }
  list_for_each_entry(p, &br->port_list, list) {
    vg = nbp_vlan_group(p);
    // A port that already has the new VID keeps its own settings for it.
    if ((old_pvid && !vlan_default_pvid(vg, old_pvid)) || br_vlan_find(vg, pvid))
      continue;
    err = nbp_vlan_add(p, pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED);
    if (err)
      goto err_port;
    (void)nbp_vlan_delete(p, old_pvid);
    __set_bit(p->port_no, changed);
  }
  // Stored once the bridge and all ports are through, so after a failure the old default is still
  // on record.
  br->default_pvid = pvid;
out:
  kfree(changed);
  return err;
err_port:
  // Starts at the port before the failed one and skips those that were passed over.
  for (p = list_prev_entry(p, list); &p->list != &br->port_list; p = list_prev_entry(p, list)) {
    if (!test_bit(p->port_no, changed))
      continue;
    if (old_pvid)
      (void)nbp_vlan_add(p, old_pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED);
    (void)nbp_vlan_delete(p, pvid);
  }
  if (test_bit(0, changed)) {
    if (old_pvid)
      (void)br_vlan_add(br, old_pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY);
    (void)br_vlan_delete(br, pvid);
  }
  goto out;
}

int br_vlan_set_default_pvid(net_bridge *br, unsigned long val) {
  // Tested before the narrowing to u16, or 65537 would pass as 1. The range is 0 to 4094, where 0
  // means no default PVID.
  if (val >= VLAN_VID_MASK)
    return -EINVAL;
  u16 pvid = static_cast<u16>(val);
  if (pvid == br->default_pvid)
    return 0;
  if (br->vlan_enabled) {
    // Static, so the hint is logged once for the whole system and not once for each bridge.
    static bool told;
    if (!told) {
      told = true;
      pr_info("Please disable vlan filtering to change default_pvid\n");
    }
    return -EPERM;
  }
  return __br_vlan_set_default_pvid(br, pvid);
}

// Gives the bridge its group with VLAN 1 as untagged PVID. The error labels undo the steps in
// reverse order.
int br_vlan_init(net_bridge *br) {
  auto *vg = static_cast<net_bridge_vlan_group *>(kzalloc(sizeof(net_bridge_vlan_group), GFP_KERNEL));
  if (!vg)
    return -ENOMEM;
  int ret = rhashtable_init(&vg->vlan_hash, &br_vlan_rht_params);
  if (ret)
    goto err_rhtbl;
  ret = vlan_tunnel_init(vg);
  if (ret)
    goto err_tunnel_init;
  INIT_LIST_HEAD(&vg->vlan_list);
  br->vlan_proto = htons(ETH_P_8021Q);
  br->default_pvid = 1;
  // Must come before br_vlan_add, which finds the group through the bridge.
  rcu_assign_pointer(br->vlgrp, vg);
  ret = br_vlan_add(br, 1, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY);
  if (ret)
    goto err_vlan_add;
  return 0;
err_vlan_add:
  // The group was published: take it back before it goes.
  RCU_INIT_POINTER(br->vlgrp, nullptr);
  synchronize_rcu();
  vlan_tunnel_deinit(vg);
err_tunnel_init:
  rhashtable_destroy(&vg->vlan_hash);
err_rhtbl:
  kfree(vg);
  return ret;
}

// Gives a port its group, tells its hardware the bridge's filter setting and joins the bridge's
// default PVID. With a default of 0 the port starts without VLANs.
int nbp_vlan_init(net_bridge_port *p) {
  auto *vg = static_cast<net_bridge_vlan_group *>(kzalloc(sizeof(net_bridge_vlan_group), GFP_KERNEL));
  if (!vg)
    return -ENOMEM;
  switchdev_attr attr{};
  attr.orig_dev = p->br->dev;
  attr.id = SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING;
  attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP;
  attr.u.vlan_filtering = p->br->vlan_enabled;
  // Runs before the tables are made, so a refusal has just the group's memory to give back.
  int ret = switchdev_port_attr_set(p->dev, &attr);
  if (ret && ret != -EOPNOTSUPP)
    goto err_free;
  ret = rhashtable_init(&vg->vlan_hash, &br_vlan_rht_params);
  if (ret)
    goto err_free;
  ret = vlan_tunnel_init(vg);
  if (ret)
    goto err_tunnel_init;
  INIT_LIST_HEAD(&vg->vlan_list);
  rcu_assign_pointer(p->vlgrp, vg);
  if (p->br->default_pvid) {
    ret = nbp_vlan_add(p, p->br->default_pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED);
    if (ret)
      goto err_vlan_add;
  }
  return 0;
err_vlan_add:
  RCU_INIT_POINTER(p->vlgrp, nullptr);
  synchronize_rcu();
  vlan_tunnel_deinit(vg);
err_tunnel_init:
  rhashtable_destroy(&vg->vlan_hash);
err_free:
  kfree(vg);
  return ret;
}

// Adds a VLAN to a port, or changes its flags if the port already has it.
int nbp_vlan_add(net_bridge_port *port, u16 vid, u16 flags) {
  ASSERT_RTNL();
  net_bridge_vlan *vlan = br_vlan_find(nbp_vlan_group(port), vid);
  if (vlan) {
    // The flags go to the hardware again.
    switchdev_obj_port_vlan v{};
    v.obj.orig_dev = port->dev;
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    v.flags = flags;
    v.vid_begin = v.vid_end = vid;
    int ret = switchdev_port_obj_add(port->dev, &v.obj);
    // The stored flags are left unchanged when the hardware refuses, so both stay in step.
    if (ret && ret != -EOPNOTSUPP)
      return ret;
    __vlan_add_flags(vlan, flags);
    return 0;
  }
  vlan = static_cast<net_bridge_vlan *>(kzalloc(sizeof(*vlan), GFP_KERNEL));
  if (!vlan)
    return -ENOMEM;
  vlan->vid = vid;
  vlan->port = port;
  int ret = __vlan_add(vlan, flags);
  if (ret)
    kfree(vlan);
  return ret;
}

int nbp_vlan_delete(net_bridge_port *port, u16 vid) {
  ASSERT_RTNL();
  net_bridge_vlan *v = br_vlan_find(nbp_vlan_group(port), vid);
  if (!v)
    return -ENOENT;
  // Forwarding entries of this port and VID go before the VLAN itself.
  br_fdb_find_delete_local(port->br, port, port->dev->dev_addr, vid);
  br_fdb_delete_by_port(port->br, port, vid, 0);
  return __vlan_del(v);
}

void nbp_vlan_flush(net_bridge_port *port) {
  ASSERT_RTNL();
  net_bridge_vlan_group *vg = nbp_vlan_group(port);
  // A port without a group has nothing to flush, so a second call does no harm.
  if (!vg)
    return;
  __vlan_flush(vg);
  RCU_INIT_POINTER(port->vlgrp, nullptr);
  synchronize_rcu();
  __vlan_group_free(vg);
}

// For a port's entry this gives the totals of the VLAN over the whole bridge, since the counters
// are the master's.
void br_vlan_get_stats(const net_bridge_vlan *v, br_vlan_stats *stats) {
  *stats = {};
  irq_save_guard irq;  // 64-bit counters read whole on the 32-bit processor
  stats->rx_bytes += v->stats->rx_bytes;
  stats->rx_packets += v->stats->rx_packets;
  stats->tx_bytes += v->stats->tx_bytes;
  stats->tx_packets += v->stats->tx_packets;
}

}  // namespace zavik
