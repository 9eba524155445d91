// SysV interprocess communication: message queues, semaphore sets and shared
// memory segments, with the identifier tables, keys, permissions and limits
// they share. Only the initial namespace exists.
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>
#include <zavik/uidgid.h>

namespace zavik {

struct task_struct;
struct file;
struct user_struct;

// Flags of the get calls and the operations.
inline constexpr int IPC_PRIVATE = 0;
inline constexpr int IPC_CREAT = 0x200;
inline constexpr int IPC_EXCL = 0x400;
inline constexpr int IPC_NOWAIT = 0x800;

// Control commands common to the three kinds; 0x100 selects the new layout.
inline constexpr int IPC_RMID = 0;
inline constexpr int IPC_SET = 1;
inline constexpr int IPC_STAT = 2;
inline constexpr int IPC_INFO = 3;
inline constexpr int IPC_64 = 0x100;
inline constexpr int IPC_OLD = 0;

// Identifiers: the slot plus this times the sequence number.
inline constexpr int IPCMNI = 32768;

enum { IPC_SEM_IDS = 0, IPC_MSG_IDS = 1, IPC_SHM_IDS = 2 };

// The header of every IPC object.
struct sysv_perm {
  bool deleted;
  int id;
  int key;
  kuid_t uid;
  kgid_t gid;
  kuid_t cuid;
  kgid_t cgid;
  u16 mode;
  u32 seq;
  hlist_node khash;
  rcu_head rcu;
  atomic_t refcount;
};

inline constexpr unsigned SYSV_KEY_BUCKETS = 64;

// One table per kind.
struct sysv_ids {
  int in_use;
  u16 seq;
  bool tables_initialized;
  rw_semaphore rwsem;
  idr ipcs_idr;
  int next_id;  // always -1: the lowest free slot is taken
  hlist_head key_hash[SYSV_KEY_BUCKETS];
};

// The namespace record: the tables, the limits and the totals.
struct sysv_ns {
  sysv_ids ids[3];
  int sem_ctls[4];  // per set, in all sets, per call, sets
  int used_sems;
  unsigned int msg_ctlmax;
  unsigned int msg_ctlmnb;
  unsigned int msg_ctlmni;
  atomic_t msg_bytes;
  atomic_t msg_hdrs;
  unsigned long shm_ctlmax;
  unsigned long shm_ctlall;
  unsigned long shm_tot;  // pages of all segments
  int shm_ctlmni;
  int shm_rmid_forced;
};

extern sysv_ns init_ipc_ns;

// The request of a get call.
struct ipc_params {
  int key;
  int flg;
  union {
    unsigned long size;  // segments
    int nsems;           // semaphore sets
  } u;
};

// The kind-specific steps of ipcget.
struct sysv_ops {
  int (*getnew)(sysv_ns *ns, ipc_params *params);
  int (*associate)(sysv_perm *perm, int flg);
  int (*more_checks)(sysv_perm *perm, ipc_params *params);
};

// User permission layouts (big-endian, 32-bit fields).
struct ipc64_perm {
  s32 key;
  u32 uid, gid, cuid, cgid;
  u32 mode;
  u16 seq;
  u16 pad1;
  u32 unused1, unused2;
};
static_assert(sizeof(ipc64_perm) == 36);

struct ipc_perm_old {
  s32 key;
  u32 uid, gid, cuid, cgid;
  u32 mode;
  u16 seq;
  u16 pad;
};
static_assert(sizeof(ipc_perm_old) == 28);

inline sysv_ids &sem_ids(sysv_ns *ns) { return ns->ids[IPC_SEM_IDS]; }
inline sysv_ids &msg_ids(sysv_ns *ns) { return ns->ids[IPC_MSG_IDS]; }
inline sysv_ids &shm_ids(sysv_ns *ns) { return ns->ids[IPC_SHM_IDS]; }

// The common layer (ipc/util.cpp).
void ipc_init_ids(sysv_ids *ids);
int ipcget(sysv_ns *ns, sysv_ids *ids, const sysv_ops *ops, ipc_params *params);
int ipc_addid(sysv_ids *ids, sysv_perm *perm, int limit);
void ipc_rmid(sysv_ids *ids, sysv_perm *perm);
void ipc_set_key_private(sysv_ids *ids, sysv_perm *perm);
int ipcperms(sysv_ns *ns, sysv_perm *perm, short flag);
sysv_perm *ipc_obtain_object_idr(sysv_ids *ids, int id);
sysv_perm *ipc_obtain_object_check(sysv_ids *ids, int id);
sysv_perm *ipc_lock(sysv_ids *ids, int id);
sysv_perm *ipcctl_pre_down_nolock(sysv_ns *ns, sysv_ids *ids, int id, int cmd, ipc64_perm *perm, int extra_perm);
int ipc_update_perm(ipc64_perm *in, sysv_perm *out);
void kernel_to_ipc64_perm(sysv_perm *in, ipc64_perm *out);
void ipc64_perm_to_ipc_perm(ipc64_perm *in, ipc_perm_old *out);
int ipc_parse_version(int *cmd);
int ipc_get_maxid(sysv_ids *ids);
bool ipc_rcu_getref(sysv_perm *perm);
void ipc_rcu_putref(sysv_perm *perm, void (*func)(rcu_head *head));
inline int ipc_buildid(int slot, u32 seq) { return static_cast<int>(slot + IPCMNI * seq); }
inline bool ipc_checkid(sysv_perm *perm, int id) { return static_cast<u32>(id / IPCMNI) != perm->seq; }

// The namespace's kinds (ipc/msg.cpp, ipc/sem.cpp, ipc/shm.cpp).
int sem_init_ns(sysv_ns *ns);
int msg_init_ns(sysv_ns *ns);
int shm_init_ns(sysv_ns *ns);
void shm_destroy_orphaned(sysv_ns *ns);
bool is_file_shm_hugepages(file *f);

// The calls sys_ipc multiplexes.
long sys_semget(int key, int nsems, int semflg);
long sys_semtimedop(int semid, void __user *tsops, unsigned nsops, const void __user *timeout);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_msgget(int key, int msgflg);
long sys_msgsnd(int msqid, void __user *msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, void __user *buf);
long sys_shmget(int key, size_t size, int shmflg);
long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);
long sys_shmdt(char __user *shmaddr);
long sys_shmctl(int shmid, int cmd, void __user *buf);
ZAVIK_ASM_LINKAGE long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third,
                               void __user *ptr, long fifth);

// The SysV sysctl table (ipc/ipc_sysctl.cpp).
void ipc_sysctl_init();

}  // namespace zavik
