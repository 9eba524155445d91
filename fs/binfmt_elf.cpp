// The ELF format: o32 executables and position-independent executables of
// this processor, with or without a program interpreter; the initial stack
// with its auxiliary vector.
#include <zavik/binfmts.h>
#include <zavik/coredump.h>
#include <zavik/cred.h>
#include <zavik/elf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include <zavik/uidgid.h>

#include <asm/cpu-info.h>
#include <asm/elf.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

#include "internal.h"

namespace zavik {

// Turns an ELF executable into the running task's memory image and points the task's saved user
// registers at it. load_elf_binary drives the work: it reads and checks the headers of the program
// and of the interpreter it names while the old image still exists, then replaces that image, maps
// the loadable segments and the interpreter, builds the initial stack and sets the entry point.
// Its mapping helpers return addresses that may also be error values, which bad_addr and map_error
// tell apart. Flags settled early steer later address choices, and create_elf_tables needs the
// final load addresses.
extern binfmt elf_format;

namespace {

// Auxiliary vector types.
constexpr unsigned AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
                   AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14,
                   AT_PLATFORM = 15, AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25,
                   AT_EXECFN = 31, AT_SYSINFO_EHDR = 33;
// Base for a position-independent program that has an interpreter. It is not page-aligned, so
// load_elf_binary rounds the bias down: with 4 KiB pages, no randomisation and a first segment at
// address 0, the bias is 0x55555000.
constexpr unsigned long ELF_ET_DYN_BASE = 0x55555554;
// Used as a mask on a random number, so the stack top moves down by 0 to 2047 pages, just under 8
// MiB with 4 KiB pages.
constexpr unsigned STACK_RND_PAGES = 0x7ff;
constexpr unsigned USER_HZ = 100;
// Personality bits the loader reads or sets.
constexpr unsigned PER_MASK = 0xff;
constexpr unsigned ADDR_NO_RANDOMIZE = 0x0040000;
constexpr unsigned MMAP_PAGE_ZERO = 0x0100000;
constexpr unsigned READ_IMPLIES_EXEC = 0x0400000;

constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(PAGE_SIZE - 1); }
constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (PAGE_SIZE - 1); }

// The user register frame lies at a fixed offset from the base of the task's kernel stack. What
// load_elf_binary writes there is what the program starts with.
pt_regs *current_pt_regs() {
  return reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned char *>(current->stack) + PT_FRAME_OFFSET);
}

// Also true for error values: a negative errno cast to unsigned long lies at the very top of the
// address range, so one comparison catches both failed mappings and addresses outside user space.
bool bad_addr(unsigned long x) { return x >= TASK_SIZE; }

// Maps zero pages for the part of a segment beyond its file data. Both ends are rounded up because
// the page holding start is already mapped from the file: with 4 KiB pages, 0x412200 to 0x414100
// becomes 0x413000 to 0x415000, two new pages. The heap start is set to the rounded end even when
// nothing needs mapping.
int set_brk(unsigned long start, unsigned long end, int prot) {
  start = PAGE_ALIGN(start);
  end = PAGE_ALIGN(end);
  if (end > start) {
    int err = vm_brk_flags(start, end - start, (prot & PROT_EXEC) ? VM_EXEC : 0);
    if (err)
      return err;
  }
  current->mm->start_brk = current->mm->brk = end;
  return 0;
}

// Zeroes the rest of the page after the file data of a segment.
int padzero(unsigned long elf_bss) {
  // With 4 KiB pages an address ending in 0xcb0 leaves 4096 - 3248 = 848 bytes to clear. On a page
  // boundary there is no partial page, and clearing would hit the next one.
  unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
  if (nbyte) {
    nbyte = PAGE_SIZE - nbyte;
    if (clear_user(reinterpret_cast<void __user *>(elf_bss), nbyte))
      return -EFAULT;
  }
  return 0;
}

// The span from the page of the first PT_LOAD entry to the memory end of the last, which relies on
// the entries being in ascending address order. A first segment at 0x400100 and a last at 0x411000
// with 0x800 bytes give 0x411800 - 0x400000 = 0x11800. Zero means there is nothing to load.
unsigned long total_mapping_size(const elf_phdr *phdr, int nr) {
  int first = -1, last = -1;
  for (int i = 0; i < nr; i++) {
    if (phdr[i].p_type == PT_LOAD) {
      last = i;
      if (first == -1)
        first = i;
    }
  }
  if (first == -1)
    return 0;
  return phdr[last].p_vaddr + phdr[last].p_memsz - ELF_PAGESTART(phdr[first].p_vaddr);
}

unsigned long elf_map(file *filep, unsigned long addr, const elf_phdr *eppnt, int prot, int type,
                      unsigned long total_size) {
  // File offset and address are both moved back to a page start, so the two must agree within the
  // page. With 4 KiB pages, address 0x411ab0, offset 0x1ab0 and 0x200 file bytes map one page at
  // 0x411000 from offset 0x1000.
  unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
  unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
  addr = ELF_PAGESTART(addr);
  size = PAGE_ALIGN(size);
  // A segment without file data is only zero pages (set_brk makes them).
  if (!size)
    return addr;
  unsigned long map_addr;
  // For the first segment of an image the whole span is mapped, so that the chosen place has room
  // for all segments; the excess is unmapped at once and the later segments go there with
  // MAP_FIXED. Without this a later segment could land on another mapping.
  if (total_size) {
    total_size = PAGE_ALIGN(total_size);
    map_addr = vm_mmap(filep, addr, total_size, static_cast<unsigned long>(prot), static_cast<unsigned long>(type),
                       off);
    if (!IS_ERR_VALUE(map_addr))
      (void)vm_munmap(map_addr + size, total_size - size);
  } else {
    map_addr = vm_mmap(filep, addr, size, static_cast<unsigned long>(prot), static_cast<unsigned long>(type), off);
  }
  return map_addr;
}

int make_prot(u32 p_flags) {
  int prot = 0;
  if (p_flags & PF_R)
    prot |= PROT_READ;
  if (p_flags & PF_W)
    prot |= PROT_WRITE;
  if (p_flags & PF_X)
    prot |= PROT_EXEC;
  return prot;
}

// The error of a mapping result at or above the user limit.
long map_error(unsigned long addr) { return IS_ERR_VALUE(addr) ? static_cast<long>(addr) : -EINVAL; }

// Loads the program interpreter; its load address plus entry, or an error value.
unsigned long load_elf_interp(const elf_header *interp_elf_ex, file *interpreter, unsigned long no_base,
                              const elf_phdr *interp_elf_phdata) {
  unsigned long load_addr = 0, last_bss = 0, elf_bss = 0;
  int load_addr_set = 0, bss_prot = 0;
  unsigned long error = ~0ul;  // the all-ones error: EPERM
  if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
    return error;
  if (!elf_check_arch(interp_elf_ex) || !interpreter->f_op->mmap)
    return error;
  unsigned long total_size = total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
  if (!total_size)
    return static_cast<unsigned long>(-EINVAL);
  const elf_phdr *eppnt = interp_elf_phdata;
  for (int i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
    if (eppnt->p_type != PT_LOAD)
      continue;
    int elf_type = MAP_PRIVATE | MAP_DENYWRITE;
    int elf_prot = make_prot(eppnt->p_flags);
    unsigned long vaddr = eppnt->p_vaddr;
    // Once the first segment is placed, the others must keep their distance from it, hence
    // MAP_FIXED. For the first segment of a movable interpreter, a nonzero no_base makes load_addr
    // the negated vaddr, so the address hint comes to 0 and vm_mmap picks the place.
    if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
      elf_type |= MAP_FIXED;
    else if (no_base && interp_elf_ex->e_type == ET_DYN)
      load_addr = static_cast<unsigned long>(-static_cast<long>(vaddr));
    unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, elf_prot, elf_type, total_size);
    // Only the first mapping reserves the whole span; a second one would cover the segments
    // already mapped.
    total_size = 0;
    if (bad_addr(map_addr))
      return static_cast<unsigned long>(map_error(map_addr));
    if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
      // From here on load_addr is the distance between linked and real addresses. For an ET_EXEC
      // interpreter it stays 0.
      load_addr = map_addr - ELF_PAGESTART(vaddr);
      load_addr_set = 1;
    }
    unsigned long k = load_addr + eppnt->p_vaddr;
    // The size is subtracted from TASK_SIZE instead of being added to k, since that sum could wrap
    // around and pass the check.
    if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz || eppnt->p_memsz > TASK_SIZE ||
        TASK_SIZE - eppnt->p_memsz < k)
      return static_cast<unsigned long>(-ENOMEM);
    // elf_bss follows the highest end of file data and last_bss the highest end of memory; what
    // lies between them has to read as zero.
    k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
    if (k > elf_bss)
      elf_bss = k;
    k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
    if (k > last_bss) {
      last_bss = k;
      bss_prot = elf_prot;
    }
  }
  if (padzero(elf_bss))
    return static_cast<unsigned long>(-EFAULT);
  elf_bss = ELF_PAGESTART(elf_bss + PAGE_SIZE - 1);
  last_bss = ELF_PAGESTART(last_bss + PAGE_SIZE - 1);
  // The partial page is cleared above, so only whole pages remain. set_brk is not used, because it
  // would move the heap of the program to the end of the interpreter.
  if (last_bss > elf_bss) {
    int err = vm_brk_flags(elf_bss, last_bss - elf_bss, (bss_prot & PROT_EXEC) ? VM_EXEC : 0);
    if (err)
      return static_cast<unsigned long>(err);
  }
  // Just the load bias: the caller keeps it for AT_BASE and adds the entry point itself.
  return load_addr;
}

// The initial stack: argument count, the vectors and the auxiliary vector.
int create_elf_tables(binprm *bprm, const elf_header *exec, unsigned long load_addr, unsigned long interp_load_addr) {
  // The stack is filled downwards from here: platform name, random bytes, then the block of
  // argument count, vectors and auxiliary vector, whose size must be known before its start can be
  // fixed.
  unsigned long p = bprm->p;
  int argc = bprm->argc, envc = bprm->envc;
  mm_struct *mm = current->mm;
  p = arch_align_stack(p);

  // The processor's platform name, for programs that pick code by it.
  unsigned long u_platform = 0;
  if (const char *platform = __elf_platform) {
    size_t len = strlen(platform) + 1;
    p -= len;
    u_platform = p;
    if (copy_to_user(reinterpret_cast<void __user *>(u_platform), platform, len))
      return -EFAULT;
  }
  u8 k_rand_bytes[16];
  get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
  p -= sizeof(k_rand_bytes);
  // AT_RANDOM passes this address, not the bytes themselves.
  unsigned long u_rand_bytes = p;
  if (copy_to_user(reinterpret_cast<void __user *>(u_rand_bytes), k_rand_bytes, sizeof(k_rand_bytes)))
    return -EFAULT;

  // The pairs are built in the mm, which keeps them after the copy to the user stack.
  unsigned long *elf_info = mm->saved_auxv;
  int ei_index = 0;
  auto aux = [&](unsigned long id, unsigned long val) {
    elf_info[ei_index++] = id;
    elf_info[ei_index++] = val;
  };
  aux(AT_SYSINFO_EHDR, mm->context.vdso);
  aux(AT_HWCAP, elf_hwcap);
  aux(AT_PAGESZ, PAGE_SIZE);
  aux(AT_CLKTCK, USER_HZ);
  // load_addr is the address at which file offset 0 appears, so adding the file offset of the
  // program headers gives their place in memory: 0x400000 + 52 = 0x400034.
  aux(AT_PHDR, load_addr + exec->e_phoff);
  aux(AT_PHENT, ELF_PHDR_SIZE);
  aux(AT_PHNUM, exec->e_phnum);
  aux(AT_BASE, interp_load_addr);
  aux(AT_FLAGS, 0);
  // The program's own entry, with the bias already added by load_elf_binary. The task itself
  // starts in the interpreter if there is one, which finds the program through this value.
  aux(AT_ENTRY, exec->e_entry);
  const cred *c = current_cred();
  aux(AT_UID, from_kuid_munged(c->user_ns, c->uid));
  aux(AT_EUID, from_kuid_munged(c->user_ns, c->euid));
  aux(AT_GID, from_kgid_munged(c->user_ns, c->gid));
  aux(AT_EGID, from_kgid_munged(c->user_ns, c->egid));
  aux(AT_SECURE, bprm->secureexec);
  aux(AT_RANDOM, u_rand_bytes);
  aux(AT_EXECFN, bprm->exec);
  if (u_platform)
    aux(AT_PLATFORM, u_platform);
  if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
    aux(AT_EXECFD, bprm->interp_data);
  aux(AT_NULL, 0);
  memset(&elf_info[ei_index], 0, sizeof(mm->saved_auxv) - static_cast<size_t>(ei_index) * sizeof(elf_info[0]));

  // One word for argc, and each vector with its closing null. With argc 2 and envc 3 that is 3 + 4
  // + 1 = 8 words; with 38 auxiliary words of 4 bytes the block takes 184 bytes, so p = 0x7fff0f00
  // gives 0x7fff0e48, rounded down to 0x7fff0e40.
  int items = (argc + 1) + (envc + 1) + 1;
  unsigned long sp = (p - static_cast<unsigned long>(ei_index) * sizeof(unsigned long) -
                      static_cast<unsigned long>(items) * sizeof(u32)) & ~15ul;
  // Grows the stack mapping down to sp if needed, before anything is written there.
  vm_area_struct *vma = find_extend_vma(mm, sp);
  if (!vma)
    return -EFAULT;
  // Has to be saved now, since put advances sp with each word. This is the stack pointer the
  // program starts with.
  bprm->p = sp;

  auto put = [&](unsigned long v) {
    u32 w = static_cast<u32>(v);
    bool ok = !copy_to_user(reinterpret_cast<void __user *>(sp), &w, sizeof(w));
    sp += sizeof(w);
    return ok;
  };
  // The strings lie one after the other from the start of the argument area.
  unsigned long s = mm->arg_start;
  auto put_vector = [&](int n) -> int {
    for (int i = 0; i < n; i++) {
      if (!put(s))
        return -EFAULT;
      // The length includes the terminating zero, so adding it leads to the next string; 0 means
      // the string could not be read.
      long len = __strnlen_user_asm(reinterpret_cast<const char __user *>(s), MAX_ARG_STRLEN);
      if (!len || len > static_cast<long>(MAX_ARG_STRLEN))
        return -EINVAL;
      s += static_cast<unsigned long>(len);
    }
    return put(0) ? 0 : -EFAULT;
  };
  if (!put(static_cast<unsigned long>(argc)))
    return -EFAULT;
  int err = put_vector(argc);
  if (err)
    return err;
  // The environment strings follow the arguments directly, so the end of one area is the start of
  // the other, known only after all arguments are walked.
  mm->arg_end = mm->env_start = s;
  err = put_vector(envc);
  if (err)
    return err;
  mm->env_end = s;
  // sp now stands right behind the null that ends the environment vector, where programs look for
  // the auxiliary vector.
  if (copy_to_user(reinterpret_cast<void __user *>(sp), elf_info, static_cast<unsigned long>(ei_index) * sizeof(u32)))
    return -EFAULT;
  return 0;
}

}  // namespace

int load_elf_binary(binprm *bprm) {
  struct {
    elf_header elf_ex;
    elf_header interp_elf_ex;
  } *loc;
  file *interpreter = nullptr;
  unsigned long load_addr = 0, load_bias = 0;
  int load_addr_set = 0;
  unsigned long error;
  elf_phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr;
  unsigned long elf_bss, elf_brk;
  int bss_prot = 0;
  int retval, i;
  unsigned long elf_entry;
  unsigned long interp_load_addr = 0;
  unsigned long start_code, end_code, start_data, end_data;
  int executable_stack = EXSTACK_DEFAULT;
  char *elf_interpreter = nullptr;
  arch_elf_state arch_state = INIT_ARCH_ELF_STATE;
  pt_regs *regs = current_pt_regs();

  loc = static_cast<decltype(loc)>(kmalloc(sizeof(*loc), GFP_KERNEL));
  if (!loc)
    return -ENOMEM;
  elf_decode_header(reinterpret_cast<const u8 *>(bprm->buf), &loc->elf_ex);

  // This code tells the caller that the file is not of this format, so that another handler may
  // try it.
  retval = -ENOEXEC;
  if (elf_check_header(&loc->elf_ex) || !bprm->file->f_op->mmap)
    goto out;

  elf_phdata = load_elf_phdrs(&loc->elf_ex, bprm->file);
  if (!elf_phdata)
    goto out;

  for (i = 0; i < loc->elf_ex.e_phnum; i++) {
    const elf_phdr *ph = elf_phdata + i;
    if (ph->p_type != PT_INTERP)
      continue;
    retval = -ENOEXEC;
    // The shortest usable path is one character and its terminating zero.
    if (ph->p_filesz > PATH_MAX || ph->p_filesz < 2)
      goto out_free_ph;
    retval = -ENOMEM;
    elf_interpreter = static_cast<char *>(kmalloc(ph->p_filesz, GFP_KERNEL));
    if (!elf_interpreter)
      goto out_free_ph;
    {
      loff_t pos = ph->p_offset;
      ssize_t n = kernel_read(bprm->file, elf_interpreter, ph->p_filesz, &pos);
      if (n != static_cast<ssize_t>(ph->p_filesz)) {
        retval = n < 0 ? static_cast<int>(n) : -EIO;
        goto out_free_interp;
      }
    }
    retval = -ENOEXEC;
    // open_exec takes a C string; without the zero it would read past the buffer.
    if (elf_interpreter[ph->p_filesz - 1] != '\0')
      goto out_free_interp;
    interpreter = open_exec(elf_interpreter);
    retval = PTR_ERR<int>(interpreter);
    if (IS_ERR(interpreter)) {
      // Cleared so that no cleanup step can take the error value for an open file.
      interpreter = nullptr;
      goto out_free_interp;
    }
    would_dump(bprm, interpreter);
    {
      u8 raw[ELF_HEADER_SIZE];
      loff_t pos = 0;
      ssize_t n = kernel_read(interpreter, raw, sizeof(raw), &pos);
      if (n != static_cast<ssize_t>(sizeof(raw))) {
        retval = n < 0 ? static_cast<int>(n) : -EIO;
        goto out_free_dentry;
      }
      elf_decode_header(raw, &loc->interp_elf_ex);
    }
    break;
  }

  for (i = 0; i < loc->elf_ex.e_phnum; i++) {
    const elf_phdr *ph = elf_phdata + i;
    if (ph->p_type == PT_GNU_STACK) {
      // Without a PT_GNU_STACK entry EXSTACK_DEFAULT stands; with several, the last one decides.
      executable_stack = (ph->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
    } else if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
      retval = arch_elf_pt_proc(&loc->elf_ex, ph, bprm->file, false, &arch_state);
      if (retval)
        goto out_free_dentry;
    }
  }

  if (elf_interpreter) {
    retval = -ELIBBAD;
    if (!elf_check_ident(&loc->interp_elf_ex) || !elf_check_arch(&loc->interp_elf_ex))
      goto out_free_dentry;
    interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
    if (!interp_elf_phdata)
      goto out_free_dentry;
    for (i = 0; i < loc->interp_elf_ex.e_phnum; i++) {
      const elf_phdr *ph = interp_elf_phdata + i;
      if (ph->p_type < PT_LOPROC || ph->p_type > PT_HIPROC)
        continue;
      retval = arch_elf_pt_proc(&loc->interp_elf_ex, ph, interpreter, true, &arch_state);
      if (retval)
        goto out_free_dentry;
    }
  }

  // Whether program and interpreter can run together here.
  retval = arch_check_elf(&loc->elf_ex, elf_interpreter != nullptr, &loc->interp_elf_ex, &arch_state);
  if (retval)
    goto out_free_dentry;

  // The point of no return: from here on an error kills the task.
  retval = flush_old_exec(bprm);
  if (retval)
    goto out_free_dentry;

  // The o32 personality with the floating-point and NaN modes decided
  // above; the base type is reset, and without randomisation turned off the
  // task randomises its layout.
  mips_set_personality_o32();
  mips_set_personality_fp(&arch_state);
  mips_set_personality_nan(&arch_state);
  // Clears the flag bits along with the base type, so READ_IMPLIES_EXEC can only be added
  // afterwards.
  if (current->personality & PER_MASK)
    current->personality = 0;
  if (mips_elf_read_implies_exec(&loc->elf_ex, executable_stack))
    current->personality |= READ_IMPLIES_EXEC;
  if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
    current->flags |= PF_RANDOMIZE;

  setup_new_exec(bprm);
  install_exec_creds(bprm);

  {
    unsigned long stack_top = PAGE_ALIGN(mips_stack_top());
    if (current->flags & PF_RANDOMIZE)
      stack_top -= static_cast<unsigned long>(get_random_u32() & STACK_RND_PAGES) << PAGE_SHIFT;
    retval = setup_arg_pages(bprm, stack_top, executable_stack);
    if (retval < 0)
      goto out_free_dentry;
  }
  current->mm->start_stack = bprm->p;

  elf_bss = 0;
  elf_brk = 0;
  start_code = ~0ul;
  end_code = 0;
  start_data = 0;
  end_data = 0;

  for (i = 0; i < loc->elf_ex.e_phnum; i++) {
    const elf_phdr *ph = elf_phdata + i;
    if (ph->p_type != PT_LOAD)
      continue;
    // Done before the next segment is mapped, so that segment can still replace pages it shares
    // with the zero area. The clearing is capped at the end of the memory image: with data ending
    // at 0xcb0 and memory at 0xd00 in a 4 KiB page, 80 bytes are cleared, not 848.
    if (unlikely(elf_brk > elf_bss)) {
      // An earlier segment's memory image is longer than its file data.
      retval = set_brk(elf_bss + load_bias, elf_brk + load_bias, bss_prot);
      if (retval)
        goto out_free_dentry;
      unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
      if (nbyte) {
        nbyte = PAGE_SIZE - nbyte;
        if (nbyte > elf_brk - elf_bss)
          nbyte = elf_brk - elf_bss;
        (void)clear_user(reinterpret_cast<void __user *>(elf_bss + load_bias), nbyte);
      }
    }
    int elf_prot = make_prot(ph->p_flags);
    int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
    unsigned long vaddr = ph->p_vaddr;
    unsigned long total_size = 0;
    // Fixed programs and every segment after the first go exactly where they belong. A movable
    // program with an interpreter gets a chosen base, while one without leaves the place to
    // vm_mmap, so it stays clear of the area where programs run through an interpreter are put.
    if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
      elf_flags |= MAP_FIXED;
    } else if (loc->elf_ex.e_type == ET_DYN) {
      if (elf_interpreter) {
        load_bias = ELF_ET_DYN_BASE;
        if (current->flags & PF_RANDOMIZE)
          load_bias += arch_mmap_rnd();
        elf_flags |= MAP_FIXED;
      } else {
        load_bias = 0;
      }
      load_bias = ELF_PAGESTART(load_bias - vaddr);
      total_size = total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
      if (!total_size) {
        retval = -EINVAL;
        goto out_free_dentry;
      }
    }
    error = elf_map(bprm->file, load_bias + vaddr, ph, elf_prot, elf_flags, total_size);
    if (bad_addr(error)) {
      retval = static_cast<int>(map_error(error));
      goto out_free_dentry;
    }
    if (!load_addr_set) {
      load_addr_set = 1;
      // The address of file offset 0, from which create_elf_tables finds the program headers.
      load_addr = ph->p_vaddr - ph->p_offset;
      if (loc->elf_ex.e_type == ET_DYN) {
        // Corrects the bias by the gap between the requested and the actual page; with MAP_FIXED
        // the gap is 0. If the request was 0 and the mapping came to 0x77e00000, the bias grows by
        // 0x77e00000.
        load_bias += error - ELF_PAGESTART(load_bias + vaddr);
        load_addr += load_bias;
      }
    }
    unsigned long k = ph->p_vaddr;
    if (k < start_code)
      start_code = k;
    if (start_data < k)
      start_data = k;
    if (bad_addr(k) || ph->p_filesz > ph->p_memsz || ph->p_memsz > TASK_SIZE || TASK_SIZE - ph->p_memsz < k) {
      retval = -EINVAL;
      goto out_free_dentry;
    }
    k = ph->p_vaddr + ph->p_filesz;
    if (k > elf_bss)
      elf_bss = k;
    if ((ph->p_flags & PF_X) && end_code < k)
      end_code = k;
    if (end_data < k)
      end_data = k;
    k = ph->p_vaddr + ph->p_memsz;
    // The protection is taken from the segment that reaches highest, as the zero pages extend that
    // one.
    if (k > elf_brk) {
      bss_prot = elf_prot;
      elf_brk = k;
    }
  }

  // The loop collects linked addresses and adds the bias where it needs it; from here on the
  // values are real addresses.
  loc->elf_ex.e_entry += load_bias;
  elf_bss += load_bias;
  elf_brk += load_bias;
  start_code += load_bias;
  end_code += load_bias;
  start_data += load_bias;
  end_data += load_bias;

  retval = set_brk(elf_bss, elf_brk, bss_prot);
  if (retval)
    goto out_free_dentry;
  // With equal ends no segment asks for zero memory at the top, so the rest of the last file page
  // is left alone.
  if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
    retval = -EFAULT;
    goto out_free_dentry;
  }

  if (elf_interpreter) {
    elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
    if (!IS_ERR_VALUE(elf_entry)) {
      interp_load_addr = elf_entry;
      elf_entry += loc->interp_elf_ex.e_entry;
    }
    if (bad_addr(elf_entry)) {
      retval = static_cast<int>(map_error(elf_entry));
      goto out_free_dentry;
    }
    // Gives back the write denial and the reference on the interpreter file; the null pointer
    // keeps the cleanup below from doing so again.
    allow_write_access(interpreter);
    fput(interpreter);
    interpreter = nullptr;
  } else {
    elf_entry = loc->elf_ex.e_entry;
    if (bad_addr(elf_entry)) {
      retval = -EINVAL;
      goto out_free_dentry;
    }
  }

  set_binfmt(&elf_format);
  // Must come before create_elf_tables, which puts the vdso address into the auxiliary vector.
  retval = arch_setup_additional_pages(bprm, elf_interpreter ? 1 : 0);
  if (retval < 0)
    goto out_free_dentry;

  retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr);
  if (retval < 0)
    goto out_free_dentry;
  current->mm->end_code = end_code;
  current->mm->start_code = start_code;
  current->mm->start_data = start_data;
  current->mm->end_data = end_data;
  // Replaces the value stored after setup_arg_pages, since create_elf_tables has moved the stack
  // pointer down.
  current->mm->start_stack = bprm->p;
  // A setting of 1 randomises the stack and the mappings but leaves the heap directly behind the
  // program's data.
  if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
    // A static position-independent program's heap moves out of the way of
    // its own mappings before it is randomised.
    if (loc->elf_ex.e_type == ET_DYN && !elf_interpreter)
      current->mm->brk = current->mm->start_brk = ELF_ET_DYN_BASE;
    current->mm->brk = current->mm->start_brk = arch_randomize_brk(current->mm);
  }
  if (current->personality & MMAP_PAGE_ZERO) {
    // Programs of some old systems read address 0; its page is there for them.
    (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
  }

  // Only the stack pointer and the entry survive from the old registers.
  for (int r = 1; r <= 28; r++)
    regs->regs[r] = 0;
  // Register 29 is left out of the clearing: it is the stack pointer, which start_thread sets.
  regs->regs[30] = 0;
  regs->regs[31] = 0;
  regs->hi = 0;
  regs->lo = 0;
  start_thread(regs, elf_entry, bprm->p);
  retval = 0;

// Success runs through here too: the buffers were needed only for loading. The labels release
// things in reverse order of acquisition, and a later label skips what was not yet acquired.
out_free_dentry:
  kfree(interp_elf_phdata);
  if (interpreter) {
    allow_write_access(interpreter);
    fput(interpreter);
  }
out_free_interp:
  kfree(elf_interpreter);
out_free_ph:
  kfree(elf_phdata);
out:
  kfree(loc);
  return retval;
}

binfmt elf_format = {.lh = LIST_HEAD_INIT(elf_format.lh),
                     .module = nullptr,
                     .load_binary = load_elf_binary,
                     .load_shlib = nullptr,
                     .core_dump = elf_core_dump,
                     .min_coredump = 4096};

namespace {

int __init init_elf_binfmt() {
  register_binfmt(&elf_format);
  return 0;
}

}  // namespace

__define_initcall_ordered(init_elf_binfmt, 1, "491");

}  // namespace zavik
