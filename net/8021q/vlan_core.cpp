// The VLAN half the network core needs whether or not VLAN devices exist:
// receive steering of tagged frames to their VLAN device, the lookups over
// stacked devices, the VID filter references of a real device (also used by
// the bridge) and the GRO handlers of the two tag protocols.
#include <net/checksum.h>
#include <zavik/etherdevice.h>
#include <zavik/if_vlan.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>

#undef RTNL_SRC
// Steers a frame tagged out of band to the VLAN device stacked on its real device, and counts
// references on the VIDs that device accepts. Both rest on the real device's vlan_info. The first
// vlan_vid_add publishes that record, and the vlan_vid_del that drops the last VID withdraws it
// and frees it, with the group arrays, after an RCU grace period. Writers hold RTNL, while receive
// and the stacked lookup read under RCU. The GRO handlers do not use the record: they step over a
// tag and hand the frame to the inner protocol's handler.
#define RTNL_SRC "net/8021q/vlan_core"

namespace zavik {

int vlan_proto_idx(__be16 proto) {
  if (proto == htons(ETH_P_8021Q))
    return 0;
  if (proto == htons(ETH_P_8021AD))
    return 1;
  return -1;
}

// The quotient picks a block of pointers and the remainder a slot in it. A block that was not
// allocated reads as no device. The indices are not checked here, so the caller must have done it.
net_device *__vlan_group_get_device(vlan_group *vg, unsigned int pidx, u16 vlan_id) {
  net_device **array = vg->vlan_devices_arrays[pidx][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
  return array ? array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] : nullptr;
}

net_device *vlan_group_get_device(vlan_group *vg, __be16 vlan_proto, u16 vlan_id) {
  int pidx = vlan_proto_idx(vlan_proto);
  // The -1 must be caught before the cast, which would turn it into a huge index.
  if (pidx < 0 || vlan_id >= VLAN_N_VID)
    return nullptr;
  return __vlan_group_get_device(vg, static_cast<unsigned int>(pidx), vlan_id);
}

// True means the frame now belongs to the VLAN device. False has two meanings, told apart by
// *skbp: if it is still set, no VLAN device matched and the frame is unchanged; if it is null, the
// frame is gone and the caller must not touch it.
bool vlan_do_receive(skbuff **skbp) {
  skbuff *skb = *skbp;
  __be16 vlan_proto = skb->vlan_proto;
  u16 vlan_id = skb->vlan_tci & VLAN_VID_MASK;
  vlan_info *vi = rcu_dereference(skb->dev->vlan_info);
  net_device *vlan_dev = vi ? vlan_group_get_device(&vi->grp, vlan_proto, vlan_id) : nullptr;
  if (!vlan_dev)
    return false;
  skb = *skbp = skb_share_check(skb, GFP_ATOMIC);
  if (!skb)
    return false;
  if (!(vlan_dev->flags & IFF_UP)) {
    kfree_skb(skb);
    *skbp = nullptr;
    return false;
  }
  skb->dev = vlan_dev;
  // The packet type was judged against the real device's address; a VLAN device with its own
  // address has to claim its frames here.
  if (skb->pkt_type == PACKET_OTHERHOST && ether_addr_equal(eth_hdr(skb)->h_dest, vlan_dev->dev_addr))
    skb->pkt_type = PACKET_HOST;

  vlan_dev_priv *vlan = vlan_dev_priv_of(vlan_dev);
  if (!(vlan->flags & VLAN_FLAG_REORDER_HDR) && !(vlan_dev->priv_flags & IFF_BRIDGE_PORT)) {
    // The tag goes back into the frame behind the addresses, as received.
    unsigned int offset = static_cast<unsigned int>(skb->data - skb_mac_header(skb));
    unsigned int mac_len = skb->mac_len;
    skb_push(skb, offset);
    if (skb_cow_head(skb, VLAN_HLEN)) {
      kfree_skb(skb);
      *skbp = nullptr;
      return false;
    }
    // With a 14-byte header, the 12 address bytes move down by 4, the tag protocol goes to bytes
    // 12-13 and the tag control to 14-15, and the old type stays where it was, now at 16-17.
    skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, mac_len - 2);
    skb->mac_header = static_cast<u16>(skb->mac_header - VLAN_HLEN);
    put_be16(ntohs(vlan_proto), skb->data + mac_len - 2);
    put_be16(skb->vlan_tci & ~VLAN_CFI_MASK, skb->data + mac_len);
    // Pulling the 4 extra bytes brings data back to the payload byte it started from; mac_len
    // grows with the tag, from 14 to 18 in that example.
    skb_pull(skb, offset + VLAN_HLEN);
    skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  }

  skb->priority = vlan->ingress_priority_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 7];
  skb->vlan_tci = 0;

  vlan_pcpu_stats *stats = this_cpu_ptr(vlan->pcpu_stats);
  write_seqcount_begin(&stats->syncp);
  stats->rx_packets++;
  stats->rx_bytes += skb->len;
  if (skb->pkt_type == PACKET_MULTICAST)
    stats->rx_multicast++;
  write_seqcount_end(&stats->syncp);
  return true;
}

// A port of a bond or similar master may have no vlan_info of its own, so the walk climbs to its
// master. The first device with a record decides: if the VID is missing there, the result is null
// and no higher device is asked.
net_device *__vlan_find_dev_deep_rcu(net_device *dev, __be16 vlan_proto, u16 vlan_id) {
  for (net_device *d = dev; d; d = netdev_master_upper_dev_get_rcu(d)) {
    vlan_info *vi = rcu_dereference(d->vlan_info);
    if (vi)
      return vlan_group_get_device(&vi->grp, vlan_proto, vlan_id);
  }
  return nullptr;
}

net_device *vlan_dev_real_dev(const net_device *dev) {
  net_device *ret = vlan_dev_priv_of(dev)->real_dev;
  while (is_vlan_dev(ret))
    ret = vlan_dev_priv_of(ret)->real_dev;
  return ret;
}

u16 vlan_dev_vlan_id(const net_device *dev) { return vlan_dev_priv_of(dev)->vlan_id; }
__be16 vlan_dev_vlan_proto(const net_device *dev) { return vlan_dev_priv_of(dev)->vlan_proto; }

bool vlan_uses_dev(const net_device *dev) {
  ASSERT_RTNL();
  vlan_info *vi = dev->vlan_info;
  return vi && vi->grp.nr_vlan_devs;
}

// ---- VID filter references ------------------------------------------------------------

namespace {

bool vlan_hw_filter_capable(const net_device *dev, __be16 proto) {
  if (proto == htons(ETH_P_8021Q) && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
    return true;
  if (proto == htons(ETH_P_8021AD) && (dev->features & NETIF_F_HW_VLAN_STAG_FILTER))
    return true;
  return false;
}

vlan_vid_info *vlan_vid_info_get(vlan_info *vi, __be16 proto, u16 vid) {
  vlan_vid_info *v;
  list_for_each_entry(v, &vi->vid_list, list) {
    if (v->proto == proto && v->vid == vid)
      return v;
  }
  return nullptr;
}

vlan_info *vlan_info_alloc(net_device *dev) {
  auto *vi = static_cast<vlan_info *>(kzalloc(sizeof(vlan_info), GFP_KERNEL));
  if (!vi)
    return nullptr;
  vi->real_dev = dev;
  INIT_LIST_HEAD(&vi->vid_list);
  return vi;
}

// Runs once readers that still saw the old pointer are done. Blocks that were not allocated are
// null, which kfree accepts.
void vlan_info_rcu_free(rcu_head *rcu) {
  vlan_info *vi = container_of(rcu, vlan_info, rcu);
  for (auto &per_proto : vi->grp.vlan_devices_arrays)
    for (net_device **array : per_proto)
      kfree(array);
  kfree(vi);
}

int vlan_add_rx_filter_info(net_device *dev, __be16 proto, u16 vid) {
  if (!vlan_hw_filter_capable(dev, proto))
    return 0;
  if (!netif_device_present(dev) || !netif_running(dev))
    return -ENODEV;
  return dev->netdev_ops->ndo_vlan_rx_add_vid(dev, proto, vid);
}

int vlan_kill_rx_filter_info(net_device *dev, __be16 proto, u16 vid) {
  if (!vlan_hw_filter_capable(dev, proto))
    return 0;
  if (!netif_device_present(dev))
    return 0;
  return dev->netdev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid);
}

}  // namespace

// Takes one reference on a VID. The hardware filter is set on the first reference, and later ones
// just raise the count, so two adds need two vlan_vid_del calls before the filter entry goes.
int vlan_vid_add(net_device *dev, __be16 proto, u16 vid) {
  ASSERT_RTNL();
  vlan_info *vi = dev->vlan_info;
  bool vi_new = false;
  if (!vi) {
    vi = vlan_info_alloc(dev);
    if (!vi)
      return -ENOMEM;
    vi_new = true;
  }
  int err = 0;
  if (vlan_vid_info *v = vlan_vid_info_get(vi, proto, vid)) {
    v->refcount++;
  } else {
    auto *nv = static_cast<vlan_vid_info *>(kzalloc(sizeof(vlan_vid_info), GFP_KERNEL));
    if (!nv) {
      err = -ENOMEM;
    } else {
      nv->proto = proto;
      nv->vid = vid;
      err = vlan_add_rx_filter_info(dev, proto, vid);
      if (err) {
        kfree(nv);
      } else {
        list_add(&nv->list, &vi->vid_list);
        vi->nr_vids++;
        nv->refcount = 1;
      }
    }
  }
  if (err) {
    // A new record has not been published yet, so no reader can hold it and it needs no grace
    // period.
    if (vi_new)
      kfree(vi);
    return err;
  }
  if (vi_new)
    rcu_assign_pointer(dev->vlan_info, vi);
  return 0;
}

void vlan_vid_del(net_device *dev, __be16 proto, u16 vid) {
  ASSERT_RTNL();
  vlan_info *vi = dev->vlan_info;
  if (!vi)
    return;
  vlan_vid_info *v = vlan_vid_info_get(vi, proto, vid);
  if (!v)
    return;
  if (--v->refcount)
    return;
  if (vlan_kill_rx_filter_info(dev, proto, vid))
    pr_warn("failed to kill vid %04x/%d for device %s\n", ntohs(proto), vid, dev->name);
  list_del(&v->list);
  kfree(v);
  if (--vi->nr_vids == 0) {
    // The pointer is cleared before the free is queued, so new readers find null while old ones
    // finish.
    RCU_INIT_POINTER(dev->vlan_info, nullptr);
    call_rcu(&vi->rcu, vlan_info_rcu_free);
  }
}

// Gives dev one reference for each VID on by_dev, whatever its count there. It is all or nothing:
// a failure takes back what this call added.
int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev) {
  ASSERT_RTNL();
  vlan_info *vi = by_dev->vlan_info;
  if (!vi)
    return 0;
  vlan_vid_info *v;
  list_for_each_entry(v, &vi->vid_list, list) {
    int err = vlan_vid_add(dev, v->proto, v->vid);
    if (err) {
      // Undo the ones added before, newest first.
      for (v = list_prev_entry(v, list); !list_entry_is_head(v, &vi->vid_list, list); v = list_prev_entry(v, list))
        vlan_vid_del(dev, v->proto, v->vid);
      return err;
    }
  }
  return 0;
}

void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev) {
  ASSERT_RTNL();
  vlan_info *vi = by_dev->vlan_info;
  if (!vi)
    return;
  vlan_vid_info *v;
  // The plain list walk holds up because the deletions hit dev's list and not the one being
  // walked; the two devices must therefore differ.
  list_for_each_entry(v, &vi->vid_list, list) vlan_vid_del(dev, v->proto, v->vid);
}

// ---- GRO over a tag ---------------------------------------------------------------------

namespace {

skbuff **vlan_gro_receive(skbuff **head, skbuff *skb) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  unsigned int off = static_cast<unsigned int>(cb->data_offset);
  unsigned int hlen = off + VLAN_HLEN;
  const unsigned char *vhdr;
  // The tag is read straight from the first fragment if it lies there in full. Otherwise the
  // shortcut is dropped for later handlers too, and the bytes are pulled into the linear area.
  if (cb->frag0 && cb->frag0_len >= hlen) {
    vhdr = static_cast<const unsigned char *>(cb->frag0) + off;
  } else {
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    if (!pskb_may_pull(skb, hlen)) {
      cb->flush = 1;
      return nullptr;
    }
    vhdr = skb->data + off;
  }
  __be16 type = htons(get_be16(vhdr + 2));
  packet_offload *ptype = gro_find_receive_by_type(type);
  if (!ptype) {
    cb->flush = 1;
    return nullptr;
  }
  for (skbuff *p = *head; p; p = p->next) {
    if (!NAPI_GRO_CB(p)->same_flow)
      continue;
    // The four bytes compared hold priority, VID and inner type, so a difference in one of them
    // keeps the packets apart.
    if (memcmp(p->data + off, vhdr, VLAN_HLEN))
      NAPI_GRO_CB(p)->same_flow = 0;
  }
  cb->data_offset += VLAN_HLEN;
  if (cb->csum_valid)
    cb->csum = csum_sub(cb->csum, csum_partial(vhdr, VLAN_HLEN, 0));
  // A stacked tag leads back into this function through ptype; the counter bounds that recursion.
  if (++cb->recursion_counter == GRO_RECURSION_LIMIT) {
    cb->flush = 1;
    return nullptr;
  }
  return ptype->gro_receive(head, skb);
}

// nhoff is the offset of the tag control, so the inner type lies 2 bytes on and the inner header
// 4.
int vlan_gro_complete(skbuff *skb, int nhoff) {
  __be16 type = htons(get_be16(skb->data + nhoff + 2));
  packet_offload *ptype = gro_find_complete_by_type(type);
  if (!ptype)
    return -ENOENT;
  return ptype->gro_complete(skb, nhoff + VLAN_HLEN);
}

}  // namespace

packet_offload vlan_packet_offloads[2] = {
    {.type = htons(ETH_P_8021Q),
     .priority = 10,
     .gso_segment = nullptr,
     .gro_receive = vlan_gro_receive,
     .gro_complete = vlan_gro_complete,
     .list = {}},
    {.type = htons(ETH_P_8021AD),
     .priority = 10,
     .gso_segment = nullptr,
     .gro_receive = vlan_gro_receive,
     .gro_complete = vlan_gro_complete,
     .list = {}},
};

}  // namespace zavik
