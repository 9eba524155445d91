// The DDR controller at 0x18000000: the write-buffer flush registers (one
// word per channel; writing 1 starts a flush, which reads back busy in bit 0
// until the buffered writes have drained) and, on AR71xx, the eight PCI
// window registers.
#pragma once
#include <vector>

#include "soc/layout.h"
#include "soc/regfile.h"

namespace zemu {

class DdrController : public MmioDevice {
 public:
  // Processor cycles a flush keeps its busy bit: the controller drains a few
  // bursts.
  static constexpr u64 kFlushCycles = 40;

  DdrController(DeviceContext& ctx, const SocLayout& layout);
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;

  u64 flushes(unsigned channel) const { return channel < flushes_.size() ? flushes_[channel] : 0; }
  u32 pci_window(unsigned n) const { return n < 8 ? pci_win_[n] : 0; }

 private:
  bool flush_channel(u32 offset, unsigned& ch) const;

  DeviceContext& ctx_;
  u32 flush_base_;
  bool pci_windows_;
  std::vector<u64> busy_until_;
  std::vector<u64> flushes_;  // flushes started per channel
  u32 pci_win_[8] = {};
  UnmodelledLog log_;
};

}  // namespace zemu
