// Self-tests of the vdso mappings on the processor: kernel threads exec the
// test image's /tests/vdso_time (which only reports its placement when given
// "base") and look at the new address space before it runs: the
// branch-emulation page, "[vvar]" on the kernel data page's frame and cache
// colour directly below "[vdso]", context.vdso, and a new random base per
// exec. The data page itself: an even sequence count that timekeeping moves.
#include <asm/cacheflush.h>
#include <asm/elf.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/vdso.h>
#include <zavik/binfmts.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/namei.h>
#include <zavik/jiffies.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

namespace {

constexpr const char *PROGRAM = "/tests/vdso_time";

// What one exec left in the new space, taken before it ran.
struct placement {
  int exec_result;
  unsigned long vdso;       // context.vdso
  unsigned long vvar_start, vvar_end, vvar_flags, vvar_pte;
  unsigned long vdso_start, vdso_end, vdso_flags;
  const char *vvar_name, *vdso_name;
  unsigned long emul_flags;  // the branch-emulation page's area, 0 if none
};

const char *area_name(vm_area_struct *vma) {
  return vma && vma->vm_ops && vma->vm_ops->name ? vma->vm_ops->name(vma) : "";
}

int exec_and_look(void *arg) {
  auto *p = static_cast<placement *>(arg);
  const char *argv[] = {PROGRAM, "base", nullptr};
  const char *envp[] = {nullptr};
  p->exec_result = do_execve(getname_kernel(PROGRAM), reinterpret_cast<const char __user *const __user *>(argv),
                             reinterpret_cast<const char __user *const __user *>(envp));
  if (p->exec_result)
    do_exit((-p->exec_result & 0xff) << 8);
  mm_struct *mm = current->mm;
  p->vdso = mm->context.vdso;
  vm_area_struct *vvar = find_vma(mm, p->vdso - PAGE_SIZE);
  vm_area_struct *image = find_vma(mm, p->vdso);
  if (vvar) {
    p->vvar_start = vvar->vm_start, p->vvar_end = vvar->vm_end, p->vvar_flags = vvar->vm_flags;
    p->vvar_name = area_name(vvar);
    pte_t *pte = pte_offset(mm->pgd[pgd_index(vvar->vm_start)], vvar->vm_start);
    p->vvar_pte = *pte;
  }
  if (image) {
    p->vdso_start = image->vm_start, p->vdso_end = image->vm_end, p->vdso_flags = image->vm_flags;
    p->vdso_name = area_name(image);
  }
  vm_area_struct *emul = find_vma(mm, mips_stack_top());
  p->emul_flags = emul && emul->vm_start == mips_stack_top() ? emul->vm_flags : 0;
  return 0;
}

// Runs one exec in a child process and reaps it: its wait status.
int run(placement *p) {
  memset(p, 0, sizeof(*p));
  s32 pid = kernel_thread(exec_and_look, p, SIGCHLD);
  if (pid < 0)
    return pid;
  int status = -1;
  long got = kernel_wait4(pid, &status, 0, nullptr);
  return got == pid ? status : static_cast<int>(got);
}

}  // namespace

// Each exec maps the emulation page at the stack top, "[vvar]" read-only on
// the kernel's data page at its colour and "[vdso]" above it; two execs get
// different bases.
ZAVIK_SELFTEST(vdso_mappings, selftest_stage::late) {
  placement runs[4];
  const unsigned long kdata = reinterpret_cast<unsigned long>(&vdso_data_page);
  for (placement &p : runs) {
    int status = run(&p);
    SELFTEST_CHECK_EQ(p.exec_result, 0);
    SELFTEST_CHECK(status >= 0 && !(status & 0x7f));  // exited
    SELFTEST_CHECK(p.vdso && p.vdso % PAGE_SIZE == 0);
    SELFTEST_CHECK_EQ(p.vvar_start, p.vdso - PAGE_SIZE);
    SELFTEST_CHECK_EQ(p.vvar_end, p.vdso);
    SELFTEST_CHECK(!strcmp(p.vvar_name, "[vvar]") && !strcmp(p.vdso_name, "[vdso]"));
    SELFTEST_CHECK_EQ(p.vvar_start & shm_align_mask, kdata & shm_align_mask);
    SELFTEST_CHECK_EQ(p.vvar_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC),
                      VM_READ | VM_MAYREAD);
    SELFTEST_CHECK_EQ(pte_pfn(static_cast<pte_t>(p.vvar_pte)), __pa(&vdso_data_page) >> PAGE_SHIFT);
    SELFTEST_CHECK(!(p.vvar_pte & PTE_WRITE));
    SELFTEST_CHECK_EQ(p.vdso_start, p.vdso);
    SELFTEST_CHECK_EQ(p.vdso_end - p.vdso_start, VDSO_IMAGE_SIZE);
    SELFTEST_CHECK_EQ(p.vdso_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC),
                      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC);
    SELFTEST_CHECK_EQ(p.emul_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC),
                      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC);
  }
  int distinct = 0;
  for (const placement &p : runs)
    distinct += p.vdso != runs[0].vdso;
  SELFTEST_CHECK(distinct > 0);
  return 0;
}

// The data page: the count is even between updates and moves by two per
// update; the copied clock values are the timekeeper's.
ZAVIK_SELFTEST(vdso_data_updates, selftest_stage::late) {
  const volatile vdso_data &d = vdso_data_page.data;
  u32 seq = d.seq_count;
  SELFTEST_CHECK(!(seq & 1));
  SELFTEST_CHECK_EQ(d.clock_mode, VDSO_CLOCK_R4K);  // the default board's counter advances
  SELFTEST_CHECK(d.cs_mult && d.cs_mask == 0xffffffffu && d.cs_shift < 64);
  unsigned long j = jiffies;
  while (jiffies - j < 2)
    barrier();
  u32 later = d.seq_count;
  SELFTEST_CHECK(!(later & 1) && later - seq >= 4);
  return 0;
}

}  // namespace zavik
