// The initial user namespace and the per-user counts that limit how many
// namespaces and inotify objects each user holds, charged in the namespace
// and every ancestor. The counts change with interrupts masked.
#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/slab.h>
#include <zavik/user_namespace.h>

namespace zavik {

// The limits start at 0 and are set to max_threads / 2 when the thread
// limit is known at start-up.
user_namespace init_user_ns = {
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .ucounts = nullptr,
    .ucount_max = {},
    .set = {},
    .sysctls = nullptr,
};

namespace {

constexpr unsigned UCOUNTS_HASHTABLE_BITS = 10;
hlist_head ucounts_hashtable[1u << UCOUNTS_HASHTABLE_BITS];

constexpr int UCOUNTS_COUNT_MAX = 0x7fffffff;

inline hlist_head *ucounts_hashentry(user_namespace *ns, kuid_t uid) {
  u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(ns)) + uid;
  return &ucounts_hashtable[(key * 0x61c88647u) >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

ucounts *find_ucounts(user_namespace *ns, kuid_t uid, hlist_head *hashent) {
  for (hlist_node *n = hashent->first; n; n = n->next) {
    ucounts *uc = hlist_entry(n, ucounts, node);
    if (uc->ns == ns && uid_eq(uc->uid, uid))
      return uc;
  }
  return nullptr;
}

// The (ns, uid) entry with a new reference, made if needed; nullptr when
// memory is short or the reference count is at its limit.
ucounts *get_ucounts(user_namespace *ns, kuid_t uid) {
  hlist_head *hashent = ucounts_hashentry(ns, uid);
  unsigned long flags;
  local_irq_save(flags);
  ucounts *uc = find_ucounts(ns, uid, hashent);
  if (!uc) {
    local_irq_restore(flags);
    auto *fresh = static_cast<ucounts *>(kzalloc(sizeof(ucounts), GFP_KERNEL));
    if (!fresh)
      return nullptr;
    fresh->ns = ns;
    fresh->uid = uid;
    fresh->count = 0;
    local_irq_save(flags);
    uc = find_ucounts(ns, uid, hashent);
    if (uc) {
      kfree(fresh);
    } else {
      hlist_add_head(&fresh->node, hashent);
      uc = fresh;
    }
  }
  if (uc->count == UCOUNTS_COUNT_MAX)
    uc = nullptr;
  else
    uc->count++;
  local_irq_restore(flags);
  return uc;
}

void put_ucounts(ucounts *uc) {
  bool last;
  {
    irq_save_guard guard;
    last = --uc->count == 0;
    if (last)
      hlist_del_init(&uc->node);
  }
  if (last)
    kfree(uc);
}

// Raises *count by one if it stays within max. Interrupts masked.
bool inc_ucount_below(int *count, int max) {
  if (*count >= max)
    return false;
  ++*count;
  return true;
}

}  // namespace

ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type) {
  ucounts *uc = get_ucounts(ns, uid);
  if (!uc)
    return nullptr;
  ucounts *stop;
  {
    irq_save_guard guard;
    for (stop = uc; stop; stop = stop->ns->ucounts)
      if (!inc_ucount_below(&stop->ucount[type], stop->ns->ucount_max[type]))
        break;
    if (!stop)
      return uc;
    // A limit was reached: undo the charges made below it.
    for (ucounts *undo = uc; undo != stop; undo = undo->ns->ucounts)
      undo->ucount[type]--;
  }
  put_ucounts(uc);
  return nullptr;
}

void dec_ucount(ucounts *uc, ucount_type type) {
  {
    irq_save_guard guard;
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
      // A count never goes below zero.
      if (!WARN_ON_ONCE(iter->ucount[type] <= 0))
        iter->ucount[type]--;
    }
  }
  put_ucounts(uc);
}

}  // namespace zavik
