// The "proc" file system: its super block and mount options, the root
// directory that joins the registry's top entries with the process
// directories, and the start-up that builds the top of the tree.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/parser.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
// Directory positions from here on belong to the process listing.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

// Mount options of the (only) pid namespace.
struct proc_ns_options {
  u32 pid_gid;
  int hide_pid;
};
proc_ns_options init_proc_options;

enum { Opt_gid, Opt_hidepid, Opt_err };

constexpr match_pattern tokens[] = {
    {Opt_gid, "gid=%u"},
    {Opt_hidepid, "hidepid=%u"},
    {Opt_err, nullptr},
};

// Options before a failing piece stay applied.
bool proc_parse_options(char *options, proc_ns_options *ns) {
  if (!options)
    return true;
  char *p;
  substring args[MAX_OPT_ARGS];
  while ((p = strsep(&options, ",")) != nullptr) {
    if (!*p)
      continue;
    args[0].to = args[0].from = nullptr;
    int token = match_token(p, tokens, args);
    int option;
    switch (token) {
      case Opt_gid:
        if (match_int(&args[0], &option))
          return false;
        ns->pid_gid = static_cast<u32>(option);
        break;
      case Opt_hidepid:
        if (match_int(&args[0], &option))
          return false;
        if (option < 0 || option > 2) {
          pr_err("proc: hidepid value must be between 0 and 2.\n");
          return false;
        }
        ns->hide_pid = option;
        break;
      default:
        pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
        return false;
    }
  }
  return true;
}

dentry *proc_root_lookup(inode *dir, dentry *d, unsigned int flags) {
  dentry *res = proc_pid_lookup(dir, d, flags);
  if (!IS_ERR(res))
    return res;
  return proc_lookup(dir, d, flags);
}

int proc_root_readdir(file *file, dir_context *ctx) {
  if (ctx->pos < FIRST_PROCESS_ENTRY) {
    int error = proc_readdir(file, ctx);
    if (error <= 0)
      return error;
    ctx->pos = FIRST_PROCESS_ENTRY;
  }
  return proc_pid_readdir(file, ctx);
}

int proc_root_getattr(const path *path, stat_info *stat, u32, unsigned int) {
  inode *inode = path->dentry->d_inode;
  generic_fillattr(inode, stat);
  stat->nlink = proc_root.nlink + nr_processes();
  return 0;
}

const file_operations proc_root_operations = {
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .iterate_shared = proc_root_readdir,
};

const inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

// The mount's "self" and "thread-self" dentries are made and kept by the
// process files' own set-up.
int proc_fill_super(super_block *s, void *data, int) {
  if (!proc_parse_options(static_cast<char *>(data), &init_proc_options))
    return -EINVAL;
  s->s_flags |= SBF_NOSUID | SBF_NOEXEC | SBF_NODIRATIME;
  s->s_iflags |= SBI_USERNS_VISIBLE | SBI_NOEXEC | SBI_NODEV;
  // Nothing can be stacked on /proc.
  s->s_stack_depth = FILESYSTEM_MAX_STACK_DEPTH;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = PROC_SUPER_MAGIC;
  s->s_op = &proc_sops;
  s->s_time_gran = 1;
  pde_get(&proc_root);
  inode *root_inode = proc_get_inode(s, &proc_root);
  if (!root_inode) {
    pr_err("proc_fill_super: get root inode failed\n");
    return -ENOMEM;
  }
  s->s_root = d_make_root(root_inode);
  if (!s->s_root) {
    pr_err("proc_fill_super: allocate dentry failed\n");
    return -ENOMEM;
  }
  int ret = proc_setup_self(s);
  if (ret)
    return ret;
  return proc_setup_thread_self(s);
}

int proc_test_super(super_block *, void *) { return 1; }

// One super block for the one pid namespace; later mounts reuse it (and
// their options, as a remount would, apply to it).
dentry *proc_mount(file_system_type *type, int flags, const char *, void *data) {
  super_block *sb = sget(type, proc_test_super, set_anon_super, flags, nullptr);
  if (IS_ERR(sb))
    return ERR_CAST<dentry>(sb);
  if (!sb->s_root) {
    void *options = (flags & SBF_KERNMOUNT) ? nullptr : data;
    int err = proc_fill_super(sb, options, 0);
    if (err) {
      deactivate_locked_super(sb);
      return ERR_PTR<dentry>(err);
    }
    sb->s_flags |= SBF_ACTIVE;
  } else if (!(flags & SBF_KERNMOUNT) && !proc_parse_options(static_cast<char *>(data), &init_proc_options)) {
    deactivate_locked_super(sb);
    return ERR_PTR<dentry>(-EINVAL);
  }
  return dget(sb->s_root);
}

void proc_kill_sb(super_block *sb) {
  proc_release_self(sb);
  kill_anon_super(sb);
}

file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FSF_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

}  // namespace

// The root entry: inode number 1, its own parent.
proc_dir_entry proc_root = {
    .low_ino = 1,
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .uid = 0,
    .gid = 0,
    .size = 0,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .parent = &proc_root,
    .subdir = RB_ROOT_CACHED,
    .subdir_node = {},
    .data = nullptr,
    .count = {1},
    .in_use = {0},
    .pde_unload_completion = nullptr,
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .namelen = 5,
    .name = const_cast<char *>("/proc"),
};

// Remounting: the options are parsed into the namespace; a bad one fails
// with -EINVAL after those before it took effect.
int proc_remount(super_block *, int *, char *data) {
  return proc_parse_options(data, &init_proc_options) ? 0 : -EINVAL;
}

int proc_show_options(seq_file *seq, dentry *) {
  if (init_proc_options.pid_gid != 0)
    seq_printf(seq, ",gid=%u", init_proc_options.pid_gid);
  if (init_proc_options.hide_pid != 0)
    seq_printf(seq, ",hidepid=%u", init_proc_options.hide_pid);
  return 0;
}

int proc_hide_pid() { return init_proc_options.hide_pid; }
u32 proc_pid_gid() { return init_proc_options.pid_gid; }

void __init proc_root_init() {
  proc_init_inodecache();
  set_proc_pid_nlink();
  if (register_filesystem(&proc_fs_type))
    return;
  proc_self_init();
  (void)proc_symlink("mounts", nullptr, "self/mounts");
  (void)proc_net_init();
  (void)proc_mkdir("sysvipc", nullptr);
  (void)proc_mkdir("fs", nullptr);
  (void)proc_mkdir("driver", nullptr);
  (void)proc_create_mount_point("fs/nfsd");
  (void)proc_mkdir("bus", nullptr);
  (void)proc_sys_init();
}

}  // namespace zavik
