// Root device naming and root mounting: start-up's "root=" options, the block
// device names they use, and the mount of the real root when the initial
// file system has no init program.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Mount flags of the root: read-only and silent.
inline constexpr int ROOT_MOUNT_RDONLY = 0x1;
inline constexpr int ROOT_MOUNT_SILENT = 0x8000;
inline constexpr unsigned long ROOT_MOUNT_MOVE = 0x2000;

// The device of the root (major << 20 | minor).
extern u32 root_device_number;
extern char root_name_text[64];    // "root=", 63 characters at most
extern const char *root_name_shown;  // root_name_text without "/dev/", for messages
extern int root_mount_flags;
extern char *root_fs_list;          // "rootfstype=": comma-separated type names
extern char *root_mount_options;    // "rootflags="
extern int root_delay_secs;
extern int root_wait_flag;
extern int initrd_mount_enabled;
extern int load_ramdisk_value;

// The device number a "root=" style name stands for, or 0.
u32 name_to_dev_t(const char *name);
// Mounts the real root on /root, moves it onto / and makes it the root.
void prepare_namespace();
void mount_root();
void mount_block_root(const char *name, int flags);
int initrd_load();

// Boot option handlers.
int root_dev_setup(char *line);
int rootwait_setup(char *str);
int root_delay_setup(char *str);
int fs_names_setup(char *str);
int root_data_setup(char *str);
int readonly(char *str);
int readwrite(char *str);
int no_initrd(char *str);
int load_ramdisk(char *str);

// What root mounting needs of the block layer and the device model.
u32 blk_lookup_devt(const char *name, int partno);
const char *__bdevname(u32 dev, char *buffer);
void printk_all_partitions();
void wait_for_device_probe();
int driver_probe_done();

}  // namespace zavik
