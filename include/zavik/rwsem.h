// Read-write semaphores: many readers or one writer; both sides may sleep
// while they wait and while they hold it (process context only).
#pragma once

#include <zavik/list.h>
#include <zavik/lockdep.h>

namespace zavik {

// count: 0 free, n > 0 held by n readers, -1 held by a writer.
struct rw_semaphore {
  long count;
  list_head wait_list;
};

#define __RWSEM_INITIALIZER(name) {0, LIST_HEAD_INIT((name).wait_list)}

void __init_rwsem(rw_semaphore *sem, const char *name, lock_class_key *key);
#define init_rwsem(sem)                         \
  do {                                          \
    static ::zavik::lock_class_key __key;       \
    ::zavik::__init_rwsem((sem), #sem, &__key); \
  } while (0)

void down_read(rw_semaphore *sem);
// 1 when taken.
[[nodiscard]] int down_read_trylock(rw_semaphore *sem);
void up_read(rw_semaphore *sem);
void down_write(rw_semaphore *sem);
// 1 when taken.
[[nodiscard]] int down_write_trylock(rw_semaphore *sem);
void up_write(rw_semaphore *sem);

}  // namespace zavik
