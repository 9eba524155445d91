// UDP-Lite over IPv4 (IP protocol 136): the UDP socket code with its own
// table, protocol record and socket switch entry; the checksum coverage of
// received and sent datagrams; the start-up and /proc/net/udplite.
#include <net/udplite.h>

#include <net/checksum.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/uio.h>

namespace zavik {

struct udp_table udplite_table;

int udplite_rcv(skbuff *skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

void udplite_err(skbuff *skb, u32 info) { __udp4_lib_err(skb, info, &udplite_table); }

int udplite_sk_init(struct sock *sk) {
  udp_init_sock(sk);
  udp_sk(sk)->pcflag = UDPLITE_BIT;
  return 0;
}

int udplite_getfrag(void *from, char *to, int, int len, int, skbuff *) {
  auto *msg = static_cast<msghdr *>(from);
  return copy_from_iter_full(to, static_cast<size_t>(len), &msg->msg_iter) ? 0 : -EFAULT;
}

int udplite_checksum_init(skbuff *skb, const udphdr *uh) {
  // UDP-Lite has no "no checksum" value.
  if (!uh->check) {
    if (net_ratelimit())
      pr_debug("UDPLite: zeroed checksum field\n");
    return 1;
  }
  // The length field is the coverage; 0 covers the whole datagram.
  unsigned int cscov = ntohs(uh->len);
  if (cscov == 0)
    return 0;
  if (cscov < sizeof(udphdr) || cscov > skb->len) {
    if (net_ratelimit())
      pr_debug("UDPLite: bad csum coverage %u/%u\n", cscov, skb->len);
    return 1;
  }
  if (cscov < skb->len) {
    UDP_SKB_CB(skb)->partial_cov = 1;
    UDP_SKB_CB(skb)->cscov = static_cast<u16>(cscov);
    // A device's sum covers the whole datagram: of no use here.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->ip_summed = CHECKSUM_NONE;
    skb->csum_valid = 0;
  }
  return 0;
}

u32 udplite_csum(skbuff *skb) {
  const udp_sock *up = udp_sk(skb->sk);
  int off = skb_transport_offset(skb);
  int len = static_cast<int>(skb->len) - off;
  if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
    if (up->pcslen > 0)
      len = up->pcslen;
    udp_hdr(skb)->len = htons(up->pcslen);
  }
  // No device sums part of a datagram.
  skb->ip_summed = CHECKSUM_NONE;
  return skb_checksum(skb, off, len, 0);
}

// As UDP's record, with the UDP-Lite table and initialisation; connect
// rehashes as UDP's does, so a socket whose bound address connect fills in
// is found through its new secondary slot.
proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udplite_table,
    .name = "UDP-Lite",
};

namespace {

const net_protocol udplite_protocol = {.early_demux = nullptr,
                                       .early_demux_handler = nullptr,
                                       .handler = udplite_rcv,
                                       .err_handler = udplite_err,
                                       .no_policy = 1,
                                       .netns_ok = 1,
                                       .icmp_strict_tag_validation = 0};

inet_protosw udplite4_protosw = {.list = {},
                                 .type = SOCK_DGRAM,
                                 .protocol = IPPROTO_UDPLITE,
                                 .prot = &udplite_prot,
                                 .ops = &inet_dgram_ops,
                                 .flags = INET_PROTOSW_PERMANENT};

udp_seq_afinfo udplite4_seq_afinfo = {
    .name = "udplite",
    .family = AF_INET,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = &udp4_seq_ops,
};

int udplite4_proc_init_net(net *n) { return udp_proc_register(n, &udplite4_seq_afinfo); }
void udplite4_proc_exit_net(net *n) { udp_proc_unregister(n, &udplite4_seq_afinfo); }

pernet_operations udplite4_net_ops = {
    .init = udplite4_proc_init_net,
    .exit = udplite4_proc_exit_net,
};

}  // namespace

void __init udplite4_register() {
  udp_table_init(&udplite_table, "UDP-Lite");
  if (proto_register(&udplite_prot, 1))
    goto out_register_err;
  if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
    goto out_unregister_proto;
  inet_register_protosw(&udplite4_protosw);
  if (register_pernet_subsys(&udplite4_net_ops))
    pr_err("UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
  return;

out_unregister_proto:
  proto_unregister(&udplite_prot);
out_register_err:
  pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
}

}  // namespace zavik
