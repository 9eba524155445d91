// Runs a cleanup however its scope is left, so an early return cannot skip it:
//   scope_exit unmount([&] { kern_unmount(mnt); });
// A stage of a set-up that undoes itself calls release() once the stage is
// kept, so the cleanup runs only when a later stage fails.
#pragma once

namespace zavik {

template <typename Fn>
class scope_exit {
 public:
  [[nodiscard]] explicit scope_exit(Fn fn) : fn_(fn) {}
  ~scope_exit() {
    if (armed_) fn_();
  }
  scope_exit(const scope_exit &) = delete;
  scope_exit &operator=(const scope_exit &) = delete;

  // The cleanup will not run.
  void release() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace zavik
