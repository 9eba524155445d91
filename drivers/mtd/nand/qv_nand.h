// What the boot-loader boards' NAND drivers share: the out-of-band layout of
// their 512-byte-page chips and the fixed partition table.
#pragma once

#include <zavik/mtd/partitions.h>
#include <zavik/mtd/rawnand.h>

namespace zavik {

// ECC in bytes 8-10 and 13-15; free bytes 0-3, 4, 6-7 and 11-12 (byte 5 is
// the factory marker).
extern const mtd_ooblayout_ops qv_nand_sp_ooblayout;

// "booter" (read-only), "kernel" and "ubi" over the rest of the chip.
inline constexpr int QV_NAND_NR_PARTS = 3;
extern const mtd_partition qv_nand_partitions[QV_NAND_NR_PARTS];

// Installs the board layout on chips of 512-byte pages; larger pages keep
// the scan's default.
inline void qv_nand_set_ooblayout(mtd_info *mtd) {
  if (mtd->writesize == 512)
    mtd_set_ooblayout(mtd, &qv_nand_sp_ooblayout);
}

// The settings the board drivers share: 25 µs chip delay, software Hamming
// ECC, no partial-page programs.
inline void qv_nand_chip_defaults(nand_chip *chip) {
  chip->chip_delay = 25;
  chip->ecc.mode = NAND_ECC_SOFT;
  chip->ecc.algo = NAND_ECC_HAMMING;
  chip->options = NAND_NO_SUBPAGE_WRITE;
}

// Identifies the chip, installs the layout, finishes the scan and registers
// the partitions; a failed scan gives -ENXIO, a failed registration its error
// with the chip released.
int qv_nand_scan_register(mtd_info *mtd);

}  // namespace zavik
