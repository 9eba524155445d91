// Credentials, per-user records, groups, the capability checks and rules,
// the namespace proxy and the namespace counts, on the host: the real code
// acting for one task record of the test's own.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/kservices.h>
#include <host/services.h>
#include <host/uaccess.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dumpable.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mount.h>
#include <zavik/nsproxy.h>
#include <zavik/security.h>
#include <zavik/sysctl.h>
#include <zavik/user_namespace.h>

#include <string.h>

#include <vector>

namespace zavik {

namespace {
task_struct test_task;
alignas(8) char test_thread_info[256];
mm_struct *const fake_mm = reinterpret_cast<mm_struct *>(0x1000);
int dumpable_set = -1;
mnt_namespace test_mnt_ns = {};
}  // namespace

task_struct *get_current() { return &test_task; }

// The address-space and mount-namespace services the credential and proxy
// code calls, recorded.
int suid_dumpable = 2;
void set_dumpable(mm_struct *, int value) { dumpable_set = value; }
mnt_namespace *copy_mnt_ns(unsigned long, mnt_namespace *ns, user_namespace *, fs_struct *) {
  ns->count++;
  return ns;
}
void put_mnt_ns(mnt_namespace *ns) { ns->count--; }
task_struct *find_task_by_vpid(int) { return nullptr; }
// The generic unsigned-long handler behind "mmap_min_addr": a write stores
// the value the test left in the buffer.
int proc_doulongvec_minmax(sysctl_table *table, int write, void __user *buffer, size_t *, loff_t *) {
  if (write)
    *static_cast<unsigned long *>(table->data) = *static_cast<unsigned long *>(buffer);
  return 0;
}

namespace {

class Cred : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cred_init();
    uid_cache_init();
    nsproxy_cache_init();
  }
  void SetUp() override {
    test_task = {};
    test_task.stack = test_thread_info;
    test_task.real_cred = test_task.cred = get_cred(&init_cred);
    get_cred(&init_cred);
    test_task.nsproxy = &init_nsproxy;
    init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = 2;
    init_nsproxy.mnt_ns = &test_mnt_ns;
    test_mnt_ns.count = 1;
    dumpable_set = -1;
    live_ = live_objects();
    root_count_ = atomic_read(&root_user.count);
    root_processes_ = atomic_read(&root_user.processes);
    init_usage_ = atomic_read(&init_cred.usage);
  }
  void TearDown() override {
    exit_creds(&test_task);
    host::rcu_grace_period();
    host::user_fault_from(nullptr);
    EXPECT_EQ(atomic_read(&init_cred.usage), init_usage_ - 2);
    EXPECT_EQ(atomic_read(&root_user.count), root_count_);
    EXPECT_EQ(atomic_read(&root_user.processes), root_processes_);
    EXPECT_EQ(live_objects(), live_) << "every record was freed";
  }
  static long live_objects() {
    return host::kmalloc_live() + host::kmem_cache_live(host::kmem_cache_by_name("cred_jar")) +
           host::kmem_cache_live(host::kmem_cache_by_name("uid_cache")) +
           host::kmem_cache_live(host::kmem_cache_by_name("nsproxy"));
  }
  // Commits a change of the current credentials.
  template <typename Edit>
  void change(Edit edit) {
    cred *c = prepare_creds();
    ASSERT_NE(c, nullptr);
    edit(c);
    EXPECT_EQ(commit_creds(c), 0);
  }
  void become_user(kuid_t uid) {
    change([uid](cred *c) {
      c->uid = c->euid = c->suid = c->fsuid = uid;
      c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
    });
  }

  long live_;
  int root_count_, root_processes_, init_usage_;
};

// ---- Credential records -------------------------------------------------------------

TEST_F(Cred, PrepareThenAbortChangesNothing) {
  const cred *before = current_cred();
  cred *c = prepare_creds();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, before);
  EXPECT_EQ(atomic_read(&c->usage), 1);
  EXPECT_EQ(atomic_read(&root_user.count), root_count_ + 1);
  abort_creds(c);
  EXPECT_EQ(current_cred(), before);
  EXPECT_EQ(host::rcu_grace_period(), 1u);
  EXPECT_EQ(atomic_read(&root_user.count), root_count_);
}

TEST_F(Cred, CommitInstallsBothAndFreesTheOldAfterAGracePeriod) {
  change([](cred *c) { c->uid = 5; });
  const cred *first = current_cred();
  EXPECT_EQ(current->real_cred, first);
  EXPECT_EQ(atomic_read(&first->usage), 2);
  EXPECT_EQ(current_uid(), 5u);
  change([](cred *c) { c->gid = 6; });
  EXPECT_EQ(host::rcu_pending(), 1u) << "the replaced record waits for readers";
  EXPECT_EQ(host::rcu_grace_period(), 1u);
}

// Lowering the euid resets the dump mode and the parent-death signal; a
// change of the real uid alone does neither.
TEST_F(Cred, IdentityChangeResetsDumpModeAndDeathSignal) {
  current->mm = fake_mm;
  current->pdeath_signal = 9;
  change([](cred *c) { c->uid = 1000; });
  EXPECT_EQ(dumpable_set, -1);
  EXPECT_EQ(current->pdeath_signal, 9);
  change([](cred *c) { c->euid = 1000; });
  EXPECT_EQ(dumpable_set, 2);
  EXPECT_EQ(current->pdeath_signal, 0);
  current->mm = nullptr;
}

TEST_F(Cred, CommitMovesTheProcessCountToTheNewUser) {
  user_struct *u = alloc_uid(1000);
  ASSERT_NE(u, nullptr);
  change([u](cred *c) {
    free_uid(c->user);
    c->user = u;
  });
  EXPECT_EQ(atomic_read(&u->processes), 1);
  EXPECT_EQ(atomic_read(&root_user.processes), root_processes_ - 1);
  change([](cred *c) {
    free_uid(c->user);
    c->user = get_uid(&root_user);
  });
  EXPECT_EQ(atomic_read(&u->processes), 0);
}

TEST_F(Cred, CopyForAThreadSharesTheRecord) {
  task_struct child = test_task;
  const cred *c = current_cred();
  int usage = atomic_read(&c->usage);
  ASSERT_EQ(copy_creds(&child, CLONE_THREAD | CLONE_VM | CLONE_SIGHAND), 0);
  EXPECT_EQ(child.cred, c);
  EXPECT_EQ(child.real_cred, c);
  EXPECT_EQ(atomic_read(&c->usage), usage + 2);
  EXPECT_EQ(atomic_read(&root_user.processes), root_processes_ + 1);
  exit_creds(&child);
  atomic_dec(&root_user.processes);

  ASSERT_EQ(copy_creds(&child, 0), 0);
  EXPECT_NE(child.cred, c);
  EXPECT_EQ(child.cred, child.real_cred);
  EXPECT_EQ(atomic_read(&child.cred->usage), 2);
  exit_creds(&child);
  atomic_dec(&root_user.processes);

  child = test_task;
  EXPECT_EQ(copy_creds(&child, CLONE_NEWUSER), -EINVAL);
  EXPECT_EQ(child.cred, c) << "the child keeps the parent's pointers";
  host::kmem_cache_fail_nth(1);
  EXPECT_EQ(copy_creds(&child, 0), -ENOMEM);
  host::kmem_cache_fail_nth(0);
}

TEST_F(Cred, OverrideThenRevertRestoresTheSubjectiveRecord) {
  const cred *real = current->real_cred;
  cred *temp = prepare_creds();
  ASSERT_NE(temp, nullptr);
  temp->fsuid = 33;
  temp->non_rcu = 1;
  const cred *saved = override_creds(temp);
  EXPECT_EQ(saved, real);
  EXPECT_EQ(current_fsuid(), 33u);
  EXPECT_EQ(current->real_cred, real);
  revert_creds(saved);
  EXPECT_EQ(current_cred(), real);
  put_cred(temp);
  EXPECT_EQ(host::rcu_pending(), 0u) << "a record only used to override is freed at once";
}

TEST_F(Cred, TaskCredAndKernelCredTakeReferences) {
  const cred *c = get_task_cred(current);
  EXPECT_EQ(c, current->real_cred);
  EXPECT_EQ(atomic_read(&c->usage), init_usage_ + 1);
  put_cred(c);
  cred *k = prepare_kernel_cred(nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(cap_equal(k->cap_effective, CAP_FULL_SET));
  EXPECT_EQ(atomic_read(&k->usage), 1);
  abort_creds(k);
}

// ---- Per-user records ---------------------------------------------------------------

TEST_F(Cred, UserRecordsAreSharedPerUid) {
  EXPECT_EQ(find_user(4242), nullptr);
  user_struct *a = alloc_uid(4242);
  user_struct *b = alloc_uid(4242);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(atomic_read(&a->count), 2);
  EXPECT_EQ(find_user(4242), a);
  // 4242 and 4242 + 128 + 1 share a bucket.
  user_struct *c = alloc_uid(4242 + 129);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, a);
  free_uid(c);
  free_uid(a);
  free_uid(a);
  free_uid(b);
  EXPECT_EQ(find_user(4242), nullptr);
  free_uid(nullptr);
  EXPECT_EQ(find_user(0), &root_user);
  free_uid(&root_user);
}

// ---- Groups ---------------------------------------------------------------------

TEST_F(Cred, SetgroupsSortsAndGetgroupsReports) {
  const u32 list[] = {30, 10, 20};
  ASSERT_EQ(sys_setgroups(3, list), 0);
  u32 out[4] = {};
  EXPECT_EQ(sys_getgroups(0, nullptr), 3);
  EXPECT_EQ(sys_getgroups(2, out), -EINVAL);
  EXPECT_EQ(sys_getgroups(-1, out), -EINVAL);
  EXPECT_EQ(sys_getgroups(4, out), 3);
  EXPECT_EQ(out[0], 10u);
  EXPECT_EQ(out[1], 20u);
  EXPECT_EQ(out[2], 30u);
  EXPECT_TRUE(in_group_p(20));
  EXPECT_TRUE(in_group_p(0)) << "the fsgid counts";
  EXPECT_FALSE(in_group_p(25));
  change([](cred *c) { c->fsgid = 7; });
  EXPECT_FALSE(in_group_p(0));
  EXPECT_TRUE(in_egroup_p(0));
  EXPECT_TRUE(in_egroup_p(30));
}

TEST_F(Cred, SetgroupsRejectsBadInput) {
  std::vector<u32> many(65537, 5);
  EXPECT_EQ(sys_setgroups(65537, many.data()), -EINVAL);
  EXPECT_EQ(sys_setgroups(-1, many.data()), -EINVAL);
  EXPECT_EQ(sys_setgroups(65536, many.data()), 0);
  EXPECT_EQ(sys_getgroups(0, nullptr), 65536);

  const u32 bad[] = {1, 0xffffffff};
  EXPECT_EQ(sys_setgroups(2, bad), -EINVAL);
  const u32 good[] = {1, 2};
  host::user_fault_from(&good[1]);
  EXPECT_EQ(sys_setgroups(2, good), -EFAULT);
  host::user_fault_from(nullptr);
  EXPECT_EQ(sys_getgroups(0, nullptr), 65536) << "a refused list leaves the old one";

  become_user(1000);
  EXPECT_EQ(sys_setgroups(2, good), -EPERM);
}

TEST_F(Cred, GroupSearchOnEdges) {
  group_info *gi = groups_alloc(5);
  ASSERT_NE(gi, nullptr);
  const kgid_t gids[] = {0xfffffffe, 3, 0, 0x80000000, 7};
  for (int i = 0; i < 5; i++)
    gi->gid[i] = gids[i];
  groups_sort(gi);
  EXPECT_EQ(gi->gid[0], 0u);
  EXPECT_EQ(gi->gid[4], 0xfffffffeu) << "sorted as unsigned numbers";
  for (kgid_t g : gids)
    EXPECT_TRUE(groups_search(gi, g)) << g;
  for (kgid_t g : {1u, 8u, 0x7fffffffu, 0xffffffffu})
    EXPECT_FALSE(groups_search(gi, g)) << g;
  EXPECT_FALSE(groups_search(nullptr, 0));
  put_group_info(gi);
}

// ---- Capability checks and capget/capset --------------------------------------------

TEST_F(Cred, CapableMarksUseOfPrivilege) {
  EXPECT_TRUE(capable(CAP_SYS_ADMIN));
  EXPECT_TRUE(current->flags & PF_SUPERPRIV);
  current->flags = 0;
  change([](cred *c) { cap_lower(c->cap_effective, CAP_NET_RAW); });
  EXPECT_FALSE(capable(CAP_NET_RAW));
  EXPECT_FALSE(current->flags & PF_SUPERPRIV);
  EXPECT_TRUE(has_capability(current, CAP_NET_ADMIN));
  EXPECT_FALSE(current->flags & PF_SUPERPRIV) << "checks of a task's objective record leave the mark alone";
  EXPECT_FALSE(has_capability_noaudit(current, CAP_NET_RAW));
  EXPECT_TRUE(ptracer_capable(current, &init_user_ns)) << "no tracer";
}

// The header lies below the records, so a fault set at the records leaves
// the header readable.
struct cap_io {
  user_cap_header hdr;
  user_cap_data data[2];
};

TEST_F(Cred, CapgetVersionsAndRecords) {
  cap_io io = {};
  EXPECT_EQ(sys_capget(&io.hdr, nullptr), 0);
  EXPECT_EQ(io.hdr.version, CAPABILITY_VERSION_3);
  io.hdr = {0, 0};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), -EINVAL);

  memset(io.data, 0xaa, sizeof(io.data));
  io.hdr = {CAPABILITY_VERSION_1, 0};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), 0);
  EXPECT_EQ(io.data[0].effective, 0xffffffffu);
  EXPECT_EQ(io.data[0].inheritable, 0u);
  EXPECT_EQ(io.data[1].effective, 0xaaaaaaaau) << "version 1 passes one record";

  io.hdr = {CAPABILITY_VERSION_3, 0};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), 0);
  EXPECT_EQ(io.data[1].permitted, CAP_LAST_U32_VALID_MASK);
  io.hdr = {CAPABILITY_VERSION_3, -1};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), -EINVAL);
  io.hdr = {CAPABILITY_VERSION_3, 999};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), -ESRCH);
  io.hdr = {CAPABILITY_VERSION_3, 0};
  host::user_fault_from(&io.data[1]);
  EXPECT_EQ(sys_capget(&io.hdr, io.data), -EFAULT);
}

TEST_F(Cred, CapsetChecksAndMasks) {
  cap_io io = {};
  user_cap_data *data = io.data;
  // Another process: refused before the data is read (here it faults).
  io.hdr = {CAPABILITY_VERSION_3, 12};
  host::user_fault_from(data);
  EXPECT_EQ(sys_capset(&io.hdr, data), -EPERM);
  host::user_fault_from(nullptr);

  io.hdr = {CAPABILITY_VERSION_3, 0};
  data[0] = {.effective = 0xff, .permitted = 0xffffffff, .inheritable = 0};
  data[1] = {.effective = 0, .permitted = 0xffffffff, .inheritable = 0};
  ASSERT_EQ(sys_capset(&io.hdr, data), 0);
  EXPECT_EQ(current_cred()->cap_effective.cap[0], 0xffu);
  EXPECT_EQ(current_cred()->cap_permitted.cap[1], CAP_LAST_U32_VALID_MASK) << "bits above 37 dropped";

  // Effective beyond permitted, and permitted growing, are refused.
  data[0] = {.effective = 0x3, .permitted = 0x1, .inheritable = 0};
  data[1] = {};
  EXPECT_EQ(sys_capset(&io.hdr, data), -EPERM);
  data[0] = {.effective = 0x1, .permitted = 0x1, .inheritable = 0};
  ASSERT_EQ(sys_capset(&io.hdr, data), 0);
  data[0] = {.effective = 0x1, .permitted = 0x3, .inheritable = 0};
  EXPECT_EQ(sys_capset(&io.hdr, data), -EPERM);
  // Without CAP_SETPCAP inheritable stays within inheritable and permitted.
  data[0] = {.effective = 0, .permitted = 0x1, .inheritable = 0x2};
  EXPECT_EQ(sys_capset(&io.hdr, data), -EPERM);
  data[0] = {.effective = 0, .permitted = 0x1, .inheritable = 0x1};
  EXPECT_EQ(sys_capset(&io.hdr, data), 0);
}

// ---- Capability rules -----------------------------------------------------------

TEST_F(Cred, CapsetAmbientFollowsPermittedAndInheritable) {
  change([](cred *c) {
    c->cap_inheritable = c->cap_permitted;
    cap_raise(c->cap_ambient, CAP_NET_RAW);
    cap_raise(c->cap_ambient, CAP_KILL);
  });
  cred *c = prepare_creds();
  ASSERT_NE(c, nullptr);
  kernel_cap perm = current_cred()->cap_permitted;
  kernel_cap inh = current_cred()->cap_permitted;
  cap_lower(inh, CAP_KILL);
  kernel_cap eff = CAP_EMPTY_SET;
  EXPECT_EQ(cap_capset(c, current_cred(), &eff, &inh, &perm), 0);
  EXPECT_TRUE(cap_raised(c->cap_ambient, CAP_NET_RAW));
  EXPECT_FALSE(cap_raised(c->cap_ambient, CAP_KILL));
  abort_creds(c);
}

struct setuid_case {
  const char *what;
  int kind;
  kuid_t uid, euid, suid, fsuid;  // the new ids (old: all 0)
  unsigned securebits;
  bool permitted_kept, effective_kept, ambient_kept;
};

TEST_F(Cred, FixSetuidTable) {
  const setuid_case cases[] = {
      {"setresuid to 1000", SETID_RES, 1000, 1000, 1000, 1000, 0, false, false, false},
      {"keep-caps", SETID_RES, 1000, 1000, 1000, 1000, 1u << SECURE_KEEP_CAPS, true, false, false},
      {"saved uid stays 0", SETID_RES, 1000, 1000, 0, 1000, 0, true, false, true},
      {"no fix-up", SETID_RES, 1000, 1000, 1000, 1000, 1u << SECURE_NO_SETUID_FIXUP, true, true, true},
      {"real uid only", SETID_RE, 1000, 0, 0, 0, 0, true, true, true},
  };
  for (const auto &k : cases) {
    cred *old = prepare_creds();
    cred *n = prepare_creds();
    ASSERT_TRUE(old && n);
    old->securebits = n->securebits = k.securebits;
    old->cap_inheritable = n->cap_inheritable = CAP_FULL_SET;
    cap_raise(old->cap_ambient, CAP_NET_RAW);
    n->cap_ambient = old->cap_ambient;
    n->uid = k.uid;
    n->euid = k.euid;
    n->suid = k.suid;
    n->fsuid = k.fsuid;
    EXPECT_EQ(cap_task_fix_setuid(n, old, k.kind), 0) << k.what;
    EXPECT_EQ(!cap_isclear(n->cap_permitted), k.permitted_kept) << k.what;
    EXPECT_EQ(!cap_isclear(n->cap_effective), k.effective_kept) << k.what;
    EXPECT_EQ(!cap_isclear(n->cap_ambient), k.ambient_kept) << k.what;
    abort_creds(n);
    abort_creds(old);
  }
  cred *n = prepare_creds();
  EXPECT_EQ(cap_task_fix_setuid(n, current_cred(), 3), -EINVAL);
  // The file-system group follows fsuid out of 0 and back.
  n->fsuid = 1000;
  ASSERT_EQ(cap_task_fix_setuid(n, current_cred(), SETID_FS), 0);
  EXPECT_FALSE(cap_raised(n->cap_effective, CAP_CHOWN));
  EXPECT_FALSE(cap_raised(n->cap_effective, CAP_MKNOD));
  EXPECT_TRUE(cap_raised(n->cap_effective, CAP_KILL));
  EXPECT_FALSE(cap_raised(n->cap_effective, 32));
  cred *back = prepare_creds();
  back->cap_effective.cap[0] = 0;
  back->fsuid = 0;
  ASSERT_EQ(cap_task_fix_setuid(back, n, SETID_FS), 0);
  EXPECT_EQ(back->cap_effective.cap[0], CAP_FS_SET.cap[0]);
  abort_creds(back);
  abort_creds(n);
}

TEST_F(Cred, PrctlCapabilityOptions) {
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0), 1);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, 38, 0, 0, 0), -EINVAL);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_SYS_BOOT, 0, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EINVAL);

  EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 1u << 8, 0, 0, 0), -EPERM);
  EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 0x30, 0, 0, 0), 0) << "keep-caps and its lock";
  EXPECT_EQ(cap_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 0x30);
  EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
  EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM) << "locked";
  EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 0x10, 0, 0, 0), -EPERM) << "a lock is never released";
  EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);

  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0), -EPERM)
      << "not inheritable";
  change([](cred *c) { cap_raise(c->cap_inheritable, CAP_NET_RAW); });
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0), 1);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 38, 0, 0), -EINVAL);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, 9, CAP_NET_RAW, 0, 0), -EINVAL);
  EXPECT_EQ(cap_task_prctl(1, 0, 0, 0, 0), -ENOSYS);

  become_user(1000);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EPERM) << "the capability is checked first";
}

TEST_F(Cred, MmapMinAddrAndReserve) {
  EXPECT_EQ(cap_mmap_addr(0), 0);
  EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 1);
  become_user(1000);
  EXPECT_EQ(cap_mmap_addr(0), -EPERM);
  EXPECT_EQ(cap_mmap_addr(4096), 0);
  EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 0);
  EXPECT_EQ(cap_settime(), -EPERM);
}

// Writing the setting needs CAP_SYS_RAWIO; the compared copy follows it.
TEST_F(Cred, MmapMinAddrSetting) {
  sysctl_table entry = {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long),
                        .mode = 0644, .child = nullptr, .proc_handler = mmap_min_addr_handler, .poll = nullptr,
                        .extra1 = nullptr, .extra2 = nullptr};
  unsigned long value = 0;
  size_t len = sizeof(value);
  loff_t pos = 0;
  ASSERT_EQ(mmap_min_addr_handler(&entry, 1, &value, &len, &pos), 0);
  EXPECT_EQ(mmap_min_addr, 0u);
  become_user(1000);
  EXPECT_EQ(cap_mmap_addr(0), 0) << "nothing lies below 0";
  value = 65536;
  EXPECT_EQ(mmap_min_addr_handler(&entry, 1, &value, &len, &pos), -EPERM);
  EXPECT_EQ(dac_mmap_min_addr, 0u);
  EXPECT_EQ(mmap_min_addr_handler(&entry, 0, &value, &len, &pos), 0) << "anyone may read it";
  dac_mmap_min_addr = 4096;
  init_mmap_min_addr();
  EXPECT_EQ(mmap_min_addr, 4096u);
}

// ---- Namespace proxy and counts -------------------------------------------------

TEST_F(Cred, CopyNamespaces) {
  task_struct child = test_task;
  ASSERT_EQ(copy_namespaces(CLONE_FS | CLONE_FILES, &child), 0);
  EXPECT_EQ(child.nsproxy, &init_nsproxy);
  EXPECT_EQ(init_nsproxy.count, 2);
  exit_task_namespaces(&child);
  EXPECT_EQ(init_nsproxy.count, 1);
  EXPECT_EQ(child.nsproxy, nullptr);

  child.nsproxy = &init_nsproxy;
  EXPECT_EQ(copy_namespaces(CLONE_NEWUTS, &child), -EINVAL);
  EXPECT_EQ(copy_namespaces(CLONE_NEWIPC | CLONE_SYSVSEM, &child), -EINVAL);
  EXPECT_EQ(test_mnt_ns.count, 1) << "a refused proxy releases its mount namespace";
  ASSERT_EQ(copy_namespaces(CLONE_NEWCGROUP, &child), 0);
  EXPECT_NE(child.nsproxy, &init_nsproxy);
  EXPECT_EQ(child.nsproxy->mnt_ns, &test_mnt_ns);
  EXPECT_EQ(test_mnt_ns.count, 2);
  exit_task_namespaces(&child);
  EXPECT_EQ(test_mnt_ns.count, 1);

  nsproxy *fresh = nullptr;
  EXPECT_EQ(unshare_nsproxy_namespaces(CLONE_FILES, &fresh, nullptr, nullptr), 0);
  EXPECT_EQ(fresh, nullptr);
  become_user(1000);
  child.cred = current_cred();
  child.nsproxy = &init_nsproxy;
  EXPECT_EQ(copy_namespaces(CLONE_NEWUTS, &child), -EPERM) << "the capability is checked first";
  EXPECT_EQ(unshare_nsproxy_namespaces(CLONE_NEWNS, &fresh, nullptr, nullptr), -EPERM);
}

TEST_F(Cred, NamespaceCountsStopAtTheLimit) {
  ucounts *a = inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES);
  ucounts *b = inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ucount[UCOUNT_MNT_NAMESPACES], 2);
  EXPECT_EQ(inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES), nullptr);
  EXPECT_EQ(a->count, 2) << "a refused charge drops its reference";
  ucounts *other = inc_ucount(&init_user_ns, 1001, UCOUNT_MNT_NAMESPACES);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, a) << "the limit is per user";
  dec_ucount(other, UCOUNT_MNT_NAMESPACES);
  dec_ucount(a, UCOUNT_MNT_NAMESPACES);
  dec_ucount(b, UCOUNT_MNT_NAMESPACES);
  init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = 0;
  EXPECT_EQ(inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES), nullptr);
}

}  // namespace

}  // namespace zavik
