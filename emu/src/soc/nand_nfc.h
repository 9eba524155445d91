// The "ar934x-nfc" NAND flash controller of the AR934x (0x1b000200) and
// QCA955x (0x1b800200): whole NAND operations from a command word with a
// sequence code, address words and a control word; page data moved by DMA
// into guest RAM in little-endian 32-bit words (byte i at i XOR 3); the end
// of each operation on MISC line 21.
#pragma once
#include <set>
#include <vector>

#include "bus.h"
#include "device.h"
#include "soc/regfile.h"

namespace zemu {

class NandChip;
class ResetControl;

struct NfcFaults {
  std::set<u64> withheld;     // these DMA operations end without an interrupt
  std::multiset<u64> zero_status;  // after these, one more interrupt with an empty status per entry
};

class Ar934xNfc : public MmioDevice {
 public:
  static constexpr u32 kAr934xBase = 0x1b000200, kQca955xBase = 0x1b800200, kSize = 0xb8;
  static constexpr unsigned kMiscLine = 21;

  // chip: where the board's chip will be (it is made before the boot).
  // reset_mask: the device-reset bits that hold the controller in reset.
  // Its interrupt is a MISC input of the reset block, whose device reset
  // holds it.
  Ar934xNfc(DeviceContext& ctx, DmaContext dma, ResetControl& reset_control, NandChip* const& chip, u32 reset_mask,
            NfcFaults faults);
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;

  void set_faults(NfcFaults f) { faults_ = std::move(f); }
  u64 dma_ops() const { return dma_ops_; }

 private:
  bool read_reg(u32 reg, u32& v);
  void start(u32 cmd);
  void complete(u32 cmd, u32 len, bool read, bool dma);
  void update_irq();
  void held_in_reset(u32 device_reset);

  DeviceContext& ctx_;
  DmaContext dma_;
  NandChip* const& chip_;
  u32 reset_mask_;
  NfcFaults faults_;
  IrqLine* irq_;
  UnmodelledLog log_;
  std::set<u32> reported_codes_;
  std::vector<u8> buf_;  // a DMA read's bytes in bus order

  bool in_reset_ = false;
  bool busy_ = false;
  u64 event_ = 0;
  u64 dma_ops_ = 0;
  size_t zero_pending_ = 0;
  bool zero_line_ = false;
  u32 cmd_ = 0, ctrl_ = 0, int_mask_ = 0, int_status_ = 0, ecc_ctrl_ = 0, ecc_offset_ = 0, addr_lo_ = 0,
      addr_hi_ = 0, spare_size_ = 0, dma_addr_ = 0, dma_count_ = 0, dma_ctrl_ = 0, mem_ctrl_ = 0, data_size_ = 0,
      read_status_ = 0, time_seq_ = 0, timings_async_ = 0, timings_sync_ = 0, time_mode_ = 0, gen_seq_ = 0;
};

}  // namespace zemu
