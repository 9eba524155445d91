#include "fake_ipv4.h"

#include "../../../net/ipv4/ip_output_internal.h"

#include <gtest/gtest.h>

#include <net/checksum.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/sysctl_net.h>
#include <zavik/checksum.h>
#include <zavik/ip.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace tcptest {

const net_offload *offloads[256];

std::vector<segment> replies;
std::vector<segment> sent;
int port_low = 32768, port_high = 60999;
std::set<int> reserved_ports;

namespace {

// sum: the segment's sum with its pseudo-header, unfolded.
segment parse(const u8 *th, unsigned int len, u32 saddr, u32 daddr, u32 sum) {
  segment s;
  s.saddr = saddr;
  s.daddr = daddr;
  s.sport = get_be16(th);
  s.dport = get_be16(th + 2);
  s.seq = get_be32(th + 4);
  s.ack = get_be32(th + 8);
  unsigned int hlen = (th[12] >> 4) * 4u;
  s.flags = th[13];
  s.window = get_be16(th + 14);
  s.options.assign(th + 20, th + hlen);
  s.payload = len - hlen;
  s.csum_ok = csum_fold(sum) == 0;
  return s;
}

}  // namespace

segment parse_segment(const u8 *th, unsigned int len, u32 saddr, u32 daddr) {
  return parse(th, len, saddr, daddr,
               csum_partial(th, static_cast<int>(len), csum_tcpudp_nofold(saddr, daddr, len, IPPROTO_TCP, 0)));
}

namespace {

// The one route of the test network: a 1500-byte link, MSS 1460, through
// IPv4's output. The link has no neighbour entries: each datagram reaches
// the step that would make one, where it is captured.
u32 route_metrics[RTAX_MAX];
unsigned int route_advmss(const dst_entry *) { return 1460; }
unsigned int route_mtu(const dst_entry *) { return 1500; }
dst_entry *route_check(dst_entry *dst, u32) { return dst; }
dst_ops route_ops = {.family = AF_INET, .check = route_check, .default_advmss = route_advmss, .mtu = route_mtu};
ipv4_route the_route;
net_device route_dev;

// A test socket holds no route between its segments: its tests set its
// sizes and offload caps by hand, and a cached route would re-size its
// segments. The route its transmit looks up serves that segment alone: the
// lookup notes what caching the route changes in the socket, and the
// route's output puts it back.
struct {
  const sock *sk = nullptr;
  netdev_features_t route_caps;
  unsigned int gso_max_size;
  u16 gso_max_segs;
  int tx_queue_mapping;
  u32 dst_pending_confirm;
} uncached;

void note_uncached(const sock *sk) {
  uncached.sk = sk;
  uncached.route_caps = sk->route_caps;
  uncached.gso_max_size = sk->gso_max_size;
  uncached.gso_max_segs = sk->gso_max_segs;
  uncached.tx_queue_mapping = sk->tx_queue_mapping;
  uncached.dst_pending_confirm = sk->dst_pending_confirm;
}

void drop_uncached(sock *sk) {
  if (!sk || sk != uncached.sk || sk->dst_cache != &the_route.dst)
    return;
  sk->dst_cache = nullptr;
  dst_release(&the_route.dst);
  sk->route_caps = uncached.route_caps;
  sk->gso_max_size = uncached.gso_max_size;
  sk->gso_max_segs = uncached.gso_max_segs;
  sk->tx_queue_mapping = uncached.tx_queue_mapping;
  sk->dst_pending_confirm = uncached.dst_pending_confirm;
  uncached.sk = nullptr;
}

// The datagram as IPv4 finished it, its segment read with the header's
// addresses. A sum left to the device (a pure ACK's) is completed first, as
// the core does for a device that does not offload it; a GSO packet's is
// left as it is, for its segments are summed where they are cut.
void capture(skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_PARTIAL && !skb_is_gso(skb) && skb_checksum_help(skb))
    ADD_FAILURE() << "the segment's partial sum could not be completed";
  const iphdr *iph = ip_hdr(skb);
  const unsigned int ihl = iph->ihl * 4u, len = skb->len - ihl;
  const u32 saddr = be32_to_cpu(iph->saddr), daddr = be32_to_cpu(iph->daddr);
  // The headers are linear; a paged segment's payload is not, so the sum
  // walks the whole packet.
  const u32 sum = skb_checksum(skb, static_cast<int>(ihl), static_cast<int>(len),
                               csum_tcpudp_nofold(saddr, daddr, len, IPPROTO_TCP, 0));
  segment s = parse(skb->data + ihl, len, saddr, daddr, sum);
  s.ip.sound = iph->version == 4 && ihl == sizeof(iphdr) && ip_fast_csum(iph, iph->ihl) == 0 &&
               get_be16(&iph->tot_len) == skb->len && iph->protocol == IPPROTO_TCP;
  s.ip.df = (get_be16(&iph->frag_off) & IP_DF) != 0;
  s.ip.tos = iph->tos;
  s.ip.ttl = iph->ttl;
  s.ip.id = get_be16(&iph->id);
  sent.push_back(s);
  drop_uncached(skb->sk);
  kfree_skb(skb);
}

// A step of IPv4's output no test datagram takes: the test fails.
int unreached(skbuff *skb, const char *step) {
  ADD_FAILURE() << "a TCP datagram reached " << step;
  kfree_skb(skb);
  return NET_XMIT_DROP;
}

neighbour *no_neighbours[2];
neigh_hash_table empty_neigh_hash = {.hash_buckets = no_neighbours, .hash_shift = 1, .hash_rshift = 31};

int no_rebuild(sock *) { return 0; }
void no_rx_dst(sock *, const skbuff *) {}
int refuse_conn_request(sock *, skbuff *) { return -1; }

ipv4_route local_route;
proto ctl_proto;

}  // namespace

const inet_connection_sock_af_ops test_af_ops = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = no_rebuild,
    .sk_rx_dst_set = no_rx_dst,
    .conn_request = refuse_conn_request,
    .net_header_len = 20,
    .mtu_reduced = tcp_v4_mtu_reduced,
    .ipv4_send_check = true,
    .ipv4_queue_xmit = true,
};

void init_tcp_tables() {
  static nulls_head ehash[16];
  static hlist_head bhash[16];
  static bool done;
  if (done)
    return;
  done = true;
  inet_hashinfo_init(&tcp_hashinfo);
  tcp_hashinfo.ehash = ehash;
  tcp_hashinfo.ehash_mask = 15;
  for (u32 i = 0; i < 16; i++)
    init_nulls_head(&ehash[i], i);
  tcp_hashinfo.bhash = bhash;
  tcp_hashinfo.bhash_size = 16;
  tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(inet_bind_bucket), 0, 0, nullptr);
  sysctl_tcp_mem[0] = 768;
  sysctl_tcp_mem[1] = 1024;
  sysctl_tcp_mem[2] = 1536;
  sysctl_tcp_wmem[0] = 4096;
  sysctl_tcp_wmem[1] = 16384;
  sysctl_tcp_wmem[2] = 65536;
  sysctl_tcp_rmem[0] = 4096;
  sysctl_tcp_rmem[1] = 87380;
  sysctl_tcp_rmem[2] = 87380;
  ASSERT_EQ(tcp_sk_init(&init_net), 0);
  init_net.ipv4.sysctl_ip_default_ttl = 64;
  local_route.rt_type = RTN_LOCAL;
}

skbuff *make_segment(const seg_spec &spec) {
  unsigned int optlen = static_cast<unsigned int>(spec.options.size());
  unsigned int hlen = 20 + optlen;
  skbuff *skb = alloc_skb(128 + hlen + spec.payload, GFP_KERNEL);
  skb_reserve(skb, 64);
  auto *iph = reinterpret_cast<iphdr *>(skb_put(skb, sizeof(iphdr)));
  memset(iph, 0, sizeof(*iph));
  iph->version = 4;
  iph->ihl = 5;
  iph->ttl = 64;
  iph->protocol = IPPROTO_TCP;
  iph->saddr = cpu_to_be32(PEER);
  iph->daddr = cpu_to_be32(LOCAL);
  put_be16(static_cast<u16>(20 + hlen + spec.payload), &iph->tot_len);
  skb_reset_network_header(skb);
  u8 *th = skb_put(skb, hlen + spec.payload);
  memset(th, 0, hlen + spec.payload);
  put_be16(spec.sport, th);
  put_be16(spec.dport, th + 2);
  put_be16(static_cast<u16>(spec.seq >> 16), th + 4);
  put_be16(static_cast<u16>(spec.seq), th + 6);
  put_be16(static_cast<u16>(spec.ack >> 16), th + 8);
  put_be16(static_cast<u16>(spec.ack), th + 10);
  th[12] = static_cast<u8>((spec.doff_words ? spec.doff_words : hlen / 4) << 4);
  th[13] = spec.flags;
  put_be16(spec.window, th + 14);
  memcpy(th + 20, spec.options.data(), optlen);
  u32 pseudo = csum_tcpudp_nofold(PEER, LOCAL, hlen + spec.payload, IPPROTO_TCP, 0);
  u16 sum = csum_fold(csum_partial(th, static_cast<int>(hlen + spec.payload), pseudo));
  put_be16(spec.bad_csum ? static_cast<u16>(sum ^ 0x1234) : sum, th + 16);
  skb_pull(skb, sizeof(iphdr));
  skb_reset_transport_header(skb);
  skb->pkt_type = PACKET_HOST;
  skb->ip_summed = CHECKSUM_NONE;
  skb->refdst = reinterpret_cast<unsigned long>(&local_route) | SKB_DST_NOREF;
  return skb;
}

skbuff *make_cb_segment(const seg_spec &spec) {
  skbuff *skb = make_segment(spec);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = spec.seq;
  cb->end_seq = spec.seq + ((spec.flags & TCPHDR_SYN) ? 1 : 0) + ((spec.flags & TCPHDR_FIN) ? 1 : 0) + spec.payload;
  cb->ack_seq = spec.ack;
  cb->tcp_flags = spec.flags;
  return skb;
}

sock *new_tcp_sock() {
  sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot, 1);
  sock_init_data(nullptr, sk);
  sk->protocol = IPPROTO_TCP;
  tcp_prot.init(sk);
  inet_csk(sk)->af_ops = &test_af_ops;
  inet_sk(sk)->inet_saddr = cpu_to_be32(LOCAL);
  sk->rcv_saddr = cpu_to_be32(LOCAL);
  sk->daddr = cpu_to_be32(PEER);
  return sk;
}

void free_tcp_sock(sock *sk) {
  if (inet_csk(sk)->bind_hash)
    inet_put_port(sk);
  inet_unhash(sk);
  tcp_prot.destroy(sk);
  sk_stream_kill_queues(sk);
  sock_put(sk);
}

tasklet_struct *scheduled_tasklet;

}  // namespace tcptest

// ---- The IPv4 services TCP calls ----------------------------------------------------------

void ip_send_unicast_reply(sock *, skbuff *, const ip_options *, __be32 daddr, __be32 saddr, const ip_reply_arg *arg,
                           unsigned int len) {
  std::vector<u8> hdr(static_cast<const u8 *>(arg->iov[0].iov_base),
                      static_cast<const u8 *>(arg->iov[0].iov_base) + arg->iov[0].iov_len);
  put_be16(0, hdr.data() + 16);
  put_be16(csum_fold(csum_partial(hdr.data(), static_cast<int>(len), arg->csum)), hdr.data() + 16);
  tcptest::replies.push_back(
      tcptest::parse_segment(hdr.data(), len, be32_to_cpu(saddr), be32_to_cpu(daddr)));
}

int inet_ctl_sock_create(sock **skp, unsigned short family, unsigned short, unsigned char protocol, net *n) {
  tcptest::ctl_proto.obj_size = sizeof(inet_sock);
  sock *sk = sk_alloc(n, family, GFP_KERNEL, &tcptest::ctl_proto, 1);
  if (!sk)
    return -ENOMEM;
  sock_init_data(nullptr, sk);
  sk->protocol = protocol;
  *skp = sk;
  return 0;
}

void inet_get_local_port_range(net *, int *low, int *high) {
  *low = tcptest::port_low;
  *high = tcptest::port_high;
}

bool inet_is_local_reserved_port(net *, unsigned short port) { return tcptest::reserved_ports.count(port) != 0; }

int inet_sk_rebuild_header(sock *) { return 0; }

// The test sockets are connected by hand; the stream connect machine is not here.
int __inet_stream_connect(socket *, sockaddr *, int, int, int) { return -ENOTCONN; }

// The test sockets' error queues stay empty.
int inet_recv_error(sock *, msghdr *, int, int *) { return -EAGAIN; }

// ---- IPv4's output down to the link ------------------------------------------------------------

// The out-of-line forms of IPv4's output, as ip_output.cpp has them.
int ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl4) { return ip_queue_xmit_inline(sk, skb, fl4); }
int ip_output(net *n, sock *sk, skbuff *skb) { return ip_output_inline(n, sk, skb); }
int ip_finish_output(net *n, sock *sk, skbuff *skb) { return ip_finish_output_inline(n, sk, skb); }
int ip_finish_output2(net *, sock *, skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  return ip_finish_output2_inline(skb, rt, rt->dst.dev, ll_reserved_space(rt->dst.dev), ip_hdr(skb)->daddr);
}
int sysctl_ip_fwd_use_pmtu;

// The test link's end: no neighbour entry is found, and the one that would
// be made for the next hop takes the datagram.
neigh_table arp_tbl = {.nht = &tcptest::empty_neigh_hash};
int ip_neigh_create_output(skbuff *skb, net_device *, u32) {
  tcptest::capture(skb);
  return 0;
}
// The test link takes a GSO packet whole.
int ip_finish_output_gso(net *n, sock *sk, skbuff *skb, unsigned int) { return ip_finish_output2(n, sk, skb); }

// The test sockets carry no IPv4 options or datagrams over the link's MTU,
// and the link wants no link-layer header.
int ip_fragment(net *, sock *, skbuff *skb, unsigned int, int (*)(net *, sock *, skbuff *)) {
  return tcptest::unreached(skb, "fragmentation");
}
int ip_neigh_hh_short(skbuff *skb) { return tcptest::unreached(skb, "a cached link header"); }
int ip_neigh_hh_output_long(neighbour *, skbuff *skb) { return tcptest::unreached(skb, "a cached link header"); }
int ip_finish_output2_copy(skbuff *skb, const net_device *) { return tcptest::unreached(skb, "the link-header copy"); }
void ip_send_check(iphdr *) { ADD_FAILURE() << "a TCP datagram carried IPv4 options"; }
void ip_options_build(skbuff *, ip_options *, __be32, ipv4_route *, int) {
  ADD_FAILURE() << "a TCP datagram carried IPv4 options";
}

// Every destination is reached by the test network's route.
ipv4_route *ip_route_output_flow(net *, flowi4 *fl4, const sock *sk) {
  if (!fl4->saddr)
    fl4->saddr = cpu_to_be32(tcptest::LOCAL);
  if (sk && inet_csk(sk)->af_ops == &tcptest::test_af_ops)
    tcptest::note_uncached(sk);
  ipv4_route *rt = &tcptest::the_route;
  rt->dst.ops = &tcptest::route_ops;
  rt->dst.output = ip_output;
  tcptest::route_dev.mtu = 1500;
  rt->dst.dev = &tcptest::route_dev;
  dst_init_metrics(&rt->dst, tcptest::route_metrics, true);
  tcptest::route_metrics[RTAX_MTU - 1] = 1500;
  tcptest::route_metrics[RTAX_ADVMSS - 1] = 1460;
  atomic_inc(&rt->dst.__refcnt);
  return rt;
}
ipv4_route *ip_route_output_key_hash(net *n, flowi4 *fl4, const skbuff *) {
  return ip_route_output_flow(n, fl4, nullptr);
}
void inet_sk_connected_flow(const sock *sk, flowi4 *fl4) {
  *fl4 = {};
  fl4->daddr = sk->daddr;
  fl4->saddr = inet_sk(sk)->inet_saddr;
}

// The identifications IPv4 does not choose inline: a counter stands in for
// the shared generator.
void ip_select_ident_segs(net *, skbuff *skb, sock *, int segs) {
  static u16 next;
  ip_hdr(skb)->id = htons(next);
  next = static_cast<u16>(next + segs);
}

// The IPv4 routes' operations and the route generation, which the
// received-route test reads; the test sockets hold no routes.
dst_ops ipv4_dst_ops = {.ipv4_route = true};
fib_netns init_fib;

// The offload table: entries land where the tests read them.
int inet_add_offload(const net_offload *prot, unsigned char protocol) {
  if (tcptest::offloads[protocol])
    return -1;
  tcptest::offloads[protocol] = prot;
  return 0;
}

}  // namespace zavik

// ---- Host halves of what the test program does not carry ---------------------------------

#include <zavik/hrtimer.h>
#include <zavik/interrupt.h>
#include <zavik/panic.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/splice.h>

namespace zavik {

task_struct *ksoftirqd;
// The small-queue tasklet is run by hand in the tests that need it.
void __tasklet_schedule(tasklet_struct *t) { tcptest::scheduled_tasklet = t; }
void tasklet_schedule_once(tasklet_struct *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
    __tasklet_schedule(t);
}
unsigned long tcptest_seconds = 100000;
unsigned long get_seconds() { return tcptest_seconds; }
int hrtimer_try_to_cancel(hrtimer *) { return 0; }
unsigned long nr_free_buffer_pages() { return 2048; }
unsigned long nr_kernel_pages = 16256;
const char *print_tainted() { return "Not tainted"; }
const pipe_buf_operations nosteal_pipe_buf_ops = {};
ssize_t splice_to_pipe(pipe_info *, splice_pipe_desc *) { return -EINVAL; }

}  // namespace zavik
