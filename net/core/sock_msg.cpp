// Control messages at the socket level: what senders may pass, the
// timestamps, drop counts and wireless status receivers get, the socket
// timestamp state and its global user count, and the error queue with its
// transmit timestamp reports.
#include <net/dev_core.h>
#include <net/sock.h>
#include <net/tcp_info.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/user_namespace.h>
#include <zavik/irqflags.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

// Counts the sockets of families above AF_UNIX that have at least one flag of TS_FLAGS set. A
// socket counts once however many of the flags it has.
int sock_timestamp_users;

namespace {
constexpr int SO_TIMESTAMP = 29, SO_TIMESTAMPNS = 35, SO_TIMESTAMPING = 37, SO_RXQ_OVFL = 40, SO_WIFI_STATUS = 41,
              SO_MARK = 36, SCM_TIMESTAMPING_OPT_STATS = 54, SCM_TIMESTAMPING_PKTINFO = 58;
constexpr unsigned long TS_FLAGS = 1ul << SOCK_TIMESTAMP | 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE;

// The count occupies bytes 44 to 47 of cb, so a protocol that keeps its own data there must stay
// clear of them until the packet has been received.
u32 &skb_dropcount(skbuff *skb) { return *reinterpret_cast<u32 *>(skb->cb + 44); }
}  // namespace

// ---- The sender's control messages ---------------------------------------------------

int __sock_cmsg_send(struct sock *sk, msghdr *, cmsghdr *cmsg, sockcm_cookie *sockc) {
  switch (cmsg->cmsg_type) {
    case SO_MARK:
      if (!ns_capable(&init_user_ns, CAP_NET_ADMIN))
        return -EPERM;
      if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
        return -EINVAL;
      memcpy(&sockc->mark, CMSG_DATA(cmsg), sizeof(u32));
      break;
    case SO_TIMESTAMPING: {
      if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
        return -EINVAL;
      u32 tsflags;
      memcpy(&tsflags, CMSG_DATA(cmsg), sizeof(u32));
      // Only the bits that choose which transmit stamps to record may be given per message. They
      // replace the socket's choice for this send, while the other bits in the cookie are kept.
      if (tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK)
        return -EINVAL;
      sockc->tsflags = static_cast<u16>((sockc->tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK) | tsflags);
      break;
    }
    case SCM_RIGHTS:
    case SCM_CREDENTIALS:
      // The local sockets' own.
      break;
    default:
      return -EINVAL;
  }
  (void)sk;
  return 0;
}

// Messages of other levels are skipped for their own protocols to handle. The walk stops at the
// first error, and what earlier messages stored in sockc stays there, so the caller must drop the
// cookie on failure.
int sock_cmsg_send(struct sock *sk, msghdr *msg, sockcm_cookie *sockc) {
  for (cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
    if (!CMSG_OK(msg, cmsg))
      return -EINVAL;
    if (cmsg->cmsg_level != SOL_SOCKET)
      continue;
    int ret = __sock_cmsg_send(sk, msg, cmsg, sockc);
    if (ret)
      return ret;
  }
  return 0;
}

// The result is merged into tx_flags, so bits already set there survive. No requested stamp leaves
// them unchanged.
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags) {
  u8 flags = 0;
  if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE)
    flags |= SKBTX_HW_TSTAMP;
  if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
    flags |= SKBTX_SW_TSTAMP;
  if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
    flags |= SKBTX_SCHED_TSTAMP;
  *tx_flags |= flags;
}

// ---- Receive timestamps -------------------------------------------------------------

namespace {

bool skb_is_err_queue(const skbuff *skb) { return skb->pkt_type == PACKET_OUTGOING; }

// A software transmit stamp from the error queue must not be reported as a
// hardware one.
bool skb_is_swtx_tstamp(const skbuff *skb, bool false_tstamp) {
  // A stamp that __sock_recv_timestamp made up itself does not count as a transmit stamp, hence
  // the false_tstamp argument.
  return skb->tstamp && !false_tstamp && skb_is_err_queue(skb);
}

// Slot 0 takes the software time and slot 2 the hardware time. Slot 1 is never filled and goes out
// as zero.
struct scm_timestamping {
  timespec ts[3];
};

void put_ts_pktinfo(msghdr *msg, skbuff *skb) {
  struct {
    u32 if_index, pkt_length, reserved[2];
  } info = {};
  // The device that owns the packet's NAPI identifier, 0 when none does.
  rcu_read_lock();
  // The read lock keeps the device from being freed until its index has been copied out.
  net_device *dev = dev_get_by_napi_id(skb->napi_id);
  info.if_index = dev ? static_cast<u32>(dev->ifindex) : 0;
  rcu_read_unlock();
  // The length is counted from the link header, which lies in front of data by now. With 1486
  // bytes left and data 14 bytes past that header, 1500 is reported.
  info.pkt_length = skb->len + static_cast<u32>(skb->data - skb_mac_header(skb));
  put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(info), &info);
}

}  // namespace

void __sock_recv_timestamp(msghdr *msg, struct sock *sk, skbuff *skb) {
  bool need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
  bool false_tstamp = false;
  // The packet may have arrived before stamping was switched on. It then gets the time of the
  // read, remembered as false so that the hardware test below is not misled.
  if (need_software_tstamp && skb->tstamp == 0) {
    skb->tstamp = ktime_get_real();
    false_tstamp = true;
  }
  if (need_software_tstamp) {
    // The user gets one of the two formats, never both: microseconds by default, nanoseconds if
    // SOCK_RCVTSTAMPNS is set as well.
    if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
      timeval tv = ns_to_timeval(skb->tstamp);
      put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP, sizeof(tv), &tv);
    } else {
      timespec ts = ns_to_timespec(skb->tstamp);
      put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS, sizeof(ts), &ts);
    }
  }
  scm_timestamping tss = {};
  bool empty = true;
  if ((sk->tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
    tss.ts[0] = ns_to_timespec(skb->tstamp);
    empty = false;
  }
  s64 hw = skb_shinfo(skb)->hwtstamps;
  // Packet information is added only for received packets whose link header is known, since
  // put_ts_pktinfo measures from that header.
  if (hw && (sk->tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && !skb_is_swtx_tstamp(skb, false_tstamp)) {
    tss.ts[2] = ns_to_timespec(hw);
    empty = false;
    if ((sk->tsflags & SOF_TIMESTAMPING_OPT_PKTINFO) && !skb_is_err_queue(skb) && skb_mac_header_was_set(skb))
      put_ts_pktinfo(msg, skb);
  }
  if (!empty) {
    put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING, sizeof(tss), &tss);
    // For such a report the statistics are the packet's data, put there by __skb_tstamp_tx, so the
    // whole content goes out as one control message.
    if (skb_is_err_queue(skb) && skb->len && SKB_EXT_ERR(skb)->opt_stats)
      put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, static_cast<int>(skb->len), skb->data);
  }
}

namespace {
// Inline in the per-datagram steps below, which have no frame to spare for
// options a socket rarely sets.
__always_inline void recv_wifi_status(msghdr *msg, struct sock *sk, skbuff *skb) {
  // The valid bit separates a packet with no report from one whose report says it was not
  // acknowledged; the latter is delivered as 0.
  if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
    return;
  int ack = skb->wifi_acked;
  put_cmsg(msg, SOL_SOCKET, SO_WIFI_STATUS, sizeof(ack), &ack);
}
}  // namespace

void __sock_recv_wifi_status(msghdr *msg, struct sock *sk, skbuff *skb) { recv_wifi_status(msg, sk, skb); }

namespace {
// The last stamp for the timestamp ioctls, under the sequence counter.
__always_inline void record_stamp(struct sock *sk, const skbuff *skb) {
  // The counter is odd while the stamp is being written and even again afterwards. sock_read_stamp
  // retries on an odd or changed value, so both increments must stay around the store.
  __atomic_add_fetch(&sk->stamp_seq, 1, __ATOMIC_RELEASE);
  sk->stamp = skb->tstamp;
  __atomic_add_fetch(&sk->stamp_seq, 1, __ATOMIC_RELEASE);
}

__always_inline void sock_recv_ts(msghdr *msg, struct sock *sk, skbuff *skb) {
  // Having an option set is not always enough: the last two need a stamp in the packet. Without
  // one the packet's time is recorded for the ioctls instead.
  bool wants = sock_flag(sk, SOCK_RCVTSTAMP) || (sk->tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
               (skb->tstamp && (sk->tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
               (skb_shinfo(skb)->hwtstamps && (sk->tsflags & SOF_TIMESTAMPING_RAW_HARDWARE));
  if (wants) {
    __sock_recv_timestamp(msg, sk, skb);
  } else {
    record_stamp(sk, skb);
  }
}
}  // namespace

namespace {
// The steps of a socket with any timestamp, wireless-status or drop-count
// option set, out of line: they make calls and need a frame.
noinline void recv_ts_and_drops_options(msghdr *msg, struct sock *sk, skbuff *skb) {
  sock_recv_ts(msg, sk, skb);
  recv_wifi_status(msg, sk, skb);
  // A zero count sends no message, so the receiver sees this option only once packets have been
  // dropped.
  if (sock_flag(sk, SOCK_RXQ_OVFL) && skb_dropcount(skb)) {
    u32 drops = skb_dropcount(skb);
    put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
  }
}
}  // namespace

// A socket with none of those options only records the packet's time, with
// no call and no frame.
void __sock_recv_ts_and_drops(msghdr *msg, struct sock *sk, skbuff *skb) {
  // These masks must cover every option that the out-of-line function handles. One missing here
  // would be ignored on sockets that set nothing else.
  constexpr unsigned long option_flags = (1ul << SOCK_RCVTSTAMP) | (1ul << SOCK_WIFI_STATUS) | (1ul << SOCK_RXQ_OVFL);
  constexpr unsigned int option_tsflags =
      SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
  if ((sk->flags & option_flags) || (sk->tsflags & option_tsflags)) [[unlikely]] {
    recv_ts_and_drops_options(msg, sk, skb);
    return;
  }
  record_stamp(sk, skb);
}

// ---- Timestamp state ------------------------------------------------------------------

void sock_enable_timestamp(struct sock *sk, int flag) {
  if (sock_flag(sk, flag))
    return;
  // The old flags are read before the new one is set. Only the step from none to one raises the
  // global count; a second flag on the same socket does not.
  unsigned long previous = sk->flags & TS_FLAGS;
  sock_set_flag(sk, flag);
  if (sk->family > AF_UNIX && !previous)
    sock_timestamp_users++;
}

// Takes a mask, where sock_enable_timestamp takes a bit number. The early return matters for the
// balance: without it, a repeated call on a socket with no flags left would lower the count again.
void sock_disable_timestamp(struct sock *sk, unsigned long flags) {
  if (!(sk->flags & flags))
    return;
  sk->flags &= ~flags;
  if (sk->family > AF_UNIX && !(sk->flags & TS_FLAGS))
    sock_timestamp_users--;
}

namespace {
// Reads stamp consistently against a writer on the receive path.
ktime_t sock_read_stamp(const struct sock *sk) {
  for (;;) {
    u32 seq = __atomic_load_n(&sk->stamp_seq, __ATOMIC_ACQUIRE);
    ktime_t v = sk->stamp;
    // Both conditions are needed: an odd value means a write was under way at the start, and a
    // changed one means a write happened during the read.
    if (!(seq & 1) && seq == __atomic_load_n(&sk->stamp_seq, __ATOMIC_ACQUIRE))
      return v;
  }
}

int sock_stamp_now(struct sock *sk, ktime_t *kt) {
  // The first query switches stamping on, so later packets carry a time even if the program never
  // set an option.
  if (!sock_flag(sk, SOCK_TIMESTAMP))
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
  ktime_t v = sock_read_stamp(sk);
  if (v == -1000000000LL)
    return -ENOENT;
  // record_stamp copies a zero from a packet that was never stamped. The caller then gets the
  // present time rather than 1970.
  if (v == 0) {
    v = ktime_get_real();
    sk->stamp = v;
  }
  *kt = v;
  return 0;
}
}  // namespace

int sock_get_timestamp(struct sock *sk, timeval __user *userstamp) {
  ktime_t kt;
  int err = sock_stamp_now(sk, &kt);
  if (err)
    return err;
  timeval tv = ns_to_timeval(kt);
  return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

int sock_get_timestampns(struct sock *sk, timespec __user *userstamp) {
  ktime_t kt;
  int err = sock_stamp_now(sk, &kt);
  if (err)
    return err;
  timespec ts = ns_to_timespec(kt);
  return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

// ---- The error queue ------------------------------------------------------------------

namespace {
// Unlike sock_rfree this leaves forward_alloc alone, because sock_queue_err_skb charges rmem_alloc
// without drawing on that reserve.
void sock_rmem_free(skbuff *skb) { atomic_sub(static_cast<int>(skb->truesize), &skb->sk->rmem_alloc); }

// The first len bytes of the packet into the receiver's segments.
int skb_copy_to_msg(const skbuff *skb, msghdr *msg, int len) {
  u8 chunk[64];
  for (int off = 0; off < len;) {
    // Goes through a small stack buffer, so 150 bytes move as 64, 64 and 22. A fault midway
    // returns -EFAULT although earlier pieces may already have reached the user.
    int n = len - off < static_cast<int>(sizeof(chunk)) ? len - off : static_cast<int>(sizeof(chunk));
    if (skb_copy_bits(skb, off, chunk, n) || copy_to_iter(chunk, static_cast<size_t>(n), &msg->msg_iter) != static_cast<size_t>(n))
      return -EFAULT;
    off += n;
  }
  return 0;
}

bool is_icmp_err_skb(const skbuff *skb) {
  return skb && (SKB_EXT_ERR(const_cast<skbuff *>(skb))->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
                 SKB_EXT_ERR(const_cast<skbuff *>(skb))->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}
}  // namespace

int sock_queue_err_skb(struct sock *sk, skbuff *skb) {
  // On -ENOMEM the packet is untouched and still belongs to the caller, who must free it. On
  // success the queue owns it.
  if (atomic_read(&sk->rmem_alloc) + static_cast<int>(skb->truesize) >= sk->rcvbuf)
    return -ENOMEM;
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rmem_free;
  atomic_add(static_cast<int>(skb->truesize), &sk->rmem_alloc);
  // This type is the mark by which skb_is_err_queue later recognises packets from the error queue.
  skb->pkt_type = PACKET_OUTGOING;
  // A borrowed route is valid only for the present context, while the packet may wait in the queue
  // for long. It therefore takes a reference of its own and the mark is cleared.
  if (skb->refdst & SKB_DST_NOREF) {
    dst_clone(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
    skb->refdst &= SKB_DST_PTRMASK;
  }
  skb_queue_tail(&sk->error_queue, skb);
  if (!sock_flag(sk, SOCK_DEAD))
    sk->error_report(sk);
  return 0;
}

skbuff *sock_dequeue_err_skb(struct sock *sk) {
  skbuff *skb, *skb_next = nullptr;
  bool icmp_next = false;
  {
    irq_save_guard guard;  // the error queue's lock
    skb = __skb_dequeue(&sk->error_queue);
    // The next packet is examined under the same lock, since another reader could otherwise remove
    // and free it. Its ICMP error becomes the socket's pending error.
    if (skb && (skb_next = skb_peek(&sk->error_queue)) != nullptr) {
      icmp_next = is_icmp_err_skb(skb_next);
      if (icmp_next)
        sk->err = static_cast<int>(SKB_EXT_ERR(skb_next)->ee.ee_errno);
    }
  }
  // The pending error is cleared only if the packet taken was an ICMP error and no other one
  // follows directly. Removing a timestamp report leaves sk->err alone.
  if (is_icmp_err_skb(skb) && !icmp_next)
    sk->err = 0;
  if (skb_next)
    sk->error_report(sk);
  return skb;
}

int sock_recv_errqueue(struct sock *sk, msghdr *msg, int len, int level, int type) {
  skbuff *skb = sock_dequeue_err_skb(sk);
  if (!skb)
    return -EAGAIN;
  int copied = static_cast<int>(skb->len);
  // The rest of a longer packet is discarded, not kept for the next call: 1500 bytes read with len
  // 512 return 512 and set MSG_TRUNC.
  if (copied > len) {
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_to_msg(skb, msg, copied);
  // The packet has already left the queue, so after a failed copy its report is lost to the user.
  if (err) {
    kfree_skb(skb);
    return err;
  }
  sock_recv_ts(msg, sk, skb);
  recv_wifi_status(msg, sk, skb);
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
  msg->msg_flags |= MSG_ERRQUEUE;
  kfree_skb(skb);
  return copied;
}

// ---- Transmit timestamp reports ---------------------------------------------------------

namespace {

bool skb_may_tx_timestamp(struct sock *sk) {
  if (!sk->socket || !sk->socket->file)
    return false;
  // The capability is checked against the credentials with which the socket's file was opened, not
  // those of the running task, which may be unrelated when a transmit completes.
  return file_ns_capable(sk->socket->file, &init_user_ns, CAP_NET_RAW);
}

void __skb_complete_tx_timestamp(skbuff *skb, struct sock *sk, int tstype, bool opt_stats) {
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  // The record shares the packet's control block, which may still hold another layer's data, so it
  // is cleared before any field is set.
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = ENOMSG;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  serr->ee.ee_info = static_cast<u32>(tstype);
  serr->opt_stats = opt_stats ? 1 : 0;
  serr->header[0] = skb->dev ? static_cast<u32>(skb->dev->ifindex) : 0;
  if (sk->tsflags & SOF_TIMESTAMPING_OPT_ID) {
    // For TCP the key is a position in the stream and is reported relative to the socket's
    // starting key: 2459 with a start of 1000 gives 1459. Unsigned subtraction keeps this right
    // across a wrap.
    serr->ee.ee_data = skb_shinfo(skb)->tskey;
    if (sk->protocol == IPPROTO_TCP && sk->type == SOCK_STREAM)
      serr->ee.ee_data -= sk->tskey;
  }
  if (sock_queue_err_skb(sk, skb))
    kfree_skb(skb);
}

}  // namespace

void __skb_tstamp_tx(skbuff *orig_skb, skb_shared_hwtstamps *hwtstamps, struct sock *sk, int tstype) {
  if (!sk)
    return;
  // While the hardware is still to deliver its stamp, the software report is dropped, so that one
  // packet does not give two. SOF_TIMESTAMPING_OPT_TX_SWHW asks for both.
  if (!hwtstamps && !(sk->tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) &&
      (skb_shinfo(orig_skb)->tx_flags & SKBTX_IN_PROGRESS))
    return;
  bool tsonly = sk->tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
  // A report that carries packet data needs either the system setting or a privileged opener. One
  // with the stamp alone exposes no data and skips the check.
  if (!tsonly && !sysctl_tstamp_allow_data && !skb_may_tx_timestamp(sk))
    return;
  skbuff *skb;
  bool opt_stats = false;
  if (tsonly) {
    // A TCP socket that asked for them reports its statistics instead of the data.
    if (sk->protocol == IPPROTO_TCP && sk->type == SOCK_STREAM && (sk->tsflags & SOF_TIMESTAMPING_OPT_STATS)) {
      skb = tcp_get_timestamping_opt_stats(sk);
      opt_stats = true;
    } else {
      skb = alloc_skb(0, GFP_ATOMIC);
    }
    if (!skb)
      return;
    // The new packet starts with none of the original's marks, so the stamp flags and the key used
    // for identification are copied over. A clone has them already.
    skb_shinfo(skb)->tx_flags = skb_shinfo(orig_skb)->tx_flags & (SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP);
    skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
  } else {
    skb = skb_clone(orig_skb, GFP_ATOMIC);
    if (!skb)
      return;
  }
  if (hwtstamps)
    skb_shinfo(skb)->hwtstamps = hwtstamps->hwtstamp;
  else
    skb->tstamp = ktime_get_real();
  __skb_complete_tx_timestamp(skb, sk, tstype, opt_stats);
}

void skb_tstamp_tx(skbuff *orig_skb, skb_shared_hwtstamps *hwtstamps) {
  // A packet without an owner is harmless here, as the called function returns at once on a null
  // socket.
  __skb_tstamp_tx(orig_skb, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}

void skb_complete_tx_timestamp(skbuff *skb, skb_shared_hwtstamps *hwtstamps) {
  struct sock *sk = skb->sk;
  if (!sysctl_tstamp_allow_data && !skb_may_tx_timestamp(sk)) {
    kfree_skb(skb);
    return;
  }
  // The clone's owner may be going away: only a live socket gets it.
  if (!atomic_inc_not_zero(&sk->refcnt)) {
    kfree_skb(skb);
    return;
  }
  // The temporary reference is needed until queueing is over: sock_queue_err_skb orphans the
  // packet, which may release the packet's own hold on the socket, and then still uses the socket.
  skb_shinfo(skb)->hwtstamps = hwtstamps->hwtstamp;
  __skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND, false);
  sock_put(sk);
}

void skb_complete_wifi_ack(skbuff *skb, bool acked) {
  struct sock *sk = skb->sk;
  skb->wifi_acked_valid = 1;
  skb->wifi_acked = acked ? 1 : 0;
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = ENOMSG;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  // From here on the packet is consumed on each path: freed if the socket is dying, freed if the
  // error queue refuses it, and otherwise owned by that queue.
  if (!atomic_inc_not_zero(&sk->refcnt)) {
    kfree_skb(skb);
    return;
  }
  int err = sock_queue_err_skb(sk, skb);
  sock_put(sk);
  if (err)
    kfree_skb(skb);
}

}  // namespace zavik
