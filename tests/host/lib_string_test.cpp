// String, memory and character-class routines: results at the edges.
#include <gtest/gtest.h>

#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <host/uaccess.h>

namespace zavik {
namespace {

TEST(CtypeTest, ClassesOfTheLatin1Table) {
  struct Case {
    unsigned c;
    u8 mask;
  } cases[] = {
      {0x00, CT_CNTRL},      {0x09, CT_CNTRL | CT_SPACE}, {0x0d, CT_CNTRL | CT_SPACE}, {0x1f, CT_CNTRL},      {' ', CT_SPACE | CT_HARDSPACE},
      {'!', CT_PUNCT},       {'0', CT_DIGIT},       {'9', CT_DIGIT},       {':', CT_PUNCT},       {'A', CT_UPPER | CT_HEX},
      {'F', CT_UPPER | CT_HEX},  {'G', CT_UPPER},       {'Z', CT_UPPER},       {'[', CT_PUNCT},       {'a', CT_LOWER | CT_HEX},
      {'g', CT_LOWER},       {'~', CT_PUNCT},       {0x7f, CT_CNTRL},      {0x80, 0},       {0x9f, 0},
      {0xa0, CT_SPACE | CT_HARDSPACE}, {0xbf, CT_PUNCT},     {0xc0, CT_UPPER},      {0xd7, CT_PUNCT},      {0xde, CT_UPPER},
      {0xdf, CT_LOWER},      {0xf7, CT_PUNCT},      {0xff, CT_LOWER},
  };
  for (const Case &c : cases)
    EXPECT_EQ(_ctype[c.c], c.mask) << std::hex << c.c;
}

TEST(CtypeTest, DerivedTestsAndCaseFolding) {
  EXPECT_TRUE(isxdigit('f'));
  EXPECT_FALSE(isxdigit('g'));
  EXPECT_TRUE(isprint(0xa0));  // hard space
  EXPECT_FALSE(isprint(0x80));
  EXPECT_FALSE(isprint('\n'));
  EXPECT_TRUE(isspace(0xa0));
  EXPECT_EQ(tolower(0xc4), 0xe4);  // Latin-1 capitals fold
  EXPECT_EQ(tolower(0xd7), 0xd7);  // the multiplication sign does not
  EXPECT_EQ(toupper(0xe4), 0xc4);
  EXPECT_EQ(toupper(0xdf), 0xbf);  // sharp s has the lower-case bit: 32 is subtracted
  EXPECT_EQ(tolower('A'), 'a');
}

TEST(StringTest, StrscpyReportsTruncation) {
  struct Case {
    const char *src;
    size_t count;
    ssize_t ret;
    const char *dst;
  } cases[] = {
      {"abc", 4, 3, "abc"},       {"abcd", 4, -E2BIG, "abc"},     {"", 1, 0, ""},
      {"abcdefgh", 8, -E2BIG, "abcdefg"}, {"abcdefg", 8, 7, "abcdefg"},
      {"ab", 9, 2, "ab"},         {"abcdefghijk", 5, -E2BIG, "abcd"},
  };
  for (const Case &c : cases) {
    // Aligned source and destination take the word path; odd offsets the byte path.
    for (int off = 0; off < 2; off++) {
      alignas(8) char src[32] = {};
      alignas(8) char dst[32];
      memset(dst, 'x', sizeof(dst));
      strcpy(src + off, c.src);
      EXPECT_EQ(strscpy(dst + off, src + off, c.count), c.ret) << c.src << " " << c.count;
      EXPECT_STREQ(dst + off, c.dst);
      // Nothing at or beyond dst + count is touched.
      for (size_t i = off + c.count; i < sizeof(dst); i++)
        ASSERT_EQ(dst[i], 'x') << c.src << " at " << i;
    }
  }
}

TEST(StringTest, StrscpyZeroCountWritesNothing) {
  char dst[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(strscpy(dst, "a", 0), -E2BIG);
  EXPECT_EQ(dst[0], 'x');
}

TEST(StringTest, StrscpyWordPathClearsBytesAfterTheTerminator) {
  // "ab\0" followed by junk in the same source word: the stored word has
  // zeros after the terminator, never the junk.
  alignas(4) char src[8] = {'a', 'b', 0, 'J', 'K', 0, 0, 0};
  alignas(4) char dst[8];
  memset(dst, 'x', sizeof(dst));
  EXPECT_EQ(strscpy(dst, src, 8), 2);
  EXPECT_EQ(dst[3], 0);
  EXPECT_EQ(dst[4], 'x');
  // A zero byte just before a 0x01 byte (the case where the zero-byte test
  // also flags the next byte) is still found at its own position.
  alignas(4) char src2[8] = {'a', 0, 0x01, 'b', 0, 0, 0, 0};
  EXPECT_EQ(strscpy(dst, src2, 8), 1);
  EXPECT_STREQ(dst, "a");
}

TEST(StringTest, StrlcpyAndStrlcat) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(strlcpy(buf, "hello", 3), 5u);
  EXPECT_STREQ(buf, "he");
  EXPECT_EQ(buf[3], 'x');

  // A source exactly as long as the buffer: the last byte becomes the NUL and
  // nothing past the buffer is touched.
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(strlcpy(buf, "hello", 5), 5u);
  EXPECT_STREQ(buf, "hell");
  EXPECT_EQ(buf[5], 'x');

  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(strlcpy(buf, "hello", 0), 5u);
  EXPECT_EQ(buf[0], 'x');

  strcpy(buf, "ab");
  EXPECT_EQ(strlcat(buf, "cdefghij", sizeof(buf)), 10u);
  EXPECT_STREQ(buf, "abcdefg");
  strcpy(buf, "ab");
  EXPECT_EQ(strlcat(buf, "cd", sizeof(buf)), 4u);
  EXPECT_STREQ(buf, "abcd");
}

TEST(StringDeathTest, StrlcatWithUnterminatedDestinationStops) {
  char buf[4] = {'a', 'b', 'c', 0};
  EXPECT_DEATH((void)strlcat(buf, "d", 3), "kernel BUG");
}

TEST(StringDeathTest, FortifyPanicStops) { EXPECT_DEATH(fortify_panic("memcpy"), "kernel BUG"); }

TEST(StringTest, StrncatAlwaysTerminates) {
  char buf[16] = "ab";
  EXPECT_EQ(strncat(buf, "cdef", 2), buf);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_STREQ(strncat(buf, "xyz", 0), "abcd");
  EXPECT_STREQ(strncat(buf, "e", 5), "abcde");
  EXPECT_EQ(stpcpy(buf, "xy"), buf + 2);
}

TEST(StringTest, Searches) {
  const char *s = "hello";
  EXPECT_EQ(strchr(s, 0), s + 5);
  EXPECT_EQ(strrchr(s, 0), s + 5);
  EXPECT_EQ(strchr(s, 'l'), s + 2);
  EXPECT_EQ(strrchr(s, 'l'), s + 3);
  EXPECT_EQ(strchr(s, 'z'), nullptr);
  EXPECT_EQ(strnchr(s, 10, 0), nullptr);
  EXPECT_EQ(strnchr(s, 2, 'l'), nullptr);
  EXPECT_EQ(strnchr(s, 3, 'l'), s + 2);
  EXPECT_EQ(strchrnul(s, 'z'), s + 5);
  EXPECT_EQ(strspn("aabxa", "ab"), 3u);
  EXPECT_EQ(strcspn("abcd", "dc"), 2u);
  const char *t = "abcd";
  EXPECT_EQ(strpbrk(t, "xc"), t + 2);
  EXPECT_EQ(strpbrk(t, "xy"), nullptr);
  EXPECT_EQ(strstr(s, ""), s);
  EXPECT_EQ(strstr(s, "llo"), s + 2);
  EXPECT_EQ(strstr(s, "lo!"), nullptr);
  EXPECT_EQ(strnstr(s, "llo", 4), nullptr);
  EXPECT_EQ(strnstr(s, "llo", 5), s + 2);
  const char cut[] = "ab\0cd";
  EXPECT_EQ(strnstr(cut, "cd", sizeof(cut)), nullptr);  // never past the terminator
}

TEST(StringTest, Strsep) {
  char buf[] = "a,b;;c";
  char *p = buf;
  EXPECT_STREQ(strsep(&p, ",;"), "a");
  EXPECT_STREQ(strsep(&p, ",;"), "b");
  EXPECT_STREQ(strsep(&p, ",;"), "");
  EXPECT_STREQ(strsep(&p, ",;"), "c");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(strsep(&p, ",;"), nullptr);
}

TEST(StringTest, CaseInsensitiveCompare) {
  EXPECT_EQ(strcasecmp("\xc4pfel", "\xe4PFEL"), 0);
  EXPECT_LT(strcasecmp("abc", "abd"), 0);
  EXPECT_GT(strcasecmp("b", "A"), 0);
  EXPECT_EQ(strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(strncasecmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(strncasecmp("x", "y", 0), 0);
  EXPECT_LT(strncasecmp("ab", "abc", 5), 0);
}

TEST(StringTest, SpacesAndReplace) {
  char buf[] = "  \t hi there \n ";
  EXPECT_STREQ(strim(buf), "hi there");
  char empty[] = "";
  EXPECT_EQ(strim(empty), empty);
  char blanks[] = "   ";
  EXPECT_STREQ(strim(blanks), "");
  char r[] = "a/b/c";
  EXPECT_EQ(strreplace(r, '/', '_'), r + 5);
  EXPECT_STREQ(r, "a_b_c");
}

TEST(StringTest, SysfsStreqAndMatchString) {
  struct Case {
    const char *a, *b;
    bool eq;
  } cases[] = {
      {"on", "on", true},     {"on\n", "on", true},   {"on", "on\n", true},
      {"on\n", "on\n", true}, {"on\n\n", "on", false}, {"o", "on", false},
      {"on", "o\n", false},   {"", "\n", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << c.a << "|" << c.b;

  const char *const modes[] = {"off", "on", nullptr, "auto"};
  EXPECT_EQ(match_string(modes, 4, "on"), 1);
  EXPECT_EQ(match_string(modes, 4, "auto"), -EINVAL);  // the scan stops at NULL
  EXPECT_EQ(__sysfs_match_string(modes, 4, "on\n"), 1);
  EXPECT_EQ(match_string(modes, 4, "on\n"), -EINVAL);
}

TEST(MemoryTest, CompareScanAndSearch) {
  EXPECT_EQ(memcmp("abc", "abd", 0), 0);
  EXPECT_LT(memcmp("abc", "abd", 3), 0);
  EXPECT_EQ(memcmp("\x80", "\x01", 1), 0x80 - 0x01);  // unsigned bytes
  EXPECT_EQ(bcmp("ab", "ab", 2), 0);

  char area[8] = "abcdefg";
  EXPECT_EQ(memscan(area, 'z', 7), area + 7);
  EXPECT_EQ(memchr(area, 'z', 7), nullptr);
  EXPECT_EQ(memchr(area, 'c' + 256, 7), area + 2);  // only the low byte of c counts
  EXPECT_EQ(memscan(area, 'd', 7), area + 3);
}

TEST(MemoryTest, MemchrInvFindsTheFirstOtherByte) {
  alignas(8) u8 buf[64];
  // Every length up to 64, every start offset up to 7, the odd byte anywhere.
  for (size_t off = 0; off < 8; off++) {
    for (size_t len = 0; off + len <= sizeof(buf); len++) {
      memset(buf, 0x5a, sizeof(buf));
      EXPECT_EQ(memchr_inv(buf + off, 0x5a, len), nullptr);
      for (size_t k = 0; k < len; k++) {
        memset(buf, 0x5a, sizeof(buf));
        buf[off + k] = 0x5b;
        if (k + 1 < len)
          buf[off + len - 1] = 0;  // a later mismatch must not win
        ASSERT_EQ(memchr_inv(buf + off, 0x5a, len), buf + off + k) << off << " " << len << " " << k;
      }
    }
  }
}

TEST(MemoryTest, FillsAndMoves) {
  u16 h[3];
  u32 w[3];
  u64 d[3];
  EXPECT_EQ(memset16(h, 0xabcd, 3), h);
  EXPECT_EQ(h[2], 0xabcd);
  memset32(w, 0x12345678, 3);
  EXPECT_EQ(w[0], 0x12345678u);
  memset64(d, 0x1122334455667788ull, 3);
  EXPECT_EQ(d[1], 0x1122334455667788ull);

  char buf[16] = "abcdefgh";
  memmove(buf + 2, buf, 6);  // source below destination: from the end
  EXPECT_STREQ(buf, "ababcdef");
  strcpy(buf, "abcdefgh");
  memmove(buf, buf + 2, 6);  // source above: from the start
  EXPECT_EQ(memcmp(buf, "cdefghgh", 8), 0);
  memzero_explicit(buf, 4);
  EXPECT_EQ(memchr_inv(buf, 0, 4), nullptr);
}

TEST(UserStringTest, CopyAndLengthContracts) {
  alignas(8) char user[16] = "ab";
  EXPECT_EQ(__strnlen_user_asm(user, 8), 3);  // with the terminator
  strcpy(user, "abcdefgh");
  EXPECT_EQ(__strnlen_user_asm(user, 4), 5);  // none within n: n + 1
  char dst[16];
  memset(dst, 'x', sizeof(dst));
  EXPECT_EQ(__strncpy_from_user_asm(dst, user, 16), 8);
  EXPECT_STREQ(dst, "abcdefgh");
  memset(dst, 'x', sizeof(dst));
  EXPECT_EQ(__strncpy_from_user_asm(dst, user, 4), 4);  // not terminated
  EXPECT_EQ(dst[4], 'x');
  EXPECT_EQ(__strncpy_from_user_asm(dst, user, 0), 0);

  host::user_fault_from(user + 5);
  EXPECT_EQ(__strnlen_user_asm(user, 16), 0);
  EXPECT_EQ(__strncpy_from_user_asm(dst, user, 16), -EFAULT);
  EXPECT_EQ(__strncpy_from_user_asm(dst, user, 5), 5);  // the fault lies beyond count
  host::user_fault_from(nullptr);
}

}  // namespace
}  // namespace zavik
