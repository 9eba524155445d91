// Redirects of packet programs: the helpers only record a target in the
// processor's redirect record and answer with a verdict; the hook that ran
// the program performs the redirect afterwards from the record. Also the
// clone redirect, which sends at once, the XDP head adjustment, event output
// and the warning about XDP verdicts a driver cannot act on.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/filter_helpers.h>
#include <net/net_namespace.h>
#include <net/skb_rcsum.h>
#include <net/xdp.h>
#include <zavik/bpf.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

// One record serves all programs because there is one processor. The index field has two meanings:
// a device index while the map field is null, a slot number in that map otherwise. The map still
// to be flushed is kept across packets, unlike the target fields.
redirect_target redirect_info;

namespace {

// Widens through a signed type so that the program sees a negative 64-bit value: -1 becomes
// 0xffffffffffffffff, not 0x00000000ffffffff.
u64 err_ret(int err) { return static_cast<u64>(static_cast<s64>(err)); }

// Decides which of the two redirect routines handles a target. A device type not listed counts as
// having a link-layer header.
bool dev_is_mac_header_xmit(const net_device *dev) {
  switch (dev->type) {
  case 519:    // raw IP
  case 768:    // IP-in-IP tunnel
  case 769:    // IPv6 tunnel
  case 776:    // IPv6-in-IPv4 tunnel
  case 778:    // GRE
  case 65534:  // none
  case 65535:  // void
    return false;
  default:
    return true;
  }
}


// Takes over the packet, also when it refuses. Transmitting can run another program that redirects
// again, so the counter is held raised around the call to bound the nesting; a count equal to the
// limit still passes.
int bpf_xmit(skbuff *skb, net_device *dev) {
  if (xmit_recursion > XMIT_RECURSION_LIMIT) {
    printk_ratelimited(KERN_CRIT "bpf: recursion limit reached on datapath, buggy bpf program?\n");
    kfree_skb(skb);
    return -ENETDOWN;
  }
  // The queueing call is given just the packet, so the target device has to be set in it first.
  skb->dev = dev;
  xmit_recursion++;
  int ret = dev_queue_xmit(skb);
  xmit_recursion--;
  return ret;
}

int bpf_redirect_no_mac(skbuff *skb, net_device *dev, u32 flags) {
  // The target carries no link-layer header: the packet goes from its
  // network header on.
  int mlen = skb_network_offset(skb);
  // Zero or negative means the data already starts at or beyond the network header, and nothing is
  // pulled.
  if (mlen > 0) {
    // Remembered before the pull moves the data pointer, because the checksum update needs the
    // bytes that were removed.
    const u8 *start = skb->data;
    __skb_pull(skb, static_cast<unsigned int>(mlen));
    // On ingress the receive checksum does not cover the link-layer header, so there is nothing to
    // subtract. bpf_redirect_mac handles the opposite case and adds the header there.
    if (!skb_at_tc_ingress(skb))
      skb_postpull_rcsum(skb, start, static_cast<unsigned int>(mlen));
  }
  skb->mac_header = skb->network_header;
  skb->mac_len = 0;
  // Ingress delivery first replaces user-owned zero-copy buffers with copies. A failed copy, or a
  // packet the device may not accept, is counted as a receive drop and freed.
  if (flags & BPF_F_INGRESS) {
    if ((skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) || !is_skb_forwardable(dev, skb)) {
      atomic_inc(&dev->rx_dropped);
      kfree_skb(skb);
      return NET_RX_DROP;
    }
    // State from the old path is removed before the packet enters the receive path as if it had
    // arrived on the target device.
    skb_scrub_packet(skb, true);
    skb->priority = 0;
    skb->dev = dev;
    return netif_rx(skb);
  }
  return bpf_xmit(skb, dev);
}

int bpf_redirect_mac(skbuff *skb, net_device *dev, u32 flags) {
  // Equal offsets mean there is no link-layer header to send, as in a packet that went through
  // bpf_redirect_no_mac. The packet is freed here, so the caller must not free it again.
  if (skb->mac_header >= skb->network_header) {
    kfree_skb(skb);
    return -ERANGE;
  }
  // On ingress the header is outside the receive checksum, yet it leaves with the packet, so its
  // bytes are added now.
  if (skb_at_tc_ingress(skb))
    skb_postpush_rcsum(skb, skb_mac_header(skb), skb->mac_len);
  if (flags & BPF_F_INGRESS)
    return dev_forward_skb(dev, skb);
  return bpf_xmit(skb, dev);
}

// ---- Helpers -----------------------------------------------------------------------------

u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64) {
  if (flags & ~BPF_F_INGRESS)
    return TC_ACT_SHOT;
  // The index is not looked up here. An unknown device therefore shows up in skb_do_redirect,
  // after the program has ended, and not as an error the program could see.
  redirect_info.ifindex = static_cast<u32>(ifindex);
  redirect_info.flags = static_cast<u32>(flags);
  return TC_ACT_REDIRECT;
}

u64 bpf_xdp_redirect(u64 ifindex, u64 flags, u64, u64, u64) {
  if (flags)
    return XDP_ABORTED;
  redirect_info.ifindex = static_cast<u32>(ifindex);
  redirect_info.flags = 0;
  // xdp_do_redirect chooses its path by this field, so a map left from an earlier call would make
  // the device index be read as a slot.
  redirect_info.map = nullptr;
  redirect_info.map_owner = 0;
  return XDP_REDIRECT;
}

u64 bpf_xdp_redirect_map(u64 map, u64 index, u64 flags, u64 owner, u64) {
  if (flags)
    return XDP_ABORTED;
  redirect_info.ifindex = static_cast<u32>(index);
  redirect_info.flags = 0;
  redirect_info.map = reinterpret_cast<bpf_map *>(static_cast<unsigned long>(map));
  // Kept as a plain number and compared with the running program's aux address when the redirect
  // is carried out.
  redirect_info.map_owner = static_cast<unsigned long>(owner);
  return XDP_REDIRECT;
}

u64 bpf_sk_redirect_map(u64 skb_arg, u64 map, u64 key, u64 flags, u64) {
  if (flags)
    return 0;
  // The target is kept in the packet's own control block, not in redirect_info, so it travels with
  // the packet.
  sk_skb_bpf_cb *w = sk_skb_bpf_cb_of(reinterpret_cast<skbuff *>(static_cast<unsigned long>(skb_arg)));
  w->key = static_cast<u32>(key);
  w->flags = 0;
  w->map = reinterpret_cast<bpf_map *>(static_cast<unsigned long>(map));
  return 1;
}

u64 bpf_clone_redirect(u64 skb_arg, u64 ifindex, u64 flags, u64, u64) {
  auto *skb = reinterpret_cast<skbuff *>(static_cast<unsigned long>(skb_arg));
  if (flags & ~BPF_F_INGRESS)
    return err_ret(-EINVAL);
  // The device is found without taking a reference, so the caller must be in an RCU read section
  // until the clone has been sent.
  net_device *dev = dev_get_by_index_rcu(&init_net, static_cast<int>(static_cast<u32>(ifindex)));
  if (!dev)
    return err_ret(-EINVAL);
  skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  if (!clone)
    return err_ret(-ENOMEM);
  // The program may write the packet's data directly only while nothing
  // shares it, so it must not stay shared with the clone.
  int err = skb_ensure_writable(skb, static_cast<int>(skb_headlen(skb)));
  // Done even after a failure, since making the header writable may have moved the data and the
  // program's end pointer would be stale.
  bpf_compute_data_end(skb);
  if (err) {
    kfree_skb(clone);
    return err_ret(-ENOMEM);
  }
  return err_ret(__bpf_redirect(clone, dev, static_cast<u32>(flags)));
}

u64 bpf_xdp_adjust_head(u64 xdp_arg, u64 offset, u64, u64, u64) {
  auto *xdp = reinterpret_cast<xdp_buff *>(static_cast<unsigned long>(xdp_arg));
  // The offset is signed: a negative one grows the frame toward data_hard_start. With a hard start
  // of 0x1000, data at 0x1100 and an end of 0x1140, -0x100 and +0x32 are the extremes accepted;
  // +0x33 would leave 13 bytes.
  u8 *data = static_cast<u8 *>(xdp->data) + static_cast<int>(offset);
  // Compared as addresses: a frame keeps at least its Ethernet header.
  auto at = reinterpret_cast<unsigned long>(data);
  if (at < reinterpret_cast<unsigned long>(xdp->data_hard_start) ||
      at > reinterpret_cast<unsigned long>(xdp->data_end) - ETH_HLEN)
    return err_ret(-EINVAL);
  xdp->data = data;
  return 0;
}

// Bits 0 to 31 carry the index and bits 32 to 51 the number of packet bytes to append. Flags of
// 0x4000000003 mean index 3 and 64 bytes; a bit above 51 is refused.
constexpr u64 BPF_F_INDEX_MASK = 0xffffffffULL, BPF_F_CTXLEN_MASK = 0xfffffULL << 32;

u64 bpf_skb_event_output(u64 skb_arg, u64 map, u64 flags, u64 meta, u64 meta_size) {
  auto *skb = reinterpret_cast<skbuff *>(static_cast<unsigned long>(skb_arg));
  if (flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK))
    return err_ret(-EINVAL);
  u64 skb_size = (flags & BPF_F_CTXLEN_MASK) >> 32;
  if (skb_size > skb->len)
    return err_ret(-EFAULT);
  return bpf_event_output(reinterpret_cast<bpf_map *>(static_cast<unsigned long>(map)), flags,
                          reinterpret_cast<void *>(static_cast<unsigned long>(meta)), meta_size, skb, skb_size,
                          bpf_skb_copy);
}

u64 bpf_xdp_event_output(u64 xdp_arg, u64 map, u64 flags, u64 meta, u64 meta_size) {
  auto *xdp = reinterpret_cast<xdp_buff *>(static_cast<unsigned long>(xdp_arg));
  if (flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK))
    return err_ret(-EINVAL);
  u64 xdp_size = (flags & BPF_F_CTXLEN_MASK) >> 32;
  if (xdp_size > static_cast<unsigned long>(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data)))
    return err_ret(-EFAULT);
  return bpf_event_output(reinterpret_cast<bpf_map *>(static_cast<unsigned long>(map)), flags,
                          reinterpret_cast<void *>(static_cast<unsigned long>(meta)), meta_size, xdp->data,
                          xdp_size, bpf_xdp_copy);
}

int __bpf_tx_xdp(net_device *dev, bpf_map *map, xdp_buff *xdp, u32 index) {
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_xdp_xmit)
    return -EOPNOTSUPP;
  int err = dev->netdev_ops->ndo_xdp_xmit(dev, xdp);
  if (err)
    return err;
  // With a map the slot is just marked, and the flush comes later for many frames at once. Without
  // one the device is flushed immediately, if it has a flush routine.
  if (map)
    __dev_map_insert_ctx(map, index);
  else if (dev->netdev_ops->ndo_xdp_flush)
    dev->netdev_ops->ndo_xdp_flush(dev);
  return 0;
}

int xdp_do_redirect_map(net_device *, xdp_buff *xdp, bpf_prog *prog) {
  bpf_map *map = redirect_info.map;
  u32 index = redirect_info.ifindex;
  unsigned long owner = redirect_info.map_owner;
  // Cleared before the checks, so that a redirect that fails leaves no target for the next frame.
  redirect_info.ifindex = 0;
  redirect_info.map = nullptr;
  redirect_info.map_owner = 0;
  // The map must have been recorded by the program now running; a different aux address means the
  // record is not its own.
  if (owner != reinterpret_cast<unsigned long>(prog->aux))
    return -EFAULT;
  net_device *fwd = __dev_map_lookup_elem(map, index);
  if (!fwd)
    return -EINVAL;
  // One map at a time may await its flush. For frames sent to maps A, A and B, A is flushed when
  // the B frame arrives, and B by xdp_do_flush_map.
  if (redirect_info.map_to_flush && redirect_info.map_to_flush != map) {
    __dev_map_flush(redirect_info.map_to_flush);
    redirect_info.map_to_flush = nullptr;
  }
  int err = __bpf_tx_xdp(fwd, map, xdp, index);
  if (err)
    return err;
  redirect_info.map_to_flush = map;
  return 0;
}

}  // namespace

int __bpf_redirect(skbuff *skb, net_device *dev, u32 flags) {
  if (dev_is_mac_header_xmit(dev))
    return bpf_redirect_mac(skb, dev, flags);
  return bpf_redirect_no_mac(skb, dev, flags);
}

int skb_do_redirect(skbuff *skb) {
  net_device *dev = dev_get_by_index_rcu(&init_net, static_cast<int>(redirect_info.ifindex));
  // The index is consumed, while the flags stay in the record and are still read below.
  redirect_info.ifindex = 0;
  if (!dev) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return __bpf_redirect(skb, dev, redirect_info.flags);
}

int xdp_do_generic_redirect(net_device *, skbuff *skb, bpf_prog *prog) {
  u32 index = redirect_info.ifindex;
  bpf_map *map = redirect_info.map;
  unsigned long owner = redirect_info.map_owner;
  redirect_info.ifindex = 0;
  redirect_info.map = nullptr;
  redirect_info.map_owner = 0;
  net_device *fwd;
  if (map) {
    // Checked for map targets alone, since bpf_xdp_redirect records an owner of 0.
    if (owner != reinterpret_cast<unsigned long>(prog->aux))
      return -EFAULT;
    fwd = __dev_map_lookup_elem(map, index);
  } else {
    fwd = dev_get_by_index_rcu(&init_net, static_cast<int>(index));
  }
  if (!fwd)
    return -EINVAL;
  if (!(fwd->flags & IFF_UP))
    return -ENETDOWN;
  // Leaves room for one VLAN tag: an MTU of 1500 with a 14-byte header allows 1518 bytes. On
  // success just the device is set and the caller transmits; on errors the caller still owns the
  // packet.
  if (skb->len > fwd->mtu + fwd->hard_header_len + VLAN_HLEN)
    return -EMSGSIZE;
  skb->dev = fwd;
  return 0;
}

int xdp_do_redirect(net_device *dev, xdp_buff *xdp, bpf_prog *prog) {
  if (redirect_info.map)
    return xdp_do_redirect_map(dev, xdp, prog);
  net_device *fwd = dev_get_by_index_rcu(&init_net, static_cast<int>(redirect_info.ifindex));
  redirect_info.ifindex = 0;
  if (!fwd)
    return -EINVAL;
  return __bpf_tx_xdp(fwd, nullptr, xdp, 0);
}

void xdp_do_flush_map() {
  bpf_map *map = redirect_info.map_to_flush;
  // Taken out of the record before flushing, so a second call with no new redirect does nothing.
  redirect_info.map_to_flush = nullptr;
  if (map)
    __dev_map_flush(map);
}

sock *do_sk_redirect_map(skbuff *skb) {
  sk_skb_bpf_cb *w = sk_skb_bpf_cb_of(skb);
  if (w->map) {
    // No socket map exists to look the key up in.
    w->key = 0;
    w->map = nullptr;
  }
  return nullptr;
}

void bpf_warn_invalid_xdp_action(u32 act) {
  // Values above XDP_REDIRECT are unknown verdicts; lower ones are valid but not handled by the
  // driver. Just the first occurrence is printed.
  WARN_ONCE(1, "%s XDP return value %u, expect packet loss!\n", act > XDP_REDIRECT ? "Illegal" : "Driver unsupported",
            act);
}

unsigned long bpf_xdp_copy(void *dst, const void *src, unsigned long off, unsigned long len) {
  memcpy(dst, static_cast<const u8 *>(src) + off, len);
  return 0;
}

const helper_proto bpf_redirect_proto = net_helper_proto(bpf_redirect, false, ARG_ANY, ARG_ANY);
const helper_proto bpf_xdp_redirect_proto = net_helper_proto(bpf_xdp_redirect, false, ARG_ANY, ARG_ANY);
// Declares three arguments although the routine reads a fourth, the owner, so the owner is not
// checked as something the program passes.
const helper_proto bpf_xdp_redirect_map_proto =
    net_helper_proto(bpf_xdp_redirect_map, false, ARG_MAP_PTR, ARG_ANY, ARG_ANY);
const helper_proto bpf_sk_redirect_map_proto =
    net_helper_proto(bpf_sk_redirect_map, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_ANY);
const helper_proto bpf_clone_redirect_proto = net_helper_proto(bpf_clone_redirect, false, ARG_CTX, ARG_ANY, ARG_ANY);
const helper_proto bpf_xdp_adjust_head_proto = net_helper_proto(bpf_xdp_adjust_head, false, ARG_CTX, ARG_ANY);
const helper_proto bpf_skb_event_output_proto =
    net_helper_proto(bpf_skb_event_output, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE);
const helper_proto bpf_xdp_event_output_proto =
    net_helper_proto(bpf_xdp_event_output, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE);

}  // namespace zavik
