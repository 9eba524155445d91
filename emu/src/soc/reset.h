// The reset control block at 0x18060000: revision ID, device reset (bit 24
// resets the whole chip), the MISC interrupt controller behind processor line
// IP6, the IP2/IP3 cascade status of the newer SoCs, the bootstrap straps and
// the watchdog.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "soc/clocks.h"
#include "soc/layout.h"
#include "soc/regfile.h"

namespace zemu {

struct ResetControlWiring {
  IrqLine* ip2 = nullptr;  // processor lines the controllers drive
  IrqLine* ip3 = nullptr;
  IrqLine* ip6 = nullptr;
  std::function<void()> chip_reset;  // full-chip reset: the board restarts
};

class ResetControl : public MmioDevice {
 public:
  ResetControl(DeviceContext& ctx, const BoardProfile& board, const SocLayout& layout, const SocClocks& clocks,
               ResetControlWiring wiring);
  ~ResetControl() override;
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;

  // Interrupt inputs for the SoC's sources: MISC line 0..31, and a bit of the
  // IP2/IP3 cascade status (only on SoCs that have it, else null).
  IrqLine* misc_input(unsigned line);
  IrqLine* cascade_input(unsigned bit);
  // AR71xx: the PCI interrupt inputs (status +0x18, enable +0x1C, to IP2).
  IrqLine* pci_input(unsigned bit);

  u32 misc_pending() const { return misc_status() & misc_enable_; }
  u32 device_reset() const { return reset_; }
  u32 device_reset2() const { return reset2_; }
  // The device reset words' power-on values (default 0); setting them also
  // sets the words.
  void set_power_on_reset(u32 reset, u32 reset2);
  u32 power_on_reset() const { return reset_power_on_; }
  u32 power_on_reset2() const { return reset2_power_on_; }
  // Straps the board sets beyond its profile's bootstrap value.
  void set_bootstrap_bits(u32 bits) { bootstrap_extra_ |= bits; }
  bool watchdog_running() const { return (wdt_ctrl_ & 3) != 0; }
  // Called with the old and new device reset word on every write of it.
  void watch_device_reset(std::function<void(u32, u32)> fn) { reset_watchers_.push_back(std::move(fn)); }
  void watch_device_reset2(std::function<void(u32, u32)> fn) { reset2_watchers_.push_back(std::move(fn)); }

 private:
  class Input;
  u32 misc_status() const { return misc_level_; }
  void set_misc(unsigned line, bool level);
  void set_cascade(unsigned bit, bool level);
  void set_pci(unsigned bit, bool level);
  void update_irqs();
  bool read_reg(u32 reg, u32& v);  // false: no register at this offset
  void write_reg(u32 reg, u32 value, u32 offset, unsigned size);
  u32 wdt_count(u64 now) const;
  void wdt_arm();
  void wdt_schedule(u64 when);
  void wdt_expired();

  DeviceContext& ctx_;
  const BoardProfile& board_;
  SocLayout layout_;
  ResetControlWiring wiring_;
  u64 wdt_hz_;
  std::vector<std::unique_ptr<Input>> misc_inputs_, cascade_inputs_, pci_inputs_;
  UnmodelledLog log_;

  u32 reset_ = 0, reset2_ = 0;
  u32 reset_power_on_ = 0, reset2_power_on_ = 0;
  u32 bootstrap_extra_ = 0;
  u32 pci_status_ = 0, pci_enable_ = 0;  // AR71xx
  // AR933x: the WMAC's bootstrap bit 0x10 reads set from power-on until its
  // reset (device reset bit 0x800) has been set and cleared.
  bool wmac_ready_ = false;
  u32 bootstrap() const;
  u32 misc_enable_ = 0;
  u32 misc_level_ = 0;  // the sources are levels, pending while asserted
  u32 cascade_ = 0;
  // Watchdog: the counter was loaded with wdt_load_ at cycle wdt_loaded_at_
  // and counts down at the watchdog clock to 0.
  u32 wdt_ctrl_ = 0;
  u32 wdt_load_ = 0;
  u64 wdt_loaded_at_ = 0;
  u64 wdt_deadline_ = ~0ull;  // cycle of expiry, ~0 when disarmed
  u64 wdt_event_ = 0;
  u64 wdt_event_at_ = 0;
  bool wdt_fired_ = false;       // this reset comes from the watchdog
  bool wdt_last_reset_ = false;  // control bit 31
  std::vector<std::function<void(u32, u32)>> reset_watchers_, reset2_watchers_;
};

}  // namespace zemu
