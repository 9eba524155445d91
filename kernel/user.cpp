// Per-user accounting records, one per uid in use, found through a small
// hash table. Counts may be dropped from any context, so the table and the
// counts change with interrupts masked.
#include <zavik/cred.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

constexpr unsigned UIDHASH_BITS = 7;
constexpr unsigned UIDHASH_SZ = 1u << UIDHASH_BITS;

hlist_head uidhash_table[UIDHASH_SZ];
kmem_cache *uid_cachep;

inline hlist_head *uidhashentry(kuid_t uid) {
  return &uidhash_table[((uid >> UIDHASH_BITS) + uid) & (UIDHASH_SZ - 1)];
}

// The record of uid with a new reference, or nullptr. Interrupts masked.
user_struct *uid_hash_find(kuid_t uid, hlist_head *hashent) {
  for (hlist_node *n = hashent->first; n; n = n->next) {
    user_struct *user = hlist_entry(n, user_struct, uidhash_node);
    if (uid_eq(user->uid, uid)) {
      atomic_inc(&user->count);
      return user;
    }
  }
  return nullptr;
}

}  // namespace

// The root user's record: static, never freed; the first task counts on it.
user_struct root_user = {
    .count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .sigpending = ATOMIC_INIT(0),
    .epoll_watches = ATOMIC_INIT(0),
    .locked_shm = 0,
    .unix_inflight = 0,
    .pipe_bufs = ATOMIC_INIT(0),
    .uidhash_node = {},
    .uid = GLOBAL_ROOT_UID,
    .locked_vm = ATOMIC_INIT(0),
    .unix_bytes = ATOMIC_INIT(0),
    .netlink_bytes = ATOMIC_INIT(0),
    .file_locks = ATOMIC_INIT(0),
    .sem_undo_bytes = ATOMIC_INIT(0),
    .listen_children = ATOMIC_INIT(0),
    .mcast_joins = ATOMIC_INIT(0),
};

user_struct *current_bounded_user() {
  return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN) ? get_uid(current_user()) : nullptr;
}

user_struct *find_user(kuid_t uid) {
  irq_save_guard guard;
  return uid_hash_find(uid, uidhashentry(uid));
}

void free_uid(user_struct *up) {
  if (!up)
    return;
  {
    irq_save_guard guard;
    if (!atomic_dec_and_test(&up->count))
      return;
    hlist_del_init(&up->uidhash_node);
  }
  kmem_cache_free(uid_cachep, up);
}

user_struct *alloc_uid(kuid_t uid) {
  hlist_head *hashent = uidhashentry(uid);
  {
    irq_save_guard guard;
    if (user_struct *up = uid_hash_find(uid, hashent))
      return up;
  }
  auto *new_user = static_cast<user_struct *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
  if (!new_user)
    return nullptr;
  new_user->uid = uid;
  atomic_set(&new_user->count, 1);
  // The allocation may have slept: another task may have added the uid.
  irq_save_guard guard;
  if (user_struct *up = uid_hash_find(uid, hashent)) {
    kmem_cache_free(uid_cachep, new_user);
    return up;
  }
  hlist_add_head(&new_user->uidhash_node, hashent);
  return new_user;
}

int uid_cache_init() {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  irq_save_guard guard;
  hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
  return 0;
}
subsys_initcall(uid_cache_init);

}  // namespace zavik
