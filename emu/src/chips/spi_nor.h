// SPI NOR flash chips: the models --nor-chip names and the chip that answers
// on the SPI controller's chip select 0, its bytes kept in a flash store.
#pragma once
#include <string>
#include <vector>

#include "common.h"
#include "device.h"
#include "flash/ops.h"
#include "flash/store.h"
#include "soc/spi.h"

namespace zemu {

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
  bool pmc = false;   // 0xd7 erases 4 KiB (the PMC chips' sector erase)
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

// Checks a flash image file (regular, at most 16 MiB, or the model's size)
// and gives its size; false with a message.
bool check_flash_image(const std::string& path, size_t& size, const NorModel* model = nullptr);

}  // namespace zemu
