// Micrel/Microchip KSZ PHYs and the PHY ports of small KSZ switches: strap
// overrides (broadcast address, NAND tree), the RMII reference-clock
// selection, interrupts, error counters, and the KSZ9031's re-initialisation
// when its idle-error counter saturates.
#include <zavik/clk.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/micrel_phy.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/timer.h>

namespace zavik {

namespace {

// Vendor registers.
constexpr int MII_KSZPHY_RX_DATA_PAD_SKEW = 0x0a;  // also the idle-error counter on the KSZ9031
constexpr int MII_KSZPHY_OMSO = 0x16;
constexpr u16 KSZPHY_OMSO_B_CAST_OFF = 1u << 9;
constexpr u16 KSZPHY_OMSO_NAND_TREE_ON = 1u << 5;
constexpr int MII_KSZPHY_RX_ERR = 0x15;
constexpr int MII_KSZPHY_INTCS = 0x1b;
constexpr u16 KSZPHY_INTCS_ALL = 0x0500;  // link up and link down
// Register 0x1f is shared: bit 7 selects the RMII clock, while bit 9 (or the bits a kind names)
// sets the interrupt level. Code that changes one setting therefore reads the register first and
// writes the other bits back unchanged.
constexpr int MII_KSZPHY_CTRL = 0x1f;
constexpr u16 KSZPHY_RMII_REF_CLK_SEL = 1u << 7;
constexpr u16 KSZPHY_CTRL_INT_ACTIVE_HIGH = 1u << 9;
constexpr int KSZ8873MLL_GLOBAL_CONTROL_4 = 0x06;
constexpr u16 KSZ8873MLL_GLOBAL_CONTROL_4_DUPLEX = 1u << 6;
constexpr u16 KSZ8873MLL_GLOBAL_CONTROL_4_SPEED = 1u << 4;

// Constant per-chip traits, reached through driver_data. kszphy_probe copies the pointer into the
// device state, while kszphy_config_intr takes it straight from the driver entry and also copes
// with an entry that has none.
struct kszphy_kind {
  u16 irq_polarity_mask;  // bits of the control register that set the interrupt level; 0: 0x200
  bool broadcast_off;
  bool nand_tree_off;
  bool has_rmii_clock_select;
};

// The initialisers are positional: polarity mask, broadcast, NAND tree, clock select. Several
// table entries share one kind, so changing ksz8041_kind also affects the KSZ8041RNLI and KSZ8001
// entries, and ksz9021_kind also serves the KSZ9031.
constexpr kszphy_kind ks8737_kind = {0x4000, false, false, false};         // K1
constexpr kszphy_kind ksz8021_kind = {0, true, true, true};                // K2
constexpr kszphy_kind ksz8041_kind = {0, false, false, false};             // K3
constexpr kszphy_kind ksz8051_kind = {0, false, true, false};              // K4
constexpr kszphy_kind ksz8081_kind = {0, true, true, true};                // K5
constexpr kszphy_kind ksz9021_kind = {0x4000, false, false, false};        // K6

// One hardware counter. bits is its width within the 16-bit register and becomes the mask (1 <<
// bits) - 1, so 8 gives 0xff and 16 gives 0xffff.
struct kszphy_hw_stat {
  const char *string;
  u8 reg;
  u8 bits;
};
// The position in this table is the statistic's index everywhere: in error_totals, in the name
// slots and in the values returned. Reordering or adding a row keeps the three in step, because
// they all take their size from KSZPHY_STATS.
constexpr kszphy_hw_stat kszphy_hw_stats[] = {
    {"phy_receive_errors", MII_KSZPHY_RX_ERR, 16},
    {"phy_idle_errors", MII_KSZPHY_RX_DATA_PAD_SKEW, 8},
};
constexpr int KSZPHY_STATS = sizeof(kszphy_hw_stats) / sizeof(kszphy_hw_stats[0]);

// Per-device state, allocated zeroed by kszphy_probe, so the totals start at 0 and the clock
// selection is off until probe finds a reason to turn it on.
struct kszphy_state {
  const kszphy_kind *kind;
  bool use_rmii_clock;
  bool rmii_clock_50mhz;
  // Running 64-bit sums of the narrow hardware counters, updated only when statistics are read.
  u64 error_totals[KSZPHY_STATS];
};

// The result is null when no probe has set priv. kszphy_config_init tests for that; the other
// users rely on their driver entry having kszphy_probe.
kszphy_state *state_of(phy_device *phydev) { return static_cast<kszphy_state *>(phydev->priv); }

int kszphy_ack_interrupt(phy_device *phydev) {
  // Reading the status clears it.
  int rc = phy_read(phydev, MII_KSZPHY_INTCS);
  // The status value itself is dropped: a successful read becomes 0, so callers see only success
  // or a negative error.
  return rc < 0 ? rc : 0;
}

// Sets the line's level first and the interrupt sources second, so nothing is enabled before the
// polarity is chosen. Whether it enables or disables depends on phydev->interrupts, which the
// caller must set beforehand, as suspend and resume do.
int kszphy_config_intr(phy_device *phydev) {
  const kszphy_kind *kind = phydev->drv->driver_data ? static_cast<const kszphy_kind *>(phydev->drv->driver_data)
                                                     : nullptr;
  // A missing kind and a zero mask both fall back to bit 9. The KS8737 uses 0x4000 instead, so a
  // control value of 0x4100 is written back as 0x0100.
  u16 mask = kind && kind->irq_polarity_mask ? kind->irq_polarity_mask : KSZPHY_CTRL_INT_ACTIVE_HIGH;

  // The interrupt line is active low.
  int temp = phy_read(phydev, MII_KSZPHY_CTRL);
  if (temp < 0)
    return temp;
  (void)phy_write(phydev, MII_KSZPHY_CTRL, static_cast<u16>(temp & ~mask));

  // Writing 0 turns both link interrupts off; 0x0500 turns both on.
  u16 v = phydev->interrupts == PHY_INTERRUPT_ENABLED ? KSZPHY_INTCS_ALL : 0;
  return phy_write(phydev, MII_KSZPHY_INTCS, v);
}

// Read-modify-write of bit 7 alone: with val true 0x0100 becomes 0x0180, with val false 0x0180
// becomes 0x0100. The interrupt level held in the same register survives.
int kszphy_rmii_clk_sel(phy_device *phydev, bool val) {
  int ctrl = phy_read(phydev, MII_KSZPHY_CTRL);
  if (ctrl < 0)
    return ctrl;
  ctrl = val ? (ctrl | KSZPHY_RMII_REF_CLK_SEL) : (ctrl & ~KSZPHY_RMII_REF_CLK_SEL);
  return phy_write(phydev, MII_KSZPHY_CTRL, static_cast<u16>(ctrl));
}

// Sets or clears one bit of the operation-mode strap override register.
int kszphy_omso_set(phy_device *phydev, u16 bit, bool set, bool only_when_set) {
  int ret = phy_read(phydev, MII_KSZPHY_OMSO);
  if (ret < 0)
    return ret;
  // With only_when_set, a bit that is already clear ends the call successfully without a write. A
  // value of 0x0022 with bit 0x0020 to clear is written back as 0x0002, whereas 0x0002 is left
  // alone.
  if (only_when_set && !(ret & bit))
    return 0;
  ret = set ? (ret | bit) : (ret & ~bit);
  return phy_write(phydev, MII_KSZPHY_OMSO, static_cast<u16>(ret));
}

// The part of the setup that both kszphy_config_init and kszphy_resume need, so the clock
// selection is written again after power-up. It dereferences priv, so the device must have been
// probed by kszphy_probe.
int kszphy_config_reset(phy_device *phydev) {
  kszphy_state *priv = state_of(phydev);
  if (priv->use_rmii_clock) {
    int ret = kszphy_rmii_clk_sel(phydev, priv->rmii_clock_50mhz);
    if (ret) {
      dev_err(&phydev->mdio.dev, "failed to set rmii reference clock\n");
      return ret;
    }
  }
  return 0;
}

int kszphy_config_init(phy_device *phydev) {
  kszphy_state *priv = state_of(phydev);
  // Driver entries without kszphy_probe, such as the KS8737 or KSZ8873MLL, leave priv unset and
  // have nothing to configure here.
  if (!priv)
    return 0;
  const kszphy_kind *kind = priv->kind;
  // A failed strap override is logged but does not stop initialisation. Only the clock step below
  // decides the return value.
  if (kind->broadcast_off && kszphy_omso_set(phydev, KSZPHY_OMSO_B_CAST_OFF, true, false))
    dev_err(&phydev->mdio.dev, "failed to disable broadcast address\n");
  if (kind->nand_tree_off && kszphy_omso_set(phydev, KSZPHY_OMSO_NAND_TREE_ON, false, true))
    dev_err(&phydev->mdio.dev, "failed to disable NAND tree mode\n");
  return kszphy_config_reset(phydev);
}

int ksz8041_config_aneg(phy_device *phydev) {
  // Fibre mode runs at 100 Mb/s without negotiation.
  if (phydev->dev_flags & MICREL_PHY_FXEN) {
    // Only the speed is recorded: no register is written and duplex keeps its value.
    phydev->speed = SPEED_100;
    return 0;
  }
  return genphy_config_aneg(phydev);
}

// The MMD write has to succeed before the common initialisation runs; its error is returned as it
// is.
int ksz8061_config_init(phy_device *phydev) {
  int ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, 2, 0xb61a);
  if (ret)
    return ret;
  return kszphy_config_init(phydev);
}

int ksz9021_config_init(phy_device *) { return 0; }
// phy_read_mmd and phy_write_mmd prefer a driver's own hook to the indirect access through
// registers 13 and 14. With these two installed, an MMD access on the KSZ9021 ends in -1 and never
// reaches the bus.
int ksz9021_rd_mmd_phyreg(phy_device *, int, u16) { return -1; }
int ksz9021_wr_mmd_phyreg(phy_device *, int, u16, u16) { return -1; }

// Four-step indirect access: select the device in address mode, give the register number, select
// the device again with the access mode in bits 14 and 15, then transfer the data. The order
// matters because the data register means an address or a value depending on the last control
// write. Mode 1 with device 0x1c makes the third write 0x401c. The returned result is that of the
// last write.
int ksz9031_extended_write(phy_device *phydev, u8 mode, u32 dev_addr, u32 regnum, u16 val) {
  (void)phy_write(phydev, MII_MMD_CTRL, static_cast<u16>(dev_addr));
  (void)phy_write(phydev, MII_MMD_DATA, static_cast<u16>(regnum));
  (void)phy_write(phydev, MII_MMD_CTRL, static_cast<u16>((u32(mode) << 14) | dev_addr));
  return phy_write(phydev, MII_MMD_DATA, val);
}

// Same addressing sequence as ksz9031_extended_write, ending in a read. The result is the register
// value, or a negative error from that last read.
int ksz9031_extended_read(phy_device *phydev, u8 mode, u32 dev_addr, u32 regnum) {
  (void)phy_write(phydev, MII_MMD_CTRL, static_cast<u16>(dev_addr));
  (void)phy_write(phydev, MII_MMD_DATA, static_cast<u16>(regnum));
  (void)phy_write(phydev, MII_MMD_CTRL, static_cast<u16>((u32(mode) << 14) | dev_addr));
  return phy_read(phydev, MII_MMD_DATA);
}

int ksz9031_config_init(phy_device *phydev) {
  constexpr u8 OP_DATA = 1;
  constexpr u32 MII_KSZ9031RN_EDPD = 0x23;
  constexpr u16 MII_KSZ9031RN_EDPD_ENABLE = 1u << 0;
  // The enable bit is merged into the current value, so the register's other bits are kept. A
  // failed read must leave here, since a negative number would otherwise be written back as
  // register contents.
  int result = ksz9031_extended_read(phydev, OP_DATA, 0x1c, MII_KSZ9031RN_EDPD);
  if (result < 0)
    return result;
  result = ksz9031_extended_write(phydev, OP_DATA, 0x1c, MII_KSZ9031RN_EDPD,
                                  static_cast<u16>(result | MII_KSZ9031RN_EDPD_ENABLE));
  if (result < 0)
    return result;
  // Master/slave settings that let the part link reliably.
  (void)ksz9031_extended_write(phydev, OP_DATA, 0, 4, 0x0006);
  result = ksz9031_extended_write(phydev, OP_DATA, 0, 3, 0x1a80);
  if (result)
    return result;
  // Negotiation is restarted last, so that it runs with the values just written.
  return genphy_restart_aneg(phydev);
}

// The generic status is read first and stays valid unless the counter is saturated. If the counter
// itself can't be read, the generic result stands and 0 is returned.
int ksz9031_read_status(phy_device *phydev) {
  int err = genphy_read_status(phydev);
  if (err)
    return err;
  // A saturated idle-error counter means the receiver is stuck: start over.
  int regval = phy_read(phydev, MII_STAT1000);
  // The counter is the low byte only, so 0x38ff triggers the restart and 0x38fe does not.
  if (regval >= 0 && (regval & 0xff) == 0xff) {
    (void)phy_init_hw(phydev);
    // The generic read may have reported link up, so it is overridden while the PHY starts over.
    // The interrupt setup is then written again, as re-initialisation may have undone it, and
    // negotiation is configured anew.
    phydev->link = 0;
    if (phydev->drv->config_intr && phy_interrupt_is_valid(phydev))
      (void)phydev->drv->config_intr(phydev);
    return genphy_config_aneg(phydev);
  }
  return 0;
}

int ksz8873mll_read_status(phy_device *phydev) {
  // The result of this first read is discarded; only the second one is checked and decoded.
  int regval = phy_read(phydev, KSZ8873MLL_GLOBAL_CONTROL_4);
  regval = phy_read(phydev, KSZ8873MLL_GLOBAL_CONTROL_4);
  if (regval < 0)
    return regval;
  // Both bits are inverted relative to what one might expect: set means the slower choice. A value
  // of 0x0050 gives 10 Mb/s half duplex, and 0 gives 100 Mb/s full duplex.
  phydev->duplex = (regval & KSZ8873MLL_GLOBAL_CONTROL_4_DUPLEX) ? DUPLEX_HALF : DUPLEX_FULL;
  phydev->speed = (regval & KSZ8873MLL_GLOBAL_CONTROL_4_SPEED) ? SPEED_10 : SPEED_100;
  // The link is reported up whenever the register can be read, without looking at a link bit, and
  // pause is reported as unsupported.
  phydev->link = 1;
  phydev->pause = 0;
  phydev->asym_pause = 0;
  return 0;
}

// Succeeds without touching the hardware; the KSZ8795 entry uses it as well.
int ksz8873mll_config_aneg(phy_device *) { return 0; }

int kszphy_get_sset_count(phy_device *) { return KSZPHY_STATS; }

// Each name fills a fixed 32-byte slot, so the caller's buffer must hold 32 * KSZPHY_STATS bytes.
// Clearing the slot first leaves no stale bytes after the terminator.
void kszphy_get_strings(phy_device *, u8 *data) {
  for (int i = 0; i < KSZPHY_STATS; i++) {
    char *slot = reinterpret_cast<char *>(data) + i * 32;
    memset(slot, 0, 32);
    (void)strscpy(slot, kszphy_hw_stats[i].string, 32);
  }
}

void kszphy_get_stats(phy_device *phydev, void *, u64 *data) {
  kszphy_state *priv = state_of(phydev);
  for (int i = 0; i < KSZPHY_STATS; i++) {
    const kszphy_hw_stat &stat = kszphy_hw_stats[i];
    int val = phy_read(phydev, stat.reg);
    if (val < 0) {
      // All ones marks a counter that could not be read. Its running total is untouched, and the
      // remaining counters are still collected.
      data[i] = ~0ull;
      continue;
    }
    // Every reading is added to the total, which fits counters that restart from zero once read.
    // With a total of 5 and a raw 0x1203 from the 8-bit idle counter, the mask leaves 3 and the
    // new total is 8.
    priv->error_totals[i] += static_cast<u64>(val) & ((1ull << stat.bits) - 1);
    data[i] = priv->error_totals[i];
  }
}

// Interrupts are switched off while the PHY is still powered, and only then is it powered down.
// config_intr reads phydev->interrupts, so the field has to change before the call.
int kszphy_suspend(phy_device *phydev) {
  if (phy_interrupt_is_valid(phydev)) {
    phydev->interrupts = PHY_INTERRUPT_DISABLED;
    if (phydev->drv->config_intr)
      (void)phydev->drv->config_intr(phydev);
  }
  return genphy_suspend(phydev);
}

int kszphy_resume(phy_device *phydev) {
  (void)genphy_resume(phydev);
  // Gives the PHY time to come out of power-down before its registers are accessed again.
  usleep_range(1000, 2000);
  int ret = kszphy_config_reset(phydev);
  if (ret)
    return ret;
  // Reached only once the clock selection has been restored; an error there returns with the
  // interrupts not re-enabled.
  if (phy_interrupt_is_valid(phydev)) {
    phydev->interrupts = PHY_INTERRUPT_ENABLED;
    if (phydev->drv->config_intr)
      (void)phydev->drv->config_intr(phydev);
  }
  return 0;
}

// Creates the state that initialisation, resume and statistics depend on. The allocation is
// device-managed, so there is no matching free. An entry using this probe must supply driver_data,
// because kind is dereferenced when a clock is found.
int kszphy_probe(phy_device *phydev) {
  const kszphy_kind *kind = static_cast<const kszphy_kind *>(phydev->drv->driver_data);
  auto *priv = static_cast<kszphy_state *>(devm_kzalloc(&phydev->mdio.dev, sizeof(kszphy_state), GFP_KERNEL));
  if (!priv)
    return -ENOMEM;
  phydev->priv = priv;
  priv->kind = kind;

  clk *c = devm_clk_get(&phydev->mdio.dev, "rmii-ref");
  // The clock is optional: without one, use_rmii_clock stays false and the strapped selection is
  // left alone.
  if (!IS_ERR_OR_NULL(c)) {
    unsigned long rate = clk_get_rate(c);
    bool rmii_ref_clk_sel_25_mhz;
    priv->use_rmii_clock = kind->has_rmii_clock_select;
    rmii_ref_clk_sel_25_mhz = false;
    // Both windows are open intervals of 500 kHz either side: 25000000 stores false, 50000000
    // stores true, and exactly 24500000 matches neither and fails the probe. The rate is checked
    // even for kinds that have no clock selection.
    if (rate > 24500000 && rate < 25500000) {
      priv->rmii_clock_50mhz = rmii_ref_clk_sel_25_mhz;
    } else if (rate > 49500000 && rate < 50500000) {
      priv->rmii_clock_50mhz = !rmii_ref_clk_sel_25_mhz;
    } else {
      dev_err(&phydev->mdio.dev, "Clock rate out of range: %ld\n", static_cast<long>(rate));
      return -EINVAL;
    }
  }

  // The MAC says a 50 MHz clock drives the PHY.
  if (phydev->dev_flags & MICREL_PHY_50MHZ_CLK) {
    // Applied last, so the flag wins over the clock's rate and over a kind without
    // has_rmii_clock_select.
    priv->use_rmii_clock = true;
    priv->rmii_clock_50mhz = true;
  }
  return 0;
}

// These macros expand to designated initialisers, which C++ wants in the members' declaration
// order. Each therefore has to stand at its members' place within an entry.
#define KSZ_GENERIC_PM .suspend = genphy_suspend, .resume = genphy_resume
#define KSZ_IRQ .ack_interrupt = kszphy_ack_interrupt, .config_intr = kszphy_config_intr
// Use only in entries with kszphy_probe, because kszphy_get_stats dereferences the state it
// allocates.
#define KSZ_STATS .get_sset_count = kszphy_get_sset_count, .get_strings = kszphy_get_strings, .get_stats = kszphy_get_stats

// An entry covers the IDs that equal phy_id in the bits set in phy_id_mask: 0x0022161a with
// 0x00fffffc covers 0x00221618 to 0x0022161b. The KSZ8021 and KSZ8031 need the full mask because
// their IDs differ only in the low digit. Entries using kszphy_resume or KSZ_STATS must also name
// kszphy_probe.
phy_driver ksphy_driver[] = {
    {
        .phy_id = 0x00221720,
        .name = "Micrel KS8737",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ks8737_kind,
        .config_init = kszphy_config_init,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
    },
    {
        .phy_id = 0x00221555,
        .name = "Micrel KSZ8021 or KSZ8031",
        .phy_id_mask = 0x00ffffff,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz8021_kind,
        .config_init = kszphy_config_init,
        .probe = kszphy_probe,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x00221556,
        .name = "Micrel KSZ8031",
        .phy_id_mask = 0x00ffffff,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz8021_kind,
        .config_init = kszphy_config_init,
        .probe = kszphy_probe,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x00221510,
        .name = "Micrel KSZ8041",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz8041_kind,
        .config_init = kszphy_config_init,
        .probe = kszphy_probe,
        KSZ_GENERIC_PM,
        .config_aneg = ksz8041_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x00221537,
        .name = "Micrel KSZ8041RNLI",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz8041_kind,
        .config_init = kszphy_config_init,
        .probe = kszphy_probe,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x00221550,
        .name = "Micrel KSZ8051",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz8051_kind,
        .config_init = kszphy_config_init,
        .probe = kszphy_probe,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x0022161a,
        .name = "Micrel KSZ8001 or KS8721",
        .phy_id_mask = 0x00fffffc,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz8041_kind,
        .config_init = kszphy_config_init,
        .probe = kszphy_probe,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x00221560,
        .name = "Micrel KSZ8081 or KSZ8091",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz8081_kind,
        .config_init = kszphy_config_init,
        .probe = kszphy_probe,
        .suspend = kszphy_suspend,
        .resume = kszphy_resume,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x00221570,
        .name = "Micrel KSZ8061",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .config_init = ksz8061_config_init,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
    },
    {
        .phy_id = 0x00221610,
        .name = "Micrel KSZ9021 Gigabit PHY",
        .phy_id_mask = 0x000ffffe,
        .features = PHY_GBIT_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz9021_kind,
        .config_init = ksz9021_config_init,
        .probe = kszphy_probe,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
        KSZ_IRQ,
        .read_mmd = ksz9021_rd_mmd_phyreg,
        .write_mmd = ksz9021_wr_mmd_phyreg,
        KSZ_STATS,
    },
    {
        .phy_id = 0x00221620,
        .name = "Micrel KSZ9031 Gigabit PHY",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_GBIT_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .driver_data = &ksz9021_kind,
        .config_init = ksz9031_config_init,
        .probe = kszphy_probe,
        .suspend = genphy_suspend,
        .resume = kszphy_resume,
        .config_aneg = genphy_config_aneg,
        .read_status = ksz9031_read_status,
        KSZ_IRQ,
        KSZ_STATS,
    },
    {
        .phy_id = 0x000e7237,
        .name = "Micrel KSZ8873MLL Switch",
        .phy_id_mask = 0x00fffff0,
        .features = 0,
        .config_init = kszphy_config_init,
        KSZ_GENERIC_PM,
        .config_aneg = ksz8873mll_config_aneg,
        .read_status = ksz8873mll_read_status,
    },
    {
        .phy_id = 0x00221430,
        .name = "Micrel KSZ886X Switch",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .config_init = kszphy_config_init,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
    },
    {
        .phy_id = 0x00221550,
        .name = "Micrel KSZ8795",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_BASIC_FEATURES,
        .flags = PHY_HAS_INTERRUPT,
        .config_init = kszphy_config_init,
        KSZ_GENERIC_PM,
        .config_aneg = ksz8873mll_config_aneg,
        .read_status = ksz8873mll_read_status,
    },
    {
        .phy_id = 0x00221631,
        .name = "Microchip KSZ9477",
        .phy_id_mask = 0x00fffff0,
        .features = PHY_GBIT_FEATURES,
        .config_init = kszphy_config_init,
        KSZ_GENERIC_PM,
        .config_aneg = genphy_config_aneg,
        .read_status = genphy_read_status,
    },
};

}  // namespace

// The count comes from the array itself, so a new entry is registered without further changes.
int ksz_phy_init() {
  return phy_drivers_register(ksphy_driver, sizeof(ksphy_driver) / sizeof(ksphy_driver[0]), nullptr);
}

#if defined(ZAVIK_TARGET)
// Only target builds hook the registration into start-up; in other builds ksz_phy_init has to be
// called explicitly.
__define_initcall_ordered(ksz_phy_init, 6, "100");
#endif

}  // namespace zavik
