// UDP-Lite over IPv6: UDP over IPv6 with the UDP-Lite table, socket set-up
// and next header 136, and /proc/net/udplite6.
#include <net/ip6_datagram.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udplite.h>
#include <zavik/init.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/socket.h>

namespace zavik {

int udplitev6_rcv(skbuff *skb) { return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

void udplitev6_err(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info) {
  __udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

// As UDP's record, with the UDP-Lite table and initialisation; connect
// rehashes as UDP's does, so a socket whose bound address connect fills in
// is found through its new secondary slot.
proto udplitev6_prot = {
    .close = udp_lib_close,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udpv6_destroy_sock,
    .setsockopt = udpv6_setsockopt,
    .getsockopt = udpv6_getsockopt,
    .sendmsg = udpv6_sendmsg,
    .recvmsg = udpv6_recvmsg,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v6_rehash,
    .get_port = udp_v6_get_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udplite_table,
    .name = "UDPLITEv6",
};

namespace {

const inet6_protocol udplitev6_protocol = {
    .early_demux = nullptr,
    .early_demux_handler = nullptr,
    .handler = udplitev6_rcv,
    .err_handler = udplitev6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

inet_protosw udplite6_protosw = {.list = {},
                                 .type = SOCK_DGRAM,
                                 .protocol = IPPROTO_UDPLITE,
                                 .prot = &udplitev6_prot,
                                 .ops = &inet6_dgram_ops,
                                 .flags = INET_PROTOSW_PERMANENT};

const seq_operations udplite6_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp6_seq_show,
};

udp_seq_afinfo udplite6_seq_afinfo = {
    .name = "udplite6",
    .family = AF_INET6,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = &udplite6_seq_ops,
};

int udplite6_proc_init_net(net *n) { return udp_proc_register(n, &udplite6_seq_afinfo); }
void udplite6_proc_exit_net(net *n) { udp_proc_unregister(n, &udplite6_seq_afinfo); }

pernet_operations udplite6_net_ops = {
    .init = udplite6_proc_init_net,
    .exit = udplite6_proc_exit_net,
};

}  // namespace

int __init udplitev6_init() { return udp6_register(&udplitev6_protocol, &udplite6_protosw, IPPROTO_UDPLITE); }
void udplitev6_exit() { udp6_unregister(&udplitev6_protocol, &udplite6_protosw, IPPROTO_UDPLITE); }

int __init udplite6_proc_init() { return register_pernet_subsys(&udplite6_net_ops); }
void udplite6_proc_exit() { unregister_pernet_subsys(&udplite6_net_ops); }

}  // namespace zavik
