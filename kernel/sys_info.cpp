// The system's name record and its calls, niceness by process, group or
// user, the system totals, the file-creation mask and getcpu.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/fs_struct.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/pid.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/loadavg.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

DECLARE_RWSEM(uts_sem);

// ---- The name record ---------------------------------------------------------

namespace {

// With the 2.6-compatibility personality the release field becomes
// "2.6.<60 + minor><rest>", cut to the field of len bytes.
int override_release(char __user *release, size_t len) {
  if (!(current->personality & UNAME26))
    return 0;
  char real[__NEW_UTS_LEN + 1];
  down_read(&uts_sem);
  memcpy(real, utsname()->release, sizeof(real));
  up_read(&uts_sem);
  // The minor version: the second number.
  const char *s = real;
  while (isdigit(*s))
    s++;
  if (*s == '.')
    s++;
  unsigned int minor = 0;
  while (isdigit(*s))
    minor = minor * 10 + static_cast<unsigned int>(*s++ - '0');
  // The rest: from the third dot or the first character that is neither a
  // digit nor a dot, whichever comes first.
  const char *rest = real;
  int ndots = 0;
  for (; *rest; rest++) {
    if (*rest == '.' && ++ndots >= 3)
      break;
    if (!isdigit(*rest) && *rest != '.')
      break;
  }
  char buf[__NEW_UTS_LEN + 1];
  snprintf(buf, len, "2.6.%u%s", minor + 60, rest);
  return copy_to_user(release, buf, strlen(buf) + 1) ? -EFAULT : 0;
}

new_utsname read_utsname() {
  down_read(&uts_sem);
  new_utsname copy = *utsname();
  up_read(&uts_sem);
  return copy;
}

long set_uts_field(char *field, int proc, const char __user *name, int len) {
  if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN))
    return -EPERM;
  if (static_cast<unsigned int>(len) > __NEW_UTS_LEN)
    return -EINVAL;
  char tmp[__NEW_UTS_LEN];
  size_t n = static_cast<size_t>(len);
  if (copy_from_user(tmp, name, n))
    return -EFAULT;
  down_write(&uts_sem);
  memcpy(field, tmp, n);
  memset(field + n, 0, __NEW_UTS_LEN + 1 - n);
  up_write(&uts_sem);
  uts_proc_notify(proc);
  return 0;
}

}  // namespace

long sys_newuname(new_utsname __user *name) {
  new_utsname copy = read_utsname();
  if (copy_to_user(name, &copy, sizeof(copy)))
    return -EFAULT;
  return override_release(name->release, sizeof(name->release));
}

long sys_uname(old_utsname __user *name) {
  if (!name)
    return -EFAULT;
  new_utsname copy = read_utsname();
  if (copy_to_user(name, &copy, sizeof(old_utsname)))
    return -EFAULT;
  return override_release(name->release, sizeof(name->release));
}

long sys_olduname(oldold_utsname __user *name) {
  if (!name)
    return -EFAULT;
  new_utsname copy = read_utsname();
  oldold_utsname old;
  const char *from[] = {copy.sysname, copy.nodename, copy.release, copy.version, copy.machine};
  char *to[] = {old.sysname, old.nodename, old.release, old.version, old.machine};
  for (int i = 0; i < 5; i++) {
    memcpy(to[i], from[i], 8);
    to[i][8] = '\0';
  }
  if (copy_to_user(name, &old, sizeof(old)))
    return -EFAULT;
  return override_release(name->release, sizeof(name->release));
}

long sys_sethostname(const char __user *name, int len) {
  return set_uts_field(utsname()->nodename, UTS_PROC_HOSTNAME, name, len);
}

long sys_setdomainname(const char __user *name, int len) {
  return set_uts_field(utsname()->domainname, UTS_PROC_DOMAINNAME, name, len);
}

// ---- Niceness ----------------------------------------------------------------

namespace {

// Sets p's nice value when the caller may; error carries the result of the
// tasks before (-ESRCH: none matched yet).
int set_one_prio(task_struct *p, int niceval, int error) {
  const cred *c = current_cred();
  const cred *pcred = __task_cred(p);
  if (!uid_eq(pcred->uid, c->euid) && !uid_eq(pcred->euid, c->euid) && !ns_capable(c->user_ns, CAP_SYS_NICE))
    return -EPERM;
  if (niceval < task_nice(p) && !can_nice(p, niceval))
    return -EACCES;
  int no_nice = cap_task_setnice(p, niceval);
  if (no_nice)
    return no_nice;
  if (error == -ESRCH)
    error = 0;
  set_user_nice(p, niceval);
  return error;
}

// Calls fn on every thread that which/who selects; false when the selected
// group or user does not exist.
template <typename F>
bool for_each_prio_target(int which, int who, F fn) {
  switch (which) {
    case PRIO_PROCESS: {
      task_struct *p = who ? find_task_by_vpid(who) : current;
      if (!p)
        return false;
      fn(p);
      return true;
    }
    case PRIO_PGRP: {
      ::zavik::pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
      if (!pgrp)
        return false;
      task_struct *p;
      do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        task_struct *t;
        for_each_thread(p, t) fn(t);
      }
      while_each_pid_task(pgrp, PIDTYPE_PGID, p);
      return true;
    }
    default: {  // PRIO_USER
      const cred *c = current_cred();
      kuid_t uid = make_kuid(c->user_ns, static_cast<u32>(who));
      user_struct *user = nullptr;
      if (!who) {
        uid = c->uid;
      } else if (!uid_eq(uid, c->uid)) {
        user = find_user(uid);
        if (!user)
          return false;  // no processes for this user
      }
      task_struct *p;
      list_for_each_entry(p, &init_task.tasks, tasks) {
        if (uid_eq(task_uid(p), uid) && task_pid_vnr(p))
          fn(p);
      }
      free_uid(user);
      return true;
    }
  }
}

}  // namespace

long sys_setpriority(int which, int who, int niceval) {
  if (static_cast<unsigned int>(which) > PRIO_USER)
    return -EINVAL;
  if (niceval < MIN_NICE)
    niceval = MIN_NICE;
  if (niceval > MAX_NICE)
    niceval = MAX_NICE;
  int error = -ESRCH;
  irq_save_guard guard;  // the task list
  for_each_prio_target(which, who, [&](task_struct *p) { error = set_one_prio(p, niceval, error); });
  return error;
}

long sys_getpriority(int which, int who) {
  if (static_cast<unsigned int>(which) > PRIO_USER)
    return -EINVAL;
  long retval = -ESRCH;
  irq_save_guard guard;  // the task list
  for_each_prio_target(which, who, [&](task_struct *p) {
    long niceval = 20 - task_nice(p);  // 1 for nice 19 up to 40 for nice -20
    if (niceval > retval)
      retval = niceval;
  });
  return retval;
}

// ---- System totals -------------------------------------------------------------

namespace {

constexpr int SI_LOAD_SHIFT = 16;

int do_sysinfo(sysinfo *info) {
  memset(info, 0, sizeof(*info));
  timespec64 tp = ns_to_timespec64(ktime_get_boottime());
  info->uptime = static_cast<s32>(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
  unsigned long loads[3];
  get_avenrun(loads, 0, SI_LOAD_SHIFT - FSHIFT);
  for (int i = 0; i < 3; i++)
    info->loads[i] = static_cast<u32>(loads[i]);
  info->procs = static_cast<u16>(nr_threads);
  si_meminfo(info);
  si_swapinfo(info);
  // Below 4 GiB of memory and swap together every figure fits in bytes:
  // scale them to a unit of 1 then.
  u32 mem_total = info->totalram + info->totalswap;
  if (mem_total < info->totalram || mem_total < info->totalswap)
    return 0;
  int bitcount = 0;
  u32 mem_unit = info->mem_unit;
  while (mem_unit > 1) {
    bitcount++;
    mem_unit >>= 1;
    u32 sav_total = mem_total;
    mem_total <<= 1;
    if (mem_total < sav_total)
      return 0;
  }
  info->mem_unit = 1;
  u32 *fields[] = {&info->totalram,  &info->freeram,  &info->sharedram, &info->bufferram,
                   &info->totalswap, &info->freeswap, &info->totalhigh, &info->freehigh};
  for (u32 *f : fields)
    *f <<= bitcount;
  return 0;
}

}  // namespace

long sys_sysinfo(sysinfo __user *info) {
  sysinfo val;
  do_sysinfo(&val);
  return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

// ---- umask and getcpu -----------------------------------------------------------

long sys_umask(int mask) {
  fs_struct *fs = current->fs;
  int old = fs->umask;
  fs->umask = mask & 0777;
  return old;
}

long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *) {
  const unsigned zero = 0;
  int err = 0;
  if (cpup && copy_to_user(cpup, &zero, sizeof(zero)))
    err = -EFAULT;
  if (nodep && copy_to_user(nodep, &zero, sizeof(zero)))
    err = -EFAULT;
  return err;
}

}  // namespace zavik
