// XDP verdicts, the redirect record packet programs fill, the hooks'
// redirect and XDP operations, and generic XDP. The helper records and the
// test runners are declared with the other packet-program services in
// net/filter_helpers.h.
#pragma once

#include <net/filter_helpers.h>
#include <zavik/bpf.h>
#include <zavik/types.h>

namespace zavik {

struct skbuff;
struct net_device;
struct netlink_ext_ack;
struct sock;

enum : u32 { XDP_ABORTED = 0, XDP_DROP = 1, XDP_PASS = 2, XDP_TX = 3, XDP_REDIRECT = 4 };

// Attach flags of the XDP link attribute.
inline constexpr u32 XDP_FLAGS_UPDATE_IF_NOEXIST = 0x1, XDP_FLAGS_SKB_MODE = 0x2, XDP_FLAGS_DRV_MODE = 0x4,
                     XDP_FLAGS_HW_MODE = 0x8;

// The request of a device's xdp operation and of the generic install.
enum : u32 { XDP_SETUP_PROG = 0, XDP_SETUP_PROG_HW = 1, XDP_QUERY_PROG = 2 };
struct netdev_xdp {
  u32 command;
  union {
    struct {
      u32 flags;
      bpf_prog *prog;
      netlink_ext_ack *extack;
    };
    struct {
      u8 prog_attached;
      u32 prog_id;
    };
  };
};

// Traffic-control verdicts the redirect helpers answer with.
inline constexpr int TC_ACT_SHOT = 2, TC_ACT_REDIRECT = 7;
inline constexpr u64 BPF_F_INGRESS = 1;

// The one processor's redirect record.
struct redirect_target {
  u32 ifindex;
  u32 flags;
  bpf_map *map;
  bpf_map *map_to_flush;
  unsigned long map_owner;
};
extern redirect_target redirect_info;

// ---- Redirect and event output ----
int skb_do_redirect(skbuff *skb);
int __bpf_redirect(skbuff *skb, net_device *dev, u32 flags);
int xdp_do_generic_redirect(net_device *dev, skbuff *skb, bpf_prog *prog);
int xdp_do_redirect(net_device *dev, xdp_buff *xdp, bpf_prog *prog);
void xdp_do_flush_map();
struct sock *do_sk_redirect_map(skbuff *skb);
void bpf_warn_invalid_xdp_action(u32 act);
unsigned long bpf_xdp_copy(void *dst, const void *src, unsigned long off, unsigned long len);

// ---- Tunnel metadata ----
struct ip_tunnel_info;
// The tunnel information a packet's route carries, or NULL.
ip_tunnel_info *skb_tunnel_info(const skbuff *skb);

// ---- Generic XDP ----
extern int generic_xdp_needed;
int dev_change_xdp_fd(net_device *dev, netlink_ext_ack *extack, int fd, u32 flags);
using xdp_op_t = int (*)(net_device *dev, void *xdp);
u8 __dev_xdp_attached(net_device *dev, xdp_op_t xdp_op, u32 *prog_id);
int generic_xdp_install(net_device *dev, void *xdp);
u32 do_xdp_generic(bpf_prog *prog, skbuff *skb);
void generic_xdp_tx(skbuff *skb, bpf_prog *prog);

}  // namespace zavik
