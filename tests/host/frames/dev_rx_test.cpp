// The receive core on test devices: the backlog limit, one-behind delivery
// to taps and handlers, receive stamps, handlers sharing a bucket, receive
// hooks taking effect on the next frame, tagged frames, drops without a
// handler, and the NAPI poll loop and its scheduling.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>

#include <vector>

#include <host/printk.h>
#include <net/dev_core.h>
#include <zavik/interrupt.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

TEST_F(Frames, BacklogKeepsOneMoreThanTheLimitThenDropsAndDrainsInTheSoftirq) {
  TestDev *t = make_dev(2);
  packet_type pt{.type = htons(ETH_P_IP), .func = record_and_free};
  dev_add_pack(&pt);
  for (int i = 0; i < 1001; i++)
    ASSERT_EQ(netif_rx(make_skb(&t->dev)), NET_RX_SUCCESS) << i;
  EXPECT_EQ(netif_rx(make_skb(&t->dev)), NET_RX_DROP);
  EXPECT_EQ(softnet.dropped, 1u);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_RX_SOFTIRQ));
  // The backlog polls 64 per softirq run and goes back on the poll list
  // while it has more: 16 runs for 1001 packets.
  int runs = 0;
  while (!list_empty(&softnet.poll_list) && runs < 20) {
    net_rx_action(nullptr);
    runs++;
  }
  EXPECT_EQ(runs, 16);
  EXPECT_EQ(seen.size(), 1001u);
  EXPECT_TRUE(list_empty(&softnet.poll_list));
  EXPECT_EQ(softnet.backlog.state, 0u);
  // A device that is not running gets nothing queued.
  clear_bit(__LINK_STATE_START, &t->dev.state);
  EXPECT_EQ(netif_rx(make_skb(&t->dev)), NET_RX_DROP);
  __dev_remove_pack(&pt);
}

TEST_F(Frames, TapsGetReferencedCopiesAndTheLastHandlerThePacketItself) {
  TestDev *t = make_dev(2);
  packet_type tap1{.type = htons(ETH_P_ALL), .func = record_and_free};
  packet_type tap2{.type = htons(ETH_P_ALL), .dev = &t->dev, .func = record_and_free};
  packet_type ip{.type = htons(ETH_P_IP), .func = record_and_free};
  dev_add_pack(&tap1);
  dev_add_pack(&tap2);
  dev_add_pack(&ip);
  skbuff *skb = make_skb(&t->dev);
  EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
  ASSERT_EQ(seen.size(), 3u);
  for (auto &s : seen)
    EXPECT_EQ(s.skb, skb);
  EXPECT_EQ(seen[0].users, 2);
  EXPECT_EQ(seen[1].users, 2);
  EXPECT_EQ(seen[2].users, 1);
  __dev_remove_pack(&tap1);
  __dev_remove_pack(&tap2);
  __dev_remove_pack(&ip);
}

s64 stamp_seen;
int record_stamp(skbuff *skb, net_device *, packet_type *, net_device *) {
  stamp_seen = skb->tstamp;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// With time stamps wanted a packet is stamped before it is queued or, with
// the setting cleared, in the core: the handler sees the stamp either way.
// A stamped packet keeps its stamp, and without the wish none is taken.
TEST_F(Frames, ReceiveStampsAreTakenBeforeQueueingOrInTheCoreOnlyWhenWanted) {
  TestDev *t = make_dev(2);
  packet_type ip{.type = htons(ETH_P_IP), .func = record_stamp};
  dev_add_pack(&ip);
  struct Case {
    bool wanted;
    int prequeue;
    s64 given, seen;
  };
  const Case cases[] = {
      {false, 1, 0, 0}, {true, 1, 0, 1000}, {true, 0, 0, 1000}, {true, 1, 77, 77}, {true, 0, 77, 77},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "wanted " << c.wanted << " prequeue " << c.prequeue << " given " << c.given);
    if (c.wanted)
      net_enable_timestamp();
    netdev_tstamp_prequeue = c.prequeue;
    skbuff *skb = make_skb(&t->dev);
    skb->tstamp = c.given;
    stamp_seen = -1;
    EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
    EXPECT_EQ(stamp_seen, c.seen);
    if (c.wanted)
      net_disable_timestamp();
  }
  netdev_tstamp_prequeue = 1;
  __dev_remove_pack(&ip);
}

int exact_handler(skbuff **) { return RX_HANDLER_EXACT; }

int bucket_a, bucket_b;
int count_a(skbuff *skb, net_device *, packet_type *, net_device *) {
  bucket_a++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}
int count_b(skbuff *skb, net_device *, packet_type *, net_device *) {
  bucket_b++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

TEST_F(Frames, HandlersSharingABucketGetTheirOwnTypeAsTheyComeAndGo) {
  TestDev *t = make_dev(2);
  // 0x0800 and 0x1800 fall in the same bucket of the handler table.
  packet_type a{.type = htons(ETH_P_IP), .func = count_a}, b{.type = htons(0x1800), .func = count_b};
  struct Step {
    packet_type *add, *remove;
    u16 proto;
    int rc, got_a, got_b, dropped;
  };
  const Step steps[] = {
      {&a, nullptr, ETH_P_IP, NET_RX_SUCCESS, 1, 0, 0},
      {nullptr, nullptr, 0x1800, NET_RX_DROP, 1, 0, 1},  // the bucket's one handler is of another type
      {&b, nullptr, ETH_P_IP, NET_RX_SUCCESS, 2, 0, 1},
      {nullptr, nullptr, 0x1800, NET_RX_SUCCESS, 2, 1, 1},
      {nullptr, &a, ETH_P_IP, NET_RX_DROP, 2, 1, 2},
      {nullptr, nullptr, 0x1800, NET_RX_SUCCESS, 2, 2, 2},
      {nullptr, &b, 0x1800, NET_RX_DROP, 2, 2, 3},
      {&a, nullptr, ETH_P_IP, NET_RX_SUCCESS, 3, 2, 3},
      {nullptr, &a, ETH_P_IP, NET_RX_DROP, 3, 2, 4},  // a removed handler gets nothing more
  };
  bucket_a = bucket_b = 0;
  for (size_t i = 0; i < ARRAY_SIZE(steps); i++) {
    SCOPED_TRACE(i);
    const Step &st = steps[i];
    if (st.add)
      dev_add_pack(st.add);
    if (st.remove)
      __dev_remove_pack(st.remove);
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev, 60, htons(st.proto))), st.rc);
    EXPECT_EQ(bucket_a, st.got_a);
    EXPECT_EQ(bucket_b, st.got_b);
    EXPECT_EQ(atomic_read(&t->dev.rx_dropped), st.dropped);
  }
}

int passing_handler_calls;
int passing_handler(skbuff **) {
  passing_handler_calls++;
  return RX_HANDLER_PASS;
}
int count_and_stamp(skbuff *skb, net_device *, packet_type *, net_device *) {
  bucket_a++;
  stamp_seen = skb->tstamp;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// The five kinds of receive hook on one device, each added and removed as
// its owner does, and what each has seen: taps, the device's own handler,
// the receive handler, a stamp.
enum HookKind { TAP, DEV_TAP, DEV_HANDLER, RX_HANDLER, STAMPS };
constexpr HookKind hook_kinds[] = {TAP, DEV_TAP, DEV_HANDLER, RX_HANDLER, STAMPS};

struct ReceiveHooks {
  explicit ReceiveHooks(net_device *d)
      : dev(d),
        tap{.type = htons(ETH_P_ALL), .func = record_and_free},
        dev_tap{.type = htons(ETH_P_ALL), .dev = d, .func = record_and_free},
        dev_ip{.type = htons(ETH_P_IP), .dev = d, .func = count_b} {}
  // 0, or the receive handler's refused registration.
  int add(HookKind k) {
    switch (k) {
      case TAP: dev_add_pack(&tap); break;
      case DEV_TAP: dev_add_pack(&dev_tap); break;
      case DEV_HANDLER: dev_add_pack(&dev_ip); break;
      case RX_HANDLER: return netdev_rx_handler_register(dev, passing_handler, nullptr);
      case STAMPS: net_enable_timestamp(); break;
    }
    return 0;
  }
  void remove(HookKind k) {
    switch (k) {
      case TAP: __dev_remove_pack(&tap); break;
      case DEV_TAP: __dev_remove_pack(&dev_tap); break;
      case DEV_HANDLER: __dev_remove_pack(&dev_ip); break;
      case RX_HANDLER: netdev_rx_handler_unregister(dev); break;
      case STAMPS: net_disable_timestamp(); break;
    }
  }
  static long long seen_by(HookKind k) {
    switch (k) {
      case TAP:
      case DEV_TAP: return static_cast<long long>(seen.size());
      case DEV_HANDLER: return bucket_b;
      case RX_HANDLER: return passing_handler_calls;
      case STAMPS: return stamp_seen != 0;
    }
    return -1;
  }
  net_device *dev;
  packet_type tap, dev_tap, dev_ip;
};

// Every receive hook takes effect on the next packet of a device whose
// packets went straight to their handler before, and stops when removed.
TEST_F(Frames, ReceiveHooksAddedToADeviceWithoutThemApplyToItsNextPacket) {
  TestDev *t = make_dev(2);
  packet_type ip{.type = htons(ETH_P_IP), .func = count_and_stamp};
  dev_add_pack(&ip);
  ReceiveHooks hooks(&t->dev);
  for (HookKind k : hook_kinds) {
    SCOPED_TRACE(k);
    bucket_a = bucket_b = passing_handler_calls = 0;
    seen.clear();
    stamp_seen = 0;
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
    EXPECT_EQ(ReceiveHooks::seen_by(k), 0);
    rtnl_lock();
    ASSERT_EQ(hooks.add(k), 0);
    rtnl_unlock();
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
    EXPECT_EQ(ReceiveHooks::seen_by(k), 1);
    rtnl_lock();
    hooks.remove(k);
    rtnl_unlock();
    stamp_seen = 0;
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
    EXPECT_EQ(ReceiveHooks::seen_by(k), k == STAMPS ? 0 : 1) << "a removed hook sees nothing more";
    EXPECT_EQ(bucket_a, 3);
  }
  __dev_remove_pack(&ip);
}

#if defined(__x86_64__)
// Runs fn one instruction at a time (the processor's trap flag), with a
// receive softirq played after every instruction: on the board a softirq
// may come between any two steps of a registration that runs with bottom
// halves enabled.
volatile sig_atomic_t stepping;
long steps_played;
void (*softirq_play)();

void on_step(int, siginfo_t *, void *ctx) {
  auto *uc = static_cast<ucontext_t *>(ctx);
  if (!stepping) {
    uc->uc_mcontext.gregs[REG_EFL] &= ~0x100LL;  // the trap flag
    return;
  }
  steps_played++;
  softirq_play();
}

template <typename F>
void with_softirq_between_steps(F fn, void (*play)()) {
  struct sigaction sa {}, old {};
  sa.sa_sigaction = on_step;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &sa, &old), 0);
  softirq_play = play;
  stepping = 1;
  __asm__ __volatile__("pushfq; orq $0x100, (%%rsp); popfq" ::: "memory", "cc");
  fn();
  stepping = 0;
  __asm__ __volatile__("nop; nop" ::: "memory");  // the next trap takes the flag off
  sigaction(SIGTRAP, &old, nullptr);
}

TestDev *stepped_dev;
void receive_one() { (void)netif_receive_skb(make_skb(&stepped_dev->dev)); }

// A hook registered while frames keep arriving sees every frame received
// after its registration returned, whichever instruction of the
// registration the last earlier frame came after.
TEST_F(Frames, ReceiveHooksRegisteredWhileFramesArriveSeeTheNextFrame) {
  TestDev *t = make_dev(2);
  stepped_dev = t;
  packet_type ip{.type = htons(ETH_P_IP), .func = count_and_stamp};
  dev_add_pack(&ip);
  ReceiveHooks hooks(&t->dev);
  for (HookKind k : hook_kinds) {
    SCOPED_TRACE(k);
    receive_one();  // the device is the known plain one
    rtnl_lock();
    steps_played = 0;
    with_softirq_between_steps(
        [&] { (void)hooks.add(k); },
        receive_one);
    rtnl_unlock();
    EXPECT_GT(steps_played, 3);
    EXPECT_EQ(t->dev.rx_handler != nullptr, k == RX_HANDLER);
    bucket_b = passing_handler_calls = 0;
    seen.clear();
    stamp_seen = 0;
    receive_one();
    EXPECT_EQ(ReceiveHooks::seen_by(k), 1) << "the first frame after the registration";
    rtnl_lock();
    hooks.remove(k);
    rtnl_unlock();
  }
  __dev_remove_pack(&ip);
}
#endif

// A handler of a tag type, alone in its bucket, never gets a tagged frame
// whole: the tag comes off first and the inner type's handler gets it.
TEST_F(Frames, TaggedFramesReachTheInnerTypeEvenWithATagTypeHandlerAlone) {
  TestDev *t = make_dev(2);
  for (u16 tag_type : {ETH_P_8021Q, ETH_P_8021AD}) {
    SCOPED_TRACE(tag_type);
    // The payload bytes 0x5a make the tag's inner type 0x5a5a.
    packet_type tag{.type = htons(tag_type), .func = count_a}, inner{.type = htons(0x5a5a), .func = count_b};
    dev_add_pack(&tag);
    dev_add_pack(&inner);
    bucket_a = bucket_b = 0;
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev, 60, htons(tag_type))), NET_RX_SUCCESS);
    EXPECT_EQ(bucket_a, 0);
    EXPECT_EQ(bucket_b, 1);
    __dev_remove_pack(&tag);
    __dev_remove_pack(&inner);
  }
}

TEST_F(Frames, NoHandlerCountsDroppedAndAnExactHandlerCountsNoHandler) {
  TestDev *t = make_dev(2);
  EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_DROP);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  // A tap is the last match then: it gets the packet itself, nothing drops.
  packet_type tap{.type = htons(ETH_P_ALL), .func = record_and_free};
  dev_add_pack(&tap);
  EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].users, 1);
  __dev_remove_pack(&tap);
  seen.clear();

  packet_type ip{.type = htons(ETH_P_IP), .func = record_and_free};
  dev_add_pack(&ip);
  rtnl_lock();
  ASSERT_EQ(netdev_rx_handler_register(&t->dev, exact_handler, nullptr), 0);
  rtnl_unlock();
  EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_DROP);
  EXPECT_EQ(atomic_read(&t->dev.rx_nohandler), 1);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  EXPECT_TRUE(seen.empty());  // the global handler is skipped
  rtnl_lock();
  netdev_rx_handler_unregister(&t->dev);
  rtnl_unlock();
  __dev_remove_pack(&ip);
}

TEST_F(Frames, FullWeightPollsGoBackOnTheListAndTheBudgetSqueezesTheRun) {
  TestDev *t = make_dev(2);
  // One context alone is taken off the list without the move to a local one.
  for (unsigned int contexts : {1u, 4u, 5u}) {
    SCOPED_TRACE(contexts);
    std::vector<PollCtx> ctx(contexts);
    for (PollCtx &c : ctx) {
      netif_napi_add(&t->dev, &c.napi, test_poll, 64);
      napi_enable(&c.napi);
      napi_schedule(&c.napi);
    }
    softnet.time_squeeze = 0;
    irq_stat.__softirq_pending = 0;
    net_rx_action(nullptr);
    for (PollCtx &c : ctx)
      EXPECT_EQ(c.polls, 1);
    // Five full polls use 320 of the 300 packets.
    EXPECT_EQ(softnet.time_squeeze, contexts == 5 ? 1u : 0u);
    EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_RX_SOFTIRQ));
    unsigned int queued = 0;
    napi_struct *n;
    list_for_each_entry(n, &softnet.poll_list, poll_list) EXPECT_EQ(n, &ctx[queued++].napi);
    EXPECT_EQ(queued, contexts) << "still scheduled, polled again in the same order";
    for (PollCtx &c : ctx) {
      list_del_init(&c.napi.poll_list);
      netif_napi_del(&c.napi);
    }
  }
}

TEST_F(Frames, AScheduleWhileScheduledIsMissedAndCompletionQueuesTheContextAgain) {
  TestDev *t = make_dev(2);
  PollCtx c;
  host::reset_printk();
  netif_napi_add(&t->dev, &c.napi, test_poll, 128);
  EXPECT_NE(strstr(host::printk_messages.text, "netif_napi_add() called with weight 128 on device t2"), nullptr);
  EXPECT_EQ(c.napi.weight, 128);
  EXPECT_FALSE(napi_schedule_prep(&c.napi)) << "a new context is disabled";
  const unsigned long disabled = c.napi.state;
  EXPECT_FALSE(napi_complete(&c.napi)) << "netpoll owns a disabled context";
  EXPECT_EQ(c.napi.state, disabled);
  // The drivers' inline completion decides as the out-of-line one.
  using completion = bool (*)(napi_struct *);
  const completion completions[] = {[](napi_struct *n) { return napi_complete_done(n, 3); }, napi_complete};
  for (completion complete : completions) {
    napi_enable(&c.napi);
    EXPECT_TRUE(napi_schedule_prep(&c.napi));
    EXPECT_FALSE(napi_schedule_prep(&c.napi));
    EXPECT_TRUE(test_bit(NAPI_STATE_MISSED, &c.napi.state));
    EXPECT_FALSE(complete(&c.napi));
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &c.napi.state));
    EXPECT_FALSE(test_bit(NAPI_STATE_MISSED, &c.napi.state));
    EXPECT_EQ(softnet.poll_list.next, &c.napi.poll_list);
    EXPECT_TRUE(complete(&c.napi));
    EXPECT_TRUE(list_empty(&softnet.poll_list));
    EXPECT_EQ(c.napi.state, 1ul << NAPI_STATE_HASHED);
  }
  netif_napi_del(&c.napi);
}

}  // namespace
}  // namespace zavik
