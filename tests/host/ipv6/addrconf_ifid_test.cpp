// Interface identifiers over the real sources: the EUI-64 form of each
// device type as a table, the ISATAP ranges at their edges, the
// stable-privacy identifier against a reference digest computed here from
// its definition, and the random identifier's redraws.
#include <gtest/gtest.h>

#include <host/random.h>
#include <net/addrconf.h>
#include <net/addrconf_auto.h>
#include <net/net_namespace.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace zavik;

namespace {

// Feeds hand-built devices and addresses to the identifier generators and compares the eight
// resulting bytes with fixed or computed values, mostly as hex text so that a failure prints both
// sides. test_dev supplies the device for the table test and for the StablePrivacy fixture. The
// fixture's expected values come from ref_stable_ifid, which lays out one block and runs
// ref_sha1_block over it; that function has its own test against a known digest. The fixture and
// the random test change global state (init_net and the scripted random source), so each puts it
// back before the next test runs.
std::string hex(const u8 *b, size_t n) {
  std::string s;
  // Room for the longest piece, a colon and two digits such as ":FF", plus the terminating zero.
  char buf[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(buf, sizeof(buf), i ? ":%02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

// A device of the given type; dev_addr and perm_addr differ so that a row
// shows which one the form reads.
struct test_dev {
  // dev.dev_addr points into addr_buf of the same object, so a copied test_dev would still refer
  // to the original's buffer.
  net_device dev;
  u8 addr_buf[MAX_ADDR_LEN] = {};
  test_dev(u16 type, u8 addr_len, const u8 *addr, u16 dev_id = 0, unsigned int priv = 0) {
    std::memset(&dev, 0, sizeof(dev));
    dev.type = type;
    dev.addr_len = addr_len;
    dev.dev_addr = addr_buf;
    // The tunnel rows pass length 0: nothing is copied, dev_addr stays all zero, and the expected
    // A2:A1:A2... can come only from perm_addr, whose first byte A0 becomes A2 when bit 0x02 is
    // flipped.
    std::memcpy(dev.dev_addr, addr, addr_len);
    for (int i = 0; i < MAX_ADDR_LEN; i++)
      dev.perm_addr[i] = static_cast<u8>(0xA0 + i);
    dev.dev_id = dev_id;
    dev.priv_flags = priv;
  }
};

const u8 mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 long8[] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
const u8 fw16[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
// Byte 12 already has bit 0x02 set, so setting the bit leaves 02 while flipping it would give 00;
// the row can tell the two apart.
const u8 ib20[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xC9, 0x03, 0x00, 0x01, 0x02, 0x03, 0x04};
const u8 arc[] = {0x42};
const u8 v4_10_1_2_3[] = {10, 1, 2, 3};
const u8 v4_8_8_8_8[] = {8, 8, 8, 8};
const u8 v4_zero[] = {0, 0, 0, 0};

struct eui_case {
  const char *why;
  u16 type;
  u8 addr_len;
  const u8 *addr;
  u16 dev_id;
  unsigned int priv;
  const char *eui;  // nullptr: no identifier
};

const eui_case eui_cases[] = {
    {"Ethernet: ff:fe in the middle, universal/local bit flipped", 1, 6, mac, 0, 0, "02:11:22:FF:FE:33:44:55"},
    {"Ethernet port 1: the port number replaces ff:fe, no flip", 1, 6, mac, 1, 0, "00:11:22:00:01:33:44:55"},
    {"Ethernet port 0x1234: high byte first", 1, 6, mac, 0x1234, 0, "00:11:22:12:34:33:44:55"},
    {"Ethernet with an 8-byte address has none", 1, 8, long8, 0, 0, nullptr},
    {"FDDI as Ethernet", 774, 6, mac, 0, 0, "02:11:22:FF:FE:33:44:55"},
    {"ARCnet: seven zeros and the address byte", 7, 1, arc, 0, 0, "00:00:00:00:00:00:00:42"},
    {"ARCnet with a longer address has none", 7, 6, mac, 0, 0, nullptr},
    {"IEEE 1394: the first eight bytes, flipped", 24, 16, fw16, 0, 0, "02:01:02:03:04:05:06:07"},
    {"InfiniBand: bytes 12-19 with the local bit set, not flipped", 32, 20, ib20, 0, 0, "02:C9:03:00:01:02:03:04"},
    {"InfiniBand with a short address has none", 32, 6, mac, 0, 0, nullptr},
    {"6LoWPAN short: ff:fe inserted, no flip", 825, 6, mac, 0, 0, "00:11:22:FF:FE:33:44:55"},
    {"6LoWPAN long: the address flipped", 825, 8, long8, 0, 0, "12:21:32:43:54:65:76:87"},
    {"6LoWPAN of another length has none", 825, 7, long8, 0, 0, nullptr},
    {"IPv6 tunnel: from the permanent address", 769, 0, mac, 0, 0, "A2:A1:A2:FF:FE:A3:A4:A5"},
    {"IPv6 GRE: from the permanent address", 823, 0, mac, 0, 0, "A2:A1:A2:FF:FE:A3:A4:A5"},
    {"IPv4 GRE over a private address: ISATAP, local", 778, 4, v4_10_1_2_3, 0, 0, "00:00:5E:FE:0A:01:02:03"},
    {"IP-in-IP over a public address: ISATAP, universal", 768, 4, v4_8_8_8_8, 0, 0, "02:00:5E:FE:08:08:08:08"},
    {"IP-in-IP over 0.0.0.0 has none", 768, 4, v4_zero, 0, 0, nullptr},
    {"IPv6-in-IPv4 without ISATAP has none", 776, 4, v4_8_8_8_8, 0, 0, nullptr},
    {"IPv6-in-IPv4 in ISATAP mode", 776, 4, v4_8_8_8_8, 0, IFF_ISATAP, "02:00:5E:FE:08:08:08:08"},
    {"PPP is not autoconfigured", 512, 6, mac, 0, 0, nullptr},
};

TEST(AddrconfIfid, Eui64OfEachDeviceType) {
  for (const eui_case &c : eui_cases) {
    test_dev d(c.type, c.addr_len, c.addr, c.dev_id, c.priv);
    u8 eui[8];
    // A fill no row expects, so a byte the generator leaves unwritten shows up as EE in the
    // comparison.
    std::memset(eui, 0xEE, sizeof(eui));
    int r = ipv6_generate_eui64(eui, &d.dev);
    // Rows without an identifier check the return value alone; they must leave here because c.eui
    // is null and cannot be compared as a string.
    if (!c.eui) {
      EXPECT_EQ(r, -1) << c.why;
      continue;
    }
    ASSERT_EQ(r, 0) << c.why;
    EXPECT_EQ(hex(eui, 8), c.eui) << c.why;
  }
}

TEST(AddrconfIfid, IsatapFirstByteAtTheEdgesOfEachLocalRange) {
  struct row {
    u32 v4;
    u8 first;
  };
  // Most ranges are probed on both sides of an edge: 0x09FFFFFF gives 02, 0x0A000000 and
  // 0x0AFFFFFF give 00, and 0x0B000000 gives 02 again. At the top, 0xFFFFFFFE is universal but
  // 0xFFFFFFFF is local.
  const row rows[] = {
      {0x00000001, 0x00}, {0x00FFFFFF, 0x00}, {0x01000000, 0x02}, {0x09FFFFFF, 0x02}, {0x0A000000, 0x00},
      {0x0AFFFFFF, 0x00}, {0x0B000000, 0x02}, {0x7F000001, 0x00}, {0xA9FE0101, 0x00}, {0xA9FD0101, 0x02},
      {0xAC0FFFFF, 0x02}, {0xAC100000, 0x00}, {0xAC1FFFFF, 0x00}, {0xAC200000, 0x02}, {0xC0000201, 0x00},
      {0xC0000301, 0x02}, {0xC0586301, 0x00}, {0xC0586401, 0x02}, {0xC0A80101, 0x00}, {0xC0A90101, 0x02},
      {0xC6120001, 0x00}, {0xC613FFFF, 0x00}, {0xC6140000, 0x02}, {0xE0000001, 0x00}, {0xEFFFFFFF, 0x00},
      {0xF0000001, 0x02}, {0xFFFFFFFE, 0x02}, {0xFFFFFFFF, 0x00},
  };
  for (const row &r : rows) {
    u8 eui[8];
    ASSERT_EQ(__ipv6_isatap_ifid(eui, cpu_to_be32(r.v4)), 0);
    EXPECT_EQ(eui[0], r.first) << std::hex << r.v4;
    EXPECT_EQ(eui[1], 0x00);
    EXPECT_EQ(eui[2], 0x5E);
    EXPECT_EQ(eui[3], 0xFE);
    // Bytes 4 to 7 must hold the IPv4 address high byte first. The first half is widened to u32
    // before the shift, so 0xAC10 and 0x0000 join to 0xAC100000.
    EXPECT_EQ(u32(get_be16(eui + 4)) << 16 | get_be16(eui + 6), r.v4);
  }
  u8 eui[8];
  // Zero itself is refused, although its neighbour 0x00000001 in the table is accepted.
  EXPECT_EQ(__ipv6_isatap_ifid(eui, 0), -1);
}

// ---- Stable privacy -----------------------------------------------------------------------------

// One SHA-1 compression over the standard initial state, written here from
// the algorithm's definition.
void ref_sha1_block(const u8 block[64], u32 out[5]) {
  // Valid for n from 1 to 31, since n = 0 would shift by 32; the calls here use 1, 5 and 30.
  auto rol = [](u32 x, int n) { return (x << n) | (x >> (32 - n)); };
  u32 w[80];
  for (int t = 0; t < 16; t++)
    w[t] = u32(block[4 * t]) << 24 | u32(block[4 * t + 1]) << 16 | u32(block[4 * t + 2]) << 8 | block[4 * t + 3];
  // Each word depends on words up to 16 places back, so the loop can start only once the block has
  // filled the first sixteen.
  for (int t = 16; t < 80; t++)
    w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  u32 h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; t++) {
    u32 f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Computed before the registers move, because it needs the old a and e; the sums wrap modulo
    // 2^32. The assignments below run from e up to a so that each reads its neighbour before that
    // is overwritten.
    u32 tmp = rol(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = tmp;
  }
  out[0] = h[0] + a;
  out[1] = h[1] + b;
  out[2] = h[2] + c;
  out[3] = h[3] + d;
  out[4] = h[4] + e;
}

TEST(AddrconfIfid, ReferenceCompressionMatchesTheKnownDigestOfAbc) {
  // The 0x80 after the text is the padding marker. ref_sha1_block does not pad, so the caller has
  // to lay out the whole block.
  u8 block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;  // the message length in bits
  u32 h[5];
  ref_sha1_block(block, h);
  EXPECT_EQ(h[0], 0xA9993E36u);
  EXPECT_EQ(h[4], 0x9CD0D89Du);
}

// The identifier the definition gives for this secret, prefix, permanent
// address and DAD count.
std::string ref_stable_ifid(const u8 secret[16], const u8 prefix[8], const u8 *perm, size_t perm_len, u8 count) {
  // Secret at 0-15, prefix at 16-23, permanent address from 24, count at 56. An address may be up
  // to 32 bytes before it reaches the count; whatever it leaves unused stays zero, and no padding
  // marker or length is added.
  u8 block[64] = {};
  std::memcpy(block, secret, 16);
  std::memcpy(block + 16, prefix, 8);
  std::memcpy(block + 24, perm, perm_len);
  block[56] = count;
  u32 h[5];
  ref_sha1_block(block, h);
  u8 id[8];
  // Only the first two digest words are used, high byte first: h[0] = 0xA9993E36 would give
  // A9:99:3E:36. No bit is cleared or flipped afterwards.
  for (int i = 0; i < 4; i++) {
    id[i] = static_cast<u8>(h[0] >> (24 - 8 * i));
    id[4 + i] = static_cast<u8>(h[1] >> (24 - 8 * i));
  }
  return hex(id, 8);
}

class StablePrivacy : public ::testing::Test {
 protected:
  // Both records start zeroed, so neither has a secret until a test sets one.
  ipv6_devconf dflt{};
  inet6_dev idev{};
  test_dev d{1, 6, mac};
  const u8 dev_secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const u8 net_secret[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                             0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
  const u8 prefix[8] = {0x20, 0x01, 0x0D, 0xB8, 0x00, 0x01, 0x00, 0x02};
  ipv6_devconf *saved_dflt = nullptr;
  int saved_retries = 0;

  void SetUp() override {
    saved_dflt = init_net.ipv6.devconf_dflt;
    saved_retries = init_net.ipv6.sysctl.idgen_retries;
    // The global namespace now points at a member of this fixture, so TearDown must restore the
    // old pointer before the fixture is destroyed.
    init_net.ipv6.devconf_dflt = &dflt;
    init_net.ipv6.sysctl.idgen_retries = 3;
    idev.dev = &d.dev;
  }
  void TearDown() override {
    init_net.ipv6.devconf_dflt = saved_dflt;
    init_net.ipv6.sysctl.idgen_retries = saved_retries;
  }
  in6_addr with_prefix() {
    in6_addr a{};
    std::memcpy(a.in6_u.u6_addr8, prefix, 8);
    std::memset(a.in6_u.u6_addr8 + 8, 0x77, 8);  // whatever was there is replaced
    return a;
  }
};

TEST_F(StablePrivacy, NoSecretAnywhereGivesNone) {
  in6_addr a = with_prefix();
  EXPECT_EQ(ipv6_generate_stable_address(&a, 0, &idev), -1);
}

TEST_F(StablePrivacy, TheDevicesSecretComesFirstThenTheNamespaceDefault) {
  std::memcpy(&dflt.stable_secret.secret, net_secret, 16);
  dflt.stable_secret.initialized = true;
  in6_addr a = with_prefix();
  ASSERT_EQ(ipv6_generate_stable_address(&a, 0, &idev), 0);
  EXPECT_EQ(hex(a.in6_u.u6_addr8, 8), hex(prefix, 8));
  EXPECT_EQ(hex(a.in6_u.u6_addr8 + 8, 8), ref_stable_ifid(net_secret, prefix, d.dev.perm_addr, 6, 0));

  // The namespace default stays set, so the second result shows precedence and not just a
  // fallback.
  std::memcpy(&idev.cnf.stable_secret.secret, dev_secret, 16);
  idev.cnf.stable_secret.initialized = true;
  a = with_prefix();
  ASSERT_EQ(ipv6_generate_stable_address(&a, 0, &idev), 0);
  EXPECT_EQ(hex(a.in6_u.u6_addr8 + 8, 8), ref_stable_ifid(dev_secret, prefix, d.dev.perm_addr, 6, 0));
}

TEST_F(StablePrivacy, EachDadCountAndPrefixGivesItsOwnIdentifier) {
  std::memcpy(&idev.cnf.stable_secret.secret, dev_secret, 16);
  idev.cnf.stable_secret.initialized = true;
  std::string first;
  // 255 is the largest count the block's single byte holds, and it is accepted even though
  // idgen_retries is 3.
  for (u8 count : {0, 1, 2, 255}) {
    in6_addr a = with_prefix();
    ASSERT_EQ(ipv6_generate_stable_address(&a, count, &idev), 0);
    std::string id = hex(a.in6_u.u6_addr8 + 8, 8);
    EXPECT_EQ(id, ref_stable_ifid(dev_secret, prefix, d.dev.perm_addr, 6, count)) << int(count);
    if (count == 0)
      first = id;
    else
      EXPECT_NE(id, first);
  }
  // Another prefix, and a longer permanent address, both enter the block.
  in6_addr other = with_prefix();
  // Changes the last prefix byte from 02 to 03, giving 2001:db8:1:3::/64.
  other.in6_u.u6_addr8[7] ^= 1;
  ASSERT_EQ(ipv6_generate_stable_address(&other, 0, &idev), 0);
  EXPECT_NE(hex(other.in6_u.u6_addr8 + 8, 8), first);
  // Sixteen address bytes now fill offsets 24-39 of the block. They are the A0... bytes of
  // perm_addr, not fw16.
  test_dev fw(24, 16, fw16);
  idev.dev = &fw.dev;
  in6_addr a = with_prefix();
  ASSERT_EQ(ipv6_generate_stable_address(&a, 0, &idev), 0);
  EXPECT_EQ(hex(a.in6_u.u6_addr8 + 8, 8), ref_stable_ifid(dev_secret, prefix, fw.dev.perm_addr, 16, 0));
}

// ---- The random identifier ---------------------------------------------------------------------

TEST(AddrconfIfid, RandomIdentifierRedrawsReservedFormsAndClearsTheUniversalBit) {
  host::random_reset();
  const u8 draws[] = {
      0, 0, 0, 0, 0, 0, 0, 0,  // all zero
      0x02, 0, 0x5E, 0xFE, 1, 2, 3, 4,  // ISATAP once the universal bit is cleared
      0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80,  // subnet anycast
      0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,  // taken, with bit 0x02 cleared
  };
  host::random_bytes_script(draws, sizeof(draws));
  inet6_dev idev{};
  ipv6_regen_rndid(&idev);
  // The first three draws of eight bytes were rejected, and the fourth is kept with FF turned into
  // FD.
  EXPECT_EQ(hex(idev.rndid, 8), "FD:01:02:03:04:05:06:07");
  host::random_reset();
  // fdff:ffff:ffff:ff7f is below the reserved range and is kept.
  const u8 edge[] = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // Only one draw is scripted, as this value must be accepted at once; it differs from the earlier
  // rndid, so a stale result would fail.
  host::random_bytes_script(edge, sizeof(edge));
  ipv6_regen_rndid(&idev);
  EXPECT_EQ(hex(idev.rndid, 8), "FD:FF:FF:FF:FF:FF:FF:7F");
  host::random_reset();
}

}  // namespace
