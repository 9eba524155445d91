// File attributes as the stat family gathers them, and the calls that read
// attributes and set times by path.
#pragma once

#include <zavik/compiler.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

// A time as the attribute record keeps it: 32-bit seconds and nanoseconds.
struct stat_time {
  s32 tv_sec;
  s32 tv_nsec;
};

// The attributes of one inode.
struct stat_info {
  u32 result_mask;  // which fields are valid (statx mask bits)
  u16 mode;
  u32 nlink;
  u32 blksize;
  u64 attributes;
  u64 attributes_mask;
  u64 ino;
  u32 dev;
  u32 rdev;
  u32 uid;
  u32 gid;
  s64 size;
  stat_time atime, mtime, ctime, btime;
  u64 blocks;
};

// Attributes of dirfd/path (AT_SYMLINK_NOFOLLOW 0x100 leaves a final symbolic
// link unfollowed): 0 or a negative error.
int vfs_statx(int dfd, const char __user *filename, int flags, stat_info *stat, u32 request_mask);
// Sets the access and modification times of dirfd/path (times NULL: now).
long do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags);

}  // namespace zavik
