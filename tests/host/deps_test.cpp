// The compression libraries the kernel links, built from the same sources with
// the same configuration: each one links, takes its memory only through the
// caller's callbacks, and round-trips data; the liblzma decoders read streams
// made by the host's xz, and the LZMA SDK's output is read back by liblzma.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <LzmaDec.h>
#include <LzmaEnc.h>
#include <lzma.h>
#include <minilzo.h>
#include <zlib.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Compressible but not trivial: words of a small vocabulary mixed with random
// bytes, long enough that every window and dictionary below wraps.
Bytes sample(size_t size, uint32_t seed = 0x2545f491) {
  static const char *const words[] = {"erase ", "block ", "inode ", "flash ", "0x1f ",
                                      "node\n", "page\t", "summary "};
  Bytes out;
  out.reserve(size + 16);
  uint32_t x = seed;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x % 5 == 0) {
      out.push_back(static_cast<unsigned char>(x >> 8));
    } else {
      const char *w = words[(x >> 3) % 8];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  out.resize(size);
  return out;
}

Bytes noise(size_t size) {
  Bytes out(size);
  uint32_t x = 0x9e3779b9;
  for (auto &b : out) {
    x = x * 1664525 + 1013904223;
    b = static_cast<unsigned char>(x >> 24);
  }
  return out;
}

// Every allocation a library makes goes through here, so a test sees that
// the library asked its caller for memory and gave all of it back.
struct Arena {
  long live = 0;
  long calls = 0;
  void *get(size_t size) {
    void *p = std::malloc(size);
    if (p) {
      live++;
      calls++;
    }
    return p;
  }
  void put(void *p) {
    if (p) {
      live--;
      std::free(p);
    }
  }
};

// Runs the host's xz on data and returns what it writes.
Bytes run_xz(const Bytes &data, const std::string &args) {
  std::string path = (std::filesystem::temp_directory_path() / "zavik-deps-XXXXXX").string();
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  if (fd < 0)
    return {};
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string cmd = "xz " + args + " --stdout " + path;
  FILE *pipe = popen(cmd.c_str(), "r");
  Bytes out;
  if (pipe) {
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
      out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(pipe), 0) << cmd;
  }
  unlink(path.c_str());
  EXPECT_FALSE(out.empty()) << "no output from: " << cmd;
  return out;
}

// ---- zlib ----

voidpf zlib_alloc(voidpf opaque, uInt items, uInt size) {
  return static_cast<Arena *>(opaque)->get(size_t{items} * size);
}
void zlib_free(voidpf opaque, voidpf p) { static_cast<Arena *>(opaque)->put(p); }

struct ZlibSet {
  const char *name;
  int level;
  int window_bits;  // negative: raw deflate without header and trailer
};

// The two parameter sets the crypto "deflate" algorithms use.
const ZlibSet zlib_sets[] = {
    {"raw, 2 KiB window", Z_DEFAULT_COMPRESSION, -11},
    {"zlib, 32 KiB window", 3, 15},
};

Bytes zlib_compress(Arena &arena, const ZlibSet &set, const Bytes &in) {
  z_stream s{};
  s.zalloc = zlib_alloc;
  s.zfree = zlib_free;
  s.opaque = &arena;
  EXPECT_EQ(deflateInit2(&s, set.level, Z_DEFLATED, set.window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&s, in.size()));
  s.next_in = const_cast<Bytef *>(in.data());
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  EXPECT_EQ(deflateEnd(&s), Z_OK);
  return out;
}

// Inflates in small pieces, as a caller with page-sized buffers does.
int zlib_decompress(Arena &arena, const ZlibSet &set, const Bytes &in, Bytes &out) {
  z_stream s{};
  s.zalloc = zlib_alloc;
  s.zfree = zlib_free;
  s.opaque = &arena;
  EXPECT_EQ(inflateInit2(&s, set.window_bits), Z_OK);
  out.clear();
  unsigned char page[4096];
  size_t pos = 0;
  int rc;
  do {
    size_t chunk = std::min<size_t>(1000, in.size() - pos);
    s.next_in = const_cast<Bytef *>(in.data() + pos);
    s.avail_in = chunk;
    do {
      s.next_out = page;
      s.avail_out = sizeof(page);
      rc = inflate(&s, Z_NO_FLUSH);
      out.insert(out.end(), page, page + (sizeof(page) - s.avail_out));
    } while (rc == Z_OK && s.avail_out == 0);
    pos += chunk - s.avail_in;
  } while (rc == Z_OK && pos < in.size());
  inflateEnd(&s);
  return rc;
}

TEST(DepsZlib, DeflateInflateRoundTrip) {
  const Bytes data = sample(100000);
  for (const auto &set : zlib_sets) {
    SCOPED_TRACE(set.name);
    Arena arena;
    Bytes packed = zlib_compress(arena, set, data);
    EXPECT_LT(packed.size(), data.size() / 2);
    Bytes unpacked;
    EXPECT_EQ(zlib_decompress(arena, set, packed, unpacked), Z_STREAM_END);
    EXPECT_EQ(unpacked, data);
    EXPECT_GT(arena.calls, 0);
    EXPECT_EQ(arena.live, 0);
  }
}

TEST(DepsZlib, ZlibFormatCarriesHeaderAndAdler32) {
  const Bytes data = sample(20000);
  Arena arena;
  Bytes packed = zlib_compress(arena, zlib_sets[1], data);
  ASSERT_GT(packed.size(), 6u);
  EXPECT_EQ(packed[0], 0x78);
  EXPECT_EQ(((packed[0] << 8) | packed[1]) % 31, 0);
  uLong sum = adler32(adler32(0, Z_NULL, 0), data.data(), data.size());
  size_t n = packed.size();
  uLong stored = (uLong{packed[n - 4]} << 24) | (packed[n - 3] << 16) | (packed[n - 2] << 8) |
                 packed[n - 1];
  EXPECT_EQ(stored, sum);

  // A damaged trailer is caught; the raw set refuses the header outright.
  Bytes bad = packed;
  bad[n - 1] ^= 1;
  Bytes out;
  EXPECT_EQ(zlib_decompress(arena, zlib_sets[1], bad, out), Z_DATA_ERROR);
  EXPECT_EQ(zlib_decompress(arena, zlib_sets[0], packed, out), Z_DATA_ERROR);
  EXPECT_EQ(arena.live, 0);
}

TEST(DepsZlib, NoDefaultAllocator) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_STREAM_ERROR);
  z_stream t{};
  EXPECT_EQ(inflateInit2(&t, 15), Z_STREAM_ERROR);
}

// ---- liblzma (decoders only) ----

void *xz_alloc(void *opaque, size_t count, size_t size) {
  return static_cast<Arena *>(opaque)->get(count * size);
}
void xz_free(void *opaque, void *p) { static_cast<Arena *>(opaque)->put(p); }

enum class XzFormat { xz, alone };

// Decodes in pieces of 777 input and 4096 output bytes.
lzma_ret xz_decode(Arena &arena, XzFormat format, const Bytes &in, Bytes &out) {
  lzma_allocator allocator{xz_alloc, xz_free, &arena};
  lzma_stream s = LZMA_STREAM_INIT;
  s.allocator = &allocator;
  lzma_ret rc = format == XzFormat::xz ? lzma_stream_decoder(&s, UINT64_MAX, 0)
                                       : lzma_alone_decoder(&s, UINT64_MAX);
  EXPECT_EQ(rc, LZMA_OK);
  out.clear();
  unsigned char page[4096];
  size_t pos = 0;
  while (rc == LZMA_OK) {
    if (s.avail_in == 0 && pos < in.size()) {
      size_t chunk = std::min<size_t>(777, in.size() - pos);
      s.next_in = in.data() + pos;
      s.avail_in = chunk;
      pos += chunk;
    }
    s.next_out = page;
    s.avail_out = sizeof(page);
    rc = lzma_code(&s, pos == in.size() ? LZMA_FINISH : LZMA_RUN);
    out.insert(out.end(), page, page + (sizeof(page) - s.avail_out));
  }
  lzma_end(&s);
  return rc;
}

struct XzCase {
  const char *args;
  XzFormat format;
};

const XzCase xz_cases[] = {
    {"--format=xz --check=crc64", XzFormat::xz},
    {"--format=xz --check=crc32 -9", XzFormat::xz},
    {"--format=xz --check=none -0", XzFormat::xz},
    // The initial image's form: lc 1, lp 2, pb 2, 1 MiB dictionary.
    {"--format=lzma --lzma1=preset=9,lc=1,lp=2,pb=2,dict=1MiB", XzFormat::alone},
    {"--format=lzma", XzFormat::alone},
};

TEST(DepsXz, DecodesStreamsOfHostXz) {
  const Bytes data = sample(200000);
  for (const auto &c : xz_cases) {
    SCOPED_TRACE(c.args);
    Bytes packed = run_xz(data, c.args);
    Arena arena;
    Bytes out;
    EXPECT_EQ(xz_decode(arena, c.format, packed, out), LZMA_STREAM_END);
    EXPECT_EQ(out, data);
    EXPECT_GT(arena.calls, 0);
    EXPECT_EQ(arena.live, 0);
  }
}

// The integrity check sits just in front of the index, whose size the
// 12-byte stream footer gives; a flipped bit in it must fail the stream.
TEST(DepsXz, VerifiesIntegrityCheck) {
  const Bytes data = sample(50000);
  for (const char *args : {"--format=xz --check=crc64", "--format=xz --check=crc32"}) {
    SCOPED_TRACE(args);
    Bytes packed = run_xz(data, args);
    ASSERT_GT(packed.size(), 32u);
    size_t n = packed.size();
    uint32_t backward = packed[n - 8] | (packed[n - 7] << 8) | (packed[n - 6] << 16) |
                        (uint32_t{packed[n - 5]} << 24);
    size_t index_start = n - 12 - (size_t{backward} + 1) * 4;
    ASSERT_LT(index_start, n);
    packed[index_start - 1] ^= 0x10;
    Arena arena;
    Bytes out;
    EXPECT_EQ(xz_decode(arena, XzFormat::xz, packed, out), LZMA_DATA_ERROR);
    EXPECT_EQ(arena.live, 0);
  }
}

TEST(DepsXz, RejectsDamagedAndTruncatedStreams) {
  const Bytes data = sample(50000);
  Bytes packed = run_xz(data, "--format=lzma");
  ASSERT_GT(packed.size(), 100u);
  Arena arena;
  Bytes out;

  Bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
  EXPECT_EQ(xz_decode(arena, XzFormat::alone, cut, out), LZMA_BUF_ERROR);

  Bytes bad_props = packed;
  bad_props[0] = 225;  // lc + 9 (lp + 5 pb) must stay below 225
  EXPECT_EQ(xz_decode(arena, XzFormat::alone, bad_props, out), LZMA_FORMAT_ERROR);

  // An .lzma stream given to the .xz decoder.
  EXPECT_EQ(xz_decode(arena, XzFormat::xz, packed, out), LZMA_FORMAT_ERROR);
  EXPECT_EQ(arena.live, 0);
}

// Without a caller's allocator there is no memory: the library's fallback to
// a C heap is configured away.
TEST(DepsXz, NoDefaultAllocator) {
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_decoder(&s, UINT64_MAX, 0), LZMA_MEM_ERROR);
  lzma_end(&s);
}

// ---- LZMA SDK ----

struct SdkAlloc {
  ISzAlloc alloc;  // first: the SDK passes this record back to its callbacks
  Arena *arena;
};

void *sdk_alloc(void *p, size_t size) { return static_cast<SdkAlloc *>(p)->arena->get(size); }
void sdk_free(void *p, void *address) { static_cast<SdkAlloc *>(p)->arena->put(address); }

struct SdkSet {
  const char *name;
  int level;
  UInt32 dict_size;
  int lc, lp, pb, fb;
  int end_mark;
};

const SdkSet sdk_sets[] = {
    // JFFS2's compressor: one page, no end marker, decoded to a known length.
    {"level 9, 8 KiB dictionary, lc0 lp0 pb0 fb273", 9, 8192, 0, 0, 0, 273, 0},
    {"defaults with a 64 KiB dictionary and end marker", -1, 65536, -1, -1, -1, -1, 1},
};

// The SDK's defaults, with -1 fields left to the encoder to choose.
void sdk_props(const SdkSet &set, CLzmaEncProps &props) {
  LzmaEncProps_Init(&props);
  props.level = set.level;
  props.dictSize = set.dict_size;
  props.lc = set.lc;
  props.lp = set.lp;
  props.pb = set.pb;
  props.fb = set.fb;
}

SRes sdk_encode(SdkAlloc &alloc, const SdkSet &set, const Bytes &in, Bytes &out, Bytes &header,
                size_t room) {
  CLzmaEncProps props;
  sdk_props(set, props);
  CLzmaEncHandle enc = LzmaEnc_Create(&alloc.alloc);
  EXPECT_NE(enc, nullptr);
  if (!enc)
    return SZ_ERROR_MEM;
  SRes rc = LzmaEnc_SetProps(enc, &props);
  EXPECT_EQ(rc, SZ_OK);
  header.assign(LZMA_PROPS_SIZE, 0);
  SizeT header_size = header.size();
  EXPECT_EQ(LzmaEnc_WriteProperties(enc, header.data(), &header_size), SZ_OK);
  EXPECT_EQ(header_size, static_cast<SizeT>(LZMA_PROPS_SIZE));
  out.assign(room, 0);
  SizeT out_size = out.size();
  rc = LzmaEnc_MemEncode(enc, out.data(), &out_size, in.data(), in.size(), set.end_mark, nullptr,
                         &alloc.alloc, &alloc.alloc);
  out.resize(out_size);
  LzmaEnc_Destroy(enc, &alloc.alloc, &alloc.alloc);
  return rc;
}

TEST(DepsLzmaSdk, EncodeDecodeRoundTrip) {
  for (const auto &set : sdk_sets) {
    SCOPED_TRACE(set.name);
    const Bytes data = set.end_mark ? sample(100000) : sample(4096);
    Arena arena;
    SdkAlloc alloc{{sdk_alloc, sdk_free}, &arena};
    Bytes packed, header;
    ASSERT_EQ(sdk_encode(alloc, set, data, packed, header, data.size() + data.size() / 2 + 64),
              SZ_OK);
    EXPECT_LT(packed.size(), data.size() / 2);
    EXPECT_EQ(arena.live, 0);

    Bytes out(data.size());
    SizeT out_size = out.size();
    SizeT in_size = packed.size();
    ELzmaStatus status;
    SRes rc = LzmaDecode(out.data(), &out_size, packed.data(), &in_size, header.data(),
                         header.size(), set.end_mark ? LZMA_FINISH_END : LZMA_FINISH_ANY,
                         &status, &alloc.alloc);
    EXPECT_EQ(rc, SZ_OK);
    EXPECT_NE(status, LZMA_STATUS_NOT_FINISHED);
    if (set.end_mark) {
      EXPECT_EQ(status, LZMA_STATUS_FINISHED_WITH_MARK);
    }
    EXPECT_EQ(out_size, data.size());
    EXPECT_EQ(in_size, packed.size());
    EXPECT_EQ(out, data);
    EXPECT_EQ(arena.live, 0);
  }
}

// A second implementation reads the encoder's output: the five property
// bytes, an unknown size and the end-marked stream make an .lzma stream.
TEST(DepsLzmaSdk, OutputDecodesWithLiblzma) {
  const Bytes data = sample(100000);
  Arena arena;
  SdkAlloc alloc{{sdk_alloc, sdk_free}, &arena};
  Bytes packed, header;
  ASSERT_EQ(sdk_encode(alloc, sdk_sets[1], data, packed, header, data.size() * 2), SZ_OK);
  Bytes stream = header;
  stream.insert(stream.end(), 8, 0xff);
  stream.insert(stream.end(), packed.begin(), packed.end());
  Bytes out;
  EXPECT_EQ(xz_decode(arena, XzFormat::alone, stream, out), LZMA_STREAM_END);
  EXPECT_EQ(out, data);
  EXPECT_EQ(arena.live, 0);
}

TEST(DepsLzmaSdk, OutputThatDoesNotFitFails) {
  const Bytes data = noise(4096);
  Arena arena;
  SdkAlloc alloc{{sdk_alloc, sdk_free}, &arena};
  Bytes packed, header;
  EXPECT_EQ(sdk_encode(alloc, sdk_sets[0], data, packed, header, data.size() - 1),
            SZ_ERROR_OUTPUT_EOF);
  EXPECT_EQ(arena.live, 0);
}

TEST(DepsLzmaSdk, DecoderRejectsDamage) {
  const Bytes data = sample(4096);
  Arena arena;
  SdkAlloc alloc{{sdk_alloc, sdk_free}, &arena};
  Bytes packed, header;
  ASSERT_EQ(sdk_encode(alloc, sdk_sets[1], data, packed, header, data.size() * 2), SZ_OK);
  Bytes out(data.size());
  ELzmaStatus status;

  // Cut short: more input needed, never a silent success.
  SizeT out_size = out.size(), in_size = packed.size() / 2;
  EXPECT_EQ(LzmaDecode(out.data(), &out_size, packed.data(), &in_size, header.data(),
                       header.size(), LZMA_FINISH_END, &status, &alloc.alloc),
            SZ_ERROR_INPUT_EOF);

  // Properties out of range.
  Bytes bad = header;
  bad[0] = 225;
  out_size = out.size();
  in_size = packed.size();
  EXPECT_EQ(LzmaDecode(out.data(), &out_size, packed.data(), &in_size, bad.data(), bad.size(),
                       LZMA_FINISH_END, &status, &alloc.alloc),
            SZ_ERROR_UNSUPPORTED);
  EXPECT_EQ(arena.live, 0);
}

// ---- minilzo ----

TEST(DepsMinilzo, CompressDecompressRoundTrip) {
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  for (const Bytes &data : {sample(65536), noise(10000)}) {
    std::vector<lzo_align_t> work((LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) /
                                  sizeof(lzo_align_t));
    // Worst case growth of LZO1X on incompressible input.
    Bytes packed(data.size() + data.size() / 16 + 64 + 3);
    lzo_uint packed_size = packed.size();
    ASSERT_EQ(lzo1x_1_compress(data.data(), data.size(), packed.data(), &packed_size, work.data()),
              LZO_E_OK);
    packed.resize(packed_size);

    Bytes out(data.size());
    lzo_uint out_size = out.size();
    EXPECT_EQ(lzo1x_decompress_safe(packed.data(), packed.size(), out.data(), &out_size, nullptr),
              LZO_E_OK);
    EXPECT_EQ(out_size, data.size());
    EXPECT_EQ(out, data);
  }
}

TEST(DepsMinilzo, SafeDecompressorStaysInBounds) {
  const Bytes data = sample(30000);
  std::vector<lzo_align_t> work((LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) /
                                sizeof(lzo_align_t));
  Bytes packed(data.size() + data.size() / 16 + 64 + 3);
  lzo_uint packed_size = packed.size();
  ASSERT_EQ(lzo1x_1_compress(data.data(), data.size(), packed.data(), &packed_size, work.data()),
            LZO_E_OK);

  // Output room one byte short, with a guard byte behind it that must survive.
  Bytes out(data.size(), 0);
  out.back() = 0xa5;
  lzo_uint out_size = data.size() - 1;
  EXPECT_EQ(lzo1x_decompress_safe(packed.data(), packed_size, out.data(), &out_size, nullptr),
            LZO_E_OUTPUT_OVERRUN);
  EXPECT_EQ(out.back(), 0xa5);

  Bytes full(data.size());
  out_size = full.size();
  EXPECT_EQ(lzo1x_decompress_safe(packed.data(), packed_size / 2, full.data(), &out_size, nullptr),
            LZO_E_INPUT_OVERRUN);

  // Trailing bytes behind the end marker are reported, as the calibration
  // reader expects (it accepts this code).
  Bytes longer(packed.begin(), packed.begin() + packed_size);
  longer.push_back(0);
  out_size = full.size();
  EXPECT_EQ(lzo1x_decompress_safe(longer.data(), longer.size(), full.data(), &out_size, nullptr),
            LZO_E_INPUT_NOT_CONSUMED);
  EXPECT_EQ(full, data);
}

}  // namespace
