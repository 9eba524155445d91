// The architecture's debugfs files: the directory "mips", the unaligned-access
// counters and action, and the segmentation-control table.
#include <asm/cpu-features.h>
#include <asm/proc.h>
#include <zavik/debugfs.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/seq_file.h>

namespace zavik {

extern u32 unaligned_instructions;
extern u32 unaligned_action;

dentry *mips_debugfs_dir;

namespace {

// The directory the other files of this processor go in.
int __init debugfs_mips() {
  mips_debugfs_dir = debugfs_create_dir("mips", nullptr);
  return mips_debugfs_dir ? 0 : -ENOMEM;
}

int __init debugfs_unaligned() {
  if (!mips_debugfs_dir)
    return -ENODEV;
  if (!debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir, &unaligned_instructions))
    return -ENOMEM;
  if (!debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action))
    return -ENOMEM;
  return 0;
}

int segments_open(inode *node, file *filp) { return single_open(filp, show_segments, node->i_private); }

const file_operations segments_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = segments_open, .release = single_release};

int __init segments_info() {
  if (!cpu_has_segments())
    return 0;
  if (!mips_debugfs_dir)
    return -ENODEV;
  if (!debugfs_create_file("segments", 0444, mips_debugfs_dir, nullptr, &segments_fops))
    return -ENOMEM;
  return 0;
}

}  // namespace

// Arch level, the directory before the files that go in it.
__define_initcall_ordered(debugfs_mips, 3, "300");
__define_initcall_ordered(debugfs_unaligned, 3, "301");
device_initcall(segments_info);

}  // namespace zavik
