// The object behind a shared anonymous mapping until tmpfs exists: an
// unlinked file of an internal ramfs mount, as large as the area, whose
// page cache holds the shared pages (zero-filled on first touch, never
// written back) and goes with the last area that maps it.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mm.h>
#include <zavik/mount.h>
#include <zavik/mutex.h>
#include <zavik/ramfs.h>
#include <zavik/string.h>

namespace zavik {

namespace {

DEFINE_MUTEX(shm_mnt_lock);
vfsmount *shm_mnt;

vfsmount *zero_mount() {
  mutex_lock(&shm_mnt_lock);
  if (!shm_mnt) {
    file_system_type *type = get_fs_type("ramfs");
    if (type) {
      vfsmount *mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type->name, nullptr);
      put_filesystem(type);
      if (!IS_ERR(mnt))
        shm_mnt = mnt;
    }
  }
  vfsmount *mnt = shm_mnt;
  mutex_unlock(&shm_mnt_lock);
  return mnt;
}

// An unlinked regular file of size bytes on the internal mount.
file *zero_file(loff_t size) {
  vfsmount *mnt = zero_mount();
  if (!mnt)
    return static_cast<file *>(ERR_PTR(-ENOMEM));
  inode *ino = ramfs_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0777, 0);
  if (!ino)
    return static_cast<file *>(ERR_PTR(-ENOSPC));
  i_size_write(ino, size);
  static const char name[] = "dev/zero";
  hashlen_name n = {hashlen_create(0, sizeof(name) - 1), reinterpret_cast<const unsigned char *>(name)};
  dentry *d = d_alloc_pseudo(mnt->mnt_sb, &n);
  if (!d) {
    iput(ino);
    return static_cast<file *>(ERR_PTR(-ENOMEM));
  }
  d_instantiate(d, ino);
  path p = {mntget(mnt), d};
  file *f = alloc_file(&p, FMODE_READ | FMODE_WRITE, ino->i_fop);
  if (IS_ERR(f))
    path_put(&p);
  return f;
}

}  // namespace

int shmem_zero_setup(vm_area_struct *vma) {
  file *f = zero_file(static_cast<loff_t>(vma->vm_end - vma->vm_start));
  if (IS_ERR(f))
    return static_cast<int>(PTR_ERR(f));
  int err = f->f_op->mmap(f, vma);
  if (err) {
    fput(f);
    return err;
  }
  if (vma->vm_file)
    fput(vma->vm_file);
  vma->vm_file = f;
  return 0;
}

}  // namespace zavik
