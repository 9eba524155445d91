// The page-fault entry and the address-space layout on the host, over fakes
// of the address-space services (mappings, the generic fault, signals): the
// SIGSEGV codes and reports, stack growth, the generic fault's results,
// exception-table fix-ups and oopses, kernel mapped-area faults, and where
// new mappings go.
#include <asm/cacheflush.h>
#include <asm/fault.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tlbex.h>
#include <gtest/gtest.h>
#include <host/printk.h>
#include <setjmp.h>
#include <zavik/errno.h>
#include <zavik/extable.h>
#include <zavik/jiffies.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/siginfo.h>

#include <string>
#include <vector>

namespace zavik {

extern exception_table_entry *__start___ex_table, *__stop___ex_table;
unsigned long arch_get_unmapped_area(void *, unsigned long, unsigned long, unsigned long, unsigned long);
unsigned long arch_get_unmapped_area_topdown(void *, unsigned long, unsigned long, unsigned long, unsigned long);
bool __virt_addr_valid(const volatile void *kaddr);

namespace {

struct fakes {
  task_struct task;
  std::vector<vm_area_struct *> vmas;
  int expand_calls, expand_result;
  std::vector<unsigned> fault_flags;      // flags of each handle_mm_fault call
  std::vector<unsigned> fault_results;    // results to return, in order
  int oom_calls;
  std::vector<siginfo> signals;
  bool died;
  jmp_buf die_jump;
  unsigned long stack_limit = 8ul << 20;
  unsigned int personality;
  std::vector<vm_unmapped_area_info> searches;
  unsigned long search_result;
} *f;

}  // namespace

unsigned long current_page_dir;
unsigned long shm_align_mask = PAGE_SIZE - 1;
pgd_t kernel_page_dir[PTRS_PER_PGD];
pte_t invalid_pte_table[PTRS_PER_PTE];
int legacy_va_layout;

task_struct *get_current() { return &f->task; }
thread_info the_thread_info;
thread_info *current_thread_info() { return &the_thread_info; }

vm_area_struct *find_vma(mm_struct *, unsigned long addr) {
  for (vm_area_struct *v : f->vmas)
    if (v->vm_end > addr)
      return v;
  return nullptr;
}
int expand_stack(vm_area_struct *vma, unsigned long address) {
  f->expand_calls++;
  if (!f->expand_result)
    vma->vm_start = address & PAGE_MASK;
  return f->expand_result;
}
unsigned int handle_mm_fault(vm_area_struct *vma, unsigned long, unsigned int flags) {
  f->fault_flags.push_back(flags);
  unsigned r = f->fault_results.empty() ? 0 : f->fault_results.front();
  if (!f->fault_results.empty())
    f->fault_results.erase(f->fault_results.begin());
  if (r & 0x400)  // a retry drops the lock, as the generic fault does
    up_read(&vma->vm_mm->mmap_sem);
  return r;
}
void pagefault_out_of_memory() { f->oom_calls++; }
void print_vma_addr(const char *, unsigned long) {}
long get_user_pages_unlocked(unsigned long, unsigned long, page **, unsigned int) { return 0; }
int force_sig_info(int sig, siginfo *info, task_struct *) {
  EXPECT_EQ(info->si_signo, sig);
  f->signals.push_back(*info);
  return 0;
}
bool unhandled_signal(task_struct *, int) { return true; }
void die(const char *str, pt_regs *) {
  EXPECT_STREQ(str, "Oops");
  f->died = true;
  longjmp(f->die_jump, 1);
}
unsigned long vm_unmapped_area(vm_unmapped_area_info *info) {
  f->searches.push_back(*info);
  return f->search_result;
}
unsigned long vm_start_gap(const vm_area_struct *vma) {
  unsigned long start = vma->vm_start;
  if (vma->vm_flags & VM_GROWSDOWN)
    start = start > stack_guard_gap ? start - stack_guard_gap : 0;
  return start;
}
unsigned long task_stack_limit(task_struct *) { return f->stack_limit; }
unsigned int task_personality(task_struct *) { return f->personality; }

namespace {

constexpr unsigned long USER_MODE = 0x10;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = new fakes();
    strcpy(f->task.comm, "prog");
    the_thread_info = {};
    the_thread_info.addr_limit = 0x80000000;
    f->task.stack = &the_thread_info;
    regs.cp0_status = USER_MODE;
    regs.cp0_epc = 0x00400000;
    regs.regs[31] = 0x00401000;
    regs.cp0_cause = 2 << 2;
    host::reset_printk();
    jiffies = 100000;  // a fresh interval of the report limit
  }
  void TearDown() override {
    EXPECT_EQ(mm.mmap_sem.count, 0) << "the mmap lock is balanced";
    delete f;
  }
  void with_mm() {
    INIT_LIST_HEAD(&mm.mmap_sem.wait_list);
    f->task.mm = &mm;
  }
  vm_area_struct *add_vma(unsigned long start, unsigned long end, unsigned long flags) {
    vm_area_struct *v = &vmas[f->vmas.size()];
    *v = {};
    v->vm_start = start;
    v->vm_end = end;
    v->vm_flags = flags;
    v->vm_mm = &mm;
    f->vmas.push_back(v);
    return v;
  }
  void fault(unsigned long write, unsigned long address) { __do_page_fault(&regs, write, address); }
  std::string log() const { return host::printk_messages.text; }

  pt_regs regs = {};
  mm_struct mm = {};
  vm_area_struct vmas[4];
};

// Without an address space a user read of address 0 is a mapping error,
// reported as the three lines, with the thread's fault record filled.
TEST_F(FaultTest, ReadOfZeroWithoutAddressSpace) {
  fault(0, 0);
  ASSERT_EQ(f->signals.size(), 1u);
  EXPECT_EQ(f->signals[0].si_signo, SIGSEGV);
  EXPECT_EQ(f->signals[0].si_code, SEGV_MAPERR);
  EXPECT_EQ(f->signals[0].si_errno, 0);
  EXPECT_EQ(f->signals[0].si_addr, nullptr);
  EXPECT_EQ(f->task.thread.cp0_badvaddr, 0u);
  EXPECT_EQ(f->task.thread.error_code, 0u);
  EXPECT_EQ(f->task.thread.trap_nr, 2u);
  EXPECT_NE(log().find("do_page_fault(): sending SIGSEGV to prog for invalid read access from 00000000\n"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("epc = 00400000 in\n"), std::string::npos) << log();
  EXPECT_NE(log().find("ra  = 00401000 in\n"), std::string::npos) << log();
}

// Access checks against the mapping: a write needs write, a read any right.
TEST_F(FaultTest, MappingRights) {
  with_mm();
  add_vma(0x00400000, 0x00402000, VM_READ);
  add_vma(0x00500000, 0x00501000, 0);
  struct {
    unsigned long write, addr;
    int code;  // 0: no signal, the generic fault ran
  } cases[] = {
      {1, 0x00400010, SEGV_ACCERR}, {0, 0x00400010, 0},           {0, 0x00500000, SEGV_ACCERR},
      {0, 0x00480000, SEGV_MAPERR}, {0, 0x00600000, SEGV_MAPERR},
  };
  for (auto &c : cases) {
    f->signals.clear();
    f->fault_flags.clear();
    fault(c.write, c.addr);
    if (!c.code) {
      EXPECT_TRUE(f->signals.empty()) << std::hex << c.addr;
      ASSERT_EQ(f->fault_flags.size(), 1u);
      EXPECT_EQ(f->fault_flags[0], 0x54u);  // allow-retry, killable, user
    } else {
      ASSERT_EQ(f->signals.size(), 1u) << std::hex << c.addr;
      EXPECT_EQ(f->signals[0].si_code, c.code) << std::hex << c.addr;
      EXPECT_TRUE(f->fault_flags.empty());
    }
  }
  EXPECT_NE(log().find("invalid write access to 00400010"), std::string::npos) << log();
}

// Below a grows-down mapping the stack is extended; failure is a bad area.
TEST_F(FaultTest, StackGrowsDown) {
  with_mm();
  vm_area_struct *stack = add_vma(0x7ff00000, 0x7ff10000, VM_READ | VM_WRITE | VM_GROWSDOWN);
  fault(1, 0x7fefeff0);
  EXPECT_EQ(f->expand_calls, 1);
  EXPECT_EQ(stack->vm_start, 0x7fefe000u);
  ASSERT_EQ(f->fault_flags.size(), 1u);
  EXPECT_EQ(f->fault_flags[0], 0x55u);  // and the write flag
  f->expand_result = -ENOMEM;
  fault(1, 0x7fe00000);
  ASSERT_EQ(f->signals.size(), 1u);
  EXPECT_EQ(f->signals[0].si_code, SEGV_MAPERR);
}

// The generic fault's results: counters, one retry, SIGBUS, out of memory.
TEST_F(FaultTest, GenericFaultResults) {
  with_mm();
  add_vma(0x00400000, 0x00402000, VM_READ | VM_WRITE);
  f->fault_results = {0x004};  // major
  fault(0, 0x00400000);
  f->fault_results = {0};
  fault(0, 0x00400000);
  EXPECT_EQ(f->task.maj_flt, 1u);
  EXPECT_EQ(f->task.min_flt, 1u);

  f->fault_flags.clear();
  f->fault_results = {0x400, 0};  // retry, then done
  fault(1, 0x00400000);
  ASSERT_EQ(f->fault_flags.size(), 2u);
  EXPECT_EQ(f->fault_flags[1], (f->fault_flags[0] & ~0x04u) | 0x20u);  // tried, no allow-retry
  EXPECT_EQ(f->task.min_flt, 2u);  // counted on the first attempt only

  f->fault_results = {0x002};  // bus error
  fault(0, 0x00401000);
  ASSERT_EQ(f->signals.size(), 1u);
  EXPECT_EQ(f->signals[0].si_signo, SIGBUS);
  EXPECT_EQ(f->signals[0].si_code, BUS_ADRERR);
  EXPECT_EQ(f->task.thread.cp0_badvaddr, 0x00401000u);

  f->fault_results = {0x001};  // out of memory
  fault(0, 0x00401000);
  EXPECT_EQ(f->oom_calls, 1);
  EXPECT_EQ(f->signals.size(), 1u);

  f->fault_results = {0x040};  // segmentation fault
  fault(0, 0x00401000);
  ASSERT_EQ(f->signals.size(), 2u);
  EXPECT_EQ(f->signals[1].si_code, SEGV_ACCERR);
}

TEST_F(FaultTest, ReportsAreRateLimitedSignalsAreNot) {
  jiffies = 200000;  // an interval of its own
  for (int i = 0; i < 11; i++)
    fault(0, 0);
  EXPECT_EQ(f->signals.size(), 11u);
  size_t reports = 0;
  for (size_t pos = 0; (pos = log().find("do_page_fault(): sending SIGSEGV", pos)) != std::string::npos; pos++)
    reports++;
  EXPECT_EQ(reports, 10u);
}

// A kernel access to user memory resumes at its fix-up; any other kernel
// fault is an oops with the alert line.
TEST_F(FaultTest, KernelFaults) {
  static exception_table_entry table[] = {{0x80100000, 0x80100040}, {0x80100010, 0x80100080}};
  __start___ex_table = table;
  __stop___ex_table = table + 2;
  regs.cp0_status = 0;
  regs.cp0_epc = 0x80100010;
  fault(0, 0x00400000);
  EXPECT_EQ(regs.cp0_epc, 0x80100080u);
  EXPECT_EQ(f->task.thread.cp0_baduaddr, 0x00400000u);
  EXPECT_TRUE(f->signals.empty());

  regs.cp0_epc = 0x8010000c;  // the branch before a listed delay slot
  regs.cp0_cause = 0x80000000u | (2 << 2);
  fault(0, 0x00400000);
  EXPECT_EQ(regs.cp0_epc, 0x80100080u);

  regs.cp0_epc = 0x80100020;
  regs.cp0_cause = 2 << 2;
  if (!setjmp(f->die_jump))
    fault(1, 0x00000004);
  EXPECT_TRUE(f->died);
  EXPECT_NE(log().find("CPU 0 Unable to handle kernel paging request at virtual address 00000004, epc == 80100020, "
                       "ra == 00401000"),
            std::string::npos)
      << log();
  __start___ex_table = __stop___ex_table = nullptr;
}

// A kernel mapped-area fault copies the kernel directory's entry into the
// current directory; a hole in the kernel's tables is an oops.
TEST_F(FaultTest, KernelMappedAreaFaults) {
  static pgd_t dir[PTRS_PER_PGD];
  static pte_t table[PTRS_PER_PTE];
  for (auto &e : dir)
    e = reinterpret_cast<unsigned long>(invalid_pte_table);
  for (auto &e : kernel_page_dir)
    e = reinterpret_cast<unsigned long>(invalid_pte_table);
  current_page_dir = reinterpret_cast<unsigned long>(dir);
  table[1] = 0x1000 | PTE_PRESENT | PTE_VALID | PTE_GLOBAL;
  kernel_page_dir[pgd_index(0xc0000000)] = reinterpret_cast<unsigned long>(table);
  regs.cp0_status = 0;
  fault(0, 0xc0001000);
  EXPECT_EQ(dir[pgd_index(0xc0000000)], reinterpret_cast<unsigned long>(table));
  EXPECT_FALSE(f->died);
  if (!setjmp(f->die_jump))
    fault(0, 0xc0400000);
  EXPECT_TRUE(f->died);
}

// ---------------------------------------------------------------- layout

class LayoutTest : public FaultTest {};

TEST_F(LayoutTest, UnmappedAreaRules) {
  with_mm();
  shm_align_mask = 0x1fff;
  mm.mmap_base = 0x77ff0000;
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 0x80000001, 0, 0), static_cast<unsigned long>(-ENOMEM));
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x7ffff000, 0x2000, 0, 0x10), static_cast<unsigned long>(-EINVAL));
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x00401000, 0x1000, 0, 0x11), static_cast<unsigned long>(-EINVAL));
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x00402000, 0x1000, 0, 0x11), 0x00402000u);
  // A file hint moves to the colour of its offset.
  int file;
  EXPECT_EQ(arch_get_unmapped_area(&file, 0x00400800, 0x1000, 3, 0), 0x00403000u);
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0x00400800, 0x1000, 3, 0), 0x00401000u);
  // A hint that runs into the next mapping's guard gap is searched instead.
  add_vma(0x00500000, 0x00510000, VM_GROWSDOWN);
  f->search_result = 0x00600000;
  EXPECT_EQ(arch_get_unmapped_area_topdown(&file, 0x00480000, 0x10000, 1, 0), 0x00600000u);
  ASSERT_EQ(f->searches.size(), 1u);
  EXPECT_EQ(f->searches[0].flags, 1u);
  EXPECT_EQ(f->searches[0].high_limit, 0x77ff0000u);
  EXPECT_EQ(f->searches[0].align_mask, 0x1000u);
  EXPECT_EQ(f->searches[0].align_offset, 0x1000u);
  // A failed top-down search falls back to bottom-up from the base.
  f->search_result = static_cast<unsigned long>(-ENOMEM);
  arch_get_unmapped_area_topdown(nullptr, 0, 0x1000, 0, 0);
  ASSERT_EQ(f->searches.size(), 3u);
  EXPECT_EQ(f->searches[2].flags, 0u);
  EXPECT_EQ(f->searches[2].low_limit, 0x77ff0000u);
  EXPECT_EQ(f->searches[2].high_limit, 0x80000000u);
  shm_align_mask = PAGE_SIZE - 1;
}

TEST_F(LayoutTest, MappingBase) {
  f->stack_limit = 8ul << 20;
  arch_pick_mmap_layout(&mm);
  EXPECT_EQ(mm.mmap_base, 0x78000000u);
  EXPECT_EQ(mm.get_unmapped_area, arch_get_unmapped_area_topdown);
  f->stack_limit = 0x7fffffff;  // unlimited: the legacy layout
  arch_pick_mmap_layout(&mm);
  EXPECT_EQ(mm.mmap_base, 0x2aaab000u);
  EXPECT_EQ(mm.get_unmapped_area, arch_get_unmapped_area);
  f->stack_limit = 0x70000000;  // clamped to five sixths of the user space
  arch_pick_mmap_layout(&mm);
  EXPECT_EQ(mm.mmap_base, 0x15556000u);  // 0x80000000 - 0x6aaaaaa9, page aligned
  f->task.flags |= PF_RANDOMIZE;
  f->stack_limit = 8ul << 20;
  for (int i = 0; i < 16; i++) {
    arch_pick_mmap_layout(&mm);
    EXPECT_LE(mm.mmap_base, 0x78000000u);
    EXPECT_GE(mm.mmap_base, 0x78000000u - 0xff000u);
    EXPECT_EQ(mm.mmap_base & 0xfff, 0u);
  }
}

TEST_F(LayoutTest, RandomisedBrkNeverGoesBack) {
  for (unsigned long brk : {0x10000000ul, 0x10000123ul, 0x7ffff000ul}) {
    mm.brk = brk;
    for (int i = 0; i < 16; i++) {
      unsigned long r = arch_randomize_brk(&mm);
      EXPECT_GE(r, brk);
      EXPECT_LT(r, brk + 0x801000);
      EXPECT_EQ(r & 0xfff, 0u);
    }
  }
}

TEST_F(LayoutTest, DirectlyMappedAddresses) {
  unsigned long saved = max_mapnr;
  max_mapnr = 2;
  EXPECT_TRUE(__virt_addr_valid(reinterpret_cast<void *>(0x80001000ul)));
  EXPECT_TRUE(__virt_addr_valid(reinterpret_cast<void *>(0xa0001000ul)));
  EXPECT_FALSE(__virt_addr_valid(reinterpret_cast<void *>(0xa0002000ul)));
  EXPECT_FALSE(__virt_addr_valid(reinterpret_cast<void *>(0xc0001000ul)));
  EXPECT_FALSE(__virt_addr_valid(reinterpret_cast<void *>(0x00001000ul)));
  max_mapnr = saved;
}

}  // namespace
}  // namespace zavik
