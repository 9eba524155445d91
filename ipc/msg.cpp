// SysV message queues. A message is copied in once, in page-sized pieces,
// and handed straight to a waiting receiver that takes it, or kept in
// arrival order on its queue. Senders that find the queue full and
// receivers that find nothing sleep on the queue's lists.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/ipc.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/numa.h>
#include <zavik/nsproxy.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;
constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;
constexpr int MSGPOOL = 512000, MSGMAP = 16384, MSGSSZ = 16, MSGTQL = 16384, MSGSEG = 65535;
constexpr size_t DATALEN_MSG = 4072;
constexpr size_t DATALEN_SEG = 4092;

enum { SEARCH_ANY = 1, SEARCH_EQUAL = 2, SEARCH_NOTEQUAL = 3, SEARCH_LESSEQUAL = 4, SEARCH_NUMBER = 5 };

struct sysv_msg_seg {
  sysv_msg_seg *next;
  // the text follows
};

struct sysv_msg {
  list_head m_list;
  long m_type;
  size_t m_ts;
  sysv_msg_seg *next;
  void *unused;  // keeps the header at 24 bytes, so the first piece is one page
  // the text follows
};
static_assert(sizeof(void *) != 4 || sizeof(sysv_msg) + DATALEN_MSG == 4096, "the first piece is one page");

struct sysv_queue {
  sysv_perm q_perm;
  s64 q_stime, q_rtime, q_ctime;
  unsigned long q_cbytes, q_qnum, q_qbytes;
  int q_lspid, q_lrpid;
  list_head q_messages;
  list_head q_receivers;
  list_head q_senders;
};
static_assert(sizeof(sysv_msg) <= mem_share::MIN_ALLOC && sizeof(sysv_queue) <= mem_share::MSG_QUEUE_COST,
              "the costs the queue limit is scaled by");

struct sysv_receiver {
  list_head r_list;
  task_struct *r_tsk;
  int r_mode;
  long r_msgtype;
  long r_maxsize;
  sysv_msg *r_msg;  // the message, or an error pointer (-EAGAIN while unfilled)
};

struct sysv_sender {
  list_head list;
  task_struct *tsk;
  size_t msgsz;
};

// User layouts.
struct msqid64_ds {
  ipc64_perm msg_perm;
  u32 unused1;
  u32 msg_stime;
  u32 unused2;
  u32 msg_rtime;
  u32 unused3;
  u32 msg_ctime;
  u32 msg_cbytes, msg_qnum, msg_qbytes;
  s32 msg_lspid, msg_lrpid;
  u32 unused4, unused5;
};
static_assert(sizeof(msqid64_ds) == 88);

struct msqid_ds_old {
  ipc_perm_old msg_perm;
  u32 msg_first, msg_last;
  u32 msg_stime, msg_rtime, msg_ctime;
  u32 msg_lcbytes, msg_lqbytes;
  u16 msg_cbytes, msg_qnum, msg_qbytes, pad;
  s32 msg_lspid, msg_lrpid;
};
static_assert(sizeof(msqid_ds_old) == 72);

struct msginfo {
  s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
  u16 msgseg, pad;
};
static_assert(sizeof(msginfo) == 32);

sysv_ns *current_ns() {
  nsproxy *nsp = current->nsproxy;
  return nsp && nsp->ipc_ns ? nsp->ipc_ns : &init_ipc_ns;
}

sysv_queue *msq_of(sysv_perm *p) { return container_of(p, sysv_queue, q_perm); }

char *msg_text(sysv_msg *m) { return reinterpret_cast<char *>(m + 1); }
char *seg_text(sysv_msg_seg *s) { return reinterpret_cast<char *>(s + 1); }

void msg_rcu_free(rcu_head *head) {
  sysv_perm *p = container_of(head, sysv_perm, rcu);
  kvfree(msq_of(p));
}

}  // namespace

// ---------------------------------------------------------------- copies

void free_msg(sysv_msg *msg) {
  sysv_msg_seg *seg = msg->next;
  kfree(msg);
  while (seg) {
    sysv_msg_seg *next = seg->next;
    kfree(seg);
    seg = next;
  }
}

sysv_msg *load_msg(const void __user *src, size_t len) {
  size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
  auto *msg = static_cast<sysv_msg *>(kmalloc(sizeof(sysv_msg) + alen, GFP_KERNEL));
  if (!msg)
    return ERR_PTR<sysv_msg>(-ENOMEM);
  msg->next = nullptr;
  size_t rest = len - alen;
  sysv_msg_seg **pseg = &msg->next;
  while (rest > 0) {
    size_t slen = rest < DATALEN_SEG ? rest : DATALEN_SEG;
    cond_resched();
    auto *seg = static_cast<sysv_msg_seg *>(kmalloc(sizeof(sysv_msg_seg) + slen, GFP_KERNEL));
    if (!seg) {
      free_msg(msg);
      return ERR_PTR<sysv_msg>(-ENOMEM);
    }
    seg->next = nullptr;
    *pseg = seg;
    pseg = &seg->next;
    rest -= slen;
  }
  const char __user *p = static_cast<const char __user *>(src);
  if (copy_from_user(msg_text(msg), p, alen))
    goto fault;
  p += alen;
  rest = len - alen;
  for (sysv_msg_seg *seg = msg->next; seg; seg = seg->next) {
    size_t slen = rest < DATALEN_SEG ? rest : DATALEN_SEG;
    if (copy_from_user(seg_text(seg), p, slen))
      goto fault;
    p += slen;
    rest -= slen;
  }
  return msg;
fault:
  free_msg(msg);
  return ERR_PTR<sysv_msg>(-EFAULT);
}

int store_msg(void __user *dest, sysv_msg *msg, size_t len) {
  size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
  char __user *p = static_cast<char __user *>(dest);
  if (copy_to_user(p, msg_text(msg), alen))
    return -1;
  p += alen;
  len -= alen;
  for (sysv_msg_seg *seg = msg->next; seg && len; seg = seg->next) {
    size_t slen = len < DATALEN_SEG ? len : DATALEN_SEG;
    if (copy_to_user(p, seg_text(seg), slen))
      return -1;
    p += slen;
    len -= slen;
  }
  return 0;
}

namespace {

// ---------------------------------------------------------------- queues

int newque(sysv_ns *ns, ipc_params *params) {
  auto *msq = static_cast<sysv_queue *>(kvmalloc_node(sizeof(sysv_queue), GFP_KERNEL, NUMA_NO_NODE));
  if (!msq)
    return -ENOMEM;
  msq->q_perm.mode = static_cast<u16>(params->flg & 0777);
  msq->q_perm.key = params->key;
  msq->q_stime = msq->q_rtime = 0;
  msq->q_ctime = ktime_get_real_seconds();
  msq->q_cbytes = msq->q_qnum = 0;
  msq->q_qbytes = ns->msg_ctlmnb;
  msq->q_lspid = msq->q_lrpid = 0;
  INIT_LIST_HEAD(&msq->q_messages);
  INIT_LIST_HEAD(&msq->q_receivers);
  INIT_LIST_HEAD(&msq->q_senders);
  int id = ipc_addid(&msg_ids(ns), &msq->q_perm, static_cast<int>(ns->msg_ctlmni));
  if (id < 0) {
    atomic_set(&msq->q_perm.refcount, 1);
    ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
    return id;
  }
  return msq->q_perm.id;
}

int msg_associate(sysv_perm *, int) { return 0; }

const sysv_ops msg_ops = {.getnew = newque, .associate = msg_associate, .more_checks = nullptr};

bool msg_fits_inqueue(sysv_queue *msq, size_t msgsz) {
  return msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes;
}

void ss_add(sysv_queue *msq, sysv_sender *s, size_t msgsz) {
  s->tsk = current;
  s->msgsz = msgsz;
  __set_current_state(TASK_INTERRUPTIBLE);
  list_add_tail(&s->list, &msq->q_senders);
}

void ss_del(sysv_sender *s) {
  if (!list_empty(&s->list))
    list_del_init(&s->list);
}

// Wakes the senders whose messages now fit, in order; those that still do
// not fit go to the end of the list. kill wakes every sender of a queue
// being removed.
void ss_wakeup(sysv_queue *msq, wake_q_head *wake_q, bool kill) {
  sysv_sender *mss, *t;
  task_struct *stop_tsk = nullptr;
  list_for_each_entry_safe(mss, t, &msq->q_senders, list) {
    if (kill) {
      list_del_init(&mss->list);
    } else if (stop_tsk == mss->tsk) {
      break;
    } else if (!msg_fits_inqueue(msq, mss->msgsz)) {
      if (!stop_tsk)
        stop_tsk = mss->tsk;
      list_move_tail(&mss->list, &msq->q_senders);
      continue;
    }
    wake_q_add(wake_q, mss->tsk);
  }
}

// Fills every waiting receiver's slot with res and wakes it. A receiver
// given -EAGAIN unlinks itself and looks again.
void expunge_all(sysv_queue *msq, int res, wake_q_head *wake_q) {
  sysv_receiver *msr, *t;
  list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
    if (res != -EAGAIN)
      list_del_init(&msr->r_list);
    msr->r_msg = ERR_PTR<sysv_msg>(res);
    wake_q_add(wake_q, msr->r_tsk);
  }
}

void freeque(sysv_ns *ns, sysv_perm *perm) {
  sysv_queue *msq = msq_of(perm);
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  expunge_all(msq, -EIDRM, &wake_q);
  ss_wakeup(msq, &wake_q, true);
  ipc_rmid(&msg_ids(ns), &msq->q_perm);
  sysv_msg *msg, *t;
  list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
    atomic_sub(1, &ns->msg_hdrs);
    free_msg(msg);
  }
  atomic_sub(static_cast<int>(msq->q_cbytes), &ns->msg_bytes);
  wake_up_q(&wake_q);
  ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
}

bool testmsg(sysv_msg *msg, long type, int mode) {
  switch (mode) {
    case SEARCH_ANY:
    case SEARCH_NUMBER:
      return true;
    case SEARCH_LESSEQUAL:
      return msg->m_type <= type;
    case SEARCH_EQUAL:
      return msg->m_type == type;
    case SEARCH_NOTEQUAL:
      return msg->m_type != type;
  }
  return false;
}

// Gives the message to the first waiting receiver that takes it; receivers
// that match but whose buffer is too small fail with E2BIG on the way.
bool pipelined_send(sysv_queue *msq, sysv_msg *msg, wake_q_head *wake_q) {
  sysv_receiver *msr, *t;
  list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
    if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
      continue;
    list_del_init(&msr->r_list);
    if (msr->r_maxsize < 0 || static_cast<size_t>(msr->r_maxsize) < msg->m_ts) {
      msr->r_msg = ERR_PTR<sysv_msg>(-E2BIG);
      wake_q_add(wake_q, msr->r_tsk);
      continue;
    }
    msq->q_lrpid = task_pid_vnr(msr->r_tsk);
    msq->q_rtime = ktime_get_real_seconds();
    msr->r_msg = msg;
    wake_q_add(wake_q, msr->r_tsk);
    return true;
  }
  return false;
}

long do_msgsnd(int msqid, long mtype, const void __user *mtext, size_t msgsz, int msgflg) {
  sysv_ns *ns = current_ns();
  if (msgsz > ns->msg_ctlmax || static_cast<long>(msgsz) < 0 || msqid < 0)
    return -EINVAL;
  if (mtype < 1)
    return -EINVAL;
  sysv_msg *msg = load_msg(mtext, msgsz);
  if (IS_ERR(msg))
    return PTR_ERR(msg);
  msg->m_type = mtype;
  msg->m_ts = msgsz;

  wake_q_head wake_q;
  wake_q_init(&wake_q);
  long err;
  sysv_perm *perm = ipc_obtain_object_check(&msg_ids(ns), msqid);
  if (IS_ERR(perm)) {
    err = PTR_ERR(perm);
    goto out;
  }
  {
    sysv_queue *msq = msq_of(perm);
    for (;;) {
      if (ipcperms(ns, perm, 0222)) {
        err = -EACCES;
        goto out;
      }
      if (perm->deleted) {
        err = -EIDRM;
        goto out;
      }
      if (msg_fits_inqueue(msq, msgsz))
        break;
      if (msgflg & IPC_NOWAIT) {
        err = -EAGAIN;
        goto out;
      }
      sysv_sender s;
      ss_add(msq, &s, msgsz);
      if (!ipc_rcu_getref(perm)) {
        ss_del(&s);
        __set_current_state(TASK_RUNNING);
        err = -EIDRM;
        goto out;
      }
      schedule();
      bool gone = perm->deleted;
      if (!gone)
        ss_del(&s);
      ipc_rcu_putref(perm, msg_rcu_free);
      if (gone) {
        err = -EIDRM;
        goto out;
      }
      if (signal_pending(current)) {
        err = -ERESTARTNOHAND;
        goto out;
      }
    }
    msq->q_lspid = task_tgid_vnr(current);
    msq->q_stime = ktime_get_real_seconds();
    if (!pipelined_send(msq, msg, &wake_q)) {
      list_add_tail(&msg->m_list, &msq->q_messages);
      msq->q_cbytes += msgsz;
      msq->q_qnum++;
      atomic_add(static_cast<int>(msgsz), &ns->msg_bytes);
      atomic_add(1, &ns->msg_hdrs);
    }
    err = 0;
    msg = nullptr;
  }
out:
  wake_up_q(&wake_q);
  if (msg)
    free_msg(msg);
  return err;
}

int convert_mode(long *msgtyp, int msgflg) {
  if (*msgtyp == 0)
    return SEARCH_ANY;
  if (*msgtyp < 0) {
    if (*msgtyp == static_cast<long>(-0x7fffffff - 1))
      *msgtyp = 0x7fffffff;
    else
      *msgtyp = -*msgtyp;
    return SEARCH_LESSEQUAL;
  }
  if (msgflg & MSG_EXCEPT)
    return SEARCH_NOTEQUAL;
  return SEARCH_EQUAL;
}

sysv_msg *find_msg(sysv_queue *msq, long *msgtyp, int mode) {
  sysv_msg *msg, *found = nullptr;
  list_for_each_entry(msg, &msq->q_messages, m_list) {
    if (!testmsg(msg, *msgtyp, mode))
      continue;
    if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
      *msgtyp = msg->m_type - 1;
      found = msg;
    } else {
      return msg;
    }
  }
  return found ? found : ERR_PTR<sysv_msg>(-EAGAIN);
}

long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg) {
  sysv_ns *ns = current_ns();
  if (msqid < 0 || static_cast<long>(bufsz) < 0)
    return -EINVAL;
  if (msgflg & MSG_COPY) {
    if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
      return -EINVAL;
    return -ENOSYS;
  }
  int mode = convert_mode(&msgtyp, msgflg);
  sysv_perm *perm = ipc_obtain_object_check(&msg_ids(ns), msqid);
  if (IS_ERR(perm))
    return PTR_ERR(perm);
  sysv_queue *msq = msq_of(perm);
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  sysv_msg *msg;
  for (;;) {
    if (ipcperms(ns, perm, 0444)) {
      msg = ERR_PTR<sysv_msg>(-EACCES);
      break;
    }
    if (perm->deleted) {
      msg = ERR_PTR<sysv_msg>(-EIDRM);
      break;
    }
    msg = find_msg(msq, &msgtyp, mode);
    if (!IS_ERR(msg)) {
      if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
        msg = ERR_PTR<sysv_msg>(-E2BIG);
        break;
      }
      list_del(&msg->m_list);
      msq->q_qnum--;
      msq->q_rtime = ktime_get_real_seconds();
      msq->q_lrpid = task_tgid_vnr(current);
      msq->q_cbytes -= msg->m_ts;
      atomic_sub(static_cast<int>(msg->m_ts), &ns->msg_bytes);
      atomic_sub(1, &ns->msg_hdrs);
      ss_wakeup(msq, &wake_q, false);
      break;
    }
    if (msgflg & IPC_NOWAIT) {
      msg = ERR_PTR<sysv_msg>(-ENOMSG);
      break;
    }
    sysv_receiver msr;
    list_add_tail(&msr.r_list, &msq->q_receivers);
    msr.r_tsk = current;
    msr.r_msgtype = msgtyp;
    msr.r_mode = mode;
    msr.r_maxsize = (msgflg & MSG_NOERROR) ? 0x7fffffff : static_cast<long>(bufsz);
    msr.r_msg = ERR_PTR<sysv_msg>(-EAGAIN);
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    // A filled slot ends the wait; the queue may be gone by now.
    msg = msr.r_msg;
    if (msg != ERR_PTR<sysv_msg>(-EAGAIN))
      break;
    list_del_init(&msr.r_list);
    if (signal_pending(current)) {
      msg = ERR_PTR<sysv_msg>(-ERESTARTNOHAND);
      break;
    }
  }
  wake_up_q(&wake_q);
  if (IS_ERR(msg))
    return PTR_ERR(msg);
  size_t msgsz = bufsz > msg->m_ts ? msg->m_ts : bufsz;
  s32 type = static_cast<s32>(msg->m_type);
  long ret = static_cast<long>(msgsz);
  if (copy_to_user(buf, &type, sizeof(type)) ||
      store_msg(static_cast<char __user *>(buf) + sizeof(type), msg, msgsz))
    ret = -EFAULT;
  free_msg(msg);
  return ret;
}

// ---------------------------------------------------------------- control

int copy_msqid_from_user(msqid64_ds *out, const void __user *buf, int version) {
  if (version == IPC_64)
    return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
  msqid_ds_old old;
  if (copy_from_user(&old, buf, sizeof(old)))
    return -EFAULT;
  *out = {};
  out->msg_perm.uid = old.msg_perm.uid;
  out->msg_perm.gid = old.msg_perm.gid;
  out->msg_perm.mode = old.msg_perm.mode;
  out->msg_qbytes = old.msg_qbytes ? old.msg_qbytes : old.msg_lqbytes;
  return 0;
}

int copy_msqid_to_user(void __user *buf, msqid64_ds *in, int version) {
  if (version == IPC_64)
    return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
  msqid_ds_old out = {};
  ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
  out.msg_stime = in->msg_stime;
  out.msg_rtime = in->msg_rtime;
  out.msg_ctime = in->msg_ctime;
  out.msg_lcbytes = in->msg_cbytes;
  out.msg_lqbytes = in->msg_qbytes;
  out.msg_cbytes = static_cast<u16>(in->msg_cbytes > 0xffff ? 0xffff : in->msg_cbytes);
  out.msg_qnum = static_cast<u16>(in->msg_qnum > 0xffff ? 0xffff : in->msg_qnum);
  out.msg_qbytes = static_cast<u16>(in->msg_qbytes > 0xffff ? 0xffff : in->msg_qbytes);
  out.msg_lspid = in->msg_lspid;
  out.msg_lrpid = in->msg_lrpid;
  return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long msgctl_down(sysv_ns *ns, int msqid, int cmd, void __user *buf, int version) {
  msqid64_ds m = {};
  if (cmd == IPC_SET) {
    int err = copy_msqid_from_user(&m, buf, version);
    if (err)
      return err;
  }
  sysv_ids *ids = &msg_ids(ns);
  down_write(&ids->rwsem);
  long err = 0;
  sysv_perm *perm = ipcctl_pre_down_nolock(ns, ids, msqid, cmd, &m.msg_perm, static_cast<int>(m.msg_qbytes));
  if (IS_ERR(perm)) {
    err = PTR_ERR(perm);
  } else if (cmd == IPC_RMID) {
    freeque(ns, perm);
  } else {
    sysv_queue *msq = msq_of(perm);
    if (m.msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
      err = -EPERM;
    } else if (!(err = ipc_update_perm(&m.msg_perm, perm))) {
      wake_q_head wake_q;
      wake_q_init(&wake_q);
      msq->q_qbytes = m.msg_qbytes;
      msq->q_ctime = ktime_get_real_seconds();
      // Receivers look again under the new mode, senders under the new size.
      expunge_all(msq, -EAGAIN, &wake_q);
      ss_wakeup(msq, &wake_q, false);
      wake_up_q(&wake_q);
    }
  }
  up_write(&ids->rwsem);
  return err;
}

long msgctl_info(sysv_ns *ns, int cmd, void __user *buf) {
  msginfo info = {};
  info.msgmni = static_cast<s32>(ns->msg_ctlmni);
  info.msgmax = static_cast<s32>(ns->msg_ctlmax);
  info.msgmnb = static_cast<s32>(ns->msg_ctlmnb);
  info.msgssz = MSGSSZ;
  info.msgseg = MSGSEG;
  sysv_ids *ids = &msg_ids(ns);
  down_read(&ids->rwsem);
  if (cmd == MSG_INFO) {
    info.msgpool = ids->in_use;
    info.msgmap = atomic_read(&ns->msg_hdrs);
    info.msgtql = atomic_read(&ns->msg_bytes);
  } else {
    info.msgmap = MSGMAP;
    info.msgpool = MSGPOOL;
    info.msgtql = MSGTQL;
  }
  int max = ipc_get_maxid(ids);
  up_read(&ids->rwsem);
  if (copy_to_user(buf, &info, sizeof(info)))
    return -EFAULT;
  return max < 0 ? 0 : max;
}

long msgctl_stat(sysv_ns *ns, int msqid, int cmd, void __user *buf, int version) {
  sysv_ids *ids = &msg_ids(ns);
  msqid64_ds m = {};
  down_read(&ids->rwsem);
  sysv_perm *perm = cmd == MSG_STAT ? ipc_obtain_object_idr(ids, msqid) : ipc_obtain_object_check(ids, msqid);
  long ret = 0;
  if (IS_ERR(perm)) {
    ret = PTR_ERR(perm);
  } else if (ipcperms(ns, perm, 0444)) {
    ret = -EACCES;
  } else {
    sysv_queue *msq = msq_of(perm);
    kernel_to_ipc64_perm(perm, &m.msg_perm);
    m.msg_stime = static_cast<u32>(msq->q_stime);
    m.msg_rtime = static_cast<u32>(msq->q_rtime);
    m.msg_ctime = static_cast<u32>(msq->q_ctime);
    m.msg_cbytes = static_cast<u32>(msq->q_cbytes);
    m.msg_qnum = static_cast<u32>(msq->q_qnum);
    m.msg_qbytes = static_cast<u32>(msq->q_qbytes);
    m.msg_lspid = msq->q_lspid;
    m.msg_lrpid = msq->q_lrpid;
    ret = cmd == MSG_STAT ? perm->id : 0;
  }
  up_read(&ids->rwsem);
  if (ret < 0)
    return ret;
  int err = copy_msqid_to_user(buf, &m, version);
  return err ? err : ret;
}

}  // namespace

long sys_msgget(int key, int msgflg) {
  sysv_ns *ns = current_ns();
  ipc_params params = {.key = key, .flg = msgflg, .u = {}};
  return ipcget(ns, &msg_ids(ns), &msg_ops, &params);
}

long sys_msgsnd(int msqid, void __user *msgp, size_t msgsz, int msgflg) {
  s32 mtype;
  if (copy_from_user(&mtype, msgp, sizeof(mtype)))
    return -EFAULT;
  return do_msgsnd(msqid, mtype, static_cast<char __user *>(msgp) + sizeof(mtype), msgsz, msgflg);
}

long sys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg) {
  return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg);
}

long sys_msgctl(int msqid, int cmd, void __user *buf) {
  if (msqid < 0 || cmd < 0)
    return -EINVAL;
  int version = ipc_parse_version(&cmd);
  sysv_ns *ns = current_ns();
  switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
      return msgctl_info(ns, cmd, buf);
    case IPC_STAT:
    case MSG_STAT:
      return msgctl_stat(ns, msqid, cmd, buf, version);
    case IPC_RMID:
    case IPC_SET:
      return msgctl_down(ns, msqid, cmd, buf, version);
    default:
      return -EINVAL;
  }
}

int msg_init_ns(sysv_ns *ns) {
  ns->msg_ctlmax = 8192;
  ns->msg_ctlmnb = 16384;
  ns->msg_ctlmni = mem_share::msgmni(totalram_pages, PAGE_SIZE, ns->msg_ctlmnb);
  atomic_set(&ns->msg_bytes, 0);
  atomic_set(&ns->msg_hdrs, 0);
  ipc_init_ids(&msg_ids(ns));
  return 0;
}

}  // namespace zavik
