// Ethernet PHYs on an MDIO bus: the clause-22 registers (control, status,
// identifiers, advertisement, partner ability, 1000BASE-T control and status,
// extended status), clause-45 registers reached through registers 13 and 14,
// the vendor registers of the AR803x and KSZ families, and negotiation with
// the far end of the cable.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "device.h"

namespace zemu {

// Link modes, in the bit order of the legacy link-mode masks.
namespace mode {
constexpr u32 k10Half = 1u << 0, k10Full = 1u << 1, k100Half = 1u << 2, k100Full = 1u << 3;
constexpr u32 k1000Half = 1u << 4, k1000Full = 1u << 5;
constexpr u32 kAll10_100 = 0x0f, kAll = 0x3f;
}  // namespace mode

// Parses "1000full,100half,..." (also "all"); false on an unknown word.
bool parse_link_modes(const std::string& text, u32& modes);

// A device on an MDIO bus (a PHY, a switch chip, the bit-banged slave's target).
class MdioSlave {
 public:
  virtual ~MdioSlave() = default;
  virtual u16 mdio_read(unsigned reg) = 0;
  virtual void mdio_write(unsigned reg, u16 value) = 0;
  // Clause-45 frames: register reg of MMD dev.
  virtual u16 c45_read(unsigned dev, u16 reg) { (void)dev, (void)reg; return 0xffff; }
  virtual void c45_write(unsigned dev, u16 reg, u16 value) { (void)dev, (void)reg, (void)value; }
  virtual void reset() {}
};

struct PhyChip {
  const char* name;  // --mdio BUS:ADDR=NAME
  u32 id;            // registers 2 and 3
  bool gigabit;
  bool ar803x;       // vendor register set: AR803x (else KSZ)
};
const PhyChip* find_phy_chip(const std::string& name);
std::string phy_chip_names();

// The state of the cable between the PHY and the far end.
struct LinkPeer {
  u32 modes = mode::kAll;  // what the far end advertises
  bool up = true;          // cable connected and far end powered
  bool completes = true;   // false: its link pulses show, but negotiation never completes
};

// How one PHY is strapped and wired on the board.
struct PhySettings {
  bool sgmii = false;        // AR803x strapped to SGMII (chip configuration mode 1)
  bool sgmii_link = true;    // its SGMII side toward the MAC has a link
  bool reset_stuck = false;  // the control register's reset bit never clears
  int reset_pin = -1;        // a GPIO pin on its reset input (low: held in reset), or -1
};
// Parses the ",SETTING" words after --mdio's chip name; false on an unknown one.
bool parse_phy_settings(const std::string& text, PhySettings& s);

class Phy : public MdioSlave {
 public:
  // Time negotiation takes once both ends are up (virtual nanoseconds).
  static constexpr u64 kAnegNs = 1000000;
  // Time a software reset takes before the reset bit clears.
  static constexpr u64 kResetNs = 2000000;

  Phy(DeviceContext& ctx, const PhyChip& chip, const PhySettings& settings = {});
  ~Phy() override;  // cancels its pending events: a board PHY an option replaces goes mid-run
  u16 mdio_read(unsigned reg) override;
  void mdio_write(unsigned reg, u16 value) override;
  u16 c45_read(unsigned dev, u16 reg) override;
  void c45_write(unsigned dev, u16 reg, u16 value) override { mmd_[u32(dev & 31) << 16 | reg] = value; }
  void reset() override;

  // The far end: its abilities and whether the cable carries a link.
  void set_peer(const LinkPeer& p);
  const LinkPeer& peer() const { return peer_; }

  bool link_up() const { return link_; }
  unsigned speed() const { return speed_; }  // 10, 100 or 1000 while the link is up
  bool full_duplex() const { return full_; }
  const PhyChip& chip() const { return chip_; }
  const PhySettings& settings() const { return settings_; }
  // The level of the reset input: low holds the chip in reset (it answers
  // nothing), the rising edge is a power-on.
  void set_reset_input(bool level);
  // Called after every change of link, speed or duplex.
  std::function<void()> on_link_change;

 private:
  void power_on();
  void restart();  // the link goes down and negotiation (or forced mode) begins again
  void settle();   // negotiation done: resolve the link
  void set_link(bool up, unsigned speed, bool full);
  u32 advertised() const;
  u16 mmd_access(bool write, u16 value);

  u64 ns_to_cycles(u64 ns) const { return ns * ctx_.cpu_hz() / 1000000000ull; }

  DeviceContext& ctx_;
  const PhyChip& chip_;
  PhySettings settings_;
  LinkPeer peer_;
  bool held_ = false;      // reset input low
  bool resetting_ = false;  // a software reset is under way
  u64 reset_event_ = 0;
  u16 bmcr_ = 0, adv_ = 0, ctrl1000_ = 0;
  bool aneg_done_ = false;
  bool link_ = false, latched_low_ = true;
  unsigned speed_ = 0;
  bool full_ = false;
  u32 partner_seen_ = 0;  // the far end's modes as negotiated
  u64 event_ = 0;
  u16 mmd_ctrl_ = 0;
  std::map<u32, u16> mmd_addr_;  // per device: the register address
  std::map<u32, u16> mmd_;       // (device << 16 | register) -> value
  std::map<unsigned, u16> vendor_;  // other registers, kept as written
  std::map<u16, u16> debug_;        // AR803x debug registers (29/30)
};

}  // namespace zemu
