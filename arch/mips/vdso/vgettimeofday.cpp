// The time reads of the vdso: gettimeofday and clock_gettime from the data
// page one page below this code, with the count register read in user mode,
// and the system call where no counter is usable or the clock is not one of
// ours. Built as part of a position-independent shared object: no calls, no
// global data, no relocations; the data page is found from the code's own
// address. Errors come back as negative error numbers.
#include <asm/vdso.h>

namespace zavik {
namespace {

constexpr long NR_gettimeofday = 4078;
constexpr long NR_clock_gettime = 4263;
constexpr u32 NSEC_PER_SEC = 1000000000;

// The o32 user layouts.
struct user_timespec {
  s32 tv_sec;
  s32 tv_nsec;
};
struct user_timeval {
  s32 tv_sec;
  s32 tv_usec;
};
struct user_timezone {
  s32 tz_minuteswest;
  s32 tz_dsttime;
};

// The data page: the page below the one this code runs in (the image is
// one page, so masking the program counter gives its base).
__attribute__((always_inline)) inline const volatile vdso_data *get_datapage() {
  unsigned long pc;
  __asm__(".set push\n\t.set noreorder\n\tbal 1f\n\tnop\n1:\tmove %0, $31\n\t.set pop" : "=r"(pc) : : "$31");
  return reinterpret_cast<const volatile vdso_data *>((pc & ~(VDSO_IMAGE_SIZE - 1)) - VDSO_DATA_SIZE);
}

__attribute__((always_inline)) inline long syscall2(long nr, long a0, long a1) {
  register long v0 __asm__("$2") = nr;
  register long r4 __asm__("$4") = a0;
  register long r5 __asm__("$5") = a1;
  register long r7 __asm__("$7");
  __asm__ __volatile__("syscall"
                       : "+r"(v0), "=r"(r7), "+r"(r4), "+r"(r5)
                       :
                       : "$1", "$3", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                         "hi", "lo", "memory");
  return r7 ? -v0 : v0;
}

// The start of a read: the sequence once it is even (no update running).
__attribute__((always_inline)) inline u32 read_begin(const volatile vdso_data *d) {
  u32 seq;
  while ((seq = d->seq_count) & 1)
    ;
  __asm__ __volatile__("" ::: "memory");
  return seq;
}

__attribute__((always_inline)) inline bool read_retry(const volatile vdso_data *d, u32 seq) {
  __asm__ __volatile__("" ::: "memory");
  return d->seq_count != seq;
}

// Shifted nanoseconds since the last update plus those of the update. The
// count register is 32 bits wide and so is the clock source's mask, so the
// delta is one word and the product one 32 x 32 -> 64 multiply.
__attribute__((always_inline)) inline u64 get_ns(const volatile vdso_data *d) {
  u32 count;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(count));
  u32 delta = (count - static_cast<u32>(d->cs_cycle_last)) & static_cast<u32>(d->cs_mask);
  return (static_cast<u64>(delta) * d->cs_mult + d->xtime_nsec) >> d->cs_shift;
}

// Folds whole seconds out of ns; in practice at most once round the loop.
__attribute__((always_inline)) inline u32 normalise(u32 &sec, u64 ns) {
  while (ns >= NSEC_PER_SEC) {
    // Keeps the compiler from turning the loop into a 64-bit division,
    // which would need a library call.
    __asm__("" : "+r"(ns));
    ns -= NSEC_PER_SEC;
    sec++;
  }
  return static_cast<u32>(ns);
}

// Realtime (or, with mono, monotonic) from the counter: false when the
// counter is not usable from user mode.
__attribute__((always_inline)) inline bool counter_time(const volatile vdso_data *d, bool mono, u32 &sec, u32 &nsec) {
  u32 seq;
  u64 ns;
  do {
    seq = read_begin(d);
    if (d->clock_mode == VDSO_CLOCK_NONE)
      return false;
    sec = static_cast<u32>(d->xtime_sec);
    ns = get_ns(d);
    if (mono) {
      sec += static_cast<u32>(d->wall_to_mono_sec);
      ns += d->wall_to_mono_nsec;
    }
  } while (read_retry(d, seq));
  nsec = normalise(sec, ns);
  return true;
}

// The coarse clocks: the time of the last update, no counter read.
__attribute__((always_inline)) inline void coarse_time(const volatile vdso_data *d, bool mono, u32 &sec, u32 &nsec) {
  u32 seq;
  u64 ns;
  do {
    seq = read_begin(d);
    sec = static_cast<u32>(d->xtime_sec);
    ns = d->xtime_nsec >> d->cs_shift;
    if (mono) {
      sec += static_cast<u32>(d->wall_to_mono_sec);
      ns += d->wall_to_mono_nsec;
    }
  } while (read_retry(d, seq));
  nsec = mono ? normalise(sec, ns) : static_cast<u32>(ns);
}

}  // namespace
}  // namespace zavik

using namespace zavik;

extern "C" __attribute__((visibility("default"))) int __vdso_gettimeofday(user_timeval *tv, user_timezone *tz) {
  const volatile vdso_data *d = get_datapage();
  u32 sec, nsec;
  if (!counter_time(d, false, sec, nsec))
    return static_cast<int>(syscall2(NR_gettimeofday, reinterpret_cast<long>(tv), reinterpret_cast<long>(tz)));
  if (tv) {
    tv->tv_sec = static_cast<s32>(sec);
    tv->tv_usec = static_cast<s32>(nsec / 1000);
  }
  if (tz) {
    tz->tz_minuteswest = static_cast<s32>(d->tz_minuteswest);
    tz->tz_dsttime = static_cast<s32>(d->tz_dsttime);
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) int __vdso_clock_gettime(int clock, user_timespec *ts) {
  const volatile vdso_data *d = get_datapage();
  u32 sec, nsec;
  switch (clock) {
    case 0:  // realtime
    case 1:  // monotonic
      if (!counter_time(d, clock == 1, sec, nsec))
        goto fallback;
      break;
    case 5:  // realtime, coarse
    case 6:  // monotonic, coarse
      coarse_time(d, clock == 6, sec, nsec);
      break;
    default:
      goto fallback;
  }
  ts->tv_sec = static_cast<s32>(sec);
  ts->tv_nsec = static_cast<s32>(nsec);
  return 0;
fallback:
  return static_cast<int>(syscall2(NR_clock_gettime, clock, reinterpret_cast<long>(ts)));
}
