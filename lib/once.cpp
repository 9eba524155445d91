// The run-once gate behind DO_ONCE.
#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/once.h>
#include <zavik/slab.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

struct once_work {
  work_struct work;
  static_key *key;
};

void once_deferred(work_struct *w) {
  once_work *work = container_of(w, once_work, work);
  BUG_ON(!static_key_enabled(work->key));
  static_key_slow_dec(work->key);
  kfree(work);
}

// The key is changed from a work item because the gate's caller may be in
// a context that cannot take the locks a key change needs elsewhere.
void once_disable_jump(static_key *key) {
  auto *w = static_cast<once_work *>(kmalloc(sizeof(once_work), GFP_ATOMIC));
  if (!w)
    return;  // the done flag still keeps the work from running again
  INIT_WORK(&w->work, once_deferred);
  w->key = key;
  schedule_work(&w->work);
}

}  // namespace

bool __do_once_start(bool *done, unsigned long *flags) {
  local_irq_save(*flags);
  if (*done) {
    local_irq_restore(*flags);
    return false;
  }
  return true;
}

void __do_once_done(bool *done, static_key *once_key, unsigned long *flags) {
  *done = true;
  local_irq_restore(*flags);
  once_disable_jump(once_key);
}

}  // namespace zavik
