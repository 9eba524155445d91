// TCP's connection information and timestamping statistics over the real
// sources: the defer-accept conversion both ways, the chronographs and
// delivery rate of tcp_conn_info, and the attribute blob a transmit
// timestamp carries.
#include <gtest/gtest.h>

#include <host/fs.h>
#include <host/module.h>
#include <host/printk.h>

#include <string.h>

#include <vector>

#include <net/tcp.h>
#include <net/tcp_info.h>
#include <net/tcp_ulp.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

class TcpSockopt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
  }
  void SetUp() override { jiffies = 300000; }
};

TEST_F(TcpSockopt, DeferAcceptSecondsBecomeRetransmitsAndBack) {
  struct {
    int seconds;
    u8 retrans;
    int reads;
  } cases[] = {{-3, 0, 0}, {0, 0, 0}, {1, 1, 1}, {2, 2, 3}, {10, 4, 15}, {15, 4, 15}, {16, 5, 31}, {1000000, 255, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    u8 r = tcp_secs_to_retrans(c.seconds, 1, 120);
    EXPECT_EQ(r, c.retrans);
    if (c.reads) {
      EXPECT_EQ(tcp_retrans_to_secs(r, 1, 120), c.reads);
    }
  }
  // The timeout stops doubling at 120 s: 1+2+4+...+64 = 127, then 120 each.
  EXPECT_EQ(tcp_retrans_to_secs(9, 1, 120), 127 + 120 + 120);
  EXPECT_EQ(tcp_retrans_to_secs(255, 1, 120), 127 + 248 * 120);
}

TEST_F(TcpSockopt, ConnectionInformationOfAConnection) {
  sock *sk = new_tcp_sock();
  tcp_sock *tp = tcp_sk(sk);
  tcp_conn_info info;
  tcp_get_info(sk, &info);
  EXPECT_EQ(info.state, 0) << "only a stream socket is described";
  sk->type = SOCK_STREAM;
  sk->state = TCP_ESTABLISHED;
  tp->srtt_us = 8 * 3000;
  tp->mdev_us = 4 * 500;
  tp->snd_cwnd = 33;
  tp->mss_cache = 1448;
  tp->rate_delivered = 10;
  tp->rate_interval_us = 20000;
  tp->write_seq = 5000;
  tp->snd_nxt = 4000;
  tp->rx_opt.wscale_ok = 1;
  tp->rx_opt.snd_wscale = 7;
  tp->rx_opt.rcv_wscale = 2;
  tp->chrono_stat[0] = 30;  // busy
  tp->chrono_stat[2] = 5;   // send-buffer limited
  tp->chrono_type = TCP_CHRONO_RWND_LIMITED;
  tp->chrono_start = static_cast<u32>(jiffies) - 7;
  memset(&info, 0xAA, sizeof(info));
  tcp_get_info(sk, &info);
  EXPECT_EQ(info.state, TCP_ESTABLISHED);
  EXPECT_EQ(info.rtt, 3000u);
  EXPECT_EQ(info.rttvar, 500u);
  EXPECT_EQ(info.snd_cwnd, 33u);
  EXPECT_EQ(info.snd_mss, 1448u);
  EXPECT_EQ(info.notsent_bytes, 1000u);
  EXPECT_EQ(info.options & TCPI_OPT_WSCALE, TCPI_OPT_WSCALE);
  EXPECT_EQ(info.wscale, 0x72);
  EXPECT_EQ(info.delivery_rate, 10ull * 1448 * 1000000 / 20000);
  EXPECT_EQ(info.rwnd_limited, 7u * 10000);
  EXPECT_EQ(info.sndbuf_limited, 5u * 10000);
  EXPECT_EQ(info.busy_time, (30u + 7 + 5) * 10000);
  EXPECT_EQ(info.last_ack_sent, 0u);
  EXPECT_EQ(info.max_pacing_rate, ~0ull) << "an unlimited rate reads as all ones";
  // Queued data behind snd_nxt can never read as negative.
  tp->write_seq = 3000;
  tcp_get_info(sk, &info);
  EXPECT_EQ(info.notsent_bytes, 0u);
  // A listener shows its backlog numbers only.
  sk->state = TCP_LISTEN;
  sk->ack_backlog = 2;
  sk->max_ack_backlog = 8;
  tcp_get_info(sk, &info);
  EXPECT_EQ(info.unacked, 2u);
  EXPECT_EQ(info.sacked, 8u);
  EXPECT_EQ(info.rtt, 0u);
  EXPECT_EQ(info.delivery_rate, 0u);
  sk->state = TCP_CLOSE;
  free_tcp_sock(sk);
}

TEST_F(TcpSockopt, TimestampingStatisticsInOrderAndAligned) {
  sock *sk = new_tcp_sock();
  tcp_sock *tp = tcp_sk(sk);
  tp->data_segs_out = 77;
  tp->total_retrans = 3;
  tp->snd_cwnd = 12;
  tp->reordering = 5;
  tp->rate_app_limited = 1;
  inet_csk(sk)->retransmits = 2;
  skbuff *stats = tcp_get_timestamping_opt_stats(sk);
  ASSERT_NE(stats, nullptr);
  std::vector<int> types;
  std::vector<u64> values;
  for (unsigned int off = 0; off + 4 <= stats->len;) {
    u16 len, type;
    memcpy(&len, stats->data + off, 2);
    memcpy(&type, stats->data + off + 2, 2);
    ASSERT_GE(len, 4);
    if (type != TCP_NLA_PAD) {
      types.push_back(type);
      u64 v = 0;
      if (len - 4 == 8) {
        EXPECT_EQ((reinterpret_cast<uintptr_t>(stats->data) + off + 4) % 8, 0u) << "type " << type;
        memcpy(&v, stats->data + off + 4, 8);
      } else if (len - 4 == 4) {
        u32 w;
        memcpy(&w, stats->data + off + 4, 4);
        v = w;
      } else {
        v = stats->data[off + 4];
      }
      values.push_back(v);
    }
    off += (len + 3u) & ~3u;
  }
  ASSERT_EQ(types, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(values[3], 77u);
  EXPECT_EQ(values[4], 3u);
  EXPECT_EQ(values[5], ~0ull);
  EXPECT_EQ(values[7], 12u);
  EXPECT_EQ(values[8], 5u);
  EXPECT_EQ(values[10], 2u);
  EXPECT_EQ(values[11], 1u);
  kfree_skb(stats);
  free_tcp_sock(sk);
}

int ulp_inits, ulp_releases, ulp_init_result;
int count_init(sock *) {
  ulp_inits++;
  return ulp_init_result;
}
void count_release(sock *) { ulp_releases++; }

TEST_F(TcpSockopt, UpperLayerRegistryAttachesAndReleasesByName) {
  static tcp_ulp_ops first = {{}, count_init, count_release, "first", nullptr};
  static tcp_ulp_ops second = {{}, count_init, nullptr, "second", nullptr};
  static tcp_ulp_ops again = {{}, count_init, nullptr, "first", nullptr};
  char names[TCP_ULP_BUF_MAX];
  tcp_get_available_ulp(names, sizeof(names));
  EXPECT_STREQ(names, "") << "the kernel registers none";
  ASSERT_EQ(tcp_register_ulp(&first), 0);
  ASSERT_EQ(tcp_register_ulp(&second), 0);
  host::reset_printk();
  EXPECT_EQ(tcp_register_ulp(&again), -EEXIST);
  EXPECT_NE(strstr(host::printk_messages.text, "first already registered or non-unique name"), nullptr);
  tcp_get_available_ulp(names, sizeof(names));
  EXPECT_STREQ(names, "first second");
  tcp_get_available_ulp(names, 8);
  EXPECT_STREQ(names, "first s") << "cut to the buffer";

  sock *sk = new_tcp_sock();
  ulp_inits = ulp_releases = 0;
  ulp_init_result = -ENOMEM;
  EXPECT_EQ(tcp_set_ulp(sk, "first"), -ENOMEM);
  EXPECT_EQ(inet_csk(sk)->ulp_ops, nullptr);
  ulp_init_result = 0;
  EXPECT_EQ(tcp_set_ulp(sk, "first"), 0);
  EXPECT_EQ(inet_csk(sk)->ulp_ops, &first);
  EXPECT_EQ(tcp_set_ulp(sk, "nosuch"), -EEXIST) << "a socket with a layer looks nothing up";
  EXPECT_EQ(ulp_inits, 2);
  tcp_cleanup_ulp(sk);
  EXPECT_EQ(ulp_releases, 1);
  EXPECT_EQ(inet_csk(sk)->ulp_ops, nullptr);

  // A name not registered: a module request only for network administrators.
  auto saved = host::fs_cred.caps;
  int before = host::module_requests();
  host::fs_cred.caps &= ~(decltype(saved){1} << CAP_NET_ADMIN);
  EXPECT_EQ(tcp_set_ulp(sk, "nosuch"), -ENOENT);
  EXPECT_EQ(host::module_requests(), before);
  host::fs_cred.caps |= decltype(saved){1} << CAP_NET_ADMIN;
  EXPECT_EQ(tcp_set_ulp(sk, "nosuch"), -ENOENT);
  EXPECT_EQ(host::module_requests(), before + 1);
  host::fs_cred.caps = saved;

  free_tcp_sock(sk);
  tcp_unregister_ulp(&first);
  tcp_unregister_ulp(&second);
  tcp_get_available_ulp(names, sizeof(names));
  EXPECT_STREQ(names, "");
}

}  // namespace
}  // namespace zavik
