// The compressors' thresholds and formats (fs/ubifs/compress.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// Drives the compressors in both directions: buffers are compressed, checked for the type actually
// chosen and unpacked again. One test covers the size threshold, incompressible data and refused
// types with the file system's own decompressor. The other hands the stored bytes to Python's
// zlib, so a mistake shared by both directions cannot hide.
TEST(UbifsCompress, ThresholdsAndTypes) {
  ubifs_info c{};
  std::vector<u8> in(4096, 0), out(8192), back(4096);
  struct {
    int len;
    bool random;
    int want_type;
  } cases[] = {{127, false, UBIFS_COMPR_NONE}, {128, false, UBIFS_COMPR_ZLIB}, {4096, true, UBIFS_COMPR_NONE},
               {4096, false, UBIFS_COMPR_ZLIB}};
  for (auto &t : cases) {
    for (int i = 0; i < t.len; i++)
      in[i] = t.random ? static_cast<u8>(rand()) : 0;
    // Both are in-out: out_len goes in as the capacity and returns as the stored length, type goes
    // in as the request and returns as what was used, so each case sets them afresh.
    int out_len = static_cast<int>(out.size()), type = UBIFS_COMPR_ZLIB;
    ubifs_compress(&c, in.data(), t.len, out.data(), &out_len, &type);
    EXPECT_EQ(type, t.want_type) << t.len;
    int back_len = static_cast<int>(back.size());
    ASSERT_EQ(ubifs_decompress(&c, out.data(), out_len, back.data(), &back_len, type), 0);
    ASSERT_EQ(back_len, t.len);
    EXPECT_EQ(memcmp(back.data(), in.data(), t.len), 0);
    if (type == UBIFS_COMPR_NONE) {
      EXPECT_EQ(out_len, t.len);
    }
  }
  host::reset_printk();
  int n = 100;
  EXPECT_EQ(ubifs_decompress(&c, in.data(), 10, back.data(), &n, UBIFS_COMPR_LZO), -EINVAL);
  EXPECT_NE(printed().find("lzo compression is not compiled in"), std::string::npos);
  EXPECT_EQ(ubifs_decompress(&c, in.data(), 10, back.data(), &n, 3), -EINVAL);
  EXPECT_NE(printed().find("invalid compression type 3"), std::string::npos);
}

// The stored zlib form is a raw deflate stream with a 2 KiB window.
TEST(UbifsCompress, ZlibIsRawDeflateWithWindowBits11) {
  ubifs_info c{};
  std::string text;
  for (int i = 0; i < 300; i++)
    text += "block " + std::to_string(i % 17) + ";";
  // The loop yields 2520 bytes, 17 cycles of 143 plus 89 for the last eleven entries; 1576 bytes
  // of z fill up the block.
  text.resize(4096, 'z');
  std::vector<u8> out(8192);
  int out_len = static_cast<int>(out.size()), type = UBIFS_COMPR_ZLIB;
  ubifs_compress(&c, text.data(), 4096, out.data(), &out_len, &type);
  ASSERT_EQ(type, UBIFS_COMPR_ZLIB);
  char path[] = "/tmp/ubifs_zXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, out.data(), out_len), out_len);
  close(fd);
  std::string cmd = std::string("python3 -c \"import zlib,sys;d=zlib.decompressobj(-11);"
                                "sys.stdout.write(d.decompress(open('") + path + "','rb').read()).decode())\"";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char b[512];
  size_t r;
  while ((r = fread(b, 1, sizeof b, p)) > 0)
    got.append(b, r);
  // Waits for Python, which opens the file by its path, so the unlink has to come after.
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace zavik::ubifs_host
