// Run-length decoder: record kinds, end of stream and the output bound.
#include <zavik/errno.h>
#include <zavik/rle.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zavik;

namespace {

struct Decoded {
  int ret;
  size_t src_done, dst_done;
  std::string out;
};

Decoded decode(const std::vector<u8> &in, size_t dstlen) {
  std::string buf(dstlen + 16, '#');  // guard bytes past dstlen
  Decoded r{};
  r.ret = rle_decode(in.data(), in.size(), buf.data(), dstlen, &r.src_done, &r.dst_done);
  for (size_t i = dstlen; i < buf.size(); i++)
    EXPECT_EQ(buf[i], '#') << "write past dstlen at " << i;
  r.out = buf.substr(0, r.dst_done);
  return r;
}

TEST(RleDecode, Records) {
  struct Case {
    std::vector<u8> in;
    size_t dstlen;
    int ret;
    size_t src_done;
    std::string out;
  };
  const Case cases[] = {
      {{0x03, 0x41, 0xFE, 0x42, 0x43, 0x00}, 64, 0, 6, "AAABC"},
      // No end record: everything decoded, still an error.
      {{0x03, 0x41, 0xFE, 0x42, 0x43}, 64, -EINVAL, 5, "AAABC"},
      // Repeat record missing its data byte: the count byte is consumed.
      {{0x02, 0x5A, 0x04}, 64, -EINVAL, 3, "ZZ"},
      // Literal record cut short by the input.
      {{0xFD, 0x61, 0x62}, 64, -EINVAL, 3, "ab"},
      // Output of 2 bytes: the repeat record is consumed whole.
      {{0x05, 0x41, 0x00}, 2, 0, 3, "AA"},
      // Output full inside a literal: the rest is read as records (03 = repeat
      // of 'd' that cannot be written, then the end record).
      {{0xFC, 0x61, 0x62, 0x03, 0x64, 0x00}, 2, 0, 6, "ab"},
      {{0x00, 0x41}, 64, 0, 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.in.size() << " input bytes");
    const Decoded r = decode(c.in, c.dstlen);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.src_done, c.src_done);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(RleDecode, LongestRecords) {
  std::vector<u8> in{0x80};  // 128 literal bytes
  std::string lit;
  for (int i = 0; i < 128; i++) {
    in.push_back(static_cast<u8>('0' + i % 64));
    lit += static_cast<char>('0' + i % 64);
  }
  in.insert(in.end(), {0x7F, 0x78, 0x00});  // 127 times 'x', end
  const Decoded r = decode(in, 1024);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.src_done, in.size());
  EXPECT_EQ(r.out, lit + std::string(127, 'x'));
}

TEST(RleDecode, InvalidArguments) {
  const u8 in[] = {0x01, 0x41, 0x00};
  u8 out[4];
  size_t s = 99, d = 99;
  EXPECT_EQ(rle_decode(nullptr, 3, out, 4, &s, &d), -EINVAL);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(d, 0u);
  EXPECT_EQ(rle_decode(in, 0, out, 4, &s, &d), -EINVAL);
  EXPECT_EQ(rle_decode(in, 3, nullptr, 4, &s, &d), -EINVAL);
  EXPECT_EQ(rle_decode(in, 3, out, 0, &s, &d), -EINVAL);
  // The counters are optional.
  EXPECT_EQ(rle_decode(in, 3, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(out[0], 0x41);
}

}  // namespace
