// The random driver: two entropy pools fed by interrupt timing, device
// identities and disk and input timing, with entropy accounting and SHA-1
// extraction; and the ChaCha20 output generator keyed from the input pool,
// behind get_random_bytes and get_random_u32.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <zavik/sys.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/chacha20.h>
#include <zavik/cryptohash.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irq_regs.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/kthread.h>
#include <zavik/module.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>
#include <zavik/timekeeping.h>
#include <zavik/timex.h>
#include <zavik/wait.h>

#include "random_internal.h"

namespace zavik {

extern int random_ratelimit_disable;  // random.ratelimit_disable

namespace {

// The sizes in a row follow from its word count: 128 words are 512 bytes, 4096 bits and 32768
// eighths of a bit, the unit of entropy_count. Word counts must be powers of two, because
// _mix_pool_bytes wraps its index with a mask.
constexpr poolinfo poolinfo_table[] = {
    {12, 128, 512, 4096, 32768, 104, 76, 51, 25, 1},  // input
    {10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1},      // blocking
};

constexpr u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                                0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

u32 input_pool_data[128];
u32 blocking_pool_data[32];

}  // namespace

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
fasync_struct *random_fasync_list;
// Set once by rand_initialize. _extract_crng treats a generator whose init_time is older than this
// as due for a reseed.
unsigned long crng_global_init_time;
DEFINE_RATELIMIT_STATE(urandom_warning, HZ, 3);

namespace {

DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);

void push_to_pool(work_struct *work);

// Bytes that crng_fast_load must gather before crng_init becomes 1; at 64 each of the 32 key bytes
// has been XORed twice.
constexpr int CRNG_INIT_CNT_THRESH = 64;
constexpr size_t CHACHA20_KEY_SIZE = 32;

DEFINE_RATELIMIT_STATE(unseeded_warning, HZ, 3);
bool unseeded_warned;

// Callbacks waiting for the generator to be seeded. Each entry holds a reference on its owner
// module, and the list is changed with interrupts off.
LIST_HEAD(random_ready_list);

// A block of generator output handed out value by value; a position that is
// a multiple of the batch size means the batch must be refilled.
template <typename T>
struct batched_entropy {
  T entropy[CHACHA20_BLOCK_SIZE / sizeof(T)];
  unsigned int position;
};
batched_entropy<u32> batched_u32;
batched_entropy<u64> batched_u64;

}  // namespace

// crng_init climbs from 0 to 1 when crng_fast_load has gathered enough bytes, and to 2 when
// crng_reseed has keyed the generator. Just the last stage counts as ready.
bool crng_ready() { return crng_init > 1; }

int entropy_bits(const entropy_store *r) { return r->entropy_count >> ENTROPY_SHIFT; }

// ---- Extraction -------------------------------------------------------------

void extract_buf(entropy_store *r, u8 *out) {
  u32 hash[SHA_DIGEST_WORDS];
  u32 workspace[SHA_WORKSPACE_WORDS];
  sha_init(hash);
  {
    // Interrupts stay off from the first hashed word to the mixing back, so no interrupt can add
    // to the pool or extract the same state in between.
    irq_save_guard guard;
    // SHA-1 takes 16 words at a time, so the input pool needs 8 rounds and the blocking pool 2.
    for (int i = 0; i < r->poolinfo->poolwords; i += 16)
      sha_transform(hash, reinterpret_cast<const char *>(&r->pool[i]), workspace);
    // Fold the hash back in, so the next extraction starts from a changed pool.
    _mix_pool_bytes(r, hash, sizeof(hash));
  }
  memzero_explicit(workspace, sizeof(workspace));
  // The 20-byte digest is folded in half, so the raw hash that went back into the pool is never
  // handed out. Words 0 and 1 give 8 bytes, and the two halves of word 2, XORed together, give the
  // last 2.
  hash[0] ^= hash[3];
  hash[1] ^= hash[4];
  hash[2] ^= rol32(hash[2], 16);
  memcpy(out, hash, 10);
  memzero_explicit(hash, sizeof(hash));
}

namespace {

void _xfer_secondary_pool(entropy_store *r, size_t nbytes) {
  u32 tmp[128 / sizeof(u32)];
  // Moves at least one read wakeup's worth, so small requests do not drain the source in tiny
  // steps, and at most what tmp holds. With the threshold at 64 bits, a request for 3 bytes moves
  // 8.
  size_t bytes = max<size_t>(nbytes, random_read_wakeup_bits / 8);
  bytes = min<size_t>(bytes, sizeof(tmp));
  size_t granted = account(r->pull, bytes, random_read_wakeup_bits / 8);
  // Just the granted bytes are extracted and credited. If the source cannot cover the minimum, the
  // grant is 0, nothing is mixed in and the credit of 0 bits returns at once.
  ssize_t got = _extract_entropy(r->pull, tmp, granted);
  mix_pool_bytes(r, tmp, static_cast<int>(got));
  credit_entropy_bits(r, static_cast<int>(got) * 8);
  memzero_explicit(tmp, sizeof(tmp));
}

}  // namespace

void xfer_secondary_pool(entropy_store *r, size_t nbytes) {
  // The shift turns bytes into eighths of a bit: 32 bytes are 2048. A pool without a source, such
  // as the input pool, or one that already holds enough is left alone.
  if (!r->pull || r->entropy_count >= static_cast<int>(nbytes << (ENTROPY_SHIFT + 3)) ||
      r->entropy_count > r->poolinfo->poolfracbits)
    return;
  _xfer_secondary_pool(r, nbytes);
}

namespace {

// Runs from the work queue, scheduled by credit_entropy_bits. It skips the checks of
// xfer_secondary_pool, as the scheduler of the work has already looked at the fill level.
void push_to_pool(work_struct *work) {
  entropy_store *r = container_of(work, entropy_store, push_work);
  _xfer_secondary_pool(r, random_read_wakeup_bits / 8);
}

// ---- The generator -----------------------------------------------------------

void crng_initialize(crng_state *crng) {
  // "expand 32-byte k" read as big-endian words, as the processor reads it.
  static const char sigma[] = "expand 32-byte k";
  for (int i = 0; i < 4; i++)
    crng->state[i] = static_cast<u32>(static_cast<u8>(sigma[4 * i])) << 24 |
                     static_cast<u32>(static_cast<u8>(sigma[4 * i + 1])) << 16 |
                     static_cast<u32>(static_cast<u8>(sigma[4 * i + 2])) << 8 | static_cast<u8>(sigma[4 * i + 3]);
  // Fills key, counter and nonce words from the pool without asking account for a grant, so this
  // state does not count as seeded and crng_init stays as it is.
  _extract_entropy(&input_pool, &crng->state[4], sizeof(u32) * 12);
  for (int i = 4; i < 16; i++)
    crng->state[i] ^= static_cast<u32>(random_get_entropy());
  // Dated more than one reseed interval back, so by its age the generator is due at once.
  crng->init_time = jiffies - CRNG_RESEED_INTERVAL - 1;
}

// Folds device data into the key before the generator is seeded at all.
void crng_slow_load(const u8 *cp, size_t len) {
  static u8 lfsr = 1;
  u8 *dest = reinterpret_cast<u8 *>(&primary_crng.state[4]);
  irq_save_guard guard;
  // Checked with interrupts off, because a fast load from an interrupt could otherwise change the
  // stage between the test and the writes.
  if (crng_init != 0)
    return;
  // Runs over all of the data and over all 32 key bytes, whichever is longer: 6 bytes of input are
  // repeated until the key is covered, and 100 bytes go round the key three times and a bit. len
  // must not be 0, since it is used as a divisor; add_device_randomness sees to that.
  size_t max = len > 32 ? len : 32;
  for (size_t i = 0; i < max; i++) {
    u8 tmp = lfsr;
    // One step of a shift register whose value is static and so carries on from call to call.
    // Starting at 1, the first step gives 0xe1. Adding the rotated old key byte below makes the
    // sequence depend on the key too, so repeated input does not cancel itself out.
    lfsr >>= 1;
    if (tmp & 1)
      lfsr ^= 0xe1;
    tmp = dest[i % 32];
    dest[i % 32] ^= cp[i % len] ^ lfsr;
    lfsr = static_cast<u8>(lfsr + ((tmp << 3) | (tmp >> 5)));
  }
}

void process_random_ready_list() {
  irq_save_guard guard;
  while (!list_empty(&random_ready_list)) {
    random_ready_callback *rdy = list_first_entry(&random_ready_list, random_ready_callback, list);
    // Unlinked before the call, so a del_random_ready_callback made from inside the callback finds
    // an empty link and does not drop the module reference as well.
    list_del_init(&rdy->list);
    rdy->func(rdy);
    module_put(rdy->owner);
  }
}

}  // namespace

void _extract_crng(crng_state *crng, u8 *out) {
  // Age matters only once the generator is ready; before that, seeding is left to
  // credit_entropy_bits. A reseed that gets no grant returns without touching the state, and
  // output goes on under the old key.
  if (crng_ready() && (time_after(crng_global_init_time, crng->init_time) ||
                       time_after(jiffies, crng->init_time + CRNG_RESEED_INTERVAL)))
    crng_reseed(crng, &input_pool);
  irq_save_guard guard;
  chacha20_block(&crng->state[0], out);
  // Word 12 is the block counter. Zero after a block means it has wrapped, and the carry goes into
  // word 13 so that the sequence of blocks does not repeat.
  if (crng->state[12] == 0)
    crng->state[13]++;
}

// Rekeys from the block just handed out, so its output cannot be recovered
// from a later state.
void _crng_backtrack_protect(crng_state *crng, u8 *tmp, size_t used) {
  // used is how much of tmp the caller has given out; the new key material must come from the
  // rest. With 30 bytes used, rounding gives 32 and bytes 32 to 63 serve. With 33 it gives 36, and
  // 36 + 32 exceeds 64, so a fresh block is drawn.
  used = round_up(used, sizeof(u32));
  if (used + CHACHA20_KEY_SIZE > CHACHA20_BLOCK_SIZE) {
    _extract_crng(crng, tmp);
    used = 0;
  }
  irq_save_guard guard;
  u32 *s = &crng->state[4];
  for (size_t i = 0; i < 8; i++) {
    u32 d;
    memcpy(&d, tmp + used + 4 * i, 4);
    s[i] ^= d;
  }
}

namespace {

// The first unseeded use by each caller is reported, once in all.
struct unseeded_caller {
  const char *name;
  void *previous;
};

void warn_unseeded_randomness(unseeded_caller *who, void *caller) {
  // unseeded_warned silences every later report from whichever function it comes. previous catches
  // a repeated caller in the same function.
  if (unseeded_warned || crng_ready() || who->previous == caller)
    return;
  who->previous = caller;
  unseeded_warned = true;
  if (__ratelimit(&unseeded_warning))
    pr_notice("random: %s called from %pS with crng_init=%d\n", who->name, caller, crng_init);
}

// Whole blocks are written straight to the caller's buffer, the remainder goes through tmp, and
// the key is changed once at the end. For 100 bytes: one full block, 36 bytes of a second, and a
// third inside _crng_backtrack_protect because 36 + 32 does not fit.
void _get_random_bytes(void *buf, int nbytes) {
  alignas(4) u8 tmp[CHACHA20_BLOCK_SIZE];
  auto *out = static_cast<u8 *>(buf);
  while (nbytes >= static_cast<int>(CHACHA20_BLOCK_SIZE)) {
    // The generator is given word-aligned buffers, so an unaligned destination takes its block by
    // way of tmp.
    if (reinterpret_cast<uintptr_t>(out) & 3) {
      _extract_crng(&primary_crng, tmp);
      memcpy(out, tmp, CHACHA20_BLOCK_SIZE);
    } else {
      _extract_crng(&primary_crng, out);
    }
    out += CHACHA20_BLOCK_SIZE;
    nbytes -= CHACHA20_BLOCK_SIZE;
  }
  if (nbytes > 0) {
    _extract_crng(&primary_crng, tmp);
    memcpy(out, tmp, static_cast<size_t>(nbytes));
    _crng_backtrack_protect(&primary_crng, tmp, static_cast<size_t>(nbytes));
  } else {
    // No unused bytes are left over here. Passing the full block size makes the function draw a
    // new block instead of reading tmp, which may never have been filled.
    _crng_backtrack_protect(&primary_crng, tmp, CHACHA20_BLOCK_SIZE);
  }
  memzero_explicit(tmp, sizeof(tmp));
}

// ---- Input ------------------------------------------------------------------

// The saved register frame, word by word, for processors without a cycle counter.
u32 get_reg(fast_pool *f, pt_regs *regs) {
  if (!regs)
    return 0;
  constexpr u16 words = sizeof(pt_regs) / sizeof(u32);
  // Successive calls take successive words of the frame and start over at its end. The check comes
  // before the read, so the index stays in range whatever the last call left.
  if (f->reg_idx >= words)
    f->reg_idx = 0;
  u32 w;
  memcpy(&w, reinterpret_cast<const u8 *>(regs) + f->reg_idx++ * sizeof(u32), sizeof(w));
  return w;
}

void init_std_data(entropy_store *r) {
  r->last_pulled = jiffies;
  s64 now = ktime_get_real();
  mix_pool_bytes(r, &now, sizeof(now));
  // One timer sample for each word's worth of the pool: 128 samples for the input pool, 32 for the
  // blocking pool. None of this is credited as entropy.
  for (int i = r->poolinfo->poolbytes; i > 0; i -= static_cast<int>(sizeof(u32))) {
    u32 rv = static_cast<u32>(random_get_entropy());
    mix_pool_bytes(r, &rv, sizeof(rv));
  }
  // The system identification record differs between machines and builds.
  mix_pool_bytes(r, utsname(), sizeof(*utsname()));
}

}  // namespace

int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 896;
int random_min_urandom_seed = 60;  // kept for user space; nothing consults it

// The root of the flow: events are mixed in here, and both the generator and the blocking pool
// draw from it. It has no source of its own, so pull is null.
entropy_store input_pool = {
    .poolinfo = &poolinfo_table[0],
    .pool = input_pool_data,
    .name = "input",
    .pull = nullptr,
    .push_work = {},
    .last_pulled = 0,
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = false,
};

// Refilled from the input pool, either on demand through xfer_secondary_pool or in the background
// through push_work.
entropy_store blocking_pool = {
    .poolinfo = &poolinfo_table[1],
    .pool = blocking_pool_data,
    .name = "blocking",
    .pull = &input_pool,
    .push_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(blocking_pool.push_work.entry), push_to_pool},
    .last_pulled = 0,
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = false,
};

fast_pool irq_randomness;
crng_state primary_crng;
int crng_init;
int crng_init_cnt;

// Stirs each input byte into one whole pool word, walking downwards. From add_ptr 0 the first byte
// changes word 127 of the input pool, the next word 126. The position and rotation are kept in the
// store, so the next call carries on from there. The caller must keep interrupts off;
// mix_pool_bytes does it for callers that have not.
void _mix_pool_bytes(entropy_store *r, const void *in, int nbytes) {
  const int wordmask = r->poolinfo->poolwords - 1;
  const auto *bytes = static_cast<const signed char *>(in);
  unsigned input_rotate = r->input_rotate;
  unsigned i = r->add_ptr;
  while (nbytes-- > 0) {
    u32 w = rol32(static_cast<u32>(static_cast<s32>(*bytes++)), input_rotate);
    i = (i - 1) & static_cast<unsigned>(wordmask);
    w ^= r->pool[i];
    w ^= r->pool[(i + static_cast<unsigned>(r->poolinfo->tap1)) & static_cast<unsigned>(wordmask)];
    w ^= r->pool[(i + static_cast<unsigned>(r->poolinfo->tap2)) & static_cast<unsigned>(wordmask)];
    w ^= r->pool[(i + static_cast<unsigned>(r->poolinfo->tap3)) & static_cast<unsigned>(wordmask)];
    w ^= r->pool[(i + static_cast<unsigned>(r->poolinfo->tap4)) & static_cast<unsigned>(wordmask)];
    w ^= r->pool[(i + static_cast<unsigned>(r->poolinfo->tap5)) & static_cast<unsigned>(wordmask)];
    // The three bits shifted out on the right choose a table entry that is XORed back in, so they
    // are not lost.
    r->pool[i] = (w >> 3) ^ twist_table[w & 7];
    // A rotation of 7 spreads the bits of successive bytes over the word; 14
    // on a wrap keeps a full pass from lining up with the previous one.
    input_rotate = (input_rotate + (i ? 7 : 14)) & 31;
  }
  r->input_rotate = static_cast<u16>(input_rotate);
  r->add_ptr = static_cast<u16>(i);
}

void mix_pool_bytes(entropy_store *r, const void *in, int nbytes) {
  irq_save_guard guard;
  _mix_pool_bytes(r, in, nbytes);
}

// mix_fast is inline in the interrupt path; fast_mix is the same for other
// callers.
void fast_mix(fast_pool *f) { mix_fast(f); }

// Adds nbits to the estimate of r, or subtracts when negative. For the input pool it then sets off
// what the new level allows: seeding the generator, waking readers and topping up the blocking
// pool. Call it after the data has been mixed in, since an extraction may follow at once.
void credit_entropy_bits(entropy_store *r, int nbits) {
  if (!nbits)
    return;
  const int pool_size = r->poolinfo->poolfracbits;
  const int nfrac = nbits << ENTROPY_SHIFT;
  int entropy_count;
  for (;;) {
    // The count is worked out from a snapshot and stored only if nobody changed it meanwhile;
    // otherwise the loop starts again from the new value.
    int orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
    entropy_count = orig;
    if (nfrac < 0) {
      entropy_count += nfrac;
    } else {
      // Each step fills a share of what is left, so the pool approaches but
      // never claims to be full of entropy.
      int pnfrac = nfrac;
      const unsigned s = static_cast<unsigned>(r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2);
      do {
        // A step is limited to half the pool, which keeps the product within 32 bits: 32768 *
        // 16384 * 3 is below 2^32. Example for the input pool, where s is 17: 64 bits are 512
        // eighths, so an empty pool gains 32768 * 512 * 3 >> 17 = 384, or 48 bits, and a half-full
        // one gains 192, or 24 bits.
        unsigned anfrac = static_cast<unsigned>(min(pnfrac, pool_size / 2));
        unsigned add = (static_cast<unsigned>(pool_size - entropy_count) * anfrac * 3) >> s;
        entropy_count += static_cast<int>(add);
        pnfrac -= static_cast<int>(anfrac);
      } while (unlikely(entropy_count < pool_size - 2 && pnfrac));
    }
    if (unlikely(entropy_count < 0)) {
      pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
      WARN_ON(1);
      entropy_count = 0;
    } else if (entropy_count > pool_size) {
      entropy_count = pool_size;
    }
    if (__atomic_compare_exchange_n(&r->entropy_count, &orig, entropy_count, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      break;
  }

  r->entropy_total += nbits;
  if (!r->initialized && r->entropy_total > 128) {
    r->initialized = true;
    r->entropy_total = 0;
  }
  if (r != &input_pool)
    return;
  int bits = entropy_count >> ENTROPY_SHIFT;
  // 128 bits are exactly the 16 bytes that crng_reseed demands as its minimum. The reseed spends
  // entropy, so the level is read again before readers are woken.
  if (crng_init < 2 && bits >= 128) {
    crng_reseed(&primary_crng, r);
    bits = entropy_bits(r);
  }
  if (bits >= random_read_wakeup_bits) {
    wake_up_interruptible(&random_read_wait);
    kill_fasync(&random_fasync_list, SIGPOLL, POLL_IN);
  }
  // A well-filled input pool tops up the blocking pool in the background.
  if (bits > random_write_wakeup_bits && r->initialized && r->entropy_total >= 2 * random_read_wakeup_bits) {
    entropy_store *other = &blocking_pool;
    // The blocking pool is left alone above three quarters full. Resetting entropy_total means
    // that new credits must gather before the next transfer.
    if (other->entropy_count <= 3 * other->poolinfo->poolfracbits / 4) {
      schedule_work(&other->push_work);
      r->entropy_total = 0;
    }
  }
}

// Decides how many of nbytes the pool can back and takes them off its estimate. It moves no data:
// callers extract just as many bytes as it returns. The grant may be smaller than asked, but below
// min_bytes it is 0.
size_t account(entropy_store *r, size_t nbytes, int min_bytes) {
  BUG_ON(r->entropy_count > r->poolinfo->poolfracbits);
  size_t ibytes;
  for (;;) {
    int orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
    int entropy_count = orig;
    if (entropy_count < 0) {
      pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
      WARN_ON(1);
      entropy_count = 0;
    }
    // Partial bytes do not count. With 1000 eighths in the pool, 1000 >> 6 gives 15 bytes; a
    // caller that needs at least 16 gets 0 and the count stays 1000.
    size_t have_bytes = static_cast<size_t>(entropy_count >> (ENTROPY_SHIFT + 3));
    ibytes = min(nbytes, have_bytes);
    if (ibytes < static_cast<size_t>(min_bytes))
      ibytes = 0;
    size_t nfrac = ibytes << (ENTROPY_SHIFT + 3);
    if (static_cast<size_t>(entropy_count) > nfrac)
      entropy_count -= static_cast<int>(nfrac);
    else
      entropy_count = 0;
    if (__atomic_compare_exchange_n(&r->entropy_count, &orig, entropy_count, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      break;
  }
  // Taking entropy out may have made room, so writers waiting for the level to fall are woken.
  if (ibytes && entropy_bits(r) < random_write_wakeup_bits) {
    wake_up_interruptible(&random_write_wait);
    kill_fasync(&random_fasync_list, SIGPOLL, POLL_OUT);
  }
  return ibytes;
}

// Hands out nbytes whatever the estimate says, 10 at a time. For 32 bytes the pool is hashed four
// times, and the last round gives 2.
ssize_t _extract_entropy(entropy_store *r, void *buf, size_t nbytes) {
  u8 tmp[10];
  auto *out = static_cast<u8 *>(buf);
  ssize_t ret = 0;
  while (nbytes) {
    extract_buf(r, tmp);
    size_t i = min(nbytes, sizeof(tmp));
    memcpy(out, tmp, i);
    nbytes -= i;
    out += i;
    ret += static_cast<ssize_t>(i);
  }
  memzero_explicit(tmp, sizeof(tmp));
  return ret;
}

// Collects early bytes directly into the key until the threshold is reached. It returns 0 once
// crng_init has left 0, which tells the caller that its data was not used; bytes beyond the
// threshold are dropped although it returns 1.
int crng_fast_load(const char *cp, size_t len) {
  irq_save_guard guard;
  if (crng_init != 0)
    return 0;
  u8 *p = reinterpret_cast<u8 *>(&primary_crng.state[4]);
  while (len > 0 && crng_init_cnt < CRNG_INIT_CNT_THRESH) {
    p[crng_init_cnt % CHACHA20_KEY_SIZE] ^= static_cast<u8>(*cp);
    cp++;
    crng_init_cnt++;
    len--;
  }
  if (crng_init_cnt >= CRNG_INIT_CNT_THRESH) {
    // Values batched under the earlier key must not be handed out after the change of stage.
    invalidate_batched_entropy();
    crng_init = 1;
    wake_up_interruptible(&crng_init_wait);
    pr_notice("random: fast init done\n");
  }
  return 1;
}

// Mixes new key material into the generator, from the pool r or, when r is null, from the primary
// generator. The first success moves crng_init to 2, runs the ready callbacks and wakes the
// waiters.
void crng_reseed(crng_state *crng, entropy_store *r) {
  union {
    u8 block[CHACHA20_BLOCK_SIZE];
    u32 key[8];
  } buf;
  memset(&buf, 0, sizeof(buf));  // a grant of 16 to 31 bytes leaves the rest zero
  if (r) {
    xfer_secondary_pool(r, 32);
    size_t granted = account(r, 32, 16);
    // Too little entropy: the key, init_time and crng_init stay untouched, so a later call tries
    // again.
    if (!granted)
      return;
    _extract_entropy(r, &buf, granted);
  } else {
    _extract_crng(&primary_crng, buf.block);
    _crng_backtrack_protect(&primary_crng, buf.block, CHACHA20_KEY_SIZE);
  }
  irq_save_guard guard;
  // The material is XORed into the old key instead of replacing it, so what the key already held
  // is kept.
  for (int i = 0; i < 8; i++)
    crng->state[i + 4] ^= buf.key[i] ^ static_cast<u32>(random_get_entropy());
  memzero_explicit(&buf, sizeof(buf));
  crng->init_time = jiffies;
  if (crng_init < 2) {
    invalidate_batched_entropy();
    crng_init = 2;
    process_random_ready_list();
    wake_up_interruptible(&crng_init_wait);
    pr_notice("random: crng init done\n");
    // Messages that the rate limit held back are summed up once, now that no more are expected.
    if (unseeded_warning.missed) {
      pr_notice("random: %d get_random_xx warning(s) missed due to ratelimiting\n", unseeded_warning.missed);
      unseeded_warning.missed = 0;
    }
    if (urandom_warning.missed) {
      pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n", urandom_warning.missed);
      urandom_warning.missed = 0;
    }
  }
}

void invalidate_batched_entropy() {
  irq_save_guard guard;
  // Zero is a multiple of either batch size, so the next get_batched call draws a new block before
  // returning a value.
  batched_u32.position = 0;
  batched_u64.position = 0;
}

void add_timer_randomness(timer_rand_state *state, unsigned num) {
  struct {
    u32 jiffies;
    u32 cycles;
    u32 num;
  } sample;
  static_assert(sizeof(sample) == 12);
  sample.jiffies = static_cast<u32>(jiffies);
  sample.cycles = static_cast<u32>(random_get_entropy());
  sample.num = num;
  mix_pool_bytes(&input_pool, &sample, sizeof(sample));
  // The sample itself has been mixed in by now; the flag withholds just the credit.
  if (state->dont_count_entropy)
    return;
  // The credit is the smallest of the first three differences of the
  // arrival times: a regular source earns nothing.
  s32 delta = static_cast<s32>(sample.jiffies - static_cast<u32>(state->last_time));
  state->last_time = sample.jiffies;
  s32 delta2 = delta - static_cast<s32>(state->last_delta);
  state->last_delta = delta;
  s32 delta3 = delta2 - static_cast<s32>(state->last_delta2);
  state->last_delta2 = delta2;
  if (delta < 0)
    delta = -delta;
  if (delta2 < 0)
    delta2 = -delta2;
  if (delta3 < 0)
    delta3 = -delta3;
  // Example: with last_time 1000, last_delta 10 and last_delta2 0, an event at 1013 has
  // differences 13, 3 and 3. The least is 3, halved to 1, which fls turns into 1 bit. An event at
  // 1010 has 10, 0 and 0 and earns none. One event never earns more than 11 bits.
  s32 least = min(delta, min(delta2, delta3));
  credit_entropy_bits(&input_pool, min(fls(static_cast<u32>(least >> 1)), 11));
}

void add_device_randomness(const void *buf, unsigned int size) {
  unsigned long time = random_get_entropy() ^ jiffies;
  // Device data may be the same on each boot, so it neither advances crng_init nor earns credit.
  // The size test keeps an empty buffer away from the modulo in crng_slow_load.
  if (!crng_ready() && size)
    crng_slow_load(static_cast<const u8 *>(buf), size);
  irq_save_guard guard;
  _mix_pool_bytes(&input_pool, buf, static_cast<int>(size));
  _mix_pool_bytes(&input_pool, &time, sizeof(time));
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value) {
  static u8 last_value;
  static timer_rand_state input_timer_state = {static_cast<unsigned long>(INITIAL_JIFFIES), 0, 0, false};
  // Auto-repeat repeats the previous value: no new information.
  if (static_cast<u8>(value) == last_value)
    return;
  last_value = static_cast<u8>(value);
  add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

namespace {

// After an event is mixed into the fast pool: the generator's fast load
// while it is not seeded yet, else the flush into the input pool once 64
// events or a second have gathered.
__always_inline void fast_pool_event_done(fast_pool *f, unsigned long now) {
  if (unlikely(crng_init == 0)) {
    // The fast pool is cleared for a new count only if the load was taken. If the stage changed
    // meanwhile, the count stays and a later event flushes the pool into the input pool instead.
    if (f->count >= 64 && crng_fast_load(reinterpret_cast<const char *>(f->pool), sizeof(f->pool))) {
      f->count = 0;
      f->last = now;
    }
    return;
  }
  if (f->count < 64 && !time_after(now, f->last + HZ))
    return;
  f->last = now;
  mix_pool_bytes(&input_pool, f->pool, sizeof(f->pool));
  f->count = 0;
  // One bit for a whole batch of interrupts: their timing is only partly
  // unpredictable.
  credit_entropy_bits(&input_pool, 1);
}

// An event whose sample is a word of the interrupted frame (no cycle
// counter), mixed and finished as add_interrupt_randomness does.
noinline void add_interrupt_frame_sample(fast_pool *f, pt_regs *regs, u32 irq, unsigned long now, u32 pc) {
  interrupt_event_mix(f, get_reg(f, regs) ^ irq, now, pc);
}

}  // namespace

// The flush or fast load, out of line: the event's usual path makes no call
// and keeps its values in registers.
noinline void add_interrupt_event_done(fast_pool *f, unsigned long now) { fast_pool_event_done(f, now); }

void add_interrupt_randomness(int irq, int) {
  fast_pool *f = &irq_randomness;
  pt_regs *regs = get_irq_regs();
  unsigned long now = jiffies;
  u32 cycles = static_cast<u32>(random_get_entropy());
  const u32 pc =
      static_cast<u32>(regs ? regs->cp0_epc : reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  // A cycle reading of 0 is taken to mean that there is no counter, and a word of the saved
  // registers stands in for it.
  if (unlikely(cycles == 0)) {
    add_interrupt_frame_sample(f, regs, static_cast<u32>(irq), now, pc);
    return;
  }
  interrupt_event_mix(f, cycles ^ static_cast<u32>(irq), now, pc);
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy) {
  // Before the fast load is complete the data goes to the key alone and earns no pool credit.
  // Afterwards the feeding thread sleeps until the input pool has dropped to the write threshold
  // or the thread is told to stop.
  if (unlikely(crng_init == 0)) {
    crng_fast_load(buffer, count);
    return;
  }
  (void)wait_event_interruptible(random_write_wait,
                                 kthread_should_stop() || entropy_bits(&input_pool) <= random_write_wakeup_bits);
  mix_pool_bytes(&input_pool, buffer, static_cast<int>(count));
  credit_entropy_bits(&input_pool, static_cast<int>(entropy));
}

// ---- Output -----------------------------------------------------------------

void get_random_bytes(void *buf, int nbytes) {
  static unseeded_caller previous = {"get_random_bytes", nullptr};
  warn_unseeded_randomness(&previous, __builtin_return_address(0));
  _get_random_bytes(buf, nbytes);
}

void get_random_bytes_arch(void *buf, int nbytes) {
  // No processor generator: the same bytes as get_random_bytes.
  if (nbytes > 0)
    get_random_bytes(buf, nbytes);
}

namespace {

template <typename T>
T get_batched(batched_entropy<T> *batch) {
  irq_save_guard guard;
  // A block gives 16 values of 32 bits or 8 of 64. After the sixteenth u32 the position is 16, 16
  // % 16 is 0, and the next call refills. Interrupts are off so that two callers cannot get the
  // same value.
  if (batch->position % ARRAY_SIZE(batch->entropy) == 0) {
    _extract_crng(&primary_crng, reinterpret_cast<u8 *>(batch->entropy));
    batch->position = 0;
  }
  return batch->entropy[batch->position++];
}

}  // namespace

u32 get_random_u32() {
  static unseeded_caller previous = {"get_random_u32", nullptr};
  warn_unseeded_randomness(&previous, __builtin_return_address(0));
  return get_batched(&batched_u32);
}

u64 get_random_u64() {
  static unseeded_caller previous = {"get_random_u64", nullptr};
  warn_unseeded_randomness(&previous, __builtin_return_address(0));
  return get_batched(&batched_u64);
}

// Picks a random page-aligned address in the range. With 4 KiB pages, start 0x1234 and range
// 0x5000: start moves up to 0x2000, the range shrinks to 0x4234, which is 4 whole pages, and the
// result is one of 0x2000, 0x3000, 0x4000 and 0x5000.
unsigned long randomize_page(unsigned long start, unsigned long range) {
  if (start & (PAGE_SIZE - 1)) {
    unsigned long aligned = (start + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    range -= aligned - start;
    start = aligned;
  }
  // Keeps start + range from wrapping past the top of the 32-bit address space.
  if (start > 0xffffffffUL - range)
    range = 0xffffffffUL - start;
  range >>= PAGE_SHIFT;
  // Less than one whole page is left, and the modulo below must not see 0.
  if (range == 0)
    return start;
  return start + (get_random_u32() % range) * PAGE_SIZE;
}

// Sleeps until crng_reseed has seeded the generator. A signal ends the wait early with a nonzero
// result, so callers have to check it.
int wait_for_random_bytes() {
  if (likely(crng_ready()))
    return 0;
  return wait_event_interruptible(crng_init_wait, crng_ready());
}

int add_random_ready_callback(random_ready_callback *rdy) {
  if (crng_ready())
    return -EALREADY;
  if (!try_module_get(rdy->owner))
    return -ENOENT;
  irq_save_guard guard;
  // Tested again with interrupts off: the generator may have become ready since the first test,
  // and an entry added after process_random_ready_list ran would not be called.
  if (crng_ready()) {
    module_put(rdy->owner);
    return -EALREADY;
  }
  list_add(&rdy->list, &random_ready_list);
  return 0;
}

void del_random_ready_callback(random_ready_callback *rdy) {
  module *owner = nullptr;
  {
    irq_save_guard guard;
    // An empty link means that the callback has already been taken off for its call, and the
    // reference is then dropped there.
    if (!list_empty(&rdy->list)) {
      list_del_init(&rdy->list);
      owner = rdy->owner;
    }
  }
  if (owner)
    module_put(owner);
}

// The order matters: crng_initialize extracts from the input pool, so that pool must have been
// stirred first.
int rand_initialize() {
  init_std_data(&input_pool);
  init_std_data(&blocking_pool);
  crng_initialize(&primary_crng);
  crng_global_init_time = jiffies;
  if (random_ratelimit_disable) {
    // An interval of 0 turns rate limiting off, so each message is printed.
    unseeded_warning.interval = 0;
    urandom_warning.interval = 0;
  }
  return 0;
}
early_initcall(rand_initialize);

}  // namespace zavik
