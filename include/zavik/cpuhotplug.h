// Processor hot-plug states: callbacks run as a processor comes up or goes
// down. With one processor the teardown callbacks never run.
#pragma once

namespace zavik {

enum cpuhp_state {
  CPUHP_INVALID = -1,
  CPUHP_OFFLINE = 0,
  CPUHP_RADIX_DEAD,
  CPUHP_SLUB_DEAD,
  CPUHP_SOFTIRQ_DEAD,
  CPUHP_ONLINE = 200,
};

// Registers startup/teardown for state (named name); invoke runs startup on
// the processors already up. Returns the state or a negative error number.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance);

inline int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int cpu),
                                     int (*teardown)(unsigned int cpu)) {
  return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

// The "mitigations=" boot option: "off", "auto" (the default) or "auto,nosmt".
int mitigations_parse_cmdline(char *arg);
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();

}  // namespace zavik
