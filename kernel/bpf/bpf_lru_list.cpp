// The LRU list: active, inactive and free lists with rotation and shrinking,
// in one shared list with per-processor local free and pending lists, or in
// one list per processor.
#include "bpf_lru_list.h"

#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>

namespace zavik {

namespace {

bool is_local_list_type(u8 t) { return t == BPF_LRU_LOCAL_LIST_T_FREE || t == BPF_LRU_LOCAL_LIST_T_PENDING; }
bpf_lru_node *node_of(list_head *l) { return container_of(l, bpf_lru_node, list); }
list_head *local_free_list(bpf_lru_locallist *loc_l) { return &loc_l->lists[0]; }
list_head *local_pending_list(bpf_lru_locallist *loc_l) { return &loc_l->lists[1]; }

void count_inc(bpf_lru_list *l, u8 type) {
  if (type < NR_BPF_LRU_LIST_COUNT)
    l->counts[type]++;
}
void count_dec(bpf_lru_list *l, u8 type) {
  if (type < NR_BPF_LRU_LIST_COUNT)
    l->counts[type]--;
}

// Keeps the inactive rotation position valid when node leaves its place.
void step_rotation(bpf_lru_list *l, bpf_lru_node *node) {
  if (&node->list == l->next_inactive_rotation)
    l->next_inactive_rotation = l->next_inactive_rotation->prev;
}

// To free_list (the global free list or a local one), as tgt_free_type.
void node_move_to_free(bpf_lru_list *l, bpf_lru_node *node, list_head *free_list, u8 tgt_free_type) {
  if (WARN_ON_ONCE(is_local_list_type(node->type)))
    return;
  step_rotation(l, node);
  count_dec(l, node->type);
  node->type = tgt_free_type;
  list_move(&node->list, free_list);
}

// A local node into the global active or inactive list (flush).
void node_move_in(bpf_lru_list *l, bpf_lru_node *node, u8 tgt_type) {
  if (WARN_ON_ONCE(!is_local_list_type(node->type)) || WARN_ON_ONCE(is_local_list_type(tgt_type)))
    return;
  count_inc(l, tgt_type);
  node->type = tgt_type;
  node->ref = 0;
  list_move(&node->list, &l->lists[tgt_type]);
}

// Within or between the global lists.
void node_move(bpf_lru_list *l, bpf_lru_node *node, u8 tgt_type) {
  if (WARN_ON_ONCE(is_local_list_type(node->type)) || WARN_ON_ONCE(is_local_list_type(tgt_type)))
    return;
  if (node->type != tgt_type) {
    count_dec(l, node->type);
    count_inc(l, tgt_type);
    node->type = tgt_type;
  }
  node->ref = 0;
  step_rotation(l, node);
  list_move(&node->list, &l->lists[tgt_type]);
}

bool inactive_low(const bpf_lru_list *l) {
  return l->counts[BPF_LRU_LIST_T_INACTIVE] < l->counts[BPF_LRU_LIST_T_ACTIVE];
}

// From the active tail towards the head: referenced nodes to the active
// head, the others to the inactive list.
void rotate_active(const bpf_lru *lru, bpf_lru_list *l) {
  list_head *active = &l->lists[BPF_LRU_LIST_T_ACTIVE];
  if (list_empty(active))
    return;
  list_head *first = active->next;
  unsigned i = 0;
  for (list_head *cur = active->prev, *prev; cur != active; cur = prev) {
    prev = cur->prev;
    bpf_lru_node *node = node_of(cur);
    node_move(l, node, node->ref ? BPF_LRU_LIST_T_ACTIVE : BPF_LRU_LIST_T_INACTIVE);
    if (++i == lru->nr_scans || cur == first)
      break;
  }
}

// From next_inactive_rotation towards the head, around the list head:
// referenced nodes go to the active list, the others stay.
void rotate_inactive(const bpf_lru *lru, bpf_lru_list *l) {
  list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
  if (list_empty(inactive))
    return;
  list_head *cur = l->next_inactive_rotation;
  list_head *last = cur->next;
  list_head *next = cur;
  unsigned i = 0;
  while (i < lru->nr_scans && !list_empty(inactive)) {
    if (cur == inactive) {
      cur = cur->prev;
      continue;
    }
    bpf_lru_node *node = node_of(cur);
    next = cur->prev;
    if (node->ref)
      node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
    if (cur == last)
      break;
    cur = next;
    i++;
  }
  l->next_inactive_rotation = next;
}

void list_rotate(const bpf_lru *lru, bpf_lru_list *l) {
  if (inactive_low(l))
    rotate_active(lru, l);
  rotate_inactive(lru, l);
}

unsigned shrink_inactive(bpf_lru *lru, bpf_lru_list *l, unsigned tgt_nshrink, list_head *free_list,
                         u8 tgt_free_type) {
  list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
  unsigned nshrinked = 0, i = 0;
  for (list_head *cur = inactive->prev, *prev; cur != inactive; cur = prev) {
    prev = cur->prev;
    bpf_lru_node *node = node_of(cur);
    if (node->ref) {
      node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
    } else if (lru->del_from_htab(lru->del_arg, node)) {
      node_move_to_free(l, node, free_list, tgt_free_type);
      if (++nshrinked == tgt_nshrink)
        break;
    }
    if (++i == lru->nr_scans)
      break;
  }
  return nshrinked;
}

// Up to tgt_nshrink unreferenced inactive nodes to free_list; when none goes,
// the first node of the inactive tail (or the active one) the callback
// accepts goes whatever its reference.
unsigned list_shrink(bpf_lru *lru, bpf_lru_list *l, unsigned tgt_nshrink, list_head *free_list,
                     u8 tgt_free_type) {
  unsigned n = shrink_inactive(lru, l, tgt_nshrink, free_list, tgt_free_type);
  if (n)
    return n;
  list_head *force = !list_empty(&l->lists[BPF_LRU_LIST_T_INACTIVE]) ? &l->lists[BPF_LRU_LIST_T_INACTIVE]
                                                                      : &l->lists[BPF_LRU_LIST_T_ACTIVE];
  for (list_head *cur = force->prev, *prev; cur != force; cur = prev) {
    prev = cur->prev;
    bpf_lru_node *node = node_of(cur);
    if (lru->del_from_htab(lru->del_arg, node)) {
      node_move_to_free(l, node, free_list, tgt_free_type);
      return 1;
    }
  }
  return 0;
}

// The local pending nodes back into the global lists, oldest first.
void local_list_flush(bpf_lru_list *l, bpf_lru_locallist *loc_l) {
  list_head *pending = local_pending_list(loc_l);
  for (list_head *cur = pending->prev, *prev; cur != pending; cur = prev) {
    prev = cur->prev;
    bpf_lru_node *node = node_of(cur);
    node_move_in(l, node, node->ref ? BPF_LRU_LIST_T_ACTIVE : BPF_LRU_LIST_T_INACTIVE);
  }
}

void list_push_free(bpf_lru_list *l, bpf_lru_node *node) {
  irq_save_guard guard;  // the list's lock
  node_move_to_free(l, node, &l->lists[BPF_LRU_LIST_T_FREE], BPF_LRU_LIST_T_FREE);
}

// Refills loc_l's free list from the global lists (call with loc_l's lock).
void pop_free_to_local(bpf_lru *lru, bpf_lru_locallist *loc_l) {
  bpf_lru_list *l = &lru->common_lru.lru_list;
  irq_save_guard guard;  // the global lock
  local_list_flush(l, loc_l);
  list_rotate(lru, l);
  unsigned nfree = 0;
  list_head *free = &l->lists[BPF_LRU_LIST_T_FREE];
  for (list_head *cur = free->next, *next; cur != free; cur = next) {
    next = cur->next;
    node_move_to_free(l, node_of(cur), local_free_list(loc_l), BPF_LRU_LOCAL_LIST_T_FREE);
    if (++nfree == LOCAL_FREE_TARGET)
      break;
  }
  if (nfree < LOCAL_FREE_TARGET)
    list_shrink(lru, l, LOCAL_FREE_TARGET - nfree, local_free_list(loc_l), BPF_LRU_LOCAL_LIST_T_FREE);
}

void local_list_add_pending(const bpf_lru *lru, bpf_lru_locallist *loc_l, unsigned cpu, bpf_lru_node *node,
                            u32 hash) {
  *reinterpret_cast<u32 *>(reinterpret_cast<char *>(node) + lru->hash_offset) = hash;
  node->cpu = static_cast<u16>(cpu);
  node->type = BPF_LRU_LOCAL_LIST_T_PENDING;
  node->ref = 0;
  list_add(&node->list, local_pending_list(loc_l));
}

bpf_lru_node *local_list_pop_free(bpf_lru_locallist *loc_l) {
  list_head *free = local_free_list(loc_l);
  if (list_empty(free))
    return nullptr;
  bpf_lru_node *node = node_of(free->next);
  list_del(&node->list);
  return node;
}

// A pending node of another processor the callback gives up: unreferenced
// ones first, then any.
bpf_lru_node *local_list_pop_pending(bpf_lru *lru, bpf_lru_locallist *loc_l) {
  list_head *pending = local_pending_list(loc_l);
  for (int force = 0; force < 2; force++) {
    for (list_head *cur = pending->prev; cur != pending; cur = cur->prev) {
      bpf_lru_node *node = node_of(cur);
      if ((!node->ref || force) && lru->del_from_htab(lru->del_arg, node)) {
        list_del(&node->list);
        return node;
      }
    }
  }
  return nullptr;
}

bpf_lru_node *common_lru_pop_free(bpf_lru *lru, u32 hash) {
  bpf_common_lru *clru = &lru->common_lru;
  unsigned cpu = smp_processor_id();
  bpf_lru_locallist *loc_l = &clru->local_list[cpu];
  bpf_lru_node *node;
  {
    irq_save_guard guard;  // the local lock
    node = local_list_pop_free(loc_l);
    if (!node) {
      pop_free_to_local(lru, loc_l);
      node = local_list_pop_free(loc_l);
    }
    if (node)
      local_list_add_pending(lru, loc_l, cpu, node, hash);
  }
  if (node)
    return node;

  // Steal from the processors' local lists, starting at next_steal.
  unsigned first_steal = loc_l->next_steal, steal = first_steal;
  do {
    bpf_lru_locallist *steal_loc_l = &clru->local_list[steal];
    {
      irq_save_guard guard;  // steal_loc_l's lock
      node = local_list_pop_free(steal_loc_l);
      if (!node)
        node = local_list_pop_pending(lru, steal_loc_l);
    }
    steal = (steal + 1) % NR_CPUS;
  } while (!node && steal != first_steal);
  loc_l->next_steal = static_cast<u16>(steal);
  if (node) {
    irq_save_guard guard;
    local_list_add_pending(lru, loc_l, cpu, node, hash);
  }
  return node;
}

bpf_lru_node *percpu_lru_pop_free(bpf_lru *lru, u32 hash) {
  bpf_lru_list *l = &lru->percpu_lru[smp_processor_id()];
  irq_save_guard guard;  // the list's lock
  list_rotate(lru, l);
  list_head *free = &l->lists[BPF_LRU_LIST_T_FREE];
  if (list_empty(free))
    list_shrink(lru, l, PERCPU_FREE_TARGET, free, BPF_LRU_LIST_T_FREE);
  if (list_empty(free))
    return nullptr;
  bpf_lru_node *node = node_of(free->next);
  *reinterpret_cast<u32 *>(reinterpret_cast<char *>(node) + lru->hash_offset) = hash;
  node->ref = 0;
  node_move(l, node, BPF_LRU_LIST_T_INACTIVE);
  return node;
}

void list_init(bpf_lru_list *l) {
  for (auto &h : l->lists)
    INIT_LIST_HEAD(&h);
  for (auto &c : l->counts)
    c = 0;
  l->next_inactive_rotation = &l->lists[BPF_LRU_LIST_T_INACTIVE];
}

}  // namespace

int bpf_lru_init(bpf_lru *lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab, void *del_arg) {
  unsigned cpu;
  if (percpu) {
    for_each_possible_cpu(cpu) list_init(&lru->percpu_lru[cpu]);
    lru->nr_scans = PERCPU_FREE_TARGET;
  } else {
    for_each_possible_cpu(cpu) {
      bpf_lru_locallist *loc_l = &lru->common_lru.local_list[cpu];
      for (auto &h : loc_l->lists)
        INIT_LIST_HEAD(&h);
      loc_l->next_steal = static_cast<u16>(cpu);
    }
    list_init(&lru->common_lru.lru_list);
    lru->nr_scans = LOCAL_FREE_TARGET;
  }
  lru->percpu = percpu;
  lru->del_from_htab = del_from_htab;
  lru->del_arg = del_arg;
  lru->hash_offset = hash_offset;
  return 0;
}

void bpf_lru_destroy(bpf_lru *) {}

void bpf_lru_populate(bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems) {
  char *p = static_cast<char *>(buf) + node_offset;
  if (!lru->percpu) {
    bpf_lru_list *l = &lru->common_lru.lru_list;
    for (u32 i = 0; i < nr_elems; i++, p += elem_size) {
      auto *node = reinterpret_cast<bpf_lru_node *>(p);
      node->type = BPF_LRU_LIST_T_FREE;
      node->ref = 0;
      list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
    }
    return;
  }
  u32 pcpu_entries = nr_elems / NR_CPUS, i = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    bpf_lru_list *l = &lru->percpu_lru[cpu];
    // The last processor takes the remainder too.
    u32 share = cpu == NR_CPUS - 1 ? nr_elems - i : pcpu_entries;
    for (u32 n = 0; n < share; n++, i++, p += elem_size) {
      auto *node = reinterpret_cast<bpf_lru_node *>(p);
      node->cpu = static_cast<u16>(cpu);
      node->type = BPF_LRU_LIST_T_FREE;
      node->ref = 0;
      list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
    }
  }
}

bpf_lru_node *bpf_lru_pop_free(bpf_lru *lru, u32 hash) {
  return lru->percpu ? percpu_lru_pop_free(lru, hash) : common_lru_pop_free(lru, hash);
}

void bpf_lru_push_free(bpf_lru *lru, bpf_lru_node *node) {
  // A node already free is a caller's fault: pushing it again would put it
  // on two lists.
  if (WARN_ON_ONCE(node->type == BPF_LRU_LIST_T_FREE || node->type == BPF_LRU_LOCAL_LIST_T_FREE))
    return;
  if (lru->percpu) {
    list_push_free(&lru->percpu_lru[node->cpu], node);
    return;
  }
  if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
    bpf_lru_locallist *loc_l = &lru->common_lru.local_list[node->cpu];
    irq_save_guard guard;  // the local lock
    if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
      node->type = BPF_LRU_LOCAL_LIST_T_FREE;
      node->ref = 0;
      list_move(&node->list, local_free_list(loc_l));
      return;
    }
    // It changed list while we took the lock: treat it as a global node.
  }
  list_push_free(&lru->common_lru.lru_list, node);
}

}  // namespace zavik
