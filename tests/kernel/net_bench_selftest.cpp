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
// peer's eth1 address).
#include <net/arp.h>
#include <net/dev_core.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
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
#include <zavik/uio.h>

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
// peer answers with it (the peer may still be booting); stale letters of
// earlier phases are skipped.
socket *go_sock;

int recv_letter(char *got, sockaddr_in *from) {
  msghdr msg = {};
  msg.msg_name = from;
  msg.msg_namelen = sizeof(*from);
  kvec v = {got, 1};
  return kernel_recvmsg(go_sock, &msg, &v, 1, 1, 0);
}

int send_go(char phase) {
  go_sock->sk->rcvtimeo = HZ / 10;
  for (int attempt = 0; attempt < 600; attempt++) {
    if (send_to(go_sock, PEER0, GO_PORT, &phase, 1) != 1)
      msleep(10);
    char got = 0;
    sockaddr_in from;
    while (recv_letter(&got, &from) == 1)
      if (got == phase)
        return 0;
  }
  return -ETIMEDOUT;
}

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
  pr_info("tcp bench: bulk receive from the wire to the reader %s instructions per byte (budget 3)\n",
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
  pr_info("tcp bench: bulk send from the writer to the wire %s instructions per byte (budget 4)\n",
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
