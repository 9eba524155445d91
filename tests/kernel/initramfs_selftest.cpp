// The external initial file system after the unpacker's initcall: its memory
// is handed back and the region forgotten, whatever the archive held.
#include <asm/bootinfo.h>
#include <zavik/selftest.h>

namespace zavik {

ZAVIK_SELFTEST(initrd_released, selftest_stage::late) {
  SELFTEST_CHECK_EQ(initrd_region.start, 0ul);
  SELFTEST_CHECK_EQ(initrd_region.end, 0ul);
  return 0;
}

}  // namespace zavik
