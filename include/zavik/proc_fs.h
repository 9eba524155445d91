// The /proc registry: the named entries (files, directories, links) that
// subsystems publish under /proc, and their inode numbers.
#pragma once

#include <zavik/fs.h>
#include <zavik/types.h>

namespace zavik {

struct proc_dir_entry;
struct seq_file;

// Creation: name may hold "/" separators (every component but the last an
// existing directory); a NULL parent is the root. NULL on any failure.
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *proc_fops, void *data);
proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
                            const file_operations *proc_fops);
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
// A permanently empty directory (only a mount point) at a path under the root.
proc_dir_entry *proc_create_mount_point(const char *name);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest);

void proc_set_size(proc_dir_entry *de, loff_t size);
void proc_set_user(proc_dir_entry *de, u32 uid, u32 gid);
// The owner's data of the entry behind a /proc inode, and of its parent.
void *PDE_DATA(const inode *inode);
void *proc_get_parent_data(const inode *inode);

// Removal waits for calls in progress and runs the open files' release; it
// may sleep. remove_proc_subtree gives 0 or -ENOENT.
void remove_proc_entry(const char *name, proc_dir_entry *parent);
int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *de);

// Inode numbers from 0xF0000000 for pseudo objects: 0, -ENOMEM, -ENOSPC.
[[nodiscard]] int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

// Start-up: the top of /proc and /proc/sys.
void proc_root_init();

}  // namespace zavik
