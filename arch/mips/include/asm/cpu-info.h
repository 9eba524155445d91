// The processor record cpu_data, filled once by cpu_probe and read by the
// exception, cache, TLB, trap, signal and information code; the identification
// entry points and the feature options that change it.
#pragma once

#include <asm/cpu.h>
#include <zavik/compiler.h>
#include <zavik/smp.h>
#include <zavik/types.h>

namespace zavik {

// One cache level; filled by the cache probe (cpu_probe only sets and clears
// MIPS_CACHE_NOT_PRESENT of the secondary cache).
struct cache_desc {
  u32 waysize;  // bytes per way
  u16 sets;     // sets per way
  u8 ways;
  u8 linesz;    // line size in bytes; 0 = no cache
  u8 waybit;    // bit that selects the way in an index address
  u8 flags;
};
inline constexpr u8 MIPS_CACHE_NOT_PRESENT = 0x01;

// Capabilities offered to a virtualisation guest (filled only with the VZ ASE).
struct guest_info {
  u32 ases;
  u32 ases_dyn;
  u64 options;
  u64 options_dyn;
  s32 tlbsize;
  u8 conf;           // bit n: guest Config n exists
  u8 kscratch_mask;
};

inline constexpr unsigned NUM_WATCH_REGS = 4;

struct cpuinfo_mips {
  u64 asid_cache;
  u32 ases;
  u64 options;
  u32 udelay_val;     // loops per jiffy
  u32 processor_id;   // PRId
  u32 fpu_id;
  u32 fpu_csr31;      // FCSR bits forced to 1 for user programs
  u32 fpu_msk31;      // FCSR bits user programs may not change
  u32 msa_id;
  u32 cputype;        // cpu_type_enum
  u32 isa_level;
  s32 tlbsize;
  s32 tlbsizevtlb;
  s32 tlbsizeftlbsets;
  s32 tlbsizeftlbways;
  cache_desc icache, dcache, vcache, scache, tcache;
  s32 srsets;
  s32 package;
  u32 globalnumber;   // cluster 19..16, core 15..8, virtual processor 7..0
  u32 watch_reg_count;
  u32 watch_reg_use_cnt;
  u16 watch_reg_masks[NUM_WATCH_REGS];
  u32 kscratch_mask;
  u32 writecombine;
  u32 htw_seq;
  guest_info guest;
  u32 gtoffset_mask;
  u32 guestid_mask;
} __aligned(32);

ZAVIK_ASM_DATA cpuinfo_mips cpu_data[NR_CPUS];
#define current_cpu_data (::zavik::cpu_data[0])
#define boot_cpu_data (::zavik::cpu_data[0])

// The display name per processor ("MIPS 24Kc"), and the platform string for programs.
extern const char *cpu_name[NR_CPUS];
extern const char *__elf_platform;
extern unsigned int elf_hwcap;
inline constexpr unsigned HWCAP_MIPS_R6 = 1;
inline const char *__cpu_name(unsigned cpu = 0) { return cpu_name[cpu]; }

// Set by the feature options.
extern int mips_fpu_disabled;
extern int mips_dsp_disabled;
extern bool mips_htw_disabled;
extern bool mips_ftlb_disabled;
extern bool mips_has_ftlb_configured;
extern u32 mips_nofpu_msk31;

// ieee754 modes and the NaN encodings programs may use.
enum ieee754_mode : int { IEEE754_STRICT = 0, IEEE754_LEGACY = 1, IEEE754_2008 = 2, IEEE754_RELAXED = 3 };
extern int ieee754;
extern bool mips_use_nan_legacy;
extern bool mips_use_nan_2008;

// Fills cpu_data[0] from PRId and the Config registers. Stops the system
// (fatal trap or panic) for a processor it cannot name.
void cpu_probe();
// Prints "CPU0 revision is: ..." and, with an FPU, its revision.
void cpu_report();
// Processor errata (34K: Config7.RPS on early revisions).
void check_bugs32();

// Store a number into its globalnumber field, warning when it does not fit.
void cpu_set_cluster(cpuinfo_mips *cpuinfo, unsigned int cluster);
void cpu_set_core(cpuinfo_mips *cpuinfo, unsigned int core);
void cpu_set_vpe_id(cpuinfo_mips *cpuinfo, unsigned int vpe);
inline unsigned cpu_core(const cpuinfo_mips *cpuinfo) { return (cpuinfo->globalnumber >> 8) & 0xff; }

// Boot options (table entries of init/boot_setup.cpp).
int fpu_disable(char *s);
int dsp_disable(char *s);
int htw_disable(char *s);
int ftlb_disable(char *s);
int ieee754_setup(char *s);

// Scratchpad RAM probe (MIPS Technologies cores).
void spram_config();

}  // namespace zavik
