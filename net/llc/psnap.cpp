// SNAP clients on SAP 0xAA, found by the 5-byte identifier after the LLC
// header; the list changes under a lock and is read under RCU.
#include <net/datalink.h>
#include <net/dev_core.h>
#include <net/llc.h>
#include <zavik/bottom_half.h>
#include <zavik/init.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rculist.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>

namespace zavik {

namespace {

LIST_HEAD(snap_list);
DEFINE_SPINLOCK(snap_lock);
llc_sap *snap_sap;

datalink_client *find_snap_client(const unsigned char *desc) {
  datalink_client *p;
  list_for_each_entry(p, &snap_list, node) {
    if (!memcmp(p->type, desc, 5))
      return p;
  }
  return nullptr;
}

int snap_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *orig_dev) {
  static packet_type snap_packet_type = {.type = htons(0x0005), .dev = nullptr, .func = nullptr, .id_match = nullptr, .af_packet_priv = nullptr, .list = {}};
  if (!pskb_may_pull(skb, static_cast<unsigned>(skb_transport_offset(skb)) + 5)) {
    kfree_skb(skb);
    return 1;
  }
  rcu_read_guard rcu;
  datalink_client *proto = find_snap_client(skb_transport_header(skb));
  int rc;
  if (proto) {
    skb->transport_header = static_cast<u16>(skb->transport_header + 5);
    skb_pull_rcsum(skb, 5);
    rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
  } else {
    kfree_skb(skb);
    rc = 1;
  }
  return rc;
}

int snap_request(datalink_client *dl, skbuff *skb, const unsigned char *dest) {
  memcpy(skb_push(skb, 5), dl->type, 5);
  llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
  return 0;
}

}  // namespace

int snap_init() {
  snap_sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
  if (!snap_sap) {
    pr_crit("SNAP - unable to register with 802.2\n");
    return -EBUSY;
  }
  return 0;
}
// After llc_init, which is a subsystem start-up call.
device_initcall(snap_init);

datalink_client *register_snap_client(const unsigned char *desc,
                                      int (*rcvfunc)(skbuff *, net_device *, packet_type *, net_device *)) {
  datalink_client *proto = nullptr;
  bh_guard bh;
  spin_lock(&snap_lock);
  if (!find_snap_client(desc)) {
    proto = static_cast<datalink_client *>(kmalloc(sizeof(datalink_client), GFP_ATOMIC));
    if (proto) {
      memcpy(proto->type, desc, 5);
      proto->rcvfunc = rcvfunc;
      proto->header_length = 5 + 3;  // the identifier after the LLC header
      proto->request = snap_request;
      list_add_rcu(&proto->node, &snap_list);
    }
  }
  spin_unlock(&snap_lock);
  return proto;
}

void unregister_snap_client(datalink_client *proto) {
  local_bh_disable();
  spin_lock(&snap_lock);
  list_del_rcu(&proto->node);
  spin_unlock(&snap_lock);
  local_bh_enable();
  synchronize_net();
  kfree(proto);
}

}  // namespace zavik
