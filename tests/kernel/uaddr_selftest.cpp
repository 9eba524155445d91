// Self-tests of user address spaces on the emulated processor: user code
// (in a special mapping of the test's own page) touches anonymous memory,
// the heap and a stack, and the real fault path resolves it: the zero page
// on a read, a private page on a write, copy-on-write after dup_mm with
// reuse once the page is no longer shared, brk growth and shrinking, stack
// growth down to the guard gap, munmap splitting an area, bus errors past a
// special mapping's pages, and mappings of ramfs files: private copies,
// shared writes seen by read(2), truncation, fork.
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <zavik/debugfs.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/vmstat.h>

#include "user_mode.h"
#include "user_signal.h"

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);

namespace {

constexpr unsigned long CODE = 0x00400000;  // the special mapping holding the user code
constexpr u32 INSN_BREAK = 0x0000000d;
constexpr u32 A0 = 4, A1 = 5, A2 = 6, V0 = 2, V1 = 3, T0 = 8;

constexpr u32 lw(u32 rt, s16 off, u32 base) { return 0x8c000000u | base << 21 | rt << 16 | static_cast<u16>(off); }
constexpr u32 sw(u32 rt, s16 off, u32 base) { return 0xac000000u | base << 21 | rt << 16 | static_cast<u16>(off); }

// A user address space with the test's code page, entered and left around
// each user run. Interrupts stay masked while user code runs, so the
// return to user mode never switches tasks on the borrowed kernel stack.
struct user_space {
  mm_struct *mm;
  page *code_pages[2];  // the code page, then the array's end
};

union {
  thread_info ti;
  u8 stack[THREAD_SIZE];
} user_kstack __aligned(THREAD_SIZE);

page *code_page;

int space_create(user_space &us) {
  if (!code_page) {
    code_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!code_page)
      return -ENOMEM;
  }
  us.mm = mm_alloc();
  if (!us.mm)
    return -ENOMEM;
  arch_pick_mmap_layout(us.mm);
  us.code_pages[0] = code_page;
  us.code_pages[1] = nullptr;
  down_write(&us.mm->mmap_sem);
  int err = install_special_mapping(us.mm, CODE, PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC,
                                    us.code_pages);
  up_write(&us.mm->mmap_sem);
  return err;
}

// Makes mm the current task's space for kernel-side calls (mmap, brk, ...).
struct as_current {
  mm_struct *saved_mm, *saved_active;
  explicit as_current(mm_struct *mm) : saved_mm(current->mm), saved_active(current->active_mm) {
    current->mm = mm;
    current->active_mm = mm;
  }
  ~as_current() {
    current->mm = saved_mm;
    current->active_mm = saved_active;
  }
};

// Runs code (then BREAK) in user mode in mm; regs in ctx.in.
void run_user(mm_struct *mm, const u32 *code, size_t n, user_ctx &ctx) {
  u32 *text = static_cast<u32 *>(page_address(code_page));
  memcpy(text, code, n * 4);
  text[n] = INSN_BREAK;
  flush_data_cache_page(reinterpret_cast<unsigned long>(text));
  flush_icache_range(reinterpret_cast<unsigned long>(text), reinterpret_cast<unsigned long>(text + n + 1));
  ctx.pc = CODE;
  cond_resched();
  irq_save_guard guard;
  as_current as(mm);
  unsigned long saved_ksp = kernelsp, saved_pgd = current_page_dir;
  u32 saved_hi = read_c0_entryhi();
  memcpy(&user_kstack.ti, current_thread_info(), sizeof(thread_info));
  user_kstack.ti.addr_limit = USER_ADDR_LIMIT;
  kernelsp = reinterpret_cast<unsigned long>(&user_kstack) + THREAD_SIZE - 32;
  unsigned long old_bp = set_except_vector(9, selftest_user_exit);
  switch_mm(nullptr, mm, current);
  // The code page may still be in the TLB from an earlier space.
  local_flush_tlb_all();
  {
    task_stack_swap swap(&user_kstack);
    selftest_enter_user(&ctx);
  }
  clear_bit(0, &mm->cpu_vm_mask);
  tlbmiss_handler_setup_pgd(saved_pgd);
  write_c0_entryhi(saved_hi);
  local_flush_tlb_all();
  set_except_vector(9, reinterpret_cast<void *>(old_bp));
  kernelsp = saved_ksp;
}

// Runs code that must fault: sig is delivered to a handler that is the
// closing BREAK, its frame on a user stack below sp. True when it came.
bool run_user_signal(int sig, mm_struct *mm, const u32 *code, size_t n, user_ctx &ctx, unsigned long sp) {
  user_handler_guard handler(sig, CODE + 4 * n, SA_SIGINFO);
  ctx.in[29] = static_cast<u32>(sp);
  run_user(mm, code, n, ctx);
  return ctx.out[4] == static_cast<u32>(sig) && ctx.epc == CODE + 4 * n;
}

// The entry of addr in mm (0 when it has no table).
pte_t pte_of(mm_struct *mm, unsigned long addr) {
  pgd_t e = mm->pgd[pgd_index(addr)];
  return pgd_none(e) ? 0 : *pte_offset(e, addr);
}

u32 *kaddr_of(pte_t pte, unsigned long addr) {
  return static_cast<u32 *>(page_address(pfn_to_page(pte_pfn(pte)))) + (addr & ~PAGE_MASK) / 4;
}

unsigned long mmap_anon(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long prot,
                        unsigned long flags) {
  as_current as(mm);
  return static_cast<unsigned long>(sys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, ~0ul, 0));
}

}  // namespace

// A read maps the zero page and counts nothing; a write then copies to a
// cleared private page; a first write allocates one directly. munmap in the
// middle splits the area, of nothing returns 0; the flag checks refuse bad
// requests. Teardown returns every page and table.
ZAVIK_SELFTEST(uaddr_anon, selftest_stage::late) {
  long anon0 = global_node_page_state(NR_ANON_MAPPED), tables0 = global_zone_page_state(NR_PAGETABLE);
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *mm = us.mm;
  unsigned long a = mmap_anon(mm, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  SELFTEST_CHECK_EQ(mm->map_count, 2);

  static const u32 read0[] = {lw(V0, 0, A0)};
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(a);
  ctx.in[V0] = 0x55;
  run_user(mm, read0, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.epc, CODE + 4);
  SELFTEST_CHECK_EQ(ctx.out[V0], 0);
  SELFTEST_CHECK(is_zero_pfn(pte_pfn(pte_of(mm, a))));
  SELFTEST_CHECK_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);

  static const u32 write0[] = {sw(A1, 8, A0), lw(V0, 8, A0), lw(V1, 12, A0), sw(A1, 0x1000, A0)};
  ctx.in[A1] = 0xcafef00d;
  run_user(mm, write0, 4, ctx);
  SELFTEST_CHECK_EQ(ctx.epc, CODE + 16);
  SELFTEST_CHECK_EQ(ctx.out[V0], 0xcafef00du);
  SELFTEST_CHECK_EQ(ctx.out[V1], 0);
  pte_t p0 = pte_of(mm, a), p1 = pte_of(mm, a + PAGE_SIZE);
  SELFTEST_CHECK(!is_zero_pfn(pte_pfn(p0)) && pte_present(p0) && (p0 & _PAGE_WRITE));
  SELFTEST_CHECK_EQ(*kaddr_of(p0, a + 8), 0xcafef00du);
  SELFTEST_CHECK_EQ(*kaddr_of(p1, a + PAGE_SIZE), 0xcafef00du);
  SELFTEST_CHECK_EQ(get_mm_counter(mm, MM_ANONPAGES), 2);
  SELFTEST_CHECK_EQ(global_node_page_state(NR_ANON_MAPPED), anon0 + 2);

  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
    SELFTEST_CHECK_EQ(mm->map_count, 3);
    vm_area_struct *low = find_vma(mm, a), *high = find_vma(mm, a + PAGE_SIZE);
    SELFTEST_CHECK(low && low->vm_start == a && low->vm_end == a + PAGE_SIZE);
    SELFTEST_CHECK(high && high->vm_start == a + 2 * PAGE_SIZE && high->vm_end == a + 3 * PAGE_SIZE);
    SELFTEST_CHECK_EQ(pte_of(mm, a + PAGE_SIZE), 0);
    SELFTEST_CHECK_EQ(get_mm_counter(mm, MM_ANONPAGES), 1);
    SELFTEST_CHECK_EQ(sys_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);  // nothing mapped there now
    SELFTEST_CHECK_EQ(sys_munmap(a + 1, PAGE_SIZE), -EINVAL);
    SELFTEST_CHECK_EQ(sys_mmap_pgoff(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, ~0ul, 0), -EINVAL);
    SELFTEST_CHECK_EQ(sys_mmap_pgoff(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, ~0ul, 0),
                      -EINVAL);
    SELFTEST_CHECK_EQ(sys_mmap_pgoff(0, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS, ~0ul, 0),
                      -EINVAL);
  }
  mmput(mm);
  SELFTEST_CHECK_EQ(global_node_page_state(NR_ANON_MAPPED), anon0);
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_PAGETABLE), tables0);
  return 0;
}

// After dup_mm both spaces map the written page read-only; the child's
// write copies and the parent keeps its data; the parent's next write
// reuses its page, now mapped once.
ZAVIK_SELFTEST(uaddr_cow, selftest_stage::late) {
  long anon0 = global_node_page_state(NR_ANON_MAPPED);
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *parent = us.mm;
  unsigned long a = mmap_anon(parent, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  static const u32 store[] = {sw(A1, 0, A0), lw(V0, 0, A0)};
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(a);
  ctx.in[A1] = 0x11111111;
  run_user(parent, store, 2, ctx);
  pte_t before = pte_of(parent, a);
  SELFTEST_CHECK(before & _PAGE_WRITE);

  mm_struct *child;
  {
    as_current as(parent);
    child = dup_mm(current);
  }
  SELFTEST_CHECK(child);
  SELFTEST_CHECK_EQ(child->map_count, 2);
  pte_t pp = pte_of(parent, a), cp = pte_of(child, a);
  SELFTEST_CHECK_EQ(pte_pfn(pp), pte_pfn(before));
  SELFTEST_CHECK_EQ(pte_pfn(cp), pte_pfn(before));
  SELFTEST_CHECK(!(pp & _PAGE_WRITE) && !(cp & _PAGE_WRITE));
  SELFTEST_CHECK_EQ(page_mapcount(pfn_to_page(pte_pfn(before))), 2);

  ctx.in[A1] = 0x22222222;
  run_user(child, store, 2, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 0x22222222u);
  cp = pte_of(child, a);
  SELFTEST_CHECK(pte_pfn(cp) != pte_pfn(before) && (cp & _PAGE_WRITE));
  SELFTEST_CHECK_EQ(*kaddr_of(pte_of(parent, a), a), 0x11111111u);
  SELFTEST_CHECK_EQ(page_mapcount(pfn_to_page(pte_pfn(before))), 1);

  ctx.in[A1] = 0x33333333;
  run_user(parent, store, 2, ctx);
  pp = pte_of(parent, a);
  SELFTEST_CHECK_EQ(pte_pfn(pp), pte_pfn(before));  // reused, not copied
  SELFTEST_CHECK(pp & _PAGE_WRITE);
  SELFTEST_CHECK_EQ(*kaddr_of(pp, a), 0x33333333u);
  SELFTEST_CHECK_EQ(*kaddr_of(pte_of(child, a), a), 0x22222222u);
  mmput(child);
  mmput(parent);
  SELFTEST_CHECK_EQ(global_node_page_state(NR_ANON_MAPPED), anon0);
  return 0;
}

// The break grows into a new heap area that user code can write, shrinks
// with its pages, ignores requests below its start, and a write past it
// faults.
ZAVIK_SELFTEST(uaddr_brk, selftest_stage::late) {
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *mm = us.mm;
  const unsigned long start = 0x10000000;
  mm->start_brk = mm->brk = start;
  as_current as(mm);
  SELFTEST_CHECK_EQ(sys_brk(start + 3 * PAGE_SIZE + 100), static_cast<long>(start + 3 * PAGE_SIZE + 100));
  vm_area_struct *heap = find_vma(mm, start);
  SELFTEST_CHECK(heap && heap->vm_start == start && heap->vm_end == start + 4 * PAGE_SIZE);
  SELFTEST_CHECK(heap->vm_flags & VM_ACCOUNT);

  static const u32 store[] = {sw(A1, 0, A0)};
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(start + 3 * PAGE_SIZE);
  ctx.in[A1] = 0x4242;
  run_user(mm, store, 1, ctx);
  SELFTEST_CHECK_EQ(*kaddr_of(pte_of(mm, start + 3 * PAGE_SIZE), start), 0x4242u);

  SELFTEST_CHECK_EQ(sys_brk(start - PAGE_SIZE), static_cast<long>(start + 3 * PAGE_SIZE + 100));
  SELFTEST_CHECK_EQ(sys_brk(start + PAGE_SIZE), static_cast<long>(start + PAGE_SIZE));
  heap = find_vma(mm, start);
  SELFTEST_CHECK(heap && heap->vm_end == start + PAGE_SIZE);
  SELFTEST_CHECK_EQ(pte_of(mm, start + 3 * PAGE_SIZE), 0);
  SELFTEST_CHECK_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  SELFTEST_CHECK_EQ(sys_brk(start + 100), static_cast<long>(start + 100));  // the same page: recorded only
  SELFTEST_CHECK_EQ(mm->brk, start + 100);

  // Past the break now: SIGSEGV (the frame goes on a page of its own).
  unsigned long sig_stack = mmap_anon(mm, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  SELFTEST_CHECK(!(sig_stack & ~PAGE_MASK));
  current->thread.cp0_badvaddr = 0;
  SELFTEST_CHECK(run_user_signal(SIGSEGV, mm, store, 1, ctx, sig_stack + PAGE_SIZE));
  SELFTEST_CHECK_EQ(current->thread.cp0_badvaddr, start + 3 * PAGE_SIZE);
  mmput(mm);
  return 0;
}

// A stack area grows down on faults to exactly the guard gap above the
// mapping below it; a fault within the gap gets SIGSEGV and leaves it.
ZAVIK_SELFTEST(uaddr_stack, selftest_stage::late) {
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *mm = us.mm;
  const unsigned long top = 0x7ff00000, below = 0x7fd00000;
  SELFTEST_CHECK_EQ(mmap_anon(mm, top, 0x100000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN),
                    top);
  SELFTEST_CHECK_EQ(mmap_anon(mm, below, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), below);
  const unsigned long floor = below + PAGE_SIZE + stack_guard_gap;

  static const u32 store[] = {sw(A1, 0, A0)};
  user_ctx ctx = {};
  ctx.in[A1] = 0x5a5a;
  ctx.in[A0] = static_cast<u32>(top - 2 * PAGE_SIZE + 16);
  run_user(mm, store, 1, ctx);
  vm_area_struct *stack = find_vma(mm, top);
  SELFTEST_CHECK_EQ(stack->vm_start, top - 2 * PAGE_SIZE);
  SELFTEST_CHECK_EQ(*kaddr_of(pte_of(mm, top - 2 * PAGE_SIZE + 16), top + 16), 0x5a5au);

  ctx.in[A0] = static_cast<u32>(floor);
  run_user(mm, store, 1, ctx);
  SELFTEST_CHECK_EQ(stack->vm_start, floor);

  current->thread.cp0_badvaddr = 0;
  ctx.in[A0] = static_cast<u32>(floor - 4);
  SELFTEST_CHECK(run_user_signal(SIGSEGV, mm, store, 1, ctx, top + 0x100000));
  SELFTEST_CHECK_EQ(current->thread.cp0_badvaddr, floor - 4);
  SELFTEST_CHECK_EQ(stack->vm_start, floor);
  SELFTEST_CHECK_EQ(mm->stack_vm, (top + 0x100000 - floor) >> PAGE_SHIFT);
  mmput(mm);
  return 0;
}

// A special mapping of two pages over three: the third faults with a bus
// error; the first two read their pages.
ZAVIK_SELFTEST(uaddr_special, selftest_stage::late) {
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *mm = us.mm;
  page *data = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
  SELFTEST_CHECK(data);
  split_page(data, 1);
  static_cast<u32 *>(page_address(data))[0] = 0xaaaa;
  static_cast<u32 *>(page_address(data + 1))[0] = 0xbbbb;
  page *pages[] = {data, data + 1, nullptr};
  const unsigned long at = 0x20000000;
  const vm_special_mapping sm = {.name = "[test]", .pages = pages, .fault = nullptr, .mremap = nullptr};
  vm_area_struct *vma;
  {
    as_current as(mm);
    down_write(&mm->mmap_sem);
    vma = _install_special_mapping(mm, at, 3 * PAGE_SIZE, VM_READ | VM_MAYREAD, &sm);
    up_write(&mm->mmap_sem);
  }
  SELFTEST_CHECK(!IS_ERR(vma));
  SELFTEST_CHECK(vma_is_special_mapping(vma, &sm));
  SELFTEST_CHECK(vma->vm_flags & VM_DONTEXPAND);

  static const u32 reads[] = {lw(V0, 0, A0), lw(V1, 0x1000, A0), lw(T0, 0x2000, A0)};
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(at);
  ctx.in[T0] = 0x77;
  unsigned long sig_stack = mmap_anon(mm, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  SELFTEST_CHECK(!(sig_stack & ~PAGE_MASK));
  current->thread.cp0_badvaddr = 0;
  SELFTEST_CHECK(run_user_signal(SIGBUS, mm, reads, 3, ctx, sig_stack + PAGE_SIZE));
  SELFTEST_CHECK_EQ(ctx.out[V0], 0xaaaau);
  SELFTEST_CHECK_EQ(ctx.out[V1], 0xbbbbu);
  SELFTEST_CHECK_EQ(ctx.out[T0], 0x77u);  // the load never completed
  SELFTEST_CHECK_EQ(current->thread.cp0_badvaddr, at + 2 * PAGE_SIZE);
  SELFTEST_CHECK_EQ(page_count(data), 2);  // ours and the entry's
  mmput(mm);
  SELFTEST_CHECK_EQ(page_count(data), 1);
  __free_page(data);
  __free_page(data + 1);
  return 0;
}

namespace {

inline unsigned long read_count() {
  unsigned long v;
  __asm__ __volatile__("mfc0 %0, $9" : "=r"(v));
  return v;
}

// Instructions of a user loop storing once into each of n pages from a0
// (the count register ticks once every two instructions).
unsigned long store_loop_insns(mm_struct *mm, unsigned long a, unsigned long n) {
  static const u32 loop[] = {
      sw(A1, 0, A0),
      0x24841000,  // addiu a0, a0, 0x1000
      0x24c6ffff,  // addiu a2, a2, -1
      0x14c0fffc,  // bnez a2, loop
      0x00000000,  // nop
  };
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(a);
  ctx.in[A1] = 1;
  ctx.in[6] = static_cast<u32>(n);
  unsigned long start = read_count();
  run_user(mm, loop, ARRAY_SIZE(loop), ctx);
  return 2 * (read_count() - start);
}

}  // namespace

// Instructions per minor fault: a write to a fresh anonymous page (refill,
// fault entry, area lookup, page allocation and clearing, the entry), less
// the same loop over pages already mapped.
ZAVIK_SELFTEST(uaddr_fault_bench, selftest_stage::late) {
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  constexpr unsigned long n = 128;
  unsigned long a = mmap_anon(us.mm, 0, n * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  store_loop_insns(us.mm, a, 1);  // the code page and the first table
  // Performance counter 0 runs over the faulting loop only, so that the
  // emulator's profile shows the faults.
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
  unsigned long faulting = store_loop_insns(us.mm, a + PAGE_SIZE, n - 1);
  __asm__ __volatile__("mtc0 $0, $25, 0\n\tehb");
  unsigned long mapped = store_loop_insns(us.mm, a + PAGE_SIZE, n - 1);
  SELFTEST_CHECK_EQ(get_mm_counter(us.mm, MM_ANONPAGES), n);
  // Reported against its budget, not asserted: clearing the page alone takes
  // about 1,400 of it (mm/README.md, "User address spaces").
  pr_info("mm bench: minor anonymous page fault %lu instructions (budget 2700)\n", (faulting - mapped) / (n - 1));
  mmput(us.mm);
  return 0;
}

}  // namespace zavik

namespace zavik {

extern unsigned long fault_around_bytes;

// The debugfs file "fault_around_bytes": a write is rounded down to a power
// of two, a value past a page table's worth is refused, and a read shows the
// value in use.
ZAVIK_SELFTEST(uaddr_fault_around_file, selftest_stage::late) {
  dentry *d = debugfs_lookup("fault_around_bytes", nullptr);
  SELFTEST_CHECK(d);
  file f{};
  f.f_path.dentry = d;
  f.f_inode = d->d_inode;
  f.f_op = f.f_inode->i_fop;
  f.f_mode = FMODE_READ | FMODE_WRITE;
  SELFTEST_CHECK_EQ(f.f_op->open(f.f_inode, &f), 0);
  const unsigned long saved = fault_around_bytes;
  loff_t pos = 0;
  SELFTEST_CHECK_EQ(f.f_op->write(&f, reinterpret_cast<const char __user *>("12288"), 5, &pos), 5);
  SELFTEST_CHECK_EQ(fault_around_bytes, 8192ul);
  pos = 0;
  SELFTEST_CHECK_EQ(f.f_op->write(&f, reinterpret_cast<const char __user *>("4198400"), 7, &pos), -EINVAL);
  SELFTEST_CHECK_EQ(fault_around_bytes, 8192ul);
  char buf[16] = {};
  pos = 0;
  SELFTEST_CHECK_EQ(f.f_op->read(&f, reinterpret_cast<char __user *>(buf), sizeof(buf) - 1, &pos), 5);
  SELFTEST_CHECK(!strcmp(buf, "8192\n"));
  fault_around_bytes = saved;
  f.f_op->release(f.f_inode, &f);
  dput(d);
  return 0;
}

}  // namespace zavik

// ---- file mappings --------------------------------------------------------

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_lseek(unsigned int fd, long offset, unsigned int whence);

namespace {

constexpr unsigned FILE_PAGES = 3;

// The word at byte offset off of the test files.
constexpr u32 file_word(unsigned long off) { return 0xf0000000u | static_cast<u32>(off); }

// A root ramfs file of FILE_PAGES pages of file_word()s, opened with flags.
long open_test_file(const char *name, int flags) {
  long fd = sys_open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
  if (fd < 0)
    return fd;
  auto *buf = static_cast<u32 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  long ret = buf ? 0 : -ENOMEM;
  for (unsigned p = 0; !ret && p < FILE_PAGES; p++) {
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
      buf[i] = file_word(p * PAGE_SIZE + i * 4);
    if (sys_write(static_cast<unsigned>(fd), reinterpret_cast<const char __user *>(buf), PAGE_SIZE) !=
        static_cast<long>(PAGE_SIZE))
      ret = -EIO;
  }
  kfree(buf);
  sys_close(static_cast<unsigned>(fd));
  if (ret)
    return ret;
  return sys_open(name, flags, 0);
}

// The file's word at off, read through read(2).
u32 read_word(long fd, unsigned long off) {
  u32 w = 0;
  if (sys_lseek(static_cast<unsigned>(fd), static_cast<long>(off), 0) != static_cast<long>(off) ||
      sys_read(static_cast<unsigned>(fd), reinterpret_cast<char __user *>(&w), 4) != 4)
    return 0;
  return w;
}

unsigned long mmap_fd(mm_struct *mm, unsigned long len, unsigned long prot, unsigned long flags, long fd,
                      unsigned long pgoff = 0) {
  as_current as(mm);
  return static_cast<unsigned long>(sys_mmap_pgoff(0, len, prot, flags, static_cast<unsigned long>(fd), pgoff));
}

// The number of areas in the file's tree of mappings.
unsigned mappers(long fd) {
  file *f = fget(static_cast<unsigned>(fd));
  if (!f)
    return 0;
  unsigned n = 0;
  address_space *m = f->f_mapping;
  for (vm_area_struct *v = vma_interval_tree_iter_first(&m->i_mmap, 0, ~0ul); v;
       v = vma_interval_tree_iter_next(v, 0, ~0ul))
    n++;
  fput(f);
  return n;
}

int file_count(long fd) {
  file *f = fget(static_cast<unsigned>(fd));
  if (!f)
    return -1;
  int n = atomic_read(&f->f_count) - 1;
  fput(f);
  return n;
}

}  // namespace

// A private mapping of a file open for reading shows the file's data; a
// write lands in a private copy and never reaches the file; the mapping
// keeps the file after its descriptor is closed; a fork child keeps the
// area and its own view of it; a shared writable mapping of the read-only
// descriptor is refused with EACCES, a shared read-only one gets neither
// the shared nor the may-write right.
ZAVIK_SELFTEST(uaddr_file_private, selftest_stage::late) {
  const char *name = "/uaddr-private";
  long fd = open_test_file(name, O_RDONLY);
  SELFTEST_CHECK(fd >= 0);
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *mm = us.mm;
  const unsigned long len = FILE_PAGES * PAGE_SIZE;
  SELFTEST_CHECK_EQ(static_cast<long>(mmap_fd(mm, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd)), -EACCES);
  unsigned long ro = mmap_fd(mm, len, PROT_READ, MAP_SHARED, fd);
  SELFTEST_CHECK(!(ro & ~PAGE_MASK));
  vm_area_struct *rov = find_vma(mm, ro);
  SELFTEST_CHECK((rov->vm_flags & (VM_MAYSHARE | VM_SHARED | VM_MAYWRITE)) == VM_MAYSHARE);
  unsigned long a = mmap_fd(mm, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 1);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  SELFTEST_CHECK_EQ(mappers(fd), 2u);
  SELFTEST_CHECK_EQ(file_count(fd), 3);  // the descriptor and both areas
  // The areas keep the file without its descriptor.
  file *f = fget(static_cast<unsigned>(fd));
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);

  static const u32 code[] = {lw(V0, 4, A0), sw(A1, 8, A0), lw(V1, 8, A0), lw(T0, 0x1000, A0)};
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(a);
  ctx.in[A1] = 0x12345678;
  run_user(mm, code, 4, ctx);
  SELFTEST_CHECK_EQ(ctx.epc, CODE + 16);
  SELFTEST_CHECK_EQ(ctx.out[V0], file_word(PAGE_SIZE + 4));  // page offset 1
  SELFTEST_CHECK_EQ(ctx.out[V1], 0x12345678u);
  SELFTEST_CHECK_EQ(ctx.out[T0], file_word(2 * PAGE_SIZE));
  SELFTEST_CHECK(PageAnon(pfn_to_page(pte_pfn(pte_of(mm, a)))));
  loff_t pos = PAGE_SIZE + 8;
  u32 w = 0;
  SELFTEST_CHECK_EQ(kernel_read(f, &w, 4, &pos), 4);
  SELFTEST_CHECK_EQ(w, file_word(PAGE_SIZE + 8));

  // The child has both areas; its read of the untouched second page faults
  // the file's data in, its copy of the written page is the parent's.
  mm_struct *child;
  {
    as_current as(mm);
    child = dup_mm(current);
  }
  SELFTEST_CHECK(child);
  vm_area_struct *cv = find_vma(child, a);
  SELFTEST_CHECK(cv && cv->vm_file == f && cv->vm_start == a);
  SELFTEST_CHECK_EQ(atomic_read(&f->f_count), 5);  // ours and four areas
  static const u32 reads[] = {lw(V0, 8, A0), lw(V1, 0x1004, A0)};
  user_ctx cctx = {};
  cctx.in[A0] = static_cast<u32>(a);
  run_user(child, reads, 2, cctx);
  SELFTEST_CHECK_EQ(cctx.out[V0], 0x12345678u);
  SELFTEST_CHECK_EQ(cctx.out[V1], file_word(2 * PAGE_SIZE + 4));
  mmput(child);
  SELFTEST_CHECK_EQ(atomic_read(&f->f_count), 3);
  mmput(mm);
  SELFTEST_CHECK_EQ(atomic_read(&f->f_count), 1);
  SELFTEST_CHECK(RB_EMPTY_ROOT(&f->f_mapping->i_mmap.rb_root));
  fput(f);
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  return 0;
}

// A shared writable mapping: the first write of a page read before (mapped
// read-only for write notification) and of a page never touched both reach
// read(2) and dirty their pages; cutting the file unmaps the pages past the
// new end and a later access there takes SIGBUS; munmap gives back the
// writable count.
ZAVIK_SELFTEST(uaddr_file_shared, selftest_stage::late) {
  const char *name = "/uaddr-shared";
  long fd = open_test_file(name, O_RDWR);
  SELFTEST_CHECK(fd >= 0);
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *mm = us.mm;
  unsigned long a = mmap_fd(mm, FILE_PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  file *f = fget(static_cast<unsigned>(fd));
  SELFTEST_CHECK_EQ(f->f_mapping->i_mmap_writable, 1);

  static const u32 read1[] = {lw(V0, 0x1000, A0)};
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(a);
  run_user(mm, read1, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], file_word(PAGE_SIZE));
  SELFTEST_CHECK(!(pte_of(mm, a + PAGE_SIZE) & _PAGE_WRITE));  // the first write must fault
  static const u32 writes[] = {sw(A1, 0x100c, A0), sw(A2, 0x10, A0)};
  ctx.in[A1] = 0xabad1dea;
  ctx.in[A2] = 0x0ddba11;
  run_user(mm, writes, 2, ctx);
  SELFTEST_CHECK_EQ(ctx.epc, CODE + 8);
  SELFTEST_CHECK_EQ(read_word(fd, PAGE_SIZE + 12), 0xabad1deau);
  SELFTEST_CHECK_EQ(read_word(fd, 0x10), 0x0ddba11u);
  page *p0 = pfn_to_page(pte_pfn(pte_of(mm, a))), *p1 = pfn_to_page(pte_pfn(pte_of(mm, a + PAGE_SIZE)));
  SELFTEST_CHECK(!PageAnon(p0) && PageDirty(p0) && PageDirty(p1));
  SELFTEST_CHECK(pte_of(mm, a + PAGE_SIZE) & _PAGE_WRITE);

  // Cut to one page: the second page leaves the space, and is gone.
  SELFTEST_CHECK_EQ(sys_ftruncate(static_cast<unsigned>(fd), PAGE_SIZE), 0);
  SELFTEST_CHECK(pte_present(pte_of(mm, a)));
  SELFTEST_CHECK(!pte_present(pte_of(mm, a + PAGE_SIZE)));
  unsigned long sig_stack = mmap_anon(mm, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  SELFTEST_CHECK(!(sig_stack & ~PAGE_MASK));
  static const u32 past[] = {lw(V0, 0x10, A0), lw(V1, 0x1000, A0)};
  ctx.in[V1] = 0x77;
  current->thread.cp0_badvaddr = 0;
  SELFTEST_CHECK(run_user_signal(SIGBUS, mm, past, 2, ctx, sig_stack + PAGE_SIZE));
  SELFTEST_CHECK_EQ(ctx.out[V0], 0x0ddba11u);
  SELFTEST_CHECK_EQ(ctx.out[V1], 0x77u);
  SELFTEST_CHECK_EQ(current->thread.cp0_badvaddr, a + PAGE_SIZE);

  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_munmap(a, FILE_PAGES * PAGE_SIZE), 0);
  }
  SELFTEST_CHECK_EQ(f->f_mapping->i_mmap_writable, 0);
  SELFTEST_CHECK_EQ(mappers(fd), 0u);
  mmput(mm);
  fput(f);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  return 0;
}

}  // namespace zavik

namespace zavik {

// Booted with "coredump_filter=0x3f3": the filter bits sit above the two
// dumpable-mode bits, cut to nine, and a space made without a creator's
// space takes them.
ZAVIK_SELFTEST(uaddr_coredump_filter, selftest_stage::late) {
  SELFTEST_CHECK_EQ(default_dump_filter, 0x7ccul);
  SELFTEST_CHECK(!current->mm);
  mm_struct *mm = mm_alloc();
  SELFTEST_CHECK(mm);
  unsigned long flags = mm->flags;
  mmput(mm);
  SELFTEST_CHECK_EQ(flags & 0x7ff, 0x7ccul);
  return 0;
}

}  // namespace zavik

namespace zavik {

// A shared anonymous area reads as zeroes, and stays one memory across a
// fork: each side's write is seen by the other (a private area's is not);
// the pages go with the last mapper.
ZAVIK_SELFTEST(uaddr_shared_anon, selftest_stage::late) {
  // A kernel thread's last file references go later: let earlier ones go.
  flush_delayed_fput();
  long file_pages0 = global_node_page_state(NR_FILE_PAGES);
  user_space us;
  SELFTEST_CHECK_EQ(space_create(us), 0);
  mm_struct *parent = us.mm;
  unsigned long sh = mmap_anon(parent, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED);
  unsigned long pr = mmap_anon(parent, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  SELFTEST_CHECK(!(sh & ~PAGE_MASK) && !(pr & ~PAGE_MASK));
  vm_area_struct *v = find_vma(parent, sh);
  SELFTEST_CHECK(v->vm_file && (v->vm_flags & VM_SHARED) && v->vm_pgoff == 0);

  // a0: the shared area, a1: the private one; store a2 in both, read the
  // other page of the shared area.
  static const u32 code[] = {lw(V0, 0x1000, A0), sw(A2, 0, A0), sw(A2, 0, A1)};
  user_ctx ctx = {};
  ctx.in[A0] = static_cast<u32>(sh);
  ctx.in[A1] = static_cast<u32>(pr);
  ctx.in[V0] = 0x55;
  ctx.in[A2] = 0x1111;
  run_user(parent, code, 3, ctx);
  SELFTEST_CHECK_EQ(ctx.epc, CODE + 12);
  SELFTEST_CHECK_EQ(ctx.out[V0], 0u);

  mm_struct *child;
  {
    as_current as(parent);
    child = dup_mm(current);
  }
  SELFTEST_CHECK(child);
  static const u32 swap_in[] = {lw(V0, 0, A0), lw(V1, 0, A1), sw(A2, 0, A0), sw(A2, 0, A1)};
  user_ctx cctx = {};
  cctx.in[A0] = static_cast<u32>(sh);
  cctx.in[A1] = static_cast<u32>(pr);
  cctx.in[A2] = 0x2222;
  run_user(child, swap_in, 4, cctx);
  SELFTEST_CHECK_EQ(cctx.out[V0], 0x1111u);
  SELFTEST_CHECK_EQ(cctx.out[V1], 0x1111u);
  static const u32 look[] = {lw(V0, 0, A0), lw(V1, 0, A1)};
  ctx.in[V0] = ctx.in[V1] = 0;
  run_user(parent, look, 2, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 0x2222u);  // the child's write, shared
  SELFTEST_CHECK_EQ(ctx.out[V1], 0x1111u);  // the private page is the parent's own
  SELFTEST_CHECK(global_node_page_state(NR_FILE_PAGES) > file_pages0);
  mmput(child);
  mmput(parent);
  flush_delayed_fput();
  SELFTEST_CHECK_EQ(global_node_page_state(NR_FILE_PAGES), file_pages0);
  return 0;
}

}  // namespace zavik
