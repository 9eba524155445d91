// Board chips on the SoC's GPIO pins and SPI chip selects, attached from the
// command line: an I2C bus on two pins (wired-AND lines with a pull-up)
// carrying a PCF8574 at 0x20 and a PCF8575 at 0x21, a chain of 74x164 shift
// registers on SPI chip select 1, and a 74HC153 multiplexer on four pins.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "device.h"
#include "soc/gpio.h"
#include "soc/spi.h"

namespace zemu {

// A chip on the I2C bus, addressed by its 7-bit address.
class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  virtual u8 address() const = 0;
  // Start of a read (the byte sent first is asked for next) or a write.
  virtual void begin(bool read) = 0;
  virtual u8 read_byte() = 0;
  virtual void write_byte(u8 b) = 0;
  virtual void end() {}
};

// The PCF8574 (8 lines) and PCF8575 (16 lines, low byte first): quasi-
// bidirectional pins (a written 1 lets the board's level through, a 0 drives
// low), reads return the pin levels, and the open-drain interrupt output is
// active while an input's level differs from what the last read returned.
class Pcf857x : public I2cTarget {
 public:
  Pcf857x(u8 addr, unsigned lines, std::function<void()> irq_changed);
  u8 address() const override { return addr_; }
  void begin(bool read) override;
  u8 read_byte() override;
  void write_byte(u8 b) override;
  void end() override;

  unsigned lines() const { return lines_; }
  u32 pins() const { return port_ & board_; }
  u32 port() const { return port_; }
  bool irq_active() const { return ((pins() ^ seen_) & port_ & mask()) != 0; }
  void set_board_input(unsigned line, bool level);

 private:
  u32 mask() const { return lines_ == 32 ? ~0u : (1u << lines_) - 1; }
  const char* name() const { return lines_ == 8 ? "pcf8574" : "pcf8575"; }

  u8 addr_;
  unsigned lines_;
  std::function<void()> irq_changed_;
  u32 port_;   // last value written (power-on: all ones)
  u32 board_;  // levels the board puts on the pins (pulled high)
  u32 seen_;   // pin levels the last read returned
  u32 snapshot_ = 0;  // the levels being sent in this read
  unsigned index_ = 0;  // byte of this transaction
  u32 pending_ = 0;     // bytes of a 16-line write so far
};

// The bus on two SoC pins: the line is low while the SoC or a chip pulls it
// low (the SoC through its output, a chip through the pin's board input).
class I2cGpioBus {
 public:
  I2cGpioBus(DeviceContext& ctx, Gpio& gpio, unsigned sda, unsigned scl);
  void add(I2cTarget* t) { targets_.push_back(t); }
  // After each acknowledge the chip holds the clock low this long (0: never).
  void set_stretch_ns(u64 ns) { stretch_ns_ = ns; }
  u64 bytes() const { return bytes_; }

 private:
  enum class State { idle, address, receive, transmit, ignore };
  void on_pin(unsigned pin, bool level);
  void clock_rose();
  void clock_fell();
  void drive_sda(bool release);
  void stop();

  DeviceContext& ctx_;
  Gpio& gpio_;
  unsigned sda_, scl_;
  std::vector<I2cTarget*> targets_;
  I2cTarget* current_ = nullptr;
  State state_ = State::idle;
  bool scl_level_ = true, sda_level_ = true;
  unsigned bit_ = 0;  // 0-7 data bits, 8 the acknowledge slot
  u8 shift_ = 0;
  bool acked_ = false;  // the master's acknowledge of a byte we sent
  bool in_callback_ = false;
  u64 stretch_ns_ = 0;
  u64 bytes_ = 0;
  std::map<u8, unsigned> unanswered_;  // addresses nobody acknowledged, and how often
};

// 74x164 chain: bytes shifted in (most significant bit first) while selected
// and put on the outputs when deselected. Output pin 8r + k is bit k of
// register r; register 0 holds the last byte sent.
class ShiftChain74x164 : public SpiChip {
 public:
  explicit ShiftChain74x164(unsigned registers) : registers_(registers) {}
  void select(bool selected) override;
  bool clock(u32 ioc) override;
  void reset() override { chain_ = outputs_ = 0; }
  u64 outputs() const { return outputs_; }

 private:
  unsigned registers_;
  bool selected_ = false;
  u64 chain_ = 0, outputs_ = 0;
};

// The 74HC153: S0 and S1 select one of four inputs of each half; 1Y shows
// input S0 + 2 S1 of the first half, 2Y the same of the second (inputs 4-7).
class Mux74hc153 {
 public:
  Mux74hc153(Gpio& gpio, unsigned s0, unsigned s1, unsigned y1, unsigned y2, u8 inputs);

 private:
  void update();
  Gpio& gpio_;
  unsigned s0_, s1_, y1_, y2_;
  u8 inputs_;
};

// The command-line descriptions; the parsers return false for anything else.
struct I2cBusWiring {
  unsigned sda = 0, scl = 0;
  bool has_int = false;
  unsigned int_pin = 0;
};
struct I2cInputWiring {
  u8 addr = 0;
  unsigned line = 0, pin = 0;
};
struct Mux153Wiring {
  unsigned s0 = 0, s1 = 0, y1 = 0, y2 = 0;
  u8 inputs = 0;
};
bool parse_i2c_bus(const std::string& s, I2cBusWiring& out);          // SDA:SCL[:INT]
bool parse_i2c_input(const std::string& s, I2cInputWiring& out);      // ADDR:LINE=PIN
bool parse_mux153(const std::string& s, Mux153Wiring& out);           // S0:S1:1Y:2Y=BITS

// Everything attached for one run.
class BoardChips {
 public:
  BoardChips(DeviceContext& ctx, Gpio& gpio) : ctx_(ctx), gpio_(gpio) {}
  void attach_i2c(const I2cBusWiring& wiring, u64 stretch_ns);
  bool wire_i2c_input(const I2cInputWiring& wiring);  // false: no such chip or line
  void attach_74x164(SpiController& spi, unsigned registers);
  void attach_74hc153(const Mux153Wiring& wiring);

 private:
  void update_int();

  DeviceContext& ctx_;
  Gpio& gpio_;
  std::unique_ptr<I2cGpioBus> bus_;
  std::vector<std::unique_ptr<Pcf857x>> expanders_;
  bool has_int_ = false;
  unsigned int_pin_ = 0;
  std::unique_ptr<ShiftChain74x164> chain_;
  std::unique_ptr<Mux74hc153> mux_;
};

}  // namespace zemu
