// The vdso's data page: the timekeeping values that user space reads
// without a system call, as the kernel writes them and the vdso's code reads
// them (big-endian, fixed offsets), and the kernel's record of the image.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Values of vdso_data.clock_mode.
inline constexpr u8 VDSO_CLOCK_NONE = 0;  // no counter readable from user mode
inline constexpr u8 VDSO_CLOCK_R4K = 1;   // the count register through rdhwr $2

struct vdso_data {
  u64 xtime_sec;          // realtime seconds
  u64 xtime_nsec;         // realtime nanoseconds << cs_shift
  u64 wall_to_mono_sec;   // added for the monotonic clock
  u64 wall_to_mono_nsec;  // likewise (sign-extended)
  u32 seq_count;          // odd while an update is in progress
  u32 cs_shift;
  u8 clock_mode;
  u8 pad[3];
  u32 cs_mult;
  u64 cs_cycle_last;  // counter at the last update
  u64 cs_mask;
  u32 tz_minuteswest;
  u32 tz_dsttime;
};
static_assert(sizeof(vdso_data) == 72, "the vdso data page uses 72 bytes");
static_assert(__builtin_offsetof(vdso_data, seq_count) == 32, "user space reads seq_count at 32");
static_assert(__builtin_offsetof(vdso_data, clock_mode) == 40, "user space reads clock_mode at 40");
static_assert(__builtin_offsetof(vdso_data, cs_mult) == 44, "user space reads cs_mult at 44");
static_assert(__builtin_offsetof(vdso_data, cs_cycle_last) == 48, "user space reads cs_cycle_last at 48");
static_assert(__builtin_offsetof(vdso_data, tz_minuteswest) == 64, "user space reads the time zone at 64");

// The image is one page; its data page is the page directly below it.
inline constexpr unsigned long VDSO_IMAGE_SIZE = 4096;
inline constexpr unsigned long VDSO_DATA_SIZE = 4096;

// The kernel's copy: a page of its own, mapped read-only as "[vvar]".
union vdso_data_page_t {
  vdso_data data;
  u8 page[VDSO_DATA_SIZE];
};
extern vdso_data_page_t vdso_data_page;

struct vm_special_mapping;

// The kernel's record of the vdso image.
struct vdso_image {
  void *data;  // the image, page aligned
  unsigned long size;
  unsigned long off_sigreturn;     // the classic frame's return trampoline
  unsigned long off_rt_sigreturn;  // the real-time frame's
  vm_special_mapping *mapping;     // "[vdso]"
};

extern vdso_image mips_vdso_image;

}  // namespace zavik
