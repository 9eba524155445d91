// Swap from inside the kernel, on an area over a test file whose file
// system keeps its pages in kernel memory: tmpfs pages written out by the
// reclaim path come back through reads (each a major lookup), through
// bringing the area's slots back, and leave with a truncation; a locked
// segment's pages stay; an anonymous page comes back through a fault and
// through swap-off's page-table walk.
#include <zavik/blkdev.h>
#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/syscalls.h>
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
#include "ramdisk.h"

namespace zavik {

void arch_pick_mmap_layout(mm_struct *mm);
ZAVIK_ASM_LINKAGE long sys_swapon(const char __user *specialfile, int swap_flags);
ZAVIK_ASM_LINKAGE long sys_swapoff(const char __user *specialfile);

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

// Writes page index of the file out as reclaim does and waits for the
// device: whether the page left memory (its clean swap-cache copy dropped).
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
  // Written: reclaim then drops the clean swap-cache copy; a write that
  // failed left the page dirty.
  lock_page(p);
  wait_on_page_writeback(p);
  bool gone = PageSwapCache(p) && !PageDirty(p);
  if (gone)
    delete_from_swap_cache(p);
  unlock_page(p);
  put_page(p);
  return gone;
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

namespace {

constexpr unsigned DISK_PAGES = 16;

// The disk page holding fill throughout, or 0 when none does.
unsigned disk_page_of(const test_ramdisk *rd, unsigned char fill) {
  for (unsigned pg = 1; pg < DISK_PAGES; pg++) {
    const u8 *d = rd->data + pg * PAGE_SIZE;
    unsigned i = 0;
    while (i < PAGE_SIZE && d[i] == fill)
      i++;
    if (i == PAGE_SIZE)
      return pg;
  }
  return 0;
}

}  // namespace

// A swap area on a block device: swapon claims the disk and sets whole-page
// blocks, pages go to their slots on the disk and come back from it, a
// failed write keeps the page, swapoff reads every slot back and gives the
// device free with its old block size.
ZAVIK_SELFTEST(swap_blockdev_area, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("swdisk", DISK_PAGES * 8, DISK_PAGES * 8, 1);
  SELFTEST_CHECK(rd);
  auto *hdr = reinterpret_cast<swap_header *>(rd->data);
  hdr->info.version = 1;
  hdr->info.last_page = DISK_PAGES - 1;
  memcpy(hdr->magic.magic, "SWAPSPACE2", 10);
  u32 devt = disk_devt(rd->disk);
  (void)sys_mkdir("/swt", 0755);
  (void)sys_unlink("/swt/disk");
  SELFTEST_CHECK_EQ(sys_mknod("/swt/disk", S_IFBLK | 0600, new_encode_dev(devt)), 0);
  block_device *bdev = bdget(devt);
  SELFTEST_CHECK(bdev);
  unsigned old_size = bdev->bd_block_size;

  long free_before = get_nr_swap_pages();
  long on = sys_swapon("/swt/disk", 0);
  bool whole_pages = bdev->bd_block_size == PAGE_SIZE;
  long slots = get_nr_swap_pages() - free_before;
  // The area holds the device exclusively.
  block_device *other = blkdev_get_by_dev(devt, FMODE_READ | FMODE_EXCL, &old_size);
  long claimed = IS_ERR(other) ? PTR_ERR(other) : 0;
  if (!IS_ERR(other))
    blkdev_put(other, FMODE_READ | FMODE_EXCL);

  file *f = on ? static_cast<file *>(ERR_PTR(-ENODEV)) : shmem_file_setup("swapped", 0, VM_NORESERVE);
  bool written = !IS_ERR(f), out = false, on_disk = false, back = false, from_disk = false;
  bool kept = false, after_error = false, out_again = false, restored = false;
  if (!IS_ERR(f)) {
    inode *ino = file_inode(f);
    static unsigned char buf[PAGE_SIZE];
    for (int i = 0; i < 3; i++) {
      memset(buf, 0x20 + i, PAGE_SIZE);
      written &= file_io(f, true, i * PAGE_SIZE, buf, PAGE_SIZE) == static_cast<ssize_t>(PAGE_SIZE);
    }
    out = page_out(ino, 0) && page_out(ino, 1) && page_out(ino, 2);
    unsigned pg0 = disk_page_of(rd, 0x20), pg1 = disk_page_of(rd, 0x21), pg2 = disk_page_of(rd, 0x22);
    on_disk = out && ino->i_mapping->nrpages == 0 && pg0 && pg1 && pg2;
    // What comes back is what the disk holds now.
    if (pg1)
      memset(rd->data + pg1 * PAGE_SIZE, 0x31, PAGE_SIZE);
    back = page_is(f, 0, 0x20) && page_is(f, 2, 0x22);
    from_disk = page_is(f, 1, 0x31);

    // A write the disk refuses keeps the page in memory, dirty.
    u64 data_sectors = rd->data_sectors;
    rd->data_sectors = 8;
    kept = !page_out(ino, 0);
    rd->data_sectors = data_sectors;
    after_error = page_is(f, 0, 0x20);

    // Out again; swapoff brings every slot back from the disk.
    out_again = page_out(ino, 0) && page_out(ino, 2) && ino->i_mapping->nrpages == 1;
    on = on ? on : sys_swapoff("/swt/disk");
    restored = page_is(f, 0, 0x20) && page_is(f, 2, 0x22) && ino->i_mapping->nrpages == 3;
    fput(f);
  } else if (!on) {
    on = sys_swapoff("/swt/disk");
  }
  bool size_back = bdev->bd_block_size == old_size;
  other = blkdev_get_by_dev(devt, FMODE_READ | FMODE_EXCL, &old_size);
  bool free_again = !IS_ERR(other);
  if (free_again)
    blkdev_put(other, FMODE_READ | FMODE_EXCL);
  bdput(bdev);
  (void)sys_unlink("/swt/disk");
  ramdisk_destroy(rd);

  SELFTEST_CHECK_EQ(on, 0);
  SELFTEST_CHECK(whole_pages);
  SELFTEST_CHECK_EQ(slots, static_cast<long>(DISK_PAGES - 1));
  SELFTEST_CHECK_EQ(claimed, -EBUSY);
  SELFTEST_CHECK(written && out && on_disk);
  SELFTEST_CHECK(back && from_disk);
  SELFTEST_CHECK(kept && after_error);
  SELFTEST_CHECK(out_again && restored);
  SELFTEST_CHECK(size_back && free_again);
  SELFTEST_CHECK_EQ(get_nr_swap_pages(), free_before);
  return 0;
}

}  // namespace zavik
