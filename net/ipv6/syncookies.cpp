// SYN cookies for IPv6: the cookie layout, timestamp encoding and validity
// window of IPv4's cookies, with a keyed hash over the 128-bit addresses,
// keys of their own, MSS classes suited to IPv6 paths and the request
// rebuilt from the final ACK with IPv6 addresses.
#include <net/inet_connection_sock.h>
#include <net/inet6_sock.h>
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <net/tcp_family.h>
#include <net/tcp_syncookies.h>
#include <zavik/err.h>
#include <zavik/math64.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/siphash.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Key 0 serves the hash that hides the whole cookie, key 1 the hash that depends on the time
// count.
siphash_key_t syncookie6_keys[2];
bool syncookie6_keys_drawn;

// Drawn together before the first cookie is made or checked; every caller
// runs in the receive softirq of the one processor.
void syncookie6_keys_once() {
  if (unlikely(!syncookie6_keys_drawn)) {
    get_random_bytes(syncookie6_keys, sizeof(syncookie6_keys));
    syncookie6_keys_drawn = true;
  }
}

// Counts whole cookie periods since start-up. It is the clock both for making and for checking
// cookies.
inline u32 tcp_cookie_time() { return static_cast<u32>(div_u64(get_jiffies_64(), TCP_SYNCOOKIE_PERIOD)); }

// The low 24 bits carry the masked MSS data; the 8 bits above carry the low byte of the time
// count.
constexpr int COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;

// The hashed message, in the order and byte order it is hashed in.
struct cookie6_msg {
  in6_addr saddr;
  in6_addr daddr;
  u32 count;
  __be16 sport;
  __be16 dport;
};
// The fields add up to 40 bytes with no padding. Padding would feed undefined bytes into the hash,
// and checking could then miss a genuine cookie.
static_assert(sizeof(cookie6_msg) == 40, "the cookie hash covers 40 bytes");

u32 secure_tcpv6_syn_cookie(const in6_addr *saddr, const in6_addr *daddr, __be16 sport, __be16 dport, u32 sseq,
                            u32 data, u32 count) {
  // The first hash and the peer's sequence number cover the whole word. The second hash is masked
  // before it is added, so it cannot carry into the time count above it.
  return cookie6_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
         ((cookie6_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

u32 check_tcpv6_syn_cookie(u32 cookie, const in6_addr *saddr, const in6_addr *daddr, __be16 sport, __be16 dport,
                           u32 sseq, u32 count) {
  // Takes off the outer layer and leaves the count's low byte on top and the masked data below.
  cookie -= cookie6_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
  // The age in periods, modulo 256. With count 0x105 and a cookie made at 0x104, the top byte is
  // 0x04 and 0x105 - 0x04 = 0x101, which masks to 1.
  u32 diff = (count - (cookie >> COOKIEBITS)) & (~0u >> COOKIEBITS);
  // Too old. The all-ones result lies beyond the MSS table, so the caller rejects it like any
  // other bad index.
  if (diff >= TCP_SYNCOOKIE_VALID_PERIODS)
    return ~0u;
  // count - diff restores the full count the cookie was made with, so the second hash comes out
  // the same and subtracts away.
  return cookie_mss_index((cookie - cookie6_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK);
}

u32 cookie_v6_ts_off(const net *n, const skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // Our own address comes first: the packet is an incoming one, so that is its destination.
  return secure_tcpv6_ts_off(n, reinterpret_cast<const __be32 *>(&hdr->daddr),
                             reinterpret_cast<const __be32 *>(&hdr->saddr));
}

}  // namespace

// 1280, 1480, 1500 and 9000 bytes less 60 of IPv6 and TCP headers.
const u16 cookie6_mss_table[4] = {1220, 1420, 1440, 8940};

u32 cookie6_hash(const in6_addr *saddr, const in6_addr *daddr, __be16 sport, __be16 dport, u32 count, int c) {
  syncookie6_keys_once();
  const cookie6_msg m = {*saddr, *daddr, count, sport, dport};
  // c selects the key and must be 0 or 1. The 64-bit hash is cut to its low 32 bits.
  return static_cast<u32>(__siphash_unaligned(&m, sizeof(m), &syncookie6_keys[c]));
}

u32 __cookie_v6_init_sequence_at(const ipv6hdr *iph, const tcphdr *th, u16 *mssp, u32 count) {
  int mssind;
  const u16 mss = *mssp;
  // Finds the largest class that is not above the peer's MSS: 1460 fails 8940, passes 1440 and
  // gives index 2. Index 0 is taken without a test when nothing larger fits. The chosen value is
  // written back to the caller, because it is all the cookie can remember.
  for (mssind = ARRAY_SIZE(cookie6_mss_table) - 1; mssind; mssind--)
    if (mss >= cookie6_mss_table[mssind])
      break;
  *mssp = cookie6_mss_table[mssind];
  return secure_tcpv6_syn_cookie(&iph->saddr, &iph->daddr, th->source, th->dest, be32_to_cpu(th->seq),
                                 cookie_mss_field(static_cast<u32>(mssind)), count);
}

u32 __cookie_v6_init_sequence(const ipv6hdr *iph, const tcphdr *th, u16 *mssp) {
  return __cookie_v6_init_sequence_at(iph, th, mssp, tcp_cookie_time());
}

u32 cookie_v6_init_sequence(const skbuff *skb, u16 *mssp) {
  return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check_at(const ipv6hdr *iph, const tcphdr *th, u32 cookie, u32 count) {
  // The final ACK's sequence number is one past the SYN's, and the cookie was made with the SYN's.
  u32 seq = be32_to_cpu(th->seq) - 1;
  u32 mssind = check_tcpv6_syn_cookie(cookie, &iph->saddr, &iph->daddr, th->source, th->dest, seq, count);
  // A forged or stale cookie usually decodes to an index outside the table. Zero can mean failure
  // because no class is zero.
  return mssind < ARRAY_SIZE(cookie6_mss_table) ? cookie6_mss_table[mssind] : 0;
}

int __cookie_v6_check(const ipv6hdr *iph, const tcphdr *th, u32 cookie) {
  return __cookie_v6_check_at(iph, th, cookie, tcp_cookie_time());
}

// Rebuilds the connection from the ACK alone, as nothing was stored at the SYN. Returning sk
// unchanged means the segment carried no usable cookie and the listener goes on with it; null
// means it is dropped.
sock *cookie_v6_check(sock *sk, skbuff *skb) {
  const tcphdr *th = tcp_hdr(skb);
  if (!cookie_may_check(sk, th))
    return sk;
  // The peer acknowledges our initial sequence number plus one, and that number was the cookie.
  u32 cookie = be32_to_cpu(th->ack_seq) - 1;
  int mss = __cookie_v6_check(ipv6_hdr(skb), th, cookie);
  if (!mss)
    return sk;
  tcp_rx_options tcp_opt;
  u32 tsoff;
  if (!cookie_parse_ack_options(sock_net(sk), skb, &tcp_opt, &tsoff, cookie_v6_ts_off))
    return sk;

  // From here on a failure drops the segment: the peer sends it again.
  request_sock *req =
      cookie_req_alloc(sk, skb, &tcp6_request_sock_ops, &tcp_request_sock_ipv6_ops, &tcp_opt, mss, cookie);
  if (!req)
    return nullptr;
  inet_request_sock *ireq = inet_rsk(req);
  const ipv6_pinfo *np = inet6_sk(sk);
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // The ACK came from the peer, so its source is the request's remote address and its destination
  // the local one.
  memcpy(req->v6_daddr, &hdr->saddr, sizeof(req->v6_daddr));
  memcpy(req->v6_rcv_saddr, &hdr->daddr, sizeof(req->v6_rcv_saddr));
  // The IPv4 fields have no meaning for this request; both get the same fixed loopback constant.
  req->daddr = req->rcv_saddr = cpu_to_be32(LOOPBACK4_IPV6);
  if (ipv6_opt_accepted(sk, skb, tcp_h6(skb)) ||
      (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO | RXOPT_RXHLIM | RXOPT_RXOHLIM)))
    ireq->pktopts = skb_get(skb);
  ireq->ir_iif = sk->bound_dev_if;
  // A link-local address is meaningful only on one link, so an unbound listener must remember the
  // interface the segment came in on.
  if (!sk->bound_dev_if && (ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL))
    ireq->ir_iif = tcp_v6_iif(skb);

  flowi6 fl6 = {};
  fl6.flowi6_proto = IPPROTO_TCP;
  memcpy(&fl6.daddr, req->v6_daddr, sizeof(fl6.daddr));
  in6_addr final;
  const in6_addr *final_p;
  {
    // np->opt may be replaced at any time, so it is read only under the guard. final is a local
    // copy that outlives it.
    rcu_read_guard rcu;
    final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
  }
  memcpy(&fl6.saddr, req->v6_rcv_saddr, sizeof(fl6.saddr));
  fl6.flowi6_oif = ireq->ir_iif;
  fl6.flowi6_mark = ireq->ir_mark;
  // The flow describes our replies, so the peer's port is the destination and the listener's port
  // the source.
  fl6.uli.ports.dport = req->dport;
  fl6.uli.ports.sport = inet_sk(sk)->inet_sport;
  fl6.flowi6_uid = sk->uid;
  dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    // The request is not yet attached to anything, so it must be freed here.
    reqsk_free(req);
    return nullptr;
  }
  cookie_req_finish(req, sk, &tcp_opt, dst);
  return tcp_get_cookie_sock(sk, skb, req, dst, tsoff);
}

}  // namespace zavik
