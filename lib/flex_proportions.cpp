// Flexible proportions (see flex_proportions.h). A local counter is aged
// lazily: before it is used, the periods that passed since it was last used
// are reflected in it by shifting its events right once per period.
#include <zavik/flex_proportions.h>
#include <zavik/irqflags.h>

namespace zavik {

namespace {

// Local shifts use the width of a 32-bit counter: after that many periods
// nothing of it is left.
constexpr unsigned int LOCAL_AGE_LIMIT = 32;

void global_add(fprop_global *p, s64 n) {
  irq_save_guard guard;
  p->events += n;
}

s64 global_read_positive(const fprop_global *p) {
  s64 events = *static_cast<const volatile s64 *>(&p->events);
  return events > 0 ? events : 0;
}

unsigned int global_period(const fprop_global *p) {
  return *static_cast<const volatile unsigned int *>(&p->period);
}

void fprop_reflect_period_single(fprop_global *p, fprop_local_single *pl) {
  unsigned int period = global_period(p);
  if (pl->period == period)
    return;
  irq_save_guard guard;
  // Someone else may have brought it up to date meanwhile.
  if (pl->period >= period)
    return;
  unsigned int behind = period - pl->period;
  pl->events = behind < LOCAL_AGE_LIMIT ? pl->events >> behind : 0;
  pl->period = period;
}

void fprop_reflect_period_percpu(fprop_global *p, fprop_local_percpu *pl) {
  unsigned int period = global_period(p);
  if (pl->period == period)
    return;
  irq_save_guard guard;
  if (pl->period >= period)
    return;
  unsigned int behind = period - pl->period;
  pl->events = behind < LOCAL_AGE_LIMIT ? pl->events >> behind : 0;
  pl->period = period;
}

}  // namespace

int fprop_global_init(fprop_global *p, gfp_t) {
  p->events = 1;  // so that fractions never divide by 0
  p->period = 0;
  seqcount_init(&p->sequence);
  return 0;
}

void fprop_global_destroy(fprop_global *) {}

bool fprop_new_period(fprop_global *p, int periods) {
  irq_save_guard guard;
  s64 events = p->events;
  if (events <= 1)
    return false;
  write_seqcount_begin(&p->sequence);
  p->events = periods < 64 ? events >> periods : 0;
  p->period += static_cast<unsigned int>(periods);
  write_seqcount_end(&p->sequence);
  return true;
}

int fprop_local_init_single(fprop_local_single *pl) {
  pl->events = 0;
  pl->period = 0;
  return 0;
}

void fprop_local_destroy_single(fprop_local_single *) {}

void __fprop_inc_single(fprop_global *p, fprop_local_single *pl) {
  fprop_reflect_period_single(p, pl);
  {
    irq_save_guard guard;
    pl->events++;
  }
  global_add(p, 1);
}

void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator) {
  unsigned int seq;
  s64 num, den;
  do {
    seq = read_seqcount_begin(&p->sequence);
    fprop_reflect_period_single(p, pl);
    num = pl->events;
    den = global_read_positive(p);
  } while (read_seqcount_retry(&p->sequence, seq));

  // The local count may run ahead of the global one between the two updates
  // of an increment: never report a share above 1.
  if (den <= num)
    den = num ? num : 1;
  *denominator = static_cast<unsigned long>(den);
  *numerator = static_cast<unsigned long>(num);
}

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t) {
  pl->events = 0;
  pl->period = 0;
  return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu *) {}

void __fprop_inc_percpu(fprop_global *p, fprop_local_percpu *pl) {
  fprop_reflect_period_percpu(p, pl);
  {
    irq_save_guard guard;
    pl->events++;
  }
  global_add(p, 1);
}

void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator) {
  unsigned int seq;
  s64 num, den;
  do {
    seq = read_seqcount_begin(&p->sequence);
    fprop_reflect_period_percpu(p, pl);
    num = *static_cast<volatile s64 *>(&pl->events);
    if (num < 0)
      num = 0;
    den = global_read_positive(p);
  } while (read_seqcount_retry(&p->sequence, seq));

  if (den <= num)
    den = num ? num : 1;
  *denominator = static_cast<unsigned long>(den);
  *numerator = static_cast<unsigned long>(num);
}

void __fprop_inc_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac) {
  if (unlikely(max_frac < static_cast<int>(FPROP_FRAC_BASE))) {
    unsigned long numerator, denominator;
    fprop_fraction_percpu(p, pl, &numerator, &denominator);
    if (numerator > ((static_cast<u64>(denominator) * static_cast<u64>(max_frac)) >> FPROP_FRAC_SHIFT))
      return;
  } else {
    fprop_reflect_period_percpu(p, pl);
  }
  {
    irq_save_guard guard;
    pl->events++;
  }
  global_add(p, 1);
}

}  // namespace zavik
