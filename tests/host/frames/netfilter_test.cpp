// The packet-filter hook points: their order, their size limit, verdicts,
// and the registration rules with their rollback.
#include <gtest/gtest.h>

#include <vector>

#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <zavik/errno.h>
#include <zavik/skbuff.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

std::vector<int> ran_hooks;
unsigned int record_hook(void *priv, skbuff *, const nf_hook_state *) {
  ran_hooks.push_back(static_cast<int>(reinterpret_cast<intptr_t>(priv)));
  return NF_ACCEPT;
}
unsigned int verdict_hook(void *priv, skbuff *, const nf_hook_state *) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(priv));
}

int run_point(net *n, u8 pf, unsigned int point, skbuff *skb) {
  nf_hook_entries *e = pf == NFPROTO_IPV4 ? n->nf_hooks_ipv4[point] : n->nf_hooks_ipv6[point];
  if (!e)
    return 1;
  nf_hook_state st{.hook_point = point, .family = pf};
  return nf_hook_slow(skb, &st, e, 0);
}

class Hooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override { ran_hooks.clear(); }
  void TearDown() override { host::rcu_grace_period(); }
  static nf_hook_ops rec(int tag, int prio, u8 pf = NFPROTO_IPV4, unsigned int point = 0) {
    return {.hook_fn = record_hook, .priv = reinterpret_cast<void *>(static_cast<intptr_t>(tag)), .family = pf,
            .hook_point = point, .priority = prio};
  }
};

TEST_F(Hooks, EqualPrioritiesRunNewestFirstAndTheLastRemovalEmptiesThePoint) {
  nf_hook_ops a = rec(1, 10), b = rec(2, 0), c = rec(3, 10);
  for (auto *r : {&a, &b, &c})
    ASSERT_EQ(nf_register_net_hook(&init_net, r), 0);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  EXPECT_EQ(run_point(&init_net, NFPROTO_IPV4, 0, skb), 1);
  EXPECT_EQ(ran_hooks, (std::vector<int>{2, 3, 1}));
  for (auto *r : {&a, &b, &c})
    nf_unregister_net_hook(&init_net, r);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  // A second unregistration changes nothing.
  nf_unregister_net_hook(&init_net, &a);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  kfree_skb(skb);
}

TEST_F(Hooks, AThousandAndTwentyFifthHookIsTooBigUntilOneLeaves) {
  std::vector<nf_hook_ops> regs(1025);
  for (int i = 0; i < 1025; i++)
    regs[i] = rec(i, i, NFPROTO_IPV6, 3);
  for (int i = 0; i < 1024; i++)
    ASSERT_EQ(nf_register_net_hook(&init_net, &regs[i]), 0) << i;
  host::rcu_grace_period();
  EXPECT_EQ(nf_register_net_hook(&init_net, &regs[1024]), -E2BIG);
  nf_unregister_net_hook(&init_net, &regs[0]);
  EXPECT_EQ(nf_register_net_hook(&init_net, &regs[1024]), 0);
  for (int i = 1; i < 1025; i++)
    nf_unregister_net_hook(&init_net, &regs[i]);
  EXPECT_EQ(init_net.nf_hooks_ipv6[3], nullptr);
}

TEST_F(Hooks, VerdictsGiveTheWalkItsResult) {
  struct Case {
    unsigned int verdict;
    int result;
  } cases[] = {
      {NF_DROP, -EPERM},
      {NF_DROP_ERR(-113), -113},
      {NF_STOP, 0},
      {NF_STOLEN, 0},
      {NF_QUEUE | NF_VERDICT_FLAG_QUEUE_BYPASS, 1},
  };
  for (const Case &c : cases) {
    nf_hook_ops v = {.hook_fn = verdict_hook, .priv = reinterpret_cast<void *>(static_cast<uintptr_t>(c.verdict)),
                     .family = NFPROTO_IPV4, .hook_point = 2, .priority = 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &v), 0);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    int r = run_point(&init_net, NFPROTO_IPV4, 2, skb);
    EXPECT_EQ(r, c.result) << std::hex << c.verdict;
    if (r > 0 || (c.verdict & NF_VERDICT_MASK) == NF_STOP || (c.verdict & NF_VERDICT_MASK) == NF_STOLEN)
      kfree_skb(skb);  // not freed by the walk
    nf_unregister_net_hook(&init_net, &v);
  }
}

TEST_F(Hooks, RegistrationRulesAndRollback) {
  // Exclusive at one point only once; another point takes it.
  nf_hook_ops x1 = rec(1, 0, NFPROTO_IPV4, 1), x2 = rec(2, 0, NFPROTO_IPV4, 1), x3 = rec(3, 0, NFPROTO_IPV4, 4);
  x1.exclusive = x2.exclusive = x3.exclusive = true;
  EXPECT_EQ(nf_register_net_hook(&init_net, &x1), 0);
  EXPECT_EQ(nf_register_net_hook(&init_net, &x2), -EEXIST);
  EXPECT_EQ(nf_register_net_hook(&init_net, &x3), 0);
  nf_unregister_net_hook(&init_net, &x1);
  nf_unregister_net_hook(&init_net, &x3);
  // Invalid points and families.
  nf_hook_ops bad_point = rec(1, 0, NFPROTO_IPV4, 5), bad_family = rec(1, 0, 7, 0);
  nf_hook_ops netdev = rec(1, 0, NFPROTO_NETDEV, 1);
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad_point), -EINVAL);
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad_family), -EINVAL);
  EXPECT_EQ(nf_register_net_hook(&init_net, &netdev), -EINVAL);
  // A list whose third record fails leaves nothing behind.
  nf_hook_ops list[3] = {rec(1, 0, NFPROTO_IPV4, 0), rec(2, 0, NFPROTO_IPV6, 0), rec(3, 0, NFPROTO_IPV4, 9)};
  EXPECT_EQ(nf_register_net_hooks(&init_net, list, 3), -EINVAL);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  EXPECT_EQ(init_net.nf_hooks_ipv6[0], nullptr);
  // inet registers both families; an IPv6 refusal takes the IPv4 one back.
  nf_hook_ops v6 = rec(9, 0, NFPROTO_IPV6, 0);
  v6.exclusive = true;
  ASSERT_EQ(nf_register_net_hook(&init_net, &v6), 0);
  nf_hook_ops inet = rec(4, 0, NFPROTO_INET, 0);
  inet.exclusive = true;
  EXPECT_EQ(nf_register_net_hook(&init_net, &inet), -EEXIST);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  nf_unregister_net_hook(&init_net, &v6);
}

}  // namespace
}  // namespace zavik
