// Scratchpad RAM: finds the instruction and data scratchpads some cores carry
// through the cache tag operations, places them at fixed physical bases and
// reports them.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <zavik/init.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

constexpr u32 SPRAM_BASE_ISPRAM = 0x1c000000;
constexpr u32 SPRAM_BASE_DSPRAM = 0x1c100000;
constexpr u32 SPRAM_TAG_ENABLE = 0x80;
#if defined(ZAVIK_TARGET)
constexpr bool IS_ENABLED_TARGET = true;
#else
constexpr bool IS_ENABLED_TARGET = false;  // the uncached segment exists only on the processor
#endif

// The tag operations act on the scratchpad while ErrCtl.SPR is set.
template <int op>
__always_inline void cache_tag_op(u32 offset) {
#if defined(ZAVIK_TARGET)
  __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache %0, 0(%1)\n\t.set pop"
                       :
                       : "i"(op), "r"(0x80000000u + offset)
                       : "memory");
#else
  (void)offset;  // the host model keeps no scratchpad
#endif
}

constexpr int Index_Load_Tag_I = 0x04;
constexpr int Index_Load_Tag_D = 0x05;
constexpr int Index_Store_Tag_I = 0x08;
constexpr int Index_Store_Tag_D = 0x09;

// The tags are read and written through TagLo (instruction side) or DTagLo
// (data side) while ErrCtl.SPR is set.
template <int load_op, u32 (*read_tag)()>
u32 spram_load_tag(u32 offset) {
  u32 errctl = read_c0_errctl();
  write_c0_errctl(errctl | ERRCTL_SPRAM);
  cache_tag_op<load_op>(offset);
  back_to_back_c0_hazard();
  u32 data = read_tag();
  write_c0_errctl(errctl);
  return data;
}

template <int store_op, void (*write_tag)(u32)>
void spram_store_tag(u32 offset, u32 data) {
  u32 errctl = read_c0_errctl();
  write_c0_errctl(errctl | ERRCTL_SPRAM);
  write_tag(data);
  cache_tag_op<store_op>(offset);
  write_c0_errctl(errctl);
}

constexpr auto ispram_load_tag = spram_load_tag<Index_Load_Tag_I, read_c0_taglo>;
constexpr auto ispram_store_tag = spram_store_tag<Index_Store_Tag_I, write_c0_taglo>;
constexpr auto dspram_load_tag = spram_load_tag<Index_Load_Tag_D, read_c0_dtaglo>;
constexpr auto dspram_store_tag = spram_store_tag<Index_Store_Tag_D, write_c0_dtaglo>;

__init void probe_spram(const char *type, u32 base, u32 (*read)(u32), void (*write)(u32, u32),
                        bool data_ram) {
  u32 firstsize = 0, lastsize = 0, firstpa = 0, lastpa = 0;
  for (unsigned n = 0; n < 8; n++) {
    u32 offset = 16 * n;
    (void)read(offset);
    u32 size = read(offset + 8) & 0xfffff000;
    if (size == 0)
      break;
    // Some cores repeat their tags: stop at a region that looks like the last or the first.
    if (n > 0 && (size == lastsize || (lastpa == firstpa && size == firstsize)))
      break;
    base = (base + size - 1) & ~(size - 1);
    write(offset, (base & 0xfffff000) | SPRAM_TAG_ENABLE);
    base += size;
    u32 tag0 = read(offset);
    u32 pa = tag0 & 0xfffff000;
    bool enabled = tag0 & SPRAM_TAG_ENABLE;
    if (n == 0) {
      firstpa = pa;
      firstsize = size;
    }
    lastpa = pa;
    lastsize = size;
    if (data_ram && IS_ENABLED_TARGET) {
      // The first two words must hold what is written through the uncached alias.
      volatile u32 *vp = reinterpret_cast<volatile u32 *>(0xa0000000u | pa);
      const u32 pattern[2] = {0x5a5aa5a5, 0xa5a55a5a};
      vp[0] = pattern[0];
      vp[1] = pattern[1];
      __asm__ __volatile__("sync" ::: "memory");
      for (int i = 0; i < 2; i++) {
        u32 got = vp[i];
        if (got != pattern[i])
          pr_err("vp=%p wrote=%08x got=%08x\n", const_cast<u32 *>(&vp[i]), pattern[i], got);
      }
    }
    pr_info("%s%d: PA=%08x,Size=%08x%s\n", type, n, pa, size, enabled ? ",enabled" : "");
  }
}

}  // namespace

__init void spram_config() {
  switch (current_cpu_data.cputype) {
    case CPU_24K: case CPU_34K: case CPU_1004K: case CPU_74K: case CPU_INTERAPTIV: case CPU_P5600:
    case CPU_PROAPTIV: case CPU_1074K: case CPU_I6400: case CPU_P6600: case CPU_QEMU_GENERIC: {
      u32 config0 = read_c0_config();
      if (config0 & MIPS_CONF_ISP)
        probe_spram("ISPRAM", SPRAM_BASE_ISPRAM, ispram_load_tag, ispram_store_tag, false);
      if (config0 & MIPS_CONF_DSP)
        probe_spram("DSPRAM", SPRAM_BASE_DSPRAM, dspram_load_tag, dspram_store_tag, true);
      break;
    }
    default:
      break;
  }
}

}  // namespace zavik
