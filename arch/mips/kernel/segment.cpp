// The debugfs table of the segmentation-control registers: access mode,
// physical address bits, cache attribute and EU flag of the six segments.
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/proc.h>
#include <zavik/kernel.h>
#include <zavik/seq_file.h>

namespace zavik {

void build_segment_config(char *str, size_t size, unsigned int cfg) {
  static const char *const am[] = {"UK", "MK", "MSK", "MUSK", "MUSUK", "USK", "RSRVD", "UUSK"};
  unsigned int mode = (cfg >> 4) & 7;
  bool eu = cfg & (1u << 3);
  bool mapped_seg = mode == 0 || mode >= 4;  // the modes with an unmapped kernel view
  int n = snprintf(str, size, "%-5s", am[mode]);
  if (mapped_seg || eu)
    n += snprintf(str + n, size - static_cast<size_t>(n), "         %03lx", static_cast<unsigned long>((cfg >> 9) & 0x7f));
  else
    n += snprintf(str + n, size - static_cast<size_t>(n), "         UND");
  if (mapped_seg)
    n += snprintf(str + n, size - static_cast<size_t>(n), "         %01ld", static_cast<long>(cfg & 7));
  else
    n += snprintf(str + n, size - static_cast<size_t>(n), "         U");
  snprintf(str + n, size - static_cast<size_t>(n), "       %01ld\n", static_cast<long>(eu));
}

int show_segments(seq_file *m, void *) {
  static const char *const rows[] = {
      "   0      e0000000   512M      %s", "   1      c0000000   512M      %s",
      "   2      a0000000   512M      %s", "   3      80000000   512M      %s",
      "   4      40000000    1G       %s", "   5      00000000    1G       %s\n",
  };
  seq_puts(m, "Segment   Virtual    Size   Access Mode   Physical   Caching   EU\n");
  seq_puts(m, "-------   -------    ----   -----------   --------   -------   --\n");
  u32 segctl[3] = {read_c0_segctl0(), read_c0_segctl1(), read_c0_segctl2()};
  for (int i = 0; i < 6; i++) {
    char str[42];
    build_segment_config(str, sizeof(str), (segctl[i / 2] >> (16 * (i & 1))) & 0xffff);
    seq_printf(m, rows[i], str);
  }
  return 0;
}

// The debugfs file "segments" over show_segments is made in
// arch/mips/kernel/debugfs.cpp.

}  // namespace zavik
