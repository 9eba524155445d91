// The layer shared by message queues, semaphore sets and segments: the
// identifier tables with their key hash, creation or lookup by key, the
// permission and ownership rules, the user permission layouts, the boot-time
// set-up of the namespace, and the multiplexing ipc system call.
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/ipc.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

// Keeps the tables that map keys and identifiers to System V objects and applies the permission
// rules common to them. An object is found either by key through a hash, or by identifier through
// an idr slot plus a sequence number. ipcget looks up or creates under the table's write lock,
// calling the object type's own operations, and those call back into ipc_addid. Removal takes the
// object out of both indexes first, and its memory goes through RCU once the last reference is
// dropped. sys_ipc only unpacks arguments and passes them on to the individual calls.
sysv_ns init_ipc_ns;

namespace {

// The unsigned multiplication wraps at 32 bits and the top 6 bits are kept, giving 0 to 63.
// Neighbouring keys land far apart: 1 goes to bucket 24, 2 to 48 and 3 to 9.
unsigned key_bucket(int key) { return (static_cast<u32>(key) * 0x61C88647u) >> 26; }

static_assert(SYSV_KEY_BUCKETS == 64, "key_bucket keeps 6 bits");

sysv_perm *ipc_findkey(sysv_ids *ids, int key) {
  if (!ids->tables_initialized)
    return nullptr;
  sysv_perm *p;
  // Different keys can share a bucket, so the full key is compared. IPC_PRIVATE objects are never
  // hashed and cannot be found here.
  hlist_for_each_entry(p, &ids->key_hash[key_bucket(key)], khash) {
    if (p->key == key)
      return p;
  }
  return nullptr;
}

int ipc_check_perms(sysv_ns *ns, sysv_perm *perm, const sysv_ops *ops, ipc_params *params) {
  if (ipcperms(ns, perm, static_cast<short>(params->flg)))
    return -EACCES;
  // Runs after the permission check, so the type's own test is reached only by callers with
  // access. On success the result is the existing identifier.
  int err = ops->associate(perm, params->flg);
  return err ? err : perm->id;
}

}  // namespace

void ipc_init_ids(sysv_ids *ids) {
  ids->in_use = 0;
  ids->seq = 0;
  init_rwsem(&ids->rwsem);
  idr_init(&ids->ipcs_idr);
  ids->next_id = -1;
  for (auto &h : ids->key_hash)
    INIT_HLIST_HEAD(&h);
  // Set last. Until then lookups by identifier fail with -EINVAL, lookups by key find nothing, and
  // additions fail with -ENOSPC.
  ids->tables_initialized = true;
}

// Needs the semaphore held for writing, and perm->key and perm->mode set by the caller. A failure
// leaves the object in neither index, and the caller still has to free it.
int ipc_addid(sysv_ids *ids, sysv_perm *perm, int limit) {
  if (limit > IPCMNI)
    limit = IPCMNI;
  if (!ids->tables_initialized || ids->in_use >= limit)
    return -ENOSPC;
  // This first reference belongs to the table; the type's destroy function drops it, as
  // shm_destroy does.
  atomic_set(&perm->refcount, 1);
  perm->deleted = false;
  perm->uid = perm->cuid = current_euid();
  perm->gid = perm->cgid = current_egid();
  INIT_HLIST_NODE(&perm->khash);
  int slot = idr_alloc(&ids->ipcs_idr, perm, 0, IPCMNI, GFP_KERNEL);
  if (slot < 0)
    return slot;
  if (perm->key != IPC_PRIVATE) {
    if (ipc_findkey(ids, perm->key)) {
      // The slot was taken before the duplicate check, so it has to be given back here.
      idr_remove(&ids->ipcs_idr, slot);
      return -EEXIST;
    }
    hlist_add_head(&perm->khash, &ids->key_hash[key_bucket(perm->key)]);
  }
  ids->in_use++;
  // The sequence number moves on with each addition, so an identifier kept from a removed object
  // can be told from a new object in the same slot. The identifier modulo IPCMNI must yield the
  // slot, as the lookups rely on it.
  perm->seq = ids->seq++;
  perm->id = ipc_buildid(slot, perm->seq);
  return perm->id;
}

int ipcget(sysv_ns *ns, sysv_ids *ids, const sysv_ops *ops, ipc_params *params) {
  // Held across both the lookup and the creation, so two callers with the same new key cannot both
  // find it missing and create it.
  down_write(&ids->rwsem);
  int err;
  if (params->key == IPC_PRIVATE) {
    // IPC_PRIVATE always creates, whether or not IPC_CREAT is given.
    err = ops->getnew(ns, params);
  } else {
    sysv_perm *perm = ipc_findkey(ids, params->key);
    if (!perm) {
      err = (params->flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
    } else if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL)) {
      err = -EEXIST;
    } else {
      err = 0;
      // Optional for a type, unlike getnew and associate, which are called without a null test.
      if (ops->more_checks)
        err = ops->more_checks(perm, params);
      if (!err)
        err = ipc_check_perms(ns, perm, ops, params);
    }
  }
  up_write(&ids->rwsem);
  return err;
}

// The object stays reachable by identifier but no longer by key, so the key can be used again
// while the old object lives on.
void ipc_set_key_private(sysv_ids *, sysv_perm *perm) {
  if (!hlist_unhashed(&perm->khash))
    hlist_del_init(&perm->khash);
  perm->key = IPC_PRIVATE;
}

// Only unlinks; the memory stays valid until the references are gone. The deleted flag tells a
// holder of an old pointer that the object has left the table.
void ipc_rmid(sysv_ids *ids, sysv_perm *perm) {
  idr_remove(&ids->ipcs_idr, perm->id % IPCMNI);
  if (perm->key != IPC_PRIVATE && !hlist_unhashed(&perm->khash))
    hlist_del_init(&perm->khash);
  ids->in_use--;
  perm->deleted = true;
}

int ipcperms(sysv_ns *, sysv_perm *perm, short flag) {
  // Folds the three classes into one: 0600 becomes 6 and 0444 becomes 4. Flags with no permission
  // bits ask for nothing and always pass.
  int requested = (flag | (flag >> 3) | (flag >> 6)) & 7;
  int granted = perm->mode;
  kuid_t euid = current_euid();
  // Only the first class that fits counts, even if a later one would grant more. With mode 0640
  // the owner gets 6, a group member 4 and others 0; with mode 0077 the owner gets nothing and
  // needs CAP_IPC_OWNER.
  if (uid_eq(euid, perm->cuid) || uid_eq(euid, perm->uid))
    granted >>= 6;
  else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
    granted >>= 3;
  if ((requested & ~granted & 7) && !capable(CAP_IPC_OWNER))
    return -1;
  return 0;
}

// Uses only the slot part of id, so an outdated identifier returns whatever object is in that slot
// now. ipc_obtain_object_check adds the sequence comparison.
sysv_perm *ipc_obtain_object_idr(sysv_ids *ids, int id) {
  if (!ids->tables_initialized)
    return ERR_PTR<sysv_perm>(-EINVAL);
  auto *perm = static_cast<sysv_perm *>(idr_find(&ids->ipcs_idr, id % IPCMNI));
  if (!perm)
    return ERR_PTR<sysv_perm>(-EINVAL);
  return perm;
}

sysv_perm *ipc_obtain_object_check(sysv_ids *ids, int id) {
  sysv_perm *perm = ipc_obtain_object_idr(ids, id);
  if (IS_ERR(perm))
    return perm;
  if (ipc_checkid(perm, id))
    return ERR_PTR<sysv_perm>(-EINVAL);
  return perm;
}

sysv_perm *ipc_lock(sysv_ids *ids, int id) {
  sysv_perm *perm = ipc_obtain_object_idr(ids, id);
  if (!IS_ERR(perm) && perm->deleted)
    return ERR_PTR<sysv_perm>(-EIDRM);
  return perm;
}

int ipc_update_perm(ipc64_perm *in, sysv_perm *out) {
  kuid_t uid = make_kuid(current_user_ns(), in->uid);
  kgid_t gid = make_kgid(current_user_ns(), in->gid);
  // Both values are checked before anything is written, so a rejected request leaves the object
  // unchanged.
  if (!uid_valid(uid) || !gid_valid(gid))
    return -EINVAL;
  out->uid = uid;
  out->gid = gid;
  // Replaces the nine permission bits and keeps the rest, so a segment marked SHM_DEST or
  // SHM_LOCKED stays marked.
  out->mode = static_cast<u16>((out->mode & ~0777) | (in->mode & 0777));
  return 0;
}

// Takes no lock, so the caller must hold the semaphore already. Membership in the object's group
// is not enough here; that counts only in ipcperms.
sysv_perm *ipcctl_pre_down_nolock(sysv_ns *, sysv_ids *ids, int id, int, ipc64_perm *, int) {
  sysv_perm *perm = ipc_obtain_object_check(ids, id);
  if (IS_ERR(perm))
    return perm;
  kuid_t euid = current_euid();
  if (uid_eq(euid, perm->cuid) || uid_eq(euid, perm->uid) || capable(CAP_SYS_ADMIN))
    return perm;
  return ERR_PTR<sysv_perm>(-EPERM);
}

void kernel_to_ipc64_perm(sysv_perm *in, ipc64_perm *out) {
  user_namespace *ns = current_user_ns();
  *out = {};
  out->key = in->key;
  // Translated into the caller's user namespace. The munged form yields the overflow id for an
  // owner with no mapping there, so it cannot fail.
  out->uid = from_kuid_munged(ns, in->uid);
  out->gid = from_kgid_munged(ns, in->gid);
  out->cuid = from_kuid_munged(ns, in->cuid);
  out->cgid = from_kgid_munged(ns, in->cgid);
  out->mode = in->mode;
  out->seq = static_cast<u16>(in->seq);
}

void ipc64_perm_to_ipc_perm(ipc64_perm *in, ipc_perm_old *out) {
  *out = {};
  out->key = in->key;
  out->uid = in->uid;
  out->gid = in->gid;
  out->cuid = in->cuid;
  out->cgid = in->cgid;
  out->mode = in->mode;
  out->seq = in->seq;
}

int ipc_parse_version(int *cmd) {
  if (*cmd & IPC_64) {
    *cmd ^= IPC_64;
    return IPC_64;
  }
  return IPC_OLD;
}

// Returns a slot number, not an identifier, or -1 for an empty table. With slots 0, 3 and 7 in use
// it stops at the third hit and returns 7.
int ipc_get_maxid(sysv_ids *ids) {
  if (ids->in_use == 0)
    return -1;
  if (ids->in_use == IPCMNI)
    return IPCMNI - 1;
  int max = 0, seen = 0;
  for (int slot = 0; seen < ids->in_use && slot < IPCMNI; slot++) {
    if (idr_find(&ids->ipcs_idr, slot)) {
      max = slot;
      seen++;
    }
  }
  return max;
}

// Fails once the count has reached zero, so an object already on its way to being freed cannot be
// revived.
bool ipc_rcu_getref(sysv_perm *perm) { return atomic_inc_not_zero(&perm->refcount); }

// Freeing waits for a grace period, so readers inside an RCU section can finish with the object.
void ipc_rcu_putref(sysv_perm *perm, void (*func)(rcu_head *head)) {
  if (atomic_dec_and_test(&perm->refcount))
    call_rcu(&perm->rcu, func);
}

// Boot: the segment limits and table first, the semaphores and queues later.
namespace {

int __init ipc_ns_init() {
  int err = shm_init_ns(&init_ipc_ns);
  WARN_AT("ipc/shm.c", __LINE__, err, "ipc: sysv shm_init_ns failed: %d\n", err);
  return err;
}
pure_initcall(ipc_ns_init);

int __init ipc_init() {
  int err_sem = sem_init_ns(&init_ipc_ns);
  WARN_AT("ipc/util.c", __LINE__, err_sem, "ipc: sysv sem_init failed: %d\n", err_sem);
  int err_msg = msg_init_ns(&init_ipc_ns);
  WARN_AT("ipc/util.c", __LINE__, err_msg, "ipc: sysv msg_init failed: %d\n", err_msg);
  // Both set-ups run even if the first one fails; when both fail, the message queue error is the
  // one returned.
  return err_msg ? err_msg : err_sem;
}
__define_initcall_ordered(ipc_init, 6, "500");

int __init ipc_sysctl_initcall() {
  ipc_sysctl_init();
  return 0;
}
__define_initcall_ordered(ipc_sysctl_initcall, 6, "501");

}  // namespace

// ---------------------------------------------------------------- sys_ipc

namespace {

enum : unsigned {
  SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4,
  MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14,
  SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24,
};
// Attach addresses must be multiples of this, 256 KiB, or are rounded down to one with SHM_RND.
// do_shmat needs it to be a power of two.
constexpr unsigned long SHMLBA = 0x40000;

// The record version 0 of the receive call passes through its pointer.
struct ipc_kludge {
  u32 msgp;
  s32 msgtyp;
};

}  // namespace

ZAVIK_ASM_LINKAGE long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third,
                               void __user *ptr, long fifth) {
  // The upper 16 bits select a variant of the call: 0x10015 is version 1 of call 21, an attach,
  // which is refused below.
  const unsigned version = call >> 16;
  call &= 0xffff;
  switch (call) {
    case SEMOP:
      return sys_semtimedop(first, ptr, static_cast<unsigned>(second), nullptr);
    case SEMTIMEDOP:
      return sys_semtimedop(first, ptr, static_cast<unsigned>(second),
                            reinterpret_cast<const void __user *>(fifth));
    case SEMGET:
      return sys_semget(first, static_cast<int>(second), static_cast<int>(third));
    case SEMCTL: {
      if (!ptr)
        return -EINVAL;
      // ptr does not hold the semctl argument itself but points to a 32-bit word that does.
      u32 arg;
      if (copy_from_user(&arg, ptr, sizeof(arg)))
        return -EFAULT;
      return sys_semctl(first, static_cast<int>(second), static_cast<int>(third), arg);
    }
    case MSGSND:
      return sys_msgsnd(first, ptr, second, static_cast<int>(third));
    case MSGRCV:
      // Version 0 has no room for the message type, so ptr leads to a record with the buffer
      // address and the type. Other versions pass the buffer in ptr and the type in fifth.
      if (version == 0) {
        if (!ptr)
          return -EINVAL;
        ipc_kludge tmp;
        if (copy_from_user(&tmp, ptr, sizeof(tmp)))
          return -EFAULT;
        return sys_msgrcv(first, reinterpret_cast<void __user *>(static_cast<unsigned long>(tmp.msgp)), second,
                          tmp.msgtyp, static_cast<int>(third));
      }
      return sys_msgrcv(first, ptr, second, fifth, static_cast<int>(third));
    case MSGGET:
      return sys_msgget(first, static_cast<int>(second));
    case MSGCTL:
      return sys_msgctl(first, static_cast<int>(second), ptr);
    case SHMAT: {
      if (version == 1)
        return -EINVAL;
      unsigned long raddr;
      long err = do_shmat(first, static_cast<char __user *>(ptr), static_cast<int>(second), &raddr, SHMLBA);
      if (err)
        return err;
      // The address goes out through third as a 32-bit value, leaving the return value for the
      // status alone. raddr is read only after do_shmat returned 0.
      u32 out = static_cast<u32>(raddr);
      if (copy_to_user(reinterpret_cast<void __user *>(third), &out, sizeof(out)))
        return -EFAULT;
      return 0;
    }
    case SHMDT:
      return sys_shmdt(static_cast<char __user *>(ptr));
    case SHMGET:
      return sys_shmget(first, second, static_cast<int>(third));
    case SHMCTL:
      return sys_shmctl(first, static_cast<int>(second), ptr);
    default:
      return -ENOSYS;
  }
}

}  // namespace zavik
