// Records shared inside fs/proc: the registry entry, the inode behind every
// /proc inode, and the tables and helpers the files of /proc share.
#pragma once

#include <zavik/atomic.h>
#include <zavik/completion.h>
#include <zavik/fs.h>
#include <zavik/list.h>
#include <zavik/proc_fs.h>
#include <zavik/rbtree.h>
#include <zavik/sysctl.h>
#include <zavik/types.h>

namespace zavik {

struct pid;

// Added to in_use when removal starts: from then on it is negative and no
// new call into the entry's file operations begins.
inline constexpr int PDE_BIAS = static_cast<int>(0x80000000u);

struct proc_dir_entry {
  unsigned int low_ino;  // inode number
  umode_t mode;
  unsigned nlink;
  u32 uid;
  u32 gid;
  loff_t size;
  const inode_operations *proc_iops;
  const file_operations *proc_fops;
  proc_dir_entry *parent;
  rb_root_cached subdir;
  rb_node subdir_node;
  void *data;  // a link's target string, owned by the entry
  atomic_t count;
  atomic_t in_use;
  completion *pde_unload_completion;
  list_head pde_openers;
  u8 namelen;
  char *name;  // points at inline_name
  char inline_name[];
};

// One open file whose owner has a release operation: removal closes it on
// the owner's behalf if the file is still open then.
struct pde_opener {
  struct file *file;
  list_head lh;
  bool closing;
  completion *c;
};

struct proc_inode {
  struct pid *pid;
  unsigned int fd;
  void *op;  // a per-process link resolver or single-record show routine
  proc_dir_entry *pde;
  ctl_table_header *sysctl;
  ctl_table *sysctl_entry;
  hlist_node sysctl_inodes;
  const void *ns_ops;
  inode vfs_inode;
};

inline proc_inode *PROC_I(const inode *inode) { return container_of(const_cast<struct inode *>(inode), proc_inode, vfs_inode); }
inline proc_dir_entry *PDE(const inode *inode) { return PROC_I(inode)->pde; }

inline proc_dir_entry *pde_get(proc_dir_entry *pde) {
  atomic_inc(&pde->count);
  return pde;
}
void pde_put(proc_dir_entry *pde);
inline bool is_empty_pde(const proc_dir_entry *pde) { return S_ISDIR(pde->mode) && !pde->proc_iops; }

extern proc_dir_entry proc_root;

// Registry (generic.cpp).
proc_dir_entry *pde_subdir_find(proc_dir_entry *dir, const char *name, unsigned int len);
dentry *proc_lookup(inode *dir, dentry *d, unsigned int flags);
dentry *proc_lookup_de(proc_dir_entry *de, inode *dir, dentry *d);
int proc_readdir(file *file, dir_context *ctx);
int proc_readdir_de(proc_dir_entry *de, file *file, dir_context *ctx);
// True when a name of len bytes is taken as a process number under the root.
bool proc_name_is_number(const char *name, unsigned int len);

// Inodes (inode.cpp).
inode *proc_get_inode(super_block *sb, proc_dir_entry *de);
void proc_entry_rundown(proc_dir_entry *de);
void proc_init_inodecache();
extern const file_operations proc_reg_file_ops;
extern const super_operations proc_sops;

// Super block (root.cpp).
int proc_remount(super_block *sb, int *flags, char *data);
int proc_show_options(seq_file *seq, dentry *root);

// /proc/sys (proc_sysctl.cpp), and the identity its permission rules use:
// the effective user and membership of a group (effective or supplementary).
u32 current_euid();
bool in_egroup_p(u32 gid);
int proc_sys_init();
void proc_sys_evict_inode(inode *inode, ctl_table_header *head);

// Per-process directories, "self", "thread-self" and /proc/net live with
// the process files.
dentry *proc_pid_lookup(inode *dir, dentry *d, unsigned int flags);
int proc_pid_readdir(file *file, dir_context *ctx);
int proc_setup_self(super_block *sb);
int proc_setup_thread_self(super_block *sb);
int proc_net_init();
void proc_set_dir_ops(proc_dir_entry *pde);
// The /proc/<pid>/net directory: the children of the task's namespace entry.
struct stat_info;
struct path;
int proc_net_readdir(file *file, dir_context *ctx);
dentry *proc_net_lookup(inode *dir, dentry *d, unsigned int flags);
int proc_net_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned int flags);
// The attributes of a process's inode: owned by the task's owner while it
// may be seen (-ENOENT when hidepid hides it), by root once it is gone.
int pid_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned int flags);
// Link counts of the process and thread directories.
void set_proc_pid_nlink();
// The "hidepid" and "gid" mount options (root.cpp).
int proc_hide_pid();
u32 proc_pid_gid();
// The inode numbers of "self" and "thread-self", and the mount's links
// dropped when its super block is killed.
void proc_self_init();
void proc_release_self(super_block *sb);
// The per-process objects (base.cpp): the task behind an inode (with a
// reference, or nullptr once it is gone), the owner rule, the inode maker,
// a listing entry instantiated on demand, and the shared operations.
struct path;
struct mm_struct;
task_struct *get_proc_task(const inode *inode);
// The mount listings of a process directory (from the VFS).
extern const file_operations proc_mounts_operations;
extern const file_operations proc_mountinfo_operations;
extern const file_operations proc_mountstats_operations;
void task_dump_owner(task_struct *task, umode_t mode, u32 *ruid, u32 *rgid);
inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode);
int proc_name_to_int(const char *name, unsigned int len);
int pid_delete_dentry(const dentry *d);
int proc_setattr(dentry *d, iattr *attr);
using instantiate_t = dentry *(*)(dentry *d, task_struct *task, const void *ptr);
bool proc_fill_cache(file *file, dir_context *ctx, const char *name, unsigned int len, instantiate_t instantiate,
                     task_struct *task, const void *ptr);
// A link's resolver, kept in the proc_inode's op.
using link_resolver = int (*)(dentry *d, path *p);
extern const inode_operations proc_pid_link_inode_operations;

mm_struct *proc_mem_open(inode *inode, unsigned int mode);

// Memory maps (task_mmu.cpp).
extern const file_operations proc_pid_maps_operations;
extern const file_operations proc_tid_maps_operations;

// Open-file directories (fd.cpp).
int proc_fd_permission(inode *inode, int mask);
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_fdinfo_operations;

// Status and statistics (array.cpp): the single-record show routines and
// the printers of signal and capability sets.
struct sigset_t;
struct kernel_cap;
struct task_struct;
struct pid_namespace;
struct mm_struct;
int proc_pid_status(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
int proc_tid_stat(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
int proc_tgid_stat(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
int proc_pid_statm(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
void render_sigset_t(seq_file *m, const char *header, const sigset_t *set);
void render_cap_t(seq_file *m, const char *header, const kernel_cap *a);
void task_mem(seq_file *m, mm_struct *mm);
unsigned long task_vsize(mm_struct *mm);
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident);
// Processes in existence, for the root's link count.
unsigned int nr_processes();

}  // namespace zavik
