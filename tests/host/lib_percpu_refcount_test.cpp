// percpu_ref: per-processor and atomic modes, kill, reinit and the switches
// that wait for an RCU grace period.
#include <zavik/irqflags.h>
#include <zavik/percpu-refcount.h>

#include <host/services.h>

#include <gtest/gtest.h>

#include <string>

using namespace zavik;

namespace {

int releases;
int confirms;
void count_release(percpu_ref *) { releases++; }
void count_confirm(percpu_ref *ref) {
  confirms++;
  // Confirmation comes only once the ref is atomic.
  EXPECT_EQ(__percpu_ref_counter(ref), nullptr);
}

u32 percpu_value(percpu_ref *ref) {
  return *reinterpret_cast<u32 *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

class PercpuRef : public ::testing::Test {
 protected:
  void SetUp() override {
    releases = confirms = 0;
    host::reset_warnings();
    live_ = host::kvmalloc_live();
    // A sleeping switch waits for the grace period that the test ends here.
    host::schedule_hook = [] { host::rcu_grace_period(); };
    host::schedule_calls = 0;
  }
  void TearDown() override {
    host::schedule_hook = nullptr;
    EXPECT_EQ(host::rcu_pending(), 0u);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(host::kvmalloc_live(), live_) << "per-processor counter leaked";
  }
  long live_;
};

TEST_F(PercpuRef, InitFlags) {
  struct Case {
    unsigned int flags;
    u32 count;
    uintptr_t mode;
  } const cases[] = {
      {0, PERCPU_COUNT_BIAS + 1, 0},
      {PERCPU_REF_INIT_ATOMIC, 1, __PERCPU_REF_ATOMIC},
      {PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD},
      {PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD},
  };
  for (const Case &c : cases) {
    percpu_ref ref;
    ASSERT_EQ(percpu_ref_init(&ref, count_release, c.flags, GFP_KERNEL), 0);
    EXPECT_EQ(static_cast<u32>(atomic_read(&ref.count)), c.count) << c.flags;
    EXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, c.mode) << c.flags;
    EXPECT_EQ(ref.force_atomic, (c.flags & PERCPU_REF_INIT_ATOMIC) != 0);
    EXPECT_EQ(ref.confirm_switch, nullptr);
    percpu_ref_exit(&ref);
    EXPECT_EQ(ref.percpu_count_ptr, 3u);
    percpu_ref_exit(&ref);  // already freed: nothing
  }
}

TEST_F(PercpuRef, KillReleasesAfterGracePeriodAndLastPut) {
  percpu_ref ref;
  ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_get(&ref);
  percpu_ref_get(&ref);
  percpu_ref_put(&ref);
  EXPECT_EQ(percpu_value(&ref), 1u);  // per-processor mode touches only the counter
  EXPECT_EQ(static_cast<u32>(atomic_read(&ref.count)), PERCPU_COUNT_BIAS + 1);

  percpu_ref_kill_and_confirm(&ref, count_confirm);
  EXPECT_TRUE(percpu_ref_is_dying(&ref));
  EXPECT_FALSE(percpu_ref_tryget_live(&ref));
  EXPECT_EQ(confirms, 0);
  EXPECT_EQ(releases, 0);
  // Gets and puts during the switch go to the shared count.
  percpu_ref_get(&ref);
  percpu_ref_put(&ref);

  EXPECT_EQ(host::rcu_grace_period(), 1u);
  EXPECT_EQ(confirms, 1);
  EXPECT_EQ(releases, 0);  // the reference taken with get is still held
  EXPECT_EQ(atomic_read(&ref.count), 1);
  EXPECT_TRUE(percpu_ref_tryget(&ref));
  percpu_ref_put(&ref);
  percpu_ref_put(&ref);
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(percpu_ref_is_zero(&ref));
  EXPECT_FALSE(percpu_ref_tryget(&ref));
  EXPECT_EQ(host::warnings.count, 0);
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, KillWithoutOtherReferencesReleasesAtGracePeriod) {
  percpu_ref ref;
  ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_kill(&ref);
  EXPECT_EQ(releases, 0);
  host::rcu_grace_period();
  EXPECT_EQ(releases, 1);
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, KillTwiceWarnsOnceAndReinitRevives) {
  percpu_ref ref;
  ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_get(&ref);  // keep it from being released by the second kill
  percpu_ref_get(&ref);
  percpu_ref_kill(&ref);
  percpu_ref_kill(&ref);  // waits for the first switch: sleeps once
  EXPECT_EQ(host::schedule_calls, 1);
  percpu_ref_kill(&ref);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(std::string(host::warnings.message).rfind("percpu_ref_kill_and_confirm called more than once on ", 0),
            0u)
      << host::warnings.message;
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(percpu_ref_is_zero(&ref));

  host::reset_warnings();
  percpu_ref_reinit(&ref);
  EXPECT_EQ(host::warnings.count, 0);
  EXPECT_FALSE(percpu_ref_is_dying(&ref));
  EXPECT_NE(__percpu_ref_counter(&ref), nullptr);
  EXPECT_EQ(static_cast<u32>(atomic_read(&ref.count)), PERCPU_COUNT_BIAS + 1);
  EXPECT_EQ(percpu_value(&ref), 0u);

  // Reinit of a live ref warns (once per site).
  percpu_ref_reinit(&ref);
  EXPECT_EQ(host::warnings.count, 1);
  percpu_ref_kill(&ref);
  host::rcu_grace_period();
  percpu_ref_put(&ref);
  EXPECT_EQ(releases, 2);
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, SwitchToAtomicAndBack) {
  percpu_ref ref;
  ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  for (int i = 0; i < 3; i++)
    percpu_ref_get(&ref);
  percpu_ref_switch_to_atomic_sync(&ref);
  EXPECT_EQ(host::schedule_calls, 1);
  EXPECT_TRUE(ref.force_atomic);
  EXPECT_EQ(ref.confirm_switch, nullptr);
  EXPECT_EQ(atomic_read(&ref.count), 4);  // the exact count, no bias

  // Already atomic: confirmed at once, no grace period.
  percpu_ref_switch_to_atomic(&ref, count_confirm);
  EXPECT_EQ(confirms, 1);
  EXPECT_EQ(host::rcu_pending(), 0u);

  percpu_ref_switch_to_percpu(&ref);
  EXPECT_FALSE(ref.force_atomic);
  EXPECT_EQ(static_cast<u32>(atomic_read(&ref.count)), PERCPU_COUNT_BIAS + 4);
  EXPECT_EQ(percpu_value(&ref), 0u);
  for (int i = 0; i < 3; i++)
    percpu_ref_put(&ref);
  EXPECT_EQ(percpu_value(&ref), static_cast<u32>(-3));

  // Killing folds the per-processor counter in: 3 puts cancel 3 gets.
  percpu_ref_kill(&ref);
  host::rcu_grace_period();
  EXPECT_EQ(releases, 1);
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, SwitchBackWaitsForAtomicSwitchInProgress) {
  percpu_ref ref;
  ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
  percpu_ref_switch_to_atomic(&ref, count_confirm);
  EXPECT_NE(ref.confirm_switch, nullptr);
  percpu_ref_switch_to_percpu(&ref);  // sleeps until the grace period
  EXPECT_EQ(host::schedule_calls, 1);
  EXPECT_EQ(confirms, 1);
  EXPECT_NE(__percpu_ref_counter(&ref), nullptr);
  EXPECT_EQ(static_cast<u32>(atomic_read(&ref.count)), PERCPU_COUNT_BIAS + 1);
  percpu_ref_kill(&ref);
  host::rcu_grace_period();
  EXPECT_EQ(releases, 1);
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, ExitDuringSwitchWarns) {
  percpu_ref ref;
  ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
  ref.confirm_switch = count_confirm;  // as while a switch to atomic mode is in progress
  percpu_ref_exit(&ref);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(ref.percpu_count_ptr, 3u);
}

}  // namespace
