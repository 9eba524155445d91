// Misc character devices: small drivers that need one node each share major
// 10. Each registration gets a device in the class "misc" and a line in
// /proc/misc; opening a node hands the file to the registered driver.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/cdev.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kmod.h>
#include <zavik/miscdevice.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Registrations, newest first.
LIST_HEAD(misc_list);
// Guards misc_list, misc_minors and the fields that registration fills in. misc_open keeps it held
// across the driver's own open method, so such a method must not call misc_register or
// misc_deregister: it would wait for itself.
DEFINE_MUTEX(misc_mtx);

// Bit i set: minor 63 - i was handed out dynamically.
constexpr unsigned DYNAMIC_MINORS = 64;
unsigned long misc_minors[BITS_TO_LONGS(DYNAMIC_MINORS)];

// Set by misc_init and handed to the device core by misc_register, so registrations have to come
// after that initcall.
class_ *misc_class;

// The mutex taken here stays held over the whole walk and is dropped in misc_seq_stop, which
// seq_file calls even when the list is empty or *pos lies past its end.
void *misc_seq_start(seq_file *, loff_t *pos) {
  mutex_lock(&misc_mtx);
  return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(seq_file *, void *) { mutex_unlock(&misc_mtx); }

int misc_seq_show(seq_file *seq, void *v) {
  const miscdevice *p = list_entry(static_cast<list_head *>(v), miscdevice, list);
  seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
  return 0;
}

const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_seq_open(inode *, file *f) { return seq_open(f, &misc_seq_ops); }

const file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

// The usable registration of minor, or NULL.
const file_operations *find_fops(int minor, miscdevice **found) {
  miscdevice *c;
  list_for_each_entry(c, &misc_list, list) {
    // The module reference is tried last, so it is taken just for the entry that is returned. If
    // the owner is on its way out, the search goes on as if the entry did not match.
    if (c->minor == minor && c->fops && try_module_get(c->fops->owner)) {
      *found = c;
      return c->fops;
    }
  }
  return nullptr;
}

// Replaces the generic operations of the file with those of the driver registered for the minor,
// then runs the driver's own open. Later calls on the file go straight to the driver.
int misc_open(inode *ino, file *f) {
  int minor = static_cast<int>(MINOR(ino->i_rdev));
  miscdevice *c = nullptr;
  mutex_lock(&misc_mtx);
  const file_operations *new_fops = find_fops(minor, &c);
  if (!new_fops) {
    // The module that serves the number may register it while loading.
    mutex_unlock(&misc_mtx);
    (void)__request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
    // The mutex had to be free during the module request, since a module that registers while
    // loading needs it. The list may have changed meanwhile, so the search starts afresh.
    mutex_lock(&misc_mtx);
    new_fops = find_fops(minor, &c);
    if (!new_fops) {
      mutex_unlock(&misc_mtx);
      return -ENODEV;
    }
  }
  // Set before the driver's open runs, so that method can find its miscdevice through the file.
  f->private_data = c;
  if (f->f_op)
    module_put(f->f_op->owner);
  // The reference from find_fops now belongs to the file; the one held on the previous operations
  // was given back just above.
  f->f_op = new_fops;
  int err = 0;
  if (f->f_op->open)
    err = f->f_op->open(ino, f);
  mutex_unlock(&misc_mtx);
  return err;
}

const file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

// The drvdata is the miscdevice that misc_register passed at device creation. The name is returned
// as a copy because the device core frees it; NULL keeps the default name.
char *misc_devnode(device *dev, umode_t *mode) {
  auto *c = static_cast<miscdevice *>(dev_get_drvdata(dev));
  if (mode && c->mode)
    *mode = c->mode;
  if (c->nodename)
    return kstrdup(c->nodename, GFP_KERNEL);
  return nullptr;
}

}  // namespace

int misc_register(miscdevice *misc) {
  bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
  INIT_LIST_HEAD(&misc->list);
  mutex_lock(&misc_mtx);

  int err = 0;
  if (is_dynamic) {
    // The lowest free bit gives the highest free number: with bits 0 and 1 taken, i is 2 and the
    // minor 61. The way back is the same sum, 64 - 61 - 1 = 2.
    unsigned i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
    if (i >= DYNAMIC_MINORS) {
      err = -EBUSY;
      goto out;
    }
    misc->minor = static_cast<int>(DYNAMIC_MINORS - i - 1);
    set_bit(i, misc_minors);
  } else {
    miscdevice *c;
    list_for_each_entry(c, &misc_list, list) {
      if (c->minor == misc->minor) {
        err = -EBUSY;
        goto out;
      }
    }
  }

  {
    u32 dev = MKDEV(MISC_MAJOR, static_cast<u32>(misc->minor));
    misc->this_device =
        device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
      // Undo the dynamic choice, so the number is free again and a retry with the same record asks
      // for a dynamic minor once more.
      if (is_dynamic) {
        clear_bit(DYNAMIC_MINORS - static_cast<unsigned>(misc->minor) - 1, misc_minors);
        misc->minor = MISC_DYNAMIC_MINOR;
      }
      err = PTR_ERR<int>(misc->this_device);
      goto out;
    }
  }
  // Reached on success alone. After a failure the record keeps the empty list head set at the top,
  // which misc_deregister refuses with a warning.
  list_add(&misc->list, &misc_list);
out:
  mutex_unlock(&misc_mtx);
  return err;
}

void misc_deregister(miscdevice *misc) {
  // A zeroed record that was never registered has no list link at all.
  if (WARN_ON(!misc->list.next || list_empty(&misc->list)))
    return;
  mutex_lock(&misc_mtx);
  // Leaves an empty list head behind, so a second deregistration stops at the check above.
  list_del_init(&misc->list);
  device_destroy(misc_class, MKDEV(MISC_MAJOR, static_cast<u32>(misc->minor)));
  // Minors outside 0 to 63 have no bit in the map.
  if (misc->minor >= 0 && misc->minor < static_cast<int>(DYNAMIC_MINORS))
    clear_bit(DYNAMIC_MINORS - static_cast<unsigned>(misc->minor) - 1, misc_minors);
  mutex_unlock(&misc_mtx);
}

namespace {

__init int misc_init() {
  // A missing /proc entry is tolerated: the result is looked at just to decide whether the failure
  // path has something to remove.
  proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
  misc_class = class_create(nullptr, "misc");
  int err = PTR_ERR<int>(misc_class);
  if (IS_ERR(misc_class))
    goto fail_remove;
  err = -EIO;
  if (register_chrdev(MISC_MAJOR, "misc", &misc_fops))
    goto fail_printk;
  misc_class->devnode = misc_devnode;
  return 0;

fail_printk:
  pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
  class_destroy(misc_class);
fail_remove:
  if (ret)
    remove_proc_entry("misc", nullptr);
  return err;
}
subsys_initcall(misc_init);

}  // namespace

}  // namespace zavik
