// Sysctl entries: the records behind the files of /proc/sys, and the generic
// value handlers that turn an entry's variable into text and back
// (kernel/sysctl.cpp, kernel/sysctl_handlers.cpp). The directory tree and its
// registration live with /proc (fs/proc/proc_sysctl.cpp).
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/rbtree.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct sysctl_table;

// A handler reads (write 0) or writes the entry's variable through the user
// buffer: *lenp is the room or the input length on entry and the bytes
// produced or consumed on return; *ppos advances by that much. Returns 0 or
// a negative error, leaving the variable unchanged on a refused value.
using proc_handler = int(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// Poll record of an entry whose changes user space may wait for.
struct sysctl_poll {
  atomic_t event;
  wait_queue_head wait;
};

// One entry; a table ends with an entry whose procname is null.
struct sysctl_table {
  const char *procname;
  void *data;
  s32 maxlen;        // bytes of the variable (vectors: element count × element size)
  u16 mode;
  sysctl_table *child;  // nested table of a directory entry
  ::zavik::proc_handler *proc_handler;
  sysctl_poll *poll;
  void *extra1;  // lower bound of the bounded handlers
  void *extra2;  // upper bound
};
using ctl_table = sysctl_table;

// Write strictness: 1 ignores numeric writes at a non-zero position and
// continues strings there; 0 takes them as at position 0 with a warning; -1
// the same silently.
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_douintvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_douintvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
proc_handler proc_dointvec_minmax_sysadmin;
proc_handler proc_dointvec_minmax_coredump;
proc_handler proc_dostring_coredump;
proc_handler proc_taint;
// A field of the system's name record (kernel/utsname_sysctl.cpp).
proc_handler proc_do_uts_string;

// ---- The /proc/sys tree (fs/proc/proc_sysctl.cpp) ----
struct completion;
struct ctl_table_header;
struct sysctl_dir;
struct sysctl_set;
struct sysctl_root;

// An entry's place in its directory's tree of names.
struct sysctl_node {
  rb_node node;
  ctl_table_header *header;
};

// One registered table: a table of files, a directory, or the links that a
// table registered in another set gets in the global one.
struct ctl_table_header {
  sysctl_table *table;
  int used;                   // accesses in progress
  int count;                  // references to the record (one per inode made from it)
  int nreg;                   // registrations that keep it in the tree
  completion *unregistering;  // null while live
  sysctl_table *table_arg;    // the caller's table (or a copy the nested form frees)
  sysctl_root *root;
  sysctl_set *set;
  sysctl_dir *parent;
  sysctl_node *nodes;  // one per entry
  hlist_head inodes;   // /proc inodes made from it
  rcu_head rcu;
};
using sysctl_head = ctl_table_header;

// A directory: a header over a one-entry table, and every entry inserted
// into it, ordered by name.
struct sysctl_dir {
  ctl_table_header header;
  rb_root root;
};

struct sysctl_set {
  int (*is_seen)(sysctl_set *set);
  sysctl_dir dir;
};

struct sysctl_root {
  sysctl_set default_set;
  sysctl_set *(*lookup)(sysctl_root *root);
  void (*set_ownership)(ctl_table_header *head, sysctl_table *table, u32 *uid, u32 *gid);
  int (*permissions)(ctl_table_header *head, sysctl_table *table);
};

// A component of a nested registration's path; the array ends with a null name.
struct ctl_path {
  const char *procname;
};

// Registered under a path it makes the directory there permanently empty.
extern sysctl_table sysctl_mount_point[];

// A flat table (no child entries) under a "/"-separated path; null on failure.
ctl_table_header *register_sysctl(const char *path, sysctl_table *table);
ctl_table_header *__register_sysctl_table(sysctl_set *set, const char *path, sysctl_table *table);
// Nested tables, flattened into one header per table of files; null on failure.
ctl_table_header *register_sysctl_paths(const ctl_path *path, sysctl_table *table);
ctl_table_header *register_sysctl_table(sysctl_table *table);
// Waits until nobody uses the tables any more; null is ignored.
void unregister_sysctl_table(ctl_table_header *header);
void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *));
void retire_sysctl_set(sysctl_set *set);
// Tells pollers of an entry that its value changed.
void proc_sys_poll_notify(sysctl_poll *poll);

// The base tree: the directories kernel, vm, fs, debug and dev.
extern sysctl_table sysctl_base_table[];
// Registers the base tree (kernel, vm, fs, debug, dev) at start-up.
int sysctl_init();
// Registers the system name entries under kernel (a device-level initcall).
int utsname_sysctl_init();

}  // namespace zavik
