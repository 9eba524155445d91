// Board chips of the test wiring: the I2C bus on two GPIO pins with its
// PCF857x expanders, the 74x164 chain and the 74HC153 multiplexer.
#include "chips/board_chips.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zemu {

// ---- PCF857x --------------------------------------------------------------------

Pcf857x::Pcf857x(u8 addr, unsigned lines, std::function<void()> irq_changed)
    : addr_(addr), lines_(lines), irq_changed_(std::move(irq_changed)) {
  // With all three equal, pins() matches seen_ and the interrupt output starts inactive.
  port_ = board_ = seen_ = mask();
}

void Pcf857x::begin(bool) {
  index_ = 0;
  pending_ = 0;
}

u8 Pcf857x::read_byte() {
  const unsigned bytes = lines_ / 8;
  // A new snapshot is taken only at the start of each port-sized group, so both bytes of a 16-line
  // read show the same moment. Indexes 0 and 1 send its low and high byte, and index 2 samples the
  // pins again.
  if (index_ % bytes == 0) {
    // Reading the port takes its levels and releases the interrupt output.
    snapshot_ = pins();
    // seen_ must be updated before the callback, which evaluates irq_active() to set the shared
    // interrupt pin.
    seen_ = snapshot_;
    irq_changed_();
  }
  const u8 b = u8(snapshot_ >> (8 * (index_ % bytes)));
  index_++;
  return b;
}

void Pcf857x::write_byte(u8 b) {
  if (lines_ == 8) {
    port_ = b;
  } else if (index_ % 2 == 0) {
    // The low byte waits here until the high byte arrives, so all 16 lines change together: bytes
    // 0x34 then 0x12 set the port to 0x1234.
    pending_ = b;
  } else {
    port_ = pending_ | (u32(b) << 8);
  }
  std::fprintf(stderr, "%s 0x%02x: byte %02x\n", name(), addr_, b);
  index_++;
  if (lines_ == 8 || index_ % 2 == 0) {
    std::fprintf(stderr, "%s 0x%02x: port 0x%0*x\n", name(), addr_, int(lines_ / 4), port_);
    seen_ = pins();  // a write also resets the interrupt
    irq_changed_();
  }
}

void Pcf857x::end() { index_ = 0; }

void Pcf857x::set_board_input(unsigned line, bool level) {
  const u32 bit = 1u << line;
  board_ = level ? (board_ | bit) : (board_ & ~bit);
  // The callback runs on every call, but irq_active() counts a difference only on lines whose port
  // bit is 1.
  irq_changed_();
}

// ---- The bus ------------------------------------------------------------------------

I2cGpioBus::I2cGpioBus(DeviceContext& ctx, Gpio& gpio, unsigned sda, unsigned scl)
    : ctx_(ctx), gpio_(gpio), sda_(sda), scl_(scl) {
  // The pull-ups: both lines high while nothing pulls them low.
  gpio_.drive_input(sda_, true);
  gpio_.drive_input(scl_, true);
  // The levels are read before the watcher is registered, so on_pin() has the real line state to
  // compare its first notification with.
  scl_level_ = gpio_.level(scl);
  sda_level_ = gpio_.level(sda);
  gpio_.watch([this](unsigned pin, bool level) { on_pin(pin, level); });
}

void I2cGpioBus::drive_sda(bool release) {
  // While this flag is set, on_pin() records an SDA change but does not take it for a start or
  // stop, which only the master may signal.
  in_callback_ = true;
  gpio_.drive_input(sda_, release);
  in_callback_ = false;
  sda_level_ = gpio_.level(sda_);
}

void I2cGpioBus::on_pin(unsigned pin, bool level) {
  if (pin == scl_) {
    // A repeated notification of the same level is no edge; counting it would add a bit to the
    // byte.
    if (level == scl_level_)
      return;
    scl_level_ = level;
    if (level)
      clock_rose();
    else
      clock_fell();
  } else if (pin == sda_) {
    if (level == sda_level_)
      return;
    sda_level_ = level;
    if (in_callback_ || !scl_level_)
      return;
    // A data change while the clock is high: start (falling) or stop (rising).
    if (!level) {
      // A start may come without a stop before it (repeated start), so the running transaction is
      // closed here before a new address is collected.
      if (current_)
        current_->end();
      current_ = nullptr;
      state_ = State::address;
      bit_ = 0;
      shift_ = 0;
    } else {
      stop();
    }
  }
}

void I2cGpioBus::stop() {
  if (current_)
    current_->end();
  current_ = nullptr;
  state_ = State::idle;
  drive_sda(true);
}

void I2cGpioBus::clock_rose() {
  // Data is only sampled on the rising edge, and the chip's data bits are put out on the falling
  // edge, so SDA stays steady while the clock is high.
  const bool sda = gpio_.level(sda_);
  switch (state_) {
    case State::address:
    case State::receive:
      // The ninth rise is the acknowledge slot: it is counted, taking bit_ to 9, but not shifted
      // in.
      if (bit_ < 8)
        shift_ = u8((shift_ << 1) | (sda ? 1 : 0));
      bit_++;
      break;
    case State::transmit:
      if (bit_ == 8)
        acked_ = !sda;
      bit_++;
      break;
    default:
      break;
  }
}

void I2cGpioBus::clock_fell() {
  ctx_.note_progress();
  bool byte_done = false;
  switch (state_) {
    case State::address:
    case State::receive:
      if (bit_ == 8) {
        // Eight bits in: acknowledge them when a chip takes them.
        if (state_ == State::address) {
          I2cTarget* t = nullptr;
          // The top seven bits are the address and the lowest is the direction: 0x41 means a read
          // from address 0x20.
          for (I2cTarget* c : targets_)
            if (c->address() == (shift_ >> 1))
              t = c;
          if (!t) {
            const u8 addr = shift_ >> 1;
            std::fprintf(stderr, "i2c: no chip at 0x%02x (%s, attempt %u)\n", addr, shift_ & 1 ? "read" : "write",
                         ++unanswered_[addr]);
            // SDA stays released, so the master sees no acknowledge, and further clocks are
            // ignored until a new start or stop.
            state_ = State::ignore;
            return;
          }
          current_ = t;
          t->begin(shift_ & 1);
        } else {
          current_->write_byte(shift_);
        }
        drive_sda(false);
      } else if (bit_ == 9) {
        // This fall ends the acknowledge slot. For a read, the same fall must also put out the
        // first data bit, since the master samples it at the next rise.
        drive_sda(true);
        byte_done = true;
        bytes_++;
        bit_ = 0;
        if (state_ == State::address && (shift_ & 1)) {
          state_ = State::transmit;
          shift_ = current_->read_byte();
          drive_sda(shift_ & 0x80);
        } else {
          state_ = State::receive;
        }
        if (state_ == State::receive)
          shift_ = 0;
      }
      break;
    case State::transmit:
      if (bit_ < 8) {
        // bit_ counts the bits already clocked out, so after the first rise it is 1 and bit 6 goes
        // out next.
        drive_sda((shift_ >> (7 - bit_)) & 1);
      } else if (bit_ == 8) {
        drive_sda(true);  // the master acknowledges
      } else {
        byte_done = true;
        bytes_++;
        bit_ = 0;
        // The next byte is fetched only when the master asked for more, because read_byte() has
        // side effects: it can take a new snapshot and release the interrupt.
        if (acked_) {
          shift_ = current_->read_byte();
          drive_sda(shift_ & 0x80);
        } else {
          state_ = State::ignore;
        }
      }
      break;
    default:
      break;
  }
  if (byte_done && stretch_ns_ && state_ != State::ignore) {
    // Hold the clock low, as a slow chip does, then let it go.
    gpio_.drive_input(scl_, false);
    // The product of nanoseconds and clock rate can exceed 64 bits, hence the wider type. At 100
    // MHz, 50000 ns become 5000 cycles.
    const unsigned __int128 cycles = (unsigned __int128)stretch_ns_ * ctx_.cpu_hz() / 1000000000u;
    ctx_.schedule(ctx_.now() + u64(cycles), [this](u64) { gpio_.drive_input(scl_, true); });
  }
}

// ---- 74x164 ----------------------------------------------------------------------------

void ShiftChain74x164::select(bool selected) {
  if (selected_ && !selected) {
    // Shifting a 64-bit value by 64 is undefined, so eight or more registers use the full mask;
    // two registers give 0xffff.
    const u64 mask = registers_ >= 8 ? ~0ull : (1ull << (8 * registers_)) - 1;
    const u64 now = chain_ & mask;
    if (now != outputs_)
      std::fprintf(stderr, "74x164: outputs 0x%0*llx\n", int(2 * registers_), (unsigned long long)now);
    outputs_ = now;
  }
  selected_ = selected;
}

bool ShiftChain74x164::clock(u32 ioc) {
  // The chain is not cleared on select, so older bits move up as new ones enter. With two
  // registers, bytes 0x12 and 0x34 end as 0x1234, with 0x34 in register 0.
  if (selected_)
    chain_ = (chain_ << 1) | (ioc & 1);
  return false;
}

// ---- 74HC153 -----------------------------------------------------------------------------

Mux74hc153::Mux74hc153(Gpio& gpio, unsigned s0, unsigned s1, unsigned y1, unsigned y2, u8 inputs)
    : gpio_(gpio), s0_(s0), s1_(s1), y1_(y1), y2_(y2), inputs_(inputs) {
  gpio_.watch([this](unsigned pin, bool) {
    if (pin == s0_ || pin == s1_)
      update();
  });
  update();
}

void Mux74hc153::update() {
  // S0 high and S1 low give sel 1, so 1Y shows bit 1 of inputs_ and 2Y shows bit 5.
  const unsigned sel = (gpio_.level(s0_) ? 1 : 0) | (gpio_.level(s1_) ? 2 : 0);
  gpio_.drive_input(y1_, (inputs_ >> sel) & 1);
  gpio_.drive_input(y2_, (inputs_ >> (4 + sel)) & 1);
}

// ---- Command line ---------------------------------------------------------------------------

namespace {

// A number (decimal or 0x hexadecimal) ending at *end; false when none.
bool number(const char*& s, unsigned long max, unsigned& out) {
  // strtoul would accept leading blanks and a sign, so the first character must be a digit.
  if (*s < '0' || *s > '9')
    return false;
  char* end;
  // strtoul leaves errno alone on success, so an older error has to be cleared for the overflow
  // test to mean anything.
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 0);
  if (errno || v > max)
    return false;
  out = unsigned(v);
  s = end;
  return true;
}

bool expect(const char*& s, char c) {
  if (*s != c)
    return false;
  s++;
  return true;
}

}  // namespace

bool parse_i2c_bus(const std::string& text, I2cBusWiring& out) {
  const char* s = text.c_str();
  I2cBusWiring r;
  if (!number(s, 31, r.sda) || !expect(s, ':') || !number(s, 31, r.scl))
    return false;
  if (*s == ':') {
    s++;
    if (!number(s, 31, r.int_pin))
      return false;
    r.has_int = true;
  }
  // Leftover text and shared pins are both rejected. out is assigned only after every check, so a
  // failed parse leaves the caller's value unchanged.
  if (*s || r.sda == r.scl || (r.has_int && (r.int_pin == r.sda || r.int_pin == r.scl)))
    return false;
  out = r;
  return true;
}

bool parse_i2c_input(const std::string& text, I2cInputWiring& out) {
  const char* s = text.c_str();
  unsigned addr;
  I2cInputWiring r;
  // 15 is the highest line of the larger chip; wire_i2c_input() then checks the line against the
  // chip actually addressed.
  if (!number(s, 0x7f, addr) || !expect(s, ':') || !number(s, 15, r.line) || !expect(s, '=') ||
      !number(s, 31, r.pin) || *s)
    return false;
  r.addr = u8(addr);
  out = r;
  return true;
}

bool parse_mux153(const std::string& text, Mux153Wiring& out) {
  const char* s = text.c_str();
  Mux153Wiring r;
  unsigned bits;
  if (!number(s, 31, r.s0) || !expect(s, ':') || !number(s, 31, r.s1) || !expect(s, ':') ||
      !number(s, 31, r.y1) || !expect(s, ':') || !number(s, 31, r.y2) || !expect(s, '=') || !number(s, 0xff, bits) ||
      *s)
    return false;
  const unsigned pins[4] = {r.s0, r.s1, r.y1, r.y2};
  for (int i = 0; i < 4; i++)
    for (int j = i + 1; j < 4; j++)
      if (pins[i] == pins[j])
        return false;
  r.inputs = u8(bits);
  out = r;
  return true;
}

void BoardChips::attach_i2c(const I2cBusWiring& wiring, u64 stretch_ns) {
  has_int_ = wiring.has_int;
  int_pin_ = wiring.int_pin;
  expanders_.push_back(std::make_unique<Pcf857x>(0x20, 8, [this] { update_int(); }));
  expanders_.push_back(std::make_unique<Pcf857x>(0x21, 16, [this] { update_int(); }));
  bus_ = std::make_unique<I2cGpioBus>(ctx_, gpio_, wiring.sda, wiring.scl);
  bus_->set_stretch_ns(stretch_ns);
  // The bus keeps plain pointers while expanders_ owns the chips. Each chip is a separate heap
  // object, so its address holds even if the vector grows.
  for (auto& e : expanders_)
    bus_->add(e.get());
  update_int();
}

bool BoardChips::wire_i2c_input(const I2cInputWiring& wiring) {
  for (auto& e : expanders_) {
    // Before attach_i2c() has run there are no expanders, so the loop finds nothing and the call
    // returns false.
    if (e->address() != wiring.addr || wiring.line >= e->lines())
      continue;
    Pcf857x* chip = e.get();
    const unsigned line = wiring.line, from = wiring.pin;
    gpio_.watch([chip, line, from](unsigned pin, bool level) {
      if (pin == from)
        chip->set_board_input(line, level);
    });
    // The pin's present level is copied at once, so the chip does not depend on a later change to
    // learn it.
    chip->set_board_input(line, gpio_.level(from));
    return true;
  }
  return false;
}

void BoardChips::update_int() {
  if (!has_int_)
    return;
  // Both chips share one interrupt line, so reading one must not release it while the other is
  // still active.
  bool active = false;
  for (auto& e : expanders_)
    active = active || e->irq_active();
  gpio_.drive_input(int_pin_, !active);  // open drain, pulled up
}

void BoardChips::attach_74x164(SpiController& spi, unsigned registers) {
  // chain_ keeps ownership and the controller gets a plain pointer, so the chain must live as long
  // as the controller uses it.
  chain_ = std::make_unique<ShiftChain74x164>(registers);
  spi.attach(1, chain_.get());
}

void BoardChips::attach_74hc153(const Mux153Wiring& wiring) {
  mux_ = std::make_unique<Mux74hc153>(gpio_, wiring.s0, wiring.s1, wiring.y1, wiring.y2, wiring.inputs);
}

}  // namespace zemu
