// Root device naming and root mounting: the names "root=" accepts, and the
// mount of the real root when the initial file system has no init program.
#include <zavik/async.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/genhd.h>
#include <zavik/gfp.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/mount_root.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/timer.h>

namespace zavik {

namespace {

struct uuidcmp {
  const char *uuid;
  size_t len;
};

int match_dev_by_uuid(device *dev, const void *data) {
  auto *cmp = static_cast<const uuidcmp *>(data);
  hd_struct *part = dev_to_part(dev);
  return part->info && !strncasecmp(cmp->uuid, part->info->uuid, cmp->len);
}

// The partition whose UUID matches the text over its length (ignoring case),
// or the one `offset` further on the same disk.
u32 devt_from_partuuid(const char *uuid, size_t len, bool has_offset, int offset) {
  const uuidcmp cmp = {uuid, len};
  device *dev = class_find_device(&block_class, nullptr, &cmp, match_dev_by_uuid);
  if (!dev)
    return 0;
  u32 res = dev->devt;
  if (has_offset) {
    hd_struct *found = dev_to_part(dev);
    hd_struct *part = disk_get_part(part_to_disk(found), found->partno + offset);
    res = part ? part_devt(part) : 0;
    disk_put_part(part);
  }
  put_device(dev);
  return res;
}

u32 __init partuuid_to_dev_t(const char *text) {
  const char *slash = strchr(text, '/');
  size_t len = slash ? static_cast<size_t>(slash - text) : strlen(text);
  bool has_offset = false;
  int offset = 0;
  bool valid = len > 0;
  if (valid && slash) {
    // Exactly "/PARTNROFF=%d": one integer and nothing after it.
    char tail = 0;
    valid = sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &tail) == 1;
    has_offset = valid;
  }
  if (!valid) {
    pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    if (root_wait_flag)
      pr_err("Disabling rootwait; root= is invalid.\n");
    root_wait_flag = 0;
    return 0;
  }
  return devt_from_partuuid(text, len, has_offset, offset);
}

// "major:minor", "major:minor:ignored", or the 32-bit user encoding in hex.
u32 __init numeric_to_dev_t(const char *name) {
  unsigned maj = 0, min = 0, extra = 0;
  char tail = 0;
  if (sscanf(name, "%u:%u%c", &maj, &min, &tail) == 2 ||
      sscanf(name, "%u:%u:%u:%c", &maj, &min, &extra, &tail) == 3) {
    u32 dev = MKDEV(maj, min);
    if (maj != MAJOR(dev) || min != MINOR(dev))
      return 0;
    return dev;
  }
  char *end;
  unsigned long v = simple_strtoul(name, &end, 16);
  if (*name == '\0' || *end != '\0')
    return 0;
  return new_decode_dev(static_cast<u32>(v));
}

}  // namespace

// The device number a name of "root=" stands for, or 0.
u32 name_to_dev_t(const char *name) {
  if (strncmp(name, "PARTUUID=", 9) == 0)
    return partuuid_to_dev_t(name + 9);
  if (strncmp(name, "/dev/", 5) != 0)
    return numeric_to_dev_t(name);

  name += 5;
  if (strcmp(name, "nfs") == 0)
    return MKDEV(0, 255);
  if (strcmp(name, "ram") == 0)
    return MKDEV(1, 0);

  char s[32];
  if (strlen(name) > 31)
    return 0;
  strcpy(s, name);
  for (char *p = s; *p; p++) {
    if (*p == '/')
      *p = '!';
  }
  u32 res = blk_lookup_devt(s, 0);
  if (res)
    return res;

  // A trailing partition number: "sda3", or "mmcblk0p2" with its 'p'.
  char *p = s + strlen(s);
  while (p > s && p[-1] >= '0' && p[-1] <= '9')
    p--;
  if (p == s || *p == '\0' || *p == '0')
    return 0;
  int part = static_cast<int>(simple_strtoul(p, nullptr, 10));
  *p = '\0';
  res = blk_lookup_devt(s, part);
  if (res)
    return res;
  if (p < s + 2 || p[-1] != 'p' || p[-2] < '0' || p[-2] > '9')
    return 0;
  p[-1] = '\0';
  return blk_lookup_devt(s, part);
}

namespace {

// The mount now at /root becomes the current directory and names the root.
int __init do_mount_root(const char *name, const char *fs, int flags, const void *data) {
  long err = sys_mount(const_cast<char *>(name), const_cast<char *>("/root"), const_cast<char *>(fs),
                       static_cast<unsigned long>(flags), const_cast<void *>(data));
  if (err)
    return static_cast<int>(err);
  (void)sys_chdir("/root");
  path pwd;
  get_fs_pwd(current->fs, &pwd);
  super_block *sb = pwd.dentry->d_sb;
  root_device_number = sb->s_dev;
  pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", sb->s_type->name,
          (sb->s_flags & ROOT_MOUNT_RDONLY) ? " readonly" : "", MAJOR(root_device_number),
          MINOR(root_device_number));
  path_put(&pwd);
  return 0;
}

// The candidate types, each terminated, the list ending with an empty name:
// those of "rootfstype=", else every registered type that needs a device.
void __init get_fs_names(char *page) {
  char *s = page;
  if (root_fs_list) {
    strlcpy(page, root_fs_list, PAGE_SIZE - 1);
    for (; *s; s++) {
      if (*s == ',')
        *s = '\0';
    }
    s++;
  } else {
    int len = get_filesystem_list(page);
    page[len] = '\0';
    char *p = page;
    for (;;) {
      char *line = p;
      char *nl = strchr(p, '\n');
      if (!nl)
        break;
      *nl = '\0';
      p = nl + 1;
      if (*line != '\t')
        continue;
      line++;
      size_t n = strlen(line);
      memmove(s, line, n + 1);
      s += n + 1;
    }
  }
  *s = '\0';
}

[[noreturn]] void __init root_mount_failed(char *fs_names, bool list_tried) {
  char b[32];
  const char *dev = __bdevname(root_device_number, b);
  if (list_tried) {
    printk(KERN_ERR "List of all partitions:\n");
    printk_all_partitions();
    printk(KERN_ERR "No filesystem could mount root, tried: ");
    for (char *p = fs_names; *p; p += strlen(p) + 1)
      printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
  }
  panic("VFS: Unable to mount root fs on %s", dev);
}

}  // namespace

void __init mount_block_root(const char *name, int flags) {
  char *fs_names = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  if (!fs_names)
    panic("VFS: Unable to mount root fs on %s", name);
  get_fs_names(fs_names);
  for (;;) {
    for (char *p = fs_names; *p; p += strlen(p) + 1) {
      int err = do_mount_root(name, p, flags, root_mount_options);
      if (err == 0) {
        free_page(reinterpret_cast<unsigned long>(fs_names));
        return;
      }
      // A device that cannot be written (EROFS) is tried again read-only,
      // as one that refuses writers (EACCES) is.
      if (err == -EACCES || err == -EINVAL || err == -EROFS)
        continue;
      char b[32];
      printk(KERN_ERR "VFS: Cannot open root device \"%s\" or %s: error %d\n", root_name_shown,
             __bdevname(root_device_number, b), err);
      printk(KERN_ERR "Please append a correct \"root=\" boot option; here are the available partitions:\n");
      printk_all_partitions();
      panic("VFS: Unable to mount root fs on %s", b);
    }
    if (flags & ROOT_MOUNT_RDONLY)
      root_mount_failed(fs_names, true);
    flags |= ROOT_MOUNT_RDONLY;
  }
}

void __init mount_root() {
  // A flash volume root first: tried silently, read-only on -EACCES.
  int err = do_mount_root("ubi0:rootfs", "ubifs", ROOT_MOUNT_SILENT, root_mount_options);
  if (err == -EACCES)
    err = do_mount_root("ubi0:rootfs", "ubifs", ROOT_MOUNT_SILENT | ROOT_MOUNT_RDONLY, root_mount_options);
  if (err == 0)
    return;

  (void)sys_unlink("/dev/root");
  long ret = sys_mknod("/dev/root", 0x6180, new_encode_dev(root_device_number));
  if (ret < 0)
    printk(KERN_EMERG "Failed to create /dev/root: %ld\n", ret);
  mount_block_root("/dev/root", root_mount_flags);
}

// No RAM-disk loader: only the device node of the RAM disk is kept fresh.
int __init initrd_load() {
  if (initrd_mount_enabled) {
    (void)sys_unlink("/dev/ram");
    (void)sys_mknod("/dev/ram", 0x6180, new_encode_dev(MKDEV(1, 0)));
  }
  (void)sys_unlink("/initrd.image");
  return 0;
}

void __init prepare_namespace() {
  if (root_delay_secs > 0) {
    pr_info("Waiting %d sec before mounting root device...\n", root_delay_secs);
    msleep(static_cast<unsigned>(root_delay_secs) * 1000);
  }
  wait_for_device_probe();

  if (root_name_text[0]) {
    root_name_shown = root_name_text;
    if (strncmp(root_name_text, "mtd", 3) == 0 || strncmp(root_name_text, "ubi", 3) == 0) {
      mount_block_root(root_name_text, root_mount_flags);
      goto out;
    }
    root_device_number = name_to_dev_t(root_name_text);
    if (strncmp(root_name_shown, "/dev/", 5) == 0)
      root_name_shown += 5;
  }

  if (initrd_load())
    goto out;

  if (root_device_number == 0 && root_wait_flag) {
    pr_info("Waiting for root device %s...\n", root_name_text);
    while (driver_probe_done() != 0 || (root_device_number = name_to_dev_t(root_name_text)) == 0)
      msleep(5);
    async_synchronize_full();
  }

  mount_root();
out:
  (void)sys_mount(const_cast<char *>("."), const_cast<char *>("/"), nullptr, ROOT_MOUNT_MOVE, nullptr);
  (void)sys_chroot(".");
}

}  // namespace zavik
