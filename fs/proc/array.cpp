// The status and statistics files of a process or thread: "status" in
// labelled lines, "stat" as one line of numbers (for the thread or its whole
// group), "statm" in pages, and the set printers other listings share.
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <zavik/cred.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kdev_t.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/pid.h>
#include <zavik/ptrace.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/cputime.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/seq_file.h>
#include <zavik/signal.h>
#include <zavik/string.h>
#include <zavik/tty.h>
#include <asm/page.h>

#include "internal.h"

namespace zavik {

namespace {

// Builds the text of the per-process status files by reading a task's fields and writing them
// through seq_file. The status printer strings together helpers for name, identity, memory,
// signals and capabilities, while both stat entry points share one worker that differs only in
// whether it totals the thread group. Values that need RCU or disabled interrupts are mostly
// copied to locals first and printed later. Memory figures come from an mm reference taken with
// get_task_mm and dropped with mmput, and a task without an mm still gets valid output. Labels,
// field order and fixed zeros form the format that readers parse, so they must not shift.
constexpr unsigned PROC_MODE_READ_FSCREDS_NOAUDIT = 0x01 | PTRACE_MODE_FSCREDS | PTRACE_MODE_NOAUDIT;

// The order is tied to get_task_state: entry 0 means no state bit is set, and entry n stands for
// bit n-1. The last entry lies beyond what the seven-bit mask can reach and is picked only by the
// idle test.
const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

// Turns the highest set state bit into an index. With bits 0x4, clz gives 29 and 32 - 29 = 3,
// which selects "T (stopped)". do_task_stat uses just the first character of the result, so each
// string must begin with its state letter.
const char *get_task_state(const task_struct *tsk) {
  long state = tsk->state;
  // Idle has to be tested first, and on all of its bits, because the mask below would otherwise
  // reduce it to an ordinary state.
  if ((state & TASK_IDLE) == TASK_IDLE)
    return task_state_array[8];
  unsigned long bits = static_cast<unsigned long>(state | tsk->exit_state) & 0x7f;
  // __builtin_clz is undefined for 0, so a task with no bits set is given index 0 directly.
  unsigned int index = bits ? 32 - static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(bits))) : 0;
  return task_state_array[index];
}

// The command name with tab, newline and backslash escaped.
void proc_task_name(seq_file *m, task_struct *p) {
  char tcomm[TASK_COMM_LEN];
  // Works on a local copy, so the loop below walks a name that does not change under it.
  __get_task_comm(tcomm, sizeof(tcomm), p);
  for (const char *s = tcomm; *s; s++) {
    if (*s == '\t')
      seq_puts(m, "\\t");
    else if (*s == '\n')
      seq_puts(m, "\\n");
    else if (*s == '\\')
      seq_puts(m, "\\\\");
    else
      seq_putc(m, *s);
  }
}

// Prints the State to Groups lines. Process ids are translated into ns, so the same task can show
// different numbers to readers in different pid namespaces.
void task_state(seq_file *m, pid_namespace *ns, task_struct *p) {
  // The RCU section covers the credentials, the parent links and the descriptor table; it stays
  // open until the last group id is printed because c and gi are used directly, not copied.
  rcu_read_lock();
  const cred *c = __task_cred(p);
  // real_parent is followed only while the task passes pid_alive; otherwise the parent is reported
  // as 0. The parent is shown by its thread group id.
  int ppid = pid_alive(p) ? pid_nr_ns(task_tgid(p->real_parent), ns) : 0;
  int tpid = 0;
  // The parent counts as a tracer only while p->ptrace is set. Unlike PPid, this is the id of the
  // tracing thread itself, not of its group.
  if (pid_alive(p) && p->ptrace && p->parent)
    tpid = pid_nr_ns(task_pid(p->parent), ns);
  int tgid = pid_nr_ns(task_tgid(p), ns);
  int pid = pid_nr_ns(task_pid(p), ns);
  unsigned max_fds = 0;
  // A task may have no file table, for example once it has released it on exit; FDSize is then 0.
  if (p->files)
    max_fds = files_fdtable(p->files)->max_fds;
  seq_printf(m, "State:\t%s", get_task_state(p));
  seq_put_decimal_ull(m, "\nTgid:\t", static_cast<unsigned>(tgid));
  seq_put_decimal_ull(m, "\nNgid:\t", 0);
  seq_put_decimal_ull(m, "\nPid:\t", static_cast<unsigned>(pid));
  seq_put_decimal_ull(m, "\nPPid:\t", static_cast<unsigned>(ppid));
  seq_put_decimal_ull(m, "\nTracerPid:\t", static_cast<unsigned>(tpid));
  seq_put_decimal_ull(m, "\nUid:\t", c->uid);
  seq_put_decimal_ull(m, "\t", c->euid);
  seq_put_decimal_ull(m, "\t", c->suid);
  seq_put_decimal_ull(m, "\t", c->fsuid);
  seq_put_decimal_ull(m, "\nGid:\t", c->gid);
  seq_put_decimal_ull(m, "\t", c->egid);
  seq_put_decimal_ull(m, "\t", c->sgid);
  seq_put_decimal_ull(m, "\t", c->fsgid);
  seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
  seq_puts(m, "\nGroups:\t");
  const group_info *gi = c->group_info;
  // The label already ends in a tab, so the first id gets no separator and later ones get a space.
  // A null group_info prints an empty list.
  for (int g = 0; gi && g < gi->ngroups; g++)
    seq_put_decimal_ull(m, g ? " " : "", gi->gid[g]);
  rcu_read_unlock();
  seq_putc(m, ' ');
  seq_putc(m, '\n');
}

// Sorts signals by handler: ignored ones go to ign, those with a real handler to catcher, and
// default ones to neither. It only adds bits, so callers must empty both sets first, and must have
// checked that p->sighand is not null.
void collect_sigign_sigcatch(task_struct *p, sigset_t *ign, sigset_t *catcher) {
  k_sigaction *k = p->sighand->action;
  // Signals count from 1 but the action array from 0, so signal 9 is read from action[8].
  for (int i = 1; i <= _NSIG; ++i, ++k) {
    if (k->sa.sa_handler == SIG_IGN)
      sigaddset(ign, i);
    else if (k->sa.sa_handler != SIG_DFL)
      sigaddset(catcher, i);
  }
}

// Takes a snapshot of the signal state inside the guard and prints it afterwards. The sets are
// emptied first so that a task without sighand or signal still prints every line, with zeros.
void task_sig(seq_file *m, task_struct *p) {
  sigset_t pending, shpending, blocked, ignored, caught;
  sigemptyset(&pending);
  sigemptyset(&shpending);
  sigemptyset(&blocked);
  sigemptyset(&ignored);
  sigemptyset(&caught);
  int num_threads = 0;
  unsigned int qsize = 0;
  unsigned long qlim = 0;
  {
    irq_save_guard guard;
    if (p->sighand && p->signal) {
      pending = p->pending.signal;
      shpending = p->signal->shared_pending.signal;
      blocked = p->blocked;
      collect_sigign_sigcatch(p, &ignored, &caught);
      num_threads = get_nr_threads(p);
      rcu_read_lock();
      // The queued-signal count belongs to the user, not the task, and is reached through the
      // credentials, hence the RCU section.
      qsize = static_cast<unsigned>(atomic_read(&__task_cred(p)->user->sigpending));
      rcu_read_unlock();
      qlim = p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
    }
  }
  seq_put_decimal_ull(m, "Threads:\t", static_cast<unsigned>(num_threads));
  seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
  seq_put_decimal_ull(m, "/", qlim);
  // Only this header starts with a newline: it ends the SigQ line, whereas render_sigset_t ends
  // each of its own lines.
  render_sigset_t(m, "\nSigPnd:\t", &pending);
  render_sigset_t(m, "ShdPnd:\t", &shpending);
  render_sigset_t(m, "SigBlk:\t", &blocked);
  render_sigset_t(m, "SigIgn:\t", &ignored);
  render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(seq_file *m, task_struct *p) {
  rcu_read_lock();
  const cred *c = __task_cred(p);
  // Copies the five sets by value so that they can be printed after the RCU section ends.
  kernel_cap inh = c->cap_inheritable, prm = c->cap_permitted, eff = c->cap_effective, bnd = c->cap_bset,
             amb = c->cap_ambient;
  rcu_read_unlock();
  render_cap_t(m, "CapInh:\t", &inh);
  render_cap_t(m, "CapPrm:\t", &prm);
  render_cap_t(m, "CapEff:\t", &eff);
  render_cap_t(m, "CapBnd:\t", &bnd);
  render_cap_t(m, "CapAmb:\t", &amb);
}

// Rounds the code range outwards to whole pages and returns KiB. With 4 KiB pages, code from
// 0x400100 to 0x402010 covers 0x400000 to 0x403000, giving 12.
unsigned long code_pages_kb(const mm_struct *mm) {
  return ((PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10);
}

// The tty's number: minor low 8 bits, major in bits 8-19, the minor's rest
// from bit 20.
u32 encode_dev(u32 dev) {
  // Major 136 and minor 300 (0x12c) give 0x2c | 0x8800 | 0x100000 = 0x10882c.
  u32 major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// Collects everything into locals, then prints one line whose fields are known by position alone.
// With whole set, faults, CPU time and guest time cover the thread group; otherwise they are the
// task's own. Without ptrace access the line keeps its shape, but addresses, wchan and the exit
// code are replaced by constants.
int do_task_stat(seq_file *m, pid_namespace *ns, task_struct *task, bool whole) {
  bool permitted = ptrace_may_access(task, PROC_MODE_READ_FSCREDS_NOAUDIT);
  unsigned long vsize = 0, eip = 0, esp = 0, rsslim = 0;
  mm_struct *mm = get_task_mm(task);
  if (mm) {
    vsize = task_vsize(mm);
    // Only a task that is exiting or dumping core holds still enough for
    // its saved user registers to mean anything.
    if (permitted && (task->flags & (PF_EXITING | PF_DUMPCORE)) && task->stack) {
      const pt_regs *regs = task_pt_regs(task);
      // On MIPS, register 29 is the stack pointer and the EPC holds the user program counter. Both
      // fields stay 0 for other tasks.
      esp = regs->regs[29];
      eip = regs->cp0_epc;
    }
  }
  sigset_t sigign, sigcatch;
  sigemptyset(&sigign);
  sigemptyset(&sigcatch);
  u32 tty_nr = 0;
  int tty_pgrp = -1, num_threads = 0, ppid = 0, pgid = -1, sid = -1;
  unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
  u64 cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
  char state = *get_task_state(task);
  {
    irq_save_guard guard;
    signal_struct *sig = task->signal;
    // A task already stripped of its signal structures skips this block and keeps the defaults set
    // above: -1 for session, group and terminal group, and 0 for the rest.
    if (task->sighand && sig) {
      if (sig->tty) {
        pid *pgrp = sig->tty->pgrp;
        tty_pgrp = pgrp ? pid_nr_ns(pgrp, ns) : -1;
        tty_nr = encode_dev(tty_devnum(sig->tty));
      }
      num_threads = get_nr_threads(task);
      collect_sigign_sigcatch(task, &sigign, &sigcatch);
      cmin_flt = sig->cmin_flt;
      cmaj_flt = sig->cmaj_flt;
      cutime = sig->cutime;
      cstime = sig->cstime;
      cgtime = sig->cgtime;
      rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
      if (whole) {
        task_struct *t;
        for_each_thread(task, t) {
          min_flt += t->min_flt;
          maj_flt += t->maj_flt;
          gtime += t->gtime;
        }
        // The loop above counts only threads still in the group; the totals held in sig are added
        // on top.
        min_flt += sig->min_flt;
        maj_flt += sig->maj_flt;
        gtime += sig->gtime;
      }
      rcu_read_lock();
      sid = pid_nr_ns(task_session(task), ns);
      pgid = pid_nr_ns(task_pgrp(task), ns);
      ppid = pid_alive(task) ? pid_nr_ns(task_tgid(task->real_parent), ns) : 0;
      rcu_read_unlock();
    }
  }
  if (whole)
    thread_group_cputime_adjusted(task, &utime, &stime);
  // Reports only whether the task is waiting, as 0 or 1, never the address. For a whole group it
  // is asked only when there are fewer than two threads, since one thread's wait would not
  // describe the others. num_threads must be filled in before this.
  int wchan = permitted && (!whole || num_threads < 2) && get_wchan(task) ? 1 : 0;
  if (!whole) {
    min_flt = task->min_flt;
    maj_flt = task->maj_flt;
    task_cputime_adjusted(task, &utime, &stime);
    gtime = task->gtime;
  }
  int priority = task->prio - MAX_RT_PRIO;
  // Nice 0 corresponds to static priority 120, so 125 prints as 5 and 100 as -20.
  int nice = task->static_prio - 120;
  u64 start_time = nsec_to_clock_t(task->real_start_time);

  seq_put_decimal_ll(m, "", pid_nr_ns(task_pid(task), ns));
  seq_puts(m, " (");
  char tcomm[TASK_COMM_LEN];
  __get_task_comm(tcomm, sizeof(tcomm), task);
  seq_puts(m, tcomm);
  seq_puts(m, ") ");
  seq_putc(m, state);
  seq_put_decimal_ll(m, " ", ppid);
  seq_put_decimal_ll(m, " ", pgid);
  seq_put_decimal_ll(m, " ", sid);
  seq_put_decimal_ll(m, " ", tty_nr);
  seq_put_decimal_ll(m, " ", tty_pgrp);
  seq_put_decimal_ull(m, " ", task->flags);
  seq_put_decimal_ull(m, " ", min_flt);
  seq_put_decimal_ull(m, " ", cmin_flt);
  seq_put_decimal_ull(m, " ", maj_flt);
  seq_put_decimal_ull(m, " ", cmaj_flt);
  seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
  seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
  seq_put_decimal_ll(m, " ", static_cast<long long>(nsec_to_clock_t(cutime)));
  seq_put_decimal_ll(m, " ", static_cast<long long>(nsec_to_clock_t(cstime)));
  seq_put_decimal_ll(m, " ", priority);
  seq_put_decimal_ll(m, " ", nice);
  seq_put_decimal_ll(m, " ", num_threads);
  // This and the later literal zeros hold the place of fields that carry no value here; dropping
  // one would shift every field after it.
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", start_time);
  seq_put_decimal_ull(m, " ", vsize);
  seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
  seq_put_decimal_ull(m, " ", rsslim);
  // Three cases are kept apart: 0 means no address space, 1 means there is one but the reader may
  // not see the address, and anything else is the address.
  seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
  seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
  seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
  seq_put_decimal_ull(m, " ", esp);
  seq_put_decimal_ull(m, " ", eip);
  // Signal words reduced to signals 1-31, as the line has always shown.
  seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", static_cast<unsigned>(wchan));
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ll(m, " ", task->exit_signal);
  seq_put_decimal_ll(m, " ", 0);
  seq_put_decimal_ull(m, " ", task->rt_priority);
  seq_put_decimal_ull(m, " ", task->policy);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
  seq_put_decimal_ll(m, " ", static_cast<long long>(nsec_to_clock_t(cgtime)));
  // Both branches must write seven fields, so a field added to one needs its match in the other.
  if (mm && permitted) {
    seq_put_decimal_ull(m, " ", mm->start_data);
    seq_put_decimal_ull(m, " ", mm->end_data);
    seq_put_decimal_ull(m, " ", mm->start_brk);
    seq_put_decimal_ull(m, " ", mm->arg_start);
    seq_put_decimal_ull(m, " ", mm->arg_end);
    seq_put_decimal_ull(m, " ", mm->env_start);
    seq_put_decimal_ull(m, " ", mm->env_end);
  } else {
    seq_puts(m, " 0 0 0 0 0 0 0");
  }
  seq_put_decimal_ll(m, " ", permitted ? task->exit_code : 0);
  seq_putc(m, '\n');
  // Dropped only here because the printing above still reads mm.
  if (mm)
    mmput(mm);
  return 0;
}

}  // namespace

// Writes the header and the set as a hex mask, then ends the line. Signals 1 and 9 give a mask
// ending in 101: the last digit covers signals 1-4, the one before it 5-8, and the next 9-12. The
// step of four relies on _NSIG being a multiple of 4.
void render_sigset_t(seq_file *m, const char *header, const sigset_t *set) {
  seq_puts(m, header);
  // 32 hex digits, signal 128 first; each digit holds four signals.
  for (int i = _NSIG; i > 0; i -= 4) {
    int x = 0;
    if (sigismember(set, i))
      x |= 8;
    if (sigismember(set, i - 1))
      x |= 4;
    if (sigismember(set, i - 2))
      x |= 2;
    if (sigismember(set, i - 3))
      x |= 1;
    seq_putc(m, "0123456789abcdef"[x]);
  }
  seq_putc(m, '\n');
}

void render_cap_t(seq_file *m, const char *header, const kernel_cap *a) {
  seq_puts(m, header);
  // The high word goes first so that the two halves read as one 64-bit number: cap[1] = 0x3f and
  // cap[0] = 0xffffffff print as 0000003fffffffff.
  seq_printf(m, "%08x%08x\n", a->cap[1], a->cap[0]);
}

unsigned long task_vsize(mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

// Returns the total size and fills the other counts, all in pages. Resident is shared (file plus
// shmem pages) plus anonymous pages, so shared never has to be added to it again. Text rounds the
// end up and the start down, as code_pages_kb does. mm must not be null.
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident) {
  *shared = static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES));
  *text = (PAGE_ALIGN(mm->end_code) >> PAGE_SHIFT) - (mm->start_code >> PAGE_SHIFT);
  *data = mm->data_vm + mm->stack_vm;
  *resident = *shared + static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES));
  return mm->total_vm;
}

void task_mem(seq_file *m, mm_struct *mm) {
  unsigned long anon = static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES));
  unsigned long file = static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES));
  unsigned long shmem = static_cast<unsigned long>(get_mm_counter(mm, MM_SHMEMPAGES));
  unsigned long swap = static_cast<unsigned long>(get_mm_counter(mm, MM_SWAPENTS));
  unsigned long total_vm = mm->total_vm;
  unsigned long total_rss = anon + file + shmem;
  // The stored peak can lag behind current use, so the larger of the two is shown and VmPeak is
  // never below VmSize; the next line does the same for resident memory.
  unsigned long hiwater_vm = mm->hiwater_vm > total_vm ? mm->hiwater_vm : total_vm;
  unsigned long hiwater_rss = mm->hiwater_rss > total_rss ? mm->hiwater_rss : total_rss;
  unsigned long text = code_pages_kb(mm);
  // Library code is whatever executable mapping is left after the program's own text. With 4 KiB
  // pages, 100 executable pages are 400 KiB, and 12 KiB of text leaves 388. The comparison keeps
  // the unsigned subtraction from wrapping when text is larger.
  unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) > text ? (mm->exec_vm << (PAGE_SHIFT - 10)) - text : 0;
  unsigned long ptes = static_cast<unsigned long>(atomic_read(&mm->nr_ptes)) * (PAGE_SIZE >> 10);
  // Shifting by PAGE_SHIFT - 10 turns pages into KiB; text, lib and ptes are in KiB already and
  // must not be shifted. Arguments match the labels by order only.
  seq_printf(m,
             "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
             "VmRSS:\t%8lu kB\nRssAnon:\t%8lu kB\nRssFile:\t%8lu kB\nRssShmem:\t%8lu kB\nVmData:\t%8lu kB\n"
             "VmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\nVmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\n"
             "VmSwap:\t%8lu kB\n",
             hiwater_vm << (PAGE_SHIFT - 10), total_vm << (PAGE_SHIFT - 10), mm->locked_vm << (PAGE_SHIFT - 10),
             mm->pinned_vm << (PAGE_SHIFT - 10), hiwater_rss << (PAGE_SHIFT - 10), total_rss << (PAGE_SHIFT - 10),
             anon << (PAGE_SHIFT - 10), file << (PAGE_SHIFT - 10), shmem << (PAGE_SHIFT - 10),
             mm->data_vm << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10), text, lib, ptes, 0ul,
             swap << (PAGE_SHIFT - 10));
}

int proc_pid_status(seq_file *m, pid_namespace *ns, pid *, task_struct *task) {
  seq_puts(m, "Name:\t");
  proc_task_name(m, task);
  seq_putc(m, '\n');
  // A task without an fs structure gets no Umask line at all.
  if (task->fs)
    seq_printf(m, "Umask:\t%#04o\n", task->fs->umask);
  task_state(m, ns, task);
  mm_struct *mm = get_task_mm(task);
  // Kernel threads and tasks that have given up their address space have no mm, so the Vm and Rss
  // lines are left out instead of shown as zeros.
  if (mm) {
    task_mem(m, mm);
    mmput(mm);
  }
  task_sig(m, task);
  task_cap(m, task);
  seq_puts(m, "NoNewPrivs:\t");
  seq_put_decimal_ull(m, "", task_no_new_privs(task) ? 1 : 0);
  // This processor's speculation-control query always answers "unknown".
  seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown\n");
  seq_puts(m, "Cpus_allowed:\t1\nCpus_allowed_list:\t0\n");
  seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->nvcsw);
  seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->nivcsw);
  seq_putc(m, '\n');
  return 0;
}

// The flag picks the scope: false reports this thread alone, true the totals of its group.
int proc_tid_stat(seq_file *m, pid_namespace *ns, pid *, task_struct *task) { return do_task_stat(m, ns, task, false); }
int proc_tgid_stat(seq_file *m, pid_namespace *ns, pid *, task_struct *task) { return do_task_stat(m, ns, task, true); }

// Prints seven page counts; the fifth and seventh are fixed zeros that keep the positions. Without
// an mm every field is 0, so the line is still complete.
int proc_pid_statm(seq_file *m, pid_namespace *, pid *, task_struct *task) {
  unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
  mm_struct *mm = get_task_mm(task);
  if (mm) {
    size = task_statm(mm, &shared, &text, &data, &resident);
    mmput(mm);
  }
  seq_put_decimal_ull(m, "", size);
  seq_put_decimal_ull(m, " ", resident);
  seq_put_decimal_ull(m, " ", shared);
  seq_put_decimal_ull(m, " ", text);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", data);
  seq_put_decimal_ull(m, " ", 0);
  seq_putc(m, '\n');
  return 0;
}

}  // namespace zavik
