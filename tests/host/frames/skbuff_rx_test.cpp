// Receive buffers: fragments up to a page with their headroom, paged
// buffers, the header cache of a poll, and page ranges that grow the last
// fragment.
#include <gtest/gtest.h>

#include <net/dev_core.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

TEST_F(Frames, ReceiveBuffersComeFromFragmentsUpToOnePageAndKeepTheirHeadroom) {
  TestDev *t = make_dev(2);
  struct Case {
    unsigned int len;
    gfp_t gfp;
    bool frag;
  };
  // 3840 on the target: with 64 bytes of headroom it fills the page less its
  // shared record (the host's record is larger).
  const unsigned int fits = static_cast<unsigned int>(PAGE_SIZE) - SKB_SHINFO_SIZE - 64;
  const Case cases[] = {
      {fits, GFP_ATOMIC, true},
      {fits + 1, GFP_ATOMIC, false},  // one byte more needs an allocation of its own
      {100, GFP_KERNEL, false},    // a caller that may sleep
      {100, GFP_ATOMIC | __GFP_DMA, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    skbuff *skb = __netdev_alloc_skb(&t->dev, c.len, c.gfp);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->head_frag, c.frag);
    EXPECT_EQ(skb_headroom(skb), 64u);
    EXPECT_GE(skb_tailroom(skb), static_cast<int>(c.len));
    EXPECT_EQ(skb->dev, &t->dev);
    memset(skb_put(skb, c.len), 0xab, c.len);
    kfree_skb(skb);
  }
  skbuff *a = __netdev_alloc_skb_ip_align(&t->dev, 100, GFP_ATOMIC);
  EXPECT_EQ(skb_headroom(a), 66u);
  t->dev.priv_flags |= IFF_NO_IP_ALIGN;
  skbuff *b = __netdev_alloc_skb_ip_align(&t->dev, 100, GFP_ATOMIC);
  EXPECT_EQ(skb_headroom(b), 64u);
  napi_struct napi{};
  napi.dev = &t->dev;
  skbuff *n = __napi_alloc_skb(&napi, 100, GFP_ATOMIC);
  EXPECT_EQ(skb_headroom(n), 66u);
  EXPECT_TRUE(n->head_frag);
  EXPECT_EQ(n->dev, &t->dev);
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(n);
}

TEST_F(Frames, PagedBuffersHoldSeventeenPagesAndNoMore) {
  int err = 0;
  skbuff *skb = alloc_skb_with_frags(128, 17 * 4096, 0, &err, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
  for (int i = 0; i < 17; i++)
    EXPECT_EQ(skb_shinfo(skb)->frags[i].size, 4096u) << i;
  kfree_skb(skb);
  EXPECT_EQ(alloc_skb_with_frags(128, 17 * 4096 + 1, 0, &err, GFP_KERNEL), nullptr);
  EXPECT_EQ(err, -EMSGSIZE);
  // Higher orders where enough pages remain: 16 KiB blocks, then single pages.
  skb = alloc_skb_with_frags(128, 9 * 4096 + 100, 2, &err, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  ASSERT_EQ(skb_shinfo(skb)->nr_frags, 3);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 16384u);
  EXPECT_EQ(skb_shinfo(skb)->frags[1].size, 16384u);
  EXPECT_EQ(skb_shinfo(skb)->frags[2].size, 4096u + 100);
  kfree_skb(skb);
}

TEST_F(Frames, PollFreesParkHeadersAndTheSixtyFourthReturnsThemAll) {
  TestDev *t = make_dev(2);
  __kfree_skb_flush();
  for (int i = 0; i < 63; i++)
    napi_consume_skb(make_skb(&t->dev), 64);
  EXPECT_EQ(napi_skb_cache_count(), 63u);
  // Not parked: a buffer someone else still holds, a fast clone, a call
  // outside a poll.
  skbuff *held = make_skb(&t->dev);
  atomic_inc(&held->users);
  napi_consume_skb(held, 64);
  skbuff *fc = alloc_skb_fclone(100, GFP_ATOMIC);
  napi_consume_skb(fc, 64);
  napi_consume_skb(make_skb(&t->dev), 0);
  EXPECT_EQ(napi_skb_cache_count(), 63u);
  napi_consume_skb(held, 64);
  EXPECT_EQ(napi_skb_cache_count(), 0u) << "the 64th header sent the cache back in one call";
  // The receive softirq returns what is parked when it ends.
  napi_consume_skb(make_skb(&t->dev), 64);
  EXPECT_EQ(napi_skb_cache_count(), 1u);
  net_rx_action(nullptr);
  EXPECT_EQ(napi_skb_cache_count(), 0u);
}

TEST_F(Frames, PageRangesAdjacentToTheLastFragmentGrowIt) {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  page *p = alloc_page(GFP_KERNEL);
  page *q = alloc_page(GFP_KERNEL);
  ASSERT_EQ(skb_append_pagefrags(skb, p, 0, 100), 0);
  EXPECT_EQ(page_count(p), 2);
  ASSERT_EQ(skb_append_pagefrags(skb, p, 100, 50), 0);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 150u);
  EXPECT_EQ(page_count(p), 2) << "growing takes no page reference";
  ASSERT_EQ(skb_append_pagefrags(skb, p, 200, 10), 0);  // a gap: a new fragment
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
  for (int i = 2; i < 17; i++)
    ASSERT_EQ(skb_append_pagefrags(skb, q, i * 8, 4), 0);
  EXPECT_EQ(skb_append_pagefrags(skb, q, 0, 4), -EMSGSIZE);
  kfree_skb(skb);
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(page_count(q), 1);
  put_page(p);
  put_page(q);
}

}  // namespace
}  // namespace zavik
