// Sysctl entries: the records behind the files of /proc/sys, and the generic
// value handlers that turn an entry's variable into text and back
// (kernel/sysctl.cpp, kernel/sysctl_handlers.cpp). The directory tree and its
// registration live with /proc (fs/proc/proc_sysctl.cpp).
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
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

// Registration into /proc/sys (fs/proc/proc_sysctl.cpp): a nested table,
// flattened into the tree; null on failure.
struct ctl_table_header;
ctl_table_header *register_sysctl_table(sysctl_table *table);
void unregister_sysctl_table(ctl_table_header *header);

// The base tree: the directories kernel, vm, fs, debug and dev.
extern sysctl_table sysctl_base_table[];
// Registers the base tree (kernel, vm, fs, debug, dev) at start-up.
int sysctl_init();

}  // namespace zavik
