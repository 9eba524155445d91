// Wireless ioctls: every command is validated and copied between user
// memory and a kernel buffer by the description table before the device's
// handler runs; successful sets send change events as route netlink link
// messages.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/wext.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/if.h>
#include <zavik/init.h>
#include <zavik/netlink.h>
#include <zavik/notifier.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/workqueue.h>
#include "wext_internal.h"

namespace zavik {

namespace {

// Two paths run through this code. A request enters at wext_handle_ioctl, which checks permission,
// takes RTNL and picks a handler, then runs it through the standard or the private call path
// depending on the command number. The description tables drive both the copying of standard
// requests and the layout of events. Events are built by wireless_send_event, queued on the
// namespace of the device, and delivered by wireless_nlevent_flush from a work item or ahead of a
// device notification. Queues are drained and the namespace list is changed under RTNL, while
// queueing an event does not need it.
constexpr u32 DESCR_EVENT = 0x2, DESCR_RESTRICT = 0x4, DESCR_NOMAX = 0x8;

struct ioctl_desc {
  u8 header_type;
  // Left at zero by both builders below; sizes come from token_size alone.
  u8 token_type;
  u16 token_size;
  // Limits count tokens, not bytes. The minimum is enforced on sets and on events, but not on
  // gets.
  u16 min_tokens;
  u16 max_tokens;
  // DESCR_EVENT announces a successful command, DESCR_RESTRICT keeps the payload out of that
  // event, and DESCR_NOMAX lets a get ask for more than max_tokens.
  u32 flags;
};
static_assert(sizeof(ioctl_desc) == 12);

// Header types, and the event header length of each.
constexpr u8 H_NULL = 0, H_CHAR = 2, H_UINT = 4, H_FREQ = 5, H_ADDR = 6, H_POINT = 8, H_PARAM = 9, H_QUAL = 10;
// Indexed by header type and counted in bytes, including the length and command fields that start
// each event. Types that are not defined above hold 0.
constexpr u8 event_type_size[] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};

constexpr ioctl_desc P(u16 token, u16 min, u16 max, u32 flags = 0) { return {H_POINT, 0, token, min, max, flags}; }
// For commands whose whole argument sits inside the request union, so token size and limits stay
// zero and no extra buffer is used.
constexpr ioctl_desc T(u8 type, u32 flags = 0) { return {type, 0, 0, 0, 0, flags}; }

// Indexed by command number minus WE_FIRST, so position is the key: 0x8B1A lands on entry 26, at
// most 32 one-byte tokens with an event. A dropped or swapped entry would apply the wrong limits
// to every command after it.
const ioctl_desc standard_ioctl[] = {
    T(H_NULL),                  // 0x8B00 commit
    T(H_CHAR, 0x1),             // 0x8B01 name
    T(H_PARAM, DESCR_EVENT),    // 0x8B02
    T(H_PARAM, 0x1),            // 0x8B03
    T(H_FREQ, DESCR_EVENT),     // 0x8B04
    T(H_FREQ, 0x1),             // 0x8B05
    T(H_UINT, DESCR_EVENT),     // 0x8B06
    T(H_UINT, 0x1),             // 0x8B07
    T(H_PARAM), T(H_PARAM),     // 0x8B08, 0x8B09
    T(H_NULL),                  // 0x8B0A
    P(1, 0, 568, 0x1),          // 0x8B0B
    T(H_NULL),                  // 0x8B0C
    P(24, 0, 16, DESCR_NOMAX),  // 0x8B0D private descriptions
    T(H_NULL),                  // 0x8B0E
    P(1, 0, 32, 0x1),           // 0x8B0F statistics
    P(16, 0, WE_MAX_SPY),       // 0x8B10 spy addresses
    P(20, 0, WE_MAX_SPY),       // 0x8B11
    P(28, 1, 1),                // 0x8B12 spy thresholds
    P(28, 1, 1),                // 0x8B13
    T(H_ADDR), T(H_ADDR, 0x1),  // 0x8B14, 0x8B15
    P(1, 20, 20),               // 0x8B16
    P(20, 0, 64, DESCR_NOMAX),  // 0x8B17
    P(1, 0, 316),               // 0x8B18
    P(1, 0, 4096, DESCR_NOMAX), // 0x8B19 scan results
    P(1, 0, 32, DESCR_EVENT),   // 0x8B1A network name
    P(1, 0, 32, 0x1),           // 0x8B1B
    P(1, 0, 32), P(1, 0, 32),   // 0x8B1C, 0x8B1D nickname
    T(H_NULL), T(H_NULL),       // 0x8B1E, 0x8B1F
    T(H_PARAM), T(H_PARAM), T(H_PARAM), T(H_PARAM), T(H_PARAM),  // 0x8B20 - 0x8B24
    T(H_PARAM), T(H_PARAM), T(H_PARAM), T(H_PARAM), T(H_PARAM),  // 0x8B25 - 0x8B29
    P(1, 0, 64, DESCR_EVENT | DESCR_RESTRICT),                   // 0x8B2A
    P(1, 0, 64, 0x1 | DESCR_RESTRICT),                           // 0x8B2B
    T(H_PARAM), T(H_PARAM),     // 0x8B2C, 0x8B2D
    T(H_NULL), T(H_NULL),       // 0x8B2E, 0x8B2F
    P(1, 0, 1024), P(1, 0, 1024),  // 0x8B30, 0x8B31
    T(H_PARAM), T(H_PARAM),     // 0x8B32, 0x8B33
    P(1, 40, 104), P(1, 40, 104),  // 0x8B34, 0x8B35 extended encoding
    P(1, 36, 36),               // 0x8B36
};
// Catches a missing or surplus entry, but not two entries in the wrong order.
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == WE_LAST - WE_FIRST + 1);

const ioctl_desc standard_event[] = {
    T(H_ADDR), T(H_QUAL), P(1, 0, 256), T(H_ADDR), T(H_ADDR),
    P(1, 0, 1024), P(1, 0, 28), P(1, 0, 1024), P(1, 0, 1024), P(1, 0, 24),
};
static_assert(sizeof(standard_event) / sizeof(standard_event[0]) == WE_EV_LAST - WE_EV_FIRST + 1);

// Bytes per element, indexed by the type bits of a private argument word after they are shifted
// down by 12.
constexpr u8 priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

// Even numbers set and odd numbers get: 0x8B1A sets the network name, 0x8B1B reads it.
bool is_set(unsigned int cmd) { return !(cmd & 1); }
bool is_name_cmd(unsigned int cmd) { return cmd >= WE_SET_ESSID && cmd <= 0x8B1D; }

// The address travels as an integer and is only converted here; the data behind it must still go
// through copy_from_user or copy_to_user.
void __user *user_ptr(const wext_point *p) {
  return reinterpret_cast<void __user *>(static_cast<uintptr_t>(p->pointer));
}

const wext_handler_table *handlers_of(const net_device *dev) {
  return static_cast<const wext_handler_table *>(dev->wireless_handlers);
}

// Returns null when the device has no table, the number is outside both ranges, or the slot itself
// is empty.
wext_handler get_handler(net_device *dev, unsigned int cmd) {
  const wext_handler_table *t = handlers_of(dev);
  if (!t)
    return nullptr;
  // Unsigned arithmetic makes one comparison enough: a command below WE_FIRST wraps to a huge
  // index and fails the bound.
  unsigned int index = cmd - WE_FIRST;
  if (index < t->num_standard)
    return t->standard[index];
  index = cmd - WE_PRIV_FIRST;
  if (index < t->num_private)
    return t->private_[index];
  return nullptr;
}

// Runs standard slot 0 to apply changes that a handler has only staged. A device that is down or
// has no commit handler counts as success.
int call_commit_handler(net_device *dev) {
  const wext_handler_table *t = handlers_of(dev);
  if (netif_running(dev) && t && t->num_standard > 0 && t->standard[0])
    return t->standard[0](dev, nullptr, nullptr, nullptr);
  return 0;
}

// Carries a request whose data lies behind a user pointer: normalise the length, check it, copy
// in, call the handler, copy out, then announce. iwp is edited in place, so the caller sees the
// final length.
int ioctl_standard_iw_point(wext_point *iwp, unsigned int cmd, const ioctl_desc *descr, wext_handler handler,
                            net_device *dev, wext_request_info *info) {
  unsigned int extra_size = descr->max_tokens * descr->token_size;
  int essid_compat = 0;
  // The name commands take a length counting the terminating zero: one
  // token past the maximum, or a set whose last character is zero.
  if (is_name_cmd(cmd)) {
    // With a maximum of 32, a length of 33 is taken as 32 characters plus the terminator, without
    // looking at the data.
    if (iwp->length == descr->max_tokens + 1) {
      essid_compat = 1;
    } else if (is_set(cmd) && iwp->length != 0) {
      char essid[32];
      unsigned int len = iwp->length * descr->token_size;
      // This bound protects the stack buffer, because the general length check only comes later.
      if (len > sizeof(essid))
        return -EFAULT;
      if (copy_from_user(essid, user_ptr(iwp), len))
        return -EFAULT;
      if (essid[iwp->length - 1] == '\0')
        essid_compat = 1;
    }
  }
  // From here on the length excludes the terminator, so "home" sent as 5 bytes reaches the driver
  // as 4.
  iwp->length = static_cast<u16>(iwp->length - essid_compat);

  unsigned int user_length = 0;
  if (is_set(cmd)) {
    if (!iwp->pointer && iwp->length != 0)
      return -EFAULT;
    if (iwp->length > descr->max_tokens)
      return -E2BIG;
    if (iwp->length < descr->min_tokens)
      return -EINVAL;
  } else {
    if (!iwp->pointer)
      return -EFAULT;
    // Saved now because the length field is about to be overwritten by the limit and then by the
    // driver's result.
    user_length = iwp->length;
    // A large scan get may raise the buffer above the table size. A 16-bit length times the small
    // token size cannot overflow.
    if ((descr->flags & DESCR_NOMAX) && user_length > descr->max_tokens)
      extra_size = user_length * descr->token_size;
  }

  // Zeroed so that a name has a terminator after it and bytes the driver leaves unwritten do not
  // expose old kernel memory.
  char *extra = static_cast<char *>(kzalloc(extra_size, GFP_KERNEL));
  if (!extra)
    return -ENOMEM;
  int err = 0;
  // The length was already held to max_tokens, so this copy fits the buffer.
  if (is_set(cmd) && iwp->length != 0) {
    if (copy_from_user(extra, user_ptr(iwp), iwp->length * descr->token_size)) {
      err = -EFAULT;
      goto out;
    }
    // The key length is the last field of the 40-byte fixed part, at offset 38. The table minimum
    // of 40 ensures it was copied in. A 13-byte key therefore needs a length of at least 53.
    if (cmd == WE_SET_ENCODEEXT) {
      u16 key_len;
      memcpy(&key_len, extra + 38, sizeof(key_len));
      if (iwp->length < 40u + key_len) {
        err = -EFAULT;
        goto out;
      }
    }
  }
  // The driver is told the size of the kernel buffer, not of the caller's. Commands with
  // DESCR_NOMAX keep the caller's length, so the driver can see how much room was asked for.
  if (!is_set(cmd) && !(descr->flags & DESCR_NOMAX))
    iwp->length = descr->max_tokens;

  err = handler(dev, info, reinterpret_cast<wext_data *>(iwp), extra);
  iwp->length = static_cast<u16>(iwp->length + essid_compat);
  // Two limits apply. If the caller offers 500 tokens for a 32-token command, the first test would
  // pass a reported length of 100, and only the second one stops it reading past the buffer.
  if (!err && !is_set(cmd)) {
    // Never more than the buffer holds, whatever the driver reported.
    if (user_length < iwp->length || static_cast<unsigned int>(iwp->length - essid_compat) > extra_size / descr->token_size) {
      err = -E2BIG;
      goto out;
    }
    if (copy_to_user(user_ptr(iwp), extra, iwp->length * descr->token_size)) {
      err = -EFAULT;
      goto out;
    }
  }
  // A pending commit also counts as success here. For a restricted command the event still carries
  // the token count, but not the bytes.
  if ((descr->flags & DESCR_EVENT) && (err == 0 || err == -WE_EINPROGRESS))
    wireless_send_event(dev, cmd, reinterpret_cast<wext_data *>(iwp),
                        (descr->flags & DESCR_RESTRICT) ? nullptr : extra);
out:
  kfree(extra);
  return err;
}

// Element count times element size: a count of 5 with type index 4 gives 5 * 4 = 20 bytes.
int get_priv_size(u16 args) {
  return (args & WE_PRIV_SIZE_MASK) * priv_type_size[(args & WE_PRIV_TYPE_MASK) >> 12];
}

// Tells the caller how to pass the arguments: 0 means they fit in the request itself, anything
// else is the size of the buffer to allocate. A command without a description also gives 0. The
// handler table must exist, which a successful get_handler guarantees.
int get_priv_descr_and_size(net_device *dev, unsigned int cmd, const wext_priv_arg **descrp) {
  const wext_handler_table *t = handlers_of(dev);
  const wext_priv_arg *descr = nullptr;
  for (unsigned int i = 0; i < t->num_private_args; i++)
    if (t->private_args[i].cmd == cmd) {
      descr = &t->private_args[i];
      break;
    }
  *descrp = descr;
  if (!descr)
    return 0;
  int extra_size;
  if (is_set(cmd)) {
    int offset = descr->name[0] == '\0' ? 4 : 0;  // a sub-command index travels first
    extra_size = get_priv_size(descr->set_args);
    // Twelve fixed bytes plus a 4-byte sub-command fill the 16 inline bytes exactly, while sixteen
    // plus 4 do not and go through a pointer. Variable-sized arguments do not qualify, however
    // small.
    if ((descr->set_args & WE_PRIV_SIZE_FIXED) && extra_size + offset <= 16)
      extra_size = 0;
  } else {
    extra_size = get_priv_size(descr->get_args);
    if ((descr->get_args & WE_PRIV_SIZE_FIXED) && extra_size <= 16)
      extra_size = 0;
  }
  return extra_size;
}

int ioctl_private_iw_point(wext_point *iwp, unsigned int cmd, const wext_priv_arg *descr, wext_handler handler,
                           net_device *dev, wext_request_info *info, int extra_size) {
  if (is_set(cmd)) {
    if (!iwp->pointer && iwp->length != 0)
      return -EFAULT;
    // The length counts elements, so it is compared with the declared count and not with
    // extra_size.
    if (iwp->length > (descr->set_args & WE_PRIV_SIZE_MASK))
      return -E2BIG;
  } else if (!iwp->pointer) {
    return -EFAULT;
  }
  char *extra = static_cast<char *>(kzalloc(static_cast<size_t>(extra_size), GFP_KERNEL));
  if (!extra)
    return -ENOMEM;
  int err = 0;
  // The whole declared size is read, not just iwp->length elements, so that much user memory has
  // to be readable.
  if (is_set(cmd) && iwp->length != 0 && copy_from_user(extra, user_ptr(iwp), static_cast<unsigned>(extra_size))) {
    err = -EFAULT;
    goto out;
  }
  err = handler(dev, info, reinterpret_cast<wext_data *>(iwp), extra);
  if (!err && !is_set(cmd)) {
    // A variable result is cut to what the driver reported: 100 declared and 10 returned copies 10
    // elements. A larger report is held to the declared count, which is what the buffer was sized
    // for.
    if (!(descr->get_args & WE_PRIV_SIZE_FIXED)) {
      int num = descr->get_args & WE_PRIV_SIZE_MASK;
      if (iwp->length < num)
        num = iwp->length;
      extra_size = num * priv_type_size[(descr->get_args & WE_PRIV_TYPE_MASK) >> 12];
    }
    if (copy_to_user(user_ptr(iwp), extra, static_cast<unsigned>(extra_size)))
      err = -EFAULT;
  }
out:
  kfree(extra);
  return err;
}

}  // namespace

// Runs a standard command and turns a pending-commit result into the result of the commit handler.
// Any event has been queued before that commit runs.
int ioctl_standard_call(net_device *dev, wext_request *iwr, unsigned int cmd, wext_request_info *info,
                        wext_handler handler) {
  // Keeps the table lookup in range even if a driver registers more standard handlers than there
  // are descriptions.
  if (cmd - WE_FIRST > WE_LAST - WE_FIRST)
    return -EOPNOTSUPP;
  const ioctl_desc *descr = &standard_ioctl[cmd - WE_FIRST];
  info->cmd = static_cast<u16>(cmd);
  info->flags = 0;
  int ret;
  if (descr->header_type != H_POINT) {
    ret = handler(dev, info, &iwr->u, nullptr);
    if ((descr->flags & DESCR_EVENT) && (ret == 0 || ret == -WE_EINPROGRESS))
      wireless_send_event(dev, cmd, &iwr->u, nullptr);
  } else {
    ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
  }
  if (ret == -WE_EINPROGRESS)
    ret = call_commit_handler(dev);
  return ret;
}

int ioctl_private_call(net_device *dev, wext_request *iwr, unsigned int cmd, wext_request_info *info,
                       wext_handler handler) {
  const wext_priv_arg *descr;
  int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
  info->cmd = static_cast<u16>(cmd);
  info->flags = 0;
  int ret;
  // Inline arguments: the handler gets the request union both as data and as extra, so results are
  // written straight into it.
  if (extra_size == 0)
    ret = handler(dev, info, &iwr->u, reinterpret_cast<char *>(&iwr->u));
  else
    ret = ioctl_private_iw_point(&iwr->u.data, cmd, descr, handler, dev, info, extra_size);
  if (ret == -WE_EINPROGRESS)
    ret = call_commit_handler(dev);
  return ret;
}

namespace {

int wireless_process_ioctl(net *n, wext_request *iwr, unsigned int cmd, wext_request_info *info) {
  // This lookup takes no reference; RTNL, held by the caller, keeps the device alive until the
  // handler returns.
  net_device *dev = __dev_get_by_name(n, iwr->ifr_name);
  if (!dev)
    return -ENODEV;
  // Statistics are answered before the presence and handler checks, so they need neither a present
  // device nor a handler table.
  if (cmd == WE_GET_STATS)
    return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_iwstats);
  if (cmd == WE_GET_PRIV && dev->wireless_handlers)
    return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_private);
  if (!netif_device_present(dev))
    return -ENODEV;
  wext_handler handler = get_handler(dev, cmd);
  if (!handler)
    return -EOPNOTSUPP;
  if (cmd < WE_PRIV_FIRST)
    return ioctl_standard_call(dev, iwr, cmd, info, handler);
  return ioctl_private_call(dev, iwr, cmd, info, handler);
}

}  // namespace

// Works directly on the caller's kernel copy of the request, which the assertion below allows by
// requiring equal sizes. Handlers write their results into that copy.
int wext_handle_ioctl(net *n, ifreq *ifr, unsigned int cmd, void __user *arg) {
  static_assert(sizeof(ifreq) == sizeof(wext_request));
  auto *iwr = reinterpret_cast<wext_request *>(ifr);
  // Reading encryption settings needs the same privilege as changing them, since the answer can
  // contain keys.
  if ((is_set(cmd) || cmd == WE_GET_ENCODE || cmd == WE_GET_ENCODEEXT) && !capable(CAP_NET_ADMIN))
    return -EPERM;
  // Must stay ahead of rtnl_lock: this may load a driver module, whose device registration takes
  // RTNL itself.
  dev_load(n, iwr->ifr_name);
  wext_request_info info = {};
  rtnl_lock();
  int ret = wireless_process_ioctl(n, iwr, cmd, &info);
  rtnl_unlock();
  // Only a successful get writes the request back, so a caller that receives -E2BIG does not learn
  // the length the driver reported.
  if (ret >= 0 && !is_set(cmd) && copy_to_user(arg, iwr, sizeof(*iwr)))
    return -EFAULT;
  return ret;
}

// ---- Events ------------------------------------------------------------------------------------

namespace {

// Prepared event messages of one namespace, sent at the next flush.
struct wext_net {
  skbuff_queue nlevents;
  list_head node;
  net *owner;
};
unsigned int wext_net_id;
// Links the per-namespace states so that one flush can reach every queue.
LIST_HEAD(wext_nets);  // changed and walked under RTNL

wext_net *wnet(const net *n) { return static_cast<wext_net *>(net_generic_ptr(n, wext_net_id)); }

// The worker runs without locks, so it takes the RTNL that the flush asserts.
void wireless_nlevent_process(work_struct *) {
  rtnl_lock();
  wireless_nlevent_flush();
  rtnl_unlock();
}
work_struct wireless_nlevent_work;

}  // namespace

// Empties every namespace's queue in order. The caller must hold RTNL, which keeps the list stable
// during the walk; rtnl_notify takes over each dequeued buffer.
void wireless_nlevent_flush() {
  ASSERT_RTNL();
  wext_net *w;
  list_for_each_entry(w, &wext_nets, node) {
    skbuff *skb;
    while ((skb = skb_dequeue(&w->nlevents)))
      rtnl_notify(skb, w->owner, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
  }
}

// Builds one link message with the wireless event as an attribute and queues it. Nothing is
// returned: an unknown command, a length outside the limits or a failed allocation drops the
// event.
void wireless_send_event(net_device *dev, unsigned int cmd, wext_data *wrqu, const char *extra) {
  if (cmd == WE_GET_SCAN && extra) {
    WARN_ON(1);  // scan results travel without payload
    extra = nullptr;
  }
  const ioctl_desc *descr = nullptr;
  // Numbers up to 0x8BFF belong to ioctls and higher ones to pure events. Private commands have no
  // entry and end in the error below.
  if (cmd <= 0x8BFF) {
    if (cmd - WE_FIRST <= WE_LAST - WE_FIRST)
      descr = &standard_ioctl[cmd - WE_FIRST];
  } else if (cmd - WE_EV_FIRST <= WE_EV_LAST - WE_EV_FIRST) {
    descr = &standard_event[cmd - WE_EV_FIRST];
  }
  if (!descr) {
    netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
    return;
  }
  unsigned int extra_len = 0, wrqu_off = 0;
  if (descr->header_type == H_POINT) {
    if (wrqu->data.length > descr->max_tokens) {
      netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
      return;
    }
    if (wrqu->data.length < descr->min_tokens) {
      netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
      return;
    }
    // Without extra the event is only a header, even if its length field is not zero.
    if (extra)
      extra_len = wrqu->data.length * descr->token_size;
    // Skips the user pointer at the front of the union, so listeners receive the length and flags
    // but not an address.
    wrqu_off = WE_EV_POINT_OFF;
  }
  unsigned int hdr_len = event_type_size[descr->header_type];
  unsigned int event_len = hdr_len + extra_len;

  // Atomic allocation, so callers that cannot sleep may send events.
  skbuff *skb = alloc_skb(3904, GFP_ATOMIC);
  if (!skb)
    return;
  nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(ifinfomsg), 0);
  if (!nlh) {
    WARN_ON(1);
    kfree_skb(skb);
    return;
  }
  auto *r = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  memset(r, 0, sizeof(*r));
  r->ifi_type = dev->type;
  r->ifi_index = dev->ifindex;
  r->ifi_flags = dev_get_flags(dev);
  if (nla_put_string(skb, IFLA_IFNAME, dev->name)) {
    WARN_ON(1);
    kfree_skb(skb);
    return;
  }
  nlattr *nla = nla_reserve(skb, IFLA_WIRELESS, static_cast<int>(event_len));
  if (!nla) {
    kfree_skb(skb);
    return;
  }
  auto *event = static_cast<char *>(nla_data(nla));
  // Clearing the header is enough, as the payload area is completely overwritten below.
  memset(event, 0, hdr_len);
  // The length covers header and payload: a 5-byte name gives 8 + 5 = 13.
  u16 len16 = static_cast<u16>(event_len), cmd16 = static_cast<u16>(cmd);
  memcpy(event, &len16, 2);
  memcpy(event + 2, &cmd16, 2);
  memcpy(event + WE_EV_LCP_LEN, reinterpret_cast<const char *>(wrqu) + wrqu_off, hdr_len - WE_EV_LCP_LEN);
  if (extra_len)
    memcpy(event + hdr_len, extra, extra_len);
  nlmsg_end(skb, nlh);
  // Delivery is deferred because the flush needs RTNL, which this caller may not hold. The message
  // is queued before the work is scheduled, so the worker will find it.
  skb_queue_tail(&wnet(dev_net(dev))->nlevents, skb);
  schedule_work(&wireless_nlevent_work);
}

// ---- Start-up ----------------------------------------------------------------------------------

namespace {

int wext_pernet_init(net *n) {
  wext_net *w = wnet(n);
  skb_queue_head_init(&w->nlevents);
  w->owner = n;
  // Done before the state joins the list, so a failure here leaves nothing to unlink.
  int err = wext_proc_init(n);
  if (err)
    return err;
  rtnl_lock();
  list_add_tail(&w->node, &wext_nets);
  rtnl_unlock();
  return 0;
}

void wext_pernet_exit(net *n) {
  wext_net *w = wnet(n);
  rtnl_lock();
  // Unlinked first, so no flush can reach this queue while it is being torn down; messages still
  // waiting are then freed unsent.
  list_del(&w->node);
  rtnl_unlock();
  wext_proc_exit(n);
  skb_queue_purge(&w->nlevents);
}

// The id and size make the core allocate one wext_net per namespace, which wnet looks up again.
pernet_operations wext_pernet_ops = {.list = {}, .init = wext_pernet_init, .exit = wext_pernet_exit,
                                     .exit_batch = nullptr, .id = &wext_net_id, .size = sizeof(wext_net)};

// Queued events go out before the notifications of whatever device
// event follows them.
int wext_netdev_notifier_call(notifier_block *, unsigned long, void *) {
  wireless_nlevent_flush();
  return NOTIFY_OK;
}
notifier_block wext_netdev_notifier = {.notifier_call = wext_netdev_notifier_call, .next = nullptr, .priority = 0};

int wireless_nlevent_init() {
  // The work item must be ready before anything is registered, because the first event may
  // schedule it.
  INIT_WORK(&wireless_nlevent_work, wireless_nlevent_process);
  int err = register_pernet_subsys(&wext_pernet_ops);
  if (err)
    return err;
  err = register_netdevice_notifier(&wext_netdev_notifier);
  // Undoes the namespace registration, so a failed start leaves no hooks behind.
  if (err)
    unregister_pernet_subsys(&wext_pernet_ops);
  return err;
}
subsys_initcall(wireless_nlevent_init);

}  // namespace

}  // namespace zavik
