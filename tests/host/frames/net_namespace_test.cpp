// Per-namespace operations and their blocks, and the peer identifiers of
// the one namespace.
#include <gtest/gtest.h>

#include <net/net_namespace.h>
#include <zavik/err.h>
#include <zavik/idr.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

unsigned int pernet_id, failing_id;
int seen_init;
int init_sees_block(net *n) {
  auto *block = static_cast<u8 *>(net_generic_ptr(n, pernet_id));
  seen_init = block && block[0] == 0 && block[99] == 0;
  return 0;
}
int init_fails(net *) { return -EIO; }

TEST(Pernet, OperationsGetAZeroedBlockAboveTheReservedWordsAndAFailureGivesItBack) {
  start_once();
  pernet_operations ops = {.init = init_sees_block, .id = &pernet_id, .size = 100};
  ASSERT_EQ(register_pernet_subsys(&ops), 0);
  EXPECT_GE(pernet_id, MIN_PERNET_OPS_ID);
  EXPECT_EQ(seen_init, 1);
  EXPECT_NE(net_generic_ptr(&init_net, pernet_id), nullptr);

  pernet_operations bad = {.init = init_fails, .id = &failing_id, .size = 8};
  EXPECT_EQ(register_pernet_device(&bad), -EIO);
  EXPECT_EQ(failing_id, pernet_id + 1);
  EXPECT_EQ(net_generic_ptr(&init_net, failing_id), nullptr);
  // The failed identifier is free again.
  unsigned int again_id;
  pernet_operations again = {.id = &again_id, .size = 8};
  ASSERT_EQ(register_pernet_device(&again), 0);
  EXPECT_EQ(again_id, failing_id);
  unregister_pernet_device(&again);
  unregister_pernet_subsys(&ops);
  EXPECT_EQ(net_generic_ptr(&init_net, pernet_id), nullptr);
  host::rcu_grace_period();
}

TEST(Pernet, PeerIdentifiersNameTheOneNamespace) {
  start_once();
  EXPECT_EQ(peernet2id(&init_net, &init_net), -1);
  EXPECT_FALSE(peernet_has_id(&init_net, &init_net));
  int id = peernet2id_alloc(&init_net, &init_net);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(peernet2id_alloc(&init_net, &init_net), 0);
  EXPECT_TRUE(peernet_has_id(&init_net, &init_net));
  net *peer = get_net_ns_by_id(&init_net, 0);
  EXPECT_EQ(peer, &init_net);
  if (peer)
    put_net(peer);
  EXPECT_EQ(get_net_ns_by_id(&init_net, 1), nullptr);
  EXPECT_EQ(PTR_ERR(get_net_ns_by_fd(3)), -EINVAL);
  idr_remove(&init_net.netns_ids, 0);
}

}  // namespace
}  // namespace zavik
