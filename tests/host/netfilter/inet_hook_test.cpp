// The check that the IPv4 and IPv6 hook points share (nf_inet_hook,
// nf_inet_hook_run and nf_inet_local_out) over the real hook core: each
// family reads its own arrays, the hooks see the state the point gives, and
// the continuation runs exactly when the walk lets the packet on.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/services.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <zavik/errno.h>
#include <zavik/skbuff.h>

using namespace zavik;

namespace {

// What the hook saw, and how often the continuation ran.
nf_hook_state seen;
int hook_runs, okfn_runs;
unsigned int hook_verdict;

unsigned int record_hook(void *, skbuff *, const nf_hook_state *st) {
  seen = *st;
  hook_runs++;
  return hook_verdict;
}
int continuation(net *, sock *, skbuff *) {
  okfn_runs++;
  return 7;  // a result of its own, so the caller's return is seen to be okfn's
}

// The family as a value, for tables; the runners take it at compile time.
int run_hook(u8 pf, bool then_okfn, unsigned int point, skbuff *skb, net_device *in, net_device *out, sock *sk) {
  if (pf == NFPROTO_IPV4)
    return then_okfn ? nf_inet_hook<NFPROTO_IPV4>(point, &init_net, sk, skb, in, out, continuation)
                     : nf_inet_hook_run<NFPROTO_IPV4>(point, &init_net, sk, skb, in, out, continuation);
  return then_okfn ? nf_inet_hook<NFPROTO_IPV6>(point, &init_net, sk, skb, in, out, continuation)
                   : nf_inet_hook_run<NFPROTO_IPV6>(point, &init_net, sk, skb, in, out, continuation);
}

class InetHook : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override { hook_runs = okfn_runs = 0; }
  void TearDown() override { host::rcu_grace_period(); }
  net_device in{}, out{};
  long sock_stand_in = 0;  // only passed along: neither the runner nor the core reads it
  sock *sk = reinterpret_cast<sock *>(&sock_stand_in);
};

TEST_F(InetHook, EachFamilyRunsOnlyItsOwnHooksWithThePointsState) {
  for (u8 pf : {NFPROTO_IPV4, NFPROTO_IPV6}) {
    const u8 other = pf == NFPROTO_IPV4 ? NFPROTO_IPV6 : NFPROTO_IPV4;
    for (unsigned int point = 0; point < NF_INET_NUMHOOKS; point++) {
      SCOPED_TRACE(::testing::Message() << "family " << int(pf) << " point " << point);
      // The other family's hook at the same point, and this family's at the
      // next point, are not this point's.
      nf_hook_ops foreign = {.hook_fn = record_hook, .family = other, .hook_point = point};
      nf_hook_ops neighbour = {.hook_fn = record_hook, .family = pf, .hook_point = (point + 1) % NF_INET_NUMHOOKS};
      ASSERT_EQ(nf_register_net_hook(&init_net, &foreign), 0);
      ASSERT_EQ(nf_register_net_hook(&init_net, &neighbour), 0);
      skbuff *skb = alloc_skb(64, GFP_KERNEL);
      hook_runs = okfn_runs = 0;
      hook_verdict = NF_ACCEPT;
      EXPECT_EQ(run_hook(pf, true, point, skb, &in, &out, sk), 7);
      EXPECT_EQ(run_hook(pf, false, point, skb, &in, &out, sk), 1);
      EXPECT_EQ(hook_runs, 0);
      EXPECT_EQ(okfn_runs, 1);

      nf_hook_ops own = {.hook_fn = record_hook, .family = pf, .hook_point = point};
      ASSERT_EQ(nf_register_net_hook(&init_net, &own), 0);
      seen = {};
      EXPECT_EQ(run_hook(pf, true, point, skb, &in, &out, sk), 7);
      EXPECT_EQ(hook_runs, 1);
      EXPECT_EQ(okfn_runs, 2);
      EXPECT_EQ(seen.hook_point, point);
      EXPECT_EQ(seen.family, pf);
      EXPECT_EQ(seen.in, &in);
      EXPECT_EQ(seen.out, &out);
      EXPECT_EQ(seen.sk, sk);
      EXPECT_EQ(seen.net_, &init_net);
      EXPECT_EQ(seen.okfn, continuation);
      // The run form leaves the continuation to its caller.
      EXPECT_EQ(run_hook(pf, false, point, skb, &in, &out, sk), 1);
      EXPECT_EQ(hook_runs, 2);
      EXPECT_EQ(okfn_runs, 2);

      for (nf_hook_ops *r : {&own, &foreign, &neighbour})
        nf_unregister_net_hook(&init_net, r);
      kfree_skb(skb);
    }
  }
}

// The local-out form reads the route's device only once a hook is there: a
// packet without a route passes a point without hooks.
TEST_F(InetHook, LocalOutGivesTheRoutesDeviceAndReadsNoRouteWithoutHooks) {
  for (u8 pf : {NFPROTO_IPV4, NFPROTO_IPV6}) {
    SCOPED_TRACE(::testing::Message() << "family " << int(pf));
    auto local_out = [pf](skbuff *skb, sock *s) {
      return pf == NFPROTO_IPV4 ? nf_inet_local_out<NFPROTO_IPV4>(&init_net, s, skb, continuation)
                                : nf_inet_local_out<NFPROTO_IPV6>(&init_net, s, skb, continuation);
    };
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    hook_verdict = NF_ACCEPT;
    EXPECT_EQ(local_out(skb, sk), 1);
    EXPECT_EQ(hook_runs, 0);

    nf_hook_ops own = {.hook_fn = record_hook, .family = pf, .hook_point = NF_INET_LOCAL_OUT};
    ASSERT_EQ(nf_register_net_hook(&init_net, &own), 0);
    dst_entry route{};
    route.dev = &out;
    skb->refdst = reinterpret_cast<unsigned long>(&route);
    seen = {};
    EXPECT_EQ(local_out(skb, sk), 1);
    EXPECT_EQ(hook_runs, 1);
    EXPECT_EQ(okfn_runs, 0);
    EXPECT_EQ(seen.hook_point, NF_INET_LOCAL_OUT);
    EXPECT_EQ(seen.family, pf);
    EXPECT_EQ(seen.in, nullptr);
    EXPECT_EQ(seen.out, &out);
    EXPECT_EQ(seen.sk, sk);
    EXPECT_EQ(seen.okfn, continuation);
    nf_unregister_net_hook(&init_net, &own);
    skb->refdst = 0;  // the route is the test's
    kfree_skb(skb);
    hook_runs = 0;
  }
}

TEST_F(InetHook, AVerdictOtherThanAcceptIsReturnedWithoutTheContinuation) {
  struct Case {
    unsigned int verdict;
    int result;
    bool freed;  // by the walk: the caller no longer owns the packet
  } cases[] = {
      {NF_DROP, -EPERM, true},
      {NF_DROP_ERR(-ENETUNREACH), -ENETUNREACH, true},
      {NF_STOLEN, 0, false},
      {NF_STOP, 0, false},
  };
  for (u8 pf : {NFPROTO_IPV4, NFPROTO_IPV6}) {
    for (bool then_okfn : {true, false}) {
      for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "family " << int(pf) << " verdict " << c.verdict);
        nf_hook_ops own = {.hook_fn = record_hook, .family = pf, .hook_point = NF_INET_FORWARD};
        ASSERT_EQ(nf_register_net_hook(&init_net, &own), 0);
        hook_verdict = c.verdict;
        okfn_runs = 0;
        long before = host::kmalloc_live();
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        EXPECT_EQ(run_hook(pf, then_okfn, NF_INET_FORWARD, skb, &in, &out, sk), c.result);
        EXPECT_EQ(okfn_runs, 0);
        if (!c.freed)
          kfree_skb(skb);
        EXPECT_EQ(host::kmalloc_live(), before);
        nf_unregister_net_hook(&init_net, &own);
      }
    }
  }
}

}  // namespace
