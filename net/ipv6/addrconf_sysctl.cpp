// IPv6 settings as user space sees them: the 43 keys of
// net.ipv6.conf.{all,default,<device>} with their templates, ranges and
// the handlers whose writes do more than store, the namespace's "all" and
// "default" copies, and the family-wide tables under net.ipv6.
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/ipv6_modules.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sysctl_net.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/kernel.h>
#include <zavik/moduleparam.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

// The values the namespace's "all" and "default" copies start from; they
// differ only in "accept_dad".
constexpr ipv6_devconf devconf_template(s32 accept_dad) {
  // Intervals in HZ units are held in jiffies, while the temporary-address lifetimes are plain
  // numbers of seconds. 4 * HZ reads back as 4 through proc_dointvec_jiffies, and 10 * HZ reads
  // back as 10000 through proc_dointvec_ms_jiffies, so a field's unit and its handler in
  // devconf_keys must change together. Designated initialisers must follow the order in which the
  // fields are declared.
  return {
    .forwarding = 0,
    .hop_limit = 64,
    .mtu6 = IPV6_MIN_MTU,
    .accept_ra = 1,
    .accept_redirects = 1,
    .autoconf = 1,
    .dad_transmits = 1,
    .rtr_solicits = -1,
    .rtr_solicit_interval = 4 * HZ,
    .rtr_solicit_max_interval = 3600 * HZ,
    .rtr_solicit_delay = HZ,
    .force_mld_version = 0,
    .mldv1_unsolicited_report_interval = 10 * HZ,
    .mldv2_unsolicited_report_interval = HZ,
    .use_tempaddr = 0,
    .temp_valid_lft = 7 * 24 * 3600,
    .temp_prefered_lft = 24 * 3600,
    .regen_max_retry = 3,
    .max_desync_factor = 600,
    .max_addresses = 16,
    .accept_ra_defrtr = 1,
    .accept_ra_min_hop_limit = 1,
    .accept_ra_pinfo = 1,
    .proxy_ndp = 0,
    .accept_source_route = 0,
    .mc_forwarding = 0,
    .disable_ipv6 = 0,
    .accept_dad = accept_dad,
    .force_tllao = 0,
    .ndisc_notify = 0,
    .suppress_frag_ndisc = 1,
    .accept_ra_from_local = 0,
    .accept_ra_mtu = 1,
    .use_oif_addrs_only = 0,
    .ignore_routes_with_linkdown = 0,
    .drop_unicast_in_l2_multicast = 0,
    .drop_unsolicited_na = 0,
    .keep_addr_on_down = 0,
    .seg6_enabled = 0,
    .enhanced_dad = 1,
    .addr_gen_mode = IN6_ADDR_GEN_MODE_EUI64,
    .disable_policy = 0,
    .stable_secret = {false, {}},
    .sysctl_header = nullptr,
  };
}

}  // namespace

// addrconf_init_net duplicates this record for each namespace, so a write to a namespace's "all"
// key changes that copy and not the template.
constinit ipv6_devconf ipv6_devconf_tmpl_all = devconf_template(0);
// Its "addr_gen_mode" follows writes under "default", so that devices
// created later take it.
constinit ipv6_devconf ipv6_devconf_tmpl_dflt = devconf_template(1);

namespace {

// A handler that must wait for RTNL gives the value and position back and
// has the system call run again.
int restart_syscall() {
  // -ERESTARTSYS is acted on in the signal path on the way back to user space. The pending flag
  // sends the task through that path even though no signal was sent; without it the error code
  // could reach the caller.
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  return -ERESTARTSYS;
}

// The configuration record an entry's data lies in.
ipv6_devconf *devconf_of(const sysctl_table *ctl, size_t offset) {
  // This undoes the address sum in __addrconf_sysctl_register, where data is the record plus the
  // key's offset. The offset passed in must be that of the very field the entry stands for, or the
  // result points beside the record.
  return reinterpret_cast<ipv6_devconf *>(static_cast<u8 *>(ctl->data) - offset);
}

// The message index of a record: -1 "all", -2 "default", else the device's.
int devconf_ifindex(net *n, const ipv6_devconf *cnf, const inet6_dev *idev) {
  // The two namespace records are told apart by address and must be tested first: their entries
  // are registered with a null idev, which the last return dereferences.
  if (cnf == n->ipv6.devconf_all)
    return NETCONFA_IFINDEX_ALL;
  if (cnf == n->ipv6.devconf_dflt)
    return NETCONFA_IFINDEX_DEFAULT;
  return idev->dev->ifindex;
}

// Parses a write into a local copy: the stored value changes only once the
// handler has checked it.
int parse_int(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos, int *val) {
  // The value is loaded with the stored number first, so a read prints the current setting through
  // the same path as a write. The table entry is copied because it is shared by all users of the
  // key, and only the copy may have its data pointer redirected to val.
  sysctl_table lctl = *ctl;
  *val = *static_cast<int *>(ctl->data);
  lctl.data = val;
  return proc_dointvec(&lctl, write, buffer, lenp, ppos);
}

// ---- "forwarding" -----------------------------------------------------------------------------

void addrconf_forward_change(net *n, int newf) {
  net_device *dev;
  // Walks the namespace's devices, so the caller holds RTNL. Each device takes the new value, but
  // dev_forward_change runs just for those whose on/off state flips.
  for_each_netdev(n, dev) {
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
      continue;
    // The state is compared as a truth value and before the store. Going from 1 to 2 gives 0 ^ 0,
    // no change, though 2 is still stored; going from 0 to 2 gives 1 ^ 0, a change.
    bool changed = (!idev->cnf.forwarding) ^ (!newf);
    idev->cnf.forwarding = newf;
    if (changed)
      dev_forward_change(idev);
  }
}

// Handles the key for "all", "default" and single devices, telling them apart by the address of
// the data. "default" stores and notifies, "all" also overwrites "default" and each device, and a
// device's own key runs dev_forward_change when its state flips.
int addrconf_sysctl_forward(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // parse_int moves the position forward. It is kept here so that a restarted call begins at the
  // same place and parses the same text again.
  loff_t pos = *ppos;
  int newf;
  int ret = parse_int(ctl, write, buffer, lenp, ppos, &newf);
  if (!write || ret)
    return ret;
  auto *n = static_cast<net *>(ctl->extra2);
  int *p = static_cast<int *>(ctl->data);
  // Nothing has been stored at this point, so giving up needs no more than the position put back.
  // The old value is read after the lock is taken, so the comparison below is against the value
  // this write really replaces.
  if (!rtnl_trylock()) {
    *ppos = pos;
    return restart_syscall();
  }
  int old = *p;
  *p = newf;
  ipv6_devconf *all = n->ipv6.devconf_all, *dflt = n->ipv6.devconf_dflt;
  if (p == &dflt->forwarding) {
    if ((!newf) ^ (!old))
      inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, dflt);
    rtnl_unlock();
    return 0;
  }
  if (p == &all->forwarding) {
    // "default" may have differed from "all" before this write, so its notification is decided by
    // its own old value. With "all" at 1 and "default" at 0, writing 1 notifies for "default" and
    // not for "all".
    int old_dflt = dflt->forwarding;
    dflt->forwarding = newf;
    if ((!newf) ^ (!old_dflt))
      inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, dflt);
    addrconf_forward_change(n, newf);
    if ((!newf) ^ (!old))
      inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, all);
  } else if ((!newf) ^ (!old)) {
    dev_forward_change(static_cast<inet6_dev *>(ctl->extra1));
  }
  rtnl_unlock();
  // Reached for "all" and for a device, as "default" has returned above. It runs after RTNL is
  // released and for any nonzero value, even when the setting was already on.
  if (newf)
    rt6_purge_dflt_routers(n);
  return 0;
}

// ---- "disable_ipv6" ---------------------------------------------------------------------------

// Takes the device's IPv6 state down, or brings it up, as its events do.
void dev_disable_change(inet6_dev *idev) {
  if (!idev || !idev->dev)
    return;
  // The direction is read from the record, so callers must store the new disable_ipv6 before they
  // call: nonzero is played as the device going down, zero as it coming up.
  addrconf_notify_dev(idev->cnf.disable_ipv6 ? NETDEV_DOWN : NETDEV_UP, idev->dev, nullptr);
}

void addrconf_disable_change(net *n, int newf) {
  net_device *dev;
  for_each_netdev(n, dev) {
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
      continue;
    // Compared before the store and as a truth value, so replacing 1 by 2 does not take a device
    // down a second time. The store then has to come before dev_disable_change, which reads it.
    bool changed = (!idev->cnf.disable_ipv6) ^ (!newf);
    idev->cnf.disable_ipv6 = newf;
    if (changed)
      dev_disable_change(idev);
  }
}

int addrconf_sysctl_disable(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  loff_t pos = *ppos;
  int newf;
  int ret = parse_int(ctl, write, buffer, lenp, ppos, &newf);
  if (!write || ret)
    return ret;
  auto *n = static_cast<net *>(ctl->extra2);
  int *p = static_cast<int *>(ctl->data);
  if (!rtnl_trylock()) {
    *ppos = pos;
    return restart_syscall();
  }
  int old = *p;
  *p = newf;
  // "all" also sets "default" and then goes through the devices. A write to "default" is just
  // stored, and its entry must stay out of the last branch, since its extra1 is null. A device's
  // own key acts only when zero turns to nonzero or back.
  if (p == &n->ipv6.devconf_all->disable_ipv6) {
    n->ipv6.devconf_dflt->disable_ipv6 = newf;
    addrconf_disable_change(n, newf);
  } else if (p != &n->ipv6.devconf_dflt->disable_ipv6 && ((!newf) ^ (!old))) {
    dev_disable_change(static_cast<inet6_dev *>(ctl->extra1));
  }
  rtnl_unlock();
  return 0;
}

// ---- "proxy_ndp" and "disable_policy": store, and act on a change ------------------------------------

int addrconf_sysctl_proxy_ndp(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Unlike the handlers built on parse_int, this one lets proc_dointvec write straight into the
  // live record, so the old value is kept for the comparison and for undoing the store.
  int *valp = static_cast<int *>(ctl->data);
  int old = *valp;
  loff_t pos = *ppos;
  int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
  if (!write || ret || *valp == old)
    return ret;
  auto *n = static_cast<net *>(ctl->extra2);
  // The old value must go back before the restart. If 0 had become 1 and stayed so, the repeated
  // call would find 1 equal to 1, return early and never send the notification.
  if (!rtnl_trylock()) {
    *valp = old;
    *ppos = pos;
    return restart_syscall();
  }
  ipv6_devconf *cnf = devconf_of(ctl, offsetof(ipv6_devconf, proxy_ndp));
  // The comparison above is by number, so a step from 1 to 2 is announced here too, while
  // "forwarding" announces only a change between zero and nonzero.
  inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH,
                               devconf_ifindex(n, cnf, static_cast<inet6_dev *>(ctl->extra1)), cnf);
  rtnl_unlock();
  return 0;
}

int addrconf_sysctl_disable_policy(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos) {
  int *valp = static_cast<int *>(ctl->data);
  int old = *valp;
  loff_t pos = *ppos;
  int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
  if (!write || ret || *valp == old)
    return ret;
  auto *n = static_cast<net *>(ctl->extra2);
  // As with "proxy_ndp", the store has already happened, so it is undone; otherwise the repeated
  // call would see no change and leave the devices untouched.
  if (!rtnl_trylock()) {
    *valp = old;
    *ppos = pos;
    return restart_syscall();
  }
  // "all" passes its value to each device that has IPv6 state, without writing the devices' own
  // disable_policy fields. A device's key acts on that device. "default" has a null extra1, so its
  // new value is stored and nothing else happens.
  if (valp == &n->ipv6.devconf_all->disable_policy) {
    net_device *dev;
    for_each_netdev(n, dev) {
      inet6_dev *idev = __in6_dev_get(dev);
      if (idev)
        addrconf_disable_policy_idev(idev, *valp);
    }
  } else if (ctl->extra1) {
    addrconf_disable_policy_idev(static_cast<inet6_dev *>(ctl->extra1), *valp);
  }
  rtnl_unlock();
  return 0;
}

// ---- "ignore_routes_with_linkdown" ------------------------------------------------------------------

int addrconf_sysctl_ignore_routes_with_linkdown(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                                loff_t *ppos) {
  loff_t pos = *ppos;
  int newf;
  int ret = parse_int(ctl, write, buffer, lenp, ppos, &newf);
  if (!write || ret)
    return ret;
  auto *n = static_cast<net *>(ctl->extra2);
  int *p = static_cast<int *>(ctl->data);
  if (!rtnl_trylock()) {
    *ppos = pos;
    return restart_syscall();
  }
  int old = *p;
  *p = newf;
  ipv6_devconf *all = n->ipv6.devconf_all, *dflt = n->ipv6.devconf_dflt;
  constexpr int type = NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN;
  // "default" notifies for itself; "all" copies its value to "default" and the devices, with one
  // message for each device whose state flips and one for itself. A write to a device's own key
  // matches neither branch and is only stored.
  if (p == &dflt->ignore_routes_with_linkdown) {
    if ((!newf) ^ (!old))
      inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, type, NETCONFA_IFINDEX_DEFAULT, dflt);
  } else if (p == &all->ignore_routes_with_linkdown) {
    dflt->ignore_routes_with_linkdown = newf;
    net_device *dev;
    for_each_netdev(n, dev) {
      inet6_dev *idev = __in6_dev_get(dev);
      if (!idev)
        continue;
      // The old state has to be taken before the next line overwrites it; the message then carries
      // a record that already holds the new value.
      bool changed = (!idev->cnf.ignore_routes_with_linkdown) ^ (!newf);
      idev->cnf.ignore_routes_with_linkdown = newf;
      if (changed)
        inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, type, dev->ifindex, &idev->cnf);
    }
    if ((!newf) ^ (!old))
      inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, type, NETCONFA_IFINDEX_ALL, all);
  }
  rtnl_unlock();
  return 0;
}

// ---- "mtu", "stable_secret", "addr_gen_mode" ----------------------------------------------------------

int addrconf_sysctl_mtu(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // In the registered entry extra1 and extra2 carry the device and the namespace, but
  // proc_dointvec_minmax reads them as pointers to its bounds. The local copy swaps in the bounds
  // for this one call. The upper one is read from the device each time: with a device MTU of 1500,
  // 1280 to 1500 is accepted and 1501 is refused.
  auto *idev = static_cast<inet6_dev *>(ctl->extra1);
  int min_mtu = IPV6_MIN_MTU;
  int max_mtu = idev ? static_cast<int>(idev->dev->mtu) : 0x7fffffff;  // no upper bound for all and default
  sysctl_table lctl = *ctl;
  lctl.extra1 = &min_mtu;
  lctl.extra2 = &max_mtu;
  return proc_dointvec_minmax(&lctl, write, buffer, lenp, ppos);
}

// The secret as eight groups of four hexadecimal digits.
constexpr int SECRET_TEXT_MAX = 45;

int addrconf_sysctl_stable_secret(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos) {
  auto *n = static_cast<net *>(ctl->extra2);
  auto *secret = static_cast<decltype(ipv6_devconf::stable_secret) *>(ctl->data);
  // "all" holds no secret, so both reading and writing it fail. For the other records a read fails
  // until a secret has been written, rather than showing zeros as if they were one.
  if (secret == &n->ipv6.devconf_all->stable_secret)
    return -EIO;
  if (!write && !secret->initialized)
    return -EIO;
  // No text has been consumed yet, so the position needs no restoring here. Reads take the lock as
  // well, since the secret is copied out as a whole below.
  if (!rtnl_trylock())
    return restart_syscall();
  char str[SECRET_TEXT_MAX + 1];
  // The buffer is filled before proc_dostring so that a read has text to return; a write replaces
  // it. Eight groups of four digits and seven colons make 39 characters, which fit with the
  // terminator.
  snprintf(str, sizeof(str), "%pI6", &secret->secret);
  sysctl_table lctl = *ctl;
  lctl.data = str;
  lctl.maxlen = sizeof(str);
  int err = proc_dostring(&lctl, write, buffer, lenp, ppos);
  if (err >= 0 && write) {
    in6_addr addr;
    // The text is parsed into a local address, so a malformed write returns -EIO and leaves the
    // previous secret and its initialized flag as they were.
    if (in6_pton(str, -1, addr.in6_u.u6_addr8, -1, nullptr) != 1) {
      err = -EIO;
    } else {
      secret->secret = addr;
      secret->initialized = true;
      // Devices take stable privacy from now on; their link-local
      // addresses stay until they are configured again.
      if (secret == &n->ipv6.devconf_dflt->stable_secret) {
        net_device *dev;
        for_each_netdev(n, dev) {
          inet6_dev *idev = __in6_dev_get(dev);
          if (idev)
            idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
        }
      } else if (ctl->extra1) {
        static_cast<inet6_dev *>(ctl->extra1)->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
      }
    }
  }
  rtnl_unlock();
  return err;
}

int addrconf_sysctl_addr_gen_mode(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos) {
  loff_t pos = *ppos;
  int new_val;
  int ret = parse_int(ctl, write, buffer, lenp, ppos, &new_val);
  if (!write || ret)
    return ret;
  // The range is checked before anything is stored or locked, so a bad mode leaves the record
  // alone. The check relies on the modes being consecutive numbers from EUI64 to RANDOM.
  if (new_val < IN6_ADDR_GEN_MODE_EUI64 || new_val > IN6_ADDR_GEN_MODE_RANDOM)
    return -EINVAL;
  auto *n = static_cast<net *>(ctl->extra2);
  int *p = static_cast<int *>(ctl->data);
  if (!rtnl_trylock()) {
    *ppos = pos;
    return restart_syscall();
  }
  if (p == &n->ipv6.devconf_dflt->addr_gen_mode) {
    *p = new_val;
    ipv6_devconf_tmpl_dflt.addr_gen_mode = new_val;
  } else if (p == &n->ipv6.devconf_all->addr_gen_mode) {
    *p = new_val;
  } else {
    auto *idev = static_cast<inet6_dev *>(ctl->extra1);
    // Stable privacy needs a secret to derive addresses from, either the device's own or that of
    // "default". With neither set the write fails and the mode stays.
    if (new_val == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && !idev->cnf.stable_secret.initialized &&
        !n->ipv6.devconf_dflt->stable_secret.initialized) {
      ret = -EINVAL;
    } else if (idev->cnf.addr_gen_mode != new_val) {
      // The mode is stored first because addrconf_dev_config is given just the device. Writing the
      // mode already in force does nothing, so it does not configure the addresses again.
      idev->cnf.addr_gen_mode = new_val;
      addrconf_dev_config(idev->dev);
    }
  }
  rtnl_unlock();
  return ret;
}

// ---- The directory --------------------------------------------------------------------------------

const int minus_one = -1, one = 1, two_five_five = 255;

// One row describes a key for any record: the offset is added to the base of "all", "default" or a
// device's configuration when the directory is registered.
struct devconf_key {
  const char *name;
  size_t offset;
  u16 mode;
  proc_handler *handler;
  const int *min, *max;  // bounds of the range handlers
};

// A KEY row has no bounds, so registration fills its extra pointers with the device and namespace
// that the handlers above expect. A RANGE row uses the same two pointers for its bounds, so a
// handler that needs the device or the namespace cannot be given a RANGE row.
#define KEY(name, field, mode, handler) {name, offsetof(ipv6_devconf, field), mode, handler, nullptr, nullptr}
#define RANGE(name, field, lo, hi) \
  {name, offsetof(ipv6_devconf, field), 0644, proc_dointvec_minmax, lo, hi}

// The keys in directory order.
const devconf_key devconf_keys[] = {
    KEY("forwarding", forwarding, 0644, addrconf_sysctl_forward),
    RANGE("hop_limit", hop_limit, &one, &two_five_five),
    KEY("mtu", mtu6, 0644, addrconf_sysctl_mtu),
    KEY("accept_ra", accept_ra, 0644, proc_dointvec),
    KEY("accept_redirects", accept_redirects, 0644, proc_dointvec),
    KEY("autoconf", autoconf, 0644, proc_dointvec),
    KEY("dad_transmits", dad_transmits, 0644, proc_dointvec),
    RANGE("router_solicitations", rtr_solicits, &minus_one, nullptr),
    KEY("router_solicitation_interval", rtr_solicit_interval, 0644, proc_dointvec_jiffies),
    KEY("router_solicitation_max_interval", rtr_solicit_max_interval, 0644, proc_dointvec_jiffies),
    KEY("router_solicitation_delay", rtr_solicit_delay, 0644, proc_dointvec_jiffies),
    KEY("force_mld_version", force_mld_version, 0644, proc_dointvec),
    KEY("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval, 0644, proc_dointvec_ms_jiffies),
    KEY("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval, 0644, proc_dointvec_ms_jiffies),
    KEY("use_tempaddr", use_tempaddr, 0644, proc_dointvec),
    KEY("temp_valid_lft", temp_valid_lft, 0644, proc_dointvec),
    KEY("temp_prefered_lft", temp_prefered_lft, 0644, proc_dointvec),
    KEY("regen_max_retry", regen_max_retry, 0644, proc_dointvec),
    KEY("max_desync_factor", max_desync_factor, 0644, proc_dointvec),
    KEY("max_addresses", max_addresses, 0644, proc_dointvec),
    KEY("accept_ra_defrtr", accept_ra_defrtr, 0644, proc_dointvec),
    KEY("accept_ra_min_hop_limit", accept_ra_min_hop_limit, 0644, proc_dointvec),
    KEY("accept_ra_pinfo", accept_ra_pinfo, 0644, proc_dointvec),
    KEY("proxy_ndp", proxy_ndp, 0644, addrconf_sysctl_proxy_ndp),
    KEY("accept_source_route", accept_source_route, 0644, proc_dointvec),
    KEY("mc_forwarding", mc_forwarding, 0444, proc_dointvec),
    KEY("disable_ipv6", disable_ipv6, 0644, addrconf_sysctl_disable),
    KEY("accept_dad", accept_dad, 0644, proc_dointvec),
    KEY("force_tllao", force_tllao, 0644, proc_dointvec),
    KEY("ndisc_notify", ndisc_notify, 0644, proc_dointvec),
    KEY("suppress_frag_ndisc", suppress_frag_ndisc, 0644, proc_dointvec),
    KEY("accept_ra_from_local", accept_ra_from_local, 0644, proc_dointvec),
    KEY("accept_ra_mtu", accept_ra_mtu, 0644, proc_dointvec),
    KEY("stable_secret", stable_secret, 0600, addrconf_sysctl_stable_secret),
    KEY("use_oif_addrs_only", use_oif_addrs_only, 0644, proc_dointvec),
    KEY("ignore_routes_with_linkdown", ignore_routes_with_linkdown, 0644,
        addrconf_sysctl_ignore_routes_with_linkdown),
    KEY("drop_unicast_in_l2_multicast", drop_unicast_in_l2_multicast, 0644, proc_dointvec),
    KEY("drop_unsolicited_na", drop_unsolicited_na, 0644, proc_dointvec),
    KEY("keep_addr_on_down", keep_addr_on_down, 0644, proc_dointvec),
    KEY("seg6_enabled", seg6_enabled, 0644, proc_dointvec),
    KEY("enhanced_dad", enhanced_dad, 0644, proc_dointvec),
    KEY("addr_gen_mode", addr_gen_mode, 0644, addrconf_sysctl_addr_gen_mode),
    KEY("disable_policy", disable_policy, 0644, addrconf_sysctl_disable_policy),
};
#undef KEY
#undef RANGE
constexpr size_t DEVCONF_KEYS = ARRAY_SIZE(devconf_keys);
static_assert(DEVCONF_KEYS == 43, "the 43 keys of a device's directory");

// The table and its header live in one allocation, reached through the record's sysctl_header. The
// additional entry in vars stays zeroed and ends the table.
struct devconf_sysctl_table {
  ctl_table_header *header;
  sysctl_table vars[DEVCONF_KEYS + 1];
};

// Builds a private table for record p and registers it under dev_name. idev is null for "all" and
// "default". On failure the table is freed and sysctl_header is left untouched, so there is
// nothing to unregister.
int __addrconf_sysctl_register(net *n, const char *dev_name, inet6_dev *idev, ipv6_devconf *p) {
  auto *t = static_cast<devconf_sysctl_table *>(kzalloc(sizeof(devconf_sysctl_table), GFP_KERNEL));
  if (!t)
    return -ENOMEM;
  for (size_t i = 0; i < DEVCONF_KEYS; i++) {
    const devconf_key &k = devconf_keys[i];
    sysctl_table &e = t->vars[i];
    e.procname = k.name;
    e.data = reinterpret_cast<u8 *>(p) + k.offset;
    // The secret is exchanged as text, so its limit is the text size, 46 bytes, not the size of
    // the field. The other keys are single ints.
    e.maxlen = k.offset == offsetof(ipv6_devconf, stable_secret) ? SECRET_TEXT_MAX + 1 : sizeof(int);
    e.mode = k.mode;
    e.proc_handler = k.handler;
    // One bound is enough to take this branch: "router_solicitations" has a minimum of -1 and a
    // null maximum, which proc_dointvec_minmax takes as no upper limit.
    if (k.min || k.max) {
      e.extra1 = const_cast<int *>(k.min);
      e.extra2 = const_cast<int *>(k.max);
    } else {
      e.extra1 = idev;
      e.extra2 = n;
    }
  }
  // The prefix takes 14 characters, which leaves 16 for the name and one for the terminator.
  char path[31];
  snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name);
  t->header = register_net_sysctl(n, path, t->vars);
  if (!t->header) {
    kfree(t);
    return -ENOMEM;
  }
  // Set only once registration has succeeded, so a null here tells __addrconf_sysctl_unregister
  // that there is no table to remove.
  p->sysctl_header = t;
  inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_ALL, devconf_ifindex(n, p, idev), p);
  return 0;
}

void __addrconf_sysctl_unregister(net *n, ipv6_devconf *p, int ifindex) {
  auto *t = static_cast<devconf_sysctl_table *>(p->sysctl_header);
  // The entries must stay in memory until they are unregistered, so the table is freed last. A
  // record without a table is skipped, yet the deletion message is still sent; the index is passed
  // in because that message carries no record.
  if (t) {
    p->sysctl_header = nullptr;
    unregister_net_sysctl_table(t->header);
    kfree(t);
  }
  inet6_netconf_notify_devconf(n, RTM_DELNETCONF, 0, ifindex, nullptr);
}

}  // namespace

int addrconf_sysctl_register(inet6_dev *idev) {
  net_device *dev = idev->dev;
  // A device with one of these names would share its directory path with the namespace's own
  // records.
  if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default"))
    return -EINVAL;
  // The device's neighbour-discovery directory goes first.
  if (idev->nd_parms) {
    int err = neigh_sysctl_register(dev, idev->nd_parms, ndisc_ifinfo_sysctl_change);
    if (err)
      return err;
  }
  int err = __addrconf_sysctl_register(dev_net(dev), dev->name, idev, &idev->cnf);
  // Undoes the neighbour directory, so a failed call leaves neither directory behind. Both steps
  // test nd_parms, as a device without it never had that directory.
  if (err && idev->nd_parms)
    neigh_sysctl_unregister(idev->nd_parms);
  return err;
}

void addrconf_sysctl_unregister(inet6_dev *idev) {
  __addrconf_sysctl_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
  if (idev->nd_parms)
    neigh_sysctl_unregister(idev->nd_parms);
}

int addrconf_init_net(net *n) {
  auto *all = static_cast<ipv6_devconf *>(kmemdup(&ipv6_devconf_tmpl_all, sizeof(ipv6_devconf), GFP_KERNEL));
  auto *dflt = static_cast<ipv6_devconf *>(kmemdup(&ipv6_devconf_tmpl_dflt, sizeof(ipv6_devconf), GFP_KERNEL));
  int err = -ENOMEM;
  // Both copies are attempted before the check, so either may be null at err_alloc; kfree accepts
  // null.
  if (!all || !dflt)
    goto err_alloc;
  all->stable_secret.initialized = false;
  dflt->stable_secret.initialized = false;
  // These two start from the ipv6_autoconf and ipv6_disable_ipv6 variables instead of the
  // template, and only in "default"; "all" keeps the template's 1 and 0.
  dflt->autoconf = ipv6_autoconf;
  dflt->disable_ipv6 = ipv6_disable_ipv6;
  // The pointers must be in place before registration: it calls devconf_ifindex, which recognises
  // the records by these addresses and would otherwise go on to dereference the null idev.
  n->ipv6.devconf_all = all;
  n->ipv6.devconf_dflt = dflt;
  err = __addrconf_sysctl_register(n, "all", nullptr, all);
  if (err < 0)
    goto err_reg_all;
  err = __addrconf_sysctl_register(n, "default", nullptr, dflt);
  if (err < 0)
    goto err_reg_dflt;
  return 0;

err_reg_dflt:
  // The labels fall through in reverse order of setup. If "default" fails to register, the "all"
  // directory is removed, the namespace pointers are cleared, and then both records are freed.
  __addrconf_sysctl_unregister(n, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
  n->ipv6.devconf_all = n->ipv6.devconf_dflt = nullptr;
err_alloc:
  kfree(dflt);
  kfree(all);
  return err;
}

void addrconf_exit_net(net *n) {
  // The directories go before the records, because the data pointers of their entries lie inside
  // the memory freed below.
  __addrconf_sysctl_unregister(n, n->ipv6.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
  __addrconf_sysctl_unregister(n, n->ipv6.devconf_all, NETCONFA_IFINDEX_ALL);
  kfree(n->ipv6.devconf_dflt);
  kfree(n->ipv6.devconf_all);
  n->ipv6.devconf_all = n->ipv6.devconf_dflt = nullptr;
}

// ---- net.ipv6 -------------------------------------------------------------------------------------

// Read by MLD: the sources a socket may filter per group, and the
// robustness of its reports.
int sysctl_mld_max_msf = 64;
// Its entry below has a minimum of 1 and no maximum, so zero and negative values are refused.
int sysctl_mld_qrv = 2;

namespace {

const int zero = 0, three = 3;

// Once for the system.
sysctl_table ipv6_rotable[] = {
    {"mld_max_msf", &sysctl_mld_max_msf, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mld_qrv", &sysctl_mld_qrv, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     const_cast<int *>(&one), nullptr},
    {},
};
ctl_table_header *ip6_header;

// The family-wide keys; the copy of a namespace points at its fields.
struct family_key {
  // The offset counts from the start of netns_ipv6, not from its sysctl member, so it has to be
  // added to the address of n->ipv6.
  const char *name;
  size_t offset;
  proc_handler *handler;
  const int *min, *max;
};
#define FKEY(name, field, handler, lo, hi) {name, offsetof(netns_ipv6, sysctl.field), handler, lo, hi}
const family_key family_keys[] = {
    FKEY("bindv6only", bindv6only, proc_dointvec, nullptr, nullptr),
    FKEY("anycast_src_echo_reply", anycast_src_echo_reply, proc_dointvec, nullptr, nullptr),
    FKEY("flowlabel_consistency", flowlabel_consistency, proc_dointvec, nullptr, nullptr),
    FKEY("auto_flowlabels", auto_flowlabels, proc_dointvec_minmax, &zero, &three),
    FKEY("fwmark_reflect", fwmark_reflect, proc_dointvec, nullptr, nullptr),
    FKEY("idgen_retries", idgen_retries, proc_dointvec, nullptr, nullptr),
    FKEY("idgen_delay", idgen_delay, proc_dointvec_jiffies, nullptr, nullptr),
    FKEY("flowlabel_state_ranges", flowlabel_state_ranges, proc_dointvec, nullptr, nullptr),
    FKEY("ip_nonlocal_bind", ip_nonlocal_bind, proc_dointvec, nullptr, nullptr),
    FKEY("flowlabel_reflect", flowlabel_reflect, proc_dointvec, nullptr, nullptr),
};
#undef FKEY
static_assert(ARRAY_SIZE(family_keys) == 10, "the ten family-wide keys");

int ipv6_sysctl_net_init(net *n) {
  auto &s = n->ipv6.sysctl;
  // The zeroed entry past the last key ends the table. Each namespace needs its own table because
  // the data pointers lead into that namespace.
  s.hdr_table = static_cast<sysctl_table *>(kcalloc(ARRAY_SIZE(family_keys) + 1, sizeof(sysctl_table), GFP_KERNEL));
  if (!s.hdr_table)
    return -ENOMEM;
  for (size_t i = 0; i < ARRAY_SIZE(family_keys); i++) {
    const family_key &k = family_keys[i];
    sysctl_table &e = s.hdr_table[i];
    e.procname = k.name;
    e.data = reinterpret_cast<u8 *>(&n->ipv6) + k.offset;
    e.maxlen = sizeof(int);
    e.mode = 0644;
    e.proc_handler = k.handler;
    e.extra1 = const_cast<int *>(k.min);
    e.extra2 = const_cast<int *>(k.max);
  }
  // The route and ICMP tables are built elsewhere but belong to this namespace once returned: the
  // error path below and ipv6_sysctl_net_exit free them.
  s.route_table = ipv6_route_sysctl_init(n);
  if (!s.route_table)
    goto out_hdr_table;
  s.icmp_table = ipv6_icmp_sysctl_init(n);
  if (!s.icmp_table)
    goto out_route_table;
  s.hdr = register_net_sysctl(n, "net/ipv6", s.hdr_table);
  if (!s.hdr)
    goto out_icmp_table;
  s.route_hdr = register_net_sysctl(n, "net/ipv6/route", s.route_table);
  if (!s.route_hdr)
    goto out_unregister_ipv6;
  s.icmp_hdr = register_net_sysctl(n, "net/ipv6/icmp", s.icmp_table);
  if (!s.icmp_hdr)
    goto out_unregister_route;
  return 0;

// Each label undoes one step and falls into the next. If the ICMP directory fails, the route and
// net/ipv6 directories are unregistered before the three tables are freed; if the route table
// cannot be built, only hdr_table is freed. The order keeps a registered directory from pointing
// at freed entries.
out_unregister_route:
  unregister_net_sysctl_table(s.route_hdr);
out_unregister_ipv6:
  unregister_net_sysctl_table(s.hdr);
out_icmp_table:
  kfree(s.icmp_table);
out_route_table:
  kfree(s.route_table);
out_hdr_table:
  kfree(s.hdr_table);
  s.hdr = s.route_hdr = s.icmp_hdr = nullptr;
  s.hdr_table = s.route_table = s.icmp_table = nullptr;
  return -ENOMEM;
}

void ipv6_sysctl_net_exit(net *n) {
  auto &s = n->ipv6.sysctl;
  // Same rule as in the error path: the three directories are unregistered first, then their
  // tables are freed.
  unregister_net_sysctl_table(s.icmp_hdr);
  unregister_net_sysctl_table(s.route_hdr);
  unregister_net_sysctl_table(s.hdr);
  kfree(s.icmp_table);
  kfree(s.route_table);
  kfree(s.hdr_table);
  s.hdr = s.route_hdr = s.icmp_hdr = nullptr;
  s.hdr_table = s.route_table = s.icmp_table = nullptr;
}

// Registering these operations runs init for the namespaces that exist already and for later ones
// as they are created; exit runs when a namespace goes away.
pernet_operations ipv6_sysctl_net_ops = {
    .list = {}, .init = ipv6_sysctl_net_init, .exit = ipv6_sysctl_net_exit, .exit_batch = nullptr, .id = nullptr,
    .size = 0};

}  // namespace

// The system-wide keys are registered once, in the initial namespace, and share the net/ipv6 path
// with that namespace's own table. If the per-namespace part fails they are withdrawn again, and
// the caller gets -ENOMEM whatever the error was.
int ipv6_sysctl_register() {
  ip6_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_rotable);
  if (!ip6_header)
    return -ENOMEM;
  int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
  if (err) {
    unregister_net_sysctl_table(ip6_header);
    ip6_header = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void ipv6_sysctl_unregister() {
  unregister_net_sysctl_table(ip6_header);
  ip6_header = nullptr;
  unregister_pernet_subsys(&ipv6_sysctl_net_ops);
}

}  // namespace zavik
