// The SoC's SPI controller with its flash chips, and the NAND flash
// controller with the board's hooks.
#pragma once

#include <zavik/mtd/partitions.h>
#include <zavik/spi/ath79.h>
#include <zavik/spi/spi.h>

namespace zavik {

void ath79_register_spi(ath79_spi_platform_data *pdata, spi_board_info const *info, unsigned n);
void ath79_register_m25p80(flash_platform_data *pdata);
// Two chips joined into one "flash" device carrying the board's partitions.
void ath79_register_m25p80_multi(flash_platform_data *pdata);

// Board data of the NAND flash controller ("ar934x-nfc").
struct ar934x_nfc_platform_data {
  void (*hw_reset)(bool active);
  void (*select_chip)(int chip_no);
  int (*scan_fixup)(void *mtd);
  bool swap_dma;
  int ecc_mode;
  mtd_partition *parts;
  int nr_parts;
};

void ath79_nfc_set_select_chip(void (*f)(int chip_no));
void ath79_nfc_set_scan_fixup(int (*f)(void *mtd));
void ath79_nfc_set_swap_dma(bool enable);
void ath79_nfc_set_ecc_mode(int mode);
void ath79_nfc_set_parts(mtd_partition *parts, int nr_parts);
void ath79_register_nfc();
extern ar934x_nfc_platform_data ath79_nfc_data;

}  // namespace zavik
