// The IPv6 core helpers over the real sources: address classification as
// a table, the next-header and offload slots, the ICMPv6 sender slot, the
// fallback stub and the pseudo-header sum.
#include <gtest/gtest.h>

#include <net/checksum.h>
#include <net/ipv6.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>

using namespace zavik;

namespace {

// The length of -1 lets the text run to its terminator and the delimiter of -1 names no stop
// character. A literal that does not parse is reported with its text, and the calling test goes
// on.
in6_addr addr(const char *text) {
  in6_addr a;
  EXPECT_EQ(in6_pton(text, -1, a.in6_u.u6_addr8, -1, nullptr), 1) << text;
  return a;
}

struct type_case {
  const char *addr;
  int type;
  const char *why;
};

// The scope sits from bit 16 up and the flags below it. For ff05::2, 0x50042 is scope 5 with the
// site-local flag 0x40 and the multicast flag 0x2; unicast has 0x1 in place of 0x2.
const type_case type_cases[] = {
    {"ff02::1", 0x20022, "link-local multicast: link-local flag, scope 2"},
    {"ff0e::1", 0xE0002, "global multicast: scope 14, no scope flag"},
    {"ff01::1", 0x10012, "interface-local multicast counts as loopback"},
    {"ff05::2", 0x50042, "site-local multicast carries the site-local flag"},
    {"::ffff:10.0.0.1", 0xE1000, "IPv4-mapped: no unicast flag"},
    {"::10.0.0.1", 0xE0081, "IPv4-compatible unicast"},
    {"::1", 0x20011, "loopback has link-local scope"},
    {"::", 0x0, "unspecified"},
    {"2001:db8::1", 0xE0001, "global unicast from the top three bits"},
    {"fd00::1", 0xE0001, "unique local is global in scope"},
    {"fe80::1", 0x20021, "link-local unicast"},
    {"febf::1", 0x20021, "the last of fe80::/10"},
    {"fec0::1", 0x50041, "site-local unicast"},
    {"::2:0:0:1", 0xE0001, "first 64 bits zero but not compatible or mapped"},
    {"e000::1", 0xE0001, "111 at the top but no special prefix"},
};

TEST(Ipv6AddrType, ClassifiesEachPrefixAsTheTableSays) {
  for (const type_case &c : type_cases) {
    in6_addr a = addr(c.addr);
    EXPECT_EQ(__ipv6_addr_type(&a), c.type) << c.addr << ": " << c.why;
  }
}

// Scope alone does not decide this: ::1 (0x20011) has the same scope 2 as fe80::1 (0x20021) yet
// needs no id. Nor does the loopback flag 0x10, which ::1 shares with the multicast ff01::1
// (0x10012), and that one does need an id.
TEST(Ipv6AddrType, ScopeIdIsNeededOnlyForLinkAndInterfaceScopes) {
  struct {
    const char *addr;
    bool needs;
  } cases[] = {{"fe80::1", true}, {"ff02::1", true}, {"ff01::1", true}, {"ff05::1", false},
               {"2001:db8::1", false}, {"::1", false}};
  for (const auto &c : cases) {
    in6_addr a = addr(c.addr);
    EXPECT_EQ(__ipv6_addr_needs_scope_id(ipv6_addr_type(&a)), c.needs) << c.addr;
  }
}

int handler_a(skbuff *) { return 0; }
int handler_b(skbuff *) { return 1; }
// The tests tell the entries apart by address, so the handlers serve only to fill the slot and are
// not called here.
const inet6_protocol proto_a = {nullptr, nullptr, handler_a, nullptr, INET6_PROTO_FINAL};
const inet6_protocol proto_b = {nullptr, nullptr, handler_b, nullptr, 0};

TEST(Ipv6Protocols, SecondHandlerForATakenSlotIsRefusedAndTheFirstStays) {
  ASSERT_EQ(inet6_add_protocol(&proto_a, 253), 0);
  EXPECT_EQ(inet6_add_protocol(&proto_b, 253), -1);
  EXPECT_EQ(inet6_protos[253], &proto_a);
  // Deleting with the wrong entry leaves the slot alone.
  EXPECT_EQ(inet6_del_protocol(&proto_b, 253), -1);
  EXPECT_EQ(inet6_protos[253], &proto_a);
  EXPECT_EQ(inet6_del_protocol(&proto_a, 253), 0);
  EXPECT_EQ(inet6_protos[253], nullptr);
  // The slot is free again.
  EXPECT_EQ(inet6_add_protocol(&proto_b, 253), 0);
  // The table outlives the test, so the slot is emptied again; a repeated run would otherwise fail
  // at its first registration.
  EXPECT_EQ(inet6_del_protocol(&proto_b, 253), 0);
}

TEST(Ipv6Protocols, OffloadSlotsFollowTheSameRule) {
  // The table holds the entry's address, not a copy, so the entries have static storage.
  static const net_offload off_a = {nullptr, nullptr, nullptr, INET6_PROTO_GSO_EXTHDR};
  static const net_offload off_b = {nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(inet6_add_offload(&off_a, 254), 0);
  EXPECT_EQ(inet6_add_offload(&off_b, 254), -1);
  EXPECT_EQ(inet6_del_offload(&off_b, 254), -1);
  EXPECT_EQ(inet6_offloads[254], &off_a);
  EXPECT_EQ(inet6_del_offload(&off_a, 254), 0);
  EXPECT_EQ(inet6_offloads[254], nullptr);
}

// Holds what the last sender left: 0 if none ran, the ICMPv6 type from sender_a, or -1 from
// sender_b, which no u8 type can equal. The tests therefore send only non-zero types.
int sent;
void sender_a(skbuff *, u8 type, u8, u32, const in6_addr *force_saddr) {
  sent = type;
  // A plain icmpv6_send names no source address, so the sender must receive null here.
  EXPECT_EQ(force_saddr, nullptr);
}
void sender_b(skbuff *, u8, u8, u32, const in6_addr *) { sent = -1; }

TEST(Ipv6IcmpSender, OneSenderAtATimeAndNothingWithoutOne) {
  sent = 0;
  icmpv6_send(nullptr, 1, 0, 0);
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(inet6_register_icmp_sender(sender_a), 0);
  EXPECT_EQ(inet6_register_icmp_sender(sender_b), -EBUSY);
  icmpv6_send(nullptr, 3, 0, 0);
  // The refused registration must not displace the first sender: sender_b would have left -1.
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(inet6_unregister_icmp_sender(sender_b), -EINVAL);
  EXPECT_EQ(inet6_unregister_icmp_sender(sender_a), 0);
  // The value is still 3 from the earlier send, so it is cleared before checking that nothing
  // runs.
  sent = 0;
  icmpv6_send(nullptr, 1, 0, 0);
  EXPECT_EQ(sent, 0);
}

TEST(Ipv6Stub, BeforeTheFamilyStartsRouteLookupsFailWithEafnosupport) {
  ASSERT_NE(ipv6_stub, nullptr);
  dst_entry *d = ipv6_stub->ipv6_dst_lookup_flow(nullptr, nullptr, nullptr, nullptr);
  // The failure comes back as an error encoded in the pointer, so a test for null would not notice
  // it.
  ASSERT_TRUE(IS_ERR(d));
  EXPECT_EQ(PTR_ERR<int>(d), -EAFNOSUPPORT);
  EXPECT_EQ(ipv6_stub->nd_tbl, nullptr);
}

// ---- The pseudo-header sum ---------------------------------------------------------------------

// The 16-bit one's-complement sum of the pseudo-header and data, computed
// word by word: an independent reference.
u16 reference_sum(const in6_addr &s, const in6_addr &d, const u8 *data, size_t len, u8 proto) {
  u64 sum = 0;
  for (int i = 0; i < 16; i += 2)
    sum += (s.in6_u.u6_addr8[i] << 8 | s.in6_u.u6_addr8[i + 1]) + (d.in6_u.u6_addr8[i] << 8 | d.in6_u.u6_addr8[i + 1]);
  // The 32-bit length goes in as two 16-bit halves: 7 bytes of UDP add 0 + 7 + 17 = 24.
  sum += (len >> 16) + (len & 0xffff) + proto;
  // An odd last byte is the high half of a word padded with zero, so 0xef counts as 0xef00.
  for (size_t i = 0; i < len; i += 2)
    sum += data[i] << 8 | (i + 1 < len ? data[i + 1] : 0);
  // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}

TEST(Ipv6Csum, PseudoHeaderMagicMatchesTheReference) {
  in6_addr s = addr("fe80::1:2:3:4"), d = addr("ff02::fb");
  // Seven bytes make the length odd, so the padding of the last byte is covered too. The data
  // words add up to 0x1ad01, which also needs a carry folded in.
  const u8 data[] = {0x12, 0x34, 0x00, 0x00, 0xab, 0xcd, 0xef};
  u32 partial = csum_partial(data, sizeof(data), 0);
  EXPECT_EQ(csum_ipv6_magic(&s, &d, sizeof(data), IPPROTO_UDP, partial),
            reference_sum(s, d, data, sizeof(data), IPPROTO_UDP));
}

}  // namespace
