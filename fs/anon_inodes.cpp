// The internal "anon_inodefs" file system and its one shared inode, behind
// every descriptor object that has no name in a directory.
#include <zavik/anon_inodes.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/module.h>
#include <zavik/mount.h>
#include <zavik/panic.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Gives files that have no directory entry a common home: one internal mount and one inode, both
// made at boot and kept in two globals. anon_inode_getfile builds a file around that inode with
// the caller's operations and private data, and anon_inode_getfd wraps it with a descriptor
// number. The files differ by their operations, data and dentry name, not by inode.
constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

vfsmount *anon_inode_mnt;
inode *anon_inode_inode;

// The name is built on request from the dentry: a file created as "x" reads "anon_inode:x".
char *anon_inodefs_dname(dentry *d, char *buffer, int buflen) {
  return dynamic_dname(d, buffer, buflen, "anon_inode:%s", reinterpret_cast<const char *>(d->d_name.name));
}

const dentry_operations anon_inodefs_dentry_operations = {.d_dname = anon_inodefs_dname};

dentry *anon_inodefs_mount(file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

int anon_inode_init() {
  anon_inode_mnt = kern_mount_data(&anon_inode_fs_type, nullptr);
  if (IS_ERR(anon_inode_mnt))
    panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
  anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
  if (IS_ERR(anon_inode_inode))
    panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
  return 0;
}
fs_initcall(anon_inode_init);

}  // namespace

file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags) {
  // A null pointer here means that anon_inode_init has not run yet.
  if (IS_ERR_OR_NULL(anon_inode_inode))
    return ERR_PTR<file>(-ENODEV);
  // The reference keeps the module that owns fops loaded while the file can call into it; the
  // error path gives it back.
  if (fops->owner && !try_module_get(fops->owner))
    return ERR_PTR<file>(-ENOENT);
  hashlen_name this_name = {hashlen_create(0, static_cast<u32>(strlen(name))),
                            reinterpret_cast<const unsigned char *>(name)};
  path p;
  file *f;
  p.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
  if (!p.dentry) {
    f = ERR_PTR<file>(-ENOMEM);
    goto err_module;
  }
  p.mnt = mntget(anon_inode_mnt);
  // Every file holds its own reference on the shared inode.
  ihold(anon_inode_inode);
  d_instantiate(p.dentry, anon_inode_inode);
  // Adding one turns the access mode into read and write bits: O_RDONLY 0 becomes 1, O_WRONLY 1
  // becomes 2, O_RDWR 2 becomes 3.
  f = alloc_file(&p, static_cast<u32>((flags + 1) & O_ACCMODE) | (static_cast<u32>(flags) & FMODE_NONOTIFY), fops);
  if (IS_ERR(f)) {
    path_put(&p);
    goto err_module;
  }
  f->f_mapping = anon_inode_inode->i_mapping;
  f->f_flags = static_cast<u32>(flags & (O_ACCMODE | O_NONBLOCK));
  f->private_data = priv;
  return f;
err_module:
  module_put(fops->owner);
  return f;
}

int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags) {
  int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd < 0)
    return fd;
  file *f = anon_inode_getfile(name, fops, priv, flags);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return PTR_ERR<int>(f);
  }
  // Installing comes last, because from then on other threads can use the descriptor; until then a
  // failure just returns the number.
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

}  // namespace zavik
