// Packet programs' redirects, event output, tunnel metadata and socket
// helpers called as a program calls them; the bpf call's test run on
// programs made by hand; generic XDP attached to devices of the test and run
// on frames they receive.
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ip_tunnels.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/xdp.h>
#include <zavik/bpf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/filter.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/bottom_half.h>

namespace zavik {

namespace {

u64 ptr(const void *p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }
constexpr u64 err64(int e) { return static_cast<u64>(static_cast<s64>(e)); }

// ---- Devices of the test: each keeps what it is given to send ----

skbuff_queue sent;
int keep_xmit(skbuff *skb, net_device *) {
  skb_queue_tail(&sent, skb);
  return NETDEV_TX_OK;
}
const net_device_ops keep_ops = {.ndo_start_xmit = keep_xmit};

// A driver that claims a native program is attached.
int native_xdp(net_device *, void *request) {
  auto *x = static_cast<netdev_xdp *>(request);
  if (x->command == XDP_QUERY_PROG) {
    x->prog_attached = 1;
    x->prog_id = 77;
  }
  return 0;
}
const net_device_ops native_ops = {.ndo_start_xmit = keep_xmit, .ndo_xdp = native_xdp};

u16 next_type;
const net_device_ops *next_ops;
void setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = next_ops;
  dev->type = next_type;
}
net_device *add_dev(const char *name, u16 type = ARPHRD_ETHER, const net_device_ops *ops = &keep_ops) {
  next_type = type;
  next_ops = ops;
  net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, 1, 1);
  if (!dev)
    return nullptr;
  rtnl_lock();
  int err = register_netdevice(dev);
  if (!err)
    err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}
void remove_dev(net_device *dev) {
  if (!dev)
    return;
  unregister_netdev(dev);
  free_netdev(dev);
}
void drain_sent() {
  while (skbuff *skb = skb_dequeue(&sent))
    kfree_skb(skb);
}

// An Ethernet frame carrying len - 14 bytes of IPv4 (0x45, then a count),
// positioned as a driver hands it to the stack: data at the network header.
skbuff *frame(net_device *dev, unsigned int len) {
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 32);
  u8 *p = static_cast<u8 *>(__skb_put(skb, len));
  memset(p, 0xff, 6);
  for (int i = 0; i < 6; i++)
    p[6 + i] = static_cast<u8>(0x10 + i);
  p[12] = 0x88;  // a local experimental type: no protocol takes it
  p[13] = 0xb5;
  for (unsigned int i = 14; i < len; i++)
    p[i] = static_cast<u8>(i == 14 ? 0x45 : i);
  skb->dev = dev;
  skb->protocol = eth_type_trans(skb, dev);
  skb_reset_network_header(skb);
  return skb;
}

// ---- Programs made by hand ----

constexpr bpf_insn mov_k(u8 reg, s32 k) { return bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, reg, 0, 0, k); }
constexpr bpf_insn exit_insn() { return bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
bpf_insn call(bpf_helper_fn fn) { return bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0, bpf_helper_imm(fn)); }

bpf_prog *make_prog(u32 type, const bpf_insn *insns, u32 len, const bpf_verifier_ops *ops = nullptr) {
  bpf_prog *p = bpf_prog_alloc(bpf_prog_size(len), 0);
  if (!p)
    return nullptr;
  p->len = len;
  p->type = type;
  memcpy(p->insnsi, insns, len * sizeof(bpf_insn));
  p->bpf_func = bpf_interpreters[0];
  p->aux->ops = ops;
  atomic_set(&p->aux->refcnt, 1);
  return p;
}
bpf_prog *verdict_prog(s32 verdict, u32 type = 6) {
  const bpf_insn insns[] = {mov_k(BPF_REG_0, verdict), exit_insn()};
  return make_prog(type, insns, 2);
}
// Moves the frame's start by off with the head adjustment, then answers verdict.
bpf_prog *adjust_prog(s32 off, s32 verdict, const bpf_verifier_ops *ops = nullptr) {
  const bpf_insn insns[] = {mov_k(BPF_REG_2, off), call(bpf_xdp_adjust_head_proto.func), mov_k(BPF_REG_0, verdict),
                            exit_insn()};
  return make_prog(6, insns, 4, ops);
}

}  // namespace

// The redirect record and the hooks' redirect step.
ZAVIK_SELFTEST(bpf_redirect, selftest_stage::late) {
  net_device *eth = add_dev("rdeth0"), *gre = add_dev("rdgre0", 778);
  SELFTEST_CHECK(eth && gre);
  skb_queue_head_init(&sent);
  redirect_info = {};

  // Flags other than ingress: shot, nothing recorded.
  SELFTEST_CHECK_EQ(bpf_redirect_proto.func(5, 2, 0, 0, 0), 2u);
  SELFTEST_CHECK_EQ(redirect_info.ifindex, 0u);
  SELFTEST_CHECK_EQ(bpf_redirect_proto.func(5, 1, 0, 0, 0), 7u);
  SELFTEST_CHECK(redirect_info.ifindex == 5 && redirect_info.flags == 1);
  SELFTEST_CHECK_EQ(bpf_xdp_redirect_proto.func(eth->ifindex, 1, 0, 0, 0), XDP_ABORTED);
  SELFTEST_CHECK_EQ(bpf_xdp_redirect_proto.func(eth->ifindex, 0, 0, 0, 0), XDP_REDIRECT);
  SELFTEST_CHECK(redirect_info.flags == 0 && !redirect_info.map);

  rcu_read_lock();
  // No device behind the index: consumed, -EINVAL, index reset.
  redirect_info.ifindex = 0x7fff;
  SELFTEST_CHECK_EQ(skb_do_redirect(frame(eth, 60)), -EINVAL);
  SELFTEST_CHECK_EQ(redirect_info.ifindex, 0u);

  // Egress to a GRE device: the Ethernet header is stripped.
  skbuff *skb = frame(eth, 60);
  __skb_push(skb, ETH_HLEN);  // as at egress: data at the MAC header
  skb_reset_mac_header(skb);
  redirect_info.ifindex = static_cast<u32>(gre->ifindex);
  redirect_info.flags = 0;
  SELFTEST_CHECK_EQ(skb_do_redirect(skb), 0);
  skbuff *out = skb_dequeue(&sent);
  SELFTEST_CHECK(out && out->len == 46 && out->data[0] == 0x45 && out->mac_len == 0);
  kfree_skb(out);

  // To an Ethernet device, a packet with no MAC header in front of its
  // network header is refused.
  skb = frame(eth, 60);
  skb->mac_header = skb->network_header;
  SELFTEST_CHECK_EQ(__bpf_redirect(skb, eth, 0), -ERANGE);

  // Too deeply nested transmissions.
  int saved = xmit_recursion;
  xmit_recursion = XMIT_RECURSION_LIMIT + 1;
  skb = frame(eth, 60);
  __skb_push(skb, ETH_HLEN);
  SELFTEST_CHECK_EQ(__bpf_redirect(skb, eth, 0), -ENETDOWN);
  xmit_recursion = saved;
  SELFTEST_CHECK(skb_queue_empty(&sent));

  // Generic XDP targets: up, and no longer than MTU + header + one tag.
  skb = frame(gre, 1518);
  __skb_push(skb, ETH_HLEN);
  redirect_info.ifindex = static_cast<u32>(eth->ifindex);
  SELFTEST_CHECK_EQ(xdp_do_generic_redirect(gre, skb, nullptr), 0);
  SELFTEST_CHECK(skb->dev == eth);
  skb_put(skb, 1);
  redirect_info.ifindex = static_cast<u32>(eth->ifindex);
  SELFTEST_CHECK_EQ(xdp_do_generic_redirect(gre, skb, nullptr), -EMSGSIZE);
  redirect_info.ifindex = 0x7fff;
  SELFTEST_CHECK_EQ(xdp_do_generic_redirect(gre, skb, nullptr), -EINVAL);
  rcu_read_unlock();
  rtnl_lock();
  dev_close(eth);
  rtnl_unlock();
  rcu_read_lock();
  redirect_info.ifindex = static_cast<u32>(eth->ifindex);
  SELFTEST_CHECK_EQ(xdp_do_generic_redirect(gre, skb, nullptr), -ENETDOWN);
  rcu_read_unlock();
  kfree_skb(skb);

  // The clone redirect sends a copy and leaves the packet unshared.
  skb = frame(gre, 60);
  rcu_read_lock();
  SELFTEST_CHECK_EQ(bpf_clone_redirect_proto.func(ptr(skb), 0x7fff, 0, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_clone_redirect_proto.func(ptr(skb), static_cast<u64>(gre->ifindex), 2, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_clone_redirect_proto.func(ptr(skb), static_cast<u64>(gre->ifindex), 0, 0, 0), 0u);
  rcu_read_unlock();
  out = skb_dequeue(&sent);
  SELFTEST_CHECK(out && out->data[0] == 0x45 && !skb_cloned(skb));
  kfree_skb(out);
  kfree_skb(skb);

  // The socket-map redirect refuses flags and leaves the control block.
  skb = frame(gre, 60);
  memset(skb->cb, 0xaa, sizeof(skb->cb));
  SELFTEST_CHECK_EQ(bpf_sk_redirect_map_proto.func(ptr(skb), 0, 1, 1, 0), 0u);
  bool untouched = true;
  for (char c : skb->cb)
    untouched = untouched && c == static_cast<char>(0xaa);
  SELFTEST_CHECK(untouched);
  SELFTEST_CHECK(do_sk_redirect_map(skb) == nullptr);

  // Event output: reserved flag bits, then the context length against the
  // packet; the back end itself has no events here.
  SELFTEST_CHECK_EQ(bpf_skb_event_output_proto.func(ptr(skb), 0, 1ull << 52, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_skb_event_output_proto.func(ptr(skb), 0, 0xfffffull << 32, 0, 0), err64(-EFAULT));
  SELFTEST_CHECK_EQ(bpf_skb_event_output_proto.func(ptr(skb), 0, (46ull << 32) | 3, 0, 0), err64(-ENOTSUPP));
  kfree_skb(skb);

  remove_dev(eth);
  remove_dev(gre);
  drain_sent();
  return 0;
}

// The XDP head adjustment and XDP event output on a frame in a buffer.
ZAVIK_SELFTEST(bpf_xdp_adjust, selftest_stage::late) {
  alignas(4) static u8 area[300];
  xdp_buff xdp = {area + 100, area + 200, area};
  // Keeps at least an Ethernet header: 86 forward is the most.
  SELFTEST_CHECK_EQ(bpf_xdp_adjust_head_proto.func(ptr(&xdp), 87, 0, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK(xdp.data == area + 100);
  SELFTEST_CHECK_EQ(bpf_xdp_adjust_head_proto.func(ptr(&xdp), 86, 0, 0, 0), 0u);
  SELFTEST_CHECK(xdp.data == area + 186);
  xdp.data = area + 100;
  SELFTEST_CHECK_EQ(bpf_xdp_adjust_head_proto.func(ptr(&xdp), static_cast<u64>(-101ll), 0, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_xdp_adjust_head_proto.func(ptr(&xdp), static_cast<u64>(-100ll), 0, 0, 0), 0u);
  SELFTEST_CHECK(xdp.data == area);
  xdp.data = area + 100;
  SELFTEST_CHECK_EQ(bpf_xdp_event_output_proto.func(ptr(&xdp), 0, 101ull << 32, 0, 0), err64(-EFAULT));
  SELFTEST_CHECK_EQ(bpf_xdp_event_output_proto.func(ptr(&xdp), 0, 100ull << 32, 0, 0), err64(-ENOTSUPP));
  SELFTEST_CHECK_EQ(bpf_xdp_event_output_proto.func(ptr(&xdp), 0, 1ull << 63, 0, 0), err64(-EINVAL));
  return 0;
}

namespace {

metadata_dst *received_md(bool ipv6, u8 optlen) {
  metadata_dst *md = metadata_dst_alloc(optlen, METADATA_IP_TUNNEL, GFP_KERNEL);
  if (!md)
    return nullptr;
  ip_tunnel_info &info = md->u.tun_info;
  info.mode = ipv6 ? IP_TUNNEL_INFO_IPV6 : 0;
  info.key.tun_id = static_cast<u64>(0x1234);  // network order on the big-endian board
  info.key.src[0] = 0x0a010203;
  if (ipv6)
    info.key.src[3] = 0x99;
  info.key.tos = 5;
  info.key.ttl = 64;
  info.key.label = ipv6 ? 0x12345 : 0;
  info.key.tun_flags = 0x1000;  // options present
  info.options_len = optlen;
  u8 *opts = reinterpret_cast<u8 *>(&info + 1);
  for (u8 i = 0; i < optlen; i++)
    opts[i] = static_cast<u8>(i + 1);
  return md;
}

u32 be32_at(const u8 *p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put32(u32 v, u8 *p) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

bool all_bytes(const void *p, u8 v, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const u8 *>(p)[i] != v)
      return false;
  return true;
}

}  // namespace

// Tunnel keys and options, read from a received metadata route and set on
// the shared transmit record.
ZAVIK_SELFTEST(bpf_tunnel, selftest_stage::late) {
  alignas(4) u8 key[32];
  u64 k = ptr(key);
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  u64 s = ptr(skb);

  // No tunnel information: -EINVAL with the buffer cleared.
  memset(key, 0xff, sizeof(key));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 28, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK(all_bytes(key, 0, 28) && key[28] == 0xff);
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_opt_proto.func(s, k, 8, 0, 0), err64(-ENOENT));

  metadata_dst *md = received_md(false, 8);
  SELFTEST_CHECK(md);
  skb_dst_set(skb, &md->dst);
  memset(key, 0xff, sizeof(key));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 28, 1, 0), err64(-EPROTO));
  SELFTEST_CHECK(all_bytes(key, 0, 28));
  memset(key, 0xff, sizeof(key));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 8, 0, 0), 0u);
  SELFTEST_CHECK(be32_at(key) == 0x1234 && be32_at(key + 4) == 0x0a010203 &&
                 all_bytes(key + 8, 0xff, 24));
  memset(key, 0xff, sizeof(key));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 28, 0, 0), 0u);
  SELFTEST_CHECK(all_bytes(key + 8, 0, 12) && key[20] == 5 && key[21] == 64 && all_bytes(key + 22, 0, 6));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 10, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 28, 2, 0), err64(-EINVAL));
  // Options: 8 into 16 zero the rest; into 4 there is no room.
  memset(key, 0xff, sizeof(key));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_opt_proto.func(s, k, 16, 0, 0), 8u);
  SELFTEST_CHECK(key[0] == 1 && key[7] == 8 && all_bytes(key + 8, 0, 8));
  memset(key, 0xff, sizeof(key));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_opt_proto.func(s, k, 4, 0, 0), err64(-ENOMEM));
  SELFTEST_CHECK(all_bytes(key, 0, 4) && key[4] == 0xff);
  // Setting options needs the shared transmit record on the packet.
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_opt_proto.func(s, k, 8, 0, 0), err64(-EINVAL));
  dst_release(&md->dst);
  skb->refdst = 0;

  md = received_md(true, 0);
  SELFTEST_CHECK(md);
  skb_dst_set(skb, &md->dst);
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 8, 1, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_key_proto.func(s, k, 28, 1, 0), 0u);
  SELFTEST_CHECK(be32_at(key + 16) == 0x99 && be32_at(key + 24) == 0x12345);

  // Setting a key moves the packet to the shared transmit record.
  SELFTEST_CHECK(bpf_skb_tunnel_md_ready());
  memset(key, 0, sizeof(key));
  put32(7, key);
  put32(0xc0a80001, key + 4);
  put32(5, key + 24);
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_key_proto.func(s, k, 28, 0, 0), err64(-EINVAL));  // a label needs IPv6
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_key_proto.func(s, k, 28, 8, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_key_proto.func(s, k, 12, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_key_proto.func(s, k, 28, 1, 0), 0u);
  ip_tunnel_info *info = skb_tunnel_info(skb);
  SELFTEST_CHECK(info && info != &md->u.tun_info);
  SELFTEST_CHECK(info->mode == 3 && info->key.label == 5 && info->key.tun_flags == 0x2005 && info->key.tun_id == 7);
  put32(0, key + 24);
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_key_proto.func(s, k, 8, 2, 0), 0u);
  SELFTEST_CHECK(info->mode == 1 && info->key.tun_flags == 0x2004 && info->key.dst[0] == 0xc0a80001);
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_key_proto.func(s, k, 24, 4, 0), 0u);
  SELFTEST_CHECK_EQ(info->key.tun_flags, 0x2105u);
  key[23] = 1;
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_key_proto.func(s, k, 24, 0, 0), err64(-EINVAL));  // the extension word
  // Options on the shared record: multiples of 4 up to 255 bytes; the
  // options-present flags stay clear, so they do not read back.
  static u8 opts[256];
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_opt_proto.func(s, ptr(opts), 6, 0, 0), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_opt_proto.func(s, ptr(opts), 256, 0, 0), err64(-ENOMEM));
  SELFTEST_CHECK_EQ(bpf_skb_set_tunnel_opt_proto.func(s, ptr(opts), 8, 0, 0), 0u);
  SELFTEST_CHECK_EQ(info->options_len, 8u);
  SELFTEST_CHECK_EQ(bpf_skb_get_tunnel_opt_proto.func(s, k, 16, 0, 0), err64(-ENOENT));
  // A device filling in metadata gets a private copy of the shared record.
  SELFTEST_CHECK(skb_tunnel_info_unclone(skb));
  ip_tunnel_info *own = skb_tunnel_info(skb);
  SELFTEST_CHECK(own && own != info && own->key.tun_flags == 0x2105 && own->options_len == 8);

  SELFTEST_CHECK_EQ(bpf_get_route_realm_proto.func(s, 0, 0, 0, 0), 0u);
  SELFTEST_CHECK_EQ(bpf_get_cgroup_classid_proto.func(s, 0, 0, 0, 0), 0u);
  SELFTEST_CHECK_EQ(bpf_get_socket_cookie_proto.func(s, 0, 0, 0, 0), 0u);
  SELFTEST_CHECK_EQ(bpf_get_socket_uid_proto.func(s, 0, 0, 0, 0), 65534u);
  kfree_skb(skb);
  return 0;
}

// Socket settings a socket-operations program may change.
ZAVIK_SELFTEST(bpf_setsockopt, selftest_stage::late) {
  socket *tcp = nullptr, *udp = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &tcp), 0);
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp), 0);
  struct {
    struct sock *sk;
    u32 op;
  } ctx = {tcp->sk, 4}, uctx = {udp->sk, 4};
  struct sock *sk = tcp->sk;
  struct case_row {
    int level, opt, value, len;
    int ret;
  };
  static const case_row rows[] = {
      {0xffff, 0x1002, 100, 4, 0},   {0xffff, 0x1001, 100, 4, 0}, {0xffff, 12, 6, 4, 0},
      {0xffff, 0x1004, -1, 4, 0},    {0xffff, 36, 9, 4, 0},       {0xffff, 47, 1000, 4, 0},
      {0xffff, 0x1002, 100, 2, -EINVAL}, {0xffff, 99, 1, 4, -EINVAL}, {7, 1, 1, 4, -EINVAL},
      {6, 1002, 10, 4, 0},           {6, 1002, 0, 4, -EINVAL},    {6, 1001, 0, 4, -EINVAL},
      {6, 1001, 4, 2, -EINVAL},      {6, 5, 1, 4, -EINVAL},
  };
  for (const case_row &r : rows) {
    int v = r.value;
    u64 got = bpf_setsockopt_proto.func(ptr(&ctx), static_cast<u64>(r.level), static_cast<u64>(r.opt), ptr(&v),
                                        static_cast<u64>(r.len));
    if (got != err64(r.ret))
      selftest_fail("level %d option %d value %d: %lld", r.level, r.opt, r.value, static_cast<long long>(got));
  }
  SELFTEST_CHECK_EQ(sk->rcvbuf, 2240);
  SELFTEST_CHECK_EQ(sk->sndbuf, 4480);
  SELFTEST_CHECK_EQ(sk->userlocks & 3u, 3u);
  SELFTEST_CHECK(sk->priority == 6 && sk->mark == 9 && sk->rcvlowat == 0x7fffffff && sk->max_pacing_rate == 1000);
  SELFTEST_CHECK(tcp_sk(sk)->window_clamp == 10 && tcp_sk(sk)->snd_ssthresh == 10);
  int v = -1;
  SELFTEST_CHECK_EQ(bpf_setsockopt_proto.func(ptr(&ctx), 0xffff, 0x1002, ptr(&v), 4), 0u);
  SELFTEST_CHECK_EQ(static_cast<u32>(sk->rcvbuf), 2u * static_cast<u32>(sysctl_rmem_max));
  v = 0;
  SELFTEST_CHECK_EQ(bpf_setsockopt_proto.func(ptr(&ctx), 0xffff, 0x1004, ptr(&v), 4), 0u);
  SELFTEST_CHECK_EQ(sk->rcvlowat, 1);
  // Congestion control by name, without loading modules.
  char name[] = "reno\0junk";
  SELFTEST_CHECK_EQ(bpf_setsockopt_proto.func(ptr(&ctx), 6, 13, ptr(name), sizeof(name)), 0u);
  char bad[] = "nosuchalgorithm0123";
  SELFTEST_CHECK_EQ(bpf_setsockopt_proto.func(ptr(&ctx), 6, 13, ptr(bad), sizeof(bad)), err64(-ENOENT));
  // TCP options on a UDP socket.
  v = 10;
  SELFTEST_CHECK_EQ(bpf_setsockopt_proto.func(ptr(&uctx), 6, 1002, ptr(&v), 4), err64(-EINVAL));
  SELFTEST_CHECK_EQ(bpf_setsockopt_proto.func(ptr(&uctx), 0xffff, 12, ptr(&v), 4), 0u);
  sock_release(tcp);
  sock_release(udp);
  return 0;
}

namespace {

const bpf_verifier_ops xdp_run_ops = {.test_run = bpf_prog_test_run_xdp};
const bpf_verifier_ops skb_run_ops = {.test_run = bpf_prog_test_run_skb};

int runs;
u64 count_run(u64, u64, u64, u64, u64) {
  runs++;
  return 0;
}

long test_run(long fd, const u8 *in, u32 size, u8 *out, u32 repeat, bpf_attr *a) {
  memset(a, 0, sizeof(*a));
  a->test.prog_fd = static_cast<u32>(fd);
  a->test.data_in = ptr(in);
  a->test.data_size_in = size;
  a->test.data_out = ptr(out);
  a->test.repeat = repeat;
  a->test.retval = a->test.data_size_out = a->test.duration = 0xdeadbeef;
  return sys_bpf(10, a, sizeof(*a));
}

}  // namespace

// The bpf call's test run: sizes, repeats, output and the two runners.
ZAVIK_SELFTEST(bpf_test_run, selftest_stage::late) {
  static u8 in[3840], out[3840];
  for (unsigned i = 0; i < sizeof(in); i++)
    in[i] = static_cast<u8>(i * 7);
  in[12] = 0x08;
  in[13] = 0x00;
  const bpf_insn count_insns[] = {call(count_run), mov_k(BPF_REG_0, 2), exit_insn()};
  constexpr s16 len_at = __builtin_offsetof(skbuff, len);
  const bpf_insn len_insns[] = {bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_0, BPF_REG_1, len_at, 0), exit_insn()};
  bpf_prog *xdp_count = make_prog(6, count_insns, 3, &xdp_run_ops);
  bpf_prog *xdp_pull = adjust_prog(14, 3, &xdp_run_ops);
  bpf_prog *cls = make_prog(3, len_insns, 2, &skb_run_ops), *lwt = make_prog(10, len_insns, 2, &skb_run_ops);
  bpf_prog *filter = verdict_prog(1, 1);
  SELFTEST_CHECK(xdp_count && xdp_pull && cls && lwt && filter);
  long fx = bpf_prog_new_fd(xdp_count), fp = bpf_prog_new_fd(xdp_pull), fc = bpf_prog_new_fd(cls),
       fl = bpf_prog_new_fd(lwt), ff = bpf_prog_new_fd(filter);
  SELFTEST_CHECK(fx >= 0 && fp >= 0 && fc >= 0 && fl >= 0 && ff >= 0);
  bpf_attr a;

  // Sizes, for both runners.
  struct size_row {
    long fd;
    u32 size;
    long ret;
  };
  const size_row sizes[] = {{fx, 13, -EINVAL}, {fx, 14, 0}, {fx, 3838, 0}, {fx, 3839, -EINVAL},
                            {fc, 13, -EINVAL}, {fc, 3838, 0}, {fc, 3839, -EINVAL}};
  for (const size_row &r : sizes) {
    long got = test_run(r.fd, in, r.size, nullptr, 1, &a);
    if (got != r.ret)
      selftest_fail("size %u: %ld", r.size, got);
  }
  // Without data_out only the three results are written.
  runs = 0;
  SELFTEST_CHECK_EQ(test_run(fx, in, 100, nullptr, 0, &a), 0);
  SELFTEST_CHECK(runs == 1 && a.test.retval == 2 && a.test.data_size_out == 100 && a.test.duration != 0xdeadbeef);
  runs = 0;
  memset(out, 0, sizeof(out));
  SELFTEST_CHECK_EQ(test_run(fx, in, 3838, out, 5, &a), 0);
  SELFTEST_CHECK(runs == 5 && !memcmp(out, in, 3838));
  // A moved frame start shortens the output.
  memset(out, 0, sizeof(out));
  SELFTEST_CHECK_EQ(test_run(fp, in, 100, out, 1, &a), 0);
  SELFTEST_CHECK(a.test.retval == 3 && a.test.data_size_out == 86 && !memcmp(out, in + 14, 86));
  // A classifier sees the frame from its Ethernet header, a tunnel program
  // from its network header; both outputs start with the Ethernet header.
  memset(out, 0, sizeof(out));
  SELFTEST_CHECK_EQ(test_run(fc, in, 100, out, 1, &a), 0);
  SELFTEST_CHECK(a.test.retval == 100 && a.test.data_size_out == 100 && !memcmp(out, in, 100));
  memset(out, 0, sizeof(out));
  SELFTEST_CHECK_EQ(test_run(fl, in, 100, out, 1, &a), 0);
  SELFTEST_CHECK(a.test.retval == 86 && a.test.data_size_out == 100 && !memcmp(out, in, 100));
  // No runner for socket filters.
  SELFTEST_CHECK_EQ(test_run(ff, in, 100, out, 1, &a), -ENOTSUPP);

  const long fds[] = {fx, fp, fc, fl, ff};
  for (long fd : fds)
    SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

namespace {

struct seen_rec {
  int count;
  int mac_offset;
  unsigned int len;
} seen;
int seen_rcv(skbuff *skb, net_device *, packet_type *, net_device *) {
  seen.count++;
  seen.mac_offset = skb->mac_header;
  seen.len = skb->len;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

}  // namespace

// Generic XDP: attaching and querying, and each verdict on a received frame.
// The verdict 7 warning is provoked on purpose.
ZAVIK_SELFTEST(bpf_generic_xdp, selftest_stage::late) {
  net_device *dev = add_dev("gxdp0"), *other = add_dev("gxdp1"), *native = add_dev("gxdp2", ARPHRD_ETHER, &native_ops);
  SELFTEST_CHECK(dev && other && native);
  skb_queue_head_init(&sent);
  packet_type pt = {};
  pt.type = htons(ETH_P_ALL);
  pt.dev = dev;
  pt.func = seen_rcv;
  dev_add_pack(&pt);

  const bpf_insn redirect_insns[] = {mov_k(BPF_REG_1, other->ifindex), mov_k(BPF_REG_2, 0),
                                     call(bpf_xdp_redirect_proto.func), exit_insn()};
  bpf_prog *pass = adjust_prog(14, XDP_PASS), *drop = verdict_prog(XDP_DROP), *tx = verdict_prog(XDP_TX),
           *bad = verdict_prog(7), *redirect = make_prog(6, redirect_insns, 4), *filter = verdict_prog(1, 1);
  SELFTEST_CHECK(pass && drop && tx && bad && redirect && filter);
  long fpass = bpf_prog_new_fd(pass), fdrop = bpf_prog_new_fd(drop), ftx = bpf_prog_new_fd(tx),
       fbad = bpf_prog_new_fd(bad), fred = bpf_prog_new_fd(redirect), ffilter = bpf_prog_new_fd(filter);
  int base = generic_xdp_needed;

  rtnl_lock();
  SELFTEST_CHECK_EQ(dev_change_xdp_fd(dev, nullptr, static_cast<int>(ffilter), 0), -EINVAL);
  SELFTEST_CHECK_EQ(dev_change_xdp_fd(dev, nullptr, static_cast<int>(fdrop), XDP_FLAGS_DRV_MODE), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(dev_change_xdp_fd(native, nullptr, static_cast<int>(fdrop), XDP_FLAGS_SKB_MODE), -EEXIST);
  SELFTEST_CHECK_EQ(dev_change_xdp_fd(dev, nullptr, static_cast<int>(fdrop), 0), 0);
  SELFTEST_CHECK_EQ(generic_xdp_needed, base + 1);
  SELFTEST_CHECK_EQ(dev_change_xdp_fd(dev, nullptr, static_cast<int>(fpass), XDP_FLAGS_UPDATE_IF_NOEXIST), -EBUSY);
  u32 id = 5;
  SELFTEST_CHECK_EQ(__dev_xdp_attached(dev, generic_xdp_install, &id), 1u);
  SELFTEST_CHECK_EQ(id, drop->aux->id);
  SELFTEST_CHECK_EQ(atomic_read(&drop->aux->refcnt), 2);
  rtnl_unlock();

  struct verdict_row {
    long fd;
    int rx_ret;
    int seen;  // frames the stack received
    net_device *sent_on;
  };
  const verdict_row rows[] = {
      {fdrop, NET_RX_DROP, 0, nullptr}, {fpass, NET_RX_SUCCESS, 1, nullptr}, {ftx, NET_RX_DROP, 0, dev},
      {fred, NET_RX_DROP, 0, other},    {fbad, NET_RX_DROP, 0, nullptr},
  };
  for (const verdict_row &r : rows) {
    rtnl_lock();
    int err = dev_change_xdp_fd(dev, nullptr, static_cast<int>(r.fd), 0);
    rtnl_unlock();
    SELFTEST_CHECK_EQ(err, 0);
    seen = {};
    skbuff *skb = frame(dev, 80);
    int orig_mac = skb->mac_header;
    local_bh_disable();
    int ret = netif_receive_skb(skb);
    local_bh_enable();
    if (ret != r.rx_ret || seen.count != r.seen)
      selftest_fail("program %ld: received %d, seen %d", r.fd, ret, seen.count);
    if (r.seen && (seen.mac_offset != orig_mac + 14 || seen.len != 66 - 14))
      selftest_fail("the pass program's move: MAC at %d (was %d), length %u", seen.mac_offset, orig_mac, seen.len);
    skbuff *out = skb_dequeue(&sent);
    if (r.sent_on) {
      SELFTEST_CHECK(out && out->dev == r.sent_on && out->len == 80 && out->data[12] == 0x88 && out->data[14] == 0x45);
    } else {
      SELFTEST_CHECK(!out);
    }
    kfree_skb(out);
  }
  // Replacing released the old programs; detaching the last lowers the count.
  SELFTEST_CHECK_EQ(atomic_read(&drop->aux->refcnt), 1);
  rtnl_lock();
  SELFTEST_CHECK_EQ(dev_change_xdp_fd(dev, nullptr, -1, 0), 0);
  rtnl_unlock();
  SELFTEST_CHECK(dev->xdp_prog == nullptr && generic_xdp_needed == base);
  SELFTEST_CHECK_EQ(atomic_read(&bad->aux->refcnt), 1);
  // With no program the frame reaches the stack untouched.
  seen = {};
  local_bh_disable();
  SELFTEST_CHECK_EQ(netif_receive_skb(frame(dev, 80)), NET_RX_SUCCESS);
  local_bh_enable();
  SELFTEST_CHECK_EQ(seen.count, 1);

  dev_remove_pack(&pt);
  const long fds[] = {fpass, fdrop, ftx, fbad, fred, ffilter};
  for (long fd : fds)
    SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  remove_dev(dev);
  remove_dev(other);
  remove_dev(native);
  drain_sent();
  return 0;
}

}  // namespace zavik
