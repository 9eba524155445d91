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
// The instruction walk bpf_check runs (nullptr: refuse with -EINVAL).
extern int (*walk)(verifier_env *env);

}  // namespace zavik::bpf_verifier_test
