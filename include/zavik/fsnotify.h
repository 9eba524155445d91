// The notification hooks the VFS calls. An unwatched object costs a flag
// test on the dentry and a pointer test each for the inode and the mount.
#pragma once

#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/fsnotify_backend.h>
#include <zavik/mount.h>

namespace zavik {

inline int fsnotify(inode *to_tell, u32 mask, const void *data, int data_is, const char *file_name, u32 cookie) {
  if (!to_tell->i_fsnotify_marks) {
    if (data_is != FSNOTIFY_EVENT_PATH || (mask & FS_EVENT_ON_CHILD))
      return 0;
    if (!real_mount(static_cast<const path *>(data)->mnt)->mnt_fsnotify_marks)
      return 0;
  }
  return __fsnotify(to_tell, mask, data, data_is, file_name, cookie);
}

// A child's event for its watching parent directory.
inline int fsnotify_parent(const path *p, dentry *d, u32 mask) {
  if (!d)
    d = p->dentry;
  if (!(d->d_flags & DENTRY_PARENT_WATCHED))
    return 0;
  return __fsnotify_parent(p, d, mask);
}

inline u32 fsnotify_isdir(const inode *inode, u32 mask) { return S_ISDIR(inode->i_mode) ? mask | FS_ISDIR : mask; }

inline void fsnotify_file(file *f, u32 mask) {
  if (f->f_mode & FMODE_NONOTIFY)
    return;
  const path *p = &f->f_path;
  inode *inode = file_inode(f);
  mask = fsnotify_isdir(inode, mask);
  fsnotify_parent(p, nullptr, mask);
  fsnotify(inode, mask, p, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

inline void fsnotify_access(file *f) { fsnotify_file(f, FS_ACCESS); }
inline void fsnotify_modify(file *f) { fsnotify_file(f, FS_MODIFY); }
inline void fsnotify_open(file *f) { fsnotify_file(f, FS_OPEN); }
inline void fsnotify_close(file *f) {
  fsnotify_file(f, (f->f_mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}

// A name made in a directory.
inline void fsnotify_create(inode *dir, dentry *d) { fsnotify(dir, FS_CREATE, d->d_inode, FSNOTIFY_EVENT_INODE, reinterpret_cast<const char *>(d->d_name.name), 0); }
inline void fsnotify_mkdir(inode *dir, dentry *d) {
  fsnotify(dir, FS_CREATE | FS_ISDIR, d->d_inode, FSNOTIFY_EVENT_INODE, reinterpret_cast<const char *>(d->d_name.name), 0);
}
inline void fsnotify_link_count(inode *in) { fsnotify(in, FS_ATTRIB, in, FSNOTIFY_EVENT_INODE, nullptr, 0); }
// A hard link: the inode's link count changed, the directory has a new name.
inline void fsnotify_link(inode *dir, inode *in, dentry *new_dentry) {
  fsnotify_link_count(in);
  fsnotify(dir, FS_CREATE, in, FSNOTIFY_EVENT_INODE, reinterpret_cast<const char *>(new_dentry->d_name.name), 0);
}
// A name removed: reported to the parent's watchers.
inline void fsnotify_nameremove(dentry *d, bool isdir) {
  fsnotify_parent(nullptr, d, isdir ? FS_DELETE | FS_ISDIR : FS_DELETE);
}
// The last name of an inode went: its watchers hear it and lose their marks.
inline void fsnotify_inoderemove(inode *inode) {
  fsnotify(inode, FS_DELETE_SELF, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
  __fsnotify_inode_delete(inode);
}
inline void fsnotify_inode_delete(inode *inode) { __fsnotify_inode_delete(inode); }
inline void fsnotify_vfsmount_delete(vfsmount *mnt) { __fsnotify_vfsmount_delete(mnt); }

// A rename, with one cookie for the two directory events.
inline void fsnotify_move(inode *old_dir, inode *new_dir, const char *old_name, bool isdir, inode *target,
                          dentry *moved) {
  inode *source = moved->d_inode;
  u32 fs_cookie = fsnotify_get_cookie();
  u32 old_dir_mask = FS_MOVED_FROM | FS_EVENT_ON_CHILD;
  u32 new_dir_mask = FS_MOVED_TO | FS_EVENT_ON_CHILD;
  const char *new_name = reinterpret_cast<const char *>(moved->d_name.name);
  if (old_dir == new_dir)
    old_dir_mask |= FS_DN_RENAME;
  if (isdir) {
    old_dir_mask |= FS_ISDIR;
    new_dir_mask |= FS_ISDIR;
  }
  fsnotify(old_dir, old_dir_mask, source, FSNOTIFY_EVENT_INODE, old_name, fs_cookie);
  fsnotify(new_dir, new_dir_mask, source, FSNOTIFY_EVENT_INODE, new_name, fs_cookie);
  if (target)
    fsnotify_link_count(target);
  if (source)
    fsnotify(source, FS_MOVE_SELF, moved->d_inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

// An attribute change as notify_change made it.
inline void fsnotify_change(dentry *d, unsigned int ia_valid) {
  inode *inode = d->d_inode;
  u32 mask = 0;
  if (ia_valid & IA_UID)
    mask |= FS_ATTRIB;
  if (ia_valid & IA_GID)
    mask |= FS_ATTRIB;
  if (ia_valid & IA_SIZE)
    mask |= FS_MODIFY;
  // Both times together are an attribute change; one alone an access or a modification.
  if ((ia_valid & (IA_ATIME | IA_MTIME)) == (IA_ATIME | IA_MTIME))
    mask |= FS_ATTRIB;
  else if (ia_valid & IA_ATIME)
    mask |= FS_ACCESS;
  else if (ia_valid & IA_MTIME)
    mask |= FS_MODIFY;
  if (ia_valid & IA_MODE)
    mask |= FS_ATTRIB;
  if (mask) {
    mask = fsnotify_isdir(inode, mask);
    fsnotify_parent(nullptr, d, mask);
    fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
  }
}

inline void fsnotify_xattr(dentry *d) {
  inode *inode = d->d_inode;
  u32 mask = fsnotify_isdir(inode, FS_ATTRIB);
  fsnotify_parent(nullptr, d, mask);
  fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

// A dentry given an inode or a new parent follows whether that parent
// watches its children.
inline void fsnotify_update_flags(dentry *d) {
  dentry *parent = d->d_parent;
  u32 m = (parent && parent != d && parent->d_inode) ? parent->d_inode->i_fsnotify_mask : 0;
  if ((m & FS_EVENT_ON_CHILD) && (m & FS_EVENTS_POSS_ON_CHILD))
    d->d_flags |= DENTRY_PARENT_WATCHED;
  else
    d->d_flags &= ~DENTRY_PARENT_WATCHED;
}

}  // namespace zavik
