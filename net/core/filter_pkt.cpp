// The packet data helpers: copying bytes in and out of a packet, checksum
// fix-ups after a rewrite, making data linear and writable, growing and
// shrinking the packet at its head, its tail and behind its network
// header, translating between IPv4 and IPv6 header room, VLAN tags, the
// packet type and the flow hash. Every helper that may move the data
// refreshes the data end the packet context reads, whether it succeeded
// or not.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/filter_helpers.h>
#include <net/flow_dissector.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/skb_rcsum.h>
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/if_vlan.h>
#include <zavik/inet.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

namespace zavik {

namespace {

inline skbuff *ctx_skb(u64 v) { return reinterpret_cast<skbuff *>(static_cast<uintptr_t>(v)); }
inline void *u64_ptr(u64 v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }
inline u64 err_ret(int err) { return static_cast<u64>(static_cast<s64>(err)); }

constexpr u32 MAX_OFFSET = 0xffff;
constexpr unsigned int HEAD_ROOM_ROUND = 64;

// Makes the first write_len bytes linear and private; the data end is
// refreshed either way.
int bpf_try_make_writable(skbuff *skb, unsigned int write_len) {
  int err = skb_ensure_writable(skb, static_cast<int>(write_len));
  bpf_compute_data_end(skb);
  return err;
}

void skb_clear_hash(skbuff *skb) {
  skb->hash = 0;
  skb->sw_hash = 0;
  skb->l4_hash = 0;
}

// Head room of at least headroom bytes on a private head: the missing room
// is rounded up to 64 bytes.
int bpf_skb_cow(skbuff *skb, unsigned int headroom) {
  unsigned int delta = headroom > skb_headroom(skb) ? headroom - skb_headroom(skb) : 0;
  if (delta || skb_cloned(skb))
    return pskb_expand_head(skb, static_cast<int>((delta + HEAD_ROOM_ROUND - 1) & ~(HEAD_ROOM_ROUND - 1)), 0,
                            GFP_ATOMIC);
  return 0;
}


bool transport_header_was_set(const skbuff *skb) { return skb->transport_header != SKB_HEADER_UNSET; }

// The shortest a resizing helper may leave the packet: its headers, and a
// partial checksum's field, stay inside.
u32 bpf_skb_min_len(const skbuff *skb) {
  int min_len = skb_network_offset(skb);
  if (transport_header_was_set(skb))
    min_len = skb_transport_offset(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    min_len = skb_checksum_start_offset(skb) + skb->csum_offset + static_cast<int>(sizeof(u16));
  return min_len < 0 ? 0 : static_cast<u32>(min_len);
}

// The longest: a frame the device can send. A packet without a device
// is bounded by what an offset can address.
u32 bpf_skb_max_len(const skbuff *skb) {
  return skb->dev ? skb->dev->mtu + skb->dev->hard_header_len : 0xffffu;
}

void skb_gso_reset(skbuff *skb) {
  skb_shinfo(skb)->gso_size = 0;
  skb_shinfo(skb)->gso_segs = 0;
  skb_shinfo(skb)->gso_type = 0;
}

// Where a complete sum starts, from the data: at traffic-control ingress
// behind the link-layer header, which was pulled before the sum was taken.
u32 rcsum_start(const skbuff *skb, u32 off) {
  u32 start = skb_at_tc_ingress(skb) ? skb->mac_len : 0;
  return start < off ? start : off;
}

// A complete sum after the bytes behind the first off moved len positions
// further from (grow) or nearer to (shrink) the start. An odd move puts each
// of them in the other half of its 16-bit word, so their part of the sum,
// the whole less the part in front, is byte-rotated.
void moved_rcsum(skbuff *skb, u32 off, u32 len) {
  if (!(len & 1))
    return;
  u32 start = rcsum_start(skb, off);
  u32 front = csum_partial(skb->data + start, static_cast<int>(off - start), 0);
  skb->csum = csum_block_add(front, csum_sub(skb->csum, front), 1);
}

// Moving bytes at the front. Push: len more bytes, the first off bytes
// moved to the new front and zeroes behind them.
int bpf_skb_generic_push(skbuff *skb, u32 off, u32 len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    moved_rcsum(skb, off, len);
  skb_push(skb, len);
  memmove(skb->data, skb->data + len, off);
  memset(skb->data + off, 0, len);
  return 0;
}

// Pop: the len bytes behind the first off leave, the first off bytes move
// up to close the gap.
int bpf_skb_generic_pop(skbuff *skb, u32 off, u32 len) {
  if (!pskb_may_pull(skb, off + len))
    return -ENOMEM;
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb->csum = csum_block_sub(skb->csum, csum_partial(skb->data + off, static_cast<int>(len), 0),
                               static_cast<int>(off - rcsum_start(skb, off)));
    moved_rcsum(skb, off, len);
  } else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < static_cast<int>(off + len)) {
    // The checksum field moves with the bytes in front, or leaves.
    skb->ip_summed = CHECKSUM_NONE;
  }
  memmove(skb->data + len, skb->data, off);
  __skb_pull(skb, len);
  return 0;
}

// The header positions move with the bytes before off: back by len on a
// push, up by len on a pop. The transport header moves too when it was
// the network header.
void move_headers(skbuff *skb, int delta, bool trans_same) {
  if (skb_mac_header_was_set(skb))
    skb->mac_header = static_cast<u16>(skb->mac_header + delta);
  skb->network_header = static_cast<u16>(skb->network_header + delta);
  if (trans_same)
    skb->transport_header = skb->network_header;
}

int bpf_skb_net_hdr_push(skbuff *skb, u32 off, u32 len) {
  bool trans_same = skb->transport_header == skb->network_header;
  int ret = bpf_skb_generic_push(skb, off, len);
  if (!ret)
    move_headers(skb, -static_cast<int>(len), trans_same);
  return ret;
}

int bpf_skb_net_hdr_pop(skbuff *skb, u32 off, u32 len) {
  bool trans_same = skb->transport_header == skb->network_header;
  int ret = bpf_skb_generic_pop(skb, off, len);
  if (!ret)
    move_headers(skb, static_cast<int>(len), trans_same);
  return ret;
}

// A segmentation-offload packet whose headers grew (delta < 0) or shrank
// by |delta|: its segments carry that much less or more payload.
void gso_adjust(skbuff *skb, int payload_delta, u32 from_type, u32 to_type) {
  if (!skb_is_gso(skb))
    return;
  skb_shared_info *shinfo = skb_shinfo(skb);
  if (shinfo->gso_type & from_type) {
    shinfo->gso_type &= ~from_type;
    shinfo->gso_type |= to_type;
  }
  shinfo->gso_size = static_cast<u16>(shinfo->gso_size + payload_delta);
  shinfo->gso_type |= SKB_GSO_DODGY;
  shinfo->gso_segs = 0;
}

constexpr u32 IPV4_BASE_LEN = 20, IPV6_BASE_LEN = 40, XLAT_LEN = IPV6_BASE_LEN - IPV4_BASE_LEN;

// The bytes in front of the moved room, from the data: they must be in
// the linear head (a network header behind the data cannot be moved).
int front_len(skbuff *skb, u32 extra, u32 *off) {
  int net = skb_network_offset(skb);
  if (net < 0)
    return -ENOTSUPP;
  *off = static_cast<u32>(net) + extra;
  return pskb_may_pull(skb, *off) ? 0 : -ENOMEM;
}

// Opens (grow) or closes len bytes of room extra bytes behind the network
// header: a grown head is made private with the room in front, a shrunk
// one only private. A segmentation-offload packet's segments change by as
// much payload, and its type from from_gso to to_gso where it was one.
int bpf_skb_net_room(skbuff *skb, u32 extra, u32 len, bool grow, u32 from_gso, u32 to_gso) {
  u32 off;
  int ret = front_len(skb, extra, &off);
  if (ret < 0)
    return ret;
  ret = grow ? bpf_skb_cow(skb, len) : skb_unclone(skb, GFP_ATOMIC);
  if (ret < 0)
    return ret;
  ret = grow ? bpf_skb_net_hdr_push(skb, off, len) : bpf_skb_net_hdr_pop(skb, off, len);
  if (ret < 0)
    return ret;
  gso_adjust(skb, grow ? -static_cast<int>(len) : static_cast<int>(len), from_gso, to_gso);
  return 0;
}

// IPv4 to IPv6 (to_ipv6) or back: the network header grows or shrinks by
// the difference, and a TCP offload type follows the family.
int bpf_skb_proto_xlat(skbuff *skb, bool to_ipv6) {
  int ret = to_ipv6 ? bpf_skb_net_room(skb, 0, XLAT_LEN, true, SKB_GSO_TCPV4, SKB_GSO_TCPV6)
                    : bpf_skb_net_room(skb, 0, XLAT_LEN, false, SKB_GSO_TCPV6, SKB_GSO_TCPV4);
  if (ret < 0)
    return ret;
  skb->protocol = htons(to_ipv6 ? ETH_P_IPV6 : ETH_P_IP);
  skb_clear_hash(skb);
  return 0;
}

u32 bpf_skb_net_base_len(const skbuff *skb) {
  if (skb->protocol == htons(ETH_P_IP))
    return IPV4_BASE_LEN;
  if (skb->protocol == htons(ETH_P_IPV6))
    return IPV6_BASE_LEN;
  return 0;
}

// At traffic-control ingress the link-layer header was pulled already: a
// complete sum gets it back around the VLAN operations, which work on
// the frame from the link-layer header on.
void bpf_push_mac_rcsum(skbuff *skb) {
  if (skb_at_tc_ingress(skb))
    skb_postpush_rcsum(skb, skb_mac_header(skb), skb->mac_len);
}
void bpf_pull_mac_rcsum(skbuff *skb) {
  if (skb_at_tc_ingress(skb))
    skb_postpull_rcsum(skb, skb_mac_header(skb), skb->mac_len);
}

// Copies len bytes at off out of the packet: 0 or -EFAULT.
int copy_out(const skbuff *skb, u32 off, void *to, u32 len) {
  if (off > MAX_OFFSET)
    return -EFAULT;
  if (static_cast<u64>(off) + len <= skb_headlen(skb)) {
    memcpy(to, skb->data + off, len);
    return 0;
  }
  return skb_copy_bits(skb, static_cast<int>(off), to, static_cast<int>(len)) < 0 ? -EFAULT : 0;
}

}  // namespace

// ---- Bytes in and out --------------------------------------------------------------------

u64 bpf_skb_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64) {
  int err = copy_out(ctx_skb(ctx), static_cast<u32>(offset), u64_ptr(to), static_cast<u32>(len));
  if (err)
    memset(u64_ptr(to), 0, static_cast<u32>(len));
  return err_ret(err);
}

unsigned long bpf_skb_copy(void *dst, const void *skb, unsigned long off, unsigned long len) {
  if (off > MAX_OFFSET)
    return len;
  return copy_out(static_cast<const skbuff *>(skb), static_cast<u32>(off), dst, static_cast<u32>(len)) ? len : 0;
}

u64 bpf_skb_store_bytes(u64 ctx, u64 offset, u64 from, u64 len, u64 flags) {
  skbuff *skb = ctx_skb(ctx);
  u32 off = static_cast<u32>(offset), n = static_cast<u32>(len);
  if (flags & ~(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH))
    return err_ret(-EINVAL);
  if (off > MAX_OFFSET)
    return err_ret(-EFAULT);
  if (bpf_try_make_writable(skb, off + n))
    return err_ret(-EFAULT);
  u8 *ptr = skb->data + off;
  if (flags & BPF_F_RECOMPUTE_CSUM)
    skb_postpull_rcsum(skb, ptr, n, static_cast<int>(off));
  memcpy(ptr, u64_ptr(from), n);
  if (flags & BPF_F_RECOMPUTE_CSUM)
    skb_postpush_rcsum(skb, ptr, n, static_cast<int>(off));
  if (flags & BPF_F_INVALIDATE_HASH)
    skb_clear_hash(skb);
  return 0;
}

// ---- Checksums -----------------------------------------------------------------------------

namespace {

// The 16-bit checksum field at off, aligned, addressable and in a private
// linear head; null when it is none of these.
u8 *csum_field(skbuff *skb, u32 off) {
  if (off > MAX_OFFSET || (off & 1))
    return nullptr;
  if (bpf_try_make_writable(skb, off + 2))
    return nullptr;
  return skb->data + off;
}

}  // namespace

// The 16-bit checksum fields are updated incrementally: ~(~HC + ~m + m').
// `from` and `to` are the values as the program read them from the packet.
u64 bpf_l3_csum_replace(u64 ctx, u64 offset, u64 from, u64 to, u64 flags) {
  skbuff *skb = ctx_skb(ctx);
  u32 off = static_cast<u32>(offset);
  if (flags & ~BPF_F_HDR_FIELD_MASK)
    return err_ret(-EINVAL);
  u8 *ptr = csum_field(skb, off);
  if (!ptr)
    return err_ret(-EFAULT);
  u32 diff;
  switch (flags & BPF_F_HDR_FIELD_MASK) {
  case 0:
    if (from)
      return err_ret(-EINVAL);
    diff = static_cast<u32>(to);
    break;
  case 2:
    diff = csum_add(~static_cast<u32>(from) & 0xffff, static_cast<u32>(to) & 0xffff);
    break;
  case 4:
    diff = csum_add(~static_cast<u32>(from), static_cast<u32>(to));
    break;
  default:
    return err_ret(-EINVAL);
  }
  put_be16(csum_fold(csum_add(diff, ~csum_unfold(get_be16(ptr)))), ptr);
  return 0;
}

u64 bpf_l4_csum_replace(u64 ctx, u64 offset, u64 from, u64 to, u64 flags) {
  skbuff *skb = ctx_skb(ctx);
  u32 off = static_cast<u32>(offset);
  bool pseudo = flags & BPF_F_PSEUDO_HDR;
  bool mangled_0 = flags & BPF_F_MARK_MANGLED_0;
  if (flags & ~(BPF_F_MARK_ENFORCE | BPF_F_MARK_MANGLED_0 | BPF_F_PSEUDO_HDR | BPF_F_HDR_FIELD_MASK))
    return err_ret(-EINVAL);
  u8 *ptr = csum_field(skb, off);
  if (!ptr)
    return err_ret(-EFAULT);
  // A zero UDP checksum means none: it stays so unless the caller insists.
  if (mangled_0 && !(flags & BPF_F_MARK_ENFORCE) && get_be16(ptr) == 0)
    return 0;
  switch (flags & BPF_F_HDR_FIELD_MASK) {
  case 0:
    if (from)
      return err_ret(-EINVAL);
    inet_proto_csum_replace_by_diff(ptr, skb, static_cast<u32>(to), pseudo);
    break;
  case 2:
    inet_proto_csum_replace4(ptr, skb, cpu_to_be32(static_cast<u32>(from) & 0xffff),
                             cpu_to_be32(static_cast<u32>(to) & 0xffff), pseudo);
    break;
  case 4:
    inet_proto_csum_replace4(ptr, skb, cpu_to_be32(static_cast<u32>(from)), cpu_to_be32(static_cast<u32>(to)),
                             pseudo);
    break;
  default:
    return err_ret(-EINVAL);
  }
  if (mangled_0 && get_be16(ptr) == 0)
    put_be16(CSUM_MANGLED_0, ptr);
  return 0;
}

u64 bpf_csum_diff(u64 from_p, u64 from_size, u64 to_p, u64 to_size, u64 seed) {
  // The processor's scratch area; helpers run with preemption off.
  static u32 scratch[128];
  u32 fsize = static_cast<u32>(from_size), tsize = static_cast<u32>(to_size);
  u64 diff_size = static_cast<u64>(fsize) + tsize;
  if ((fsize % 4) || (tsize % 4) || diff_size > sizeof(scratch))
    return err_ret(-EINVAL);
  const u32 *from = static_cast<const u32 *>(u64_ptr(from_p));
  const u32 *to = static_cast<const u32 *>(u64_ptr(to_p));
  u32 j = 0;
  for (u32 i = 0; i < fsize / 4; i++)
    scratch[j++] = ~from[i];
  for (u32 i = 0; i < tsize / 4; i++)
    scratch[j++] = to[i];
  return csum_partial(scratch, static_cast<int>(diff_size), static_cast<u32>(seed));
}

u64 bpf_csum_update(u64 ctx, u64 csum, u64, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  if (skb->ip_summed != CHECKSUM_COMPLETE)
    return err_ret(-ENOTSUPP);
  skb->csum = csum_add(skb->csum, static_cast<u32>(csum));
  return skb->csum;
}

// ---- Reshaping ---------------------------------------------------------------------------------

u64 bpf_skb_pull_data(u64 ctx, u64 len, u64, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  u32 n = static_cast<u32>(len);
  return err_ret(bpf_try_make_writable(skb, n ? n : skb_headlen(skb)));
}

u64 bpf_skb_change_tail(u64 ctx, u64 new_len_arg, u64 flags, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  u32 new_len = static_cast<u32>(new_len_arg);
  if (flags || new_len > bpf_skb_max_len(skb) || new_len < bpf_skb_min_len(skb))
    return err_ret(-EINVAL);
  if (skb->encapsulation)
    return err_ret(-ENOTSUPP);
  // The whole packet becomes linear and private.
  int ret = skb_ensure_writable(skb, static_cast<int>(skb->len));
  if (!ret && new_len != skb->len) {
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->ip_summed = CHECKSUM_NONE;
    if (new_len > skb->len) {
      u32 grow = new_len - skb->len;
      int room = skb_tailroom(skb);
      if (room < static_cast<int>(grow))
        ret = pskb_expand_head(skb, 0, static_cast<int>(grow) - room, GFP_ATOMIC);
      if (!ret)
        memset(__skb_put(skb, grow), 0, grow);
    } else {
      ret = pskb_trim(skb, new_len);
    }
    if (!ret && skb_is_gso(skb))
      skb_gso_reset(skb);
  }
  bpf_compute_data_end(skb);
  return err_ret(ret);
}

u64 bpf_skb_change_head(u64 ctx, u64 head_room_arg, u64 flags, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  u32 head_room = static_cast<u32>(head_room_arg);
  u32 new_len = skb->len + head_room;
  if (flags || new_len < skb->len || (!skb_is_gso(skb) && new_len > bpf_skb_max_len(skb)))
    return err_ret(-EINVAL);
  int ret = bpf_skb_cow(skb, head_room);
  if (!ret) {
    // Room for a link-layer header in front of an IP packet: the network
    // header and the protocol stay.
    __skb_push(skb, head_room);
    memset(skb->data, 0, head_room);
    skb_reset_mac_header(skb);
  }
  bpf_compute_data_end(skb);
  return err_ret(ret);
}

u64 bpf_skb_adjust_room(u64 ctx, u64 len_diff_arg, u64 mode, u64 flags, u64) {
  skbuff *skb = ctx_skb(ctx);
  s32 len_diff = static_cast<s32>(len_diff_arg);
  if (flags)
    return err_ret(-EINVAL);
  if (static_cast<u32>(mode) != BPF_ADJ_ROOM_NET)
    return err_ret(-ENOTSUPP);
  bool shrink = len_diff < 0;
  u32 len_diff_abs = shrink ? 0u - static_cast<u32>(len_diff) : static_cast<u32>(len_diff);
  if (len_diff_abs > 0xfffu)
    return err_ret(-EFAULT);
  u32 len_min = bpf_skb_net_base_len(skb);
  if (!len_min)
    return err_ret(-ENOTSUPP);
  bool trans_same = skb->transport_header == skb->network_header;
  u32 len_cur = skb->len - static_cast<u32>(skb_network_offset(skb));
  if (transport_header_was_set(skb) && !trans_same)
    len_cur = skb_network_header_len(skb);
  if ((shrink && (len_diff_abs >= len_cur || len_cur - len_diff_abs < len_min)) ||
      (!shrink && skb->len + len_diff_abs > bpf_skb_max_len(skb) && !skb_is_gso(skb)))
    return err_ret(-ENOTSUPP);
  int ret = bpf_skb_net_room(skb, len_min, len_diff_abs, !shrink, 0, 0);
  bpf_compute_data_end(skb);
  return err_ret(ret);
}

u64 bpf_skb_change_proto(u64 ctx, u64 proto_arg, u64 flags, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  __be16 proto = static_cast<__be16>(proto_arg);
  if (flags)
    return err_ret(-EINVAL);
  int ret;
  if (skb->protocol == htons(ETH_P_IP) && proto == htons(ETH_P_IPV6))
    ret = bpf_skb_proto_xlat(skb, true);
  else if (skb->protocol == htons(ETH_P_IPV6) && proto == htons(ETH_P_IP))
    ret = bpf_skb_proto_xlat(skb, false);
  else
    ret = -ENOTSUPP;
  bpf_compute_data_end(skb);
  return err_ret(ret);
}

u64 bpf_skb_change_type(u64 ctx, u64 pkt_type, u64, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  // Host to other host; an outgoing packet cannot be retyped.
  if (skb->pkt_type > PACKET_OTHERHOST || pkt_type > PACKET_OTHERHOST)
    return err_ret(-EINVAL);
  skb->pkt_type = static_cast<u8>(pkt_type);
  return 0;
}

u64 bpf_skb_vlan_push(u64 ctx, u64 vlan_proto_arg, u64 vlan_tci, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  __be16 vlan_proto = static_cast<__be16>(vlan_proto_arg);
  if (vlan_proto != htons(ETH_P_8021AD))
    vlan_proto = htons(ETH_P_8021Q);
  bpf_push_mac_rcsum(skb);
  int ret = skb_vlan_push(skb, vlan_proto, static_cast<u16>(vlan_tci));
  bpf_pull_mac_rcsum(skb);
  bpf_compute_data_end(skb);
  return err_ret(ret);
}

u64 bpf_skb_vlan_pop(u64 ctx, u64, u64, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  bpf_push_mac_rcsum(skb);
  int ret = skb_vlan_pop(skb);
  bpf_pull_mac_rcsum(skb);
  bpf_compute_data_end(skb);
  return err_ret(ret);
}

// ---- Hash ---------------------------------------------------------------------------------------

u64 bpf_get_hash_recalc(u64 ctx, u64, u64, u64, u64) { return skb_get_hash(ctx_skb(ctx)); }

u64 bpf_set_hash_invalid(u64 ctx, u64, u64, u64, u64) {
  skb_clear_hash(ctx_skb(ctx));
  return 0;
}

u64 bpf_set_hash(u64 ctx, u64 hash, u64, u64, u64) {
  skbuff *skb = ctx_skb(ctx);
  skb->hash = static_cast<u32>(hash);
  skb->sw_hash = 1;
  skb->l4_hash = 1;
  return 0;
}

// ---- Prototype records -----------------------------------------------------------------------

const helper_proto bpf_skb_load_bytes_proto =
    net_helper_proto(bpf_skb_load_bytes, false, ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE, ARG_NONE);
const helper_proto bpf_skb_store_bytes_proto =
    net_helper_proto(bpf_skb_store_bytes, false, ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_ANY);
const helper_proto bpf_l3_csum_replace_proto =
    net_helper_proto(bpf_l3_csum_replace, false, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_ANY);
const helper_proto bpf_l4_csum_replace_proto =
    net_helper_proto(bpf_l4_csum_replace, false, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_ANY);
const helper_proto bpf_csum_diff_proto =
    net_helper_proto(bpf_csum_diff, true, ARG_MEM, ARG_SIZE_OR_ZERO, ARG_MEM, ARG_SIZE_OR_ZERO, ARG_ANY);
const helper_proto bpf_csum_update_proto = net_helper_proto(bpf_csum_update, false, ARG_CTX, ARG_ANY);
const helper_proto bpf_skb_pull_data_proto = net_helper_proto(bpf_skb_pull_data, false, ARG_CTX, ARG_ANY);
const helper_proto bpf_skb_change_tail_proto = net_helper_proto(bpf_skb_change_tail, false, ARG_CTX, ARG_ANY, ARG_ANY);
const helper_proto bpf_skb_change_head_proto = net_helper_proto(bpf_skb_change_head, false, ARG_CTX, ARG_ANY, ARG_ANY);
const helper_proto bpf_skb_adjust_room_proto =
    net_helper_proto(bpf_skb_adjust_room, false, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY);
const helper_proto bpf_skb_change_proto_proto =
    net_helper_proto(bpf_skb_change_proto, false, ARG_CTX, ARG_ANY, ARG_ANY);
const helper_proto bpf_skb_change_type_proto = net_helper_proto(bpf_skb_change_type, false, ARG_CTX, ARG_ANY);
const helper_proto bpf_skb_vlan_push_proto = net_helper_proto(bpf_skb_vlan_push, false, ARG_CTX, ARG_ANY, ARG_ANY);
const helper_proto bpf_skb_vlan_pop_proto = net_helper_proto(bpf_skb_vlan_pop, false, ARG_CTX);
const helper_proto bpf_get_hash_recalc_proto = net_helper_proto(bpf_get_hash_recalc, false, ARG_CTX);
const helper_proto bpf_set_hash_invalid_proto = net_helper_proto(bpf_set_hash_invalid, false, ARG_CTX);
const helper_proto bpf_set_hash_proto = net_helper_proto(bpf_set_hash, false, ARG_CTX, ARG_ANY);

// The routines after which the verifier forgets every packet pointer.
bool bpf_helper_changes_pkt_data(bpf_helper_fn func) {
  return func == bpf_skb_vlan_push || func == bpf_skb_vlan_pop || func == bpf_skb_store_bytes ||
         func == bpf_skb_change_proto || func == bpf_skb_change_head || func == bpf_skb_change_tail ||
         func == bpf_skb_adjust_room || func == bpf_skb_pull_data || func == bpf_l3_csum_replace ||
         func == bpf_l4_csum_replace || func == bpf_clone_redirect_proto.func ||
         func == bpf_xdp_adjust_head_proto.func;
}

}  // namespace zavik
