// Checksums over paged packets: summing any byte range, copying while
// summing, keeping a complete sum right as bytes are removed, partial
// checksum set-up, and software verification.
#include <net/checksum.h>
#include <net/skb_rcsum.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>

#include "skbuff_internal.h"

namespace zavik {

namespace {

// Sums packets whose bytes may lie in a linear head, in page fragments and in a chain of further
// buffers. The range walk gets its arithmetic from a table of two functions, one summing a run of
// bytes and one joining partial sums, so that one walk serves several algorithms. Around it are a
// copying variant, helpers that correct a stored complete sum when bytes leave or rejoin the
// packet, and software verification, which records its verdict in the buffer. The set-up half
// parses IPv4 or IPv6 headers and marks the packet so that its transport sum is finished later.
u32 csum_partial_ext(const void *buff, int len, u32 sum) { return csum_partial(buff, len, sum); }
u32 csum_block_add_ext(u32 csum, u32 csum2, int offset, int) { return csum_block_add(csum, csum2, offset); }

const skb_checksum_ops default_csum_ops = {
    .update = csum_partial_ext,
    .combine = csum_block_add_ext,
};

// CRC32c needs an algorithm nobody provides here; these say so and give 0.
u32 warn_crc32c_csum_update(const void *, int, u32) {
  pr_warn_ratelimited("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
  return 0;
}
u32 warn_crc32c_csum_combine(u32, u32, int, int) {
  pr_warn_ratelimited("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", __func__);
  return 0;
}
const skb_checksum_ops crc32c_csum_ops_stub = {
    .update = warn_crc32c_csum_update,
    .combine = warn_crc32c_csum_combine,
};

}  // namespace

// The pointer is writable though the table is const, so another table can take the stub's place;
// callers should go through the pointer.
const skb_checksum_ops *crc32c_csum_stub = &crc32c_csum_ops_stub;

// start and end bound the current piece in packet offsets, and a piece lying wholly before offset
// gives copy <= 0 and is skipped. With a 100-byte head, a 200-byte fragment, offset 80 and len 50,
// the head gives 20 bytes and the fragment's first 30 are joined at pos 20.
u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 csum, const skb_checksum_ops *ops) {
  int start = static_cast<int>(skb_headlen(skb));
  int copy = start - offset;
  // Counts bytes summed so far, not the packet offset. The Internet sum works on 16-bit words, so
  // a block starting at an odd pos has its bytes in swapped lanes, and combine needs pos to
  // correct that.
  int pos = 0;
  if (copy > 0) {
    if (copy > len)
      copy = len;
    csum = ops->update(skb->data + offset, copy, csum);
    if ((len -= copy) == 0)
      return csum;
    offset += copy;
    pos = copy;
  }
  const skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++) {
    const skb_frag *f = &sh->frags[i];
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(f->size);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      skb_frag_foreach_page(f, static_cast<u32>(offset - start), static_cast<u32>(copy), [&](const u8 *vaddr, u32 n) {
        // Starts from 0 because the seed in csum belongs to position 0, while this run begins at
        // pos.
        u32 csum2 = ops->update(vaddr, static_cast<int>(n), 0);
        csum = ops->combine(csum, csum2, pos, static_cast<int>(n));
        pos += static_cast<int>(n);
      });
      if (!(len -= copy))
        return csum;
      offset += copy;
    }
    start = end;
  }
  for (const skbuff *frag = sh->frag_list; frag; frag = frag->next) {
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(frag->len);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      // A chained buffer is summed as a packet of its own, with the offset made relative to its
      // start, and its result joins as a single block.
      u32 csum2 = __skb_checksum(frag, offset - start, copy, 0, ops);
      csum = ops->combine(csum, csum2, pos, copy);
      if ((len -= copy) == 0)
        return csum;
      offset += copy;
      pos += copy;
    }
    start = end;
  }
  // Bytes still owed mean that the range ran past the packet. There is no error return, so callers
  // must check the range first.
  BUG_ON(len);
  return csum;
}

u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum) {
  // A range within the linear part (every header the stack sums on
  // output) needs no walk and no indirect call.
  if (offset >= 0 && len >= 0 && offset + len <= static_cast<int>(skb_headlen(skb)))
    return csum_partial(skb->data + offset, len, csum);
  // A negative offset comes here too; the walk then starts in the headroom before data.
  return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
}

// Same walk as __skb_checksum, tied to the Internet sum, with each run copied while it is summed
// so that the data is read once. The caller provides room for len bytes at to.
u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum) {
  int start = static_cast<int>(skb_headlen(skb));
  int copy = start - offset;
  int pos = 0;
  if (copy > 0) {
    if (copy > len)
      copy = len;
    csum = csum_partial_copy_nocheck(skb->data + offset, to, copy, csum);
    if ((len -= copy) == 0)
      return csum;
    offset += copy;
    to += copy;
    pos = copy;
  }
  const skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++) {
    const skb_frag *f = &sh->frags[i];
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(f->size);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      skb_frag_foreach_page(f, static_cast<u32>(offset - start), static_cast<u32>(copy), [&](const u8 *vaddr, u32 n) {
        u32 csum2 = csum_partial_copy_nocheck(vaddr, to, static_cast<int>(n), 0);
        csum = csum_block_add(csum, csum2, pos);
        pos += static_cast<int>(n);
        to += n;
      });
      if (!(len -= copy))
        return csum;
      offset += copy;
    }
    start = end;
  }
  for (const skbuff *frag = sh->frag_list; frag; frag = frag->next) {
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(frag->len);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      u32 csum2 = skb_copy_and_csum_bits(frag, offset - start, to, copy, 0);
      csum = csum_block_add(csum, csum2, pos);
      if ((len -= copy) == 0)
        return csum;
      offset += copy;
      // The recursive call advanced only its own copy of the pointer.
      to += copy;
      pos += copy;
    }
    start = end;
  }
  BUG_ON(len);
  return csum;
}

// Flattens the packet into to, which needs skb->len bytes. With a partial sum starting at 34 and
// csum_offset 16, bytes 0 to 33 are copied plainly, the rest is copied and summed, and the result
// lands at to + 50. Without a partial sum the result of the summing copy is dropped.
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to) {
  int csstart =
      skb->ip_summed == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : static_cast<int>(skb_headlen(skb));
  BUG_ON(csstart < 0 || csstart > static_cast<int>(skb_headlen(skb)));
  memcpy(to, skb->data, static_cast<size_t>(csstart));
  u32 csum = 0;
  if (csstart != static_cast<int>(skb->len))
    csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, static_cast<int>(skb->len) - csstart, 0);
  // Must follow the copy, which writes the field's old content to the same place. That content is
  // part of the sum, as it holds the pseudo-header's share.
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    put_be16(csum_fold(csum), to + csstart + skb->csum_offset);
}

// start is relative to data and off to start. With a linear part of 60, start 34 and off 16 give
// 50 <= 58 and pass; with 51 they give 50 > 49 and are refused, leaving the buffer unchanged.
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off) {
  // Signed arithmetic: a linear part shorter than the 2-byte field never fits.
  int headlen = static_cast<int>(skb_headlen(skb));
  if (start > headlen || start + off > headlen - 2) {
    pr_warn_ratelimited("skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
    return false;
  }
  skb->ip_summed = CHECKSUM_PARTIAL;
  // Counted from head rather than data, so pushes and pulls do not disturb it; moving the content
  // within a new head does, which skb_headers_offset_update makes good.
  skb->csum_start = static_cast<u16>(skb_headroom(skb) + start);
  skb->csum_offset = off;
  skb_set_transport_header(skb, start);
  return true;
}

namespace {

// Reverses skb_pull_rcsum. The push comes first, so that skb->data already points at the bytes
// whose sum is added back.
void skb_push_rcsum(skbuff *skb, unsigned int len) {
  __skb_push(skb, len);
  skb_postpush_rcsum(skb, skb->data, len);
}

}  // namespace

// The old data pointer is kept because the removed bytes still lie in the headroom and are summed
// from there. An overlong len stops the kernel here, whereas skb_pull returns null.
unsigned char *skb_pull_rcsum(skbuff *skb, unsigned int len) {
  unsigned char *data = skb->data;
  BUG_ON(len > skb->len);
  __skb_pull(skb, len);
  skb_postpull_rcsum(skb, data, len);
  return skb->data;
}

int pskb_trim_rcsum_slow(skbuff *skb, unsigned int len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    // Summed before the trim, which may release the pages holding these bytes. The removed block
    // begins at len, so an odd len needs the lane correction in csum_block_sub.
    u32 delta = skb_checksum(skb, static_cast<int>(len), static_cast<int>(skb->len - len), 0);
    skb->csum = csum_block_sub(skb->csum, delta, static_cast<int>(len));
  }
  if (skb->data_len)
    return ___pskb_trim(skb, len);
  __skb_trim(skb, len);
  return 0;
}

// skb->csum is the seed, so the pseudo-header's share must already be in it. A return of 0 means
// the sum is right.
u16 __skb_checksum_complete_head(skbuff *skb, int len) {
  u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
  // A complete sum that software computed says nothing about the device, hence the
  // csum_complete_sw test.
  if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
    netdev_rx_csum_fault(skb->dev);
  // Other holders of a shared buffer may be reading its fields, so the verdict is then only
  // returned.
  if (!skb_shared(skb))
    skb->csum_valid = !sum;
  return sum;
}

namespace {

// The packet's own sum is kept, as computed in software, unless the buffer
// is shared.
__always_inline u16 checksum_complete_keep(skbuff *skb, u32 csum, u16 sum) {
  if (!skb_shared(skb)) {
    skb->csum = csum;
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum_complete_sw = 1;
    skb->csum_valid = !sum;
  }
  return sum;
}

// Right in software although the device's complete sum failed: the device
// erred. Out of line, so that the usual verification keeps only the buffer
// across its sum's call.
noinline u16 checksum_complete_fault(skbuff *skb, u32 csum, u16 sum) {
  netdev_rx_csum_fault(skb->dev);
  return checksum_complete_keep(skb, csum, sum);
}

}  // namespace

u16 __skb_checksum_complete(skbuff *skb) {
  // A linear packet (every received segment of a driver that fills one
  // buffer) is summed without skb_checksum's call.
  u32 csum = skb->data_len ? skb_checksum(skb, 0, static_cast<int>(skb->len), 0)
                           : csum_partial(skb->data, static_cast<int>(skb->len), 0);
  // The old skb->csum is a seed that enters the verdict only; csum stays the plain sum of the
  // packet's bytes, and that is what gets stored.
  u16 sum = csum_fold(csum_add(skb->csum, csum));
  if (unlikely(!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw))
    return checksum_complete_fault(skb, csum, sum);
  return checksum_complete_keep(skb, csum, sum);
}

// ---- Checksum set-up for packets whose source left the sums undone ----------

namespace {

// Host-order values despite the type: skb_checksum_setup compares them after ntohs.
constexpr __be16 ETH_P_IP = 0x0800;
constexpr __be16 ETH_P_IPV6 = 0x86DD;
constexpr u8 IPPROTO_TCP = 6;
constexpr u8 IPPROTO_UDP = 17;
constexpr unsigned int MAX_IP_HDR_LEN = 128;
constexpr unsigned int MAX_IPV6_HDR_LEN = 256;
constexpr unsigned int MAX_TCP_HDR_LEN = 60;

// Makes len bytes linear, pulling at most max in all.
int skb_maybe_pull_tail(skbuff *skb, unsigned int len, unsigned int max) {
  if (skb_headlen(skb) >= len)
    return 0;
  if (max > skb->len)
    max = skb->len;
  // Pulls up to max rather than just len, so that the next header is often linear already. The
  // pull may move the head, so pointers into the packet must be reloaded after this call.
  if (!__pskb_pull_tail(skb, static_cast<int>(max - skb_headlen(skb))))
    return -ENOMEM;
  // -EPROTO means the packet itself is too short, -ENOMEM that the pull failed.
  return skb_headlen(skb) < len ? -EPROTO : 0;
}

// The transport header at off: makes it linear and the packet partial.
// Returns the checksum field's offset from data, or an error.
int skb_checksum_setup_ip(skbuff *skb, u8 proto, unsigned int off) {
  int err;
  switch (proto) {
  case IPPROTO_TCP:
    // A TCP header has at least 20 bytes, which are required, and at most 60, which are pulled if
    // present.
    err = skb_maybe_pull_tail(skb, off + 20, off + MAX_TCP_HDR_LEN);
    if (!err && !skb_partial_csum_set(skb, static_cast<u16>(off), 16))
      err = -EPROTO;
    return err ? err : static_cast<int>(off + 16);
  case IPPROTO_UDP:
    // UDP's header is always 8 bytes, so the minimum and the maximum agree.
    err = skb_maybe_pull_tail(skb, off + 8, off + 8);
    if (!err && !skb_partial_csum_set(skb, static_cast<u16>(off), 6))
      err = -EPROTO;
    return err ? err : static_cast<int>(off + 6);
  }
  return -EPROTO;
}

int skb_checksum_setup_ipv4(skbuff *skb, bool recalculate) {
  int err = skb_maybe_pull_tail(skb, 20, MAX_IP_HDR_LEN);
  if (err < 0)
    return err;
  const u8 *iph = skb->data;
  // More fragments, or an offset: the transport header is not all here.
  if (get_be16(iph + 6) & 0x3fff)
    return -EPROTO;
  // The low nibble counts 4-byte words: a first byte of 0x45 gives 5 * 4 = 20.
  unsigned int off = (iph[0] & 0xf) * 4u;
  u8 proto = iph[9];
  int field = skb_checksum_setup_ip(skb, proto, off);
  if (field < 0)
    return field;
  if (recalculate) {
    // Reloaded because the transport set-up may have moved the head; field is an offset and stays
    // valid.
    iph = skb->data;
    u32 saddr = static_cast<u32>(get_be16(iph + 12)) << 16 | get_be16(iph + 14);
    u32 daddr = static_cast<u32>(get_be16(iph + 16)) << 16 | get_be16(iph + 18);
    // The magic function returns a complemented sum, and ~ turns it back into the plain
    // pseudo-header sum that a partial checksum starts from. A 1500-byte packet with off 20 counts
    // 1480 bytes.
    put_be16(static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, skb->len - off, proto, 0)), skb->data + field);
  }
  return 0;
}

int skb_checksum_setup_ipv6(skbuff *skb, bool recalculate) {
  unsigned int off = 40;
  int err = skb_maybe_pull_tail(skb, off, MAX_IPV6_HDR_LEN);
  if (err < 0)
    return err;
  u8 nexthdr = skb->data[6];
  // The length field leaves out the fixed 40-byte header, so len is where the packet claims to
  // end, and it bounds the walk.
  unsigned int len = 40 + get_be16(skb->data + 4);
  bool done = false, fragment = false;
  while (off <= len && !done) {
    switch (nexthdr) {
    case 0:    // hop-by-hop options
    case 43:   // routing
    case 60: {  // destination options
      err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN);
      if (err < 0)
        return err;
      const u8 *hp = skb->data + off;
      nexthdr = hp[0];
      // The length byte counts 8-byte units after the first: 0 gives 8 bytes, 1 gives 16.
      off += (hp[1] + 1u) * 8;
      break;
    }
    case 51: {  // authentication
      err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN);
      if (err < 0)
        return err;
      const u8 *hp = skb->data + off;
      nexthdr = hp[0];
      // This header counts 4-byte units less two: a value of 4 gives 24 bytes.
      off += (hp[1] + 2u) * 4;
      break;
    }
    case 44: {  // fragment
      err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN);
      if (err < 0)
        return err;
      const u8 *hp = skb->data + off;
      // The two reserved bits between offset and flag are ignored. A fragment header with offset 0
      // and nothing to follow carries a whole packet and is accepted.
      if (get_be16(hp + 2) & 0xfff9)  // offset or more fragments
        fragment = true;
      nexthdr = hp[0];
      off += 8;
      break;
    }
    default:
      done = true;
      break;
    }
  }
  if (!done || fragment)
    return -EPROTO;
  int field = skb_checksum_setup_ip(skb, nexthdr, off);
  if (field < 0)
    return field;
  if (recalculate) {
    const u8 *ip6 = skb->data;
    // nexthdr is by now the transport protocol the walk ended on, not the value in the fixed
    // header.
    put_be16(static_cast<u16>(~csum_ipv6_magic(ip6 + 8, ip6 + 24, skb->len - off, nexthdr, 0)), skb->data + field);
  }
  return 0;
}

}  // namespace

// Expects data at the network header. Without recalculate the checksum field is left as it is, so
// it must already hold the pseudo-header sum.
int skb_checksum_setup(skbuff *skb, bool recalculate) {
  switch (ntohs(skb->protocol)) {
  case ETH_P_IP:
    return skb_checksum_setup_ipv4(skb, recalculate);
  case ETH_P_IPV6:
    return skb_checksum_setup_ipv6(skb, recalculate);
  }
  return -EPROTO;
}

// Returns skb itself if its length already fits, else a trimmed clone that the caller must free as
// well; skb is never freed here. With transport offset 24, transport_len 8 and a packet padded to
// 46 bytes, the clone is cut to 32.
skbuff *skb_checksum_trimmed(skbuff *skb, unsigned int transport_len, u16 (*skb_chkf)(skbuff *skb)) {
  unsigned int offset = static_cast<unsigned int>(skb_transport_offset(skb));
  unsigned int len = offset + transport_len;
  skbuff *skb_chk;
  if (skb->len < len)
    return nullptr;
  if (skb->len == len) {
    skb_chk = skb;
  } else {
    skb_chk = skb_clone(skb, GFP_ATOMIC);
    if (!skb_chk)
      return nullptr;
    if (pskb_trim_rcsum(skb_chk, len))
      goto err;
  }
  if (!pskb_may_pull(skb_chk, offset))
    goto err;
  skb_pull_rcsum(skb_chk, offset);
  {
    u16 ret = skb_chkf(skb_chk);
    // Undone before the verdict is examined, so that data is back at its old place on both
    // outcomes.
    skb_push_rcsum(skb_chk, offset);
    if (ret)
      goto err;
  }
  return skb_chk;
err:
  if (skb_chk != skb)
    kfree_skb(skb_chk);
  return nullptr;
}

}  // namespace zavik
