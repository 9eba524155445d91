// SO_REUSEPORT groups: sockets bound to one address and port that share the
// incoming datagrams or connections, chosen by hash or by a program.
#pragma once

#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

struct bpf_prog;
struct skbuff;
struct sock;

struct sock_reuseport {
  rcu_head rcu;
  u16 max_socks;  // capacity of socks
  u16 num_socks;
  bpf_prog *prog;  // the selection program, or none
  sock *socks[];
};

// Capacity of a new group.
inline constexpr u16 REUSEPORT_INIT_SOCKS = 128;

[[nodiscard]] int reuseport_alloc(sock *sk);
[[nodiscard]] int reuseport_add_sock(sock *sk, sock *sk2);
void reuseport_detach_sock(sock *sk);
// A member of sk's group, or none (the caller falls back to its own lookup).
sock *reuseport_select_sock(sock *sk, u32 hash, skbuff *skb, int hdr_len);
// Installs prog and returns the previous one, which the caller releases.
bpf_prog *reuseport_attach_prog(sock *sk, bpf_prog *prog);

}  // namespace zavik
