// List LRUs and the shrink loop: counts, the walk's callback results, and
// how scan work is sized, capped and carried over between calls.
#include <gtest/gtest.h>
#include <string.h>

#include <host/alloc.h>
#include <host/printk.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/list_lru.h>
#include <zavik/shrinker.h>

namespace zavik {
namespace {

struct item {
  list_head lru;
  int id;
};

struct LruTest : ::testing::Test {
  list_lru lru{};
  item items[6];
  void SetUp() override {
    ASSERT_EQ(list_lru_init(&lru), 0);
    for (int i = 0; i < 6; i++) {
      items[i].id = i;
      INIT_LIST_HEAD(&items[i].lru);
    }
  }
  void TearDown() override { list_lru_destroy(&lru); }
  void add_all() {
    for (auto &it : items)
      ASSERT_TRUE(list_lru_add(&lru, &it.lru));
  }
  // Item ids in list order.
  std::string order() {
    std::string s;
    for (list_head *p = lru.node[0].lru.list.next; p != &lru.node[0].lru.list; p = p->next)
      s += static_cast<char>('0' + list_entry(p, item, lru)->id);
    return s;
  }
};

TEST_F(LruTest, AddAndDelKeepBothCountsAndRefuseRepeats) {
  add_all();
  EXPECT_FALSE(list_lru_add(&lru, &items[2].lru));
  EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 6u);
  EXPECT_EQ(list_lru_count_node(&lru, 0), 6u);
  EXPECT_TRUE(list_lru_del(&lru, &items[2].lru));
  EXPECT_FALSE(list_lru_del(&lru, &items[2].lru));
  EXPECT_TRUE(list_empty(&items[2].lru));
  EXPECT_EQ(list_lru_count(&lru), 5u);
  EXPECT_EQ(order(), "01345");
}

TEST_F(LruTest, InitFailureAndDestroyOfUninitialisedList) {
  list_lru other{};
  list_lru_destroy(&other);  // never initialised: nothing happens
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(list_lru_init(&other), -ENOMEM);
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(other.node, nullptr);
}

// Each item's fate, by id; a removal isolates through the list helpers.
struct script {
  walk_status fate[6];
  list_head moved;
  int calls;
};

walk_status scripted(list_head *p, list_lru_one *list, spinlock_t *, void *arg) {
  auto *s = static_cast<script *>(arg);
  s->calls++;
  walk_status st = s->fate[list_entry(p, item, lru)->id];
  if (st == WALK_REMOVED)
    list_lru_isolate_move(list, p, &s->moved);
  if (st == WALK_REMOVED_RETRY)
    list_lru_isolate(list, p);
  return st;
}

TEST_F(LruTest, WalkActsOnEachResult) {
  struct {
    walk_status fate[6];
    unsigned long budget;
    unsigned long isolated;
    int calls;
    const char *order;
    unsigned long list_count;
  } cases[] = {
      {{WALK_SKIP, WALK_REMOVED, WALK_ROTATE, WALK_SKIP, WALK_REMOVED, WALK_SKIP}, 100, 2, 7, "035", 4},
      // The rotated item comes round once more at the tail.
      {{WALK_ROTATE, WALK_ROTATE, WALK_SKIP, WALK_SKIP, WALK_SKIP, WALK_SKIP}, 3, 0, 3, "234501", 6},
      // Restarts begin at the head again; the budget still ends the walk.
      {{WALK_REMOVED_RETRY, WALK_REMOVED_RETRY, WALK_SKIP, WALK_SKIP, WALK_SKIP, WALK_SKIP}, 4, 2, 4, "2345", 4},
      {{WALK_RETRY, WALK_RETRY, WALK_RETRY, WALK_RETRY, WALK_RETRY, WALK_RETRY}, 5, 0, 5, "012345", 6},
  };
  for (auto &c : cases) {
    TearDown();
    SetUp();
    add_all();
    script s{};
    memcpy(s.fate, c.fate, sizeof(s.fate));
    INIT_LIST_HEAD(&s.moved);
    unsigned long budget = c.budget;
    EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, scripted, &s, &budget), c.isolated);
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(budget, c.budget - static_cast<unsigned long>(c.calls));
    std::string want = c.order;
    // The rotated item sits at the tail.
    if (c.fate[2] == WALK_ROTATE)
      want += "2";
    EXPECT_EQ(order(), want);
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), c.list_count);
    EXPECT_EQ(list_lru_count_node(&lru, 0), c.list_count);
  }
}

TEST_F(LruTest, WalkResultOutsideTheTableIsFatal) {
  add_all();
  auto bad = [](list_head *, list_lru_one *, spinlock_t *, void *) { return static_cast<walk_status>(5); };
  EXPECT_DEATH(list_lru_walk(&lru, bad, nullptr, 1), "kernel BUG");
}

// A cache of freeable objects whose scan frees what it is asked (or stops).
struct fake_cache {
  shrinker s;
  unsigned long objects;
  bool stop;
  int calls;
  unsigned long scanned;
};

unsigned long fake_count(shrinker *s, shrink_control *) { return container_of(s, fake_cache, s)->objects; }

unsigned long fake_scan(shrinker *s, shrink_control *sc) {
  auto *c = container_of(s, fake_cache, s);
  c->calls++;
  if (c->stop)
    return SHRINK_STOP;
  unsigned long n = min(sc->nr_to_scan, c->objects);
  c->objects -= n;
  c->scanned += sc->nr_scanned;
  return n;
}

struct ShrinkTest : ::testing::Test {
  fake_cache cache{};
  void SetUp() override {
    host::reset_printk();
    cache.s = {.count_objects = fake_count, .scan_objects = fake_scan, .seeks = DEFAULT_SEEKS, .batch = 0,
               .flags = 0, .list = {}, .nr_deferred = nullptr};
  }
  void TearDown() override { unregister_shrinker(&cache.s); }
};

TEST_F(ShrinkTest, ScansInProportionToThePagesScanned) {
  cache.objects = 10000;
  ASSERT_EQ(register_shrinker(&cache.s), 0);
  // delta = 4 * 999 / 2 * 10000 / 1000 = 19980, capped at 2 x freeable;
  // batches of 128 until less than a batch is left, which is carried over.
  EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 999, 999), 10000u);
  EXPECT_EQ(cache.objects, 0u);
  // Light pressure: 4 * 32 / 2 * 1000 / 100001 = 0 -> only the backlog.
  cache.objects = 1000;
  cache.calls = 0;
  long deferred = cache.s.nr_deferred[0];
  EXPECT_GT(deferred, 0);
  shrink_slab(GFP_KERNEL, 0, 0, 100000);
  EXPECT_LE(1000u - cache.objects, 500u);  // at most half with delta under a quarter
}

TEST_F(ShrinkTest, CacheSmallerThanABatchIsScannedInFull) {
  cache.objects = 40;
  ASSERT_EQ(register_shrinker(&cache.s), 0);
  // delta = 4 * 100 / 2 * 40 / 101 = 79: more than the 40 freeable.
  EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 100, 100), 40u);
  EXPECT_EQ(cache.calls, 1);
}

TEST_F(ShrinkTest, StoppedWorkIsDeferredButOneCallStaysCapped) {
  cache.objects = 1000;
  cache.stop = true;
  ASSERT_EQ(register_shrinker(&cache.s), 0);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 1000, 1000), 0u);
  EXPECT_GT(cache.s.nr_deferred[0], 20000);
  cache.stop = false;
  cache.objects = 10000;
  cache.scanned = 0;
  shrink_slab(GFP_KERNEL, 0, 1000, 1000000);
  // delta = 4 * 1000 / 2 * 10000 / 1000001 = 19, under a quarter: at most
  // half the cache, in whole batches.
  EXPECT_EQ(cache.scanned, 39u * 128);
  EXPECT_GT(cache.s.nr_deferred[0], 30000);  // the rest stays deferred
}

TEST_F(ShrinkTest, NegativeTotalIsReportedAndClamped) {
  cache.objects = 300;
  ASSERT_EQ(register_shrinker(&cache.s), 0);
  cache.s.nr_deferred[0] = -100000;
  shrink_slab(GFP_KERNEL, 0, 10, 1000);  // delta = 4 * 10 / 2 * 300 / 1001 = 5
  EXPECT_NE(strstr(host::printk_messages.text, "vmscan: shrink_slab: "), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, " negative objects to delete nr=-99995"), nullptr)
      << host::printk_messages.text;
  // Clamped to freeable, then to half of it under light pressure.
  EXPECT_EQ(cache.scanned, 128u);
  // The old deferred count is kept as the next one, less what was scanned:
  // negative, so nothing is carried over.
  EXPECT_EQ(cache.s.nr_deferred[0], 0);
}

TEST_F(ShrinkTest, RegistrationFailureAndUnregisteringTwice) {
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(register_shrinker(&cache.s), -ENOMEM);
  host::kmalloc_fail_nth(0);
  unregister_shrinker(&cache.s);  // never registered: harmless
  ASSERT_EQ(register_shrinker(&cache.s), 0);
  unregister_shrinker(&cache.s);
  EXPECT_EQ(cache.s.nr_deferred, nullptr);
  unregister_shrinker(&cache.s);
  cache.objects = 100;
  EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 100, 100), 0u);  // no longer on the list
  EXPECT_EQ(cache.calls, 0);
}

TEST_F(ShrinkTest, DropSlabRunsUntilARoundFreesLittle) {
  cache.objects = 5000;
  ASSERT_EQ(register_shrinker(&cache.s), 0);
  drop_slab();
  EXPECT_LE(cache.objects, 10u);
}

}  // namespace
}  // namespace zavik
