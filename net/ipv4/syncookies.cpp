// SYN cookies: a listener whose request queue overflowed answers a SYN
// without keeping state. The SYN-ACK's initial sequence number carries a
// keyed hash of the four-tuple, a 60-second count and the peer's MSS class;
// the SYN-ACK's timestamp carries window scale, SACK and ECN. The final ACK
// proves the cookie, and the request and child are rebuilt from it.
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <net/tcp_syncookies.h>
#include <zavik/bottom_half.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/random.h>
#include <zavik/siphash.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

namespace zavik {

namespace {

siphash_key_t syncookie_keys[2];
bool syncookie_keys_drawn;

// The keys are drawn together, once, before the first cookie is made or
// checked; all callers run in the receive softirq of the one processor.
void syncookie_keys_once() {
  if (unlikely(!syncookie_keys_drawn)) {
    get_random_bytes(syncookie_keys, sizeof(syncookie_keys));
    syncookie_keys_drawn = true;
  }
}

// One step per 60 s.
inline u32 tcp_cookie_time() { return static_cast<u32>(div_u64(get_jiffies_64(), TCP_SYNCOOKIE_PERIOD)); }

constexpr int COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;

}  // namespace

const u16 cookie_mss_table[4] = {536, 1300, 1440, 1460};

u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c) {
  syncookie_keys_once();
  u64 m0 = (static_cast<u64>(daddr) << 32) | saddr;
  u64 m1 = (static_cast<u64>(count) << 32) | (static_cast<u32>(sport) << 16) | dport;
  return static_cast<u32>(siphash_2u64(m0, m1, &syncookie_keys[c]));
}

u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 data,
                          u32 count) {
  return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
         ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq,
                         u32 count) {
  cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
  u32 diff = (count - (cookie >> COOKIEBITS)) & (~0u >> COOKIEBITS);
  if (diff >= TCP_SYNCOOKIE_VALID_PERIODS)
    return ~0u;
  return cookie_mss_index((cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK);
}

u32 __cookie_v4_init_sequence_at(const iphdr *iph, const tcphdr *th, u16 *mssp, u32 count) {
  int mssind;
  const u16 mss = *mssp;
  for (mssind = ARRAY_SIZE(cookie_mss_table) - 1; mssind; mssind--)
    if (mss >= cookie_mss_table[mssind])
      break;
  *mssp = cookie_mss_table[mssind];
  return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, be32_to_cpu(th->seq),
                               cookie_mss_field(static_cast<u32>(mssind)), count);
}

u32 __cookie_v4_init_sequence(const iphdr *iph, const tcphdr *th, u16 *mssp) {
  return __cookie_v4_init_sequence_at(iph, th, mssp, tcp_cookie_time());
}

u32 cookie_v4_init_sequence(const skbuff *skb, u16 *mssp) {
  return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check_at(const iphdr *iph, const tcphdr *th, u32 cookie, u32 count) {
  u32 seq = be32_to_cpu(th->seq) - 1;
  u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq, count);
  return mssind < ARRAY_SIZE(cookie_mss_table) ? cookie_mss_table[mssind] : 0;
}

int __cookie_v4_check(const iphdr *iph, const tcphdr *th, u32 cookie) {
  return __cookie_v4_check_at(iph, th, cookie, tcp_cookie_time());
}

u64 cookie_init_timestamp_at(request_sock *req, u64 now_ms) {
  const inet_request_sock *ireq = inet_rsk(req);
  u64 options = ireq->wscale_ok ? ireq->snd_wscale : TS_OPT_WSCALE_MASK;
  if (ireq->sack_ok)
    options |= TS_OPT_SACK;
  if (ireq->ecn_ok)
    options |= TS_OPT_ECN;
  u64 ts = (now_ms & ~static_cast<u64>(TSMASK)) | options;
  // One step back keeps it below the clock; in the clock's first step
  // there is none to go back to.
  if (ts > now_ms && (ts >> TSBITS)) {
    ts >>= TSBITS;
    ts--;
    ts = (ts << TSBITS) | options;
  }
  return ts * 1000;
}

u64 cookie_init_timestamp(request_sock *req) { return cookie_init_timestamp_at(req, div_u64(ktime_get_ns(), 1000000)); }

bool cookie_timestamp_decode(const net *n, tcp_rx_options *tcp_opt) {
  // The echoed value, the connection's offset already taken off.
  u32 options = tcp_opt->rcv_tsecr;
  if (!tcp_opt->saw_tstamp) {
    tcp_clear_options(tcp_opt);
    return true;
  }
  if (!n->sysctl_tcp_timestamps)
    return false;
  tcp_opt->sack_ok = (options & TS_OPT_SACK) ? TCP_SACK_SEEN : 0;
  if (tcp_opt->sack_ok && !n->ipv4.sysctl_tcp_sack)
    return false;
  if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK)
    return true;  // no window scaling
  tcp_opt->wscale_ok = 1;
  tcp_opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
  return n->ipv4.sysctl_tcp_window_scaling != 0;
}

bool cookie_ecn_ok(const tcp_rx_options *tcp_opt, const net *n, const dst_entry *dst) {
  bool ecn_ok = tcp_opt->rcv_tsecr & TS_OPT_ECN;
  if (!ecn_ok)
    return false;
  if (n->ipv4.sysctl_tcp_ecn)
    return true;
  return dst && (dst_metric_raw(dst, RTAX_FEATURES) & 1);
}

sock *tcp_get_cookie_sock(sock *sk, skbuff *skb, request_sock *req, dst_entry *dst, u32 tsoff) {
  inet_connection_sock *icsk = inet_csk(sk);
  bool own_req;
  sock *child = icsk->af_ops->syn_recv_sock(sk, skb, req, dst, nullptr, &own_req);
  if (child) {
    atomic_set(&req->rsk_refcnt, 1);
    tcp_sk(child)->tsoffset = tsoff;
    if (inet_csk_reqsk_queue_add(sk, req, child))
      return child;
    // The listener stopped: the queue forgot the child; drop its lock
    // and reference.
    local_bh_enable();
    sock_put(child);
  }
  reqsk_free(req);
  return nullptr;
}

bool cookie_may_check(const sock *sk, const tcphdr *th) {
  if (!sock_net(sk)->ipv4.sysctl_tcp_syncookies || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST))
    return false;
  // Cookies can be outstanding only near the listener's last overflow.
  u32 last_overflow = static_cast<u32>(tcp_sk(sk)->rx_opt.ts_recent_stamp);
  return static_cast<u32>(jiffies) + 100 - last_overflow <= TCP_SYNCOOKIE_PERIOD * 2 + 100;
}

bool cookie_parse_ack_options(const net *n, skbuff *skb, tcp_rx_options *tcp_opt, u32 *tsoff,
                              u32 (*ts_off)(const net *n, const skbuff *skb)) {
  *tcp_opt = {};
  tcp_parse_options(n, skb, tcp_opt, 0, nullptr);
  *tsoff = 0;
  if (tcp_opt->saw_tstamp && tcp_opt->rcv_tsecr) {
    *tsoff = ts_off(n, skb);
    tcp_opt->rcv_tsecr -= *tsoff;
  }
  return cookie_timestamp_decode(n, tcp_opt);
}

request_sock *cookie_req_alloc(sock *sk, skbuff *skb, const request_sock_ops *ops,
                               const tcp_request_sock_af_ops *af_ops, const tcp_rx_options *tcp_opt, int mss,
                               u32 cookie) {
  const tcphdr *th = tcp_hdr(skb);
  net *n = sock_net(sk);
  request_sock *req = inet_reqsk_alloc(ops, sk, false);
  if (!req)
    return nullptr;
  inet_request_sock *ireq = inet_rsk(req);
  tcp_request_sock *treq = tcp_rsk(req);
  treq->af_specific = af_ops;
  treq->rcv_isn = be32_to_cpu(th->seq) - 1;
  treq->rcv_nxt = be32_to_cpu(th->seq);
  treq->snt_isn = cookie;
  treq->ts_off = 0;
  treq->txhash = prandom_u32() ?: 1;
  treq->snt_synack = 0;
  treq->last_oow_ack_time = 0;
  req->mss = static_cast<u16>(mss);
  req->num = ntohs(th->dest);
  req->dport = th->source;
  ireq->ir_mark = sk->mark ? sk->mark : (n->ipv4.sysctl_tcp_fwmark_accept ? skb->mark : 0);
  ireq->snd_wscale = tcp_opt->snd_wscale;
  ireq->sack_ok = tcp_opt->sack_ok ? 1 : 0;
  ireq->wscale_ok = tcp_opt->wscale_ok;
  ireq->tstamp_ok = tcp_opt->saw_tstamp;
  ireq->acked = 0;
  ireq->ecn_ok = 0;
  req->ts_recent = tcp_opt->saw_tstamp ? tcp_opt->rcv_tsval : 0;
  req->tfo_listener = false;
  req->bound_dev_if = sk->bound_dev_if;
  req->num_timeout = 0;
  ireq->no_srccheck = inet_sk(sk)->transparent;
  return req;
}

void cookie_req_finish(request_sock *req, const sock *sk, const tcp_rx_options *tcp_opt, dst_entry *dst) {
  // The window the SYN-ACK offered, chosen again.
  tcp_openreq_init_rwin(req, sk, dst);
  inet_rsk(req)->ecn_ok = cookie_ecn_ok(tcp_opt, sock_net(sk), dst);
}

namespace {

u32 cookie_v4_ts_off(const net *n, const skbuff *skb) {
  return secure_tcp_ts_off(n, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr);
}

}  // namespace

sock *cookie_v4_check(sock *sk, skbuff *skb) {
  const tcphdr *th = tcp_hdr(skb);
  if (!cookie_may_check(sk, th))
    return sk;
  u32 cookie = be32_to_cpu(th->ack_seq) - 1;
  int mss = __cookie_v4_check(ip_hdr(skb), th, cookie);
  if (!mss)
    return sk;
  tcp_rx_options tcp_opt;
  u32 tsoff;
  if (!cookie_parse_ack_options(sock_net(sk), skb, &tcp_opt, &tsoff, cookie_v4_ts_off))
    return sk;

  // From here on a failure drops the segment: the peer sends it again.
  request_sock *req = cookie_req_alloc(sk, skb, &tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, &tcp_opt, mss,
                                       cookie);
  if (!req)
    return nullptr;
  // Addresses (with their mapped forms) and the ACK's IP options for the
  // reply path, as the SYN's would have been.
  tcp_request_sock_ipv4_ops.init_req(req, sk, skb);

  flowi4 fl4;
  dst_entry *dst = inet_csk_route_req(sk, &fl4, req);
  if (!dst) {
    reqsk_free(req);
    return nullptr;
  }
  cookie_req_finish(req, sk, &tcp_opt, dst);
  sock *child = tcp_get_cookie_sock(sk, skb, req, dst, tsoff);
  if (child)
    inet_sk(child)->cork.fl4 = fl4;
  return child;
}

}  // namespace zavik
