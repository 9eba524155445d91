// The generic socket: the network half of every socket, the protocol table,
// the ownership lock and backlog, the default callbacks and the memory
// charges (net/core/sock.cpp, net/core/sock_mem.cpp, net/core/sock_opt.cpp).
#pragma once

#include <zavik/page_frag.h>
#include <zavik/atomic.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct proto;
struct sk_filter;
struct dst_entry;
struct cred;
struct pid;
struct kmem_cache;
struct request_sock_ops;
struct timewait_sock_ops;
struct sock_reuseport;
struct user_namespace;

// Protocol states the generic code tests.
inline constexpr u8 TCP_CLOSE = 7, TCP_LISTEN = 10;
inline constexpr int IPPROTO_TCP = 6;

// Bits of sock::flags.
enum sock_flags {
  SOCK_DEAD = 0,
  SOCK_DONE = 1,
  SOCK_URGINLINE = 2,
  SOCK_KEEPOPEN = 3,
  SOCK_LINGER = 4,
  SOCK_BROADCAST = 6,
  SOCK_TIMESTAMP = 7,
  SOCK_ZAPPED = 8,
  SOCK_USE_WRITE_QUEUE = 9,
  SOCK_DBG = 10,
  SOCK_RCVTSTAMP = 11,
  SOCK_RCVTSTAMPNS = 12,
  SOCK_LOCALROUTE = 13,
  SOCK_MEMALLOC = 15,
  SOCK_TIMESTAMPING_RX_SOFTWARE = 16,
  SOCK_FASYNC = 17,
  SOCK_RXQ_OVFL = 18,
  SOCK_ZEROCOPY = 19,
  SOCK_WIFI_STATUS = 20,
  SOCK_NOFCS = 21,
  SOCK_FILTER_LOCKED = 22,
  SOCK_SELECT_ERR_QUEUE = 23,
  SOCK_RCU_FREE = 24,
  SOCK_QUEUE_SHRUNK = 25,  // the write queue gave memory back since the writers were last woken
};

// Bits of sock::userlocks.
inline constexpr u32 SOCK_SNDBUF_LOCK = 1, SOCK_RCVBUF_LOCK = 2, SOCK_BINDADDR_LOCK = 4, SOCK_BINDPORT_LOCK = 8;

// Timestamping flags (sock::tsflags).
inline constexpr u32 SOF_TIMESTAMPING_TX_HARDWARE = 0x1, SOF_TIMESTAMPING_TX_SOFTWARE = 0x2,
                     SOF_TIMESTAMPING_RX_SOFTWARE = 0x8, SOF_TIMESTAMPING_SOFTWARE = 0x10,
                     SOF_TIMESTAMPING_RAW_HARDWARE = 0x40, SOF_TIMESTAMPING_OPT_ID = 0x80,
                     SOF_TIMESTAMPING_TX_SCHED = 0x100, SOF_TIMESTAMPING_TX_ACK = 0x200,
                     SOF_TIMESTAMPING_OPT_TSONLY = 0x800, SOF_TIMESTAMPING_OPT_STATS = 0x1000,
                     SOF_TIMESTAMPING_OPT_PKTINFO = 0x2000, SOF_TIMESTAMPING_OPT_TX_SWHW = 0x4000,
                     SOF_TIMESTAMPING_MASK = 0x7fff, SOF_TIMESTAMPING_TX_RECORD_MASK = 0x303;

inline constexpr int SK_MEM_QUANTUM = 4096;
inline constexpr int SK_MEM_QUANTUM_SHIFT = 12;
inline constexpr int SK_MEM_SEND = 0, SK_MEM_RECV = 1;
// The floors of the two buffers: twice and once a 2048-byte packet's charge.
inline constexpr int SOCK_MIN_SNDBUF = 4480;
inline constexpr int SOCK_MIN_RCVBUF = 2240;
inline constexpr long MAX_SCHEDULE_TIMEOUT_SOCK = 0x7fffffffL;

// A device's transmit time stamp.
struct skb_shared_hwtstamps {
  s64 hwtstamp;
};

// The send cookie a sender's control messages fill.
struct sockcm_cookie {
  u32 mark;
  u16 tsflags;
};

// The peer's credentials of local sockets.
struct sock_peer_ids {
  s32 pid;
  u32 uid, gid;
};

struct sock {
  // The common part.
  __be32 daddr;
  __be32 rcv_saddr;
  u32 hash;
  __be16 dport;
  u16 num;
  u16 family;
  volatile u8 state;
  u8 reuse : 4, reuseport : 1, ipv6only : 1, net_refcnt : 1;
  int bound_dev_if;
  hlist_node bind_node;
  proto *prot;
  struct net *net;
  u8 v6_daddr[16];
  u8 v6_rcv_saddr[16];
  atomic64_t cookie;
  unsigned long flags;
  // From here to refcnt nothing is copied by a clone; lock-free lookups may
  // still walk node's forward pointer.
  hlist_node node;
  int tx_queue_mapping;
  int incoming_cpu;
  atomic_t refcnt;
  // The ownership lock.
  int owned;
  wait_queue_head lock_wait;
  atomic_t drops;
  int rcvlowat;
  skbuff_queue error_queue;
  skbuff_queue receive_queue;
  atomic_t rmem_alloc;
  int backlog_len;
  skbuff *backlog_head;
  skbuff *backlog_tail;
  int forward_alloc;
  unsigned int ll_usec;
  unsigned int napi_id;
  int rcvbuf;
  sk_filter *filter;
  socket_waitq *wq;
  dst_entry *rx_dst;
  dst_entry *dst_cache;
  atomic_t omem_alloc;
  int sndbuf;
  int wmem_queued;
  atomic_t wmem_alloc;
  unsigned long tsq_flags;
  skbuff *send_head;
  skbuff_queue write_queue;
  s32 peek_off;
  int write_pending;
  u32 dst_pending_confirm;
  u32 pacing_status;
  long sndtimeo;
  timer_list timer;
  u32 priority;
  u32 mark;
  u32 pacing_rate;
  u32 max_pacing_rate;
  page_frag frag;
  netdev_features_t route_caps;
  netdev_features_t route_nocaps;
  int gso_type;
  unsigned int gso_max_size;
  gfp_t allocation;
  u32 rxhash;  // the flow hash of the last packet received while established
  u32 txhash;  // the packet-filter context finds the type word right behind it
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u32 padding : 1, kern_sock : 1, no_check_tx : 1, no_check_rx : 1, userlocks : 4, protocol : 8, type : 16;
#else
  u32 type : 16, protocol : 8, userlocks : 4, no_check_rx : 1, no_check_tx : 1, kern_sock : 1, padding : 1;
#endif
  u16 gso_max_segs;
  u8 pacing_shift;
  unsigned long lingertime;
  proto *prot_creator;
  int err, err_soft;
  u32 ack_backlog;
  u32 max_ack_backlog;
  u32 uid;
  ::zavik::pid *peer_pid;
  const cred *peer_cred;
  long rcvtimeo;
  ktime_t stamp;
  u32 stamp_seq;
  u16 tsflags;
  u8 shutdown;
  u32 tskey;
  atomic_t zckey;
  struct socket *socket;
  void *user_data;
  void *memcg;
  void (*state_change)(struct sock *sk);
  void (*data_ready)(struct sock *sk);
  void (*write_space)(struct sock *sk);
  void (*error_report)(struct sock *sk);
  int (*backlog_rcv)(struct sock *sk, skbuff *skb);
  void (*destruct)(struct sock *sk);
  sock_reuseport *reuseport_cb;
  rcu_head rcu;
};

inline constexpr u8 RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2;

inline bool sock_flag(const struct sock *sk, int flag) { return (sk->flags >> flag) & 1; }
inline void sock_set_flag(struct sock *sk, int flag) { sk->flags |= 1ul << flag; }
inline void sock_reset_flag(struct sock *sk, int flag) { sk->flags &= ~(1ul << flag); }
inline void sock_valbool_flag(struct sock *sk, int flag, int valbool) {
  if (valbool)
    sock_set_flag(sk, flag);
  else
    sock_reset_flag(sk, flag);
}
inline ::zavik::net *sock_net(const struct sock *sk) { return sk->net; }
inline bool sk_fullsock(const struct sock *) { return true; }

struct proto {
  void (*close)(struct sock *sk, long timeout);
  int (*connect)(struct sock *sk, sockaddr *uaddr, int addr_len);
  int (*disconnect)(struct sock *sk, int flags);
  struct sock *(*accept)(struct sock *sk, int flags, int *err, bool kern);
  int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
  int (*init)(struct sock *sk);
  void (*destroy)(struct sock *sk);
  void (*shutdown)(struct sock *sk, int how);
  int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
  int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *option);
  void (*keepalive)(struct sock *sk, int valbool);
  int (*sendmsg)(struct sock *sk, msghdr *msg, size_t len);
  int (*recvmsg)(struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
  int (*sendpage)(struct sock *sk, page *page, int offset, size_t size, int flags);
  int (*bind)(struct sock *sk, sockaddr *uaddr, int addr_len);
  int (*backlog_rcv)(struct sock *sk, skbuff *skb);
  void (*release_cb)(struct sock *sk);
  int (*hash)(struct sock *sk);
  void (*unhash)(struct sock *sk);
  void (*rehash)(struct sock *sk);
  int (*get_port)(struct sock *sk, unsigned short snum);
  unsigned int inuse_idx;
  bool (*stream_memory_free)(const struct sock *sk);
  void (*enter_memory_pressure)(struct sock *sk);
  void (*leave_memory_pressure)(struct sock *sk);
  long *memory_allocated;
  s64 *sockets_allocated;
  int *memory_pressure;
  long *sysctl_mem;
  int *sysctl_wmem;
  int *sysctl_rmem;
  int max_header;
  bool no_autobind;
  kmem_cache *slab;
  unsigned int obj_size;
  unsigned int slab_flags;
  s64 *orphan_count;
  request_sock_ops *rsk_prot;
  timewait_sock_ops *twsk_prot;
  void *h;
  module *owner;
  char name[32];
  list_head node;
  int (*diag_destroy)(struct sock *sk, int err);
};

// The settings the socket code reads (net.core).
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default, sysctl_optmem_max;
extern int sysctl_tstamp_allow_data;
extern unsigned int sysctl_net_busy_read;
// net.core.busy_poll: microseconds select, poll and epoll busy-poll for (0: off).
extern unsigned int sysctl_net_busy_poll;

// ---- Protocols and records --------------------------------------------------------

int proto_register(proto *prot, int alloc_slab);
void proto_unregister(proto *prot);
void sock_prot_inuse_add(::zavik::net *net, proto *prot, int val);
int sock_prot_inuse_get(::zavik::net *net, proto *prot);

[[nodiscard]] struct sock *sk_alloc(::zavik::net *net, int family, gfp_t priority, proto *prot, int kern);
void sock_init_data(socket *sock, struct sock *sk);
[[nodiscard]] struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority);
void sk_free_unlock_clone(struct sock *sk);
void sk_free(struct sock *sk);
void sk_destruct(struct sock *sk);
void sk_common_release(struct sock *sk);
inline void sock_hold(struct sock *sk) { atomic_inc(&sk->refcnt); }
inline void __sock_put(struct sock *sk) { atomic_dec(&sk->refcnt); }
inline void sock_put(struct sock *sk) {
  if (atomic_dec_and_test(&sk->refcnt))
    sk_free(sk);
}
void sock_orphan(struct sock *sk);

// ---- The ownership lock --------------------------------------------------------

void lock_sock_nested(struct sock *sk, int subclass);
inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(struct sock *sk);
// The wait for a socket owned already (bottom halves disabled on entry,
// enabled on return), and the backlog's processing with them disabled.
void lock_sock_wait(struct sock *sk);
void __release_sock(struct sock *sk);

// lock_sock and release_sock inline, for the receive path's sites that take
// and release the owner lock on every read.
__always_inline void lock_sock_inline(struct sock *sk) {
  local_bh_disable();
  if (unlikely(sk->owned)) {
    lock_sock_wait(sk);
    return;
  }
  sk->owned = 1;
  local_bh_enable();
}

__always_inline void release_sock_inline(struct sock *sk) {
  bh_guard bh;
  if (sk->backlog_tail)
    __release_sock(sk);
  if (sk->prot->release_cb)
    sk->prot->release_cb(sk);
  sk->owned = 0;
  if (waitqueue_active(&sk->lock_wait))
    wake_up(&sk->lock_wait);
}
bool lock_sock_fast(struct sock *sk);
inline void unlock_sock_fast(struct sock *sk, bool slow) {
  if (slow)
    release_sock(sk);
  else
    local_bh_enable();
}
inline bool sock_owned_by_user(const struct sock *sk) { return sk->owned; }

// Owns the socket for the lifetime of the guard. The release runs the
// backlog queued meanwhile, so whatever must follow that processing comes
// after the guard's scope.
class sock_lock_guard {
 public:
  [[nodiscard]] explicit sock_lock_guard(struct sock *sk) : sk_(sk) { lock_sock(sk_); }
  ~sock_lock_guard() { release_sock(sk_); }
  sock_lock_guard(const sock_lock_guard &) = delete;
  sock_lock_guard &operator=(const sock_lock_guard &) = delete;

 private:
  struct sock *sk_;
};
void __sk_flush_backlog(struct sock *sk);
bool sk_wait_data(struct sock *sk, long *timeo, const skbuff *skb);
// Appends to the backlog under the limit; -ENOBUFS when it is exceeded.
int sk_add_backlog(struct sock *sk, skbuff *skb, unsigned int limit);
int __sk_backlog_rcv(struct sock *sk, skbuff *skb);

// ---- Receiving ---------------------------------------------------------------------

int __sk_receive_skb(struct sock *sk, skbuff *skb, const int nested, unsigned int trim_cap, bool refcounted);
int __sock_queue_rcv_skb(struct sock *sk, skbuff *skb);
int sock_queue_rcv_skb(struct sock *sk, skbuff *skb);

void sock_def_wakeup(struct sock *sk);
void sock_def_readable(struct sock *sk);
void sock_def_write_space(struct sock *sk);
void sock_def_error_report(struct sock *sk);
void sk_send_sigurg(struct sock *sk);
bool sk_wake_async(const struct sock *sk, int how, int band);

// ---- Routes, capabilities and small accessors -------------------------------------

dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
void sk_dst_reset(struct sock *sk);
// Caches dst (the caller's reference) as the socket's route, releasing the old one.
void sk_dst_set(struct sock *sk, dst_entry *dst);
void sk_setup_caps(struct sock *sk, dst_entry *dst);
void sk_reset_timer(struct sock *sk, timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, timer_list *timer);
bool sk_capable(const struct sock *sk, int cap);
bool sk_ns_capable(const struct sock *sk, user_namespace *user_ns, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
u32 sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
u64 sock_gen_cookie(struct sock *sk);
bool sk_mc_loop(struct sock *sk);
bool sk_busy_loop_end(void *p, unsigned long start_time);
int sk_set_peek_off(struct sock *sk, int val);
void __receive_sock(file *file);

// ---- Generic operations and stubs ----------------------------------------------

int sock_common_getsockopt(socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_setsockopt(socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int sock_common_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
int sock_no_bind(socket *, sockaddr *, int);
int sock_no_connect(socket *, sockaddr *, int, int);
int sock_no_socketpair(socket *, socket *);
int sock_no_accept(socket *, socket *, int, bool);
int sock_no_getname(socket *, sockaddr *, int *, int);
unsigned int sock_no_poll(file *, socket *, poll_table_struct *);
int sock_no_ioctl(socket *, unsigned int, unsigned long);
int sock_no_listen(socket *, int);
int sock_no_shutdown(socket *, int);
int sock_no_setsockopt(socket *, int, int, char __user *, unsigned int);
int sock_no_getsockopt(socket *, int, int, char __user *, int __user *);
int sock_no_sendmsg(socket *, msghdr *, size_t);
int sock_no_sendmsg_locked(struct sock *, msghdr *, size_t);
int sock_no_recvmsg(socket *, msghdr *, size_t, int);
int sock_no_mmap(file *, socket *, vm_area_struct *);
ssize_t sock_no_sendpage_op(socket *sock, page *page, int offset, size_t size, int flags);
int sock_no_sendpage_locked(struct sock *sk, page *page, int offset, size_t size, int flags);

// ---- Options -------------------------------------------------------------------

int sock_setsockopt(socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int sock_getsockopt(socket *sock, int level, int optname, char __user *optval, int __user *optlen);
void sk_get_meminfo(const struct sock *sk, u32 *meminfo);

// ---- Memory accounting ------------------------------------------------------------

// Hands the packet's charge back (its destructor) and forgets the owner; a
// packet with an owner but no destructor is a broken invariant.
inline void skb_orphan(skbuff *skb) {
  if (skb->destructor) {
    skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
  } else {
    BUG_ON(skb->sk);
  }
}
void skb_set_owner_w(skbuff *skb, struct sock *sk);
void sock_wfree(skbuff *skb);
void __sock_wfree(skbuff *skb);
void sock_rfree(skbuff *skb);
void sock_ofree(skbuff *skb);
void sock_efree(skbuff *skb);
void skb_orphan_partial(skbuff *skb);
[[nodiscard]] skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
[[nodiscard]] skbuff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority);
[[nodiscard]] skbuff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                           int *errcode, int max_page_order);
[[nodiscard]] skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
[[nodiscard]] void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind);
void __sk_mem_reduce_allocated(struct sock *sk, int amount);
void __sk_mem_reclaim(struct sock *sk, int amount);
void sk_stream_moderate_sndbuf(struct sock *sk);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
bool skb_page_frag_refill(unsigned int sz, page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_refill(struct sock *sk, page_frag *pfrag);
// The page fragment the socket's senders fill: the task's for a socket whose
// allocations may sleep without the reserves, else the socket's own.
page_frag *sk_page_frag(struct sock *sk);
inline bool sk_has_account(const struct sock *sk) { return sk->prot->memory_allocated != nullptr; }
// Charges the packet to sk's receive memory (inline: every segment queued
// for a reader takes it).
inline void skb_set_owner_r(skbuff *skb, struct sock *sk) {
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rfree;
  atomic_add(static_cast<int>(skb->truesize), &sk->rmem_alloc);
  if (sk_has_account(sk))
    sk->forward_alloc -= static_cast<int>(skb->truesize);
}
inline int sk_wmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->wmem_alloc) - 1; }
inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->rmem_alloc); }
inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sndtimeo; }
inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->rcvtimeo; }
// Takes the pending error once (0 when none).
// The pending error, taken (cleared) by the one reader it is reported to.
// Inline: every datagram read and wait tests it.
inline int sock_error(struct sock *sk) {
  if (!__atomic_load_n(&sk->err, __ATOMIC_RELAXED))
    return 0;
  return -__atomic_exchange_n(&sk->err, 0, __ATOMIC_RELAXED);
}
inline bool sk_wmem_schedule(struct sock *sk, int size) {
  return !sk_has_account(sk) || size <= sk->forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
inline bool sk_rmem_schedule(struct sock *sk, skbuff *skb, int size) {
  return !sk_has_account(sk) || size <= sk->forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
         skb_pfmemalloc(skb);
}

// ---- Message calls, timestamps and the error queue -----------------------------

int sock_cmsg_send(struct sock *sk, msghdr *msg, sockcm_cookie *sockc);
int __sock_cmsg_send(struct sock *sk, msghdr *msg, cmsghdr *cmsg, sockcm_cookie *sockc);
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags);
void __sock_recv_timestamp(msghdr *msg, struct sock *sk, skbuff *skb);
void __sock_recv_wifi_status(msghdr *msg, struct sock *sk, skbuff *skb);
void __sock_recv_ts_and_drops(msghdr *msg, struct sock *sk, skbuff *skb);
int sock_recv_errqueue(struct sock *sk, msghdr *msg, int len, int level, int type);
void sock_enable_timestamp(struct sock *sk, int flag);
void sock_disable_timestamp(struct sock *sk, unsigned long flags);
int sock_get_timestamp(struct sock *sk, timeval __user *userstamp);
int sock_get_timestampns(struct sock *sk, timespec __user *userstamp);
// The global count of sockets that want receive timestamps.
extern int sock_timestamp_users;

// The extended error record of a packet on the error queue (its cb).
struct sock_extended_err {
  u32 ee_errno;
  u8 ee_origin;
  u8 ee_type;
  u8 ee_code;
  u8 ee_pad;
  u32 ee_info;
  u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16, "the user's extended error record");
inline constexpr u8 SO_EE_ORIGIN_ICMP = 2, SO_EE_ORIGIN_ICMP6 = 3, SO_EE_ORIGIN_TIMESTAMPING = 4,
                    SO_EE_ORIGIN_ZEROCOPY = 5;
inline constexpr u8 SO_EE_CODE_ZEROCOPY_COPIED = 1;  // a zerocopy notice's data was copied after all
// ee_info: sent; handed on by the queueing discipline; acknowledged by the peer
inline constexpr u32 SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1, SCM_TSTAMP_ACK = 2;

struct sock_exterr_skb {
  u32 header[6];  // the receive parameters of IPv4 or IPv6; timestamps set word 0
  sock_extended_err ee;
  u16 addr_offset;
  __be16 port;
  u8 opt_stats : 1;
};
static_assert(sizeof(sock_exterr_skb) <= 48, "the record lives in the packet's control block");
inline sock_exterr_skb *SKB_EXT_ERR(skbuff *skb) { return reinterpret_cast<sock_exterr_skb *>(skb->cb); }

int sock_queue_err_skb(struct sock *sk, skbuff *skb);
skbuff *sock_dequeue_err_skb(struct sock *sk);
void __skb_tstamp_tx(skbuff *orig_skb, skb_shared_hwtstamps *hwtstamps, struct sock *sk, int tstype);
void skb_complete_tx_timestamp(skbuff *skb, skb_shared_hwtstamps *hwtstamps);
void skb_complete_wifi_ack(skbuff *skb, bool acked);


// ---- Forward-allocated memory ------------------------------------------------------

inline void sk_mem_charge(struct sock *sk, int size) {
  if (sk_has_account(sk))
    sk->forward_alloc -= size;
}
inline void sk_mem_uncharge(struct sock *sk, int size) {
  if (sk_has_account(sk))
    sk->forward_alloc += size;
}
// Hands every whole unit of the reserve back to the protocol pool.
inline void sk_mem_reclaim(struct sock *sk) {
  if (sk_has_account(sk) && sk->forward_alloc >= SK_MEM_QUANTUM)
    __sk_mem_reclaim(sk, sk->forward_alloc);
}
// The same, keeping part of a unit for the next packet.
inline void sk_mem_reclaim_partial(struct sock *sk) {
  if (sk_has_account(sk) && sk->forward_alloc > SK_MEM_QUANTUM)
    __sk_mem_reclaim(sk, sk->forward_alloc - 1);
}

// ---- Stream socket waits (net/core/stream.cpp) ---------------------------------------
// Called with the socket lock held; it is released while they sleep.

inline constexpr u8 TCP_ESTABLISHED = 1, TCP_SYN_SENT = 2, TCP_SYN_RECV = 3, TCP_FIN_WAIT1 = 4,
                    TCP_CLOSE_WAIT = 8, TCP_LAST_ACK = 9, TCP_CLOSING = 11;

inline bool sk_stream_memory_free(const struct sock *sk) {
  if (sk->wmem_queued >= sk->sndbuf)
    return false;
  return sk->prot->stream_memory_free ? sk->prot->stream_memory_free(sk) : true;
}
inline int sk_stream_wspace(const struct sock *sk) { return sk->sndbuf - sk->wmem_queued; }
inline int sk_stream_min_wspace(const struct sock *sk) { return sk->wmem_queued >> 1; }
inline bool sk_stream_is_writeable(const struct sock *sk) {
  return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk_stream_memory_free(sk);
}
// The error of a sleep a signal ended.
inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR; }

int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeout);
void sk_stream_write_space(struct sock *sk);
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);

}  // namespace zavik
