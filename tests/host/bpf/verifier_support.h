// The verifier tests' stand-ins (verifier_support.cpp).
#pragma once

#include <zavik/bpf.h>
#include <zavik/bpf_verifier.h>

namespace zavik::bpf_verifier_test {

inline constexpr unsigned int MAX_FDS = 70;
// What capable() answers.
extern bool privileged;
// The map each descriptor names (nullptr: not open; map_type 0: not a map).
extern bpf_map *fd_maps[MAX_FDS];
// The one helper routine bpf_helper_changes_pkt_data names.
u64 test_pkt_mover(u64, u64, u64, u64, u64);

}  // namespace zavik::bpf_verifier_test
