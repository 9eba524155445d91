// The write-buffer: padding to the I/O unit, its timer and reads through
// it (fs/ubifs/wbuf.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// The member order matters: vol is constructed before m and destroyed after it. The tests start
// with the buffer at LEB 10, offset 0, on a mount whose I/O unit is 2048 bytes.
class UbifsWbuf : public ::testing::Test {
 protected:
  void SetUp() override {
    timer_log = {};
    ASSERT_EQ(ubifs_wbuf_init(&m.c, &wbuf), 0);
    ASSERT_EQ(ubifs_wbuf_seek_nolock(&wbuf, 10, 0), 0);
  }
  void TearDown() override {
    kfree(wbuf.buf);
    kfree(wbuf.inodes);
  }
  // A data node of `len` bytes with a good CRC.
  std::vector<u8> node(int len) {
    std::vector<u8> n(len, 0);
    n[ubifs_off::node_type] = UBIFS_DATA_NODE;
    put_le32(n.data(), ubifs_off::dn_size, 1);
    // The type and size go in first, because the CRC is computed here over the node's bytes and a
    // later change would spoil it.
    ubifs_prepare_node(&m.c, n.data(), len, 0);
    return n;
  }
  blank_volume vol;
  mount m{2048};
  ubifs_wbuf wbuf{};
};

TEST_F(UbifsWbuf, FlushPadsToTheIoUnit) {
  // With 48 bytes used, 2000 remain: a 28-byte padding node fits and its pad length is 2048 - 48 -
  // 28 = 1972. With 2040 used, the 8 bytes left cannot hold that node, so they are filled with
  // padding bytes.
  struct {
    int used;
    bool pad_node;
  } cases[] = {{24 + 24, true}, {2040, false}};
  for (auto &t : cases) {
    fake.lebs[10].clear();
    // The first case leaves the buffer at offset 2048 of LEB 10; detaching it lets the seek bring
    // it back to offset 0.
    wbuf.lnum = -1;
    ASSERT_EQ(ubifs_wbuf_seek_nolock(&wbuf, 10, 0), 0);
    std::vector<u8> n = node(t.used);
    ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, n.data(), t.used), 0);
    EXPECT_TRUE(fake.lebs[10].empty()) << "nothing written before the flush";
    ASSERT_EQ(ubifs_wbuf_sync_nolock(&wbuf), 0);
    const u8 *l = fake.lebs[10].data();
    EXPECT_EQ(memcmp(l, n.data(), t.used), 0);
    if (t.pad_node) {
      EXPECT_EQ(ubifs_node_type(l + t.used), UBIFS_PAD_NODE);
      EXPECT_EQ(get_le32(l + t.used, ubifs_off::pad_len), static_cast<u32>(2048 - t.used - 28));
      for (int i = t.used + 28; i < 2048; i++)
        ASSERT_EQ(l[i], 0) << i;
    } else {
      for (int i = t.used; i < 2048; i++)
        EXPECT_EQ(l[i], UBIFS_PADDING_BYTE) << i;
    }
    // The flush wrote one unit and no more: the next byte is still erased.
    EXPECT_EQ(l[2048], 0xFF);
    EXPECT_EQ(wbuf.offs, 2048);
    EXPECT_EQ(wbuf.used, 0);
    // What the buffer wrote scans back cleanly.
    ubifs_scan_leb *sleb = ubifs_scan(&m.c, 10, 0, m.c.sbuf, 0);
    ASSERT_FALSE(IS_ERR(sleb));
    EXPECT_EQ(sleb->nodes_cnt, 1);
    EXPECT_EQ(sleb->endpt, 2048);
    ubifs_scan_destroy(sleb);
  }
}

TEST_F(UbifsWbuf, FullBufferIsWrittenAtOnceAndTimerArmsOtherwise) {
  std::vector<u8> n = node(1000);
  // 1000 bytes do not fill the 2048-byte unit, so they wait in RAM under a timer of 5 s with 0.5 s
  // of slack.
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, n.data(), 1000), 0);
  EXPECT_EQ(timer_log.starts, 1);
  EXPECT_EQ(timer_log.soft_ns, 5000000000ull);
  EXPECT_EQ(timer_log.slack_ns, 500000000ull);
  std::vector<u8> rest = node(2048 - 1000);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, rest.data(), 1048), 0);
  EXPECT_EQ(timer_log.starts, 1) << "an empty buffer arms no timer";
  EXPECT_EQ(wbuf.used, 0);
  EXPECT_EQ(wbuf.offs, 2048);
  EXPECT_EQ(memcmp(fake.lebs[10].data() + 1000, rest.data(), 1048), 0);
  // A node larger than the buffer: units go out whole, the tail stays in RAM.
  std::vector<u8> big = node(4100);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, big.data(), 4100), 0);
  // Two whole units (4096 of 4100 bytes) go out. The 4 bytes left are rounded up to the 8-byte
  // node alignment, hence 8 used, of which just 4 are the node's.
  EXPECT_EQ(wbuf.offs, 2048 + 4096);
  EXPECT_EQ(wbuf.used, 8);
  EXPECT_EQ(memcmp(fake.lebs[10].data() + 2048, big.data(), 4096), 0);
  EXPECT_EQ(memcmp(wbuf.buf, big.data() + 4096, 4), 0);
}

// A node that starts on flash and ends in the buffer.
TEST_F(UbifsWbuf, ReadThroughBufferJoinsFlashAndRam) {
  std::vector<u8> pre = node(1536);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, pre.data(), 1536), 0);
  std::vector<u8> n = node(1000);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, n.data(), 1000), 0);
  ASSERT_EQ(wbuf.offs, 2048);
  // The second node covers 1536 to 2536: its first 512 bytes reached flash with the full unit and
  // the other 488 are still in the buffer.
  ASSERT_EQ(wbuf.used, 1536 + 1000 - 2048);
  ASSERT_NE(memcmp(fake.lebs[10].data() + 2048, n.data() + 512, 16), 0) << "the tail is only in RAM";
  std::vector<u8> back(1000);
  ASSERT_EQ(ubifs_read_node_wbuf(&wbuf, back.data(), UBIFS_DATA_NODE, 1000, 10, 1536), 0);
  EXPECT_EQ(back, n);
  // The same place read as another node type is refused.
  EXPECT_EQ(ubifs_read_node_wbuf(&wbuf, back.data(), UBIFS_INO_NODE, 1000, 10, 1536), -EINVAL);
}

}  // namespace
}  // namespace zavik::ubifs_host
