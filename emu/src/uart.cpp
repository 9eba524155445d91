// 16550A-compatible UART and the AR933x UART, with baud-rate timing in virtual time.
#include "uart.h"

#include <algorithm>

#include "soc/clocks.h"
#include "soc/layout.h"
#include "soc/reset.h"

namespace zemu {

namespace {
enum : u8 {
  LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10, LSR_THRE = 0x20, LSR_TEMT = 0x40,
  IER_RDI = 0x01, IER_THRI = 0x02, IER_RLSI = 0x04, IER_MSI = 0x08,
  MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10,
  LCR_DLAB = 0x80,
};
constexpr unsigned kFifo = 16;
constexpr u8 kTrigger[4] = {1, 4, 8, 14};
}  // namespace

Uart16550::Uart16550(DeviceContext& ctx, SerialBackend* line, u32 clock_hz)
    : ctx_(ctx), line_(line), clock_hz_(clock_hz) {
  reset();
}

void Uart16550::reset() {
  ctx_.cancel(tx_event_);
  ctx_.cancel(timeout_event_);
  tx_event_ = timeout_event_ = 0;
  rx_.clear();
  tx_.clear();
  tx_busy_ = thre_pending_ = timeout_ = false;
  ier_ = fcr_ = lcr_ = mcr_ = scr_ = 0;
  dll_ = 1;
  dlm_ = 0;
  lsr_err_ = msr_delta_ = 0;
  msr_last_ = msr_lines();
  if (line_ && line_->input_live())
    arm_rx_poll(ctx_.now(), false);
  update_irq();
}

// Processor cycles for one character: start bit, 5 to 8 data bits, optional parity, then one or
// two stop bits. An LCR of 3 gives 10 bits; with divisor 22, a 40 MHz UART clock and a 400 MHz
// processor that is 10 * 16 * 22 * 10 + 1 = 35201 cycles. The extra cycle keeps the delay above
// zero.
u64 Uart16550::char_cycles() const {
  unsigned bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
  u32 div = (u32(dlm_) << 8) | dll_;
  if (div == 0)
    div = 0x10000;
  // cycles = bits * 16 * div / uart_clk * cpu_hz
  return (u64(bits) * 16 * div * ctx_.cpu_hz()) / clock_hz_ + 1;
}

u8 Uart16550::msr_lines() const {
  // In loopback the modem outputs feed the status inputs: RTS to CTS, DTR to DSR, OUT1 to RI and
  // OUT2 to DCD.
  if (mcr_ & MCR_LOOP) {
    u8 v = 0;
    if (mcr_ & MCR_RTS) v |= 0x10;
    if (mcr_ & MCR_DTR) v |= 0x20;
    if (mcr_ & MCR_OUT1) v |= 0x40;
    if (mcr_ & MCR_OUT2) v |= 0x80;
    return v;
  }
  return 0xB0;  // the host end is connected: CTS, DSR and carrier present
}

// Reports only the highest-priority cause, in the order line status, received data, receive
// timeout, transmitter empty, modem status. Bit 0 is low while a cause is pending, so modem status
// is code 0x00 and 0x01 means none; update_irq() derives the line from that bit.
u8 Uart16550::iir() {
  u8 fifo = (fcr_ & 1) ? 0xC0 : 0x00;
  if ((ier_ & IER_RLSI) && lsr_err_)
    return fifo | 0x06;
  if (ier_ & IER_RDI) {
    // An FCR of 0x81 means FIFO on and table index 2, so 8 waiting bytes raise the interrupt;
    // fewer have to wait for the timeout.
    unsigned trig = (fcr_ & 1) ? kTrigger[fcr_ >> 6] : 1;
    if (rx_.size() >= trig)
      return fifo | 0x04;
    if (timeout_ && !rx_.empty())
      return fifo | 0x0C;
  }
  if ((ier_ & IER_THRI) && thre_pending_)
    return fifo | 0x02;
  if ((ier_ & IER_MSI) && msr_delta_)
    return fifo | 0x00;
  return fifo | 0x01;
}

void Uart16550::update_irq() {
  bool lvl = (iir() & 1) == 0;
  level_ = lvl;
  if (irq_)
    irq_->set(lvl);
}

// Moves one byte from the queue to the shift register and schedules its end; tx_done() calls back
// here, so the queue drains one character time per byte. While a byte is in flight it returns at
// once, so callers need not check.
void Uart16550::start_tx(u64 now) {
  if (tx_busy_ || tx_.empty())
    return;
  tsr_ = tx_.front();
  tx_.pop_front();
  tx_busy_ = true;
  if (tx_.empty())
    thre_pending_ = true;  // the holding register (or FIFO) just emptied
  tx_event_ = ctx_.schedule(now + char_cycles(), [this](u64 t) {
    tx_event_ = 0;
    tx_done(t);
  });
  update_irq();
}

void Uart16550::tx_done(u64 now) {
  tx_busy_ = false;
  if (mcr_ & MCR_LOOP)
    receive(tsr_, now);  // loopback: the byte never reaches the host line
  else if (line_)
    line_->put(tsr_);
  ctx_.note_progress();
  start_tx(now);
  update_irq();
}

void Uart16550::receive(u8 c, u64 now) {
  unsigned cap = (fcr_ & 1) ? kFifo : 1;
  if (rx_.size() >= cap) {
    lsr_err_ |= LSR_OE;  // the byte is lost, as on the wire
  } else {
    rx_.push_back(c);
  }
  last_rx_ = now;
  timeout_ = false;
  // In FIFO mode each received byte restarts the timeout, which fires after four character times
  // without another. It tells the guest about bytes that stay below the trigger level.
  if (fcr_ & 1) {
    ctx_.cancel(timeout_event_);
    timeout_event_ = ctx_.schedule(now + 4 * char_cycles(), [this](u64) {
      timeout_event_ = 0;
      if (!rx_.empty()) {
        timeout_ = true;
        update_irq();
      }
    });
  }
  update_irq();
}

void Uart16550::arm_rx_poll(u64 now, bool active) {
  if (rx_poll_event_ || !line_ || !line_->input_live())
    return;
  // Poll at the character rate while bytes arrive, else every millisecond.
  u64 idle = ctx_.cpu_hz() / 1000;
  u64 delay = active ? char_cycles() : std::max<u64>(char_cycles(), idle);
  rx_poll_event_ = ctx_.schedule(now + delay, [this](u64 t) {
    rx_poll_event_ = 0;
    rx_poll(t);
  });
}

void Uart16550::rx_poll(u64 now) {
  bool got = false;
  unsigned cap = (fcr_ & 1) ? kFifo : 1;
  // Bytes wait on the host side while the receiver is full: nothing is lost.
  if ((mcr_ & MCR_LOOP) == 0 && rx_.size() < cap) {
    int c = line_->get();
    if (c >= 0) {
      receive(u8(c), now);
      ctx_.note_progress();
      got = true;
    }
  }
  arm_rx_poll(now, got);
}

u8 Uart16550::read_reg(unsigned idx) {
  switch (idx) {
    case 0:
      if (lcr_ & LCR_DLAB)
        return dll_;
      {
        u8 c = 0;
        if (!rx_.empty()) {
          c = rx_.front();
          rx_.pop_front();
        }
        timeout_ = false;
        if (rx_.empty()) {
          ctx_.cancel(timeout_event_);
          timeout_event_ = 0;
        }
        arm_rx_poll(ctx_.now(), true);
        update_irq();
        return c;
      }
    case 1: return (lcr_ & LCR_DLAB) ? dlm_ : ier_;
    case 2: {
      u8 v = iir();
      // Cleared only when THRE is the cause reported; behind a higher-priority cause it stays
      // pending for a later read.
      if ((v & 0x0F) == 0x02) {  // reading the THRE identification clears it
        thre_pending_ = false;
        update_irq();
      }
      return v;
    }
    case 3: return lcr_;
    case 4: return mcr_;
    case 5: {
      u8 v = lsr_err_;
      if (!rx_.empty())
        v |= LSR_DR;
      if (tx_.empty())
        v |= LSR_THRE;
      if (tx_.empty() && !tx_busy_)
        v |= LSR_TEMT;
      lsr_err_ = 0;
      update_irq();
      return v;
    }
    case 6: {
      u8 lines = msr_lines();
      u8 v = lines | msr_delta_;
      msr_delta_ = 0;
      update_irq();
      return v;
    }
    case 7: return scr_;
  }
  return 0;
}

void Uart16550::write_reg(unsigned idx, u8 v) {
  u64 now = ctx_.now();
  switch (idx) {
    case 0:
      if (lcr_ & LCR_DLAB) {
        dll_ = v;
        return;
      }
      {
        unsigned cap = (fcr_ & 1) ? kFifo : 1;
        if (tx_.size() < cap)
          tx_.push_back(v);  // a full transmitter drops the byte
        // Has to come before start_tx(): an idle transmitter takes the byte at once, which empties
        // the queue and raises the cause again. With a byte in flight, the cause returns when
        // tx_done() starts the last queued one.
        thre_pending_ = false;
        start_tx(now);
        update_irq();
      }
      return;
    case 1:
      if (lcr_ & LCR_DLAB) {
        dlm_ = v;
        return;
      }
      {
        u8 old = ier_;
        ier_ = v & 0x0F;
        // Enabling the THRE interrupt while the holding register is empty
        // (re)asserts it.
        if (!(old & IER_THRI) && (ier_ & IER_THRI) && tx_.empty())
          thre_pending_ = true;
        update_irq();
      }
      return;
    case 2: {
      bool was = fcr_ & 1;
      // The two clear bits act once and are not kept. Switching the FIFO on or off also empties
      // both queues, as their capacity changes between 1 and 16.
      fcr_ = v & 0xC9;
      if (was != bool(fcr_ & 1) || (v & 2)) {
        rx_.clear();
        timeout_ = false;
      }
      if (was != bool(fcr_ & 1) || (v & 4))
        tx_.clear();
      update_irq();
      return;
    }
    case 3: lcr_ = v; return;
    case 4: {
      u8 before = msr_lines();
      mcr_ = v & 0x1F;
      u8 after = msr_lines();
      u8 changed = before ^ after;
      if (changed & 0x10) msr_delta_ |= 0x01;
      if (changed & 0x20) msr_delta_ |= 0x02;
      // The RI delta notes only the trailing edge, while the other three note a change in either
      // direction: in loopback, clearing OUT1 sets bit 2 and setting OUT1 does not.
      if ((before & 0x40) && !(after & 0x40)) msr_delta_ |= 0x04;
      if (changed & 0x80) msr_delta_ |= 0x08;
      update_irq();
      return;
    }
    case 5: return;  // LSR is read-only
    case 6: return;
    case 7: scr_ = v; return;
  }
}

u32 Uart16550::mmio_read(u32 offset, unsigned size) {
  unsigned idx = offset >> 2;
  if (idx >= 8) {
    if (!reported_[idx & 63]) {
      reported_[idx & 63] = true;
      ctx_.unmodelled("uart", offset, size, false, 0);
    }
    return 0;
  }
  // The register sits in the low byte of its word.
  if (size != 4 && (offset & 3) + size != 4)
    return 0;
  return read_reg(idx);
}

void Uart16550::mmio_write(u32 offset, unsigned size, u32 value) {
  unsigned idx = offset >> 2;
  if (idx >= 8) {
    if (!reported_[idx & 63]) {
      reported_[idx & 63] = true;
      ctx_.unmodelled("uart", offset, size, true, value);
    }
    return;
  }
  // Accepts a whole word or an access that ends at the word's last byte, such as a byte at offset
  // 3 or a halfword at offset 2; others are dropped.
  if (size != 4 && (offset & 3) + size != 4)
    return;
  write_reg(idx, u8(value));
}

// ------------------------------------------------------------ AR933x UART
// DATA (+0x00): bits 7..0 the byte, bit 8 receive valid (write 1: take it),
// bit 9 transmit ready (write 1 with a byte: send it). CS (+0x04), CLOCK (+0x08),
// INT (+0x0C, write 1 to clear) and INT_EN (+0x10). INT bit 0 is "byte
// received", bit 3 "transmitter empty".

UartAr933x::UartAr933x(DeviceContext& ctx, SerialBackend* line, u32 clock_hz)
    : ctx_(ctx), line_(line), clock_hz_(clock_hz) {
  // Starts the polling, which poll() then keeps going by scheduling itself. reset() leaves that
  // event pending, so it has no need to start it again.
  if (line_ && line_->input_live())
    poll_event_ = ctx_.schedule(ctx_.now() + ctx_.cpu_hz() / 1000, [this](u64 t) { poll(t); });
}

void UartAr933x::poll(u64 now) {
  poll_event_ = 0;
  if (rx_.size() < 16) {
    int c = line_->get();
    if (c >= 0) {
      rx_.push_back(u8(c));
      int_ |= 1;
      ctx_.note_progress();
      update_irq();
    }
  }
  if (line_->input_live())
    poll_event_ = ctx_.schedule(now + ctx_.cpu_hz() / 10000, [this](u64 t) { poll(t); });
}

void UartAr933x::reset() {
  ctx_.cancel(tx_event_);
  tx_event_ = 0;
  rx_.clear();
  cs_ = clock_ = int_ = int_en_ = 0;
  tx_free_at_ = ctx_.now();
  update_irq();
}

// The transmitter-empty bit is not stored but worked out from tx_free_at_ each time. No register
// access marks the moment the byte is out, so an event re-evaluates the line then, scheduled only
// if that interrupt is enabled. If further bytes have moved tx_free_at_ on, the event schedules
// another.
void UartAr933x::update_irq() {
  u64 now = ctx_.now();
  u32 status = int_ | (now >= tx_free_at_ ? 8u : 0);
  if ((int_en_ & 8) && now < tx_free_at_ && !tx_event_)
    tx_event_ = ctx_.schedule(tx_free_at_, [this](u64) {
      tx_event_ = 0;
      update_irq();
    });
  if (irq_)
    irq_->set((status & int_en_) != 0);
}

u32 UartAr933x::mmio_read(u32 offset, unsigned size) {
  u32 word = 0;
  switch (offset & ~3u) {
    case 0x00:
      // Shows the oldest received byte without removing it, so repeated reads return the same one
      // until the guest writes bit 8.
      word = (ctx_.now() >= tx_free_at_ ? 0x200u : 0) | (rx_.empty() ? 0 : 0x100u | rx_.front());
      break;
    case 0x04: word = cs_; break;
    case 0x08: word = clock_; break;
    case 0x0C: word = int_ | (ctx_.now() >= tx_free_at_ ? 8u : 0); break;
    case 0x10: word = int_en_; break;
    default:
      ctx_.unmodelled("uart", offset, size, false, 0);
      return 0;
  }
  return lane_read(word, offset, size);
}

void UartAr933x::mmio_write(u32 offset, unsigned size, u32 value) {
  u32 reg = offset & ~3u;
  switch (reg) {
    case 0x00: {
      u32 v = lane_merge(0, offset, size, value);
      if ((v & 0x100) && !rx_.empty())
        rx_.pop_front();
      if (v & 0x200) {
        // The byte reaches the host line at once; only the busy time is modelled, and it adds up.
        // At 400 MHz a byte takes 34722 cycles, so two written at cycle 0 to a free transmitter
        // keep it busy until cycle 69444.
        u64 now = ctx_.now();
        if (line_)
          line_->put(u8(v));
        ctx_.note_progress();
        // 10 bits at 115200 baud, the rate the boot loader leaves it at.
        tx_free_at_ = std::max(now, tx_free_at_) + ctx_.cpu_hz() * 10 / 115200;
      }
      break;
    }
    case 0x04: cs_ = lane_merge(cs_, offset, size, value); break;
    case 0x08: clock_ = lane_merge(clock_, offset, size, value); break;
    // Clears the bits written as 1. Bit 3 is not held in int_, so it cannot be cleared here and
    // reads set for as long as the transmitter is free.
    case 0x0C: int_ &= ~lane_merge(0, offset, size, value); break;
    case 0x10: int_en_ = lane_merge(int_en_, offset, size, value); break;
    default: ctx_.unmodelled("uart", offset, size, true, value); return;
  }
  update_irq();
}

namespace {

// Builds either UART type on the board's console. set_irq() evaluates the interrupt at once, so
// the MISC input gets its level here; the UART keeps a plain pointer to that input, which the
// reset control owns.
template <class U>
std::unique_ptr<MmioDevice> make_console_uart(const ChipContext& c) {
  auto u = std::make_unique<U>(c.dev, c.console, u32(c.clocks.uart));
  u->set_irq(c.reset.misc_input(kMiscUart));
  return u;
}

}  // namespace

const ChipSpec kConsoleUart16550 = {
    .name = "uart", .base = kUartBase, .size = Uart16550::kSize, .make = make_console_uart<Uart16550>};
const ChipSpec kConsoleUartAr933x = {
    .name = "uart", .base = kUartBase, .size = UartAr933x::kSize, .make = make_console_uart<UartAr933x>};

}  // namespace zemu
