// Supplementary groups: the sorted list a task's credentials carry, the
// membership tests and the getgroups/setgroups calls.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/numa.h>
#include <zavik/slab.h>
#include <zavik/sort.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

// Builds reference-counted group lists, sorts them and searches them by bisection. sys_setgroups
// fills a new list from user memory, sorts it and installs it through set_current_groups, which
// swaps it into a prepared copy of the credentials. in_group_p and in_egroup_p later search the
// installed list, so a list must be sorted before it is installed.
int overflowuid = 65534;
int overflowgid = 65534;
// The setting "ngroups_max" (read-only).
int ngroups_max = NGROUPS_MAX;

group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

group_info *groups_alloc(int gidsetsize) {
  if (gidsetsize < 0)
    return nullptr;
  // Header and ids share one block. The ids are left unset, so the caller has to fill all ngroups
  // of them before sorting.
  size_t size = sizeof(group_info) + sizeof(kgid_t) * static_cast<size_t>(gidsetsize);
  auto *gi = static_cast<group_info *>(kvmalloc_node(size, GFP_KERNEL | __GFP_NOWARN, NUMA_NO_NODE));
  if (!gi)
    return nullptr;
  atomic_set(&gi->usage, 1);
  gi->ngroups = gidsetsize;
  return gi;
}

void groups_free(group_info *group_info) { kvfree(group_info); }

namespace {

int gid_cmp(const void *a, const void *b) {
  kgid_t ga = *static_cast<const kgid_t *>(a);
  kgid_t gb = *static_cast<const kgid_t *>(b);
  // Compared, not subtracted: the difference of ids 4000000000 and 0 would not fit an int.
  return ga > gb ? 1 : ga < gb ? -1 : 0;
}

}  // namespace

void groups_sort(group_info *group_info) {
  sort(group_info->gid, static_cast<size_t>(group_info->ngroups), sizeof(kgid_t), gid_cmp, nullptr);
}

bool groups_search(const group_info *group_info, kgid_t grp) {
  if (!group_info)
    return false;
  unsigned left = 0;
  // The range is half open with right excluded; for a list of no groups it is empty at once and
  // the answer is false.
  unsigned right = static_cast<unsigned>(group_info->ngroups);
  while (left < right) {
    unsigned mid = (left + right) / 2;
    if (grp > group_info->gid[mid])
      left = mid + 1;
    else if (grp < group_info->gid[mid])
      right = mid;
    else
      return true;
  }
  return false;
}

void set_groups(cred *new_cred, group_info *group_info) {
  put_group_info(new_cred->group_info);
  // The credentials take a reference of their own, and the caller still has to drop the one it
  // holds.
  get_group_info(group_info);
  new_cred->group_info = group_info;
}

int set_current_groups(group_info *group_info) {
  cred *new_cred = prepare_creds();
  if (!new_cred)
    return -ENOMEM;
  set_groups(new_cred, group_info);
  return commit_creds(new_cred);
}

bool in_group_p(kgid_t grp) {
  const cred *c = current_cred();
  return gid_eq(grp, c->fsgid) || groups_search(c->group_info, grp);
}

bool in_egroup_p(kgid_t grp) {
  const cred *c = current_cred();
  return gid_eq(grp, c->egid) || groups_search(c->group_info, grp);
}

bool may_setgroups() { return ns_capable(&init_user_ns, CAP_SETGID); }

long sys_getgroups(int gidsetsize, kgid_t __user *grouplist) {
  if (gidsetsize < 0)
    return -EINVAL;
  const group_info *gi = current_cred()->group_info;
  int n = gi->ngroups;
  // Size 0 asks for the count alone and writes nothing to user memory.
  if (!gidsetsize)
    return n;
  if (gidsetsize < n)
    return -EINVAL;
  for (int i = 0; i < n; i++) {
    u32 gid = from_kgid_munged(current_user_ns(), gi->gid[i]);
    if (copy_to_user(grouplist + i, &gid, sizeof(gid)))
      return -EFAULT;
  }
  return n;
}

long sys_setgroups(int gidsetsize, const kgid_t __user *grouplist) {
  if (!may_setgroups())
    return -EPERM;
  // The casts also catch negative sizes: -1 becomes 4294967295.
  if (static_cast<unsigned>(gidsetsize) > static_cast<unsigned>(NGROUPS_MAX))
    return -EINVAL;
  group_info *gi = groups_alloc(gidsetsize);
  if (!gi)
    return -ENOMEM;
  for (int i = 0; i < gidsetsize; i++) {
    u32 gid;
    if (copy_from_user(&gid, grouplist + i, sizeof(gid))) {
      put_group_info(gi);
      return -EFAULT;
    }
    kgid_t kgid = make_kgid(current_user_ns(), gid);
    if (!gid_valid(kgid)) {
      put_group_info(gi);
      return -EINVAL;
    }
    gi->gid[i] = kgid;
  }
  groups_sort(gi);
  int ret = set_current_groups(gi);
  // Drops the reference from groups_alloc. On success the credentials hold another; if
  // prepare_creds failed, this was the last one.
  put_group_info(gi);
  return ret;
}

}  // namespace zavik
