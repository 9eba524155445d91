// The loopback device on the board: index 1, refused while down, and 1000
// frames looped through the backlog with both counters checked; the
// instruction figure from dev_queue_xmit on "lo" to the protocol handler.
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/etherdevice.h>
#include <zavik/delay.h>
#include <zavik/interrupt.h>
#include <zavik/bottom_half.h>
#include <zavik/rcupdate.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

unsigned int received, received_bytes;
u32 at_handler;
int count_frame(skbuff *skb, net_device *, packet_type *, net_device *) {
  at_handler = retired();
  received++;
  received_bytes += skb->len;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}
packet_type test_type = {.type = htons(0x88b5), .func = count_frame};

skbuff *frame(net_device *lo, unsigned int len) {
  skbuff *skb = alloc_skb(len + 32, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 16);
  u8 *p = static_cast<u8 *>(skb_put(skb, len));
  memset(p, 0, len);
  p[12] = 0x88, p[13] = 0xb5;  // a local experimental EtherType
  skb->dev = lo;
  return skb;
}

int set_up(net_device *lo, bool up) {
  rtnl_lock();
  int err = 0;
  if (up)
    err = dev_open(lo);
  else
    dev_close(lo);
  rtnl_unlock();
  return err;
}

}  // namespace

ZAVIK_SELFTEST(frames_loopback, selftest_stage::late) {
  net_device *lo = init_net.loopback_dev;
  SELFTEST_CHECK(lo && lo->ifindex == 1 && !strcmp(lo->name, "lo"));
  SELFTEST_CHECK(!(lo->flags & IFF_UP));
  int dropped = atomic_read(&lo->tx_dropped);
  SELFTEST_CHECK_EQ(dev_queue_xmit(frame(lo, 114)), -ENETDOWN);
  SELFTEST_CHECK_EQ(atomic_read(&lo->tx_dropped), dropped + 1);

  netdev_queue *txq = netdev_get_tx_queue(lo, 0);
  SELFTEST_CHECK(txq->qdisc == noop_qdisc_ptr());
  SELFTEST_CHECK_EQ(set_up(lo, true), 0);
  // Up, "lo" is queue-less: its queue carries "noqueue".
  SELFTEST_CHECK(txq->qdisc->ops == &noqueue_qdisc_ops && !txq->qdisc->enqueue);
  rtnl_link_stats64 before{}, after{};
  dev_get_stats(lo, &before);
  dev_add_pack(&test_type);
  received = received_bytes = 0;
  for (int i = 0; i < 1000; i++) {
    skbuff *skb = frame(lo, 114);
    SELFTEST_CHECK(skb);
    SELFTEST_CHECK_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
  }
  // Softirqs may have been handed to their thread: let it run.
  for (int i = 0; i < 200 && received < 1000; i++) {
    do_softirq();
    msleep(1);
  }
  dev_get_stats(lo, &after);
  dev_remove_pack(&test_type);
  set_up(lo, false);
  SELFTEST_CHECK(txq->qdisc == noop_qdisc_ptr());
  SELFTEST_CHECK_EQ(received, 1000u);
  SELFTEST_CHECK_EQ(received_bytes, 100000u);
  SELFTEST_CHECK_EQ(after.rx_packets - before.rx_packets, 1000u);
  SELFTEST_CHECK_EQ(after.tx_packets - before.tx_packets, 1000u);
  SELFTEST_CHECK_EQ(after.rx_bytes - before.rx_bytes, 100000u);
  SELFTEST_CHECK_EQ(after.tx_bytes - before.tx_bytes, 100000u);
  return 0;
}

ZAVIK_SELFTEST(frames_bench, selftest_stage::late) {
  constexpr int ROUNDS = 64;
  net_device *lo = init_net.loopback_dev;
  SELFTEST_CHECK(lo);
  SELFTEST_CHECK_EQ(set_up(lo, true), 0);
  dev_add_pack(&test_type);
  u32 total = 0;
  unsigned int timed = 0;
  received = 0;
  for (int i = 0; i < ROUNDS; i++) {
    skbuff *skb = frame(lo, 114);
    SELFTEST_CHECK(skb);
    unsigned int seen_before = received;
    retired_start();
    u32 t0 = retired();
    dev_queue_xmit(skb);
    // Only rounds whose softirq ran inside the call are timed.
    if (received == seen_before + 1) {
      total += at_handler - t0;
      timed++;
    }
  }
  for (int i = 0; i < 200 && received < static_cast<unsigned int>(ROUNDS); i++)
    msleep(1);
  dev_remove_pack(&test_type);
  set_up(lo, false);
  SELFTEST_CHECK_EQ(received, static_cast<unsigned int>(ROUNDS));
  SELFTEST_CHECK(timed > 0);
  pr_info("frames bench: dev_queue_xmit on lo to the handler %u instructions (report)\n",
          static_cast<unsigned int>(static_cast<u32>(total) / timed));
  return 0;
}

// /proc/net is the reader's /proc/<pid>/net: the namespace's files appear
// through the link and under self.
ZAVIK_SELFTEST(frames_proc_net, selftest_stage::late) {
  char buf[256];
  SELFTEST_CHECK(read_pseudo("proc", "1/net/dev_mcast", buf, sizeof(buf)) >= 0);
  SELFTEST_CHECK_EQ(read_pseudo("proc", "1/net/nosuchfile", buf, sizeof(buf)), -ENOENT);
  return 0;
}

// /proc/kmsg read without blocking: once drained it answers EAGAIN and
// poll reports nothing.
ZAVIK_SELFTEST(frames_proc_kmsg, selftest_stage::late) {
  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  file *f = file_open_root(mnt->mnt_root, mnt, "kmsg", O_RDONLY | O_NONBLOCK, 0);
  SELFTEST_CHECK(!IS_ERR(f));
  static char buf[1024];
  loff_t pos = 0;
  ssize_t r = 0;
  for (int i = 0; i < 10000; i++) {
    r = kernel_read(f, buf, sizeof(buf), &pos);
    if (r <= 0)
      break;
  }
  unsigned events = f->f_op->poll(f, nullptr);
  __fput_sync(f);
  kern_unmount(mnt);
  SELFTEST_CHECK_EQ(r, -EAGAIN);
  SELFTEST_CHECK_EQ(events, 0u);
  return 0;
}

namespace {
unsigned int fq_sent;
int fq_bench_xmit(skbuff *skb, net_device *) {
  fq_sent++;
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops fq_bench_ops = {.ndo_start_xmit = fq_bench_xmit};
void fq_bench_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &fq_bench_ops;
}
}  // namespace

// fq_codel on a test driver: the enqueue figure while the queue is stopped,
// then the dequeue figure of the run that sends them (driver call included).
ZAVIK_SELFTEST(frames_fq_codel_bench, selftest_stage::late) {
  constexpr int ROUNDS = 64;
  net_device *dev = alloc_netdev_mqs(0, "stfq0", NET_NAME_USER, fq_bench_setup, 1, 1);
  SELFTEST_CHECK(dev);
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  Qdisc *q = qdisc_create_dflt(txq, &fq_codel_qdisc_ops, TC_HANDLE_ROOT);
  SELFTEST_CHECK(q);
  txq->qdisc = q;
  netif_tx_stop_queue(txq);
  fq_sent = 0;
  u32 enq = 0;
  for (int i = 0; i < ROUNDS; i++) {
    skbuff *skb = frame(dev, 114);
    SELFTEST_CHECK(skb);
    // A socket's hash, spread over flows (a packet without one would be
    // dissected for its own).
    skb->hash = static_cast<u32>(i) * 0x9e3779b9u;
    skb->l4_hash = 1;
    retired_start();
    u32 t0 = retired();
    dev_queue_xmit(skb);
    enq += retired() - t0;
  }
  SELFTEST_CHECK_EQ(q->q.qlen, static_cast<u32>(ROUNDS));
  clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
  // A run that meets a pending reschedule stops after its batch: give the
  // processor away first, and count every run it takes if one still does.
  u32 deq = 0;
  int runs = 0;
  while (q->q.qlen && runs < ROUNDS) {
    cond_resched();
    local_bh_disable();
    retired_start();
    u32 t0 = retired();
    if (qdisc_run_begin(q))
      __qdisc_run(q);
    deq += retired() - t0;
    runs++;
    clear_bit(QDISC_STATE_SCHED, &q->state);
    local_bh_enable();
  }
  SELFTEST_CHECK_EQ(fq_sent, static_cast<unsigned int>(ROUNDS));
  txq->qdisc = nullptr;
  qdisc_destroy(q);
  rcu_barrier();
  free_netdev(dev);
  pr_info("frames bench: fq_codel enqueue through dev_queue_xmit %u instructions (report)\n", enq / ROUNDS);
  pr_info("frames bench: fq_codel dequeue and driver call through __qdisc_run %u instructions (report)\n",
          deq / ROUNDS);
  return 0;
}

}  // namespace zavik
