// The netlink socket family: the 32-protocol table, port ids, groups, the
// send, receive, unicast and broadcast paths with their receive-buffer rules,
// the request loop with its acknowledgements, socket options, the release
// notifier, taps and /proc/net/netlink. Dumps are in dump.cpp.
#include "af_netlink.h"

#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/scm.h>
#include <zavik/bitops.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/jhash.h>
#include <zavik/kmod.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/module.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>
#include <zavik/err.h>
#include <zavik/rculist.h>
#include <zavik/sched/task.h>
#include <zavik/user_namespace.h>
#include <zavik/vmalloc.h>

namespace zavik {

// Array of MAX_LINKS entries indexed by protocol number. netlink_proto_init allocates it zeroed,
// so an entry starts unregistered. Socket creation checks the range of the number once; later code
// indexes with sk->protocol and relies on that check.
netlink_table *nl_table;

namespace {

// Name and object size are filled in at boot by netlink_proto_init. The object size makes sk_alloc
// return room for a whole netlink_sock, which nlk_sk depends on.
proto netlink_proto;
extern const proto_ops netlink_ops_table;

// One value from or to user space; true on a fault.
template <typename T>
bool get_user_value(T &v, const void __user *p) {
  return copy_from_user(&v, p, sizeof(T)) != 0;
}
template <typename T>
bool put_user_value(T v, void __user *p) {
  return copy_to_user(p, &v, sizeof(T)) != 0;
}

// ---- Table access -----------------------------------------------------------------------------------
// Shared access counts readers; exclusive access masks interrupts (so no
// softirq broadcast runs) once the count has dropped to zero.

DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
// Number of shared holders, changed with interrupts masked. A shared holder may sleep, as the
// membership listing does when it writes to user space; an exclusive holder may not.
int nl_table_users;
// Interrupt state saved by netlink_table_grab and restored by netlink_table_ungrab. One slot is
// enough because the holder keeps interrupts masked in between, so grabs must not nest and must be
// paired with an ungrab.
unsigned long nl_table_irqflags;

// Raising the count is enough to hold off netlink_table_grab, which tests it again after a sleep.
// A shared holder must not call netlink_table_grab itself: it would wait for its own count to go
// away.
void netlink_lock_table() {
  irq_save_guard g;
  nl_table_users++;
}
void netlink_unlock_table() {
  bool wake;
  {
    irq_save_guard g;
    wake = --nl_table_users == 0;
  }
  if (wake)
    wake_up(&nl_table_wait);
}

}  // namespace

// Returns with interrupts masked and no shared holder left. It can sleep while waiting, so it
// needs process context; after it returns the caller must not sleep until the ungrab, which is why
// allocations in such sections use GFP_ATOMIC.
void netlink_table_grab() {
  for (;;) {
    local_irq_save(nl_table_irqflags);
    if (!nl_table_users)
      return;
    DEFINE_WAIT_FUNC(wait, default_wake_function);
    add_wait_queue_exclusive(&nl_table_wait, &wait);
    // The task state is set before interrupts come back and before the count is read again. An
    // unlock that slips in between then sets the task running, and schedule() returns instead of
    // missing the wake-up.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    local_irq_restore(nl_table_irqflags);
    if (nl_table_users)
      schedule();
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&nl_table_wait, &wait);
  }
}

void netlink_table_ungrab() {
  local_irq_restore(nl_table_irqflags);
  // Waiters for exclusive access queue as exclusive, so one wake-up lets one of them through.
  // Waking again here hands the table on to the next; without it a second waiter could sleep on
  // with the table free.
  wake_up(&nl_table_wait);
}

namespace {

// ---- Port ids ----------------------------------------------------------------------------------------

hlist_head *nl_bucket(netlink_table *t, u32 portid) {
  // The namespace is not part of the hash, so equal port ids in different namespaces share a chain
  // and __netlink_lookup tells them apart. The seed is random per protocol, which keeps chain
  // positions from following from the ids alone.
  return &t->hash[jhash_1word(portid, t->hash_seed) % NL_HASH_BUCKETS];
}

// The socket bound to portid, without a reference; call under RCU.
struct sock *__netlink_lookup(netlink_table *t, u32 portid, net *n) {
  netlink_sock *nlk;
  hlist_for_each_entry(nlk, nl_bucket(t, portid), node) {
    if (nlk->portid == portid && sock_net(&nlk->sk) == n)
      return &nlk->sk;
  }
  return nullptr;
}

struct sock *netlink_lookup(net *n, int protocol, u32 portid) {
  rcu_read_guard rcu;
  struct sock *sk = __netlink_lookup(&nl_table[protocol], portid, n);
  // The reference is taken while still inside the RCU section. Closing a socket drops its last
  // reference after a grace period, so after the section an unreferenced pointer could already be
  // freed. The caller must give the reference back with sock_put.
  if (sk)
    sock_hold(sk);
  return sk;
}

// Returns 0 when bound, -EBUSY when the socket already has another port id and -EADDRINUSE when
// the id is taken in this namespace. Binding again to the same id succeeds and changes nothing.
// lock_sock keeps two threads from binding the same socket at once.
int netlink_insert(struct sock *sk, u32 portid) {
  netlink_table *t = &nl_table[sk->protocol];
  netlink_sock *nlk = nlk_sk(sk);
  lock_sock(sk);
  int err = nlk->portid == portid ? 0 : -EBUSY;
  if (nlk->bound)
    goto out;
  err = -EADDRINUSE;
  {
    local_bh_disable();
    if (__netlink_lookup(t, portid, sock_net(sk))) {
      local_bh_enable();
      goto out;
    }
    nlk->portid = portid;
    // This reference belongs to the hash chain and is given back by netlink_remove.
    sock_hold(sk);
    hlist_add_head(&nlk->node, nl_bucket(t, portid));
    local_bh_enable();
  }
  // Port id 0 is the one kernel sockets are inserted under. They stay unbound in this sense, so
  // netlink_release sends no notification for them.
  nlk->bound = portid != 0;
  err = 0;
out:
  release_sock(sk);
  return err;
}

void netlink_remove(struct sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  local_bh_disable();
  // The unhashed test makes a socket that was never inserted, or was already removed, pass without
  // losing a reference it does not have. __sock_put does not free at zero, so the caller must
  // still hold its own reference.
  if (!hlist_unhashed(&nlk->node)) {
    hlist_del_init(&nlk->node);
    __sock_put(sk);
  }
  local_bh_enable();
  netlink_table_grab();
  if (nlk->subscriptions) {
    hlist_del_init(&nlk->mc_node);
    nlk->subscriptions = 0;
    // The listeners are recomputed below by the caller's group update.
  }
  netlink_table_ungrab();
}

// Binds to the caller's process id, or on a collision to a random negative
// id at or below -4097 and downwards from there.
int netlink_autobind(socket *sock) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  netlink_table *t = &nl_table[sk->protocol];
  s32 portid = task_tgid_vnr(current);
  bool drawn = false;
  for (;;) {
    cond_resched();
    rcu_read_lock();
    bool taken = __netlink_lookup(t, static_cast<u32>(portid), n) != nullptr;
    rcu_read_unlock();
    if (taken) {
      if (!drawn) {
        // Scales the 32-bit random value by 2147479552 and keeps the upper half, giving 0 to
        // 2147479551. Added to S32_MIN this yields -2147483648 to -4097, outside the range of
        // process ids.
        portid = static_cast<s32>(S32_MIN + static_cast<s64>((static_cast<u64>(prandom_u32()) * 2147479552u) >> 32));
        drawn = true;
      } else {
        // Later collisions step down by one and wrap from S32_MIN to -4097, so the search stays
        // within the negative range.
        portid = portid == S32_MIN ? -4097 : portid - 1;
      }
      if (portid >= -4096)
        portid = -4097;
      continue;
    }
    int err = netlink_insert(sk, static_cast<u32>(portid));
    // Another socket may take the id between the lookup and the insert. The next round finds it
    // taken and moves on to a new candidate.
    if (err == -EADDRINUSE)
      continue;
    // -EBUSY means another thread bound this same socket in the meantime. The caller needs some
    // port id, not this one, so that counts as success.
    return err == -EBUSY ? 0 : err;
  }
}

// ---- Groups ------------------------------------------------------------------------------------------

void netlink_update_listeners(struct sock *sk) {
  netlink_table *t = &nl_table[sk->protocol];
  listeners *l = t->listeners;
  if (!l)
    return;
  // Rebuilds each word from the sockets on mc_list instead of clearing a single bit, because
  // another member may still hold a group that one socket leaves. The caller must have exclusive
  // table access; netlink_has_listeners reads the masks without it.
  for (unsigned int i = 0; i < nl_group_words(t->groups); i++) {
    u32 mask = 0;
    netlink_sock *nlk;
    hlist_for_each_entry(nlk, &t->mc_list, mc_node) {
      // A socket's bitmap can be shorter than the protocol's, since it grows on the socket's own
      // next bind or membership call. Such a socket adds nothing to the upper words.
      if (i < nl_group_words(nlk->ngroups))
        mask |= nlk->groups[i];
    }
    l->masks[i] = mask;
  }
}

// Keeps the rule that a socket is on mc_list exactly while its subscription count is above zero,
// so the list changes just on the steps from and to zero. Broadcasts walk that list under shared
// access, hence the caller must hold the table exclusively.
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions) {
  netlink_sock *nlk = nlk_sk(sk);
  if (nlk->subscriptions && !subscriptions)
    hlist_del_init(&nlk->mc_node);
  else if (!nlk->subscriptions && subscriptions)
    hlist_add_head(&nlk->mc_node, &nl_table[sk->protocol].mc_list);
  nlk->subscriptions = subscriptions;
}

// Grows the socket's bitmap to the protocol's group count.
int netlink_realloc_groups(struct sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  int err = 0;
  netlink_table_grab();
  netlink_table *t = &nl_table[sk->protocol];
  if (!t->registered) {
    err = -ENOENT;
  } else if (nlk->ngroups < t->groups) {
    unsigned int words = nl_group_words(t->groups);
    auto *g = static_cast<u32 *>(krealloc(nlk->groups, words * 4, GFP_ATOMIC));
    if (!g) {
      err = -ENOMEM;
    } else {
      unsigned int old = nl_group_words(nlk->ngroups);
      // The added words are cleared before ngroups admits them, so no stale bit can look like a
      // membership. If krealloc fails, the old bitmap is still valid and stays in place with its
      // old count.
      memset(g + old, 0, (words - old) * 4);
      nlk->groups = g;
      nlk->ngroups = t->groups;
    }
  }
  netlink_table_ungrab();
  return err;
}

bool group_bit(const u32 *words, unsigned int bit) { return (words[bit / 32] >> (bit % 32)) & 1; }

// Sets or clears one group, numbered from 1, and refreshes the count and the masks. Repeating a
// call is harmless: with 2 subscriptions, adding a group already held gives 2 + 1 - 1 = 2. The
// caller holds the table exclusively and has checked that the group fits the bitmap.
void netlink_update_socket_mc(netlink_sock *nlk, unsigned int group, bool is_new) {
  unsigned int bit = group - 1;
  int old = group_bit(nlk->groups, bit), now = is_new;
  if (now)
    nlk->groups[bit / 32] |= 1u << (bit % 32);
  else
    nlk->groups[bit / 32] &= ~(1u << (bit % 32));
  netlink_update_subscriptions(&nlk->sk, nlk->subscriptions + now - old);
  netlink_update_listeners(&nlk->sk);
}

bool netlink_allowed(const socket *sock, unsigned int flag) {
  return (nl_table[sock->sk->protocol].flags & flag) || ns_capable(&init_user_ns, CAP_NET_ADMIN);
}

void netlink_undo_bind(int group, unsigned long groups, struct sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  if (!nlk->netlink_unbind)
    return;
  // Walks the bits below the given position, which are the ones whose bind callback has already
  // succeeded. With groups 0b1011 and a failure at bit 3, bits 0 and 1 are undone as groups 1 and
  // 2.
  for (int undo = 0; undo < group; undo++)
    if ((groups >> undo) & 1)
      nlk->netlink_unbind(sock_net(sk), undo + 1);
}

// ---- Buffers ------------------------------------------------------------------------------------------

void netlink_skb_destructor(skbuff *skb) {
  // A data area from vmalloc has to be freed with vfree, and by the last clone still using it.
  // Clearing head afterwards keeps the general buffer release from freeing it a second time.
  if (is_vmalloc_addr(skb->head)) {
    if (!skb->cloned || !atomic_dec_return(&skb_shinfo(skb)->dataref))
      vfree(skb->head);
    skb->head = nullptr;
  }
  if (skb->sk) {
    // Takes back what netlink_skb_set_owner_r charged to the user. Both sides use truesize, so it
    // must not change while the buffer is charged; netlink_unicast and the broadcast path trim
    // before they charge.
    if (user_struct *user = nlk_sk(skb->sk)->user)
      atomic_sub(static_cast<int>(skb->truesize), &user->netlink_bytes);
    sock_rfree(skb);
  }
}

// The buffer has no owner yet; its destructor (which frees a data area in
// virtual memory) must not run before delivery.
void netlink_skb_set_owner_r(skbuff *skb, struct sock *sk) {
  WARN_ON(skb->sk != nullptr);
  skb->sk = sk;
  skb->destructor = netlink_skb_destructor;
  atomic_add(static_cast<int>(skb->truesize), &sk->rmem_alloc);
  if (user_struct *user = nlk_sk(sk)->user)
    atomic_add(static_cast<int>(skb->truesize), &user->netlink_bytes);
}

}  // namespace

bool netlink_user_full(const struct sock *sk) {
  // Sockets without a user are never full by this test. netlink_create leaves the user unset for
  // kernel sockets and for creators with CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
  user_struct *user = nlk_sk(sk)->user;
  return user && static_cast<unsigned long>(atomic_read(&user->netlink_bytes)) >=
                     mem_share::netlink_user_bytes(totalram_pages, PAGE_SIZE);
}

namespace {

// A unicast above a page goes into virtually contiguous memory.
skbuff *netlink_alloc_large_skb(unsigned int size, int broadcast) {
  // Broadcast buffers stay in ordinary memory whatever their size. do_one_broadcast orphans a
  // buffer it hands out, which runs the destructor, and for a vmalloc area that would free the
  // data before delivery.
  if (size <= static_cast<unsigned int>(NLMSG_GOODSIZE) || broadcast)
    return alloc_skb(size, GFP_KERNEL);
  // The buffer's shared info sits behind the data in the same area, so its size is added before
  // allocating.
  unsigned int total = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
  // The sender chose the size (up to its send buffer): a failure is its
  // error, not a report.
  void *data = __vmalloc_node_flags_caller(total, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN, __builtin_return_address(0));
  if (!data)
    return nullptr;
  skbuff *skb = __build_skb(data, total);
  if (!skb) {
    vfree(data);
    return nullptr;
  }
  // Set before there is an owner, so that dropping the buffer early, for instance when copying
  // from user space fails, still releases the data with vfree. With no socket attached the
  // accounting part of the destructor is skipped.
  skb->destructor = netlink_skb_destructor;
  return skb;
}

// Shrinks a buffer whose unused tail is at least half its true size.
skbuff *netlink_trim(skbuff *skb, gfp_t allocation) {
  if (is_vmalloc_addr(skb->head))
    return skb;
  int delta = static_cast<int>(skb->end - skb->tail);
  // With a true size of 4800, an unused tail of 2500 gives 5000 and is trimmed, while a tail of
  // 2000 gives 4000 and is kept. The receiver is charged by true size, so trimming lets more
  // messages fit its buffer.
  if (delta * 2 < static_cast<int>(skb->truesize))
    return skb;
  // Other holders of a shared buffer must not see it resized, so the work moves to a clone and the
  // caller's reference to the original is dropped. If cloning fails, the untrimmed buffer is used
  // as it is.
  if (skb_shared(skb)) {
    skbuff *nskb = skb_clone(skb, allocation);
    if (!nskb)
      return skb;
    consume_skb(skb);
    skb = nskb;
  }
  (void)pskb_expand_head(skb, 0, -delta, allocation & ~__GFP_DIRECT_RECLAIM);
  return skb;
}

// ---- Taps ---------------------------------------------------------------------------------------------

LIST_HEAD(netlink_tap_all);
DEFINE_MUTEX(netlink_tap_lock);
// Lets netlink_deliver_tap return at once when no tap is registered. It changes under
// netlink_tap_lock together with the list.
int netlink_tap_count;

bool netlink_filter_tap(const skbuff *skb) {
  // Reads the protocol through the buffer's owner, so a buffer must be charged to a socket before
  // it is offered to the taps. The listed protocols are shown to taps; others are not.
  switch (skb->sk->protocol) {
  case NETLINK_ROUTE:
  case NETLINK_USERSOCK:
  case NETLINK_SOCK_DIAG:
  case NETLINK_NFLOG:
  case NETLINK_XFRM:
  case NETLINK_FIB_LOOKUP:
  case NETLINK_NETFILTER:
  case NETLINK_GENERIC:
    return true;
  }
  return false;
}

// A buffer in virtual memory reaches a device as an ordinary copy.
skbuff *netlink_to_full_skb(const skbuff *skb, gfp_t gfp) {
  skbuff *nskb = alloc_skb(skb->len, gfp);
  if (!nskb)
    return nullptr;
  memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
  skb_put_data(nskb, skb->data, skb->len);
  return nskb;
}

void netlink_deliver_tap(struct sock *sk, skbuff *skb) {
  if (!netlink_tap_count || !netlink_filter_tap(skb))
    return;
  rcu_read_guard rcu;
  netlink_tap *tap;
  list_for_each_entry(tap, &netlink_tap_all, list) {
    net_device *dev = tap->dev;
    dev_hold(dev);
    skbuff *nskb = is_vmalloc_addr(skb->head) ? netlink_to_full_skb(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    int ret = -ENOMEM;
    if (nskb) {
      nskb->dev = dev;
      nskb->protocol = htons(static_cast<u16>(sk->protocol));
      nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
      skb_reset_network_header(nskb);
      ret = dev_queue_xmit(nskb);
      // Positive results are transmit codes: NET_XMIT_CN counts as sent, other codes become
      // -ENOBUFS. An error ends the walk over the taps, but the message still goes to its receiver
      // because nothing is returned.
      if (ret > 0)
        ret = ret == NET_XMIT_CN ? 0 : -ENOBUFS;
    }
    dev_put(dev);
    if (ret)
      break;
  }
}

void netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, skbuff *skb) {
  // Traffic between two kernel sockets is not shown to the taps.
  if (!(netlink_is_kernel(dst) && netlink_is_kernel(src)))
    netlink_deliver_tap(dst, skb);
}

// ---- Delivery ------------------------------------------------------------------------------------------

void netlink_overrun(struct sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  // The congested bit makes a run of losses report ENOBUFS once; later losses just raise the drop
  // count until netlink_rcv_wake clears the bit. A socket that asked for no ENOBUFS is not marked
  // congested here, yet its drops are still counted.
  if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS) && !test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
    sk->err = ENOBUFS;
    sk->error_report(sk);
  }
  atomic_inc(&sk->drops);
}

void netlink_rcv_wake(struct sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  // Congestion ends when the queue is completely empty, not when it falls below the limit. Until
  // then waiting senders are left asleep, so a slow reader gets to drain its backlog first.
  if (skb_queue_empty(&sk->receive_queue))
    clear_bit(NETLINK_S_CONGESTED, &nlk->state);
  if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
    wake_up_interruptible(&nlk->wait);
}

struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid) {
  struct sock *sk = netlink_lookup(sock_net(ssk), ssk->protocol, portid);
  if (!sk)
    return ERR_PTR<struct sock>(-ECONNREFUSED);
  netlink_sock *nlk = nlk_sk(sk);
  // A connected socket takes unicasts from its chosen peer alone. To other senders it looks the
  // same as a port id nobody has bound, and the reference from the lookup is returned.
  if (sk->state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
    sock_put(sk);
    return ERR_PTR<struct sock>(-ECONNREFUSED);
  }
  return sk;
}

int netlink_unicast_kernel(struct sock *sk, skbuff *skb, struct sock *ssk) {
  netlink_sock *nlk = nlk_sk(sk);
  int ret = -ECONNREFUSED;
  if (nlk->netlink_rcv) {
    // The length is read before the handler runs, because handlers such as netlink_rcv_skb pull
    // messages off the front. The handler runs directly in the sender's context, and the sender
    // gets the length back whatever the handler decided.
    ret = static_cast<int>(skb->len);
    netlink_skb_set_owner_r(skb, sk);
    // Records the sending socket for the handler. netlink_ack reads its option flags and
    // netlink_ns_capable its opener through this field, so it has to be set before netlink_rcv is
    // called.
    NETLINK_CB(skb).sk = ssk;
    netlink_deliver_tap_kernel(sk, ssk, skb);
    nlk->netlink_rcv(skb);
    consume_skb(skb);
  } else {
    kfree_skb(skb);
  }
  sock_put(sk);
  return ret;
}

// Does no limit check and drops no reference. The buffer must already be charged to the socket,
// and it is queued before data_ready so that a woken reader finds it.
void __netlink_sendskb(struct sock *sk, skbuff *skb) {
  netlink_deliver_tap(sk, skb);
  skb_queue_tail(&sk->receive_queue, skb);
  sk->data_ready(sk);
}

}  // namespace

void netlink_queue_dump_skb(struct sock *sk, skbuff *skb) {
  if (sk_filter_run(sk, skb))
    kfree_skb(skb);
  else
    __netlink_sendskb(sk, skb);
}
void netlink_set_owner(skbuff *skb, struct sock *sk) { netlink_skb_set_owner_r(skb, sk); }
struct sock *netlink_lookup_sock(net *n, int protocol, u32 portid) { return netlink_lookup(n, protocol, portid); }

// Returns 0 with the buffer charged to sk, 1 after a wait (look the
// destination up again), or an error with the buffer and reference dropped.
int netlink_attachskb(struct sock *sk, skbuff *skb, long *timeo, struct sock *ssk) {
  netlink_sock *nlk = nlk_sk(sk);
  // A user at its share is not waited for: room it makes elsewhere would
  // never wake this sender.
  bool user_full = netlink_user_full(sk);
  // The limit is tested before the new buffer is charged, so usage may pass it by one message.
  // With rcvbuf 1000 and 900 in use, a buffer of 600 is accepted and brings usage to 1500; the
  // next one has to wait.
  if (atomic_read(&sk->rmem_alloc) > sk->rcvbuf || test_bit(NETLINK_S_CONGESTED, &nlk->state) || user_full) {
    if (!*timeo || user_full) {
      // A user-space sender learns of the loss from -EAGAIN. For a kernel sender, or none, the
      // receiver is told instead through netlink_overrun.
      if (!ssk || netlink_is_kernel(ssk))
        netlink_overrun(sk);
      sock_put(sk);
      kfree_skb(skb);
      return -EAGAIN;
    }
    DEFINE_WAIT_FUNC(wait, default_wake_function);
    __set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&nlk->wait, &wait);
    // Tested again after joining the wait queue, so room made just before is not slept through.
    // The dead flag covers a receiver being closed: netlink_release sets it before waking the
    // queue.
    if ((atomic_read(&sk->rmem_alloc) > sk->rcvbuf || test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
        !sock_flag(sk, SOCK_DEAD))
      *timeo = schedule_timeout(*timeo);
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&nlk->wait, &wait);
    // The receiver may have been closed during the wait, so its reference is dropped and the
    // caller looks the port id up again. A pending signal ends the send instead.
    sock_put(sk);
    if (signal_pending(current)) {
      kfree_skb(skb);
      return sock_intr_errno(*timeo);
    }
    return 1;
  }
  netlink_skb_set_owner_r(skb, sk);
  return 0;
}

// Second half of a send after netlink_attachskb has returned 0. It gives up the socket reference
// as well as the buffer, and the length is read first because the receiver may free the buffer as
// soon as it is queued.
int netlink_sendskb(struct sock *sk, skbuff *skb) {
  int len = static_cast<int>(skb->len);
  __netlink_sendskb(sk, skb);
  sock_put(sk);
  return len;
}

void netlink_detachskb(struct sock *sk, skbuff *skb) {
  // Undoes a successful netlink_attachskb. The buffer goes first because its destructor takes the
  // charge off the socket, which must still exist at that point.
  kfree_skb(skb);
  sock_put(sk);
}

sock *netlink_getsockbyfilp(file *filp) {
  int err;
  socket *s = sock_from_file(filp, &err);
  if (!s)
    return ERR_PTR<struct sock>(-ENOTSOCK);
  struct sock *sk = s->sk;
  if (sk->family != AF_NETLINK)
    return ERR_PTR<struct sock>(-EINVAL);
  // The caller gets its own reference, which netlink_sendskb, netlink_detachskb or a failing
  // netlink_attachskb later gives back.
  sock_hold(sk);
  return sk;
}

int netlink_unicast(struct sock *ssk, skbuff *skb, u32 portid, int nonblock) {
  // Trimming has to come before the charge, as it changes the true size. From here on the buffer
  // is consumed on success and on failure, so the caller must not touch it again.
  skb = netlink_trim(skb, GFP_KERNEL);
  long timeo = sock_sndtimeo(ssk, nonblock);
  for (;;) {
    struct sock *sk = netlink_getsockbyportid(ssk, portid);
    if (IS_ERR(sk)) {
      kfree_skb(skb);
      return PTR_ERR<int>(sk);
    }
    if (netlink_is_kernel(sk))
      return netlink_unicast_kernel(sk, skb, ssk);
    // A message refused by the receiver's socket filter counts as sent: it is dropped and its
    // length returned, so the sender cannot tell.
    if (sk_filter_run(sk, skb)) {
      int len = static_cast<int>(skb->len);
      kfree_skb(skb);
      sock_put(sk);
      return len;
    }
    int err = netlink_attachskb(sk, skb, &timeo, ssk);
    if (err == 1)
      continue;
    if (err)
      return err;
    return netlink_sendskb(sk, skb);
  }
}

int netlink_has_listeners(struct sock *sk, unsigned int group) {
  BUG_ON(!netlink_is_kernel(sk));
  rcu_read_guard rcu;
  listeners *l = rcu_dereference(nl_table[sk->protocol].listeners);
  // Group 0 wraps to 4294967295 after the subtraction and fails the range test, so it reads as
  // having no listeners. The same test covers groups beyond the protocol's count.
  int res = l && group - 1 < nl_table[sk->protocol].groups && group_bit(l->masks, group - 1);
  return res;
}

namespace {

// State carried across one walk of mc_list. skb2 is the copy ready for the next member and
// survives a member whose buffer is full. failure records that copying failed; delivery_failure
// records a loss at a member that asked for senders to be told.
struct netlink_broadcast_data {
  struct sock *exclude_sk;
  net *n;
  u32 portid;
  u32 group;
  int failure;
  int delivery_failure;
  int congested;
  int delivered;
  gfp_t allocation;
  skbuff *skb, *skb2;
  int (*tx_filter)(struct sock *dsk, skbuff *skb, void *data);
  void *tx_data;
};

// 1 when the member is now more than half full, 0 when not, -1 when its
// buffer is full.
int netlink_broadcast_deliver(struct sock *sk, skbuff *skb) {
  netlink_sock *nlk = nlk_sk(sk);
  if (atomic_read(&sk->rmem_alloc) <= sk->rcvbuf && !test_bit(NETLINK_S_CONGESTED, &nlk->state) &&
      !netlink_user_full(sk)) {
    netlink_skb_set_owner_r(skb, sk);
    __netlink_sendskb(sk, skb);
    // Read after queueing, so the new message is included. With rcvbuf 1000, usage of 501 gives 1
    // and 500 gives 0.
    return atomic_read(&sk->rmem_alloc) > (sk->rcvbuf >> 1);
  }
  return -1;
}

void do_one_broadcast(struct sock *sk, netlink_broadcast_data *p) {
  netlink_sock *nlk = nlk_sk(sk);
  if (p->exclude_sk == sk)
    return;
  if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !group_bit(nlk->groups, p->group - 1))
    return;
  if (sock_net(sk) != p->n)
    return;
  // Once a copy has failed, the remaining members are marked as having lost the message without
  // another attempt to allocate.
  if (p->failure) {
    netlink_overrun(sk);
    return;
  }
  sock_hold(sk);
  if (!p->skb2) {
    // An unshared original is handed out itself with an extra reference. That makes it shared, so
    // the next member gets a clone. If the first receiver has already finished with it, it is
    // unshared again and can be reused.
    if (skb_shared(p->skb)) {
      p->skb2 = skb_clone(p->skb, p->allocation);
    } else {
      p->skb2 = skb_get(p->skb);
      // The buffer may still be charged to an earlier member.
      skb_orphan(p->skb2);
    }
  }
  if (!p->skb2) {
    netlink_overrun(sk);
    p->failure = 1;
    if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
      p->delivery_failure = 1;
  } else if ((p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) || sk_filter_run(sk, p->skb2)) {
    kfree_skb(p->skb2);
    p->skb2 = nullptr;
  } else {
    int nsid = peernet2id(sock_net(sk), p->n);
    NETLINK_CB(p->skb2).nsid = nsid;
    NETLINK_CB(p->skb2).nsid_is_set = nsid >= 0;
    int val = netlink_broadcast_deliver(sk, p->skb2);
    if (val < 0) {
      // skb2 is left in place on this path. The undelivered copy is offered to the next member, or
      // freed at the end of the walk.
      netlink_overrun(sk);
      if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
        p->delivery_failure = 1;
    } else {
      p->congested |= val;
      p->delivered = 1;
      p->skb2 = nullptr;
    }
  }
  sock_put(sk);
}

}  // namespace

int netlink_broadcast_filtered(struct sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, skbuff *skb, void *data), void *filter_data) {
  skb = netlink_trim(skb, allocation);
  netlink_broadcast_data info = {};
  info.exclude_sk = ssk;
  info.n = sock_net(ssk);
  info.portid = portid;
  info.group = group;
  info.allocation = allocation;
  info.skb = skb;
  info.tx_filter = filter;
  info.tx_data = filter_data;

  // Shared access keeps mc_list stable, since memberships change under exclusive access.
  netlink_lock_table();
  netlink_sock *nlk;
  hlist_for_each_entry(nlk, &nl_table[ssk->protocol].mc_list, mc_node) do_one_broadcast(&nlk->sk, &info);
  consume_skb(skb);
  netlink_unlock_table();

  // A loss at a member with NETLINK_F_BROADCAST_SEND_ERROR gives -ENOBUFS even if others received
  // the message. Otherwise one delivery is enough for 0, and -ESRCH says that no member took it.
  if (info.delivery_failure) {
    kfree_skb(info.skb2);
    return -ENOBUFS;
  }
  consume_skb(info.skb2);
  if (info.delivered) {
    // Some receiver is over half full, so a sender that may sleep gives up the processor to let it
    // read before the next message comes.
    if (info.congested && gfpflags_allow_blocking(allocation))
      yield();
    return 0;
  }
  return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation) {
  return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code) {
  int suppressed = 0;
  netlink_lock_table();
  netlink_sock *nlk;
  hlist_for_each_entry(nlk, &nl_table[ssk->protocol].mc_list, mc_node) {
    struct sock *sk = &nlk->sk;
    if (sk == ssk || sock_net(sk) != sock_net(ssk))
      continue;
    if (nlk->portid == portid || group - 1 >= nlk->ngroups || !group_bit(nlk->groups, group - 1))
      continue;
    // Counts the members that asked not to see ENOBUFS, so the caller can tell that some were left
    // uninformed. For other members code is a negative error and is stored positive.
    if (code == -ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
      suppressed++;
      continue;
    }
    sk->err = -code;
    sk->error_report(sk);
  }
  netlink_unlock_table();
  return suppressed;
}

int nlmsg_notify(struct sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags) {
  int err = 0;
  if (group) {
    int exclude_portid = 0;
    // Multicast and unicast each consume a reference, so a second one is taken when both will run.
    // Excluding the requester's port id from the multicast keeps it from receiving the message
    // twice.
    if (report) {
      skb_get(skb);
      exclude_portid = static_cast<int>(portid);
    }
    err = nlmsg_multicast_excluding(sk, skb, static_cast<u32>(exclude_portid), group, flags);
  }
  if (report) {
    int err2 = nlmsg_unicast(sk, skb, portid);
    // The unicast result is used when the multicast succeeded or merely found no member. A real
    // multicast error is kept.
    if (!err || err == -ESRCH)
      err = err2;
  }
  return err;
}

int nlmsg_multicast_excluding(struct sock *sk, skbuff *skb, u32 portid, unsigned int group, gfp_t flags) {
  NETLINK_CB(skb).dst_group = group;
  int err = netlink_broadcast(sk, skb, portid, group, flags);
  return err > 0 ? 0 : err;
}

// ---- The request loop and acknowledgements ---------------------------------------------------------------

void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err, const netlink_ext_ack *extack) {
  netlink_sock *nlk = nlk_sk(NETLINK_CB(in_skb).sk);
  int payload = sizeof(nlmsgerr);
  int tlvlen = 0;
  u16 flags = 0;
  // A success or a capped acknowledgement returns just the request's header; a full error returns
  // the whole request. For a failed request of 40 bytes the payload is 20 + 24 = 44: 4 for the
  // error code and 40 for the copy.
  if (err == 0 || (nlk->flags & NETLINK_F_CAP_ACK))
    flags |= NLM_F_CAPPED;
  else
    payload += nlmsg_len(nlh);
  bool ext = (nlk->flags & NETLINK_F_EXT_ACK) && extack;
  // The sizes added here must match the attributes written further down, since the buffer is
  // allocated for exactly this total. A message text and a bad attribute belong to errors, a
  // cookie to success.
  if (ext) {
    if (err) {
      if (extack->_msg)
        tlvlen += nla_total_size(static_cast<int>(strlen(extack->_msg)) + 1);
      if (extack->bad_attr)
        tlvlen += nla_total_size(4);
    } else if (extack->cookie_len) {
      tlvlen += nla_total_size(extack->cookie_len);
    }
  }
  if (tlvlen)
    flags |= NLM_F_ACK_TLVS;

  skbuff *skb = nlmsg_new(static_cast<size_t>(payload + tlvlen), GFP_KERNEL);
  if (!skb) {
    // With no memory for the reply, the requester would wait for an answer that does not come.
    // Raising ENOBUFS on its socket tells it that something was lost.
    struct sock *sk = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->protocol, NETLINK_CB(in_skb).portid);
    if (sk) {
      sk->err = ENOBUFS;
      sk->error_report(sk);
      sock_put(sk);
    }
    return;
  }
  nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, flags);
  auto *errmsg = static_cast<nlmsgerr *>(nlmsg_data(rep));
  errmsg->error = err;
  memcpy(&errmsg->msg, nlh, (flags & NLM_F_CAPPED) ? sizeof(*nlh) : nlh->nlmsg_len);
  if (ext) {
    if (err) {
      if (extack->_msg)
        WARN_ON(nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg));
      auto *bad = reinterpret_cast<const unsigned char *>(extack->bad_attr);
      // The attribute pointer must lie inside the received buffer to be reported. Its offset is
      // counted from the start of the request's header, so user space can find it in its own copy.
      if (bad && !WARN_ON(bad < in_skb->data || bad >= in_skb->data + in_skb->len))
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS,
                            static_cast<u32>(bad - reinterpret_cast<const unsigned char *>(nlh))));
    } else if (extack->cookie_len) {
      WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
    }
  }
  nlmsg_end(skb, rep);
  // Sent without waiting, so a requester that does not read its queue cannot hold up the kernel
  // side. The reply leaves from the kernel socket that owns the incoming buffer.
  netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
}

int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *, nlmsghdr *, netlink_ext_ack *)) {
  while (skb->len >= static_cast<unsigned int>(nlmsg_total_size(0))) {
    netlink_ext_ack extack = {};
    nlmsghdr *nlh = nlmsg_hdr(skb);
    int err = 0;
    // A length shorter than a header, or longer than what is left, ends the walk without an error.
    // Messages already handled keep their effect, and the rest of the buffer is ignored.
    if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
      return 0;
    // Messages without the request flag, and control types below NLMSG_MIN_TYPE, do not reach the
    // callback. They are still acknowledged if they ask for it.
    if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
      err = cb(skb, nlh, &extack);
      // The callback uses -EINTR to say that no acknowledgement should be sent from here. Other
      // errors are acknowledged even when the message did not ask.
      if (err == -EINTR)
        goto skip;
    }
    if (nlh->nlmsg_flags & NLM_F_ACK || err)
      netlink_ack(skb, nlh, err, &extack);
  skip:
    // The next message starts on a 4-byte boundary, so a length of 21 moves on by 24. The final
    // message may lack its padding: with 21 bytes left, the step is cut to 21.
    unsigned int msglen = static_cast<unsigned int>(NLMSG_ALIGN(static_cast<int>(nlh->nlmsg_len)));
    if (msglen > skb->len)
      msglen = skb->len;
    skb_pull(skb, msglen);
  }
  return 0;
}

nlmsghdr *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags) {
  int size = nlmsg_msg_size(len);
  // The caller must have left tailroom for the aligned size, because skb_put does not grow the
  // buffer.
  auto *nlh = reinterpret_cast<nlmsghdr *>(skb_put(skb, static_cast<unsigned int>(NLMSG_ALIGN(size))));
  nlh->nlmsg_type = static_cast<u16>(type);
  nlh->nlmsg_len = static_cast<u32>(size);
  nlh->nlmsg_flags = static_cast<u16>(flags);
  nlh->nlmsg_pid = portid;
  nlh->nlmsg_seq = seq;
  // Clears the padding so that leftover memory contents do not reach user space. A payload of 5
  // gives a size of 21 aligned to 24, and the 3 bytes after the payload are zeroed.
  if (NLMSG_ALIGN(size) - size)
    memset(reinterpret_cast<char *>(nlmsg_data(nlh)) + len, 0, static_cast<size_t>(NLMSG_ALIGN(size) - size));
  return nlh;
}

// ---- Capabilities ------------------------------------------------------------------------------------

bool netlink_ns_capable(const skbuff *skb, user_namespace *ns, int cap) {
  const netlink_skb_parms &p = NETLINK_CB(skb);
  // Two parties need the capability: whoever opened the sending socket and the task running now.
  // This keeps a privileged process from being used through a socket it merely inherited. A
  // message with an explicit destination address has the opener test skipped.
  bool opener = (p.flags & NETLINK_SKB_DST) ||
                (p.sk && p.sk->socket && p.sk->socket->file && file_ns_capable(p.sk->socket->file, ns, cap));
  return opener && ns_capable(ns, cap);
}
bool netlink_capable(const skbuff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }
bool netlink_net_capable(const skbuff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

// ---- Notifier -----------------------------------------------------------------------------------------

namespace {
BLOCKING_NOTIFIER_HEAD(netlink_chain);
}
int netlink_register_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }
int netlink_unregister_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&netlink_chain, nb); }

int netlink_add_tap(netlink_tap *nt) {
  // The device must be of the netlink type, as buffers are handed to it without a link-layer
  // header. The tap's module is pinned until netlink_remove_tap.
  if (nt->dev->type != ARPHRD_NETLINK)
    return -EINVAL;
  mutex_lock(&netlink_tap_lock);
  list_add_tail_rcu(&nt->list, &netlink_tap_all);
  netlink_tap_count++;
  mutex_unlock(&netlink_tap_lock);
  __module_get(nt->module);
  return 0;
}

int netlink_remove_tap(netlink_tap *nt) {
  bool found = false;
  mutex_lock(&netlink_tap_lock);
  netlink_tap *tmp;
  list_for_each_entry(tmp, &netlink_tap_all, list) {
    if (nt == tmp) {
      list_del_rcu(&nt->list);
      netlink_tap_count--;
      found = true;
      break;
    }
  }
  mutex_unlock(&netlink_tap_lock);
  if (!found) {
    pr_warn("__netlink_remove_tap: %p not found\n", nt);
    return -ENODEV;
  }
  module_put(nt->module);
  // A delivery may still be walking the list under RCU when the entry is unlinked. Waiting here
  // means the caller can free the tap once this returns.
  synchronize_net();
  return 0;
}

// ---- Protocol-wide group changes ------------------------------------------------------------------------

namespace {

void listeners_free_rcu(rcu_head *head) { kfree(container_of(head, listeners, rcu)); }

int __netlink_change_ngroups(struct sock *sk, unsigned int groups) {
  netlink_table *t = &nl_table[sk->protocol];
  if (groups < 32)
    groups = 32;
  // New masks are allocated when more words are needed, and the old bits are copied before the
  // pointer is switched. Lockless readers see either the old or the new array, and the old one is
  // freed after a grace period.
  if (nl_group_words(t->groups) < nl_group_words(groups)) {
    auto *n = static_cast<listeners *>(kzalloc(sizeof(listeners) + nl_group_words(groups) * 4, GFP_ATOMIC));
    if (!n)
      return -ENOMEM;
    listeners *old = t->listeners;
    memcpy(n->masks, old->masks, nl_group_words(t->groups) * 4);
    rcu_assign_pointer(t->listeners, n);
    call_rcu(&old->rcu, listeners_free_rcu);
  }
  t->groups = groups;
  return 0;
}

}  // namespace

int netlink_change_ngroups(struct sock *sk, unsigned int groups) {
  netlink_table_grab();
  int err = __netlink_change_ngroups(sk, groups);
  netlink_table_ungrab();
  return err;
}

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group) {
  netlink_table *t = &nl_table[ksk->protocol];
  netlink_sock *nlk;
  hlist_node *tmp;
  // The safe form of the walk is needed because clearing a socket's last group unlinks it from
  // this very list. The caller must hold the table exclusively, as netlink_update_socket_mc
  // requires.
  hlist_for_each_entry_safe(nlk, tmp, &t->mc_list, mc_node) {
    if (sock_net(&nlk->sk) == sock_net(ksk) && group - 1 < nlk->ngroups && group_bit(nlk->groups, group - 1))
      netlink_update_socket_mc(nlk, group, false);
  }
}

// ---- Socket operations -------------------------------------------------------------------------------------

namespace {

// Kernel sockets get messages through a direct call to netlink_rcv instead of the receive queue,
// so being told of queued data there is a fatal error.
void netlink_data_ready(struct sock *) { BUG(); }

void netlink_sock_destruct(struct sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  // A dump that was not read to its end is still open. Its done callback, module reference and
  // request buffer are released here.
  if (nlk->cb_running) {
    if (nlk->cb.done)
      nlk->cb.done(&nlk->cb);
    module_put(nlk->cb.module);
    kfree_skb(nlk->cb.skb);
  }
  // The queue is emptied before the user is released, because the destructor of a queued buffer
  // still subtracts from the user's byte count.
  skb_queue_purge(&sk->receive_queue);
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_err("Freeing alive netlink socket %p\n", sk);
    return;
  }
  free_uid(nlk->user);
  nlk->user = nullptr;
  WARN_ON(atomic_read(&sk->rmem_alloc));
  WARN_ON(atomic_read(&sk->wmem_alloc) > 1);
  WARN_ON(nlk->groups);
}

void netlink_sock_destruct_work(work_struct *work) {
  netlink_sock *nlk = container_of(work, netlink_sock, work);
  sk_free(&nlk->sk);
}

// The last reference goes after a grace period; a dump with a done callback
// ends in a work item, because the callback may sleep.
void deferred_put_nlk_sk(rcu_head *head) {
  netlink_sock *nlk = container_of(head, netlink_sock, rcu);
  struct sock *sk = &nlk->sk;
  kfree(nlk->groups);
  nlk->groups = nullptr;
  // The bitmap is freed even if someone else still holds a reference; the holder of the last one
  // then frees the socket.
  if (!atomic_dec_and_test(&sk->refcnt))
    return;
  if (nlk->cb_running && nlk->cb.done) {
    INIT_WORK(&nlk->work, netlink_sock_destruct_work);
    schedule_work(&nlk->work);
    return;
  }
  sk_free(sk);
}

int __netlink_create(net *n, socket *sock, mutex *cb_mutex, int protocol, int kern) {
  sock->ops = &netlink_ops_table;
  struct sock *sk = sk_alloc(n, AF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
  if (!sk)
    return -ENOMEM;
  sock_init_data(sock, sk);
  netlink_sock *nlk = nlk_sk(sk);
  // Protocols may share one dump mutex between their sockets. Without one, the socket uses the
  // mutex embedded in itself.
  if (cb_mutex) {
    nlk->cb_mutex = cb_mutex;
  } else {
    mutex_init(&nlk->cb_def_mutex);
    nlk->cb_mutex = &nlk->cb_def_mutex;
  }
  init_waitqueue_head(&nlk->wait);
  sk->destruct = netlink_sock_destruct;
  sk->protocol = static_cast<u8>(protocol);
  return 0;
}

int netlink_create(net *n, socket *sock, int protocol, int kern) {
  sock->state = SS_UNCONNECTED;
  if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
    return -ESOCKTNOSUPPORT;
  if (protocol < 0 || protocol >= MAX_LINKS)
    return -EPROTONOSUPPORT;
  netlink_lock_table();
  if (!nl_table[protocol].registered) {
    // Shared access has to be given up while the module loads. Registering the protocol takes the
    // table exclusively, which would wait for this task's own count.
    netlink_unlock_table();
    (void)__request_module(true, "net-pf-%d-proto-%d", AF_NETLINK, protocol);
    netlink_lock_table();
  }
  module *mod = nullptr;
  mutex *cb_mutex = nullptr;
  int (*bind)(net *, int) = nullptr;
  void (*unbind)(net *, int) = nullptr;
  int err = 0;
  // Tested again after the load attempt, whose own result is ignored. The module reference is
  // taken under the same hold of the table, so the callbacks copied below stay valid until
  // netlink_release returns it.
  if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
    mod = nl_table[protocol].module;
  else
    err = -EPROTONOSUPPORT;
  cb_mutex = nl_table[protocol].cb_mutex;
  bind = nl_table[protocol].bind;
  unbind = nl_table[protocol].unbind;
  netlink_unlock_table();
  if (err)
    return err;
  err = __netlink_create(n, sock, cb_mutex, protocol, kern);
  if (err) {
    module_put(mod);
    return err;
  }
  netlink_sock *nlk = nlk_sk(sock->sk);
  nlk->module = mod;
  // An unprivileged creator's queued bytes are charged to its user across all its sockets, which
  // is what netlink_user_full checks. Others keep a null user and are limited by their own receive
  // buffer.
  if (!kern && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
    nlk->user = get_uid(current_user());
  nlk->netlink_bind = bind;
  nlk->netlink_unbind = unbind;
  return 0;
}

int netlink_release(socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk)
    return 0;
  netlink_sock *nlk = nlk_sk(sk);
  // Unlinking comes first, so that no new sender can find the socket. The socket has then left
  // mc_list, and the mask update that follows no longer counts its groups.
  netlink_remove(sk);
  netlink_table_grab();
  netlink_update_listeners(sk);
  netlink_table_ungrab();
  // Raised while generic netlink unbind callbacks may still run for this socket. Code waiting on
  // the queue is woken when the last such release is past them.
  if (sk->protocol == NETLINK_GENERIC)
    atomic_inc(&genl_sk_destructing_cnt);
  sock_orphan(sk);
  if (nlk->netlink_unbind && nlk->groups) {
    for (unsigned int i = 0; i < nlk->ngroups; i++)
      if (group_bit(nlk->groups, i))
        nlk->netlink_unbind(sock_net(sk), static_cast<int>(i) + 1);
  }
  if (sk->protocol == NETLINK_GENERIC && atomic_dec_and_test(&genl_sk_destructing_cnt))
    wake_up(&genl_sk_destructing_waitq);
  sock->sk = nullptr;
  // Senders asleep in netlink_attachskb wake up, look the port id up again and find it gone. They
  // hold their own references, so the socket outlives the wake-up.
  wake_up_interruptible_all(&nlk->wait);
  skb_queue_purge(&sk->write_queue);
  if (nlk->portid && nlk->bound) {
    netlink_notify nn = {sock_net(sk), nlk->portid, sk->protocol};
    blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &nn);
  }
  module_put(nlk->module);
  if (netlink_is_kernel(sk)) {
    netlink_table_grab();
    netlink_table *t = &nl_table[sk->protocol];
    // registered counts the kernel sockets of the protocol. When the last one goes, the entry is
    // reset so that no new socket can be created, and the masks are freed after a grace period.
    if (--t->registered == 0) {
      listeners *old = t->listeners;
      rcu_assign_pointer(t->listeners, nullptr);
      if (old)
        call_rcu(&old->rcu, listeners_free_rcu);
      t->module = nullptr;
      t->bind = nullptr;
      t->unbind = nullptr;
      t->flags = 0;
      t->registered = 0;
    }
    netlink_table_ungrab();
  }
  // Lookups under RCU may still see the socket, so the bitmap and the last reference are released
  // after a grace period.
  call_rcu(&nlk->rcu, deferred_put_nlk_sk);
  return 0;
}

int netlink_bind(socket *sock, sockaddr *addr, int addr_len) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  netlink_sock *nlk = nlk_sk(sk);
  auto *nladdr = reinterpret_cast<sockaddr_nl *>(addr);
  if (addr_len < static_cast<int>(sizeof(sockaddr_nl)) || nladdr->nl_family != AF_NETLINK)
    return -EINVAL;
  unsigned long groups = nladdr->nl_groups;
  if (groups) {
    if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
      return -EPERM;
    int err = netlink_realloc_groups(sk);
    if (err)
      return err;
  }
  if (nlk->ngroups == 0)
    groups = 0;
  else if (nlk->ngroups < 32)
    groups &= (1ul << nlk->ngroups) - 1;
  bool bound = nlk->bound;
  // A bound socket keeps its port id for life. Binding again can change its groups, but the
  // address must repeat the same id.
  if (bound && nladdr->nl_pid != nlk->portid)
    return -EINVAL;
  // The protocol may refuse a group, so it is asked before anything is changed, and groups it had
  // already accepted are undone. This also happens before the table is taken, whose exclusive
  // section runs with interrupts masked.
  if (nlk->netlink_bind && groups) {
    for (int group = 0; group < 32; group++) {
      if (!((groups >> group) & 1))
        continue;
      int err = nlk->netlink_bind(n, group + 1);
      if (!err)
        continue;
      netlink_undo_bind(group, groups, sk);
      return err;
    }
  }
  if (!bound) {
    int err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
    if (err) {
      netlink_undo_bind(static_cast<int>(nlk->ngroups), groups, sk);
      return err;
    }
  }
  // Nothing was requested and nothing in the first 32 groups is held, so the table can be left
  // alone. The test also stops a missing bitmap from being read below. An empty request with old
  // memberships goes on and clears them.
  if (!groups && (nlk->groups == nullptr || !nlk->groups[0]))
    return 0;
  netlink_table_grab();
  // The address covers the first 32 groups, so just that word's share of the count is replaced.
  // With 3 subscriptions, 2 of them in the first word, a new mask with one bit gives 3 + 1 - 2 =
  // 2.
  netlink_update_subscriptions(sk, nlk->subscriptions + hweight32(static_cast<u32>(groups)) - hweight32(nlk->groups[0]));
  nlk->groups[0] = static_cast<u32>(groups);
  netlink_update_listeners(sk);
  netlink_table_ungrab();
  return 0;
}

int netlink_connect(socket *sock, sockaddr *addr, int alen, int) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  auto *nladdr = reinterpret_cast<sockaddr_nl *>(addr);
  // Two bytes are enough to read the address family. AF_UNSPEC needs no more and dissolves the
  // connection, while a real address must have its full length.
  if (alen < 2)
    return -EINVAL;
  if (nladdr->nl_family == AF_UNSPEC) {
    sk->state = NETLINK_UNCONNECTED;
    nlk->dst_portid = 0;
    nlk->dst_group = 0;
    return 0;
  }
  if (nladdr->nl_family != AF_NETLINK || alen < static_cast<int>(sizeof(sockaddr_nl)))
    return -EINVAL;
  if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
    return -EPERM;
  int err = 0;
  if (!nlk->bound)
    err = netlink_autobind(sock);
  if (err == 0) {
    sk->state = NETLINK_CONNECTED;
    nlk->dst_portid = nladdr->nl_pid;
    // A connection holds one group, the lowest bit set in the mask. A mask of 0x6 gives group 2,
    // and an empty mask gives 0 for none.
    nlk->dst_group = static_cast<u32>(__builtin_ffs(static_cast<int>(nladdr->nl_groups)));
  }
  return err;
}

int netlink_getname(socket *sock, sockaddr *addr, int *addr_len, int peer) {
  netlink_sock *nlk = nlk_sk(sock->sk);
  auto *nladdr = reinterpret_cast<sockaddr_nl *>(addr);
  nladdr->nl_family = AF_NETLINK;
  nladdr->nl_pad = 0;
  *addr_len = sizeof(*nladdr);
  if (peer) {
    nladdr->nl_pid = nlk->dst_portid;
    nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
  } else {
    nladdr->nl_pid = nlk->portid;
    nladdr->nl_groups = nlk->groups ? nlk->groups[0] : 0;
  }
  return 0;
}

int netlink_ioctl(socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

int netlink_setsockopt(socket *sock, int level, int optname, char __user *optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (level != SOL_NETLINK)
    return -ENOPROTOOPT;
  unsigned int val = 0;
  // A value shorter than an int is not read and counts as 0, which clears a flag and is refused as
  // a group number.
  if (optlen >= sizeof(int) && get_user_value(val, optval))
    return -EFAULT;
  auto set_flag = [&](u32 flag) {
    if (val)
      nlk->flags |= flag;
    else
      nlk->flags &= ~flag;
  };
  switch (optname) {
  case NETLINK_PKTINFO:
    set_flag(NETLINK_F_RECV_PKTINFO);
    return 0;
  case NETLINK_ADD_MEMBERSHIP:
  case NETLINK_DROP_MEMBERSHIP: {
    if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
      return -EPERM;
    int err = netlink_realloc_groups(sk);
    if (err)
      return err;
    if (!val || val - 1 >= nlk->ngroups)
      return -EINVAL;
    // The bind callback comes before the membership and can refuse it; the unbind callback comes
    // after the membership is gone. Both stay outside the exclusive section, where interrupts are
    // masked.
    if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
      err = nlk->netlink_bind(sock_net(sk), static_cast<int>(val));
      if (err)
        return err;
    }
    netlink_table_grab();
    netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
    netlink_table_ungrab();
    if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
      nlk->netlink_unbind(sock_net(sk), static_cast<int>(val));
    return 0;
  }
  case NETLINK_BROADCAST_ERROR:
    set_flag(NETLINK_F_BROADCAST_SEND_ERROR);
    return 0;
  case NETLINK_NO_ENOBUFS:
    set_flag(NETLINK_F_RECV_NO_ENOBUFS);
    // Clearing the congested mark at once lets waiting senders continue; otherwise they would stay
    // blocked until the queue had been drained.
    if (val) {
      clear_bit(NETLINK_S_CONGESTED, &nlk->state);
      wake_up_interruptible(&nlk->wait);
    }
    return 0;
  case NETLINK_LISTEN_ALL_NSID:
    if (!ns_capable(&init_user_ns, CAP_NET_BROADCAST))
      return -EPERM;
    set_flag(NETLINK_F_LISTEN_ALL_NSID);
    return 0;
  case NETLINK_CAP_ACK:
    set_flag(NETLINK_F_CAP_ACK);
    return 0;
  case NETLINK_EXT_ACK:
    set_flag(NETLINK_F_EXT_ACK);
    return 0;
  }
  return -ENOPROTOOPT;
}

int netlink_getsockopt(socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  netlink_sock *nlk = nlk_sk(sock->sk);
  if (level != SOL_NETLINK)
    return -ENOPROTOOPT;
  int len;
  if (get_user_value(len, optlen))
    return -EFAULT;
  if (len < 0)
    return -EINVAL;
  u32 flag;
  switch (optname) {
  case NETLINK_PKTINFO:
    flag = NETLINK_F_RECV_PKTINFO;
    break;
  case NETLINK_BROADCAST_ERROR:
    flag = NETLINK_F_BROADCAST_SEND_ERROR;
    break;
  case NETLINK_NO_ENOBUFS:
    flag = NETLINK_F_RECV_NO_ENOBUFS;
    break;
  case NETLINK_CAP_ACK:
    flag = NETLINK_F_CAP_ACK;
    break;
  case NETLINK_EXT_ACK:
    flag = NETLINK_F_EXT_ACK;
    break;
  case NETLINK_LIST_MEMBERSHIPS: {
    int err = 0;
    netlink_lock_table();
    int words = static_cast<int>(nl_group_words(nlk->ngroups));
    for (int pos = 0; pos * 4 < len && pos < words; pos++) {
      // Whole words alone are copied. With 3 words and a buffer of 10 bytes, two words are written
      // and the third is left out.
      if ((pos + 1) * 4 > len)
        break;
      if (put_user_value(nlk->groups[pos], reinterpret_cast<u32 __user *>(optval) + pos)) {
        err = -EFAULT;
        break;
      }
    }
    // Reports the full size needed, not the amount copied, so a caller with a short buffer learns
    // how much to provide.
    if (!err && put_user_value(words * 4, optlen))
      err = -EFAULT;
    netlink_unlock_table();
    return err;
  }
  default:
    return -ENOPROTOOPT;
  }
  if (len < static_cast<int>(sizeof(int)))
    return -EINVAL;
  int val = (nlk->flags & flag) ? 1 : 0;
  if (put_user_value(static_cast<int>(sizeof(int)), optlen) || put_user_value(val, optval))
    return -EFAULT;
  return 0;
}

int netlink_sendmsg(socket *sock, msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (msg->msg_flags & MSG_OOB)
    return -EOPNOTSUPP;
  scm_cookie scm = {};
  scm.creds.pid = task_tgid_vnr(current);
  scm.creds.uid = current_uid();
  scm.creds.gid = current_gid();
  if (msg->msg_controllen) {
    int err = __scm_send(sock, msg, &scm);
    if (err < 0)
      return err;
  }
  u32 dst_portid, dst_group, skb_flags = 0;
  int err;
  skbuff *skb;
  if (msg->msg_namelen) {
    // An address on the message overrides the connected destination for this send alone. Like
    // netlink_connect, it needs permission unless both port id and group are 0, which addresses
    // the kernel.
    auto *addr = static_cast<sockaddr_nl *>(msg->msg_name);
    err = -EINVAL;
    if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr_nl)) || addr->nl_family != AF_NETLINK)
      goto out;
    dst_portid = addr->nl_pid;
    dst_group = static_cast<u32>(__builtin_ffs(static_cast<int>(addr->nl_groups)));
    err = -EPERM;
    if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
      goto out;
    skb_flags |= NETLINK_SKB_DST;
  } else {
    dst_portid = nlk->dst_portid;
    dst_group = nlk->dst_group;
  }
  // The port id is written into the message below, so the socket must have one before the buffer
  // is filled. An unbound socket gets one on its first send.
  if (!nlk->bound) {
    err = netlink_autobind(sock);
    if (err)
      goto out;
  }
  err = -EMSGSIZE;
  if (len > static_cast<size_t>(sk->sndbuf - 32))
    goto out;
  err = -ENOBUFS;
  skb = netlink_alloc_large_skb(static_cast<unsigned int>(len), dst_group);
  if (!skb)
    goto out;
  NETLINK_CB(skb).portid = nlk->portid;
  NETLINK_CB(skb).dst_group = dst_group;
  NETLINK_CB(skb).creds_pid = scm.creds.pid;
  NETLINK_CB(skb).creds_uid = scm.creds.uid;
  NETLINK_CB(skb).creds_gid = scm.creds.gid;
  NETLINK_CB(skb).flags = skb_flags;
  if (!copy_from_iter_full(skb_put(skb, static_cast<unsigned int>(len)), len, &msg->msg_iter)) {
    kfree_skb(skb);
    err = -EFAULT;
    goto out;
  }
  if (dst_group) {
    // The broadcast consumes one reference and the unicast the other. The broadcast skips the
    // unicast's port id, so that receiver gets the message once, and its result is ignored: the
    // caller sees the outcome of the unicast.
    skb_get(skb);
    netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
  }
  err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
  __scm_destroy(&scm);
  return err;
}

int netlink_recvmsg(socket *sock, msghdr *msg, size_t len, int flags) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (flags & MSG_OOB)
    return -EOPNOTSUPP;
  int err = 0;
  size_t copied = 0;
  skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), flags & MSG_DONTWAIT, &err);
  if (!skb)
    goto out;
  {
    // Remembers the largest buffer the reader has offered, held at 32768 less the shared info so
    // that the data and its shared info together fit in 32 KiB.
    size_t max_len = nlk->max_recvmsg_len > len ? nlk->max_recvmsg_len : len;
    nlk->max_recvmsg_len = max_len < 32768 - SKB_SHINFO_SIZE ? max_len : 32768 - SKB_SHINFO_SIZE;
  }
  copied = skb->len;
  // For a message of 300 bytes and a buffer of 100, the reader gets 100 bytes and MSG_TRUNC is
  // set. The call returns 100, or 300 if the caller itself passed MSG_TRUNC. The rest is lost once
  // the buffer is dropped.
  if (len < copied) {
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  skb_reset_transport_header(skb);
  err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
  if (msg->msg_name) {
    auto *addr = static_cast<sockaddr_nl *>(msg->msg_name);
    addr->nl_family = AF_NETLINK;
    addr->nl_pad = 0;
    addr->nl_pid = NETLINK_CB(skb).portid;
    addr->nl_groups = NETLINK_CB(skb).dst_group ? 1u << (NETLINK_CB(skb).dst_group - 1) : 0;
    msg->msg_namelen = sizeof(*addr);
  }
  if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
    u32 group = NETLINK_CB(skb).dst_group;
    put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO_CMSG, sizeof(group), &group);
  }
  if ((nlk->flags & NETLINK_F_LISTEN_ALL_NSID) && NETLINK_CB(skb).nsid_is_set) {
    s32 nsid = NETLINK_CB(skb).nsid;
    put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID_CMSG, sizeof(nsid), &nsid);
  }
  if (test_bit(SOCK_PASSCRED, &sock->flags)) {
    ucred creds = {NETLINK_CB(skb).creds_pid, from_kuid_munged(current_user_ns(), NETLINK_CB(skb).creds_uid),
                   NETLINK_CB(skb).creds_gid};
    put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(creds), &creds);
  }
  if (flags & MSG_TRUNC)
    copied = skb->len;
  skb_free_datagram(sk, skb);
  // Reading drives a running dump: the next part is produced when at most half the receive buffer
  // is in use. The buffer just read is freed first so that its charge no longer counts.
  if (nlk->cb_running && atomic_read(&sk->rmem_alloc) <= sk->rcvbuf / 2) {
    int ret = netlink_dump(sk);
    // This read already has its data, so a dump error is stored on the socket instead of replacing
    // this result.
    if (ret) {
      sk->err = -ret;
      sk->error_report(sk);
    }
  }
out:
  // Runs on failed reads too, so that an empty queue ends congestion and waiting senders are let
  // in.
  netlink_rcv_wake(sk);
  return err ? err : static_cast<int>(copied);
}

extern const proto_ops netlink_ops_table;
const proto_ops netlink_ops_table = {
    .family = AF_NETLINK,
    .owner = nullptr,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = netlink_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage_op,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

const net_proto_family netlink_family_ops = {AF_NETLINK, netlink_create, nullptr};

}  // namespace

// ---- Kernel sockets ------------------------------------------------------------------------------------

sock *__netlink_kernel_create(net *n, int unit, module *mod, netlink_kernel_cfg *cfg) {
  if (unit < 0 || unit >= MAX_LINKS)
    return nullptr;
  socket *sock = sock_alloc();
  if (!sock)
    return nullptr;
  sock->type = SOCK_DGRAM;
  if (__netlink_create(n, sock, cfg ? cfg->cb_mutex : nullptr, unit, 1) < 0) {
    sock_release(sock);
    return nullptr;
  }
  struct sock *sk = sock->sk;
  // At least 32 groups are provided, the number an address mask can name.
  unsigned int groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
  auto *l = static_cast<listeners *>(kzalloc(sizeof(listeners) + nl_group_words(groups) * 4, GFP_KERNEL));
  if (!l)
    goto out_sock_release;
  sk->data_ready = netlink_data_ready;
  if (cfg && cfg->input)
    nlk_sk(sk)->netlink_rcv = cfg->input;
  // Port id 0 is what user space addresses to reach the kernel. One kernel socket per protocol and
  // namespace can hold it, so a second create in the same namespace fails here.
  if (netlink_insert(sk, 0))
    goto out_sock_release;
  nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;
  netlink_table_grab();
  {
    netlink_table *t = &nl_table[unit];
    // The first kernel socket of a protocol supplies the entry's configuration. Later ones, for
    // other namespaces, just raise the count, and their own masks are freed unused.
    if (!t->registered) {
      t->groups = groups;
      rcu_assign_pointer(t->listeners, l);
      t->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
      t->module = mod;
      if (cfg) {
        t->bind = cfg->bind;
        t->unbind = cfg->unbind;
        t->flags = cfg->flags;
        t->compare = cfg->compare;
      }
      t->registered = 1;
    } else {
      kfree(l);
      t->registered++;
    }
  }
  netlink_table_ungrab();
  return sk;

out_sock_release:
  // The kernel-socket flag is set after the last step that can fail, so releasing here does not
  // lower a registration count that was never raised. kfree accepts a null pointer when the
  // allocation itself failed.
  kfree(l);
  netlink_kernel_release(sk);
  return nullptr;
}

void netlink_kernel_release(sock *sk) {
  if (sk == nullptr || sk->socket == nullptr)
    return;
  sock_release(sk->socket);
}

// ---- /proc/net/netlink ---------------------------------------------------------------------------------------

namespace {

int netlink_seq_show(seq_file *seq, void *) {
  seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
  for (int i = 0; i < MAX_LINKS; i++) {
    // Walks the port id chains, so a socket appears once it has been inserted; one not yet bound
    // is not listed. The Groups column covers the first 32 groups, and Locks shows the reference
    // count.
    for (hlist_head &bucket : nl_table[i].hash) {
      netlink_sock *nlk;
      hlist_for_each_entry(nlk, &bucket, node) {
        struct sock *s = &nlk->sk;
        seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", s, s->protocol, nlk->portid,
                   nlk->groups ? nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
                   nlk->cb_running ? 1 : 0, atomic_read(&s->refcnt), atomic_read(&s->drops), sock_i_ino(s));
      }
    }
  }
  return 0;
}

int netlink_net_init(net *) { return proc_net_create_single("netlink", netlink_seq_show); }

pernet_operations netlink_net_ops = {
    .list = LIST_HEAD_INIT(netlink_net_ops.list),
    .init = netlink_net_init,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

void netlink_add_usersock_entry() {
  // No kernel socket registers this protocol, so its entry is filled in by hand; otherwise
  // netlink_create would refuse it. The extra 4 bytes are the one mask word for 32 groups.
  auto *l = static_cast<listeners *>(kzalloc(sizeof(listeners) + 4, GFP_KERNEL));
  if (!l)
    panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
  netlink_table_grab();
  nl_table[NETLINK_USERSOCK].groups = 32;
  rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, l);
  nl_table[NETLINK_USERSOCK].module = nullptr;
  nl_table[NETLINK_USERSOCK].registered = 1;
  nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
  netlink_table_ungrab();
}

int netlink_proto_init() {
  strcpy(netlink_proto.name, "NETLINK");
  netlink_proto.obj_size = sizeof(netlink_sock);
  int err = proto_register(&netlink_proto, 0);
  if (err)
    return err;
  nl_table = static_cast<netlink_table *>(kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL));
  if (!nl_table)
    panic("netlink_init: Cannot allocate nl_table\n");
  // This must be done before the first insert, because changing a seed later would make sockets
  // already in the chains impossible to find.
  for (int i = 0; i < MAX_LINKS; i++)
    nl_table[i].hash_seed = get_random_u32();
  // The table is complete before the family is registered, as user space can create sockets from
  // that moment on. rtnetlink follows last because it needs the family's table in place.
  netlink_add_usersock_entry();
  sock_register(&netlink_family_ops);
  register_pernet_subsys(&netlink_net_ops);
  rtnetlink_init();
  return 0;
}

}  // namespace

// The socket layer starts at the core level; netlink sockets follow it.
postcore_initcall(netlink_proto_init);

}  // namespace zavik
