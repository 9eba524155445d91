// What drivers use of the interrupt layer: installing and removing handlers
// (primary, threaded or both), disabling and enabling lines, and deferring
// work to softirqs and tasklets. Also the hard-interrupt entry and exit that
// keep the nesting count.
#pragma once

#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/bottom_half.h>
#include <zavik/hrtimer.h>
#include <zavik/irq.h>

namespace zavik {

struct task_struct;
struct device;

// Request flags (irq_action::flags).
inline constexpr unsigned long IRQF_TRIGGER_NONE = 0x0;
inline constexpr unsigned long IRQF_TRIGGER_RISING = 0x1;
inline constexpr unsigned long IRQF_TRIGGER_FALLING = 0x2;
inline constexpr unsigned long IRQF_TRIGGER_HIGH = 0x4;
inline constexpr unsigned long IRQF_TRIGGER_LOW = 0x8;
inline constexpr unsigned long IRQF_TRIGGER_MASK = 0xf;
inline constexpr unsigned long IRQF_SHARED = 0x80;
inline constexpr unsigned long IRQF_PROBE_SHARED = 0x100;  // sharing failures expected: no message
inline constexpr unsigned long __IRQF_TIMER = 0x200;
inline constexpr unsigned long IRQF_PERCPU = 0x400;
inline constexpr unsigned long IRQF_NOBALANCING = 0x800;
inline constexpr unsigned long IRQF_IRQPOLL = 0x1000;
inline constexpr unsigned long IRQF_ONESHOT = 0x2000;  // masked until the thread has finished
inline constexpr unsigned long IRQF_NO_SUSPEND = 0x4000;
inline constexpr unsigned long IRQF_FORCE_RESUME = 0x8000;
inline constexpr unsigned long IRQF_NO_THREAD = 0x10000;
inline constexpr unsigned long IRQF_EARLY_RESUME = 0x20000;
inline constexpr unsigned long IRQF_COND_SUSPEND = 0x40000;
inline constexpr unsigned long IRQF_TIMER = __IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD;

// A request with this number is refused with -ENOTCONN.
inline constexpr unsigned int IRQ_NOTCONNECTED = 0x80000000u;

// irq_action::thread_flags bits (atomic bit operations only).
inline constexpr unsigned long IRQTF_RUNTHREAD = 0;       // the thread must run
inline constexpr unsigned long IRQTF_WARNED = 1;          // missing-thread warning printed
inline constexpr unsigned long IRQTF_AFFINITY = 2;        // adopt the line's affinity
inline constexpr unsigned long IRQTF_FORCED_THREAD = 3;   // runs a force-threaded primary

// request_any_context_irq results.
inline constexpr int IRQC_IS_HARDIRQ = 0;
inline constexpr int IRQC_IS_NESTED = 1;

// One installed handler of a line.
struct irq_action {
  irq_handler_t handler = nullptr;  // primary handler, hard-interrupt context
  void *dev_id = nullptr;
  void *percpu_dev_id = nullptr;
  irq_action *next = nullptr;  // next handler of a shared line
  irq_handler_t thread_fn = nullptr;
  task_struct *thread = nullptr;
  irq_action *secondary = nullptr;  // of a force-threaded handler
  unsigned int irq = 0;
  unsigned long flags = 0;         // IRQF_
  unsigned long thread_flags = 0;  // IRQTF_
  unsigned long thread_mask = 0;   // this action's bit in threads_oneshot
  const char *name = nullptr;
  void *dir = nullptr;  // always NULL
};

// Forced threading of primary handlers ("threadirqs").
extern bool force_irqthreads;

// Boot option handlers: "threadirqs" (early), "noirqdebug", "irqfixup", "irqpoll".
int setup_forced_irqthreads(char *str);
int noirqdebug_setup(char *str);
int irqfixup_setup(char *str);
int irqpoll_setup(char *str);

[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char *name, void *dev);
[[nodiscard]] inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                     const char *name, void *dev) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                          const char *name, void *dev_id);
[[nodiscard]] int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                       const char *devname, void *percpu_dev_id);
[[nodiscard]] inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
                                            void *percpu_dev_id) {
  return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
// Installs a caller-owned action (system timer, cascades).
int setup_irq(unsigned int irq, irq_action *act);
int setup_percpu_irq(unsigned int irq, irq_action *act);
bool can_request_irq(unsigned int irq, unsigned long irqflags);

// Removes the handler with this cookie; returns its name, or NULL.
const char *free_irq(unsigned int irq, void *dev_id);
void remove_irq(unsigned int irq, irq_action *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, irq_action *act);

// Disabling nests: the line runs again after as many enables.
int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
void irq_wake_thread(unsigned int irq, void *dev_id);

int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

// Managed variants: the handler goes when the driver detaches.
[[nodiscard]] int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                            irq_handler_t thread_fn, unsigned long irqflags,
                                            const char *devname, void *dev_id);
[[nodiscard]] inline int devm_request_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                          unsigned long irqflags, const char *devname, void *dev_id) {
  return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}
[[nodiscard]] int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                               unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(device *dev, unsigned int irq, void *dev_id);
int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node,
                           module *owner, const cpumask *affinity);

// Autoprobing: enable the unclaimed lines, make the device interrupt, ask
// which line fired.
unsigned long probe_irq_on();
unsigned int probe_irq_mask(unsigned long val);
int probe_irq_off(unsigned long val);

// ---- Hard-interrupt context ------------------------------------------------------

// Entry and exit of a hardware interrupt: the nesting count, and on the
// way out (interrupts masked) the pending softirqs.
void irq_enter();
void irq_exit();

// ---- Softirqs ----------------------------------------------------------------------

enum : unsigned int {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ,
  NET_TX_SOFTIRQ,
  NET_RX_SOFTIRQ,
  BLOCK_SOFTIRQ,
  IRQ_POLL_SOFTIRQ,
  TASKLET_SOFTIRQ,
  SCHED_SOFTIRQ,
  HRTIMER_SOFTIRQ,
  RCU_SOFTIRQ,
};

extern const char *const softirq_to_name[];

struct softirq_action {
  void (*action)(softirq_action *h);
};

inline unsigned int local_softirq_pending() { return irq_stat.__softirq_pending; }

extern task_struct *ksoftirqd;

void open_softirq(int nr, void (*action)(softirq_action *h));
// Marks a softirq pending; interrupts are masked. Inline: every NAPI
// schedule and deferred free raises one.
inline void __raise_softirq_irqoff(unsigned int nr) { irq_stat.__softirq_pending |= 1u << nr; }
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void do_softirq();
void __do_softirq();
void softirq_init();
int spawn_ksoftirqd();

// Bottom halves (see bottom_half.h for the guard): the variants that never
// run softirqs.
void _local_bh_enable();
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);

// ---- Tasklets ----------------------------------------------------------------------

inline constexpr unsigned long TASKLET_STATE_SCHED = 0;  // queued, not started
inline constexpr unsigned long TASKLET_STATE_RUN = 1;

struct tasklet_struct {
  tasklet_struct *next;
  unsigned long state;
  atomic_t count;  // runs only while 0
  void (*func)(unsigned long data);
  unsigned long data;
};

#define DECLARE_TASKLET(name, func, data) ::zavik::tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), func, data}
#define DECLARE_TASKLET_DISABLED(name, func, data) \
  ::zavik::tasklet_struct name = {nullptr, 0, ATOMIC_INIT(1), func, data}

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet_struct *t);
void __tasklet_hi_schedule(tasklet_struct *t);
void tasklet_kill(tasklet_struct *t);

// Queues the tasklet unless it is queued already (it runs once): the
// atomic test-and-set of TASKLET_STATE_SCHED and, when it was clear, what
// __tasklet_schedule does, in one call under one masking.
void tasklet_schedule_once(tasklet_struct *t);
void tasklet_hi_schedule_once(tasklet_struct *t);
inline void tasklet_schedule(tasklet_struct *t) { tasklet_schedule_once(t); }
inline void tasklet_hi_schedule(tasklet_struct *t) { tasklet_hi_schedule_once(t); }
inline void tasklet_disable_nosync(tasklet_struct *t) { atomic_inc(&t->count); }
inline void tasklet_disable(tasklet_struct *t) { tasklet_disable_nosync(t); }
inline void tasklet_enable(tasklet_struct *t) { atomic_dec(&t->count); }

// A high-resolution timer whose function runs in a HI tasklet (softirq
// context) instead of the timer interrupt.
struct tasklet_hrtimer {
  hrtimer timer;
  tasklet_struct tasklet;
  hrtimer_restart (*function)(hrtimer *timer);
};

void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *), clockid_t which_clock,
                          hrtimer_mode mode);
inline void tasklet_hrtimer_start(tasklet_hrtimer *ttimer, ktime_t time, hrtimer_mode mode) {
  hrtimer_start(&ttimer->timer, time, mode);
}
inline void tasklet_hrtimer_cancel(tasklet_hrtimer *ttimer) {
  hrtimer_cancel(&ttimer->timer);
  tasklet_kill(&ttimer->tasklet);
}

}  // namespace zavik
