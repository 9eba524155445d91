// SYN cookies for IPv4: the cookie sequence number, the option bits of the
// SYN-ACK's timestamp, and the rebuilding of a request and child from the
// final ACK.
#pragma once

#include <net/tcp.h>

namespace zavik {

struct iphdr;

// A count step is 60 s; a cookie is good in its own step and the next.
inline constexpr u32 TCP_SYNCOOKIE_PERIOD = 60 * HZ, TCP_SYNCOOKIE_VALID_PERIODS = 2;
// The timestamp's low bits: window scale (15 = none), SACK, ECN.
inline constexpr u32 TSBITS = 6, TSMASK = (1u << TSBITS) - 1, TS_OPT_WSCALE_MASK = 0xF, TS_OPT_SACK = 1u << 4,
                     TS_OPT_ECN = 1u << 5;

// The sorted MSS classes a cookie carries by index.
extern const u16 cookie_mss_table[4];

// The MSS index sits in the top two bits of the cookie's 24-bit hashed
// field and the 22 bits below it must come back as zero. A segment whose
// sequence number is off from the SYN's by less than 2^22 (an ACK after
// lost data, the peer's FIN) therefore never decodes as a valid cookie of
// a neighbouring class; a guess still hits one of 4 in 2^24 values.
inline constexpr int COOKIE_MSS_SHIFT = 22;
inline constexpr u32 COOKIE_MSS_CHECK_MASK = (1u << COOKIE_MSS_SHIFT) - 1;
// The field's value for MSS index i, and the index a field decodes to
// (~0u when its check bits are not zero).
inline constexpr u32 cookie_mss_field(u32 i) { return i << COOKIE_MSS_SHIFT; }
inline constexpr u32 cookie_mss_index(u32 field) {
  return (field & COOKIE_MSS_CHECK_MASK) ? ~0u : field >> COOKIE_MSS_SHIFT;
}

// The keyed hash H(key c, count) of the four-tuple, all as on the wire.
u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c);
// The cookie for the SYN whose headers are given; *mssp becomes its class.
u32 __cookie_v4_init_sequence(const iphdr *iph, const tcphdr *th, u16 *mssp);
u32 cookie_v4_init_sequence(const skbuff *skb, u16 *mssp);
// The MSS class of the ACK's cookie, or 0 when it is not valid now.
int __cookie_v4_check(const iphdr *iph, const tcphdr *th, u32 cookie);
// The same two at a given count step (for tests).
u32 __cookie_v4_init_sequence_at(const iphdr *iph, const tcphdr *th, u16 *mssp, u32 count);
int __cookie_v4_check_at(const iphdr *iph, const tcphdr *th, u32 cookie, u32 count);

// The SYN-ACK's send time (µs) whose millisecond value holds the options;
// never ahead of the millisecond clock.
u64 cookie_init_timestamp(request_sock *req);
u64 cookie_init_timestamp_at(request_sock *req, u64 now_ms);
// Reads the options back from the echoed timestamp; false when they are
// not acceptable here.
bool cookie_timestamp_decode(const net *n, tcp_rx_options *tcp_opt);
bool cookie_ecn_ok(const tcp_rx_options *tcp_opt, const net *n, const dst_entry *dst);
// Makes the child for a rebuilt request and queues it for accept().
struct sock *tcp_get_cookie_sock(struct sock *sk, skbuff *skb, request_sock *req, dst_entry *dst, u32 tsoff);

// The steps of a cookie check both families share. Whether cookies are on
// and the listener overflowed recently enough for a cookie to be out:
bool cookie_may_check(const struct sock *sk, const tcphdr *th);
// The ACK's options with the echoed timestamp less the family's offset
// (*tsoff); false when they are not acceptable.
bool cookie_parse_ack_options(const net *n, skbuff *skb, tcp_rx_options *tcp_opt, u32 *tsoff,
                              u32 (*ts_off)(const net *n, const skbuff *skb));
// A request rebuilt from the ACK, without its addresses, or none.
request_sock *cookie_req_alloc(struct sock *sk, skbuff *skb, const request_sock_ops *ops,
                               const tcp_request_sock_af_ops *af_ops, const tcp_rx_options *tcp_opt, int mss,
                               u32 cookie);
// The window and ECN choice once the route is known.
void cookie_req_finish(request_sock *req, const struct sock *sk, const tcp_rx_options *tcp_opt, dst_entry *dst);

}  // namespace zavik
