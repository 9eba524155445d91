// The SoC's GPIO block at 0x18040000: direction (output enable, whose sense
// is inverted on AR934x and later), input, output with set/clear, per-line
// interrupts delivered on one line to the MISC controller, and the pin
// function registers. Board chips, LEDs and buttons attach to the pins.
#pragma once
#include <functional>
#include <vector>

#include "soc/layout.h"
#include "soc/regfile.h"

namespace zemu {

class Gpio : public MmioDevice {
 public:
  using Watcher = std::function<void(unsigned pin, bool level)>;

  Gpio(DeviceContext& ctx, const SocLayout& layout);
  void set_irq(IrqLine* irq) {
    irq_ = irq;
    update_irq();
  }
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;

  unsigned lines() const { return lines_; }
  // Board side: the level a button, chip or pull resistor puts on a pin; it
  // is what the pin carries while the SoC does not drive it.
  void drive_input(unsigned pin, bool level);
  bool level(unsigned pin) const { return pin < lines_ && ((levels() >> pin) & 1); }
  bool is_output(unsigned pin) const { return pin < lines_ && ((outputs() >> pin) & 1); }
  // Called on every change of a pin's level, in pin order.
  void watch(Watcher fn) { watchers_.push_back(std::move(fn)); }

  u32 function() const { return func_; }
  u32 function2() const { return func2_; }
  u8 output_select(unsigned pin) const;
  bool irq_level() const { return irq_level_; }

 private:
  u32 outputs() const { return (oe_inverted_ ? ~oe_ : oe_) & mask_; }
  u32 levels() const { return ((out_ & outputs()) | (ext_ & ~outputs())) & mask_; }
  u32 pending() const;
  void pins_changed();  // after any change of direction, output or input
  void update_irq();
  bool read_reg(u32 reg, u32& v);
  bool write_reg(u32 reg, u32 v);

  unsigned lines_;
  u32 mask_;
  bool oe_inverted_;
  bool func_6c_;
  unsigned out_select_words_;
  IrqLine* irq_ = nullptr;
  bool irq_level_ = false;
  std::vector<Watcher> watchers_;
  UnmodelledLog log_;

  u32 ext_ = 0;    // levels from the board
  u32 seen_ = 0;   // pin levels at the last evaluation
  u32 oe_ = 0, out_ = 0;
  u32 int_en_ = 0, int_type_ = 0, int_pol_ = 0, int_mask_ = 0;
  u32 edges_ = 0;  // latched edge interrupts, cleared by reading the pending register
  u32 func_ = 0, func2_ = 0;
  std::vector<u32> out_select_;
};

}  // namespace zemu
