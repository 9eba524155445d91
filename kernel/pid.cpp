// Process identifiers: numbers from a bitmap, one reference-counted pid
// record per number, the hash that finds a record by number, the links from
// tasks to their records, and the translations between them.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>

namespace zavik {

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

// The initial namespace: its init is the initial task until process 1 runs.
pid_namespace init_pid_ns = {
    .count = ATOMIC_INIT(2),
    .pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
    // Threads the test image starts before pidmap_init number from above
    // the reserved range; pidmap_init starts over at 0, so process 1 is init.
    .last_pid = RESERVED_PIDS - 1,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .proc_work = {},
    .proc_inum = 0xeffffffc,
};

pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = {{nullptr}, {nullptr}, {nullptr}},
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns, .pid_chain = {nullptr, nullptr}}},
};

namespace {

hlist_head *pid_hash;
unsigned int pidhash_shift = 4;

// Hash and task lists are read under RCU: a removed node keeps its forward
// link for a reader standing on it, and a node is complete before it is
// published (one processor, no preemption: program order is enough).
void hlist_del_rcu(hlist_node *n) {
  __hlist_del(n);
  n->pprev = reinterpret_cast<hlist_node **>(LIST_POISON2);
}

void hlist_replace_rcu(hlist_node *old, hlist_node *n) {
  hlist_node *next = old->next;
  n->next = next;
  n->pprev = old->pprev;
  *n->pprev = n;
  if (next)
    next->pprev = &n->next;
  old->pprev = reinterpret_cast<hlist_node **>(LIST_POISON2);
}

// The record cache; threads the test image starts before pidmap_init make
// it on their first pid.
kmem_cache *pid_cache(pid_namespace *ns) {
  if (unlikely(!ns->pid_cachep))
    ns->pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  return ns->pid_cachep;
}

constexpr int BITS_PER_PAGE_MASK = BITS_PER_PAGE - 1;

unsigned int pid_hashfn(int nr, pid_namespace *ns) {
  u32 key = static_cast<u32>(nr) + static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
  return (key * 0x61c88647u) >> (32 - pidhash_shift);
}

int mk_pid(pid_namespace *ns, pidmap *map, int off) { return static_cast<int>(map - ns->pidmap) * BITS_PER_PAGE + off; }

int find_next_offset(pidmap *map, int off) {
  return static_cast<int>(find_next_zero_bit(map->page, BITS_PER_PAGE, static_cast<unsigned long>(off)));
}

// Whether a lies before b, counting forward (modulo wrap) from base.
bool pid_before(int base, int a, int b) {
  return static_cast<unsigned>(a - base) < static_cast<unsigned>(b - base);
}

// last_pid moves to pid unless another allocation moved it further ahead.
void set_last_pid(pid_namespace *ns, int base, int pid) {
  irq_save_guard guard;
  int prev = ns->last_pid;
  if (prev == base || !pid_before(base, pid, prev))
    ns->last_pid = pid;
}

void free_pidmap(upid *up) {
  int nr = up->nr;
  pidmap *map = up->ns->pidmap + nr / BITS_PER_PAGE;
  clear_bit(static_cast<unsigned long>(nr & BITS_PER_PAGE_MASK), map->page);
  atomic_inc(&map->nr_free);
}

// Gives map its zeroed page if it has none; false when memory is short.
bool fill_pidmap(pidmap *map) {
  if (likely(map->page))
    return true;
  auto *page = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  {
    irq_save_guard guard;
    if (!map->page) {
      map->page = page;
      page = nullptr;
    }
  }
  kfree(page);  // an allocation that raced with ours
  return map->page != nullptr;
}

int alloc_pidmap(pid_namespace *ns) {
  int last = ns->last_pid;
  int pid = last + 1;
  if (pid >= pid_max)
    pid = RESERVED_PIDS;
  int offset = pid & BITS_PER_PAGE_MASK;
  pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
  // Scan one block more than there are when starting mid-block, so the
  // start of the first block is seen again after the wrap.
  int max_scan = DIV_ROUND_UP(pid_max, BITS_PER_PAGE) - !offset;
  for (int i = 0; i <= max_scan; ++i) {
    if (!fill_pidmap(map))
      return -ENOMEM;
    if (likely(atomic_read(&map->nr_free))) {
      for (;;) {
        if (!test_and_set_bit(static_cast<unsigned long>(offset), map->page)) {
          atomic_dec(&map->nr_free);
          set_last_pid(ns, last, pid);
          return pid;
        }
        offset = find_next_offset(map, offset);
        if (offset >= BITS_PER_PAGE)
          break;
        pid = mk_pid(ns, map, offset);
        if (pid >= pid_max)
          break;
      }
    }
    if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
      ++map;
      offset = 0;
    } else {
      map = &ns->pidmap[0];
      offset = RESERVED_PIDS;
      if (unlikely(last == offset))
        break;
    }
    pid = mk_pid(ns, map, offset);
  }
  return -EAGAIN;
}

void put_pid_ns(pid_namespace *ns) {
  // Only the initial namespace exists, and it lives for ever.
  (void)ns;
}

void delayed_put_pid(rcu_head *rhp) { put_pid(container_of(rhp, pid, rcu)); }

}  // namespace

task_struct *pid_link_task(hlist_node *node, pid_type type) {
  switch (type) {
    case PIDTYPE_PGID:
      return container_of(node, task_struct, pids[PIDTYPE_PGID].node);
    case PIDTYPE_SID:
      return container_of(node, task_struct, pids[PIDTYPE_SID].node);
    default:
      return container_of(node, task_struct, pids[PIDTYPE_PID].node);
  }
}

void put_pid(pid *p) {
  if (!p)
    return;
  pid_namespace *ns = p->numbers[p->level].ns;
  if (atomic_read(&p->count) == 1 || atomic_dec_and_test(&p->count)) {
    kmem_cache_free(ns->pid_cachep, p);
    put_pid_ns(ns);
  }
}

void free_pid(pid *p) {
  {
    irq_save_guard guard;
    for (unsigned i = 0; i <= p->level; i++) {
      upid *up = p->numbers + i;
      pid_namespace *ns = up->ns;
      hlist_del_rcu(&up->pid_chain);
      switch (--ns->nr_hashed) {
        case 2:
        case 1:
          // The namespace's init waits for its last children.
          wake_up_process(ns->child_reaper);
          break;
        case PIDNS_HASH_ADDING:
          // The first process's fork failed. The initial namespace keeps
          // taking pids: its init is made before anything can exit, and
          // the test image's early threads come and go before it.
          if (ns == &init_pid_ns)
            break;
          WARN_ON(ns->child_reaper);
          ns->nr_hashed = 0;
          [[fallthrough]];
        case 0:
          schedule_work(&ns->proc_work);
          break;
      }
    }
    for (unsigned i = 0; i <= p->level; i++)
      free_pidmap(p->numbers + i);
  }
  call_rcu(&p->rcu, delayed_put_pid);
}

pid *alloc_pid(pid_namespace *ns) {
  auto *p = static_cast<pid *>(kmem_cache_alloc(pid_cache(ns), GFP_KERNEL));
  if (!p)
    return ERR_PTR<pid>(-ENOMEM);
  int retval = -ENOMEM;
  pid_namespace *tmp = ns;
  p->level = ns->level;
  int i;
  for (i = static_cast<int>(ns->level); i >= 0; i--) {
    int nr = alloc_pidmap(tmp);
    if (nr < 0) {
      retval = nr;
      goto out_free;
    }
    p->numbers[i].nr = nr;
    p->numbers[i].ns = tmp;
    tmp = tmp->parent;
  }
  if (unlikely(is_child_reaper(p)) && pid_ns_prepare_proc(ns)) {
    disable_pid_allocation(ns);
    goto out_free;
  }
  atomic_inc(&ns->count);
  atomic_set(&p->count, 1);
  for (auto &head : p->tasks)
    INIT_HLIST_HEAD(&head);
  {
    irq_save_guard guard;
    if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
      put_pid_ns(ns);
      goto out_free;
    }
    for (upid *up = p->numbers + ns->level; up >= p->numbers; --up) {
      hlist_add_head(&up->pid_chain, &pid_hash[pid_hashfn(up->nr, up->ns)]);
      up->ns->nr_hashed++;
    }
  }
  return p;

out_free:
  {
    irq_save_guard guard;
    while (++i <= static_cast<int>(ns->level))
      free_pidmap(p->numbers + i);
  }
  kmem_cache_free(ns->pid_cachep, p);
  return ERR_PTR<pid>(retval);
}

void disable_pid_allocation(pid_namespace *ns) {
  irq_save_guard guard;
  ns->nr_hashed &= ~PIDNS_HASH_ADDING;
}

pid *find_pid_ns(int nr, pid_namespace *ns) {
  upid *up;
  hlist_for_each_entry(up, &pid_hash[pid_hashfn(nr, ns)], pid_chain) {
    // Only the initial namespace (level 0) exists.
    if (up->nr == nr && up->ns == ns)
      return reinterpret_cast<pid *>(reinterpret_cast<char *>(up) - ZAVIK_OFFSETOF(pid, numbers));
  }
  return nullptr;
}

pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

void attach_pid(task_struct *task, pid_type type) {
  pid_link *link = &task->pids[type];
  hlist_add_head(&link->node, &link->pid->tasks[type]);
}

namespace {

void __change_pid(task_struct *task, pid_type type, pid *newp) {
  pid_link *link = &task->pids[type];
  pid *p = link->pid;
  hlist_del_rcu(&link->node);
  link->pid = newp;
  // The static pid of the initial task (process group and session 0 of the
  // first threads) is never hashed and never freed.
  if (p == &init_struct_pid)
    return;
  for (auto &head : p->tasks)
    if (!hlist_empty(&head))
      return;
  free_pid(p);
}

}  // namespace

void detach_pid(task_struct *task, pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct *task, pid_type type, pid *p) {
  __change_pid(task, type, p);
  attach_pid(task, type);
}

void transfer_pid(task_struct *old, task_struct *newt, pid_type type) {
  newt->pids[type].pid = old->pids[type].pid;
  hlist_replace_rcu(&old->pids[type].node, &newt->pids[type].node);
}

task_struct *pid_task(pid *p, pid_type type) {
  if (!p)
    return nullptr;
  hlist_node *first = rcu_dereference(p->tasks[type].first);
  return first ? pid_link_task(first, type) : nullptr;
}

task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct *find_task_by_vpid(int vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }

pid *get_task_pid(task_struct *task, pid_type type) {
  rcu_read_lock();
  if (type != PIDTYPE_PID)
    task = task->group_leader;
  pid *p = get_pid(rcu_dereference(task->pids[type].pid));
  rcu_read_unlock();
  return p;
}

task_struct *get_pid_task(pid *p, pid_type type) {
  rcu_read_lock();
  task_struct *result = pid_task(p, type);
  if (result)
    get_task_struct(result);
  rcu_read_unlock();
  return result;
}

pid *find_get_pid(int nr) {
  rcu_read_lock();
  pid *p = get_pid(find_vpid(nr));
  rcu_read_unlock();
  return p;
}

int pid_nr_ns(pid *p, pid_namespace *ns) {
  if (p && ns->level <= p->level) {
    upid *up = &p->numbers[ns->level];
    if (up->ns == ns)
      return up->nr;
  }
  return 0;
}

int pid_vnr(pid *p) { return pid_nr_ns(p, task_active_pid_ns(current)); }

int __task_pid_nr_ns(task_struct *task, int type, pid_namespace *ns) {
  int nr = 0;
  rcu_read_lock();
  if (!ns)
    ns = task_active_pid_ns(current);
  if (likely(task->pids[PIDTYPE_PID].pid != nullptr)) {
    if (type != PIDTYPE_PID) {
      if (type == __PIDTYPE_TGID)
        type = PIDTYPE_PID;
      task = task->group_leader;
    }
    nr = pid_nr_ns(rcu_dereference(task->pids[type].pid), ns);
  }
  rcu_read_unlock();
  return nr;
}

s32 task_pgrp_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PGID, nullptr); }
s32 task_session_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_SID, nullptr); }

pid_namespace *task_active_pid_ns(task_struct *task) { return ns_of_pid(task->pids[PIDTYPE_PID].pid); }

int next_pidmap(pid_namespace *ns, unsigned int last) {
  if (last >= static_cast<unsigned>(PID_MAX_LIMIT))
    return -1;
  int offset = static_cast<int>((last + 1) & BITS_PER_PAGE_MASK);
  pidmap *map = &ns->pidmap[(last + 1) / BITS_PER_PAGE];
  pidmap *end = &ns->pidmap[PIDMAP_ENTRIES];
  for (; map < end; map++, offset = 0) {
    if (unlikely(!map->page))
      continue;
    unsigned long off = find_next_bit(map->page, BITS_PER_PAGE, static_cast<unsigned long>(offset));
    if (off < static_cast<unsigned long>(BITS_PER_PAGE))
      return mk_pid(ns, map, static_cast<int>(off));
  }
  return -1;
}

pid *find_ge_pid(int nr, pid_namespace *ns) {
  pid *p;
  do {
    p = find_pid_ns(nr, ns);
    if (p)
      break;
    nr = next_pidmap(ns, static_cast<unsigned>(nr));
  } while (nr > 0);
  return p;
}

void __init pidhash_init() {
  pid_hash = static_cast<hlist_head *>(alloc_large_system_hash("PID", sizeof(*pid_hash), 0, 18,
                                                               HASH_EARLY | HASH_SMALL | HASH_ZERO,
                                                               &pidhash_shift, nullptr, 0, 4096));
}

void __init pidmap_init() {
  // Bounded by the bitmap's size, at least the per-processor amounts.
  pid_max = min(pid_max_max, max(pid_max, 1024));
  pid_max_min = max(pid_max_min, 8);
  pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

  // Threads the test image starts before this point may have made the
  // block already; number 0 is reserved either way.
  if (!fill_pidmap(&init_pid_ns.pidmap[0]))
    panic("pidmap_init: no memory for the pid bitmap");
  if (!test_and_set_bit(0, init_pid_ns.pidmap[0].page))
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);
  init_pid_ns.last_pid = 0;
  pid_cache(&init_pid_ns);
}

}  // namespace zavik
