// The Ethernet MAC model: registers, the transmit and receive DMA engines on
// descriptor rings in RAM, the interrupt, the MDIO controller, and the board's
// wiring of PHYs and cable ports.
#include "soc/eth.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "net/mdio_bitbang.h"
#include "net/switch.h"
#include "soc/gpio.h"
#include "soc/reset.h"

namespace zemu {

namespace {

// The Ethernet FCS (CRC-32, reflected), a byte at a time from a table.
u32 crc32(const u8* p, size_t n) {
  static const auto table = [] {
    std::array<u32, 256> t{};
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i;
      for (int k = 0; k < 8; ++k)
        c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
      t[i] = c;
    }
    return t;
  }();
  u32 c = ~0u;
  for (size_t i = 0; i < n; ++i)
    c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

// Preamble, start delimiter and inter-frame gap around each frame.
constexpr unsigned kWireOverhead = 8 + 12;

u64 wire_ns(size_t len_with_fcs, unsigned speed) {
  if (!speed)
    speed = 1000;
  return u64(len_with_fcs + kWireOverhead) * 8 * 1000 / speed;
}

constexpr u32 kCfg1TxEnable = 1u << 0, kCfg1RxEnable = 1u << 2, kCfg1SoftReset = 1u << 31;
constexpr u32 kCfg2Pad = 1u << 2, kCfg2ModeMask = 3u << 8, kCfg2Mode10_100 = 1u << 8, kCfg2Mode1000 = 2u << 8;
constexpr u32 kTxUnderrun = 1u << 1, kTxBusError = 1u << 3, kRxOverflow = 1u << 2, kRxBusError = 1u << 3;

}  // namespace

// ------------------------------------------------------------ cable port

void CablePort::set_phy(Phy* phy) {
  phy_ = phy;
  if (phy_) {
    phy_->on_link_change = [this] {
      if (mac)
        mac->link_changed();
    };
    LinkPeer p = peer_;
    p.up = cable_up_;
    phy_->set_peer(p);
  }
}

void CablePort::set_partner(u32 modes) {
  peer_.modes = modes;
  set_cable(cable_up_);
}

void CablePort::set_partner_stall() {
  peer_.completes = false;
  set_cable(cable_up_);
}

void CablePort::set_cable(bool up) {
  cable_up_ = up;
  if (on_cable)
    on_cable(up);
  if (phy_) {
    LinkPeer p = peer_;
    p.up = up;
    phy_->set_peer(p);
  } else if (mac) {
    mac->link_changed();
  }
}

void CablePort::schedule_link(const std::vector<LinkEvent>& events) {
  for (const LinkEvent& e : events)
    nb_.dev().schedule(nb_.to_cycles(e.at_ns), [this, up = e.up](u64) { set_cable(up); });
}

void CablePort::attach(std::unique_ptr<NetBackend> b) {
  backend_ = std::move(b);
  backend_->deliver = [this](Frame f, u64 at_ns) {
    u64 at = std::max(nb_.to_cycles(at_ns), nb_.dev().now());
    nb_.dev().schedule(at, [this, f = std::move(f)](u64) mutable { receive(std::move(f)); });
  };
}

void CablePort::send(const Frame& f) {
  u64 now_ns = nb_.to_ns(nb_.dev().now());
  pcap_.write(f, now_ns);
  if (on_send)
    return on_send(f);
  // Without a back end (or with the cable pulled) the frame is lost on the cable.
  if (backend_ && cable_up_)
    backend_->send(f, now_ns, speed());
}

void CablePort::receive(Frame f) {
  if (!cable_up_)
    return;
  pcap_.write(f, nb_.to_ns(nb_.dev().now()));
  if (on_receive)
    on_receive(f);
  else if (mac)
    mac->receive(f);
}

// ------------------------------------------------------------ MAC

EthMac::EthMac(NetBoard& nb, unsigned id, CablePort& port, MdioBus& mdio)
    : nb_(nb), ctx_(nb.dev()), dma_(nb.context().dma), reset_(nb.context().reset), soc_(nb.context().board.soc),
      clocks_(nb.context().clocks), id_(id), port_(port), mdio_(mdio), irq_(nb.context().mac_irq[id]),
      length_mask_(soc_ == SocFamily::AR934X || soc_ == SocFamily::QCA953X || soc_ == SocFamily::QCA955X
                       ? 0x3fff
                       : 0xfff),
      log_(ctx_, id ? "GE1" : "GE0") {
  port_.mac = this;
  power_on();
  reset_.watch_device_reset([this](u32 old_bits, u32 bits) {
    if ((old_bits ^ bits) & kEthResetBits[id_])
      power_on();  // asserting or releasing the MAC's reset: back to power-on
  });
}

EthMac::~EthMac() = default;

void EthMac::power_on() {
  ctx_.cancel(tx_event_);
  ctx_.cancel(mdio_event_);
  tx_event_ = mdio_event_ = 0;
  regs_.fill(0);
  regs_[kCfg1 / 4] = kCfg1SoftReset;
  regs_[kCfg2 / 4] = 0x00007000;
  regs_[kMfl / 4] = 0x0600;
  tx_count_ = rx_count_ = 0;
  tx_err_ = rx_err_ = 0;
  tx_busy_ = false;
  update_irq();
}

void EthMac::reset() { power_on(); }

void EthMac::soft_reset() {
  // The MAC's configuration returns to power-on; MDIO and DMA are untouched.
  static const u32 kept[] = {kMiiCfg, kMiiCmd, kMiiAddr, kMiiCtrl, kMiiStatus, kMiiInd};
  std::array<u32, kEthSize / 4> saved = regs_;
  u32 cfg1 = regs_[kCfg1 / 4];
  for (u32 off = 0; off <= kFifoCfg5; off += 4)
    regs_[off / 4] = 0;
  regs_[kCfg2 / 4] = 0x00007000;
  regs_[kMfl / 4] = 0x0600;
  for (u32 off : kept)
    regs_[off / 4] = saved[off / 4];
  regs_[kCfg1 / 4] = cfg1;
}

bool EthMac::in_reset() const { return reset_.device_reset() & kEthResetBits[id_]; }

void EthMac::freeze(bool frozen) {
  frozen_ = frozen;
  if (!frozen_)
    start_tx();
}

u32 EthMac::reg(u32 off) const { return regs_[off / 4]; }

// The MAC's configuration words (+0x000-+0x05c, MDIO among them), the DMA
// registers and the checksum-engine word (+0x1bc, kept as written); the rest
// of the block is not modelled.
bool EthMac::known(u32 off) {
  return off <= kFifoCfg5 || (off >= kTxCtrl && off <= kIntStatus) || off == kFifoDepth || off == kRxSm ||
         off == kTxSm || off == kCsumEngine;
}

// INT_STATUS follows the counts and error bits of the two status registers.
void EthMac::update_status() {
  regs_[kIntStatus / 4] = (tx_count_ ? 0x01 : 0) | (tx_err_ & (kTxUnderrun | kTxBusError)) | (rx_count_ ? 0x10 : 0) |
                          (rx_err_ & kRxOverflow ? 0x40 : 0) | (rx_err_ & kRxBusError ? 0x80 : 0);
  update_irq();
}

void EthMac::update_irq() {
  u32 st = reg(kIntStatus);
  bool level = (st & reg(kIntEnable)) != 0;
  if (level != irq_level_ && irq_) {
    irq_level_ = level;
    irq_->set(level);
  }
}

u32 EthMac::mmio_read(u32 offset, unsigned size) {
  u32 off = offset & ~3u;
  u32 v;
  switch (off) {
    case kTxStatus: v = (std::min(tx_count_, 255u) << 16) | (tx_count_ ? 1 : 0) | tx_err_; break;
    case kRxStatus: v = (std::min(rx_count_, 255u) << 16) | (rx_count_ ? 1 : 0) | rx_err_; break;
    case kIntStatus: v = reg(kIntStatus); break;
    case kMiiInd: v = mdio_event_ ? 1 : 0; break;
    // The state machines idle; a frozen engine shows the state of a stuck receive DMA.
    case kRxSm: v = frozen_ ? 0x63 : 0x01; break;
    case kTxSm: v = frozen_ ? 0x00 : 0x10; break;
    case kFifoDepth: v = 0; break;
    default:
      if (!known(off)) {
        log_.report(offset, size, false, 0);
        return 0;
      }
      v = reg(off);
  }
  return lane_read(v, offset, size);
}

void EthMac::mmio_write(u32 offset, unsigned size, u32 value) {
  u32 off = offset & ~3u;
  if (!known(off)) {
    log_.report(offset, size, true, value);
    return;
  }
  if (in_reset())
    return;  // a MAC held in reset ignores writes
  u32 v = lane_merge(reg(off), offset, size, value);
  switch (off) {
    case kCfg1:
      regs_[off / 4] = v;
      if (v & kCfg1SoftReset)
        soft_reset();
      return;
    case kTxStatus:
      if ((v & 1) && tx_count_)
        --tx_count_;
      tx_err_ &= ~(v & (kTxUnderrun | kTxBusError));
      break;
    case kRxStatus:
      if ((v & 1) && rx_count_)
        --rx_count_;
      rx_err_ &= ~(v & (kRxOverflow | kRxBusError));
      break;
    case kIntStatus: return;  // follows the status registers
    case kMiiInd: case kMiiStatus: return;
    case kMiiCmd: {
      bool start = (v & 1) && !(reg(kMiiCmd) & 1);
      regs_[off / 4] = v;
      if (start)
        mdio_start(true);
      return;
    }
    case kMiiCtrl:
      regs_[off / 4] = v;
      mdio_start(false);
      return;
    case kTxCtrl:
      regs_[off / 4] = v & 1;
      if (v & 1)
        start_tx();
      break;
    case kRxCtrl:
      regs_[off / 4] = v & 1;
      break;
    case kTxDesc:
      regs_[off / 4] = v;
      if (tx_held_) {  // a new ring: the withheld frame is forgotten
        tx_held_ = false;
        tx_busy_ = false;
      }
      return;
    case kIntEnable:
      regs_[off / 4] = v & 0xdb;
      break;
    default:
      regs_[off / 4] = v;
      return;
  }
  update_status();
}

bool EthMac::passes(size_t len_with_fcs) const {
  if (!port_.link_up())
    return false;
  u32 want = port_.speed() == 1000 ? kCfg2Mode1000 : kCfg2Mode10_100;
  return (reg(kCfg2) & kCfg2ModeMask) == want && len_with_fcs <= reg(kMfl);
}

void EthMac::start_tx() {
  if (tx_busy_ || frozen_ || !(reg(kTxCtrl) & 1))
    return;
  tx_busy_ = true;
  tx_event_ = ctx_.schedule(ctx_.now(), [this](u64) {
    tx_event_ = 0;
    tx_step();
  });
}

void EthMac::tx_step() {
  auto stop = [this](u32 err) {
    tx_err_ |= err;
    if (err)
      regs_[kTxCtrl / 4] = 0;
    tx_busy_ = false;
    update_status();
  };
  if (frozen_ || !(reg(kTxCtrl) & 1)) {
    tx_busy_ = false;
    return;
  }
  // Gather one frame: the descriptor at TX_DESC and those its MORE bits chain.
  std::vector<u32> descs;
  Frame f;
  u32 d = reg(kTxDesc);
  for (;;) {
    u8* p = dma_.bus.ram_ptr(d);
    if (!p || (d & 3) || !dma_.bus.ram_ptr(d + 15))
      return stop(kTxBusError);
    u32 data = load_be32(p), ctrl = load_be32(p + 4), next = load_be32(p + 8);
    if (ctrl & kDescEmpty) {
      if (descs.empty()) {  // up to the first free descriptor: done
        regs_[kTxCtrl / 4] = 0;
        return stop(0);
      }
      return stop(kTxUnderrun);  // a chain that ends in a free descriptor
    }
    u32 len = ctrl & length_mask_;
    u8* src = dma_.bus.ram_ptr(data);
    if (len && (!src || !dma_.bus.ram_ptr(data + len - 1)))
      return stop(kTxBusError);
    f.insert(f.end(), src, src + len);
    descs.push_back(d);
    d = next;
    if (!(ctrl & kDescMore))
      break;
    if (descs.size() > 4096)
      return stop(kTxBusError);  // a MORE chain that never ends
  }
  if ((reg(kCfg2) & kCfg2Pad) && f.size() < 60)
    f.resize(60, 0);
  bool sent = (reg(kCfg1) & kCfg1TxEnable) && passes(f.size() + 4);
  if (sent)
    port_.send(f);
  else
    ++frames_dropped;
  if (sent && hold_next_tx_) {
    // Sent, but never completed: the engine stays busy on this frame.
    hold_next_tx_ = false;
    tx_held_ = true;
    return;
  }
  u64 done = ctx_.now() + nb_.to_cycles(wire_ns(f.size() + 4, port_.speed()));
  tx_event_ = ctx_.schedule(std::max(done, ctx_.now() + 1), [this, descs, d](u64) {
    tx_event_ = 0;
    for (u32 a : descs) {
      u8* p = dma_.bus.ram_ptr(a);
      store_be32(p + 4, load_be32(p + 4) | kDescEmpty);
      dma_.cpu.ram_written(dma_.bus.ram_canon(a), 16);
      ++tx_count_;  // one count per descriptor
    }
    regs_[kTxDesc / 4] = d;
    update_status();
    tx_step();
  });
}

void EthMac::receive(const Frame& f) {
  if (frozen_ || in_reset() || !(reg(kRxCtrl) & 1))
    return;
  if (!(reg(kCfg1) & kCfg1RxEnable) || !passes(f.size() + 4)) {
    ++frames_dropped;
    return;
  }
  u32 d = reg(kRxDesc);
  u8* p = dma_.bus.ram_ptr(d);
  if (!p || (d & 3) || !dma_.bus.ram_ptr(d + 15)) {
    rx_err_ |= kRxBusError;
    regs_[kRxCtrl / 4] = 0;
    return update_status();
  }
  u32 data = load_be32(p), ctrl = load_be32(p + 4), next = load_be32(p + 8);
  if (!(ctrl & kDescEmpty)) {
    // The software has not given this descriptor back: overflow, and the
    // engine stops until RX_CTRL is written 1 again.
    rx_err_ |= kRxOverflow;
    regs_[kRxCtrl / 4] = 0;
    return update_status();
  }
  size_t n = f.size() + 4;
  u8* dst = dma_.bus.ram_ptr(data);
  if (!dst || !dma_.bus.ram_ptr(data + u32(n) - 1)) {
    rx_err_ |= kRxBusError;
    regs_[kRxCtrl / 4] = 0;
    return update_status();
  }
  std::memcpy(dst, f.data(), f.size());
  u32 fcs = crc32(f.data(), f.size());
  for (int i = 0; i < 4; ++i)
    dst[f.size() + i] = u8(fcs >> (8 * i));
  dma_.cpu.ram_written(dma_.bus.ram_canon(data), u32(n));
  u32 stored = u32(n);
  if (runt_next_rx_) {
    runt_next_rx_ = false;
    stored = 2;
  }
  store_be32(p + 4, stored & length_mask_);
  dma_.cpu.ram_written(dma_.bus.ram_canon(d), 16);
  ++rx_count_;
  regs_[kRxDesc / 4] = next;
  update_status();
}

// ------------------------------------------------------------ MDIO controller

u64 EthMac::mdio_frame_cycles() const {
  static const u8 k934x[] = {4, 4, 6, 8, 10, 14, 20, 28, 34, 42, 50, 58, 66, 74, 82, 98};
  static const u8 k7240[] = {2, 2, 4, 6, 8, 12, 18, 26, 32, 40, 48, 56, 62, 70, 78, 96};
  static const u8 kOther[] = {4, 4, 6, 8, 10, 14, 20, 28};
  SocFamily f = soc_;
  unsigned sel = reg(kMiiCfg) & 0xf;
  unsigned div;
  u64 feed;
  if (f == SocFamily::AR71XX || f == SocFamily::AR913X) {
    div = kOther[std::min(sel, 7u)];
    feed = clocks_.ahb;
  } else if (f == SocFamily::AR724X) {
    div = k7240[sel];
    feed = clocks_.ahb;
  } else {
    div = k934x[sel];
    feed = clocks_.ref;
  }
  u64 mdio_hz = std::max<u64>(feed / div, 1);
  // One management frame: 32 preamble bits and 32 bits of command and data.
  return std::max<u64>(64 * ctx_.cpu_hz() / mdio_hz, 1);
}

void EthMac::mdio_start(bool read) {
  if (mdio_event_)
    return;  // the controller is busy; the software waits on MII_IND first
  unsigned addr = (reg(kMiiAddr) >> 8) & 0x1f, r = reg(kMiiAddr) & 0x1f;
  u16 wval = u16(reg(kMiiCtrl));
  mdio_event_ = ctx_.schedule(ctx_.now() + mdio_frame_cycles(), [this, read, addr, r, wval](u64) {
    mdio_event_ = 0;
    if (read)
      regs_[kMiiStatus / 4] = mdio_.read(addr, r);
    else
      mdio_.write(addr, r, wval);
  });
}

// ------------------------------------------------------------ the board's side

NetBoard::NetBoard(const NetContext& c) : c_(c) {}
NetBoard::~NetBoard() = default;

u64 NetBoard::to_ns(u64 cycles) const {
  return u64((unsigned __int128)cycles * 1000000000ull / c_.dev.cpu_hz());
}
u64 NetBoard::to_cycles(u64 ns) const {
  return u64((unsigned __int128)ns * c_.dev.cpu_hz() / 1000000000ull);
}

CablePort* NetBoard::port(const std::string& name) {
  for (auto& p : ports_)
    if (p->name() == name)
      return p.get();
  return nullptr;
}

std::vector<CablePort*> NetBoard::cable_ports() const {
  std::vector<CablePort*> v;
  for (const auto& p : ports_)
    if (!p->inside())
      v.push_back(p.get());
  return v;
}

std::string NetBoard::port_names() const {
  std::string s;
  for (const auto& p : ports_)
    s += std::string(s.empty() ? "" : ", ") + p->name();
  return s;
}

Phy* NetBoard::new_phy(unsigned bus, unsigned addr, const PhyChip& chip, const PhySettings& settings) {
  if (bus > kGpioBus || addr > 31 || (bus == kGpioBus && !bitbang_)) {
    std::fprintf(stderr, "zavik-emu: MDIO bus %s address %u: the buses are 0, 1 and gpio (with --mdio-gpio), "
                 "the addresses 0 to 31\n", bus == kGpioBus ? "gpio" : std::to_string(bus).c_str(), addr);
    return nullptr;
  }
  if (buses_[bus].dev[addr]) {
    std::fprintf(stderr, "zavik-emu: MDIO bus %u address %u is already taken\n", bus, addr);
    return nullptr;
  }
  if (settings.reset_pin >= 0 && unsigned(settings.reset_pin) >= c_.gpio.lines()) {
    std::fprintf(stderr, "zavik-emu: MDIO bus %u address %u: reset=%d: the GPIO pins are 0 to %u\n", bus, addr,
                 settings.reset_pin, c_.gpio.lines() - 1);
    return nullptr;
  }
  phys_.push_back(std::make_unique<Phy>(c_.dev, chip, settings));
  Phy* phy = phys_.back().get();
  buses_[bus].dev[addr] = phy;
  if (settings.reset_pin >= 0) {
    unsigned pin = unsigned(settings.reset_pin);
    // The reset input follows the pin's level (a pin nobody drives reads high).
    c_.gpio.watch([phy, pin](unsigned p, bool level) {
      if (p == pin)
        phy->set_reset_input(level);
    });
    phy->set_reset_input(c_.gpio.level(pin));
  }
  return phy;
}

void NetBoard::board_phy(unsigned port, unsigned bus, unsigned addr, const char* chip) {
  Phy* phy = new_phy(bus, addr, *find_phy_chip(chip));
  ports_[port]->set_phy(phy);
  board_phys_.push_back({bus, addr, phy});
}

// What an option puts on a board PHY's address or cable replaces it: the
// option describes the board the user wants. The cable the PHY carried, or
// null.
CablePort* NetBoard::drop_board_phy(unsigned bus, unsigned addr) {
  for (auto it = board_phys_.begin(); it != board_phys_.end(); ++it) {
    if (it->bus != bus || it->addr != addr)
      continue;
    Phy* phy = it->phy;
    CablePort* carried = nullptr;
    buses_[bus].dev[addr] = nullptr;
    for (auto& p : ports_)
      if (p->phy() == phy) {
        p->set_phy(nullptr);
        carried = p.get();
      }
    phys_.erase(std::find_if(phys_.begin(), phys_.end(), [phy](const auto& q) { return q.get() == phy; }));
    board_phys_.erase(it);
    return carried;
  }
  return nullptr;
}

bool NetBoard::add_phy(unsigned bus, unsigned addr, const PhyChip& chip, const PhySettings& settings) {
  CablePort* freed = drop_board_phy(bus, addr);
  Phy* phy = new_phy(bus, addr, chip, settings);
  if (!phy)
    return false;
  // In a board PHY's place it carries that PHY's cable; a cable to a
  // switch's CPU port stays a fixed link.
  if (freed) {
    freed->set_phy(phy);
  } else if (bus == kGpioBus) {
    for (unsigned i : {1u, 0u})
      if (!ports_[i]->phy() && !ports_[i]->inside()) {
        ports_[i]->set_phy(phy);
        break;
      }
  } else if (!ports_[bus]->phy() && !ports_[bus]->inside()) {
    ports_[bus]->set_phy(phy);
  }
  return true;
}

bool NetBoard::add_gpio_bus(unsigned mdc, unsigned mdio) {
  Gpio& g = c_.gpio;
  if (mdc == mdio || mdc >= g.lines() || mdio >= g.lines()) {
    std::fprintf(stderr, "zavik-emu: --mdio-gpio %u:%u: needs two different pins below %u\n", mdc, mdio, g.lines());
    return false;
  }
  bitbang_ = std::make_unique<MdioBitbang>(g, mdc, mdio, buses_[kGpioBus]);
  return true;
}

Switch* NetBoard::switch_of(unsigned mac) const { return mac < 2 ? switches_[mac].get() : nullptr; }

Switch* NetBoard::add_switch(unsigned bus, unsigned mac, const SwitchModel& model) {
  if (bus > kGpioBus || (bus == kGpioBus && !bitbang_)) {
    std::fprintf(stderr, "zavik-emu: MDIO bus %u: the buses are 0, 1 and gpio (with --mdio-gpio)\n", bus);
    return nullptr;
  }
  for (const BoardPhy& b : board_phys_)
    if (ports_[mac]->phy() == b.phy) {
      drop_board_phy(b.bus, b.addr);
      break;
    }
  if (switches_[mac] || ports_[mac]->phy()) {
    std::fprintf(stderr, "zavik-emu: %s: eth%u's cable already leads to a %s\n", model.name, mac,
                 switches_[mac] ? "switch" : "PHY");
    return nullptr;
  }
  auto sw = make_switch(c_.dev, model);
  MdioBus mine;
  sw->attach(mine);
  for (unsigned a = 0; a < 32; ++a)
    if (mine.dev[a])
      drop_board_phy(bus, a);
  for (unsigned a = 0; a < 32; ++a)
    if (mine.dev[a] && buses_[bus].dev[a]) {
      std::fprintf(stderr, "zavik-emu: %s: MDIO bus %u address %u is already taken\n", model.name, bus, a);
      return nullptr;
    }
  for (unsigned a = 0; a < 32; ++a)
    if (mine.dev[a])
      buses_[bus].dev[a] = mine.dev[a];
  // The MAC's link to the CPU port: gigabit on the gigabit chips and on the
  // SoC's own switch (whose ports' PHYs are 10/100 but whose CPU port is
  // GMII), the 100 Mbit/s MII of the others (the AR8216, AR8236 and IP17xx).
  ports_[mac]->set_fixed(model.gigabit || model.family == SwitchModel::kBuiltin ? 1000 : 100, true);
  sw->wire_port(sw->cpu_port(), ports_[mac].get());
  for (unsigned p = 0; p < sw->ports(); ++p) {
    if (p == sw->cpu_port())
      continue;
    std::string name = "sw" + std::to_string(mac) + "p" + std::to_string(p);
    CablePort* c = p == 6 && model.family == SwitchModel::kAr8327 ? port("sfp") : nullptr;
    if (!c) {
      ports_.push_back(std::make_unique<CablePort>(*this, name));
      c = ports_.back().get();
    }
    c->set_phy(sw->port_phy(p));
    sw->wire_port(p, c);
  }
  switches_[mac] = std::move(sw);
  return switches_[mac].get();
}

std::array<std::unique_ptr<EthMac>, 2> NetBoard::wire() {
  for (unsigned i = 0; i < 2; ++i)
    ports_.push_back(std::make_unique<CablePort>(*this, "eth" + std::to_string(i)));
  std::array<std::unique_ptr<EthMac>, 2> macs;
  for (unsigned i = 0; i < 2; ++i) {
    macs[i] = std::make_unique<EthMac>(*this, i, *ports_[i], buses_[i]);
    macs_[i] = macs[i].get();
  }
  // The board's cables: a gigabit PHY at each address the board's Ethernet
  // records name, all on MDIO 0. qvlyn boards: addresses 0 (eth0) and 4
  // (eth1); qvtama: address 0 and qvkesa: address 4, both on eth0.
  std::string b = c_.board.name;
  if (b == "qvlyn" || b == "qvlyn-f") {
    board_phy(0, 0, 0, "ar8035");
    board_phy(1, 0, 4, "ar8035");
  } else if (b == "qvtama" || b == "qvkesa") {
    board_phy(0, 0, b == "qvtama" ? 0 : 4, "ar8035");
  } else if (b.rfind("qvfen", 0) == 0) {
    // An AR8327 on eth0 (MDIO 0). The SFP cage on its port 6: its
    // loss-of-signal output, high while there is no link, is GPIO 21.
    ports_.push_back(std::make_unique<CablePort>(*this, "sfp"));
    CablePort* sfp = ports_.back().get();
    sfp->on_cable = [this](bool up) { c_.gpio.drive_input(21, !up); };
    sfp->on_cable(true);
    add_switch(0, 0, *find_switch_model("ar8327"));
  }
  // The SoC's own switch on eth1: on MDIO 0 of the AR7240, MDIO 1 elsewhere.
  // On the AR7240, AR7241 and AR933x the switch's PHY 4 carries eth0's cable.
  SocFamily f = c_.board.soc;
  u32 rev = c_.board.revision_id & ~0xfu;
  bool v1 = (f == SocFamily::AR724X && (rev == 0xc0 || rev == 0x100)) || f == SocFamily::AR933X;
  if (v1 || f == SocFamily::AR934X) {
    Switch* sw = add_switch(f == SocFamily::AR724X && rev == 0xc0 ? 0 : 1, 1, builtin_switch_model(v1 ? 1 : 2));
    if (sw && v1)
      ports_[0]->set_phy(sw->phy(4));
  }
  return macs;
}

void NetBoard::reset() {
  for (auto& phy : phys_)
    phy->reset();
  for (auto& sw : switches_)
    if (sw)
      sw->reset();
}

void NetBoard::poll() {
  u64 now = to_ns(c_.dev.now());
  for (auto& p : ports_)
    if (NetBackend* b = p->backend()) {
      b->poll(now);
      // A back end with a link state of its own (a tap that is up or down)
      // carries or drops the cable.
      int c = b->carrier();
      if (c >= 0 && bool(c) != p->cable_up()) {
        std::fprintf(stderr, "zavik-emu: %s: cable %s at %llu.%06llu s\n", p->name().c_str(), c ? "up" : "down",
                     (unsigned long long)(now / 1000000000ull), (unsigned long long)(now % 1000000000ull / 1000));
        p->set_cable(c);
      }
    }
}

u64 NetBoard::limit_cycles() const {
  u64 lim = ~0ull;
  for (const auto& p : ports_)
    if (NetBackend* b = p->backend()) {
      u64 h = b->horizon_ns();
      if (h != ~0ull)
        lim = std::min(lim, to_cycles(h));
      if (b->wall_clock())
        lim = std::min(lim, c_.dev.now() + c_.dev.cpu_hz() / 1000);  // poll the host every millisecond
    }
  return lim;
}

bool NetBoard::wait_past(u64 cycles) {
  for (auto& p : ports_)
    if (NetBackend* b = p->backend())
      while (b->horizon_ns() != ~0ull && to_cycles(b->horizon_ns()) <= cycles)
        if (!b->wait_past(to_ns(cycles)))
          return false;
  return true;
}

bool NetBoard::wants_wall_clock() const {
  for (const auto& p : ports_)
    if (p->backend() && p->backend()->wall_clock())
      return true;
  return false;
}

void NetBoard::idle_fds(std::vector<int>& fds) const {
  for (const auto& p : ports_)
    if (p->backend() && p->backend()->fd() >= 0)
      fds.push_back(p->backend()->fd());
}

// ------------------------------------------------------------ the boot loader's MAC base

std::string flash_mac_base(const std::vector<u8>& image) {
  constexpr u32 kHardMagic = 0x64726148;
  constexpr u16 kTagMac = 4;
  for (size_t blk = 0; blk + 4096 <= image.size() && blk < (1u << 20); blk += 4096) {
    if (load_be32(&image[blk]) != kHardMagic)
      continue;
    // Records: 16-bit length, 16-bit tag, data; a zero word ends them.
    for (size_t p = blk + 4; p + 4 <= blk + 4096;) {
      u16 len = u16(image[p] << 8 | image[p + 1]), tag = u16(image[p + 2] << 8 | image[p + 3]);
      if (!len && !tag)
        break;
      if (p + 4 + len > blk + 4096)
        break;
      if (tag == kTagMac && len >= 6) {
        char b[18];
        const u8* m = &image[p + 4];
        std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return b;
      }
      p += 4 + ((len + 3u) & ~3u);
    }
    return "";
  }
  return "";
}

}  // namespace zemu
