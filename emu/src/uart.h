// The SoC UARTs at 0x18020000: a 16550A-compatible one with its registers 4
// bytes apart, and the AR933x's own UART.
#pragma once
#include <deque>

#include "board.h"
#include "bus.h"
#include "device.h"
#include "serial.h"

namespace zemu {

class Uart16550 : public MmioDevice {
 public:
  static constexpr u32 kSize = 0x100;
  Uart16550(DeviceContext& ctx, SerialBackend* line, u32 clock_hz);
  void set_irq(IrqLine* irq) {
    irq_ = irq;
    update_irq();
  }
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  bool irq_level() const { return level_; }
  void reset() override;

 private:
  u8 read_reg(unsigned idx);
  void write_reg(unsigned idx, u8 v);
  u64 char_cycles() const;
  void start_tx(u64 now);
  void tx_done(u64 now);
  void receive(u8 c, u64 now);
  void arm_rx_poll(u64 now, bool active);
  void rx_poll(u64 now);
  u8 iir();
  u8 msr_lines() const;
  void update_irq();

  DeviceContext& ctx_;
  SerialBackend* line_;
  u32 clock_hz_;
  IrqLine* irq_ = nullptr;
  bool level_ = false;

  std::deque<u8> rx_, tx_;
  bool tx_busy_ = false;
  u8 tsr_ = 0;
  bool thre_pending_ = false;
  u8 ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
  u8 lsr_err_ = 0;  // OE PE FE BI, cleared by reading LSR
  u8 msr_delta_ = 0;
  u8 msr_last_ = 0;
  u64 last_rx_ = 0;
  u64 tx_event_ = 0;
  u64 rx_poll_event_ = 0;
  u64 timeout_event_ = 0;
  bool timeout_ = false;
  bool reported_[64] = {};
};

class UartAr933x : public MmioDevice {
 public:
  static constexpr u32 kSize = 0x100;
  UartAr933x(DeviceContext& ctx, SerialBackend* line, u32 clock_hz);
  void set_irq(IrqLine* irq) {
    irq_ = irq;
    update_irq();
  }
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;

 private:
  void update_irq();
  void poll(u64 now);
  DeviceContext& ctx_;
  SerialBackend* line_;
  u32 clock_hz_;
  IrqLine* irq_ = nullptr;
  std::deque<u8> rx_;
  u64 tx_free_at_ = 0;  // the transmitter takes the next byte from this cycle on
  u32 cs_ = 0, clock_ = 0, int_ = 0, int_en_ = 0;
  u64 poll_event_ = 0;
  u64 tx_event_ = 0;  // re-evaluates the transmitter-empty interrupt when the byte is out
};

// The console UART as a board chip at 0x18020000 on MISC line 3: the
// 16550-compatible one, and the AR933x's own.
extern const ChipSpec kConsoleUart16550;
extern const ChipSpec kConsoleUartAr933x;

}  // namespace zemu
