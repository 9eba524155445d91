// Self-tests of truncation on the target with ramfs files mapped into an
// address space: growing a privately mapped file past 4 GiB (wider than
// the processor's long) keeps the private copies of its pages, and cutting
// it back drops them; growing a file from inside its last page, with blocks
// smaller than a page, dirties that page again when it was writably mapped.
#include <asm/pgtable.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/pagemap.h>
#include <zavik/mm_types.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);
ZAVIK_ASM_LINKAGE long sys_ftruncate64(unsigned int fd, unsigned long, unsigned long a2, unsigned long a3);

namespace {

// Makes mm the current task's space for the mapping calls.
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

// The page mapped at addr in mm, or nullptr.
page *mapped_page(mm_struct *mm, unsigned long addr) {
  pgd_t e = mm->pgd[pgd_index(addr)];
  if (pgd_none(e))
    return nullptr;
  pte_t pte = *pte_offset(e, addr);
  return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

// The file size given in the two words of the 64-bit call.
long ftruncate64(long fd, u32 high, u32 low) { return sys_ftruncate64(static_cast<unsigned>(fd), 0, high, low); }

// Two pages of a file mapped privately and written (private copies):
// growing the file to 4 GiB and to 4 GiB + 5 leaves both copies mapped
// with their bytes; a cut to one page drops the copy past it.
ZAVIK_SELFTEST(truncate_large_size_keeps_private_copies, selftest_stage::late) {
  const char *name = "/truncate-private";
  long fd = sys_open(name, O_CREAT | O_TRUNC | O_RDWR | O_LARGEFILE, 0644);
  SELFTEST_CHECK(fd >= 0);
  char b = 'f';
  SELFTEST_CHECK_EQ(sys_ftruncate(static_cast<unsigned>(fd), 2 * PAGE_SIZE), 0);
  SELFTEST_CHECK_EQ(sys_write(static_cast<unsigned>(fd), &b, 1), 1);
  mm_struct *mm = mm_alloc();
  SELFTEST_CHECK(mm);
  arch_pick_mmap_layout(mm);
  unsigned long a;
  {
    as_current as(mm);
    a = static_cast<unsigned long>(
        sys_mmap_pgoff(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, static_cast<unsigned long>(fd), 0));
  }
  int err = a & ~PAGE_MASK ? 1 : 0;
  page *copies[2] = {};
  if (!err) {
    down_read(&mm->mmap_sem);
    vm_area_struct *vma = find_vma(mm, a);
    for (unsigned i = 0; i < 2 && !err; i++) {
      unsigned int r = handle_mm_fault(vma, a + i * PAGE_SIZE, FAULT_FLAG_WRITE);
      copies[i] = mapped_page(mm, a + i * PAGE_SIZE);
      if (r & VM_FAULT_ERROR || !copies[i] || !PageAnon(copies[i]))
        err = 1;
      else
        memset(page_address(copies[i]), 0x5a + i, PAGE_SIZE);
    }
    up_read(&mm->mmap_sem);
  }
  if (err)
    selftest_fail("mapping and writing the file failed");
  bool kept[2] = {}, dropped = false;
  long r4g = 0, r4g5 = 0, rcut = 0;
  if (!err) {
    r4g = ftruncate64(fd, 1, 0);
    r4g5 = ftruncate64(fd, 1, 5);
    for (unsigned i = 0; i < 2; i++) {
      auto *bytes = static_cast<const unsigned char *>(page_address(copies[i]));
      kept[i] = mapped_page(mm, a + i * PAGE_SIZE) == copies[i] && bytes[0] == 0x5a + i &&
                bytes[PAGE_SIZE - 1] == 0x5a + i;
    }
    rcut = ftruncate64(fd, 0, PAGE_SIZE);
    dropped = mapped_page(mm, a) == copies[0] && !mapped_page(mm, a + PAGE_SIZE);
  }
  mmput(mm);
  sys_close(static_cast<unsigned>(fd));
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  SELFTEST_CHECK(!err);
  SELFTEST_CHECK_EQ(r4g, 0);
  SELFTEST_CHECK_EQ(r4g5, 0);
  SELFTEST_CHECK(kept[0]);
  SELFTEST_CHECK(kept[1]);
  SELFTEST_CHECK_EQ(rcut, 0);
  SELFTEST_CHECK(dropped);
  return 0;
}

// The entry of addr in mm (0 when it has no table).
pte_t pte_at(mm_struct *mm, unsigned long addr) {
  pgd_t e = mm->pgd[pgd_index(addr)];
  return pgd_none(e) ? 0 : *pte_offset(e, addr);
}

// With blocks smaller than a page, growing a file from inside its last
// page write-protects that page's writable mappings and dirties the page
// again, so the next store faults and the block past the old end can be
// allocated; a page mapped only read-only stays clean.
ZAVIK_SELFTEST(truncate_extend_redirties_writable_page, selftest_stage::late) {
  const char *name = "/truncate-extend";
  long fd = sys_open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
  SELFTEST_CHECK(fd >= 0);
  file *f = fget(static_cast<unsigned>(fd));
  inode *ino = f->f_inode;
  ino->i_blkbits = 10;
  SELFTEST_CHECK_EQ(sys_ftruncate(static_cast<unsigned>(fd), 100), 0);
  mm_struct *mm = mm_alloc();
  SELFTEST_CHECK(mm);
  arch_pick_mmap_layout(mm);
  unsigned long a;
  {
    as_current as(mm);
    a = static_cast<unsigned long>(
        sys_mmap_pgoff(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<unsigned long>(fd), 0));
  }
  unsigned int r = VM_FAULT_SIGBUS;
  if (!(a & ~PAGE_MASK)) {
    down_read(&mm->mmap_sem);
    r = handle_mm_fault(find_vma(mm, a), a, FAULT_FLAG_WRITE);
    up_read(&mm->mmap_sem);
  }
  page *p = mapped_page(mm, a);
  bool writable = p && (pte_at(mm, a) & _PAGE_WRITE);
  bool redirtied = false, protected_after = false, clean_again = false;
  long grow1 = -1, cut = -1, grow2 = -1;
  if (writable) {
    // As if writeback had cleaned the page, its mapping left writable.
    ClearPageDirty(p);
    grow1 = sys_ftruncate(static_cast<unsigned>(fd), 2 * PAGE_SIZE);
    redirtied = PageDirty(p);
    protected_after = !(pte_at(mm, a) & _PAGE_WRITE);
    ClearPageDirty(p);
    cut = sys_ftruncate(static_cast<unsigned>(fd), 100);
    grow2 = sys_ftruncate(static_cast<unsigned>(fd), 2 * PAGE_SIZE);
    clean_again = !PageDirty(p);
  }
  mmput(mm);
  fput(f);
  sys_close(static_cast<unsigned>(fd));
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  SELFTEST_CHECK(!(r & VM_FAULT_ERROR));
  SELFTEST_CHECK(writable);
  SELFTEST_CHECK_EQ(grow1, 0);
  SELFTEST_CHECK(redirtied);
  SELFTEST_CHECK(protected_after);
  SELFTEST_CHECK_EQ(cut, 0);
  SELFTEST_CHECK_EQ(grow2, 0);
  SELFTEST_CHECK(clean_again);
  return 0;
}

}  // namespace

}  // namespace zavik
