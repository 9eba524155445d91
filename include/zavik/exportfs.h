// File handles: an inode (and, when asked, its parent directory) encoded as a
// few 32-bit words and a type, and decoded again into a connected dentry.
#pragma once

#include <zavik/fs.h>

namespace zavik {

// Handle types besides the default encoding's (struct fid, zavik/fs.h).
inline constexpr int FILEID_ROOT = 0;
inline constexpr int FILEID_INVALID = 255;

struct export_operations {
  int (*encode_fh)(inode *in, u32 *fh, int *max_len, inode *parent);
  dentry *(*fh_to_dentry)(super_block *sb, fid *fid, int fh_len, int fh_type);
  dentry *(*fh_to_parent)(super_block *sb, fid *fid, int fh_len, int fh_type);
  int (*get_name)(dentry *parent, char *name, dentry *child);
  dentry *(*get_parent)(dentry *child);
};

// The handle type; *max_len (in words) becomes the length used or, with
// FILEID_INVALID, the length needed.
int exportfs_encode_inode_fh(inode *in, u32 *fh, int *max_len, inode *parent);
int exportfs_encode_fh(dentry *d, u32 *fh, int *max_len, int connectable);
// A connected, acceptable dentry with a reference, or -ENOMEM or -ESTALE.
dentry *exportfs_decode_fh(vfsmount *mnt, fid *fid, int fh_len, int fileid_type,
                           int (*acceptable)(void *, dentry *), void *context);

}  // namespace zavik
