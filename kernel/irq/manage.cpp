// Installing and removing handlers: the sharing rules, handler threads (one
// "irq/N-name" thread per threaded action, first-in-first-out at priority 50),
// forced threading, nested disable and enable, waiting for running handlers,
// wake-up sources and per-CPU lines.
#include <zavik/bug.h>
#include <zavik/cpumask.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kthread.h>
#include <zavik/module.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/task_work.h>
#include <zavik/bottom_half.h>

#include "internals.h"

namespace zavik {

namespace {

// Installs an action on an interrupt line, runs its thread and takes it off again. The request
// functions check their arguments, fill an irq_action and pass it to __setup_irq, which creates
// threads and links the action into desc->action; __free_irq and __free_percpu_irq undo this. When
// a dispatch sets IRQTF_RUNTHREAD, irq_thread claims the bit, runs the thread function, unmasks a
// one-shot line and wakes those waiting in synchronize_irq. State lives in the descriptor: depth
// counts disables, wake_depth counts wake requests, threads_active counts unfinished threads.
// Locks nest as request_mutex, chip bus lock, then interrupts off.
constexpr const char *kManage = "kernel/irq/manage";

// Placeholder that __setup_irq installs on nested lines, replacing whatever primary handler was
// requested. Reaching it means the line was dispatched as an ordinary one, so it warns and claims
// nothing.
irqreturn_t irq_nested_primary_handler(int irq, void *) {
  WARN_AT(kManage, 782, true, "Primary handler called for nested irq %d\n", irq);
  return IRQ_NONE;
}

// Doubles as a marker: irq_finalize_oneshot compares against this address to recognise a secondary
// action and leave the line's mask state alone. The secondary hangs off action->secondary, not off
// desc->action.
irqreturn_t irq_forced_secondary_handler(int irq, void *) {
  WARN_AT(kManage, 788, true, "Secondary action handler called for irq %d\n", irq);
  return IRQ_NONE;
}

// Turns a hard handler into a thread function in place. A request with handler H and no thread
// function ends with the default primary handler and thread_fn H; one with H and thread function T
// also gets a secondary action whose thread runs T. Returns 0 when nothing needs converting.
int irq_setup_forced_threading(irq_action *new_action) {
  if (!force_irqthreads)
    return 0;
  // Per-CPU and explicitly unthreaded actions must stay in hard interrupt context, and a one-shot
  // request already has its split between primary and thread arranged by the driver.
  if (new_action->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT))
    return 0;
  // A thread-only request is threaded already.
  if (new_action->handler == irq_default_primary_handler)
    return 0;
  // The original handler has not quieted the device by the time the primary returns, so a level
  // line has to stay masked until the thread has run it.
  new_action->flags |= IRQF_ONESHOT;
  // Both a primary and a thread function: the thread function moves to a
  // secondary action with a thread of its own.
  if (new_action->handler && new_action->thread_fn) {
    auto *secondary = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
    if (!secondary)
      return -ENOMEM;
    secondary->handler = irq_forced_secondary_handler;
    // Saved here because thread_fn of the main action is overwritten below. The secondary gets no
    // thread_mask bit of its own, so it takes no part in deciding when the line is unmasked.
    secondary->thread_fn = new_action->thread_fn;
    secondary->dev_id = new_action->dev_id;
    secondary->irq = new_action->irq;
    secondary->name = new_action->name;
    new_action->secondary = secondary;
  }
  set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
  new_action->thread_fn = new_action->handler;
  new_action->handler = irq_default_primary_handler;
  return 0;
}

// Creates the thread but leaves it asleep; __setup_irq wakes it once the action is linked. Returns
// 0 or the error from kthread_create.
int setup_irq_thread(irq_action *new_action, unsigned int irq, bool secondary) {
  task_struct *t;
  sched_param param = {.sched_priority = 50};
  if (!secondary) {
    t = kthread_create(irq_thread, new_action, "irq/%d-%s", irq, new_action->name);
  } else {
    t = kthread_create(irq_thread, new_action, "irq/%d-s-%s", irq, new_action->name);
    // The secondary runs at 49 against 50 for the main thread, so the converted hard handler is
    // preferred over the follow-up work when both are runnable.
    param.sched_priority -= 1;
  }
  if (IS_ERR(t))
    return PTR_ERR<int>(t);
  sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
  // The action keeps a reference on its thread until the action is freed.
  get_task_struct(t);
  new_action->thread = t;
  set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
  return 0;
}

// Accepts a null action or one without a thread, so error paths can call it unconditionally. The
// thread may have exited by the time kthread_stop returns; the reference taken at creation keeps
// its task_struct valid until the final put.
void stop_action_thread(irq_action *action) {
  if (!action || !action->thread)
    return;
  task_struct *t = action->thread;
  action->thread = nullptr;
  kthread_stop(t);
  put_task_struct(t);
}

// A chip flagged IRQCHIP_SKIP_SET_WAKE counts as success without any call, while a chip that has
// neither the flag nor the callback yields -ENXIO.
int set_irq_wake_real(irq_desc *desc, unsigned int on) {
  const irq_chip *chip = desc->irq_data.chip;
  if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
    return 0;
  if (chip->irq_set_wake)
    return chip->irq_set_wake(&desc->irq_data, on);
  return -ENXIO;
}

bool irq_is_percpu_devid(irq_desc *desc) { return irq_settings_has(desc, IRQ_PER_CPU_DEVID); }

// Installs one action and returns 0 or a negative error. On failure it stops the threads it made
// and drops the module reference, but the memory of the action and its secondary stays with the
// caller.
int __setup_irq(unsigned int irq, irq_desc *desc, irq_action *new_action) {
  if (!desc)
    return -EINVAL;
  if (desc->irq_data.chip == &no_irq_chip)
    return -ENOSYS;
  // Pins the chip's module for as long as the action is installed; the matching put is in the free
  // functions, or at out_mput on failure.
  if (!try_module_get(desc->owner))
    return -ENODEV;

  int ret = 0;
  new_action->irq = irq;
  // A request that names no trigger takes the one already configured, so it can pass the
  // comparison with existing sharers further down.
  if (!(new_action->flags & IRQF_TRIGGER_MASK))
    new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

  bool nested = irq_settings_has(desc, IRQ_NESTED_THREAD);
  if (nested) {
    if (!new_action->thread_fn) {
      ret = -EINVAL;
      goto out_mput;
    }
    // The thread function runs in the demultiplexer's thread.
    new_action->handler = irq_nested_primary_handler;
  } else {
    if (!irq_settings_has(desc, IRQ_NOTHREAD)) {
      ret = irq_setup_forced_threading(new_action);
      if (ret)
        goto out_mput;
    }
    // Threads are created before any lock is taken and before interrupts go off, because creating
    // them can sleep.
    if (new_action->thread_fn) {
      ret = setup_irq_thread(new_action, irq, false);
      if (ret)
        goto out_mput;
      if (new_action->secondary) {
        ret = setup_irq_thread(new_action->secondary, irq, true);
        if (ret)
          goto out_thread;
      }
    }
  }

  // The chip needs no masking between the event and the thread.
  if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
    new_action->flags &= ~IRQF_ONESHOT;

  // The mutex serialises setup against __free_irq and is held across steps that sleep. The bus
  // lock comes next, since a chip on a slow bus may sleep for it, and interrupts are turned off
  // last.
  mutex_lock(&desc->request_mutex);
  chip_bus_lock(desc);

  // Resources belong to the line, not to an action: they are requested for the first action and
  // released when none is left.
  if (!desc->action && desc->irq_data.chip->irq_request_resources) {
    ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
    if (ret) {
      printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
             irq, desc->irq_data.chip->name);
      goto out_bus_unlock;
    }
  }

  {
    unsigned long flags;
    local_irq_save(flags);
    irq_action **old_ptr = &desc->action;
    irq_action *old = *old_ptr;
    bool shared = false;
    unsigned long thread_mask = 0;
    if (old) {
      unsigned int oldtype;
      if (irqd_has(desc, IRQD_DEFAULT_TRIGGER_SET)) {
        oldtype = irqd_get_trigger_type(&desc->irq_data);
      } else {
        // No trigger has been recorded as the default yet, so the newcomer's type is adopted and
        // the type comparison below passes by construction.
        oldtype = new_action->flags & IRQF_TRIGGER_MASK;
        irqd_clear(desc, IRQD_TRIGGER_MASK);
        irqd_set(desc, oldtype | IRQD_DEFAULT_TRIGGER_SET);
      }
      // Sharing needs IRQF_SHARED on both sides, the same trigger type, and agreement on
      // IRQF_ONESHOT: the exclusive-or is non-zero when exactly one side sets it. Checking the
      // first action is enough, as later ones had to match it to get in.
      if (!((old->flags & new_action->flags) & IRQF_SHARED) ||
          (oldtype != (new_action->flags & IRQF_TRIGGER_MASK)) ||
          ((old->flags ^ new_action->flags) & IRQF_ONESHOT))
        goto mismatch;
      if ((old->flags & IRQF_PERCPU) != (new_action->flags & IRQF_PERCPU))
        goto mismatch;
      // Collects the thread bits in use and leaves old_ptr at the final next field, where the new
      // action will be linked. Appending keeps the existing actions in order.
      do {
        thread_mask |= old->thread_mask;
        old_ptr = &old->next;
        old = *old_ptr;
      } while (old);
      shared = true;
    }

    if (new_action->flags & IRQF_ONESHOT) {
      // Every bit of the word is taken, so no further one-shot action can be told apart on this
      // line.
      if (thread_mask == ~0ul) {
        ret = -EBUSY;
        goto out_unlock;
      }
      // Takes the lowest free bit. With masks 0b001 and 0b010 in use, thread_mask is 0b011, ffz
      // gives 2 and the new mask is 0b100. If the holder of 0b010 has since been freed, a later
      // request gets that bit back.
      new_action->thread_mask = 1ul << ffz(thread_mask);
    } else if (new_action->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
      // The line would stay asserted while the thread runs.
      printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
      ret = -EINVAL;
      goto out_unlock;
    }

    if (!shared) {
      // Must be ready before the line can fire, because a finishing thread wakes this queue.
      // Sharers skip it, since reinitialising would lose tasks already waiting.
      init_waitqueue_head(&desc->wait_for_threads);
      if (new_action->flags & IRQF_TRIGGER_MASK) {
        // The trigger is programmed before irq_startup so the line does not go live with the wrong
        // sense.
        ret = __irq_set_trigger(desc, new_action->flags & IRQF_TRIGGER_MASK);
        if (ret)
          goto out_unlock;
      }
      desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
      irqd_clear(desc, IRQD_IRQ_INPROGRESS);
      if (new_action->flags & IRQF_PERCPU) {
        irqd_set(desc, IRQD_PER_CPU);
        desc->status |= IRQ_PER_CPU;
      }
      if (new_action->flags & IRQF_ONESHOT)
        desc->istate |= IRQS_ONESHOT;
      if (new_action->flags & IRQF_NOBALANCING) {
        desc->status |= IRQ_NO_BALANCING;
        irqd_set(desc, IRQD_NO_BALANCING);
      }
      if (!irq_settings_has(desc, IRQ_NOAUTOEN)) {
        irq_startup(desc, true, false);
      } else {
        // The driver enables the line itself later.
        WARN_ON_ONCE_AT(kManage, 1429, new_action->flags & IRQF_SHARED);
        // Depth 1 makes the line look disabled once, so the driver's first enable_irq reaches the
        // startup case of __enable_irq.
        desc->depth = 1;
      }
    }

    *old_ptr = new_action;
    // Restarts the spurious-interrupt statistics, so counts gathered before this handler existed
    // are not held against it.
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    // A new handler gives a line disabled as spurious another chance.
    if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
      desc->istate &= ~IRQS_SPURIOUS_DISABLED;
      __enable_irq(desc);
    }
    local_irq_restore(flags);
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);

    // Woken after the action is linked and the locks are dropped. An interrupt arriving earlier
    // has already left IRQTF_RUNTHREAD set, which the thread finds on its first check.
    if (new_action->thread)
      wake_up_process(new_action->thread);
    if (new_action->secondary && new_action->secondary->thread)
      wake_up_process(new_action->secondary->thread);
    register_irq_proc(irq, desc);
    register_handler_proc(irq, new_action);
    return 0;

  mismatch:
    if (!(new_action->flags & IRQF_PROBE_SHARED))
      printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
             static_cast<unsigned int>(new_action->flags), new_action->name, static_cast<unsigned int>(old->flags),
             old->name);
    ret = -EBUSY;
  out_unlock:
    local_irq_restore(flags);
    // With no action installed, this call was the one that requested the resources. If others
    // share the line, they still need them.
    if (!desc->action && desc->irq_data.chip->irq_release_resources)
      desc->irq_data.chip->irq_release_resources(&desc->irq_data);
  }
out_bus_unlock:
  chip_bus_sync_unlock(desc);
  mutex_unlock(&desc->request_mutex);
out_thread:
  // These threads have not been woken yet, so kthread_stop ends them without entering irq_thread.
  stop_action_thread(new_action);
  stop_action_thread(new_action->secondary);
out_mput:
  module_put(desc->owner);
  return ret;
}

}  // namespace

// Stands in for a missing hard handler: it does not touch the device and just asks for the thread,
// which is why __setup_irq insists on IRQF_ONESHOT or a chip that is safe without it.
irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

// ---- Handler threads -------------------------------------------------------------

void wake_threads_waitq(irq_desc *desc) {
  // Waiters are woken on the drop to zero, so synchronize_irq returns after the last of several
  // threads, not the first.
  if (atomic_dec_and_test(&desc->threads_active))
    wake_up_all(&desc->wait_for_threads);
}

// Clears this action's bit in threads_oneshot and unmasks when no bit is left. With masks 0b01 and
// 0b10 pending, the first thread to finish leaves 0b10 and the line stays masked; the second
// leaves 0 and unmasks it.
void irq_finalize_oneshot(irq_desc *desc, irq_action *action) {
  if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
    return;
  for (;;) {
    chip_bus_lock(desc);
    unsigned long flags;
    local_irq_save(flags);
    // Never unmask while the primary handler still runs.
    if (unlikely(irqd_has(desc, IRQD_IRQ_INPROGRESS))) {
      // Both locks are dropped before retrying, so the interrupted primary handler can finish and
      // clear the in-progress flag.
      local_irq_restore(flags);
      chip_bus_sync_unlock(desc);
      continue;
    }
    // A new event woke this thread again: it keeps the line masked.
    if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
      desc->threads_oneshot &= ~action->thread_mask;
      // A line disabled in the meantime stays masked; unmasking it here would undo disable_irq.
      if (!desc->threads_oneshot && !irqd_has(desc, IRQD_IRQ_DISABLED) && irqd_has(desc, IRQD_IRQ_MASKED))
        unmask_threaded_irq(desc);
    }
    local_irq_restore(flags);
    chip_bus_sync_unlock(desc);
    return;
  }
}

// Runs the thread function first and finalizes afterwards, since unmasking a level line before the
// device is serviced would raise the interrupt again at once.
irqreturn_t irq_thread_fn(irq_desc *desc, irq_action *action) {
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  if (ret == IRQ_HANDLED)
    atomic_inc(&desc->threads_handled);
  irq_finalize_oneshot(desc, action);
  return ret;
}

irqreturn_t irq_forced_thread_fn(irq_desc *desc, irq_action *action) {
  // A converted hard handler may rely on softirqs not running in the middle of it, so bottom
  // halves stay off for the whole call, including the unmasking.
  bh_guard bh;
  return irq_thread_fn(desc, action);
}

namespace {

// The hook a handler thread leaves for its own exit: a thread killed
// unexpectedly still releases its line.
struct irq_thread_exit_hook {
  callback_head work;
  irq_action *action;
};

// Runs as task work when the thread exits without passing the cancel at the end of irq_thread, for
// instance after its handler crashed.
void irq_thread_dtor(callback_head *unused) {
  irq_action *action = container_of(unused, irq_thread_exit_hook, work)->action;
  task_struct *tsk = current;
  if (WARN_ON_ONCE_AT(kManage, 958, !(tsk->flags & PF_EXITING)))
    return;
  char comm[16];
  printk(KERN_ERR "genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n",
         __get_task_comm(comm, sizeof(comm), tsk), task_pid_nr(tsk), action->irq);
  irq_desc *desc = irq_to_desc(action->irq);
  // A run was requested but not started. Clearing the bit has to come before irq_finalize_oneshot,
  // which would otherwise see it and keep the line masked for a thread that no longer exists.
  if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
    wake_threads_waitq(desc);
  irq_finalize_oneshot(desc, action);
}

// Called when a converted handler returns IRQ_WAKE_THREAD: the request that would have gone to the
// driver's thread function goes to the secondary's thread instead.
void irq_wake_secondary(irq_desc *desc, irq_action *action) {
  irq_action *secondary = action->secondary;
  if (WARN_ON_ONCE_AT(kManage, 983, !secondary))
    return;
  irq_save_guard irqs;
  __irq_wake_thread(desc, secondary);
}

}  // namespace

// Body of each handler thread. Every pass claims one IRQTF_RUNTHREAD mark, runs the handler and
// drops threads_active once; events that arrive before the mark is claimed merge into a single
// run.
int irq_thread(void *data) {
  irq_action *action = static_cast<irq_action *>(data);
  irq_desc *desc = irq_to_desc(action->irq);
  irqreturn_t (*handler_fn)(irq_desc *, irq_action *) =
      force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags) ? irq_forced_thread_fn
                                                                              : irq_thread_fn;
  // The hook lives on this thread's stack, so it has to be cancelled before the function returns.
  irq_thread_exit_hook on_exit = {{nullptr, nullptr}, action};
  init_task_work(&on_exit.work, irq_thread_dtor);
  task_work_add(current, &on_exit.work, false);

  for (;;) {
    // Sleep until the dispatch marks the action or a stop is asked.
    bool run = false;
    // The state is set before the bit is tested. A wake-up arriving between the test and
    // schedule() then makes the task runnable again instead of being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    // A stop request is checked before the run bit, so a pending run would be skipped. __free_irq
    // therefore waits in synchronize_irq before it stops the thread.
    while (!kthread_should_stop()) {
      if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        __set_current_state(TASK_RUNNING);
        run = true;
        break;
      }
      schedule();
      set_current_state(TASK_INTERRUPTIBLE);
    }
    if (!run)
      break;
    irqreturn_t action_ret = handler_fn(desc, action);
    if (action_ret == IRQ_WAKE_THREAD)
      irq_wake_secondary(desc, action);
    // Comes after the secondary has been woken, so a waiter does not see the main thread done
    // before its follow-up work is queued.
    wake_threads_waitq(desc);
  }
  __set_current_state(TASK_RUNNING);
  task_work_cancel(current, irq_thread_dtor);
  return 0;
}

// ---- Disable, enable, wait ----------------------------------------------------------

void __disable_irq(irq_desc *desc) {
  // The chip is touched on the step from 0 to 1. Two disables bring depth to 2, the first enable
  // lowers it to 1, and the second restarts the line.
  if (!desc->depth++)
    irq_disable(desc);
}

void __enable_irq(irq_desc *desc) {
  switch (desc->depth) {
    case 0:
      // More enables than disables: depth is unsigned and is left at 0 rather than wrapped.
      WARN_AT(kManage, 560, true, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
      break;
    case 1:
      desc->status |= IRQ_NOPROBE;
      // Sets depth to 0 and replays an edge that came while disabled.
      irq_startup(desc, true, false);
      break;
    default:
      desc->depth--;
  }
}

// Returns without waiting, so a handler may still be running afterwards. That also makes it usable
// from the line's own handler.
int disable_irq_nosync(unsigned int irq) {
  irq_desc_lock_guard lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!lock.desc())
    return -EINVAL;
  __disable_irq(lock.desc());
  return 0;
}

// Waits for hard handlers and threads to finish. Calling it from a handler or thread of the same
// line would wait for itself forever.
void disable_irq(unsigned int irq) {
  if (!disable_irq_nosync(irq))
    synchronize_irq(irq);
}

// Waits for the hard handler but not for threads. True means no thread is active; false means one
// still is, or that the line could not be disabled.
bool disable_hardirq(unsigned int irq) {
  if (!disable_irq_nosync(irq))
    return synchronize_hardirq(irq);
  return false;
}

void enable_irq(unsigned int irq) {
  irq_desc_lock_guard lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (lock.desc())
    __enable_irq(lock.desc());
}

namespace {
// One processor: a handler in progress can only be one this code
// interrupted, so the spin ends at once outside interrupt context.
void __synchronize_hardirq(irq_desc *desc) {
  for (;;) {
    // barrier() forces the flag to be read again on each round instead of being kept in a
    // register.
    while (irqd_has(desc, IRQD_IRQ_INPROGRESS))
      barrier();
    // The flag is checked once more with interrupts off, because a new interrupt may have started
    // between the loop above and this point.
    irq_save_guard irqs;
    if (!irqd_has(desc, IRQD_IRQ_INPROGRESS))
      return;
  }
}
}  // namespace

bool synchronize_hardirq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return true;
  __synchronize_hardirq(desc);
  return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return;
  // The hard handler is waited for first because it can still wake a thread; reading
  // threads_active earlier could miss that one.
  __synchronize_hardirq(desc);
  if (!atomic_read(&desc->threads_active))
    return;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    // Queues the task and sets its state before the count is read, so a thread finishing in
    // between still wakes it.
    prepare_to_wait(&desc->wait_for_threads, &wait, TASK_UNINTERRUPTIBLE);
    if (!atomic_read(&desc->threads_active))
      break;
    schedule();
  }
  finish_wait(&desc->wait_for_threads, &wait);
}

void irq_wake_thread(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON_AT(kManage, 1050, irq_is_percpu_devid(desc)))
    return;
  irq_save_guard irqs;
  // Stops at the first action with this dev_id; an action without a thread is left alone.
  for (irq_action *action = desc->action; action; action = action->next) {
    if (action->dev_id == dev_id) {
      if (action->thread)
        __irq_wake_thread(desc, action);
      break;
    }
  }
}

// Wake requests nest like disables: the chip is called on the steps 0 to 1 and 1 to 0, and inner
// calls just count. If the chip refuses, wake_depth returns to its earlier value, so a later call
// tries again.
int irq_set_irq_wake(unsigned int irq, unsigned int on) {
  irq_desc_lock_guard lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  irq_desc *desc = lock.desc();
  if (!desc)
    return -EINVAL;
  int ret = 0;
  if (on) {
    if (desc->wake_depth++ == 0) {
      ret = set_irq_wake_real(desc, on);
      if (ret)
        desc->wake_depth = 0;
      else
        irqd_set(desc, IRQD_WAKEUP_STATE);
    }
  } else {
    if (desc->wake_depth == 0) {
      WARN_AT(kManage, 658, true, "Unbalanced IRQ %d wake disable\n", irq);
    } else if (--desc->wake_depth == 0) {
      ret = set_irq_wake_real(desc, on);
      if (ret)
        desc->wake_depth = 1;
      else
        irqd_clear(desc, IRQD_WAKEUP_STATE);
    }
  }
  return ret;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info) {
  irq_desc_lock_guard lock(irq, false, 0);
  if (!lock.desc())
    return -EINVAL;
  const irq_chip *chip = lock.desc()->irq_data.chip;
  if (!chip->irq_set_vcpu_affinity)
    return -ENOSYS;
  return chip->irq_set_vcpu_affinity(&lock.desc()->irq_data, vcpu_info);
}

int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state) {
  irq_desc_lock_guard lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!lock.desc() || !lock.desc()->irq_data.chip->irq_get_irqchip_state)
    return -EINVAL;
  return lock.desc()->irq_data.chip->irq_get_irqchip_state(&lock.desc()->irq_data, which, state);
}

int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val) {
  irq_desc_lock_guard lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!lock.desc() || !lock.desc()->irq_data.chip->irq_set_irqchip_state)
    return -EINVAL;
  return lock.desc()->irq_data.chip->irq_set_irqchip_state(&lock.desc()->irq_data, which, val);
}

void enable_percpu_irq(unsigned int irq, unsigned int type) {
  irq_desc_lock_guard lock(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
  irq_desc *desc = lock.desc();
  if (!desc)
    return;
  type &= IRQ_TYPE_SENSE_MASK;
  // IRQ_TYPE_NONE from the caller means keep the configured trigger. If that is none too, the
  // chip's trigger is not programmed and the line is simply enabled.
  if (type == IRQ_TYPE_NONE)
    type = irqd_get_trigger_type(&desc->irq_data);
  if (type != IRQ_TYPE_NONE) {
    int ret = __irq_set_trigger(desc, type);
    if (ret) {
      WARN_AT(kManage, 1922, true, "failed to set type for IRQ%d\n", irq);
      // A line whose trigger could not be set stays as it was rather than being enabled with the
      // wrong one.
      return;
    }
  }
  irq_percpu_enable(desc, 0);
}

void disable_percpu_irq(unsigned int irq) {
  irq_desc_lock_guard lock(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
  if (lock.desc())
    irq_percpu_disable(lock.desc(), 0);
}

bool irq_percpu_is_enabled(unsigned int irq) {
  irq_desc_lock_guard lock(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
  if (!lock.desc())
    return false;
  return cpumask_test_cpu(0, lock.desc()->percpu_enabled);
}

// ---- Requesting ----------------------------------------------------------------------

int setup_irq(unsigned int irq, irq_action *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON_AT(kManage, 1533, irq_is_percpu_devid(desc)))
    return -EINVAL;
  // The chip must be powered before __setup_irq programs it. The reference is kept while the
  // action is installed and dropped here on failure.
  irq_chip_pm_get(&desc->irq_data);
  int retval = __setup_irq(irq, desc, act);
  if (retval)
    irq_chip_pm_put(&desc->irq_data);
  return retval;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id) {
  if (irq == IRQ_NOTCONNECTED)
    return -ENOTCONN;
  // A shared action needs a dev_id because __free_irq finds it by that value. IRQF_COND_SUSPEND is
  // accepted only together with IRQF_SHARED, and it contradicts IRQF_NO_SUSPEND.
  if (((irqflags & IRQF_SHARED) && !dev_id) || (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
      ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
    return -EINVAL;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return -EINVAL;
  if (irq_settings_has(desc, IRQ_NOREQUEST) || WARN_ON_AT(kManage, 1802, irq_is_percpu_devid(desc)))
    return -EINVAL;
  if (!handler) {
    if (!thread_fn)
      return -EINVAL;
    handler = irq_default_primary_handler;
  }
  auto *action = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
  if (!action)
    return -ENOMEM;
  action->handler = handler;
  action->thread_fn = thread_fn;
  action->flags = irqflags;
  action->name = devname;
  action->dev_id = dev_id;
  irq_chip_pm_get(&desc->irq_data);
  int retval = __setup_irq(irq, desc, action);
  if (retval) {
    irq_chip_pm_put(&desc->irq_data);
    // __setup_irq has already stopped any threads, so just the memory is left. The secondary
    // exists only after forced threading; kfree accepts null.
    kfree(action->secondary);
    kfree(action);
  }
  return retval;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id) {
  if (irq == IRQ_NOTCONNECTED)
    return -ENOTCONN;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return -EINVAL;
  if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
    // A nested line has no hard context and __setup_irq rejects it without a thread function, so
    // the handler is passed in that position.
    int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
    // Success reports which context the handler will run in, so callers should look for a negative
    // value to detect failure.
    return !ret ? IRQC_IS_NESTED : ret;
  }
  int ret = request_irq(irq, handler, flags, name, dev_id);
  return !ret ? IRQC_IS_HARDIRQ : ret;
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
                         void *dev_id) {
  if (!dev_id)
    return -EINVAL;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || irq_settings_has(desc, IRQ_NOREQUEST) || !irq_is_percpu_devid(desc))
    return -EINVAL;
  // Sharing and trigger flags are refused here; IRQF_TIMER is the single flag a caller may pass.
  if (flags && flags != IRQF_TIMER)
    return -EINVAL;
  auto *action = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
  if (!action)
    return -ENOMEM;
  action->handler = handler;
  // IRQF_PERCPU also keeps irq_setup_forced_threading away, and with no thread_fn set the handler
  // stays in hard interrupt context.
  action->flags = flags | IRQF_PERCPU | IRQF_NO_SUSPEND;
  action->name = devname;
  action->percpu_dev_id = dev_id;
  irq_chip_pm_get(&desc->irq_data);
  int retval = __setup_irq(irq, desc, action);
  if (retval) {
    irq_chip_pm_put(&desc->irq_data);
    kfree(action);
  }
  return retval;
}

int setup_percpu_irq(unsigned int irq, irq_action *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_is_percpu_devid(desc))
    return -EINVAL;
  irq_chip_pm_get(&desc->irq_data);
  int retval = __setup_irq(irq, desc, act);
  if (retval)
    irq_chip_pm_put(&desc->irq_data);
  return retval;
}

// A hint, not a reservation: the lock is gone on return, and __setup_irq may still refuse over
// trigger type or IRQF_ONESHOT.
bool can_request_irq(unsigned int irq, unsigned long irqflags) {
  irq_desc_lock_guard lock(irq, false, 0);
  irq_desc *desc = lock.desc();
  if (!desc || irq_settings_has(desc, IRQ_NOREQUEST))
    return false;
  irq_action *action = desc->action;
  return !action || (irqflags & action->flags & IRQF_SHARED);
}

// ---- Freeing -------------------------------------------------------------------------

irq_action *__free_irq(unsigned int irq, void *dev_id) {
  WARN_AT(kManage, 1559, in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return nullptr;
  mutex_lock(&desc->request_mutex);
  chip_bus_lock(desc);
  unsigned long flags;
  local_irq_save(flags);
  // Walking by the address of the link lets the head and a middle entry be unlinked by the same
  // assignment.
  irq_action **action_ptr = &desc->action;
  irq_action *action;
  for (;;) {
    action = *action_ptr;
    if (!action) {
      WARN_AT(kManage, 1577, true, "Trying to free already-free IRQ %d\n", irq);
      local_irq_restore(flags);
      chip_bus_sync_unlock(desc);
      mutex_unlock(&desc->request_mutex);
      return nullptr;
    }
    if (action->dev_id == dev_id)
      break;
    action_ptr = &action->next;
  }
  *action_ptr = action->next;
  if (!desc->action) {
    desc->status &= ~IRQ_DISABLE_UNLAZY;
    irq_shutdown(desc);
  }
  local_irq_restore(flags);
  // The bus lock must be released before waiting: a running thread takes it in
  // irq_finalize_oneshot, and holding it here would deadlock. request_mutex stays held, so no new
  // action can be installed meanwhile.
  chip_bus_sync_unlock(desc);
  unregister_handler_proc(irq, action);

  // No handler of the line runs any more after this.
  synchronize_irq(irq);
  stop_action_thread(action);
  stop_action_thread(action->secondary);

  // Postponed until the threads are gone, since their last step may still unmask the line through
  // the chip.
  if (!desc->action && desc->irq_data.chip->irq_release_resources) {
    chip_bus_lock(desc);
    desc->irq_data.chip->irq_release_resources(&desc->irq_data);
    chip_bus_sync_unlock(desc);
  }
  mutex_unlock(&desc->request_mutex);
  irq_chip_pm_put(&desc->irq_data);
  module_put(desc->owner);
  kfree(action->secondary);
  return action;
}

void remove_irq(unsigned int irq, irq_action *act) {
  irq_desc *desc = irq_to_desc(irq);
  // The returned action is not freed, because it was supplied by the caller of setup_irq.
  if (desc && !WARN_ON_AT(kManage, 1684, irq_is_percpu_devid(desc)))
    __free_irq(irq, act->dev_id);
}

const char *free_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON_AT(kManage, 1711, irq_is_percpu_devid(desc)))
    return nullptr;
  irq_action *action = __free_irq(irq, dev_id);
  if (!action)
    return nullptr;
  // The action holds just the pointer to the name given at request time, so the string is still
  // there after kfree and can be returned.
  const char *devname = action->name;
  kfree(action);
  return devname;
}

namespace {
irq_action *__free_percpu_irq(unsigned int irq, void *dev_id) {
  WARN_AT(kManage, 1981, in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return nullptr;
  unsigned long flags;
  local_irq_save(flags);
  // Looks at the head alone: __request_percpu_irq cannot pass IRQF_SHARED, so a second request on
  // the line is refused as a mismatch.
  irq_action *action = desc->action;
  if (!action || action->percpu_dev_id != dev_id) {
    WARN_AT(kManage, 1990, true, "Trying to free already-free IRQ %d\n", irq);
    local_irq_restore(flags);
    return nullptr;
  }
  // The line has to be turned off with disable_percpu_irq first; otherwise the action stays
  // installed and null is returned.
  if (cpumask_test_cpu(0, desc->percpu_enabled)) {
    WARN_AT(kManage, 1996, true, "percpu IRQ %d still enabled on CPU%d!\n", irq, 0);
    local_irq_restore(flags);
    return nullptr;
  }
  desc->action = nullptr;
  local_irq_restore(flags);
  unregister_handler_proc(irq, action);
  irq_chip_pm_put(&desc->irq_data);
  module_put(desc->owner);
  return action;
}
}  // namespace

void remove_percpu_irq(unsigned int irq, irq_action *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (desc && irq_is_percpu_devid(desc))
    __free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_is_percpu_devid(desc))
    return;
  chip_bus_lock(desc);
  // A refused free returns null, which kfree ignores, so the action remains in use.
  kfree(__free_percpu_irq(irq, dev_id));
  chip_bus_sync_unlock(desc);
}

}  // namespace zavik
