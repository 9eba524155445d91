/* The hardware types and ARP records: the C library's <net/if_arp.h>. */
#ifndef ZAVIK_USER_KERNEL_IF_ARP_H
#define ZAVIK_USER_KERNEL_IF_ARP_H

#include <net/if_arp.h>

#endif
