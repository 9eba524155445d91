// The built-in switch of an AR7240 board through the "switch" family on a
// real generic netlink socket: the switch list, attribute lists, values
// and their errors, a VLAN set-up and the port link.
#include <net/genetlink.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <net/net_namespace.h>
#include <zavik/rtnetlink.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/net.h>
#include <zavik/netlink.h>
#include <zavik/selftest.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/switch.h>
#include <zavik/syscalls.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>
#include <zavik/scope_exit.h>
#include <net/dev_core.h>
#include <zavik/mii.h>

#include "../../drivers/net/ethernet/ag71xx.h"
#include "gateway_arp.h"

namespace zavik {

int ar7240sw_phy_read(mii_bus *bus, int addr, int reg);

namespace {

alignas(4) u8 req_buf[512];
alignas(4) u8 rx_buf[8192];

// A request under construction.
struct req {
  int len;
  nlmsghdr *h() { return reinterpret_cast<nlmsghdr *>(req_buf); }
  void start(u16 type, u16 flags, u8 cmd) {
    memset(req_buf, 0, sizeof(req_buf));
    len = NLMSG_HDRLEN + GENL_HDRLEN;
    *h() = {0, type, flags, 1, 0};
    reinterpret_cast<genlmsghdr *>(req_buf + NLMSG_HDRLEN)->cmd = cmd;
    reinterpret_cast<genlmsghdr *>(req_buf + NLMSG_HDRLEN)->version = 1;
  }
  nlattr *put(int type, const void *data, int n) {
    auto *a = reinterpret_cast<nlattr *>(req_buf + len);
    a->nla_type = static_cast<u16>(type);
    a->nla_len = static_cast<u16>(NLA_HDRLEN + n);
    if (n)
      memcpy(req_buf + len + NLA_HDRLEN, data, static_cast<size_t>(n));
    len += NLA_ALIGN(NLA_HDRLEN + n);
    return a;
  }
  void u32(int type, ::zavik::u32 v) { put(type, &v, 4); }
  void end_nest(nlattr *a) { a->nla_len = static_cast<u16>(req_buf + len - reinterpret_cast<u8 *>(a)); }
};

// The message after h; rem keeps the bytes left from it on.
nlmsghdr *next_msg(nlmsghdr *h, int *rem) {
  int len = NLMSG_ALIGN(static_cast<int>(h->nlmsg_len));
  *rem -= len;
  return reinterpret_cast<nlmsghdr *>(reinterpret_cast<u8 *>(h) + len);
}

// Sends the request and reads replies until the acknowledgement or the end
// of a dump; returns the error it carries and the bytes before it.
int transact(int fd, req *r, int *payload) {
  r->h()->nlmsg_len = static_cast<u32>(r->len);
  if (sys_sendto(fd, req_buf, static_cast<size_t>(r->len), 0, nullptr, 0) != r->len)
    return -EIO;
  int used = 0;
  for (;;) {
    long n = sys_recvfrom(fd, rx_buf + used, sizeof(rx_buf) - static_cast<size_t>(used), 0, nullptr, nullptr);
    if (n <= 0)
      return -EIO;
    int rem = static_cast<int>(n);
    for (auto *h = reinterpret_cast<nlmsghdr *>(rx_buf + used); nlmsg_ok(h, rem);
         h = next_msg(h, &rem)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
        *payload = static_cast<int>(reinterpret_cast<u8 *>(h) - rx_buf);
        return h->nlmsg_type == NLMSG_ERROR ? static_cast<nlmsgerr *>(nlmsg_data(h))->error : 0;
      }
    }
    used += static_cast<int>(n);
  }
}

// The first attribute of type in the replies' top level, message by message.
nlattr *find_in(int payload, int type, int nth = 0) {
  int rem = payload;
  for (auto *h = reinterpret_cast<nlmsghdr *>(rx_buf); nlmsg_ok(h, rem);
       h = next_msg(h, &rem)) {
    nlattr *a = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), type);
    if (a && nth-- == 0)
      return a;
  }
  return nullptr;
}

// Whether a list reply describes an attribute of this name.
bool listed(int payload, const char *name) {
  for (int i = 0;; i++) {
    nlattr *a = find_in(payload, SWITCH_ATTR_OP_NAME, i);
    if (!a)
      return false;
    if (!strcmp(static_cast<const char *>(nla_data(a)), name))
      return true;
  }
}

int family_id(int fd) {
  req r;
  r.start(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY);
  r.put(CTRL_ATTR_FAMILY_NAME, "switch", 7);
  int payload;
  if (transact(fd, &r, &payload))
    return -1;
  nlattr *a = find_in(payload, CTRL_ATTR_FAMILY_ID);
  return a ? *static_cast<u16 *>(nla_data(a)) : -1;
}

// A get or set of one attribute; *value gets an integer reply.
int op(int fd, u16 fam, u8 cmd, u32 sw, u32 attr, int index_type, u32 index, int value, u32 *got = nullptr) {
  req r;
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, cmd);
  r.u32(SWITCH_ATTR_ID, sw);
  r.u32(SWITCH_ATTR_OP_ID, attr);
  if (index_type)
    r.u32(index_type, index);
  if (value >= 0)
    r.u32(SWITCH_ATTR_OP_VALUE_INT, static_cast<u32>(value));
  int payload;
  int err = transact(fd, &r, &payload);
  if (!err && got) {
    nlattr *a = find_in(payload, SWITCH_ATTR_OP_VALUE_INT);
    *got = a ? nla_get_u32(a) : 0xdeadbeef;
  }
  return err;
}

// Sets a VLAN's member ports, those in tagged_mask tagged.
int set_vlan_ports(int fd, u16 fam, u32 sw, u32 vlan, const u32 *ports, int n, u32 tagged_mask) {
  req r;
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, SWITCH_CMD_SET_VLAN);
  r.u32(SWITCH_ATTR_ID, sw);
  r.u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET);
  r.u32(SWITCH_ATTR_OP_VLAN, vlan);
  nlattr *list = r.put(SWITCH_ATTR_OP_VALUE_PORTS, nullptr, 0);
  for (int i = 0; i < n; i++) {
    nlattr *p = r.put(SWITCH_ATTR_PORT, nullptr, 0);
    r.u32(SWITCH_PORT_ID, ports[i]);
    if (tagged_mask & (1u << ports[i]))
      r.put(SWITCH_PORT_FLAG_TAGGED, nullptr, 0);
    r.end_nest(p);
  }
  r.end_nest(list);
  int payload;
  return transact(fd, &r, &payload);
}

// VLAN mode with VLAN 1 = {0, 1 untagged; 2 tagged}, applied.
int vlan1_setup(int fd, u16 fam, u32 sw) {
  int err = op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, 0, 0, 0, 1);
  if (err)
    return err;
  static const u32 ports[] = {0, 1, 2};
  err = set_vlan_ports(fd, fam, sw, 1, ports, 3, 1u << 2);
  if (err)
    return err;
  return op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, SWITCH_ATTR_DEFAULTS_OFFSET, 0, 0, -1);
}

// The member mask of a VLAN as the switch reports it, or -1.
int vlan_members(int fd, u16 fam, u32 sw, u32 vlan) {
  req r;
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, SWITCH_CMD_GET_VLAN);
  r.u32(SWITCH_ATTR_ID, sw);
  r.u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET);
  r.u32(SWITCH_ATTR_OP_VLAN, vlan);
  int payload;
  if (transact(fd, &r, &payload))
    return -1;
  nlattr *ports = find_in(payload, SWITCH_ATTR_OP_VALUE_PORTS);
  if (!ports)
    return -1;
  int mask = 0, rem;
  nlattr *e;
  nla_for_each_attr(e, static_cast<nlattr *>(nla_data(ports)), nla_len(ports), rem) {
    nlattr *id = nla_find(static_cast<nlattr *>(nla_data(e)), nla_len(e), SWITCH_PORT_ID);
    if (id)
      mask |= 1 << nla_get_u32(id);
  }
  return mask;
}

ZAVIK_SELFTEST(switch_builtin, selftest_stage::late) {
  int fd = static_cast<int>(sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC));
  SELFTEST_CHECK(fd >= 0);
  int fam_i = family_id(fd);
  SELFTEST_CHECK(fam_i > 0);
  u16 fam = static_cast<u16>(fam_i);

  // The list of switches.
  req r;
  r.start(fam, NLM_F_REQUEST | NLM_F_DUMP, SWITCH_CMD_GET_SWITCH);
  int payload;
  SELFTEST_CHECK_EQ(transact(fd, &r, &payload), 0);
  nlattr *a = find_in(payload, SWITCH_ATTR_ID);
  SELFTEST_CHECK(a != nullptr);
  u32 sw = nla_get_u32(a);
  SELFTEST_CHECK(!strcmp(static_cast<char *>(nla_data(find_in(payload, SWITCH_ATTR_DEV_NAME))), "switch0"));
  SELFTEST_CHECK(
      !strcmp(static_cast<char *>(nla_data(find_in(payload, SWITCH_ATTR_NAME))), "AR7240/AR9330 built-in switch"));
  SELFTEST_CHECK(!strcmp(static_cast<char *>(nla_data(find_in(payload, SWITCH_ATTR_ALIAS))), "eth0"));
  SELFTEST_CHECK_EQ(nla_get_u32(find_in(payload, SWITCH_ATTR_PORTS)), 5u);
  SELFTEST_CHECK_EQ(nla_get_u32(find_in(payload, SWITCH_ATTR_VLANS)), 16u);
  SELFTEST_CHECK_EQ(nla_get_u32(find_in(payload, SWITCH_ATTR_CPU_PORT)), 0u);

  // Attribute lists: the driver's then the built-in ones.
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, SWITCH_CMD_LIST_GLOBAL);
  r.u32(SWITCH_ATTR_ID, sw);
  SELFTEST_CHECK_EQ(transact(fd, &r, &payload), 0);
  SELFTEST_CHECK(listed(payload, "enable_vlan") && listed(payload, "mirror_monitor_port") &&
                 listed(payload, "apply") && listed(payload, "reset"));
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, SWITCH_CMD_LIST_PORT);
  r.u32(SWITCH_ATTR_ID, sw);
  SELFTEST_CHECK_EQ(transact(fd, &r, &payload), 0);
  SELFTEST_CHECK(listed(payload, "enable_mirror_rx") && listed(payload, "pvid") && listed(payload, "link"));

  // Values and their errors: monitor port 16 refused, 15 (none) kept; a
  // missing switch, attribute, port or value.
  u32 got = 0;
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, 1, 0, 0, 16), -EINVAL);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, 1, 0, 0, 15), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, 1, 0, 0, -1, &got), 0);
  SELFTEST_CHECK_EQ(got, 15u);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw + 100, 1, 0, 0, -1), -EINVAL);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, 7, 0, 0, -1), -EINVAL);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_PORT, sw, 0, SWITCH_ATTR_OP_PORT, 5, -1), -EINVAL);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, 0, 0, 0, -1), -EINVAL);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_PORT, sw, 0, SWITCH_ATTR_OP_PORT, 2, 1), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_PORT, sw, 0, SWITCH_ATTR_OP_PORT, 2, -1, &got), 0);
  SELFTEST_CHECK_EQ(got, 1u);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_PORT, sw, 0, SWITCH_ATTR_OP_PORT, 2, 0), 0);

  // VLAN 1 = {0, 1 untagged; 2 tagged}, VLAN mode on, applied.
  SELFTEST_CHECK_EQ(vlan1_setup(fd, fam, sw), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_PORT, sw, SWITCH_ATTR_DEFAULTS_OFFSET, SWITCH_ATTR_OP_PORT, 1, -1, &got),
                    0);
  SELFTEST_CHECK_EQ(got, 1u);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_PORT, sw, SWITCH_ATTR_DEFAULTS_OFFSET, SWITCH_ATTR_OP_PORT, 2, -1, &got),
                    0);
  SELFTEST_CHECK_EQ(got, 0u);
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, SWITCH_CMD_GET_VLAN);
  r.u32(SWITCH_ATTR_ID, sw);
  r.u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET);
  r.u32(SWITCH_ATTR_OP_VLAN, 1);
  SELFTEST_CHECK_EQ(transact(fd, &r, &payload), 0);
  nlattr *ports = find_in(payload, SWITCH_ATTR_OP_VALUE_PORTS);
  SELFTEST_CHECK(ports != nullptr);
  int entries = 0, tagged = 0;
  nlattr *e;
  int rem;
  nla_for_each_attr(e, static_cast<nlattr *>(nla_data(ports)), nla_len(ports), rem) {
    entries++;
    if (nla_find(static_cast<nlattr *>(nla_data(e)), nla_len(e), SWITCH_PORT_FLAG_TAGGED))
      tagged += static_cast<int>(nla_get_u32(nla_find(static_cast<nlattr *>(nla_data(e)), nla_len(e), SWITCH_PORT_ID)));
  }
  SELFTEST_CHECK_EQ(entries, 3);
  SELFTEST_CHECK_EQ(tagged, 2);  // port 2 alone
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, SWITCH_ATTR_DEFAULTS_OFFSET, 0, 0, -1), 0);

  // The CPU port's link is forced to 1000 Mbit/s full duplex by apply.
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, SWITCH_CMD_GET_PORT);
  r.u32(SWITCH_ATTR_ID, sw);
  r.u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET + 1);
  r.u32(SWITCH_ATTR_OP_PORT, 0);
  SELFTEST_CHECK_EQ(transact(fd, &r, &payload), 0);
  nlattr *link = find_in(payload, SWITCH_ATTR_OP_VALUE_LINK);
  SELFTEST_CHECK(link != nullptr);
  nlattr *speed = nla_find(static_cast<nlattr *>(nla_data(link)), nla_len(link), SWITCH_LINK_SPEED);
  SELFTEST_CHECK(speed && nla_get_u32(speed) == 1000);
  SELFTEST_CHECK(nla_find(static_cast<nlattr *>(nla_data(link)), nla_len(link), SWITCH_LINK_FLAG_DUPLEX));

  // A link value is read only by its own parse: cut to 0 to 3 bytes (no
  // room for an attribute) or to 4 (a speed attribute without its value) it
  // is EINVAL; whole, with or without a flag after the speed, it reaches
  // the switch, which cannot set a link.
  const u8 value[12] = {0, 8, 0, SWITCH_LINK_SPEED, 0, 0, 0, 100, 0, 4, 0, SWITCH_LINK_FLAG_DUPLEX};
  static const struct {
    int len, err;
  } link_rows[] = {{0, -EINVAL}, {1, -EINVAL}, {3, -EINVAL}, {4, -EINVAL}, {8, -EOPNOTSUPP}, {12, -EOPNOTSUPP}};
  for (const auto &row : link_rows) {
    r.start(fam, NLM_F_REQUEST | NLM_F_ACK, SWITCH_CMD_SET_PORT);
    r.u32(SWITCH_ATTR_ID, sw);
    r.u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET + 1);
    r.u32(SWITCH_ATTR_OP_PORT, 1);
    r.put(SWITCH_ATTR_OP_VALUE_LINK, value, row.len);
    int err = transact(fd, &r, &payload);
    if (err != row.err)
      pr_err("switch_builtin: a link value of %d bytes: %d\n", row.len, err);
    SELFTEST_CHECK_EQ(err, row.err);
  }

  // Back to the boot configuration.
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, 0, 0, 0, 0), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, SWITCH_ATTR_DEFAULTS_OFFSET, 0, 0, -1), 0);
  sys_close(static_cast<unsigned int>(fd));
  return 0;
}

// Opening the MAC resets the switch again; with its PHYs stuck in reset
// the open fails instead of leaving a dead interface up.
int open_eth0() {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  if (!dev)
    return -ENODEV;
  rtnl_lock();
  int err = dev_open(dev);
  if (!err)
    dev_close(dev);
  rtnl_unlock();
  dev_put(dev);
  return err;
}

// A get of a string attribute: the reply's text, or NULL.
const char *get_str(int fd, u16 fam, u8 cmd, u32 sw, u32 attr, int index_type, u32 index, int *err) {
  req r;
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, cmd);
  r.u32(SWITCH_ATTR_ID, sw);
  r.u32(SWITCH_ATTR_OP_ID, attr);
  if (index_type)
    r.u32(index_type, index);
  int payload;
  *err = transact(fd, &r, &payload);
  nlattr *a = *err ? nullptr : find_in(payload, SWITCH_ATTR_OP_VALUE_STR);
  return a ? static_cast<const char *>(nla_data(a)) : nullptr;
}

// The id of the switch of this chip name in the list, or 0.
u32 switch_named(int fd, u16 fam, const char *name) {
  req r;
  r.start(fam, NLM_F_REQUEST | NLM_F_DUMP, SWITCH_CMD_GET_SWITCH);
  int payload;
  if (transact(fd, &r, &payload))
    return 0;
  for (int i = 0;; i++) {
    nlattr *n = find_in(payload, SWITCH_ATTR_NAME, i);
    if (!n)
      return 0;
    if (!strcmp(static_cast<char *>(nla_data(n)), name))
      return nla_get_u32(find_in(payload, SWITCH_ATTR_ID, i));
  }
}

// The AR8327 of the qvfen-c board (MDIO 0) beside the SoC's own switch:
// ageing time, VLAN priority, MIB and address-table texts, IGMP snooping.
ZAVIK_SELFTEST(switch_ar8327, selftest_stage::late) {
  enum : u32 { G_POLL = 2, G_AGE = 8, G_ARL = 9, G_IGMP = 11, P_MIB = 1, P_IGMP = 4, P_PRIO = 5 };
  int fd = static_cast<int>(sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC));
  SELFTEST_CHECK(fd >= 0);
  int fam_i = family_id(fd);
  SELFTEST_CHECK(fam_i > 0);
  u16 fam = static_cast<u16>(fam_i);
  u32 sw = switch_named(fd, fam, "Atheros AR8327");
  SELFTEST_CHECK(sw != 0);
  SELFTEST_CHECK(switch_named(fd, fam, "AR934X built-in switch") != 0);

  u32 got = 0;
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, G_AGE, 0, 0, 3), -EINVAL);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, G_AGE, 0, 0, 458749), -EINVAL);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, G_AGE, 0, 0, 300), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, G_AGE, 0, 0, -1, &got), 0);
  SELFTEST_CHECK_EQ(got, 300u);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_PORT, sw, P_PRIO, SWITCH_ATTR_OP_PORT, 0, 1), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_PORT, sw, P_PRIO, SWITCH_ATTR_OP_PORT, 2, 8), -EINVAL);

  // MIB texts need polling on; a port without traffic has none.
  int err;
  (void)get_str(fd, fam, SWITCH_CMD_GET_PORT, sw, P_MIB, SWITCH_ATTR_OP_PORT, 3, &err);
  SELFTEST_CHECK_EQ(err, -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, G_POLL, 0, 0, 1000), 0);
  const char *text = get_str(fd, fam, SWITCH_CMD_GET_PORT, sw, P_MIB, SWITCH_ATTR_OP_PORT, 3, &err);
  SELFTEST_CHECK(text && !strcmp(text, "No MIB data"));
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, G_POLL, 0, 0, 0), 0);
  text = get_str(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, G_ARL, 0, 0, &err);
  SELFTEST_CHECK(text && !strncmp(text, "address resolution table\n", 25));

  // Global snooping reads on only while every port has it.
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, G_IGMP, 0, 0, 1), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, G_IGMP, 0, 0, -1, &got), 0);
  SELFTEST_CHECK_EQ(got, 1u);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_PORT, sw, P_IGMP, SWITCH_ATTR_OP_PORT, 2, 0), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, G_IGMP, 0, 0, -1, &got), 0);
  SELFTEST_CHECK_EQ(got, 0u);
  (void)sys_close(fd);
  return 0;
}

// An IP175C on the qvtama board's MDIO 0: the chip name, the CPU port's
// status text and direct access without a chosen register.
ZAVIK_SELFTEST(switch_ip175c, selftest_stage::late) {
  enum : u32 { G_NAME = 1, G_PHY = 2, G_VAL = 4, P_STATUS = 0 };
  int fd = static_cast<int>(sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC));
  SELFTEST_CHECK(fd >= 0);
  int fam_i = family_id(fd);
  SELFTEST_CHECK(fam_i > 0);
  u16 fam = static_cast<u16>(fam_i);
  u32 sw = switch_named(fd, fam, "IP175C");
  SELFTEST_CHECK(sw != 0);
  int err;
  const char *text = get_str(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, G_NAME, 0, 0, &err);
  SELFTEST_CHECK(text && !strcmp(text, "IP175C"));
  text = get_str(fd, fam, SWITCH_CMD_GET_PORT, sw, P_STATUS, SWITCH_ATTR_OP_PORT, 5, &err);
  SELFTEST_CHECK(text && !strcmp(text, "up, 100 Mbps, cpu port"));
  u32 got = 0;
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, G_PHY, 0, 0, 32), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, G_PHY, 0, 0, -1, &got), 0);
  SELFTEST_CHECK_EQ(got, 65535u);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, G_VAL, 0, 0, -1), -EINVAL);
  (void)sys_close(fd);
  return 0;
}

// Prints a text line by line, each prefixed, for the host to read.
void print_text(const char *what, const char *text) {
  char line[96];
  while (text && *text) {
    size_t n = 0;
    while (text[n] && text[n] != '\n' && n < sizeof(line) - 1)
      n++;
    memcpy(line, text, n);
    line[n] = 0;
    pr_info("switch selftest: %s: %s\n", what, line);
    text += n;
    if (*text == '\n')
      text++;
  }
}

// The id of the attribute a list command describes under this name, or -1.
int attr_id(int fd, u16 fam, u8 list_cmd, u32 sw, const char *name) {
  req r;
  r.start(fam, NLM_F_REQUEST | NLM_F_ACK, list_cmd);
  r.u32(SWITCH_ATTR_ID, sw);
  int payload;
  if (transact(fd, &r, &payload))
    return -1;
  for (int i = 0;; i++) {
    nlattr *n = find_in(payload, SWITCH_ATTR_OP_NAME, i);
    if (!n)
      return -1;
    if (!strcmp(static_cast<const char *>(nla_data(n)), name))
      return static_cast<int>(nla_get_u32(find_in(payload, SWITCH_ATTR_OP_ID, i)));
  }
}

// Four broadcast frames of this EtherType from the board through the CPU
// port, then an ARP request that the user-mode network's gateway on port 1
// answers back through the switch; 0 once the reply is in.
int send_round(net_device *dev, u16 type) {
  static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (int i = 0; i < 4; i++) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
      return -ENOMEM;
    skb_reserve(skb, 16);
    u8 *p = static_cast<u8 *>(skb_put(skb, 60));
    memset(p, i, 60);
    memcpy(p, bcast, 6);
    memcpy(p + 6, dev->dev_addr, 6);
    p[12] = static_cast<u8>(type >> 8);
    p[13] = static_cast<u8>(type);
    skb->dev = dev;
    if (dev_queue_xmit(skb) != NET_XMIT_SUCCESS)
      return -EIO;
    msleep(20);
  }
  arp_answered = false;
  skbuff *req = arp_request(dev);
  if (!req)
    return -ENOMEM;
  if (dev_queue_xmit(req) != NET_XMIT_SUCCESS)
    return -EIO;
  for (int i = 0; i < 2000 && !arp_answered; i++)
    msleep(1);
  return arp_answered ? 0 : -ETIMEDOUT;
}

// Forwarding by the qvfen-c board's AR8327, or by an AR8216 on the qvtama
// board's MDIO 0: the board sends broadcast frames of type 0x88b7 through the
// switch as started (no VLANs) and of type 0x88b5 by VLAN 1, each round
// answered by the gateway on port 1; then it waits for the host's frames on
// port 1 and prints the address table and port 1's counters.
ZAVIK_SELFTEST(switch_forward, selftest_stage::late) {
  int fd = static_cast<int>(sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC));
  SELFTEST_CHECK(fd >= 0);
  int fam_i = family_id(fd);
  SELFTEST_CHECK(fam_i > 0);
  u16 fam = static_cast<u16>(fam_i);
  u32 sw = switch_named(fd, fam, "Atheros AR8327");
  if (!sw)
    sw = switch_named(fd, fam, "Atheros AR8216");
  SELFTEST_CHECK(sw != 0);
  const int g_poll = attr_id(fd, fam, SWITCH_CMD_LIST_GLOBAL, sw, "ar8xxx_mib_poll_interval");
  const int g_type = attr_id(fd, fam, SWITCH_CMD_LIST_GLOBAL, sw, "ar8xxx_mib_type");
  const int g_arl = attr_id(fd, fam, SWITCH_CMD_LIST_GLOBAL, sw, "arl_table");
  const int p_mib = attr_id(fd, fam, SWITCH_CMD_LIST_PORT, sw, "mib");
  SELFTEST_CHECK(g_poll >= 0 && g_type >= 0 && g_arl >= 0 && p_mib >= 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, static_cast<u32>(g_type), 0, 0, 1), 0);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, static_cast<u32>(g_poll), 0, 0, 200), 0);
  int err;
  const char *text = get_str(fd, fam, SWITCH_CMD_GET_PORT, sw, static_cast<u32>(p_mib), SWITCH_ATTR_OP_PORT, 1, &err);
  SELFTEST_CHECK(text && !strcmp(text, "No MIB data"));

  net_device *dev = dev_get_by_name(&init_net, "eth0");
  SELFTEST_CHECK(dev != nullptr);
  rtnl_lock();
  err = dev_open(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  for (int i = 0; i < 5000 && !netif_carrier_ok(dev); i++)
    msleep(1);
  SELFTEST_CHECK(netif_carrier_ok(dev));
  rtnl_lock();
  dev_activate(dev);
  rtnl_unlock();
  dev_add_pack(&arp_type);
  scope_exit unarp([] { dev_remove_pack(&arp_type); });

  SELFTEST_CHECK_EQ(send_round(dev, 0x88b7), 0);
  SELFTEST_CHECK_EQ(vlan1_setup(fd, fam, sw), 0);
  SELFTEST_CHECK_EQ(send_round(dev, 0x88b5), 0);
  pr_info("switch selftest: forward ready\n");
  msleep(3000);
  text = get_str(fd, fam, SWITCH_CMD_GET_GLOBAL, sw, static_cast<u32>(g_arl), 0, 0, &err);
  SELFTEST_CHECK(text && !strncmp(text, "address resolution table\n", 25));
  print_text("arl", text);
  text = get_str(fd, fam, SWITCH_CMD_GET_PORT, sw, static_cast<u32>(p_mib), SWITCH_ATTR_OP_PORT, 1, &err);
  SELFTEST_CHECK(text != nullptr);
  print_text("mib1", text);
  pr_info("switch selftest: forward done\n");

  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  dev_put(dev);
  (void)op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, static_cast<u32>(g_poll), 0, 0, 0);
  (void)sys_close(fd);
  return 0;
}

__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

// Instructions of one link poll of the AR7240 board's built-in switch: the
// five port PHYs' status words read through register 0x098, each paged
// access with interrupts masked.
ZAVIK_SELFTEST(switch_bench, selftest_stage::late) {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  SELFTEST_CHECK(dev != nullptr);
  ag71xx *ag = static_cast<ag71xx *>(netdev_priv(dev));
  SELFTEST_CHECK(ag->mii_bus != nullptr);
  int status[5];
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
  u32 t0 = retired();
  for (int i = 0; i < 5; i++)
    status[i] = ar7240sw_phy_read(ag->mii_bus, i, MII_BMSR);
  u32 n = retired() - t0;
  dev_put(dev);
  for (int st : status)
    SELFTEST_CHECK(st >= 0 && st != 0xffff);
  pr_info("switch bench: built-in switch link poll with interrupts masked %u instructions\n", n);
  return 0;
}

// An AR8216 on the qvtama board's MDIO 0: the header hooks on eth0, an
// untagged port leaving its other VLANs, the received tag of an untagged
// port rewritten from its primary VLAN, and the header pushed on a frame
// without headroom for it.
ZAVIK_SELFTEST(switch_ar8216, selftest_stage::late) {
  int fd = static_cast<int>(sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC));
  SELFTEST_CHECK(fd >= 0);
  int fam_i = family_id(fd);
  SELFTEST_CHECK(fam_i > 0);
  u16 fam = static_cast<u16>(fam_i);
  u32 sw = switch_named(fd, fam, "Atheros AR8216");
  SELFTEST_CHECK(sw != 0);
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK(dev->mangle_rx && dev->mangle_tx && dev->switch_ptr);
  SELFTEST_CHECK(dev->priv_flags & IFF_NO_IP_ALIGN);

  // Port 3 untagged in VLAN 2 (id 7) leaves VLAN 1; port 2 stays tagged.
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, 0, 0, 0, 1), 0);
  static const u32 v1[] = {0, 2, 3}, v2[] = {0, 3};
  SELFTEST_CHECK_EQ(set_vlan_ports(fd, fam, sw, 1, v1, 3, 1u << 0 | 1u << 2), 0);
  SELFTEST_CHECK_EQ(set_vlan_ports(fd, fam, sw, 2, v2, 2, 1u << 0), 0);
  SELFTEST_CHECK_EQ(vlan_members(fd, fam, sw, 1), 0x5);
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_VLAN, sw, 0, SWITCH_ATTR_OP_VLAN, 2, 7), 0);
  u32 got = 0;
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_GET_PORT, sw, SWITCH_ATTR_DEFAULTS_OFFSET, SWITCH_ATTR_OP_PORT, 3, -1, &got),
                    0);
  SELFTEST_CHECK_EQ(got, 2u);

  // Received: header (source port), addresses, tag 0xa005, type.
  struct {
    u8 port;
    u16 tci_after;
  } cases[] = {{3, 0xa007}, {2, 0xa005}};
  for (auto &c : cases) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    SELFTEST_CHECK(skb != nullptr);
    u8 *p = static_cast<u8 *>(skb_put(skb, 64));
    memset(p, 0, 64);
    p[0] = c.port;
    p[14] = 0x81;
    p[16] = 0xa0;
    p[17] = 0x05;
    p[18] = 0x88;
    p[19] = 0xb5;
    dev->mangle_rx(dev, skb);
    bool ok = skb->len == 62 && (skb->data[14] << 8 | skb->data[15]) == c.tci_after;
    kfree_skb(skb);
    SELFTEST_CHECK(ok);
  }

  // Sent with one byte of headroom: grown, then the header in front.
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  SELFTEST_CHECK(skb != nullptr);
  skb_reserve(skb, 1);
  memset(skb_put(skb, 60), 0x5a, 60);
  skb = dev->mangle_tx(dev, skb);
  SELFTEST_CHECK(skb != nullptr);
  bool ok = skb->len == 62 && skb->data[0] == 0x10 && skb->data[1] == 0x80 && skb->data[2] == 0x5a;
  kfree_skb(skb);
  SELFTEST_CHECK(ok);

  // Without VLAN mode frames pass unchanged.
  SELFTEST_CHECK_EQ(op(fd, fam, SWITCH_CMD_SET_GLOBAL, sw, 0, 0, 0, 0), 0);
  skb = alloc_skb(128, GFP_KERNEL);
  SELFTEST_CHECK(skb != nullptr);
  skb_reserve(skb, 16);
  skb_put(skb, 60);
  skbuff *same = dev->mangle_tx(dev, skb);
  ok = same == skb && skb->len == 60;
  kfree_skb(skb);
  SELFTEST_CHECK(ok);
  dev_put(dev);
  (void)sys_close(fd);
  return 0;
}

ZAVIK_SELFTEST(switch_open, selftest_stage::late) {
  SELFTEST_CHECK_EQ(open_eth0(), 0);
  return 0;
}

ZAVIK_SELFTEST(switch_reset_stuck, selftest_stage::late) {
  SELFTEST_CHECK_EQ(open_eth0(), -ETIMEDOUT);
  return 0;
}

// A switch refused at probe is not registered.
int count_one(switch_dev *, int, void *arg) {
  ++*static_cast<int *>(arg);
  return 0;
}
ZAVIK_SELFTEST(switch_absent, selftest_stage::late) {
  int n = 0;
  (void)swconfig_for_each_dev(0, count_one, &n);
  SELFTEST_CHECK_EQ(n, 0);
  return 0;
}

}  // namespace
}  // namespace zavik
