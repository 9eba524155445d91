// Registration of the SoC's two Ethernet MACs and their MDIO controllers:
// per-SoC interface modes, reset bits, PLL values and the speed-change hooks
// the Ethernet driver calls on a link change.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-eth.h>
#include <zavik/bug.h>
#include <zavik/clk.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/string.h>

namespace zavik {

// Fills the platform data for the Ethernet MACs and MDIO controllers and registers them as
// platform devices. Callers put their choices, such as interface mode and PLL values, into these
// globals first; registration then adds defaults and SoC-specific settings. ath79_register_mdio
// should run before ath79_register_eth, which looks in ath79_mdio_device for the bus to attach.
// The speed hooks stored in the platform data fetch the PLL values through ath79_get_eth_pll and
// program the PLL block, on the oldest families together with the MII control registers.
ag71xx_platform_data ath79_eth0_data, ath79_eth1_data;
ag71xx_mdio_platform_data ath79_mdio0_data, ath79_mdio1_data;
ag71xx_switch_platform_data ath79_switch_data;
ath79_eth_pll_data ath79_eth0_pll_data, ath79_eth1_pll_data;
platform_device *ath79_eth_device[2];
platform_device *ath79_mdio_device[2];
// Counts the registration attempts that got as far as creating a device; it goes up even when that
// last call fails.
unsigned ath79_eth_instance;

namespace {

constexpr u32 MII_BASE = 0x18070000;
constexpr u32 MII_REG_MII0_CTRL = 0x0;
constexpr u32 MII_REG_MII1_CTRL = 0x4;
// Shares offset 0 with the MII0 control register: the same word is interface control on
// AR71xx/AR913x and a configuration word on the families with an eth_cfg setup function.
constexpr u32 ETH_CFG = 0x0;

// Goes through the uncached KSEG1 window: offset 4 becomes 0xa0000000 | 0x18070004 = 0xb8070004. A
// cached mapping could hold back or merge the register accesses.
volatile u32 *mii_reg(u32 off) {
  return reinterpret_cast<volatile u32 *>(static_cast<uintptr_t>(0xa0000000u | (MII_BASE + off)));
}
u32 mii_rr(u32 off) { return *mii_reg(off); }
// The read after the write pushes the store out to the device before the caller continues.
void mii_wr(u32 off, u32 v) {
  *mii_reg(off) = v;
  (void)*mii_reg(off);
}

// Replaces the interface selection in bits 0-1 and keeps the rest, including the speed field in
// bits 4-5. The same code means different modes on the two MACs, so setup_phy_if_mode does the
// mapping.
void mii_ctrl_set_if(u32 reg, unsigned mii_if) {
  u32 t = mii_rr(reg);
  t = (t & ~0x3u) | (mii_if & 0x3);
  mii_wr(reg, t);
}

// Writes the speed code to bits 4-5. Another speed value is a caller error and hits BUG before the
// register is touched.
void mii_ctrl_set_speed(u32 reg, int speed) {
  u32 mii_speed;
  switch (speed) {
    case SPEED_10:
      mii_speed = 0;
      break;
    case SPEED_100:
      mii_speed = 1;
      break;
    case SPEED_1000:
      mii_speed = 2;
      break;
    default:
      BUG();
  }
  // The speed is changed on link events, so the read and the write are kept together with
  // interrupts off.
  irq_save_guard guard;
  u32 t = mii_rr(reg);
  t = (t & ~(3u << 4)) | (mii_speed << 4);
  mii_wr(reg, t);
}

// Clears first and sets afterwards, so a bit present in both masks ends up set.
void eth_cfg_rmw(u32 clear, u32 set) {
  irq_save_guard guard;
  mii_wr(ETH_CFG, (mii_rr(ETH_CFG) & ~clear) | set);
}

// The AR71xx/AR913x sequence: field to 2, value, field to 3, field cleared.
void pll_sequence(u32 cfg_reg, u32 pll_reg, u32 pll_val, u32 shift) {
  // Interrupts stay off for the whole sequence, a little over 300 microseconds, so that nothing on
  // this CPU sees or changes the configuration word half way.
  irq_save_guard guard;
  u32 t = ath79_pll_rr(cfg_reg);
  // t carries the word through the three steps; the configuration register is not read again. With
  // shift 17 the field is bits 17-18, which go 2, 3, 0 while the other bits keep their first-read
  // value.
  t = (t & ~(3u << shift)) | (2u << shift);
  ath79_pll_wr(cfg_reg, t);
  udelay(100);
  // The new value is written while the field stands at 2, after the first delay. Moving this write
  // outside the sequence would change the PLL without the steps around it.
  ath79_pll_wr(pll_reg, pll_val);
  t |= 3u << shift;
  ath79_pll_wr(cfg_reg, t);
  udelay(100);
  t &= ~(3u << shift);
  ath79_pll_wr(cfg_reg, t);
  udelay(100);
  pr_debug("ar71xx: pll_reg %#x: %#x\n", AR71XX_PLL_BASE + pll_reg, ath79_pll_rr(pll_reg));
}

constexpr u32 PLL_CFG = 0x4;

// The MAC's PLL is switched before the MII speed field. The two MACs use different fields of the
// same configuration register, bits 17-18 here and 19-20 for the other.
void ath79_set_speed_ge0(int speed) {
  pll_sequence(PLL_CFG, 0x10, ath79_get_eth_pll(0, speed), 17);
  mii_ctrl_set_speed(MII_REG_MII0_CTRL, speed);
}
void ath79_set_speed_ge1(int speed) {
  pll_sequence(PLL_CFG, 0x14, ath79_get_eth_pll(1, speed), 19);
  mii_ctrl_set_speed(MII_REG_MII1_CTRL, speed);
}
// AR913x places the PLL registers and fields differently: 0x14 is this family's first MAC but the
// second MAC on AR71xx, so the hooks are not interchangeable.
void ar91xx_set_speed_ge0(int speed) {
  pll_sequence(PLL_CFG, 0x14, ath79_get_eth_pll(0, speed), 20);
  mii_ctrl_set_speed(MII_REG_MII0_CTRL, speed);
}
void ar91xx_set_speed_ge1(int speed) {
  pll_sequence(PLL_CFG, 0x18, ath79_get_eth_pll(1, speed), 22);
  mii_ctrl_set_speed(MII_REG_MII1_CTRL, speed);
}
// The later families take a new PLL value with a single write, with no stepping sequence and no
// MII control register.
void ar7242_set_speed_ge0(int speed) { ath79_pll_wr(0x2c, ath79_get_eth_pll(0, speed)); }
void ar934x_set_speed_ge0(int speed) { ath79_pll_wr(0x2c, ath79_get_eth_pll(0, speed)); }
void qca955x_set_speed_xmii(int speed) { ath79_pll_wr(0x28, ath79_get_eth_pll(0, speed)); }
void qca9556_set_speed_sgmii(int speed) { ath79_pll_wr(0x48, ath79_get_eth_pll(0, speed)); }
// Uses the second MAC's PLL values, while the QCA9556 variant writes the same register with the
// first MAC's.
void qca9558_set_speed_sgmii(int speed) { ath79_pll_wr(0x48, ath79_get_eth_pll(1, speed)); }
void qca956x_set_speed_sgmii(int speed) { ath79_pll_wr(0x48, ath79_get_eth_pll(0, speed)); }
// For MACs with no clock to change at a link event; it gives the driver a hook it can call without
// a null test.
void ath79_set_speed_dummy(int) {}

// Supplies the SoC's PLL values for those speeds the board left at 0. A board can thus override
// one speed and keep the defaults for the rest, but it cannot ask for the value 0 itself.
void init_eth_pll_data(unsigned id) {
  ath79_eth_pll_data &p = id == 0 ? ath79_eth0_pll_data : ath79_eth1_pll_data;
  u32 p10, p100, p1000;
  switch (ath79_soc) {
    case ATH79_SOC_AR7130:
    case ATH79_SOC_AR7141:
    case ATH79_SOC_AR7161:
    case ATH79_SOC_AR7240:
    case ATH79_SOC_AR7241:
    case ATH79_SOC_AR9330:
    case ATH79_SOC_AR9331:
      p10 = 0x00991099, p100 = 0x00001099, p1000 = 0x00110000;
      break;
    case ATH79_SOC_AR7242:
    case ATH79_SOC_AR9341:
    case ATH79_SOC_AR9342:
    case ATH79_SOC_AR9344:
    case ATH79_SOC_QCA9533:
    case ATH79_SOC_QCA9556:
    case ATH79_SOC_QCA9558:
    case ATH79_SOC_TP9343:
      p10 = 0x00001616, p100 = 0x00000101, p1000 = 0x16000000;
      break;
    case ATH79_SOC_AR9130:
    case ATH79_SOC_AR9132:
      p10 = 0x00441099, p100 = 0x13000a44, p1000 = 0x1a000000;
      break;
    case ATH79_SOC_QCA956X:
      p10 = 0x00001919, p100 = 0x00000101, p1000 = 0x03000000;
      break;
    default:
      BUG();
  }
  if (!p.pll_10)
    p.pll_10 = p10;
  if (!p.pll_100)
    p.pll_100 = p100;
  if (!p.pll_1000)
    p.pll_1000 = p1000;
}

bool is_gbit_mode(phy_interface_t m) {
  return m == PHY_INTERFACE_MODE_GMII || m == PHY_INTERFACE_MODE_SGMII || m == PHY_INTERFACE_MODE_RGMII;
}

// Sets the interface of a MAC from the board's choice; false: not allowed.
bool setup_phy_if_mode(unsigned id, ag71xx_platform_data *pd) {
  const int t = ath79_soc;
  const bool ar71xx_913x = t <= ATH79_SOC_AR7161 || t == ATH79_SOC_AR9130 || t == ATH79_SOC_AR9132;
  phy_interface_t m = pd->phy_if_mode;
  if (id == 0) {
    if (ar71xx_913x) {
      unsigned mii_if;
      switch (m) {
        case PHY_INTERFACE_MODE_GMII: mii_if = 0; break;
        case PHY_INTERFACE_MODE_MII: mii_if = 1; break;
        case PHY_INTERFACE_MODE_RGMII: mii_if = 2; break;
        case PHY_INTERFACE_MODE_RMII: mii_if = 3; break;
        default: return false;
      }
      mii_ctrl_set_if(MII_REG_MII0_CTRL, mii_if);
      return true;
    }
    if (t == ATH79_SOC_AR7240 || t == ATH79_SOC_AR7241 || t == ATH79_SOC_AR9330 || t == ATH79_SOC_AR9331 ||
        t == ATH79_SOC_QCA9533 || t == ATH79_SOC_TP9343) {
      // The board's choice is overwritten, not checked. Later code in ath79_register_eth tests
      // phy_if_mode and must see this value.
      pd->phy_if_mode = PHY_INTERFACE_MODE_MII;
      return true;
    }
    if (t == ATH79_SOC_AR7242 || (t >= ATH79_SOC_AR9341 && t <= ATH79_SOC_AR9344))
      return m == PHY_INTERFACE_MODE_MII || m == PHY_INTERFACE_MODE_GMII || m == PHY_INTERFACE_MODE_RMII ||
             m == PHY_INTERFACE_MODE_RGMII;
    if (t == ATH79_SOC_QCA9556 || t == ATH79_SOC_QCA9558 || t == ATH79_SOC_QCA956X)
      return m == PHY_INTERFACE_MODE_MII || m == PHY_INTERFACE_MODE_SGMII || m == PHY_INTERFACE_MODE_RGMII;
    return false;
  }
  // The second MAC offers just RMII and RGMII here, and its codes differ from the first MAC's:
  // RGMII is 0 instead of 2 and RMII is 1 instead of 3.
  if (ar71xx_913x) {
    unsigned mii_if;
    switch (m) {
      case PHY_INTERFACE_MODE_RMII: mii_if = 1; break;
      case PHY_INTERFACE_MODE_RGMII: mii_if = 0; break;
      default: return false;
    }
    mii_ctrl_set_if(MII_REG_MII1_CTRL, mii_if);
    return true;
  }
  if (t == ATH79_SOC_AR7240 || t == ATH79_SOC_AR7241 || t == ATH79_SOC_AR9330 || t == ATH79_SOC_AR9331 ||
      t == ATH79_SOC_TP9343) {
    pd->phy_if_mode = PHY_INTERFACE_MODE_GMII;
    return true;
  }
  if (t == ATH79_SOC_AR7242 || (t >= ATH79_SOC_AR9341 && t <= ATH79_SOC_QCA9533) || t == ATH79_SOC_QCA956X)
    return m == PHY_INTERFACE_MODE_MII || m == PHY_INTERFACE_MODE_GMII;
  if (t == ATH79_SOC_QCA9556 || t == ATH79_SOC_QCA9558)
    return m == PHY_INTERFACE_MODE_MII || m == PHY_INTERFACE_MODE_SGMII || m == PHY_INTERFACE_MODE_RGMII;
  return false;
}

// Creates the device with a 32-bit DMA mask and turns an error pointer into null, so the device
// tables can be checked with a plain null test.
platform_device *register_with_data(const char *name, int id, const resource *res, unsigned nres,
                                    const void *data, size_t size) {
  platform_device_info info = {nullptr, nullptr, name, id, res, nres, data, size, 0xffffffffull, nullptr};
  platform_device *pdev = platform_device_register_full(&info);
  return IS_ERR(pdev) ? nullptr : pdev;
}

// The end address is inclusive, hence the minus one at the callers: a 0x200-byte block at
// 0x19000000 ends at 0x190001ff.
resource mem(unsigned long start, unsigned long end) {
  return {start, end, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
}

resource irq_res(unsigned long irq) { return {irq, irq, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr}; }

}  // namespace

// The values are complete once init_eth_pll_data has run for this MAC, which ath79_register_eth
// does before the driver gets the hooks. A speed other than 10, 100 or 1000 is a BUG.
u32 ath79_get_eth_pll(unsigned mac, int speed) {
  const ath79_eth_pll_data &p = mac == 1 ? ath79_eth1_pll_data : ath79_eth0_pll_data;
  switch (speed) {
    case SPEED_10:
      return p.pll_10;
    case SPEED_100:
      return p.pll_100;
    case SPEED_1000:
      return p.pll_1000;
    default:
      BUG();
  }
}

// These three clear a family's own group of bits and then set the given mask. The mask is not
// limited to that group: a bit outside it is set and stays set on later calls.
void ath79_setup_ar934x_eth_cfg(u32 mask) { eth_cfg_rmw(0xc7, mask); }
void ath79_setup_qca955x_eth_cfg(u32 mask) { eth_cfg_rmw(0x41, mask); }
void ath79_setup_qca956x_eth_cfg(u32 mask) { eth_cfg_rmw(0x180, mask); }

// Both fields are replaced together. With rxd = 3 and rxdv = 2 the bits set are 0xc000 | 0x20000 =
// 0x2c000. Arguments are cut to two bits, so 4 acts as 0.
void ath79_setup_ar934x_eth_rx_delay(unsigned rxd, unsigned rxdv) {
  eth_cfg_rmw((3u << 14) | (3u << 16), ((rxd & 3) << 14) | ((rxdv & 3) << 16));
}

// Passing false clears the corresponding bit, so a call defines both settings and does not add to
// earlier ones.
void ath79_setup_ar933x_phy4_switch(bool mac, bool mdio) {
  eth_cfg_rmw(0x180, (mac ? 0x80u : 0) | (mdio ? 0x100u : 0));
}

// The id is the board's bus number, which is not necessarily the hardware controller. On SoCs with
// a single usable bus id must be 0, yet that bus may sit on controller 1; on AR9331, for example,
// id 0 fills ath79_mdio1_data and registers the block at 0x1a000000.
__init void ath79_register_mdio(unsigned id, u32 phy_mask) {
  const int t = ath79_soc;
  const bool two = (t >= ATH79_SOC_AR9341 && t <= ATH79_SOC_AR9344) || t == ATH79_SOC_QCA9556 ||
                   t == ATH79_SOC_QCA9558 || t == ATH79_SOC_QCA956X;
  if (id > (two ? 1u : 0u)) {
    pr_err("ar71xx: invalid MDIO id %u\n", id);
    return;
  }

  unsigned ctl;
  if (t == ATH79_SOC_AR7241 || t == ATH79_SOC_AR9330 || t == ATH79_SOC_AR9331 || t == ATH79_SOC_QCA9533 ||
      t == ATH79_SOC_TP9343)
    ctl = 1;
  else if (two)
    ctl = id;
  else
    ctl = 0;
  // AR7242 needs this PLL value in place before its MDIO controller is registered. It goes to
  // register 0x2c, the one ar7242_set_speed_ge0 rewrites on a speed change.
  if (t == ATH79_SOC_AR7242)
    pll_sequence(PLL_CFG, 0x2c, 0x62000000, 17);

  ag71xx_mdio_platform_data *md = ctl == 0 ? &ath79_mdio0_data : &ath79_mdio1_data;
  md->phy_mask = phy_mask;
  switch (t) {
    case ATH79_SOC_AR7240:
      md->flags |= AG71XX_MDIO_AR7240 | AG71XX_MDIO_BUILTIN_SWITCH;
      break;
    case ATH79_SOC_AR9330:
      md->flags |= AG71XX_MDIO_AR9330 | AG71XX_MDIO_BUILTIN_SWITCH;
      break;
    case ATH79_SOC_AR7241:
    case ATH79_SOC_AR9331:
    case ATH79_SOC_QCA9533:
    case ATH79_SOC_TP9343:
      md->flags |= AG71XX_MDIO_BUILTIN_SWITCH;
      break;
    case ATH79_SOC_AR9341:
    case ATH79_SOC_AR9342:
    case ATH79_SOC_AR9344:
      if (id == 1) {
        md->flags |= AG71XX_MDIO_BUILTIN_SWITCH;
        md->mdio_clock = 6250000;
        // The reference for the second bus is a fixed 100 MHz when this bit is set, else the SoC's
        // "ref" clock, so the clock tree must be registered by then. A failed lookup leaves
        // ref_clock at 0.
        if (ath79_pll_rr(0x24) & 0x40) {
          md->ref_clock = 100000000;
        } else {
          clk *c = clk_get(nullptr, "ref");
          md->ref_clock = IS_ERR(c) ? 0 : clk_get_rate(c);
          if (!IS_ERR(c))
            clk_put(c);
        }
      }
      break;
    case ATH79_SOC_QCA956X:
      if (id == 1)
        md->flags |= AG71XX_MDIO_BUILTIN_SWITCH;
      break;
    default:
      break;
  }
  if (two)
    md->flags |= AG71XX_MDIO_AR934X;

  resource res[] = {mem(ctl == 0 ? 0x19000000 : 0x1a000000, (ctl == 0 ? 0x19000000 : 0x1a000000) + 0x200 - 1)};
  // Stored under the controller number, not the id, because ath79_register_eth looks the bus up by
  // controller. A failed registration leaves null there.
  ath79_mdio_device[ctl] = register_with_data("ag71xx-mdio", static_cast<int>(ctl), res, 1, md, sizeof(*md));
}

// The steps depend on each other: PLL defaults, interface mode, per-SoC settings, the gigabit
// check on their result, then MAC address, bus, hardware reset and device. An early return leaves
// ath79_eth_device[id] untouched.
__init void ath79_register_eth(unsigned id) {
  if (id > 1) {
    pr_err("ar71xx: invalid ethernet id %d\n", id);
    return;
  }
  const int t = ath79_soc;
  ag71xx_platform_data *pd = id == 0 ? &ath79_eth0_data : &ath79_eth1_data;

  init_eth_pll_data(id);
  // Defaults of 1540 bytes and a 12-bit length mask; SoCs that handle longer frames replace both
  // in the switch below.
  pd->max_frame_len = 0x604;
  pd->desc_pktlen_mask = 0xfff;

  // Must precede the switch, which for QCA956x picks the speed hook by the interface mode, and the
  // gigabit check, which tests the mode as possibly forced here.
  if (!setup_phy_if_mode(id, pd)) {
    pr_err("ar71xx: invalid PHY interface mode for GE%u\n", id);
    return;
  }
  pd->ddr_flush = id == 0 ? ath79_ddr_flush_ge0 : ath79_ddr_flush_ge1;

  // Reset bits, speed hook and flags per SoC.
  const u8 GBIT = AG71XX_FLAG_HAS_GBIT, A724 = AG71XX_FLAG_AR724X;
  // For a second MAC wired to the built-in switch: the link has no PHY to negotiate with, so speed
  // and duplex are fixed at 1000 full. The reset argument replaces reset_bit instead of adding to
  // it.
  auto builtin_switch_ge1 = [pd](u32 reset) {
    pd->reset_bit = reset;
    pd->set_speed = ath79_set_speed_dummy;
    pd->speed = SPEED_1000;
    pd->duplex = DUPLEX_FULL;
    pd->switch_data = &ath79_switch_data;
    pd->board_flags |= 0x04;
    // The switch data is shared by both MACs, hence the OR. Bit 4 is the same bit as the phy_mask
    // 0x10 given to the first MAC.
    ath79_switch_data.phy_poll_mask |= 1u << 4;
  };
  switch (t) {
    case ATH79_SOC_AR7130:
      pd->set_speed = id == 0 ? ath79_set_speed_ge0 : ath79_set_speed_ge1;
      break;
    case ATH79_SOC_AR7141:
    case ATH79_SOC_AR7161:
      pd->set_speed = id == 0 ? ath79_set_speed_ge0 : ath79_set_speed_ge1;
      pd->flags |= GBIT;
      break;
    case ATH79_SOC_AR7240:
    case ATH79_SOC_AR7241:
      if (id == 0) {
        pd->reset_bit |= t == ATH79_SOC_AR7240 ? 0x100 : 0x400100;
        pd->set_speed = ath79_set_speed_dummy;
        pd->phy_mask = 0x10;
      } else {
        // Merges the bits already in reset_bit, because the helper assigns its argument and would
        // otherwise drop them.
        u32 r = pd->reset_bit | (t == ATH79_SOC_AR7240 ? 0x1000 : 0x801000);
        builtin_switch_ge1(r);
      }
      pd->flags |= A724 | GBIT | (t == ATH79_SOC_AR7240 ? AG71XX_FLAG_AR7240 : 0);
      break;
    case ATH79_SOC_AR7242:
      pd->reset_bit |= id == 0 ? 0x400100 : 0x801000;
      pd->set_speed = id == 0 ? ar7242_set_speed_ge0 : ath79_set_speed_dummy;
      pd->flags |= A724 | GBIT;
      break;
    case ATH79_SOC_AR9130:
    case ATH79_SOC_AR9132:
      pd->set_speed = id == 0 ? ar91xx_set_speed_ge0 : ar91xx_set_speed_ge1;
      pd->flags |= AG71XX_FLAG_AR91XX | (t == ATH79_SOC_AR9132 ? GBIT : 0);
      break;
    case ATH79_SOC_AR9330:
    case ATH79_SOC_AR9331:
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = ath79_set_speed_dummy;
        pd->phy_mask = 0x10;
        pd->flags |= A724;
      } else {
        builtin_switch_ge1(0x802000);
        pd->flags |= A724 | GBIT;
      }
      break;
    case ATH79_SOC_AR9341:
    case ATH79_SOC_AR9342:
    case ATH79_SOC_AR9344:
    case ATH79_SOC_QCA9533:
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = ar934x_set_speed_ge0;
        if (t == ATH79_SOC_QCA9533)
          pd->board_flags |= 0x01;
      } else {
        pd->reset_bit = 0x802000;
        pd->set_speed = ath79_set_speed_dummy;
        pd->switch_data = &ath79_switch_data;
        // Pulses the reset bit 0x100 once while the second MAC is registered. The bit is not in
        // reset_bit, so the MAC reset further down does not repeat it.
        ath79_device_reset_set(0x100);
        ath79_device_reset_clear(0x100);
      }
      pd->flags |= A724 | GBIT;
      pd->max_frame_len = 0x3fff;
      pd->desc_pktlen_mask = 0x3fff;
      break;
    case ATH79_SOC_QCA9556:
    case ATH79_SOC_QCA9558:
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = t == ATH79_SOC_QCA9556 ? qca9556_set_speed_sgmii : qca955x_set_speed_xmii;
      } else {
        pd->reset_bit = 0x802000;
        pd->set_speed = qca9558_set_speed_sgmii;
      }
      pd->flags |= A724 | GBIT;
      // Frame limit and descriptor mask differ here: frames go up to 4095 bytes while the length
      // field is read with 14 bits.
      pd->max_frame_len = 0xfff;
      pd->desc_pktlen_mask = 0x3fff;
      break;
    case ATH79_SOC_TP9343:
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = ath79_set_speed_dummy;
        // A PHY mask supplied by the board is kept, unlike on AR933x, where the first MAC's mask
        // is overwritten.
        if (!pd->phy_mask)
          pd->phy_mask = 0x10;
      } else {
        builtin_switch_ge1(0x802000);
      }
      pd->flags |= A724 | GBIT;
      break;
    case ATH79_SOC_QCA956X:
      if (id == 0) {
        pd->reset_bit = 0x400200;
        pd->set_speed = pd->phy_if_mode == PHY_INTERFACE_MODE_SGMII ? qca956x_set_speed_sgmii : ar934x_set_speed_ge0;
        pd->board_flags |= 0x01;
      } else {
        builtin_switch_ge1(0x802000);
        ath79_device_reset_set(0x100);
        ath79_device_reset_clear(0x100);
      }
      pd->flags |= A724 | GBIT;
      break;
    default:
      BUG();
  }

  // Works on the flags the switch has just set. RGMII on AR7130 fails here because that SoC gets
  // no gigabit flag; the first MAC of AR9331 lacks the flag too but passes, as its mode was forced
  // to MII.
  if (is_gbit_mode(pd->phy_if_mode) && !(pd->flags & GBIT)) {
    pr_err("ar71xx: no gbit available on eth%d\n", id);
    return;
  }

  // Covers an unset address as well as the all-zero one that ath79_init_mac writes for an invalid
  // source.
  if (!is_valid_ether_addr(pd->mac_addr)) {
    get_random_bytes(pd->mac_addr, 6);
    // Clears the multicast bit and sets the locally administered bit, so the result is a valid
    // station address: a first byte of 0x5d becomes 0x5e.
    pd->mac_addr[0] &= 0xfe;
    pd->mac_addr[0] |= 0x02;
    pr_debug("ar71xx: using random MAC address for eth%d\n", ath79_eth_instance);
  }

  // A bus chosen by the board wins. Otherwise the controller number follows the mapping in
  // ath79_register_mdio; QCA955x, and QCA956x in SGMII mode, get no default because the PHY's bus
  // cannot be inferred.
  if (!pd->mii_bus_dev) {
    int mdio = -1;
    bool sgmii956 = t == ATH79_SOC_QCA956X && pd->phy_if_mode == PHY_INTERFACE_MODE_SGMII;
    if (t <= ATH79_SOC_AR7240 || t == ATH79_SOC_AR7242 || t == ATH79_SOC_AR9130 || t == ATH79_SOC_AR9132 ||
        (id == 0 && t >= ATH79_SOC_AR9341 && t <= ATH79_SOC_AR9344))
      mdio = 0;
    else if (t == ATH79_SOC_AR7241 || t == ATH79_SOC_AR9330 || t == ATH79_SOC_AR9331 || t == ATH79_SOC_QCA9533 ||
             t == ATH79_SOC_TP9343 || (id == 1 && t >= ATH79_SOC_AR9341 && t <= ATH79_SOC_AR9344) ||
             (t == ATH79_SOC_QCA956X && !sgmii956))
      mdio = 1;
    // If that controller has not been registered yet, mii_bus_dev stays null; registering it
    // afterwards does not fill it in.
    if (mdio >= 0 && ath79_mdio_device[mdio])
      pd->mii_bus_dev = &ath79_mdio_device[mdio]->dev;
  }

  // Holds the MAC in reset for 100 ms and gives it another 100 ms to come up, so each MAC adds 200
  // ms of busy waiting to the boot.
  ath79_device_reset_set(pd->reset_bit);
  mdelay(100);
  ath79_device_reset_clear(pd->reset_bit);
  mdelay(100);

  unsigned long base = id == 0 ? 0x19000000 : 0x1a000000;
  // The driver finds its register block by this name.
  resource res[] = {mem(base, base + 0x200 - 1), irq_res(id == 0 ? 4 : 5)};
  res[0].name = "mac_base";
  // Comes last because the driver may bind during this call and then needs the finished platform
  // data and a MAC that is out of reset.
  ath79_eth_device[id] = register_with_data("ag71xx", static_cast<int>(id), res, 2, pd, sizeof(*pd));
  ath79_eth_instance++;
}

}  // namespace zavik
