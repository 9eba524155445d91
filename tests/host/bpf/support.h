// The map tests' fixture: the host task gets credentials, a locked-memory
// limit and a privilege switch, and every test ends with the kmalloc blocks
// it started with.
#pragma once

#include <gtest/gtest.h>
#include <zavik/bpf.h>
#include <zavik/cred.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>

namespace zavik::bpf_test {

// What capable() answers in these tests.
extern bool privileged;

class MapTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A map of type made through its operations, as map create does; nullptr
  // with *err set when the type refuses the attributes.
  bpf_map *create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0, int *err = nullptr);
  void destroy(bpf_map *map);

  user_struct user_{};
  cred cred_{};
  signal_struct *signal_ = nullptr;
  long live_ = 0;
};

}  // namespace zavik::bpf_test
