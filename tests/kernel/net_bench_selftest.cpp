// Whole-path benchmarks of the packet path between two qvlyn-g boards
// (tests/boot/net_bench.py): the measured board and its peer, each with
// both ports on a wire to the other's same port. The measured board counts
// its own instructions, drivers and interrupts included, for frames
// forwarded from its eth0 to its eth1, UDP datagrams read from a socket,
// and a TCP transfer in each direction. Before each phase the measured
// board sends the peer a "go" datagram; the peer then plays its part (the
// forwarding peer once a second letter, sent inside the window, arrives).
//
// Addresses: the measured board's eth0 10.80.1.1/24 and eth1 10.80.2.1/24,
// the peer's eth0 10.80.1.2/24; the peer's eth1 has no address and counts
// the forwarded frames, sent to 10.80.2.3 (a permanent neighbour with the
// peer's eth1 address). The forwarded ping's boot has a third board, the
// LAN host 10.80.2.2/24, on the measured board's eth1 in the peer's place.
#include <net/arp.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/kthread.h>
#include <zavik/math64.h>
#include <zavik/namei.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uio.h>

#include "../../net/packet/internal.h"
#include "pseudo_read.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr u32 ip4(u32 a, u32 b, u32 c, u32 d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr u32 BOARD0 = ip4(10, 80, 1, 1), BOARD1 = ip4(10, 80, 2, 1), PEER0 = ip4(10, 80, 1, 2),
              SINK = ip4(10, 80, 2, 3);
constexpr u16 GO_PORT = 5100, UDP_PORT = 5101, TCP_PORT = 5102;

// Each port's address: 02:00:00:50:<port + 1>:<1 board, 2 peer>.
void port_mac(u8 *mac, int port, int side) {
  const u8 m[ETH_ALEN] = {0x02, 0, 0, 0x50, static_cast<u8>(port + 1), static_cast<u8>(side)};
  memcpy(mac, m, ETH_ALEN);
}

// The forwarding peer's frames in flight: the round trip (two wires of
// 100 us) holds about 50 at the measured board's pace, the rest wait in its
// receive ring, so it always finds work (with 64 it still runs dry now and
// then); 128 stay well inside that ring's 256 descriptors, so it never
// overflows, and no more than eth1's transmit ring holds wait to go out.
constexpr int FWD_PACKETS = 8192, FWD_WINDOW = 128;
constexpr int UDP_DATAGRAMS = 256, UDP_LEN = 1472;
constexpr long TCP_BYTES = 4l << 20;

sockaddr_in sin_of(u32 addr, u16 port) {
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr = cpu_to_be32(addr);
  return sin;
}

int set_addr(const char *name, unsigned int cmd, u32 addr) {
  struct {
    char name[IFNAMSIZ];
    sockaddr_in sin;
  } req = {};
  (void)strscpy(req.name, name, IFNAMSIZ);
  req.sin = sin_of(addr, 0);
  return devinet_ioctl(&init_net, cmd, reinterpret_cast<void __user *>(&req));
}

// ethN up with its address (side 1 or 2), carrier and qdisc ready; an
// IPv4 address /24 unless addr is 0.
int port_up(int port, int side, u32 addr) {
  char name[IFNAMSIZ];
  snprintf(name, sizeof(name), "eth%d", port);
  net_device *dev = dev_get_by_name(&init_net, name);
  if (!dev)
    return -ENODEV;
  sockaddr sa = {};
  sa.sa_family = dev->type;
  port_mac(reinterpret_cast<u8 *>(sa.sa_data), port, side);
  rtnl_lock();
  int err = dev_set_mac_address(dev, &sa);
  if (!err)
    err = dev_open(dev);
  rtnl_unlock();
  for (int i = 0; !err && i < 5000 && !netif_carrier_ok(dev); i++)
    msleep(1);
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  for (int i = 0; !err && i < 2000 && rcu_access_pointer(txq->qdisc) == &noop_qdisc; i++)
    msleep(1);
  if (!err && addr)
    err = set_addr(name, SIOCSIFADDR, addr);
  if (!err && addr)
    err = set_addr(name, SIOCSIFNETMASK, 0xffffff00);
  dev_put(dev);
  return err;
}

socket *udp_socket(u16 port) {
  socket *so = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so))
    return nullptr;
  sockaddr_in local = sin_of(0, port);
  if (kernel_bind(so, reinterpret_cast<sockaddr *>(&local), sizeof(local))) {
    sock_release(so);
    return nullptr;
  }
  so->sk->rcvtimeo = 60 * HZ;  // a lost peer fails the phase, not the boot
  return so;
}

int send_to(socket *so, u32 addr, u16 port, const void *buf, size_t len) {
  sockaddr_in to = sin_of(addr, port);
  msghdr msg = {};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  kvec v = {const_cast<void *>(buf), len};
  return kernel_sendmsg(so, &msg, &v, 1, len);
}

int recv_from(socket *so, void *buf, size_t len) {
  msghdr msg = {};
  kvec v = {buf, len};
  return kernel_recvmsg(so, &msg, &v, 1, len, 0);
}

// The "go" sockets: the measured board sends the phase's letter until the
// peer (or the LAN host) answers with it (it may still be booting); stale
// letters of earlier phases are skipped.
socket *go_sock;

int recv_letter(char *got, sockaddr_in *from) {
  msghdr msg = {};
  msg.msg_name = from;
  msg.msg_namelen = sizeof(*from);
  kvec v = {got, 1};
  return kernel_recvmsg(go_sock, &msg, &v, 1, 1, 0);
}

int send_go_to(u32 addr, char phase) {
  go_sock->sk->rcvtimeo = HZ / 10;
  for (int attempt = 0; attempt < 600; attempt++) {
    if (send_to(go_sock, addr, GO_PORT, &phase, 1) != 1)
      msleep(10);
    char got = 0;
    sockaddr_in from;
    while (recv_letter(&got, &from) == 1)
      if (got == phase)
        return 0;
  }
  return -ETIMEDOUT;
}

int send_go(char phase) { return send_go_to(PEER0, phase); }

// Waits (up to 60 s) for the letter, skipping any other; its sender in *from.
int wait_letter(char letter, sockaddr_in *from) {
  go_sock->sk->rcvtimeo = 60 * HZ;
  char got = 0;
  for (;;) {
    if (recv_letter(&got, from) != 1)
      return -ETIMEDOUT;
    if (got == letter)
      return 0;
  }
}

int wait_go(char phase) {
  sockaddr_in from = {};
  int err = wait_letter(phase, &from);
  if (err)
    return err;
  return send_to(go_sock, be32_to_cpu(from.sin_addr), ntohs(from.sin_port), &phase, 1) == 1 ? 0 : -EIO;
}

// The instructions of the measured windows, read often enough that the
// 32-bit counter does not wrap; stop() leaves the counter (and the
// emulator's profile) off.
struct insn_count {
  u64 total = 0;
  u32 last = 0;
  void start() {
    perf_start();
    last = perf_read();
  }
  void tick() {
    u32 now = perf_read();
    total += now - last;
    last = now;
  }
  u64 stop() {
    tick();
    __asm__ __volatile__("mtc0 $0, $25, 0\n\tehb");
    return total;
  }
};

// a / b as "N.NN".
struct ratio_text {
  char s[24];
  ratio_text(u64 a, u64 b) {
    u32 r100 = static_cast<u32>(div_u64(a * 100, b ? b : 1));
    snprintf(s, sizeof(s), "%u.%02u", r100 / 100, r100 % 100);
  }
};

// The TCP stream's byte at offset i (a 64 KiB period).
u8 stream_byte(long i) { return static_cast<u8>((i & 0xffff) * 7 + ((i >> 8) & 0xff)); }
u8 pattern[65536];

void fill_pattern() {
  for (unsigned int i = 0; i < sizeof(pattern); i++)
    pattern[i] = stream_byte(i);
}

// Reads the stream to TCP_BYTES, checking the first and last byte of each
// read against the pattern (a lost, repeated or moved segment shifts them);
// the bytes read, or -EILSEQ.
long read_stream(socket *so, insn_count *count) {
  static u8 buf[16384];
  long total = 0;
  while (total < TCP_BYTES) {
    int n = recv_from(so, buf, sizeof(buf));
    if (count)
      count->tick();
    if (n <= 0)
      break;
    if (buf[0] != stream_byte(total) || buf[n - 1] != stream_byte(total + n - 1))
      return -EILSEQ;
    total += n;
  }
  return total;
}

long write_stream(socket *so, insn_count *count) {
  long sent = 0;
  while (sent < TCP_BYTES) {
    msghdr msg = {};
    kvec v = {pattern, sizeof(pattern)};
    int n = kernel_sendmsg(so, &msg, &v, 1, sizeof(pattern));
    if (count)
      count->tick();
    if (n != static_cast<int>(sizeof(pattern)))
      break;
    sent += n;
  }
  return sent;
}

socket *tcp_listener(u16 port) {
  socket *so = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so))
    return nullptr;
  sockaddr_in local = sin_of(0, port);
  if (kernel_bind(so, reinterpret_cast<sockaddr *>(&local), sizeof(local)) || kernel_listen(so, 1)) {
    sock_release(so);
    return nullptr;
  }
  return so;
}

// Connects to addr:port, retrying while the listener is not there yet.
socket *tcp_connect(u32 addr, u16 port) {
  for (int attempt = 0; attempt < 200; attempt++) {
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so))
      return nullptr;
    so->sk->sndtimeo = so->sk->rcvtimeo = 60 * HZ;
    sockaddr_in peer = sin_of(addr, port);
    if (!kernel_connect(so, reinterpret_cast<sockaddr *>(&peer), sizeof(peer), 0))
      return so;
    sock_release(so);
    msleep(10);
  }
  return nullptr;
}

// Waits (up to 10 s) until cond holds.
template <typename Cond>
bool wait_for(Cond cond) {
  for (int i = 0; i < 10000 && !cond(); i++)
    msleep(1);
  return cond();
}

// The peer's eth1: forwarded frames counted by their TTL.
atomic_t fwd_returned, fwd_bad;
int count_forwarded(skbuff *skb, net_device *, packet_type *, net_device *) {
  const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
  if (skb->len >= sizeof(*iph) && iph->ttl == 63 && iph->daddr == cpu_to_be32(SINK))
    atomic_inc(&fwd_returned);
  else
    atomic_inc(&fwd_bad);
  kfree_skb(skb);
  return 0;
}
packet_type fwd_counter = {.type = htons(ETH_P_IP), .func = count_forwarded};

// A 60-byte frame (64 on the cable with its FCS) from the peer's eth0
// through the measured board to SINK: a UDP datagram with 18 bytes.
skbuff *fwd_frame(net_device *dev, u32 seq) {
  constexpr unsigned int LEN = ETH_HLEN + 20 + 8 + 18;
  skbuff *skb = alloc_skb(LEN + 2 + 16, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 2 + 16);
  u8 *p = skb_put(skb, LEN);
  memset(p, 0, LEN);
  port_mac(p, 0, 1);
  memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
  p[12] = 0x08;
  auto *iph = reinterpret_cast<iphdr *>(p + ETH_HLEN);
  iph->version = 4;
  iph->ihl = 5;
  iph->tot_len = htons(20 + 8 + 18);
  iph->ttl = 64;
  iph->protocol = IPPROTO_UDP;
  iph->saddr = cpu_to_be32(PEER0);
  iph->daddr = cpu_to_be32(SINK);
  iph->id = htons(static_cast<u16>(seq));
  ip_send_check(iph);
  u8 *udp = p + ETH_HLEN + 20;
  udp[0] = 0x13, udp[1] = 0x88, udp[2] = 0x13, udp[3] = 0x89;  // ports 5000 -> 5001
  udp[5] = 8 + 18;  // no checksum
  memcpy(udp + 8, &seq, sizeof(seq));
  skb_reset_mac_header(skb);
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IP);
  return skb;
}

}  // namespace

// Both boards: the ports up with their addresses, and the "go" socket.
ZAVIK_SELFTEST(net_bench_board, selftest_stage::late) {
  SELFTEST_CHECK_EQ(port_up(0, 1, BOARD0), 0);
  SELFTEST_CHECK_EQ(port_up(1, 1, BOARD1), 0);
  const char *on = "1\n";
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/ip_forward", on, 2), 2);
  net_device *out = dev_get_by_name(&init_net, "eth1");
  SELFTEST_CHECK(out != nullptr);
  __be32 sink = cpu_to_be32(SINK);
  neighbour *n = neigh_create(&arp_tbl, &sink, out);
  dev_put(out);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(n));
  u8 mac[ETH_ALEN];
  port_mac(mac, 1, 2);
  SELFTEST_CHECK_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
  neigh_release(n);
  go_sock = udp_socket(GO_PORT);
  SELFTEST_CHECK(go_sock != nullptr);
  fill_pattern();
  return 0;
}

ZAVIK_SELFTEST(net_bench_peer, selftest_stage::late) {
  SELFTEST_CHECK_EQ(port_up(0, 2, PEER0), 0);
  SELFTEST_CHECK_EQ(port_up(1, 2, 0), 0);
  go_sock = udp_socket(GO_PORT);
  SELFTEST_CHECK(go_sock != nullptr);
  fill_pattern();
  return 0;
}

// 64-byte frames from the peer's eth0 forwarded out of eth1, counted on
// the measured board from the "go" until the last has been sent and its
// buffer reclaimed.
ZAVIK_SELFTEST(net_bench_forward, selftest_stage::late) {
  net_device *out = dev_get_by_name(&init_net, "eth1");
  SELFTEST_CHECK(out != nullptr);
  unsigned long tx0 = out->stats.tx_packets;
  insn_count count;
  SELFTEST_CHECK_EQ(send_go('f'), 0);
  count.start();
  // The peer starts on this second letter, sent inside the window: a peer
  // that started on the "go" would have frames forwarded before the count
  // starts, while the receive softirq keeps this thread off the processor.
  SELFTEST_CHECK_EQ(send_to(go_sock, PEER0, GO_PORT, "F", 1), 1);
  bool done = wait_for([&] {
    count.tick();
    return out->stats.tx_packets - tx0 >= FWD_PACKETS;
  });
  u64 insns = count.stop();
  unsigned long sent = out->stats.tx_packets - tx0;
  dev_put(out);
  SELFTEST_CHECK(done);
  SELFTEST_CHECK(sent >= FWD_PACKETS);
  pr_info("ipv4 bench: frame to frame forwarding, both drivers included %u instructions per packet "
          "(budget 1500)\n", static_cast<u32>(div_u64(insns, FWD_PACKETS)));
  return 0;
}

// The peer keeps at most FWD_WINDOW frames in flight, so the measured
// board's receive ring never overflows; every frame must come back once.
ZAVIK_SELFTEST(net_bench_forward_peer, selftest_stage::late) {
  net_device *in = dev_get_by_name(&init_net, "eth0");
  net_device *back = dev_get_by_name(&init_net, "eth1");
  SELFTEST_CHECK(in != nullptr && back != nullptr);
  atomic_set(&fwd_returned, 0);
  atomic_set(&fwd_bad, 0);
  fwd_counter.dev = back;
  dev_add_pack(&fwd_counter);
  int err = wait_go('f');
  sockaddr_in from;
  if (!err)
    err = wait_letter('F', &from);
  int sent = 0;
  unsigned long stall = jiffies;
  int seen = 0;
  while (!err && sent < FWD_PACKETS) {
    int back_now = atomic_read(&fwd_returned);
    if (back_now != seen) {
      seen = back_now;
      stall = jiffies;
    }
    if (sent - back_now >= FWD_WINDOW) {
      if (time_after(jiffies, stall + HZ))
        err = -ETIMEDOUT;
      yield();  // to the receive softirq's thread when it has taken over
      local_bh_disable();  // else runs it here
      local_bh_enable();
      continue;
    }
    skbuff *skb = fwd_frame(in, static_cast<u32>(sent));
    if (!skb) {
      err = -ENOMEM;
      break;
    }
    dev_queue_xmit(skb);
    sent++;
  }
  bool all = wait_for([] { return atomic_read(&fwd_returned) >= FWD_PACKETS; });
  dev_remove_pack(&fwd_counter);
  dev_put(in);
  dev_put(back);
  SELFTEST_CHECK_EQ(err, 0);
  SELFTEST_CHECK(all);
  SELFTEST_CHECK_EQ(atomic_read(&fwd_returned), FWD_PACKETS);
  SELFTEST_CHECK_EQ(atomic_read(&fwd_bad), 0);
  return 0;
}

// 1472-byte datagrams (one full frame each) read one at a time from a UDP
// socket; counted from the "go" to the last read.
ZAVIK_SELFTEST(net_bench_udp, selftest_stage::late) {
  socket *so = udp_socket(UDP_PORT);
  SELFTEST_CHECK(so != nullptr);
  static u8 buf[2048];
  insn_count count;
  SELFTEST_CHECK_EQ(send_go('u'), 0);
  count.start();
  int got = 0, bad = 0;
  while (got < UDP_DATAGRAMS) {
    int n = recv_from(so, buf, sizeof(buf));
    count.tick();
    if (n != UDP_LEN || buf[0] != static_cast<u8>(got) || buf[UDP_LEN - 1] != static_cast<u8>(~got)) {
      bad++;
      break;
    }
    got++;
  }
  u64 insns = count.stop();
  sock_release(so);
  SELFTEST_CHECK_EQ(bad, 0);
  pr_info("udp bench: 1472-byte datagram from the wire to recvfrom %u instructions (report)\n",
          static_cast<u32>(div_u64(insns, UDP_DATAGRAMS)));
  return 0;
}

// The datagrams 200 us apart: each is read before the next arrives.
ZAVIK_SELFTEST(net_bench_udp_peer, selftest_stage::late) {
  socket *so = udp_socket(0);
  SELFTEST_CHECK(so != nullptr);
  static u8 buf[UDP_LEN];
  SELFTEST_CHECK_EQ(wait_go('u'), 0);
  msleep(1);
  for (int i = 0; i < UDP_DATAGRAMS; i++) {
    memset(buf, 0x5a, sizeof(buf));
    buf[0] = static_cast<u8>(i);
    buf[UDP_LEN - 1] = static_cast<u8>(~i);
    SELFTEST_CHECK_EQ(send_to(so, BOARD0, UDP_PORT, buf, UDP_LEN), UDP_LEN);
    udelay(200);
  }
  sock_release(so);
  return 0;
}

// TCP_BYTES from the peer, counted from the accept to the reader's last
// byte and the acknowledgement of everything read.
ZAVIK_SELFTEST(net_bench_tcp_recv, selftest_stage::late) {
  socket *lsock = tcp_listener(TCP_PORT);
  SELFTEST_CHECK(lsock != nullptr);
  insn_count count;
  SELFTEST_CHECK_EQ(send_go('r'), 0);
  count.start();
  socket *child = nullptr;
  SELFTEST_CHECK_EQ(kernel_accept(lsock, &child, 0), 0);
  child->sk->rcvtimeo = 60 * HZ;
  long got = read_stream(child, &count);
  const tcp_sock *tp = tcp_sk(child->sk);
  bool acked = wait_for([&] {
    count.tick();
    return __atomic_load_n(&tp->rcv_wup, __ATOMIC_RELAXED) == tp->rcv_nxt;
  });
  u64 insns = count.stop();
  sock_release(child);
  sock_release(lsock);
  SELFTEST_CHECK_EQ(got, TCP_BYTES);
  SELFTEST_CHECK(acked);
  pr_info("tcp bench: bulk receive from the wire to the reader %s instructions per byte (budget 5.5)\n",
          ratio_text(insns, TCP_BYTES).s);
  return 0;
}

ZAVIK_SELFTEST(net_bench_tcp_recv_peer, selftest_stage::late) {
  SELFTEST_CHECK_EQ(wait_go('r'), 0);
  socket *so = tcp_connect(BOARD0, TCP_PORT);
  SELFTEST_CHECK(so != nullptr);
  long sent = write_stream(so, nullptr);
  const tcp_sock *tp = tcp_sk(so->sk);
  bool acked = wait_for([tp] { return __atomic_load_n(&tp->snd_una, __ATOMIC_RELAXED) == tp->write_seq; });
  sock_release(so);
  SELFTEST_CHECK_EQ(sent, TCP_BYTES);
  SELFTEST_CHECK(acked);
  return 0;
}

// TCP_BYTES to the peer in 64 KiB writes, counted from the connection to
// the acknowledgement of the last byte.
ZAVIK_SELFTEST(net_bench_tcp_send, selftest_stage::late) {
  SELFTEST_CHECK_EQ(send_go('s'), 0);
  socket *so = tcp_connect(PEER0, TCP_PORT);
  SELFTEST_CHECK(so != nullptr);
  insn_count count;
  count.start();
  long sent = write_stream(so, &count);
  const tcp_sock *tp = tcp_sk(so->sk);
  bool acked = wait_for([&] {
    count.tick();
    return __atomic_load_n(&tp->snd_una, __ATOMIC_RELAXED) == tp->write_seq;
  });
  u64 insns = count.stop();
  sock_release(so);
  SELFTEST_CHECK_EQ(sent, TCP_BYTES);
  SELFTEST_CHECK(acked);
  pr_info("tcp bench: bulk send from the writer to the wire %s instructions per byte (budget 5)\n",
          ratio_text(insns, TCP_BYTES).s);
  return 0;
}

ZAVIK_SELFTEST(net_bench_tcp_send_peer, selftest_stage::late) {
  socket *lsock = tcp_listener(TCP_PORT);
  SELFTEST_CHECK(lsock != nullptr);
  SELFTEST_CHECK_EQ(wait_go('s'), 0);
  socket *child = nullptr;
  SELFTEST_CHECK_EQ(kernel_accept(lsock, &child, 0), 0);
  child->sk->rcvtimeo = 60 * HZ;
  long got = read_stream(child, nullptr);
  sock_release(child);
  sock_release(lsock);
  SELFTEST_CHECK_EQ(got, TCP_BYTES);
  return 0;
}

}  // namespace zavik

// ---- fq_codel on a 10 Mbit/s cable -------------------------------------------------------------
//
// tests/boot/fq_link.py: the measured board's eth0 negotiates 10 Mbit/s
// half duplex, so what it sends faster than that waits in eth0's root
// discipline (fq_codel by default). The same two boards and addresses as
// above; forwarded frames come in on eth1 from the peer and leave eth0 for
// FQ_SINK, a permanent neighbour with the peer's eth0 address.

namespace zavik {

namespace {

constexpr u32 FQ_SINK = ip4(10, 80, 1, 3);
constexpr u16 FQ_PORT = 5103;
constexpr int FQ_FLOWS = 16, FQ_ROUNDS = 6;

net_device *eth(int port) {
  char name[IFNAMSIZ];
  snprintf(name, sizeof(name), "eth%d", port);
  return dev_get_by_name(&init_net, name);
}

// The flows of dev's fq_codel root holding packets; -1 when the root is
// not fq_codel.
int busy_flows(net_device *dev) {
  bh_guard bh;
  Qdisc *q = dev->qdisc;
  if (q->ops != &fq_codel_qdisc_ops)
    return -1;
  const fq_codel_sched *f = static_cast<const fq_codel_sched *>(qdisc_priv(q));
  int busy = 0;
  for (u32 i = 0; i < f->flows_cnt; i++)
    busy += f->flows[i].head != nullptr;
  return busy;
}

// Waits (up to 10 s) until dev's root holds no packet.
bool drained(net_device *dev) {
  return wait_for([dev] {
    bh_guard bh;
    return dev->qdisc->q.qlen == 0;
  });
}

// A routing-netlink request for eth0's root: type with flags, handle, kind
// (or none); the error of its acknowledgement. The socket is opened as a
// descriptor: traffic control asks for the rights of the socket's opener.
int root_request(net_device *dev, u16 type, u16 flags, u32 handle, const char *kind) {
  long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (fd < 0)
    return static_cast<int>(fd);
  alignas(4) static u8 buf[256];
  memset(buf, 0, sizeof(buf));
  auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<u16>(NLM_F_REQUEST | NLM_F_ACK | flags);
  auto *tch = reinterpret_cast<tc_header *>(buf + NLMSG_HDRLEN);
  tch->tch_ifindex = dev->ifindex;
  tch->tch_handle = handle;
  tch->tch_parent = TC_HANDLE_ROOT;
  unsigned int len = NLMSG_HDRLEN + sizeof(tc_header);
  if (kind) {
    auto *a = reinterpret_cast<nlattr *>(buf + len);
    a->nla_type = TCA_KIND;
    a->nla_len = static_cast<u16>(NLA_HDRLEN + strlen(kind) + 1);
    memcpy(buf + len + NLA_HDRLEN, kind, strlen(kind) + 1);
    len += NLA_ALIGN(a->nla_len);
  }
  nlh->nlmsg_len = len;
  long err = sys_sendto(static_cast<int>(fd), buf, len, 0, nullptr, 0);
  if (err == static_cast<long>(len)) {
    err = sys_recvfrom(static_cast<int>(fd), buf, sizeof(buf), 0, nullptr, nullptr);
    err = err >= static_cast<long>(NLMSG_HDRLEN + 4) && nlh->nlmsg_type == NLMSG_ERROR
              ? reinterpret_cast<nlmsgerr *>(buf + NLMSG_HDRLEN)->error
              : -EPROTO;
  }
  sys_close(static_cast<unsigned int>(fd));
  return static_cast<int>(err);
}

// The bulk writer of the ping phase: 64 KiB writes until told to stop.
struct bulk_writer {
  socket *so;
  bool stop;
  long sent;
  completion done;
};

int bulk_write(void *arg) {
  auto *w = static_cast<bulk_writer *>(arg);
  while (!__atomic_load_n(&w->stop, __ATOMIC_RELAXED)) {
    msghdr msg = {};
    kvec v = {pattern, sizeof(pattern)};
    int n = kernel_sendmsg(w->so, &msg, &v, 1, sizeof(pattern));
    if (n <= 0)
      break;
    w->sent += n;
  }
  complete(&w->done);
  return 0;
}

// Round trips of echo requests to PEER0 in microseconds of board time,
// PINGS of them 10 ms apart: their mean and largest.
constexpr int PINGS = 20;
struct rtt_figures {
  u32 mean_us, max_us;
  int answered;
};

rtt_figures ping_peer(u16 id) {
  rtt_figures r = {0, 0, 0};
  socket *so = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &so))
    return r;
  so->sk->rcvtimeo = HZ;
  u64 total = 0;
  for (int seq = 0; seq < PINGS; seq++) {
    u8 req[64] = {};
    auto *icmp = reinterpret_cast<icmphdr *>(req);
    icmp->type = ICMP_ECHO;
    icmp->un.echo.id = htons(id);
    icmp->un.echo.sequence = htons(static_cast<u16>(seq));
    icmp->checksum = csum_fold(csum_partial(req, sizeof(req), 0));
    u64 t0 = ktime_get_ns();
    if (send_to(so, PEER0, 0, req, sizeof(req)) != static_cast<int>(sizeof(req)))
      break;
    // The reply comes with its IPv4 header; other ICMP (a port
    // unreachable of an earlier phase) is skipped.
    u8 reply[128];
    for (;;) {
      int n = recv_from(so, reply, sizeof(reply));
      if (n <= 0)
        break;
      const icmphdr *got = reinterpret_cast<const icmphdr *>(reply + (reply[0] & 0xf) * 4);
      if (n >= (reply[0] & 0xf) * 4 + 8 && got->type == ICMP_ECHOREPLY && got->un.echo.id == htons(id) &&
          got->un.echo.sequence == htons(static_cast<u16>(seq))) {
        u32 us = static_cast<u32>(div_u64(ktime_get_ns() - t0, 1000));
        total += us;
        r.max_us = us > r.max_us ? us : r.max_us;
        r.answered++;
        break;
      }
    }
    msleep(10);
  }
  sock_release(so);
  r.mean_us = r.answered ? static_cast<u32>(div_u64(total, static_cast<u32>(r.answered))) : 0;
  return r;
}

// A bulk TCP upload to the peer under eth0's current root, pinged once the
// queue stands (300 ms in): the round trips.
rtt_figures ping_beside_bulk(u16 id, long *sent) {
  rtt_figures r = {0, 0, 0};
  socket *so = tcp_connect(PEER0, TCP_PORT);
  if (!so)
    return r;
  static bulk_writer w;
  w.so = so;
  w.stop = false;
  w.sent = 0;
  init_completion(&w.done);
  task_struct *t = kthread_create(bulk_write, &w, "fq-bulk");
  if (IS_ERR(t)) {
    sock_release(so);
    return r;
  }
  wake_up_process(t);
  msleep(300);
  r = ping_peer(id);
  __atomic_store_n(&w.stop, true, __ATOMIC_RELAXED);
  wait_for_completion(&w.done);
  *sent = w.sent;
  // The peer closes once it has read everything: no segment of this upload
  // is left to load the cable in the next phase.
  static u8 rest[64];
  if (kernel_sock_shutdown(so, 1) || recv_from(so, rest, sizeof(rest)) != 0)
    r.answered = -1;
  sock_release(so);
  return r;
}

// A frame of 1000 bytes of UDP (no checksum) from dev to the address to,
// from saddr:sport to daddr:FQ_PORT with IPv4 id id, ready for
// dev_queue_xmit; NULL without memory.
skbuff *udp_frame(net_device *dev, const u8 *to, u32 saddr, u32 daddr, u16 sport, u16 id) {
  constexpr unsigned int DATA = 1000, LEN = ETH_HLEN + 20 + 8 + DATA;
  skbuff *skb = alloc_skb(LEN + 2 + 16, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 2 + 16);
  u8 *p = skb_put(skb, LEN);
  memset(p, 0, LEN);
  memcpy(p, to, ETH_ALEN);
  memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
  p[12] = 0x08;
  auto *iph = reinterpret_cast<iphdr *>(p + ETH_HLEN);
  iph->version = 4;
  iph->ihl = 5;
  iph->tot_len = htons(20 + 8 + DATA);
  iph->ttl = 64;
  iph->protocol = IPPROTO_UDP;
  iph->saddr = cpu_to_be32(saddr);
  iph->daddr = cpu_to_be32(daddr);
  iph->id = htons(id);
  ip_send_check(iph);
  u8 *udp = p + ETH_HLEN + 20;
  udp[0] = static_cast<u8>(sport >> 8), udp[1] = static_cast<u8>(sport);
  udp[2] = FQ_PORT >> 8, udp[3] = FQ_PORT & 0xff;
  udp[4] = (8 + DATA) >> 8, udp[5] = (8 + DATA) & 0xff;
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IP);
  return skb;
}

// FQ_FLOWS x FQ_ROUNDS such frames through a packet socket bound to dev
// (the frames as the caller writes them, link header included), to PEER0
// from source ports 6200 on, interleaved: 0 or the first error.
int send_raw_flows(net_device *dev) {
  socket *so = nullptr;
  int err = sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, htons(ETH_P_IP), &so);
  if (err)
    return err;
  packet::link_sockaddr at = {};
  at.family = AF_PACKET;
  at.protocol = htons(ETH_P_IP);
  at.ifindex = dev->ifindex;
  err = kernel_bind(so, reinterpret_cast<sockaddr *>(&at), sizeof(at));
  u8 to[ETH_ALEN];
  port_mac(to, 0, 2);
  for (int i = 0; !err && i < FQ_FLOWS * FQ_ROUNDS; i++) {
    skbuff *skb = udp_frame(dev, to, BOARD0, PEER0, static_cast<u16>(6200 + i % FQ_FLOWS), static_cast<u16>(i));
    if (!skb) {
      err = -ENOMEM;
      break;
    }
    msghdr msg = {};
    kvec v = {skb->data, skb->len};
    int n = kernel_sendmsg(so, &msg, &v, 1, skb->len);
    err = n == static_cast<int>(skb->len) ? 0 : n < 0 ? n : -EIO;
    kfree_skb(skb);
  }
  sock_release(so);
  return err;
}

// eth0's byte queue limit ("max" or a byte count).
long set_limit_max(const char *value) {
  return write_pseudo("sysfs", "class/net/eth0/queues/tx-0/byte_queue_limits/limit_max", value, strlen(value));
}

}  // namespace

// Sixteen flows through eth0's fq_codel, from sixteen local UDP sockets,
// then as frames written to a packet socket, then forwarded from eth1, each
// time interleaved and faster than the cable: each lands in a flow of its
// own (two or three may share a slot by chance).
ZAVIK_SELFTEST(net_bench_fq_flows, selftest_stage::late) {
  net_device *out = eth(0);
  net_device *in = eth(1);
  SELFTEST_CHECK(out && in);
  scope_exit put([&] {
    dev_put(out);
    dev_put(in);
  });
  SELFTEST_CHECK_EQ(busy_flows(out), 0);
  socket *socks[FQ_FLOWS] = {};
  scope_exit close_all([&] {
    for (socket *so : socks)
      if (so)
        sock_release(so);
  });
  for (int i = 0; i < FQ_FLOWS; i++) {
    socks[i] = udp_socket(static_cast<u16>(6000 + i));
    SELFTEST_CHECK(socks[i] != nullptr);
  }
  // The go letter first: the peer's address is resolved before the burst.
  SELFTEST_CHECK_EQ(send_go('w'), 0);
  static u8 payload[1400];
  for (int round = 0; round < FQ_ROUNDS; round++)
    for (socket *so : socks)
      SELFTEST_CHECK_EQ(send_to(so, PEER0, FQ_PORT, payload, sizeof(payload)), static_cast<int>(sizeof(payload)));
  int local = busy_flows(out);
  SELFTEST_CHECK(drained(out));
  SELFTEST_CHECK_EQ(send_raw_flows(out), 0);
  int raw = busy_flows(out);
  SELFTEST_CHECK(drained(out));

  __be32 sink = cpu_to_be32(FQ_SINK);
  neighbour *n = neigh_create(&arp_tbl, &sink, out);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(n));
  u8 mac[ETH_ALEN];
  port_mac(mac, 0, 2);
  SELFTEST_CHECK_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
  neigh_release(n);
  unsigned long rx0 = in->stats.rx_packets;
  SELFTEST_CHECK_EQ(send_to(go_sock, PEER0, GO_PORT, "W", 1), 1);
  SELFTEST_CHECK(wait_for([&] { return in->stats.rx_packets - rx0 >= FQ_FLOWS * FQ_ROUNDS; }));
  int forwarded = busy_flows(out);
  SELFTEST_CHECK(drained(out));
  pr_info("fq_link: %d of %d local flows, %d of %d raw ones and %d of %d forwarded ones in flows of their own\n",
          local, FQ_FLOWS, raw, FQ_FLOWS, forwarded, FQ_FLOWS);
  SELFTEST_CHECK(local >= FQ_FLOWS - 3);
  SELFTEST_CHECK(raw >= FQ_FLOWS - 3);
  SELFTEST_CHECK(forwarded >= FQ_FLOWS - 3);
  return 0;
}

// The forwarded flows, on the board's second letter: FQ_ROUNDS frames of 1000 bytes of UDP for each of
// FQ_FLOWS source ports, interleaved, from eth1 to the board's eth1.
ZAVIK_SELFTEST(net_bench_fq_flows_peer, selftest_stage::late) {
  net_device *dev = eth(1);
  SELFTEST_CHECK(dev != nullptr);
  scope_exit put([&] { dev_put(dev); });
  SELFTEST_CHECK_EQ(wait_go('w'), 0);
  sockaddr_in from;
  SELFTEST_CHECK_EQ(wait_letter('W', &from), 0);
  u8 to[ETH_ALEN];
  port_mac(to, 1, 1);
  for (int i = 0; i < FQ_FLOWS * FQ_ROUNDS; i++) {
    skbuff *skb = udp_frame(dev, to, ip4(10, 80, 2, 2), FQ_SINK, static_cast<u16>(7000 + i % FQ_FLOWS),
                            static_cast<u16>(i));
    SELFTEST_CHECK(skb != nullptr);
    dev_queue_xmit(skb);
  }
  return 0;
}

// A ping beside a bulk TCP upload on the cable. The driver's ring takes
// what the byte queue limit lets through, and at this rate the limit
// settles at three or four full frames, which the echo request waits
// behind whatever the discipline: that figure is reported. With the limit
// at one frame, as a slow link is tuned, the queue stands in the
// discipline: under fq_codel the echo request has a flow of its own and
// waits for little more than the frame on the wire; under pfifo it waits
// behind the upload's queue.
ZAVIK_SELFTEST(net_bench_fq_ping, selftest_stage::late) {
  net_device *dev = eth(0);
  SELFTEST_CHECK(dev != nullptr);
  scope_exit put([&] { dev_put(dev); });
  SELFTEST_CHECK_EQ(send_go('p'), 0);
  rtt_figures idle = ping_peer(1);
  long ring_sent = 0, fq_sent = 0, fifo_sent = 0;
  rtt_figures ring = ping_beside_bulk(2, &ring_sent);
  SELFTEST_CHECK_EQ(set_limit_max("0"), 1);
  scope_exit unlimit([] { (void)set_limit_max("max"); });
  rtt_figures fq = ping_beside_bulk(3, &fq_sent);
  SELFTEST_CHECK_EQ(root_request(dev, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x10000, "pfifo"), 0);
  rtt_figures fifo = ping_beside_bulk(4, &fifo_sent);
  SELFTEST_CHECK_EQ(root_request(dev, RTM_DELQDISC, 0, 0x10000, nullptr), 0);
  SELFTEST_CHECK(dev->qdisc->ops == &fq_codel_qdisc_ops);
  pr_info("fq_link: ping idle %u us; beside the upload: fq_codel mean %u max %u us (%ld bytes), with a one-frame "
          "byte queue: fq_codel mean %u max %u us (%ld bytes), pfifo mean %u max %u us (%ld bytes)\n",
          idle.mean_us, ring.mean_us, ring.max_us, ring_sent, fq.mean_us, fq.max_us, fq_sent, fifo.mean_us,
          fifo.max_us, fifo_sent);
  const rtt_figures *all[] = {&idle, &ring, &fq, &fifo};
  for (const rtt_figures *r : all)
    SELFTEST_CHECK_EQ(r->answered, PINGS);
  // Each upload kept the cable busy (300 ms and 20 pings at 10 Mbit/s
  // carry well over 300 KB).
  SELFTEST_CHECK(ring_sent > 300000 && fq_sent > 300000 && fifo_sent > 300000);
  // Two full frames on the wire take 2.4 ms: pfifo's ping waits behind
  // more than that, fq_codel's behind less than half of what pfifo's does.
  SELFTEST_CHECK(fifo.mean_us > 2400);
  SELFTEST_CHECK(fq.mean_us * 2 < fifo.mean_us);
  pr_info("tc bench: ping round trip beside a bulk TCP upload on a 10 Mbit/s port, fq_codel and the default byte "
          "queue limit %u.%03u ms (report)\n",
          ring.mean_us / 1000, ring.mean_us % 1000);
  pr_info("tc bench: ping round trip beside a bulk TCP upload on a 10 Mbit/s port, fq_codel and a one-frame byte "
          "queue limit %u.%03u ms (budget 1.5)\n",
          fq.mean_us / 1000, fq.mean_us % 1000);
  SELFTEST_CHECK(fq.mean_us < 1500);
  return 0;
}

// The uploads' reader: three connections, each read until the board closes.
ZAVIK_SELFTEST(net_bench_fq_ping_peer, selftest_stage::late) {
  socket *lsock = tcp_listener(TCP_PORT);
  SELFTEST_CHECK(lsock != nullptr);
  scope_exit close([&] { sock_release(lsock); });
  SELFTEST_CHECK_EQ(wait_go('p'), 0);
  static u8 buf[16384];
  for (int conn = 0; conn < 3; conn++) {
    socket *child = nullptr;
    SELFTEST_CHECK_EQ(kernel_accept(lsock, &child, 0), 0);
    child->sk->rcvtimeo = 60 * HZ;
    while (recv_from(child, buf, sizeof(buf)) > 0) {
    }
    sock_release(child);
  }
  return 0;
}

// One UDP flow kept above the cable's rate for a second: its queue stands
// (the sender refills it as soon as the socket has room), so CoDel drops
// nothing until the head packet has waited over the target for a whole
// interval (100 ms) and then drops at its control law's pace, the n-th drop
// interval/sqrt(n) after the one before (about 27 in the second). The
// sender never sleeps, so it sees the first drop as it happens.
ZAVIK_SELFTEST(net_bench_fq_law, selftest_stage::late) {
  net_device *dev = eth(0);
  SELFTEST_CHECK(dev != nullptr);
  scope_exit put([&] { dev_put(dev); });
  SELFTEST_CHECK(drained(dev));
  Qdisc *q = dev->qdisc;
  SELFTEST_CHECK(q->ops == &fq_codel_qdisc_ops);
  const fq_codel_sched *f = static_cast<const fq_codel_sched *>(qdisc_priv(q));
  socket *so = udp_socket(6100);
  SELFTEST_CHECK(so != nullptr);
  scope_exit close([&] { sock_release(so); });
  const u32 drops0 = q->qstats.drops, overlimit0 = f->drop_overlimit, ecn0 = f->ecn_mark;
  static u8 payload[1400];
  const u64 start = ktime_get_ns();
  u64 now, first_drop = 0;
  while ((now = ktime_get_ns()) - start < static_cast<u64>(NSEC_PER_SEC)) {
    if (!first_drop && q->qstats.drops != drops0)
      first_drop = now - start;
    sockaddr_in to = sin_of(PEER0, FQ_PORT);
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_flags = MSG_DONTWAIT;
    kvec v = {payload, sizeof(payload)};
    int n = kernel_sendmsg(so, &msg, &v, 1, sizeof(payload));
    if (n == -EAGAIN)
      cond_resched();
    else
      SELFTEST_CHECK_EQ(n, static_cast<int>(sizeof(payload)));
  }
  u32 drops;
  {
    bh_guard bh;
    drops = q->qstats.drops - drops0;
  }
  SELFTEST_CHECK(drained(dev));
  const u32 first_ms = static_cast<u32>(div_u64(first_drop, NSEC_PER_MSEC));
  pr_info("fq_link: a standing queue for 1 s: %u drops, the first %u ms in, %u over the limit, %u marks\n", drops,
          first_ms, f->drop_overlimit - overlimit0, f->ecn_mark - ecn0);
  SELFTEST_CHECK(first_drop && first_ms >= 100 && first_ms < 150);
  SELFTEST_CHECK(drops >= 20 && drops <= 36);
  SELFTEST_CHECK_EQ(f->drop_overlimit - overlimit0, 0u);
  SELFTEST_CHECK_EQ(f->ecn_mark - ecn0, 0u);
  return 0;
}

ZAVIK_SELFTEST(net_bench_fq_law_peer, selftest_stage::late) { return 0; }

// The forwarded ping: a third board, the LAN host 10.80.2.2 on the measured
// board's eth1, uploads to the peer (the WAN host) across the measured
// board and its 10 Mbit/s eth0, and pings the peer beside the upload. The
// echo requests are forwarded packets with no socket, in a flow of their
// own beside the upload's standing queue, so they wait for what the
// driver's ring holds, as the local ping does.
namespace {

constexpr u32 LAN_HOST = ip4(10, 80, 2, 2);

// A route to dst/24 through gw.
int add_route(u32 dst, u32 gw) {
  rtentry rt = {};
  auto set = [](rt_sockaddr *sa, u32 a) {
    sockaddr_in sin = sin_of(a, 0);
    memcpy(sa, &sin, sizeof(sin));
  };
  set(&rt.rt_dst, dst);
  set(&rt.rt_genmask, 0xffffff00);
  set(&rt.rt_gateway, gw);
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  return ip_rt_ioctl(&init_net, SIOCADDRT, &rt);
}

}  // namespace

// The measured board forwards: the peer is told to listen, then the LAN
// host to start; its "done" ends the phase. eth0's queue is sampled meanwhile.
ZAVIK_SELFTEST(net_bench_fq_fwd_ping, selftest_stage::late) {
  net_device *dev = eth(0);
  SELFTEST_CHECK(dev != nullptr);
  scope_exit put([&] { dev_put(dev); });
  Qdisc *q = dev->qdisc;
  SELFTEST_CHECK(q->ops == &fq_codel_qdisc_ops);
  const u32 drops0 = q->qstats.drops;
  SELFTEST_CHECK_EQ(send_go('g'), 0);
  SELFTEST_CHECK_EQ(send_go_to(LAN_HOST, 'g'), 0);
  go_sock->sk->rcvtimeo = 1;
  u32 most = 0;
  char got = 0;
  sockaddr_in from;
  for (unsigned int tick = 0; tick < 60 * HZ && got != 'D'; tick++) {
    if (recv_letter(&got, &from) == 1)
      continue;
    bh_guard bh;
    most = q->q.qlen > most ? q->q.qlen : most;
  }
  SELFTEST_CHECK_EQ(got, 'D');
  u32 drops;
  {
    bh_guard bh;
    drops = q->qstats.drops - drops0;
  }
  pr_info("fq_link: the forwarded upload: eth0's fq_codel held up to %u packets and dropped %u\n", most, drops);
  // The upload kept a queue standing, which CoDel held down.
  SELFTEST_CHECK(most >= 2 && drops > 0);
  return 0;
}

// The WAN host: a route back to the LAN, and the upload's reader.
ZAVIK_SELFTEST(net_bench_fq_fwd_ping_peer, selftest_stage::late) {
  SELFTEST_CHECK_EQ(add_route(ip4(10, 80, 2, 0), BOARD0), 0);
  socket *lsock = tcp_listener(TCP_PORT);
  SELFTEST_CHECK(lsock != nullptr);
  scope_exit close([&] { sock_release(lsock); });
  lsock->sk->rcvtimeo = 60 * HZ;  // a LAN host that never connects fails the phase
  SELFTEST_CHECK_EQ(wait_go('g'), 0);
  socket *child = nullptr;
  SELFTEST_CHECK_EQ(kernel_accept(lsock, &child, 0), 0);
  child->sk->rcvtimeo = 60 * HZ;
  static u8 buf[16384];
  while (recv_from(child, buf, sizeof(buf)) > 0) {
  }
  sock_release(child);
  return 0;
}

// The LAN host's port, its route to the WAN and the "go" socket.
ZAVIK_SELFTEST(net_bench_lan, selftest_stage::late) {
  SELFTEST_CHECK_EQ(port_up(1, 3, LAN_HOST), 0);
  SELFTEST_CHECK_EQ(add_route(ip4(10, 80, 1, 0), BOARD1), 0);
  go_sock = udp_socket(GO_PORT);
  SELFTEST_CHECK(go_sock != nullptr);
  fill_pattern();
  return 0;
}

// The LAN host's pings of the WAN host, idle and beside its upload, in
// its own time (the boards' clocks keep one time over the wires).
ZAVIK_SELFTEST(net_bench_fq_fwd_ping_lan, selftest_stage::late) {
  SELFTEST_CHECK_EQ(wait_go('g'), 0);
  rtt_figures idle = ping_peer(5);
  long sent = 0;
  rtt_figures fwd = ping_beside_bulk(6, &sent);
  SELFTEST_CHECK_EQ(send_to(go_sock, BOARD1, GO_PORT, "D", 1), 1);
  pr_info("fq_link: a forwarded ping idle %u us; beside the forwarded upload mean %u max %u us (%ld bytes)\n",
          idle.mean_us, fwd.mean_us, fwd.max_us, sent);
  SELFTEST_CHECK_EQ(idle.answered, PINGS);
  SELFTEST_CHECK_EQ(fwd.answered, PINGS);
  SELFTEST_CHECK(sent > 300000);
  // Five full frames take 6.1 ms on the cable: the ring holds three or
  // four, which a ping in a flow of its own waits behind; one sharing the
  // upload's flow waits behind its standing queue as well (over 10 ms).
  SELFTEST_CHECK(fwd.mean_us < 6100);
  pr_info("tc bench: forwarded ping round trip beside a forwarded bulk TCP upload on a 10 Mbit/s port, fq_codel and "
          "the default byte queue limit %u.%03u ms (report)\n",
          fwd.mean_us / 1000, fwd.mean_us % 1000);
  return 0;
}

}  // namespace zavik
