// The per-process part of /proc: the directories /proc/PID and
// /proc/PID/task/TID made on demand from two entry tables, their lookup,
// listing, revalidation and ownership, the "self" and "thread-self" links,
// and the invalidation of a reaped task's directories.
#include <asm/stacktrace.h>
#include <zavik/kallsyms.h>
#include <zavik/binfmts.h>
#include <zavik/cred.h>
#include <zavik/sched/signal.h>
#include <zavik/swap.h>
#include <zavik/oom.h>
#include <zavik/mutex.h>
#include <zavik/irqflags.h>
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/dumpable.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <asm/page.h>
#include <zavik/namei.h>
#include <zavik/pid.h>
#include <zavik/proc_ns.h>
#include <zavik/ptrace.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

// The tgid_base_stuff table takes the address of both objects, while their definitions stand after
// it because they name functions written later. The extern gives these const objects external
// linkage, so the declaration and the definition outside the unnamed namespace are one object.
extern const inode_operations proc_task_inode_operations;
extern const file_operations proc_task_operations;

namespace {

// Access mode of the tracer check: read, with file-system
// credentials.
constexpr unsigned PROC_MODE_READ_FSCREDS = 0x01 | PTRACE_MODE_FSCREDS;

// Directory positions of the root's process part.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;
// The two links take positions 256 and 257, and the process with number n stands at 258 + n, so
// process 1 is at 259. The position comes from the number and not from a count of entries, which
// lets a listing resume at the right place when processes start or end between two calls.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;

// The mount whose dentries a reaped task's invalidation searches, with
// its "self" and "thread-self" dentries (a reference held on each).
super_block *proc_super;
dentry *self_dentry, *thread_self_dentry;
// Inode numbers of the two links. The set-up stores them in the inodes and proc_pid_readdir emits
// the same variables, so a listing and a stat of a link agree; proc_self_init has to run before
// the links are set up.
unsigned int self_inum, thread_self_inum;

// A row of the two entry tables. A null iop or fop leaves the operations that the new inode
// already has. The real type behind op depends on the row: ONE_ROW stores a single_show and
// LNK_ROW a link_resolver, and the function that reads it back has to cast to that same type.
struct pid_entry {
  const char *name;
  // Length without the ending NUL. Lookup compares it before the bytes, so "fd" does not match the
  // row "fdinfo".
  unsigned int len;
  umode_t mode;
  const inode_operations *iop;
  const file_operations *fop;
  void *op;  // link resolver or single-record show routine
};

using single_show = int (*)(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);

}  // namespace

// The task's address space for a file that reads its memory: a reference on
// the record (not its users), nullptr without one, or the access check's
// error.
mm_struct *proc_mem_open(inode *inode, unsigned int mode) {
  task_struct *task = get_proc_task(inode);
  if (!task)
    return ERR_PTR<mm_struct>(-ESRCH);
  // The file-system credentials bit is added here for every caller, so a caller passes just the
  // kind of access it wants.
  mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
  put_task_struct(task);
  // The users reference from the access check would keep the mappings alive for as long as the
  // file stays open. It is traded for one on the record: mmgrab comes first, since after mmput
  // alone the record could already be freed. A null or error result carries no reference and
  // passes through unchanged.
  if (!IS_ERR_OR_NULL(mm)) {
    mmgrab(mm);
    mmput(mm);
  }
  return mm;
}

// The inode keeps a pid record and not a task, so the result is nullptr once the task is reaped,
// even if another task later gets the same number. On success the caller owns a reference and has
// to drop it with put_task_struct.
task_struct *get_proc_task(const inode *inode) { return get_pid_task(PROC_I(inode)->pid, PIDTYPE_PID); }

// Decimal name: no leading zero unless the name is "0", no overflow.
int proc_name_to_int(const char *name, unsigned int len) {
  // Refusing "007" as well as the empty name leaves each number a single spelling, so one process
  // cannot be cached under several names.
  if (len == 0 || (len > 1 && name[0] == '0'))
    return -1;
  unsigned int n = 0;
  for (unsigned int i = 0; i < len; i++) {
    // The subtraction is unsigned, so a character below '0' wraps to a huge value and the one
    // comparison with 9 rejects bytes on both sides of the digits.
    unsigned c = static_cast<unsigned char>(name[i]) - '0';
    if (c > 9)
      return -1;
    // The limit is 4294967286 / 10 = 429496728. The largest n that passes is 429496727, and
    // 429496727 * 10 + 9 = 4294967279 still fits in 32 bits, so the next step cannot wrap.
    if (n >= (~0u - 9) / 10)
      return -1;
    n = n * 10 + c;
  }
  // Negative results mean "not a number", so the value has to fit in an int: 2147483647 is
  // accepted, while 2147483648 gets through the loop and is turned down here.
  return n > 0x7fffffffu ? -1 : static_cast<int>(n);
}

int dentry_name_to_int(const dentry *d) {
  return proc_name_to_int(reinterpret_cast<const char *>(d->d_name.name), name_len(d->d_name));
}

// Kernel threads' objects belong to root; so do a process's files (not its
// directories) when its address space may not be dumped by its user.
void task_dump_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid) {
  if (task->flags & PF_KTHREAD) {
    *ruid = GLOBAL_ROOT_UID;
    *rgid = 0;
    return;
  }
  // The credentials record may be replaced at any time; the read section keeps the one found here
  // alive until both ids are copied.
  rcu_read_lock();
  const cred *c = __task_cred(task);
  kuid_t uid = c->euid;
  kgid_t gid = c->egid;
  rcu_read_unlock();
  // The exemption is for exactly this mode, as the process and thread directories and the "task"
  // and "net" rows have it. A directory with other bits, such as "fd" with 0500, goes through the
  // dumpable test, and so does a caller that passes 0.
  if (mode != (S_IFDIR | 0555)) {
    mm_struct *mm = get_task_mm(task);
    // The low two bits of the flags hold the dumpable state. A task without an address space
    // counts as not dumpable, so its files go to root.
    bool dumpable = mm && (mm->flags & 3) == SUID_DUMP_USER;
    if (mm)
      mmput(mm);
    if (!dumpable) {
      uid = GLOBAL_ROOT_UID;
      gid = 0;
    }
  }
  *ruid = uid;
  *rgid = gid;
}

// Whether the reader may see the task under the mount's "hidepid" setting.
bool has_pid_permissions(task_struct *task, int hide_pid_min) {
  // The callers choose the threshold: proc_pid_permission passes 1, listing and stat pass 2. With
  // the setting at 1 a foreign process is therefore still listed but its directory cannot be
  // entered; at 2 it is left out of the listing too.
  if (proc_hide_pid() < hide_pid_min)
    return true;
  // Members of the mount's chosen group see every process, whatever the setting, and skip the
  // ptrace check.
  if (in_egroup_p(proc_pid_gid()))
    return true;
  return ptrace_may_access(task, PROC_MODE_READ_FSCREDS);
}

// Mode changes are refused, because the mode comes from the entry tables. A changed owner is
// accepted, but on entries that use pid_revalidate it lasts until the next revalidation computes
// the owner afresh.
int proc_setattr(dentry *d, iattr *attr) {
  if (attr->ia_valid & IA_MODE)
    return -EPERM;
  inode *inode = d->d_inode;
  int error = setattr_prepare(d, attr);
  if (error)
    return error;
  setattr_copy(inode, attr);
  return 0;
}

const inode_operations proc_def_inode_operations = {.setattr = proc_setattr};

// Common first step for the per-task inodes made in this file. It returns nullptr on failure,
// which the callers turn into -ENOENT, and otherwise an inode with default operations that the
// caller overwrites before d_add makes it visible.
inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode) {
  inode *inode = new_inode(sb);
  if (!inode)
    return nullptr;
  proc_inode *ei = PROC_I(inode);
  inode->i_mode = mode;
  inode->i_ino = get_next_ino();
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  inode->i_op = &proc_def_inode_operations;
  // The inode takes its own reference on the pid record; later calls find the task through it.
  ei->pid = get_task_pid(task, PIDTYPE_PID);
  // A task that is already detached from its number has no pid record, and the half-made inode is
  // given back.
  if (!ei->pid) {
    iput(inode);
    return nullptr;
  }
  // Mode 0 selects the strict rule, so the owner may be root for now even on a 0555 directory. The
  // instantiate functions that call pid_revalidate afterwards recompute it with the real mode.
  task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
  return inode;
}

// Returns 1 while the task exists and 0 once it is gone, which makes the path walk drop the cached
// entry. Since a task can change its credentials or its dumpable state, the owner is recomputed on
// each pass. The instantiate functions also call it directly to finish a new entry.
int pid_revalidate(dentry *d, unsigned int flags) {
  // The work below takes references and may sleep, which the RCU walk forbids; -ECHILD makes the
  // walk start again in the mode that allows it.
  if (flags & WALK_RCU)
    return -ECHILD;
  inode *inode = d->d_inode;
  task_struct *task = get_proc_task(inode);
  if (!task)
    return 0;
  task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
  // Set-id bits would now speak for the new owner, so they do not survive a refresh.
  inode->i_mode &= ~(S_ISUID | S_ISGID);
  put_task_struct(task);
  return 1;
}

// Asked when the last reference to an entry is dropped: 1 tells the dentry cache to discard it at
// once, so entries of a dead task do not linger, and 0 lets it stay cached.
int pid_delete_dentry(const dentry *d) {
  task_struct *task = get_proc_task(d->d_inode);
  if (!task)
    return 1;
  put_task_struct(task);
  return 0;
}

const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

// The owner is computed anew instead of being read from the inode, which may be out of date. If
// the task has gone since the path was resolved, the call still succeeds and shows root as the
// owner.
int pid_getattr(const path *p, stat_info *stat, u32, unsigned int) {
  inode *inode = p->dentry->d_inode;
  generic_fillattr(inode, stat);
  stat->uid = GLOBAL_ROOT_UID;
  stat->gid = 0;
  task_struct *task = get_proc_task(inode);
  if (task) {
    // Under the strictest setting a stat answers as if the process did not exist, in line with the
    // listing, which leaves it out.
    if (!has_pid_permissions(task, 2)) {
      put_task_struct(task);
      return -ENOENT;
    }
    task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
    put_task_struct(task);
  }
  return 0;
}

// Decides entry into a process directory and its "task" directory. The hidepid test comes first
// and the ordinary mode bits second, so passing the first never widens what the mode allows.
int proc_pid_permission(inode *inode, int mask) {
  task_struct *task = get_proc_task(inode);
  if (!task)
    return -ESRCH;
  bool allowed = has_pid_permissions(task, 1);
  put_task_struct(task);
  // At level 2 the error is the one a missing process gives, because -EPERM would reveal that the
  // number is in use.
  if (!allowed)
    return proc_hide_pid() == 2 ? -ENOENT : -EPERM;
  return generic_permission(inode, mask);
}

// Emits one listing entry, instantiating its dentry when it is not cached.
bool proc_fill_cache(file *file, dir_context *ctx, const char *name, unsigned int len, instantiate_t instantiate,
                     task_struct *task, const void *ptr) {
  dentry *dir = file->f_path.dentry;
  hashlen_name qname = {hashlen_create(0, len), reinterpret_cast<const unsigned char *>(name)};
  // The name is hashed with the directory as salt, the way the dentry cache stores it; with the
  // zero hash of the line above d_lookup would not find a cached child.
  qname.hash_len = hashlen_create(full_name_hash(dir, name, len), len);
  dentry *child = d_lookup(dir, &qname);
  if (!child) {
    // Another caller may be looking up the same name at this moment. The result is then that
    // caller's finished dentry, while a dentry still marked as in lookup is ours to fill.
    child = d_alloc_parallel(dir, &qname);
    if (IS_ERR(child))
      goto end_instantiate;
    if (d_in_lookup(child)) {
      dentry *res = instantiate(child, task, ptr);
      // Ends the in-lookup state in every case, also after a failed instantiate; others waiting
      // for this name would otherwise stay blocked.
      d_lookup_done(child);
      // A null result means that child itself was filled. Anything else takes its place, either
      // another dentry or an error, so the reference on child is dropped first.
      if (res) {
        dput(child);
        child = res;
        if (IS_ERR(child))
          goto end_instantiate;
      }
    }
  }
  {
    inode *inode = child->d_inode;
    // The file type sits in the mode's top four bits, which match the DT_ values: 0040000 >> 12 is
    // 4 for a directory and 0120000 >> 12 is 10 for a link. A dentry without an inode is listed
    // with number 1 and an unknown type.
    u64 ino = inode ? inode->i_ino : 1;
    unsigned type = inode ? (inode->i_mode >> 12) : DT_UNKNOWN;
    dput(child);
    // False means that the reader's buffer is full. The callers then stop without moving their
    // position past this entry, so the next call emits it again.
    return dir_emit(ctx, name, static_cast<int>(len), ino, type);
  }
end_instantiate:
  // A failure to build the entry still lists its name, so a single failed allocation does not cut
  // the listing short.
  return dir_emit(ctx, name, static_cast<int>(len), 1, DT_UNKNOWN);
}

namespace {

// Written as a recursion so that it can run in a constant expression, which the constexpr row
// builders need. The result leaves out the ending NUL.
constexpr unsigned int str_len(const char *s) { return *s ? 1 + str_len(s + 1) : 0; }

// ---- Single-record files -----------------------------------------------------

int proc_single_show(seq_file *m, void *) {
  // single_open stored the inode here as the private data.
  inode *inode = static_cast<struct inode *>(m->private_data);
  task_struct *task = get_proc_task(inode);
  if (!task)
    return -ESRCH;
  // The row's show routine was stored as an untyped pointer by ONE_ROW; the cast restores the type
  // it had there. The task reference is held throughout the call, so a show routine need not take
  // one.
  auto show = reinterpret_cast<single_show>(PROC_I(inode)->op);
  int ret = show(m, &init_pid_ns, PROC_I(inode)->pid, task);
  put_task_struct(task);
  return ret;
}

// Opening looks up no task. That happens at each read, so a file opened earlier starts to give
// -ESRCH once its task is gone.
int proc_single_open(inode *inode, file *filp) { return single_open(filp, proc_single_show, inode); }

const file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// ---- comm ----------------------------------------------------------------------

int comm_show(seq_file *m, void *) {
  inode *inode = static_cast<struct inode *>(m->private_data);
  task_struct *p = get_proc_task(inode);
  if (!p)
    return -ESRCH;
  char name[TASK_COMM_LEN];
  // The name is copied to the stack first, so that the printing works on a fixed text and not on
  // one that the task may be changing.
  __get_task_comm(name, sizeof(name), p);
  seq_printf(m, "%s\n", name);
  put_task_struct(p);
  return 0;
}

int comm_open(inode *inode, file *filp) { return single_open(filp, comm_show, inode); }

ssize_t comm_write(file *file, const char __user *buf, size_t count, loff_t *) {
  char buffer[TASK_COMM_LEN] = {};
  // One byte stays free for the ending NUL, which the zeroed buffer supplies. A longer name is
  // cut, yet the full count is reported as written so that the writer does not send the rest as a
  // second name.
  size_t take = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
  if (copy_from_user(buffer, buf, take))
    return -EFAULT;
  task_struct *p = get_proc_task(file->f_inode);
  if (!p)
    return -ESRCH;
  // A thread may rename the threads of its own process and no others; a writer from another group
  // gets -EINVAL even if the file's mode let it open the file.
  bool same = p->group_leader == current->group_leader;
  if (same)
    __set_task_comm(p, buffer, false);
  put_task_struct(p);
  return same ? static_cast<ssize_t>(count) : -EINVAL;
}

const file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

// Threads of the same group may open each other's "comm" whatever its mode.
int proc_tid_comm_permission(inode *inode, int mask) {
  task_struct *task = get_proc_task(inode);
  if (!task)
    return -ESRCH;
  // Two tasks are in one group exactly when they have the same leader. comm_write repeats this
  // test, so an opener that gets in through the mode bits alone can read but not rename.
  bool same = task->group_leader == current->group_leader;
  put_task_struct(task);
  if (same)
    return 0;
  return generic_permission(inode, mask);
}

const inode_operations proc_tid_comm_inode_operations = {
    .permission = proc_tid_comm_permission,
};

// ---- cmdline -----------------------------------------------------------------

ssize_t proc_pid_cmdline_read(file *file, char __user *buf, size_t count, loff_t *pos) {
  task_struct *tsk = get_proc_task(file->f_inode);
  if (!tsk)
    return -ESRCH;
  mm_struct *mm = get_task_mm(tsk);
  put_task_struct(tsk);
  // Kernel threads and tasks that have given up their address space read as an empty file and not
  // as an error.
  if (!mm)
    return 0;
  // No recorded end of the environment means that the string areas are not set up yet, so there is
  // nothing to show.
  if (!mm->env_end) {
    mmput(mm);
    return 0;
  }
  // The four bounds are copied under one hold of the lock, so that they belong together; the text
  // itself is read afterwards without it.
  down_read(&mm->mmap_sem);
  unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
  unsigned long env_start = mm->env_start, env_end = mm->env_end;
  up_read(&mm->mmap_sem);
  ssize_t rv = 0;
  char *page = static_cast<char *>(__kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!page) {
    mmput(mm);
    return -ENOMEM;
  }
  // Reversed bounds would make the unsigned lengths below wrap to huge values, and an empty
  // argument area has no last byte to look at, as arg_end - 1 would lie before it.
  if (arg_start > arg_end || env_start > env_end || arg_start == arg_end)
    goto out;
  {
    // The last byte decides the format. Untouched arguments end in a NUL; a process that wrote a
    // longer title over them has most likely overwritten it.
    char last = 0;
    if (access_remote_vm(mm, arg_end - 1, &last, 1, FOLL_ANON) != 1)
      goto out;
    // Arguments as stored; or one rewritten string that may run on into
    // the environment, ending at its first NUL.
    bool whole = last == '\0';
    // For a rewritten title the two areas are treated as one range. With 20 bytes of arguments and
    // 100 of environment the limit is 120; with an intact NUL it stays at 20 and the environment
    // is never shown.
    unsigned long len1 = arg_end - arg_start;
    unsigned long len2 = whole ? 0 : env_end - env_start;
    unsigned long p = static_cast<unsigned long>(*pos);
    while (count > 0 && p < len1 + len2) {
      // Maps a position in the joined range to an address: with len1 = 20, position 25 is
      // env_start + 5. The amount available ends at the border of the current area, so one step
      // does not cross the gap that may lie between the two.
      unsigned long addr = p < len1 ? arg_start + p : env_start + (p - len1);
      unsigned long avail = p < len1 ? len1 - p : len1 + len2 - p;
      size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
      if (chunk > avail)
        chunk = avail;
      int got = access_remote_vm(mm, addr, page, static_cast<int>(chunk), FOLL_ANON);
      // An unreadable page is an error if nothing has been delivered yet; otherwise the bytes
      // already copied are returned as a short read.
      if (got <= 0) {
        if (rv == 0)
          rv = -EIO;
        break;
      }
      size_t n = static_cast<size_t>(got);
      bool stop = false;
      // A rewritten title ends before its first NUL. A later read that starts exactly at that NUL
      // finds n = 0, copies nothing and returns 0, which the reader takes as the end of the file.
      if (!whole) {
        auto *nul = static_cast<char *>(memchr(page, 0, n));
        if (nul) {
          n = static_cast<size_t>(nul - page);
          stop = true;
        }
      }
      if (copy_to_user(buf, page, n)) {
        if (rv == 0)
          rv = -EFAULT;
        break;
      }
      rv += static_cast<ssize_t>(n);
      buf += n;
      count -= n;
      p += n;
      // Fewer bytes than asked for means either the end of the title or a hole in the memory, and
      // the loop must not skip over either.
      if (stop || n < chunk)
        break;
    }
    // The position moves by what was delivered and stays put on an error.
    if (rv > 0)
      *pos += rv;
  }
out:
  kfree(page);
  mmput(mm);
  return rv;
}

const file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};

// ---- cwd, root and exe ---------------------------------------------------------

namespace {

// A reference to the working or root directory (through get) of the task
// behind a /proc inode: -ENOENT once the task or its fs record is gone.
int proc_fs_link(dentry *d, path *p, void (*get)(fs_struct *, path *)) {
  // On success the path carries a reference that now belongs to the caller, as with the other link
  // resolvers.
  task_struct *task = get_proc_task(d->d_inode);
  int result = -ENOENT;
  if (task) {
    fs_struct *fs = task->fs;
    if (fs) {
      get(fs, p);
      result = 0;
    }
    put_task_struct(task);
  }
  return result;
}

}  // namespace

int proc_cwd_link(dentry *d, path *p) { return proc_fs_link(d, p, get_fs_pwd); }
int proc_root_link(dentry *d, path *p) { return proc_fs_link(d, p, get_fs_root); }

int proc_exe_link(dentry *d, path *p) {
  task_struct *task = get_proc_task(d->d_inode);
  if (!task)
    return -ENOENT;
  // A kernel thread has no address space and therefore no program file, so its link gives -ENOENT.
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm)
    return -ENOENT;
  int result = -ENOENT;
  // The lock keeps exe_file in place until path_get has taken a reference of its own; after that
  // the address space can be let go.
  down_read(&mm->mmap_sem);
  if (mm->exe_file) {
    *p = mm->exe_file->f_path;
    path_get(p);
    result = 0;
  }
  up_read(&mm->mmap_sem);
  mmput(mm);
  return result;
}

// The gate for following or reading a link of a task: the caller needs the right to inspect the
// task with its file-system credentials. A task that is gone counts as refused, so the callers
// report -EACCES.
bool proc_fd_access_allowed(inode *inode) {
  task_struct *task = get_proc_task(inode);
  bool allowed = false;
  if (task) {
    allowed = ptrace_may_access(task, PROC_MODE_READ_FSCREDS);
    put_task_struct(task);
  }
  return allowed;
}

const char *proc_pid_get_link(dentry *d, inode *inode, delayed_call *) {
  // Without a dentry the path walk is in RCU mode, where the resolvers cannot run; -ECHILD asks
  // for a retry with references.
  if (!d)
    return ERR_PTR<const char>(-ECHILD);
  if (!proc_fd_access_allowed(inode))
    return ERR_PTR<const char>(-EACCES);
  path p;
  // The row's op is the resolver stored by LNK_ROW or, for a mapped file, by
  // proc_map_files_instantiate. Both kinds share this function and proc_pid_readlink.
  int error = reinterpret_cast<link_resolver>(PROC_I(inode)->op)(d, &p);
  if (error)
    return ERR_PTR<const char>(error);
  // The walk moves straight to the object and takes over the reference in p, so there is no
  // path_put here. The null result then means that no text remains to be followed. This is how a
  // link can lead to a file whose name no longer exists.
  nd_jump_link(&p);
  return nullptr;
}

// Reading the link gives just a text for the path, while following it jumps to the object. The
// resolver's reference is therefore dropped here on each way out.
int proc_pid_readlink(dentry *d, char __user *buffer, int buflen) {
  inode *inode = d->d_inode;
  if (!proc_fd_access_allowed(inode))
    return -EACCES;
  path p;
  int error = reinterpret_cast<link_resolver>(PROC_I(inode)->op)(d, &p);
  if (error)
    return error;
  char *tmp = static_cast<char *>(__kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!tmp) {
    path_put(&p);
    return -ENOMEM;
  }
  // The name is built at the end of the buffer, so it points somewhere inside tmp; the later kfree
  // has to be given tmp and not name.
  char *name = d_path(&p, tmp, static_cast<int>(PAGE_SIZE));
  int len = PTR_ERR<int>(name);
  if (!IS_ERR(name)) {
    len = static_cast<int>(strlen(name));
    // As usual for readlink, a name that does not fit is cut and no NUL is added.
    if (len > buflen)
      len = buflen;
    if (copy_to_user(buffer, name, static_cast<unsigned long>(len)))
      len = -EFAULT;
  }
  kfree(tmp);
  path_put(&p);
  return len;
}

}  // namespace

const inode_operations proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

namespace {

// ---- mem, environ and auxv ------------------------------------------------------

constexpr unsigned PROC_MODE_ATTACH = 0x02;

// An address space that does not exist is not an error: a null pointer is stored and the readers
// answer with zero bytes. The access check takes place once, at open; later reads and writes rely
// on it.
int __mem_open(inode *inode, file *file, unsigned int mode) {
  mm_struct *mm = proc_mem_open(inode, mode);
  if (IS_ERR(mm))
    return PTR_ERR<int>(mm);
  file->private_data = mm;
  return 0;
}

int mem_open(inode *inode, file *file) {
  int ret = __mem_open(inode, file, PROC_MODE_ATTACH);
  // Positions are addresses, above 2 GiB too.
  file->f_mode |= FMODE_UNSIGNED_OFFSET;
  return ret;
}

// Copies between the caller and another address space through a one-page kernel buffer, one piece
// at a time. The file position is the address in the target.
ssize_t mem_rw(file *file, char __user *buf, size_t count, loff_t *ppos, bool write) {
  auto *mm = static_cast<mm_struct *>(file->private_data);
  if (!mm)
    return 0;
  char *page = static_cast<char *>(__kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!page)
    return -ENOMEM;
  ssize_t copied = 0;
  unsigned long addr = static_cast<unsigned long>(*ppos);
  // The open file pins just the record, so each call has to win a users reference before it
  // touches memory. If the count is already zero the mappings are gone, and the call returns 0
  // bytes.
  if (!atomic_inc_not_zero(&mm->mm_users))
    goto free;
  {
    // FOLL_FORCE lets the access go past the protection of the mapping itself, which a debugger
    // needs to place a breakpoint in read-only code.
    unsigned int flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
    while (count > 0) {
      int this_len = static_cast<int>(count < PAGE_SIZE ? count : PAGE_SIZE);
      if (write && copy_from_user(page, buf, static_cast<unsigned long>(this_len))) {
        copied = -EFAULT;
        break;
      }
      this_len = access_remote_vm(mm, addr, page, this_len, flags);
      // The error shows up if nothing was transferred before it; after a partial transfer the
      // caller gets the shorter count and meets the error on its next call.
      if (this_len <= 0) {
        if (!copied)
          copied = -EIO;
        break;
      }
      if (!write && copy_to_user(buf, page, static_cast<unsigned long>(this_len))) {
        copied = -EFAULT;
        break;
      }
      buf += this_len;
      addr += static_cast<unsigned long>(this_len);
      copied += this_len;
      count -= static_cast<size_t>(this_len);
    }
    *ppos = static_cast<loff_t>(addr);
    mmput(mm);
  }
free:
  kfree(page);
  return copied;
}

ssize_t mem_read(file *file, char __user *buf, size_t count, loff_t *ppos) { return mem_rw(file, buf, count, ppos, false); }
ssize_t mem_write(file *file, const char __user *buf, size_t count, loff_t *ppos) {
  return mem_rw(file, const_cast<char __user *>(buf), count, ppos, true);
}

// Any offset is taken, with no check against a size, since positions are addresses. Seeking from
// the end falls into the default case, as an address space has no file size to count from.
loff_t mem_lseek(file *file, loff_t offset, int orig) {
  switch (orig) {
    case SEEK_SET:
      file->f_pos = offset;
      break;
    case SEEK_CUR:
      file->f_pos += offset;
      break;
    default:
      return -EINVAL;
  }
  return file->f_pos;
}

int mem_release(inode *, file *file) {
  auto *mm = static_cast<mm_struct *>(file->private_data);
  // Pairs with the mmgrab in proc_mem_open. The pointer is null when the task had no address space
  // at open time.
  if (mm)
    mmdrop(mm);
  return 0;
}

const file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

// Masking leaves the plain read bit, because proc_mem_open adds the file-system credentials bit
// itself. The auxv file opens through here as well.
int environ_open(inode *inode, file *file) { return __mem_open(inode, file, PROC_MODE_READ_FSCREDS & ~PTRACE_MODE_FSCREDS); }

ssize_t environ_read(file *file, char __user *buf, size_t count, loff_t *ppos) {
  auto *mm = static_cast<mm_struct *>(file->private_data);
  if (!mm || !mm->env_end)
    return 0;
  char *page = static_cast<char *>(__kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!page)
    return -ENOMEM;
  ssize_t ret = 0;
  if (!atomic_inc_not_zero(&mm->mm_users))
    goto free;
  {
    down_read(&mm->mmap_sem);
    unsigned long env_start = mm->env_start, env_end = mm->env_end;
    up_read(&mm->mmap_sem);
    unsigned long src = static_cast<unsigned long>(*ppos);
    // The position is an offset into the environment and not an address. The comparison is
    // unsigned, so a negative position turns into a huge one and reads as the end of the file.
    while (count > 0 && src < env_end - env_start) {
      size_t this_len = env_end - env_start - src;
      if (this_len > PAGE_SIZE)
        this_len = PAGE_SIZE;
      if (this_len > count)
        this_len = count;
      int got = access_remote_vm(mm, env_start + src, page, static_cast<int>(this_len), FOLL_ANON);
      // An unreadable page ends the read without an error; the caller gets the bytes copied so
      // far, possibly none.
      if (got <= 0)
        break;
      if (copy_to_user(buf, page, static_cast<unsigned long>(got))) {
        ret = -EFAULT;
        break;
      }
      ret += got;
      src += static_cast<unsigned long>(got);
      buf += got;
      count -= static_cast<size_t>(got);
    }
    *ppos = static_cast<loff_t>(src);
    mmput(mm);
  }
free:
  kfree(page);
  return ret;
}

const file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

ssize_t auxv_read(file *file, char __user *buf, size_t count, loff_t *ppos) {
  auto *mm = static_cast<mm_struct *>(file->private_data);
  // An address space left by exec or exit reads as empty.
  if (!mm || !atomic_inc_not_zero(&mm->mm_users))
    return 0;
  // Pairs up to and including the terminating zero pair.
  unsigned int nwords = 0;
  // Counts whole pairs until the one whose type is zero, and includes it. For {6, 4096, 0, 0} the
  // first round gives 2 words with type 6, the second gives 4 words with type 0, and the loop
  // ends. The array size stops the count if no terminator is found.
  do {
    nwords += 2;
  } while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
  ssize_t ret = simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
  mmput(mm);
  return ret;
}

const file_operations proc_auxv_operations = {
    .llseek = generic_file_llseek,
    .read = auxv_read,
    .open = environ_open,
    .release = mem_release,
};

// ---- personality, limits, wchan, OOM, core-dump filter, timer slack ------------

int proc_pid_personality(seq_file *m, pid_namespace *, pid *, task_struct *task) {
  // An exec holds this mutex while it changes the credentials, so the permission checked and the
  // value printed belong to the same program. The wait can be broken by a fatal signal, and then
  // nothing is printed.
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err)
    return err;
  if (ptrace_may_access(task, PROC_MODE_ATTACH | PTRACE_MODE_FSCREDS))
    seq_printf(m, "%08x\n", task->personality);
  else
    err = -EPERM;
  mutex_unlock(&task->signal->cred_guard_mutex);
  return err;
}

// The system call the task is in, as the ptrace attach check allows.
int proc_pid_syscall(seq_file *m, pid_namespace *, pid *, task_struct *task) {
  // Held over the check and the printing for the same reason as in proc_pid_personality: an exec
  // in between could swap in a program that the reader has no right to inspect.
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err)
    return err;
  if (!ptrace_may_access(task, PROC_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
    mutex_unlock(&task->signal->cred_guard_mutex);
    return -EPERM;
  }
  long nr;
  unsigned long args[6], sp, pc;
  // Three outcomes: the task did not stay blocked long enough to be examined, it is blocked
  // outside a system call (a negative number, so there are no arguments to print), or it is
  // blocked inside one.
  if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
    seq_puts(m, "running\n");
  else if (nr < 0)
    seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
  else
    seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2], args[3],
               args[4], args[5], sp, pc);
  mutex_unlock(&task->signal->cred_guard_mutex);
  return 0;
}

// Label and unit of a resource limit. The rows of lnames stand in the order of the limit numbers,
// because proc_pid_limits uses one index for both arrays; a null unit leaves the last column out.
struct limit_name {
  const char *name;
  const char *unit;
};

const limit_name lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},    {"Max file size", "bytes"},      {"Max data size", "bytes"},
    {"Max stack size", "bytes"},    {"Max core file size", "bytes"}, {"Max open files", "files"},
    {"Max address space", "bytes"}, {"Max resident set", "bytes"},   {"Max processes", "processes"},
    {"Max locked memory", "bytes"}, {"Max file locks", "locks"},     {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr},  {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

int proc_pid_limits(seq_file *m, pid_namespace *, pid *, task_struct *task) {
  rlimit rlim[RLIM_NLIMITS];
  {
    // The limits are copied with interrupts off and printed from the copy, so the guard covers no
    // formatting and all rows come from one moment.
    irq_save_guard guard;
    if (!task->signal)
      return 0;
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
  }
  seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
  for (int i = 0; i < RLIM_NLIMITS; i++) {
    if (rlim[i].rlim_cur == RLIM_INFINITY)
      seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
    else
      seq_printf(m, "%-25s %-20lu ", lnames[i].name, static_cast<unsigned long>(rlim[i].rlim_cur));
    if (rlim[i].rlim_max == RLIM_INFINITY)
      seq_printf(m, "%-20s ", "unlimited");
    else
      seq_printf(m, "%-20lu ", static_cast<unsigned long>(rlim[i].rlim_max));
    if (lnames[i].unit)
      seq_printf(m, "%-10s\n", lnames[i].unit);
    else
      seq_putc(m, '\n');
  }
  return 0;
}

// The symbol where the task sleeps, or 0 (running, no such address, not
// permitted, or no symbol covers it).
int proc_pid_wchan(seq_file *m, pid_namespace *, pid *, task_struct *task) {
  char symname[KSYM_NAME_LEN];
  unsigned long wchan = get_wchan(task);
  unsigned long size, offset;
  // The reader sees the symbol's name and never the raw address.
  if (wchan && ptrace_may_access(task, PROC_MODE_READ_FSCREDS) &&
      kallsyms_lookup(wchan, &size, &offset, nullptr, symname))
    seq_printf(m, "%s", symname);
  else
    seq_putc(m, '0');
  return 0;
}

int proc_oom_score(seq_file *m, pid_namespace *, pid *, task_struct *task) {
  unsigned long totalpages = totalram_pages + static_cast<unsigned long>(total_swap_pages);
  unsigned long points = 0;
  // The score is in thousandths of all memory and swap pages: 250000 points out of 1000000 pages
  // give 250. The multiplication has to come first, because 250000 / 1000000 alone would already
  // be 0. The test for zero pages guards the division.
  if (pid_alive(task) && totalpages)
    points = oom_badness(task, nullptr, nullptr, totalpages) * 1000 / totalpages;
  seq_printf(m, "%lu\n", points);
  return 0;
}

// Set at the first permitted write to the old "oom_adj" file, so that the notice is logged once
// and not on every write.
bool oom_adj_warned;

int __set_oom_adj(file *file, int oom_adj, bool legacy) {
  // One writer at a time: the permission test, the walk over the sharing processes and the final
  // store belong together, and two mixed writers could leave the sharers with different values.
  mutex_lock(&oom_adj_mutex);
  task_struct *task = get_proc_task(file->f_inode);
  int err = 0;
  if (!task) {
    err = -ESRCH;
    goto out;
  }
  // The old file compares with the current score, so any lowering needs the capability. The newer
  // one compares with the stored minimum, so a process may raise its score and later come back
  // down to that minimum unaided.
  if (legacy) {
    if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
      err = -EACCES;
      goto err_task;
    }
    if (!oom_adj_warned) {
      oom_adj_warned = true;
      pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
              current->comm, task_pid_vnr(current), task_pid_vnr(task), task_pid_vnr(task));
    }
  } else if (static_cast<s16>(oom_adj) < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
    err = -EACCES;
    goto err_task;
  }
  {
    // Every other process on a shared space gets the same adjustment.
    mm_struct *mm = nullptr;
    // A vfork child runs on its parent's space until it calls exec. It is left out here so that a
    // child which adjusts itself before exec does not change the parent.
    if (!task->vfork_done) {
      irq_save_guard guard;  // the task's space pointer
      // The flag marks a space used by more than one process; without it the walk over the whole
      // task list is saved.
      if (task->mm && test_bit(MMF_MULTIPROCESS, &task->mm->flags))
        mm = task->mm;
    }
    if (mm) {
      bool set_min = !legacy && capable(CAP_SYS_RESOURCE);
      irq_save_guard guard;  // the task list
      task_struct *p;
      list_for_each_entry(p, &init_task.tasks, tasks) {
        // Threads of the same group share the signal record that is written after the loop. Kernel
        // threads, the init process and vfork children keep their own values even if they use the
        // same space.
        if (same_thread_group(task, p) || (p->flags & PF_KTHREAD) || is_global_init(p) || p->vfork_done)
          continue;
        if (process_shares_mm(p, mm)) {
          p->signal->oom_score_adj = static_cast<s16>(oom_adj);
          if (set_min)
            p->signal->oom_score_adj_min = static_cast<s16>(oom_adj);
        }
      }
    }
  }
  task->signal->oom_score_adj = static_cast<s16>(oom_adj);
  // A privileged write moves the minimum as well. After such a write of -500 the process may go to
  // 300 and back to -500 without the capability, but -501 is refused.
  if (!legacy && capable(CAP_SYS_RESOURCE))
    task->signal->oom_score_adj_min = static_cast<s16>(oom_adj);
err_task:
  put_task_struct(task);
out:
  mutex_unlock(&oom_adj_mutex);
  return err;
}

// At most len - 1 bytes of the writer's text, trimmed of white space, as
// an integer in any base.
int oom_parse(const char __user *buf, size_t count, int *value) {
  // Room for 11 characters, enough for any value in range such as "-1000" and a newline. Longer
  // input is cut there, and the zeroed array ends the text.
  char buffer[12] = {};
  if (count > sizeof(buffer) - 1)
    count = sizeof(buffer) - 1;
  if (copy_from_user(buffer, buf, count))
    return -EFAULT;
  char *p = buffer;
  // The blanks are cut at both ends because kstrtoint itself accepts no more than one trailing
  // newline. Base 0 goes by the prefix: "0x10" is 16 and "010" is 8.
  while (*p == ' ' || *p == '\t' || *p == '\n')
    p++;
  char *e = p + strlen(p);
  while (e > p && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n'))
    *--e = 0;
  return kstrtoint(p, 0, value);
}

ssize_t oom_adj_read(file *file, char __user *buf, size_t count, loff_t *ppos) {
  task_struct *task = get_proc_task(file->f_inode);
  if (!task)
    return -ESRCH;
  // Scales the score back to the old range of -17 to 15. The maximum needs its own case, since
  // 1000 * 17 / 1000 is 17. The division drops the fraction: 470 * 17 / 1000 is 7.
  int adj = task->signal->oom_score_adj == 1000 ? 15 : task->signal->oom_score_adj * 17 / 1000;
  put_task_struct(task);
  char buffer[24];
  int len = snprintf(buffer, sizeof(buffer), "%d\n", adj);
  return simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

ssize_t oom_adj_write(file *file, const char __user *buf, size_t count, loff_t *) {
  int oom_adj;
  int err = oom_parse(buf, count, &oom_adj);
  if (err)
    return err;
  // Lets through -16 to 15 and the special value -17, which stands for "never kill" and becomes
  // -1000 below.
  if ((oom_adj < -16 || oom_adj > 15) && oom_adj != -17)
    return -EINVAL;
  // The top value is mapped by hand, as 15 * 1000 / 17 is 882 and would miss the maximum of 1000.
  // A value of 8 becomes 470.
  oom_adj = oom_adj == 15 ? 1000 : oom_adj * 1000 / 17;
  err = __set_oom_adj(file, oom_adj, true);
  return err ? err : static_cast<ssize_t>(count);
}

const file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

ssize_t oom_score_adj_read(file *file, char __user *buf, size_t count, loff_t *ppos) {
  task_struct *task = get_proc_task(file->f_inode);
  if (!task)
    return -ESRCH;
  short adj = task->signal->oom_score_adj;
  put_task_struct(task);
  char buffer[24];
  int len = snprintf(buffer, sizeof(buffer), "%hd\n", adj);
  return simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

ssize_t oom_score_adj_write(file *file, const char __user *buf, size_t count, loff_t *) {
  int adj;
  int err = oom_parse(buf, count, &adj);
  if (err)
    return err;
  if (adj < -1000 || adj > 1000)
    return -EINVAL;
  err = __set_oom_adj(file, adj, false);
  return err ? err : static_cast<ssize_t>(count);
}

const file_operations proc_oom_score_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

// The 9 dump-filter bits stand above the two dumpable-state bits.
constexpr unsigned MMF_DUMP_FILTER_SHIFT = 2, MMF_DUMP_FILTER_BITS = 9;
// Nine ones moved up by two: 0x1ff << 2 = 0x7fc. It leaves out the dumpable state in bits 0 and 1.
constexpr unsigned long MMF_DUMP_FILTER_MASK = ((1ul << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT;

ssize_t proc_coredump_filter_read(file *file, char __user *buf, size_t count, loff_t *ppos) {
  task_struct *task = get_proc_task(file->f_inode);
  if (!task)
    return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm)
    return 0;
  char buffer[24];
  // The filter is moved down so that the user sees it starting at bit 0. Flags of 0xcd give 0xcd &
  // 0x7fc = 0xcc, and 0xcc >> 2 prints as 00000033.
  int len = snprintf(buffer, sizeof(buffer), "%08lx\n", (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
  mmput(mm);
  return simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

ssize_t proc_coredump_filter_write(file *file, const char __user *buf, size_t count, loff_t *) {
  char buffer[24] = {};
  size_t n = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
  if (copy_from_user(buffer, buf, n))
    return -EFAULT;
  char *e = buffer + strlen(buffer);
  while (e > buffer && (e[-1] == '\n' || e[-1] == ' '))
    *--e = 0;
  unsigned int val;
  // The text is parsed before the task is looked up, so a malformed value fails without any
  // reference to give back.
  int ret = kstrtouint(buffer, 0, &val);
  if (ret < 0)
    return ret;
  task_struct *task = get_proc_task(file->f_inode);
  if (!task)
    return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm)
    return -ESRCH;
  // Changes the nine filter bits one by one and leaves the other flags, among them the dumpable
  // state, as they are. Higher bits of the written value are ignored: after writing 0x3ff the file
  // reads 000001ff.
  for (unsigned i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
    unsigned long bit = 1ul << (i + MMF_DUMP_FILTER_SHIFT);
    if (val & (1u << i))
      mm->flags |= bit;
    else
      mm->flags &= ~bit;
  }
  mmput(mm);
  return static_cast<ssize_t>(count);
}

const file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

ssize_t timerslack_ns_write(file *file, const char __user *buf, size_t count, loff_t *) {
  char buffer[24] = {};
  size_t n = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
  if (copy_from_user(buffer, buf, n))
    return -EFAULT;
  char *e = buffer + strlen(buffer);
  while (e > buffer && (e[-1] == '\n' || e[-1] == ' '))
    *--e = 0;
  unsigned long long slack_ns;
  // Plain decimal, unlike the other numeric files here: a prefix such as "0x" is an error.
  int err = kstrtoull(buffer, 10, &slack_ns);
  if (err < 0)
    return err;
  task_struct *p = get_proc_task(file->f_inode);
  if (!p)
    return -ESRCH;
  if (p != current) {
    // Another task's slack needs the nice capability and leave to change
    // its scheduling.
    int denied = capable(CAP_SYS_NICE) ? cap_task_setscheduler(p) : -EPERM;
    if (denied) {
      put_task_struct(p);
      return denied;
    }
  }
  // Writing 0 does not mean "no slack" but returns the task to its default.
  p->timer_slack_ns = slack_ns ? slack_ns : p->default_timer_slack_ns;
  put_task_struct(p);
  return static_cast<ssize_t>(count);
}

int timerslack_ns_show(seq_file *m, void *) {
  inode *inode = static_cast<struct inode *>(m->private_data);
  task_struct *p = get_proc_task(inode);
  if (!p)
    return -ESRCH;
  int err = 0;
  // Reading another task's slack needs the nice capability too, though the file's mode lets anyone
  // open it; the test is made at read time.
  if (p != current && !capable(CAP_SYS_NICE))
    err = -EPERM;
  else
    seq_printf(m, "%llu\n", static_cast<unsigned long long>(p->timer_slack_ns));
  put_task_struct(p);
  return err;
}

int timerslack_ns_open(inode *inode, file *filp) { return single_open(filp, timerslack_ns_show, inode); }

const file_operations proc_pid_set_timerslack_ns_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = timerslack_ns_write,
    .open = timerslack_ns_open,
    .release = single_release,
};

// ---- "ns" and "net" ----------------------------------------------------------------

// The namespace kinds: only the mount namespace.
const proc_ns_operations *const ns_kinds[] = {&mntns_operations};

// The link jumps to the namespace's own inode on the nsfs mount and reads
// as its "name:[inode number]"; both need the task and the read check.
const char *proc_ns_get_link(dentry *d, inode *inode, delayed_call *) {
  if (!d)
    return ERR_PTR<const char>(-ECHILD);
  auto *ns_ops = static_cast<const proc_ns_operations *>(PROC_I(inode)->ns_ops);
  task_struct *task = get_proc_task(inode);
  if (!task)
    return ERR_PTR<const char>(-EACCES);
  // One variable carries both outcomes: an error pointer, or null once ns_get_path has filled the
  // path. Null is also what the path walk expects after a jump.
  void *error = ERR_PTR(-EACCES);
  if (ptrace_may_access(task, PROC_MODE_READ_FSCREDS)) {
    path ns_path;
    error = ns_get_path(&ns_path, task, ns_ops);
    if (!error)
      nd_jump_link(&ns_path);
  }
  put_task_struct(task);
  return static_cast<const char *>(error);
}

int proc_ns_readlink(dentry *d, char __user *buffer, int buflen) {
  inode *inode = d->d_inode;
  auto *ns_ops = static_cast<const proc_ns_operations *>(PROC_I(inode)->ns_ops);
  task_struct *task = get_proc_task(inode);
  if (!task)
    return -EACCES;
  int res = -EACCES;
  if (ptrace_may_access(task, PROC_MODE_READ_FSCREDS)) {
    char name[50];
    // A non-negative result means that the name is complete; readlink_copy then turns it into the
    // byte count or error handed to the caller.
    res = ns_get_name(name, sizeof(name), task, ns_ops);
    if (res >= 0)
      res = readlink_copy(buffer, buflen, name);
  }
  put_task_struct(task);
  return res;
}

const inode_operations proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

// Makes the link for one namespace kind; ptr is its operations record. It is stored in ns_ops and
// read back from there by both link functions, so these inodes must not be given to the handlers
// that use op.
dentry *proc_ns_instantiate(dentry *d, task_struct *task, const void *ptr) {
  inode *inode = proc_pid_make_inode(d->d_sb, task, S_IFLNK | 0777);
  if (!inode)
    return ERR_PTR<dentry>(-ENOENT);
  inode->i_op = &proc_ns_link_inode_operations;
  PROC_I(inode)->ns_ops = ptr;
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, inode);
  // The task may have exited while the entry was being made, and then the lookup fails instead of
  // returning a dead entry. The same call gives the inode its final owner.
  return pid_revalidate(d, 0) ? nullptr : ERR_PTR<dentry>(-ENOENT);
}

int proc_ns_dir_readdir(file *file, dir_context *ctx) {
  task_struct *task = get_proc_task(file->f_inode);
  if (!task)
    return -ENOENT;
  if (dir_emit_dots(file, ctx)) {
    // Positions 0 and 1 belong to the dots, so row i stands at position i + 2. The position goes
    // up after each emitted row, and a full buffer leaves it at the row to be repeated.
    for (loff_t i = ctx->pos - 2; i < static_cast<loff_t>(ARRAY_SIZE(ns_kinds)); i++) {
      const proc_ns_operations *ops = ns_kinds[i];
      if (!proc_fill_cache(file, ctx, ops->name, str_len(ops->name), proc_ns_instantiate, task, ops))
        break;
      ctx->pos++;
    }
  }
  put_task_struct(task);
  return 0;
}

dentry *proc_ns_dir_lookup(inode *dir, dentry *d, unsigned int) {
  task_struct *task = get_proc_task(dir);
  if (!task)
    return ERR_PTR<dentry>(-ENOENT);
  dentry *res = ERR_PTR<dentry>(-ENOENT);
  unsigned int len = name_len(d->d_name);
  for (const proc_ns_operations *ops : ns_kinds) {
    if (str_len(ops->name) == len && !memcmp(d->d_name.name, ops->name, len)) {
      res = proc_ns_instantiate(d, task, ops);
      break;
    }
  }
  put_task_struct(task);
  return res;
}

const file_operations proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_readdir,
};
const inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// The network view lives with the namespaces (proc_net.cpp).
const file_operations proc_net_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_net_readdir,
};
const inode_operations proc_net_dir_inode_operations = {
    .lookup = proc_net_lookup,
    .setattr = proc_setattr,
    .getattr = proc_net_getattr,
};

// ---- map_files ---------------------------------------------------------------------

// "%lx-%lx" back into the bounds of a mapping; false for anything else.
bool dname_to_vma_addr(const dentry *d, unsigned long *start, unsigned long *end) {
  // For "400000-401000" the first round stores 0x400000 in start and steps over the dash, and the
  // second stores 0x401000 in end and finishes at stop. The length comes from the dentry, so no
  // NUL is relied on.
  const char *p = reinterpret_cast<const char *>(d->d_name.name);
  const char *stop = p + name_len(d->d_name);
  unsigned long *out = start;
  for (int part = 0; part < 2; part++) {
    unsigned long v = 0;
    const char *first = p;
    for (; p < stop && *p != '-'; p++) {
      unsigned c = static_cast<unsigned char>(*p);
      // Just lower-case digits count, as "%lx" writes them; any other character becomes 16 and is
      // refused below.
      unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
      // A value with any of its top four bits set would lose them in the multiplication by 16, so
      // such a number is refused instead of being wrapped.
      if (digit > 15 || v > (~0ul >> 4))
        return false;
      v = v * 16 + digit;
    }
    // Neither number may be empty, which turns down "-401000" and "400000-".
    if (p == first)
      return false;
    *out = v;
    out = end;
    if (part == 0) {
      if (p == stop)
        return false;
      p++;
    }
  }
  // The second number also stops at a dash, so "1-2-3" ends before the name does and is refused.
  return p == stop;
}

// The file mapped with exactly these bounds, with a reference, or nullptr.
file *map_file_get(task_struct *task, unsigned long start, unsigned long end) {
  mm_struct *mm = get_task_mm(task);
  if (!mm)
    return nullptr;
  file *f = nullptr;
  down_read(&mm->mmap_sem);
  // find_vma gives the first mapping that ends above the address, which may start elsewhere or
  // much later; both bounds are therefore compared. The file's reference is taken before the lock
  // goes, because an unmap could otherwise release it.
  vm_area_struct *vma = find_vma(mm, start);
  if (vma && vma->vm_start == start && vma->vm_end == end && vma->vm_file)
    f = get_file(vma->vm_file);
  up_read(&mm->mmap_sem);
  mmput(mm);
  return f;
}

// An entry stays valid while the caller may inspect the task and a file is still mapped at exactly
// the bounds in its name. After an unmap or a split of the mapping the result is 0 and the walk
// looks the name up again.
int map_files_d_revalidate(dentry *d, unsigned int flags) {
  if (flags & WALK_RCU)
    return -ECHILD;
  inode *inode = d->d_inode;
  task_struct *task = get_proc_task(inode);
  if (!task)
    return 0;
  unsigned long start, end;
  int status = 0;
  if (ptrace_may_access(task, PROC_MODE_READ_FSCREDS) && dname_to_vma_addr(d, &start, &end)) {
    file *f = map_file_get(task, start, end);
    if (f) {
      // The file served just as proof that the mapping exists, so its reference goes back at once.
      fput(f);
      status = 1;
      task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    }
  }
  put_task_struct(task);
  return status;
}

const dentry_operations tid_map_files_dentry_operations = {
    .d_revalidate = map_files_d_revalidate,
    .d_delete = pid_delete_dentry,
};

int map_files_get_path(dentry *d, path *p) {
  task_struct *task = get_proc_task(d->d_inode);
  if (!task)
    return -ENOENT;
  unsigned long start, end;
  int rc = -ENOENT;
  if (dname_to_vma_addr(d, &start, &end)) {
    file *f = map_file_get(task, start, end);
    if (f) {
      *p = f->f_path;
      // The path gets its own reference before the file's is dropped, since the file may be what
      // keeps the path alive.
      path_get(p);
      fput(f);
      rc = 0;
    }
  }
  put_task_struct(task);
  return rc;
}

// Following a mapped file's link needs the administration capability.
const char *proc_map_files_get_link(dentry *d, inode *inode, delayed_call *done) {
  if (!capable(CAP_SYS_ADMIN))
    return ERR_PTR<const char>(-EPERM);
  return proc_pid_get_link(d, inode, done);
}

const inode_operations proc_map_files_link_inode_operations = {
    .get_link = proc_map_files_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

dentry *proc_map_files_instantiate(dentry *d, task_struct *task, const void *ptr) {
  // The pointer argument holds the file's open mode as a number and points to nothing. It decides
  // the link's permissions: 0400, or 0600 if the mapped file was opened for writing.
  auto fmode = static_cast<u32>(reinterpret_cast<unsigned long>(ptr));
  umode_t mode = S_IFLNK | 0400 | ((fmode & FMODE_WRITE) ? 0200 : 0);
  inode *inode = proc_pid_make_inode(d->d_sb, task, mode);
  if (!inode)
    return ERR_PTR<dentry>(-ENOENT);
  inode->i_op = &proc_map_files_link_inode_operations;
  inode->i_size = 64;
  // With the resolver stored here, the general link functions find the mapped file just as they
  // find "cwd" or "exe".
  PROC_I(inode)->op = reinterpret_cast<void *>(map_files_get_path);
  d_set_d_op(d, &tid_map_files_dentry_operations);
  d_add(d, inode);
  return nullptr;
}

dentry *proc_map_files_lookup(inode *dir, dentry *d, unsigned int) {
  task_struct *task = get_proc_task(dir);
  if (!task)
    return ERR_PTR<dentry>(-ENOENT);
  // Without access the answer is -EACCES whatever the name, so a caller without the right cannot
  // learn which address ranges are mapped.
  dentry *res = ERR_PTR<dentry>(-EACCES);
  if (ptrace_may_access(task, PROC_MODE_READ_FSCREDS)) {
    res = ERR_PTR<dentry>(-ENOENT);
    unsigned long start, end;
    if (dname_to_vma_addr(d, &start, &end)) {
      file *f = map_file_get(task, start, end);
      if (f) {
        // The open mode is read while the file's reference is still held, and the number alone is
        // passed on.
        res = proc_map_files_instantiate(d, task, reinterpret_cast<const void *>(static_cast<unsigned long>(f->f_mode)));
        fput(f);
      }
    }
  }
  put_task_struct(task);
  return res;
}

// What the listing needs of one mapping, copied so that it stays usable after the lock is released
// and the mapping itself may have gone.
struct map_files_info {
  unsigned long start, end;
  u32 mode;
};

int proc_map_files_readdir(file *file, dir_context *ctx) {
  task_struct *task = get_proc_task(file->f_inode);
  if (!task)
    return -ENOENT;
  int ret = -EACCES;
  if (!ptrace_may_access(task, PROC_MODE_READ_FSCREDS))
    goto out_put_task;
  ret = 0;
  if (!dir_emit_dots(file, ctx))
    goto out_put_task;
  {
    mm_struct *mm = get_task_mm(task);
    if (!mm)
      goto out_put_task;
    // The names are taken under the lock and emitted after it.
    down_read(&mm->mmap_sem);
    // The first pass counts the mappings with a file, the second fills an array of that size. Both
    // run under one hold of the lock, so the count still fits when the array is filled.
    unsigned int nr_files = 0;
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
      if (vma->vm_file)
        nr_files++;
    map_files_info *info = nullptr;
    unsigned int count = 0;
    // Position minus 2 is the number of entries already listed; if there are no more than that,
    // nothing is allocated, and the loop and the kfree below work on an empty list.
    if (nr_files > static_cast<unsigned>(ctx->pos - 2)) {
      info = static_cast<map_files_info *>(__kmalloc(nr_files * sizeof(map_files_info), GFP_KERNEL));
      if (!info) {
        ret = -ENOMEM;
      } else {
        unsigned int pos = 2;
        for (vm_area_struct *vma = mm->mmap; vma && count < nr_files; vma = vma->vm_next) {
          if (!vma->vm_file)
            continue;
          // Skips what earlier calls emitted. With ctx->pos at 4 the counter reaches 3 and 4 for
          // the first two files, which are passed over, and 5 for the third, which is stored.
          if (++pos <= ctx->pos)
            continue;
          info[count++] = {vma->vm_start, vma->vm_end, vma->vm_file->f_mode};
        }
      }
    }
    up_read(&mm->mmap_sem);
    mmput(mm);
    // Emitting writes to the reader's memory and may fault. A process that lists its own directory
    // would then need the very lock that was held above.
    for (unsigned int i = 0; i < count; i++) {
      char buf[24];
      int len = snprintf(buf, sizeof(buf), "%lx-%lx", info[i].start, info[i].end);
      if (!proc_fill_cache(file, ctx, buf, static_cast<unsigned>(len), proc_map_files_instantiate, task,
                           reinterpret_cast<const void *>(static_cast<unsigned long>(info[i].mode))))
        break;
      ctx->pos++;
    }
    kfree(info);
  }
out_put_task:
  put_task_struct(task);
  return ret;
}

const inode_operations proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};
const file_operations proc_map_files_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_map_files_readdir,
};

// ---- Entry tables ----------------------------------------------------------------

constexpr pid_entry DIR_ROW(const char *name, umode_t mode, const inode_operations *iop, const file_operations *fop) {
  // The row builders add the file type, so the tables state just the permission bits.
  return {name, str_len(name), static_cast<umode_t>(S_IFDIR | mode), iop, fop, nullptr};
}
constexpr pid_entry REG_ROW(const char *name, umode_t mode, const file_operations *fop) {
  return {name, str_len(name), static_cast<umode_t>(S_IFREG | mode), nullptr, fop, nullptr};
}
// Not constexpr, unlike the two builders above, because the cast of a function pointer to void *
// is not allowed in a constant expression. The same holds for LNK_ROW.
pid_entry ONE_ROW(const char *name, umode_t mode, single_show show) {
  return {name, str_len(name), static_cast<umode_t>(S_IFREG | mode), nullptr, &proc_single_file_operations,
          reinterpret_cast<void *>(show)};
}
pid_entry LNK_ROW(const char *name, link_resolver get) {
  return {name, str_len(name), static_cast<umode_t>(S_IFLNK | 0777), &proc_pid_link_inode_operations, nullptr,
          reinterpret_cast<void *>(get)};
}

// The rows of /proc/PID. Their order is the listing order, with row i at position i + 2, and a
// row's address is handed to proc_pident_instantiate, so the table has to stay in place for good.
const pid_entry tgid_base_stuff[] = {
    DIR_ROW("task", 0555, &proc_task_inode_operations, &proc_task_operations),
    DIR_ROW("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR_ROW("map_files", 0500, &proc_map_files_inode_operations, &proc_map_files_operations),
    DIR_ROW("fdinfo", 0500, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    DIR_ROW("net", 0555, &proc_net_dir_inode_operations, &proc_net_dir_operations),
    REG_ROW("environ", 0400, &proc_environ_operations),
    REG_ROW("auxv", 0400, &proc_auxv_operations),
    ONE_ROW("status", 0444, proc_pid_status),
    ONE_ROW("personality", 0400, proc_pid_personality),
    ONE_ROW("limits", 0444, proc_pid_limits),
    REG_ROW("comm", 0644, &proc_pid_set_comm_operations),
    ONE_ROW("syscall", 0400, proc_pid_syscall),
    REG_ROW("cmdline", 0444, &proc_pid_cmdline_ops),
    ONE_ROW("stat", 0444, proc_tgid_stat),
    ONE_ROW("statm", 0444, proc_pid_statm),
    REG_ROW("maps", 0444, &proc_pid_maps_operations),
    REG_ROW("mem", 0600, &proc_mem_operations),
    LNK_ROW("cwd", proc_cwd_link),
    LNK_ROW("root", proc_root_link),
    LNK_ROW("exe", proc_exe_link),
    REG_ROW("mounts", 0444, &proc_mounts_operations),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_operations),
    REG_ROW("mountstats", 0400, &proc_mountstats_operations),
    ONE_ROW("wchan", 0444, proc_pid_wchan),
    ONE_ROW("oom_score", 0444, proc_oom_score),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_operations),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_operations),
    REG_ROW("coredump_filter", 0644, &proc_coredump_filter_operations),
    REG_ROW("timerslack_ns", 0666, &proc_pid_set_timerslack_ns_operations),
};

// The rows of /proc/PID/task/TID. "stat" and "maps" use the thread variants of their handlers. The
// "comm" row is written out by hand because it alone pairs a regular file with its own inode
// operations, which REG_ROW cannot express; the 4 is the length of its name.
const pid_entry tid_base_stuff[] = {
    DIR_ROW("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR_ROW("fdinfo", 0500, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    DIR_ROW("net", 0555, &proc_net_dir_inode_operations, &proc_net_dir_operations),
    REG_ROW("environ", 0400, &proc_environ_operations),
    REG_ROW("auxv", 0400, &proc_auxv_operations),
    ONE_ROW("status", 0444, proc_pid_status),
    ONE_ROW("personality", 0400, proc_pid_personality),
    ONE_ROW("limits", 0444, proc_pid_limits),
    {"comm", 4, S_IFREG | 0644, &proc_tid_comm_inode_operations, &proc_pid_set_comm_operations, nullptr},
    ONE_ROW("syscall", 0400, proc_pid_syscall),
    REG_ROW("cmdline", 0444, &proc_pid_cmdline_ops),
    ONE_ROW("stat", 0444, proc_tid_stat),
    ONE_ROW("statm", 0444, proc_pid_statm),
    REG_ROW("maps", 0444, &proc_tid_maps_operations),
    REG_ROW("mem", 0600, &proc_mem_operations),
    LNK_ROW("cwd", proc_cwd_link),
    LNK_ROW("root", proc_root_link),
    LNK_ROW("exe", proc_exe_link),
    REG_ROW("mounts", 0444, &proc_mounts_operations),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_operations),
    ONE_ROW("wchan", 0444, proc_pid_wchan),
    ONE_ROW("oom_score", 0444, proc_oom_score),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_operations),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_operations),
};

// Taking the table by reference keeps its size N, so the loop covers every row. Counting the rows
// keeps the link counts right when a directory is added.
template <size_t N>
constexpr unsigned int dir_rows(const pid_entry (&table)[N]) {
  unsigned int n = 0;
  for (const pid_entry &p : table)
    if (S_ISDIR(p.mode))
      n++;
  return n;
}

// Link counts given to new process and thread directories. They are copied into each inode when it
// is made, so set_proc_pid_nlink has to run before the first of them.
unsigned int tgid_nlink = 2, tid_nlink = 2;

// ---- Rows of a process or thread directory ------------------------------------

dentry *proc_pident_instantiate(dentry *d, task_struct *task, const void *ptr) {
  auto *p = static_cast<const pid_entry *>(ptr);
  inode *inode = proc_pid_make_inode(d->d_sb, task, p->mode);
  if (!inode)
    return ERR_PTR<dentry>(-ENOENT);
  proc_inode *ei = PROC_I(inode);
  if (S_ISDIR(inode->i_mode))
    set_nlink(inode, 2);
  // Rows without inode operations keep the default set, which supplies proc_setattr and with it
  // the refusal of mode changes.
  if (p->iop)
    inode->i_op = p->iop;
  if (p->fop)
    inode->i_fop = p->fop;
  // Stored before d_add, like everything else in the inode: from that call on other tasks can find
  // the entry and use it.
  ei->op = p->op;
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, inode);
  // Computes the owner by the row's real mode and catches a task that exited while the entry was
  // being made.
  if (pid_revalidate(d, 0))
    return nullptr;
  return ERR_PTR<dentry>(-ENOENT);
}

// Searches the table from the front and instantiates the matching row. The task reference covers
// the whole search, and an unknown name and a vanished task both end in -ENOENT.
dentry *proc_pident_lookup(inode *dir, dentry *d, const pid_entry *ents, unsigned int nents) {
  task_struct *task = get_proc_task(dir);
  if (!task)
    return ERR_PTR<dentry>(-ENOENT);
  dentry *res = ERR_PTR<dentry>(-ENOENT);
  unsigned int len = name_len(d->d_name);
  for (unsigned int i = 0; i < nents; i++) {
    const pid_entry *p = &ents[i];
    if (p->len == len && !memcmp(d->d_name.name, p->name, len)) {
      res = proc_pident_instantiate(d, task, p);
      break;
    }
  }
  put_task_struct(task);
  return res;
}

int proc_pident_readdir(file *file, dir_context *ctx, const pid_entry *ents, unsigned int nents) {
  task_struct *task = get_proc_task(file->f_inode);
  if (!task)
    return -ENOENT;
  // The second test keeps a position beyond the table, as a seek can leave it, from being turned
  // into a pointer past the rows.
  if (dir_emit_dots(file, ctx) && ctx->pos < static_cast<loff_t>(nents) + 2) {
    for (const pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
      if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
        break;
      ctx->pos++;
    }
  }
  put_task_struct(task);
  return 0;
}

int proc_tgid_base_readdir(file *file, dir_context *ctx) {
  return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
dentry *proc_tgid_base_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_pident_lookup(dir, d, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
int proc_tid_base_readdir(file *file, dir_context *ctx) {
  return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}
dentry *proc_tid_base_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_pident_lookup(dir, d, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

const file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};
// The permission hook applies the hidepid setting. The thread directories below have none; they
// are reached through "task", whose own operations include the same hook.
const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};
const file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tid_base_readdir,
};
const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// ---- Process and thread directories ------------------------------------------

dentry *proc_pid_dir_instantiate(dentry *d, task_struct *task, bool thread) {
  inode *inode = proc_pid_make_inode(d->d_sb, task, S_IFDIR | 0555);
  if (!inode)
    return ERR_PTR<dentry>(-ENOENT);
  // The flag keeps changes such as a new owner away from the directory itself; its contents come
  // from the table.
  inode->i_flags |= IFL_IMMUTABLE;
  inode->i_op = thread ? &proc_tid_base_inode_operations : &proc_tgid_base_inode_operations;
  inode->i_fop = thread ? &proc_tid_base_operations : &proc_tgid_base_operations;
  set_nlink(inode, thread ? tid_nlink : tgid_nlink);
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, inode);
  if (pid_revalidate(d, 0))
    return nullptr;
  return ERR_PTR<dentry>(-ENOENT);
}

// This and the next function fit the common routine to the callback type that proc_fill_cache
// expects; the flag picks the thread or the process table.
dentry *proc_pid_instantiate(dentry *d, task_struct *task, const void *) { return proc_pid_dir_instantiate(d, task, false); }
dentry *proc_task_instantiate(dentry *d, task_struct *task, const void *) { return proc_pid_dir_instantiate(d, task, true); }

// The next thread-group leader with a number of at least tgid, with a
// reference, or nullptr.
task_struct *next_tgid(pid_namespace *ns, int *tgid) {
  for (;;) {
    rcu_read_lock();
    pid *p = find_ge_pid(*tgid, ns);
    if (!p) {
      rcu_read_unlock();
      return nullptr;
    }
    *tgid = pid_nr_ns(p, ns);
    task_struct *task = pid_task(p, PIDTYPE_PID);
    // A number may belong to a thread that is not a leader, and such numbers are passed over. With
    // 6 a plain thread and 9 a leader, a start at 5 finds 6, moves on to 7, finds 9 and returns it
    // with *tgid = 9.
    if (task && thread_group_leader(task) && task_pid(task) == p) {
      // The reference has to be taken inside the read section; after it the task could already be
      // freed.
      get_task_struct(task);
      rcu_read_unlock();
      return task;
    }
    // The read section is left and entered again for each number, so a long run of plain threads
    // does not hold it all the way.
    rcu_read_unlock();
    (*tgid)++;
  }
}

// ---- The "task" directory ----------------------------------------------------------

dentry *proc_task_lookup(inode *dir, dentry *d, unsigned int) {
  task_struct *leader = get_proc_task(dir);
  if (!leader)
    return ERR_PTR<dentry>(-ENOENT);
  dentry *res = ERR_PTR<dentry>(-ENOENT);
  int tid = dentry_name_to_int(d);
  if (tid >= 0) {
    rcu_read_lock();
    task_struct *task = pid_task(find_pid_ns(tid, &init_pid_ns), PIDTYPE_PID);
    // The number must belong to this very process: /proc/1200/task/1300 does not exist if 1300 is
    // a thread of some other group.
    if (task && task->group_leader == leader->group_leader)
      get_task_struct(task);
    else
      task = nullptr;
    rcu_read_unlock();
    if (task) {
      res = proc_task_instantiate(d, task, nullptr);
      put_task_struct(task);
    }
  }
  put_task_struct(leader);
  return res;
}

// The thread to emit at position f_pos (counting from 2), resuming at the
// thread remembered in the open file when it still belongs to the group.
task_struct *first_tid(pid *p, int tid, loff_t f_pos) {
  task_struct *task = nullptr;
  rcu_read_lock();
  task_struct *leader = pid_task(p, PIDTYPE_PID);
  if (!leader || !pid_alive(leader))
    goto fail;
  // Resuming by thread id is quicker than counting again, and it stays right if threads ahead of
  // it in the list have exited since. If the remembered thread has left the group, the count below
  // takes over.
  if (tid && f_pos) {
    task = pid_task(find_pid_ns(tid, &init_pid_ns), PIDTYPE_PID);
    if (task && task->group_leader == leader->group_leader)
      goto found;
  }
  // A position at or past the number of threads has nothing to emit, and the walk is saved.
  if (f_pos >= get_nr_threads(leader) || f_pos > 0x7fffffff)
    goto fail;
  {
    long nr = static_cast<long>(f_pos);
    task = leader->group_leader;
    // Walks f_pos steps from the leader, so position 0 is the leader and 2 the second thread after
    // it. The list is a ring: coming back to the leader means that fewer threads are left than the
    // position asks for.
    for (; nr > 0; --nr) {
      task = next_thread(task);
      if (task == leader->group_leader)
        goto fail;
    }
  }
found:
  get_task_struct(task);
  rcu_read_unlock();
  return task;
fail:
  rcu_read_unlock();
  return nullptr;
}

// Takes over the caller's reference on start and returns the next thread with a reference of its
// own, which lets the listing loop pass one task along without further bookkeeping.
task_struct *next_tid(task_struct *start) {
  task_struct *pos = nullptr;
  rcu_read_lock();
  // A thread that has died is no longer linked into its group, so its neighbour cannot be relied
  // on and the listing ends here.
  if (pid_alive(start)) {
    pos = next_thread(start);
    // The ring has come back to the leader, which was the first one emitted.
    if (pos == start->group_leader)
      pos = nullptr;
    else
      get_task_struct(pos);
  }
  rcu_read_unlock();
  put_task_struct(start);
  return pos;
}

int proc_task_readdir(file *file, dir_context *ctx) {
  inode *inode = file->f_inode;
  task_struct *leader = get_proc_task(inode);
  if (!leader)
    return -ENOENT;
  // The leader was looked up just to report a dead process; first_tid finds it again through the
  // inode's pid record.
  put_task_struct(leader);
  if (!dir_emit_dots(file, ctx))
    return 0;
  // The thread id whose entry the last call could not emit.
  int tid = static_cast<int>(reinterpret_cast<long>(file->private_data));
  // The remembered id counts for one call; it is stored again below if this call, too, stops
  // early.
  file->private_data = nullptr;
  for (task_struct *task = first_tid(PROC_I(inode)->pid, tid, ctx->pos - 2); task;
       task = next_tid(task), ctx->pos++) {
    tid = task_pid_vnr(task);
    char name[12];
    int len = snprintf(name, sizeof(name), "%u", static_cast<unsigned>(tid));
    if (!proc_fill_cache(file, ctx, name, static_cast<unsigned>(len), proc_task_instantiate, task, nullptr)) {
      // The break skips the loop's increment, so the position still names this thread and the
      // stored id agrees with it. The reference is dropped by hand because next_tid, which
      // normally does that, is not reached.
      file->private_data = reinterpret_cast<void *>(static_cast<long>(tid));
      put_task_struct(task);
      break;
    }
  }
  return 0;
}

// A repositioning forgets the remembered thread.
loff_t proc_task_llseek(file *file, loff_t offset, int whence) {
  // If the id were kept, first_tid would go on at the old thread and ignore the new position.
  loff_t r = generic_file_llseek(file, offset, whence);
  if (r >= 0)
    file->private_data = nullptr;
  return r;
}

int proc_task_getattr(const path *p, stat_info *stat, u32, unsigned int) {
  inode *inode = p->dentry->d_inode;
  generic_fillattr(inode, stat);
  task_struct *task = get_proc_task(inode);
  if (task) {
    // Each thread is a subdirectory. The inode starts with two links, so a process with three
    // threads shows 5.
    stat->nlink += static_cast<unsigned>(get_nr_threads(task));
    put_task_struct(task);
  }
  return 0;
}

// ---- "self" and "thread-self" ------------------------------------------------------

const char *proc_self_get_link(dentry *d, inode *, delayed_call *done) {
  // Kernel threads have no process directory of their own to speak of here, and the link refuses
  // them.
  if (current->flags & PF_KTHREAD)
    return ERR_PTR<const char>(-EOPNOTSUPP);
  int tgid = __task_pid_nr_ns(current, __PIDTYPE_TGID, &init_pid_ns);
  if (!tgid)
    return ERR_PTR<const char>(-ENOENT);
  // Twelve bytes hold the ten digits of the largest int and the NUL. Without a dentry the walk is
  // in RCU mode and must not sleep, hence the atomic allocation; if that fails, -ECHILD asks for a
  // retry in which sleeping is allowed.
  char *name = static_cast<char *>(__kmalloc(12, d ? GFP_KERNEL : GFP_ATOMIC));
  if (!name)
    return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
  snprintf(name, 12, "%d", tgid);
  // The text has to outlive this function, so its release is left to the path walk, which calls
  // kfree_link when it has finished with it.
  set_delayed_call(done, kfree_link, name);
  return name;
}

const char *proc_thread_self_get_link(dentry *d, inode *, delayed_call *done) {
  int tgid = __task_pid_nr_ns(current, __PIDTYPE_TGID, &init_pid_ns);
  int pid = __task_pid_nr_ns(current, PIDTYPE_PID, &init_pid_ns);
  if (!pid)
    return ERR_PTR<const char>(-ENOENT);
  // Two numbers of up to ten digits, the six characters of "/task/" and the NUL make 27 bytes.
  // Thread 1234 of process 1200 reads "1200/task/1234".
  constexpr size_t size = 10 + 6 + 10 + 1;
  char *name = static_cast<char *>(__kmalloc(size, d ? GFP_KERNEL : GFP_ATOMIC));
  if (!name)
    return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
  snprintf(name, size, "%d/task/%d", tgid, pid);
  set_delayed_call(done, kfree_link, name);
  return name;
}

const inode_operations proc_self_inode_operations = {.get_link = proc_self_get_link};
const inode_operations proc_thread_self_inode_operations = {.get_link = proc_thread_self_get_link};

// Builds one fixed link in the root directory and returns its dentry with a reference, or nullptr
// if either allocation fails. The caller keeps that reference until proc_release_self.
dentry *setup_link(super_block *s, const char *name, unsigned int ino, const inode_operations *iop) {
  inode *root_inode = s->s_root->d_inode;
  // Adding a child changes the root directory, so its inode lock is held from the allocation of
  // the name until the inode is attached.
  inode_lock(root_inode);
  dentry *d = d_alloc_name(s->s_root, name);
  if (d) {
    inode *inode = new_inode_pseudo(s);
    if (inode) {
      inode->i_ino = ino;
      inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
      inode->i_mode = S_IFLNK | 0777;
      inode->i_uid = GLOBAL_ROOT_UID;
      inode->i_gid = 0;
      inode->i_op = iop;
      d_add(d, inode);
    } else {
      dput(d);
      d = nullptr;
    }
  }
  inode_unlock(root_inode);
  return d;
}

}  // namespace

const inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};
const file_operations proc_task_operations = {
    .llseek = proc_task_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_readdir,
};

dentry *proc_pid_lookup(inode *, dentry *d, unsigned int) {
  int tgid = dentry_name_to_int(d);
  if (tgid < 0)
    return ERR_PTR<dentry>(-ENOENT);
  rcu_read_lock();
  // Any task's number is accepted here, also that of a thread that is not a leader. Such a
  // directory can be opened by name although proc_pid_readdir lists leaders alone.
  task_struct *task = pid_task(find_pid_ns(tgid, &init_pid_ns), PIDTYPE_PID);
  if (task)
    get_task_struct(task);
  rcu_read_unlock();
  if (!task)
    return ERR_PTR<dentry>(-ENOENT);
  dentry *res = proc_pid_instantiate(d, task, nullptr);
  put_task_struct(task);
  return res;
}

int proc_pid_readdir(file *file, dir_context *ctx) {
  pid_namespace *ns = &init_pid_ns;
  loff_t pos = ctx->pos;
  // The last line of a finished listing parks the position here, so the next call returns at once.
  if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
    return 0;
  if (pos == FIRST_PROCESS_ENTRY) {
    if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
      return 0;
    // The position moves on right after each link, so a buffer that fills up between the two does
    // not repeat the first.
    ctx->pos = pos = pos + 1;
  }
  if (pos == FIRST_PROCESS_ENTRY + 1) {
    if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
      return 0;
    ctx->pos = pos = pos + 1;
  }
  // Turns the position back into the lowest number still to be listed: 259 gives 1.
  int tgid = static_cast<int>(pos - TGID_OFFSET);
  for (task_struct *task = next_tgid(ns, &tgid); task; put_task_struct(task), tgid++, task = next_tgid(ns, &tgid)) {
    cond_resched();
    // A hidden process is skipped without a trace. The continue still runs the loop's step, which
    // drops the reference and goes on to the next number.
    if (!has_pid_permissions(task, 2))
      continue;
    char name[12];
    int len = snprintf(name, sizeof(name), "%d", tgid);
    // Set before the entry is emitted, so that a full buffer leaves the position at this very
    // process and the next call begins with it.
    ctx->pos = tgid + TGID_OFFSET;
    if (!proc_fill_cache(file, ctx, name, static_cast<unsigned>(len), proc_pid_instantiate, task, nullptr)) {
      put_task_struct(task);
      return 0;
    }
  }
  ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
  return 0;
}

int proc_setup_self(super_block *s) {
  // Remembered before the link is made, because proc_flush_task and proc_release_self work on this
  // mount.
  proc_super = s;
  self_dentry = setup_link(s, "self", self_inum, &proc_self_inode_operations);
  if (!self_dentry) {
    pr_err("proc_fill_super: can't allocate /proc/self\n");
    return -ENOMEM;
  }
  return 0;
}

int proc_setup_thread_self(super_block *s) {
  thread_self_dentry = setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations);
  if (!thread_self_dentry) {
    pr_err("proc_fill_super: can't allocate /proc/thread_self\n");
    return -ENOMEM;
  }
  return 0;
}

void proc_release_self(super_block *s) {
  // A mount that is not the one remembered here owns neither of the links and is left alone.
  if (s != proc_super)
    return;
  dput(self_dentry);
  dput(thread_self_dentry);
  // Clearing the pointers keeps a second release from dropping the references twice and turns
  // proc_flush_task into a no-op.
  self_dentry = thread_self_dentry = nullptr;
  proc_super = nullptr;
}

void __init proc_self_init() {
  (void)proc_alloc_inum(&self_inum);
  (void)proc_alloc_inum(&thread_self_inum);
}

void set_proc_pid_nlink() {
  // A directory has two links of its own plus one for each subdirectory. The process table has six
  // directory rows, which gives 8; the thread table has four, which gives 6.
  tgid_nlink = 2 + dir_rows(tgid_base_stuff);
  tid_nlink = 2 + dir_rows(tid_base_stuff);
}

// The mount is kept by the root's own set-up; nothing more to prepare.
int pid_ns_prepare_proc(pid_namespace *) { return 0; }

namespace {

void flush_one(dentry *dir, int nr) {
  char buf[13];
  int len = snprintf(buf, sizeof(buf), "%d", nr);
  hashlen_name name = {hashlen_create(0, static_cast<u32>(len)), reinterpret_cast<const unsigned char *>(buf)};
  // The zero hash in the name is a placeholder, as d_hash_and_lookup works out the real one. It
  // searches the cache alone, so nothing is created for a number that nobody has looked at.
  dentry *d = d_hash_and_lookup(dir, &name);
  if (d && !IS_ERR(d)) {
    // Unhooks the directory with everything cached beneath it. The reference from the lookup is
    // still ours and is dropped afterwards.
    d_invalidate(d);
    dput(d);
  }
}

}  // namespace

// Removes what the dentry cache holds for a task that is being reaped. pid_revalidate would refuse
// these entries anyway; this drops them without waiting for the next lookup.
void proc_flush_task(task_struct *task) {
  if (!proc_super || !proc_super->s_root)
    return;
  pid *p = task_pid(task);
  if (!p)
    return;
  int nr = pid_nr_ns(p, &init_pid_ns);
  dentry *root = proc_super->s_root;
  // Done for every task and not just for leaders, since proc_pid_lookup may have cached a root
  // entry under a plain thread's number.
  flush_one(root, nr);
  if (thread_group_leader(task))
    return;
  // A plain thread can also be cached below its leader. For thread 1234 of process 1200 this part
  // finds "1200", then "task" in it, and flushes "1234" there. If either step is not cached,
  // nothing beneath it can be, and the search ends.
  char buf[13];
  int len = snprintf(buf, sizeof(buf), "%d", __task_pid_nr_ns(task, __PIDTYPE_TGID, &init_pid_ns));
  hashlen_name name = {hashlen_create(0, static_cast<u32>(len)), reinterpret_cast<const unsigned char *>(buf)};
  dentry *leader = d_hash_and_lookup(root, &name);
  if (!leader || IS_ERR(leader))
    return;
  hashlen_name task_name = {hashlen_create(0, 4), reinterpret_cast<const unsigned char *>("task")};
  dentry *dir = d_hash_and_lookup(leader, &task_name);
  if (dir && !IS_ERR(dir)) {
    flush_one(dir, nr);
    dput(dir);
  }
  dput(leader);
}

}  // namespace zavik
