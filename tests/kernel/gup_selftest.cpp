// Self-tests of access to another address space's pages, as process tracing
// and /proc will use it: forced writes into read-only private and shared
// file mappings, remote reads that run into an unmapped page, pages for core
// dumps, populating a range whose middle area cannot be faulted, faults
// resolved for kernel operations, a kernel thread borrowing a space, the
// lock marks and LRU lists of pages in locked areas, pages handed to lazy
// free, and a follower waiting for a page being moved.
#include <asm/pgtable.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/pagemap.h>
#include <asm/cp0.h>
#include <asm/mmu_context.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <zavik/bitops.h>
#include <zavik/kthread.h>
#include <zavik/uaccess.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapops.h>
#include <zavik/syscalls.h>
#include <zavik/vmstat.h>

#include "../../mm/pte.h"
#include "thread_wait.h"

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);

namespace {

// Makes mm the current task's space for the calls that work on it.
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

mm_struct *new_space() {
  mm_struct *mm = mm_alloc();
  if (mm)
    arch_pick_mmap_layout(mm);
  return mm;
}

unsigned long map(mm_struct *mm, unsigned long len, unsigned long prot, unsigned long flags, long fd = -1) {
  as_current as(mm);
  return static_cast<unsigned long>(sys_mmap_pgoff(0, len, prot, flags, static_cast<unsigned long>(fd), 0));
}

pte_t pte_of(mm_struct *mm, unsigned long addr) {
  pgd_t e = mm->pgd[pgd_index(addr)];
  return pgd_none(e) ? 0 : *pte_offset(e, addr);
}

// A two-page root ramfs file whose word at byte offset off is 0xf0000000 | off,
// opened again with flags.
long open_test_file(const char *name, int flags) {
  long fd = sys_open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
  if (fd < 0)
    return fd;
  auto *buf = static_cast<u32 *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
  long ret = -ENOMEM;
  if (buf) {
    for (unsigned i = 0; i < 2 * PAGE_SIZE / 4; i++)
      buf[i] = 0xf0000000u | (i * 4);
    ret = sys_write(static_cast<unsigned>(fd), reinterpret_cast<const char __user *>(buf), 2 * PAGE_SIZE) ==
                  static_cast<long>(2 * PAGE_SIZE)
              ? 0
              : -EIO;
    kfree(buf);
  }
  sys_close(static_cast<unsigned>(fd));
  return ret ? ret : sys_open(name, flags, 0);
}

u32 file_word(long fd, loff_t off) {
  file *f = fget(static_cast<unsigned>(fd));
  u32 w = 0;
  if (f) {
    if (kernel_read(f, &w, 4, &off) != 4)
      w = 0;
    fput(f);
  }
  return w;
}

}  // namespace

// A forced write into a read-only private file mapping breaks copy-on-write
// once and writes the private copy, never the file; a second forced write
// lands in the same copy. A forced write into a read-only shared mapping
// fails; so does an unforced write into the private one.
ZAVIK_SELFTEST(gup_forced_write, selftest_stage::late) {
  const char *name = "/gup-forced";
  long fd = open_test_file(name, O_RDONLY);
  SELFTEST_CHECK(fd >= 0);
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long priv = map(mm, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, fd);
  unsigned long shared = map(mm, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, fd);
  SELFTEST_CHECK(!(priv & ~PAGE_MASK) && !(shared & ~PAGE_MASK));

  u32 w = 0x5eed1234, r = 0;
  SELFTEST_CHECK_EQ(access_remote_vm(mm, priv + 8, &w, 4, FOLL_WRITE), 0);
  SELFTEST_CHECK_EQ(access_remote_vm(mm, priv + 8, &w, 4, FOLL_WRITE | FOLL_FORCE), 4);
  pte_t first = pte_of(mm, priv);
  SELFTEST_CHECK(pte_present(first) && !pte_write(first));
  SELFTEST_CHECK(PageAnon(pfn_to_page(pte_pfn(first))));
  SELFTEST_CHECK_EQ(access_remote_vm(mm, priv + 8, &r, 4, 0), 4);
  SELFTEST_CHECK_EQ(r, 0x5eed1234u);
  w = 0x600dcafe;
  SELFTEST_CHECK_EQ(access_remote_vm(mm, priv + 12, &w, 4, FOLL_WRITE | FOLL_FORCE), 4);
  SELFTEST_CHECK_EQ(pte_pfn(pte_of(mm, priv)), pte_pfn(first));
  SELFTEST_CHECK_EQ(access_remote_vm(mm, priv + 8, &r, 4, 0), 4);
  SELFTEST_CHECK_EQ(r, 0x5eed1234u);
  SELFTEST_CHECK_EQ(file_word(fd, 8), 0xf0000008u);
  SELFTEST_CHECK_EQ(file_word(fd, 12), 0xf000000cu);

  SELFTEST_CHECK_EQ(access_remote_vm(mm, shared + 8, &w, 4, FOLL_WRITE | FOLL_FORCE), 0);
  page *p = nullptr;
  down_read(&mm->mmap_sem);
  long got = get_user_pages_remote(nullptr, mm, shared, 1, FOLL_WRITE | FOLL_FORCE, &p, nullptr, nullptr);
  up_read(&mm->mmap_sem);
  SELFTEST_CHECK_EQ(got, -EFAULT);
  SELFTEST_CHECK_EQ(file_word(fd, 8), 0xf0000008u);
  // The shared mapping reads the file, not the private copy.
  SELFTEST_CHECK_EQ(access_remote_vm(mm, shared + 8, &r, 4, 0), 4);
  SELFTEST_CHECK_EQ(r, 0xf0000008u);

  mmput(mm);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  return 0;
}

// A remote read that crosses into an unmapped page reports only the bytes
// of the first page; one that crosses into a mapped page copies both parts.
ZAVIK_SELFTEST(gup_remote_boundary, selftest_stage::late) {
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a = map(mm, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_munmap(a + 2 * PAGE_SIZE, PAGE_SIZE), 0);
  }
  const u8 pattern[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  u8 back[8] = {};
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + PAGE_SIZE - 4, const_cast<u8 *>(pattern), 8, FOLL_WRITE), 8);
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + PAGE_SIZE - 4, back, 8, 0), 8);
  SELFTEST_CHECK(!memcmp(back, pattern, 8));
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + 2 * PAGE_SIZE - 4, const_cast<u8 *>(pattern), 8, FOLL_WRITE), 4);
  memset(back, 0, sizeof(back));
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + 2 * PAGE_SIZE - 4, back, 8, 0), 4);
  SELFTEST_CHECK(!memcmp(back, pattern, 4) && back[4] == 0);
  // Nothing at all mapped: nothing transferred.
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + 2 * PAGE_SIZE, back, 8, 0), 0);
  mmput(mm);
  return 0;
}

// Pages for a core dump: none for an untouched anonymous page or for the
// zero page, the page itself once written.
ZAVIK_SELFTEST(gup_dump_page, selftest_stage::late) {
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a = map(mm, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  u32 w = 7;
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + PAGE_SIZE, &w, 4, 0), 4);  // maps the zero page
  SELFTEST_CHECK(is_zero_pfn(pte_pfn(pte_of(mm, a + PAGE_SIZE))));
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + 4, &w, 4, FOLL_WRITE), 4);
  {
    as_current as(mm);
    down_read(&mm->mmap_sem);
    SELFTEST_CHECK(!get_dump_page(a + PAGE_SIZE));
    page *p = get_dump_page(a);
    SELFTEST_CHECK(p && p == pfn_to_page(pte_pfn(pte_of(mm, a))));
    put_page(p);
    up_read(&mm->mmap_sem);
  }
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_munmap(a, 2 * PAGE_SIZE), 0);
    a = map(mm, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    down_read(&mm->mmap_sem);
    SELFTEST_CHECK(!get_dump_page(a));  // never touched
    up_read(&mm->mmap_sem);
  }
  mmput(mm);
  return 0;
}

// Populating [A, B, C] where B has no access: with errors ignored the call
// succeeds and C is faulted in after B; without, it fails with EFAULT
// after faulting A in.
ZAVIK_SELFTEST(gup_populate, selftest_stage::late) {
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a = map(mm, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  {
    as_current as(mm);
    // PROT_NONE in the middle: three areas.
    down_write(&mm->mmap_sem);
    vm_area_struct *vma = find_vma(mm, a);
    SELFTEST_CHECK_EQ(split_vma(mm, vma, a + PAGE_SIZE, 0), 0);
    vma = find_vma(mm, a + PAGE_SIZE);
    SELFTEST_CHECK_EQ(split_vma(mm, vma, a + 2 * PAGE_SIZE, 0), 0);
    vma = find_vma(mm, a + PAGE_SIZE);
    vma->vm_flags &= ~(VM_READ | VM_WRITE);
    vma_set_page_prot(vma);
    up_write(&mm->mmap_sem);
    SELFTEST_CHECK_EQ(__mm_populate(a, 3 * PAGE_SIZE, 0), -EFAULT);
    SELFTEST_CHECK(pte_present(pte_of(mm, a)) && !pte_present(pte_of(mm, a + 2 * PAGE_SIZE)));
    SELFTEST_CHECK_EQ(__mm_populate(a, 3 * PAGE_SIZE, 1), 0);
  }
  SELFTEST_CHECK(!pte_present(pte_of(mm, a + PAGE_SIZE)));
  pte_t c = pte_of(mm, a + 2 * PAGE_SIZE);
  SELFTEST_CHECK(pte_present(c) && pte_write(c) && !is_zero_pfn(pte_pfn(c)));
  mmput(mm);
  return 0;
}

// A fault resolved for a kernel operation: a write fault makes the page
// present and writable; a write to a read-only area and an address without
// an area fail with EFAULT.
ZAVIK_SELFTEST(gup_fixup_fault, selftest_stage::late) {
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a = map(mm, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  unsigned long r = map(mm, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
  SELFTEST_CHECK(!(a & ~PAGE_MASK) && !(r & ~PAGE_MASK));
  down_read(&mm->mmap_sem);
  bool unlocked = false;
  int ret = fixup_user_fault(nullptr, mm, a + 8, FAULT_FLAG_WRITE, &unlocked);
  int ro = fixup_user_fault(nullptr, mm, r, FAULT_FLAG_WRITE, nullptr);
  int rd = fixup_user_fault(nullptr, mm, r, 0, nullptr);
  int none = fixup_user_fault(nullptr, mm, 0x1000, 0, nullptr);
  up_read(&mm->mmap_sem);
  SELFTEST_CHECK_EQ(ret, 0);
  SELFTEST_CHECK(!unlocked);
  pte_t pte = pte_of(mm, a);
  SELFTEST_CHECK(pte_present(pte) && pte_write(pte) && !is_zero_pfn(pte_pfn(pte)));
  SELFTEST_CHECK_EQ(ro, -EFAULT);
  SELFTEST_CHECK_EQ(rd, 0);
  SELFTEST_CHECK(is_zero_pfn(pte_pfn(pte_of(mm, r))));
  SELFTEST_CHECK_EQ(none, -EFAULT);
  mmput(mm);
  return 0;
}

// A kernel thread borrows a space: its user copies reach that space's
// memory, and letting go leaves the thread without one.
ZAVIK_SELFTEST(gup_use_mm, selftest_stage::late) {
  SELFTEST_CHECK(!current->mm);
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a = map(mm, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  mm_struct *old = current->active_mm;
  if (old)
    mmgrab(old);  // use_mm drops the reference of the space it replaces
  unsigned long saved_pgd = current_page_dir;
  u32 saved_hi = read_c0_entryhi();
  int count = atomic_read(&mm->mm_count);
  use_mm(mm);
  SELFTEST_CHECK(current->mm == mm && current->active_mm == mm);
  SELFTEST_CHECK_EQ(atomic_read(&mm->mm_count), count + 1);
  u32 w = 0xb0bafe77, back = 0;
  unsigned long left = copy_to_user(reinterpret_cast<void __user *>(a + 16), &w, 4);
  unuse_mm(mm);
  SELFTEST_CHECK(!current->mm && current->active_mm == mm);
  // Back to the space (or the bare kernel context) the thread had.
  current->active_mm = old;
  if (old) {
    switch_mm(mm, old, current);
  } else {
    clear_bit(0, &mm->cpu_vm_mask);
    tlbmiss_handler_setup_pgd(saved_pgd);
    write_c0_entryhi(saved_hi);
    local_flush_tlb_all();
  }
  mmdrop(mm);
  SELFTEST_CHECK_EQ(left, 0);
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + 16, &back, 4, 0), 4);
  SELFTEST_CHECK_EQ(back, w);
  mmput(mm);
  return 0;
}

// MADV_FREE leaves a page mapped and readable, its entry old and clean and
// its dirty mark gone, off the swap-backed lists; a later write makes it the
// process's again. A dirty page another space maps is left as it was.
ZAVIK_SELFTEST(madvise_lazy_free, selftest_stage::late) {
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a = map(mm, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  SELFTEST_CHECK(!(a & ~PAGE_MASK));
  u32 w[2] = {0x11111111, 0x22222222}, r = 0;
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a, &w[0], 4, FOLL_WRITE), 4);
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a + PAGE_SIZE, &w[1], 4, FOLL_WRITE), 4);
  page *p0 = pfn_to_page(pte_pfn(pte_of(mm, a))), *p1 = pfn_to_page(pte_pfn(pte_of(mm, a + PAGE_SIZE)));
  SetPageDirty(p1);  // as a page read back from swap would be
  long anon = get_mm_counter(mm, MM_ANONPAGES);
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_madvise(a, 2 * PAGE_SIZE, 8 /* MADV_FREE */), 0);
  }
  lru_add_drain();
  for (unsigned long i = 0; i < 2; i++) {
    pte_t pte = pte_of(mm, a + i * PAGE_SIZE);
    SELFTEST_CHECK(pte_present(pte) && !pte_young(pte) && !pte_dirty(pte) && !(pte & _PAGE_VALID));
  }
  SELFTEST_CHECK(!PageDirty(p1));
  SELFTEST_CHECK(!PageSwapBacked(p0) && !PageSwapBacked(p1));
  SELFTEST_CHECK_EQ(get_mm_counter(mm, MM_ANONPAGES), anon);
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a, &r, 4, 0), 4);
  SELFTEST_CHECK_EQ(r, w[0]);
  u32 again = 0x33333333;
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a, &again, 4, FOLL_WRITE), 4);
  // The copy marks the page dirty, which is what reclaim looks at.
  SELFTEST_CHECK(PageDirty(p0) || pte_dirty(pte_of(mm, a)));
  SELFTEST_CHECK_EQ(access_remote_vm(mm, a, &r, 4, 0), 4);
  SELFTEST_CHECK_EQ(r, again);

  // Shared with a fork copy: a dirty page keeps its mark and its entry.
  mm_struct *child;
  {
    as_current as(mm);
    child = dup_mm(current);
  }
  SELFTEST_CHECK(child);
  SetPageDirty(p0);
  pte_t before = pte_of(mm, a);
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_madvise(a, PAGE_SIZE, 8 /* MADV_FREE */), 0);
  }
  SELFTEST_CHECK(PageDirty(p0));
  SELFTEST_CHECK_EQ(pte_of(mm, a), before);
  mmput(child);
  mmput(mm);
  return 0;
}

// MAP_LOCKED on read-only anonymous memory maps only the zero page, which
// is never marked; made writable, the area breaks copy-on-write at once and
// its pages are marked and counted as locked, until munlock. A fork copy is
// not locked. File pages locked in two spaces stay locked until the second
// unlocks them.
ZAVIK_SELFTEST(gup_mlock_pages, selftest_stage::late) {
  long mlock0 = global_zone_page_state(NR_MLOCK);
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a;
  {
    as_current as(mm);
    a = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, 0);
    SELFTEST_CHECK(!(a & ~PAGE_MASK));
  }
  SELFTEST_CHECK_EQ(mm->locked_vm, 2);
  SELFTEST_CHECK(is_zero_pfn(pte_pfn(pte_of(mm, a))));
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0);
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_mprotect(a, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
  }
  pte_t p0 = pte_of(mm, a), p1 = pte_of(mm, a + PAGE_SIZE);
  SELFTEST_CHECK(pte_present(p0) && pte_write(p0) && !is_zero_pfn(pte_pfn(p0)));
  page *pg0 = pfn_to_page(pte_pfn(p0)), *pg1 = pfn_to_page(pte_pfn(p1));
  SELFTEST_CHECK(PageMlocked(pg0) && PageMlocked(pg1));
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0 + 2);
  mm_struct *child;
  {
    as_current as(mm);
    child = dup_mm(current);
  }
  SELFTEST_CHECK(child && !(find_vma(child, a)->vm_flags & VM_LOCKED) && child->locked_vm == 0);
  mmput(child);
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_munlock(a, 2 * PAGE_SIZE), 0);
  }
  SELFTEST_CHECK_EQ(mm->locked_vm, 0);
  SELFTEST_CHECK(!PageMlocked(pg0) && !PageMlocked(pg1));
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0);

  const char *name = "/gup-mlock";
  long fd = open_test_file(name, O_RDONLY);
  SELFTEST_CHECK(fd >= 0);
  file *f = fget(static_cast<unsigned>(fd));
  mm_struct *other = new_space();
  SELFTEST_CHECK(f && other);
  unsigned long fa, fb;
  {
    as_current as(mm);
    fa = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_LOCKED, 0);
  }
  {
    as_current as(other);
    fb = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_LOCKED, 0);
  }
  SELFTEST_CHECK(!(fa & ~PAGE_MASK) && !(fb & ~PAGE_MASK));
  page *fp = pfn_to_page(pte_pfn(pte_of(mm, fa)));
  SELFTEST_CHECK(pte_present(pte_of(mm, fa)) && fp == pfn_to_page(pte_pfn(pte_of(other, fb))));
  SELFTEST_CHECK(PageMlocked(fp));
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0 + 2);
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_munlock(fa, 2 * PAGE_SIZE), 0);
  }
  SELFTEST_CHECK(PageMlocked(fp));  // still locked by the other space
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0 + 2);
  {
    as_current as(other);
    SELFTEST_CHECK_EQ(sys_munlock(fb, 2 * PAGE_SIZE), 0);
  }
  SELFTEST_CHECK(!PageMlocked(fp));
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0);
  mmput(other);
  mmput(mm);
  fput(f);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  return 0;
}

// Locking pages that are already present moves them to the unevictable
// list; unlocking 16 pages (a batch of 14 and one of 2) puts every one back
// on an evictable list, unmarked and uncounted, and leaves each with the
// references it had.
ZAVIK_SELFTEST(gup_mlock_lists, selftest_stage::late) {
  constexpr unsigned N = 16;
  long mlock0 = global_zone_page_state(NR_MLOCK);
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a;
  page *pg[N];
  int refs[N];
  {
    as_current as(mm);
    a = vm_mmap(nullptr, 0, N * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    SELFTEST_CHECK(!(a & ~PAGE_MASK));
    SELFTEST_CHECK_EQ(__mm_populate(a, N * PAGE_SIZE, 0), 0);
    lru_add_drain();
  }
  for (unsigned i = 0; i < N; i++) {
    pte_t e = pte_of(mm, a + i * PAGE_SIZE);
    SELFTEST_CHECK(pte_present(e) && !is_zero_pfn(pte_pfn(e)));
    pg[i] = pfn_to_page(pte_pfn(e));
    refs[i] = page_ref_count(pg[i]);
    SELFTEST_CHECK(PageLRU(pg[i]) && !PageUnevictable(pg[i]) && !PageMlocked(pg[i]));
  }
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_mlock(a, N * PAGE_SIZE), 0);
  }
  for (unsigned i = 0; i < N; i++) {
    SELFTEST_CHECK(PageMlocked(pg[i]) && PageLRU(pg[i]) && PageUnevictable(pg[i]));
    SELFTEST_CHECK_EQ(page_ref_count(pg[i]), refs[i]);
  }
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0 + long(N));
  {
    as_current as(mm);
    SELFTEST_CHECK_EQ(sys_munlock(a, N * PAGE_SIZE), 0);
    lru_add_drain();
  }
  for (unsigned i = 0; i < N; i++) {
    SELFTEST_CHECK(!PageMlocked(pg[i]) && PageLRU(pg[i]) && !PageUnevictable(pg[i]));
    SELFTEST_CHECK_EQ(page_ref_count(pg[i]), refs[i]);
  }
  SELFTEST_CHECK_EQ(global_zone_page_state(NR_MLOCK), mlock0);
  mmput(mm);
  return 0;
}

namespace {

struct follower {
  vm_area_struct *vma;
  unsigned long addr;
  page *result;
  volatile int done;
};

int follow_thread(void *arg) {
  auto *f = static_cast<follower *>(arg);
  f->result = follow_page(f->vma, f->addr, FOLL_GET | FOLL_MIGRATION);
  f->done = 1;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

}  // namespace

// A page in the middle of a move (locked, its entry a migration entry):
// following the address finds nothing, unless FOLL_MIGRATION asks to wait;
// then the follower sleeps until the move ends and gets the page the entry
// names afterwards.
ZAVIK_SELFTEST(gup_follow_migration, selftest_stage::late) {
  mm_struct *mm = new_space();
  SELFTEST_CHECK(mm);
  unsigned long a;
  {
    as_current as(mm);
    a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    SELFTEST_CHECK(!(a & ~PAGE_MASK));
    SELFTEST_CHECK_EQ(__mm_populate(a, PAGE_SIZE, 0), 0);
  }
  vm_area_struct *vma = find_vma(mm, a);
  pte_t *ptep = pte_offset(mm->pgd[pgd_index(a)], a);
  pte_t orig = *ptep;
  SELFTEST_CHECK(vma && pte_present(orig));
  page *p = pfn_to_page(pte_pfn(orig));
  lock_page(p);
  *ptep = swp_entry_to_pte(make_migration_entry(p, true));
  page *plain = follow_page(vma, a, FOLL_GET);
  static follower f;
  f = {vma, a, nullptr, 0};
  task_struct *t = kthread_create(follow_thread, &f, "gup-follower");
  bool slept = false, done_early = true;
  if (!IS_ERR(t)) {
    wake_up_process(t);
    slept = wait_until([t] { return sleeping(t); });
    done_early = f.done;
  }
  // The move is over and the old page stays; checked only now, so that a
  // failure leaves the space whole.
  *ptep = orig;
  unlock_page(p);
  SELFTEST_CHECK(plain == nullptr);
  SELFTEST_CHECK(!IS_ERR(t));
  SELFTEST_CHECK(slept && !done_early);
  SELFTEST_CHECK(wait_until([] { return f.done != 0; }));
  SELFTEST_CHECK(f.result == p);
  if (f.result && !IS_ERR(f.result))
    put_page(f.result);
  kthread_stop(t);
  mmput(mm);
  return 0;
}

}  // namespace zavik
