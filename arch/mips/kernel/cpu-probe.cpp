// Processor identification: cpu_probe names the processor from PRId and fills
// cpu_data from the Config registers (or, for the legacy company, from fixed
// per-processor values); the feature options switch parts of it off.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/watch.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

// Builds the processor record in stages: cpu_probe dispatches on the company field of PRId, a
// company routine names the model and usually runs decode_configs, and the FPU and virtualisation
// probes then refine the result. Later stages read what earlier ones stored, so the order matters:
// the model picks the FTLB controls, Config0 gives the ISA level that later decoders test, and the
// options decide whether an FPU is probed. Most hardware probes write a register, read back what
// stuck and restore it. The option handlers at the end change the finished record and mostly also
// set a flag that cpu_probe consults.
cpuinfo_mips cpu_data[NR_CPUS];
const char *cpu_name[NR_CPUS];
const char *__elf_platform;
unsigned int elf_hwcap;

int mips_fpu_disabled;
int mips_dsp_disabled;
bool mips_htw_disabled;
bool mips_ftlb_disabled;
// Set once configure_ftlb has accepted a geometry; ftlb_disable does nothing while this is false.
bool mips_has_ftlb_configured;
// The FCSR mask as it stood before cpu_probe_fpu replaced it with the measured one;
// cpu_set_nofpu_opts puts it back when the FPU is given up.
u32 mips_nofpu_msk31;

// The NaN policy, one of the IEEE754_ values. cpu_set_nofpu_2008 and cpu_set_nan_2008 derive their
// results from it, so they must run again whenever it changes.
int ieee754;
bool mips_use_nan_legacy;
bool mips_use_nan_2008;

namespace {

// FCSR and FIR bits used by the FPU probe.
constexpr u32 FPU_CSR_ABS2008 = 1u << 19;
constexpr u32 FPU_CSR_NAN2008 = 1u << 18;
constexpr u32 FPU_CSR_2008 = FPU_CSR_ABS2008 | FPU_CSR_NAN2008;
constexpr u32 MIPS_FPIR_3D = 1u << 19;
constexpr u32 MIPS_FPIR_HAS2008 = 1u << 23;
constexpr u32 MIPS_FPIR_UFRP = 1u << 28;
constexpr u32 MIPS_FPIR_FREP = 1u << 29;
// The synthetic FIR of a processor without FPU.
constexpr u32 MIPS_FPIR_SD = 0x30000;    // single and double
constexpr u32 MIPS_FPIR_F64LW = 0x700000;  // 64-bit registers, long and word formats
constexpr u32 MIPS_FPIR_2008 = 0x800000;

// Bits 22..18, which include both FPU_CSR_2008 bits. This is the starting mask until a legacy
// table entry or the FPU probe replaces it.
constexpr u32 FPU_MSK31_RESERVED = 0x007c0000;

// The 32-bit and 64-bit sets are cumulative up to release 2, so an R2 processor also carries the
// R1 bit. The release 6 sets leave out the older bits, because that release removed instructions.
constexpr u32 ISA_M32R1 = MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1;
constexpr u32 ISA_M32R2 = ISA_M32R1 | MIPS_CPU_ISA_M32R2;
constexpr u32 ISA_M64R1 = MIPS_CPU_ISA_II | MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V |
                          MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M64R1;
constexpr u32 ISA_M64R2 = ISA_M64R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2;
constexpr u32 ISA_M32R6 = MIPS_CPU_ISA_M32R6;
constexpr u32 ISA_M64R6 = MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
// Release 6 has to be listed explicitly here and in ISA_R2_ON, since its sets do not contain the
// R1 or R2 bits.
constexpr u32 ISA_R1_ON = MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M64R2 |
                          MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
constexpr u32 ISA_R2_ON = MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;

bool isa_r1_on(const cpuinfo_mips *c) { return c->isa_level & ISA_R1_ON; }
bool isa_r6(const cpuinfo_mips *c) { return c->isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6); }

// ---------------------------------------------------------------- NaN and FPU settings

void cpu_set_nan_2008(cpuinfo_mips *c) {
  bool legacy = c->options & MIPS_CPU_NAN_LEGACY;
  bool nan2008 = c->options & MIPS_CPU_NAN_2008;
  switch (ieee754) {
    case IEEE754_STRICT:
      mips_use_nan_legacy = legacy;
      mips_use_nan_2008 = nan2008;
      break;
    case IEEE754_LEGACY:
      mips_use_nan_legacy = legacy;
      mips_use_nan_2008 = !legacy;
      break;
    case IEEE754_2008:
      mips_use_nan_legacy = !nan2008;
      mips_use_nan_2008 = nan2008;
      break;
    case IEEE754_RELAXED:
      mips_use_nan_legacy = true;
      mips_use_nan_2008 = true;
      break;
  }
}

// The NaN options a processor without FPU advertises, by ieee754 mode.
void cpu_set_nofpu_2008(cpuinfo_mips *c) {
  // Both encodings are cleared first, so the routine can run again after a mode change without
  // keeping the previous mode's choice.
  c->options &= ~(MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008);
  c->fpu_csr31 &= ~FPU_CSR_2008;
  c->fpu_msk31 &= ~FPU_CSR_2008;
  switch (ieee754) {
    case IEEE754_STRICT:
      if (isa_r1_on(c)) {
        c->options |= MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008;
      } else {
        c->options |= MIPS_CPU_NAN_LEGACY;
        // A bit set in fpu_msk31 is one that user programs cannot change. With fpu_csr31 left
        // clear, the 2008 bits are therefore fixed at zero.
        c->fpu_msk31 |= FPU_CSR_2008;
      }
      break;
    case IEEE754_LEGACY:
      c->options |= MIPS_CPU_NAN_LEGACY;
      c->fpu_msk31 |= FPU_CSR_2008;
      break;
    case IEEE754_2008:
      c->options |= MIPS_CPU_NAN_2008;
      // Here the 2008 bits are fixed at one: fpu_csr31 supplies the value and fpu_msk31 stops it
      // from being changed.
      c->fpu_csr31 |= FPU_CSR_2008;
      c->fpu_msk31 |= FPU_CSR_2008;
      break;
    case IEEE754_RELAXED:
      c->options |= MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008;
      break;
  }
}

// Makes up an FIR value from the ISA level and NaN options. An R2 processor that advertises 2008
// NaNs gets 0x30000 | 0x700000 | 0x800000 = 0xf30000.
void cpu_set_nofpu_id(cpuinfo_mips *c) {
  u32 value = 0;
  if (c->isa_level & ISA_R1_ON)
    value |= MIPS_FPIR_SD;
  if (c->isa_level & ISA_R2_ON)
    value |= MIPS_FPIR_F64LW;
  if (c->options & MIPS_CPU_NAN_2008)
    value |= MIPS_FPIR_2008;
  c->fpu_id = value;
}

// Turns the record into that of a processor without FPU. The mask is restored before
// cpu_set_nofpu_2008 edits it, and the NaN switches and the FIR value come after because both read
// the options which that call sets.
void cpu_set_nofpu_opts(cpuinfo_mips *c) {
  c->options &= ~MIPS_CPU_FPU;
  c->fpu_msk31 = mips_nofpu_msk31;
  cpu_set_nofpu_2008(c);
  cpu_set_nan_2008(c);
  cpu_set_nofpu_id(c);
}

// Finds out which NaN encodings the FPU supports by trying the 2008 bits as zeros and as ones. It
// needs coprocessor 1 enabled, so cpu_probe_fpu calls it before restoring Status.
void cpu_set_fpu_2008(cpuinfo_mips *c) {
  if (isa_r1_on(c) && (c->fpu_id & MIPS_FPIR_HAS2008)) {
    u32 fcsr = read_fpu_fcsr();
    write_fpu_fcsr(fcsr & ~FPU_CSR_2008);
    u32 a = read_fpu_fcsr();
    write_fpu_fcsr(fcsr | FPU_CSR_2008);
    u32 b = read_fpu_fcsr();
    write_fpu_fcsr(fcsr);
    // A NaN bit that can read zero means legacy is available, and one that can read one means 2008
    // is. A switchable bit yields both options; a bit stuck at one yields 2008 alone.
    if (!(a & FPU_CSR_NAN2008))
      c->options |= MIPS_CPU_NAN_LEGACY;
    if (b & FPU_CSR_NAN2008)
      c->options |= MIPS_CPU_NAN_2008;
    static constexpr u32 bits_2008[] = {FPU_CSR_ABS2008, FPU_CSR_NAN2008};
    for (u32 bit : bits_2008) {
      // A bit that differs between the two reads is writable and leaves the mask. A fixed bit
      // keeps its mask setting, and its hardware value goes into fpu_csr31.
      if ((a ^ b) & bit)
        c->fpu_msk31 &= ~bit;
      else
        c->fpu_csr31 |= fcsr & bit;
    }
  } else {
    c->options |= MIPS_CPU_NAN_LEGACY;
  }
}

void cpu_probe_fpu(cpuinfo_mips *c) {
  u32 status = read_c0_status();
  // FIR and FCSR can be accessed only with coprocessor 1 enabled, so the old Status goes back
  // after the last FPU access.
  write_c0_status(status | ST0_CU1);
  c->fpu_id = read_fpu_fir();
  // Saved before the measurement below overwrites it, for a later cpu_set_nofpu_opts.
  mips_nofpu_msk31 = c->fpu_msk31;
  if (isa_r1_on(c)) {
    if (c->fpu_id & MIPS_FPIR_3D)
      c->ases |= MIPS_ASE_MIPS3D;
    if (c->fpu_id & MIPS_FPIR_UFRP)
      c->options |= MIPS_CPU_UFR;
    if (c->fpu_id & MIPS_FPIR_FREP)
      c->options |= MIPS_CPU_FRE;
  }
  // Which control/status bits user programs may change.
  u32 fcsr = read_fpu_fcsr();
  write_fpu_fcsr(fcsr & 0x3ffff);
  u32 a = read_fpu_fcsr();
  write_fpu_fcsr(fcsr | ~0x3ffffu);
  u32 b = read_fpu_fcsr();
  write_fpu_fcsr(fcsr);
  // The two reads differ just in the writable upper bits. Those and the low 18 bits are cleared in
  // the mask; what remains set cannot be changed. If only bit 24 responds, the mask is 0xfefc0000.
  c->fpu_msk31 = ~((a ^ b) | 0x3ffff);
  cpu_set_fpu_2008(c);
  write_c0_status(status);
  cpu_set_nan_2008(c);
}

// ---------------------------------------------------------------- FTLB

constexpr unsigned FTLB_EN = 1u << 0;
constexpr unsigned FTLB_SET_PROB = 1u << 1;

// Turns the fixed-page-size TLB on or off; 0 on success.
int set_ftlb_enable(cpuinfo_mips *c, unsigned flags) {
  switch (c->cputype) {
    case CPU_PROAPTIV:
    case CPU_P5600:
    case CPU_P6600: {
      u32 config = read_c0_config6() & ~(1u << 15);
      if (flags & FTLB_EN)
        config |= 1u << 15;
      if (flags & FTLB_SET_PROB) {
        // The two-bit field follows from the ratio of all entries to VTLB entries: 576 entries
        // over a VTLB of 64 give 9 and select 2. A zero VTLB size gives ratio 0 and selects 3
        // instead of dividing by zero. The sizes are known only after the Config decode.
        config &= ~(3u << 16);
        int ratio = c->tlbsizevtlb ? c->tlbsize / c->tlbsizevtlb : 0;
        config |= (ratio >= 12 ? 1u : ratio >= 6 ? 2u : 3u) << 16;
      }
      write_c0_config6(config);
      back_to_back_c0_hazard();
      return 0;
    }
    case CPU_I6400:
    case CPU_I6500:
      return (flags & FTLB_EN) ? 0 : 1;  // cannot be turned off
    case CPU_LOONGSON3:
      write_c0_diag(0x300c);  // flush all TLBs first
      // The bit works the other way round here: clearing it enables the FTLB and setting it
      // disables it.
      if (flags & FTLB_EN)
        write_c0_config6(read_c0_config6() & ~(1u << 22));
      else
        write_c0_config6(read_c0_config6() | (1u << 22));
      back_to_back_c0_hazard();
      return 0;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------- Config decode

u32 decode_config0(cpuinfo_mips *c) {
  u32 config0 = read_c0_config();
  u32 mt = (config0 & MIPS_CONF_MT) >> MIPS_CONF_MT_SHIFT;
  if (mt == 1)
    c->options |= MIPS_CPU_TLB;
  if (mt == 4)
    c->options |= MIPS_CPU_TLB | MIPS_CPU_FTLB;

  // Architecture type (AT) and release (AR).
  u32 at = (config0 & MIPS_CONF_AT) >> MIPS_CONF_AT_SHIFT;
  u32 ar = (config0 & MIPS_CONF_AR) >> MIPS_CONF_AR_SHIFT;
  // Type and release are packed into one value with the type in the high digit, so type 2 with
  // release 1 becomes 0x21 and selects the MIPS64 R2 set. A combination without a case panics.
  switch (at << 4 | ar) {
    case 0x00: c->isa_level |= ISA_M32R1; break;
    case 0x01: c->isa_level |= ISA_M32R2; break;
    case 0x02: c->isa_level |= ISA_M32R6; break;
    case 0x20: c->isa_level |= ISA_M64R1; break;
    case 0x21: c->isa_level |= ISA_M64R2; break;
    case 0x22: c->isa_level |= ISA_M64R6; break;
    default: panic(KERN_ERR "Unsupported ISA type, c0.config0: %d.", config0);
  }
  return config0 & MIPS_CONF_M;
}

u32 decode_config1(cpuinfo_mips *c) {
  u32 config1 = read_c0_config1();
  if (config1 & (1u << 5))
    c->ases |= MIPS_ASE_MDMX;
  if (config1 & (1u << 4))
    c->options |= MIPS_CPU_PERF;
  if (config1 & (1u << 3))
    c->options |= MIPS_CPU_WATCH;
  if (config1 & (1u << 2))
    c->ases |= MIPS_ASE_MIPS16;
  if (config1 & (1u << 1))
    c->options |= MIPS_CPU_EJTAG;
  if (config1 & (1u << 0))
    c->options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
  // The six-bit field holds the size minus one, giving 1 to 64 entries. They all count as VTLB
  // until decode_config4 adds to them.
  c->tlbsize = static_cast<s32>(((config1 >> 25) & 0x3f) + 1);
  c->tlbsizevtlb = c->tlbsize;
  c->tlbsizeftlbsets = 0;
  return config1 & MIPS_CONF_M;
}

u32 decode_config2(cpuinfo_mips *c) {
  u32 config2 = read_c0_config2();
  // The flag starts as not present in decode_configs; a non-zero field here is what clears it.
  if (config2 & 0xf0)
    c->scache.flags &= ~MIPS_CACHE_NOT_PRESENT;
  return config2 & MIPS_CONF_M;
}

// One row of a Config decode table: the register bit to test, and the bits to set in ases or
// options when it is set.
struct config_bit {
  u8 bit;
  bool ase;  // an ASE bit rather than an option bit
  u64 value;
};

// Config3 bits that map one-to-one onto ASE or option bits.
constexpr config_bit config3_bits[] = {
    {1, true, MIPS_ASE_SMARTMIPS},  {1, false, MIPS_CPU_RIXI | MIPS_CPU_CTXTC},
    {12, false, MIPS_CPU_RIXI},     {9, false, MIPS_CPU_CTXTC},
    {10, true, MIPS_ASE_DSP},       {11, true, MIPS_ASE_DSP2P},
    {5, false, MIPS_CPU_VINT},      {6, false, MIPS_CPU_VEIC},
    {7, false, MIPS_CPU_LPA},       {2, true, MIPS_ASE_MIPSMT},
    {13, false, MIPS_CPU_ULRI},     {23, true, MIPS_ASE_VZ},
    {25, false, MIPS_CPU_SEGMENTS}, {26, false, MIPS_CPU_BADINSTR},
    {27, false, MIPS_CPU_BADINSTRP}, {28, true, MIPS_ASE_MSA},
    {24, false, MIPS_CPU_HTW},      {3, false, MIPS_CPU_CDMM},
    {4, false, MIPS_CPU_SP},
};

void apply_bits(cpuinfo_mips *c, u32 reg, const config_bit *bits, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!(reg & (1u << bits[i].bit)))
      continue;
    // ases is 32 bits wide while options takes the full 64-bit value, so an ASE constant must fit
    // in the low half.
    if (bits[i].ase)
      c->ases |= static_cast<u32>(bits[i].value);
    else
      c->options |= bits[i].value;
  }
}

u32 decode_config3(cpuinfo_mips *c) {
  u32 config3 = read_c0_config3();
  apply_bits(c, config3, config3_bits, ARRAY_SIZE(config3_bits));
  // The table already maps bit 11 to revision 2 of the DSP ASE; on release 6 the same bit also
  // means revision 3. This needs the ISA level from decode_config0.
  if ((config3 & (1u << 11)) && isa_r6(c))
    c->ases |= MIPS_ASE_DSP3;
  if (config3 & (3u << 14))
    c->options |= MIPS_CPU_MICROMIPS;
  if (config3 & (1u << 24))
    c->htw_seq = 0;
  return config3 & MIPS_CONF_M;
}

// Sets the FTLB page size to 4 KiB; the geometry counts only when the size sticks.
void configure_ftlb(cpuinfo_mips *c, u32 config4, u32 page_field_mask) {
  // Starts from the VTLB alone, which is the right total for the early returns below, when the
  // FTLB is disabled or refuses the page size.
  c->tlbsize = c->tlbsizevtlb;
  if (mips_ftlb_disabled)
    return;
  u32 newcfg = (config4 & ~page_field_mask) | (1u << 8);
  write_c0_config4(newcfg);
  back_to_back_c0_hazard();
  config4 = read_c0_config4();
  // Unsupported sizes do not stick, so a mismatch means the FTLB cannot hold this kernel's pages.
  // It is switched off and flagged, which also keeps decode_configs from enabling it again.
  if (config4 != newcfg) {
    pr_err("PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n", 0x1000ul, config4);
    set_ftlb_enable(c, 0);
    mips_ftlb_disabled = true;
    return;
  }
  // The ways field is stored minus two and the sets field as a power of two. Fields of 2 and 7
  // give 4 ways of 128 sets, 512 entries; with a VTLB of 64 the total is 576.
  c->tlbsizeftlbways = static_cast<s32>(((config4 >> 4) & 0xf) + 2);
  c->tlbsizeftlbsets = 1 << (config4 & 0xf);
  c->tlbsize = c->tlbsizevtlb + c->tlbsizeftlbways * c->tlbsizeftlbsets;
  mips_has_ftlb_configured = true;
}

u32 decode_config4(cpuinfo_mips *c) {
  u32 config4 = read_c0_config4();
  if (((config4 >> 29) & 3) == 2)
    c->options |= MIPS_CPU_TLBINV;

  u32 mmuext = (config4 >> 14) & 3;
  // On release 6 the layout is chosen from the TLB type that decode_config0 found, not from this
  // register's own field.
  if (isa_r6(c))
    mmuext = (c->options & MIPS_CPU_FTLB) ? 3 : 0;
  switch (mmuext) {
    case 1:
      // The low byte counts further blocks of 64 entries: a Config1 size of 64 with a value of 3
      // gives 256, all of them VTLB.
      c->tlbsize += static_cast<s32>((config4 & 0xff) * 64);
      c->tlbsizevtlb = c->tlbsize;
      break;
    case 2:
      configure_ftlb(c, config4, 0x7u << 8);
      break;
    case 3:
      // The VTLB size has to be complete before configure_ftlb runs, because that routine bases
      // the total on it. The two layouts also differ in the width of the page size field, hence
      // the mask argument.
      c->tlbsizevtlb = c->tlbsize + static_cast<s32>(((config4 >> 24) & 0xf) * 64);
      configure_ftlb(c, config4, 0x1fu << 8);
      break;
    default:
      break;
  }

  c->kscratch_mask = (config4 >> 16) & 0xff;
  WARN(config4 & (1u << 28), "Extended ASIDs are not used by this kernel\n");
  return config4 & MIPS_CONF_M;
}

u32 decode_config5(cpuinfo_mips *c) {
  u32 config5 = read_c0_config5();
  // Both bits are cleared in the register itself before the feature bits are read from the same
  // value.
  config5 &= ~((1u << 2) | (1u << 9));  // UFR, UFE
  write_c0_config5(config5);
  if (config5 & (1u << 28))
    c->options |= MIPS_CPU_EVA;
  if (config5 & (1u << 3))
    c->options |= MIPS_CPU_MAAR;
  if (config5 & (1u << 4))
    c->options |= MIPS_CPU_RW_LLB;
  if (config5 & (1u << 5))
    c->options |= MIPS_CPU_MVH;
  if ((config5 & (1u << 7)) && isa_r6(c))
    c->options |= MIPS_CPU_VP;
  if (config5 & (1u << 14))
    c->ases |= MIPS_ASE_MIPS16E2;
  return config5 & MIPS_CONF_M;
}

void decode_configs(cpuinfo_mips *c) {
  // Assigned rather than merged, so options set before this call are lost. Company routines
  // therefore add or remove their own options after it.
  c->options = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC | MIPS_CPU_MCHECK |
               MIPS_CPU_LLSC;
  c->scache.flags = MIPS_CACHE_NOT_PRESENT;
  // Depends on the cputype set by the caller; with a type still unknown the call changes nothing
  // and returns 1.
  if (!mips_ftlb_disabled)
    set_ftlb_enable(c, FTLB_EN);

  // A processor without Config1 cannot be described.
  BUG_ON(!decode_config0(c));
  // Each decoder returns the M bit, so the chain stops at the first register without a successor
  // and never reads a missing one.
  if (decode_config1(c) && decode_config2(c) && decode_config3(c) && decode_config4(c))
    decode_config5(c);

  // The EBase write gate: either it reads set, or setting it (with BEV on) sticks.
  u32 ebase = read_c0_ebase();
  if (ebase & MIPS_EBASE_WG) {
    c->options |= MIPS_CPU_EBASE_WG;
  } else {
    // EBase may be changed only while BEV is set, so the trial write sits between the two Status
    // writes. If the gate bit sticks, the old EBase is written back.
    u32 status = read_c0_status();
    write_c0_status(status | ST0_BEV);
    write_c0_ebase(ebase | MIPS_EBASE_WG);
    back_to_back_c0_hazard();
    write_c0_status(status);
    if (read_c0_ebase() & MIPS_EBASE_WG) {
      c->options |= MIPS_CPU_EBASE_WG;
      write_c0_ebase(ebase);
    }
  }

  // The second call can set the replacement probability because tlbsize and tlbsizevtlb are now
  // known. The flag is tested again since configure_ftlb may have set it in the meantime.
  if (!mips_ftlb_disabled)
    set_ftlb_enable(c, FTLB_EN | FTLB_SET_PROB);

  mips_probe_watch_registers(c);
  cpu_set_core(c, read_c0_ebase() & MIPS_EBASE_CPUNUM);
}

// ---------------------------------------------------------------- virtualisation

// A set probe: the bits that stick when written as ones.
#define ZAVIK_GC0_PROBES(name, reg, sel)                 \
  [[maybe_unused]] u32 gc0_set_probe_##name(u32 bits) {  \
    u32 t = read_gc0_##name();                           \
    write_gc0_##name(t | bits);                          \
    u32 r = read_gc0_##name();                           \
    write_gc0_##name(t);                                 \
    return r;                                            \
  }                                                      \
  [[maybe_unused]] u32 gc0_toggle_probe_##name(u32 bits, u32 *dyn) { \
    u32 t = read_gc0_##name();                           \
    write_gc0_##name(t ^ bits);                          \
    u32 r = read_gc0_##name();                           \
    write_gc0_##name(t);                                 \
    *dyn = t ^ r;                                        \
    return t | *dyn;                                     \
  }
// Generates a set probe and a toggle probe for each listed register. The toggle probe reports
// changeable bits in dyn and returns the bits that are or can be one: starting from 0x1, toggling
// 0x9 with both bits writable reads 0x8, so dyn and the result are both 0x9.
ZAVIK_GC0_REGISTERS(ZAVIK_GC0_PROBES)
#undef ZAVIK_GC0_PROBES

void guest_option(cpuinfo_mips *c, u32 result, u32 dyn, unsigned bit, u64 option, bool dynamic) {
  if (result & (1u << bit))
    c->guest.options |= option;
  if (dynamic && (dyn & (1u << bit)))
    c->guest.options_dyn |= option;
}

// Probes the root-side guest controls first, then walks the guest Config registers. Bit n of
// guest.conf records that guest Config n exists, and the walk returns at the first register whose
// M bit cannot be set.
void cpu_probe_vz(cpuinfo_mips *c) {
  u32 ctl0 = read_c0_guestctl0();
  if (ctl0 & (1u << 19))
    c->options |= MIPS_CPU_GUESTCTL0EXT;
  if (ctl0 & (1u << 22))
    c->options |= MIPS_CPU_GUESTCTL1;
  if (ctl0 & (1u << 7))
    c->options |= MIPS_CPU_GUESTCTL2;
  if (!(ctl0 & (1u << 9))) {
    c->options |= MIPS_CPU_GUESTID;
    // GuestCtl1 is zeroed before bit 8 is tried in GuestCtl0. If the bit sticks, the original
    // GuestCtl0 is restored and the feature recorded.
    write_c0_guestctl1(0);
    write_c0_guestctl0(ctl0 | (1u << 8));
    if (read_c0_guestctl0() & (1u << 8)) {
      write_c0_guestctl0(ctl0);
      c->options |= MIPS_CPU_DRG;
    }
  }
  if ((c->options & MIPS_CPU_GUESTCTL1) && (c->options & MIPS_CPU_GUESTID)) {
    // Writing all ones leaves just the implemented ID bits: with three of them the mask reads 7.
    // The timer offset mask below is found in the same way.
    write_c0_guestctl1(0xff);
    c->guestid_mask = read_c0_guestctl1() & 0xff;
    write_c0_guestctl1(0);
  }
  write_c0_gtoffset(0xffffffff);
  c->gtoffset_mask = read_c0_gtoffset();
  write_c0_gtoffset(0);

  u32 dyn, r = gc0_set_probe_config(0x80000000u);
  if (!(r & MIPS_CONF_M))
    return;
  c->guest.conf |= 1u << 1;
  // The mask toggles bit 31 for the next register and bits 4, 3 and 0 for the three options
  // recorded below.
  r = gc0_toggle_probe_config1(0x80000019u, &dyn);
  guest_option(c, r, dyn, 0, MIPS_CPU_FPU, true);
  guest_option(c, r, dyn, 3, MIPS_CPU_WATCH, true);
  guest_option(c, r, dyn, 4, MIPS_CPU_PERF, true);
  if (!(r & MIPS_CONF_M))
    return;
  c->guest.conf |= 1u << 2;
  r = gc0_set_probe_config2(0x80000000u);
  if (!(r & MIPS_CONF_M))
    return;
  c->guest.conf |= 1u << 3;
  r = gc0_toggle_probe_config3(0x90002200u, &dyn);
  guest_option(c, r, dyn, 9, MIPS_CPU_CTXTC, true);
  guest_option(c, r, dyn, 24, MIPS_CPU_HTW, false);
  guest_option(c, r, dyn, 13, MIPS_CPU_ULRI, false);
  guest_option(c, r, dyn, 25, MIPS_CPU_SEGMENTS, false);
  guest_option(c, r, dyn, 26, MIPS_CPU_BADINSTR, false);
  guest_option(c, r, dyn, 27, MIPS_CPU_BADINSTRP, false);
  if (r & (1u << 28))
    c->guest.ases |= MIPS_ASE_MSA;
  if (dyn & (1u << 28))
    c->guest.ases_dyn |= MIPS_ASE_MSA;
  if (!(r & MIPS_CONF_M))
    return;
  c->guest.conf |= 1u << 4;
  // Bits 23..16 are tried as ones; those that stick are the scratch registers a guest can be
  // given.
  r = gc0_set_probe_config4(0x80ff0000u);
  c->guest.kscratch_mask = static_cast<u8>((r >> 16) & 0xff);
  if (!(r & MIPS_CONF_M))
    return;
  c->guest.conf |= 1u << 5;
  r = gc0_toggle_probe_config5(0x80000028u, &dyn);
  guest_option(c, r, dyn, 3, MIPS_CPU_MAAR, true);
  guest_option(c, r, dyn, 4, MIPS_CPU_RW_LLB, false);
  guest_option(c, r, dyn, 5, MIPS_CPU_MVH, false);
  if (r & MIPS_CONF_M)
    c->guest.conf |= 1u << 6;
}

// ---------------------------------------------------------------- the catalogue

struct cpu_model {
  u8 impl;
  u32 type;
  const char *name;
  u32 writecombine;
};

// MIPS Technologies, by implementation.
constexpr cpu_model mips_models[] = {
    {0x00, CPU_QEMU_GENERIC, "MIPS GENERIC QEMU", _CACHE_UNCACHED},
    {0x80, CPU_4KC, "MIPS 4Kc", _CACHE_UNCACHED},
    {0x81, CPU_5KC, "MIPS 5Kc", _CACHE_UNCACHED},
    {0x82, CPU_20KC, "MIPS 20Kc", _CACHE_UNCACHED},
    {0x84, CPU_4KEC, "MIPS 4KEc", _CACHE_UNCACHED},
    {0x90, CPU_4KEC, "MIPS 4KEc", _CACHE_UNCACHED},
    {0x86, CPU_4KSC, "MIPS 4KSc", _CACHE_UNCACHED},
    {0x92, CPU_4KSC, "MIPS 4KSc", _CACHE_UNCACHED},
    {0x88, CPU_25KF, "MIPS 25Kc", _CACHE_UNCACHED},
    {0x89, CPU_5KE, "MIPS 5KE", _CACHE_UNCACHED},
    {0x93, CPU_24K, "MIPS 24Kc", _CACHE_UNCACHED},
    {0x95, CPU_34K, "MIPS 34Kc", _CACHE_UNCACHED},
    {0x96, CPU_24K, "MIPS 24KEc", _CACHE_UNCACHED},
    {0x97, CPU_74K, "MIPS 74Kc", _CACHE_UNCACHED},
    {0x99, CPU_1004K, "MIPS 1004Kc", _CACHE_UNCACHED},
    {0x9a, CPU_1074K, "MIPS 1074Kc", _CACHE_UNCACHED},
    {0x9c, CPU_M14KC, "MIPS M14Kc", _CACHE_UNCACHED},
    {0x9e, CPU_M14KEC, "MIPS M14KEc", _CACHE_UNCACHED},
    {0xa0, CPU_INTERAPTIV, "MIPS interAptiv", _CACHE_UNCACHED_ACCELERATED},
    {0xa1, CPU_INTERAPTIV, "MIPS interAptiv (multi)", _CACHE_UNCACHED_ACCELERATED},
    {0xa2, CPU_PROAPTIV, "MIPS proAptiv", _CACHE_UNCACHED_ACCELERATED},
    {0xa3, CPU_PROAPTIV, "MIPS proAptiv (multi)", _CACHE_UNCACHED_ACCELERATED},
    {0xa4, CPU_P6600, "MIPS P6600", _CACHE_UNCACHED_ACCELERATED},
    {0xa7, CPU_M5150, "MIPS M5150", _CACHE_UNCACHED_ACCELERATED},
    {0xa8, CPU_P5600, "MIPS P5600", _CACHE_UNCACHED_ACCELERATED},
    {0xa9, CPU_I6400, "MIPS I6400", _CACHE_UNCACHED_ACCELERATED},
    {0xab, CPU_M6250, "MIPS M6250", _CACHE_UNCACHED_ACCELERATED},
    {0xb0, CPU_I6500, "MIPS I6500", _CACHE_UNCACHED_ACCELERATED},
};

// Returns the first row with this implementation number, or null when the catalogue has none.
const cpu_model *find_model(const cpu_model *models, size_t n, u32 impl) {
  for (size_t i = 0; i < n; i++)
    if (models[i].impl == impl)
      return &models[i];
  return nullptr;
}

// Sets the model before decode_configs, because the FTLB control there depends on cputype. An
// implementation outside the catalogue leaves the name null, which stops cpu_probe at its check.
void cpu_probe_mips(cpuinfo_mips *c) {
  c->writecombine = _CACHE_UNCACHED_ACCELERATED;
  if (const cpu_model *m = find_model(mips_models, ARRAY_SIZE(mips_models), (c->processor_id >> 8) & 0xff)) {
    c->cputype = m->type;
    cpu_name[0] = m->name;
    c->writecombine = m->writecombine;
  }
  decode_configs(c);
  spram_config();
  if (c->cputype == CPU_I6400 || c->cputype == CPU_I6500)
    c->options |= MIPS_CPU_SHARED_FTLB_RAM;
  if (c->cputype == CPU_I6500)
    c->options |= MIPS_CPU_SHARED_FTLB_ENTRIES;
}

// The legacy company: fixed ISA level, options, TLB size and FPU mask per processor.
struct legacy_model {
  u8 impl;
  u32 type;
  const char *name;
  u32 isa;
  u32 options;
  s32 tlbsize;
  u32 msk31;  // 0: left as the probe set it
};

constexpr u32 R4K_OPTS = 0x105eb;  // tlb 4kex 4k_cache fpu 32fpr counter watch vce llsc
constexpr u32 R4K_PLAIN = 0x100eb;  // tlb 4kex 4k_cache fpu 32fpr counter llsc
constexpr u32 ISA_II_III = MIPS_CPU_ISA_II | MIPS_CPU_ISA_III;
constexpr u32 ISA_II_IV = ISA_II_III | MIPS_CPU_ISA_IV;

constexpr legacy_model legacy_models[] = {
    {0x01, CPU_R2000, "R2000", 0, 0x8005, 64, 0xff7c0000},
    {0x02, CPU_R3000, "R3000", 0, 0x8005, 64, 0xff7c0000},
    {0x04, CPU_R4000SC, "R4000SC", ISA_II_III, R4K_OPTS, 48, 0xfe7c0000},
    {0x09, CPU_R10000, "R10000", ISA_II_IV, 0x101eb, 64, 0},
    {0x0b, CPU_R4300, "R4300", ISA_II_III, 0x100eb, 32, 0xfe7c0000},
    {0x0c, CPU_VR41XX, "NEC Vr41xx", ISA_II_III, 0x8b, 32, 0xfe7c0000},
    {0x0e, CPU_R12000, "R12000", ISA_II_IV, 0x101eb, 64, 0},
    {0x0f, CPU_R14000, "R14000", ISA_II_IV, 0x101eb, 64, 0},
    {0x10, CPU_R8000, "RM8000", ISA_II_IV, 0x10061, 384, 0xfe7c0000},
    {0x20, CPU_R4600, "R4600", ISA_II_III, R4K_PLAIN, 48, 0xfe7c0000},
    {0x21, CPU_R4700, "R4700", ISA_II_III, R4K_PLAIN, 48, 0xfe7c0000},
    {0x22, CPU_TX3927, "TX3927", 0, 0x11, 64, 0},
    {0x23, CPU_R5000, "R5000", ISA_II_IV, R4K_PLAIN, 48, 0xfe7c0000},
    {0x27, CPU_RM7000, "RM7000", ISA_II_IV, R4K_PLAIN | 0x200, 48, 0xfe7c0000},
    {0x28, CPU_NEVADA, "Nevada", ISA_II_IV, R4K_PLAIN | 0x200, 48, 0xfe7c0000},
    {0x2d, CPU_TX49XX, "R49XX", ISA_II_III, R4K_PLAIN, 48, 0xfe7c0000},
    {0x42, CPU_LOONGSON1, "Loongson 1B", ISA_M32R1, 0x1008b, 32, 0},
    {0x54, CPU_R5432, "R5432", ISA_II_IV, R4K_PLAIN | 0x100, 48, 0xfe7c0000},
    {0x55, CPU_R5500, "R5500", ISA_II_IV, R4K_PLAIN | 0x100, 48, 0xfe7c0000},
    {0x63, CPU_LOONGSON2, "ICT Loongson-2", ISA_II_III, R4K_PLAIN, 64, 0xfe7c0000},
};

void cpu_probe_legacy(cpuinfo_mips *c) {
  u32 impl = (c->processor_id >> 8) & 0xff;
  u32 rev = c->processor_id & 0xff;
  const legacy_model *m = nullptr;
  for (const legacy_model &lm : legacy_models)
    if (lm.impl == impl)
      m = &lm;
  // An implementation outside the table leaves cputype and the name as cpu_probe initialised them,
  // so its checks stop the boot.
  if (!m)
    return;
  c->cputype = m->type;
  cpu_name[0] = m->name;
  c->isa_level = m->isa;
  c->options = m->options;
  c->tlbsize = m->tlbsize;
  // Zero keeps the reserved-bit mask that cpu_probe stored before the dispatch.
  if (m->msk31)
    c->fpu_msk31 = m->msk31;

  switch (impl) {
    case 0x01:
    case 0x02: {
      if (impl == 0x02 && rev == 0x30) {
        c->cputype = CPU_R3000A;
        cpu_name[0] = "R3000A";
      }
      // The FPU shows in a non-zero implementation byte of its FIR.
      u32 status = read_c0_status();
      write_c0_status(status | ST0_CU1);
      if (read_fpu_fir() & 0xff00)
        c->options |= MIPS_CPU_FPU;
      write_c0_status(status);
      break;
    }
    case 0x04: {
      // Revision 0x40 and up is an R4400. Bit 17 of Config then selects the PC variant, a cache
      // attribute of 4 to 6 the MC variant and anything else SC: revision 0x40 with bit 17 clear
      // and attribute 3 is an R4400SC.
      bool r4400 = rev >= 0x40;
      u32 config = read_c0_config();
      u32 k0 = config & CONF_CM_CMASK;
      if (config & (1u << 17)) {
        c->cputype = r4400 ? CPU_R4400PC : CPU_R4000PC;
        cpu_name[0] = r4400 ? "R4400PC" : "R4000PC";
      } else if (k0 >= 4 && k0 <= 6) {
        c->cputype = r4400 ? CPU_R4400MC : CPU_R4000MC;
        cpu_name[0] = r4400 ? "R4400MC" : "R4000MC";
      } else {
        c->cputype = r4400 ? CPU_R4400SC : CPU_R4000SC;
        cpu_name[0] = r4400 ? "R4400SC" : "R4000SC";
      }
      break;
    }
    case 0x0c:
      switch (rev >> 4) {
        case 0x5: c->cputype = CPU_VR4111; cpu_name[0] = "NEC VR4111"; break;
        case 0x6: c->cputype = CPU_VR4121; cpu_name[0] = "NEC VR4121"; break;
        case 0x7:
          if ((rev & 0xf) < 3) {
            c->cputype = CPU_VR4122;
            cpu_name[0] = "NEC VR4122";
          } else {
            c->cputype = CPU_VR4181A;
            cpu_name[0] = "NEC VR4181A";
          }
          break;
        case 0x8:
          // The low digit of the revision separates the two models: 0x83 is a VR4131 and 0x84 a
          // VR4133, which also gains LL/SC.
          if ((rev & 0xf) < 4) {
            c->cputype = CPU_VR4131;
            cpu_name[0] = "NEC VR4131";
          } else {
            c->cputype = CPU_VR4133;
            cpu_name[0] = "NEC VR4133";
            c->options |= MIPS_CPU_LLSC;
          }
          break;
        // An unexpected revision keeps the generic type and name from the table, so the probe
        // still succeeds.
        default:
          pr_info("Unexpected CPU of NEC VR4100 series\n");
          break;
      }
      break;
    case 0x0e:
      c->options |= MIPS_CPU_BP_GHIST;
      break;
    case 0x0f:
      c->options |= MIPS_CPU_BP_GHIST;
      if ((rev >> 4) >= 3) {
        c->cputype = CPU_R16000;
        cpu_name[0] = "R16000";
      }
      break;
    case 0x22:
      if ((rev >> 4) == 4) {
        // TX3927, as in the table.
      } else if (rev == 0x10) {
        c->cputype = CPU_TX3912;
        cpu_name[0] = "TX3912";
        c->tlbsize = 32;
      } else if (rev == 0x30) {
        c->cputype = CPU_TX3922;
        cpu_name[0] = "TX3922";
      } else {
        // Undoing the table's type and name makes the checks in cpu_probe reject this revision;
        // the Loongson cases below do the same.
        c->cputype = CPU_UNKNOWN;
        cpu_name[0] = nullptr;
      }
      break;
    case 0x42:
      if (rev != 0x20) {
        c->cputype = CPU_UNKNOWN;
        cpu_name[0] = nullptr;
      }
      break;
    case 0x63:
      switch (rev) {
        case 2: __elf_platform = "loongson2e"; break;
        case 3: __elf_platform = "loongson2f"; break;
        case 5: case 6: case 7:
          c->cputype = CPU_LOONGSON3;
          cpu_name[0] = "ICT Loongson-3";
          // The table row describes the Loongson-2, so the ISA level is replaced here; options and
          // TLB size stay as the row gave them.
          c->isa_level = ISA_M64R1;
          __elf_platform = rev == 5 ? "loongson3a" : "loongson3b";
          break;
        default:
          c->cputype = CPU_UNKNOWN;
          cpu_name[0] = nullptr;
          break;
      }
      break;
    default:
      break;
  }
}

void cpu_probe_broadcom(cpuinfo_mips *c) {
  // Runs first, so the options added per model below are not overwritten.
  decode_configs(c);
  u32 rev = c->processor_id & 0xff;
  switch ((c->processor_id >> 8) & 0xff) {
    case 0x40:
    case 0x80:
      c->cputype = CPU_BMIPS32;
      cpu_name[0] = "Broadcom BMIPS32";
      __elf_platform = "bmips32";
      break;
    case 0x00:
    case 0x90:
    case 0x91:
      c->cputype = CPU_BMIPS3300;
      cpu_name[0] = "Broadcom BMIPS3300";
      __elf_platform = "bmips3300";
      break;
    case 0xa0:
      // One implementation number covers two models: revisions 0x40 to 0x6f are the BMIPS4380 and
      // the rest the BMIPS4350.
      if (rev >= 0x40 && rev <= 0x6f) {
        c->cputype = CPU_BMIPS4380;
        cpu_name[0] = "Broadcom BMIPS4380";
        __elf_platform = "bmips4380";
        c->options |= MIPS_CPU_RIXI;
      } else {
        c->cputype = CPU_BMIPS4350;
        cpu_name[0] = "Broadcom BMIPS4350";
        __elf_platform = "bmips4350";
      }
      break;
    case 0x5a:
    case 0x5b:
      c->cputype = CPU_BMIPS5000;
      cpu_name[0] = ((c->processor_id >> 8) & 0xff) == 0x5a ? "Broadcom BMIPS5000" : "Broadcom BMIPS5200";
      __elf_platform = "bmips5000";
      c->options |= MIPS_CPU_ULRI | MIPS_CPU_RIXI;
      break;
  }
}

void cpu_probe_alchemy(cpuinfo_mips *c) {
  decode_configs(c);
  u32 impl = (c->processor_id >> 8) & 0xff;
  if (impl != 0x01 && impl != 0x02)
    return;
  c->cputype = CPU_ALCHEMY;
  // The model is in the top byte of PRId, the company options field, not in the implementation
  // number; type 4 also needs the revision.
  switch (c->processor_id >> 24) {
    case 0: cpu_name[0] = "Au1000"; break;
    case 1: cpu_name[0] = "Au1500"; break;
    case 2: cpu_name[0] = "Au1100"; break;
    case 3: cpu_name[0] = "Au1550"; break;
    case 4: cpu_name[0] = (c->processor_id & 0xff) == 2 ? "Au1250" : "Au1200"; break;
    case 5: cpu_name[0] = "Au1210"; break;
    default: cpu_name[0] = "Au1xxx"; break;
  }
}

void cpu_probe_sibyte(cpuinfo_mips *c) {
  decode_configs(c);
  c->writecombine = _CACHE_UNCACHED_ACCELERATED;
  switch ((c->processor_id >> 8) & 0xff) {
    case 0x01:
      c->cputype = CPU_SB1;
      cpu_name[0] = "SiByte SB1";
      // Overrides the FPU options from Config1 for the earliest revisions, so cpu_probe treats
      // them as having no FPU.
      if ((c->processor_id & 0xff) < 0x02)
        c->options &= ~(MIPS_CPU_FPU | MIPS_CPU_32FPR);
      break;
    case 0x11:
      c->cputype = CPU_SB1A;
      cpu_name[0] = "SiByte SB1A";
      break;
  }
}

void cpu_probe_sandcraft(cpuinfo_mips *c) {
  decode_configs(c);
  if (((c->processor_id >> 8) & 0xff) == 0x04) {
    c->cputype = CPU_SR71000;
    cpu_name[0] = "Sandcraft SR71000";
    c->scache.ways = 8;
    c->tlbsize = 64;
  }
}

void cpu_probe_nxp(cpuinfo_mips *c) {
  decode_configs(c);
  if (((c->processor_id >> 8) & 0xff) == 0x12) {
    c->cputype = CPU_PR4450;
    cpu_name[0] = "Philips PR4450";
    c->isa_level |= MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1;
  }
}

constexpr u8 xlr_impls[] = {0x00, 0x02, 0x06, 0x08, 0x09, 0x0a, 0x0b, 0x0f};
constexpr u8 xls_impls[] = {0x40, 0x44, 0x4a, 0x4c, 0x4e, 0x4f, 0x88, 0x8c, 0x8e, 0x8f, 0xce, 0xcf};

bool in_list(const u8 *list, size_t n, u32 v) {
  for (size_t i = 0; i < n; i++)
    if (list[i] == v)
      return true;
  return false;
}

void cpu_probe_netlogic(cpuinfo_mips *c) {
  decode_configs(c);
  u32 impl = (c->processor_id >> 8) & 0xff;
  if (impl == 0x80) {
    c->cputype = CPU_ALCHEMY;
    cpu_name[0] = "Au1300";
    return;
  }
  // Replaces the decoded options outright; the XLP branch below adds the FPU and others back.
  c->options = MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_COUNTER | MIPS_CPU_WATCH | MIPS_CPU_DIVEC |
               MIPS_CPU_EJTAG | MIPS_CPU_LLSC;
  c->kscratch_mask = 0xf;
  if (in_list(xlr_impls, ARRAY_SIZE(xlr_impls), impl) || in_list(xls_impls, ARRAY_SIZE(xls_impls), impl)) {
    c->cputype = CPU_XLR;
    cpu_name[0] = in_list(xlr_impls, ARRAY_SIZE(xlr_impls), impl) ? "Netlogic XLR" : "Netlogic XLS";
    c->isa_level = ISA_M64R1;
    c->tlbsize = static_cast<s32>(((read_c0_config1() >> 25) & 0x3f) + 1);
  } else if (impl == 0x10 || impl == 0x11 || impl == 0x12 || impl == 0x13 || impl == 0x15) {
    c->cputype = CPU_XLP;
    cpu_name[0] = impl <= 0x11 ? "Netlogic XLP" : "Broadcom XLPII";
    c->isa_level = ISA_M64R2;
    c->options |= MIPS_CPU_FPU | MIPS_CPU_ULRI | MIPS_CPU_MCHECK;
    // The XLP size is a 16-bit field of Config6, again stored minus one, where XLR and XLS use the
    // six-bit field of Config1.
    c->tlbsize = static_cast<s32>(((read_c0_config6() >> 16) & 0xffff) + 1);
  } else {
    pr_info("Unknown Netlogic chip id [%02x]!\n", c->processor_id);
    c->cputype = CPU_XLR;  // without a name: the probe stops
  }
}

void cpu_probe_cavium(cpuinfo_mips *c) {
  decode_configs(c);
  u32 impl = (c->processor_id >> 8) & 0xff;
  if (impl <= 0x02) {
    c->cputype = CPU_CAVIUM_OCTEON;
    cpu_name[0] = "Cavium Octeon";
    __elf_platform = "octeon";
  } else if (impl == 0x03 || impl == 0x04 || impl == 0x06 || impl == 0x07) {
    c->cputype = CPU_CAVIUM_OCTEON_PLUS;
    cpu_name[0] = "Cavium Octeon+";
    __elf_platform = "octeon";
  } else if (impl >= 0x90 && impl <= 0x94) {
    c->cputype = CPU_CAVIUM_OCTEON2;
    cpu_name[0] = "Cavium Octeon II";
    __elf_platform = "octeon2";
  } else if (impl >= 0x95 && impl <= 0x98) {
    c->cputype = CPU_CAVIUM_OCTEON3;
    cpu_name[0] = "Cavium Octeon III";
    __elf_platform = "octeon3";
  } else {
    pr_info("Unknown Octeon chip!\n");
    c->cputype = CPU_UNKNOWN;
  }
}

void cpu_probe_loongson(cpuinfo_mips *c) {
  if (((c->processor_id >> 8) & 0xff) != 0x63)
    panic("Unknown Loongson Processor ID!");
  // Must come before decode_configs, whose set_ftlb_enable call needs this type; the options must
  // come after it, since the decode assigns the whole field.
  c->cputype = CPU_LOONGSON3;
  decode_configs(c);
  c->options |= MIPS_CPU_FTLB | MIPS_CPU_LDPTE | MIPS_CPU_TLBINV;
  c->writecombine = _CACHE_UNCACHED_ACCELERATED;
  u32 rev = c->processor_id & 0xff;
  // Other revisions are left without a name, so cpu_probe stops on them.
  if (rev == 8 || rev == 9) {
    cpu_name[0] = "ICT Loongson-3";
    __elf_platform = "loongson3a";
    c->isa_level = ISA_M64R2;
  }
}

}  // namespace

// ---------------------------------------------------------------- entry points

void cpu_set_cluster(cpuinfo_mips *cpuinfo, unsigned int cluster) {
  if (cluster > 0xf)
    warn_slowpath_null("arch/mips/kernel/cpu-probe", __LINE__);
  cpuinfo->globalnumber = (cpuinfo->globalnumber & ~0xf0000u) | ((cluster & 0xf) << 16);
}

void cpu_set_core(cpuinfo_mips *cpuinfo, unsigned int core) {
  if (core > 0xff)
    warn_slowpath_null("arch/mips/kernel/cpu-probe", __LINE__);
  cpuinfo->globalnumber = (cpuinfo->globalnumber & ~0xff00u) | ((core & 0xff) << 8);
}

void cpu_set_vpe_id(cpuinfo_mips *cpuinfo, unsigned int vpe) {
  // No multithreading here: any virtual processor number is unexpected.
  if (vpe)
    warn_slowpath_null("arch/mips/kernel/cpu-probe", __LINE__);
  if (vpe > 0xff)
    warn_slowpath_null("arch/mips/kernel/cpu-probe", __LINE__);
  cpuinfo->globalnumber = (cpuinfo->globalnumber & ~0xffu) | (vpe & 0xff);
}

// Fills the record in dependency order: defaults, company routine, switched-off features, then the
// FPU and virtualisation probes, which act on the options and ASEs that are left. The defaults
// must precede the dispatch, as the company routines override them and the checks after it rely on
// them.
__init void cpu_probe() {
  cpuinfo_mips *c = &current_cpu_data;

  __elf_platform = "mips";
  c->fpu_id = 0;
  c->cputype = CPU_UNKNOWN;
  c->writecombine = _CACHE_UNCACHED;
  c->fpu_csr31 = 0;
  c->fpu_msk31 = FPU_MSK31_RESERVED;
  c->processor_id = read_c0_prid();
  cpu_name[0] = nullptr;

  switch (c->processor_id & PRID_COMP_MASK) {
    case PRID_COMP_LEGACY: cpu_probe_legacy(c); break;
    case PRID_COMP_MIPS: cpu_probe_mips(c); break;
    case PRID_COMP_BROADCOM: cpu_probe_broadcom(c); break;
    case PRID_COMP_ALCHEMY: cpu_probe_alchemy(c); break;
    case PRID_COMP_SIBYTE: cpu_probe_sibyte(c); break;
    case PRID_COMP_SANDCRAFT: cpu_probe_sandcraft(c); break;
    case PRID_COMP_NXP: cpu_probe_nxp(c); break;
    case PRID_COMP_NETLOGIC: cpu_probe_netlogic(c); break;
    case PRID_COMP_CAVIUM: cpu_probe_cavium(c); break;
    case PRID_COMP_LOONGSON: cpu_probe_loongson(c); break;
    default: break;  // Ingenic and unknown companies: not supported
  }

  // The record must name a known processor.
  BUG_ON(!cpu_name[0]);
  BUG_ON(c->cputype == CPU_UNKNOWN);

  // Applied before the FPU is probed, so a disabled FPU takes the cpu_set_nofpu_opts path below
  // and its registers are not touched.
  if (mips_fpu_disabled)
    c->options &= ~MIPS_CPU_FPU;
  if (mips_dsp_disabled)
    c->ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
  if (mips_htw_disabled) {
    c->options &= ~MIPS_CPU_HTW;
    // The page walker is also stopped in the hardware, since clearing the option changes just the
    // record.
    write_c0_pwctl(read_c0_pwctl() & ~(1u << 31));
  }

  if (c->options & MIPS_CPU_FPU)
    cpu_probe_fpu(c);
  else
    cpu_set_nofpu_opts(c);

  // R12000 class: turn on branch prediction's global history.
  if (c->options & MIPS_CPU_BP_GHIST)
    write_c0_diag(read_c0_diag() | (1u << 27));

  // The four-bit field holds the highest register set number, so one is added to get a count of 1
  // to 16.
  c->srsets = static_cast<s32>(((read_c0_srsctl() >> 26) & 0xf) + 1);
  c->options |= MIPS_CPU_PCI;

  if (isa_r6(c))
    elf_hwcap |= HWCAP_MIPS_R6;

  if (c->ases & MIPS_ASE_VZ)
    cpu_probe_vz(c);
}

__init void cpu_report() {
  const cpuinfo_mips *c = &current_cpu_data;
  pr_info("CPU%d revision is: %08x (%s)\n", 0, c->processor_id, cpu_name[0]);
  if (c->options & MIPS_CPU_FPU)
    pr_info("FPU revision is: %08x\n", c->fpu_id);
}

// Reads cputype and processor_id, so it has to run after cpu_probe.
__init void check_bugs32() {
  cpuinfo_mips *c = &current_cpu_data;
  // Early 34K revisions need the return prediction stack switched off.
  if (c->cputype == CPU_34K && (c->processor_id & PRID_REV_MASK) <= 0x22)
    write_c0_config7(read_c0_config7() | (1u << 2));
}

// ---------------------------------------------------------------- options

int fpu_disable(char *) {
  cpu_set_nofpu_opts(&boot_cpu_data);
  mips_fpu_disabled = 1;
  return 1;
}

int dsp_disable(char *) {
  boot_cpu_data.ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
  mips_dsp_disabled = 1;
  return 1;
}

int htw_disable(char *) {
  mips_htw_disabled = true;
  boot_cpu_data.options &= ~MIPS_CPU_HTW;
  write_c0_pwctl(read_c0_pwctl() & ~(1u << 31));
  return 1;
}

// Works only after the probe has configured an FTLB. Every path returns 1; the record is changed
// only once the hardware switch is accepted and Config4 no longer shows the FTLB layout.
int ftlb_disable(char *) {
  cpuinfo_mips *c = &boot_cpu_data;
  if (!mips_has_ftlb_configured)
    return 1;
  if (set_ftlb_enable(c, 0)) {
    pr_warn("Can't turn FTLB off\n");
    return 1;
  }
  if (((read_c0_config4() >> 14) & 3) == 2) {
    pr_warn("FTLB could not be disabled!\n");
    return 1;
  }
  mips_ftlb_disabled = true;
  mips_has_ftlb_configured = false;
  pr_info("FTLB has been disabled\n");
  // The FTLB share is subtracted while its geometry is still stored: 576 less 4 ways of 128 sets
  // leaves the 64 VTLB entries.
  c->tlbsize -= c->tlbsizeftlbways * c->tlbsizeftlbsets;
  c->tlbsizeftlbsets = 0;
  c->tlbsizeftlbways = 0;
  return 1;
}

int ieee754_setup(char *s) {
  // The index of the matching string is stored directly in ieee754, so this order must match the
  // values of the IEEE754_ constants.
  static const char *const modes[] = {"strict", "legacy", "2008", "relaxed"};
  if (!s)
    return -1;
  int mode = -1;
  for (int i = 0; i < static_cast<int>(ARRAY_SIZE(modes)); i++)
    if (!strcmp(s, modes[i]))
      mode = i;
  if (mode < 0)
    return -1;
  ieee754 = mode;
  // Without an FPU the advertised NaN options depend on the mode and must be rebuilt before
  // cpu_set_nan_2008 reads them. With an FPU they were measured and stay as they are.
  if (!(boot_cpu_data.options & MIPS_CPU_FPU))
    cpu_set_nofpu_2008(&boot_cpu_data);
  cpu_set_nan_2008(&boot_cpu_data);
  return 0;
}

}  // namespace zavik
