// Self-tests of the misc character devices: minor allocation, refusals,
// the /proc/misc lines, the class devices and opening a node.
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/miscdevice.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

char text[4096];

bool in_proc_misc(const char *line) {
  return read_pseudo("proc", "misc", text, sizeof text) > 0 && strstr(text, line);
}

bool in_sysfs(const char *path) {
  char b[8];
  return read_pseudo("sysfs", path, b, sizeof b) >= 0;
}

int opened;
miscdevice *opened_with;
int test_open(inode *, file *f) {
  opened++;
  opened_with = static_cast<miscdevice *>(f->private_data);
  return 0;
}
const file_operations test_fops = {.open = test_open};

constexpr int MAX_DYN = 64;
miscdevice dyn[MAX_DYN + 1];
char dyn_names[MAX_DYN + 1][16];

}  // namespace

ZAVIK_SELFTEST(misc_dynamic_minors, selftest_stage::late) {
  // Dynamic minors are handed out downward from 63 past the ones start-up took.
  int n = 0;
  int prev = -1;
  for (; n <= MAX_DYN; n++) {
    snprintf(dyn_names[n], sizeof dyn_names[n], "dyn%d", n);
    dyn[n] = {.minor = MISC_DYNAMIC_MINOR, .name = dyn_names[n], .fops = &test_fops};
    int err = misc_register(&dyn[n]);
    if (err) {
      SELFTEST_CHECK_EQ(err, -EBUSY);
      SELFTEST_CHECK_EQ(dyn[n].minor, MISC_DYNAMIC_MINOR);
      break;
    }
    SELFTEST_CHECK(dyn[n].minor >= 0 && dyn[n].minor <= 63);
    if (prev >= 0)
      SELFTEST_CHECK(dyn[n].minor < prev);
    prev = dyn[n].minor;
  }
  SELFTEST_CHECK(n > 0 && n < MAX_DYN + 1);
  SELFTEST_CHECK_EQ(prev, 0);  // the map is full down to minor 0
  SELFTEST_CHECK(in_sysfs("class/misc/dyn0/dev"));

  // A freed minor is reused before any other.
  int mid = n / 2;
  int freed = dyn[mid].minor;
  misc_deregister(&dyn[mid]);
  char path[32];
  snprintf(path, sizeof path, "class/misc/%s", dyn_names[mid]);
  SELFTEST_CHECK(!in_sysfs(path));
  dyn[mid].minor = MISC_DYNAMIC_MINOR;
  SELFTEST_CHECK_EQ(misc_register(&dyn[mid]), 0);
  SELFTEST_CHECK_EQ(dyn[mid].minor, freed);

  // A failed class-device creation (a name already taken) gives the minor back.
  misc_deregister(&dyn[mid]);
  miscdevice clash = {.minor = MISC_DYNAMIC_MINOR, .name = dyn_names[0], .fops = &test_fops};
  SELFTEST_CHECK_EQ(misc_register(&clash), -EEXIST);
  SELFTEST_CHECK_EQ(clash.minor, MISC_DYNAMIC_MINOR);
  dyn[mid].minor = MISC_DYNAMIC_MINOR;
  SELFTEST_CHECK_EQ(misc_register(&dyn[mid]), 0);
  SELFTEST_CHECK_EQ(dyn[mid].minor, freed);

  for (int i = 0; i < n; i++)
    misc_deregister(&dyn[i]);
  SELFTEST_CHECK(!in_sysfs("class/misc/dyn0"));
  return 0;
}

ZAVIK_SELFTEST(misc_fixed_minors, selftest_stage::late) {
  static miscdevice wd = {.minor = 131, .name = "selftest-wd", .fops = &test_fops};
  static miscdevice again = {.minor = 131, .name = "selftest-wd2", .fops = &test_fops};
  static miscdevice one = {.minor = 1, .name = "selftest-one", .fops = &test_fops};
  // The SoC's watchdog holds its fixed minor.
  SELFTEST_CHECK(in_proc_misc("130 watchdog\n"));
  SELFTEST_CHECK_EQ(misc_register(&wd), 0);
  SELFTEST_CHECK_EQ(misc_register(&again), -EBUSY);
  SELFTEST_CHECK_EQ(misc_register(&one), 0);
  SELFTEST_CHECK(in_proc_misc("131 selftest-wd\n"));
  SELFTEST_CHECK(strstr(text, "  1 selftest-one\n"));
  // Newest first.
  SELFTEST_CHECK(strstr(text, "  1 selftest-one\n") < strstr(text, "131 selftest-wd\n"));

  // A record's node name and mode reach its uevent.
  static miscdevice named = {
      .minor = 2, .name = "selftest-named", .fops = &test_fops, .nodename = "sub/named", .mode = 0600};
  SELFTEST_CHECK_EQ(misc_register(&named), 0);
  SELFTEST_CHECK(read_pseudo("sysfs", "class/misc/selftest-named/uevent", text, sizeof text) > 0);
  if (strcmp(text, "MAJOR=10\nMINOR=2\nDEVNAME=sub/named\nDEVMODE=0600\n")) {
    selftest_fail("uevent file \"%s\"", text);
    return 1;
  }
  misc_deregister(&named);

  // Opening a node hands the file to the registered driver.
  SELFTEST_CHECK_EQ(sys_mkdir("/miscdev", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mknod("/miscdev/wd", S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, 131))), 0);
  SELFTEST_CHECK_EQ(sys_mknod("/miscdev/none", S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, 77))), 0);
  long fd = sys_open("/miscdev/wd", O_RDONLY, 0);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK(opened == 1 && opened_with == &wd);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(sys_open("/miscdev/none", O_RDONLY, 0), -ENODEV);

  // The minor is free again once deregistered; a record never registered
  // is refused with a warning and changes nothing.
  misc_deregister(&wd);
  SELFTEST_CHECK_EQ(sys_open("/miscdev/wd", O_RDONLY, 0), -ENODEV);
  SELFTEST_CHECK_EQ(misc_register(&again), 0);
  static miscdevice never = {.minor = 131, .name = "never", .fops = &test_fops};
  misc_deregister(&never);
  SELFTEST_CHECK(in_proc_misc("131 selftest-wd2\n"));
  misc_deregister(&again);
  misc_deregister(&one);
  SELFTEST_CHECK(in_proc_misc("") && !strstr(text, "selftest-"));
  return 0;
}

}  // namespace zavik
