// MLD over its real sources on the loopback device: the snooping validator
// as a table of frames; socket memberships and the filter merge as the
// device sees them; the reports the engine sends (read back at the
// local-output call, which is the test's) for joins, leaves, queries of
// both versions, another listener's report and a small MTU.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/timer.h>
#include <host/uaccess.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/inet6_sock.h>
#include <net/ip6_route.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

namespace zavik {

int net_dev_init();
void driver_init();
void radix_tree_init();

// ASocketFilterHoldsAtMostMaxMsfSources depends on this value: it adds 64 sources and expects the
// 65th to be refused with -ENOBUFS.
int sysctl_mld_max_msf = 64;
// The robustness count: each change goes out in two reports, which is why many loops below call
// ifc() twice. A change here needs those loops changed too.
int sysctl_mld_qrv = 2;

// The services around MLD: the link-layer map, the link-local source, the
// device route and the output call; the output keeps what it is given.
std::vector<std::vector<u8>> sent;
dst_entry mld_route;
// Builds the Ethernet address of an IPv6 multicast group: 33:33 followed by the last four bytes of
// the group, so ff15::1 becomes 33:33:00:00:00:01.
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *, int) {
  buf[0] = buf[1] = 0x33;
  memcpy(buf + 2, addr->s6_addr + 12, 4);
  return 0;
}
// Always succeeds with fe80::1, so reports leave with a link-local source. records_of() reads the
// source back out of the packet for the checksum instead of assuming this value.
int ipv6_get_lladdr(net_device *, in6_addr *addr, u32) {
  *addr = {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  return 0;
}
// Every packet shares this one static entry. That works because dst_release() below does nothing,
// so the entry is never freed.
dst_entry *icmp6_dst_alloc(net_device *, flowi6 *) { return &mld_route; }
void icmpv6_flow_init(sock *, flowi6 *, u8, const in6_addr *, const in6_addr *, int) {}
// Takes ownership of the packet: copies the bytes from the IPv6 header to the tail into sent, then
// frees it, so the packet count compared in TearDown comes out even. The route reference is
// cleared first, so freeing the packet has none to drop.
int ip6_local_out(net *, sock *, skbuff *skb) {
  const u8 *p = skb_network_header(skb);
  sent.emplace_back(p, static_cast<const u8 *>(skb_tail_pointer(skb)));
  skb->refdst = 0;
  consume_skb(skb);
  return 0;
}
// Finds no route, so a call that passes interface index 0 and needs a route to pick the device
// ends in -ENODEV. The read-back test relies on this.
rt6_info *rt6_lookup(net *, const in6_addr *, const in6_addr *, int, int) { return nullptr; }
void dst_release(dst_entry *) {}
// No control socket can be made through this call; SetUpTestSuite puts a static one in igmp_sk
// itself.
int inet_ctl_sock_create(sock **, unsigned short, unsigned short, unsigned char, net *) { return -ENOSYS; }
void sock_release(socket *) {}
void *sock_kmalloc(sock *, int size, gfp_t gfp) { return kmalloc(static_cast<size_t>(size), gfp); }
void sock_kfree_s(sock *, void *mem, int) { kfree(mem); }
// The /proc files are not opened here.
int single_open_net(inode *, file *, int (*)(seq_file *, void *)) { return -ENOSYS; }
int single_release_net(inode *, file *) { return 0; }
char *d_path(const path *, char *, int) { return nullptr; }
char *__d_path(const path *, const path *, char *, int) { return nullptr; }
char *dentry_path(dentry *, char *, int) { return nullptr; }
// Rounds up at 10 ms to the jiffy: 1000 ms gives 100, and 1 ms gives 1 rather than 0. The tick
// counts in the tests, such as 1000 for a delay of 10000 ms, follow from this.
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }

}  // namespace zavik

using namespace zavik;

namespace {

// Puts head at the front and last in byte 15, with zeros between: a6({0xff, 0x02}, 0x16) is
// ff02::16.
in6_addr a6(std::initializer_list<u8> head, u8 last) {
  in6_addr a = {};
  int i = 0;
  for (u8 b : head)
    a.s6_addr[i++] = b;
  a.s6_addr[15] = last;
  return a;
}
// ff15_1 is the ordinary group that gets reported; ff02_1 and ff01_1 are groups that must not be.
// MLDv2 reports go to ff02_16 and done messages to ff02_2. The peers differ in scope because
// queries and reports are accepted from a link-local source only.
const in6_addr ff15_1 = a6({0xff, 0x15}, 1), ff02_1 = a6({0xff, 0x02}, 1), ff01_1 = a6({0xff, 0x01}, 1),
               ff02_2 = a6({0xff, 0x02}, 2), ff02_16 = a6({0xff, 0x02}, 0x16), any = {},
               ll_peer = a6({0xfe, 0x80}, 9), global_peer = a6({0x20, 0x01, 0x0d, 0xb8}, 9),
               s1 = a6({0x20, 0x01, 0x0d, 0xb8}, 0x51), s2 = a6({0x20, 0x01, 0x0d, 0xb8}, 0x52),
               s3 = a6({0x20, 0x01, 0x0d, 0xb8}, 0x53);

// Writes in network order whatever the host's byte order: 1000 becomes 0x03, 0xE8.
void put16(u8 *p, unsigned int v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
unsigned int get16(const u8 *p) { return static_cast<unsigned int>(p[0] << 8 | p[1]); }

// An IPv6 packet: header, hop-by-hop header with router alert ra (none: -1),
// then the ICMPv6 message with its sum; payload_len -1 is the true one,
// pad adds link-layer fill. The data starts at the IPv6 header.
struct frame_opts {
  in6_addr src = ll_peer;
  in6_addr dst = ff02_1;
  bool hbh = true;
  // Zero is the alert value that marks MLD. A value of 1 still builds a well-formed option, which
  // the query handler must refuse.
  int ra = 0;
  u8 hop_limit = 1;
  u8 last = NEXTHDR_ICMP;
  bool bad_sum = false;
  int payload_len = -1;
  unsigned int pad = 0;
  u8 version = 6;
};
// Builds in a fixed order: headers, checksum, message, payload length, fill. A 24-byte MLDv1
// message gives 40 + 8 + 24 = 72 bytes and a payload length of 32; a pad of 6 makes the frame 78
// bytes long and leaves the length at 32.
std::vector<u8> build(const std::vector<u8> &msg_in, const frame_opts &o) {
  std::vector<u8> msg = msg_in;
  std::vector<u8> p(40);
  p[0] = static_cast<u8>(o.version << 4);
  p[6] = o.hbh ? NEXTHDR_HOP : o.last;
  p[7] = o.hop_limit;
  ::memcpy(&p[8], o.src.s6_addr, 16);
  ::memcpy(&p[24], o.dst.s6_addr, 16);
  if (o.hbh) {
    // Both forms of the header are 8 bytes long, so the ICMPv6 message starts at 48 with or
    // without the alert. In the alert form the closing 1, 0 is a PadN without data that fills the
    // last two bytes.
    std::vector<u8> h = {o.last, 0, 1, 4, 0, 0, 0, 0};  // PadN of 4 when no alert
    if (o.ra >= 0)
      h = {o.last, 0, 5, 2, static_cast<u8>(o.ra >> 8), static_cast<u8>(o.ra), 1, 0};
    p.insert(p.end(), h.begin(), h.end());
  }
  // A message too short to hold a checksum field, or one that is not ICMPv6, goes in as given. The
  // 6-byte report head is long enough and gets a valid sum, so it is refused for its length and
  // not for its checksum.
  if (msg.size() >= 4 && o.last == NEXTHDR_ICMP) {
    msg[2] = msg[3] = 0;
    u32 sum = csum_partial(msg.data(), static_cast<int>(msg.size()), 0);
    // The pseudo-header takes the true message length even when payload_len is overridden, so the
    // cases with a false length do not also carry a sum made from that false length.
    u16 c = csum_ipv6_magic(&o.src, &o.dst, static_cast<u32>(msg.size()), IPPROTO_ICMPV6, sum);
    // Flips one bit in each byte of the sum, so it is wrong in either byte order.
    if (o.bad_sum)
      c ^= 0x0101;
    put16(&msg[2], c);  // on the wire, most significant byte first
  }
  p.insert(p.end(), msg.begin(), msg.end());
  // Must come before the fill is added, because the length is taken from the size of the packet so
  // far.
  put16(&p[4], o.payload_len >= 0 ? static_cast<unsigned int>(o.payload_len) : static_cast<unsigned int>(p.size() - 40));
  p.insert(p.end(), o.pad, 0xEE);
  return p;
}

// The packet belongs to the caller, who frees it. The network header is set at the start of the
// data, but the transport header is not: query() sets it by hand, and the validator test expects
// ipv6_mc_check_mld() to set it.
skbuff *to_skb(const std::vector<u8> &bytes, net_device *dev) {
  skbuff *skb = alloc_skb(static_cast<unsigned int>(64 + bytes.size()), GFP_ATOMIC);
  skb_reserve(skb, 64);
  ::memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
  skb_reset_network_header(skb);
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IPV6);
  return skb;
}

// Layout of the 24 bytes: type at 0, checksum at 2 (left zero for build() to fill in), delay in
// milliseconds at 4, group at 8 to 23.
std::vector<u8> mld1(u8 type, unsigned int delay, const in6_addr &group) {
  std::vector<u8> m(24);
  m[0] = type;
  put16(&m[4], delay);
  ::memcpy(&m[8], group.s6_addr, 16);
  return m;
}
// Extends the MLDv1 layout by four bytes and the source list, 28 + 16 * n bytes in all, so one
// source gives 44. The count at bytes 26 and 27 follows srcs; a test that wants a false count
// overwrites it afterwards.
std::vector<u8> mld2_query(unsigned int mrc, const in6_addr &group, u8 qrv, u8 qqic,
                           const std::vector<in6_addr> &srcs = {}) {
  std::vector<u8> m = mld1(ICMPV6_MGM_QUERY, mrc, group);
  m.insert(m.end(), {qrv, qqic, 0, 0});
  put16(&m[26], static_cast<unsigned int>(srcs.size()));
  for (const in6_addr &s : srcs)
    m.insert(m.end(), s.s6_addr, s.s6_addr + 16);
  return m;
}
// One record without sources: 8 bytes of report head with a record count of 1, then 20 bytes of
// record.
std::vector<u8> v2_report(u8 rtype, const in6_addr &group) {
  std::vector<u8> m = {143, 0, 0, 0, 0, 0, 0, 1, rtype, 0, 0, 0};
  m.insert(m.end(), group.s6_addr, group.s6_addr + 16);
  return m;
}

net_device *lo;
// Made afresh in SetUp and freed in TearDown, unlike lo, which is set up once and shared by the
// tests.
inet6_dev *idev;
ipv6_devconf all_conf;

// One record of a sent MLDv2 report.
struct record {
  u8 type;
  in6_addr group;
  std::vector<in6_addr> sources;
};
// Checks a sent report's framing and returns its records.
std::vector<record> records_of(const std::vector<u8> &p) {
  std::vector<record> out;
  // 56 is the smallest report: 40 bytes of IPv6 header, 8 of hop-by-hop and 8 of report head. The
  // explicit return is needed because EXPECT does not stop the function, and ASSERT cannot be used
  // in one that returns a value.
  EXPECT_GE(p.size(), 56u);
  if (p.size() < 56)
    return out;
  EXPECT_EQ(p[0], 0x60);
  EXPECT_EQ(p[7], 1) << "hop limit";
  EXPECT_EQ(get16(&p[4]), p.size() - 40);
  in6_addr src, dst;
  ::memcpy(&src, &p[8], 16);
  ::memcpy(&dst, &p[24], 16);
  EXPECT_TRUE(ipv6_addr_equal(&dst, &ff02_16));
  // Next header 58 (ICMPv6), length 0 for 8 bytes, router alert with value 0, then an empty PadN.
  const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
  EXPECT_EQ(::memcmp(&p[40], hbh, 8), 0);
  const u8 *m = &p[48];
  u32 len = static_cast<u32>(p.size() - 48);
  EXPECT_EQ(m[0], 143);
  // The sum is stored as the target stores it (the host's sums count in
  // its byte order).
  std::vector<u8> zeroed(m, m + len);
  u16 stored;
  ::memcpy(&stored, &zeroed[2], 2);
  // The field has to be zero while the sum is computed again, as it was when the sender computed
  // it.
  zeroed[2] = zeroed[3] = 0;
  EXPECT_EQ(stored, csum_ipv6_magic(&src, &dst, len, IPPROTO_ICMPV6, csum_partial(zeroed.data(), static_cast<int>(len), 0)))
      << "checksum";
  // Records start after the 8-byte head, and each takes 20 bytes plus 16 per source: a report of
  // one record with one source ends at 8 + 20 + 16 = 44. The final check that off equals len
  // catches a record count that is too low as well as stray bytes at the end.
  unsigned int n = get16(m + 6), off = 8;
  for (unsigned int i = 0; i < n && off + 20 <= len; i++) {
    record r;
    r.type = m[off];
    ::memcpy(&r.group, m + off + 4, 16);
    unsigned int ns = get16(m + off + 2);
    for (unsigned int j = 0; j < ns; j++) {
      in6_addr s;
      ::memcpy(&s, m + off + 20 + 16 * j, 16);
      r.sources.push_back(s);
    }
    off += 20 + 16 * ns;
    out.push_back(r);
  }
  EXPECT_EQ(off, len) << "records fill the message";
  return out;
}

// A socket of the family with its IPv6 part.
struct test_sock {
  udp6_sock s = {};
  // pinet6 points into the object itself, so a test_sock must not be copied or moved; a copy would
  // still use the first one's IPv6 part.
  test_sock() {
    s.udp.inet.sk.family = AF_INET6;
    s.udp.inet.sk.net = &init_net;
    s.udp.inet.pinet6 = &s.inet6;
  }
  sock *sk() { return &s.udp.inet.sk; }
};

// Each test runs on a fresh inet6_dev over the shared loopback device, with the RTNL lock held
// from SetUp to TearDown. Time stands still unless a test sets jiffies, normally to a timer's
// expiry before running that timer by hand. TearDown then checks that the group lists are empty
// and that no reference or packet is left.
class Mld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The setup calls must run once per process, but gtest calls this function again when tests
    // are repeated.
    static bool started;
    if (started)
      return;
    started = true;
    radix_tree_init();
    driver_init();
    skb_init();
    ASSERT_EQ(net_dev_core_init(), 0);
    ASSERT_EQ(net_dev_init(), 0);
    ASSERT_EQ(net_ns_init(), 0);
    ASSERT_EQ(loopback_net_init(&init_net), 0);
    lo = init_net.loopback_dev;
    init_net.ipv6.devconf_all = &all_conf;
    // Reports go out when a control socket exists; none is used here.
    static sock ctl;
    init_net.ipv6.igmp_sk = &ctl;
  }
  void SetUp() override {
    jiffies = 100000;
    sent.clear();
    // Clears force_mld_version, which some tests set, so that it does not carry over into the next
    // one.
    all_conf = {};
    idev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    idev->dev = lo;
    atomic_set(&idev->refcnt, 1);
    idev->cnf.mldv1_unsolicited_report_interval = 10 * HZ;
    // This interval bounds the gap between the two reports of a change;
    // JoinAndLeaveAreReportedRobustnessTimes checks the gap against HZ.
    idev->cnf.mldv2_unsolicited_report_interval = HZ;
    lo->ip6_ptr = idev;
    lo->flags |= IFF_UP;
    lo->mtu = 1500;
    // Baseline for the leak check in TearDown, taken before MLD starts on the device so that any
    // packet it leaves behind counts.
    skbs_ = host::kmem_cache_live(host::kmem_cache_by_name("skbuff_head_cache"));
    rtnl_lock();
    ipv6_mc_init_dev(idev);
  }
  void TearDown() override {
    idev->dead = 1;
    // Runs while the lock from SetUp is still held, and before the list checks: tests may end with
    // groups joined or reports pending, and this call has to clear them.
    ipv6_mc_destroy_dev(idev);
    rtnl_unlock();
    EXPECT_EQ(idev->mc_list, nullptr);
    EXPECT_EQ(idev->mc_tomb, nullptr);
    // Only the test's own reference is left: every timer gave its back.
    EXPECT_EQ(atomic_read(&idev->refcnt), 1);
    lo->ip6_ptr = nullptr;
    kfree(idev);
    // Frees put off until after a grace period must be done before the packets are counted, or
    // they would look like leaks.
    host::rcu_grace_period();
    EXPECT_EQ(host::kmem_cache_live(host::kmem_cache_by_name("skbuff_head_cache")), skbs_) << "packets left";
  }
  // Runs the interface-change timer once; the reports it sent.
  std::vector<std::vector<u8>> ifc() {
    // Clears sent first, so the result holds this run's packets only. With no timer pending it
    // returns an empty list, which tests read as nothing left to report. If the handler arms the
    // timer again, the next call runs that later expiry, with jiffies moved on to it.
    sent.clear();
    if (host::timer_pending(&idev->mc_ifc_timer)) {
      jiffies = idev->mc_ifc_timer.expires;
      host::run_timer(&idev->mc_ifc_timer);
    }
    return sent;
  }
  // Calls the handler directly, so it sets up by hand what the earlier receive steps would leave:
  // the router-alert flag and value, the transport header at 48 (40 without hop-by-hop), and the
  // data pulled 8 bytes past that. Any type other than a query goes to the report handler. The
  // packet is freed here after the handler returns.
  int query(const std::vector<u8> &msg, const frame_opts &o = {}) {
    skbuff *skb = to_skb(build(msg, o), lo);
    IP6CB(skb)->flags = o.ra >= 0 ? IP6SKB_ROUTERALERT : 0;
    IP6CB(skb)->ra = htons(static_cast<u16>(o.ra >= 0 ? o.ra : 0));
    skb_set_transport_header(skb, o.hbh ? 48 : 40);
    __skb_pull(skb, (o.hbh ? 48 : 40) + 8);
    skb->pkt_type = PACKET_MULTICAST;
    int r = msg[0] == ICMPV6_MGM_QUERY ? igmp6_event_query(skb) : igmp6_event_report(skb);
    kfree_skb(skb);
    return r;
  }
  // Returns a borrowed pointer, or null when the device is not in the group. It stays usable only
  // while some membership keeps the group, so tests look the group up again after a leave that may
  // be the last.
  ifmcaddr6 *group(const in6_addr &g) { return ip6_mc_find_group(idev, &g); }
  long skbs_ = 0;
};

// ---- The snooping validator -------------------------------------------------------------------

TEST_F(Mld, ValidatorTakesWellFormedMessagesOnly) {
  std::vector<u8> q1 = mld1(ICMPV6_MGM_QUERY, 1000, any);
  std::vector<u8> q2 = mld2_query(1000, any, 2, 125);
  // 26 bytes lie between the 24 of an MLDv1 query and the 28 an MLDv2 query needs at least, so the
  // message is neither.
  std::vector<u8> q26 = q1;
  q26.insert(q26.end(), {0, 0});
  std::vector<u8> udp = {0, 1, 0, 2, 0, 8, 0, 0};
  std::vector<u8> echo = mld1(ICMPV6_ECHO_REQUEST, 0, any);  // 24 bytes, another type
  frame_opts plain, no_hbh, to_routers, global, bad, too_long, empty, v4, udp_last, padded;
  no_hbh.hbh = false;
  to_routers.dst = ff02_2;
  global.src = global_peer;
  bad.bad_sum = true;
  // The packet has only 32 bytes after the IPv6 header, so a claimed 200 runs past its end.
  too_long.payload_len = 200;
  empty.payload_len = 0;
  v4.version = 4;
  udp_last.last = NEXTHDR_UDP;
  padded.pad = 6;
  struct {
    const char *what;
    std::vector<u8> msg;
    frame_opts o;
    // Three outcomes: 0 for a valid MLD message, -ENOMSG for a packet that is not MLD at all, and
    // -EINVAL for one that is malformed or breaks an MLD rule.
    int want;
  } cases[] = {
      {"MLDv1 report", mld1(ICMPV6_MGM_REPORT, 0, ff15_1), plain, 0},
      {"MLDv1 done", mld1(ICMPV6_MGM_REDUCTION, 0, ff15_1), plain, 0},
      {"MLDv2 report", v2_report(4, ff15_1), plain, 0},
      {"MLDv1 general query", q1, plain, 0},
      {"MLDv2 general query", q2, plain, 0},
      {"MLDv2 group query to the group", mld2_query(1000, ff15_1, 2, 125), frame_opts{.dst = ff15_1}, 0},
      {"link-layer fill", mld1(ICMPV6_MGM_REPORT, 0, ff15_1), padded, 0},
      {"no hop-by-hop header", mld1(ICMPV6_MGM_REPORT, 0, ff15_1), no_hbh, -ENOMSG},
      {"UDP after hop-by-hop", udp, udp_last, -ENOMSG},
      {"echo request", echo, plain, -ENOMSG},
      {"bad checksum", mld1(ICMPV6_MGM_REPORT, 0, ff15_1), bad, -EINVAL},
      {"general query to all routers", q1, to_routers, -EINVAL},
      {"query from a global source", q1, global, -EINVAL},
      {"26-byte query", q26, plain, -EINVAL},
      {"20-byte message", std::vector<u8>(q1.begin(), q1.begin() + 20), plain, -EINVAL},
      {"MLDv2 report head cut", std::vector<u8>{143, 0, 0, 0, 0, 0}, plain, -EINVAL},
      {"payload beyond the packet", q1, too_long, -EINVAL},
      {"payload length 0", q1, empty, -EINVAL},
      {"version 4", q1, v4, -EINVAL},
  };
  for (auto &c : cases) {
    skbuff *skb = to_skb(build(c.msg, c.o), lo);
    skbuff *trimmed = nullptr;
    EXPECT_EQ(ipv6_mc_check_mld(skb, &trimmed), c.want) << c.what;
    if (c.want == 0) {
      ASSERT_NE(trimmed, nullptr) << c.what;
      EXPECT_EQ(skb_transport_offset(trimmed), 48) << c.what;
      // The fill is cut off: the padded report comes back as 48 + 24 = 72 bytes out of 78.
      EXPECT_EQ(trimmed->len, 48 + c.msg.size()) << c.what;
      EXPECT_EQ(trimmed != skb, c.o.pad != 0) << c.what << ": a clone only for fill";
      // Without fill, trimmed is skb itself and is freed once, below; only a clone needs a free of
      // its own.
      if (trimmed != skb)
        kfree_skb(trimmed);
    } else {
      EXPECT_EQ(trimmed, nullptr) << c.what;
    }
    kfree_skb(skb);
  }
}

// ---- Memberships and the merge ---------------------------------------------------------------

TEST_F(Mld, TwoSocketsShareAGroupUntilTheLastLeaves) {
  test_sock a, b;
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  EXPECT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), -EADDRINUSE);
  // Index 0 would need a route, and rt6_lookup() has none to give. The answer is still -EADDRINUSE
  // and not -ENODEV, so the socket's own memberships are checked first.
  EXPECT_EQ(ipv6_sock_mc_join(a.sk(), 0, &ff15_1), -EADDRINUSE);
  EXPECT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &s1), -EINVAL);
  EXPECT_EQ(ipv6_sock_mc_join(a.sk(), 999, &ff02_16), -ENODEV);
  ASSERT_EQ(ipv6_sock_mc_join(b.sk(), lo->ifindex, &ff15_1), 0);
  ifmcaddr6 *g = group(ff15_1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->mca_users, 2);
  // A plain join counts as an exclude filter with no sources, so two joins give an exclude count
  // of 2.
  EXPECT_EQ(g->mca_sfcount[MCAST_EXCLUDE], 2u);
  EXPECT_TRUE(ipv6_chk_mcast_addr(lo, &ff15_1, &s1));
  // Index 0 in a drop matches the membership by group alone, whatever its interface.
  EXPECT_EQ(ipv6_sock_mc_drop(a.sk(), 0, &ff15_1), 0);
  EXPECT_EQ(ipv6_sock_mc_drop(a.sk(), 0, &ff15_1), -EADDRNOTAVAIL);
  ASSERT_EQ(group(ff15_1), g);
  EXPECT_EQ(g->mca_users, 1);
  EXPECT_EQ(g->mca_sfcount[MCAST_EXCLUDE], 1u);
  __ipv6_sock_mc_close(b.sk());
  EXPECT_EQ(group(ff15_1), nullptr);
  EXPECT_FALSE(ipv6_chk_mcast_addr(lo, &ff15_1, nullptr));
  EXPECT_EQ(ipv6_dev_mc_dec(lo, &ff15_1), -ENOENT);
}

TEST_F(Mld, SourceFiltersMergeIntoTheDeviceGroup) {
  test_sock a, b;
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  group_source_req6 r1 = {lo->ifindex, ff15_1, s1}, r2 = {lo->ifindex, ff15_1, s2};
  // Include {S1}: the membership and the group switch to include mode.
  ASSERT_EQ(ip6_mc_source(1, MCAST_INCLUDE, a.sk(), &r1), 0);
  ifmcaddr6 *g = group(ff15_1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->mca_sfmode, static_cast<unsigned int>(MCAST_INCLUDE));
  // The socket's plain join counted as exclude {}. Naming a first source to include moves that
  // count over, leaving exclude at 0 and include at 1.
  EXPECT_EQ(g->mca_sfcount[MCAST_EXCLUDE], 0u);
  EXPECT_EQ(g->mca_sfcount[MCAST_INCLUDE], 1u);
  EXPECT_TRUE(ipv6_chk_mcast_addr(lo, &ff15_1, &s1));
  EXPECT_FALSE(ipv6_chk_mcast_addr(lo, &ff15_1, &s2));
  EXPECT_TRUE(inet6_mc_check(a.sk(), &ff15_1, &s1));
  EXPECT_FALSE(inet6_mc_check(a.sk(), &ff15_1, &s2));
  EXPECT_TRUE(inet6_mc_check(a.sk(), &ff02_16, &s2)) << "no membership: everything";
  EXPECT_EQ(ip6_mc_source(1, MCAST_INCLUDE, a.sk(), &r1), -EADDRNOTAVAIL);
  // The first include call could change the mode because the filter was still empty. Now it holds
  // S1, so a request in the other mode is refused.
  EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, a.sk(), &r2), -EINVAL) << "the list's mode stands";
  // S2 was never added, so there is nothing to remove.
  EXPECT_EQ(ip6_mc_source(0, MCAST_INCLUDE, a.sk(), &r2), -EADDRNOTAVAIL);
  EXPECT_EQ(ip6_mc_source(1, MCAST_INCLUDE, b.sk(), &r1), -EINVAL) << "no membership";

  // Another socket excluding {S1}: exclude wins, S1 still wanted by the includer.
  ASSERT_EQ(ipv6_sock_mc_join(b.sk(), lo->ifindex, &ff15_1), 0);
  ASSERT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, b.sk(), &r1), 0);
  EXPECT_EQ(g->mca_sfmode, static_cast<unsigned int>(MCAST_EXCLUDE));
  EXPECT_TRUE(ipv6_chk_mcast_addr(lo, &ff15_1, &s1));
  EXPECT_TRUE(ipv6_chk_mcast_addr(lo, &ff15_1, &s2));
  // The device lets S1 in for socket a, but the filter of socket b still refuses it: the device
  // check is the union of what the sockets want, and inet6_mc_check() decides for each socket.
  EXPECT_FALSE(inet6_mc_check(b.sk(), &ff15_1, &s1));
  // The includer leaves: exclude {S1} alone refuses S1.
  EXPECT_EQ(ip6_mc_source(0, MCAST_INCLUDE, a.sk(), &r1), 0);
  // Include with no sources left means wanting nothing, so removing the last source ends the
  // membership and the drop finds none.
  EXPECT_EQ(ipv6_sock_mc_drop(a.sk(), lo->ifindex, &ff15_1), -EADDRNOTAVAIL) << "removing S1 left the group";
  EXPECT_FALSE(ipv6_chk_mcast_addr(lo, &ff15_1, &s1));
  EXPECT_TRUE(ipv6_chk_mcast_addr(lo, &ff15_1, &s2));
  EXPECT_EQ(g->mca_users, 1);

  // The filter replaced by include {} is a leave.
  ip6_filter_req leave = {lo->ifindex, ff15_1, MCAST_INCLUDE, 0, nullptr};
  EXPECT_EQ(ip6_mc_msfilter(b.sk(), &leave), 0);
  EXPECT_EQ(group(ff15_1), nullptr);
}

TEST_F(Mld, ASocketFilterHoldsAtMostMaxMsfSources) {
  test_sock a;
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  group_source_req6 r = {lo->ifindex, ff15_1, s1};
  for (int i = 0; i < 64; i++) {
    // Byte 14 makes each source distinct; a repeated address would be refused as a duplicate and
    // never reach the limit.
    r.source.s6_addr[14] = static_cast<u8>(i);
    ASSERT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, a.sk(), &r), 0) << i;
  }
  r.source.s6_addr[14] = 64;
  EXPECT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, a.sk(), &r), -ENOBUFS);
  ifmcaddr6 *g = group(ff15_1);
  int n = 0;
  for (ip6_sf_list *psf = g->mca_sources; psf; psf = psf->sf_next)
    n++;
  // The refused 65th source must not have reached the device's list either.
  EXPECT_EQ(n, 64);
  // Replaced by exclude {S2}: the 64 go, S2 comes.
  ip6_filter_req f = {lo->ifindex, ff15_1, MCAST_EXCLUDE, 1, &s2};
  ASSERT_EQ(ip6_mc_msfilter(a.sk(), &f), 0);
  ASSERT_NE(g->mca_sources, nullptr);
  EXPECT_TRUE(ipv6_addr_equal(&g->mca_sources->sf_addr, &s2));
  EXPECT_EQ(g->mca_sources->sf_next, nullptr);
  // 7 is neither include nor exclude.
  f.fmode = 7;
  EXPECT_EQ(ip6_mc_msfilter(a.sk(), &f), -EINVAL);
  f.fmode = MCAST_EXCLUDE;
  f.ifindex = 999;
  EXPECT_EQ(ip6_mc_msfilter(a.sk(), &f), -ENODEV);
  __ipv6_sock_mc_close(a.sk());
}

TEST_F(Mld, AFilterReadsBackAsFarAsTheCallerHasRoom) {
  test_sock a;
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  const in6_addr both[2] = {s1, s2};
  ip6_filter_req f = {lo->ifindex, ff15_1, MCAST_EXCLUDE, 2, both};
  ASSERT_EQ(ip6_mc_msfilter(a.sk(), &f), 0);
  group_filter head = {};
  head.gf_interface = static_cast<u32>(lo->ifindex);
  sockaddr_in6 grp = {};
  grp.sin6_family = AF_INET6;
  ::memcpy(grp.sin6_addr, ff15_1.s6_addr, 16);
  ::memcpy(&head.gf_group, &grp, sizeof(grp));
  // On input this is the room the caller has, in sources. On output the field holds the full
  // count, here 2, so a caller can tell that the list was cut short.
  head.gf_numsrc = 1;
  // There is space for two sources, though only one is asked for. The 0xAA fill shows whether
  // anything was written past the first.
  std::vector<u8> out(GROUP_FILTER_SIZE(2), 0xAA);
  int len = 0;
  group_filter asked = head;
  ASSERT_EQ(ip6_mc_msfget(a.sk(), &asked, reinterpret_cast<group_filter *>(out.data()), &len), 0);
  EXPECT_EQ(len, static_cast<int>(GROUP_FILTER_SIZE(1)));
  group_filter got;
  ::memcpy(&got, out.data(), GROUP_FILTER_SIZE(0));
  EXPECT_EQ(got.gf_fmode, static_cast<u32>(MCAST_EXCLUDE));
  EXPECT_EQ(got.gf_numsrc, 2u) << "the whole count, one copied";
  sockaddr_in6 first;
  ::memcpy(&first, out.data() + GROUP_FILTER_SIZE(0), sizeof(first));
  EXPECT_EQ(first.sin6_family, AF_INET6);
  EXPECT_EQ(::memcmp(first.sin6_addr, s1.s6_addr, 16), 0);
  EXPECT_EQ(out[GROUP_FILTER_SIZE(1)], 0xAA) << "nothing past the room asked for";
  // A fault in the sources; another interface; a group not joined.
  asked = head;
  // Only addresses from the source list onwards fault, so the failure comes from copying the
  // sources and not the head.
  host::user_fault_from(out.data() + GROUP_FILTER_SIZE(0));
  EXPECT_EQ(ip6_mc_msfget(a.sk(), &asked, reinterpret_cast<group_filter *>(out.data()), &len), -EFAULT);
  // Faults must be off again before the next calls use the same buffer.
  host::user_fault_from(nullptr);
  asked = head;
  asked.gf_interface = 0;
  EXPECT_EQ(ip6_mc_msfget(a.sk(), &asked, reinterpret_cast<group_filter *>(out.data()), &len), -ENODEV)
      << "no route to the group";
  // Turns the group into ff16::1, which the socket never joined.
  grp.sin6_addr[1] = 0x16;
  asked = head;
  ::memcpy(&asked.gf_group, &grp, sizeof(grp));
  EXPECT_EQ(ip6_mc_msfget(a.sk(), &asked, reinterpret_cast<group_filter *>(out.data()), &len), -EADDRNOTAVAIL);
  __ipv6_sock_mc_close(a.sk());
}

// ---- Reports ---------------------------------------------------------------------------------

TEST_F(Mld, JoinAndLeaveAreReportedRobustnessTimes) {
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff15_1), 0);
  ASSERT_TRUE(host::timer_pending(&idev->mc_ifc_timer));
  // The first report is due almost at once, within two jiffies of the join.
  EXPECT_LE(idev->mc_ifc_timer.expires, jiffies + 2);
  for (int i = 0; i < 2; i++) {
    auto pk = ifc();
    ASSERT_EQ(pk.size(), 1u) << i;
    auto recs = records_of(pk[0]);
    ASSERT_EQ(recs.size(), 1u);
    // A new group without a source list is announced as a change to exclude {}, meaning traffic
    // from every source is wanted.
    EXPECT_EQ(recs[0].type, MLD2_CHANGE_TO_EXCLUDE);
    EXPECT_TRUE(ipv6_addr_equal(&recs[0].group, &ff15_1));
    EXPECT_TRUE(recs[0].sources.empty());
  }
  EXPECT_FALSE(host::timer_pending(&idev->mc_ifc_timer));
  unsigned long left_at = jiffies;
  ASSERT_EQ(ipv6_dev_mc_dec(lo, &ff15_1), 0);
  // The group has left the device's list, so its tombstone carries what the two leave reports
  // still need.
  ASSERT_NE(idev->mc_tomb, nullptr);
  std::vector<unsigned long> at;
  for (int i = 0; i < 2; i++) {
    auto pk = ifc();
    // ifc() has moved jiffies to the timer's expiry, so this is the time of the report counted
    // from the leave.
    at.push_back(jiffies - left_at);
    ASSERT_EQ(pk.size(), 1u) << i;
    auto recs = records_of(pk[0]);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, MLD2_CHANGE_TO_INCLUDE);
    EXPECT_TRUE(recs[0].sources.empty());
  }
  EXPECT_EQ(at[0], 2u);
  EXPECT_LE(at[1] - at[0], 2u + HZ);
  // By the third call both reports are out, so nothing more is sent and the tombstone must be
  // gone.
  EXPECT_TRUE(ifc().empty());
  EXPECT_EQ(idev->mc_tomb, nullptr);
}

TEST_F(Mld, SourceChangesAreAllowAndBlockRecords) {
  test_sock a;
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  // The change of mode to include {S1} has to be fully reported, in two runs of ifc(), before S2
  // is added; otherwise its record would still fill the next report.
  group_source_req6 r1 = {lo->ifindex, ff15_1, s1}, r2 = {lo->ifindex, ff15_1, s2};
  ASSERT_EQ(ip6_mc_source(1, MCAST_INCLUDE, a.sk(), &r1), 0);
  (void)ifc();
  (void)ifc();
  // Include {S1} then {S1, S2}: S2 is allowed.
  ASSERT_EQ(ip6_mc_source(1, MCAST_INCLUDE, a.sk(), &r2), 0);
  auto pk = ifc();
  ASSERT_EQ(pk.size(), 1u);
  auto recs = records_of(pk[0]);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, MLD2_ALLOW_NEW_SOURCES);
  // S2 alone is listed. S1 was allowed before and has not changed.
  ASSERT_EQ(recs[0].sources.size(), 1u);
  EXPECT_TRUE(ipv6_addr_equal(&recs[0].sources[0], &s2));
  (void)ifc();
  // S1 removed: blocked, from the tombstone list.
  ASSERT_EQ(ip6_mc_source(0, MCAST_INCLUDE, a.sk(), &r1), 0);
  pk = ifc();
  ASSERT_EQ(pk.size(), 1u);
  recs = records_of(pk[0]);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, MLD2_BLOCK_OLD_SOURCES);
  ASSERT_EQ(recs[0].sources.size(), 1u);
  EXPECT_TRUE(ipv6_addr_equal(&recs[0].sources[0], &s1));
  __ipv6_sock_mc_close(a.sk());
}

// One listener blocks S1; a second joins S1 alone (MCAST_JOIN_SOURCE_GROUP:
// a join, then S1 in include mode). The group stays in exclude mode, and S1,
// wanted now, is no longer blocked: allowed in robustness reports. When the
// second leaves, S1 is blocked again.
TEST_F(Mld, ASourceAnotherListenerWantsIsAllowedInExcludeMode) {
  test_sock a, b;
  group_source_req6 r1 = {lo->ifindex, ff15_1, s1};
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  ASSERT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, a.sk(), &r1), 0);
  // Drains the reports of the join and of the block, so that the next ones belong to the second
  // listener alone.
  for (int i = 0; i < 3; i++)
    (void)ifc();
  ASSERT_EQ(ipv6_sock_mc_join(b.sk(), lo->ifindex, &ff15_1), 0);
  ASSERT_EQ(ip6_mc_source(1, MCAST_INCLUDE, b.sk(), &r1), 0);
  EXPECT_EQ(group(ff15_1)->mca_sfmode, static_cast<unsigned int>(MCAST_EXCLUDE));
  // Expects exactly two reports, each with one record that names S1 alone, and then silence. An
  // ASSERT that fails in here leaves only the lambda, and the test goes on.
  auto only_record = [&](u8 type, const char *what) {
    for (int i = 0; i < 2; i++) {
      auto pk = ifc();
      ASSERT_EQ(pk.size(), 1u) << what << " " << i;
      auto recs = records_of(pk[0]);
      ASSERT_EQ(recs.size(), 1u) << what << " " << i;
      EXPECT_EQ(recs[0].type, type) << what << " " << i;
      ASSERT_EQ(recs[0].sources.size(), 1u) << what << " " << i;
      EXPECT_TRUE(ipv6_addr_equal(&recs[0].sources[0], &s1)) << what << " " << i;
    }
    EXPECT_TRUE(ifc().empty()) << what;
  };
  only_record(MLD2_ALLOW_NEW_SOURCES, "the second listener's join");
  EXPECT_EQ(ip6_mc_source(0, MCAST_INCLUDE, b.sk(), &r1), 0);
  EXPECT_EQ(group(ff15_1)->mca_users, 1);
  only_record(MLD2_BLOCK_OLD_SOURCES, "the second listener's leave");
  __ipv6_sock_mc_close(a.sk());
}

// A filter whose second source record cannot be allocated leaves the group
// as it was: its include filter {S1} alone, no exclude filter counted (which
// would admit every other source), nothing to report, and a general query
// still answered with include {S1}.
TEST_F(Mld, AFilterThatCannotBeAllocatedChangesNothing) {
  test_sock a;
  group_source_req6 r1 = {lo->ifindex, ff15_1, s1};
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  ASSERT_EQ(ip6_mc_source(1, MCAST_INCLUDE, a.sk(), &r1), 0);
  for (int i = 0; i < 3; i++)
    (void)ifc();
  const in6_addr two[2] = {s2, s3};
  ip6_filter_req f = {lo->ifindex, ff15_1, MCAST_EXCLUDE, 2, two};
  // Counted just before the call, so that any block the failed call leaves behind shows up as a
  // difference.
  long blocks = host::kmalloc_live();
  host::kmalloc_fail_nth(3);  // the socket's list, S2's record, then S3's
  EXPECT_EQ(ip6_mc_msfilter(a.sk(), &f), -ENOBUFS);
  // Failure is switched off at once, because the query and its report below need to allocate.
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(host::kmalloc_live(), blocks) << "the list and S2's record are freed";
  ifmcaddr6 *g = group(ff15_1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->mca_sfmode, static_cast<unsigned int>(MCAST_INCLUDE));
  EXPECT_EQ(g->mca_sfcount[MCAST_EXCLUDE], 0u);
  EXPECT_EQ(g->mca_sfcount[MCAST_INCLUDE], 1u);
  EXPECT_TRUE(ipv6_chk_mcast_addr(lo, &ff15_1, &s1));
  EXPECT_FALSE(ipv6_chk_mcast_addr(lo, &ff15_1, &s2));
  EXPECT_FALSE(ipv6_chk_mcast_addr(lo, &ff15_1, &s3));
  EXPECT_TRUE(inet6_mc_check(a.sk(), &ff15_1, &s1));
  EXPECT_FALSE(inet6_mc_check(a.sk(), &ff15_1, &s2));
  EXPECT_TRUE(ifc().empty());
  EXPECT_EQ(query(mld2_query(1000, any, 2, 125)), 0);
  sent.clear();
  // The answer to a general query is put off to a timer. The test moves the clock to its expiry
  // and runs it by hand.
  jiffies = idev->mc_gq_timer.expires;
  ASSERT_TRUE(host::run_timer(&idev->mc_gq_timer));
  ASSERT_EQ(sent.size(), 1u);
  auto recs = records_of(sent[0]);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, MLD2_MODE_IS_INCLUDE);
  ASSERT_EQ(recs[0].sources.size(), 1u);
  EXPECT_TRUE(ipv6_addr_equal(&recs[0].sources[0], &s1));
  __ipv6_sock_mc_close(a.sk());
}

TEST_F(Mld, AllNodesAndInterfaceLocalGroupsNeverReport) {
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff02_1), 0);
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff01_1), 0);
  EXPECT_TRUE(group(ff02_1)->mca_flags & MAF_NOREPORT);
  EXPECT_TRUE(group(ff01_1)->mca_flags & MAF_NOREPORT);
  EXPECT_TRUE(group(ff02_1)->mca_flags & MAF_LOADED);
  EXPECT_FALSE(host::timer_pending(&idev->mc_ifc_timer));
  // Nor do they answer a general query.
  EXPECT_EQ(query(mld1(ICMPV6_MGM_QUERY, 1000, any)), 0);
  // With no timer running for the group, the MLDv1 query will draw no report for it later.
  EXPECT_FALSE(host::timer_pending(&group(ff02_1)->mca_timer));
  EXPECT_EQ(ipv6_dev_mc_dec(lo, &ff01_1), 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Mld, AnMldv1QueryMakesV1ReportsFor260Seconds) {
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff15_1), 0);
  (void)ifc();
  (void)ifc();
  EXPECT_EQ(query(mld1(ICMPV6_MGM_QUERY, 10000, any)), 0);
  // 26000 jiffies are 260 s at 100 per second: robustness 2 times a query interval of 125 s, plus
  // the 10 s response delay this query carries.
  EXPECT_EQ(idev->mc_v1_seen, jiffies + 26000);
  EXPECT_TRUE(mld_in_v1_mode(idev));
  ifmcaddr6 *g = group(ff15_1);
  ASSERT_TRUE(host::timer_pending(&g->mca_timer));
  // The report waits some time below the query's maximum delay, 10000 ms or 1000 jiffies.
  EXPECT_LT(g->mca_timer.expires, jiffies + 1000);
  sent.clear();
  jiffies = g->mca_timer.expires;
  host::run_timer(&g->mca_timer);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8> &p = sent[0];
  // 40 bytes of IPv6 header, 8 of hop-by-hop and 24 of MLDv1 message. The type is therefore at 48
  // and the reported group at 56.
  ASSERT_EQ(p.size(), 72u);
  EXPECT_EQ(p[48], ICMPV6_MGM_REPORT);
  EXPECT_EQ(::memcmp(&p[24], ff15_1.s6_addr, 16), 0) << "to the group";
  EXPECT_EQ(::memcmp(&p[56], ff15_1.s6_addr, 16), 0);
  EXPECT_TRUE(g->mca_flags & MAF_LAST_REPORTER);
  // The last reporter leaves with a done message to all routers.
  sent.clear();
  ASSERT_EQ(ipv6_dev_mc_dec(lo, &ff15_1), 0);
  // The done message goes out during the leave itself with no timer run, and so no tombstone is
  // kept.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][48], ICMPV6_MGM_REDUCTION);
  EXPECT_EQ(::memcmp(&sent[0][24], ff02_2.s6_addr, 16), 0);
  EXPECT_EQ(idev->mc_tomb, nullptr);
  // The deadline passes: MLDv2 again.
  jiffies = idev->mc_v1_seen + 1;
  EXPECT_FALSE(mld_in_v1_mode(idev));
}

TEST_F(Mld, AnotherListenersReportSuppressesOursAndTheDone) {
  all_conf.force_mld_version = 1;
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff15_1), 0);
  ASSERT_EQ(sent.size(), 1u) << "an MLDv1 join reports at once";
  ifmcaddr6 *g = group(ff15_1);
  // The first report is already out; this timer is for a repeat, which the other listener's report
  // below must cancel.
  ASSERT_TRUE(host::timer_pending(&g->mca_timer));
  EXPECT_EQ(query(mld1(ICMPV6_MGM_REPORT, 0, ff15_1), frame_opts{.dst = ff15_1}), 0);
  EXPECT_FALSE(host::timer_pending(&g->mca_timer));
  // With the last-reporter flag cleared, the later leave stays silent, because another listener is
  // known to be in the group.
  EXPECT_FALSE(g->mca_flags & (MAF_LAST_REPORTER | MAF_TIMER_RUNNING));
  // Reports too must come from a link-local source.
  EXPECT_EQ(query(mld1(ICMPV6_MGM_REPORT, 0, ff15_1), frame_opts{.src = global_peer}), -EINVAL);
  sent.clear();
  ASSERT_EQ(ipv6_dev_mc_dec(lo, &ff15_1), 0);
  EXPECT_TRUE(sent.empty()) << "no done message";
}

TEST_F(Mld, QueriesAreCheckedAndTheirParametersTaken) {
  frame_opts no_ra, hop2, global, other_ra;
  no_ra.ra = -1;
  hop2.hop_limit = 2;
  global.src = global_peer;
  other_ra.ra = 1;
  const std::vector<u8> q = mld1(ICMPV6_MGM_QUERY, 1000, any);
  EXPECT_EQ(query(q, no_ra), -EINVAL);
  EXPECT_EQ(query(q, other_ra), -EINVAL);
  EXPECT_EQ(query(q, hop2), -EINVAL);
  EXPECT_EQ(query(q, global), -EINVAL);
  EXPECT_EQ(query(mld1(ICMPV6_MGM_QUERY, 1000, s1)), -EINVAL) << "a unicast group";
  EXPECT_EQ(query(mld2_query(1000, any, 2, 125, {s1})), -EINVAL) << "a general query with sources";
  std::vector<u8> cut = mld2_query(1000, ff15_1, 2, 125, {s1});
  // The count claims three sources while the message holds the 16 bytes of one.
  put16(&cut[26], 3);
  EXPECT_EQ(query(cut), -EINVAL) << "sources missing";
  all_conf.force_mld_version = 2;
  EXPECT_EQ(query(q), -EINVAL);
  // A refused MLDv1 query must not start the fallback to MLDv1.
  EXPECT_EQ(idev->mc_v1_seen, 0u);
  all_conf.force_mld_version = 0;

  // QRV 1 is clamped back to 2; QQIC 0x8C is 224 s; the delay code 0x8C00
  // is (0xC00 | 0x1000) << 3 ms.
  host::reset_printk();
  EXPECT_EQ(query(mld2_query(0x8C00, any, 1, 0x8C)), 0);
  EXPECT_NE(strstr(host::printk_messages.text, "IPv6: MLD: clamping QRV from 1 to 2!"), nullptr);
  EXPECT_EQ(idev->mc_qrv, 2);
  // QQIC 0x8C has the top bit set, exponent 0 and mantissa 0xC: (0xC | 0x10) << 3 = 28 * 8 = 224.
  EXPECT_EQ(idev->mc_qi, 224u * HZ);
  // 0x1C00 << 3 is 57344 ms, which rounds up to whole jiffies as (57344 + 9) / 10 = 5735.
  EXPECT_EQ(idev->mc_maxdelay, msecs_to_jiffies(0x1C00 << 3));
  EXPECT_TRUE(host::timer_pending(&idev->mc_gq_timer));
  EXPECT_FALSE(mld_in_v1_mode(idev));
}

TEST_F(Mld, AGeneralQueryIsAnsweredWithTheCurrentState) {
  test_sock a;
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  group_source_req6 r1 = {lo->ifindex, ff15_1, s1};
  ASSERT_EQ(ip6_mc_source(1, MCAST_EXCLUDE, a.sk(), &r1), 0);
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff02_1), 0);
  // Drains the pending change reports, so that the next packet can only be the answer to the
  // query.
  for (int i = 0; i < 3; i++)
    (void)ifc();
  EXPECT_EQ(query(mld2_query(1000, any, 2, 125)), 0);
  ASSERT_TRUE(host::timer_pending(&idev->mc_gq_timer));
  sent.clear();
  jiffies = idev->mc_gq_timer.expires;
  host::run_timer(&idev->mc_gq_timer);
  ASSERT_EQ(sent.size(), 1u);
  auto recs = records_of(sent[0]);
  ASSERT_EQ(recs.size(), 1u) << "ff02::1 is not reported";
  // An answer states the current mode (MODE_IS), while a report after a join or leave states a
  // change (CHANGE_TO).
  EXPECT_EQ(recs[0].type, MLD2_MODE_IS_EXCLUDE);
  ASSERT_EQ(recs[0].sources.size(), 1u);
  EXPECT_TRUE(ipv6_addr_equal(&recs[0].sources[0], &s1));

  // A group-and-source query for a source the group excludes: no answer;
  // for one it takes: the group answers.
  EXPECT_EQ(query(mld2_query(1000, ff15_1, 2, 125, {s1}), frame_opts{.dst = ff15_1}), 0);
  EXPECT_FALSE(host::timer_pending(&group(ff15_1)->mca_timer));
  EXPECT_EQ(query(mld2_query(1000, ff15_1, 2, 125, {s2}), frame_opts{.dst = ff15_1}), 0);
  // A query for one group is answered from that group's own timer, not from the device's
  // general-query timer.
  EXPECT_TRUE(host::timer_pending(&group(ff15_1)->mca_timer));
  __ipv6_sock_mc_close(a.sk());
  (void)ipv6_dev_mc_dec(lo, &ff02_1);
}

TEST_F(Mld, ARecordLongerThanThePacketGoesOnInTheNext) {
  lo->mtu = 1280;
  test_sock a, b;
  std::vector<in6_addr> srcs(100, s1);
  for (int i = 0; i < 100; i++)
    srcs[i].s6_addr[14] = static_cast<u8>(i);
  ASSERT_EQ(ipv6_sock_mc_join(a.sk(), lo->ifindex, &ff15_1), 0);
  ASSERT_EQ(ipv6_sock_mc_join(b.sk(), lo->ifindex, &ff15_1), 0);
  // Each socket takes 50 sources because one filter may hold 64 at most; the merge gives the group
  // 100.
  ip6_filter_req fa = {lo->ifindex, ff15_1, MCAST_INCLUDE, 50, srcs.data()};
  ip6_filter_req fb = {lo->ifindex, ff15_1, MCAST_INCLUDE, 50, srcs.data() + 50};
  ASSERT_EQ(ip6_mc_msfilter(a.sk(), &fa), 0);
  ASSERT_EQ(ip6_mc_msfilter(b.sk(), &fb), 0);
  for (int i = 0; i < 3; i++)
    (void)ifc();
  EXPECT_EQ(query(mld2_query(1000, any, 2, 125)), 0);
  sent.clear();
  jiffies = idev->mc_gq_timer.expires;
  ASSERT_TRUE(host::run_timer(&idev->mc_gq_timer));
  // 56 bytes of headers, 20 of record head, then 75 sources fill 1276.
  ASSERT_EQ(sent.size(), 2u);
  // Each packet repeats the record head with the same type and group. The sources are collected
  // across both to show that none is lost, repeated or moved: 75 in the first and 25 in the
  // second.
  std::vector<in6_addr> got;
  for (const auto &p : sent) {
    EXPECT_LE(p.size(), 1280u);
    auto recs = records_of(p);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, MLD2_MODE_IS_INCLUDE);
    got.insert(got.end(), recs[0].sources.begin(), recs[0].sources.end());
  }
  EXPECT_EQ(records_of(sent[0])[0].sources.size(), 75u);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; i++)
    EXPECT_TRUE(ipv6_addr_equal(&got[i], &srcs[i])) << i;
  __ipv6_sock_mc_close(a.sk());
  __ipv6_sock_mc_close(b.sk());
  lo->mtu = 1500;
}

TEST_F(Mld, ADeviceBelow1280SendsNoRecords) {
  // One byte below 1280, the smallest MTU that IPv6 allows. Both runs of the change timer must
  // stay silent.
  lo->mtu = 1279;
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff15_1), 0);
  EXPECT_TRUE(ifc().empty());
  EXPECT_TRUE(ifc().empty());
  lo->mtu = 1500;
}

TEST_F(Mld, DadCompleteSendsTheInitialReportRobustnessTimes) {
  ASSERT_EQ(ipv6_dev_mc_inc(lo, &ff15_1), 0);
  for (int i = 0; i < 2; i++)
    (void)ifc();
  sent.clear();
  ipv6_mc_dad_complete(idev);
  // The first report goes out during the call. The timer sends the second and is not armed again,
  // which makes the two that the robustness count asks for.
  ASSERT_EQ(sent.size(), 1u);
  auto recs = records_of(sent[0]);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, MLD2_CHANGE_TO_EXCLUDE);
  ASSERT_TRUE(host::timer_pending(&idev->mc_dad_timer));
  sent.clear();
  jiffies = idev->mc_dad_timer.expires;
  host::run_timer(&idev->mc_dad_timer);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_FALSE(host::timer_pending(&idev->mc_dad_timer));
}

}  // namespace
