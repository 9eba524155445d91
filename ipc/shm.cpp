// SysV shared memory. Each segment is an unlinked tmpfs file; an attach maps
// it through a wrapper file of its own whose mapping operations count the
// segment's attachments, so a segment removed while attached lives until its
// last detach. Segments whose creator exited are orphans, removed at once
// when forced removal is on.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/ipc.h>
#include <zavik/kernel.h>
#include <zavik/mem_share.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/numa.h>
#include <zavik/nsproxy.h>
#include <zavik/pagemap.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/shmem_fs.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Creates, maps, queries and tears down shared segments. sys_shmget goes through ipcget to newseg,
// which builds a segment and enters it in the namespace's identifier table. do_shmat pins the
// segment with a temporary attachment count while do_mmap calls shm_mmap, which takes the lasting
// count. From then on the open and close operations of the mapping move that count, and when it
// falls, shm_may_destroy decides whether the segment goes. Destruction happens with the table's
// semaphore held for writing, and where that semaphore meets mmap_sem, mmap_sem is taken first.
constexpr u16 SHM_DEST = 0x200;
// Shares the mode word with SHM_DEST. Both flags lie above the nine permission bits (0777 is
// 0x1ff), so newseg masks them out of the caller's flags and ipc_update_perm carries them over
// when the permissions change.
constexpr u16 SHM_LOCKED = 0x400;
constexpr int SHM_HUGETLB = 0x800;
constexpr int SHM_NORESERVE = 0x1000;
// Has the same value as SHM_NORESERVE without a clash: that one is read from the shmget flags in
// newseg, this one from the shmat flags in do_shmat.
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REMAP = 0x4000;
constexpr int SHM_EXEC = 0x8000;
constexpr int SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14;
constexpr unsigned long SHMMIN = 1;

struct sysv_segment {
  // The identifier table stores a pointer to this member, and shp_of gets back from it to the
  // segment.
  sysv_perm shm_perm;
  file *shm_file;
  // Counts live mappings, plus one for each do_shmat still in its set-up. A segment is destroyed
  // only when this is zero.
  unsigned long shm_nattch;
  // Size in bytes as the creator asked for it, not rounded. The namespace total shm_tot counts
  // whole pages, so both newseg and shm_destroy convert with seg_pages.
  unsigned long shm_segsz;
  s64 shm_atim, shm_dtim, shm_ctim;
  int shm_cprid, shm_lprid;
  // The user given to shmem_lock when the segment was locked. The same pointer must be handed back
  // on unlock, and it is null while the segment is not locked.
  user_struct *mlock_user;
  task_struct *shm_creator;  // null once it exited
  list_head shm_clist;       // in the creator's list
};

// The wrapper file's private data, one per attach.
struct sysv_attach {
  int id;
  sysv_ns *ns;
  file *file;  // the backing file, with a reference
  // The operations the backing file installed on the mapping. Null until shm_mmap has succeeded;
  // shm_fault and shm_split forward to them.
  const vm_operations_struct *vm_ops;
};

// Layout copied to and from user space for IPC_64 callers, so field order and widths are fixed;
// the assertion below catches an accidental change.
struct shmid64_ds {
  ipc64_perm shm_perm;
  u32 shm_segsz, shm_atime, shm_dtime, shm_ctime;
  s32 shm_cpid, shm_lpid;
  u32 shm_nattch;
  u32 unused1, unused2;
};
static_assert(sizeof(shmid64_ds) == 72);

// Layout for callers that do not pass IPC_64. The attachment count has only 16 bits here, so
// shmctl_stat narrows it.
struct shmid_ds_old {
  ipc_perm_old shm_perm;
  s32 shm_segsz;
  u32 shm_atime, shm_dtime, shm_ctime;
  s32 shm_cpid, shm_lpid;
  u16 shm_nattch, unused;
  u32 unused2, unused3;
};
static_assert(sizeof(shmid_ds_old) == 64);

struct shminfo64 {
  u32 shmmax, shmmin, shmmni, shmseg, shmall;
  u32 unused1, unused2, unused3, unused4;
};
static_assert(sizeof(shminfo64) == 36);

struct shminfo_old {
  s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo_old) == 20);

struct shm_info {
  s32 used_ids;
  u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_info) == 24);

// Falls back to the initial namespace when the task has no nsproxy or the nsproxy has no ipc
// namespace, so callers need no null check.
sysv_ns *task_ns(task_struct *tsk) {
  nsproxy *nsp = tsk->nsproxy;
  return nsp && nsp->ipc_ns ? nsp->ipc_ns : &init_ipc_ns;
}

sysv_segment *shp_of(sysv_perm *p) { return container_of(p, sysv_segment, shm_perm); }
sysv_attach *attach_of(file *f) { return static_cast<sysv_attach *>(f->private_data); }

// Rounds up to whole pages: with 4096-byte pages, 4096 gives 1 and 5000 gives 2. A size close to
// the type's maximum wraps in the addition and gives 0, which newseg checks for.
unsigned long seg_pages(unsigned long size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// Runs after the RCU grace period, once the last reference is dropped. kvfree matches the
// kvmalloc_node in newseg.
void shm_rcu_free(rcu_head *head) {
  sysv_perm *p = container_of(head, sysv_perm, rcu);
  kvfree(shp_of(p));
}

// A lookup that turns a missing or deleted entry into an error pointer. It acquires nothing, so it
// leaves no lock for callers to release, and it looks only at the slot part of the identifier, not
// at the sequence number.
sysv_segment *shm_lock(sysv_ns *ns, int id) {
  sysv_perm *p = ipc_lock(&shm_ids(ns), id);
  return IS_ERR(p) ? ERR_CAST<sysv_segment>(p) : shp_of(p);
}

// Called with the table's semaphore held for writing.
void shm_destroy(sysv_ns *ns, sysv_segment *shp) {
  // Kept in a local because the field is cleared at once, while the file itself is needed until
  // the unlock and fput below.
  file *shm_file = shp->shm_file;
  shp->shm_file = nullptr;
  // Gives back exactly what newseg added. The size of a segment never changes after creation, so
  // both sides compute the same page count.
  ns->shm_tot -= seg_pages(shp->shm_segsz);
  // The node is self-linked when the creator has already exited, since exit_shm uses list_del_init
  // too, so removing it again here does no harm.
  list_del_init(&shp->shm_clist);
  ipc_rmid(&shm_ids(ns), &shp->shm_perm);
  // Has to come before fput, which may drop the last reference to the file, and before the put of
  // the segment, whose mlock_user it reads.
  shmem_lock(shm_file, 0, shp->mlock_user);
  fput(shm_file);
  // Drops the reference set up by ipc_addid. The memory goes through RCU, so shp must not be used
  // by the caller after this.
  ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
}

// Needs zero attachments and a reason: either IPC_RMID has marked the segment, or forced removal
// is on, in which case the last detach alone is enough.
bool shm_may_destroy(sysv_ns *ns, sysv_segment *shp) {
  return shp->shm_nattch == 0 && (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// ---------------------------------------------------------------- the wrapper

int __shm_open(vm_area_struct *vma) {
  sysv_attach *sfd = attach_of(vma->vm_file);
  sysv_segment *shp = shm_lock(sfd->ns, sfd->id);
  if (IS_ERR(shp))
    return PTR_ERR<int>(shp);
  // The identifier was reused for another segment.
  if (shp->shm_file != sfd->file)
    return -EINVAL;
  // Reached only when the segment is still the one this attach was made for, so a failed open
  // leaves the times and the count untouched.
  shp->shm_atim = ktime_get_real_seconds();
  shp->shm_lprid = task_tgid_vnr(current);
  shp->shm_nattch++;
  return 0;
}

// The open operation returns nothing, so a failure can only be warned about. It runs when an
// existing mapping is duplicated, as on fork or a split; the first count comes from shm_mmap.
void shm_open(vm_area_struct *vma) {
  int err = __shm_open(vma);
  WARN_ON_ONCE(err);
}

void shm_close(vm_area_struct *vma) {
  sysv_attach *sfd = attach_of(vma->vm_file);
  sysv_ns *ns = sfd->ns;
  // Held for writing because this detach may be the last one and lead into shm_destroy. The caller
  // already holds mmap_sem when an unmap gets here, which fixes the lock order for the whole file.
  down_write(&shm_ids(ns).rwsem);
  sysv_segment *shp = shm_lock(ns, sfd->id);
  if (!WARN_ON_ONCE(IS_ERR(shp))) {
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_dtim = ktime_get_real_seconds();
    shp->shm_nattch--;
    // Tested after the decrement, so the detach that brings the count to zero does the removal
    // that IPC_RMID put off.
    if (shm_may_destroy(ns, shp))
      shm_destroy(ns, shp);
  }
  up_write(&shm_ids(ns).rwsem);
}

unsigned int shm_fault(vm_fault *vmf) {
  sysv_attach *sfd = attach_of(vmf->vma->vm_file);
  // Needs no null check on vm_ops: shm_mmap stores them before it installs shm_vm_ops, the table
  // through which this function is reached.
  return sfd->vm_ops->fault(vmf);
}

int shm_split(vm_area_struct *vma, unsigned long addr) {
  sysv_attach *sfd = attach_of(vma->vm_file);
  if (sfd->vm_ops && sfd->vm_ops->split)
    return sfd->vm_ops->split(vma, addr);
  // A backing file with no split operation places no limit on where the mapping may be cut.
  return 0;
}

const vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .split = shm_split,
    .fault = shm_fault,
};

int shm_mmap(file *f, vm_area_struct *vma) {
  sysv_attach *sfd = attach_of(f);
  // Counts the attachment before the backing file is asked to map, so the segment cannot be
  // destroyed in between. If the mapping then fails, shm_close takes the count back.
  int ret = __shm_open(vma);
  if (ret)
    return ret;
  ret = sfd->file->f_op->mmap(sfd->file, vma);
  if (ret) {
    shm_close(vma);
    return ret;
  }
  // The order matters: the backing mmap has just put its own operations on the vma, and they must
  // be saved before being replaced. With shm_vm_ops in place, later duplicates and unmaps reach
  // shm_open and shm_close and are counted.
  sfd->vm_ops = vma->vm_ops;
  vma->vm_ops = &shm_vm_ops;
  return 0;
}

int shm_release(inode *, file *f) {
  sysv_attach *sfd = attach_of(f);
  // Releases the reference that do_shmat took with get_file. This runs when the wrapper's last
  // reference goes, so the backing file outlives every mapping made through it.
  fput(sfd->file);
  f->private_data = nullptr;
  kfree(sfd);
  return 0;
}

int shm_fsync(file *f, loff_t start, loff_t end, int datasync) {
  sysv_attach *sfd = attach_of(f);
  if (!sfd->file->f_op->fsync)
    return -EINVAL;
  return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

long shm_fallocate(file *f, int mode, loff_t offset, loff_t len) {
  sysv_attach *sfd = attach_of(f);
  if (!sfd->file->f_op->fallocate)
    return -EOPNOTSUPP;
  return sfd->file->f_op->fallocate(f, mode, offset, len);
}

unsigned long shm_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                    unsigned long flags) {
  sysv_attach *sfd = attach_of(f);
  // The backing file is passed rather than the wrapper, so the address is chosen by the rules of
  // the file that holds the pages. Without an own method, the choice falls to the address space's
  // default.
  if (sfd->file->f_op->get_unmapped_area)
    return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
  return current->mm->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

const file_operations shm_file_operations = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .get_unmapped_area = shm_get_unmapped_area,
    .fallocate = shm_fallocate,
};

// ---------------------------------------------------------------- segments

int newseg(sysv_ns *ns, ipc_params *params) {
  const int key = params->key;
  const int shmflg = params->flg;
  const unsigned long size = params->u.size;
  const unsigned long numpages = seg_pages(size);
  if (size < SHMMIN || size > ns->shm_ctlmax)
    return -EINVAL;
  // Catches the wrap in seg_pages: for the largest unsigned long the rounded sum overflows, the
  // page count is 0, and 0 is below size.
  if (numpages << PAGE_SHIFT < size)
    return -ENOSPC;
  // The first half detects overflow of the sum, the second enforces the namespace's page limit. A
  // total of exactly shm_ctlall is allowed.
  if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
    return -ENOSPC;
  // The memory is not zeroed, so each field that is read later has to be set before ipc_addid puts
  // the segment in the table.
  auto *shp = static_cast<sysv_segment *>(kvmalloc_node(sizeof(sysv_segment), GFP_KERNEL, NUMA_NO_NODE));
  if (!shp)
    return -ENOMEM;
  shp->shm_perm.key = key;
  // Keeps only the permission bits, which drops IPC_CREAT, IPC_EXCL and the other request flags
  // and starts the segment with SHM_DEST and SHM_LOCKED clear.
  shp->shm_perm.mode = static_cast<u16>(shmflg & 0777);
  shp->mlock_user = nullptr;
  // Exactly fits the name: 4 letters, 8 hex digits and the terminator. Key 0x1234 gives
  // SYSV00001234.
  char name[13];
  snprintf(name, sizeof(name), "SYSV%08x", static_cast<u32>(key));
  file *f;
  if (shmflg & SHM_HUGETLB) {
    kvfree(shp);
    return -EINVAL;
  }
  {
    unsigned long acctflag = 0;
    // The request to skip reservation is ignored when the system's overcommit policy is never, so
    // such a segment is still accounted for in full.
    if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
      acctflag = SHMEM_NORESERVE;
    f = shmem_kernel_file_setup(name, static_cast<loff_t>(size), acctflag);
  }
  if (IS_ERR(f)) {
    kvfree(shp);
    return PTR_ERR<int>(f);
  }
  shp->shm_cprid = task_tgid_vnr(current);
  shp->shm_lprid = 0;
  shp->shm_atim = shp->shm_dtim = 0;
  shp->shm_ctim = ktime_get_real_seconds();
  shp->shm_segsz = size;
  shp->shm_nattch = 0;
  shp->shm_file = f;
  shp->shm_creator = current;
  INIT_LIST_HEAD(&shp->shm_clist);
  int id = ipc_addid(&shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
  if (id < 0) {
    fput(f);
    // ipc_addid can fail before it sets the reference count, so the count is forced to 1 here; the
    // put then reaches zero and frees the segment through the normal path.
    atomic_set(&shp->shm_perm.refcount, 1);
    ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
    return id;
  }
  // Done only after ipc_addid succeeded, so the error path above has no list to undo. exit_shm
  // walks this list when the creator ends.
  list_add(&shp->shm_clist, &current->sysvshm_clist);
  // The inode number becomes the segment's identifier, which makes the two match wherever the
  // inode of a mapping is shown.
  file_inode(f)->i_ino = static_cast<unsigned long>(shp->shm_perm.id);
  ns->shm_tot += numpages;
  return shp->shm_perm.id;
}

// Accepts every lookup. It has to exist because ipc_check_perms calls associate without a null
// test.
int shm_associate(sysv_perm *, int) { return 0; }

// An existing segment may be larger than asked for but not smaller: for one of 4096 bytes a
// request for 5000 fails, while 0 passes and is the usual way to look up by key alone.
int shm_more_checks(sysv_perm *perm, ipc_params *params) {
  return shp_of(perm)->shm_segsz < params->u.size ? -EINVAL : 0;
}

const sysv_ops shm_ops = {.getnew = newseg, .associate = shm_associate, .more_checks = shm_more_checks};

// ---------------------------------------------------------------- control

long shmctl_down(sysv_ns *ns, int shmid, int cmd, shmid64_ds *s) {
  sysv_ids *ids = &shm_ids(ns);
  down_write(&ids->rwsem);
  long err = 0;
  // Covers both commands: only the owner, the creator or a task with CAP_SYS_ADMIN gets past this
  // point, so neither branch below checks rights again.
  sysv_perm *perm = ipcctl_pre_down_nolock(ns, ids, shmid, cmd, &s->shm_perm, 0);
  if (IS_ERR(perm)) {
    err = PTR_ERR(perm);
  } else if (cmd == IPC_RMID) {
    sysv_segment *shp = shp_of(perm);
    if (shp->shm_nattch) {
      // With attachments left, the segment stays in the table and its identifier still works. The
      // detach that brings the count to zero finds this mark and destroys it.
      shp->shm_perm.mode |= SHM_DEST;
      ipc_set_key_private(ids, perm);  // a new segment may take the key
    } else {
      shm_destroy(ns, shp);
    }
  } else if (!(err = ipc_update_perm(&s->shm_perm, perm))) {
    shp_of(perm)->shm_ctim = ktime_get_real_seconds();
  }
  up_write(&ids->rwsem);
  return err;
}

long shmctl_stat(sysv_ns *ns, int shmid, int cmd, int version, void __user *buf) {
  sysv_ids *ids = &shm_ids(ns);
  // Filled under the semaphore and copied out after its release, since a fault in copy_to_user can
  // need mmap_sem, which must not be taken inside this semaphore. Zeroing keeps stack contents out
  // of the unused fields.
  shmid64_ds s = {};
  down_read(&ids->rwsem);
  // SHM_STAT takes a table slot, so a caller can walk from 0 to the highest slot, and gets the
  // full identifier as the result. IPC_STAT takes a full identifier, checks its sequence number
  // and returns 0.
  sysv_perm *perm = cmd == SHM_STAT ? ipc_obtain_object_idr(ids, shmid) : ipc_obtain_object_check(ids, shmid);
  long ret = 0;
  if (IS_ERR(perm)) {
    ret = PTR_ERR(perm);
  } else if (ipcperms(ns, perm, 0444)) {
    ret = -EACCES;
  } else {
    sysv_segment *shp = shp_of(perm);
    kernel_to_ipc64_perm(perm, &s.shm_perm);
    s.shm_segsz = static_cast<u32>(shp->shm_segsz);
    s.shm_atime = static_cast<u32>(shp->shm_atim);
    s.shm_dtime = static_cast<u32>(shp->shm_dtim);
    s.shm_ctime = static_cast<u32>(shp->shm_ctim);
    s.shm_cpid = shp->shm_cprid;
    s.shm_lpid = shp->shm_lprid;
    s.shm_nattch = static_cast<u32>(shp->shm_nattch);
    ret = cmd == SHM_STAT ? perm->id : 0;
  }
  up_read(&ids->rwsem);
  if (ret < 0)
    return ret;
  if (version == IPC_64)
    return copy_to_user(buf, &s, sizeof(s)) ? -EFAULT : ret;
  shmid_ds_old out = {};
  ipc64_perm_to_ipc_perm(&s.shm_perm, &out.shm_perm);
  out.shm_segsz = static_cast<s32>(s.shm_segsz);
  out.shm_atime = s.shm_atime;
  out.shm_dtime = s.shm_dtime;
  out.shm_ctime = s.shm_ctime;
  out.shm_cpid = s.shm_cpid;
  out.shm_lpid = s.shm_lpid;
  out.shm_nattch = static_cast<u16>(s.shm_nattch);
  return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : ret;
}

long shmctl_ipc_info(sysv_ns *ns, int version, void __user *buf) {
  sysv_ids *ids = &shm_ids(ns);
  down_read(&ids->rwsem);
  int max = ipc_get_maxid(ids);
  up_read(&ids->rwsem);
  if (version == IPC_64) {
    shminfo64 info = {};
    info.shmmni = info.shmseg = static_cast<u32>(ns->shm_ctlmni);
    info.shmmax = static_cast<u32>(ns->shm_ctlmax);
    info.shmall = static_cast<u32>(ns->shm_ctlall);
    info.shmmin = SHMMIN;
    if (copy_to_user(buf, &info, sizeof(info)))
      return -EFAULT;
  } else {
    shminfo_old info = {};
    // The old field is signed, so a limit above 0x7fffffff is reported as that maximum instead of
    // turning negative.
    info.shmmax = static_cast<s32>(ns->shm_ctlmax > 0x7fffffffUL ? 0x7fffffffUL : ns->shm_ctlmax);
    info.shmmin = SHMMIN;
    info.shmmni = info.shmseg = ns->shm_ctlmni;
    info.shmall = static_cast<s32>(ns->shm_ctlall);
    if (copy_to_user(buf, &info, sizeof(info)))
      return -EFAULT;
  }
  // Returns the highest slot in use, the upper bound for a SHM_STAT walk. An empty table gives -1
  // from ipc_get_maxid, reported as 0, which cannot be told apart from a single segment in slot 0.
  return max < 0 ? 0 : max;
}

long shmctl_shm_info(sysv_ns *ns, void __user *buf) {
  sysv_ids *ids = &shm_ids(ns);
  shm_info info = {};
  down_read(&ids->rwsem);
  info.used_ids = ids->in_use;
  info.shm_tot = static_cast<u32>(ns->shm_tot);
  int next = 0;
  // idr_get_next moves next up to the slot it found, and the increment steps past it, so gaps are
  // skipped. Entries here have a valid shm_file, since shm_destroy clears it only under the write
  // lock.
  for (void *p; (p = idr_get_next(&ids->ipcs_idr, &next)); next++) {
    sysv_segment *shp = shp_of(static_cast<sysv_perm *>(p));
    inode *ino = file_inode(shp->shm_file);
    info.shm_rss += static_cast<u32>(ino->i_mapping->nrpages);
    info.shm_swp += SHMEM_I(ino)->swapped;
  }
  int max = ipc_get_maxid(ids);
  up_read(&ids->rwsem);
  if (copy_to_user(buf, &info, sizeof(info)))
    return -EFAULT;
  return max < 0 ? 0 : max;
}

long shmctl_do_lock(sysv_ns *ns, int shmid, int cmd) {
  sysv_ids *ids = &shm_ids(ns);
  down_write(&ids->rwsem);
  long err = 0;
  sysv_perm *perm = ipc_obtain_object_check(ids, shmid);
  sysv_segment *shp = nullptr;
  file *unlocked = nullptr;
  if (IS_ERR(perm)) {
    err = PTR_ERR(perm);
    goto out;
  }
  if (perm->deleted) {
    err = -EIDRM;
    goto out;
  }
  // Without CAP_IPC_LOCK the caller must be the owner or creator, and to lock also needs a nonzero
  // memlock limit. Unlocking is allowed even when that limit is 0.
  if (!capable(CAP_IPC_LOCK)) {
    kuid_t euid = current_euid();
    if (!uid_eq(euid, perm->uid) && !uid_eq(euid, perm->cuid)) {
      err = -EPERM;
      goto out;
    }
    if (cmd == SHM_LOCK && !rlimit(RLIMIT_MEMLOCK)) {
      err = -EPERM;
      goto out;
    }
  }
  shp = shp_of(perm);
  if (cmd == SHM_LOCK) {
    user_struct *user = current_user();
    err = shmem_lock(shp->shm_file, 1, user);
    // Locking a segment that is already locked leaves the recorded user alone, so the later unlock
    // goes to the user who locked it first.
    if (!err && !(perm->mode & SHM_LOCKED)) {
      perm->mode |= SHM_LOCKED;
      shp->mlock_user = user;
    }
  } else if (perm->mode & SHM_LOCKED) {
    shmem_lock(shp->shm_file, 0, shp->mlock_user);
    perm->mode &= static_cast<u16>(~SHM_LOCKED);
    shp->mlock_user = nullptr;
    // The extra reference keeps the file alive after the semaphore is released, so the walk over
    // its pages below runs without blocking other calls on the table.
    unlocked = get_file(shp->shm_file);
  }
out:
  up_write(&ids->rwsem);
  if (unlocked) {
    shmem_unlock_mapping(unlocked->f_mapping);
    fput(unlocked);
  }
  return err;
}

}  // namespace

// ---------------------------------------------------------------- calls

long sys_shmget(int key, size_t size, int shmflg) {
  sysv_ns *ns = task_ns(current);
  ipc_params params = {.key = key, .flg = shmflg, .u = {}};
  params.u.size = size;
  // ipcget chooses between creating and looking up, and reaches this file again through shm_ops.
  return ipcget(ns, &shm_ids(ns), &shm_ops, &params);
}

long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba) {
  sysv_ns *ns = task_ns(current);
  unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
  unsigned long flags = MAP_SHARED;
  unsigned long prot;
  u32 f_mode;
  short acc_mode;
  unsigned long populate = 0;
  long err = -EINVAL;
  if (shmid < 0)
    return err;
  if (addr) {
    // The mask needs shmlba to be a power of two. With 0x40000, address 0x45000 is refused, or
    // with SHM_RND rounded down to 0x40000.
    if (addr & (shmlba - 1)) {
      if (!(shmflg & SHM_RND))
        return err;
      addr &= ~(shmlba - 1);
      // Any address below shmlba rounds down to 0, and together with SHM_REMAP that is refused,
      // just as a remap without an address is.
      if (!addr && (shmflg & SHM_REMAP))
        return err;
    }
    flags |= MAP_FIXED;
  } else if (shmflg & SHM_REMAP) {
    return err;
  }
  if (shmflg & SHM_RDONLY) {
    prot = PROT_READ;
    // Repeats the read bit for owner, group and others; ipcperms folds the three together and
    // compares them with the one class that applies to the caller.
    acc_mode = 0444;
    f_mode = FMODE_READ;
  } else {
    prot = PROT_READ | PROT_WRITE;
    acc_mode = 0666;
    f_mode = FMODE_READ | FMODE_WRITE;
  }
  if (shmflg & SHM_EXEC) {
    prot |= PROT_EXEC;
    acc_mode |= 0111;
  }

  sysv_ids *ids = &shm_ids(ns);
  // Taken for writing, not reading, because the attachment count is changed below.
  down_write(&ids->rwsem);
  sysv_perm *perm = ipc_obtain_object_check(ids, shmid);
  if (IS_ERR(perm)) {
    up_write(&ids->rwsem);
    return PTR_ERR(perm);
  }
  if (ipcperms(ns, perm, acc_mode)) {
    up_write(&ids->rwsem);
    return -EACCES;
  }
  if (perm->deleted) {
    up_write(&ids->rwsem);
    return -EIDRM;
  }
  sysv_segment *shp = shp_of(perm);
  path p = shp->shm_file->f_path;
  // This reference passes to the wrapper file when alloc_file succeeds; both failure paths before
  // that give it back with path_put.
  path_get(&p);
  shp->shm_nattch++;  // held through the set-up
  unsigned long size = static_cast<unsigned long>(file_inode(shp->shm_file)->i_size);
  file *backing = shp->shm_file;
  // Must be released before mmap_sem is taken: an unmap under mmap_sem ends in shm_close, which
  // takes this semaphore, so the reverse order could deadlock. The temporary count keeps the
  // segment and its backing file in place meanwhile.
  up_write(&ids->rwsem);

  file *f = nullptr;
  auto *sfd = static_cast<sysv_attach *>(kzalloc(sizeof(sysv_attach), GFP_KERNEL));
  if (!sfd) {
    path_put(&p);
    err = -ENOMEM;
    goto out_nattch;
  }
  f = alloc_file(&p, f_mode, &shm_file_operations);
  if (IS_ERR(f)) {
    err = PTR_ERR(f);
    kfree(sfd);
    path_put(&p);
    goto out_nattch;
  }
  f->private_data = sfd;
  // Points the wrapper at the backing file's page cache, so all attaches of a segment see the same
  // pages.
  f->f_mapping = backing->f_mapping;
  sfd->id = shmid;
  sfd->ns = ns;
  sfd->file = get_file(backing);
  sfd->vm_ops = nullptr;
  {
    mm_struct *mm = current->mm;
    if (down_write_killable(&mm->mmap_sem)) {
      err = -EINTR;
      goto out_fput;
    }
    // A fixed mapping replaces whatever is in its range, so without SHM_REMAP the range must be
    // free. The sum is tested for wrapping first, as a wrapped end would make the search miss
    // overlaps.
    if (addr && !(shmflg & SHM_REMAP)) {
      err = -EINVAL;
      if (addr + size < addr || find_vma_intersection(mm, addr, addr + size)) {
        up_write(&mm->mmap_sem);
        goto out_fput;
      }
    }
    // Calls back into shm_mmap, which adds the lasting count. Until the temporary one is dropped
    // below, a first attach shows 2, then 1.
    addr = do_mmap(f, addr, size, prot, flags, 0, 0, &populate);
    *raddr = addr;
    err = 0;
    if (IS_ERR_VALUE(addr))
      err = static_cast<long>(addr);
    up_write(&mm->mmap_sem);
    // Runs after mmap_sem is released, because mm_populate takes it itself.
    if (!err && populate)
      mm_populate(addr, populate);
  }
out_fput:
  // On success the new mapping holds its own reference to the wrapper; on failure this is the last
  // one, and shm_release frees sfd.
  fput(f);
out_nattch:
  down_write(&ids->rwsem);
  shp = shm_lock(ns, shmid);
  if (!WARN_ON_ONCE(IS_ERR(shp))) {
    // Drops the temporary count on success and failure alike. If IPC_RMID came during a set-up
    // that failed, this is where the segment is destroyed.
    shp->shm_nattch--;
    if (shm_may_destroy(ns, shp))
      shm_destroy(ns, shp);
  }
  up_write(&ids->rwsem);
  return err;
}

long sys_shmdt(char __user *shmaddr) {
  mm_struct *mm = current->mm;
  unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
  if (addr & ~PAGE_MASK)
    return -EINVAL;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  long retval = -EINVAL;
  loff_t size = 0;
  file *f = nullptr;
  vm_area_struct *vma = find_vma(mm, addr);
  while (vma) {
    vm_area_struct *next = vma->vm_next;
    // Matches a piece of an attach that began at addr, even if its first pages are gone: with
    // 4096-byte pages, a piece at addr + 0x2000 must have page offset 2. If addr lies inside a
    // mapping, the subtraction wraps and nothing matches.
    if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
      f = vma->vm_file;
      // Read before the unmap, which may release the wrapper file. After it, f serves only for
      // comparing pointers.
      size = file_inode(f)->i_size;
      do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
      retval = 0;
      vma = next;
      break;
    }
    vma = next;
  }
  // The other pieces of the same attach, split off by later changes.
  size = static_cast<loff_t>((static_cast<unsigned long>(size) + PAGE_SIZE - 1) & PAGE_MASK);
  while (vma && static_cast<loff_t>(vma->vm_end - addr) <= size) {
    vm_area_struct *next = vma->vm_next;
    // Comparing the wrapper file tells this attach from another one of the same segment, since
    // each attach has its own wrapper.
    if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff && vma->vm_file == f)
      do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
    vma = next;
  }
  up_write(&mm->mmap_sem);
  return retval;
}

long sys_shmctl(int shmid, int cmd, void __user *buf) {
  if (cmd < 0 || shmid < 0)
    return -EINVAL;
  // Also strips the version flag from cmd, so it must come before the switch.
  int version = ipc_parse_version(&cmd);
  sysv_ns *ns = task_ns(current);
  switch (cmd) {
    case IPC_INFO:
      return shmctl_ipc_info(ns, version, buf);
    case SHM_INFO:
      return shmctl_shm_info(ns, buf);
    case SHM_STAT:
    case IPC_STAT:
      return shmctl_stat(ns, shmid, cmd, version, buf);
    case IPC_SET: {
      shmid64_ds s = {};
      if (version == IPC_64) {
        if (copy_from_user(&s, buf, sizeof(s)))
          return -EFAULT;
      } else {
        shmid_ds_old old;
        if (copy_from_user(&old, buf, sizeof(old)))
          return -EFAULT;
        // Only these three fields are carried over because ipc_update_perm uses no others.
        s.shm_perm.uid = old.shm_perm.uid;
        s.shm_perm.gid = old.shm_perm.gid;
        s.shm_perm.mode = old.shm_perm.mode;
      }
      return shmctl_down(ns, shmid, cmd, &s);
    }
    case IPC_RMID: {
      // Only fills the parameter; the removal path does not read it.
      shmid64_ds s = {};
      return shmctl_down(ns, shmid, cmd, &s);
    }
    case SHM_LOCK:
    case SHM_UNLOCK:
      return shmctl_do_lock(ns, shmid, cmd);
    default:
      return -EINVAL;
  }
}

// Always false, in keeping with newseg, which refuses SHM_HUGETLB.
bool is_file_shm_hugepages(file *) { return false; }

void exit_shm(task_struct *task) {
  if (list_empty(&task->sysvshm_clist))
    return;
  sysv_ns *ns = task_ns(task);
  down_write(&shm_ids(ns).rwsem);
  sysv_segment *shp, *n;
  // The safe form of the walk fetches the next entry beforehand, as the body unlinks the current
  // one and may destroy it.
  list_for_each_entry_safe(shp, n, &task->sysvshm_clist, shm_clist) {
    shp->shm_creator = nullptr;
    // Each segment leaves the list: it must not point into this task later.
    list_del_init(&shp->shm_clist);
    // Segments still attached elsewhere are left alone here; with forced removal on, their last
    // detach destroys them in shm_close.
    if (ns->shm_rmid_forced && shm_may_destroy(ns, shp))
      shm_destroy(ns, shp);
  }
  up_write(&shm_ids(ns).rwsem);
}

void shm_destroy_orphaned(sysv_ns *ns) {
  sysv_ids *ids = &shm_ids(ns);
  down_write(&ids->rwsem);
  int next = 0;
  // Destroying an entry does not disturb the walk, which resumes from a slot number and not from a
  // pointer. It stops early once the table is empty.
  for (void *p; ids->in_use && (p = idr_get_next(&ids->ipcs_idr, &next)); next++) {
    sysv_segment *shp = shp_of(static_cast<sysv_perm *>(p));
    if (!shp->shm_creator && shm_may_destroy(ns, shp))
      shm_destroy(ns, shp);
  }
  up_write(&ids->rwsem);
}

int shm_init_ns(sysv_ns *ns) {
  // Both limits are derived from the amount of memory and the page size: shm_ctlmax bounds one
  // segment in bytes, shm_ctlall the whole namespace in pages.
  ns->shm_ctlmax = mem_share::shmmax(totalram_pages, PAGE_SIZE);
  ns->shm_ctlall = mem_share::shmall(totalram_pages, PAGE_SIZE);
  ns->shm_ctlmni = 4096;
  ns->shm_rmid_forced = 0;
  ns->shm_tot = 0;
  ipc_init_ids(&shm_ids(ns));
  return 0;
}

}  // namespace zavik
