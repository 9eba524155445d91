// Bridge PDUs on SAP 0x42: the spanning-tree application, or the GARP
// application whose group address ends in the frame's last destination
// byte (0x20 to 0x2F). SAP 0x42 is open while any application is.
#include <net/llc.h>
#include <net/stp.h>
#include <zavik/etherdevice.h>
#include <zavik/mutex.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

constexpr unsigned GARP_ADDR_MIN = 0x20;
constexpr unsigned GARP_ADDR_MAX = 0x2F;
constexpr unsigned GARP_ADDR_RANGE = GARP_ADDR_MAX - GARP_ADDR_MIN;

const stp_proto *stp_proto_slot;
const stp_proto *garp_protos[GARP_ADDR_RANGE + 1];
unsigned int sap_registered;
llc_sap *stp_sap;
DEFINE_MUTEX(stp_proto_mutex);

int stp_pdu_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *) {
  const ethhdr *eh = eth_hdr(skb);
  const auto *pdu = reinterpret_cast<const llc_pdu_un *>(skb_network_header(skb));
  if (pdu->ssap != LLC_SAP_BSPAN || pdu->dsap != LLC_SAP_BSPAN || pdu->ctrl_1 != LLC_PDU_UI_CTRL)
    goto err;
  {
    const stp_proto *proto;
    unsigned last = eh->h_dest[5];
    if (last >= GARP_ADDR_MIN && last <= GARP_ADDR_MAX) {
      proto = rcu_dereference(garp_protos[last - GARP_ADDR_MIN]);
      if (proto && !ether_addr_equal(eh->h_dest, proto->group_address))
        goto err;
    } else {
      proto = rcu_dereference(stp_proto_slot);
    }
    if (!proto)
      goto err;
    proto->rcv(proto, skb, dev);
    return 0;
  }
err:
  kfree_skb(skb);
  return 0;
}

bool is_zero_address(const unsigned char *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }

}  // namespace

int stp_proto_register(const stp_proto *proto) {
  // A group address outside the GARP range has no slot.
  bool stp = is_zero_address(proto->group_address);
  if (!stp && (proto->group_address[5] < GARP_ADDR_MIN || proto->group_address[5] > GARP_ADDR_MAX))
    return -EINVAL;
  int err = 0;
  mutex_lock(&stp_proto_mutex);
  if (sap_registered++ == 0) {
    stp_sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
    if (!stp_sap) {
      sap_registered--;
      err = -ENOMEM;
      goto out;
    }
  }
  if (stp)
    rcu_assign_pointer(stp_proto_slot, proto);
  else
    rcu_assign_pointer(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto);
out:
  mutex_unlock(&stp_proto_mutex);
  return err;
}

void stp_proto_unregister(const stp_proto *proto) {
  mutex_guard guard(&stp_proto_mutex);
  if (is_zero_address(proto->group_address))
    rcu_assign_pointer(stp_proto_slot, static_cast<const stp_proto *>(nullptr));
  else
    rcu_assign_pointer(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], static_cast<const stp_proto *>(nullptr));
  synchronize_rcu();
  if (--sap_registered == 0)
    llc_sap_put(stp_sap);
}

}  // namespace zavik
