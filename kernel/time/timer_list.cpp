// The timer report of the SysRq key q: the high-resolution clock bases with
// their queued timers, the processor base and tick-scheduler fields, and the
// tick device, written to the log line by line.
#include <zavik/clockchips.h>
#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kallsyms.h>
#include <zavik/kallsyms_table.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/sysrq.h>
#include <zavik/tick.h>
#include <zavik/timekeeping.h>
#include <zavik/timerqueue.h>

#include <stdarg.h>

namespace zavik {

namespace {

// One line of the report, built from pieces and logged at its newline, so
// that no other message lands inside it.
class report_line {
 public:
  // Appends one piece at len_ and logs the line once the text ends in a newline. Only the last
  // character is tested, so a newline has to close a piece to send the line out.
  __printf(2, 3) void printf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int room = static_cast<int>(sizeof(buf_)) - len_;
    if (room > 1) {
      int n = vsnprintf(buf_ + len_, static_cast<size_t>(room), fmt, args);
      // vsnprintf returns the length the whole piece needed, not what fitted, and a negative value
      // on error. With len_ at 250 and a piece of 20, the sum 270 is cut to 255, the index of the
      // terminating zero.
      len_ = min(len_ + max(n, 0), static_cast<int>(sizeof(buf_)) - 1);
    }
    va_end(args);
    if (len_ && buf_[len_ - 1] == '\n') {
      // The text goes through %s so that a percent sign in it is not taken as a format.
      printk("%s", buf_);
      len_ = 0;
      buf_[0] = '\0';
    }
  }
  // A routine or object by its symbol, or its address when it has none.
  void name(const void *p) {
    char sym[KSYM_NAME_LEN];
    char shown[KSYM_NAME_LEN];
    if (lookup_symbol_name(reinterpret_cast<unsigned long>(p), sym) < 0) {
      printf("<%pK>", p);
    } else {
      kallsyms_readable_name(sym, shown, sizeof shown);
      printf("%s", shown);
    }
  }

 private:
  // Between calls len_ is the index of the terminating zero, from 0 to 255. There is no flush on
  // destruction, so text without its newline is never logged.
  char buf_[256] = {};
  int len_ = 0;
};

// Function pointers do not convert to const void * implicitly; deducing F lets callbacks of
// different signatures go to name().
template <typename F>
const void *fn(F *f) {
  return reinterpret_cast<const void *>(f);
}

// The idx-th queued timer of base, copied with interrupts masked so that the
// printing runs without them; false past the last one.
bool nth_timer(hrtimer_clock_base *base, int idx, hrtimer *copy, const hrtimer **addr) {
  irq_save_guard guard;
  timerqueue_node *node = timerqueue_getnext(&base->active);
  // The walk restarts from the first timer on each call, since a node remembered from the previous
  // call may have left the queue while interrupts were on. A timer queued or removed between two
  // calls shifts the index of those behind it.
  for (int i = 0; node && i < idx; i++)
    node = timerqueue_iterate_next(node);
  if (!node)
    return false;
  const hrtimer *t = container_of(node, hrtimer, node);
  *copy = *t;
  *addr = t;
  return true;
}

// Prints one clock base and then its timers in queue order, taking the next one from nth_timer
// until it reports the end; an empty queue leaves just the heading.
void print_base(report_line &l, hrtimer_clock_base *base, u64 now) {
  l.printf("  .base:       %pK\n", base);
  l.printf("  .index:      %d\n", base->index);
  l.printf("  .resolution: %u nsecs\n", hrtimer_resolution);
  l.printf("  .get_time:   ");
  l.name(fn(base->get_time));
  l.printf("\n");
  l.printf("  .offset:     %llu nsecs\n", static_cast<unsigned long long>(base->offset));
  l.printf("active timers:\n");
  hrtimer t;
  const hrtimer *addr;
  for (int idx = 0; nth_timer(base, idx, &t, &addr); idx++) {
    l.printf(" #%d: ", idx);
    // The live timer serves only as an address to look up. Its fields are read from the copy t,
    // because the timer itself may be gone by now.
    l.name(addr);
    l.printf(", ");
    l.name(fn(t.function));
    l.printf(", S:%02x\n", t.state);
    // The soft expiry is the earliest time the timer may fire, the hard one the latest. The
    // differences to now are signed, so an overdue timer shows a negative distance: soft 900 and
    // hard 1200 at now 1000 print as in -100 to 200.
    s64 soft = t._softexpires, hard = t.node.expires;
    l.printf(" # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n", static_cast<unsigned long long>(soft),
             static_cast<unsigned long long>(hard), static_cast<long long>(soft - static_cast<s64>(now)),
             static_cast<long long>(hard - static_cast<s64>(now)));
  }
}

// nsecs selects only the unit printed after the value; nothing is converted. The width of 15 pads
// short names but does not cut longer ones, so iowait_sleeptime, with 16 letters, moves its colon
// by one.
void field(report_line &l, const char *name, unsigned long long v, bool nsecs) {
  l.printf(nsecs ? "  .%-15s: %llu nsecs\n" : "  .%-15s: %llu\n", name, v);
}

void print_cpu(report_line &l, u64 now) {
  hrtimer_cpu_base *cpu_base = &hrtimer_bases;
  l.printf("cpu: %d\n", 0);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    l.printf(" clock %d:\n", i);
    print_base(l, &cpu_base->clock_base[i], now);
  }
  field(l, "expires_next", static_cast<unsigned long long>(cpu_base->expires_next), true);
  field(l, "hres_active", cpu_base->hres_active, false);
  field(l, "nr_events", cpu_base->nr_events, false);
  field(l, "nr_retries", cpu_base->nr_retries, false);
  field(l, "nr_hangs", cpu_base->nr_hangs, false);
  field(l, "max_hang_time", cpu_base->max_hang_time, true);

  const tick_sched *ts = tick_get_tick_sched(0);
  // Changes the type alone: a ktime_t already counts nanoseconds.
  auto ns = [](ktime_t t) { return static_cast<unsigned long long>(t); };
  field(l, "nohz_mode", static_cast<unsigned long long>(ts->nohz_mode), false);
  field(l, "last_tick", ns(ts->last_tick), true);
  field(l, "tick_stopped", ts->tick_stopped, false);
  field(l, "idle_jiffies", ts->idle_jiffies, false);
  field(l, "idle_calls", ts->idle_calls, false);
  field(l, "idle_sleeps", ts->idle_sleeps, false);
  field(l, "idle_entrytime", ns(ts->idle_entrytime), true);
  field(l, "idle_waketime", ns(ts->idle_waketime), true);
  field(l, "idle_exittime", ns(ts->idle_exittime), true);
  field(l, "idle_sleeptime", ns(ts->idle_sleeptime), true);
  field(l, "iowait_sleeptime", ns(ts->iowait_sleeptime), true);
  field(l, "last_jiffies", ts->last_jiffies, false);
  field(l, "next_timer", ts->next_timer, true);
  field(l, "idle_expires", ns(ts->idle_expires), true);
  l.printf("jiffies: %llu\n", static_cast<unsigned long long>(get_jiffies_64()));
}

// Label, name and newline are three pieces of one line, which is logged by the last of them.
void routine(report_line &l, const char *label, const void *p) {
  l.printf("%s", label);
  l.name(p);
  l.printf("\n");
}

void print_tickdevice(report_line &l) {
  const tick_device *td = tick_get_device(0);
  const clock_event_device *dev = td->evtdev;
  l.printf("Tick Device: mode:     %d\n", td->mode);
  l.printf("Per CPU device: %d\n", 0);
  l.printf("Clock Event Device: ");
  // Without an event device there is nothing to dereference. The newline is still needed before
  // returning, or the begun line would stay in the buffer.
  if (!dev) {
    l.printf("<NULL>\n");
    return;
  }
  l.printf("%s\n", dev->name);
  l.printf(" max_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->max_delta_ns));
  l.printf(" min_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->min_delta_ns));
  l.printf(" mult:           %u\n", dev->mult);
  l.printf(" shift:          %u\n", dev->shift);
  l.printf(" mode:           %d\n", static_cast<int>(clockevent_get_state(dev)));
  l.printf(" next_event:     %lld nsecs\n", static_cast<long long>(dev->next_event));
  routine(l, " set_next_event: ", fn(dev->set_next_event));
  routine(l, " shutdown: ", fn(dev->set_state_shutdown));
  routine(l, " periodic: ", fn(dev->set_state_periodic));
  routine(l, " oneshot:  ", fn(dev->set_state_oneshot));
  routine(l, " oneshot stopped: ", fn(dev->set_state_oneshot_stopped));
  routine(l, " resume:   ", fn(dev->tick_resume));
  routine(l, " event_handler:  ", fn(dev->event_handler));
  l.printf(" retries:        %lu\n", dev->retries);
}

}  // namespace

// One report_line is handed through all the printers, so each has to finish its last line before
// the next starts.
void sysrq_timer_list_show() {
  report_line l;
  // Sampled once, so the distances of all timers refer to the same instant however long the
  // printing takes.
  u64 now = ktime_to_ns(ktime_get());
  l.printf("Timer List Version: v0.8\n");
  l.printf("HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
  l.printf("now at %lld nsecs\n", static_cast<long long>(now));
  l.printf("\n");
  print_cpu(l, now);
  print_tickdevice(l);
}

}  // namespace zavik
