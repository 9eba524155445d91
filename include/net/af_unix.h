// Local (Unix-domain) sockets: the socket record, the shared name record,
// the name table, the per-message control block and the in-flight accounting
// of passed descriptors (net/unix/).
#pragma once

#include <net/scm.h>
#include <net/sock.h>
#include <zavik/fs.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/spinlock.h>
#include <zavik/wait.h>

namespace zavik {

struct pid;
struct seq_file;

// The user's address: a 16-bit family and up to 108 path bytes.
inline constexpr int UNIX_PATH_MAX = 108;
struct sockaddr_un {
  u16 sun_family;
  char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110, "the local socket address");

// A bound name, shared by a listener and every socket accepted from it.
struct unix_address {
  atomic_t refcount;
  int len;            // bytes of name, family included
  unsigned int hash;  // abstract: name hash ^ type (< 256); file-system: 256
  sockaddr_un name[];  // len bytes
};

inline constexpr unsigned int UNIX_HASH_SIZE = 256;
inline constexpr unsigned int UNIX_FS_HASH = UNIX_HASH_SIZE;

// Bits of unix_sock::gc_marks.
inline constexpr int UNIX_GC_CANDIDATE = 0, UNIX_GC_MAYBE_CYCLE = 1;

struct unix_sock {
  struct sock sk;                 // first: a unix_sock is used as a sock
  unix_address *bound_name;       // null while unbound; fixed once set
  path node_path;                 // the file-system node of a file-system name
  mutex iolock;                   // readers of the receive queue, page appends, peek offset
  mutex bindlock;                 // binding and automatic binding
  struct sock *peer;              // counted
  list_head inflight_link;        // in-flight or collector list; self-linked otherwise
  atomic_t inflight_count;        // references to our file sitting in queued messages
  unsigned long gc_marks;
  socket_waitq peer_wait;         // senders waiting for room; an embryo's own wait record
  wait_queue_entry peer_wake_entry;  // our entry on another socket's peer_wait
  user_struct *user;              // charged with what this socket sends (an unprivileged creator's), counted; or null
};

inline unix_sock *unix_sk(const struct sock *sk) { return reinterpret_cast<unix_sock *>(const_cast<struct sock *>(sk)); }
inline struct sock *unix_peer(const struct sock *sk) { return unix_sk(sk)->peer; }

// The control block of every queued message (the buffer's cb).
struct unix_msg_cb {
  ::zavik::pid *sender_pid;  // counted, or null
  u32 sender_uid;            // -1 when not attached
  u32 sender_gid;
  scm_fp_list *passed_files;
  u32 consumed;  // streams: bytes already read
  user_struct *charged_user;  // the sender's user, charged with charged bytes, or null
  u32 charged;
};
static_assert(sizeof(unix_msg_cb) <= sizeof(skbuff::cb), "the control block lives in the buffer");
inline unix_msg_cb &UNIXCB(skbuff *skb) { return *reinterpret_cast<unix_msg_cb *>(skb->cb); }

// The protocol record, the name table and its lock (a uniprocessor spin lock).
extern proto unix_proto;
extern hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;

// The peer with a reference taken, or null.
struct sock *unix_peer_get(struct sock *sk);
// Unread bytes (streams, sequenced packets) or the first datagram's length;
// -EINVAL while listening.
long unix_inq_len(struct sock *sk);
// Send memory charged to the socket.
long unix_outq_len(struct sock *sk);

// The Unix-domain socket behind an open file, or null.
struct sock *unix_get_socket(file *filp);
// In-flight accounting of a file attached to or taken from a message.
void unix_inflight(user_struct *user, file *fp);
void unix_notinflight(user_struct *user, file *fp);
// One collection of unreachable sockets; senders call wait_for_unix_gc first.
void unix_gc();
void wait_for_unix_gc();
// Socket-file references in flight.
extern unsigned int unix_tot_inflight;

// The operation tables of the three types (net/unix/af_unix.cpp).
extern const proto_ops unix_stream_ops, unix_dgram_ops, unix_seqpacket_ops;

// Data transfer (net/unix/unix_msg.cpp).
int unix_stream_sendmsg(socket *sock, msghdr *msg, size_t len);
int unix_dgram_sendmsg(socket *sock, msghdr *msg, size_t len);
int unix_seqpacket_sendmsg(socket *sock, msghdr *msg, size_t len);
int unix_stream_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
int unix_dgram_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
int unix_seqpacket_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
ssize_t unix_stream_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
ssize_t unix_stream_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t size, unsigned int flags);
int unix_set_peek_off(struct sock *sk, int val);
unsigned int unix_poll(file *f, socket *sock, poll_table_struct *wait);
unsigned int unix_dgram_poll(file *f, socket *sock, poll_table_struct *wait);
int unix_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
void unix_write_space(struct sock *sk);
void unix_destruct_scm(skbuff *skb);
int unix_dgram_peer_wake_relay(wait_queue_entry *q, unsigned mode, int flags, void *key);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
bool unix_writable(const struct sock *sk);

// Shared by the record and transfer halves (net/unix/af_unix.cpp).
struct sock *unix_find_other(net *n, sockaddr_un *sunname, int len, int type, unsigned int hash, int *error);
int unix_mkname(sockaddr_un *sunaddr, int len, unsigned int *hashp);
int unix_autobind(socket *sock);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
// Sleeps (exclusive, interruptible) on other's peer_wait while its queue is
// full; returns the budget left.
long unix_wait_for_peer(struct sock *other, long timeo);
// A datagram receiver's queue, or a listener's backlog, is full.
inline bool unix_recvq_full(const struct sock *sk) { return skb_queue_len(&sk->receive_queue) > sk->max_ack_backlog; }
// sk may send to osk: osk is associated with nobody or with sk.
inline bool unix_may_send(const struct sock *sk, const struct sock *osk) {
  return !unix_peer(osk) || unix_peer(osk) == sk;
}
// The family record (net/unix/af_unix.cpp).
extern const net_proto_family unix_family_ops;
// The current limit new sockets take (net.unix.max_dgram_qlen).
int unix_max_dgram_qlen(net *n);
// The wait queue of the socket's wait record.
inline wait_queue_head *unix_sleep(const struct sock *sk) { return &sk->wq->wait; }

}  // namespace zavik
