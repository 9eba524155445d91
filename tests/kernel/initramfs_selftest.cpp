// The external initial file system after the unpacker's initcall: its memory
// is handed back and the region forgotten, whatever the archive held.
#include <asm/bootinfo.h>
#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>

namespace zavik {

ZAVIK_SELFTEST(initrd_released, selftest_stage::late) {
  SELFTEST_CHECK_EQ(initrd_region.start, 0ul);
  SELFTEST_CHECK_EQ(initrd_region.end, 0ul);
  return 0;
}

}  // namespace zavik

namespace zavik {

// The test image carries the test runner's initial file system: /init, the
// programs under /tests and the root-owned console node the packing made.
ZAVIK_SELFTEST(initramfs_builtin, selftest_stage::late) {
  constexpr u32 basic_stats = 0x7ff;
  struct want {
    const char *path;
    u16 mode;
    u32 rdev;
  };
  static const want table[] = {
      {"/init", S_IFREG | 0755, 0},
      {"/tests/write_stdout", S_IFREG | 0755, 0},
      {"/dev/console", S_IFCHR | 0600, MKDEV(5, 1)},
      {"/dev/null", S_IFCHR | 0666, MKDEV(1, 3)},
      {"/dev/kmsg", S_IFCHR | 0644, MKDEV(1, 11)},
  };
  for (const want &w : table) {
    stat_info st{};
    int err = vfs_statx(AT_FDCWD, w.path, 0, &st, basic_stats);
    if (err) {
      selftest_fail("%s: error %d", w.path, err);
      continue;
    }
    if (st.mode != w.mode || st.rdev != w.rdev || st.uid != 0 || st.gid != 0)
      selftest_fail("%s: mode 0%o rdev %u:%u owner %u:%u", w.path, st.mode, MAJOR(st.rdev), MINOR(st.rdev),
                    st.uid, st.gid);
  }
  // /init holds a 32-bit big-endian MIPS executable (ELF class 1, data 2, machine 8).
  file *f = filp_open("/init", O_RDONLY, 0);
  SELFTEST_CHECK(!IS_ERR(f));
  u8 head[20] = {};
  loff_t pos = 0;
  ssize_t n = kernel_read(f, head, sizeof(head), &pos);
  filp_close(f, nullptr);
  SELFTEST_CHECK_EQ(n, static_cast<ssize_t>(sizeof(head)));
  SELFTEST_CHECK(head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
  SELFTEST_CHECK(head[4] == 1 && head[5] == 2 && head[18] == 0 && head[19] == 8);
  return 0;
}

}  // namespace zavik
