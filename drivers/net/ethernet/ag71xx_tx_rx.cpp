// The SoC Ethernet MAC's frame path: transmit, reclaim, the interrupt, the
// receive poll with its refill, and the recovery paths (transmit time-out,
// stuck transmit DMA, out-of-memory retry).
#include <zavik/dma-mapping.h>
#include <zavik/mm_types.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>

#include "ag71xx.h"

namespace zavik {

namespace {

inline ag71xx *priv(net_device *dev) { return static_cast<ag71xx *>(netdev_priv(dev)); }

bool ag71xx_check_dma_stuck(ag71xx *ag) {
  netdev_queue *txq = netdev_get_tx_queue(ag->dev, 0);
  if (time_before(jiffies, txq->trans_start + 10) || !netif_carrier_ok(ag->dev))
    return false;
  u32 rx_sm = ag71xx_rr(ag, AG71XX_REG_RX_SM);
  if ((rx_sm & 0x7) == 0x3 && ((rx_sm >> 4) & 0x7) == 0x6)
    return true;
  u32 tx_sm = ag71xx_rr(ag, AG71XX_REG_TX_SM);
  u32 depth = ag71xx_rr(ag, AG71XX_REG_FIFO_DEPTH);
  return ((tx_sm >> 4) & 0x7) == 0 && (rx_sm & 0x7) == 0 && ((rx_sm >> 4) & 0x7) == 0 && depth == 0;
}

// Fills the descriptors of a frame longer than the ring's split size from
// the ring's head; the count used, or -1 when the ring has no room (nothing
// is handed to the hardware then). A frame within one descriptor is filled
// by the transmit itself.
int ag71xx_fill_dma_desc_split(ag71xx_ring *ring, u32 addr, u32 len) {
  const u32 mask = ag71xx_ring_mask(ring);
  u32 segs[AG71XX_TX_RING_DS_PER_PKT * 4];
  unsigned n = ag71xx_split(len, ring->desc_split, segs, ARRAY_SIZE(segs));
  if (n == 0 || n > ag71xx_ring_size(ring))
    return -1;
  for (unsigned k = 0; k < n; k++) {
    ag71xx_desc *d = ag71xx_ring_desc(ring, (ring->curr + k) & mask);
    if (!(d->ctrl & DESC_EMPTY))
      return -1;
  }
  for (unsigned k = 0; k < n; k++) {
    ag71xx_desc *d = ag71xx_ring_desc(ring, (ring->curr + k) & mask);
    u32 ctrl = segs[k];
    if (k + 1 < n)
      ctrl |= DESC_MORE;
    // Only the first descriptor stays EMPTY until the whole chain is ready.
    if (k == 0)
      ctrl |= DESC_EMPTY;
    d->data = addr;
    d->ctrl = ctrl;
    addr += segs[k];
  }
  return static_cast<int>(n);
}

// The MAC adds and strips the switch header itself only while no switch
// driver has hooked the device to do it.
bool ag71xx_mac_switch_header(ag71xx *ag) {
  return ag->board_switch_header && !ag->dev->mangle_tx && !ag->dev->mangle_rx;
}

void ag71xx_add_ar8216_header(skbuff *skb) {
  u8 *h = skb_push(skb, ETH_SWITCH_HEADER_LEN);
  h[0] = 0x10;
  h[1] = 0x80;
}

// What the transmits below leave out of line: a runt, a frame not mapped in
// place, one longer than four descriptors or split at another size, and a
// frame that meets a full ring. Maps, fills and hands over as they do, or
// drops the frame.
noinline int ag71xx_xmit_rest(ag71xx *ag, skbuff *skb, u32 frame_len) {
  ag71xx_ring *ring = &ag->tx_ring;
  net_device *dev = ag->dev;
  if (frame_len > 4) {
    u32 dma = static_cast<u32>(dma_map_single(&ag->pdev->dev, skb->data, frame_len, DMA_TO_DEVICE));
    const u32 len = frame_len & ag->desc_pktlen_mask;
    const u32 curr = ring->curr, mask = ag71xx_ring_mask(ring);
    ag71xx_desc *first = ag71xx_ring_desc(ring, curr & mask);
    int n = -1;
    u32 first_ctrl = 0;
    if (len > 4) {
      if (!ring->desc_split || len <= ring->desc_split) {
        if (first->ctrl & DESC_EMPTY) {
          first->data = dma;
          first_ctrl = len;
          n = 1;
        }
      } else {
        n = ag71xx_fill_dma_desc_split(ring, dma, len);
        if (n > 0)
          first_ctrl = first->ctrl & ~DESC_EMPTY;
      }
    }
    if (n > 0) {
      ag71xx_buf *slot = &ring->buf[(curr + static_cast<u32>(n) - 1) & mask];
      slot->skb = skb;
      slot->len = frame_len;
      netdev_queue *txq = netdev_get_tx_queue(dev, 0);
      netdev_tx_sent_queue(txq, frame_len);
      if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
      first->ctrl = first_ctrl;
      const u32 head = curr + static_cast<u32>(n);
      ring->curr = head;
      ag71xx_wmb();
      if (head - ring->dirty >= ag->tx_stop_in_flight)
        netif_tx_stop_queue(txq);
      ag71xx_wr(ag, AG71XX_REG_TX_CTRL, 1);
      return NETDEV_TX_OK;
    }
    dma_unmap_single(&ag->pdev->dev, dma, frame_len, DMA_TO_DEVICE);
  }
  dev->stats.tx_dropped++;
  dev_kfree_skb_any(skb);
  return NETDEV_TX_OK;
}

// The descriptor k slots behind d, on a stretch of the ring that does not
// wrap.
inline ag71xx_desc *ag71xx_desc_behind(ag71xx_desc *d, u32 k) {
  return reinterpret_cast<ag71xx_desc *>(reinterpret_cast<u8 *>(d) + k * AG71XX_DESC_SIZE);
}

// A frame mapped in place that takes more than one descriptor: on a ring
// split at AG71XX_TX_RING_SPLIT and of at most AG71XX_TX_RING_DS_PER_PKT
// descriptors (every full-size frame), with its descriptors free and not
// wrapping past the ring's end, it is cut as ag71xx_split would cut it,
// without the walk and its table, its descriptors found from the first;
// anything else (and a frame that is not sent) goes to ag71xx_xmit_rest.
// Inline in the transmit, which has tested the mapping and found the
// first descriptor free already.
__always_inline int ag71xx_xmit_split(ag71xx *ag, skbuff *skb, u32 frame_len, u32 len, ag71xx_desc *first) {
  constexpr u32 split = AG71XX_TX_RING_SPLIT;
  ag71xx_ring *ring = &ag->tx_ring;
  if (ring->desc_split != split || len - (split + 1) >= (AG71XX_TX_RING_DS_PER_PKT - 1) * split)
    return ag71xx_xmit_rest(ag, skb, frame_len);
  {
    const u32 n = ag71xx_split_of(len, split).n;
    static_assert(AG71XX_TX_RING_DS_PER_PKT == 4);
    if ((ring->curr & ag71xx_ring_mask(ring)) + n > ag71xx_ring_mask(ring) + 1 ||
        !(ag71xx_desc_behind(first, 1)->ctrl & DESC_EMPTY) ||
        (n > 2 && (!(ag71xx_desc_behind(first, 2)->ctrl & DESC_EMPTY) ||
                   (n > 3 && !(ag71xx_desc_behind(first, 3)->ctrl & DESC_EMPTY)))))
      return ag71xx_xmit_rest(ag, skb, frame_len);
  }
  // Accounted and stamped before anything else is worked out: the two may
  // call out, and what follows is cheaper to work out again than to keep
  // across the calls. Only the transmit moves the head, so the frame's
  // descriptors still do not wrap.
  netdev_tx_sent_queue(netdev_get_tx_queue(ag->dev, 0), frame_len);
  if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
    skb_tstamp_tx(skb, nullptr);
  const u32 curr = ring->curr, i = curr & ag71xx_ring_mask(ring);
  const ag71xx_split_shape s = ag71xx_split_of(frame_len & ag->desc_pktlen_mask, split);
  const u32 dma = static_cast<u32>(dma_map_in_place_to_device(skb->data, frame_len));
  first = ag71xx_ring_desc(ring, i);
  // The descriptors behind the first carry split bytes each with MORE, the
  // last the rest; a cut is then taken off the one before the last (the
  // first, in a frame of two). Nothing is the hardware's before the first
  // descriptor's control word is written.
  u32 addr = dma + split;
  for (u32 k = 1; k + 1 < s.n; k++, addr += split) {
    ag71xx_desc *d = ag71xx_desc_behind(first, k);
    d->data = addr;
    d->ctrl = split | DESC_MORE;
  }
  ag71xx_desc *d = ag71xx_desc_behind(first, s.n - 1);
  d->data = addr - s.cut;
  d->ctrl = s.last;
  ag71xx_buf *slot = &ring->buf[i + s.n - 1];
  slot->skb = skb;
  slot->len = frame_len;
  u32 first_ctrl = split | DESC_MORE;
  if (unlikely(s.cut)) {
    if (s.n == 2)
      first_ctrl -= s.cut;
    else
      ag71xx_desc_behind(first, s.n - 2)->ctrl = (split - s.cut) | DESC_MORE;
  }
  // The first descriptor's control word, written once without EMPTY, hands
  // the chain over.
  first->data = dma;
  first->ctrl = first_ctrl;
  const u32 head = curr + s.n;
  ring->curr = head;
  ag71xx_wmb();
  if (head - ring->dirty >= ag->tx_stop_in_flight)
    netif_tx_stop_queue(netdev_get_tx_queue(ag->dev, 0));
  ag71xx_wr(ag, AG71XX_REG_TX_CTRL, 1);
  return NETDEV_TX_OK;
}

}  // namespace

int ag71xx_hard_start_xmit(skbuff *skb, net_device *dev) {
  ag71xx *ag = priv(dev);
  ag71xx_ring *ring = &ag->tx_ring;

  if (ag71xx_mac_switch_header(ag))
    ag71xx_add_ar8216_header(skb);
  // The usual frame: mapped in place (1 to tx_map_in_place_max bytes), its
  // first descriptor free, and longer than 4 bytes once masked and within
  // one descriptor (a split size is 0, which wraps to the top here, or over
  // 4). A frame of more than one descriptor is sent by the split transmit,
  // and anything else goes out of line.
  static_assert(AG71XX_TX_RING_SPLIT > 4);
  const u32 frame_len = skb->len;
  const u32 curr = ring->curr, mask = ag71xx_ring_mask(ring);
  ag71xx_desc *first = ag71xx_ring_desc(ring, curr & mask);
  if (unlikely(frame_len - 1 >= ag->tx_map_in_place_max || !(first->ctrl & DESC_EMPTY)))
    return ag71xx_xmit_rest(ag, skb, frame_len);
  const u32 len = frame_len & ag->desc_pktlen_mask;
  if (unlikely(len - 5 > static_cast<u32>(ring->desc_split) - 5))
    return ag71xx_xmit_split(ag, skb, frame_len, len, first);
  // Accounted and stamped before the walk: the two may call out, the walk
  // does not. The head and its descriptor are read again after them (only
  // the transmit moves the head), so that nothing but the frame is held
  // across the calls.
  netdev_tx_sent_queue(netdev_get_tx_queue(dev, 0), frame_len);
  if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
    skb_tstamp_tx(skb, nullptr);
  const u32 head = ring->curr, i = head & ag71xx_ring_mask(ring);
  ag71xx_desc *d = ag71xx_ring_desc(ring, i);
  d->data = static_cast<u32>(dma_map_in_place_to_device(skb->data, frame_len));
  ag71xx_buf *slot = &ring->buf[i];
  slot->skb = skb;
  slot->len = frame_len;
  // The control word is written once, without EMPTY: this hands the frame
  // over.
  d->ctrl = frame_len & ag->desc_pktlen_mask;
  ring->curr = head + 1;
  ag71xx_wmb();
  if (head + 1 - ring->dirty >= ag->tx_stop_in_flight)
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
  ag71xx_wr(ag, AG71XX_REG_TX_CTRL, 1);
  return NETDEV_TX_OK;
}

namespace {

// The reclaim; a flush (from the link adjustment) takes every descriptor in
// flight, finished or not. Inline in the poll, which calls it for every
// pass that finds frames in flight.
template <bool flush>
__always_inline int tx_packets(ag71xx *ag) {
  ag71xx_ring *ring = &ag->tx_ring;
  net_device *dev = ag->dev;
  const u32 mask = ag71xx_ring_mask(ring);
  u32 sent = 0, bytes = 0;
  bool dma_stuck = false;

  // Reclaim alone moves the tail (dirty); pos runs ahead of it over the
  // descriptors of the frame in progress. The engine hands a frame's
  // descriptors back in order: outside a flush, once a frame's first
  // descriptor is done only its last (the slot with the packet buffer) is
  // tested again, the inner ones being done when the last is.
  u32 dirty = ring->dirty, pos = dirty;
  while (pos != ring->curr) {
    u32 i = pos & mask;
    ag71xx_desc *d = ag71xx_ring_desc(ring, i);
    if (flush) {
      d->ctrl |= DESC_EMPTY;
    } else if (!(d->ctrl & DESC_EMPTY)) {
    busy:
      // A scan on a busy ring ends here every time: the class comes from
      // the device record, not the board data behind two pointers.
      if (ag->ar724x && ag71xx_check_dma_stuck(ag)) {
        schedule_delayed_work(&ag->restart_work, HZ / 2);
        dma_stuck = true;
      }
      break;
    }
    pos++;
    ag71xx_buf *slot = &ring->buf[i];
    skbuff *skb = slot->skb;
    if (!skb) {
      if (flush)
        continue;
      // An inner descriptor: on to the frame's last, which alone is tested.
      do {
        if (pos == ring->curr)
          goto done;
        i = pos++ & mask;
        slot = &ring->buf[i];
        skb = slot->skb;
      } while (!skb);
      if (!(ag71xx_ring_desc(ring, i)->ctrl & DESC_EMPTY))
        goto busy;
    }
    bytes += slot->len;
    slot->skb = nullptr;
    // The tail passes the frame's descriptors and each is acknowledged
    // before the free, which may lead to a transmit that reads the tail;
    // little is then held across the call. The writes reach the device in
    // order, so one read-back after the last stands for all of them.
    u32 n = pos - dirty;
    dirty = pos;
    ring->dirty = dirty;
    volatile u32 *status = ag71xx_reg(ag, AG71XX_REG_TX_STATUS);
    do
      *status = TX_STATUS_PS;
    while (--n);
    (void)*status;
    // From the poll the header joins the softirq's bulk free; a flush frees
    // as any context may.
    napi_consume_skb(skb, flush ? 0 : 1);
    sent++;
  }
done:
  if (!sent)
    return 0;
  dev->stats.tx_packets += sent;
  dev->stats.tx_bytes += bytes;
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  netdev_tx_completed_queue(txq, sent, bytes);
  if (ring->curr - ring->dirty < ag->tx_wake_in_flight)
    netif_tx_wake_queue(txq);
  // Cancelling an idle work changes nothing; the check spares its cost on
  // every reclaim.
  if (!dma_stuck && delayed_work_pending(&ag->restart_work))
    (void)cancel_delayed_work(&ag->restart_work);
  return static_cast<int>(sent);
}

}  // namespace

int ag71xx_tx_packets(ag71xx *ag, bool flush) { return flush ? tx_packets<true>(ag) : tx_packets<false>(ag); }

namespace {

// The packet interrupts masked and the poll scheduled, when one of them is
// pending.
__always_inline void ag71xx_interrupt_poll(ag71xx *ag, u32 status) {
  if (status & AG71XX_INT_POLL) {
    ag71xx_int_disable(ag, AG71XX_INT_POLL);
    napi_schedule_irqoff(&ag->napi);
  }
}

// The bus errors are only cleared and reported; then the packet
// interrupts as usual. Out of line, so that the usual interrupt makes no
// call and keeps no register across one.
noinline irqreturn_t ag71xx_interrupt_bus_errors(ag71xx *ag, net_device *dev, u32 status) {
  if (status & AG71XX_INT_TX_BE) {
    ag71xx_wr(ag, AG71XX_REG_TX_STATUS, TX_STATUS_BE);
    dev_err(&dev->dev, "TX BUS error\n");
  }
  if (status & AG71XX_INT_RX_BE) {
    ag71xx_wr(ag, AG71XX_REG_RX_STATUS, RX_STATUS_BE);
    dev_err(&dev->dev, "RX BUS error\n");
  }
  ag71xx_interrupt_poll(ag, status);
  return IRQ_HANDLED;
}

}  // namespace

irqreturn_t ag71xx_interrupt(int, void *dev_id) {
  net_device *dev = static_cast<net_device *>(dev_id);
  ag71xx *ag = priv(dev);
  u32 status = ag71xx_rr(ag, AG71XX_REG_INT_STATUS);
  if (!status)
    return IRQ_NONE;
  // Both bus errors in one test: the usual interrupt has neither.
  if (unlikely(status & (AG71XX_INT_TX_BE | AG71XX_INT_RX_BE)))
    return ag71xx_interrupt_bus_errors(ag, dev, status);
  ag71xx_interrupt_poll(ag, status);
  return IRQ_HANDLED;
}

namespace {

// A new buffer of buf_size bytes (the DMA part) for a receive slot: mapped
// for the device to write, recorded in the slot, and its descriptor pointed
// at where the frame will start. The device's mapping table, and whether it
// maps such buffers in place, come from the caller, which asks once for a
// whole refill.
__always_inline bool fill_rx_slot(ag71xx *ag, const dma_map_ops *ops, bool in_place, u32 buf_size, ag71xx_buf *buf,
                                  ag71xx_desc *d, u32 offset, void *(*alloc)(unsigned int size)) {
  void *data = alloc(buf_size + AG71XX_SHINFO);
  if (!data)
    return false;
  buf->rx_buf = data;
  const u32 dma = static_cast<u32>(in_place ? dma_map_in_place_from_device(data, buf_size)
                                            : dma_map_single_by(ops, &ag->pdev->dev, data, buf_size, DMA_FROM_DEVICE));
  buf->dma_addr = dma;
  d->data = dma + offset;
  return true;
}

}  // namespace

bool ag71xx_fill_rx_buf(ag71xx *ag, ag71xx_buf *buf, u32 offset, void *(*alloc)(unsigned int size)) {
  ag71xx_ring *ring = &ag->rx_ring;
  return fill_rx_slot(ag, get_dma_ops(&ag->pdev->dev), false, ag->rx_buf_size, buf,
                      ag71xx_ring_desc(ring, static_cast<u32>(buf - ring->buf)), offset, alloc);
}

int ag71xx_remove_ar8216_header(ag71xx *, skbuff *skb, int) {
  // A frame too short for the header cannot carry a normal packet type.
  if (skb->len < ETH_SWITCH_HEADER_LEN || (skb->data[1] & 0x0f) != 0)
    return -EINVAL;
  skb_pull(skb, ETH_SWITCH_HEADER_LEN);
  return 0;
}

namespace {

// Refills from the tail up to head (the receive pass's end, which the
// caller has at hand, as it has the receive offset); false when it ran out
// of memory. The buffers are mapped in place as open found (in_place), else
// through the device's table.
template <bool in_place>
__always_inline bool rx_refill_run(ag71xx *ag, u32 head, u32 offset) {
  ag71xx_ring *ring = &ag->rx_ring;
  const u32 mask = ag71xx_ring_mask(ring);
  const dma_map_ops *ops = in_place ? nullptr : get_dma_ops(&ag->pdev->dev);
  const u32 buf_size = ag->rx_buf_size;
  u32 dirty = ring->dirty;
  bool ok = true;
  while (head != dirty) {
    const u32 i = dirty & mask;
    ag71xx_buf *buf = &ring->buf[i];
    ag71xx_desc *d = ag71xx_ring_desc(ring, i);
    if (!buf->rx_buf && !fill_rx_slot(ag, ops, in_place, buf_size, buf, d, offset, napi_alloc_frag)) {
      ok = false;
      break;
    }
    d->ctrl = DESC_EMPTY;
    dirty++;
  }
  ring->dirty = dirty;
  ag71xx_wmb();
  return ok;
}

noinline bool rx_refill_by_table(ag71xx *ag, u32 head, u32 offset) { return rx_refill_run<false>(ag, head, offset); }

__always_inline bool ag71xx_rx_refill(ag71xx *ag, u32 head, u32 offset) {
  if (unlikely(!ag->rx_map_in_place))
    return rx_refill_by_table(ag, head, offset);
  return rx_refill_run<true>(ag, head, offset);
}

// The receive pass, its refill and the hand-up; out_of_memory tells
// whether the refill ran out (leaving the slot at the tail without a
// buffer).
int ag71xx_rx_packets(ag71xx *ag, int limit, bool &out_of_memory) {
  net_device *dev = ag->dev;
  ag71xx_ring *ring = &ag->rx_ring;
  const u32 mask = ag71xx_ring_mask(ring), size = mask + 1;
  // Only the receive pass moves the head and only the refill after it the
  // tail: both are read once here, and the head stored once after the pass.
  const u32 start = ring->curr, dirty = ring->dirty;
  // A poll for sent frames only (the usual one after an ACK went out) finds
  // the ring's head still the hardware's and every slot refilled: it has
  // nothing to take, refill or hand up, and skips the set-up for them.
  if (start == dirty && (ag71xx_ring_desc(ring, start & mask)->ctrl & DESC_EMPTY))
    return 0;
  // The pass ends at the limit, or once it has taken every slot the last
  // refill handed to the device (a ring taken whole has nothing more).
  const u32 end = start + min(limit > 0 ? static_cast<u32>(limit) : 0u, size - (start - dirty));
  skbuff *first = nullptr, **tail = &first;
  u32 curr = start, bytes = 0;
  // The packet buffer's size: the DMA part (a frame and its offset, far
  // from wrapping) and the shared record behind it.
  const u32 frag_size = ag->rx_buf_size + AG71XX_SHINFO;
  __builtin_assume(frag_size >= AG71XX_SHINFO);

  // What the pass needs of the device record (sizes, offset, the mapping
  // table's answer from open) is read where it is used: a pass usually
  // takes one frame, and values kept across its calls would each cost a
  // store to the stack before the loop.
  for (; curr != end; curr++) {
    const u32 i = curr & mask;
    const u32 ctrl = ag71xx_ring_desc(ring, i)->ctrl;
    if (ctrl & DESC_EMPTY)
      break;
    // The acknowledgement is not read back: the device takes its writes in
    // order, and the status read after the pass (or the next poll's) comes
    // after all of them.
    *ag71xx_reg(ag, AG71XX_REG_RX_STATUS) = RX_STATUS_PR;
    ag71xx_buf *slot = &ring->buf[i];
    if (ag->rx_unmap)
      dma_unmap_single(&ag->pdev->dev, slot->dma_addr, ag->rx_buf_size, DMA_FROM_DEVICE);
    void *data = slot->rx_buf;
    slot->rx_buf = nullptr;
    // The stored length less the FCS. One without room for the FCS (the
    // subtraction wraps) or past the buffer (behind the offset) is a
    // broken descriptor: the buffer is dropped, not handed up. It is
    // counted here, and taken back from the frames the pass adds below
    // (nothing reads the counters while the pass runs).
    const u32 len = (ctrl & ag->desc_pktlen_mask) - 4;
    if (unlikely(len > ag->rx_max_len)) {
      dev->stats.rx_length_errors++;
      dev->stats.rx_packets--;
      page_frag_free(data);
      continue;
    }
    bytes += len;
    skbuff *skb = build_skb(data, frag_size);
    if (!skb) {
      page_frag_free(data);
      continue;
    }
    // skb_reserve and __skb_put by hand: build_skb left data and tail at
    // the buffer's start and len at 0, so the reserve and the put (len was
    // checked against the buffer above) are stores of the results. The
    // helpers would read the three fields back from the record build_skb
    // has just written, two instructions more a frame on the receive path
    // and on forwarding; skb_put would add its overflow check as well.
    unsigned char *at = static_cast<unsigned char *>(data) + ag71xx_rx_offset(ag);
    skb->data = at;
    skb->tail = at + len;
    skb->len = len;
    if (ag71xx_mac_switch_header(ag) && ag71xx_remove_ar8216_header(ag, skb, static_cast<int>(len))) {
      dev->stats.rx_dropped++;
      kfree_skb(skb);
      continue;
    }
    // build_skb cleared the header: the checksum state is already none and
    // the list link null. The device is the hand-up's first store
    // (eth_type_trans), before anything reads it.
    static_assert(CHECKSUM_NONE == 0);
    *tail = skb;
    tail = &skb->next;
  }
  ring->curr = curr;
  const u32 done = curr - start;
  // The pass's counts, added once: nothing reads them while it runs.
  dev->stats.rx_packets += done;
  dev->stats.rx_bytes += bytes;

  out_of_memory = !ag71xx_rx_refill(ag, curr, ag71xx_rx_offset(ag));

  while (first) {
    skbuff *skb = first;
    first = skb->next;
    skb->next = nullptr;
    skb->protocol = eth_type_trans(skb, dev);
    (void)netif_receive_skb(skb);
  }
  return static_cast<int>(done);
}

}  // namespace

int ag71xx_poll(napi_struct *napi, int limit) {
  ag71xx *ag = container_of(napi, ag71xx, napi);
  net_device *dev = ag->dev;

  ag->ddr_flush();
  // Checked here: an empty transmit ring (the common case on receive) costs
  // no reclaim.
  if (ag->tx_ring.dirty != ag->tx_ring.curr)
    (void)tx_packets<false>(ag);
  // A pass with nothing to take refills nothing: every slot has its buffer.
  bool out_of_memory = false;
  int done = ag71xx_rx_packets(ag, limit, out_of_memory);

  if (unlikely(out_of_memory)) {
    if (ag->msg_enable & AG71XX_MSG_RX_ERR)
      pr_info("%s: out of memory\n", dev->name);
    mod_timer(&ag->oom_timer, jiffies + AG71XX_OOM_REFILL);
    napi_complete(napi);
    return 0;
  }

  u32 status = ag71xx_rr(ag, AG71XX_REG_RX_STATUS);
  if (status & RX_STATUS_OF) {
    ag71xx_wr(ag, AG71XX_REG_RX_STATUS, RX_STATUS_OF);
    dev->stats.rx_fifo_errors++;
    ag71xx_wr(ag, AG71XX_REG_RX_CTRL, 1);
  }
  if (done < limit) {
    if (status & RX_STATUS_PR)
      return limit;
    if (ag71xx_rr(ag, AG71XX_REG_TX_STATUS) & TX_STATUS_PS)
      return limit;
    napi_complete_then_masked(napi, [ag] { ag71xx_int_enable(ag, AG71XX_INT_POLL); });
    return done;
  }
  return limit;
}

void ag71xx_oom_timer_handler(unsigned long data) {
  ag71xx *ag = reinterpret_cast<ag71xx *>(data);
  napi_schedule(&ag->napi);
}

void ag71xx_tx_timeout(net_device *dev) {
  ag71xx *ag = priv(dev);
  if (ag->msg_enable & AG71XX_MSG_TX_ERR)
    pr_info("%s: tx timeout\n", dev->name);
  schedule_delayed_work(&ag->restart_work, 1);
}

}  // namespace zavik
