// Helpers that read and attach tunnel metadata, read the identities of a
// packet's socket, and let socket-operations programs change a few socket
// and TCP settings.
#include <net/dst.h>
#include <net/filter_helpers.h>
#include <net/ip.h>
#include <net/ip_tunnels.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/xdp.h>
#include <zavik/bpf.h>
#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/percpu.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/uidgid.h>

namespace zavik {

namespace {

// The 64-bit tunnel id is kept in network order.
constexpr u64 be64_of(u64 x) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return x;
#else
  // Swapping bytes is its own inverse, so one function serves both directions: 5 becomes
  // 0x0500000000000000, and that becomes 5 again.
  return __builtin_bswap64(x);
#endif
}

u64 err_ret(int err) { return static_cast<u64>(static_cast<s64>(err)); }
skbuff *skb_of(u64 arg) { return reinterpret_cast<skbuff *>(static_cast<unsigned long>(arg)); }
void *ptr_of(u64 arg) { return reinterpret_cast<void *>(static_cast<unsigned long>(arg)); }

// The program's view of a tunnel key; shorter older layouts are prefixes.
struct bpf_tunnel_key {
  u32 tunnel_id;
  // The IPv4 address shares the first of four words, so the union covers bytes 4 to 19 for either
  // family. A size of 8 ends right after the IPv4 address.
  union {
    u32 remote_ipv4;
    u32 remote_ipv6[4];
  };
  u8 tunnel_tos;
  u8 tunnel_ttl;
  u16 tunnel_ext;
  u32 tunnel_label;
};
// The two key helpers compare sizes with the plain numbers 8, 22 and 24, which are right only
// while these offsets hold.
static_assert(sizeof(bpf_tunnel_key) == 28 && __builtin_offsetof(bpf_tunnel_key, tunnel_tos) == 20 &&
                  __builtin_offsetof(bpf_tunnel_key, tunnel_label) == 24,
              "the program's tunnel key layout");

constexpr u64 BPF_F_TUNINFO_IPV6 = 1, BPF_F_ZERO_CSUM_TX = 2, BPF_F_DONT_FRAGMENT = 4;
// The last constant is a set of three bits, any one of which means that options are attached.
constexpr u16 TUNNEL_CSUM = 0x0001, TUNNEL_KEY = 0x0004, TUNNEL_DONT_FRAGMENT = 0x0100, TUNNEL_NOCACHE = 0x2000,
              TUNNEL_OPTIONS_PRESENT = 0x0800 | 0x1000 | 0x4000;
// The largest length the 8-bit options_len can hold. As the setter also requires a multiple of 4,
// the longest options it accepts are 252 bytes.
constexpr u8 IP_TUNNEL_OPTS_MAX = 255;

// The one processor's transmit metadata route, made the first time a program
// type asks for a helper that sets tunnel metadata, and kept for good.
metadata_dst *md_dst;

// Options lie directly behind the info structure, so a record must have been allocated with room
// for them.
u8 *tunnel_opts(ip_tunnel_info *info) { return reinterpret_cast<u8 *>(info + 1); }

// A request socket stands for its listener.
sock *sk_to_full_sk(sock *sk) {
  if (sk && sk->state == TCP_NEW_SYN_RECV)
    sk = inet_reqsk(sk)->rsk_listener;
  return sk;
}

sock *skb_usable_sk(const skbuff *skb) {
  sock *sk = sk_to_full_sk(skb->sk);
  // Tested after the switch to the listener, so a request socket is judged by its listener.
  // Time-wait sockets are left out, as they lack the full socket's fields.
  if (!sk || sk->state == TCP_TIME_WAIT || sk->state == TCP_NEW_SYN_RECV)
    return nullptr;
  return sk;
}

// Fills the program's buffer from the packet's tunnel information, converting the id, the IPv4
// address and the label to host order. On failure the whole buffer is zeroed, because the
// prototype lets the program pass uninitialised memory and later read it.
u64 bpf_skb_get_tunnel_key(u64 skb_arg, u64 to_arg, u64 size_arg, u64 flags, u64) {
  skbuff *skb = skb_of(skb_arg);
  auto *to = static_cast<bpf_tunnel_key *>(ptr_of(to_arg));
  u32 size = static_cast<u32>(size_arg);
  const ip_tunnel_info *info = skb_tunnel_info(skb);
  // Shorter layouts are built here in full and then cut, since writing a 28-byte key into an
  // 8-byte buffer would overrun it.
  bpf_tunnel_key scratch;
  bpf_tunnel_key *out = to;
  int err = -EINVAL;
  if (!info || (flags & ~BPF_F_TUNINFO_IPV6))
    goto clear;
  // The program must name the address family it expects; otherwise it could read an IPv6 address
  // as an IPv4 one.
  if (!!(info->mode & IP_TUNNEL_INFO_IPV6) != !!(flags & BPF_F_TUNINFO_IPV6)) {
    err = -EPROTO;
    goto clear;
  }
  if (size != sizeof(bpf_tunnel_key)) {
    switch (size) {
    // This layout has space for an IPv4 address alone, so it is refused for IPv6 with the initial
    // -EINVAL.
    case 8:
      if (info->mode & IP_TUNNEL_INFO_IPV6)
        goto clear;
      break;
    case 22:  // up to the time to live
    case 24:  // up to the extension word
      break;
    default:
      goto clear;
    }
    out = &scratch;
  }
  // The key holds 64 bits, of which the program receives the low 32.
  out->tunnel_id = static_cast<u32>(be64_of(info->key.tun_id));
  out->tunnel_tos = info->key.tos;
  out->tunnel_ttl = info->key.ttl;
  out->tunnel_ext = 0;
  if (info->mode & IP_TUNNEL_INFO_IPV6) {
    // The source of a received packet is the program's remote end. IPv6 words are copied as they
    // are, in network order, unlike the IPv4 address below.
    memcpy(out->remote_ipv6, info->key.src, sizeof(out->remote_ipv6));
    out->tunnel_label = be32_to_cpu(info->key.label);
  } else {
    out->remote_ipv4 = be32_to_cpu(info->key.src[0]);
    out->remote_ipv6[1] = out->remote_ipv6[2] = out->remote_ipv6[3] = 0;
    out->tunnel_label = 0;
  }
  if (out == &scratch)
    memcpy(to, &scratch, size);
  return 0;
clear:
  memset(to, 0, size);
  return err_ret(err);
}

u64 bpf_skb_set_tunnel_key(u64 skb_arg, u64 from_arg, u64 size_arg, u64 flags, u64) {
  skbuff *skb = skb_of(skb_arg);
  u32 size = static_cast<u32>(size_arg);
  const auto *from = static_cast<const bpf_tunnel_key *>(ptr_of(from_arg));
  bpf_tunnel_key scratch;
  if (flags & ~(BPF_F_TUNINFO_IPV6 | BPF_F_ZERO_CSUM_TX | BPF_F_DONT_FRAGMENT))
    return err_ret(-EINVAL);
  if (size != sizeof(bpf_tunnel_key)) {
    if (size != 24 && size != 22 && size != 8)
      return err_ret(-EINVAL);
    // Fields beyond a shorter layout must read as zero: the checks below look at the label and the
    // extension word even when the program passed 8 bytes.
    memset(&scratch, 0, sizeof(scratch));
    memcpy(&scratch, from, size);
    from = &scratch;
  }
  // A flow label has no meaning for IPv4, and the extension word has to be zero.
  if ((!(flags & BPF_F_TUNINFO_IPV6) && from->tunnel_label) || from->tunnel_ext)
    return err_ret(-EINVAL);
  // Offered only once the record exists.
  if (!md_dst)
    return err_ret(-EINVAL);
  metadata_dst *md = per_cpu_ptr(md_dst, 0);
  // Dropping the packet's old route is harmless even if it was this very record, because md_dst
  // keeps a reference of its own. The hold that follows belongs to the packet and is released with
  // its route.
  skb_dst_drop(skb);
  dst_hold(&md->dst);
  skb_dst_set(skb, &md->dst);

  ip_tunnel_info *info = &md->u.tun_info;
  info->mode = IP_TUNNEL_INFO_TX;
  info->key.tun_flags = TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE;
  if (flags & BPF_F_DONT_FRAGMENT)
    info->key.tun_flags |= TUNNEL_DONT_FRAGMENT;
  info->key.tun_id = be64_of(static_cast<u64>(from->tunnel_id));
  info->key.tos = from->tunnel_tos;
  info->key.ttl = from->tunnel_ttl;
  if (flags & BPF_F_TUNINFO_IPV6) {
    info->mode |= IP_TUNNEL_INFO_IPV6;
    memcpy(info->key.dst, from->remote_ipv6, sizeof(from->remote_ipv6));
    // A flow label has 20 bits, so 0x123456 is stored as 0x23456. The mask is converted too, as
    // both sides are in network order.
    info->key.label = cpu_to_be32(from->tunnel_label) & cpu_to_be32(0xfffff);
  } else {
    // The program's remote end becomes the destination here, the reverse of reading. The
    // zero-checksum flag is accepted with IPv6 but changes nothing there.
    info->key.dst[0] = cpu_to_be32(from->remote_ipv4);
    if (flags & BPF_F_ZERO_CSUM_TX)
      info->key.tun_flags &= static_cast<u16>(~TUNNEL_CSUM);
  }
  return 0;
}

u64 bpf_skb_get_tunnel_opt(u64 skb_arg, u64 to_arg, u64 size_arg, u64, u64) {
  ip_tunnel_info *info = skb_tunnel_info(skb_of(skb_arg));
  auto *to = static_cast<u8 *>(ptr_of(to_arg));
  u32 size = static_cast<u32>(size_arg);
  int err;
  if (!info || !(info->key.tun_flags & TUNNEL_OPTIONS_PRESENT)) {
    err = -ENOENT;
    goto clear;
  }
  // Options are not truncated: a buffer that is too small is zeroed and gets an error.
  if (size < info->options_len) {
    err = -ENOMEM;
    goto clear;
  }
  memcpy(to, tunnel_opts(info), info->options_len);
  // The tail is cleared because the program may read its whole buffer. With 8 bytes of options and
  // a buffer of 16, bytes 8 to 15 become zero and 8 is returned.
  if (size > info->options_len)
    memset(to + info->options_len, 0, size - info->options_len);
  return info->options_len;
clear:
  memset(to, 0, size);
  return err_ret(err);
}

u64 bpf_skb_set_tunnel_opt(u64 skb_arg, u64 from_arg, u64 size_arg, u64, u64) {
  ip_tunnel_info *info = skb_tunnel_info(skb_of(skb_arg));
  u32 size = static_cast<u32>(size_arg);
  // Requires an earlier bpf_skb_set_tunnel_key on the same packet: options may be written just
  // into the shared transmit record, not into a received packet's metadata. The length must be a
  // multiple of 4.
  if (!md_dst || !info || info != &per_cpu_ptr(md_dst, 0)->u.tun_info || (size & 3))
    return err_ret(-EINVAL);
  if (size > IP_TUNNEL_OPTS_MAX)
    return err_ret(-ENOMEM);
  memcpy(tunnel_opts(info), ptr_of(from_arg), size);
  info->options_len = static_cast<u8>(size);
  return 0;
}

u64 bpf_get_route_realm(u64 skb_arg, u64, u64, u64, u64) {
  const dst_entry *dst = skb_dst(skb_of(skb_arg));
  return dst ? dst->tclassid : 0;
}

// A fixed answer, whatever the packet.
u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64) { return 0; }

// Has no success result: with a usable socket, an index in range and a filled slot it still ends
// in -ENOTSUPP. The earlier checks keep the more specific errors.
u64 bpf_skb_under_cgroup(u64 skb_arg, u64 map_arg, u64 idx, u64, u64) {
  if (!skb_usable_sk(skb_of(skb_arg)))
    return err_ret(-ENOENT);
  // The map is embedded in the array structure, so the array is found from the map's address. The
  // index has to be compared with max_entries before the slot is read.
  auto *array = container_of(static_cast<bpf_map *>(ptr_of(map_arg)), bpf_array, map);
  u32 i = static_cast<u32>(idx);
  if (i >= array->map.max_entries)
    return err_ret(-E2BIG);
  if (!array->ptrs[i])
    return err_ret(-EAGAIN);
  // Sockets keep no control-group data on this system.
  return err_ret(-ENOTSUPP);
}

// Uses the packet's socket directly, without going to a request socket's listener. 0 means there
// is no socket.
u64 bpf_get_socket_cookie(u64 skb_arg, u64, u64, u64, u64) {
  skbuff *skb = skb_of(skb_arg);
  return skb->sk ? sock_gen_cookie(skb->sk) : 0;
}

u64 bpf_get_socket_uid(u64 skb_arg, u64, u64, u64, u64) {
  sock *sk = skb_usable_sk(skb_of(skb_arg));
  // A missing socket and an unset user id both give the overflow id, so the program cannot tell
  // them apart.
  if (!sk || sk->uid == 0xffffffffu)
    return static_cast<u32>(overflowuid);
  return sk->uid;
}

constexpr int SOL_SOCKET_LEVEL = 0xffff, SOL_TCP_LEVEL = 6;
constexpr int SO_SNDBUF_OPT = 0x1001, SO_RCVBUF_OPT = 0x1002, SO_RCVLOWAT_OPT = 0x1004, SO_PRIORITY_OPT = 12,
              SO_MARK_OPT = 36, SO_MAX_PACING_RATE_OPT = 47;
constexpr int TCP_CONGESTION_OPT = 13, TCP_BPF_IW = 1001, TCP_BPF_SNDCWND_CLAMP = 1002;
constexpr u32 SOCK_SNDBUF_LOCK = 1, SOCK_RCVBUF_LOCK = 2;
constexpr u32 BPF_SOCK_OPS_NEEDS_ECN = 6;

int sol_socket_opt(sock *sk, int optname, int val) {
  switch (optname) {
  case SO_RCVBUF_OPT: {
    // Compared as unsigned, so a negative request turns into a huge one and is cut to the system
    // limit instead of failing.
    u32 v = min(static_cast<u32>(val), static_cast<u32>(sysctl_rmem_max));
    // Marks the size as chosen explicitly, so that automatic sizing leaves it alone.
    sk->userlocks |= SOCK_RCVBUF_LOCK;
    // The stored size is twice the request, to leave space for bookkeeping: 100000 is stored as
    // 200000 if the limit permits. The minimum is applied after doubling.
    sk->rcvbuf = max(static_cast<int>(v * 2), SOCK_MIN_RCVBUF);
    return 0;
  }
  case SO_SNDBUF_OPT: {
    u32 v = min(static_cast<u32>(val), static_cast<u32>(sysctl_wmem_max));
    sk->userlocks |= SOCK_SNDBUF_LOCK;
    sk->sndbuf = max(static_cast<int>(v * 2), SOCK_MIN_SNDBUF);
    return 0;
  }
  case SO_MAX_PACING_RATE_OPT:
    sk->max_pacing_rate = static_cast<u32>(val);
    // A lower ceiling has to take effect on the current rate at once; a higher one leaves that
    // rate unchanged.
    sk->pacing_rate = min(sk->pacing_rate, sk->max_pacing_rate);
    return 0;
  case SO_PRIORITY_OPT:
    sk->priority = static_cast<u32>(val);
    return 0;
  case SO_RCVLOWAT_OPT:
    // A negative threshold means the largest possible one, and 0 is raised to 1 below, so the
    // stored value is at least 1.
    if (val < 0)
      val = 0x7fffffff;
    sk->rcvlowat = val ? val : 1;
    return 0;
  case SO_MARK_OPT:
    // The mark can influence routing, so a changed mark discards the cached route. An equal one
    // keeps it and avoids a new lookup.
    if (sk->mark != static_cast<u32>(val)) {
      sk->mark = static_cast<u32>(val);
      sk_dst_reset(sk);
    }
    return 0;
  default:
    return -EINVAL;
  }
}

int sol_tcp_opt(const bpf_sock_ops_kern *ctx, sock *sk, int optname, const void *optval, int optlen) {
  // Comparing the protocol's handler makes sure that this is a TCP socket before tcp_sk is applied
  // to it.
  if (sk->prot->setsockopt != tcp_setsockopt)
    return -EINVAL;
  if (optname == TCP_CONGESTION_OPT) {
    char name[16];
    // Leaves one byte for the terminator. Names of more than 15 characters are cut, copying stops
    // at an embedded zero, and a length of 0 gives an empty name.
    int n = min(optlen, 15);
    int i = 0;
    for (; i < n; i++) {
      name[i] = static_cast<const char *>(optval)[i];
      if (!name[i])
        break;
    }
    name[min(i, 15)] = '\0';
    return tcp_set_congestion_control(sk, name, false, ctx->op > BPF_SOCK_OPS_NEEDS_ECN, true);
  }
  // Comes after the congestion control case, which takes a string of varying length; the options
  // below take exactly one int.
  if (optlen != static_cast<int>(sizeof(int)))
    return -EINVAL;
  int val;
  memcpy(&val, optval, sizeof(val));
  tcp_sock *tp = tcp_sk(sk);
  switch (optname) {
  case TCP_BPF_IW:
    // The initial window can be set just until data has gone out, not counting data sent with the
    // SYN.
    if (val <= 0 || tp->data_segs_out > tp->syn_data)
      return -EINVAL;
    tp->snd_cwnd = static_cast<u32>(val);
    return 0;
  case TCP_BPF_SNDCWND_CLAMP:
    if (val <= 0)
      return -EINVAL;
    tp->window_clamp = static_cast<u32>(val);
    tp->snd_ssthresh = static_cast<u32>(val);
    return 0;
  default:
    return -EINVAL;
  }
}

u64 bpf_setsockopt(u64 ctx_arg, u64 level_arg, u64 optname_arg, u64 optval_arg, u64 optlen_arg) {
  const auto *ctx = static_cast<const bpf_sock_ops_kern *>(ptr_of(ctx_arg));
  sock *sk = ctx->sk;
  int level = static_cast<int>(level_arg), optname = static_cast<int>(optname_arg);
  int optlen = static_cast<int>(optlen_arg);
  const void *optval = ptr_of(optval_arg);
  // Null, time-wait and request sockets are refused because the options write fields that exist in
  // full sockets alone.
  if (!sk || sk->state == TCP_TIME_WAIT || sk->state == TCP_NEW_SYN_RECV)
    return err_ret(-EINVAL);
  if (level == SOL_SOCKET_LEVEL) {
    if (optlen != static_cast<int>(sizeof(int)))
      return err_ret(-EINVAL);
    int val;
    // Copied rather than dereferenced, since the program's buffer need not be aligned for an int.
    memcpy(&val, optval, sizeof(val));
    return err_ret(sol_socket_opt(sk, optname, val));
  }
  if (level == SOL_TCP_LEVEL)
    return err_ret(sol_tcp_opt(ctx, sk, optname, optval, optlen));
  return err_ret(-EINVAL);
}

}  // namespace

ip_tunnel_info *skb_tunnel_info(const skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  // No route carries light-weight tunnel state on this system: only a
  // metadata route carries tunnel information.
  if (!dst || !(dst->flags & DST_METADATA))
    return nullptr;
  // The cast relies on the route entry being the first member of the metadata record. The flag
  // test above must come first, as an ordinary route has no such record around it.
  auto *md = reinterpret_cast<metadata_dst *>(dst);
  return md->type == METADATA_IP_TUNNEL ? &md->u.tun_info : nullptr;
}

// Makes the packet's tunnel information private so that it can be changed without affecting other
// packets. False means there is none or no memory, and the packet keeps its old route.
bool skb_tunnel_info_unclone(skbuff *skb) {
  ip_tunnel_info *info = skb_tunnel_info(skb);
  if (!info)
    return false;
  auto *md = reinterpret_cast<metadata_dst *>(skb_dst(skb));
  // A borrowed route holds no reference of the packet's own, so a count of 1 proves sole use just
  // when the route is not borrowed.
  if (!(skb->refdst & SKB_DST_NOREF) && atomic_read(&md->dst.__refcnt) == 1)
    return true;
  metadata_dst *copy = metadata_dst_alloc(info->options_len, METADATA_IP_TUNNEL, GFP_ATOMIC);
  if (!copy)
    return false;
  copy->u.tun_info.key = info->key;
  copy->u.tun_info.options_len = info->options_len;
  copy->u.tun_info.mode = info->mode;
  memcpy(tunnel_opts(&copy->u.tun_info), tunnel_opts(info), info->options_len);
  // Must follow the copying, because info points into the old record, which this may release. The
  // new record's first reference passes to the packet, so no extra hold is taken.
  skb_dst_drop(skb);
  skb_dst_set(skb, &copy->dst);
  return true;
}

// The reading helpers declare their buffer as uninitialised memory, which is why their failure
// paths fill it too. The setters declare memory the program must already have written.
const helper_proto bpf_skb_get_tunnel_key_proto =
    net_helper_proto(bpf_skb_get_tunnel_key, false, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY);
const helper_proto bpf_skb_set_tunnel_key_proto =
    net_helper_proto(bpf_skb_set_tunnel_key, false, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY);
const helper_proto bpf_skb_get_tunnel_opt_proto =
    net_helper_proto(bpf_skb_get_tunnel_opt, false, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE);
const helper_proto bpf_skb_set_tunnel_opt_proto =
    net_helper_proto(bpf_skb_set_tunnel_opt, false, ARG_CTX, ARG_MEM, ARG_SIZE);
const helper_proto bpf_get_route_realm_proto = net_helper_proto(bpf_get_route_realm, false, ARG_CTX);
const helper_proto bpf_get_cgroup_classid_proto = net_helper_proto(bpf_get_cgroup_classid, false, ARG_CTX);
const helper_proto bpf_skb_under_cgroup_proto =
    net_helper_proto(bpf_skb_under_cgroup, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY);
const helper_proto bpf_get_socket_cookie_proto = net_helper_proto(bpf_get_socket_cookie, false, ARG_CTX);
const helper_proto bpf_get_socket_uid_proto = net_helper_proto(bpf_get_socket_uid, false, ARG_CTX);
const helper_proto bpf_setsockopt_proto =
    net_helper_proto(bpf_setsockopt, false, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE);

bool bpf_skb_tunnel_md_ready() {
  // Allocates once and returns the same record afterwards; after a failure the next request tries
  // again. The allocation may sleep, so this belongs to the time a program is loaded, not to when
  // it runs.
  if (!md_dst)
    md_dst = metadata_dst_alloc_percpu(IP_TUNNEL_OPTS_MAX, METADATA_IP_TUNNEL, GFP_KERNEL);
  return md_dst != nullptr;
}

}  // namespace zavik
