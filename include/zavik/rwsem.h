// Read-write semaphores: many readers or one writer; both sides may sleep
// while they wait and while they hold it. Every operation masks interrupts,
// so the trylocks and the releases are also safe from interrupt handlers.
#pragma once

#include <zavik/list.h>
#include <zavik/lockdep.h>

namespace zavik {

struct task_struct;

// count: 0 free, n > 0 held by n readers, -1 held by a writer.
struct rw_semaphore {
  long count;
  list_head wait_list;  // rwsem_waiter records in arrival order
};

enum rwsem_waiter_type : int { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

// A sleeper's record, on its own stack. The task that grants a reader the
// lock clears task: that tells the reader it holds it.
struct rwsem_waiter {
  list_head list;
  task_struct *task;
  rwsem_waiter_type type;
};

#define __RWSEM_INITIALIZER(name) {0, LIST_HEAD_INIT((name).wait_list)}
#define DECLARE_RWSEM(name) ::zavik::rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(rw_semaphore *sem, const char *name, lock_class_key *key);
#define init_rwsem(sem)                         \
  do {                                          \
    static ::zavik::lock_class_key __key;       \
    ::zavik::__init_rwsem((sem), #sem, &__key); \
  } while (0)

// Sleeps uninterruptibly; a reader queues behind any waiter.
void down_read(rw_semaphore *sem);
// 1 when taken.
[[nodiscard]] int down_read_trylock(rw_semaphore *sem);
void up_read(rw_semaphore *sem);
// Sleeps uninterruptibly; takes a free lock even while others wait.
void down_write(rw_semaphore *sem);
// 0, or -EINTR when a fatal signal ended the wait.
[[nodiscard]] int down_write_killable(rw_semaphore *sem);
// As down_write, for a second lock of the same class (the subclass is for lock
// debugging).
inline void down_write_nested(rw_semaphore *sem, int) { down_write(sem); }
// 1 when taken.
[[nodiscard]] int down_write_trylock(rw_semaphore *sem);
void up_write(rw_semaphore *sem);
// Turns the caller's write lock into a read lock, admitting queued readers.
void downgrade_write(rw_semaphore *sem);
inline int rwsem_is_locked(const rw_semaphore *sem) { return sem->count != 0; }

}  // namespace zavik
