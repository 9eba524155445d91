// PM QoS constraints: each class keeps its requests in a list sorted by
// value and an aggregate (their minimum, maximum or sum) that power-saving
// code must respect; a change of the aggregate is announced on the class's
// notifier chain. User space takes part through one misc device per class,
// and debugfs lists each class's requests. Flag sets aggregate by OR.
#include <zavik/pm_qos.h>

#include <zavik/bug.h>
#include <zavik/debugfs.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/miscdevice.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

pm_qos_constraints cpu_dma_constraints = {
    PLIST_HEAD_INIT(cpu_dma_constraints.list), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, PM_QOS_MIN, &cpu_dma_lat_notifier,
};
pm_qos_constraints network_lat_constraints = {
    PLIST_HEAD_INIT(network_lat_constraints.list), PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    PM_QOS_NETWORK_LAT_DEFAULT_VALUE, PM_QOS_NETWORK_LAT_DEFAULT_VALUE, PM_QOS_MIN, &network_lat_notifier,
};
pm_qos_constraints network_tput_constraints = {
    PLIST_HEAD_INIT(network_tput_constraints.list), PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE, PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE, PM_QOS_MAX,
    &network_throughput_notifier,
};
pm_qos_constraints memory_bw_constraints = {
    PLIST_HEAD_INIT(memory_bw_constraints.list), PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE,
    PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE, PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE, PM_QOS_SUM, nullptr,
};

pm_qos_object cpu_dma_pm_qos = {&cpu_dma_constraints, {}, "cpu_dma_latency"};
pm_qos_object network_lat_pm_qos = {&network_lat_constraints, {}, "network_latency"};
pm_qos_object network_throughput_pm_qos = {&network_tput_constraints, {}, "network_throughput"};
pm_qos_object memory_bandwidth_pm_qos = {&memory_bw_constraints, {}, "memory_bandwidth"};

pm_qos_object *const pm_qos_array[PM_QOS_NUM_CLASSES] = {
    nullptr, &cpu_dma_pm_qos, &network_lat_pm_qos, &network_throughput_pm_qos, &memory_bandwidth_pm_qos,
};

s32 pm_qos_get_value(pm_qos_constraints *c) {
  if (plist_head_empty(&c->list))
    return c->no_constraint_value;
  switch (c->type) {
    case PM_QOS_MIN:
      return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
      return plist_last(&c->list)->prio;
    case PM_QOS_SUM: {
      s32 total = 0;
      plist_node *node;
      plist_for_each(node, &c->list) total += node->prio;
      return total;
    }
    default:
      WARN(1, "Unknown PM QoS type in %s\n", __func__);
      return PM_QOS_DEFAULT_VALUE;
  }
}

void pm_qos_work_fn(work_struct *work) {
  auto *req = container_of(to_delayed_work(work), struct pm_qos_request, work);
  __pm_qos_update_request(req, PM_QOS_DEFAULT_VALUE);
}

}  // namespace

s32 pm_qos_read_value(pm_qos_constraints *c) { return c->target_value; }

int pm_qos_update_target(pm_qos_constraints *c, plist_node *node, pm_qos_req_action action, int value) {
  int prev_value, curr_value, new_value;
  {
    irq_save_guard guard;
    prev_value = pm_qos_get_value(c);
    new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
    switch (action) {
      case PM_QOS_REMOVE_REQ:
        plist_del(node, &c->list);
        break;
      case PM_QOS_UPDATE_REQ:
        // The value is the node's priority: take it out and put it back.
        plist_del(node, &c->list);
        [[fallthrough]];
      case PM_QOS_ADD_REQ:
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
    }
    curr_value = pm_qos_get_value(c);
    c->target_value = curr_value;
  }
  if (prev_value == curr_value)
    return 0;
  if (c->notifiers)
    blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr_value), nullptr);
  return 1;
}

namespace {

void pm_qos_flags_remove_req(pm_qos_flags *pqf, pm_qos_flags_request *req) {
  s32 val = 0;
  list_del(&req->node);
  pm_qos_flags_request *r;
  list_for_each_entry(r, &pqf->list, node) val |= r->flags;
  pqf->effective_flags = val;
}

}  // namespace

bool pm_qos_update_flags(pm_qos_flags *pqf, pm_qos_flags_request *req, pm_qos_req_action action, s32 val) {
  irq_save_guard guard;
  const s32 prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
  switch (action) {
    case PM_QOS_REMOVE_REQ:
      pm_qos_flags_remove_req(pqf, req);
      break;
    case PM_QOS_UPDATE_REQ:
      pm_qos_flags_remove_req(pqf, req);
      [[fallthrough]];
    case PM_QOS_ADD_REQ:
      req->flags = val;
      INIT_LIST_HEAD(&req->node);
      list_add_tail(&req->node, &pqf->list);
      pqf->effective_flags |= val;
      break;
  }
  const s32 curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
  return prev_value != curr_value;
}

int pm_qos_request(int pm_qos_class) { return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints); }

int pm_qos_request_active(struct pm_qos_request *req) { return req->pm_qos_class != 0; }

void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value) {
  if (new_value != req->node.prio)
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ, new_value);
}

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value) {
  if (!req)
    return;
  if (pm_qos_request_active(req)) {
    WARN(1, KERN_ERR "pm_qos_add_request() called for already added request\n");
    return;
  }
  req->pm_qos_class = pm_qos_class;
  INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
  pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value) {
  if (!req)
    return;
  if (!pm_qos_request_active(req)) {
    WARN(1, KERN_ERR "pm_qos_update_request() called for unknown object\n");
    return;
  }
  cancel_delayed_work_sync(&req->work);
  __pm_qos_update_request(req, new_value);
}

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us) {
  if (!req)
    return;
  if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", "pm_qos_update_request_timeout"))
    return;
  cancel_delayed_work_sync(&req->work);
  if (new_value != req->node.prio)
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ, new_value);
  schedule_delayed_work(&req->work, usecs_to_jiffies(static_cast<unsigned int>(timeout_us)));
}

void pm_qos_remove_request(struct pm_qos_request *req) {
  if (!req)
    return;
  if (!pm_qos_request_active(req)) {
    WARN(1, KERN_ERR "pm_qos_remove_request() called for unknown object\n");
    return;
  }
  cancel_delayed_work_sync(&req->work);
  pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
                       PM_QOS_DEFAULT_VALUE);
  memset(req, 0, sizeof(*req));
}

int pm_qos_add_notifier(int pm_qos_class, notifier_block *notifier) {
  return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, notifier_block *notifier) {
  return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

// ---- The user devices and the debugfs files ---------------------------------------

namespace {

int find_pm_qos_object_by_minor(int minor) {
  for (int c = PM_QOS_CPU_DMA_LATENCY; c < PM_QOS_NUM_CLASSES; c++)
    if (minor == pm_qos_array[c]->pm_qos_power_miscdev.minor)
      return c;
  return -1;
}

int pm_qos_power_open(inode *inode, file *filp) {
  const int pm_qos_class = find_pm_qos_object_by_minor(static_cast<int>(MINOR(inode->i_rdev)));
  if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY)
    return -EPERM;
  auto *req = static_cast<struct pm_qos_request *>(kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL));
  if (!req)
    return -ENOMEM;
  pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
  filp->private_data = req;
  return 0;
}

int pm_qos_power_release(inode *, file *filp) {
  auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
  pm_qos_remove_request(req);
  kfree(req);
  return 0;
}

ssize_t pm_qos_power_read(file *filp, char __user *buf, size_t count, loff_t *f_pos) {
  auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
  if (!req || !pm_qos_request_active(req))
    return -EINVAL;
  s32 value;
  {
    irq_save_guard guard;
    value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
  }
  // Read like a 4-byte buffer at the file position.
  if (*f_pos < 0)
    return -EINVAL;
  if (*f_pos >= static_cast<loff_t>(sizeof(value)))
    return 0;
  size_t n = sizeof(value) - static_cast<size_t>(*f_pos);
  if (n > count)
    n = count;
  if (copy_to_user(buf, reinterpret_cast<char *>(&value) + *f_pos, n))
    return -EFAULT;
  *f_pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t pm_qos_power_write(file *filp, const char __user *buf, size_t count, loff_t *) {
  s32 value;
  if (count == sizeof(s32)) {
    if (copy_from_user(&value, buf, sizeof(s32)))
      return -EFAULT;
  } else {
    int parsed;
    int ret = kstrtoint_from_user(buf, count, 16, &parsed);
    if (ret)
      return ret;
    value = parsed;
  }
  pm_qos_update_request(static_cast<struct pm_qos_request *>(filp->private_data), value);
  return static_cast<ssize_t>(count);
}

loff_t pm_qos_noop_llseek(file *filp, loff_t, int) { return filp->f_pos; }

const char *pm_qos_type_name(pm_qos_type type) {
  switch (type) {
    case PM_QOS_MAX:
      return "Maximum";
    case PM_QOS_MIN:
      return "Minimum";
    case PM_QOS_SUM:
      return "Sum";
    default:
      return "Unknown";
  }
}

}  // namespace

int pm_qos_dbg_show_requests(seq_file *s, void *) {
  auto *qos = static_cast<pm_qos_object *>(s->private_data);
  if (!qos) {
    pr_err("%s: bad qos param!\n", __func__);
    return -EINVAL;
  }
  pm_qos_constraints *c = qos->constraints;
  if (!c) {
    pr_err("%s: Bad constraints on qos?\n", __func__);
    return -EINVAL;
  }
  s32 tot_reqs = 0, active_reqs = 0;
  {
    irq_save_guard guard;
    if (plist_head_empty(&c->list)) {
      seq_puts(s, "Empty!\n");
      return 0;
    }
    struct pm_qos_request *req;
    plist_for_each_entry(req, &c->list, node) {
      const bool is_default = req->node.prio == c->default_value;
      tot_reqs++;
      if (!is_default)
        active_reqs++;
      seq_printf(s, "%d: %d: %s\n", tot_reqs, req->node.prio, is_default ? "Default" : "Active");
    }
  }
  seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", pm_qos_type_name(c->type),
             pm_qos_get_value(c), active_reqs, tot_reqs);
  return 0;
}

namespace {

int pm_qos_dbg_open(inode *inode, file *file) { return single_open(file, pm_qos_dbg_show_requests, inode->i_private); }

const file_operations pm_qos_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pm_qos_dbg_open,
    .release = single_release,
};

}  // namespace

const file_operations pm_qos_power_fops = {
    .llseek = pm_qos_noop_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

pm_qos_object *pm_qos_class_object(int pm_qos_class) {
  if (pm_qos_class <= 0 || pm_qos_class >= PM_QOS_NUM_CLASSES)
    return nullptr;
  return pm_qos_array[pm_qos_class];
}

namespace {

__init int pm_qos_power_init() {
  dentry *d = debugfs_create_dir("pm_qos", nullptr);
  for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
    pm_qos_object *qos = pm_qos_array[i];
    qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
    qos->pm_qos_power_miscdev.name = qos->name;
    qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
    debugfs_create_file(qos->name, 0444, d, qos, &pm_qos_debug_fops);
    int ret = misc_register(&qos->pm_qos_power_miscdev);
    if (ret < 0) {
      pr_err("pm_qos_param: %s setup failed\n", qos->name);
      return ret;
    }
  }
  return 0;
}
// Second of the late level.
__define_initcall_ordered(pm_qos_power_init, 7, "020");

}  // namespace

}  // namespace zavik
