// The MLD host engine: unsolicited reports when groups or filters change
// (repeated robustness times), answers to general, group and
// group-and-source queries after a random delay, MLDv1 while an MLDv1
// querier is heard, suppression of MLDv1 reports another listener sent,
// tombstones of left groups and sources until their removal is reported,
// the initial report after DAD, the device hooks and the start-up.
#include <net/mld.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/inet6_sock.h>
#include <net/ip.h>
#include <net/ip6_output.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#undef RTNL_SRC
#define RTNL_SRC "net/ipv6/mcast"

namespace zavik {

namespace {

const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr all_mldv2_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};

constexpr u32 TC_PRIO_CONTROL = 7;
constexpr unsigned long MLD_QI_DEFAULT = 125 * HZ;
constexpr unsigned long MLD_QRI_DEFAULT = 10 * HZ;
constexpr unsigned int MLDV1_MRD_MAX_COMPAT = 32767;  // ms
constexpr unsigned int MLD_PKT_MAX = 3904;  // one page less the buffer's shared information
// The hop-by-hop header every MLD message carries: router alert 0, PadN.
constexpr u8 MLD_HBH[8] = {NEXTHDR_ICMP, 0, 5, 2, 0, 0, 1, 0};
// Both lengths count from the start of the ICMPv6 header: 8 bytes of header and 16 of group
// address make 24, and an MLDv2 query has 4 more before its source list.
constexpr unsigned int MLD_V1_LEN = 24, MLD_V2_QUERY_LEN = 28;

net *idev_net(const inet6_dev *idev) { return dev_net(idev->dev); }

bool scope_below_linklocal(const in6_addr *a) { return (a->s6_addr[1] & 0x0f) < IPV6_ADDR_SCOPE_LINKLOCAL; }

int forced_version(const inet6_dev *idev) {
  // The setting for all devices wins over the device's own, and 0 in both leaves the version to
  // what is heard on the link.
  int all = idev_net(idev)->ipv6.devconf_all ? idev_net(idev)->ipv6.devconf_all->force_mld_version : 0;
  return all ? all : idev->cnf.force_mld_version;
}

bool mld_in_v2_mode_only(const inet6_dev *idev) { return forced_version(idev) == 2; }

unsigned long unsolicited_report_interval(const inet6_dev *idev) {
  s32 iv = mld_in_v1_mode(idev) ? idev->cnf.mldv1_unsolicited_report_interval
                                : idev->cnf.mldv2_unsolicited_report_interval;
  // A zero or negative setting becomes one jiffy, so the interval can be handed on as an unsigned
  // delay.
  return iv > 0 ? static_cast<unsigned long>(iv) : 1;
}

// Yields 0 to n - 1; the test for 0 avoids a division by zero.
unsigned long random_below(unsigned long n) { return n ? get_random_u32() % n : 0; }

void mld_reset(inet6_dev *idev) {
  idev->mc_qrv = static_cast<u8>(sysctl_mld_qrv);
  idev->mc_qi = MLD_QI_DEFAULT;
  idev->mc_qri = MLD_QRI_DEFAULT;
  // Must be cleared before the next line: the interval depends on the version in use, and an old
  // MLDv1 deadline would select the MLDv1 setting.
  idev->mc_v1_seen = 0;
  idev->mc_maxdelay = unsolicited_report_interval(idev);
}

// ---- Timers ------------------------------------------------------------------------------------

// A pending device timer holds a reference on the state.
void start_dev_timer(inet6_dev *idev, timer_list *t, unsigned long delay) {
  // The timer fires 2 to delay + 1 jiffies from now; a delay of 1 always gives 2. mod_timer
  // returns 0 if the timer was idle, and only then is a reference taken: a timer merely moved
  // already has one.
  unsigned long tv = random_below(delay);
  if (!mod_timer(t, jiffies + tv + 2))
    in6_dev_hold(idev);
}

void stop_dev_timer(inet6_dev *idev, timer_list *t) {
  // If the timer was not pending, its handler has taken over the reference or there was none, so
  // nothing is put.
  if (del_timer(t))
    __in6_dev_put(idev);
}

void mld_gq_start_timer(inet6_dev *idev) {
  idev->mc_gq_running = 1;
  start_dev_timer(idev, &idev->mc_gq_timer, idev->mc_maxdelay);
}

void mld_ifc_start_timer(inet6_dev *idev, unsigned long delay) { start_dev_timer(idev, &idev->mc_ifc_timer, delay); }
void mld_dad_start_timer(inet6_dev *idev, unsigned long delay) { start_dev_timer(idev, &idev->mc_dad_timer, delay); }

// A query asks for a report within resptime: a pending earlier one stands.
void igmp6_group_queried(ifmcaddr6 *ma, unsigned long resptime) {
  if (ipv6_addr_equal(&ma->mca_addr, &all_nodes) || scope_below_linklocal(&ma->mca_addr))
    return;
  // Starting from resptime makes an idle timer draw a random delay below. With resptime 1000, a
  // timer due in 300 keeps its 300, while one due in 5000 is redrawn below 1000.
  unsigned long delay = resptime;
  if (del_timer(&ma->mca_timer)) {
    // The stopped timer's reference is given up here and taken again when the timer is re-armed
    // below, so one pending timer holds exactly one. This cannot be the last, as the list still
    // holds the group.
    refcount_dec(&ma->mca_refcnt);
    delay = ma->mca_timer.expires - jiffies;
  }
  if (delay >= resptime)
    delay = random_below(resptime);
  if (!mod_timer(&ma->mca_timer, jiffies + delay))
    refcount_inc(&ma->mca_refcnt);
  ma->mca_flags |= MAF_TIMER_RUNNING;
}

// ---- Packets -------------------------------------------------------------------------------------

// The IPv6 and hop-by-hop headers of an MLD message from the device's
// usable link-local address (or ::) to daddr.
void mld_build_hdrs(skbuff *skb, net_device *dev, const in6_addr *daddr) {
  in6_addr saddr = {};
  // Without a usable link-local address, as before duplicate address detection ends, the message
  // goes out from the unspecified address.
  if (ipv6_get_lladdr(dev, &saddr, IFA_F_TENTATIVE))
    saddr = {};
  skb_reset_network_header(skb);
  auto *hdr = reinterpret_cast<ipv6hdr *>(skb_put(skb, sizeof(ipv6hdr)));
  memset(hdr, 0, sizeof(*hdr));
  hdr->version_tc = 0x60;
  hdr->nexthdr = NEXTHDR_HOP;
  // A hop limit of 1 keeps the message on the link; igmp6_event_query refuses a query with a
  // different value.
  hdr->hop_limit = 1;
  hdr->saddr = saddr;
  hdr->daddr = *daddr;
  memcpy(skb_put(skb, sizeof(MLD_HBH)), MLD_HBH, sizeof(MLD_HBH));
  // The message proper starts after 40 bytes of IPv6 header and 8 of hop-by-hop options. mld_xmit
  // finds it again by this offset.
  skb_set_transport_header(skb, static_cast<int>(skb->len));
  skb->protocol = htons(ETH_P_IPV6);
  skb->priority = TC_PRIO_CONTROL;
  skb->dev = dev;
}

// Sums and sends a built message: its route is made for the device.
int mld_xmit(skbuff *skb, u8 type) {
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  sock *sk = n->ipv6.igmp_sk;
  ipv6hdr *hdr = ipv6_hdr(skb);
  u8 *msg = skb_transport_header(skb);
  // Two lengths are needed: the checksum covers the ICMPv6 message alone, while payload_len
  // includes the hop-by-hop header. An MLDv1 report gives 24 and 32.
  unsigned int len = static_cast<unsigned int>(skb_tail_pointer(skb) - msg);
  hdr->payload_len = htons(static_cast<u16>(skb->len - sizeof(ipv6hdr)));
  // The field lies inside the bytes being summed, so it is zeroed before the sum is taken.
  auto *csum = reinterpret_cast<u16 *>(msg + 2);
  *csum = 0;
  *csum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, len, IPPROTO_ICMPV6, csum_partial(msg, static_cast<int>(len), 0));
  flowi6 fl6;
  icmpv6_flow_init(sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
  dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
  // The buffer is consumed on failure as well, so callers must not touch it after this function
  // returns.
  if (IS_ERR(dst)) {
    kfree_skb(skb);
    return PTR_ERR(dst);
  }
  skb_dst_set(skb, dst);
  return ip6_local_out(n, sk, skb);
}

// An MLDv1 report (to the group) or done message (to all routers).
void igmp6_send(const in6_addr *addr, net_device *dev, u8 type) {
  // Without a control socket, as during start-up or exit of the namespace, nothing is sent.
  if (!dev_net(dev)->ipv6.igmp_sk)
    return;
  unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
  skbuff *skb = alloc_skb(sizeof(ipv6hdr) + sizeof(MLD_HBH) + MLD_V1_LEN + hlen + tlen, GFP_ATOMIC);
  if (!skb)
    return;
  skb_reserve(skb, static_cast<int>(hlen));
  // A done message goes to all routers, yet the group being left is still named in the message
  // body.
  mld_build_hdrs(skb, dev, type == ICMPV6_MGM_REDUCTION ? &all_routers : addr);
  auto *hdr = reinterpret_cast<mld_msg *>(skb_put(skb, sizeof(mld_msg)));
  memset(hdr, 0, sizeof(*hdr));
  hdr->type = type;
  hdr->mca = *addr;
  (void)mld_xmit(skb, type);
}

skbuff *mld_newpack(inet6_dev *idev, unsigned int mtu) {
  net_device *dev = idev->dev;
  if (!dev_net(dev)->ipv6.igmp_sk)
    return nullptr;
  unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
  // A large MTU is capped so that one packet does not need a larger allocation; what does not fit
  // goes into further packets.
  unsigned int size = mtu < MLD_PKT_MAX ? mtu : MLD_PKT_MAX;
  skbuff *skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
  if (!skb)
    return nullptr;
  skb_reserve(skb, static_cast<int>(hlen));
  mld_build_hdrs(skb, dev, &all_mldv2_routers);
  // The report header starts zeroed, so it holds no records until add_grec appends some.
  auto *pmr = reinterpret_cast<mld2_report *>(skb_put(skb, sizeof(mld2_report)));
  memset(pmr, 0, sizeof(*pmr));
  pmr->type = ICMPV6_MLD2_REPORT;
  return skb;
}

void mld_sendpack(skbuff *skb) { (void)mld_xmit(skb, ICMPV6_MLD2_REPORT); }

// What the shared source-record code calls on IPv6's side of the reports.
struct mld_report_engine : mld_sf_ops {
  // Groups marked MAF_NOREPORT are left out by the shared code too, so callers need not test the
  // flag themselves.
  static bool skip(const group *g) { return g->mca_flags & MAF_NOREPORT; }
  static net_device *dev(const group *g) { return g->idev->dev; }
  static constexpr unsigned int min_mtu = IPV6_MIN_MTU;
  static skbuff *newpack(group *g, unsigned int mtu) { return mld_newpack(g->idev, mtu); }
  static void sendpack(skbuff *skb) { mld_sendpack(skb); }
};

// Appends one record of the given type for pmc, sending full packets as it
// goes; the packet being filled (or none). crsend: the initial report,
// which lists every source.
skbuff *add_grec(skbuff *skb, ifmcaddr6 *pmc, int type, bool gdel, bool sdel, bool crsend) {
  return mc_add_grec<mld_report_engine>(skb, pmc, type, gdel, sdel, crsend);
}

// A current-state report for one group, or all groups of the device.
void mld_send_report(inet6_dev *idev, ifmcaddr6 *pmc) {
  // The packet is handed from group to group, so many groups share one report. It stays null if no
  // group had a record to add, and then nothing is sent.
  skbuff *skb = nullptr;
  bh_guard bh;  // the list's read lock and each group's lock
  if (!pmc) {
    for (ifmcaddr6 *g = idev->mc_list; g; g = g->next) {
      if (g->mca_flags & MAF_NOREPORT)
        continue;
      skb = add_grec(skb, g, mc_current_state_type<mld_sf_ops>(g), false, false, false);
    }
  } else {
    skb = add_grec(skb, pmc, mc_current_state_type<mld_sf_ops>(pmc), false, false, false);
  }
  if (skb)
    mld_sendpack(skb);
}

void free_tombstone(ifmcaddr6 *pmc) {
  // Returns the reference taken in mld_add_delrec. The tombstone must be off mc_tomb by now; it is
  // freed at once, without a grace period, because that list is walked only under its lock.
  in6_dev_put(pmc->idev);
  ip6_mc_clear_src(pmc);
  kfree(pmc);
}

// The change report of the interface-change timer: tombstones first, then
// the changes of every live group.
void mld_send_cr(inet6_dev *idev) {
  skbuff *skb = nullptr;
  bh_guard bh;
  ifmcaddr6 *prev = nullptr, *next;
  for (ifmcaddr6 *pmc = idev->mc_tomb; pmc; pmc = next) {
    // Saved first, since the tombstone may be freed before the loop moves on.
    next = pmc->next;
    skb = mc_add_cr_tomb<mld_report_engine>(skb, pmc);
    // A tombstone stays until its leave has been repeated often enough and no source record is
    // left to report. prev moves only past those kept, so it never points at a freed one.
    if (pmc->mca_crcount == 0 && !pmc->mca_tomb && !pmc->mca_sources) {
      if (prev)
        prev->next = next;
      else
        idev->mc_tomb = next;
      free_tombstone(pmc);
    } else {
      prev = pmc;
    }
  }
  for (ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
    skb = mc_add_cr_group<mld_report_engine>(skb, pmc);
  if (skb)
    mld_sendpack(skb);
}

// The report sent when the link-local address is usable: every group's
// state as a change record (MLDv2 only).
void mld_send_initial_cr(inet6_dev *idev) {
  // MLDv1 has no change records.
  if (mld_in_v1_mode(idev))
    return;
  skbuff *skb = nullptr;
  bh_guard bh;
  for (ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
    // One EXCLUDE listener is enough to put the merged filter in EXCLUDE mode.
    int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
    skb = add_grec(skb, pmc, type, false, false, true);
  }
  if (skb)
    mld_sendpack(skb);
}

// ---- Timer handlers -------------------------------------------------------------------------

void mld_gq_timer_expire(unsigned long data) {
  auto *idev = reinterpret_cast<inet6_dev *>(data);
  // Cleared before the report is built, so a general query arriving afterwards can start a new
  // round. The put at the end returns the timer's reference; a timer restarted in the meantime has
  // its own.
  idev->mc_gq_running = 0;
  mld_send_report(idev, nullptr);
  in6_dev_put(idev);
}

void mld_ifc_timer_expire(unsigned long data) {
  auto *idev = reinterpret_cast<inet6_dev *>(data);
  mld_send_cr(idev);
  // With a count of 2, this run sends, leaves 1 and restarts the timer; the next sends, leaves 0
  // and stops, so the change goes out twice. A count cleared in the meantime ends the repeats.
  if (idev->mc_ifc_count) {
    idev->mc_ifc_count--;
    if (idev->mc_ifc_count)
      mld_ifc_start_timer(idev, unsolicited_report_interval(idev));
  }
  in6_dev_put(idev);
}

void mld_dad_timer_expire(unsigned long data) {
  auto *idev = reinterpret_cast<inet6_dev *>(data);
  mld_send_initial_cr(idev);
  // Counts like the change timer, but mc_dad_count already excludes the report that
  // ipv6_mc_dad_complete sent directly.
  if (idev->mc_dad_count) {
    idev->mc_dad_count--;
    if (idev->mc_dad_count)
      mld_dad_start_timer(idev, unsolicited_report_interval(idev));
  }
  in6_dev_put(idev);
}

// ---- Tombstones ----------------------------------------------------------------------------------

void mld_add_delrec(inet6_dev *idev, ifmcaddr6 *im) {
  // If this allocation fails the group is still left, but without a record to report the leave
  // from.
  auto *pmc = static_cast<ifmcaddr6 *>(kzalloc(sizeof(ifmcaddr6), GFP_ATOMIC));
  if (!pmc)
    return;
  bh_guard bh;  // the group's lock, then the tombstone list's
  pmc->idev = im->idev;
  in6_dev_hold(idev);
  pmc->mca_addr = im->mca_addr;
  // The sources move from the group to the tombstone, which is why this must run before
  // ip6_mc_clear_src on the group.
  mc_delrec_take_sources<mld_sf_ops>(pmc, im, idev->mc_qrv);
  pmc->next = idev->mc_tomb;
  idev->mc_tomb = pmc;
}

// ---- Receiving -------------------------------------------------------------------------------

void mld_update_qrv(inet6_dev *idev, const mld2_query *mlh2) {
  // The querier's robustness, never below what the host needs.
  u8 min_qrv = static_cast<u8>(sysctl_mld_qrv < 2 ? sysctl_mld_qrv : 2);
  WARN_ON(idev->mc_qrv == 0);
  // The field has 3 bits, and 0 leaves the present value alone. With the setting at 2, a query
  // carrying 1 is raised to 2; with the setting at 1, the 1 stands.
  u8 qrv = mlh2->resv2_s_qrv & 7;
  if (qrv)
    idev->mc_qrv = qrv;
  if (idev->mc_qrv < min_qrv) {
    pr_warn_ratelimited("IPv6: MLD: clamping QRV from %u to %u!\n", static_cast<unsigned int>(idev->mc_qrv),
                        static_cast<unsigned int>(min_qrv));
    idev->mc_qrv = min_qrv;
  }
}

}  // namespace

// ---- Version, robustness, events ---------------------------------------------------------------

bool mld_in_v1_mode(const inet6_dev *idev) {
  // A forced version overrides whatever was heard. Otherwise MLDv1 lasts until the deadline set by
  // the last MLDv1 query, compared by time_before so that a wrap of jiffies does no harm.
  int v = forced_version(idev);
  if (v == 1)
    return true;
  if (v == 2)
    return false;
  return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
}

u8 mld_robustness(const inet6_dev *idev) { return idev->mc_qrv; }

void mld_ifc_event(inet6_dev *idev) {
  if (mld_in_v1_mode(idev))
    return;
  // Each new change starts the count afresh, so it is repeated in full even if an earlier change
  // was halfway through. The delay of 1 fires the timer 2 jiffies from now, which lets changes
  // made together share a report.
  idev->mc_ifc_count = idev->mc_qrv;
  mld_ifc_start_timer(idev, 1);
}

void mld_del_delrec(inet6_dev *idev, ifmcaddr6 *im) {
  ifmcaddr6 *pmc;
  {
    bh_guard bh;
    ifmcaddr6 *prev = nullptr;
    // Looks for the tombstone of the same address. The caller may hold a new group record rather
    // than the one that was left, so the addresses are compared, not the pointers.
    for (pmc = idev->mc_tomb; pmc; pmc = pmc->next) {
      if (ipv6_addr_equal(&pmc->mca_addr, &im->mca_addr))
        break;
      prev = pmc;
    }
    if (!pmc)
      return;
    if (prev)
      prev->next = pmc->next;
    else
      idev->mc_tomb = pmc->next;
    // Restoring happens under the lock and before the free, so what the tombstone held passes to
    // the live group in one step.
    mc_delrec_restore_sources<mld_sf_ops>(im, pmc, idev->mc_qrv);
  }
  free_tombstone(pmc);
}

void mld_clear_delrec(inet6_dev *idev) {
  ifmcaddr6 *pmc;
  {
    bh_guard bh;
    // The whole list is taken off at once, so the tombstones can be freed outside the lock without
    // a timer handler meeting them.
    pmc = idev->mc_tomb;
    idev->mc_tomb = nullptr;
  }
  while (pmc) {
    ifmcaddr6 *next = pmc->next;
    free_tombstone(pmc);
    pmc = next;
  }
  bh_guard bh;
  // Live groups keep deleted sources of their own for later reports; these go too, while the
  // current sources stay.
  for (ifmcaddr6 *g = idev->mc_list; g; g = g->next) {
    ip6_sf_list *psf = g->mca_tomb;
    g->mca_tomb = nullptr;
    mc_free_sf_list(psf);
  }
}

namespace {

// MLDv1: a report at once, then another before the unsolicited interval.
void igmp6_join_group(ifmcaddr6 *ma) {
  if (ma->mca_flags & MAF_NOREPORT)
    return;
  igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
  unsigned long delay = random_below(unsolicited_report_interval(ma->idev));
  bh_guard bh;
  // A pending timer keeps its due time instead of the new random one. Its reference is dropped
  // here and taken again by the re-arming below.
  if (del_timer(&ma->mca_timer)) {
    refcount_dec(&ma->mca_refcnt);
    delay = ma->mca_timer.expires - jiffies;
  }
  if (!mod_timer(&ma->mca_timer, jiffies + delay))
    refcount_inc(&ma->mca_refcnt);
  // Having reported last, this host owes the routers a done message when it leaves, unless another
  // listener's report clears the flag first.
  ma->mca_flags |= MAF_TIMER_RUNNING | MAF_LAST_REPORTER;
}

}  // namespace

void igmp6_group_added(ifmcaddr6 *mc) {
  net_device *dev = mc->idev->dev;
  if (scope_below_linklocal(&mc->mca_addr))
    return;
  {
    bh_guard bh;
    // ipv6_mc_up adds groups again that may still be loaded; the flag keeps the link-layer address
    // from being counted twice in the device's filter.
    if (!(mc->mca_flags & MAF_LOADED)) {
      mc->mca_flags |= MAF_LOADED;
      u8 buf[MAX_ADDR_LEN];
      if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
        (void)dev_mc_add(dev, buf);
    }
  }
  // While the device is down the address is loaded but nothing is sent; ipv6_mc_up calls this
  // again for each group and the report follows then.
  if (!(dev->flags & IFF_UP) || (mc->mca_flags & MAF_NOREPORT))
    return;
  if (mld_in_v1_mode(mc->idev)) {
    igmp6_join_group(mc);
    return;
  }
  // The join is a change of filter mode, to be carried by as many reports as the robustness says.
  // The count must be set before the event starts the timer that reads it.
  mc->mca_crcount = mc->idev->mc_qrv;
  mld_ifc_event(mc->idev);
}

void igmp6_group_dropped(ifmcaddr6 *mc) {
  inet6_dev *idev = mc->idev;
  net_device *dev = idev->dev;
  if (scope_below_linklocal(&mc->mca_addr))
    return;
  // Only a loaded address is taken out of the device's filter, so dropping a group twice, as on
  // down and then on leaving, removes it once.
  if (mc->mca_flags & MAF_LOADED) {
    mc->mca_flags &= ~MAF_LOADED;
    u8 buf[MAX_ADDR_LEN];
    if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
      (void)dev_mc_del(dev, buf);
  }
  if (mc->mca_flags & MAF_NOREPORT)
    return;
  // A dying device gets no leave report and no new tombstone, which would hold a reference on the
  // state and delay its release.
  if (!idev->dead) {
    if (mld_in_v1_mode(idev)) {
      // If another host reported last, it is still listening, so no done message is sent.
      if (mc->mca_flags & MAF_LAST_REPORTER)
        igmp6_send(&mc->mca_addr, dev, ICMPV6_MGM_REDUCTION);
    } else {
      // The tombstone comes first, so that the change timer started next finds the leave to
      // report.
      mld_add_delrec(idev, mc);
      mld_ifc_event(idev);
    }
  }
  bh_guard bh;
  // The pending timer's reference goes with it; the group itself stays until the list's reference
  // is put.
  if (del_timer(&mc->mca_timer))
    refcount_dec(&mc->mca_refcnt);
}

void igmp6_timer_handler(unsigned long data) {
  auto *ma = reinterpret_cast<ifmcaddr6 *>(data);
  if (mld_in_v1_mode(ma->idev))
    igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
  else
    mld_send_report(ma->idev, ma);
  {
    // Flags change under the lock, after the report is sent. The put that follows returns the
    // timer's reference and may free the group if it was left in the meantime.
    bh_guard bh;
    ma->mca_flags |= MAF_LAST_REPORTER;
    ma->mca_flags &= ~MAF_TIMER_RUNNING;
  }
  ma_put(ma);
}

// ---- Device hooks --------------------------------------------------------------------------------

void ipv6_mc_init_dev(inet6_dev *idev) {
  setup_timer(&idev->mc_gq_timer, mld_gq_timer_expire, reinterpret_cast<unsigned long>(idev));
  setup_timer(&idev->mc_ifc_timer, mld_ifc_timer_expire, reinterpret_cast<unsigned long>(idev));
  setup_timer(&idev->mc_dad_timer, mld_dad_timer_expire, reinterpret_cast<unsigned long>(idev));
  idev->mc_tomb = nullptr;
  idev->mc_gq_running = 0;
  idev->mc_ifc_count = 0;
  idev->mc_dad_count = 0;
  mld_reset(idev);
}

void ipv6_mc_up(inet6_dev *idev) {
  ASSERT_RTNL();
  // Whatever an earlier link taught the host, robustness, intervals or an MLDv1 querier, is
  // forgotten before the groups are announced.
  mld_reset(idev);
  for (ifmcaddr6 *i = idev->mc_list; i; i = i->next) {
    // Going down left a tombstone for each reported MLDv2 group; it is taken back so that the
    // group is not announced as left and joined at once.
    mld_del_delrec(idev, i);
    igmp6_group_added(i);
  }
}

void ipv6_mc_down(inet6_dev *idev) {
  ASSERT_RTNL();
  for (ifmcaddr6 *i = idev->mc_list; i; i = i->next)
    igmp6_group_dropped(i);
  // After the drops, which may have started them.
  idev->mc_ifc_count = 0;
  stop_dev_timer(idev, &idev->mc_ifc_timer);
  idev->mc_gq_running = 0;
  stop_dev_timer(idev, &idev->mc_gq_timer);
  idev->mc_dad_count = 0;
  stop_dev_timer(idev, &idev->mc_dad_timer);
}

void ipv6_mc_unmap(inet6_dev *idev) {
  ASSERT_RTNL();
  // Unlike ipv6_mc_down, this leaves the device timers alone, so the leaves just queued can still
  // be sent. The groups stay on mc_list for ipv6_mc_remap to add again.
  for (ifmcaddr6 *i = idev->mc_list; i; i = i->next)
    igmp6_group_dropped(i);
}

void ipv6_mc_remap(inet6_dev *idev) { ipv6_mc_up(idev); }

void ipv6_mc_destroy_dev(inet6_dev *idev) {
  ASSERT_RTNL();
  ipv6_mc_down(idev);
  // Follows the down, which may have created tombstones. Each holds a reference on idev, so the
  // state could not be released while one remained.
  mld_clear_delrec(idev);
  (void)__ipv6_dev_mc_dec(idev, &all_nodes);
  // All-routers is joined only while forwarding, so it is left on the same condition.
  if (idev->cnf.forwarding)
    (void)__ipv6_dev_mc_dec(idev, &all_routers);
  ifmcaddr6 *i;
  // Groups still joined go regardless of mca_users. A socket whose membership outlives them is
  // handled by drop_membership, which accepts a device without IPv6 state.
  while ((i = idev->mc_list) != nullptr) {
    {
      bh_guard bh;
      idev->mc_list = i->next;
    }
    ip6_mc_clear_src(i);
    ma_put(i);
  }
}

void ipv6_mc_dad_complete(inet6_dev *idev) {
  // With a robustness of 2, one report goes out now and the count falls to 1; the timer sends the
  // second and stops at 0.
  idev->mc_dad_count = idev->mc_qrv;
  if (idev->mc_dad_count) {
    mld_send_initial_cr(idev);
    idev->mc_dad_count--;
    if (idev->mc_dad_count)
      mld_dad_start_timer(idev, unsolicited_report_interval(idev));
  }
}

// ---- Received queries and reports ----------------------------------------------------------------

int igmp6_event_query(skbuff *skb) {
  // The group address follows the ICMPv6 header, which was pulled.
  if (!pskb_may_pull(skb, sizeof(in6_addr)))
    return -EINVAL;
  const ipv6hdr *ip6 = ipv6_hdr(skb);
  if (!(ipv6_addr_type(&ip6->saddr) & IPV6_ADDR_LINKLOCAL))
    return -EINVAL;
  // A query must come from the link itself: a hop limit of 1, and a router alert option with value
  // 0.
  if (ip6->hop_limit != 1 || !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != 0)
    return -EINVAL;
  inet6_dev *idev = __in6_dev_get(skb->dev);
  if (!idev)
    return 0;
  auto *mld = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
  // Copied out, because a later pull may move the header and leave mld pointing at freed memory.
  in6_addr group = mld->mca;
  int group_type = ipv6_addr_type(&group);
  if (group_type != IPV6_ADDR_ANY && !(group_type & IPV6_ADDR_MULTICAST))
    return -EINVAL;
  // The length comes from the IPv6 header, not from the buffer. An MLDv1 query has a payload of
  // 32: 32 + 40 - 48 bytes of headers gives 24. The test keeps the unsigned subtraction from
  // wrapping.
  unsigned int len = ntohs(ip6->payload_len) + sizeof(ipv6hdr);
  unsigned int exthdrs = skb_network_header_len(skb);
  len = len > exthdrs ? len - exthdrs : 0;
  if (len < MLD_V1_LEN)
    return -EINVAL;

  unsigned long max_delay;
  u32 nsrcs = 0;
  bool mark = false;
  const mld2_query *mlh2 = nullptr;
  // The length tells the versions apart. A longer query is also read as MLDv1 while the host is in
  // that mode, from the fields both formats share.
  if (len == MLD_V1_LEN || mld_in_v1_mode(idev)) {
    if (mld_in_v2_mode_only(idev))
      return -EINVAL;
    unsigned int md = ntohs(mld->maxdelay);
    if (len != MLD_V1_LEN && md > MLDV1_MRD_MAX_COMPAT)
      md = MLDV1_MRD_MAX_COMPAT;
    max_delay = msecs_to_jiffies(md);
    if (!max_delay)
      max_delay = 1;
    // Only a true MLDv1 query extends the mode. With robustness 2, an interval of 125 s and a
    // response time of 10 s, it lasts 260 s from the latest such query.
    if (len == MLD_V1_LEN)
      idev->mc_v1_seen = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;
    // An MLDv1 querier takes no MLDv2 state: what was pending goes.
    idev->mc_gq_running = 0;
    stop_dev_timer(idev, &idev->mc_gq_timer);
    idev->mc_ifc_count = 0;
    stop_dev_timer(idev, &idev->mc_ifc_timer);
    mld_clear_delrec(idev);
  } else {
    if (len < MLD_V2_QUERY_LEN)
      return -EINVAL;
    // The ICMPv6 header is already pulled, so 28 - 8 = 20 more bytes must be present before the
    // fixed part is read.
    if (!pskb_may_pull(skb, MLD_V2_QUERY_LEN - sizeof(icmp6hdr)))
      return -EINVAL;
    mlh2 = reinterpret_cast<const mld2_query *>(skb_transport_header(skb));
    unsigned long mrc_ms = mldv2_mrc_ms(ntohs(mlh2->mrc));
    max_delay = msecs_to_jiffies(static_cast<unsigned int>(mrc_ms));
    if (!max_delay)
      max_delay = 1;
    mld_update_qrv(idev, mlh2);
    idev->mc_qi = mldv2_qqi_s(mlh2->qqic) * HZ;
    idev->mc_qri = msecs_to_jiffies(static_cast<unsigned int>(mrc_ms));
    // Set before the timer is started below, since mld_gq_start_timer draws its random delay from
    // it.
    idev->mc_maxdelay = max_delay;
    nsrcs = ntohs(mlh2->nsrcs);
    if (group_type == IPV6_ADDR_ANY) {
      if (nsrcs)
        return -EINVAL;  // a general query names no sources
      mld_gq_start_timer(idev);
      return 0;
    }
    if (nsrcs) {
      // Three sources need 20 + 48 = 68 bytes. The pull may move the data, so mlh2 is read again
      // before its sources are used.
      if (!pskb_may_pull(skb, MLD_V2_QUERY_LEN - sizeof(icmp6hdr) + nsrcs * sizeof(in6_addr)))
        return -EINVAL;
      mlh2 = reinterpret_cast<const mld2_query *>(skb_transport_header(skb));
      mark = true;
    }
  }

  bh_guard bh;
  // Reached by MLDv1 general queries alone, since an MLDv2 one has returned above: each group
  // answers on its own timer instead of in one report.
  if (group_type == IPV6_ADDR_ANY) {
    for (ifmcaddr6 *ma = idev->mc_list; ma; ma = ma->next)
      igmp6_group_queried(ma, max_delay);
    return 0;
  }
  ifmcaddr6 *ma = ip6_mc_find_group(idev, &group);
  if (!ma)
    return 0;
  // While an answer is pending the request can only widen: a query for the whole group clears
  // MAF_GSQUERY, and a later query for some sources does not set it again. With no answer pending,
  // the new query alone decides.
  if (ma->mca_flags & MAF_TIMER_RUNNING) {
    if (!mark)
      ma->mca_flags &= ~MAF_GSQUERY;
  } else if (mark) {
    ma->mca_flags |= MAF_GSQUERY;
  } else {
    ma->mca_flags &= ~MAF_GSQUERY;
  }
  // A query for sources is answered only if mc_marksources finds something to report; a query for
  // the whole group skips that test, so mlh2 is not read when it is null.
  if (!(ma->mca_flags & MAF_GSQUERY) || mc_marksources<mld_sf_ops>(ma, nsrcs, mlh2->srcs))
    igmp6_group_queried(ma, max_delay);
  return 0;
}

int igmp6_event_report(skbuff *skb) {
  // Our own report looped back says nothing of other listeners.
  if (skb->pkt_type == PACKET_LOOPBACK)
    return 0;
  if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
    return 0;
  if (!pskb_may_pull(skb, sizeof(in6_addr)))
    return -EINVAL;
  int addr_type = ipv6_addr_type(&ipv6_hdr(skb)->saddr);
  // The unspecified address is accepted too, as a listener without a usable link-local address
  // reports from it.
  if (addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_LINKLOCAL))
    return -EINVAL;
  inet6_dev *idev = __in6_dev_get(skb->dev);
  if (!idev)
    return -ENODEV;
  auto *mld = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
  in6_addr group = mld->mca;
  bh_guard bh;
  ifmcaddr6 *ma = ip6_mc_find_group(idev, &group);
  if (ma) {
    // Another listener has answered for the group, so our pending report is dropped. Clearing
    // MAF_LAST_REPORTER also spares the done message on leaving.
    if (del_timer(&ma->mca_timer))
      refcount_dec(&ma->mca_refcnt);
    ma->mca_flags &= ~(MAF_LAST_REPORTER | MAF_TIMER_RUNNING);
  }
  return 0;
}

// ---- Start-up ------------------------------------------------------------------------------------

namespace {

int igmp6_net_init(net *n) {
  int err = inet_ctl_sock_create(&n->ipv6.igmp_sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, n);
  if (err < 0) {
    pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
    return err;
  }
  // Matches the hop limit written into the headers of each message.
  inet6_sk(n->ipv6.igmp_sk)->hop_limit = 1;
  err = inet_ctl_sock_create(&n->ipv6.mc_autojoin_sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, n);
  if (err < 0) {
    pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
    goto out_sock_create;
  }
  // The proc entries come last; the labels below release in reverse what was made before the
  // failure and clear the pointers, which igmp6_send and mld_newpack test before sending.
  err = igmp6_proc_init(n);
  if (err)
    goto out_sock_create_autojoin;
  return 0;
out_sock_create_autojoin:
  sock_release(n->ipv6.mc_autojoin_sk->socket);
  n->ipv6.mc_autojoin_sk = nullptr;
out_sock_create:
  sock_release(n->ipv6.igmp_sk->socket);
  n->ipv6.igmp_sk = nullptr;
  return err;
}

void igmp6_net_exit(net *n) {
  sock **socks[] = {&n->ipv6.igmp_sk, &n->ipv6.mc_autojoin_sk};
  for (sock **skp : socks) {
    // The pointer is cleared before the socket is released, so a timer firing in between finds no
    // socket and sends nothing.
    sock *sk = *skp;
    *skp = nullptr;
    if (sk && sk->socket)
      sock_release(sk->socket);
  }
  igmp6_proc_exit(n);
}

pernet_operations igmp6_net_ops = {
    .list = {}, .init = igmp6_net_init, .exit = igmp6_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

int ipv6_mc_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_RESEND_IGMP)
    return NOTIFY_DONE;
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return NOTIFY_DONE;
  // The device asks for its memberships to be announced again. MLDv1 sends one report per group
  // and arms a repeat; MLDv2 puts the current state of all groups into one report at once.
  if (mld_in_v1_mode(idev)) {
    for (ifmcaddr6 *i = idev->mc_list; i; i = i->next)
      igmp6_join_group(i);
  } else {
    mld_send_report(idev, nullptr);
  }
  return NOTIFY_DONE;
}

notifier_block igmp6_netdev_notifier = {ipv6_mc_netdev_event, nullptr, 0};

}  // namespace

// Registering runs igmp6_net_init for the namespaces that already exist and for each one created
// later.
int igmp6_init() { return register_pernet_subsys(&igmp6_net_ops); }
void igmp6_cleanup() { unregister_pernet_subsys(&igmp6_net_ops); }
// Separate from igmp6_init, so each step has a cleanup of its own and the device events can be
// hooked up after the control sockets exist.
int igmp6_late_init() { return register_netdevice_notifier(&igmp6_netdev_notifier); }
void igmp6_late_cleanup() { (void)unregister_netdevice_notifier(&igmp6_netdev_notifier); }

}  // namespace zavik
