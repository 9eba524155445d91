// The user address-space layout: where new mappings go (bottom-up or
// top-down, shared and file mappings at the data cache's colour of their
// offset, because the data cache can alias), the randomised mapping base and
// heap start, and the test for directly mapped kernel addresses.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/sys.h>

namespace zavik {

// Chooses where user mappings and the heap go. arch_pick_mmap_layout stores a base and a matching
// search function in the mm; both search functions share one routine that handles fixed addresses,
// then the caller's hint, then a search of the free areas bounded by that base. Random offsets
// come in when the base and heap start are chosen, not at each mapping. __virt_addr_valid stands
// apart and checks kernel addresses.
extern int legacy_va_layout;

// Counted in pages: 8 bits give offsets of 0 to 255 pages.
int mmap_rnd_bits = 8;

namespace {

constexpr unsigned long MAP_SHARED = 0x01, MAP_FIXED = 0x10;
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned long RLIM_INFINITY = 0x7ffffffful;
constexpr unsigned long MIN_GAP = 128ul << 20;   // 128 MiB
// Dividing first keeps the intermediate value below TASK_SIZE.
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;

enum class mmap_direction { up, down };

// Rounds up to a colour boundary, then adds the offset's colour. With a mask of 0x3fff and 4 KiB
// pages, address 0x10001000 and pgoff 5 give 0x10004000 + 0x1000 = 0x10005000.
unsigned long colour_align(unsigned long addr, unsigned long pgoff) {
  return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

unsigned long page_align(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }

unsigned long arch_get_unmapped_area_common(void *filp, unsigned long addr0, unsigned long len, unsigned long pgoff,
                                            unsigned long flags, mmap_direction dir) {
  mm_struct *mm = current->mm;
  unsigned long addr = addr0;
  // Must come first: the later TASK_SIZE - len would wrap otherwise.
  if (len > TASK_SIZE)
    return static_cast<unsigned long>(-ENOMEM);
  if (flags & MAP_FIXED) {
    if (addr > TASK_SIZE - len)
      return static_cast<unsigned long>(-EINVAL);
    // A fixed address cannot be moved, so a shared mapping of the wrong colour is refused.
    if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
      return static_cast<unsigned long>(-EINVAL);
    return addr;
  }
  bool do_color_align = filp || (flags & MAP_SHARED);
  if (addr) {
    addr = do_color_align ? colour_align(addr, pgoff) : page_align(addr);
    vm_area_struct *vma = find_vma(mm, addr);
    // A hint that does not fit below the next mapping and its guard gap is dropped, and the search
    // below runs.
    if (TASK_SIZE - len >= addr && (!vma || addr + len <= vm_start_gap(vma)))
      return addr;
  }
  vm_unmapped_area_info info = {};
  info.length = len;
  info.align_mask = do_color_align ? (shm_align_mask & PAGE_MASK) : 0;
  info.align_offset = pgoff << PAGE_SHIFT;
  if (dir == mmap_direction::down) {
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.low_limit = PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    addr = vm_unmapped_area(&info);
    // Errors are small negative values and so not page aligned, unlike a found address.
    if (!(addr & ~PAGE_MASK))
      return addr;
    // A failed top-down search falls back to bottom-up.
  }
  // After a failed top-down search this covers the space above mmap_base, which that search left
  // out.
  info.flags = 0;
  info.low_limit = mm->mmap_base;
  info.high_limit = TASK_SIZE;
  return vm_unmapped_area(&info);
}

bool mmap_is_legacy() {
  if (task_personality(current) & ADDR_COMPAT_LAYOUT)
    return true;
  if (task_stack_limit(current) == RLIM_INFINITY)
    return true;
  return legacy_va_layout;
}

// The gap leaves room for the stack: an 8 MiB limit is raised to 128 MiB. The random part lowers
// the base further.
unsigned long mmap_base(unsigned long rnd) {
  unsigned long gap = task_stack_limit(current);
  if (gap < MIN_GAP)
    gap = MIN_GAP;
  else if (gap > MAX_GAP)
    gap = MAX_GAP;
  return page_align(TASK_SIZE - gap - rnd);
}

}  // namespace

unsigned long arch_get_unmapped_area(void *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, mmap_direction::up);
}

unsigned long arch_get_unmapped_area_topdown(void *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                             unsigned long flags) {
  return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, mmap_direction::down);
}

unsigned long arch_mmap_rnd() {
  unsigned long rnd = get_random_u32() & ((1ul << mmap_rnd_bits) - 1);
  return rnd << PAGE_SHIFT;
}

void arch_pick_mmap_layout(mm_struct *mm) {
  unsigned long random_factor = (current->flags & PF_RANDOMIZE) ? arch_mmap_rnd() : 0;
  // The legacy base is a lower bound, so randomness is added; the other is an upper bound, so it
  // is subtracted.
  if (mmap_is_legacy()) {
    mm->mmap_base = page_align(TASK_SIZE / 3) + random_factor;
    mm->get_unmapped_area = arch_get_unmapped_area;
  } else {
    mm->mmap_base = mmap_base(random_factor);
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
  }
}

unsigned long arch_randomize_brk(mm_struct *mm) {
  unsigned long rnd = (static_cast<unsigned long>(get_random_u32()) << PAGE_SHIFT) & 0x7ffffful;
  unsigned long ret = page_align(mm->brk + rnd);
  // If the sum wrapped past the top of the address space, the heap start stays unrandomised.
  return ret < mm->brk ? mm->brk : ret;
}

bool __virt_addr_valid(const volatile void *kaddr) {
  unsigned long addr = reinterpret_cast<unsigned long>(kaddr);
  if (addr < 0x80000000ul || addr >= 0xc0000000ul)
    return false;
  // Cached 0x80123000 and uncached 0xa0123000 both reduce to physical 0x00123000.
  return pfn_valid((addr & 0x1ffffffful) >> PAGE_SHIFT);
}

}  // namespace zavik
