// Descriptor tables: lowest-free allocation with its hint and full-word
// bitmap, growth, fork's copy, close-on-exec, lock-free lookups and dup.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

// Ceiling on table growth: expand_files refuses descriptors at or above it, and alloc_fdtable caps
// its sizes by it.
unsigned int sysctl_nr_open = 1024 * 1024;
kmem_cache *files_cachep;

// Built without allocation: fdt points at the embedded fdtab, whose slots and bitmaps are arrays
// in the same structure. The code that frees tables compares against &files->fdtab to leave such
// storage alone.
files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .resize_in_progress = false,
    .resize_wait = {LIST_HEAD_INIT(init_files.resize_wait.head)},
    .fdt = &init_files.fdtab,
    .fdtab = {.max_fds = NR_OPEN_DEFAULT,
              .fd = &init_files.fd_array[0],
              .close_on_exec = init_files.close_on_exec_init,
              .open_fds = init_files.open_fds_init,
              .full_fds_bits = init_files.full_fds_bits_init,
              .rcu = {}},
    .next_fd = 0,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .full_fds_bits_init = {},
    .fd_array = {},
};

namespace {

// Bytes of one bitmap of nr descriptors, and of the word-full bitmap.
size_t bitmap_bytes(unsigned nr) { return BITS_TO_LONGS(nr) * sizeof(unsigned long); }
// One bit stands for one word of open_fds. With 32-bit longs, 1024 descriptors take 32 words there
// and a single word here.
size_t full_bitmap_bytes(unsigned nr) { return BITS_TO_LONGS(BITS_TO_LONGS(nr)) * sizeof(unsigned long); }

// open_fds is the start of the block that also holds the other two bitmaps, so one kvfree releases
// all three. File references aren't dropped here. Not for an embedded fdtab, which was never
// allocated by itself.
void __free_fdtable(fdtable *fdt) {
  kvfree(fdt->fd);
  kvfree(fdt->open_fds);
  kfree(fdt);
}

void free_fdtable_rcu(rcu_head *rcu) { __free_fdtable(container_of(rcu, fdtable, rcu)); }

// A table of 256 * 2^k slots holding nr (capped by fs.nr_open), or NULL.
fdtable *alloc_fdtable(unsigned int nr) {
  // nr is the highest index wanted, so the size must exceed it: 255 keeps 256, 256 gives one
  // doubling to 512, and 1000 (1000 / 256 = 3, two doublings) gives 1024.
  unsigned size = 256;
  for (unsigned n = nr / 256; n; n >>= 1)
    size <<= 1;
  // The cap is rounded up to a multiple of 32: a limit of 1025 becomes (1024 | 31) + 1 = 1056. The
  // result may be too small for nr, so callers compare max_fds afterwards.
  if (unlikely(size > sysctl_nr_open))
    size = ((sysctl_nr_open - 1) | 31) + 1;
  auto *fdt = static_cast<fdtable *>(kmalloc(sizeof(fdtable), GFP_KERNEL));
  if (!fdt)
    return nullptr;
  fdt->max_fds = size;
  fdt->fd = static_cast<file **>(kvmalloc_node(size * sizeof(file *), GFP_KERNEL | __GFP_NOWARN, -1));
  size_t bits = 2 * bitmap_bytes(size) + full_bitmap_bytes(size);
  // open_fds, then close_on_exec, then full_fds_bits, in one block.
  auto *data = static_cast<char *>(kvmalloc_node(bits, GFP_KERNEL | __GFP_NOWARN, -1));
  if (!fdt->fd || !data) {
    kvfree(fdt->fd);
    kvfree(data);
    kfree(fdt);
    return nullptr;
  }
  fdt->open_fds = reinterpret_cast<unsigned long *>(data);
  fdt->close_on_exec = reinterpret_cast<unsigned long *>(data + bitmap_bytes(size));
  fdt->full_fds_bits = reinterpret_cast<unsigned long *>(data + 2 * bitmap_bytes(size));
  return fdt;
}

// Copies the first count bits and clears the rest, as the new block arrives uninitialized. Going
// from 256 to 1024 slots with 32-bit longs copies 32 bytes per descriptor bitmap and clears 96.
// count must cover whole words.
void copy_fd_bitmaps(fdtable *nfdt, const fdtable *ofdt, unsigned int count) {
  size_t cpy = bitmap_bytes(count);
  size_t set = bitmap_bytes(nfdt->max_fds) - cpy;
  memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
  memset(reinterpret_cast<char *>(nfdt->open_fds) + cpy, 0, set);
  memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
  memset(reinterpret_cast<char *>(nfdt->close_on_exec) + cpy, 0, set);
  cpy = full_bitmap_bytes(count);
  set = full_bitmap_bytes(nfdt->max_fds) - cpy;
  memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
  memset(reinterpret_cast<char *>(nfdt->full_fds_bits) + cpy, 0, set);
}

// The pointers move without get_file: the new table takes over the old one's references. The
// BUG_ON also keeps the memset length below from wrapping around.
void copy_fdtable(fdtable *nfdt, const fdtable *ofdt) {
  BUG_ON(nfdt->max_fds < ofdt->max_fds);
  size_t cpy = ofdt->max_fds * sizeof(file *);
  memcpy(nfdt->fd, ofdt->fd, cpy);
  memset(reinterpret_cast<char *>(nfdt->fd) + cpy, 0, nfdt->max_fds * sizeof(file *) - cpy);
  copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// 1 grown, -EMFILE or -ENOMEM.
int expand_fdtable(files_struct *files, unsigned int nr) {
  fdtable *new_fdt = alloc_fdtable(nr);
  // A table shared with other tasks is read by their lock-free lookups; this
  // kernel runs one task at a time, so there is nothing to wait for here.
  if (!new_fdt)
    return -ENOMEM;
  if (unlikely(new_fdt->max_fds <= nr)) {
    __free_fdtable(new_fdt);
    return -EMFILE;
  }
  // Read after the allocation, which may sleep, so that changes made to the table meanwhile are
  // copied too. resize_in_progress keeps a second growth out, which is what the BUG_ON relies on.
  fdtable *cur_fdt = files_fdtable(files);
  BUG_ON(nr < cur_fdt->max_fds);
  copy_fdtable(new_fdt, cur_fdt);
  // The filled table is published first. The old one is then freed after a grace period, since
  // __fget may still be reading it, unless it is the embedded one.
  rcu_assign_pointer(files->fdt, new_fdt);
  if (cur_fdt != &files->fdtab)
    call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
  return 1;
}

// 0 when the table holds nr already, 1 when it changed (or another growth was
// waited for), or a negative error.
int expand_files(files_struct *files, unsigned int nr) {
  fdtable *fdt = files_fdtable(files);
  if (nr < fdt->max_fds)
    return 0;
  if (nr >= sysctl_nr_open)
    return -EMFILE;
  if (unlikely(files->resize_in_progress)) {
    wait_event(files->resize_wait, !files->resize_in_progress);
    return 1;
  }
  files->resize_in_progress = true;
  int expanded = expand_fdtable(files, nr);
  // Cleared before the wake-up, and also after a failed growth; otherwise the waiters would find
  // it set and sleep again.
  files->resize_in_progress = false;
  wake_up_all(&files->resize_wait);
  return expanded;
}

void __set_close_on_exec(unsigned int fd, fdtable *fdt) { __set_bit(fd, fdt->close_on_exec); }

void __clear_close_on_exec(unsigned int fd, fdtable *fdt) {
  if (test_bit(fd, fdt->close_on_exec))
    __clear_bit(fd, fdt->close_on_exec);
}

void __set_open_fd(unsigned int fd, fdtable *fdt) {
  __set_bit(fd, fdt->open_fds);
  fd /= BITS_PER_LONG;
  // fd is now a word index. With 32-bit longs, opening 37 touches word 1, and bit 1 of
  // full_fds_bits is set once 32 to 63 are all open.
  if (!~fdt->open_fds[fd])
    __set_bit(fd, fdt->full_fds_bits);
}

void __clear_open_fd(unsigned int fd, fdtable *fdt) {
  __clear_bit(fd, fdt->open_fds);
  __clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

// Keeps the rule that no descriptor below next_fd is free: with next_fd 7, releasing 4 lowers it
// to 4. The slot itself isn't touched, so it must already be empty.
void __put_unused_fd(files_struct *files, unsigned int fd) {
  fdtable *fdt = files_fdtable(files);
  __clear_open_fd(fd, fdt);
  if (fd < files->next_fd)
    files->next_fd = fd;
}

// The descriptors a copy must hold: up to the last non-empty word of open_fds.
unsigned int count_open_files(const fdtable *fdt) {
  unsigned int size = fdt->max_fds;
  unsigned int i;
  // Scans words from the top. With 32-bit longs, 256 slots and 40 as the highest open descriptor,
  // it stops at i = 1 and the result is 64. An empty table ends at i = 0 and still counts one
  // word.
  for (i = size / BITS_PER_LONG; i > 0;) {
    if (fdt->open_fds[--i])
      break;
  }
  i = (i + 1) * BITS_PER_LONG;
  return i > size ? size : i;
}

unsigned int find_next_fd(fdtable *fdt, unsigned int start) {
  unsigned int maxfd = fdt->max_fds;
  unsigned int maxbit = BITS_TO_LONGS(maxfd);
  unsigned int bitbit = start / BITS_PER_LONG;
  // Skips full words before looking at single bits. With 32-bit longs, start 5 and words 0 and 1
  // full, the search gives word 2, so start moves to 64. If start's own word has room, the result
  // is that word's first bit, which may lie below start, hence the comparison. A full table yields
  // maxfd, which makes __alloc_fd grow it.
  bitbit = find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_LONG;
  if (bitbit > maxfd)
    return maxfd;
  if (bitbit > start)
    start = bitbit;
  return find_next_zero_bit(fdt->open_fds, maxfd, start);
}

void close_files(files_struct *files) {
  // Nobody else can reach the table now.
  fdtable *fdt = files->fdt;
  unsigned int i = 0;
  for (unsigned j = 0;; j++) {
    i = j * BITS_PER_LONG;
    if (i >= fdt->max_fds)
      break;
    unsigned long set = fdt->open_fds[j];
    while (set) {
      if (set & 1) {
        file *file = fdt->fd[i];
        fdt->fd[i] = nullptr;
        if (file) {
          filp_close(file, files);
          cond_resched();
        }
      }
      i++;
      set >>= 1;
    }
  }
}

}  // namespace

// Returns a private copy with count 1 and an extra reference on each copied file, or null with the
// error in *errorp. The copy's fdt is set last, when slots and bitmaps are complete.
files_struct *dup_fd(files_struct *oldf, int *errorp) {
  *errorp = -ENOMEM;
  auto *newf = static_cast<files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
  if (!newf)
    return nullptr;
  atomic_set(&newf->count, 1);
  newf->resize_in_progress = false;
  init_waitqueue_head(&newf->resize_wait);
  newf->next_fd = 0;
  fdtable *new_fdt = &newf->fdtab;
  new_fdt->max_fds = NR_OPEN_DEFAULT;
  new_fdt->close_on_exec = newf->close_on_exec_init;
  new_fdt->open_fds = newf->open_fds_init;
  new_fdt->full_fds_bits = newf->full_fds_bits_init;
  new_fdt->fd = &newf->fd_array[0];

  fdtable *old_fdt = files_fdtable(oldf);
  unsigned int open_files = count_open_files(old_fdt);
  // Growing may sleep: the parent's table can change meanwhile, so count again.
  while (unlikely(open_files > new_fdt->max_fds)) {
    if (new_fdt != &newf->fdtab)
      __free_fdtable(new_fdt);
    // alloc_fdtable takes an index, not a count: for 512 descriptors it gets 511 and returns 512
    // slots, where 512 would double that.
    new_fdt = alloc_fdtable(open_files - 1);
    if (!new_fdt) {
      *errorp = -ENOMEM;
      goto out_release;
    }
    if (unlikely(new_fdt->max_fds < open_files)) {
      __free_fdtable(new_fdt);
      *errorp = -EMFILE;
      goto out_release;
    }
    old_fdt = files_fdtable(oldf);
    open_files = count_open_files(old_fdt);
  }

  copy_fd_bitmaps(new_fdt, old_fdt, open_files);
  {
    file **old_fds = old_fdt->fd;
    file **new_fds = new_fdt->fd;
    for (unsigned i = 0; i < open_files; i++) {
      file *f = *old_fds++;
      if (f) {
        get_file(f);
      } else {
        // Reserved by an open still running in a sibling thread: the child
        // may use the number.
        __clear_open_fd(i, new_fdt);
      }
      *new_fds++ = f;
    }
    memset(new_fds, 0, (new_fdt->max_fds - open_files) * sizeof(file *));
  }
  rcu_assign_pointer(newf->fdt, new_fdt);
  return newf;

out_release:
  // Both jumps here come with new_fdt already freed or not allocated, so just the structure is
  // left.
  kmem_cache_free(files_cachep, newf);
  return nullptr;
}

int copy_files(unsigned long clone_flags, task_struct *tsk) {
  files_struct *oldf = current->files;
  // A background task may have no table.
  if (!oldf)
    return 0;
  if (clone_flags & CLONE_FILES) {
    // The child shares the table by count alone; tsk->files isn't set here and must already point
    // to it.
    atomic_inc(&oldf->count);
    return 0;
  }
  int error;
  files_struct *newf = dup_fd(oldf, &error);
  if (!newf)
    return error;
  tsk->files = newf;
  return 0;
}

files_struct *get_files_struct(task_struct *task) {
  files_struct *files = task->files;
  if (files)
    atomic_inc(&files->count);
  return files;
}

// The last reference closes the files and frees the table directly, without a grace period, as no
// other holder is left to read it.
void put_files_struct(files_struct *files) {
  if (atomic_dec_and_test(&files->count)) {
    close_files(files);
    fdtable *fdt = files->fdt;
    if (fdt != &files->fdtab)
      __free_fdtable(fdt);
    kmem_cache_free(files_cachep, files);
  }
}

void reset_files_struct(files_struct *files) {
  task_struct *tsk = current;
  files_struct *old = tsk->files;
  // Switched before the old table is put, because closing its files may sleep and should not run
  // with tsk->files pointing to a dying table.
  tsk->files = files;
  put_files_struct(old);
}

void exit_files(task_struct *tsk) {
  files_struct *files = tsk->files;
  if (files) {
    tsk->files = nullptr;
    put_files_struct(files);
  }
}

// On success *displaced is either null, when the task has no table or is its sole user, or the old
// table together with the task's reference. The caller must then drop it with put_files_struct or
// go back to it with reset_files_struct.
int unshare_files(files_struct **displaced) {
  task_struct *task = current;
  files_struct *files = task->files;
  *displaced = nullptr;
  if (!files || atomic_read(&files->count) == 1)
    return 0;
  int error;
  files_struct *copy = dup_fd(files, &error);
  if (!copy)
    return error;
  *displaced = files;
  task->files = copy;
  return 0;
}

void do_close_on_exec(files_struct *files) {
  for (unsigned i = 0;; i++) {
    // Closing may sleep: read the table afresh each word.
    fdtable *fdt = files_fdtable(files);
    unsigned fd = i * BITS_PER_LONG;
    if (fd >= fdt->max_fds)
      break;
    unsigned long set = fdt->close_on_exec[i];
    if (!set)
      continue;
    // The word is cleared before the closes, working from the snapshot in set, so a bit set by
    // someone else while a close sleeps isn't wiped out.
    fdt->close_on_exec[i] = 0;
    for (; set; fd++, set >>= 1) {
      if (!(set & 1))
        continue;
      file *file = fdt->fd[fd];
      if (!file)
        continue;
      rcu_assign_pointer(fdt->fd[fd], static_cast<struct file *>(nullptr));
      __put_unused_fd(files, fd);
      filp_close(file, files);
      cond_resched();
    }
  }
}

int iterate_fd(files_struct *files, unsigned n, int (*f)(const void *, file *, unsigned), const void *p) {
  if (!files)
    return 0;
  int res = 0;
  // The callback may change the table: re-read its size after each call.
  for (fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++, fdt = files_fdtable(files)) {
    file *file = fdt->fd[n];
    if (!file)
      continue;
    res = f(p, file, n);
    if (res)
      break;
  }
  return res;
}

// Reserves the lowest free descriptor in start to end - 1. The open bit is set but the slot stays
// null, so the caller must follow with fd_install, or with put_unused_fd if it gives up. A growth
// may have slept, so the search then starts over.
int __alloc_fd(files_struct *files, unsigned start, unsigned end, unsigned flags) {
  unsigned int fd;
  int error;
  fdtable *fdt;
repeat:
  fdt = files_fdtable(files);
  fd = start;
  if (fd < files->next_fd)
    fd = files->next_fd;
  if (fd < fdt->max_fds)
    fd = find_next_fd(fdt, fd);
  if (fd >= end)
    return -EMFILE;
  error = expand_files(files, fd);
  if (error < 0)
    return error;
  if (error)
    goto repeat;
  // The hint may move only if the search began at or below it. With next_fd 3 and start 10,
  // getting 10 says nothing about 3 to 9, so the hint stays at 3.
  if (start <= files->next_fd)
    files->next_fd = fd + 1;
  fdt = files_fdtable(files);
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  if (unlikely(fdt->fd[fd] != nullptr)) {
    printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
    rcu_assign_pointer(fdt->fd[fd], static_cast<file *>(nullptr));
  }
  return static_cast<int>(fd);
}

int get_unused_fd_flags(unsigned flags) {
  unsigned long limit = rlimit_nofile();
  return __alloc_fd(current->files, 0, limit > NR_OPEN_MAX ? NR_OPEN_MAX : static_cast<unsigned>(limit), flags);
}

void put_unused_fd(unsigned int fd) { __put_unused_fd(current->files, fd); }

// Hands the caller's file reference to the table; no new one is taken. The descriptor must have
// been reserved and its slot still be empty.
void __fd_install(files_struct *files, unsigned int fd, file *file) {
  // A growth copies the slots: install into the table it publishes.
  if (unlikely(files->resize_in_progress))
    wait_event(files->resize_wait, !files->resize_in_progress);
  fdtable *fdt = files_fdtable(files);
  BUG_ON(fdt->fd[fd] != nullptr);
  rcu_assign_pointer(fdt->fd[fd], file);
}

void fd_install(unsigned int fd, file *file) { __fd_install(current->files, fd, file); }

// Slot, close-on-exec bit and number are released before filp_close. An error from filp_close
// therefore still means the descriptor is gone, and a retry could close a newer file under the
// same number.
int __close_fd(files_struct *files, unsigned int fd) {
  fdtable *fdt = files_fdtable(files);
  if (fd >= fdt->max_fds)
    return -EBADF;
  file *file = fdt->fd[fd];
  if (!file)
    return -EBADF;
  rcu_assign_pointer(fdt->fd[fd], static_cast<struct file *>(nullptr));
  __clear_close_on_exec(fd, fdt);
  __put_unused_fd(files, fd);
  return filp_close(file, files);
}

namespace {

int do_dup2(files_struct *files, file *file, unsigned fd, unsigned flags) {
  fdtable *fdt = files_fdtable(files);
  struct file *tofree = fdt->fd[fd];
  // Reserved by an open that has not installed its file yet.
  if (!tofree && test_bit(fd, fdt->open_fds))
    return -EBUSY;
  // The table gets its own reference before the file becomes visible, and the caller keeps its
  // own. The old file is closed last, since that may sleep and the descriptor already names the
  // new one by then.
  get_file(file);
  rcu_assign_pointer(fdt->fd[fd], file);
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  if (tofree)
    filp_close(tofree, files);
  return static_cast<int>(fd);
}

unsigned long __fget_light(unsigned int fd, u32 mask);

}  // namespace

int replace_fd(unsigned fd, file *file, unsigned flags) {
  files_struct *files = current->files;
  if (!file)
    return __close_fd(files, fd);
  if (fd >= rlimit_nofile())
    return -EBADF;
  int err = expand_files(files, fd);
  if (unlikely(err < 0))
    return err;
  return do_dup2(files, file, fd, flags);
}

int f_dupfd(unsigned int from, file *file, unsigned flags) {
  if (from >= rlimit_nofile())
    return -EINVAL;
  // A full range gives -EMFILE from here, unlike a start beyond the limit, which is -EINVAL above.
  int err = __alloc_fd(current->files, from, static_cast<unsigned>(rlimit_nofile()), flags);
  if (err >= 0) {
    get_file(file);
    fd_install(static_cast<unsigned>(err), file);
  }
  return err;
}

// Does no range check: fd must already be known to lie in the table, as do_fcntl ensures by
// looking it up first.
void set_close_on_exec(unsigned int fd, int flag) {
  fdtable *fdt = files_fdtable(current->files);
  if (flag)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
}

bool get_close_on_exec(unsigned int fd) {
  fdtable *fdt = files_fdtable(current->files);
  return fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
}

namespace {

// Returns the file with a reference the caller must drop, or null if the slot is empty or f_mode
// has a bit of mask. RCU keeps the memory readable until atomic_inc_not_zero has won a reference;
// if it fails, table and slot are read again, since both may have changed.
file *__fget(unsigned int fd, u32 mask) {
  files_struct *files = current->files;
  file *file;
  rcu_read_lock();
  for (;;) {
    fdtable *fdt = rcu_dereference(files->fdt);
    if (fd >= fdt->max_fds) {
      file = nullptr;
      break;
    }
    file = rcu_dereference(fdt->fd[fd]);
    if (!file)
      break;
    if (file->f_mode & mask) {
      file = nullptr;
      break;
    }
    // A count of 0 is a file being released: look again.
    if (atomic_inc_not_zero(&file->f_count))
      break;
  }
  rcu_read_unlock();
  return file;
}

// Without a reference when the table is not shared: nobody else can close the
// descriptor while the caller runs.
unsigned long __fget_light(unsigned int fd, u32 mask) {
  files_struct *files = current->files;
  // The result is the file pointer with flags in its low bits, or 0 if there is no usable file.
  // FDPUT_FPUT is set just when __fget took a reference, telling the caller to drop it.
  if (atomic_read(&files->count) == 1) {
    fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
      return 0;
    file *file = fdt->fd[fd];
    if (!file || unlikely(file->f_mode & mask))
      return 0;
    return reinterpret_cast<unsigned long>(file);
  }
  file *file = __fget(fd, mask);
  if (!file)
    return 0;
  return FDPUT_FPUT | reinterpret_cast<unsigned long>(file);
}

}  // namespace

// Masking with FMODE_PATH hides path-only descriptors; the raw variants pass 0 and accept them.
file *fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }
file *fget_raw(unsigned int fd) { return __fget(fd, 0); }
unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

unsigned long __fdget_pos(unsigned int fd) {
  unsigned long v = __fdget(fd);
  file *file = reinterpret_cast<struct file *>(v & ~3ul);
  if (file && (file->f_mode & FMODE_ATOMIC_POS)) {
    // A count of 1 means no other holder can move the position, so the lock is skipped. A lookup
    // through a shared table has raised the count itself, so there the lock is taken.
    // FDPUT_POS_UNLOCK tells the caller that __f_unlock_pos is due.
    if (atomic_read(&file->f_count) > 1) {
      v |= FDPUT_POS_UNLOCK;
      mutex_lock(&file->f_pos_lock);
    }
  }
  return v;
}

void __f_unlock_pos(file *f) { mutex_unlock(&f->f_pos_lock); }

namespace {

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags) {
  files_struct *files = current->files;
  if ((flags & ~O_CLOEXEC) != 0)
    return -EINVAL;
  if (unlikely(oldfd == newfd))
    return -EINVAL;
  if (newfd >= rlimit_nofile())
    return -EBADF;
  // Growth comes before the lookup, but its error is reported after it, so a bad oldfd yields
  // -EBADF whatever the growth returned.
  int err = expand_files(files, newfd);
  file *file = fget_raw(oldfd);
  if (unlikely(!file))
    return -EBADF;
  if (unlikely(err < 0)) {
    fput(file);
    return err == -EMFILE ? -EBADF : err;
  }
  err = do_dup2(files, file, newfd, static_cast<unsigned>(flags));
  // Drops the lookup's reference; do_dup2 took a separate one for the table.
  fput(file);
  return err;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) {
  return ksys_dup3(oldfd, newfd, flags);
}

ZAVIK_ASM_LINKAGE long sys_dup2(unsigned int oldfd, unsigned int newfd) {
  // Equal numbers succeed without touching the table or the close-on-exec bit, provided the
  // descriptor is open; ksys_dup3 would refuse them.
  if (unlikely(newfd == oldfd)) {
    file *f = fget_raw(oldfd);
    if (!f)
      return -EBADF;
    fput(f);
    return oldfd;
  }
  return ksys_dup3(oldfd, newfd, 0);
}

ZAVIK_ASM_LINKAGE long sys_dup(unsigned int fildes) {
  file *file = fget_raw(fildes);
  if (!file)
    return -EBADF;
  int ret = get_unused_fd_flags(0);
  // On success the lookup's reference passes to the table, so fput is needed only when no
  // descriptor was available.
  if (ret >= 0)
    fd_install(static_cast<unsigned>(ret), file);
  else
    fput(file);
  return ret;
}

}  // namespace zavik
