// IPv4 options: parsing received and user-supplied options, source routing
// on receive and forward, the record-route and timestamp updates, building
// options into sent headers, trimming them on fragments and reversing them
// for replies.

#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

// Parses IPv4 header options into a record of offsets and flags, which the other code uses to find
// and edit the option bytes. Offsets count from the start of the IP header, so 0 means absent and
// a real option starts at 20 or later. Parsing moves a record-route or timestamp pointer past the
// slot it reserves, so code that fills or undoes that slot counts back from the advanced pointer.
// Parsing and source routing mark an edited header in is_changed, which forwarding turns into a
// new checksum. Socket options take the same parser, with no packet.
__be32 inet_current_timestamp() {
  u32 msecs;
  // Milliseconds since midnight UTC, as the remainder of dividing by 86,400,000: one minute past
  // midnight gives 60000.
  div_u64_rem(div_u64(ktime_get_real_ns(), 1000000), 24 * 60 * 60 * 1000, &msecs);
  return cpu_to_be32(msecs);
}

// ---- Parsing ---------------------------------------------------------------------------------------

int __ip_options_compile(net *n, ip_options *opt, skbuff *skb, __be32 *info) {
  // A null skb means socket options held in opt's own data. iph is then aimed one header length
  // before that data, so the first option is at offset 20 in both cases.
  ipv4_route *rt = skb ? skb_rtable(skb) : nullptr;
  u8 *iph = skb ? skb_network_header(skb) : ip_options_data(opt) - sizeof(iphdr);
  u8 *optptr = iph + sizeof(iphdr);
  u8 *pp_ptr = nullptr;
  __be32 spec_dst = 0;
  bool have_spec = false;
  // The lookup runs on first use and is kept, since record route and timestamp may both want the
  // address.
  auto spec = [&]() {
    if (!have_spec) {
      spec_dst = fib_compute_spec_dst(skb);
      have_spec = true;
    }
    return spec_dst;
  };

  int l = opt->optlen;
  for (; l > 0;) {
    switch (*optptr) {
    case IPOPT_END:
      for (optptr++, l--; l > 0; optptr++, l--) {
        if (*optptr != IPOPT_END) {
          *optptr = IPOPT_END;
          opt->is_changed = 1;
        }
      }
      goto eol;
    case IPOPT_NOOP:
      l--;
      optptr++;
      continue;
    }
    if (l < 2) {
      pp_ptr = optptr;
      goto error;
    }
    int optlen = optptr[1];
    // The length counts the type and length bytes themselves. A value of 0 would stall the walk,
    // and one above l would carry it past the options.
    if (optlen < 2 || optlen > l) {
      pp_ptr = optptr;
      goto error;
    }
    switch (*optptr) {
    case IPOPT_SSRR:
    case IPOPT_LSRR:
      if (optlen < 3) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 4) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (opt->srr) {
        pp_ptr = optptr;
        goto error;
      }
      // A socket's source route must start at pointer 4 and hold whole addresses. The first hop
      // moves to faddr and the rest shift down, which frees the last slot for ip_options_build to
      // fill with the destination. Length 11 with hops A, B gives faddr A and slots B, B, the
      // second of them free.
      if (!skb) {
        if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
          pp_ptr = optptr + 1;
          goto error;
        }
        opt->faddr = cpu_to_be32(get_be32(optptr + 3));
        if (optlen > 7)
          memmove(optptr + 3, optptr + 7, optlen - 7);
      }
      opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
      opt->srr = static_cast<u8>(optptr - iph);
      break;
    case IPOPT_RR:
      if (opt->rr) {
        pp_ptr = optptr;
        goto error;
      }
      if (optlen < 3) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 4) {
        pp_ptr = optptr + 2;
        goto error;
      }
      // The pointer counts from 1, so 4 names index 3. A pointer beyond the length means the list
      // is full: the option stays valid and nothing is recorded.
      if (optptr[2] <= optlen) {
        if (optptr[2] + 3 > optlen) {
          pp_ptr = optptr + 2;
          goto error;
        }
        if (rt) {
          put_be32(be32_to_cpu(spec()), &optptr[optptr[2] - 1]);
          opt->is_changed = 1;
        }
        // The slot is reserved even when there is no route to fill it from. The pointer goes from
        // 4 to 8, and later writers find the slot at 8 - 5, index 3.
        optptr[2] += 4;
        opt->rr_needaddr = 1;
      }
      opt->rr = static_cast<u8>(optptr - iph);
      break;
    case IPOPT_TIMESTAMP:
      if (opt->ts) {
        pp_ptr = optptr;
        goto error;
      }
      if (optlen < 4) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 5) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (optptr[2] <= optlen) {
        u8 *timeptr = nullptr;
        if (optptr[2] + 3 > optlen) {
          pp_ptr = optptr + 2;
          goto error;
        }
        switch (optptr[3] & 0xF) {
        case IPOPT_TS_TSONLY:
          if (skb)
            timeptr = &optptr[optptr[2] - 1];
          opt->ts_needtime = 1;
          optptr[2] += 4;
          break;
        case IPOPT_TS_TSANDADDR:
          if (optptr[2] + 7 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          if (rt) {
            put_be32(be32_to_cpu(spec()), &optptr[optptr[2] - 1]);
            timeptr = &optptr[optptr[2] + 3];
          }
          opt->ts_needaddr = 1;
          opt->ts_needtime = 1;
          optptr[2] += 8;
          break;
        case IPOPT_TS_PRESPEC:
          if (optptr[2] + 7 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          // A prespecified entry names the host that must stamp it. A unicast result means another
          // host, so entry and pointer stay as they are.
          if (inet_addr_type(n, cpu_to_be32(get_be32(&optptr[optptr[2] - 1]))) == RTN_UNICAST)
            break;
          if (skb)
            timeptr = &optptr[optptr[2] + 3];
          opt->ts_needtime = 1;
          optptr[2] += 8;
          break;
        default:
          if (!skb && !capable(CAP_NET_RAW)) {
            pp_ptr = optptr + 3;
            goto error;
          }
          break;
        }
        if (timeptr) {
          put_be32(be32_to_cpu(inet_current_timestamp()), timeptr);
          opt->is_changed = 1;
        }
      } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
        // With no room left, the high four bits count the hosts that could not record: 0x21
        // becomes 0x31. A count of 15 cannot grow and is an error.
        unsigned int overflow = optptr[3] >> 4;
        if (overflow == 15) {
          pp_ptr = optptr + 3;
          goto error;
        }
        if (skb) {
          optptr[3] = static_cast<u8>((optptr[3] & 0xF) | ((overflow + 1) << 4));
          opt->is_changed = 1;
        }
      }
      opt->ts = static_cast<u8>(optptr - iph);
      break;
    case IPOPT_RA:
      if (optlen < 4) {
        pp_ptr = optptr + 1;
        goto error;
      }
      // Router alert is noted only when its value is zero; other values pass without being
      // recorded.
      if (optptr[2] == 0 && optptr[3] == 0)
        opt->router_alert = static_cast<u8>(optptr - iph);
      break;
    case IPOPT_CIPSO:
      if ((!skb && !capable(CAP_NET_RAW)) || opt->cipso) {
        pp_ptr = optptr;
        goto error;
      }
      opt->cipso = static_cast<u8>(optptr - iph);
      if (optlen < 8) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (get_be32(optptr + 2) == 0) {
        pp_ptr = optptr + 2;
        goto error;
      }
      // Tags start at byte 6, and the second byte of each is its length, both leading bytes
      // included. The checks keep t moving forward and inside the option.
      for (int t = 6; t < optlen;) {
        int left = optlen - t;
        if (left < 2 || optptr[t + 1] < 2 || optptr[t + 1] > left) {
          pp_ptr = optptr + t + 1;
          goto error;
        }
        t += optptr[t + 1];
      }
      break;
    default:
      // Unknown options in a packet are stepped over; from a socket they need CAP_NET_RAW.
      if (!skb && !capable(CAP_NET_RAW)) {
        pp_ptr = optptr;
        goto error;
      }
      break;
    }
    l -= optlen;
    optptr += optlen;
  }

eol:
  if (!pp_ptr)
    return 0;

error:
  // The offset of the offending byte goes in the top byte of info. A bad pointer in the first
  // option sits at 20 + 2, giving 22 << 24.
  if (info)
    *info = cpu_to_be32(static_cast<u32>(pp_ptr - iph) << 24);
  return -EINVAL;
}

int ip_options_compile(net *n, ip_options *opt, skbuff *skb) {
  __be32 info;
  int ret = __ip_options_compile(n, opt, skb, &info);
  // info is written only on failure, so it is read only when ret is set. The packet stays with the
  // caller.
  if (ret && skb)
    icmp_send(skb, ICMP_PARAMETERPROB, 0, info);
  return ret;
}

// ---- Source route on receive and forward updates ------------------------------------------------

int ip_options_rcv_srr(skbuff *skb, net_device *dev) {
  ip_options *opt = &IPCB(skb)->opt;
  iphdr *iph = ip_hdr(skb);
  ipv4_route *rt = skb_rtable(skb);
  if (!rt)
    return 0;
  if (skb->pkt_type != PACKET_HOST)
    return -EINVAL;
  // The destination is another host. A loose route allows hops that are not listed, so the packet
  // goes on unchanged; a strict one does not, and the report points at byte 16, where the
  // destination address starts.
  if (rt->rt_type == RTN_UNICAST) {
    if (!opt->is_strictroute)
      return 0;
    icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(16 << 24));
    return -EINVAL;
  }
  if (rt->rt_type != RTN_LOCAL)
    return -EINVAL;

  u8 *optptr = skb_network_header(skb) + opt->srr;
  unsigned long orefdst = skb->refdst;
  // Walks the unused hops. A hop that is also local becomes the destination and the walk goes on;
  // the first one elsewhere is kept in nexthop for ip_forward_options. The option's pointer is not
  // moved here.
  for (int srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
    if (srrptr + 3 > srrspace) {
      icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32((opt->srr + 2) << 24));
      return -EINVAL;
    }
    __be32 nexthop = cpu_to_be32(get_be32(&optptr[srrptr - 1]));
    // Cleared without a release, because orefdst still holds the route for the failure path.
    skb->refdst = 0;
    int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, dev);
    ipv4_route *rt2 = skb_rtable(skb);
    if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
      // Releases what the failed lookup attached, if it was counted, and puts back the last
      // accepted route.
      if (skb->refdst && !(skb->refdst & SKB_DST_NOREF))
        dst_release(skb_dst(skb));
      skb->refdst = orefdst;
      return -EINVAL;
    }
    if (!(orefdst & SKB_DST_NOREF) && orefdst)
      dst_release(reinterpret_cast<dst_entry *>(orefdst & SKB_DST_PTRMASK));
    orefdst = skb->refdst;
    if (rt2->rt_type != RTN_LOCAL) {
      opt->srr_is_hit = 1;
      opt->nexthop = nexthop;
      opt->is_changed = 1;
      break;
    }
    iph->daddr = nexthop;
    opt->is_changed = 1;
  }
  return 0;
}

void ip_forward_options(skbuff *skb) {
  ip_options *opt = &IPCB(skb)->opt;
  ipv4_route *rt = skb_rtable(skb);
  u8 *raw = skb_network_header(skb);

  if (opt->rr_needaddr) {
    u8 *optptr = raw + opt->rr;
    ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
    opt->is_changed = 1;
  }
  if (opt->srr_is_hit) {
    u8 *optptr = raw + opt->srr;
    int srrptr, srrspace;
    // Searches for the chosen hop, since local hops were passed without moving the pointer. If it
    // is the second of the list, srrptr stops at 8 and the stored pointer becomes 12.
    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
      if (srrptr + 3 > srrspace)
        break;
      if (cpu_to_be32(get_be32(&optptr[srrptr - 1])) == opt->nexthop)
        break;
    }
    if (srrptr + 3 <= srrspace) {
      opt->is_changed = 1;
      ip_hdr(skb)->daddr = opt->nexthop;
      // The used slot takes this host's outgoing address, so the used part of the list becomes a
      // record of the path.
      ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
      optptr[2] = static_cast<u8>(srrptr + 4);
    } else if (net_ratelimit()) {
      pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
    }
    if (opt->ts_needaddr) {
      optptr = raw + opt->ts;
      ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
      opt->is_changed = 1;
    }
  }
  if (opt->is_changed) {
    opt->is_changed = 0;
    ip_send_check(ip_hdr(skb));
  }
}

// ---- Building, trimming, echo and undo --------------------------------------------------------------

void ip_options_build(skbuff *skb, ip_options *opt, __be32 daddr, ipv4_route *rt, int is_frag) {
  u8 *iph = skb_network_header(skb);
  // The edits below go to the packet's copy, so the caller's opt can serve further packets. The
  // header must already have room for optlen bytes behind it.
  memcpy(&IPCB(skb)->opt, opt, sizeof(ip_options));
  memcpy(iph + sizeof(iphdr), ip_options_data(opt), opt->optlen);
  opt = &IPCB(skb)->opt;

  // Fills the slot the parser freed. With a source route the header's own destination is the first
  // hop, so the final one travels here.
  if (opt->srr)
    put_be32(be32_to_cpu(daddr), iph + opt->srr + iph[opt->srr + 1] - 4);

  if (!is_frag) {
    // The pointers already stand past the reserved slots. A timestamp pointer of 13 puts the
    // address at 13 - 9 = 4 and the time at 13 - 5 = 8.
    if (opt->rr_needaddr)
      ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
    if (opt->ts_needaddr)
      ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
    if (opt->ts_needtime)
      put_be32(be32_to_cpu(inet_current_timestamp()), iph + opt->ts + iph[opt->ts + 2] - 5);
    return;
  }
  // No-ops of the same length keep the header size and the other offsets valid.
  if (opt->rr) {
    memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
    opt->rr = 0;
    opt->rr_needaddr = 0;
  }
  if (opt->ts) {
    memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
    opt->ts = 0;
    opt->ts_needaddr = opt->ts_needtime = 0;
  }
}

void ip_options_fragment(skbuff *skb) {
  u8 *optptr = skb_network_header(skb) + sizeof(iphdr);
  ip_options *opt = &IPCB(skb)->opt;
  int l = opt->optlen;
  while (l > 0) {
    switch (*optptr) {
    case IPOPT_END:
      return;
    case IPOPT_NOOP:
      l--;
      optptr++;
      continue;
    }
    int optlen = l >= 2 ? optptr[1] : 0;
    if (optlen < 2 || optlen > l)
      return;
    // Options without the copy bit are blanked in place, so the offsets of the kept ones still
    // hold.
    if (!(*optptr & IPOPT_COPY))
      memset(optptr, IPOPT_NOOP, optlen);
    l -= optlen;
    optptr += optlen;
  }
  opt->ts = 0;
  opt->rr = 0;
  opt->rr_needaddr = 0;
  opt->ts_needaddr = 0;
  opt->ts_needtime = 0;
}

// Builds the options of a reply to skb in dopt. Each block appends at dptr and grows dopt->optlen
// in step, so a new offset is the length so far plus 20. On -EINVAL dopt is left partly filled.
int __ip_options_echo(net *n, ip_options *dopt, skbuff *skb, const ip_options *sopt) {
  memset(dopt, 0, sizeof(ip_options));
  if (sopt->optlen == 0)
    return 0;
  const u8 *sptr = skb_network_header(skb);
  u8 *dptr = ip_options_data(dopt);

  if (sopt->rr) {
    int optlen = sptr[sopt->rr + 1];
    int soffset = sptr[sopt->rr + 2];
    dopt->rr = static_cast<u8>(dopt->optlen + sizeof(iphdr));
    memcpy(dptr, sptr + sopt->rr, optlen);
    if (sopt->rr_needaddr && soffset <= optlen) {
      if (soffset + 3 > optlen)
        return -EINVAL;
      dptr[2] = static_cast<u8>(soffset + 4);
      dopt->rr_needaddr = 1;
    }
    dptr += optlen;
    dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
  }
  if (sopt->ts) {
    int optlen = sptr[sopt->ts + 1];
    int soffset = sptr[sopt->ts + 2];
    dopt->ts = static_cast<u8>(dopt->optlen + sizeof(iphdr));
    memcpy(dptr, sptr + sopt->ts, optlen);
    if (soffset <= optlen) {
      // An address and a time move the pointer by 4 each, so a full entry takes it from 5 to 13. A
      // prespecified entry moves it by 8, and only when its address is not another host's.
      if (sopt->ts_needaddr) {
        if (soffset + 3 > optlen)
          return -EINVAL;
        dopt->ts_needaddr = 1;
        soffset += 4;
      }
      if (sopt->ts_needtime) {
        if (soffset + 3 > optlen)
          return -EINVAL;
        if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
          dopt->ts_needtime = 1;
          soffset += 4;
        } else {
          dopt->ts_needtime = 0;
          if (soffset + 7 <= optlen) {
            if (inet_addr_type(n, cpu_to_be32(get_be32(dptr + soffset - 1))) != RTN_UNICAST) {
              dopt->ts_needtime = 1;
              soffset += 8;
            }
          }
        }
      }
      dptr[2] = static_cast<u8>(soffset);
    }
    dptr += optlen;
    dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
  }
  if (sopt->srr) {
    const u8 *start = sptr + sopt->srr;
    int optlen = start[1];
    int soffset = start[2];
    // A pointer past the end means every hop was used. Held to one past the list, it names the
    // last visited hop after stepping back 4.
    if (soffset > optlen)
      soffset = optlen + 1;
    soffset -= 4;
    int doffset = 0;
    if (soffset > 3) {
      // The last visited hop becomes the reply's first and the earlier ones follow in reverse. For
      // visited hops A, B and pointer 12, faddr is B and the list starts with A. The length is 11
      // with a free last slot for the destination, or 7 when A is the sender and its slot takes
      // the destination.
      memcpy(&dopt->faddr, &start[soffset - 1], 4);
      for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
        memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
      // The sender itself need not be listed as a hop back to it.
      if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
        doffset -= 4;
    }
    // If no hop was used, or the only one was the sender, doffset is 0 and the reply gets no
    // source route.
    if (doffset > 3) {
      dptr[0] = start[0];
      dptr[1] = static_cast<u8>(doffset + 3);
      dptr[2] = 4;
      dptr += doffset + 3;
      dopt->srr = static_cast<u8>(dopt->optlen + sizeof(iphdr));
      dopt->optlen = static_cast<u8>(dopt->optlen + doffset + 3);
      dopt->is_strictroute = sopt->is_strictroute;
    }
  }
  if (sopt->cipso) {
    int optlen = sptr[sopt->cipso + 1];
    dopt->cipso = static_cast<u8>(dopt->optlen + sizeof(iphdr));
    memcpy(dptr, sptr + sopt->cipso, optlen);
    dptr += optlen;
    dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
  }
  // The header length counts 4-byte words, so 11 option bytes are padded to 12.
  while (dopt->optlen & 3) {
    *dptr++ = IPOPT_END;
    dopt->optlen++;
  }
  return 0;
}

// Reverses the parser's edits to a socket's options, working on the data stored with opt.
void ip_options_undo(ip_options *opt) {
  if (opt->srr) {
    u8 *optptr = ip_options_data(opt) + opt->srr - sizeof(iphdr);
    // For length 11 with slots B, B and faddr A, 11 - 7 = 4 bytes move up and A goes in front,
    // giving A, B.
    memmove(optptr + 7, optptr + 3, optptr[1] - 7);
    memcpy(optptr + 3, &opt->faddr, 4);
  }
  if (opt->rr_needaddr) {
    u8 *optptr = ip_options_data(opt) + opt->rr - sizeof(iphdr);
    optptr[2] = static_cast<u8>(optptr[2] - 4);
    memset(&optptr[optptr[2] - 1], 0, 4);
  }
  if (opt->ts) {
    u8 *optptr = ip_options_data(opt) + opt->ts - sizeof(iphdr);
    // The time comes off before the address, so the pointer goes from 13 to 9 to 5. A prespecified
    // address is stepped over but not cleared, as it came from the user.
    if (opt->ts_needtime) {
      optptr[2] = static_cast<u8>(optptr[2] - 4);
      memset(&optptr[optptr[2] - 1], 0, 4);
      if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
        optptr[2] = static_cast<u8>(optptr[2] - 4);
    }
    if (opt->ts_needaddr) {
      optptr[2] = static_cast<u8>(optptr[2] - 4);
      memset(&optptr[optptr[2] - 1], 0, 4);
    }
  }
}

namespace {

// Builds and installs a socket's options from bytes a copy routine
// fetches: -ENOMEM, -EFAULT when the copy fails, -EINVAL when they do not
// parse; the old options stay on any failure.
template <typename Copy>
int ip_options_install(net *n, ip_options_rcu **optp, int optlen, Copy copy) {
  if (optlen < 0 || optlen > MAX_IPOPTLEN)
    return -EINVAL;
  // Zeroed because the parser takes a nonzero offset for a duplicate option. The size is rounded
  // up to hold the padding.
  auto *opt = static_cast<ip_options_rcu *>(kzalloc(sizeof(ip_options_rcu) + ((optlen + 3) & ~3), GFP_KERNEL));
  if (!opt)
    return -ENOMEM;
  if (optlen && !copy(ip_options_data(&opt->opt))) {
    kfree(opt);
    return -EFAULT;
  }
  while (optlen & 3)
    ip_options_data(&opt->opt)[optlen++] = IPOPT_END;
  opt->opt.optlen = static_cast<u8>(optlen);
  if (optlen && ip_options_compile(n, &opt->opt, nullptr)) {
    kfree(opt);
    return -EINVAL;
  }
  kfree(*optp);
  *optp = opt;
  return 0;
}

}  // namespace

int ip_options_get(net *n, ip_options_rcu **optp, const unsigned char *data, int optlen) {
  return ip_options_install(n, optp, optlen, [&](u8 *to) {
    memcpy(to, data, optlen);
    return true;
  });
}

int ip_options_get_from_user(net *n, ip_options_rcu **optp, const void __user *data, int optlen) {
  // copy_from_user returns the number of bytes not copied, so only 0 is success.
  return ip_options_install(n, optp, optlen, [&](u8 *to) { return copy_from_user(to, data, optlen) == 0; });
}

}  // namespace zavik
