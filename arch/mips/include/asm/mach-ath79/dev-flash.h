// The SoC's SPI controller with its flash chips, and the NAND flash
// controller with the board's hooks.
#pragma once

#include <zavik/mtd/partitions.h>
#include <zavik/spi/ath79.h>
#include <zavik/spi/spi.h>

namespace zavik {

struct mtd_info;

void ath79_register_spi(ath79_spi_platform_data *pdata, spi_board_info const *info, unsigned n);
void ath79_register_m25p80(flash_platform_data *pdata);
// Two chips joined into one "flash" device carrying the board's partitions.
void ath79_register_m25p80_multi(flash_platform_data *pdata);

// Board data of the NAND flash controller ("ar934x-nfc").
struct ar934x_nfc_platform_data {
  const char *name;
  mtd_partition *parts;
  int nr_parts;
  bool swap_dma;  // the DMA buffer holds 32-bit words of reversed byte order
  int ecc_mode;   // AR934X_NFC_ECC_*
  void (*hw_reset)(bool active);
  void (*select_chip)(int chip_no);
  int (*scan_fixup)(mtd_info *mtd);
};
inline constexpr int AR934X_NFC_ECC_SOFT = 0;
inline constexpr int AR934X_NFC_ECC_HW = 1;
inline constexpr int AR934X_NFC_ECC_SOFT_BCH = 2;

void ath79_nfc_set_select_chip(void (*f)(int chip_no));
void ath79_nfc_set_scan_fixup(int (*f)(mtd_info *mtd));
void ath79_nfc_set_swap_dma(bool enable);
void ath79_nfc_set_ecc_mode(int mode);
void ath79_nfc_set_parts(mtd_partition *parts, int nr_parts);
void ath79_register_nfc();
extern ar934x_nfc_platform_data ath79_nfc_data;

}  // namespace zavik
