// Open service access points: a list changed under a lock with bottom
// halves off and read under RCU; a SAP lives while it holds references.
#include <net/llc.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/rculist.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>

namespace zavik {

namespace {

DEFINE_SPINLOCK(llc_sap_list_lock);
LIST_HEAD(llc_sap_list);

// The open SAP with value lsap, without a reference.
llc_sap *__llc_sap_find(u8 lsap) {
  llc_sap *sap;
  list_for_each_entry(sap, &llc_sap_list, node) {
    if (sap->laddr.lsap == lsap)
      return sap;
  }
  return nullptr;
}

llc_sap *llc_sap_alloc() {
  auto *sap = static_cast<llc_sap *>(kzalloc(sizeof(llc_sap), GFP_ATOMIC));
  if (!sap)
    return nullptr;
  sap->state = LLC_SAP_STATE_ACTIVE;
  refcount_set(&sap->refcnt, 1);
  for (unsigned i = 0; i < LLC_SK_LADDR_HASH_ENTRIES; i++)
    sap->sk_laddr_hash[i].first = 2 * i + 1;
  for (unsigned i = 0; i < LLC_SK_DEV_HASH_ENTRIES; i++)
    sap->sk_dev_hash[i].first = 2 * i + 1;
  return sap;
}

}  // namespace

llc_sap *llc_sap_open(u8 lsap, int (*rcv)(skbuff *, net_device *, packet_type *, net_device *)) {
  llc_sap *sap = nullptr;
  bh_guard bh;
  spin_lock(&llc_sap_list_lock);
  if (!__llc_sap_find(lsap)) {
    sap = llc_sap_alloc();
    if (sap) {
      sap->laddr.lsap = lsap;
      sap->rcv_func = rcv;
      list_add_tail_rcu(&sap->node, &llc_sap_list);
    }
  }
  spin_unlock(&llc_sap_list_lock);
  return sap;
}

llc_sap *llc_sap_find(u8 lsap) {
  rcu_read_guard rcu;
  llc_sap *sap = __llc_sap_find(lsap);
  if (sap && !refcount_inc_not_zero(&sap->refcnt))
    sap = nullptr;
  return sap;
}

void llc_sap_close(llc_sap *sap) {
  WARN_ON(sap->sk_count);
  local_bh_disable();
  spin_lock(&llc_sap_list_lock);
  list_del_rcu(&sap->node);
  spin_unlock(&llc_sap_list_lock);
  local_bh_enable();
  kfree_rcu(sap, rcu);
}

}  // namespace zavik
