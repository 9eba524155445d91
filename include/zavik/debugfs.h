// debugfs: a RAM file system on which kernel code publishes developer files
// (fs/debugfs/). Entries are dentries; a regular file's calls into its
// creator's operations run inside a read section of one sleepable RCU domain,
// and removal waits for a grace period of it, so a file removed while open
// fails its calls instead of reaching code or data that may be gone.
#pragma once

#include <zavik/atomic.h>
#include <zavik/fs.h>
#include <zavik/io.h>
#include <zavik/types.h>

namespace zavik {

struct dentry;
struct device;
struct seq_file;
struct vfsmount;

// Creation: the new dentry, or null on any failure. A null parent is the
// debugfs root; an error-pointer parent fails.
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data, const file_operations *fops);
// Only open is protected; the other operations use debugfs_use_file_start/finish.
dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, dentry *parent, void *data,
                                   const file_operations *fops);
dentry *debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                                 const file_operations *fops, loff_t file_size);
dentry *debugfs_create_dir(const char *name, dentry *parent);
dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target);
using debugfs_automount_t = vfsmount *(*)(dentry *d, void *data);
dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t f, void *data);

// The entry of that name with a reference the caller drops, or null.
dentry *debugfs_lookup(const char *name, dentry *parent);
// Both return after a grace period of the removal domain; null and error
// pointers are ignored; debugfs_remove leaves a non-empty directory.
void debugfs_remove(dentry *d);
void debugfs_remove_recursive(dentry *d);
dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name);

// 0, or -EIO when the entry is already removed; finish must follow in every case.
int debugfs_use_file_start(const dentry *d, int *srcu_idx);
void debugfs_use_file_finish(int srcu_idx);

bool debugfs_initialized();
int debugfs_init();

// ---- Value files ----

struct debugfs_blob {
  void *data;
  unsigned long size;
};

struct debugfs_reg32 {
  const char *name;
  unsigned long offset;
};

struct debugfs_regset32 {
  const debugfs_reg32 *regs;
  int nregs;
  void __iomem *base;
};

dentry *debugfs_create_u8(const char *name, umode_t mode, dentry *parent, u8 *value);
dentry *debugfs_create_u16(const char *name, umode_t mode, dentry *parent, u16 *value);
dentry *debugfs_create_u32(const char *name, umode_t mode, dentry *parent, u32 *value);
dentry *debugfs_create_u64(const char *name, umode_t mode, dentry *parent, u64 *value);
dentry *debugfs_create_ulong(const char *name, umode_t mode, dentry *parent, unsigned long *value);
dentry *debugfs_create_size_t(const char *name, umode_t mode, dentry *parent, size_t *value);
dentry *debugfs_create_x8(const char *name, umode_t mode, dentry *parent, u8 *value);
dentry *debugfs_create_x16(const char *name, umode_t mode, dentry *parent, u16 *value);
dentry *debugfs_create_x32(const char *name, umode_t mode, dentry *parent, u32 *value);
dentry *debugfs_create_x64(const char *name, umode_t mode, dentry *parent, u64 *value);
dentry *debugfs_create_atomic_t(const char *name, umode_t mode, dentry *parent, atomic_t *value);
dentry *debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value);
dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob *blob);
dentry *debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, u32 *array, u32 elements);
dentry *debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_regset32 *regset);
void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void __iomem *base, const char *prefix);
dentry *debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                    int (*read_fn)(seq_file *s, void *data));

ssize_t debugfs_read_file_bool(file *file, char __user *user_buf, size_t count, loff_t *ppos);
ssize_t debugfs_write_file_bool(file *file, const char __user *user_buf, size_t count, loff_t *ppos);
ssize_t debugfs_attr_read(file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write(file *file, const char __user *buf, size_t len, loff_t *ppos);

}  // namespace zavik
