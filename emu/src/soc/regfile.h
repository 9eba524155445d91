// Helpers of the SoC block models: reporting accesses a model does not
// implement (once per register and direction, so a polling loop does not
// flood the log), and a block of plain configuration words such as the PLL
// and SRIF registers.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bus.h"
#include "device.h"

namespace zemu {

class UnmodelledLog {
 public:
  UnmodelledLog(DeviceContext& ctx, const char* device) : ctx_(ctx), device_(device) {}
  void report(u32 offset, unsigned size, bool write, u32 value) {
    if (seen_.insert({offset & ~3u, write}).second)
      ctx_.unmodelled(device_, offset, size, write, value);
  }

 private:
  DeviceContext& ctx_;
  const char* device_;
  std::set<std::pair<u32, bool>> seen_;
};

// Configuration words that read back what was last written and return to
// their power-on values on a board reset. Writing one changes nothing else:
// the clock rates are those the board powered up with.
class RegisterFile : public MmioDevice {
 public:
  RegisterFile(DeviceContext& ctx, const char* name, std::map<u32, u32> power_on)
      : power_on_(std::move(power_on)), regs_(power_on_), log_(ctx, name) {}
  u32 mmio_read(u32 offset, unsigned size) override {
    auto it = regs_.find(offset & ~3u);
    if (it == regs_.end()) {
      log_.report(offset, size, false, 0);
      return 0;
    }
    return lane_read(it->second, offset, size);
  }
  void mmio_write(u32 offset, unsigned size, u32 value) override {
    auto it = regs_.find(offset & ~3u);
    if (it == regs_.end()) {
      log_.report(offset, size, true, value);
      return;
    }
    u32 old = it->second;
    it->second = lane_merge(it->second, offset, size, value);
    for (auto& fn : watchers_)
      fn(it->first, old, it->second);
  }
  void reset() override { regs_ = power_on_; }
  // A word (0 when the block has none there), and its power-on value; setting
  // the power-on value sets the word too.
  u32 word(u32 offset) const {
    auto it = regs_.find(offset);
    return it == regs_.end() ? 0 : it->second;
  }
  u32 power_on(u32 offset) const {
    auto it = power_on_.find(offset);
    return it == power_on_.end() ? 0 : it->second;
  }
  void set_power_on(u32 offset, u32 value) { power_on_[offset] = regs_[offset] = value; }
  // Called with the offset, old and new value on each write of a word.
  void watch(std::function<void(u32, u32, u32)> fn) { watchers_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void(u32, u32, u32)>> watchers_;
  std::map<u32, u32> power_on_;
  std::map<u32, u32> regs_;
  UnmodelledLog log_;
};

}  // namespace zemu
