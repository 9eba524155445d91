// Processor hot-plug states: callbacks run as a processor comes up or goes
// down. The one processor is online from early start-up and never goes down,
// so only registration runs callbacks (the start-up ones, when asked).
#pragma once

#include <zavik/list.h>

namespace zavik {

enum cpuhp_state {
  CPUHP_INVALID = -1,
  CPUHP_OFFLINE = 0,
  CPUHP_SLUB_DEAD = 12,
  CPUHP_MM_WRITEBACK_DEAD = 13,
  CPUHP_SOFTIRQ_DEAD = 15,
  CPUHP_BLOCK_SOFTIRQ_DEAD = 21,
  CPUHP_BLK_MQ_DEAD = 24,
  CPUHP_FS_BUFF_DEAD = 25,
  CPUHP_PRINTK_DEAD = 26,
  CPUHP_RADIX_DEAD = 29,
  CPUHP_PAGE_ALLOC_DEAD = 30,
  CPUHP_NET_DEV_DEAD = 31,
  CPUHP_TOPOLOGY_PREPARE = 53,
  CPUHP_BP_PREPARE_DYN = 64,  // asks for the first free state of 64..84
  CPUHP_BP_PREPARE_DYN_END = 84,
  CPUHP_AP_BASE_CACHEINFO_ONLINE = 157,
  CPUHP_AP_ONLINE_DYN = 158,  // asks for the first free state of 158..188
  CPUHP_AP_ONLINE_DYN_END = 188,
  CPUHP_ONLINE = 192,
};

// Registers startup/teardown for state (named name); invoke runs startup
// for the running processor at once. 0, the state allocated for a dynamic
// request, or a negative error number.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance);
int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                                   int (*teardown)(unsigned int cpu), bool multi_instance);
// The same for a step whose callbacks take an instance node too.
int __cpuhp_setup_state_multi(int state, const char *name, int (*startup)(unsigned int cpu, hlist_node *node),
                              int (*teardown)(unsigned int cpu, hlist_node *node));
void __cpuhp_remove_state(int state, bool invoke);
void __cpuhp_remove_state_cpuslocked(int state, bool invoke);
int __cpuhp_state_add_instance(int state, hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(int state, hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(int state, hlist_node *node, bool invoke);

inline int cpuhp_setup_state(int state, const char *name, int (*startup)(unsigned int cpu),
                             int (*teardown)(unsigned int cpu)) {
  return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
inline int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int cpu),
                                     int (*teardown)(unsigned int cpu)) {
  return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
inline void cpuhp_remove_state(int state) { __cpuhp_remove_state(state, true); }
inline void cpuhp_remove_state_nocalls(int state) { __cpuhp_remove_state(state, false); }

// The "mitigations=" boot option: "off", "auto" (the default) or "auto,nosmt".
int mitigations_parse_cmdline(char *arg);
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();

}  // namespace zavik
