// Machine types of the boards this kernel knows, and their setup routines.
// A routine whose board file is not part of the build resolves to NULL (the
// declarations are weak), so its record selects the board but registers nothing.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

enum ath79_mach_type : int {
  ATH79_MACH_GENERIC = 0,
  ATH79_MACH_QVFEN_A = 181,
  ATH79_MACH_QVFEN_B = 182,
  ATH79_MACH_QVFEN_C = 183,
  ATH79_MACH_QVFEN_D = 184,
  ATH79_MACH_QVLYN_A = 185,
  ATH79_MACH_QVLYN_B = 186,
  ATH79_MACH_QVLYN_C = 187,
  ATH79_MACH_QVLYN_D = 188,
  ATH79_MACH_QVLYN_E = 189,
  ATH79_MACH_QVLYN_F = 190,
  ATH79_MACH_QVLYN_G = 191,
  ATH79_MACH_QVLYN_H = 192,
  ATH79_MACH_QVLYN_I = 193,
  ATH79_MACH_QVTAM_A = 194,
  ATH79_MACH_QVPIM = 195,
  ATH79_MACH_QVPIM_A = 196,
  ATH79_MACH_QVPIM_B = 197,
  ATH79_MACH_QVPIM_C = 198,
  ATH79_MACH_QVPIM_D = 199,
  ATH79_MACH_QVDOV_A = 200,
  ATH79_MACH_QVKES_A = 201,
  ATH79_MACH_QVORS_A = 202,
  ATH79_MACH_QVSIL = 203,
  ATH79_MACH_QVWEN_A = 204,
  ATH79_MACH_QVWEN_B = 205,
  ATH79_MACH_QVWEN_C = 206,
  ATH79_MACH_QVWEN_D = 207,
  ATH79_MACH_QVBRO = 208,
  ATH79_MACH_QVTUK = 209,
  ATH79_MACH_QVZEM = 210,
  ATH79_MACH_QVZEM_O = 211,
  ATH79_MACH_QVVAY = 212,
  ATH79_MACH_QVVAY_R = 213,
  ATH79_MACH_QVVAY_G = 214,
  ATH79_MACH_QVORU_A = 215,
  ATH79_MACH_QVORU_B = 216,
};

// Board setup routines, defined by the board files.
__weak void qvfena_setup();
__weak void qvfenb_setup();
__weak void qvfenc_setup();
__weak void qvfend_setup();
__weak void qvlyna_setup();
__weak void qvlynb_setup();
__weak void qvlync_setup();
__weak void qvlynd_setup();
__weak void qvlyne_setup();
__weak void qvlynf_setup();
__weak void qvlyng_setup();
__weak void qvlynh_setup();
__weak void qvlyni_setup();
__weak void qvtama_setup();
__weak void qvpim_setup();
__weak void qvpima_setup();
__weak void qvpimb_setup();
__weak void qvpimc_setup();
__weak void qvpimd_setup();
__weak void qvdova_setup();
__weak void qvkesa_setup();
__weak void qvorsa_setup();
__weak void qvsil_setup();
__weak void qvwena_setup();
__weak void qvwenb_setup();
__weak void qvwenc_setup();
__weak void qvwend_setup();
__weak void qvbro_setup();
__weak void qvtuk_setup();
__weak void qvzem_setup();
__weak void qvzemo_setup();
__weak void qvvay_setup();
__weak void qvvayr_setup();
__weak void qvvayg_setup();
__weak void qvoru_setup();

}  // namespace zavik
