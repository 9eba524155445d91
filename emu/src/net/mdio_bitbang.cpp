// The bit-banged MDIO bus: decodes frames from the GPIO pins as a PHY does.
#include "net/mdio_bitbang.h"

namespace zemu {

MdioBitbang::MdioBitbang(Gpio& gpio, unsigned mdc, unsigned mdio, MdioBus& bus)
    : gpio_(gpio), mdc_(mdc), mdio_(mdio), bus_(bus) {
  release();
  gpio_.watch([this](unsigned pin, bool level) {
    if (pin == mdc_ && level)
      clock_rising();
  });
}

// Frame layout after a preamble of at least 32 ones: start (01 clause 22,
// 00 clause 45), 2 operation bits, 5 bits PHY address, 5 bits register (or
// MMD), 2 turnaround bits, 16 data bits.
void MdioBitbang::clock_rising() {
  bool bit = gpio_.level(mdio_);
  switch (state_) {
    case State::Preamble:
      if (bit) {
        ++ones_;
        return;
      }
      if (ones_ >= 32) {  // the start's first 0
        state_ = State::Header;
        bits_ = 0;
        shift_ = 0;
      }
      ones_ = 0;
      return;
    case State::Header:
      shift_ = shift_ << 1 | bit;
      if (++bits_ < 13)
        return;
      // 13 bits: start's second bit, operation, PHY address, register.
      c45_ = !((shift_ >> 12) & 1);
      op_ = (shift_ >> 10) & 3;
      phy_ = (shift_ >> 5) & 31;
      reg_ = shift_ & 31;
      bits_ = 0;
      shift_ = 0;
      if ((!c45_ && op_ == 2) || (c45_ && (op_ == 3 || op_ == 2))) {
        // Read: the device drives the turnaround's 0 and the data.
        if (c45_) {
          out_ = bus_.dev[phy_] ? bus_.dev[phy_]->c45_read(reg_, c45_addr_[phy_]) : 0xffff;
          if (op_ == 2)  // read with post-increment
            ++c45_addr_[phy_];
        } else {
          out_ = bus_.read(phy_, reg_);
        }
        state_ = State::ReadData;
      } else {
        state_ = State::WriteData;
      }
      return;
    case State::WriteData:
      shift_ = shift_ << 1 | bit;
      if (++bits_ < 18)  // turnaround 1, 0, then 16 data bits
        return;
      if (!c45_ && op_ == 1)
        bus_.write(phy_, reg_, u16(shift_));
      else if (c45_ && op_ == 0)
        c45_addr_[phy_] = u16(shift_);
      else if (c45_ && op_ == 1 && bus_.dev[phy_])
        bus_.dev[phy_]->c45_write(reg_, c45_addr_[phy_], u16(shift_));
      state_ = State::Preamble;
      ones_ = 0;
      return;
    case State::ReadData:
      // The master samples after each rising edge: edge 1 carries the
      // turnaround's 0, edges 2-17 the data, most significant bit first, and
      // edge 18 (the idle clock) releases the line. With nothing behind the
      // address the line stays pulled high and reads as all ones.
      ++bits_;
      if (bits_ <= 17) {
        if (bus_.dev[phy_])
          gpio_.drive_input(mdio_, bits_ == 1 ? false : (out_ >> (17 - bits_)) & 1);
        return;
      }
      release();
      state_ = State::Preamble;
      ones_ = 0;
      return;
  }
}

}  // namespace zemu
