// Reverse mapping of anonymous pages: anon_vma records with their chain
// links to every area that may map their pages (shared by splits and
// merges, forked into a family with one root lock), the reuse rule that
// keeps fork chains short, the page mapping counters, and the walks over a
// page's mappings.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagewalk.h>
#include <zavik/rcupdate.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/swapfile.h>
#include <zavik/swapops.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "pte.h"

namespace zavik {

namespace {

kmem_cache *anon_vma_cachep;
kmem_cache *anon_vma_chain_cachep;

void anon_vma_ctor(void *data) {
  auto *av = static_cast<anon_vma *>(data);
  init_rwsem(&av->rwsem);
  atomic_set(&av->refcount, 0);
  av->rb_root = RB_ROOT_CACHED;
}

anon_vma *anon_vma_alloc() {
  auto *av = static_cast<anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
  if (av) {
    atomic_set(&av->refcount, 1);
    av->degree = 1;  // the reference a VMA will hold
    av->parent = av;
    av->root = av;
  }
  return av;
}

void anon_vma_free(anon_vma *av) {
  // A reader that found av through a page and locked the root before the
  // last reference went must be done before the record is reused.
  if (av->root->rwsem.count) {
    anon_vma_lock_write(av);
    anon_vma_unlock_write(av);
  }
  kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp) {
  return static_cast<anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av) {
  avc->vma = vma;
  avc->anon_vma = av;
  list_add(&avc->same_vma, &vma->anon_vma_chain);
  anon_vma_interval_tree_insert(avc, &av->rb_root);
}

// Switches the held root lock to av's root.
anon_vma *lock_anon_vma_root(anon_vma *root, anon_vma *av) {
  anon_vma *new_root = av->root;
  if (new_root != root) {
    if (WARN_ON_ONCE_AT("mm/rmap", 235, root))
      up_write(&root->rwsem);
    root = new_root;
    down_write(&root->rwsem);
  }
  return root;
}

void unlock_anon_vma_root(anon_vma *root) {
  if (root)
    up_write(&root->rwsem);
}

}  // namespace

void anon_vma_init() {
  anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), alignof(anon_vma),
                                      SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
  anon_vma_chain_cachep =
      kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), alignof(anon_vma_chain), SLAB_PANIC, nullptr);
}

int __anon_vma_prepare(vm_area_struct *vma) {
  anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
  if (!avc)
    return -ENOMEM;
  anon_vma *av = find_mergeable_anon_vma(vma), *allocated = nullptr;
  if (!av) {
    av = anon_vma_alloc();
    if (!av) {
      anon_vma_chain_free(avc);
      return -ENOMEM;
    }
    allocated = av;
  }
  anon_vma_lock_write(av);
  if (!vma->anon_vma) {
    vma->anon_vma = av;
    anon_vma_chain_link(vma, avc, av);
    av->degree++;
    allocated = nullptr;
    avc = nullptr;
  }
  anon_vma_unlock_write(av);
  if (allocated)
    put_anon_vma(allocated);
  if (avc)
    anon_vma_chain_free(avc);
  return 0;
}

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src) {
  anon_vma *root = nullptr;
  anon_vma_chain *pavc;
  // Oldest first, so that dst's list ends up in src's order.
  list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
    anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
    if (!avc) {
      unlock_anon_vma_root(root);
      root = nullptr;
      avc = anon_vma_chain_alloc(GFP_KERNEL);
      if (!avc)
        goto enomem_failure;
    }
    anon_vma *av = pavc->anon_vma;
    root = lock_anon_vma_root(root, av);
    anon_vma_chain_link(dst, avc, av);
    // An anon_vma with no area of its own and at most one child may serve
    // dst, so that repeated forks do not grow the chain.
    if (!dst->anon_vma && av != src->anon_vma && av->degree < 2)
      dst->anon_vma = av;
  }
  if (dst->anon_vma)
    dst->anon_vma->degree++;
  unlock_anon_vma_root(root);
  return 0;

enomem_failure:
  // dst->anon_vma was not taken from src here: it must not be dropped.
  dst->anon_vma = nullptr;
  unlink_anon_vmas(dst);
  return -ENOMEM;
}

int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma) {
  if (!pvma->anon_vma)
    return 0;
  vma->anon_vma = nullptr;
  int error = anon_vma_clone(vma, pvma);
  if (error)
    return error;
  if (vma->anon_vma)
    return 0;

  anon_vma *av = anon_vma_alloc();
  if (!av)
    goto out_error;
  {
    anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
      goto out_error_free_anon_vma;
    av->root = pvma->anon_vma->root;
    av->parent = pvma->anon_vma;
    get_anon_vma(av->root);
    vma->anon_vma = av;
    anon_vma_lock_write(av);
    anon_vma_chain_link(vma, avc, av);
    av->parent->degree++;
    anon_vma_unlock_write(av);
  }
  return 0;

out_error_free_anon_vma:
  put_anon_vma(av);
out_error:
  unlink_anon_vmas(vma);
  return -ENOMEM;
}

void unlink_anon_vmas(vm_area_struct *vma) {
  anon_vma_chain *avc, *next;
  anon_vma *root = nullptr;
  // Newest first, so that the root goes last.
  list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
    anon_vma *av = avc->anon_vma;
    root = lock_anon_vma_root(root, av);
    anon_vma_interval_tree_remove(avc, &av->rb_root);
    // An emptied anon_vma is released below, outside the root lock.
    if (RB_EMPTY_ROOT(&av->rb_root.rb_root)) {
      av->parent->degree--;
      continue;
    }
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
  if (vma->anon_vma)
    vma->anon_vma->degree--;
  unlock_anon_vma_root(root);

  list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
    put_anon_vma(avc->anon_vma);
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
}

void __put_anon_vma(anon_vma *av) {
  anon_vma *root = av->root;
  anon_vma_free(av);
  if (root != av && atomic_dec_and_test(&root->refcount))
    anon_vma_free(root);
}

void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma) {
  anon_vma_chain *avc;
  list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma) {
  anon_vma_chain *avc;
  list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

// ---------------------------------------------------------------- page counters

namespace {

unsigned long linear_page_index(const vm_area_struct *vma, unsigned long address) {
  return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

void __page_set_anon_rmap(page *p, vm_area_struct *vma, unsigned long address, bool exclusive) {
  anon_vma *av = vma->anon_vma;
  BUG_ON(!av);
  if (PageAnon(p))
    return;
  // A page shared within a family points at the root, which every member
  // reaches.
  if (!exclusive)
    av = av->root;
  p->mapping = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON);
  p->index = linear_page_index(vma, address);
}

}  // namespace

anon_vma *page_anon_vma(const page *p) {
  unsigned long mapping = reinterpret_cast<unsigned long>(p->mapping);
  if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
    return nullptr;
  return reinterpret_cast<anon_vma *>(mapping - PAGE_MAPPING_ANON);
}

void page_add_new_anon_rmap(page *p, vm_area_struct *vma, unsigned long address, bool) {
  __set_page_flag(p, PG_swapbacked);
  atomic_set(&p->_mapcount, 0);
  __page_set_anon_rmap(p, vma, address, true);
  // No interrupt changes the mapped-page counts, so the count is added in
  // place without masking them (and without a call).
  contig_page_data.vm_stat[NR_ANON_MAPPED]++;
  vm_node_stat[NR_ANON_MAPPED]++;
}

void do_page_add_anon_rmap(page *p, vm_area_struct *vma, unsigned long address, int flags) {
  bool first = atomic_inc_and_test(&p->_mapcount);
  if (first)
    mod_node_page_state(&contig_page_data, NR_ANON_MAPPED, 1);
  BUG_ON(!vma->anon_vma);
  if (first)
    __page_set_anon_rmap(p, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_add_anon_rmap(page *p, vm_area_struct *vma, unsigned long address, bool) {
  do_page_add_anon_rmap(p, vma, address, 0);
}

void page_move_anon_rmap(page *p, vm_area_struct *vma) {
  anon_vma *av = vma->anon_vma;
  BUG_ON(!av);
  p->mapping = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON);
}

void page_add_file_rmap(page *p, bool) {
  if (atomic_inc_and_test(&p->_mapcount))
    mod_node_page_state(&contig_page_data, NR_FILE_MAPPED, 1);
}

void page_remove_rmap(page *p, bool) {
  if (!atomic_add_negative(-1, &p->_mapcount))
    return;
  // The last mapping went. The anonymous mapping word stays until the page
  // is freed, so a lock-free reader still finds its anon_vma.
  mod_node_page_state(&contig_page_data, PageAnon(p) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
  if (test_page_flag(p, PG_mlocked))
    clear_page_mlock(p);
}

unsigned long page_address_in_vma(page *p, vm_area_struct *vma) {
  const unsigned long efault = static_cast<unsigned long>(-EFAULT);
  if (PageAnon(p)) {
    anon_vma *page_av = page_anon_vma(p);
    if (!vma->anon_vma || !page_av || vma->anon_vma->root != page_av->root)
      return efault;
  } else if (!p->mapping || !vma->vm_file || vma->vm_file->f_mapping != p->mapping) {
    return efault;
  }
  unsigned long address = vma->vm_start + ((p->index - vma->vm_pgoff) << PAGE_SHIFT);
  if (address < vma->vm_start || address >= vma->vm_end)
    return efault;
  return address;
}

unsigned long *mm_find_pmd(mm_struct *mm, unsigned long address) {
  pgd_t *pmd = pmd_of(mm, address);
  return pgd_none(*pmd) ? nullptr : pmd;
}

// ---------------------------------------------------------------- walks

namespace {

unsigned long vma_address(page *p, vm_area_struct *vma) {
  unsigned long address = vma->vm_start + ((p->index - vma->vm_pgoff) << PAGE_SHIFT);
  return address < vma->vm_start ? vma->vm_start : address;
}

void rmap_walk_anon(page *p, rmap_walk_control *rwc, bool locked) {
  anon_vma *av;
  if (locked) {
    av = page_anon_vma(p);
  } else if (rwc->anon_lock) {
    av = rwc->anon_lock(p);
  } else {
    av = page_anon_vma(p);
    if (av)
      anon_vma_lock_read(av);
  }
  if (!av)
    return;
  unsigned long pgoff = p->index;
  for (anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->rb_root, pgoff, pgoff); avc;
       avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
    vm_area_struct *vma = avc->vma;
    unsigned long address = vma_address(p, vma);
    cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
      continue;
    if (!rwc->rmap_one(p, vma, address, rwc->arg))
      break;
    if (rwc->done && rwc->done(p))
      break;
  }
  if (!locked)
    anon_vma_unlock_read(av);
}

// A page-cache page: every area of its file's tree covering its offset.
void rmap_walk_file(page *p, rmap_walk_control *rwc, bool locked) {
  address_space *mapping = page_mapping(p);
  if (!mapping)
    return;
  pgoff_t pgoff = p->index;
  if (!locked)
    down_read(&mapping->i_mmap_rwsem);
  for (vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
       vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
    unsigned long address = vma_address(p, vma);
    cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
      continue;
    if (!rwc->rmap_one(p, vma, address, rwc->arg))
      break;
    if (rwc->done && rwc->done(p))
      break;
  }
  if (!locked)
    up_read(&mapping->i_mmap_rwsem);
}

}  // namespace

void rmap_walk(page *p, rmap_walk_control *rwc) {
  if (PageAnon(p))
    rmap_walk_anon(p, rwc, false);
  else
    rmap_walk_file(p, rwc, false);
}

void rmap_walk_locked(page *p, rmap_walk_control *rwc) {
  if (PageAnon(p))
    rmap_walk_anon(p, rwc, true);
  else
    rmap_walk_file(p, rwc, true);
}

namespace {

bool page_is_mapped(const page *p) { return atomic_read(&p->_mapcount) >= 0; }

// The anon_vma a mapped anonymous page names, read without its lock.
anon_vma *mapped_anon_vma(const page *p) {
  anon_vma *av = page_anon_vma(p);
  return av && page_is_mapped(p) ? av : nullptr;
}

// The owner of a page-cache page (NULL for an anonymous or unowned page).
address_space *file_mapping_of(const page *p) {
  return PageAnon(p) ? nullptr
                     : reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(p->mapping) &
                                                         ~PAGE_MAPPING_FLAGS);
}

}  // namespace

anon_vma *page_get_anon_vma(page *p) {
  rcu_read_lock();
  anon_vma *av = mapped_anon_vma(p);
  if (av && !atomic_inc_not_zero(&av->refcount))
    av = nullptr;
  rcu_read_unlock();
  // Unmapped meanwhile: the record may already be on its way out.
  if (av && !page_is_mapped(p)) {
    put_anon_vma(av);
    av = nullptr;
  }
  return av;
}

anon_vma *page_lock_anon_vma_read(page *p) {
  rcu_read_lock();
  anon_vma *av = mapped_anon_vma(p);
  if (!av) {
    rcu_read_unlock();
    return nullptr;
  }
  if (down_read_trylock(&av->root->rwsem)) {
    if (!page_is_mapped(p)) {
      up_read(&av->root->rwsem);
      av = nullptr;
    }
    rcu_read_unlock();
    return av;
  }
  // Contended: a reference keeps the record while this sleeps on the lock.
  if (!atomic_inc_not_zero(&av->refcount)) {
    rcu_read_unlock();
    return nullptr;
  }
  rcu_read_unlock();
  if (!page_is_mapped(p)) {
    put_anon_vma(av);
    return nullptr;
  }
  anon_vma_lock_read(av);
  if (atomic_dec_and_test(&av->refcount)) {
    // Ours was the last reference: nothing maps through it any more.
    anon_vma_unlock_read(av);
    __put_anon_vma(av);
    return nullptr;
  }
  return av;
}

void page_unlock_anon_vma_read(anon_vma *av) { anon_vma_unlock_read(av); }

bool is_vma_temporary_stack(const vm_area_struct *vma) {
  return (vma->vm_flags & VM_GROWSDOWN) && (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) == (VM_SEQ_READ | VM_RAND_READ);
}

namespace {

struct page_referenced_arg {
  int mapcount;
  int referenced;
  unsigned long vm_flags;
};

bool page_referenced_one(page *p, vm_area_struct *vma, unsigned long address, void *arg) {
  auto *pra = static_cast<page_referenced_arg *>(arg);
  struct page_vma_mapped_walk pvmw = {
      .page = p, .vma = vma, .address = address, .pmd = nullptr, .pte = nullptr, .ptl = nullptr, .flags = 0};
  int referenced = 0;
  while (page_vma_mapped_walk(&pvmw)) {
    if (vma->vm_flags & VM_LOCKED) {
      pra->vm_flags |= VM_LOCKED;
      return false;  // a locked mapper ends the walk
    }
    // Sequential readers' references do not keep a page.
    if (ptep_clear_flush_young(vma, pvmw.address, pvmw.pte) && !(vma->vm_flags & VM_SEQ_READ))
      referenced++;
    pra->mapcount--;
  }
  if (referenced) {
    pra->referenced++;
    pra->vm_flags |= vma->vm_flags;
  }
  return pra->mapcount > 0;
}

}  // namespace

int page_referenced(page *p, int is_locked, void *, unsigned long *vm_flags) {
  page_referenced_arg pra = {.mapcount = page_mapcount(p), .referenced = 0, .vm_flags = 0};
  *vm_flags = 0;
  if (pra.mapcount <= 0 || !(reinterpret_cast<unsigned long>(p->mapping) & ~PAGE_MAPPING_FLAGS))
    return 0;
  bool we_locked = false;
  if (!is_locked && !PageAnon(p)) {
    if (!trylock_page(p))
      return 1;  // busy elsewhere: take it as referenced
    we_locked = true;
  }
  rmap_walk_control rwc = {.arg = &pra, .rmap_one = page_referenced_one, .done = nullptr,
                           .anon_lock = page_lock_anon_vma_read, .invalid_vma = nullptr};
  rmap_walk(p, &rwc);
  *vm_flags = pra.vm_flags;
  if (we_locked)
    unlock_page(p);
  return pra.referenced;
}

namespace {

bool page_mkclean_one(page *p, vm_area_struct *vma, unsigned long address, void *arg) {
  int *cleaned = static_cast<int *>(arg);
  struct page_vma_mapped_walk pvmw = {
      .page = p, .vma = vma, .address = address, .pmd = nullptr, .pte = nullptr, .ptl = nullptr, .flags = PVMW_SYNC};
  while (page_vma_mapped_walk(&pvmw)) {
    pte_t entry = *pvmw.pte;
    if (!pte_dirty(entry) && !pte_write(entry))
      continue;
    flush_cache_page(vma, pvmw.address, pte_pfn(entry));
    entry = ptep_clear_flush(vma, pvmw.address, pvmw.pte);
    set_pte_at(vma->vm_mm, pvmw.address, pvmw.pte, pte_mkclean(pte_wrprotect(entry)));
    (*cleaned)++;
  }
  return true;
}

// Only shared mappings write back through the page.
bool invalid_mkclean_vma(vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }

}  // namespace

int page_mkclean(page *p) {
  BUG_ON(!test_page_flag(p, PG_locked));
  if (!page_is_mapped(p) || !file_mapping_of(p))
    return 0;
  int cleaned = 0;
  rmap_walk_control rwc = {.arg = &cleaned, .rmap_one = page_mkclean_one, .done = nullptr, .anon_lock = nullptr,
                           .invalid_vma = invalid_mkclean_vma};
  rmap_walk(p, &rwc);
  return cleaned;
}

namespace {

bool try_to_unmap_one(page *p, vm_area_struct *vma, unsigned long address, void *arg) {
  mm_struct *mm = vma->vm_mm;
  auto flags = static_cast<unsigned>(reinterpret_cast<unsigned long>(arg));
  if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED))
    return true;
  struct page_vma_mapped_walk pvmw = {
      .page = p, .vma = vma, .address = address, .pmd = nullptr, .pte = nullptr, .ptl = nullptr, .flags = 0};
  while (page_vma_mapped_walk(&pvmw)) {
    address = pvmw.address;
    if (!(flags & TTU_IGNORE_MLOCK)) {
      if (vma->vm_flags & VM_LOCKED) {
        mlock_vma_page(p);  // a locked mapper keeps the page resident
        return false;
      }
      if (flags & TTU_MUNLOCK)
        continue;
    }
    if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, pvmw.pte))
      return false;  // in use: keep it
    flush_cache_page(vma, address, pte_pfn(*pvmw.pte));
    pte_t pteval = ptep_clear_flush(vma, address, pvmw.pte);
    if (pte_dirty(pteval))
      set_page_dirty(p);
    update_hiwater_rss(mm);

    if (flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE)) {
      set_pte_at(mm, address, pvmw.pte, swp_entry_to_pte(make_migration_entry(p, pte_write(pteval))));
    } else if (PageAnon(p)) {
      bool swapbacked = test_page_flag(p, PG_swapbacked);
      if (swapbacked != test_page_flag(p, PG_swapcache)) {
        // Not in the swap cache: there is no slot to point the entry at, so
        // the mapping stays as it was.
        WARN_ON_ONCE_AT("mm/rmap", 1551, true);
        set_pte_at(mm, address, pvmw.pte, pteval);
        return false;
      }
      if (!swapbacked) {
        // Lazily freed: a clean page is simply dropped; one written again
        // since is backed again and stays.
        if (!test_page_flag(p, PG_dirty)) {
          add_mm_counter(mm, MM_ANONPAGES, -1);
        } else {
          set_pte_at(mm, address, pvmw.pte, pteval);
          __set_page_flag(p, PG_swapbacked);
          return false;
        }
      } else {
        swp_entry_t entry = {p->private_data};
        if (swap_duplicate(entry) < 0) {
          set_pte_at(mm, address, pvmw.pte, pteval);
          return false;
        }
        if (list_empty(&mm->mmlist))
          list_add(&mm->mmlist, &init_mm.mmlist);
        add_mm_counter(mm, MM_ANONPAGES, -1);
        add_mm_counter(mm, MM_SWAPENTS, 1);
        set_pte_at(mm, address, pvmw.pte, swp_entry_to_pte(entry));
      }
    } else {
      add_mm_counter(mm, test_page_flag(p, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
    }
    page_remove_rmap(p, false);
    put_page(p);
  }
  return true;
}

// A stack still being set up by exec is moved with its pages later.
bool invalid_migration_vma(vm_area_struct *vma, void *) { return is_vma_temporary_stack(vma); }

bool page_unmapped(page *p) { return !page_is_mapped(p); }

}  // namespace

bool try_to_unmap(page *p, unsigned flags) {
  rmap_walk_control rwc = {.arg = reinterpret_cast<void *>(static_cast<unsigned long>(flags)),
                           .rmap_one = try_to_unmap_one, .done = page_unmapped,
                           .anon_lock = page_lock_anon_vma_read, .invalid_vma = nullptr};
  if ((flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE)) && PageAnon(p))
    rwc.invalid_vma = invalid_migration_vma;
  if (flags & TTU_RMAP_LOCKED)
    rmap_walk_locked(p, &rwc);
  else
    rmap_walk(p, &rwc);
  return !page_is_mapped(p);
}

void try_to_munlock(page *p) {
  rmap_walk_control rwc = {.arg = reinterpret_cast<void *>(static_cast<unsigned long>(TTU_MUNLOCK)),
                           .rmap_one = try_to_unmap_one, .done = page_unmapped,
                           .anon_lock = page_lock_anon_vma_read, .invalid_vma = nullptr};
  rmap_walk(p, &rwc);
}

}  // namespace zavik
