// Secure sequence numbers and port offsets: SipHash-2-4 of the connection's
// endpoints under keys drawn once at first use, plus a 64 ns clock for
// sequence numbers so that a reused four-tuple starts elsewhere.
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <zavik/once.h>
#include <zavik/random.h>
#include <zavik/siphash.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

namespace zavik {

namespace {

siphash_key_t net_secret;
siphash_key_t ts_secret;

void net_secret_init() { get_random_bytes(&net_secret, sizeof(net_secret)); }
void ts_secret_init() { get_random_bytes(&ts_secret, sizeof(ts_secret)); }

// The real-time clock in 64 ns units: it wraps in about 274 s, longer than
// a segment lives in the network.
u32 seq_scale(u32 seq) { return seq + static_cast<u32>(ktime_get_real_ns() >> 6); }

struct alignas(SIPHASH_ALIGNMENT) v6_seq_input {
  __be32 saddr[4];
  __be32 daddr[4];
  __be16 sport;
  __be16 dport;
};
static_assert(__builtin_offsetof(v6_seq_input, dport) + 2 == 36);

struct alignas(SIPHASH_ALIGNMENT) v6_addr_input {
  __be32 saddr[4];
  __be32 daddr[4];
  __be16 dport;
};
static_assert(__builtin_offsetof(v6_addr_input, dport) + 2 == 34);

}  // namespace

u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport) {
  DO_ONCE(net_secret_init);
  auto hash = static_cast<u32>(
      siphash_3u32(saddr, daddr, static_cast<u32>(sport) << 16 | dport, &net_secret));
  return seq_scale(hash);
}

u32 secure_tcpv6_seq(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport) {
  DO_ONCE(net_secret_init);
  v6_seq_input in;
  memset(&in, 0, sizeof(in));
  memcpy(in.saddr, saddr, 16);
  memcpy(in.daddr, daddr, 16);
  in.sport = sport;
  in.dport = dport;
  return seq_scale(static_cast<u32>(__siphash_aligned(&in, 36, &net_secret)));
}

u32 secure_tcp_ts_off(const net *n, __be32 saddr, __be32 daddr) {
  if (n->sysctl_tcp_timestamps != 1)
    return 0;
  DO_ONCE(ts_secret_init);
  return static_cast<u32>(siphash_1u64(static_cast<u64>(daddr) << 32 | saddr, &ts_secret));
}

u32 secure_tcpv6_ts_off(const net *n, const __be32 *saddr, const __be32 *daddr) {
  if (n->sysctl_tcp_timestamps != 1)
    return 0;
  DO_ONCE(ts_secret_init);
  v6_addr_input in;
  memcpy(in.saddr, saddr, 16);
  memcpy(in.daddr, daddr, 16);
  return static_cast<u32>(__siphash_aligned(&in, 32, &ts_secret));
}

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport) {
  DO_ONCE(net_secret_init);
  return static_cast<u32>(siphash_3u32(saddr, daddr, dport, &net_secret));
}

u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport) {
  DO_ONCE(net_secret_init);
  v6_addr_input in;
  memset(&in, 0, sizeof(in));
  memcpy(in.saddr, saddr, 16);
  memcpy(in.daddr, daddr, 16);
  in.dport = dport;
  return static_cast<u32>(__siphash_aligned(&in, 34, &net_secret));
}

}  // namespace zavik
