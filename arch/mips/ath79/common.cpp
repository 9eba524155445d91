// SoC identification from the revision-ID register, the DDR controller's
// write-buffer flush and PCI windows, and the device reset operations.
#include <asm/mach-ath79/ath79.h>
#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/printk.h>

namespace zavik {

ath79_soc_type ath79_soc;
unsigned int ath79_soc_rev;

unsigned long ath79_cpu_freq;
unsigned long ath79_ahb_freq;
unsigned long ath79_ddr_freq;

namespace {

char ath79_sys_type_buf[64];

// Offsets in the DDR block; set by ath79_ddr_ctrl_init.
u32 ath79_ddr_wb_flush_regs;
u32 ath79_ddr_pci_win_regs;
bool ath79_ddr_has_pci_win;

struct soc_decode {
  ath79_soc_type soc;
  const char *chip;
  u32 rev;
  unsigned ver;
};

// One known major: its SoC type and how its revision is taken from the ID.
struct soc_major {
  u32 major;
  ath79_soc_type soc;
  const char *chip;
  u32 rev_mask;
  unsigned ver;
};

constexpr soc_major soc_majors[] = {
    {REV_ID_MAJOR_AR7240, ATH79_SOC_AR7240, "7240", AR724X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_AR7241, ATH79_SOC_AR7241, "7241", AR724X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_AR7242, ATH79_SOC_AR7242, "7242", AR724X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_AR9330, ATH79_SOC_AR9330, "9330", AR724X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_AR9331, ATH79_SOC_AR9331, "9331", AR724X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_AR9341, ATH79_SOC_AR9341, "9341", AR934X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_AR9342, ATH79_SOC_AR9342, "9342", AR934X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_AR9344, ATH79_SOC_AR9344, "9344", AR934X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_QCA9533, ATH79_SOC_QCA9533, "9533", AR934X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_QCA9533_V2, ATH79_SOC_QCA9533, "9533", AR934X_REV_ID_REVISION_MASK, 2},
    {REV_ID_MAJOR_QCA9556, ATH79_SOC_QCA9556, "9556", AR934X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_QCA9558, ATH79_SOC_QCA9558, "9558", AR934X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_TP9343, ATH79_SOC_TP9343, "9343", AR934X_REV_ID_REVISION_MASK, 1},
    {REV_ID_MAJOR_QCA956X, ATH79_SOC_QCA956X, "956X", AR934X_REV_ID_REVISION_MASK, 1},
};

// AR71xx and AR913x share one major per family and tell the chips apart by
// the minor (ID & 3); the revision sits in bits 2-3.
bool decode_minor(u32 id, soc_decode *d) {
  u32 major = id & REV_ID_MAJOR_MASK;
  u32 minor = id & AR71XX_REV_ID_MINOR_MASK;
  static constexpr struct {
    ath79_soc_type soc;
    const char *chip;
  } ar71xx[] = {{ATH79_SOC_AR7130, "7130"}, {ATH79_SOC_AR7141, "7141"}, {ATH79_SOC_AR7161, "7161"}},
    ar913x[] = {{ATH79_SOC_AR9130, "9130"}, {ATH79_SOC_AR9132, "9132"}};

  if (major == REV_ID_MAJOR_AR71XX) {
    if (minor < ARRAY_SIZE(ar71xx)) {
      d->soc = ar71xx[minor].soc;
      d->chip = ar71xx[minor].chip;
    }
  } else if (major == REV_ID_MAJOR_AR913X) {
    if (minor < ARRAY_SIZE(ar913x)) {
      d->soc = ar913x[minor].soc;
      d->chip = ar913x[minor].chip;
    }
  } else {
    return false;
  }
  d->rev = (id >> AR71XX_REV_ID_REVISION_SHIFT) & AR71XX_REV_ID_REVISION_MASK;
  return true;
}

u32 reset_module_reg() {
  if (soc_is_ar71xx())
    return AR71XX_RESET_REG_RESET_MODULE;
  if (ath79_soc >= ATH79_SOC_AR7240 && ath79_soc <= ATH79_SOC_QCA956X)
    return AR724X_RESET_REG_RESET_MODULE;
  panic("Reset register not defined for this SOC");
}

}  // namespace

void ath79_detect_sys_type() {
  u32 id = ath79_reset_rr(AR71XX_RESET_REG_REV_ID);
  u32 major = id & REV_ID_MAJOR_MASK;
  soc_decode d = {ATH79_SOC_UNKNOWN, "????", 0, 1};

  if (!decode_minor(id, &d)) {
    const soc_major *m = nullptr;
    for (const soc_major &e : soc_majors)
      if (e.major == major)
        m = &e;
    if (!m)
      panic("ath79: unknown SoC, id:0x%08x", id);
    d = {m->soc, m->chip, id & m->rev_mask, m->ver};
  }

  ath79_soc = d.soc;
  ath79_soc_rev = d.ver == 1 ? d.rev : 2;

  if (soc_is_qca953x() || soc_is_qca955x() || soc_is_qca956x())
    snprintf(ath79_sys_type_buf, sizeof(ath79_sys_type_buf), "Qualcomm Atheros QCA%s ver %u rev %u",
             d.chip, d.ver, d.rev);
  else if (soc_is_tp9343())
    snprintf(ath79_sys_type_buf, sizeof(ath79_sys_type_buf), "Qualcomm Atheros TP%s rev %u", d.chip,
             d.rev);
  else
    snprintf(ath79_sys_type_buf, sizeof(ath79_sys_type_buf), "Atheros AR%s rev %u", d.chip, d.rev);
  pr_info("SoC: %s\n", ath79_sys_type_buf);
}

const char *get_system_type() { return ath79_sys_type_buf; }

void ath79_ddr_ctrl_init() {
  ath79_ddr_has_pci_win = false;
  if (soc_is_ar724x() || soc_is_ar913x() || soc_is_ar933x()) {
    ath79_ddr_wb_flush_regs = AR724X_DDR_REG_FLUSH_BASE;
  } else if (soc_is_qca953x() || soc_is_qca955x()) {
    ath79_ddr_wb_flush_regs = AR71XX_DDR_REG_FLUSH_BASE;
  } else {
    ath79_ddr_wb_flush_regs = AR71XX_DDR_REG_FLUSH_BASE;
    ath79_ddr_pci_win_regs = AR71XX_DDR_REG_PCI_WIN0;
    ath79_ddr_has_pci_win = true;
  }
}

namespace {

// One round: start the flush, then wait until the busy bit drops. The
// controller always finishes; the wait has no limit.
__always_inline void ddr_wb_flush_round(u32 reg) {
  ath79_ddr_wr(reg, 1);
  for (;;) {
    u32 v = ath79_ddr_rr(reg);
    ath79_sync();
    if (!(v & DDR_FLUSH_BUSY))
      break;
  }
}

// Two rounds, written out: the second starts as soon as the first is done.
__always_inline void ddr_wb_flush(u32 channel) {
  const u32 reg = ath79_ddr_wb_flush_regs + 4 * channel;
  ddr_wb_flush_round(reg);
  ddr_wb_flush_round(reg);
}

}  // namespace

void ath79_ddr_wb_flush(u32 channel) { ddr_wb_flush(channel); }

// The Ethernet MACs' hooks, called at the start of every receive poll: the
// flush itself, without a call of their own.
void ath79_ddr_flush_ge0() { ddr_wb_flush(0); }
void ath79_ddr_flush_ge1() { ddr_wb_flush(1); }

void ath79_ddr_set_pci_windows() {
  BUG_ON(!ath79_ddr_has_pci_win);
  for (u32 n = 0; n < 7; n++)
    ath79_ddr_wr(ath79_ddr_pci_win_regs + 4 * n, AR71XX_PCI_WIN_BASE + n * AR71XX_PCI_WIN_STEP);
  ath79_ddr_wr(ath79_ddr_pci_win_regs + 4 * 7, AR71XX_PCI_WIN7_VALUE);
}

void ath79_device_reset_set(u32 mask) {
  u32 reg = reset_module_reg();
  irq_save_guard irqs;
  ath79_reset_wr(reg, ath79_reset_rr(reg) | mask);
}

void ath79_device_reset_clear(u32 mask) {
  u32 reg = reset_module_reg();
  irq_save_guard irqs;
  ath79_reset_wr(reg, ath79_reset_rr(reg) & ~mask);
}

// The whole register: the mask does not filter it.
u32 ath79_device_reset_get(u32) {
  u32 reg = reset_module_reg();
  irq_save_guard irqs;
  return ath79_reset_rr(reg);
}

void ath79_device_reset2_clear(u32 mask) {
  if (!soc_is_qca955x())
    panic("Reset register not defined for this SOC");
  irq_save_guard irqs;
  ath79_reset_wr(QCA955X_RESET_REG_RESET2, ath79_reset_rr(QCA955X_RESET_REG_RESET2) & ~mask);
}

void qca956x_enable_timer_cb() {
  ath79_sync();
  ath79_reset_wr(AR71XX_RESET_REG_MISC_INT_ENABLE,
                 ath79_reset_rr(AR71XX_RESET_REG_MISC_INT_ENABLE) | QCA956X_MISC_INT_LATE_TIMER);
  ath79_sync();
}

}  // namespace zavik
