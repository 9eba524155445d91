// Read-only walks over the IPv6 extension headers of a packet: stepping
// over them, finding a header of one type, finding an option inside an
// option header. Headers are read with copies, so they may lie anywhere in
// the packet.
#include <net/ipv6_exthdrs.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>

namespace zavik {

// NEXTHDR_NONE counts although no header follows it, so the walks below test for it separately.
// ESP is absent, since what follows it is encrypted.
bool ipv6_ext_hdr(u8 nexthdr) {
  return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
         nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// On success returns the offset where the walk stopped and stores the type there; on failure
// returns -1 and leaves *nexthdrp alone. The fragment field is handed back in network order, flag
// bits included.
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, __be16 *frag_offp) {
  u8 nexthdr = *nexthdrp;
  *frag_offp = 0;
  while (ipv6_ext_hdr(nexthdr)) {
    if (nexthdr == NEXTHDR_NONE)
      return -1;
    ipv6_opt_hdr hdr;
    if (skb_copy_bits(skb, start, &hdr, sizeof(hdr)) < 0)
      return -1;
    unsigned int hdrlen;
    if (nexthdr == NEXTHDR_FRAGMENT) {
      __be16 frag_off;
      if (skb_copy_bits(skb, start + static_cast<int>(offsetof(frag_hdr, frag_off)), &frag_off, 2) < 0)
        return -1;
      *frag_offp = frag_off;
      // The rest of a non-first fragment is not a header.
      if (be16_to_cpu(frag_off) & ~0x7)
        break;
      hdrlen = 8;
    } else if (nexthdr == NEXTHDR_AUTH) {
      // Authentication headers count their length in 4-byte units: a length byte of 4 means 24
      // bytes here, but 40 in the other headers.
      hdrlen = ipv6_authlen(&hdr);
    } else {
      hdrlen = ipv6_optlen(&hdr);
    }
    nexthdr = hdr.nexthdr;
    start += static_cast<int>(hdrlen);
  }
  *nexthdrp = nexthdr;
  return start;
}

// A negative target asks for the final protocol. A nonzero *offset names the IPv6 header to start
// from, such as an inner one; zero means the packet's own.
int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags) {
  unsigned int start = static_cast<unsigned int>(skb_network_offset(skb)) + sizeof(ipv6hdr);
  u8 nexthdr = ipv6_hdr(skb)->nexthdr;
  if (fragoff)
    *fragoff = 0;
  if (*offset) {
    ipv6hdr ip6;
    if (skb_copy_bits(skb, static_cast<int>(*offset), &ip6, sizeof(ip6)) < 0 || (ip6.version_tc >> 4) != 6) {
      pr_err("IPv6 header not found\n");
      return -EBADMSG;
    }
    start = *offset + sizeof(ipv6hdr);
    nexthdr = ip6.nexthdr;
  }
  bool found;
  do {
    found = nexthdr == target;
    if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
      if (target < 0 || found)
        break;
      return -ENOENT;
    }
    ipv6_opt_hdr hdr;
    if (skb_copy_bits(skb, static_cast<int>(start), &hdr, sizeof(hdr)) < 0)
      return -EBADMSG;
    if (nexthdr == NEXTHDR_ROUTING) {
      ipv6_rt_hdr rh;
      if (skb_copy_bits(skb, static_cast<int>(start), &rh, sizeof(rh)) < 0)
        return -EBADMSG;
      // With this flag a routing header already used up does not count as a match, and the walk
      // goes on behind it.
      if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh.segments_left == 0)
        found = false;
    }
    unsigned int hdrlen;
    if (nexthdr == NEXTHDR_FRAGMENT) {
      if (flags)
        *flags |= IP6_FH_F_FRAG;
      __be16 fp;
      if (skb_copy_bits(skb, static_cast<int>(start + offsetof(frag_hdr, frag_off)), &fp, 2) < 0)
        return -EBADMSG;
      unsigned short frag_off = be16_to_cpu(fp) & ~0x7;
      if (frag_off) {
        // The upper protocol is known from the fragment header, but its header is not in this
        // fragment, so *offset is left unchanged.
        if (target < 0 && (!ipv6_ext_hdr(hdr.nexthdr) || hdr.nexthdr == NEXTHDR_NONE)) {
          if (fragoff)
            *fragoff = frag_off;
          return hdr.nexthdr;
        }
        if (!found)
          return -ENOENT;
        if (fragoff)
          *fragoff = frag_off;
        break;
      }
      hdrlen = 8;
    } else if (nexthdr == NEXTHDR_AUTH) {
      if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
        break;
      hdrlen = ipv6_authlen(&hdr);
    } else {
      hdrlen = ipv6_optlen(&hdr);
    }
    // On a match start and nexthdr stay put, so the result describes the target itself.
    if (!found) {
      nexthdr = hdr.nexthdr;
      start += hdrlen;
    }
  } while (!found);
  *offset = start;
  return nexthdr;
}

// offset counts from the network header, both going in and coming back. Unlike the walks above,
// this reads the linear area directly, and a header reaching past its end gives -1.
int ipv6_find_tlv(const skbuff *skb, int offset, int type) {
  const unsigned char *nh = skb_network_header(skb);
  int packet_len = static_cast<int>(skb_tail_pointer(skb) - nh);
  if (offset + 2 > packet_len)
    return -1;
  int len = static_cast<int>(ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(nh + offset)));
  if (offset + len > packet_len)
    return -1;
  offset += 2;
  len -= 2;
  while (len > 0) {
    int opttype = nh[offset];
    if (opttype == type)
      return offset;
    int optlen = 1;
    // Pad1 is a single byte without a length, so it must not be read as type and length.
    if (opttype != IPV6_TLV_PAD1) {
      if (len < 2)
        return -1;
      optlen = nh[offset + 1] + 2;
      if (optlen > len)
        return -1;
    }
    offset += optlen;
    len -= optlen;
  }
  return -1;
}

}  // namespace zavik
