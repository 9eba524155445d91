// Self-tests of TCP congestion control on the processor: the algorithm
// lists and the default after boot, CUBIC's parameters, and the cost of
// CUBIC's window growth inside its 3-jiffy shortcut.
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/moduleparam.h>
#include <zavik/namei.h>
#include <zavik/net.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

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

}  // namespace zavik
