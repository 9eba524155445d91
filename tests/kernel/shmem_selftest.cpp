// tmpfs from inside the kernel: the page-lookup modes on an unlinked file,
// and the instructions of a page written and read through the file
// operations and of a first-touch fault on a shared anonymous area.
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/selftest.h>
#include <zavik/shmem_fs.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "file_io.h"

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);

namespace {

inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

// A read of a hole allocates nothing; a cache lookup makes a zeroed page;
// lookups past the size fail.
ZAVIK_SELFTEST(shmem_getpage_modes, selftest_stage::late) {
  file *f = shmem_file_setup("modes", 3 * PAGE_SIZE, VM_NORESERVE);
  SELFTEST_CHECK(!IS_ERR(f));
  inode *ino = file_inode(f);
  page *p = reinterpret_cast<page *>(1);
  int r_hole = shmem_getpage(ino, 1, &p, SGP_READ);
  bool hole_empty = !p && ino->i_mapping->nrpages == 0;
  int r_cache = shmem_getpage(ino, 1, &p, SGP_CACHE);
  bool zeroed = false;
  if (!r_cache && p) {
    zeroed = PageUptodate(p) && PageSwapBacked(p);
    const unsigned char *b = static_cast<const unsigned char *>(page_address(p));
    for (unsigned i = 0; i < PAGE_SIZE && zeroed; i++)
      zeroed = !b[i];
    unlock_page(p);
    put_page(p);
  }
  int r_past = shmem_getpage(ino, 3, &p, SGP_READ);
  int r_write = shmem_getpage(ino, 5, &p, SGP_WRITE);
  bool fresh = !r_write && p && !PageUptodate(p);
  if (!r_write && p) {
    unlock_page(p);
    put_page(p);
  }
  unsigned long pages = ino->i_mapping->nrpages;
  fput(f);
  SELFTEST_CHECK(r_hole == 0 && hole_empty);
  SELFTEST_CHECK(r_cache == 0 && zeroed);
  SELFTEST_CHECK(r_past == -EINVAL);
  SELFTEST_CHECK(fresh && pages == 2);
  return 0;
}

// The write seal waits for pages held beyond their cache and mappings, and
// refuses when one is still held after the last scan.
ZAVIK_SELFTEST(shmem_seal_waits_for_pins, selftest_stage::late) {
  file *f = shmem_file_setup("pinned", 0, VM_NORESERVE);
  SELFTEST_CHECK(!IS_ERR(f));
  SHMEM_I(file_inode(f))->seals &= ~SEAL_SEAL;  // sealable, as a memfd asking for it
  static unsigned char buf[PAGE_SIZE];
  memset(buf, 0x3c, sizeof buf);
  bool written = file_io(f, true, 0, buf, PAGE_SIZE) == static_cast<ssize_t>(PAGE_SIZE);
  page *p = find_get_page(f->f_mapping, 0);  // held as I/O would hold it
  unsigned long before = jiffies;
  int held = shmem_add_seals(f, SEAL_WRITE);
  unsigned long waited = jiffies - before;
  bool untagged = !radix_tree_tagged(&f->f_mapping->page_tree, TAG_TOWRITE);
  int writable = f->f_mapping->i_mmap_writable;
  if (p)
    put_page(p);
  int released = shmem_add_seals(f, SEAL_WRITE);
  int seals = shmem_get_seals(f);
  fput(f);
  SELFTEST_CHECK(written && p);
  SELFTEST_CHECK_EQ(held, -EBUSY);
  SELFTEST_CHECK(waited >= 1 + 2 + 4 + 8);  // four sleeps of 10 to 80 ms
  SELFTEST_CHECK(untagged && writable == 0);
  SELFTEST_CHECK_EQ(released, 0);
  SELFTEST_CHECK(seals & SEAL_WRITE);
  return 0;
}

ZAVIK_SELFTEST(shmem_bench, selftest_stage::late) {
  constexpr int ROUNDS = 32;
  constexpr unsigned long BASE = 0x10000000;
  auto *buf = static_cast<unsigned char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  SELFTEST_CHECK(buf);
  file *f = shmem_file_setup("bench", 0, VM_NORESERVE);
  if (IS_ERR(f)) {
    kfree(buf);
    selftest_fail("no tmpfs file: %ld", PTR_ERR(f));
    return 1;
  }
  int err = 0;
  memset(buf, 0x5a, PAGE_SIZE);
  perf_start();
  u32 start = perf_read();
  for (int i = 0; i < ROUNDS && !err; i++)
    err = file_io(f, true, static_cast<loff_t>(i) * PAGE_SIZE, buf, PAGE_SIZE) != static_cast<ssize_t>(PAGE_SIZE);
  u32 write_insns = (perf_read() - start) / ROUNDS;
  memset(buf, 0, PAGE_SIZE);
  start = perf_read();
  for (int i = 0; i < ROUNDS && !err; i++)
    err = file_io(f, false, static_cast<loff_t>(i) * PAGE_SIZE, buf, PAGE_SIZE) != static_cast<ssize_t>(PAGE_SIZE);
  u32 read_insns = (perf_read() - start) / ROUNDS;
  bool same = !err && buf[0] == 0x5a && buf[PAGE_SIZE - 1] == 0x5a;
  fput(f);
  kfree(buf);
  SELFTEST_CHECK(!err && same);

  // A shared anonymous area of ROUNDS pages, each touched for writing once.
  mm_struct *mm = mm_alloc();
  vm_area_struct *vma = mm ? vm_area_alloc(mm) : nullptr;
  if (!vma) {
    if (mm)
      mmput(mm);
    selftest_fail("no address space");
    return 1;
  }
  arch_pick_mmap_layout(mm);
  vma->vm_start = BASE;
  vma->vm_end = BASE + ROUNDS * PAGE_SIZE;
  vma->vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  vma->vm_pgoff = 0;
  err = shmem_zero_setup(vma);
  down_write(&mm->mmap_sem);
  if (!err)
    err = insert_vm_struct(mm, vma);
  up_write(&mm->mmap_sem);
  if (err) {
    if (vma->vm_file)
      fput(vma->vm_file);
    vm_area_free(vma);
    mmput(mm);
    selftest_fail("mapping: %d", err);
    return 1;
  }
  unsigned int faults = 0;
  down_read(&mm->mmap_sem);
  start = perf_read();
  for (int i = 0; i < ROUNDS; i++)
    faults |= handle_mm_fault(vma, BASE + static_cast<unsigned long>(i) * PAGE_SIZE, FAULT_FLAG_WRITE);
  u32 fault_insns = (perf_read() - start) / ROUNDS;
  unsigned long cached = vma->vm_file->f_mapping->nrpages;
  up_read(&mm->mmap_sem);
  mmput(mm);
  SELFTEST_CHECK(!(faults & VM_FAULT_ERROR) && cached == ROUNDS);
  printk(KERN_INFO "tmpfs bench: 4 KiB write of a new page %u instructions\n", write_insns);
  printk(KERN_INFO "tmpfs bench: 4 KiB read of a cached page %u instructions\n", read_insns);
  printk(KERN_INFO "tmpfs bench: first-touch write fault on a shared anonymous area %u instructions\n", fault_insns);
  return 0;
}

}  // namespace

}  // namespace zavik
