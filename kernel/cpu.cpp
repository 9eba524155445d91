// The boot processor's state: its bits in the processor sets, the registry
// of hot-plug steps with its current state, the one-processor form of the
// cross-processor calls, and the "mitigations=" setting other code asks about.
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/cpumask.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/smp.h>
#include <zavik/string.h>

namespace zavik {

// Only bit 0 is set at boot, by boot_cpu_init(). The online and present sets can later be replaced
// whole through init_cpu_online() and init_cpu_present().
cpumask __cpu_online_mask;
cpumask __cpu_present_mask;
cpumask __cpu_active_mask;

namespace {

// The boot processor's hot-plug state (the per-processor word of cpuhp_state).
int cpuhp_boot_state;

enum : int {
  CPU_MITIGATIONS_OFF = 0,
  CPU_MITIGATIONS_AUTO = 1,
  CPU_MITIGATIONS_AUTO_NOSMT = 2,
};
int cpu_mitigations = CPU_MITIGATIONS_AUTO;

// One step of the hot-plug state machine; a free slot has no name.
struct cpuhp_step {
  const char *name;
  // multi_instance tells which member is valid, for startup and teardown alike, so it must be set
  // together with them and read before either is called.
  union {
    int (*single)(unsigned int cpu);
    int (*multi)(unsigned int cpu, hlist_node *node);
  } startup, teardown;
  hlist_head list;  // the instances of a multi-instance step
  bool multi_instance;
};

// Indexed directly by state number. A slot counts as taken while its name is set, and clearing the
// whole step frees it.
cpuhp_step cpuhp_steps[CPUHP_ONLINE + 1];
// Guards the slots and their instance lists. It stays held while callbacks run, so a callback must
// not add or remove states or instances itself: it would wait for its own caller.
DEFINE_MUTEX(cpuhp_state_mutex);

// Runs one direction of a step for processor 0. A missing callback counts as success. For a
// multi-instance step, a given node limits the call to that instance, and null means the whole
// list.
int cpuhp_invoke(cpuhp_step *step, bool bringup, hlist_node *node) {
  auto &cb = bringup ? step->startup : step->teardown;
  if (!step->multi_instance)
    return cb.single ? cb.single(0) : 0;
  if (!cb.multi)
    return 0;
  if (node)
    return cb.multi(0, node);
  // Every instance; on a failure the ones done are torn down again.
  hlist_node *n;
  for (n = step->list.first; n; n = n->next) {
    int ret = cb.multi(0, n);
    if (!ret)
      continue;
    if (bringup && step->teardown.multi) {
      // Teardown covers the instances before the failing one, not that one itself. With A, B and C
      // listed and C failing, A and B are torn down and C's error is returned.
      for (hlist_node *u = step->list.first; u != n; u = u->next)
        WARN_ON(step->teardown.multi(0, u));
    }
    return ret;
  }
  return 0;
}

// A dynamic request takes the first free slot of its range.
int cpuhp_reserve_state(int state) {
  int first, last;
  if (state == CPUHP_AP_ONLINE_DYN) {
    first = CPUHP_AP_ONLINE_DYN;
    last = CPUHP_AP_ONLINE_DYN_END;
  } else if (state == CPUHP_BP_PREPARE_DYN) {
    first = CPUHP_BP_PREPARE_DYN;
    last = CPUHP_BP_PREPARE_DYN_END;
  } else {
    return state;
  }
  // Both ends of the range are included. The caller holds the mutex until it has set the name, so
  // two requests cannot be given the same slot.
  for (int i = first; i <= last; i++)
    if (!cpuhp_steps[i].name)
      return i;
  WARN(1, "No more dynamic states available for CPU hotplug\n");
  return -ENOSPC;
}

int cpuhp_setup(int state, const char *name, bool invoke, void *startup, void *teardown, bool multi_instance) {
  if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
    return -EINVAL;
  mutex_guard guard(&cpuhp_state_mutex);
  const bool dynamic = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
  int ret = cpuhp_reserve_state(state);
  if (ret < 0)
    return ret;
  state = ret;
  cpuhp_step *step = &cpuhp_steps[state];
  // Only a fixed state can be found taken here, as a dynamic one was just picked for being free.
  if (step->name)
    return -EBUSY;
  step->name = name;
  step->multi_instance = multi_instance;
  if (multi_instance) {
    step->startup.multi = reinterpret_cast<int (*)(unsigned int, hlist_node *)>(startup);
    step->teardown.multi = reinterpret_cast<int (*)(unsigned int, hlist_node *)>(teardown);
  } else {
    step->startup.single = reinterpret_cast<int (*)(unsigned int)>(startup);
    step->teardown.single = reinterpret_cast<int (*)(unsigned int)>(teardown);
  }
  step->list.first = nullptr;

  // A prepare step has nothing to run for a processor that is up already.
  if (state >= CPUHP_BP_PREPARE_DYN && state <= CPUHP_BP_PREPARE_DYN_END)
    return state;
  // The startup runs at once only if the processor has already reached this state; otherwise the
  // callbacks are merely recorded.
  if (invoke && startup && cpuhp_boot_state >= state) {
    int err = cpuhp_invoke(step, true, nullptr);
    // A failed startup clears the slot, so the state can be requested again and no teardown
    // remains for something that never came up.
    if (err) {
      *step = cpuhp_step{};
      return err;
    }
  }
  // A dynamic caller needs the number to remove the state later; a caller with a fixed state knows
  // it already and gets 0.
  return dynamic ? state : 0;
}

}  // namespace

int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                                   int (*teardown)(unsigned int cpu), bool multi_instance) {
  return cpuhp_setup(state, name, invoke, reinterpret_cast<void *>(startup), reinterpret_cast<void *>(teardown),
                     multi_instance);
}

int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance) {
  return __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
}

int __cpuhp_setup_state_multi(int state, const char *name, int (*startup)(unsigned int cpu, hlist_node *node),
                              int (*teardown)(unsigned int cpu, hlist_node *node)) {
  // Nothing is invoked at setup because the instance list starts out empty. Startup runs for each
  // instance as it is added with invoke set.
  return cpuhp_setup(state, name, false, reinterpret_cast<void *>(startup), reinterpret_cast<void *>(teardown),
                     true);
}

void __cpuhp_remove_state_cpuslocked(int state, bool invoke) {
  BUG_ON(state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE);
  mutex_guard guard(&cpuhp_state_mutex);
  cpuhp_step *step = &cpuhp_steps[state];
  if (step->multi_instance && step->list.first) {
    WARN(1, "Error: Removing state %d which has instances left.\n", state);
  } else if (invoke && (step->multi_instance ? !!step->teardown.multi : !!step->teardown.single) &&
             cpuhp_boot_state >= state) {
    // A processor that cannot be taken down is a fatal inconsistency.
    BUG_ON(cpuhp_invoke(step, false, nullptr));
  }
  *step = cpuhp_step{};
}

void __cpuhp_remove_state(int state, bool invoke) { __cpuhp_remove_state_cpuslocked(state, invoke); }

int __cpuhp_state_add_instance_cpuslocked(int state, hlist_node *node, bool invoke) {
  cpuhp_step *step = &cpuhp_steps[state];
  if (!step->multi_instance)
    return -EINVAL;
  mutex_guard guard(&cpuhp_state_mutex);
  if (invoke && step->startup.multi && cpuhp_boot_state >= state) {
    // Startup comes before linking, so an instance that fails to start never gets on the list and
    // needs no removal.
    int ret = cpuhp_invoke(step, true, node);
    if (ret)
      return ret;
  }
  hlist_add_head(node, &step->list);
  return 0;
}

int __cpuhp_state_add_instance(int state, hlist_node *node, bool invoke) {
  return __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
}

int __cpuhp_state_remove_instance(int state, hlist_node *node, bool invoke) {
  cpuhp_step *step = &cpuhp_steps[state];
  if (!step->multi_instance)
    return -EINVAL;
  mutex_guard guard(&cpuhp_state_mutex);
  // The instance is torn down while still linked and unlinked afterwards, all under the mutex, so
  // no other walk of the list sees it half removed.
  if (invoke && step->teardown.multi && cpuhp_boot_state >= state)
    cpuhp_invoke(step, false, node);
  hlist_del(node);
  return 0;
}

void init_cpu_present(const cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_online(const cpumask *src) { cpumask_copy(&__cpu_online_mask, src); }

// ---- Cross-processor calls: every one runs here, with interrupts masked ----

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int) {
  WARN_ON(cpu != 0);
  irq_save_guard guard;
  func(info);
  return 0;
}

// The function has finished by the time this returns, so csd is no longer in use then.
int smp_call_function_single_async(int, call_single_data *csd) {
  irq_save_guard guard;
  csd->func(csd->info);
  return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int) {
  irq_save_guard guard;
  func(info);
  return 0;
}

void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool) {
  // If the mask lacks processor 0, func is not called at all.
  if (cpumask_test_cpu(0, mask)) {
    irq_save_guard guard;
    func(info);
  }
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool, gfp_t) {
  // The condition is tested with interrupts as the caller left them; only func runs with them
  // masked.
  if (cond_func(0, info)) {
    irq_save_guard guard;
    func(info);
  }
}

// Unlike the calls above, this one leaves interrupts alone and hands back func's own result. Any
// processor but 0 gives -ENXIO without a call.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool) {
  if (cpu != 0)
    return -ENXIO;
  return func(par);
}

void boot_cpu_init() {
  // The possible set is fixed at build time and already holds processor 0.
  cpumask_set_cpu(0, &__cpu_online_mask);
  cpumask_set_cpu(0, &__cpu_active_mask);
  cpumask_set_cpu(0, &__cpu_present_mask);
}

void boot_cpu_hotplug_init() {
  irq_save_guard guard;
  // From here on the test cpuhp_boot_state >= state holds for every state that setup accepts, so
  // startups requested with invoke run at registration. Steps registered earlier are not started
  // by this assignment.
  cpuhp_boot_state = CPUHP_ONLINE;
}

// The whole argument must match one of the three words. An unknown one is logged and leaves the
// setting as it was, AUTO by default, and still returns 0; only a missing argument is an error.
int mitigations_parse_cmdline(char *arg) {
  if (!arg)
    return -EINVAL;
  if (!strcmp(arg, "off"))
    cpu_mitigations = CPU_MITIGATIONS_OFF;
  else if (!strcmp(arg, "auto"))
    cpu_mitigations = CPU_MITIGATIONS_AUTO;
  else if (!strcmp(arg, "auto,nosmt"))
    cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
  else
    pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
  return 0;
}

bool cpu_mitigations_off() { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt() { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }

}  // namespace zavik
