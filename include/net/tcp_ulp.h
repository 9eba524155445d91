// Upper-layer protocols over TCP sockets: a registry that loadable modules
// fill and that the tcp_opt_ulp socket option looks names up in.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct sock;
struct module;

inline constexpr unsigned int TCP_ULP_NAME_MAX = 16;
inline constexpr unsigned int TCP_ULP_BUF_MAX = 16 * 8;  // the tcp_available_ulp setting's buffer

struct tcp_ulp_ops {
  list_head list;
  int (*init)(struct sock *sk);
  void (*release)(struct sock *sk);
  char name[TCP_ULP_NAME_MAX];
  module *owner;
};

// 0, or -EEXIST when the name is taken.
int tcp_register_ulp(tcp_ulp_ops *ulp);
// Unlinks ulp and returns after a grace period.
void tcp_unregister_ulp(tcp_ulp_ops *ulp);
tcp_ulp_ops *tcp_ulp_find(const char *name);
// Attaches the layer called name: 0, -EEXIST when the socket has one, -ENOENT
// when none can be found or held, or the layer's init error.
int tcp_set_ulp(struct sock *sk, const char *name);
void tcp_cleanup_ulp(struct sock *sk);
// The registered names, separated by spaces, cut to maxlen bytes.
void tcp_get_available_ulp(char *buf, size_t maxlen);
// Registers net.ipv4.tcp_available_ulp (a late start-up call).
int tcp_ulp_sysctl_init();

}  // namespace zavik
