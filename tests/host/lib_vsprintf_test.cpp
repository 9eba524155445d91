// The bounded formatter: conversions, truncation, pointer extensions, and the
// exact-size allocating forms.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>

#include <host/alloc.h>
#include <host/kallsyms.h>
#include <host/services.h>
#include <zavik/bitops.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/gfp.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

// The kernel's own conversions (%p extensions, %q) confuse the compiler's checks.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace zavik {
namespace {

// Formats into a local buffer and checks that the returned length equals the stored text. It
// therefore suits only results shorter than 1024 bytes with no zero byte inside; truncation is
// tested with direct snprintf calls.
std::string F(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  EXPECT_EQ(static_cast<size_t>(n), strlen(buf)) << fmt;
  return buf;
}

// Builds a pointer from a plain number, for conversions that print the address or must refuse to
// follow it.
void *P(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(VsprintfTest, IntegerConversions) {
  // The sign counts toward the width: -42 in five columns becomes -0042, with two zeros and not
  // three.
  EXPECT_EQ(F("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042");
  EXPECT_EQ(F("%+d|% d|%+d|%i", 5, 5, -5, -7), "+5| 5|-5|-7");
  // A hexadecimal zero keeps its prefix and prints 0x0, unlike standard C; an octal zero below
  // stays a single 0.
  EXPECT_EQ(F("%x|%X|%#x|%#X|%#x", 255, 255, 255, 255, 0), "ff|FF|0xff|0XFF|0x0");
  EXPECT_EQ(F("%o|%#o|%#o", 8, 8, 0), "10|010|0");
  EXPECT_EQ(F("%#5o|%-#5o|", 8, 8), "  010|010  |");  // the 0 prefix counts toward the width
  // Precision 0 still prints a zero value as 0, where standard C prints nothing. In %8.5d the
  // precision first gives 00042 and spaces then fill eight columns; a minus flag cancels zero
  // padding.
  EXPECT_EQ(F("%.0d|%.5d|%8.5d|%-05d|", 0, 42, 42, 42), "0|00042|   00042|42   |");
  // The width of 8 includes the prefix, leaving six places for 00001f.
  EXPECT_EQ(F("%#08x|%-#8x|", 0x1f, 0x1f), "0x00001f|0x1f    |");
  EXPECT_EQ(F("%u|%u", 0u, 4294967295u), "0|4294967295");
  // The argument is narrowed to the named type first: 255 as a signed char is -1 and 256 as an
  // unsigned char is 0.
  EXPECT_EQ(F("%hhd|%hhu|%hd|%hu", 255, 256, 65535, 65536), "-1|0|-1|0");
  EXPECT_EQ(F("%tx", static_cast<ptrdiff_t>(-1)), "ffffffffffffffff");
  // l and z are the kernel's 32-bit types.
  EXPECT_EQ(F("%lx|%ld|%lu", -1L, static_cast<long>(-5), 7UL), "ffffffff|-5|7");
  EXPECT_EQ(F("%zu|%zd|%zx", static_cast<size_t>(5), static_cast<ssize_t>(-1),
              static_cast<size_t>(-1)),
            "5|-1|ffffffff");
  EXPECT_EQ(F("%lld|%llu|%llx|%Lx", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL, 1ULL << 40),
            "-9223372036854775808|18446744073709551615|123456789abcdef|10000000000");
}

TEST(VsprintfTest, DecimalDigitsOfSixtyFourBitValues) {
  // The divide-free conversion against the host's.
  std::vector<unsigned long long> values = {0,          9,          10,         99,
                                            100,        9999,       10000,      99999999,
                                            100000000,  4294967295, 4294967296, 999999999999ULL,
                                            1ULL << 48, (1ULL << 48) - 1, ULLONG_MAX, ULLONG_MAX - 1};
  // A fixed start value keeps failures repeatable, and it must not be zero, since the shift and
  // xor steps below would then yield nothing but zeros.
  unsigned long long x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 2000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The growing shift spreads the values over all magnitudes, from full 64-bit numbers down to a
    // single bit at i % 64 = 63.
    values.push_back(x >> (i % 64));
  }
  for (unsigned long long v : values) {
    ASSERT_EQ(F("%llu", v), std::to_string(v));
    char digits[24];
    // num_to_str returns the number of digits, and the string is built from that count without
    // relying on a terminator. The largest value has 20 digits, so 24 bytes suffice.
    int n = num_to_str(digits, sizeof(digits), v);
    ASSERT_EQ(std::string(digits, n), std::to_string(v));
  }
}

TEST(VsprintfTest, CharsStringsAndPercent) {
  EXPECT_EQ(F("%c|%3c|%-3c|", 'A', 'B', 'C'), "A|  B|C  |");
  EXPECT_EQ(F("%s|%.2s|%5s|%-5s|", "abc", "abc", "ab", "ab"), "abc|ab|   ab|ab   |");
  // A small address such as 12 is treated like null, and (null) is printed in full even when it is
  // wider than the field.
  EXPECT_EQ(F("%s|%3s", static_cast<char *>(nullptr), P(12)), "(null)|(null)");
  EXPECT_EQ(F("%5%|%%"), "%|%");
  // A negative star width means left alignment in the absolute width, so -4 prints 2 followed by
  // three spaces.
  EXPECT_EQ(F("%*d|%*d|", 4, 1, -4, 2), "   1|2   |");
  // A negative star precision counts as 0 and prints nothing, whereas standard C would ignore it
  // and print the whole string.
  EXPECT_EQ(F("%.*s|%.*s|", -1, "abc", 2, "abc"), "|ab|");
}

TEST(VsprintfTest, BoundsAndReturnedLength) {
  // Size 0 with a null buffer only measures: nothing is stored and the full length comes back.
  EXPECT_EQ(snprintf(nullptr, 0, "hello %d", 42), 8);

  char buf[16];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(snprintf(buf, 1, "hello"), 5);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'x');

  // Every size: the full length is returned, the output cut and terminated,
  // nothing written from buf + size on.
  const std::string full = "[    ab|0x00ff|hello]";
  // The full text has 21 characters, so each size from 0 to 13 truncates it, with cuts falling in
  // the padding, the prefix and the digits. All sizes stay below the 16-byte buffer, which leaves
  // bytes to check for overruns.
  for (size_t size = 0; size < 14; size++) {
    memset(buf, 'x', sizeof(buf));
    int n = snprintf(buf, size, "[%6s|%#06x|%s]", "ab", 255, "hello");
    EXPECT_EQ(n, static_cast<int>(full.size()));
    if (size)
      EXPECT_EQ(std::string(buf), full.substr(0, size - 1));
    for (size_t i = size; i < sizeof(buf); i++)
      ASSERT_EQ(buf[i], 'x') << size;
  }

  // scnprintf returns what was stored without the terminator: 4 of the 11 characters fit in size
  // 5, and size 0 gives 0.
  EXPECT_EQ(scnprintf(buf, 5, "hello world"), 4);
  EXPECT_EQ(scnprintf(buf, 0, "hello"), 0);
  EXPECT_EQ(scnprintf(buf, sizeof(buf), "hi"), 2);
  EXPECT_EQ(sprintf(buf, "%d-%d", 1, 2), 3);
  EXPECT_STREQ(buf, "1-2");
}

TEST(VsprintfTest, NegativeSizeWritesNothing) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  host::reset_warnings();
  // One more than INT_MAX is negative when seen as an int; such a size is refused with a warning
  // and a result of 0.
  EXPECT_EQ(snprintf(buf, static_cast<size_t>(INT_MAX) + 1, "abc"), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(host::warnings.count, 1);
}

TEST(VsprintfTest, UnsupportedConversionStopsTheOutput) {
  host::reset_warnings();
  // Everything after the unknown conversion is dropped, including %d, because the formatter cannot
  // tell which argument would come next.
  EXPECT_EQ(F("ab%qcd%d", 5), "ab");
  // One warning per boot, with the conversion character.
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "Please remove unsupported %q in format string\n");
  // %n is unsupported too: it ends the output and stores nothing through its pointer, which is why
  // null can be passed.
  EXPECT_EQ(F("x%ny", nullptr), "x");
  EXPECT_EQ(F("tail%"), "tail");
  EXPECT_EQ(F("%Zd%d", 1, 2), "");
  // The unsupported conversions since the first warning have added none.
  EXPECT_EQ(host::warnings.count, 1);
}

TEST(VsprintfTest, OversizedStarWidthAndPrecisionAreClamped) {
  host::reset_warnings();
  // With size 0 the result is the clamped width itself: 16777216 is cut to 8388607, or 2^23 - 1.
  EXPECT_EQ(snprintf(nullptr, 0, "%*d", 1 << 24, 1), 8388607);
  EXPECT_STREQ(host::warnings.message, "field width 16777216 too large");
  // The clamp for precision is lower, 2^15 - 1, and the value 1 is filled with zeros to that many
  // digits.
  EXPECT_EQ(snprintf(nullptr, 0, "%.*d", 1 << 16, 1), 32767);
  EXPECT_STREQ(host::warnings.message, "precision 65536 too large");
}

TEST(VsprintfTest, PlainPointers) {
  // Without a width a pointer takes eight columns: addresses are filled with zeros, null with
  // spaces. An explicit width pads with spaces instead, so 0xabc in 12 columns has no leading
  // zeros.
  EXPECT_EQ(F("%p|%p|%-10p|%12p", nullptr, P(0x1234), nullptr, P(0xabc)),
            "  (null)|00001234|(null)    |         abc");
  // Letters outside the table print the address, and are swallowed.
  EXPECT_EQ(F("%px|%pp!|%pOx", P(0x10), P(0x20), P(0x30)), "00000010|00000020!|00000030");
  EXPECT_EQ(F("%pOF", P(0x30)), "(!OF)");
}

TEST(VsprintfTest, RestrictedPointers) {
  // This global is restored at the end. The checks are all EXPECT, which carry on after a failure,
  // so the restoring lines are always reached.
  int saved = kptr_restrict;
  kptr_restrict = 0;
  EXPECT_EQ(F("%pK|%pK", nullptr, P(0xbeef)), "00000000|0000beef");
  // Level 2 hides the address from everyone, whatever their capabilities.
  kptr_restrict = 2;
  EXPECT_EQ(F("%pK", P(0xbeef)), "00000000");
  // Level 1 depends on the current task's credentials, which say nothing about the caller inside
  // an interrupt, so those contexts print pK-error.
  kptr_restrict = 1;
  host::preempt_count_value = HARDIRQ_OFFSET;
  EXPECT_EQ(F("%pK|%10pK", P(0xbeef), P(0xbeef)), "pK-error|  pK-error");
  host::preempt_count_value = SOFTIRQ_OFFSET;
  EXPECT_EQ(F("%pK", P(0xbeef)), "pK-error");
  host::preempt_count_value = SOFTIRQ_DISABLE_OFFSET;  // bottom halves off is not serving one
  EXPECT_EQ(F("%pK", P(0xbeef)), "00000000");
  host::preempt_count_value = 0;
  // Outside interrupts: the address for a task with CAP_SYSLOG under its own ids.
  cred c{};
  const cred *saved_cred = current->cred;
  // c lives on this stack frame, so the saved pointer must be put back before the test returns.
  current->cred = &c;
  const struct {
    bool syslog;
    kuid_t euid;
    kgid_t egid;
    const char *out;
  } cases[] = {
      {false, 0, 0, "00000000"},
      {true, 0, 0, "0000beef"},
      {true, 5, 0, "00000000"},  // effective user id not the real one
      {true, 0, 5, "00000000"},  // effective group id not the real one
  };
  for (const auto &k : cases) {
    // The mask has one bit per capability number, so only CAP_SYSLOG is granted here.
    host::noaudit_caps = k.syslog ? 1ull << CAP_SYSLOG : 0;
    // The real ids in c stay 0 from its initialisation, so an effective id of 5 makes the pair
    // differ.
    c.euid = k.euid;
    c.egid = k.egid;
    EXPECT_EQ(F("%pK", P(0xbeef)), k.out) << k.syslog << " " << k.euid << " " << k.egid;
  }
  host::noaudit_caps = 0;
  current->cred = saved_cred;
  kptr_restrict = saved;
}

// Dentry names: the last one to four components, a leading '/' when the walk
// reaches the root, cut at the precision and widened to the width.
TEST(VsprintfTest, DentryNames) {
  dentry root{}, etc{}, conf{};
  // A root is its own parent, which is how the walk knows where to stop.
  root.d_parent = &root;
  root.d_name.name = reinterpret_cast<const unsigned char *>("/");
  etc.d_parent = &root;
  etc.d_name.name = reinterpret_cast<const unsigned char *>("etc");
  conf.d_parent = &etc;
  conf.d_name.name = reinterpret_cast<const unsigned char *>("hosts");
  // Only three levels exist, so asking for four components gives the same path as asking for
  // three.
  EXPECT_EQ(F("%pd|%pd2|%pd3|%pd4", &conf, &conf, &conf, &conf), "hosts|etc/hosts|/etc/hosts|/etc/hosts");
  EXPECT_EQ(F("%pd|%pd2", &root, &etc), "/|/etc");
  // The precision applies to the joined path: etc/hosts cut to six characters is etc/ho.
  EXPECT_EQ(F("%.6pd2|%8pd|%-8pd|", &conf, &etc, &etc), "etc/ho|     etc|etc     |");
  file f{};
  f.f_path.dentry = &conf;
  EXPECT_EQ(F("%pD|%pD2", &f, &f), "hosts|etc/hosts");
}

// Block devices: the disk's name, and a partition's number after a 'p' when
// the name ends in a digit.
TEST(VsprintfTest, BlockDeviceNames) {
  gendisk disk0{}, rdisk{};
  strlcpy(disk0.disk_name, "disk0", sizeof(disk0.disk_name));
  strlcpy(rdisk.disk_name, "rdisk", sizeof(rdisk.disk_name));
  hd_struct part3{};
  part3.partno = 3;
  block_device whole{}, p0{}, p3{};
  whole.bd_disk = &disk0;
  // The disk's own part0 has partition number 0 here, so the name is printed alone.
  whole.bd_part = &disk0.part0;
  p0.bd_disk = &disk0;
  p0.bd_part = &part3;
  p3.bd_disk = &rdisk;
  p3.bd_part = &part3;
  // The p keeps the partition number apart from a name ending in a digit: disk0 gives disk0p3,
  // while rdisk gives rdisk3.
  EXPECT_EQ(F("%pg|%pg|%pg", &whole, &p0, &p3), "disk0|disk0p3|rdisk3");
}

TEST(VsprintfTest, Symbols) {
  // The symbol table is shared by the whole test program, so it is emptied before and after use.
  host::kallsyms_reset();
  host::kallsyms_add("do_work", 0x1000, 0x40, nullptr);
  host::kallsyms_add("mod_fn", 0x2000, 0x10, "mymod");
  // do_work covers 0x1000 to 0x103f, so 0x1010 prints as offset 0x10 of size 0x40. The lowercase
  // forms omit offset and size, and a module's symbol gets the module name in brackets.
  EXPECT_EQ(F("%pS|%pF|%ps|%pf", P(0x1010), P(0x1010), P(0x1010), P(0x2004)),
            "do_work+0x10/0x40|do_work+0x10/0x40|do_work|mod_fn [mymod]");
  EXPECT_EQ(F("%pS", P(0x3000)), "0x3000");
  // A return address just past the function still names it.
  EXPECT_EQ(F("%pB|%pS", P(0x1040), P(0x1040)), "do_work+0x40/0x40|0x1040");
  // The added R makes 0x1011 print as offset 0x10 instead of 0x11.
  EXPECT_EQ(F("%pSR", P(0x1011)), "do_work+0x10/0x40");
  // Letters after %pS are swallowed; width and precision apply to the text.
  EXPECT_EQ(F("%pSfoo!|%.4ps|%9ps|", P(0x1000), P(0x1000), P(0x1000)),
            "do_work+0x0/0x40!|do_w|  do_work|");
  host::kallsyms_reset();
}

TEST(VsprintfTest, Resources) {
  struct Case {
    resource_size_t start, end;
    unsigned long flags;
    const char *fmt, *text;
  } cases[] = {
      {0x18000000, 0x1800ffff, IORESOURCE_MEM, "%pR", "[mem 0x18000000-0x1800ffff]"},
      {0x18000000, 0x1800ffff, IORESOURCE_MEM, "%pr", "[mem 0x18000000-0x1800ffff flags 0x200]"},
      {0x3f8, 0x3ff, IORESOURCE_IO, "%pR", "[io  0x03f8-0x03ff]"},
      {5, 5, IORESOURCE_IRQ, "%pR", "[irq 5]"},
      {0, 0xff, IORESOURCE_BUS, "%pR", "[bus 00-ff]"},
      {0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH,
       "%pR", "[mem size 0x00001000 64bit pref]"},
      {1, 2, IORESOURCE_DMA | IORESOURCE_WINDOW | IORESOURCE_DISABLED, "%pR",
       "[dma 1-2 window disabled]"},
      {0x10, 0x10, IORESOURCE_UNSET, "%pR", "[??? 0x00000010 flags 0x20000000]"},
      {0x10, 0x1f, IORESOURCE_MEM, "%-30pRxy|", "[mem 0x00000010-0x0000001f]   |"},
  };
  for (const Case &c : cases) {
    resource res = {};
    res.start = c.start;
    res.end = c.end;
    res.flags = c.flags;
    EXPECT_EQ(F(c.fmt, &res), c.text) << c.fmt << " " << c.text;
  }
}

TEST(VsprintfTest, HexBuffers) {
  // The star width is the number of bytes to dump, not a column count. Without one a single byte
  // is printed, and with 0 none.
  const u8 b[] = {0x01, 0x02, 0xab};
  EXPECT_EQ(F("%*ph|%*phC|%*phD|%*phN|%ph|%*ph|", 3, b, 3, b, 3, b, 3, b, b, 0, b),
            "01 02 ab|01:02:ab|01-02-ab|0102ab|01||");
  // A small address is reported as (null) instead of being read.
  EXPECT_EQ(F("%*ph", 3, P(16)), "(null)");
  u8 big[100] = {};
  // Dumps stop at 64 bytes. Each takes two digits and a separator, except that the last has no
  // separator, which gives 191 characters.
  EXPECT_EQ(F("%*ph", 100, big).size(), 64u * 3 - 1);
}

TEST(VsprintfTest, Bitmaps) {
  unsigned long map[2] = {};
  for (int bit : {0, 1, 2, 3, 8, 40})
    map[bit / BITS_PER_LONG] |= 1UL << (bit % BITS_PER_LONG);
  // The map prints in 32-bit groups, highest first. Bits 0-3 and 8 give 0000010f; bit 40 is bit 8
  // of the upper group, which has only 16 bits left and so prints four digits, 0100.
  EXPECT_EQ(F("%*pb|%*pbl", 48, map, 48, map), "0100,0000010f|0-3,8,40");
  // The width is the number of bits, so 9 leaves out bit 40 and needs three digits.
  EXPECT_EQ(F("%*pb|%*pbl", 9, map, 9, map), "10f|0-3,8");
  EXPECT_EQ(F("[%pb][%*pbl]", map, 0, map), "[][]");
  unsigned long full[2] = {~0UL, ~0UL};
  EXPECT_EQ(F("%*pb|%*pbl", 64, full, 64, full), "ffffffff,ffffffff|0-63");
}

TEST(VsprintfTest, MacAndIpAddresses) {
  const u8 mac[6] = {0x00, 0x01, 0x02, 0x0a, 0x0b, 0xff};
  EXPECT_EQ(F("%pM|%pMR|%pMF|%pm|%pmR", mac, mac, mac, mac, mac),
            "00:01:02:0a:0b:ff|ff:0b:0a:02:01:00|00-01-02-0a-0b-ff|0001020a0bff|ff0b0a020100");
  // For addresses the width is a real column count: 17 characters get three spaces in front.
  EXPECT_EQ(F("%20pM|", mac), "   00:01:02:0a:0b:ff|");

  const u8 ip4[4] = {192, 168, 1, 2};
  // Only l reverses the octets; h and n print them in memory order. The lowercase i fills each
  // octet to three digits.
  EXPECT_EQ(F("%pI4|%pi4|%pI4l|%pI4h|%pI4n", ip4, ip4, ip4, ip4, ip4),
            "192.168.1.2|192.168.001.002|2.1.168.192|192.168.1.2|192.168.1.2");
  const u8 zero4[4] = {0, 0, 0, 0};
  EXPECT_EQ(F("%pI4|%pi4", zero4, zero4), "0.0.0.0|000.000.000.000");

  u8 ip6[16];
  for (int i = 0; i < 16; i++)
    ip6[i] = static_cast<u8>(i);
  EXPECT_EQ(F("%pI6|%pi6", ip6, ip6),
            "0001:0203:0405:0607:0809:0a0b:0c0d:0e0f|000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(F("%pIx", ip6), F("%p", ip6));
}

// Only the longest run of two or more zero groups is shortened. Two kinds of address end in dotted
// form, as the fe80 and ffff rows show: 0xc0a8, 0x0101 becomes 192.168.1.1.
TEST(VsprintfTest, CompressedIpv6) {
  struct Case {
    u16 groups[8];
    const char *text;
  } cases[] = {
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},  // equal runs: the first wins
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}, "2001:db8:0:0:1::"},   // the longer run wins
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero stays
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc0a8, 0x0101}, "fe80::200:5efe:192.168.1.1"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
      {{0x1, 0xab, 0xfff, 0xf000, 0, 0, 0, 0x10}, "1:ab:fff:f000::10"},
  };
  for (const Case &c : cases) {
    u8 addr[16];
    for (int i = 0; i < 8; i++) {
      // Groups are stored high byte first, the order of the address on the wire: 0x2001 becomes
      // 0x20, 0x01.
      addr[2 * i] = static_cast<u8>(c.groups[i] >> 8);
      addr[2 * i + 1] = static_cast<u8>(c.groups[i]);
    }
    EXPECT_EQ(F("%pI6c", addr), c.text);
  }
}

TEST(VsprintfTest, SocketAddresses) {
  struct {
    u16 family;
    u8 port[2];
    u8 addr[4];
    u8 zero[8];
  } sin = {2, {0x00, 0x50}, {10, 0, 0, 1}, {}};
  // The port bytes are in network order, so 0x00, 0x50 is 80. The l modifier reverses the address
  // but leaves the port alone.
  EXPECT_EQ(F("%pIS|%pISp|%piSp|%pISpl", &sin, &sin, &sin, &sin),
            "10.0.0.1|10.0.0.1:80|010.000.000.001:80|1.0.0.10:80");

  struct {
    u16 family;
    u8 port[2];
    u8 flowinfo[4];
    u8 addr[16];
    u32 scope_id;
  } sin6 = {10, {0x01, 0xbb}, {0xf0, 0x01, 0x02, 0x03}, {0x20, 0x01, 0x0d, 0xb8}, 3};
  sin6.addr[15] = 1;
  // A port puts the address in brackets. f adds the flow label after a slash, with the top four
  // bits masked off, so 0xf0010203 prints as 66051; s adds the scope id after a percent sign.
  EXPECT_EQ(F("%pIS|%pISc|%pISpc|%pISpfsc", &sin6, &sin6, &sin6, &sin6),
            "2001:0db8:0000:0000:0000:0000:0000:0001|2001:db8::1|[2001:db8::1]:443|"
            "[2001:db8::1]:443/66051%3");

  // Only two bytes exist here, so the family has to be checked before anything behind it is read.
  u16 other = 1;
  EXPECT_EQ(F("%pIS", &other), "(invalid address)");
}

TEST(VsprintfTest, SocketAddressWithHugeWidthStaysInItsBuffer) {
  struct {
    u16 family;
    u8 port[2];
    u8 addr[4];
    u8 zero[8];
  } sin = {2, {0x00, 0x50}, {10, 0, 0, 1}, {}};
  // The caller's width applies to the port too; the local text is cut
  // rather than overrun.
  std::string s = F("%100pISp", &sin);
  EXPECT_EQ(s.size(), 100u);
  EXPECT_NE(s.find("10.0.0.1:"), std::string::npos);
}

TEST(VsprintfTest, EscapedBuffersAndUuids) {
  const char raw[] = "a\nb\x80";
  const char nul[] = {'x', 0, 'y'};
  // The star width is the byte count, and without one a single byte is escaped. By default only
  // unprintable bytes change, with 0x80 as octal 200; h turns each byte into hexadecimal, and n
  // writes the zero byte as \0.
  EXPECT_EQ(F("%*pE|%*pEh|%pE|%*pEn|", 4, raw, 2, raw, raw, 3, nul), "a\\nb\\200|\\x61\\x0a|a|x\\0y|");
  EXPECT_EQ(F("%*pE", 0, raw), "");
  EXPECT_EQ(F("%*pE", 2, P(4)), "(null)");

  u8 u[16];
  // Each byte repeats its index as both digits, so the expected text shows where every byte went.
  for (int i = 0; i < 16; i++)
    u[i] = static_cast<u8>(i * 0x11);
  EXPECT_EQ(F("%pU|%pUb", u, u),
            "00112233-4455-6677-8899-aabbccddeeff|00112233-4455-6677-8899-aabbccddeeff");
  // The l forms swap the bytes within the first three fields, of 4, 2 and 2 bytes, and leave the
  // last eight in order. An uppercase letter selects uppercase digits.
  EXPECT_EQ(F("%pUB|%pUl|%pUL", u, u, u),
            "00112233-4455-6677-8899-AABBCCDDEEFF|33221100-5544-7766-8899-aabbccddeeff|"
            "33221100-5544-7766-8899-AABBCCDDEEFF");
}

// Formats outer (one %pV) into a buffer of size bytes with the nested format.
std::string nested(size_t size, int *len, const char *outer, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The structure holds a pointer to ap, so va_end must wait until snprintf has consumed the
  // nested arguments.
  va_format vaf = {fmt, &ap};
  char buf[64];
  *len = snprintf(buf, size, outer, &vaf);
  va_end(ap);
  return buf;
}

TEST(VsprintfTest, NestedFormats) {
  int len;
  EXPECT_EQ(nested(64, &len, "[%pV]", "%d-%s", 5, "x"), "[5-x]");
  EXPECT_EQ(nested(64, &len, "[%20pV]", "%d", 7), "[7]");  // the outer width does not apply
  // The nested length counts even when it does not fit.
  EXPECT_EQ(nested(4, &len, "%pV!", "abcdef"), "abc");
  // Six nested characters and the exclamation mark are counted, though only three were stored.
  EXPECT_EQ(len, 7);
  EXPECT_EQ(nested(7, &len, "%pV!", "abcdef"), "abcdef");
}

TEST(VsprintfTest, WordsAndFlagNames) {
  u64 features = 0x1234;
  phys_addr_t phys = 0x1000;
  dma_addr_t dma = 0xfeed;
  // Addresses are passed by pointer and print at a fixed size with the prefix, so the width of 20
  // changes nothing. The feature word is 64 bits and takes 16 digits.
  EXPECT_EQ(F("%pNF|%pN|%pa|%pap|%pad|%20pa", &features, P(0x10), &phys, &phys, &dma, &phys),
            "0x0000000000001234|0x00000010|0x00001000|0x00001000|0x0000feed|0x00001000");

  unsigned long page = 0x1 | 0x2 | 0x400000;  // bits above the 21 page flags are dropped
  gfp_t gfp = GFP_KERNEL | __GFP_ZERO | 0x2000000;
  gfp_t atomic = GFP_ATOMIC;
  unsigned long vma = 0x3 | 0x800000;
  unsigned long none = 0;
  // Combined masks are matched before single bits, so GFP_KERNEL appears as one name. Leftover
  // bits without a name print as one hexadecimal number for gfp and vma flags, and no flags at all
  // give empty text.
  EXPECT_EQ(F("%pGp|%pGg|%pGg|%pGv|[%pGv]", &page, &gfp, &atomic, &vma, &none),
            "locked|error|GFP_KERNEL|__GFP_ZERO|0x2000000|GFP_ATOMIC|read|write|0x800000|[]");
  host::reset_warnings();
  EXPECT_EQ(F("[%pGx]", &page), "[]");
  EXPECT_STREQ(host::warnings.message, "Unsupported flags modifier: x\n");
}

// The result may be a constant string itself and not a copy, so it has to be released with
// kfree_const.
const char *const_fmt(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *c = kvasprintf_const(GFP_KERNEL, fmt, ap);
  va_end(ap);
  return c;
}

TEST(KasprintfTest, ExactSizeCopies) {
  long live = host::kmalloc_live();
  char *s = kasprintf(GFP_KERNEL, "%s-%d", "eth", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "eth-3");
  kfree(s);

  // Makes the next allocation fail, which kasprintf reports as null.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);

  // Covers a format without conversions, a lone %s, and a format that really has to be expanded.
  const char *c[] = {const_fmt("plain"), const_fmt("%s", "arg"), const_fmt("%s%d", "arg", 2)};
  EXPECT_STREQ(c[0], "plain");
  EXPECT_STREQ(c[1], "arg");
  EXPECT_STREQ(c[2], "arg2");
  for (const char *p : c)
    kfree_const(p);
  // The balance covers the failed call as well as the strings released above.
  EXPECT_EQ(host::kmalloc_live(), live);
}

}  // namespace
}  // namespace zavik
