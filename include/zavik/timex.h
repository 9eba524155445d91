// The processor's entropy counter: a fast-changing value that seeds the
// non-cryptographic generators at boot.
#pragma once

#include <asm/timex.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

// The cycle counter (CP0 Count) where the processor identification says it
// exists: a company field (PRId bits 16-23) or an implementation from 0x450
// on; none (0) on an R6000-class part; else the TLB's Random register.
inline unsigned long random_get_entropy() {
  const u32 prid = read_c0_prid();
  if ((prid & 0x00ff0000) || prid >= 0x450)
    return read_c0_count();
  if (((prid >> 8) & 0xff) == 0x03)
    return 0;
  return read_c0_random();
}

// The clock-adjustment request and reply of adjtimex (128 bytes).
struct timex {
  u32 modes;
  s32 offset;    // µs, or ns with STA_NANO
  s32 freq;      // ppm << 16
  s32 maxerror;  // µs
  s32 esterror;  // µs
  s32 status;
  s32 constant;
  s32 precision;
  s32 tolerance;
  timeval time;  // tv_usec holds ns with STA_NANO
  s32 tick;      // µs
  s32 ppsfreq;
  s32 jitter;
  s32 shift;
  s32 stabil;
  s32 jitcnt;
  s32 calcnt;
  s32 errcnt;
  s32 stbcnt;
  s32 tai;
  s32 reserved[11];
};
static_assert(sizeof(timex) == 128, "user timex is 128 bytes");

// The host C library defines these as macros; the kernel's constants win.
#undef ADJ_OFFSET
#undef ADJ_FREQUENCY
#undef ADJ_MAXERROR
#undef ADJ_ESTERROR
#undef ADJ_STATUS
#undef ADJ_TIMECONST
#undef ADJ_TAI
#undef ADJ_SETOFFSET
#undef ADJ_MICRO
#undef ADJ_NANO
#undef ADJ_TICK
#undef ADJ_ADJTIME
#undef ADJ_OFFSET_SINGLESHOT
#undef ADJ_OFFSET_READONLY
#undef ADJ_OFFSET_SS_READ
#undef STA_PLL
#undef STA_PPSFREQ
#undef STA_PPSTIME
#undef STA_FLL
#undef STA_INS
#undef STA_DEL
#undef STA_UNSYNC
#undef STA_FREQHOLD
#undef STA_PPSSIGNAL
#undef STA_PPSJITTER
#undef STA_PPSWANDER
#undef STA_PPSERROR
#undef STA_CLOCKERR
#undef STA_NANO
#undef STA_MODE
#undef STA_CLK
#undef STA_RONLY
#undef TIME_OK
#undef TIME_INS
#undef TIME_DEL
#undef TIME_OOP
#undef TIME_WAIT
#undef TIME_ERROR

// timex.modes.
inline constexpr u32 ADJ_OFFSET = 0x0001;
inline constexpr u32 ADJ_FREQUENCY = 0x0002;
inline constexpr u32 ADJ_MAXERROR = 0x0004;
inline constexpr u32 ADJ_ESTERROR = 0x0008;
inline constexpr u32 ADJ_STATUS = 0x0010;
inline constexpr u32 ADJ_TIMECONST = 0x0020;
inline constexpr u32 ADJ_TAI = 0x0080;
inline constexpr u32 ADJ_SETOFFSET = 0x0100;
inline constexpr u32 ADJ_MICRO = 0x1000;
inline constexpr u32 ADJ_NANO = 0x2000;
inline constexpr u32 ADJ_TICK = 0x4000;
inline constexpr u32 ADJ_ADJTIME = 0x8000;
inline constexpr u32 ADJ_OFFSET_SINGLESHOT = 0x8001;
inline constexpr u32 ADJ_OFFSET_READONLY = 0x2000;
inline constexpr u32 ADJ_OFFSET_SS_READ = 0xa001;

// timex.status.
inline constexpr s32 STA_PLL = 0x0001;
inline constexpr s32 STA_PPSFREQ = 0x0002;
inline constexpr s32 STA_PPSTIME = 0x0004;
inline constexpr s32 STA_FLL = 0x0008;
inline constexpr s32 STA_INS = 0x0010;
inline constexpr s32 STA_DEL = 0x0020;
inline constexpr s32 STA_UNSYNC = 0x0040;
inline constexpr s32 STA_FREQHOLD = 0x0080;
inline constexpr s32 STA_PPSSIGNAL = 0x0100;
inline constexpr s32 STA_PPSJITTER = 0x0200;
inline constexpr s32 STA_PPSWANDER = 0x0400;
inline constexpr s32 STA_PPSERROR = 0x0800;
inline constexpr s32 STA_CLOCKERR = 0x1000;
inline constexpr s32 STA_NANO = 0x2000;
inline constexpr s32 STA_MODE = 0x4000;
inline constexpr s32 STA_CLK = 0x8000;
inline constexpr s32 STA_RONLY = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR |
                                 STA_NANO | STA_MODE | STA_CLK;

// Clock states: the leap-second machine, and what adjtimex returns.
inline constexpr int TIME_OK = 0;
inline constexpr int TIME_INS = 1;
inline constexpr int TIME_DEL = 2;
inline constexpr int TIME_OOP = 3;
inline constexpr int TIME_WAIT = 4;
inline constexpr int TIME_ERROR = 5;

// Applies an adjtimex request and fills in the reply: the clock state
// (TIME_OK..TIME_ERROR), or -EPERM / -EINVAL with nothing changed.
[[nodiscard]] int do_adjtimex(timex *txc);

// The persistent clock keeps local time: set by the first zone-only
// settimeofday, so the 11-minute write takes the zone off.
extern int persistent_clock_is_local;
// The platform's write of the wall clock: 0 or -ENODEV.
int update_persistent_clock64(timespec64 now);
// "ntp_tick_adj=": nanoseconds per second added to every second.
int ntp_tick_adj_setup(char *str);

}  // namespace zavik
