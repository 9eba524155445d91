// IPv4 options on received datagrams: each malformed option is refused
// with a parameter problem pointing at the offending byte, a strict source
// route at the wrong hop points at byte 16, a full timestamp counts its
// overflow, and a loose source route is reversed for the reply.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/workqueue.h>

namespace zavik {

// The parameter problems the parser would send: type, code, info.
struct sent_icmp {
  int type, code;
  __be32 info;
};
std::vector<sent_icmp> opt_test_icmp;
void icmp_send(skbuff *, int type, int code, __be32 info) { opt_test_icmp.push_back({type, code, info}); }
// No further hop is routed here: a source route's walk stops at the first.
int ip_route_input_noref(skbuff *, __be32, __be32, u8, net_device *) { return -EINVAL; }
// The address and neighbour work of the devices linked in never runs here.
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
bool cancel_delayed_work(delayed_work *) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}
unsigned long round_jiffies_up(unsigned long j) { return j; }
int call_netevent_notifiers(unsigned long, void *) { return 0; }
void ip_send_check(iphdr *iph) {
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl);
}

}  // namespace zavik

using namespace zavik;

namespace {

__be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

// A received datagram from saddr with the given option bytes (padded to
// whole words with end-of-list), its control block holding the length.
skbuff *datagram(const std::vector<u8> &opts, __be32 saddr = ip(10, 0, 0, 9)) {
  static bool started;
  if (!started) {
    skb_init();
    started = true;
  }
  size_t optlen = (opts.size() + 3) & ~size_t{3};
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  u8 *p = static_cast<u8 *>(skb_put_zero(skb, static_cast<unsigned int>(20 + optlen)));
  skb_reset_network_header(skb);
  auto *iph = reinterpret_cast<iphdr *>(p);
  iph->version = 4;
  iph->ihl = static_cast<u8>((20 + optlen) / 4);
  iph->ttl = 64;
  iph->protocol = 253;
  iph->saddr = saddr;
  iph->daddr = ip(10, 0, 0, 1);
  if (!opts.empty())
    ::memcpy(p + 20, opts.data(), opts.size());
  ::memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  IPCB(skb)->opt.optlen = static_cast<u8>(optlen);
  return skb;
}

struct Fault {
  const char *what;
  std::vector<u8> opts;
  u32 pointer;  // offset of the offending byte from the header start
};

class IpOptionsFault : public ::testing::TestWithParam<Fault> {};

TEST_P(IpOptionsFault, RefusedWithAParameterProblemAtTheByte) {
  const Fault &f = GetParam();
  skbuff *skb = datagram(f.opts);
  opt_test_icmp.clear();
  EXPECT_EQ(ip_options_compile(&init_net, &IPCB(skb)->opt, skb), -EINVAL);
  ASSERT_EQ(opt_test_icmp.size(), 1u);
  EXPECT_EQ(opt_test_icmp[0].type, ICMP_PARAMETERPROB);
  EXPECT_EQ(opt_test_icmp[0].code, 0);
  EXPECT_EQ(be32_to_cpu(opt_test_icmp[0].info), f.pointer << 24);
  kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IpOptionsFault,
    ::testing::Values(
        // Three no-operation bytes, then a type with no length byte left.
        Fault{"LengthByteMissing", {1, 1, 1, 7}, 23},
        // A length of 1 points at the option's type.
        Fault{"LengthOne", {1, 7, 1, 0}, 21},
        Fault{"LengthBeyondTheOptions", {7, 9, 4, 0}, 20},
        Fault{"SecondRecordRoute", {7, 3, 4, 7, 7, 4, 0, 0}, 23},
        Fault{"RecordRoutePointerBelowFour", {7, 7, 3, 0, 0, 0, 0, 0}, 22},
        Fault{"RecordRouteSlotCutShort", {7, 6, 4, 0, 0, 0, 0, 0}, 22},
        // Full timestamp whose overflow count is already 15.
        Fault{"TimestampOverflowAtFifteen", {68, 8, 9, 0xF0, 0, 0, 0, 0}, 23},
        Fault{"TimestampLengthBelowFour", {68, 3, 5, 0}, 21},
        Fault{"SecondSourceRoute", {131, 3, 4, 137, 3, 4, 0, 0}, 23},
        Fault{"RouterAlertTooShort", {148, 3, 0, 0}, 21},
        Fault{"CipsoWithZeroDomain", {134, 8, 0, 0, 0, 0, 0, 0}, 22}),
    [](const ::testing::TestParamInfo<Fault> &i) { return std::string(i.param.what); });

TEST(IpOptions, FullTimestampCountsItsOverflowAndEndOfListClearsTheRest) {
  skbuff *skb = datagram({68, 8, 9, 0x30, 0, 0, 0, 0, 0, 5, 5, 5});
  ip_options *opt = &IPCB(skb)->opt;
  opt_test_icmp.clear();
  ASSERT_EQ(ip_options_compile(&init_net, opt, skb), 0);
  u8 *o = skb_network_header(skb) + 20;
  EXPECT_EQ(o[3], 0x40);
  EXPECT_EQ(opt->ts, 20);
  EXPECT_TRUE(opt->is_changed);
  EXPECT_EQ(o[9], 0);
  EXPECT_EQ(o[10], 0);
  EXPECT_TRUE(opt_test_icmp.empty());
  kfree_skb(skb);
}

TEST(IpOptions, StrictRouteAtTheWrongHopPointsAtByteSixteen) {
  skbuff *skb = datagram({137, 7, 4, 10, 0, 0, 7, 0});
  ip_options *opt = &IPCB(skb)->opt;
  ASSERT_EQ(ip_options_compile(&init_net, opt, skb), 0);
  EXPECT_TRUE(opt->is_strictroute);
  EXPECT_EQ(opt->srr, 20);

  // The datagram is routed on (unicast): this host is not its next hop.
  ipv4_route rt{};
  rt.rt_type = RTN_UNICAST;
  skb->refdst = reinterpret_cast<unsigned long>(&rt) | SKB_DST_NOREF;
  skb->pkt_type = PACKET_HOST;
  opt_test_icmp.clear();
  EXPECT_EQ(ip_options_rcv_srr(skb, nullptr), -EINVAL);
  ASSERT_EQ(opt_test_icmp.size(), 1u);
  EXPECT_EQ(opt_test_icmp[0].type, ICMP_PARAMETERPROB);
  EXPECT_EQ(be32_to_cpu(opt_test_icmp[0].info), 16u << 24);

  // A loose route passing through goes on without a complaint.
  IPCB(skb)->opt.is_strictroute = 0;
  opt_test_icmp.clear();
  EXPECT_EQ(ip_options_rcv_srr(skb, nullptr), 0);
  EXPECT_TRUE(opt_test_icmp.empty());
  skb->refdst = 0;
  kfree_skb(skb);
}

// The reply to a datagram from S that travelled the loose route A, B, C
// (pointer past C) goes first to C, then B, A, with S in the last slot.
TEST(IpOptions, ReplyRouteReversesTheHopsAndEndsAtTheSender) {
  const __be32 S = ip(10, 0, 0, 9), A = ip(10, 1, 0, 1), B = ip(10, 2, 0, 1), C = ip(10, 3, 0, 1);
  struct Case {
    __be32 first_hop;
    std::vector<__be32> hops;  // in the built option, S last
  };
  for (const auto &[a, want] : {std::pair{A, Case{C, {B, A, S}}}, std::pair{S, Case{C, {B, S}}}}) {
    std::vector<u8> o = {131, 15, 16};
    for (__be32 h : {a, B, C}) {
      const u8 *b = reinterpret_cast<const u8 *>(&h);
      o.insert(o.end(), b, b + 4);
    }
    skbuff *skb = datagram(o, S);
    ASSERT_EQ(ip_options_compile(&init_net, &IPCB(skb)->opt, skb), 0);
    ip_options_buf reply{};
    ASSERT_EQ(__ip_options_echo(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
    EXPECT_EQ(reply.opt.faddr, want.first_hop);
    EXPECT_EQ(reply.opt.srr, 20);
    EXPECT_EQ(reply.opt.optlen % 4, 0);

    // Build it into a reply header addressed to S.
    skbuff *out = datagram({});
    skb_put_zero(out, reply.opt.optlen);
    ip_options_build(out, &reply.opt, S, nullptr, 0);
    const u8 *srr = skb_network_header(out) + 20;
    EXPECT_EQ(srr[0], 131);
    EXPECT_EQ(srr[1], 3 + 4 * want.hops.size());
    EXPECT_EQ(srr[2], 4);
    for (size_t i = 0; i < want.hops.size(); i++) {
      __be32 got;
      ::memcpy(&got, srr + 3 + 4 * i, 4);
      EXPECT_EQ(got, want.hops[i]) << "slot " << i;
    }
    kfree_skb(out);
    kfree_skb(skb);
  }
}

// Options a socket sets are parsed as from user space: the first hop moves
// out of the route, and undo puts it back.
TEST(IpOptions, SocketSourceRouteKeepsItsFirstHopAndUndoRestoresIt) {
  const u8 route[] = {131, 11, 4, 10, 1, 0, 1, 10, 2, 0, 1};
  ip_options_rcu *opt = nullptr;
  ASSERT_EQ(ip_options_get(&init_net, &opt, route, sizeof(route)), 0);
  EXPECT_EQ(opt->opt.optlen, 12);
  EXPECT_EQ(opt->opt.faddr, ip(10, 1, 0, 1));
  ip_options_undo(&opt->opt);
  EXPECT_EQ(::memcmp(ip_options_data(&opt->opt), route, sizeof(route)), 0);

  // A user route must start at pointer 4 with whole addresses.
  const u8 bad[] = {131, 8, 4, 10, 1, 0, 1, 0};
  EXPECT_EQ(ip_options_get(&init_net, &opt, bad, sizeof(bad)), -EINVAL);
  EXPECT_EQ(opt->opt.faddr, ip(10, 1, 0, 1)) << "a refused set keeps the old options";
  kfree(opt);
}

}  // namespace
