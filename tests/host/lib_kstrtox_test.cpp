// Integer parsing: the strict kstrto* family with its user-buffer forms, the
// lenient simple_strto* parsers and sscanf.
#include <gtest/gtest.h>

#include <string.h>

#include <host/uaccess.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>

namespace zavik {
namespace {

TEST(KstrtoxTest, UnsignedIntAcceptsOneNumberAndOneNewline) {
  struct Case {
    const char *s;
    unsigned base;
    int ret;
    unsigned value;
  } cases[] = {
      {"42", 10, 0, 42},           {"42\n", 10, 0, 42},         {"+42", 10, 0, 42},
      {"42\n\n", 10, -EINVAL, 0},  {" 42", 10, -EINVAL, 0},     {"42 ", 10, -EINVAL, 0},
      {"", 10, -EINVAL, 0},        {"+", 10, -EINVAL, 0},       {"\n", 10, -EINVAL, 0},
      {"-1", 10, -EINVAL, 0},      {"4294967295", 10, 0, 4294967295u},
      {"4294967296", 10, -ERANGE, 0},
      {"0x1f", 0, 0, 31},          {"017", 0, 0, 15},           {"0", 0, 0, 0},
      {"0x", 0, -EINVAL, 0},       {"08", 0, -EINVAL, 0},       {"0x", 16, -EINVAL, 0},
      {"0X1F", 16, 0, 31},         {"1f", 16, 0, 31},           {"ff", 10, -EINVAL, 0},
      {"101", 2, 0, 5},            {"102", 2, -EINVAL, 0},      {"zz", 36, -EINVAL, 0},
  };
  for (const Case &c : cases) {
    unsigned v = 0xdeadbeef;
    EXPECT_EQ(kstrtouint(c.s, c.base, &v), c.ret) << '"' << c.s << '"';
    // The result is untouched on failure.
    EXPECT_EQ(v, c.ret ? 0xdeadbeef : c.value) << '"' << c.s << '"';
  }
}

TEST(KstrtoxTest, SignedRanges) {
  struct Case {
    const char *s;
    int ret;
    long long value;
  } cases[] = {
      {"-2147483648", 0, INT32_MIN}, {"2147483647", 0, INT32_MAX}, {"-2147483649", -ERANGE, 0},
      {"2147483648", -ERANGE, 0},    {"-0", 0, 0},                 {"-+1", -EINVAL, 0},
      {"--1", -EINVAL, 0},           {"-", -EINVAL, 0},            {"+-1", -EINVAL, 0},
  };
  for (const Case &c : cases) {
    int v = 77;
    EXPECT_EQ(kstrtoint(c.s, 10, &v), c.ret) << c.s;
    EXPECT_EQ(v, c.ret ? 77 : c.value) << c.s;
    long l = 77;
    EXPECT_EQ(kstrtol(c.s, 10, &l), c.ret) << c.s;  // the kernel's long is 32 bits
  }

  long long ll;
  EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &ll), 0);
  EXPECT_EQ(ll, INT64_MIN);
  EXPECT_EQ(kstrtoll("9223372036854775808", 10, &ll), -ERANGE);
  EXPECT_EQ(kstrtoll("-9223372036854775809", 10, &ll), -ERANGE);
  unsigned long long ull;
  EXPECT_EQ(kstrtoull("18446744073709551615", 10, &ull), 0);
  EXPECT_EQ(ull, UINT64_MAX);
  EXPECT_EQ(kstrtoull("18446744073709551616", 10, &ull), -ERANGE);
  EXPECT_EQ(kstrtoull("123456789012345678901", 10, &ull), -ERANGE);  // 21 digits
  EXPECT_EQ(kstrtoull("ffffffffffffffff", 16, &ull), 0);
  EXPECT_EQ(kstrtoull("10000000000000000", 16, &ull), -ERANGE);
  unsigned long ul;
  EXPECT_EQ(kstrtoul("4294967296", 10, &ul), -ERANGE);
}

TEST(KstrtoxTest, NarrowTypes) {
  u8 u8v;
  s8 s8v;
  u16 u16v;
  s16 s16v;
  EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
  EXPECT_EQ(u8v, 255);
  EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
  EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
  EXPECT_EQ(s8v, -128);
  EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
  EXPECT_EQ(kstrtou16("0xffff", 0, &u16v), 0);
  EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
  EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);
  EXPECT_EQ(kstrtos16("-32768\n", 10, &s16v), 0);
  EXPECT_EQ(s16v, -32768);
}

TEST(KstrtoxTest, Booleans) {
  struct Case {
    const char *s;
    int ret;
    bool value;
  } cases[] = {
      {"1", 0, true},  {"y", 0, true},     {"Yes", 0, true},     {"on\n", 0, true},
      {"ON", 0, true}, {"onion", 0, true}, {"0", 0, false},      {"no", 0, false},
      {"N", 0, false}, {"off", 0, false},  {"oF", 0, false},     {"true", -EINVAL, false},
      {"o", -EINVAL, false}, {"", -EINVAL, false}, {"2", -EINVAL, false},
  };
  for (const Case &c : cases) {
    bool v = !c.value;
    EXPECT_EQ(kstrtobool(c.s, &v), c.ret) << c.s;
    if (!c.ret)
      EXPECT_EQ(v, c.value) << c.s;
  }
  bool v;
  EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

TEST(KstrtoxTest, FromUserCopiesAtMostTheLimit) {
  // The bytes past the limit lie in a faulting page: they must never be read.
  alignas(64) char user[128];
  struct Case {
    size_t limit;
    int (*parse)(const char *, size_t);
  } cases[] = {
      {66, [](const char *s, size_t n) { unsigned long long v; return kstrtoull_from_user(s, n, 10, &v); }},
      {66, [](const char *s, size_t n) { long long v; return kstrtoll_from_user(s, n, 10, &v); }},
      {34, [](const char *s, size_t n) { unsigned long v; return kstrtoul_from_user(s, n, 10, &v); }},
      {34, [](const char *s, size_t n) { long v; return kstrtol_from_user(s, n, 10, &v); }},
      {34, [](const char *s, size_t n) { unsigned v; return kstrtouint_from_user(s, n, 10, &v); }},
      {34, [](const char *s, size_t n) { int v; return kstrtoint_from_user(s, n, 10, &v); }},
      {18, [](const char *s, size_t n) { u16 v; return kstrtou16_from_user(s, n, 10, &v); }},
      {18, [](const char *s, size_t n) { s16 v; return kstrtos16_from_user(s, n, 10, &v); }},
      {10, [](const char *s, size_t n) { u8 v; return kstrtou8_from_user(s, n, 10, &v); }},
      {10, [](const char *s, size_t n) { s8 v; return kstrtos8_from_user(s, n, 10, &v); }},
      {3, [](const char *s, size_t n) { bool v; return kstrtobool_from_user(s, n, &v); }},
  };
  for (const Case &c : cases) {
    // "1" padded with zeros up to the limit, the count claiming more.
    memset(user, 0, sizeof(user));
    user[0] = '1';
    host::user_fault_from(user + c.limit);
    EXPECT_EQ(c.parse(user, sizeof(user)), 0) << c.limit;
    // One byte fewer available than the limit: the copy faults.
    host::user_fault_from(user + c.limit - 1);
    EXPECT_EQ(c.parse(user, sizeof(user)), -EFAULT) << c.limit;
    host::user_fault_from(nullptr);
  }

  unsigned v = 0;
  strcpy(user, "123\n");
  EXPECT_EQ(kstrtouint_from_user(user, 4, 10, &v), 0);
  EXPECT_EQ(v, 123u);
  EXPECT_EQ(kstrtouint_from_user(user, 2, 10, &v), 0);  // only the count is read
  EXPECT_EQ(v, 12u);
}

TEST(SimpleStrtoxTest, StopAtTheFirstNonDigit) {
  struct Case {
    const char *s;
    unsigned base;
    unsigned long long value;
    size_t end;
  } cases[] = {
      {"12abc", 10, 12, 2}, {"-1", 10, 0, 0},      {"0x1fz", 0, 31, 4}, {"0x", 16, 0, 2},
      {"0x", 0, 0, 1},      {"017", 0, 15, 3},     {"09", 0, 0, 1},     {" 5", 10, 0, 0},
      {"18446744073709551617", 10, 1, 20},  // wraps silently
  };
  for (const Case &c : cases) {
    char *end;
    EXPECT_EQ(simple_strtoull(c.s, &end, c.base), c.value) << c.s;
    EXPECT_EQ(static_cast<size_t>(end - c.s), c.end) << c.s;
  }
  char *end;
  EXPECT_EQ(simple_strtoul("4294967297", &end, 10), 1ul);  // the low 32 bits
  EXPECT_EQ(simple_strtol("-42x", &end, 10), -42);
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(simple_strtol("4294967295", nullptr, 10), -1);  // 32-bit long
  EXPECT_EQ(simple_strtoll("-0x10", nullptr, 0), -16);
  EXPECT_EQ(simple_strtol("+5", &end, 10), 0);  // no '+'
}

TEST(SscanfTest, ConversionsAndWidths) {
  int a = 0, b = 0;
  EXPECT_EQ(sscanf("12345", "%2d%d", &a, &b), 2);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 345);

  unsigned x;
  char word[8], c[3] = {};
  int n = -1;
  EXPECT_EQ(sscanf("  key=0x1F  abc", " key=%x %s%n", &x, word, &n), 2);
  EXPECT_EQ(x, 0x1fu);
  EXPECT_STREQ(word, "abc");
  EXPECT_EQ(n, 15);

  EXPECT_EQ(sscanf("ab c", "%2c", c), 1);
  EXPECT_STREQ(c, "ab");

  char p1[4], p2[4], p3[4];
  EXPECT_EQ(sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", p1, p2, p3), 3);
  EXPECT_STREQ(p2, "0a");
  EXPECT_EQ(sscanf("xyz", "%3[abc]", p1), 0);  // the first character must be in the set
  EXPECT_EQ(sscanf("aab", "%[ab]", p1), 0);    // a set needs a width

  signed char hh;
  short h;
  long long ll;
  size_t z;
  EXPECT_EQ(sscanf("-1 70000 -9000000000 7", "%hhd %hd %lld %zu", &hh, &h, &ll, &z), 4);
  EXPECT_EQ(hh, -1);
  EXPECT_EQ(h, static_cast<short>(70000));
  EXPECT_EQ(ll, -9000000000LL);
  EXPECT_EQ(z, 7u);

  int i1, i2;
  EXPECT_EQ(sscanf("010 0x10", "%i %i", &i1, &i2), 2);
  EXPECT_EQ(i1, 8);
  EXPECT_EQ(i2, 16);
  EXPECT_EQ(sscanf("-0x123", "%4i", &i1), 1);  // "-0x1" of it, the rest left
  EXPECT_EQ(i1, -1);
}

TEST(SscanfTest, StopsAtMismatches) {
  int a = 0, b = 0;
  EXPECT_EQ(sscanf("1,x", "%d,%d", &a, &b), 1);
  EXPECT_EQ(sscanf("1;2", "%d,%d", &a, &b), 1);
  EXPECT_EQ(sscanf("12 34", "%*d %d", &a), 1);
  EXPECT_EQ(a, 34);
  EXPECT_EQ(sscanf("5%", "%d%%", &a), 1);
  EXPECT_EQ(sscanf("9", "%0d", &a), 0);      // width 0 stops
  EXPECT_EQ(sscanf("9", "%65537d", &a), 0);  // so does one beyond 16 bits
  EXPECT_EQ(sscanf("9", "%q", &a), 0);       // unknown conversion
  EXPECT_EQ(sscanf("", "%d", &a), 0);
  EXPECT_EQ(sscanf("08", "%o", &a), 1);      // "0" then the 8 is left
  EXPECT_EQ(a, 0);
  EXPECT_EQ(sscanf("8", "%o", &a), 0);
}

}  // namespace
}  // namespace zavik
