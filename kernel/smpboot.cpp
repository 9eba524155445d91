// Per-processor service threads. Each registered descriptor has one thread
// per processor (here: processor 0), created parked and unparked once the
// processor is up; the thread body runs the descriptor's callbacks.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kthread.h>
#include <zavik/mutex.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/smpboot.h>

namespace zavik {

namespace {

enum hp_thread_status : unsigned int {
  HP_THREAD_NONE = 0,
  HP_THREAD_ACTIVE = 1,
  HP_THREAD_PARKED = 2,
};

struct smpboot_thread_data {
  unsigned int cpu;
  unsigned int status;
  smp_hotplug_thread *ht;
};

LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

// The one online processor: only it has threads.
constexpr unsigned int boot_cpu = 0;

int smpboot_thread_fn(void *data) {
  auto *td = static_cast<smpboot_thread_data *>(data);
  smp_hotplug_thread *ht = td->ht;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    // Both requests are rare: one read tells whether either is pending.
    if (unlikely(kthread_should_stop_or_park())) {
      if (kthread_should_stop()) {
        __set_current_state(TASK_RUNNING);
        if (ht->cleanup && td->status != HP_THREAD_NONE)
          ht->cleanup(td->cpu, cpu_online(td->cpu));
        kfree(td);
        return 0;
      }
      if (kthread_should_park()) {
        __set_current_state(TASK_RUNNING);
        if (ht->park && td->status == HP_THREAD_ACTIVE) {
          BUG_ON(td->cpu != smp_processor_id());
          ht->park(td->cpu);
          td->status = HP_THREAD_PARKED;
        }
        kthread_parkme();
        continue;
      }
    }
    BUG_ON(td->cpu != smp_processor_id());
    switch (td->status) {
    case HP_THREAD_NONE:
      __set_current_state(TASK_RUNNING);
      if (ht->setup)
        ht->setup(td->cpu);
      td->status = HP_THREAD_ACTIVE;
      continue;
    case HP_THREAD_PARKED:
      __set_current_state(TASK_RUNNING);
      if (ht->unpark)
        ht->unpark(td->cpu);
      td->status = HP_THREAD_ACTIVE;
      continue;
    }
    if (!ht->thread_should_run(td->cpu)) {
      schedule();
    } else {
      __set_current_state(TASK_RUNNING);
      ht->thread_fn(td->cpu);
    }
  }
}

int __smpboot_create_thread(smp_hotplug_thread *ht, unsigned int cpu) {
  if (*ht->store)
    return 0;
  auto *td = static_cast<smpboot_thread_data *>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
  if (!td)
    return -ENOMEM;
  td->cpu = cpu;
  td->ht = ht;
  task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
  if (IS_ERR(tsk)) {
    kfree(td);
    return PTR_ERR<int>(tsk);
  }
  // Parked until its processor is up: the first wake-up parks it.
  kthread_park(tsk);
  get_task_struct(tsk);
  *ht->store = tsk;
  if (ht->create)
    ht->create(cpu);
  return 0;
}

void smpboot_unpark_thread(smp_hotplug_thread *ht, unsigned int) {
  task_struct *tsk = *ht->store;
  if (!ht->selfparking)
    kthread_unpark(tsk);
}

void smpboot_destroy_threads(smp_hotplug_thread *ht) {
  if (task_struct *tsk = *ht->store) {
    kthread_stop(tsk);
    put_task_struct(tsk);
    *ht->store = nullptr;
  }
}

}  // namespace

int smpboot_create_threads(unsigned int cpu) {
  mutex_guard guard(&smpboot_threads_lock);
  smp_hotplug_thread *cur;
  list_for_each_entry(cur, &hotplug_threads, list) {
    if (int ret = __smpboot_create_thread(cur, cpu))
      return ret;
  }
  return 0;
}

int smpboot_unpark_threads(unsigned int cpu) {
  mutex_guard guard(&smpboot_threads_lock);
  smp_hotplug_thread *cur;
  list_for_each_entry(cur, &hotplug_threads, list) {
    if (cpumask_test_cpu(cpu, &cur->cpumask))
      smpboot_unpark_thread(cur, cpu);
  }
  return 0;
}

int smpboot_park_threads(unsigned int) {
  mutex_guard guard(&smpboot_threads_lock);
  smp_hotplug_thread *cur;
  list_for_each_entry_reverse(cur, &hotplug_threads, list) {
    task_struct *tsk = *cur->store;
    if (tsk && !cur->selfparking)
      kthread_park(tsk);
  }
  return 0;
}

int smpboot_register_percpu_thread_cpumask(smp_hotplug_thread *plug_thread, const cpumask *mask) {
  cpumask_copy(&plug_thread->cpumask, mask);
  mutex_guard guard(&smpboot_threads_lock);
  if (int ret = __smpboot_create_thread(plug_thread, boot_cpu)) {
    smpboot_destroy_threads(plug_thread);
    return ret;
  }
  if (cpumask_test_cpu(boot_cpu, mask))
    smpboot_unpark_thread(plug_thread, boot_cpu);
  list_add(&plug_thread->list, &hotplug_threads);
  return 0;
}

int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread) {
  return smpboot_register_percpu_thread_cpumask(plug_thread, cpu_possible_mask);
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread) {
  mutex_guard guard(&smpboot_threads_lock);
  list_del(&plug_thread->list);
  smpboot_destroy_threads(plug_thread);
}

int smpboot_update_cpumask_percpu_thread(smp_hotplug_thread *plug_thread, const cpumask *new_mask) {
  mutex_guard guard(&smpboot_threads_lock);
  task_struct *tsk = *plug_thread->store;
  if (tsk && !plug_thread->selfparking) {
    kthread_park(tsk);
    kthread_unpark(tsk);
  }
  cpumask_copy(&plug_thread->cpumask, new_mask);
  return 0;
}

// ---- Processor up/down reporting ---------------------------------------------------

namespace {
int cpu_hotplug_state;
}  // namespace

int cpu_report_state(int) { return cpu_hotplug_state; }

int cpu_check_up_prepare(int) {
  cpu_hotplug_state = CPU_UP_PREPARE;
  return 0;
}

void cpu_set_state_online(int) { cpu_hotplug_state = CPU_ONLINE; }

}  // namespace zavik
