// The SPI NOR flash chip: commands, status and protection, busy times, and
// programs and erases as flash operations.
#include "chips/spi_nor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace zemu {

namespace {

constexpr u32 kIocDo = kSpiMosi;

// Busy times, in nanoseconds of virtual time.
constexpr u64 kPageProgramNs = 700'000;
constexpr u64 kSectorErase4kNs = 45'000'000;
constexpr u64 kBlockEraseNs = 150'000'000;
constexpr u64 kChipEraseNs = 2'000'000'000;

}  // namespace

bool check_flash_image(const std::string& path, size_t& size, const NorModel* model) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "zavik-emu: flash image %s is not a regular file\n", path.c_str());
    return false;
  }
  const size_t limit = model && model->size ? model->size : kSpiWindowSize;
  if (st.st_size > static_cast<off_t>(limit)) {
    if (limit == kSpiWindowSize)
      std::fprintf(stderr, "zavik-emu: flash image %s is larger than 16 MiB\n", path.c_str());
    else
      std::fprintf(stderr, "zavik-emu: flash image %s is larger than the %s (%zu bytes)\n", path.c_str(),
                   model->name, limit);
    return false;
  }
  size = static_cast<size_t>(st.st_size);
  return true;
}

namespace {

constexpr u32 K = 1024, M = 1024 * 1024;
constexpr u64 kWriteStatusNs = 10'000'000;
constexpr u64 kWordProgramNs = 10'000;
constexpr u8 kSrBp = 0x1c, kSrTb = 0x20, kSrEErr = 0x20, kSrPErr = 0x40, kSrSrwd = 0x80;

const NorModel kNorModels[] = {
    {"", {0xef, 0x40, 0}, 3, 0, 64 * K, false, false, false, false},
    {"mx25l12805d", {0xc2, 0x20, 0x18}, 3, 16 * M, 64 * K, false, false, false, false},
    {"m25p80", {0x20, 0x20, 0x14}, 3, 1 * M, 64 * K, false, false, false, false},
    {"m25p40", {0x20, 0x20, 0x13}, 3, 512 * K, 64 * K, false, false, false, false},
    {"mx25l25635e", {0xc2, 0x20, 0x19}, 3, 32 * M, 64 * K, true, false, false, false},
    {"w25q128jv", {0xef, 0x70, 0x18}, 3, 16 * M, 64 * K, true, false, false, true},
    {"sst25vf040b", {0xbf, 0x25, 0x8d}, 3, 512 * K, 64 * K, false, true, false, false},
    {"s25fl256s0", {0x01, 0x02, 0x19, 0x4d, 0x00, 0x80}, 6, 32 * M, 256 * K, false, false, true, false},
    // The qvlyn boards' boot flash (the board's chip when no --flash is given).
    {"pm25lv512", {0x9d, 0x7f, 0x00}, 3, 64 * K, 32 * K, false, false, false, false, true},
};

// A basic flash parameter table: 4 KiB erase by 0x20 and the sector erase,
// 3- or 4-byte addresses, the density; no multi-line reads.
std::vector<u8> make_sfdp(size_t size, u32 sector) {
  std::vector<u8> t(0x30 + 9 * 4, 0);
  const u8 head[16] = {'S', 'F', 'D', 'P', 0x00, 0x01, 0x00, 0xff, 0x00, 0x00, 0x01, 9, 0x30, 0x00, 0x00, 0xff};
  std::copy(head, head + 16, t.begin());
  unsigned sector_exp = 0;
  while ((u32{1} << sector_exp) < sector)
    ++sector_exp;
  const u32 dw[9] = {0x01u | 0x20u << 8 | 1u << 17, static_cast<u32>(size * 8 - 1), 0, 0, 0, 0, 0,
                     0x200cu | (0xd8u << 24) | (sector_exp << 16), 0};
  for (unsigned i = 0; i < 9; ++i)
    for (unsigned b = 0; b < 4; ++b)
      t[0x30 + 4 * i + b] = static_cast<u8>(dw[i] >> (8 * b));
  return t;
}

}  // namespace

const NorModel* find_nor_model(const std::string& name) {
  for (const NorModel& m : kNorModels)
    if (name == m.name)
      return &m;
  return nullptr;
}

std::string nor_model_names() {
  std::string names;
  for (const NorModel& m : kNorModels)
    if (*m.name)
      names += (names.empty() ? "" : ", ") + std::string(m.name);
  return names;
}

size_t SpiNor::size_for(size_t image_bytes, const NorModel* model) {
  if (model && model->size)
    return model->size;
  size_t size = 64 * 1024;
  while (size < image_bytes)
    size *= 2;
  return size;
}

SpiNor::SpiNor(DeviceContext& ctx, FlashStore& store, FlashOps* ops, const NorModel* model)
    : ctx_(ctx), store_(store), ops_(ops), model_(model ? model : &kNorModels[0]) {
  // SST chips come up with every block protected.
  sr_ = model_->sst ? kSrBp : 0;
}

void SpiNor::reset() {
  selected_ = false;
  wel_ = false;
  busy_until_ = 0;
  four_byte_ = false;
  bank_ = 0;
  aai_ = false;
  // The protection bits are non-volatile, except on SST chips.
  if (model_->sst)
    sr_ = kSrBp;
}

u8 SpiNor::status() const {
  const bool busy = stuck_ || ctx_.now() < busy_until_;
  return (busy ? 0x01 : 0) | (wel_ ? 0x02 : 0) | sr_;
}

bool SpiNor::is_addressed(u8 cmd) const {
  switch (cmd) {
    case 0x03: case 0x0b: case 0x02: case 0x20: case 0xd8: case 0x5a:
      return true;
    case 0x13: case 0x0c: case 0x12: case 0x21: case 0xdc:
      return model_->spansion;
    case 0xad:
      return model_->sst;
    case 0xd7:
      return model_->pmc;
    default:
      return false;
  }
}

unsigned SpiNor::addr_len(u8 cmd) const {
  if (cmd == 0x5a)
    return 3;
  if (cmd == 0xad)
    return aai_ ? 0 : 3;
  if (cmd == 0x13 || cmd == 0x0c || cmd == 0x12 || cmd == 0x21 || cmd == 0xdc)
    return 4;
  return four_byte_ ? 4 : 3;
}

// True when [start, start + len) touches the range the BP bits protect: the
// top (or with TB the bottom) 1/64 to all of the chip.
bool SpiNor::protects(u64 start, u64 len) const {
  const unsigned bp = (sr_ & kSrBp) >> 2;
  if (!bp)
    return false;
  const u64 size = store_.size();
  const u64 plen = size >> (7 - bp);
  const bool bottom = model_->tb && (sr_ & kSrTb);
  const u64 pstart = bottom ? 0 : size - plen;
  return start < pstart + plen && pstart < start + len;
}

void SpiNor::operation_done(const char*) {
  ++ops_done_;
  if (stuck_at_ && ops_done_ >= stuck_at_)
    stuck_ = true;
}

void SpiNor::select(bool selected) {
  if (selected == selected_)
    return;
  selected_ = selected;
  bit_ = 0;
  out_ = 0xff;
  if (selected) {
    count_ = 0;
    pending_.clear();
    return;
  }
  // Program, erase and register writes take effect when the chip is
  // deselected.
  const u64 hz = ctx_.cpu_hz();
  auto after = [&](u64 ns) { return ctx_.now() + u64((unsigned __int128)ns * hz / 1'000'000'000); };
  if (stuck_ || ctx_.now() < busy_until_ || !wel_ || count_ == 0)
    return;
  u8* data = store_.data();
  const size_t size = store_.size();
  auto begin = [&](const char* what, u64 at, u64 len) {
    return ops_ ? ops_->begin("nor", what, at, len) : FlashOps::Outcome::Done;
  };
  // A cut operation changes each bit (program) or byte (erase) only when the
  // seeded share keeps it.
  auto erase_range = [&](size_t start, size_t len, FlashOps::Outcome o) {
    for (size_t i = 0; i < len && start + i < size; ++i)
      if (o == FlashOps::Outcome::Done || (o == FlashOps::Outcome::Cut && data[start + i] != 0xff && ops_->cut_keeps()))
        data[start + i] = 0xff;
  };
  auto program = [&](size_t at, u8 value, FlashOps::Outcome o) {
    u8& b = data[at % size];
    u8 clear = b & ~value;
    if (o == FlashOps::Outcome::Cut)
      for (unsigned bit = 0; bit < 8; ++bit)
        if ((clear >> bit) & 1 && !ops_->cut_keeps())
          clear &= u8(~(1u << bit));
    b &= u8(~clear);
  };
  // A failed operation leaves the bytes; a Spansion chip flags it.
  auto failed = [&](u8 err_bit) {
    if (model_->spansion)
      sr_ |= err_bit;
  };
  const unsigned alen = addr_len(cmd_);
  FlashOps::Outcome o = FlashOps::Outcome::Done;
  switch (cmd_) {
    case 0x01: {
      if (count_ < 2)
        return;
      // BP0-BP2 and SRWD, and TB where the chip has it; on Spansion chips
      // bits 5 and 6 are the error flags, not written.
      const u8 mask = kSrBp | kSrSrwd | (model_->tb ? kSrTb : 0);
      sr_ = static_cast<u8>((sr_ & ~mask) | (sr_new_ & mask));
      busy_until_ = after(kWriteStatusNs);
      wel_ = false;
      return;
    }
    case 0x02:
    case 0x12: {
      if (count_ < 1 + alen)
        return;
      if (protects(page_base_ + addr_, pending_.size()))
        break;
      o = begin("program", (page_base_ + addr_) % size, pending_.size());
      if (o == FlashOps::Outcome::Fail) {
        failed(kSrPErr);
        break;
      }
      for (size_t i = 0; i < pending_.size(); ++i)
        program(page_base_ + ((addr_ + i) & 0xff), pending_[i], o);
      busy_until_ = after(kPageProgramNs);
      break;
    }
    case 0xad: {
      // SST word program: the first command carries the address, the next
      // ones only their two bytes; WEL stays set until WRDI ends the run.
      if (pending_.size() < 2)
        return;
      const u32 at = aai_ ? aai_addr_ : addr_;
      aai_ = true;
      aai_addr_ = at + 2;
      if (!protects(at, 2)) {
        o = begin("program", at % size, 2);
        if (o != FlashOps::Outcome::Fail) {
          program(at, pending_[0], o);
          program(at + 1, pending_[1], o);
        }
      }
      busy_until_ = after(kWordProgramNs);
      operation_done("program");
      if (o == FlashOps::Outcome::Cut)
        ops_->finish_cut();
      return;
    }
    case 0x20:
    case 0x21:
    case 0xd7:
    case 0xd8:
    case 0xdc: {
      if (count_ < 1 + alen || (cmd_ == 0xd7 && !model_->pmc))
        return;
      const u32 len = (cmd_ == 0x20 || cmd_ == 0x21 || cmd_ == 0xd7) ? 0x1000 : model_->sector;
      const u32 start = static_cast<u32>((addr_ & ~(len - 1)) % size);
      if (protects(start, len))
        break;
      o = begin("erase", start, len);
      if (o == FlashOps::Outcome::Fail)
        failed(kSrEErr);
      else
        erase_range(start, len, o);
      busy_until_ = after(len == 0x1000 ? kSectorErase4kNs : kBlockEraseNs);
      break;
    }
    case 0xc7:
    case 0x60:
      if (sr_ & kSrBp)
        break;
      o = begin("erase", 0, size);
      if (o == FlashOps::Outcome::Fail)
        failed(kSrEErr);
      else
        erase_range(0, size, o);
      busy_until_ = after(kChipEraseNs);
      break;
    default:
      return;
  }
  wel_ = false;
  if (busy_until_ > ctx_.now())
    operation_done(cmd_ == 0x02 || cmd_ == 0x12 ? "program" : "erase");
  if (o == FlashOps::Outcome::Cut)
    ops_->finish_cut();
}

void SpiNor::byte_in(u8 b) {
  const bool busy = stuck_ || ctx_.now() < busy_until_;
  ++count_;
  if (count_ == 1) {
    cmd_ = b;
    // A busy chip answers only status reads.
    if (busy && cmd_ != 0x05)
      cmd_ = 0;
    switch (cmd_) {
      case 0x06:
        wel_ = true;
        break;
      case 0x04:
        wel_ = false;
        aai_ = false;
        break;
      case 0xb7:
        // Only chips above 16 MiB have a 4-byte mode.
        if (store_.size() > kSpiWindowSize) {
          four_byte_ = true;
          bank_ |= 0x80;
        }
        break;
      case 0xe9:
        four_byte_ = false;
        bank_ &= 0x7f;
        break;
      case 0x30:
        if (model_->spansion)
          sr_ &= u8(~(kSrEErr | kSrPErr));
        break;
      default:
        break;
    }
    addr_ = 0;
    return;
  }
  if (cmd_ == 0x01) {
    if (count_ == 2)
      sr_new_ = b;
    return;
  }
  if (cmd_ == 0x17) {
    // The bank register: bit 7 selects 4-byte addresses, bit 0 is address
    // bit 24 of 3-byte ones.
    if (count_ == 2 && store_.size() > kSpiWindowSize) {
      bank_ = b & 0x81;
      four_byte_ = b & 0x80;
    }
    return;
  }
  if (!is_addressed(cmd_))
    return;
  const unsigned alen = addr_len(cmd_);
  if (count_ <= 1 + alen) {
    addr_ = (addr_ << 8) | b;
    if (count_ == 1 + alen) {
      if (alen == 3 && cmd_ != 0x5a && (bank_ & 1))
        addr_ |= 1u << 24;
      if (is_program(cmd_)) {
        page_base_ = addr_ & ~0xffu;
        addr_ &= 0xff;
      }
    }
  } else if (cmd_ == 0xad) {
    if (pending_.size() < 2)
      pending_.push_back(b);
  } else if (is_program(cmd_) && pending_.size() < 256) {
    pending_.push_back(b);
  } else if (is_program(cmd_)) {
    // Past a page the data wraps to its start: the later byte wins.
    pending_.erase(pending_.begin());
    pending_.push_back(b);
    addr_ = (addr_ + 1) & 0xff;
  }
}

u8 SpiNor::next_out() {
  const size_t size = store_.size();
  const u8* data = store_.data();
  switch (cmd_) {
    case 0x9f: {
      if (count_ > model_->id_len)
        return 0;
      if (model_->size)
        return model_->id[count_ - 1];
      // The default chip: capacity as log2 of the size; below 256 KiB only
      // the older family (type 0x30) has parts.
      unsigned log2 = 0;
      while ((size_t{1} << log2) < size)
        ++log2;
      const u8 id[3] = {0xef, static_cast<u8>(size <= 128 * 1024 ? 0x30 : 0x40), static_cast<u8>(log2)};
      return id[count_ - 1];
    }
    case 0x05:
      return status();
    case 0x16:
      return bank_;
    case 0x03:
    case 0x13:
    case 0x0b:
    case 0x0c: {
      const unsigned skip = 1 + addr_len(cmd_) + (cmd_ == 0x0b || cmd_ == 0x0c ? 1 : 0);
      return count_ >= skip ? data[addr_++ % size] : 0xff;
    }
    case 0x5a: {
      if (!model_->sfdp || count_ < 5)
        return 0xff;
      if (sfdp_.empty())
        sfdp_ = make_sfdp(size, model_->sector);
      const u32 at = addr_++;
      return at < sfdp_.size() ? sfdp_[at] : 0xff;
    }
    default:
      return 0xff;
  }
}

bool SpiNor::clock(u32 ioc) {
  // The bit this clock carries out is the top bit of the byte being sent.
  const bool miso = out_ & 0x80;
  out_ = static_cast<u8>(out_ << 1);
  in_ = static_cast<u8>((in_ << 1) | (ioc & kIocDo ? 1 : 0));
  if (++bit_ == 8) {
    bit_ = 0;
    byte_in(in_);
    out_ = next_out();
  }
  return miso;
}

}  // namespace zemu
