// /proc/cpuinfo: the processor record as text, one record per processor.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/mips_machine.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/proc.h>
#include <asm/traps.h>
#include <zavik/kernel.h>
#include <zavik/notifier.h>
#include <zavik/seq_file.h>

namespace zavik {

namespace {

// Produces the text through the seq_file iterator: c_start and c_next turn a position into a
// token, show_cpuinfo turns the token back into a processor number and prints that record from
// cpu_data, and c_stop has nothing to release. Feature words come from tables tested against the
// record's bit masks, so table order is output order. Callbacks on proc_cpuinfo_chain can add
// lines at the end of each record.
RAW_NOTIFIER_HEAD(proc_cpuinfo_chain);

struct option_name {
  u64 bit;  // 0: always reported
  const char *name;
};

// The "Options implemented" words in their order.
constexpr option_name option_names[] = {
    {0, "tlb"},
    {MIPS_CPU_FTLB, "ftlb"},
    {MIPS_CPU_TLBINV, "tlbinv"},
    {MIPS_CPU_SEGMENTS, "segments"},
    {MIPS_CPU_RIXIEX, "rixiex"},
    {MIPS_CPU_LDPTE, "ldpte"},
    {MIPS_CPU_MAAR, "maar"},
    {MIPS_CPU_RW_LLB, "rw_llb"},
    {0, "4kex"},
    {0, "4k_cache"},
    {MIPS_CPU_CACHE_CDEX_P, "cache_cdex_p"},
    {MIPS_CPU_CACHE_CDEX_S, "cache_cdex_s"},
    {0, "prefetch"},
    {MIPS_CPU_MCHECK, "mcheck"},
    {0, "ejtag"},
    {0, "llsc"},
    {MIPS_CPU_BP_GHIST, "bp_ghist"},
    {MIPS_CPU_GUESTCTL0EXT, "guestctl0ext"},
    {MIPS_CPU_GUESTCTL1, "guestctl1"},
    {MIPS_CPU_GUESTCTL2, "guestctl2"},
    {MIPS_CPU_GUESTID, "guestid"},
    {MIPS_CPU_DRG, "drg"},
    {MIPS_CPU_LPA, "lpa"},
    {MIPS_CPU_MVH, "mvh"},
    {0, "dc_aliases"},
    {MIPS_CPU_NOFPUEX, "nofpuex"},
    {MIPS_CPU_INCLUSIVE_CACHES, "inclusive_pcaches"},
    {MIPS_CPU_PCI, "perf_cntr_intr_bit"},
    {MIPS_CPU_UFR, "ufr"},
    {MIPS_CPU_FRE, "fre"},
    {MIPS_CPU_CDMM, "cdmm"},
    {MIPS_CPU_SP, "small_pages"},
    {MIPS_CPU_NAN_LEGACY, "nan_legacy"},
    {MIPS_CPU_NAN_2008, "nan_2008"},
    {MIPS_CPU_EBASE_WG, "ebase_wg"},
    {MIPS_CPU_BADINSTR, "badinstr"},
    {MIPS_CPU_BADINSTRP, "badinstrp"},
    {MIPS_CPU_CTXTC, "contextconfig"},
    {MIPS_CPU_PERF, "perf"},
};

// Works like option_name, but its bits are tested against the ases mask instead of options.
struct ase_name {
  u32 ase;  // 0: always reported
  const char *name;
};

constexpr ase_name ase_names[] = {
    {0, "mips16"},          {MIPS_ASE_MIPS16E2, "mips16e2"}, {MIPS_ASE_DSP, "dsp"},
    {MIPS_ASE_DSP2P, "dsp2"}, {MIPS_ASE_DSP3, "dsp3"},        {MIPS_ASE_VZ, "vz"},
};

}  // namespace

// A raw notifier chain does no locking of its own, so callers must keep registration from running
// alongside it.
int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v) {
  return raw_notifier_call_chain(&proc_cpuinfo_chain, val, v);
}

int show_cpuinfo(seq_file *m, void *v) {
  // The token is the processor number plus one, since a null token would end the sequence;
  // processor 0 arrives as 1.
  unsigned long n = reinterpret_cast<unsigned long>(v) - 1;
  const cpuinfo_mips *c = &cpu_data[n];
  unsigned int version = c->processor_id;
  unsigned int fp_vers = c->fpu_id;
  bool has_fpu = c->options & MIPS_CPU_FPU;

  // These lines describe the whole system, so they appear only in the first record.
  if (n == 0) {
    seq_printf(m, "system type\t\t: %s\n", get_system_type());
    seq_printf(m, "machine\t\t\t: %s\n", mips_get_machine_name());
  }
  seq_printf(m, "processor\t\t: %ld\n", static_cast<long>(n));

  // The model line is a format built from a format.
  char fmt[64];
  // The first pass turns %% into %, leaving "%s V%d.%d" and, with an FPU, "  FPU V%d.%d" for the
  // next call. Without one, the last two arguments are surplus and are ignored.
  snprintf(fmt, sizeof(fmt), "cpu model\t\t: %%s V%%d.%%d%s\n", has_fpu ? "  FPU V%d.%d" : "");
  // Each revision is two four-bit fields: an id ending in 0x74 prints as V7.4.
  seq_printf(m, fmt, cpu_name[n], (version >> 4) & 0x0f, version & 0x0f, (fp_vers >> 4) & 0x0f, fp_vers & 0x0f);
  // Fixed-point output without floating point: a udelay_val of 1943552 gives 388 and 38871 % 100 =
  // 71, printed as 388.71.
  seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", c->udelay_val / 5000, (c->udelay_val / 50) % 100);
  seq_printf(m, "wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
  seq_printf(m, "microsecond timers\t: %s\n", "yes");
  seq_printf(m, "tlb_entries\t\t: %d\n", c->tlbsize);
  seq_printf(m, "extra interrupt vector\t: %s\n", "yes");
  seq_printf(m, "hardware watchpoint\t: %s", "yes, ");
  seq_printf(m, "count: %d, address/irw mask: [", c->watch_reg_count);
  // The second bound keeps the index inside watch_reg_masks even if the count is larger.
  for (u32 i = 0; i < c->watch_reg_count && i < NUM_WATCH_REGS; i++)
    seq_printf(m, "%s0x%04x", i ? ", " : "", c->watch_reg_masks[i]);
  seq_printf(m, "]\n");

  seq_printf(m, "isa\t\t\t:");
  if (!(c->isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)))
    seq_printf(m, " mips1");
  static const char *const legacy_isa[] = {" mips2", " mips3", " mips4", " mips5"};
  // Relies on bits 0 to 3 of isa_level standing for the four names in array order.
  for (int i = 0; i < 4; i++)
    if (c->isa_level & (1u << i))
      seq_printf(m, "%s", legacy_isa[i]);
  seq_printf(m, " mips32r1 mips32r2");
  if (c->isa_level & MIPS_CPU_ISA_M32R6)
    seq_printf(m, " mips32r6");
  if (c->isa_level & MIPS_CPU_ISA_M64R6)
    seq_printf(m, " mips64r6");
  seq_printf(m, "\n");

  seq_printf(m, "ASEs implemented\t:");
  for (const ase_name &a : ase_names)
    if (!a.ase || (c->ases & a.ase))
      seq_printf(m, " %s", a.name);
  if (c->options & MIPS_CPU_EVA)
    seq_printf(m, " eva");
  if (c->options & MIPS_CPU_HTW)
    seq_printf(m, " htw");
  if ((c->options & MIPS_CPU_LPA) && (c->options & MIPS_CPU_MVH))
    seq_printf(m, " xpa");
  seq_printf(m, "\n");

  seq_printf(m, "Options implemented\t:");
  for (const option_name &o : option_names)
    if (!o.bit || (c->options & o.bit))
      seq_printf(m, " %s", o.name);
  seq_printf(m, "\n");

  seq_printf(m, "shadow register sets\t: %d\n", c->srsets);
  // Counts the set bits of the low byte: a mask of 0xfc prints 6.
  seq_printf(m, "kscratch registers\t: %d\n", __builtin_popcount(c->kscratch_mask & 0xff));
  seq_printf(m, "package\t\t\t: %d\n", c->package);
  seq_printf(m, "core\t\t\t: %d\n", cpu_core(c));

  bool vce = c->options & MIPS_CPU_VCE;
  char vce_buf[32];
  static const char vce_fmt[] = "VCE%c exceptions\t\t: %s\n";
  // The buffer is filled only when vce is set, and the lines below read it under the same
  // condition. It can be reused for the second count because seq_printf has already formatted the
  // first.
  if (vce)
    snprintf(vce_buf, sizeof(vce_buf), "%lu", vced_count);
  seq_printf(m, vce_fmt, 'D', vce ? vce_buf : "not available");
  if (vce)
    snprintf(vce_buf, sizeof(vce_buf), "%lu", vcei_count);
  seq_printf(m, vce_fmt, 'I', vce ? vce_buf : "not available");

  proc_cpuinfo_notifier_args args = {.m = m, .n = n};
  // Runs before the blank line that closes the record, so lines added by callbacks still belong to
  // this processor.
  raw_notifier_call_chain(&proc_cpuinfo_chain, 0, &args);
  seq_printf(m, "\n");
  return 0;
}

// Positions are processor numbers, and NR_CPUS is the only limit checked; from there on, null ends
// the listing.
void *c_start(seq_file *, loff_t *pos) {
  return *pos < static_cast<loff_t>(NR_CPUS) ? reinterpret_cast<void *>(static_cast<unsigned long>(*pos) + 1) : nullptr;
}

void *c_next(seq_file *m, void *, loff_t *pos) {
  // The position must advance before c_start reads it, or the same record would repeat forever.
  ++*pos;
  return c_start(m, pos);
}

void c_stop(seq_file *, void *) {}

}  // namespace zavik
