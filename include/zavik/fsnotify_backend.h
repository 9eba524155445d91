// The file-system notification core: groups (listeners), marks (a group's
// interest in an inode or a mount), the connectors that hang an object's
// marks, and each group's event queue. Marks and connectors are freed only
// after a grace period of `fsnotify_mark_srcu`, so delivery walks the mark
// lists without locks.
#pragma once

#include <zavik/atomic.h>
#include <zavik/idr.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/srcu.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct dentry;
struct fasync_struct;
struct file;
struct inode;
struct mount;
struct path;
struct super_block;
struct ucounts;
struct vfsmount;

inline constexpr u32 FS_ACCESS = 0x00000001;
inline constexpr u32 FS_MODIFY = 0x00000002;
inline constexpr u32 FS_ATTRIB = 0x00000004;
inline constexpr u32 FS_CLOSE_WRITE = 0x00000008;
inline constexpr u32 FS_CLOSE_NOWRITE = 0x00000010;
inline constexpr u32 FS_OPEN = 0x00000020;
inline constexpr u32 FS_MOVED_FROM = 0x00000040;
inline constexpr u32 FS_MOVED_TO = 0x00000080;
inline constexpr u32 FS_CREATE = 0x00000100;
inline constexpr u32 FS_DELETE = 0x00000200;
inline constexpr u32 FS_DELETE_SELF = 0x00000400;
inline constexpr u32 FS_MOVE_SELF = 0x00000800;
inline constexpr u32 FS_UNMOUNT = 0x00002000;
inline constexpr u32 FS_Q_OVERFLOW = 0x00004000;
inline constexpr u32 FS_IN_IGNORED = 0x00008000;
inline constexpr u32 FS_OPEN_PERM = 0x00010000;
inline constexpr u32 FS_ACCESS_PERM = 0x00020000;
inline constexpr u32 FS_EXCL_UNLINK = 0x04000000;
inline constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
inline constexpr u32 FS_DN_RENAME = 0x10000000;
inline constexpr u32 FS_ISDIR = 0x40000000;
inline constexpr u32 FS_IN_ONESHOT = 0x80000000;

inline constexpr u32 FS_CLOSE = FS_CLOSE_WRITE | FS_CLOSE_NOWRITE;
inline constexpr u32 FS_MOVE = FS_MOVED_FROM | FS_MOVED_TO;
inline constexpr u32 ALL_FSNOTIFY_PERM_EVENTS = FS_OPEN_PERM | FS_ACCESS_PERM;
// The events a directory's mark may receive for its children.
inline constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x000303FF;

// What an event's data points to.
inline constexpr int FSNOTIFY_EVENT_NONE = 0;
inline constexpr int FSNOTIFY_EVENT_PATH = 1;
inline constexpr int FSNOTIFY_EVENT_INODE = 2;

// Connector object types.
inline constexpr unsigned FSNOTIFY_OBJ_TYPE_INODE = 1;
inline constexpr unsigned FSNOTIFY_OBJ_TYPE_VFSMOUNT = 2;
inline constexpr unsigned FSNOTIFY_OBJ_ALL_TYPES = 3;

// Mark flags.
inline constexpr unsigned FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY = 0x1;
inline constexpr unsigned FSNOTIFY_MARK_FLAG_ALIVE = 0x2;
inline constexpr unsigned FSNOTIFY_MARK_FLAG_ATTACHED = 0x4;

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_mark_connector;

// The head of every backend's event record.
struct fsnotify_event {
  list_head list;  // empty when not queued
  ::zavik::inode *inode;
  u32 mask;
};

// The marks a delivery round is handling.
struct fsnotify_iter_info {
  fsnotify_mark *inode_mark;
  fsnotify_mark *vfsmount_mark;
  int srcu_idx;
};

struct fsnotify_ops {
  int (*handle_event)(fsnotify_group *group, inode *inode, fsnotify_mark *inode_mark, fsnotify_mark *vfsmount_mark,
                      u32 mask, const void *data, int data_type, const char *file_name, u32 cookie,
                      fsnotify_iter_info *iter_info);
  void (*free_group_priv)(fsnotify_group *group);
  void (*freeing_mark)(fsnotify_mark *mark, fsnotify_group *group);
  void (*free_event)(fsnotify_event *event);
  void (*free_mark)(fsnotify_mark *mark);
};

struct fsnotify_group {
  atomic_t refcnt;
  const fsnotify_ops *ops;
  list_head notification_list;  // oldest first
  wait_queue_head notification_waitq;
  unsigned int q_len;  // the overflow event included
  unsigned int max_events;
  unsigned int priority;
  bool shutdown;
  mutex mark_mutex;
  atomic_t num_marks;
  list_head marks_list;  // newest first
  fasync_struct *fsn_fa;
  fsnotify_event *overflow_event;
  atomic_t user_waits;
  struct {
    ::zavik::idr idr;  // watch descriptor -> watch
    ::zavik::ucounts *ucounts;
  } inotify_data;
};

struct fsnotify_mark {
  u32 mask;
  atomic_t refcnt;
  fsnotify_group *group;
  list_head g_list;
  hlist_node obj_list;
  fsnotify_mark_connector *connector;
  u32 ignored_mask;
  unsigned int flags;
};

struct fsnotify_mark_connector {
  unsigned int flags;  // the object type, 0 once detached
  union {
    ::zavik::inode *inode;
    vfsmount *mnt;
    fsnotify_mark_connector *destroy_next;  // once detached
  };
  hlist_head list;
};

extern srcu_struct fsnotify_mark_srcu;

// Groups.
fsnotify_group *fsnotify_alloc_group(const fsnotify_ops *ops);
void fsnotify_get_group(fsnotify_group *group);
void fsnotify_put_group(fsnotify_group *group);
void fsnotify_group_stop_queueing(fsnotify_group *group);
void fsnotify_destroy_group(fsnotify_group *group);
int fsnotify_fasync(int fd, file *file, int on);

// The queue. fsnotify_add_event's result: 0 queued, 2 not queued (overflow
// or shut down), or the merge callback's non-zero result.
void fsnotify_init_event(fsnotify_event *event, inode *inode, u32 mask);
int fsnotify_add_event(fsnotify_group *group, fsnotify_event *event,
                       int (*merge)(list_head *list, fsnotify_event *event));
bool fsnotify_notify_queue_is_empty(fsnotify_group *group);
fsnotify_event *fsnotify_peek_first_event(fsnotify_group *group);
fsnotify_event *fsnotify_remove_first_event(fsnotify_group *group);
void fsnotify_flush_notify(fsnotify_group *group);
void fsnotify_destroy_event(fsnotify_group *group, fsnotify_event *event);

// Marks.
void fsnotify_init_mark(fsnotify_mark *mark, fsnotify_group *group);
int fsnotify_add_mark_locked(fsnotify_mark *mark, inode *inode, vfsmount *mnt, int allow_dups);
int fsnotify_add_mark(fsnotify_mark *mark, inode *inode, vfsmount *mnt, int allow_dups);
fsnotify_mark *fsnotify_find_mark(fsnotify_mark_connector **connp, fsnotify_group *group);
void fsnotify_get_mark(fsnotify_mark *mark);
void fsnotify_put_mark(fsnotify_mark *mark);
void fsnotify_detach_mark(fsnotify_mark *mark);
void fsnotify_free_mark(fsnotify_mark *mark);
void fsnotify_destroy_mark(fsnotify_mark *mark, fsnotify_group *group);
void fsnotify_destroy_marks(fsnotify_mark_connector **connp);
void fsnotify_clear_marks_by_group(fsnotify_group *group, unsigned int types);
void fsnotify_recalc_mask(fsnotify_mark_connector *conn);
int fsnotify_compare_groups(fsnotify_group *a, fsnotify_group *b);
void fsnotify_wait_marks_destroyed();
bool fsnotify_prepare_user_wait(fsnotify_iter_info *iter_info);
void fsnotify_finish_user_wait(fsnotify_iter_info *iter_info);

// Object teardown and the hooks' slow paths.
int __fsnotify(inode *to_tell, u32 mask, const void *data, int data_is, const char *file_name, u32 cookie);
int __fsnotify_parent(const path *p, dentry *d, u32 mask);
void __fsnotify_inode_delete(inode *inode);
void __fsnotify_vfsmount_delete(vfsmount *mnt);
void fsnotify_unmount_inodes(super_block *sb);
void __fsnotify_update_child_dentry_flags(inode *inode);
u32 fsnotify_get_cookie();

}  // namespace zavik
