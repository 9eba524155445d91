// Reverse mapping: the anon_vma records that find every area which may map
// an anonymous page (parent and children after forks), the interval trees
// of areas keyed by page offsets, and the page mapping counters.
#pragma once

#include <zavik/atomic.h>
#include <zavik/list.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/rbtree.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>

namespace zavik {

struct vm_area_struct;
struct page;

struct anon_vma {
  anon_vma *root;       // root of the family; its rwsem locks the whole family
  rw_semaphore rwsem;   // used only in the root
  atomic_t refcount;    // 1 while VMAs use it, +1 per child naming it root, + temporary holders
  unsigned int degree;  // VMAs using it plus children naming it parent
  anon_vma *parent;     // the record this one was forked from (itself for a root)
  rb_root_cached rb_root;  // anon_vma_chain records of areas that may map its pages
};

struct anon_vma_chain {
  vm_area_struct *vma;
  ::zavik::anon_vma *anon_vma;
  list_head same_vma;  // in the area's list, newest first
  rb_node rb;
  unsigned long rb_subtree_last;
};

// Interval trees keyed by page range [vm_pgoff, vm_pgoff + pages - 1].
void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root);
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root);
void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root);
vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last);
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last);
void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root);
anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last);

inline void anon_vma_lock_write(anon_vma *av) { down_write(&av->root->rwsem); }
inline void anon_vma_unlock_write(anon_vma *av) { up_write(&av->root->rwsem); }
inline void anon_vma_lock_read(anon_vma *av) { down_read(&av->root->rwsem); }
inline void anon_vma_unlock_read(anon_vma *av) { up_read(&av->root->rwsem); }

void anon_vma_init();
// 0 or -ENOMEM.
[[nodiscard]] int __anon_vma_prepare(vm_area_struct *vma);
[[nodiscard]] inline int anon_vma_prepare(vm_area_struct *vma) {
  if (vma->anon_vma)
    return 0;
  return __anon_vma_prepare(vma);
}
[[nodiscard]] int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src);
[[nodiscard]] int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma);
void unlink_anon_vmas(vm_area_struct *vma);
void __put_anon_vma(anon_vma *av);
inline void get_anon_vma(anon_vma *av) { atomic_inc(&av->refcount); }
inline void put_anon_vma(anon_vma *av) {
  if (atomic_dec_and_test(&av->refcount))
    __put_anon_vma(av);
}
// Takes the area's records out of (and back into) their trees around a
// change of its range.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma);

inline constexpr int RMAP_EXCLUSIVE = 0x1;
inline constexpr int RMAP_COMPOUND = 0x2;
void page_add_new_anon_rmap(page *page, vm_area_struct *vma, unsigned long address, bool compound);
void page_add_anon_rmap(page *page, vm_area_struct *vma, unsigned long address, bool compound);
void do_page_add_anon_rmap(page *page, vm_area_struct *vma, unsigned long address, int flags);
void page_move_anon_rmap(page *page, vm_area_struct *vma);
void page_add_file_rmap(page *page, bool compound);
void page_remove_rmap(page *page, bool compound);

// The anon_vma of an anonymous page (NULL for any other page).
anon_vma *page_anon_vma(const page *page);
// The head page's mapping word without its flag bits: the anon_vma or the
// address space.
inline void *page_rmapping(page *page) {
  return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(compound_head(page)->mapping) &
                                  ~PAGE_MAPPING_FLAGS);
}
inline bool PageAnon(const page *page) {
  return reinterpret_cast<unsigned long>(page->mapping) & PAGE_MAPPING_ANON;
}
inline int page_mapcount(page *page) { return atomic_read(&page->_mapcount) + 1; }
// The mappings of a frame: its own count, and for a frame of an anonymous
// compound page also the mappings of the compound page as a whole.
int __page_mapcount(page *page);
// The page's offset-address in vma, or -EFAULT.
unsigned long page_address_in_vma(page *page, vm_area_struct *vma);
unsigned long *mm_find_pmd(struct mm_struct *mm, unsigned long address);

// A mapped anonymous page's anon_vma with a reference (NULL for any
// other page, or once the page is unmapped).
anon_vma *page_get_anon_vma(page *page);
// The same, read-locked instead (the lock of its root).
anon_vma *page_lock_anon_vma_read(page *page);
void page_unlock_anon_vma_read(anon_vma *av);
// A stack whose set-up by exec is not finished.
bool is_vma_temporary_stack(const vm_area_struct *vma);

// Reverse walks.
struct rmap_walk_control {
  void *arg;
  bool (*rmap_one)(page *page, vm_area_struct *vma, unsigned long addr, void *arg);
  bool (*done)(page *page);
  ::zavik::anon_vma *(*anon_lock)(page *page);
  bool (*invalid_vma)(vm_area_struct *vma, void *arg);
};
void rmap_walk(page *page, rmap_walk_control *rwc);
void rmap_walk_locked(page *page, rmap_walk_control *rwc);
// Referencing mappings (clearing their young bits); vm_flags gets their union.
int page_referenced(page *page, int is_locked, void *memcg, unsigned long *vm_flags);
// Write-protects and cleans the page's entries in shared mappings (the page
// is locked); the number cleaned.
int page_mkclean(page *page);

// How try_to_unmap treats each mapping.
inline constexpr unsigned TTU_MIGRATION = 0x1;        // leave migration entries
inline constexpr unsigned TTU_MUNLOCK = 0x2;          // only look for locked areas
inline constexpr unsigned TTU_SPLIT_HUGE_PMD = 0x4;
inline constexpr unsigned TTU_IGNORE_MLOCK = 0x8;
inline constexpr unsigned TTU_IGNORE_ACCESS = 0x10;   // unmap even when recently referenced
inline constexpr unsigned TTU_IGNORE_HWPOISON = 0x20;
inline constexpr unsigned TTU_BATCH_FLUSH = 0x40;
inline constexpr unsigned TTU_RMAP_LOCKED = 0x80;     // the caller holds the reverse-map lock
inline constexpr unsigned TTU_SPLIT_FREEZE = 0x100;   // as migration
// True when no mapping of the page is left.
bool try_to_unmap(page *page, unsigned flags);
// Marks the page mlocked again when a mapper still has the area locked.
void try_to_munlock(page *page);

}  // namespace zavik
