// System-core operations: hooks of core services that are not devices, run
// at shutdown after the devices, newest first.
#include <zavik/init.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/syscore_ops.h>

namespace zavik {

static LIST_HEAD(syscore_ops_list);
static DEFINE_MUTEX(syscore_ops_lock);

void register_syscore_ops(syscore_ops *ops) {
  mutex_lock(&syscore_ops_lock);
  list_add_tail(&ops->node, &syscore_ops_list);
  mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(syscore_ops *ops) {
  mutex_lock(&syscore_ops_lock);
  list_del(&ops->node);
  mutex_unlock(&syscore_ops_lock);
}

void syscore_shutdown() {
  mutex_lock(&syscore_ops_lock);
  syscore_ops *ops;
  list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
    if (!ops->shutdown)
      continue;
    if (initcall_debug)
      pr_info("PM: Calling %pF\n", reinterpret_cast<void *>(ops->shutdown));
    ops->shutdown();
  }
  mutex_unlock(&syscore_ops_lock);
}

}  // namespace zavik
