// Ethernet switch chips on an MDIO bus: a forwarding engine shared by every
// model (port state and destination masks, a VLAN table with tagging on
// egress and classification on ingress, learned addresses, flooding,
// mirroring, MIB counters, the CPU port's 2-byte header), and the register
// views of the models in front of it (switch_ar8xxx.cpp, switch_ip17xx.cpp).
#pragma once
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/phy.h"
#include "net/port.h"

namespace zemu {

class CablePort;
struct MdioBus;

// MIB counters, in the order of the chips' 39-counter block.
namespace mib {
enum : unsigned {
  RxBroad, RxPause, RxMulti, RxFcsErr, RxAlignErr, RxRunt, RxFragment, Rx64, Rx128, Rx256, Rx512, Rx1024, Rx1518,
  RxMax, RxTooLong, RxGoodByte, RxBadByte, RxOverFlow, Filtered, TxBroad, TxPause, TxMulti, TxUnderRun, Tx64,
  Tx128, Tx256, Tx512, Tx1024, Tx1518, TxMax, TxOverSize, TxByte, TxCollision, TxAbortCol, TxMultiCol, TxSingleCol,
  TxExcDefer, TxDefer, TxLateCol, kCount
};
}  // namespace mib

// Faults a test can ask of a chip: command busy bits that stay set, MDIO
// reads that fail (all ones), a reset (of the chip or its PHYs) that never ends.
enum class SwitchFault { kNone, kBusyStuck, kReadFails, kResetStuck };

struct SwitchModel;

class Switch {
 public:
  // How a frame leaves a port.
  enum Egress : u8 { kKeep, kUntag, kTag, kPortMode, kNotMember };
  static constexpr int kNoMonitor = -1;

  struct PortCfg {
    bool forward = true;   // state forwarding: frames in and out
    bool learn = true;
    u32 dest = ~0u;        // ports this port may send to
    u16 pvid = 0;          // VLAN id of untagged frames
    bool vlan_secure = false;  // the VLAN table decides (a non-member's frames are dropped)
    Egress egress = kKeep;     // when the VLAN's entry says kPortMode
    bool mirror_rx = false, mirror_tx = false;
    bool header = false;   // frames carry the 2-byte header on this port
    bool closed = false;   // forced status without the MAC enables
  };
  struct VlanEntry {
    u32 members = 0;
    std::array<u8, 16> egress{};  // Egress per port; kPortMode: the port's own
  };
  struct ArlEntry {
    u32 ports = 0;
    u64 seen_ns = 0;
    bool is_static = false;
  };

  virtual ~Switch();
  const SwitchModel& model() const { return model_; }
  unsigned ports() const { return unsigned(ports_.size()); }
  unsigned cpu_port() const { return cpu_; }

  // Wiring: the CPU port's cable is the MAC's; the others' cables lead out
  // of the board through the port's PHY (or a fixed link).
  void wire_port(unsigned p, CablePort* cable);
  CablePort* cable(unsigned p) const { return ports_[p].cable; }
  Phy* phy(unsigned n) const { return n < phys_.size() ? phys_[n].get() : nullptr; }
  // The PHY of port p, or null (the CPU port, a port on a MAC interface).
  Phy* port_phy(unsigned p) const;
  unsigned phy_count() const { return unsigned(phys_.size()); }

  // A frame arriving on port p (from its cable or from the MAC).
  void ingress(unsigned p, Frame f);

  // The MDIO addresses the chip answers, and back to power-on.
  virtual void attach(MdioBus& bus) = 0;
  virtual void reset() = 0;
  void set_fault(SwitchFault f) { fault_ = f; }

  // Counters since the last capture (what a chip's MIB block shows next).
  const std::array<u64, mib::kCount>& counters(unsigned p) const { return ports_[p].mib; }
  // The learned addresses (MAC as a 48-bit number, first byte highest).
  const std::map<u64, ArlEntry>& arl() const { return arl_; }
  u64 frames_forwarded = 0;

 protected:
  Switch(DeviceContext& ctx, const SwitchModel& model);
  // Recompute the port configuration and VLAN table from the registers.
  virtual void sync() = 0;
  void changed() { dirty_ = true; }
  u64 now_ns() const;
  bool arl_live(const ArlEntry& e) const;
  void flush_arl(int port);  // -1: all
  // The next live entry after address `after`, or false.
  bool arl_next(u64 after, u64& mac, ArlEntry& e) const;
  void capture_mib(unsigned p, std::array<u64, mib::kCount>& out);  // takes and clears
  void flush_mib();

  DeviceContext& ctx_;
  const SwitchModel& model_;
  unsigned cpu_;
  std::vector<PortCfg> cfg_;
  std::map<u16, VlanEntry> vtu_;  // VLAN id -> entry
  u32 flood_uc_ = ~0u, flood_mc_ = ~0u, flood_bc_ = ~0u;
  int monitor_ = kNoMonitor;
  u32 max_len_ = 0;  // longest frame with its FCS (0: no limit)
  u64 age_ns_ = 300000000000ull;  // 0: entries never age
  bool count_mib_ = true;
  SwitchFault fault_ = SwitchFault::kNone;
  std::vector<std::unique_ptr<Phy>> phys_;
  std::vector<std::unique_ptr<MdioSlave>> slaves_;  // the chip's MDIO addresses

 private:
  struct Port {
    CablePort* cable = nullptr;
    std::array<u64, mib::kCount> mib{};
  };
  bool link(unsigned p) const;
  void egress(unsigned q, unsigned from, const Frame& f, bool tagged, u16 vid, Egress mode);
  void count_rx(unsigned p, const Frame& f);
  void count_tx(unsigned p, const u8* f, size_t len);
  std::vector<Port> ports_;
  std::map<u64, ArlEntry> arl_;
  bool dirty_ = true;
};

// One chip model, as --mdio names it.
struct SwitchModel {
  const char* name;
  enum Family { kBuiltin, kAr8216, kAr8327, kIp17xx } family;
  unsigned version;    // AR8xxx: control register bits 8-15; IP17xx: the model number
  unsigned revision;
  unsigned ports;      // with the CPU port
  unsigned cpu_port;
  unsigned phys;       // port PHYs (PHY n on port n + 1, or port n on the IP17xx)
  u32 phy_id;
  bool gigabit;
};
const SwitchModel* find_switch_model(const std::string& name);
std::string switch_model_names();
// The SoC's own switch: version 1 on AR7240/AR7241/AR933x, 2 on AR934x.
const SwitchModel& builtin_switch_model(unsigned version);

std::unique_ptr<Switch> make_switch(DeviceContext& ctx, const SwitchModel& model);
std::unique_ptr<Switch> make_ar8xxx_switch(DeviceContext& ctx, const SwitchModel& model);
std::unique_ptr<Switch> make_ip17xx_switch(DeviceContext& ctx, const SwitchModel& model);

}  // namespace zemu
