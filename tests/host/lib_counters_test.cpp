// Reference counts, lockrefs, error sequence counters, 64-bit atomics and the
// run-once gate.
#include <zavik/atomic.h>
#include <zavik/errseq.h>
#include <zavik/irqflags.h>
#include <zavik/lockref.h>
#include <zavik/mutex.h>
#include <zavik/once.h>
#include <zavik/refcount.h>

#include <host/alloc.h>
#include <host/services.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace zavik;

namespace {

// Drives counters and one-time gates through their corner values, checking both what each call
// returns and what it leaves in the object. The fixture clears the recorded warnings before each
// test, so an expected count of 0 or 1 covers that test alone, and afterwards requires interrupts
// to be unmasked again. The warning record, the work queue and the allocation failure hook are
// host state shared between tests. A test that queues work therefore also runs it before it ends.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_warnings(); }
  void TearDown() override { EXPECT_FALSE(irqs_disabled()) << "interrupts left masked"; }
};

TEST_F(Counters, RefcountDecNotOne) {
  struct Case {
    unsigned int before;
    bool ret;
    unsigned int after;
  } const cases[] = {
      {1, false, 1},
      {2, true, 1},
      {100, true, 99},
      {0xffffffffu, true, 0xffffffffu},  // saturated stays
  };
  // The return value says "this was not the last reference", not "the count went down": 0xffffffff
  // yields true although it stays put. Only 1 is refused, and it is left at 1 for the caller to
  // drop by another route.
  for (const Case &c : cases) {
    refcount_t r;
    refcount_set(&r, c.before);
    EXPECT_EQ(refcount_dec_not_one(&r), c.ret) << c.before;
    EXPECT_EQ(refcount_read(&r), c.after) << c.before;
  }
  EXPECT_EQ(host::warnings.count, 0);
}

TEST_F(Counters, RefcountUnderflowWarnsOnce) {
  refcount_t r = REFCOUNT_INIT(0);
  // A zero count stays 0 instead of wrapping to 0xffffffff, and the caller still gets true. Of the
  // two underflows only the first adds a warning.
  EXPECT_TRUE(refcount_dec_not_one(&r));
  EXPECT_TRUE(refcount_dec_not_one(&r));
  EXPECT_EQ(refcount_read(&r), 0u);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "refcount_t: underflow; use-after-free.\n");
}

TEST_F(Counters, RefcountDecIfOne) {
  refcount_t r = REFCOUNT_INIT(2);
  // Only the step from 1 to 0 is made. With 2 the call must fail without touching the count, so a
  // failed call costs the caller no reference.
  EXPECT_FALSE(refcount_dec_if_one(&r));
  EXPECT_EQ(refcount_read(&r), 2u);
  refcount_set(&r, 1);
  EXPECT_TRUE(refcount_dec_if_one(&r));
  EXPECT_EQ(refcount_read(&r), 0u);
}

TEST_F(Counters, DecAndLockHoldsTheLockOnlyForTheLastPut) {
  mutex m;
  mutex_init(&m);
  refcount_t r = REFCOUNT_INIT(2);
  // Going from 2 to 1 leaves the mutex free. Going from 1 to 0 returns true with the mutex held,
  // and the caller has to unlock it.
  EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
  EXPECT_FALSE(mutex_is_locked(&m));
  EXPECT_EQ(refcount_read(&r), 1u);
  EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
  EXPECT_TRUE(mutex_is_locked(&m));
  EXPECT_EQ(refcount_read(&r), 0u);
  mutex_unlock(&m);

  DEFINE_SPINLOCK(lock);
  // The spinlock form follows the same contract. Each successful call is paired with an unlock
  // because the same lock is taken again further down.
  refcount_set(&r, 1);
  EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
  spin_unlock(&lock);

  atomic_t v = ATOMIC_INIT(2);
  // The atomic_t form returns an int: 0 for the step from 2 to 1 without the lock, 1 for the step
  // to 0 with it.
  EXPECT_EQ(atomic_dec_and_lock(&v, &lock), 0);
  EXPECT_EQ(atomic_read(&v), 1);
  EXPECT_EQ(atomic_dec_and_lock(&v, &lock), 1);
  EXPECT_EQ(atomic_read(&v), 0);
  spin_unlock(&lock);
}

TEST_F(Counters, Lockref) {
  lockref lr{{}, 0};
  EXPECT_FALSE(lockref_get_not_zero(&lr));
  EXPECT_FALSE(lockref_get_or_lock(&lr));
  lockref_get(&lr);
  EXPECT_TRUE(lockref_get_not_zero(&lr));
  EXPECT_EQ(lr.count, 2);
  // Here -1 means that no decrement was made, not that the new count is -1; the count is still 2
  // afterwards.
  EXPECT_EQ(lockref_put_return(&lr), -1);
  EXPECT_EQ(lr.count, 2);
  EXPECT_TRUE(lockref_put_or_lock(&lr));
  EXPECT_EQ(lr.count, 1);
  EXPECT_FALSE(lockref_put_or_lock(&lr));  // the last put goes the locked way
  EXPECT_EQ(lr.count, 1);
  lockref_mark_dead(&lr);
  // Death is recorded as a negative count, which lets lockref_get_not_dead refuse by looking at
  // the count alone. Zero is not dead, so after the reset below the same call succeeds and gives
  // 1.
  EXPECT_EQ(lr.count, -128);
  EXPECT_FALSE(lockref_get_not_dead(&lr));
  EXPECT_EQ(lr.count, -128);
  lr.count = 0;
  EXPECT_TRUE(lockref_get_not_dead(&lr));
  EXPECT_EQ(lr.count, 1);
}

TEST_F(Counters, ErrseqReportsEachErrorOncePerSampler) {
  errseq_t e = 0;
  errseq_t since = errseq_sample(&e);
  EXPECT_EQ(since, 0u);
  // The low 12 bits hold the positive error number, 0x1000 marks the value as seen, and a counter
  // sits above that. Setting -5 on an empty word gives 5, with no seen mark.
  EXPECT_EQ(errseq_set(&e, -5), 5u);
  // Nobody has seen it: a new sampler still gets it reported.
  EXPECT_EQ(errseq_sample(&e), 0u);
  EXPECT_EQ(errseq_check(&e, since), -5);
  // Unlike errseq_check, this call marks the shared word as seen (5 becomes 0x1005) and copies it
  // to the sampler, so the next comparison finds both equal and returns 0.
  EXPECT_EQ(errseq_check_and_advance(&e, &since), -5);
  EXPECT_EQ(e, 0x1005u);
  EXPECT_EQ(since, 0x1005u);
  EXPECT_EQ(errseq_check_and_advance(&e, &since), 0);
  // An error recorded but already seen by this sampler is not new.
  EXPECT_EQ(errseq_check(&e, since), 0);
  EXPECT_EQ(errseq_sample(&e), 0x1005u);

  // The same error again, after it was seen, must look new.
  EXPECT_EQ(errseq_set(&e, -5), 0x2005u);
  EXPECT_EQ(errseq_check(&e, since), -5);
  // A second error before anyone looked changes only the error field.
  EXPECT_EQ(errseq_set(&e, -28), 0x201cu);
  EXPECT_EQ(errseq_check_and_advance(&e, &since), -28);
  // 28 is 0x1c. The word was 0x201c, and advancing added the seen mark 0x1000.
  EXPECT_EQ(since, 0x301cu);
}

TEST_F(Counters, ErrseqRejectsInvalidErrors) {
  errseq_t e = 0x1005;
  // Accepted errors run from -1 to -4095, the range that fits the 12-bit field. Zero, a positive
  // number, -4096 and INT_MIN each warn and leave the word alone.
  for (int err : {0, 5, -4096, INT_MIN}) {
    host::reset_warnings();
    EXPECT_EQ(errseq_set(&e, err), 0x1005u) << err;
    EXPECT_EQ(e, 0x1005u);
    EXPECT_EQ(host::warnings.count, 1) << err;
    EXPECT_EQ(std::string(host::warnings.message), "err = " + std::to_string(err) + "\n");
  }
  // 4095 is 0xfff, the largest error that fits. The old word 0x1005 was marked as seen, so the
  // counter also steps, giving 0x2000 + 0xfff.
  EXPECT_EQ(errseq_set(&e, -4095), 0x2fffu);
}

TEST_F(Counters, Atomic64) {
  atomic64_t v = ATOMIC64_INIT(0xffffffffLL);
  EXPECT_EQ(atomic64_add_return(1, &v), 0x100000000LL);  // carry into the high word
  // The fetch_ forms return the value before the operation and the _return forms the value after
  // it. This one reports 0x100000000 and stores 0xfffffffe, a borrow out of the high word.
  EXPECT_EQ(atomic64_fetch_sub(2, &v), 0x100000000LL);
  EXPECT_EQ(atomic64_read(&v), 0xfffffffeLL);
  EXPECT_EQ(atomic64_fetch_or(0x100000001LL, &v), 0xfffffffeLL);
  // The preceding OR left 0x1ffffffff, so the AND yields exactly its mask, 0x1000000f0.
  EXPECT_EQ(atomic64_and_return(0x1000000f0LL, &v), 0x1000000f0LL);
  EXPECT_EQ(atomic64_xor_return(-1, &v), ~0x1000000f0LL);
  EXPECT_EQ(atomic64_xchg(&v, 7), ~0x1000000f0LL);

  // The old value comes back whether or not the swap happens, so the caller must compare it with
  // the expected value: 7 is not 6, and nothing is stored.
  EXPECT_EQ(atomic64_cmpxchg(&v, 6, 9), 7);
  EXPECT_EQ(atomic64_read(&v), 7);
  EXPECT_EQ(atomic64_cmpxchg(&v, 7, 9), 7);
  EXPECT_EQ(atomic64_read(&v), 9);

  // The last argument is the forbidden value. The counter is 9, so "unless 9" refuses and "unless
  // 8" adds, giving 10.
  EXPECT_FALSE(atomic64_add_unless(&v, 1, 9));
  EXPECT_TRUE(atomic64_add_unless(&v, 1, 8));
  EXPECT_EQ(atomic64_read(&v), 10);

  atomic64_set(&v, 1);
  EXPECT_EQ(atomic64_dec_if_positive(&v), 0);
  // The result is the decremented value even when it is not stored: -1 is returned while the
  // counter stays 0.
  EXPECT_EQ(atomic64_dec_if_positive(&v), -1);
  EXPECT_EQ(atomic64_read(&v), 0);

  // Each operation restores the interrupt state it found.
  unsigned long flags;
  // Interrupts are masked before the operation, so an unconditional unmask inside it would show up
  // in the check that follows.
  local_irq_save(flags);
  atomic64_inc(&v);
  EXPECT_TRUE(irqs_disabled());
  local_irq_restore(flags);
  EXPECT_EQ(atomic64_read(&v), 1);
}

TEST_F(Counters, Atomic32Helpers) {
  atomic_t v = ATOMIC_INIT(1);
  EXPECT_EQ(atomic_dec_if_positive(&v), 0);
  EXPECT_EQ(atomic_dec_if_positive(&v), -1);
  EXPECT_EQ(atomic_read(&v), 0);
  EXPECT_FALSE(atomic_inc_not_zero(&v));
  // The counter is 0, not the forbidden 1, so 5 is added and the old value 0 returned.
  EXPECT_EQ(atomic_fetch_add_unless(&v, 5, 1), 0);
  EXPECT_EQ(atomic_read(&v), 5);
  EXPECT_EQ(atomic_xchg(&v, 0x7fffffff), 5);
  EXPECT_EQ(atomic_add_return(1, &v), static_cast<int>(0x80000000u));  // wraps
}

// Sums the arguments instead of counting calls, so the total tells which sites ran: 1 from the
// first and 10 from the second make 11.
int once_runs;
void count_run(int by) {
  once_runs += by;
  EXPECT_TRUE(irqs_disabled()) << "the one-time work runs with interrupts masked";
}

// Each DO_ONCE expansion has a gate of its own that stays spent for the rest of the process.
// Wrapping it in a function lets a test pass the same gate repeatedly.
bool pass_once_site() { return DO_ONCE(count_run, 1); }
bool pass_other_site() { return DO_ONCE(count_run, 10); }

TEST_F(Counters, DoOnceRunsOnceAndTurnsItsKeyOff) {
  once_runs = 0;
  long live = host::kmalloc_live();
  EXPECT_TRUE(pass_once_site());
  EXPECT_FALSE(pass_once_site());
  EXPECT_EQ(once_runs, 1);
  // The first pass only queues the work that turns the key off; nothing happens to the key until
  // run_work. The later pass then goes through a site whose key is off.
  EXPECT_EQ(host::work_queued(), 1u);
  EXPECT_EQ(host::run_work(), 1u);
  EXPECT_EQ(host::kmalloc_live(), live);  // the work item freed itself
  EXPECT_FALSE(pass_once_site());
  EXPECT_EQ(host::warnings.count, 0);

  // Without memory for the work item the key stays on, and the done flag
  // alone keeps the work from running again.
  host::kmalloc_fail_nth(1);
  EXPECT_TRUE(pass_other_site());
  EXPECT_EQ(host::work_queued(), 0u);
  EXPECT_FALSE(pass_other_site());
  EXPECT_EQ(once_runs, 11);
}

// Needs its own gate, since a site already passed by another test would not run again.
bool pass_early_site() { return DO_ONCE(count_run, 100); }

TEST_F(Counters, DoOnceBeforeJumpLabelInitWarns) {
  static_key_initialized = false;
  EXPECT_TRUE(pass_early_site());
  EXPECT_EQ(host::run_work(), 1u);
  // The flag is global, so it is set back before the checks. It has to stay false until run_work
  // is done, because the warning comes from the key being turned off.
  static_key_initialized = true;
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "static_key_slow_dec used before call to jump_label_init");
}

}  // namespace
