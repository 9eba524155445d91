// Self-tests of the virtual file system's core on the target: the type
// registry refuses a duplicate and lists the types through its sequential-file
// show routine; the dentry cache set up at start-up hashes, renames and
// releases names on the real slab; the cache sysctls read and write.
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/selftest.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/kernel.h>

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

namespace {

sysctl_table *find_sysctl(const char *dir, const char *name) {
  for (sysctl_table *d = sysctl_base_table; d->procname; d++) {
    if (strcmp(d->procname, dir) || !d->child)
      continue;
    for (sysctl_table *e = d->child; e->procname; e++)
      if (!strcmp(e->procname, name))
        return e;
  }
  return nullptr;
}

// One handler call on a kernel buffer; the error, or the length moved.
long sysctl_call(sysctl_table *t, int write, char *buf, size_t len) {
  loff_t pos = 0;
  int err = t->proc_handler(t, write, buf, &len, &pos);
  return err ? err : static_cast<long>(len);
}

}  // namespace

// The cache counters as fs.dentry-state shows them, and the bounds and log
// line of vm.drop_caches (4 only logs and then silences later writes).
ZAVIK_SELFTEST(fs_cache_sysctls, selftest_stage::late) {
  sysctl_table *state = find_sysctl("fs", "dentry-state");
  sysctl_table *inodes = find_sysctl("fs", "inode-nr");
  sysctl_table *drop = find_sysctl("vm", "drop_caches");
  SELFTEST_CHECK(state && inodes && drop);
  char buf[128] = {};
  long n = sysctl_call(state, 0, buf, sizeof(buf) - 1);
  SELFTEST_CHECK(n > 0);
  buf[n] = 0;
  unsigned long v[6] = {};
  char *p = buf;
  for (auto &x : v) {
    while (*p == '\t')
      p++;
    x = simple_strtoul(p, &p, 10);
  }
  if (v[0] == 0 || v[0] != static_cast<unsigned long>(dentry_count()) || v[2] != 45 || v[3] || v[4] || v[5] ||
      *p != '\n') {
    selftest_fail("dentry-state \"%s\"", buf);
    return 1;
  }
  n = sysctl_call(inodes, 0, buf, sizeof(buf) - 1);
  SELFTEST_CHECK(n > 0);
  buf[n] = 0;
  p = buf;
  SELFTEST_CHECK_EQ(simple_strtoul(p, &p, 10), static_cast<unsigned long>(inode_count()));
  char zero[] = "0", five[] = "5";
  SELFTEST_CHECK_EQ(sysctl_call(drop, 1, zero, 1), -EINVAL);
  SELFTEST_CHECK_EQ(sysctl_call(drop, 1, five, 1), -EINVAL);
  for (int i = 0; i < 2; i++) {
    char w[] = "4";
    SELFTEST_CHECK_EQ(sysctl_call(drop, 1, w, 1), 1);
  }
  return 0;
}

}  // namespace zavik
