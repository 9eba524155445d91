// The SoC's PCI host bridges: the AR71xx host controller (a register window
// running configuration cycles, a memory window, interrupts in the reset
// block) and the AR724x-type PCI Express root complexes (the device's
// configuration space, the root complex's own header, control registers and
// a memory window), with the board's set of them and the PCI log.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "bus.h"
#include "pci/function.h"
#include "soc/regfile.h"

namespace zemu {

class ResetControl;

// --pci-log: configuration cycles and BAR writes, one line each, in virtual
// time (nanoseconds since power-on).
class PciLog {
 public:
  explicit PciLog(DeviceContext& ctx) : ctx_(ctx) {}
  ~PciLog();
  bool open(const std::string& path, std::string& err);
  bool on() const { return f_ != nullptr; }
  void cfg(const char* host, bool write, unsigned bus, unsigned slot, unsigned fn, u32 reg, unsigned lanes, u32 value,
           bool answered);
  void bar(const char* host, const PciFunction& f, unsigned bar, u64 offset, u32 value);

 private:
  u64 now_ns();
  DeviceContext& ctx_;
  FILE* f_ = nullptr;
};

// The bus number of the bus a function sits on (0 for a root bus).
unsigned pci_bus_number(const PciFunction& f);

// Where a memory window's CPU accesses go: big-endian lanes of the 32-bit
// words the functions hold, so that PCI byte A is CPU byte A ^ 3.
class PciMemWindow : public MmioDevice {
 public:
  PciMemWindow(PciBus& bus, u32 base, u64 mask) : bus_(bus), base_(base), mask_(mask) {}
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;

 private:
  PciBus& bus_;
  u32 base_;
  u64 mask_;  // address bits the functions see
};

// The PCI byte lanes (bit k: byte k of the word) of a big-endian CPU access.
inline unsigned pci_lanes(u32 offset, unsigned size) {
  unsigned lo = 4 - size - (offset & 3);
  return ((1u << size) - 1) << lo;
}

class Ar71xxPci : public MmioDevice {
 public:
  static constexpr u32 kBase = 0x17010000, kSize = 0x100;
  static constexpr u32 kMemBase = 0x10000000, kMemSize = 0x07000000;
  Ar71xxPci(DeviceContext& ctx, ResetControl& rc, PciLog& log, const std::vector<PciIntxRoute>& wiring);
  u32 mmio_read(u32 offset, unsigned size) override;
  void mmio_write(u32 offset, unsigned size, u32 value) override;
  void reset() override;
  PciBus& root() { return root_; }
  PciMemWindow& window() { return window_; }
  // Without a board wiring table, the slot whose INTA is reset-block status
  // bit n (n = slot - 17).
  static constexpr unsigned kFirstIrqSlot = 17, kIrqSlots = 3;

 private:
  bool in_reset() const;
  PciFunction* target(u32 addr, unsigned& bus, unsigned& slot, unsigned& fn);
  void cycle(u32 cmd);
  void abort();
  void update_irq();

  DeviceContext& ctx_;
  ResetControl& rc_;
  PciLog& log_;
  const std::vector<PciIntxRoute>& wiring_;
  PciBus root_;
  PciMemWindow window_;
  PciFunction own_;  // the controller's own header
  UnmodelledLog unmodelled_;
  u32 local_cmd_ = 0, addr_ = 0, cmd_ = 0, read_data_ = 0;
  u32 pci_err_ = 0, ahb_err_ = 0;
  PciFunction* pending_ = nullptr;  // a write cycle waiting for its data
  u32 pending_reg_ = 0;
  unsigned pending_lanes_ = 0, pending_bus_ = 0;
};

// Where one root complex sits and how it is wired.
struct RootComplexLayout {
  const char* name;  // "pcie0", "pcie1"
  u32 cfg_base, ctrl_base, crp_base, mem_base, mem_size;
  bool reset2;       // its reset bits are in the second reset register
  u32 pll_reg;       // PCIe PLL word in the PLL block
  bool decode_28;    // the window carries address bits 27..0 only (AR7240)
};

class Ar724xRc {
 public:
  Ar724xRc(DeviceContext& ctx, const RootComplexLayout& l, ResetControl& rc, RegisterFile& pll, IrqLine* irq,
           PciLog& log);
  ~Ar724xRc();
  const RootComplexLayout& layout() const { return l_; }
  PciBus& root() { return root_; }
  // The four windows for the physical bus: cfg, ctrl, crp, mem.
  MmioDevice& cfg() { return *cfg_; }
  MmioDevice& ctrl() { return *ctrl_; }
  MmioDevice& crp() { return *crp_; }
  MmioDevice& mem() { return window_; }
  bool link_up() const { return link_; }
  void set_link_fault(bool down) { link_fault_ = down; }
  // Power-on state: out of reset and trained (the boot loader's work), or held.
  void set_released(bool on) { released_ = on; }
  void reset();

 private:
  class Cfg;
  class Ctrl;
  class Crp;
  bool in_reset() const;
  bool pll_held() const;
  void evaluate();
  void update_irq();
  u32 ctrl_read(u32 reg);
  void ctrl_write(u32 reg, u32 v);

  DeviceContext& ctx_;
  RootComplexLayout l_;
  ResetControl& rc_;
  RegisterFile& pll_;
  IrqLine* irq_;
  PciLog& log_;
  PciBus root_;
  PciMemWindow window_;
  PciFunction own_;  // the root complex's header (crp)
  std::unique_ptr<MmioDevice> cfg_, ctrl_, crp_;
  UnmodelledLog unmodelled_;
  bool released_ = false, link_fault_ = false;
  bool link_ = false;
  u64 train_event_ = 0;
  u32 app_ctrl_ = 0, int_status_ = 0, int_mask_ = 0;
};

// One --pci entry: where (root slot or link, then slots behind bridges,
// function) and what.
struct PciAddress {
  std::vector<unsigned> slots;
  unsigned fn = 0;
  std::string text() const;
};
struct PciEntry {
  PciAddress at;
  PciFunctionSpec spec;
};
struct PciFaultEntry {
  PciAddress at;
  std::string kind;
};

struct PciSetup {
  std::vector<PciEntry> devices;
  std::vector<PciFaultEntry> faults;
  std::string log_path;
  bool released = false;  // root complexes start out of reset with the link trained
};

// Option parsing (false with a message in err).
bool parse_pci_address(const std::string& s, PciAddress& out, std::string& err);
bool parse_pci_device(const std::string& arg, PciEntry& out, std::string& err);
bool parse_pci_fault(const std::string& arg, PciFaultEntry& out, std::string& err);
// Applies one fault kind to a function's faults (or the link's).
bool apply_pci_fault(const std::string& kind, PciFaults& f, std::string& err);

// The board's PCI host bridges and the functions behind them.
class PciBoard {
 public:
  struct Wiring {
    DeviceContext& ctx;
    const BoardProfile& board;
    Bus& bus;
    ResetControl& reset;
    RegisterFile* pll;
    IrqLine* ip2;
  };
  explicit PciBoard(const Wiring& w);
  ~PciBoard();
  // Plugs the functions, applies the faults, opens the log (once, before
  // the run).
  bool configure(const PciSetup& setup, std::string& err);
  void reset();
  Ar71xxPci* ar71xx() { return ar71xx_; }
  Ar724xRc* rc(unsigned i) { return i < rcs_.size() ? rcs_[i].get() : nullptr; }
  unsigned rc_count() const { return unsigned(rcs_.size()); }
  PciFunction* function(const PciAddress& at);
  PciLog& log() { return log_; }

 private:
  PciBus* root(unsigned first, std::string& err);
  void power_on_state();
  void map_rcs();
  Wiring w_;
  bool released_ = false, strapped_ = false, mapped_ = false;
  PciLog log_;
  Ar71xxPci* ar71xx_ = nullptr;  // owned through devices_
  std::vector<std::unique_ptr<Ar724xRc>> rcs_;
  std::vector<std::unique_ptr<MmioDevice>> devices_;
  std::vector<std::unique_ptr<PciFunction>> functions_;
};

}  // namespace zemu
