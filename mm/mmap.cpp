// The areas of a user address space: the address-ordered list and the
// red-black tree augmented with the largest free gap of each subtree, the
// per-thread lookup cache, the two free-range searches, linking, merging,
// adjusting and splitting areas; and on them mmap, munmap, brk, stack
// growth, special mappings and the teardown of a whole space.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zavik/backing-dev.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/oom.h>
#include <zavik/mman.h>
#include <zavik/mount.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/rbtree_augmented.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/shmem_fs.h>
#include <zavik/slab.h>
#include <zavik/swap.h>
#include <zavik/sys.h>

namespace zavik {

// An area sits in an address-ordered list and in a tree, so linking, unlinking or moving a bound
// has to keep both in step, along with the cached gaps and mm->highest_vm_end. mmap and brk take
// one path: settle the address, unmap what is in the way, charge the pages, then try vma_merge
// before allocating a new area. munmap splits the areas at the edges of its range, detaches the
// run and then frees pages and records. The entry points take mmap_sem for writing and populate
// pages after releasing it.
int sysctl_max_map_count = 65530;

namespace {

// vma_cache_init has to run before the first vm_area_alloc or vm_area_dup, as both allocate from
// this cache with no check that it exists.
kmem_cache *vm_area_cachep;

// VM_WRITE alone passes; VM_WRITE with VM_SHARED or VM_GROWSDOWN does not. may_expand_vm and
// vm_stat_account share this test, so the data limit is compared with exactly what was counted.
constexpr bool is_data_mapping(unsigned long flags) {
  return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE;
}
// An area both writable and executable counts as data, not code, so no area falls into two of
// these three classes. Some fall into none, such as a read-only file mapping, and add to total_vm
// alone.
constexpr bool is_exec_mapping(unsigned long flags) {
  return (flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC;
}
constexpr bool is_stack_mapping(unsigned long flags) { return flags & VM_GROWSDOWN; }

vm_area_struct *vma_of(rb_node *rb) { return container_of(rb, vm_area_struct, vm_rb); }

// vm_area_dup copies the vm_file pointer without a reference, so a copy needs this call before
// remove_vma may drop its file.
void vma_get_file(vm_area_struct *vma) {
  if (vma->vm_file)
    get_file(vma->vm_file);
}
void vma_put_file(vm_area_struct *vma) {
  if (vma->vm_file)
    fput(vma->vm_file);
}

}  // namespace

// ---------------------------------------------------------------- records

vm_area_struct *vm_area_alloc(mm_struct *mm) {
  // The zeroed record matters: mmap_region and do_brk_flags set just the fields they need and rely
  // on vm_ops, vm_file, anon_vma and the list links being null.
  auto *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  if (vma) {
    vma->vm_mm = mm;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
  }
  return vma;
}

// The copy shares the original's vm_file and anon_vma pointers but holds neither a file reference
// nor a chain record of its own. A caller must add both before linking it, as __split_vma and
// copy_vma do.
vm_area_struct *vm_area_dup(vm_area_struct *orig) {
  auto *vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
  if (vma) {
    *vma = *orig;
    // A copied list head would still point into the original's chain, so the copy starts empty and
    // anon_vma_clone fills it.
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    RB_CLEAR_NODE(&vma->vm_rb);
  }
  return vma;
}

// Releases the record alone. The file reference and the anon_vma chain have to be gone by then, or
// they leak.
void vm_area_free(vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

void vma_cache_init() {
  // SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
  vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), alignof(vm_area_struct),
                                     SLAB_PANIC, nullptr);
}

// ---------------------------------------------------------------- the lookup cache

namespace {

// The slots belong to the current task and describe its own address space. A lookup in another
// process's space, or by a kernel thread, skips the cache and walks the tree.
bool vmacache_valid_mm(mm_struct *mm) { return current->mm == mm && !(current->flags & PF_KTHREAD); }

// Picks the slot to write, from the low two bits of the page number. With 4 KiB pages, address
// 0x5000 is page 5, and 5 & 3 gives slot 1.
unsigned vmacache_hash(unsigned long addr) { return (addr >> PAGE_SHIFT) & 3; }

// Slots hold bare pointers, so they must not outlive an area. One increment makes the slots of all
// threads of this mm stale at once: a thread notices the differing number at its next lookup and
// clears its own slots.
void vmacache_invalidate(mm_struct *mm) { mm->vmacache_seqnum++; }

}  // namespace

void vmacache_flush(task_struct *tsk) {
  for (auto &slot : tsk->vmacache)
    slot = nullptr;
}

void vmacache_update(unsigned long addr, vm_area_struct *vma) {
  if (vmacache_valid_mm(vma->vm_mm))
    current->vmacache[vmacache_hash(addr)] = vma;
}

namespace {

noinline void vmacache_foreign_entry() { WARN_ON_ONCE_AT("mm/vmacache", 0, true); }

// The warning out of line, so that the lookup makes no call and keeps no
// registers of its own; inline in find_vma.
__always_inline vm_area_struct *vmacache_lookup(mm_struct *mm, unsigned long addr) {
  if (!vmacache_valid_mm(mm))
    return nullptr;
  task_struct *tsk = current;
  // The task adopts the new number before clearing, so entries stored from now on count as
  // current. This lookup then misses and find_vma refills a slot from the tree.
  if (tsk->vmacache_seqnum != mm->vmacache_seqnum) {
    tsk->vmacache_seqnum = mm->vmacache_seqnum;
    vmacache_flush(tsk);
    return nullptr;
  }
  // All slots are scanned, not just the hashed one, because an area spanning several pages may
  // have been cached under the address of another of its pages.
  for (vm_area_struct *vma : tsk->vmacache) {
    if (!vma)
      continue;
    if (unlikely(vma->vm_mm != mm)) {
      vmacache_foreign_entry();
      return nullptr;
    }
    // A hit must contain addr. A cached area that merely lies above it proves nothing, since a
    // nearer one could sit in between; only the tree walk can settle that.
    if (vma->vm_start <= addr && vma->vm_end > addr)
      return vma;
  }
  return nullptr;
}

}  // namespace

vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr) { return vmacache_lookup(mm, addr); }

// ---------------------------------------------------------------- the gap tree

unsigned long vm_start_gap(const vm_area_struct *vma) {
  // For a downward-growing area the guard gap counts as occupied, which keeps the free-range
  // searches out of it. A start at or below stack_guard_gap yields 0 rather than wrapping round.
  unsigned long start = vma->vm_start;
  if (vma->vm_flags & VM_GROWSDOWN)
    start = start > stack_guard_gap ? start - stack_guard_gap : 0;
  return start;
}

namespace {

// The free gap in front of vma (below its start gap, above its predecessor).
unsigned long vma_compute_gap(const vm_area_struct *vma) {
  unsigned long gap = vm_start_gap(vma);
  // With no guard gap involved, a predecessor ending at 0x5000 and a start of 0x8000 give 0x3000.
  // If the guard gap reaches into the predecessor the result is 0, not a huge wrapped value. The
  // lowest area measures its gap from address 0.
  if (vma->vm_prev) {
    unsigned long prev_end = vm_end_gap(vma->vm_prev);
    gap = gap > prev_end ? gap - prev_end : 0;
  }
  return gap;
}

// The children's cached maxima are trusted, not recomputed, so changes have to be carried from the
// bottom up. The area's own gap comes from vm_prev, so the list must be right before this runs.
unsigned long vma_compute_subtree_gap(const vm_area_struct *vma) {
  unsigned long max = vma_compute_gap(vma);
  if (vma->vm_rb.rb_left) {
    unsigned long g = vma_of(vma->vm_rb.rb_left)->rb_subtree_gap;
    if (g > max)
      max = g;
  }
  if (vma->vm_rb.rb_right) {
    unsigned long g = vma_of(vma->vm_rb.rb_right)->rb_subtree_gap;
    if (g > max)
      max = g;
  }
  return max;
}

// Climbs from rb towards the root. An unchanged value ends the climb early, because the ancestors
// then have the same inputs as before. A null stop means going on through the root.
void gap_propagate(rb_node *rb, rb_node *stop) {
  while (rb != stop) {
    vm_area_struct *vma = vma_of(rb);
    unsigned long gap = vma_compute_subtree_gap(vma);
    if (vma->rb_subtree_gap == gap)
      break;
    vma->rb_subtree_gap = gap;
    rb = rb_parent(rb);
  }
}
void gap_copy(rb_node *old_rb, rb_node *new_rb) { vma_of(new_rb)->rb_subtree_gap = vma_of(old_rb)->rb_subtree_gap; }
// After a rotation the new top covers the same areas as the old one did, so it inherits that
// maximum. The old top is recomputed second, from its new children; the other order would lose the
// value to be inherited.
void gap_rotate(rb_node *old_rb, rb_node *new_rb) {
  vm_area_struct *old_vma = vma_of(old_rb);
  vma_of(new_rb)->rb_subtree_gap = old_vma->rb_subtree_gap;
  old_vma->rb_subtree_gap = vma_compute_subtree_gap(old_vma);
}
constexpr rb_augment_callbacks vma_gap_callbacks = {.propagate = gap_propagate, .copy = gap_copy,
                                                    .rotate = gap_rotate};

// Recomputes vma's subtree gap and its ancestors' after its start or its
// predecessor's end moved.
void vma_gap_update(vm_area_struct *vma) { gap_propagate(&vma->vm_rb, nullptr); }

void vma_rb_insert(vm_area_struct *vma, rb_root *root) { rb_insert_augmented(&vma->vm_rb, root, &vma_gap_callbacks); }

void vma_rb_erase(vm_area_struct *vma, rb_root *root) { rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks); }

// Where [addr, end) goes: the link and parent in the tree and the area
// before it, or -ENOMEM when an area overlaps.
int find_vma_links(mm_struct *mm, unsigned long addr, unsigned long end, vm_area_struct **pprev,
                   rb_node ***rb_link, rb_node **rb_parent) {
  // Ranges are half-open, so touching is not overlapping. With an area [0x3000, 0x5000), a request
  // for [0x5000, 0x6000) goes right and gets that area as predecessor, while [0x4000, 0x6000)
  // fails. The link and parent hold only until the tree next changes, so callers search again
  // after an unmap.
  rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr;
  *pprev = nullptr;
  while (*link) {
    parent = *link;
    vm_area_struct *tmp = vma_of(parent);
    if (tmp->vm_end > addr) {
      if (tmp->vm_start < end)
        return -ENOMEM;
      link = &parent->rb_left;
    } else {
      *pprev = tmp;
      link = &parent->rb_right;
    }
  }
  *rb_link = link;
  *rb_parent = parent;
  return 0;
}

void __vma_link_list(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node *rb_parent) {
  vm_area_struct *next;
  vma->vm_prev = prev;
  if (prev) {
    next = prev->vm_next;
    prev->vm_next = vma;
  } else {
    mm->mmap = vma;
    // Without a predecessor the new area is the lowest, so its free slot is the left link of the
    // area that was lowest until now. That parent is therefore the successor; a null parent means
    // the tree was empty.
    next = rb_parent ? vma_of(rb_parent) : nullptr;
  }
  vma->vm_next = next;
  if (next)
    next->vm_prev = vma;
}

// Puts a file area into its mapping's tree of areas: a deny-write area holds
// writers of the inode off, a shared one counts as a writable mapping.
// Caller holds the mapping's i_mmap_rwsem for writing.
void __vma_link_file(vm_area_struct *vma) {
  file *f = vma->vm_file;
  if (!f)
    return;
  address_space *mapping = f->f_mapping;
  if (vma->vm_flags & VM_DENYWRITE)
    atomic_dec(&file_inode(f)->i_writecount);
  if (vma->vm_flags & VM_SHARED)
    mapping->i_mmap_writable++;
  vma_interval_tree_insert(vma, &mapping->i_mmap);
}

// The reverse of __vma_link_file, under the same lock.
void __remove_shared_vm_struct(vm_area_struct *vma, file *f, address_space *mapping) {
  if (vma->vm_flags & VM_DENYWRITE)
    atomic_inc(&file_inode(f)->i_writecount);
  if (vma->vm_flags & VM_SHARED)
    mapping->i_mmap_writable--;
  vma_interval_tree_remove(vma, &mapping->i_mmap);
}

// The list comes first because linking into the tree computes gaps from vm_prev and vm_next.
void __vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent) {
  __vma_link_list(mm, vma, prev, rb_parent);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
}

// Links an area whose place is known to be free (an overlap is a broken invariant).
void __insert_vm_struct(mm_struct *mm, vm_area_struct *vma) {
  vm_area_struct *prev;
  rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
    BUG();
  // No file-tree work here: __vma_adjust has already put the new half into its mapping's tree,
  // under the lock it still holds.
  __vma_link(mm, vma, prev, rb_link, rb_parent);
  mm->map_count++;
}

// A caller that knows the list predecessor passes it with has_prev set; otherwise it is read from
// vma. The map count, the successor's gap and highest_vm_end are left to the caller.
void __vma_unlink_common(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, bool has_prev) {
  vma_rb_erase(vma, &mm->mm_rb);
  vm_area_struct *next = vma->vm_next;
  if (has_prev) {
    prev->vm_next = next;
  } else {
    prev = vma->vm_prev;
    if (prev)
      prev->vm_next = next;
    else
      mm->mmap = next;
  }
  if (next)
    next->vm_prev = prev;
  // The record is about to be freed, so cached pointers to it have to stop being used.
  vmacache_invalidate(mm);
}

}  // namespace

void __vma_link_rb(mm_struct *mm, vm_area_struct *vma, rb_node **rb_link, rb_node *rb_parent) {
  // The successor's gap shrinks first: its predecessor is now vma.
  if (vma->vm_next)
    vma_gap_update(vma->vm_next);
  else
    mm->highest_vm_end = vm_end_gap(vma);
  rb_link_node(&vma->vm_rb, rb_parent, rb_link);
  // Starting at 0 makes the update below see a change and climb whenever there is a real gap. If
  // the new leaf's gap is 0, no ancestor's maximum can rise and stopping at once is right.
  vma->rb_subtree_gap = 0;
  vma_gap_update(vma);
  // Rebalancing comes last because the rotation callbacks copy cached maxima, which must already
  // be correct along the path.
  vma_rb_insert(vma, &mm->mm_rb);
}

// The mapping's lock is held across all three links, so a walker of the file tree that takes it
// cannot meet an area that is still missing from the list or the tree. The position must come from
// a find_vma_links call with no tree change since.
void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent) {
  address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
  if (mapping)
    down_write(&mapping->i_mmap_rwsem);
  __vma_link(mm, vma, prev, rb_link, rb_parent);
  __vma_link_file(vma);
  if (mapping)
    up_write(&mapping->i_mmap_rwsem);
  mm->map_count++;
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *vma) {
  vm_area_struct *prev;
  rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
    return -ENOMEM;
  // The charge comes after the overlap check, so neither failure leaves anything to undo. Once
  // made it belongs to the area, and VM_ACCOUNT tells the unmap side to give it back.
  if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, vma_pages(vma), capable(21 /* CAP_SYS_ADMIN */)))
    return -ENOMEM;
  if (vma_is_anonymous(vma)) {
    BUG_ON(vma->anon_vma);
    // Anonymous areas use their virtual page number as offset, so neighbours have contiguous
    // offsets and can merge. With 4 KiB pages a start of 0x7000 becomes offset 7.
    vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
  }
  vma_link(mm, vma, prev, rb_link, rb_parent);
  return 0;
}

// ---------------------------------------------------------------- lookup

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) {
  // The result is the first area that ends above addr, which need not contain it. With areas
  // [0x1000, 0x3000) and [0x6000, 0x8000), address 0x4000 yields the second one and 0x8000 yields
  // null. Callers that need containment must check vm_start themselves.
  vm_area_struct *vma = vmacache_lookup(mm, addr);
  if (vma)
    return vma;
  rb_node *rb = mm->mm_rb.rb_node;
  while (rb) {
    vm_area_struct *tmp = vma_of(rb);
    if (tmp->vm_end > addr) {
      // A candidate is remembered before going left, where a lower area may still end above addr.
      // If none does, the candidate stands.
      vma = tmp;
      if (tmp->vm_start <= addr)
        break;
      rb = rb->rb_left;
    } else {
      rb = rb->rb_right;
    }
  }
  if (vma)
    vmacache_update(addr, vma);
  return vma;
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev) {
  vm_area_struct *vma = find_vma(mm, addr);
  if (vma) {
    *pprev = vma->vm_prev;
  } else {
    // No area ends above addr, so the one before it is the last in the space: the rightmost node,
    // or null in an empty tree.
    rb_node *rb = mm->mm_rb.rb_node;
    *pprev = nullptr;
    while (rb) {
      *pprev = vma_of(rb);
      rb = rb->rb_right;
    }
  }
  return vma;
}

// ---------------------------------------------------------------- free-range search

unsigned long unmapped_area(vm_unmapped_area_info *info) {
  mm_struct *mm = current->mm;
  const unsigned long enomem = static_cast<unsigned long>(-ENOMEM);
  // The worst-case alignment slack is part of the length searched for.
  unsigned long length = info->length + info->align_mask;
  // Catches a wrapped sum and a range that cannot fit below high_limit, so the subtraction that
  // follows cannot go below zero.
  if (length < info->length || info->high_limit < length)
    return enomem;
  unsigned long high_limit = info->high_limit - length;
  if (info->low_limit > high_limit)
    return enomem;
  // The limits now bound the gap itself: high_limit is the highest start it may have, low_limit
  // the lowest end. For a length of 0x3000 between 0x10000 and 0x20000, a gap must start at or
  // below 0x1d000 and end at or above 0x13000.
  unsigned long low_limit = info->low_limit + length;
  unsigned long gap_start, gap_end;
  vm_area_struct *vma;

  if (RB_EMPTY_ROOT(&mm->mm_rb))
    goto check_highest;
  vma = vma_of(mm->mm_rb.rb_node);
  // The root's maximum covers the gaps in front of areas but not the space above the last one, so
  // a miss still leads to check_highest.
  if (vma->rb_subtree_gap < length)
    goto check_highest;

  for (;;) {
    // The lowest gap comes first: go left as long as a gap there fits.
    gap_end = vm_start_gap(vma);
    if (gap_end >= low_limit && vma->vm_rb.rb_left) {
      vm_area_struct *left = vma_of(vma->vm_rb.rb_left);
      if (left->rb_subtree_gap >= length) {
        vma = left;
        continue;
      }
    }
    gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
  check_current:
    // Gaps are visited in rising address order, so once one starts too high the later ones do too
    // and the search can end.
    if (gap_start > high_limit)
      return enomem;
    if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length)
      goto found;
    if (vma->vm_rb.rb_right) {
      vm_area_struct *right = vma_of(vma->vm_rb.rb_right);
      if (right->rb_subtree_gap >= length) {
        vma = right;
        continue;
      }
    }
    // Climb to the next area in address order that has not been checked.
    for (;;) {
      rb_node *prev = &vma->vm_rb;
      if (!rb_parent(prev))
        goto check_highest;
      vma = vma_of(rb_parent(prev));
      // Coming up from a left child, the parent's own gap has not been tested yet. Coming up from
      // a right child it has, so the climb goes on. The left child also guarantees that vm_prev
      // exists.
      if (prev == vma->vm_rb.rb_left) {
        gap_start = vm_end_gap(vma->vm_prev);
        gap_end = vm_start_gap(vma);
        goto check_current;
      }
    }
  }

check_highest:
  // Nothing below was big enough, so the space above the last area is tried. An empty space
  // arrives here as well.
  gap_start = mm->highest_vm_end;
  if (gap_start > high_limit)
    return enomem;
found:
  if (gap_start < info->low_limit)
    gap_start = info->low_limit;
  // Rounds up to the next address that matches align_offset under align_mask. With offset 0 and
  // mask 0x1fffff, 0x12345000 gains 0xbb000 and becomes 0x12400000. The step is at most
  // align_mask, which the searched length already includes, so the range still fits.
  gap_start += (info->align_offset - gap_start) & info->align_mask;
  return gap_start;
}

// Mirrors unmapped_area from the top: right subtrees before left ones, and the highest fitting gap
// wins.
unsigned long unmapped_area_topdown(vm_unmapped_area_info *info) {
  mm_struct *mm = current->mm;
  const unsigned long enomem = static_cast<unsigned long>(-ENOMEM);
  unsigned long length = info->length + info->align_mask;
  if (length < info->length)
    return enomem;
  unsigned long gap_end = info->high_limit;
  if (gap_end < length)
    return enomem;
  unsigned long high_limit = gap_end - length;
  if (info->low_limit > high_limit)
    return enomem;
  unsigned long low_limit = info->low_limit + length;
  vm_area_struct *vma;

  // The space above the last area is no area's gap, so the tree cannot report it. It is also the
  // highest candidate and is tried first, with gap_end still at info->high_limit.
  unsigned long gap_start = mm->highest_vm_end;
  if (gap_start <= high_limit)
    goto found_highest;
  if (RB_EMPTY_ROOT(&mm->mm_rb))
    return enomem;
  vma = vma_of(mm->mm_rb.rb_node);
  if (vma->rb_subtree_gap < length)
    return enomem;

  for (;;) {
    // The highest gap comes first: go right as long as a gap there fits.
    gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
    if (gap_start <= high_limit && vma->vm_rb.rb_right) {
      vm_area_struct *right = vma_of(vma->vm_rb.rb_right);
      if (right->rb_subtree_gap >= length) {
        vma = right;
        continue;
      }
    }
  check_current:
    gap_end = vm_start_gap(vma);
    // Gaps are visited from high to low, so once one ends too low the rest do too.
    if (gap_end < low_limit)
      return enomem;
    if (gap_start <= high_limit && gap_end > gap_start && gap_end - gap_start >= length)
      goto found;
    if (vma->vm_rb.rb_left) {
      vm_area_struct *left = vma_of(vma->vm_rb.rb_left);
      if (left->rb_subtree_gap >= length) {
        vma = left;
        continue;
      }
    }
    for (;;) {
      rb_node *prev = &vma->vm_rb;
      if (!rb_parent(prev))
        return enomem;
      vma = vma_of(rb_parent(prev));
      // Coming up from a right child leaves the parent's own gap still to be tested; coming up
      // from a left child, it is done.
      if (prev == vma->vm_rb.rb_right) {
        gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
        goto check_current;
      }
    }
  }

found:
  if (gap_end > info->high_limit)
    gap_end = info->high_limit;
found_highest:
  gap_end -= info->length;
  // Rounds down, using up the slack in the length. With an end of 0x20000, a length of 0x3000,
  // mask 0x3fff and offset 0, the start is first 0x1d000 and then 0x1c000, so the range ends at
  // 0x1f000, inside the gap.
  gap_end -= (gap_end - info->align_offset) & info->align_mask;
  return gap_end;
}

unsigned long vm_unmapped_area(vm_unmapped_area_info *info) {
  if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
    return unmapped_area_topdown(info);
  return unmapped_area(info);
}

// ---------------------------------------------------------------- merging and adjusting

namespace {

bool is_mergeable_vma(const vm_area_struct *vma, file *f, unsigned long vm_flags) {
  if (vma->vm_flags != vm_flags || vma->vm_file != f)
    return false;
  // A merge may free a record without calling its close operation, so an area that has one is kept
  // apart. The special mappings below rely on this.
  return !(vma->vm_ops && vma->vm_ops->close);
}

// Two anon_vmas may be shared by one area when one is NULL and the area
// has only one chain record, or when they are the same.
bool is_mergeable_anon_vma(anon_vma *a1, anon_vma *a2, vm_area_struct *vma) {
  // vma_merge passes a null vma when it compares prev with next, where no single area's chain is
  // in question.
  if ((!a1 || !a2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
    return true;
  return a1 == a2;
}

// Tests a range that ends where vma starts. vm_pgoff is the offset just past the range, so the
// caller adds the range's length first.
bool can_vma_merge_before(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *f,
                          unsigned long vm_pgoff) {
  return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
         vma->vm_pgoff == vm_pgoff;
}

bool can_vma_merge_after(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *f,
                         unsigned long vm_pgoff) {
  // An area at offset 10 with 4 pages accepts a range that begins at offset 14; any other offset
  // would break the mapping from address to file page.
  return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
         vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

// What __vma_adjust takes out of the list besides changing bounds.
enum class next_removal {
  none,
  next,            // next, which vma grows over
  next_and_after,  // next and the area after it (done in two rounds)
  vma,             // vma itself, which next (the expanding area) grows over
};

}  // namespace

int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct *insert, vm_area_struct *expand) {
  // start, end and pgoff are the new bounds of vma, insert is the new half of a split, and expand
  // names the area that survives when vma or its successor is swallowed. Cloning the anon_vma
  // chain is the one step that can fail, and it comes before any bound moves.
  mm_struct *mm = vma->vm_mm;
  vm_area_struct *next = vma->vm_next;
  file *f = vma->vm_file;
  bool start_changed = false, end_changed = false;
  // Pages by which next's start moves. If next starts at page 8 and vma's end moves to page 10,
  // this is 2; if vma's end at page 8 is cut back to 6, it is -2. next's offset moves by the same
  // amount, so its pages keep their offsets.
  long adjust_next = 0;
  next_removal remove_next = next_removal::none;

  if (next && !insert) {
    vm_area_struct *exporter = nullptr, *importer = nullptr;
    if (end >= next->vm_end) {
      // next goes away (and in the second round the one after it).
      if (next == expand) {
        // The range replaced vma and next grows over it: vma goes.
        remove_next = next_removal::vma;
        // After the swap, vma is again the survivor and next the record to go, so the shared code
        // below needs few special cases.
        vm_area_struct *tmp = vma;
        vma = next;
        next = tmp;
      } else {
        remove_next = end > next->vm_end ? next_removal::next_and_after : next_removal::next;
        end = next->vm_end;
      }
      exporter = next;
      importer = vma;
      // The second round does not come through this block, so a chain held just by the area after
      // next has to be taken over now.
      if (remove_next == next_removal::next_and_after && !next->anon_vma)
        exporter = next->vm_next;
    } else if (end > next->vm_start) {
      // next loses its head to vma.
      adjust_next = static_cast<long>((end - next->vm_start) >> PAGE_SHIFT);
      exporter = next;
      importer = vma;
    } else if (end < vma->vm_end) {
      // vma loses its tail to next.
      adjust_next = -static_cast<long>((vma->vm_end - end) >> PAGE_SHIFT);
      exporter = vma;
      importer = next;
    }
    // The area that takes over pages must reach them through the reverse map.
    if (exporter && exporter->anon_vma && !importer->anon_vma) {
      importer->anon_vma = exporter->anon_vma;
      int error = anon_vma_clone(importer, exporter);
      if (error)
        return error;
    }
  }

again:
  address_space *mapping = nullptr;
  rb_root_cached *root = nullptr;
  if (f) {
    mapping = f->f_mapping;
    root = &mapping->i_mmap;
    // Lock order is the mapping first, then the anon_vma; mm_take_all_locks takes them in the same
    // order.
    down_write(&mapping->i_mmap_rwsem);
    // A split's new half joins the file tree before it is visible.
    if (insert)
      __vma_link_file(insert);
  }
  ::zavik::anon_vma *av = vma->anon_vma;
  if (!av && adjust_next)
    av = next->anon_vma;
  if (av) {
    anon_vma_lock_write(av);
    // The anonymous reverse map is keyed by page range as well, so the areas whose bounds move are
    // taken out of it here and put back after the change.
    anon_vma_interval_tree_pre_update_vma(vma);
    if (adjust_next)
      anon_vma_interval_tree_pre_update_vma(next);
  }
  // The file tree is keyed by page range: out while the bounds change.
  if (root) {
    vma_interval_tree_remove(vma, root);
    if (adjust_next)
      vma_interval_tree_remove(next, root);
  }

  if (start != vma->vm_start) {
    vma->vm_start = start;
    start_changed = true;
  }
  if (end != vma->vm_end) {
    vma->vm_end = end;
    end_changed = true;
  }
  vma->vm_pgoff = pgoff;
  if (adjust_next) {
    // A negative count wraps when made unsigned, and the addition then subtracts: -2 moves the
    // start down by two pages.
    next->vm_start += static_cast<unsigned long>(adjust_next) << PAGE_SHIFT;
    next->vm_pgoff += static_cast<unsigned long>(adjust_next);
  }
  if (root) {
    if (adjust_next)
      vma_interval_tree_insert(next, root);
    vma_interval_tree_insert(vma, root);
  }

  if (remove_next != next_removal::none) {
    // Normally vma is the list predecessor of the area that goes. After the swap it is the
    // successor, so the predecessor has to be read from the list.
    if (remove_next != next_removal::vma)
      __vma_unlink_common(mm, next, vma, true);
    else
      __vma_unlink_common(mm, next, nullptr, false);
    if (f)
      __remove_shared_vm_struct(next, f, mapping);
  } else if (insert) {
    __insert_vm_struct(mm, insert);
  } else {
    if (start_changed)
      vma_gap_update(vma);
    // A moved end changes the gap in front of the successor, or highest_vm_end if there is none.
    // When next's start moved along with it, the two still touch and the gap needs no update.
    if (end_changed) {
      if (!next)
        mm->highest_vm_end = vm_end_gap(vma);
      else if (!adjust_next)
        vma_gap_update(next);
    }
  }

  if (av) {
    anon_vma_interval_tree_post_update_vma(vma);
    if (adjust_next)
      anon_vma_interval_tree_post_update_vma(next);
    anon_vma_unlock_write(av);
  }
  if (mapping)
    up_write(&mapping->i_mmap_rwsem);

  // The record is freed after the locks are dropped. Both areas held a reference on the same file,
  // so one is put back.
  if (remove_next != next_removal::none) {
    if (f)
      fput(f);
    if (next->anon_vma)
      unlink_anon_vmas(next);
    mm->map_count--;
    vm_area_free(next);
    // Chooses the area whose gap is now out of date: the one after the survivor, or the survivor
    // itself when it grew downwards.
    next = remove_next != next_removal::vma ? vma->vm_next : vma;
    if (remove_next == next_removal::next_and_after) {
      remove_next = next_removal::next;
      // vma now reaches the end of the first removed area; the second round extends it over the
      // following one in the same way.
      end = next->vm_end;
      goto again;
    }
    if (next)
      vma_gap_update(next);
  }
  return 0;
}

// The merges vma_merge makes, numbered as the comments below cite them. The
// range [addr, end) is always columns 4 to 7; P is prev, N the area after
// the range, X an area the range covers (whose flags the caller is
// changing), "." unmapped:
//
//   case  before         after
//   1     PPPP....NNNN   PPPPPPPPPPPP   prev grows over the hole and next
//   2     PPPP........   PPPPPPPP....   prev grows over the hole
//   3     ........NNNN   ....NNNNNNNN   next grows down over the hole
//   4     PPPPPPPPNNNN   PPPPNNNNNNNN   prev's tail goes to next
//   5     PPPPXXXXXXXX   PPPPPPPPXXXX   X's head goes to prev
//   6     PPPPXXXXNNNN   PPPPPPPPPPPP   X goes; prev grows over it and next
//   7     PPPPXXXX....   PPPPPPPP....   X goes; prev grows over it
//   8     ....XXXXNNNN   ....NNNNNNNN   X goes; next grows down over it
//
// In 3 and 8 a prev may lie further left or fail to match; in 2, 5 and 7 an
// area after the range may exist that does not match.
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma *anon, file *f, unsigned long pgoff) {
  unsigned long pglen = (end - addr) >> PAGE_SHIFT;
  // An area with one of the VM_SPECIAL flags is never merged.
  if (vm_flags & VM_SPECIAL)
    return nullptr;
  vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
  vm_area_struct *area = next;
  if (area && area->vm_end == end)  // cases 6, 7, 8: the range replaces all of area
    next = next->vm_next;

  if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon, f, pgoff)) {
    int err;
    // All three pieces would become one area, so prev and next must also agree on their anon_vma.
    // If they do not, prev still takes the range and next is left alone.
    if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon, f, pgoff + pglen) &&
        is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
      err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr, prev);  // cases 1, 6
    else
      err = __vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr, prev);  // cases 2, 5, 7
    // A failed adjustment looks like "no merge" to the caller, which then goes on with a record of
    // its own.
    return err ? nullptr : prev;
  }

  if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon, f, pgoff + pglen)) {
    int err;
    if (prev && addr < prev->vm_end) {  // case 4
      // With prev [0x1000, 0x5000), range [0x3000, 0x5000) and next starting at 0x5000, prev is
      // cut to end at 0x3000 and next's start moves down to 0x3000. area is already next here, so
      // it is what gets returned.
      err = __vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr, next);
    } else {  // cases 3, 8
      // In case 3 area and next are the same record and just its start moves. In case 8 area is
      // the covered one, and passing next as expand makes __vma_adjust remove area.
      err = __vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr, next);
      area = next;
    }
    return err ? nullptr : area;
  }
  return nullptr;
}

namespace {

// Whether a neighbour's anon_vma may serve vma too: adjacent, the same
// file, flags that differ at most in the rights, contiguous offsets, and a
// neighbour with one chain record.
anon_vma *reusable_anon_vma(vm_area_struct *old, vm_area_struct *a, vm_area_struct *b) {
  if (a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
      !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) &&
      b->vm_pgoff == a->vm_pgoff + vma_pages(a)) {
    ::zavik::anon_vma *av = old->anon_vma;
    if (av && list_is_singular(&old->anon_vma_chain))
      return av;
  }
  return nullptr;
}

}  // namespace

// The successor is tried before the predecessor. Sharing an anon_vma keeps two areas that differ
// just in access rights mergeable if their flags later become equal; two distinct ones would rule
// that out.
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma) {
  anon_vma *av = nullptr;
  if (vma->vm_next)
    av = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
  if (!av && vma->vm_prev)
    av = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
  return av;
}

// new_below chooses which half the new record gets; vma keeps the other. do_munmap relies on this:
// splitting at its start with 0 leaves vma below the range, and splitting at its end with 1 leaves
// last above it. The map count limit is left to the caller.
int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below) {
  (void)mm;
  // The owner of the area may refuse the split, and is asked before anything is allocated.
  if (vma->vm_ops && vma->vm_ops->split) {
    int err = vma->vm_ops->split(vma, addr);
    if (err)
      return err;
  }
  vm_area_struct *nv = vm_area_dup(vma);
  if (!nv)
    return -ENOMEM;
  if (new_below) {
    nv->vm_end = addr;
  } else {
    nv->vm_start = addr;
    // The upper half starts further into the object. An area at 0x10000 with offset 5, split at
    // 0x13000 with 4 KiB pages, gives an upper half with offset 8.
    nv->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
  }
  int err = anon_vma_clone(nv, vma);
  if (err)
    goto out_free;
  vma_get_file(nv);
  if (nv->vm_ops && nv->vm_ops->open)
    nv->vm_ops->open(nv);
  if (new_below)
    err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - nv->vm_start) >> PAGE_SHIFT), nv);
  else
    err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, nv);
  if (!err)
    return 0;
  // Undoes the steps above: close balances open, then the file reference, the chain and the record
  // go.
  if (nv->vm_ops && nv->vm_ops->close)
    nv->vm_ops->close(nv);
  vma_put_file(nv);
  unlink_anon_vmas(nv);
out_free:
  vm_area_free(nv);
  return err;
}

int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below) {
  // A split adds one area. do_munmap skips this check and calls __split_vma directly, because
  // cutting off one edge ends with as many areas as before.
  if (mm->map_count >= sysctl_max_map_count)
    return -ENOMEM;
  return __split_vma(mm, vma, addr, new_below);
}

vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks) {
  vm_area_struct *vma = *vmap;
  unsigned long vma_start = vma->vm_start;
  mm_struct *mm = vma->vm_mm;
  bool faulted_in_anon_vma = true;
  // An anonymous area without an anon_vma has no pages that depend on its offset, so it can be
  // renumbered for the new address, which gives it a chance to merge there.
  if (vma_is_anonymous(vma) && !vma->anon_vma) {
    pgoff = addr >> PAGE_SHIFT;
    faulted_in_anon_vma = false;
  }
  vm_area_struct *prev;
  rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
    return nullptr;
  // On null nothing was linked or unlinked, so the position found above is still good for vma_link
  // below.
  vm_area_struct *nv = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
  if (nv) {
    // The merged area now covers the source's old start, so the source record has been absorbed.
    // The caller's pointer is replaced because the old one no longer stands for an area.
    if (vma_start >= nv->vm_start && vma_start < nv->vm_end) {
      // Only an area without pages can merge with its own new place.
      WARN_ON_ONCE(faulted_in_anon_vma);
      *vmap = vma = nv;
    }
    *need_rmap_locks = nv->vm_pgoff <= vma->vm_pgoff;
    return nv;
  }
  nv = vm_area_dup(vma);
  if (!nv)
    return nullptr;
  nv->vm_start = addr;
  nv->vm_end = addr + len;
  nv->vm_pgoff = pgoff;
  if (anon_vma_clone(nv, vma)) {
    vm_area_free(nv);
    return nullptr;
  }
  vma_get_file(nv);
  if (nv->vm_ops && nv->vm_ops->open)
    nv->vm_ops->open(nv);
  vma_link(mm, nv, prev, rb_link, rb_parent);
  *need_rmap_locks = false;
  return nv;
}

// Takes the area out of the file's tree but leaves vm_file and its reference in place; remove_vma
// drops those later.
void unlink_file_vma(vm_area_struct *vma) {
  file *f = vma->vm_file;
  if (!f)
    return;
  address_space *mapping = f->f_mapping;
  down_write(&mapping->i_mmap_rwsem);
  __remove_shared_vm_struct(vma, f, mapping);
  up_write(&mapping->i_mmap_rwsem);
}

// Returns the successor, read before the record is freed, so a caller can walk a list while
// destroying it.
vm_area_struct *remove_vma(vm_area_struct *vma) {
  vm_area_struct *next = vma->vm_next;
  if (vma->vm_ops && vma->vm_ops->close)
    vma->vm_ops->close(vma);
  vma_put_file(vma);
  vm_area_free(vma);
  return next;
}

// ---------------------------------------------------------------- locking every mapping

namespace {

// Spaces can share mappings and reach them in different orders, so two tasks taking all locks at
// once could deadlock. The mutex lets one do so at a time and also covers the marks below.
DEFINE_MUTEX(mm_all_locks_mutex);

// While held, a family root is marked by bit 0 of its tree's root word, so
// each root is taken once however many chains lead to it.
unsigned long *anon_vma_mark(anon_vma *av) {
  // Nodes are aligned, so bit 0 of a pointer to one is free. While it is set the word is not a
  // usable pointer, which is why the root's rwsem is held for as long as the mark stands.
  return reinterpret_cast<unsigned long *>(&av->root->rb_root.rb_root.rb_node);
}

void vm_lock_anon_vma(anon_vma *av) {
  // Several chains can lead to one root. Taking its rwsem a second time in the same task would
  // block for good.
  if (*anon_vma_mark(av) & 1)
    return;
  down_write(&av->root->rwsem);
  BUG_ON(*anon_vma_mark(av) & 1);
  *anon_vma_mark(av) |= 1;
}

void vm_unlock_anon_vma(anon_vma *av) {
  if (!(*anon_vma_mark(av) & 1))
    return;
  *anon_vma_mark(av) &= ~1ul;
  // The mark has to be cleared before this, since the next holder follows the root pointer.
  up_write(&av->root->rwsem);
}

// A mapping is marked by its flag while held, so each is taken once.
void vm_lock_mapping(address_space *mapping) {
  if (test_bit(MAPPING_MM_ALL_LOCKS, &mapping->flags))
    return;
  if (test_and_set_bit(MAPPING_MM_ALL_LOCKS, &mapping->flags))
    BUG();
  down_write(&mapping->i_mmap_rwsem);
}

void vm_unlock_mapping(address_space *mapping) {
  if (!test_bit(MAPPING_MM_ALL_LOCKS, &mapping->flags))
    return;
  // Unlocking before clearing the flag does no harm here, because mm_all_locks_mutex is still held
  // and keeps other users of the flag out.
  up_write(&mapping->i_mmap_rwsem);
  clear_bit(MAPPING_MM_ALL_LOCKS, &mapping->flags);
}

}  // namespace

int mm_take_all_locks(mm_struct *mm) {
  BUG_ON(down_read_trylock(&mm->mmap_sem));  // the caller holds it for writing
  mutex_lock(&mm_all_locks_mutex);
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
    // Locking a large space can take long, so a pending signal ends it. mm_drop_all_locks copes
    // with a half-finished state because the unlock helpers skip whatever is not marked.
    if (signal_pending(current)) {
      mm_drop_all_locks(mm);
      return -EINTR;
    }
    if (vma->vm_file && vma->vm_file->f_mapping)
      vm_lock_mapping(vma->vm_file->f_mapping);
  }
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
    if (signal_pending(current)) {
      mm_drop_all_locks(mm);
      return -EINTR;
    }
    if (vma->anon_vma) {
      anon_vma_chain *avc;
      list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) vm_lock_anon_vma(avc->anon_vma);
    }
  }
  return 0;
}

void mm_drop_all_locks(mm_struct *mm) {
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
    if (vma->anon_vma) {
      anon_vma_chain *avc;
      list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) vm_unlock_anon_vma(avc->anon_vma);
    }
    if (vma->vm_file && vma->vm_file->f_mapping)
      vm_unlock_mapping(vma->vm_file->f_mapping);
  }
  mutex_unlock(&mm_all_locks_mutex);
}

// ---------------------------------------------------------------- page protections

u32 vm_get_page_prot(unsigned long vm_flags) {
  return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

u32 vm_pgprot_modify(u32 oldprot, unsigned long vm_flags) {
  u32 prot = vm_get_page_prot(vm_flags);
  u32 cache = oldprot & PTE_CACHE_MASK;
  // Uncached and write-combining areas keep their cache mode.
  if (cache == (2u << PTE_CACHE_SHIFT) || cache == (7u << PTE_CACHE_SHIFT))
    prot = (prot & ~PTE_CACHE_MASK) | cache;
  return prot;
}

int vma_wants_writenotify(vm_area_struct *vma, u32 vm_page_prot) {
  unsigned long vm_flags = vma->vm_flags;
  const vm_operations_struct *ops = vma->vm_ops;
  if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
    return 0;
  if (ops && (ops->page_mkwrite || ops->pfn_mkwrite))
    return 1;
  // The area's protection no longer follows from its flags alone, so something set it specially
  // and it is not narrowed for write tracking.
  if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vm_flags))
    return 0;
  if (vm_flags & VM_PFNMAP)
    return 0;
  // Dirty pages are counted where the device accounts for them.
  return vma->vm_file && vma->vm_file->f_mapping && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void vma_set_page_prot(vm_area_struct *vma) {
  unsigned long vm_flags = vma->vm_flags;
  u32 prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
  // Looked up as if private, the protection is that of copy-on-write pages, so the first write to
  // a page faults and can be noticed.
  if (vma_wants_writenotify(vma, prot))
    prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
  vma->vm_page_prot = prot;
}

// ---------------------------------------------------------------- accounting

namespace {

constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;

bool mlock_future_check(mm_struct *mm, unsigned long flags, unsigned long len) {
  if (!(flags & VM_LOCKED))
    return true;
  // Compared in pages, with the new length added to what is already locked. Exactly reaching the
  // limit is allowed; going past it needs CAP_IPC_LOCK.
  unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
  unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  return locked <= lock_limit || capable(CAP_IPC_LOCK);
}

}  // namespace

bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages) {
  // Checks without counting; callers add the pages later. With 4 KiB pages a limit of 1 GiB is
  // 262144 pages, so a space of 262140 may grow by 4 but not by 5.
  if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
    return false;
  if (is_data_mapping(flags) && mm->data_vm + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
    // A soft limit of 0 with room under the hard limit is allowed.
    if (rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
      return true;
    // With ignore_rlimit_data set the growth goes ahead silently. Otherwise it is refused, and the
    // first refusal is logged.
    if (!ignore_rlimit_data) {
      static bool warned;
      if (!warned) {
        warned = true;
        pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits or use boot option "
                "ignore_rlimit_data.\n",
                current->comm, current->pid, (mm->data_vm + npages) << PAGE_SHIFT, rlimit(RLIMIT_DATA));
      }
      return false;
    }
  }
  return true;
}

// npages is negative on unmap. The flags must fall into the same class then as when the area was
// added, or the per-class counts drift apart.
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages) {
  mm->total_vm += npages;
  if (is_exec_mapping(flags))
    mm->exec_vm += npages;
  else if (is_stack_mapping(flags))
    mm->stack_vm += npages;
  else if (is_data_mapping(flags))
    mm->data_vm += npages;
}

// ---------------------------------------------------------------- mmap

unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags) {
  // Tested first so that TASK_SIZE - len below cannot wrap.
  if (len > TASK_SIZE)
    return -ENOMEM;
  // A file may place its own mappings.
  if (f && f->f_op->get_unmapped_area)
    addr = f->f_op->get_unmapped_area(f, addr, len, pgoff, flags);
  else if (!f && (flags & MAP_SHARED))
    addr = shmem_get_unmapped_area(nullptr, addr, len, pgoff, flags);
  else
    addr = current->mm->get_unmapped_area(f, addr, len, pgoff, flags);
  // Errors come back as values at the very top of the address range. Whichever method placed the
  // mapping, its answer goes through the same range, alignment and minimum-address checks.
  if (IS_ERR_VALUE(addr))
    return addr;
  if (addr > TASK_SIZE - len)
    return -ENOMEM;
  if (addr & ~PAGE_MASK)
    return -EINVAL;
  if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
    return -EPERM;
  return addr;
}

namespace {

unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end) {
  vm_area_struct *vma = find_vma_intersection(mm, addr, end);
  if (!vma)
    return 0;
  // The first area may begin below addr and is clipped at both ends; later ones can stick out just
  // at the top. For pages 4 to 12 with areas 2 to 6 and 10 to 14, the count is 2 + 2 = 4.
  unsigned long nr_pages = (min(end, vma->vm_end) - max(addr, vma->vm_start)) >> PAGE_SHIFT;
  for (vma = vma->vm_next; vma && vma->vm_start < end; vma = vma->vm_next)
    nr_pages += (min(end, vma->vm_end) - vma->vm_start) >> PAGE_SHIFT;
  return nr_pages;
}

// Private writable areas are charged to the commit count.
bool accountable_mapping(unsigned long vm_flags) {
  return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

}  // namespace

namespace {

int mapping_map_writable(address_space *mapping) {
  // A negative count means writable mappings are being refused. Otherwise it is the number of
  // them.
  if (mapping->i_mmap_writable < 0)
    return -EPERM;
  mapping->i_mmap_writable++;
  return 0;
}

void mapping_unmap_writable(address_space *mapping) { mapping->i_mmap_writable--; }

// Gives a new area its file: writers held off for a deny-write area, the
// mapping counted writable for a shared one, the file's reference, and the
// file's mmap operation. On failure everything is undone (whatever the
// operation mapped included) and the area is left without its file; the
// temporary counts stay on success until the area is linked.
int mmap_file_vma(file *f, vm_area_struct *vma, vm_area_struct *prev) {
  // Saved because the file's mmap operation may change the area's flags, while the undo steps must
  // match what was taken before it.
  unsigned long vm_flags = vma->vm_flags;
  int error;
  if (vm_flags & VM_DENYWRITE) {
    error = deny_write_access(f);
    if (error)
      return error;
  }
  if (vm_flags & VM_SHARED) {
    error = mapping_map_writable(f->f_mapping);
    if (error)
      goto allow_write;
  }
  // The area holds its own reference, apart from the caller's, so f is still usable after the fput
  // on the failure path.
  vma->vm_file = get_file(f);
  error = f->f_op->mmap(f, vma);
  if (!error)
    return 0;
  vma->vm_file = nullptr;
  fput(f);
  unmap_region(vma->vm_mm, vma, prev, vma->vm_start, vma->vm_end);
  if (vm_flags & VM_SHARED)
    mapping_unmap_writable(f->f_mapping);
allow_write:
  if (vm_flags & VM_DENYWRITE)
    allow_write_access(f);
  return error;
}

}  // namespace

unsigned long mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff) {
  mm_struct *mm = current->mm;
  unsigned long charged = 0;
  if (!may_expand_vm(mm, vm_flags, len >> PAGE_SHIFT)) {
    // Pages of areas this mapping replaces do not count twice.
    unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
    if (!may_expand_vm(mm, vm_flags, (len >> PAGE_SHIFT) - nr_pages))
      return -ENOMEM;
  }
  vm_area_struct *prev;
  rb_node **rb_link, *rb_parent;
  // Unmapping changes the tree, so the position has to be searched for again. The loop ends when
  // the range is empty and the links are current.
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    if (do_munmap(mm, addr, len))
      return -ENOMEM;
  }
  if (accountable_mapping(vm_flags)) {
    charged = len >> PAGE_SHIFT;
    // The charge covers the merge as well as a new area. VM_ACCOUNT has to be set before
    // vma_merge, which compares flags exactly, and it makes a later unmap return the charge.
    if (__vm_enough_memory(mm, charged, capable(CAP_SYS_ADMIN)))
      return -ENOMEM;
    vm_flags |= VM_ACCOUNT;
  }

  // A merge extends an area that already holds its file reference, so no new one is taken and the
  // file's mmap operation is not called.
  vm_area_struct *vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff);
  if (!vma) {
    vma = vm_area_alloc(mm);
    if (!vma) {
      if (charged)
        vm_unacct_memory(charged);
      return -ENOMEM;
    }
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = pgoff;
    int error = 0;
    if (f) {
      error = mmap_file_vma(f, vma, prev);
      if (!error) {
        if (WARN_ON_ONCE_AT("mm/mmap", 1728, addr != vma->vm_start)) {
          // The driver moved the area: look its place up again.
          if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
            BUG();
        }
        // Address and flags are read back because the file's mmap operation may have changed them,
        // and the accounting below must match the area.
        addr = vma->vm_start;
        vm_flags = vma->vm_flags;
      }
    } else if (vm_flags & VM_SHARED) {
      // Shared anonymous memory gets a shared-memory object behind it, so processes that share the
      // area see the same pages.
      error = shmem_zero_setup(vma);
    }
    if (error) {
      vm_area_free(vma);
      if (charged)
        vm_unacct_memory(charged);
      return error;
    }
    vma_link(mm, vma, prev, rb_link, rb_parent);
    if (f) {
      // The link took its own counts.
      if (vm_flags & VM_SHARED)
        mapping_unmap_writable(f->f_mapping);
      if (vm_flags & VM_DENYWRITE)
        allow_write_access(f);
    }
  }

  vm_stat_account(mm, vm_flags, len >> PAGE_SHIFT);
  if (vm_flags & VM_LOCKED) {
    // Special areas are not locked: the flag is taken off again instead of the pages being
    // counted.
    if (vm_flags & VM_SPECIAL)
      vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
    else
      mm->locked_vm += len >> PAGE_SHIFT;
  }
  // Comes last because it depends on the final flags, file and operations of the area.
  vma_set_page_prot(vma);
  return addr;
}

namespace {

// The file's largest mappable size: regular files and block devices up to
// the page-cache index limit, files with unsigned offsets without a limit
// (0), anything else a 32-bit offset.
u64 file_mmap_size_max(file *f, inode *ino) {
  if (S_ISREG(ino->i_mode) || S_ISBLK(ino->i_mode))
    return 0xffffffffull << PAGE_SHIFT;
  if (f->f_mode & FMODE_UNSIGNED_OFFSET)
    return 0;
  return 0xffffffffull;
}

bool file_mmap_ok(file *f, inode *ino, unsigned long pgoff, unsigned long len) {
  u64 maxsize = file_mmap_size_max(f, ino);
  if (!maxsize)
    return true;
  if (len > maxsize)
    return false;
  // The length is known to fit, so the subtraction cannot wrap. With a limit of 0xffffffff, a
  // length of 0x2000 and 4 KiB pages, the highest offset allowed is page 0xffffd.
  return pgoff <= (maxsize - len) >> PAGE_SHIFT;
}

bool file_path_noexec(file *f) {
  const vfsmount *mnt = f->f_path.mnt;
  return mnt && (mnt->mnt_flags & MNTF_NOEXEC);
}

}  // namespace

unsigned long do_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long *populate) {
  mm_struct *mm = current->mm;
  *populate = 0;
  if (!len)
    return -EINVAL;
  // This personality makes readable mappings executable too. Files on a noexec mount are left out,
  // since the added right would make the mapping fail with -EPERM below.
  if ((prot & PROT_READ) && (task_personality(current) & READ_IMPLIES_EXEC) && !(f && file_path_noexec(f)))
    prot |= PROT_EXEC;
  // Without MAP_FIXED the address is a hint and may be rounded and raised. A fixed address is left
  // as it is, and get_unmapped_area rejects it if it is not page-aligned.
  if (!(flags & MAP_FIXED)) {
    addr &= PAGE_MASK;
    if (addr && addr < mmap_min_addr)
      addr = PAGE_ALIGN(mmap_min_addr);
  }
  len = PAGE_ALIGN(len);
  // A length near the top of the range wraps to 0 when rounded up. A length of 0 was already
  // refused, so this means too large.
  if (!len)
    return -ENOMEM;
  // The last page's offset must not wrap past the end of the index range.
  if (pgoff + (len >> PAGE_SHIFT) < pgoff)
    return -EOVERFLOW;
  if (mm->map_count > sysctl_max_map_count)
    return -ENOMEM;

  addr = get_unmapped_area(f, addr, len, pgoff, flags);
  if (IS_ERR_VALUE(addr))
    return addr;

  vm_flags |= (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
  if (flags & MAP_GROWSDOWN)
    vm_flags |= VM_GROWSDOWN;
  if (flags & MAP_DENYWRITE)
    vm_flags |= VM_DENYWRITE;
  if (flags & MAP_LOCKED) {
    vm_flags |= VM_LOCKED;
    if (!can_do_mlock())
      return -EPERM;
  }
  if (!mlock_future_check(mm, vm_flags, len))
    return -EAGAIN;

  if (f) {
    inode *ino = file_inode(f);
    if (!file_mmap_ok(f, ino, pgoff, len))
      return -EOVERFLOW;
    switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      if ((prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE))
        return -EACCES;
      // An append-only file is never written in place.
      if ((f->f_mode & FMODE_WRITE) && (ino->i_flags & IFL_APPEND))
        return -EACCES;
      vm_flags |= VM_SHARED | VM_MAYSHARE;
      // A shared mapping of a file not open for writing keeps VM_MAYSHARE but loses VM_SHARED, so
      // it is not counted as a writable mapping, and losing VM_MAYWRITE means write access cannot
      // be added later.
      if (!(f->f_mode & FMODE_WRITE))
        vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
      // Shared mappings also need the read right, the noexec check and the mmap operation tested
      // below.
      [[fallthrough]];
    case MAP_PRIVATE:
      if (!(f->f_mode & FMODE_READ))
        return -EACCES;
      if (file_path_noexec(f)) {
        if (vm_flags & VM_EXEC)
          return -EPERM;
        vm_flags &= ~VM_MAYEXEC;
      }
      if (!f->f_op->mmap)
        return -ENODEV;
      if (vm_flags & VM_GROWSDOWN)
        return -EINVAL;
      break;
    default:
      return -EINVAL;
    }
  } else {
    switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      if (vm_flags & VM_GROWSDOWN)
        return -EINVAL;
      // A shared anonymous mapping gets a fresh object, so its offsets begin at 0. The private
      // case uses the virtual page number, as brk does, to stay mergeable with its neighbours.
      pgoff = 0;
      vm_flags |= VM_SHARED | VM_MAYSHARE;
      break;
    case MAP_PRIVATE:
      pgoff = addr >> PAGE_SHIFT;
      break;
    default:
      return -EINVAL;
    }
  }

  // Under OVERCOMMIT_NEVER the request is ignored, and a private writable mapping is charged like
  // any other.
  if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
    vm_flags |= VM_NORESERVE;

  addr = mmap_region(f, addr, len, vm_flags, pgoff);
  // The range is reported instead of populated, as mmap_sem is still held. MAP_NONBLOCK cancels
  // MAP_POPULATE, but a locked mapping is populated either way.
  if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
    *populate = len;
  return addr;
}

unsigned long vm_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff) {
  mm_struct *mm = current->mm;
  unsigned long populate;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  unsigned long ret = do_mmap(f, addr, len, prot, flag, 0, pgoff, &populate);
  up_write(&mm->mmap_sem);
  // populate is non-zero only on success, so ret is an address here and not an error.
  if (populate)
    __mm_populate(ret, populate, 1);
  return ret;
}

unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
                      unsigned long offset) {
  // The offset is in bytes here and has to be page-aligned, because the shift below would silently
  // drop the remainder.
  if (offset + PAGE_ALIGN(len) < offset || (offset & ~PAGE_MASK))
    return -EINVAL;
  return vm_mmap_pgoff(f, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
  file *f = nullptr;
  if (!(flags & MAP_ANONYMOUS)) {
    f = fget(static_cast<unsigned int>(fd));
    if (!f)
      return -EBADF;
  }
  long ret;
  if (flags & MAP_HUGETLB) {
    ret = -EINVAL;  // no huge-page sizes exist
  } else {
    // These two flags are ignored when they come from user space, so a process cannot use them to
    // hold writers off a file.
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    ret = static_cast<long>(vm_mmap_pgoff(f, addr, len, prot, flags, pgoff));
  }
  if (f)
    fput(f);
  return ret;
}

// ---------------------------------------------------------------- munmap

namespace {

// Takes the areas from vma up to the last one starting below end out of
// the list and the tree, ending the detached list with NULL.
void detach_vmas_to_be_unmapped(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long end) {
  // The link that will skip the whole run: the predecessor's, or the list head when the run starts
  // the space.
  vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
  vm_area_struct *tail_vma = nullptr;
  vma->vm_prev = nullptr;
  do {
    vma_rb_erase(vma, &mm->mm_rb);
    mm->map_count--;
    tail_vma = vma;
    vma = vma->vm_next;
  } while (vma && vma->vm_start < end);
  *insertion_point = vma;
  // The gap update waits until the whole run is out, so it is done once against the final
  // predecessor. If nothing follows, the top of the space moves down to prev, or to 0 when no area
  // is left.
  if (vma) {
    vma->vm_prev = prev;
    vma_gap_update(vma);
  } else {
    mm->highest_vm_end = prev ? vm_end_gap(prev) : 0;
  }
  tail_vma->vm_next = nullptr;
  vmacache_invalidate(mm);
}

void remove_vma_list(mm_struct *mm, vm_area_struct *vma) {
  unsigned long nr_accounted = 0;
  // The peak is recorded before the totals drop, or it would be lost.
  update_hiwater_vm(mm);
  do {
    long nrpages = static_cast<long>(vma_pages(vma));
    if (vma->vm_flags & VM_ACCOUNT)
      nr_accounted += nrpages;
    vm_stat_account(mm, vma->vm_flags, -nrpages);
    vma = remove_vma(vma);
  } while (vma);
  vm_unacct_memory(nr_accounted);
}

}  // namespace

void unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
                  unsigned long end) {
  // The run is already detached, so this is the first area left above it. The neighbours' bounds
  // tell free_pgtables how far it may go, which keeps page tables they still use.
  vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
  mmu_gather tlb;
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  update_hiwater_rss(mm);
  unmap_vmas(&tlb, vma, start, end);
  free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
  tlb_finish_mmu(&tlb, start, end);
}

int do_munmap(mm_struct *mm, unsigned long start, size_t len) {
  // The tests run in this order so that TASK_SIZE - start cannot wrap.
  if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
    return -EINVAL;
  len = PAGE_ALIGN(len);
  if (len == 0)
    return -EINVAL;
  unsigned long end = start + len;

  vm_area_struct *vma = find_vma(mm, start);
  // Nothing is mapped in the range, which counts as success.
  if (!vma || vma->vm_start >= end)
    return 0;
  vm_area_struct *prev = vma->vm_prev;

  // Unmapping [0x3000, 0x5000) from an area [0x1000, 0x9000) splits first at 0x3000 and then at
  // 0x5000. The middle piece is a whole area by then and can be detached; the outer two stay.
  if (start > vma->vm_start) {
    // Splitting one area into two needs room for one more.
    if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
      return -ENOMEM;
    int error = __split_vma(mm, vma, start, 0);
    if (error)
      return error;
    prev = vma;
  }
  // Looked up after the first split, because the range's end may lie in the very area that was
  // just cut.
  vm_area_struct *last = find_vma(mm, end);
  if (last && end > last->vm_start) {
    int error = __split_vma(mm, last, end, 1);
    if (error)
      return error;
  }
  vma = prev ? prev->vm_next : mm->mmap;

  // Locked pages are released while the areas are still linked, before their page-table entries
  // go.
  if (mm->locked_vm) {
    for (vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
      if (tmp->vm_flags & VM_LOCKED) {
        mm->locked_vm -= vma_pages(tmp);
        munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
      }
    }
  }

  detach_vmas_to_be_unmapped(mm, vma, prev, end);
  unmap_region(mm, vma, prev, start, end);
  remove_vma_list(mm, vma);
  return 0;
}

int vm_munmap(unsigned long start, size_t len) {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  int ret = do_munmap(mm, start, len);
  up_write(&mm->mmap_sem);
  return ret;
}

long sys_munmap(unsigned long addr, size_t len) { return vm_munmap(addr, len); }

// ---------------------------------------------------------------- brk

namespace {

int do_brk_flags(unsigned long addr, unsigned long len, unsigned long flags) {
  mm_struct *mm = current->mm;
  // VM_EXEC is the one flag a caller may add; the rest are fixed below.
  if (flags & ~VM_EXEC)
    return -EINVAL;
  flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
  if (task_personality(current) & READ_IMPLIES_EXEC)
    flags |= VM_EXEC;

  // MAP_FIXED means no search is wanted: the call just validates the address that brk has already
  // settled on.
  unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
  if (IS_ERR_VALUE(error))
    return static_cast<int>(error);
  if (!mlock_future_check(mm, mm->def_flags, len))
    return -EAGAIN;

  vm_area_struct *prev;
  rb_node **rb_link, *rb_parent;
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    if (do_munmap(mm, addr, len))
      return -ENOMEM;
  }
  // Runs after the old areas are gone, so their pages need no deduction as they do in mmap_region.
  if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
    return -ENOMEM;
  if (mm->map_count > sysctl_max_map_count)
    return -ENOMEM;
  if (__vm_enough_memory(mm, len >> PAGE_SHIFT, capable(CAP_SYS_ADMIN)))
    return -ENOMEM;

  vm_area_struct *vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
  if (!vma) {
    vma = vm_area_alloc(mm);
    if (!vma) {
      vm_unacct_memory(len >> PAGE_SHIFT);
      return -ENOMEM;
    }
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_pgoff = addr >> PAGE_SHIFT;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    vma_link(mm, vma, prev, rb_link, rb_parent);
  }
  // Counted directly as data, matching is_data_mapping for the private writable flags set above.
  mm->total_vm += len >> PAGE_SHIFT;
  mm->data_vm += len >> PAGE_SHIFT;
  if (flags & VM_LOCKED)
    mm->locked_vm += len >> PAGE_SHIFT;
  return 0;
}

}  // namespace

long sys_brk(unsigned long brk) {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  // A refused request returns the unchanged break and not an error code, so the caller learns the
  // outcome by comparing it with what it asked for.
  unsigned long retval = mm->brk;
  bool populate = false;
  unsigned long newbrk, oldbrk;
  unsigned long limit = rlimit(RLIMIT_DATA);

  if (brk < mm->start_brk)
    goto out;
  // The limit covers the heap and the program's data segment together.
  if (limit < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > limit)
    goto out;

  newbrk = PAGE_ALIGN(brk);
  oldbrk = PAGE_ALIGN(mm->brk);
  // Both breaks end in the same page, so just the number changes. With 4 KiB pages, 0x602100 and
  // 0x602f00 both round up to 0x603000.
  if (oldbrk == newbrk) {
    mm->brk = retval = brk;
    goto out;
  }
  if (brk <= mm->brk) {
    // The break moves only if the unmap worked; otherwise the old value is returned.
    if (!do_munmap(mm, newbrk, oldbrk - newbrk))
      mm->brk = retval = brk;
    goto out;
  }
  {
    // The heap may not grow into (or within a page of) the next mapping.
    vm_area_struct *next = find_vma(mm, oldbrk);
    if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
      goto out;
  }
  if (do_brk_flags(oldbrk, newbrk - oldbrk, 0) < 0)
    goto out;
  mm->brk = retval = brk;
  // Set on successful growth alone, so when it is true oldbrk and newbrk bound exactly the new
  // pages.
  populate = mm->def_flags & VM_LOCKED;
out:
  up_write(&mm->mmap_sem);
  if (populate)
    __mm_populate(oldbrk, newbrk - oldbrk, 1);
  return static_cast<long>(retval);
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags) {
  mm_struct *mm = current->mm;
  unsigned long len = PAGE_ALIGN(request);
  // Rounding up wrapped past the top of the range. A request of 0 is not an error and maps
  // nothing.
  if (len < request)
    return -ENOMEM;
  if (!len)
    return 0;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  int ret = do_brk_flags(addr, len, flags);
  bool populate = mm->def_flags & VM_LOCKED;
  up_write(&mm->mmap_sem);
  if (populate && !ret)
    __mm_populate(addr, len, 0);
  return ret;
}

// ---------------------------------------------------------------- stack growth

int expand_stack(vm_area_struct *vma, unsigned long address) {
  mm_struct *mm = vma->vm_mm;
  address &= PAGE_MASK;
  if (address < mmap_min_addr)
    return -EPERM;
  // Keep the guard gap above a mapping below that is not a stack itself.
  vm_area_struct *prev = vma->vm_prev;
  if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
    if (address - prev->vm_end < stack_guard_gap)
      return -ENOMEM;
  }
  // The area needs an anon_vma before its lock can be taken below.
  if (anon_vma_prepare(vma))
    return -ENOMEM;

  int error = 0;
  anon_vma_lock_write(vma->anon_vma);
  // Tested under the lock. If the area already reaches down to address there is nothing to grow,
  // and the result is 0.
  if (address < vma->vm_start) {
    unsigned long size = vma->vm_end - address;
    unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
    error = -ENOMEM;
    // The first test keeps the offset from dropping below 0. The commit charge is tested last
    // because it is the one check that changes a count, so a refusal by the others leaves nothing
    // to give back.
    if (grow <= vma->vm_pgoff && may_expand_vm(mm, vma->vm_flags, grow) && size <= rlimit(RLIMIT_STACK) &&
        (!(vma->vm_flags & VM_LOCKED) || mm->locked_vm + grow <= rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT ||
         capable(CAP_IPC_LOCK)) &&
        !__vm_enough_memory(mm, grow, capable(CAP_SYS_ADMIN))) {
      if (vma->vm_flags & VM_LOCKED)
        mm->locked_vm += grow;
      vm_stat_account(mm, vma->vm_flags, static_cast<long>(grow));
      anon_vma_interval_tree_pre_update_vma(vma);
      // Start and offset move together: growing by 3 pages from start page 100 and offset 100
      // gives 97 and 97, and the pages already present keep their offsets.
      vma->vm_start = address;
      vma->vm_pgoff -= grow;
      anon_vma_interval_tree_post_update_vma(vma);
      vma_gap_update(vma);
      error = 0;
    }
  }
  anon_vma_unlock_write(vma->anon_vma);
  return error;
}

vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr) {
  addr &= PAGE_MASK;
  vm_area_struct *vma = find_vma(mm, addr);
  if (!vma)
    return nullptr;
  if (vma->vm_start <= addr)
    return vma;
  // addr lies below the area, which helps only if the area can grow down to it. While core_state
  // is set the layout has to stay as it is.
  if (!(vma->vm_flags & VM_GROWSDOWN) || mm->core_state)
    return nullptr;
  // Remembered because expand_stack moves vm_start; the new part, from addr up to here, is what a
  // locked area must have populated.
  unsigned long start = vma->vm_start;
  if (expand_stack(vma, addr))
    return nullptr;
  if (vma->vm_flags & VM_LOCKED)
    populate_vma_page_range(vma, addr, start, nullptr);
  return vma;
}

// ---------------------------------------------------------------- special mappings

namespace {

unsigned int special_mapping_fault(vm_fault *vmf);

// Empty, but its presence matters: is_mergeable_vma refuses areas that have a close operation, so
// special mappings are never merged.
void special_mapping_close(vm_area_struct *) {}

const char *special_mapping_name(vm_area_struct *vma) {
  return static_cast<const vm_special_mapping *>(vma->vm_private_data)->name;
}

int special_mapping_mremap(vm_area_struct *new_vma) {
  auto *sm = static_cast<const vm_special_mapping *>(new_vma->vm_private_data);
  if (WARN_ON_ONCE_AT("mm/mmap", 3250, current->mm != new_vma->vm_mm))
    return -EFAULT;
  if (sm->mremap)
    return sm->mremap(sm, new_vma);
  return 0;
}

const vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

// The table's address also tells special_mapping_fault what vm_private_data holds: a bare page
// array here, a vm_special_mapping with the other table.
const vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

unsigned int special_mapping_fault(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  page **pages;
  if (vma->vm_ops == &legacy_special_mapping_vmops) {
    pages = static_cast<page **>(vma->vm_private_data);
  } else {
    auto *sm = static_cast<const vm_special_mapping *>(vma->vm_private_data);
    if (sm->fault)
      return sm->fault(sm, vma, vmf);
    pages = sm->pages;
  }
  // The array ends with a null entry, and the walk stops there even if pages of offset remain.
  // With three pages, offset 1 finds the second, while offset 3 or more lands on the null and ends
  // in SIGBUS.
  for (unsigned long pgoff = vmf->pgoff; pgoff && *pages; ++pages)
    pgoff--;
  if (*pages) {
    page *p = *pages;
    // The reference goes with the page handed back in vmf->page.
    get_page(p);
    vmf->page = p;
    return 0;
  }
  return VM_FAULT_SIGBUS;
}

vm_area_struct *__install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, const vm_operations_struct *ops, void *priv) {
  vm_area_struct *vma = vm_area_alloc(mm);
  if (!vma)
    return static_cast<vm_area_struct *>(ERR_PTR(-ENOMEM));
  vma->vm_start = addr;
  vma->vm_end = addr + len;
  vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  vma->vm_ops = ops;
  vma->vm_private_data = priv;
  // After this succeeds the area belongs to the space. On failure it was never linked, so freeing
  // the record is enough.
  int ret = insert_vm_struct(mm, vma);
  if (ret) {
    vm_area_free(vma);
    return static_cast<vm_area_struct *>(ERR_PTR(ret));
  }
  vm_stat_account(mm, vma->vm_flags, static_cast<long>(len >> PAGE_SHIFT));
  return vma;
}

}  // namespace

// Both conditions are needed: another kind of area could hold the same pointer value in its
// private data.
bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm) {
  return vma->vm_private_data == sm &&
         (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}

vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping *spec) {
  return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops,
                                   const_cast<vm_special_mapping *>(spec));
}

int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            page **pages) {
  vm_area_struct *vma = __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
  return IS_ERR(vma) ? PTR_ERR<int>(vma) : 0;
}

// ---------------------------------------------------------------- teardown

void exit_mmap(mm_struct *mm) {
  // An OOM victim's memory goes first, under the killer's lock; then wait
  // out a reaper that is still at work.
  if (unlikely(test_bit(MMF_OOM_VICTIM, &mm->flags))) {
    mutex_lock(&oom_lock);
    __oom_reap_task_mm(mm);
    mutex_unlock(&oom_lock);
    // Tells the OOM code that this space has been dealt with, before the lock round trip that
    // follows.
    set_bit(MMF_OOM_SKIP, &mm->flags);
    down_write(&mm->mmap_sem);
    up_write(&mm->mmap_sem);
  }
  if (mm->locked_vm) {
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
      if (vma->vm_flags & VM_LOCKED)
        munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
  }
  vm_area_struct *vma = mm->mmap;
  if (!vma)  // a failed fork copy can leave none
    return;
  // Pages waiting in per-CPU lists are flushed out first, so the unmap can really free them.
  lru_add_drain();
  flush_cache_mm(mm);
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, 0, ~0ul);
  unmap_vmas(&tlb, vma, 0, ~0ul);
  // The zero bounds mean that no neighbour is left whose page tables must survive.
  free_pgtables(&tlb, vma, 0, 0);
  tlb_finish_mmu(&tlb, 0, ~0ul);

  unsigned long nr_accounted = 0;
  // The whole space is going away, so the areas are freed straight off the list, with no tree
  // erase or gap update.
  while (vma) {
    if (vma->vm_flags & VM_ACCOUNT)
      nr_accounted += vma_pages(vma);
    vma = remove_vma(vma);
    // A space can hold tens of thousands of areas, so the loop gives other tasks a chance to run.
    cond_resched();
  }
  vm_unacct_memory(nr_accounted);
}

}  // namespace zavik
