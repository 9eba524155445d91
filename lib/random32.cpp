// The fast pseudo-random generators: the shared one behind prandom_u32, a
// 128-bit state advanced by two HalfSipHash-shaped rounds per output and
// re-keyed every 40 to 80 seconds, and taus113 on states that callers keep.
#include <zavik/byteorder.h>
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/random.h>
#include <zavik/timer.h>
#include <zavik/timex.h>

namespace zavik {

namespace {

// The HalfSipHash initialisation constants of v2 and v3.
constexpr u32 K0 = 0x6c796765;
constexpr u32 K1 = 0x74656462;

// Re-keying every 40 s plus a uniform share of another 40 s.
constexpr u32 PRANDOM_RESEED_BASE = 4000;

struct siprand_state {
  u32 v0, v1, v2, v3;
};

// Read, advanced and written back without a lock: a call interrupted by
// another user may lose one update, which only repeats or skips outputs.
constinit siprand_state net_rand_state = {};


inline void sipround(u32 &v0, u32 &v1, u32 &v2, u32 &v3) {
  v0 += v1;
  v1 = rol32(v1, 5);
  v2 += v3;
  v3 = rol32(v3, 8);
  v1 ^= v0;
  v0 = rol32(v0, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rol32(v3, 7);
  v2 += v1;
  v1 = rol32(v1, 13);
  v3 ^= v0;
  v1 ^= v2;
  v2 = rol32(v2, 16);
}

// v3 ^= m; two rounds; v0 ^= m.
inline void siprand_mix(siprand_state &s, u32 m) {
  s.v3 ^= m;
  sipround(s.v0, s.v1, s.v2, s.v3);
  sipround(s.v0, s.v1, s.v2, s.v3);
  s.v0 ^= m;
}


// Whole outputs most significant byte first; of a last, partial one its
// low byte first.
template <typename Next>
void fill_bytes(u8 *p, size_t n, Next next) {
  for (; n >= 4; n -= 4, p += 4)
    put_be32(next(), p);
  if (n) {
    u32 rem = next();
    do {
      *p++ = static_cast<u8>(rem);
      rem >>= 8;
    } while (--n);
  }
}

void prandom_reseed(unsigned long data);
DEFINE_TIMER(seed_timer, prandom_reseed, 0);

// Re-keys the shared state from the cryptographic generator and re-arms.
void prandom_reseed(unsigned long) {
  siprand_state s;
  s.v0 = get_random_u32();
  s.v2 = s.v0 ^ K0;
  s.v1 = get_random_u32();
  s.v3 = s.v1 ^ K1;
  // Two 32-bit words more: a 128-bit key on this 32-bit system.
  for (int i = 0; i < 2; i++)
    siprand_mix(s, get_random_u32());
  // The all-zero state is a fixed point of the rounds: keep every word nonzero.
  u32 *w[] = {&s.v0, &s.v1, &s.v2, &s.v3};
  for (u32 *v : w)
    if (!*v)
      *v = 0xffffffff;
  net_rand_state = s;

  const u32 spread = static_cast<u32>((static_cast<u64>(prandom_u32()) * PRANDOM_RESEED_BASE) >> 32);
  mod_timer(&seed_timer, round_jiffies(jiffies + PRANDOM_RESEED_BASE + spread));
}

// May run in interrupt context: the re-keying itself is left to the timer.
void prandom_timer_start(random_ready_callback *) { mod_timer(&seed_timer, jiffies); }

constinit random_ready_callback random_ready = {{nullptr, nullptr}, prandom_timer_start, nullptr};

// taus113 needs s1 > 1, s2 > 7, s3 > 15 and s4 > 127.
inline u32 taus_seed(u32 x, u32 m) { return x < m ? x + m : x; }

}  // namespace

// In the host build a stand-in of the tests' support library may define the
// shared generator's two entry points as well; the kernel's own are weak
// there so that both can be linked until the stand-in is retired.
#if defined(ZAVIK_HOST)
#define PRANDOM_HOST_WEAK __weak
#else
#define PRANDOM_HOST_WEAK
#endif

PRANDOM_HOST_WEAK u32 prandom_u32() {
  siprand_state s = net_rand_state;
  sipround(s.v0, s.v1, s.v2, s.v3);
  sipround(s.v0, s.v1, s.v2, s.v3);
  net_rand_state = s;
  return s.v1 + s.v3;
}

PRANDOM_HOST_WEAK void prandom_bytes(void *buf, size_t nbytes) {
  fill_bytes(static_cast<u8 *>(buf), nbytes, [] { return prandom_u32(); });
}

void prandom_seed(u32 entropy) {
  add_device_randomness(&entropy, sizeof(entropy));
  siprand_state s = net_rand_state;
  do {
    siprand_mix(s, entropy);
  } while (!s.v0 || !s.v1 || !s.v2 || !s.v3);
  net_rand_state = s;
}

u32 prandom_u32_state(rnd_state *state) {
  auto taus = [](u32 s, unsigned a, unsigned b, u32 c, unsigned d) {
    return ((s & c) << d) ^ (((s << a) ^ s) >> b);
  };
  state->s1 = taus(state->s1, 6, 13, 0xfffffffe, 18);
  state->s2 = taus(state->s2, 2, 27, 0xfffffff8, 2);
  state->s3 = taus(state->s3, 13, 21, 0xfffffff0, 7);
  state->s4 = taus(state->s4, 3, 12, 0xffffff80, 13);
  return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(rnd_state *state, void *buf, size_t nbytes) {
  fill_bytes(static_cast<u8 *>(buf), nbytes, [state] { return prandom_u32_state(state); });
}

void prandom_seed_full_state(rnd_state *pcpu_state) {
  u32 seeds[4];
  get_random_bytes(seeds, sizeof(seeds));
  rnd_state *state = pcpu_state;  // the one processor's
  state->s1 = taus_seed(seeds[0], 2);
  state->s2 = taus_seed(seeds[1], 8);
  state->s3 = taus_seed(seeds[2], 16);
  state->s4 = taus_seed(seeds[3], 128);
  for (int i = 0; i < 10; i++)
    prandom_u32_state(state);
}

int __init prandom_init_early() {
  siprand_state s;
  s.v0 = jiffies;
  s.v1 = static_cast<u32>(random_get_entropy());
  s.v2 = s.v0 ^ K0;
  s.v3 = s.v1 ^ K1;
  siprand_mix(s, 0);  // processor 0
  net_rand_state = s;
  return 0;
}

int __init prandom_init_late() {
  const int ret = add_random_ready_callback(&random_ready);
  if (ret == -EALREADY) {
    // The generator is ready already: re-key at the next timer run.
    mod_timer(&seed_timer, jiffies);
    return 0;
  }
  return ret;
}

core_initcall(prandom_init_early);
late_initcall(prandom_init_late);

}  // namespace zavik
