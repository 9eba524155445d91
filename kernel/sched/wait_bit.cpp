// Bit and counter waits on a shared table of 256 wait queues: no memory per
// object, several words and bits per queue, the wake callbacks filter by key.
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/wait_bit.h>

#include "sched.h"

namespace zavik {

namespace {

// The top 8 bits of the 32-bit hash product give an index from 0 to 255, so the size must stay a
// power of two tied to this constant.
constexpr unsigned WAIT_TABLE_BITS = 8;
constexpr unsigned WAIT_TABLE_SIZE = 1u << WAIT_TABLE_BITS;
constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

// Unrelated words and bits can hash to one queue, so both address and bit number must agree. The
// key's flags field holds the address of the word, not flag bits.
inline bool wait_bit_key_matches(const wait_bit_key *key, const wait_bit_key *waiter) {
  return key->flags == waiter->flags && key->bit_nr == waiter->bit_nr;
}

// Wakes only when the counter reads zero. Returning 0 leaves the entry queued and lets the walk go
// on to the next one.
int wake_atomic_t_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg) {
  auto *key = static_cast<wait_bit_key *>(arg);
  auto *wait_bit = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
  // The key test comes first: counter waiters carry bit number -1, so a bit wake-up on the same
  // queue never has its word read as an atomic_t.
  if (!wait_bit_key_matches(key, &wait_bit->key) || atomic_read(static_cast<atomic_t *>(key->flags)))
    return 0;
  return autoremove_wake_function(wq_entry, mode, sync, key);
}

// Whether a signal aborts a sleep in mode, as an action reports it.
inline int signal_result(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

// Must run in the task that will sleep, since current is stored as the one to wake. The
// self-linked entry is what makes the prepare calls queue it.
void init_wait_bit_entry(wait_bit_queue_entry *wbq_entry, void *word, int bit, wait_queue_func_t func) {
  wbq_entry->key.flags = word;
  wbq_entry->key.bit_nr = bit;
  wbq_entry->key.timeout = 0;
  wbq_entry->wq_entry.flags = 0;
  wbq_entry->wq_entry.priv = current;
  wbq_entry->wq_entry.func = func;
  INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

inline bool word_bit_set(const wait_bit_key *key) {
  return test_bit(static_cast<unsigned long>(key->bit_nr), static_cast<unsigned long *>(key->flags));
}

}  // namespace

// Must run before the first wait or wake-up, because an empty list is one whose head points to
// itself.
void wait_bit_init() {
  for (auto &wq_head : bit_wait_table)
    INIT_LIST_HEAD(&wq_head.head);
}

// The shift leaves the low five bits for the bit number. If the shifted address is 0 and bit is 1,
// val is 1, the product is 0x61C88647 and its top byte picks queue 0x61, or 97. Higher bit numbers
// overlap the address, which only adds collisions, as waiter and waker compute the same index.
wait_queue_head *bit_waitqueue(void *word, int bit) {
  u32 val = (static_cast<u32>(reinterpret_cast<uintptr_t>(word)) << 5) | static_cast<u32>(bit);
  return &bit_wait_table[(val * GOLDEN_RATIO_32) >> (32 - WAIT_TABLE_BITS)];
}

int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg) {
  auto *key = static_cast<wait_bit_key *>(arg);
  auto *wait_bit = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
  // If the bit has been set again since the waker cleared it, the waiter sleeps on instead of
  // waking just to find it taken.
  if (!wait_bit_key_matches(key, &wait_bit->key) || word_bit_set(key))
    return 0;
  return autoremove_wake_function(wq_entry, mode, sync, key);
}

// The caller clears the bit first, since the callback refuses to wake while it is set. The count
// of 1 wakes every matching non-exclusive waiter reached before the first exclusive one that
// wakes.
void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit) {
  wait_bit_key key = {word, bit, 0};
  if (waitqueue_active(wq_head))
    __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_atomic_t(atomic_t *p) {
  wait_queue_head *wq_head = bit_waitqueue(p, 0);
  // The queue is chosen with bit 0 but the key says -1, so waiters for real bit 0 of the same word
  // do not match.
  wait_bit_key key = {p, -1, 0};
  if (waitqueue_active(wq_head))
    __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

// Returns 0 once the bit is seen clear, or the action's non-zero result, even if the bit cleared
// in the meantime.
int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f action,
                  unsigned mode) {
  int ret = 0;
  do {
    // Queue and set the state before testing the bit, so a wake-up after the test is not lost.
    // Each pass repeats this because a wake-up unlinks the entry and makes the task runnable.
    prepare_to_wait(wq_head, &wbq_entry->wq_entry, static_cast<int>(mode));
    if (word_bit_set(&wbq_entry->key))
      ret = action(&wbq_entry->key, static_cast<int>(mode));
  } while (word_bit_set(&wbq_entry->key) && !ret);
  finish_wait(wq_head, &wbq_entry->wq_entry);
  return ret;
}

// Like __wait_on_bit, but returns 0 only with the bit set by this caller. Waiters are exclusive,
// so one clearing of the bit does not wake every locker.
int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f action,
                       unsigned mode) {
  int ret = 0;
  for (;;) {
    prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, static_cast<int>(mode));
    if (word_bit_set(&wbq_entry->key)) {
      ret = action(&wbq_entry->key, static_cast<int>(mode));
      // Give up the exclusive turn at once, so another locker is woken.
      if (ret)
        finish_wait(wq_head, &wbq_entry->wq_entry);
    }
    if (!test_and_set_bit(static_cast<unsigned long>(wbq_entry->key.bit_nr),
                          static_cast<unsigned long *>(wbq_entry->key.flags))) {
      // The bit is ours, whatever the action said.
      if (!ret)
        finish_wait(wq_head, &wbq_entry->wq_entry);
      return 0;
    }
    // With ret zero, another locker took the bit first; the next pass queues again at the back if
    // the wake-up unlinked the entry.
    if (ret)
      return ret;
  }
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned mode) {
  wait_bit_queue_entry wq_entry;
  init_wait_bit_entry(&wq_entry, word, bit, wake_bit_function);
  return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout) {
  wait_bit_queue_entry wq_entry;
  init_wait_bit_entry(&wq_entry, word, bit, wake_bit_function);
  // An absolute deadline, so repeated sleeps share one allowance. The action must be one that
  // reads it; bit_wait ignores it.
  wq_entry.key.timeout = jiffies + timeout;
  return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned mode) {
  wait_bit_queue_entry wq_entry;
  init_wait_bit_entry(&wq_entry, word, bit, wake_bit_function);
  return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

// The counter version of __wait_on_bit: returns 0 when the counter is seen at zero, else the
// action's error. The entry lives on this stack, so finish_wait must unlink it before returning.
int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *, unsigned), unsigned mode) {
  wait_queue_head *wq_head = bit_waitqueue(p, 0);
  wait_bit_queue_entry wq_entry;
  init_wait_bit_entry(&wq_entry, p, -1, wake_atomic_t_function);
  int ret = 0;
  do {
    prepare_to_wait(wq_head, &wq_entry.wq_entry, static_cast<int>(mode));
    if (!atomic_read(p))
      break;
    ret = action(p, mode);
  } while (!ret && atomic_read(p));
  finish_wait(wq_head, &wq_entry.wq_entry);
  return ret;
}

// Relies on the caller having set the task state. A zero result only means the sleep ended; the
// caller tests the bit again.
int bit_wait(wait_bit_key *, int mode) {
  schedule();
  return signal_result(mode);
}

int bit_wait_io(wait_bit_key *, int mode) {
  io_schedule();
  return signal_result(mode);
}

namespace {

// Sleeps for what is left of the key's time, with the given sleep call.
int bit_wait_until(wait_bit_key *key, int mode, long (*sleep)(long)) {
  unsigned long now = jiffies;
  if (time_after_eq(now, key->timeout))
    return -EAGAIN;
  // With a deadline of 1100, a wake-up at 1040 that finds the bit still set sleeps 60 more
  // jiffies. A sleep that runs out still returns 0 here; the next call gives -EAGAIN if the bit is
  // still set.
  sleep(static_cast<long>(key->timeout - now));
  return signal_result(mode);
}

}  // namespace

int bit_wait_timeout(wait_bit_key *key, int mode) { return bit_wait_until(key, mode, schedule_timeout); }

int bit_wait_io_timeout(wait_bit_key *key, int mode) { return bit_wait_until(key, mode, io_schedule_timeout); }

}  // namespace zavik
