// Resizable hash tables: parameters, growth past 75% and shrinking below
// 30% through the real worker (lookups checked in the middle of a move),
// limits, list tables, walks across a resize, nested tables and teardown.
#include <host/alloc.h>
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/jhash.h>
#include <zavik/rhashtable.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace zavik;

namespace {

// Drives the tables through growth, shrinking, rehashing and teardown, with the resize worker run
// at chosen moments by host::run_work. Inserts and removals queue the worker; while it moves
// entries, a hook called at its rescheduling points lets a test look at or change the half-moved
// table. The hooks capture nothing, so they reach the test's objects through statics that must be
// set before the worker runs. The fixture compares allocation counts around each test, so a table
// must be destroyed before its test ends.
struct obj {
  u32 key;
  rhashtable_node node;
  int value;
};

struct lobj {
  u64 key;  // 8 bytes: the word hash
  rhlist_head list;
  int value;
};

// Fields left at zero ask for the defaults, so tests set just what they examine.
rhashtable_params obj_params() {
  rhashtable_params p{};
  p.key_len = sizeof(u32);
  p.key_offset = offsetof(obj, key);
  p.head_offset = offsetof(obj, node);
  return p;
}

struct Rhashtable : ::testing::Test {
  // Work and delayed frees left by an earlier test are finished first; otherwise they would lower
  // the block count later and hide a leak or fake one.
  void SetUp() override {
    host::run_work();
    rcu_barrier();
    blocks_before = host::kmalloc_live();
    host::cond_resched_hook = nullptr;
  }
  void TearDown() override {
    // Cleared before the worker runs again, since a hook left by a failed test would use pointers
    // to locals that are gone.
    host::cond_resched_hook = nullptr;
    host::run_work();
    rcu_barrier();
    EXPECT_EQ(host::kmalloc_live(), blocks_before) << "tables or pages leaked";
    EXPECT_EQ(host::work_queued(), 0u);
  }
  long blocks_before = 0;
};

// Keys step by 7919 from first, so they are distinct, and value holds the index, which the
// teardown tests use to tell objects apart.
std::vector<std::unique_ptr<obj>> make_objs(u32 n, u32 first = 0) {
  std::vector<std::unique_ptr<obj>> v;
  for (u32 i = 0; i < n; i++)
    v.push_back(std::make_unique<obj>(obj{first + i * 7919u, {}, static_cast<int>(i)}));
  return v;
}

// Gives back the enclosing object rather than its node, or null when the key is absent.
obj *find(rhashtable *ht, u32 key) { return static_cast<obj *>(rhashtable_lookup_fast(ht, &key)); }

TEST_F(Rhashtable, ParameterChecksAndInitialSizes) {
  rhashtable ht;
  rhashtable_params p{};
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "neither key_len nor obj_hashfn";
  p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "obj_hashfn without obj_cmpfn";
  // Starts again from valid parameters, so nulls_base alone can cause the next failures.
  p = obj_params();
  p.nulls_base = 1;
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
  // This is one below 1u << 27, the value tried next on the list table, which refuses it as well.
  p.nulls_base = 0x7ffffff;
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
  rhltable hlt;
  p.nulls_base = 1u << 27;
  EXPECT_EQ(rhltable_init(&hlt, &p), -EINVAL);

  struct {
    u16 nelem_hint, min_size;
    unsigned max_size;
    unsigned want_size, want_max_elems;
  } cases[] = {
      {100, 0, 0, 256, 1u << 31},  // 100 * 4 / 3 = 133, rounded up
      {0, 0, 0, 64, 1u << 31},
      {0, 100, 0, 128, 1u << 31},  // min_size rounded up, and at least that
      {2, 0, 0, 4, 1u << 31},
      {0, 0, 1000, 64, 1024},      // max_size 512 buckets, 1024 elements
  };
  // The row with hint 2 shows a floor: 2 * 4 / 3 is 2, yet the table gets 4 buckets.
  for (auto &c : cases) {
    p = obj_params();
    p.nelem_hint = c.nelem_hint;
    p.min_size = c.min_size;
    p.max_size = c.max_size;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.tbl->size, c.want_size) << c.nelem_hint << "/" << c.min_size;
    EXPECT_EQ(ht.max_elems, c.want_max_elems);
    if (c.max_size) {
      EXPECT_EQ(ht.p.max_size, 512u);
    }
    EXPECT_EQ(ht.p.locks_mul, 32);
    rhashtable_destroy(&ht);
  }
}

TEST_F(Rhashtable, KeyLengthChoosesTheHash) {
  // Six bytes are not a whole number of 32-bit words, so the word hash cannot be used and key_len
  // stays in bytes.
  struct six {
    u8 key[6];
    rhashtable_node node;
  };
  rhashtable_params p{};
  p.key_len = 6;
  p.key_offset = offsetof(six, key);
  p.head_offset = offsetof(six, node);
  rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  EXPECT_EQ(ht.key_len, 6u) << "bytes";
  EXPECT_NE(ht.p.hashfn, &rhashtable_jhash2);
  six s = {{1, 2, 3, 4, 5, 6}, {}};
  ASSERT_EQ(rhashtable_insert_fast(&ht, &s.node), 0);
  // The bucket is worked out again with the table's own random seed. As the sole entry, the node
  // must be the bucket's head.
  unsigned b = rht_bucket_index(ht.tbl, jhash(s.key, 6, ht.tbl->hash_rnd));
  EXPECT_EQ(ht.tbl->buckets[b], &s.node) << "placed by the byte hash";
  rhashtable_destroy(&ht);

  rhltable hlt;
  p = rhashtable_params{};
  p.key_len = 8;
  p.key_offset = offsetof(lobj, key);
  p.head_offset = offsetof(lobj, list);
  ASSERT_EQ(rhltable_init(&hlt, &p), 0);
  // An 8-byte key is stored as 8 / 4 = 2 words, and the same 2 must go to jhash2 below.
  EXPECT_EQ(hlt.ht.key_len, 2u) << "32-bit words";
  EXPECT_EQ(hlt.ht.p.hashfn, &rhashtable_jhash2);
  lobj l{0x1122334455667788ull, {}, 0};
  ASSERT_EQ(rhltable_insert(&hlt, &l.list), 0);
  b = rht_bucket_index(hlt.ht.tbl, jhash2(reinterpret_cast<const u32 *>(&l.key), 2, hlt.ht.tbl->hash_rnd));
  EXPECT_EQ(hlt.ht.tbl->buckets[b], &l.list.rhead);
  rhltable_destroy(&hlt);
}

TEST_F(Rhashtable, GrowsPast75PercentWithoutLosingEntries) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  ASSERT_EQ(ht.tbl->size, 64u);
  auto objs = make_objs(2000);

  for (u32 i = 0; i < 48; i++)
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i]->node), 0);
  EXPECT_EQ(host::work_queued(), 0u) << "48 of 64 is not above 75%";
  ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[48]->node), 0);
  EXPECT_EQ(host::work_queued(), 1u) << "the 49th queues the worker";
  EXPECT_EQ(atomic_read(&ht.nelems), 49);

  // In the middle of the move every element is found in one of the tables.
  static rhashtable *sht;
  static std::vector<std::unique_ptr<obj>> *sobjs;
  static int checks, present;
  sht = &ht;
  sobjs = &objs;
  // Statics keep their values between runs, so they are set by hand here instead of in their
  // declarations.
  checks = 0;
  present = 49;
  host::cond_resched_hook = [] {
    // The hook also fires outside a move; without an attached new table there is nothing to check.
    if (!sht->tbl->future_tbl)
      return;
    checks++;
    for (int i = 0; i < present; i++)
      ASSERT_EQ(find(sht, (*sobjs)[i]->key), (*sobjs)[i].get()) << "lost during the move";
  };
  host::run_work();
  EXPECT_GT(checks, 0);
  EXPECT_EQ(ht.tbl->size, 128u);
  EXPECT_EQ(ht.tbl->future_tbl, nullptr);
  for (int i = 0; i < 49; i++)
    EXPECT_EQ(find(&ht, objs[i]->key), objs[i].get());

  // Keep going: growth without running the worker goes through the slow
  // path (tables chained as future tables), then the worker catches up.
  for (u32 i = 49; i < 2000; i++) {
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i]->node), 0) << i;
    // Raised after the insert has succeeded, so the hook expects no object that is not in yet.
    present = static_cast<int>(i + 1);
    if (i % 300 == 0)
      host::run_work();
  }
  host::run_work();
  // 2000 is above 75% of 2048, which is 1536, so the table must double once more.
  EXPECT_EQ(ht.tbl->size, 4096u);
  EXPECT_EQ(atomic_read(&ht.nelems), 2000);
  for (auto &o : objs)
    EXPECT_EQ(find(&ht, o->key), o.get());
  EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[5]->node), -EEXIST);
  // A duplicate key returns the object already stored and leaves dup unlinked, so dup can live on
  // the stack.
  obj dup{objs[7]->key, {}, -1};
  EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &dup.node), objs[7].get());
  // The hook reads ht and objs through statics, so it is removed before the table goes away.
  host::cond_resched_hook = nullptr;
  rhashtable_destroy(&ht);
  rcu_barrier();
}

TEST_F(Rhashtable, ShrinksBelow30PercentToTheTarget) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  // 90 * 4 / 3 is 120, rounded up to 128; 90 entries stay below the growth mark of 96.
  p.nelem_hint = 90;  // 128 buckets
  p.automatic_shrinking = true;
  p.min_size = 16;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  ASSERT_EQ(ht.tbl->size, 128u);
  auto objs = make_objs(90);
  for (auto &o : objs)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node), 0);
  EXPECT_EQ(host::work_queued(), 0u);

  // 128 * 3 / 10 = 38: the removal that leaves 37 queues the shrink.
  for (int i = 89; i >= 38; i--) {
    ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i]->node), 0);
    EXPECT_EQ(host::work_queued(), 0u) << i;
  }
  // 38 entries are not below the mark and 37 are, so this one removal must queue the worker.
  ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[37]->node), 0);
  EXPECT_EQ(host::work_queued(), 1u);
  host::run_work();
  // 37 * 3 / 2 is 55, which rounds up to 64.
  EXPECT_EQ(ht.tbl->size, 64u) << "power of two at or above 37 * 3 / 2";
  for (int i = 0; i < 37; i++)
    EXPECT_EQ(find(&ht, objs[i]->key), objs[i].get());
  // Object 50 went out in the first loop; removing it again must fail and leave the count alone.
  EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[50]->node), -ENOENT);

  // Down to nothing: never below min_size.
  for (int i = 0; i < 37; i++) {
    ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i]->node), 0);
    // Running the worker after each removal lets every shrink finish before the next is judged.
    host::run_work();
  }
  EXPECT_EQ(ht.tbl->size, 16u);
  EXPECT_EQ(atomic_read(&ht.nelems), 0);
  rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, MaxSizeLimitsElements) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  // 1000 is rounded down to 512 buckets, and twice that many elements are allowed. The table can
  // therefore fill to 1024 entries at its top size before inserts are refused.
  p.max_size = 1000;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  auto objs = make_objs(1025);
  for (u32 i = 0; i < 1024; i++) {
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0) << i;
    if (i % 100 == 0)
      host::run_work();
  }
  host::run_work();
  EXPECT_EQ(ht.tbl->size, 512u);
  EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[1024]->node), -E2BIG);
  // The refused insert must not have been counted.
  EXPECT_EQ(atomic_read(&ht.nelems), 1024);
  for (u32 i = 0; i < 1024; i++)
    EXPECT_EQ(find(&ht, objs[i]->key), objs[i].get());
  rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, ListTableKeepsEqualKeys) {
  rhltable hlt;
  rhashtable_params p{};
  p.key_len = 8;
  p.key_offset = offsetof(lobj, key);
  p.head_offset = offsetof(lobj, list);
  ASSERT_EQ(rhltable_init(&hlt, &p), 0);
  EXPECT_TRUE(hlt.ht.rhlist);
  lobj a{42, {}, 1}, b{42, {}, 2}, c{42, {}, 3}, other{7, {}, 9};
  for (lobj *o : {&a, &b, &other, &c})
    ASSERT_EQ(rhltable_insert(&hlt, &o->list), 0);
  // Keys 42 and 7 make two chain entries; the three objects under 42 hang off one of them.
  EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2) << "keys, not objects";

  // Looks up the first object with the key and follows its list of equals; an absent key gives an
  // empty vector.
  auto values = [&](u64 key) {
    std::vector<int> v;
    for (rhlist_head *l = rhltable_lookup(&hlt, &key); l; l = l->next)
      v.push_back(container_of(l, lobj, list)->value);
    return v;
  };
  EXPECT_EQ(values(42), (std::vector<int>{3, 2, 1})) << "newest first";
  ASSERT_EQ(rhltable_remove(&hlt, &b.list), 0);  // in the middle
  EXPECT_EQ(values(42), (std::vector<int>{3, 1}));
  // c heads the list and is the one linked in the bucket chain, so a must take its place there or
  // the key would be lost.
  ASSERT_EQ(rhltable_remove(&hlt, &c.list), 0);  // the one on the chain
  EXPECT_EQ(values(42), (std::vector<int>{1}));
  EXPECT_EQ(rhltable_remove(&hlt, &c.list), -ENOENT);
  // Still 2 after removing b and c, because a keeps key 42 present; the count drops with the last
  // copy.
  EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
  ASSERT_EQ(rhltable_remove(&hlt, &a.list), 0);
  EXPECT_EQ(values(42), std::vector<int>{});
  EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
  EXPECT_EQ(values(7), std::vector<int>{9});

  // Teardown hands every object, duplicates included, to the callback.
  lobj d{7, {}, 10};
  ASSERT_EQ(rhltable_insert(&hlt, &d.list), 0);
  std::multiset<int> freed;
  rhltable_free_and_destroy(
      &hlt, [](void *o, void *arg) { static_cast<std::multiset<int> *>(arg)->insert(static_cast<lobj *>(o)->value); },
      &freed);
  EXPECT_EQ(freed, (std::multiset<int>{9, 10}));
}

// Collects keys until the walk returns null. An -EAGAIN is an error pointer and not an object, so
// it is counted and skipped before the cast. The multiset keeps repeats, which lets callers tell
// "once" from "at least once".
std::multiset<u32> walk_all(rhashtable_iter *it, int *eagain) {
  std::multiset<u32> seen;
  for (;;) {
    void *o = rhashtable_walk_next(it);
    if (!o)
      break;
    if (IS_ERR(o)) {
      EXPECT_EQ(PTR_ERR(o), -EAGAIN);
      ++*eagain;
      continue;
    }
    seen.insert(static_cast<obj *>(o)->key);
  }
  return seen;
}

TEST_F(Rhashtable, WalkAcrossAResize) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  auto objs = make_objs(100);
  // 40 of 64 stays under the growth mark, so the walk begins on a settled table.
  for (u32 i = 0; i < 40; i++)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0);

  rhashtable_iter it;
  rhashtable_walk_enter(&ht, &it);
  EXPECT_EQ(rhashtable_walk_start(&it), 0);
  std::multiset<u32> seen;
  for (int i = 0; i < 10; i++) {
    void *o = rhashtable_walk_next(&it);
    ASSERT_FALSE(IS_ERR_OR_NULL(o));
    seen.insert(static_cast<obj *>(o)->key);
  }
  // Stopping parks the walk but leaves it registered with the table, which is how the worker can
  // reach it during the resize.
  rhashtable_walk_stop(&it);

  // While the walk is parked the table grows and the resize completes.
  for (u32 i = 40; i < 100; i++)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0);
  host::run_work();
  // 100 entries are above 96, the mark for 128 buckets, so the table ends at 256.
  ASSERT_EQ(ht.tbl->size, 256u);
  EXPECT_EQ(it.walker.tbl, nullptr) << "the worker cleared the parked walker";

  EXPECT_EQ(rhashtable_walk_start(&it), -EAGAIN) << "told once";
  int eagain = 0;
  std::multiset<u32> rest = walk_all(&it, &eagain);
  rhashtable_walk_stop(&it);
  EXPECT_EQ(eagain, 0);
  // The walk starts over in the new table and may repeat the first ten objects, so the keys are
  // reduced to a set before counting.
  seen.insert(rest.begin(), rest.end());
  std::set<u32> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 100u) << "every object seen at least once";
  rhashtable_walk_exit(&it);

  // A walk that reaches the end while a new table is attached follows it.
  rhashtable_walk_enter(&ht, &it);
  EXPECT_EQ(rhashtable_walk_start(&it), 0);
  seen = walk_all(&it, &eagain);
  EXPECT_EQ(seen.size(), 100u) << "no resize: each once";
  rhashtable_walk_stop(&it);
  rhashtable_walk_exit(&it);

  // Automatic shrinking is off, so emptying the table leaves it at 256 buckets and the sum below
  // holds.
  for (u32 i = 0; i < 100; i++)
    ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i]->node), 0);
  auto more = make_objs(200, 1);
  for (u32 i = 0; i < 193; i++)  // 193 > 256 / 4 * 3: worker queued, not run
    ASSERT_EQ(rhashtable_insert_fast(&ht, &more[i]->node), 0);
  ASSERT_EQ(host::work_queued(), 1u);
  // Attach the future table by running only the first step: let the worker
  // run but look at the table mid-move.
  static rhashtable_iter *sit;
  static int mid_eagain;
  static std::multiset<u32> mid_seen;
  sit = &it;
  mid_eagain = 0;
  mid_seen.clear();
  static bool walked;
  walked = false;
  // Entered before the worker runs, so the walk itself starts inside the hook with the move under
  // way.
  rhashtable_walk_enter(&ht, &it);
  host::cond_resched_hook = [] {
    if (walked)
      return;
    // Set before walking, so later calls of the hook return at once and the move is walked a
    // single time.
    walked = true;
    EXPECT_EQ(rhashtable_walk_start(sit), 0);
    mid_seen = walk_all(sit, &mid_eagain);
    rhashtable_walk_stop(sit);
  };
  host::run_work();
  host::cond_resched_hook = nullptr;
  EXPECT_EQ(mid_eagain, 1) << "switched to the new table once";
  std::set<u32> mid_distinct(mid_seen.begin(), mid_seen.end());
  // Moved objects turn up in the new table and waiting ones in the old, so following the switch
  // finds all 193.
  EXPECT_EQ(mid_distinct.size(), 193u);
  rhashtable_walk_exit(&it);
  rhashtable_destroy(&ht);
}

// A hash that puts every key in one bucket under the table's first seed, so
// chains reach the rehash limit; any other seed spreads them.
u32 collide_seed;
// Compares seeds rather than tables: once a rehash picks another seed, the same keys spread out by
// jhash.
u32 colliding_hash(const void *key, u32 len, u32 seed) {
  return seed == collide_seed ? 0 : jhash(key, len, seed);
}

TEST_F(Rhashtable, LongChainsRehashIntoANestedTable) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  p.nelem_hint = 1536;  // 2048 buckets
  p.hashfn = colliding_hash;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  ASSERT_EQ(ht.tbl->size, 2048u);
  // The seed is known only after init and must be copied before the first insert, or the keys
  // would not collide.
  collide_seed = ht.tbl->hash_rnd;
  auto objs = make_objs(400);
  // All 16 land in bucket 0, the longest chain that is still accepted without a rehash.
  for (u32 i = 0; i < 16; i++)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0);
  EXPECT_EQ(ht.tbl->future_tbl, nullptr);

  // The 17th walks a chain of 16: the slow path rehashes at the same size.
  // Outside process context the flat allocation fails, so pages are used.
  host::kmalloc_fail_nth(1);
  ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[16]->node), 0);
  // The new table waits behind the current one until the worker runs; inserts and lookups must
  // already use both.
  bucket_table *nested = ht.tbl->future_tbl;
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->nest, 1u) << "(11 - 1) % 10 + 1";
  EXPECT_EQ(nested->size, 2048u);
  for (u32 i = 17; i < 400; i++)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0);
  for (auto &o : objs)
    EXPECT_EQ(find(&ht, o->key), o.get());
  // Buckets on missing pages read as empty chains.
  unsigned empty = 0;
  // Reads through rht_bucket, since a nested table has no flat array to index for all of its
  // buckets.
  for (unsigned b = 0; b < 2048; b++)
    empty += rht_is_a_nulls(*rht_bucket(nested, b));
  EXPECT_GT(empty, 0u);

  // The worker moves everything and converts back to a flat table.
  host::run_work();
  // Size stays at 2048 throughout: the rehash changes the seed, and the later conversion changes
  // the layout.
  EXPECT_EQ(ht.tbl->nest, 0u);
  EXPECT_EQ(ht.tbl->future_tbl, nullptr);
  EXPECT_EQ(ht.tbl->size, 2048u);
  for (auto &o : objs)
    EXPECT_EQ(find(&ht, o->key), o.get());
  for (auto &o : objs)
    ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node), 0);
  rhashtable_destroy(&ht);
}

// A move cut short (a nested table was attached behind the target between
// two buckets) resumes where it stopped: an insert that trusts the old
// table's rehash position must not miss a key still waiting in a bucket
// the position claims is moved.
rhashtable *resume_ht;
bucket_table *resume_old;
std::vector<std::unique_ptr<obj>> *resume_objs;
int resume_calls, resume_checks;
// Takes the first key still sitting in a bucket below the old table's rehash position and tries to
// insert it again. The insert must find the waiting entry and return -EEXIST. One key per call is
// enough, as the hook calls this repeatedly.
void insert_twice_below_the_position() {
  resume_checks++;
  // The position is checked against the table size too, so it cannot lead past the last bucket.
  for (unsigned b = 0; b < resume_old->rehash && b < resume_old->size; b++) {
    rhashtable_node *he = *rht_bucket(resume_old, b);
    if (rht_is_a_nulls(he))
      continue;
    obj dup{static_cast<obj *>(rht_obj(resume_ht, he))->key, {}, -1};
    int ret = rhashtable_lookup_insert_fast(resume_ht, &dup.node);
    // If the duplicate did go in, it is taken out before the failure is reported, because dup
    // lives on this stack frame.
    if (!ret)
      EXPECT_EQ(rhashtable_remove_fast(resume_ht, &dup.node), 0);
    EXPECT_EQ(ret, -EEXIST) << "the key in bucket " << b << " went in twice";
    return;
  }
}

TEST_F(Rhashtable, InterruptedMoveResumesAtItsPosition) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  p.nelem_hint = 1536;  // 2048 buckets
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  auto objs = make_objs(4098);
  // 1537 is one above 75% of 2048, so the last of these inserts queues the worker.
  for (u32 i = 0; i < 1537; i++)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0);
  ASSERT_EQ(host::work_queued(), 1u);
  resume_ht = &ht;
  // Kept apart from ht.tbl, which moves on to a newer table during the resize.
  resume_old = ht.tbl;
  resume_objs = &objs;
  resume_calls = resume_checks = 0;
  host::cond_resched_hook = [] {
    if (++resume_calls == 100) {
      // 100 buckets are in the 4096-bucket table: fill it past 100% with
      // its successor's atomic allocation failing, so a nested table is
      // attached behind it and the move stops at the next bucket.
      ASSERT_NE(resume_old->future_tbl, nullptr);
      for (u32 i = 1537; i < 4098; i++) {
        // With 4097 entries already in, this last insert finds the 4096-bucket table over 100% and
        // has to allocate a successor. The failure is armed just before it, so no earlier
        // allocation uses it up.
        if (i == 4097)
          host::kmalloc_fail_nth(1);
        ASSERT_EQ(rhashtable_lookup_insert_fast(resume_ht, &(*resume_objs)[i]->node), 0) << i;
      }
      bucket_table *behind = resume_old->future_tbl->future_tbl;
      ASSERT_NE(behind, nullptr);
      EXPECT_NE(behind->nest, 0u);
    } else if (resume_calls > 100 && resume_ht->tbl == resume_old) {
      insert_twice_below_the_position();
    }
  };
  host::run_work();
  host::cond_resched_hook = nullptr;
  // Guards against an empty test: without a resumed move the duplicate check would never have run.
  EXPECT_GT(resume_checks, 0) << "the old table's move was resumed";
  EXPECT_EQ(ht.tbl->nest, 0u);
  EXPECT_EQ(ht.tbl->future_tbl, nullptr);
  EXPECT_EQ(atomic_read(&ht.nelems), 4098);
  for (auto &o : objs)
    ASSERT_EQ(find(&ht, o->key), o.get());
  rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, DestroyMidResizeFreesEveryObjectOnce) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  auto objs = make_objs(300);
  // The worker is not run here, so the inserts leave entries spread over chained tables.
  for (auto &o : objs)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node), 0);
  ASSERT_NE(ht.tbl->future_tbl, nullptr) << "growth went through the slow path";
  std::multiset<int> freed;
  // Teardown has to visit the attached tables as well; the multiset shows both a missed object and
  // one handed out twice.
  rhashtable_free_and_destroy(
      &ht, [](void *o, void *arg) { static_cast<std::multiset<int> *>(arg)->insert(static_cast<obj *>(o)->value); },
      &freed);
  EXPECT_EQ(host::work_queued(), 0u) << "the pending worker was cancelled";
  std::multiset<int> want;
  for (int i = 0; i < 300; i++)
    want.insert(i);
  EXPECT_EQ(freed, want);
}

TEST_F(Rhashtable, AllocationFailuresAreReported) {
  rhashtable ht;
  rhashtable_params p = obj_params();
  // The failed init must leave nothing allocated, which TearDown checks, and the same ht can then
  // be set up again.
  host::kvmalloc_fail_nth(1);
  EXPECT_EQ(rhashtable_init(&ht, &p), -ENOMEM);
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  auto objs = make_objs(100);
  // 64 entries pass the 75% mark of 48 and queue the worker, but do not exceed 100%, so no insert
  // needs a new table itself.
  for (u32 i = 0; i < 64; i++)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0);
  // The worker's table allocation fails: it requeues itself and the table
  // keeps working at its size.
  host::kvmalloc_fail_nth(1);
  ASSERT_EQ(host::work_queued(), 1u);
  host::kmalloc_fail_nth(0);
  EXPECT_GE(host::run_work(), 2u) << "failed once, then succeeded";
  EXPECT_EQ(ht.tbl->size, 128u);
  // 96 is exactly 75% of 128, so filling up to here asks for no further growth.
  for (u32 i = 64; i < 96; i++)
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i]->node), 0);
  rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, RandomOperationsMatchAReference) {
  std::mt19937 rng(31);
  rhashtable ht;
  rhashtable_params p = obj_params();
  p.automatic_shrinking = true;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  // The table links nodes inside this vector, so it must not be resized while they are in use.
  std::vector<obj> pool(3000);
  // The multiplier is odd, so different indices give different keys even when the product wraps at
  // 32 bits.
  for (u32 i = 0; i < pool.size(); i++)
    pool[i] = obj{i * 2654435761u, {}, static_cast<int>(i)};
  std::set<u32> in;
  for (int step = 0; step < 30000; step++) {
    u32 i = rng() % pool.size();
    // Each step toggles one object: present means remove, absent means insert, so neither call has
    // a reason to fail.
    if (in.count(i)) {
      ASSERT_EQ(rhashtable_remove_fast(&ht, &pool[i].node), 0);
      in.erase(i);
    } else {
      ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &pool[i].node), 0);
      in.insert(i);
    }
    // The worker runs about once in 50 steps, so many operations meet a table with a resize still
    // pending.
    if (rng() % 50 == 0)
      host::run_work();
    if (step % 3000 == 0) {
      // Absent keys are looked up too, which catches entries that outlive their removal.
      for (u32 j = 0; j < pool.size(); j++)
        ASSERT_EQ(find(&ht, pool[j].key), in.count(j) ? &pool[j] : nullptr);
    }
  }
  EXPECT_EQ(static_cast<size_t>(atomic_read(&ht.nelems)), in.size());
  rhashtable_destroy(&ht);
}

}  // namespace
