// The boot-loader boards' NAND layout and partition table.
#include "qv_nand.h"

#include <zavik/errno.h>
#include <zavik/kernel.h>

namespace zavik {

namespace {

constexpr mtd_oob_region qv_ecc_regions[] = {{8, 3}, {13, 3}};
constexpr mtd_oob_region qv_free_regions[] = {{0, 4}, {4, 1}, {6, 2}, {11, 2}};

template <size_t N>
int qv_region(const mtd_oob_region (&table)[N], int section, mtd_oob_region *region) {
  if (section < 0 || static_cast<size_t>(section) >= N)
    return -ERANGE;
  *region = table[section];
  return 0;
}

int qv_ooblayout_ecc(mtd_info *, int section, mtd_oob_region *region) {
  return qv_region(qv_ecc_regions, section, region);
}
int qv_ooblayout_free(mtd_info *, int section, mtd_oob_region *region) {
  return qv_region(qv_free_regions, section, region);
}

}  // namespace

const mtd_ooblayout_ops qv_nand_sp_ooblayout = {qv_ooblayout_ecc, qv_ooblayout_free};

const mtd_partition qv_nand_partitions[QV_NAND_NR_PARTS] = {
    {"booter", 256 * 1024, 0, MTD_WRITEABLE},
    {"kernel", 3840 * 1024, 256 * 1024, 0},
    {"ubi", MTDPART_SIZ_FULL, MTDPART_OFS_NXTBLK, 0},
};

int qv_nand_scan_register(mtd_info *mtd) {
  if (nand_scan_ident(mtd, 1, nullptr))
    return -ENXIO;
  qv_nand_set_ooblayout(mtd);
  if (nand_scan_tail(mtd))
    return -ENXIO;
  int err = mtd_device_parse_register(mtd, nullptr, nullptr, qv_nand_partitions, QV_NAND_NR_PARTS);
  if (err)
    nand_release(mtd);
  return err;
}

}  // namespace zavik
