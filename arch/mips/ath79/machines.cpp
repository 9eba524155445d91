// The machine table: the generic record first, then one record per board in
// the order of the board files. Records whose setup routine names the board
// from the boot loader's configuration carry no display name of their own.
#include <asm/mach-ath79/machtypes.h>
#include <asm/mips_machine.h>

namespace zavik {

#define QV_NAME(model) "Quenholt Pellmarrow " model

__section(".mips.machines.init") __used const mips_machine mips_machines[] = {
    {ATH79_MACH_GENERIC, "Generic", "Generic AR71XX/AR724X/AR913X based board", nullptr},

    {ATH79_MACH_QVFEN_A, "qvfen-a", nullptr, qvfena_setup},
    {ATH79_MACH_QVFEN_C, "qvfen-c", nullptr, qvfenc_setup},
    {ATH79_MACH_QVFEN_D, "qvfen-d", nullptr, qvfend_setup},
    {ATH79_MACH_QVFEN_B, "qvfen-b", nullptr, qvfenb_setup},

    {ATH79_MACH_QVLYN_I, "qvlyn-i", QV_NAME("LYN-I"), qvlyni_setup},
    {ATH79_MACH_QVLYN_H, "qvlyn-h", QV_NAME("LYN-H"), qvlynh_setup},
    {ATH79_MACH_QVLYN_G, "qvlyn-g", QV_NAME("LYN-G"), qvlyng_setup},
    {ATH79_MACH_QVLYN_F, "qvlyn-f", QV_NAME("LYN-F"), qvlynf_setup},
    {ATH79_MACH_QVLYN_E, "qvlyn-e", QV_NAME("LYN-E"), qvlyne_setup},
    {ATH79_MACH_QVLYN_D, "qvlyn-d", QV_NAME("LYN-D"), qvlynd_setup},
    {ATH79_MACH_QVLYN_C, "qvlyn-c", QV_NAME("LYN-C"), qvlync_setup},
    {ATH79_MACH_QVLYN_B, "qvlyn-b", QV_NAME("LYN-B"), qvlynb_setup},
    {ATH79_MACH_QVLYN_A, "qvlyn-a", QV_NAME("LYN-A"), qvlyna_setup},

    {ATH79_MACH_QVPIM_D, "qvpim-d", QV_NAME("PIM-D"), qvpimd_setup},
    {ATH79_MACH_QVPIM_C, "qvpim-c", QV_NAME("PIM-C"), qvpimc_setup},
    {ATH79_MACH_QVPIM_A, "qvpim-a", QV_NAME("PIM-A"), qvpima_setup},
    {ATH79_MACH_QVPIM, "qvpim", QV_NAME("PIM"), qvpim_setup},

    {ATH79_MACH_QVTAM_A, "qvtam-a", nullptr, qvtama_setup},
    {ATH79_MACH_QVKES_A, "qvkes-a", nullptr, qvkesa_setup},
    {ATH79_MACH_QVWEN_B, "qvwen-b", QV_NAME("WEN-B"), qvwenb_setup},
    {ATH79_MACH_QVWEN_A, "qvwen-a", QV_NAME("WEN-A"), qvwena_setup},

    {ATH79_MACH_QVORS_A, "qvors-a", nullptr, qvorsa_setup},
    {ATH79_MACH_QVVAY_G, "qvvay-g", nullptr, qvvayg_setup},
    {ATH79_MACH_QVZEM, "qvzem", nullptr, qvzem_setup},
    {ATH79_MACH_QVBRO, "qvbro", nullptr, qvbro_setup},
    {ATH79_MACH_QVVAY_R, "qvvay-r", nullptr, qvvayr_setup},
    {ATH79_MACH_QVVAY, "qvvay", nullptr, qvvay_setup},
    {ATH79_MACH_QVTUK, "qvtuk", nullptr, qvtuk_setup},
    {ATH79_MACH_QVPIM_B, "qvpim-b", nullptr, qvpimb_setup},
    {ATH79_MACH_QVWEN_D, "qvwen-d", nullptr, qvwend_setup},
    {ATH79_MACH_QVWEN_C, "qvwen-c", nullptr, qvwenc_setup},
    {ATH79_MACH_QVDOV_A, "qvdov-a", nullptr, qvdova_setup},
    {ATH79_MACH_QVSIL, "qvsil", nullptr, qvsil_setup},
    {ATH79_MACH_QVZEM_O, "qvzem-o", nullptr, qvzemo_setup},

    {ATH79_MACH_QVORU_B, "qvoru-b", QV_NAME("ORU-B"), qvoru_setup},
    {ATH79_MACH_QVORU_A, "qvoru-a", QV_NAME("ORU-A"), qvoru_setup},
};

const size_t mips_machines_count = ARRAY_SIZE(mips_machines);

static_assert(ARRAY_SIZE(mips_machines) == 37);

}  // namespace zavik
