// /sys/module: the set of module objects, the parameter files of built-in
// parameters (under the part of their name before the first '.', "kernel"
// without one) and of loaded modules, and the attribute dispatch of a
// module's directory.
#include <zavik/completion.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kobject.h>
#include <zavik/module.h>
#include <zavik/moduleparam.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

namespace zavik {

// Turns kernel_param records into files in sysfs. At boot, built-in parameters with a nonzero mode
// are added one at a time to the directory named by their prefix; a loaded module's group is built
// completely and registered once. A read or write enters through module_sysfs_ops, steps from the
// attribute to the enclosing param_attribute, and ends in the parameter type's get or set under
// the parameter lock. The files of one directory hang off mk->mp, a block that is reallocated for
// every file added.
kset *module_kset;

// Embeds the module_attribute so that container_of can get from the attribute sysfs hands back to
// the parameter behind it.
struct param_attribute {
  module_attribute mattr;
  const kernel_param *param;
};

// Header and num entries share one allocation. The pointers in grp.attrs point into attrs[], so a
// moved block needs them rebuilt.
struct module_param_attrs {
  unsigned int num;
  attribute_group grp;
  param_attribute attrs[];
};

namespace {

ssize_t param_attr_show(module_attribute *mattr, module_kobject *mk, char *buf) {
  auto *attribute = container_of(mattr, param_attribute, mattr);
  if (!attribute->param->ops->get)
    return -EPERM;
  kernel_param_lock(mk->mod);
  int count = attribute->param->ops->get(buf, attribute->param);
  kernel_param_unlock(mk->mod);
  return count;
}

ssize_t param_attr_store(module_attribute *mattr, module_kobject *mk, const char *buf, size_t len) {
  auto *attribute = container_of(mattr, param_attribute, mattr);
  if (!attribute->param->ops->set)
    return -EPERM;
  kernel_param_lock(mk->mod);
  // The taint is set before the value is tried, so it stays even when set rejects the input.
  if (attribute->param->flags & KERNEL_PARAM_FL_UNSAFE) {
    pr_warn("Setting dangerous option %s - tainting kernel\n", attribute->param->name);
    add_taint(TAINT_USER, LOCKDEP_STILL_OK);
  }
  int err = attribute->param->ops->set(buf, attribute->param);
  kernel_param_unlock(mk->mod);
  // sysfs expects the number of bytes consumed, so a zero from set becomes the full length.
  return err ? err : static_cast<ssize_t>(len);
}

// Rebuilds mk's parameter group with one more file, named name.
int add_sysfs_param(module_kobject *mk, const kernel_param *kp, const char *name) {
  module_param_attrs *old = mk->mp;
  unsigned int num = old ? old->num : 0;
  size_t size = sizeof(module_param_attrs) + (num + 1) * sizeof(param_attribute);
  auto *mp = static_cast<module_param_attrs *>(kzalloc(size, GFP_KERNEL));
  if (!mp)
    return -ENOMEM;
  // Room for the old entries, the new one and the null pointer that ends the list, which kcalloc
  // supplies. With two old entries, four slots are allocated and three filled.
  auto **attrs = static_cast<attribute **>(kcalloc(num + 2, sizeof(attribute *), GFP_KERNEL));
  if (!attrs) {
    kfree(mp);
    return -ENOMEM;
  }
  if (old)
    memcpy(mp->attrs, old->attrs, num * sizeof(param_attribute));
  param_attribute *pa = &mp->attrs[num];
  pa->param = kp;
  pa->mattr.show = param_attr_show;
  // Without a write bit there is no store function, and module_attr_store then answers -EIO.
  pa->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
  pa->mattr.attr.name = name;
  pa->mattr.attr.mode = kp->perm;
  mp->num = num + 1;
  // Every pointer is set, not just the new one, because the copied entries now live in the new
  // block.
  for (unsigned int i = 0; i < mp->num; i++)
    attrs[i] = &mp->attrs[i].mattr.attr;
  mp->grp.name = "parameters";
  mp->grp.attrs = attrs;
  // The old block goes only after the new one is complete; a failed allocation above leaves mk->mp
  // as it was.
  if (old) {
    kfree(old->grp.attrs);
    kfree(old);
  }
  mk->mp = mp;
  return 0;
}

void free_module_param_attrs(module_kobject *mk) {
  if (mk->mp)
    kfree(mk->mp->grp.attrs);
  kfree(mk->mp);
  // Cleared so that a later removal finds no group and a repeated call frees nothing.
  mk->mp = nullptr;
}

ssize_t module_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *attribute = container_of(attr, module_attribute, attr);
  auto *mk = container_of(kobj, module_kobject, kobj);
  if (!attribute->show)
    return -EIO;
  return attribute->show(attribute, mk, buf);
}

ssize_t module_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  auto *attribute = container_of(attr, module_attribute, attr);
  auto *mk = container_of(kobj, module_kobject, kobj);
  if (!attribute->store)
    return -EIO;
  return attribute->store(attribute, mk, buf, len);
}

const sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

int uevent_filter(kset *, kobject *kobj);

const kset_uevent_ops module_uevent_ops = {.filter = uevent_filter, .name = nullptr, .uevent = nullptr};

// Runs when the last reference is dropped. It wakes a waiter if one is registered; the record
// itself is not freed here.
void module_kobj_release(kobject *kobj) {
  auto *mk = container_of(kobj, module_kobject, kobj);
  if (mk->kobj_completion)
    complete(mk->kobj_completion);
}

}  // namespace

extern const kobj_type module_ktype;
const kobj_type module_ktype = {.release = module_kobj_release, .sysfs_ops = &module_sysfs_ops};

namespace {

int uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &module_ktype; }

// The "uevent" file of built-in parameter directories.
ssize_t builtin_store_uevent(module_attribute *, module_kobject *mk, const char *buffer, size_t count) {
  int rc = kobject_synth_uevent(&mk->kobj, buffer, count);
  return rc ? rc : static_cast<ssize_t>(count);
}
module_attribute builtin_uevent_attr = {.attr = {"uevent", 0200}, .show = nullptr, .store = builtin_store_uevent};

// Finds or makes the directory object for name. Either way the caller gets a reference of its own
// to drop: the lookup takes one, and a new object gets an extra one beside the reference that
// keeps it alive.
module_kobject *locate_module_kobject(const char *name) {
  kobject *kobj = kset_find_obj(module_kset, name);
  if (kobj)
    return container_of(kobj, module_kobject, kobj);
  auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
  BUG_ON(!mk);
  mk->mod = nullptr;  // built-in parameters: the global lock
  mk->kobj.kset = module_kset;
  int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
  if (!err)
    err = sysfs_create_file(&mk->kobj, &builtin_uevent_attr.attr);
  if (err) {
    kobject_put(&mk->kobj);
    pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
    return nullptr;
  }
  kobject_get(&mk->kobj);
  return mk;
}

void kernel_add_sysfs_param(const char *name, const kernel_param *kparam, size_t name_skip) {
  module_kobject *mk = locate_module_kobject(name);
  if (!mk)
    return;
  // sysfs still uses the old group, which add_sysfs_param is about to free, so it is taken down
  // first and created again with one more file.
  if (mk->mp)
    sysfs_remove_group(&mk->kobj, &mk->mp->grp);
  int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
  BUG_ON(err);
  err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
  BUG_ON(err);
  kobject_uevent(&mk->kobj, KOBJ_ADD);
  kobject_put(&mk->kobj);
}

__init int param_sysfs_init() {
  module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
  if (!module_kset) {
    pr_warn("%s (%d): error creating kset\n", __FILE__, __LINE__);
    return -ENOMEM;
  }
  char modname[MODULE_NAME_LEN];
  for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
    // Mode zero means no file; "nomodule" can therefore be set only from the command line.
    if (!kp->perm)
      continue;
    const char *dot = strchr(kp->name, '.');
    size_t name_len;
    if (!dot) {
      strcpy(modname, "kernel");
      name_len = 0;
    } else {
      // Counts the dot. For "printk.time" this is 7: strscpy with size 7 stores "printk" and its
      // NUL, and skipping 7 characters leaves the file name "time".
      name_len = static_cast<size_t>(dot - kp->name) + 1;
      (void)strscpy(modname, kp->name, name_len < sizeof modname ? name_len : sizeof modname);
    }
    kernel_add_sysfs_param(modname, kp, name_len);
  }
  return 0;
}
subsys_initcall(param_sysfs_init);

}  // namespace

int module_param_sysfs_setup(module *mod, const kernel_param *kparam, unsigned int num_params) {
  bool params = false;
  for (unsigned int i = 0; i < num_params; i++) {
    if (!kparam[i].perm)
      continue;
    int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
    if (err) {
      // Drops the entries already gathered; nothing has been registered with sysfs yet.
      free_module_param_attrs(&mod->mkobj);
      return err;
    }
    params = true;
  }
  // With no visible parameter mp was never allocated, so there is no group to create.
  if (!params)
    return 0;
  int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
  if (err)
    free_module_param_attrs(&mod->mkobj);
  return err;
}

void module_param_sysfs_remove(module *mod) {
  if (mod->mkobj.mp) {
    // The files must go before the memory that describes them.
    sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
    free_module_param_attrs(&mod->mkobj);
  }
}

}  // namespace zavik
