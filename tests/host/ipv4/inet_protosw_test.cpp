// The socket switch of the IP families on tables the tests fill: what a
// (type, protocol) finds, permanent entries kept in front and never
// overridden or removed, the module requests of a miss with the table's
// family number, and raw sockets only for kernel sockets and CAP_NET_RAW.
#include <gtest/gtest.h>
#include <string.h>

#include <host/module.h>
#include <host/printk.h>
#include <net/inet_sock.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {
// What ns_capable answers for CAP_NET_RAW. SetUp clears it, so a test starts as an unprivileged
// caller and must grant the capability itself.
bool net_raw_held;
int net_grace_periods;
}  // namespace

user_namespace init_user_ns;
// The namespace is ignored, and a capability other than CAP_NET_RAW is denied even with the flag
// set, so asking for a different one would fail the raw socket test.
bool ns_capable(user_namespace *, int cap) { return cap == CAP_NET_RAW && net_raw_held; }
// Returns at once. The count lets a test tell a removal that waited for readers from one that was
// refused.
void synchronize_net() { net_grace_periods++; }

namespace {

// These objects stay empty because the tests only compare their addresses, to see which entry was
// found.
proto udp_prot_t{}, ping_prot_t{}, raw_prot_t{}, other_prot_t{};
const proto_ops dgram_ops_t{}, raw_ops_t{}, stream_ops_t{};

inet_protosw entry(u16 type, u16 protocol, proto *prot, const proto_ops *ops, u8 flags) {
  return {.list = {}, .type = type, .protocol = protocol, .prot = prot, .ops = ops, .flags = flags};
}

// The outcome of one pick. protocol is the value after the call, which can differ from the one
// asked: 0 comes back as 17 when the UDP entry is adopted.
struct pick_result {
  int err;
  int protocol;
  proto *prot;
  const proto_ops *ops;
};

class ProtoswTable : public ::testing::Test {
 protected:
  // The table is a new member for each test, but the module hook, the printk buffer and the two
  // variables above are global and would carry over from the test before.
  void SetUp() override {
    inet_protosw_table_init(&table);
    host::module_reset();
    host::set_request_module_hook(nullptr);
    host::reset_printk();
    net_raw_held = false;
    net_grace_periods = 0;
  }

  // protocol is this function's own copy, so the table can rewrite it through the pointer. prot
  // and sock.ops start null, which makes a failed pick visible. With kern left at 0 the caller
  // counts as a user.
  pick_result pick(int type, int protocol, int kern = 0) {
    socket sock{};
    sock.type = static_cast<short>(type);
    proto *prot = nullptr;
    u8 flags = 0;
    int err = inet_protosw_table_pick(&table, &sock, &protocol, kern, &prot, &flags);
    return {err, protocol, prot, sock.ops};
  }

  bool printed(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

  // The family number ends up in the module names and the name in front of the printed messages.
  // SetUp must initialise the table before an entry is added.
  inet_protosw_table table = {.types = {}, .family = AF_INET, .name = "IPv4"};
};

TEST_F(ProtoswTable, TypeAndProtocolFindTheirEntry) {
  inet_protosw udp = entry(SOCK_DGRAM, IPPROTO_UDP, &udp_prot_t, &dgram_ops_t, INET_PROTOSW_PERMANENT);
  inet_protosw ping = entry(SOCK_DGRAM, IPPROTO_ICMP, &ping_prot_t, &raw_ops_t, INET_PROTOSW_REUSE);
  inet_protosw raw = entry(SOCK_RAW, 0, &raw_prot_t, &raw_ops_t, INET_PROTOSW_REUSE);
  ASSERT_EQ(inet_protosw_table_add(&table, &udp), 0);
  ASSERT_EQ(inet_protosw_table_add(&table, &ping), 0);
  ASSERT_EQ(inet_protosw_table_add(&table, &raw), 0);
  // A refused pick leaves the asked protocol unchanged. 0x10011 has 0x11, or 17, in its low 16
  // bits, so a lookup that cut the number short before the range check would wrongly find UDP.
  const struct {
    int type, protocol;
    int err, found_protocol;
    proto *prot;
    const char *why;
  } cases[] = {
      {SOCK_DGRAM, IPPROTO_UDP, 0, IPPROTO_UDP, &udp_prot_t, "the exact entry"},
      {SOCK_DGRAM, 0, 0, IPPROTO_UDP, &udp_prot_t, "protocol 0 adopts the first entry's"},
      {SOCK_DGRAM, IPPROTO_ICMP, 0, IPPROTO_ICMP, &ping_prot_t, "an entry behind the first"},
      {SOCK_RAW, 255, 0, 255, &raw_prot_t, "a wildcard entry keeps the asked protocol"},
      {SOCK_RAW, 0, -EPROTONOSUPPORT, 0, nullptr, "a wildcard does not serve protocol 0"},
      {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT, IPPROTO_TCP, nullptr, "no entry and no wildcard"},
      {SOCK_DGRAM, 255, -EPROTONOSUPPORT, 255, nullptr, "the last protocol number is looked up"},
      {SOCK_DGRAM, 256, -EINVAL, 256, nullptr, "one past the protocol numbers"},
      {SOCK_DGRAM, 0x10011, -EINVAL, 0x10011, nullptr, "far past, the low byte a known protocol"},
      {SOCK_DGRAM, -1, -EINVAL, -1, nullptr, "a negative protocol"},
      {SOCK_STREAM, IPPROTO_TCP, -ESOCKTNOSUPPORT, IPPROTO_TCP, nullptr, "a type without entries"},
      {SOCK_MAX, 0, -ESOCKTNOSUPPORT, 0, nullptr, "one past the types"},
      {-1, 0, -ESOCKTNOSUPPORT, 0, nullptr, "a negative type"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // Picks as a kernel caller, so that the SOCK_RAW rows test the lookup and do not stop at the
    // privilege check with -EPERM.
    pick_result r = pick(c.type, c.protocol, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.protocol, c.found_protocol);
    EXPECT_EQ(r.prot, c.prot);
    EXPECT_EQ(r.ops != nullptr, c.err == 0);
  }
}

TEST_F(ProtoswTable, PermanentEntriesStayInFrontAndCannotBeOverridden) {
  inet_protosw wild = entry(SOCK_DGRAM, 0, &other_prot_t, &dgram_ops_t, 0);
  inet_protosw udp = entry(SOCK_DGRAM, IPPROTO_UDP, &udp_prot_t, &dgram_ops_t, INET_PROTOSW_PERMANENT);
  inet_protosw again = entry(SOCK_DGRAM, IPPROTO_UDP, &other_prot_t, &dgram_ops_t, 0);
  ASSERT_EQ(inet_protosw_table_add(&table, &wild), 0);
  ASSERT_EQ(inet_protosw_table_add(&table, &udp), 0);
  // Registered later, the permanent entry is still found first.
  EXPECT_EQ(pick(SOCK_DGRAM, 0).prot, &udp_prot_t);
  EXPECT_EQ(inet_protosw_table_add(&table, &again), -EPERM);
  EXPECT_TRUE(printed("IPv4: Attempt to override permanent protocol 17"));
  EXPECT_EQ(pick(SOCK_DGRAM, IPPROTO_UDP).prot, &udp_prot_t);
  // ICMP has no entry of its own here, so this falls through to the wildcard and shows that it is
  // still reachable behind the permanent entry.
  EXPECT_EQ(pick(SOCK_DGRAM, IPPROTO_ICMP).prot, &other_prot_t);

  // The removal is refused without a return value, so the message, the entry still being found and
  // the absence of a grace period are the evidence.
  inet_protosw_table_del(&table, &udp);
  EXPECT_TRUE(printed("IPv4: Attempt to unregister permanent protocol 17"));
  EXPECT_EQ(pick(SOCK_DGRAM, IPPROTO_UDP).prot, &udp_prot_t);
  EXPECT_EQ(net_grace_periods, 0);

  inet_protosw bad = entry(SOCK_MAX, 0, &other_prot_t, &dgram_ops_t, 0);
  EXPECT_EQ(inet_protosw_table_add(&table, &bad), -EINVAL);
  EXPECT_TRUE(printed("IPv4: Ignoring attempt to register invalid socket type 11"));
}

TEST_F(ProtoswTable, NewestOtherEntryWinsAndLeavesAfterAGracePeriod) {
  inet_protosw older = entry(SOCK_DGRAM, IPPROTO_ICMP, &ping_prot_t, &raw_ops_t, 0);
  inet_protosw newer = entry(SOCK_DGRAM, IPPROTO_ICMP, &other_prot_t, &raw_ops_t, 0);
  ASSERT_EQ(inet_protosw_table_add(&table, &older), 0);
  ASSERT_EQ(inet_protosw_table_add(&table, &newer), 0);
  EXPECT_EQ(pick(SOCK_DGRAM, IPPROTO_ICMP).prot, &other_prot_t);
  inet_protosw_table_del(&table, &newer);
  EXPECT_EQ(net_grace_periods, 1);
  EXPECT_EQ(pick(SOCK_DGRAM, IPPROTO_ICMP).prot, &ping_prot_t);
  inet_protosw_table_del(&table, &older);
  // With its last entry gone the type is empty, which gives -ESOCKTNOSUPPORT and not the
  // -EPROTONOSUPPORT of a type that has other entries.
  EXPECT_EQ(pick(SOCK_DGRAM, IPPROTO_ICMP).err, -ESOCKTNOSUPPORT);
}

// A miss asks for the module of (protocol, type), then of the protocol, with
// the family number of the table: 2 for IPv4, 10 for IPv6.
TEST_F(ProtoswTable, AMissRequestsTheFamilysModulesAndLooksAgain) {
  // Static because the hook below captures nothing and can reach only variables that outlive the
  // call.
  static char names[2][64];
  static int seen;
  static inet_protosw *load_on;
  static inet_protosw_table *into;
  host::set_request_module_hook([](const char *name) {
    // Only two names are stored, but counting goes on, so a third request shows up in seen without
    // writing past the array.
    if (seen < 2)
      strncpy(names[seen], name, sizeof names[0] - 1);
    seen++;
    // Stands in for a module whose start-up registers its entry. With load_on null the request
    // fails as for a module that does not exist.
    if (load_on)
      (void)inet_protosw_table_add(into, load_on);
    return load_on ? 0 : -ENOENT;
  });
  static_assert(SOCK_STREAM == 2, "the stream type's number in the module names below");
  inet_protosw_table v6 = {.types = {}, .family = AF_INET6, .name = "IPv6"};
  inet_protosw_table_init(&v6);
  const struct {
    inet_protosw_table *table;
    const char *first, *second;
  } families[] = {
      {&table, "net-pf-2-proto-132-type-2", "net-pf-2-proto-132"},
      {&v6, "net-pf-10-proto-132-type-2", "net-pf-10-proto-132"},
  };
  for (const auto &f : families) {
    SCOPED_TRACE(f.first);
    memset(names, 0, sizeof names);
    seen = 0;
    // After the first round this still points at that round's sctp, which has gone out of scope,
    // so it must be cleared before the next pick can call the hook.
    load_on = nullptr;
    socket sock{};
    sock.type = SOCK_STREAM;
    int protocol = 132;
    proto *prot = nullptr;
    u8 flags = 0;
    EXPECT_EQ(inet_protosw_table_pick(f.table, &sock, &protocol, 0, &prot, &flags), -ESOCKTNOSUPPORT);
    EXPECT_EQ(seen, 2);
    EXPECT_STREQ(names[0], f.first);
    EXPECT_STREQ(names[1], f.second);

    // The first request brings the entry: the second look finds it.
    inet_protosw sctp = entry(SOCK_STREAM, 132, &other_prot_t, &stream_ops_t, INET_PROTOSW_ICSK);
    seen = 0;
    load_on = &sctp;
    into = f.table;
    EXPECT_EQ(inet_protosw_table_pick(f.table, &sock, &protocol, 0, &prot, &flags), 0);
    // One request is enough: the lookup is repeated after it, and the more general name is not
    // asked for once the entry is there.
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(prot, &other_prot_t);
    EXPECT_EQ(sock.ops, &stream_ops_t);
    EXPECT_EQ(flags, INET_PROTOSW_ICSK);
    // sctp lives only for this round, so it has to leave the table before the scope ends.
    inet_protosw_table_del(f.table, &sctp);
  }
  host::set_request_module_hook(nullptr);
}

TEST_F(ProtoswTable, RawSocketsNeedAKernelCallerOrCapNetRaw) {
  inet_protosw raw = entry(SOCK_RAW, 0, &raw_prot_t, &raw_ops_t, INET_PROTOSW_REUSE);
  ASSERT_EQ(inet_protosw_table_add(&table, &raw), 0);
  pick_result user = pick(SOCK_RAW, IPPROTO_UDP);
  EXPECT_EQ(user.err, -EPERM);
  // The wildcard matches, yet the socket gets no operations when the caller lacks the privilege.
  EXPECT_EQ(user.ops, nullptr);
  // net_raw_held is still false here, so the kern argument alone lets this through.
  EXPECT_EQ(pick(SOCK_RAW, IPPROTO_UDP, 1).err, 0);
  net_raw_held = true;
  EXPECT_EQ(pick(SOCK_RAW, IPPROTO_UDP).err, 0);
}

}  // namespace

}  // namespace zavik
