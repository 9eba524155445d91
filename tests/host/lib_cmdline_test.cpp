// Command-line and option parsing: the word splitter, integer lists, sizes,
// token tables, wildcards and argument vectors.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <host/alloc.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/parser.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {
namespace {

// val points into the buffer of split() and is overwritten by the next call; value is a copy that
// stays. Keeping both tells a missing value from an empty one.
struct Word {
  std::string param;
  const char *val;  // NULL when the word has no '='
  std::string value;
};

// The line is copied because next_arg works on writable text. The line and its terminating zero
// must fit in 256 bytes.
std::vector<Word> split(const char *line) {
  static char buf[256];
  strcpy(buf, line);
  std::vector<Word> words;
  // Leading blanks are skipped here, before the first call; from then on next_arg returns the
  // start of the next word, or the end of the text.
  char *args = skip_spaces(buf);
  while (*args) {
    char *param, *val;
    args = next_arg(args, &param, &val);
    words.push_back({param, val, val ? val : ""});
  }
  return words;
}

TEST(CmdlineTest, NextArgSplitsWordsAndQuotes) {
  auto w = split("root=/dev/sda1 quiet  console=\"ttyS0 115200\" \"a b\" =x init=/bin/sh");
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0].param, "root");
  EXPECT_EQ(w[0].value, "/dev/sda1");
  EXPECT_EQ(w[1].param, "quiet");
  EXPECT_EQ(w[1].val, nullptr);
  EXPECT_EQ(w[2].param, "console");
  EXPECT_EQ(w[2].value, "ttyS0 115200");
  EXPECT_EQ(w[3].param, "a b");
  EXPECT_EQ(w[3].val, nullptr);
  EXPECT_EQ(w[4].param, "=x");  // an '=' in first place does not split
  EXPECT_EQ(w[4].val, nullptr);
  EXPECT_EQ(w[5].value, "/bin/sh");

  // Quotes around the whole word still allow a split at '='. Without quotes it is the first '='
  // that splits, so the second one in a==b belongs to the value.
  auto q = split("\"x=y z\" a==b");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].param, "x");
  EXPECT_EQ(q[0].value, "y z");
  EXPECT_EQ(q[1].param, "a");
  EXPECT_EQ(q[1].value, "=b");
}

TEST(CmdlineTest, GetOption) {
  // The return value tells what follows the number: 0 no number, 1 nothing more, 2 a comma, which
  // is skipped, 3 a hyphen, on which the pointer stays so that the caller can read the range.
  struct Case {
    const char *s;
    int ret;
    int value;
    const char *rest;
  } cases[] = {
      {"42", 1, 42, ""},      {"42,7", 2, 42, "7"}, {"3-6", 3, 3, "-6"},
      {"0x10", 1, 16, ""},    {"-5,", 2, -5, ""},   {"abc", 0, 0, "abc"},
  };
  for (const Case &c : cases) {
    char buf[16];
    strcpy(buf, c.s);
    char *p = buf;
    int v = 99;
    EXPECT_EQ(get_option(&p, &v), c.ret) << c.s;
    // Text that is not a number stores 0, while the empty string below leaves the variable at 99.
    EXPECT_EQ(v, c.value) << c.s;
    EXPECT_STREQ(p, c.rest) << c.s;
  }
  char empty[1] = "";
  char *p = empty;
  int v = 99;
  EXPECT_EQ(get_option(&p, &v), 0);
  EXPECT_EQ(v, 99);  // untouched
  p = nullptr;
  EXPECT_EQ(get_option(&p, &v), 0);
}

TEST(CmdlineTest, GetOptionsWithRanges) {
  // nints counts the slots of the array including ints[0], which receives the number of values.
  // With 4 slots, "1,3-6,9" yields 1, 3, 4, and the rest starts at the range's upper end.
  struct Case {
    const char *s;
    int nints;
    std::vector<int> values;
    const char *rest;
  } cases[] = {
      {"1,3-6,9", 8, {1, 3, 4, 5, 6, 9}, ""},
      {"1,3-6,9", 4, {1, 3, 4}, "6,9"},
      {"1,2,3,4", 3, {1, 2}, "3,4"},
      {"5-5,7", 8, {5, 7}, ""},
      {"1,6-3,9", 8, {1}, "3,9"},  // a descending range ends the list
      {"7,x", 8, {7}, "x"},
      {"", 8, {}, ""},
  };
  for (const Case &c : cases) {
    int ints[16];
    // Fills each int with 0x55555555, the value the last loop expects in the untouched slots.
    memset(ints, 0x55, sizeof(ints));
    char *rest = get_options(c.s, c.nints, ints);
    ASSERT_EQ(ints[0], static_cast<int>(c.values.size())) << c.s << " " << c.nints;
    for (size_t i = 0; i < c.values.size(); i++)
      EXPECT_EQ(ints[i + 1], c.values[i]) << c.s;
    EXPECT_STREQ(rest, c.rest) << c.s;
    // Nothing is written past the array.
    for (int i = c.nints; i < 16; i++)
      ASSERT_EQ(ints[i], 0x55555555) << c.s << " slot " << i;
  }
}

TEST(CmdlineTest, Memparse) {
  // One suffix letter of either case multiplies by a power of 1024, and end points just after it:
  // "1Gb" stops before the b. An unknown letter such as x is not consumed. 16E is 16 << 60 = 2^64,
  // which becomes 0 in 64 bits.
  struct Case {
    const char *s;
    unsigned long long value;
    size_t end;
  } cases[] = {
      {"64K", 64ull << 10, 3},  {"1Gb", 1ull << 30, 2}, {"0x10M", 16ull << 20, 5},
      {"2t", 2ull << 40, 2},    {"1P", 1ull << 50, 2},  {"3e", 3ull << 60, 2},
      {"100", 100, 3},          {"7x", 7, 1},           {"16E", 0, 3},  // wraps
  };
  for (const Case &c : cases) {
    char *end;
    EXPECT_EQ(memparse(c.s, &end), c.value) << c.s;
    EXPECT_EQ(static_cast<size_t>(end - c.s), c.end) << c.s;
  }
  EXPECT_EQ(memparse("4k", nullptr), 4096u);
}

TEST(CmdlineTest, ParseOptionStrMatchesWholeItems) {
  EXPECT_TRUE(parse_option_str("a,nosmp,b", "nosmp"));
  EXPECT_TRUE(parse_option_str("nosmp", "nosmp"));
  EXPECT_FALSE(parse_option_str("nosmpx,b", "nosmp"));
  // A longer item that begins with the name must not end the search; the exact one follows it.
  EXPECT_TRUE(parse_option_str("nosmpx,nosmp", "nosmp"));
  EXPECT_FALSE(parse_option_str("", "nosmp"));
  EXPECT_FALSE(parse_option_str("no", "nosmp"));
}

enum { Opt_uid, Opt_mode, Opt_name, Opt_size, Opt_pct, Opt_three, Opt_short, Opt_err };

// match_token gets no length, so the entry with the null pattern must come last; its token is what
// a string without a match returns.
const match_pattern tokens[] = {
    {Opt_uid, "uid=%u"},     {Opt_mode, "mode=%o"},          {Opt_name, "name=%s"},
    {Opt_size, "size=%x%s"}, {Opt_pct, "p=%d%%"},            {Opt_three, "t=%d,%d,%d"},
    {Opt_short, "s=%3s"},    {Opt_err, "never=%s!"},         {Opt_err, nullptr},
};

TEST(ParserTest, MatchTokenAndArguments) {
  struct Case {
    const char *s;
    int token;
    std::vector<std::string> args;
  } cases[] = {
      {"uid=100", Opt_uid, {"100"}},
      {"uid=0x10", Opt_uid, {"0x10"}},
      {"uid=", Opt_err, {}},        // a number must consume something
      {"uid=5x", Opt_err, {}},      // the whole string must match
      {"mode=0755", Opt_mode, {"0755"}},
      {"name=foo bar", Opt_name, {"foo bar"}},
      {"name=", Opt_err, {}},       // %s needs a non-empty rest
      {"size=1fK", Opt_size, {"1f", "K"}},
      {"p=50%", Opt_pct, {"50"}},
      {"p=50", Opt_err, {}},
      {"t=1,2,3", Opt_three, {"1", "2", "3"}},
      {"s=ab", Opt_short, {"ab"}},
      {"s=abcd", Opt_err, {}},      // %3s takes three, the 'd' is left over
      {"never=x!", Opt_err, {}},    // %s takes the rest, so the '!' never matches
      {"other", Opt_err, {}},
  };
  for (const Case &c : cases) {
    char buf[32];
    strcpy(buf, c.s);
    // The pieces are pointers into buf, not copies, so they are valid only as long as buf is.
    substring args[MAX_OPT_ARGS];
    EXPECT_EQ(match_token(buf, tokens, args), c.token) << c.s;
    for (size_t i = 0; i < c.args.size(); i++)
      EXPECT_EQ(std::string(args[i].from, args[i].to), c.args[i]) << c.s;
  }
}

TEST(ParserTest, FourConversionsNeverMatch) {
  // Three conversions work in the table above; a fourth makes the pattern fail even for fitting
  // text, and the end entry's token 2 comes back.
  const match_pattern four[] = {{1, "%d,%d,%d,%d"}, {2, nullptr}};
  char buf[] = "1,2,3,4";
  substring args[MAX_OPT_ARGS];
  EXPECT_EQ(match_token(buf, four, args), 2);
}

TEST(ParserTest, NumbersAndCopiesOfPieces) {
  char text[] = "12abc";
  // The end pointer is one past the last character. match_int takes the leading 12 and ignores
  // "abc", while match_u64 rejects the whole piece and leaves u alone.
  substring s = {text, text + 5};
  int v = 0;
  EXPECT_EQ(match_int(&s, &v), 0);
  EXPECT_EQ(v, 12);
  u64 u = 5;
  EXPECT_EQ(match_u64(&s, &u), -EINVAL);
  EXPECT_EQ(u, 5u);
  substring hex = {text + 2, text + 4};  // "ab"
  EXPECT_EQ(match_hex(&hex, &v), 0);
  EXPECT_EQ(v, 0xab);
  EXPECT_EQ(match_int(&hex, &v), -EINVAL);
  char oct[] = "777";
  substring o = {oct, oct + 3};
  EXPECT_EQ(match_octal(&o, &v), 0);
  // 7 * 64 + 7 * 8 + 7 = 511.
  EXPECT_EQ(v, 511);
  substring num = {text, text + 2};
  EXPECT_EQ(match_u64(&num, &u), 0);
  EXPECT_EQ(u, 12u);

  long live = host::kmalloc_live();
  // Makes the next allocation fail once, so it is armed again before each call. The number
  // functions allocate too, and can therefore return -ENOMEM for valid text.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(match_int(&s, &v), -ENOMEM);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(match_u64(&s, &u), -ENOMEM);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(match_strdup(&s), nullptr);

  char *dup = match_strdup(&hex);
  EXPECT_STREQ(dup, "ab");
  kfree(dup);
  EXPECT_EQ(host::kmalloc_live(), live);

  char small[3];
  // Returns the full length 5 although two characters and the terminating zero were stored; a
  // result not below the buffer size means the text was cut.
  EXPECT_EQ(match_strlcpy(small, &s, sizeof(small)), 5u);
  EXPECT_STREQ(small, "12");
}

TEST(ParserTest, Wildcards) {
  // The pattern must cover the whole string. '*' also matches nothing, '?' needs exactly one
  // character.
  struct Case {
    const char *pattern, *str;
    bool match;
  } cases[] = {
      {"a*c", "abbc", true}, {"a*c", "abcd", false}, {"*", "", true},       {"", "", true},
      {"a?c", "abc", true},  {"a?c", "ac", false},   {"*b*", "aaabaaa", true},
      {"a*b*c", "aXbYbZc", true}, {"abc", "abcd", false}, {"abc*", "abc", true},
      {"*.ko", "mod.ko", true},   {"*.ko", "mod.kox", false}, {"a", "", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match) << c.pattern << " / " << c.str;
}

TEST(ArgvSplitTest, SplitsAtWhiteSpaceWithoutQuoting) {
  long live = host::kmalloc_live();
  int argc = -1;
  char **argv = argv_split(GFP_KERNEL, "  /sbin/hotplug  \"a b\"\tc\n", &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, 4);
  EXPECT_STREQ(argv[0], "/sbin/hotplug");
  EXPECT_STREQ(argv[1], "\"a");  // quotes are not special
  EXPECT_STREQ(argv[2], "b\"");
  EXPECT_STREQ(argv[3], "c");
  EXPECT_EQ(argv[4], nullptr);
  argv_free(argv);

  // A blank line is no failure: the vector exists and holds just the ending null pointer. The
  // count pointer may be null.
  argv = argv_split(GFP_KERNEL, "   ", nullptr);
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(argv[0], nullptr);
  argv_free(argv);

  // Either allocation failing leaves nothing allocated.
  for (int nth = 1; nth <= 2; nth++) {
    // The split needs two allocations. When the second fails the first must be released, which the
    // live count at the end confirms.
    host::kmalloc_fail_nth(nth);
    EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr);
  }
  EXPECT_EQ(host::kmalloc_live(), live);
}

}  // namespace
}  // namespace zavik
