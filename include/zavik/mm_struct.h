// The address-space and mapping records: mm_struct (one per address space,
// its areas in an address-ordered list and a tree augmented with free-gap
// sizes, its page directory and counters) and vm_area_struct (one per
// mapped range), the area flags and the operation table of an area's
// backing. The processor's memory management reads the page directory, the
// address-space number, the loaded mark and the mapping rights.
#pragma once

#include <zavik/atomic.h>
#include <zavik/list.h>
#include <zavik/rbtree.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct vm_area_struct;
struct vm_fault;
struct anon_vma;
struct file;
struct page;
struct user_namespace;
struct binfmt;
struct core_state;

// The processor context of an address space.
struct mm_context_t {
  u64 asid;  // 0: none yet; else the asid_cache value when it was handed out
  unsigned long vdso;  // user address of the vdso image, 0 before exec maps one
};

// Indexes of mm_struct.rss_stat.
enum : int { MM_FILEPAGES = 0, MM_ANONPAGES = 1, MM_SWAPENTS = 2, MM_SHMEMPAGES = 3, NR_MM_COUNTERS = 4 };

// Address-space flag bits (mm_struct.flags).
inline constexpr unsigned MMF_OOM_SKIP = 21;
inline constexpr unsigned MMF_UNSTABLE = 22;
inline constexpr unsigned MMF_OOM_VICTIM = 25;
inline constexpr unsigned MMF_OOM_REAP_QUEUED = 26;  // queued for the OOM reaper once
inline constexpr unsigned MMF_MULTIPROCESS = 27;     // shared by several processes
inline constexpr unsigned long MMF_INIT_MASK = 0x10007ff;  // inherited by a new space

inline constexpr unsigned AT_VECTOR_SIZE = 44;

struct mm_struct {
  vm_area_struct *mmap;  // mappings in address order
  rb_root mm_rb;         // the same mappings by address, augmented with free gaps
  u64 vmacache_seqnum;   // bumped whenever a mapping leaves the tree
  unsigned long (*get_unmapped_area)(void *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
  unsigned long mmap_base;
  unsigned long mmap_legacy_base;
  unsigned long task_size;
  unsigned long highest_vm_end;  // end of the last mapping, 0 for none
  unsigned long *pgd;            // the page directory (kernel address)
  atomic_t mm_users;             // tasks and temporary users
  atomic_t mm_count;             // references to the record; all users hold one
  atomic_t nr_ptes;              // page-table pages
  int map_count;
  rw_semaphore mmap_sem;
  list_head mmlist;  // on the list of spaces that may hold swap entries
  unsigned long hiwater_rss, hiwater_vm;
  unsigned long total_vm;  // pages mapped
  unsigned long locked_vm, pinned_vm, data_vm, exec_vm, stack_vm;
  unsigned long def_flags;  // flags added to every new area
  unsigned long start_code, end_code, start_data, end_data;
  unsigned long start_brk, brk, start_stack;
  unsigned long arg_start, arg_end, env_start, env_end;
  unsigned long saved_auxv[AT_VECTOR_SIZE];
  atomic_t rss_stat[NR_MM_COUNTERS];
  ::zavik::binfmt *binfmt;
  unsigned long cpu_vm_mask;  // bit 0: loaded on the processor
  mm_context_t context;
  unsigned long flags;  // MMF_* and the dump settings
  atomic_t membarrier_state;
  ::zavik::core_state *core_state;
  user_namespace *user_ns;
  file *exe_file;
  atomic_t tlb_flush_pending;  // TLB gathers in progress
  work_struct async_put_work;
};

// Area flags (vm_flags).
inline constexpr unsigned long VM_NONE = 0x0;
inline constexpr unsigned long VM_READ = 0x1;
inline constexpr unsigned long VM_WRITE = 0x2;
inline constexpr unsigned long VM_EXEC = 0x4;
inline constexpr unsigned long VM_SHARED = 0x8;
inline constexpr unsigned long VM_MAYREAD = 0x10;
inline constexpr unsigned long VM_MAYWRITE = 0x20;
inline constexpr unsigned long VM_MAYEXEC = 0x40;
inline constexpr unsigned long VM_MAYSHARE = 0x80;
inline constexpr unsigned long VM_GROWSDOWN = 0x100;
inline constexpr unsigned long VM_UFFD_MISSING = 0x200;
inline constexpr unsigned long VM_PFNMAP = 0x400;  // raw frames without page descriptors
inline constexpr unsigned long VM_DENYWRITE = 0x800;
inline constexpr unsigned long VM_UFFD_WP = 0x1000;
inline constexpr unsigned long VM_LOCKED = 0x2000;
inline constexpr unsigned long VM_IO = 0x4000;
inline constexpr unsigned long VM_SEQ_READ = 0x8000;
inline constexpr unsigned long VM_RAND_READ = 0x10000;
inline constexpr unsigned long VM_DONTCOPY = 0x20000;
inline constexpr unsigned long VM_DONTEXPAND = 0x40000;  // mremap may not grow it
inline constexpr unsigned long VM_LOCKONFAULT = 0x80000;
inline constexpr unsigned long VM_ACCOUNT = 0x100000;  // charged to the commit count
inline constexpr unsigned long VM_NORESERVE = 0x200000;
inline constexpr unsigned long VM_HUGETLB = 0x400000;
inline constexpr unsigned long VM_ARCH_1 = 0x1000000;
inline constexpr unsigned long VM_WIPEONFORK = 0x2000000;
inline constexpr unsigned long VM_DONTDUMP = 0x4000000;  // left out of core dumps
inline constexpr unsigned long VM_MIXEDMAP = 0x10000000;
inline constexpr unsigned long VM_HUGEPAGE = 0x20000000;
inline constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
inline constexpr unsigned long VM_MERGEABLE = 0x80000000;
// Areas that are never merged, grown by mremap or locked.
inline constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
inline constexpr unsigned long VM_LOCKED_CLEAR_MASK = ~(VM_LOCKED | VM_LOCKONFAULT);
static_assert(VM_SPECIAL == 0x10044400 && static_cast<u32>(VM_LOCKED_CLEAR_MASK) == 0xFFF7DFFF);

// The operations of an area's backing; an absent slot is NULL.
struct vm_operations_struct {
  void (*open)(vm_area_struct *vma) = nullptr;
  void (*close)(vm_area_struct *vma) = nullptr;  // an area whose backing has close never merges
  int (*split)(vm_area_struct *vma, unsigned long addr) = nullptr;
  int (*mremap)(vm_area_struct *vma) = nullptr;
  unsigned int (*fault)(vm_fault *vmf) = nullptr;
  unsigned int (*huge_fault)(vm_fault *vmf, int size) = nullptr;
  void (*map_pages)(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff) = nullptr;
  unsigned int (*page_mkwrite)(vm_fault *vmf) = nullptr;
  unsigned int (*pfn_mkwrite)(vm_fault *vmf) = nullptr;
  int (*access)(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) = nullptr;
  const char *(*name)(vm_area_struct *vma) = nullptr;
  page *(*find_special_page)(vm_area_struct *vma, unsigned long addr) = nullptr;
};

struct vm_area_struct {
  unsigned long vm_start, vm_end;  // [start, end), page aligned
  vm_area_struct *vm_next, *vm_prev;
  rb_node vm_rb;
  unsigned long rb_subtree_gap;  // largest free gap in front of any area of this subtree
  mm_struct *vm_mm;
  u32 vm_page_prot;
  unsigned long vm_flags;
  struct {
    rb_node rb;
    unsigned long rb_subtree_last;
  } shared;                       // link in the file's i_mmap tree
  list_head anon_vma_chain;       // anon_vma_chain records, newest first
  ::zavik::anon_vma *anon_vma;    // NULL until first needed
  const vm_operations_struct *vm_ops;  // NULL for anonymous memory
  unsigned long vm_pgoff;  // offset of vm_start in the backing, in pages
  file *vm_file;
  void *vm_private_data;
  atomic_t swap_readahead_info;
};

inline bool vma_is_anonymous(const vm_area_struct *vma) { return !vma->vm_ops; }
inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> 12; }

}  // namespace zavik
