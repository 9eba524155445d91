// Board wiring hooks called by the NAND, latch-LED and switch drivers long
// after start-up, so they are permanent code.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/qv-nand.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/irqflags.h>
#include <zavik/mtd/rawnand.h>

namespace zavik {

namespace {

// ECC and free bytes of a 16-byte out-of-band area.
constexpr mtd_oob_region oob_ecc[] = {{8, 3}, {13, 3}};
constexpr mtd_oob_region oob_free[] = {{0, 4}, {4, 1}, {6, 2}, {11, 2}};

template <size_t N>
int oob_region(const mtd_oob_region (&table)[N], int section, mtd_oob_region *oobregion) {
  if (section < 0 || static_cast<size_t>(section) >= N)
    return -ERANGE;
  *oobregion = table[section];
  return 0;
}

const mtd_ooblayout_ops qvfen_ooblayout = {qvfen_ooblayout_ecc, qvfen_ooblayout_free};
const mtd_ooblayout_ops qvkesa_ooblayout = {qvkesa_ooblayout_ecc, qvkesa_ooblayout_free};
const mtd_ooblayout_ops qvwen_ooblayout = {qvwen_ooblayout_ecc, qvwen_ooblayout_free};
const mtd_ooblayout_ops qvoru_ooblayout = {qvoru_ooblayout_ecc, qvoru_ooblayout_free};

int small_page_fixup(mtd_info *mtd, const mtd_ooblayout_ops *layout, bool no_subpage) {
  if (mtd->writesize == 512)
    mtd_set_ooblayout(mtd, layout);
  if (no_subpage)
    mtd_to_nand(mtd)->options = NAND_NO_SUBPAGE_WRITE;
  return 0;
}

void select_chip(unsigned gpio, int chip) {
  gpio_set_value(gpio, chip == 0 ? 0 : 1);
  ndelay(500);
}

}  // namespace

int qvfen_ooblayout_ecc(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_ecc, section, r); }
int qvfen_ooblayout_free(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_free, section, r); }
int qvkesa_ooblayout_ecc(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_ecc, section, r); }
int qvkesa_ooblayout_free(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_free, section, r); }
int qvwen_ooblayout_ecc(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_ecc, section, r); }
int qvwen_ooblayout_free(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_free, section, r); }
int qvoru_ooblayout_ecc(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_ecc, section, r); }
int qvoru_ooblayout_free(mtd_info *, int section, mtd_oob_region *r) { return oob_region(oob_free, section, r); }

int qvfen_nand_scan_fixup(mtd_info *mtd) { return small_page_fixup(mtd, &qvfen_ooblayout, true); }
int qvkesa_nand_scan_fixup(mtd_info *mtd) { return small_page_fixup(mtd, &qvkesa_ooblayout, true); }
int qvwen_nand_scan_fixup(mtd_info *mtd) { return small_page_fixup(mtd, &qvwen_ooblayout, true); }
int qvoru_nand_scan_fixup(mtd_info *mtd) { return small_page_fixup(mtd, &qvoru_ooblayout, false); }

void qvfen_nand_select_chip(int chip) { select_chip(QVFEN_GPIO_NAND_NCE, chip); }
void qvkesa_nand_select_chip(int chip) { select_chip(QVKESA_GPIO_NAND_NCE, chip); }
void qvwen_nand_select_chip(int chip) { select_chip(QVWEN_GPIO_NAND_NCE, chip); }
void qvoru_nand_select_chip(int chip) { select_chip(QVORU_GPIO_NAND_NCE, chip); }

int qvfen_get_port_link(unsigned port) {
  if (port != 6)
    return -EINVAL;
  return gpio_get_value(QVFEN_GPIO_SFP_LOS) ? 0 : 1;
}

qvpim_latch_state qvpim_latch = {0x3f001, 0, 0};
qvpim_latch_state qvpima_latch = {0x800, 0, 0};

void qvpim_latch_change(u32 clear, u32 set) {
  irq_save_guard guard;
  qvpim_latch_state &l = qvpim_latch;

  // A negative clear mask only touches an open latch.
  if ((clear & 0x80000000u) && !(l.value & 1))
    return;

  l.value = (l.value | set) & ~clear;
  l.oe = (l.oe | clear) & ~set;
  if (!l.oe_base)
    l.oe_base = ath79_gpio_rr(AR71XX_GPIO_REG_OE);

  if (l.value & 1) {
    ath79_gpio_wr(AR71XX_GPIO_REG_OE, ath79_gpio_rr(AR71XX_GPIO_REG_OE) | l.oe_base | set | clear);
    ath79_gpio_wr(AR71XX_GPIO_REG_CLEAR, l.oe);
    ath79_gpio_wr(AR71XX_GPIO_REG_SET, l.value);
  } else if (clear & 1) {
    // Closing: remember the directions the NAND side leaves behind.
    l.oe_base = ath79_gpio_rr(AR71XX_GPIO_REG_OE);
    ath79_gpio_wr(AR71XX_GPIO_REG_CLEAR, 1);
    (void)ath79_gpio_rr(AR71XX_GPIO_REG_CLEAR);
  }
}

void qvpima_latch_change(u32 clear, u32 set) {
  irq_save_guard guard;
  qvpim_latch_state &l = qvpima_latch;

  l.value = (l.value | set) & ~clear;
  l.oe = (l.oe | clear) & ~set;
  u32 extra_clear = 0;
  u32 oe = ath79_gpio_rr(AR71XX_GPIO_REG_OE);
  if (!(l.value & 0x800)) {
    ath79_gpio_wr(AR71XX_GPIO_REG_OE, oe | 0x800);
    extra_clear = 0x800;
  } else {
    ath79_gpio_wr(AR71XX_GPIO_REG_OE, oe & ~0x800u);
  }
  ath79_gpio_wr(AR71XX_GPIO_REG_SET, l.value & 0x2200);
  ath79_gpio_wr(AR71XX_GPIO_REG_CLEAR, (l.oe & 0x2200) | extra_clear);
}

void qvpim_nand_enable_pins() {
  qvpim_latch_change(1, 0);
  ath79_gpio_function_setup(0x1, 0x40000);
}

void qvpim_nand_disable_pins() {
  ath79_gpio_function_setup(0x40000, 0x1);
  qvpim_latch_change(0, 1);
}

void qvpima_nand_enable_pins() { ath79_gpio_function_setup(0x1, 0x44000); }

void qvpima_nand_disable_pins() { ath79_gpio_function_setup(0x44000, 0x1); }

}  // namespace zavik
