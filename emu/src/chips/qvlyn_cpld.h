// The qvlyn board's CPLD on the SPI bus: its output register (the LEDs and
// the NAND control lines) and the NAND data path.
#pragma once
#include <functional>
#include <vector>

#include "common.h"
#include "soc/spi.h"

namespace zemu {

class NandChip;

// The qvlyn board CPLD: one-byte commands, a 9-bit output register (its LEDs
// and the NAND control lines), and the NAND data path: the
// bytes of command 0x08 go to the NAND chip as command, address or data
// cycles by outputs 6 (CLE) and 5 (ALE) while output 7 (nCE) is low, and
// command 0x0a reads data cycles from it.
class QvlynCpld : public SpiChip {
 public:
  void select(bool selected) override;
  bool clock(u32 ioc) override;
  void reset() override;

  u32 outputs() const { return outputs_; }
  // Reports each command, configuration byte and output change on stderr
  // (off by default: a boot moves tens of thousands of NAND bytes through).
  void set_trace(bool on) { trace_ = on; }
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
  bool trace_ = false;
  bool dual_ = false;  // data bytes of the write command come two bits per clock
  u32 outputs_ = 0;
  u8 out_ = 0xff;  // NAND byte being shifted out by command 0x0a
  std::vector<u8> pending_;  // bytes of a write in progress; the last one is the idle byte
  NandChip* const* nand_ = nullptr;
  std::function<void()> after_write_;
};

}  // namespace zemu
