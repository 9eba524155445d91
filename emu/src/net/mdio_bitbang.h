// An MDIO bus on two GPIO pins (clock and data) driven in software by the
// SoC: the devices on it see the clause-22 and clause-45 management frames
// the pins carry, sampled at each rising clock edge, and answer reads by
// driving the data pin (pulled high while nobody drives it).
#pragma once
#include "soc/eth.h"
#include "soc/gpio.h"

namespace zemu {

class MdioBitbang {
 public:
  MdioBitbang(Gpio& gpio, unsigned mdc, unsigned mdio, MdioBus& bus);

 private:
  void clock_rising();
  void release() { gpio_.drive_input(mdio_, true); }

  enum class State { Preamble, Header, WriteData, ReadData };
  Gpio& gpio_;
  unsigned mdc_, mdio_;
  MdioBus& bus_;
  State state_ = State::Preamble;
  unsigned ones_ = 0;    // preamble bits seen
  unsigned bits_ = 0;    // bits of the current part
  u32 shift_ = 0;
  bool c45_ = false;
  unsigned op_ = 0, phy_ = 0, reg_ = 0;
  u16 out_ = 0;
  u16 c45_addr_[32] = {};  // per PHY address: the clause-45 register address
};

}  // namespace zemu
