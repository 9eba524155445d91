// A raw NAND flash chip as its bus sees it: command, address and data
// cycles, a ready/busy line and write protect. The page array lives in a
// FlashStore laid out as pages with their OOB bytes, page after page.
//
// Commands: READ0/READ1/READOOB with small-page (one column cycle) and
// large-page (two column cycles, READSTART) addressing, RNDOUT, SEQIN,
// RNDIN, PAGEPROG, CACHEDPROG, ERASE1/ERASE2, STATUS, READID at 0x00, 0x20
// and 0x40, PARAM (three copies, and the ONFI extended page), GET and SET
// FEATURES, RESET; the Hynix MLC's parameter commands and read-retry OTP.
// Programming only clears bits, at most `nop` times per page between
// erases; erase sets a block to 0xff.
#pragma once
#include <string>
#include <vector>

#include "common.h"
#include "device.h"
#include "flash/ops.h"
#include "flash/store.h"

namespace zemu {

struct NandModel {
  enum class Param { None, Onfi, OnfiExtended, Jedec };
  const char* name;  // --nand-chip NAME
  const char* description;
  u8 id[8];
  unsigned id_len;
  unsigned page, oob, pages_per_block, blocks;
  unsigned nop;          // programs per page between erases
  Param param;
  bool jedec_id;         // READID at 0x40 answers "JEDEC"
  bool hynix_retry;      // parameter registers and the read-retry OTP
  bool micron;           // read retry at feature 0x89, on-die ECC at 0x90
  unsigned retry_modes;  // read-retry modes (0: none)
  bool absent;           // no chip: the bus floats high

  bool small_page() const { return page <= 512; }
  unsigned raw_page() const { return page + oob; }
  u64 chip_bytes() const { return u64(page) * pages_per_block * blocks; }
  u64 raw_bytes() const { return u64(raw_page()) * pages_per_block * blocks; }
  unsigned col_cycles() const { return small_page() ? 1 : 2; }
  unsigned row_cycles() const { return chip_bytes() > (small_page() ? (32u << 20) : (128u << 20)) ? 3 : 2; }
  unsigned bad_block_pos() const { return small_page() ? 5 : 0; }
};

// The chip models of --nand-chip, the first being the default.
const std::vector<NandModel>& nand_models();
const NandModel* find_nand_model(const std::string& name);

// Faults of one chip (--nand-fault).
struct NandFaults {
  struct Flip {
    u32 page, offset;
    unsigned bit;
  };
  struct RetryOnly {
    u32 page;
    unsigned mode;
  };
  std::vector<u32> bad_blocks;     // factory-bad: marker 0, program and erase fail
  std::vector<Flip> flips;         // this bit reads flipped on every read of the page
  std::vector<RetryOnly> retry;    // the page reads correctly only at this retry mode
  bool second_id_differs = false;  // READIDs after the first name another device
  // Parses one fault; false for a text that is not one.
  bool parse(const std::string& text);
};

class NandChip {
 public:
  NandChip(DeviceContext& ctx, FlashOps* ops, const NandModel& model, FlashStore& store, NandFaults faults = {});

  const NandModel& model() const { return m_; }
  bool present() const { return !m_.absent; }

  // Bus cycles while the chip is enabled.
  void command(u8 c);
  void address(u8 a);
  void write(u8 d);
  u8 read();
  // n data cycles at once.
  void read_bulk(u8* out, size_t n);
  bool ready() const { return m_.absent || ctx_.now() >= busy_until_; }
  // Virtual time in cycles until the chip is ready again (0 when ready).
  u64 busy_for() const { return ready() ? 0 : busy_until_ - ctx_.now(); }
  void set_write_protect(bool protect) { wp_ = protect; }
  // Power-on state (the array keeps its contents).
  void reset();

  u8 status() const;
  unsigned retry_mode() const { return retry_mode_; }
  bool ondie_ecc() const { return features_[0x90][0] & 0x08; }
  const u8* raw_ptr(u32 page) const { return store_.data() + u64(page) * m_.raw_page(); }

 private:
  enum class Out { None, Page, Id, Param, Status, Feature };
  u32 row() const;
  u8* raw_ptr_mut(u32 page) { return store_.data() + u64(page) * m_.raw_page(); }
  u32 column() const;
  void load_page(u32 page, unsigned column);
  void program();
  void erase(u32 block);
  void set_busy_ns(u64 ns);
  bool block_bad(u32 block) const;
  void build_param();
  void build_otp();
  void hynix_apply();

  DeviceContext& ctx_;
  FlashOps* ops_;
  const NandModel& m_;
  FlashStore& store_;
  NandFaults faults_;

  u8 cmd_ = 0;
  u8 addr_[8] = {};
  unsigned naddr_ = 0;
  unsigned area_ = 0;  // small page: READ1 / READOOB pointer
  u32 row_ = 0, col_ = 0;  // address of the read, column change or erase
  Out out_ = Out::None;
  unsigned pos_ = 0;
  std::vector<u8> reg_;  // page register
  u32 prog_page_ = 0;
  unsigned prog_col_ = 0, prog_lo_ = 0, prog_hi_ = 0;
  bool prog_armed_ = false;
  bool fail_ = false, rewrite_ = false, wp_ = false;
  u64 busy_until_ = 0;
  unsigned id_reads_ = 0;
  u8 id_addr_ = 0;
  std::vector<u8> param_;
  std::vector<u8> programs_;  // partial programs per page since its erase
  u8 features_[256][4] = {};
  u8 feat_in_[4] = {};
  unsigned feat_n_ = 0;
  unsigned retry_mode_ = 0;
  // Hynix: parameter registers, the value table and the OTP area.
  u8 hreg_[256] = {};
  u8 hreg_addr_ = 0;
  unsigned otp_step_ = 0;  // progress through 0x17, 0x04, 0x19
  bool otp_mode_ = false;
  std::vector<u8> otp_;
};

// Bytes of the Hynix read-retry value table: modes x registers.
inline constexpr unsigned kHynixRetryModes = 6, kHynixRetryRegs = 8;
inline constexpr u8 kHynixRetryRegAddr[kHynixRetryRegs] = {0xCC, 0xBF, 0xAA, 0xAB, 0xCD, 0xAD, 0xAE, 0xAF};
u8 hynix_retry_value(unsigned mode, unsigned reg);

// CRC-16 of the parameter pages: polynomial 0x8005, initial 0x4F4E, most
// significant bit first, no reflection, no final inversion.
u16 nand_param_crc(const u8* p, size_t n);

}  // namespace zemu
