// Processor identification over the host coprocessor-0 model: the PRId and
// Config decoding table, the no-FPU and FPU settings, the FTLB, the feature
// options, errata, the watch-register probe and its users, and the text of
// /proc/cpuinfo and of the segment table.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <asm/cpu-info.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/mips_machine.h>
#include <asm/mipsregs.h>
#include <asm/proc.h>
#include <asm/traps.h>
#include <asm/watch.h>
#include <host/cp0.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/cacheinfo.h>
#include <zavik/errno.h>
#include <zavik/printk.h>

namespace zavik {

// The generic cache-information code keeps one record per processor.
cpu_cacheinfo test_cacheinfo;
// The processor number is ignored, so leaves built for any processor land in this one record.
// SetUp does not clear it, so a test that uses it assigns an empty value first, as CacheLeaves
// does.
cpu_cacheinfo *get_cpu_cacheinfo(unsigned int) { return &test_cacheinfo; }

namespace {

using host::cp0;

// The processors of the boards: MIPS32r2, standard TLB, no FPU, four watch
// pairs (two instruction, two data), as the emulator's cores.
constexpr u32 CONFIG0_R2 = 0x80008482;
// Bit 31 announces Config2. The set, line and way codes describe an instruction cache of 64 << 3 =
// 512 sets, 2 << 4 = 32-byte lines and 3 + 1 = 4 ways (64 KiB), and a data cache of 64 << 2 = 256
// sets with the same lines and ways (32 KiB). Bit 0, the FPU bit, is clear; a test that wants an
// FPU sets it after model_core.
constexpr u32 CONFIG1_BASE = 0x80000000u | (3u << 22) | (4u << 19) | (3u << 16) | (2u << 13) | (4u << 10) |
                             (3u << 7) | 0x1a;

// The writable mask limits what the probed code can change; the default of 0 makes the register
// read-only for it. A test still alters such a register by assigning cp0.value directly.
void set_reg(unsigned reg, unsigned sel, u32 value, u32 writable = 0) {
  cp0.value[reg][sel] = value;
  cp0.writable[reg][sel] = writable;
}

// Clears the whole model before filling it, so a test makes its own register changes after this
// call and before cpu_probe. The entry count must lie in 1 to 64, since it is stored minus one in
// a six-bit field.
void model_core(u32 prid, unsigned tlb_entries) {
  host::reset_cp0();
  set_reg(15, 0, prid);
  // Mask 7 leaves just the three-bit K0 cache attribute writable; the architecture fields above it
  // keep their values.
  set_reg(16, 0, CONFIG0_R2, 7);
  // 16 entries become 15 << 25 = 0x1e000000; the maximum of 64 gives 0x7e000000, which still stays
  // clear of bit 31.
  set_reg(16, 1, CONFIG1_BASE | ((tlb_entries - 1) << 25));
  // Config2 carries nothing but the continuation bit, which lets the probe go on to Config3.
  // Config3 has no such bit, so a test that needs Config4 sets MIPS_CONF_M there itself.
  set_reg(16, 2, 0x80000000u);
  set_reg(16, 3, 0x00000020u);
  set_reg(15, 1, 0x80000000u, 0x3ffff000u);  // EBase: the write gate does not stick
  set_reg(12, 0, 0x10400004u, 0xffffffffu);   // Status
  set_reg(16, 7, 0, 0xffffffffu);
  // The low three WatchLo bits enable instruction fetch (4), load (2) and store (1). Pairs 0 and 1
  // thus accept only the fetch bit, pairs 2 and 3 only load and store.
  const u8 lo_masks[4] = {4, 4, 3, 3};
  for (unsigned n = 0; n < 4; n++) {
    set_reg(18, n, 0, ~7u | lo_masks[n]);
    // Bit 31 of WatchHi says that another pair follows, so setting it in the first three registers
    // makes a chain of four. The mask lets address-mask bits 3 to 11 stick but not the condition
    // bits 0 to 2, hence the 0xff8 part of the expected masks.
    set_reg(19, n, n < 3 ? 0x80000000u : 0, 0x40ff0ff8u);
  }
}

// The probe writes its results to globals, so SetUp returns them to their state before boot. Tests
// that go through several processors call SetUp by hand between them; without that, options and
// flags of one processor would leak into the next. The register model is not touched here, because
// model_core resets it.
class CpuProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(cpu_data, 0, sizeof(cpu_data));
    mips_fpu_disabled = mips_dsp_disabled = 0;
    mips_htw_disabled = mips_ftlb_disabled = mips_has_ftlb_configured = false;
    mips_nofpu_msk31 = 0;
    ieee754 = IEEE754_STRICT;
    mips_use_nan_legacy = mips_use_nan_2008 = false;
    elf_hwcap = 0;
    host::reset_printk();
  }
  // A read-only view of the boot processor's record. It stays valid across repeated SetUp calls,
  // which clear the record in place; tests that edit the record go through cpu_data[0].
  const cpuinfo_mips &c = cpu_data[0];
};

// The PRId 0x00019374 splits into company 0x01, implementation 0x93 and revision 0x74. This case
// pins the full result for one core, so an option bit added to or lost from the probe shows up
// here first.
TEST_F(CpuProbeTest, Board24KcWithoutFpu) {
  model_core(0x00019374, 16);
  cpu_probe();
  EXPECT_EQ(c.cputype, CPU_24K);
  EXPECT_STREQ(cpu_name[0], "MIPS 24Kc");
  EXPECT_STREQ(__elf_platform, "mips");
  EXPECT_EQ(c.writecombine, 0x400u);
  // CpuinfoOf24Kc probes the same model and prints this value as mips1 mips2 mips32r1 mips32r2.
  EXPECT_EQ(c.isa_level, 0x31u);
  EXPECT_EQ(c.tlbsize, 16);
  EXPECT_EQ(c.tlbsizevtlb, 16);
  EXPECT_EQ(c.srsets, 1);
  // Fixed set, tlb, perf, watch, ejtag, vectored interrupts, Cause.PCI, and
  // both NaN encodings of a no-FPU release-2 core in strict mode.
  EXPECT_EQ(c.options, MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC |
                           MIPS_CPU_MCHECK | MIPS_CPU_LLSC | MIPS_CPU_TLB | MIPS_CPU_PERF | MIPS_CPU_WATCH |
                           MIPS_CPU_EJTAG | MIPS_CPU_VINT | MIPS_CPU_PCI | MIPS_CPU_NAN_LEGACY |
                           MIPS_CPU_NAN_2008);
  EXPECT_EQ(c.ases, 0u);
  EXPECT_EQ(c.fpu_msk31, 0u);
  EXPECT_EQ(c.fpu_csr31, 0u);
  // The model sets no FIR, so the probe supplies this identity itself. Bits 20 to 22 are the ones
  // that the MIPS64 release 1 case below lacks with 0x830000.
  EXPECT_EQ(c.fpu_id, 0xf30000u);
  EXPECT_TRUE(mips_use_nan_legacy);
  EXPECT_TRUE(mips_use_nan_2008);
  EXPECT_TRUE(c.scache.flags & MIPS_CACHE_NOT_PRESENT);
  EXPECT_EQ(c.watch_reg_count, 4u);
  EXPECT_EQ(c.watch_reg_use_cnt, 4u);
  // The masks come out as 0xff8 | 4 = 0xffc for pairs 0 and 1 and 0xff8 | 3 = 0xffb for pairs 2
  // and 3.
  for (unsigned n = 0; n < 4; n++)
    EXPECT_EQ(c.watch_reg_masks[n], 0xff8u | (n < 2 ? 4u : 3u)) << n;
  // The probe leaves the watch registers disarmed.
  EXPECT_EQ(cp0.value[18][2] & 7, 0u);

  // The whole log since SetUp is compared, so this also requires that the probe printed nothing
  // and that no FPU line follows on a core without one.
  cpu_report();
  EXPECT_STREQ(host::printk_messages.text, KERN_INFO "CPU0 revision is: 00019374 (MIPS 24Kc)\n");
}

// impl is the implementation byte alone; the test adds company and revision around it.
struct model_case {
  u32 impl;
  u32 type;
  const char *name;
  u32 writecombine;
};

TEST_F(CpuProbeTest, MipsCompanyCatalogue) {
  const model_case cases[] = {
      {0x00, CPU_QEMU_GENERIC, "MIPS GENERIC QEMU", 0x400}, {0x80, CPU_4KC, "MIPS 4Kc", 0x400},
      {0x84, CPU_4KEC, "MIPS 4KEc", 0x400},   {0x90, CPU_4KEC, "MIPS 4KEc", 0x400},
      {0x88, CPU_25KF, "MIPS 25Kc", 0x400},   {0x93, CPU_24K, "MIPS 24Kc", 0x400},
      {0x95, CPU_34K, "MIPS 34Kc", 0x400},    {0x96, CPU_24K, "MIPS 24KEc", 0x400},
      {0x97, CPU_74K, "MIPS 74Kc", 0x400},    {0x9a, CPU_1074K, "MIPS 1074Kc", 0x400},
      {0xa1, CPU_INTERAPTIV, "MIPS interAptiv (multi)", 0xe00},
      {0xa2, CPU_PROAPTIV, "MIPS proAptiv", 0xe00}, {0xa8, CPU_P5600, "MIPS P5600", 0xe00},
      {0xb0, CPU_I6500, "MIPS I6500", 0xe00},
  };
  for (const model_case &mc : cases) {
    SetUp();
    // Company 0x01 and revision 0x12 are constant, so only the implementation varies: 0xa2 gives
    // 0x0001a212.
    model_core(0x00010000 | (mc.impl << 8) | 0x12, 16);
    cpu_probe();
    EXPECT_EQ(c.cputype, mc.type) << std::hex << mc.impl;
    EXPECT_STREQ(cpu_name[0], mc.name) << std::hex << mc.impl;
    EXPECT_EQ(c.writecombine, mc.writecombine) << std::hex << mc.impl;
  }
}

// The company byte in bits 23 to 16 selects the decoder, and the revision may matter too:
// 0x0002a044 and 0x0002a010 share implementation 0xa0 but name different cores. Config is the same
// for each case, so the differences in name and platform come from the PRId.
TEST_F(CpuProbeTest, OtherCompanies) {
  struct {
    u32 prid;
    const char *name;
    const char *platform;
  } cases[] = {
      {0x00028000, "Broadcom BMIPS32", "bmips32"},     {0x0002a044, "Broadcom BMIPS4380", "bmips4380"},
      {0x0002a010, "Broadcom BMIPS4350", "bmips4350"}, {0x00025a0a, "Broadcom BMIPS5000", "bmips5000"},
      {0x04030100, "Au1200", "mips"},                  {0x04030202, "Au1250", "mips"},
      {0x000d9300, "Cavium Octeon II", "octeon2"},     {0x000c4000, "Netlogic XLS", "mips"},
      {0x00061200, "Philips PR4450", "mips"},
  };
  for (const auto &tc : cases) {
    SetUp();
    model_core(tc.prid, 16);
    SCOPED_TRACE(tc.name);
    cpu_probe();
    EXPECT_STREQ(cpu_name[0], tc.name) << std::hex << tc.prid;
    EXPECT_STREQ(__elf_platform, tc.platform) << std::hex << tc.prid;
  }
}

// These processors predate Config1, so their values come from the decoder and not from the
// modelled registers: the model offers 16 TLB entries, yet the R4400 must report 48.
TEST_F(CpuProbeTest, LegacyProcessorsUseFixedValues) {
  model_core(0x00000440, 16);  // R4400, Config K0 = 2
  cpu_probe();
  EXPECT_STREQ(cpu_name[0], "R4400SC");
  EXPECT_EQ(c.isa_level, 0x3u);
  EXPECT_EQ(c.tlbsize, 48);
  // Unlike the release-2 core in strict mode, this one gets the legacy NaN encoding alone.
  EXPECT_EQ(c.options, 0x105ebu | MIPS_CPU_PCI | MIPS_CPU_NAN_LEGACY);

  SetUp();
  model_core(0x00000230, 16);
  cpu_probe();
  EXPECT_STREQ(cpu_name[0], "R3000A");
}

// EXPECT_DEATH runs its block in a child process, so the model is set up inside the block and the
// parent's state stays as it was. The last argument is a regular expression matched against the
// child's error output.
TEST_F(CpuProbeTest, UnsupportedProcessorsStop) {
  EXPECT_DEATH(
      {
        model_core(0x00ff0000, 16);  // unknown company
        cpu_probe();
      },
      "kernel BUG");
  EXPECT_DEATH(
      {
        model_core(0x0001ff00, 16);  // unknown implementation
        cpu_probe();
      },
      "kernel BUG");
  // Company 0x0d is known, as 0x000d9300 shows in OtherCompanies; implementation 0x99 is what
  // stops the probe.
  EXPECT_DEATH(
      {
        model_core(0x000d9900, 16);
        cpu_probe();
      },
      "kernel BUG");
  // This decoder stops with a message of its own and not with the general one.
  EXPECT_DEATH(
      {
        model_core(0x00143f00, 16);
        cpu_probe();
      },
      "Unknown Loongson Processor ID!");
}

TEST_F(CpuProbeTest, UnsupportedIsaPanics) {
  // The value is printed as a signed decimal: 0x80002482 is 9346 above -2147483648, which gives
  // -2147474302. The backslashes make the final dot literal.
  EXPECT_DEATH(
      {
        model_core(0x00019374, 16);
        cp0.value[16][0] = 0x80002482;  // AT = 1
        cpu_probe();
      },
      "Unsupported ISA type, c0.config0: -2147474302\\.");
  // The decoder cannot go on without Config1, so losing the continuation bit in Config0 has to
  // stop the probe, not yield a processor with default values.
  EXPECT_DEATH(
      {
        model_core(0x00019374, 16);
        cp0.value[16][0] &= ~MIPS_CONF_M;  // no Config1
        cpu_probe();
      },
      "kernel BUG");
}

TEST_F(CpuProbeTest, TlbSizeAndIsaFromConfig) {
  // 32 entries reach the probe as 31 in the Config1 size field, to which it adds one.
  model_core(0x00019374, 32);
  cp0.value[16][0] = (CONFIG0_R2 & ~MIPS_CONF_AR) | (1u << 13) << 1;  // AT 2, AR 0: MIPS64 r1
  cpu_probe();
  EXPECT_EQ(c.tlbsize, 32);
  EXPECT_EQ(c.isa_level, 0x5fu);
  // MIPS64 r1 without FPU: single and double only, no 64-bit FPR formats.
  EXPECT_EQ(c.fpu_id, 0x830000u);
}

TEST_F(CpuProbeTest, FpuProbeFindsWritableBits) {
  model_core(0x00019374, 16);
  cp0.value[16][1] |= 1;     // FPU present
  cp0.fir = 0x00f30000 | (1u << 23);  // with 2008 support
  // The sum is 0x0107ffff. The probe finds these bits by writing FCSR and reading it back, and
  // fpu_msk31 becomes the complement, 0xfef80000: a set bit there means that software cannot
  // change it.
  cp0.fcsr_writable = 0x0103ffff | (1u << 18);  // FS, the low bits and NAN2008 writable
  cpu_probe();
  EXPECT_TRUE(c.options & MIPS_CPU_FPU);
  EXPECT_EQ(c.fpu_id, 0x00f30000u | (1u << 23));
  EXPECT_EQ(mips_nofpu_msk31, 0x007c0000u);
  // Writable above bit 17: FS (24) and NAN2008 (18); ABS2008 stays fixed at 0.
  EXPECT_EQ(c.fpu_msk31, ~(0x3ffffu | (1u << 24) | (1u << 18)));
  // NAN2008 can be both cleared and set in this FCSR, so the processor supports both encodings.
  EXPECT_TRUE(c.options & MIPS_CPU_NAN_LEGACY);
  EXPECT_TRUE(c.options & MIPS_CPU_NAN_2008);
  EXPECT_EQ(c.fpu_csr31, 0u);

  // Drops what the probe may have logged, so that the search below sees the report alone.
  host::reset_printk();
  cpu_report();
  EXPECT_NE(std::string(host::printk_messages.text).find("FPU revision is: 00f30000"), std::string::npos);
}

// The options are applied after the probe and act at once on the record of a core without an FPU.
// Strict mode left the mask at 0; the steps then run in sequence, each replacing the choice of the
// one before.
TEST_F(CpuProbeTest, Ieee754Modes) {
  model_core(0x00019374, 16);
  cpu_probe();
  char legacy[] = "legacy", relaxed[] = "relaxed", mode2008[] = "2008", bogus[] = "loose";
  EXPECT_EQ(ieee754_setup(legacy), 0);
  EXPECT_TRUE(mips_use_nan_legacy);
  EXPECT_FALSE(mips_use_nan_2008);
  // 0xc0000 is bits 18 and 19, NAN2008 and ABS2008. Legacy mode fixes them at 0; the 2008 mode
  // below has them set in fpu_csr31.
  EXPECT_EQ(c.fpu_msk31, 0xc0000u);

  EXPECT_EQ(ieee754_setup(mode2008), 0);
  EXPECT_FALSE(mips_use_nan_legacy);
  EXPECT_TRUE(mips_use_nan_2008);
  EXPECT_EQ(c.fpu_csr31, 0xc0000u);

  EXPECT_EQ(ieee754_setup(relaxed), 0);
  EXPECT_TRUE(mips_use_nan_legacy);
  EXPECT_TRUE(mips_use_nan_2008);

  // An unknown word and a missing argument are both refused, and the mode chosen last stays in
  // force.
  EXPECT_EQ(ieee754_setup(bogus), -1);
  EXPECT_EQ(ieee754_setup(nullptr), -1);
  EXPECT_EQ(ieee754, IEEE754_RELAXED);
}

// The handlers run after the probe here, so they must take back what it already recorded besides
// setting their flag. They return 1, also when there was nothing to switch off.
TEST_F(CpuProbeTest, FeatureOptions) {
  model_core(0x00019374, 16);
  cp0.value[16][3] |= (1u << 10) | (1u << 11);  // DSP and DSP rev 2
  cpu_probe();
  EXPECT_EQ(c.ases, MIPS_ASE_DSP | MIPS_ASE_DSP2P);
  char none[] = "";
  EXPECT_EQ(dsp_disable(none), 1);
  // Switching off DSP removes revision 2 as well, since that bit cannot stand without the first.
  EXPECT_EQ(c.ases, 0u);
  EXPECT_EQ(mips_dsp_disabled, 1);

  // Only the enable bit is on and the register is writable, so a zero afterwards proves that the
  // handler wrote the hardware register.
  cp0.value[6][6] = 0x80000000u;
  cp0.writable[6][6] = 0xffffffffu;
  EXPECT_EQ(htw_disable(none), 1);
  EXPECT_EQ(cp0.value[6][6], 0u);

  // Without an FTLB "noftlb" changes nothing and prints nothing.
  host::reset_printk();
  s32 tlbsize = c.tlbsize;
  EXPECT_EQ(ftlb_disable(none), 1);
  EXPECT_EQ(c.tlbsize, tlbsize);
  EXPECT_EQ(host::printk_messages.count, 0);

  EXPECT_EQ(fpu_disable(none), 1);
  EXPECT_FALSE(c.options & MIPS_CPU_FPU);
  EXPECT_EQ(mips_fpu_disabled, 1);
}

TEST_F(CpuProbeTest, FtlbConfiguredAndSwitchedOff) {
  // proAptiv: Config4 MMU extension 2 (FTLB), 4 ways (2 + 2) of 128 sets, page field writable.
  model_core(0x0001a200, 64);
  cp0.value[16][3] |= MIPS_CONF_M;
  // Ways code 2 means 2 + 2 = 4 and sets code 7 means 1 << 7 = 128, so the FTLB adds 512 entries
  // to the 64 of the VTLB. The page field starts at 3 and is writable, which lets the probe change
  // it to 1.
  set_reg(16, 4, (2u << 14) | (2u << 4) | 7u | (3u << 8), 0x7u << 8);
  // Config6 holds the FTLB enable in bit 15 and the probability in bits 16 and 17; it must be
  // writable for the switch to take effect.
  set_reg(16, 6, 0, 0xffffffffu);
  cpu_probe();
  EXPECT_TRUE(mips_has_ftlb_configured);
  EXPECT_EQ(c.tlbsizeftlbways, 4);
  EXPECT_EQ(c.tlbsizeftlbsets, 128);
  EXPECT_EQ(c.tlbsize, 64 + 512);
  EXPECT_EQ((cp0.value[16][4] >> 8) & 7, 1u);  // 4 KiB pages
  EXPECT_TRUE(cp0.value[16][6] & (1u << 15));   // enabled
  EXPECT_EQ((cp0.value[16][6] >> 16) & 3, 2u);  // 576 / 64 = 9: probability 2

  // Config4 still reports the FTLB after the switch-off: it could not be disabled.
  host::reset_printk();
  char none[] = "";
  // The handler reads Config4 back after clearing the enable bit. The model does not react by
  // itself, so the FTLB still shows and the configured flag has to stay set.
  EXPECT_EQ(ftlb_disable(none), 1);
  EXPECT_STREQ(host::printk_messages.text, KERN_WARNING "FTLB could not be disabled!\n");
  EXPECT_TRUE(mips_has_ftlb_configured);

  // Clears the MMU extension field by hand, as a processor would show it once the FTLB is off. The
  // configured flag is still set, so a second attempt goes through and the size falls back to the
  // 64 VTLB entries.
  cp0.value[16][4] &= ~(3u << 14);
  host::reset_printk();
  EXPECT_EQ(ftlb_disable(none), 1);
  EXPECT_STREQ(host::printk_messages.text, KERN_INFO "FTLB has been disabled\n");
  EXPECT_EQ(c.tlbsize, 64);
  EXPECT_EQ(c.tlbsizeftlbways, 0);
  EXPECT_FALSE(cp0.value[16][6] & (1u << 15));
}

// The probe asks for page code 1 but reads 3 back. An FTLB with the wrong page size is unusable,
// so it is turned off and the TLB counts the VTLB entries alone.
TEST_F(CpuProbeTest, FtlbRefusingThePageSizeIsSwitchedOff) {
  model_core(0x0001a200, 64);
  cp0.value[16][3] |= MIPS_CONF_M;
  set_reg(16, 4, (2u << 14) | (2u << 4) | 7u | (3u << 8), 0);  // page field read-only
  set_reg(16, 6, 0, 0xffffffffu);
  cpu_probe();
  EXPECT_FALSE(mips_has_ftlb_configured);
  EXPECT_TRUE(mips_ftlb_disabled);
  EXPECT_EQ(c.tlbsize, 64);
  EXPECT_NE(std::string(host::printk_messages.text).find("PAGE_SIZE 0x1000 is not supported by FTLB"),
            std::string::npos);
}

// check_bugs32 works from the probed record, so it follows cpu_probe. Config7 starts at 0 and is
// fully writable: revision 0x22 gets bit 2 set, and the next revision must be left alone.
TEST_F(CpuProbeTest, Errata34K) {
  for (u32 rev : {0x22u, 0x23u}) {
    SetUp();
    model_core(0x00019500 | rev, 16);
    cpu_probe();
    check_bugs32();
    EXPECT_EQ((cp0.value[16][7] >> 2) & 1, rev == 0x22 ? 1u : 0u) << rev;
  }
}

TEST_F(CpuProbeTest, WatchRegisterCounts) {
  model_core(0x00019374, 16);
  cp0.value[19][0] = 0;  // WatchHi0 without M: one pair
  cpu_probe();
  EXPECT_EQ(c.watch_reg_count, 1u);
  EXPECT_EQ(c.watch_reg_use_cnt, 1u);

  SetUp();
  model_core(0x00019374, 16);
  for (unsigned n = 0; n < 7; n++)
    cp0.value[19][n] |= 0x80000000u;  // eight pairs
  // Eight pairs are counted but four are used, so the two counters differ here and code must
  // choose the right one.
  cpu_probe();
  EXPECT_EQ(c.watch_reg_count, 8u);
  EXPECT_EQ(c.watch_reg_use_cnt, 4u);
  for (unsigned n = 0; n < 8; n++)
    set_reg(18, n, 0x1000 | 1, 0xffffffffu);
  // All eight pairs were armed above, so clearing must go by the number that exist and not by the
  // number in use.
  mips_clear_watch_registers();
  for (unsigned n = 0; n < 8; n++)
    EXPECT_EQ(cp0.value[18][n], 0u) << n;
}

TEST_F(CpuProbeTest, WatchInstallAndReadBack) {
  model_core(0x00019374, 16);
  cpu_probe();
  mips3264_watch_reg_state state = {};
  // The address is 0x00401000; the low bits, 3, enable load and store.
  state.watchlo[1] = 0x00401003;
  state.watchhi[1] = 0x0ff8;
  for (unsigned n = 0; n < 4; n++)
    cp0.writable[18][n] = cp0.writable[19][n] = 0xffffffffu;  // record exactly what is written
  mips_install_watch_registers_state(&state);
  EXPECT_EQ(cp0.value[18][1], 0x00401003u);
  // Bit 30 makes the match global, and writing ones to the three condition bits clears old hits.
  // Pair 1 therefore gets 0x40000fff and the others 0x40000007.
  for (unsigned n = 0; n < 4; n++)
    EXPECT_EQ(cp0.value[19][n], 0x40000007u | state.watchhi[n]) << n;

  cp0.value[19][1] = 0x40000ffa;  // the load condition fired
  // Only the low twelve bits are kept: 0x40000ffa becomes 0xffa, where the 2 is the load
  // condition.
  mips_read_watch_registers_state(&state);
  EXPECT_EQ(state.watchhi[1], 0xffau);

  // One pair that reports no condition: completed from the enables.
  SetUp();
  model_core(0x00019374, 16);
  cp0.value[19][0] = 0;
  cpu_probe();
  mips3264_watch_reg_state one = {};
  one.watchlo[0] = 0x2000 | 2;
  cp0.value[19][0] = 0x0ff8;
  mips_read_watch_registers_state(&one);
  // With a single pair there is no doubt which one fired, so the load enable, 2, taken from
  // watchlo is added to 0xff8.
  EXPECT_EQ(one.watchhi[0], 0x0ffau);
}

TEST_F(CpuProbeTest, VirtualisationCapabilities) {
  model_core(0x0001a800, 64);  // P5600 with the VZ extension
  cp0.value[16][3] |= (1u << 23);
  set_reg(12, 6, (1u << 22) | (1u << 19), 1u << 8);  // GuestCtl0: G1, G0E, DRG writable, RAD clear
  // The probe writes ones and reads back what stuck, so these masks turn into guestid_mask and
  // gtoffset_mask.
  set_reg(10, 4, 0, 0x3f);                          // GuestCtl1: six guest-ID bits
  set_reg(12, 7, 0, 0xfffffff0);                    // GTOffset
  // Guest Config0-2 chain on; Config1 FP changeable, watch fixed on; Config3 stops the chain.
  cp0.gvalue[16][0] = 0x80000000u;
  cp0.gvalue[16][1] = 0x80000008u;
  // Bit 0, FP, reads as 0 but can be toggled. That is enough for it to appear both in
  // guest.options and in options_dyn, while watch, which is fixed, appears in guest.options alone.
  cp0.gwritable[16][1] = 0x1;
  cp0.gvalue[16][2] = 0x80000000u;
  cp0.gvalue[16][3] = 1u << 13;  // ULRI, no further Config
  cpu_probe();
  EXPECT_TRUE(c.options & MIPS_CPU_GUESTCTL1);
  EXPECT_TRUE(c.options & MIPS_CPU_GUESTCTL0EXT);
  EXPECT_FALSE(c.options & MIPS_CPU_GUESTCTL2);
  EXPECT_TRUE(c.options & MIPS_CPU_GUESTID);
  EXPECT_TRUE(c.options & MIPS_CPU_DRG);
  EXPECT_EQ(c.guestid_mask, 0x3fu);
  EXPECT_EQ(c.gtoffset_mask, 0xfffffff0u);
  EXPECT_EQ(cp0.value[12][7], 0u);  // GTOffset written back to 0
  EXPECT_EQ(c.guest.conf, (1u << 1) | (1u << 2) | (1u << 3));  // guest Config1-3 exist
  EXPECT_EQ(c.guest.options, MIPS_CPU_FPU | MIPS_CPU_WATCH | MIPS_CPU_ULRI);
  EXPECT_EQ(c.guest.options_dyn, MIPS_CPU_FPU);
  EXPECT_EQ(cp0.gvalue[16][1], 0x80000008u);  // toggled back
}

TEST_F(CpuProbeTest, GlobalNumberFields) {
  cpuinfo_mips info = {};
  cpu_set_cluster(&info, 3);
  cpu_set_core(&info, 0x12);
  // The core number sits in bits 8 to 15 and the cluster from bit 16: (3 << 16) | (0x12 << 8) =
  // 0x31200.
  EXPECT_EQ(info.globalnumber, 0x31200u);
  host::reset_warnings();
  // 0x100 needs nine bits and the field has eight, so the setter warns.
  cpu_set_core(&info, 0x100);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "arch/mips/kernel/cpu-probe");
  cpu_set_vpe_id(&info, 1);  // no multithreading here
  EXPECT_EQ(host::warnings.count, 2);
}

// Walks the iterator in the order that a reader of the file does: start, then show and next until
// null, then stop. The position is a local copy, and the text is returned as a copy, so a later
// call may reuse the static buffer.
std::string cpuinfo_at(loff_t pos) {
  static host::seq_buffer buf;
  seq_file *m = host::seq_open(&buf);
  void *v = c_start(m, &pos);
  while (v) {
    show_cpuinfo(m, v);
    v = c_next(m, v, &pos);
  }
  c_stop(m, v);
  return buf.buf;
}

TEST_F(CpuProbeTest, CpuinfoOf24Kc) {
  model_core(0x00019374, 16);
  cpu_probe();
  // The probe does not measure the delay loop, so the test supplies the value that prints as
  // 200.00 BogoMIPS.
  cpu_data[0].udelay_val = 1000000;
  cpu_wait = nullptr;
  std::string text = cpuinfo_at(0);
  // Board and machine names are taken from their own functions, which keeps the expected text
  // independent of the configured board.
  std::string expected = std::string("system type\t\t: ") + get_system_type() + "\n" +
                         "machine\t\t\t: " + mips_get_machine_name() + "\n" +
                         "processor\t\t: 0\n"
                         "cpu model\t\t: MIPS 24Kc V7.4\n"
                         "BogoMIPS\t\t: 200.00\n"
                         "wait instruction\t: no\n"
                         "microsecond timers\t: yes\n"
                         "tlb_entries\t\t: 16\n"
                         "extra interrupt vector\t: yes\n"
                         "hardware watchpoint\t: yes, count: 4, address/irw mask: [0x0ffc, 0x0ffc, 0x0ffb, 0x0ffb]\n"
                         "isa\t\t\t: mips1 mips2 mips32r1 mips32r2\n"
                         "ASEs implemented\t: mips16\n"
                         "Options implemented\t: tlb 4kex 4k_cache prefetch mcheck ejtag llsc dc_aliases "
                         "perf_cntr_intr_bit nan_legacy nan_2008 perf\n"
                         "shadow register sets\t: 1\n"
                         "kscratch registers\t: 0\n"
                         "package\t\t\t: 0\n"
                         "core\t\t\t: 0\n"
                         "VCED exceptions\t\t: not available\n"
                         "VCEI exceptions\t\t: not available\n"
                         "\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(cpuinfo_at(1), "");  // one processor: position 1 ends the file
}

TEST_F(CpuProbeTest, CpuinfoVariants) {
  model_core(0x00019374, 16);
  cp0.value[19][0] = 0;  // one watch pair
  cp0.value[16][1] |= 1;  // with an FPU
  cp0.fir = 0x00739300;
  cpu_probe();
  // An empty function is enough, since the text depends on the pointer being non-null.
  cpu_wait = [] {};
  std::string text = cpuinfo_at(0);
  EXPECT_NE(text.find("cpu model\t\t: MIPS 24Kc V7.4  FPU V0.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("count: 1, address/irw mask: [0x0ffc]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("wait instruction\t: yes\n"), std::string::npos) << text;

  // The text is built from the record at the time of reading, so it can be edited without another
  // probe. The option bits also feed the ASE line: HTW prints there as htw, LPA with MVH as xpa.
  cpu_data[0].watch_reg_count = 0;
  cpu_data[0].ases |= MIPS_ASE_DSP | MIPS_ASE_DSP2P;
  cpu_data[0].options |= MIPS_CPU_LPA | MIPS_CPU_MVH | MIPS_CPU_HTW;
  text = cpuinfo_at(0);
  EXPECT_NE(text.find("count: 0, address/irw mask: []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ASEs implemented\t: mips16 dsp dsp2 htw xpa\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" lpa mvh dc_aliases"), std::string::npos) << text;
  // SetUp does not reset this global, so it is put back here.
  cpu_wait = nullptr;
}

TEST_F(CpuProbeTest, SegmentTable) {
  char row[64];
  // The fields of an entry are the physical bits from bit 9, the access mode in bits 4 to 6, EU in
  // bit 3 and caching in bits 0 to 2.
  build_segment_config(row, sizeof(row), 0);
  EXPECT_STREQ(row, "UK            000         0       0\n");
  // MK (1) unmapped fields, then EU set: the physical bits appear.
  build_segment_config(row, sizeof(row), 1u << 4);
  EXPECT_STREQ(row, "MK            UND         U       0\n");
  // 0x12 << 9 shows as physical 012. Caching is still U, as EU uncovers the physical bits alone.
  build_segment_config(row, sizeof(row), (1u << 4) | (1u << 3) | (0x12u << 9));
  EXPECT_STREQ(row, "MK            012         U       1\n");
  build_segment_config(row, sizeof(row), (4u << 4) | 3u | (0x7fu << 9));
  EXPECT_STREQ(row, "MUSUK         07f         3       0\n");

  host::reset_cp0();
  // One register describes two segments, the higher number in the upper half, so the 2 must appear
  // as the caching of segment 1.
  cp0.value[5][2] = (0x0002u << 16) | 0x0000;  // segments 1 and 0
  static host::seq_buffer buf;
  seq_file *m = host::seq_open(&buf);
  show_segments(m, nullptr);
  std::string text = buf.buf;
  EXPECT_EQ(text.find("Segment   Virtual    Size   Access Mode   Physical   Caching   EU\n"
                      "-------   -------    ----   -----------   --------   -------   --\n"
                      "   0      e0000000   512M      UK            000         0       0\n"
                      "   1      c0000000   512M      UK            000         2       0\n"
                      "   2      a0000000   512M      UK "),
            0u)
      << text;
  EXPECT_NE(text.find("   5      00000000    1G       UK            000         0       0\n\n"), std::string::npos);
}

TEST_F(CpuProbeTest, CacheLeaves) {
  test_cacheinfo = {};
  // SetUp has zeroed cpu_data, so the data cache has no size yet.
  EXPECT_EQ(init_cache_level(0), -ENOENT);  // no data cache described

  cpuinfo_mips &d = cpu_data[0];
  // The way size is sets times line size, 256 * 32 = 8192, and four ways make the 32 KiB expected
  // below.
  d.dcache = {.waysize = 8192, .sets = 256, .ways = 4, .linesz = 32, .waybit = 13, .flags = 0};
  d.icache = {.waysize = 16384, .sets = 512, .ways = 4, .linesz = 32, .waybit = 14, .flags = 0};
  ASSERT_EQ(init_cache_level(0), 0);
  EXPECT_EQ(test_cacheinfo.num_levels, 1u);
  EXPECT_EQ(test_cacheinfo.num_leaves, 2u);
  // Populating relies on the level and leaf counts from init_cache_level, so that call comes
  // first.
  ASSERT_EQ(populate_cache_leaves(0), 0);
  const cacheinfo &l1d = test_cacheinfo.info_list[0], &l1i = test_cacheinfo.info_list[1];
  EXPECT_EQ(l1d.type, CACHE_TYPE_DATA);
  EXPECT_EQ(l1d.size, 32u * 1024);
  EXPECT_EQ(l1d.shared_cpu_map, 1u);
  EXPECT_EQ(l1i.type, CACHE_TYPE_INST);
  EXPECT_EQ(l1i.level, 1u);
  EXPECT_EQ(l1i.size, 64u * 1024);
  EXPECT_EQ(l1i.ways_of_associativity, 4u);
  EXPECT_EQ(l1i.number_of_sets, 512u);
  EXPECT_EQ(l1i.coherency_line_size, 32u);
  EXPECT_TRUE(test_cacheinfo.cpu_map_populated);

  // Unified primary plus secondary.
  test_cacheinfo = {};
  d.icache = {};
  d.scache = {.waysize = 65536, .sets = 1024, .ways = 8, .linesz = 64, .waybit = 16, .flags = 0};
  // With no instruction cache the primary level is a single unified leaf, so two levels give two
  // leaves. The secondary size is 65536 * 8 = 512 KiB.
  ASSERT_EQ(init_cache_level(0), 0);
  EXPECT_EQ(test_cacheinfo.num_levels, 2u);
  EXPECT_EQ(test_cacheinfo.num_leaves, 2u);
  ASSERT_EQ(populate_cache_leaves(0), 0);
  EXPECT_EQ(test_cacheinfo.info_list[0].type, CACHE_TYPE_UNIFIED);
  EXPECT_EQ(test_cacheinfo.info_list[0].shared_cpu_map, 0u);
  EXPECT_EQ(test_cacheinfo.info_list[1].level, 2u);
  EXPECT_EQ(test_cacheinfo.info_list[1].size, 512u * 1024);
  EXPECT_EQ(test_cacheinfo.info_list[1].shared_cpu_map, 1u);
}

}  // namespace
}  // namespace zavik
