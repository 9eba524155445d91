// Netlink attributes: policy validation, parsing, copying and the writers.
#include <net/netlink.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netlink.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/skbuff.h>
#include <host/task.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zavik;

namespace {

// The processor's EMSGSIZE; the host C library's macro has another value.
constexpr int kEmsgsize = -97;

// A stream of attributes built in the processor's byte order.
struct Stream {
  // Aligned so that positions in it can be read as attribute headers. Nothing checks the capacity,
  // so what a test adds has to fit in 512 bytes.
  alignas(8) unsigned char buf[512];
  int len = 0;

  // Appends an attribute; nla_len is 4 + payload unless given.
  Stream &add(int type, const std::string &payload, int nla_len = -1) {
    nlattr h;
    // The length covers header and payload but not the padding. An explicit value lets a test
    // write a header that lies about its size.
    h.nla_len = static_cast<u16>(nla_len < 0 ? NLA_HDRLEN + static_cast<int>(payload.size()) : nla_len);
    h.nla_type = static_cast<u16>(type);
    ::memcpy(buf + len, &h, sizeof(h));
    ::memcpy(buf + len + NLA_HDRLEN, payload.data(), payload.size());
    // The position advances by the real payload, even when nla_len was overridden, so the next
    // attribute starts where a correct stream would have it. Five payload bytes make 9 with the
    // header and take up 12.
    len += NLA_ALIGN(NLA_HDRLEN + static_cast<int>(payload.size()));
    return *this;
  }
  // Adds bytes with no header and no padding, which is how tests leave a tail too short to be an
  // attribute.
  Stream &raw(const std::string &bytes) {
    ::memcpy(buf + len, bytes.data(), bytes.size());
    len += static_cast<int>(bytes.size());
    return *this;
  }
  const nlattr *head() const { return reinterpret_cast<const nlattr *>(buf); }
  // The offset is in bytes and has to count the padding of all earlier attributes.
  const nlattr *at(int offset) const { return reinterpret_cast<const nlattr *>(buf + offset); }
};

std::string bytes(std::initializer_list<u32> words) {
  std::string s;
  for (u32 w : words)
    s.append(reinterpret_cast<const char *>(&w), 4);
  return s;
}

// For fixed-size types a zero len means the type's own size is the minimum, and longer payloads
// pass. For strings len is the maximum without a final terminator. A nul string must also have its
// zero within the first len + 1 bytes: with len 3, "abcd" plus zero has none there and gives
// -EINVAL. "a", zero, "cd" has one, but its four bytes do not end in zero and exceed 3, so it
// gives -ERANGE.
TEST(NetlinkValidate, PolicyRules) {
  // A bit-field payload is a value word followed by a selector word. Both must stay within this
  // mask, and the value may only set bits that are selected, so value 2 with selector 1 is
  // refused.
  static const u32 mask = 0x3;
  struct Case {
    const char *what;
    nla_policy pol;
    // For the compat type the payload starts with a struct of len bytes, padded to 4. With len 2,
    // three bytes are a struct alone and pass. Six bytes go past the padded struct but cannot hold
    // the 4-byte header that must follow, so they fail.
    std::string payload;
    int ret;
  } const cases[] = {
      {"flag empty", {NLA_FLAG, 0, nullptr}, "", 0},
      {"flag with a byte", {NLA_FLAG, 0, nullptr}, "x", -ERANGE},
      {"u8 empty", {NLA_U8, 0, nullptr}, "", -ERANGE},
      {"u8", {NLA_U8, 0, nullptr}, "x", 0},
      {"u32 short", {NLA_U32, 0, nullptr}, "abc", -ERANGE},
      {"u32 longer", {NLA_U32, 0, nullptr}, "abcdef", 0},
      {"u32 with len 8", {NLA_U32, 8, nullptr}, "abcdef", -ERANGE},
      {"u64", {NLA_U64, 0, nullptr}, std::string(8, 'a'), 0},
      {"msecs short", {NLA_MSECS, 0, nullptr}, std::string(7, 'a'), -ERANGE},
      {"s16 short", {NLA_S16, 0, nullptr}, "a", -ERANGE},
      {"s64", {NLA_S64, 0, nullptr}, std::string(8, 'a'), 0},
      {"unspec with len", {NLA_UNSPEC, 2, nullptr}, "a", -ERANGE},
      {"unspec no len", {NLA_UNSPEC, 0, nullptr}, "", 0},
      {"string fits", {NLA_STRING, 3, nullptr}, "abc", 0},
      {"string with terminator", {NLA_STRING, 3, nullptr}, std::string("abc\0", 4), 0},
      {"string too long", {NLA_STRING, 3, nullptr}, "abcd", -ERANGE},
      {"string empty", {NLA_STRING, 0, nullptr}, "", -ERANGE},
      {"string no bound", {NLA_STRING, 0, nullptr}, "abcdefgh", 0},
      {"nul string", {NLA_NUL_STRING, 3, nullptr}, std::string("ab\0", 3), 0},
      {"nul string at len", {NLA_NUL_STRING, 3, nullptr}, std::string("abc\0", 4), 0},
      {"nul string zero at 4", {NLA_NUL_STRING, 3, nullptr}, std::string("abcd\0", 5), -EINVAL},
      {"nul string unterminated", {NLA_NUL_STRING, 3, nullptr}, "abc", -EINVAL},
      {"nul string empty", {NLA_NUL_STRING, 0, nullptr}, "", -EINVAL},
      {"nul string no bound", {NLA_NUL_STRING, 0, nullptr}, std::string("hello\0", 6), 0},
      {"nul string early zero", {NLA_NUL_STRING, 3, nullptr}, std::string("a\0cd", 4), -ERANGE},
      {"binary fits", {NLA_BINARY, 4, nullptr}, "abcd", 0},
      {"binary too long", {NLA_BINARY, 4, nullptr}, "abcde", -ERANGE},
      {"nested empty", {NLA_NESTED, 0, nullptr}, "", 0},
      {"nested short", {NLA_NESTED, 0, nullptr}, "ab", -ERANGE},
      {"nested", {NLA_NESTED, 0, nullptr}, "abcd", 0},
      {"compat short", {NLA_NESTED_COMPAT, 2, nullptr}, "a", -ERANGE},
      {"compat struct only", {NLA_NESTED_COMPAT, 2, nullptr}, "abc", 0},
      {"compat no room for header", {NLA_NESTED_COMPAT, 2, nullptr}, "abcdef", -ERANGE},
      {"bitfield", {NLA_BITFIELD32, 0, &mask}, bytes({1, 1}), 0},
      {"bitfield unselected value", {NLA_BITFIELD32, 0, &mask}, bytes({2, 1}), -EINVAL},
      {"bitfield selector outside mask", {NLA_BITFIELD32, 0, &mask}, bytes({0, 4}), -EINVAL},
      {"bitfield value outside mask", {NLA_BITFIELD32, 0, &mask}, bytes({4, 7}), -EINVAL},
      {"bitfield size", {NLA_BITFIELD32, 0, &mask}, bytes({1}) + "abc", -ERANGE},
      {"bitfield without mask", {NLA_BITFIELD32, 0, nullptr}, bytes({1, 1}), -EINVAL},
  };
  for (const Case &c : cases) {
    // The table is indexed by attribute type, so slot 0 stays blank and the rule under test sits
    // at index 1.
    nla_policy policy[2] = {{}, c.pol};
    Stream s;
    s.add(1, c.payload);
    netlink_ext_ack ack{};
    EXPECT_EQ(nla_validate(s.head(), s.len, 1, policy, &ack), c.ret) << c.what;
    // On failure the report points at the offending attribute, here the only one in the stream; on
    // success it stays null.
    EXPECT_EQ(ack.bad_attr, c.ret ? s.head() : nullptr) << c.what;
  }
}

// A bit-field entry names its mask as an object: a number in its place
// (read as an address) does not compile, and the entry allows exactly the
// mask's bits.
template <typename T>
concept BitfieldFromValue = requires(T v) { nla_policy_bitfield32(static_cast<T &&>(v)); };
// With u32 the concept passes a temporary, whose address would not outlive the call, so it must be
// rejected. With const u32 & it passes a named object, which is accepted.
static_assert(!BitfieldFromValue<u32> && BitfieldFromValue<const u32 &>);

TEST(NetlinkValidate, BitfieldEntryReadsItsMaskObject) {
  // Static storage makes the address a constant expression, which the constexpr table below needs.
  static constexpr u32 allowed = 1;
  constexpr nla_policy policy[2] = {{}, nla_policy_bitfield32(allowed)};
  static_assert(policy[1].type == NLA_BITFIELD32 && policy[1].validation_data == &allowed);
  // Selecting a bit and giving it as 0 is valid, and so is selecting nothing. The last case shows
  // that a selector outside the mask fails even when the value is 0.
  const struct {
    u32 value, selector;
    int ret;
  } cases[] = {{1, 1, 0}, {0, 1, 0}, {0, 0, 0}, {2, 2, -EINVAL}, {0x80000000u, 0x80000000u, -EINVAL},
               {0, 0xffffffffu, -EINVAL}};
  for (const auto &c : cases) {
    Stream s;
    s.add(1, bytes({c.value, c.selector}));
    EXPECT_EQ(nla_validate(s.head(), s.len, 1, policy, nullptr), c.ret) << c.value << "/" << c.selector;
  }
}

TEST(NetlinkValidate, CompatInnerAttributeMustFit) {
  nla_policy policy[2] = {{}, {NLA_NESTED_COMPAT, 4, nullptr}};
  // The payload is a 4-byte struct followed by this header alone. A length of 8 would need 12
  // payload bytes and only 8 are there; a length of 4 fits exactly.
  u16 inner[2] = {8, 1};  // claims 4 payload bytes that are not there
  Stream s;
  s.add(1, std::string("abcd") + std::string(reinterpret_cast<char *>(inner), 4));
  EXPECT_EQ(nla_validate(s.head(), s.len, 1, policy, nullptr), -ERANGE);
  inner[0] = 4;
  Stream t;
  t.add(1, std::string("abcd") + std::string(reinterpret_cast<char *>(inner), 4));
  EXPECT_EQ(nla_validate(t.head(), t.len, 1, policy, nullptr), 0);
}

TEST(NetlinkValidate, TypesOutsideThePolicyAreSkippedAndFirstFailureWins) {
  nla_policy policy[3] = {{}, {NLA_U32, 0, nullptr}, {NLA_FLAG, 0, nullptr}};
  Stream s;
  // Types 0 and 7 have no rule to apply. Flag bits are removed before the table lookup, so the
  // third attribute is checked as type 1 and its four bytes satisfy the u32 rule.
  s.add(0, "").add(7, "x").add(1 | NLA_F_NESTED, "abcd").add(2, "x").add(1, "ab");
  netlink_ext_ack ack{};
  EXPECT_EQ(nla_validate(s.head(), s.len, 2, policy, &ack), -ERANGE);
  // The attributes before it take 4, 8 and 8 bytes, which puts the flag at offset 20.
  EXPECT_EQ(ack.bad_attr, s.at(20));  // the flag with a byte, not the short u32 after it
}

// A type beyond NLA_TYPE_MAX is an error in the table and not in the message, so it stops the
// kernel instead of returning a code. The death test runs the call in a child process.
TEST(NetlinkValidateDeathTest, UnknownPolicyType) {
  nla_policy policy[2] = {{}, {NLA_TYPE_MAX + 1, 0, nullptr}};
  Stream s;
  s.add(1, "x");
  EXPECT_DEATH((void)nla_validate(s.head(), s.len, 1, policy, nullptr), "kernel BUG");
}

class NetlinkParse : public ::testing::Test {
 protected:
  // Clears the captured log and sets the process name that the leftover warning prints.
  void SetUp() override {
    host::reset_printk();
    host::set_current_comm("ip");
    // Far from earlier tests, so the leftover warning's rate limit starts afresh.
    jiffies = jiffies + 100000;
  }
};

TEST_F(NetlinkParse, FillsTheTableAndReportsLeftoverBytes) {
  nla_policy policy[4] = {{}, {NLA_U8, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_STRING, 8, nullptr}};
  Stream s;
  // The attributes start at 0, 8, 16 and 24. Type 9 is above the table's maximum of 3 and is
  // skipped, and the two raw bytes are too few for a header.
  s.add(1, "a").add(3, "eth0").add(9, "zz").add(1, "b").raw("\x01\x02");
  nlattr *tb[4];
  // A bogus pointer is planted so that the null check below proves the parser clears the table,
  // including the slot no attribute fills.
  tb[0] = reinterpret_cast<nlattr *>(1);
  ASSERT_EQ(nla_parse(tb, 3, s.head(), s.len, policy, nullptr), 0);
  EXPECT_EQ(tb[0], nullptr);
  EXPECT_EQ(tb[1], s.at(24));  // a later attribute replaces an earlier one
  EXPECT_EQ(*static_cast<char *>(nla_data(tb[1])), 'b');
  EXPECT_EQ(tb[2], nullptr);
  EXPECT_EQ(tb[3], s.at(8));
  EXPECT_EQ(host::printk_messages.count, 1);
  EXPECT_STREQ(host::printk_messages.text,
               KERN_WARNING "netlink: 2 bytes leftover after parsing attributes in process `ip'.\n");
}

TEST_F(NetlinkParse, MalformedAttributeEndsTheWalk) {
  Stream s;
  // The walk cannot step over a length below the header size, so it stops at the second attribute.
  // The third is never reached, and both count as leftover, 8 bytes each. The parse still returns
  // 0.
  s.add(1, "abcd").add(2, "abcd", 2).add(3, "abcd");  // nla_len 2 is below the header
  nlattr *tb[4];
  ASSERT_EQ(nla_parse(tb, 3, s.head(), s.len, nullptr, nullptr), 0);
  EXPECT_NE(tb[1], nullptr);
  EXPECT_EQ(tb[2], nullptr);
  EXPECT_EQ(tb[3], nullptr);
  EXPECT_STREQ(host::printk_messages.text,
               KERN_WARNING "netlink: 16 bytes leftover after parsing attributes in process `ip'.\n");

  // An attribute longer than the stream ends it too.
  host::reset_printk();
  Stream t;
  // The header claims 100 bytes while the stream has 8, so no attribute is stored and all 8 are
  // reported.
  t.add(1, "abcd", 100);
  ASSERT_EQ(nla_parse(tb, 3, t.head(), t.len, nullptr, nullptr), 0);
  EXPECT_EQ(tb[1], nullptr);
  EXPECT_STREQ(host::printk_messages.text,
               KERN_WARNING "netlink: 8 bytes leftover after parsing attributes in process `ip'.\n");
}

TEST_F(NetlinkParse, ValidationFailureIsReturned) {
  nla_policy policy[2] = {{}, {NLA_FLAG, 0, nullptr}};
  Stream s;
  s.add(1, "").add(1, "x");
  nlattr *tb[2];
  netlink_ext_ack ack{};
  EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len, policy, &ack), -ERANGE);
  // The first flag is only a header, so the failing one starts at offset 4. The parser returns on
  // the failure without logging a leftover warning.
  EXPECT_EQ(ack.bad_attr, s.at(4));
  EXPECT_EQ(host::printk_messages.count, 0);
}

TEST_F(NetlinkParse, LeftoverWarningIsRateLimited) {
  Stream s;
  s.add(1, "ab").raw("\x01");
  nlattr *tb[2];
  // Twelve parses each leave one byte over, but only ten warnings are let through in one
  // rate-limit interval; the other two are counted.
  for (int i = 0; i < 12; i++)
    ASSERT_EQ(nla_parse(tb, 1, s.head(), s.len, nullptr, nullptr), 0);
  EXPECT_EQ(host::printk_messages.count, 10);
  host::reset_printk();
  // Moves time past the interval, so the next warning is printed again, preceded by the number
  // that was held back.
  jiffies = jiffies + 501;
  ASSERT_EQ(nla_parse(tb, 1, s.head(), s.len, nullptr, nullptr), 0);
  EXPECT_STREQ(host::printk_messages.text,
               KERN_WARNING "nla_parse: 2 callbacks suppressed\n" KERN_WARNING
                            "netlink: 1 bytes leftover after parsing attributes in process `ip'.\n");
}

TEST(NetlinkRead, FindAndPolicyLen) {
  Stream s;
  s.add(1, "a").add(2 | NLA_F_NESTED, "bb").add(2, "cc");
  // The search ignores the flag bits, so it returns the nested attribute at 8 and not the plain
  // one of the same type after it.
  EXPECT_EQ(nla_find(s.head(), s.len, 2), s.at(8));
  EXPECT_EQ(nla_find(s.head(), s.len, 3), nullptr);
  // The first attribute takes 8 bytes with its padding, so within 7 bytes there is no room for a
  // second.
  EXPECT_EQ(nla_find(s.head(), 7, 2), nullptr);  // outside the given length

  const nla_policy policy[] = {
      {NLA_U8, 0, nullptr},     // 8
      {NLA_U64, 0, nullptr},    // 12
      {NLA_STRING, 5, nullptr},  // 12
      {NLA_STRING, 0, nullptr},  // nothing
      {NLA_NESTED, 0, nullptr},  // 8
      {NLA_MSECS, 0, nullptr},   // 12
  };
  // Each entry counts as header plus payload rounded up to 4, so a string of 5 takes 9 and becomes
  // 12. A string without a bound has no size to add. The sum is 8 + 12 + 12 + 8 + 12.
  EXPECT_EQ(nla_policy_len(policy, 6), 52);
}

TEST(NetlinkRead, Copies) {
  Stream s;
  s.add(1, std::string("abc\0", 4)).add(2, "wxyz");
  const nlattr *str = s.at(0);
  // Unlike the first payload, this one has no terminator, so the string helpers must rely on the
  // attribute's length.
  const nlattr *raw = s.at(8);

  char small[3];
  // The return value is the length of the source without its terminator, even when the copy is
  // cut. A result not below the buffer size therefore tells the caller about truncation.
  EXPECT_EQ(nla_strlcpy(small, str, sizeof(small)), 3u);
  EXPECT_STREQ(small, "ab");
  char big[8];
  ::memset(big, 'x', sizeof(big));
  // The buffer was filled with x beforehand, so this shows that everything after the copied text
  // is zeroed and not just one terminator.
  EXPECT_EQ(nla_strlcpy(big, raw, sizeof(big)), 4u);
  EXPECT_EQ(std::string(big, 8), std::string("wxyz\0\0\0\0", 8));
  // With size 0 there is no room even for a terminator, yet the source length is still returned.
  EXPECT_EQ(nla_strlcpy(big, raw, 0), 4u);

  char buf[6];
  // Copies the smaller of the two sizes and returns that count; space left in the destination is
  // zeroed.
  EXPECT_EQ(nla_memcpy(buf, raw, 6), 4);
  EXPECT_EQ(std::string(buf, 6), std::string("wxyz\0\0", 6));
  EXPECT_EQ(nla_memcpy(buf, raw, 2), 2);

  long live = host::kmalloc_live();
  char *dup = nla_strdup(str, GFP_KERNEL);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "abc");
  kfree(dup);
  // Makes the next allocation fail, so the duplicate must be null. The unchanged live count then
  // shows that neither path left memory behind.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(nla_strdup(raw, GFP_KERNEL), nullptr);
  EXPECT_EQ(host::kmalloc_live(), live);

  EXPECT_EQ(nla_memcmp(raw, "wxyz", 4), 0);
  // Different lengths decide before any byte is compared, and the result is the difference, 4 - 3.
  EXPECT_EQ(nla_memcmp(raw, "wxy", 3), 1);
  EXPECT_GT(nla_memcmp(raw, "wxya", 4), 0);
  EXPECT_EQ(nla_strcmp(str, "abc"), 0);  // the terminator is not compared
  // Without its terminator the payload has 3 characters against 4, which gives -1. With equal
  // lengths, as in the next check, the bytes decide.
  EXPECT_EQ(nla_strcmp(str, "abcd"), -1);
  EXPECT_LT(nla_strcmp(str, "abd"), 0);
  EXPECT_EQ(nla_strcmp(raw, "wxyz"), 0);
}

class NetlinkWrite : public ::testing::Test {
 protected:
  void TearDown() override {
    if (skb_)
      host::skb_free(skb_);
  }
  // Keeps the buffer for TearDown to free. It remembers only one, so a test that needs a second
  // allocates and frees that itself.
  skbuff *make(size_t size, size_t align = 8) { return skb_ = host::skb_alloc(size, align); }
  skbuff *skb_ = nullptr;
};

TEST_F(NetlinkWrite, PutPadsToFourBytes) {
  skbuff *skb = make(64);
  // Header and text make 9 bytes, which is what nla_len records. The buffer grows by 12, and the
  // three padding bytes are zeroed.
  ASSERT_EQ(nla_put(skb, 7, 5, "hello"), 0);
  EXPECT_EQ(host::skb_len(skb), 12u);
  const unsigned char *d = host::skb_data(skb);
  nlattr h;
  ::memcpy(&h, d, sizeof(h));
  EXPECT_EQ(h.nla_len, 9);
  EXPECT_EQ(h.nla_type, 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 4), 8), std::string("hello\0\0\0", 8));
  EXPECT_EQ(d[12], 0xa5);  // nothing written past the attribute
}

// A nest is opened with the plain type; only the flagged form sets
// NLA_F_NESTED. The end fixes the length over what was put inside.
TEST_F(NetlinkWrite, NestTypes) {
  skbuff *skb = make(64);
  nlattr *plain = nla_nest_start(skb, 9);
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(nla_put_u32(skb, 2, 1400), 0);
  // The nest's own header of 4 and the u32 attribute of 8 give a length of 12. The flagged nest
  // then starts at offset 12 and, left empty, is just its header.
  nla_nest_end(skb, plain);
  nlattr *flagged = nla_nest_start_flagged(skb, 12);
  ASSERT_NE(flagged, nullptr);
  nla_nest_end(skb, flagged);
  nlattr h;
  ::memcpy(&h, host::skb_data(skb), sizeof(h));
  EXPECT_EQ(h.nla_type, 9);
  EXPECT_EQ(h.nla_len, 12);
  ::memcpy(&h, host::skb_data(skb) + 12, sizeof(h));
  EXPECT_EQ(h.nla_type, 12 | NLA_F_NESTED);
  EXPECT_EQ(h.nla_len, 4);
}

TEST_F(NetlinkWrite, ShortRoomIsRefused) {
  // Every request here rounds up to 12 bytes, one more than the buffer has.
  skbuff *skb = make(11);
  EXPECT_EQ(nla_put(skb, 1, 5, "hello"), kEmsgsize);
  EXPECT_EQ(nla_reserve(skb, 1, 5), nullptr);
  EXPECT_EQ(nla_reserve_nohdr(skb, 9), nullptr);
  EXPECT_EQ(nla_put_nohdr(skb, 9, "123456789"), kEmsgsize);
  EXPECT_EQ(nla_append(skb, 9, "123456789"), kEmsgsize);  // 12 bytes needed
  EXPECT_EQ(host::skb_len(skb), 0u);
  // The refused calls must not have used any room, so an attribute of exactly 8 bytes still fits.
  EXPECT_EQ(nla_put(skb, 1, 4, "abcd"), 0);
  EXPECT_EQ(host::skb_len(skb), 8u);

  // A buffer with page fragments has no room at its tail.
  skbuff *frag = host::skb_alloc(64);
  host::skb_set_data_len(frag, 100);
  EXPECT_EQ(nla_put(frag, 1, 1, "a"), kEmsgsize);
  EXPECT_EQ(nla_put_64bit(frag, 1, 8, "12345678", 0), kEmsgsize);
  host::skb_free(frag);
}

TEST_F(NetlinkWrite, Put64bitAlignsThePayload) {
  skbuff *skb = make(64, 8);
  const u64 value = 0x1122334455667788ull;
  // The tail is 8-aligned, so a 4-byte header alone would leave the payload misaligned. An empty
  // attribute of type 9 goes first, which puts the payload at offset 8 and the total at 16.
  ASSERT_EQ(nla_put_64bit(skb, 3, 8, &value, 9), 0);
  unsigned char *d = host::skb_data(skb);
  nlattr pad, attr;
  ::memcpy(&pad, d, 4);
  ::memcpy(&attr, d + 4, 4);
  EXPECT_EQ(pad.nla_len, 4);
  EXPECT_EQ(pad.nla_type, 9);
  EXPECT_EQ(attr.nla_len, 12);
  EXPECT_EQ(attr.nla_type, 3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d + 8) % 8, 0u);
  EXPECT_EQ(::memcmp(d + 8, &value, 8), 0);
  EXPECT_EQ(host::skb_len(skb), 16u);

  // Now the tail is 8-aligned again: the next one pads too; a tail at 4 mod
  // 8 needs no pad.
  ASSERT_NE(nla_reserve(skb, 1, 0), nullptr);
  // The empty attribute moved the tail to 20. The new header brings the payload to 24, already
  // aligned, so only 12 bytes are added.
  ASSERT_EQ(nla_put_64bit(skb, 4, 8, &value, 9), 0);
  EXPECT_EQ(host::skb_len(skb), 20u + 12u);
}

TEST_F(NetlinkWrite, RoomTestCountsThePad) {
  skbuff *skb = make(12, 8);  // an aligned tail needs 4 + 12 bytes
  const u64 value = 1;
  // Without the pad the attribute would need exactly the 12 bytes available, so the room test has
  // to include it. A refusal must not leave a lone pad behind either.
  EXPECT_EQ(nla_put_64bit(skb, 3, 8, &value, 9), kEmsgsize);
  EXPECT_EQ(nla_reserve_64bit(skb, 3, 8, 9), nullptr);
  EXPECT_EQ(host::skb_len(skb), 0u);

  skbuff *odd = host::skb_alloc(12, 4);  // tail at 4 mod 8: no pad, 12 bytes fit
  EXPECT_EQ(nla_put_64bit(odd, 3, 8, &value, 9), 0);
  EXPECT_EQ(host::skb_len(odd), 12u);
  host::skb_free(odd);
}

TEST_F(NetlinkWrite, NohdrAndAppend) {
  skbuff *skb = make(32);
  ASSERT_EQ(nla_put_nohdr(skb, 3, "abc"), 0);
  unsigned char *d = host::skb_data(skb);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 4), std::string("abc\0", 4));
  // Five bytes are rounded up to 8, and the whole area is zeroed, padding included.
  void *z = nla_reserve_nohdr(skb, 5);
  ASSERT_EQ(z, d + 4);
  EXPECT_EQ(std::string(static_cast<char *>(z), 8), std::string(8, '\0'));
  ASSERT_EQ(nla_append(skb, 3, "xyz"), 0);
  // The pieces take 4, 8 and 3 bytes. The append leaves the tail unaligned, so anything that needs
  // alignment cannot simply follow it.
  EXPECT_EQ(host::skb_len(skb), 15u);  // unpadded
}

// The double-underscore writer leaves the room check to its caller. Here 12 bytes are needed and 8
// exist, so it ends in a kernel BUG instead of an error code. That happens in the child process,
// and TearDown still frees the buffer here.
TEST_F(NetlinkWrite, UncheckedWriterStopsAtTheEnd) {
  skbuff *skb = make(8);
  EXPECT_DEATH(__nla_put(skb, 1, 5, "hello"), "kernel BUG");
}

}  // namespace
