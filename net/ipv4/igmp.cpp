// IPv4 multicast membership and the IGMP host side: the groups each device
// has joined with their merged source filters, the sockets' memberships and
// filters, and the queries, reports, leaves and timers of IGMPv1, v2 and v3
// that keep the routers on each link informed.
#include <net/igmp.h>

#include <net/arp.h>
#include <net/checksum.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#undef RTNL_SRC
#define RTNL_SRC "net/ipv4/igmp"

namespace zavik {

// Checked only where pointers are 4 bytes wide; elsewhere the first operand is already true. On
// such a build, growing ip_mc_list or ip_mc_socklist until twice their sum passes MCAST_JOIN_COST
// stops compilation, so the cost has to grow with them.
static_assert(sizeof(void *) != 4 || 2 * (sizeof(ip_mc_list) + sizeof(ip_mc_socklist)) <= mem_share::MCAST_JOIN_COST,
              "the membership cost the users' bound is scaled by");

namespace {

constexpr __be32 IGMP_ALL_HOSTS = cpu_to_be32(0xE0000001);  // 224.0.0.1
constexpr __be32 IGMP_ALL_ROUTER = cpu_to_be32(0xE0000002);  // 224.0.0.2
constexpr __be32 IGMPV3_ALL_MCR = cpu_to_be32(0xE0000016);  // 224.0.0.22
constexpr u32 TC_PRIO_CONTROL = 7;
constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
// Used twice, and both uses must agree: it sizes the bucket array (1 << 9 = 512) and sets how many
// top bits hash_of keeps (0 to 511).
constexpr unsigned int IGMP_MC_HASH_SZ_LOG = 9;
// Compared with mc_count after the new group has been counted, so the fourth group on a device is
// the one that gets the table built.
constexpr int IGMP_HASH_THRESHOLD = 4;
// The 24-byte IPv4 header with router alert plus the 8-byte IGMP header of a v1 or v2 message.
constexpr unsigned int IGMP_MSG_LEN = 32;
constexpr unsigned int IPV4_MIN_MTU = 68;  // IPv4 header with router alert, IGMP header, slack

inline bool is_multicast(__be32 a) { return ipv4_is_multicast(a); }

net *in_dev_net(const in_device *in_dev) { return dev_net(in_dev->dev); }

// ---- Version in force and robustness ---------------------------------------------------------

bool querier_seen(const in_device *in_dev, int version, unsigned long seen) {
  // A version forced for all devices or for this one counts as seen whatever the timestamps say.
  // With 2 forced, v2_seen holds without any querier, while v1_seen still depends on its own
  // sighting.
  if (ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_FORCE_IGMP_VERSION) == version ||
      in_dev_conf(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == version)
    return true;
  // The stored value is the moment the sighting lapses, not the moment of the query, and 0 means
  // no querier of that version was heard. time_before keeps the comparison right when jiffies
  // wraps.
  return seen && time_before(jiffies, seen);
}
bool v1_seen(const in_device *in_dev) { return querier_seen(in_dev, 1, in_dev->mr_v1_seen); }
bool v2_seen(const in_device *in_dev) { return querier_seen(in_dev, 2, in_dev->mr_v2_seen); }
// Version 3 is what remains when neither older version applies. With nothing forced, a device
// starts here and returns without any event once both sightings have lapsed, so two calls in a row
// may disagree.
bool v3_mode(const in_device *in_dev) { return !v1_seen(in_dev) && !v2_seen(in_dev); }

u8 robustness(const in_device *in_dev) {
  // mr_qrv is the value last taken from a v3 query or from the sysctl when the device came up; 0
  // there falls back to the namespace's current setting.
  return in_dev->mr_qrv ? in_dev->mr_qrv : static_cast<u8>(in_dev_net(in_dev)->ipv4.sysctl_igmp_qrv);
}

unsigned long unsolicited_report_interval(const in_device *in_dev) {
  int ms = v3_mode(in_dev) ? in_dev_conf(in_dev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL)
                           : in_dev_conf(in_dev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL);
  // Negative settings count as 0, and a result of 0 jiffies becomes 1: the timer helpers take a
  // random number modulo this interval and would otherwise divide by zero.
  unsigned long j = msecs_to_jiffies(static_cast<unsigned int>(ms > 0 ? ms : 0));
  return j ? j : 1;
}

// The all-hosts group is never reported; link-local groups only when the
// namespace asks for it.
bool group_excluded(const net *n, __be32 group) {
  if (group == IGMP_ALL_HOSTS)
    return true;
  return ipv4_is_local_multicast(group) && !n->ipv4.sysctl_igmp_llm_reports;
}

// ---- Group references and timers -----------------------------------------------------------

void ip_ma_put(ip_mc_list *im) {
  // The device's list holds one reference and an armed timer another. The last one gives back the
  // device hold taken in ip_mc_inc_group, and the record itself outlives a grace period because
  // the list and the hash are walked under RCU.
  if (--im->refcnt == 0) {
    in_dev_put(im->interface);
    kfree_rcu(im, rcu);
  }
}

void igmp_stop_timer(ip_mc_list *im) {
  bh_guard bh;  // the group lock
  // del_timer reports whether the timer was still pending; only then is its reference ours to
  // drop. The plain decrement leans on the list's own reference, so in ip_mc_dec_group this runs
  // before ip_ma_put.
  if (del_timer(&im->timer))
    im->refcnt--;
  im->tm_running = 0;
  im->reporter = 0;
  im->unsolicit_count = 0;
}

// Arms the report timer for a random moment below max_delay (at least 1).
void igmp_start_timer(ip_mc_list *im, unsigned long max_delay) {
  // A max_delay of 1 leaves a remainder of 0 and fires 2 jiffies from now; 1000 gives 2 to 1001
  // jiffies. Zero must not be passed in.
  unsigned long tv = get_random_u32() % max_delay;
  im->tm_running = 1;
  // mod_timer returns 0 when the timer was idle, and only then does arming add a reference. Moving
  // a pending timer keeps the one it already has.
  if (!mod_timer(&im->timer, jiffies + tv + 2))
    im->refcnt++;
}

// Delays the answer to a general query by a random time below mr_maxdelay, which igmp_heard_query
// stores as at least 1 just before calling. If an answer is already due no later than the new
// moment, it stands and covers both queries.
void igmp_gq_start_timer(in_device *in_dev) {
  unsigned long tv = get_random_u32() % in_dev->mr_maxdelay;
  unsigned long exp = jiffies + tv + 2;
  if (in_dev->mr_gq_running && !time_after(in_dev->mr_gq_timer.expires, exp))
    return;
  in_dev->mr_gq_running = 1;
  if (!mod_timer(&in_dev->mr_gq_timer, exp))
    in_dev_hold(in_dev);
}

// Unlike the general-query timer, this one moves a pending expiry either way. igmp_ifc_event
// passes 1, so a fresh change is reported 2 jiffies later even while a longer retransmission wait
// is running.
void igmp_ifc_start_timer(in_device *in_dev, unsigned long delay) {
  unsigned long tv = get_random_u32() % delay;
  if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2))
    in_dev_hold(in_dev);
}

// A query asks for a report within max_delay: a pending earlier one stands.
void igmp_mod_timer(ip_mc_list *im, unsigned long max_delay) {
  bh_guard bh;
  // The answer to the query takes the place of the unsolicited repeats still owed after a join.
  im->unsolicit_count = 0;
  if (del_timer(&im->timer)) {
    // The signed difference stays right across a jiffies wrap. With 50 jiffies left and a
    // max_delay of 100 the timer goes back with its old expiry and its old reference; with 300
    // left the reference is dropped and igmp_start_timer draws a new time of 2 to 101 jiffies.
    if (static_cast<long>(im->timer.expires - jiffies) < static_cast<long>(max_delay)) {
      add_timer(&im->timer);
      im->tm_running = 1;
      return;
    }
    im->refcnt--;
  }
  igmp_start_timer(im, max_delay);
}

// ---- Building and sending messages --------------------------------------------------------

// Fills the 24-byte IPv4 header with router alert that every IGMP message carries.
void igmp_build_iphdr(skbuff *skb, __be32 saddr, __be32 daddr) {
  skb_reset_network_header(skb);
  auto *iph = reinterpret_cast<iphdr *>(skb_put(skb, sizeof(iphdr) + 4));
  iph->version = 4;
  // The header length counts 32-bit words: (20 + 4) >> 2 = 6. The payload has still to be appended
  // at this point, so neither the total length nor the header checksum is written here.
  iph->ihl = (sizeof(iphdr) + 4) >> 2;
  iph->tos = 0xc0;
  iph->frag_off = htons(IP_DF);
  // A TTL of 1 keeps the message on the local link, since a router does not forward it.
  iph->ttl = 1;
  iph->daddr = daddr;
  iph->saddr = saddr;
  iph->protocol = IPPROTO_IGMP;
  iph->id = 0;
  auto *opt = reinterpret_cast<u8 *>(iph + 1);
  opt[0] = IPOPT_RA;
  opt[1] = 4;
  opt[2] = 0;
  opt[3] = 0;
  // Set here because igmpv3_sendpack later measures the IGMP length from this offset to the tail.
  skb->transport_header = static_cast<u16>(skb->network_header + sizeof(iphdr) + 4);
}

// Looks up the route for a message leaving through this device. No source address is given, so
// callers read the chosen one back from fl4. The result may be an error pointer; a real route
// carries a reference that the caller either hands to the skb or releases.
ipv4_route *igmp_route(net *n, net_device *dev, __be32 daddr, flowi4 *fl4) {
  *fl4 = {};
  fl4->flowi4_oif = dev->ifindex;
  fl4->flowi4_iif = 1;
  fl4->flowi4_proto = IPPROTO_IGMP;
  fl4->daddr = daddr;
  return ip_route_output_flow(n, fl4, nullptr);
}

bool dev_owns_addr(const in_device *in_dev, __be32 addr) {
  for (const in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
    if (ifa->ifa_local == addr)
      return true;
  return false;
}

// Starts an empty v3 report: buffer, route, IPv4 header and zeroed report header, to which the
// record code then appends. Returns null when memory or a route is lacking, with nothing left
// allocated.
skbuff *igmpv3_newpack(net_device *dev, unsigned int mtu) {
  net *n = dev_net(dev);
  unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
  unsigned int size = mtu;
  skbuff *skb;
  // Tries smaller buffers when memory is short: an mtu of 1500 is followed by 750 and 375, and at
  // 187 it gives up. An mtu below 256 gets a single try. A smaller buffer just means more packets
  // for the same records.
  for (;;) {
    skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
    if (skb)
      break;
    size >>= 1;
    if (size < 256)
      return nullptr;
  }
  skb->priority = TC_PRIO_CONTROL;
  flowi4 fl4;
  ipv4_route *rt = igmp_route(n, dev, IGMPV3_ALL_MCR, &fl4);
  if (IS_ERR(rt)) {
    kfree_skb(skb);
    return nullptr;
  }
  skb_dst_set(skb, &rt->dst);
  skb->dev = dev;
  skb_reserve(skb, static_cast<int>(hlen));
  in_device *in_dev = __in_dev_get_rcu(dev);
  // The route may pick an address that belongs to another device; the report then goes out with
  // source 0.0.0.0.
  __be32 saddr = in_dev && dev_owns_addr(in_dev, fl4.saddr) ? fl4.saddr : 0;
  igmp_build_iphdr(skb, saddr, IGMPV3_ALL_MCR);
  auto *pig = reinterpret_cast<igmpv3_report *>(skb_put(skb, sizeof(igmpv3_report)));
  memset(pig, 0, sizeof(*pig));
  pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
  return skb;
}

int igmpv3_sendpack(skbuff *skb) {
  igmpv3_report *pig = mc_report_hdr<igmp_sf_ops>(skb);
  int igmplen = static_cast<int>(skb_tail_pointer(skb) - skb_transport_header(skb));
  // The checksum covers its own field, so that is zeroed first. It can be computed only now, once
  // all group records have been appended.
  pig->csum = 0;
  pig->csum = csum_fold(csum_partial(pig, igmplen, 0));
  return ip_local_out(dev_net(skb_dst(skb)->dev), nullptr, skb);
}

void igmp_ifc_event(in_device *in_dev);

// What the shared source-record code calls on IPv4's side.
struct igmp_engine : igmp_sf_ops {
  // The raw stored value, which may be 0, whereas robustness() below falls back to the namespace's
  // setting.
  static u8 qrv(const group *g) { return g->interface->mr_qrv; }
  static u8 robustness(const group *g) { return zavik::robustness(g->interface); }
  // Only IGMPv3 keeps deleted sources to report.
  static bool reports_changes(const group *g) { return v3_mode(g->interface); }
  // A source's first or last filter of a mode changes what the device's
  // multicast routes accept.
  static void filter_count_changed(group *g) { ip_rt_multicast_event(g->interface); }
  static void set_ifc_count(group *g, u8 count) { g->interface->mr_ifc_count = count; }
  static void ifc_event(group *g) { igmp_ifc_event(g->interface); }
  static bool skip(const group *g) { return group_excluded(dev_net(g->interface->dev), g->multiaddr); }
  static net_device *dev(const group *g) { return g->interface->dev; }
  static constexpr unsigned int min_mtu = IPV4_MIN_MTU;
  static skbuff *newpack(group *g, unsigned int mtu) { return igmpv3_newpack(g->interface->dev, mtu); }
  static void sendpack(skbuff *skb) { igmpv3_sendpack(skb); }
};

// Appends one group record of the given type, sending full packets as it
// goes; returns the packet being filled (or none).
skbuff *add_grec(skbuff *skb, ip_mc_list *pmc, int type, bool gdel, bool sdel) {
  return mc_add_grec<igmp_engine>(skb, pmc, type, gdel, sdel, false);
}

// A current-state report for one group, or every group of the device.
int igmpv3_send_report(in_device *in_dev, ip_mc_list *pmc) {
  // One packet is threaded through the calls: add_grec takes the packet being filled and returns
  // the one to go on with, having sent full ones itself. What is left at the end is sent here;
  // null means there was nothing to report.
  skbuff *skb = nullptr;
  if (!pmc) {
    for (ip_mc_list *g = in_dev->mc_list; g; g = g->next_rcu) {
      if (group_excluded(in_dev_net(in_dev), g->multiaddr))
        continue;
      bh_guard bh;
      skb = add_grec(skb, g, mc_current_state_type<igmp_sf_ops>(g), false, false);
    }
  } else {
    bh_guard bh;
    skb = add_grec(skb, pmc, mc_current_state_type<igmp_sf_ops>(pmc), false, false);
  }
  return skb ? igmpv3_sendpack(skb) : 0;
}

void kfree_pmc(ip_mc_list *pmc);
// The state-change report sent by the interface-change timer: deleted
// groups first, then the changes of every live group.
void igmpv3_send_cr(in_device *in_dev) {
  skbuff *skb = nullptr;
  {
    bh_guard bh;  // the deleted-group list lock
    ip_mc_list *prev = nullptr, *next;
    for (ip_mc_list *pmc = in_dev->mc_tomb; pmc; pmc = next) {
      // Read before the record is examined, because it may be freed below.
      next = pmc->next_rcu;
      skb = mc_add_cr_tomb<igmp_engine>(skb, pmc);
      // A deleted group stays listed until its report repeats are used up and both source lists
      // are empty. prev moves on only past records that stay, so unlinking several neighbours in a
      // row works.
      if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
        if (prev)
          prev->next_rcu = next;
        else
          in_dev->mc_tomb = next;
        // Gives back the hold igmpv3_add_delrec took for this record; it must come before the
        // record is freed.
        in_dev_put(pmc->interface);
        kfree_pmc(pmc);
      } else {
        prev = pmc;
      }
    }
  }
  for (ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
    bh_guard bh;
    skb = mc_add_cr_group<igmp_engine>(skb, pmc);
  }
  if (skb)
    igmpv3_sendpack(skb);
}

// An IGMPv1 or v2 report or leave; a v3 report goes to the v3 sender.
int igmp_send_report(in_device *in_dev, ip_mc_list *pmc, int type) {
  if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
    return igmpv3_send_report(in_dev, pmc);
  net_device *dev = in_dev->dev;
  net *n = dev_net(dev);
  __be32 group = pmc ? pmc->multiaddr : 0;
  if (group_excluded(n, group))
    return 0;
  __be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
  flowi4 fl4;
  ipv4_route *rt = igmp_route(n, dev, dst, &fl4);
  if (IS_ERR(rt))
    return -1;
  unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
  skbuff *skb = alloc_skb(IGMP_MSG_LEN + hlen + tlen, GFP_ATOMIC);
  if (!skb) {
    // Until skb_dst_set below, the route reference is still ours and has to be released by hand;
    // afterwards it goes with the packet.
    dst_release(&rt->dst);
    return -1;
  }
  skb->priority = TC_PRIO_CONTROL;
  skb_dst_set(skb, &rt->dst);
  skb->dev = dev;
  skb_reserve(skb, static_cast<int>(hlen));
  igmp_build_iphdr(skb, fl4.saddr, dst);
  auto *ih = reinterpret_cast<igmphdr *>(skb_put(skb, sizeof(igmphdr)));
  ih->type = static_cast<u8>(type);
  ih->code = 0;
  ih->csum = 0;
  ih->group = group;
  ih->csum = csum_fold(csum_partial(ih, sizeof(igmphdr), 0));
  return ip_local_out(n, nullptr, skb);
}

// The oldest version wins: with both a v1 and a v2 querier heard recently, v1 reports are sent,
// which both understand.
int report_type(const in_device *in_dev) {
  if (v1_seen(in_dev))
    return IGMP_HOST_MEMBERSHIP_REPORT;
  if (v2_seen(in_dev))
    return IGMPV2_HOST_MEMBERSHIP_REPORT;
  return IGMPV3_HOST_MEMBERSHIP_REPORT;
}

// ---- Timer handlers -------------------------------------------------------------------------

void igmp_gq_timer_expire(unsigned long data) {
  auto *in_dev = reinterpret_cast<in_device *>(data);
  // Cleared before the report is built, so that a query arriving from here on arms the timer again
  // instead of relying on an answer already under way.
  in_dev->mr_gq_running = 0;
  igmpv3_send_report(in_dev, nullptr);
  in_dev_put(in_dev);
}

void igmp_ifc_timer_expire(unsigned long data) {
  auto *in_dev = reinterpret_cast<in_device *>(data);
  igmpv3_send_cr(in_dev);
  // With mr_ifc_count at 2 the handler runs three times: it sends and rearms at 2 and at 1, then
  // sends at 0 and stops. Rearming takes a new device hold before the expired timer's hold is put
  // below, so the count does not touch zero in between.
  if (in_dev->mr_ifc_count) {
    in_dev->mr_ifc_count--;
    igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
  }
  in_dev_put(in_dev);
}

void igmp_timer_expire(unsigned long data) {
  auto *im = reinterpret_cast<ip_mc_list *>(data);
  in_device *in_dev = im->interface;
  {
    bh_guard bh;
    im->tm_running = 0;
    // Repeats the unsolicited report after a join. The timer is idle inside its own handler, so
    // rearming adds a reference, and the ip_ma_put at the end drops the one that belonged to this
    // expiry.
    if (im->unsolicit_count) {
      im->unsolicit_count--;
      igmp_start_timer(im, unsolicited_report_interval(in_dev));
    }
    // Remembers that this host was the last to report the group. Under IGMPv2 that decides whether
    // igmp_group_dropped sends a leave; hearing another host's report clears it.
    im->reporter = 1;
  }
  igmp_send_report(in_dev, im, report_type(in_dev));
  ip_ma_put(im);
}

// ---- Protocol state of device groups ---------------------------------------------------------

void igmp_ifc_event(in_device *in_dev) {
  // v1 and v2 have no state-change reports, so a filter change arms nothing there.
  if (!v3_mode(in_dev))
    return;
  in_dev->mr_ifc_count = robustness(in_dev);
  igmp_ifc_start_timer(in_dev, 1);
}

void ip_mc_clear_src(ip_mc_list *pmc);

void kfree_pmc(ip_mc_list *pmc) {
  // The record is freed at once, without a grace period, because deleted-group records hang on
  // mc_tomb and not on the lists walked under RCU. igmpv3_send_cr calls this inside its own
  // bh_guard and ip_mc_clear_src takes another, so the guard has to nest.
  ip_mc_clear_src(pmc);
  kfree(pmc);
}

// Leaves a record on mc_tomb from which igmpv3_send_cr reports the group as left after the live
// one is gone. Without memory the record is skipped. GFP_KERNEL may sleep, which is why the
// allocation comes before the guard.
void igmpv3_add_delrec(in_device *in_dev, ip_mc_list *im) {
  auto *pmc = static_cast<ip_mc_list *>(kzalloc(sizeof(ip_mc_list), GFP_KERNEL));
  if (!pmc)
    return;
  bh_guard bh;
  pmc->interface = im->interface;
  // Belongs to the record, which can outlive the live group. The code that unlinks it, in
  // igmpv3_send_cr, igmpv3_del_delrec or igmpv3_clear_delrec, gives the hold back.
  in_dev_hold(in_dev);
  pmc->multiaddr = im->multiaddr;
  mc_delrec_take_sources<igmp_sf_ops>(pmc, im, robustness(in_dev));
  pmc->next_rcu = in_dev->mc_tomb;
  in_dev->mc_tomb = pmc;
}

// Takes back the deleted-group record of a group joined again.
void igmpv3_del_delrec(in_device *in_dev, ip_mc_list *im) {
  bh_guard bh;
  ip_mc_list *pmc, *pmc_prev = nullptr;
  for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next_rcu) {
    if (pmc->multiaddr == im->multiaddr)
      break;
    pmc_prev = pmc;
  }
  if (!pmc)
    return;
  // Unlinked first, so the record is ours alone when its sources go back to the live group and it
  // is freed.
  if (pmc_prev)
    pmc_prev->next_rcu = pmc->next_rcu;
  else
    in_dev->mc_tomb = pmc->next_rcu;
  im->interface = pmc->interface;
  mc_delrec_restore_sources<igmp_sf_ops>(im, pmc, robustness(in_dev));
  in_dev_put(pmc->interface);
  kfree_pmc(pmc);
}

// Forgets all pending v3 deletions: the deleted groups, then the deleted sources of the groups
// still joined. Used when an older querier appears, which could not read such reports, and when
// the device goes away.
void igmpv3_clear_delrec(in_device *in_dev) {
  ip_mc_list *pmc;
  {
    bh_guard bh;
    pmc = in_dev->mc_tomb;
    // The whole list is detached under the guard, so the records can be freed afterwards without
    // holding it.
    in_dev->mc_tomb = nullptr;
  }
  while (pmc) {
    ip_mc_list *next = pmc->next_rcu;
    in_dev_put(pmc->interface);
    kfree_pmc(pmc);
    pmc = next;
  }
  for (ip_mc_list *g = in_dev->mc_list; g; g = g->next_rcu) {
    bh_guard bh;
    ip_sf_list *psf = g->tomb;
    g->tomb = nullptr;
    mc_free_sf_list(psf);
  }
}

// Takes a group off the link without unlinking it: the device's address filter first, then the
// timer, then whatever the version in force allows as a goodbye. The source lists must still be
// there, since the v3 path hands them to the deleted-group record.
void igmp_group_dropped(ip_mc_list *im) {
  in_device *in_dev = im->interface;
  // loaded pairs each dev_mc_add with one dev_mc_del, so a second drop, say ip_mc_unmap followed
  // by ip_mc_down, does not remove the address twice.
  if (im->loaded) {
    im->loaded = 0;
    u8 buf[MAX_ADDR_LEN];
    if (arp_mc_map(im->multiaddr, buf, in_dev->dev, 0) == 0)
      dev_mc_del(in_dev->dev, buf);
  }
  if (group_excluded(in_dev_net(in_dev), im->multiaddr))
    return;
  // Read before igmp_stop_timer, which clears it.
  bool reporter = im->reporter;
  igmp_stop_timer(im);
  if (in_dev->dead)
    return;
  // IGMPv1 has no leave message; routers notice by the missing reports.
  if (v1_seen(in_dev))
    return;
  // Under IGMPv2 a leave is sent only if our report was the last one heard, since otherwise
  // another member is known to remain.
  if (v2_seen(in_dev)) {
    if (reporter)
      igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
    return;
  }
  // The record has to be on the list before the event arms the timer whose handler reads it.
  igmpv3_add_delrec(in_dev, im);
  igmp_ifc_event(in_dev);
}

void igmp_group_added(ip_mc_list *im) {
  in_device *in_dev = im->interface;
  if (!im->loaded) {
    im->loaded = 1;
    u8 buf[MAX_ADDR_LEN];
    if (arp_mc_map(im->multiaddr, buf, in_dev->dev, 0) == 0)
      dev_mc_add(in_dev->dev, buf);
  }
  // An excluded group is still received, because its link address was added above; it is just not
  // announced.
  if (group_excluded(in_dev_net(in_dev), im->multiaddr) || in_dev->dead)
    return;
  if (!v3_mode(in_dev)) {
    bh_guard bh;
    // The first report goes out in 2 jiffies. igmp_timer_expire then repeats it as long as
    // unsolicit_count lasts.
    igmp_start_timer(im, 1);
    return;
  }
  // Marks the group as having a change to report that many times; the interface timer armed next
  // collects it through mc_add_cr_group.
  im->crcount = robustness(in_dev);
  igmp_ifc_event(in_dev);
}

// ---- Source filters of device groups ---------------------------------------------------------

ip_mc_list *find_group(in_device *in_dev, __be32 addr) {
  for (ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
    if (pmc->multiaddr == addr)
      return pmc;
  return nullptr;
}

// Merges a socket's filter into that of the device group. Callers pass delta 0 when a membership
// brings or switches its whole filter, and 1 when ip_mc_source adds one source to a membership
// already counted.
int ip_mc_add_src(in_device *in_dev, __be32 pmca, int sfmode, int sfcount, const __be32 *psfsrc, int delta) {
  if (!in_dev)
    return -ENODEV;
  ip_mc_list *pmc = find_group(in_dev, pmca);
  if (!pmc)
    return -ESRCH;
  bh_guard bh;
  return mc_add_src_locked<igmp_engine>(pmc, sfmode, sfcount, psfsrc, delta);
}

int ip_mc_del_src(in_device *in_dev, __be32 pmca, int sfmode, int sfcount, const __be32 *psfsrc, int delta) {
  // Reached with a null device when a socket leaves after its device has gone; the error is
  // returned to a caller that goes on releasing the socket's side.
  if (!in_dev)
    return -ENODEV;
  ip_mc_list *pmc = find_group(in_dev, pmca);
  if (!pmc)
    return -ESRCH;
  bh_guard bh;
  return mc_del_src_locked<igmp_engine>(pmc, sfmode, sfcount, psfsrc, delta);
}

void ip_mc_clear_src(ip_mc_list *pmc) {
  ip_sf_list *tomb, *sources;
  {
    bh_guard bh;
    // The lists are detached under the guard and freed outside it, so no reader holding the guard
    // can still be on them.
    mc_reset_filter_locked<igmp_sf_ops>(pmc, &tomb, &sources);
  }
  mc_free_sf_list(tomb);
  mc_free_sf_list(sources);
}

// ---- The device group hash ---------------------------------------------------------------------

u32 hash_of(__be32 addr) { return (be32_to_cpu(addr) * 0x61C88647u) >> (32 - IGMP_MC_HASH_SZ_LOG); }
u32 ip_mc_hash(const ip_mc_list *im) { return hash_of(im->multiaddr); }

void ip_mc_hash_add(in_device *in_dev, ip_mc_list *im) {
  if (in_dev->mc_hash) {
    u32 h = ip_mc_hash(im);
    im->next_hash = in_dev->mc_hash[h];
    // Published after next_hash is set, so a reader that finds the new head can walk on into the
    // rest of the bucket.
    rcu_assign_pointer(in_dev->mc_hash[h], im);
    return;
  }
  if (in_dev->mc_count < IGMP_HASH_THRESHOLD)
    return;
  auto **mc_hash = static_cast<ip_mc_list **>(kzalloc(sizeof(ip_mc_list *) << IGMP_MC_HASH_SZ_LOG, GFP_KERNEL));
  // Without a table, lookups go on walking mc_list, and the next group added tries again.
  if (!mc_hash)
    return;
  // The new group is already on mc_list, so this pass enters it too. The table is published only
  // once it is complete.
  for (ip_mc_list *g = in_dev->mc_list; g; g = g->next_rcu) {
    u32 h = ip_mc_hash(g);
    g->next_hash = mc_hash[h];
    mc_hash[h] = g;
  }
  rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void ip_mc_hash_remove(in_device *in_dev, ip_mc_list *im) {
  if (!in_dev->mc_hash)
    return;
  // The walk has no end check and relies on the group being in its bucket, which holds because
  // building the table enters the whole list and later groups are added one by one. The removed
  // entry keeps its next_hash, so a reader standing on it can carry on.
  ip_mc_list **mc_hash = &in_dev->mc_hash[ip_mc_hash(im)];
  while (*mc_hash != im)
    mc_hash = &(*mc_hash)->next_hash;
  *mc_hash = im->next_hash;
}

}  // namespace

// ---- Device group users ------------------------------------------------------------------------

void ip_mc_inc_group(in_device *in_dev, __be32 addr) {
  ASSERT_RTNL();
  ip_mc_list *im = find_group(in_dev, addr);
  if (im) {
    // The group is already on the device, so a further join raises the user count and the number
    // of exclude-mode users; nothing new is mapped or announced by this function itself.
    im->users++;
    (void)ip_mc_add_src(in_dev, addr, MCAST_EXCLUDE, 0, nullptr, 0);
    return;
  }
  im = static_cast<ip_mc_list *>(kzalloc(sizeof(ip_mc_list), GFP_KERNEL));
  if (!im)
    return;
  im->users = 1;
  im->interface = in_dev;
  in_dev_hold(in_dev);
  im->multiaddr = addr;
  // The first user is one exclude-mode user with no sources listed, which ip_check_mc_rcu reads as
  // accepting any sender.
  im->sfmode = MCAST_EXCLUDE;
  im->sfcount[MCAST_EXCLUDE] = 1;
  im->refcnt = 1;
  setup_timer(&im->timer, igmp_timer_expire, reinterpret_cast<unsigned long>(im));
  im->unsolicit_count = static_cast<u8>(in_dev_net(in_dev)->ipv4.sysctl_igmp_qrv);
  im->next_rcu = in_dev->mc_list;
  // Raised before ip_mc_hash_add, which compares it with the threshold.
  in_dev->mc_count++;
  rcu_assign_pointer(in_dev->mc_list, im);
  ip_mc_hash_add(in_dev, im);
  // A leave still waiting to be reported is taken back before igmp_group_added announces the join,
  // so the device does not hold a left and a joined record for the same group.
  igmpv3_del_delrec(in_dev, im);
  igmp_group_added(im);
  if (!in_dev->dead)
    ip_rt_multicast_event(in_dev);
}

void ip_mc_dec_group(in_device *in_dev, __be32 addr) {
  ASSERT_RTNL();
  for (ip_mc_list **ip = &in_dev->mc_list; *ip; ip = &(*ip)->next_rcu) {
    ip_mc_list *i = *ip;
    if (i->multiaddr != addr)
      continue;
    // Only the last user takes the group down. It is unlinked from hash and list first, then
    // igmp_group_dropped runs while the sources still exist, and ip_mc_clear_src empties them. The
    // final ip_ma_put drops the list's reference; a timer handler still running keeps its own.
    if (--i->users == 0) {
      ip_mc_hash_remove(in_dev, i);
      *ip = i->next_rcu;
      in_dev->mc_count--;
      igmp_group_dropped(i);
      ip_mc_clear_src(i);
      if (!in_dev->dead)
        ip_rt_multicast_event(in_dev);
      ip_ma_put(i);
    }
    return;
  }
}

// ---- Device events -----------------------------------------------------------------------------

void ip_mc_unmap(in_device *in_dev) {
  ASSERT_RTNL();
  // The groups stay on the list with their users; just the link addresses and the protocol state
  // go, and ip_mc_remap puts both back.
  for (ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
    igmp_group_dropped(pmc);
}

void ip_mc_remap(in_device *in_dev) {
  ASSERT_RTNL();
  for (ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
    igmpv3_del_delrec(in_dev, pmc);
    igmp_group_added(pmc);
  }
}

void ip_mc_down(in_device *in_dev) {
  ASSERT_RTNL();
  for (ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
    igmp_group_dropped(pmc);
  // The timers are stopped after the loop because dropping a v3 group arms the interface timer. A
  // timer that was still pending also gives its device hold back.
  in_dev->mr_ifc_count = 0;
  if (del_timer(&in_dev->mr_ifc_timer))
    in_dev_put(in_dev);
  in_dev->mr_gq_running = 0;
  if (del_timer(&in_dev->mr_gq_timer))
    in_dev_put(in_dev);
  // The counterpart of the join in ip_mc_up, so going up and down keeps the user count level.
  ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

void ip_mc_init_dev(in_device *in_dev) {
  ASSERT_RTNL();
  // Both timers must be set up before the device can be brought up or down, as ip_mc_down calls
  // del_timer on them whether or not they ever ran.
  setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, reinterpret_cast<unsigned long>(in_dev));
  setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, reinterpret_cast<unsigned long>(in_dev));
  in_dev->mr_qrv = static_cast<u8>(in_dev_net(in_dev)->ipv4.sysctl_igmp_qrv);
}

void ip_mc_up(in_device *in_dev) {
  ASSERT_RTNL();
  // Forgets the robustness learned from queries heard before the device went down.
  in_dev->mr_qrv = static_cast<u8>(in_dev_net(in_dev)->ipv4.sysctl_igmp_qrv);
  ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
  // Announces the groups that stayed joined while the device was down. The all-hosts group just
  // added is visited again without effect: its address is already loaded and it is excluded from
  // reports.
  for (ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
    igmpv3_del_delrec(in_dev, pmc);
    igmp_group_added(pmc);
  }
}

void ip_mc_destroy_dev(in_device *in_dev) {
  ASSERT_RTNL();
  ip_mc_down(in_dev);
  // Comes after ip_mc_down, which may itself have left new deleted-group records.
  igmpv3_clear_delrec(in_dev);
  ip_mc_list *i;
  // Removes what is left whatever its user count. Sockets keep their memberships, and the leave
  // paths accept that the device can no longer be found.
  while ((i = in_dev->mc_list) != nullptr) {
    in_dev->mc_list = i->next_rcu;
    in_dev->mc_count--;
    ip_mc_clear_src(i);
    ip_ma_put(i);
  }
}

// ---- Socket memberships ------------------------------------------------------------------------

namespace {

// Picks the device by index, else by local address, else by the route towards the group. An
// address that matches no device fails without trying the route. Callers hold RTNL, and the device
// pointer is used after the route has been released.
in_device *ip_mc_find_dev(net *n, ip_mreqn *imr) {
  if (imr->imr_ifindex)
    return inetdev_by_index(n, imr->imr_ifindex);
  net_device *dev = nullptr;
  if (imr->imr_address) {
    dev = __ip_dev_find(n, imr->imr_address, false);
    if (!dev)
      return nullptr;
  }
  if (!dev) {
    flowi4 fl4 = {};
    fl4.daddr = imr->imr_multiaddr;
    fl4.flowi4_iif = 1;
    ipv4_route *rt = ip_route_output_flow(n, &fl4, nullptr);
    if (!IS_ERR(rt)) {
      dev = rt->dst.dev;
      dst_release(&rt->dst);
    }
  }
  if (!dev)
    return nullptr;
  // Written back so that callers compare and store the resolved index rather than the 0 that was
  // passed in.
  imr->imr_ifindex = dev->ifindex;
  return __in_dev_get_rtnl(dev);
}

// Withdraws a membership's filter from the device and frees its source list. in_dev may be null:
// the device side then fails with -ENODEV, but the socket is still relieved of the memory and the
// user of the charge.
int ip_mc_leave_src(sock *sk, ip_mc_socklist *iml, in_device *in_dev) {
  ip_sf_socklist *psf = iml->sflist;
  if (!psf)
    return ip_mc_del_src(in_dev, iml->multi.imr_multiaddr, iml->sfmode, 0, nullptr, 0);
  int err = ip_mc_del_src(in_dev, iml->multi.imr_multiaddr, iml->sfmode, static_cast<int>(psf->sl_count),
                          psf->sl_addr, 0);
  iml->sflist = nullptr;
  // Both charges go by sl_max, the room allocated, not by the sources in use. They are reduced by
  // hand because kfree_rcu knows nothing of the socket's accounting.
  atomic_sub(IP_SFLSIZE(psf->sl_max), &sk->omem_alloc);
  mc_uncharge_sources(iml->user, psf->sl_max);
  kfree_rcu(psf, rcu);
  return err;
}

// Unlinks a membership and frees it after a grace period.
void drop_membership(sock *sk, ip_mc_socklist **imlp, ip_mc_socklist *iml) {
  *imlp = iml->next_rcu;
  // This charge was made by sock_kmalloc in ip_mc_join_group; kfree_rcu would not return it.
  atomic_sub(static_cast<int>(sizeof(*iml)), &sk->omem_alloc);
  uncharge_user(iml->user, &user_struct::mcast_joins, 1);
  kfree_rcu(iml, rcu);
}

ip_mc_socklist *find_membership(inet_sock *inet, __be32 group, int ifindex) {
  for (ip_mc_socklist *pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
    if (pmc->multi.imr_multiaddr == group && pmc->multi.imr_ifindex == ifindex)
      return pmc;
  return nullptr;
}

}  // namespace

int ip_mc_join_group(sock *sk, ip_mreqn *imr) {
  ASSERT_RTNL();
  __be32 addr = imr->imr_multiaddr;
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  if (!is_multicast(addr))
    return -EINVAL;
  in_device *in_dev = ip_mc_find_dev(n, imr);
  if (!in_dev)
    return -ENODEV;
  int ifindex = imr->imr_ifindex;
  int count = 0;
  // The one pass both looks for a duplicate and counts. A repeated join gives -EADDRINUSE even on
  // a full socket; with a limit of 20, the 21st different membership gets -ENOBUFS.
  for (ip_mc_socklist *i = inet->mc_list; i; i = i->next_rcu) {
    if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == ifindex)
      return -EADDRINUSE;
    count++;
  }
  if (count >= n->ipv4.sysctl_igmp_max_memberships)
    return -ENOBUFS;
  auto *iml = static_cast<ip_mc_socklist *>(sock_kmalloc(sk, sizeof(ip_mc_socklist), GFP_KERNEL));
  if (!iml)
    return -ENOBUFS;
  // Each membership may hold a device record of its own: an unprivileged
  // user's memberships, of all its sockets and IPv6's too, count against
  // its bound.
  if (charge_current_user(&iml->user, &user_struct::mcast_joins, 1,
                          mem_share::mcast_joins(totalram_pages, PAGE_SIZE))) {
    sock_kfree_s(sk, iml, sizeof(*iml));
    return -ENOBUFS;
  }
  // Copies the request after ip_mc_find_dev has filled in the index, which is what find_membership
  // later matches on.
  iml->multi = *imr;
  iml->next_rcu = inet->mc_list;
  iml->sflist = nullptr;
  iml->sfmode = MCAST_EXCLUDE;
  rcu_assign_pointer(inet->mc_list, iml);
  ip_mc_inc_group(in_dev, addr);
  return 0;
}

int ip_mc_leave_group(sock *sk, ip_mreqn *imr) {
  ASSERT_RTNL();
  inet_sock *inet = inet_sk(sk);
  __be32 group = imr->imr_multiaddr;
  in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);
  // A missing device is an error only if the request names neither index nor address. Otherwise
  // the membership can still be found and dropped although its device has gone.
  if (!in_dev && !imr->imr_ifindex && !imr->imr_address)
    return -ENODEV;
  int ifindex = imr->imr_ifindex;
  for (ip_mc_socklist **imlp = &inet->mc_list, *iml; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
    if (iml->multi.imr_multiaddr != group)
      continue;
    // A known index decides alone; the address is compared only when no index was given or
    // resolved. With neither, the first membership of the group matches.
    if (ifindex) {
      if (iml->multi.imr_ifindex != ifindex)
        continue;
    } else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
      continue;
    }
    (void)ip_mc_leave_src(sk, iml, in_dev);
    // The filter was withdrawn first, while the device group still existed for ip_mc_del_src to
    // find. Dropping the group's user comes last because it may delete that group.
    drop_membership(sk, imlp, iml);
    if (in_dev)
      ip_mc_dec_group(in_dev, group);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

// Adds or removes one source of an existing membership, keeping the socket's list and the device's
// merged filter in step. omode is the mode the caller wants, and it has to match the one the
// membership's list was made for.
int ip_mc_source(int add, int omode, sock *sk, ip_mreq_source *mreqs, int ifindex) {
  ASSERT_RTNL();
  __be32 addr = mreqs->imr_multiaddr;
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  if (!is_multicast(addr))
    return -EINVAL;
  ip_mreqn imr = {};
  imr.imr_multiaddr = mreqs->imr_multiaddr;
  imr.imr_address = mreqs->imr_interface;
  imr.imr_ifindex = ifindex;
  in_device *in_dev = ip_mc_find_dev(n, &imr);
  if (!in_dev)
    return -ENODEV;
  ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
  if (!pmc)
    return -EINVAL;
  // An existing list fixes the mode, even one emptied by removing its last excluded source.
  // Without a list, the mode is switched: the new one is counted on the device before the old one
  // is withdrawn.
  if (pmc->sflist) {
    if (pmc->sfmode != omode)
      return -EINVAL;
  } else if (pmc->sfmode != omode) {
    // The first source of a membership sets its mode.
    (void)ip_mc_add_src(in_dev, addr, omode, 0, nullptr, 0);
    (void)ip_mc_del_src(in_dev, addr, pmc->sfmode, 0, nullptr, 0);
    pmc->sfmode = omode;
  }
  ip_sf_socklist *psl = pmc->sflist;
  if (!add) {
    if (!psl)
      return -EADDRNOTAVAIL;
    u32 i;
    for (i = 0; i < psl->sl_count; i++)
      if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
        break;
    if (i == psl->sl_count)
      return -EADDRNOTAVAIL;
    if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
      // Dropping the last wanted source leaves the group.
      return ip_mc_leave_group(sk, &imr);
    }
    (void)ip_mc_del_src(in_dev, addr, omode, 1, &mreqs->imr_sourceaddr, 1);
    // Closes the gap so that the entries stay packed: removing the second of three moves the third
    // into its place and leaves a count of 2.
    for (u32 j = i + 1; j < psl->sl_count; j++)
      psl->sl_addr[j - 1] = psl->sl_addr[j];
    psl->sl_count--;
    return 0;
  }
  if (psl && psl->sl_count >= static_cast<u32>(n->ipv4.sysctl_igmp_max_msf))
    return -ENOBUFS;
  // Lists grow by IP_SFBLOCK entries into a fresh copy. The new size is charged in full before the
  // old one is returned, so a user close to the bound can be refused although the net growth would
  // fit.
  if (!psl || psl->sl_count == psl->sl_max) {
    u32 count = psl ? psl->sl_max + IP_SFBLOCK : IP_SFBLOCK;
    if (!mc_charge_sources(pmc->user, count))
      return -ENOBUFS;
    auto *newpsl = static_cast<ip_sf_socklist *>(sock_kmalloc(sk, IP_SFLSIZE(count), GFP_KERNEL));
    if (!newpsl) {
      mc_uncharge_sources(pmc->user, count);
      return -ENOBUFS;
    }
    newpsl->sl_max = count;
    newpsl->sl_count = 0;
    if (psl) {
      for (u32 i = 0; i < psl->sl_count; i++)
        newpsl->sl_addr[i] = psl->sl_addr[i];
      newpsl->sl_count = psl->sl_count;
      atomic_sub(IP_SFLSIZE(psl->sl_max), &sk->omem_alloc);
      mc_uncharge_sources(pmc->user, psl->sl_max);
      // ip_mc_sf_allow may still be reading the old list under RCU, so it is freed after a grace
      // period, and the copy is published only when filled.
      kfree_rcu(psl, rcu);
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    psl = newpsl;
  }
  // A source already listed is refused. This comes after the growth step, so a duplicate may leave
  // the list with more room but the same sources.
  for (u32 i = 0; i < psl->sl_count; i++)
    if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
      return -EADDRNOTAVAIL;
  psl->sl_addr[psl->sl_count++] = mreqs->imr_sourceaddr;
  (void)ip_mc_add_src(in_dev, addr, omode, 1, &mreqs->imr_sourceaddr, 1);
  return 0;
}

int ip_mc_msfilter(sock *sk, ip_msfilter *msf, int ifindex) {
  ASSERT_RTNL();
  __be32 addr = msf->imsf_multiaddr;
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  if (!is_multicast(addr))
    return -EINVAL;
  if (msf->imsf_fmode != static_cast<u32>(MCAST_INCLUDE) && msf->imsf_fmode != static_cast<u32>(MCAST_EXCLUDE))
    return -EINVAL;
  ip_mreqn imr = {};
  imr.imr_multiaddr = msf->imsf_multiaddr;
  imr.imr_address = msf->imsf_interface;
  imr.imr_ifindex = ifindex;
  in_device *in_dev = ip_mc_find_dev(n, &imr);
  if (!in_dev)
    return -ENODEV;
  int fmode = static_cast<int>(msf->imsf_fmode);
  // An empty include list is a leave.
  if (fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
    return ip_mc_leave_group(sk, &imr);
  ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
  if (!pmc)
    return -EINVAL;
  ip_sf_socklist *newpsl = nullptr;
  // The new list is charged, filled and merged into the device before anything of the old filter
  // is touched, so a failure up to here leaves the membership as it was.
  if (msf->imsf_numsrc) {
    if (!mc_charge_sources(pmc->user, msf->imsf_numsrc))
      return -ENOBUFS;
    newpsl = static_cast<ip_sf_socklist *>(sock_kmalloc(sk, IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL));
    if (!newpsl) {
      mc_uncharge_sources(pmc->user, msf->imsf_numsrc);
      return -ENOBUFS;
    }
    newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
    memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(__be32));
    int err = ip_mc_add_src(in_dev, addr, fmode, static_cast<int>(newpsl->sl_count), newpsl->sl_addr, 0);
    if (err) {
      // The list has not been published yet, so no reader can hold it and it is freed directly,
      // which also returns the socket's memory charge.
      mc_uncharge_sources(pmc->user, newpsl->sl_max);
      sock_kfree_s(sk, newpsl, IP_SFLSIZE(newpsl->sl_max));
      return err;
    }
  } else {
    (void)ip_mc_add_src(in_dev, addr, fmode, 0, nullptr, 0);
  }
  // Withdraws the old filter under its old mode, so this has to run before sfmode is overwritten
  // below.
  ip_sf_socklist *psl = pmc->sflist;
  if (psl) {
    (void)ip_mc_del_src(in_dev, addr, pmc->sfmode, static_cast<int>(psl->sl_count), psl->sl_addr, 0);
    atomic_sub(IP_SFLSIZE(psl->sl_max), &sk->omem_alloc);
    mc_uncharge_sources(pmc->user, psl->sl_max);
    kfree_rcu(psl, rcu);
  } else {
    (void)ip_mc_del_src(in_dev, addr, pmc->sfmode, 0, nullptr, 0);
  }
  rcu_assign_pointer(pmc->sflist, newpsl);
  pmc->sfmode = fmode;
  return 0;
}

int ip_mc_msfget(sock *sk, ip_msfilter *msf, ip_msfilter __user *optval, int __user *optlen) {
  ASSERT_RTNL();
  __be32 addr = msf->imsf_multiaddr;
  if (!is_multicast(addr))
    return -EINVAL;
  ip_mreqn imr = {};
  imr.imr_multiaddr = msf->imsf_multiaddr;
  imr.imr_address = msf->imsf_interface;
  in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
  if (!in_dev)
    return -ENODEV;
  ip_mc_socklist *pmc = find_membership(inet_sk(sk), addr, imr.imr_ifindex);
  if (!pmc)
    return -EADDRNOTAVAIL;
  msf->imsf_fmode = static_cast<u32>(pmc->sfmode);
  ip_sf_socklist *psl = pmc->sflist;
  u32 total = psl ? psl->sl_count : 0;
  // Copies as many sources as the caller made room for, but reports the full number. With 5
  // sources and room for 3, three are copied, optlen covers three and imsf_numsrc comes back as 5,
  // which tells the caller to retry with more room.
  u32 copycount = total < msf->imsf_numsrc ? total : msf->imsf_numsrc;
  int len = static_cast<int>(IP_MSFILTER_SIZE(copycount));
  msf->imsf_numsrc = total;
  if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
    return -EFAULT;
  if (copycount && copy_to_user(reinterpret_cast<u8 __user *>(optval) + IP_MSFILTER_SIZE(0), psl->sl_addr,
                                copycount * sizeof(__be32)))
    return -EFAULT;
  return 0;
}

int ip_mc_gsfget(sock *sk, group_filter *gsf, group_filter __user *optval, int __user *optlen) {
  ASSERT_RTNL();
  if (gsf->gf_group.ss_family != AF_INET)
    return -EINVAL;
  sockaddr_in psin;
  memcpy(&psin, &gsf->gf_group, sizeof(psin));
  __be32 addr = psin.sin_addr;
  if (!is_multicast(addr))
    return -EINVAL;
  // Matches on the index exactly as the caller gave it; unlike ip_mc_msfget, no device is looked
  // up from an address or a route.
  ip_mc_socklist *pmc = find_membership(inet_sk(sk), addr, static_cast<int>(gsf->gf_interface));
  if (!pmc)
    return -EADDRNOTAVAIL;
  gsf->gf_fmode = static_cast<u32>(pmc->sfmode);
  ip_sf_socklist *psl = pmc->sflist;
  u32 total = psl ? psl->sl_count : 0;
  u32 count = total < gsf->gf_numsrc ? total : gsf->gf_numsrc;
  int len = static_cast<int>(GROUP_FILTER_SIZE(count));
  gsf->gf_numsrc = total;
  if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
    return -EFAULT;
  for (u32 i = 0; i < count; i++) {
    // Zeroed in full, so the bytes behind the shorter sockaddr_in reach user space as zeros.
    sockaddr_storage ss = {};
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr = psl->sl_addr[i];
    memcpy(&ss, &sin, sizeof(sin));
    // The size of a filter with i sources is also the offset of entry i, counted from 0.
    if (copy_to_user(reinterpret_cast<u8 __user *>(optval) + GROUP_FILTER_SIZE(i), &ss, sizeof(ss)))
      return -EFAULT;
  }
  return 0;
}

// Decides whether a datagram to loc_addr from rmt_addr may reach this socket: 1 to deliver, 0 to
// hold back. Addresses that are not multicast always pass. The device's merged filter may let in
// more than one socket wants, which is why each socket is asked again.
int ip_mc_sf_allow(sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif) {
  inet_sock *inet = inet_sk(sk);
  if (!is_multicast(loc_addr))
    return 1;
  rcu_read_guard rcu;
  ip_mc_socklist *pmc;
  for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
    if (pmc->multi.imr_multiaddr == loc_addr &&
        (pmc->multi.imr_ifindex == dif || (sdif && pmc->multi.imr_ifindex == sdif)))
      break;
  int ret;
  if (!pmc) {
    // A socket that has not joined the group on this device follows its mc_all setting.
    ret = inet->mc_all;
  } else if (!pmc->sflist) {
    // Without a source list, exclude mode excludes nobody and include mode includes nobody.
    ret = pmc->sfmode == MCAST_EXCLUDE;
  } else {
    ip_sf_socklist *psl = pmc->sflist;
    bool listed = false;
    for (u32 i = 0; i < psl->sl_count; i++)
      if (psl->sl_addr[i] == rmt_addr) {
        listed = true;
        break;
      }
    ret = pmc->sfmode == MCAST_INCLUDE ? listed : !listed;
  }
  return ret;
}

// Tells whether the device wants packets for mc_addr from src_addr, merged over all users of the
// group. It is to be called inside an RCU read section, as it walks the hash or list without
// taking one.
int ip_check_mc_rcu(in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto) {
  ip_mc_list *im;
  ip_mc_list **mc_hash = rcu_dereference(in_dev->mc_hash);
  if (mc_hash) {
    for (im = mc_hash[hash_of(mc_addr)]; im; im = im->next_hash)
      if (im->multiaddr == mc_addr)
        break;
  } else {
    for (im = in_dev->mc_list; im; im = im->next_rcu)
      if (im->multiaddr == mc_addr)
        break;
  }
  if (!im)
    return 0;
  // For IGMP messages, or when no source is given, being a member is enough.
  if (proto == IPPROTO_IGMP || !src_addr)
    return 1;
  bh_guard bh;  // the group lock
  // A listed source passes if some user includes it or not all exclude-mode users exclude it. With
  // three such users, a source excluded by two is still wanted by the third and passes; excluded
  // by all three and included by none, it is refused.
  for (ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
    if (psf->sf_inaddr == src_addr)
      return psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
  // A source nobody lists passes as long as at least one user is in exclude mode.
  return im->sfcount[MCAST_EXCLUDE] != 0;
}

void ip_mc_drop_socket(sock *sk) {
  inet_sock *inet = inet_sk(sk);
  // Sockets that never joined anything are spared taking RTNL on close.
  if (!inet->mc_list)
    return;
  net *n = sock_net(sk);
  rtnl_lock();
  ip_mc_socklist *iml;
  while ((iml = inet->mc_list) != nullptr) {
    // Looked up anew by index, since the device may have gone since the join; a null result skips
    // the device side and still releases the socket's.
    in_device *in_dev = inetdev_by_index(n, iml->multi.imr_ifindex);
    (void)ip_mc_leave_src(sk, iml, in_dev);
    drop_membership(sk, &inet->mc_list, iml);
    if (in_dev)
      ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
  }
  rtnl_unlock();
}

// ---- Receiving -------------------------------------------------------------------------------

namespace {

// An IGMPv1 or v2 report from another host: its report stands for ours.
void igmp_heard_report(in_device *in_dev, __be32 group) {
  if (group_excluded(in_dev_net(in_dev), group))
    return;
  for (ip_mc_list *im = in_dev->mc_list; im; im = im->next_rcu)
    if (im->multiaddr == group) {
      // Stopping the timer also clears reporter and the pending repeats, so under IGMPv2 the leave
      // is later left to the host that reported last.
      igmp_stop_timer(im);
      return;
    }
}

// Handles a query; false when it is to be dropped as malformed.
bool igmp_heard_query(in_device *in_dev, skbuff *skb, int len) {
  auto *ih = reinterpret_cast<igmphdr *>(skb_transport_header(skb));
  // Copied out now because pskb_may_pull below can move the headers and leave ih pointing at the
  // old place.
  __be32 group = ih->group;
  unsigned long max_delay;
  // Length tells the versions apart: 8 bytes is v1 or v2, with a zero code meaning v1, 12 or more
  // is v3, and 9 to 11 is malformed. The first two set max_delay and go on to the loop at the end.
  if (len == 8) {
    if (ih->code == 0) {
      // An IGMPv1 querier: answer within 10 s.
      max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
      in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
      group = 0;
    } else {
      // The code counts tenths of a second: 100 gives 100 * (HZ / 10), ten seconds.
      max_delay = ih->code * (HZ / 10);
      in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
    }
    // Old queriers take no state-change reports.
    in_dev->mr_ifc_count = 0;
    // A timer stopped while still pending returns its device hold.
    if (del_timer(&in_dev->mr_ifc_timer))
      in_dev_put(in_dev);
    igmpv3_clear_delrec(in_dev);
  } else if (len < 12) {
    return false;
  } else if (v1_seen(in_dev)) {
    // While a v1 querier counts as present, a v3 query is treated like one from it: a general
    // query with the fixed 10 s answer time.
    max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
    group = 0;
  } else if (v2_seen(in_dev)) {
    max_delay = igmpv3_mrc_tenths(ih->code) * (HZ / 10);
    if (!max_delay)
      max_delay = 1;
  } else {
    if (!pskb_may_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(igmpv3_query)))
      return false;
    auto *ih3 = reinterpret_cast<igmpv3_query *>(skb_transport_header(skb));
    if (ih3->nsrcs) {
      // Three sources need 12 + 3 * 4 = 24 bytes. The pull makes sure they are really in the
      // packet before they are read, and the header pointer is fetched again afterwards.
      unsigned int need = sizeof(igmpv3_query) + ntohs(ih3->nsrcs) * sizeof(__be32);
      if (!pskb_may_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)) + need))
        return false;
      ih3 = reinterpret_cast<igmpv3_query *>(skb_transport_header(skb));
    }
    max_delay = igmpv3_mrc_tenths(ih3->code) * (HZ / 10);
    // A zero delay would make the random draw in the timer helpers divide by zero.
    if (!max_delay)
      max_delay = 1;
    in_dev->mr_maxdelay = max_delay;
    // Zero in the query leaves the robustness known so far in place.
    if (ih3->qrv)
      in_dev->mr_qrv = ih3->qrv;
    if (!group) {
      if (ih3->nsrcs)
        return false;  // a general query names no sources
      // One timer on the device answers for all groups, and its handler sends a combined
      // current-state report.
      igmp_gq_start_timer(in_dev);
      return true;
    }
    // A group query that names sources is source-specific.
    bool mark = ih3->nsrcs != 0;
    for (ip_mc_list *im = in_dev->mc_list; im; im = im->next_rcu) {
      if (im->multiaddr != group || group_excluded(in_dev_net(in_dev), im->multiaddr))
        continue;
      bool changed;
      {
        bh_guard bh;
        // While an answer is pending, it stays limited to named sources only if both queries were.
        // If the earlier one asked for the whole group, the answer still covers the whole group.
        if (im->tm_running)
          im->gsquery = im->gsquery && mark;
        else
          im->gsquery = mark;
        u32 nsrcs = ntohs(ih3->nsrcs);
        changed = !im->gsquery;
        // A whole-group query always schedules an answer; a source-specific one does so only if
        // mc_marksources reports that the named sources call for one.
        if (im->gsquery)
          changed = mc_marksources<igmp_sf_ops>(im, nsrcs, ih3->srcs);
      }
      if (changed)
        igmp_mod_timer(im, max_delay);
    }
    return true;
  }
  // IGMPv1 and v2 queries, and IGMPv3 queries answered in an older version.
  for (ip_mc_list *im = in_dev->mc_list; im; im = im->next_rcu) {
    if (group && group != im->multiaddr)
      continue;
    if (group_excluded(in_dev_net(in_dev), im->multiaddr))
      continue;
    {
      bh_guard bh;
      // These answers concern the whole group, so a source-specific mark left by an earlier v3
      // query must go.
      im->gsquery = 0;
    }
    igmp_mod_timer(im, max_delay);
  }
  return true;
}

}  // namespace

// Entry for received IGMP messages. The skb must start at the IGMP header, since the checksum runs
// over all of it. The buffer is freed on each path and the result is always 0.
int igmp_rcv(skbuff *skb) {
  net_device *dev = skb->dev;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev || !pskb_may_pull(skb, sizeof(igmphdr))) {
    kfree_skb(skb);
    return 0;
  }
  int len = static_cast<int>(skb->len);
  skb_reset_transport_header(skb);
  // A message summed together with its own checksum folds to 0; anything else is damage.
  if (csum_fold(skb_checksum(skb, 0, len, 0))) {
    kfree_skb(skb);
    return 0;
  }
  auto *ih = reinterpret_cast<igmphdr *>(skb_transport_header(skb));
  bool handled = false;
  switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
      handled = igmp_heard_query(in_dev, skb, len);
      break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT: {
      ipv4_route *rt = skb_rtable(skb);
      // Our own report looped back says nothing of the other hosts.
      if (rt && rt->rt_is_input == 0)
        break;
      // A report counts only if it was multicast or broadcast on the link, because only then will
      // the other members and routers have heard it too.
      if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST) {
        igmp_heard_report(in_dev, ih->group);
        handled = true;
      }
      break;
    }
    default:
      break;
  }
  // consume_skb marks normal use, while kfree_skb counts the packet as dropped; v3 reports, leaves
  // and unknown types end up in the second.
  if (handled)
    consume_skb(skb);
  else
    kfree_skb(skb);
  return 0;
}

// ---- Snooping validation ---------------------------------------------------------------------

namespace {

// Sums from the transport header to the end of the buffer, in the form skb_checksum_trimmed calls
// back; 0 means the checksum is right.
u16 igmp_csum_check(skbuff *skb) {
  int off = skb_transport_offset(skb);
  return csum_fold(skb_checksum(skb, off, static_cast<int>(skb->len) - off, 0));
}

}  // namespace

// Checks the IPv4 and IGMP headers of a packet without acting on it. -ENOMSG means it is not an
// IGMP message of a known type, -EINVAL that it is malformed, and 0 that it can be parsed, with
// the transport header set.
int ip_mc_check_igmp(skbuff *skb, skbuff **skb_trimmed) {
  unsigned int off = skb_network_offset(skb);
  if (!pskb_may_pull(skb, off + sizeof(iphdr)))
    return -EINVAL;
  const iphdr *iph = ip_hdr(skb);
  if (iph->version != 4 || iph->ihl < 5)
    return -EINVAL;
  unsigned int hlen = iph->ihl * 4u;
  if (!pskb_may_pull(skb, off + hlen))
    return -EINVAL;
  // Fetched again because the second pull, needed when options lengthen the header, may have moved
  // it.
  iph = ip_hdr(skb);
  if (ip_fast_csum(iph, iph->ihl))
    return -EINVAL;
  unsigned int tot = ntohs(iph->tot_len);
  // The buffer may be longer than the IP length says, for instance through link padding, but not
  // shorter. The trimmed buffer below leaves the excess out of the checksum.
  if (skb->len < off + tot || tot < hlen)
    return -EINVAL;
  if (iph->protocol != IPPROTO_IGMP)
    return -ENOMSG;
  skb_set_transport_header(skb, static_cast<int>(off + hlen));
  unsigned int transport_len = tot - hlen;
  skbuff *trimmed = skb_checksum_trimmed(skb, transport_len, igmp_csum_check);
  if (!trimmed)
    return -EINVAL;
  int ret = 0;
  unsigned int toff = static_cast<unsigned int>(skb_transport_offset(trimmed));
  if (transport_len < sizeof(igmphdr) || !pskb_may_pull(trimmed, toff + sizeof(igmphdr))) {
    ret = -EINVAL;
  } else {
    auto *ih = reinterpret_cast<igmphdr *>(skb_transport_header(trimmed));
    switch (ih->type) {
      case IGMP_HOST_MEMBERSHIP_REPORT:
      case IGMPV2_HOST_MEMBERSHIP_REPORT:
      case IGMP_HOST_LEAVE_MESSAGE:
        break;
      case IGMPV3_HOST_MEMBERSHIP_REPORT:
        if (transport_len < sizeof(igmpv3_report))
          ret = -EINVAL;
        break;
      case IGMP_HOST_MEMBERSHIP_QUERY:
        // A query is either exactly 8 bytes long or at least the 12 of a v3 query, and one without
        // a group must have been sent to 224.0.0.1.
        if (transport_len != sizeof(igmphdr) && transport_len < sizeof(igmpv3_query))
          ret = -EINVAL;
        else if (!ih->group && ip_hdr(trimmed)->daddr != IGMP_ALL_HOSTS)
          ret = -EINVAL;
        break;
      default:
        ret = -ENOMSG;
        break;
    }
  }
  // The trimmed buffer may be the skb itself or a separate one. A separate one is freed here
  // unless the caller takes it, so a caller that does must free it only if it differs from skb.
  if (trimmed != skb) {
    if (ret == 0 && skb_trimmed)
      *skb_trimmed = trimmed;
    else
      kfree_skb(trimmed);
  } else if (ret == 0 && skb_trimmed) {
    *skb_trimmed = trimmed;
  }
  return ret;
}

// ---- /proc/net/igmp and /proc/net/mcfilter ------------------------------------------------------

namespace {

int igmp_mc_seq_show(seq_file *seq, void *) {
  net *n = static_cast<net *>(seq->private_data);
  seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
  rcu_read_guard rcu;
  net_device *dev;
  for_each_netdev_rcu(n, dev) {
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev || !in_dev->mc_list)
      continue;
    const char *querier = v1_seen(in_dev) ? "V1" : v2_seen(in_dev) ? "V2" : "V3";
    seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count, querier);
    for (ip_mc_list *im = in_dev->mc_list; im; im = im->next_rcu) {
      // Jiffies left until the report, or 0 when no timer is running; printed below in
      // hexadecimal.
      unsigned long delta = im->tm_running ? static_cast<unsigned long>(im->timer.expires - jiffies) : 0;
      seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", be32_to_cpu(im->multiaddr), im->users, im->tm_running,
                 delta, im->reporter);
    }
  }
  return 0;
}

int igmp_mcf_seq_show(seq_file *seq, void *) {
  net *n = static_cast<net *>(seq->private_data);
  seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
  rcu_read_lock();
  net_device *dev;
  for_each_netdev_rcu(n, dev) {
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
      continue;
    for (ip_mc_list *im = in_dev->mc_list; im; im = im->next_rcu) {
      // Held for one group at a time, to keep its source list from changing while it is printed.
      bh_guard bh;  // the group lock
      for (ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
        seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name, be32_to_cpu(im->multiaddr),
                   be32_to_cpu(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE], psf->sf_count[MCAST_EXCLUDE]);
    }
  }
  rcu_read_unlock();
  return 0;
}

int igmp_mc_open(inode *ino, file *f) { return single_open_net(ino, f, igmp_mc_seq_show); }
int igmp_mcf_open(inode *ino, file *f) { return single_open_net(ino, f, igmp_mcf_seq_show); }

const file_operations igmp_mc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp_mc_open,
    .release = single_release_net,
};
const file_operations igmp_mcf_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp_mcf_open,
    .release = single_release_net,
};

// Creates the namespace's two proc files and its autojoin control socket. Each failure removes
// what was set up before it, so a failed call leaves nothing behind.
int igmp_net_init(net *n) {
  if (!proc_create("igmp", 0444, n->proc_net, &igmp_mc_fops))
    return -ENOMEM;
  if (!proc_create("mcfilter", 0444, n->proc_net, &igmp_mcf_fops)) {
    remove_proc_entry("igmp", n->proc_net);
    return -ENOMEM;
  }
  int err = inet_ctl_sock_create(&n->ipv4.mc_autojoin_sk, AF_INET, SOCK_DGRAM, 0, n);
  if (err < 0) {
    pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
    remove_proc_entry("mcfilter", n->proc_net);
    remove_proc_entry("igmp", n->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void igmp_net_exit(net *n) {
  remove_proc_entry("mcfilter", n->proc_net);
  remove_proc_entry("igmp", n->proc_net);
  sock *sk = n->ipv4.mc_autojoin_sk;
  // Cleared before the release, so the namespace does not keep a pointer to a socket that is going
  // away.
  n->ipv4.mc_autojoin_sk = nullptr;
  if (sk && sk->socket)
    sock_release(sk->socket);
}

pernet_operations igmp_net_ops = {
    .list = {}, .init = igmp_net_init, .exit = igmp_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

int igmp_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event != NETDEV_RESEND_IGMP)
    return NOTIFY_DONE;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev)
    return NOTIFY_DONE;
  // Settled once for the whole pass. Each group then gets a message of its own, even in v3, where
  // a query's answer would pack many groups into one report.
  int type = report_type(in_dev);
  for (ip_mc_list *im = in_dev->mc_list; im; im = im->next_rcu) {
    if (group_excluded(dev_net(dev), im->multiaddr))
      continue;
    igmp_send_report(in_dev, im, type);
  }
  return NOTIFY_DONE;
}

notifier_block igmp_notifier = {igmp_netdev_event, nullptr, 0};

}  // namespace

int igmp_mc_init() {
  int err = register_pernet_subsys(&igmp_net_ops);
  if (err)
    return err;
  // Registered last, once the per-namespace state is in place; if it fails, that state is torn
  // down again and the error returned.
  err = register_netdevice_notifier(&igmp_notifier);
  if (err)
    unregister_pernet_subsys(&igmp_net_ops);
  return err;
}

}  // namespace zavik
