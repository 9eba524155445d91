// Board hooks for the NAND and switch drivers of the boot-loader boards: the
// small-page out-of-band layout, chip selects on a GPIO, the SFP link probe
// and the qvpim boards' GPIO latch shared by the NAND data lines and LEDs.
#pragma once

#include <zavik/mtd/mtd.h>
#include <zavik/types.h>

namespace zavik {

// The small-page (16-byte OOB) layout; 0 or -ERANGE for a section past it.
int qvfen_ooblayout_ecc(mtd_info *mtd, int section, mtd_oob_region *oobregion);
int qvfen_ooblayout_free(mtd_info *mtd, int section, mtd_oob_region *oobregion);
int qvkesa_ooblayout_ecc(mtd_info *mtd, int section, mtd_oob_region *oobregion);
int qvkesa_ooblayout_free(mtd_info *mtd, int section, mtd_oob_region *oobregion);
int qvwen_ooblayout_ecc(mtd_info *mtd, int section, mtd_oob_region *oobregion);
int qvwen_ooblayout_free(mtd_info *mtd, int section, mtd_oob_region *oobregion);
int qvoru_ooblayout_ecc(mtd_info *mtd, int section, mtd_oob_region *oobregion);
int qvoru_ooblayout_free(mtd_info *mtd, int section, mtd_oob_region *oobregion);

// Called once the chip is identified: a 512-byte-page chip takes the layout
// above; the qvfen, qvkesa and qvwen chips also allow no sub-page writes
// (their options become exactly that). 0.
int qvfen_nand_scan_fixup(mtd_info *mtd);
int qvkesa_nand_scan_fixup(mtd_info *mtd);
int qvwen_nand_scan_fixup(mtd_info *mtd);
int qvoru_nand_scan_fixup(mtd_info *mtd);

// Chip 0 drives the board's chip-enable GPIO low, any other value high.
void qvfen_nand_select_chip(int chip);
void qvkesa_nand_select_chip(int chip);
void qvwen_nand_select_chip(int chip);
void qvoru_nand_select_chip(int chip);
inline constexpr unsigned QVFEN_GPIO_NAND_NCE = 14;
inline constexpr unsigned QVKESA_GPIO_NAND_NCE = 23;
inline constexpr unsigned QVWEN_GPIO_NAND_NCE = 14;
inline constexpr unsigned QVORU_GPIO_NAND_NCE = 14;

// The SFP port's link for the switch driver: port 6 is up while "SFP LOS"
// (GPIO 21) reads low; other ports -EINVAL.
int qvfen_get_port_link(unsigned port);
inline constexpr unsigned QVFEN_GPIO_SFP_LOS = 21;

// The qvpim latch: clears and sets latch lines with interrupts masked.
void qvpim_latch_change(u32 clear, u32 set);
void qvpima_latch_change(u32 clear, u32 set);
// Switch the shared pins between the NAND logic and the GPIO function.
void qvpim_nand_enable_pins();
void qvpim_nand_disable_pins();
void qvpima_nand_enable_pins();
void qvpima_nand_disable_pins();

// Latch state, for the tests that reset it between cases.
struct qvpim_latch_state {
  u32 value;
  u32 oe;
  u32 oe_base;
};
extern qvpim_latch_state qvpim_latch, qvpima_latch;

}  // namespace zavik
