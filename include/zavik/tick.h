// The tick: the processor's tick device, periodic at 100 Hz until the
// high-resolution code switches it to one-shot mode, where the scheduler-tick
// hrtimer emulates the periodic tick.
#pragma once

#include <zavik/hrtimer.h>
#include <zavik/ktime.h>
#include <zavik/types.h>

namespace zavik {

struct clock_event_device;

enum tick_device_mode : int {
  TICKDEV_MODE_PERIODIC = 0,
  TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
  clock_event_device *evtdev;
  tick_device_mode mode;
};

struct tick_sched {
  hrtimer sched_timer;
  unsigned long check_clocks;  // bit 0: a clock source or event device changed
  int nohz_mode;               // never active here
  unsigned int inidle;
  unsigned int tick_stopped;   // never set here
  ktime_t last_tick;
  ktime_t next_tick;
  unsigned long idle_jiffies;
  unsigned long idle_calls;
  unsigned long idle_sleeps;
  ktime_t idle_entrytime;
  ktime_t idle_waketime;
  ktime_t idle_exittime;
  ktime_t idle_sleeptime;
  ktime_t iowait_sleeptime;
  unsigned long last_jiffies;
  u64 next_timer;
  ktime_t idle_expires;
  int do_timer_last;
};

inline constexpr int TICK_DO_TIMER_NONE = -1;
inline constexpr int TICK_DO_TIMER_BOOT = -2;

extern tick_device tick_cpu_device;
extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
extern ktime_t tick_period;
extern int sched_skew_tick;

void tick_init();
tick_device *tick_get_device(int cpu);
bool tick_is_oneshot_available();
void tick_check_new_device(clock_event_device *dev);
bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev);
void tick_install_replacement(clock_event_device *dev);
void tick_setup_periodic(clock_event_device *dev, int broadcast);
void tick_handle_periodic(clock_event_device *dev);
int tick_broadcast_oneshot_control(int state);
void tick_suspend_local();
void tick_resume_local();
void tick_suspend();
void tick_resume();

int tick_program_event(ktime_t expires, int force);
void tick_resume_oneshot();
void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime_t next_event);
int tick_switch_to_oneshot(void (*handler)(clock_event_device *));
bool tick_oneshot_mode_active();
int tick_init_highres();

void tick_setup_sched_timer();
void tick_cancel_sched_timer(int cpu);
tick_sched *tick_get_tick_sched(int cpu);
#if defined(ZAVIK_TARGET)
// Nothing to do: the tick never stops while idle.
inline void tick_irq_enter() {}
#else
void tick_irq_enter();
#endif
void tick_clock_notify();
void tick_oneshot_notify();
int tick_check_oneshot_change(int allow_nohz);

// "skew_tick" boot option (no effect with one processor).
int skew_tick(char *str);

}  // namespace zavik
