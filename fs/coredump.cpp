// Core dumps: the name template, the file target and its safety checks, the
// positioned writes against the size limit, and the ELF core writer with its
// notes and memory segments.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <zavik/binfmts.h>
#include <zavik/coredump.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/elf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/highmem.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/namei.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/regset.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/siginfo.h>
#include <zavik/slab.h>
#include <zavik/rwsem.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/timekeeping.h>
#include <zavik/dumpable.h>
#include <zavik/fdtable.h>
#include <zavik/irqflags.h>
#include <asm/thread_info.h>
#include <zavik/uaccess.h>
#include <zavik/uidgid.h>
#include <zavik/bug.h>

namespace zavik {

extern int core_uses_pid;
extern char core_pattern[];
extern int suid_dumpable;
long do_unlinkat(int dfd, const char __user *pathname);
void mips_dump_regs32(u32 *uregs, const pt_regs *regs);

namespace {

constexpr unsigned long MMF_DUMPABLE_MASK = 3;
constexpr unsigned long MMF_DUMP_ANON_PRIVATE = 1ul << 2;
constexpr unsigned long MMF_DUMP_ANON_SHARED = 1ul << 3;
constexpr unsigned long MMF_DUMP_MAPPED_PRIVATE = 1ul << 4;
constexpr unsigned long MMF_DUMP_MAPPED_SHARED = 1ul << 5;
constexpr unsigned long MMF_DUMP_ELF_HEADERS = 1ul << 6;
constexpr unsigned long MMF_DUMP_HUGETLB_PRIVATE = 1ul << 7;
constexpr unsigned long MMF_DUMP_HUGETLB_SHARED = 1ul << 8;
constexpr unsigned PAGE = 4096;

// ---- the name ----------------------------------------------------------------

struct core_name {
  char *corename;
  int used, size;
};

int cn_grow(core_name *cn, int need) {
  int size = cn->size;
  while (size < need + 1)
    size *= 2;
  char *n = static_cast<char *>(krealloc(cn->corename, static_cast<size_t>(size), GFP_KERNEL));
  if (!n)
    return -ENOMEM;
  cn->corename = n;
  cn->size = size;
  return 0;
}

int cn_append(core_name *cn, const char *s, int len) {
  if (cn->used + len + 1 > cn->size && cn_grow(cn, cn->used + len))
    return -ENOMEM;
  memcpy(cn->corename + cn->used, s, static_cast<size_t>(len));
  cn->used += len;
  cn->corename[cn->used] = '\0';
  return 0;
}

int cn_printf(core_name *cn, const char *fmt, long long v) {
  char buf[32];
  int len = snprintf(buf, sizeof(buf), fmt, v);
  return cn_append(cn, buf, len);
}

// Appends an inserted piece so that it cannot name another directory: "."
// and ".." lose their first character to '!', an empty piece is "!", every
// '/' is '!'. For a helper's command line white space becomes '!' too, so
// that a piece adds no argument.
int cn_esc(core_name *cn, const char *piece, bool helper) {
  int start = cn->used;
  if (int err = cn_append(cn, piece, static_cast<int>(strlen(piece))))
    return err;
  char *s = cn->corename + start;
  if (!strcmp(s, ".") || !strcmp(s, ".."))
    s[0] = '!';
  else if (!*s)
    return cn_append(cn, "!", 1);
  for (; *s; s++)
    if (*s == '/' || (helper && (*s == ' ' || *s == '\t' || *s == '\n')))
      *s = '!';
  return 0;
}

int format_corename(core_name *cn, coredump_params *cprm) {
  const char *pat = core_pattern;
  bool ispipe = *pat == '|';
  bool pid_in_pattern = false;
  cn->used = 0;
  cn->corename = nullptr;
  cn->size = 128;
  cn->corename = static_cast<char *>(kmalloc(static_cast<size_t>(cn->size), GFP_KERNEL));
  if (!cn->corename)
    return -ENOMEM;
  cn->corename[0] = '\0';
  if (ispipe)
    pat++;
  const cred *c = current_cred();
  int err = 0;
  for (; *pat && !err; pat++) {
    if (*pat != '%') {
      err = cn_append(cn, pat, 1);
      continue;
    }
    pat++;
    switch (*pat) {
      case 0:
        goto out;
      case '%':
        err = cn_append(cn, "%", 1);
        break;
      case 'p':
        pid_in_pattern = true;
        err = cn_printf(cn, "%lld", task_tgid_vnr(current));
        break;
      case 'P':
        err = cn_printf(cn, "%lld", current->tgid);
        break;
      case 'i':
        err = cn_printf(cn, "%lld", task_pid_vnr(current));
        break;
      case 'I':
        err = cn_printf(cn, "%lld", current->pid);
        break;
      case 'u':
        err = cn_printf(cn, "%lld", from_kuid_munged(c->user_ns, c->uid));
        break;
      case 'g':
        err = cn_printf(cn, "%lld", static_cast<u32>(c->gid));
        break;
      case 'd':
        err = cn_printf(cn, "%lld", static_cast<long long>(cprm->mm_flags & MMF_DUMPABLE_MASK));
        break;
      case 's':
        err = cn_printf(cn, "%lld", cprm->siginfo->si_signo);
        break;
      case 't':
        err = cn_printf(cn, "%lld", ktime_get_real_seconds());
        break;
      case 'h': {
        down_read(&uts_sem);
        err = cn_esc(cn, utsname()->nodename, ispipe);
        up_read(&uts_sem);
        break;
      }
      case 'e': {
        char comm[sizeof(current->comm)];
        err = cn_esc(cn, __get_task_comm(comm, sizeof(comm), current), ispipe);
        break;
      }
      case 'E': {
        file *exe = get_mm_exe_file(current->mm);
        if (!exe) {
          char comm[sizeof(current->comm)];
          char piece[sizeof(comm) + 16];
          snprintf(piece, sizeof(piece), "%s (path unknown)", __get_task_comm(comm, sizeof(comm), current));
          err = cn_esc(cn, piece, ispipe);
          break;
        }
        char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
        if (!buf) {
          err = -ENOMEM;
        } else {
          char *p = file_path(exe, buf, PATH_MAX);
          err = IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : cn_esc(cn, p, ispipe);
          kfree(buf);
        }
        fput(exe);
        break;
      }
      case 'c':
        err = cn_printf(cn, "%lld", static_cast<long long>(current->signal->rlim[RLIMIT_CORE].rlim_cur));
        break;
      default:
        break;
    }
  }
out:
  if (!err && !ispipe && !pid_in_pattern && core_uses_pid)
    err = cn_printf(cn, ".%lld", task_tgid_vnr(current));
  return err ? err : ispipe;
}

// ---- writes ------------------------------------------------------------------

bool dump_interrupted() { return fatal_signal_pending(current) || signal_pending(current); }

}  // namespace

int dump_emit(coredump_params *cprm, const void *addr, int nr) {
  if (static_cast<unsigned long long>(cprm->written) + static_cast<unsigned long long>(nr) > cprm->limit)
    return 0;
  const char *p = static_cast<const char *>(addr);
  while (nr) {
    if (dump_interrupted())
      return 0;
    loff_t pos = cprm->pos;
    ssize_t n = __kernel_write(cprm->file, p, static_cast<size_t>(nr), &pos);
    if (n <= 0)
      return 0;
    cprm->pos = pos;
    cprm->written += n;
    p += n;
    nr -= static_cast<int>(n);
  }
  return 1;
}

int dump_skip(coredump_params *cprm, size_t nr) {
  static const char zeroes[PAGE] = {};
  file *f = cprm->file;
  if (f->f_mode & FMODE_LSEEK) {
    if (dump_interrupted() || vfs_llseek(f, static_cast<loff_t>(nr), SEEK_CUR) < 0)
      return 0;
    cprm->pos += static_cast<loff_t>(nr);
    return 1;
  }
  while (nr > PAGE) {
    if (!dump_emit(cprm, zeroes, PAGE))
      return 0;
    nr -= PAGE;
  }
  return dump_emit(cprm, zeroes, static_cast<int>(nr));
}

int dump_align(coredump_params *cprm, int align) {
  unsigned mod = static_cast<unsigned>(cprm->pos) & static_cast<unsigned>(align - 1);
  if (align & (align - 1))
    return 0;
  return mod ? dump_skip(cprm, static_cast<size_t>(align) - mod) : 1;
}

void dump_truncate(coredump_params *cprm) {
  file *f = cprm->file;
  if (!(f->f_mode & FMODE_LSEEK))
    return;
  loff_t offset = vfs_llseek(f, 0, SEEK_CUR);
  if (i_size_read(file_inode(f)) < offset)
    do_truncate(f->f_path.dentry, offset, 0, f);
}

// ---- the ELF core writer -------------------------------------------------------

namespace {

struct elf_siginfo {
  s32 si_signo, si_code, si_errno;
};

struct elf_timeval {
  s32 tv_sec, tv_usec;
};

struct elf_prstatus {
  elf_siginfo pr_info;
  s16 pr_cursig;
  u16 pad;
  u32 pr_sigpend, pr_sighold;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  elf_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
  u32 pr_reg[45];
  s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 256, "o32 status note is 256 bytes");

struct elf_prpsinfo {
  char pr_state, pr_sname, pr_zomb, pr_nice;
  u32 pr_flag;
  u32 pr_uid, pr_gid;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  char pr_fname[16];
  char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 128, "o32 process note is 128 bytes");

struct elf32_ehdr {
  u8 e_ident[16];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
  u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf32_ehdr) == 52, "ELF header");

struct elf32_phdr {
  u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf32_phdr) == 32, "program header");

struct elf32_shdr {
  u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40, "section header");

struct memelfnote {
  const char *name;
  u32 type;
  u32 datasz;
  const void *data;
};

constexpr u32 NT_PRPSINFO = 3, NT_AUXV = 6, NT_SIGINFO = 0x53494749;
constexpr u16 PN_XNUM = 0xffff;

u32 notesize(const memelfnote &n) {
  return 12 + ((static_cast<u32>(strlen(n.name)) + 1 + 3) & ~3u) + ((n.datasz + 3) & ~3u);
}

bool writenote(const memelfnote &n, coredump_params *cprm) {
  u32 hdr[3] = {static_cast<u32>(strlen(n.name)) + 1, n.datasz, n.type};
  return dump_emit(cprm, hdr, sizeof(hdr)) && dump_emit(cprm, n.name, static_cast<int>(hdr[0])) &&
         dump_align(cprm, 4) && dump_emit(cprm, n.data, static_cast<int>(n.datasz)) && dump_align(cprm, 4);
}

bool always_dump_vma(const vm_area_struct *vma) {
  // The vdso and other special mappings are named by their operations.
  return vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(const_cast<vm_area_struct *>(vma));
}

unsigned long vma_dump_size(vm_area_struct *vma, unsigned long mm_flags) {
  unsigned long whole = vma->vm_end - vma->vm_start;
  if (always_dump_vma(vma))
    return whole;
  if (vma->vm_flags & VM_DONTDUMP)
    return 0;
  if (vma->vm_flags & VM_HUGETLB) {
    if ((vma->vm_flags & VM_SHARED) && (mm_flags & MMF_DUMP_HUGETLB_SHARED))
      return whole;
    if (!(vma->vm_flags & VM_SHARED) && (mm_flags & MMF_DUMP_HUGETLB_PRIVATE))
      return whole;
    return 0;
  }
  if (vma->vm_flags & VM_IO)
    return 0;
  if (vma->vm_flags & VM_SHARED) {
    bool anon = !vma->vm_file || file_inode(vma->vm_file)->i_nlink == 0;
    if (anon ? (mm_flags & MMF_DUMP_ANON_SHARED) : (mm_flags & MMF_DUMP_MAPPED_SHARED))
      return whole;
    return 0;
  }
  if (vma->anon_vma && (mm_flags & MMF_DUMP_ANON_PRIVATE))
    return whole;
  if (!vma->vm_file)
    return 0;
  if (mm_flags & MMF_DUMP_MAPPED_PRIVATE)
    return whole;
  if ((mm_flags & MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
    u32 word = 0;
    if (copy_from_user(&word, reinterpret_cast<const void __user *>(vma->vm_start), sizeof(word)))
      return 0;
    if (word == 0x7f454c46)  // "\177ELF" read big-endian
      return PAGE;
  }
  return 0;
}

elf_timeval ns_to_tv(u64 ns) {
  elf_timeval tv;
  tv.tv_sec = static_cast<s32>(div_u64(ns, 1000000000ull));
  tv.tv_usec = static_cast<s32>(div_u64(ns - static_cast<u64>(tv.tv_sec) * 1000000000ull, 1000));
  return tv;
}

void fill_prstatus(elf_prstatus *s, task_struct *p, int signr) {
  memset(s, 0, sizeof(*s));
  s->pr_info.si_signo = s->pr_cursig = static_cast<s16>(signr);
  s->pr_sigpend = p->pending.signal.sig[0];
  s->pr_sighold = p->blocked.sig[0];
  s->pr_pid = task_pid_vnr(p);
  s->pr_ppid = task_tgid_vnr(p->real_parent);
  s->pr_pgrp = task_pgrp_vnr(p);
  s->pr_sid = task_session_vnr(p);
  if (thread_group_leader(p)) {
    task_cputime t;
    thread_group_cputime(p, &t);
    s->pr_utime = ns_to_tv(t.utime);
    s->pr_stime = ns_to_tv(t.stime);
  } else {
    s->pr_utime = ns_to_tv(p->utime);
    s->pr_stime = ns_to_tv(p->stime);
  }
  s->pr_cutime = ns_to_tv(p->signal->cutime);
  s->pr_cstime = ns_to_tv(p->signal->cstime);
}

void fill_psinfo(elf_prpsinfo *ps, task_struct *p, mm_struct *mm) {
  memset(ps, 0, sizeof(*ps));
  unsigned long len = mm->arg_end - mm->arg_start;
  if (len >= sizeof(ps->pr_psargs))
    len = sizeof(ps->pr_psargs) - 1;
  if (!copy_from_user(ps->pr_psargs, reinterpret_cast<const void __user *>(mm->arg_start), len)) {
    for (unsigned long i = 0; i < len; i++)
      if (!ps->pr_psargs[i])
        ps->pr_psargs[i] = ' ';
    ps->pr_psargs[len] = 0;
  } else {
    memset(ps->pr_psargs, 0, sizeof(ps->pr_psargs));
  }
  ps->pr_pid = task_pid_vnr(p);
  ps->pr_ppid = task_tgid_vnr(p->real_parent);
  ps->pr_pgrp = task_pgrp_vnr(p);
  ps->pr_sid = task_session_vnr(p);
  unsigned long state = static_cast<unsigned long>(p->state);
  int i = state ? __builtin_ffsl(static_cast<long>(state)) : 0;
  ps->pr_state = static_cast<char>(i);
  ps->pr_sname = (i < 0 || i > 5) ? '.' : "RSDTZW"[i];
  ps->pr_zomb = ps->pr_sname == 'Z';
  ps->pr_nice = static_cast<char>(task_nice(p));
  ps->pr_flag = p->flags;
  const cred *c = __task_cred(p);
  ps->pr_uid = from_kuid_munged(c->user_ns, c->uid);
  ps->pr_gid = static_cast<u32>(c->gid);
  char comm[sizeof(p->comm)];
  (void)strscpy(ps->pr_fname, __get_task_comm(comm, sizeof(comm), p), sizeof(ps->pr_fname));
}

}  // namespace

int elf_core_dump(coredump_params *cprm) {
  mm_struct *mm = current->mm;
  const user_regset_view *view = task_user_regset_view(current);
  if (!view->n || view->regsets[0].core_note_type != NT_PRSTATUS) {
    WARN(1, "core dump: the first register set is not the status set\n");
    return 0;
  }
  u32 segs = static_cast<u32>(mm->map_count) + 1;
  u16 e_phnum = segs > PN_XNUM ? PN_XNUM : static_cast<u16>(segs);

  // The notes of the one thread at the rendezvous (the dumper).
  auto *status = static_cast<elf_prstatus *>(kzalloc(sizeof(elf_prstatus), GFP_KERNEL));
  auto *psinfo = static_cast<elf_prpsinfo *>(kzalloc(sizeof(elf_prpsinfo), GFP_KERNEL));
  u64 *fpregs = static_cast<u64 *>(kzalloc(33 * sizeof(u64), GFP_KERNEL));
  bool has_dumped = false;
  if (!status || !psinfo || !fpregs)
    goto out;
  {
    fill_prstatus(status, current, cprm->siginfo->si_signo);
    mips_dump_regs32(status->pr_reg, cprm->regs);
    bool fp = current->flags & PF_USED_MATH;
    if (fp && view->n > 1)
      status->pr_fpvalid = view->regsets[1].get(current, &view->regsets[1], 0, 33 * 8, fpregs, nullptr) == 0;
    fill_psinfo(psinfo, current->group_leader, mm);
    unsigned auxv_words = 0;
    while (auxv_words + 2 <= AT_VECTOR_SIZE && mm->saved_auxv[auxv_words])
      auxv_words += 2;
    auxv_words += 2;  // the terminating pair
    if (auxv_words > AT_VECTOR_SIZE)
      auxv_words = AT_VECTOR_SIZE;

    memelfnote notes[5];
    unsigned nnotes = 0;
    notes[nnotes++] = {"CORE", NT_PRSTATUS, sizeof(elf_prstatus), status};
    notes[nnotes++] = {"CORE", NT_PRPSINFO, sizeof(elf_prpsinfo), psinfo};
    notes[nnotes++] = {"CORE", NT_SIGINFO, sizeof(siginfo), cprm->siginfo};
    notes[nnotes++] = {"CORE", NT_AUXV, auxv_words * 4, mm->saved_auxv};
    // FIXME: the mapped-files note (`fill_files_note`) is left out.
    if (status->pr_fpvalid)
      notes[nnotes++] = {"CORE", NT_PRFPREG, 33 * 8, fpregs};
    has_dumped = true;

    u32 notes_size = 0;
    for (unsigned i = 0; i < nnotes; i++)
      notes_size += notesize(notes[i]);
    u32 offset = sizeof(elf32_ehdr) + segs * sizeof(elf32_phdr);
    u32 dataoff = (offset + notes_size + PAGE - 1) & ~(PAGE - 1);

    elf32_ehdr eh;
    memset(&eh, 0, sizeof(eh));
    eh.e_ident[0] = 0x7f, eh.e_ident[1] = 'E', eh.e_ident[2] = 'L', eh.e_ident[3] = 'F';
    eh.e_ident[4] = 1;  // 32-bit
    eh.e_ident[5] = 2;  // big-endian
    eh.e_ident[6] = 1;
    eh.e_type = 4;
    eh.e_machine = view->e_machine;
    eh.e_version = 1;
    eh.e_phoff = sizeof(elf32_ehdr);
    eh.e_ehsize = sizeof(elf32_ehdr);
    eh.e_phentsize = sizeof(elf32_phdr);
    eh.e_phnum = e_phnum;
    // Extended numbering: the real count is in the one section header,
    // which goes at the end of the file.
    u32 e_shoff = dataoff;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
      e_shoff += static_cast<u32>(vma_dump_size(vma, cprm->mm_flags));
    if (e_phnum == PN_XNUM) {
      eh.e_shoff = e_shoff;
      eh.e_shentsize = sizeof(elf32_shdr);
      eh.e_shnum = 1;
    }
    if (!dump_emit(cprm, &eh, sizeof(eh)))
      goto out;
    elf32_phdr ph;
    memset(&ph, 0, sizeof(ph));
    ph.p_type = 4;  // notes
    ph.p_offset = offset;
    ph.p_filesz = notes_size;
    if (!dump_emit(cprm, &ph, sizeof(ph)))
      goto out;
    u32 data = dataoff;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
      memset(&ph, 0, sizeof(ph));
      ph.p_type = PT_LOAD;
      ph.p_offset = data;
      ph.p_vaddr = vma->vm_start;
      ph.p_filesz = static_cast<u32>(vma_dump_size(vma, cprm->mm_flags));
      ph.p_memsz = vma->vm_end - vma->vm_start;
      data += ph.p_filesz;
      ph.p_flags = ((vma->vm_flags & VM_READ) ? PF_R : 0) | ((vma->vm_flags & VM_WRITE) ? PF_W : 0) |
                   ((vma->vm_flags & VM_EXEC) ? PF_X : 0);
      ph.p_align = PAGE;
      if (!dump_emit(cprm, &ph, sizeof(ph)))
        goto out;
    }
    for (unsigned i = 0; i < nnotes; i++)
      if (!writenote(notes[i], cprm))
        goto out;
    if (!dump_skip(cprm, dataoff - static_cast<u32>(cprm->pos)))
      goto out;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
      unsigned long end = vma->vm_start + vma_dump_size(vma, cprm->mm_flags);
      for (unsigned long addr = vma->vm_start; addr < end; addr += PAGE) {
        page *pg = get_dump_page(addr);
        bool stop;
        if (pg) {
          stop = !dump_emit(cprm, kmap(pg), PAGE);
          put_page(pg);
        } else {
          stop = !dump_skip(cprm, PAGE);
        }
        if (stop)
          goto out;
      }
    }
    dump_truncate(cprm);
    if (e_phnum == PN_XNUM) {
      elf32_shdr sh;
      memset(&sh, 0, sizeof(sh));
      sh.sh_size = 1;
      sh.sh_info = segs;
      dump_emit(cprm, &sh, sizeof(sh));
    }
  }
out:
  kfree(status);
  kfree(psinfo);
  kfree(fpregs);
  return has_dumped;
}

// ---- the dump ------------------------------------------------------------------

void do_coredump(const siginfo *info) {
  mm_struct *mm = current->mm;
  if (!mm)
    return;
  binfmt *fmt = mm->binfmt;
  coredump_params cprm = {};
  cprm.siginfo = info;
  cprm.regs = reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned char *>(current->stack) + PT_FRAME_OFFSET);
  cprm.limit = current->signal->rlim[RLIMIT_CORE].rlim_cur;
  cprm.mm_flags = mm->flags;
  if (!fmt || !fmt->core_dump)
    return;
  int policy = static_cast<int>(cprm.mm_flags & MMF_DUMPABLE_MASK);
  if (!policy)
    return;
  // FIXME: the rendezvous of the space's other users (`coredump_wait`,
  // the `core_state` record and its wait in the exit path) is not built: a
  // space with other users is not dumped.
  if (atomic_read(&mm->mm_users) > 1 || !thread_group_empty(current) || signal_group_exit(current->signal))
    return;
  cred *dump_cred = prepare_creds();
  if (!dump_cred)
    return;
  bool need_suid_safe = false;
  if (policy == SUID_DUMP_ROOT) {
    dump_cred->fsuid = GLOBAL_ROOT_UID;
    need_suid_safe = true;
  }
  const cred *old_cred = override_creds(dump_cred);
  core_name cn = {};
  int ispipe = format_corename(&cn, &cprm);
  file *f = nullptr;
  bool dumped = false;
  if (ispipe < 0) {
    pr_warn("format_corename failed\n");
    pr_warn("Aborting core\n");
    goto fail;
  }
  if (ispipe) {
    // FIXME: dumps to a helper (`umh_pipe_setup`)
    // are not built: a "|" template dumps nothing.
    pr_info("Core dump to |%s pipe failed\n", cn.corename);
    goto fail;
  }
  if (cprm.limit < fmt->min_coredump)
    goto fail;
  if (need_suid_safe && cn.corename[0] != '/') {
    char comm[sizeof(current->comm)];
    pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(current),
            __get_task_comm(comm, sizeof(comm), current));
    pr_warn("Skipping core dump\n");
    goto fail;
  }
  {
    constexpr int open_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | O_EXCL;
    if (need_suid_safe) {
      // Relative to the initial task's root; an existing file stays.
      path root = init_task.fs->root;
      f = file_open_root(root.dentry, root.mnt, cn.corename, open_flags, 0600);
    } else {
      // Replace an existing file (errors ignored): the open is exclusive.
      thread_info *ti = current_thread_info();
      unsigned long limit = ti->addr_limit;
      ti->addr_limit = 0;
      (void)do_unlinkat(AT_FDCWD, reinterpret_cast<const char __user *>(cn.corename));
      ti->addr_limit = limit;
      f = filp_open(cn.corename, open_flags, 0600);
    }
    if (IS_ERR(f)) {
      f = nullptr;
      goto fail;
    }
    inode *ino = file_inode(f);
    if (ino->i_nlink > 1 || d_unhashed(f->f_path.dentry) || !S_ISREG(ino->i_mode) ||
        !uid_eq(ino->i_uid, current_fsuid()) || (ino->i_mode & 0677) != 0600 || !(f->f_mode & FMODE_CAN_WRITE) ||
        do_truncate(f->f_path.dentry, 0, 0, f))
      goto fail;
    cprm.file = f;
    if (!dump_interrupted()) {
      sb_start_write(ino->i_sb);
      dumped = fmt->core_dump(&cprm);
      sb_end_write(ino->i_sb);
    }
  }
fail:
  if (f)
    filp_close(f, nullptr);
  kfree(cn.corename);
  if (dumped && !fatal_signal_pending(current)) {
    irq_save_guard guard;  // the handler lock
    current->signal->group_exit_code = info->si_signo | 0x80;
    current->signal->flags = SIGNAL_GROUP_EXIT;
  }
  revert_creds(old_cred);
  put_cred(dump_cred);
}

}  // namespace zavik
