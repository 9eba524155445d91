// Resource usage as user space reads it (the o32 record of wait4 and
// getrusage).
#pragma once

#include <zavik/math64.h>
#include <zavik/types.h>

namespace zavik {

struct rusage_timeval {
  s32 tv_sec;
  s32 tv_usec;
};

struct rusage {
  rusage_timeval ru_utime;  // user time
  rusage_timeval ru_stime;  // system time
  s32 ru_maxrss;            // KiB
  s32 ru_ixrss, ru_idrss, ru_isrss;
  s32 ru_minflt, ru_majflt;
  s32 ru_nswap;
  s32 ru_inblock, ru_oublock;
  s32 ru_msgsnd, ru_msgrcv;
  s32 ru_nsignals;
  s32 ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 72, "the o32 resource-usage record");

inline rusage_timeval ns_to_rusage_time(u64 ns) {
  u32 rem;
  u64 sec = div_u64_rem(ns, 1000000000u, &rem);
  return {static_cast<s32>(sec), static_cast<s32>(rem / 1000u)};
}

}  // namespace zavik
