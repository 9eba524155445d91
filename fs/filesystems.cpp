// The registry of file-system types: one singly linked list in registration
// order, looked up by name when mounting, listed in /proc/filesystems.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>

#include <asm/page.h>

namespace zavik {

namespace {

file_system_type *file_systems;

// The link holding the type named by the first len bytes of name, or the
// final NULL link where a new type is appended.
file_system_type **find_filesystem(const char *name, size_t len) {
  file_system_type **p;
  for (p = &file_systems; *p; p = &(*p)->next) {
    if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
      break;
  }
  return p;
}

file_system_type *__get_fs_type(const char *name, size_t len) {
  file_system_type *fs = *find_filesystem(name, len);
  if (fs && !try_module_get(fs->owner))
    fs = nullptr;
  return fs;
}

const char *fs_device_field(const file_system_type *fs) {
  return (fs->fs_flags & FSF_REQUIRES_DEV) ? "" : "nodev";
}

}  // namespace

void get_filesystem(file_system_type *fs) { (void)try_module_get(fs->owner); }

void put_filesystem(file_system_type *fs) { module_put(fs->owner); }

int register_filesystem(file_system_type *fs) {
  BUG_ON(strchr(fs->name, '.'));
  if (fs->next)
    return -EBUSY;
  file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
  if (*p)
    return -EBUSY;
  *p = fs;
  return 0;
}

int unregister_filesystem(file_system_type *fs) {
  for (file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
    if (fs == *tmp) {
      *tmp = fs->next;
      fs->next = nullptr;
      // No lock-free reader may still walk through the record once it returns.
      synchronize_rcu();
      return 0;
    }
  }
  return -EINVAL;
}

int get_filesystem_list(char *buf) {
  int len = 0;
  for (file_system_type *tmp = file_systems; tmp && len < static_cast<int>(PAGE_SIZE) - 80; tmp = tmp->next)
    len += sprintf(buf + len, "%s\t%s\n", fs_device_field(tmp), tmp->name);
  return len;
}

int filesystems_proc_show(seq_file *m, void *) {
  for (file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
    seq_printf(m, "%s\t%s\n", fs_device_field(tmp), tmp->name);
  return 0;
}

namespace {

int filesystems_proc_open(inode *, file *file) { return single_open(file, filesystems_proc_show, nullptr); }

const file_operations filesystems_proc_fops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = nullptr,
    .iterate_shared = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = nullptr,
    .mmap = nullptr,
    .open = filesystems_proc_open,
    .release = single_release,
    .fsync = nullptr,
    .get_unmapped_area = nullptr,
};

__maybe_unused int __init proc_filesystems_init() {
  (void)proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
  return 0;
}
fs_initcall(proc_filesystems_init);

}  // namespace

file_system_type *get_fs_type(const char *name) {
  const char *dot = strchr(name, '.');
  size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
  file_system_type *fs = __get_fs_type(name, len);
  if (!fs && __request_module(true, "fs-%.*s", static_cast<int>(len), name) == 0) {
    fs = __get_fs_type(name, len);
    static bool warned;
    if (!fs && !warned) {
      warned = true;
      pr_warn("request_module fs-%.*s succeeded, but still no fs?\n", static_cast<int>(len), name);
    }
  }
  if (dot && fs && !(fs->fs_flags & FSF_HAS_SUBTYPE)) {
    put_filesystem(fs);
    fs = nullptr;
  }
  return fs;
}

}  // namespace zavik
