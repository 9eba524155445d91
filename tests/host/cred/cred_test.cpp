// Credentials, per-user records, groups, the capability checks and rules,
// the namespace proxy and the namespace counts, on the host: the real code
// acting for one task record of the test's own.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/kservices.h>
#include <host/services.h>
#include <host/uaccess.h>
#include <zavik/binfmts.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/dumpable.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs_struct.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/nsproxy.h>
#include <zavik/sched/signal.h>
#include <zavik/security.h>
#include <zavik/slab.h>
#include <zavik/sysctl.h>
#include <zavik/user_namespace.h>
#include <zavik/xattr.h>

#include <string.h>

#include <vector>

namespace zavik {

namespace {
// The one task that the tested code sees as current. It lives outside the fixture, so SetUp
// rebuilds it for each test.
task_struct test_task;
signal_struct test_signal;
sighand_struct test_sighand;
// The one file's "security.capability": absent, a value, or a read error.
struct {
  bool present;
  int error;
  std::vector<u8> value;
  int removed;
} caps_attr;
// Stands in for the task's stack area, with the alignment that a record at its start needs.
alignas(8) char test_thread_info[256];
// A marker that is merely non-null, with no memory behind it; the set_dumpable below ignores its
// pointer.
mm_struct *const fake_mm = reinterpret_cast<mm_struct *>(0x1000);
// -1 means that no dump mode was set since SetUp.
int dumpable_set = -1;
mnt_namespace test_mnt_ns = {};
}  // namespace

task_struct *get_current() { return &test_task; }

// The address-space and mount-namespace services the credential and proxy
// code calls, recorded.
int suid_dumpable = 2;
// Records the mode in place of storing it, so a test can tell "set to 2" from "never called".
void set_dumpable(mm_struct *, int value) { dumpable_set = value; }
// Returns the same namespace with one more reference, whatever the flags, so count shows whether
// the proxy code pairs its copies with releases.
mnt_namespace *copy_mnt_ns(unsigned long, mnt_namespace *ns, user_namespace *, fs_struct *) {
  ns->count++;
  return ns;
}
void put_mnt_ns(mnt_namespace *ns) { ns->count--; }
// No namespace files here: setns finds no descriptor.
file *proc_ns_fget(int) { return ERR_PTR<file>(-EBADF); }
ns_common *get_proc_ns(const inode *) { return nullptr; }
// No process number resolves, which is how capget is brought to -ESRCH for a number other than the
// caller's.
task_struct *find_task_by_vpid(int) { return nullptr; }
// Attribute reads and removals of the file system under test.
ssize_t __vfs_getxattr(dentry *, inode *, const char *name, void *value, size_t size) {
  EXPECT_STREQ(name, "security.capability");
  // The error comes before the presence check, so a case can model a failing file system without
  // supplying a value.
  if (caps_attr.error)
    return caps_attr.error;
  if (!caps_attr.present)
    return -ENODATA;
  // Size 0 asks for the length and copies nothing.
  if (!size)
    return static_cast<ssize_t>(caps_attr.value.size());
  // A short buffer is an error, never a truncated copy. A 28-byte value meets this when the
  // reader's buffer holds at most the 24 bytes of revision 3.
  if (size < caps_attr.value.size())
    return -ERANGE;
  memcpy(value, caps_attr.value.data(), caps_attr.value.size());
  return static_cast<ssize_t>(caps_attr.value.size());
}
int __vfs_removexattr(dentry *, const char *) {
  // Counts attempts, including the ones that fail below.
  caps_attr.removed++;
  if (caps_attr.error)
    return caps_attr.error;
  if (!caps_attr.present)
    return -ENODATA;
  caps_attr.present = false;
  return 0;
}
// Only counts down: the dentries are locals or members of a test and must not be freed. The
// attribute read test compares the count with 0 to find an unbalanced reference.
void dput(dentry *d) { d->d_lockref.count--; }
// The test task has no file-system context, descriptor table or System V
// state, so unshare never copies or detaches one.
fs_struct *copy_fs_struct(fs_struct *) {
  // Being called at all is the failure; the null result merely lets the caller finish.
  ADD_FAILURE() << "no context to copy";
  return nullptr;
}
void free_fs_struct(fs_struct *) { ADD_FAILURE() << "no context to free"; }
files_struct *dup_fd(files_struct *, int *errorp) {
  ADD_FAILURE() << "no table to copy";
  *errorp = -ENOMEM;
  return nullptr;
}
void put_files_struct(files_struct *) { ADD_FAILURE() << "no table to drop"; }
// Shared by both System V exits, so a test sets it to 0 first and reads the sum.
int sysv_detached;
void exit_sem(task_struct *) { sysv_detached++; }
void exit_shm(task_struct *) { sysv_detached++; }

// The generic unsigned-long handler behind "mmap_min_addr": a write stores
// the value the test left in the buffer.
int proc_doulongvec_minmax(sysctl_table *table, int write, void __user *buffer, size_t *, loff_t *) {
  // Limits, length and position are ignored, as the test checks the wrapper around this handler
  // and not the number parsing.
  if (write)
    *static_cast<unsigned long *>(table->data) = *static_cast<unsigned long *>(buffer);
  return 0;
}

namespace {

class Cred : public ::testing::Test {
 protected:
  // Runs once per suite, and again for CredExec, which inherits it. The caches must exist before
  // SetUp looks them up by name.
  static void SetUpTestSuite() {
    cred_init();
    uid_cache_init();
    nsproxy_cache_init();
  }
  void SetUp() override {
    test_task = {};
    test_task.stack = test_thread_info;
    // The task holds two references to its record, one for cred and one for real_cred. This line
    // takes the first and the next line the second; exit_creds in TearDown gives both back.
    test_task.real_cred = test_task.cred = get_cred(&init_cred);
    get_cred(&init_cred);
    // The pointer is set without taking a reference. A test whose code releases the task's proxy
    // raises init_nsproxy.count first.
    test_task.nsproxy = &init_nsproxy;
    test_signal = {};
    test_signal.nr_threads = 1;
    test_task.signal = &test_signal;
    atomic_set(&test_sighand.count, 1);
    test_task.sighand = &test_sighand;
    caps_attr.present = false;
    caps_attr.error = 0;
    caps_attr.value.clear();
    caps_attr.removed = 0;
    // A low limit, so that the third mount namespace of a user is already refused.
    init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = 2;
    init_nsproxy.mnt_ns = &test_mnt_ns;
    test_mnt_ns.count = 1;
    dumpable_set = -1;
    // The baselines are read last, after the references taken above, and TearDown compares against
    // them.
    live_ = live_objects();
    root_count_ = atomic_read(&root_user.count);
    root_processes_ = atomic_read(&root_user.processes);
    init_usage_ = atomic_read(&init_cred.usage);
  }
  void TearDown() override {
    // Order matters: dropping the task's references may queue records for freeing, and the grace
    // period then frees them. Counting before that would report them as leaked.
    exit_creds(&test_task);
    host::rcu_grace_period();
    host::user_fault_from(nullptr);
    // Two less than the baseline, because the baseline was read after SetUp had taken the task's
    // two references. This also holds when a test replaced the record, since the commit gave them
    // back earlier.
    EXPECT_EQ(atomic_read(&init_cred.usage), init_usage_ - 2);
    EXPECT_EQ(atomic_read(&root_user.count), root_count_);
    EXPECT_EQ(atomic_read(&root_user.processes), root_processes_);
    EXPECT_EQ(live_objects(), live_) << "every record was freed";
  }
  // Adds general allocations to the objects of the three caches, so a leak of any of these kinds
  // makes the sum differ.
  static long live_objects() {
    return host::kmalloc_live() + host::kmem_cache_live(host::kmem_cache_by_name("cred_jar")) +
           host::kmem_cache_live(host::kmem_cache_by_name("uid_cache")) +
           host::kmem_cache_live(host::kmem_cache_by_name("nsproxy"));
  }
  // Commits a change of the current credentials.
  template <typename Edit>
  void change(Edit edit) {
    // prepare_creds returns a private copy that edit may change freely. commit_creds takes over
    // its reference, so nothing is released here.
    cred *c = prepare_creds();
    ASSERT_NE(c, nullptr);
    edit(c);
    EXPECT_EQ(commit_creds(c), 0);
  }
  // Edits the record directly, so the set-user-ID capability rules do not run. Inheritable,
  // ambient and bounding sets, the group ids and the user_struct stay as they were, which later
  // steps in several tests build on.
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
  // The copy holds its own reference to the user record. It is returned when the copy is freed,
  // which happens after the grace period and not in abort_creds.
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
  // One reference for each of the task's two pointers.
  EXPECT_EQ(atomic_read(&first->usage), 2);
  EXPECT_EQ(current_uid(), 5u);
  change([](cred *c) { c->gid = 6; });
  // Two commits leave one record waiting: the first replaced init_cred, which has other references
  // and lives on, the second replaced the record made here.
  EXPECT_EQ(host::rcu_pending(), 1u) << "the replaced record waits for readers";
  EXPECT_EQ(host::rcu_grace_period(), 1u);
}

// Lowering the euid resets the dump mode and the parent-death signal; a
// change of the real uid alone does neither.
TEST_F(Cred, IdentityChangeResetsDumpModeAndDeathSignal) {
  // There must be an address space for the dump mode to be changed on.
  current->mm = fake_mm;
  current->pdeath_signal = 9;
  change([](cred *c) { c->uid = 1000; });
  EXPECT_EQ(dumpable_set, -1);
  EXPECT_EQ(current->pdeath_signal, 9);
  change([](cred *c) { c->euid = 1000; });
  // The value is suid_dumpable, defined as 2 above.
  EXPECT_EQ(dumpable_set, 2);
  EXPECT_EQ(current->pdeath_signal, 0);
  // TearDown runs exit_creds on this task, so the marker address is taken away first.
  current->mm = nullptr;
}

TEST_F(Cred, CommitMovesTheProcessCountToTheNewUser) {
  // The reference from alloc_uid moves into the new record below, and the reference that the copy
  // held to the old user is dropped there.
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
  // u can still be read: the replaced record holds its reference until the grace period in
  // TearDown.
  EXPECT_EQ(atomic_read(&u->processes), 0);
}

TEST_F(Cred, CopyForAThreadSharesTheRecord) {
  // A plain copy of the task shares the pointers without owning references; copy_creds has to take
  // them.
  task_struct child = test_task;
  const cred *c = current_cred();
  int usage = atomic_read(&c->usage);
  ASSERT_EQ(copy_creds(&child, CLONE_THREAD | CLONE_VM | CLONE_SIGHAND), 0);
  EXPECT_EQ(child.cred, c);
  EXPECT_EQ(child.real_cred, c);
  // One reference for each of the child's two pointers.
  EXPECT_EQ(atomic_read(&c->usage), usage + 2);
  EXPECT_EQ(atomic_read(&root_user.processes), root_processes_ + 1);
  exit_creds(&child);
  // exit_creds leaves the process count alone, so the test takes back what copy_creds added.
  atomic_dec(&root_user.processes);

  // Without CLONE_THREAD the child gets a record of its own, used by both its pointers.
  ASSERT_EQ(copy_creds(&child, 0), 0);
  EXPECT_NE(child.cred, c);
  EXPECT_EQ(child.cred, child.real_cred);
  EXPECT_EQ(atomic_read(&child.cred->usage), 2);
  exit_creds(&child);
  atomic_dec(&root_user.processes);

  // exit_creds has released the child's record, so the pointers are copied from the parent again
  // before the refused calls.
  child = test_task;
  EXPECT_EQ(copy_creds(&child, CLONE_NEWUSER), -EINVAL);
  EXPECT_EQ(child.cred, c) << "the child keeps the parent's pointers";
  // The first cache allocation fails, and 0 turns the injection off. The reference checks in
  // TearDown show that the failed copy kept nothing.
  host::kmem_cache_fail_nth(1);
  EXPECT_EQ(copy_creds(&child, 0), -ENOMEM);
  host::kmem_cache_fail_nth(0);
}

TEST_F(Cred, OverrideThenRevertRestoresTheSubjectiveRecord) {
  const cred *real = current->real_cred;
  cred *temp = prepare_creds();
  ASSERT_NE(temp, nullptr);
  temp->fsuid = 33;
  // Marks a record that no other reader can find through RCU, which allows the immediate free
  // checked at the end.
  temp->non_rcu = 1;
  // Swaps the subjective pointer alone and returns the old one; real_cred, by which others judge
  // the task, stays. The same pointer has to go back through revert_creds.
  const cred *saved = override_creds(temp);
  EXPECT_EQ(saved, real);
  EXPECT_EQ(current_fsuid(), 33u);
  EXPECT_EQ(current->real_cred, real);
  revert_creds(saved);
  EXPECT_EQ(current_cred(), real);
  // Reverting gives up only the override's reference; this one came from prepare_creds.
  put_cred(temp);
  EXPECT_EQ(host::rcu_pending(), 0u) << "a record only used to override is freed at once";
}

TEST_F(Cred, TaskCredAndKernelCredTakeReferences) {
  const cred *c = get_task_cred(current);
  EXPECT_EQ(c, current->real_cred);
  // The test task still runs on init_cred here, so the extra reference shows on that record.
  EXPECT_EQ(atomic_read(&c->usage), init_usage_ + 1);
  put_cred(c);
  // Null asks for the kernel's own credentials as the template, hence the full capability set.
  cred *k = prepare_kernel_cred(nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(cap_equal(k->cap_effective, CAP_FULL_SET));
  EXPECT_EQ(atomic_read(&k->usage), 1);
  abort_creds(k);

  // A blank record holds no capability, and a check over it says so.
  cred *b = cred_alloc_blank();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cap_capable(b, &init_user_ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT), -EPERM);
  abort_creds(b);
}

// ---- Per-user records ---------------------------------------------------------------

TEST_F(Cred, UserRecordsAreSharedPerUid) {
  EXPECT_EQ(find_user(4242), nullptr);
  user_struct *a = alloc_uid(4242);
  user_struct *b = alloc_uid(4242);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(atomic_read(&a->count), 2);
  // A successful lookup takes a reference as well, which makes three for this user: two from
  // alloc_uid and one from here. The three releases below match them.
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
  // Null is accepted and ignored.
  free_uid(nullptr);
  EXPECT_EQ(find_user(0), &root_user);
  // Returns the reference that the lookup on the line above took; TearDown checks the count of
  // root_user.
  free_uid(&root_user);
}

// ---- Groups ---------------------------------------------------------------------

TEST_F(Cred, SetgroupsSortsAndGetgroupsReports) {
  const u32 list[] = {30, 10, 20};
  ASSERT_EQ(sys_setgroups(3, list), 0);
  u32 out[4] = {};
  // Size 0 asks for the number of groups and leaves the buffer unused, so null is allowed.
  EXPECT_EQ(sys_getgroups(0, nullptr), 3);
  // A buffer that is too small is refused outright and not partly filled.
  EXPECT_EQ(sys_getgroups(2, out), -EINVAL);
  EXPECT_EQ(sys_getgroups(-1, out), -EINVAL);
  EXPECT_EQ(sys_getgroups(4, out), 3);
  EXPECT_EQ(out[0], 10u);
  EXPECT_EQ(out[1], 20u);
  EXPECT_EQ(out[2], 30u);
  EXPECT_TRUE(in_group_p(20));
  EXPECT_TRUE(in_group_p(0)) << "the fsgid counts";
  EXPECT_FALSE(in_group_p(25));
  // The two checks part here: in_group_p compares the fsgid, now 7, and in_egroup_p the egid,
  // still 0. Both also search the list, as 30 shows.
  change([](cred *c) { c->fsgid = 7; });
  EXPECT_FALSE(in_group_p(0));
  EXPECT_TRUE(in_egroup_p(0));
  EXPECT_TRUE(in_egroup_p(30));
}

TEST_F(Cred, SetgroupsRejectsBadInput) {
  // One more than the limit of 65536. The largest permitted list is then set and serves as the old
  // list for the refused calls below.
  std::vector<u32> many(65537, 5);
  EXPECT_EQ(sys_setgroups(65537, many.data()), -EINVAL);
  EXPECT_EQ(sys_setgroups(-1, many.data()), -EINVAL);
  EXPECT_EQ(sys_setgroups(65536, many.data()), 0);
  EXPECT_EQ(sys_getgroups(0, nullptr), 65536);

  // 0xffffffff is the invalid group id and cannot be mapped, so the whole list is refused although
  // its first entry is valid.
  const u32 bad[] = {1, 0xffffffff};
  EXPECT_EQ(sys_setgroups(2, bad), -EINVAL);
  const u32 good[] = {1, 2};
  // The first entry can be read and the second faults, so the copy fails in the middle.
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
  // The values lie on both sides of the sign bit; a signed comparison would sort 0x80000000 before
  // 0 and break the binary search.
  const kgid_t gids[] = {0xfffffffe, 3, 0, 0x80000000, 7};
  for (int i = 0; i < 5; i++)
    gi->gid[i] = gids[i];
  groups_sort(gi);
  EXPECT_EQ(gi->gid[0], 0u);
  EXPECT_EQ(gi->gid[4], 0xfffffffeu) << "sorted as unsigned numbers";
  for (kgid_t g : gids)
    EXPECT_TRUE(groups_search(gi, g)) << g;
  // Gaps between entries, a neighbour of 0x80000000 and a value past the largest entry: a search
  // with wrong bounds would go astray on these.
  for (kgid_t g : {1u, 8u, 0x7fffffffu, 0xffffffffu})
    EXPECT_FALSE(groups_search(gi, g)) << g;
  // A missing list counts as empty.
  EXPECT_FALSE(groups_search(nullptr, 0));
  put_group_info(gi);
}

// ---- Capability checks and capget/capset --------------------------------------------

TEST_F(Cred, CapableMarksUseOfPrivilege) {
  // A successful check marks the task as having used privilege; a refused one, tested below, must
  // not.
  EXPECT_TRUE(capable(CAP_SYS_ADMIN));
  EXPECT_TRUE(current->flags & PF_SUPERPRIV);
  // Cleared so that the mark left by the first check cannot hide one set by the later checks.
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
  // With no data pointer an unknown version is a question: the call succeeds and writes the
  // preferred version to the header. With data the same header is an error.
  EXPECT_EQ(sys_capget(&io.hdr, nullptr), 0);
  EXPECT_EQ(io.hdr.version, CAPABILITY_VERSION_3);
  io.hdr = {0, 0};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), -EINVAL);

  // A pattern that tells untouched memory from a written zero.
  memset(io.data, 0xaa, sizeof(io.data));
  io.hdr = {CAPABILITY_VERSION_1, 0};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), 0);
  EXPECT_EQ(io.data[0].effective, 0xffffffffu);
  EXPECT_EQ(io.data[0].inheritable, 0u);
  EXPECT_EQ(io.data[1].effective, 0xaaaaaaaau) << "version 1 passes one record";

  io.hdr = {CAPABILITY_VERSION_3, 0};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), 0);
  // Capabilities 32 to 37 occupy the low bits of the second word, and nothing above them may be
  // reported.
  EXPECT_EQ(io.data[1].permitted, CAP_LAST_U32_VALID_MASK);
  io.hdr = {CAPABILITY_VERSION_3, -1};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), -EINVAL);
  io.hdr = {CAPABILITY_VERSION_3, 999};
  EXPECT_EQ(sys_capget(&io.hdr, io.data), -ESRCH);
  io.hdr = {CAPABILITY_VERSION_3, 0};
  // The first record and the header stay accessible, so this covers a copy that fails part of the
  // way.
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
  // 0xff covers capabilities 0 to 7 and leaves out CAP_SETPCAP, which is number 8. The inheritable
  // cases at the end depend on that loss.
  data[0] = {.effective = 0xff, .permitted = 0xffffffff, .inheritable = 0};
  data[1] = {.effective = 0, .permitted = 0xffffffff, .inheritable = 0};
  ASSERT_EQ(sys_capset(&io.hdr, data), 0);
  EXPECT_EQ(current_cred()->cap_effective.cap[0], 0xffu);
  EXPECT_EQ(current_cred()->cap_permitted.cap[1], CAP_LAST_U32_VALID_MASK) << "bits above 37 dropped";

  // Effective beyond permitted, and permitted growing, are refused.
  data[0] = {.effective = 0x3, .permitted = 0x1, .inheritable = 0};
  data[1] = {};
  EXPECT_EQ(sys_capset(&io.hdr, data), -EPERM);
  // Shrinking is allowed and takes effect, so the next attempt to get 0x2 back is measured against
  // a permitted set of 0x1.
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
    // Ambient capabilities must lie within both permitted and inheritable, so inheritable is
    // widened before two of them are raised.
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
  // CAP_KILL leaves the inheritable set and so has to leave the ambient set; CAP_NET_RAW is still
  // in both and stays. The rule is applied to a prepared record that is aborted, not committed.
  EXPECT_EQ(cap_capset(c, current_cred(), &eff, &inh, &perm), 0);
  EXPECT_TRUE(cap_raised(c->cap_ambient, CAP_NET_RAW));
  EXPECT_FALSE(cap_raised(c->cap_ambient, CAP_KILL));
  abort_creds(c);
}

// One change of user ids away from root, and which capability sets must still be non-empty
// afterwards.
struct setuid_case {
  const char *what;
  int kind;
  kuid_t uid, euid, suid, fsuid;  // the new ids (old: all 0)
  unsigned securebits;
  bool permitted_kept, effective_kept, ambient_kept;
};

TEST_F(Cred, FixSetuidTable) {
  // Permitted and ambient are lost when no real, effective or saved id is 0 any more, effective
  // already when the euid leaves 0. Keep-caps rescues the permitted set alone, and the no-fix-up
  // bit turns the rule off entirely.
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
    // The inheritable set is full so that the ambient capability raised next is a valid one in
    // both records.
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
  // 3 is not one of the kinds that the rule knows.
  EXPECT_EQ(cap_task_fix_setuid(n, current_cred(), 3), -EINVAL);
  // The file-system group follows fsuid out of 0 and back.
  n->fsuid = 1000;
  ASSERT_EQ(cap_task_fix_setuid(n, current_cred(), SETID_FS), 0);
  EXPECT_FALSE(cap_raised(n->cap_effective, CAP_CHOWN));
  EXPECT_FALSE(cap_raised(n->cap_effective, CAP_MKNOD));
  EXPECT_TRUE(cap_raised(n->cap_effective, CAP_KILL));
  // Capability 32 is in the second word, so this shows that the file-system set is removed from
  // both words.
  EXPECT_FALSE(cap_raised(n->cap_effective, 32));
  cred *back = prepare_creds();
  // Starting from an empty first word shows exactly what is raised. The old record has fsuid 1000
  // and permitted is full, so the file-system set returns in full and nothing else does.
  back->cap_effective.cap[0] = 0;
  back->fsuid = 0;
  ASSERT_EQ(cap_task_fix_setuid(back, n, SETID_FS), 0);
  EXPECT_EQ(back->cap_effective.cap[0], CAP_FS_SET.cap[0]);
  abort_creds(back);
  abort_creds(n);
}

TEST_F(Cred, PrctlCapabilityOptions) {
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0), 1);
  // 37 is the last capability, so 38 is out of range for reading as well as for dropping.
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, 38, 0, 0, 0), -EINVAL);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_SYS_BOOT, 0, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EINVAL);

  // Bit 8 lies outside the defined secure bits.
  EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 1u << 8, 0, 0, 0), -EPERM);
  // Bit 4 is keep-caps and bit 5 its lock: 0x10 | 0x20 = 0x30.
  EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 0x30, 0, 0, 0), 0) << "keep-caps and its lock";
  EXPECT_EQ(cap_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 0x30);
  EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
  EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM) << "locked";
  EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 0x10, 0, 0, 0), -EPERM) << "a lock is never released";
  // The value is checked before the lock, so 2 gives -EINVAL although the bit is locked.
  EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);

  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0), -EPERM)
      << "not inheritable";
  // Raising an ambient capability needs it in both the permitted and the inheritable set; root
  // already has the first.
  change([](cred *c) { cap_raise(c->cap_inheritable, CAP_NET_RAW); });
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0), 1);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 38, 0, 0), -EINVAL);
  // Clear-all takes no capability, so a non-zero argument is refused and the set stays as it is.
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_RAW, 0, 0), 0);
  EXPECT_EQ(cap_task_prctl(PR_CAP_AMBIENT, 9, CAP_NET_RAW, 0, 0), -EINVAL);
  // -ENOSYS means "not one of ours", which lets the general prctl code handle the option.
  EXPECT_EQ(cap_task_prctl(1, 0, 0, 0, 0), -ENOSYS);

  become_user(1000);
  EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EPERM) << "the capability is checked first";
}

TEST_F(Cred, MmapMinAddrAndReserve) {
  EXPECT_EQ(cap_mmap_addr(0), 0);
  // 1 says that the caller may use the memory reserve for administrators, 0 that it may not;
  // neither is an error.
  EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 1);
  become_user(1000);
  EXPECT_EQ(cap_mmap_addr(0), -EPERM);
  // The limit is the lowest permitted address, so an address of 4096 passes with a limit of 4096.
  EXPECT_EQ(cap_mmap_addr(4096), 0);
  EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 0);
  EXPECT_EQ(cap_settime(), -EPERM);
}

// Writing the setting needs CAP_SYS_RAWIO; the compared copy follows it.
TEST_F(Cred, MmapMinAddrSetting) {
  // The handler stores to dac_mmap_min_addr through this entry, and the comparison in
  // cap_mmap_addr uses the separate mmap_min_addr, which has to be updated after the store.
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
  // The refusal comes before the store, so the value in the buffer does not reach the setting.
  EXPECT_EQ(mmap_min_addr_handler(&entry, 1, &value, &len, &pos), -EPERM);
  EXPECT_EQ(dac_mmap_min_addr, 0u);
  EXPECT_EQ(mmap_min_addr_handler(&entry, 0, &value, &len, &pos), 0) << "anyone may read it";
  // Besides checking the copy at start-up, this leaves a limit of 4096 behind.
  // MmapMinAddrAndReserve needs a limit between 1 and 4096, whichever test runs first.
  dac_mmap_min_addr = 4096;
  init_mmap_min_addr();
  EXPECT_EQ(mmap_min_addr, 4096u);
}

// ---- Namespace proxy and counts -------------------------------------------------

TEST_F(Cred, CopyNamespaces) {
  task_struct child = test_task;
  // Neither flag asks for a new namespace, so the child shares the proxy and just takes a
  // reference.
  ASSERT_EQ(copy_namespaces(CLONE_FS | CLONE_FILES, &child), 0);
  EXPECT_EQ(child.nsproxy, &init_nsproxy);
  EXPECT_EQ(init_nsproxy.count, 2);
  exit_task_namespaces(&child);
  EXPECT_EQ(init_nsproxy.count, 1);
  EXPECT_EQ(child.nsproxy, nullptr);

  // exit_task_namespaces cleared the pointer. It is set again without a reference, since a refused
  // copy leaves the proxy as it is and a successful one replaces it.
  child.nsproxy = &init_nsproxy;
  EXPECT_EQ(copy_namespaces(CLONE_NEWUTS, &child), -EINVAL);
  // A new IPC namespace contradicts sharing the semaphore undo state.
  EXPECT_EQ(copy_namespaces(CLONE_NEWIPC | CLONE_SYSVSEM, &child), -EINVAL);
  EXPECT_EQ(test_mnt_ns.count, 1) << "a refused proxy releases its mount namespace";
  // The cgroup flag yields a new proxy over the same namespaces, so the mount namespace gains a
  // second holder.
  ASSERT_EQ(copy_namespaces(CLONE_NEWCGROUP, &child), 0);
  EXPECT_NE(child.nsproxy, &init_nsproxy);
  EXPECT_EQ(child.nsproxy->mnt_ns, &test_mnt_ns);
  EXPECT_EQ(test_mnt_ns.count, 2);
  exit_task_namespaces(&child);
  EXPECT_EQ(test_mnt_ns.count, 1);

  nsproxy *fresh = nullptr;
  // With no namespace flag there is nothing to make, and the caller's null stays in place as the
  // sign for that.
  EXPECT_EQ(unshare_nsproxy_namespaces(CLONE_FILES, &fresh, nullptr, nullptr), 0);
  EXPECT_EQ(fresh, nullptr);
  become_user(1000);
  // Borrows the current record without a reference, so that the check on the child sees the
  // unprivileged user.
  child.cred = current_cred();
  child.nsproxy = &init_nsproxy;
  EXPECT_EQ(copy_namespaces(CLONE_NEWUTS, &child), -EPERM) << "the capability is checked first";
  EXPECT_EQ(unshare_nsproxy_namespaces(CLONE_NEWNS, &fresh, nullptr, nullptr), -EPERM);
}

TEST_F(Cred, NamespaceCountsStopAtTheLimit) {
  // Each successful charge returns the record with a reference, which the matching dec_ucount
  // gives back.
  ucounts *a = inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES);
  ucounts *b = inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ucount[UCOUNT_MNT_NAMESPACES], 2);
  // The limit of 2 comes from SetUp. Null means that the limit was reached, and the two earlier
  // charges are unaffected.
  EXPECT_EQ(inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES), nullptr);
  EXPECT_EQ(a->count, 2) << "a refused charge drops its reference";
  ucounts *other = inc_ucount(&init_user_ns, 1001, UCOUNT_MNT_NAMESPACES);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, a) << "the limit is per user";
  dec_ucount(other, UCOUNT_MNT_NAMESPACES);
  dec_ucount(a, UCOUNT_MNT_NAMESPACES);
  dec_ucount(b, UCOUNT_MNT_NAMESPACES);
  // With a limit of 0 even the first charge is refused, at a time when no record for the user
  // exists any more.
  init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = 0;
  EXPECT_EQ(inc_ucount(&init_user_ns, 1000, UCOUNT_MNT_NAMESPACES), nullptr);
}

// ---- Inode checks --------------------------------------------------------------

TEST_F(Cred, InodeOwnerChecksAndCreateAs) {
  inode ino = {};
  struct owner_case {
    u32 uid, gid;
    bool privileged;
  };
  // An owner without a valid mapping gives no privilege even to root; an ordinary uid such as 1000
  // is fine, because it is mapped in the initial namespace.
  const owner_case cases[] = {{0, 0, true}, {1000, 100, true}, {INVALID_UID, 0, false}, {0, INVALID_GID, false}};
  for (const auto &k : cases) {
    ino.i_uid = k.uid;
    ino.i_gid = k.gid;
    EXPECT_EQ(privileged_wrt_inode_uidgid(&init_user_ns, &ino), k.privileged) << k.uid << "/" << k.gid;
    EXPECT_EQ(capable_wrt_inode_uidgid(&ino, CAP_FOWNER), k.privileged) << k.uid << "/" << k.gid;
    cred *c = prepare_creds();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(set_create_files_as(c, &ino), k.privileged ? 0 : -EINVAL);
    // On success the file owner becomes the file-system id. On failure both ids keep the 0 copied
    // from the current record, also when just one of the two was invalid.
    EXPECT_EQ(c->fsuid, k.privileged ? k.uid : 0u);
    EXPECT_EQ(c->fsgid, k.privileged ? k.gid : 0u);
    abort_creds(c);
  }
  ino.i_uid = ino.i_gid = 0;
  EXPECT_TRUE(ptrace_has_cap(current_cred(), &init_user_ns, PTRACE_MODE_NOAUDIT));
  become_user(1000);
  EXPECT_FALSE(capable_wrt_inode_uidgid(&ino, CAP_FOWNER));
  EXPECT_FALSE(ptrace_has_cap(current_cred(), &init_user_ns, 0));
}

// A file answers for the credentials it was opened with, not the caller's.
TEST_F(Cred, FileCapableUsesTheOpenersCredentials) {
  file f = {};
  // The file owns a reference of its own, so the opener's record outlives the switch to uid 1000
  // and has to be put at the end.
  f.f_cred = get_cred(current_cred());
  become_user(1000);
  EXPECT_TRUE(file_ns_capable(&f, &init_user_ns, CAP_NET_ADMIN));
  EXPECT_FALSE(capable(CAP_NET_ADMIN));
  // A number outside 0 to CAP_LAST_CAP must give false, even for a fully privileged opener, and
  // not index past the set.
  EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, CAP_LAST_CAP + 1)) << "no such capability";
  EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, -1));
  put_cred(f.f_cred);
  f.f_cred = get_cred(current_cred());
  EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, CAP_NET_ADMIN));
  put_cred(f.f_cred);
}

// ---- File capabilities -----------------------------------------------------------

// A "security.capability" value: magic, then word pairs, then (revision 3)
// the root id, little-endian.
std::vector<u8> caps_value(u32 magic, std::vector<u32> words) {
  std::vector<u8> v;
  // The magic becomes word 0. Two more words make the 12 bytes of revision 1, four make the 20 of
  // revision 2 and five the 24 of revision 3.
  words.insert(words.begin(), magic);
  // The lowest byte goes first: 0x00002000 becomes 00 20 00 00. The shifts make this independent
  // of the host's byte order.
  for (u32 w : words)
    for (int i = 0; i < 4; i++)
      v.push_back(static_cast<u8>(w >> (8 * i)));
  return v;
}

// The capability has number 13, so the mask is 0x2000 and lies in the first word.
constexpr u32 NET_RAW = 1u << CAP_NET_RAW;

TEST_F(Cred, CapsFromDiskTable) {
  dentry d = {};
  inode ino = {};
  d.d_inode = &ino;
  struct disk_case {
    const char *what;
    bool present;
    int error;
    std::vector<u8> value;
    int result;
    u32 permitted0, permitted1, inheritable0;
  };
  // A missing attribute, a file system without attributes and a value meant for another root all
  // mean "no file capabilities" and share -ENODATA. A length that does not fit its revision is
  // -EINVAL, and a value over 24 bytes fails in the attribute read with -ERANGE.
  const disk_case cases[] = {
      {"none", false, 0, {}, -ENODATA, 0, 0, 0},
      {"no attribute support", false, -EOPNOTSUPP, {}, -ENODATA, 0, 0, 0},
      {"read error", false, -EIO, {}, -EIO, 0, 0, 0},
      {"revision 1", true, 0, caps_value(VFS_CAP_REVISION_1, {NET_RAW, 2}), 0, NET_RAW, 0, 2},
      {"revision 2, word 1 masked", true, 0, caps_value(VFS_CAP_REVISION_2 | 1, {NET_RAW, 0, 0xffffffff, 0}), 0,
       NET_RAW, 0x3f, 0},
      {"revision 3, root 0", true, 0, caps_value(VFS_CAP_REVISION_3, {NET_RAW, 0, 0, 0, 0}), 0, NET_RAW, 0, 0},
      {"revision 3, another root", true, 0, caps_value(VFS_CAP_REVISION_3, {NET_RAW, 0, 0, 0, 1000}), -ENODATA, 0,
       0, 0},
      {"revision 1 of revision 2's size", true, 0, caps_value(VFS_CAP_REVISION_1, {NET_RAW, 0, 0, 0}), -EINVAL, 0,
       0, 0},
      {"revision 2 of revision 1's size", true, 0, caps_value(VFS_CAP_REVISION_2, {NET_RAW, 0}), -EINVAL, 0, 0, 0},
      {"unknown revision", true, 0, caps_value(0x04000000, {NET_RAW, 0}), -EINVAL, 0, 0, 0},
      {"shorter than the magic", true, 0, {1, 0}, -EINVAL, 0, 0, 0},
      {"longer than any revision", true, 0, std::vector<u8>(28, 0), -ERANGE, 0, 0, 0},
  };
  for (const auto &k : cases) {
    caps_attr.present = k.present;
    caps_attr.error = k.error;
    caps_attr.value = k.value;
    cpu_vfs_cap_data caps;
    // The pattern would show through if a failing call left the result unset, since the failing
    // rows expect zeros.
    memset(&caps, 0xee, sizeof(caps));
    EXPECT_EQ(get_vfs_caps_from_disk(&d, &caps), k.result) << k.what;
    EXPECT_EQ(caps.permitted.cap[0], k.permitted0) << k.what;
    EXPECT_EQ(caps.permitted.cap[1], k.permitted1) << k.what;
    EXPECT_EQ(caps.inheritable.cap[0], k.inheritable0) << k.what;
  }
  d.d_inode = nullptr;
  cpu_vfs_cap_data caps;
  EXPECT_EQ(get_vfs_caps_from_disk(&d, &caps), -ENODATA) << "no inode";
}

// An exec of one program file on one mount.
class CredExec : public Cred {
 protected:
  // The base comes first because it resets the task and the attribute; the wiring of file, dentry
  // and inode then stays the same for the whole test.
  void SetUp() override {
    Cred::SetUp();
    d_.d_inode = &ino_;
    file_.f_path.dentry = &d_;
    file_.f_path.mnt = &mnt_;
    // A global switch that one test turns off, so it is set anew for each test.
    file_caps_enabled = 1;
  }
  void TearDown() override {
    // The request's record must go before the base class counts live objects, or it would be
    // reported as a leak.
    if (bprm_.cred)
      abort_creds(bprm_.cred);
    Cred::TearDown();
  }
  void give_caps(u32 magic, std::vector<u32> words) {
    caps_attr.present = true;
    caps_attr.value = caps_value(magic, std::move(words));
  }
  // Prepares the request as exec does and applies the rules; euid/egid are
  // what the set-ID bits of the file made them.
  int exec(kuid_t euid = INVALID_UID, int unsafe = 0) {
    // Lets a test call exec repeatedly: the record of the previous request is dropped first.
    // Nothing is committed, so each call starts from the same current credentials.
    if (bprm_.cred)
      abort_creds(bprm_.cred);
    bprm_ = {};
    bprm_.file = &file_;
    bprm_.filename = "prog";
    bprm_.unsafe = unsafe;
    bprm_.cred = prepare_creds();
    EXPECT_NE(bprm_.cred, nullptr);
    // INVALID_UID, the default, stands for a file without the set-user-ID bit.
    if (euid != INVALID_UID)
      bprm_.cred->euid = euid;
    return cap_bprm_set_creds(&bprm_);
  }
  // Valid after exec has run, and refers to the latest request.
  const cred &n() const { return *bprm_.cred; }

  inode ino_ = {};
  dentry d_ = {};
  vfsmount mnt_ = {};
  file file_ = {};
  binprm bprm_ = {};
};

TEST_F(CredExec, FileCapabilitiesForAnUnprivilegedUser) {
  become_user(1000);
  give_caps(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, {NET_RAW, 0, 0, 0});
  ASSERT_EQ(exec(), 0);
  // The user had no capabilities, so permitted holds what the file grants; the effective flag then
  // copies it to the effective set.
  EXPECT_EQ(n().cap_permitted.cap[0], NET_RAW);
  EXPECT_EQ(n().cap_effective.cap[0], NET_RAW);
  EXPECT_TRUE(cap_isclear(n().cap_ambient));
  EXPECT_TRUE(bprm_.cap_elevated);
  EXPECT_TRUE(bprm_.secureexec);
  EXPECT_EQ(bprm_.per_clear, PER_CLEAR_ON_SETID);

  // A revision-1 attribute is honoured too.
  give_caps(VFS_CAP_REVISION_1 | VFS_CAP_FLAGS_EFFECTIVE, {NET_RAW, 0});
  ASSERT_EQ(exec(), 0);
  EXPECT_EQ(n().cap_effective.cap[0], NET_RAW);

  // Ignored on a nosuid mount and without file capabilities enabled.
  give_caps(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, {NET_RAW, 0, 0, 0});
  // The attribute is still present; the mount flag alone makes the exec ignore it without failing.
  mnt_.mnt_flags = MNTF_NOSUID;
  ASSERT_EQ(exec(), 0);
  EXPECT_TRUE(cap_isclear(n().cap_permitted));
  EXPECT_FALSE(bprm_.cap_elevated);
  mnt_.mnt_flags = 0;
  file_caps_enabled = 0;
  ASSERT_EQ(exec(), 0);
  EXPECT_TRUE(cap_isclear(n().cap_permitted));
  file_caps_enabled = 1;

  // A bad attribute fails the exec.
  caps_attr.value = caps_value(VFS_CAP_REVISION_2, {NET_RAW});
  // One word after the magic makes 8 bytes, which does not match the 20 of revision 2.
  EXPECT_EQ(exec(), -EINVAL);
  caps_attr.error = -EIO;
  EXPECT_EQ(exec(), -EIO);
}

TEST_F(CredExec, BoundingSetLimitsFileCapabilities) {
  // The capability leaves the bounding set before the file offers it, so the file's permitted set
  // is cut down to nothing.
  change([](cred *c) { cap_lower(c->cap_bset, CAP_NET_RAW); });
  become_user(1000);
  give_caps(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, {NET_RAW, 0, 0, 0});
  EXPECT_EQ(exec(), -EPERM) << "the effective flag asks for what the bounding set withholds";
  give_caps(VFS_CAP_REVISION_2, {NET_RAW, 0, 0, 0});
  // Without the effective flag the program is taken to handle capabilities itself, so the loss is
  // silent and the exec succeeds.
  ASSERT_EQ(exec(), 0);
  EXPECT_TRUE(cap_isclear(n().cap_permitted));
  EXPECT_TRUE(cap_isclear(n().cap_effective));
}

TEST_F(CredExec, RootAndSetuidRoot) {
  // Root keeps the bounding set; keep-caps does not survive the exec.
  change([](cred *c) { c->securebits = 1u << SECURE_KEEP_CAPS; });
  ASSERT_EQ(exec(), 0);
  EXPECT_TRUE(cap_equal(n().cap_permitted, CAP_FULL_SET));
  EXPECT_TRUE(cap_equal(n().cap_effective, CAP_FULL_SET));
  EXPECT_EQ(n().securebits, 0u);
  EXPECT_FALSE(bprm_.cap_elevated) << "root running a plain program";

  // A set-user-ID-root program run by uid 1000.
  change([](cred *c) { cap_lower(c->cap_bset, CAP_SYS_BOOT); });
  // The bounding set keeps its gap through this change, and the inheritable set, raised next, is
  // what fills it again.
  become_user(1000);
  change([](cred *c) { cap_raise(c->cap_inheritable, CAP_SYS_BOOT); });
  ASSERT_EQ(exec(GLOBAL_ROOT_UID), 0);
  kernel_cap expect = CAP_FULL_SET;  // bounding ∪ inheritable
  EXPECT_TRUE(cap_equal(n().cap_permitted, expect));
  EXPECT_TRUE(cap_equal(n().cap_effective, n().cap_permitted));
  // The saved and file-system ids follow the effective id, which was 0 for this request.
  EXPECT_EQ(n().suid, 0u);
  EXPECT_EQ(n().fsuid, 0u);
  EXPECT_TRUE(bprm_.cap_elevated);

  // With file capabilities as well, only those count.
  give_caps(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, {NET_RAW, 0, 0, 0});
  // Here the effective id is 0 but the real one is 1000. The file's own capabilities then take
  // precedence over the full set that root would otherwise get.
  ASSERT_EQ(exec(GLOBAL_ROOT_UID), 0);
  EXPECT_EQ(n().cap_permitted.cap[0], NET_RAW);
  EXPECT_EQ(n().cap_permitted.cap[1], 0u);

  // Secure bit "no root" turns the rule off.
  caps_attr.present = false;
  change([](cred *c) { c->securebits = 1u << SECURE_NOROOT; });
  // The effective id is still 0, but it brings no capabilities any more.
  ASSERT_EQ(exec(GLOBAL_ROOT_UID), 0);
  EXPECT_TRUE(cap_isclear(n().cap_permitted));
}

TEST_F(CredExec, UnsafeExecAndAmbient) {
  // Ambient capabilities pass a plain exec and count as not elevating.
  change([](cred *c) {
    c->cap_inheritable = c->cap_permitted;
    cap_raise(c->cap_ambient, CAP_NET_RAW);
  });
  // A direct edit, so the set-user-ID rules do not clear the ambient capability. All the other
  // sets shrink to the same single capability, which makes any gain in the exec visible.
  change([](cred *c) {
    c->uid = c->euid = c->suid = c->fsuid = 1000;
    c->cap_effective = c->cap_permitted = c->cap_inheritable = {{NET_RAW, 0}};
  });
  ASSERT_EQ(exec(), 0);
  EXPECT_EQ(n().cap_permitted.cap[0], NET_RAW);
  EXPECT_EQ(n().cap_effective.cap[0], NET_RAW);
  EXPECT_EQ(n().cap_ambient.cap[0], NET_RAW);
  // The new permitted set equals the ambient one, so the program got nothing that the caller did
  // not already have.
  EXPECT_FALSE(bprm_.cap_elevated);

  // A set-user-ID exec clears them; a shared context without CAP_SETUID
  // makes the ids fall back.
  ASSERT_EQ(exec(2000), 0);
  EXPECT_TRUE(cap_isclear(n().cap_ambient));
  EXPECT_EQ(n().euid, 2000u);
  ASSERT_EQ(exec(2000, EXEC_UNSAFE_SHARE), 0);
  // Both ids return to the real uid, 1000, since the other user of the shared context would
  // otherwise gain the new identity.
  EXPECT_EQ(n().euid, 1000u);
  EXPECT_EQ(n().suid, 1000u);
  // Traced alone is fine when the tracer may hold the privileges.
  ASSERT_EQ(exec(2000, EXEC_UNSAFE_PTRACE), 0);
  // The test task has no tracer, which ptracer_capable answers with true, so the new id is kept.
  EXPECT_EQ(n().euid, 2000u);
}

TEST_F(Cred, CapabilityAttributeRules) {
  dentry d = {};
  inode ino = {};
  d.d_inode = &ino;
  // The results expected for root and for an ordinary user, for setting and for removing an
  // attribute.
  struct rule_case {
    const char *name;
    int set_root, set_user, remove_root, remove_user;
  };
  // Setting "security.capability" passes here even for a user, because cap_convert_nscap checks
  // that write. "securityx" shows that the prefix is compared with its dot.
  const rule_case cases[] = {
      {"user.x", 0, 0, 0, 0},
      {"security.capability", 0, 0, 0, -EPERM},
      {"security.other", 0, -EPERM, 0, -EPERM},
      {"securityx", 0, 0, 0, 0},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(cap_inode_setxattr(&d, k.name, nullptr, 0, 0), k.set_root) << k.name;
    EXPECT_EQ(cap_inode_removexattr(&d, k.name), k.remove_root) << k.name;
  }
  // Removal depends on privilege over the inode's owner, so an owner that cannot be mapped defeats
  // root as well.
  ino.i_uid = INVALID_UID;
  EXPECT_EQ(cap_inode_removexattr(&d, "security.capability"), -EPERM) << "owner without a number";
  ino.i_uid = 0;
  d.d_inode = nullptr;
  // A dentry without an inode is refused before any question of privilege.
  EXPECT_EQ(cap_inode_removexattr(&d, "security.capability"), -EINVAL);
  d.d_inode = &ino;
  become_user(1000);
  for (const auto &k : cases) {
    EXPECT_EQ(cap_inode_setxattr(&d, k.name, nullptr, 0, 0), k.set_user) << k.name;
    EXPECT_EQ(cap_inode_removexattr(&d, k.name), k.remove_user) << k.name;
  }
}

TEST_F(Cred, KillprivDropsTheAttribute) {
  dentry d = {};
  inode ino = {};
  d.d_inode = &ino;
  // Asks for the attribute's length alone, so a missing attribute means that nothing needs to be
  // dropped.
  EXPECT_FALSE(cap_inode_need_killpriv(&d));
  caps_attr.present = true;
  caps_attr.value = caps_value(VFS_CAP_REVISION_2, {NET_RAW, 0, 0, 0});
  EXPECT_TRUE(cap_inode_need_killpriv(&d));
  EXPECT_EQ(cap_inode_killpriv(&d), 0);
  EXPECT_FALSE(cap_inode_need_killpriv(&d));
  caps_attr.error = -EOPNOTSUPP;
  // No support means that there was nothing to remove, so the write to the file may go on; a real
  // read or write error is passed on.
  EXPECT_EQ(cap_inode_killpriv(&d), 0) << "a file system without attributes";
  caps_attr.error = -EIO;
  EXPECT_EQ(cap_inode_killpriv(&d), -EIO);
}

TEST_F(Cred, ConvertCapabilityValueForWriting) {
  dentry d = {};
  inode ino = {};
  d.d_inode = &ino;
  // The function takes the address of the pointer and may put another buffer there. The value is
  // therefore allocated, and the test frees whatever p holds afterwards.
  auto value_of = [](const std::vector<u8> &v) {
    void *p = kmalloc(v.size(), GFP_KERNEL);
    memcpy(p, v.data(), v.size());
    return p;
  };
  void *none = nullptr;
  EXPECT_EQ(cap_convert_nscap(&d, &none, 20), -EINVAL);

  const std::vector<u8> v1 = caps_value(VFS_CAP_REVISION_1, {NET_RAW, 0});
  void *p = value_of(v1);
  EXPECT_EQ(cap_convert_nscap(&d, &p, v1.size()), -EINVAL) << "revision 1 cannot be written";
  kvfree(p);

  const std::vector<u8> v2 = caps_value(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, {NET_RAW, 0, 0, 0});
  p = value_of(v2);
  void *before = p;
  // The result is the size to be written: the 20 bytes of revision 2.
  EXPECT_EQ(cap_convert_nscap(&d, &p, v2.size()), 20);
  EXPECT_EQ(p, before) << "written as it is";
  kvfree(p);

  const std::vector<u8> v3 = caps_value(VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE, {NET_RAW, 0, 0, 0, 1000});
  p = value_of(v3);
  // ASSERT is used because the comparison below reads 24 bytes from p.
  ASSERT_EQ(cap_convert_nscap(&d, &p, v3.size()), 24);
  EXPECT_EQ(memcmp(p, v3.data(), 24), 0) << "revision 3 keeps its root id";
  kvfree(p);
  // 0xffffffff is the invalid user id, so this root cannot be mapped.
  const std::vector<u8> bad_root = caps_value(VFS_CAP_REVISION_3, {NET_RAW, 0, 0, 0, 0xffffffff});
  p = value_of(bad_root);
  EXPECT_EQ(cap_convert_nscap(&d, &p, bad_root.size()), -EINVAL);
  kvfree(p);

  // The value is the one accepted above; only the missing privilege makes the difference.
  become_user(1000);
  p = value_of(v2);
  EXPECT_EQ(cap_convert_nscap(&d, &p, v2.size()), -EPERM);
  kvfree(p);
}

TEST_F(Cred, CapabilityAttributeAsRead) {
  dentry d = {};
  inode ino = {};
  d.d_inode = &ino;
  void *buf = nullptr;
  // The attribute read needs a dentry, which is looked up among the inode's aliases; the list is
  // still empty.
  EXPECT_EQ(cap_inode_getsecurity(&ino, "capability", &buf, true), -EINVAL) << "no dentry";
  hlist_add_head(&d.d_u.d_alias, &ino.i_dentry);
  EXPECT_EQ(cap_inode_getsecurity(&ino, "label", &buf, true), -EOPNOTSUPP);

  struct read_case {
    const char *what;
    std::vector<u8> stored;
    int result;
    std::vector<u8> shown;
  };
  // A value that belongs to the reader's own root is shown in the shorter revision 2 form, so 24
  // bytes become 20 and the effective flag is kept. Any other valid root has to stay visible and
  // keeps revision 3.
  const read_case cases[] = {
      {"revision 2", caps_value(VFS_CAP_REVISION_2 | 1, {NET_RAW, 0, 0, 0}), 20,
       caps_value(VFS_CAP_REVISION_2 | 1, {NET_RAW, 0, 0, 0})},
      {"revision 3 of root", caps_value(VFS_CAP_REVISION_3 | 1, {NET_RAW, 0, 0, 0, 0}), 20,
       caps_value(VFS_CAP_REVISION_2 | 1, {NET_RAW, 0, 0, 0})},
      {"revision 3 of another root", caps_value(VFS_CAP_REVISION_3, {NET_RAW, 0, 0, 0, 1000}), 24,
       caps_value(VFS_CAP_REVISION_3, {NET_RAW, 0, 0, 0, 1000})},
      {"unmappable root", caps_value(VFS_CAP_REVISION_3, {NET_RAW, 0, 0, 0, 0xffffffff}), -EOPNOTSUPP, {}},
      {"revision 1", caps_value(VFS_CAP_REVISION_1, {NET_RAW, 0}), -EINVAL, {}},
      {"too long", std::vector<u8>(30, 0), -EINVAL, {}},
  };
  for (const auto &k : cases) {
    caps_attr.present = true;
    caps_attr.value = k.stored;
    // Cleared so that a pointer from the previous case cannot pass for a new result.
    buf = nullptr;
    EXPECT_EQ(cap_inode_getsecurity(&ino, "capability", &buf, true), k.result) << k.what;
    if (k.result > 0) {
      ASSERT_NE(buf, nullptr) << k.what;
      EXPECT_EQ(memcmp(buf, k.shown.data(), k.shown.size()), 0) << k.what;
      // On success the buffer belongs to the caller.
      kfree(buf);
      // With allocation off the call reports the size alone, which must agree with the size of the
      // value returned before.
      EXPECT_EQ(cap_inode_getsecurity(&ino, "capability", nullptr, false), k.result) << k.what;
    }
  }
  EXPECT_EQ(d.d_lockref.count, 0) << "every alias reference dropped";
}

// ---- unshare ----------------------------------------------------------------------

TEST_F(Cred, UnshareFlagsAndNamespaces) {
  struct unshare_case {
    const char *what;
    unsigned long flags;
    long result;
  };
  const unshare_case cases[] = {
      {"nothing", 0, 0},
      {"descriptor table not shared", CLONE_FILES, 0},
      {"file-system context", CLONE_FS, 0},
      {"a new UTS namespace", CLONE_NEWUTS, -EINVAL},
      {"a new user namespace", CLONE_NEWUSER, -EINVAL},
      {"an unknown flag", CLONE_PTRACE, -EINVAL},
      {"a single thread", CLONE_THREAD | CLONE_VM, 0},
  };
  for (const auto &k : cases)
    EXPECT_EQ(sys_unshare(k.flags), k.result) << k.what;
  EXPECT_EQ(current->nsproxy, &init_nsproxy);
  sysv_detached = 0;
  EXPECT_EQ(sys_unshare(CLONE_SYSVSEM), 0);
  EXPECT_EQ(sysv_detached, 1) << "the semaphore undo state is left";

  // The cgroup flag makes a proxy of the same namespaces; the old one loses
  // the caller's reference.
  init_nsproxy.count++;
  // The call releases the task's proxy, which is why a reference was added just before.
  ASSERT_EQ(sys_unshare(CLONE_NEWCGROUP), 0);
  EXPECT_NE(current->nsproxy, &init_nsproxy);
  EXPECT_EQ(current->nsproxy->mnt_ns, &test_mnt_ns);
  EXPECT_EQ(test_mnt_ns.count, 2);
  EXPECT_EQ(init_nsproxy.count, 1);
  // Going back needs a reference for the task again. switch_task_namespaces drops the new proxy,
  // whose last release also returns its mount namespace.
  init_nsproxy.count++;
  switch_task_namespaces(current, &init_nsproxy);
  EXPECT_EQ(test_mnt_ns.count, 1) << "the new proxy went with its last task";

  test_signal.nr_threads = 2;
  EXPECT_EQ(sys_unshare(CLONE_VM), -EINVAL) << "another thread shares the address space";
  // A new user namespace is refused in any case, here as with a single thread above.
  EXPECT_EQ(sys_unshare(CLONE_NEWUSER), -EINVAL);
  // Several threads do not matter for the descriptor table: the check concerns the table's own
  // sharing, and there is none.
  EXPECT_EQ(sys_unshare(CLONE_FILES), 0);
  test_signal.nr_threads = 1;
  // One thread again, but a second holder of the handler table, which makes the table itself the
  // reason for the refusal.
  atomic_set(&test_sighand.count, 2);
  EXPECT_EQ(sys_unshare(CLONE_SIGHAND), -EINVAL) << "the handler table is shared";
  atomic_set(&test_sighand.count, 1);

  become_user(1000);
  EXPECT_EQ(sys_unshare(CLONE_NEWUTS), -EPERM) << "the capability is checked first";
}

}  // namespace

}  // namespace zavik
