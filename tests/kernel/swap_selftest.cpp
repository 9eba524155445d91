// Swap from inside the kernel, on an area over a test file whose file
// system keeps its pages in kernel memory: tmpfs pages written out by the
// reclaim path come back through reads (each a major lookup), through
// bringing the area's slots back, and leave with a truncation; a locked
// segment's pages stay; an anonymous page comes back through a fault and
// through swap-off's page-table walk.
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/selftest.h>
#include <zavik/shmem_fs.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/uio.h>
#include <zavik/vmalloc.h>
#include <zavik/writeback.h>

#include "../../mm/swap_internal.h"
#include "file_io.h"

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);

namespace {

// The test file's pages, by slot.
constexpr unsigned AREA_PAGES = 32;
unsigned char *store[AREA_PAGES];
int reads_done;

ssize_t store_direct_io(file_io_control *iocb, iov_iter *iter) {
  unsigned long slot = static_cast<unsigned long>(iocb->ki_pos >> PAGE_SHIFT);
  if (slot >= AREA_PAGES)
    return -EIO;
  if (!store[slot])
    store[slot] = static_cast<unsigned char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!store[slot])
    return -ENOMEM;
  memcpy(store[slot], iter->kvec->iov_base, PAGE_SIZE);
  return PAGE_SIZE;
}

int store_readpage(file *, page *p) {
  unsigned long slot = swp_offset(swp_entry_t{p->private_data});
  reads_done++;
  if (slot < AREA_PAGES && store[slot])
    memcpy(page_address(p), store[slot], PAGE_SIZE);
  else
    memset(page_address(p), 0, PAGE_SIZE);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

int store_swap_activate(void *, file *, sector_t *) { return 0; }

const address_space_operations store_aops = {
    .readpage = store_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .direct_IO = store_direct_io,
    .swap_activate = store_swap_activate,
};

inode store_inode;
address_space store_mapping;
file store_file;

// An area over the test file, switched on as swapon does once the header
// is read.
swap_info_struct *area_on() {
  store_inode.i_mode = S_IFREG | 0600;
  store_inode.i_size = AREA_PAGES * PAGE_SIZE;
  store_mapping.host = &store_inode;
  store_mapping.a_ops = &store_aops;
  store_inode.i_mapping = &store_mapping;
  store_file.f_mapping = &store_mapping;
  store_file.f_inode = &store_inode;
  auto *hdr = static_cast<swap_header *>(kzalloc(sizeof(swap_header), GFP_KERNEL));
  if (!hdr)
    return nullptr;
  hdr->info.version = 1;
  hdr->info.last_page = AREA_PAGES - 1;
  memcpy(hdr->magic.magic, "SWAPSPACE2", 10);
  swap_info_struct *si = alloc_swap_info();
  unsigned long maxpages = IS_ERR(si) ? 0 : read_swap_header(hdr, max_swapfile_size(), AREA_PAGES, true);
  auto *map = maxpages ? static_cast<unsigned char *>(vzalloc(maxpages)) : nullptr;
  if (!map) {
    kfree(hdr);
    if (!IS_ERR(si))
      si->flags = 0;
    return nullptr;
  }
  si->swap_file = &store_file;
  si->lowest_bit = 1;
  si->cluster_next = 1;
  si->highest_bit = static_cast<unsigned>(maxpages - 1);
  sector_t span;
  int nr_extents;
  int good = setup_swap_map_and_extents(si, hdr, map, nullptr, maxpages, &span, &nr_extents);
  kfree(hdr);
  if (good <= 0 || init_swap_address_space(static_cast<unsigned>(si->type), maxpages)) {
    destroy_swap_extents(si);
    vfree(map);
    si->flags = 0;
    return nullptr;
  }
  enable_swap_info(si, -1, map, nullptr);
  enable_swap_slots_cache();
  return si;
}

// swapoff once the slots are back: 0, or what bringing them back gave.
int area_off(swap_info_struct *si) {
  disable_swap_info(si);
  disable_swap_slots_cache_lock();
  int err = try_to_unuse(static_cast<unsigned>(si->type));
  reenable_swap_slots_cache_unlock();
  destroy_swap_extents(si);
  swap_area_release_map(si);
  vfree(si->swap_map);
  si->swap_map = nullptr;
  exit_swap_address_space(static_cast<unsigned>(si->type));
  si->flags = 0;
  for (auto &p : store) {
    kfree(p);
    p = nullptr;
  }
  return err;
}

// Writes page index of the file out as reclaim does: whether it left for swap.
bool page_out(inode *ino, pgoff_t index) {
  page *p = find_lock_page(ino->i_mapping, index);
  if (!p)
    return false;
  ClearPageDirty(p);
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.for_reclaim = 1;
  int ret = ino->i_mapping->a_ops->writepage(p, &wbc);
  if (ret == WRITEPAGE_ACTIVATE) {
    unlock_page(p);
    put_page(p);
    return false;
  }
  // Written: reclaim then drops the clean swap-cache copy.
  lock_page(p);
  if (PageSwapCache(p) && !PageWriteback(p) && !PageDirty(p))
    delete_from_swap_cache(p);
  unlock_page(p);
  put_page(p);
  return true;
}

bool page_is(file *f, pgoff_t index, unsigned char fill) {
  static unsigned char buf[PAGE_SIZE];
  if (file_io(f, false, static_cast<loff_t>(index) * PAGE_SIZE, buf, PAGE_SIZE) != static_cast<ssize_t>(PAGE_SIZE))
    return false;
  for (unsigned i = 0; i < PAGE_SIZE; i++)
    if (buf[i] != fill)
      return false;
  return true;
}

}  // namespace

ZAVIK_SELFTEST(swap_shmem_round_trip, selftest_stage::late) {
  swap_info_struct *si = area_on();
  SELFTEST_CHECK(si);
  long free_slots = get_nr_swap_pages();
  file *f = shmem_file_setup("swapped", 0, VM_NORESERVE);
  if (IS_ERR(f)) {
    area_off(si);
    selftest_fail("no tmpfs file");
    return 1;
  }
  inode *ino = file_inode(f);
  shmem_inode_info *info = SHMEM_I(ino);
  static unsigned char buf[PAGE_SIZE];
  bool written = true;
  for (int i = 0; i < 3; i++) {
    memset(buf, 0x10 + i, PAGE_SIZE);
    written &= file_io(f, true, i * PAGE_SIZE, buf, PAGE_SIZE) == static_cast<ssize_t>(PAGE_SIZE);
  }
  // Out: the tree keeps swap entries, the file still owns the pages.
  bool out = page_out(ino, 0) && page_out(ino, 1) && page_out(ino, 2);
  bool on_swap = info->swapped == 3 && ino->i_mapping->nrpages == 0 && info->alloced == 3;
  long used = free_slots - get_nr_swap_pages();
  // A lookup that reads from swap is a major one.
  unsigned int fault_type = 0;
  page *p = nullptr;
  int got = shmem_getpage_gfp(ino, 1, &p, SGP_CACHE, mapping_gfp_mask(ino->i_mapping), nullptr, nullptr, &fault_type);
  bool major = !got && p && (fault_type & VM_FAULT_MAJOR) && PageUptodate(p) && !PageSwapCache(p);
  if (p) {
    unlock_page(p);
    put_page(p);
  }
  bool back = page_is(f, 0, 0x10) && page_is(f, 1, 0x11) && page_is(f, 2, 0x12);
  bool in_memory = info->swapped == 0 && ino->i_mapping->nrpages == 3;
  bool slots_free = get_nr_swap_pages() == free_slots;

  // Bringing the area's slots back puts swapped pages in their file.
  bool out_again = page_out(ino, 0) && page_out(ino, 2);
  int unuse = try_to_unuse(static_cast<unsigned>(si->type));
  bool unused = unuse == 0 && info->swapped == 0 && ino->i_mapping->nrpages == 3 && si->inuse_pages == 0;
  bool after_unuse = page_is(f, 0, 0x10) && page_is(f, 2, 0x12);

  // A locked segment's pages are never written out.
  info->flags |= SHMEM_LOCKED;
  bool kept = !page_out(ino, 1) && ino->i_mapping->nrpages == 3;
  info->flags &= ~SHMEM_LOCKED;

  // Truncation gives a swapped page's slot back.
  bool out_last = page_out(ino, 1);
  shmem_truncate_range(ino, 0, -1);
  bool freed = info->swapped == 0 && get_nr_swap_pages() == free_slots && info->alloced == 0;

  fput(f);
  int off = area_off(si);
  SELFTEST_CHECK(written && out && on_swap);
  SELFTEST_CHECK_EQ(used, 3);
  SELFTEST_CHECK(major);
  SELFTEST_CHECK(back && in_memory && slots_free);
  SELFTEST_CHECK(out_again && unused && after_unuse);
  SELFTEST_CHECK(kept);
  SELFTEST_CHECK(out_last && freed);
  SELFTEST_CHECK_EQ(off, 0);
  SELFTEST_CHECK_EQ(get_nr_swap_pages(), 0);
  return 0;
}

namespace {

// Reclaim's steps for an anonymous page: a slot, the page tables pointed at
// it, the write, and the clean copy dropped. Whether the page left memory.
bool anon_out(page *p) {
  lock_page(p);
  bool ok = (PageSwapCache(p) || add_to_swap(p)) && try_to_unmap(p, TTU_IGNORE_ACCESS) && !page_mapped(p);
  if (!ok) {
    unlock_page(p);
    return false;
  }
  ClearPageDirty(p);
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.for_reclaim = 1;
  ok = swap_writepage(p, &wbc) == 0;
  lock_page(p);
  if (ok && PageSwapCache(p) && !PageWriteback(p) && !PageDirty(p))
    delete_from_swap_cache(p);
  unlock_page(p);
  return ok;
}

bool anon_is(vm_area_struct *vma, unsigned long addr, unsigned char fill) {
  page *p = follow_page(vma, addr, FOLL_GET);
  if (!p)
    return false;
  const unsigned char *b = static_cast<const unsigned char *>(page_address(p));
  bool same = b[0] == fill && b[PAGE_SIZE - 1] == fill;
  put_page(p);
  return same;
}

}  // namespace

ZAVIK_SELFTEST(swap_anon_fault_and_unuse, selftest_stage::late) {
  constexpr unsigned long BASE = 0x10000000;
  swap_info_struct *si = area_on();
  SELFTEST_CHECK(si);
  long free_slots = get_nr_swap_pages();
  mm_struct *mm = mm_alloc();
  vm_area_struct *vma = mm ? vm_area_alloc(mm) : nullptr;
  if (!vma) {
    if (mm)
      mmput(mm);
    area_off(si);
    selftest_fail("no address space");
    return 1;
  }
  arch_pick_mmap_layout(mm);
  vma->vm_start = BASE;
  vma->vm_end = BASE + 2 * PAGE_SIZE;
  vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  vma->vm_pgoff = BASE >> PAGE_SHIFT;
  down_write(&mm->mmap_sem);
  int err = insert_vm_struct(mm, vma);
  up_write(&mm->mmap_sem);
  if (err) {
    vm_area_free(vma);
    mmput(mm);
    area_off(si);
    selftest_fail("mapping: %d", err);
    return 1;
  }
  down_read(&mm->mmap_sem);
  unsigned int first = handle_mm_fault(vma, BASE, FAULT_FLAG_WRITE);
  page *p = follow_page(vma, BASE, FOLL_GET);
  up_read(&mm->mmap_sem);
  if (p)
    memset(page_address(p), 0x77, PAGE_SIZE);
  bool out = p && anon_out(p);
  if (p)
    put_page(p);
  bool on_swap = get_mm_counter(mm, MM_SWAPENTS) == 1 && get_mm_counter(mm, MM_ANONPAGES) == 0 &&
                 free_slots - get_nr_swap_pages() == 1;

  // A read fault brings it back from the area.
  down_read(&mm->mmap_sem);
  unsigned int again = handle_mm_fault(vma, BASE, 0);
  bool back = anon_is(vma, BASE, 0x77);
  up_read(&mm->mmap_sem);
  bool counted = get_mm_counter(mm, MM_SWAPENTS) == 0 && get_mm_counter(mm, MM_ANONPAGES) == 1;

  // Out again; swap-off's walk puts it back in the page table.
  down_read(&mm->mmap_sem);
  p = follow_page(vma, BASE, FOLL_GET);
  up_read(&mm->mmap_sem);
  bool out_again = p && anon_out(p);
  if (p)
    put_page(p);
  int unuse = try_to_unuse(static_cast<unsigned>(si->type));
  down_read(&mm->mmap_sem);
  bool unused = anon_is(vma, BASE, 0x77);
  up_read(&mm->mmap_sem);
  bool restored = get_mm_counter(mm, MM_SWAPENTS) == 0 && get_mm_counter(mm, MM_ANONPAGES) == 1 &&
                  si->inuse_pages == 0 && get_nr_swap_pages() == free_slots;

  mmput(mm);
  int off = area_off(si);
  SELFTEST_CHECK(!(first & VM_FAULT_ERROR) && out && on_swap);
  SELFTEST_CHECK(!(again & VM_FAULT_ERROR) && (again & VM_FAULT_MAJOR));
  SELFTEST_CHECK(back && counted);
  SELFTEST_CHECK(out_again && unuse == 0 && unused && restored);
  SELFTEST_CHECK_EQ(off, 0);
  return 0;
}

}  // namespace zavik
