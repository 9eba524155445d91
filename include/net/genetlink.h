// Generic netlink: families with their commands and multicast groups,
// multiplexed over netlink protocol 16, and the controller family "nlctrl"
// that resolves names to ids.
#pragma once

#include <net/netlink.h>

namespace zavik {

inline constexpr int GENL_NAMSIZ = 16;
inline constexpr int GENL_ID_CTRL = NLMSG_MIN_TYPE, GENL_ID_VFS_DQUOT = NLMSG_MIN_TYPE + 1,
                     GENL_ID_PMCRAID = NLMSG_MIN_TYPE + 2, GENL_START_ALLOC = NLMSG_MIN_TYPE + 3;
inline constexpr int GENL_MAX_ID = 1023;

inline constexpr u8 GENL_ADMIN_PERM = 0x01, GENL_CMD_CAP_DO = 0x02, GENL_CMD_CAP_DUMP = 0x04,
                    GENL_CMD_CAP_HASPOL = 0x08, GENL_UNS_ADMIN_PERM = 0x10;

struct genlmsghdr {
  u8 cmd;
  u8 version;
  u16 reserved;
};
static_assert(sizeof(genlmsghdr) == 4, "the generic header");
inline constexpr int GENL_HDRLEN = NLMSG_ALIGN(sizeof(genlmsghdr));

// The controller's commands and attributes.
inline constexpr u8 CTRL_CMD_NEWFAMILY = 1, CTRL_CMD_DELFAMILY = 2, CTRL_CMD_GETFAMILY = 3,
                    CTRL_CMD_NEWMCAST_GRP = 7, CTRL_CMD_DELMCAST_GRP = 8;
inline constexpr int CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2, CTRL_ATTR_VERSION = 3,
                     CTRL_ATTR_HDRSIZE = 4, CTRL_ATTR_MAXATTR = 5, CTRL_ATTR_OPS = 6, CTRL_ATTR_MCAST_GROUPS = 7,
                     CTRL_ATTR_MAX = 7;
inline constexpr int CTRL_ATTR_OP_ID = 1, CTRL_ATTR_OP_FLAGS = 2;
inline constexpr int CTRL_ATTR_MCAST_GRP_NAME = 1, CTRL_ATTR_MCAST_GRP_ID = 2;

struct genl_multicast_group {
  char name[GENL_NAMSIZ];
};

struct genl_info;

struct genl_ops {
  const nla_policy *policy;
  int (*doit)(skbuff *skb, genl_info *info);
  int (*start)(netlink_callback *cb);
  int (*dumpit)(skbuff *skb, netlink_callback *cb);
  int (*done)(netlink_callback *cb);
  u8 cmd;
  u8 internal_flags;
  u8 flags;
};

struct genl_family {
  int id;
  unsigned int hdrsize;
  char name[GENL_NAMSIZ];
  unsigned int version;
  unsigned int maxattr;
  bool netnsok;
  bool parallel_ops;
  int (*pre_doit)(const genl_ops *ops, skbuff *skb, genl_info *info);
  void (*post_doit)(const genl_ops *ops, skbuff *skb, genl_info *info);
  nlattr **attrbuf;
  const genl_ops *ops;
  const genl_multicast_group *mcgrps;
  unsigned int n_ops;
  unsigned int n_mcgrps;
  unsigned int mcgrp_offset;
  struct module *module;
};

struct genl_info {
  u32 snd_seq;
  u32 snd_portid;
  nlmsghdr *nlhdr;
  genlmsghdr *genlhdr;
  void *userhdr;
  nlattr **attrs;
  void *user_ptr[2];
  netlink_ext_ack *extack;
};

int genl_register_family(genl_family *family);
int genl_unregister_family(const genl_family *family);
void genl_lock();
void genl_unlock();
nlattr **genl_family_attrbuf(const genl_family *family);

// Appends the netlink and generic headers; the family header's start, or
// NULL when the room is short.
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd);
inline void genlmsg_end(skbuff *skb, void *hdr) {
  nlmsg_end(skb, reinterpret_cast<nlmsghdr *>(static_cast<char *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline void genlmsg_cancel(skbuff *skb, void *hdr) {
  if (hdr)
    nlmsg_cancel(skb, reinterpret_cast<nlmsghdr *>(static_cast<char *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
void genl_notify(const genl_family *family, skbuff *skb, genl_info *info, u32 group, gfp_t flags);
// Sends a reply to portid's socket without blocking; consumes skb. 0 or
// the error.
int genlmsg_unicast(skbuff *skb, u32 portid);
int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned int group, gfp_t flags);

}  // namespace zavik
