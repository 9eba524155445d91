// Fast Open: the `tcp_fastopen` bits, the server's cookie key and the
// calls of the listener, the client and the settings.
#pragma once

#include <net/tcp.h>
#include <zavik/rcupdate.h>

namespace zavik {

struct crypto_tfm;
struct sysctl_table;

// `tcp_fastopen` bits.
inline constexpr int TFO_CLIENT_ENABLE = 1, TFO_SERVER_ENABLE = 2, TFO_CLIENT_NO_COOKIE = 4,
                     TFO_SERVER_COOKIE_NOT_REQD = 0x200, TFO_SERVER_WO_SOCKOPT1 = 0x400;
inline constexpr unsigned int TCP_FASTOPEN_KEY_LENGTH = 16, TCP_FASTOPEN_COOKIE_SIZE = 8;
// The most data a SYN carries: a page less the header reserve and the
// packet's shared area.
inline constexpr unsigned int TCP_FASTOPEN_SYN_DATA_MAX = 3648;
// The key's text buffer: two digits a byte and ten more, room for
// "%08x-%08x-%08x-%08x", a newline and the terminator.
inline constexpr unsigned int TCP_FASTOPEN_KEY_TEXT = TCP_FASTOPEN_KEY_LENGTH * 2 + 10;

// The key in use, replaced whole and freed after a grace period.
struct tcp_fastopen_context {
  crypto_tfm *tfm;
  u8 key[TCP_FASTOPEN_KEY_LENGTH];
  ::zavik::rcu_head rcu;
};
extern tcp_fastopen_context *tcp_fastopen_ctx;

// Installs a key: 0 or a negative error (the previous key then stays).
int tcp_fastopen_reset_cipher(const void *key, unsigned int len);
// The installed key (zeros and false without one).
bool tcp_fastopen_key_get(u8 key[TCP_FASTOPEN_KEY_LENGTH]);
// Installs a key given by the administrator; the random key is never
// installed afterwards.
int tcp_fastopen_key_write(const u8 key[TCP_FASTOPEN_KEY_LENGTH]);
// The cookie of an address pair (addresses as on the wire); false without
// a key.
bool tcp_fastopen_cookie_gen_v4(__be32 saddr, __be32 daddr, tcp_fastopen_cookie *foc);
bool tcp_fastopen_cookie_gen_v6(const u8 *saddr, const u8 *daddr, tcp_fastopen_cookie *foc);

// The listener's side: the child for an accepted SYN (its data queued), or
// none with *foc the cookie the SYN-ACK offers.
struct sock *tcp_try_fastopen(struct sock *sk, skbuff *skb, request_sock *req, tcp_fastopen_cookie *foc);
void tcp_fastopen_add_skb(struct sock *sk, skbuff *skb);
// Sets the listener's Fast Open queue limit (at most its accept backlog).
void fastopen_queue_tune(struct sock *sk, int backlog);

// The client's side.
bool tcp_fastopen_cookie_check(struct sock *sk, u16 *mss, tcp_fastopen_cookie *cookie);
bool tcp_fastopen_defer_connect(struct sock *sk, int *err);
bool tcp_fastopen_active_should_disable(struct sock *sk);
void tcp_fastopen_active_timeout_reset();

// The "tcp_fastopen_key" and "tcp_fastopen_blackhole_timeout_sec" handlers.
int proc_tcp_fastopen_key(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_tfo_blackhole_detect_timeout(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos);

}  // namespace zavik
