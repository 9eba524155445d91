// IPv6 extension headers: the receive handlers of hop-by-hop and
// destination options (with their option checks), of routing headers (with
// segment routing and its decapsulation) and of "no next header"; and the
// transmit options sockets keep, with the routines that push them.
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

#include "ip6_rx.h"

namespace zavik {

namespace {

// ---- Options ------------------------------------------------------------------------------------

// An option this host handles: its check frees the packet when it fails.
struct tlvtype_proc {
  // A negative value ends a table. Real types are compared with one unsigned byte, so the end
  // entry can never match an option.
  int type;
  bool (*func)(skbuff *skb, int optoff);
};

// An option of a type not handled goes by the top two bits of its type.
bool ip6_tlvopt_unknown(skbuff *skb, int optoff) {
  // Type 0x3e gives 0 and is skipped, 0x7e gives 1, 0xbe gives 2 and 0xfe gives 3. The last two
  // end in param_prob, which takes the packet over, so they must not reach the kfree_skb below.
  switch (skb_network_header(skb)[optoff] >> 6) {
    case 0:  // skip it
      return true;
    case 1:  // drop silently
      break;
    case 3:  // drop; answer only a unicast destination
      if (ipv6_hdr(skb)->daddr.s6_addr[0] == 0xff)
        break;
      [[fallthrough]];
    case 2:
      ip6rx::param_prob(skb, ICMPV6_UNK_OPTION, optoff);
      return false;
  }
  kfree_skb(skb);
  return false;
}

// Walks the options of the header at the transport offset: true when they
// all pass, else the packet is gone.
bool ip6_parse_tlv(const tlvtype_proc *procs, skbuff *skb) {
  // off counts from the network header, as the option checks expect, while len counts the bytes
  // still to walk. A length byte of 1 gives a len of 16, of which 14 are left for options after
  // the next-header and length bytes.
  int off = static_cast<int>(skb_network_header_len(skb));
  int len = (skb_transport_header(skb)[1] + 1) << 3;
  int padlen = 0;
  if (skb_transport_offset(skb) + len > static_cast<int>(skb_headlen(skb)))
    goto bad;
  off += 2;
  len -= 2;
  while (len > 0) {
    const unsigned char *nh = skb_network_header(skb);
    int optlen = 1;
    if (nh[off] == IPV6_TLV_PAD1) {
      // More than seven bytes of padding in a row is never needed.
      if (++padlen > 7)
        goto bad;
    } else {
      // Options other than Pad1 carry a length byte, so two bytes must remain before it is read.
      // It counts the data alone: a 4 there makes optlen 6.
      if (len < 2)
        goto bad;
      optlen = nh[off + 1] + 2;
      if (optlen > len)
        goto bad;
      if (nh[off] == IPV6_TLV_PADN) {
        // The run is summed over neighbouring padding options: a Pad1 followed by a PadN of six
        // bytes makes 7 and passes, while a PadN of seven bytes makes 8 and drops the packet.
        padlen += optlen;
        if (padlen > 7)
          goto bad;
        for (int i = 2; i < optlen; i++)
          if (nh[off + i])
            goto bad;
      } else {
        const tlvtype_proc *p = procs;
        while (p->type >= 0 && p->type != nh[off])
          p++;
        if (p->type >= 0) {
          // A failed check has already disposed of the packet, so this returns directly; going
          // through bad would free it a second time.
          if (!p->func(skb, off))
            return false;
        } else if (!ip6_tlvopt_unknown(skb, off)) {
          return false;
        }
        padlen = 0;
      }
    }
    off += optlen;
    len -= optlen;
  }
  if (len == 0)
    return true;
bad:
  kfree_skb(skb);
  return false;
}

// The data must be exactly two bytes. They are copied as they stand, so the value kept in the
// control block stays in network byte order.
bool ipv6_hop_ra(skbuff *skb, int optoff) {
  const unsigned char *nh = skb_network_header(skb);
  if (nh[optoff + 1] == 2) {
    IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
    memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
    return true;
  }
  kfree_skb(skb);
  return false;
}

// The option must start at 4n+2 so that its 32-bit length is aligned: at offset 42 the length lies
// at 44. The checks measure the payload as skb->len less the IPv6 header, so skb->data must still
// be at that header.
bool ipv6_hop_jumbo(skbuff *skb, int optoff) {
  const unsigned char *nh = skb_network_header(skb);
  if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
    kfree_skb(skb);
    return false;
  }
  __be32 v;
  memcpy(&v, nh + optoff + 2, 4);
  u32 pkt_len = be32_to_cpu(v);
  // A length that fits the 16-bit payload field has no business here; the error points at the
  // value itself, two bytes into the option.
  if (pkt_len <= 65535) {
    ip6rx::param_prob(skb, ICMPV6_HDR_FIELD, optoff + 2);
    return false;
  }
  // A jumbogram leaves the ordinary payload length zero. With both set the two could disagree, so
  // the error points at the option.
  if (ipv6_hdr(skb)->payload_len) {
    ip6rx::param_prob(skb, ICMPV6_HDR_FIELD, optoff);
    return false;
  }
  // A packet shorter than it claims is dropped; bytes beyond the claimed length are trimmed off,
  // with the checksum kept in step.
  if (pkt_len > skb->len - sizeof(ipv6hdr) || pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr))) {
    kfree_skb(skb);
    return false;
  }
  IP6CB(skb)->flags |= IP6SKB_JUMBOGRAM;
  return true;
}

// The category bitmap's length (32-bit words) is the byte at offset 6.
bool ipv6_hop_calipso(skbuff *skb, int optoff) {
  // The test for 8 comes first, so that the byte at offset 6 is known to lie inside the option. A
  // bitmap length of 2 needs 2 * 4 + 8 = 16 bytes of option data.
  const unsigned char *nh = skb_network_header(skb);
  if (nh[optoff + 1] < 8 || nh[optoff + 6] * 4 + 8 > nh[optoff + 1]) {
    kfree_skb(skb);
    return false;
  }
  return true;
}

const tlvtype_proc tlvprochopopt_lst[] = {
    {IPV6_TLV_ROUTERALERT, ipv6_hop_ra},
    {IPV6_TLV_JUMBO, ipv6_hop_jumbo},
    {IPV6_TLV_CALIPSO, ipv6_hop_calipso},
    {-1, nullptr},
};
// Holding just the end entry, this table sends destination options other than padding to
// ip6_tlvopt_unknown.
const tlvtype_proc tlvprocdestopt_lst[] = {{-1, nullptr}};

// Whether the whole option or routing header at the transport offset is in
// the linear area (its first 8 bytes first, for the length).
bool ext_header_linear(skbuff *skb) {
  // The second pull reads the length byte that the first made reachable; a 2 there asks for 24
  // bytes. Pulling may move the packet's data, so header pointers must be taken after this call.
  unsigned int toff = static_cast<unsigned int>(skb_transport_offset(skb));
  return pskb_may_pull(skb, toff + 8) && pskb_may_pull(skb, toff + ((skb_transport_header(skb)[1] + 1u) << 3));
}

// ---- Routing headers ----------------------------------------------------------------------------

// Moves past a routing header with no segment left.
int rthdr_skip(skbuff *skb, const ipv6_rt_hdr *hdr) {
  // The offsets must be recorded before the transport header moves, because skb_network_header_len
  // is the distance between the two. A return of 1 leaves the packet with the caller, nhoff
  // locating the byte that names the next header; -1 from the receive handlers means that the
  // packet is gone.
  inet6_skb_parm *opt = IP6CB(skb);
  opt->srcrt = opt->lastopt = static_cast<u16>(skb_network_header_len(skb));
  skb->transport_header = static_cast<u16>(skb->transport_header + ((hdr->hdrlen + 1u) << 3));
  opt->nhoff = static_cast<u16>(&hdr->nexthdr - skb_network_header(skb));
  return 1;
}

// Only CHECKSUM_COMPLETE keeps a sum over the packet's bytes that an edit would falsify. The old
// bytes must still be in place when this runs, so callers overwrite them afterwards.
void csum_replace(skbuff *skb, const void *from, const void *to, int len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_add(csum_sub(skb->csum, csum_partial(from, len, 0)), csum_partial(to, len, 0));
}

// Follows the segment list for as long as the next segment is this host. Each turn uses up one
// segment and one hop, which bounds the loop. Segment routing must be enabled both for the
// namespace and on the receiving device: the minimum of 1 and 0 is 0, and the packet is dropped.
int ipv6_srh_rcv(skbuff *skb) {
  net *n = dev_net(skb->dev);
  inet6_dev *idev = __in6_dev_get(skb->dev);
  int accept = min(n->ipv6.devconf_all ? n->ipv6.devconf_all->seg6_enabled : 0, idev ? idev->cnf.seg6_enabled : 0);
  if (accept <= 0) {
    kfree_skb(skb);
    return -1;
  }
  for (;;) {
    auto *hdr = reinterpret_cast<ipv6_sr_hdr *>(skb_transport_header(skb));
    if (hdr->segments_left == 0) {
      if (hdr->nexthdr != NEXTHDR_IPV6)
        return rthdr_skip(skb, reinterpret_cast<ipv6_rt_hdr *>(hdr));
      // The inner packet goes round the receive path again.
      unsigned int offset = (hdr->hdrlen + 1u) << 3;
      // The sum loses the outer IPv6 header and any headers before this one here, and the routing
      // header after the pull. The transport header still marks the routing header for that second
      // step, so the resets have to come last.
      skb_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
      if (!pskb_pull(skb, offset)) {
        kfree_skb(skb);
        return -1;
      }
      skb_postpull_rcsum(skb, skb_transport_header(skb), offset);
      skb_reset_network_header(skb);
      skb_reset_transport_header(skb);
      skb->encapsulation = 0;
      skb_scrub_packet(skb, false);
      netif_rx(skb);
      return -1;
    }
    // A segment takes two 8-byte units, so a hdrlen of 4 has room for two: a segments_left of 1
    // goes on, 2 is refused. This keeps the index used below inside the header.
    if (hdr->segments_left >= hdr->hdrlen / 2) {
      ip6rx::param_prob(skb, ICMPV6_HDR_FIELD, static_cast<int>(&hdr->segments_left - skb_network_header(skb)));
      return -1;
    }
    // A clone shares its data with other buffers, which must not see the edits below. Expanding
    // makes a private copy at a new place, so hdr has to be found again.
    if (skb_cloned(skb)) {
      if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return -1;
      }
      hdr = reinterpret_cast<ipv6_sr_hdr *>(skb_transport_header(skb));
    }
    // segments_left is the fourth byte of the header; summing the whole 32-bit word before and
    // after keeps it at its proper place in the checksum.
    u32 old_word, new_word;
    memcpy(&old_word, hdr, 4);
    hdr->segments_left--;
    memcpy(&new_word, hdr, 4);
    csum_replace(skb, &old_word, &new_word, 4);
    const in6_addr *next = hdr->segments + hdr->segments_left;
    // Back to the IPv6 header, whatever headers precede this one.
    unsigned int pushed = static_cast<unsigned int>(skb->data - skb_network_header(skb));
    skb_push(skb, pushed);
    ipv6hdr *ip6 = ipv6_hdr(skb);
    csum_replace(skb, &ip6->daddr, next, sizeof(in6_addr));
    ip6->daddr = *next;
    // The attached route was chosen for the old destination and must go before the new lookup.
    skb_dst_drop(skb);
    ip6_route_input(skb);
    dst_entry *dst = skb_dst(skb);
    if (dst->error || !(dst->dev->flags & IFF_LOOPBACK)) {
      // An error route answers or drops; any other forwards.
      dst->input(skb);
      return -1;
    }
    // The next segment is this host's: on with the same header.
    if (ip6->hop_limit <= 1) {
      icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
      kfree_skb(skb);
      return -1;
    }
    ip6->hop_limit--;
    skb_pull(skb, pushed);
  }
}

// ---- Next-header entries ------------------------------------------------------------------------

int ipv6_destopt_rcv_impl(skbuff *skb) {
  if (!ext_header_linear(skb)) {
    kfree_skb(skb);
    return -1;
  }
  // The length is taken now, but the transport header moves only once the options pass, since the
  // walk finds them through it. The next-header byte comes first in the header, so dst1 serves as
  // nhoff too.
  unsigned int extlen = (skb_transport_header(skb)[1] + 1u) << 3;
  inet6_skb_parm *opt = IP6CB(skb);
  opt->lastopt = opt->dst1 = static_cast<u16>(skb_network_header_len(skb));
  if (!ip6_parse_tlv(tlvprocdestopt_lst, skb))
    return -1;
  skb->transport_header = static_cast<u16>(skb->transport_header + extlen);
  opt = IP6CB(skb);
  opt->nhoff = opt->dst1;
  return 1;
}

const inet6_protocol rthdr_protocol = {nullptr, nullptr, ipv6_rthdr_rcv, nullptr, INET6_PROTO_NOPOLICY};
const inet6_protocol destopt_protocol = {nullptr, nullptr, ipv6_destopt_rcv, nullptr, INET6_PROTO_NOPOLICY};
const inet6_protocol nodata_protocol = {nullptr, nullptr, dst_discard, nullptr, INET6_PROTO_NOPOLICY};

}  // namespace

int ipv6_parse_hopopts(skbuff *skb) {
  if (!ext_header_linear(skb)) {
    kfree_skb(skb);
    return -1;
  }
  unsigned int extlen = (skb_transport_header(skb)[1] + 1u) << 3;
  IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
  if (!ip6_parse_tlv(tlvprochopopt_lst, skb))
    return -1;
  skb->transport_header = static_cast<u16>(skb->transport_header + extlen);
  // The hop-by-hop header directly follows the IPv6 header, so its next-header byte is at offset
  // 40.
  IP6CB(skb)->nhoff = sizeof(ipv6hdr);
  return 1;
}

int ipv6_destopt_rcv(skbuff *skb) { return ipv6_destopt_rcv_impl(skb); }

int ipv6_rthdr_rcv(skbuff *skb) {
  if (!ext_header_linear(skb)) {
    kfree_skb(skb);
    return -1;
  }
  // A routing header is followed only in packets sent to this host at link level and to a unicast
  // address; others are dropped without an answer.
  if (ipv6_hdr(skb)->daddr.s6_addr[0] == 0xff || skb->pkt_type != PACKET_HOST) {
    kfree_skb(skb);
    return -1;
  }
  auto *hdr = reinterpret_cast<ipv6_rt_hdr *>(skb_transport_header(skb));
  if (hdr->type == IPV6_SRCRT_TYPE_4)
    return ipv6_srh_rcv(skb);
  if (hdr->segments_left == 0) {
    inet6_skb_parm *opt = IP6CB(skb);
    // Destination options met before a routing header were meant for its hops as well. Their
    // offset moves to dst0, freeing dst1 for a destination header that may come after.
    opt->dst0 = opt->dst1;
    opt->dst1 = 0;
    return rthdr_skip(skb, hdr);
  }
  // Types 0 and 2 are not processed: a header still to be followed is
  // an error.
  ip6rx::param_prob(skb, ICMPV6_HDR_FIELD, static_cast<int>(&hdr->type - skb_network_header(skb)));
  return -1;
}

// The labels undo what succeeded, in reverse: if the third registration fails, destination options
// go first and then routing. On failure nothing stays registered.
int ipv6_exthdrs_init() {
  int ret = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
  if (ret)
    return ret;
  ret = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
  if (ret)
    goto out_rthdr;
  ret = inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
  if (ret)
    goto out_destopt;
  return 0;
out_destopt:
  inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
  inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
  return ret;
}

void ipv6_exthdrs_exit() {
  inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
  inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
  inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

// ---- Sending ------------------------------------------------------------------------------------

namespace {

// Headers are pushed back to front, each going before what is already there. With *proto at TCP, a
// destination header gets TCP as its next header and *proto becomes NEXTHDR_DEST for the header
// pushed after it. The next-header byte is set after the copy, which would overwrite it.
void ipv6_push_exthdr(skbuff *skb, u8 *proto, u8 type, const ipv6_opt_hdr *opt) {
  unsigned int len = ipv6_optlen(opt);
  auto *h = reinterpret_cast<ipv6_opt_hdr *>(skb_push(skb, len));
  memcpy(h, opt, len);
  h->nexthdr = *proto;
  *proto = type;
}

// Types 0 to 2: the first address becomes the first hop and the final
// destination goes last.
void ipv6_push_rthdr0(skbuff *skb, ipv6_rt_hdr *opt, in6_addr **addr_p) {
  // With A, B, C stored and D as the destination, the packet carries B, C, D and *addr_p becomes
  // A. That pointer leads into the option, which must outlive its use. Without addresses the
  // destination stays as it was.
  auto *ihdr = reinterpret_cast<rt0_hdr *>(opt);
  unsigned int hops = ihdr->rt_hdr.hdrlen >> 1;
  auto *phdr = reinterpret_cast<rt0_hdr *>(skb_push(skb, (ihdr->rt_hdr.hdrlen + 1u) << 3));
  memcpy(phdr, ihdr, sizeof(rt0_hdr));
  if (!hops)
    return;
  if (hops > 1)
    memcpy(phdr->addr, ihdr->addr + 1, (hops - 1) * sizeof(in6_addr));
  phdr->addr[hops - 1] = **addr_p;
  *addr_p = ihdr->addr;
}

// Type 4: entry 0 takes the final destination, the first hop is the entry
// segments left names.
void ipv6_push_rthdr4(skbuff *skb, ipv6_rt_hdr *opt, in6_addr **addr_p) {
  auto *ihdr = reinterpret_cast<ipv6_sr_hdr *>(opt);
  unsigned int plen = (ihdr->hdrlen + 1u) << 3;
  auto *phdr = reinterpret_cast<ipv6_sr_hdr *>(skb_push(skb, plen));
  memcpy(phdr, ihdr, sizeof(ipv6_sr_hdr));
  // The smaller count wins, so a first_segment too large for hdrlen cannot carry the copy past the
  // header. With first_segment 2 and hdrlen 8, three segments are taken.
  unsigned int hops = min(ihdr->first_segment + 1u, ihdr->hdrlen / 2u);
  if (!hops)
    return;
  memcpy(phdr->segments + 1, ihdr->segments + 1, (hops - 1) * sizeof(in6_addr));
  phdr->segments[0] = **addr_p;
  *addr_p = &ihdr->segments[ihdr->segments_left];
  // What follows the segments is copied unchanged. For three segments and hdrlen 8 it starts at
  // byte 56 and runs for 16, filling the 72-byte header.
  if (ihdr->hdrlen > hops * 2) {
    unsigned int tlvs_offset = (1 + hops * 2) << 3, tlvs_length = (ihdr->hdrlen - hops * 2) << 3;
    memcpy(reinterpret_cast<u8 *>(phdr) + tlvs_offset, reinterpret_cast<u8 *>(ihdr) + tlvs_offset, tlvs_length);
  }
}

void ipv6_push_rthdr(skbuff *skb, u8 *proto, ipv6_rt_hdr *opt, in6_addr **addr_p) {
  switch (opt->type) {
    case IPV6_SRCRT_TYPE_0:
    case 1:
    case IPV6_SRCRT_TYPE_2:
      ipv6_push_rthdr0(skb, opt, addr_p);
      break;
    case IPV6_SRCRT_TYPE_4:
      ipv6_push_rthdr4(skb, opt, addr_p);
      break;
    default:
      // Other types are copied as they are and leave the destination alone.
      memcpy(skb_push(skb, (opt->hdrlen + 1u) << 3), opt, (opt->hdrlen + 1u) << 3);
      break;
  }
  reinterpret_cast<ipv6_rt_hdr *>(skb->data)->nexthdr = *proto;
  *proto = NEXTHDR_ROUTING;
}

// Sizes are rounded to 4 bytes so that headers packed one after another stay aligned. Both the
// size sum and copy_hdr's cursor use this, and they must agree.
unsigned int opt_space(const ipv6_opt_hdr *h) { return h ? ((ipv6_optlen(h) + 3u) & ~3u) : 0; }

ipv6_opt_hdr *copy_hdr(char **p, const ipv6_opt_hdr *h) {
  if (!h)
    return nullptr;
  auto *to = reinterpret_cast<ipv6_opt_hdr *>(*p);
  memcpy(to, h, ipv6_optlen(h));
  *p += opt_space(h);
  return to;
}

}  // namespace

// Pushing in reverse gives the order hop-by-hop, hop destination options, routing on the wire.
// ipv6_push_frag_opts has to run before this for its destination options to land behind the
// routing header. *daddr may come back as the first hop.
void ipv6_push_nfrag_opts(skbuff *skb, ipv6_txoptions *opt, u8 *proto, in6_addr **daddr, in6_addr *) {
  if (opt->srcrt) {
    ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
    // Options for the hops of a routing header mean nothing without one.
    if (opt->dst0opt)
      ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
  }
  if (opt->hopopt)
    ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(skbuff *skb, ipv6_txoptions *opt, u8 *proto) {
  if (opt->dst1opt)
    ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

// The options and their headers share one block of tot_len bytes. The copied pointers still lead
// into the old block, so each is moved to the same offset in the new one; null stays null. The
// count restarts at 1 because the copied value belongs to the original's holders.
ipv6_txoptions *ipv6_dup_options(sock *sk, ipv6_txoptions *opt) {
  auto *opt2 = static_cast<ipv6_txoptions *>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC));
  if (!opt2)
    return nullptr;
  memcpy(opt2, opt, static_cast<size_t>(opt->tot_len));
  auto move = [&](auto *p) -> decltype(p) {
    return p ? reinterpret_cast<decltype(p)>(reinterpret_cast<char *>(opt2) + (reinterpret_cast<char *>(p) -
                                                                                reinterpret_cast<char *>(opt)))
             : nullptr;
  };
  opt2->hopopt = move(opt->hopopt);
  opt2->dst0opt = move(opt->dst0opt);
  opt2->srcrt = move(opt->srcrt);
  opt2->dst1opt = move(opt->dst1opt);
  refcount_set(&opt2->refcnt, 1);
  return opt2;
}

// Builds a new block in which the header of newtype is replaced by newopt, or removed if that is
// null; opt itself is not changed. Null means that no header is left, while a failed allocation
// gives an ERR_PTR, so callers must tell the two apart.
ipv6_txoptions *ipv6_renew_options(sock *sk, ipv6_txoptions *opt, int newtype, ipv6_opt_hdr *newopt) {
  auto pick = [&](int type, ipv6_opt_hdr *cur) { return newtype == type ? newopt : cur; };
  ipv6_opt_hdr *hop = pick(IPV6_HOPOPTS, opt ? opt->hopopt : nullptr);
  ipv6_opt_hdr *dst0 = pick(IPV6_RTHDRDSTOPTS, opt ? opt->dst0opt : nullptr);
  ipv6_opt_hdr *rt = pick(IPV6_RTHDR, opt ? reinterpret_cast<ipv6_opt_hdr *>(opt->srcrt) : nullptr);
  ipv6_opt_hdr *dst1 = pick(IPV6_DSTOPTS, opt ? opt->dst1opt : nullptr);
  unsigned int tot_len = opt_space(hop) + opt_space(dst0) + opt_space(rt) + opt_space(dst1);
  if (!tot_len)
    return nullptr;
  tot_len += sizeof(ipv6_txoptions);
  auto *opt2 = static_cast<ipv6_txoptions *>(sock_kmalloc(sk, static_cast<int>(tot_len), GFP_ATOMIC));
  if (!opt2)
    return ERR_PTR<ipv6_txoptions>(-ENOBUFS);
  memset(opt2, 0, tot_len);
  refcount_set(&opt2->refcnt, 1);
  opt2->tot_len = static_cast<int>(tot_len);
  // The headers are packed right behind the structure, in the space that tot_len added for them.
  char *p = reinterpret_cast<char *>(opt2 + 1);
  opt2->hopopt = copy_hdr(&p, hop);
  opt2->dst0opt = copy_hdr(&p, dst0);
  opt2->srcrt = reinterpret_cast<ipv6_rt_hdr *>(copy_hdr(&p, rt));
  opt2->dst1opt = copy_hdr(&p, dst1);
  // These are lengths on the wire, without the rounding. The destination options for the final
  // host are counted apart, in opt_flen.
  opt2->opt_nflen = static_cast<u16>((hop ? ipv6_optlen(hop) : 0) + (dst0 ? ipv6_optlen(dst0) : 0) +
                                     (rt ? ipv6_optlen(rt) : 0));
  opt2->opt_flen = static_cast<u16>(dst1 ? ipv6_optlen(dst1) : 0);
  return opt2;
}

// Drops hop destination options that have no routing header, and their length with them. The copy
// in space is shallow: its pointers still lead into opt's block, which must stay alive. If space
// is opt itself, it is changed in place.
ipv6_txoptions *ipv6_fixup_options(ipv6_txoptions *space, ipv6_txoptions *opt) {
  if (opt && opt->dst0opt && !opt->srcrt) {
    if (space != opt) {
      memcpy(space, opt, sizeof(*space));
      opt = space;
    }
    opt->opt_nflen = static_cast<u16>(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
    opt->dst0opt = nullptr;
  }
  return opt;
}

// Aims the flow at the first hop, the same address the push routines choose, so that routing and
// packet agree. The final destination is saved in orig, and returned to show that it was replaced;
// null means that the flow is untouched.
const in6_addr *fl6_update_dst(flowi6 *fl6, const ipv6_txoptions *opt, in6_addr *orig) {
  if (!opt || !opt->srcrt)
    return nullptr;
  switch (opt->srcrt->type) {
    case IPV6_SRCRT_TYPE_0:
    case 1:
    case IPV6_SRCRT_TYPE_2:
      *orig = fl6->daddr;
      fl6->daddr = reinterpret_cast<const rt0_hdr *>(opt->srcrt)->addr[0];
      return orig;
    case IPV6_SRCRT_TYPE_4: {
      const auto *srh = reinterpret_cast<const ipv6_sr_hdr *>(opt->srcrt);
      *orig = fl6->daddr;
      fl6->daddr = srh->segments[srh->segments_left];
      return orig;
    }
    default:
      return nullptr;
  }
}

}  // namespace zavik
