// Shared inside fs/: values the boot options set.
#pragma once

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
