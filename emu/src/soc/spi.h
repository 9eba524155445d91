// The SoC's SPI controller and flash window at 0x1f000000, with the chips
// on its chip-select lines: an SPI NOR flash on line 0 backed by an image
// file, and on the qvlyn boards the CPLD.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "common.h"
#include "device.h"
#include "flash/ops.h"
#include "flash/store.h"

namespace zemu {

inline constexpr u32 kSpiBase = 0x1f000000;
inline constexpr u32 kSpiWindowSize = 0x01000000;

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

class NandChip;

// SPI NOR flash answering in mode 0: RDID, RDSR (WIP), WREN, WRDI, READ,
// FAST_READ (one dummy byte), page program within 256-byte pages, and the
// 4 KiB, 64 KiB and chip erases with busy time. Its bytes are the store's;
// every program and erase is a flash operation of `ops` (the chip has no
// error bits: a failed one leaves the bytes unchanged).
class SpiNor : public SpiChip {
 public:
  SpiNor(DeviceContext& ctx, FlashStore& store, FlashOps* ops);
  // The chip size for an image: the next power of two of at least 64 KiB.
  static size_t size_for(size_t image_bytes);
  void select(bool selected) override;
  bool clock(u32 ioc) override;
  void reset() override;

  const u8* data() const { return store_.data(); }
  size_t size() const { return store_.size(); }
  u8 status() const;

 private:
  void byte_in(u8 b);
  u8 next_out();

  DeviceContext& ctx_;
  FlashStore& store_;
  FlashOps* ops_;
  bool selected_ = false;
  unsigned bit_ = 0;  // bits of the current byte seen
  u8 in_ = 0;
  u8 out_ = 0xff;     // byte being shifted out
  unsigned count_ = 0;  // bytes of this command so far
  u8 cmd_ = 0;
  u32 addr_ = 0;
  bool wel_ = false;
  u64 busy_until_ = 0;
  u32 page_base_ = 0;  // page program: start of the page
  std::vector<u8> pending_;  // page program data, applied at deselect
};

// The qvlyn board CPLD: one-byte commands, a 9-bit output register whose
// changes are reported on stderr (its LEDs), and the NAND data path: the
// bytes of command 0x08 go to the NAND chip as command, address or data
// cycles by outputs 6 (CLE) and 5 (ALE) while output 7 (nCE) is low, and
// command 0x0a reads data cycles from it.
class QvlynCpld : public SpiChip {
 public:
  void select(bool selected) override;
  bool clock(u32 ioc) override;
  void reset() override;

  u32 outputs() const { return outputs_; }
  // The board's NAND chip (null: none) and what follows each cycle written.
  void connect_nand(NandChip* const& chip, std::function<void()> after_write) {
    nand_ = &chip;
    after_write_ = std::move(after_write);
  }

 private:
  void byte_in(u8 b);
  void nand_write(u8 b);

  bool selected_ = false;
  unsigned bit_ = 0;
  u8 in_ = 0;
  unsigned count_ = 0;
  u8 cmd_ = 0;
  bool dual_ = false;  // data bytes of the write command come two bits per clock
  u32 outputs_ = 0;
  u8 out_ = 0xff;  // NAND byte being shifted out by command 0x0a
  std::vector<u8> pending_;  // bytes of a write in progress; the last one is the idle byte
  NandChip* const* nand_ = nullptr;
  std::function<void()> after_write_;
};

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

// Checks a flash image file (regular, at most 16 MiB) and gives its size;
// false with a message.
bool check_flash_image(const std::string& path, size_t& size);

}  // namespace zemu
