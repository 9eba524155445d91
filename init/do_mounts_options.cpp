// The root options of the command line.
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mount_root.h>
#include <zavik/string.h>

namespace zavik {

u32 root_device_number;
char root_name_text[64] __initdata;
const char *root_name_shown __initdata = root_name_text;
int root_mount_flags __initdata = ROOT_MOUNT_RDONLY | ROOT_MOUNT_SILENT;
char *root_fs_list __initdata;
char *root_mount_options __initdata;
int root_delay_secs __initdata;
int root_wait_flag __initdata;
int initrd_mount_enabled __initdata = 1;
int load_ramdisk_value __initdata;

int __init root_dev_setup(char *line) {
  strlcpy(root_name_text, line, sizeof(root_name_text));
  return 1;
}

// "rootwait", "ro" and "rw" take no value: with one they are left for others.
int __init rootwait_setup(char *str) {
  if (*str)
    return 0;
  root_wait_flag = 1;
  return 1;
}

int __init root_delay_setup(char *str) {
  root_delay_secs = simple_strtoul(str, nullptr, 0);
  return 1;
}

int __init fs_names_setup(char *str) {
  root_fs_list = str;
  return 1;
}

int __init root_data_setup(char *str) {
  root_mount_options = str;
  return 1;
}

int __init readonly(char *str) {
  if (*str)
    return 0;
  root_mount_flags |= ROOT_MOUNT_RDONLY;
  return 1;
}

int __init readwrite(char *str) {
  if (*str)
    return 0;
  root_mount_flags &= ~ROOT_MOUNT_RDONLY;
  return 1;
}

int __init no_initrd(char *) {
  initrd_mount_enabled = 0;
  return 1;
}

// Accepted for compatibility; nothing loads a RAM disk.
int __init load_ramdisk(char *str) {
  load_ramdisk_value = simple_strtol(str, nullptr, 0) & 3;
  return 1;
}

}  // namespace zavik
