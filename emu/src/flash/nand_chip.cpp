// The raw NAND chip model.
#include "flash/nand_chip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zemu {

namespace {

// Busy times in nanoseconds: all well inside the 30 ms a controller waits.
constexpr u64 kReadNs = 25'000, kProgramNs = 300'000, kEraseNs = 2'000'000, kResetNs = 5'000,
              kFeatureNs = 1'000, kMlcProgramNs = 1'200'000;

using P = NandModel::Param;

}  // namespace

const std::vector<NandModel>& nand_models() {
  // The first entry is what make_board_nand falls back on when no model was chosen. The table is
  // built once and not resized, so pointers from find_nand_model and the reference a NandChip
  // keeps stay valid.
  static const std::vector<NandModel> models = {
      {"default", "128 MiB, 2048+64-byte pages, 64 pages per block (ID ec f1 00 95 40)",
       {0xEC, 0xF1, 0x00, 0x95, 0x40}, 5, 2048, 64, 64, 1024, 4, P::None, false, false, false, 0, false},
      {"64mib", "64 MiB, otherwise as the default (ID ec f2 00 95 40)",
       {0xEC, 0xF2, 0x00, 0x95, 0x40}, 5, 2048, 64, 64, 512, 4, P::None, false, false, false, 0, false},
      {"small", "32 MiB, 512+16-byte pages, 32 pages per block (device ID 0x75)",
       {0xEC, 0x75, 0xA5, 0xBD}, 4, 512, 16, 32, 2048, 4, P::None, false, false, false, 0, false},
      {"onfi", "ONFI 2.1 with an extended parameter page: 32 MiB, 2048+64-byte pages",
       {0xC8, 0xDA, 0x90, 0x95, 0x44}, 5, 2048, 64, 64, 256, 4, P::OnfiExtended, false, false, false, 0, false},
      {"jedec", "JEDEC parameter page: 32 MiB, 2048+64-byte pages",
       {0xEF, 0xDA, 0x90, 0x95, 0x44}, 5, 2048, 64, 64, 256, 4, P::Jedec, true, false, false, 0, false},
      {"hynix-mlc", "Hynix MLC with a read-retry OTP: 64 MiB, 2048+1664-byte pages, 768 KiB blocks",
       {0xAD, 0xF2, 0x94, 0x34, 0x20, 0x44}, 6, 2048, 1664, 384, 85, 1, P::None, true, true, false,
       kHynixRetryModes, false},
      {"micron", "Micron ONFI with on-die ECC and 8 read-retry modes: 32 MiB, 2048+64-byte pages",
       {0x2C, 0xF1, 0x80, 0x95, 0x02}, 5, 2048, 64, 64, 256, 4, P::Onfi, false, false, true, 8, false},
      {"none", "no chip: the bus reads 0xff", {}, 0, 2048, 64, 64, 1, 0, P::None, false, false, false, 0, true},
  };
  return models;
}

// Matches the whole name exactly and gives null for an unknown one. make_board_nand takes a null
// model as the default chip, so a caller has to catch an unknown name itself.
const NandModel* find_nand_model(const std::string& name) {
  for (const auto& m : nand_models())
    if (name == m.name)
      return &m;
  return nullptr;
}

// Takes "second-id", "bad=BLOCK", "flip=PAGE:OFFSET:BIT" or "retry=PAGE:MODE". Repeated calls add
// to the lists, and a rejected text changes nothing. Numbers are not held against the chip's size
// here.
bool NandFaults::parse(const std::string& text) {
  // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. The empty string is
  // refused first because strtoull would stop at its end and pass it as 0. The upper bound makes
  // the later casts to u32 lossless.
  auto num = [](const std::string& s, u64& v) {
    if (s.empty())
      return false;
    char* end;
    v = std::strtoull(s.c_str(), &end, 0);
    return *end == 0 && v <= 0xffffffffu;
  };
  // Keeps empty fields, so "3::1" gives three fields and num then refuses the middle one. Running
  // i up to size() closes the last field without a trailing colon.
  auto fields = [](const std::string& s) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
      if (i == s.size() || s[i] == ':') {
        f.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    return f;
  };
  if (text == "second-id") {
    second_id_differs = true;
    return true;
  }
  size_t eq = text.find('=');
  if (eq == std::string::npos)
    return false;
  std::string key = text.substr(0, eq);
  auto f = fields(text.substr(eq + 1));
  u64 a, b, c;
  if (key == "bad" && f.size() == 1 && num(f[0], a)) {
    bad_blocks.push_back(u32(a));
    return true;
  }
  // The bit number becomes a shift within one byte in load_page, hence the limit of 8:
  // "flip=3:10:7" is taken, "flip=3:10:8" is not.
  if (key == "flip" && f.size() == 3 && num(f[0], a) && num(f[1], b) && num(f[2], c) && c < 8) {
    flips.push_back({u32(a), u32(b), unsigned(c)});
    return true;
  }
  if (key == "retry" && f.size() == 2 && num(f[0], a) && num(f[1], b) && b < 256) {
    retry.push_back({u32(a), unsigned(b)});
    return true;
  }
  return false;
}

// Each byte enters at the top of the register. A page starting with "ON" shows the steps: 0x4F4E ^
// 0x4F00 is 0x004E, eight shifts make it 0x4E00, and ^ 0x4E00 leaves 0. With n of 0 the initial
// value comes back.
u16 nand_param_crc(const u8* p, size_t n) {
  u16 crc = 0x4F4E;
  for (size_t i = 0; i < n; ++i) {
    crc ^= u16(p[i]) << 8;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? u16((crc << 1) ^ 0x8005) : u16(crc << 1);
  }
  return crc;
}

// Mode 1 register 0 gives 0xFC, and mode 5 register 7 gives 0xE5. For a given register the modes
// all differ, so hynix_apply can match one mode at most. Mode 0 is all zeros, the same as the
// registers after reset().
u8 hynix_retry_value(unsigned mode, unsigned reg) {
  // Mode 0 is the power-on setting; each further mode shifts the levels.
  return mode == 0 ? 0 : u8(0x100 - 4 * mode - reg);
}

// The model and the store are held by reference and must outlive the chip. The program counts
// start at zero for every page, even when the store already holds data from a file.
NandChip::NandChip(DeviceContext& ctx, FlashOps* ops, const NandModel& model, FlashStore& store, NandFaults faults)
    : ctx_(ctx), ops_(ops), m_(model), store_(store), faults_(std::move(faults)) {
  reg_.assign(m_.raw_page(), 0xff);
  programs_.assign(size_t(m_.pages_per_block) * m_.blocks, 0);
  build_param();
  build_otp();
  reset();
}

// Goes further than the 0xFF command, which keeps the features, the Hynix registers, the retry
// mode and the READID count, and leaves the chip busy for a while. Write protect and the program
// counts are kept here too, as they belong to the pin and the array.
void NandChip::reset() {
  cmd_ = 0;
  naddr_ = 0;
  area_ = 0;
  out_ = Out::None;
  pos_ = 0;
  prog_armed_ = false;
  fail_ = rewrite_ = false;
  busy_until_ = 0;
  id_reads_ = 0;
  feat_n_ = 0;
  retry_mode_ = 0;
  otp_mode_ = false;
  otp_step_ = 0;
  for (auto& f : features_)
    std::fill(std::begin(f), std::end(f), 0);
  std::fill(std::begin(hreg_), std::end(hreg_), 0);
}

// Multiplies before dividing to keep precision; the longest busy time still fits 64 bits. The
// added cycle makes even a time that rounds to zero visible as busy. At 400 MHz, 25'000 ns gives
// 10'001 cycles.
void NandChip::set_busy_ns(u64 ns) { busy_until_ = ctx_.now() + ns * ctx_.cpu_hz() / 1'000'000'000 + 1; }

// An idle, unprotected chip gives 0xC0. The result is settled when an operation starts, so a
// failed program reads 0x81 while busy and 0xC1 afterwards, until the next load, program, erase or
// RESET.
u8 NandChip::status() const {
  if (m_.absent)
    return 0xff;
  u8 s = wp_ ? 0 : 0x80;
  if (ready())
    s |= 0x40;
  if (fail_)
    s |= 0x01;
  if (rewrite_)
    s |= 0x08;
  return s;
}

// An erase address has no column bytes, so its row starts at addr_[0]. This depends on cmd_ still
// being the command that opened the address. Low byte first: a large-page read with cycles 00 00
// 45 01 is row 0x0145, page 325.
u32 NandChip::row() const {
  const unsigned c = (cmd_ == 0x60) ? 0 : m_.col_cycles();
  u32 r = 0;
  for (unsigned i = 0; i < m_.row_cycles(); ++i)
    r |= u32(addr_[c + i]) << (8 * i);
  return r;
}

u32 NandChip::column() const { return m_.small_page() ? addr_[0] : u32(addr_[0]) | u32(addr_[1]) << 8; }

bool NandChip::block_bad(u32 block) const {
  return std::find(faults_.bad_blocks.begin(), faults_.bad_blocks.end(), block) != faults_.bad_blocks.end();
}

// Runs once at construction. param_ becomes three equal copies, followed on the extended model by
// a 48-byte page at offset 768. Without a parameter page it stays empty.
void NandChip::build_param() {
  if (m_.param == P::None)
    return;
  auto le16 = [](u8* p, unsigned v) { p[0] = u8(v), p[1] = u8(v >> 8); };
  auto le32 = [&](u8* p, u32 v) { le16(p, v & 0xffff), le16(p + 2, v >> 16); };
  // Pads with spaces and writes no terminator; longer text is cut at n.
  auto text = [](u8* p, const char* s, unsigned n) {
    std::fill(p, p + n, ' ');
    for (unsigned i = 0; i < n && s[i]; ++i)
      p[i] = u8(s[i]);
  };
  const bool jedec = m_.param == P::Jedec;
  const unsigned len = jedec ? 512 : 256;
  std::vector<u8> pg(len, 0);
  if (jedec) {
    text(&pg[0], "JESD", 4);
    le16(&pg[4], 1u << 2);  // version 1.0
    text(&pg[32], "ZAVIK", 12);
    text(&pg[44], "ZV-JEDEC-SLC", 20);
    pg[211] = 4;  // 4 bits per 512 bytes
    pg[212] = 9;
  } else {
    text(&pg[0], "ONFI", 4);
    const bool ext = m_.param == P::OnfiExtended;
    le16(&pg[4], ext ? (1u << 3) : (1u << 2));  // 2.1 or 2.0
    le16(&pg[6], ext ? (1u << 7) : 0);
    le16(&pg[8], 1u << 2);  // SET/GET FEATURES
    if (ext)
      le16(&pg[12], 3);  // extended page of 48 bytes
    pg[14] = 3;
    text(&pg[32], m_.micron ? "MICRON" : "ZAVIK", 12);
    text(&pg[44], m_.micron ? "ZV-ONDIE-ECC" : "ZV-ONFI-EXT", 20);
    // 0xff refers the host to the ECC section of the extended page instead of giving a strength
    // here.
    pg[112] = ext ? 0xff : 4;
    le16(&pg[129], 0x1f);  // timing modes 0 to 4
    le16(&pg[133], 300), le16(&pg[135], 2000), le16(&pg[137], 25), le16(&pg[139], 0);
    if (m_.micron) {
      le16(&pg[164], 1);  // vendor revision
      pg[180] = u8(m_.retry_modes);
    }
  }
  le32(&pg[80], m_.page);
  le16(&pg[84], m_.oob);
  le32(&pg[92], m_.pages_per_block);
  le32(&pg[96], m_.blocks);
  pg[100] = 1;
  pg[102] = 1;
  // Two per cent of the blocks, rounded down: 5 of 256.
  if (!jedec)
    le16(&pg[103], m_.blocks / 50);
  // Must follow every change to the page and come before the copies, since it covers all bytes but
  // its own two.
  le16(&pg[len - 2], nand_param_crc(pg.data(), len - 2));
  for (int copy = 0; copy < 3; ++copy)
    param_.insert(param_.end(), pg.begin(), pg.end());
  if (m_.param == P::OnfiExtended) {
    std::vector<u8> e(48, 0);
    text(&e[2], "EPPS", 4);
    e[16] = 2;  // one ECC section of one 16-byte unit
    e[17] = 1;
    e[32] = 4;  // 4 bits per 2^9 bytes
    e[33] = 9;
    // Here the CRC leads the page and covers the 46 bytes after it.
    le16(&e[0], nand_param_crc(&e[2], e.size() - 2));
    param_.insert(param_.end(), e.begin(), e.end());
  }
}

// The layout is 16 count bytes, then eight copies of the 48-byte value table, each followed by its
// inverse: 784 bytes in all, which fit in one raw page of the Hynix model.
void NandChip::build_otp() {
  if (!m_.hynix_retry)
    return;
  const unsigned n = kHynixRetryModes * kHynixRetryRegs;
  otp_.assign(16 + 16 * n, 0);
  std::fill(otp_.begin(), otp_.begin() + 8, u8(kHynixRetryModes));
  std::fill(otp_.begin() + 8, otp_.begin() + 16, u8(kHynixRetryRegs));
  for (unsigned copy = 0; copy < 8; ++copy)
    for (unsigned form = 0; form < 2; ++form)
      for (unsigned mode = 0; mode < kHynixRetryModes; ++mode)
        for (unsigned r = 0; r < kHynixRetryRegs; ++r) {
          u8 v = hynix_retry_value(mode, r);
          // Copy 1, inverted form, mode 2, register 3 lands at 16 + 3 * 48 + 2 * 8 + 3 = 179 and
          // holds ~0xF5, that is 0x0A.
          otp_[16 + (2 * copy + form) * n + mode * kHynixRetryRegs + r] = form ? u8(~v) : v;
        }
}

void NandChip::hynix_apply() {
  // The retry mode whose values the registers now hold.
  retry_mode_ = ~0u;
  // All eight registers have to match. If no mode does, retry_mode_ stays at ~0u, which equals no
  // mode a retry fault can name, so those pages read wrong.
  for (unsigned mode = 0; mode < kHynixRetryModes; ++mode) {
    bool all = true;
    for (unsigned r = 0; r < kHynixRetryRegs; ++r)
      all = all && hreg_[kHynixRetryRegAddr[r]] == hynix_retry_value(mode, r);
    if (all) {
      retry_mode_ = mode;
      break;
    }
  }
}

// Fills the page register at once, while read() holds the data back until the busy time is over.
// Faults are applied to the register, so the store keeps the true data. Both result flags are
// cleared first, so the early returns below report success.
void NandChip::load_page(u32 page, unsigned col) {
  out_ = Out::Page;
  pos_ = col;
  rewrite_ = false;
  fail_ = false;
  set_busy_ns(kReadNs);
  const unsigned raw = m_.raw_page();
  // With the OTP area open the page number is ignored: any read gives the OTP bytes, then 0xff to
  // the end of the page.
  if (otp_mode_) {
    std::fill(reg_.begin(), reg_.end(), 0xff);
    std::copy(otp_.begin(), otp_.begin() + std::min<size_t>(otp_.size(), raw), reg_.begin());
    return;
  }
  if (page >= m_.pages_per_block * m_.blocks) {
    std::fill(reg_.begin(), reg_.end(), 0xff);
    return;
  }
  std::copy(raw_ptr(page), raw_ptr(page) + raw, reg_.begin());
  const u32 block = page / m_.pages_per_block, in_block = page % m_.pages_per_block;
  // The marker shows on the first two pages and the last page of the block, in OOB byte 0 on large
  // pages and byte 5 on small ones. With 64 pages per block, page 325 is page 5 of block 5 and
  // gets none.
  if (block_bad(block) && (in_block < 2 || in_block == m_.pages_per_block - 1))
    reg_[m_.page + m_.bad_block_pos()] = 0;
  bool corrected = false;
  for (const auto& f : faults_.flips)
    if (f.page == page && f.offset < raw) {
      // With on-die ECC the data stays right and the flip shows up as the rewrite bit of the
      // status instead.
      if (ondie_ecc())
        corrected = true;
      else
        reg_[f.offset] ^= u8(1u << f.bit);
    }
  for (const auto& r : faults_.retry)
    if (r.page == page && r.mode != retry_mode_) {
      // Read at the wrong levels: two flipped bits in every 32 bytes, past
      // what any step's ECC corrects.
      for (unsigned i = 0; i < raw; i += 32)
        reg_[i] ^= 0x81;
      if (ondie_ecc())
        fail_ = true;
    }
  // A failed read outranks a corrected one, so status does not report both.
  rewrite_ = corrected && !fail_;
}

// Confirming commands act on what came before them, so the previous command and its address count
// are saved before both are overwritten. A confirm after too few or too many address cycles starts
// nothing.
void NandChip::command(u8 c) {
  if (m_.absent)
    return;
  if (!ready() && c != 0x70 && c != 0xff)
    return;  // a busy chip takes only STATUS and RESET
  const u8 prev = cmd_;
  const unsigned prev_addr = naddr_, cols = m_.col_cycles(), rows = m_.row_cycles();
  cmd_ = c;
  naddr_ = 0;
  switch (c) {
    case 0x00:
      area_ = 0;
      // pos_ is left alone, so after a STATUS poll a host can return to the loaded page and go on
      // reading where it was.
      out_ = Out::Page;  // also leaves status output
      break;
    case 0x01:
      area_ = m_.small_page() ? 256 : 0;
      break;
    case 0x50:
      area_ = m_.small_page() ? m_.page : 0;
      break;
    case 0x30:
      // row_ and col_ were latched by address(). Small-page chips take no confirm; their load
      // starts with the last address cycle.
      if (prev == 0x00 && prev_addr == cols + rows && !m_.small_page())
        load_page(row_, col_);
      cmd_ = 0x30;
      break;
    case 0x05:
    case 0x60:
    case 0x90:
    case 0xEC:
    case 0xEE:
      break;
    case 0xE0:
      if (prev == 0x05 && prev_addr == cols) {
        out_ = Out::Page;
        pos_ = col_;
      }
      break;
    case 0x80:
      // Bytes the host does not send stay 0xff and so clear no bits. The low mark above the high
      // mark means that nothing has been written yet.
      std::fill(reg_.begin(), reg_.end(), 0xff);
      prog_armed_ = false;
      prog_lo_ = ~0u;
      prog_hi_ = 0;
      break;
    case 0x85:
      if (!prog_armed_)
        cmd_ = 0;
      break;
    case 0x10:
    case 0x15:
      if ((prev == 0x80 || prev == 0x85) && prog_armed_)
        program();
      break;
    case 0xD0:
      // The row is a page number; the division drops the page within the block, so row 325 at 64
      // pages per block erases block 5.
      if (prev == 0x60 && prev_addr == rows)
        erase(row_ / m_.pages_per_block);
      break;
    case 0x70:
      out_ = Out::Status;
      break;
    case 0xEF:
      feat_n_ = 0;
      break;
    case 0xFF:
      prog_armed_ = false;
      otp_mode_ = false;
      otp_step_ = 0;
      fail_ = rewrite_ = false;
      out_ = Out::None;
      area_ = 0;
      set_busy_ns(kResetNs);
      break;
    case 0x36:  // Hynix: set parameters
      if (!m_.hynix_retry)
        cmd_ = 0;
      break;
    case 0x16:  // Hynix: apply them
      if (m_.hynix_retry) {
        // Applying registers also decides whether the OTP sequence may start: the key in register
        // 0x38 arms step 1, and any other value there disarms it.
        hynix_apply();
        otp_step_ = hreg_[0x38] == 0x52 ? 1 : 0;
      }
      break;
    case 0x17:
    case 0x04:
    case 0x19:
      // 0x17, 0x04, 0x19 after the OTP key opens the OTP area.
      if (m_.hynix_retry && otp_step_ && c == (otp_step_ == 1 ? 0x17 : otp_step_ == 2 ? 0x04 : 0x19)) {
        // Steps 1, 2 and 3 expect 0x17, 0x04 and 0x19; one of these out of turn goes back to 0.
        // Once open, the area stays open until the 0xFF command or reset().
        if (++otp_step_ == 4)
          otp_mode_ = true;
      } else {
        otp_step_ = 0;
      }
      break;
    default:
      cmd_ = 0;
      break;
  }
}

void NandChip::address(u8 a) {
  if (m_.absent || !ready())
    return;
  if (naddr_ < 8)
    addr_[naddr_] = a;
  // Cycles past the eighth are counted but not stored. The tests below compare for equality, so
  // each address acts once, on its last expected cycle.
  ++naddr_;
  const unsigned cols = m_.col_cycles(), rows = m_.row_cycles();
  switch (cmd_) {
    case 0x00:
    case 0x01:
    case 0x50:
      if (naddr_ == cols + rows) {
        col_ = column();
        row_ = row();
        if (m_.small_page()) {
          // READ1 with column 10 starts at byte 266; READOOB on a 512-byte page with column 5
          // starts at 517.
          load_page(row_, area_ + col_);
          if (cmd_ == 0x01)
            area_ = 0;  // READ1 points into the second half for one operation
        }
      }
      break;
    case 0x05:
      if (naddr_ == cols)
        col_ = column();
      break;
    case 0x80:
      if (naddr_ == cols + rows) {
        prog_page_ = row();
        prog_col_ = (m_.small_page() ? area_ : 0) + column();
        prog_armed_ = true;
        // The second-half pointer serves one program, while the OOB pointer stays until another
        // pointer command.
        if (area_ == 256)
          area_ = 0;
      }
      break;
    case 0x85:
      if (naddr_ == cols)
        prog_col_ = column();
      break;
    case 0x60:
      if (naddr_ == rows)
        row_ = row();
      break;
    case 0x90:
      if (naddr_ == 1) {
        out_ = Out::Id;
        pos_ = 0;
        id_addr_ = a;
        // Reads at other addresses, such as the ONFI probe at 0x20, do not count towards the
        // second-id fault.
        if (a == 0x00)
          ++id_reads_;
      }
      break;
    case 0xEC:
      if (naddr_ == 1) {
        out_ = Out::Param;
        pos_ = 0;
        id_addr_ = a;
        set_busy_ns(kReadNs);
      }
      break;
    case 0xEE:
      if (naddr_ == 1) {
        out_ = Out::Feature;
        pos_ = 0;
        id_addr_ = a;
        set_busy_ns(kFeatureNs);
      }
      break;
    case 0xEF:
      if (naddr_ == 1) {
        id_addr_ = a;
        feat_n_ = 0;
      }
      break;
    case 0x36:
      hreg_addr_ = a;
      break;
    default:
      break;
  }
}

void NandChip::write(u8 d) {
  if (m_.absent || !ready())
    return;
  switch (cmd_) {
    case 0x80:
    case 0x85:
      // Data past the end of the raw page is dropped, as is data sent before the address is
      // complete.
      if (prog_armed_ && prog_col_ < m_.raw_page()) {
        reg_[prog_col_] = d;
        prog_lo_ = std::min(prog_lo_, prog_col_);
        prog_hi_ = std::max(prog_hi_, prog_col_ + 1);
        ++prog_col_;
      }
      break;
    case 0xEF:
      if (naddr_ >= 1 && feat_n_ < 4) {
        feat_in_[feat_n_++] = d;
        // A feature changes when its fourth byte arrives, so a shorter transfer leaves the old
        // value. Storing feature 0x90 is enough to switch on-die ECC, since ondie_ecc() reads it
        // from the array.
        if (feat_n_ == 4) {
          std::copy(feat_in_, feat_in_ + 4, features_[id_addr_]);
          if (m_.micron && id_addr_ == 0x89)
            retry_mode_ = feat_in_[0] < m_.retry_modes ? feat_in_[0] : 0;
          set_busy_ns(kFeatureNs);
        }
      }
      break;
    case 0x36:
      hreg_[hreg_addr_] = d;
      break;
    default:
      break;
  }
}

// out_ picks the source, set by the last command or address that selects output. Status can be
// read while the chip is busy; page, parameter and feature data give 0xff until it is ready.
u8 NandChip::read() {
  if (m_.absent)
    return 0xff;
  switch (out_) {
    case Out::Status:
      return status();
    case Out::Page:
      if (!ready())
        return 0xff;
      return pos_ < reg_.size() ? reg_[pos_++] : 0xff;
    case Out::Id: {
      const unsigned i = pos_++;
      if (id_addr_ == 0x20 && m_.param != P::None && m_.param != P::Jedec)
        return i < 4 ? u8("ONFI"[i]) : 0;
      if (id_addr_ == 0x40 && m_.jedec_id)
        return i < 5 ? u8("JEDEC"[i]) : 0;
      // The ID repeats past its length. With the second-id fault, a device byte of 0xF1 reads 0xF0
      // from the second READID on.
      u8 b = m_.id_len ? m_.id[i % m_.id_len] : 0xff;
      if (faults_.second_id_differs && id_reads_ > 1 && i % m_.id_len == 1)
        b ^= 0x01;
      return b;
    }
    case Out::Param: {
      if (!ready())
        return 0xff;
      // PARAM at 0x00 gives the ONFI pages, at 0x40 the JEDEC pages.
      const bool match = (id_addr_ == 0x40) == (m_.param == P::Jedec) && m_.param != P::None;
      if (!match)
        return 0x00;
      return pos_ < param_.size() ? param_[pos_++] : 0x00;
    }
    case Out::Feature:
      if (!ready())
        return 0xff;
      return pos_ < 4 ? features_[id_addr_][pos_++] : 0;
    case Out::None:
      break;
  }
  return 0xff;
}

void NandChip::read_bulk(u8* out, size_t n) {
  if (out_ != Out::Page || !ready() || m_.absent) {
    for (size_t i = 0; i < n; ++i)
      out[i] = read();
    return;
  }
  // Must match repeated read() calls: with 2112 raw bytes and pos_ at 2100, a request for 20 gives
  // 12 bytes from the register and 8 of 0xff, and pos_ stops at the end.
  const size_t have = pos_ < reg_.size() ? std::min(n, reg_.size() - pos_) : 0;
  std::copy(reg_.begin() + pos_, reg_.begin() + pos_ + have, out);
  std::fill(out + have, out + n, 0xff);
  pos_ += unsigned(have);
}

// Disarms first, so another confirm needs a new SEQIN and address. The busy time is set before the
// checks, so a refused program takes as long as a good one.
void NandChip::program() {
  const u32 page = prog_page_;
  const unsigned raw = m_.raw_page();
  prog_armed_ = false;
  rewrite_ = false;
  set_busy_ns(m_.nop == 1 ? kMlcProgramNs : kProgramNs);
  // With no data written this gives the empty range 0 to 0. Such a program still counts towards
  // the page's limit.
  const unsigned lo = prog_lo_ == ~0u ? 0 : prog_lo_, hi = prog_hi_;
  const u64 at = u64(page) * raw + lo;
  if (wp_ || page >= m_.pages_per_block * m_.blocks) {
    fail_ = true;
    return;
  }
  FlashOps::Outcome o = ops_ ? ops_->begin("nand", "program", at, hi > lo ? hi - lo : 0) : FlashOps::Outcome::Done;
  u8& n = programs_[page];
  if (o == FlashOps::Outcome::Fail || block_bad(page / m_.pages_per_block) || n >= m_.nop) {
    fail_ = true;
    return;
  }
  ++n;
  fail_ = false;
  u8* p = raw_ptr_mut(page);
  for (unsigned i = lo; i < hi; ++i) {
    // Old 0xF0 with data 0x3C clears 0xC0 and leaves 0x30, the AND of the two. On a cut,
    // cut_keeps() is asked once for each bit due to clear, and a refused bit stays 1.
    u8 clear = p[i] & ~reg_[i];  // programming only takes bits from 1 to 0
    if (o == FlashOps::Outcome::Cut) {
      for (unsigned b = 0; b < 8; ++b)
        if ((clear >> b) & 1 && !ops_->cut_keeps())
          clear &= u8(~(1u << b));
    }
    p[i] &= u8(~clear);
  }
  if (o == FlashOps::Outcome::Cut)
    ops_->finish_cut();
}

void NandChip::erase(u32 block) {
  set_busy_ns(kEraseNs);
  rewrite_ = false;
  if (wp_ || block >= m_.blocks) {
    fail_ = true;
    return;
  }
  const u64 len = u64(m_.raw_page()) * m_.pages_per_block;
  FlashOps::Outcome o = ops_ ? ops_->begin("nand", "erase", block * len, len) : FlashOps::Outcome::Done;
  if (o == FlashOps::Outcome::Fail || block_bad(block)) {
    fail_ = true;
    return;
  }
  fail_ = false;
  u8* p = raw_ptr_mut(block * m_.pages_per_block);
  if (o == FlashOps::Outcome::Cut) {
    for (u64 i = 0; i < len; ++i)
      if (p[i] != 0xff && ops_->cut_keeps())
        p[i] = 0xff;
  } else {
    std::fill(p, p + len, 0xff);
  }
  // Gives every page of the block its full number of programs again, after a cut erase as well. A
  // failed erase returns earlier and keeps the counts.
  std::fill(programs_.begin() + block * m_.pages_per_block, programs_.begin() + (block + 1) * m_.pages_per_block, 0);
  if (o == FlashOps::Outcome::Cut)
    ops_->finish_cut();
}

}  // namespace zemu
