// Host halves the crypto tests need beyond the shared library: completions
// on one thread (a wait returns at once, as if the wait ended), whether it
// timed out depending on whether the completion was signalled.
#include <zavik/completion.h>
#include <zavik/errno.h>

namespace zavik {

__attribute__((weak)) void complete(completion *x) { x->done++; }
__attribute__((weak)) void complete_all(completion *x) { x->done = ~0u; }
__attribute__((weak)) int wait_for_completion_killable(completion *x) { return x->done ? 0 : -ERESTARTSYS; }
__attribute__((weak)) long wait_for_completion_killable_timeout(completion *x, unsigned long timeout) {
  return x->done ? static_cast<long>(timeout) : 0;
}

}  // namespace zavik

#include <malloc.h>
#include <string.h>

#include <zavik/random.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>

namespace zavik {

__attribute__((weak)) void kzfree(const void *p) {
  if (!p)
    return;
  memset(const_cast<void *>(p), 0, malloc_usable_size(const_cast<void *>(p)));
  kfree(p);
}

__attribute__((weak)) void *vzalloc(unsigned long size) {
  void *p = vmalloc(size);
  if (p)
    memset(p, 0, size);
  return p;
}

__attribute__((weak)) int wait_for_random_bytes() { return 0; }

__attribute__((weak)) list_head *seq_list_start(list_head *head, loff_t pos) {
  list_head *lh;
  list_for_each(lh, head) if (pos-- == 0) return lh;
  return nullptr;
}

__attribute__((weak)) list_head *seq_list_next(void *v, list_head *head, loff_t *ppos) {
  list_head *lh = static_cast<list_head *>(v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

}  // namespace zavik

#include <zavik/sched.h>

namespace zavik {

// The retry loop reads the caller's pending signals: a whole task record.
namespace {
task_struct crypto_test_task;
thread_info crypto_test_thread;
}  // namespace
__attribute__((weak)) task_struct *get_current() {
  crypto_test_task.stack = &crypto_test_thread;
  return &crypto_test_task;
}

}  // namespace zavik
