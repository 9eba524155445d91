// Memory nodes: this system has one; "no preference" is NUMA_NO_NODE.
#pragma once

namespace zavik {

inline constexpr int NUMA_NO_NODE = -1;

}  // namespace zavik
