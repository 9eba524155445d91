// Shared inside fs/: values the boot options set.
#pragma once

#include <zavik/fs.h>

namespace zavik {

// Bucket count asked with "dhash_entries=" (0: sized from memory).
extern unsigned long dhash_entries;
// Bucket count asked with "ihash_entries=".
extern unsigned long ihash_entries;
// Bucket counts asked with "mhash_entries=" and "mphash_entries=".
extern unsigned long mhash_entries, mphash_entries;

struct super_block;
void evict_inodes(super_block *sb);
// Registers the root file system type "rootfs" (a ramfs) and "ramfs".
int init_rootfs();

}  // namespace zavik

namespace zavik {

// FIXME: the current task's credentials until the credentials land: its
// file-system user and group ids, its supplementary groups and its
// capabilities. Weak stand-ins give the boot task's: root with every
// capability.
u32 current_fsuid();
u32 current_fsgid();
bool in_group_p(u32 gid);
bool capable(int cap);

// FIXME: the current task's RLIMIT_NOFILE soft limit until resource limits land.
unsigned long rlimit_nofile();

// Capability numbers the file code checks.
inline constexpr int CAP_CHOWN = 0;
inline constexpr int CAP_DAC_OVERRIDE = 1;
inline constexpr int CAP_DAC_READ_SEARCH = 2;
inline constexpr int CAP_FOWNER = 3;
inline constexpr int CAP_FSETID = 4;
inline constexpr int CAP_SYS_CHROOT = 18;
inline constexpr int CAP_SYS_ADMIN = 21;
inline constexpr int CAP_MKNOD = 27;

// The owner or group value that maps to no id.
inline constexpr u32 INVALID_ID = 0xffffffff;

inline bool capable_wrt_inode_uidgid(const inode *inode, int cap) {
  return capable(cap) && inode->i_uid != INVALID_ID && inode->i_gid != INVALID_ID;
}
bool inode_owner_or_capable(const inode *inode);

}  // namespace zavik
