// Host halves of the timer wheel's arming call and of the rounding helper.
// Armed timers are only recorded (tests run them with host::run_timer); the
// rounding follows the wheel's rule for processor 0.
#include <host/timer.h>
#include <zavik/jiffies.h>
#include <zavik/timer.h>

namespace zavik {

namespace {
timer_list *last;
}  // namespace

timer_list *host::last_mod_timer() { return last; }

bool host::timer_pending(const timer_list *t) { return t->entry.pprev != nullptr; }

bool host::run_timer(timer_list *t) {
  if (!t->entry.pprev)
    return false;
  t->entry.pprev = nullptr;
  t->entry.next = reinterpret_cast<hlist_node *>(0x200);
  t->function(t->data);
  return true;
}

int mod_timer(timer_list *timer, unsigned long expires) {
  const int pending = timer->entry.pprev != nullptr;
  timer->expires = static_cast<u32>(expires);
  timer->entry.pprev = &timer->entry.next;  // any non-NULL value: pending
  last = timer;
  return pending;
}

int mod_timer_pending(timer_list *timer, unsigned long expires) {
  return timer->entry.pprev ? mod_timer(timer, expires) : 0;
}

unsigned long round_jiffies(unsigned long j) {
  const unsigned long rem = j % HZ;
  const unsigned long r = rem < HZ / 4 ? j - rem : j - rem + HZ;
  return time_after(r, jiffies) ? r : j;
}

}  // namespace zavik

namespace zavik {

__weak void init_timer_key(timer_list *timer, unsigned int flags, const char *, void *) {
  timer->entry.pprev = nullptr;
  timer->flags = flags;
}

__weak int del_timer(timer_list *timer) {
  const int pending = timer->entry.pprev != nullptr;
  timer->entry.pprev = nullptr;
  return pending;
}

}  // namespace zavik
