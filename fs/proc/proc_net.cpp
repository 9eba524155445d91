// The network view of /proc: each namespace's private "net" directory with
// its "stat" child, /proc/<pid>/net showing the task's namespace, the link
// /proc/net to "self/net", and the open helpers of files created there.
#include <net/net_namespace.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/nsproxy.h>
#include <zavik/proc_fs.h>
#include <zavik/sched.h>
#include <zavik/stat.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

// The namespace of a /proc/net file: the data of its directory.
net *net_of(const inode *inode) { return static_cast<net *>(proc_get_parent_data(inode)); }

// Builds a directory entry outside the registry's tree: parent is set, but subdir_node is linked
// nowhere, so it does not clash with the link "net" under the same root. Entry and name share one
// allocation; "net" takes 3 + 1 bytes behind the record.
proc_dir_entry *proc_net_mkdir(net *n, const char *name, proc_dir_entry *parent) {
  size_t len = strlen(name);
  auto *pde = static_cast<proc_dir_entry *>(kzalloc(sizeof(proc_dir_entry) + len + 1, GFP_KERNEL));
  if (!pde)
    return nullptr;
  pde->name = pde->inline_name;
  memcpy(pde->name, name, len + 1);
  pde->namelen = static_cast<u8>(len);
  pde->parent = parent;
  pde->subdir = RB_ROOT_CACHED;
  RB_CLEAR_NODE(&pde->subdir_node);
  pde->mode = S_IFDIR | 0555;
  pde->nlink = 2;
  proc_set_dir_ops(pde);
  atomic_set(&pde->count, 1);
  INIT_LIST_HEAD(&pde->pde_openers);
  // Files created in this directory find their namespace here, through net_of.
  pde->data = n;
  return pde;
}

int proc_net_ns_init(net *n) {
  proc_dir_entry *netd = proc_net_mkdir(n, "net", &proc_root);
  if (!netd)
    return -ENOMEM;
  proc_dir_entry *stat = proc_mkdir_data("stat", 0, netd, n);
  if (!stat) {
    // netd was never linked into a tree, so a plain kfree undoes it.
    kfree(netd);
    return -EEXIST;
  }
  // Stored only once both directories exist; a failure leaves the namespace's pointers as they
  // were.
  n->proc_net = netd;
  n->proc_net_stat = stat;
  return 0;
}

void proc_net_ns_exit(net *n) {
  // "stat" hangs in the tree inside proc_net, so it must go before that memory does.
  remove_proc_entry("stat", n->proc_net);
  kfree(n->proc_net);
  n->proc_net = n->proc_net_stat = nullptr;
}

pernet_operations proc_net_ns_ops = {
    .list = {}, .init = proc_net_ns_init, .exit = proc_net_ns_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

// The namespace of the task behind a /proc/<pid>/net inode, referenced.
net *get_proc_task_net(const inode *dir) {
  task_struct *task = get_proc_task(dir);
  if (!task)
    return nullptr;
  net *n = nullptr;
  // A task may have no nsproxy, as when it is exiting; the caller then gets nullptr, as for a task
  // that is gone.
  if (task->nsproxy && task->nsproxy->net_ns)
    n = get_net(task->nsproxy->net_ns);
  // The namespace has its own reference by now and no longer depends on the task.
  put_task_struct(task);
  return n;
}

}  // namespace

int proc_net_init() {
  proc_symlink("net", nullptr, "self/net");
  // Runs proc_net_ns_init for the namespaces that exist already and for each one made later.
  return register_pernet_subsys(&proc_net_ns_ops);
}

dentry *proc_net_lookup(inode *dir, dentry *d, unsigned int) {
  net *n = get_proc_task_net(dir);
  if (!n || !n->proc_net) {
    if (n)
      put_net(n);
    return ERR_PTR<dentry>(-ENOENT);
  }
  // The reference from get_proc_task_net keeps the namespace while its directory is searched.
  dentry *res = proc_lookup_de(n->proc_net, dir, d);
  put_net(n);
  return res;
}

int proc_net_readdir(file *file, dir_context *ctx) {
  net *n = get_proc_task_net(file->f_inode);
  if (!n || !n->proc_net) {
    if (n)
      put_net(n);
    return -EINVAL;
  }
  int ret = proc_readdir_de(n->proc_net, file, ctx);
  put_net(n);
  return ret;
}

int proc_net_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned int flags) {
  int err = pid_getattr(p, stat, request_mask, flags);
  // The link count comes from the namespace's directory, whose children are the ones listed here;
  // the other attributes stay those of the process.
  net *n = get_proc_task_net(p->dentry->d_inode);
  if (n) {
    if (n->proc_net)
      stat->nlink = n->proc_net->nlink;
    put_net(n);
  }
  return err;
}

int seq_open_net(inode *inode, file *file, const seq_operations *ops, int size) {
  net *n = net_of(inode);
  if (!n)
    return -ENXIO;
  // The size bytes become the iterator's private record, which seq_release_net frees, so the two
  // belong together in one file_operations.
  void *p = __seq_open_private(file, ops, size);
  return p ? 0 : -ENOMEM;
}

int single_open_net(inode *inode, file *file, int (*show)(seq_file *, void *)) {
  net *n = net_of(inode);
  if (!n)
    return -ENXIO;
  // show finds the namespace in the seq_file's private field.
  return single_open(file, show, n);
}

int seq_release_net(inode *inode, file *file) { return seq_release_private(inode, file); }
int single_release_net(inode *inode, file *file) { return single_release(inode, file); }

namespace {
int net_single_open(inode *inode, file *file) {
  // The entry's own data is the show routine, while its directory's data is the namespace.
  auto show = reinterpret_cast<int (*)(seq_file *, void *)>(PDE_DATA(inode));
  return single_open_net(inode, file, show);
}
const file_operations net_single_fops = {
    .read = seq_read,
    .open = net_single_open,
    .release = single_release_net,
};
}  // namespace

int proc_net_create_single(const char *name, int (*show)(seq_file *, void *)) {
  // Null until proc_net_ns_init has run for init_net; the file is created in that namespace only.
  if (!init_net.proc_net)
    return -ENOENT;
  return proc_create_data(name, 0444, init_net.proc_net, &net_single_fops, reinterpret_cast<void *>(show)) ? 0
                                                                                                            : -ENOMEM;
}

}  // namespace zavik
