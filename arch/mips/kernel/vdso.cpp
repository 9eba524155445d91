// The vdso: the data page that mirrors timekeeping for user space, the
// kernel's record of the image (built apart as a shared object and carried
// here as one page), and the three pages every new program gets at exec:
// the branch-delay-slot emulation page, "[vvar]" and "[vdso]".
#include <asm/cacheflush.h>
#include <asm/elf.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/signal.h>
#include <asm/vdso.h>
#include <zavik/binfmts.h>
#include <zavik/bug.h>
#include <zavik/clocksource.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/time.h>
#include <zavik/timekeeper_internal.h>

#include "vdso-offsets.h"

extern "C" char vdso_image_start[];  // vdso_image.S

namespace zavik {

// The page user space maps read-only as "[vvar]"; only timekeeping writes it.
vdso_data_page_t vdso_data_page __aligned(PAGE_SIZE);

namespace {

vdso_data &vdata = vdso_data_page.data;

page *vdso_pages[VDSO_IMAGE_SIZE / PAGE_SIZE + 1];  // NULL-ended

vm_special_mapping vdso_mapping = {.name = "[vdso]", .pages = vdso_pages};
page *vvar_no_pages[1];  // filled by remap_pfn_range, never faulted in
const vm_special_mapping vvar_mapping = {.name = "[vvar]", .pages = vvar_no_pages};

constexpr unsigned long VDSO_RANDOMIZE_RANGE = 0x100000;

}  // namespace

vdso_image mips_vdso_image = {
    .data = vdso_image_start,
    .size = VDSO_IMAGE_SIZE,
    .off_sigreturn = VDSO_OFF_SIGRETURN,
    .off_rt_sigreturn = VDSO_OFF_RT_SIGRETURN,
    .mapping = &vdso_mapping,
};
static_assert(VDSO_OFF_SIGRETURN < VDSO_IMAGE_SIZE && VDSO_OFF_RT_SIGRETURN < VDSO_IMAGE_SIZE,
              "the trampolines lie inside the image");

__init int init_vdso() {
  const auto base = reinterpret_cast<unsigned long>(mips_vdso_image.data);
  BUG_ON(base % PAGE_SIZE || mips_vdso_image.size % PAGE_SIZE);
  for (unsigned long i = 0; i < mips_vdso_image.size / PAGE_SIZE; i++)
    vdso_pages[i] = virt_to_page(reinterpret_cast<void *>(base + i * PAGE_SIZE));
  return 0;
}
subsys_initcall(init_vdso);

// Called by timekeeping with interrupts off, the only writer: the odd count
// tells readers in user space to wait and read again.
void update_vsyscall(timekeeper *tk) {
  volatile vdso_data &d = vdata;
  d.seq_count = d.seq_count + 1;
  __asm__ __volatile__("" ::: "memory");
  d.wall_to_mono_nsec = static_cast<u64>(static_cast<s64>(tk->wall_to_monotonic.tv_nsec));
  d.cs_shift = tk->tkr_mono.shift;
  d.xtime_sec = tk->xtime_sec;
  d.xtime_nsec = tk->tkr_mono.xtime_nsec;
  d.wall_to_mono_sec = static_cast<u64>(tk->wall_to_monotonic.tv_sec);
  d.clock_mode = static_cast<u8>(tk->tkr_mono.clock->vdso_clock_mode);
  if (d.clock_mode != VDSO_CLOCK_NONE) {
    d.cs_mult = tk->tkr_mono.mult;
    d.cs_cycle_last = tk->tkr_mono.cycle_last;
    d.cs_mask = tk->tkr_mono.mask;
  }
  __asm__ __volatile__("" ::: "memory");
  d.seq_count = d.seq_count + 1;
}

// Only the counter path reads the time zone; without it gettimeofday is the
// system call, which reports the kernel's own record.
void update_vsyscall_tz() {
  volatile vdso_data &d = vdata;
  if (d.clock_mode == VDSO_CLOCK_NONE)
    return;
  d.tz_minuteswest = static_cast<u32>(sys_tz.tz_minuteswest);
  d.tz_dsttime = static_cast<u32>(sys_tz.tz_dsttime);
}

// The branch-emulation page at the stack top, then "[vvar]" at the kernel
// data page's cache colour and "[vdso]" directly above it. Failures are the
// exec's.
int arch_setup_additional_pages(binprm *, int) {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  int ret = 0;
  unsigned long base = mmap_region(nullptr, mips_stack_top(), PAGE_SIZE,
                                   VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, 0);
  if (IS_ERR_VALUE(base)) {
    ret = static_cast<int>(base);
    goto out;
  }
  {
    // Room for both pages after the range start is aligned up to the colour
    // span and moved on by the kernel page's colour: each step adds up to a
    // span less a page, so spans over two pages need more than one span.
    const unsigned long colour_span = shm_align_mask + 1;
    unsigned long size = mips_vdso_image.size + VDSO_DATA_SIZE + colour_span;
    if (colour_span > 2 * PAGE_SIZE)
      size += colour_span - 2 * PAGE_SIZE;
    unsigned long hint = mips_stack_top() + PAGE_SIZE;
    if (current->flags & PF_RANDOMIZE)
      hint = PAGE_ALIGN(hint + get_random_u32() % VDSO_RANDOMIZE_RANGE);
    base = get_unmapped_area(nullptr, hint, size, 0, 0);
    if (IS_ERR_VALUE(base)) {
      ret = static_cast<int>(base);
      goto out;
    }
    // The user data page takes the kernel copy's colour, so that user space
    // sees each update without a cache flush on an aliasing cache.
    const auto kdata = reinterpret_cast<unsigned long>(&vdso_data_page);
    const unsigned long data_addr = ((base + shm_align_mask) & ~shm_align_mask) + (kdata & shm_align_mask);
    vm_area_struct *vma = _install_special_mapping(mm, data_addr, VDSO_DATA_SIZE, VM_READ | VM_MAYREAD, &vvar_mapping);
    if (IS_ERR(vma)) {
      ret = PTR_ERR<int>(vma);
      goto out;
    }
    ret = remap_pfn_range(vma, data_addr, __pa(&vdso_data_page) >> PAGE_SHIFT, VDSO_DATA_SIZE,
                          _page_cachable_default | PTE_PRESENT);
    if (ret)
      goto out;
    const unsigned long vdso_addr = data_addr + VDSO_DATA_SIZE;
    vma = _install_special_mapping(mm, vdso_addr, mips_vdso_image.size,
                                   VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
                                   mips_vdso_image.mapping);
    if (IS_ERR(vma)) {
      ret = PTR_ERR<int>(vma);
      goto out;
    }
    mm->context.vdso = vdso_addr;
  }
out:
  up_write(&mm->mmap_sem);
  return ret;
}

}  // namespace zavik
