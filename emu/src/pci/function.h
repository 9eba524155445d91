// PCI functions behind the emulated host bridges: the configuration space of
// an endpoint or a PCI-to-PCI bridge with its BARs, ROM and capabilities, the
// faults a function can be given, and the buses functions sit on.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device.h"

namespace zemu {

constexpr unsigned kPciSlots = 32;
constexpr unsigned kPciFunctions = 8;
constexpr u32 kPciCfgSize = 4096;

// Where the capabilities sit in configuration space.
constexpr u32 kCapPm = 0x40, kCapMsi = 0x50, kCapVpd = 0x60, kCapPcie = 0x70;
constexpr u32 kExtAcs = 0x100, kExtAri = 0x110, kExtVc = 0x120;
constexpr u32 kDoorbell = 0x0;  // BAR 0 offset of the INTx doorbell

// Faults given with --pci-fault.
struct PciFaults {
  bool never_ready = false;  // dword 0 reads vendor 0x0001 ...
  u64 ready_after_ns = 0;    // ... for this long after each reset (0: always)
  int abort_reg = -1;        // configuration dword whose accesses abort
  int unsizable_bar = -1;    // BAR that ignores writes
  bool vpd_stuck = false;    // the VPD flag never flips
  bool d3hot_refused = false;
  bool flr_dead = false;  // no answer for flr_dead_ns after a function-level reset
  u64 flr_dead_ns = 0;
  bool intx_mask_stuck = false;  // command bit 10 does not stick
  bool cap_loop = false;         // the last capability points back to the first
  bool mirror = false;           // the 256 bytes repeat across the 4096
  bool link_down = false;        // the root complex's link never trains
};

struct PciBarSpec {
  enum Kind : u8 { None, Io, Mem32, Mem64 } kind = None;
  bool prefetch = false;
  u64 size = 0;  // a power of two
};

// What one function is made of (one --pci entry).
struct PciFunctionSpec {
  bool bridge = false;
  u16 vendor = 0, device = 0;
  u32 class_code = 0x028000;  // base class, subclass, programming interface
  u8 revision = 0;
  std::array<PciBarSpec, 6> bars{};
  u32 rom_size = 0;
  u8 pin = 1;  // 1 INTA .. 4 INTD, 0 none
  bool pm = false, pm_d1 = false, pm_d2 = false, pm_pme = false, pm_nsr = false;
  u8 pm_version = 3;
  bool msi = false;
  bool pcie = false;
  u8 pcie_type = 0;  // port type: 0 endpoint, 1 legacy endpoint, 9 integrated
  u8 mpss = 1;       // 128 << mpss bytes
  bool ext_tag = false, flr = false;
  u8 link_speed = 1, link_width = 1;
  bool vpd = false;
  std::vector<u8> vpd_data;
  bool acs = false, ari = false, vc = false;
  u8 ari_next = 0;
  u8 vc_count = 0;  // VCs beyond VC0
  PciFaults faults;
};

class PciBus;

// Timings of the models, in nanoseconds.
struct PciTimings {
  static constexpr u64 kD3hot = 5'000'000;  // to or from D3hot
  static constexpr u64 kD2 = 100'000;       // to or from D2
  static constexpr u64 kVpdRead = 100'000;
  static constexpr u64 kVpdWrite = 1'000'000;
  static constexpr u64 kFlr = 20'000'000;   // no answer after a function-level reset
  static constexpr u64 kLinkTraining = 25'000'000;
  static constexpr u64 kDrain = 10'000'000;  // requests in flight after bus mastering stops
};

class PciFunction {
 public:
  PciFunction(DeviceContext& ctx, const PciFunctionSpec& spec);
  ~PciFunction();
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  const PciFunctionSpec& spec() const { return spec_; }
  bool is_bridge() const { return spec_.bridge; }
  PciBus* secondary() { return secondary_.get(); }

  // Configuration access to the dword at reg (a multiple of 4 below 4096);
  // lanes: bit k enables byte reg + k. False: the function does not answer.
  bool cfg_read(u32 reg, u32& value);
  bool cfg_write(u32 reg, u32 value, unsigned lanes);
  // Whether an access to reg would be answered now (a host that takes the
  // data after the command asks first).
  bool answers(u32 reg, bool write);
  // A memory or I/O cycle on the bus, a 32-bit word at a word address;
  // mask selects the address bits the BARs compare. False: not claimed.
  bool decode_read(bool io, u64 addr, u64 mask, u32& value);
  bool decode_write(bool io, u64 addr, u64 mask, u32 value, unsigned lanes);

  // Power-on (and bus) reset of the function and everything below it.
  void reset();
  // The INTx pins it drives (bit 0 INTA), as seen at its own slot.
  u8 intx() const;
  // Bus reset of its secondary side held (bridges).
  bool secondary_held() const;

  void set_multifunction(bool on);
  void attach(PciBus* bus, unsigned slot, unsigned fn) { bus_ = bus, slot_ = slot, fn_ = fn; }
  unsigned slot() const { return slot_; }
  unsigned fn() const { return fn_; }
  PciBus* bus() const { return bus_; }
  // A header dword as stored (no side effects, no faults).
  u32 header(u32 reg) const { return raw(reg); }
  // Tells the bus that the pins it drives may have changed.
  void notify_intx();
  // Each write into a BAR's space (for the log).
  std::function<void(const PciFunction&, unsigned bar, u64 offset, u32 value)> on_bar_write;

 private:
  u32 raw(u32 reg) const;
  void set_raw(u32 reg, u32 v);
  void set_mask(u32 reg, u32 wmask, u32 w1c = 0);
  void build();
  void link_caps();
  void after_write(u32 reg, u32 old, unsigned lanes);
  u32 dynamic(u32 reg, u32 v);
  u64 now_ns();
  bool answering();
  u16 command() const { return u16(raw(0x04)); }
  void set_doorbell(bool on);
  int bar_at(bool io, u64 addr, u64 mask, u64& offset);
  u64 bar_base(unsigned n) const;
  void pm_write();
  void vpd_update();
  void flr();

  DeviceContext& ctx_;
  PciFunctionSpec spec_;
  std::unique_ptr<PciBus> secondary_;
  PciBus* bus_ = nullptr;
  unsigned slot_ = 0, fn_ = 0;
  bool multifunction_ = false;
  std::array<u8, kPciCfgSize> cfg_{}, wmask_{}, w1c_{};
  std::array<u8, kPciCfgSize> power_on_{};
  std::vector<u8> rom_;
  std::unordered_map<u64, u32> mem_;  // BAR words written: bar << 48 | offset
  bool doorbell_ = false;
  u64 ready_at_ns_ = 0;     // never-ready until then
  u64 dead_until_ns_ = 0;   // after a function-level reset
  u64 pending_until_ns_ = 0;  // transactions pending after bus mastering stopped
  // Power state: the state field shows pm_target_ from pm_done_ns_ on.
  u8 pm_state_ = 0, pm_target_ = 0;
  u64 pm_done_ns_ = 0;
  // VPD: the operation in progress completes at vpd_done_ns_.
  std::vector<u8> vpd_;
  bool vpd_busy_ = false, vpd_writing_ = false;
  u64 vpd_done_ns_ = 0;
  u16 vpd_addr_ = 0;
};

// One PCI bus: 32 slots of 8 functions, and the bridge above it (none for a
// root bus, whose host model is told of INTx changes).
class PciBus {
 public:
  explicit PciBus(PciFunction* bridge = nullptr) : bridge_(bridge) {}
  PciFunction* at(unsigned slot, unsigned fn) const { return slots_[slot][fn]; }
  PciFunction* bridge() const { return bridge_; }
  void plug(unsigned slot, unsigned fn, PciFunction* f);
  // A type 1 cycle's target: the bus numbered `number` below this one (this
  // one when its own number), or null.
  PciBus* find(unsigned number, unsigned own_number);
  bool decode_read(bool io, u64 addr, u64 mask, u32& value);
  bool decode_write(bool io, u64 addr, u64 mask, u32 value, unsigned lanes);
  void reset();
  // The INTx pins of one slot (bit 0 INTA), and of the bus as its bridge
  // sees them (swizzled by slot).
  u8 slot_intx(unsigned slot) const;
  u8 swizzled_intx() const;
  void intx_changed();
  std::function<void()> on_intx;  // root buses: the host's interrupt logic
  const std::vector<PciFunction*>& functions() const { return present_; }

 private:
  PciFunction* bridge_;
  std::array<std::array<PciFunction*, kPciFunctions>, kPciSlots> slots_{};
  std::vector<PciFunction*> present_;
};

}  // namespace zemu
