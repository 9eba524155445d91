// Namespace files: every namespace with a `proc_ns_operations` table gets an
// inode and a dentry on the internal "nsfs" mount, made on first use and kept
// (stashed) in the namespace while in use, so that all opens of one
// namespace share one inode. Only mount namespaces have a table here.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct dentry;
struct file;
struct inode;
struct nsproxy;
struct path;
struct task_struct;
struct user_namespace;
struct proc_ns_operations;

struct ns_common {
  dentry *stashed;  // NULL when none
  const proc_ns_operations *ops;
  unsigned int inum;  // the /proc inode number
};

struct proc_ns_operations {
  const char *name;
  const char *real_ns_name;  // the name in link texts when set
  int type;                  // the namespace's clone flag
  ns_common *(*get)(task_struct *task);
  void (*put)(ns_common *ns);
  int (*install)(nsproxy *nsproxy, ns_common *ns);
  user_namespace *(*owner)(ns_common *ns);
  ns_common *(*get_parent)(ns_common *ns);
};

extern const proc_ns_operations mntns_operations;

inline constexpr unsigned long NSFS_MAGIC = 0x6E736673;

// ns_get_path: NULL on success, else an error pointer (ENOENT: no such
// namespace).
void *ns_get_path(path *p, task_struct *task, const proc_ns_operations *ns_ops);
int open_related_ns(ns_common *ns, ns_common *(*get_ns)(ns_common *ns));
// The link text "name:[inum]": its length, or -ENOENT.
int ns_get_name(char *buf, size_t size, task_struct *task, const proc_ns_operations *ns_ops);
// The namespace file behind fd with a reference: EBADF, EINVAL.
file *proc_ns_fget(int fd);
ns_common *get_proc_ns(const inode *inode);
void nsfs_init();

}  // namespace zavik
