// Spanning-tree PDU dispatch on SAP 0x42: the one spanning-tree application
// and up to 16 GARP applications chosen by group address.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct skbuff;
struct net_device;

struct stp_proto {
  unsigned char group_address[6];
  void (*rcv)(const stp_proto *proto, skbuff *skb, net_device *dev);
  void *data;
};

int stp_proto_register(const stp_proto *proto);
void stp_proto_unregister(const stp_proto *proto);

}  // namespace zavik
