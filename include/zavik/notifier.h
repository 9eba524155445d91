// Notifier chains: priority-ordered lists of callbacks that one subsystem
// calls to tell others about an event. The four kinds differ only in how the
// list is protected: atomic (any context, walked under RCU), blocking
// (callers may sleep; a read-write semaphore), raw (the caller's own locking)
// and SRCU (sleepable readers).
#pragma once

#include <zavik/mutex.h>
#include <zavik/rwsem.h>
#include <zavik/spinlock.h>
#include <zavik/srcu.h>

namespace zavik {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
  notifier_fn_t notifier_call;
  notifier_block *next;
  int priority;  // higher runs first; equal priorities in registration order
};

struct atomic_notifier_head {
  [[no_unique_address]] spinlock_t lock;
  notifier_block *head;
};

struct blocking_notifier_head {
  rw_semaphore rwsem;
  notifier_block *head;
};

struct raw_notifier_head {
  notifier_block *head;
};

struct srcu_notifier_head {
  ::zavik::mutex mutex;
  srcu_struct srcu;
  notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) {{}, nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}
#define ATOMIC_NOTIFIER_HEAD(name) ::zavik::atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) ::zavik::blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) ::zavik::raw_notifier_head name = RAW_NOTIFIER_INIT(name)

inline void ATOMIC_INIT_NOTIFIER_HEAD(atomic_notifier_head *nh) { nh->head = nullptr; }
inline void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_head *nh) {
  init_rwsem(&nh->rwsem);
  nh->head = nullptr;
}
inline void RAW_INIT_NOTIFIER_HEAD(raw_notifier_head *nh) { nh->head = nullptr; }
// Sets up the mutex, the sleepable-RCU domain (failure is fatal) and an empty list.
void srcu_init_notifier_head(srcu_notifier_head *nh);

// Callback results: bit 0x8000 stops the walk.
inline constexpr int NOTIFY_DONE = 0x0000;       // don't care
inline constexpr int NOTIFY_OK = 0x0001;         // suits me
inline constexpr int NOTIFY_STOP_MASK = 0x8000;  // don't call further
inline constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;  // refused
inline constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;  // handled

// An error number as a refusing result, and back (0 for results that are no error).
inline int notifier_from_errno(int err) {
  if (err)
    return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
  return NOTIFY_OK;
}
inline int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Registration: 0. Removal: 0, or -ENOENT when the block is not on the chain.
int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *nb);
int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *nb);
// The same, but a block already on the chain is not added again.
int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *nb);
int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *nb);
int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *nb);

int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *nb);
int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *nb);
int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *nb);
int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *nb);

// Calls the blocks in order with (block, val, v) until one sets the stop bit
// or nr_to_call (-1: all) were called; *nr_calls (when given) counts them.
// Returns the last result, 0 when no block was called.
int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                                 int *nr_calls);
int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                              int *nr_calls);
int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls);
int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v);

// The die chain: the oops and trap paths offer a fault to interested code.
struct pt_regs;

enum die_val {
  DIE_OOPS = 1,
  DIE_FP,
  DIE_TRAP,
  DIE_RI,
  DIE_PAGE_FAULT,
  DIE_BREAK,
  DIE_SSTEPBP,
  DIE_MSAFP,
  DIE_UPROBE,
  DIE_UPROBE_XOL,
};

struct die_args {
  pt_regs *regs;
  const char *str;
  long err;
  int trapnr;
  int signr;
};

int register_die_notifier(notifier_block *nb);
int unregister_die_notifier(notifier_block *nb);
// Walks the die chain with these values; NOTIFY_STOP means a callback handled the event.
int notify_die(die_val val, const char *str, pt_regs *regs, long err, int trap, int sig);

}  // namespace zavik
