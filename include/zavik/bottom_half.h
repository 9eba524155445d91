// Disabling bottom halves: softirqs do not run on this processor between
// local_bh_disable and the matching local_bh_enable (which runs the ones that
// became pending meanwhile).
#pragma once

namespace zavik {

void local_bh_disable();
void local_bh_enable();

// Keeps bottom halves disabled for the lifetime of the guard.
class bh_guard {
 public:
  [[nodiscard]] bh_guard() { local_bh_disable(); }
  ~bh_guard() { local_bh_enable(); }
  bh_guard(const bh_guard &) = delete;
  bh_guard &operator=(const bh_guard &) = delete;
};

}  // namespace zavik
