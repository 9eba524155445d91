// Pids and task work on the host: number allocation with the reserved range
// and the wrap at pid_max, lookups through the hash, the task links and the
// record's lifetime; the order task work runs in and the closed chain.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <host/services.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/pid.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/task_work.h>

namespace zavik {

namespace {

// The running task of these tests, with a thread record for its flags.
thread_info current_info;
task_struct current_task;

}  // namespace

task_struct init_task;
// Anything in the code under test that reads current gets this one record, so what a test writes
// to it, such as flags or task_works, is what that code sees.
task_struct *get_current() { return &current_task; }
int pid_ns_prepare_proc(pid_namespace *) { return 0; }

// The pid hash comes from the general allocator here.
void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long, int, int, unsigned *hash_shift,
                              unsigned *, unsigned long, unsigned long) {
  *hash_shift = 4;
  // A shift of 4 gives 1 << 4 = 16 buckets, all zeroed, so a test that holds hundreds of pids also
  // exercises chains with several entries.
  return calloc(1u << *hash_shift, bucketsize);
}

namespace {

class PidTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the hash and the number map carry over from test to test and
  // TearDown has to hand every number back.
  static void SetUpTestSuite() {
    current_task.stack = &current_info;
    pidhash_init();
    pidmap_init();
  }
  void SetUp() override {
    // The search starts after last_pid, so 0 makes 1 the first number handed out, provided earlier
    // tests left it free.
    init_pid_ns.last_pid = 0;
    pid_max = PID_MAX_DEFAULT;
  }
  void TearDown() override {
    for (pid *p : held)
      free_pid(p);
    held.clear();
    // Records are released only after a grace period; waiting here keeps pending callbacks from
    // running into the next test.
    rcu_barrier();
    pid_max = PID_MAX_DEFAULT;
  }
  // Error pointers are returned but not held, so TearDown never passes one to free_pid.
  pid *alloc() {
    pid *p = alloc_pid(&init_pid_ns);
    if (!IS_ERR(p))
      held.push_back(p);
    return p;
  }
  void release(pid *p) {
    // Forget the pid before freeing it, or TearDown would free it a second time.
    std::erase(held, p);
    free_pid(p);
    rcu_barrier();
  }
  std::vector<pid *> held;
};

TEST_F(PidTest, NumbersCountUpFromOneAndWrapToTheFirstAfterTheReservedOnes) {
  EXPECT_EQ(pid_nr(alloc()), 1);
  EXPECT_EQ(pid_nr(alloc()), 2);
  // The next candidate is pid_max - 1, the highest valid number; the one after that would be
  // pid_max, so the search restarts at RESERVED_PIDS.
  init_pid_ns.last_pid = pid_max - 2;
  EXPECT_EQ(pid_nr(alloc()), pid_max - 1);
  EXPECT_EQ(pid_nr(alloc()), RESERVED_PIDS);
  EXPECT_EQ(pid_nr(alloc()), RESERVED_PIDS + 1);
}

TEST_F(PidTest, TheWrapSkipsNumbersInUseAndFailsWhenAllAreTaken) {
  pid_max = RESERVED_PIDS + 10;
  // Takes 1 to RESERVED_PIDS + 9, which is every number below pid_max.
  for (int nr = 1; nr < pid_max; nr++)
    ASSERT_EQ(pid_nr(alloc()), nr);
  pid *p = alloc_pid(&init_pid_ns);
  ASSERT_TRUE(IS_ERR(p));
  EXPECT_EQ(PTR_ERR(p), -EAGAIN);

  // A free number below the reserved bound is not handed out again; one
  // above it is, wherever the last allocation stood.
  release(find_pid_ns(5, &init_pid_ns));
  release(find_pid_ns(RESERVED_PIDS + 4, &init_pid_ns));
  // The last allocation was RESERVED_PIDS + 9, so the search wraps to RESERVED_PIDS and passes
  // four numbers in use before it reaches the free one.
  EXPECT_EQ(pid_nr(alloc()), RESERVED_PIDS + 4);
  // Number 5 is still free here, yet allocation fails because the wrapped search starts above it.
  p = alloc_pid(&init_pid_ns);
  ASSERT_TRUE(IS_ERR(p));
  EXPECT_EQ(PTR_ERR(p), -EAGAIN);
}

TEST_F(PidTest, LookupsFindHashedNumbersOnlyAndTheNextOneUp) {
  pid *a = alloc();
  pid *b = alloc();
  EXPECT_EQ(find_pid_ns(1, &init_pid_ns), a);
  EXPECT_EQ(find_pid_ns(2, &init_pid_ns), b);
  EXPECT_EQ(find_pid_ns(0, &init_pid_ns), nullptr);  // the initial task's pid is never hashed
  EXPECT_EQ(find_pid_ns(3, &init_pid_ns), nullptr);

  // Leaves a gap from 3 to 999 for the searches below to cross.
  init_pid_ns.last_pid = 999;
  pid *c = alloc();
  ASSERT_EQ(pid_nr(c), 1000);
  // next_pidmap looks strictly above its argument, while find_ge_pid also accepts the number
  // itself.
  EXPECT_EQ(next_pidmap(&init_pid_ns, 2), 1000);
  EXPECT_EQ(find_ge_pid(3, &init_pid_ns), c);
  EXPECT_EQ(find_ge_pid(1001, &init_pid_ns), nullptr);
  EXPECT_EQ(next_pidmap(&init_pid_ns, PID_MAX_LIMIT), -1);

  release(a);
  EXPECT_EQ(find_pid_ns(1, &init_pid_ns), nullptr);
  EXPECT_EQ(pid_nr_ns(c, &init_pid_ns), 1000);
  EXPECT_EQ(pid_nr_ns(nullptr, &init_pid_ns), 0);
}

TEST_F(PidTest, TasksLinkByTypeAndTheRecordLivesWhileAnyTaskLinksToIt) {
  task_struct leader = {}, member = {};
  pid *own = alloc(), *group = alloc(), *other = alloc();
  leader.group_leader = &leader;
  member.group_leader = &member;
  // attach_pid is given only the task and the type, so the pid pointer must already be in the
  // link.
  leader.pids[PIDTYPE_PID].pid = own;
  leader.pids[PIDTYPE_PGID].pid = group;
  member.pids[PIDTYPE_PID].pid = other;
  member.pids[PIDTYPE_PGID].pid = group;
  attach_pid(&leader, PIDTYPE_PID);
  attach_pid(&leader, PIDTYPE_PGID);
  attach_pid(&member, PIDTYPE_PID);
  attach_pid(&member, PIDTYPE_PGID);

  EXPECT_EQ(find_task_by_pid_ns(pid_nr(own), &init_pid_ns), &leader);
  EXPECT_EQ(pid_task(group, PIDTYPE_PGID), &member);  // the most recently attached
  EXPECT_EQ(pid_task(group, PIDTYPE_PID), nullptr);
  EXPECT_EQ(__task_pid_nr_ns(&member, PIDTYPE_PGID, &init_pid_ns), pid_nr(group));

  // The group's number outlives its leader's link while a member holds it.
  std::erase(held, group);
  // Detaching the last task frees the pid, so both must leave held first or TearDown would free
  // them again.
  std::erase(held, own);
  int group_nr = pid_nr(group);
  detach_pid(&leader, PIDTYPE_PGID);
  detach_pid(&leader, PIDTYPE_PID);
  EXPECT_EQ(find_pid_ns(pid_nr(other), &init_pid_ns), other);
  EXPECT_EQ(find_pid_ns(group_nr, &init_pid_ns), group);
  EXPECT_EQ(__task_pid_nr_ns(&leader, PIDTYPE_PID, &init_pid_ns), 0);  // unhashed
  EXPECT_EQ(leader.pids[PIDTYPE_PID].pid, nullptr);

  // This was the last link to the group, so its number goes now. Both tasks live on the stack and
  // must be fully detached before the test returns.
  detach_pid(&member, PIDTYPE_PGID);
  rcu_barrier();
  EXPECT_EQ(find_pid_ns(group_nr, &init_pid_ns), nullptr);
  std::erase(held, other);
  detach_pid(&member, PIDTYPE_PID);
  rcu_barrier();
}

TEST_F(PidTest, AReferenceKeepsTheRecordAfterItsNumberIsFreed) {
  // Counts are compared with this baseline, since the cache may already have live objects.
  long live = host::kmem_cache_live(init_pid_ns.pid_cachep);
  pid *p = alloc_pid(&init_pid_ns);
  ASSERT_FALSE(IS_ERR(p));
  // The record now has two references, and free_pid gives up only one of them.
  get_pid(p);
  free_pid(p);
  rcu_barrier();  // the grace period drops the hash's reference
  EXPECT_EQ(host::kmem_cache_live(init_pid_ns.pid_cachep), live + 1);
  put_pid(p);
  EXPECT_EQ(host::kmem_cache_live(init_pid_ns.pid_cachep), live);
  put_pid(nullptr);
}

// ---- Task work ------------------------------------------------------------------

struct record {
  callback_head work;
  int id;
};

std::vector<int> ran;
// Work that note_and_queue adds once; it is cleared after use so that a later callback does not
// queue it again.
record *requeue;

void note(callback_head *head) { ran.push_back(container_of(head, record, work)->id); }

void note_and_queue(callback_head *head) {
  note(head);
  if (requeue) {
    EXPECT_EQ(task_work_add(current, &requeue->work, false), 0);
    requeue = nullptr;
  }
}

class TaskWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears PF_EXITING and a chain left closed by an earlier test, but also wipes the stack
    // pointer, which is why it is set again below.
    current_task = {};
    current_info = {};
    current_task.stack = &current_info;
    ran.clear();
  }
};

TEST_F(TaskWorkTest, RunsNewestFirstIncludingWorkQueuedWhileRunning) {
  record a{{}, 1}, b{{}, 2}, c{{}, 3}, late{{}, 4};
  init_task_work(&a.work, note_and_queue);
  init_task_work(&b.work, note);
  init_task_work(&c.work, note);
  init_task_work(&late.work, note);
  requeue = &late;
  ASSERT_EQ(task_work_add(current, &a.work, false), 0);
  ASSERT_EQ(task_work_add(current, &b.work, true), 0);
  EXPECT_TRUE(test_ti_thread_flag(&current_info, TIF_NOTIFY_RESUME));
  ASSERT_EQ(task_work_add(current, &c.work, false), 0);
  task_work_run();
  // The first batch runs as 3, 2, 1; record 1 queues record 4 while running, and the same
  // task_work_run call picks it up in another pass.
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1, 4}));
  EXPECT_EQ(current->task_works, nullptr);
}

TEST_F(TaskWorkTest, CancelTakesTheNewestWithTheFunction) {
  record a{{}, 1}, b{{}, 2}, c{{}, 3};
  init_task_work(&a.work, note);
  init_task_work(&b.work, note_and_queue);
  init_task_work(&c.work, note);
  for (record *r : {&a, &b, &c})
    ASSERT_EQ(task_work_add(current, &r->work, false), 0);
  EXPECT_EQ(task_work_cancel(current, note), &c.work);
  // With c gone the chain is b, a; b has a different function, so the search passes over it and
  // unlinks a.
  EXPECT_EQ(task_work_cancel(current, note), &a.work);
  EXPECT_EQ(task_work_cancel(current, note), nullptr);
  requeue = nullptr;
  task_work_run();
  EXPECT_EQ(ran, (std::vector<int>{2}));
}

TEST_F(TaskWorkTest, AnExitingTaskClosesItsChainForGood) {
  record a{{}, 1}, b{{}, 2};
  init_task_work(&a.work, note);
  init_task_work(&b.work, note);
  ASSERT_EQ(task_work_add(current, &a.work, false), 0);
  // Set after a is queued: the run still executes pending work and closes the chain only once it
  // is empty.
  current->flags |= PF_EXITING;
  task_work_run();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(task_work_add(current, &b.work, false), -ESRCH);
  EXPECT_EQ(task_work_cancel(current, note), nullptr);
  task_work_run();
  EXPECT_EQ(ran, (std::vector<int>{1}));
}

}  // namespace

}  // namespace zavik
