// Descriptor tables: small integers naming open files, shared between threads
// made with shared files, copied by fork, grown on demand and never shrunk.
// Lookups read the table without locks; replaced tables and released files
// stay valid for one grace period.
#pragma once

#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/fs.h>
#include <zavik/rcupdate.h>
#include <zavik/wait.h>

namespace zavik {

struct task_struct;

// Slots of the table embedded in every files_struct.
inline constexpr unsigned NR_OPEN_DEFAULT = 32;

struct fdtable {
  unsigned int max_fds;
  file **fd;
  unsigned long *close_on_exec;
  unsigned long *open_fds;
  unsigned long *full_fds_bits;  // one bit per word of open_fds: word full
  rcu_head rcu;
};

struct files_struct {
  atomic_t count;
  bool resize_in_progress;
  wait_queue_head resize_wait;
  fdtable *fdt;
  fdtable fdtab;
  unsigned int next_fd;  // no descriptor below it is free
  unsigned long close_on_exec_init[BITS_TO_LONGS(NR_OPEN_DEFAULT)];
  unsigned long open_fds_init[BITS_TO_LONGS(NR_OPEN_DEFAULT)];
  unsigned long full_fds_bits_init[1];
  file *fd_array[NR_OPEN_DEFAULT];
};

inline fdtable *files_fdtable(files_struct *files) { return files->fdt; }

// The first task's table.
extern files_struct init_files;
// The slab cache of tables (made by the task code at start-up).
extern struct kmem_cache *files_cachep;
// fs.nr_open: no table grows beyond it.
extern unsigned int sysctl_nr_open;
inline constexpr unsigned int NR_OPEN_MAX = 0x3fffffe0;

// fork: a copy with a reference on every file, or NULL with *errorp set.
files_struct *dup_fd(files_struct *oldf, int *errorp);
// fork: shares the parent's table with CLONE_FILES, else copies it.
int copy_files(unsigned long clone_flags, task_struct *tsk);
files_struct *get_files_struct(task_struct *task);
void put_files_struct(files_struct *files);
void reset_files_struct(files_struct *files);
void exit_files(task_struct *tsk);
// Gives the current task a private copy of a shared table; *displaced gets the old one.
int unshare_files(files_struct **displaced);
void do_close_on_exec(files_struct *files);
int iterate_fd(files_struct *files, unsigned n, int (*f)(const void *, file *, unsigned), const void *p);

// The lowest free descriptor in [start, end); O_CLOEXEC in flags marks it.
int __alloc_fd(files_struct *files, unsigned start, unsigned end, unsigned flags);
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void __fd_install(files_struct *files, unsigned int fd, file *file);
void fd_install(unsigned int fd, file *file);
int __close_fd(files_struct *files, unsigned int fd);
int replace_fd(unsigned fd, file *file, unsigned flags);
int f_dupfd(unsigned int from, file *file, unsigned flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);

// Lookups in the current task's table. fget refuses path-only files, fget_raw
// takes them.
file *fget(unsigned int fd);
file *fget_raw(unsigned int fd);

// The result of a light lookup: the file, and whether a reference or the
// position lock was taken.
struct fd {
  struct file *file;
  unsigned int flags;
};
inline constexpr unsigned FDPUT_FPUT = 1;
inline constexpr unsigned FDPUT_POS_UNLOCK = 2;

unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(file *f);

inline fd __to_fd(unsigned long v) { return {reinterpret_cast<file *>(v & ~3ul), static_cast<unsigned>(v & 3)}; }
inline fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
inline fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
inline fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }
inline void fdput(fd f) {
  if (f.flags & FDPUT_FPUT)
    fput(f.file);
}
inline void fdput_pos(fd f) {
  if (f.flags & FDPUT_POS_UNLOCK)
    __f_unlock_pos(f.file);
  fdput(f);
}

// Holds a light lookup for the lifetime of the guard and puts it when the
// guard ends: fd_ref f(fdget(n)) or fd_ref f(fdget_raw(n)), and
// fd_pos_ref f(fdget_pos(n)), which also drops the position lock. get() is
// NULL when the descriptor is not open.
template <void (*Put)(fd)>
class basic_fd_ref {
 public:
  [[nodiscard]] explicit basic_fd_ref(fd f) : f_(f) {}
  __always_inline ~basic_fd_ref() { Put(f_); }
  basic_fd_ref(const basic_fd_ref &) = delete;
  basic_fd_ref &operator=(const basic_fd_ref &) = delete;

  file *get() const { return f_.file; }
  file *operator->() const { return f_.file; }
  explicit operator bool() const { return f_.file != nullptr; }

 private:
  fd f_;
};
using fd_ref = basic_fd_ref<fdput>;
using fd_pos_ref = basic_fd_ref<fdput_pos>;

// Closes one descriptor's reference: the file's flush, then fput.
int filp_close(file *filp, files_struct *id);

}  // namespace zavik
