// The six asynchronous SDR timing modes of NAND chips, in picoseconds, and
// the timing set a chip's parameter page refines.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Fields in declaration order: tBERS, tCCS, tPROG, tR, then tALH .. tWW.
constexpr nand_sdr_timings mode(u32 tADL, u32 tALH, u32 tALS, u32 tAR, u32 tCEA, u32 tCEH, u32 tCH, u32 tCHZ,
                                u32 tCLH, u32 tCLR, u32 tCLS, u32 tCOH, u32 tCS, u32 tDH, u32 tDS, u32 tRC,
                                u32 tREA, u32 tREH, u32 tRHOH, u32 tRHW, u32 tRHZ, u32 tRLOH, u32 tRP, u64 tRST,
                                u32 tWB, u32 tWC, u32 tWH, u32 tWHR, u32 tWP) {
  nand_sdr_timings t{};
  t.tBERS_max = 1000000000ull;
  t.tCCS_min = 500000;
  t.tPROG_max = 1000000000ull;
  t.tR_max = 200000000ull;
  t.tADL_min = tADL, t.tALH_min = tALH, t.tALS_min = tALS, t.tAR_min = tAR, t.tCEA_max = tCEA;
  t.tCEH_min = tCEH, t.tCH_min = tCH, t.tCHZ_max = tCHZ, t.tCLH_min = tCLH, t.tCLR_min = tCLR;
  t.tCLS_min = tCLS, t.tCOH_min = tCOH, t.tCS_min = tCS, t.tDH_min = tDH, t.tDS_min = tDS;
  t.tFEAT_max = 1000000, t.tIR_min = 10000 * (tRC >= 100000), t.tITC_max = 1000000;
  t.tRC_min = tRC, t.tREA_max = tREA, t.tREH_min = tREH, t.tRHOH_min = tRHOH, t.tRHW_min = tRHW;
  t.tRHZ_max = tRHZ, t.tRLOH_min = tRLOH, t.tRP_min = tRP, t.tRR_min = 20000, t.tRST_max = tRST;
  t.tWB_max = tWB, t.tWC_min = tWC, t.tWH_min = tWH, t.tWHR_min = tWHR, t.tWP_min = tWP, t.tWW_min = 100000;
  return t;
}

// tRST is given in ns here (the field holds ps; scaled below).
constexpr nand_sdr_timings onfi_sdr_timings[] = {
    mode(400000, 20000, 50000, 25000, 100000, 20000, 20000, 100000, 20000, 20000, 50000, 0, 70000, 20000,
         40000, 100000, 40000, 30000, 0, 200000, 200000, 0, 50000, 250000000, 200000, 100000, 30000, 120000,
         50000),
    mode(400000, 10000, 25000, 10000, 45000, 20000, 10000, 50000, 10000, 10000, 25000, 15000, 35000, 10000,
         20000, 50000, 30000, 15000, 15000, 100000, 100000, 0, 25000, 500000000, 100000, 45000, 15000, 80000,
         25000),
    mode(400000, 10000, 15000, 10000, 30000, 20000, 10000, 50000, 10000, 10000, 15000, 15000, 25000, 5000,
         15000, 35000, 25000, 15000, 15000, 100000, 100000, 0, 17000, 500000000, 100000, 35000, 15000, 80000,
         17000),
    mode(400000, 5000, 10000, 10000, 25000, 20000, 5000, 50000, 5000, 10000, 10000, 15000, 25000, 5000, 10000,
         30000, 20000, 10000, 15000, 100000, 100000, 0, 15000, 500000000, 100000, 30000, 10000, 80000, 15000),
    mode(400000, 5000, 10000, 10000, 25000, 20000, 5000, 30000, 5000, 10000, 10000, 15000, 20000, 5000, 10000,
         25000, 20000, 10000, 15000, 100000, 100000, 5000, 12000, 500000000, 100000, 25000, 10000, 80000,
         12000),
    mode(400000, 5000, 10000, 10000, 25000, 20000, 5000, 30000, 5000, 10000, 10000, 15000, 15000, 5000, 7000,
         20000, 16000, 7000, 15000, 100000, 100000, 5000, 10000, 500000000, 100000, 20000, 7000, 80000, 10000),
};

}  // namespace

const nand_sdr_timings *onfi_async_timing_mode_to_sdr_timings(int timing_mode) {
  if (timing_mode < 0 || timing_mode >= static_cast<int>(ARRAY_SIZE(onfi_sdr_timings)))
    return ERR_PTR<const nand_sdr_timings>(-EINVAL);
  return &onfi_sdr_timings[timing_mode];
}

int onfi_init_data_interface(nand_chip *chip, nand_data_interface *iface, nand_data_interface_type type,
                             int timing_mode) {
  if (type != NAND_SDR_IFACE)
    return -EINVAL;
  if (timing_mode < 0 || timing_mode >= static_cast<int>(ARRAY_SIZE(onfi_sdr_timings)))
    return -EINVAL;
  iface->type = NAND_SDR_IFACE;
  iface->sdr = onfi_sdr_timings[timing_mode];
  iface->sdr.tRST_max *= 1000;  // ns to ps
  // The chip's own page refines the array timings.
  if (chip->onfi_version) {
    const u8 *p = chip->param_page;
    iface->sdr.tPROG_max = static_cast<u64>(nand_le16(&p[133])) * 1000000ull;
    iface->sdr.tBERS_max = static_cast<u64>(nand_le16(&p[135])) * 1000000ull;
    iface->sdr.tR_max = static_cast<u64>(nand_le16(&p[137])) * 1000000ull;
    iface->sdr.tCCS_min = static_cast<u32>(nand_le16(&p[139])) * 1000u;
  }
  return 0;
}

const nand_data_interface *nand_get_default_data_interface() {
  static nand_data_interface iface;
  iface.type = NAND_SDR_IFACE;
  iface.sdr = onfi_sdr_timings[0];
  iface.sdr.tRST_max *= 1000;
  return &iface;
}

}  // namespace zavik
