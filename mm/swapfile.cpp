// Swap areas switched on and off: swapon checks the header and builds the
// map and extents, swapoff brings every swapped page back into the page
// tables and tmpfs files that name it; /proc/swaps lists the areas.
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mman.h>
#include <zavik/mm.h>
#include <zavik/mutex.h>
#include <zavik/namei.h>
#include <zavik/pagemap.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/shmem_fs.h>
#include <zavik/slab.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/vmalloc.h>
#include <zavik/wait.h>
#include <zavik/writeback.h>

#include "pte.h"
#include "swap_internal.h"

namespace zavik {

namespace {

// Turns swap areas on and off and lists them for readers. sys_swapon builds an area in stages and
// publishes it with enable_swap_info once the steps that can fail are behind it, so a single
// cleanup path undoes an earlier stage. sys_swapoff runs the other way: it stops new allocation,
// lets try_to_unuse empty the map slot by slot, and only then tears the area down. swapon_mutex
// covers publication, teardown and the listing, while proc_poll_event and proc_poll_wait tell
// pollers that the set of areas has changed.
DEFINE_MUTEX(swapon_mutex);
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);
atomic_t proc_poll_event = ATOMIC_INIT(0);

// The use count without the cache flag: a slot held only by the swap cache gives 0 here although
// its map byte is not 0.
unsigned char swap_count(unsigned char ent) { return ent & static_cast<unsigned char>(~SWAP_HAS_CACHE); }

// ---- Bringing slots back -------------------------------------------------------------

// Puts the page back where one page-table entry names the slot: 1, or 0
// when the entry changed meanwhile.
int unuse_pte(vm_area_struct *vma, pte_t *pte, unsigned long addr, swp_entry_t entry, page *p) {
  // The search and this replacement are separate steps, so the entry is compared again before
  // anything is counted or mapped.
  if (*pte != swp_entry_to_pte(entry))
    return 0;
  mm_struct *mm = vma->vm_mm;
  add_mm_counter(mm, MM_SWAPENTS, -1);
  add_mm_counter(mm, MM_ANONPAGES, 1);
  // This reference belongs to the new mapping; the caller drops its own separately.
  get_page(p);
  // Mapped as old, so being brought in by swapoff does not look like an access by the process.
  set_pte_at(mm, addr, pte, pte_mkold(mk_pte(p, vma->vm_page_prot)));
  page_add_anon_rmap(p, vma, addr, false);
  swap_free(entry);
  activate_page(p);
  return 1;
}

// Searches one area for the slot and stops at the first match, returning what unuse_pte returns.
// At most one entry is replaced per call.
int unuse_vma(vm_area_struct *vma, swp_entry_t entry, page *p) {
  unsigned long addr, end;
  if (page_anon_vma(p)) {
    // The page already belongs to a mapping: only its own address can name it.
    addr = page_address_in_vma(p, vma);
    if (addr == static_cast<unsigned long>(-EFAULT))
      return 0;
    end = addr + PAGE_SIZE;
  } else {
    addr = vma->vm_start;
    end = vma->vm_end;
  }
  // Built once, so the scan compares whole entries and needs no decoding.
  pte_t want = swp_entry_to_pte(entry);
  while (addr < end) {
    pgd_t *pmd = vma->vm_mm->pgd + pgd_index(addr);
    unsigned long next = min((addr + PGDIR_SIZE) & PGDIR_MASK, end);
    // In the topmost directory block the addition wraps to 0 and min picks that 0. Without this
    // line addr would go back to 0 and the walk would start over from the bottom.
    if (next == 0)
      next = end;
    if (!pgd_none(*pmd)) {
      pte_t *pte = pte_offset(*pmd, addr);
      for (; addr < next; addr += PAGE_SIZE, pte++)
        if (*pte == want)
          return unuse_pte(vma, pte, addr, entry, p);
    }
    addr = next;
    cond_resched();
  }
  return 0;
}

// Replaces one page-table entry of mm that names the slot: 0 or an error.
int unuse_mm_entry(mm_struct *mm, swp_entry_t entry, page *p) {
  // A page fault holds mmap_sem and then waits for the page lock. Sleeping on mmap_sem with the
  // page locked would take the two in the opposite order, so only a trylock is made while the page
  // is locked.
  if (!down_read_trylock(&mm->mmap_sem)) {
    // Let the page go while waiting so its users are not held up.
    activate_page(p);
    unlock_page(p);
    down_read(&mm->mmap_sem);
    lock_page(p);
  }
  int ret = 0;
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
    // Only an area with an anon_vma can hold anonymous pages, and so swap entries for them; others
    // are skipped without a walk.
    if (vma->anon_vma && (ret = unuse_vma(vma, entry, p)))
      break;
    cond_resched();
  }
  up_read(&mm->mmap_sem);
  // A replaced entry (1) is reported as 0, like no match. The caller sees progress from the slot's
  // count in swap_map instead.
  return ret < 0 ? ret : 0;
}

// The next slot in use after prev, wrapping once; 0 when none is left.
unsigned int find_next_to_unuse(swap_info_struct *si, unsigned int prev) {
  // With max 10 and prev 7 the scan tries 8 and 9, then wraps with max set to 8 and tries 1 to 7,
  // and returns 0 on reaching 8. prev itself is tried last, so a slot that is still in use comes
  // up again. With prev 0 there is no second round.
  unsigned int max = si->max;
  unsigned int i = prev;
  for (;;) {
    if (++i >= max) {
      if (!prev) {
        i = 0;
        break;
      }
      max = prev + 1;
      prev = 0;
      i = 1;
    }
    unsigned char count = si->swap_map[i];
    // The raw byte is tested for 0, so a slot with only the cache flag is also found and its page
    // can be dropped from the swap cache. Bad slots are passed over.
    if (count && swap_count(count) != SWAP_MAP_BAD)
      break;
    if (i % LATENCY_LIMIT == 0)
      cond_resched();
  }
  return i;
}

// Pairs with mm_put_user, which treats init_mm apart, so callers can hold any space without
// checking which one it is.
void mm_get_user(mm_struct *mm) { atomic_inc(&mm->mm_users); }
void mm_put_user(mm_struct *mm) {
  if (mm == &init_mm)
    atomic_dec(&mm->mm_users);  // the first space is never released
  else
    mmput(mm);
}

}  // namespace

// Empties the area: each slot in use is read into the swap cache, the entries naming it are
// replaced, and the cache's hold is dropped. Returns 0 when no slot is left, -EINTR on a signal,
// or an error. start_mm always carries a reference and remembers a space where entries were last
// found, since nearby slots often belong to the same process.
int try_to_unuse(unsigned int type) {
  swap_info_struct *si = swap_info[type];
  mm_struct *start_mm = &init_mm;
  mm_get_user(start_mm);
  int retval = 0;
  unsigned int i = 0;
  while ((i = find_next_to_unuse(si, i)) != 0) {
    if (signal_pending(current)) {
      retval = -EINTR;
      break;
    }
    // Kept as a pointer because the count falls while entries are replaced; the loop reads it
    // afresh after each step.
    unsigned char *swap_map = &si->swap_map[i];
    swp_entry_t entry = swp_entry(type, i);
    page *p = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0, false);
    if (!p) {
      // No page may simply mean the slot was freed after it was found, which is no error. If it is
      // still in use, the read failed for lack of memory.
      unsigned char swcount = *swap_map;
      if (!swcount || swcount == SWAP_MAP_BAD)
        continue;
      retval = -ENOMEM;
      break;
    }
    // A space whose last task is leaving frees its entries itself.
    if (start_mm != &init_mm && atomic_read(&start_mm->mm_users) == 1) {
      mm_put_user(start_mm);
      start_mm = &init_mm;
      mm_get_user(start_mm);
    }
    wait_on_page_locked(p);
    wait_on_page_writeback(p);
    lock_page(p);
    // Writeback may have started between the first wait and taking the lock, so it is waited for
    // again under the lock.
    wait_on_page_writeback(p);

    unsigned char swcount = *swap_map;
    // tmpfs slots carry a marker instead of a count: the entry sits in a file's tree, not in page
    // tables, so no address space is searched.
    if (swap_count(swcount) == SWAP_MAP_SHMEM) {
      retval = shmem_unuse(entry, p);  // unlocks and releases the page
      if (retval < 0)
        break;
      continue;
    }
    if (swap_count(swcount) && start_mm != &init_mm)
      retval = unuse_mm_entry(start_mm, entry, p);

    if (swap_count(*swap_map)) {
      // True when searching start_mm did not lower the count, which means a better starting space
      // is wanted. If the count goes from 3 to 2, start_mm is kept; if it stays at 3, the walk
      // below picks another.
      bool set_start_mm = *swap_map >= swcount;
      mm_struct *new_start_mm = start_mm;
      mm_struct *prev_mm = start_mm;
      mm_get_user(new_start_mm);
      mm_get_user(prev_mm);
      for (list_head *l = start_mm->mmlist.next; swap_count(*swap_map) && !retval && l != &start_mm->mmlist;
           l = l->next) {
        mm_struct *mm = container_of(l, mm_struct, mmlist);
        // A space whose user count is already 0 is being torn down and must not be revived; it is
        // skipped.
        if (mm != &init_mm && !atomic_inc_not_zero(&mm->mm_users))
          continue;
        if (mm == &init_mm)
          mm_get_user(mm);
        // The previous space is let go only after the next one is pinned.
        mm_put_user(prev_mm);
        prev_mm = mm;
        cond_resched();
        swcount = *swap_map;
        if (!swap_count(swcount))
          ;
        else if (mm == &init_mm)
          set_start_mm = true;
        else
          retval = unuse_mm_entry(mm, entry, p);
        // The first space whose search lowers the count becomes the next start_mm, and its
        // reference moves along with it.
        if (set_start_mm && *swap_map < swcount) {
          mm_put_user(new_start_mm);
          mm_get_user(mm);
          new_start_mm = mm;
          set_start_mm = false;
        }
      }
      mm_put_user(prev_mm);
      mm_put_user(start_mm);
      start_mm = new_start_mm;
    }
    if (retval) {
      unlock_page(p);
      put_page(p);
      break;
    }
    // Still named somewhere (a space not on the list): keep it on disk too.
    if (swap_count(*swap_map) && PageDirty(p) && PageSwapCache(p)) {
      writeback_control wbc = {};
      wbc.sync_mode = WB_SYNC_NONE;
      // Writing gives up the page lock, so the page is locked again and the write waited for
      // before the cache state is looked at.
      swap_writepage(p, &wbc);
      lock_page(p);
      wait_on_page_writeback(p);
    }
    // The lock may have been dropped on the way here, so the page could have left the swap cache
    // or now stand for another slot; both are checked before it is removed.
    if (PageSwapCache(p) && p->private_data == entry.val)
      delete_from_swap_cache(p);
    // The only copy is in memory now.
    SetPageDirty(p);
    unlock_page(p);
    put_page(p);
    cond_resched();
  }
  mm_put_user(start_mm);
  return retval;
}

// ---- Activation ----------------------------------------------------------------------

int __init swapfile_initcall() { return swapfile_init(); }
subsys_initcall(swapfile_initcall);

namespace {

// Takes the device or file for the area; a regular file's inode stays
// locked (*locked) until activation ends.
int claim_swapfile(swap_info_struct *si, inode *ino, bool *locked) {
  // SWP_BLKDEV is set as soon as the exclusive open succeeds, so that release_swap_bdev undoes the
  // open even when set_blocksize fails afterwards.
  if (S_ISBLK(ino->i_mode)) {
    // The area owns the device while it is active: nobody else may open
    // it exclusively, and its cache works in whole pages.
    si->bdev = bdgrab(I_BDEV(ino));
    int error = blkdev_get(si->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, si);
    if (error < 0) {
      si->bdev = nullptr;
      return error;
    }
    si->old_block_size = si->bdev->bd_block_size;
    si->flags |= SWP_BLKDEV;
    error = set_blocksize(si->bdev, PAGE_SIZE);
    return error < 0 ? error : 0;
  }
  if (S_ISREG(ino->i_mode)) {
    // This is the file system's own device, borrowed without a reference. SWP_BLKDEV stays clear,
    // which keeps release_swap_bdev from putting it.
    si->bdev = ino->i_sb->s_bdev;
    inode_lock(ino);
    *locked = true;
    // The caller unlocks the inode on this path too, because locked is already true.
    if (ino->i_flags & IFL_SWAPFILE)
      return -EBUSY;
    return 0;
  }
  return -EINVAL;
}

// Gives a block-device area's device back with its old block size.
void release_swap_bdev(swap_info_struct *si) {
  if (!(si->flags & SWP_BLKDEV) || !si->bdev)
    return;
  (void)set_blocksize(si->bdev, static_cast<int>(si->old_block_size));
  blkdev_put(si->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
  si->bdev = nullptr;
  si->flags &= ~SWP_BLKDEV;
}

bool swap_queue_flag(swap_info_struct *si, unsigned int flag) {
  request_queue *q = bdev_get_queue(si->bdev);
  return q && (q->queue_flags & (1ul << flag));
}

// Discards the whole area but its header page, extent by extent (the first
// extent is the list's head).
int discard_swap(swap_info_struct *si) {
  swap_extent *se = &si->first_swap_extent;
  // Page 0 holds the header and must survive: a first extent of 256 pages at block 0 is discarded
  // from block 1 for 255 pages.
  int err = swap_issue_discard(si, se->start_block + 1, se->nr_pages - 1, GFP_KERNEL);
  if (err)
    return err;
  list_for_each_entry(se, &si->first_swap_extent.list, list) {
    err = swap_issue_discard(si, se->start_block, se->nr_pages, GFP_KERNEL);
    if (err)
      return err;
    cond_resched();
  }
  return 0;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_swapon(const char __user *specialfile, int swap_flags) {
  if (swap_flags & ~SWAP_FLAGS_VALID)
    return -EINVAL;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (!swap_avail_heads)
    return -ENOMEM;
  swap_info_struct *p = alloc_swap_info();
  if (IS_ERR(p))
    return PTR_ERR(p);

  // Declared ahead of the first goto: C++ does not allow a jump past an initialisation, and the
  // cleanup code reads these whichever stage failed.
  filename *name = nullptr;
  file *swap_file = nullptr;
  address_space *mapping;
  inode *ino = nullptr;
  page *hdr_page = nullptr;
  swap_header *hdr;
  unsigned char *swap_map = nullptr;
  swap_cluster_info *cluster_info = nullptr;
  unsigned long maxpages;
  sector_t span = 0;
  int nr_extents = 0;
  int prio;
  bool inced_nr_rotate_swap = false;
  bool locked = false;
  long error;

  name = getname(specialfile);
  if (IS_ERR(name)) {
    error = PTR_ERR(name);
    // Cleared so the cleanup does not pass an error pointer to putname. swap_file is treated the
    // same way, while hdr_page keeps its error and is tested with IS_ERR.
    name = nullptr;
    goto bad_swap;
  }
  swap_file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(swap_file)) {
    error = PTR_ERR(swap_file);
    swap_file = nullptr;
    goto bad_swap;
  }
  p->swap_file = swap_file;
  mapping = swap_file->f_mapping;
  ino = mapping->host;
  error = claim_swapfile(p, ino, &locked);
  if (error)
    goto bad_swap;

  // The header comes through the page cache.
  if (!mapping->a_ops || !mapping->a_ops->readpage) {
    error = -EINVAL;
    goto bad_swap;
  }
  hdr_page = read_mapping_page(mapping, 0, swap_file);
  if (IS_ERR(hdr_page)) {
    error = PTR_ERR(hdr_page);
    goto bad_swap;
  }
  hdr = static_cast<swap_header *>(kmap(hdr_page));
  maxpages = read_swap_header(hdr, max_swapfile_size(), static_cast<unsigned long>(i_size_read(ino) >> PAGE_SHIFT),
                              S_ISREG(ino->i_mode));
  if (!maxpages) {
    error = -EINVAL;
    goto bad_swap;
  }
  // Slot 0 is the header, so usable slots run from 1 to maxpages - 1: for 1000 pages, 1 to 999.
  p->lowest_bit = 1;
  p->cluster_next = 1;
  p->cluster_nr = 0;
  p->highest_bit = static_cast<unsigned>(maxpages - 1);

  // One byte per slot, zeroed, so a slot counts as free unless something marks it.
  swap_map = static_cast<unsigned char *>(vzalloc(maxpages));
  if (!swap_map) {
    error = -ENOMEM;
    goto bad_swap;
  }
  if (inode_to_bdi(ino)->capabilities & BDI_STABLE_WRITES)
    p->flags |= SWP_STABLE_WRITES;
  // Clusters serve devices without seek cost. Other areas are counted in nr_rotate_swap, and the
  // local flag records that so a later failure takes the count back.
  if (p->bdev && swap_queue_flag(p, QUEUE_FLAG_NONROT)) {
    error = swap_setup_clusters(p, maxpages, &cluster_info);
    if (error)
      goto bad_swap;
  } else {
    nr_rotate_swap++;
    inced_nr_rotate_swap = true;
  }

  error = setup_swap_map_and_extents(p, hdr, swap_map, cluster_info, maxpages, &span, &nr_extents);
  if (error < 0)
    goto bad_swap;
  if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && swap_queue_flag(p, QUEUE_FLAG_DISCARD)) {
    // Both kinds of discard start enabled, and a specific request removes the other: ONCE leaves
    // only the whole-area discard, PAGES only the one for freed slots.
    p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
    if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
      p->flags &= ~SWP_PAGE_DISCARD;
    else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
      p->flags &= ~SWP_AREA_DISCARD;
    if (p->flags & SWP_AREA_DISCARD) {
      // This has to happen before the area is enabled, since it would wipe pages already swapped
      // out. A failure is only logged.
      int err = discard_swap(p);
      if (unlikely(err))
        pr_err("swapon: discard_swap(%p): %d\n", static_cast<void *>(p), err);
    }
  }

  error = init_swap_address_space(static_cast<unsigned>(p->type), maxpages);
  if (error)
    goto bad_swap;

  mutex_lock(&swapon_mutex);
  prio = -1;
  if (swap_flags & SWAP_FLAG_PREFER)
    prio = swap_flags & SWAP_FLAG_PRIO_MASK;
  // From here on the area can receive pages, so its map, extents and address space must be
  // complete.
  enable_swap_info(p, prio, swap_map, cluster_info);
  // Pages are shown in KiB: with 4 KiB pages the shift is 2, so 1000 pages print as 4000k.
  pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n", p->pages << (PAGE_SHIFT - 10),
          name->name, p->prio, nr_extents, static_cast<unsigned long long>(span) << (PAGE_SHIFT - 10),
          (p->flags & SWP_SOLIDSTATE) ? "SS" : "", (p->flags & SWP_DISCARDABLE) ? "D" : "",
          (p->flags & SWP_AREA_DISCARD) ? "s" : "", (p->flags & SWP_PAGE_DISCARD) ? "c" : "", "");
  mutex_unlock(&swapon_mutex);
  atomic_inc(&proc_poll_event);
  wake_up_interruptible(&proc_poll_wait);
  if (S_ISREG(ino->i_mode))
    ino->i_flags |= IFL_SWAPFILE;
  error = 0;
  goto out;

// Undoes whatever was reached. Pointers not yet set are null, which the free functions accept.
// Clearing flags gives the swap_info entry back.
bad_swap:
  kfree(p->percpu_cluster);
  p->percpu_cluster = nullptr;
  if (inced_nr_rotate_swap)
    nr_rotate_swap--;
  release_swap_bdev(p);
  destroy_swap_extents(p);
  p->swap_file = nullptr;
  p->flags = 0;
  vfree(swap_map);
  kvfree(cluster_info);
  if (swap_file) {
    // The inode is unlocked while the open file still holds it; clearing locked stops the code at
    // out from unlocking twice.
    if (locked) {
      inode_unlock(ino);
      locked = false;
    }
    filp_close(swap_file, nullptr);
  }
out:
  if (hdr_page && !IS_ERR(hdr_page))
    put_page(hdr_page);
  if (name)
    putname(name);
  if (locked)
    inode_unlock(ino);
  if (!error)
    enable_swap_slots_cache();
  return error;
}

ZAVIK_ASM_LINKAGE long sys_swapoff(const char __user *specialfile) {
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  filename *pathname = getname(specialfile);
  if (IS_ERR(pathname))
    return PTR_ERR(pathname);
  long err;
  swap_info_struct *p = nullptr;
  bool found = false;
  file *victim = file_open_name(pathname, O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(victim)) {
    err = PTR_ERR(victim);
    goto out;
  }
  {
    address_space *mapping = victim->f_mapping;
    list_for_each_entry(p, &swap_active_head, list) {
      // Areas are matched by mapping rather than by name, so another path to the same file or
      // device also finds the area.
      if ((p->flags & SWP_WRITEOK) && p->swap_file->f_mapping == mapping) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    err = -EINVAL;
    goto out_dput;
  }
  // Everything swapped out must fit in memory. The check charges the pages when it succeeds, and
  // the charge is given back at once because only the answer is wanted.
  if (__vm_enough_memory(current->mm, p->pages, 1)) {
    err = -ENOMEM;
    goto out_dput;
  }
  vm_unacct_memory(p->pages);

  // Allocation stops first; otherwise new pages could land in slots that try_to_unuse has already
  // emptied.
  disable_swap_info(p);
  disable_swap_slots_cache_lock();
  // Bringing pages in can exhaust memory, and this flag makes the task causing it the preferred
  // victim of the OOM killer.
  current->signal->oom_flag_origin = true;
  err = try_to_unuse(static_cast<unsigned>(p->type));
  current->signal->oom_flag_origin = false;
  if (err) {
    // Back in use at its priority (an automatic one is drawn anew).
    reinsert_swap_info(p);
    reenable_swap_slots_cache_unlock();
    goto out_dput;
  }
  reenable_swap_slots_cache_unlock();

  // Pending discard work still uses the extents and map, so it must finish before they go.
  flush_work(&p->discard_work);
  destroy_swap_extents(p);
  swap_area_release_map(p);
  if (!(p->flags & SWP_SOLIDSTATE))
    nr_rotate_swap--;

  {
    mutex_lock(&swapon_mutex);
    bool in_use = false;
    // The list of spaces that may have swap entries is emptied only when no area holds a page any
    // more, because try_to_unuse on another area walks it.
    for (unsigned type = 0; type < nr_swapfiles; type++)
      if ((swap_info[type]->flags & SWP_USED) && swap_info[type]->inuse_pages)
        in_use = true;
    if (!in_use) {
      list_head *l, *n;
      list_for_each_safe(l, n, &init_mm.mmlist) list_del_init(l);
    }
    // Running scans stop at the next check and are waited for.
    p->highest_bit = 0;
    // Running scans are counted in flags in units of SWP_SCANNING, above the flag bits, so a value
    // below it means none is left.
    while (p->flags >= SWP_SCANNING)
      schedule_timeout_uninterruptible(1);
    // The pointers are saved and the fields cleared before anything is freed, so the entry does
    // not point at released memory.
    file *swap_file = p->swap_file;
    p->swap_file = nullptr;
    p->max = 0;
    unsigned char *swap_map = p->swap_map;
    p->swap_map = nullptr;
    swap_cluster_info *cluster_info = p->cluster_info;
    p->cluster_info = nullptr;
    kfree(p->percpu_cluster);
    p->percpu_cluster = nullptr;
    vfree(swap_map);
    kvfree(cluster_info);
    exit_swap_address_space(static_cast<unsigned>(p->type));

    inode *ino = swap_file->f_mapping->host;
    release_swap_bdev(p);
    if (S_ISREG(ino->i_mode)) {
      inode_lock(ino);
      ino->i_flags &= ~IFL_SWAPFILE;
      inode_unlock(ino);
    }
    // Closes the file sys_swapon opened; victim is this call's own open and is closed separately.
    filp_close(swap_file, nullptr);
    p->flags = 0;
    mutex_unlock(&swapon_mutex);
  }
  atomic_inc(&proc_poll_event);
  wake_up_interruptible(&proc_poll_wait);

out_dput:
  filp_close(victim, nullptr);
out:
  putname(pathname);
  return err;
}

// ---- /proc/swaps ---------------------------------------------------------------------

namespace {

// The mutex is taken on every path, even when nothing is returned, because swap_stop always
// releases it. Position 0 is the heading and position n the nth live area: with types 0 and 2
// live, position 2 gives type 2.
void *swap_start(seq_file *, loff_t *pos) {
  mutex_lock(&swapon_mutex);
  loff_t l = *pos;
  if (!l)
    return SEQ_START_TOKEN;
  for (unsigned type = 0; type < nr_swapfiles; type++) {
    swap_info_struct *si = swap_info[type];
    if (!(si->flags & SWP_USED) || !si->swap_map)
      continue;
    if (!--l)
      return si;
  }
  return nullptr;
}

void *swap_next(seq_file *, void *v, loff_t *pos) {
  // Resumes after the type just shown, so areas keep their order and unused entries are skipped.
  unsigned type = v == SEQ_START_TOKEN ? 0 : static_cast<swap_info_struct *>(v)->type + 1u;
  for (; type < nr_swapfiles; type++) {
    swap_info_struct *si = swap_info[type];
    if (!(si->flags & SWP_USED) || !si->swap_map)
      continue;
    ++*pos;
    return si;
  }
  return nullptr;
}

void swap_stop(seq_file *, void *) { mutex_unlock(&swapon_mutex); }

int swap_show(seq_file *swap, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
    return 0;
  }
  auto *si = static_cast<swap_info_struct *>(v);
  file *f = si->swap_file;
  int len = seq_file_path(swap, f, " \t\n\\");
  // Pads the name to 40 columns: a 10-character path gets 30 spaces, and one of 40 or more gets a
  // single space.
  seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
             S_ISBLK(file_inode(f)->i_mode) ? "partition" : "file\t", si->pages << (PAGE_SHIFT - 10),
             si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
  return 0;
}

const seq_operations swaps_op = {
    .start = swap_start,
    .stop = swap_stop,
    .next = swap_next,
    .show = swap_show,
};

int swaps_open(inode *, file *f) {
  int ret = seq_open(f, &swaps_op);
  if (ret)
    return ret;
  // Starts the reader at the current event, so its first poll reports only changes made after the
  // open.
  static_cast<seq_file *>(f->private_data)->poll_event = atomic_read(&proc_poll_event);
  return 0;
}

// Readable always; an activation or deactivation since this reader last
// looked also reports an error and priority data, once.
unsigned swaps_poll(file *f, poll_table_struct *wait) {
  auto *m = static_cast<seq_file *>(f->private_data);
  // Queued before the counter is compared, so a change between the two steps still wakes the
  // reader.
  poll_wait(f, &proc_poll_wait, wait);
  if (m->poll_event != atomic_read(&proc_poll_event)) {
    m->poll_event = atomic_read(&proc_poll_event);
    return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
  }
  return POLLIN | POLLRDNORM;
}

const file_operations proc_swaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = swaps_poll,
    .open = swaps_open,
    .release = seq_release,
};

}  // namespace

int __init procswaps_init() {
  proc_create("swaps", 0, nullptr, &proc_swaps_operations);
  return 0;
}
device_initcall(procswaps_init);

}  // namespace zavik
