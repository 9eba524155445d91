// Self-tests of the fault-tolerant probes on the target: reads and writes of
// unmapped kernel addresses (a vmalloc guard page, an unused page of the
// mapped range) fail with -EFAULT through the real fault path and its
// fix-ups instead of oopsing; user probes refuse kernel addresses at once
// and do not serve faults on user pages that are not present; the string
// copies' truncation and terminator rules; the thread-record probe of
// kernel threads.
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/irqflags.h>
#include <zavik/kthread.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>
#include <zavik/workqueue.h>

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);

namespace {

// True when nothing of the probe's state is left behind.
bool probe_state_restored(unsigned long limit) {
  return current_thread_info()->addr_limit == limit && !pagefault_disabled();
}

// A page of the mapped range that no area holds and no entry maps.
unsigned long unused_kernel_page() {
  for (unsigned long a = VMALLOC_END - PAGE_SIZE; a > VMALLOC_START; a -= PAGE_SIZE)
    if (!find_vm_area(reinterpret_cast<void *>(a)) && !vmalloc_to_page(reinterpret_cast<void *>(a)))
      return a;
  return 0;
}

}  // namespace

ZAVIK_SELFTEST(maccess_kernel_probes, selftest_stage::irqs_on) {
  const unsigned long limit = current_thread_info()->addr_limit;
  auto *p = static_cast<char *>(vmalloc(PAGE_SIZE));
  SELFTEST_CHECK(p);
  char *guard = p + PAGE_SIZE;
  for (unsigned i = 0; i < PAGE_SIZE; i++)
    p[i] = static_cast<char>(i);
  unsigned long unused = unused_kernel_page();
  SELFTEST_CHECK(unused);

  // Mapped memory copies; the guard page, an unused page and a user
  // address (this thread has no user space) fail, before and across.
  char buf[16];
  SELFTEST_CHECK_EQ(probe_kernel_read(buf, p + 100, sizeof buf), 0);
  SELFTEST_CHECK(!memcmp(buf, p + 100, sizeof buf));
  SELFTEST_CHECK_EQ(probe_kernel_read(buf, guard - 8, sizeof buf), -EFAULT);
  SELFTEST_CHECK_EQ(probe_kernel_read(buf, guard, 4), -EFAULT);
  SELFTEST_CHECK_EQ(probe_kernel_read(buf, reinterpret_cast<void *>(unused), 4), -EFAULT);
  SELFTEST_CHECK_EQ(probe_kernel_read(buf, reinterpret_cast<void *>(0x00400000), 4), -EFAULT);
  SELFTEST_CHECK(probe_state_restored(limit));
  const u32 word = 0x5a5aa5a5;
  SELFTEST_CHECK_EQ(probe_kernel_write(p + 8, &word, sizeof word), 0);
  SELFTEST_CHECK(!memcmp(p + 8, &word, sizeof word));
  SELFTEST_CHECK_EQ(probe_kernel_write(guard, &word, sizeof word), -EFAULT);
  SELFTEST_CHECK_EQ(probe_kernel_write(reinterpret_cast<void *>(unused), &word, sizeof word), -EFAULT);
  SELFTEST_CHECK(probe_state_restored(limit));

  // The user forms refuse kernel memory without touching it, and ranges
  // that reach past the user half.
  u32 target = 7, got = 1;
  SELFTEST_CHECK_EQ(probe_user_read(&got, reinterpret_cast<const void __user *>(&word), sizeof got), -EFAULT);
  SELFTEST_CHECK_EQ(got, 1u);
  SELFTEST_CHECK_EQ(probe_user_write(reinterpret_cast<void __user *>(&target), &word, sizeof word), -EFAULT);
  SELFTEST_CHECK_EQ(target, 7u);
  SELFTEST_CHECK_EQ(probe_user_read(&got, reinterpret_cast<const void __user *>(0x7ffffffe), sizeof got), -EFAULT);
  SELFTEST_CHECK_EQ(strncpy_from_unsafe_user(buf, reinterpret_cast<const char __user *>(p), 8), -EFAULT);
  SELFTEST_CHECK_EQ(strnlen_unsafe_user(reinterpret_cast<const char __user *>(p), 8), 0);
  SELFTEST_CHECK(probe_state_restored(limit));

  // Kernel string copies: the result counts the terminator; the last byte
  // stored is always the terminator, so a long string is cut; a fault ends
  // the copy with the string so far terminated where the fault was.
  memcpy(p, "abc", 4);
  memcpy(p + 8, "abcdef", 7);
  p[16] = '\0';
  memcpy(guard - 3, "xyz", 3);
  static const struct {
    unsigned off;  // of the source in the page (guard - 3 and guard as PAGE_SIZE - 3, PAGE_SIZE)
    long count;
    long ret;
    const char *dst;  // the terminated result; nullptr: dst untouched
  } cases[] = {
      {0, 10, 4, "abc"},   {8, 4, 4, "abc"},     {0, 3, 3, "ab"},         {0, 1, 1, ""},
      {16, 5, 1, ""},      {0, 0, 0, nullptr},   {0, -1, 0, nullptr},     {PAGE_SIZE - 3, 10, -EFAULT, "xyz"},
      {PAGE_SIZE, 4, -EFAULT, ""},
  };
  for (const auto &c : cases) {
    char dst[12];
    memset(dst, 0x7f, sizeof dst);
    long ret = strncpy_from_unsafe(dst, p + c.off, c.count);
    if (ret != c.ret || (c.dst ? strcmp(dst, c.dst) != 0 : dst[0] != 0x7f)) {
      selftest_fail("strncpy_from_unsafe(+%u, %ld) = %ld, \"%.11s\"", c.off, c.count, ret, dst);
      return 1;
    }
    // Nothing is stored behind the copy.
    size_t used = c.dst ? strlen(c.dst) + 1 : 0;
    for (size_t i = used; i < sizeof dst; i++)
      SELFTEST_CHECK_EQ(dst[i], 0x7f);
  }
  SELFTEST_CHECK(probe_state_restored(limit));
  vfree(p);
  return 0;
}

namespace {

// The first failed check of the child.
struct child_failure {
  int line;
  const char *what;
};
child_failure failure;

#define CHILD_CHECK(cond)          \
  do {                             \
    if (!(cond)) {                 \
      failure = {__LINE__, #cond}; \
      sys_exit(1);                 \
    }                              \
  } while (0)

constexpr unsigned long USER_DATA = 0x10000000;

// User probes in a space of the child's own: two pages, only the first
// present. The probes do not serve faults, so the second page fails until
// an ordinary copy has faulted it in.
int user_probes(void *) {
  mm_struct *mm = mm_alloc();
  CHILD_CHECK(mm);
  arch_pick_mmap_layout(mm);
  {
    irq_save_guard guard;
    mm_struct *borrowed = current->active_mm;
    current->mm = mm;
    current->active_mm = mm;
    switch_mm(borrowed, mm, current);
    if (borrowed)
      mmdrop(borrowed);
  }
  CHILD_CHECK(vm_mmap(nullptr, USER_DATA, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == USER_DATA);
  task_thread_info(current)->addr_limit = USER_ADDR_LIMIT;
  auto *u = reinterpret_cast<char __user *>(USER_DATA);
  char *second = u + PAGE_SIZE;
  // The first page faults in here; its last bytes hold a string without a
  // terminator that runs into the second page.
  CHILD_CHECK(!copy_to_user(u, "hello", 6));
  CHILD_CHECK(!copy_to_user(second - 3, "xyz", 3));

  char buf[16];
  CHILD_CHECK(probe_user_read(buf, u, 6) == 0 && !strcmp(buf, "hello"));
  CHILD_CHECK(probe_user_write(u + 8, "ok", 3) == 0);
  CHILD_CHECK(probe_user_read(buf, u + 8, 3) == 0 && !strcmp(buf, "ok"));
  CHILD_CHECK(probe_user_read(buf, second, 4) == -EFAULT);
  CHILD_CHECK(probe_user_write(second, "no", 3) == -EFAULT);
  CHILD_CHECK(strnlen_unsafe_user(second - 3, 10) == 0);
  CHILD_CHECK(strncpy_from_unsafe_user(buf, second - 3, 10) == -EFAULT);
  CHILD_CHECK(probe_state_restored(USER_ADDR_LIMIT));

  // User string copies: a shorter string counts its terminator, one of
  // count bytes or more is cut to count - 1 and terminated.
  CHILD_CHECK(strncpy_from_unsafe_user(buf, u, 10) == 6 && !strcmp(buf, "hello"));
  memset(buf, 0x7f, sizeof buf);
  CHILD_CHECK(strncpy_from_unsafe_user(buf, u, 5) == 5 && !strcmp(buf, "hell") && buf[5] == 0x7f);
  CHILD_CHECK(strncpy_from_unsafe_user(buf, u, 0) == 0 && buf[0] == 'h');
  CHILD_CHECK(strnlen_unsafe_user(u, 10) == 6);
  CHILD_CHECK(strnlen_unsafe_user(u, 3) == 4);

  // Once an ordinary copy has faulted the page in, the probes reach it.
  CHILD_CHECK(!copy_to_user(second, "abc", 4));
  CHILD_CHECK(strnlen_unsafe_user(second - 3, 10) == 7);
  CHILD_CHECK(strncpy_from_unsafe_user(buf, second - 3, 10) == 7 && !strcmp(buf, "xyzabc"));
  CHILD_CHECK(probe_state_restored(USER_ADDR_LIMIT));
  sys_exit(0);
}

int sleeper(void *) { return 0; }

}  // namespace

ZAVIK_SELFTEST(maccess_user_probes, selftest_stage::late) {
  failure = {0, nullptr};
  s32 pid = kernel_thread(user_probes, nullptr, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  int status = -1;
  long reaped = kernel_wait4(pid, &status, 0, nullptr);
  if (reaped != pid || status != 0) {
    selftest_fail("child at line %d: %s (wait %ld, status %#x)", failure.line, failure.what ? failure.what : "-",
                  reaped, status);
    return 1;
  }
  return 0;
}

// A kernel thread's data comes through the fault-tolerant read: a record
// that is no longer mapped gives none, and the workqueue dump of a worker
// whose record is gone prints nothing and does not oops.
ZAVIK_SELFTEST(maccess_kthread_data, selftest_stage::late) {
  auto *p = static_cast<char *>(vmalloc(PAGE_SIZE));
  SELFTEST_CHECK(p);
  char *guard = p + PAGE_SIZE;
  static int data;
  task_struct *t = kthread_create(sleeper, &data, "probe-data");
  SELFTEST_CHECK(!IS_ERR(t));
  SELFTEST_CHECK(kthread_probe_data(t) == &data);
  int __user *record = t->set_child_tid;
  t->set_child_tid = reinterpret_cast<int __user *>(guard);
  void *gone = kthread_probe_data(t);
  t->set_child_tid = record;
  SELFTEST_CHECK(!gone);

  task_struct *w = kthread_create(sleeper, guard, "probe-worker");
  SELFTEST_CHECK(!IS_ERR(w));
  w->flags |= PF_WQ_WORKER;
  print_worker_info(KERN_INFO, w);
  w->flags &= ~PF_WQ_WORKER;
  SELFTEST_CHECK_EQ(kthread_stop(w), -EINTR);
  SELFTEST_CHECK_EQ(kthread_stop(t), -EINTR);
  vfree(p);
  return 0;
}

}  // namespace zavik
