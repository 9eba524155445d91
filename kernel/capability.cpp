// Capability checks of tasks and the capget/capset calls. The rules behind
// each answer are the capability module's (security/capability_rules.cpp).
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/security.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

// The setting "cap_last_cap" (read-only).
int cap_last_cap = CAP_LAST_CAP;

namespace {

// Checks the subjective credentials of the caller; success marks it as
// having used its privileges.
bool ns_capable_common(user_namespace *ns, int cap, int opts) {
  // An out-of-range number halts the kernel before cap_capable() sees it. file_ns_capable() below
  // is milder: it warns once and answers false.
  if (unlikely(!cap_valid(cap))) {
    pr_crit("capability: capable() called with invalid cap=%u\n", static_cast<unsigned>(cap));
    BUG();
  }
  if (cap_capable(current_cred(), ns, cap, opts) != 0)
    return false;
  // The flag is set only after a grant, and a grant through ns_capable_noaudit() counts too. The
  // checks further down that judge another task or stored credentials leave it unset.
  current->flags |= PF_SUPERPRIV;
  return true;
}

// Judges the credentials of t instead of the caller's. The RCU read section has to span the whole
// check, since t may replace its credentials meanwhile and the old ones must stay allocated until
// the answer is known.
bool task_ns_capable(task_struct *t, user_namespace *ns, int cap, int opts) {
  rcu_read_lock();
  bool ret = cap_capable(__task_cred(t), ns, cap, opts) == 0;
  rcu_read_unlock();
  return ret;
}

}  // namespace

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }

bool has_capability(task_struct *t, int cap) { return task_ns_capable(t, &init_user_ns, cap, CAP_OPT_NONE); }
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap) {
  return task_ns_capable(t, ns, cap, CAP_OPT_NONE);
}
bool has_capability_noaudit(task_struct *t, int cap) {
  return task_ns_capable(t, &init_user_ns, cap, CAP_OPT_NOAUDIT);
}
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap) {
  return task_ns_capable(t, ns, cap, CAP_OPT_NOAUDIT);
}

// Uses the credentials kept in the file, so the answer doesn't depend on which task now holds the
// descriptor.
bool file_ns_capable(const file *file, user_namespace *ns, int cap) {
  if (WARN_ON_ONCE_AT("kernel/capability", 451, !cap_valid(cap)))
    return false;
  return cap_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool ptracer_capable(task_struct *tsk, user_namespace *ns) {
  rcu_read_lock();
  const cred *c = rcu_dereference(tsk->ptracer_cred);
  // With no recorded tracer credentials the answer is true: there is nobody whose privilege could
  // be lacking. Otherwise the recorded set decides, even if the tracer's own credentials have
  // changed since.
  bool ret = !c || cap_capable(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
  rcu_read_unlock();
  return ret;
}

bool ptrace_has_cap(const cred *c, user_namespace *ns, unsigned int mode) {
  int opts = (mode & PTRACE_MODE_NOAUDIT) ? CAP_OPT_NOAUDIT : CAP_OPT_NONE;
  return cap_capable(c, ns, CAP_SYS_PTRACE, opts) == 0;
}

bool privileged_wrt_inode_uidgid(user_namespace *ns, const inode *inode) {
  return kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

// Holding cap in the caller's namespace is not enough; the inode's owner and group must both have
// a mapping there. If the namespace maps the owner but not the group, the answer is false even for
// a caller with every capability in it.
bool capable_wrt_inode_uidgid(const inode *inode, int cap) {
  user_namespace *ns = current_user_ns();
  return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, inode);
}

// ---- capget and capset -------------------------------------------------------------

namespace {

// The number of data records the header's version passes (1 or 2), or
// -EINVAL after writing the preferred version back, or -EFAULT.
int cap_validate_magic(user_cap_header __user *header, unsigned *tocopy) {
  u32 version;
  // Only the version word is read here. The callers fetch pid themselves once the version is
  // accepted.
  if (copy_from_user(&version, &header->version, sizeof(version)))
    return -EFAULT;
  switch (version) {
    case CAPABILITY_VERSION_1: {
      static bool warned;
      if (!warned) {
        warned = true;
        char name[TASK_COMM_LEN];
        pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                __get_task_comm(name, sizeof(name), current));
      }
      *tocopy = 1;
      return 0;
    }
    case CAPABILITY_VERSION_2: {
      static bool warned;
      if (!warned) {
        warned = true;
        char name[TASK_COMM_LEN];
        pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                __get_task_comm(name, sizeof(name), current));
      }
      *tocopy = 2;
      return 0;
    }
    case CAPABILITY_VERSION_3:
      *tocopy = 2;
      return 0;
    default: {
      const u32 preferred = CAPABILITY_VERSION_3;
      // The write-back lets a caller probe: it passes an unknown version, reads the preferred one
      // from the header and tries again. A failed write turns the answer into -EFAULT.
      if (copy_to_user(&header->version, &preferred, sizeof(preferred)))
        return -EFAULT;
      return -EINVAL;
    }
  }
}

}  // namespace

long sys_capget(user_cap_header __user *header, user_cap_data __user *dataptr) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  // A null dataptr with an unknown version gives 0, as the header now holds the answer; with a
  // known version it gives 0 as well. -EFAULT is passed on in either case.
  if (!dataptr || ret)
    // Without a buffer the caller only asked which version to use.
    return (!dataptr && ret == -EINVAL) ? 0 : ret;

  s32 pid;
  if (copy_from_user(&pid, &header->pid, sizeof(pid)))
    return -EFAULT;
  if (pid < 0)
    return -EINVAL;

  kernel_cap pE, pI, pP;
  if (pid == 0 || pid == current->pid) {
    ret = cap_capget(current, &pE, &pI, &pP);
  } else {
    rcu_read_lock();
    // No reference is taken on the target, so the lookup and the copying of its sets must share
    // one RCU read section.
    task_struct *target = find_task_by_vpid(pid);
    ret = target ? cap_capget(target, &pE, &pI, &pP) : -ESRCH;
    rcu_read_unlock();
  }
  if (ret)
    return ret;

  user_cap_data kdata[2];
  // Word 0 holds capabilities 0 to 31 and word 1 those from 32 up, so capability 33 is bit 1 of
  // cap[1].
  for (unsigned i = 0; i < tocopy; i++) {
    kdata[i].effective = pE.cap[i];
    kdata[i].permitted = pP.cap[i];
    kdata[i].inheritable = pI.cap[i];
  }
  // Version 1 has room for capabilities 0 to 31 only: the rest are left out.
  if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
    return -EFAULT;
  return 0;
}

long sys_capset(user_cap_header __user *header, const user_cap_data __user *data) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  if (ret)
    return ret;
  s32 pid;
  if (copy_from_user(&pid, &header->pid, sizeof(pid)))
    return -EFAULT;
  // Only the caller's own sets can change.
  if (pid != 0 && pid != current->pid)
    return -EPERM;

  // The zeroes matter for version 1, which fills only kdata[0]. A request with effective 0x3
  // becomes cap[0] = 0x3 and cap[1] = 0, so it asks for no capability from 32 up.
  user_cap_data kdata[2] = {};
  if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
    return -EFAULT;
  kernel_cap effective, inheritable, permitted;
  for (unsigned i = 0; i < 2; i++) {
    effective.cap[i] = kdata[i].effective;
    permitted.cap[i] = kdata[i].permitted;
    inheritable.cap[i] = kdata[i].inheritable;
  }
  effective.cap[1] &= CAP_LAST_U32_VALID_MASK;
  permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
  inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;

  cred *new_cred = prepare_creds();
  if (!new_cred)
    return -ENOMEM;
  // The change is made on a private copy, judged against the current credentials. On refusal the
  // copy is dropped and the task keeps what it had; otherwise commit_creds() installs it and takes
  // over the reference.
  ret = cap_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
  if (ret < 0) {
    abort_creds(new_cred);
    return ret;
  }
  return commit_creds(new_cred);
}

}  // namespace zavik
