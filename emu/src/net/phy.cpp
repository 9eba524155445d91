// The PHY model: clause-22 registers, negotiation against the far end,
// clause-45 access through registers 13/14 and the vendor registers.
#include "net/phy.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace zemu {

namespace {

// Clause-22 registers and bits.
constexpr unsigned kBmcr = 0, kBmsr = 1, kId1 = 2, kId2 = 3, kAdv = 4, kLpa = 5, kCtrl1000 = 9, kStat1000 = 10;
constexpr unsigned kMmdCtrl = 13, kMmdData = 14, kEstatus = 15;
constexpr u16 kBmcrReset = 0x8000, kBmcrSpeed100 = 0x2000, kBmcrAneg = 0x1000, kBmcrPowerDown = 0x0800;
constexpr u16 kBmcrRestart = 0x0200, kBmcrFull = 0x0100, kBmcrSpeed1000 = 0x0040;
constexpr u16 kBmsrLink = 0x0004, kBmsrAnegAble = 0x0008, kBmsrAnegDone = 0x0020, kBmsrExtStatus = 0x0100;
constexpr u16 kBmsrExtCap = 0x0001, kBmsr10_100 = 0x7800;
constexpr u16 kAdvSelector = 0x0001, kLpaAck = 0x4000;

// Vendor registers with behaviour: AR803x specific status (17), interrupt
// status (19, cleared by reading), debug address/data (29/30); KSZ
// interrupt status (27, cleared by reading).
constexpr unsigned kAtSpecStatus = 17, kAtIntStatus = 19, kAtDebugAddr = 29, kAtDebugData = 30;
constexpr unsigned kKszIntStatus = 27;
// AR803x chip configuration (31): bits 0-3 the interface mode, 1 for SGMII;
// bit 15 selects the copper registers. Specific status bit 9: SGMII link good.
constexpr unsigned kAtChipConfig = 31;
constexpr u16 kAtModeSgmii = 0x8001, kAtSgmiiLinkGood = 0x0200;

// After the name come the identifier, whether the part does gigabit, and whether it has the AR803x
// vendor registers. Registers 2 and 3 return the identifier in halves: ar8035 reads 0x004d and
// 0xd072.
const PhyChip kChips[] = {
    {"ar8035", 0x004dd072, true, true},   {"ar8030", 0x004dd076, false, true},
    {"ar8031", 0x004dd074, true, true},   {"ar8032", 0x004dd023, false, true},
    {"ks8737", 0x00221720, false, false}, {"ksz8021", 0x00221555, false, false},
    {"ksz8031", 0x00221556, false, false}, {"ksz8041", 0x00221510, false, false},
    {"ksz8041rnli", 0x00221537, false, false}, {"ksz8051", 0x00221550, false, false},
    {"ksz8001", 0x0022161a, false, false}, {"ksz8081", 0x00221560, false, false},
    {"ksz8061", 0x00221570, false, false}, {"ksz9021", 0x00221610, true, false},
    {"ksz9031", 0x00221620, true, false}, {"ksz8873mll", 0x000e7237, false, false},
    {"ksz886x", 0x00221430, false, false}, {"ksz9477", 0x00221631, true, false},
};

// Advertisement register bits <-> link modes.
u32 modes_of_adv(u16 adv) {
  // Bits 5 to 8 are 10 half, 10 full, 100 half and 100 full. The gigabit modes are not in this
  // register; advertised() adds them from register 9.
  return ((adv >> 5) & 1 ? mode::k10Half : 0) | ((adv >> 6) & 1 ? mode::k10Full : 0) |
         ((adv >> 7) & 1 ? mode::k100Half : 0) | ((adv >> 8) & 1 ? mode::k100Full : 0);
}
u16 adv_of_modes(u32 m) {
  return u16((m & mode::k10Half ? 0x20 : 0) | (m & mode::k10Full ? 0x40 : 0) | (m & mode::k100Half ? 0x80 : 0) |
             (m & mode::k100Full ? 0x100 : 0));
}

}  // namespace

bool parse_link_modes(const std::string& text, u32& modes) {
  static const std::pair<const char*, u32> words[] = {
      {"10half", mode::k10Half},     {"10full", mode::k10Full},     {"100half", mode::k100Half},
      {"100full", mode::k100Full},   {"1000half", mode::k1000Half}, {"1000full", mode::k1000Full},
      {"all", mode::kAll}};
  modes = 0;
  std::stringstream ss(text);
  std::string w;
  while (std::getline(ss, w, ',')) {
    bool found = false;
    for (const auto& [name, bit] : words)
      if (w == name) {
        modes |= bit;
        found = true;
      }
    if (!found)
      return false;
  }
  // Unlike the PHY settings below, an empty list is an error here. After a failure modes may hold
  // the words read so far.
  return modes != 0;
}

bool parse_phy_settings(const std::string& text, PhySettings& s) {
  std::stringstream ss(text);
  std::string w;
  while (std::getline(ss, w, ',')) {
    unsigned pin;
    // Set by %n to the number of characters consumed, which has to be the whole word: "reset=12x"
    // converts the pin but stops at 8 of 9 characters and is refused.
    int used = 0;
    if (w == "sgmii") {
      s.sgmii = true;
    } else if (w == "sgmii-down") {
      // Implies sgmii, so the two words need not be given together.
      s.sgmii = true;
      s.sgmii_link = false;
    } else if (w == "reset-stuck") {
      s.reset_stuck = true;
    } else if (std::sscanf(w.c_str(), "reset=%u%n", &pin, &used) == 1 && size_t(used) == w.size() && pin < 64) {
      s.reset_pin = int(pin);
    } else {
      return false;
    }
  }
  return true;
}

const PhyChip* find_phy_chip(const std::string& name) {
  for (const auto& c : kChips)
    if (name == c.name)
      return &c;
  return nullptr;
}

std::string phy_chip_names() {
  std::string s;
  for (const auto& c : kChips)
    s += std::string(s.empty() ? "" : ", ") + c.name;
  return s;
}

Phy::Phy(DeviceContext& ctx, const PhyChip& chip, const PhySettings& settings)
    : ctx_(ctx), chip_(chip), settings_(settings) {
  power_on();
}

Phy::~Phy() {
  // The scheduled callbacks hold this, so none may outlive the object. An id of 0 stands for no
  // pending event.
  ctx_.cancel(event_);
  ctx_.cancel(reset_event_);
}

// Puts the registers back to their defaults and starts the link anew; the peer and the settings
// are kept. restart() comes last because it reads bmcr_ and resetting_, and would give up at once
// if resetting_ were still set.
void Phy::power_on() {
  ctx_.cancel(event_);
  event_ = 0;
  ctx_.cancel(reset_event_);
  reset_event_ = 0;
  resetting_ = false;
  // Gives 0x1140 on gigabit parts and 0x3100 on the others: negotiation on, full duplex, highest
  // speed.
  bmcr_ = kBmcrAneg | kBmcrFull | (chip_.gigabit ? kBmcrSpeed1000 : kBmcrSpeed100);
  // All four 10/100 modes and the selector make 0x01e1.
  adv_ = adv_of_modes(mode::kAll10_100) | kAdvSelector;
  ctrl1000_ = chip_.gigabit ? 0x0300 : 0;
  mmd_ctrl_ = 0;
  mmd_addr_.clear();
  mmd_.clear();
  // The SGMII mode below lives in this map too, so it has to be set after the clearing.
  vendor_.clear();
  debug_.clear();
  if (chip_.ar803x && settings_.sgmii)
    vendor_[kAtChipConfig] = kAtModeSgmii;
  restart();
}

void Phy::reset() { power_on(); }

void Phy::set_reset_input(bool level) {
  // The input is active low: a low level holds the PHY in reset. A level that changes nothing
  // returns here, so repeating a high level doesn't restart the link.
  if (level == !held_)
    return;
  // Updated before power_on(), since restart() schedules nothing while held_ is set.
  held_ = !level;
  if (held_) {
    ctx_.cancel(reset_event_);
    reset_event_ = 0;
    ctx_.cancel(event_);
    event_ = 0;
    set_link(false, 0, false);
  } else {
    power_on();
  }
}

void Phy::set_peer(const LinkPeer& p) {
  peer_ = p;
  // Runs even if the peer is the same as before, so each call drops the link and makes it come up
  // again.
  restart();
}

u32 Phy::advertised() const {
  u32 m = modes_of_adv(adv_);
  if (chip_.gigabit)
    m |= (ctrl1000_ & 0x0100 ? mode::k1000Half : 0) | (ctrl1000_ & 0x0200 ? mode::k1000Full : 0);
  return m;
}

// Takes the link down at once and lets settle() decide about the new one after kAnegNs. A new call
// cancels the pending event, so of several quick changes only the last one settles. With the peer
// down, or this PHY powered down or in reset, nothing is scheduled and the link stays down.
void Phy::restart() {
  ctx_.cancel(event_);
  event_ = 0;
  aneg_done_ = false;
  partner_seen_ = 0;
  set_link(false, 0, false);
  if (!peer_.up || (bmcr_ & kBmcrPowerDown) || held_ || resetting_)
    return;
  u64 delay = ns_to_cycles(kAnegNs);
  event_ = ctx_.schedule(ctx_.now() + delay, [this](u64) {
    event_ = 0;
    settle();
  });
}

void Phy::settle() {
  if (bmcr_ & kBmcrAneg) {
    // The link comes up at 10 half while aneg_done_ stays false, so software sees a link in the
    // status register but never the end of negotiation.
    if (!peer_.completes) {
      // Link pulses from the far end, but its pages never finish.
      set_link(true, 10, false);
      return;
    }
    // Recorded before the modes are compared: even with none in common, negotiation counts as done
    // and the partner's abilities can be read.
    partner_seen_ = peer_.modes;
    aneg_done_ = true;
    u32 common = advertised() & peer_.modes;
    // Best mode first, as the loop takes the first match. If both ends offer 100 half and 10 full,
    // the result is 100 half, since speed goes before duplex.
    static const std::pair<u32, std::pair<unsigned, bool>> order[] = {
        {mode::k1000Full, {1000, true}}, {mode::k1000Half, {1000, false}}, {mode::k100Full, {100, true}},
        {mode::k100Half, {100, false}},  {mode::k10Full, {10, true}},      {mode::k10Half, {10, false}}};
    for (const auto& [bit, sd] : order)
      if (common & bit) {
        set_link(true, sd.first, sd.second);
        return;
      }
    return;  // nothing in common: no link
  }
  // Forced mode: the link comes up when the far end can run that speed.
  unsigned speed = (bmcr_ & kBmcrSpeed1000) && chip_.gigabit ? 1000 : (bmcr_ & kBmcrSpeed100) ? 100 : 10;
  bool full = bmcr_ & kBmcrFull;
  // The one mode that the control bits force. On a 10/100 part 0x2100 means 100 full, and a peer
  // without that mode leaves the link down.
  u32 want = speed == 1000 ? (full ? mode::k1000Full : mode::k1000Half)
             : speed == 100 ? (full ? mode::k100Full : mode::k100Half)
                            : (full ? mode::k10Full : mode::k10Half);
  if (peer_.modes & want)
    set_link(true, speed, full);
}

void Phy::set_link(bool up, unsigned speed, bool full) {
  // Compared before the fields are overwritten. A call that changes nothing sets no interrupt
  // status and doesn't notify, so restart() may call this freely on a dead link.
  bool changed = up != link_ || (up && (speed != speed_ || full != full_));
  if (link_ && !up)
    latched_low_ = true;
  link_ = up;
  speed_ = up ? speed : 0;
  full_ = up && full;
  if (changed) {
    if (chip_.ar803x)
      vendor_[kAtIntStatus] |= 0x0c00;  // link up / down
    else
      vendor_[kKszIntStatus] |= up ? 0x01 : 0x04;
    // Called last, so a listener that looks at the PHY finds the new state.
    if (on_link_change)
      on_link_change();
  }
}

// Indirect access in two steps. For device 7, register 0x3c: write 0x0007 to 13 and 0x003c to 14
// to set the address, then 0x4007 to 13; register 14 now reaches the entry with key 0x7003c. The
// address is kept per device.
u16 Phy::mmd_access(bool write, u16 value) {
  unsigned dev = mmd_ctrl_ & 0x1f;
  unsigned fn = mmd_ctrl_ >> 14;
  if (fn == 0) {  // address
    if (write)
      mmd_addr_[dev] = value;
    return mmd_addr_[dev];
  }
  // A reference, so the increment below changes the stored address; the key is formed first and
  // still names the register just accessed.
  u16& addr = mmd_addr_[dev];
  u32 key = dev << 16 | addr;
  u16 v = mmd_[key];
  if (write)
    mmd_[key] = value;
  if (fn >= 2)  // post-increment (on reads and writes, or writes only)
    if (fn == 2 || write)
      ++addr;
  return v;
}

u16 Phy::c45_read(unsigned dev, u16 reg) {
  // The same store that mmd_access() fills. A lookup with find() adds no entry for a register that
  // was never written.
  auto it = mmd_.find(u32(dev & 31) << 16 | reg);
  return it == mmd_.end() ? 0 : it->second;
}

// Reading can change state: the link latch and the interrupt status clear, and register 14 may
// advance its address. Calling this just to inspect the PHY would disturb what the guest sees
// next.
u16 Phy::mdio_read(unsigned reg) {
  if (held_)
    return 0xffff;  // in reset: nothing drives the data line
  switch (reg) {
    case kBmcr: return resetting_ ? u16(bmcr_ | kBmcrReset) : bmcr_;
    case kBmsr: {
      // The link bit is latched low: a link lost since the last read reads 0 once.
      bool link = link_ && !latched_low_;
      latched_low_ = false;
      return u16(kBmsr10_100 | kBmsrAnegAble | kBmsrExtCap | (chip_.gigabit ? kBmsrExtStatus : 0) |
                 (link ? kBmsrLink : 0) | (aneg_done_ ? kBmsrAnegDone : 0));
    }
    case kId1: return u16(chip_.id >> 16);
    case kId2: return u16(chip_.id);
    case kAdv: return adv_;
    // Zero until negotiation is done, so a forced link or a peer that never completes shows no
    // partner abilities.
    case kLpa: return aneg_done_ ? u16(adv_of_modes(partner_seen_) | kAdvSelector | kLpaAck) : 0;
    case kCtrl1000: return chip_.gigabit ? ctrl1000_ : 0;
    case kStat1000:
      if (!chip_.gigabit)
        return vendor_[reg];  // KSZ 10/100 parts: a vendor register
      return aneg_done_ ? u16((partner_seen_ & mode::k1000Full ? 0x0800 : 0) |
                              (partner_seen_ & mode::k1000Half ? 0x0400 : 0))
                        : 0;
    case kMmdCtrl: return mmd_ctrl_;
    case kMmdData: return mmd_access(false, 0);
    case kEstatus: return chip_.gigabit ? 0x3000 : 0;
  }
  if (chip_.ar803x) {
    // A link at 1000 full gives 0x8000 + 0x2000 + 0x0c00 = 0xac00. The SGMII bit follows the
    // settings alone, whether or not the copper link is up.
    if (reg == kAtSpecStatus)
      return u16((speed_ == 1000 ? 0x8000 : speed_ == 100 ? 0x4000 : 0) | (full_ ? 0x2000 : 0) |
                 (link_ ? 0x0c00 : 0) | (settings_.sgmii_link ? kAtSgmiiLinkGood : 0));  // resolved, link
    if (reg == kAtDebugData)
      return debug_[vendor_[kAtDebugAddr]];
    if (reg == kAtIntStatus) {
      u16 v = vendor_[reg];
      vendor_[reg] = 0;
      return v;
    }
  } else if (reg == kKszIntStatus) {
    u16 v = vendor_[reg];
    // A value of 0x0501 is returned whole and leaves 0x0500 behind.
    vendor_[reg] &= 0xff00;  // the status byte clears on read, the enables stay
    return v;
  }
  return reg < 32 ? vendor_[reg] : 0xffff;
}

void Phy::mdio_write(unsigned reg, u16 v) {
  if (held_ || resetting_)
    return;  // in reset: writes are lost
  switch (reg) {
    case kBmcr:
      if (v & kBmcrReset) {
        // The link drops at once; the registers return to power-on and the
        // bit clears once the reset is over (never, with reset-stuck).
        resetting_ = true;
        ctx_.cancel(event_);
        event_ = 0;
        set_link(false, 0, false);
        // When stuck, no event ends the reset: resetting_ stays set, the reset bit keeps reading 1
        // and writes are ignored until power_on() runs by another way, such as the reset input.
        if (!settings_.reset_stuck)
          reset_event_ = ctx_.schedule(ctx_.now() + ns_to_cycles(kResetNs), [this](u64) {
            reset_event_ = 0;
            power_on();
          });
        // The other bits written along with the reset bit are dropped, because power_on() loads
        // the default control value.
        return;
      }
      {
        u16 old = bmcr_;
        bmcr_ = v & ~kBmcrRestart;  // restart clears itself
        // Rewriting the current value leaves a working link alone. Writing 0x3300 over 0x3100
        // changes no mode either, but its restart bit still forces a new negotiation.
        bool mode_changed = (old ^ bmcr_) & (kBmcrAneg | kBmcrPowerDown | kBmcrSpeed100 | kBmcrSpeed1000 | kBmcrFull);
        if ((v & kBmcrRestart) || mode_changed)
          restart();
      }
      return;
    case kBmsr: case kId1: case kId2: case kLpa: case kEstatus: return;  // read-only
    // Doesn't touch the link: the new advertisement counts when settle() next runs, so software
    // has to restart negotiation to apply it. The same holds for register 9 below.
    case kAdv: adv_ = v; return;
    case kCtrl1000:
      if (chip_.gigabit)
        ctrl1000_ = v;
      else
        vendor_[reg] = v;
      return;
    case kStat1000:
      if (!chip_.gigabit)
        vendor_[reg] = v;
      return;
    case kMmdCtrl: mmd_ctrl_ = v; return;
    case kMmdData: mmd_access(true, v); return;
  }
  if (chip_.ar803x && reg == kAtDebugData) {
    debug_[vendor_[kAtDebugAddr]] = v;
    return;
  }
  if (reg < 32)
    vendor_[reg] = v;
}

}  // namespace zemu
