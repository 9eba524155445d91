// PM QoS on the processor: the cpu_dma_latency user device (binary and text
// writes, the 4-byte read, closing), the aggregation kinds, a timed update
// that the system workqueue undoes, the notifier, flags and the listing.
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/notifier.h>
#include <zavik/pm_qos.h>
#include <zavik/selftest.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>

namespace zavik {

namespace {

struct user_file {
  inode ino;
  file f;
};

int open_class(user_file *u, int pm_qos_class) {
  memset(u, 0, sizeof(*u));
  u->ino.i_rdev = MKDEV(MISC_MAJOR, pm_qos_class_object(pm_qos_class)->pm_qos_power_miscdev.minor);
  return pm_qos_power_fops.open(&u->ino, &u->f);
}

ssize_t put(user_file *u, const void *data, size_t n) {
  loff_t pos = 0;
  return pm_qos_power_fops.write(&u->f, static_cast<const char *>(data), n, &pos);
}

unsigned long last_notified;
int notified(notifier_block *, unsigned long value, void *) {
  last_notified = value;
  return NOTIFY_OK;
}

ZAVIK_SELFTEST(pm_qos_user_device, selftest_stage::late) {
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  static notifier_block nb = {notified, nullptr, 0};
  SELFTEST_CHECK_EQ(pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);

  static user_file a, b;
  SELFTEST_CHECK_EQ(open_class(&a, PM_QOS_CPU_DMA_LATENCY), 0);
  SELFTEST_CHECK_EQ(open_class(&b, PM_QOS_CPU_DMA_LATENCY), 0);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);  // default requests change nothing

  const s32 twenty = 20;
  SELFTEST_CHECK_EQ(put(&a, &twenty, 4), 4);
  SELFTEST_CHECK_EQ(put(&b, "1f", 2), 2);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 20);
  SELFTEST_CHECK_EQ(last_notified, 20u);

  // The listing: two active requests, then the summary.
  seq_file m = {};
  m.size = 512;
  m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
  SELFTEST_CHECK(m.buf);
  m.private_data = pm_qos_class_object(PM_QOS_CPU_DMA_LATENCY);
  SELFTEST_CHECK_EQ(pm_qos_dbg_show_requests(&m, nullptr), 0);
  bool listed = !strcmp(m.buf, "1: 20: Active\n2: 31: Active\nType=Minimum, Value=20, Requests: active=2 / total=2\n");
  if (!listed)
    selftest_fail("listing \"%s\"", m.buf);
  kfree(m.buf);
  SELFTEST_CHECK(listed);

  SELFTEST_CHECK_EQ(pm_qos_power_fops.release(&a.ino, &a.f), 0);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 31);

  // Reads give the aggregate as 4 bytes in the processor's order.
  unsigned char bytes[8];
  loff_t pos = 0;
  SELFTEST_CHECK_EQ(pm_qos_power_fops.read(&b.f, reinterpret_cast<char *>(bytes), sizeof(bytes), &pos), 4);
  SELFTEST_CHECK(bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 31);
  SELFTEST_CHECK_EQ(pm_qos_power_fops.read(&b.f, reinterpret_cast<char *>(bytes), sizeof(bytes), &pos), 0);

  // Text is hexadecimal; exactly four bytes are always binary.
  SELFTEST_CHECK_EQ(put(&b, "zz", 2), -EINVAL);
  SELFTEST_CHECK_EQ(put(&b, "10\n", 3), 3);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 16);
  SELFTEST_CHECK_EQ(put(&b, "100\n", 4), 4);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 0x3130300a);
  SELFTEST_CHECK_EQ(pm_qos_power_fops.release(&b.ino, &b.f), 0);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  SELFTEST_CHECK_EQ(pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);
  return 0;
}

ZAVIK_SELFTEST(pm_qos_requests, selftest_stage::late) {
  static struct pm_qos_request t1, t2, m1, m2, lat;
  pm_qos_add_request(&t1, PM_QOS_NETWORK_THROUGHPUT, 5);
  pm_qos_add_request(&t2, PM_QOS_NETWORK_THROUGHPUT, 9);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 9);
  pm_qos_add_request(&m1, PM_QOS_MEMORY_BANDWIDTH, 5);
  pm_qos_add_request(&m2, PM_QOS_MEMORY_BANDWIDTH, 9);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_MEMORY_BANDWIDTH), 14);
  struct pm_qos_request *const all[] = {&t1, &t2, &m1, &m2};
  for (struct pm_qos_request *r : all) {
    pm_qos_remove_request(r);
    SELFTEST_CHECK(!pm_qos_request_active(r));
  }
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_MEMORY_BANDWIDTH), 0);

  // A timed update falls back to the default once its time is up.
  pm_qos_add_request(&lat, PM_QOS_NETWORK_LATENCY, PM_QOS_DEFAULT_VALUE);
  pm_qos_update_request_timeout(&lat, 100, 100);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 100);
  msleep(50);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 2000000000);
  // A later update cancels a pending timeout first.
  pm_qos_update_request_timeout(&lat, 200, 100000);
  pm_qos_update_request(&lat, 300);
  msleep(150);
  SELFTEST_CHECK_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 300);
  pm_qos_remove_request(&lat);

  // Flags: OR of the requests.
  static pm_qos_flags pqf = {LIST_HEAD_INIT(pqf.list), 0};
  static pm_qos_flags_request f1, f2;
  SELFTEST_CHECK(pm_qos_update_flags(&pqf, &f1, PM_QOS_ADD_REQ, 0x1));
  SELFTEST_CHECK(pm_qos_update_flags(&pqf, &f2, PM_QOS_ADD_REQ, 0x4));
  SELFTEST_CHECK_EQ(pqf.effective_flags, 0x5);
  SELFTEST_CHECK(!pm_qos_update_flags(&pqf, &f2, PM_QOS_UPDATE_REQ, 0x4));
  SELFTEST_CHECK(pm_qos_update_flags(&pqf, &f1, PM_QOS_REMOVE_REQ, 0));
  SELFTEST_CHECK_EQ(pqf.effective_flags, 0x4);
  return 0;
}

}  // namespace

}  // namespace zavik
