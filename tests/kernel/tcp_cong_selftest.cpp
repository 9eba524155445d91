// Self-tests of TCP congestion control on the processor: the algorithm
// lists and the default after boot, CUBIC's parameters, and the cost of
// CUBIC's window growth inside its 3-jiffy shortcut; the board sides of the
// host-peer tuning test and of the two-board bulk transfer.
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/moduleparam.h>
#include <zavik/namei.h>
#include <zavik/net.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <zavik/delay.h>
#include <zavik/etherdevice.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/socket.h>
#include <zavik/uio.h>

#include "pseudo_read.h"
#include "user_program.h"

namespace zavik {

// Both lists read "cubic reno", the default "cubic"; an unknown default is
// refused; bic_scale is read-only.
ZAVIK_SELFTEST(tcp_congestion_lists, selftest_stage::late) {
  char buf[64] = {};
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/ipv4/tcp_available_congestion_control", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "cubic reno\n"));
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/ipv4/tcp_allowed_congestion_control", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "cubic reno\n"));
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/ipv4/tcp_congestion_control", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "cubic\n"));
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_congestion_control", "vegas\n", 6), -ENOENT);
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/ipv4/tcp_congestion_control", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "cubic\n"));
  // Reno as the default moves to the head of both lists, and back.
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_congestion_control", "reno\n", 5), 5);
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/ipv4/tcp_available_congestion_control", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "reno cubic\n"));
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_congestion_control", "cubic\n", 6), 6);

  SELFTEST_CHECK(read_pseudo("sysfs", "module/tcp_cubic/parameters/beta", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "717\n"));
  SELFTEST_CHECK(read_pseudo("sysfs", "module/tcp_cubic/parameters/bic_scale", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "41\n"));
  SELFTEST_CHECK(write_pseudo("sysfs", "module/tcp_cubic/parameters/bic_scale", "50\n", 3) < 0);
  SELFTEST_CHECK_EQ(cubic_bic_scale, 41);
  return 0;
}

// Instructions of CUBIC's cong_avoid for a congestion-avoidance ACK whose
// window did not change within 3 jiffies: the cwnd-limited test, the curve's
// shortcut and one additive step.
ZAVIK_SELFTEST(tcp_cong_bench, selftest_stage::late) {
  socket *so = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
  struct sock *sk = so->sk;
  tcp_sock *tp = tcp_sk(sk);
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  SELFTEST_CHECK(!strcmp(ca->name, "cubic"));
  ca->init(sk);
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    tp->snd_cwnd = 100;
    tp->snd_ssthresh = 50;
    tp->snd_cwnd_cnt = 0;
    tp->cwnd_limited = 1;
    // The curve was evaluated this jiffy at this window.
    auto *priv = reinterpret_cast<u32 *>(inet_csk(sk)->ca_priv);
    priv[0] = 50;  // acks_per_increment
    priv[2] = 100;  // last_cwnd
    priv[3] = static_cast<u32>(jiffies);  // last_update
    priv[7] = static_cast<u32>(jiffies);  // t_epoch
    local_bh_disable();
    perf_start();
    ca->cong_avoid(sk, tp->snd_una, 1);
    u32 insns = perf_read();
    local_bh_enable();
    SELFTEST_CHECK_EQ(priv[0], 50u);
    SELFTEST_CHECK_EQ(tp->snd_cwnd_cnt, 1u);
    if (insns < best)
      best = insns;
  }
  // The socket stays: closing one needs its timers, which are not set up yet.
  pr_info("tcp bench: CUBIC's cong_avoid inside its 3-jiffy shortcut %u instructions (budget 150)\n", best);
  return 0;
}

namespace {

// eth0 up with addr/8, its carrier and qdisc ready.
int peer_link_up(u32 addr) {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  if (!dev)
    return -ENODEV;
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  for (int i = 0; !err && i < 5000 && !netif_carrier_ok(dev); i++)
    msleep(1);
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  for (int i = 0; !err && i < 2000 && rcu_access_pointer(txq->qdisc) == &noop_qdisc; i++)
    msleep(1);
  struct {
    char name[IFNAMSIZ];
    sockaddr_in sin;
  } req = {};
  (void)strscpy(req.name, "eth0", IFNAMSIZ);
  req.sin.sin_family = AF_INET;
  req.sin.sin_addr = cpu_to_be32(addr);
  if (!err)
    err = devinet_ioctl(&init_net, SIOCSIFADDR, reinterpret_cast<void __user *>(&req));
  dev_put(dev);
  return err;
}

sockaddr_in inet_addr_port(u32 addr, u16 port) {
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr = cpu_to_be32(addr);
  return sin;
}

// Reads the connection to its end, a chunk at a time; the bytes read.
long drain(socket *so) {
  static char buf[2048];
  long total = 0;
  for (;;) {
    msghdr msg = {};
    kvec v = {buf, sizeof(buf)};
    int n = kernel_recvmsg(so, &msg, &v, 1, sizeof(buf), 0);
    if (n <= 0)
      return n < 0 ? n : total;
    total += n;
  }
}

}  // namespace

// A peer on the host side of the cable (tcp_tuning_boot.py): eth0 takes
// 10.78.0.1/8 with the third tcp_rmem at 32768; two connections to port
// 5001 are read to their end, then the board connects to 10.78.0.3:5002 and
// sends 256 KiB in 8 KiB writes 20 ms apart.
ZAVIK_SELFTEST(tcp_tuning_peer, selftest_stage::late) {
  SELFTEST_CHECK_EQ(peer_link_up(0x0a4e0001), 0);
  const char *rmem = "4096 16384 32768\n";
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_rmem", rmem, strlen(rmem)), static_cast<long>(strlen(rmem)));
  socket *lsock = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsock), 0);
  sockaddr_in local = inet_addr_port(0, 5001);
  SELFTEST_CHECK_EQ(kernel_bind(lsock, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
  SELFTEST_CHECK_EQ(kernel_listen(lsock, 4), 0);
  pr_info("tcp tuning: peer ready\n");
  for (int conn = 0; conn < 2; conn++) {
    socket *child = nullptr;
    SELFTEST_CHECK_EQ(kernel_accept(lsock, &child, 0), 0);
    pr_info("tcp tuning: connection %d read %ld bytes\n", conn, drain(child));
  }

  socket *out = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &out), 0);
  sockaddr_in peer = inet_addr_port(0x0a4e0003, 5002);
  SELFTEST_CHECK_EQ(kernel_connect(out, reinterpret_cast<sockaddr *>(&peer), sizeof(peer), 0), 0);
  out->sk->sndtimeo = 10 * HZ;  // a stalled connection fails the write, not the boot
  static char chunk[8192];
  memset(chunk, 'z', sizeof(chunk));
  long sent = 0;
  for (int i = 0; i < 32; i++) {
    msghdr msg = {};
    kvec v = {chunk, sizeof(chunk)};
    int n = kernel_sendmsg(out, &msg, &v, 1, sizeof(chunk));
    if (n <= 0)
      break;
    sent += n;
    msleep(20);
  }
  pr_info("tcp tuning: sent %ld bytes, mss %u\n", sent, tcp_sk(out->sk)->mss_cache);
  msleep(3000);
  return 0;
}

}  // namespace zavik

namespace zavik {

// 16 MiB from one board to another over the emulated wire
// (tcp_bulk_bench.py): eth0 of the receiver takes 10.79.0.2, the sender's
// 10.79.0.1, each with a MAC of its own; the receiver reads 16 MiB and
// checks them against the sender's pattern, the sender counts its board's
// instructions from the connection to the acknowledgement of the last byte.
namespace {

constexpr long BULK_BYTES = 16l << 20;
constexpr u16 BULK_PORT = 5001;

// The stream's byte at offset i: a 64 KiB period, so the sender writes one
// buffer over and over.
u8 bulk_byte(long i) { return static_cast<u8>((i & 0xffff) * 7 + ((i >> 8) & 0xff)); }

// FNV-1a, order-sensitive: a lost, repeated or moved byte changes it.
u32 bulk_sum(u32 sum, const u8 *p, long n) {
  for (long i = 0; i < n; i++)
    sum = (sum ^ p[i]) * 16777619u;
  return sum;
}

int bulk_link_up(u32 addr) {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  if (!dev)
    return -ENODEV;
  sockaddr sa = {};
  sa.sa_family = dev->type;
  memcpy(sa.sa_data, dev->dev_addr, ETH_ALEN);
  sa.sa_data[5] = static_cast<char>(addr & 0xff);  // both boards come with the same address
  rtnl_lock();
  int err = dev_set_mac_address(dev, &sa);
  rtnl_unlock();
  dev_put(dev);
  return err ? err : peer_link_up(addr);
}

}  // namespace

ZAVIK_SELFTEST(tcp_bulk_recv, selftest_stage::late) {
  SELFTEST_CHECK_EQ(bulk_link_up(0x0a4f0002), 0);
  socket *lsock = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsock), 0);
  sockaddr_in local = inet_addr_port(0, BULK_PORT);
  SELFTEST_CHECK_EQ(kernel_bind(lsock, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
  SELFTEST_CHECK_EQ(kernel_listen(lsock, 1), 0);
  pr_info("tcp bulk: receiver ready\n");
  socket *child = nullptr;
  SELFTEST_CHECK_EQ(kernel_accept(lsock, &child, 0), 0);
  static u8 buf[16384];
  long total = 0;
  u32 sum = 2166136261u;
  while (total < BULK_BYTES) {
    msghdr msg = {};
    kvec v = {buf, sizeof(buf)};
    int n = kernel_recvmsg(child, &msg, &v, 1, sizeof(buf), 0);
    if (n <= 0)
      break;
    sum = bulk_sum(sum, buf, n);
    total += n;
  }
  u32 want = 2166136261u;
  for (long off = 0; off < BULK_BYTES; off += sizeof(buf)) {
    for (unsigned int i = 0; i < sizeof(buf); i++)
      buf[i] = bulk_byte(off + i);
    want = bulk_sum(want, buf, sizeof(buf));
  }
  pr_info("tcp bulk: received %ld bytes, checksum %08x (sent %08x)\n", total, sum, want);
  SELFTEST_CHECK_EQ(total, BULK_BYTES);
  SELFTEST_CHECK_EQ(sum, want);
  return 0;
}

ZAVIK_SELFTEST(tcp_bulk_send, selftest_stage::late) {
  SELFTEST_CHECK_EQ(bulk_link_up(0x0a4f0001), 0);
  static u8 buf[65536];
  for (unsigned int i = 0; i < sizeof(buf); i++)
    buf[i] = bulk_byte(i);
  // The receiver may still be booting: refused connections are retried.
  socket *so = nullptr;
  int err = -ECONNREFUSED;
  for (int attempt = 0; attempt < 600 && err; attempt++) {
    if (so)
      sock_release(so);
    so = nullptr;
    SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    sockaddr_in peer = inet_addr_port(0x0a4f0002, BULK_PORT);
    err = kernel_connect(so, reinterpret_cast<sockaddr *>(&peer), sizeof(peer), 0);
    if (err)
      msleep(50);
  }
  SELFTEST_CHECK_EQ(err, 0);
  const tcp_sock *tp = tcp_sk(so->sk);
  u32 segs0 = tp->data_segs_out;
  u64 insns = 0;
  perf_start();
  u32 last = perf_read();
  long sent = 0;
  while (sent < BULK_BYTES) {
    msghdr msg = {};
    kvec v = {buf, sizeof(buf)};
    int n = kernel_sendmsg(so, &msg, &v, 1, sizeof(buf));
    if (n <= 0)
      break;
    SELFTEST_CHECK_EQ(n, static_cast<int>(sizeof(buf)));  // every write starts at the period
    sent += n;
    u32 now = perf_read();
    insns += now - last;  // read often enough not to wrap
    last = now;
  }
  SELFTEST_CHECK_EQ(sent, BULK_BYTES);
  // The transfer ends when the receiver has acknowledged the last byte.
  auto acked = [tp] { return __atomic_load_n(&tp->snd_una, __ATOMIC_RELAXED) == tp->write_seq; };
  for (int i = 0; i < 10000 && !acked(); i++)
    msleep(1);
  insns += perf_read() - last;
  SELFTEST_CHECK(acked());
  u32 segs = tp->data_segs_out - segs0;
  u32 per_byte100 = static_cast<u32>(div_u64(insns * 100, BULK_BYTES));
  pr_info("tcp bench: bulk send %u.%02u insns/byte (report)\n", per_byte100 / 100, per_byte100 % 100);
  pr_info("tcp bench: bulk send %u insns/segment over %u segments (report)\n",
          static_cast<u32>(div_u64(insns, segs ? segs : 1)), segs);
  return 0;
}

}  // namespace zavik
