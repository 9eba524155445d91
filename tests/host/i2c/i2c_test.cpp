// The I2C core and SMBus layer on the host over the real device model, with a
// fake adapter whose master_xfer records every message and answers reads
// from a script: the quirk checks, the SMBus message table with its packet
// error code, the emulated block reads, arbitration retries, and clients.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/i2c/algo-bit.h>
#include <zavik/i2c/i2c.h>
#include <zavik/jiffies.h>
#include <zavik/moduleparam.h>
#include <zavik/irq.h>
#include <zavik/irqdesc.h>
#include <zavik/radix-tree.h>
#include <zavik/rtmutex.h>

#include "../../../drivers/i2c/i2c-core.h"

namespace zavik {

// ---- Host halves: one task, nothing contends -------------------------------------

irq_desc irq_descs[NR_IRQS];
void __rt_mutex_init(rt_mutex *lock, const char *) { lock->owner = 0; }
// With a single task a second lock would wait forever, so it fails the test instead. The fatal
// assertion returns at once and leaves owner as it was; owner serves here only as a 0 or 1 flag.
void rt_mutex_lock(rt_mutex *lock) {
  ASSERT_EQ(lock->owner, 0u) << "a bus lock taken twice";
  lock->owner = 1;
}
int rt_mutex_trylock(rt_mutex *lock) {
  if (lock->owner)
    return 0;
  lock->owner = 1;
  return 1;
}
void rt_mutex_unlock(rt_mutex *lock) { lock->owner = 0; }
int irq_set_irq_type(unsigned int, unsigned int) { return 0; }
// Requesting a line fails, so the recovery tests below supply their own get_scl and set_scl
// operations rather than GPIO numbers.
int gpio_request_one(unsigned, unsigned long, const char *) { return -EINVAL; }
void gpio_free(unsigned) {}
int gpiod_get_raw_value(const gpio_desc *) { return 0; }
void gpiod_set_raw_value(gpio_desc *, int) {}
gpio_desc *gpio_to_desc(unsigned) { return nullptr; }
// The fake adapters offer no host notify, so there is never a domain.
int i2c_setup_host_notify_irq_domain(i2c_adapter *) { return 0; }
void i2c_host_notify_irq_teardown(i2c_adapter *) {}
int i2c_smbus_host_notify_to_irq(const i2c_client *) { return -ENXIO; }
// Counts the pauses taken between attempts; BitTest clears it before each test and checks it after
// an unanswered address.
int yields;
void yield() { yields++; }
void complete(completion *x) { x->done++; }
// No other task can complete x later, so complete() must already have run. On a zero count the
// assertion returns before the decrement, which keeps done from wrapping.
void wait_for_completion(completion *x) {
  ASSERT_GT(x->done, 0u) << "a wait that would never end";
  x->done--;
}

namespace {

// One message as the adapter saw it. Written bytes are copied because the buffer belongs to the
// caller and may be gone when the test compares them.
struct sent {
  u16 addr, flags;
  std::vector<u8> bytes;  // written bytes, or the length of a read in one entry
};

// SetUp replaces the whole object, so no test sees another's script or record. Within a test,
// replies left over from one transfer are served to the next.
struct fake_bus {
  std::vector<std::vector<sent>> xfers;
  std::deque<u8> replies;  // bytes the device sends, in order
  int result = 0;          // 0: the message count; else returned as is
  int calls = 0;
  u32 func = 0x0fff801f;
} bus;

// Plays the device for each message in turn. A call that is told to fail still counts in calls but
// touches no buffer and adds nothing to xfers, so the two can differ.
int fake_xfer(i2c_adapter *, i2c_msg *msgs, int num) {
  bus.calls++;
  if (bus.result)
    return bus.result;
  std::vector<sent> x;
  for (int i = 0; i < num; i++) {
    i2c_msg *m = &msgs[i];
    sent s{m->addr, m->flags, {}};
    if (m->flags & I2C_M_RD) {
      // The bound is read again on each pass because m->len may grow inside the loop.
      for (int k = 0; k < m->len; k++) {
        // An exhausted script yields 0xee, so a read longer than the test planned shows up as a
        // wrong value instead of popping an empty queue.
        m->buf[k] = bus.replies.empty() ? 0xee : bus.replies.front();
        if (!bus.replies.empty())
          bus.replies.pop_front();
        // The first byte is the count of those that follow: with length 1 and a first reply of 2,
        // the length becomes 3 and the loop reads two more bytes.
        if (k == 0 && (m->flags & I2C_M_RECV_LEN))
          m->len = static_cast<u16>(m->len + m->buf[0]);
      }
      // Taken after the loop, so a counted read records its final length. A zero-length read gives
      // one entry of 0, while an empty write gives no entries at all.
      s.bytes.push_back(static_cast<u8>(m->len));
    } else {
      s.bytes.assign(m->buf, m->buf + m->len);
    }
    x.push_back(s);
  }
  // One entry per call, holding all its messages, so a test can tell a combined transfer from
  // several separate ones.
  bus.xfers.push_back(x);
  return num;
}

u32 fake_func(i2c_adapter *) { return bus.func; }

int native_calls;
// A native SMBus operation that declines everything. With this error the core goes on to build
// plain messages for fake_xfer, and the counter proves it asked here first.
int native_eopnotsupp(i2c_adapter *, u16, unsigned short, char, u8, int, i2c_smbus_data *) {
  native_calls++;
  return -EOPNOTSUPP;
}

const i2c_algorithm fake_algo = {fake_xfer, nullptr, fake_func};
const i2c_algorithm native_algo = {fake_xfer, native_eopnotsupp, fake_func};

class I2cTest : public ::testing::Test {
 protected:
  // BitTest inherits this function, so it runs once for each of the two suites. The flag keeps the
  // second run from registering the bus again; the driver core has to be up before i2c_init.
  static void SetUpTestSuite() {
    static bool inited;
    if (!inited) {
      radix_tree_init();
      driver_init();
      ASSERT_EQ(i2c_init(), 0);
    }
    inited = true;
  }
  // The adapter has no initializer of its own and must be zeroed before registration. A number of
  // -1 asks the core to pick one. The client is never registered; it only carries adapter, address
  // and flags into the SMBus helpers.
  void SetUp() override {
    host::reset_printk();
    bus = fake_bus{};
    memset(&adap, 0, sizeof(adap));
    strcpy(adap.name, "fake");
    adap.algo = &fake_algo;
    adap.nr = -1;
    ASSERT_EQ(i2c_add_numbered_adapter(&adap), 0);
    client.adapter = &adap;
    client.addr = 0x20;
    client.flags = 0;
  }
  // Gives the bus number back, so that each test's adapter can become number 0 again.
  void TearDown() override { i2c_del_adapter(&adap); }

  i2c_adapter adap;
  i2c_client client{};
};

std::string log_text() { return host::printk_messages.text; }

TEST_F(I2cTest, QuirksRefuseBeforeTheBus) {
  u8 b[8] = {};
  // A limit of 0 means no limit: the last row has max_num 0 and still passes two messages. Limits
  // are inclusive, as the same row shows with a write of exactly 4 and a read of exactly 8.
  struct row {
    u64 flags;
    int max_num;
    u16 max_write, max_read, max_1st, max_2nd;
    i2c_msg msgs[3];
    int num;
    const char *reason;  // nullptr: allowed
  } rows[] = {
      {I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST, 0, 0, 0, 0, 0, {{0x20, I2C_M_RD, 1, b}, {0x20, I2C_M_RD, 1, b}}, 2,
       "1st comb msg must be write"},
      {I2C_AQ_COMB | I2C_AQ_COMB_READ_SECOND, 0, 0, 0, 0, 0, {{0x20, 0, 1, b}, {0x20, 0, 1, b}}, 2,
       "2nd comb msg must be read"},
      {I2C_AQ_COMB | I2C_AQ_COMB_SAME_ADDR, 0, 0, 0, 0, 0, {{0x20, 0, 1, b}, {0x21, I2C_M_RD, 1, b}}, 2,
       "comb msg only to same addr"},
      {I2C_AQ_COMB, 0, 0, 0, 2, 0, {{0x20, 0, 3, b}, {0x20, I2C_M_RD, 1, b}}, 2, "msg too long"},
      // A combined pair is checked against its own limits only.
      {I2C_AQ_COMB, 0, 1, 1, 4, 4, {{0x20, 0, 3, b}, {0x20, I2C_M_RD, 3, b}}, 2, nullptr},
      {I2C_AQ_COMB, 0, 0, 0, 0, 0, {{0x20, 0, 1, b}, {0x20, 0, 1, b}, {0x20, 0, 1, b}}, 3, "too many messages"},
      {0, 2, 0, 0, 0, 0, {{0x20, 0, 1, b}, {0x20, 0, 1, b}, {0x20, 0, 1, b}}, 3, "too many messages"},
      {0, 0, 0, 4, 0, 0, {{0x20, I2C_M_RD, 5, b}}, 1, "msg too long"},
      {0, 0, 4, 0, 0, 0, {{0x20, 0, 5, b}}, 1, "msg too long"},
      {0, 0, 4, 8, 0, 0, {{0x20, 0, 4, b}, {0x20, I2C_M_RD, 8, b}}, 2, nullptr},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.reason ? r.reason : "allowed");
    // The adapter keeps a pointer to this loop-local object, so every pass installs a new one and
    // the pointer is cleared after the loop, before TearDown uses the adapter.
    const i2c_adapter_quirks q = {r.flags, r.max_num, r.max_write, r.max_read, r.max_1st, r.max_2nd};
    adap.quirks = &q;
    host::reset_printk();
    bus.calls = 0;
    int ret = i2c_transfer(&adap, r.msgs, r.num);
    if (r.reason) {
      EXPECT_EQ(ret, -EOPNOTSUPP);
      // The refusal must come from the core: the adapter's transfer function was not entered even
      // once.
      EXPECT_EQ(bus.calls, 0);
      EXPECT_NE(log_text().find(std::string("adapter quirk: ") + r.reason), std::string::npos) << log_text();
    } else {
      EXPECT_EQ(ret, r.num);
      EXPECT_EQ(bus.calls, 1);
    }
  }
  adap.quirks = nullptr;
}

// Only -EAGAIN, the code for lost arbitration, is worth repeating. The first attempt plus three
// retries makes four calls, and the last error reaches the caller.
TEST_F(I2cTest, ArbitrationLossIsRetried) {
  bus.result = -EAGAIN;
  adap.retries = 3;
  u8 b = 0;
  i2c_msg m = {0x20, 0, 1, &b};
  EXPECT_EQ(i2c_transfer(&adap, &m, 1), -EAGAIN);
  EXPECT_EQ(bus.calls, 4);
  // Any other error would only repeat itself, so -EIO comes back after a single call although the
  // retries are still set.
  bus.result = -EIO;
  bus.calls = 0;
  EXPECT_EQ(i2c_transfer(&adap, &m, 1), -EIO);
  EXPECT_EQ(bus.calls, 1);
}

TEST_F(I2cTest, PecCoversAddressCommandAndData) {
  // A byte-data read at 0x20, command 0x05: the code covers 0x40, 0x05, 0x41 and the data byte.
  const u8 covered[] = {0x40, 0x05, 0x41, 0x9a};
  // The address takes part as it appears on the wire, shifted left with the direction in bit 0:
  // 0x20 gives 0x40 for the write and 0x41 for the read.
  const u8 pec = i2c_smbus_pec(0, covered, sizeof(covered));
  // The CRC-8 (x^8 + x^2 + x + 1) of those bytes, computed bit by bit here.
  u8 crc = 0;
  for (u8 byte : covered) {
    crc ^= byte;
    // When the top bit is shifted out, the low part of the polynomial is folded in. The first
    // byte, 0x40, runs through 0x80, 0x07, 0x0e, 0x1c, 0x38, 0x70 and 0xe0 and ends as 0xc7.
    for (int i = 0; i < 8; i++)
      crc = static_cast<u8>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  EXPECT_EQ(pec, crc);
  const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(i2c_smbus_pec(0, check, sizeof(check)), 0xf4);  // the standard check value of this CRC

  client.flags = I2C_CLIENT_PEC;
  // The device appends the code after its data byte; the helper must check it, strip it and return
  // only 0x9a.
  bus.replies = {0x9a, pec};
  EXPECT_EQ(i2c_smbus_read_byte_data(&client, 0x05), 0x9a);
  ASSERT_EQ(bus.xfers.size(), 1u);
  EXPECT_EQ(bus.xfers[0][1].bytes[0], 2);  // one byte more for the code

  i2c_smbus_data data;
  data.byte = 0x11;
  // A single flipped bit in the code has to be noticed. The lower-level call is used here because
  // it shows the caller's data buffer, preset to 0x11, next to the error.
  bus.replies = {0x9a, static_cast<u8>(pec ^ 1)};
  EXPECT_EQ(i2c_smbus_xfer(&adap, 0x20, I2C_CLIENT_PEC, I2C_SMBUS_READ, 0x05, I2C_SMBUS_BYTE_DATA, &data),
            -EBADMSG);
  EXPECT_EQ(data.byte, 0x11);  // nothing copied

  // A write carries the code of its own bytes as its last byte.
  ASSERT_EQ(i2c_smbus_write_byte_data(&client, 0x05, 0x9a), 0);
  const u8 wr[] = {0x40, 0x05, 0x9a};
  // The code covers the address byte 0x40, yet that byte is missing from the recorded message,
  // since the adapter gets the address in its own field.
  EXPECT_EQ(bus.xfers.back()[0].bytes, (std::vector<u8>{0x05, 0x9a, i2c_smbus_pec(0, wr, 3)}));
}

// Each row runs one protocol with command 0x07 and compares address, flags and bytes of every
// message. A read's expected byte is its length, not its data.
TEST_F(I2cTest, SmbusMessageTable) {
  struct row {
    const char *name;
    char rw;
    int protocol;
    std::vector<sent> expect;
  };
  i2c_smbus_data data;
  const u16 R = I2C_M_RD;
  const row rows[] = {
      {"quick write", I2C_SMBUS_WRITE, I2C_SMBUS_QUICK, {{0x20, 0, {}}}},
      {"quick read", I2C_SMBUS_READ, I2C_SMBUS_QUICK, {{0x20, R, {0}}}},
      {"byte read", I2C_SMBUS_READ, I2C_SMBUS_BYTE, {{0x20, R, {1}}}},
      {"byte write", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE, {{0x20, 0, {0x07}}}},
      {"byte data read", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, {{0x20, 0, {0x07}}, {0x20, R, {1}}}},
      {"byte data write", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, {{0x20, 0, {0x07, 0x34}}}},
      {"word read", I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, {{0x20, 0, {0x07}}, {0x20, R, {2}}}},
      {"word write", I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, {{0x20, 0, {0x07, 0x34, 0x12}}}},
      {"process call", I2C_SMBUS_WRITE, I2C_SMBUS_PROC_CALL, {{0x20, 0, {0x07, 0x34, 0x12}}, {0x20, R, {2}}}},
      {"block read", I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA,
       {{0x20, 0, {0x07}}, {0x20, R | I2C_M_RECV_LEN, {3}}}},
      {"block write", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, {{0x20, 0, {0x07, 2, 0xaa, 0xbb}}}},
      {"block process call", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL,
       {{0x20, 0, {0x07, 2, 0xaa, 0xbb}}, {0x20, R | I2C_M_RECV_LEN, {3}}}},
      {"i2c block read", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, {{0x20, 0, {0x07}}, {0x20, R, {2}}}},
      {"i2c block write", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, {{0x20, 0, {0x07, 0xaa, 0xbb}}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bus.xfers.clear();
    // Refilled for each row, because rows consume different amounts. A counted block read takes 2
    // as its count and so ends with length 3.
    bus.replies = {2, 0xaa, 0xbb};  // a block's count first
    // All members share one union. On a little-endian host the byte member then reads 0x34, which
    // is what the byte data write expects, and the word write sends 0x34 before 0x12.
    data.word = 0x1234;
    // The block overlays the word just stored, so it is filled in only for the protocols that use
    // it. The I2C block read also needs block[0], as the length it asks for.
    if (r.protocol == I2C_SMBUS_BLOCK_DATA || r.protocol == I2C_SMBUS_BLOCK_PROC_CALL ||
        r.protocol == I2C_SMBUS_I2C_BLOCK_DATA) {
      data.block[0] = 2;
      data.block[1] = 0xaa;
      data.block[2] = 0xbb;
    }
    ASSERT_EQ(i2c_smbus_xfer(&adap, 0x20, 0, r.rw, 0x07, r.protocol, &data), 0);
    // The whole transaction must arrive in one call. If it were split, another transfer could slip
    // in between the command and the read.
    ASSERT_EQ(bus.xfers.size(), 1u);
    const auto &got = bus.xfers[0];
    // Fatal on purpose: the loop below indexes both vectors with the same counter.
    ASSERT_EQ(got.size(), r.expect.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].addr, r.expect[i].addr);
      EXPECT_EQ(got[i].flags, r.expect[i].flags) << "message " << i;
      EXPECT_EQ(got[i].bytes, r.expect[i].bytes) << "message " << i;
    }
  }
  // Results: a word low byte first, a block with its count.
  bus.replies = {0x34, 0x12};
  EXPECT_EQ(i2c_smbus_read_word_data(&client, 1), 0x1234);
  bus.replies = {3, 1, 2, 3};
  u8 values[32];
  // The count is the return value and is not stored, so the third data byte lands in values[2].
  EXPECT_EQ(i2c_smbus_read_block_data(&client, 1, values), 3);
  EXPECT_EQ(values[2], 3);
}

TEST_F(I2cTest, RefusedTransactionsSendNothing) {
  i2c_smbus_data data;
  // One more than the 32 bytes an SMBus block may hold. The value stays in place and is the
  // requested length of the block read below as well.
  data.block[0] = 33;
  EXPECT_EQ(i2c_smbus_xfer(&adap, 0x20, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BLOCK_DATA, &data), -EINVAL);
  EXPECT_NE(log_text().find("Invalid block write size 33"), std::string::npos);
  EXPECT_EQ(i2c_smbus_xfer(&adap, 0x20, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data), -EINVAL);
  EXPECT_NE(log_text().find("Invalid block read size 33"), std::string::npos);
  // This protocol has no message form, so it is refused by number and not by its size.
  EXPECT_EQ(i2c_smbus_xfer(&adap, 0x20, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_BROKEN, &data), -EOPNOTSUPP);
  EXPECT_NE(log_text().find("Unsupported transaction 6"), std::string::npos);
  EXPECT_EQ(bus.calls, 0);
}

TEST_F(I2cTest, NativeRefusalFallsBackToMessages) {
  // The algorithm is exchanged while the adapter is unregistered. The number goes back to -1
  // because registration had stored the assigned one, and TearDown later removes the adapter
  // registered here.
  i2c_del_adapter(&adap);
  adap.algo = &native_algo;
  adap.nr = -1;
  ASSERT_EQ(i2c_add_adapter(&adap), 0);
  native_calls = 0;
  // A quick command carries no data, so the data pointer may be null; its one message is an empty
  // write.
  EXPECT_EQ(i2c_smbus_xfer(&adap, 0x20, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
  EXPECT_EQ(native_calls, 1);
  ASSERT_EQ(bus.xfers.size(), 1u);
  EXPECT_EQ(bus.xfers[0][0].bytes.size(), 0u);
}

TEST_F(I2cTest, BlockReadEmulatedWithWordsAndBytes) {
  // Without the block read capability the helper has to build the block from smaller reads, words
  // first.
  bus.func = I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA;
  bus.replies = {1, 2, 3, 4, 5};
  u8 values[8] = {};
  // Five bytes become words at 0x10 and 0x12 and a single byte at 0x14. The command advances by
  // the bytes already read, and the odd last byte must not be fetched as a word.
  EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(&client, 0x10, 5, values), 5);
  ASSERT_EQ(bus.xfers.size(), 3u);
  const u8 commands[] = {0x10, 0x12, 0x14};
  const u8 lengths[] = {2, 2, 1};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(bus.xfers[i][0].bytes, std::vector<u8>{commands[i]});
    EXPECT_EQ(bus.xfers[i][1].bytes[0], lengths[i]);
  }
  EXPECT_EQ(std::vector<u8>(values, values + 5), (std::vector<u8>{1, 2, 3, 4, 5}));
  // With neither block nor byte reads on offer there is nothing to emulate with.
  bus.func = I2C_FUNC_I2C;
  EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(&client, 0x10, 5, values), -EOPNOTSUPP);
}

TEST_F(I2cTest, AdapterNumbersAndClients) {
  i2c_adapter a3{};
  strcpy(a3.name, "three");
  a3.algo = &fake_algo;
  // A number that is not -1 is a demand for exactly that number, and it also names the device.
  a3.nr = 3;
  ASSERT_EQ(i2c_add_numbered_adapter(&a3), 0);
  EXPECT_STREQ(dev_name(&a3.dev), "i2c-3");
  EXPECT_EQ(adap.nr, 0);

  i2c_board_info info{};
  strcpy(info.type, "chip");
  // The highest ten-bit address. Its device name has 0xa000 added, 0x3ff becoming a3ff, so it
  // cannot collide with a seven-bit client of the same value.
  info.addr = 0x3ff;
  info.flags = I2C_CLIENT_TEN;
  i2c_client *ten = i2c_new_device(&a3, &info);
  ASSERT_TRUE(ten);
  EXPECT_STREQ(dev_name(&ten->dev), "3-a3ff");
  // Without the ten-bit flag, addresses end at 0x7f, so 0x80 is the first one too high.
  info.flags = 0;
  info.addr = 0x80;
  EXPECT_FALSE(i2c_new_device(&a3, &info));
  EXPECT_NE(log_text().find("Invalid 7-bit I2C address 0x80"), std::string::npos);
  // The same address as the live client above: the second registration fails with -16, which is
  // -EBUSY.
  info.addr = 0x3ff;
  info.flags = I2C_CLIENT_TEN;
  EXPECT_FALSE(i2c_new_device(&a3, &info));
  EXPECT_NE(log_text().find("Failed to register i2c client chip at 0x3ff (-16)"), std::string::npos);
  // A second address of a chip: a "dummy" client bound to the dummy driver.
  i2c_client *extra = i2c_new_dummy(&a3, 0x51);
  ASSERT_TRUE(extra);
  EXPECT_STREQ(extra->name, "dummy");
  ASSERT_TRUE(extra->dev.driver);
  EXPECT_STREQ(extra->dev.driver->name, "dummy");
  // This must come before a3 leaves scope, since the bus would otherwise keep a pointer into this
  // stack frame. The ten and extra pointers are not to be used afterwards.
  i2c_del_adapter(&a3);  // takes its clients along
}

// Detection: the driver's addresses probed on an adapter of a matching class.
int detect_calls;
// Accepts a single address. The type written to info names the new client, and it has to match an
// entry of sensor_id for the driver to bind.
int detect_chip(i2c_client *client, i2c_board_info *info) {
  detect_calls++;
  if (client->addr != 0x2c)
    return -ENODEV;
  strcpy(info->type, "sensor");
  return 0;
}
const unsigned short detect_addrs[] = {0x2b, 0x2c, I2C_CLIENT_END};
// The bad address comes first, so the good one after it shows whether detection really stopped.
const unsigned short bad_addrs[] = {0x07, 0x2c, I2C_CLIENT_END};
const i2c_device_id sensor_id[] = {{"sensor", 0}, {"", 0}};
// Succeeds only when the core passes the matching table entry, so a bound device proves that the
// lookup by name worked.
int sensor_probe(i2c_client *, const i2c_device_id *id) { return id ? 0 : -EINVAL; }

TEST_F(I2cTest, DetectionCreatesAndRemovesClients) {
  i2c_adapter hw{};
  strcpy(hw.name, "hwmon");
  hw.algo = &fake_algo;
  hw.nr = -1;
  // One class bit shared with the driver is enough; the additional SPD bit must not prevent
  // detection.
  hw.class_ = I2C_CLASS_HWMON | I2C_CLASS_SPD;
  ASSERT_EQ(i2c_add_adapter(&hw), 0);
  i2c_driver drv{};
  drv.class_ = I2C_CLASS_HWMON;
  drv.driver.name = "sensor";
  drv.id_table = sensor_id;
  drv.probe = sensor_probe;
  drv.detect = detect_chip;
  drv.address_list = detect_addrs;
  detect_calls = 0;
  ASSERT_EQ(i2c_add_driver(&drv), 0);
  // The fixture's adapter has class 0: only the hwmon one is probed.
  EXPECT_EQ(detect_calls, 2);
  char name[16];
  snprintf(name, sizeof(name), "%d-002c", hw.nr);
  // The lookup returns a counted reference, dropped by put_device below. Keeping it would hold the
  // client's device alive after the driver has gone.
  device *dev = bus_find_device_by_name(&i2c_bus_type, nullptr, name);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->driver);
  put_device(dev);
  EXPECT_FALSE(list_empty(&drv.clients));
  // Clients made by detection belong to the driver and disappear with it, which the second lookup
  // confirms.
  i2c_del_driver(&drv);
  EXPECT_FALSE(bus_find_device_by_name(&i2c_bus_type, nullptr, name));

  // An address outside 0x08-0x77 stops detection with a warning.
  drv.address_list = bad_addrs;
  detect_calls = 0;
  // Registering still succeeds: a bad address ends the probing but does not make the driver
  // unusable.
  ASSERT_EQ(i2c_add_driver(&drv), 0);
  EXPECT_EQ(detect_calls, 0);
  EXPECT_NE(log_text().find("Invalid probe address 0x07"), std::string::npos);
  i2c_del_driver(&drv);
  i2c_del_adapter(&hw);
}

TEST_F(I2cTest, TimingDefaults) {
  i2c_timings t;
  i2c_parse_fw_timings(&adap.dev, &t, true);
  EXPECT_EQ(t.bus_freq_hz, 100000u);
  EXPECT_EQ(t.scl_rise_ns, 1000u);
  EXPECT_EQ(t.scl_fall_ns, 300u);
  EXPECT_EQ(t.scl_int_delay_ns, 0u);
  EXPECT_EQ(t.sda_fall_ns, 300u);
  // The structure still holds the defaults from the first call, so a frequency of 0 shows that the
  // field is written even when defaults are not wanted.
  i2c_parse_fw_timings(&adap.dev, &t, false);
  EXPECT_EQ(t.bus_freq_hz, 0u);
}

// Generic recovery with the driver's own clock operations: nine pulses while
// SDA stays low, and a stop at the first check when SCL is held low.
int scl_level, scl_sets, sda_level;
bool scl_held_low;
int rec_get_scl(i2c_adapter *) { return scl_held_low ? 0 : scl_level; }
// Counts every call, whatever the level, so the tests can compare the number of half periods
// driven.
void rec_set_scl(i2c_adapter *, int v) {
  scl_level = v;
  scl_sets++;
}
int rec_get_sda(i2c_adapter *) { return sda_level; }

TEST_F(I2cTest, GenericRecovery) {
  EXPECT_EQ(i2c_recover_bus(&adap), -EOPNOTSUPP);
  i2c_bus_recovery_info bri{};
  bri.recover_bus = i2c_generic_scl_recovery;
  bri.get_scl = rec_get_scl;
  bri.set_scl = rec_set_scl;
  bri.get_sda = rec_get_sda;
  adap.bus_recovery_info = &bri;
  scl_sets = 0;
  // SDA never comes free here, so all nine pulses are used up, and the result is still 0.
  sda_level = 0;
  scl_held_low = false;
  EXPECT_EQ(i2c_recover_bus(&adap), 0);
  EXPECT_EQ(scl_sets, 1 + 18);  // released, then 18 half periods
  scl_sets = 0;
  sda_level = 1;
  EXPECT_EQ(i2c_recover_bus(&adap), 0);
  EXPECT_EQ(scl_sets, 1);  // SDA is already free
  scl_sets = 0;
  sda_level = 0;
  // The clock reads low even after it was released, so recovery gives up after that one set call,
  // before any pulse.
  scl_held_low = true;
  EXPECT_EQ(i2c_recover_bus(&adap), -EBUSY);
  EXPECT_EQ(scl_sets, 1);
  EXPECT_NE(log_text().find("SCL is stuck low, exit recovery"), std::string::npos);
  // The information lives on this stack frame, and TearDown still works with the adapter.
  adap.bus_recovery_info = nullptr;

  // Registration drops recovery information it cannot use.
  i2c_adapter r{};
  strcpy(r.name, "norecovery");
  r.algo = &fake_algo;
  r.nr = -1;
  i2c_bus_recovery_info bad{};
  // The generic routine needs clock operations, and none are given. Registration succeeds all the
  // same, only with the pointer cleared.
  bad.recover_bus = i2c_generic_scl_recovery;
  r.bus_recovery_info = &bad;
  ASSERT_EQ(i2c_add_adapter(&r), 0);
  EXPECT_EQ(r.bus_recovery_info, nullptr);
  EXPECT_NE(log_text().find("Not using recovery: no {get|set}_scl() found"), std::string::npos);
  i2c_del_adapter(&r);
}

// ---- The bit-banging algorithm against a line-level device ----------------------

// A device on two lines: it acknowledges the bytes addressed to it (or never,
// or only at a given address byte), sends `replies` when read, and a
// transcript records the conditions and bits seen on the wire: S start, P
// stop, then per byte its value and "+" (acknowledged) or "-".
struct line_device {
  bool master_sda = true, master_scl = true, dev_sda = true;
  u8 addr = 0x20;
  bool never_ack = false;
  bool stretch = false;  // after the first byte the device holds the clock low for good
  int bytes_done = 0;
  std::deque<u8> replies;
  std::string transcript;
  // Decoder state.
  int bit = 0;
  u8 shift = 0;
  bool reading = false, first = false, addressed = false, pending_load = false, master_acked = false;

  // Both sides can only pull the line low; it is high when neither does.
  bool sda() const { return master_sda && dev_sda; }
  void byte_end() {
    char b[8];
    snprintf(b, sizeof(b), "%02x", shift);
    transcript += b;
  }
  // Data changing while the clock is high is a condition, not a bit: falling is a start, rising a
  // stop. The resulting line is compared, not the master's request, because the device may be
  // holding it low.
  void set_sda(bool v) {
    const bool before = sda();
    master_sda = v;
    if (master_scl && before != sda()) {
      transcript += sda() ? "P " : "S ";
      // Raising the clock ahead of a stop or a repeated start has already been counted as a bit,
      // so the condition discards that partial byte.
      bit = 0;
      shift = 0;
      first = true;
      reading = false;
      addressed = false;
      dev_sda = true;
    }
  }
  void set_scl(bool v) {
    // Setting the same level again is no edge and must not count as a clock.
    if (v == master_scl)
      return;
    master_scl = v;
    if (v) {  // rising: sample
      // Most significant bit first. While the device is sending, shift holds the outgoing byte and
      // must stay intact.
      if (bit < 8 && !reading)
        shift = static_cast<u8>((shift << 1) | sda());
      // The ninth clock samples the acknowledge, whoever gives it; low means acknowledged.
      if (bit == 8) {
        transcript += sda() ? "- " : "+ ";
        master_acked = !sda();
      }
      bit++;
      return;
    }
    // falling: act
    if (bit == 8) {
      if (reading) {
        dev_sda = true;  // the master acknowledges
      } else {
        byte_end();
        // The first byte must match the address, 0x40 >> 1 being 0x20, or carry the ten-bit
        // prefix, as 0xf4 does. Later bytes are accepted without a check.
        bool ack = !never_ack && (!first || (shift >> 1) == addr || (shift & 0xf8) == 0xf0);
        if (first) {
          addressed = ack;
          // An acknowledged address with the read bit set makes the device the sender. The first
          // byte is loaded only after the acknowledge clock, hence the separate pending flag.
          reading = pending_load = ack && (shift & 1) && (shift & 0xf8) != 0xf0;
        }
        first = false;
        dev_sda = !ack;
      }
    } else if (bit == 9) {
      bytes_done++;
      bit = 0;
      shift = 0;
      dev_sda = true;
      // Loads the first byte after the address, and then another one for as long as the master
      // acknowledges.
      if (pending_load || (reading && master_acked))
        load();
      else
        reading = false;  // a not-acknowledge ends the read
      pending_load = false;
    } else if (reading && bit < 8) {
      // The next bit is put out while the clock is low: after one clock, bit is 1 and bit 6 of the
      // byte follows.
      dev_sda = (shift >> (7 - bit)) & 1;
    }
  }
  void load() {
    // An empty script reads as 0xff, the same as a released line.
    shift = replies.empty() ? 0xff : replies.front();
    if (!replies.empty())
      replies.pop_front();
    byte_end();
    transcript += "r ";
    // The clock is low at this point, so the top bit can go on the line before the first clock
    // rises.
    dev_sda = shift & 0x80;
  }
} dev;

void dev_setsda(void *, int v) { dev.set_sda(v); }
void dev_setscl(void *, int v) { dev.set_scl(v); }
int dev_getsda(void *) { return dev.sda(); }
// Each poll of the held clock moves jiffies on, since no timer runs here and the master's timeout
// would never expire. The first byte passes because bytes_done is still 0.
int dev_getscl(void *) {
  if (dev.stretch && dev.bytes_done > 0) {
    jiffies = jiffies + 1;
    return 0;
  }
  return dev.master_scl;
}

class BitTest : public I2cTest {
 protected:
  // Does not call the fixture's own SetUp, so only the bit-banged adapter is registered, and
  // TearDown matches that. The device is reset first so that both lines idle high when the adapter
  // is added.
  void SetUp() override {
    host::reset_printk();
    dev = line_device{};
    yields = 0;
    memset(&badap, 0, sizeof(badap));
    bit = {nullptr, dev_setsda, dev_setscl, dev_getsda, dev_getscl, nullptr, nullptr, 5, 10};
    strcpy(badap.name, "bitbang");
    badap.algo_data = &bit;
    badap.nr = -1;
    ASSERT_EQ(i2c_bit_add_bus(&badap), 0);
  }
  void TearDown() override { i2c_del_adapter(&badap); }
  i2c_adapter badap;
  i2c_algo_bit_data bit;
};

TEST_F(BitTest, AbsentDeviceGetsFourAddressAttempts) {
  dev.never_ack = true;
  u8 b[2] = {1, 2};
  i2c_msg m = {0x20, 0, 2, b};
  EXPECT_EQ(i2c_transfer(&badap, &m, 1), -ENXIO);
  // 0x20 with the write bit is 0x40 on the wire. Each attempt ends with a stop, and the master
  // yields between attempts, three times for four.
  EXPECT_EQ(dev.transcript, "S 40- P S 40- P S 40- P S 40- P ");
  EXPECT_EQ(yields, 3);
  // Ignoring the not-acknowledge: one attempt, the data goes out anyway.
  dev.transcript.clear();
  m.flags = I2C_M_IGNORE_NAK;
  EXPECT_EQ(i2c_transfer(&badap, &m, 1), 1);
  EXPECT_EQ(dev.transcript, "S 40- 01- 02- P ");
}

TEST_F(BitTest, ConditionsBetweenMessages) {
  u8 cmd = 0x05, data[2] = {};
  i2c_msg msgs[2] = {{0x20, 0, 1, &cmd}, {0x20, I2C_M_RD, 2, data}};
  dev.replies = {0x7e, 0x41};
  EXPECT_EQ(i2c_transfer(&badap, msgs, 2), 2);
  // No P between the messages: the second begins with a repeated start. The master refuses the
  // last byte it wants, which tells the device to stop sending.
  EXPECT_EQ(dev.transcript, "S 40+ 05+ S 41+ 7er + 41r - P ");
  EXPECT_EQ(data[0], 0x7e);
  EXPECT_EQ(data[1], 0x41);
  dev.transcript.clear();
  // The flag asks for a stop after the first message, and a new start then opens the second.
  msgs[0].flags = I2C_M_STOP;
  dev.replies = {0x7e, 0x41};
  EXPECT_EQ(i2c_transfer(&badap, msgs, 2), 2);
  EXPECT_EQ(dev.transcript, "S 40+ 05+ P S 41+ 7er + 41r - P ");
  // A ten-bit write: 0xf0 with address bits 9 and 8, then the low byte.
  dev.transcript.clear();
  i2c_msg ten = {0x2a5, I2C_M_TEN, 1, &cmd};
  EXPECT_EQ(i2c_transfer(&badap, &ten, 1), 1);
  // 0x2a5 has bits 9 and 8 equal to binary 10, so the first byte is 0xf0 | 0x04 = 0xf4 and the
  // second is 0xa5.
  EXPECT_EQ(dev.transcript, "S f4+ a5+ 05+ P ");
}

TEST_F(BitTest, BlockReadCountOutOfRange) {
  i2c_client c{};
  c.adapter = &badap;
  c.addr = 0x20;
  u8 values[32];
  // One above the block maximum, seen as 21 in hex in the transcript. The master refuses the byte
  // and stops instead of reading on past the caller's buffer.
  dev.replies = {33};
  EXPECT_EQ(i2c_smbus_read_block_data(&c, 0x01, values), -EPROTO);
  EXPECT_NE(log_text().find("readbytes: invalid block length (33)"), std::string::npos);
  EXPECT_EQ(dev.transcript, "S 40+ 01+ S 41+ 21r - P ");
  dev.transcript.clear();
  // A good block straight after the failure shows that the bus was left idle.
  dev.replies = {2, 0xaa, 0xbb};
  EXPECT_EQ(i2c_smbus_read_block_data(&c, 0x01, values), 2);
  EXPECT_EQ(values[1], 0xbb);
}

TEST_F(BitTest, StretchingPastTheTimeout) {
  dev.stretch = true;
  u8 b = 0;
  i2c_msg m = {0x20, 0, 1, &b};
  // The address byte gets through; the clock sticks in the data byte, so the error is reported by
  // the sending step.
  EXPECT_EQ(i2c_transfer(&badap, &m, 1), -ETIMEDOUT);
  EXPECT_NE(log_text().find("sendbytes: error -145"), std::string::npos);
}

TEST_F(BitTest, LineTestRefusesABusyBus) {
  i2c_adapter stuck{};
  // A copy, so that the changed operations do not reach the fixture's registered adapter.
  i2c_algo_bit_data sb = bit;
  sb.getsda = [](void *) { return 0; };
  strcpy(stuck.name, "stuck");
  stuck.algo_data = &sb;
  stuck.nr = -1;
  // With 2 a failed line test refuses the adapter; it is set back to 0 at once because the setting
  // is global. The stuck adapter was never registered and needs no removal.
  i2c_algo_bit_test = 2;
  EXPECT_EQ(i2c_bit_add_bus(&stuck), -ENODEV);
  i2c_algo_bit_test = 0;
  EXPECT_NE(log_text().find("stuck: bus seems to be busy (scl=1, sda=0)"), std::string::npos);
  // Without a clock reader: the no-stretching quirk and the two warnings.
  i2c_adapter blind{};
  i2c_algo_bit_data bb = bit;
  bb.getscl = nullptr;
  strcpy(blind.name, "blind");
  blind.algo_data = &bb;
  blind.nr = -1;
  ASSERT_EQ(i2c_bit_add_bus(&blind), 0);
  // The algorithm sets this quirk itself: a master unable to read the clock cannot notice a device
  // holding it low.
  EXPECT_EQ(blind.quirks->flags, I2C_AQ_NO_CLK_STRETCH);
  EXPECT_NE(log_text().find("Not I2C compliant: can't read SCL"), std::string::npos);
  EXPECT_NE(log_text().find("Bus may be unreliable"), std::string::npos);
  i2c_del_adapter(&blind);
}

}  // namespace

}  // namespace zavik
