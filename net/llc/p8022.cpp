// Plain 802.2 clients: each owns one SAP and sends UI frames from it to the
// same SAP value at the destination.
#include <net/datalink.h>
#include <net/llc.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

int p8022_request(datalink_client *dl, skbuff *skb, const unsigned char *dest) {
  llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
  return 0;
}

}  // namespace

datalink_client *register_8022_client(unsigned char type,
                                      int (*func)(skbuff *, net_device *, packet_type *, net_device *)) {
  auto *proto = static_cast<datalink_client *>(kmalloc(sizeof(datalink_client), GFP_ATOMIC));
  if (!proto)
    return nullptr;
  proto->type[0] = type;
  proto->header_length = 3;
  proto->request = p8022_request;
  proto->sap = llc_sap_open(type, func);
  if (!proto->sap) {
    kfree(proto);
    return nullptr;
  }
  return proto;
}

void unregister_8022_client(datalink_client *proto) {
  llc_sap_put(proto->sap);
  kfree(proto);
}

}  // namespace zavik
