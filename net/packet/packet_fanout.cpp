// Packet socket fanout groups: sockets bound to one protocol and device
// share one receive hook, and each frame goes to one member chosen by the
// group's mode, with rollover to members that have room.
#include "internal.h"

#include <net/inet_frag.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <zavik/err.h>
#include <zavik/bpf.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/random.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace packet {

namespace {

constexpr u8 FANOUT_HASH = 0, FANOUT_LB = 1, FANOUT_CPU = 2, FANOUT_ROLLOVER = 3, FANOUT_RND = 4, FANOUT_QM = 5,
             FANOUT_CBPF = 6, FANOUT_EBPF = 7, FANOUT_MAX = 7;
constexpr u8 FANOUT_FLAG_ROLLOVER = 0x10, FANOUT_FLAG_UNIQUEID = 0x20, FANOUT_FLAG_DEFRAG = 0x80;
constexpr u32 MAX_FANOUT = 256;
constexpr u32 BPF_PROG_TYPE_SOCKET_FILTER = 1;

}  // namespace

struct fanout_group {
  u32 num_members;
  u16 id;
  u8 type;
  u8 flags;
  union {
    atomic_t rr_cur;
    bpf_prog *steer_prog;
  };
  list_head list;
  struct sock *members[MAX_FANOUT];
  u32 member_refs;
  packet_type group_hook;
};

namespace {

DEFINE_MUTEX(fanout_mutex);
LIST_HEAD(fanout_list);
u16 fanout_next_id;

u32 hash_index(u32 h, u32 n) { return static_cast<u32>((u64(h) * n) >> 32); }

unsigned int fanout_demux_rollover(fanout_group *f, skbuff *skb, unsigned int idx, bool try_self, unsigned int n) {
  packet_sock *po = pkt_sk(f->members[idx]);
  packet_sock *po_next;
  int room = ROOM_NONE;
  if (try_self) {
    room = packet_rcv_has_room(po, skb);
    if (room == ROOM_NORMAL)
      return idx;
    if (room == ROOM_LOW) {
      u32 rxhash = __skb_get_hash_symmetric(skb);
      int count = 0;
      for (u32 h : po->rollover->history)
        if (h == rxhash)
          count++;
      u32 victim = prandom_u32() % 8;
      if (po->rollover->history[victim] != rxhash)
        po->rollover->history[victim] = rxhash;
      if (count <= 4)
        return idx;
    }
  }
  unsigned int i, j;
  i = j = static_cast<unsigned int>(po->rollover->last_index) < n - 1 ? static_cast<unsigned int>(po->rollover->last_index)
                                                                     : n - 1;
  do {
    po_next = pkt_sk(f->members[i]);
    if (po_next != po || !try_self) {
      if (!po_next->rx_pressure && packet_rcv_has_room(po_next, skb) == ROOM_NORMAL) {
        if (i != j)
          po->rollover->last_index = static_cast<int>(i);
        atomic_inc(&po->rollover->num);
        if (room == ROOM_LOW)
          atomic_inc(&po->rollover->num_huge);
        return i;
      }
    }
    if (++i == n)
      i = 0;
  } while (i != j);
  atomic_inc(&po->rollover->num_failed);
  return idx;
}

unsigned int fanout_demux_bpf(fanout_group *f, skbuff *skb, unsigned int n) {
  unsigned int ret = 0;
  rcu_read_guard rcu;
  if (bpf_prog *prog = rcu_dereference(f->steer_prog))
    ret = bpf_prog_run_save_cb(prog, skb) % n;
  return ret;
}

int packet_rcv_fanout(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev) {
  auto *f = static_cast<fanout_group *>(pt->af_packet_priv);
  unsigned int n = __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE);
  if (!n) {
    kfree_skb(skb);
    return 0;
  }
  if (f->flags & FANOUT_FLAG_DEFRAG) {
    skb = ip_check_defrag(dev_net(dev), skb, IP_DEFRAG_AF_PACKET);
    if (!skb)
      return 0;
  }
  unsigned int idx;
  switch (f->type) {
    case FANOUT_HASH:
    default:
      idx = hash_index(__skb_get_hash_symmetric(skb), n);
      break;
    case FANOUT_LB:
      idx = static_cast<unsigned int>(atomic_inc_return(&f->rr_cur)) % n;
      break;
    case FANOUT_CPU:
      idx = 0;
      break;
    case FANOUT_RND:
      idx = hash_index(prandom_u32(), n);
      break;
    case FANOUT_QM:
      idx = skb->queue_mapping % n;
      break;
    case FANOUT_ROLLOVER:
      idx = fanout_demux_rollover(f, skb, 0, false, n);
      break;
    case FANOUT_CBPF:
    case FANOUT_EBPF:
      idx = fanout_demux_bpf(f, skb, n);
      break;
  }
  if (f->flags & FANOUT_FLAG_ROLLOVER)
    idx = fanout_demux_rollover(f, skb, idx, true, n);
  packet_sock *po = pkt_sk(f->members[idx]);
  return po->rx_hook.func(skb, dev, &po->rx_hook, orig_dev);
}

bool match_fanout_group(packet_type *ptype, struct sock *sk) {
  if (sk->family != AF_PACKET)
    return false;
  return ptype->af_packet_priv == pkt_sk(sk)->fanout;
}

bool fanout_id_in_use(u16 id) {
  fanout_group *f;
  list_for_each_entry(f, &fanout_list, list)
    if (f->id == id)
      return true;
  return false;
}

bool fanout_find_new_id(u16 *new_id) {
  u16 id = fanout_next_id;
  do {
    if (!fanout_id_in_use(id)) {
      *new_id = id;
      fanout_next_id = static_cast<u16>(id + 1);
      return true;
    }
    id++;
  } while (id != fanout_next_id);
  return false;
}

}  // namespace

void fanout_link(struct sock *sk, packet_sock *po) {
  fanout_group *f = po->fanout;
  f->members[f->num_members] = sk;
  __atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
  if (f->num_members == 1)
    dev_add_pack(&f->group_hook);
}

void fanout_unlink(struct sock *sk, packet_sock *po) {
  fanout_group *f = po->fanout;
  u32 i;
  for (i = 0; i < f->num_members; i++)
    if (f->members[i] == sk)
      break;
  BUG_ON(i >= f->num_members);
  f->members[i] = f->members[f->num_members - 1];
  __atomic_store_n(&f->num_members, f->num_members - 1, __ATOMIC_RELEASE);
  if (f->num_members == 0)
    __dev_remove_pack(&f->group_hook);
}

int fanout_add(struct sock *sk, u16 id, u16 type_flags) {
  packet_sock *po = pkt_sk(sk);
  u8 type = type_flags & 0xff;
  u8 flags = static_cast<u8>(type_flags >> 8);
  rollover_record *rollover = nullptr;
  fanout_group *f = nullptr, *match = nullptr;
  int err;
  if (type > FANOUT_MAX)
    return -EINVAL;
  if (type == FANOUT_ROLLOVER && (flags & FANOUT_FLAG_ROLLOVER))
    return -EINVAL;
  mutex_lock(&fanout_mutex);
  err = -EALREADY;
  if (po->fanout)
    goto out;
  if (type == FANOUT_ROLLOVER || (flags & FANOUT_FLAG_ROLLOVER)) {
    err = -ENOMEM;
    rollover = static_cast<rollover_record *>(kzalloc(sizeof(*rollover), GFP_KERNEL));
    if (!rollover)
      goto out;
  }
  if (flags & FANOUT_FLAG_UNIQUEID) {
    err = -EINVAL;
    if (id != 0)
      goto out;
    err = -ENOMEM;
    if (!fanout_find_new_id(&id))
      goto out;
    flags &= static_cast<u8>(~FANOUT_FLAG_UNIQUEID);
  }
  list_for_each_entry(f, &fanout_list, list) {
    if (f->id == id) {
      match = f;
      break;
    }
  }
  err = -EINVAL;
  if (match && match->flags != flags)
    goto out;
  if (!match) {
    err = -ENOMEM;
    match = static_cast<fanout_group *>(kzalloc(sizeof(*match), GFP_KERNEL));
    if (!match)
      goto out;
    match->id = id;
    match->type = type;
    match->flags = flags;
    match->num_members = 0;
    match->member_refs = 0;
    if (type == FANOUT_LB)
      atomic_set(&match->rr_cur, 0);
    else
      match->steer_prog = nullptr;
    match->group_hook.type = po->rx_hook.type;
    match->group_hook.dev = po->rx_hook.dev;
    match->group_hook.func = packet_rcv_fanout;
    match->group_hook.af_packet_priv = match;
    match->group_hook.id_match = match_fanout_group;
    list_add(&match->list, &fanout_list);
  }
  err = -EINVAL;
  lock_sock(sk);
  if (po->hook_active && match->type == type && match->group_hook.type == po->rx_hook.type &&
      match->group_hook.dev == po->rx_hook.dev) {
    err = -ENOSPC;
    if (match->member_refs < MAX_FANOUT) {
      __dev_remove_pack(&po->rx_hook);
      po->fanout = match;
      po->rollover = rollover;
      rollover = nullptr;
      match->member_refs++;
      fanout_link(sk, po);
      err = 0;
    }
  }
  release_sock(sk);
  if (err && !match->member_refs) {
    list_del(&match->list);
    kfree(match);
  }
out:
  kfree(rollover);
  mutex_unlock(&fanout_mutex);
  return err;
}

fanout_group *fanout_release(struct sock *sk) {
  packet_sock *po = pkt_sk(sk);
  mutex_guard guard(&fanout_mutex);
  fanout_group *f = po->fanout;
  if (f) {
    po->fanout = nullptr;
    if (--f->member_refs == 0)
      list_del(&f->list);
    else
      f = nullptr;
  }
  return f;
}

void fanout_release_data(fanout_group *f) {
  if (f->type != FANOUT_CBPF && f->type != FANOUT_EBPF)
    return;
  bpf_prog *old = f->steer_prog;
  f->steer_prog = nullptr;
  if (!old)
    return;
  synchronize_net();
  if (f->type == FANOUT_CBPF)
    bpf_prog_destroy(old);
  else
    bpf_prog_put(old);
}

int fanout_set_data(packet_sock *po, char __user *data, unsigned int len) {
  fanout_group *f = po->fanout;
  if (!f)
    return -EINVAL;
  bpf_prog *new_prog = nullptr;
  if (f->type == FANOUT_CBPF) {
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
      return -EPERM;
    if (len != sizeof(sock_fprog))
      return -EINVAL;
    sock_fprog fprog;
    if (copy_from_user(&fprog, data, len))
      return -EFAULT;
    int ret = bpf_prog_create_from_user(&new_prog, &fprog, nullptr, false);
    if (ret)
      return ret;
  } else if (f->type == FANOUT_EBPF) {
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
      return -EPERM;
    if (len != sizeof(u32))
      return -EINVAL;
    u32 fd;
    if (copy_from_user(&fd, data, len))
      return -EFAULT;
    new_prog = bpf_prog_get_type(fd, BPF_PROG_TYPE_SOCKET_FILTER);
    if (IS_ERR(new_prog))
      return PTR_ERR(new_prog);
  } else {
    return -EINVAL;
  }
  mutex_lock(&fanout_mutex);
  bpf_prog *old = f->steer_prog;
  f->steer_prog = new_prog;
  mutex_unlock(&fanout_mutex);
  if (old) {
    synchronize_net();
    if (f->type == FANOUT_CBPF)
      bpf_prog_destroy(old);
    else
      bpf_prog_put(old);
  }
  return 0;
}

u32 fanout_option_value(const packet_sock *po) {
  const fanout_group *f = po->fanout;
  if (!f)
    return 0;
  return f->id | (u32(f->type) << 16) | (u32(f->flags) << 24);
}

}  // namespace packet
}  // namespace zavik
