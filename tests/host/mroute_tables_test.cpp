// The code both multicast routers' tables share, run on each family's own
// table and entry records: interface removal, thresholds, the unresolved
// queue's search, expiry and flush, and the resumable walk of dumps.
#include <gtest/gtest.h>
#include <host/timer.h>
#include <net/mroute.h>
#include <net/mroute6.h>

namespace zavik {
namespace {

net_device *fake_dev(int i) { return reinterpret_cast<net_device *>(0x1000 + 0x100 * i); }

// One family's table and entry types, and how an entry's key is written.
struct ipv4_family {
  using table = mr_table;
  using cache = mfc_cache;
  static void key(cache *c, int n) {
    c->mfc_origin = 0x0a000000u + static_cast<u32>(n);
    c->mfc_mcastgrp = 0xef000000u + static_cast<u32>(n);
  }
};
struct ipv6_family {
  using table = mr6_table;
  using cache = mfc6_cache;
  static void key(cache *c, int n) {
    c->mfc_origin = {};
    c->mfc_mcastgrp = {};
    c->mfc_origin.s6_addr[15] = static_cast<u8>(n);
    c->mfc_mcastgrp.s6_addr[0] = 0xff;
    c->mfc_mcastgrp.s6_addr[15] = static_cast<u8>(n);
  }
};

template <typename F>
class MrouteTable : public ::testing::Test {
 protected:
  using table = typename F::table;
  using cache = typename F::cache;

  void SetUp() override {
    jiffies = 100000;
    INIT_LIST_HEAD(&mrt.mfc_unres_queue);
    setup_timer(&mrt.ipmr_expire_timer, nullptr, 0);
  }

  // Unresolved entry n, expiring at the given tick, queued newest first.
  cache *park(int n, unsigned long expires) {
    cache &c = entries[n];
    F::key(&c, n);
    c.mfc_parent = MFC_PARENT_NONE;
    c.mfc_un.unres.expires = expires;
    list_add(&c.list, &mrt.mfc_unres_queue);
    atomic_inc(&mrt.cache_resolve_queue_len);
    return &c;
  }

  table mrt{};
  cache entries[8]{};
};

using Families = ::testing::Types<ipv4_family, ipv6_family>;
TYPED_TEST_SUITE(MrouteTable, Families);

TYPED_TEST(MrouteTable, RemovingAnInterfaceLowersMaxvifPastTheFreeSlotsBelowIt) {
  auto &mrt = this->mrt;
  for (int i : {0, 2, 5})
    mrt.vif_table[i].dev = fake_dev(i);
  mrt.maxvif = 6;
  EXPECT_EQ(mr_find_vif(&mrt, fake_dev(2)), 2);
  EXPECT_EQ(mr_find_vif(&mrt, fake_dev(3)), -1);

  // Free, negative, at maxvif and far past it: nothing is taken.
  for (int vifi : {1, -1, 6, MAXVIFS, 1 << 20})
    EXPECT_EQ(mr_vif_take(&mrt, vifi), nullptr) << vifi;
  EXPECT_EQ(mrt.maxvif, 6);

  EXPECT_EQ(mr_vif_take(&mrt, 2), fake_dev(2));  // not the highest: maxvif stays
  EXPECT_EQ(mrt.maxvif, 6);
  EXPECT_EQ(mr_vif_take(&mrt, 5), fake_dev(5));  // slots 4..1 are free now
  EXPECT_EQ(mrt.maxvif, 1);
  EXPECT_EQ(mr_find_vif(&mrt, fake_dev(5)), -1);
  EXPECT_EQ(mr_vif_take(&mrt, 0), fake_dev(0));
  EXPECT_EQ(mrt.maxvif, 0);
}

TYPED_TEST(MrouteTable, ThresholdsCoverOnlyExistingInterfacesWithARealThreshold) {
  auto &mrt = this->mrt;
  for (int i : {0, 1, 3, 4})
    mrt.vif_table[i].dev = fake_dev(i);
  mrt.maxvif = 5;
  u8 ttls[MAXVIFS];
  memset(ttls, 7, sizeof(ttls));
  ttls[0] = 0;    // 0: not on this interface
  ttls[4] = 255;  // nor 255
  mfc_state un{};
  mr_update_thresholds(&mrt, &un, ttls);
  // 2 has no interface and 5 lies past maxvif.
  const u8 want[6] = {255, 7, 255, 7, 255, 255};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(un.res.ttls[i], want[i]) << i;
  EXPECT_EQ(un.res.minvif, 1);
  EXPECT_EQ(un.res.maxvif, 4);
  EXPECT_EQ(un.res.lastuse, jiffies);
}

TYPED_TEST(MrouteTable, ExpiryDestroysOnlyDueEntriesAndRearmsForTheNearestOther) {
  using cache = typename TestFixture::cache;
  auto &mrt = this->mrt;
  cache *due = this->park(0, jiffies - 1);
  this->park(1, jiffies + 300);
  this->park(2, jiffies + 100);
  int destroyed = 0;
  mr_unres_expire<cache>(&mrt, [&](cache *c) {
    EXPECT_EQ(c, due);
    destroyed++;
  });
  EXPECT_EQ(destroyed, 1);
  ASSERT_TRUE(host::timer_pending(&mrt.ipmr_expire_timer));
  EXPECT_EQ(mrt.ipmr_expire_timer.expires, static_cast<u32>(jiffies + 100));

  // Once both are due the queue is empty and the timer is not armed again.
  jiffies = jiffies + 300;
  del_timer(&mrt.ipmr_expire_timer);
  mr_unres_expire<cache>(&mrt, [&](cache *) { destroyed++; });
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(list_empty(&mrt.mfc_unres_queue));
  EXPECT_FALSE(host::timer_pending(&mrt.ipmr_expire_timer));
}

TYPED_TEST(MrouteTable, TakingAnUnresolvedEntryUnlinksItAndTheLastStopsTheTimer) {
  using cache = typename TestFixture::cache;
  auto &mrt = this->mrt;
  cache *a = this->park(0, jiffies + 10), *b = this->park(1, jiffies + 20);
  mod_timer(&mrt.ipmr_expire_timer, jiffies + 10);
  cache other{};
  TypeParam::key(&other, 5);
  EXPECT_EQ(mr_unres_find<cache>(&mrt, other.mfc_origin, other.mfc_mcastgrp), nullptr);
  // Origin of one entry with the group of the other is no entry either.
  EXPECT_EQ(mr_unres_find<cache>(&mrt, a->mfc_origin, b->mfc_mcastgrp), nullptr);
  EXPECT_EQ(mr_unres_find<cache>(&mrt, b->mfc_origin, b->mfc_mcastgrp), b);

  EXPECT_EQ(mr_unres_take<cache>(&mrt, a->mfc_origin, a->mfc_mcastgrp), a);
  EXPECT_EQ(atomic_read(&mrt.cache_resolve_queue_len), 1);
  EXPECT_TRUE(host::timer_pending(&mrt.ipmr_expire_timer));
  EXPECT_EQ(mr_unres_take<cache>(&mrt, a->mfc_origin, a->mfc_mcastgrp), nullptr);
  EXPECT_EQ(mr_unres_take<cache>(&mrt, b->mfc_origin, b->mfc_mcastgrp), b);
  EXPECT_EQ(atomic_read(&mrt.cache_resolve_queue_len), 0);
  EXPECT_FALSE(host::timer_pending(&mrt.ipmr_expire_timer));
}

TYPED_TEST(MrouteTable, FlushHandsOverEveryUnresolvedEntryUnlinked) {
  using cache = typename TestFixture::cache;
  auto &mrt = this->mrt;
  for (int n = 0; n < 3; n++)
    this->park(n, jiffies + 1000);
  int seen = 0;
  mr_unres_flush<cache>(&mrt, [&](cache *c) {
    EXPECT_EQ(c, &this->entries[2 - seen]);  // newest first
    seen++;
  });
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(list_empty(&mrt.mfc_unres_queue));
}

TYPED_TEST(MrouteTable, DumpWalkResumesAtTheEntryThatDidNotFit) {
  using cache = typename TestFixture::cache;
  for (int n = 0; n < 5; n++)
    this->park(n, jiffies + 1000);  // the walk sees 4, 3, 2, 1, 0
  int filled[8], nfilled = 0, room = 2;
  auto fill = [&](cache *c) {
    if (room-- == 0)
      return -EMSGSIZE;
    filled[nfilled++] = static_cast<int>(c - this->entries);
    return 0;
  };
  long e = 0;
  EXPECT_FALSE(mr_walk_from<cache>(&this->mrt.mfc_unres_queue, 0, &e, fill));
  EXPECT_EQ(e, 2);
  // The next message starts over the list, skips what was sent and ends it.
  long s_e = e;
  e = 0;
  room = 8;
  EXPECT_TRUE(mr_walk_from<cache>(&this->mrt.mfc_unres_queue, s_e, &e, fill));
  EXPECT_EQ(e, 5);
  ASSERT_EQ(nfilled, 5);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(filled[i], 4 - i);
}

}  // namespace
}  // namespace zavik
