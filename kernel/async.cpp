// Asynchronous function calls: start-up code runs a function in the
// background on an unbound worker and later waits for it. Every call gets a
// cookie that orders it against all others; waits are for everything, or for
// every call older than a cookie, in one domain or across all registered ones.
#include <zavik/async.h>

#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

ASYNC_DOMAIN(async_dfl_domain);

namespace {

constexpr async_cookie ASYNC_COOKIE_MAX = ~0ull;  // no call in progress
constexpr int MAX_WORK = 32768;

struct async_entry {
  list_head domain_list;
  list_head global_list;
  work_struct work;
  async_cookie cookie;
  async_func_t func;
  void *data;
  async_domain *domain;
};

async_cookie next_cookie = 1;
LIST_HEAD(async_global_pending);  // the calls of registered domains, in cookie order
int entry_count;
DECLARE_WAIT_QUEUE_HEAD(async_waitq);

async_cookie lowest_in_progress(async_domain *domain) {
  irq_save_guard guard;
  list_head *pending = domain ? &domain->pending : &async_global_pending;
  if (list_empty(pending))
    return ASYNC_COOKIE_MAX;
  if (domain)
    return list_first_entry(pending, async_entry, domain_list)->cookie;
  return list_first_entry(pending, async_entry, global_list)->cookie;
}

void async_run_entry_fn(work_struct *work) {
  async_entry *entry = container_of(work, async_entry, work);
  entry->func(entry->data, entry->cookie);
  {
    irq_save_guard guard;
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    entry_count--;
  }
  wake_up_all(&async_waitq);
}

}  // namespace

async_cookie async_schedule_domain(async_func_t func, void *data, async_domain *domain) {
  auto *entry = static_cast<async_entry *>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
  async_cookie newcookie;

  // Out of memory or too much outstanding: run the call here and now.
  if (!entry || entry_count > MAX_WORK) {
    kfree(entry);
    {
      irq_save_guard guard;
      newcookie = next_cookie++;
    }
    func(data, newcookie);
    return newcookie;
  }

  INIT_LIST_HEAD(&entry->domain_list);
  INIT_LIST_HEAD(&entry->global_list);
  INIT_WORK(&entry->work, async_run_entry_fn);
  entry->func = func;
  entry->data = data;
  entry->domain = domain;

  {
    irq_save_guard guard;
    newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered)
      list_add_tail(&entry->global_list, &async_global_pending);
    entry_count++;
  }

  // The module loader waits for the calls of a task that made some.
  current->flags |= PF_USED_ASYNC;
  queue_work(system_unbound_wq, &entry->work);
  return newcookie;
}

async_cookie async_schedule(async_func_t func, void *data) {
  return async_schedule_domain(func, data, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie cookie, async_domain *domain) {
  wait_event(async_waitq, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(async_domain *domain) {
  async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_unregister_domain(async_domain *domain) {
  irq_save_guard guard;
  WARN_ON(!domain->registered || !list_empty(&domain->pending));
  domain->registered = 0;
}

bool current_is_async() {
  if (!(current->flags & PF_WQ_WORKER))
    return false;
  work_struct *work = current_work();
  return work && work->func == async_run_entry_fn;
}

}  // namespace zavik
