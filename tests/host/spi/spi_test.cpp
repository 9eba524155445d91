// The SPI core on the host over the real device model: message validation,
// the default loop's time-out, transfer splitting, the histogram buckets and
// the bounce-buffer rule of spi_write_then_read, with a fake controller whose
// transfer_one records what it was given; and the qvlyn controller's register
// values (dual pairs and the clock divider).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/startup.h>
#include <host/services.h>
#include <zavik/device.h>
#include <zavik/dma-mapping.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/gpio.h>
#include <zavik/irq.h>
#include <zavik/jiffies.h>
#include <zavik/kthread.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/spi/spi.h>
#include <zavik/platform_device.h>
#include <zavik/spi/spi_bitbang.h>
#include <zavik/spi/spi_gpio.h>
#include <zavik/vmalloc.h>

#include "../../../drivers/spi/spi-qvlyn.h"

namespace zavik {

// ---- Stand-ins: one task, so waits end at once ------------------------------------

namespace {
std::vector<kthread_work *> queued_work;
unsigned long last_timeout;   // ticks asked of the last timed wait
bool never_complete;           // the fake controller leaves its transfers running
task_struct fake_task;
}  // namespace

task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *, ...) { return &fake_task; }
int wake_up_process(task_struct *) { return 1; }
int kthread_stop(task_struct *) { return 0; }
int kthread_worker_fn(void *) { return 0; }
void __kthread_init_worker(kthread_worker *worker, const char *, void *) {
  INIT_LIST_HEAD(&worker->work_list);
  INIT_LIST_HEAD(&worker->delayed_work_list);
}
bool kthread_queue_work(kthread_worker *, kthread_work *work) {
  queued_work.push_back(work);
  return true;
}
void kthread_flush_worker(kthread_worker *) {}
int sched_setscheduler_nocheck(task_struct *, int, const sched_param *) { return 0; }
void complete(completion *x) { x->done++; }
void wait_for_completion(completion *x) {
  ASSERT_GT(x->done, 0u) << "a wait that would never end";
  x->done--;
}
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout) {
  last_timeout = timeout;
  if (!x->done)
    return 0;
  x->done--;
  return timeout ? timeout : 1;
}
std::vector<std::pair<unsigned long, unsigned long>> sleeps;
void usleep_range(unsigned long min, unsigned long max) { sleeps.push_back({min, max}); }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }
void *krealloc(const void *p, size_t n, gfp_t) { return realloc(const_cast<void *>(p), n); }
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }
// GPIO lines as numbered plain state: what was driven, what inputs read,
// and a log of every write ("12=1").
struct host_gpio {
  int value[64];
  bool requested[64];
  std::string writes;
} lines;
gpio_desc *gpio_to_desc(unsigned n) { return reinterpret_cast<gpio_desc *>(static_cast<uintptr_t>(n + 1)); }
unsigned desc_num(const gpio_desc *d) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(d) - 1); }
void gpiod_set_raw_value_cansleep(gpio_desc *d, int v) {
  lines.value[desc_num(d)] = v;
  lines.writes += std::to_string(desc_num(d)) + "=" + std::to_string(v) + " ";
}
int gpiod_get_raw_value_cansleep(const gpio_desc *d) { return lines.value[desc_num(d)]; }
int gpiod_direction_output_raw(gpio_desc *d, int v) {
  lines.value[desc_num(d)] = v;
  return 0;
}
int gpio_request(unsigned n, const char *) {
  if (lines.requested[n])
    return -EBUSY;
  lines.requested[n] = true;
  return 0;
}
int gpio_request_one(unsigned n, unsigned long flags, const char *label) {
  int err = gpio_request(n, label);
  if (!err && !(flags & GPIOF_IN))
    lines.value[n] = (flags & GPIOF_OUT_INIT_HIGH) ? 1 : 0;
  return err;
}
void gpio_free(unsigned n) { lines.requested[n] = false; }
int sysfs_create_link(kobject *, kobject *, const char *) { return 0; }
void sysfs_remove_link(kobject *, const char *) {}
void sysfs_delete_link(kobject *, kobject *, const char *) {}
int sysfs_rename_link_ns(kobject *, kobject *, const char *, const char *, const void *) { return 0; }
int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
void sysfs_remove_group(kobject *, const attribute_group *) {}
bool sysfs_remove_file_self(kobject *, const attribute *) { return true; }
int sysfs_create_bin_file(kobject *, const bin_attribute *) { return 0; }
void sysfs_remove_bin_file(kobject *, const bin_attribute *) {}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
void sysfs_remove_file_ns(kobject *, const attribute *, const void *) {}

// The page behind a vmalloc address: any page will do for the mapping
// records; none stands for a hole in the area.
page fake_vm_page;
bool vm_page_missing;
page *vmalloc_to_page(const void *) { return vm_page_missing ? nullptr : &fake_vm_page; }
// The tests give the controller's parent its own mapping table.
const dma_map_ops *mips_dma_map_ops = nullptr;

namespace {

// A controller whose transfer_one records each transfer's length and speed.
struct fake {
  std::vector<unsigned> lens;
  std::vector<u32> speeds;
  std::string cs;  // each set_cs level: 'L' low, 'H' high, 't' a transfer
  int prepare_result = 0;
  int prepares = 0, unprepares = 0;
};
fake *the_fake;

void fake_set_cs(spi_device *, bool level) { the_fake->cs += level ? 'H' : 'L'; }
int fake_prepare(spi_controller *) {
  the_fake->prepares++;
  return the_fake->prepare_result;
}
int fake_unprepare(spi_controller *) {
  the_fake->unprepares++;
  return 0;
}
void count_complete(void *ctx) { ++*static_cast<int *>(ctx); }

int fake_transfer_one(spi_controller *ctlr, spi_device *, spi_transfer *t) {
  the_fake->lens.push_back(t->len);
  the_fake->cs += 't';
  the_fake->speeds.push_back(t->speed_hz);
  if (never_complete)
    return 1;
  spi_finalize_current_transfer(ctlr);
  return 0;
}

class SpiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool inited;
    if (!inited) {
      radix_tree_init();
      driver_init();
      ASSERT_EQ(spi_init(), 0);
      ASSERT_EQ(platform_driver_register(&spi_gpio_driver), 0);
    }
    inited = true;
  }
  void SetUp() override {
    host::reset_printk();
    the_fake = &f;
    never_complete = false;
    parent.init_name = "host";
    parent.release = [](device *) {};  // part of the fixture
    device_initialize(&parent);
    ASSERT_EQ(device_add(&parent), 0);
    ctlr = spi_alloc_master(&parent, 0);
    ASSERT_TRUE(ctlr);
    ctlr->transfer_one = fake_transfer_one;
    ctlr->set_cs = fake_set_cs;
    ctlr->prepare_transfer_hardware = fake_prepare;
    ctlr->unprepare_transfer_hardware = fake_unprepare;
    ctlr->max_speed_hz = 1000000;
    ctlr->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16);
    ctlr->num_chipselect = 2;
    ASSERT_EQ(spi_register_controller(ctlr), 0);
    spi = spi_alloc_device(ctlr);
    ASSERT_TRUE(spi);
    strcpy(spi->modalias, "fake");
    ASSERT_EQ(spi_add_device(spi), 0);
    f.cs.clear();
    sleeps.clear();
    queued_work.clear();
  }
  // Runs the pump work items queued so far, as the worker thread would.
  void run_worker() {
    while (!queued_work.empty()) {
      kthread_work *w = queued_work.front();
      queued_work.erase(queued_work.begin());
      w->func(w);
    }
  }
  void TearDown() override {
    spi_unregister_controller(ctlr);
    device_unregister(&parent);
    queued_work.clear();
  }
  std::string log() { return host::printk_messages.text; }

  fake f;
  device parent{};
  spi_controller *ctlr = nullptr;
  spi_device *spi = nullptr;
};

TEST_F(SpiTest, ValidationRefusesOddLengthsOfWideWordsAndEmptyMessages) {
  u8 buf[4] = {};
  spi_transfer t{};
  t.tx_buf = buf;
  t.len = 3;
  t.bits_per_word = 16;
  spi_message m;
  spi_message_init_with_transfers(&m, &t, 1);
  EXPECT_EQ(spi_sync(spi, &m), -EINVAL);
  t.bits_per_word = 12;  // stored in two bytes too, but not in the mask
  t.len = 2;
  EXPECT_EQ(spi_sync(spi, &m), -EINVAL);
  spi_message empty;
  spi_message_init(&empty);
  EXPECT_EQ(spi_sync(spi, &empty), -EINVAL);
  EXPECT_TRUE(f.lens.empty());

  // A transfer without its own speed on a device without one runs at the
  // controller's limit.
  t.bits_per_word = 16;
  EXPECT_EQ(spi_sync(spi, &m), 0);
  ASSERT_EQ(f.speeds.size(), 1u);
  EXPECT_EQ(f.speeds[0], 1000000u);
}

TEST_F(SpiTest, ATransferThatNeverEndsTimesOutAfterTwiceItsTimePlus200ms) {
  static u8 buf[1000];
  spi_transfer t{};
  t.tx_buf = buf;
  t.len = sizeof(buf);
  spi_message m;
  spi_message_init_with_transfers(&m, &t, 1);
  never_complete = true;
  EXPECT_EQ(spi_sync(spi, &m), -ETIMEDOUT);
  EXPECT_EQ(last_timeout, msecs_to_jiffies(216));
  EXPECT_NE(log().find("SPI transfer timed out"), std::string::npos);
  EXPECT_EQ(spi->statistics.timedout, 1u);
  EXPECT_EQ(ctlr->statistics.timedout, 1u);
  EXPECT_EQ(m.actual_length, 0u);
}

TEST_F(SpiTest, SplittingCutsAtTheMaximumAndTheMessageGetsItsTransferBack) {
  static u8 tx[10000];
  spi_transfer t{};
  t.tx_buf = tx;
  t.len = sizeof(tx);
  t.cs_change = 1;
  t.delay_usecs = 5;
  spi_message m;
  spi_message_init_with_transfers(&m, &t, 1);
  m.spi = spi;
  ASSERT_EQ(spi_split_transfers_maxsize(ctlr, &m, 4096, GFP_KERNEL), 0);
  std::vector<std::pair<unsigned, long>> got;
  std::vector<unsigned> kept;
  spi_transfer *x;
  list_for_each_entry(x, &m.transfers, transfer_list) {
    got.push_back({x->len, static_cast<const u8 *>(x->tx_buf) - tx});
    kept.push_back(x->cs_change * 100 + x->delay_usecs);
  }
  EXPECT_EQ(got, (std::vector<std::pair<unsigned, long>>{{4096, 0}, {4096, 4096}, {1808, 8192}}));
  EXPECT_EQ(kept, (std::vector<unsigned>{0, 0, 105}));
  EXPECT_EQ(ctlr->statistics.transfers_split_maxsize, 1u);
  spi_res_release(ctlr, &m);
  ASSERT_EQ(m.transfers.next, &t.transfer_list);
  EXPECT_EQ(t.transfer_list.next, &m.transfers);
  EXPECT_EQ(t.len, 10000u);

  // A transfer of exactly the maximum stays whole.
  t.len = 4096;
  ASSERT_EQ(spi_split_transfers_maxsize(ctlr, &m, 4096, GFP_KERNEL), 0);
  EXPECT_TRUE(list_is_last(&t.transfer_list, &m.transfers));
  EXPECT_EQ(ctlr->statistics.transfers_split_maxsize, 1u);
}

TEST_F(SpiTest, ReplacingMoreTransfersThanFollowLeavesTheMessageAlone) {
  u8 buf[2];
  spi_transfer t[2] = {};
  t[0].tx_buf = t[1].tx_buf = buf;
  t[0].len = t[1].len = 2;
  spi_message m;
  spi_message_init_with_transfers(&m, t, 2);
  m.spi = spi;
  EXPECT_EQ(PTR_ERR(spi_replace_transfers(&m, &t[0], 3, 1, nullptr, 0, GFP_KERNEL)), -EINVAL);
  EXPECT_EQ(m.transfers.next, &t[0].transfer_list);
  EXPECT_EQ(t[0].transfer_list.next, &t[1].transfer_list);
  EXPECT_EQ(t[1].transfer_list.next, &m.transfers);
  EXPECT_TRUE(list_empty(&m.resources));
}

TEST_F(SpiTest, ChipSelectChangesAndDelaysBetweenTransfers) {
  u8 buf[2] = {};
  spi_transfer t[3] = {};
  for (auto &x : t) {
    x.tx_buf = buf;
    x.len = 2;
  }
  spi_message m;
  // cs_change on a middle transfer toggles the select with a 10 us gap; a
  // delay of 10 us spins, 11 us sleeps between 11 and 13.
  t[0].cs_change = 1;
  t[0].delay_usecs = 10;
  t[1].delay_usecs = 11;
  const unsigned long spun = host::udelay_us;
  spi_message_init_with_transfers(&m, t, 3);
  EXPECT_EQ(spi_sync(spi, &m), 0);
  EXPECT_EQ(f.cs, "LtHLttH");
  EXPECT_EQ(host::udelay_us - spun, 20u);
  EXPECT_EQ(sleeps, (std::vector<std::pair<unsigned long, unsigned long>>{{11, 13}}));
  EXPECT_EQ(m.actual_length, 6u);

  // On the last transfer it leaves the select active after the message.
  f.cs.clear();
  t[0].cs_change = 0;
  t[2].cs_change = 1;
  spi_message_init_with_transfers(&m, t, 3);
  EXPECT_EQ(spi_sync(spi, &m), 0);
  EXPECT_EQ(f.cs, "Lttt");
  EXPECT_EQ(spi->statistics.spi_sync_immediate, 2u);
}

TEST_F(SpiTest, AsyncRunsInTheWorkerAndHonoursTheBusLockAndAStoppedQueue) {
  u8 buf[1] = {};
  spi_transfer t{};
  t.tx_buf = buf;
  t.len = 1;
  spi_message m;
  int done = 0;
  spi_message_init_with_transfers(&m, &t, 1);
  m.complete = count_complete;
  m.context = &done;
  ASSERT_EQ(spi_bus_lock(ctlr), 0);
  EXPECT_EQ(spi_async(spi, &m), -EBUSY);
  EXPECT_EQ(spi_async_locked(spi, &m), 0);
  EXPECT_EQ(m.status, -EINPROGRESS);
  EXPECT_EQ(done, 0);
  run_worker();  // runs the message, then tears the hardware down
  EXPECT_EQ(done, 1);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(f.prepares, 1);
  EXPECT_EQ(f.unprepares, 1);
  ASSERT_EQ(spi_bus_unlock(ctlr), 0);

  ASSERT_EQ(spi_controller_suspend(ctlr), 0);
  spi_message_init_with_transfers(&m, &t, 1);
  EXPECT_EQ(spi_sync(spi, &m), -ESHUTDOWN);
  ASSERT_EQ(spi_controller_resume(ctlr), 0);
  spi_message_init_with_transfers(&m, &t, 1);
  EXPECT_EQ(spi_sync(spi, &m), 0);
}

// A failing hardware prepare ends the message with its error instead of
// leaving it current, so the submitter and the next message go on.
TEST_F(SpiTest, AFailedHardwarePrepareEndsTheMessage) {
  u8 buf[1] = {};
  spi_transfer t{};
  t.tx_buf = buf;
  t.len = 1;
  spi_message m;
  spi_message_init_with_transfers(&m, &t, 1);
  f.prepare_result = -EIO;
  EXPECT_EQ(spi_sync(spi, &m), -EIO);
  EXPECT_NE(log().find("failed to prepare transfer hardware"), std::string::npos);
  EXPECT_TRUE(f.lens.empty());
  f.prepare_result = 0;
  spi_message_init_with_transfers(&m, &t, 1);
  EXPECT_EQ(spi_sync(spi, &m), 0);
  EXPECT_EQ(f.lens.size(), 1u);
}

TEST_F(SpiTest, BoardInformationMatchesInEitherOrderAndCutsLongNames) {
  spi_board_info bi{};
  strcpy(bi.modalias, "late");
  bi.bus_num = static_cast<u16>(ctlr->bus_num);
  bi.chip_select = 1;
  ASSERT_EQ(spi_register_board_info(&bi, 1), 0);
  device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, (std::string(dev_name(&ctlr->dev)) + ".1").c_str());
  ASSERT_TRUE(dev) << "created at once for a registered controller";
  put_device(dev);

  // A controller registering later on a dynamic number gets the next free one.
  spi_controller *other = spi_alloc_master(&parent, 0);
  ASSERT_TRUE(other);
  other->transfer_one = fake_transfer_one;
  ASSERT_EQ(spi_register_controller(other), 0);
  EXPECT_EQ(other->bus_num, ctlr->bus_num + 1);
  spi_board_info early{};
  memset(early.modalias, 'x', sizeof(early.modalias));  // 32 characters, no terminator
  early.bus_num = static_cast<u16>(other->bus_num + 1);
  const int warned = host::warnings.count;
  ASSERT_EQ(spi_register_board_info(&early, 1), 0);
  spi_controller *third = spi_alloc_master(&parent, 0);
  ASSERT_TRUE(third);
  third->transfer_one = fake_transfer_one;
  ASSERT_EQ(spi_register_controller(third), 0);
  dev = bus_find_device_by_name(&spi_bus_type, nullptr, (std::string(dev_name(&third->dev)) + ".0").c_str());
  ASSERT_TRUE(dev) << "created when its controller registers";
  EXPECT_EQ(strlen(to_spi_device(dev)->modalias), 31u);
  EXPECT_EQ(host::warnings.count, warned + 1);
  put_device(dev);
  spi_unregister_controller(third);
  spi_unregister_controller(other);
}

TEST_F(SpiTest, SetupRulesForModeBitsAndWordSizes) {
  spi_device *d = spi_alloc_device(ctlr);
  ASSERT_TRUE(d);
  // Dual transmit the controller lacks is dropped with a warning.
  d->mode = SPI_TX_DUAL;
  EXPECT_EQ(spi_setup(d), 0);
  EXPECT_EQ(d->mode, 0);
  EXPECT_NE(log().find("setup: ignoring unsupported mode bits 100"), std::string::npos);
  EXPECT_EQ(d->bits_per_word, 8);
  EXPECT_EQ(d->max_speed_hz, 1000000u);
  d->mode = SPI_CPHA;
  EXPECT_EQ(spi_setup(d), -EINVAL);
  EXPECT_NE(log().find("setup: unsupported mode bits 1"), std::string::npos);
  d->mode = 0;
  d->bits_per_word = 12;
  EXPECT_EQ(spi_setup(d), -EINVAL);
  d->mode = SPI_3WIRE | SPI_RX_DUAL;
  d->bits_per_word = 8;
  EXPECT_EQ(spi_setup(d), -EINVAL);
  spi_dev_put(d);
}

TEST_F(SpiTest, StoppingAQueueThatStaysBusyGivesUpAfter500Sleeps) {
  u8 buf[1] = {};
  spi_transfer t{};
  t.tx_buf = buf;
  t.len = 1;
  spi_message m;
  spi_message_init_with_transfers(&m, &t, 1);
  ASSERT_EQ(spi_sync(spi, &m), 0);
  // The hardware stays prepared until the worker runs.
  EXPECT_EQ(spi_controller_suspend(ctlr), -EBUSY);
  EXPECT_EQ(sleeps.size(), 500u);
  EXPECT_NE(log().find("could not stop message queue"), std::string::npos);
  EXPECT_NE(log().find("queue stop failed"), std::string::npos);
  run_worker();
  EXPECT_EQ(f.unprepares, 1);
  EXPECT_EQ(spi_controller_suspend(ctlr), 0);
  EXPECT_EQ(spi_controller_resume(ctlr), 0);
}

// The bit-bang layer over a recording word routine.
struct bb_fake {
  spi_bitbang bitbang;
  std::vector<std::pair<unsigned, u32>> words;  // half-period, word
  std::string cs;
};
bb_fake *the_bb;

u32 bb_word(spi_device *, unsigned nsecs, u32 word, u8) {
  the_bb->words.push_back({nsecs, word});
  return ~word;
}
void bb_chipselect(spi_device *, int on) { the_bb->cs += on ? 'A' : 'I'; }

TEST_F(SpiTest, BitBangWordSizesHalfPeriodsAndSetUpDuringAMessage) {
  auto *bbctlr = spi_alloc_master(&parent, sizeof(bb_fake));
  ASSERT_TRUE(bbctlr);
  auto *bb = static_cast<bb_fake *>(spi_controller_get_devdata(bbctlr));
  new (bb) bb_fake{};
  the_bb = bb;
  bb->bitbang.master = bbctlr;
  bb->bitbang.chipselect = bb_chipselect;
  bb->bitbang.txrx_word[SPI_MODE_0] = bb_word;
  ASSERT_EQ(spi_bitbang_start(&bb->bitbang), 0);
  EXPECT_EQ(bbctlr->mode_bits, SPI_CPOL | SPI_CPHA);

  spi_device *d = spi_alloc_device(bbctlr);
  ASSERT_TRUE(d);
  d->max_speed_hz = 1000000;
  ASSERT_EQ(spi_add_device(d), 0);
  // The layer's set-up deselects an idle controller, then the core does.
  EXPECT_EQ(bb->cs, "II");

  // 16-bit words: a 3-byte transfer moves one word and fails.
  u16 tx[2] = {0x1234, 0x5678}, rx[2] = {};
  spi_transfer t{};
  t.tx_buf = tx;
  t.rx_buf = rx;
  t.len = 3;
  t.bits_per_word = 16;
  EXPECT_EQ(bbctlr->transfer_one(bbctlr, d, &t), -EREMOTEIO);
  ASSERT_EQ(bb->words.size(), 1u);
  EXPECT_EQ(bb->words[0], (std::pair<unsigned, u32>{500, 0x1234}));
  EXPECT_EQ(rx[0], static_cast<u16>(~0x1234));

  // 50 Hz is below the slowest clock.
  t.len = 4;
  t.speed_hz = 50;
  EXPECT_EQ(bbctlr->transfer_one(bbctlr, d, &t), -EINVAL);

  // The layer's set-up of a device while the hardware is prepared leaves the
  // select alone, and a mode without a word routine is refused.
  ASSERT_EQ(bbctlr->prepare_transfer_hardware(bbctlr), 0);
  bb->cs.clear();
  EXPECT_EQ(spi_bitbang_setup(d), 0);
  EXPECT_EQ(bb->cs, "");
  ASSERT_EQ(bbctlr->unprepare_transfer_hardware(bbctlr), 0);
  d->mode = SPI_MODE_3;
  EXPECT_EQ(spi_setup(d), -EINVAL);
  d->mode = SPI_MODE_0;
  spi_bitbang_stop(&bb->bitbang);
  bb->~bb_fake();
  spi_master_put(bbctlr);
}

// SPI over GPIO: MOSI changes only when the bit does, the clock makes two
// edges per bit, a missing MISO reads zeros, and the lines are given back.
TEST_F(SpiTest, SpiGpioWritesMosiOnlyOnChangesAndWithoutMisoReadsZeros) {
  static spi_gpio_platform_data pdata = {.sck = 1, .mosi = 2, .miso = SPI_GPIO_NO_MISO, .num_chipselect = 1};
  platform_device_info info = {nullptr, nullptr, "spi_gpio", 7, nullptr, 0, &pdata, sizeof(pdata), 0, nullptr};
  platform_device *pdev = platform_device_register_full(&info);
  ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
  ASSERT_TRUE(pdev->dev.driver);
  EXPECT_TRUE(lines.requested[1] && lines.requested[2]);
  spi_controller *gctlr = spi_busnum_to_master(7);
  ASSERT_TRUE(gctlr);
  EXPECT_EQ(gctlr->flags, SPI_MASTER_NO_RX);

  spi_board_info bi{};
  strcpy(bi.modalias, "loop");
  bi.bus_num = 7;
  bi.controller_data = reinterpret_cast<void *>(SPI_GPIO_NO_CHIPSELECT);
  bi.max_speed_hz = 1000000;
  ASSERT_EQ(spi_register_board_info(&bi, 1), 0);
  device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi7.0");
  ASSERT_TRUE(dev);

  u8 tx[2] = {0xff, 0xff}, rx[2] = {0x55, 0x55};
  spi_transfer t{};
  t.tx_buf = tx;
  t.rx_buf = rx;
  t.len = 2;
  lines.writes.clear();
  ASSERT_EQ(spi_sync_transfer(to_spi_device(dev), &t, 1), 0);
  int mosi = 0, sck = 0;
  for (size_t at = 0; (at = lines.writes.find("2=", at)) != std::string::npos; at++)
    mosi++;
  for (size_t at = 0; (at = lines.writes.find("1=", at)) != std::string::npos; at++)
    sck++;
  // One MOSI write per word; 16 clock edges per word, plus the idle level
  // set when the select goes active.
  EXPECT_EQ(mosi, 2) << lines.writes;
  EXPECT_EQ(sck, 2 * 16 + 1) << lines.writes;
  EXPECT_EQ(rx[0], 0);
  EXPECT_EQ(rx[1], 0);
  put_device(dev);  // the lookup's reference

  // Devices refused for their chip select leave the owner's select line
  // alone (and one beyond the count reaches no slot).
  spi_unregister_device(to_spi_device(dev));
  spi_device *owner = spi_alloc_device(gctlr);
  ASSERT_TRUE(owner);
  owner->controller_data = reinterpret_cast<void *>(5ul);
  ASSERT_EQ(spi_add_device(owner), 0);
  EXPECT_TRUE(lines.requested[5]);
  spi_device *other = spi_alloc_device(gctlr);
  ASSERT_TRUE(other);
  other->controller_data = reinterpret_cast<void *>(6ul);
  EXPECT_EQ(spi_add_device(other), -EBUSY);
  spi_dev_put(other);
  EXPECT_TRUE(lines.requested[5]);
  other = spi_alloc_device(gctlr);
  ASSERT_TRUE(other);
  other->chip_select = 3;
  EXPECT_EQ(spi_add_device(other), -EINVAL);
  spi_dev_put(other);
  spi_unregister_device(owner);
  EXPECT_FALSE(lines.requested[5]);

  // A first set-up that fails gives its select line back, once.
  other = spi_alloc_device(gctlr);
  ASSERT_TRUE(other);
  other->controller_data = reinterpret_cast<void *>(6ul);
  other->max_speed_hz = 50;  // below the slowest clock
  EXPECT_EQ(spi_add_device(other), -EINVAL);
  EXPECT_FALSE(lines.requested[6]);
  lines.requested[6] = true;  // another user takes it now
  spi_dev_put(other);
  EXPECT_TRUE(lines.requested[6]) << "the release freed it a second time";
  lines.requested[6] = false;

  spi_controller_put(gctlr);
  platform_device_unregister(pdev);
  EXPECT_FALSE(lines.requested[1] || lines.requested[2]);
}

TEST(SpiStatistics, HistogramBuckets) {
  const std::pair<unsigned, int> cases[] = {{0, 0},     {1, 0},      {2, 1},      {3, 1},     {4, 2},
                                            {4095, 11}, {4096, 12},  {65535, 15}, {65536, 16}, {1u << 31, 16}};
  for (auto [len, bucket] : cases)
    EXPECT_EQ(spi_statistics_histo_bucket(len), bucket) << len;
}

TEST_F(SpiTest, WriteThenReadUsesTheSharedBufferForShortExchangesOnly) {
  const long before = host::kmalloc_live();
  u8 tx[20] = {0x9f}, rx[20];
  // With allocations failing, 4 + 2 bytes still go through the shared buffer.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(spi_write_then_read(spi, tx, 4, rx, 2), 0);
  EXPECT_EQ(f.lens, (std::vector<unsigned>{4, 2}));
  // 20 + 20 bytes need a buffer of their own.
  EXPECT_EQ(spi_write_then_read(spi, tx, 20, rx, 20), -ENOMEM);
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(spi_write_then_read(spi, tx, 20, rx, 20), 0);
  EXPECT_EQ(f.lens, (std::vector<unsigned>{4, 2, 20, 20}));
  EXPECT_EQ(host::kmalloc_live(), before);
}

TEST(QvlynSpi, DualPairsAndDivider) {
  using namespace qvlyn_spi;
  // 0xb4 = 10 11 01 00: bit 0 carries the first bit of each pair, bit 18 the second.
  const u32 base = 0x20000;
  const u32 want[4] = {base | IOC_DO, base | IOC_DO | IOC_DO2, base | IOC_DO2, base};
  for (unsigned p = 0; p < 4; p++)
    EXPECT_EQ(dual_word(0xb4, p, base), want[p]) << p;
  EXPECT_EQ(ctrl_for_rate(200000000), 0x42u);
  EXPECT_EQ(ctrl_for_rate(100000000), 0x41u);
  EXPECT_EQ(ctrl_for_rate(50000000), 0x41u);
  EXPECT_EQ(cs_base_for(0, false), 0x20000u);
  EXPECT_EQ(cs_base_for(2, false), 0x10000u);
  EXPECT_EQ(cs_base_for(1, true), 0x30000u);
}

// The mapping device: records the length of every entry it maps.
struct dma_log {
  std::vector<unsigned> lens;
  int maps = 0, unmaps = 0;
  int result = -1;  // what map_sg returns: -1 every entry mapped
} dmalog;

int log_map_sg(device *, scatterlist *sg, int nents, dma_data_direction, unsigned long) {
  dmalog.maps++;
  for (int i = 0; i < nents; i++, sg = sg_next(sg))
    dmalog.lens.push_back(sg->length);
  return dmalog.result < 0 ? nents : dmalog.result;
}
void log_unmap_sg(device *, scatterlist *, int, dma_data_direction, unsigned long) { dmalog.unmaps++; }
dma_map_ops log_dma_ops = [] {
  dma_map_ops o{};
  o.map_sg = log_map_sg;
  o.unmap_sg = log_unmap_sg;
  return o;
}();
bool dma_for_long(spi_controller *, spi_device *, spi_transfer *t) { return t->len >= 16; }

// Buffers of transfers the controller takes by DMA are mapped for its
// parent before the transfer and unmapped after; a failed receive mapping
// undoes the transmit one and ends the message.
TEST_F(SpiTest, DmaTransfersAreMappedInPiecesAndUnmappedAfter) {
  dmalog = {};
  parent.dma_ops = &log_dma_ops;
  ctlr->can_dma = dma_for_long;
  ctlr->max_dma_len = 4096;
  page *pg = alloc_pages(GFP_KERNEL, 2);
  ASSERT_TRUE(pg);
  u8 *ram = static_cast<u8 *>(page_address(pg));
  u8 small[8] = {};
  spi_transfer t[2] = {};
  t[0].tx_buf = ram + 100;
  t[0].rx_buf = ram + 100;
  t[0].len = 10000;
  t[1].tx_buf = small;  // not taken by DMA: never mapped
  t[1].len = sizeof(small);
  spi_message m;
  spi_message_init_with_transfers(&m, t, 2);
  EXPECT_EQ(spi_sync(spi, &m), 0);
  EXPECT_EQ(dmalog.lens, (std::vector<unsigned>{4096, 4096, 1808, 4096, 4096, 1808}));
  EXPECT_EQ(dmalog.maps, 2);
  EXPECT_EQ(dmalog.unmaps, 2);
  EXPECT_EQ(t[0].tx_sg.orig_nents, 0u);
  EXPECT_EQ(f.lens, (std::vector<unsigned>{10000, 8}));

  dmalog = {};
  dmalog.result = 0;  // nothing mapped: the transmit side maps first and fails
  spi_message_init_with_transfers(&m, t, 1);
  EXPECT_EQ(spi_sync(spi, &m), -ENOMEM);
  EXPECT_EQ(dmalog.maps, 1);
  EXPECT_EQ(t[0].tx_sg.sgl, nullptr);
  __free_pages(pg, 2);
  parent.dma_ops = nullptr;
  ctlr->can_dma = nullptr;
}

TEST_F(SpiTest, MappingOneBufferByItsKindOfAddress) {
  dmalog = {};
  parent.dma_ops = &log_dma_ops;
  ctlr->max_dma_len = 0;  // no controller limit: the 64 KiB segment limit holds
  sg_table sgt{};
  page *pg = alloc_pages(GFP_KERNEL, 5);
  ASSERT_TRUE(pg);
  ASSERT_EQ(spi_map_buf(ctlr, &parent, &sgt, page_address(pg), 100000, DMA_TO_DEVICE), 0);
  EXPECT_EQ(dmalog.lens, (std::vector<unsigned>{65536, 100000 - 65536}));
  spi_unmap_buf(ctlr, &parent, &sgt, DMA_TO_DEVICE);
  __free_pages(pg, 5);

  // A vmalloc buffer goes page by page, the first piece from its offset.
  dmalog = {};
  u8 *vbuf = static_cast<u8 *>(vmalloc(3 * 4096));
  ASSERT_TRUE(vbuf);
  u8 *start = vbuf;  // the host's areas are known by their start only
  unsigned off = static_cast<unsigned>(offset_in_page(start));
  ASSERT_EQ(spi_map_buf(ctlr, &parent, &sgt, start, 6000, DMA_FROM_DEVICE), 0);
  ASSERT_GE(dmalog.lens.size(), 2u);
  EXPECT_EQ(dmalog.lens.size(), (6000 + off + 4095) / 4096);
  EXPECT_EQ(dmalog.lens[0], std::min(6000u, 4096 - off));
  spi_unmap_buf(ctlr, &parent, &sgt, DMA_FROM_DEVICE);
  vm_page_missing = true;
  EXPECT_EQ(spi_map_buf(ctlr, &parent, &sgt, start, 6000, DMA_FROM_DEVICE), -ENOMEM);
  EXPECT_EQ(sgt.sgl, nullptr);
  vm_page_missing = false;
  vfree(vbuf);

  // Neither mapped RAM nor vmalloc (a host stack buffer here).
  u8 other[32];
  EXPECT_EQ(spi_map_buf(ctlr, &parent, &sgt, other, sizeof(other), DMA_TO_DEVICE), -EINVAL);
  parent.dma_ops = nullptr;
}

}  // namespace

}  // namespace zavik