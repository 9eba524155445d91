// Processor identification: PRId fields, processor types, ISA levels, ASE bits
// and the capability bits of cpu_data.options.
#pragma once

#include <zavik/types.h>

namespace zavik {

// PRId: company options 31..24, company 23..16, implementation 15..8, revision 7..0.
inline constexpr u32 PRID_OPT_MASK = 0xff000000;
inline constexpr u32 PRID_COMP_MASK = 0x00ff0000;
// The masks leave a field where it stands, so results compare directly with the unshifted
// constants: PRId 0x00019300 gives company 0x010000, which is PRID_COMP_MIPS, and implementation
// 0x9300. Implementation numbers are assigned by each company, so the company has to be decided
// first.
inline constexpr u32 PRID_IMP_MASK = 0x0000ff00;
inline constexpr u32 PRID_REV_MASK = 0x000000ff;

// Company codes are numbers, not flags. Zero matches no bit test, and 0x030000 contains the bits
// of 0x010000, so compare the whole masked field with ==.
inline constexpr u32 PRID_COMP_LEGACY = 0x000000;
inline constexpr u32 PRID_COMP_MIPS = 0x010000;
inline constexpr u32 PRID_COMP_BROADCOM = 0x020000;
inline constexpr u32 PRID_COMP_ALCHEMY = 0x030000;
inline constexpr u32 PRID_COMP_SIBYTE = 0x040000;
inline constexpr u32 PRID_COMP_SANDCRAFT = 0x050000;
inline constexpr u32 PRID_COMP_NXP = 0x060000;
inline constexpr u32 PRID_COMP_NETLOGIC = 0x0c0000;
inline constexpr u32 PRID_COMP_CAVIUM = 0x0d0000;
inline constexpr u32 PRID_COMP_LOONGSON = 0x140000;
// Three separate codes; a test for one of them does not match the other two.
inline constexpr u32 PRID_COMP_INGENIC_D0 = 0xd00000;
inline constexpr u32 PRID_COMP_INGENIC_D1 = 0xd10000;
inline constexpr u32 PRID_COMP_INGENIC_E1 = 0xe10000;

// Processor types. The values are internal; 0 is unknown.
enum cpu_type_enum : u32 {
  // The names that follow count up from 0, so inserting one shifts the value of each later name.
  // Compare by name and keep the numbers out of anything that outlives a build.
  CPU_UNKNOWN = 0,
  // Legacy company.
  CPU_R2000, CPU_R3000, CPU_R3000A, CPU_R4000PC, CPU_R4000SC, CPU_R4000MC, CPU_R4400PC,
  CPU_R4400SC, CPU_R4400MC, CPU_R4300, CPU_VR41XX, CPU_VR4111, CPU_VR4121, CPU_VR4122,
  CPU_VR4131, CPU_VR4133, CPU_VR4181A, CPU_R10000, CPU_R12000, CPU_R14000, CPU_R16000,
  CPU_R8000, CPU_R4600, CPU_R4700, CPU_TX3912, CPU_TX3922, CPU_TX3927, CPU_R5000, CPU_RM7000,
  CPU_NEVADA, CPU_R5432, CPU_R5500, CPU_TX49XX, CPU_LOONGSON1, CPU_LOONGSON2, CPU_LOONGSON3,
  // MIPS Technologies.
  CPU_QEMU_GENERIC, CPU_4KC, CPU_5KC, CPU_20KC, CPU_4KEC, CPU_4KSC, CPU_25KF, CPU_5KE, CPU_24K,
  CPU_34K, CPU_74K, CPU_1004K, CPU_1074K, CPU_M14KC, CPU_M14KEC, CPU_INTERAPTIV, CPU_PROAPTIV,
  CPU_P6600, CPU_M5150, CPU_P5600, CPU_I6400, CPU_M6250, CPU_I6500,
  // Other companies.
  CPU_BMIPS32, CPU_BMIPS3300, CPU_BMIPS4350, CPU_BMIPS4380, CPU_BMIPS5000, CPU_ALCHEMY,
  CPU_SB1, CPU_SB1A, CPU_SR71000, CPU_PR4450, CPU_XLR, CPU_XLP, CPU_CAVIUM_OCTEON,
  CPU_CAVIUM_OCTEON_PLUS, CPU_CAVIUM_OCTEON2, CPU_CAVIUM_OCTEON3,
  // One more than the highest type, as long as new types are added above it.
  CPU_LAST
};

// isa_level bits; a level includes the earlier ones of its line.
inline constexpr u32 MIPS_CPU_ISA_II = 0x00000001;
// By the inclusion rule a level IV processor carries 0x7 (II, III and IV), so testing one bit asks
// for "at least this level".
inline constexpr u32 MIPS_CPU_ISA_III = 0x00000002;
inline constexpr u32 MIPS_CPU_ISA_IV = 0x00000004;
inline constexpr u32 MIPS_CPU_ISA_V = 0x00000008;
inline constexpr u32 MIPS_CPU_ISA_M32R1 = 0x00000010;
inline constexpr u32 MIPS_CPU_ISA_M32R2 = 0x00000020;
// The 64-bit line has its own bits. A question about a release regardless of width must name both,
// as 0x20 | 0x80 does for release 2.
inline constexpr u32 MIPS_CPU_ISA_M64R1 = 0x00000040;
inline constexpr u32 MIPS_CPU_ISA_M64R2 = 0x00000080;
inline constexpr u32 MIPS_CPU_ISA_M32R6 = 0x00000100;
inline constexpr u32 MIPS_CPU_ISA_M64R6 = 0x00000200;

// ases bits.
inline constexpr u32 MIPS_ASE_MIPS16 = 0x00000001;
inline constexpr u32 MIPS_ASE_MDMX = 0x00000002;
inline constexpr u32 MIPS_ASE_MIPS3D = 0x00000004;
inline constexpr u32 MIPS_ASE_SMARTMIPS = 0x00000008;
inline constexpr u32 MIPS_ASE_DSP = 0x00000010;
inline constexpr u32 MIPS_ASE_MIPSMT = 0x00000020;
// A bit of its own: cpu_has_dsp() looks at MIPS_ASE_DSP alone, so a processor with a later DSP
// revision needs that bit set as well.
inline constexpr u32 MIPS_ASE_DSP2P = 0x00000040;
inline constexpr u32 MIPS_ASE_VZ = 0x00000080;
inline constexpr u32 MIPS_ASE_MSA = 0x00000100;
inline constexpr u32 MIPS_ASE_DSP3 = 0x00000200;
inline constexpr u32 MIPS_ASE_MIPS16E2 = 0x00000400;

// options bits (the bit numbers are fixed: /proc/cpuinfo reports them by name).
inline constexpr u64 mips_opt(unsigned bit) { return u64(1) << bit; }
inline constexpr u64 MIPS_CPU_TLB = mips_opt(0);
inline constexpr u64 MIPS_CPU_4KEX = mips_opt(1);
inline constexpr u64 MIPS_CPU_3K_CACHE = mips_opt(2);
inline constexpr u64 MIPS_CPU_4K_CACHE = mips_opt(3);
inline constexpr u64 MIPS_CPU_TX39_CACHE = mips_opt(4);
inline constexpr u64 MIPS_CPU_FPU = mips_opt(5);
inline constexpr u64 MIPS_CPU_32FPR = mips_opt(6);
inline constexpr u64 MIPS_CPU_COUNTER = mips_opt(7);
inline constexpr u64 MIPS_CPU_WATCH = mips_opt(8);
inline constexpr u64 MIPS_CPU_DIVEC = mips_opt(9);
inline constexpr u64 MIPS_CPU_VCE = mips_opt(10);
inline constexpr u64 MIPS_CPU_CACHE_CDEX_P = mips_opt(11);
inline constexpr u64 MIPS_CPU_CACHE_CDEX_S = mips_opt(12);
inline constexpr u64 MIPS_CPU_MCHECK = mips_opt(13);
inline constexpr u64 MIPS_CPU_EJTAG = mips_opt(14);
inline constexpr u64 MIPS_CPU_NOFPUEX = mips_opt(15);
inline constexpr u64 MIPS_CPU_LLSC = mips_opt(16);
inline constexpr u64 MIPS_CPU_INCLUSIVE_CACHES = mips_opt(17);
inline constexpr u64 MIPS_CPU_PREFETCH = mips_opt(18);
inline constexpr u64 MIPS_CPU_VINT = mips_opt(19);
inline constexpr u64 MIPS_CPU_VEIC = mips_opt(20);
inline constexpr u64 MIPS_CPU_ULRI = mips_opt(21);
inline constexpr u64 MIPS_CPU_PCI = mips_opt(22);
inline constexpr u64 MIPS_CPU_RIXI = mips_opt(23);
inline constexpr u64 MIPS_CPU_MICROMIPS = mips_opt(24);
inline constexpr u64 MIPS_CPU_TLBINV = mips_opt(25);
inline constexpr u64 MIPS_CPU_SEGMENTS = mips_opt(26);
inline constexpr u64 MIPS_CPU_EVA = mips_opt(27);
inline constexpr u64 MIPS_CPU_HTW = mips_opt(28);
inline constexpr u64 MIPS_CPU_RIXIEX = mips_opt(29);
inline constexpr u64 MIPS_CPU_MAAR = mips_opt(30);
// Built from u64(1), bit 31 is plain 0x80000000. A signed 32-bit constant would be sign-extended
// when widened and would set bits 32 to 63 too.
inline constexpr u64 MIPS_CPU_FRE = mips_opt(31);
// From here on the masks lie above the low 32 bits. Bit 32 is 0x100000000, which becomes 0 when
// stored in a u32 or in a 32-bit unsigned long, so keep option words and masks in u64.
inline constexpr u64 MIPS_CPU_RW_LLB = mips_opt(32);
inline constexpr u64 MIPS_CPU_LPA = mips_opt(33);
inline constexpr u64 MIPS_CPU_CDMM = mips_opt(34);
inline constexpr u64 MIPS_CPU_BP_GHIST = mips_opt(35);
inline constexpr u64 MIPS_CPU_SP = mips_opt(36);
inline constexpr u64 MIPS_CPU_FTLB = mips_opt(37);
inline constexpr u64 MIPS_CPU_NAN_LEGACY = mips_opt(38);
// Separate from MIPS_CPU_NAN_LEGACY, so the record can express support for either encoding or for
// both.
inline constexpr u64 MIPS_CPU_NAN_2008 = mips_opt(39);
inline constexpr u64 MIPS_CPU_VP = mips_opt(40);
inline constexpr u64 MIPS_CPU_LDPTE = mips_opt(41);
inline constexpr u64 MIPS_CPU_MVH = mips_opt(42);
inline constexpr u64 MIPS_CPU_EBASE_WG = mips_opt(43);
inline constexpr u64 MIPS_CPU_BADINSTR = mips_opt(44);
inline constexpr u64 MIPS_CPU_BADINSTRP = mips_opt(45);
inline constexpr u64 MIPS_CPU_CTXTC = mips_opt(46);
inline constexpr u64 MIPS_CPU_PERF = mips_opt(47);
inline constexpr u64 MIPS_CPU_GUESTCTL0EXT = mips_opt(48);
inline constexpr u64 MIPS_CPU_GUESTCTL1 = mips_opt(49);
inline constexpr u64 MIPS_CPU_GUESTCTL2 = mips_opt(50);
inline constexpr u64 MIPS_CPU_GUESTID = mips_opt(51);
inline constexpr u64 MIPS_CPU_DRG = mips_opt(52);
inline constexpr u64 MIPS_CPU_UFR = mips_opt(53);
inline constexpr u64 MIPS_CPU_SHARED_FTLB_RAM = mips_opt(54);
// The highest bit in use; 56 to 63 remain for new capabilities without renumbering the others.
inline constexpr u64 MIPS_CPU_SHARED_FTLB_ENTRIES = mips_opt(55);

// cpu_data.writecombine values (cache attribute already at its page-table position).
inline constexpr u32 _CACHE_UNCACHED = 0x400;
// This is 7 << 9, against 2 << 9 for _CACHE_UNCACHED, so the attribute occupies bits 11..9. Since
// 0xe00 contains 0x400, a test of bit 0x400 is true for both values, and ORing 0x400 over 0xe00
// changes nothing. Clear the whole field before setting a new attribute, and compare the whole
// field when reading one.
inline constexpr u32 _CACHE_UNCACHED_ACCELERATED = 0xe00;

}  // namespace zavik
