/* 802.1Q VLAN links: the flags of the "vlan" link kind's IFLA_VLAN_FLAGS. */
#ifndef ZAVIK_USER_KERNEL_IF_VLAN_H
#define ZAVIK_USER_KERNEL_IF_VLAN_H

#include <kernel/if_link.h>

#define VLAN_FLAG_REORDER_HDR 0x1
#define VLAN_FLAG_GVRP 0x2
#define VLAN_FLAG_LOOSE_BINDING 0x4
#define VLAN_FLAG_MVRP 0x8

#endif
