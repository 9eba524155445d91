// The page-fault entry of the TLB slow paths: kernel mapped-area faults are
// synchronised from the kernel's directory, user faults go to the generic
// fault on their mapping, bad user accesses get SIGSEGV (reported, rate
// limited), and kernel faults on user memory resume at their exception-table
// fix-up or end in an oops. Also the lock-free user-page pinning.
#include <asm/cp0.h>
#include <asm/fault.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbex.h>
#include <asm/thread_info.h>
#include <zavik/bug.h>
#include <zavik/highmem.h>
#include <zavik/bitops.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel_extable.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/oom.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/siginfo.h>

namespace zavik {

int show_unhandled_signals = 1;

namespace {

DEFINE_RATELIMIT_STATE(fault_report_rs, 5 * HZ, 10);

bool fatal_signal_pending(task_struct *t) {
  return signal_pending(t) && sigismember(&t->pending.signal, SIGKILL);
}

// The oops console mode: messages go out whatever locks the consoles hold.
void bust_spinlocks(int yes) {
  if (yes)
    oops_in_progress++;
  else if (oops_in_progress)
    oops_in_progress--;
}

unsigned long trap_code(const pt_regs *regs) { return (regs->cp0_cause >> 2) & 0x1f; }

// The faulting instruction: the branch's delay slot when Cause.BD is set.
unsigned long exception_epc(const pt_regs *regs) {
  unsigned long epc = regs->cp0_epc;
  if (regs->cp0_cause & (1ul << 31))
    epc += 4;
  return epc;
}

void send_fault_sig(int sig, int code, unsigned long address, const pt_regs *regs) {
  current->thread.trap_nr = trap_code(regs);
  siginfo info = {};
  info.si_signo = sig;
  info.si_code = code;
  info.si_errno = 0;
  info.si_addr = reinterpret_cast<void *>(address);
  force_sig_info(sig, &info, current);
}

// A kernel mapped-area address: copy the kernel directory's entry into the
// current directory. Returns false when the kernel has no mapping there.
bool vmalloc_fault(unsigned long address) {
  unsigned long offset = pgd_index(address);
  pgd_t *pgd = reinterpret_cast<pgd_t *>(current_page_dir) + offset;
  pgd_t *pgd_k = kernel_page_dir + offset;
  if (pgd_none(*pgd_k))
    return false;
  *pgd = *pgd_k;
  return pte_present(*pte_offset(*pgd_k, address));
}

}  // namespace

bool fixup_exception(pt_regs *regs) {
  const exception_table_entry *fixup = search_exception_tables(exception_epc(regs));
  if (!fixup)
    return false;
  regs->cp0_epc = fixup->fixup;
  return true;
}

namespace {

// The body of __do_page_fault, inlined into the exception path's entry too.
__always_inline void page_fault(pt_regs *regs, unsigned long write, unsigned long address) {
  task_struct *tsk = current;
  mm_struct *mm = tsk->mm;
  int si_code = SEGV_MAPERR;
  unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
  vm_area_struct *vma;

  if (address >= VMALLOC_START && address <= VMALLOC_END) {
    if (!vmalloc_fault(address))
      goto no_context;
    return;
  }

  // Faults disabled, atomic context or no space; the two counts are read
  // in place rather than through pagefault_disabled() and preempt_count().
  if (tsk->pagefault_disabled || current_thread_info()->preempt_count || !mm)
    goto bad_area_nosemaphore;

  if (user_mode(regs))
    flags |= FAULT_FLAG_USER;
retry:
  down_read(&mm->mmap_sem);
  vma = find_vma(mm, address);
  if (!vma)
    goto bad_area;
  if (vma->vm_start > address) {
    if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, address))
      goto bad_area;
  }
  si_code = SEGV_ACCERR;
  if (write) {
    if (!(vma->vm_flags & VM_WRITE))
      goto bad_area;
    flags |= FAULT_FLAG_WRITE;
  } else if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
    goto bad_area;
  }

  {
    unsigned int fault = handle_mm_fault(vma, address, flags);
    if ((fault & VM_FAULT_RETRY) && fatal_signal_pending(tsk))
      return;
    if (fault & VM_FAULT_ERROR) {
      if (fault & VM_FAULT_OOM) {
        up_read(&mm->mmap_sem);
        if (!user_mode(regs))
          goto no_context;
        pagefault_out_of_memory();
        return;
      }
      if (fault & VM_FAULT_SIGSEGV)
        goto bad_area;
      if (fault & VM_FAULT_SIGBUS) {
        up_read(&mm->mmap_sem);
        if (!user_mode(regs))
          goto no_context;
        send_fault_sig(SIGBUS, BUS_ADRERR, address, regs);
        tsk->thread.cp0_badvaddr = address;
        return;
      }
      BUG();
    }
    if (flags & FAULT_FLAG_ALLOW_RETRY) {
      if (fault & VM_FAULT_MAJOR)
        tsk->maj_flt++;
      else
        tsk->min_flt++;
      if (fault & VM_FAULT_RETRY) {
        flags &= ~FAULT_FLAG_ALLOW_RETRY;
        flags |= FAULT_FLAG_TRIED;
        goto retry;  // the generic fault dropped the lock
      }
    }
    up_read(&mm->mmap_sem);
    return;
  }

bad_area:
  up_read(&mm->mmap_sem);
bad_area_nosemaphore:
  if (user_mode(regs)) {
    tsk->thread.cp0_badvaddr = address;
    tsk->thread.error_code = write;
    if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV) && __ratelimit(&fault_report_rs)) {
      pr_info("do_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx\n", tsk->comm,
              write ? "write access to" : "read access from", 8, address);
      pr_info("epc = %0*lx in", 8, regs->cp0_epc);
      print_vma_addr(" ", regs->cp0_epc);
      pr_cont("\n");
      pr_info("ra  = %0*lx in", 8, regs->regs[31]);
      print_vma_addr(" ", regs->regs[31]);
      pr_cont("\n");
    }
    send_fault_sig(SIGSEGV, si_code, address, regs);
    return;
  }

no_context:
  if (fixup_exception(regs)) {
    tsk->thread.cp0_baduaddr = address;
    return;
  }
  bust_spinlocks(1);
  printk(KERN_ALERT
         "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
         0, 8, address, 8, regs->cp0_epc, 8, regs->regs[31]);
  die("Oops", regs);
}

}  // namespace

void __do_page_fault(pt_regs *regs, unsigned long write, unsigned long address) {
  page_fault(regs, write, address);
}

ZAVIK_ASM_LINKAGE void do_page_fault(pt_regs *regs, unsigned long write, unsigned long address) {
  page_fault(regs, write, address);
}

// ---------------------------------------------------------------- user-page pinning

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  start &= PAGE_MASK;
  unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
  unsigned long end = start + len;
  unsigned long limit = current_thread_info()->addr_limit;
  if ((start | len | end) & limit)
    return 0;
  int nr = 0;
  irq_save_guard guard;
  pgd_t *pgd = current->mm->pgd;
  unsigned long addr = start;
  while (addr < end) {
    pgd_t dir = pgd[pgd_index(addr)];
    if (pgd_none(dir))
      break;
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (next == 0 || next > end)
      next = end;
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t pte = *pte_offset(dir, addr);
      if (!pte_present(pte) || (write && !(pte & PTE_WRITE)))
        return nr;
      page *p = pfn_to_page(pte_pfn(pte));
      get_page(p);
      set_bit(PG_referenced, &p->flags);
      pages[nr++] = p;
    }
  }
  return nr;
}

// The data cache may alias, so the lock-free walk is never used here.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  start &= PAGE_MASK;
  unsigned long n = (static_cast<unsigned long>(nr_pages) << PAGE_SHIFT) >> PAGE_SHIFT;
  return static_cast<int>(get_user_pages_unlocked(start, n, pages, write ? FOLL_WRITE : 0));
}

}  // namespace zavik
