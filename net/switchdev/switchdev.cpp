// Requests to switch ports: attribute get and set, object add and delete,
// the two-phase transaction, deferral to the system workqueue under the
// routing-netlink mutex, parent ids, and the event chain.
#include <net/switchdev.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

// ---- Deferred requests ----------------------------------------------------------------

using deferred_func = void (*)(net_device *dev, const void *data);

struct switchdev_deferred_item {
  list_head list;
  net_device *dev;
  deferred_func func;
  alignas(8) unsigned char data[];
};

LIST_HEAD(deferred);
DEFINE_SPINLOCK(deferred_lock);

switchdev_deferred_item *switchdev_deferred_dequeue() {
  bh_guard bh;
  spin_lock(&deferred_lock);
  switchdev_deferred_item *dfitem = nullptr;
  if (!list_empty(&deferred)) {
    dfitem = list_first_entry(&deferred, switchdev_deferred_item, list);
    list_del(&dfitem->list);
  }
  spin_unlock(&deferred_lock);
  return dfitem;
}

void switchdev_deferred_process_work(work_struct *) {
  rtnl_lock();
  switchdev_deferred_process();
  rtnl_unlock();
}
work_struct deferred_process_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(deferred_process_work.entry),
                                     switchdev_deferred_process_work};

int switchdev_deferred_enqueue(net_device *dev, const void *data, size_t data_len, deferred_func func) {
  auto *dfitem = static_cast<switchdev_deferred_item *>(kmalloc(sizeof(switchdev_deferred_item) + data_len,
                                                                GFP_ATOMIC));
  if (!dfitem)
    return -ENOMEM;
  dfitem->dev = dev;
  dfitem->func = func;
  memcpy(dfitem->data, data, data_len);
  dev_hold(dev);
  local_bh_disable();
  spin_lock(&deferred_lock);
  list_add_tail(&dfitem->list, &deferred);
  spin_unlock(&deferred_lock);
  local_bh_enable();
  schedule_work(&deferred_process_work);
  return 0;
}

// ---- Transactions ---------------------------------------------------------------------

void switchdev_trans_init(switchdev_trans *trans) { INIT_LIST_HEAD(&trans->item_list); }

void switchdev_trans_items_destroy(switchdev_trans *trans) {
  while (!list_empty(&trans->item_list)) {
    switchdev_trans_item *tritem = list_first_entry(&trans->item_list, switchdev_trans_item, list);
    list_del(&tritem->list);
    tritem->destructor(tritem->data);
  }
}

void switchdev_trans_items_warn_destroy(net_device *dev, switchdev_trans *trans) {
  if (!list_empty(&trans->item_list)) {
    WARN(true, "%s: transaction item queue is not empty.\n", dev->name);
    switchdev_trans_items_destroy(trans);
  }
}

// ---- Attributes -----------------------------------------------------------------------

int __switchdev_port_attr_set(net_device *dev, const switchdev_attr *attr, switchdev_trans *trans) {
  const switchdev_ops *ops = dev->switchdev_ops_;
  int err = -EOPNOTSUPP;
  if (ops && ops->switchdev_port_attr_set) {
    err = ops->switchdev_port_attr_set(dev, attr, trans);
    goto done;
  }
  if (attr->flags & SWITCHDEV_F_NO_RECURSE)
    goto done;
  {
    list_head *iter = &dev->adj_list.lower;
    while (net_device *lower_dev = netdev_lower_get_next(dev, &iter)) {
      err = __switchdev_port_attr_set(lower_dev, attr, trans);
      if (err)
        break;
    }
  }
done:
  if (err == -EOPNOTSUPP && (attr->flags & SWITCHDEV_F_SKIP_EOPNOTSUPP))
    err = 0;
  return err;
}

int switchdev_port_attr_set_now(net_device *dev, const switchdev_attr *attr) {
  switchdev_trans trans;
  switchdev_trans_init(&trans);
  trans.ph_prepare = true;
  int err = __switchdev_port_attr_set(dev, attr, &trans);
  if (err) {
    if (err != -EOPNOTSUPP)
      switchdev_trans_items_destroy(&trans);
    return err;
  }
  trans.ph_prepare = false;
  err = __switchdev_port_attr_set(dev, attr, &trans);
  WARN(err, "%s: Commit of attribute (id=%d) failed.\n", dev->name, attr->id);
  switchdev_trans_items_warn_destroy(dev, &trans);
  return err;
}

void switchdev_port_attr_set_deferred(net_device *dev, const void *data) {
  const auto *attr = static_cast<const switchdev_attr *>(data);
  int err = switchdev_port_attr_set_now(dev, attr);
  if (err && err != -EOPNOTSUPP)
    netdev_err(dev, "failed (err=%d) to set attribute (id=%d)\n", err, attr->id);
  if (attr->complete)
    attr->complete(dev, err, attr->complete_priv);
}

// ---- Objects --------------------------------------------------------------------------

size_t switchdev_obj_size(const switchdev_obj *obj) {
  switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_VLAN:
      return sizeof(switchdev_obj_port_vlan);
    case SWITCHDEV_OBJ_ID_PORT_MDB:
      return sizeof(switchdev_obj_port_mdb);
    default:
      BUG();
  }
  return 0;
}

int __switchdev_port_obj_add(net_device *dev, const switchdev_obj *obj, switchdev_trans *trans) {
  const switchdev_ops *ops = dev->switchdev_ops_;
  if (ops && ops->switchdev_port_obj_add)
    return ops->switchdev_port_obj_add(dev, obj, trans);
  int err = -EOPNOTSUPP;
  list_head *iter = &dev->adj_list.lower;
  while (net_device *lower_dev = netdev_lower_get_next(dev, &iter)) {
    err = __switchdev_port_obj_add(lower_dev, obj, trans);
    if (err)
      break;
  }
  return err;
}

int switchdev_port_obj_add_now(net_device *dev, const switchdev_obj *obj) {
  ASSERT_RTNL();
  switchdev_trans trans;
  switchdev_trans_init(&trans);
  trans.ph_prepare = true;
  int err = __switchdev_port_obj_add(dev, obj, &trans);
  if (err) {
    if (err != -EOPNOTSUPP)
      switchdev_trans_items_destroy(&trans);
    return err;
  }
  trans.ph_prepare = false;
  err = __switchdev_port_obj_add(dev, obj, &trans);
  WARN(err, "%s: Commit of object (id=%d) failed.\n", dev->name, obj->id);
  switchdev_trans_items_warn_destroy(dev, &trans);
  return err;
}

void switchdev_port_obj_add_deferred(net_device *dev, const void *data) {
  const auto *obj = static_cast<const switchdev_obj *>(data);
  int err = switchdev_port_obj_add_now(dev, obj);
  if (err && err != -EOPNOTSUPP)
    netdev_err(dev, "failed (err=%d) to add object (id=%d)\n", err, obj->id);
  if (obj->complete)
    obj->complete(dev, err, obj->complete_priv);
}

int switchdev_port_obj_del_now(net_device *dev, const switchdev_obj *obj) {
  const switchdev_ops *ops = dev->switchdev_ops_;
  if (ops && ops->switchdev_port_obj_del)
    return ops->switchdev_port_obj_del(dev, obj);
  int err = -EOPNOTSUPP;
  list_head *iter = &dev->adj_list.lower;
  while (net_device *lower_dev = netdev_lower_get_next(dev, &iter)) {
    err = switchdev_port_obj_del_now(lower_dev, obj);
    if (err)
      break;
  }
  return err;
}

void switchdev_port_obj_del_deferred(net_device *dev, const void *data) {
  const auto *obj = static_cast<const switchdev_obj *>(data);
  int err = switchdev_port_obj_del_now(dev, obj);
  if (err && err != -EOPNOTSUPP)
    netdev_err(dev, "failed (err=%d) to del object (id=%d)\n", err, obj->id);
  if (obj->complete)
    obj->complete(dev, err, obj->complete_priv);
}

ATOMIC_NOTIFIER_HEAD(switchdev_notif_chain);

}  // namespace

void switchdev_trans_item_enqueue(switchdev_trans *trans, void *data, void (*destructor)(const void *data),
                                  switchdev_trans_item *tritem) {
  tritem->data = data;
  tritem->destructor = destructor;
  list_add_tail(&tritem->list, &trans->item_list);
}

void *switchdev_trans_item_dequeue(switchdev_trans *trans) {
  BUG_ON(list_empty(&trans->item_list));
  switchdev_trans_item *tritem = list_first_entry(&trans->item_list, switchdev_trans_item, list);
  list_del(&tritem->list);
  return tritem->data;
}

void switchdev_deferred_process() {
  ASSERT_RTNL();
  while (switchdev_deferred_item *dfitem = switchdev_deferred_dequeue()) {
    dfitem->func(dfitem->dev, dfitem->data);
    dev_put(dfitem->dev);
    kfree(dfitem);
  }
}

int switchdev_port_attr_get(net_device *dev, switchdev_attr *attr) {
  const switchdev_ops *ops = dev->switchdev_ops_;
  if (ops && ops->switchdev_port_attr_get)
    return ops->switchdev_port_attr_get(dev, attr);
  if (attr->flags & SWITCHDEV_F_NO_RECURSE)
    return -EOPNOTSUPP;
  // Every port below must give the same answer.
  switchdev_attr first = {.orig_dev = attr->orig_dev, .id = SWITCHDEV_ATTR_ID_UNDEFINED, .flags = 0,
                          .complete_priv = nullptr, .complete = nullptr, .u = {}};
  int err = -EOPNOTSUPP;
  list_head *iter = &dev->adj_list.lower;
  while (net_device *lower_dev = netdev_lower_get_next(dev, &iter)) {
    err = switchdev_port_attr_get(lower_dev, attr);
    if (err)
      break;
    if (first.id == SWITCHDEV_ATTR_ID_UNDEFINED)
      first = *attr;
    else if (memcmp(&first, attr, sizeof(*attr)))
      return -ENODATA;
  }
  return err;
}

int switchdev_port_attr_set(net_device *dev, const switchdev_attr *attr) {
  if (attr->flags & SWITCHDEV_F_DEFER)
    return switchdev_deferred_enqueue(dev, attr, sizeof(*attr), switchdev_port_attr_set_deferred);
  ASSERT_RTNL();
  return switchdev_port_attr_set_now(dev, attr);
}

int switchdev_port_obj_add(net_device *dev, const switchdev_obj *obj) {
  if (obj->flags & SWITCHDEV_F_DEFER)
    return switchdev_deferred_enqueue(dev, obj, switchdev_obj_size(obj), switchdev_port_obj_add_deferred);
  ASSERT_RTNL();
  return switchdev_port_obj_add_now(dev, obj);
}

int switchdev_port_obj_del(net_device *dev, const switchdev_obj *obj) {
  if (obj->flags & SWITCHDEV_F_DEFER)
    return switchdev_deferred_enqueue(dev, obj, switchdev_obj_size(obj), switchdev_port_obj_del_deferred);
  ASSERT_RTNL();
  return switchdev_port_obj_del_now(dev, obj);
}

bool switchdev_port_same_parent_id(net_device *a, net_device *b) {
  switchdev_attr a_attr = {.orig_dev = a, .id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID, .flags = 0,
                           .complete_priv = nullptr, .complete = nullptr, .u = {}};
  switchdev_attr b_attr = {.orig_dev = b, .id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID, .flags = 0,
                           .complete_priv = nullptr, .complete = nullptr, .u = {}};
  if (switchdev_port_attr_get(a, &a_attr) || switchdev_port_attr_get(b, &b_attr))
    return false;
  return a_attr.u.ppid.id_len == b_attr.u.ppid.id_len &&
         !memcmp(a_attr.u.ppid.id, b_attr.u.ppid.id, a_attr.u.ppid.id_len);
}

int register_switchdev_notifier(notifier_block *nb) {
  return atomic_notifier_chain_register(&switchdev_notif_chain, nb);
}

int unregister_switchdev_notifier(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&switchdev_notif_chain, nb);
}

int call_switchdev_notifiers(unsigned long val, net_device *dev, switchdev_notifier_info *info) {
  info->dev = dev;
  return atomic_notifier_call_chain(&switchdev_notif_chain, val, info);
}

}  // namespace zavik
