// Mounting file systems that work on MTD devices directly.
#pragma once

namespace zavik {

struct dentry;
struct file_system_type;
struct super_block;

// Mounts by "mtd:NAME", "mtdN" or a /dev/mtdblockN node; one super block per
// MTD device and type. Returns the root dentry or an error pointer
// (-EINVAL for a name that is none of these or a node of another device).
dentry *mount_mtd(file_system_type *fs_type, int flags, const char *dev_name, void *data,
                  int (*fill_super)(super_block *, void *, int));
// Shuts the super block down and releases its MTD device.
void kill_mtd_super(super_block *sb);

}  // namespace zavik
