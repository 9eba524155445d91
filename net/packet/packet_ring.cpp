// Packet socket rings shared with the user program: set-up and mapping, the
// receive placement of the three ring formats (fixed frames, and blocks of
// variable-sized packets closed when full or by a retire timer), and the
// transmit ring with its completion.
#define pr_fmt(fmt) "packet: " fmt

#include "internal.h"

#include <net/flow_dissector.h>
#include <zavik/bitmap.h>
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/net.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>
#include <zavik/uio.h>
#include <zavik/vmalloc.h>

namespace zavik::packet {

namespace {

constexpr int SOCK_DGRAM_T = 1;
constexpr unsigned int MSG_DONTWAIT_F = 0x40;
constexpr u32 RING_FEATURE_FILL_RXHASH = 1;
constexpr u32 PAGE_BYTES = 4096;

u32 align16(u32 x) { return (x + 15u) & ~15u; }
u32 align8(u32 x) { return (x + 7u) & ~7u; }

page *pgv_to_page(const void *addr) {
  if (is_vmalloc_addr(addr))
    return vmalloc_to_page(addr);
  return virt_to_page(addr);
}

}  // namespace

namespace {

void *packet_lookup_frame(const packet_sock *po, const packet_ring *rb, u32 position, u32 status) {
  u32 pg_vec_pos = position / rb->frames_per_block;
  u32 frame_offset = position % rb->frames_per_block;
  char *h = rb->blocks[pg_vec_pos] + frame_offset * rb->frame_size;
  if (status != __packet_get_status(po, h))
    return nullptr;
  return h;
}

void *packet_current_frame(const packet_sock *po, const packet_ring *rb, u32 status) {
  return packet_lookup_frame(po, rb, rb->head, status);
}

u32 prev_index(u32 idx, u32 max) { return idx ? idx - 1 : max; }

block_desc *block_at(const packet_ring *rb, u32 idx) { return reinterpret_cast<block_desc *>(rb->blocks[idx]); }

u32 block_status(const block_desc *b) { return ring_block_status(b); }

void ns_to_ts(s64 ns, timespec64 *ts) {
  s32 rem;
  ts->tv_sec = div_s64_rem(ns, 1000000000, &rem);
  ts->tv_nsec = rem;
}

// The fields the three header versions share by name.
template <typename H>
void fill_lengths(H *hd, u32 len, u32 snaplen, u32 macoff, u32 netoff, const timespec64 &ts) {
  hd->rf_len = len;
  hd->rf_snaplen = snaplen;
  hd->rf_mac = static_cast<u16>(macoff);
  hd->rf_net = static_cast<u16>(netoff);
  hd->rf_sec = static_cast<u32>(ts.tv_sec);
}

// A transmit frame's rf_mac or rf_net.
template <typename H>
u16 frame_offset(const void *ph, bool net) {
  const H *h = static_cast<const H *>(ph);
  return net ? h->rf_net : h->rf_mac;
}

u32 tpacket_get_timestamp(skbuff *skb, timespec64 *ts, unsigned int flags) {
  s64 hw = skb_shinfo(skb)->hwtstamps;
  if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
    ns_to_ts(hw, ts);
    return RING_STATUS_TS_RAW_HARDWARE;
  }
  if (skb->tstamp) {
    ns_to_ts(skb->tstamp, ts);
    return RING_STATUS_TS_SOFTWARE;
  }
  return 0;
}

// ---- Version-3 blocks ------------------------------------------------------------------

void prb_open_block(packet_sock *po, block_core *bc, block_desc *b) {
  timespec64 ts;
  ktime_get_real_ts64(&ts);
  b->seq_num = bc->next_seq_num++;
  b->num_pkts = 0;
  u32 first = BLK_HDR_LEN + align8(bc->priv_size);
  b->blk_len = first;
  b->ts_first_sec = static_cast<u32>(ts.tv_sec);
  b->ts_first_nsec = static_cast<u32>(ts.tv_nsec);
  bc->block_start = reinterpret_cast<char *>(b);
  bc->next_packet = bc->block_start + first;
  bc->last_packet = bc->next_packet;
  b->offset_to_first_pkt = first;
  b->offset_to_priv = BLK_HDR_LEN;
  b->version = bc->version;
  bc->block_end = bc->block_start + bc->block_size;
  bc->frozen = 0;
  mod_timer(&bc->retire_timer, jiffies + bc->retire_timeout_ticks);
  bc->timer_block = bc->active_block;
  (void)po;
}

void prb_wait_fills(block_core *bc) {
  // One processor: copies into the block finish before the softirq or the
  // timer that closes it runs; nothing is left to wait for.
  WARN_ON_ONCE(atomic_read(&bc->fills_in_progress) > 1);
}

void prb_close_block(packet_sock *po, block_core *bc, block_desc *b, u32 extra) {
  u32 status = RING_STATUS_USER | extra;
  if (po->rx_stats.st_drops)
    status |= RING_STATUS_LOSING;
  if (b->num_pkts) {
    auto *last = reinterpret_cast<v3_hdr *>(bc->last_packet);
    last->rf_next_offset = 0;
    b->ts_last_sec = last->rf_sec;
    b->ts_last_nsec = last->rf_nsec;
  } else {
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    b->ts_last_sec = static_cast<u32>(ts.tv_sec);
    b->ts_last_nsec = static_cast<u32>(ts.tv_nsec);
  }
  ring_hand_over_block(b, status);
  po->sk.data_ready(&po->sk);
  bc->active_block = static_cast<u16>(bc->active_block == bc->block_count - 1 ? 0 : bc->active_block + 1);
}

void prb_freeze(packet_sock *po, block_core *bc) {
  po->rx_stats.st_freeze_count++;
  bc->frozen = 1;
}

// Opens the next block, or freezes the ring when the program still owns it.
block_desc *prb_dispatch_next_block(packet_sock *po, block_core *bc) {
  block_desc *b = block_at(&po->rx_ring, bc->active_block);
  if (block_status(b) & RING_STATUS_USER) {
    prb_freeze(po, bc);
    return nullptr;
  }
  prb_open_block(po, bc, b);
  return b;
}

void prb_retire_rx_blk_timer_expired(unsigned long data) {
  auto *po = reinterpret_cast<packet_sock *>(data);
  block_core *bc = &po->rx_ring.bc;
  unsigned long flags;
  local_irq_save(flags);
  if (bc->timer_stopping) {
    local_irq_restore(flags);
    return;
  }
  block_desc *b;
  if (!po->rx_ring.blocks)
    goto refresh;  // armed while the new ring is being swapped in
  b = block_at(&po->rx_ring, bc->active_block);
  if (b->num_pkts)
    prb_wait_fills(bc);
  if (bc->timer_block == bc->active_block) {
    if (!bc->frozen) {
      if (!b->num_pkts)
        goto refresh;
      prb_close_block(po, bc, b, RING_STATUS_BLK_TMO);
      if (!prb_dispatch_next_block(po, bc))
        goto refresh;
      goto out;
    }
    if (block_status(b) & RING_STATUS_USER)
      goto refresh;
    prb_open_block(po, bc, b);
    goto out;
  }
refresh:
  mod_timer(&bc->retire_timer, jiffies + bc->retire_timeout_ticks);
  bc->timer_block = bc->active_block;
out:
  local_irq_restore(flags);
}

void prb_fill_curr_block(char *curr, block_core *bc, block_desc *b, unsigned int len, skbuff *skb) {
  auto *ppd = reinterpret_cast<v3_hdr *>(curr);
  ppd->rf_next_offset = align8(len);
  bc->last_packet = curr;
  bc->next_packet = curr + align8(len);
  b->blk_len += align8(len);
  b->num_pkts++;
  atomic_inc(&bc->fills_in_progress);
  ppd->rf_pad16 = 0;
  if (skb_vlan_tag_present(skb)) {
    ppd->rf_vlan_tci = skb_vlan_tag_get(skb);
    ppd->rf_vlan_tpid = ntohs(skb->vlan_proto);
    ppd->rf_status = RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
  } else {
    ppd->rf_vlan_tci = 0;
    ppd->rf_vlan_tpid = 0;
    ppd->rf_status = 0;
  }
  ppd->rf_rxhash = (bc->feature_word & RING_FEATURE_FILL_RXHASH) ? skb_get_hash(skb) : 0;
}

char *prb_place(packet_sock *po, skbuff *skb, unsigned int len) {
  block_core *bc = &po->rx_ring.bc;
  block_desc *b = block_at(&po->rx_ring, bc->active_block);
  bc->current_frame = skb;
  if (bc->frozen) {
    if (block_status(b) & RING_STATUS_USER)
      return nullptr;
    prb_open_block(po, bc, b);
  }
  char *curr = bc->next_packet;
  if (curr + align8(len) < bc->block_end) {
    prb_fill_curr_block(curr, bc, b, len, skb);
    return curr;
  }
  if (block_status(b) == RING_STATUS_KERNEL) {
    prb_wait_fills(bc);
    prb_close_block(po, bc, b, 0);
  }
  b = prb_dispatch_next_block(po, bc);
  if (!b)
    return nullptr;
  curr = bc->next_packet;
  prb_fill_curr_block(curr, bc, b, len, skb);
  return curr;
}

// The retire timeout when the request leaves it to us: a block's worth of
// the bound device's line rate, 8 ms without a fast enough device.
unsigned int prb_calc_retire_blk_tmo(packet_sock *po, unsigned int blk_size) {
  unsigned int tmo;
  rtnl_lock();
  net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->bound_ifindex);
  tmo = retire_timeout_ms(dev ? packet_link_speed(dev) : 0, blk_size);
  rtnl_unlock();
  return tmo;
}

void init_prb_bdqc(packet_sock *po, packet_ring *rb, const ring_req *req) {
  block_core *bc = &rb->bc;
  memset(bc, 0, sizeof(*bc));
  bc->block_vec = rb->blocks;
  bc->next_seq_num = 1;
  bc->block_size = static_cast<int>(req->rr_block_size);
  bc->block_count = req->rr_block_count;
  bc->hdrlen = po->ring_hdrlen;
  bc->version = static_cast<u16>(po->ring_version);
  po->rx_stats.st_freeze_count = 0;
  bc->retire_timeout_ms = static_cast<u16>(req->rr_retire_timeout ? req->rr_retire_timeout
                                                                   : prb_calc_retire_blk_tmo(po, req->rr_block_size));
  bc->retire_timeout_ticks = msecs_to_jiffies(bc->retire_timeout_ms);
  bc->priv_size = static_cast<u16>(req->rr_priv_size);
  bc->max_frame_len = req->rr_block_size - BLK_HDR_LEN - align8(req->rr_priv_size);
  bc->feature_word = req->rr_feature_word;
  setup_timer(&bc->retire_timer, prb_retire_rx_blk_timer_expired, reinterpret_cast<unsigned long>(po));
  prb_open_block(po, bc, block_at(rb, 0));
}

// ---- Blocks ----------------------------------------------------------------------------

// Blocks of pages are split into single pages, each with its own count, so
// that every page can be mapped to the program on its own.
void free_pg_vec(char **pg_vec, unsigned int order, unsigned int len) {
  for (unsigned int i = 0; i < len; i++) {
    if (!pg_vec[i])
      continue;
    if (is_vmalloc_addr(pg_vec[i])) {
      vfree(pg_vec[i]);
      continue;
    }
    for (unsigned long pg = 0; pg < (1ul << order); pg++)
      free_pages(reinterpret_cast<unsigned long>(pg_vec[i]) + pg * PAGE_BYTES, 0);
  }
  kfree(pg_vec);
}

char *split_block(unsigned long addr, unsigned int order) {
  if (addr && order)
    split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
  return reinterpret_cast<char *>(addr);
}

// Physically contiguous pages when there are, else virtually contiguous
// memory, else pages after all with the allocator trying harder. A block
// beyond the page allocator's largest order can only be virtual.
char *alloc_one_pg_vec_page(unsigned int order) {
  bool pages = order < MAX_ORDER;
  gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;
  if (unsigned long p = pages ? __get_free_pages(gfp, order) : 0)
    return split_block(p, order);
  if (void *v = __vmalloc_node_flags_caller(PAGE_BYTES << order, NUMA_NO_NODE, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN,
                                            __builtin_return_address(0)))
    return static_cast<char *>(v);
  return pages ? split_block(__get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, order), order) : nullptr;
}

char **alloc_pg_vec(const ring_req *req, unsigned int order) {
  unsigned int count = req->rr_block_count;
  if (count > (1u << 30))
    return nullptr;
  auto **pg_vec = static_cast<char **>(kcalloc(count, sizeof(char *), GFP_KERNEL | __GFP_NOWARN));
  if (!pg_vec)
    return nullptr;
  for (unsigned int i = 0; i < count; i++) {
    // The caller sets the count: a killed caller stops here rather than
    // holding on to memory it cannot use.
    pg_vec[i] = fatal_signal_pending(current) ? nullptr : alloc_one_pg_vec_page(order);
    if (!pg_vec[i]) {
      free_pg_vec(pg_vec, order, count);
      return nullptr;
    }
  }
  return pg_vec;
}

unsigned int order_for(u32 size) {
  unsigned int order = 0;
  while ((PAGE_BYTES << order) < size)
    order++;
  return order;
}

}  // namespace

// ---- Set-up and mapping ----------------------------------------------------------------

int packet_set_ring(struct sock *sk, const ring_req *req, bool closing, bool tx) {
  packet_sock *po = pkt_sk(sk);
  packet_ring *rb = tx ? &po->tx_ring : &po->rx_ring;
  skbuff_queue *rb_queue = tx ? &sk->write_queue : &sk->receive_queue;
  char **pg_vec = nullptr;
  unsigned long *rx_owner_map = nullptr;
  int was_running, err = -EINVAL;
  // The order and count of the blocks to free at the end: the new ones until
  // the swap, the old ones after it.
  unsigned int order = 0, count = req->rr_block_count;
  __be16 num;

  if (!closing) {
    if (atomic_read(&po->map_count))
      return -EBUSY;
    if (po->tx_ring.tx_pending && tx)
      return -EBUSY;
  }
  if (req->rr_block_count) {
    if (rb->blocks)
      return -EBUSY;
    po->ring_hdrlen = po->ring_version == RING_V3 ? 68 : 52;
    if (static_cast<int>(req->rr_block_size) <= 0 || req->rr_block_size % PAGE_BYTES)
      return -EINVAL;
    if (po->ring_version == RING_V3) {
      u64 min = u64(BLK_HDR_LEN) + align8(req->rr_priv_size) + po->ring_hdrlen + po->ring_reserve;
      if (req->rr_priv_size > 0xffff || u64(req->rr_block_size) < min)
        return -EINVAL;
    }
    if (req->rr_frame_size < po->ring_hdrlen + po->ring_reserve || req->rr_frame_size % 16)
      return -EINVAL;
    u32 fpb = req->rr_block_size / req->rr_frame_size;
    if (!fpb)
      return -EINVAL;
    u64 frames = u64(fpb) * req->rr_block_count;
    if (frames > 0xffffffffu || frames != req->rr_frame_count)
      return -EINVAL;
    rb->frames_per_block = fpb;
    err = -ENOMEM;
    order = order_for(req->rr_block_size);
    pg_vec = alloc_pg_vec(req, order);
    if (!pg_vec)
      goto out;
    if (po->ring_version == RING_V3) {
      if (!tx) {
        rb->blocks = pg_vec;  // the block machinery reads the array
        rb->block_count = req->rr_block_count;
        init_prb_bdqc(po, rb, req);
        rb->blocks = nullptr;
        rb->block_count = 0;
      } else if (req->rr_retire_timeout || req->rr_priv_size || req->rr_feature_word) {
        err = -EINVAL;
        goto out_free_pg_vec;
      }
    } else if (!tx) {
      rx_owner_map = bitmap_zalloc(req->rr_frame_count, GFP_KERNEL | __GFP_NOWARN);
      if (!rx_owner_map)
        goto out_free_pg_vec;
    }
  } else {
    if (req->rr_frame_count)
      goto out;
  }

  // The hook stays off while the receive function and the ring change.
  was_running = po->hook_active;
  num = po->bound_protocol;
  if (was_running) {
    po->bound_protocol = 0;
    unregister_prot_hook(sk, false);
  }
  synchronize_net();

  err = -EBUSY;
  mutex_lock(&po->pg_vec_lock);
  if (closing || atomic_read(&po->map_count) == 0) {
    err = 0;
    unsigned long flags;
    local_irq_save(flags);
    char **old = rb->blocks;
    rb->blocks = pg_vec;
    pg_vec = old;
    if (po->ring_version != RING_V3) {
      unsigned long *old_map = rb->rx_owner_map;
      rb->rx_owner_map = rx_owner_map;
      rx_owner_map = old_map;
    }
    rb->frame_max = req->rr_frame_count - 1;
    rb->head = 0;
    rb->frame_size = req->rr_frame_size;
    local_irq_restore(flags);
    unsigned int old_order = rb->block_order;
    rb->block_order = order;
    order = old_order;
    unsigned int old_count = rb->block_count;
    rb->block_count = count;
    count = old_count;
    rb->block_pages = req->rr_block_size / PAGE_BYTES;
    po->rx_hook.func = po->rx_ring.blocks ? tpacket_rcv : packet_rcv;
    skb_queue_purge(rb_queue);
    if (atomic_read(&po->map_count))
      pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->map_count));
  }
  mutex_unlock(&po->pg_vec_lock);

  if (was_running) {
    po->bound_protocol = num;
    register_prot_hook(sk);
  }
  if (pg_vec && !err && po->ring_version == RING_V3 && !tx) {
    // The old version-3 ring's timer stops before its blocks go.
    local_bh_disable();
    po->rx_ring.bc.timer_stopping = 1;
    local_bh_enable();
    del_timer_sync(&po->rx_ring.bc.retire_timer);
    memset(&po->rx_ring.bc, 0, sizeof(po->rx_ring.bc));
  }
  if (err && po->ring_version == RING_V3 && !tx && pg_vec)
    del_timer_sync(&rb->bc.retire_timer);
  if (po->ring_version != RING_V3)
    bitmap_free(rx_owner_map);
out_free_pg_vec:
  if (pg_vec)
    free_pg_vec(pg_vec, order, count);
out:
  return err;
}

namespace {

void packet_mm_open(vm_area_struct *vma) {
  auto *sock = static_cast<socket *>(vma->vm_file->private_data);
  if (sock && sock->sk)
    atomic_inc(&pkt_sk(sock->sk)->map_count);
}

void packet_mm_close(vm_area_struct *vma) {
  auto *sock = static_cast<socket *>(vma->vm_file->private_data);
  if (sock && sock->sk)
    atomic_dec(&pkt_sk(sock->sk)->map_count);
}

const vm_operations_struct packet_mmap_ops = {.open = packet_mm_open, .close = packet_mm_close};

}  // namespace

int packet_mmap(file *, socket *sock, vm_area_struct *vma) {
  packet_sock *po = pkt_sk(sock->sk);
  if (vma->vm_pgoff)
    return -EINVAL;
  packet_ring *const rings[] = {&po->rx_ring, &po->tx_ring};
  mutex_lock(&po->pg_vec_lock);
  int err = -EINVAL;
  unsigned long expected = 0;
  for (packet_ring *rb : rings)
    if (rb->blocks)
      expected += static_cast<unsigned long>(rb->block_count) * rb->block_pages * PAGE_BYTES;
  unsigned long size = vma->vm_end - vma->vm_start;
  if (expected == 0 || size != expected)
    goto out;
  {
    unsigned long start = vma->vm_start;
    for (packet_ring *rb : rings) {
      if (!rb->blocks)
        continue;
      for (u32 i = 0; i < rb->block_count; i++) {
        char *kaddr = rb->blocks[i];
        for (u32 pg = 0; pg < rb->block_pages; pg++) {
          err = vm_insert_page(vma, start, pgv_to_page(kaddr));
          if (err)
            goto out;
          start += PAGE_BYTES;
          kaddr += PAGE_BYTES;
        }
      }
    }
  }
  atomic_inc(&po->map_count);
  vma->vm_ops = &packet_mmap_ops;
  err = 0;
out:
  mutex_unlock(&po->pg_vec_lock);
  return err;
}

// ---- Room, poll ------------------------------------------------------------------------

int ring_room(packet_sock *po, skbuff *) {
  packet_ring *rb = &po->rx_ring;
  if (po->ring_version == RING_V3) {
    u32 n = rb->block_count, idx = rb->bc.active_block;
    if (!(block_status(block_at(rb, (idx + n / 4) % n)) & RING_STATUS_USER))
      return ROOM_NORMAL;
    return block_status(block_at(rb, idx)) & RING_STATUS_USER ? ROOM_NONE : ROOM_LOW;
  }
  u32 len = rb->frame_max + 1;
  if (packet_lookup_frame(po, rb, (rb->head + len / 4) % len, RING_STATUS_KERNEL))
    return ROOM_NORMAL;
  return packet_lookup_frame(po, rb, rb->head, RING_STATUS_KERNEL) ? ROOM_LOW : ROOM_NONE;
}

bool rx_ring_readable(packet_sock *po) {
  packet_ring *rb = &po->rx_ring;
  if (po->ring_version == RING_V3) {
    u32 prev = prev_index(rb->bc.active_block, rb->block_count - 1);
    return block_status(block_at(rb, prev)) != RING_STATUS_KERNEL;
  }
  return !packet_lookup_frame(po, rb, prev_index(rb->head, rb->frame_max), RING_STATUS_KERNEL);
}

bool tx_ring_writable(packet_sock *po) {
  return packet_current_frame(po, &po->tx_ring, RING_STATUS_AVAILABLE) != nullptr;
}

// ---- Receive into the ring -------------------------------------------------------------

int tpacket_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev) {
  struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
  packet_sock *po = pkt_sk(sk);
  if (!((po->pkt_type_mask >> skb->pkt_type) & 1)) {
    consume_skb(skb);
    return 0;
  }
  u8 *skb_head = skb->data;
  unsigned int skb_len = skb->len;
  unsigned int snaplen, res, macoff, netoff;
  u32 status = RING_STATUS_USER;
  skbuff *copy_skb = nullptr;
  bool do_vnet = false;
  bool is_drop_n_account = false;
  char *h = nullptr;
  timespec64 ts;
  unsigned long flags;

  res = packet_rcv_prepare(skb, dev, sk);
  snaplen = skb->len;
  if (!res)
    goto drop_n_restore;
  status |= packet_csum_status(skb);
  if (snaplen > res)
    snaplen = res;

  if (sk->type == SOCK_DGRAM_T) {
    macoff = netoff = align16(po->ring_hdrlen) + 16 + po->ring_reserve;
  } else {
    unsigned int maclen = static_cast<unsigned int>(skb_network_offset(skb));
    netoff = align16(po->ring_hdrlen + (maclen < 16 ? 16 : maclen)) + po->ring_reserve;
    if (po->vnet_header) {
      netoff += sizeof(vnet_hdr);
      do_vnet = true;
    }
    macoff = netoff - maclen;
  }
  if (netoff > 0xffff) {
    po->rx_stats.st_drops++;
    goto drop_n_restore;
  }
  if (po->ring_version <= RING_V2) {
    if (macoff + snaplen > po->rx_ring.frame_size) {
      if (po->copy_threshold && atomic_read(&sk->rmem_alloc) < sk->rcvbuf) {
        if (skb_shared(skb)) {
          copy_skb = skb_clone(skb, GFP_ATOMIC);
        } else {
          // The copy is this very frame: it keeps its link-layer header.
          copy_skb = skb_get(skb);
          skb_head = skb->data;
        }
        if (copy_skb) {
          // recvmsg reads the address and the untrimmed length from here.
          packet_fill_ll(copy_skb, reinterpret_cast<link_sockaddr *>(copy_skb->cb), po, dev, orig_dev);
          *reinterpret_cast<u32 *>(copy_skb->cb) = copy_skb->len;
          skb_set_owner_r(copy_skb, sk);
        }
      }
      int left = static_cast<int>(po->rx_ring.frame_size) - static_cast<int>(macoff);
      snaplen = left > 0 ? static_cast<unsigned int>(left) : 0;
      if (left < 0)
        do_vnet = false;
    }
  } else if (macoff + snaplen > po->rx_ring.bc.max_frame_len) {
    unsigned int nval = static_cast<int>(po->rx_ring.bc.max_frame_len) - static_cast<int>(macoff) > 0
                            ? po->rx_ring.bc.max_frame_len - macoff
                            : 0;
    if (!po->clamp_logged) {
      po->clamp_logged = true;
      pr_err("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval, macoff);
    }
    snaplen = nval;
    if (static_cast<int>(po->rx_ring.bc.max_frame_len) - static_cast<int>(macoff) < 0) {
      snaplen = 0;
      macoff = po->rx_ring.bc.max_frame_len;
      do_vnet = false;
    }
  }

  local_irq_save(flags);
  if (po->ring_version <= RING_V2) {
    h = static_cast<char *>(packet_current_frame(po, &po->rx_ring, RING_STATUS_KERNEL));
    if (h && test_bit(po->rx_ring.head, po->rx_ring.rx_owner_map))
      h = nullptr;
    if (h)
      set_bit(po->rx_ring.head, po->rx_ring.rx_owner_map);
  } else {
    h = prb_place(po, skb, macoff + snaplen);
  }
  if (!h) {
    local_irq_restore(flags);
    goto drop_n_account;
  }
  if (do_vnet) {
    vnet_hdr vh;
    if (packet_vnet_from_skb(skb, &vh)) {
      if (po->ring_version <= RING_V2)
        clear_bit(po->rx_ring.head, po->rx_ring.rx_owner_map);
      else
        atomic_dec(&po->rx_ring.bc.fills_in_progress);
      local_irq_restore(flags);
      goto drop_n_account;
    }
    memcpy(h + macoff - sizeof(vh), &vh, sizeof(vh));
  }
  {
    u32 slot = po->rx_ring.head;
    if (po->ring_version <= RING_V2) {
      po->rx_ring.head = po->rx_ring.head == po->rx_ring.frame_max ? 0 : po->rx_ring.head + 1;
      if (po->rx_stats.st_drops)
        status |= RING_STATUS_LOSING;
    }
    po->rx_stats.st_packets++;
    if (copy_skb) {
      status |= RING_STATUS_COPY;
      __skb_queue_tail(&sk->receive_queue, copy_skb);
    }
    local_irq_restore(flags);

    (void)skb_copy_bits(skb, 0, h + macoff, static_cast<int>(snaplen));
    u32 ts_status = tpacket_get_timestamp(skb, &ts, po->ring_tstamp_flags);
    if (!ts_status)
      ktime_get_real_ts64(&ts);
    status |= ts_status;

    unsigned int hdr_size;
    switch (po->ring_version) {
      case RING_V1: {
        auto *hd = reinterpret_cast<v1_hdr *>(h);
        fill_lengths(hd, skb->len, snaplen, macoff, netoff, ts);
        hd->rf_usec = static_cast<u32>(ts.tv_nsec / 1000);
        hdr_size = sizeof(v1_hdr);
        break;
      }
      case RING_V2: {
        auto *hd = reinterpret_cast<v2_hdr *>(h);
        fill_lengths(hd, skb->len, snaplen, macoff, netoff, ts);
        hd->rf_nsec = static_cast<u32>(ts.tv_nsec);
        if (skb_vlan_tag_present(skb)) {
          hd->rf_vlan_tci = skb_vlan_tag_get(skb);
          hd->rf_vlan_tpid = ntohs(skb->vlan_proto);
          status |= RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
        } else {
          hd->rf_vlan_tci = 0;
          hd->rf_vlan_tpid = 0;
        }
        memset(hd->rf_padding, 0, sizeof(hd->rf_padding));
        hdr_size = sizeof(v2_hdr);
        break;
      }
      default: {
        auto *hd = reinterpret_cast<v3_hdr *>(h);
        hd->rf_status |= status;
        fill_lengths(hd, skb->len, snaplen, macoff, netoff, ts);
        hd->rf_nsec = static_cast<u32>(ts.tv_nsec);
        memset(hd->rf_padding, 0, sizeof(hd->rf_padding));
        hdr_size = sizeof(v3_hdr);
        break;
      }
    }
    auto *sll = reinterpret_cast<link_sockaddr *>(h + align16(hdr_size));
    packet_fill_ll(skb, sll, po, dev, orig_dev);
    sll->family = AF_PACKET;
    sll->protocol = skb->protocol;

    if (po->ring_version <= RING_V2) {
      local_irq_save(flags);
      // A frame too short for even the headers holds none of the data.
      unsigned int used = macoff + snaplen < po->rx_ring.frame_size ? macoff + snaplen : po->rx_ring.frame_size;
      ring_hand_over_frame(po, h, h + used, status);
      clear_bit(slot, po->rx_ring.rx_owner_map);
      local_irq_restore(flags);
      sk->data_ready(sk);
    } else {
      atomic_dec(&po->rx_ring.bc.fills_in_progress);
    }
  }

drop_n_restore:
  packet_rcv_discard(skb, skb_head, skb_len, is_drop_n_account);
  return 0;

drop_n_account:
  is_drop_n_account = true;
  po->rx_stats.st_drops++;
  sk->data_ready(sk);
  kfree_skb(copy_skb);
  goto drop_n_restore;
}

// ---- Transmit from the ring ------------------------------------------------------------

namespace {

void tpacket_destruct_skb(skbuff *skb) {
  packet_sock *po = pkt_sk(skb->sk);
  if (po->tx_ring.blocks) {
    void *ph = skb_shinfo(skb)->destructor_arg;
    if (po->tx_ring.tx_pending)
      po->tx_ring.tx_pending--;
    u32 ts = 0;
    timespec64 t;
    ts = tpacket_get_timestamp(skb, &t, po->ring_tstamp_flags);
    if (ts) {
      switch (po->ring_version) {
        case RING_V1:
          static_cast<v1_hdr *>(ph)->rf_sec = static_cast<u32>(t.tv_sec);
          static_cast<v1_hdr *>(ph)->rf_usec = static_cast<u32>(t.tv_nsec / 1000);
          break;
        case RING_V2:
          static_cast<v2_hdr *>(ph)->rf_sec = static_cast<u32>(t.tv_sec);
          static_cast<v2_hdr *>(ph)->rf_nsec = static_cast<u32>(t.tv_nsec);
          break;
        default:
          static_cast<v3_hdr *>(ph)->rf_sec = static_cast<u32>(t.tv_sec);
          static_cast<v3_hdr *>(ph)->rf_nsec = static_cast<u32>(t.tv_nsec);
          break;
      }
    }
    __packet_set_status(po, ph, RING_STATUS_AVAILABLE | ts);
    if (!po->tx_ring.tx_pending)
      complete(&po->tx_done);
  }
  sock_wfree(skb);
}

u32 frame_len(const packet_sock *po, const void *ph) {
  switch (po->ring_version) {
    case RING_V1: return static_cast<const v1_hdr *>(ph)->rf_len;
    case RING_V2: return static_cast<const v2_hdr *>(ph)->rf_len;
    default: return static_cast<const v3_hdr *>(ph)->rf_len;
  }
}

// Parses one transmit frame: its data and length, or a negative error.
int tpacket_parse_header(packet_sock *po, void *frame, int size_max, char **data) {
  if (po->ring_version == RING_V3 && static_cast<v3_hdr *>(frame)->rf_next_offset != 0) {
    if (!po->vso_logged) {
      po->vso_logged = true;
      pr_warn("variable sized slot not supported\n");
    }
    return -EINVAL;
  }
  int len = static_cast<int>(frame_len(po, frame));
  if (len < 0 || len > size_max) {
    pr_err("packet size is too long (%d > %d)\n", len, size_max);
    return -EMSGSIZE;
  }
  unsigned int off_min = po->ring_hdrlen - sizeof(link_sockaddr);
  unsigned int off = off_min;
  if (po->tx_has_offset) {
    unsigned int off_max = po->tx_ring.frame_size - static_cast<unsigned int>(len);
    bool net = po->sk.type == SOCK_DGRAM_T;
    off = po->ring_version == RING_V1   ? frame_offset<v1_hdr>(frame, net)
          : po->ring_version == RING_V2 ? frame_offset<v2_hdr>(frame, net)
                                        : frame_offset<v3_hdr>(frame, net);
    if (off < off_min || off > off_max)
      return -EINVAL;
  }
  *data = static_cast<char *>(frame) + off;
  return len;
}

}  // namespace

// The frame's bytes are copied into the packet, so no later layer can see
// the ring frame change under it; the frame stays the kernel's (sending)
// until the packet is released.
int tpacket_snd(packet_sock *po, msghdr *msg) {
  struct sock *sk = &po->sk;
  int err = 0, len_sum = 0, status = 0;
  bool need_wait = !(msg->msg_flags & MSG_DONTWAIT_F);
  skbuff *skb = nullptr;
  unsigned char *addr;
  __be16 proto;
  mutex_lock(&po->pg_vec_lock);
  if (!po->tx_ring.blocks) {
    mutex_unlock(&po->pg_vec_lock);
    return -EBUSY;
  }
  net_device *dev = packet_send_device(po, msg, &proto, &addr, &err);
  if (!dev) {
    mutex_unlock(&po->pg_vec_lock);
    return err;
  }
  sockcm_cookie sockc{};
  err = packet_cmsg(sk, msg, &sockc);
  if (err)
    goto out_put;
  {
    int reserve = sk->type == SOCK_DGRAM_T ? 0 : dev->hard_header_len;
    int size_max = static_cast<int>(po->tx_ring.frame_size - (po->ring_hdrlen - sizeof(link_sockaddr)));
    if (!po->vnet_header && size_max > static_cast<int>(dev->mtu) + reserve + VLAN_HLEN)
      size_max = static_cast<int>(dev->mtu) + reserve + VLAN_HLEN;
    reinit_completion(&po->tx_done);
    void *ph = nullptr;
    long timeo = 0;
    do {
      ph = packet_current_frame(po, &po->tx_ring, RING_STATUS_SEND_REQUEST);
      if (!ph) {
        // Wait for the frames in flight; the last completion wakes us.
        if (need_wait && (skb || po->tx_ring.tx_pending)) {
          timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT_F);
          timeo = wait_for_completion_interruptible_timeout(&po->tx_done, static_cast<unsigned long>(timeo));
          if (timeo <= 0) {
            err = !timeo ? -ETIMEDOUT : -ERESTARTSYS;
            goto out_put;
          }
        }
        if (need_wait && po->tx_ring.tx_pending)
          continue;
        break;
      }
      skb = nullptr;
      char *data = nullptr;
      vnet_hdr vh{};
      int tp_len = tpacket_parse_header(po, ph, size_max, &data);
      if (tp_len < 0) {
        err = tp_len;
        goto tpacket_error;
      }
      if (po->vnet_header) {
        if (tp_len < static_cast<int>(sizeof(vh))) {
          err = -EINVAL;
          goto tpacket_error;
        }
        memcpy(&vh, data, sizeof(vh));
        data += sizeof(vh);
        tp_len -= sizeof(vh);
        if ((vh.flags & VNET_F_NEEDS_CSUM) && vh.csum_start + vh.csum_offset + 2 > vh.hdr_len)
          vh.hdr_len = static_cast<u16>(vh.csum_start + vh.csum_offset + 2);
        if (vh.hdr_len > tp_len) {
          err = -EINVAL;
          goto tpacket_error;
        }
      }
      {
        unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        unsigned int tlen = dev->needed_tailroom;
        skb = sock_alloc_send_pskb(sk, hlen + tlen + sizeof(link_sockaddr) + static_cast<unsigned int>(tp_len), 0,
                                   !need_wait, &err, 0);
        if (!skb) {
          // The frame stays a send request; report what left already.
          if (len_sum)
            err = len_sum;
          goto out_put;
        }
        skb_reserve(skb, static_cast<int>(hlen));
        skb_reset_network_header(skb);
        skb->protocol = proto;
        skb->dev = dev;
        skb->priority = sk->priority;
        skb->mark = sockc.mark;
        __sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);
        skb_shinfo(skb)->destructor_arg = ph;
        if (sk->type == SOCK_DGRAM_T) {
          int off = dev->header_ops_ && dev->header_ops_->create
                        ? dev->header_ops_->create(skb, dev, ntohs(proto), addr, nullptr,
                                                   static_cast<unsigned int>(tp_len))
                        : 0;
          if (off < 0) {
            err = -EINVAL;
            goto tpacket_error;
          }
        } else if (reserve) {
          int r = packet_check_raw_header(dev, data, static_cast<unsigned int>(tp_len), reserve, sk);
          if (r < 0) {
            err = -EINVAL;
            goto tpacket_error;
          }
          skb_reserve(skb, -reserve);
          if (tp_len < reserve)
            skb_reset_network_header(skb);
          else
            skb_set_network_header(skb, reserve);
        }
        memcpy(skb_put(skb, static_cast<unsigned int>(tp_len)), data, static_cast<size_t>(tp_len));
        if (sk->type != SOCK_DGRAM_T && tp_len < reserve && reserve) {
          unsigned int pad = static_cast<unsigned int>(reserve - tp_len);
          memset(skb_put(skb, pad), 0, pad);
        }
        if (sk->type != SOCK_DGRAM_T && !skb->protocol && dev->type == ARPHRD_ETHER && tp_len >= ETH_HLEN)
          skb->protocol = reinterpret_cast<ethhdr *>(skb->data)->h_proto;
        packet_locate_transport(skb, reserve);
        if (!po->vnet_header && tp_len > static_cast<int>(dev->mtu) + reserve &&
            !packet_extra_vlan_len_allowed(dev, skb)) {
          err = -EMSGSIZE;
          goto tpacket_error;
        }
        if (po->vnet_header && packet_vnet_to_skb(skb, &vh)) {
          err = -EINVAL;
          goto tpacket_error;
        }
      }
      skb->destructor = tpacket_destruct_skb;
      __packet_set_status(po, ph, RING_STATUS_SENDING);
      po->tx_ring.tx_pending++;
      status = RING_STATUS_SEND_REQUEST;
      err = po->xmit_fn(skb);
      if (err > 0 && err != NET_XMIT_CN) {
        err = -ENOBUFS;
        if (__packet_get_status(po, ph) == RING_STATUS_AVAILABLE) {
          __packet_set_status(po, ph, status);
          skb = nullptr;
          goto out_put;
        }
      }
      err = 0;
      po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
      len_sum += tp_len;
      continue;

    tpacket_error:
      if (po->tx_skip_malformed) {
        __packet_set_status(po, ph, RING_STATUS_AVAILABLE);
        po->tx_ring.head = po->tx_ring.head == po->tx_ring.frame_max ? 0 : po->tx_ring.head + 1;
        kfree_skb(skb);
        skb = nullptr;
        continue;
      }
      __packet_set_status(po, ph, RING_STATUS_WRONG_FORMAT);
      kfree_skb(skb);
      goto out_put;
    } while (true);
    err = len_sum;
  }
out_put:
  dev_put(dev);
  mutex_unlock(&po->pg_vec_lock);
  return err;
}

}  // namespace zavik::packet
