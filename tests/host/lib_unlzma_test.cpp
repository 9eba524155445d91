// The LZMA decoder on streams made by the host's xz in the "alone" format, and
// the choice of decompressor by magic.
#include <zavik/decompress/generic.h>
#include <zavik/decompress/unlzma.h>

#include <host/alloc.h>
#include <host/vmalloc.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace zavik;

namespace {

using bytes = std::vector<u8>;

// Compresses data with the host's xz in the LZMA "alone" format.
bytes xz_lzma(const bytes &data, const char *options) {
  char path[] = "/tmp/zavik-unlzma-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  const std::string cmd = std::string("xz --format=lzma ") + options + " -c < " + path;
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  bytes out;
  u8 chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  unlink(path);
  return out;
}

// The options of the built-in image: properties 0x6D and a 1 MiB dictionary.
bytes compress(const bytes &data) { return xz_lzma(data, "--lzma1=lc=1,lp=2,pb=2,dict=1MiB"); }

// Data shaped like an archive: text records, repeated blocks near and far,
// zero runs and incompressible stretches.
bytes sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  bytes d;
  d.reserve(size);
  while (d.size() < size) {
    switch (rng() % 5) {
      case 0: {
        const std::string rec = "070701" + std::to_string(rng()) + "/usr/lib/file" +
                                std::to_string(rng() % 100) + " mode 0644\n";
        d.insert(d.end(), rec.begin(), rec.end());
        break;
      }
      case 1:
        d.insert(d.end(), rng() % 3000, 0);
        break;
      case 2:
        for (unsigned i = rng() % 2000; i; i--)
          d.push_back(static_cast<u8>(rng()));
        break;
      default:
        if (d.size() > 64) {
          // Copy an earlier stretch, from near or far back.
          const size_t dist = 1 + rng() % std::min<size_t>(d.size(), (rng() & 1) ? 200 : 900000);
          const size_t len = 2 + rng() % 400;
          for (size_t i = 0; i < len; i++)
            d.push_back(d[d.size() - dist]);
        }
    }
  }
  d.resize(size);
  return d;
}

std::vector<std::string> errors;
void record_error(const char *msg) { errors.push_back(msg); }

bytes flushed;
std::vector<unsigned long> flush_sizes;
long flush_collect(void *buf, unsigned long count) {
  flush_sizes.push_back(count);
  flushed.insert(flushed.end(), static_cast<u8 *>(buf), static_cast<u8 *>(buf) + count);
  return static_cast<long>(count);
}
long flush_short(void *, unsigned long count) { return static_cast<long>(count) - 1; }

// The fill callback hands out a stream in small, uneven pieces.
const bytes *fill_src;
size_t fill_off;
long fill_pieces(void *buf, unsigned long size) {
  if (fill_off >= fill_src->size())
    return 0;
  size_t n = std::min<size_t>({size, fill_src->size() - fill_off, 777 + fill_off % 5000});
  memcpy(buf, fill_src->data() + fill_off, n);
  fill_off += n;
  return static_cast<long>(n);
}

class Unlzma : public testing::Test {
 protected:
  void SetUp() override {
    errors.clear();
    flushed.clear();
    flush_sizes.clear();
    kmalloc_before = host::kmalloc_live();
    vmalloc_before = host::vmalloc_live();
  }
  void TearDown() override {
    host::kmalloc_fail_nth(0);
    host::vmalloc_fail_nth(0);
    EXPECT_EQ(host::kmalloc_live(), kmalloc_before) << "kmalloc leak";
    EXPECT_EQ(host::vmalloc_live(), vmalloc_before) << "vmalloc leak";
  }

  // Decodes into a flat buffer of out_size (plus a guard) without flush.
  int decode_flat(bytes in, size_t out_size, bytes &out, long *pos) {
    out.assign(out_size + 64, 0xA5);
    const int ret = unlzma(in.data(), static_cast<long>(in.size()), nullptr, nullptr, out.data(),
                           pos, record_error);
    for (size_t i = out_size; i < out.size(); i++)
      EXPECT_EQ(out[i], 0xA5) << "write beyond the result at " << i;
    out.resize(out_size);
    return ret;
  }

  long kmalloc_before = 0, vmalloc_before = 0;
};

TEST_F(Unlzma, DecodesXzStreamIntoFlatBuffer) {
  const bytes data = sample(300000, 1);
  const bytes z = compress(data);
  ASSERT_EQ(z[0], 0x6D);
  bytes out;
  long pos = -1;
  EXPECT_EQ(decode_flat(z, data.size(), out, &pos), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(pos, static_cast<long>(z.size()));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Unlzma, OtherPropertiesAndEdgeSizes) {
  // The default properties (0x5D: lc 3, lp 0, pb 2), the extremes of the
  // literal context, and outputs of 0 and 1 bytes.
  const char *options[] = {"", "--lzma1=lc=0,lp=0,pb=0,dict=64KiB", "--lzma1=lc=4,lp=0,pb=4",
                           "--lzma1=lc=0,lp=4,pb=0,dict=4KiB"};
  for (const char *opt : options) {
    for (size_t size : {0u, 1u, 70000u}) {
      SCOPED_TRACE(testing::Message() << opt << " size " << size);
      const bytes data = sample(size, 2);
      const bytes z = xz_lzma(data, opt);
      bytes out;
      long pos = -1;
      EXPECT_EQ(decode_flat(z, data.size(), out, &pos), 0);
      EXPECT_EQ(out, data);
      EXPECT_EQ(pos, static_cast<long>(z.size()));
    }
  }
}

TEST_F(Unlzma, FlushesWholeDictionaryWindows) {
  // 2.5 MiB through a 1 MiB window: two full flushes and a final half.
  const bytes data = sample(5 << 19, 3);
  const bytes z = compress(data);
  bytes in = z;
  long pos = -1;
  EXPECT_EQ(unlzma(in.data(), static_cast<long>(in.size()), nullptr, flush_collect, nullptr, &pos,
                   record_error),
            0);
  EXPECT_EQ(flush_sizes, (std::vector<unsigned long>{1 << 20, 1 << 20, 1 << 19}));
  EXPECT_TRUE(flushed == data);
  EXPECT_EQ(pos, static_cast<long>(z.size()));
}

TEST_F(Unlzma, MatchFromJustAheadInWrappedWindow) {
  // Periods of 4 KiB less 1 and 2 in a 4 KiB window: after the first flush a
  // match's source lies 1 or 2 bytes ahead of where it is written.
  for (size_t period : {4095u, 4094u}) {
    SCOPED_TRACE(period);
    std::mt19937 rng(static_cast<unsigned>(period));
    bytes data(period);
    for (auto &b : data)
      b = static_cast<u8>(rng());
    for (int i = 0; i < 6; i++)
      data.insert(data.end(), data.begin(), data.begin() + static_cast<long>(period));
    bytes z = xz_lzma(data, "--lzma1=lc=1,lp=2,pb=2,dict=4KiB");
    flushed.clear();
    EXPECT_EQ(unlzma(z.data(), static_cast<long>(z.size()), nullptr, flush_collect, nullptr,
                     nullptr, record_error),
              0);
    EXPECT_TRUE(flushed == data);
  }
}

TEST_F(Unlzma, FillsInputInPieces) {
  const bytes data = sample(400000, 4);
  const bytes z = compress(data);
  fill_src = &z;
  fill_off = 0;
  EXPECT_EQ(unlzma(nullptr, 0, fill_pieces, flush_collect, nullptr, nullptr, record_error), 0);
  EXPECT_TRUE(flushed == data);
  EXPECT_TRUE(errors.empty());
}

TEST_F(Unlzma, TruncatedStreamReportsUnexpectedEof) {
  const bytes data = sample(100000, 5);
  const bytes z = compress(data);
  for (size_t cut : {size_t{5}, size_t{15}, z.size() / 2, z.size() - 1}) {
    SCOPED_TRACE(cut);
    errors.clear();
    bytes in(z.begin(), z.begin() + static_cast<long>(cut));
    bytes out;
    EXPECT_EQ(decode_flat(in, data.size(), out, nullptr), -1);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "unexpected EOF");
  }
}

TEST_F(Unlzma, BadHeader) {
  bytes z = compress(sample(1000, 6));
  z[0] = 225;
  bytes out;
  EXPECT_EQ(decode_flat(z, 1000, out, nullptr), -1);
  EXPECT_EQ(errors, std::vector<std::string>{"bad header"});
}

// Writes a known uncompressed size into the header.
void set_size(bytes &z, u64 size) {
  for (int i = 0; i < 8; i++)
    z[5 + i] = static_cast<u8>(size >> (8 * i));
}

TEST_F(Unlzma, KnownSizeStopsWithoutEndMarker) {
  const bytes data = sample(50000, 7);
  bytes z = compress(data);
  for (u64 size : {u64{data.size()}, u64{12345}}) {
    SCOPED_TRACE(size);
    set_size(z, size);
    bytes out;
    EXPECT_EQ(decode_flat(z, size, out, nullptr), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  }
}

TEST_F(Unlzma, TrailingBytesAreNotConsumed) {
  // The caller finds what follows the stream through the consumed count.
  const bytes data = sample(20000, 8);
  const bytes z = compress(data);
  for (const bytes &tail : {bytes{'J', 'U', 'N', 'K'}, bytes(7, 0)}) {
    bytes in = z;
    in.insert(in.end(), tail.begin(), tail.end());
    bytes out;
    long pos = -1;
    EXPECT_EQ(decode_flat(in, data.size(), out, &pos), 0);
    EXPECT_EQ(pos, static_cast<long>(z.size()));
    EXPECT_EQ(out, data);
  }
}

// The consumed count over many streams with bytes behind them: a stream may
// end with the coder's last normalisation still due, whose byte belongs to the
// stream; the count must land exactly on the stream's end either way, in
// flat and in flushed decoding.
TEST_F(Unlzma, ConsumedCountEndsExactlyAtTheStream) {
  const char *options[] = {"", "--lzma1=lc=1,lp=2,pb=2,dict=1MiB", "--lzma1=lc=0,lp=0,pb=0,dict=64KiB",
                           "--lzma1=lc=4,lp=0,pb=4"};
  unsigned seed = 20;
  for (const char *opt : options) {
    for (size_t size : {1u, 37u, 1000u, 4097u, 30000u}) {
      const bytes data = sample(size, seed++);
      const bytes z = xz_lzma(data, opt);
      SCOPED_TRACE(testing::Message() << opt << " size " << size);
      bytes in = z;
      in.insert(in.end(), {0x00, 0xFF, 0x5A});
      bytes out;
      long pos = -1;
      EXPECT_EQ(decode_flat(in, data.size(), out, &pos), 0);
      EXPECT_EQ(pos, static_cast<long>(z.size()));
      EXPECT_EQ(out, data);
      flushed.clear();
      pos = -1;
      EXPECT_EQ(unlzma(in.data(), static_cast<long>(in.size()), nullptr, flush_collect, nullptr, &pos,
                       record_error),
                0);
      EXPECT_EQ(pos, static_cast<long>(z.size()));
      EXPECT_TRUE(flushed == data);
    }
  }
}

TEST_F(Unlzma, DictionarySizeZeroActsAsOne) {
  // A run of one byte needs only distance 1.
  const bytes run(10000, 'a');
  bytes z = compress(run);
  memset(&z[1], 0, 4);
  EXPECT_EQ(unlzma(z.data(), static_cast<long>(z.size()), nullptr, flush_collect, nullptr, nullptr,
                   record_error),
            0);
  EXPECT_TRUE(flushed == run);
  EXPECT_EQ(flush_sizes.size(), run.size());  // a one-byte window
}

TEST_F(Unlzma, DistanceBeyondDictionaryIsCorrupt) {
  // Repeats from 100 KiB back, with the header claiming a 4 KiB dictionary.
  std::mt19937 rng(9);
  bytes data(100 << 10);
  for (auto &b : data)
    b = static_cast<u8>(rng());
  data.insert(data.end(), data.begin(), data.begin() + 5000);
  bytes z = compress(data);
  const u8 dict4k[] = {0x00, 0x10, 0x00, 0x00};
  memcpy(&z[1], dict4k, 4);
  EXPECT_EQ(unlzma(z.data(), static_cast<long>(z.size()), nullptr, flush_collect, nullptr, nullptr,
                   record_error),
            -1);
  EXPECT_EQ(errors, std::vector<std::string>{"LZMA data is corrupt"});
}

TEST_F(Unlzma, GarbageNeverReadsOrWritesOutOfBounds) {
  // Random bodies behind a valid header: any result, but no overrun, leak or hang.
  std::mt19937 rng(10);
  const bytes good = compress(sample(4000, 11));
  for (int i = 0; i < 200; i++) {
    bytes z(good.begin(), good.begin() + 13);
    set_size(z, 4000);
    for (unsigned n = rng() % 600; n; n--)
      z.push_back(static_cast<u8>(rng()));
    bytes out;
    const int ret = decode_flat(z, 4000, out, nullptr);
    EXPECT_TRUE(ret == 0 || ret == -1);
  }
}

TEST_F(Unlzma, AllocationFailures) {
  const bytes z = compress(sample(3000, 12));
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(unlzma(nullptr, 0, fill_pieces, flush_collect, nullptr, nullptr, record_error), -1);
  EXPECT_EQ(errors, std::vector<std::string>{"Could not allocate input buffer"});

  // The window, then the probabilities: silent failures.
  for (int nth : {1, 2}) {
    errors.clear();
    host::vmalloc_fail_nth(nth);
    bytes in = z;
    EXPECT_EQ(unlzma(in.data(), static_cast<long>(in.size()), nullptr, flush_collect, nullptr,
                     nullptr, record_error),
              -1);
    EXPECT_TRUE(errors.empty());
  }
}

TEST_F(Unlzma, ShortFlushFails) {
  bytes z = compress(sample(3000, 13));
  EXPECT_EQ(unlzma(z.data(), static_cast<long>(z.size()), nullptr, flush_short, nullptr, nullptr,
                   record_error),
            -1);
}

TEST(DecompressMethod, RecognisesMagics) {
  struct Case {
    bytes magic;
    const char *name;
    decompress_fn fn;
  };
  const Case cases[] = {
      {{0x1f, 0x8b}, "gzip", nullptr},        {{0x1f, 0x9e}, "gzip", nullptr},
      {{0x42, 0x5a}, "bzip2", nullptr},       {{0x5d, 0x00}, "lzma", unlzma},
      {{0x6d, 0x00}, "lzma-fernlay", unlzma}, {{0xfd, 0x37}, "xz", nullptr},
      {{0x89, 0x4c}, "lzo", nullptr},         {{0x02, 0x21}, "lz4", nullptr},
      {{0x00, 0x00}, nullptr, nullptr},       {{0x5d, 0x01}, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    const char *name = "unset";
    EXPECT_EQ(decompress_method(c.magic.data(), 2, &name), c.fn);
    if (c.name)
      EXPECT_STREQ(name, c.name);
    else
      EXPECT_EQ(name, nullptr);
  }
  const u8 one[] = {0x5d};
  const char *name = "unset";
  EXPECT_EQ(decompress_method(one, 1, &name), nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(decompress_method(one, 1, nullptr), nullptr);
}

}  // namespace
