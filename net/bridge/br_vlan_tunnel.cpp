// VLANs mapped to tunnel keys on ports that face a metadata tunnel device:
// an untagged frame arriving with a mapped key enters the key's VLAN, and a
// frame leaving in a mapped VLAN loses its tag and carries the key instead.
#include "br_private.h"

#include <net/dst.h>
#include <net/ip.h>
#include <net/ip_tunnels.h>
#include <zavik/errno.h>
#include <zavik/if_vlan.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Tunnel flags and modes of the metadata the egress path attaches.
constexpr u16 TUNNEL_KEY = 0x4;
constexpr u8 IP_TUNNEL_INFO_BRIDGE = 0x04;

u64 key_to_tunnel_id(u32 key) { return static_cast<u64>(key); }  // big-endian: the key in the low half

metadata_dst *br_tunnel_metadata(u64 tunnel_id) {
  metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_ATOMIC);
  if (!md)
    return nullptr;
  ip_tunnel_info &info = md->u.tun_info;
  info.mode = IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE;
  info.key.tun_flags = TUNNEL_KEY;
  info.key.tun_id = tunnel_id;
  return md;
}

void unmap(net_bridge_vlan_group *vg, net_bridge_vlan *v) {
  (void)rhashtable_remove_fast(&vg->tunnel_hash, &v->tnode);
  v->tinfo.tunnel_id = 0;
  if (v->tinfo.tunnel_dst) {
    dst_release(&static_cast<metadata_dst *>(v->tinfo.tunnel_dst)->dst);
    v->tinfo.tunnel_dst = nullptr;
  }
}

}  // namespace

void br_vlan_tunnel_info_delete(net_bridge_vlan_group *vg, net_bridge_vlan *vlan) {
  if (vlan->tinfo.tunnel_dst)
    unmap(vg, vlan);
}

int nbp_vlan_tunnel_info_add(net_bridge_port *port, u16 vid, u32 tun_id) {
  ASSERT_RTNL();
  net_bridge_vlan_group *vg = nbp_vlan_group(port);
  net_bridge_vlan *v = br_vlan_find(vg, vid);
  if (!v)
    return -EINVAL;
  if (v->tinfo.tunnel_dst)
    return -EEXIST;
  u64 key = key_to_tunnel_id(tun_id);
  metadata_dst *md = br_tunnel_metadata(key);
  if (!md)
    return -EINVAL;
  v->tinfo.tunnel_dst = md;
  v->tinfo.tunnel_id = key;
  int err = rhashtable_lookup_insert_fast(&vg->tunnel_hash, &v->tnode);
  if (err) {
    dst_release(&md->dst);
    v->tinfo.tunnel_dst = nullptr;
    v->tinfo.tunnel_id = 0;
    return err;
  }
  return 0;
}

int nbp_vlan_tunnel_info_delete(net_bridge_port *port, u16 vid) {
  ASSERT_RTNL();
  net_bridge_vlan_group *vg = nbp_vlan_group(port);
  net_bridge_vlan *v = br_vlan_find(vg, vid);
  if (!v)
    return -ENOENT;
  br_vlan_tunnel_info_delete(vg, v);
  return 0;
}

void nbp_vlan_tunnel_info_flush(net_bridge_port *port) {
  ASSERT_RTNL();
  net_bridge_vlan_group *vg = nbp_vlan_group(port);
  if (!vg)
    return;
  net_bridge_vlan *v;
  list_for_each_entry(v, &vg->vlan_list, vlist) br_vlan_tunnel_info_delete(vg, v);
}

int br_handle_ingress_vlan_tunnel(skbuff *skb, net_bridge_port *p, net_bridge_vlan_group *vg) {
  dst_entry *dst = skb_dst(skb);
  if (!dst || !vg || !(dst->flags & DST_METADATA))
    return 0;
  auto *md = reinterpret_cast<metadata_dst *>(dst);
  if (md->type != METADATA_IP_TUNNEL)
    return 0;
  // A tagged frame keeps its own VLAN.
  if (skb_vlan_tag_present(skb) || skb->protocol == htons(ETH_P_8021Q) || skb->protocol == htons(ETH_P_8021AD))
    return 0;
  u64 key = md->u.tun_info.key.tun_id;
  auto *v = static_cast<net_bridge_vlan *>(rhashtable_lookup_fast(&vg->tunnel_hash, &key));
  if (!v)
    return 0;
  skb_dst_drop(skb);
  skb->vlan_proto = p->br->vlan_proto;
  skb->vlan_tci = static_cast<u16>(VLAN_TAG_PRESENT | v->vid);
  return 0;
}

int br_handle_egress_vlan_tunnel(skbuff *skb, net_bridge_vlan *vlan) {
  if (!vlan || !vlan->tinfo.tunnel_id || !skb_vlan_tag_present(skb))
    return 0;
  skb_dst_drop(skb);
  int err = skb_vlan_pop(skb);
  if (err)
    return err;
  auto *md = static_cast<metadata_dst *>(vlan->tinfo.tunnel_dst);
  dst_hold(&md->dst);
  skb_dst_set(skb, &md->dst);
  return 0;
}

}  // namespace zavik
