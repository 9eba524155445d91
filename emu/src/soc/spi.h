// The SoC's SPI controller and flash window at 0x1f000000, and the
// interface of the chips on its chip-select lines (chips/spi_nor.h,
// chips/qvlyn_cpld.h).
#pragma once
#include <vector>

#include "bus.h"
#include "common.h"
#include "device.h"

namespace zemu {

inline constexpr u32 kSpiBase = 0x1f000000;
inline constexpr u32 kSpiWindowSize = 0x01000000;
// The data lines in the I/O-control value a chip is clocked with.
inline constexpr u32 kSpiMosi = 1u << 0, kSpiMosi2 = 1u << 18;

// A chip on the bus. Lines are sampled at each rising clock edge while the
// chip is selected; the returned bit is what the chip drives on MISO for
// that clock.
class SpiChip {
 public:
  virtual ~SpiChip() = default;
  virtual void select(bool selected) = 0;
  // ioc: the I/O-control value (bit 0 MOSI, bit 18 the second data line).
  virtual bool clock(u32 ioc) = 0;
  virtual void reset() {}
};

class SpiNor;

// The controller: its register mode (bit-banged lines) and the window that
// reads the NOR chip on chip select 0.
class SpiController : public MmioDevice {
 public:
  explicit SpiController(DeviceContext& ctx) : ctx_(ctx) {}
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;

  // Puts a chip on chip-select line n (0..2; a low line selects it).
  void attach(unsigned line, SpiChip* chip) { chips_[line].push_back(chip); }
  void set_flash(SpiNor* nor) { flash_ = nor; }
  void remove_chip(unsigned line, SpiChip* chip);
  u32 ioc() const { return ioc_; }

 private:
  void set_ioc(u32 v);

  DeviceContext& ctx_;
  u32 fs_ = 0, ctrl_ = 0, ioc_ = 0x70000, rds_ = 0;
  std::vector<SpiChip*> chips_[3];
  SpiNor* flash_ = nullptr;
};

}  // namespace zemu
