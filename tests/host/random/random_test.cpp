// The random driver's pools and generator on the host: mixing, entropy
// accounting, interrupt and timer input, seeding states and the output
// batches.
#include <gtest/gtest.h>

#include <vector>
#include <string.h>

#include <asm/ptrace.h>
#include <host/cp0.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/sys.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/random.h>
#include <zavik/timekeeping.h>
#include <zavik/uuid.h>
#include <zavik/wait.h>

#include "random_internal.h"

namespace zavik {
// The register frame and time the pools read, under the test's control.
namespace {
ktime_t real_time = 1234567;
}
pt_regs *test_irq_regs;
pt_regs *get_irq_regs() { return test_irq_regs; }
ktime_t ktime_get_with_offset(tk_offsets) { return real_time; }
bool kthread_should_stop() { return false; }
// Nothing in these tests waits for the generator or the pool.
long prepare_to_wait_event(wait_queue_head *, wait_queue_entry *, int) {
  ADD_FAILURE() << "unexpected wait";
  return -ERESTARTSYS;
}
// No file asks for SIGIO here.
void kill_fasync(fasync_struct **, int, int) {}
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);

// The identification record start-up mixes in.
new_utsname system_utsname = {"Zavik", "node-a", "1.0", "#1", "mips", "(none)"};
int random_ratelimit_disable;
}  // namespace zavik

using namespace zavik;

namespace {

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (entropy_store *r : {&input_pool, &blocking_pool}) {
      ::memset(r->pool, 0, sizeof(u32) * r->poolinfo->poolwords);
      r->add_ptr = r->input_rotate = 0;
      r->entropy_count = r->entropy_total = 0;
      r->initialized = false;
    }
    ::memset(&irq_randomness, 0, sizeof(irq_randomness));
    ::memset(&primary_crng, 0, sizeof(primary_crng));
    crng_init = 0;
    crng_init_cnt = 0;
    invalidate_batched_entropy();
    host::reset_cp0();
    host::cp0.value[15][0] = 0x0001974c;  // a 74Kc: the Count register is the sample
    host::cp0.value[9][0] = 0x1000;
    jiffies = INITIAL_JIFFIES;
    host::reset_printk();
    host::reset_warnings();
    test_irq_regs = nullptr;
  }

  // Interrupts with the Count register moving as a real clock would.
  void interrupts(int n) {
    for (int i = 0; i < n; i++) {
      host::cp0.value[9][0] += 3137 + static_cast<u32>(i * 7);
      add_interrupt_randomness(11, 0);
    }
  }
};

TEST_F(RandomTest, MixingOneByteTwistsTheLastWord) {
  const u8 byte = 0x80;  // sign-extends to 0xffffff80
  mix_pool_bytes(&input_pool, &byte, 1);
  EXPECT_EQ(input_pool.pool[127], 0x1ffffff0u);
  EXPECT_EQ(input_pool.add_ptr, 127);
  EXPECT_EQ(input_pool.input_rotate, 7);
  for (int i = 0; i < 127; i++)
    EXPECT_EQ(input_pool.pool[i], 0u) << i;
}

TEST_F(RandomTest, CreditingApproachesTheSizeAndNeverGoesNegative) {
  // Unseeded, the first 128 bits reseed the generator, which takes 32 bytes.
  credit_entropy_bits(&input_pool, 4096);
  EXPECT_EQ(crng_init, 2);
  EXPECT_EQ(input_pool.entropy_count, 12288 + 7680 - 32 * 64);
  input_pool.entropy_count = 0;
  credit_entropy_bits(&input_pool, 4096);
  EXPECT_EQ(input_pool.entropy_count, 12288 + 7680);

  blocking_pool.entropy_count = 16;
  credit_entropy_bits(&blocking_pool, -1);
  EXPECT_EQ(blocking_pool.entropy_count, 8);
  EXPECT_EQ(host::warnings.count, 0);
  credit_entropy_bits(&blocking_pool, -2);
  EXPECT_EQ(blocking_pool.entropy_count, 0);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_NE(strstr(host::printk_messages.text, "random: negative entropy/overflow: pool blocking count -8"), nullptr);
}

TEST_F(RandomTest, AccountGrantsWholeBytesAboveTheMinimum) {
  blocking_pool.entropy_count = 100;
  EXPECT_EQ(account(&blocking_pool, 10, 2), 0u);
  EXPECT_EQ(blocking_pool.entropy_count, 100);
  EXPECT_EQ(account(&blocking_pool, 10, 0), 1u);
  EXPECT_EQ(blocking_pool.entropy_count, 36);
}

TEST_F(RandomTest, StartUpKeysTheGeneratorWithoutSeedingIt) {
  ASSERT_EQ(rand_initialize(), 0);
  EXPECT_EQ(primary_crng.state[0], 0x65787061u);
  EXPECT_EQ(primary_crng.state[1], 0x6e642033u);
  EXPECT_EQ(primary_crng.state[2], 0x322d6279u);
  EXPECT_EQ(primary_crng.state[3], 0x7465206bu);
  EXPECT_EQ(crng_init, 0);
  EXPECT_EQ(input_pool.entropy_count, 0);
  // The key came out of the pool, so it is not the pool's zero state.
  u32 zero[12] = {};
  EXPECT_NE(::memcmp(&primary_crng.state[4], zero, sizeof(zero)), 0);
}

// Machines that differ only in their node name start from different keys.
TEST_F(RandomTest, StartUpMixesInTheIdentificationRecord) {
  auto key_after_start = [this](const char *node) {
    SetUp();
    strlcpy(system_utsname.nodename, node, sizeof(system_utsname.nodename));
    EXPECT_EQ(rand_initialize(), 0);
    return std::vector<u32>(&primary_crng.state[4], &primary_crng.state[16]);
  };
  std::vector<u32> a = key_after_start("node-a"), a_again = key_after_start("node-a");
  std::vector<u32> b = key_after_start("node-b");
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  strlcpy(system_utsname.nodename, "node-a", sizeof(system_utsname.nodename));
}

TEST_F(RandomTest, InterruptsFastLoadThenFeedTheInputPool) {
  ASSERT_EQ(rand_initialize(), 0);
  // Four batches of 64 interrupts fold 64 bytes into the key.
  interrupts(64 * 4 - 1);
  EXPECT_EQ(crng_init, 0);
  interrupts(1);
  EXPECT_EQ(crng_init, 1);
  EXPECT_NE(strstr(host::printk_messages.text, "random: fast init done\n"), nullptr);
  EXPECT_EQ(input_pool.entropy_count, 0);

  // Now 63 interrupts within a second leave the pool alone; the 64th flushes
  // the fast pool into it and credits one bit.
  u32 before[128];
  ::memcpy(before, input_pool.pool, sizeof(before));
  interrupts(63);
  EXPECT_EQ(::memcmp(before, input_pool.pool, sizeof(before)), 0);
  EXPECT_EQ(input_pool.entropy_total, 0);
  interrupts(1);
  EXPECT_NE(::memcmp(before, input_pool.pool, sizeof(before)), 0);
  EXPECT_EQ(input_pool.entropy_total, 1);
  EXPECT_EQ(input_pool.entropy_count, (32768 * 8 * 3) >> 17);

  // After a second one interrupt is enough.
  jiffies = jiffies + HZ + 1;
  interrupts(1);
  EXPECT_EQ(input_pool.entropy_total, 2);
}

TEST_F(RandomTest, WithoutACycleCounterEventsTakeSuccessiveWordsOfTheFrame) {
  host::cp0.value[15][0] = 0x00000300;  // an R6000-class part: the entropy sample is 0
  pt_regs regs = {};
  regs.cp0_epc = 0x80001234;
  test_irq_regs = &regs;
  constexpr unsigned int words = sizeof(pt_regs) / sizeof(u32);

  // The event's sample is the frame word at the index, which moves on.
  regs.pad0[0] = 0x11111111;
  add_interrupt_randomness(11, 0);
  const fast_pool with_a = irq_randomness;
  EXPECT_EQ(with_a.reg_idx, 1);
  EXPECT_EQ(with_a.count, 1);
  ::memset(&irq_randomness, 0, sizeof(irq_randomness));
  regs.pad0[0] = 0x22222222;
  add_interrupt_randomness(11, 0);
  EXPECT_NE(::memcmp(with_a.pool, irq_randomness.pool, sizeof(with_a.pool)), 0);

  // The index wraps after the frame's last word, and the batch rule holds on
  // this path too: the 64th event is offered to the generator's fast load.
  for (int i = 1; i < 64; i++)
    add_interrupt_randomness(11, 0);
  EXPECT_EQ(irq_randomness.reg_idx, 64 % words);
  EXPECT_EQ(irq_randomness.count, 0);
  EXPECT_EQ(crng_init_cnt, 16);
}

TEST_F(RandomTest, TimerRuleCreditsTheSmallestDifference) {
  input_pool.initialized = true;
  timer_rand_state regular = {jiffies, 0, 0, false};
  add_timer_randomness(&regular, 0x100);  // all deltas 0
  EXPECT_EQ(input_pool.entropy_total, 0);
  EXPECT_EQ(input_pool.add_ptr, 128 - 12);

  timer_rand_state state = {jiffies, 0, 0, false};
  jiffies = jiffies + 5000;
  add_timer_randomness(&state, 0x100);  // deltas 5000, 5000, 5000
  EXPECT_EQ(input_pool.entropy_total, 11);
  jiffies = jiffies + 5000;
  add_timer_randomness(&state, 0x100);  // 5000, 0, -5000
  EXPECT_EQ(input_pool.entropy_total, 11);

  // Auto-repeat: the same input value again is not mixed at all.
  unsigned before = input_pool.add_ptr;
  add_input_randomness(1, 30, 7);
  EXPECT_EQ(input_pool.add_ptr, (before - 12) & 127);
  add_input_randomness(1, 30, 7);
  EXPECT_EQ(input_pool.add_ptr, (before - 12) & 127);
}

int callback_runs;
void count_callback(random_ready_callback *) { callback_runs++; }

TEST_F(RandomTest, InterruptAndTimerInputSeedTheGenerator) {
  ASSERT_EQ(rand_initialize(), 0);
  callback_runs = 0;
  random_ready_callback rdy = {{}, count_callback, nullptr};
  INIT_LIST_HEAD(&rdy.list);
  ASSERT_EQ(add_random_ready_callback(&rdy), 0);

  // A disk whose completions come at irregular times, and the timer tick's
  // interrupts, for a few emulated minutes.
  timer_rand_state disk = {INITIAL_JIFFIES, 0, 0, false};
  for (int second = 0; second < 200 && crng_init < 2; second++) {
    interrupts(100);
    jiffies = jiffies + HZ + 1 + static_cast<unsigned long>((second * 37) % 250);
    if (second % 3 == 0)
      add_timer_randomness(&disk, 0x100 + 8);
  }
  EXPECT_EQ(crng_init, 2);
  EXPECT_NE(strstr(host::printk_messages.text, "random: crng init done\n"), nullptr);
  EXPECT_EQ(callback_runs, 1);
  EXPECT_TRUE(list_empty(&rdy.list));
  EXPECT_EQ(add_random_ready_callback(&rdy), -EALREADY);
  EXPECT_EQ(wait_for_random_bytes(), 0);
}

TEST_F(RandomTest, OutputBatchesAndRekeying) {
  ASSERT_EQ(rand_initialize(), 0);
  // Seventeen values: the 1st and the 17th draw a block.
  u32 counter = primary_crng.state[12];
  u32 first = get_random_u32();
  EXPECT_EQ(primary_crng.state[12], counter + 1);
  bool differ = false;
  for (int i = 1; i < 16; i++)
    differ |= get_random_u32() != first;
  EXPECT_TRUE(differ);
  EXPECT_EQ(primary_crng.state[12], counter + 1);
  (void)get_random_u32();
  EXPECT_EQ(primary_crng.state[12], counter + 2);

  // Zero bytes still rekey the generator from a fresh block.
  u32 key[8];
  ::memcpy(key, &primary_crng.state[4], sizeof(key));
  get_random_bytes(nullptr, 0);
  EXPECT_EQ(primary_crng.state[12], counter + 3);
  EXPECT_NE(::memcmp(key, &primary_crng.state[4], sizeof(key)), 0);

  // A remainder draws one more block and rekeys from its unused part; an
  // unaligned buffer gets the same bytes.
  u8 buf[64 + 10 + 1];
  get_random_bytes(buf + 1, 64 + 10);
  EXPECT_EQ(primary_crng.state[12], counter + 5);

  EXPECT_EQ(randomize_page(0x10000, 0x800), 0x10000u);
  unsigned long page = randomize_page(0x10001, 0x100000);
  EXPECT_EQ(page & 0xfff, 0u);
  EXPECT_GE(page, 0x11000u);
  EXPECT_LT(page, 0x10001u + 0x100000u);
}

}  // namespace

namespace {

TEST_F(RandomTest, RandomUuidsAreVersionFourWithTheStandardVariant) {
  ASSERT_EQ(rand_initialize(), 0);
  u8 a[16], b[16];
  generate_random_uuid(a);
  generate_random_uuid(b);
  EXPECT_NE(::memcmp(a, b, 16), 0);
  for (const u8 *u : {a, b}) {
    EXPECT_EQ(u[6] & 0xf0, 0x40);
    EXPECT_EQ(u[8] & 0xc0, 0x80);
  }
  uuid_t u;
  guid_t g;
  uuid_gen(&u);
  guid_gen(&g);
  EXPECT_EQ(u.b[6] & 0xf0, 0x40);
  EXPECT_EQ(u.b[8] & 0xc0, 0x80);
  EXPECT_EQ(g.b[7] & 0xf0, 0x40);
  EXPECT_EQ(g.b[8] & 0xc0, 0x80);
}

}  // namespace
