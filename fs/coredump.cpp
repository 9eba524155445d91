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
#include <zavik/atomic.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/poll.h>
#include <zavik/signal.h>
#include <zavik/sched/mm.h>
#include <zavik/umh.h>
#include <zavik/vmalloc.h>
#include "internal.h"

namespace zavik {

// The settings of kernel.core_pattern, core_uses_pid and core_pipe_limit.
char core_pattern[128] = "core";
// Used only for a file target: non-zero appends ".<pid>" to the name unless the pattern already
// held %p.
int core_uses_pid;
// Zero means no limit on dump helpers running at once, and also that the dumper does not wait for
// its helper to finish.
unsigned int core_pipe_limit;
extern int suid_dumpable;

namespace {

// The low two bits of the space's flags are the dump policy; the bits above them choose which
// kinds of memory region go into the core.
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
  // Heap buffer that do_coredump frees, also after a failed format_corename.
  char *corename;
  // used leaves out the final NUL, so used + 1 <= size holds after each append.
  int used, size;
};

// Doubles until need characters and a NUL fit: size 128 with need 300 gives 256, then 512. The
// size must not start at zero or the loop would not end; format_corename starts it at 128.
int cn_grow(core_name *cn, int need) {
  int size = cn->size;
  while (size < need + 1)
    size *= 2;
  // The result goes into a local first: on failure cn still holds the old buffer, which the caller
  // goes on to free.
  char *n = static_cast<char *>(krealloc(cn->corename, static_cast<size_t>(size), GFP_KERNEL));
  if (!n)
    return -ENOMEM;
  cn->corename = n;
  cn->size = size;
  return 0;
}

int cn_append(core_name *cn, const char *s, int len) {
  // The extra 1 is for the NUL. With size 128 and used 120, 7 more characters just fit and 8 make
  // the buffer grow to 256.
  if (cn->used + len + 1 > cn->size && cn_grow(cn, cn->used + len))
    return -ENOMEM;
  // len is trusted over any NUL in s, which lets format_corename pass one character out of the
  // middle of the pattern.
  memcpy(cn->corename + cn->used, s, static_cast<size_t>(len));
  cn->used += len;
  cn->corename[cn->used] = '\0';
  return 0;
}

// fmt must take exactly one long long. The longest 64-bit number has 20 characters, so 32 bytes
// also leave room for the "." that core_uses_pid puts in front.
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
  // An index and not a pointer, because the append may move the buffer.
  int start = cn->used;
  if (int err = cn_append(cn, piece, static_cast<int>(strlen(piece))))
    return err;
  // The piece is the last thing in the buffer and ends in NUL, so the comparisons and the loop
  // below see it alone and leave the text before it as it was.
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

// The executable's path, escaped; the command name with " (path unknown)"
// when the space has no executable file.
int cn_print_exe_file(core_name *cn, bool helper) {
  file *exe = get_mm_exe_file(current->mm);
  if (!exe) {
    char comm[sizeof(current->comm)];
    // The added text is 15 characters and a NUL, so the 16 extra bytes are enough for the longest
    // command name. For a helper, "foo" ends up as "foo!(path!unknown)".
    char piece[sizeof(comm) + 16];
    snprintf(piece, sizeof(piece), "%s (path unknown)", __get_task_comm(comm, sizeof(comm), current));
    return cn_esc(cn, piece, helper);
  }
  char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
  int err = -ENOMEM;
  if (buf) {
    // The path returned lies inside buf, or is an error pointer, so it is copied into the name
    // before buf is freed.
    char *path = file_path(exe, buf, PATH_MAX);
    err = IS_ERR(path) ? PTR_ERR<int>(path) : cn_esc(cn, path, helper);
    kfree(buf);
  }
  fput(exe);
  return err;
}

// Expands core_pattern into cn. Returns 1 for a helper's command line, 0 for a file name and a
// negative error otherwise. Pattern "core.%p" in process 42 gives "core.42"; plain "core" gives
// the same when core_uses_pid is set.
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
  // The leading '|' only selects the helper and is not part of its command line.
  if (ispipe)
    pat++;
  const cred *c = current_cred();
  int err = 0;
  for (; *pat && !err; pat++) {
    // Characters of the pattern itself are copied as they are, so a '/' written there still
    // separates directories; only the inserted pieces go through cn_esc.
    if (*pat != '%') {
      err = cn_append(cn, pat, 1);
      continue;
    }
    pat++;
    switch (*pat) {
      case 0:
        // A lone '%' at the end is dropped. The jump is needed because the loop's own pat++ would
        // step over the NUL and read on past the pattern.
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
        // Held while the name is copied, so that a change of host name cannot be seen half done.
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
      case 'E':
        err = cn_print_exe_file(cn, ispipe);
        break;
      case 'c':
        // Reads the process's own limit and not cprm->limit, which do_coredump later raises for a
        // helper.
        err = cn_printf(cn, "%lld", static_cast<long long>(current->signal->rlim[RLIMIT_CORE].rlim_cur));
        break;
      default:
        // An unknown letter vanishes together with its '%'.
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

// Writes all nr bytes and returns 1, or returns 0 when the limit, a pending signal or a failed
// write stops it. A piece that would pass the limit is not begun: with limit 10000 and 8192
// written, a 4096-byte page writes nothing. Zero bytes succeed if the limit is not already passed.
int dump_emit(coredump_params *cprm, const void *addr, int nr) {
  // The sum is made in 64 bits so that it cannot wrap when the limit is ~0ul, as it is for
  // helpers.
  if (static_cast<unsigned long long>(cprm->written) + static_cast<unsigned long long>(nr) > cprm->limit)
    return 0;
  const char *p = static_cast<const char *>(addr);
  while (nr) {
    if (dump_interrupted())
      return 0;
    // The position counts what was written whatever the file does with the
    // one it is given: a pipe leaves it where it was.
    loff_t pos = cprm->pos;
    // The write may be short, so the loop goes on with the rest, and signals are looked at again
    // before each try.
    ssize_t n = __kernel_write(cprm->file, p, static_cast<size_t>(nr), &pos);
    if (n <= 0)
      return 0;
    cprm->pos += n;
    cprm->written += n;
    p += n;
    nr -= static_cast<int>(n);
  }
  return 1;
}

// Moves the dump forward by nr bytes that read as zero. A seekable file gets a hole, which does
// not count as written against the limit; a pipe has to be sent real zeroes, which do.
int dump_skip(coredump_params *cprm, size_t nr) {
  static const char zeroes[PAGE] = {};
  file *f = cprm->file;
  if (f->f_mode & FMODE_LSEEK) {
    // Each write names its own position: the file's is kept at the dump's.
    if (dump_interrupted() || vfs_llseek(f, cprm->pos + static_cast<loff_t>(nr), SEEK_SET) < 0)
      return 0;
    cprm->pos += static_cast<loff_t>(nr);
    return 1;
  }
  // Strictly greater, so the last call below gets between 0 and 4096 bytes: 10000 is sent as 4096,
  // 4096 and 1808.
  while (nr > PAGE) {
    if (!dump_emit(cprm, zeroes, PAGE))
      return 0;
    nr -= PAGE;
  }
  return dump_emit(cprm, zeroes, static_cast<int>(nr));
}

// Moves to the next multiple of align, which must be a power of two; other values return 0. At
// position 13 with align 4 the remainder is 1, so 3 bytes are skipped.
int dump_align(coredump_params *cprm, int align) {
  unsigned mod = static_cast<unsigned>(cprm->pos) & static_cast<unsigned>(align - 1);
  if (align & (align - 1))
    return 0;
  return mod ? dump_skip(cprm, static_cast<size_t>(align) - mod) : 1;
}

// A hole at the end does not lengthen a file, since dump_skip only seeks. This extends the file to
// the dump's position so that its size covers every offset in the program headers.
void dump_truncate(coredump_params *cprm) {
  file *f = cprm->file;
  if (!(f->f_mode & FMODE_LSEEK))
    return;
  if (i_size_read(file_inode(f)) < cprm->pos)
    do_truncate(f->f_path.dentry, cprm->pos, 0, f);
}

// ---- the ELF core writer -------------------------------------------------------

namespace {

struct elf_siginfo {
  s32 si_signo, si_code, si_errno;
};

struct elf_timeval {
  s32 tv_sec, tv_usec;
};

// Written to the file byte for byte, so the order and widths are a fixed format: 16 bytes to the
// end of pad, 8 of signal masks, 16 of ids, 32 of times, 180 of registers and 4 for the flag make
// 256.
struct elf_prstatus {
  elf_siginfo pr_info;
  s16 pr_cursig;
  u16 pad;
  u32 pr_sigpend, pr_sighold;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  elf_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
  u32 pr_reg[45];
  // Non-zero only when the floating-point registers were read successfully; it also decides
  // whether their own note is written.
  s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 256, "o32 status note is 256 bytes");

// Also a fixed format: 4 + 4 + 8 + 16 + 16 + 80 bytes make 128.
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

// Only borrows name and data, so both must stay in place until writenote has run.
struct memelfnote {
  const char *name;
  u32 type;
  u32 datasz;
  const void *data;
};

constexpr u32 NT_PRPSINFO = 3, NT_AUXV = 6, NT_SIGINFO = 0x53494749;
constexpr u16 PN_XNUM = 0xffff;

// The size of a note in the file: three header words, then the name with its NUL and the data,
// each padded to 4 bytes. "CORE" takes 8, so the 256-byte status note is 12 + 8 + 256 = 276. It
// must agree with what writenote emits, since the headers are written from these sums before the
// notes are.
u32 notesize(const memelfnote &n) {
  return 12 + ((static_cast<u32>(strlen(n.name)) + 1 + 3) & ~3u) + ((n.datasz + 3) & ~3u);
}

// The padding follows from the dump's position, so a note must start at a multiple of 4. It does:
// the file header has 52 bytes, each program header 32, and every note ends padded.
bool writenote(const memelfnote &n, coredump_params *cprm) {
  u32 hdr[3] = {static_cast<u32>(strlen(n.name)) + 1, n.datasz, n.type};
  return dump_emit(cprm, hdr, sizeof(hdr)) && dump_emit(cprm, n.name, static_cast<int>(hdr[0])) &&
         dump_align(cprm, 4) && dump_emit(cprm, n.data, static_cast<int>(n.datasz)) && dump_align(cprm, 4);
}

bool always_dump_vma(const vm_area_struct *vma) {
  // The vdso and other special mappings are named by their operations.
  return vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(const_cast<vm_area_struct *>(vma));
}

// How many bytes from the region's start go into the core: all, one page or none. The order of the
// tests matters, as an earlier one wins: special mappings are kept even when marked VM_DONTDUMP.
// elf_core_dump asks again for the same region when it adds up sizes, writes headers and writes
// data, and the offsets are right only if the answers agree.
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
    // A shared mapping of a file that has no name left is treated as anonymous memory, since its
    // contents cannot be found by path later.
    bool anon = !vma->vm_file || file_inode(vma->vm_file)->i_nlink == 0;
    if (anon ? (mm_flags & MMF_DUMP_ANON_SHARED) : (mm_flags & MMF_DUMP_MAPPED_SHARED))
      return whole;
    return 0;
  }
  // anon_vma means the private region has got pages of its own. Without the filter bit, a
  // file-backed region still goes on to the file tests below.
  if (vma->anon_vma && (mm_flags & MMF_DUMP_ANON_PRIVATE))
    return whole;
  if (!vma->vm_file)
    return 0;
  if (mm_flags & MMF_DUMP_MAPPED_PRIVATE)
    return whole;
  // Keeps just the first page of a mapped ELF image, enough to tell which binary was mapped there
  // without storing its contents.
  if ((mm_flags & MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
    u32 word = 0;
    // An unreadable first page means the region is left out; it does not fail the dump.
    if (copy_from_user(&word, reinterpret_cast<const void __user *>(vma->vm_start), sizeof(word)))
      return 0;
    if (word == 0x7f454c46)  // "\177ELF" read big-endian
      return PAGE;
  }
  return 0;
}

// 1500000000 ns gives 1 second, and the remaining 500000000 ns give 500000 microseconds.
elf_timeval ns_to_tv(u64 ns) {
  elf_timeval tv;
  tv.tv_sec = static_cast<s32>(div_u64(ns, 1000000000ull));
  tv.tv_usec = static_cast<s32>(div_u64(ns - static_cast<u64>(tv.tv_sec) * 1000000000ull, 1000));
  return tv;
}

// Fills everything but the registers and pr_fpvalid, which stay zero for elf_core_dump to set.
void fill_prstatus(elf_prstatus *s, task_struct *p, int signr) {
  memset(s, 0, sizeof(*s));
  // Each thread's note carries the signal that caused the dump, not one of its own.
  s->pr_info.si_signo = s->pr_cursig = static_cast<s16>(signr);
  s->pr_sigpend = p->pending.signal.sig[0];
  s->pr_sighold = p->blocked.sig[0];
  s->pr_pid = task_pid_vnr(p);
  s->pr_ppid = task_tgid_vnr(p->real_parent);
  s->pr_pgrp = task_pgrp_vnr(p);
  s->pr_sid = task_session_vnr(p);
  // The leader's note reports the time of the whole group; the other threads report just their
  // own.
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
  // Leaves room for the NUL: at most 79 bytes of the arguments are kept.
  if (len >= sizeof(ps->pr_psargs))
    len = sizeof(ps->pr_psargs) - 1;
  if (!copy_from_user(ps->pr_psargs, reinterpret_cast<const void __user *>(mm->arg_start), len)) {
    // The arguments lie in memory separated by NULs. Turning them into spaces makes one string, so
    // "ls", "-l" becomes "ls -l " with a space from the last NUL.
    for (unsigned long i = 0; i < len; i++)
      if (!ps->pr_psargs[i])
        ps->pr_psargs[i] = ' ';
    ps->pr_psargs[len] = 0;
  } else {
    // A failed copy may have filled part of the buffer, so all of it is cleared.
    memset(ps->pr_psargs, 0, sizeof(ps->pr_psargs));
  }
  ps->pr_pid = task_pid_vnr(p);
  ps->pr_ppid = task_tgid_vnr(p->real_parent);
  ps->pr_pgrp = task_pgrp_vnr(p);
  ps->pr_sid = task_session_vnr(p);
  unsigned long state = static_cast<unsigned long>(p->state);
  // The number of the lowest set bit, counted from 1, with 0 for a running task: state 0 is 'R', 1
  // is 'S', 2 is 'D', 4 is 'T', 8 is 'Z' and 16 is 'W'. Higher bits show as '.'.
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

namespace {

constexpr u32 NT_FILE = 0x46494C45;

// The mapped-files note: the count of file-backed regions, the page size,
// each such region's start, end and file page offset, then their paths in
// the same order. Starts at 64 bytes per region and grows by a quarter while
// a path does not fit; false (no note) past 4 MiB or without memory.
bool fill_files_note(memelfnote *note, mm_struct *mm, u32 **bufp) {
  // For now the count of all regions, an upper bound that fixes where the paths start; each try
  // below recounts those that have a file.
  u32 count = static_cast<u32>(mm->map_count);
  u32 size = count * 64;
  // Two leading words and three for each region: with 5 regions the paths start at (2 + 15) * 4 =
  // 68.
  u32 names_ofs = (2 + 3 * count) * 4;
  u32 *data;
  char *name_curpos;
  for (;;) {
    if (size >= 4u * 1024 * 1024)
      return false;
    // Whole pages are used: 3 regions ask for 192 bytes and get 4096. If that is too small, 5120
    // is tried next and becomes 8192.
    size = (size + PAGE - 1) & ~(PAGE - 1);
    data = static_cast<u32 *>(vmalloc(size));
    if (!data)
      return false;
    u32 *start_end_ofs = data + 2;
    name_curpos = reinterpret_cast<char *>(data) + names_ofs;
    u32 remaining = size - names_ofs;
    // Each try starts over in a new buffer, so the count does too.
    count = 0;
    bool grow = false;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
      file *f = vma->vm_file;
      if (!f)
        continue;
      char *filename = file_path(f, name_curpos, static_cast<int>(remaining));
      if (IS_ERR(filename)) {
        // The path did not fit in the room left, which a larger buffer can cure.
        if (PTR_ERR(filename) == -ENAMETOOLONG) {
          grow = true;
          break;
        }
        continue;  // a path that fails otherwise is left out
      }
      // file_path wrote at the end of the room: move it to the front.
      u32 n = static_cast<u32>((name_curpos + remaining) - filename);
      // n includes the path's NUL. With 100 bytes of room and a path of 10, the path lies at
      // offset 90, so 90 bytes stay free once it is moved. This must come after n is worked out
      // from the old value.
      remaining = static_cast<u32>(filename - name_curpos);
      // The old and new places overlap when the path is longer than the room left, so memcpy would
      // not do.
      memmove(name_curpos, filename, n);
      name_curpos += n;
      *start_end_ofs++ = vma->vm_start;
      *start_end_ofs++ = vma->vm_end;
      *start_end_ofs++ = vma->vm_pgoff;
      count++;
    }
    if (!grow)
      break;
    vfree(data);
    size = size * 5 / 4;
  }
  data[0] = count;
  data[1] = PAGE;
  // Close the gap the regions without a file left before the paths.
  u32 unused = static_cast<u32>(mm->map_count) - count;
  // With 5 regions of which 3 are listed, the paths move down by 2 * 12 = 24 bytes, from 68 to 44,
  // which is where a reader that knows only the count of 3 looks for them.
  if (unused) {
    char *names = reinterpret_cast<char *>(data) + names_ofs;
    u32 shift = unused * 3 * 4;
    memmove(names - shift, names, static_cast<size_t>(name_curpos - names));
    name_curpos -= shift;
  }
  *note = {"CORE", NT_FILE, static_cast<u32>(name_curpos - reinterpret_cast<char *>(data)), data};
  *bufp = data;
  return true;
}

}  // namespace

namespace {

// One for each thread other than the dumper. fpregs means something only when status.pr_fpvalid is
// set.
struct thread_notes {
  elf_prstatus status;
  u64 fpregs[33];
};

}  // namespace

// Writes the file header, the program headers, the notes, padding to a page and then the memory.
// The target may be a pipe that cannot be rewound, so all notes are gathered and all offsets
// worked out before the first byte goes out. The regions are walked several times and must not
// change meanwhile, which relies on do_coredump having stopped the space's other users.
int elf_core_dump(coredump_params *cprm) {
  mm_struct *mm = current->mm;
  const user_regset_view *view = task_user_regset_view(current);
  // Register set 0 is later copied straight into pr_reg, so it has to be the one for the status
  // note.
  if (!view->n || view->regsets[0].core_note_type != NT_PRSTATUS) {
    WARN(1, "core dump: the first register set is not the status set\n");
    return 0;
  }
  // One more than the regions, for the segment that holds the notes.
  u32 segs = static_cast<u32>(mm->map_count) + 1;
  // A larger count does not fit the 16-bit field: 70000 segments give 0xffff here and 70000 in the
  // section header's sh_info. Exactly 65535 also reads as the mark, so the tests below compare
  // e_phnum and not segs.
  u16 e_phnum = segs > PN_XNUM ? PN_XNUM : static_cast<u16>(segs);

  // The notes of the one thread at the rendezvous (the dumper).
  auto *status = static_cast<elf_prstatus *>(kzalloc(sizeof(elf_prstatus), GFP_KERNEL));
  auto *psinfo = static_cast<elf_prpsinfo *>(kzalloc(sizeof(elf_prpsinfo), GFP_KERNEL));
  u64 *fpregs = static_cast<u64 *>(kzalloc(33 * sizeof(u64), GFP_KERNEL));
  // These three are set before the first jump to out, which frees all the buffers however far the
  // function got.
  bool has_dumped = false;
  u32 *files_data = nullptr;
  thread_notes *others = nullptr;
  if (!status || !psinfo || !fpregs)
    goto out;
  {
    fill_prstatus(status, current, cprm->siginfo->si_signo);
    // The dumper's registers come from the frame handed in by do_coredump; the other threads' are
    // read through the register set.
    mips_dump_regs32(status->pr_reg, cprm->regs);
    bool fp = current->flags & PF_USED_MATH;
    if (fp && view->n > 1)
      status->pr_fpvalid = view->regsets[1].get(current, &view->regsets[1], 0, 33 * 8, fpregs, nullptr) == 0;
    fill_psinfo(psinfo, current->group_leader, mm);
    unsigned auxv_words = 0;
    // Entries are pairs of words, and a zero type ends the list. The bound keeps both words of a
    // pair inside the array.
    while (auxv_words + 2 <= AT_VECTOR_SIZE && mm->saved_auxv[auxv_words])
      auxv_words += 2;
    auxv_words += 2;  // the terminating pair
    // With no terminator in the array, the pair added above would reach past its end.
    if (auxv_words > AT_VECTOR_SIZE)
      auxv_words = AT_VECTOR_SIZE;

    // Six is the most that can be added: status, process, signal, auxiliary vector, mapped files
    // and floating point.
    memelfnote notes[6];
    unsigned nnotes = 0;
    notes[nnotes++] = {"CORE", NT_PRSTATUS, sizeof(elf_prstatus), status};
    notes[nnotes++] = {"CORE", NT_PRPSINFO, sizeof(elf_prpsinfo), psinfo};
    // The signal information as user space sees it: a kernel record keeps
    // only its layout's fields, and the bytes after them are not the note's.
    u8 user_info[sizeof(siginfo)];
    siginfo_user_image(user_info, cprm->siginfo);
    notes[nnotes++] = {"CORE", NT_SIGINFO, sizeof(user_info), user_info};
    notes[nnotes++] = {"CORE", NT_AUXV, auxv_words * 4, mm->saved_auxv};
    // The mapped-files note is optional: without it the core is still written.
    if (fill_files_note(&notes[nnotes], mm, &files_data))
      nnotes++;
    if (status->pr_fpvalid)
      notes[nnotes++] = {"CORE", NT_PRFPREG, 33 * 8, fpregs};

    // The other threads at the rendezvous: a status note each, and their
    // floating-point registers when used.
    unsigned nthreads = 0;
    // The list is counted here and walked again to fill the array, so it must stay the same in
    // between.
    if (mm->core_state)
      for (core_thread *ct = mm->core_state->dumper.next; ct; ct = ct->next)
        nthreads++;
    if (nthreads) {
      others = static_cast<thread_notes *>(kcalloc(nthreads, sizeof(thread_notes), GFP_KERNEL));
      if (!others)
        goto out;
      unsigned i = 0;
      for (core_thread *ct = mm->core_state->dumper.next; ct; ct = ct->next, i++) {
        thread_notes *tn = &others[i];
        fill_prstatus(&tn->status, ct->task, cprm->siginfo->si_signo);
        (void)view->regsets[0].get(ct->task, &view->regsets[0], 0, sizeof(tn->status.pr_reg), tn->status.pr_reg,
                                   nullptr);
        if ((ct->task->flags & PF_USED_MATH) && view->n > 1)
          tn->status.pr_fpvalid =
              view->regsets[1].get(ct->task, &view->regsets[1], 0, 33 * 8, tn->fpregs, nullptr) == 0;
      }
    }
    // From here the result is true even when a later write fails, so a core cut short by the size
    // limit still counts as dumped.
    has_dumped = true;

    u32 notes_size = 0;
    // This sum must cover the same notes as the writing loops further down, or the notes segment's
    // size and the padding would be wrong.
    for (unsigned i = 0; i < nnotes; i++)
      notes_size += notesize(notes[i]);
    for (unsigned i = 0; i < nthreads; i++) {
      notes_size += notesize({"CORE", NT_PRSTATUS, sizeof(elf_prstatus), &others[i].status});
      if (others[i].status.pr_fpvalid)
        notes_size += notesize({"CORE", NT_PRFPREG, 33 * 8, others[i].fpregs});
    }
    // With 20 regions there are 21 segments, so the notes start at 52 + 21 * 32 = 724. If they
    // take 3000 bytes they end at 3724, and the memory starts at the next page, 4096.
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
    // The section header exists only for the extended count; otherwise these three fields stay
    // zero.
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
    // The running file offset of the next region's bytes. It must advance just as the data loop
    // below does.
    u32 data = dataoff;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
      memset(&ph, 0, sizeof(ph));
      ph.p_type = PT_LOAD;
      ph.p_offset = data;
      ph.p_vaddr = vma->vm_start;
      // May be smaller than p_memsz, down to zero for a region left out: the header still records
      // its address range and permissions.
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
    for (unsigned i = 0; i < nthreads; i++) {
      if (!writenote({"CORE", NT_PRSTATUS, sizeof(elf_prstatus), &others[i].status}, cprm))
        goto out;
      if (others[i].status.pr_fpvalid && !writenote({"CORE", NT_PRFPREG, 33 * 8, others[i].fpregs}, cprm))
        goto out;
    }
    // The position is now the end of the notes, so this pads up to the offset promised in the
    // headers, 372 bytes in the example of 724 + 3000.
    if (!dump_skip(cprm, dataoff - static_cast<u32>(cprm->pos)))
      goto out;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
      unsigned long end = vma->vm_start + vma_dump_size(vma, cprm->mm_flags);
      for (unsigned long addr = vma->vm_start; addr < end; addr += PAGE) {
        // A page that is not there is skipped and not left out, so that the following pages stay
        // at their promised offsets.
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
    // Comes before the section header, since the last pages may have been a hole.
    dump_truncate(cprm);
    if (e_phnum == PN_XNUM) {
      elf32_shdr sh;
      memset(&sh, 0, sizeof(sh));
      sh.sh_size = 1;
      sh.sh_info = segs;
      // The position now equals e_shoff: the page-aligned start of the data plus the sizes of all
      // regions.
      dump_emit(cprm, &sh, sizeof(sh));
    }
  }
out:
  kfree(others);
  vfree(files_data);
  kfree(status);
  kfree(psinfo);
  kfree(fpregs);
  return has_dumped;
}

// ---- the dump ------------------------------------------------------------------

namespace {

// Dumps to helpers running now.
atomic_t core_dump_count;

// Marks the group as exiting by a dump (new signals but SIGKILL are
// ignored from here) and sends SIGKILL to every thread of it that uses a
// space, the dumper excepted; their number.
int zap_process(task_struct *start, int exit_code, unsigned flags) {
  // Assigned and not or-ed in, so earlier group flags are dropped.
  start->signal->flags = SIGNAL_GROUP_COREDUMP | flags;
  start->signal->group_exit_code = exit_code;
  start->signal->group_stop_count = 0;
  int nr = 0;
  task_struct *t = start;
  do {
    // Takes back pending job-control work such as a stop, which would keep the thread from acting
    // on the SIGKILL.
    task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
    // Threads without a space are not counted, since the count is compared with users of the
    // space.
    if (t != current && t->mm) {
      sigaddset(&t->pending.signal, SIGKILL);
      signal_wake_up(t, true);
      nr++;
    }
    t = next_thread(t);
  } while (t != start);
  return nr;
}

// Stops every other user of the space: the dumper's own group, then any
// other process whose threads share the space. The count of users the
// dumper waits for, or -EAGAIN when the group is already exiting.
int zap_threads(task_struct *tsk, mm_struct *mm, core_state *cs, int exit_code) {
  int nr = -EAGAIN;
  {
    irq_save_guard guard;  // the handler lock
    if (!signal_group_exit(tsk->signal)) {
      // Set before any thread is sent SIGKILL, so that a dying thread can find the dump.
      mm->core_state = cs;
      tsk->signal->group_exit_task = tsk;
      nr = zap_process(tsk, exit_code, 0);
      // The dumper's own pending mark would otherwise make dump_interrupted stop the first write.
      clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
    }
  }
  if (nr < 0)
    return nr;
  tsk->flags |= PF_DUMPCORE;
  // The extra 1 is the dumper. In a group of 4 threads nr is 3; if the space has 4 users, nobody
  // outside the group shares it and the scan of all processes is skipped.
  if (atomic_read(&mm->mm_users) != nr + 1) {
    irq_save_guard guard;  // the task list
    task_struct *g;
    list_for_each_entry(g, &init_task.tasks, tasks) {
      if (g == tsk->group_leader || (g->flags & PF_KTHREAD))
        continue;
      // Looks for the first thread that still has a space, since the leader may have lost its own.
      // That thread decides for the whole group, so the walk stops there.
      for (task_struct *p = g;; p = next_thread(p)) {
        if (p->mm) {
          if (p->mm == mm)
            nr += zap_process(p, exit_code, SIGNAL_GROUP_EXIT);
          break;
        }
        if (next_thread(p) == g)
          break;
      }
    }
  }
  atomic_set(&cs->nr_threads, nr);
  return nr;
}

// The rendezvous: the number of other users stopped, or an error (a killing
// signal while taking the space's lock, another dump or an exiting group).
int coredump_wait(int exit_code, core_state *cs) {
  task_struct *tsk = current;
  mm_struct *mm = tsk->mm;
  init_completion(&cs->startup);
  cs->dumper.task = tsk;
  cs->dumper.next = nullptr;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  // Stays in place when another dump of the same space is already under way.
  int core_waiters = -EBUSY;
  if (!mm->core_state)
    core_waiters = zap_threads(tsk, mm, cs, exit_code);
  // Released before the wait: a stopped user that needs this lock could otherwise never reach the
  // rendezvous.
  up_write(&mm->mmap_sem);
  if (core_waiters > 0)
    wait_for_completion(&cs->startup);
  return core_waiters;
}

// Ends the dump for the group and wakes every user waiting at the rendezvous.
void coredump_finish(mm_struct *mm, bool core_dumped) {
  {
    irq_save_guard guard;  // the handler lock
    // 0x80 is the bit of the wait status that reports a core: signal 11 becomes 139. It is left
    // out when the dumper itself has been killed.
    if (core_dumped && !sigkill_pending(current))
      current->signal->group_exit_code |= 0x80;
    current->signal->group_exit_task = nullptr;
    current->signal->flags = SIGNAL_GROUP_EXIT;
  }
  core_thread *next = mm->core_state->dumper.next;
  while (core_thread *curr = next) {
    // Both fields are read before task is cleared, as the record may be gone afterwards.
    next = curr->next;
    task_struct *task = curr->task;
    // The waiter may return (and its record go) once task is cleared.
    barrier();
    *static_cast<task_struct *volatile *>(&curr->task) = nullptr;
    wake_up_process(task);
  }
  // Last, because the list was reached through it.
  mm->core_state = nullptr;
}

// Runs in the helper before its program: the read end of a new pipe
// becomes its standard input, the write end the dump's target, and its own
// core-size limit 1 so that it never dumps into itself.
int umh_pipe_setup(subprocess_info *info, cred *) {
  auto *cprm = static_cast<coredump_params *>(info->data);
  file *files[2];
  int err = create_pipe_files(files, 0);
  if (err)
    return err;
  // From here the write end travels through cprm to do_coredump, which closes it when the dump is
  // over.
  cprm->file = files[1];
  err = replace_fd(0, files[0], 0);
  fput(files[0]);
  // do_coredump refuses a helper dump when the limit is exactly 1, which is how a crashing helper
  // is recognised.
  current->signal->rlim[RLIMIT_CORE] = {1, 1};
  return err;
}

// Waits until the helper has closed its end: the dumper counts as a reader
// meanwhile and not as a writer, so the helper sees the end of its input.
void wait_for_dump_helpers(file *f) {
  pipe_info *pipe = f->f_path.dentry->d_inode->i_pipe;
  if (!pipe)
    return;
  pipe_lock(pipe);
  // Counting as a reader keeps the pipe's reader count above zero, and the loop below can tell the
  // helper's reference from this one.
  pipe->readers++;
  pipe->writers--;
  // A helper already asleep in a read has to be woken to notice that there are no writers left.
  wake_up_interruptible_sync(&pipe->wait);
  kill_fasync(&pipe->fasync_readers, SIGPOLL, POLL_IN);
  pipe_unlock(pipe);
  // Woken by the helper's release of its read end.
  pipe_lock(pipe);
  // One reader left means only the dumper's own count remains. A signal also ends the wait.
  while (pipe->readers > 1 && !signal_pending(current))
    pipe_wait(pipe);
  // Puts the counts back, so that closing the write end later takes away what it really held.
  pipe->readers--;
  pipe->writers++;
  pipe_unlock(pipe);
}

}  // namespace

// Checks whether a dump is allowed, stops the other users of the space, then sends the core to a
// helper or a file. Until coredump_wait succeeds it can simply return; after that each way out has
// to pass fail, or the stopped tasks would never be released.
void do_coredump(const siginfo *info) {
  mm_struct *mm = current->mm;
  if (!mm)
    return;
  binfmt *fmt = mm->binfmt;
  coredump_params cprm = {};
  cprm.siginfo = info;
  cprm.regs = reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned char *>(current->stack) + PT_FRAME_OFFSET);
  cprm.limit = current->signal->rlim[RLIMIT_CORE].rlim_cur;
  // A copy, so that the policy check, %d and the choice of regions all work from the same flags.
  cprm.mm_flags = mm->flags;
  if (!fmt || !fmt->core_dump)
    return;
  int policy = static_cast<int>(cprm.mm_flags & MMF_DUMPABLE_MASK);
  if (!policy)
    return;
  cred *dump_cred = prepare_creds();
  if (!dump_cred)
    return;
  bool need_suid_safe = false;
  if (policy == SUID_DUMP_ROOT) {
    // File access is done as root, so the core belongs to root and not to the user who ran the
    // program.
    dump_cred->fsuid = GLOBAL_ROOT_UID;
    need_suid_safe = true;
  }
  core_state cs;
  if (coredump_wait(info->si_signo, &cs) < 0) {
    put_cred(dump_cred);
    return;
  }
  // In force until revert_creds at the end, so it covers the name, the open and the ownership
  // check.
  const cred *old_cred = override_creds(dump_cred);
  core_name cn = {};
  int ispipe = format_corename(&cn, &cprm);
  file *f = nullptr;
  files_struct *displaced = nullptr;
  bool dumped = false;
  bool counted = false;
  if (ispipe < 0) {
    pr_warn("format_corename failed\n");
    pr_warn("Aborting core\n");
    goto fail;
  }
  if (ispipe) {
    char comm[sizeof(current->comm)];
    __get_task_comm(comm, sizeof(comm), current);
    // A limit of exactly 1 marks a dump helper: it never dumps itself.
    if (cprm.limit == 1) {
      pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current), comm);
      pr_warn("Aborting core\n");
      goto fail;
    }
    // The core-size limit applies to files only.
    cprm.limit = ~0ul;
    // Set together with the increment, so that fail takes the count back even for a dump refused
    // just below.
    counted = true;
    int dump_count = atomic_inc_return(&core_dump_count);
    // With a limit of 4, the fifth dump running at the same time is refused.
    if (core_pipe_limit && core_pipe_limit < static_cast<unsigned>(dump_count)) {
      pr_warn("Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), comm);
      pr_warn("Skipping core dump\n");
      goto fail;
    }
    // Split after the pattern was expanded, which is why cn_esc removes white space from inserted
    // pieces.
    char **helper_argv = argv_split(GFP_KERNEL, cn.corename, nullptr);
    if (!helper_argv) {
      pr_warn("%s failed to allocate memory\n", "do_coredump");
      goto fail;
    }
    int retval = -ENOMEM;
    if (subprocess_info *sub_info = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr, GFP_KERNEL,
                                                              umh_pipe_setup, nullptr, &cprm))
      retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
    argv_free(helper_argv);
    if (retval) {
      pr_info("Core dump to |%s pipe failed\n", cn.corename);
      goto fail;
    }
    f = cprm.file;
  } else {
  if (cprm.limit < fmt->min_coredump)
    goto fail;
  // A relative name would be resolved in the process's working directory, with root's rights.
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
      // The process's own root directory therefore has no say in where the name leads.
      f = file_open_root(root.dentry, root.mnt, cn.corename, open_flags, 0600);
    } else {
      // Replace an existing file (errors ignored): the open is exclusive.
      thread_info *ti = current_thread_info();
      unsigned long limit = ti->addr_limit;
      // The name is a kernel pointer passed as a user one, which the address check refuses unless
      // the limit is lifted for this call.
      ti->addr_limit = 0;
      (void)do_unlinkat(AT_FDCWD, reinterpret_cast<const char __user *>(cn.corename));
      ti->addr_limit = limit;
      f = filp_open(cn.corename, open_flags, 0600);
    }
    if (IS_ERR(f)) {
      // Keeps fail from closing an error pointer.
      f = nullptr;
      goto fail;
    }
    inode *ino = file_inode(f);
    // The file must have one name, still be linked, be regular, belong to the current file-system
    // user and be closed to group and others. The mask ignores the owner's execute bit: 0700
    // passes and 0640 does not. Truncating comes last, so a file that fails a test keeps its
    // contents.
    if (ino->i_nlink > 1 || d_unhashed(f->f_path.dentry) || !S_ISREG(ino->i_mode) ||
        !uid_eq(ino->i_uid, current_fsuid()) || (ino->i_mode & 0677) != 0600 || !(f->f_mode & FMODE_CAN_WRITE) ||
        do_truncate(f->f_path.dentry, 0, 0, f))
      goto fail;
    cprm.file = f;
  }
  }
  // The dump must not write through a descriptor table another task shares.
  if (unshare_files(&displaced))
    goto fail;
  if (displaced)
    put_files_struct(displaced);
  if (!dump_interrupted()) {
    // A helper call can succeed without the setup having run, and then there is no pipe to write
    // to.
    if (ispipe && !f) {
      pr_info("Core dump to |%s disabled\n", cn.corename);
    } else if (ispipe) {
      dumped = fmt->core_dump(&cprm);
    } else {
      inode *ino = file_inode(f);
      // Keeps the file system from being frozen in the middle of the dump.
      sb_start_write(ino->i_sb);
      dumped = fmt->core_dump(&cprm);
      sb_end_write(ino->i_sb);
    }
  }
  // Comes before coredump_finish, so the helper can still look at the crashed process while it
  // reads. It also makes the count cover the helper's whole life.
  if (ispipe && f && core_pipe_limit)
    wait_for_dump_helpers(f);
// Successful dumps come through here too.
fail:
  if (f)
    filp_close(f, nullptr);
  if (counted)
    atomic_dec(&core_dump_count);
  kfree(cn.corename);
  // Releases the stopped tasks only after the target is closed; dumped decides whether the exit
  // status reports a core.
  coredump_finish(mm, dumped);
  revert_creds(old_cred);
  put_cred(dump_cred);
}

}  // namespace zavik
