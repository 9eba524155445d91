// The fast pseudo-random generators against references written from their
// definitions: the shared generator's seeding, outputs, byte filling, mixing
// and re-keying, and the caller-owned taus113 streams.
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/random.h>
#include <zavik/timer.h>
#include <zavik/timex.h>

#include <asm/timex.h>
#include <host/random.h>
#include <host/timer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

using namespace zavik;

// The cryptographic generator's 32-bit outputs, scripted by the tests.
namespace {
// Checks the generators by running small reference models beside them and comparing outputs one by
// one. The fixture resets the host state, boots the shared generator from fixed tick and cycle
// counts, and puts the reference in the state it should then have. From there the two move in
// step, so a draw from one side needs a draw from the other or later comparisons shift. The tests
// of caller-owned streams do the same with Taus and need no fixture.
std::deque<u32> crypto_words;
}  // namespace

// Stands in for the cryptographic generator: hands out the scripted words in order, then a fixed
// constant once the script is empty, so runs stay repeatable.
u32 zavik::get_random_u32() {
  if (crypto_words.empty())
    return 0x01234567;
  const u32 w = crypto_words.front();
  crypto_words.pop_front();
  return w;
}

namespace {

constexpr u32 K0 = 0x6c796765, K1 = 0x74656462;

struct Ref {
  u32 v[4];

  // n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value.
  static u32 rol(u32 x, int n) { return (x << n) | (x >> (32 - n)); }
  void round() {
    v[0] += v[1]; v[1] = rol(v[1], 5); v[2] += v[3]; v[3] = rol(v[3], 8);
    v[1] ^= v[0]; v[0] = rol(v[0], 16); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rol(v[3], 7); v[2] += v[1]; v[1] = rol(v[1], 13);
    v[3] ^= v[0]; v[1] ^= v[2]; v[2] = rol(v[2], 16);
  }
  // Folds m in on both sides of two rounds; even m = 0 changes the state because the rounds still
  // run.
  void mix(u32 m) {
    v[3] ^= m;
    round();
    round();
    v[0] ^= m;
  }
  u32 next() {
    round();
    round();
    return v[1] + v[3];
  }
  static Ref keyed(u32 a, u32 b) { return Ref{{a, b, a ^ K0, b ^ K1}}; }
};

struct Taus {
  u32 s[4];
  // The mask c drops the low bits of s before the left shift: 0xfffffff8 drops three, so a second
  // word below 8 would fall to zero and stay there.
  static u32 t(u32 s, int a, int b, u32 c, int d) { return ((s & c) << d) ^ (((s << a) ^ s) >> b); }
  u32 next() {
    s[0] = t(s[0], 6, 13, 0xfffffffe, 18);
    s[1] = t(s[1], 2, 27, 0xfffffff8, 2);
    s[2] = t(s[2], 13, 21, 0xfffffff0, 7);
    s[3] = t(s[3], 3, 12, 0xffffff80, 13);
    return s[0] ^ s[1] ^ s[2] ^ s[3];
  }
};

class Prandom : public testing::Test {
 protected:
  void SetUp() override {
    host::random_reset();
    crypto_words.clear();
    // The tick and cycle counts must be set before prandom_init_early, as they become the two key
    // words expected below.
    jiffies = 0x12345;
    host::c0_prid = 0x00019700;  // a 74Kc: the cycle counter exists
    host::c0_count = 0xdeadbeef;
    ASSERT_EQ(prandom_init_early(), 0);
    ref = Ref::keyed(0x12345, 0xdeadbeef);
    ref.mix(0);
  }
  Ref ref{};
};

TEST_F(Prandom, BootSeedingAndOutputs) {
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(prandom_u32(), ref.next()) << i;
}

TEST_F(Prandom, EntropyCounterFollowsProcessorId) {
  struct Case {
    u32 prid;
    u32 expect;
  };
  // Distinct values show which register was read.
  host::c0_count = 111;
  host::c0_random = 222;
  const Case cases[] = {
      {0x00019700, 111},  // company field set
      {0x00000450, 111},  // no company, a late implementation
      {0x00000300, 0},    // R6000 class
      {0x00000420, 222},  // older: the TLB's Random register
  };
  for (const auto &c : cases) {
    host::c0_prid = c.prid;
    EXPECT_EQ(random_get_entropy(), c.expect) << std::hex << c.prid;
  }
}

TEST_F(Prandom, BytesMostSignificantFirstThenLowBytes) {
  u8 buf[8];
  memset(buf, 0xcc, sizeof buf);
  // A zero length must neither write nor use up an output; a draw here would put ref one step
  // behind.
  prandom_bytes(buf, 0);
  EXPECT_EQ(buf[0], 0xcc);

  // Five bytes take two outputs: four bytes from the first, high byte first, then the low byte of
  // the second, whose rest is thrown away.
  prandom_bytes(buf, 5);
  const u32 a = ref.next(), b = ref.next();
  const u8 want[] = {static_cast<u8>(a >> 24), static_cast<u8>(a >> 16), static_cast<u8>(a >> 8),
                     static_cast<u8>(a), static_cast<u8>(b)};
  EXPECT_EQ(0, memcmp(buf, want, 5));
  EXPECT_EQ(buf[5], 0xcc);

  prandom_bytes(buf + 1, 3);  // any alignment; three low bytes of one output
  const u32 c = ref.next();
  EXPECT_EQ(buf[1], static_cast<u8>(c));
  EXPECT_EQ(buf[2], static_cast<u8>(c >> 8));
  EXPECT_EQ(buf[3], static_cast<u8>(c >> 16));
}

TEST_F(Prandom, SeedMixesAndFeedsInputPool) {
  const u32 e = 0xc0a80001;
  prandom_seed(e);
  size_t n = 0;
  const u8 *mixed = host::device_randomness(&n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(0, memcmp(mixed, &e, 4));
  // Mixing is repeated while a state word is zero, so the reference loops on the same condition.
  do {
    ref.mix(e);
  } while (!ref.v[0] || !ref.v[1] || !ref.v[2] || !ref.v[3]);
  EXPECT_EQ(prandom_u32(), ref.next());
}

TEST_F(Prandom, RekeyingWhenGeneratorBecomesReady) {
  EXPECT_EQ(prandom_init_late(), 0);
  EXPECT_EQ(host::last_mod_timer(), nullptr);  // waits for the callback

  jiffies = 500000;
  host::crng_make_ready();
  timer_list *t = host::last_mod_timer();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(host::timer_pending(t));
  EXPECT_EQ(t->expires, 500000u);

  // Must be scripted before the timer runs: the first two words become the key, the last two are
  // mixed in.
  crypto_words = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  ASSERT_TRUE(host::run_timer(t));
  Ref k = Ref::keyed(0x11111111, 0x22222222);
  k.mix(0x33333333);
  k.mix(0x44444444);
  // One output went into the re-keying interval: 40 s plus a share of 40 s,
  // rounded to a whole second.
  const u32 spread = static_cast<u32>((static_cast<u64>(k.next()) * 4000) >> 32);
  const u32 point = 500000 + 4000 + spread;
  const u32 rem = point % 100;
  // With 100 ticks a second, a remainder under 25 rounds down and the rest round up: 504020 gives
  // 504000, 504025 gives 504100.
  EXPECT_EQ(t->expires, rem < 25 ? point - rem : point - rem + 100);
  EXPECT_TRUE(host::timer_pending(t));
  // This is the second output of the new key, as the interval used the first.
  EXPECT_EQ(prandom_u32(), k.next());
}

TEST_F(Prandom, RekeyingAtOnceWhenGeneratorWasReady) {
  host::set_crng_ready(true);
  jiffies = 777;
  EXPECT_EQ(prandom_init_late(), 0);
  timer_list *t = host::last_mod_timer();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->expires, 777u);
  EXPECT_TRUE(host::run_timer(t));
}

TEST(PrandomState, Taus113Steps) {
  rnd_state s = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
  Taus r{{s.s1, s.s2, s.s3, s.s4}};
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(prandom_u32_state(&s), r.next()) << i;

  u8 buf[6] = {};
  prandom_bytes_state(&s, buf, 6);
  const u32 a = r.next(), b = r.next();
  EXPECT_EQ(buf[0], static_cast<u8>(a >> 24));
  EXPECT_EQ(buf[3], static_cast<u8>(a));
  EXPECT_EQ(buf[4], static_cast<u8>(b));
  EXPECT_EQ(buf[5], static_cast<u8>(b >> 8));
}

TEST(PrandomState, FullSeedRaisesSmallSeedsAndWarmsUp) {
  host::random_reset();
  const u8 zeros[16] = {};
  host::random_bytes_script(zeros, sizeof zeros);
  rnd_state s{};
  prandom_seed_full_state(&s);
  // Zero seeds become 2, 8, 16 and 128, the smallest values that keep a bit under the masks in
  // Taus::next.
  Taus r{{2, 8, 16, 128}};
  // Ten outputs are thrown away as the warm-up, so the seeded state is compared after ten steps.
  for (int i = 0; i < 10; i++)
    r.next();
  EXPECT_EQ(s.s1, r.s[0]);
  EXPECT_EQ(s.s2, r.s[1]);
  EXPECT_EQ(s.s3, r.s[2]);
  EXPECT_EQ(s.s4, r.s[3]);

  // Large enough seeds are taken as they are.
  u32 big[4] = {0x10000, 0x20000, 0x30000, 0x40000};
  host::random_bytes_script(reinterpret_cast<const u8 *>(big), sizeof big);
  prandom_seed_full_state(&s);
  Taus q{{0x10000, 0x20000, 0x30000, 0x40000}};
  for (int i = 0; i < 10; i++)
    q.next();
  EXPECT_EQ(s.s1, q.s[0]);
  EXPECT_EQ(s.s4, q.s[3]);
}

}  // namespace
