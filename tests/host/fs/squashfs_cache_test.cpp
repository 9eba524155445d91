// SquashFS block reading and its caches over a fake device of 1024-byte
// blocks: metadata length words at and across device-block ends, a read
// shared by two readers, failed blocks kept with their error, a full cache
// making a reader wait, and reads past the image's end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <zavik/buffer_head.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "../../../fs/squashfs/squashfs.h"

namespace zavik {

namespace {

constexpr int DEV_BLOCK = 1024;

// The device: the image's bytes, its blocks' buffers (kept, as the buffer
// cache keeps them), reads counted per block, and blocks that fail.
struct fake_device {
  std::vector<u8> data;
  std::map<u64, buffer_head *> buffers;
  std::map<u64, int> reads;
  std::map<u64, bool> bad;
  void (*on_wait)() = nullptr;  // runs once, as the first wait for a read begins

  buffer_head *get(u64 block) {
    buffer_head *&bh = buffers[block];
    if (!bh) {
      bh = new buffer_head{};
      bh->b_blocknr = block;
      bh->b_size = DEV_BLOCK;
      bh->b_data = new char[DEV_BLOCK];
    }
    get_bh(bh);
    return bh;
  }
  void complete(buffer_head *bh) {
    reads[bh->b_blocknr]++;
    const u64 off = bh->b_blocknr * DEV_BLOCK;
    memset(bh->b_data, 0, DEV_BLOCK);
    if (off < data.size())
      memcpy(bh->b_data, data.data() + off, std::min<size_t>(DEV_BLOCK, data.size() - off));
    if (!bad[bh->b_blocknr])
      set_buffer_uptodate(bh);
    clear_buffer_locked(bh);
  }
  ~fake_device() {
    for (auto &[block, bh] : buffers) {
      delete[] bh->b_data;
      delete bh;
    }
  }
};

fake_device *dev;

}  // namespace

buffer_head *__getblk_gfp(block_device *, u64 block, unsigned, gfp_t) { return dev->get(block); }

buffer_head *__bread_gfp(block_device *, u64 block, unsigned, gfp_t) {
  buffer_head *bh = dev->get(block);
  if (!buffer_uptodate(bh))
    dev->complete(bh);
  if (buffer_uptodate(bh))
    return bh;
  put_bh(bh);
  return nullptr;
}

// Reads start here and end when someone waits for them.
void ll_rw_block(u32, u32, int nr, buffer_head *bhs[]) {
  for (int i = 0; i < nr; i++)
    if (!buffer_uptodate(bhs[i]))
      set_buffer_locked(bhs[i]);
}

void __wait_on_buffer(buffer_head *bh) {
  if (void (*hook)() = dev->on_wait) {
    dev->on_wait = nullptr;
    hook();
  }
  if (buffer_locked(bh))
    dev->complete(bh);
}

void __brelse(buffer_head *bh) { put_bh(bh); }

namespace {

// An uncompressed metadata block of n pattern bytes (seed s) at pos.
void put_meta(std::vector<u8> &img, size_t pos, int n, u8 s) {
  if (img.size() < pos + 2 + static_cast<size_t>(n))
    img.resize(pos + 2 + static_cast<size_t>(n));
  const u16 word = static_cast<u16>(0x8000 | n);
  img[pos] = static_cast<u8>(word);
  img[pos + 1] = static_cast<u8>(word >> 8);
  for (int i = 0; i < n; i++)
    img[pos + 2 + static_cast<size_t>(i)] = static_cast<u8>(s + i * 7);
}

class SquashfsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = &device;
    memset(sb_mem, 0, sizeof(sb_mem));
    sb = reinterpret_cast<super_block *>(sb_mem);
    sb->s_blocksize = DEV_BLOCK;
    msblk = static_cast<squashfs_sb_info *>(kzalloc(sizeof(*msblk), GFP_KERNEL));
    msblk->devblksize = DEV_BLOCK;
    msblk->devblksize_log2 = 10;
    sb->s_fs_info = msblk;
    cache = squashfs_cache_init("metadata", 8, SQUASHFS_METADATA_SIZE);
    ASSERT_NE(cache, nullptr);
    msblk->block_cache = cache;
    host::reset_printk();
  }
  void TearDown() override {
    squashfs_cache_delete(cache);
    kfree(msblk);
    host::schedule_hook = nullptr;
    dev = nullptr;
  }
  void image(std::vector<u8> img) {
    img.resize((img.size() + DEV_BLOCK - 1) / DEV_BLOCK * DEV_BLOCK);
    msblk->bytes_used = static_cast<long long>(img.size());
    device.data = std::move(img);
  }
  static bool pattern_at(squashfs_cache_entry *e, int n, u8 s) {
    std::vector<u8> got(static_cast<size_t>(n));
    if (squashfs_copy_data(got.data(), e, 0, n) != n)
      return false;
    for (int i = 0; i < n; i++)
      if (got[static_cast<size_t>(i)] != static_cast<u8>(s + i * 7))
        return false;
    return true;
  }
  static bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

  fake_device device;
  alignas(super_block) unsigned char sb_mem[sizeof(super_block)];
  super_block *sb = nullptr;
  squashfs_sb_info *msblk = nullptr;
  squashfs_cache *cache = nullptr;
};

// A length word whose first byte is a device block's last byte, one ending
// at a device block's end, and one inside a block: the content is found
// where it starts and the next block lies behind it.
TEST_F(SquashfsCache, LengthWordAtDeviceBlockEdges) {
  struct where {
    size_t pos;
    int n;
    std::vector<u64> blocks;  // device blocks read
  };
  const where cases[] = {
      {1023, 100, {0, 1}},          // the word straddles blocks 0 and 1; data from offset 1
      {3070, 50, {2, 3}},           // the word ends at block 2's end; data from block 3's start
      {5000, 3000, {4, 5, 6, 7}},   // inside a block, data over four
  };
  std::vector<u8> img(96);
  for (const where &w : cases)
    put_meta(img, w.pos, w.n, static_cast<u8>(w.pos));
  image(img);
  for (const where &w : cases) {
    device.reads.clear();
    squashfs_cache_entry *e = squashfs_cache_get(sb, cache, w.pos, 0);
    EXPECT_EQ(e->error, 0) << w.pos;
    EXPECT_EQ(e->length, w.n) << w.pos;
    EXPECT_EQ(e->next_index, w.pos + 2 + static_cast<u64>(w.n)) << w.pos;
    EXPECT_TRUE(pattern_at(e, w.n, static_cast<u8>(w.pos))) << w.pos;
    squashfs_cache_put(e);
    std::vector<u64> read;
    for (auto &[block, n] : device.reads)
      read.push_back(block);
    EXPECT_EQ(read, w.blocks) << w.pos;
  }
}

// Bytes read through squashfs_read_metadata: a read ending exactly at a
// block's end moves to the next block at offset 0; one crossing it goes on
// there; skipping without a destination moves the same way; reading past
// the table's last block fails.
TEST_F(SquashfsCache, ReadMetadataAcrossBlocks) {
  std::vector<u8> img(96);
  put_meta(img, 96, 40, 1);
  put_meta(img, 138, 30, 2);
  image(img);
  u64 block = 96;
  int offset = 0;
  u8 buf[64];
  EXPECT_EQ(squashfs_read_metadata(sb, buf, &block, &offset, 40), 40);
  EXPECT_EQ(block, 138u);
  EXPECT_EQ(offset, 0);
  block = 96;
  offset = 30;
  EXPECT_EQ(squashfs_read_metadata(sb, buf, &block, &offset, 20), 20);
  EXPECT_EQ(block, 138u);
  EXPECT_EQ(offset, 10);
  EXPECT_EQ(buf[0], static_cast<u8>(1 + 30 * 7));
  EXPECT_EQ(buf[10], 2);
  EXPECT_EQ(squashfs_read_metadata(sb, nullptr, &block, &offset, 20), 20);
  EXPECT_EQ(block, 170u);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(squashfs_read_metadata(sb, buf, &block, &offset, 1), -EIO);  // zeros: a block of 32768
  EXPECT_EQ(squashfs_read_metadata(sb, buf, &block, &offset, -1), -EIO);
}

// A second reader of a block whose read is under way waits on the entry
// and shares the result: the device is read once.
TEST_F(SquashfsCache, TwoReadersOneRead) {
  std::vector<u8> img(96);
  put_meta(img, 2000, 4000, 9);
  image(img);

  static std::mutex m;
  static std::condition_variable cv;
  static bool second_sleeps;
  static std::atomic<bool> first_done;
  static int second_saw_pending;
  static squashfs_cache_entry *second;
  static super_block *the_sb;
  static squashfs_cache *the_cache;
  second_sleeps = false;
  first_done = false;
  second = nullptr;
  host::schedule_calls = 0;
  the_sb = sb;
  the_cache = cache;
  static std::thread reader2;
  // The second reader comes while the first waits for the device; it
  // sleeps until the first is done, and the first goes on once it sleeps.
  host::schedule_hook = [] {
    {
      std::lock_guard<std::mutex> g(m);
      second_sleeps = true;
    }
    cv.notify_all();
    while (!first_done)
      std::this_thread::yield();
  };
  device.on_wait = [] {
    reader2 = std::thread([] {
      second = squashfs_cache_get(the_sb, the_cache, 2000, 0);
      second_saw_pending = second->pending;
      // Had it not slept, the first reader would still wait for it.
      {
        std::lock_guard<std::mutex> g(m);
        second_sleeps = true;
      }
      cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [] { return second_sleeps; });
  };
  squashfs_cache_entry *first = squashfs_cache_get(sb, cache, 2000, 0);
  first_done = true;
  reader2.join();
  ASSERT_EQ(first, second);
  EXPECT_EQ(host::schedule_calls, 1);
  EXPECT_EQ(second_saw_pending, 0);
  EXPECT_EQ(first->error, 0);
  EXPECT_EQ(first->refcount, 2);
  EXPECT_TRUE(pattern_at(first, 4000, 9));
  for (auto &[block, n] : device.reads)
    EXPECT_EQ(n, 1) << "device block " << block;
  EXPECT_EQ(device.reads.size(), 5u);  // blocks 1 to 5
  squashfs_cache_put(first);
  squashfs_cache_put(second);
  EXPECT_EQ(cache->unused, 8);
}

// A block whose device read fails stays cached with its error: each get
// reports it again without reading the device again.
TEST_F(SquashfsCache, FailedBlockKeepsItsError) {
  std::vector<u8> img(96);
  put_meta(img, 4096, 2000, 3);
  image(img);
  device.bad[5] = true;
  squashfs_cache_entry *e = squashfs_cache_get(sb, cache, 4096, 0);
  EXPECT_EQ(e->error, -EIO);
  squashfs_cache_put(e);
  EXPECT_TRUE(logged("SQUASHFS error: squashfs_read_data failed to read block 0x1000\n"));
  EXPECT_TRUE(logged("SQUASHFS error: Unable to read metadata cache entry [1000]\n"));
  const int reads = device.reads[5];
  host::reset_printk();
  e = squashfs_cache_get(sb, cache, 4096, 0);
  EXPECT_EQ(e->error, -EIO);
  squashfs_cache_put(e);
  EXPECT_EQ(device.reads[5], reads);
  EXPECT_TRUE(logged("SQUASHFS error: Unable to read metadata cache entry [1000]\n"));
  EXPECT_FALSE(logged("squashfs_read_data failed"));
  u64 block = 4096;
  int offset = 0;
  u8 b;
  EXPECT_EQ(squashfs_read_metadata(sb, &b, &block, &offset, 1), -EIO);
}

// With all 8 entries referenced a ninth get sleeps until one is released,
// then reads its block into that entry.
TEST_F(SquashfsCache, FullCacheWaitsForARelease) {
  std::vector<u8> img(96);
  for (int i = 0; i < 9; i++)
    put_meta(img, 1024 * static_cast<size_t>(i + 1), 100, static_cast<u8>(i));
  image(img);
  static squashfs_cache_entry *held[8];
  for (int i = 0; i < 8; i++)
    held[i] = squashfs_cache_get(sb, cache, 1024 * static_cast<u64>(i + 1), 0);
  EXPECT_EQ(cache->unused, 0);
  host::schedule_calls = 0;
  host::schedule_hook = [] {
    squashfs_cache_put(held[3]);
    held[3] = nullptr;
  };
  squashfs_cache_entry *e = squashfs_cache_get(sb, cache, 9 * 1024, 0);
  EXPECT_EQ(host::schedule_calls, 1);
  EXPECT_EQ(held[3], nullptr);
  EXPECT_EQ(e->error, 0);
  EXPECT_TRUE(pattern_at(e, 100, 8));
  squashfs_cache_put(e);
  for (squashfs_cache_entry *h : held)
    if (h)
      squashfs_cache_put(h);
  EXPECT_EQ(cache->unused, 8);
}

// Stored blocks that would end past the image's bytes used, or be longer
// than their destination, fail with EIO and the read message; a data block
// with a size word of bit 24 alone is an uncompressed block of length 0.
TEST_F(SquashfsCache, BlocksOutOfBounds) {
  std::vector<u8> img(96);
  put_meta(img, 1000, 500, 4);
  put_meta(img, 2000, 100, 4);
  image(img);
  msblk->bytes_used = 1400;  // the first block ends at 1502
  squashfs_cache_entry *e = squashfs_cache_get(sb, cache, 1000, 0);
  EXPECT_EQ(e->error, -EIO);
  squashfs_cache_put(e);
  EXPECT_TRUE(logged("squashfs_read_data failed to read block 0x3e8\n"));
  msblk->bytes_used = static_cast<long long>(device.data.size());

  // An 8192-byte destination and a length word of 0x8000 (32768 stored bytes).
  img[0x100] = 0x00;
  img[0x101] = 0x80;
  image(img);
  e = squashfs_cache_get(sb, cache, 0x100, 0);
  EXPECT_EQ(e->error, -EIO);
  squashfs_cache_put(e);

  void *buf = kmalloc(4096, GFP_KERNEL);
  squashfs_page_actor *actor = squashfs_page_actor_init(&buf, 1, 0);
  EXPECT_EQ(squashfs_read_data(sb, 2002, SQUASHFS_COMPRESSED_BIT_BLOCK, nullptr, actor), 0);
  EXPECT_EQ(squashfs_read_data(sb, 2002, 4097 | SQUASHFS_COMPRESSED_BIT_BLOCK, nullptr, actor), -EIO);
  u64 next = 0;
  EXPECT_EQ(squashfs_read_data(sb, 2002, 100 | SQUASHFS_COMPRESSED_BIT_BLOCK, &next, actor), 100);
  EXPECT_EQ(next, 2102u);
  EXPECT_EQ(static_cast<u8 *>(buf)[99], static_cast<u8>(4 + 99 * 7));
  kfree(actor);
  kfree(buf);
}

}  // namespace

}  // namespace zavik
