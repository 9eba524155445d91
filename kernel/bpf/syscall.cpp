// The bpf system call: map and program descriptors, their reference counts,
// the identifier tables, the locked-memory charge and every command.
#include <zavik/anon_inodes.h>
#include <zavik/bottom_half.h>
#include <zavik/bpf.h>
#include <zavik/bpf_verifier.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/filter.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/idr.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/uaccess.h>
#include <zavik/version.h>
#include <zavik/workqueue.h>
#include <asm/page.h>
#include <net/filter_helpers.h>

namespace zavik {

// Copies the user's attribute record into a zeroed kernel copy and dispatches on the command
// number. Element commands share a wrapper that resolves the descriptor and copies the key, then
// choose an operation by map type. Creating a map or loading a program allocates, charges the
// pages to the user, assigns an identifier and installs a descriptor last, and a failure undoes
// the steps before it. From then on reference counts decide the lifetime: the last put withdraws
// the identifier first and leaves the freeing to a worker or an RCU callback.
int sysctl_unprivileged_bpf_disabled;
// Raised by prog_active_guard while an update or delete command changes a map.
int bpf_prog_active;

namespace {

// Commands.
enum : int {
  BPF_MAP_CREATE,
  BPF_MAP_LOOKUP_ELEM,
  BPF_MAP_UPDATE_ELEM,
  BPF_MAP_DELETE_ELEM,
  BPF_MAP_GET_NEXT_KEY,
  BPF_PROG_LOAD,
  BPF_OBJ_PIN,
  BPF_OBJ_GET,
  // The numbers are the call's interface, so entries cannot be reordered. 8 and 9 have no name
  // here and end in the default case of sys_bpf; counting resumes at 10, which makes
  // BPF_OBJ_GET_INFO_BY_FD 15.
  BPF_PROG_TEST_RUN = 10,
  BPF_PROG_GET_NEXT_ID,
  BPF_MAP_GET_NEXT_ID,
  BPF_PROG_GET_FD_BY_ID,
  BPF_MAP_GET_FD_BY_ID,
  BPF_OBJ_GET_INFO_BY_FD,
};

// The last byte each command's layout uses; every byte behind must be 0.
constexpr unsigned LAST_MAP_CREATE = 27, LAST_MAP_LOOKUP = 23, LAST_MAP_UPDATE = 31, LAST_MAP_DELETE = 15,
                   LAST_MAP_NEXT_KEY = 23, LAST_PROG_LOAD = 47, LAST_OBJ = 11, LAST_TEST_RUN = 39, LAST_NEXT_ID = 7,
                   LAST_BY_ID = 3, LAST_INFO = 15;

constexpr u32 BPF_PROG_TYPE_KPROBE = 2;
constexpr u32 BPF_F_STRICT_ALIGNMENT = 1;
constexpr u32 BPF_MAXINSNS = 4096;
constexpr int BPF_OBJ_NAME_LEN_TEXT = 128;

// The map types (NULL: no such type).
constexpr const bpf_map_ops *bpf_map_types[BPF_MAP_TYPE_MAX + 1] = {
    nullptr,
    &htab_ops,               // 1
    &array_ops,              // 2
    &prog_array_ops,         // 3
    &perf_event_array_ops,   // 4
    &htab_percpu_ops,        // 5
    &percpu_array_ops,       // 6
    nullptr,                 // 7
    nullptr,                 // 8
    &htab_lru_ops,           // 9
    &htab_lru_percpu_ops,    // 10
    &trie_map_ops,           // 11
    &array_of_maps_map_ops,  // 12
    &htab_of_maps_map_ops,   // 13
    &dev_map_ops,            // 14
};

// Identifiers run cyclically from 1 to 0x7fffffff (an end of 0 in the
// allocation calls).
DEFINE_IDR(prog_idr);  // under bottom halves disabled
DEFINE_IDR(map_idr);   // under interrupts masked

void __user *u64_to_user_ptr(u64 v) { return reinterpret_cast<void __user *>(static_cast<uintptr_t>(v)); }

// Rejects fields a command does not know instead of ignoring them. With last = 3 the scan starts
// at byte 4. Bytes the user did not supply read as zero because sys_bpf clears the record first.
bool attr_tail_nonzero(const bpf_attr *attr, unsigned last) {
  for (unsigned i = last + 1; i < sizeof(*attr); i++)
    if (attr->raw[i])
      return true;
  return false;
}

// A user record of actual_size bytes read as one of expected_size: more
// than a page is -E2BIG, bytes beyond expected_size must be zero (-E2BIG),
// -EFAULT where it cannot be read.
int check_uarg_tail_zero(const void __user *uaddr, size_t expected_size, size_t actual_size) {
  // Bounds the byte-by-byte loop below, whose length the user chooses.
  if (actual_size > PAGE_SIZE)
    return -E2BIG;
  if (!access_ok(uaddr, actual_size))
    return -EFAULT;
  const auto *p = static_cast<const u8 __user *>(uaddr);
  // A 44-byte record against an expected 40 has bytes 40 to 43 checked. A record no longer than
  // expected skips the loop.
  for (size_t i = expected_size; i < actual_size; i++) {
    u8 b;
    if (copy_from_user(&b, p + i, 1))
      return -EFAULT;
    if (b)
      return -E2BIG;
  }
  return 0;
}

// Gives obj the next free identifier of table and stores it in *id, with
// TableLock (the table's lock) held over the allocation; -ENOSPC when the
// table has no identifier left, or the allocation's error.
template <typename TableLock>
int alloc_obj_id(idr *table, void *obj, u32 *id) {
  // Memory is set aside here, where sleeping is allowed, because the allocation under the lock
  // must be GFP_ATOMIC.
  idr_preload(GFP_KERNEL);
  int nid;
  {
    TableLock guard;
    nid = idr_alloc_cyclic(table, obj, 1, 0, GFP_ATOMIC);
    // Stored before the lock is released, so whoever finds the object through the table under that
    // lock also sees its identifier.
    if (nid > 0)
      *id = static_cast<u32>(nid);
  }
  idr_preload_end();
  // The range starts at 1, so 0 is not an expected result; it is reported and refused because 0
  // means "no identifier" in free_obj_id.
  if (WARN_ON_ONCE(!nid))
    return -ENOSPC;
  return nid > 0 ? 0 : nid;
}

// Returns *id to table and clears it (nothing when there is none); without
// do_idr_lock the caller holds TableLock already.
template <typename TableLock>
void free_obj_id(idr *table, u32 *id, bool do_idr_lock) {
  if (!*id)
    return;
  if (do_idr_lock) {
    TableLock guard;
    idr_remove(table, static_cast<int>(*id));
  } else {
    idr_remove(table, static_cast<int>(*id));
  }
  *id = 0;
}

// The limit is in bytes and is rounded down to whole pages: with 4096-byte pages, 65536 bytes
// allow 16.
unsigned long memlock_limit() { return rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT; }

// ---- Maps ----------------------------------------------------------------------

void bpf_map_show_fdinfo(seq_file *m, file *filp);
int bpf_map_release(inode *, file *filp);

const file_operations bpf_map_fops = {
    .release = bpf_map_release,
    .show_fdinfo = bpf_map_show_fdinfo,
};

// Adds first and checks afterwards, so two tasks charging at once cannot both slip under the
// limit. With a limit of 16 pages and 10 in use, a map of 7 reaches 17, is taken back and fails; a
// map of 6 reaches exactly 16 and passes.
int bpf_map_charge_memlock(bpf_map *map) {
  user_struct *user = get_uid(current_user());
  if (static_cast<unsigned long>(atomic_add_return(static_cast<int>(map->pages), &user->locked_vm)) >
      memlock_limit()) {
    atomic_sub(static_cast<int>(map->pages), &user->locked_vm);
    free_uid(user);
    return -EPERM;
  }
  // The map keeps the user reference, so the charge can be returned after the creating task has
  // gone.
  map->user = user;
  return 0;
}

// Needs a successful charge before it. It uses map->user and not the current user, since the last
// reference may be dropped by another user's task and this then runs in a worker.
void bpf_map_uncharge_memlock(bpf_map *map) {
  user_struct *user = map->user;
  atomic_sub(static_cast<int>(map->pages), &user->locked_vm);
  free_uid(user);
}

int bpf_map_alloc_id(bpf_map *map) {
  return alloc_obj_id<irq_save_guard>(&map_idr, map, &map->id);  // the map table lock
}

void bpf_map_free_id(bpf_map *map, bool do_idr_lock) { free_obj_id<irq_save_guard>(&map_idr, &map->id, do_idr_lock); }

// The uncharge comes first because it reads pages and user from the map, which map_free releases.
void bpf_map_free_deferred(work_struct *work) {
  bpf_map *map = container_of(work, bpf_map, work);
  bpf_map_uncharge_memlock(map);
  map->ops->map_free(map);
}

// The identifier goes at once, so no new lookup can find the dying map, while the freeing is left
// to a worker and does not run in the context of the caller. do_idr_lock is false only when the
// caller already holds the table lock.
void __bpf_map_put(bpf_map *map, bool do_idr_lock) {
  if (atomic_dec_and_test(&map->refcnt)) {
    bpf_map_free_id(map, do_idr_lock);
    INIT_WORK(&map->work, bpf_map_free_deferred);
    schedule_work(&map->work);
  }
}

// For a map found through the identifier table, where the count may already have dropped to zero.
// The addition is skipped at zero and the old count returned, so a map on its way out gives
// -ENOENT and is not revived. The caller holds the table lock.
bpf_map *bpf_map_inc_not_zero(bpf_map *map, bool uref) {
  int refold = atomic_fetch_add_unless(&map->refcnt, 1, 0);
  if (refold >= BPF_MAX_REFCNT) {
    // Gives back the reference just added. The lock is not taken again because the caller has it.
    __bpf_map_put(map, false);
    return ERR_PTR<bpf_map>(-EBUSY);
  }
  if (!refold)
    return ERR_PTR<bpf_map>(-ENOENT);
  if (uref)
    atomic_inc(&map->usercnt);
  return map;
}

// The type's own hook runs while the file's references still keep the map alive.
int bpf_map_release(inode *, file *filp) {
  auto *map = static_cast<bpf_map *>(filp->private_data);
  if (map->ops->map_release)
    map->ops->map_release(map, filp);
  bpf_map_put_with_uref(map);
  return 0;
}

void bpf_map_show_fdinfo(seq_file *m, file *filp) {
  auto *map = static_cast<const bpf_map *>(filp->private_data);
  // memlock is reported in bytes, not pages: 3 pages of 4096 bytes print as 12288.
  seq_printf(m, "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\nmemlock:\t%llu\n",
             map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags,
             static_cast<unsigned long long>(map->pages) * PAGE_SIZE);
  if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY) {
    const bpf_array *array = container_of(map, bpf_array, map);
    // A zero owner type means that no program type is recorded for the array, and the owner lines
    // are left out.
    if (array->owner_prog_type)
      seq_printf(m, "owner_prog_type:\t%u\nowner_jited:\t%u\n", array->owner_prog_type, array->owner_jited ? 1 : 0);
  }
}

// The bound keeps the index inside the table. Types 0, 7 and 8 pass it but have null entries, so
// callers must test the result.
const bpf_map_ops *find_map_type(u32 type) {
  if (type > BPF_MAP_TYPE_MAX)
    return nullptr;
  return bpf_map_types[type];
}

// Until the identifier exists nobody else can see the map, so early failures call map_free
// directly. The allocator checks the sizes and flags and sets pages, which the charge then relies
// on.
int map_create(const bpf_attr *attr) {
  if (attr_tail_nonzero(attr, LAST_MAP_CREATE))
    return -EINVAL;
  if (attr->create.map_flags & BPF_F_NUMA_NODE) {
    int node = static_cast<int>(attr->create.numa_node);
    // One memory node: 0, or none named.
    if (node != -1 && node != 0)
      return -EINVAL;
  }
  const bpf_map_ops *ops = find_map_type(attr->create.map_type);
  if (!ops)
    return -EINVAL;
  bpf_map *map = ops->map_alloc(attr);
  if (IS_ERR(map))
    return PTR_ERR<int>(map);
  // Must be set before the charge, because the failure paths below free the map through ops.
  map->ops = ops;
  map->map_type = attr->create.map_type;
  atomic_set(&map->refcnt, 1);
  // Both counts start at one on behalf of the descriptor made below, and bpf_map_release drops
  // both.
  atomic_set(&map->usercnt, 1);

  int err = bpf_map_charge_memlock(map);
  if (err) {
    map->ops->map_free(map);
    return err;
  }
  // After this succeeds another task can find the map by identifier and take a reference, so it
  // may no longer be freed directly.
  err = bpf_map_alloc_id(map);
  if (err) {
    bpf_map_uncharge_memlock(map);
    map->ops->map_free(map);
    return err;
  }
  int fd = bpf_map_new_fd(map);
  // The map has its identifier by now: it goes the normal way.
  if (fd < 0)
    bpf_map_put_with_uref(map);
  return fd;
}

// The bytes a value takes in the element calls.
u32 sys_value_size(const bpf_map *map) {
  // Used for the kernel buffer and for both user copies, so user space must supply this many
  // bytes.
  switch (map->map_type) {
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_LRU_PERCPU_HASH:
    case BPF_MAP_TYPE_PERCPU_ARRAY:
      // One slot per processor, each padded to 8 bytes: a 12-byte value takes 16, which makes 64
      // bytes with four processors.
      return round_up(map->value_size, 8u) * NR_CPUS;
    case BPF_MAP_TYPE_PROG_ARRAY:
    case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
    case BPF_MAP_TYPE_ARRAY_OF_MAPS:
    case BPF_MAP_TYPE_HASH_OF_MAPS:
      // For maps of maps the four bytes hold a descriptor on update and an identifier on lookup.
      return sizeof(u32);
    default:
      return map->value_size;
  }
}

bool is_map_of_maps(const bpf_map *map) {
  return map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS || map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS;
}

// The hash of maps is left out on purpose: it is keyed by arbitrary bytes and has its own lookup
// and update functions.
bool is_fd_array(const bpf_map *map) {
  return map->map_type == BPF_MAP_TYPE_PROG_ARRAY || map->map_type == BPF_MAP_TYPE_PERF_EVENT_ARRAY ||
         map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS;
}

// The program-active count is raised around changes made by the call.
struct prog_active_guard {
  // The count nests, and the destructor lowers it again however the scope is left. Copying is
  // forbidden because a copy would lower it twice.
  prog_active_guard() { bpf_prog_active++; }
  ~prog_active_guard() { bpf_prog_active--; }
  prog_active_guard(const prog_active_guard &) = delete;
  prog_active_guard &operator=(const prog_active_guard &) = delete;
};

// The common steps of the element commands: every attribute byte behind
// last is zero (-EINVAL), the descriptor is a map's (-EBADF, -EINVAL), and
// the key is copied in (a null key pointer stays null where key_optional).
// fn(map, map_file, key) does the rest; the key is freed after it.
template <typename Fn>
int with_map_key(const bpf_attr *attr, unsigned last, bool key_optional, Fn fn) {
  if (attr_tail_nonzero(attr, last))
    return -EINVAL;
  // The file stays held until this function returns, which keeps the map alive throughout fn
  // without a reference of its own.
  fd_ref f(fdget(attr->elem.map_fd));
  bpf_map *map = __bpf_map_get(f.get());
  if (IS_ERR(map))
    return PTR_ERR<int>(map);
  void *key = nullptr;
  // Only map_get_next_key allows a null key, which asks for the first key. For the other commands
  // a null pointer goes to memdup_user like any address.
  if (attr->elem.key || !key_optional) {
    key = memdup_user(u64_to_user_ptr(attr->elem.key), map->key_size);
    if (IS_ERR(key))
      return PTR_ERR<int>(key);
  }
  int err = fn(map, f.get(), key);
  kfree(key);
  return err;
}

// Copies the value into a kernel buffer first and to the user afterwards, so that no user memory
// is touched inside the RCU section. The type-specific helpers come before the generic branch
// because their stored form differs from what the user reads.
int map_lookup_elem(const bpf_attr *attr) {
  return with_map_key(attr, LAST_MAP_LOOKUP, false, [attr](bpf_map *map, file *, void *key) {
    u32 value_size = sys_value_size(map);
    void *value = kmalloc(value_size, GFP_USER | __GFP_NOWARN);
    if (!value)
      return -ENOMEM;
    int err;
    if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH) {
      err = bpf_percpu_hash_copy(map, key, value);
    } else if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
      err = bpf_percpu_array_copy(map, key, value);
    } else if (is_fd_array(map)) {
      err = bpf_fd_array_map_lookup_elem(map, key, static_cast<u32 *>(value));
    } else if (map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS) {
      err = bpf_fd_htab_map_lookup_elem(map, key, static_cast<u32 *>(value));
    } else {
      // Covers both the lookup and the memcpy, since the element found may be freed once the read
      // section ends.
      rcu_read_guard rcu;
      // A map type may supply a separate lookup for the system call, which is preferred over the
      // one programs use.
      void *ptr = map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, key)
                                                     : map->ops->map_lookup_elem(map, key);
      if (ptr)
        memcpy(value, ptr, value_size);
      err = ptr ? 0 : -ENOENT;
    }
    // This copy may fault and sleep, so it runs after the read section has closed.
    if (!err && copy_to_user(u64_to_user_ptr(attr->elem.value), value, value_size))
      err = -EFAULT;
    kfree(value);
    return err;
  });
}

int map_update_elem(const bpf_attr *attr) {
  return with_map_key(attr, LAST_MAP_UPDATE, false, [attr](bpf_map *map, file *map_file, void *key) {
    u32 value_size = sys_value_size(map);
    void *value = kmalloc(value_size, GFP_USER | __GFP_NOWARN);
    if (!value)
      return -ENOMEM;
    // The whole value is fetched before any guard is taken, because a user copy may sleep.
    if (copy_from_user(value, u64_to_user_ptr(attr->elem.value), value_size)) {
      kfree(value);
      return -EFAULT;
    }
    int err;
    {
      // The scope ends before synchronize_sched below: waiting for a grace period inside an RCU
      // read section would never finish.
      prog_active_guard active;
      u64 flags = attr->elem.flags;
      if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH) {
        err = bpf_percpu_hash_update(map, key, value, flags);
      } else if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
        err = bpf_percpu_array_update(map, key, value, flags);
      } else if (is_fd_array(map)) {
        rcu_read_guard rcu;
        err = bpf_fd_array_map_update_elem(map, map_file, key, value, flags);
      } else if (map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS) {
        rcu_read_guard rcu;
        err = bpf_fd_htab_map_update_elem(map, map_file, key, value, flags);
      } else {
        rcu_read_guard rcu;
        err = map->ops->map_update_elem(map, key, value, flags);
      }
    }
    // No running program may still use a replaced inner map.
    if (is_map_of_maps(map))
      synchronize_sched();
    kfree(value);
    return err;
  });
}

// Takes the same guards as an update, and closes them before waiting for programs that may still
// be using a removed inner map.
int map_delete_elem(const bpf_attr *attr) {
  return with_map_key(attr, LAST_MAP_DELETE, false, [](bpf_map *map, file *, void *key) {
    int err;
    {
      prog_active_guard active;
      rcu_read_guard rcu;
      err = map->ops->map_delete_elem(map, key);
    }
    if (is_map_of_maps(map))
      synchronize_sched();
    return err;
  });
}

// The key found goes to the user address in attr->elem.value, the field that holds the value
// pointer in the other commands. An error from the map, such as -ENOENT after the last key, leaves
// the user's buffer untouched.
int map_get_next_key(const bpf_attr *attr) {
  return with_map_key(attr, LAST_MAP_NEXT_KEY, true, [attr](bpf_map *map, file *, void *key) {
    void *next_key = kmalloc(map->key_size, GFP_USER);
    if (!next_key)
      return -ENOMEM;
    int err;
    {
      rcu_read_guard rcu;
      err = map->ops->map_get_next_key(map, key, next_key);
    }
    if (!err && copy_to_user(u64_to_user_ptr(attr->elem.value), next_key, map->key_size))
      err = -EFAULT;
    kfree(next_key);
    return err;
  });
}

// ---- Programs ------------------------------------------------------------------

void bpf_prog_show_fdinfo(seq_file *m, file *filp);
int bpf_prog_release(inode *, file *filp);

const file_operations bpf_prog_fops = {
    .release = bpf_prog_release,
    .show_fdinfo = bpf_prog_show_fdinfo,
};

// aux->user is set only on success, so bpf_prog_uncharge_memlock may be called only after this
// returned 0.
int bpf_prog_charge_memlock(bpf_prog *prog) {
  user_struct *user = get_uid(current_user());
  int ret = __bpf_prog_charge(user, prog->pages);
  if (ret) {
    free_uid(user);
    return ret;
  }
  prog->aux->user = user;
  return 0;
}

// The user is read from the program and not from the current task, since this also runs from an
// RCU callback.
void bpf_prog_uncharge_memlock(bpf_prog *prog) {
  user_struct *user = prog->aux->user;
  __bpf_prog_uncharge(user, prog->pages);
  free_uid(user);
}

int bpf_prog_alloc_id(bpf_prog *prog) {
  return alloc_obj_id<bh_guard>(&prog_idr, prog, &prog->aux->id);  // the program table lock
}

// A program that failed before it got an identifier has none.
void bpf_prog_free_id(bpf_prog *prog, bool do_idr_lock) {
  free_obj_id<bh_guard>(&prog_idr, &prog->aux->id, do_idr_lock);
}

// Drops the reference held on each map the program uses. Pointer and count are cleared, so a
// second call finds nothing to release.
void free_used_maps(bpf_prog_aux *aux) {
  for (u32 i = 0; i < aux->used_map_cnt; i++)
    bpf_map_put(aux->used_maps[i]);
  kfree(aux->used_maps);
  aux->used_maps = nullptr;
  aux->used_map_cnt = 0;
}

// Runs once no reader can still be executing the program. The uncharge needs aux->user and
// prog->pages, so it precedes bpf_prog_free.
void __bpf_prog_put_rcu(rcu_head *rcu) {
  bpf_prog_aux *aux = container_of(rcu, bpf_prog_aux, rcu);
  free_used_maps(aux);
  bpf_prog_uncharge_memlock(aux->prog);
  bpf_prog_free(aux->prog);
}

// The identifier is withdrawn first, so no new reference can be gained through the table. The
// memory waits for a grace period, because a processor may still be running the program.
void __bpf_prog_put(bpf_prog *prog, bool do_idr_lock) {
  if (atomic_dec_and_test(&prog->aux->refcnt)) {
    bpf_prog_free_id(prog, do_idr_lock);
    bpf_prog_kallsyms_del(prog);
    call_rcu(&prog->aux->rcu, __bpf_prog_put_rcu);
  }
}

int bpf_prog_release(inode *, file *filp) {
  bpf_prog_put(static_cast<bpf_prog *>(filp->private_data));
  return 0;
}

void bpf_prog_show_fdinfo(seq_file *m, file *filp) {
  auto *prog = static_cast<const bpf_prog *>(filp->private_data);
  char prog_tag[2 * BPF_PROG_TAG_SIZE + 1];
  static constexpr char hex[] = "0123456789abcdef";
  // Each byte becomes two digits, high half first: 0x3f is written as "3f". The buffer holds two
  // characters per byte and the terminator.
  for (unsigned i = 0; i < BPF_PROG_TAG_SIZE; i++) {
    prog_tag[2 * i] = hex[prog->tag[i] >> 4];
    prog_tag[2 * i + 1] = hex[prog->tag[i] & 0xf];
  }
  prog_tag[2 * BPF_PROG_TAG_SIZE] = '\0';
  seq_printf(m, "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\n", prog->type,
             prog->jited ? 1u : 0u, prog_tag, static_cast<unsigned long long>(prog->pages) * PAGE_SIZE);
}

// A null type accepts any program. The reference is taken while the file is still held, so the
// program cannot vanish in between, and the caller must drop it with bpf_prog_put.
bpf_prog *__bpf_prog_get(u32 ufd, const u32 *type) {
  fd_ref f(fdget(ufd));
  if (!f)
    return ERR_PTR<bpf_prog>(-EBADF);
  if (f->f_op != &bpf_prog_fops)
    return ERR_PTR<bpf_prog>(-EINVAL);
  auto *prog = static_cast<bpf_prog *>(f->private_data);
  if (type && prog->type != *type)
    return ERR_PTR<bpf_prog>(-EINVAL);
  return bpf_prog_inc(prog);
}

// Checks the request, copies the instructions, has them verified, selects how they will run and
// only then makes the program visible. The two labels at the end undo the steps in reverse order.
int bpf_prog_load(const bpf_attr *attr) {
  if (attr_tail_nonzero(attr, LAST_PROG_LOAD))
    return -EINVAL;
  if (attr->load.prog_flags & ~BPF_F_STRICT_ALIGNMENT)
    return -EINVAL;
  char text[BPF_OBJ_NAME_LEN_TEXT];
  if (__strncpy_from_user_asm(text, static_cast<const char __user *>(u64_to_user_ptr(attr->load.text)),
                              sizeof(text) - 1) < 0)
    return -EFAULT;
  text[sizeof(text) - 1] = '\0';
  // An empty program gets the same -E2BIG as one of more than 4096 instructions.
  if (attr->load.insn_cnt == 0 || attr->load.insn_cnt > BPF_MAXINSNS)
    return -E2BIG;
  u32 type = attr->load.prog_type;
  if (type == BPF_PROG_TYPE_KPROBE && attr->load.kern_version != ZAVIK_VERSION_CODE)
    return -EINVAL;
  // Socket filters and cgroup packet programs are the only types that can be loaded without
  // CAP_SYS_ADMIN.
  if (type != BPF_PROG_TYPE_SOCKET_FILTER && type != BPF_PROG_TYPE_CGROUP_SKB && !capable(CAP_SYS_ADMIN))
    return -EPERM;

  bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(attr->load.insn_cnt), GFP_USER);
  if (!prog)
    return -ENOMEM;
  int err = bpf_prog_charge_memlock(prog);
  if (err) {
    bpf_prog_free(prog);
    return err;
  }
  prog->len = attr->load.insn_cnt;
  err = -EFAULT;
  // An instruction takes 8 bytes, so the longest program copies 4096 * 8 = 32768.
  if (copy_from_user(prog->insnsi, u64_to_user_ptr(attr->load.insns), static_cast<unsigned long>(prog->len) * 8))
    goto free_prog;
  prog->orig_prog = nullptr;
  prog->jited = 0;
  // This one reference belongs to the descriptor created at the end.
  atomic_set(&prog->aux->refcnt, 1);

  // The type's record gives the verifier its context rules and helpers.
  err = -EINVAL;
  prog->aux->ops = bpf_prog_type_ops(type);
  if (!prog->aux->ops)
    goto free_prog;
  prog->type = type;

  // Passed by address so that the verifier can put another program in place of this one; the steps
  // after it, cleanup included, use whatever prog then points to.
  err = bpf_check(&prog, attr);
  if (err < 0)
    goto free_used_maps;

  prog = bpf_prog_select_runtime(prog, &err);
  if (err < 0)
    goto free_used_maps;
  // The last step that can be undone by hand. Once the identifier exists another task may hold a
  // reference, so a failed descriptor below goes through bpf_prog_put.
  err = bpf_prog_alloc_id(prog);
  if (err)
    goto free_used_maps;
  bpf_prog_kallsyms_add(prog);
  err = bpf_prog_new_fd(prog);
  if (err < 0)
    bpf_prog_put(prog);
  return err;

// Entered when the verifier or a later step fails, as maps may have been collected by then. It
// falls through to free_prog, where earlier failures enter directly.
free_used_maps:
  free_used_maps(prog->aux);
free_prog:
  bpf_prog_uncharge_memlock(prog);
  bpf_prog_free(prog);
  return err;
}

int bpf_prog_test_run(const bpf_attr *attr, bpf_attr __user *uattr) {
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (attr_tail_nonzero(attr, LAST_TEST_RUN))
    return -EINVAL;
  bpf_prog *prog = bpf_prog_get(attr->test.prog_fd);
  if (IS_ERR(prog))
    return PTR_ERR<int>(prog);
  // Stays the answer for program types that have no test hook.
  int ret = -ENOTSUPP;
  if (prog->aux->ops && prog->aux->ops->test_run)
    ret = prog->aux->ops->test_run(prog, attr, uattr);
  bpf_prog_put(prog);
  return ret;
}

// ---- Identifiers and information -------------------------------------------------

int bpf_obj_get_next_id(const bpf_attr *attr, bpf_attr __user *uattr, idr *table, bool bh) {
  // The upper bound keeps the addition below from overflowing: the largest accepted start,
  // 0x7ffffffe, gives 0x7fffffff.
  if (attr_tail_nonzero(attr, LAST_NEXT_ID) || attr->id.start_id >= 0x7fffffffu)
    return -EINVAL;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  // The search includes its starting point, so one is added to move past the identifier the user
  // already has. A start of 0 finds the first object.
  int next_id = static_cast<int>(attr->id.start_id) + 1;
  void *found;
  // bh selects the lock that belongs to the table: true for programs, false for maps.
  if (bh) {
    bh_guard guard;
    found = idr_get_next(table, &next_id);
  } else {
    irq_save_guard guard;
    found = idr_get_next(table, &next_id);
  }
  if (!found)
    return -ENOENT;
  // Copied out after the lock is released, because writing to user memory may sleep. Only the
  // number is returned, so the object may be gone when the user asks for it.
  u32 out = static_cast<u32>(next_id);
  if (copy_to_user(&uattr->id.next_id, &out, sizeof(out)))
    return -EFAULT;
  return 0;
}

// A new descriptor for the object of table whose identifier the attribute
// names: -ENOENT for none, or get's error where the object is going away
// or has too many references; TableLock is the table's lock, held while
// get takes the reference, and put drops it where no descriptor can be made.
template <typename TableLock, typename T>
int obj_get_fd_by_id(const bpf_attr *attr, idr *table, T *(*get)(T *), int (*new_fd)(T *), void (*put)(T *)) {
  if (attr_tail_nonzero(attr, LAST_BY_ID))
    return -EINVAL;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  T *obj;
  {
    TableLock guard;
    // An unlocked gap between finding the object and taking the reference would let its last
    // holder free it.
    obj = static_cast<T *>(idr_find(table, static_cast<int>(attr->id.start_id)));
    obj = obj ? get(obj) : ERR_PTR<T>(-ENOENT);
  }
  if (IS_ERR(obj))
    return PTR_ERR<int>(obj);
  int fd = new_fd(obj);
  if (fd < 0)
    put(obj);
  return fd;
}

// Gives bpf_map_inc_not_zero the one-argument form that obj_get_fd_by_id expects.
bpf_map *bpf_map_inc_not_zero_uref(bpf_map *map) { return bpf_map_inc_not_zero(map, true); }

int bpf_prog_get_fd_by_id(const bpf_attr *attr) {
  return obj_get_fd_by_id<bh_guard>(attr, &prog_idr, bpf_prog_inc_not_zero, bpf_prog_new_fd, bpf_prog_put);
}

// Takes both counts, because closing the new descriptor drops both.
int bpf_map_get_fd_by_id(const bpf_attr *attr) {
  return obj_get_fd_by_id<irq_save_guard>(attr, &map_idr, bpf_map_inc_not_zero_uref, bpf_map_new_fd,
                                          bpf_map_put_with_uref);
}

// Shared with user space, so the layout is fixed. The lengths and instruction pointers are also
// input: they describe the user's buffers before the call.
struct bpf_prog_info {
  u32 type;
  u32 id;
  u8 tag[BPF_PROG_TAG_SIZE];
  u32 jited_prog_len;
  u32 xlated_prog_len;
  u64 jited_prog_insns;
  u64 xlated_prog_insns;
};
static_assert(sizeof(bpf_prog_info) == 40, "the program information record is 40 bytes");

struct bpf_map_info {
  u32 type;
  u32 id;
  u32 key_size;
  u32 value_size;
  u32 max_entries;
  u32 map_flags;
};
static_assert(sizeof(bpf_map_info) == 24, "the map information record is 24 bytes");

// Zeroes the kernel's information record of size bytes and gives the bytes
// of the user's record it fills: the attribute's length, cut to size; a
// longer user record must end in zero bytes (check_uarg_tail_zero's errors).
int info_begin(const bpf_attr *attr, void *info, size_t size, u32 *info_len) {
  *info_len = attr->info.info_len;
  int err = check_uarg_tail_zero(u64_to_user_ptr(attr->info.info), size, *info_len);
  if (err)
    return err;
  *info_len = min(static_cast<u32>(size), *info_len);
  // Clears the whole record, not just the part the user asked for, so no stale stack bytes can be
  // copied out.
  memset(info, 0, size);
  return 0;
}

// Writes the first info_len bytes of info to the user's record and the
// length used to the attribute; -EFAULT where either cannot be written.
int copy_info_to_user(bpf_attr __user *uattr, void __user *uinfo, const void *info, u32 info_len) {
  if (copy_to_user(uinfo, info, info_len) || copy_to_user(&uattr->info.info_len, &info_len, sizeof(info_len)))
    return -EFAULT;
  return 0;
}

// Reads the user's record for its buffer addresses and sizes, fills in the program's data and
// writes the record back.
int bpf_prog_get_info_by_fd(bpf_prog *prog, const bpf_attr *attr, bpf_attr __user *uattr) {
  void __user *uinfo = u64_to_user_ptr(attr->info.info);
  bpf_prog_info info;
  u32 info_len;
  int err = info_begin(attr, &info, sizeof(info), &info_len);
  if (err)
    return err;
  // With a short user record the fields beyond info_len stay zero, and a zero length below means
  // that no code is copied.
  if (copy_from_user(&info, uinfo, info_len))
    return -EFAULT;
  info.type = prog->type;
  info.id = prog->aux->id;
  memcpy(info.tag, prog->tag, sizeof(prog->tag));
  // Without the capability both lengths read as 0 and no instructions are handed out, while type,
  // identifier and tag still are.
  if (!capable(CAP_SYS_ADMIN)) {
    info.jited_prog_len = 0;
    info.xlated_prog_len = 0;
  } else {
    // The user's buffer size is saved before the field is overwritten with the real length. For 60
    // instructions and a 100-byte buffer the translated part copies 100 bytes and reports 480,
    // which tells the user how much room is needed.
    u32 ulen = info.jited_prog_len;
    info.jited_prog_len = prog->jited_len;
    if (info.jited_prog_len && ulen &&
        copy_to_user(u64_to_user_ptr(info.jited_prog_insns), reinterpret_cast<const void *>(prog->bpf_func),
                     min(info.jited_prog_len, ulen)))
      return -EFAULT;
    ulen = info.xlated_prog_len;
    info.xlated_prog_len = prog->len * static_cast<u32>(sizeof(bpf_insn));
    if (info.xlated_prog_len && ulen &&
        copy_to_user(u64_to_user_ptr(info.xlated_prog_insns), prog->insnsi, min(info.xlated_prog_len, ulen)))
      return -EFAULT;
  }
  return copy_info_to_user(uattr, uinfo, &info, info_len);
}

// Unlike the program form, this takes no input from the user's record, so nothing is read from it
// beyond the check of its tail.
int bpf_map_get_info_by_fd(const bpf_map *map, const bpf_attr *attr, bpf_attr __user *uattr) {
  void __user *uinfo = u64_to_user_ptr(attr->info.info);
  bpf_map_info info;
  u32 info_len;
  int err = info_begin(attr, &info, sizeof(info), &info_len);
  if (err)
    return err;
  info.type = map->map_type;
  info.id = map->id;
  info.key_size = map->key_size;
  info.value_size = map->value_size;
  info.max_entries = map->max_entries;
  info.map_flags = map->map_flags;
  return copy_info_to_user(uattr, uinfo, &info, info_len);
}

int bpf_obj_get_info_by_fd(const bpf_attr *attr, bpf_attr __user *uattr) {
  if (attr_tail_nonzero(attr, LAST_INFO))
    return -EINVAL;
  fd_ref f(fdget(attr->info.bpf_fd));
  if (!f)
    return -EBADFD;
  // The file's operations table identifies the kind of object, so private_data is cast only after
  // the match.
  if (f->f_op == &bpf_prog_fops)
    return bpf_prog_get_info_by_fd(static_cast<bpf_prog *>(f->private_data), attr, uattr);
  if (f->f_op == &bpf_map_fops)
    return bpf_map_get_info_by_fd(static_cast<bpf_map *>(f->private_data), attr, uattr);
  return -EINVAL;
}

int bpf_obj_pin(const bpf_attr *attr) {
  if (attr_tail_nonzero(attr, LAST_OBJ))
    return -EINVAL;
  return bpf_obj_pin_user(attr->obj.bpf_fd, static_cast<const char __user *>(u64_to_user_ptr(attr->obj.pathname)));
}

int bpf_obj_get(const bpf_attr *attr) {
  if (attr_tail_nonzero(attr, LAST_OBJ))
    return -EINVAL;
  return bpf_obj_get_user(static_cast<const char __user *>(u64_to_user_ptr(attr->obj.pathname)));
}

}  // namespace

// ---- References shared with the map types and the socket layer -------------------

bpf_map *bpf_map_inc(bpf_map *map, bool uref) {
  // Does not test for zero, so the caller must already have something that keeps the map alive,
  // such as a reference or a held file. An addition that passes the maximum is taken back.
  if (atomic_inc_return(&map->refcnt) > BPF_MAX_REFCNT) {
    atomic_dec(&map->refcnt);
    return ERR_PTR<bpf_map>(-EBUSY);
  }
  if (uref)
    atomic_inc(&map->usercnt);
  return map;
}

// Takes the map table lock when the count reaches zero, so it must not be called with that lock
// held.
void bpf_map_put(bpf_map *map) { __bpf_map_put(map, true); }

// usercnt counts user-space holders apart from all references. When the last of them goes the hook
// may run although programs or other maps still hold the map.
void bpf_map_put_uref(bpf_map *map) {
  if (atomic_dec_and_test(&map->usercnt) && map->ops->map_release_uref)
    map->ops->map_release_uref(map);
}

// The user count must go first, since the second put may drop the last reference and start the
// freeing.
void bpf_map_put_with_uref(bpf_map *map) {
  bpf_map_put_uref(map);
  bpf_map_put(map);
}

// Borrows the map without taking a reference: the pointer is good only while the caller holds the
// file. A null file gives -EBADF and a file of another kind -EINVAL.
bpf_map *__bpf_map_get(file *f) {
  if (!f)
    return ERR_PTR<bpf_map>(-EBADF);
  if (f->f_op != &bpf_map_fops)
    return ERR_PTR<bpf_map>(-EINVAL);
  return static_cast<bpf_map *>(f->private_data);
}

// The reference is taken before f is released at return, so the result outlives the descriptor.
bpf_map *bpf_map_get_with_uref(u32 ufd) {
  fd_ref f(fdget(ufd));
  bpf_map *map = __bpf_map_get(f.get());
  if (IS_ERR(map))
    return map;
  return bpf_map_inc(map, true);
}

// On success the descriptor takes over the caller's reference and user count, which
// bpf_map_release gives back. On failure they stay with the caller.
int bpf_map_new_fd(bpf_map *map) {
  return anon_inode_getfd("bpf-map", &bpf_map_fops, map, O_RDWR | O_CLOEXEC);
}

bool bpf_map_is_file(const file *f) { return f->f_op == &bpf_map_fops; }
bool bpf_prog_is_file(const file *f) { return f->f_op == &bpf_prog_fops; }

// Takes i references in one step, all or none: when the total passes the maximum, the whole amount
// is withdrawn.
bpf_prog *bpf_prog_add(bpf_prog *prog, int i) {
  if (atomic_add_return(i, &prog->aux->refcnt) > BPF_MAX_REFCNT) {
    atomic_sub(i, &prog->aux->refcnt);
    return ERR_PTR<bpf_prog>(-EBUSY);
  }
  return prog;
}

void bpf_prog_sub(bpf_prog *prog, int i) {
  // Only error paths take back what they added: the last reference is
  // never theirs.
  WARN_ON(atomic_sub_return(i, &prog->aux->refcnt) == 0);
}

// The counterpart of bpf_map_inc_not_zero, called under the program table lock. Old count 0 means
// that the program is already being torn down and gives -ENOENT.
bpf_prog *bpf_prog_inc_not_zero(bpf_prog *prog) {
  int refold = atomic_fetch_add_unless(&prog->aux->refcnt, 1, 0);
  if (refold >= BPF_MAX_REFCNT) {
    __bpf_prog_put(prog, false);
    return ERR_PTR<bpf_prog>(-EBUSY);
  }
  if (!refold)
    return ERR_PTR<bpf_prog>(-ENOENT);
  return prog;
}

void bpf_prog_put(bpf_prog *prog) { __bpf_prog_put(prog, true); }

bpf_prog *bpf_prog_get(u32 ufd) { return __bpf_prog_get(ufd, nullptr); }
bpf_prog *bpf_prog_get_type(u32 ufd, u32 type) { return __bpf_prog_get(ufd, &type); }

// As with maps, success passes the caller's reference to the descriptor, and failure leaves it to
// the caller to put.
int bpf_prog_new_fd(bpf_prog *prog) {
  return anon_inode_getfd("bpf-prog", &bpf_prog_fops, prog, O_RDWR | O_CLOEXEC);
}

ZAVIK_ASM_LINKAGE long sys_bpf(int cmd, bpf_attr __user *uattr, unsigned int size) {
  if (sysctl_unprivileged_bpf_disabled && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  // A record longer than the kernel's is accepted if the extra bytes are zero, so programs built
  // for a larger layout work as long as they use none of its new fields.
  int err = check_uarg_tail_zero(uattr, sizeof(bpf_attr), size);
  if (err)
    return err;
  size = min(static_cast<unsigned int>(sizeof(bpf_attr)), size);
  bpf_attr attr;
  // A shorter record leaves the remaining fields zero, which the commands read as not given.
  memset(&attr, 0, sizeof(attr));
  if (copy_from_user(&attr, uattr, size))
    return -EFAULT;
  switch (cmd) {
    case BPF_MAP_CREATE:
      return map_create(&attr);
    case BPF_MAP_LOOKUP_ELEM:
      return map_lookup_elem(&attr);
    case BPF_MAP_UPDATE_ELEM:
      return map_update_elem(&attr);
    case BPF_MAP_DELETE_ELEM:
      return map_delete_elem(&attr);
    case BPF_MAP_GET_NEXT_KEY:
      return map_get_next_key(&attr);
    case BPF_PROG_LOAD:
      return bpf_prog_load(&attr);
    case BPF_OBJ_PIN:
      return bpf_obj_pin(&attr);
    case BPF_OBJ_GET:
      return bpf_obj_get(&attr);
    case BPF_PROG_TEST_RUN:
      // Commands that also get uattr write results back into the user's own record, since attr is
      // only a copy.
      return bpf_prog_test_run(&attr, uattr);
    case BPF_PROG_GET_NEXT_ID:
      return bpf_obj_get_next_id(&attr, uattr, &prog_idr, true);
    case BPF_MAP_GET_NEXT_ID:
      return bpf_obj_get_next_id(&attr, uattr, &map_idr, false);
    case BPF_PROG_GET_FD_BY_ID:
      return bpf_prog_get_fd_by_id(&attr);
    case BPF_MAP_GET_FD_BY_ID:
      return bpf_map_get_fd_by_id(&attr);
    case BPF_OBJ_GET_INFO_BY_FD:
      return bpf_obj_get_info_by_fd(&attr, uattr);
    default:
      return -EINVAL;
  }
}

}  // namespace zavik
