// Escaping, sizes, hex digits and dumps, UUIDs, MAC addresses and BCD.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/task_files.h>
#include <zavik/bcd.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/string_helpers.h>
#include <zavik/uuid.h>

namespace zavik {
namespace {

// Compares text and number conversions with exact expected strings, return values and error codes,
// including cut-off buffers and malformed input. Two helpers, escape and dump_line, wrap the
// buffer-filling calls and return a std::string; escape passes the input length explicitly, so
// zero bytes count, and trims the result to what fits, since the returned length may exceed osz.
// The tests that allocate, print or read a path or command line first set that state through the
// host functions, and it persists between calls, so the order of the steps matters there.
std::string escape(const std::string &in, unsigned flags, const char *only, size_t osz = 256) {
  char out[256];
  int n = string_escape_mem(in.data(), in.size(), out, osz, flags, only);
  EXPECT_GE(n, 0);
  return std::string(out, min(static_cast<size_t>(n), osz));
}

TEST(EscapeTest, ClassesInOrder) {
  EXPECT_EQ(escape("ab c\n\x80", 0x1f, nullptr), "ab c\\n\\200");
  // Without ESCAPE_NP even letters are escaped: 'a' is 97, octal 141. The zero byte takes the
  // short form \0 instead.
  EXPECT_EQ(escape(std::string("a\0b", 3), ESCAPE_ANY, nullptr), "\\141\\0\\142");
  EXPECT_EQ(escape("\t\\\a\033", ESCAPE_SPACE | ESCAPE_SPECIAL, nullptr), "\\t\\\\\\a\\e");
  EXPECT_EQ(escape("\t", ESCAPE_OCTAL | ESCAPE_HEX, nullptr), "\\011");  // octal before hex
  EXPECT_EQ(escape("\t", ESCAPE_HEX, nullptr), "\\x09");
  EXPECT_EQ(escape("\xe4", ESCAPE_NP | ESCAPE_HEX, nullptr), "\xe4");  // Latin-1 is printable
  EXPECT_EQ(escape("abc", 0, nullptr), "abc");                          // no class applies
}

TEST(EscapeTest, OnlyListedCharactersAreEscaped) {
  EXPECT_EQ(escape("a\"b\\c\n", ESCAPE_HEX, "\"\\"), "a\\x22b\\x5cc\n");
  // The zero byte always counts as listed.
  EXPECT_EQ(escape(std::string("x\0", 2), ESCAPE_HEX, "q"), "x\\x00");
  EXPECT_EQ(escape("q\n", ESCAPE_HEX, ""), "\\x71\\x0a");  // empty only: everything
}

TEST(EscapeTest, ShortOutputStillCountsEverything) {
  // Each newline becomes two characters, so the full length is 4 even with no buffer at all.
  EXPECT_EQ(string_escape_mem("\n\n", 2, nullptr, 0, ESCAPE_SPACE, nullptr), 4);
  char out[3] = {'x', 'x', 'x'};
  EXPECT_EQ(string_escape_mem("\n\n", 2, out, 3, ESCAPE_SPACE, nullptr), 4);
  // The third byte is the first half of the second escape: output is cut mid-sequence and no
  // terminator is added, hence the explicit length.
  EXPECT_EQ(std::string(out, 3), "\\n\\");
}

TEST(UnescapeTest, Classes) {
  // In the octal rows a third digit is taken only while the value fits a byte: \401 would be 257,
  // so it ends at \40, a space, and the 1 stays as text. In the first row \x4g yields byte 4 and a
  // plain g, and the unknown \q is copied unchanged.
  struct Case {
    const char *in;
    unsigned flags;
    const char *out;
  } cases[] = {
      {"\\101\\x4g\\q", UNESCAPE_ANY, "A\x04g\\q"},
      {"\\n\\t\\\"\\\\\\a\\e", UNESCAPE_ANY, "\n\t\"\\\a\033"},
      {"\\401", UNESCAPE_OCTAL, " 1"},      // \40 is 32: no further digit is taken
      {"\\777", UNESCAPE_OCTAL, "?7"},      // likewise after \77
      {"\\0101", UNESCAPE_OCTAL, "\b1"},   // at most three digits
      {"\\x", UNESCAPE_HEX, "\\x"},         // no hex digit: no sequence
      {"\\x41\\x4142", UNESCAPE_HEX, "AA42"},
      {"\\n", UNESCAPE_OCTAL, "\\n"},       // class not selected
      {"end\\", UNESCAPE_ANY, "end\\"},
  };
  for (const Case &c : cases) {
    char src[32], dst[32];
    strcpy(src, c.in);
    // Size 0 sets no limit here, so each input is converted up to its terminator.
    int n = string_unescape(src, dst, 0, c.flags);
    EXPECT_EQ(std::string(dst, n), c.out) << c.in;
    EXPECT_EQ(dst[n], 0);
  }

  char in_place[] = "a\\tb";
  EXPECT_EQ(string_unescape_inplace(in_place, UNESCAPE_SPACE), 3);
  EXPECT_STREQ(in_place, "a\tb");

  // size bounds the counted input; the output is always terminated.
  char src[] = "abcdef";
  char dst[8] = "xxxxxxx";
  // Size 4 leaves room for three characters and the terminator. The x filling shows that dst[3]
  // was really written.
  EXPECT_EQ(string_unescape(src, dst, 4, UNESCAPE_ANY), 3);
  EXPECT_STREQ(dst, "abc");
}

TEST(QuotableTest, CopiesWithHexEscapes) {
  // Compared again at the end, so each string returned below must be freed, including the
  // bracketed placeholders, which are allocated too.
  long live = host::kmalloc_live();
  char *q = kstrdup_quotable("a\"b\\c\n\xe4", GFP_KERNEL);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "a\\x22b\\x5cc\\x0a\xe4");
  kfree(q);
  EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
  // Arms a single failure: the next allocation fails and later ones succeed again.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);

  // Zero bytes separate the arguments and become spaces. The array ends in three of them, counting
  // the literal's own terminator, and these must not leave trailing spaces.
  const char cmd[] = "/bin/sh\0-c\0echo \"hi\"\0\0";
  host::set_cmdline(cmd, sizeof(cmd));
  q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "/bin/sh -c echo \\x22hi\\x22");
  kfree(q);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(kstrdup_quotable_cmdline(nullptr, GFP_KERNEL), nullptr);

  // Only a non-null value is needed, since the path text comes from set_file_path.
  auto *some_file = reinterpret_cast<file *>(0x1000);
  host::set_file_path("/tmp/a\tb");
  q = kstrdup_quotable_file(some_file, GFP_KERNEL);
  EXPECT_STREQ(q, "/tmp/a\\x09b");
  kfree(q);
  host::set_file_path(nullptr);
  q = kstrdup_quotable_file(some_file, GFP_KERNEL);
  EXPECT_STREQ(q, "<too_long>");
  kfree(q);
  q = kstrdup_quotable_file(nullptr, GFP_KERNEL);
  EXPECT_STREQ(q, "<unknown>");
  kfree(q);
  // The path is still null here, yet the result is not <too_long>: the failed allocation decides
  // first. The placeholder itself then comes from a second allocation, which succeeds.
  host::kmalloc_fail_nth(1);
  q = kstrdup_quotable_file(some_file, GFP_KERNEL);
  EXPECT_STREQ(q, "<no_memory>");
  kfree(q);
  // Puts back a usable path, because the host setting outlives this test.
  host::set_file_path("/");
  EXPECT_EQ(host::kmalloc_live(), live);
}

TEST(StringGetSizeTest, UnitsAndRounding) {
  // The size is size times blk, shown with three significant digits: 1000 blocks of 512 are 512000
  // bytes, so 512 kB or 500 KiB. The product may exceed 64 bits: 2^63 times 2^20 is 2^83, which is
  // 8 YiB. Beyond the largest known unit the text says UNK.
  struct Case {
    u64 size, blk;
    string_size_units units;
    const char *text;
  } cases[] = {
      {1000, 512, STRING_UNITS_10, "512 kB"},
      {1000, 512, STRING_UNITS_2, "500 KiB"},
      {1, 1, STRING_UNITS_10, "1.00 B"},
      {0, 512, STRING_UNITS_2, "0 B"},
      {5, 0, STRING_UNITS_10, "0 B"},
      {1536, 1, STRING_UNITS_2, "1.50 KiB"},
      {1999, 1, STRING_UNITS_10, "2.00 kB"},
      {12345, 1, STRING_UNITS_10, "12.3 kB"},
      {999500, 1, STRING_UNITS_10, "1000 kB"},  // the carry reaches the integer part
      {1ull << 40, 512, STRING_UNITS_2, "512 TiB"},
      {~0ull, ~0ull, STRING_UNITS_10, "340 UNK"},
      {1ull << 63, 1ull << 20, STRING_UNITS_2, "8.00 YiB"},
  };
  for (const Case &c : cases) {
    char buf[32];
    string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text) << c.size << " x " << c.blk;
  }
  char small[4];
  // Four bytes hold three characters and the terminator, so "1.50 KiB" is cut to "1.5".
  string_get_size(1536, 1, STRING_UNITS_2, small, sizeof(small));
  EXPECT_STREQ(small, "1.5");
}

TEST(HexTest, DigitsAndConversions) {
  EXPECT_EQ(hex_to_bin('0'), 0);
  EXPECT_EQ(hex_to_bin('9'), 9);
  EXPECT_EQ(hex_to_bin('a'), 10);
  EXPECT_EQ(hex_to_bin('F'), 15);
  EXPECT_EQ(hex_to_bin('g'), -1);
  // 0xc1 is 'A' with the top bit set; it must not be taken for the digit.
  EXPECT_EQ(hex_to_bin('\xc1'), -1);

  u8 out[4] = {};
  EXPECT_EQ(hex2bin(out, "00ffA5", 3), 0);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(out[2], 0xa5);
  // Cleared so that the zero in out[1] below proves nothing was stored for the bad pair.
  memset(out, 0, sizeof(out));
  EXPECT_EQ(hex2bin(out, "12x456", 3), -EINVAL);
  EXPECT_EQ(out[0], 0x12);  // bytes before the bad pair are written
  EXPECT_EQ(out[1], 0);
  // One byte needs two digits, and the second character here is the terminator.
  EXPECT_EQ(hex2bin(out, "1", 1), -EINVAL);

  char text[8];
  const u8 in[3] = {0x01, 0xab, 0xff};
  EXPECT_EQ(bin2hex(text, in, 3), text + 6);
  EXPECT_EQ(std::string(text, 6), "01abff");
}

// Fills the line with x first, so a missing terminator would show up in the result. With
// linebuflen 0 nothing is written, so the buffer must not be read as a string. linebuflen may not
// exceed the 200 bytes of line; ret, if given, receives the length the call reports.
std::string dump_line(const void *buf, size_t len, int rowsize, int groupsize, bool ascii,
                      size_t linebuflen = 200, int *ret = nullptr) {
  char line[200];
  memset(line, 'x', sizeof(line));
  int n = hex_dump_to_buffer(buf, len, rowsize, groupsize, line, linebuflen, ascii);
  if (ret)
    *ret = n;
  return linebuflen ? std::string(line) : std::string();
}

TEST(HexDumpTest, LineLayout) {
  u8 b[32];
  for (int i = 0; i < 32; i++)
    b[i] = static_cast<u8>(0x41 + i);
  b[1] = 0x00;
  b[2] = 0x80;

  EXPECT_EQ(dump_line(b, 5, 16, 1, false), "41 00 80 44 45");
  // Groups are numbers in the target's (big-endian) byte order.
  EXPECT_EQ(dump_line(b, 8, 16, 4, false), "41008044 45464748");
  EXPECT_EQ(dump_line(b, 8, 16, 2, false), "4100 8044 4546 4748");
  EXPECT_EQ(dump_line(b, 8, 16, 8, false), "4100804445464748");
  EXPECT_EQ(dump_line(b, 5, 16, 4, false), "41 00 80 44 45");  // 4 does not divide 5
  EXPECT_EQ(dump_line(b, 4, 16, 3, false), "41 00 80 44");     // 3 is no group size
  // The ASCII column starts at rowsize x 2 + rowsize / groupsize + 1.
  EXPECT_EQ(dump_line(b, 4, 16, 1, true), "41 00 80 44" + std::string(49 - 11, ' ') + "A..D");
  EXPECT_EQ(dump_line(b, 4, 16, 4, true), "41008044" + std::string(37 - 8, ' ') + "A..D");
  // The length of 40 is cut to one row, so only 16 of the array's 32 bytes are read.
  EXPECT_EQ(dump_line(b, 40, 20, 1, false).size(), 16u * 3 - 1);  // rowsize 20 becomes 16
  EXPECT_EQ(dump_line(b, 32, 32, 1, false).size(), 32u * 3 - 1);
}

TEST(HexDumpTest, ShortBuffersAndEmptyLines) {
  u8 b[16] = {1, 2, 3, 4};
  int ret;
  EXPECT_EQ(dump_line(b, 0, 16, 1, true, 200, &ret), "");
  EXPECT_EQ(ret, 0);
  dump_line(b, 4, 16, 1, false, 0, &ret);
  EXPECT_EQ(ret, 11);  // the length the line needs
  dump_line(b, 4, 16, 1, true, 0, &ret);
  // The ASCII column starts at 49 and adds one character per byte, giving 53.
  EXPECT_EQ(ret, 49 + 4);
  EXPECT_EQ(dump_line(b, 4, 16, 1, false, 6, &ret), "01 02");
  EXPECT_EQ(ret, 11);
  dump_line(b, 8, 16, 4, false, 12, &ret);
  // Two groups of eight digits and one space make 17, whatever the buffer holds.
  EXPECT_EQ(ret, 17);
}

TEST(HexDumpTest, PrintsRowsThroughPrintk) {
  u8 b[20];
  for (int i = 0; i < 20; i++)
    b[i] = static_cast<u8>('a' + i);
  host::reset_printk();
  print_hex_dump(KERN_ERR, "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, b, sizeof(b), true);
  print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 16, 2, b, 4, false);
  // Twenty bytes at 16 per row give two messages, and the second dump adds one.
  EXPECT_EQ(host::printk_messages.count, 3);
  std::string want = std::string(KERN_ERR) +
                     "pfx: 00000000: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  "
                     "abcdefghijklmnop\n" + KERN_ERR + "pfx: 00000010: 71 72 73 74" +
                     std::string(49 - 11, ' ') + "qrst\n" + KERN_INFO + "6162 6364\n";
  EXPECT_EQ(std::string(host::printk_messages.text), want);
}

TEST(UuidTest, ParseAndValidate) {
  const char *text = "00112233-4455-6677-8899-aabbccddeeff";
  EXPECT_TRUE(uuid_is_valid(text));
  // Only the first 36 characters are judged, so text may follow.
  EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-AABBCCDDEEFF and more"));
  EXPECT_FALSE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeef"));
  EXPECT_FALSE(uuid_is_valid("00112233+4455-6677-8899-aabbccddeeff"));
  EXPECT_FALSE(uuid_is_valid("0011223g-4455-6677-8899-aabbccddeeff"));

  uuid_t u;
  ASSERT_EQ(uuid_parse(text, &u), 0);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(u.b[i], 0x11 * i);
  guid_t g;
  ASSERT_EQ(guid_parse(text, &g), 0);
  // The first three fields are stored low byte first, so 00112233 becomes 33 22 11 00; the last
  // eight bytes keep the order of the text.
  const u8 guid_bytes[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(memcmp(g.b, guid_bytes, 16), 0);

  uuid_t untouched = uuid_null;
  EXPECT_EQ(uuid_parse("not-a-uuid", &untouched), -EINVAL);
  EXPECT_TRUE(uuid_is_null(&untouched));
  EXPECT_EQ(guid_parse("", &g), -EINVAL);
}

TEST(MacTest, SixColonSeparatedPairs) {
  u8 mac[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(mac_pton("00:1A:2b:3c:4D:ff", mac));
  const u8 want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff};
  EXPECT_EQ(memcmp(mac, want, 6), 0);
  EXPECT_TRUE(mac_pton("00:11:22:33:44:55 trailing", mac));

  const char *bad[] = {"00-11-22-33-44-55", "00:11:22:33:44:5", "00:11:22:33:44", "0:11:22:33:44:55",
                       "00:11:22:33:44:5g", ""};
  for (const char *s : bad) {
    u8 keep[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(mac_pton(s, keep)) << s;
    // Most of these strings begin with a valid pair, so storing pairs while parsing would already
    // have replaced the 7.
    EXPECT_EQ(keep[0], 7) << s;  // untouched
  }
}

TEST(BcdTest, BothWays) {
  EXPECT_EQ(bcd2bin(0x59), 59u);
  EXPECT_EQ(bcd2bin(0x00), 0u);
  EXPECT_EQ(bin2bcd(59), 0x59);
  EXPECT_EQ(bin2bcd(7), 0x07);
  // Two decimal digits fill one byte, so 0 to 99 is the whole range that can make the round trip.
  for (unsigned v = 0; v < 100; v++)
    EXPECT_EQ(bcd2bin(bin2bcd(v)), v);
}

}  // namespace
}  // namespace zavik
