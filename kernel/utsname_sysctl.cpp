// The system's name under /proc/sys/kernel: "ostype", "osrelease" and
// "version" to read, "hostname" and "domainname" to read and write, each a
// field of the one name record. Changes of the two writable ones wake
// pollers of their files, whether made here or by sethostname and
// setdomainname.
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/rwsem.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

sysctl_poll hostname_poll = {ATOMIC_INIT(0), {LIST_HEAD_INIT(hostname_poll.wait.head)}};
sysctl_poll domainname_poll = {ATOMIC_INIT(0), {LIST_HEAD_INIT(domainname_poll.wait.head)}};

constexpr s32 FIELD = __NEW_UTS_LEN + 1;

#define UTS_ENTRY(name, field, mode_bits, poll_record)                                                   \
  {                                                                                                      \
    .procname = name, .data = system_utsname.field, .maxlen = FIELD, .mode = mode_bits, .child = nullptr, \
    .proc_handler = proc_do_uts_string, .poll = poll_record, .extra1 = nullptr, .extra2 = nullptr         \
  }

// In the order of the entry numbers uts_proc_notify takes.
sysctl_table uts_kern_table[] = {
    UTS_ENTRY("ostype", sysname, 0444, nullptr),
    UTS_ENTRY("osrelease", release, 0444, nullptr),
    UTS_ENTRY("version", version, 0444, nullptr),
    UTS_ENTRY("hostname", nodename, 0644, &hostname_poll),
    UTS_ENTRY("domainname", domainname, 0644, &domainname_poll),
    {},
};
#undef UTS_ENTRY

}  // namespace

// The string handler runs on a copy of the field, so that no reader of the
// record sees it half written. The copy has room for one character more
// than the field: a name longer than 64 characters is refused with EINVAL,
// as sethostname refuses it, instead of being cut short in silence.
int proc_do_uts_string(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  char tmp[FIELD + 1];
  sysctl_table copy = *table;
  copy.data = tmp;
  copy.maxlen = sizeof(tmp);

  down_read(&uts_sem);
  memcpy(tmp, table->data, FIELD);
  up_read(&uts_sem);
  tmp[FIELD] = 0;

  loff_t start = *ppos;
  int r = proc_dostring(&copy, write, buffer, lenp, ppos);
  if (r || !write)
    return r;
  size_t n = strlen(tmp);
  if (n > __NEW_UTS_LEN) {
    *ppos = start;
    return -EINVAL;
  }

  down_write(&uts_sem);
  auto *field = static_cast<char *>(table->data);
  memcpy(field, tmp, n);
  memset(field + n, 0, FIELD - n);
  up_write(&uts_sem);
  proc_sys_poll_notify(table->poll);
  return 0;
}

void uts_proc_notify(int proc) { proc_sys_poll_notify(uts_kern_table[proc].poll); }

int __init utsname_sysctl_init() {
  if (!register_sysctl("kernel", uts_kern_table))
    pr_err("sysctl: cannot register the system name entries\n");
  return 0;
}
device_initcall(utsname_sysctl_init);

}  // namespace zavik
