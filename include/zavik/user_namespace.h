// The user namespace (only the initial one exists) and the per-user,
// per-namespace counts that limit how many namespaces and inotify objects
// a user may hold.
#pragma once

#include <zavik/list.h>
#include <zavik/sysctl.h>
#include <zavik/uidgid.h>

namespace zavik {

enum ucount_type : int {
  UCOUNT_USER_NAMESPACES,
  UCOUNT_PID_NAMESPACES,
  UCOUNT_UTS_NAMESPACES,
  UCOUNT_IPC_NAMESPACES,
  UCOUNT_NET_NAMESPACES,
  UCOUNT_MNT_NAMESPACES,
  UCOUNT_CGROUP_NAMESPACES,
  UCOUNT_INOTIFY_INSTANCES,
  UCOUNT_INOTIFY_WATCHES,
  UCOUNT_COUNTS,
};

struct ucounts;

struct user_namespace {
  user_namespace *parent;
  int level;
  kuid_t owner;
  ::zavik::ucounts *ucounts;  // the counts that created it (nullptr for the initial one)
  int ucount_max[UCOUNT_COUNTS];
  sysctl_set set;                // the "user" sysctl files its tasks see
  ctl_table_header *sysctls;
};

extern user_namespace init_user_ns;

struct ucounts {
  hlist_node node;
  user_namespace *ns;
  kuid_t uid;
  int count;  // references
  int ucount[UCOUNT_COUNTS];  // atomic_t-sized current counts
};

// The caller's counts with type raised in ns and every ancestor, or
// nullptr when a limit would be passed or memory is short.
ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type);
void dec_ucount(ucounts *ucounts, ucount_type type);

// The namespace's "user" sysctl directory of limits: registered (false on
// failure, nothing left behind) and removed.
bool setup_userns_sysctls(user_namespace *ns);
void retire_userns_sysctls(user_namespace *ns);

}  // namespace zavik
