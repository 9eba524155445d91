// PM QoS constraints: per-class requests with an aggregate, announced on
// notifier chains, and flag sets aggregated by OR.
#pragma once

#include <zavik/list.h>
#include <zavik/miscdevice.h>
#include <zavik/notifier.h>
#include <zavik/plist.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct seq_file;

enum {
  PM_QOS_RESERVED = 0,
  PM_QOS_CPU_DMA_LATENCY = 1,
  PM_QOS_NETWORK_LATENCY = 2,
  PM_QOS_NETWORK_THROUGHPUT = 3,
  PM_QOS_MEMORY_BANDWIDTH = 4,
  PM_QOS_NUM_CLASSES = 5,
};

inline constexpr s32 PM_QOS_DEFAULT_VALUE = -1;  // in an add or update: the class default
inline constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000000000;
inline constexpr s32 PM_QOS_NETWORK_LAT_DEFAULT_VALUE = 2000000000;
inline constexpr s32 PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE = 0;
inline constexpr s32 PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE = 0;

enum pm_qos_type {
  PM_QOS_UNITIALIZED = 0,
  PM_QOS_MAX = 1,
  PM_QOS_MIN = 2,
  PM_QOS_SUM = 3,
};

enum pm_qos_req_action {
  PM_QOS_ADD_REQ = 0,
  PM_QOS_UPDATE_REQ = 1,
  PM_QOS_REMOVE_REQ = 2,
};

struct pm_qos_constraints {
  plist_head list;  // requests, ascending by value
  s32 target_value;
  s32 default_value;
  s32 no_constraint_value;
  pm_qos_type type;
  blocking_notifier_head *notifiers;
};

struct pm_qos_object {
  pm_qos_constraints *constraints;
  miscdevice pm_qos_power_miscdev;
  const char *name;
};

// Owned by the caller; zeroed when removed. Inactive while pm_qos_class is 0.
struct pm_qos_request {
  plist_node node;
  int pm_qos_class;
  delayed_work work;  // returns the request to the default after a timeout
};

struct pm_qos_flags_request {
  list_head node;
  s32 flags;
};

struct pm_qos_flags {
  list_head list;
  s32 effective_flags;
};

// 1 when the aggregate changed, else 0.
int pm_qos_update_target(pm_qos_constraints *c, plist_node *node, pm_qos_req_action action, int value);
// True when the effective flags changed.
bool pm_qos_update_flags(pm_qos_flags *pqf, pm_qos_flags_request *req, pm_qos_req_action action, s32 val);
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request *req);
void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
int pm_qos_request(int pm_qos_class);
int pm_qos_request_active(struct pm_qos_request *req);
s32 pm_qos_read_value(pm_qos_constraints *c);
int pm_qos_add_notifier(int pm_qos_class, notifier_block *notifier);
int pm_qos_remove_notifier(int pm_qos_class, notifier_block *notifier);

// The class's object (NULL outside 1..4), its user device's operations and
// the debugfs listing of a class (private data: its object).
pm_qos_object *pm_qos_class_object(int pm_qos_class);
extern const file_operations pm_qos_power_fops;
int pm_qos_dbg_show_requests(seq_file *s, void *unused);

}  // namespace zavik
