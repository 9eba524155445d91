// The Ctrl-Alt-Del target through its sysctl: process 1 from start-up, an
// unknown process refused with the old target kept.
#include <zavik/errno.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

// Looks up the cad_pid entry in the registered sysctl tables and calls its handler directly with
// kernel buffers. The test reads the target, tries a pid that must be refused, reads again, and
// finally writes 1.
sysctl_table *cad_entry() {
  for (sysctl_table *d = sysctl_base_table; d->procname; d++) {
    if (strcmp(d->procname, "kernel") || !d->child)
      continue;
    for (sysctl_table *e = d->child; e->procname; e++)
      if (!strcmp(e->procname, "cad_pid"))
        return e;
  }
  return nullptr;
}

// Gives the handler's error, or else the length it left in len, so one value shows both outcomes.
int call(sysctl_table *t, int write, char *buf, size_t len) {
  loff_t pos = 0;
  int err = t->proc_handler(t, write, buf, &len, &pos);
  return err ? err : static_cast<int>(len);
}

ZAVIK_SELFTEST(reboot_cad_pid, selftest_stage::late) {
  sysctl_table *t = cad_entry();
  SELFTEST_CHECK(t && t->mode == 0600);
  char buf[16] = {};
  // One byte is held back for the terminator strcmp needs; the 2 counts the digit and the newline.
  SELFTEST_CHECK_EQ(call(t, 0, buf, sizeof(buf) - 1), 2);
  SELFTEST_CHECK(!strcmp(buf, "1\n"));
  char unknown[] = "424242";
  SELFTEST_CHECK_EQ(call(t, 1, unknown, strlen(unknown)), -ESRCH);
  memset(buf, 0, sizeof(buf));
  SELFTEST_CHECK_EQ(call(t, 0, buf, sizeof(buf) - 1), 2);
  SELFTEST_CHECK(!strcmp(buf, "1\n"));
  char one[] = "1";
  SELFTEST_CHECK_EQ(call(t, 1, one, 1), 1);
  return 0;
}

}  // namespace

}  // namespace zavik
