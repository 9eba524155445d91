// The SPI controller, its flash window and the chips on its lines.
#include "soc/spi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "flash/nand_chip.h"

namespace zemu {

namespace {

constexpr u32 kRegFs = 0x00, kRegCtrl = 0x04, kRegIoc = 0x08, kRegRds = 0x0c;
constexpr u32 kIocDo = 1u << 0, kIocClk = 1u << 8, kIocDo2 = 1u << 18;
constexpr u32 kIocCs(unsigned n) { return 1u << (16 + n); }

// Busy times, in nanoseconds of virtual time.
constexpr u64 kPageProgramNs = 700'000;
constexpr u64 kSectorErase4kNs = 45'000'000;
constexpr u64 kBlockEraseNs = 150'000'000;
constexpr u64 kChipEraseNs = 2'000'000'000;

}  // namespace

bool check_flash_image(const std::string& path, size_t& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "zavik-emu: flash image %s is not a regular file\n", path.c_str());
    return false;
  }
  if (st.st_size > static_cast<off_t>(kSpiWindowSize)) {
    std::fprintf(stderr, "zavik-emu: flash image %s is larger than 16 MiB\n", path.c_str());
    return false;
  }
  size = static_cast<size_t>(st.st_size);
  return true;
}

// ---- NOR flash ---------------------------------------------------------------

size_t SpiNor::size_for(size_t image_bytes) {
  size_t size = 64 * 1024;
  while (size < image_bytes)
    size *= 2;
  return size;
}

SpiNor::SpiNor(DeviceContext& ctx, FlashStore& store, FlashOps* ops) : ctx_(ctx), store_(store), ops_(ops) {}

void SpiNor::reset() {
  selected_ = false;
  wel_ = false;
  busy_until_ = 0;
}

u8 SpiNor::status() const { return (ctx_.now() < busy_until_ ? 0x01 : 0) | (wel_ ? 0x02 : 0); }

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
  // Program and erase commands take effect when the chip is deselected.
  const u64 hz = ctx_.cpu_hz();
  auto after = [&](u64 ns) { return ctx_.now() + ns * hz / 1'000'000'000; };
  if (ctx_.now() < busy_until_ || !wel_)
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
  FlashOps::Outcome o;
  switch (cmd_) {
    case 0x02: {
      if (count_ < 4)
        return;
      o = begin("program", (page_base_ + addr_) % size, pending_.size());
      if (o == FlashOps::Outcome::Fail)
        break;
      for (size_t i = 0; i < pending_.size(); ++i) {
        u8& b = data[(page_base_ + ((addr_ + i) & 0xff)) % size];
        u8 clear = b & ~pending_[i];
        if (o == FlashOps::Outcome::Cut)
          for (unsigned bit = 0; bit < 8; ++bit)
            if ((clear >> bit) & 1 && !ops_->cut_keeps())
              clear &= u8(~(1u << bit));
        b &= u8(~clear);
      }
      busy_until_ = after(kPageProgramNs);
      break;
    }
    case 0x20:
    case 0xd8: {
      if (count_ < 4)
        return;
      const u32 len = cmd_ == 0x20 ? 0x1000 : 0x10000;
      const u32 start = static_cast<u32>((addr_ & ~(len - 1)) % size);
      o = begin("erase", start, len);
      if (o != FlashOps::Outcome::Fail)
        erase_range(start, len, o);
      busy_until_ = after(cmd_ == 0x20 ? kSectorErase4kNs : kBlockEraseNs);
      break;
    }
    case 0xc7:
      o = begin("erase", 0, size);
      if (o != FlashOps::Outcome::Fail)
        erase_range(0, size, o);
      busy_until_ = after(kChipEraseNs);
      break;
    default:
      return;
  }
  wel_ = false;
  if (o == FlashOps::Outcome::Cut)
    ops_->finish_cut();
}

void SpiNor::byte_in(u8 b) {
  const bool busy = ctx_.now() < busy_until_;
  ++count_;
  if (count_ == 1) {
    cmd_ = b;
    // A busy chip answers only status reads.
    if (busy && cmd_ != 0x05)
      cmd_ = 0;
    if (cmd_ == 0x06)
      wel_ = true;
    else if (cmd_ == 0x04)
      wel_ = false;
    addr_ = 0;
    return;
  }
  switch (cmd_) {
    case 0x03:
    case 0x0b:
    case 0x02:
    case 0x20:
    case 0xd8:
      if (count_ <= 4) {
        addr_ = (addr_ << 8) | b;
        if (count_ == 4 && cmd_ == 0x02) {
          page_base_ = addr_ & ~0xffu;
          addr_ &= 0xff;
        }
      } else if (cmd_ == 0x02 && pending_.size() < 256) {
        pending_.push_back(b);
      } else if (cmd_ == 0x02) {
        // Past a page the data wraps to its start: the later byte wins.
        pending_.erase(pending_.begin());
        pending_.push_back(b);
        addr_ = (addr_ + 1) & 0xff;
      }
      break;
    default:
      break;
  }
}

u8 SpiNor::next_out() {
  const size_t size = store_.size();
  const u8* data = store_.data();
  switch (cmd_) {
    case 0x9f: {
      // Manufacturer, memory type, capacity as log2 of the size.
      unsigned log2 = 0;
      while ((size_t{1} << log2) < size)
        ++log2;
      const u8 id[3] = {0xef, 0x40, static_cast<u8>(log2)};
      return count_ <= 3 ? id[count_ - 1] : 0;
    }
    case 0x05:
      return status();
    case 0x03:
      return count_ >= 4 ? data[addr_++ % size] : 0xff;
    case 0x0b:
      return count_ >= 5 ? data[addr_++ % size] : 0xff;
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

// ---- qvlyn CPLD ----------------------------------------------------------------

void QvlynCpld::reset() {
  selected_ = false;
  outputs_ = 0;
  out_ = 0xff;
  pending_.clear();
}

void QvlynCpld::nand_write(u8 b) {
  NandChip* chip = nand_ ? *nand_ : nullptr;
  if (!chip || (outputs_ & 0x80))
    return;
  if (outputs_ & 0x40)
    chip->command(b);
  else if (outputs_ & 0x20)
    chip->address(b);
  else
    chip->write(b);
  if (after_write_)
    after_write_();
}

void QvlynCpld::select(bool selected) {
  if (selected == selected_)
    return;
  selected_ = selected;
  bit_ = 0;
  in_ = 0;
  if (selected) {
    count_ = 0;
    dual_ = false;
    pending_.clear();
    return;
  }
  if (cmd_ == 0x08 && !pending_.empty()) {
    // The last dual byte only moves the final data byte through.
    for (size_t i = 0; i + 1 < pending_.size(); ++i)
      nand_write(pending_[i]);
    pending_.clear();
  }
}

bool QvlynCpld::clock(u32 ioc) {
  if (dual_) {
    in_ = static_cast<u8>((in_ << 2) | (ioc & kIocDo ? 2 : 0) | (ioc & kIocDo2 ? 1 : 0));
    bit_ += 2;
  } else {
    in_ = static_cast<u8>((in_ << 1) | (ioc & kIocDo ? 1 : 0));
    bit_ += 1;
  }
  // Command 0x0a: after its 0x00 byte each byte clocked is one data cycle
  // of the NAND chip (0xff without one, or while nCE is high), fetched at
  // the byte's first clock.
  bool miso = true;
  if (cmd_ == 0x0a && count_ >= 2 && !dual_) {
    if (bit_ == 1) {
      NandChip* chip = nand_ ? *nand_ : nullptr;
      out_ = chip && !(outputs_ & 0x80) ? chip->read() : 0xff;
    }
    miso = (out_ >> (8 - bit_)) & 1;
  }
  if (bit_ == 8) {
    bit_ = 0;
    byte_in(in_);
  }
  return miso;
}

void QvlynCpld::byte_in(u8 b) {
  auto set_outputs = [this](u32 v) {
    if (v != outputs_)
      std::fprintf(stderr, "qvlyn-cpld: outputs 0x%03x\n", v);
    outputs_ = v;
  };
  ++count_;
  if (count_ == 1) {
    cmd_ = b;
    std::fprintf(stderr, "qvlyn-cpld: command %02x\n", b);
    switch (b) {
      case 0x08:
        dual_ = true;
        break;
      case 0x0c:
        set_outputs(outputs_ | 0x100);
        break;
      case 0x0d:
        set_outputs(outputs_ & ~0x100u);
        break;
      default:
        break;
    }
    return;
  }
  switch (cmd_) {
    case 0x08:
      pending_.push_back(b);
      break;
    case 0x09:
      if (count_ == 2) {
        std::fprintf(stderr, "qvlyn-cpld: configuration %02x\n", b);
        set_outputs((outputs_ & 0x100) | b);
      }
      break;
    default:
      break;
  }
}

// ---- The controller --------------------------------------------------------------

void SpiController::reset() {
  fs_ = 0;
  ctrl_ = 0;
  ioc_ = 0x70000;
  rds_ = 0;
  for (auto& line : chips_)
    for (SpiChip* c : line)
      c->reset();
}

void SpiController::remove_chip(unsigned line, SpiChip* chip) {
  auto& v = chips_[line];
  v.erase(std::remove(v.begin(), v.end(), chip), v.end());
}

void SpiController::set_ioc(u32 v) {
  const u32 old = ioc_;
  ioc_ = v;
  // Select edges first, so a write that selects and clocks at once clocks the chip.
  for (unsigned n = 0; n < 3; ++n)
    if ((old ^ v) & kIocCs(n))
      for (SpiChip* c : chips_[n])
        c->select(!(v & kIocCs(n)));
  if (!(old & kIocClk) && (v & kIocClk)) {
    bool miso = false;
    for (unsigned n = 0; n < 3; ++n)
      if (!(v & kIocCs(n)))
        for (SpiChip* c : chips_[n])
          miso |= c->clock(v);
    rds_ = (rds_ << 1) | (miso ? 1 : 0);
  }
}

u32 SpiController::mmio_read(u32 offset, unsigned size) {
  if (fs_ && offset < 0x10) {
    u32 word = 0;
    switch (offset & ~3u) {
      case kRegFs: word = fs_; break;
      case kRegCtrl: word = ctrl_; break;
      case kRegIoc: word = ioc_; break;
      case kRegRds: word = rds_; break;
    }
    return lane_read(word, offset, size);
  }
  // The window reads the flash (erased where there is no chip).
  const u8* d = flash_ ? flash_->data() : nullptr;
  const size_t n = flash_ ? flash_->size() : 0;
  u32 v = 0;
  for (unsigned i = 0; i < size; ++i) {
    u32 a = offset + i;
    v = (v << 8) | (d && a < n ? d[a] : 0xff);
  }
  return v;
}

void SpiController::mmio_write(u32 offset, unsigned size, u32 value) {
  if (offset >= 0x10 || size != 4) {
    ctx_.unmodelled("SPI", offset, size, true, value);
    return;
  }
  switch (offset) {
    case kRegFs: fs_ = value & 1; break;
    case kRegCtrl: ctrl_ = value; break;
    case kRegIoc: set_ioc(value); break;
    default: ctx_.unmodelled("SPI", offset, size, true, value); break;
  }
}

}  // namespace zemu
