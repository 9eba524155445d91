// Kobjects and ksets: reference counting and the clean-up on the last put,
// naming, adding under a parent or kset, deleting, renaming, moving, path
// building, the dynamic kobject and kset types, and the namespace registry.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// ---- Namespace registry ------------------------------------------------------

namespace {

DEFINE_SPINLOCK(kobj_ns_type_lock);
// Indexed by type. Only kobj_ns_type_register fills a slot, and nothing here empties one.
const kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

bool kobj_ns_type_is_valid(kobj_ns_type type) { return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES; }

}  // namespace

// The table keeps the pointer, so ops must stay valid from then on. A second registration of a
// type gets -EBUSY, even with the same ops.
int kobj_ns_type_register(const kobj_ns_type_operations *ops) {
  kobj_ns_type type = ops->type;
  if (!kobj_ns_type_is_valid(type))
    return -EINVAL;
  spin_lock(&kobj_ns_type_lock);
  int error = 0;
  // Test and store share one lock hold; otherwise two callers could both find the slot empty.
  if (kobj_ns_ops_tbl[type])
    error = -EBUSY;
  else
    kobj_ns_ops_tbl[type] = ops;
  spin_unlock(&kobj_ns_type_lock);
  return error;
}

bool kobj_ns_type_registered(kobj_ns_type type) {
  return kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] != nullptr;
}

// Asks the parent's type which kind of namespace its children are tagged with. Null means that
// they are not tagged.
const kobj_ns_type_operations *kobj_child_ns_ops(kobject *parent) {
  if (parent && parent->ktype && parent->ktype->child_ns_type)
    return parent->ktype->child_ns_type(parent);
  return nullptr;
}

const kobj_ns_type_operations *kobj_ns_ops(kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

bool kobj_ns_current_may_mount(kobj_ns_type type) {
  // current_may_mount and grab_current_ns are called without a null test, so registered ops must
  // supply both; netlink_ns, initial_ns and drop_ns are optional. A type without ops has nothing
  // to refuse the mount, so the answer is true.
  if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
    return kobj_ns_ops_tbl[type]->current_may_mount();
  return true;
}

void *kobj_ns_grab_current(kobj_ns_type type) {
  if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
    return kobj_ns_ops_tbl[type]->grab_current_ns();
  return nullptr;
}

const void *kobj_ns_netlink(kobj_ns_type type, sock *sk) {
  if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->netlink_ns)
    return kobj_ns_ops_tbl[type]->netlink_ns(sk);
  return nullptr;
}

const void *kobj_ns_initial(kobj_ns_type type) {
  if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->initial_ns)
    return kobj_ns_ops_tbl[type]->initial_ns();
  return nullptr;
}

void kobj_ns_drop(kobj_ns_type type, void *ns) {
  if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
    kobj_ns_ops_tbl[type]->drop_ns(ns);
}

const void *kobject_namespace(kobject *kobj) {
  const kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
  if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
    return nullptr;
  // The parent's type decides whether there is a tag, but the object's own type supplies it. A
  // type used below such a parent must therefore define namespace_.
  return kobj->ktype->namespace_(kobj);
}

// ---- Adding and deleting -----------------------------------------------------

namespace {

void kobj_kset_join(kobject *kobj) {
  if (!kobj->kset)
    return;
  // Membership holds a reference to the kset, so the kset outlives the objects in its list.
  kset_get(kobj->kset);
  spin_lock(&kobj->kset->list_lock);
  list_add_tail(&kobj->entry, &kobj->kset->list);
  spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(kobject *kobj) {
  if (!kobj->kset)
    return;
  spin_lock(&kobj->kset->list_lock);
  list_del_init(&kobj->entry);
  spin_unlock(&kobj->kset->list_lock);
  // The reference is dropped after unlocking, because the last put can free the kset together with
  // its lock.
  kset_put(kobj->kset);
}

// The count starts at 1, owned by the caller. Name, parent, kset and ktype are not touched, which
// lets kset_create_and_add set them before kset_register comes through here.
void kobject_init_internal(kobject *kobj) {
  kref_init(&kobj->kref);
  INIT_LIST_HEAD(&kobj->entry);
  kobj->state_in_sysfs = 0;
  kobj->state_add_uevent_sent = 0;
  kobj->state_remove_uevent_sent = 0;
  kobj->state_initialized = 1;
}

int populate_dir(kobject *kobj) {
  const kobj_type *t = kobj->ktype;
  if (!t || !t->default_attrs)
    return 0;
  // The array ends with a null pointer. On an error the files already created are left to
  // create_dir, which removes the whole directory.
  for (int i = 0; t->default_attrs[i]; i++) {
    int error = sysfs_create_file_ns(kobj, t->default_attrs[i], nullptr);
    if (error)
      return error;
  }
  return 0;
}

int create_dir(kobject *kobj) {
  const kobj_ns_type_operations *ops;
  // The namespace lookup goes through kobj->parent, so the parent must be settled before this
  // call.
  int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
  if (error)
    return error;
  error = populate_dir(kobj);
  if (error) {
    sysfs_remove_dir(kobj);
    return error;
  }
  // An ancestor's directory may be removed first; the extra reference keeps
  // this one until kobject_del.
  kernfs_get(kobj->sd);
  ops = kobj_child_ns_ops(kobj);
  if (ops) {
    // The children's directories will be tagged by this type, so a type that is out of range or
    // unregistered stops the kernel here.
    BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
    BUG_ON(ops->type >= KOBJ_NS_TYPES);
    BUG_ON(!kobj_ns_type_registered(ops->type));
    sysfs_enable_ns(kobj->sd);
  }
  return 0;
}

int kobject_add_internal(kobject *kobj) {
  if (!kobj)
    return -ENOENT;
  if (!kobj->name || !kobj->name[0]) {
    WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
    return -EINVAL;
  }
  // The reference taken here belongs to kobj while it is added; kobject_del drops it.
  kobject *parent = kobject_get(kobj->parent);
  if (kobj->kset) {
    // An explicit parent wins. Only without one does the object go below its kset's own kobject.
    if (!parent)
      parent = kobject_get(&kobj->kset->kobj);
    kobj_kset_join(kobj);
    kobj->parent = parent;
  }
  int error = create_dir(kobj);
  if (error) {
    kobj_kset_leave(kobj);
    kobject_put(parent);
    kobj->parent = nullptr;
    if (error == -EEXIST)
      pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
             "directory.\n",
             "kobject_add_internal", kobject_name(kobj));
    else
      pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), error,
             parent ? kobject_name(parent) : "'none'");
    return error;
  }
  // Tells kobject_cleanup that there is something to undo if the owner never calls kobject_del.
  kobj->state_in_sysfs = 1;
  return 0;
}

int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs) {
  int retval = kobject_set_name_vargs(kobj, fmt, vargs);
  if (retval) {
    pr_err("kobject: can not set name properly!\n");
    return retval;
  }
  // The pointer is stored without a reference, which kobject_add_internal takes. If the add fails,
  // the name stays with kobj until its last kobject_put.
  kobj->parent = parent;
  return kobject_add_internal(kobj);
}

void kobject_cleanup(kobject *kobj) {
  // Type and name are read up front, because release normally frees the memory that kobj lies in.
  const kobj_type *t = kobj->ktype;
  const char *name = kobj->name;
  // An object that was announced but never reported as removed gets its remove event now, before
  // kobject_del takes away its directory and parent.
  if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
    kobject_uevent(kobj, KOBJ_REMOVE);
  if (kobj->state_in_sysfs)
    kobject_del(kobj);
  if (t && t->release)
    t->release(kobj);
  // The name is freed last, so that release can still use it.
  kfree_const(name);
}

void kobject_release(struct kref *kref) { kobject_cleanup(container_of(kref, kobject, kref)); }

}  // namespace

void kobject_init(kobject *kobj, const kobj_type *ktype) {
  const char *err_str;
  if (!kobj) {
    err_str = "invalid kobject pointer!";
    goto error;
  }
  if (!ktype) {
    err_str = "must have a ktype to be initialized properly!\n";
    goto error;
  }
  // The flag is read before anything is written, so the object's memory must have been zeroed;
  // leftover data could pass for an initialized object.
  if (kobj->state_initialized) {
    pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
    dump_stack();
  }
  kobject_init_internal(kobj);
  kobj->ktype = ktype;
  return;
error:
  pr_err("kobject (%p): %s\n", kobj, err_str);
  dump_stack();
}

int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs) {
  // A null format keeps the name that was set earlier.
  if (kobj->name && !fmt)
    return 0;
  const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
  if (!s)
    return -ENOMEM;
  // A '/' would make a path of the name: it becomes '!' in a private copy.
  if (strchr(s, '/')) {
    char *t = kstrdup(s, GFP_KERNEL);
    kfree_const(s);
    if (!t)
      return -ENOMEM;
    for (char *p = t; (p = strchr(p, '/')); p++)
      *p = '!';
    s = t;
  }
  // The old name goes only when the new one is complete, so a failed allocation leaves the object
  // named as before.
  kfree_const(kobj->name);
  kobj->name = s;
  return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  int retval = kobject_set_name_vargs(kobj, fmt, vargs);
  va_end(vargs);
  return retval;
}

// After a failure the caller still owns its reference and gives it up with kobject_put, which also
// frees a name already set.
int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...) {
  if (!kobj)
    return -EINVAL;
  if (!kobj->state_initialized) {
    pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
           kobject_name(kobj), kobj);
    dump_stack();
    return -EINVAL;
  }
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...) {
  kobject_init(kobj, ktype);
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

// Undoes kobject_add_internal but keeps kobj's own reference, so the object itself lives on until
// its last kobject_put.
void kobject_del(kobject *kobj) {
  if (!kobj)
    return;
  // The node is remembered before the directory is removed, so that the reference taken in
  // create_dir can be dropped afterwards.
  kernfs_node *sd = kobj->sd;
  sysfs_remove_dir(kobj);
  kernfs_put(sd);
  kobj->state_in_sysfs = 0;
  kobj_kset_leave(kobj);
  kobject_put(kobj->parent);
  kobj->parent = nullptr;
}

// The caller must already hold a reference or otherwise know that the object is alive. Null passes
// through, so a parent that may be absent needs no test.
kobject *kobject_get(kobject *kobj) {
  if (kobj) {
    if (!kobj->state_initialized)
      WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n", kobject_name(kobj),
           kobj);
    kref_get(&kobj->kref);
  }
  return kobj;
}

// For lookups that can meet an object whose count has already reached zero; such an object yields
// null and is not revived.
kobject *kobject_get_unless_zero(kobject *kobj) {
  if (!kobj || !kref_get_unless_zero(&kobj->kref))
    return nullptr;
  return kobj;
}

// The last put runs kobject_cleanup at once, so the caller must not touch kobj afterwards.
void kobject_put(kobject *kobj) {
  if (!kobj)
    return;
  if (!kobj->state_initialized)
    WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n", kobject_name(kobj),
         kobj);
  kref_put(&kobj->kref, kobject_release);
}

// ---- Dynamic kobjects --------------------------------------------------------

namespace {

// Frees the object only; kobject_cleanup has kept the name's pointer and frees that itself.
void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }

ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf) {
  // The attribute must be embedded in a kobj_attribute. This holds for every file of an object
  // whose type uses kobj_sysfs_ops. Without a show function, reading gives -EIO.
  kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
  return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
  return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

}  // namespace

const sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};

namespace {

const kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

}  // namespace

kobject *kobject_create() {
  // Zeroed memory matters: kobject_init tests state_initialized, and kobject_set_name_vargs frees
  // the previous name.
  auto *kobj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
  if (!kobj)
    return nullptr;
  kobject_init(kobj, &dynamic_kobj_ktype);
  return kobj;
}

kobject *kobject_create_and_add(const char *name, kobject *parent) {
  kobject *kobj = kobject_create();
  if (!kobj)
    return nullptr;
  // The "%s" keeps a '%' in name from being read as a format.
  int retval = kobject_add(kobj, parent, "%s", name);
  if (retval) {
    pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
    // Dropping the reference, rather than calling kfree, also frees the name that kobject_add may
    // have set.
    kobject_put(kobj);
    return nullptr;
  }
  return kobj;
}

// ---- Paths, renaming and moving ---------------------------------------------

char *kobject_get_path(kobject *kobj, gfp_t gfp) {
  // One byte for the terminator, then each name plus its '/'. For "a" below "b" that is 1 + 2 + 2
  // = 5 bytes for "/b/a".
  size_t length = 1;
  for (kobject *parent = kobj; parent; parent = parent->parent) {
    // An unnamed object in the chain gives null just as a failed allocation does, and both callers
    // here report -ENOMEM for either.
    if (!kobject_name(parent))
      return nullptr;
    length += strlen(kobject_name(parent)) + 1;
  }
  auto *path = static_cast<char *>(kzalloc(length, gfp));
  if (!path)
    return nullptr;
  // Filled from the end: kobj's name last, each ancestor's before it.
  --length;
  // In the example length starts at 4: "a" goes to 3 and its '/' to 2, then "b" to 1 and its '/'
  // to 0. Names and parents must not change between the two walks, or the sizes no longer match.
  // The terminator comes from kzalloc.
  for (kobject *parent = kobj; parent; parent = parent->parent) {
    size_t cur = strlen(kobject_name(parent));
    length -= cur;
    memcpy(path + length, kobject_name(parent), cur);
    path[--length] = '/';
  }
  return path;
}

int kobject_rename(kobject *kobj, const char *new_name) {
  int error = 0;
  char *devpath = nullptr;
  char *devpath_string = nullptr;
  const char *dup_name = nullptr;
  const char *name;
  char *envp[2];

  kobj = kobject_get(kobj);
  if (!kobj)
    return -EINVAL;
  // An object without a parent cannot be renamed.
  if (!kobj->parent) {
    kobject_put(kobj);
    return -EINVAL;
  }
  // The old path goes into the event, so it is built while the old name is still in place.
  devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) {
    error = -ENOMEM;
    goto out;
  }
  devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
  if (!devpath_string) {
    error = -ENOMEM;
    goto out;
  }
  // The copy is made before the directory is renamed, so nothing can fail between that rename and
  // the change of kobj->name. Until then dup_name owns the copy, and an error frees it at out.
  name = dup_name = kstrdup_const(new_name, GFP_KERNEL);
  if (!name) {
    error = -ENOMEM;
    goto out;
  }
  error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
  if (error)
    goto out;
  // The old name is freed below; the new one is the object's now.
  dup_name = kobj->name;
  kobj->name = name;
  envp[0] = devpath_string;
  envp[1] = nullptr;
  (void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
  kfree_const(dup_name);
  kfree(devpath_string);
  kfree(devpath);
  kobject_put(kobj);
  return error;
}

int kobject_move(kobject *kobj, kobject *new_parent) {
  int error;
  kobject *old_parent;
  char *devpath = nullptr;
  char *devpath_string = nullptr;
  char *envp[2];

  kobj = kobject_get(kobj);
  if (!kobj)
    return -EINVAL;
  new_parent = kobject_get(new_parent);
  // Without a new parent the object goes below its kset's kobject; if it has no kset either,
  // new_parent stays null.
  if (!new_parent && kobj->kset)
    new_parent = kobject_get(&kobj->kset->kobj);
  devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) {
    error = -ENOMEM;
    goto out;
  }
  devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
  if (!devpath_string) {
    error = -ENOMEM;
    goto out;
  }
  error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
  if (error)
    goto out;
  // kobj takes over the reference to its new parent, and the old parent's reference moves into
  // new_parent. The put at out thus drops the old parent after a move and the unused new one after
  // an error.
  old_parent = kobj->parent;
  kobj->parent = new_parent;
  new_parent = old_parent;  // dropped below
  envp[0] = devpath_string;
  envp[1] = nullptr;
  (void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
  kobject_put(new_parent);
  kobject_put(kobj);
  kfree(devpath_string);
  kfree(devpath);
  return error;
}

// ---- Sets --------------------------------------------------------------------

void kset_init(kset *k) {
  kobject_init_internal(&k->kobj);
  INIT_LIST_HEAD(&k->list);
  spin_lock_init(&k->list_lock);
}

// Name and type must be set beforehand, since kset_init supplies neither. After a failure k still
// belongs to the caller.
int kset_register(kset *k) {
  if (!k)
    return -EINVAL;
  kset_init(k);
  int err = kobject_add_internal(&k->kobj);
  if (err)
    return err;
  kobject_uevent(&k->kobj, KOBJ_ADD);
  return 0;
}

void kset_unregister(kset *k) {
  if (!k)
    return;
  // Deleting first takes the set out of sysfs even if others still hold it. The put then drops the
  // initial reference, and the memory goes with the last one, including those held by members.
  kobject_del(&k->kobj);
  kobject_put(&k->kobj);
}

// A match comes back with a reference that the caller must put.
kobject *kset_find_obj(kset *k, const char *name) {
  kobject *ret = nullptr;
  spin_lock(&k->list_lock);
  list_head *pos;
  list_for_each(pos, &k->list) {
    kobject *kobj = list_entry(pos, kobject, entry);
    if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name)) {
      // An object whose last reference is gone stays listed until its clean-up calls
      // kobj_kset_leave. Such a match counts as not found.
      ret = kobject_get_unless_zero(kobj);
      break;
    }
  }
  spin_unlock(&k->list_lock);
  return ret;
}

namespace {

// The kobject is embedded in the kset, so the last put on it frees the whole set.
void kset_release(kobject *kobj) { kfree(container_of(kobj, kset, kobj)); }

const kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

}  // namespace

kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj) {
  auto *k = static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
  if (!k)
    return nullptr;
  // Nothing but the set itself has been allocated when naming fails, so kfree is enough.
  if (kobject_set_name(&k->kobj, "%s", name)) {
    kfree(k);
    return nullptr;
  }
  k->uevent_ops = uevent_ops;
  k->kobj.parent = parent_kobj;
  k->kobj.ktype = &kset_ktype;
  k->kobj.kset = nullptr;
  if (kset_register(k)) {
    // The set is freed directly here, without a kobject_put, so kobject_cleanup does not run and
    // the name has to be freed by hand, before the memory that holds its pointer.
    kfree_const(k->kobj.name);
    kfree(k);
    return nullptr;
  }
  return k;
}

}  // namespace zavik
