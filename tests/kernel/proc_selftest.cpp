// Self-tests of process creation, exit and wait on the processor. They run
// in process 1 (the init thread) after the initcalls: its children are
// forked with kernel_thread and exit through do_exit; one of them drops to
// user mode on a wired TLB entry and ends with the exit system call.
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <zavik/completion.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/mman.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <syscall_numbers.h>

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);

namespace {

constexpr u32 USER_CODE = 0x00400000;  // code page; the stack page follows
constexpr u32 USER_SP = USER_CODE + 0x1800;

// addiu a0, zero, 3; addiu v0, zero, exit; syscall; break.
constexpr u32 exit3_program[] = {0x24040003, 0x24020000 | ZNR_exit, 0x0000000c, 0x0000000d};

__aligned(8192) u32 user_area[2048];

void write_tlb_entry(u32 entryhi, u32 lo0, u32 lo1) {
  write_c0_index(0);
  write_c0_pagemask(0);
  write_c0_entryhi(entryhi);
  write_c0_entrylo0(lo0);
  write_c0_entrylo1(lo1);
  __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
}

// A global, wired entry for the two pages: the children have no address
// space of their own yet.
void map_user_pages() {
  // No entry of an earlier address space may match the wired one.
  local_flush_tlb_all();
  u32 pa = reinterpret_cast<u32>(user_area) & 0x1fffffff;
  auto lo = [](u32 p) { return ((p >> 12) << 6) | (3u << 3) | 0x7u; };
  write_c0_wired(1);
  write_tlb_entry(USER_CODE, lo(pa), lo(pa + 4096));
}

void unmap_user_pages() {
  write_tlb_entry(0x7f000000, 0, 0);
  write_c0_wired(0);
  write_c0_entryhi(0);
}

// Retired instructions, from performance counter 0 counting event 1 in
// every mode.
inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

// The child's first function: what exec would do, then the return to user
// mode through the end of the kernel-thread entry.
int run_user_program(void *) {
  task_struct *tsk = current;
  tsk->flags &= ~PF_KTHREAD;
  task_thread_info(tsk)->addr_limit = USER_ADDR_LIMIT;
  auto *regs = reinterpret_cast<pt_regs *>(static_cast<unsigned char *>(tsk->stack) + PT_FRAME_OFFSET);
  start_thread(regs, USER_CODE, USER_SP);
  return 0;
}

s32 fork_user_exit3() {
  memcpy(user_area, exit3_program, sizeof(exit3_program));
  return kernel_thread(run_user_program, nullptr, SIGCHLD);
}

// A child that waits for go, then exits with code.
struct gate {
  completion go;
  int code;
};

int gated_child(void *arg) {
  auto *g = static_cast<gate *>(arg);
  wait_for_completion(&g->go);
  sys_exit(g->code);
}

// Lets the other tasks run until p has become a zombie.
void wait_until_zombie(task_struct *p) {
  while (p->exit_state != EXIT_ZOMBIE)
    schedule();
}

task_struct *task_of(s32 nr) {
  rcu_read_lock();
  task_struct *p = get_pid_task(find_vpid(nr), PIDTYPE_PID);
  rcu_read_unlock();
  return p;
}

}  // namespace

// A forked child in user mode calls exit(3); its parent reaps 3 << 8.
ZAVIK_SELFTEST(proc_fork_user_exit, selftest_stage::late) {
  map_user_pages();
  s32 pid = fork_user_exit3();
  SELFTEST_CHECK(pid > 0);
  int status = -1;
  long reaped = kernel_wait4(pid, &status, 0, nullptr);
  unmap_user_pages();
  SELFTEST_CHECK_EQ(reaped, pid);
  SELFTEST_CHECK_EQ(status, 3 << 8);
  SELFTEST_CHECK(task_of(pid) == nullptr);
  return 0;
}

// A zombie stays until waited for: WNOHANG sees a running child as 0, a
// WNOWAIT report leaves it in place, the reap takes it and its pid, and
// then nothing is left to wait for. exit(259) reads as 0x0300.
ZAVIK_SELFTEST(proc_zombie_wait, selftest_stage::late) {
  static gate g;
  init_completion(&g.go);
  g.code = 259;
  s32 pid = kernel_thread(gated_child, &g, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  task_struct *child = task_of(pid);
  SELFTEST_CHECK(child != nullptr);

  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(-1, &status, WNOHANG, nullptr), 0);
  SELFTEST_CHECK_EQ(status, -1);

  complete(&g.go);
  wait_until_zombie(child);
  for (int i = 0; i < 3; i++)
    schedule();
  SELFTEST_CHECK_EQ(child->exit_state, EXIT_ZOMBIE);
  SELFTEST_CHECK(find_vpid(pid) != nullptr);

  s32 info[32];
  memset(info, 0x55, sizeof(info));
  SELFTEST_CHECK_EQ(sys_waitid(P_PID, pid, info, WEXITED | WNOWAIT, nullptr), 0);
  SELFTEST_CHECK_EQ(info[0], SIGCHLD);
  SELFTEST_CHECK_EQ(info[1], CLD_EXITED);
  SELFTEST_CHECK_EQ(info[3], pid);
  SELFTEST_CHECK_EQ(info[5], 3);
  SELFTEST_CHECK_EQ(info[6], 0x55555555);  // the rest of the record is untouched
  SELFTEST_CHECK_EQ(child->exit_state, EXIT_ZOMBIE);

  SELFTEST_CHECK_EQ(kernel_wait4(-1, &status, 0, nullptr), pid);
  SELFTEST_CHECK_EQ(status, 0x0300);
  put_task_struct(child);
  SELFTEST_CHECK(find_vpid(pid) == nullptr);
  SELFTEST_CHECK_EQ(kernel_wait4(-1, &status, WNOHANG, nullptr), -ECHILD);

  // Nothing to report with WNOHANG still fills the record with zeros.
  SELFTEST_CHECK_EQ(sys_waitid(P_ALL, 0, info, WEXITED | WNOHANG, nullptr), -ECHILD);
  SELFTEST_CHECK_EQ(info[0], 0);
  SELFTEST_CHECK_EQ(info[3], 0);
  return 0;
}

// The argument checks of wait4 and waitid.
ZAVIK_SELFTEST(proc_wait_errors, selftest_stage::late) {
  const struct {
    long result;
    long expected;
  } cases[] = {
      {kernel_wait4(static_cast<int>(0x80000000u), nullptr, 0, nullptr), -ESRCH},
      {kernel_wait4(-1, nullptr, WNOWAIT, nullptr), -EINVAL},
      {kernel_wait4(-1, nullptr, WEXITED, nullptr), -EINVAL},
      {sys_waitid(P_PID, 0, nullptr, WEXITED, nullptr), -EINVAL},
      {sys_waitid(P_PGID, -3, nullptr, WEXITED, nullptr), -EINVAL},
      {sys_waitid(P_ALL, 0, nullptr, 0, nullptr), -EINVAL},
      {sys_waitid(7, 1, nullptr, WEXITED, nullptr), -EINVAL},
      {kernel_wait4(12345, nullptr, 0, nullptr), -ECHILD},
  };
  for (const auto &c : cases)
    SELFTEST_CHECK_EQ(c.result, c.expected);
  return 0;
}

namespace {

struct thread_report {
  completion done;
  int exit_signal;
  s32 tgid;
  unsigned int sas_ss_flags;
  size_t sas_ss_size;
};

int report_thread(void *arg) {
  auto *r = static_cast<thread_report *>(arg);
  r->exit_signal = current->exit_signal;
  r->tgid = current->tgid;
  r->sas_ss_flags = current->sas_ss_flags;
  r->sas_ss_size = current->sas_ss_size;
  complete(&r->done);
  do_exit(0);
}

// Writes text to "threads-max" through its handler (kernel buffers pass the
// user-copy checks of a kernel thread).
int write_threads_max(const char *text) {
  char buf[16];
  size_t len = strlcpy(buf, text, sizeof(buf));
  loff_t pos = 0;
  sysctl_table entry = {.procname = "threads-max", .data = &max_threads, .maxlen = 4, .mode = 0644,
                        .child = nullptr, .proc_handler = sysctl_max_threads, .poll = nullptr,
                        .extra1 = nullptr, .extra2 = nullptr};
  return sysctl_max_threads(&entry, 1, buf, &len, &pos);
}

}  // namespace

// Clone flag combinations that cannot work, the thread limit (for everyone),
// and a thread of the caller's group, which has no exit signal of its own.
ZAVIK_SELFTEST(proc_clone_rules, selftest_stage::late) {
  const struct {
    unsigned long flags;
    long expected;
  } cases[] = {
      {CLONE_NEWNS | CLONE_FS, -EINVAL},
      {CLONE_NEWUSER | CLONE_FS, -EINVAL},
      {CLONE_THREAD | CLONE_VM, -EINVAL},
      {CLONE_SIGHAND, -EINVAL},  // kernel_thread adds CLONE_VM: checked without it here
      {CLONE_PARENT | SIGCHLD, -EINVAL},  // the caller is init
  };
  for (const auto &c : cases)
    SELFTEST_CHECK_EQ(_do_fork(c.flags, reinterpret_cast<unsigned long>(report_thread), 0, nullptr, nullptr, 0),
                      c.expected);

  // "threads-max": 0 and 2^30 are refused, 1 is taken as written.
  int saved = max_threads;
  SELFTEST_CHECK_EQ(write_threads_max("0"), -EINVAL);
  SELFTEST_CHECK_EQ(write_threads_max("1073741824"), -EINVAL);
  SELFTEST_CHECK_EQ(max_threads, saved);
  SELFTEST_CHECK_EQ(write_threads_max("1"), 0);
  SELFTEST_CHECK_EQ(max_threads, 1);
  static thread_report r;
  init_completion(&r.done);
  long refused = kernel_thread(report_thread, &r, SIGCHLD);
  max_threads = saved;
  SELFTEST_CHECK_EQ(refused, -EAGAIN);

  // The thread shares the address space without vfork: it starts without the
  // caller's alternate signal stack.
  unsigned long saved_sp = current->sas_ss_sp;
  size_t saved_size = current->sas_ss_size;
  unsigned int saved_flags = current->sas_ss_flags;
  current->sas_ss_sp = 0x10000000;
  current->sas_ss_size = 8192;
  current->sas_ss_flags = 0;
  s32 tid = kernel_thread(report_thread, &r, CLONE_THREAD | CLONE_SIGHAND | SIGCHLD);
  current->sas_ss_sp = saved_sp;
  current->sas_ss_size = saved_size;
  current->sas_ss_flags = saved_flags;
  SELFTEST_CHECK(tid > 0);
  wait_for_completion(&r.done);
  SELFTEST_CHECK_EQ(r.exit_signal, -1);
  SELFTEST_CHECK_EQ(r.tgid, current->tgid);
  SELFTEST_CHECK(r.sas_ss_flags == SS_DISABLE && r.sas_ss_size == 0);
  // A thread is released as it exits: nothing to wait for.
  while (find_vpid(tid))
    schedule();
  int status;
  SELFTEST_CHECK_EQ(kernel_wait4(-1, &status, WNOHANG | __WALL, nullptr), -ECHILD);

  // personality(0xffffffff) only reads; set_tid_address returns the caller's id.
  long old = sys_personality(0xffffffffu);
  SELFTEST_CHECK_EQ(sys_personality(8), old);
  SELFTEST_CHECK_EQ(sys_personality(0xffffffffu), 8);
  SELFTEST_CHECK_EQ(sys_personality(static_cast<unsigned int>(old)), 8);
  int __user *saved_tid = current->clear_child_tid;
  SELFTEST_CHECK_EQ(sys_set_tid_address(nullptr), task_pid_vnr(current));
  current->clear_child_tid = saved_tid;
  return 0;
}

namespace {

// Three generations: middle forks grandchild and exits; the grandchild
// reports who its parent is once it has been handed on.
struct family {
  gate grandchild;
  s32 grandchild_pid;
  task_struct *subreaper;  // who should get the grandchild
  bool subreaper_mark;
  int middle_status;
  task_struct *new_parent;
  long grandchild_reaped;
  int grandchild_status;
};

int middle(void *arg) {
  auto *f = static_cast<family *>(arg);
  f->grandchild_pid = kernel_thread(gated_child, &f->grandchild, SIGCHLD);
  do_exit(EXIT_CODE(f->grandchild_pid > 0 ? 0 : 1));
}

// Forks middle, reaps it, checks the grandchild's new parent, lets the
// grandchild go and reaps it if it became ours.
void raise_family(family *f) {
  init_completion(&f->grandchild.go);
  f->grandchild.code = 7;
  s32 mid = kernel_thread(middle, f, SIGCHLD);
  if (mid <= 0)
    return;
  kernel_wait4(mid, &f->middle_status, 0, nullptr);
  task_struct *g = task_of(f->grandchild_pid);
  if (!g)
    return;
  f->new_parent = g->real_parent;
  put_task_struct(g);
  complete(&f->grandchild.go);
  if (f->new_parent == current)
    f->grandchild_reaped = kernel_wait4(f->grandchild_pid, &f->grandchild_status, 0, nullptr);
}

int subreaper_main(void *arg) {
  auto *f = static_cast<family *>(arg);
  current->signal->is_child_subreaper = 1;
  f->subreaper = current;
  raise_family(f);
  do_exit(0);
}

}  // namespace

// An orphan goes to the nearest subreaper ancestor, else to init.
ZAVIK_SELFTEST(proc_reparent, selftest_stage::late) {
  static family to_init, to_subreaper;
  to_init = {};
  to_init.subreaper = current;
  raise_family(&to_init);
  SELFTEST_CHECK(is_global_init(current));
  SELFTEST_CHECK_EQ(to_init.middle_status, 0);
  SELFTEST_CHECK(to_init.new_parent == current);
  SELFTEST_CHECK_EQ(to_init.grandchild_reaped, to_init.grandchild_pid);
  SELFTEST_CHECK_EQ(to_init.grandchild_status, 7 << 8);

  to_subreaper = {};
  s32 sub = kernel_thread(subreaper_main, &to_subreaper, SIGCHLD);
  SELFTEST_CHECK(sub > 0);
  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(sub, &status, 0, nullptr), sub);
  SELFTEST_CHECK_EQ(status, 0);
  SELFTEST_CHECK(to_subreaper.new_parent != nullptr);
  SELFTEST_CHECK(to_subreaper.new_parent == to_subreaper.subreaper);
  SELFTEST_CHECK_EQ(to_subreaper.grandchild_reaped, to_subreaper.grandchild_pid);
  SELFTEST_CHECK_EQ(to_subreaper.grandchild_status, 7 << 8);
  // Nothing was left behind for init.
  SELFTEST_CHECK_EQ(kernel_wait4(-1, &status, WNOHANG, nullptr), -ECHILD);
  return 0;
}

// After pid_max - 1 the next process gets the lowest free number from 300.
ZAVIK_SELFTEST(proc_pid_wrap, selftest_stage::late) {
  int expected_low = RESERVED_PIDS;
  while (find_vpid(expected_low))
    expected_low++;
  {
    irq_save_guard guard;
    init_pid_ns.last_pid = pid_max - 2;
  }
  static gate g[2];
  s32 pids[2];
  for (int i = 0; i < 2; i++) {
    init_completion(&g[i].go);
    g[i].code = 0;
    pids[i] = kernel_thread(gated_child, &g[i], SIGCHLD);
  }
  SELFTEST_CHECK_EQ(pids[0], pid_max - 1);
  SELFTEST_CHECK_EQ(pids[1], expected_low);
  for (int i = 0; i < 2; i++) {
    complete(&g[i].go);
    int status;
    SELFTEST_CHECK_EQ(kernel_wait4(pids[i], &status, 0, nullptr), pids[i]);
  }
  return 0;
}

namespace {

// A process of its own forks from user mode. It stores 11 in its data page
// and forks; the child stores 22 there and exits with 7; the parent waits
// for it and exits with the child's exit code plus the value it reads back
// (18 when the child's store went to a copy of the page). The statics s0-s2
// survive the calls.
__asm__(
    ".pushsection .rodata.proc_fork_program, \"a\"\n"
    ".balign 4\n"
    ".set push\n"
    ".set noreorder\n"
    "proc_fork_program:\n"
    "  lui   $16, 0x1000\n"
    "  addiu $17, $0, 11\n"
    "  sw    $17, 0($16)\n"
    "  addiu $2, $0, " ZNR_STR(fork) "\n"
    "  syscall\n"
    "  bnez  $2, 1f\n"
    "  nop\n"
    "  addiu $17, $0, 22\n"
    "  sw    $17, 0($16)\n"
    "  addiu $4, $0, 7\n"
    "  addiu $2, $0, " ZNR_STR(exit) "\n"
    "  syscall\n"
    "  break\n"
    "1:\n"
    "  move  $4, $2\n"
    "  addiu $5, $16, 4\n"
    "  move  $6, $0\n"
    "  move  $7, $0\n"
    "  addiu $2, $0, " ZNR_STR(wait4) "\n"
    "  syscall\n"
    "  lw    $17, 4($16)\n"
    "  lw    $18, 0($16)\n"
    "  srl   $17, $17, 8\n"
    "  addu  $4, $17, $18\n"
    "  addiu $2, $0, " ZNR_STR(exit) "\n"
    "  syscall\n"
    "  break\n"
    "proc_fork_program_end:\n"
    ".set pop\n"
    ".popsection\n");

extern "C" const u32 proc_fork_program[], proc_fork_program_end[];

// The benchmark's process: it touches its data page, then forks s4 times;
// each child exits with 0 at once and the parent reaps it before the next.
__asm__(
    ".pushsection .rodata.proc_fork_loop, \"a\"\n"
    ".balign 4\n"
    ".set push\n"
    ".set noreorder\n"
    "proc_fork_loop:\n"
    "  lui   $16, 0x1000\n"
    "  sw    $20, 0($16)\n"
    "1:\n"
    "  beqz  $20, 3f\n"
    "  nop\n"
    "  addiu $2, $0, " ZNR_STR(fork) "\n"
    "  syscall\n"
    "  bnez  $2, 2f\n"
    "  nop\n"
    "  move  $4, $0\n"
    "  addiu $2, $0, " ZNR_STR(exit) "\n"
    "  syscall\n"
    "  break\n"
    "2:\n"
    "  move  $4, $2\n"
    "  move  $5, $0\n"
    "  move  $6, $0\n"
    "  move  $7, $0\n"
    "  addiu $2, $0, " ZNR_STR(wait4) "\n"
    "  syscall\n"
    "  b     1b\n"
    "  addiu $20, $20, -1\n"
    "3:\n"
    "  move  $4, $0\n"
    "  addiu $2, $0, " ZNR_STR(exit) "\n"
    "  syscall\n"
    "  break\n"
    "proc_fork_loop_end:\n"
    ".set pop\n"
    ".popsection\n");

extern "C" const u32 proc_fork_loop[], proc_fork_loop_end[];

// Which program a forking process runs; rounds goes to s4.
struct fork_run {
  const u32 *start, *end;
  u32 rounds;
};

constexpr unsigned long FORK_CODE = 0x00600000;  // clear of the wired pages
constexpr unsigned long FORK_DATA = 0x10000000;

page *fork_code_pages[2];

// What exec will do: a new address space with the program and a data
// page, made current, then the return to user mode.
int run_forking_process(void *arg) {
  auto *run = static_cast<fork_run *>(arg);
  mm_struct *mm = mm_alloc();
  if (!mm)
    do_exit(EXIT_CODE(100));
  arch_pick_mmap_layout(mm);
  down_write(&mm->mmap_sem);
  int err = install_special_mapping(mm, FORK_CODE, PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC,
                                    fork_code_pages);
  up_write(&mm->mmap_sem);
  mm_struct *borrowed;
  {
    irq_save_guard guard;
    borrowed = current->active_mm;
    current->mm = mm;
    current->active_mm = mm;
    switch_mm(borrowed, mm, current);
  }
  if (borrowed)
    mmdrop(borrowed);
  if (err)
    do_exit(EXIT_CODE(101));
  if (vm_mmap(nullptr, FORK_DATA, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) !=
      FORK_DATA)
    do_exit(EXIT_CODE(102));
  task_struct *tsk = current;
  tsk->flags &= ~PF_KTHREAD;
  task_thread_info(tsk)->addr_limit = USER_ADDR_LIMIT;
  auto *regs = reinterpret_cast<pt_regs *>(static_cast<unsigned char *>(tsk->stack) + PT_FRAME_OFFSET);
  // The stack is the top of the data page, with room for the system-call
  // entry's reads of the stack argument words.
  start_thread(regs, FORK_CODE, FORK_DATA + PAGE_SIZE - 64);
  regs->regs[20] = run->rounds;
  return 0;
}

int load_fork_program(const fork_run &run) {
  if (!fork_code_pages[0]) {
    fork_code_pages[0] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!fork_code_pages[0])
      return -ENOMEM;
  }
  auto *text = static_cast<u32 *>(page_address(fork_code_pages[0]));
  size_t bytes = reinterpret_cast<const char *>(run.end) - reinterpret_cast<const char *>(run.start);
  memcpy(text, run.start, bytes);
  flush_data_cache_page(reinterpret_cast<unsigned long>(text));
  flush_icache_range(reinterpret_cast<unsigned long>(text), reinterpret_cast<unsigned long>(text) + bytes);
  return 0;
}

// Runs the process to its end; its exit status or a negative error.
int run_fork_process(fork_run &run) {
  if (int err = load_fork_program(run))
    return err;
  s32 pid = kernel_thread(run_forking_process, &run, SIGCHLD);
  if (pid < 0)
    return pid;
  int status = 0;
  long reaped = kernel_wait4(pid, &status, 0, nullptr);
  return reaped == pid ? status : -ECHILD;
}

}  // namespace

// fork, exit and wait4 from user mode in a process with an address space:
// the child writes to a copy of the page, the parent reaps it.
ZAVIK_SELFTEST(proc_user_fork, selftest_stage::late) {
  fork_run run = {proc_fork_program, proc_fork_program_end, 0};
  SELFTEST_CHECK_EQ(run_fork_process(run), EXIT_CODE(7 + 11));
  return 0;
}

namespace {

// A process that spins in user mode until a signal ends it.
__asm__(
    ".pushsection .rodata.proc_spin_program, \"a\"\n"
    ".balign 4\n"
    ".set push\n"
    ".set noreorder\n"
    "proc_spin_program:\n"
    "1:\n"
    "  b     1b\n"
    "  nop\n"
    "proc_spin_program_end:\n"
    ".set pop\n"
    ".popsection\n");

extern "C" const u32 proc_spin_program[], proc_spin_program_end[];

}  // namespace

// Job control as wait sees it: a stop is reported once with WUNTRACED, a
// continue once with WCONTINUED, and the death by SIGKILL as signal 9.
ZAVIK_SELFTEST(proc_wait_stopped, selftest_stage::late) {
  static fork_run spin = {proc_spin_program, proc_spin_program_end, 0};
  SELFTEST_CHECK_EQ(load_fork_program(spin), 0);
  s32 pid = kernel_thread(run_forking_process, &spin, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  int status = 0;
  SELFTEST_CHECK_EQ(sys_kill(pid, SIGSTOP), 0);
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, WUNTRACED, nullptr), pid);
  SELFTEST_CHECK_EQ(status, (SIGSTOP << 8) | 0x7f);
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0);

  SELFTEST_CHECK_EQ(sys_kill(pid, SIGCONT), 0);
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, WCONTINUED, nullptr), pid);
  SELFTEST_CHECK_EQ(status, 0xffff);
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, WCONTINUED | WNOHANG, nullptr), 0);

  SELFTEST_CHECK_EQ(sys_kill(pid, SIGKILL), 0);
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  SELFTEST_CHECK_EQ(status, SIGKILL);
  return 0;
}

namespace {

// A parent whose stopped child sits in a process group of its own: when
// the parent exits, that group loses its last link to another group of the
// session.
struct orphan_family {
  s32 child;
  int stop_status;
};

int orphaning_parent(void *arg) {
  auto *f = static_cast<orphan_family *>(arg);
  static fork_run spin = {proc_spin_program, proc_spin_program_end, 0};
  f->child = kernel_thread(run_forking_process, &spin, SIGCHLD);
  if (f->child < 0)
    do_exit(EXIT_CODE(1));
  {
    irq_save_guard guard;  // the task list: what setpgid(child, child) does
    rcu_read_lock();
    task_struct *c = find_task_by_vpid(f->child);
    change_pid(c, PIDTYPE_PGID, task_pid(c));
    rcu_read_unlock();
  }
  if (sys_kill(f->child, SIGSTOP) || kernel_wait4(f->child, &f->stop_status, WUNTRACED, nullptr) != f->child)
    do_exit(EXIT_CODE(2));
  do_exit(0);
}

// A leader that exits while its thread lives.
struct threaded_family {
  completion thread_started;
  completion thread_go;
};

int family_thread(void *arg) {
  auto *f = static_cast<threaded_family *>(arg);
  complete(&f->thread_started);
  wait_for_completion(&f->thread_go);
  do_exit(0);
}

int family_leader(void *arg) {
  auto *f = static_cast<threaded_family *>(arg);
  if (kernel_thread(family_thread, f, CLONE_THREAD | CLONE_SIGHAND | SIGCHLD) < 0)
    do_exit(EXIT_CODE(1));
  wait_for_completion(&f->thread_started);
  do_exit(EXIT_CODE(5));
}

}  // namespace

// An orphaned process group with a stopped member gets SIGHUP and SIGCONT:
// the child, now init's, is continued and dies of the hang-up.
ZAVIK_SELFTEST(proc_orphaned_pgrp, selftest_stage::late) {
  static orphan_family f;
  SELFTEST_CHECK_EQ(load_fork_program({proc_spin_program, proc_spin_program_end, 0}), 0);
  s32 parent = kernel_thread(orphaning_parent, &f, SIGCHLD);
  SELFTEST_CHECK(parent > 0);
  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(parent, &status, 0, nullptr), parent);
  SELFTEST_CHECK_EQ(status, 0);
  SELFTEST_CHECK_EQ(f.stop_status, (SIGSTOP << 8) | 0x7f);
  SELFTEST_CHECK_EQ(kernel_wait4(f.child, &status, 0, nullptr), f.child);
  SELFTEST_CHECK_EQ(status, SIGHUP);
  return 0;
}

// The leader of a group with a live thread stays an unreported zombie; the
// release of the last thread tells its parent.
ZAVIK_SELFTEST(proc_threaded_leader_exit, selftest_stage::late) {
  static threaded_family f;
  init_completion(&f.thread_started);
  init_completion(&f.thread_go);
  s32 pid = kernel_thread(family_leader, &f, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  task_struct *leader = task_of(pid);
  SELFTEST_CHECK(leader != nullptr);
  wait_until_zombie(leader);
  int status = 0;
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, WNOHANG, nullptr), 0);
  SELFTEST_CHECK_EQ(leader->exit_state, EXIT_ZOMBIE);
  complete(&f.thread_go);
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  SELFTEST_CHECK_EQ(status, EXIT_CODE(5));
  put_task_struct(leader);
  return 0;
}

namespace {

}  // namespace

namespace {

// A process that vforks a child that never executes or exits; both spin
// if they ever get back to user mode.
__asm__(
    ".pushsection .rodata.proc_vfork_program, \"a\"\n"
    ".balign 4\n"
    ".set push\n"
    ".set noreorder\n"
    "proc_vfork_program:\n"
    "  addiu $4, $0, 0x4112\n"  // CLONE_VFORK | CLONE_VM | SIGCHLD
    "  move  $5, $0\n"
    "  move  $6, $0\n"
    "  move  $7, $0\n"
    "  addiu $2, $0, " ZNR_STR(clone) "\n"
    "  syscall\n"
    "1:\n"
    "  b     1b\n"
    "  nop\n"
    "proc_vfork_program_end:\n"
    ".set pop\n"
    ".popsection\n");

extern "C" const u32 proc_vfork_program[], proc_vfork_program_end[];

}  // namespace

// A vfork parent killed while it waits returns and dies; its child, which
// no longer has a completion to signal, exits later without one.
ZAVIK_SELFTEST(proc_vfork_killed_parent, selftest_stage::late) {
  static fork_run vfork = {proc_vfork_program, proc_vfork_program_end, 0};
  SELFTEST_CHECK_EQ(load_fork_program(vfork), 0);
  s32 parent = kernel_thread(run_forking_process, &vfork, SIGCHLD);
  SELFTEST_CHECK(parent > 0);
  task_struct *p = task_of(parent);
  SELFTEST_CHECK(p != nullptr);
  // Until the parent sleeps in the vfork wait with its child made.
  while (list_empty(&p->children) || p->state != TASK_KILLABLE)
    schedule_timeout_uninterruptible(1);
  s32 child = task_pid_vnr(list_first_entry(&p->children, task_struct, sibling));
  put_task_struct(p);

  int status = -1;
  SELFTEST_CHECK_EQ(sys_kill(parent, SIGKILL), 0);
  SELFTEST_CHECK_EQ(kernel_wait4(parent, &status, 0, nullptr), parent);
  SELFTEST_CHECK_EQ(status, SIGKILL);
  // Now init's child.
  SELFTEST_CHECK_EQ(sys_kill(child, SIGKILL), 0);
  SELFTEST_CHECK_EQ(kernel_wait4(child, &status, 0, nullptr), child);
  SELFTEST_CHECK_EQ(status, SIGKILL);
  return 0;
}

// Instructions per fork, exit and wait of a process with an address space
// (two areas, one page touched), from user mode: a run of 16 rounds less a
// run of none, which leaves out the process's own set-up and end.
ZAVIK_SELFTEST(proc_fork_bench, selftest_stage::late) {
  constexpr u32 ROUNDS = 16;
  fork_run none = {proc_fork_loop, proc_fork_loop_end, 0};
  fork_run rounds = {proc_fork_loop, proc_fork_loop_end, ROUNDS};
  SELFTEST_CHECK_EQ(run_fork_process(none), 0);  // warm the caches
  perf_start();
  u32 start = perf_read();
  SELFTEST_CHECK_EQ(run_fork_process(none), 0);
  u32 base = perf_read() - start;
  start = perf_read();
  SELFTEST_CHECK_EQ(run_fork_process(rounds), 0);
  u32 total = perf_read() - start;
  SELFTEST_CHECK(total > base);
  u32 insns = (total - base) / ROUNDS;
  printk(KERN_INFO "proc bench: fork+exit+wait %u instructions (budget 40000)\n", insns);
  SELFTEST_CHECK(insns < 40000);
  return 0;
}

}  // namespace zavik
