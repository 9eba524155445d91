// Process identifiers: the numbers user space sees, one reference-counted
// pid record per number, hashed for lookup and linked to the tasks that
// carry it as their process, process-group or session id.
#pragma once

#include <zavik/atomic.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct task_struct;
struct kmem_cache;
struct pid_namespace;

enum pid_type { PIDTYPE_PID = 0, PIDTYPE_PGID = 1, PIDTYPE_SID = 2, PIDTYPE_MAX = 3 };
// For __task_pid_nr_ns: the thread-group id (the leader's process id).
inline constexpr int __PIDTYPE_TGID = 4;

// The number of a pid in one namespace level, hashed by (nr, ns).
struct upid {
  int nr;
  pid_namespace *ns;
  hlist_node pid_chain;
};

struct pid {
  atomic_t count;
  unsigned int level;
  hlist_head tasks[PIDTYPE_MAX];  // tasks whose link of each type points here
  rcu_head rcu;
  upid numbers[1];  // level + 1 entries; only the initial namespace exists
};

// A task's link of one type: its node on the pid's list and the pid.
struct pid_link {
  hlist_node node;
  ::zavik::pid *pid;
};

inline constexpr int PID_MAX_DEFAULT = 0x8000;
inline constexpr int PID_MAX_LIMIT = PID_MAX_DEFAULT;
inline constexpr int RESERVED_PIDS = 300;
inline constexpr int BITS_PER_PAGE = 32768;  // numbers in one bitmap block (a 4 KiB page)
inline constexpr int PIDMAP_ENTRIES = (PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE;

struct pidmap {
  atomic_t nr_free;
  unsigned long *page;
};

// nr_hashed bit: new pids may still be added.
inline constexpr unsigned PIDNS_HASH_ADDING = 1u << 31;

struct pid_namespace {
  atomic_t count;
  ::zavik::pidmap pidmap[PIDMAP_ENTRIES];
  int last_pid;
  unsigned int nr_hashed;
  task_struct *child_reaper;
  kmem_cache *pid_cachep;
  unsigned int level;
  pid_namespace *parent;
  work_struct proc_work;
  unsigned int proc_inum;
};

extern pid_namespace init_pid_ns;
// The pid of the initial task and the idle tasks: number 0, never hashed.
extern ::zavik::pid init_struct_pid;

// Numbers are handed out below pid_max; pid_max_min and pid_max_max bound
// the "pid_max" setting.
extern int pid_max;
extern int pid_max_min, pid_max_max;

// Start-up: the hash table (from boot memory), then the bitmap and the cache.
void pidhash_init();
void pidmap_init();

// A new pid with count 1, hashed; ERR_PTR(-ENOMEM) or ERR_PTR(-EAGAIN) when
// every number below pid_max is in use.
[[nodiscard]] ::zavik::pid *alloc_pid(pid_namespace *ns);
// Unhashes pid and returns its numbers; the record goes after a grace period.
void free_pid(::zavik::pid *pid);
void put_pid(::zavik::pid *pid);
inline ::zavik::pid *get_pid(::zavik::pid *pid) {
  if (pid)
    atomic_inc(&pid->count);
  return pid;
}
void disable_pid_allocation(pid_namespace *ns);
// The pseudo file system's set-up for a namespace's first process; 0 or an error.
int pid_ns_prepare_proc(pid_namespace *ns);

// Linking a task to pid records; callers mask interrupts (the task list).
void attach_pid(task_struct *task, pid_type type);
void detach_pid(task_struct *task, pid_type type);
void change_pid(task_struct *task, pid_type type, ::zavik::pid *pid);
void transfer_pid(task_struct *old, task_struct *newt, pid_type type);

// Lookups, under RCU or the task list.
::zavik::pid *find_pid_ns(int nr, pid_namespace *ns);
::zavik::pid *find_vpid(int nr);
::zavik::pid *find_get_pid(int nr);
::zavik::pid *find_ge_pid(int nr, pid_namespace *ns);
int next_pidmap(pid_namespace *ns, unsigned int last);
task_struct *pid_task(::zavik::pid *pid, pid_type type);
task_struct *get_pid_task(::zavik::pid *pid, pid_type type);
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
task_struct *find_task_by_vpid(int nr);
::zavik::pid *get_task_pid(task_struct *task, pid_type type);
int pid_nr_ns(::zavik::pid *pid, pid_namespace *ns);
int pid_vnr(::zavik::pid *pid);
int __task_pid_nr_ns(task_struct *task, int type, pid_namespace *ns);
pid_namespace *task_active_pid_ns(task_struct *task);
inline pid_namespace *ns_of_pid(::zavik::pid *pid) { return pid ? pid->numbers[pid->level].ns : nullptr; }
inline int pid_nr(::zavik::pid *pid) { return pid ? pid->numbers[0].nr : 0; }
// Whether pid is number 1 of its namespace (a namespace's init).
inline bool is_child_reaper(::zavik::pid *pid) { return pid->numbers[pid->level].nr == 1; }

// The task whose link of type is node.
task_struct *pid_link_task(hlist_node *node, pid_type type);

// Iterates over the tasks linked to pid with type (the task list held).
#define do_each_pid_task(pid, type, task)                                                        \
  do {                                                                                           \
    if ((pid) != nullptr)                                                                        \
      for (::zavik::hlist_node *pid_pos_ = (pid)->tasks[type].first, *pid_next_;                 \
           pid_pos_ && ((task) = ::zavik::pid_link_task(pid_pos_, type), pid_next_ = pid_pos_->next, true); \
           pid_pos_ = pid_next_) {
#define while_each_pid_task(pid, type, task) \
  }                                          \
  }                                          \
  while (0)

}  // namespace zavik
