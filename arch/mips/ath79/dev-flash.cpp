// Registration of the SoC SPI controller with its flash chips as board
// records, and of the NAND flash controller with its reset hooks.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-flash.h>
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/mtd/concat.h>
#include <zavik/mtd/mtd.h>
#include <zavik/platform_device.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

namespace zavik {

ar934x_nfc_platform_data ath79_nfc_data;

namespace {

spi_board_info ath79_spi_info[] = {
    {"m25p80", nullptr, nullptr, nullptr, 0, 25000000, 0, 0, 0},
    {"m25p80", nullptr, nullptr, nullptr, 0, 25000000, 0, 1, 0},
};

ath79_spi_platform_data ath79_spi_data;

// Two chips on chip selects 0 and 1 become one "flash" device once both are
// registered, whichever order they come in.
struct {
  mtd_info *mtd[2];
  flash_platform_data *pdata;
  work_struct work;
  bool done;
} ath79_concat;

void mtd_concat_add_work(work_struct *) {
  mtd_info *mtd = mtd_concat_create(ath79_concat.mtd, 2, "flash");
  if (!mtd)
    return;
  flash_platform_data *pdata = ath79_concat.pdata;
  (void)mtd_device_register(mtd, pdata->parts, static_cast<int>(pdata->nr_parts));
}

void mtd_concat_add(mtd_info *mtd) {
  if (ath79_concat.done)
    return;
  if (!strcmp(mtd->name, "spi0.0"))
    ath79_concat.mtd[0] = mtd;
  else if (!strcmp(mtd->name, "spi0.1"))
    ath79_concat.mtd[1] = mtd;
  else
    return;
  if (!ath79_concat.mtd[0] || !ath79_concat.mtd[1])
    return;
  ath79_concat.done = true;
  schedule_work(&ath79_concat.work);
}

void mtd_concat_remove(mtd_info *) {}

mtd_notifier ath79_concat_notifier = {mtd_concat_add, mtd_concat_remove, {}};

void ar934x_nfc_hw_reset(bool active) {
  if (active) {
    ath79_device_reset_set(0x4000);
    udelay(100);
    ath79_device_reset_set(0x1000);
    udelay(250);
  } else {
    ath79_device_reset_clear(0x1000);
    udelay(250);
    ath79_device_reset_clear(0x4000);
    udelay(100);
  }
}

void qca955x_nfc_hw_reset(bool active) {
  if (active) {
    ath79_device_reset_set(0x4000);
    udelay(250);
  } else {
    ath79_device_reset_clear(0x4000);
    udelay(100);
  }
}

}  // namespace

__init void ath79_register_spi(ath79_spi_platform_data *pdata, spi_board_info const *info, unsigned n) {
  (void)spi_register_board_info(info, n);
  resource res = {0x1f000000, 0x1fffffff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  platform_device_info pinfo = {nullptr, nullptr, "ath79-spi", -1, &res, 1, pdata, sizeof(*pdata), 0, nullptr};
  (void)platform_device_register_full(&pinfo);
}

__init void ath79_register_m25p80(flash_platform_data *pdata) {
  ath79_spi_data.bus_num = 0;
  ath79_spi_data.num_chipselect = 1;
  ath79_spi_info[0].platform_data = pdata;
  ath79_register_spi(&ath79_spi_data, ath79_spi_info, 1);
}

__init void ath79_register_m25p80_multi(flash_platform_data *pdata) {
  ath79_concat.pdata = pdata;
  INIT_WORK(&ath79_concat.work, mtd_concat_add_work);
  register_mtd_user(&ath79_concat_notifier);
  ath79_spi_data.bus_num = 0;
  ath79_spi_data.num_chipselect = 2;
  ath79_register_spi(&ath79_spi_data, ath79_spi_info, 2);
}

void ath79_nfc_set_select_chip(void (*f)(int chip_no)) { ath79_nfc_data.select_chip = f; }
void ath79_nfc_set_scan_fixup(int (*f)(mtd_info *mtd)) { ath79_nfc_data.scan_fixup = f; }
void ath79_nfc_set_swap_dma(bool enable) { ath79_nfc_data.swap_dma = enable; }
void ath79_nfc_set_ecc_mode(int mode) { ath79_nfc_data.ecc_mode = mode; }
void ath79_nfc_set_parts(mtd_partition *parts, int nr_parts) {
  ath79_nfc_data.parts = parts;
  ath79_nfc_data.nr_parts = nr_parts;
}

__init void ath79_register_nfc() {
  resource_size_t base;
  if (soc_is_ar934x()) {
    ath79_nfc_data.hw_reset = ar934x_nfc_hw_reset;
    base = 0x1b000000;
  } else if (soc_is_qca955x()) {
    ath79_nfc_data.hw_reset = qca955x_nfc_hw_reset;
    base = 0x1b800000;
  } else {
    BUG();
  }
  resource res[] = {
      {base + 0x200, base + 0x2b7, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
      {29, 29, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
  };
  platform_device_info pinfo = {nullptr, nullptr, "ar934x-nfc", -1, res, 2,
                                &ath79_nfc_data, sizeof(ath79_nfc_data), 0, nullptr};
  (void)platform_device_register_full(&pinfo);
}

}  // namespace zavik
