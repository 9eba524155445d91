// File handles: encoding an inode as a few words, with the file system's own
// operation or the default inode-number-and-generation layout.
#include <zavik/dcache.h>
#include <zavik/exportfs.h>
#include <zavik/fs.h>

namespace zavik {

namespace {

// The default layout: inode number and generation, then the parent's.
int export_encode_fh(inode *in, u32 *fh, int *max_len, inode *parent) {
  int len = *max_len;
  if (parent && len < 4) {
    *max_len = 4;
    return FILEID_INVALID;
  }
  if (len < 2) {
    *max_len = 2;
    return FILEID_INVALID;
  }
  len = 2;
  int type = FILEID_INO32_GEN;
  fh[0] = static_cast<u32>(in->i_ino);
  fh[1] = in->i_generation;
  if (parent) {
    fh[2] = static_cast<u32>(parent->i_ino);
    fh[3] = parent->i_generation;
    len = 4;
    type = FILEID_INO32_GEN_PARENT;
  }
  *max_len = len;
  return type;
}

}  // namespace

int exportfs_encode_inode_fh(inode *in, u32 *fh, int *max_len, inode *parent) {
  const export_operations *nop = in->i_sb->s_export_op;
  if (nop && nop->encode_fh)
    return nop->encode_fh(in, fh, max_len, parent);
  return export_encode_fh(in, fh, max_len, parent);
}

int exportfs_encode_fh(dentry *d, u32 *fh, int *max_len, int connectable) {
  inode *in = d->d_inode;
  dentry *p = nullptr;
  inode *parent = nullptr;
  // Directories never carry their parent.
  if (connectable && !S_ISDIR(in->i_mode)) {
    p = dget_parent(d);
    parent = p->d_inode;
  }
  int error = exportfs_encode_inode_fh(in, fh, max_len, parent);
  dput(p);
  return error;
}

}  // namespace zavik
