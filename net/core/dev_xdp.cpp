// Generic XDP: programs attached to a device whose driver does not run them
// itself run in the receive core on the packet buffer the driver built, and
// may pass, drop, send back or redirect the frame.
#include <net/dev_core.h>
#include <net/xdp.h>
#include <zavik/bpf.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>

namespace zavik {

// Attaches, replaces, detaches and queries a device's XDP program, and runs it on received
// buffers. dev_change_xdp_fd picks the driver's ndo_xdp or generic_xdp_install and hands it the
// program with its reference; the generic one publishes it in dev->xdp_prog and keeps
// generic_xdp_needed equal to the number of devices holding one. do_xdp_generic maps the frame to
// an xdp_buff, runs the program and acts on the verdict. XDP_PASS leaves the buffer with the
// caller; XDP_DROP means it is gone, which includes frames sent through generic_xdp_tx.
inline constexpr u32 BPF_PROG_TYPE_XDP_TYPE = 6;

int generic_xdp_needed;

void generic_xdp_dec() {
  rx_hooks_change change;
  generic_xdp_needed--;
}

int generic_xdp_install(net_device *dev, void *request) {
  auto *xdp = static_cast<netdev_xdp *>(request);
  bpf_prog *old = dev->xdp_prog;
  switch (xdp->command) {
  case XDP_SETUP_PROG: {
    bpf_prog *add = xdp->prog;
    // The new pointer is published before the old reference is dropped, so a reader arriving later
    // cannot pick up the old program.
    rcu_assign_pointer(dev->xdp_prog, add);
    if (old)
      bpf_prog_put(old);
    // The need counts devices, not programs: only going from some program to none, or none to
    // some, changes it. A replacement leaves it alone.
    if (old && !add) {
      generic_xdp_dec();
    } else if (add && !old) {
      {
        // The caches go after the need is counted too: a receive in
        // between may have cached the device as needing no generic XDP.
        rx_hooks_change change;
        generic_xdp_needed++;
      }
      // LRO merges received frames into larger ones, while an XDP program expects single frames as
      // they arrived.
      dev_disable_lro(dev);
    }
    return 0;
  }
  case XDP_QUERY_PROG:
    xdp->prog_attached = old ? 1 : 0;
    xdp->prog_id = old ? old->aux->id : 0;
    return 0;
  default:
    return -EINVAL;
  }
}

u8 __dev_xdp_attached(net_device *dev, xdp_op_t xdp_op, u32 *prog_id) {
  netdev_xdp xdp{};
  xdp.command = XDP_QUERY_PROG;
  // The record starts zeroed, so a failing query that writes nothing reads as no program attached.
  WARN_ON(xdp_op(dev, &xdp) < 0);
  if (prog_id)
    *prog_id = xdp.prog_id;
  return xdp.prog_attached;
}

int dev_change_xdp_fd(net_device *dev, netlink_ext_ack *extack, int fd, u32 flags) {
  ASSERT_RTNL();
  xdp_op_t driver = dev->netdev_ops ? dev->netdev_ops->ndo_xdp : nullptr;
  if (!driver && (flags & (XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE)))
    return -EOPNOTSUPP;
  // One operation does the work and the other is only asked whether its mode is occupied. With
  // XDP_FLAGS_SKB_MODE on a driver that has ndo_xdp, the generic one installs and a program in the
  // driver gives -EEXIST.
  xdp_op_t xdp_op = driver, xdp_chk = generic_xdp_install;
  if (!driver || (flags & XDP_FLAGS_SKB_MODE)) {
    xdp_op = generic_xdp_install;
    xdp_chk = driver;
  }
  bpf_prog *prog = nullptr;
  // A negative fd detaches: prog stays null and the occupancy checks are skipped.
  if (fd >= 0) {
    // A program may be attached in one mode only.
    if (xdp_chk && __dev_xdp_attached(dev, xdp_chk, nullptr))
      return -EEXIST;
    if ((flags & XDP_FLAGS_UPDATE_IF_NOEXIST) && __dev_xdp_attached(dev, xdp_op, nullptr))
      return -EBUSY;
    prog = bpf_prog_get_type(static_cast<u32>(fd), BPF_PROG_TYPE_XDP_TYPE);
    if (IS_ERR(prog))
      return PTR_ERR<int>(prog);
  }
  netdev_xdp xdp{};
  xdp.command = (flags & XDP_FLAGS_HW_MODE) ? XDP_SETUP_PROG_HW : XDP_SETUP_PROG;
  xdp.flags = flags;
  xdp.prog = prog;
  xdp.extack = extack;
  int err = xdp_op(dev, &xdp);
  // On success the reference belongs to the operation; on failure it is still held here and must
  // be dropped.
  if (err < 0 && prog)
    bpf_prog_put(prog);
  return err;
}

u32 do_xdp_generic(bpf_prog *prog, skbuff *skb) {
  if (!prog || skb_cloned(skb))
    return XDP_PASS;
  if (skb_is_nonlinear(skb) && skb_linearize(skb)) {
    kfree_skb(skb);
    return XDP_DROP;
  }
  // The program sees the frame from its MAC header.
  unsigned int mac_len = static_cast<unsigned int>(skb->data - skb_mac_header(skb));
  xdp_buff xdp;
  xdp.data = skb->data - mac_len;
  // The headlen counts from skb->data, which lies past the MAC header, so mac_len is added to
  // cover the whole linear frame.
  xdp.data_end = static_cast<u8 *>(xdp.data) + skb_headlen(skb) + mac_len;
  xdp.data_hard_start = skb->head;
  void *orig_data = xdp.data;
  u32 act;
  {
    rcu_read_guard guard;
    act = bpf_prog_run(prog, &xdp);
  }
  // If the program prepends 4 bytes, off is -4: the push and the mac_header shift move both by 4,
  // so the distance between them stays mac_len.
  int off = static_cast<int>(static_cast<u8 *>(xdp.data) - static_cast<u8 *>(orig_data));
  if (off > 0)
    __skb_pull(skb, static_cast<unsigned int>(off));
  else if (off < 0)
    __skb_push(skb, static_cast<unsigned int>(-off));
  skb->mac_header = static_cast<u16>(skb->mac_header + off);

  switch (act) {
  case XDP_PASS:
    return XDP_PASS;
  case XDP_REDIRECT:
    // Sending needs the frame from its MAC header, so the header is put back in front of the data
    // first.
    __skb_push(skb, mac_len);
    if (xdp_do_generic_redirect(skb->dev, skb, prog)) {
      kfree_skb(skb);
      return XDP_DROP;
    }
    generic_xdp_tx(skb, prog);
    return XDP_DROP;
  case XDP_TX:
    __skb_push(skb, mac_len);
    generic_xdp_tx(skb, prog);
    return XDP_DROP;
  default:
    bpf_warn_invalid_xdp_action(act);
    [[fallthrough]];
  case XDP_ABORTED:
  case XDP_DROP:
    kfree_skb(skb);
    return XDP_DROP;
  }
}

void generic_xdp_tx(skbuff *skb, bpf_prog *) {
  net_device *dev = skb->dev;
  netdev_queue *txq = netdev_pick_tx(dev, skb, nullptr);
  bool lltx = dev->features & NETIF_F_LLTX;
  bool sent = false;
  int saved_owner = txq->xmit_lock_owner;
  if (!lltx)
    txq->xmit_lock_owner = 0;
  if (!netif_xmit_stopped(txq)) {
    skb->xmit_more = 0;
    int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK && !lltx)
      txq->trans_start = jiffies;
    sent = dev_xmit_complete(rc);
  }
  if (!lltx)
    txq->xmit_lock_owner = saved_owner;
  if (!sent)
    kfree_skb(skb);
}

}  // namespace zavik
