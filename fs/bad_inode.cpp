// Bad inodes: an inode whose reading failed keeps its place as an object
// (it can be looked at, referenced and dropped) but every operation on it
// fails with EIO, and it is unhashed so that the next lookup reads it again.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>

namespace zavik {

namespace {

// Supplies operations that fail with -EIO and swaps them into an inode that could not be read.
// iget_failed is the path for an inode still being set up: it calls make_bad_inode, wakes the
// waiters and drops the reference. is_bad_inode recognises such an inode by the address of its
// operation table, so no separate flag is kept.
int bad_file_open(inode *, file *) { return -EIO; }

// Only open is filled in: as it always fails, no file with this table gets far enough to need read
// or write.
const file_operations bad_file_table = {.open = bad_file_open};

// Operations that return a pointer carry the error inside it with ERR_PTR, so callers must test
// with IS_ERR and not for null.
dentry *bad_inode_lookup(inode *, dentry *, unsigned) { return ERR_PTR<dentry>(-EIO); }
const char *bad_inode_get_link(dentry *, inode *, delayed_call *) { return ERR_PTR<const char>(-EIO); }
int bad_inode_permission(inode *, int) { return -EIO; }
void *bad_inode_get_acl(inode *, int) { return ERR_PTR<void>(-EIO); }
int bad_inode_readlink(dentry *, char __user *, int) { return -EIO; }
int bad_inode_create(inode *, dentry *, umode_t, bool) { return -EIO; }
int bad_inode_link(dentry *, inode *, dentry *) { return -EIO; }
int bad_inode_unlink(inode *, dentry *) { return -EIO; }
int bad_inode_symlink(inode *, dentry *, const char *) { return -EIO; }
int bad_inode_mkdir(inode *, dentry *, umode_t) { return -EIO; }
int bad_inode_rmdir(inode *, dentry *) { return -EIO; }
int bad_inode_mknod(inode *, dentry *, umode_t, dev_t) { return -EIO; }
int bad_inode_rename2(inode *, dentry *, inode *, dentry *, unsigned) { return -EIO; }
int bad_inode_setattr(dentry *, iattr *) { return -EIO; }
int bad_inode_getattr(const path *, stat_info *, u32, unsigned) { return -EIO; }
ssize_t bad_inode_listxattr(dentry *, char *, size_t) { return -EIO; }
int bad_inode_fiemap(inode *, void *, u64, u64) { return -EIO; }
int bad_inode_update_time(inode *, timespec64 *, int) { return -EIO; }
int bad_inode_atomic_open(inode *, dentry *, file *, unsigned, umode_t, int *) { return -EIO; }
int bad_inode_tmpfile(inode *, dentry *, umode_t) { return -EIO; }
int bad_inode_set_acl(inode *, void *, int) { return -EIO; }

// The address of this table is also the mark that is_bad_inode looks for, so no other inode may be
// given it.
const inode_operations bad_inode_table = {
    .lookup = bad_inode_lookup,
    .get_link = bad_inode_get_link,
    .permission = bad_inode_permission,
    .get_acl = bad_inode_get_acl,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename2,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .listxattr = bad_inode_listxattr,
    .fiemap = bad_inode_fiemap,
    .update_time = bad_inode_update_time,
    .atomic_open = bad_inode_atomic_open,
    .tmpfile = bad_inode_tmpfile,
    .set_acl = bad_inode_set_acl,
};

}  // namespace

void make_bad_inode(inode *inode) {
  // An inode that was never hashed, or was already removed, is left alone, so a second call does
  // no harm here.
  if (!hlist_unhashed(&inode->i_hash))
    __remove_inode_hash(inode);
  // This replaces the whole mode, so the former type and all permission bits are gone.
  inode->i_mode = S_IFREG;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  inode->i_opflags &= static_cast<unsigned short>(~OPF_XATTR);
  inode->i_op = &bad_inode_table;
  inode->i_fop = &bad_file_table;
}

bool is_bad_inode(const inode *inode) { return inode->i_op == &bad_inode_table; }

// The order matters: the inode turns bad before unlocking, so that tasks waiting for it find the
// failing operations. iput then gives up the caller's reference, and the caller must not touch the
// inode afterwards.
void iget_failed(inode *inode) {
  make_bad_inode(inode);
  unlock_new_inode(inode);
  iput(inode);
}

}  // namespace zavik
