// The rules of reclaim that need no processor: compaction's deferral
// counters, the split of a scan between anonymous and file lists, the OOM
// killer's score, and the allocation slow path's retry decisions on the real
// allocator (a 32 MiB machine with every frame taken) with reclaim,
// compaction and the killer replaced by scripted fakes that count calls.
#include <gtest/gtest.h>

#include "mm/boot_allocator.h"

#include <string>
#include <vector>

#include <zavik/capability.h>
#include <zavik/compaction.h>
#include <zavik/completion.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mmzone.h>
#include <zavik/oom.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/swap.h>
#include <host/printk.h>

#include "../../mm/internal.h"
#include "../../mm/vmscan_balance.h"

namespace zavik {
unsigned long min_low_pfn;
unsigned long max_low_pfn;

// ---- Scripted reclaim, compaction and killer --------------------------------------------

namespace fake {
// These counters and answers are shared by all the tests here. SlowPath's SetUp resets them except
// admin, which the OOM score test puts back to false itself.
int reclaim_calls, compact_calls, oom_calls;
unsigned long reclaim_progress;
compact_result compact_answer = COMPACT_SKIPPED;
unsigned long reclaimable;
bool admin;
}  // namespace fake

// No test raises reclaim_progress above zero, so every reclaim pass counts as fruitless.
unsigned long try_to_free_pages(zonelist *, int, gfp_t, void *) {
  fake::reclaim_calls++;
  return fake::reclaim_progress;
}
compact_result try_to_compact_pages(gfp_t, unsigned, unsigned, const alloc_context *, int) {
  fake::compact_calls++;
  return fake::compact_answer;
}
bool compaction_zonelist_suitable(const alloc_context *, int, unsigned) { return false; }
// Answering false tells the allocator that nothing was killed, so a request that gets this far
// fails instead of looping, and the tests can expect exactly one call.
bool out_of_memory(oom_control *) {
  fake::oom_calls++;
  return false;
}
unsigned long zone_reclaimable_pages(zone *) { return fake::reclaimable; }
bool has_capability_noaudit(task_struct *, int cap) { return cap == CAP_SYS_ADMIN && fake::admin; }
}  // namespace zavik

using namespace zavik;

namespace {

// ---- Deferral ----------------------------------------------------------------------------

zone fresh_zone() {
  zone z{};
  // Deferral applies only from the failed order upwards, so MAX_ORDER means that no order has
  // failed yet. A zero left by the initializer would put every order at or above the failed one.
  z.compact_order_failed = MAX_ORDER;
  return z;
}

TEST(CompactionDeferral, FiveFailuresAtOrder3SkipThirtyOneAttemptsAndRunTheThirtySecond) {
  zone z = fresh_zone();
  // Each failure widens the window by a power of two: five give 1 << 5 = 32 attempts, of which the
  // last one runs.
  for (int i = 0; i < 5; i++)
    defer_compaction(&z, 3);
  EXPECT_EQ(z.compact_defer_shift, 5u);
  EXPECT_EQ(z.compact_order_failed, 3);
  // Asking with order 4 and then with order 3 shows that all orders from the failed one upwards
  // advance the same attempt counter.
  for (int i = 1; i <= 31; i++)
    EXPECT_TRUE(compaction_deferred(&z, 4)) << "attempt " << i;
  EXPECT_FALSE(compaction_deferred(&z, 3)) << "attempt 32";
  // Lower orders than the failed one are never deferred.
  EXPECT_FALSE(compaction_deferred(&z, 2));
}

TEST(CompactionDeferral, TheShiftStopsAtSixSoAtMostSixtyThreeAttemptsAreSkipped) {
  zone z = fresh_zone();
  for (int i = 0; i < 10; i++)
    defer_compaction(&z, 3);
  EXPECT_EQ(z.compact_defer_shift, COMPACT_MAX_DEFER_SHIFT);
  int skipped = 0;
  // Each call also counts an attempt, so the loop ends by itself at the 64th, where 1 << 6 is
  // reached.
  while (compaction_deferred(&z, 3))
    skipped++;
  EXPECT_EQ(skipped, 63);
  // Deferred as long as it can be: the next run starts afresh.
  EXPECT_TRUE(compaction_restarting(&z, 3));
  // The shift and the counter are both at their limits here, so only the order, which lies below
  // the failed 3, makes this false.
  EXPECT_FALSE(compaction_restarting(&z, 2));
}

TEST(CompactionDeferral, SuccessClearsTheCountersAndRaisesTheFailedOrder) {
  zone z = fresh_zone();
  defer_compaction(&z, 3);
  defer_compaction(&z, 3);
  // The failed order becomes one more than the order that worked, 3 + 1 = 4. Order 3 then runs at
  // once although the shift is still 2.
  compaction_defer_reset(&z, 3, false);  // a run that succeeded: counters stay
  EXPECT_EQ(z.compact_defer_shift, 2u);
  EXPECT_EQ(z.compact_order_failed, 4);
  EXPECT_FALSE(compaction_deferred(&z, 3));
  compaction_defer_reset(&z, 5, true);  // an allocation that succeeded
  EXPECT_EQ(z.compact_defer_shift, 0u);
  EXPECT_EQ(z.compact_considered, 0u);
  EXPECT_EQ(z.compact_order_failed, 6);
}

// ---- Scan balance ---------------------------------------------------------------------------

scan_balance_input some_swap(int swappiness, int priority) {
  scan_balance_input in{};
  // Swapping needs both the permission and free swap space. With both present, the later rules of
  // the choice decide.
  in.may_swap = true;
  in.free_swap = 1000;
  in.swappiness = swappiness;
  in.priority = priority;
  // Lists of 16384 pages still leave 4 after a shift by 12, the highest priority tried here, so
  // neither list looks empty to the choice.
  in.anon_inactive = 1 << 14;
  in.file_inactive = 1 << 14;
  in.file_inactive_low = true;  // no easy way out through the file lists
  return in;
}

TEST(ScanBalance, NoSwapOrNoPermissionScansOnlyFileLists) {
  scan_balance_input in = some_swap(60, 4);
  in.free_swap = 0;
  EXPECT_EQ(choose_scan_balance(in), scan_balance::file);
  in = some_swap(60, 4);
  in.may_swap = false;
  EXPECT_EQ(choose_scan_balance(in), scan_balance::file);
}

TEST(ScanBalance, SwappinessZeroNeverPicksTheEqualBalanceEvenAtPriorityZero) {
  // The same input with swappiness 60 does pick the equal balance at priority 0, which shows that
  // the loop below depends on swappiness alone.
  EXPECT_EQ(choose_scan_balance(some_swap(60, 0)), scan_balance::equal);
  for (int priority = 0; priority <= 12; priority++)
    EXPECT_NE(choose_scan_balance(some_swap(0, priority)), scan_balance::equal) << "priority " << priority;
}

TEST(ScanBalance, AFractionalBalanceWithSwappinessZeroGivesTheAnonymousListsNoScan) {
  EXPECT_EQ(choose_scan_balance(some_swap(0, 0)), scan_balance::fract);
  // Index 0 is the anonymous side and index 1 the file side. Equal histories leave swappiness as
  // the only difference between them.
  const unsigned long scanned[2] = {100, 100}, rotated[2] = {10, 10};
  u64 fraction[2], denominator;
  scan_fractions(0, scanned, rotated, fraction, &denominator);
  // At priority 0 the whole list of 16384 pages is on offer, so the zero comes from the fraction
  // and not from a shift that rounds down.
  EXPECT_EQ(scan_target(scan_balance::fract, 1 << 14, 0, false, fraction, denominator), 0u);
  EXPECT_GT(scan_target(scan_balance::fract, 1 << 14, 0, true, fraction, denominator), 0u);
  // swappiness 100 and equal histories split the scan evenly.
  scan_fractions(100, scanned, rotated, fraction, &denominator);
  EXPECT_EQ(fraction[0], fraction[1]);
}

TEST(ScanBalance, FewFilePagesTurnReclaimToTheAnonymousLists) {
  scan_balance_input in = some_swap(60, 4);
  in.file_pages_low = true;
  EXPECT_EQ(choose_scan_balance(in), scan_balance::anon);
  in.file_pages_low = false;
  // Enough inactive file pages let reclaim stay with the file lists and leave swap alone.
  in.file_inactive_low = false;
  EXPECT_EQ(choose_scan_balance(in), scan_balance::file);
}

// ---- OOM score --------------------------------------------------------------------------

struct fake_process {
  task_struct task{};
  signal_struct sig{};
  mm_struct mm{};
  explicit fake_process(long anon, long swapents, int ptes, short adj) {
    // The task, its signal struct and its thread list point into this same object, so a
    // fake_process must stay where it was built and not be copied.
    task.signal = &sig;
    task.group_leader = &task;
    // Any id but 1 would do, since thread group 1 is init and is exempt from scoring.
    task.tgid = task.pid = 100;
    task.mm = &mm;
    INIT_LIST_HEAD(&sig.thread_head);
    list_add(&task.thread_node, &sig.thread_head);
    sig.oom_score_adj = adj;
    atomic_set(&mm.rss_stat[MM_ANONPAGES], static_cast<int>(anon));
    atomic_set(&mm.rss_stat[MM_SWAPENTS], static_cast<int>(swapents));
    atomic_set(&mm.nr_ptes, ptes);
  }
};

TEST(OomBadness, MemoryAdjustmentAndAdministratorDiscount) {
  constexpr unsigned long total = 8192;  // 8 points per 1/1000 of adjustment
  // The base is 1000 + 20 + 3 = 1023 pages, and 3% of it truncates to 30. The adjustment uses 8192
  // / 1000 truncated to 8, so 500 adds 4000 and not 4096. With -999 the sum is 1023 - 7992, which
  // is below zero and is raised to 1, as 0 is kept for tasks that must not be chosen.
  struct {
    const char *why;
    long anon, swapents;
    int ptes;
    short adj;
    bool admin;
    unsigned long score;
  } cases[] = {
      {"resident + swap + tables", 1000, 20, 3, 0, false, 1023},
      {"administrator: 3% less", 1000, 20, 3, 0, true, 1023 - 30},
      {"adjustment in thousandths of the total", 1000, 20, 3, 500, false, 1023 + 4000},
      {"administrator discount before the adjustment", 1000, 20, 3, 500, true, 993 + 4000},
      {"a large negative adjustment still leaves 1", 1000, 20, 3, -999, false, 1},
      {"-1000 is never chosen", 1000, 20, 3, -1000, false, 0},
  };
  for (const auto &c : cases) {
    fake_process p(c.anon, c.swapents, c.ptes, c.adj);
    fake::admin = c.admin;
    EXPECT_EQ(oom_badness(&p.task, nullptr, nullptr, total), c.score) << c.why;
  }
  fake::admin = false;
}

TEST(OomBadness, InitKernelThreadsSkippedSpacesAndVforkChildrenScoreZero) {
  // Without its exemption each of the first three processes would score 1003, so a zero can only
  // come from the one property changed after construction.
  fake_process init(1000, 0, 3, 0);
  init.task.tgid = 1;
  EXPECT_EQ(oom_badness(&init.task, nullptr, nullptr, 8192), 0u);
  fake_process kthread(1000, 0, 3, 0);
  kthread.task.flags |= PF_KTHREAD;
  EXPECT_EQ(oom_badness(&kthread.task, nullptr, nullptr, 8192), 0u);
  fake_process skipped(1000, 0, 3, 0);
  skipped.mm.flags |= 1ul << MMF_OOM_SKIP;
  EXPECT_EQ(oom_badness(&skipped.task, nullptr, nullptr, 8192), 0u);
  fake_process parent(10, 0, 1, 0), child(10, 0, 1, 0);
  completion done;
  // A vfork child is recognized by two things together: a completion its parent waits on, and a
  // space that is the parent's own.
  child.task.mm = &parent.mm;
  child.task.real_parent = &parent.task;
  child.task.vfork_done = &done;
  EXPECT_EQ(oom_badness(&child.task, nullptr, nullptr, 8192), 0u);
  // A thread group whose leader let go of its space is scored by another thread.
  fake_process group(500, 0, 2, 0);
  task_struct second{};
  second.mm = &group.mm;
  second.signal = &group.sig;
  group.task.mm = nullptr;
  // The leader stays first on the thread list, so the search has to pass over a thread without a
  // space before it finds this one. The score is then 500 + 2 = 502.
  list_add_tail(&second.thread_node, &group.sig.thread_head);
  EXPECT_EQ(find_lock_task_mm(&group.task), &second);
  EXPECT_EQ(oom_badness(&group.task, nullptr, nullptr, 8192), 502u);
}

// ---- The slow path ------------------------------------------------------------------------

constexpr unsigned long RAM_PAGES = 8192;
constexpr unsigned long KERNEL_PAGES = 96;
alignas(4096) unsigned char arena[RAM_PAGES * PAGE_SIZE];

// A machine with every frame taken, so each request ends in the slow path's
// decisions; the frames come back at the end.
class SlowPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The allocator's state lasts as long as the process, while suite setup can run again when
    // tests are repeated, so booting is guarded.
    static bool booted;
    if (!booted) {
      booted = true;
      ASSERT_TRUE(host::boot_page_allocator(arena, RAM_PAGES, KERNEL_PAGES));
    }
  }
  void SetUp() override {
    // The filling below passes no reclaim flags, so it leaves these counts at zero for the test
    // body.
    fake::reclaim_calls = fake::compact_calls = fake::oom_calls = 0;
    fake::reclaim_progress = 0;
    fake::compact_answer = COMPACT_SKIPPED;
    fake::reclaimable = 0;
    saved_flags_ = current->flags;
    // Below every watermark: even the reserves are gone.
    while (page *p = alloc_pages(__GFP_NOWARN | __GFP_MEMALLOC, 0))
      held_.push_back(p);
    // Frames parked on the processor's own lists return to the free lists here, and the second
    // loop takes them. Left there, they could satisfy a request that a test expects to fail.
    drain_local_pages(nullptr);
    while (page *p = alloc_pages(__GFP_NOWARN | __GFP_MEMALLOC, 0))
      held_.push_back(p);
    host::reset_printk();
  }
  void TearDown() override {
    current->flags = saved_flags_;
    // The frames must all go back, as the next test fills the same machine again.
    for (page *p : held_)
      __free_page(p);
    drain_local_pages(nullptr);
  }
  unsigned saved_flags_ = 0;
  std::vector<page *> held_;
};

TEST_F(SlowPath, NoRetryCostlyOrderGivesUpWhenEarlyCompactionIsDeferred) {
  // Order 4 is above the costly limit of 3, so compaction is tried before reclaim. A deferred
  // answer ends a no-retry request right there.
  fake::compact_answer = COMPACT_DEFERRED;
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 4), nullptr);
  EXPECT_EQ(fake::compact_calls, 1);
  EXPECT_EQ(fake::reclaim_calls, 0);
  EXPECT_EQ(fake::oom_calls, 0);
}

TEST_F(SlowPath, NoRetryCostlyOrderReclaimsOnceWhenCompactionWasNotDeferred) {
  fake::compact_answer = COMPACT_SKIPPED;
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 4), nullptr);
  EXPECT_EQ(fake::reclaim_calls, 1);
  EXPECT_EQ(fake::compact_calls, 2);  // early, and after reclaim
  EXPECT_EQ(fake::oom_calls, 0);
}

TEST_F(SlowPath, AReclaimingTaskNeverReclaimsCompactsOrKills) {
  // This flag marks a task already inside reclaim, which must not enter it again.
  current->flags |= PF_MEMALLOC;
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
  // Order 2 is tried too, because compaction has nothing to offer an order 0 request.
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 2), nullptr);
  EXPECT_EQ(fake::reclaim_calls, 0);
  EXPECT_EQ(fake::compact_calls, 0);
  EXPECT_EQ(fake::oom_calls, 0);
}

TEST_F(SlowPath, WithoutReclaimableMemoryOneReclaimThenTheKiller) {
  // With nothing reclaimable no zone could reach its watermark, so a second pass would be
  // pointless. The warning is left on so that its text can be checked.
  EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
  EXPECT_EQ(fake::reclaim_calls, 1);
  EXPECT_EQ(fake::oom_calls, 1);
  EXPECT_NE(std::string(host::printk_messages.text).find(": page allocation failure: order:0, mode:0x14000c0(GFP_KERNEL), "
                                            "nodemask=(null)"),
            std::string::npos);
}

TEST_F(SlowPath, ReclaimableMemoryKeepsReclaimGoingForSixteenFruitlessPassesAndOneMore) {
  fake::reclaimable = RAM_PAGES;  // a zone could meet its watermark if reclaim worked
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
  // The count of fruitless passes rises after each one, and retrying stops once it exceeds 16:
  // passes 1 to 16 go round again and the 17th gives up.
  EXPECT_EQ(fake::reclaim_calls, 17);
  EXPECT_EQ(fake::oom_calls, 1);
}

TEST_F(SlowPath, RetryMayFailCostlyOrdersAndNowaitNeverCallTheKiller) {
  // Plain GFP_KERNEL at this order does reach the killer, so the retry flag alone makes the
  // difference.
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, 0), nullptr);
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 4), nullptr);
  EXPECT_EQ(fake::oom_calls, 0);
  // The two requests above did reclaim, so the no-wait request is checked against this count and
  // not against zero.
  int reclaims = fake::reclaim_calls;
  EXPECT_EQ(alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0), nullptr);
  EXPECT_EQ(fake::reclaim_calls, reclaims);
  EXPECT_EQ(fake::oom_calls, 0);
}

TEST_F(SlowPath, NoWarnFailuresPrintNothing) {
  EXPECT_EQ(alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0), nullptr);
  EXPECT_EQ(std::string(host::printk_messages.text).find("page allocation failure"), std::string::npos);
  // The same kind of request without the no-warn flag proves that the log works. It must come
  // second, because the log is cleared only in SetUp.
  EXPECT_EQ(alloc_pages(GFP_NOWAIT, 1), nullptr);
  EXPECT_NE(std::string(host::printk_messages.text).find("page allocation failure: order:1"), std::string::npos);
}

}  // namespace
