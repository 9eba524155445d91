// The SoC's Ethernet MACs (two per SoC, each a register block with a DMA
// engine and an MDIO controller), their MDIO buses with the board's PHYs, and
// the cable ports the MACs send and receive through.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "bus.h"
#include "device.h"
#include "net/phy.h"
#include "net/port.h"
#include "soc/layout.h"
#include "soc/regfile.h"

namespace zemu {

class Gpio;
class ResetControl;
struct SocClocks;

// What the Ethernet side reaches of its board.
struct NetContext {
  DeviceContext& dev;
  const BoardProfile& board;  // the SoC family, revision ID and board name choose the wiring
  const SocClocks& clocks;    // the MDIO clock's feed
  DmaContext dma;             // the MACs' descriptor rings and buffers
  ResetControl& reset;        // the MACs' device reset bits
  Gpio& gpio;                 // PHY reset pins, the bit-banged bus, the SFP line
  std::array<IrqLine*, 2> mac_irq;  // the processor lines of the two MACs
};

constexpr u32 kEthBase[2] = {0x19000000, 0x1a000000};
constexpr u32 kEthSize = 0x200;
constexpr unsigned kEthIrq[2] = {4, 5};      // processor lines
constexpr u32 kEthResetBits[2] = {0x200, 0x2000};  // MAC bits in the device reset register

// 32 addresses of MDIO devices; an empty address reads 0xffff.
struct MdioBus {
  std::array<MdioSlave*, 32> dev{};
  u16 read(unsigned addr, unsigned reg) { return addr < 32 && dev[addr] ? dev[addr]->mdio_read(reg & 31) : 0xffff; }
  void write(unsigned addr, unsigned reg, u16 v) {
    if (addr < 32 && dev[addr])
      dev[addr]->mdio_write(reg & 31, v);
  }
};

class EthMac;
class MdioBitbang;
class NetBoard;
class Switch;
struct SwitchModel;
enum class SwitchFault;

// The far end of one MAC's cable.
class CablePort {
 public:
  CablePort(NetBoard& nb, std::string name) : nb_(nb), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // The link the MAC sees: its PHY's, or the fixed link while it has none.
  void set_phy(Phy* phy);
  Phy* phy() const { return phy_; }
  void set_fixed(unsigned speed, bool full) { fixed_speed_ = speed, fixed_full_ = full; }
  bool link_up() const { return phy_ ? phy_->link_up() : cable_up_; }
  unsigned speed() const { return phy_ ? phy_->speed() : fixed_speed_; }
  bool full_duplex() const { return phy_ ? phy_->full_duplex() : fixed_full_; }

  // A port inside the board (a switch's CPU port): no back end plugs in.
  bool inside() const { return bool(on_send); }
  void set_partner(u32 modes);
  void set_partner_stall();
  bool cable_up() const { return cable_up_; }
  void set_cable(bool up);
  void schedule_link(const std::vector<LinkEvent>& events);
  void attach(std::unique_ptr<NetBackend> b);
  NetBackend* backend() { return backend_.get(); }
  bool capture(const std::string& path) { return pcap_.open(path); }

  // Told of every change of the cable (the qvfen's SFP loss-of-signal line).
  std::function<void(bool up)> on_cable;
  // A port inside the board (a switch's): frames the MAC sends go to
  // on_send instead of the cable, frames from the cable to on_receive.
  std::function<void(const Frame&)> on_send, on_receive;

  // From the MAC: a frame that leaves.
  void send(const Frame& f);
  // From the back end (or a test): a frame that arrives now.
  void receive(Frame f);
  EthMac* mac = nullptr;

 private:
  NetBoard& nb_;
  std::string name_;
  Phy* phy_ = nullptr;
  LinkPeer peer_;
  bool cable_up_ = true;
  unsigned fixed_speed_ = 1000;
  bool fixed_full_ = true;
  std::unique_ptr<NetBackend> backend_;
  PcapWriter pcap_;
};

class EthMac : public MmioDevice {
 public:
  // Register offsets.
  enum : u32 {
    kCfg1 = 0x000, kCfg2 = 0x004, kMfl = 0x010, kMiiCfg = 0x020, kMiiCmd = 0x024, kMiiAddr = 0x028,
    kMiiCtrl = 0x02c, kMiiStatus = 0x030, kMiiInd = 0x034, kIfctl = 0x038, kAddr1 = 0x040, kAddr2 = 0x044,
    kFifoCfg0 = 0x048, kFifoCfg5 = 0x05c, kTxCtrl = 0x180, kTxDesc = 0x184, kTxStatus = 0x188, kRxCtrl = 0x18c,
    kRxDesc = 0x190, kRxStatus = 0x194, kIntEnable = 0x198, kIntStatus = 0x19c, kFifoDepth = 0x1a8,
    kRxSm = 0x1b0, kTxSm = 0x1b4, kCsumEngine = 0x1bc,
  };
  static constexpr u32 kDescEmpty = 1u << 31, kDescMore = 1u << 24;

  EthMac(NetBoard& nb, unsigned id, CablePort& port, MdioBus& mdio);
  ~EthMac() override;
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;

  // A frame from the cable.
  void receive(const Frame& f);
  void link_changed() { start_tx(); }
  // Tests: a frozen engine moves no descriptors and its state machines read stuck.
  void freeze(bool frozen);
  // Faults on request, each once: the next frame sent is never completed
  // (its descriptors keep their owner and the engine stalls until TX_DESC is
  // written again), or the next frame received is stored with a length of 2.
  enum class Fault { kTxHold, kRunt };
  void set_fault(Fault f) { (f == Fault::kTxHold ? hold_next_tx_ : runt_next_rx_) = true; }
  u32 length_mask() const { return length_mask_; }
  u64 frames_dropped = 0;  // refused by the MAC's enables, mode or length

 private:
  u32 reg(u32 off) const;
  void power_on();
  void soft_reset();
  void start_tx();
  void tx_step();
  bool passes(size_t len_with_fcs) const;
  void update_status();
  void update_irq();
  static bool known(u32 off);
  void mdio_start(bool read);
  u64 mdio_frame_cycles() const;
  bool in_reset() const;

  NetBoard& nb_;
  DeviceContext& ctx_;
  DmaContext dma_;
  ResetControl& reset_;
  SocFamily soc_;
  const SocClocks& clocks_;
  unsigned id_;
  CablePort& port_;
  MdioBus& mdio_;
  IrqLine* irq_;
  u32 length_mask_;
  UnmodelledLog log_;
  std::array<u32, kEthSize / 4> regs_{};
  unsigned tx_count_ = 0, rx_count_ = 0;
  u32 tx_err_ = 0, rx_err_ = 0;  // underrun/bus error, overflow/bus error bits
  bool tx_busy_ = false;
  u64 tx_event_ = 0, mdio_event_ = 0;
  bool frozen_ = false;
  bool irq_level_ = false;
  bool hold_next_tx_ = false, runt_next_rx_ = false;
  bool tx_held_ = false;
};

// The board's Ethernet side: both MACs, their MDIO buses, the PHYs and ports.
class NetBoard {
 public:
  explicit NetBoard(const NetContext& c);
  ~NetBoard();
  const NetContext& context() const { return c_; }
  DeviceContext& dev() const { return c_.dev; }
  EthMac& mac(unsigned i) { return *macs_[i]; }
  CablePort* port(const std::string& name);
  MdioBus& mdio(unsigned bus) { return buses_[bus]; }
  // Adds a PHY of `chip` at MDIO address addr of bus (0 or 1); if the bus's
  // MAC has no PHY yet, the PHY carries that MAC's cable. A PHY of the board
  // profile at that address gives way, and the new one carries its cable.
  // False with a message when the address is taken.
  bool add_phy(unsigned bus, unsigned addr, const PhyChip& chip, const PhySettings& settings = {});
  // The bit-banged bus on GPIO pins mdc and mdio, bus number kGpioBus for
  // add_phy; a PHY on it carries eth1's cable, else eth0's, while free.
  static constexpr unsigned kGpioBus = 2;
  bool add_gpio_bus(unsigned mdc, unsigned mdio);
  // A switch chip on bus (0, 1 or kGpioBus) from address 0, its CPU port on
  // MAC mac's cable, its other ports the cables "sw<mac>p<n>". A PHY of the
  // board profile at its addresses or on that cable gives way. Null with a
  // message when its addresses or the MAC's cable are taken.
  Switch* add_switch(unsigned bus, unsigned mac, const SwitchModel& model);
  // The switch whose CPU port is MAC mac's cable, or null.
  Switch* switch_of(unsigned mac) const;
  // Both MACs (returned for the machine's bus, GE0 and GE1 at kEthBase),
  // the ports, and the PHYs of the board profile.
  std::array<std::unique_ptr<EthMac>, 2> wire();
  std::string port_names() const;
  // The ports a cable can plug into (a switch's CPU port is inside the board).
  std::vector<CablePort*> cable_ports() const;

  // Board restart: the PHYs back to power-on (the MACs are bus devices).
  void reset();

  // Run-loop hooks: poll the back ends, and the latest cycle the run may reach.
  void poll();
  u64 limit_cycles() const;
  bool wait_past(u64 cycles);  // false: a wire's peer has gone
  bool wants_wall_clock() const;
  void idle_fds(std::vector<int>& fds) const;
  u64 to_ns(u64 cycles) const;
  u64 to_cycles(u64 ns) const;

 private:
  NetContext c_;
  std::array<MdioBus, 3> buses_;
  std::unique_ptr<MdioBitbang> bitbang_;
  std::vector<std::unique_ptr<Phy>> phys_;
  std::vector<std::unique_ptr<CablePort>> ports_;
  std::array<std::unique_ptr<Switch>, 2> switches_;
  std::array<EthMac*, 2> macs_{};
  // The PHYs the board profile wired, until an option puts something else there.
  struct BoardPhy {
    unsigned bus, addr;
    Phy* phy;
  };
  std::vector<BoardPhy> board_phys_;
  Phy* new_phy(unsigned bus, unsigned addr, const PhyChip& chip, const PhySettings& settings = {});
  void board_phy(unsigned port, unsigned bus, unsigned addr, const char* chip);
  CablePort* drop_board_phy(unsigned bus, unsigned addr);
};

// The MAC base address in a flash image's hard configuration block (the
// first 4 KiB block in the first MiB that starts with its magic), as the boot
// loader passes it in "ethaddr": "xx:xx:xx:xx:xx:xx", or empty without one.
std::string flash_mac_base(const std::vector<u8>& image);

}  // namespace zemu
