// Host half of the initial namespace proxy, which the mount code fills in
// when it makes the first mount namespace.
#include <zavik/ipc.h>
#include <zavik/nsproxy.h>

namespace zavik {

__weak nsproxy init_nsproxy = {.count = 1, .uts_ns = nullptr, .ipc_ns = nullptr, .mnt_ns = nullptr,
                               .pid_ns_for_children = nullptr, .net_ns = nullptr, .cgroup_ns = nullptr};
// The SysV namespace record the real proxy points at; no host test uses it.
__weak sysv_ns init_ipc_ns;

}  // namespace zavik
