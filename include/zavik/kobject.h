// Kobjects: the named, reference-counted nodes every device-model object is
// built from (a parent, an optional kset, a sysfs directory and a release
// routine run on the last put), ksets of kobjects, and the registry of
// namespace types that tags sysfs directories.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/kref.h>
#include <zavik/list.h>
#include <zavik/spinlock.h>
#include <zavik/sysfs.h>
#include <zavik/types.h>

#include <stdarg.h>

namespace zavik {

struct kset;
struct kset_uevent_ops;
struct kobj_ns_type_operations;

struct kobject {
  const char *name;  // owned; may point into read-only data (kfree_const)
  list_head entry;   // link in the kset's member list
  kobject *parent;   // a counted reference while added
  struct kset *kset;
  const struct kobj_type *ktype;
  kernfs_node *sd;  // the sysfs directory, set by sysfs
  struct kref kref;
  unsigned int state_initialized : 1;
  unsigned int state_in_sysfs : 1;
  unsigned int state_add_uevent_sent : 1;
  unsigned int state_remove_uevent_sent : 1;
  unsigned int uevent_suppress : 1;
};

// The class record of a kobject.
struct kobj_type {
  void (*release)(kobject *kobj);  // frees the containing object
  const struct sysfs_ops *sysfs_ops;
  attribute **default_attrs;  // NULL-terminated, made with the directory
  const kobj_ns_type_operations *(*child_ns_type)(kobject *kobj);
  const void *(*namespace_)(kobject *kobj);
};

struct kset {
  list_head list;  // members, linked through kobject::entry
  [[no_unique_address]] spinlock_t list_lock;
  kobject kobj;
  const kset_uevent_ops *uevent_ops;
};

// A sysfs attribute with routines of its own, served by kobj_sysfs_ops.
struct kobj_attribute {
  struct attribute attr;
  ssize_t (*show)(kobject *kobj, kobj_attribute *attr, char *buf);
  ssize_t (*store)(kobject *kobj, kobj_attribute *attr, const char *buf, size_t count);
};
extern const struct sysfs_ops kobj_sysfs_ops;
// /sys/kernel.
extern kobject *kernel_kobj;
extern kobject *mm_kobj;  // /sys/kernel/mm

enum kobj_ns_type { KOBJ_NS_TYPE_NONE = 0, KOBJ_NS_TYPE_NET, KOBJ_NS_TYPES };

struct sock;

struct kobj_ns_type_operations {
  kobj_ns_type type;
  bool (*current_may_mount)();
  void *(*grab_current_ns)();
  const void *(*netlink_ns)(sock *sk);
  const void *(*initial_ns)();
  void (*drop_ns)(void *tag);
};

// Uevent actions, in this order (the words are "add", "remove", ...).
enum kobject_action {
  KOBJ_ADD,
  KOBJ_REMOVE,
  KOBJ_CHANGE,
  KOBJ_MOVE,
  KOBJ_ONLINE,
  KOBJ_OFFLINE,
  KOBJ_BIND,
  KOBJ_UNBIND,
};

// The environment of one uevent: at most 32 variables in 2048 bytes of text,
// and the helper's argument vector.
inline constexpr int UEVENT_NUM_ENVP = 32;
inline constexpr size_t UEVENT_BUFFER_SIZE = 2048;
inline constexpr size_t UEVENT_HELPER_PATH_LEN = 256;
struct kobj_uevent_env {
  char *argv[3];
  char *envp[UEVENT_NUM_ENVP + 1];  // one more slot keeps the list NULL-terminated
  int envp_idx;
  char buf[UEVENT_BUFFER_SIZE];
  size_t buflen;
};

// A kset's hooks for its members' uevents.
struct kset_uevent_ops {
  int (*filter)(kset *kset, kobject *kobj);                            // 0 suppresses the event
  const char *(*name)(kset *kset, kobject *kobj);                      // the subsystem; NULL suppresses
  int (*uevent)(kset *kset, kobject *kobj, kobj_uevent_env *env);  // adds variables
};

// The helper program run for each event ("" switches it off), and the
// number of the last event.
extern char uevent_helper[];
extern u64 uevent_seqnum;

// Sends a uevent for kobj with the NULL-terminated extra variables (or NULL);
// 0 when sent or suppressed, or a negative error.
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]);
inline int kobject_uevent(kobject *kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }
struct sock;
// Makes sk the socket events are broadcast on (the netlink layer's kernel
// socket of kernel object events, made at start-up).
void kobject_uevent_set_sock(sock *sk);
// Appends one formatted variable; -ENOMEM when the environment is full.
__printf(2, 3) int add_uevent_var(kobj_uevent_env *env, const char *format, ...);
// Raises and returns the event number.
u64 uevent_next_seqnum();
// Sends the event written to a "uevent" file: "ACTION", or "ACTION UUID
// [KEY=VALUE ...]". 0, -EINVAL for bad text, or the sending error.
int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count);

inline const char *kobject_name(const kobject *kobj) { return kobj->name; }

// ---- Reference counting --------------------------------------------------
kobject *kobject_get(kobject *kobj);
// kobj with a reference, or NULL when kobj is NULL or its count is zero.
kobject *kobject_get_unless_zero(kobject *kobj);
// The last put deletes the object if still added and runs its release.
void kobject_put(kobject *kobj);

// ---- Life cycle ----------------------------------------------------------
void kobject_init(kobject *kobj, const kobj_type *ktype);
// Formats the name; '/' becomes '!'. A NULL fmt keeps an existing name.
// 0 or -ENOMEM (the old name stays).
__printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
// Names kobj, stores parent and makes its directory; on failure the caller
// still owns kobj and puts it.
[[nodiscard]] __printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent,
                                                      const char *fmt, ...);
// Removes the directory and leaves kset and parent; the object lives on
// until its last put.
void kobject_del(kobject *kobj);
// A kobject of the dynamic type (freed on its last put), or NULL.
[[nodiscard]] kobject *kobject_create();
[[nodiscard]] kobject *kobject_create_and_add(const char *name, kobject *parent);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(kobject *kobj, kobject *new_parent);
// "/name0/.../nameN" from the outermost ancestor down to kobj, allocated
// (the caller frees it), or NULL when a name is missing or memory runs out.
[[nodiscard]] char *kobject_get_path(kobject *kobj, gfp_t gfp);
const void *kobject_namespace(kobject *kobj);

// ---- Sets ----------------------------------------------------------------
void kset_init(kset *k);
[[nodiscard]] int kset_register(kset *k);
void kset_unregister(kset *k);
[[nodiscard]] kset *kset_create_and_add(const char *name, const kset_uevent_ops *u, kobject *parent_kobj);
// The first member named name, with a reference, or NULL.
kobject *kset_find_obj(kset *k, const char *name);

inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }
inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
inline void kset_put(kset *k) { kobject_put(&k->kobj); }

// ---- Namespace types -----------------------------------------------------
[[nodiscard]] int kobj_ns_type_register(const kobj_ns_type_operations *ops);
bool kobj_ns_type_registered(kobj_ns_type type);
const kobj_ns_type_operations *kobj_child_ns_ops(kobject *parent);
const kobj_ns_type_operations *kobj_ns_ops(kobject *kobj);
bool kobj_ns_current_may_mount(kobj_ns_type type);
void *kobj_ns_grab_current(kobj_ns_type type);
const void *kobj_ns_netlink(kobj_ns_type type, sock *sk);
const void *kobj_ns_initial(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void *ns);

}  // namespace zavik
