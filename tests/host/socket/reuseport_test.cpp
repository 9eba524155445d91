// SO_REUSEPORT groups: growth past the first array, the hash-scaled choice,
// a selection program's choice and its out-of-range answer, detaching, and
// every group and program freed after the grace period.
#include <gtest/gtest.h>

#include <vector>

#include <host/alloc.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <zavik/bpf.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/skbuff.h>

#include "socket_support.h"

namespace zavik {
namespace {

// Only the group pointer of these sockets is used.
sock members[300];

class Reuseport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override { live_ = host::kmalloc_live(); }
  void TearDown() override {
    for (sock &sk : members)
      reuseport_detach_sock(&sk);
    host::flush_deferred_frees();
    EXPECT_EQ(host::kmalloc_live(), live_) << "a group or program was not freed";
  }
  // A group of n members, members[0] first.
  static sock_reuseport *group(unsigned int n) {
    EXPECT_EQ(reuseport_alloc(&members[0]), 0);
    for (unsigned int i = 1; i < n; i++)
      EXPECT_EQ(reuseport_add_sock(&members[i], &members[0]), 0);
    return members[0].reuseport_cb;
  }
  // A classic program returning k.
  static bpf_prog *returns(u32 k) {
    sock_filter insn = {0x06, 0, 0, k};  // ret #k
    sock_fprog_kern fprog = {1, &insn};
    bpf_prog *prog = nullptr;
    EXPECT_EQ(bpf_prog_create(&prog, &fprog), 0);
    return prog;
  }

  long live_ = 0;
};

TEST_F(Reuseport, GroupDoublesOnThe129thMember) {
  sock_reuseport *first = group(128);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->max_socks, 128);
  EXPECT_EQ(first->num_socks, 128);
  EXPECT_EQ(reuseport_alloc(&members[0]), 0) << "a member keeps its group";
  EXPECT_EQ(members[0].reuseport_cb, first);

  ASSERT_EQ(reuseport_add_sock(&members[128], &members[5]), 0);
  sock_reuseport *grown = members[0].reuseport_cb;
  EXPECT_EQ(grown->max_socks, 256);
  EXPECT_EQ(grown->num_socks, 129);
  for (int i = 0; i <= 128; i++) {
    ASSERT_EQ(members[i].reuseport_cb, grown) << i;
    ASSERT_EQ(grown->socks[i], &members[i]) << i;
  }
}

TEST_F(Reuseport, HashScaledChoiceAndDetach) {
  sock_reuseport *reuse = group(4);
  EXPECT_EQ(reuseport_select_sock(&members[1], 0x80000000u, nullptr, 0), &members[2]);
  EXPECT_EQ(reuseport_select_sock(&members[1], 0, nullptr, 0), &members[0]);
  EXPECT_EQ(reuseport_select_sock(&members[1], 0xffffffffu, nullptr, 0), &members[3]);
  // The last member takes the detached one's slot.
  reuseport_detach_sock(&members[1]);
  EXPECT_EQ(members[1].reuseport_cb, nullptr);
  EXPECT_EQ(reuse->num_socks, 3);
  EXPECT_EQ(reuse->socks[1], &members[3]);
  EXPECT_EQ(reuseport_select_sock(&members[1], 0, nullptr, 0), nullptr) << "no longer a member";
}

TEST_F(Reuseport, AMemberOfAnotherGroupIsBusy) {
  group(2);
  ASSERT_EQ(reuseport_alloc(&members[10]), 0);
  ASSERT_EQ(reuseport_add_sock(&members[11], &members[10]), 0);
  EXPECT_EQ(reuseport_add_sock(&members[10], &members[0]), -EBUSY);
  // A group of one is left for the new one and freed.
  ASSERT_EQ(reuseport_alloc(&members[20]), 0);
  ASSERT_EQ(reuseport_add_sock(&members[20], &members[0]), 0);
  EXPECT_EQ(members[20].reuseport_cb, members[0].reuseport_cb);
  EXPECT_EQ(members[0].reuseport_cb->num_socks, 3);
}

TEST_F(Reuseport, ProgramChoosesOrDefersToTheLookup) {
  group(4);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 40);
  EXPECT_EQ(reuseport_attach_prog(&members[0], returns(1)), nullptr);
  EXPECT_EQ(reuseport_select_sock(&members[3], 0, skb, 8), &members[1]);
  EXPECT_EQ(skb->len, 40u) << "the data is moved back";
  EXPECT_EQ(reuseport_select_sock(&members[3], 0, nullptr, 0), &members[0]) << "no packet: the hash";
  bpf_prog *old = reuseport_attach_prog(&members[0], returns(7));
  ASSERT_NE(old, nullptr);
  bpf_prog_destroy(old);
  EXPECT_EQ(reuseport_select_sock(&members[3], 0, skb, 8), nullptr) << "7 names no member of 4";
  EXPECT_EQ(reuseport_select_sock(&members[3], 0, skb, 41), nullptr) << "a header beyond the packet";
  kfree_skb(skb);
  // The last member's detach frees the group with its program (TearDown).
}

}  // namespace
}  // namespace zavik
