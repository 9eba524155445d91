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

// A NOR chip model: what RDID answers, its size and sector, and the command
// sets it adds to the common ones.
struct NorModel {
  const char* name;
  u8 id[6];
  unsigned id_len;
  size_t size;        // 0: the image's size rounded up (the default chip)
  u32 sector;         // bytes erased by 0xd8 (0xdc)
  bool sfdp;          // answers 0x5a with a basic parameter table
  bool sst;           // AAI word program (0xad); powers up with BP0-BP2 set
  bool spansion;      // 4-byte opcodes, CLSR, program and erase error bits
  bool tb;            // status bit 5 puts the protected range at the bottom
};

// The models --nor-chip names ("" is the default chip); NULL for an unknown name.
const NorModel* find_nor_model(const std::string& name);
// Every model's name, for the option's help.
std::string nor_model_names();

// SPI NOR flash answering in mode 0: RDID, RDSR (WIP, WEL, BP0-BP2, TB or the
// error bits, SRWD), WRSR, WREN/WRDI, READ, FAST_READ (one dummy byte), page
// program within 256-byte pages, the 4 KiB, sector and chip erases with busy
// time, 4-byte addressing on chips above 16 MiB (0xb7/0xe9, the bank
// register 0x17/0x16), SFDP, SST's AAI word program and Spansion's 4-byte
// opcodes and CLSR by model. Programs and erases that touch the range the BP
// bits protect do nothing. Its bytes are the store's; every program and
// erase is a flash operation of `ops` (a failed one leaves the bytes
// unchanged; a Spansion chip also sets its error bit).
class SpiNor : public SpiChip {
 public:
  SpiNor(DeviceContext& ctx, FlashStore& store, FlashOps* ops, const NorModel* model = nullptr);
  // The chip size for an image: the model's, else the next power of two of
  // at least 64 KiB.
  static size_t size_for(size_t image_bytes, const NorModel* model = nullptr);
  void select(bool selected) override;
  bool clock(u32 ioc) override;
  void reset() override;

  const u8* data() const { return store_.data(); }
  size_t size() const { return store_.size(); }
  u8 status() const;
  // From flash operation n on, WIP stays set (a hung chip); 0: never.
  void stick_busy_at(u64 n) { stuck_at_ = n; }

 private:
  void byte_in(u8 b);
  u8 next_out();
  unsigned addr_len(u8 cmd) const;
  bool is_addressed(u8 cmd) const;
  bool is_program(u8 cmd) const { return cmd == 0x02 || cmd == 0x12; }
  bool is_read(u8 cmd) const { return cmd == 0x03 || cmd == 0x0b || cmd == 0x13 || cmd == 0x0c || cmd == 0x5a; }
  bool protects(u64 start, u64 len) const;
  void operation_done(const char* what);

  DeviceContext& ctx_;
  FlashStore& store_;
  FlashOps* ops_;
  const NorModel* model_;
  bool selected_ = false;
  unsigned bit_ = 0;  // bits of the current byte seen
  u8 in_ = 0;
  u8 out_ = 0xff;     // byte being shifted out
  unsigned count_ = 0;  // bytes of this command so far
  u8 cmd_ = 0;
  u32 addr_ = 0;
  bool wel_ = false;
  u64 busy_until_ = 0;
  u8 sr_ = 0;          // status bits 2-7 (BP, TB or error bits, SRWD)
  u8 sr_new_ = 0;      // WRSR data byte
  bool four_byte_ = false;  // 4-byte addresses for the common commands
  u8 bank_ = 0;        // bank register: bit 7 4-byte mode, bit 0 address bit 24
  bool aai_ = false;   // SST word program in progress
  u32 aai_addr_ = 0;
  std::vector<u8> sfdp_;  // the parameter table, made on the first SFDP read
  u64 ops_done_ = 0;
  u64 stuck_at_ = 0;
  bool stuck_ = false;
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

// Checks a flash image file (regular, at most 16 MiB, or the model's size)
// and gives its size; false with a message.
bool check_flash_image(const std::string& path, size_t& size, const NorModel* model = nullptr);

}  // namespace zemu
