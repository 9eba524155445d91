// SquashFS block reading, its caches and the xz decompressor over a fake
// device of 1024-byte blocks: metadata length words at and across
// device-block ends, a read shared by two readers, failed blocks kept with
// their error, a full cache making a reader wait, reads past the image's
// end, the xz options and xz blocks whole, cut short or too long.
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
#include <zavik/err.h>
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
  // Forgets every buffer, as after a new image is written.
  void drop() {
    for (auto &[block, bh] : buffers) {
      delete[] bh->b_data;
      delete bh;
    }
    buffers.clear();
  }
  ~fake_device() { drop(); }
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
    device.drop();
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

// One xz stream (LZMA2, 8 KiB dictionary, CRC32 check) of the 4200 bytes
// xz_plain() makes, as mksquashfs stores a block.
constexpr u8 XZ_BLOCK[] = {
    0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x01, 0x69, 0x22, 0xde, 0x36, 0x02, 0x00, 0x21, 0x01,
    0x02, 0x00, 0x00, 0x00, 0xbc, 0xef, 0x9e, 0x7c, 0xe0, 0x10, 0x67, 0x01, 0x13, 0x5d, 0x00, 0x01,
    0x82, 0xe0, 0x56, 0x89, 0xc2, 0xf1, 0xf0, 0xe5, 0xdf, 0xf5, 0xe1, 0xd0, 0x31, 0xae, 0x11, 0x00,
    0x5a, 0x08, 0x8a, 0x0e, 0x25, 0x1b, 0xf1, 0x5e, 0x0e, 0x99, 0x56, 0x73, 0x92, 0x16, 0xe5, 0x5d,
    0xc5, 0x02, 0x56, 0xa1, 0xa0, 0x01, 0x75, 0xbf, 0x0a, 0xf7, 0x39, 0xca, 0x31, 0xcf, 0xee, 0xb4,
    0x90, 0xdd, 0x60, 0xd7, 0xd6, 0x99, 0x78, 0xe0, 0x0e, 0x01, 0xc6, 0xae, 0x95, 0xd4, 0x6f, 0xeb,
    0x3c, 0x70, 0x99, 0x8f, 0xe6, 0x7c, 0xf8, 0x04, 0x3c, 0xf7, 0x01, 0x32, 0xf5, 0xd7, 0x4c, 0xe8,
    0x62, 0x21, 0x64, 0x3c, 0x9b, 0x63, 0xa9, 0x15, 0xca, 0xeb, 0x12, 0x33, 0x35, 0x8e, 0x65, 0x45,
    0xad, 0xd6, 0xef, 0x02, 0x17, 0x75, 0xac, 0x52, 0x8f, 0xcd, 0x17, 0x57, 0xd1, 0x8a, 0x38, 0x71,
    0x59, 0xaa, 0xd1, 0x95, 0x74, 0x63, 0x4c, 0x72, 0x7f, 0x8c, 0x52, 0xbc, 0x00, 0x45, 0x00, 0xb2,
    0xaf, 0xdd, 0xaa, 0x4f, 0xc0, 0x7f, 0x95, 0xff, 0x78, 0xcb, 0xf9, 0xb1, 0x0f, 0x95, 0x27, 0x3c,
    0x4f, 0x21, 0x8b, 0xc6, 0xbd, 0x95, 0x41, 0x4e, 0x97, 0x45, 0x34, 0xde, 0xdd, 0x4a, 0x08, 0xe8,
    0xc7, 0x0f, 0x84, 0x7c, 0x33, 0xf0, 0x13, 0x69, 0xa4, 0x80, 0x64, 0xb3, 0xfb, 0x73, 0x41, 0x6b,
    0x11, 0xff, 0xdc, 0x97, 0x95, 0x3f, 0xc2, 0x34, 0x98, 0x79, 0xa7, 0xa1, 0xae, 0xab, 0xfc, 0x34,
    0xcb, 0xcd, 0xdf, 0xee, 0x48, 0x13, 0xb8, 0x2e, 0xae, 0xae, 0x39, 0xed, 0xff, 0xc5, 0xc0, 0x8f,
    0x08, 0xc8, 0x90, 0x77, 0x30, 0x83, 0x27, 0xeb, 0x0a, 0x34, 0xc7, 0x5b, 0x5a, 0x2a, 0xf4, 0x3b,
    0x2b, 0xeb, 0x87, 0x57, 0x73, 0x33, 0xff, 0xec, 0xbe, 0xd4, 0x62, 0xae, 0xfc, 0xc5, 0xf9, 0xfc,
    0xbc, 0x87, 0x6a, 0xd3, 0xab, 0x4e, 0x33, 0x8c, 0x22, 0xe4, 0xe2, 0x4f, 0x11, 0xa7, 0xf4, 0xa6,
    0xa9, 0x72, 0xc0, 0x41, 0xf2, 0x9e, 0x84, 0x02, 0x73, 0x13, 0x4c, 0x53, 0xbe, 0x01, 0x67, 0x1d,
    0x72, 0x00, 0x00, 0x00, 0x12, 0x03, 0x5b, 0xbe, 0x00, 0x01, 0xab, 0x02, 0xe8, 0x20, 0x00, 0x00,
    0xa7, 0x49, 0xc8, 0xe1, 0x3e, 0x30, 0x0d, 0x8b, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x59, 0x5a,
};

std::vector<u8> xz_plain() {
  std::vector<u8> out;
  for (int i = 0; i < 3000; i++)
    out.push_back(static_cast<u8>(i * 7 + 3));
  for (int i = 0; i < 200; i++)
    out.insert(out.end(), {'s', 'q', 'u', 'a', 's', 'h'});
  return out;
}

// The decompressor set up as at mount, from no options (the dictionary is
// the block size, at least 8192) or from an options block at byte 96.
TEST_F(SquashfsCache, XzOptions) {
  struct options {
    int words;  // 0: no options block
    u32 dict;
    long result;
  };
  const options cases[] = {
      {0, 0, 0},
      {2, 0x00300000, 0},       // 2^20 + 2^21
      {2, 0x00100000, 0},       // 2^20
      {2, 0, 0},                // accepted as it is
      {2, 0x00500000, -EIO},    // 2^20 + 2^22
      {2, 0x00700000, -EIO},
      {1, 0x00100000, -EIO},    // shorter than 8 bytes
  };
  msblk->decompressor = squashfs_lookup_decompressor(4);
  ASSERT_STREQ(msblk->decompressor->name, "xz");
  msblk->block_size = 4096;
  for (const options &o : cases) {
    std::vector<u8> img(96);
    if (o.words) {
      put_meta(img, 96, 4 * o.words, 0);
      for (int i = 0; i < 4; i++)
        img[98 + static_cast<size_t>(i)] = static_cast<u8>(o.dict >> (8 * i));
    }
    image(img);
    void *stream = squashfs_decompressor_setup(sb, o.words ? 0x0400 : 0);
    EXPECT_EQ(IS_ERR(stream) ? PTR_ERR(stream) : 0, o.result) << std::hex << o.dict;
    if (!IS_ERR(stream)) {
      msblk->stream = stream;
      squashfs_decompressor_destroy(msblk);
      msblk->stream = nullptr;
    }
  }
}

// A compressed data block across device blocks decodes into the actor's
// pages; cut short, into too few pages, or without a stream it fails with
// EIO and the messages.
TEST_F(SquashfsCache, XzBlocks) {
  std::vector<u8> img(4096);
  memcpy(img.data() + 1000, XZ_BLOCK, sizeof(XZ_BLOCK));  // across device blocks 0 and 1
  image(img);
  msblk->decompressor = squashfs_lookup_decompressor(4);
  msblk->block_size = 8192;
  msblk->stream = squashfs_decompressor_setup(sb, 0);
  ASSERT_FALSE(IS_ERR(msblk->stream));
  void *pages[2] = {kmalloc(4096, GFP_KERNEL), kmalloc(4096, GFP_KERNEL)};
  squashfs_page_actor *two = squashfs_page_actor_init(pages, 2, 0);
  squashfs_page_actor *one = squashfs_page_actor_init(pages, 1, 0);
  const int stored = static_cast<int>(sizeof(XZ_BLOCK));
  u64 next = 0;
  EXPECT_EQ(squashfs_read_data(sb, 1000, stored, &next, two), 4200);
  EXPECT_EQ(next, 1000u + sizeof(XZ_BLOCK));
  const std::vector<u8> want = xz_plain();
  EXPECT_EQ(memcmp(pages[0], want.data(), 4096), 0);
  EXPECT_EQ(memcmp(pages[1], want.data() + 4096, 104), 0);
  // The same block again: the decoder starts afresh for every block.
  EXPECT_EQ(squashfs_read_data(sb, 1000, stored, nullptr, two), 4200);

  EXPECT_EQ(squashfs_read_data(sb, 1000, stored - 20, nullptr, two), -EIO);
  EXPECT_TRUE(logged("SQUASHFS error: xz decompression failed, data probably corrupt\n"));
  EXPECT_TRUE(logged("SQUASHFS error: squashfs_read_data failed to read block 0x3e8\n"));
  EXPECT_EQ(squashfs_read_data(sb, 1000, stored, nullptr, one), -EIO);
  squashfs_decompressor_destroy(msblk);
  msblk->stream = nullptr;
  host::reset_printk();
  EXPECT_EQ(squashfs_read_data(sb, 1000, stored, nullptr, two), -EIO);
  EXPECT_FALSE(logged("decompression failed"));
  // Every device buffer was let go, whatever the outcome.
  for (auto &[block, bh] : device.buffers)
    EXPECT_EQ(atomic_read(&bh->b_count), 0) << "device block " << block;
  kfree(one);
  kfree(two);
  kfree(pages[0]);
  kfree(pages[1]);
}

}  // namespace

}  // namespace zavik
