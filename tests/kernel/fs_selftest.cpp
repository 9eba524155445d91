// Self-tests of the virtual file system's core on the target: the type
// registry refuses a duplicate and lists the types through its sequential-file
// show routine; the dentry cache set up at start-up hashes, renames and
// releases names on the real slab.
#include <zavik/dcache.h>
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

ZAVIK_SELFTEST(fs_dcache, selftest_stage::late) {
  long before = dentry_count();
  dentry *root = __d_alloc(nullptr, nullptr);
  SELFTEST_CHECK(root);
  dentry *a = d_alloc_name(root, "a");
  dentry *b = d_alloc_name(root, "a-name-of-exactly-forty-bytes-0123456789");
  SELFTEST_CHECK(a && b);
  SELFTEST_CHECK(a->d_name.name == a->d_iname);
  SELFTEST_CHECK(b->d_name.name != b->d_iname);
  d_add(a, nullptr);
  d_add(b, nullptr);
  hashlen_name q = {0, reinterpret_cast<const unsigned char *>("a")};
  q.hash_len = hashlen_create(0, 1);
  dentry *found = d_hash_and_lookup(root, &q);
  SELFTEST_CHECK(found == a);
  dput(found);
  d_move(a, b);
  SELFTEST_CHECK(d_hash_and_lookup(root, &q) == nullptr);
  SELFTEST_CHECK(d_unhashed(b));
  SELFTEST_CHECK_EQ(dentry_count(), before + 3);
  dput(b);
  d_drop(a);
  dput(a);
  dput(root);
  SELFTEST_CHECK_EQ(dentry_count(), before);
  return 0;
}

}  // namespace

}  // namespace zavik
