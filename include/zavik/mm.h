// Memory-management services used outside mm/: the processor's memory
// set-up, user address spaces (areas, free-range search, mmap, munmap, brk,
// stack growth, special mappings, teardown), page faults and the page-table
// services drivers use.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/mm_struct.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct address_space;
struct page;
struct file;

// The processor's memory set-up: the zones from the boot-memory layout
// (setup_arch), and the hand-over of boot memory with the "Memory:" line
// (start_kernel).
void paging_init();
void mem_init();
// The memory summary of allocation failures, the OOM killer and SysRq m:
// the free areas (filter and nodemask as show_free_areas takes them), then
// the RAM and reserved frame counts.
void show_mem(unsigned int filter, const unsigned long *nodemask);

// Copies up to buflen bytes of the task's command line (arguments separated
// by zero bytes) from its address space; returns the count copied.
int get_cmdline(task_struct *task, char *buffer, int buflen);

inline constexpr unsigned long TASK_SIZE = 0x80000000ul;

// ---- Settings ---------------------------------------------------------------

extern int sysctl_max_map_count;       // most areas per space (65530)
extern unsigned long mmap_min_addr;    // lowest address of a hint or a stack
extern unsigned long stack_guard_gap;  // kept free below a stack (bytes)
extern unsigned long fault_around_bytes;
extern bool ignore_rlimit_data;
extern int randomize_va_space;

// The "fault_around_bytes" store: -EINVAL above 1024 pages; otherwise the
// value rounded down to a power of two, at least one page.
[[nodiscard]] int fault_around_bytes_set(unsigned long val);

// ---- Areas ------------------------------------------------------------------

// Free-range request (flags bit 0: top-down). The result a satisfies
// low_limit <= a, a + length <= high_limit, (a - align_offset) & align_mask == 0.
inline constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
struct vm_unmapped_area_info {
  unsigned long flags;
  unsigned long length;
  unsigned long low_limit;
  unsigned long high_limit;
  unsigned long align_mask;
  unsigned long align_offset;
};
// An address, or -ENOMEM as an unsigned value.
unsigned long unmapped_area(vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(vm_unmapped_area_info *info);
unsigned long vm_unmapped_area(vm_unmapped_area_info *info);

// The start of an area less the guard gap below a stack; its end.
unsigned long vm_start_gap(const vm_area_struct *vma);
inline unsigned long vm_end_gap(const vm_area_struct *vma) { return vma->vm_end; }

// True when the user stack pointer the current task entered the kernel with
// lies within the area (its end included).
bool vma_is_stack_for_current(const vm_area_struct *vma);

// All of these need mmap_sem: for reading for the lookups, for writing for
// every change.
// The first area ending above addr, or NULL.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// As find_vma, and the area before the result (the last area when NULL).
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
// The area containing addr, or NULL.
inline vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end) {
  vm_area_struct *vma = find_vma(mm, start);
  return vma && end > vma->vm_start ? vma : nullptr;
}

// The per-thread lookup cache.
vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, vm_area_struct *vma);
void vmacache_flush(task_struct *tsk);

// A new zero-filled area record (NULL when memory is short); copies; frees.
[[nodiscard]] vm_area_struct *vm_area_alloc(mm_struct *mm);
[[nodiscard]] vm_area_struct *vm_area_dup(vm_area_struct *orig);
void vm_area_free(vm_area_struct *vma);
// Start-up: the cache of area records.
void vma_cache_init();

void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent);
// Places a list-linked area in the tree at link under parent, keeping the
// gaps and highest_vm_end right.
void __vma_link_rb(mm_struct *mm, vm_area_struct *vma, rb_node **rb_link, rb_node *rb_parent);
// Links a prepared area: 0, or -ENOMEM on overlap or a refused charge.
[[nodiscard]] int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
// Merges [addr, end) with its neighbours; the area now covering it, or NULL.
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma *anon, file *file, unsigned long pgoff);
int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct *insert, vm_area_struct *expand);
inline int vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                      vm_area_struct *insert) {
  return __vma_adjust(vma, start, end, pgoff, insert, nullptr);
}
// Splits at addr; new_below: the new area is the lower part.
[[nodiscard]] int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
// As __split_vma, refused with -ENOMEM at max_map_count areas.
[[nodiscard]] int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks);
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma);
// Removes an area from its file's tree.
void unlink_file_vma(vm_area_struct *vma);
// Closes and frees an area; returns its successor.
vm_area_struct *remove_vma(vm_area_struct *vma);

u32 vm_get_page_prot(unsigned long vm_flags);
u32 vm_pgprot_modify(u32 oldprot, unsigned long vm_flags);
int vma_wants_writenotify(vm_area_struct *vma, u32 vm_page_prot);
void vma_set_page_prot(vm_area_struct *vma);

// ---- Mapping, unmapping, heap and stack ---------------------------------------

// The processor's layout of a new program's space: a random page-aligned
// offset of the mapping base, the base and search direction of the space
// (exec), and the randomised start of the heap.
unsigned long arch_mmap_rnd();
void arch_pick_mmap_layout(mm_struct *mm);
unsigned long arch_randomize_brk(mm_struct *mm);

unsigned long do_mmap(file *file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long *populate);
unsigned long get_unmapped_area(file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long mmap_region(file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
// 0 or a negative error; mmap_sem held for writing.
int do_munmap(mm_struct *mm, unsigned long start, size_t len);
// The same, taking mmap_sem itself.
int vm_munmap(unsigned long start, size_t len);
// The ELF loader's heap and segment mappings.
[[nodiscard]] int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
// Takes every reverse-map lock of the space (mmap_sem held for writing);
// 0, or -EINTR when a signal arrived (nothing is then held).
[[nodiscard]] int mm_take_all_locks(mm_struct *mm);
void mm_drop_all_locks(mm_struct *mm);
[[nodiscard]] inline int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }
// vm_mmap_pgoff takes mmap_sem and populates what do_mmap asks for.
unsigned long vm_mmap_pgoff(file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(file *file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
                      unsigned long offset);

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
ZAVIK_ASM_LINKAGE long sys_munmap(unsigned long addr, size_t len);
ZAVIK_ASM_LINKAGE long sys_brk(unsigned long brk);

// Changing mapped ranges (mmap_sem held for writing by the fixups).
ZAVIK_ASM_LINKAGE long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
ZAVIK_ASM_LINKAGE long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                  unsigned long flags, unsigned long new_addr);
ZAVIK_ASM_LINKAGE long sys_msync(unsigned long start, size_t len, int flags);
ZAVIK_ASM_LINKAGE long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                            unsigned long pgoff, unsigned long flags);
// Advice on a range of memory, and on a byte range of an open file (64-bit
// values in aligned register pairs, high word first).
ZAVIK_ASM_LINKAGE long sys_madvise(unsigned long start, size_t len_in, int behavior);
ZAVIK_ASM_LINKAGE long sys_fadvise64_64(int fd, unsigned long, unsigned long offset_high, unsigned long offset_low,
                                        unsigned long len_high, unsigned long len_low, int advice);
// Locking memory, and which pages of a range are resident.
ZAVIK_ASM_LINKAGE long sys_mlock(unsigned long start, size_t len);
ZAVIK_ASM_LINKAGE long sys_mlock2(unsigned long start, size_t len, int flags);
ZAVIK_ASM_LINKAGE long sys_munlock(unsigned long start, size_t len);
ZAVIK_ASM_LINKAGE long sys_mlockall(int flags);
ZAVIK_ASM_LINKAGE long sys_munlockall();
ZAVIK_ASM_LINKAGE long sys_mincore(unsigned long start, size_t len, unsigned char __user *vec);
// Gives [start, end) of the area the new flags: 0 or -ENOMEM/-EAGAIN; *pprev
// becomes the area now covering the range.
int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags);
// Rewrites the present entries of [start, end) with newprot (dirty pages
// writable with dirty_accountable); the number of entries changed.
unsigned long change_protection(vm_area_struct *vma, unsigned long start, unsigned long end, u32 newprot,
                                int dirty_accountable, int prot_numa);
unsigned long change_protection_range(vm_area_struct *vma, unsigned long start, unsigned long end, u32 newprot,
                                      int dirty_accountable);
// Moves the entries of [old_addr, old_addr + len) to new_addr; the bytes covered.
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);

// Grows a stack area down to address: 0 or -EPERM/-ENOMEM.
int expand_stack(vm_area_struct *vma, unsigned long address);
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr);

bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages);
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages);

// Kernel-installed mappings (the vdso): a descriptor with a NULL-ended page array.
struct vm_special_mapping {
  const char *name;
  page **pages;
  unsigned int (*fault)(const vm_special_mapping *sm, vm_area_struct *vma, vm_fault *vmf);
  int (*mremap)(const vm_special_mapping *sm, vm_area_struct *new_vma);
};
// The area, or an error pointer.
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long flags, const vm_special_mapping *spec);
int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags,
                            page **pages);
bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm);

// Tears down every mapping of a space whose last user went.
void exit_mmap(mm_struct *mm);
void unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
                  unsigned long end);

// ---- Page faults --------------------------------------------------------------

inline constexpr unsigned FAULT_FLAG_WRITE = 0x01;
inline constexpr unsigned FAULT_FLAG_MKWRITE = 0x02;
inline constexpr unsigned FAULT_FLAG_ALLOW_RETRY = 0x04;
inline constexpr unsigned FAULT_FLAG_RETRY_NOWAIT = 0x08;
inline constexpr unsigned FAULT_FLAG_KILLABLE = 0x10;
inline constexpr unsigned FAULT_FLAG_TRIED = 0x20;
inline constexpr unsigned FAULT_FLAG_USER = 0x40;
inline constexpr unsigned FAULT_FLAG_REMOTE = 0x80;

inline constexpr unsigned VM_FAULT_OOM = 0x0001;
inline constexpr unsigned VM_FAULT_SIGBUS = 0x0002;
inline constexpr unsigned VM_FAULT_MAJOR = 0x0004;
inline constexpr unsigned VM_FAULT_WRITE = 0x0008;
inline constexpr unsigned VM_FAULT_HWPOISON = 0x0010;
inline constexpr unsigned VM_FAULT_HWPOISON_LARGE = 0x0020;
inline constexpr unsigned VM_FAULT_SIGSEGV = 0x0040;
inline constexpr unsigned VM_FAULT_NOPAGE = 0x0100;
inline constexpr unsigned VM_FAULT_LOCKED = 0x0200;
inline constexpr unsigned VM_FAULT_RETRY = 0x0400;
inline constexpr unsigned VM_FAULT_FALLBACK = 0x0800;
inline constexpr unsigned VM_FAULT_DONE_COW = 0x1000;
inline constexpr unsigned VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
                                           VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);

// One fault, handed to the backing's operations.
struct vm_fault {
  vm_area_struct *vma;
  unsigned int flags;       // FAULT_FLAG_*
  gfp_t gfp_mask;           // for pages of this fault
  unsigned long pgoff;      // offset of address in the backing, in pages
  unsigned long address;    // faulting address rounded down to a page
  unsigned long *pmd;       // the address's directory entry
  unsigned long *pud;       // the same entry (two levels)
  u32 orig_pte;             // the entry as read before the decision
  ::zavik::page *cow_page;  // private copy of a copy-on-write file fault
  ::zavik::page *page;      // the page the backing's fault returned
  u32 *pte;                 // the entry being filled; NULL before its table exists
  void *ptl;                // no page-table lock on one processor
  ::zavik::page *prealloc_pte;  // a table page allocated before any page lock
};

// Resolves one fault; mmap_sem held for reading (released when the result
// has VM_FAULT_RETRY).
unsigned int handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags);
unsigned int finish_fault(vm_fault *vmf);
unsigned int alloc_set_pte(vm_fault *vmf, page *page);
void print_vma_addr(const char *prefix, unsigned long ip);

extern unsigned long zero_pfn;
bool is_zero_pfn(unsigned long pfn);

// ---- Access to user pages of any space -------------------------------------------

inline constexpr unsigned FOLL_WRITE = 0x1;        // the pages will be written
inline constexpr unsigned FOLL_TOUCH = 0x2;        // mark them accessed (and dirty for writes)
inline constexpr unsigned FOLL_GET = 0x4;          // take a reference for the caller
inline constexpr unsigned FOLL_DUMP = 0x8;         // core dump: -EFAULT for holes and zero pages
inline constexpr unsigned FOLL_FORCE = 0x10;       // override missing rights where the may-rights allow
inline constexpr unsigned FOLL_NOWAIT = 0x20;      // do not wait for I/O
inline constexpr unsigned FOLL_POPULATE = 0x40;    // fault pages in even when only locking
inline constexpr unsigned FOLL_SPLIT = 0x80;       // no effect (no huge pages)
inline constexpr unsigned FOLL_HWPOISON = 0x100;   // -EHWPOISON for poisoned pages
inline constexpr unsigned FOLL_NUMA = 0x200;       // no effect (one node)
inline constexpr unsigned FOLL_MIGRATION = 0x400;  // wait for migration entries
inline constexpr unsigned FOLL_TRIED = 0x800;      // the fault is a second attempt
inline constexpr unsigned FOLL_MLOCK = 0x1000;     // lock found pages of a locked area
inline constexpr unsigned FOLL_REMOTE = 0x2000;    // not the current task's space
inline constexpr unsigned FOLL_COW = 0x4000;       // a forced write broke copy-on-write (internal)
inline constexpr unsigned FOLL_ANON = 0x8000;      // anonymous areas only

// The page mapped at address (with a reference under FOLL_GET), NULL when a
// fault is needed, or an error pointer: -EFAULT, -EEXIST for a raw frame
// without a descriptor, -ENOMEM for a page whose count is not positive.
// *page_mask is always 0. mmap_sem held.
page *follow_page_mask(vm_area_struct *vma, unsigned long address, unsigned int foll_flags, unsigned int *page_mask);
inline page *follow_page(vm_area_struct *vma, unsigned long address, unsigned int foll_flags) {
  unsigned int page_mask;
  return follow_page_mask(vma, address, foll_flags, &page_mask);
}
// The pinning loop: the pages (and areas) from start, faulting them in as
// needed; the count done, or an error when nothing was. nonblocking, when
// given, allows the fault to drop mmap_sem, and is set to 0 when it did.
long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *nonblocking);
// The current space, mmap_sem held for reading.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas);
// The same; may drop mmap_sem, and then *locked is 0 on return.
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked);
// Takes and releases mmap_sem itself.
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags);
// Any space (tsk, when given, is charged the faults); mmap_sem held for reading.
long get_user_pages_remote(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *locked);
// Faults in [start, end) of a current-space area for mmap, locking and
// populating: the pages handled, or an error. mmap_sem held for reading.
int populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
// Faults in every area overlapping [start, start + len), taking mmap_sem
// for reading: 0, or the first error unless ignore_errors.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
inline int mm_populate(unsigned long addr, unsigned long len) { return __mm_populate(addr, len, 1); }
// The page at address for a core dump, with a reference; NULL for a hole.
page *get_dump_page(unsigned long addr);
// Resolves a fault for a kernel operation on user memory (futexes): 0,
// -EFAULT or -ENOMEM. unlocked, when given, allows mmap_sem to be dropped
// and is set when it was. mmap_sem held for reading.
int fixup_user_fault(task_struct *tsk, mm_struct *mm, unsigned long address, unsigned int fault_flags,
                     bool *unlocked);
// Copies to (FOLL_WRITE) or from another space's memory; the bytes
// transferred (an unmappable page ends the copy).
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int __access_remote_vm(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len,
                       unsigned int gup_flags);
// A kernel thread works inside a user space, and lets go of it.
void use_mm(mm_struct *mm);
void unuse_mm(mm_struct *mm);

// ---- Memory locking ------------------------------------------------------------

// True when RLIMIT_MEMLOCK is not 0 or the caller has CAP_IPC_LOCK.
bool can_do_mlock();
// Page-level locking; the page is locked by the caller.
void mlock_vma_page(page *p);
void munlock_vma_page(page *p);
// Drops the mlocked mark of a page being freed or unmapped.
void clear_page_mlock(page *p);
// Unlocks the area's pages in [start, end) and clears its lock flags.
void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end);
struct user_struct;
// Locked shared memory of a user: 1 when allowed (the pages counted and a
// user reference taken), else 0.
int user_shm_lock(size_t size, user_struct *user);
void user_shm_unlock(size_t size, user_struct *user);

// ---- Page tables ----------------------------------------------------------------

// A table page for the directory entry pmd: 0 or -ENOMEM. The kernel's
// entry is filled only when it still holds the empty table.
[[nodiscard]] int __pte_alloc(mm_struct *mm, unsigned long *pmd, unsigned long address);
[[nodiscard]] int __pte_alloc_kernel(unsigned long *pmd, unsigned long address);

// Batches TLB flushes and page frees of an unmap: the first batch lives in
// the gather, each further one is a page of its own.
struct mmu_gather_batch_hdr {
  mmu_gather_batch_hdr *next;
  unsigned int nr;
  unsigned int max;
};
inline constexpr unsigned MMU_GATHER_BUNDLE = 8;
inline constexpr unsigned MAX_GATHER_BATCH = (4096 - sizeof(mmu_gather_batch_hdr)) / sizeof(void *);
inline constexpr unsigned MAX_GATHER_BATCH_COUNT = 9;
struct mmu_gather_batch {
  mmu_gather_batch_hdr hdr;
  page *pages[MAX_GATHER_BATCH];
};
static_assert(sizeof(mmu_gather_batch) <= 4096, "a batch is one page");
struct mmu_gather {
  mm_struct *mm;
  unsigned long start, end;  // range whose TLB entries must go
  unsigned int fullmm : 1;
  unsigned int need_flush_all : 1;
  mmu_gather_batch_hdr *active;
  mmu_gather_batch_hdr local;
  page *local_pages[MMU_GATHER_BUNDLE];
  unsigned int batch_count;
  int page_size;
};
void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end);
void tlb_finish_mmu(mmu_gather *tlb, unsigned long start, unsigned long end);
void tlb_flush_mmu(mmu_gather *tlb);
// True when the caller must flush before adding more.
bool __tlb_remove_page_size(mmu_gather *tlb, page *page, int page_size);

// Pages of a file range to zap (NULL check_mapping: every page).
struct zap_details {
  address_space *check_mapping;
  unsigned long first_index, last_index;
};
void unmap_vmas(mmu_gather *tlb, vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr);
void unmap_page_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long addr, unsigned long end,
                      zap_details *details);
void zap_page_range(vm_area_struct *vma, unsigned long start, unsigned long size);
void zap_page_range_single(vm_area_struct *vma, unsigned long address, unsigned long size, zap_details *details);
int zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size);
void free_pgtables(mmu_gather *tlb, vm_area_struct *vma, unsigned long floor, unsigned long ceiling);
void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
// Copies an area's entries to the child at fork; 0 or -ENOMEM.
[[nodiscard]] int copy_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *vma);
void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows);

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot);
int vm_iomap_memory(vm_area_struct *vma, unsigned long start, unsigned long len);
using pte_fn_t = int (*)(u32 *pte, page *table, unsigned long addr, void *data);
int apply_to_page_range(mm_struct *mm, unsigned long address, unsigned long size, pte_fn_t fn, void *data);
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *page);
int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, u32 prot);
int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed_mkwrite(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int follow_pte_pmd(mm_struct *mm, unsigned long address, unsigned long *start, unsigned long *end, u32 **ptepp,
                   unsigned long **pmdpp, void **ptlp);
int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn);
page *_vm_normal_page(vm_area_struct *vma, unsigned long addr, u32 pte);
inline page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u32 pte) {
  return _vm_normal_page(vma, addr, pte);
}
void print_bad_pte(vm_area_struct *vma, unsigned long addr, u32 pte, page *page);

// Resident counters.
inline void add_mm_counter(mm_struct *mm, int member, long value) { atomic_add(value, &mm->rss_stat[member]); }
inline long get_mm_counter(mm_struct *mm, int member) { return atomic_read(&mm->rss_stat[member]); }
inline unsigned long get_mm_rss(mm_struct *mm) {
  return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
}
inline void update_hiwater_rss(mm_struct *mm) {
  unsigned long rss = get_mm_rss(mm);
  if (mm->hiwater_rss < rss)
    mm->hiwater_rss = rss;
}
inline void update_hiwater_vm(mm_struct *mm) {
  if (mm->hiwater_vm < mm->total_vm)
    mm->hiwater_vm = mm->total_vm;
}

// The kernel's own address space (never freed).
extern mm_struct init_mm;

}  // namespace zavik
