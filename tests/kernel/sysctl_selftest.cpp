// Self-test of the base sysctl tree as it is registered: names, modes,
// handlers, variables and bounds of entries found by path.
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

sysctl_table *find_entry(sysctl_table *table, const char *dir, const char *name) {
  for (sysctl_table *d = table; d->procname; d++) {
    if (strcmp(d->procname, dir) || !d->child)
      continue;
    for (sysctl_table *e = d->child; e->procname; e++)
      if (!strcmp(e->procname, name))
        return e;
  }
  return nullptr;
}

int bound(const void *p) { return *static_cast<const int *>(p); }

}  // namespace

// The handlers themselves are tested on the host; user copies, which they
// need on the target, come with program execution.
ZAVIK_SELFTEST(sysctl_base_table, selftest_stage::late) {
  sysctl_table *pid_max = find_entry(sysctl_base_table, "kernel", "pid_max");
  SELFTEST_CHECK(pid_max && pid_max->mode == 0644 && pid_max->maxlen == 4);
  SELFTEST_CHECK(pid_max->proc_handler == proc_dointvec_minmax);
  SELFTEST_CHECK_EQ(bound(pid_max->data), 32768);
  SELFTEST_CHECK_EQ(bound(pid_max->extra1), 301);
  SELFTEST_CHECK_EQ(bound(pid_max->extra2), 32768);

  sysctl_table *modules_disabled = find_entry(sysctl_base_table, "kernel", "modules_disabled");
  SELFTEST_CHECK(modules_disabled && bound(modules_disabled->extra1) == 1 && bound(modules_disabled->extra2) == 1);
  sysctl_table *ratelimit = find_entry(sysctl_base_table, "kernel", "printk_ratelimit");
  SELFTEST_CHECK(ratelimit && ratelimit->proc_handler == proc_dointvec_jiffies && bound(ratelimit->data) == 500);
  sysctl_table *drop = find_entry(sysctl_base_table, "vm", "drop_caches");
  SELFTEST_CHECK(drop && drop->mode == 0200);
  sysctl_table *nr_open = find_entry(sysctl_base_table, "fs", "nr_open");
  SELFTEST_CHECK(nr_open && bound(nr_open->extra1) == 32 && bound(nr_open->extra2) == 1073741792);
  SELFTEST_CHECK(find_entry(sysctl_base_table, "debug", "exception-trace"));

  // Five directories; "dev" is empty.
  int dirs = 0;
  for (sysctl_table *d = sysctl_base_table; d->procname; d++, dirs++) {
    SELFTEST_CHECK(d->mode == 0555 && d->child);
    if (!strcmp(d->procname, "dev"))
      SELFTEST_CHECK(!d->child[0].procname);
  }
  SELFTEST_CHECK_EQ(dirs, 5);
  return 0;
}

}  // namespace zavik
