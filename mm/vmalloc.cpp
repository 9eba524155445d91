// Kernel virtual areas: the record of used ranges of the mapped kernel space,
// areas with guard pages for vmalloc, vmap and I/O mappings, their page-table
// entries, the lazy freeing that batches TLB flushes, and /proc/vmallocinfo.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/llist.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mutex.h>
#include <zavik/notifier.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/radix-tree.h>
#include <zavik/ratelimit.h>
#include <zavik/rbtree.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

constexpr unsigned long ALIGN(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }
bool in_nmi() { return preempt_count() & NMI_MASK; }

// Range flags.
constexpr unsigned long VM_LAZY_FREE = 0x02;
constexpr unsigned long VM_VM_AREA = 0x04;

// Lazily freed pages that start a purge (32 MiB of address space).
constexpr unsigned long LAZY_MAX_PAGES = 8192;

struct vmap_area {
  unsigned long va_start, va_end;
  unsigned long flags;
  rb_node node;
  list_head list;
  llist_node purge_list;
  vm_struct *vm;
  rcu_head rcu;
};

rb_root vmap_area_root;
LIST_HEAD(vmap_area_list);
// The search starts behind the last range given out, unless a request could
// fit a hole that such searches skipped (cached_hole_size), starts lower or
// aligns less than the one that set the cache.
rb_node *free_vmap_cache;
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;
llist_head vmap_purge_list;
unsigned long vmap_lazy_nr;
unsigned long vmap_area_pcpu_hole;
bool vmap_initialized;
vm_struct *vmlist;  // areas registered before vmalloc_init
DEFINE_MUTEX(vmap_purge_lock);
BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

// Frees deferred from interrupt context: each freed block's first word links it.
llist_head vfree_deferred;
void free_work(work_struct *w);
work_struct vfree_work = {.entry = LIST_HEAD_INIT(vfree_work.entry), .func = free_work};

vmap_area *__find_vmap_area(unsigned long addr) {
  rb_node *n = vmap_area_root.rb_node;
  while (n) {
    vmap_area *va = rb_entry(n, vmap_area, node);
    if (addr < va->va_start)
      n = n->rb_left;
    else if (addr >= va->va_end)
      n = n->rb_right;
    else
      return va;
  }
  return nullptr;
}

void __insert_vmap_area(vmap_area *va) {
  rb_node **p = &vmap_area_root.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    vmap_area *tmp = rb_entry(parent, vmap_area, node);
    if (va->va_start < tmp->va_end && va->va_end > tmp->va_start)
      BUG();  // overlapping ranges
    p = va->va_start < tmp->va_start ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&va->node, parent, p);
  rb_insert_color(&va->node, &vmap_area_root);
  // The list follows the tree's order.
  rb_node *prev = rb_prev(&va->node);
  list_add(&va->list, prev ? &rb_entry(prev, vmap_area, node)->list : &vmap_area_list);
}

void __free_vmap_area(vmap_area *va) {
  if (free_vmap_cache) {
    if (va->va_end < cached_vstart) {
      free_vmap_cache = nullptr;
    } else if (va->va_start <= rb_entry(free_vmap_cache, vmap_area, node)->va_start) {
      // The search restarts in front of the freed range (the hole size is
      // left as it is: at worst a search starts lower than it needs to).
      free_vmap_cache = rb_prev(&va->node);
    }
  }
  rb_erase(&va->node, &vmap_area_root);
  RB_CLEAR_NODE(&va->node);
  list_del(&va->list);
  // The per-CPU allocator's hole below the top of the range grows back.
  if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
    vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);
  kfree_rcu(va, rcu);
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end);
void purge_fragmented_blocks();

void purge_vmap_area_lazy() {
  mutex_guard guard(&vmap_purge_lock);
  purge_fragmented_blocks();
  __purge_vmap_area_lazy(~0ul, 0);
}

// Size and align checked by the caller; the first free range of
// [vstart, vend) that fits, or an error pointer.
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           gfp_t gfp_mask) {
  BUG_ON(!size || (size & ~PAGE_MASK) || (align & (align - 1)));
  auto *va = static_cast<vmap_area *>(kmalloc(sizeof(vmap_area), gfp_mask & (__GFP_RECLAIM | __GFP_IO | __GFP_FS)));
  if (!va)
    return static_cast<vmap_area *>(ERR_PTR(-ENOMEM));
  bool purged = false;
  bool from_cache;
retry:
  {
    if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
      cached_hole_size = 0;
      free_vmap_cache = nullptr;
    }
    cached_vstart = vstart;
    cached_align = align;
    unsigned long addr = 0;
    vmap_area *first = nullptr;
    if (free_vmap_cache) {
      first = rb_entry(free_vmap_cache, vmap_area, node);
      addr = ALIGN(first->va_end, align);
      if (addr < vstart) {
        // Behind the cached range lies nothing of this request's range.
        cached_hole_size = 0;
        free_vmap_cache = nullptr;
        first = nullptr;
      }
    }
    bool ok = true;
    from_cache = free_vmap_cache != nullptr;
    if (!free_vmap_cache) {
      // The lowest range ending at or above addr.
      addr = ALIGN(vstart, align);
      for (rb_node *n = vmap_area_root.rb_node; n;) {
        vmap_area *tmp = rb_entry(n, vmap_area, node);
        if (tmp->va_end >= addr) {
          first = tmp;
          if (tmp->va_start <= addr)
            break;
          n = n->rb_left;
        } else {
          n = n->rb_right;
        }
      }
    }
    if (addr + size < addr)
      ok = false;  // wrapped
    // From there the list in address order, noting the largest hole passed.
    while (ok && first && addr + size > first->va_start && addr + size <= vend) {
      if (addr + cached_hole_size < first->va_start)
        cached_hole_size = first->va_start - addr;
      unsigned long next = ALIGN(first->va_end, align);
      if (next < first->va_end || next + size < next) {
        ok = false;  // wrapped
        break;
      }
      addr = next;
      if (list_is_last(&first->list, &vmap_area_list))
        break;
      first = list_next_entry(first, list);
    }
    if (ok && addr + size <= vend && addr >= vstart) {
      va->va_start = addr;
      va->va_end = addr + size;
      va->flags = 0;
      va->vm = nullptr;
      __insert_vmap_area(va);
      free_vmap_cache = &va->node;
      return va;
    }
  }
  if (from_cache) {
    // Holes below the cached range are skipped by a request as large as
    // the largest of them; before giving up, search them too.
    cached_hole_size = 0;
    free_vmap_cache = nullptr;
    goto retry;
  }
  if (!purged) {
    purge_vmap_area_lazy();
    purged = true;
    goto retry;
  }
  if (gfp_mask & __GFP_DIRECT_RECLAIM) {
    unsigned long freed = 0;
    blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
    if (freed > 0) {
      purged = false;
      goto retry;
    }
  }
  if (!(gfp_mask & __GFP_NOWARN))
    printk_ratelimited(KERN_WARNING "vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n",
                       size);
  kfree(va);
  return static_cast<vmap_area *>(ERR_PTR(-EBUSY));
}

// Kernel page-table entries. The TLB loads entries in even/odd pairs: an
// empty partner of a global entry is made global too, and clearing keeps the
// global bit so the pair stays consistent.
pte_t *buddy_of(pte_t *pte) {
  return reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(pte) ^ sizeof(pte_t));
}

int vmap_page_range_noflush(unsigned long start, unsigned long end, u32 prot, page **pages) {
  unsigned long addr = start;
  int nr = 0;
  while (addr < end) {
    pgd_t *dir = kernel_page_dir + pgd_index(addr);
    if (pgd_none(*dir) && __pte_alloc_kernel(dir, addr))
      return -ENOMEM;
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (!next || next > end)
      next = end;
    for (; addr < next; addr += PAGE_SIZE, nr++) {
      pte_t *pte = pte_offset(*dir, addr);
      page *p = pages[nr];
      if (WARN_ON_AT("mm/vmalloc.c", 151, !pte_none(*pte)))
        return -ENOMEM;
      if (WARN_ON_AT("mm/vmalloc.c", 153, !p))
        return -ENOMEM;
      pte_t entry = pfn_pte(page_to_pfn(p), prot);
      *pte = entry;
      if (entry & PTE_GLOBAL) {
        pte_t *buddy = buddy_of(pte);
        if (pte_none(*buddy))
          *buddy |= PTE_GLOBAL;
      }
    }
  }
  return nr;
}

void vunmap_page_range(unsigned long addr, unsigned long end) {
  while (addr < end) {
    pgd_t *dir = kernel_page_dir + pgd_index(addr);
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (!next || next > end)
      next = end;
    if (pgd_none(*dir)) {
      addr = next;
      continue;
    }
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t *pte = pte_offset(*dir, addr);
      pte_t old = *pte;
      WARN_ON_AT("mm/vmalloc.c", 68, !pte_none(old) && !pte_present(old));
      *pte = (*buddy_of(pte) & PTE_GLOBAL) ? PTE_GLOBAL : 0;
    }
  }
}

// Unmaps without a TLB flush and queues the range for the next purge.
void free_unmap_vmap_area(vmap_area *va) {
  __flush_cache_vunmap();
  vunmap_page_range(va->va_start, va->va_end);
  va->flags |= VM_LAZY_FREE;
  vmap_lazy_nr += (va->va_end - va->va_start) >> PAGE_SHIFT;
  llist_add(&va->purge_list, &vmap_purge_list);
  // The free path never sleeps: a running purge takes this range too.
  if (vmap_lazy_nr > LAZY_MAX_PAGES && !mutex_is_locked(&vmap_purge_lock))
    purge_vmap_area_lazy();
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end) {
  llist_node *valist = llist_del_all(&vmap_purge_list);
  if (!valist)
    return false;
  for (llist_node *n = valist; n; n = n->next) {
    vmap_area *va = container_of(n, vmap_area, purge_list);
    start = min(start, va->va_start);
    end = max(end, va->va_end);
  }
  local_flush_tlb_kernel_range(start, end);
  for (llist_node *n = valist, *next; n; n = next) {
    next = n->next;
    vmap_area *va = container_of(n, vmap_area, purge_list);
    vmap_lazy_nr -= (va->va_end - va->va_start) >> PAGE_SHIFT;
    __free_vmap_area(va);
    cond_resched();
  }
  return true;
}

void setup_vmalloc_vm(vm_struct *vm, vmap_area *va, unsigned long flags, const void *caller) {
  vm->flags = flags;
  vm->addr = reinterpret_cast<void *>(va->va_start);
  vm->size = va->va_end - va->va_start;
  vm->caller = caller;
  va->vm = vm;
  va->flags |= VM_VM_AREA;
}

vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
                              unsigned long end, gfp_t gfp_mask, const void *caller) {
  BUG_ON(in_interrupt());
  size = PAGE_ALIGN(size);
  if (unlikely(!size))
    return nullptr;
  if (flags & VM_IOREMAP) {
    unsigned shift = PAGE_SHIFT;
    while (shift < 19 && (1ul << shift) < size)
      shift++;
    align = 1ul << shift;
  }
  auto *area = static_cast<vm_struct *>(kzalloc(sizeof(vm_struct), gfp_mask & (__GFP_RECLAIM | __GFP_IO | __GFP_FS)));
  if (unlikely(!area))
    return nullptr;
  if (!(flags & VM_NO_GUARD))
    size += PAGE_SIZE;
  vmap_area *va = alloc_vmap_area(size, align, start, end, gfp_mask);
  if (IS_ERR(va)) {
    kfree(area);
    return nullptr;
  }
  setup_vmalloc_vm(area, va, flags, caller);
  return area;
}

unsigned long guardless_size(const vm_struct *area) {
  return (area->flags & VM_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

void alloc_failure(gfp_t gfp_mask, const char *fmt, unsigned long a, unsigned long b) {
  static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  if ((gfp_mask & __GFP_NOWARN) || !___ratelimit(&rs, "vmalloc"))
    return;
  char comm[16];
  char what[80];
  snprintf(what, sizeof(what), fmt, a, b);
  pr_warn("%s: %s, mode:%#x(%pGg), nodemask=(null)\n", __get_task_comm(comm, sizeof(comm), current), what,
          gfp_mask, &gfp_mask);
}

void *__vmalloc_area_node(vm_struct *area, gfp_t gfp_mask, u32 prot, int node) {
  gfp_t nested_gfp = (gfp_mask & (__GFP_RECLAIM | __GFP_IO | __GFP_FS)) | __GFP_ZERO;
  gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;
  if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
    alloc_mask |= __GFP_HIGHMEM;
  unsigned int nr_pages = guardless_size(area) >> PAGE_SHIFT;
  unsigned long array_size = nr_pages * sizeof(page *);
  page **pages;
  area->nr_pages = nr_pages;
  if (array_size > PAGE_SIZE)
    pages = static_cast<page **>(__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END,
                                                     nested_gfp | __GFP_HIGHMEM, _PAGE_KERNEL_BITS | _page_cachable_default | PTE_GLOBAL,
                                                     0, node, area->caller));
  else
    pages = static_cast<page **>(__kmalloc(array_size, nested_gfp));
  area->pages = pages;
  if (!area->pages) {
    remove_vm_area(area->addr);
    kfree(area);
    return nullptr;
  }
  for (unsigned int i = 0; i < area->nr_pages; i++) {
    page *p = alloc_page(alloc_mask);
    if (unlikely(!p)) {
      area->nr_pages = i;  // what vfree gives back
      goto fail;
    }
    area->pages[i] = p;
    if (gfp_mask & __GFP_DIRECT_RECLAIM)
      cond_resched();
  }
  if (map_vm_area(area, prot, pages))
    goto fail;
  return area->addr;
fail:
  alloc_failure(gfp_mask, "vmalloc: allocation failure, allocated %ld of %ld bytes",
                static_cast<unsigned long>(area->nr_pages) * PAGE_SIZE, guardless_size(area));
  vfree(area->addr);
  return nullptr;
}

// Detaches and frees the area at addr, and its pages when deallocate_pages.
void __vunmap(const void *addr, bool deallocate_pages) {
  if (!addr)
    return;
  if (WARN_AT("mm/vmalloc.c", 1524, (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK),
              "Trying to vfree() bad address (%p)\n", addr))
    return;
  vm_struct *area = find_vm_area(addr);
  if (unlikely(!area || area->addr != addr)) {
    WARN_AT("mm/vmalloc.c", 1530, true, "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  remove_vm_area(addr);
  if (deallocate_pages) {
    for (unsigned int i = 0; i < area->nr_pages; i++) {
      BUG_ON(!area->pages[i]);
      __free_page(area->pages[i]);
    }
    kvfree(area->pages);
  }
  kfree(area);
}

void free_work(work_struct *) {
  llist_node *t = llist_del_all(&vfree_deferred);
  for (llist_node *next; t; t = next) {
    next = t->next;
    __vunmap(t, true);
  }
}

void __vfree_deferred(const void *addr) {
  if (llist_add(static_cast<llist_node *>(const_cast<void *>(addr)), &vfree_deferred))
    schedule_work(&vfree_work);
}

}  // namespace

int __pte_alloc_kernel(pgd_t *pgd, unsigned long) {
  page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
  if (!p)
    return -ENOMEM;
  irq_save_guard guard;
  if (pgd_none(*pgd))
    *pgd = reinterpret_cast<unsigned long>(page_address(p));
  else
    __free_page(p);  // filled meanwhile
  return 0;
}

bool is_vmalloc_or_module_addr(const void *x) {
  unsigned long addr = reinterpret_cast<unsigned long>(x);
  return addr >= VMALLOC_START && addr < VMALLOC_END;
}

page *vmalloc_to_page(const void *vmalloc_addr) {
  unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
  pgd_t dir = kernel_page_dir[pgd_index(addr)];
  if (pgd_none(dir))
    return nullptr;
  if (WARN_ON_ONCE_AT("mm/vmalloc.c", 302, dir & ~PAGE_MASK))
    return nullptr;
  pte_t pte = *pte_offset(dir, addr);
  if (!pte_present(pte))
    return nullptr;
  return pfn_to_page(pte_pfn(pte));
}

unsigned long vmalloc_to_pfn(const void *addr) { return page_to_pfn(vmalloc_to_page(addr)); }

int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot, page **pages) {
  return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size) { vunmap_page_range(addr, addr + size); }

void unmap_kernel_range(unsigned long addr, unsigned long size) {
  __flush_cache_vunmap();
  vunmap_page_range(addr, addr + size);
  local_flush_tlb_kernel_range(addr, addr + size);
}

int map_vm_area(vm_struct *area, u32 prot, page **pages) {
  unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
  int err = vmap_page_range_noflush(addr, addr + guardless_size(area), prot, pages);
  __flush_cache_vmap();
  return err > 0 ? 0 : err;
}

vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end) {
  return __get_vm_area_node(size, 1, flags, start, end, GFP_KERNEL, __builtin_return_address(0));
}

vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start, unsigned long end,
                                const void *caller) {
  return __get_vm_area_node(size, 1, flags, start, end, GFP_KERNEL, caller);
}

vm_struct *get_vm_area(unsigned long size, unsigned long flags) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, GFP_KERNEL, __builtin_return_address(0));
}

vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, GFP_KERNEL, caller);
}

vm_struct *find_vm_area(const void *addr) {
  vmap_area *va = __find_vmap_area(reinterpret_cast<unsigned long>(addr));
  return va && (va->flags & VM_VM_AREA) ? va->vm : nullptr;
}

vm_struct *remove_vm_area(const void *addr) {
  vmap_area *va = __find_vmap_area(reinterpret_cast<unsigned long>(addr));
  if (!va || !(va->flags & VM_VM_AREA))
    return nullptr;
  vm_struct *vm = va->vm;
  va->vm = nullptr;
  va->flags &= ~VM_VM_AREA;
  free_unmap_vmap_area(va);
  return vm;
}

namespace {

int f_store_pte(u32 *pte, page *, unsigned long, void *data) {
  auto **next = static_cast<u32 ***>(data);
  if (next) {
    **next = pte;
    (*next)++;
  }
  return 0;
}

}  // namespace

vm_struct *alloc_vm_area(size_t size, u32 **ptes) {
  vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
  if (!area)
    return nullptr;
  // The page tables of the range exist afterwards, so that the caller can
  // fill its entries without allocating.
  if (apply_to_page_range(&init_mm, reinterpret_cast<unsigned long>(area->addr), size, f_store_pte,
                          ptes ? &ptes : nullptr)) {
    free_vm_area(area);
    return nullptr;
  }
  return area;
}

void free_vm_area(vm_struct *area) {
  vm_struct *ret = remove_vm_area(area->addr);
  BUG_ON(ret != area);
  kfree(area);
}

namespace {

// Copies between buf and the range page by page; unmapped pages read as
// zeros and take no writes.
void aligned_vread(char *buf, unsigned long addr, unsigned long count) {
  while (count) {
    unsigned long offset = addr & ~PAGE_MASK;
    unsigned long length = min(PAGE_SIZE - offset, count);
    page *p = vmalloc_to_page(reinterpret_cast<void *>(addr));
    if (p) {
      void *map = kmap_atomic(p);
      memcpy(buf, static_cast<char *>(map) + offset, length);
      kunmap_atomic(map);
    } else {
      memset(buf, 0, length);
    }
    addr += length;
    buf += length;
    count -= length;
  }
}

void aligned_vwrite(const char *buf, unsigned long addr, unsigned long count) {
  while (count) {
    unsigned long offset = addr & ~PAGE_MASK;
    unsigned long length = min(PAGE_SIZE - offset, count);
    page *p = vmalloc_to_page(reinterpret_cast<void *>(addr));
    if (p) {
      void *map = kmap_atomic(p);
      memcpy(static_cast<char *>(map) + offset, buf, length);
      kunmap_atomic(map);
    }
    addr += length;
    buf += length;
    count -= length;
  }
}

}  // namespace

namespace {

// Walks [addr, addr + count) over the areas in address order, cut at the top
// of the address space: gap(buf, n) for bytes before an area, area(buf, a, n,
// io) for bytes inside one (io for a device mapping), buf moving along with
// the address. Bytes past the last area reached are not visited. Returns the
// bytes the walk covered and, through *count, the walk's length.
template <typename Gap, typename Area>
unsigned long walk_vm_range(char *buf, char *addr, unsigned long *count, Gap gap, Area area) {
  unsigned long a = reinterpret_cast<unsigned long>(addr);
  // Nothing lies past the top of the address space.
  if (a + *count < *count)
    *count = -a;
  unsigned long left = *count;
  vmap_area *va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (!left)
      break;
    if (!(va->flags & VM_VM_AREA))
      continue;
    vm_struct *vm = va->vm;
    unsigned long vaddr = reinterpret_cast<unsigned long>(vm->addr);
    unsigned long vend = vaddr + guardless_size(vm);
    if (a >= vend)
      continue;
    unsigned long g = a < vaddr ? min(vaddr - a, left) : 0;
    gap(buf, g);
    buf += g;
    a += g;
    left -= g;
    if (!left)
      break;
    unsigned long n = min(vend - a, left);
    area(buf, a, n, (vm->flags & VM_IOREMAP) != 0);
    buf += n;
    a += n;
    left -= n;
  }
  return *count - left;
}

}  // namespace

long vread(char *buf, char *addr, unsigned long count) {
  // Gaps read as zeros; device memory is not read (it may have side
  // effects) and reads as zeros too.
  unsigned long done = walk_vm_range(
      buf, addr, &count, [](char *b, unsigned long n) { memset(b, 0, n); },
      [](char *b, unsigned long a, unsigned long n, bool io) {
        if (io)
          memset(b, 0, n);
        else
          aligned_vread(b, a, n);
      });
  if (!done)
    return 0;
  memset(buf + done, 0, count - done);
  return static_cast<long>(count);
}

long vwrite(char *buf, char *addr, unsigned long count) {
  // The buffer's bytes for gaps and device memory are skipped.
  bool written = false;
  walk_vm_range(
      buf, addr, &count, [](char *, unsigned long) {},
      [&written](char *b, unsigned long a, unsigned long n, bool io) {
        if (!io) {
          aligned_vwrite(b, a, n);
          written = true;
        }
      });
  return written ? static_cast<long>(count) : 0;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, u32 prot, unsigned long vm_flags, int node, const void *caller) {
  unsigned long real_size = size;
  size = PAGE_ALIGN(size);
  vm_struct *area = nullptr;
  if (size && (size >> PAGE_SHIFT) <= totalram_pages)
    area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end, gfp_mask, caller);
  if (!area) {
    alloc_failure(gfp_mask, "vmalloc: allocation failure: %lu bytes", real_size, 0);
    return nullptr;
  }
  void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
  if (!addr)
    return nullptr;
  // The area is filled: readers of the area list may look at it now.
  barrier();
  area->flags &= ~VM_UNINITIALIZED;
  return addr;
}

namespace {

u32 kernel_prot() { return _PAGE_KERNEL_BITS | _page_cachable_default | PTE_GLOBAL; }

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, u32 prot, int node,
                     const void *caller) {
  return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node, caller);
}

void *user_vmalloc(unsigned long size, gfp_t gfp, unsigned long align, const void *caller) {
  void *ret = __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp | __GFP_ZERO, kernel_prot(),
                                   VM_USERMAP, NUMA_NO_NODE, caller);
  return ret;
}

}  // namespace

void *__vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot) {
  return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller) {
  return __vmalloc_node(size, 1, flags, kernel_prot(), node, caller);
}

void *vmalloc(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL, kernel_prot(), NUMA_NO_NODE, __builtin_return_address(0));
}

void *vzalloc(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, kernel_prot(), NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node) {
  return __vmalloc_node(size, 1, GFP_KERNEL, kernel_prot(), node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, kernel_prot(), node, __builtin_return_address(0));
}

void *vmalloc_exec(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL, kernel_prot(), NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_user(unsigned long size) { return user_vmalloc(size, GFP_KERNEL, 256 * 1024, __builtin_return_address(0)); }

void *vmalloc_32(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL | GFP_DMA32, kernel_prot(), NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size) {
  return user_vmalloc(size, GFP_KERNEL | GFP_DMA32, 1, __builtin_return_address(0));
}

void vfree(const void *addr) {
  BUG_ON(in_nmi());
  if (!addr)
    return;
  if (unlikely(in_interrupt()))
    __vfree_deferred(addr);
  else
    __vunmap(addr, true);
}

void vfree_atomic(const void *addr) {
  BUG_ON(in_nmi());
  if (addr)
    __vfree_deferred(addr);
}

void vunmap(const void *addr) {
  BUG_ON(in_interrupt());
  __vunmap(addr, false);
}

void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot) {
  if (count > totalram_pages)
    return nullptr;
  vm_struct *area = get_vm_area_caller(static_cast<unsigned long>(count) << PAGE_SHIFT, flags,
                                       __builtin_return_address(0));
  if (!area)
    return nullptr;
  if (map_vm_area(area, prot, pages)) {
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

// Small temporary mappings are bump-allocated inside 4 MiB blocks of 1024
// pages, found by block number in a radix tree; a block is released once every
// page it handed out came back.
namespace {

constexpr unsigned long VMAP_BBMAP_BITS = 1024;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr unsigned int VMAP_MAX_ALLOC = 32;

struct vmap_block {
  vmap_area *va;
  unsigned long free, dirty;  // pages not yet handed out; handed out and given back
  unsigned long dirty_min, dirty_max;  // page range given back, for the TLB flush
  list_head free_list;  // on the block queue while pages are left
  rcu_head rcu;
  list_head purge;
};

// The one processor's queue of blocks with free pages.
LIST_HEAD(vmap_block_queue);
RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

unsigned long addr_to_vb_idx(unsigned long addr) { return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE; }

void *new_vmap_block(unsigned int order, gfp_t gfp_mask) {
  gfp_t nested = gfp_mask & (__GFP_RECLAIM | __GFP_IO | __GFP_FS);
  auto *vb = static_cast<vmap_block *>(kmalloc(sizeof(vmap_block), nested));
  if (unlikely(!vb))
    return ERR_PTR(-ENOMEM);
  vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, gfp_mask);
  if (IS_ERR(va)) {
    kfree(vb);
    return va;
  }
  int err = radix_tree_preload(nested);
  if (unlikely(err)) {
    kfree(vb);
    __free_vmap_area(va);
    return ERR_PTR(err);
  }
  vb->va = va;
  vb->free = VMAP_BBMAP_BITS - (1ul << order);
  vb->dirty = 0;
  vb->dirty_min = VMAP_BBMAP_BITS;
  vb->dirty_max = 0;
  INIT_LIST_HEAD(&vb->free_list);
  err = radix_tree_insert(&vmap_block_tree, static_cast<u32>(addr_to_vb_idx(va->va_start)), vb);
  radix_tree_preload_end();
  BUG_ON(err);
  list_add_tail(&vb->free_list, &vmap_block_queue);
  return reinterpret_cast<void *>(va->va_start);
}

void free_vmap_block(vmap_block *vb) {
  void *tmp = radix_tree_delete(&vmap_block_tree, static_cast<u32>(addr_to_vb_idx(vb->va->va_start)));
  BUG_ON(tmp != vb);
  free_unmap_vmap_area(vb->va);
  kfree_rcu(vb, rcu);
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask) {
  unsigned int order = static_cast<unsigned int>(get_order(size));
  vmap_block *vb;
  list_for_each_entry(vb, &vmap_block_queue, free_list) {
    if (vb->free < (1ul << order))
      continue;
    unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
    vb->free -= 1ul << order;
    if (vb->free == 0)
      list_del_init(&vb->free_list);
    return reinterpret_cast<void *>(vb->va->va_start + (pages_off << PAGE_SHIFT));
  }
  return new_vmap_block(order, gfp_mask);
}

void vb_free(unsigned long addr, unsigned long size) {
  unsigned int order = static_cast<unsigned int>(get_order(size));
  unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
  auto *vb = static_cast<vmap_block *>(radix_tree_lookup(&vmap_block_tree, static_cast<u32>(addr_to_vb_idx(addr))));
  BUG_ON(!vb);
  // No TLB flush here: the pages of a block are not handed out again before
  // the block itself is freed, lazily, with the flush that comes with it.
  __flush_cache_vunmap();
  vunmap_page_range(addr, addr + size);
  vb->dirty_min = min(vb->dirty_min, offset);
  vb->dirty_max = max(vb->dirty_max, offset + (1ul << order));
  vb->dirty += 1ul << order;
  if (vb->dirty == VMAP_BBMAP_BITS) {
    BUG_ON(vb->free);
    free_vmap_block(vb);
  }
}

// Blocks whose every page is either unused or given back are released whole,
// so their address space and stale TLB entries go with the next purge.
void purge_fragmented_blocks() {
  LIST_HEAD(purge);
  vmap_block *vb, *n;
  list_for_each_entry_safe(vb, n, &vmap_block_queue, free_list) {
    if (vb->free + vb->dirty != VMAP_BBMAP_BITS || vb->dirty == VMAP_BBMAP_BITS)
      continue;
    vb->free = 0;
    vb->dirty = VMAP_BBMAP_BITS;
    vb->dirty_min = 0;
    vb->dirty_max = VMAP_BBMAP_BITS;
    list_del_init(&vb->free_list);
    list_add_tail(&vb->purge, &purge);
  }
  list_for_each_entry_safe(vb, n, &purge, purge) {
    list_del(&vb->purge);
    free_vmap_block(vb);
  }
}

}  // namespace

void *vm_map_ram(page **pages, unsigned int count, int, u32 prot) {
  if (WARN_ON_AT("mm/vmalloc.c", 992, !count))
    return nullptr;
  unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
  void *mem;
  if (likely(count <= VMAP_MAX_ALLOC)) {
    mem = vb_alloc(size, GFP_KERNEL);
    if (IS_ERR(mem))
      return nullptr;
  } else {
    vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL);
    if (IS_ERR(va))
      return nullptr;
    mem = reinterpret_cast<void *>(va->va_start);
  }
  unsigned long addr = reinterpret_cast<unsigned long>(mem);
  if (vmap_page_range_noflush(addr, addr + size, prot, pages) < 0) {
    vm_unmap_ram(mem, count);
    return nullptr;
  }
  __flush_cache_vmap();
  return mem;
}

void vm_unmap_ram(const void *mem, unsigned int count) {
  unsigned long addr = reinterpret_cast<unsigned long>(mem);
  unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
  BUG_ON(!addr || addr < VMALLOC_START || addr > VMALLOC_END || (addr & ~PAGE_MASK));
  if (likely(count <= VMAP_MAX_ALLOC)) {
    vb_free(addr, size);
    return;
  }
  vmap_area *va = __find_vmap_area(addr);
  BUG_ON(!va);
  free_unmap_vmap_area(va);
}

void vm_unmap_aliases() {
  if (!vmap_initialized)
    return;
  // The span of every block's given-back pages, whose TLB entries may be stale.
  unsigned long start = ~0ul, end = 0;
  bool flush = false;
  void *found[16];
  for (u32 next = 0;;) {
    unsigned int n = radix_tree_gang_lookup(&vmap_block_tree, found, next, ARRAY_SIZE(found));
    for (unsigned int i = 0; i < n; i++) {
      auto *vb = static_cast<vmap_block *>(found[i]);
      if (vb->dirty) {
        start = min(start, vb->va->va_start + (vb->dirty_min << PAGE_SHIFT));
        end = max(end, vb->va->va_start + (vb->dirty_max << PAGE_SHIFT));
        flush = true;
      }
      next = static_cast<u32>(addr_to_vb_idx(vb->va->va_start)) + 1;
    }
    if (n < ARRAY_SIZE(found))
      break;
  }
  mutex_guard guard(&vmap_purge_lock);
  purge_fragmented_blocks();
  if (!__purge_vmap_area_lazy(start, end) && flush)
    local_flush_tlb_kernel_range(start, end);
}

void set_iounmap_nonlazy() { vmap_lazy_nr = LAZY_MAX_PAGES + 1; }

int register_vmap_purge_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&vmap_notify_list, nb); }

int unregister_vmap_purge_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
                                unsigned long size) {
  if (pgoff > (~0ul >> PAGE_SHIFT))
    return -EINVAL;  // pgoff in bytes overflows
  unsigned long off = pgoff << PAGE_SHIFT;
  size = PAGE_ALIGN(size);
  if ((uaddr & ~PAGE_MASK) || (reinterpret_cast<unsigned long>(kaddr) & ~PAGE_MASK))
    return -EINVAL;
  vm_struct *area = find_vm_area(kaddr);
  if (!area || !(area->flags & VM_USERMAP))
    return -EINVAL;
  // Compared without the sum wrapping round.
  unsigned long avail = guardless_size(area);
  if (off > avail || size > avail - off)
    return -EINVAL;
  char *k = static_cast<char *>(kaddr) + off;
  for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
    int ret = vm_insert_page(vma, uaddr + done, vmalloc_to_page(k + done));
    if (ret)
      return ret;
  }
  vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff) {
  return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}

void vm_area_add_early(vm_struct *vm) {
  BUG_ON(vmap_initialized);
  vm_struct **p = &vmlist;
  for (vm_struct *tmp; (tmp = *p) != nullptr; p = &tmp->next) {
    char *a = static_cast<char *>(vm->addr), *t = static_cast<char *>(tmp->addr);
    if (t >= a) {
      BUG_ON(t < a + vm->size);
      break;
    }
    BUG_ON(t + tmp->size > a);
  }
  vm->next = *p;
  *p = vm;
}

void vm_area_register_early(vm_struct *vm, size_t align) {
  static unsigned long vm_init_off;
  unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
  vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
  vm->addr = reinterpret_cast<void *>(addr);
  vm_area_add_early(vm);
}

void vmalloc_init() {
  INIT_WORK(&vfree_work, free_work);
  for (vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
    auto *va = static_cast<vmap_area *>(kzalloc(sizeof(vmap_area), GFP_NOWAIT));
    BUG_ON(!va);
    va->flags = VM_VM_AREA;
    va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
    va->va_end = va->va_start + tmp->size;
    va->vm = tmp;
    __insert_vmap_area(va);
  }
  vmap_area_pcpu_hole = VMALLOC_END;
  vmap_initialized = true;
}

// /proc/vmallocinfo: one line per area handed to a caller, in address order.
// Ranges without an area (lazily freed ones, temporary-mapping blocks) are
// not listed. The list does not change between start and stop: nothing there
// sleeps, and frees from interrupts are deferred.
namespace {

void *vmallocinfo_start(seq_file *, loff_t *pos) {
  loff_t n = *pos;
  vmap_area *va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (!n--)
      return va;
  }
  return nullptr;
}

void *vmallocinfo_next(seq_file *, void *v, loff_t *pos) {
  auto *va = static_cast<vmap_area *>(v);
  ++*pos;
  return list_is_last(&va->list, &vmap_area_list) ? nullptr : list_next_entry(va, list);
}

void vmallocinfo_stop(seq_file *, void *) {}

int vmallocinfo_show(seq_file *m, void *p) {
  auto *va = static_cast<vmap_area *>(p);
  if (!(va->flags & VM_VM_AREA))
    return 0;
  const vm_struct *v = va->vm;
  unsigned long start = reinterpret_cast<unsigned long>(v->addr);
  seq_printf(m, "0x%08lx-0x%08lx %7lu %pS pages=%u", start, start + v->size, v->size, v->caller, v->nr_pages);
  if (v->flags & VM_IOREMAP)
    seq_printf(m, " phys=%pa", &v->phys_addr);
  if (v->flags & VM_IOREMAP)
    seq_puts(m, " ioremap");
  if (v->flags & VM_ALLOC)
    seq_puts(m, " vmalloc");
  if (v->flags & VM_MAP)
    seq_puts(m, " vmap");
  if (v->flags & VM_USERMAP)
    seq_puts(m, " user");
  // The page array itself came from vmalloc.
  if (v->pages && is_vmalloc_addr(v->pages))
    seq_puts(m, " vpages");
  seq_putc(m, '\n');
  return 0;
}

const seq_operations vmalloc_op = {
    .start = vmallocinfo_start,
    .stop = vmallocinfo_stop,
    .next = vmallocinfo_next,
    .show = vmallocinfo_show,
};

int vmalloc_open(inode *, file *file) { return seq_open(file, &vmalloc_op); }

const file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmalloc_open,
    .release = seq_release,
};

// Readable by its owner (root) only: the file shows kernel addresses.
__init int proc_vmalloc_init() {
  proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
  return 0;
}
device_initcall(proc_vmalloc_init);

}  // namespace

}  // namespace zavik
