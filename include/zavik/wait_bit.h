// Bit waits: sleeping until a bit of a word is clear (or a counter reaches
// zero) on one of 256 shared wait queues picked by a hash of the word and
// the bit; the wake callbacks filter by key.
#pragma once

#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/wait.h>

namespace zavik {

struct wait_bit_key {
  void *flags;            // the word, or the atomic counter
  int bit_nr;             // -1 for counter waits
  unsigned long timeout;  // absolute jiffies for the timed waits, else 0
};

struct wait_bit_queue_entry {
  wait_bit_key key;
  wait_queue_entry wq_entry;
};

// A sleep action: 0 to keep waiting, or the error to give up with.
using wait_bit_action_f = int (*)(wait_bit_key *key, int mode);

// Start-up: the table's queues empty (from sched_init).
void wait_bit_init();
// The shared queue of a word and bit.
wait_queue_head *bit_waitqueue(void *word, int bit);
// Wakes the waiters for bit of word (callers clear the bit first).
void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *p);
int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f action,
                  unsigned mode);
int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f action,
                       unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *, unsigned), unsigned mode);

// Sleep actions; after sleeping each returns -EINTR when a signal aborts a
// sleep in mode. The timed ones return -EAGAIN once the key's time is up.
int bit_wait(wait_bit_key *key, int mode);
int bit_wait_io(wait_bit_key *key, int mode);
int bit_wait_timeout(wait_bit_key *key, int mode);
int bit_wait_io_timeout(wait_bit_key *key, int mode);

// Sleeps until the bit is clear; 0, or the action's error.
inline int wait_on_bit(unsigned long *word, int bit, unsigned mode) {
  if (!test_bit(static_cast<unsigned long>(bit), word))
    return 0;
  return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

// Sleeps until it has set the bit itself; 0, or the action's error.
inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode) {
  if (!test_and_set_bit(static_cast<unsigned long>(bit), word))
    return 0;
  return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

}  // namespace zavik
