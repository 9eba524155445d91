// The capability rules: who holds a capability, how capset, uid changes and
// exec move the sets, the capability options of prctl, file capabilities
// and their attribute, and the checks of tracing, re-prioritising and low
// mappings that rest on capabilities.
#include <zavik/binfmts.h>
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mount.h>
#include <zavik/printk.h>
#include <zavik/security.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/user_namespace.h>
#include <zavik/xattr.h>

namespace zavik {

unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr = 4096;

namespace {

bool cap_ambient_invariant_ok(const cred *c) {
  return cap_issubset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable));
}

// Prepares a copy of the current credentials, lets edit change it and commits
// it: 0 or -ENOMEM.
template <typename Edit>
int change_creds(Edit edit) {
  cred *new_cred = prepare_creds();
  if (!new_cred)
    return -ENOMEM;
  edit(new_cred);
  return commit_creds(new_cred);
}

// The fix-up of setuid, setreuid and setresuid: leaving uid 0 drops the
// sets (unless keep-caps), leaving or taking euid 0 drops or restores the
// effective set.
void cap_emulate_setxuid(cred *new_cred, const cred *old) {
  if ((uid_eq(old->uid, GLOBAL_ROOT_UID) || uid_eq(old->euid, GLOBAL_ROOT_UID) ||
       uid_eq(old->suid, GLOBAL_ROOT_UID)) &&
      !uid_eq(new_cred->uid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->euid, GLOBAL_ROOT_UID) &&
      !uid_eq(new_cred->suid, GLOBAL_ROOT_UID)) {
    if (!issecure_mask(old->securebits, SECURE_KEEP_CAPS)) {
      new_cred->cap_permitted = CAP_EMPTY_SET;
      new_cred->cap_effective = CAP_EMPTY_SET;
    }
    new_cred->cap_ambient = CAP_EMPTY_SET;
  }
  if (uid_eq(old->euid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->euid, GLOBAL_ROOT_UID))
    new_cred->cap_effective = CAP_EMPTY_SET;
  if (!uid_eq(old->euid, GLOBAL_ROOT_UID) && uid_eq(new_cred->euid, GLOBAL_ROOT_UID))
    new_cred->cap_effective = new_cred->cap_permitted;
}

// Whether the caller may change p's scheduling: p's permitted set within
// the caller's, or CAP_SYS_NICE over p.
int cap_safe_nice(task_struct *p) {
  rcu_read_lock();
  const cred *pcred = __task_cred(p);
  bool is_subset = cap_issubset(pcred->cap_permitted, current_cred()->cap_permitted);
  user_namespace *ns = pcred->user_ns;
  rcu_read_unlock();
  if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
    return -EPERM;
  return 0;
}

int prctl_set_securebits(unsigned long arg2) {
  const cred *old = current_cred();
  unsigned bits = old->securebits;
  // A locked bit may not change, a lock may not be released, only the
  // defined bits exist, and the change needs CAP_SETPCAP.
  if ((((bits & SECURE_ALL_LOCKS) >> 1) & (bits ^ arg2)) || (bits & SECURE_ALL_LOCKS & ~arg2) ||
      (arg2 & ~static_cast<unsigned long>(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
      cap_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0)
    return -EPERM;
  return change_creds([arg2](cred *c) { c->securebits = static_cast<unsigned>(arg2); });
}

int prctl_cap_ambient(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
    if (arg3 || arg4 || arg5)
      return -EINVAL;
    return change_creds([](cred *c) { c->cap_ambient = CAP_EMPTY_SET; });
  }
  if (arg3 > static_cast<unsigned long>(CAP_LAST_CAP) || arg4 || arg5)
    return -EINVAL;
  const int cap = static_cast<int>(arg3);
  const cred *old = current_cred();
  if (arg2 == PR_CAP_AMBIENT_IS_SET)
    return cap_raised(old->cap_ambient, cap);
  if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
    return -EINVAL;
  if (arg2 == PR_CAP_AMBIENT_RAISE &&
      (!cap_raised(old->cap_permitted, cap) || !cap_raised(old->cap_inheritable, cap) ||
       issecure_mask(old->securebits, SECURE_NO_CAP_AMBIENT_RAISE)))
    return -EPERM;
  return change_creds([arg2, cap](cred *c) {
    if (arg2 == PR_CAP_AMBIENT_RAISE)
      cap_raise(c->cap_ambient, cap);
    else
      cap_lower(c->cap_ambient, cap);
  });
}

}  // namespace

int init_mmap_min_addr() {
  mmap_min_addr = dac_mmap_min_addr;
  return 0;
}
pure_initcall(init_mmap_min_addr);

// Changing the lowest mappable address needs CAP_SYS_RAWIO; the copy the
// memory code compares against follows every access.
int mmap_min_addr_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_RAWIO))
    return -EPERM;
  int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  mmap_min_addr = dac_mmap_min_addr;
  return ret;
}

int cap_capable(const cred *c, user_namespace *target_ns, int cap, int) {
  user_namespace *ns = target_ns;
  for (;;) {
    if (ns == c->user_ns)
      return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
    // A namespace not below the credentials' own grants nothing.
    if (ns->level <= c->user_ns->level)
      return -EPERM;
    // The owner of a child namespace holds every capability in it.
    if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid))
      return 0;
    ns = ns->parent;
  }
}

int cap_settime() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_ptrace_access_check(task_struct *child, unsigned int mode) {
  int ret = 0;
  rcu_read_lock();
  const cred *c = current_cred();
  const cred *child_cred = __task_cred(child);
  const kernel_cap &caller_caps = (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
  if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps)) &&
      !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

int cap_ptrace_traceme(task_struct *parent) {
  int ret = 0;
  rcu_read_lock();
  const cred *c = __task_cred(parent);
  const cred *child_cred = current_cred();
  if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, c->cap_permitted)) &&
      !has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

int cap_capget(task_struct *target, kernel_cap *effective, kernel_cap *inheritable, kernel_cap *permitted) {
  rcu_read_lock();
  const cred *c = __task_cred(target);
  *effective = c->cap_effective;
  *inheritable = c->cap_inheritable;
  *permitted = c->cap_permitted;
  rcu_read_unlock();
  return 0;
}

int cap_capset(cred *new_cred, const cred *old, const kernel_cap *effective, const kernel_cap *inheritable,
               const kernel_cap *permitted) {
  const cred *c = current_cred();
  // Without CAP_SETPCAP inheritable grows only from what is held.
  if (cap_capable(c, c->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0 &&
      !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
    return -EPERM;
  if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
    return -EPERM;
  if (!cap_issubset(*permitted, old->cap_permitted))
    return -EPERM;
  if (!cap_issubset(*effective, *permitted))
    return -EPERM;
  new_cred->cap_effective = *effective;
  new_cred->cap_inheritable = *inheritable;
  new_cred->cap_permitted = *permitted;
  new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
  if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
    return -EINVAL;
  return 0;
}

int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags) {
  switch (flags) {
    case SETID_ID:
    case SETID_RE:
    case SETID_RES:
      if (!issecure_mask(old->securebits, SECURE_NO_SETUID_FIXUP))
        cap_emulate_setxuid(new_cred, old);
      return 0;
    case SETID_FS:
      if (!issecure_mask(old->securebits, SECURE_NO_SETUID_FIXUP)) {
        // The file-system group follows the fsuid in and out of 0.
        if (uid_eq(old->fsuid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->fsuid, GLOBAL_ROOT_UID))
          new_cred->cap_effective = cap_drop_fs_set(new_cred->cap_effective);
        if (!uid_eq(old->fsuid, GLOBAL_ROOT_UID) && uid_eq(new_cred->fsuid, GLOBAL_ROOT_UID))
          new_cred->cap_effective = cap_raise_fs_set(new_cred->cap_effective, new_cred->cap_permitted);
      }
      return 0;
    default:
      return -EINVAL;
  }
}

int cap_task_setscheduler(task_struct *p) { return cap_safe_nice(p); }
int cap_task_setioprio(task_struct *p, int) { return cap_safe_nice(p); }
int cap_task_setnice(task_struct *p, int) { return cap_safe_nice(p); }

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  const cred *old = current_cred();
  switch (option) {
    case PR_CAPBSET_READ:
      if (arg2 > static_cast<unsigned long>(CAP_LAST_CAP))
        return -EINVAL;
      return cap_raised(old->cap_bset, static_cast<int>(arg2));
    case PR_CAPBSET_DROP: {
      if (!ns_capable(current_user_ns(), CAP_SETPCAP))
        return -EPERM;
      if (arg2 > static_cast<unsigned long>(CAP_LAST_CAP))
        return -EINVAL;
      const int cap = static_cast<int>(arg2);
      return change_creds([cap](cred *c) { cap_lower(c->cap_bset, cap); });
    }
    case PR_GET_SECUREBITS:
      return static_cast<int>(old->securebits);
    case PR_SET_SECUREBITS:
      return prctl_set_securebits(arg2);
    case PR_GET_KEEPCAPS:
      return issecure_mask(old->securebits, SECURE_KEEP_CAPS);
    case PR_SET_KEEPCAPS:
      if (arg2 > 1)
        return -EINVAL;
      if (issecure_mask(old->securebits, SECURE_KEEP_CAPS + 1))
        return -EPERM;
      return change_creds([arg2](cred *c) {
        if (arg2)
          c->securebits |= 1u << SECURE_KEEP_CAPS;
        else
          c->securebits &= ~(1u << SECURE_KEEP_CAPS);
      });
    case PR_CAP_AMBIENT:
      return prctl_cap_ambient(arg2, arg3, arg4, arg5);
    default:
      return -ENOSYS;
  }
}

int cap_vm_enough_memory(mm_struct *, long) {
  return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;
}

int cap_mmap_addr(unsigned long addr) {
  if (addr >= dac_mmap_min_addr)
    return 0;
  int ret = cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE);
  if (ret == 0)
    current->flags |= PF_SUPERPRIV;
  return ret;
}

int cap_mmap_file() { return 0; }


// ---- File capabilities ------------------------------------------------------------

namespace {

// The attribute's words are little-endian whatever the processor's order.
u32 get_le32(const u8 *p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
void put_le32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

constexpr u32 sansflags(u32 magic) { return magic & ~VFS_CAP_FLAGS_EFFECTIVE; }
bool is_v2header(size_t size, const u8 *value) {
  return size == XATTR_CAPS_SZ_2 && sansflags(get_le32(value)) == VFS_CAP_REVISION_2;
}
bool is_v3header(size_t size, const u8 *value) {
  return size == XATTR_CAPS_SZ_3 && sansflags(get_le32(value)) == VFS_CAP_REVISION_3;
}

// Whether a stored root id is the root of the caller's namespace.
bool rootid_owns_currentns(kuid_t kroot) {
  return uid_valid(kroot) && from_kuid(current_user_ns(), kroot) == 0;
}

// Some dentry of the inode, with a reference, or nullptr.
dentry *any_alias(inode *inode) {
  if (hlist_empty(&inode->i_dentry))
    return nullptr;
  return dget(hlist_entry(inode->i_dentry.first, dentry, d_u.d_alias));
}

}  // namespace

int get_vfs_caps_from_disk(const dentry *d, cpu_vfs_cap_data *cpu_caps) {
  memset(cpu_caps, 0, sizeof(*cpu_caps));
  inode *inode = d ? d->d_inode : nullptr;
  if (!inode)
    return -ENODATA;
  u8 value[XATTR_CAPS_SZ_3];
  ssize_t size = __vfs_getxattr(const_cast<dentry *>(d), inode, XATTR_NAME_CAPS, value, sizeof(value));
  if (size == -ENODATA || size == -EOPNOTSUPP)
    return -ENODATA;  // no file capabilities
  if (size < 0)
    return static_cast<int>(size);
  if (size < 4)
    return -EINVAL;
  u32 magic = get_le32(value);
  cpu_caps->magic_etc = magic;
  kuid_t rootkuid = GLOBAL_ROOT_UID;
  unsigned tocopy;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      if (static_cast<size_t>(size) != XATTR_CAPS_SZ_1)
        return -EINVAL;
      tocopy = 1;
      break;
    case VFS_CAP_REVISION_2:
      if (static_cast<size_t>(size) != XATTR_CAPS_SZ_2)
        return -EINVAL;
      tocopy = 2;
      break;
    case VFS_CAP_REVISION_3:
      if (static_cast<size_t>(size) != XATTR_CAPS_SZ_3)
        return -EINVAL;
      tocopy = 2;
      rootkuid = make_kuid(&init_user_ns, get_le32(value + 20));
      break;
    default:
      return -EINVAL;
  }
  // Capabilities that belong to another namespace's root do not apply here.
  if (!rootid_owns_currentns(rootkuid))
    return -ENODATA;
  for (unsigned i = 0; i < tocopy; i++) {
    cpu_caps->permitted.cap[i] = get_le32(value + 4 + 8 * i);
    cpu_caps->inheritable.cap[i] = get_le32(value + 8 + 8 * i);
  }
  cpu_caps->permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
  cpu_caps->inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;
  cpu_caps->rootid = rootkuid;
  return 0;
}

bool cap_inode_need_killpriv(dentry *d) {
  return d->d_inode && __vfs_getxattr(d, d->d_inode, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(dentry *d) {
  int error = __vfs_removexattr(d, XATTR_NAME_CAPS);
  return error == -EOPNOTSUPP ? 0 : error;
}

int cap_inode_setxattr(dentry *, const char *name, const void *, size_t, int) {
  if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) != 0)
    return 0;
  // The capability attribute's value is checked when it is converted.
  if (strcmp(name, XATTR_NAME_CAPS) == 0)
    return 0;
  return ns_capable(&init_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_removexattr(dentry *d, const char *name) {
  if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) != 0)
    return 0;
  if (strcmp(name, XATTR_NAME_CAPS) == 0) {
    inode *inode = d->d_inode;
    if (!inode)
      return -EINVAL;
    return capable_wrt_inode_uidgid(inode, CAP_SETFCAP) ? 0 : -EPERM;
  }
  return ns_capable(&init_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_convert_nscap(dentry *d, void **ivalue, size_t size) {
  if (!*ivalue)
    return -EINVAL;
  const u8 *value = static_cast<const u8 *>(*ivalue);
  if (!is_v2header(size, value) && !is_v3header(size, value))
    return -EINVAL;
  inode *inode = d->d_inode;
  if (!inode || !capable_wrt_inode_uidgid(inode, CAP_SETFCAP))
    return -EPERM;
  // A caller privileged over the file system's namespace writes revision 2 as it is.
  if (size == XATTR_CAPS_SZ_2 && ns_capable(&init_user_ns, CAP_SETFCAP))
    return static_cast<int>(size);
  kuid_t rootid = make_kuid(current_user_ns(), size == XATTR_CAPS_SZ_3 ? get_le32(value + 20) : 0);
  if (!uid_valid(rootid))
    return -EINVAL;
  auto *nscap = static_cast<u8 *>(kmalloc(XATTR_CAPS_SZ_3, GFP_KERNEL));
  if (!nscap)
    return -ENOMEM;
  put_le32(nscap, VFS_CAP_REVISION_3 | (get_le32(value) & VFS_CAP_FLAGS_EFFECTIVE));
  memcpy(nscap + 4, value + 4, 16);
  put_le32(nscap + 20, from_kuid(&init_user_ns, rootid));
  kvfree(*ivalue);
  *ivalue = nscap;
  return static_cast<int>(XATTR_CAPS_SZ_3);
}

int cap_inode_getsecurity(inode *inode, const char *name, void **buffer, bool alloc) {
  if (strcmp(name, "capability") != 0)
    return -EOPNOTSUPP;
  dentry *d = any_alias(inode);
  if (!d)
    return -EINVAL;
  u8 value[XATTR_CAPS_SZ_3];
  ssize_t ret = __vfs_getxattr(d, inode, XATTR_NAME_CAPS, value, sizeof(value));
  dput(d);
  if (ret == -ERANGE)
    return -EINVAL;  // longer than any valid value
  if (ret < 0)
    return static_cast<int>(ret);
  size_t size;
  if (is_v2header(static_cast<size_t>(ret), value)) {
    size = XATTR_CAPS_SZ_2;
  } else if (!is_v3header(static_cast<size_t>(ret), value)) {
    return -EINVAL;
  } else {
    kuid_t kroot = make_kuid(&init_user_ns, get_le32(value + 20));
    u32 mappedroot = from_kuid(current_user_ns(), kroot);
    if (mappedroot != static_cast<u32>(-1) && mappedroot != 0) {
      put_le32(value + 20, mappedroot);
      size = XATTR_CAPS_SZ_3;
    } else if (!rootid_owns_currentns(kroot)) {
      return -EOPNOTSUPP;
    } else {
      // Capabilities of this namespace's root read as revision 2.
      put_le32(value, VFS_CAP_REVISION_2 | (get_le32(value) & VFS_CAP_FLAGS_EFFECTIVE));
      size = XATTR_CAPS_SZ_2;
    }
  }
  if (alloc) {
    void *out = kmalloc(size, GFP_KERNEL);
    if (!out)
      return -ENOMEM;
    memcpy(out, value, size);
    *buffer = out;
  }
  return static_cast<int>(size);
}

// ---- Program execution ------------------------------------------------------------

namespace {

// The new permitted set from the program's file capabilities; -EPERM when
// the effective flag asks for a capability the bounding set withholds.
int bprm_caps_from_vfs_caps(const cpu_vfs_cap_data *caps, binprm *bprm, bool *effective, bool *has_fcap) {
  cred *new_cred = bprm->cred;
  int ret = 0;
  if (caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE)
    *effective = true;
  if (caps->magic_etc & VFS_CAP_REVISION_MASK)
    *has_fcap = true;
  for (unsigned i = 0; i < 2; i++) {
    u32 permitted = caps->permitted.cap[i];
    u32 inheritable = caps->inheritable.cap[i];
    new_cred->cap_permitted.cap[i] =
        (new_cred->cap_bset.cap[i] & permitted) | (new_cred->cap_inheritable.cap[i] & inheritable);
    if (permitted & ~new_cred->cap_permitted.cap[i])
      ret = -EPERM;
  }
  // Without the effective flag the program copes with what it got.
  return *effective ? ret : 0;
}

// Reads the program's file capabilities into the new permitted set (empty
// without them): 0 or the error that fails the exec.
int get_file_caps(binprm *bprm, bool *effective, bool *has_fcap) {
  bprm->cred->cap_permitted = CAP_EMPTY_SET;
  if (!file_caps_enabled)
    return 0;
  if (bprm->file->f_path.mnt && (bprm->file->f_path.mnt->mnt_flags & MNTF_NOSUID))
    return 0;
  cpu_vfs_cap_data vcaps;
  int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
  if (rc == -ENODATA)
    return 0;
  if (rc == -EINVAL)
    printk(KERN_NOTICE "Invalid argument reading file caps for %s\n", bprm->filename);
  if (rc == 0)
    rc = bprm_caps_from_vfs_caps(&vcaps, bprm, effective, has_fcap);
  if (rc)
    bprm->cred->cap_permitted = CAP_EMPTY_SET;
  return rc;
}

// The traditional rule: a program run by or as root gets the bounding and
// inheritable sets (and an effective set when its euid is root).
void handle_privileged_root(binprm *bprm, bool has_fcap, bool *effective) {
  const cred *old = current_cred();
  cred *new_cred = bprm->cred;
  if (issecure_mask(new_cred->securebits, SECURE_NOROOT))
    return;
  const bool real_root = uid_eq(new_cred->uid, GLOBAL_ROOT_UID);
  const bool eff_root = uid_eq(new_cred->euid, GLOBAL_ROOT_UID);
  // A set-user-ID-root program with file capabilities gets only those.
  if (has_fcap && !real_root && eff_root) {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all "
              "capabilities.\n",
              bprm->filename);
    }
    return;
  }
  if (eff_root || real_root)
    new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
  if (eff_root)
    *effective = true;
}

}  // namespace

int cap_bprm_set_creds(binprm *bprm) {
  const cred *old = current_cred();
  cred *new_cred = bprm->cred;
  bool effective = false, has_fcap = false;

  new_cred->cap_ambient = old->cap_ambient;
  if (WARN_ON(!cap_ambient_invariant_ok(old)))
    return -EPERM;

  int ret = get_file_caps(bprm, &effective, &has_fcap);
  if (ret < 0)
    return ret;
  handle_privileged_root(bprm, has_fcap, &effective);

  const bool gained = !cap_issubset(new_cred->cap_permitted, old->cap_permitted);
  // Capabilities gained: the personality may not weaken the new image.
  if (gained)
    bprm->per_clear |= PER_CLEAR_ON_SETID;

  const bool is_setid = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);

  // A gain of privilege under a shared context, or watched by a tracer that
  // may not hold it: the ids fall back unless the caller could set them
  // itself, and the program keeps no more capabilities than it had.
  if ((is_setid || gained) &&
      ((bprm->unsafe & ~EXEC_UNSAFE_PTRACE) || !ptracer_capable(current, new_cred->user_ns))) {
    if (!ns_capable(new_cred->user_ns, CAP_SETUID) || (bprm->unsafe & EXEC_UNSAFE_NO_NEW_PRIVS)) {
      new_cred->euid = new_cred->uid;
      new_cred->egid = new_cred->gid;
    }
    new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
  }

  new_cred->suid = new_cred->fsuid = new_cred->euid;
  new_cred->sgid = new_cred->fsgid = new_cred->egid;

  // File capabilities or a set-ID program cancel the ambient set.
  if (has_fcap || is_setid)
    new_cred->cap_ambient = CAP_EMPTY_SET;

  new_cred->cap_permitted = cap_combine(new_cred->cap_permitted, new_cred->cap_ambient);
  new_cred->cap_effective = effective ? new_cred->cap_permitted : new_cred->cap_ambient;

  if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
    return -EPERM;
  new_cred->securebits &= ~(1u << SECURE_KEEP_CAPS);
  if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
    return -EPERM;

  // Privilege-elevating: the loader runs the program in secure mode.
  const bool grew_beyond_ambient = !cap_issubset(new_cred->cap_permitted, new_cred->cap_ambient);
  bprm->cap_elevated =
      is_setid || (!uid_eq(new_cred->uid, GLOBAL_ROOT_UID) && (effective || grew_beyond_ambient));
  if (bprm->cap_elevated)
    bprm->secureexec = 1;
  return 0;
}

}  // namespace zavik
