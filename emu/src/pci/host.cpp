// The PCI host bridges of the SoC families and the board's set of them.
#include "pci/host.h"

#include <algorithm>
#include <tuple>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "soc/layout.h"
#include "soc/reset.h"

namespace zemu {

namespace {

constexpr u32 kRcResetBits = 0xc0;        // reset register bits 6 and 7
constexpr u32 kPllHoldBits = 0x02010000;  // PLL reset (25) and bypass (16)
constexpr u32 kPllBypassBit = 0x00010000;
constexpr u32 kRcIntx = 1u << 14;         // interrupt status and mask bit
// Nanoseconds in a millisecond; parse_time builds its larger units from it.
constexpr u64 kMs = 1000000;

// Guest cycles to nanoseconds. The product needs 128 bits: at 400 MHz, now * 1e9 would pass 64
// bits after about 46 seconds of guest time. A clock rate of 0 gives 0 instead of a division by
// zero.
u64 ns_of(DeviceContext& ctx) {
  u64 hz = ctx.cpu_hz();
  return hz ? u64((unsigned __int128)ctx.now() * 1000000000u / hz) : 0;
}

}  // namespace

// ------------------------------------------------------------ log

PciLog::~PciLog() {
  if (f_)
    std::fclose(f_);
}

bool PciLog::open(const std::string& path, std::string& err) {
  // An existing log is truncated. On failure f_ stays null, which the logging calls take as "no
  // log" and return at once.
  f_ = std::fopen(path.c_str(), "w");
  if (!f_) {
    err = "cannot open PCI log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

u64 PciLog::now_ns() { return ns_of(ctx_); }

void PciLog::cfg(const char* host, bool write, unsigned bus, unsigned slot, unsigned fn, u32 reg, unsigned lanes,
                 u32 value, bool answered) {
  if (!f_)
    return;
  // One line per access: time in ns, host, direction, bus:slot.fn, register, byte lanes, value. A
  // cycle that nobody answered has " abort" at the end.
  std::fprintf(f_, "%llu %s cfg %s %02x:%02x.%u 0x%03x lanes %x 0x%08x%s\n", (unsigned long long)now_ns(), host,
               write ? "write" : "read", bus, slot, fn, reg, lanes, value, answered ? "" : " abort");
}

void PciLog::bar(const char* host, const PciFunction& f, unsigned bar, u64 offset, u32 value) {
  if (!f_)
    return;
  std::fprintf(f_, "%llu %s bar%u %02x:%02x.%u +0x%llx 0x%08x\n", (unsigned long long)now_ns(), host, bar,
               pci_bus_number(f), f.slot(), f.fn(), (unsigned long long)offset, value);
}

// Derives the number from the bridge above the function: bits 15 to 8 of its header word 0x18 are
// the secondary bus number, which the guest programs. A function on a root bus has no bridge above
// it and reports 0. Before the guest has numbered the buses, the result is whatever the bridge's
// register holds then.
unsigned pci_bus_number(const PciFunction& f) {
  PciBus* b = f.bus();
  if (!b || !b->bridge())
    return 0;
  return b->bridge()->header(0x18) >> 8 & 0xff;
}

// ------------------------------------------------------------ memory window

u32 PciMemWindow::mmio_read(u32 offset, unsigned size) {
  u32 w;
  // The bus is asked for the whole aligned word; lane_read then picks the bytes the CPU wanted. A
  // read at offset 0x102 of size 2 decodes at base_ + 0x100.
  if (!bus_.decode_read(false, u64(base_ + (offset & ~3u)), mask_, w))
    w = 0xffffffff;  // master abort
  return lane_read(w, offset, size);
}

void PciMemWindow::mmio_write(u32 offset, unsigned size, u32 value) {
  // The value is moved to its place in the aligned word with zeros around it. The lane mask is
  // what tells the target that those zeros are not data, so the two must be derived from the same
  // offset and size.
  bus_.decode_write(false, u64(base_ + (offset & ~3u)), mask_, lane_merge(0, offset, size, value),
                    pci_lanes(offset, size));
}

// ------------------------------------------------------------ AR71xx

namespace {
// Configuration header of the host side itself, as opposed to a plugged card: the class code tells
// a host bridge (0x060000) from a PCI-to-PCI bridge (0x060400). Pin 0 means it has no INTx pin.
PciFunctionSpec host_header(u32 class_code, bool bridge) {
  PciFunctionSpec s;
  s.class_code = class_code;
  s.bridge = bridge;
  s.pin = 0;
  return s;
}
}  // namespace

// The two callbacks tie the controller to its surroundings: a pin change on the bus recomputes the
// interrupt inputs, and a write to the reset register acts on bits 0 and 1. Only a bit going from
// 0 to 1 has an effect here; while it stays set, target() finds no function because in_reset()
// holds.
Ar71xxPci::Ar71xxPci(DeviceContext& ctx, ResetControl& rc, PciLog& log, const std::vector<PciIntxRoute>& wiring)
    : ctx_(ctx),
      rc_(rc),
      log_(log),
      wiring_(wiring),
      window_(root_, kMemBase, ~u64(0)),
      own_(ctx, host_header(0x060000, false)),
      unmodelled_(ctx, "PCI controller") {
  root_.on_intx = [this] { update_irq(); };
  rc_.watch_device_reset([this](u32 old, u32 now) {
    if (now & ~old & 1)  // PCI bus reset
      root_.reset();
    if (now & ~old & 2) {  // PCI core reset
      // Core reset clears the controller's registers but leaves the functions on the bus as they
      // are; those belong to bit 0. The pending write is dropped too, so a later write to 0x14
      // does nothing. update_irq comes last since it drives input 4 from the error registers just
      // cleared.
      local_cmd_ = addr_ = cmd_ = read_data_ = pci_err_ = ahb_err_ = 0;
      pending_ = nullptr;
      own_.reset();
      update_irq();
    }
  });
}

void Ar71xxPci::reset() {
  local_cmd_ = addr_ = cmd_ = read_data_ = pci_err_ = ahb_err_ = 0;
  pending_ = nullptr;
  own_.reset();
  root_.reset();
  update_irq();
}

// Either bit is enough: with the bus or the core held, configuration cycles find no target and end
// in an abort.
bool Ar71xxPci::in_reset() const { return rc_.device_reset() & 3; }

// Decodes a configuration address into bus, slot and function and finds who answers. The three
// outputs are filled even when the result is null, because the caller logs them for aborted
// cycles. Bit 0 set means a type 1 address with bus in bits 23 to 16 and slot in 15 to 11; bus 0
// is not reachable that way and gives null.
PciFunction* Ar71xxPci::target(u32 a, unsigned& bus, unsigned& slot, unsigned& fn) {
  fn = a >> 8 & 7;
  if (a & 1) {
    bus = a >> 16 & 0xff;
    slot = a >> 11 & 0x1f;
    PciBus* b = bus && !in_reset() ? root_.find(bus, 0) : nullptr;
    return b ? b->at(slot, fn) : nullptr;
  }
  // Type 0: the one address line from 11 up that is set selects the slot.
  bus = 0;
  u32 idsel = a >> 11;
  // x & (x - 1) is nonzero when more than one bit is set. Both no line and several lines mean no
  // device is selected.
  if (!idsel || (idsel & (idsel - 1))) {
    slot = 0;
    return nullptr;
  }
  // The slot number equals the number of the address line. For 0x00020000, bit 17 is set, idsel is
  // 0x40, its lowest set bit is 6, and 6 + 11 gives slot 17. This is why slots below 11 do not
  // exist on this bus.
  slot = unsigned(__builtin_ctz(idsel)) + 11;
  return in_reset() ? nullptr : root_.at(slot, fn);
}

// Latches the failed cycle in both error registers. They stay set, and keep input 4 raised, until
// the guest writes ones to 0x1c and 0x24 or a reset clears them.
void Ar71xxPci::abort() {
  pci_err_ |= 3;
  ahb_err_ |= 1;
  update_irq();
}

// Runs the command just written to 0x10 against the address in addr_, so the guest must write 0x0c
// first. A read completes here and leaves its result in read_data_ for 0x18. A write only records
// its target, because the data arrives later through 0x14.
void Ar71xxPci::cycle(u32 cmd) {
  // A new command discards a write whose data never came; otherwise that data could land in the
  // old target.
  pending_ = nullptr;
  // The low four bits are the PCI bus command, 0xa for configuration read and 0xb for
  // configuration write. The byte enables in bits 7 to 4 are active low, hence the inversion: 0x0b
  // gives lanes 0xf, 0xeb gives lanes 0x1.
  unsigned kind = cmd & 0xf, lanes = ~(cmd >> 4) & 0xf;
  unsigned bus, slot, fn;
  u32 reg = addr_ & 0xfc;
  PciFunction* f = target(addr_, bus, slot, fn);
  if (kind == 0xa) {
    u32 v = 0xffffffff;
    bool ok = f && f->cfg_read(reg, v);
    // Set to all ones on failure whatever cfg_read left in v, so the guest sees the usual value
    // for an absent device.
    read_data_ = ok ? v : 0xffffffff;
    if (!ok)
      abort();
    log_.cfg("pci", false, bus, slot, fn, reg, lanes, read_data_, ok);
  } else if (kind == 0xb) {
    // A write with no taker aborts at the command, without waiting for its data. It is logged here
    // with value 0 since no data exists yet.
    if (!f || !f->answers(reg, true)) {
      abort();
      log_.cfg("pci", true, bus, slot, fn, reg, lanes, 0, false);
      return;
    }
    // Everything the data phase needs is copied, so a change of addr_ between the command and the
    // data does not redirect the write.
    pending_ = f;
    pending_reg_ = reg;
    pending_lanes_ = lanes;
    pending_bus_ = bus;
  } else {
    unmodelled_.report(0x10, 4, true, cmd);
  }
}

u32 Ar71xxPci::mmio_read(u32 offset, unsigned size) {
  u32 v = 0;
  switch (offset & ~3u) {
    case 0x00: v = local_cmd_; break;
    case 0x08: own_.cfg_read(local_cmd_ & 0xfc, v); break;
    case 0x0c: v = addr_; break;
    case 0x10: v = cmd_; break;
    case 0x18: v = read_data_; break;
    case 0x1c: v = pci_err_; break;
    case 0x24: v = ahb_err_; break;
    // The write-only registers 0x04 and 0x14 end up here as well when read.
    default: unmodelled_.report(offset, size, false, 0); return 0;
  }
  return lane_read(v, offset, size);
}

void Ar71xxPci::mmio_write(u32 offset, unsigned size, u32 value) {
  u32 reg = offset & ~3u;
  // A narrow write is widened to the full register by merging it with the current contents. The
  // data register 0x14 merges into zero instead, as it has nothing to read back; the lanes come
  // from the command, not from the size of this access.
  if (size != 4)
    value = lane_merge(reg == 0x14 ? 0 : mmio_read(reg, 4), offset, size, value);
  switch (reg) {
    case 0x00: local_cmd_ = value; return;
    case 0x04:
      // Access to the controller's own header goes through local_cmd_: bits 7 to 2 give the
      // register, bit 16 marks a write, and bits 23 to 20 are active-low byte enables. With
      // 0x00010004 a write here sets all four bytes of register 4; without bit 16 it is dropped.
      if (local_cmd_ & 0x10000)
        own_.cfg_write(local_cmd_ & 0xfc, value, ~(local_cmd_ >> 20) & 0xf);
      return;
    case 0x0c: addr_ = value; return;
    case 0x10: cmd_ = value; cycle(value); return;
    case 0x14:
      if (pending_) {
        // The target can still refuse the data even though it answered the command; that counts as
        // an abort like any other. The log entry is written before pending_ is cleared because it
        // reads slot and function from it.
        bool ok = pending_->cfg_write(pending_reg_, value, pending_lanes_);
        log_.cfg("pci", true, pending_bus_, pending_->slot(), pending_->fn(), pending_reg_, pending_lanes_, value, ok);
        if (!ok)
          abort();
        pending_ = nullptr;
      }
      return;
    // Both error registers are write-one-to-clear, and input 4 falls only when both are zero.
    case 0x1c: pci_err_ &= ~(value & 3); update_irq(); return;
    case 0x24: if (value & 1) ahb_err_ &= ~1u; update_irq(); return;
    default: unmodelled_.report(offset, size, true, value); return;
  }
}

// Recomputes all interrupt inputs from the present pin and error state, so it may be called at any
// time and as often as needed. Without a wiring table, input n follows INTA of slot kFirstIrqSlot
// + n.
void Ar71xxPci::update_irq() {
  if (wiring_.empty()) {
    for (unsigned n = 0; n < kIrqSlots; ++n)
      rc_.pci_input(n)->set(root_.slot_intx(kFirstIrqSlot + n) & 1);
  } else {
    // Levels are gathered before any input is driven because several routes may share one input:
    // set directly, a later idle route would undo an earlier active one. Pins count from 1, so pin
    // 3 (INTC) tests bit 2. Table entries need an input below kIrqSlots and a pin of at least 1.
    bool level[kIrqSlots] = {};
    for (const PciIntxRoute& r : wiring_)
      level[r.input] = level[r.input] || ((root_.slot_intx(r.slot) >> (r.pin - 1)) & 1);
    for (unsigned n = 0; n < kIrqSlots; ++n)
      rc_.pci_input(n)->set(level[n]);
  }
  // Input 4 carries the controller's own errors, apart from the slots' interrupts.
  rc_.pci_input(4)->set(pci_err_ || ahb_err_);
}

// ------------------------------------------------------------ AR724x root complex

class Ar724xRc::Cfg : public MmioDevice {
 public:
  // Window onto the configuration space of the device at the far end of the link: slot 0, function
  // 0 of the root bus and nothing else. With the link down or no device there, reads give all ones
  // and writes vanish; both are logged as aborts.
  explicit Cfg(Ar724xRc& rc) : rc_(rc) {}
  u32 mmio_read(u32 offset, unsigned size) override {
    u32 reg = offset & 0xffc, v = 0xffffffff;
    PciFunction* f = rc_.root_.at(0, 0);
    bool ok = rc_.link_ && f && f->cfg_read(reg, v);
    if (!ok)
      v = 0xffffffff;
    // The log gets the full word and the lanes; the narrowing to the access size follows after it.
    rc_.log_.cfg(rc_.l_.name, false, 0, 0, 0, reg, pci_lanes(offset, size), v, ok);
    return lane_read(v, offset, size);
  }
  void mmio_write(u32 offset, unsigned size, u32 value) override {
    u32 reg = offset & 0xffc, v = lane_merge(0, offset, size, value);
    unsigned lanes = pci_lanes(offset, size);
    PciFunction* f = rc_.root_.at(0, 0);
    bool ok = rc_.link_ && f && f->cfg_write(reg, v, lanes);
    rc_.log_.cfg(rc_.l_.name, true, 0, 0, 0, reg, lanes, v, ok);
  }

 private:
  Ar724xRc& rc_;
};

// Window onto the root complex's own configuration header. Unlike the device window it does not
// look at the link, so the guest can set up the bridge before training.
class Ar724xRc::Crp : public MmioDevice {
 public:
  explicit Crp(Ar724xRc& rc) : rc_(rc) {}
  u32 mmio_read(u32 offset, unsigned size) override {
    u32 v = 0xffffffff;
    rc_.own_.cfg_read(offset & 0xffc, v);
    return lane_read(v, offset, size);
  }
  void mmio_write(u32 offset, unsigned size, u32 value) override {
    rc_.own_.cfg_write(offset & 0xffc, lane_merge(0, offset, size, value), pci_lanes(offset, size));
  }

 private:
  Ar724xRc& rc_;
};

// Window onto the control registers. ctrl_read and ctrl_write work on whole words, so a narrow
// write is merged with the register's current value first.
class Ar724xRc::Ctrl : public MmioDevice {
 public:
  explicit Ctrl(Ar724xRc& rc) : rc_(rc) {}
  u32 mmio_read(u32 offset, unsigned size) override {
    return lane_read(rc_.ctrl_read(offset & ~3u), offset, size);
  }
  void mmio_write(u32 offset, unsigned size, u32 value) override {
    u32 reg = offset & ~3u;
    rc_.ctrl_write(reg, size == 4 ? value : lane_merge(rc_.ctrl_read(reg), offset, size, value));
  }

 private:
  Ar724xRc& rc_;
};

Ar724xRc::Ar724xRc(DeviceContext& ctx, const RootComplexLayout& l, ResetControl& rc, RegisterFile& pll, IrqLine* irq,
                   PciLog& log)
    : ctx_(ctx),
      l_(l),
      rc_(rc),
      pll_(pll),
      irq_(irq),
      log_(log),
      window_(root_, l.mem_base, l.decode_28 ? 0x0fffffff : ~u64(0)),
      own_(ctx, host_header(0x060400, true)),
      cfg_(std::make_unique<Cfg>(*this)),
      ctrl_(std::make_unique<Ctrl>(*this)),
      crp_(std::make_unique<Crp>(*this)),
      unmodelled_(ctx, l.name) {
  root_.on_intx = [this] { update_irq(); };
  // Any change of bits 6 and 7 matters, in either direction: setting one puts the block in reset,
  // clearing the last one lets it train. The layout says which of the two reset registers belongs
  // to this root complex.
  auto watch = [this](u32 old, u32 now) {
    if ((old ^ now) & kRcResetBits)
      evaluate();
  };
  if (l_.reset2)
    rc_.watch_device_reset2(watch);
  else
    rc_.watch_device_reset(watch);
  pll_.watch([this](u32 reg, u32 old, u32 now) {
    if (reg != l_.pll_reg)
      return;
    // The drop has to happen here, since evaluate() leaves an established link alone. Only a hold
    // bit going from 0 to 1 counts. The evaluate() that follows cancels a training still running,
    // or starts one when the bits were cleared.
    if (now & ~old & kPllHoldBits && link_) {  // the PLL stopped: the link drops
      link_ = false;
      update_irq();
    }
    evaluate();
  });
}

// The scheduled training callback holds this object's address, so it must not outlive it.
Ar724xRc::~Ar724xRc() { ctx_.cancel(train_event_); }

// The block is held while either bit is set; both must be clear for it to run.
bool Ar724xRc::in_reset() const { return (l_.reset2 ? rc_.device_reset2() : rc_.device_reset()) & kRcResetBits; }

bool Ar724xRc::pll_held() const { return pll_.word(l_.pll_reg) & kPllHoldBits; }

// Returns to power-on. For a board set up as released, the state is what boot code would have
// left: training enabled and the link up at once, with no training delay, provided a device is
// plugged and no link fault is set.
void Ar724xRc::reset() {
  ctx_.cancel(train_event_);
  train_event_ = 0;
  app_ctrl_ = int_status_ = int_mask_ = 0;
  own_.reset();
  root_.reset();
  link_ = false;
  if (released_ && !in_reset()) {
    app_ctrl_ = 1;
    link_ = root_.at(0, 0) && !link_fault_;
  }
  update_irq();
}

// Link state after a change of reset, PLL or training: held in reset the
// link is down and the control registers are at power-on; training with a
// device plugged brings the link up after the training time.
void Ar724xRc::evaluate() {
  if (in_reset()) {
    // Bits 6 and 7 often change one after the other, and each change calls this. The devices are
    // reset at the first one; at the second, link_ and app_ctrl_ are already 0 and the reset is
    // not repeated.
    bool was_up = link_ || app_ctrl_;
    ctx_.cancel(train_event_);
    train_event_ = 0;
    link_ = false;
    app_ctrl_ = int_status_ = int_mask_ = 0;
    if (was_up)
      root_.reset();  // the device sees the reset too
    update_irq();
    return;
  }
  // Training needs all of these: bit 0 of app_ctrl_, a running PLL, a device in slot 0 and no link
  // fault. If one goes away while training runs, the event is cancelled and a later attempt starts
  // over with the full time.
  bool can_train = (app_ctrl_ & 1) && !pll_held() && root_.at(0, 0) && !link_fault_;
  if (!can_train || link_) {
    if (!can_train && train_event_) {
      ctx_.cancel(train_event_);
      train_event_ = 0;
    }
    return;
  }
  // A training already under way keeps its deadline; otherwise each write to the control register
  // would push it back.
  if (train_event_)
    return;
  // The training time is in nanoseconds and becomes CPU cycles for the scheduler, with a 128-bit
  // product as in ns_of.
  u64 cycles = u64((unsigned __int128)PciTimings::kLinkTraining * ctx_.cpu_hz() / 1000000000u);
  train_event_ = ctx_.schedule(ctx_.now() + cycles, [this](u64) {
    // An event number of 0 means no training is scheduled, so it is cleared as soon as the event
    // fires.
    train_event_ = 0;
    link_ = true;
    update_irq();
  });
}

u32 Ar724xRc::ctrl_read(u32 reg) {
  switch (reg) {
    case 0x00: return app_ctrl_;
    case 0x18: return link_ ? 1 : 0;
    case 0x4c: return int_status_;
    case 0x50: return int_mask_;
  }
  unmodelled_.report(reg, 4, false, 0);
  return 0;
}

void Ar724xRc::ctrl_write(u32 reg, u32 v) {
  if (in_reset())
    return;  // held: the block takes no writes
  switch (reg) {
    case 0x00: app_ctrl_ = v; evaluate(); return;
    // Write-one-to-clear. update_irq then puts the INTx bit back if the device still asserts a
    // pin, so the guest must quiet the device first.
    case 0x4c: int_status_ &= ~v; update_irq(); return;
    case 0x50: int_mask_ = v; update_irq(); return;
  }
  unmodelled_.report(reg, 4, true, v);
}

void Ar724xRc::update_irq() {
  // The INTx bit follows the device's pins (writing it back clears nothing
  // while they assert, and nothing is left once they stop).
  int_status_ = (int_status_ & ~kRcIntx) | (link_ && root_.slot_intx(0) ? kRcIntx : 0);
  // The line may be null, in which case only the status register shows the interrupt.
  if (irq_)
    irq_->set(int_status_ & int_mask_ & kRcIntx);
}

// ------------------------------------------------------------ option parsing

namespace {

// Accepts a string only if all of it is a number that fits 64 bits. The first-character test is
// needed because strtoull skips blanks and takes a sign, which would turn "-1" into a huge value.
// With base 0 the prefix decides: "0x10" is 16 and "010" is 8.
bool parse_num(const std::string& s, u64& v, int base = 0) {
  if (s.empty() || !std::isxdigit(static_cast<unsigned char>(s[0])))
    return false;
  char* end;
  errno = 0;
  v = std::strtoull(s.c_str(), &end, base);
  return !errno && !*end;
}

// A size with an optional k, m or g (binary multiples).
bool parse_size(std::string s, u64& v) {
  u64 mult = 1;
  if (!s.empty()) {
    char c = char(std::tolower(static_cast<unsigned char>(s.back())));
    // None of k, m and g is a hexadecimal digit, so the suffix cannot be confused with the end of
    // a number such as 0x1c.
    mult = c == 'k' ? 1ull << 10 : c == 'm' ? 1ull << 20 : c == 'g' ? 1ull << 30 : 1;
    if (mult != 1)
      s.pop_back();
  }
  // The limit is checked before multiplying and keeps the product below 2^63. "64k" gives 64 *
  // 1024 = 65536.
  if (!parse_num(s, v) || v > (~0ull >> 1) / mult)
    return false;
  v *= mult;
  // Zero and sizes that are not a power of two are refused: 48k has two bits set and fails.
  return v && !(v & (v - 1));
}

// A time: a number with ns, us, ms or s (milliseconds without a unit).
bool parse_time(const std::string& s, u64& ns) {
  size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])))
    ++n;
  u64 v;
  if (!n || !parse_num(s.substr(0, n), v, 10))
    return false;
  std::string unit = s.substr(n);
  // An unknown unit gives factor 0 and is rejected below. "5us" becomes 5000 ns, while a plain "5"
  // is 5 ms, or 5000000 ns.
  u64 m = unit == "ns" ? 1 : unit == "us" ? 1000 : unit == "ms" || unit.empty() ? kMs : unit == "s" ? 1000 * kMs : 0;
  if (!m || v > ~0ull / m)
    return false;
  ns = v * m;
  return true;
}

// Empty pieces are kept and the result has at least one element, so callers may use [0] without a
// check. "1//2" gives "1", "" and "2"; the empty piece then fails as a number.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos)
      return out;
    start = p + 1;
  }
}

bool parse_id(const std::string& s, u16& vendor, u16& device) {
  auto parts = split(s, ':');
  u64 v, d;
  // At most four digits each, which keeps both values within 16 bits. The outputs are written only
  // when both halves are valid.
  if (parts.size() != 2 || parts[0].size() > 4 || parts[1].size() > 4 || !parse_num(parts[0], v, 16) ||
      !parse_num(parts[1], d, 16))
    return false;
  vendor = u16(v), device = u16(d);
  return true;
}

}  // namespace

// Writes the form that parse_pci_address reads, with the function always shown: slots 0 and 3 with
// function 1 give "0/3.1".
std::string PciAddress::text() const {
  std::string s;
  for (size_t i = 0; i < slots.size(); ++i)
    s += (i ? "/" : "") + std::to_string(slots[i]);
  return s + "." + std::to_string(fn);
}

// Reads a path of slots, each one behind the bridge in the slot before it, and an optional
// function for the last. "2/5.1" gives slots 2 and 5 and function 1. On failure, out may already
// hold part of the address.
bool parse_pci_address(const std::string& s, PciAddress& out, std::string& err) {
  out = PciAddress{};
  std::string path = s;
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) {
    u64 fn;
    if (!parse_num(s.substr(dot + 1), fn, 10) || fn >= kPciFunctions) {
      err = "'" + s + "': the function is a number from 0 to 7";
      return false;
    }
    out.fn = unsigned(fn);
    path = s.substr(0, dot);
  }
  for (const std::string& p : split(path, '/')) {
    u64 slot;
    if (!parse_num(p, slot, 10) || slot >= kPciSlots) {
      err = "'" + s + "': needs SLOT[/SLOT...][.FN], slots from 0 to 31";
      return false;
    }
    out.slots.push_back(unsigned(slot));
  }
  return true;
}

// Parses one device option into its address and specification. Checks of a single setting happen
// as it is read; those that relate settings to each other wait until the end, so the settings may
// come in any order.
bool parse_pci_device(const std::string& arg, PciEntry& out, std::string& err) {
  out = PciEntry{};
  // Only the first equals sign separates the address; later ones belong to the settings.
  size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    err = "'" + arg + "': needs SLOT[.FN]=VVVV:DDDD[,SETTING...] or SLOT=bridge";
    return false;
  }
  if (!parse_pci_address(arg.substr(0, eq), out.at, err))
    return false;
  auto items = split(arg.substr(eq + 1), ',');
  PciFunctionSpec& s = out.spec;
  bool any_bar = false;
  if (items[0] == "bridge") {
    s.bridge = true;
    s.class_code = 0x060400;
    s.vendor = 0x7a5e, s.device = 0x0b01;
    s.pin = 0;
  } else if (!parse_id(items[0], s.vendor, s.device)) {
    err = "'" + items[0] + "': needs VVVV:DDDD (hexadecimal vendor and device) or bridge";
    return false;
  }
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string& it = items[i];
    size_t e = it.find('=');
    std::string key = it.substr(0, e), val = e == std::string::npos ? "" : it.substr(e + 1);
    bool has_val = e != std::string::npos;
    u64 n = 0;
    // Sets the message and returns false, so that a branch can refuse a setting with a single
    // return.
    auto bad = [&](const char* what) {
      err = "'" + it + "': " + what;
      return false;
    };
    if (key == "id" && s.bridge) {
      if (!parse_id(val, s.vendor, s.device))
        return bad("needs id=VVVV:DDDD");
    } else if (s.bridge && key != "pin") {
      // This branch must stay ahead of the ones below: it stops a bridge from taking device
      // settings, while pin= passes on to the common code. An id= on a device that is not a bridge
      // ends as an unknown setting.
      return bad("a bridge takes only id= and pin=");
    } else if (key == "class") {
      if (!parse_num(val, n, 16) || n > 0xffffff)
        return bad("needs class=CCSSPP (hexadecimal)");
      s.class_code = u32(n);
    } else if (key == "rev") {
      if (!parse_num(val, n, 16) || n > 0xff)
        return bad("needs rev=RR (hexadecimal)");
      s.revision = u8(n);
    } else if (key.size() == 4 && key.compare(0, 3, "bar") == 0 && key[3] >= '0' && key[3] <= '5') {
      unsigned b = unsigned(key[3] - '0');
      auto kv = split(val, ':');
      PciBarSpec bar;
      if (kv.size() != 2 || !parse_size(kv[1], bar.size))
        return bad("needs barN=io|mem|mem64|pmem|pmem64:SIZE (a power of two, k, m or g)");
      const std::string& k = kv[0];
      bar.kind = k == "io" ? PciBarSpec::Io
                 : k == "mem" || k == "pmem" ? PciBarSpec::Mem32
                 : k == "mem64" || k == "pmem64" ? PciBarSpec::Mem64
                                                 : PciBarSpec::None;
      // An empty kind is fine here: index 0 of an empty string reads as a null character, and the
      // kind test below then refuses it.
      bar.prefetch = k[0] == 'p';
      if (bar.kind == PciBarSpec::None)
        return bad("the BAR kind is io, mem, mem64, pmem or pmem64");
      if (bar.kind == PciBarSpec::Io && (bar.size < 4 || bar.size > 256))
        return bad("an I/O BAR is 4 to 256 bytes");
      if (bar.kind == PciBarSpec::Mem32 && (bar.size < 16 || bar.size > (1ull << 31)))
        return bad("a 32-bit memory BAR is 16 bytes to 2 GiB");
      // A 64-bit BAR takes two registers, so it cannot start in the last one.
      if (bar.kind == PciBarSpec::Mem64 && (bar.size < 16 || bar.size > (1ull << 40) || b == 5))
        return bad("a 64-bit memory BAR is 16 bytes to 1 TiB, in BARs 0 to 4");
      s.bars[b] = bar;
      any_bar = true;
    } else if (key == "rom") {
      if (!parse_size(val, n) || n < 2048 || n > (16u << 20))
        return bad("needs rom=SIZE, a power of two from 2k to 16m");
      s.rom_size = u32(n);
    } else if (key == "pin") {
      if (val.size() != 1 || !std::strchr("0abcd", std::tolower(static_cast<unsigned char>(val[0]))))
        return bad("needs pin=a|b|c|d|0");
      // Pins are stored as 1 to 4 for a to d, and 0 for none.
      s.pin = val[0] == '0' ? 0 : u8(std::tolower(static_cast<unsigned char>(val[0])) - 'a' + 1);
    } else if (key == "pm") {
      s.pm = true;
      if (has_val)
        for (const std::string& f : split(val, '+')) {
          if (f == "d1") s.pm_d1 = true;
          else if (f == "d2") s.pm_d2 = true;
          else if (f == "pme") s.pm_pme = true;
          else if (f == "nsr") s.pm_nsr = true;
          else if (f.size() == 2 && f[0] == 'v' && f[1] >= '1' && f[1] <= '7') s.pm_version = u8(f[1] - '0');
          else return bad("needs pm or pm=FLAG+... of d1, d2, pme, nsr, v1 to v7");
        }
    } else if (key == "msi" && !has_val) {
      s.msi = true;
    } else if (key == "pcie") {
      s.pcie = true;
      if (has_val) {
        // These are the device/port type codes of the PCI Express capability: 0 endpoint, 1 legacy
        // endpoint, 9 endpoint integrated in the root complex.
        if (val == "ep") s.pcie_type = 0;
        else if (val == "legacy") s.pcie_type = 1;
        else if (val == "rciep") s.pcie_type = 9;
        else return bad("needs pcie or pcie=ep|legacy|rciep");
      }
    } else if (key == "mpss") {
      if (!parse_num(val, n, 10) || n > 5)
        return bad("needs mpss=0..5 (128 << N bytes)");
      s.mpss = u8(n);
    } else if (key == "ext-tag" && !has_val) {
      s.ext_tag = true;
    } else if (key == "flr" && !has_val) {
      s.flr = true;
    } else if (key == "speed") {
      if (!parse_num(val, n, 10) || n < 1 || n > 3)
        return bad("needs speed=1|2|3");
      s.link_speed = u8(n);
    } else if (key == "width") {
      if (!parse_num(val, n, 10) || n < 1 || n > 32 || (n & (n - 1)))
        return bad("needs width=1|2|4|8|16|32");
      s.link_width = u8(n);
    } else if (key == "vpd") {
      FILE* f = std::fopen(val.c_str(), "rb");
      if (!f)
        return bad("cannot read the VPD file");
      // One byte more than the limit is asked for, so that a file that is too long shows as a size
      // above 0x8000 without its length being looked up.
      s.vpd_data.resize(0x8001);
      s.vpd_data.resize(std::fread(s.vpd_data.data(), 1, s.vpd_data.size(), f));
      std::fclose(f);
      if (s.vpd_data.size() > 0x8000)
        return bad("the VPD file holds more than 32 KiB");
      s.vpd = true;
    } else if (key == "acs" && !has_val) {
      s.acs = true;
    } else if (key == "ari") {
      s.ari = true;
      if (has_val && (!parse_num(val, n, 10) || n > 255))
        return bad("needs ari or ari=NEXT (the next function number)");
      // Without a value n is still 0, which means no next function.
      s.ari_next = u8(n);
    } else if (key == "vc") {
      s.vc = true;
      if (has_val && (!parse_num(val, n, 10) || n > 7))
        return bad("needs vc or vc=N (0 to 7 VCs beyond VC0)");
      s.vc_count = u8(n);
    } else {
      return bad("unknown setting");
    }
  }
  if (!s.bridge) {
    // A device given no BAR gets a 64 KiB 32-bit memory BAR as BAR 0.
    if (!any_bar)
      s.bars[0] = PciBarSpec{PciBarSpec::Mem32, false, 64 << 10};
    // Done after the loop because bar1= may come before bar0=mem64. The register after a 64-bit
    // BAR holds its upper address half and cannot be a BAR of its own.
    for (unsigned b = 0; b < 5; ++b)
      if (s.bars[b].kind == PciBarSpec::Mem64 && s.bars[b + 1].kind != PciBarSpec::None) {
        err = "'" + arg + "': BAR " + std::to_string(b + 1) + " is the upper half of 64-bit BAR " + std::to_string(b);
        return false;
      }
    if ((s.acs || s.ari || s.vc) && !s.pcie) {
      err = "'" + arg + "': acs, ari and vc are extended capabilities and need pcie";
      return false;
    }
  }
  return true;
}

bool parse_pci_fault(const std::string& arg, PciFaultEntry& out, std::string& err) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    err = "'" + arg + "': needs SLOT[.FN]=KIND";
    return false;
  }
  if (!parse_pci_address(arg.substr(0, eq), out.at, err))
    return false;
  out.kind = arg.substr(eq + 1);
  // The fault is applied to a throwaway set just to have bad syntax reported now. Only the text is
  // kept; configure() applies it again to the function's own specification.
  PciFaults probe;
  return apply_pci_fault(out.kind, probe, err);
}

// Sets one fault in f from its text form, KIND or KIND:ARG, and leaves the others alone, so
// several faults can be added to the same function by repeated calls.
bool apply_pci_fault(const std::string& kind, PciFaults& f, std::string& err) {
  size_t colon = kind.find(':');
  std::string k = kind.substr(0, colon), arg = colon == std::string::npos ? "" : kind.substr(colon + 1);
  bool has_arg = colon != std::string::npos;
  u64 n;
  if (k == "never-ready") {
    f.never_ready = true;
    // The time is optional, but a given time of 0 is refused.
    if (has_arg && (!parse_time(arg, f.ready_after_ns) || !f.ready_after_ns)) {
      err = "'" + kind + "': needs never-ready or never-ready:TIME (ms, or with ns, us, ms, s)";
      return false;
    }
    return true;
  }
  if (k == "abort") {
    // The offset takes hexadecimal with 0x, as in abort:0x10, since no base is forced.
    if (!has_arg || !parse_num(arg, n) || n >= kPciCfgSize) {
      err = "'" + kind + "': needs abort:REG (a configuration offset below 0x1000)";
      return false;
    }
    f.abort_reg = int(n);
    return true;
  }
  if (k == "bar-unsizable") {
    if (!has_arg || !parse_num(arg, n, 10) || n > 5) {
      err = "'" + kind + "': needs bar-unsizable:N (BAR 0 to 5)";
      return false;
    }
    f.unsizable_bar = int(n);
    return true;
  }
  if (k == "flr-dead") {
    if (!has_arg || !parse_time(arg, f.flr_dead_ns)) {
      err = "'" + kind + "': needs flr-dead:TIME (ms, or with ns, us, ms, s)";
      return false;
    }
    f.flr_dead = true;
    return true;
  }
  // The remaining kinds are plain switches. Selecting the flag by pointer lets one test refuse
  // both an unknown kind and an argument where none belongs.
  bool* flag = k == "vpd-stuck"         ? &f.vpd_stuck
               : k == "d3hot-refused"   ? &f.d3hot_refused
               : k == "intx-mask-stuck" ? &f.intx_mask_stuck
               : k == "cap-loop"        ? &f.cap_loop
               : k == "mirror"          ? &f.mirror
               : k == "link-down"       ? &f.link_down
                                        : nullptr;
  if (!flag || has_arg) {
    err = "'" + kind + "': unknown fault; the kinds are never-ready[:TIME], abort:REG, bar-unsizable:N, vpd-stuck, "
          "d3hot-refused, flr-dead:TIME, intx-mask-stuck, cap-loop, mirror, link-down";
    return false;
  }
  *flag = true;
  return true;
}

// ------------------------------------------------------------ the board

namespace {

// Starting values for the two root complexes; the board constructor copies them and adjusts the
// fields that differ between families. The fields are positional, so their order must match
// RootComplexLayout.
constexpr RootComplexLayout kRc0 = {"pcie0", 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 0x04000000, false, 0x10,
                                    false};
constexpr RootComplexLayout kRc1 = {"pcie1", 0x16000000, 0x18280000, 0x18250000, 0x12000000, 0x02000000, true, 0x0c,
                                    false};

}  // namespace

// Builds the host that the board's SoC family has. AR71xx gets its single controller and leaves
// rcs_ empty; the others get one or two root complexes, and a family without PCI gets neither. A
// window that cannot be mapped is a mistake in the layout tables, so it aborts instead of
// returning an error.
PciBoard::PciBoard(const Wiring& w) : w_(w), log_(w.ctx) {
  auto map = [this](const char* name, u32 base, u32 size, MmioDevice* dev) {
    if (!w_.bus.map(name, base, size, dev))
      std::abort();
  };
  SocFamily f = w.board.soc;
  if (f == SocFamily::AR71XX) {
    auto host = std::make_unique<Ar71xxPci>(w.ctx, w.reset, log_, w.board.pci_intx);
    ar71xx_ = host.get();
    map("PCI controller", Ar71xxPci::kBase, Ar71xxPci::kSize, host.get());
    map("PCI memory", Ar71xxPci::kMemBase, Ar71xxPci::kMemSize, &host->window());
    devices_.push_back(std::move(host));
    return;
  }
  std::vector<std::pair<RootComplexLayout, IrqLine*>> rcs;
  RootComplexLayout rc0 = kRc0, rc1 = kRc1;
  switch (f) {
    case SocFamily::AR724X:
      // The low four bits of the revision are ignored: 0x00c2 matches as well as 0x00c0.
      rc0.decode_28 = (w.board.revision_id & 0xfff0) == 0x00c0;  // AR7240
      rcs.push_back({rc0, w.ip2});
      break;
    case SocFamily::AR934X:
      rcs.push_back({rc0, w.reset.cascade_input(4)});
      break;
    case SocFamily::QCA953X:
      rc0.mem_size = 0x02000000;
      rcs.push_back({rc0, w.reset.cascade_input(4)});
      break;
    case SocFamily::QCA955X:
      // Half the default size: the window from 0x10000000 must end at 0x12000000, where the second
      // root complex's window begins.
      rc0.mem_size = 0x02000000;
      rc0.pll_reg = 0x0c;
      rcs.push_back({rc0, w.reset.cascade_input(4)});
      rcs.push_back({rc1, w.reset.cascade_input(12)});
      break;
    case SocFamily::QCA956X:
      // One root complex, at the second one's windows, reset by bits 6 and 7.
      rc1.name = "pcie0";
      rc1.reset2 = false;
      rc1.pll_reg = 0x10;
      rcs.push_back({rc1, w.reset.cascade_input(12)});
      break;
    default:
      return;
  }
  // The root complexes are created even where the strap is missing and they are not mapped, so
  // that configure() can still map them later.
  for (auto& [l, irq] : rcs)
    rcs_.push_back(std::make_unique<Ar724xRc>(w.ctx, l, w.reset, *w.pll, irq, log_));
  // An AR934x board has the root complex only with the strap (--pci sets it).
  if (f != SocFamily::AR934X || (w.board.bootstrap & 0x40))
    map_rcs();
  power_on_state();
}

// Puts the four windows of each root complex on the system bus. This may happen only once; mapped_
// tells configure() whether the constructor has done it already.
void PciBoard::map_rcs() {
  for (auto& rc : rcs_) {
    const RootComplexLayout& l = rc->layout();
    for (auto [what, base, size, dev] : {std::tuple{"configuration", l.cfg_base, 0x1000u, &rc->cfg()},
                                         {"control", l.ctrl_base, 0x100u, &rc->ctrl()},
                                         {"root complex", l.crp_base, 0x1000u, &rc->crp()},
                                         {"memory", l.mem_base, l.mem_size, &rc->mem()}}) {
      if (!w_.bus.map(std::string(l.name) + " " + what, base, size, dev))
        std::abort();
    }
  }
  mapped_ = true;
}

// Held from power-on: the root complexes in reset, the PLL in reset and
// bypassed (on QCA956x that word's power-on value is the clock control's);
// released: all of it clear. An AR934x without the strap has no root complex
// and nothing held.
void PciBoard::power_on_state() {
  // strapped_ is added because configure() straps the bit in through the reset block, while the
  // board description keeps its old value.
  bool present = w_.board.soc != SocFamily::AR934X || ((w_.board.bootstrap | (strapped_ ? 0x40 : 0)) & 0x40);
  bool held = present && !released_;
  u32 reset = 0, reset2 = 0;
  // Each root complex adds its bits to the mask of the register that controls it. On QCA955x the
  // first lands in reset and the second in reset2. set_released comes before the resets at the
  // end, which depend on it.
  for (auto& rc : rcs_) {
    rc->set_released(released_);
    (rc->layout().reset2 ? reset2 : reset) |= kRcResetBits;
  }
  ResetControl& r = w_.reset;
  // Only the bits of the present root complexes are replaced; the other power-on bits of both
  // registers keep their values.
  r.set_power_on_reset((r.power_on_reset() & ~reset) | (held ? reset : 0),
                       (r.power_on_reset2() & ~reset2) | (held ? reset2 : 0));
  // QCA955x's PCIe PLL word has no reset bit held from power-on (its
  // start-up sequence clears only the bypass).
  u32 pll = rcs_.front()->layout().pll_reg;
  u32 hold = w_.board.soc == SocFamily::QCA955X ? kPllBypassBit : kPllHoldBits;
  if (w_.board.soc != SocFamily::QCA956X)
    w_.pll->set_power_on(pll, (w_.pll->power_on(pll) & ~kPllHoldBits) | (held ? hold : 0));
  for (auto& rc : rcs_)
    rc->reset();
}

PciBoard::~PciBoard() = default;

void PciBoard::reset() {
  for (auto& d : devices_)
    d->reset();
  for (auto& rc : rcs_)
    rc->reset();
}

// The first number of an address means different things: on AR71xx it is a slot on the one bus,
// elsewhere it is the index of a root complex. Null comes with a message in err.
PciBus* PciBoard::root(unsigned first, std::string& err) {
  if (ar71xx_) {
    if (first < 11) {
      err = "slot " + std::to_string(first) + " has no IDSEL line on this bus (slots 11 to 31)";
      return nullptr;
    }
    return &ar71xx_->root();
  }
  if (first >= rcs_.size()) {
    err = rcs_.empty() ? std::string("board '") + w_.board.name + "' has no PCI bus"
                       : "root complex " + std::to_string(first) + ": the board has " + std::to_string(rcs_.size());
    return nullptr;
  }
  return &rcs_[first]->root();
}

// Walks from the root bus through the bridges to a function, or returns null if any step is
// missing. On a root complex, "1/4.2" starts at slot 0 of root complex 1, which must hold a
// bridge, and ends at slot 4, function 2 behind it.
PciFunction* PciBoard::function(const PciAddress& at) {
  std::string err;
  if (at.slots.empty())
    return nullptr;
  PciBus* bus = root(at.slots[0], err);
  unsigned slot = ar71xx_ ? at.slots[0] : 0;
  for (size_t i = 1; bus && i < at.slots.size(); ++i) {
    PciFunction* br = bus->at(slot, 0);
    bus = br && br->is_bridge() ? br->secondary() : nullptr;
    slot = at.slots[i];
  }
  return bus ? bus->at(slot, at.fn) : nullptr;
}

// Applies the command line to the board: log, power-on state, faults, then the devices, and a
// reset at the end. After a false return part of the setup may already be in place, so the board
// should not be run.
bool PciBoard::configure(const PciSetup& setup, std::string& err) {
  if (!setup.log_path.empty() && !log_.open(setup.log_path, err))
    return false;
  if (!rcs_.empty()) {
    released_ = setup.released;
    // The board straps the AR934x root complex in when it has a card.
    strapped_ = w_.board.soc == SocFamily::AR934X && !setup.devices.empty();
    if (strapped_)
      w_.reset.set_bootstrap_bits(1u << 6);
    // Follows the strap decision above and precedes the power-on state. Families other than AR934x
    // were mapped by the constructor and skip this.
    if (!mapped_ && (strapped_ || w_.board.soc != SocFamily::AR934X))
      map_rcs();
    power_on_state();
  }
  // Bridges before what sits behind them.
  std::vector<const PciEntry*> order;
  for (const PciEntry& e : setup.devices)
    order.push_back(&e);
  // Sorting by path length puts each bridge ahead of the devices behind it, whatever order the
  // options came in. The sort is stable, so entries of equal depth keep their given order.
  std::stable_sort(order.begin(), order.end(),
                   [](const PciEntry* a, const PciEntry* b) { return a->at.slots.size() < b->at.slots.size(); });
  auto same = [](const PciAddress& a, const PciAddress& b) { return a.slots == b.slots && a.fn == b.fn; };
  // All fault addresses are checked before any device is created. A link-down fault names a root
  // complex by index and so needs no device at that address.
  for (const PciFaultEntry& fe : setup.faults) {
    bool found = false;
    for (const PciEntry& e : setup.devices)
      found = found || same(e.at, fe.at);
    bool link = fe.kind == "link-down";
    if (link) {
      if (ar71xx_ || rcs_.empty() || fe.at.slots.size() != 1 || fe.at.fn || fe.at.slots[0] >= rcs_.size()) {
        err = "--pci-fault " + fe.at.text() + "=link-down: link-down is a fault of a root complex's link (0 or 1)";
        return false;
      }
      rcs_[fe.at.slots[0]]->set_link_fault(true);
    } else if (!found) {
      err = "--pci-fault " + fe.at.text() + ": no --pci function there";
      return false;
    }
  }
  for (const PciEntry* e : order) {
    // The faults go into a copy; the caller's setup stays unchanged.
    PciFunctionSpec spec = e->spec;
    for (const PciFaultEntry& fe : setup.faults)
      if (same(fe.at, e->at) && fe.kind != "link-down" && !apply_pci_fault(fe.kind, spec.faults, err))
        return false;
    const PciFaults& f = spec.faults;
    // A fault in a feature that the function lacks could never show, so it is refused. The first
    // mismatch found is the one reported.
    const char* bad = f.unsizable_bar >= 0 && (spec.bridge || spec.bars[f.unsizable_bar].kind == PciBarSpec::None)
                          ? "bar-unsizable names a BAR the function does not have"
                      : f.vpd_stuck && !spec.vpd                 ? "vpd-stuck needs a VPD capability (vpd=FILE)"
                      : f.d3hot_refused && !spec.pm              ? "d3hot-refused needs pm"
                      : f.flr_dead && !(spec.pcie && spec.flr)   ? "flr-dead needs pcie and flr"
                      : f.cap_loop && !(spec.pm || spec.msi || spec.vpd || spec.pcie) ? "cap-loop needs a capability"
                                                                                       : nullptr;
    if (bad) {
      err = "--pci-fault " + e->at.text() + ": " + bad;
      return false;
    }
    PciBus* bus = root(e->at.slots[0], err);
    if (!bus)
      return false;
    unsigned slot = ar71xx_ ? e->at.slots[0] : 0;
    // The same walk as in function(), repeated here so that a missing bridge can be reported.
    for (size_t i = 1; i < e->at.slots.size(); ++i) {
      PciFunction* br = bus->at(slot, 0);
      if (!br || !br->is_bridge()) {
        err = "--pci " + e->at.text() + ": no bridge (--pci SLOT=bridge) in front of it";
        return false;
      }
      bus = br->secondary();
      slot = e->at.slots[i];
    }
    if (bus->at(slot, e->at.fn)) {
      err = "--pci " + e->at.text() + ": given twice";
      return false;
    }
    if (spec.bridge && e->at.fn) {
      err = "--pci " + e->at.text() + ": a bridge is function 0 of its slot";
      return false;
    }
    auto fn = std::make_unique<PciFunction>(w_.ctx, spec);
    const char* host = ar71xx_ ? "pci" : rcs_[e->at.slots[0]]->layout().name;
    fn->on_bar_write = [this, host](const PciFunction& f, unsigned bar, u64 off, u32 v) {
      log_.bar(host, f, bar, off, v);
    };
    // The bus is given a plain pointer; functions_ keeps the ownership.
    bus->plug(slot, e->at.fn, fn.get());
    functions_.push_back(std::move(fn));
  }
  // A second pass, since function 1 may be given before function 0. PCI requires function 0 in any
  // slot that is in use, and software looks there first.
  for (const PciEntry& e : setup.devices)
    if (e.at.fn) {
      PciAddress f0 = e.at;
      f0.fn = 0;
      if (!function(f0)) {
        err = "--pci " + e.at.text() + ": function 0 of the slot is missing";
        return false;
      }
    }
  // The resets in power_on_state ran while the slots were still empty. This one sees the plugged
  // devices, which is what lets a released root complex start with its link up.
  reset();
  return true;
}

}  // namespace zemu
