// Scalable bitmaps and queues: shift choice, word search with and without
// wrap, hints, batched wake-ups on real wait queues, the debug output; and
// the per-processor tag pool.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

// After the standard headers: sched.h defines current.
#include <host/page_alloc.h>
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/percpu_ida.h>
#include <zavik/sbitmap.h>
#include <zavik/sched.h>

using namespace zavik;

namespace {

// Checks the bitmap, the tag queue built on it and the per-processor tag pool through their calls,
// reading return values and structure fields side by side. The plain bitmap tests own a local map
// and free it before building the next. Queue tests share a fixture that frees the queue left at
// the end, and they steer searches by writing the allocation hint directly. Sleeping is simulated
// in one thread: a hook runs in place of the scheduler, so whatever would wake the sleeper has to
// happen inside that hook.
TEST(Sbitmap, ShiftAndWordDepths) {
  // A shift of -1 leaves the choice to the init call. 1000 bits at shift 5 need 32 words, since 31
  // hold only 992, while 40 bits at an explicit shift 3 make 5 words of 8.
  struct {
    unsigned depth;
    int shift;
    int ret;
    unsigned want_shift, want_map_nr;
  } cases[] = {
      {16, -1, 0, 2, 4},   // four words of 4 bits
      {3, -1, 0, 5, 1},    // too small to spread
      {0, -1, 0, 5, 0},    // no map at all
      {1000, -1, 0, 5, 32},
      {40, 3, 0, 3, 5},
      {16, 6, -EINVAL, 0, 0},
  };
  for (auto &c : cases) {
    sbitmap sb{};
    ASSERT_EQ(sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, -1), c.ret) << c.depth;
    // A refused init ends the row here, so its zero want fields are never compared.
    if (c.ret)
      continue;
    EXPECT_EQ(sb.shift, c.want_shift) << c.depth;
    EXPECT_EQ(sb.map_nr, c.want_map_nr) << c.depth;
    if (!c.depth) {
      EXPECT_EQ(sb.map, nullptr);
    }
    // The per-word limit alone would accept too many bits: 32 words of 32 offer 1024 positions for
    // a depth of 1000. The sum proves that the surplus 24 are not counted.
    unsigned total = 0;
    for (unsigned i = 0; i < sb.map_nr; i++) {
      EXPECT_LE(sb.map[i].depth, 1u << sb.shift);
      total += sb.map[i].depth;
    }
    EXPECT_EQ(total, c.depth);
    sbitmap_free(&sb);
  }
}

TEST(Sbitmap, GetWrapsUnlessRoundRobin) {
  sbitmap sb{};
  ASSERT_EQ(sbitmap_init_node(&sb, 32, 5, GFP_KERNEL, -1), 0);
  // Only bits 0 to 4 stay clear, all below the hint of 5, so a search can succeed only by
  // wrapping.
  for (unsigned b = 5; b < 32; b++)
    sbitmap_set_bit(&sb, b);
  EXPECT_EQ(sbitmap_get(&sb, 5, true), -1) << "round robin does not wrap";
  EXPECT_EQ(sbitmap_get(&sb, 5, false), 0) << "the search wraps to bit 0";
  EXPECT_TRUE(sbitmap_test_bit(&sb, 0));
  // 27 bits set by the loop plus bit 0 from the wrapped search; the failed round-robin call took
  // nothing.
  EXPECT_EQ(sbitmap_weight(&sb), 28u);
  EXPECT_TRUE(sbitmap_any_bit_clear(&sb));
  for (unsigned b = 1; b < 5; b++)
    EXPECT_EQ(sbitmap_get(&sb, 0, false), static_cast<int>(b));
  EXPECT_FALSE(sbitmap_any_bit_clear(&sb));
  EXPECT_EQ(sbitmap_get(&sb, 3, false), -1);
  // Bit 17 is now the only clear one. A shallow depth of 16 admits bits 0 to 15 and misses it; 18
  // admits 0 to 17, and the hint of 20 beyond that limit does not stop the search from finding it.
  sbitmap_clear_bit(&sb, 17);
  EXPECT_EQ(sbitmap_get_shallow(&sb, 0, 16), -1) << "bit 17 is beyond the shallow depth";
  EXPECT_EQ(sbitmap_get_shallow(&sb, 20, 18), 17) << "shallow searches always wrap";
  sbitmap_free(&sb);

  // Across words: from the hint's word on, then wrapping to word 0.
  ASSERT_EQ(sbitmap_init_node(&sb, 16, -1, GFP_KERNEL, -1), 0);  // 4 x 4 bits
  // With 4 bits per word, hint 9 means word 2 (9 / 4), bit 1 (9 % 4). The hint is the same on each
  // call, so the order comes purely from bits already taken.
  std::vector<int> got;
  for (int i = 0; i < 16; i++)
    got.push_back(sbitmap_get(&sb, 9, false));
  // Word 2 first from its bit 1, then from its bit 0 (the word wraps), then
  // the following words, wrapping after the last.
  EXPECT_EQ(got, (std::vector<int>{9, 10, 11, 8, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sbitmap_get(&sb, 0, false), -1);
  EXPECT_TRUE(sbitmap_any_bit_set(&sb));
  // All 16 bits are set at this point. Depth 6 keeps word 0 whole and 2 bits of word 1, so the
  // weight must drop to 4 + 2 without any bit being cleared.
  sbitmap_resize(&sb, 6);
  EXPECT_EQ(sb.map_nr, 2u);
  EXPECT_EQ(sb.map[1].depth, 2u);
  EXPECT_EQ(sbitmap_weight(&sb), 6u) << "only usable bits count";
  sbitmap_free(&sb);
}

TEST(Sbitmap, ShowAndBitmapDump) {
  sbitmap sb{};
  ASSERT_EQ(sbitmap_init_node(&sb, 20, -1, GFP_KERNEL, -1), 0);  // 5 words of 4 bits
  for (unsigned b : {0u, 5u, 19u})
    sbitmap_set_bit(&sb, b);
  host::seq_buffer buf;
  seq_file *m = host::seq_open(&buf);
  sbitmap_show(&sb, m);
  EXPECT_STREQ(buf.buf, "depth=20\nbusy=3\nbits_per_word=4\nmap_nr=5\n");
  // Opening the buffer again starts it over; the exact comparison below would fail if the earlier
  // text were still in front.
  m = host::seq_open(&buf);
  // Word borders do not show in the dump: words 0 and 1 hold 1 and 2 and share the byte 0x21. Bit
  // 19 is bit 3 of word 4, which fills only half of the last byte.
  sbitmap_bitmap_show(&sb, m);
  // Bits packed LSB first: 0x21, 0x00, then the last 4 bits 0x8.
  EXPECT_STREQ(buf.buf, "00000000: 2100 08\n");
  sbitmap_free(&sb);

  // 136 bits are 17 bytes, one more than a dump row holds, which forces the second row at offset
  // 0x10.
  ASSERT_EQ(sbitmap_init_node(&sb, 8 * 17, 5, GFP_KERNEL, -1), 0);
  for (unsigned b = 0; b < 8 * 17; b += 9)
    sbitmap_set_bit(&sb, b);
  m = host::seq_open(&buf);
  sbitmap_bitmap_show(&sb, m);
  // Every ninth bit: one bit per byte moving up, a zero byte every ninth.
  EXPECT_STREQ(buf.buf,
               "00000000: 0102 0408 1020 4080 0001 0204 0810 2040\n"
               "00000010: 80\n");
  sbitmap_free(&sb);
  ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1), 0);
  m = host::seq_open(&buf);
  sbitmap_bitmap_show(&sb, m);
  EXPECT_STREQ(buf.buf, "") << "nothing printed, no newline";
}

struct SbitmapQueue : ::testing::Test {
  sbitmap_queue sbq{};
  void TearDown() override {
    // ws is null until a queue is built, so a test that never got that far is skipped here. A test
    // needs to free the queue itself only before building another one.
    if (sbq.ws)
      sbitmap_queue_free(&sbq);
  }
};

TEST_F(SbitmapQueue, WakeBatchFollowsDepth) {
  // The batches fit depth / 8 held between 1 and 8: 20 gives 2, 4 would give 0 and is raised to 1,
  // 1000 would give 125 and is cut to 8.
  struct {
    unsigned depth, batch;
  } cases[] = {{128, 8}, {20, 2}, {4, 1}, {1000, 8}, {0, 1}};
  for (auto &c : cases) {
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, c.depth, -1, false, GFP_KERNEL, -1), 0);
    EXPECT_EQ(sbq.wake_batch, c.batch) << c.depth;
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
      EXPECT_EQ(atomic_read(&sbq.ws[i].wait_cnt), static_cast<int>(c.batch));
    // With depth 0 no unsigned hint could be below the depth, so the check is left out.
    if (c.depth) {
      EXPECT_LT(*sbq.alloc_hint, c.depth) << "random start inside the map";
    }
    sbitmap_queue_free(&sbq);
  }
  ASSERT_EQ(sbitmap_queue_init_node(&sbq, 128, -1, false, GFP_KERNEL, -1), 0);
  // The batch falls from 8 to 2. A count still standing at 8 would make a waiter sit through eight
  // releases, more than the new batch asks for.
  sbitmap_queue_resize(&sbq, 20);
  EXPECT_EQ(sbq.wake_batch, 2u);
  EXPECT_EQ(atomic_read(&sbq.ws[3].wait_cnt), 1) << "next release wakes and restarts the count";
  EXPECT_EQ(sbq.sb.depth, 20u);
}

TEST_F(SbitmapQueue, HintsFollowAllocationsAndFrees) {
  ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), 0);
  *sbq.alloc_hint = 10;
  EXPECT_EQ(__sbitmap_queue_get(&sbq), 10);
  EXPECT_EQ(*sbq.alloc_hint, 11u);
  sbitmap_queue_clear(&sbq, 7, 0);  // 7 was never taken: clearing is harmless
  EXPECT_EQ(*sbq.alloc_hint, 7u);
  EXPECT_EQ(__sbitmap_queue_get(&sbq), 7) << "the freed tag is reused first";
  *sbq.alloc_hint = 1000;
  // The hint of 1000 lies outside the 64 bits. The replacement is not predictable, so only the
  // range of the tag is checked.
  int t = __sbitmap_queue_get(&sbq);
  EXPECT_GE(t, 0);
  EXPECT_LT(t, 64) << "a stale hint is replaced";

  // Tags 10, 7 and t are out, which leaves 61. The set would come up short if any tag were handed
  // out twice.
  std::set<int> all;
  for (int i = 0; i < 64; i++) {
    int tag = __sbitmap_queue_get(&sbq);
    if (tag < 0)
      break;
    all.insert(tag);
  }
  EXPECT_EQ(all.size(), 61u);
  EXPECT_EQ(__sbitmap_queue_get(&sbq), -1);
  EXPECT_EQ(*sbq.alloc_hint, 0u) << "a full map resets the hint";
  EXPECT_EQ(__sbitmap_queue_get_shallow(&sbq, 4), -1);
  // The shallow call before this failed because the map was full. Tag 2 lies within the first 4
  // bits, so the same call now succeeds.
  sbitmap_queue_clear(&sbq, 2, 0);
  EXPECT_EQ(__sbitmap_queue_get_shallow(&sbq, 4), 2);
}

TEST_F(SbitmapQueue, RoundRobinRotates) {
  ASSERT_EQ(sbitmap_queue_init_node(&sbq, 8, 5, true, GFP_KERNEL, -1), 0);
  EXPECT_EQ(*sbq.alloc_hint, 0u);
  EXPECT_EQ(__sbitmap_queue_get(&sbq), 0);
  EXPECT_EQ(__sbitmap_queue_get(&sbq), 1);
  // Tag 0 is free again, yet the next allocation gives 2 because the search resumes at the hint.
  // In the default mode the clear would have moved the hint back to 0.
  sbitmap_queue_clear(&sbq, 0, 0);
  EXPECT_EQ(*sbq.alloc_hint, 2u) << "round robin keeps its hint on clear";
  EXPECT_EQ(__sbitmap_queue_get(&sbq), 2);
}

// A waiter whose wake function records the wake-up and leaves the queue.
struct waiter {
  wait_queue_entry entry;
  // A count and not a flag, so that a second wake-up of the same waiter would show.
  int woken;
};
// Returning 1 reports a successful wake-up, which for an exclusive waiter ends the walk; this is
// why b stays asleep when a is woken. Unlinking the entry keeps the next batch from finding the
// same waiter again and lets waitqueue_active turn false.
int record_wake(wait_queue_entry *e, unsigned, int, void *) {
  container_of(e, waiter, entry)->woken++;
  list_del_init(&e->entry);
  return 1;
}

// The wake function is assigned after init_wait_entry so that the initialisation cannot replace
// it. Adding at the tail makes waiters wake in the order they were added.
void add_waiter(sbq_wait_state *ws, waiter *w) {
  init_wait_entry(&w->entry, WQ_FLAG_EXCLUSIVE);
  w->entry.func = record_wake;
  w->woken = 0;
  __add_wait_queue_entry_tail(&ws->wait, &w->entry);
}

TEST_F(SbitmapQueue, ReleasesWakeWaitersInBatches) {
  ASSERT_EQ(sbitmap_queue_init_node(&sbq, 32, -1, false, GFP_KERNEL, -1), 0);
  ASSERT_EQ(sbq.wake_batch, 4u);
  for (int i = 0; i < 32; i++)
    ASSERT_GE(__sbitmap_queue_get(&sbq), 0);

  // Waiters on wait states 2 and 5; wake_index 0 finds state 2 first.
  waiter a, b, c;
  add_waiter(&sbq.ws[2], &a);
  add_waiter(&sbq.ws[2], &b);
  add_waiter(&sbq.ws[5], &c);
  // Each release lowers the count of state 2: 4, 3, 2, 1. The fourth one below brings it to 0,
  // wakes a, restores 4 and moves wake_index on.
  for (unsigned t = 0; t < 3; t++)
    sbitmap_queue_clear(&sbq, t, 0);
  EXPECT_EQ(atomic_read(&sbq.wake_index), 2);
  EXPECT_EQ(a.woken + b.woken + c.woken, 0) << "three releases: not a batch yet";
  sbitmap_queue_clear(&sbq, 3, 0);
  EXPECT_EQ(a.woken, 1) << "one exclusive waiter per batch";
  EXPECT_EQ(b.woken, 0);
  EXPECT_EQ(atomic_read(&sbq.ws[2].wait_cnt), 4) << "count restarted";
  EXPECT_EQ(atomic_read(&sbq.wake_index), 3);

  // Next batch goes to state 5 (the next one with waiters).
  for (unsigned t = 4; t < 8; t++)
    sbitmap_queue_clear(&sbq, t, 0);
  EXPECT_EQ(c.woken, 1);
  EXPECT_EQ(b.woken, 0);
  EXPECT_EQ(atomic_read(&sbq.wake_index), 6);

  // Eight of 32 tags were released, hence busy=24, and the hint shows 7, the last tag cleared.
  host::seq_buffer buf;
  sbitmap_queue_show(&sbq, host::seq_open(&buf));
  std::string out = buf.buf;
  EXPECT_NE(out.find("depth=32\nbusy=24\nbits_per_word=8\nmap_nr=4\nalloc_hint={7}\nwake_batch=4\n"
                     "wake_index=6\nws={\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\t{.wait_cnt=4, .wait=active},\n\t{.wait_cnt=4, .wait=inactive},\n"), std::string::npos)
      << "state 2 still has b";
  EXPECT_NE(out.find("}\nround_robin=0\n"), std::string::npos);

  // b wakes although no batch is complete: this call goes round the release count.
  sbitmap_queue_wake_all(&sbq);
  EXPECT_EQ(b.woken, 1);
  EXPECT_FALSE(waitqueue_active(&sbq.ws[2].wait));
}

TEST(PercpuIda, AllocFreeAndSteal) {
  long pages = host::pages_live();
  percpu_ida pool;
  // 100 tags, at most 16 in a processor's cache, moved 4 at a time. In percpu_ida_free_tags below,
  // 0 names the processor's cache and 1 the shared pool.
  ASSERT_EQ(__percpu_ida_init(&pool, 100, 16, 4), 0);
  EXPECT_EQ(host::pages_live(), pages + 1) << "100 tags fit one page";
  EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 100u);

  // The highest tags go first, four at a time into the cache.
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 99);
  EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 3u);
  EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 96u);
  std::set<int> taken = {99};
  for (int i = 0; i < 99; i++)
    taken.insert(percpu_ida_alloc(&pool, TASK_RUNNING));
  // 100 distinct values with 0 as the smallest also rule out an error code among them, since that
  // would be negative.
  EXPECT_EQ(taken.size(), 100u);
  EXPECT_EQ(*taken.begin(), 0);
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC) << "running state does not sleep";
  EXPECT_EQ(host::schedule_calls, 0);

  // Freeing fills the cache; at 16 a batch of 4 goes back.
  for (int t = 0; t < 16; t++)
    percpu_ida_free(&pool, static_cast<unsigned>(t));
  EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 12u);
  EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 4u);
  std::vector<unsigned> seen;
  // The walk covers the cache as well as the shared pool: 12 + 4 tags. A nonzero return from the
  // callback ends it and becomes the result, as the 7 for tag 3 shows.
  EXPECT_EQ(percpu_ida_for_each_free(&pool, [](unsigned tag, void *d) {
              static_cast<std::vector<unsigned> *>(d)->push_back(tag);
              return 0;
            }, &seen),
            0);
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(percpu_ida_for_each_free(&pool, [](unsigned tag, void *) { return tag == 3 ? 7 : 0; }, nullptr), 7);
  // Valid tags end at 99. The death test runs in a child process, so this pool stays usable.
  EXPECT_DEATH(percpu_ida_free(&pool, 100), "");
  percpu_ida_destroy(&pool);
  EXPECT_EQ(host::pages_live(), pages);

  // Tags come back as non-negative ints, which gives 0x80000000 values; this asks for one more.
  EXPECT_EQ(__percpu_ida_init(&pool, 0x80000001ul, 16, 4), -EINVAL);
}

// Gives the schedule hook, which captures nothing, access to the test's local pool. It must be set
// before the allocation that sleeps.
percpu_ida *sleeping_pool;
TEST(PercpuIda, SleepsUntilATagComesBack) {
  percpu_ida pool;
  ASSERT_EQ(percpu_ida_init(&pool, 2), 0);
  // Both tags are taken, so the next allocation can only sleep.
  ASSERT_GE(percpu_ida_alloc(&pool, TASK_UNINTERRUPTIBLE), 0);
  ASSERT_GE(percpu_ida_alloc(&pool, TASK_UNINTERRUPTIBLE), 0);
  sleeping_pool = &pool;
  // The counter is shared by the whole program, so it is cleared before counting this sleep.
  host::schedule_calls = 0;
  // While "asleep" another context frees tag 1, which wakes the sleeper.
  host::schedule_hook = [] {
    EXPECT_TRUE(waitqueue_active(&sleeping_pool->wait)) << "sleeping on the pool's queue";
    percpu_ida_free(sleeping_pool, 1);
  };
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_UNINTERRUPTIBLE), 1);
  EXPECT_EQ(host::schedule_calls, 1);
  EXPECT_FALSE(waitqueue_active(&pool.wait));

  // A pending signal ends an interruptible sleep.
  host::schedule_hook = [] {};
  // The hook now frees nothing, so only the signal can end the wait.
  host::signal_pending = true;
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_INTERRUPTIBLE), -ERESTARTSYS);
  EXPECT_FALSE(waitqueue_active(&pool.wait));
  // These are globals of the host environment; left set, they would leak into other tests.
  host::signal_pending = false;
  host::schedule_hook = nullptr;
  percpu_ida_destroy(&pool);
}

}  // namespace
