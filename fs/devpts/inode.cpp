// devpts: every mount is an instance with its own "ptmx" node and index
// space; the pseudo-terminal driver adds a slave node per pair and removes
// it when the pair closes. System-wide limits live under kernel.pty.
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/devpts_fs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/mutex.h>
#include <zavik/namei.h>
#include <zavik/nsproxy.h>
#include <zavik/parser.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

constexpr int DEVPTS_DEFAULT_MODE = 0600;
// ptmx nodes of new instances are unusable until their mode is set, so that
// an instance mounted by accident cannot be used to allocate terminals.
constexpr int DEVPTS_DEFAULT_PTMX_MODE = 0000;
constexpr int PTMX_MINOR = 2;
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;  // the number of minor numbers
constexpr u32 UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr u32 TTYAUX_MAJOR = 5;

}  // namespace

int pty_limit = 4096;
int pty_reserve = 1024;
int pty_count;

namespace {

int pty_limit_min = 0;
int pty_limit_max = 0x7fffffff;
int pty_reserve_min = 0;
int pty_reserve_max = 0x7fffffff;

sysctl_table pty_table[] = {
    {.procname = "max",
     .data = &pty_limit,
     .maxlen = sizeof(int),
     .mode = 0644,
     .child = nullptr,
     .proc_handler = proc_dointvec_minmax,
     .poll = nullptr,
     .extra1 = &pty_limit_min,
     .extra2 = &pty_limit_max},
    {.procname = "reserve",
     .data = &pty_reserve,
     .maxlen = sizeof(int),
     .mode = 0644,
     .child = nullptr,
     .proc_handler = proc_dointvec_minmax,
     .poll = nullptr,
     .extra1 = &pty_reserve_min,
     .extra2 = &pty_reserve_max},
    {.procname = "nr",
     .data = &pty_count,
     .maxlen = sizeof(int),
     .mode = 0444,
     .child = nullptr,
     .proc_handler = proc_dointvec,
     .poll = nullptr,
     .extra1 = nullptr,
     .extra2 = nullptr},
    {},
};

DEFINE_MUTEX(allocated_ptys_lock);

struct pts_mount_opts {
  int setuid;
  int setgid;
  kuid_t uid;
  kgid_t gid;
  umode_t mode;
  umode_t ptmxmode;
  int reserve;
  int max;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

constexpr match_pattern tokens[] = {
    {Opt_uid, "uid=%u"},       {Opt_gid, "gid=%u"}, {Opt_mode, "mode=%o"}, {Opt_ptmxmode, "ptmxmode=%o"},
    {Opt_newinstance, "newinstance"}, {Opt_max, "max=%d"}, {Opt_err, nullptr},
};

}  // namespace

struct pts_fs_info {
  ida allocated_ptys;
  pts_mount_opts mount_opts;
  super_block *sb;
  dentry *ptmx_dentry;
};

namespace {

inline pts_fs_info *DEVPTS_SB(super_block *sb) { return static_cast<pts_fs_info *>(sb->s_fs_info); }

constexpr int PARSE_MOUNT = 0;
constexpr int PARSE_REMOUNT = 1;

// Parses the options; in mount mode the reserve follows the mounting task's
// namespace, in remount mode it stays.
int parse_mount_options(char *data, int op, pts_mount_opts *opts) {
  char *p;
  kuid_t uid;
  kgid_t gid;

  opts->setuid = 0;
  opts->setgid = 0;
  opts->uid = GLOBAL_ROOT_UID;
  opts->gid = GLOBAL_ROOT_GID;
  opts->mode = DEVPTS_DEFAULT_MODE;
  opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
  opts->max = NR_UNIX98_PTY_MAX;

  // Only allow instances mounted from the initial mount namespace to tap
  // the reserve pool of ptys.
  if (op == PARSE_MOUNT)
    opts->reserve = current->nsproxy->mnt_ns == init_mnt_ns;

  while ((p = strsep(&data, ",")) != nullptr) {
    substring args[MAX_OPT_ARGS];
    int token;
    int option;

    if (!*p)
      continue;

    token = match_token(p, tokens, args);
    switch (token) {
      case Opt_uid:
        if (match_int(&args[0], &option))
          return -EINVAL;
        uid = make_kuid(current_user_ns(), static_cast<u32>(option));
        if (!uid_valid(uid))
          return -EINVAL;
        opts->uid = uid;
        opts->setuid = 1;
        break;
      case Opt_gid:
        if (match_int(&args[0], &option))
          return -EINVAL;
        gid = make_kgid(current_user_ns(), static_cast<u32>(option));
        if (!gid_valid(gid))
          return -EINVAL;
        opts->gid = gid;
        opts->setgid = 1;
        break;
      case Opt_mode:
        if (match_octal(&args[0], &option))
          return -EINVAL;
        opts->mode = static_cast<umode_t>(option & S_IALLUGO);
        break;
      case Opt_ptmxmode:
        if (match_octal(&args[0], &option))
          return -EINVAL;
        opts->ptmxmode = static_cast<umode_t>(option & S_IALLUGO);
        break;
      case Opt_newinstance:
        break;
      case Opt_max:
        if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
          return -EINVAL;
        opts->max = option;
        break;
      default:
        pr_err("devpts: called with bogus options\n");
        return -EINVAL;
    }
  }
  return 0;
}

int mknod_ptmx(super_block *sb) {
  int mode;
  int rc = -ENOMEM;
  dentry *dentry;
  inode *inode;
  struct dentry *root = sb->s_root;
  pts_fs_info *fsi = DEVPTS_SB(sb);
  pts_mount_opts *opts = &fsi->mount_opts;
  kuid_t ptmx_uid = current_fsuid();
  kgid_t ptmx_gid = current_fsgid();

  inode_lock(root->d_inode);

  // If we have already created ptmx node, return.
  if (fsi->ptmx_dentry) {
    rc = 0;
    goto out;
  }

  dentry = d_alloc_name(root, "ptmx");
  if (!dentry) {
    pr_err("devpts: Unable to alloc dentry for ptmx node\n");
    goto out;
  }

  // Create a new 'ptmx' node in this mount of devpts.
  inode = new_inode(sb);
  if (!inode) {
    pr_err("devpts: Unable to alloc inode for ptmx node\n");
    dput(dentry);
    goto out;
  }

  inode->i_ino = 2;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);

  mode = S_IFCHR | opts->ptmxmode;
  init_special_inode(inode, static_cast<umode_t>(mode), MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
  inode->i_uid = ptmx_uid;
  inode->i_gid = ptmx_gid;

  d_add(dentry, inode);
  fsi->ptmx_dentry = dentry;
  rc = 0;
out:
  inode_unlock(root->d_inode);
  return rc;
}

void update_ptmx_mode(pts_fs_info *fsi) {
  if (fsi->ptmx_dentry) {
    inode *inode = fsi->ptmx_dentry->d_inode;
    inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
  }
}

int devpts_remount(super_block *sb, int *, char *data) {
  pts_fs_info *fsi = DEVPTS_SB(sb);
  pts_mount_opts *opts = &fsi->mount_opts;
  int err = parse_mount_options(data, PARSE_REMOUNT, opts);

  // parse_mount_options() restores options to default values before
  // parsing and may have changed ptmxmode. So, update the mode in the inode
  // too. Bogus options don't fail the remount, so do this even on error.
  update_ptmx_mode(fsi);
  return err;
}

const super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
};

pts_fs_info *new_pts_fs_info(super_block *sb) {
  pts_fs_info *fsi = static_cast<pts_fs_info *>(kzalloc(sizeof(pts_fs_info), GFP_KERNEL));
  if (!fsi)
    return nullptr;
  ida_init(&fsi->allocated_ptys);
  fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
  fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
  fsi->sb = sb;
  return fsi;
}

int devpts_fill_super(super_block *s, void *data, int) {
  inode *inode;
  int error;

  s->s_flags &= ~SBF_NODEV;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = DEVPTS_SUPER_MAGIC;
  s->s_op = &devpts_sops;
  s->s_d_op = &simple_dentry_operations;
  s->s_time_gran = 1;

  error = -ENOMEM;
  s->s_fs_info = new_pts_fs_info(s);
  if (!s->s_fs_info)
    goto fail;

  error = parse_mount_options(static_cast<char *>(data), PARSE_MOUNT, &DEVPTS_SB(s)->mount_opts);
  if (error)
    goto fail;

  error = -ENOMEM;
  inode = new_inode(s);
  if (!inode)
    goto fail;
  inode->i_ino = 1;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
  inode->i_op = &simple_dir_inode_operations;
  inode->i_fop = &simple_dir_operations;
  set_nlink(inode, 2);

  s->s_root = d_make_root(inode);
  if (!s->s_root) {
    pr_err("devpts: get root dentry failed\n");
    goto fail;
  }

  error = mknod_ptmx(s);
  if (error)
    goto fail_dput;
  return 0;
fail_dput:
  dput(s->s_root);
  s->s_root = nullptr;
fail:
  return error;
}

dentry *devpts_mount(file_system_type *fs_type, int flags, const char *, void *data) {
  return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

void devpts_kill_sb(super_block *sb) {
  pts_fs_info *fsi = DEVPTS_SB(sb);
  if (fsi)
    ida_destroy(&fsi->allocated_ptys);
  kfree(fsi);
  sb->s_fs_info = nullptr;
  kill_litter_super(sb);
}

file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FSF_USERNS_MOUNT,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

// From a "ptmx" node to what is mounted at the "pts" beside it: the path
// moves there. Only a cached "pts" counts: nothing is looked up in the
// directory's file system.
int path_pts(path *p) {
  int err = path_parent_directory(p);
  if (err)
    return err;
  hashlen_name name = {hashlen_create(0, 3), reinterpret_cast<const unsigned char *>("pts")};
  dentry *child = d_hash_and_lookup(p->dentry, &name);
  if (IS_ERR_OR_NULL(child))
    return child ? PTR_ERR<int>(child) : -ENOENT;
  dput(p->dentry);
  p->dentry = child;
  follow_mount(p);
  return 0;
}

int devpts_ptmx_path(path *p) {
  super_block *sb;
  int err = path_pts(p);
  if (err)
    return err;
  // Is a devpts filesystem at "pts" in the same directory?
  sb = p->mnt->mnt_sb;
  if ((sb->s_magic != DEVPTS_SUPER_MAGIC) || (p->mnt->mnt_root != p->dentry))
    return -ENODEV;
  return 0;
}

}  // namespace

int devpts_show_options(seq_file *seq, dentry *root) {
  pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
  pts_mount_opts *opts = &fsi->mount_opts;

  if (opts->setuid)
    seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
  if (opts->setgid)
    seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
  seq_printf(seq, ",mode=%03o", opts->mode);
  seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
  if (opts->max < NR_UNIX98_PTY_MAX)
    seq_printf(seq, ",max=%d", opts->max);
  return 0;
}

vfsmount *devpts_mntget(file *filp, pts_fs_info *fsi) {
  path p;
  int err = 0;

  p = filp->f_path;
  path_get(&p);

  // Walk upward while the start point is a bind mount of a single file.
  while (p.mnt->mnt_root == p.dentry)
    if (follow_up(&p) == 0)
      break;

  // devpts_ptmx_path() finds a devpts fs or returns an error.
  if ((p.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) || (DEVPTS_SB(p.mnt->mnt_sb) != fsi))
    err = devpts_ptmx_path(&p);
  dput(p.dentry);
  if (err) {
    mntput(p.mnt);
    return static_cast<vfsmount *>(ERR_PTR(err));
  }
  if (DEVPTS_SB(p.mnt->mnt_sb) != fsi) {
    mntput(p.mnt);
    return static_cast<vfsmount *>(ERR_PTR(-ENODEV));
  }
  return p.mnt;
}

pts_fs_info *devpts_acquire(file *filp) {
  pts_fs_info *result;
  path p;
  super_block *sb;

  p = filp->f_path;
  path_get(&p);

  // Has the devpts filesystem already been found?
  if (p.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
    int err = devpts_ptmx_path(&p);
    if (err) {
      result = static_cast<pts_fs_info *>(ERR_PTR(err));
      goto out;
    }
  }

  // pty code needs to hold extra references in case of last /dev/tty close.
  sb = p.mnt->mnt_sb;
  sb->s_active++;
  result = DEVPTS_SB(sb);

out:
  path_put(&p);
  return result;
}

void devpts_release(pts_fs_info *fsi) { deactivate_super(fsi->sb); }

int devpts_new_index(pts_fs_info *fsi) {
  int index;
  int ida_ret;

retry:
  if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
    return -ENOMEM;

  mutex_lock(&allocated_ptys_lock);
  if (pty_count >= (pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve))) {
    mutex_unlock(&allocated_ptys_lock);
    return -ENOSPC;
  }

  ida_ret = ida_get_new(&fsi->allocated_ptys, &index);
  if (ida_ret < 0) {
    mutex_unlock(&allocated_ptys_lock);
    if (ida_ret == -EAGAIN)
      goto retry;
    return -EIO;
  }

  if (index >= fsi->mount_opts.max) {
    ida_remove(&fsi->allocated_ptys, index);
    mutex_unlock(&allocated_ptys_lock);
    return -ENOSPC;
  }
  pty_count++;
  mutex_unlock(&allocated_ptys_lock);
  return index;
}

void devpts_kill_index(pts_fs_info *fsi, int idx) {
  mutex_lock(&allocated_ptys_lock);
  ida_remove(&fsi->allocated_ptys, idx);
  pty_count--;
  mutex_unlock(&allocated_ptys_lock);
}

dentry *devpts_pty_new(pts_fs_info *fsi, int index, void *priv) {
  dentry *dentry;
  super_block *sb = fsi->sb;
  inode *inode;
  struct dentry *root;
  pts_mount_opts *opts;
  char s[12];

  root = sb->s_root;
  opts = &fsi->mount_opts;

  inode = new_inode(sb);
  if (!inode)
    return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));

  inode->i_ino = static_cast<unsigned>(index) + 3;
  inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
  inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
  init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index));

  sprintf(s, "%d", index);

  dentry = d_alloc_name(root, s);
  if (dentry) {
    dentry->d_fsdata = priv;
    d_add(dentry, inode);
    fsnotify_create(root->d_inode, dentry);
  } else {
    iput(inode);
    dentry = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
  }
  return dentry;
}

void *devpts_get_priv(dentry *dentry) {
  if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
    return nullptr;
  return dentry->d_fsdata;
}

void devpts_pty_kill(dentry *dentry) {
  WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
  dentry->d_fsdata = nullptr;
  drop_nlink(dentry->d_inode);
  d_delete(dentry);
  dput(dentry);  // d_alloc_name() in devpts_pty_new()
}

namespace {

int __init init_devpts_fs() {
  int err = register_filesystem(&devpts_fs_type);
  if (!err)
    (void)register_sysctl("kernel/pty", pty_table);
  return err;
}

}  // namespace

device_initcall(init_devpts_fs);

}  // namespace zavik
