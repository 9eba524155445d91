// Copies of strings and buffers into kmalloc memory, large allocations that
// may fall back to virtually contiguous memory, a few area and page queries,
// and the committed-memory account with its overcommit policy.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/mmzone.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>
#include <zavik/vmstat.h>

namespace zavik {

namespace {

// Duplicates and releases kernel buffers, answers two mapping queries, and admits or refuses
// commitments of memory. The kernel-to-kernel duplicators return null when allocation fails, while
// those reading user memory return error pointers, so callers must test the two kinds differently.
// Strings in the kernel's read-only data are shared by kstrdup_const instead of copied, so its
// results must go back through kfree_const. The overcommit settings feed vm_commit_limit, which
// __vm_enough_memory holds against vm_committed_as under the strict policy.
bool is_kernel_rodata(const void *p) {
  auto addr = static_cast<const char *>(p);
  return addr >= __start_rodata && addr < __end_rodata;
}

}  // namespace

char *kstrdup(const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  // The + 1 carries the terminator along: "abc" takes 4 bytes.
  size_t len = strlen(s) + 1;
  auto *buf = static_cast<char *>(kmalloc_track_caller(len, gfp));
  if (buf)
    memcpy(buf, s, len);
  return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (is_kernel_rodata(s))
    return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void *p) {
  if (!is_kernel_rodata(p))
    kfree(p);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s)
    return nullptr;
  // strnlen stops at max, so s need not be terminated: "abcdef" with max 4 yields "abcd" in 5
  // bytes.
  size_t len = strnlen(s, max);
  auto *buf = static_cast<char *>(kmalloc_track_caller(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = kmalloc_track_caller(len, gfp);
  if (p)
    memcpy(p, src, len);
  return p;
}

// Unlike kstrndup, copies exactly len bytes without looking for a terminator, so embedded zeros
// survive and all len bytes must be readable.
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp) {
  if (!s)
    return nullptr;
  auto *buf = static_cast<char *>(kmalloc_track_caller(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

void *kvmalloc_node(size_t size, gfp_t flags, int node) {
  // Only sleeping requests can take the virtually contiguous fallback.
  WARN_ON_ONCE_AT("mm/util.c", 381, (flags & GFP_KERNEL) != GFP_KERNEL);
  // The fallback hands out whole pages and gains nothing at this size, so a failure here is final.
  if (size <= PAGE_SIZE)
    return __kmalloc(size, flags);
  // A failed first try is not final, so it stays silent and, unless the caller asked for
  // __GFP_RETRY_MAYFAIL, gives up early. The fallback gets the caller's own flags.
  gfp_t kmalloc_flags = flags | __GFP_NOWARN;
  if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
    kmalloc_flags |= __GFP_NORETRY;
  if (void *p = __kmalloc(size, kmalloc_flags))
    return p;
  return __vmalloc_node_flags_caller(size, node, flags, __builtin_return_address(0));
}

void kvfree(const void *addr) {
  if (is_vmalloc_addr(addr))
    vfree(addr);
  else
    kfree(addr);
}

void *memdup_user(const void __user *src, size_t len) {
  void *p = kmalloc_track_caller(len, GFP_KERNEL);
  if (!p)
    return ERR_PTR(-ENOMEM);
  // A nonzero result counts bytes left uncopied, so even a partial copy is discarded.
  if (copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  return p;
}

void *memdup_user_nul(const void __user *src, size_t len) {
  auto *p = static_cast<char *>(kmalloc_track_caller(len + 1, GFP_KERNEL));
  if (!p)
    return ERR_PTR(-ENOMEM);
  if (copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  p[len] = '\0';
  return p;
}

char *strndup_user(const char __user *s, long n) {
  long length = __strnlen_user_asm(s, n);
  if (!length)
    return static_cast<char *>(ERR_PTR(-EFAULT));
  // The length counts the terminator: "abc" gives 4 and fits n = 4. A larger value than n means no
  // terminator was found within n bytes.
  if (length > n)
    return static_cast<char *>(ERR_PTR(-EINVAL));
  void *p = memdup_user(s, static_cast<size_t>(length));
  if (IS_ERR(p))
    return static_cast<char *>(p);
  // The string may have changed since its length was taken.
  static_cast<char *>(p)[length - 1] = '\0';
  return static_cast<char *>(p);
}

void kvfree_sensitive(const void *addr, size_t len) {
  // Null and the other addresses up to 16 are neither cleared nor freed.
  if (reinterpret_cast<unsigned long>(addr) > 16) {
    // Through a volatile pointer, so the clearing of memory about to be
    // freed is not dropped as a dead store.
    auto *p = static_cast<volatile char *>(const_cast<void *>(addr));
    for (size_t i = 0; i < len; i++)
      p[i] = 0;
    kvfree(addr);
  }
}

bool vma_is_stack_for_current(const vm_area_struct *vma) {
  // The frame the task entered the kernel with, at the top of its stack.
  auto *regs = reinterpret_cast<const pt_regs *>(static_cast<const unsigned char *>(current->stack) + PT_FRAME_OFFSET);
  unsigned long sp = regs->regs[29];
  return vma->vm_start <= sp && sp <= vma->vm_end;
}

int __page_mapcount(page *p) {
  // _mapcount is -1 for an unmapped page, so 0 means one mapping; the compound count below has the
  // same bias.
  int ret = atomic_read(&p->_mapcount) + 1;
  if (!PageCompound(p))
    return ret;
  page *head = compound_head(p);
  if (!PageAnon(head))
    return ret;
  // The first tail frame's mapping word holds the compound map count.
  return ret + static_cast<int>(reinterpret_cast<long>(head[1].mapping)) + 1;
}

// Committed memory and the overcommit policy.

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1ul << 17;
unsigned long sysctl_admin_reserve_kbytes = 1ul << 13;
s64 vm_committed_as;

int overcommit_memory_write(int value) {
  if (value < OVERCOMMIT_GUESS || value > OVERCOMMIT_NEVER)
    return -EINVAL;
  sysctl_overcommit_memory = value;
  return 0;
}

// Ratio and kbytes exclude each other: writing one zeroes the other, since vm_commit_limit uses
// kbytes whenever it is nonzero.
void overcommit_ratio_write(int value) {
  sysctl_overcommit_ratio = value;
  sysctl_overcommit_kbytes = 0;
}

void overcommit_kbytes_write(unsigned long value) {
  sysctl_overcommit_kbytes = value;
  sysctl_overcommit_ratio = 0;
}

unsigned long vm_commit_limit() {
  unsigned long allowed;
  // The shift turns KiB into pages: with 4 KiB pages, 4096 >> 2 is 1024 pages. Otherwise a ratio
  // of 50 on 1000 RAM pages allows 500. Swap is added either way.
  if (sysctl_overcommit_kbytes)
    allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
  else
    allowed = static_cast<unsigned long>(static_cast<u32>(totalram_pages) *
                                         static_cast<u32>(sysctl_overcommit_ratio) / 100);
  return allowed + static_cast<unsigned long>(total_swap_pages);
}

unsigned long vm_memory_committed() { return static_cast<unsigned long>(static_cast<u32>(vm_committed_as)); }

int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin) {
  // The charge is booked before the decision, so the strict comparison below already includes it.
  // Success leaves it booked; the error path takes it back.
  vm_committed_as += pages;
  if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
    return 0;
  if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
    long free = static_cast<long>(global_zone_page_state(NR_FREE_PAGES));
    free += global_node_page_state(NR_FILE_PAGES);
    // Shared memory counts as file pages but cannot be dropped.
    free -= global_node_page_state(NR_SHMEM);
    free += get_nr_swap_pages();
    free += global_node_page_state(NR_SLAB_RECLAIMABLE);
    free += global_node_page_state(NR_INDIRECTLY_RECLAIMABLE_BYTES) >> PAGE_SHIFT;
    if (free <= static_cast<long>(totalreserve_pages))
      goto error;
    free -= static_cast<long>(totalreserve_pages);
    if (!cap_sys_admin)
      free -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
    if (free > pages)
      return 0;
    goto error;
  }
  {
    s64 allowed = static_cast<s64>(vm_commit_limit());
    if (!cap_sys_admin)
      allowed -= static_cast<s64>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
    if (mm) {
      s64 reserve = static_cast<s64>(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
      // Holds back 1/32 of the process's size, at most the user reserve: a total_vm of 3200 pages
      // costs 100.
      allowed -= min(static_cast<s64>(mm->total_vm / 32), reserve);
    }
    if (vm_committed_as < allowed)
      return 0;
  }
error:
  vm_committed_as -= pages;
  return -ENOMEM;
}

int init_user_reserve() {
  unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
  // One 32nd of free memory, capped at 128 MiB: 1 GiB free gives 32 MiB, and the cap is reached at
  // 4 GiB.
  sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1ul << 17);
  return 0;
}
subsys_initcall(init_user_reserve);

int init_admin_reserve() {
  unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
  // The same share, but capped at 8 MiB, which is reached at 256 MiB free.
  sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1ul << 13);
  return 0;
}
subsys_initcall(init_admin_reserve);

}  // namespace zavik
