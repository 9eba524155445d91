// The "bpf" file system: directories, symbolic links and object files, each
// object file holding one reference to a map or program, so that pinned
// objects outlive the processes that made them.
#include <zavik/bpf.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/parser.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <asm/page.h>

namespace zavik {

namespace {

constexpr unsigned long BPF_FS_MAGIC = 0xcafe4a11;
constexpr umode_t BPF_DFLT_MODE = 0777;

enum bpf_type : u32 { BPF_TYPE_UNSPEC = 0, BPF_TYPE_PROG = 1, BPF_TYPE_MAP = 2 };

struct bpf_mount_opts {
  umode_t mode;
};

dentry *bpf_lookup(inode *dir, dentry *d, unsigned flags);
int bpf_symlink(inode *dir, dentry *d, const char *target);
int bpf_mkdir(inode *dir, dentry *d, umode_t mode);
int bpf_mkobj(inode *dir, dentry *d, umode_t mode, dev_t devt);

const inode_operations bpf_dir_iops = {
    .lookup = bpf_lookup,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = bpf_symlink,
    .mkdir = bpf_mkdir,
    .rmdir = simple_rmdir,
    .mknod = bpf_mkobj,
    .rename = simple_rename,
};

// The object kinds are told apart by their (empty) operation tables.
const inode_operations bpf_prog_iops = {};
const inode_operations bpf_map_iops = {};

void *bpf_any_get(void *raw, bpf_type type) {
  switch (type) {
    case BPF_TYPE_PROG:
      return bpf_prog_inc(static_cast<bpf_prog *>(raw));
    case BPF_TYPE_MAP:
      return bpf_map_inc(static_cast<bpf_map *>(raw), true);
    default:
      WARN_ON_ONCE(1);
      return ERR_PTR<void>(-EINVAL);
  }
}

void bpf_any_put(void *raw, bpf_type type) {
  switch (type) {
    case BPF_TYPE_PROG:
      bpf_prog_put(static_cast<bpf_prog *>(raw));
      break;
    case BPF_TYPE_MAP:
      bpf_map_put_with_uref(static_cast<bpf_map *>(raw));
      break;
    default:
      WARN_ON_ONCE(1);
      break;
  }
}

// The object of descriptor ufd with its references: a map first, then a
// program; the program lookup's error when it is neither.
void *bpf_fd_probe_obj(u32 ufd, bpf_type *type) {
  *type = BPF_TYPE_MAP;
  void *raw = bpf_map_get_with_uref(ufd);
  if (IS_ERR(raw)) {
    *type = BPF_TYPE_PROG;
    raw = bpf_prog_get(ufd);
  }
  return raw;
}

int bpf_inode_type(const inode *inode, bpf_type *type) {
  *type = BPF_TYPE_UNSPEC;
  if (inode->i_op == &bpf_prog_iops)
    *type = BPF_TYPE_PROG;
  else if (inode->i_op == &bpf_map_iops)
    *type = BPF_TYPE_MAP;
  else
    return -EACCES;
  return 0;
}

inode *bpf_get_inode(super_block *sb, const inode *dir, umode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFLNK:
      break;
    default:
      return ERR_PTR<inode>(-EINVAL);
  }
  inode *inode = new_inode(sb);
  if (!inode)
    return ERR_PTR<struct inode>(-ENOSPC);
  inode->i_ino = get_next_ino();
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  inode_init_owner(inode, dir, mode);
  return inode;
}

// The entry stays until unlinked: it keeps a reference of its own.
void bpf_dentry_finalize(dentry *d, inode *ino, inode *dir) {
  d_instantiate(d, ino);
  dget(d);
  dir->i_mtime = dir->i_ctime = current_time(dir);
}

int bpf_mkdir(inode *dir, dentry *d, umode_t mode) {
  inode *inode = bpf_get_inode(dir->i_sb, dir, mode | S_IFDIR);
  if (IS_ERR(inode))
    return PTR_ERR<int>(inode);
  inode->i_op = &bpf_dir_iops;
  inode->i_fop = &simple_dir_operations;
  inc_nlink(inode);
  inc_nlink(dir);
  bpf_dentry_finalize(d, inode, dir);
  return 0;
}

int bpf_mkobj_ops(inode *dir, dentry *d, umode_t mode, const inode_operations *iops) {
  inode *inode = bpf_get_inode(dir->i_sb, dir, mode | S_IFREG);
  if (IS_ERR(inode))
    return PTR_ERR<int>(inode);
  inode->i_op = iops;
  inode->i_private = d->d_fsdata;
  bpf_dentry_finalize(d, inode, dir);
  return 0;
}

// Makes an object file; the object comes along in the dentry.
int bpf_mkobj(inode *dir, dentry *d, umode_t mode, dev_t devt) {
  if (MAJOR(devt) || !S_ISREG(mode) || !d->d_fsdata)
    return -EPERM;
  switch (MINOR(devt)) {
    case BPF_TYPE_PROG:
      return bpf_mkobj_ops(dir, d, mode, &bpf_prog_iops);
    case BPF_TYPE_MAP:
      return bpf_mkobj_ops(dir, d, mode, &bpf_map_iops);
    default:
      return -EPERM;
  }
}

dentry *bpf_lookup(inode *dir, dentry *d, unsigned flags) {
  // Dots are kept for later use in names.
  if (memchr(d->d_name.name, '.', name_len(d->d_name)))
    return ERR_PTR<dentry>(-EPERM);
  return simple_lookup(dir, d, flags);
}

int bpf_symlink(inode *dir, dentry *d, const char *target) {
  char *link = kstrdup(target, GFP_USER | __GFP_NOWARN);
  if (!link)
    return -ENOMEM;
  inode *inode = bpf_get_inode(dir->i_sb, dir, S_IRWXUGO | S_IFLNK);
  if (IS_ERR(inode)) {
    kfree(link);
    return PTR_ERR<int>(inode);
  }
  inode->i_op = &simple_symlink_inode_operations;
  inode->i_link = link;
  bpf_dentry_finalize(d, inode, dir);
  return 0;
}

int bpf_obj_do_pin(filename *pathname, void *raw, bpf_type type) {
  path p;
  dentry *d = filename_create(AT_FDCWD, pathname, &p, 0);
  if (IS_ERR(d))
    return PTR_ERR<int>(d);
  umode_t mode = static_cast<umode_t>(S_IFREG | ((S_IRUSR | S_IWUSR) & ~current_umask()));
  int ret = 0;
  inode *dir = p.dentry->d_inode;
  if (dir->i_op != &bpf_dir_iops) {
    ret = -EPERM;
  } else {
    d->d_fsdata = raw;
    ret = vfs_mknod(dir, d, mode, MKDEV(0, type));
    d->d_fsdata = nullptr;
  }
  done_path_create(&p, d);
  return ret;
}

void *bpf_obj_do_get(filename *pathname, bpf_type *type) {
  path p;
  int ret = filename_lookup(AT_FDCWD, pathname, WALK_FOLLOW, &p, nullptr);
  if (ret)
    return ERR_PTR<void>(ret);
  inode *inode = p.dentry->d_inode;
  void *raw;
  ret = inode_permission(inode, PERM_WRITE);
  if (!ret)
    ret = bpf_inode_type(inode, type);
  if (ret) {
    raw = ERR_PTR<void>(ret);
  } else {
    raw = bpf_any_get(inode->i_private, *type);
    if (!IS_ERR(raw))
      touch_atime(&p);
  }
  path_put(&p);
  return raw;
}

// A grace period after the inode goes, so a concurrent walk never meets an
// object whose reference is gone.
void bpf_destroy_inode_deferred(rcu_head *head) {
  inode *inode = container_of(head, struct inode, i_rcu);
  bpf_type type;
  if (S_ISLNK(inode->i_mode))
    kfree(inode->i_link);
  if (!bpf_inode_type(inode, &type))
    bpf_any_put(inode->i_private, type);
  free_inode_nonrcu(inode);
}

void bpf_destroy_inode(inode *inode) { call_rcu(&inode->i_rcu, bpf_destroy_inode_deferred); }

int bpf_show_options(seq_file *m, dentry *root) {
  umode_t mode = root->d_inode->i_mode & S_IALLUGO & ~S_ISVTX;
  if (mode != BPF_DFLT_MODE)
    seq_printf(m, ",mode=%o", mode);
  return 0;
}

const super_operations bpf_super_ops = {
    .destroy_inode = bpf_destroy_inode,
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = bpf_show_options,
};

enum { OPT_MODE, OPT_ERR };
constexpr match_pattern bpf_mount_tokens[] = {
    {OPT_MODE, "mode=%o"},
    {OPT_ERR, nullptr},
};

int bpf_parse_options(char *data, bpf_mount_opts *opts) {
  opts->mode = BPF_DFLT_MODE;
  char *p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p)
      continue;
    substring args[MAX_OPT_ARGS];
    if (match_token(p, bpf_mount_tokens, args) == OPT_MODE) {
      int option;
      if (match_octal(&args[0], &option))
        return -EINVAL;
      opts->mode = static_cast<umode_t>(option & S_IALLUGO);
    }
    // Other options are ignored.
  }
  return 0;
}

int bpf_fill_super(super_block *sb, void *data, int) {
  bpf_mount_opts opts;
  int ret = bpf_parse_options(static_cast<char *>(data), &opts);
  if (ret)
    return ret;
  sb->s_maxbytes = 0xFFFFFFFF000LL;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = BPF_FS_MAGIC;
  sb->s_op = &bpf_super_ops;
  sb->s_time_gran = 1;
  inode *root = new_inode(sb);
  if (!root)
    return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = static_cast<umode_t>(S_IFDIR | S_ISVTX | opts.mode);
  root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
  root->i_op = &bpf_dir_iops;
  root->i_fop = &simple_dir_operations;
  set_nlink(root, 2);
  sb->s_root = d_make_root(root);
  if (!sb->s_root)
    return -ENOMEM;
  return 0;
}

dentry *bpf_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, bpf_fill_super);
}

file_system_type bpf_fs_type = {
    .name = "bpf",
    .fs_flags = 0,
    .mount = bpf_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

int bpf_init() {
  int ret = sysfs_create_mount_point(fs_kobj, "bpf");
  if (ret)
    return ret;
  ret = register_filesystem(&bpf_fs_type);
  if (ret)
    sysfs_remove_mount_point(fs_kobj, "bpf");
  return ret;
}
fs_initcall(bpf_init);

}  // namespace

int bpf_obj_pin_user(u32 ufd, const char __user *pathname) {
  filename *pname = getname(pathname);
  if (IS_ERR(pname))
    return PTR_ERR<int>(pname);
  bpf_type type;
  void *raw = bpf_fd_probe_obj(ufd, &type);
  if (IS_ERR(raw)) {
    putname(pname);
    return PTR_ERR<int>(raw);
  }
  int ret = bpf_obj_do_pin(pname, raw, type);
  if (ret)
    bpf_any_put(raw, type);
  return ret;
}

int bpf_obj_get_user(const char __user *pathname) {
  filename *pname = getname(pathname);
  if (IS_ERR(pname))
    return PTR_ERR<int>(pname);
  bpf_type type = BPF_TYPE_UNSPEC;
  void *raw = bpf_obj_do_get(pname, &type);
  if (IS_ERR(raw))
    return PTR_ERR<int>(raw);
  int ret = type == BPF_TYPE_PROG ? bpf_prog_new_fd(static_cast<bpf_prog *>(raw))
                                  : bpf_map_new_fd(static_cast<bpf_map *>(raw));
  if (ret < 0)
    bpf_any_put(raw, type);
  return ret;
}

}  // namespace zavik
