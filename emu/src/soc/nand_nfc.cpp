// The AR934x / QCA955x NAND flash controller model.
#include "soc/nand_nfc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "flash/nand_chip.h"
#include "soc/reset.h"

namespace zemu {

namespace {

enum : u32 {
  kCmd = 0x00, kCtrl = 0x04, kStatus = 0x08, kIntMask = 0x0C, kIntStatus = 0x10, kEccCtrl = 0x14,
  kEccOffset = 0x18, kAddr0Lo = 0x1C, kAddr0Hi = 0x24, kSpareSize = 0x30, kDmaAddr = 0x64, kDmaCount = 0x68,
  kDmaCtrl = 0x6C, kMemCtrl = 0x80, kDataSize = 0x84, kReadStatus = 0x88, kTimeSeq = 0x8C, kTimingsAsync = 0x90,
  kTimingsSync = 0x94, kTimeMode = 0xA0, kGenSeqCtrl = 0xB4,
};
constexpr u32 kIntCmdEnd = 0x10;
constexpr u32 kCmdDma = 0x40;
constexpr u32 kCtrlSmallPage = 1u << 21;
constexpr u64 kByteNs = 25;     // data phase: 40 MB/s
constexpr u64 kCommandNs = 200;  // command and address cycles
constexpr u32 kMaxDma = 1u << 17;

}  // namespace

Ar934xNfc::Ar934xNfc(DeviceContext& ctx, DmaContext dma, ResetControl& reset_control, NandChip* const& chip,
                     u32 reset_mask, NfcFaults faults)
    : ctx_(ctx), dma_(dma), chip_(chip), reset_mask_(reset_mask), faults_(std::move(faults)),
      irq_(reset_control.misc_input(kMiscLine)), log_(ctx, "NAND controller") {
  reset_control.watch_device_reset([this](u32, u32 v) { held_in_reset(v); });
  reset();
}

void Ar934xNfc::reset() {
  ctx_.cancel(event_);
  event_ = 0;
  busy_ = false;
  in_reset_ = false;
  zero_pending_ = 0;
  zero_line_ = false;
  cmd_ = ctrl_ = int_mask_ = int_status_ = ecc_ctrl_ = ecc_offset_ = addr_lo_ = addr_hi_ = spare_size_ = 0;
  dma_addr_ = dma_count_ = dma_ctrl_ = mem_ctrl_ = data_size_ = read_status_ = 0;
  time_seq_ = timings_async_ = timings_sync_ = time_mode_ = gen_seq_ = 0;
  update_irq();
}

void Ar934xNfc::held_in_reset(u32 device_reset) {
  const bool held = device_reset & reset_mask_;
  if (held && !in_reset_) {
    reset();
    in_reset_ = true;
  } else if (!held) {
    in_reset_ = false;
  }
}

void Ar934xNfc::update_irq() {
  if (irq_)
    irq_->set((int_status_ & int_mask_) != 0 || zero_line_);
}

bool Ar934xNfc::read_reg(u32 reg, u32& v) {
  switch (reg) {
    case kCmd: v = cmd_; return true;
    case kCtrl: v = ctrl_; return true;
    case kStatus: {
      NandChip* c = chip_;
      v = !busy_ && (!c || c->ready()) ? 0xff : 0x00;
      return true;
    }
    case kIntMask: v = int_mask_; return true;
    case kIntStatus: v = int_status_; return true;
    case kEccCtrl: v = ecc_ctrl_; return true;
    case kEccOffset: v = ecc_offset_; return true;
    case kAddr0Lo: v = addr_lo_; return true;
    case kAddr0Hi: v = addr_hi_; return true;
    case kSpareSize: v = spare_size_; return true;
    case kDmaAddr: v = dma_addr_; return true;
    case kDmaCount: v = dma_count_; return true;
    case kDmaCtrl: v = dma_ctrl_; return true;
    case kMemCtrl: v = mem_ctrl_; return true;
    case kDataSize: v = data_size_; return true;
    case kReadStatus: v = read_status_; return true;
    case kTimeSeq: v = time_seq_; return true;
    case kTimingsAsync: v = timings_async_; return true;
    case kTimingsSync: v = timings_sync_; return true;
    case kTimeMode: v = time_mode_; return true;
    case kGenSeqCtrl: v = gen_seq_; return true;
  }
  return false;
}

u32 Ar934xNfc::mmio_read(u32 offset, unsigned size) {
  u32 v = 0;
  if (!read_reg(offset & ~3u, v)) {
    log_.report(offset, size, false, 0);
    return 0;
  }
  return in_reset_ ? 0 : lane_read(v, offset, size);
}

void Ar934xNfc::mmio_write(u32 offset, unsigned size, u32 value) {
  const u32 reg = offset & ~3u;
  u32 old = 0;
  if (!read_reg(reg, old) || reg == kStatus || reg == kReadStatus) {
    log_.report(offset, size, true, value);
    return;
  }
  if (in_reset_)
    return;  // a controller held in reset takes no writes
  const u32 v = lane_merge(old, offset, size, value);
  switch (reg) {
    case kCmd:
      cmd_ = v;
      start(v);
      return;
    case kCtrl: ctrl_ = v; return;
    case kIntMask:
      int_mask_ = v;
      update_irq();
      return;
    case kIntStatus:
      int_status_ = v;
      // Interrupts with no status bit follow the acknowledgement of a chosen
      // operation, each acknowledgement ending one and raising the next.
      if (zero_pending_ && !(v & kIntCmdEnd)) {
        --zero_pending_;
        zero_line_ = true;
      } else {
        zero_line_ = false;
      }
      update_irq();
      return;
    case kEccCtrl: ecc_ctrl_ = v; return;
    case kEccOffset: ecc_offset_ = v; return;
    case kAddr0Lo: addr_lo_ = v; return;
    case kAddr0Hi: addr_hi_ = v; return;
    case kSpareSize: spare_size_ = v; return;
    case kDmaAddr: dma_addr_ = v; return;
    case kDmaCount: dma_count_ = v; return;
    case kDmaCtrl: dma_ctrl_ = v & ~1u; return;  // bit 0 is the controller's "done"
    case kMemCtrl: mem_ctrl_ = v; return;
    case kDataSize: data_size_ = v; return;
    case kTimeSeq: time_seq_ = v; return;
    case kTimingsAsync: timings_async_ = v; return;
    case kTimingsSync: timings_sync_ = v; return;
    case kTimeMode: time_mode_ = v; return;
    case kGenSeqCtrl: gen_seq_ = v; return;
  }
}

// Command word: first command byte in bits 8-15, second in 16-23, the
// sequence code in bits 0-5, 0x40 the DMA data path. Codes:
//   0x00 command only            0x21 command, one address cycle, data in
//   0x24 command, status byte    0x32 command, address cycles, data in
//   0x2A command, address cycles, second command, data in
//   0x0C command, address cycles, data out, second command
//   0x0E command, row address cycles, second command
// Address cycles come from address 0 (high word above the low word, least
// significant byte first): addr_count0 (control bits 0-2) of them, and for
// the erase only the row: from byte 1 on small pages (control bit 21), from
// byte 2 otherwise, addr_count0 less the column cycles.
void Ar934xNfc::start(u32 cmd) {
  if (busy_)
    return;  // the controller takes one operation at a time
  NandChip* chip = chip_;
  const u32 code = cmd & 0x3f;
  const bool dma = cmd & kCmdDma;
  const u8 c1 = u8(cmd >> 8), c2 = u8(cmd >> 16);
  const u64 addr = (u64(addr_hi_) << 32) | addr_lo_;
  const unsigned cycles = ctrl_ & 7;
  const bool small = ctrl_ & kCtrlSmallPage;
  auto send_addr = [&](unsigned from, unsigned n) {
    if (chip)
      for (unsigned i = 0; i < n && from + i < 8; ++i)
        chip->address(u8(addr >> (8 * (from + i))));
  };
  auto send_cmd = [&](u8 c) {
    if (chip)
      chip->command(c);
  };
  u32 len = dma ? std::min(dma_count_, kMaxDma) : 0;
  bool read = true;
  switch (code) {
    case 0x00:
      send_cmd(c1);
      len = 0;
      break;
    case 0x21:
      send_cmd(c1);
      send_addr(0, 1);
      break;
    case 0x24:
      send_cmd(c1);
      break;
    case 0x32:
      send_cmd(c1);
      send_addr(0, cycles);
      break;
    case 0x2A:
      send_cmd(c1);
      send_addr(0, cycles);
      send_cmd(c2);
      break;
    case 0x0C:
      read = false;
      send_cmd(c1);
      send_addr(0, cycles);
      if (dma && chip) {
        // Page data comes from guest RAM, byte i at i XOR 3.
        for (u32 i = 0; i < len; ++i) {
          const u8* p = dma_.bus.ram_ptr(dma_addr_ + (i ^ 3));
          chip->write(p ? *p : 0xff);
        }
      }
      send_cmd(c2);
      break;
    case 0x0E: {
      const unsigned from = small ? 1 : 2;
      send_cmd(c1);
      send_addr(from, cycles > from ? cycles - from : 0);
      send_cmd(c2);
      len = 0;
      break;
    }
    default:
      if (reported_codes_.insert(code).second)
        std::fprintf(stderr, "zavik-emu: ar934x-nfc: sequence code 0x%02x is not modelled (command word 0x%08x)\n",
                     code, cmd);
      return;
  }
  if (!dma && (code == 0x21 || code == 0x32 || code == 0x2A || code == 0x0C) &&
      reported_codes_.insert(code | 0x100).second)
    std::fprintf(stderr, "zavik-emu: ar934x-nfc: data phase without DMA is not modelled (command word 0x%08x)\n",
                 cmd);
  busy_ = true;
  dma_ctrl_ &= ~1u;
  const u64 hz = ctx_.cpu_hz();
  const u64 ns = kCommandNs + u64(len) * kByteNs;
  const u64 when = ctx_.now() + (chip ? chip->busy_for() : 0) + ns * hz / 1'000'000'000 + 1;
  event_ = ctx_.schedule(when, [this, cmd, len, read, dma](u64) { complete(cmd, len, read, dma); });
}

void Ar934xNfc::complete(u32 cmd, u32 len, bool read, bool dma) {
  event_ = 0;
  busy_ = false;
  NandChip* chip = chip_;
  const u32 code = cmd & 0x3f;
  if (code == 0x24)
    read_status_ = chip ? chip->read() : 0xff;
  if (dma && len && read) {
    const u32 pa = dma_addr_, span = (len + 3) & ~3u;  // whole words
    u8* base = (pa & 3) ? nullptr : dma_.bus.ram_ptr(pa);
    if (base && dma_.bus.ram_canon(pa) + span <= dma_.bus.ram_size() && pa + span <= Bus::kRamWindow) {
      buf_.resize(len);
      if (chip)
        chip->read_bulk(buf_.data(), len);
      else
        std::fill(buf_.begin(), buf_.end(), 0xff);
      // Little-endian words: byte i at i XOR 3 (a whole last word unless
      // the length is a multiple of 4).
      const u32 words = len / 4;
      for (u32 w = 0; w < words; ++w) {
        u32 v;
        std::memcpy(&v, &buf_[4 * w], 4);
        v = __builtin_bswap32(v);
        std::memcpy(base + 4 * w, &v, 4);
      }
      for (u32 i = words * 4; i < len; ++i)
        base[i ^ 3] = buf_[i];
      dma_.cpu.ram_written(dma_.bus.ram_canon(pa), span);
    } else {
      std::fprintf(stderr, "zavik-emu: ar934x-nfc: DMA of %u bytes to 0x%08x is not word-aligned RAM\n", len, pa);
      return;  // never done: the driver times out
    }
  }
  if (dma) {
    dma_ctrl_ |= 1;
    const u64 n = ++dma_ops_;
    if (faults_.withheld.count(n))
      return;
    zero_pending_ = faults_.zero_status.count(n);
  }
  int_status_ |= kIntCmdEnd;
  ctx_.note_progress();
  update_irq();
}

}  // namespace zemu
