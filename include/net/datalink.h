// Clients of the 802.2 layer: plain ones owning one SAP, and SNAP clients
// found by the 5-byte header that follows the LLC header of SAP 0xAA.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct skbuff;
struct net_device;
struct packet_type;
struct llc_sap;

struct datalink_client {
  unsigned char type[8];
  llc_sap *sap;
  unsigned short header_length;
  int (*rcvfunc)(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
  int (*request)(datalink_client *client, skbuff *skb, const unsigned char *dest);
  list_head node;
};

datalink_client *register_8022_client(unsigned char type,
                                      int (*func)(skbuff *, net_device *, packet_type *, net_device *));
void unregister_8022_client(datalink_client *client);

datalink_client *register_snap_client(const unsigned char *desc,
                                      int (*rcvfunc)(skbuff *, net_device *, packet_type *, net_device *));
void unregister_snap_client(datalink_client *client);
int snap_init();

}  // namespace zavik
