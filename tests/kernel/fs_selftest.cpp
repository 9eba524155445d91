// Self-tests of the virtual file system's core on the target: the type
// registry refuses a duplicate and lists the types through its sequential-file
// show routine.
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/selftest.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

file_system_type selftest_nodev_type = {.name = "selftestfs", .fs_flags = 0, .mount = nullptr,
                                        .kill_sb = nullptr, .owner = nullptr, .next = nullptr,
                                        .fs_supers = {nullptr}};
file_system_type selftest_dev_type = {.name = "selftestdevfs", .fs_flags = FSF_REQUIRES_DEV,
                                      .mount = nullptr, .kill_sb = nullptr, .owner = nullptr,
                                      .next = nullptr, .fs_supers = {nullptr}};
file_system_type selftest_dup_type = {.name = "selftestfs", .fs_flags = 0, .mount = nullptr,
                                      .kill_sb = nullptr, .owner = nullptr, .next = nullptr,
                                      .fs_supers = {nullptr}};

ZAVIK_SELFTEST(fs_register_filesystem, selftest_stage::irqs_on) {
  SELFTEST_CHECK_EQ(register_filesystem(&selftest_nodev_type), 0);
  SELFTEST_CHECK_EQ(register_filesystem(&selftest_dev_type), 0);
  SELFTEST_CHECK_EQ(register_filesystem(&selftest_dup_type), -EBUSY);
  SELFTEST_CHECK_EQ(register_filesystem(&selftest_dev_type), -16);

  seq_file m{};
  m.size = 4096;
  m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
  SELFTEST_CHECK(m.buf);
  SELFTEST_CHECK_EQ(filesystems_proc_show(&m, SEQ_START_TOKEN), 0);
  SELFTEST_CHECK(!seq_has_overflowed(&m));
  m.buf[m.count] = 0;
  // Registration order, the new types last; "nodev" only where no device is needed.
  const char tail[] = "nodev\tselftestfs\n\tselftestdevfs\n";
  size_t tail_len = sizeof tail - 1;
  SELFTEST_CHECK(m.count >= tail_len);
  bool ok = strcmp(m.buf + m.count - tail_len, tail) == 0;
  if (!ok)
    selftest_fail("listing ends with \"%s\"", m.buf + (m.count > 40 ? m.count - 40 : 0));
  kfree(m.buf);
  SELFTEST_CHECK_EQ(unregister_filesystem(&selftest_dev_type), 0);
  SELFTEST_CHECK_EQ(unregister_filesystem(&selftest_nodev_type), 0);
  SELFTEST_CHECK_EQ(unregister_filesystem(&selftest_nodev_type), -EINVAL);
  return ok ? 0 : 1;
}

}  // namespace

}  // namespace zavik
