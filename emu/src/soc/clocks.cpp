// The clock rules of the SoC families, over 64-bit integer arithmetic with
// truncating divisions, as the hardware's dividers and the kernel both count.
#include "soc/clocks.h"

#include "soc/layout.h"

namespace zemu {

namespace {

constexpr u64 k40MHz = 40000000;
constexpr u64 k25MHz = 25000000;

// A bit field of a register word, bits lo..hi.
struct Field {
  unsigned lo, hi;
};
constexpr u32 get(u32 v, Field f) { return (v >> f.lo) & ((1u << (f.hi - f.lo + 1)) - 1); }
constexpr bool bit(u32 v, unsigned n) { return (v >> n) & 1; }
u64 div0(u64 a, u64 b) { return b ? a / b : 0; }

// Bootstrap words (reset block): the 40 MHz reference strap.
constexpr u32 kAr933xBootstrap = 0xAC;
constexpr unsigned kAr933xRef40 = 0;
constexpr u32 kBootstrap = 0xB0;  // AR934x, QCA955x, TP9343, QCA956x
constexpr unsigned kAr934xRef40 = 4;
constexpr unsigned kQca956xRef40 = 2;

// AR71xx: one CPU PLL word; the PLL runs at ref x (FB + 1).
namespace ar71xx {
constexpr u32 kCpuPll = 0x00;
constexpr Field kFb{3, 7}, kCpuDiv{16, 17}, kDdrDiv{18, 19}, kAhbDiv{20, 22};
}  // namespace ar71xx

// AR724x and AR913x: ref x DIV / (REF_DIV x 2), then the DDR and AHB dividers.
namespace ar724x {
constexpr u32 kCpuPll = 0x00;
constexpr Field kDiv{0, 9}, kRefDiv{10, 13}, kAhbDiv{19, 19}, kDdrDiv{22, 23};
}  // namespace ar724x

// AR933x: an integer PLL and a clock control word with a bypass bit.
namespace ar933x {
constexpr u32 kCpuPll = 0x00, kClockCtrl = 0x08;
constexpr Field kNint{10, 15}, kRefDiv{16, 20}, kOutDiv{23, 25};
constexpr unsigned kBypass = 2;
constexpr Field kCpuPostDiv{5, 6}, kDdrPostDiv{10, 11}, kAhbPostDiv{15, 17};
}  // namespace ar933x

// The clock control word of AR934x, QCA953x, QCA955x, TP9343 and QCA956x:
// a bypass bit and a post-divider per clock, and source selections whose
// meaning differs between the families (see each family).
namespace ctrl {
constexpr unsigned kCpuBypass = 2, kDdrBypass = 3, kAhbBypass = 4;
constexpr Field kCpuPostDiv{5, 9}, kDdrPostDiv{10, 14}, kAhbPostDiv{15, 19};
constexpr unsigned kSel20 = 20, kSel21 = 21, kAhbFromDdrPll = 24;
}  // namespace ctrl

// AR934x and QCA953x fractional PLL words (QCA955x with its own output dividers).
namespace frac {
constexpr u32 kCpuPll = 0x00, kDdrPll = 0x04, kClockCtrl = 0x08;
constexpr Field kCpuNfrac{0, 5}, kCpuNint{6, 11}, kCpuRefDiv{12, 16};
constexpr Field kDdrNfrac{0, 9}, kDdrNint{10, 15}, kDdrRefDiv{16, 20};
constexpr Field kAr934xCpuOutDiv{19, 20}, kAr934xDdrOutDiv{21, 23};
constexpr Field kQca953xCpuOutDiv{19, 21}, kQca953xDdrOutDiv{23, 25};
constexpr Field kQca955xCpuOutDiv{19, 20}, kQca955xDdrOutDiv{23, 25};
}  // namespace frac

// AR934x SRIF digital PLLs, used instead of the PLL block's word when the
// second word's local-PLL bit is set; an 18-bit fraction.
namespace srif {
constexpr u32 kCpuDpll = 0x1C0, kCpuDpll2 = 0x1C4, kDdrDpll = 0x240, kDdrDpll2 = 0x244;
constexpr Field kNfrac{0, 17}, kNint{18, 26}, kRefDiv{27, 31}, kOutDiv{13, 15};
constexpr unsigned kLocalPll = 30;
}  // namespace srif

// TP9343 and QCA956x: two words per PLL, integer part and a 5-bit fraction
// in units of 1 / (25 x 8192).
namespace qca956x {
constexpr u32 kCpuPllCfg = 0x00, kCpuPllCfg1 = 0x04, kDdrPllCfg = 0x08, kDdrPllCfg1 = 0x0C, kClockCtrl = 0x10;
constexpr Field kCpuRefDiv{12, 16}, kCpuOutDiv{19, 21}, kDdrRefDiv{16, 20}, kDdrOutDiv{23, 25};
constexpr Field kNint{18, 26}, kNfracLow{0, 4};
}  // namespace qca956x

// ((ref x nint) / ref_div + (ref x nfrac) / (ref_div x frac)) >> out_div
u64 frac_pll(u64 ref, u64 ref_div, u64 nint, u64 nfrac, u64 frac, unsigned out_div) {
  return (div0(ref * nint, ref_div) + div0(ref * nfrac, ref_div * frac)) >> out_div;
}

// The post-divider stage of the newer families: each clock is the reference
// when bypassed, else the selected PLL over its divider.
void post_dividers(SocClocks& c, u32 cc, u64 cpu_src, u64 ddr_src, u64 ahb_src) {
  c.cpu = bit(cc, ctrl::kCpuBypass) ? c.ref : cpu_src / (get(cc, ctrl::kCpuPostDiv) + 1);
  c.ddr = bit(cc, ctrl::kDdrBypass) ? c.ref : ddr_src / (get(cc, ctrl::kDdrPostDiv) + 1);
  c.ahb = bit(cc, ctrl::kAhbBypass) ? c.ref : ahb_src / (get(cc, ctrl::kAhbPostDiv) + 1);
}

}  // namespace

SocClocks soc_clocks(SocFamily f, const RegRead& read) {
  auto pll = [&](u32 off) { return read(kPllBase + off); };
  auto bootstrap = [&](u32 off) { return read(kResetBase + off); };
  SocClocks c;
  switch (f) {
    case SocFamily::AR71XX: {
      using namespace ar71xx;
      c.ref = k40MHz;
      u32 p = pll(kCpuPll);
      u64 fr = (get(p, kFb) + 1) * c.ref;
      c.cpu = fr / (get(p, kCpuDiv) + 1);
      c.ddr = fr / (get(p, kDdrDiv) + 1);
      c.ahb = c.cpu / ((get(p, kAhbDiv) + 1) * 2);
      c.wdt = c.uart = c.ahb;
      break;
    }
    case SocFamily::AR724X:
    case SocFamily::AR913X: {
      using namespace ar724x;
      c.ref = k40MHz;
      u32 p = pll(kCpuPll);
      u64 mult = get(p, kDiv), div = u64(get(p, kRefDiv)) * 2;
      c.cpu = div0(c.ref * mult, div);
      c.ddr = div0(c.ref * mult, div * (get(p, kDdrDiv) + 1));
      c.ahb = div0(c.ref * mult, div * (get(p, kAhbDiv) + 1) * 2);
      c.wdt = c.uart = c.ahb;
      break;
    }
    case SocFamily::AR933X: {
      using namespace ar933x;
      c.ref = bit(bootstrap(kAr933xBootstrap), kAr933xRef40) ? k40MHz : k25MHz;
      u32 cc = pll(kClockCtrl);
      if (bit(cc, kBypass)) {
        c.cpu = c.ddr = c.ahb = c.ref;
      } else {
        u32 p = pll(kCpuPll);
        u64 mult = get(p, kNint);
        unsigned out = get(p, kOutDiv);
        u64 t = u64(get(p, kRefDiv)) << (out ? out : 1);  // an output divider of 0 counts as 1
        c.cpu = div0(c.ref * mult, t * (get(cc, kCpuPostDiv) + 1));
        c.ddr = div0(c.ref * mult, t * (get(cc, kDdrPostDiv) + 1));
        c.ahb = div0(c.ref * mult, t * (get(cc, kAhbPostDiv) + 1));
      }
      c.wdt = c.ahb;
      c.uart = c.ref;
      break;
    }
    case SocFamily::AR934X: {
      using namespace frac;
      c.ref = bit(bootstrap(kBootstrap), kAr934xRef40) ? k40MHz : k25MHz;
      // Each PLL comes from its SRIF digital PLL when that one is in use.
      auto one = [&](u32 dpll, u32 dpll2, bool ddr) {
        u32 d2 = read(kSrifBase + dpll2);
        if (bit(d2, srif::kLocalPll)) {
          u32 d1 = read(kSrifBase + dpll);
          return frac_pll(c.ref, get(d1, srif::kRefDiv), get(d1, srif::kNint), get(d1, srif::kNfrac), 1u << 18,
                          get(d2, srif::kOutDiv));
        }
        if (ddr) {
          u32 p = pll(kDdrPll);
          return frac_pll(c.ref, get(p, kDdrRefDiv), get(p, kDdrNint), get(p, kDdrNfrac), 1u << 10,
                          get(p, kAr934xDdrOutDiv));
        }
        u32 p = pll(kCpuPll);
        return frac_pll(c.ref, get(p, kCpuRefDiv), get(p, kCpuNint), get(p, kCpuNfrac), 1u << 6,
                        get(p, kAr934xCpuOutDiv));
      };
      u64 cpu_pll = one(srif::kCpuDpll, srif::kCpuDpll2, false);
      u64 ddr_pll = one(srif::kDdrDpll, srif::kDdrDpll2, true);
      // Bit 20: CPU from the CPU PLL; bit 21: DDR from the DDR PLL.
      u32 cc = pll(kClockCtrl);
      post_dividers(c, cc, bit(cc, ctrl::kSel20) ? cpu_pll : ddr_pll, bit(cc, ctrl::kSel21) ? ddr_pll : cpu_pll,
                    bit(cc, ctrl::kAhbFromDdrPll) ? ddr_pll : cpu_pll);
      c.wdt = c.uart = c.ref;
      break;
    }
    case SocFamily::QCA953X: {
      using namespace frac;
      c.ref = k25MHz;  // whatever the bootstrap says
      u32 p = pll(kCpuPll), q = pll(kDdrPll);
      u64 r = get(p, kCpuRefDiv);
      u64 cpu_pll = (div0(get(p, kCpuNint) * c.ref, r) + div0(get(p, kCpuNfrac) * (c.ref / 64), r)) >>
                    get(p, kQca953xCpuOutDiv);
      r = get(q, kDdrRefDiv);
      u64 ddr_pll = (div0(get(q, kDdrNint) * c.ref, r) + div0(get(q, kDdrNfrac) * (c.ref / 64), r * 16)) >>
                    get(q, kQca953xDdrOutDiv);
      // The selections as on AR934x.
      u32 cc = pll(kClockCtrl);
      post_dividers(c, cc, bit(cc, ctrl::kSel20) ? cpu_pll : ddr_pll, bit(cc, ctrl::kSel21) ? ddr_pll : cpu_pll,
                    bit(cc, ctrl::kAhbFromDdrPll) ? ddr_pll : cpu_pll);
      c.wdt = c.uart = c.ref;
      break;
    }
    case SocFamily::QCA955X: {
      using namespace frac;
      c.ref = bit(bootstrap(kBootstrap), kAr934xRef40) ? k40MHz : k25MHz;
      u32 p = pll(kCpuPll), q = pll(kDdrPll);
      u64 r = get(p, kCpuRefDiv);
      u64 cpu_pll =
          (div0(get(p, kCpuNint) * c.ref, r) + div0(get(p, kCpuNfrac) * c.ref, r * 64)) >> get(p, kQca955xCpuOutDiv);
      r = get(q, kDdrRefDiv);
      u64 ddr_pll = (div0(get(q, kDdrNint) * c.ref, r) + div0(get(q, kDdrNfrac) * c.ref, r * 1024)) >>
                    get(q, kQca955xDdrOutDiv);
      // Bit 20: CPU from the DDR PLL; bit 21: DDR from the CPU PLL (the
      // opposite of AR934x).
      u32 cc = pll(kClockCtrl);
      post_dividers(c, cc, bit(cc, ctrl::kSel20) ? ddr_pll : cpu_pll, bit(cc, ctrl::kSel21) ? cpu_pll : ddr_pll,
                    bit(cc, ctrl::kAhbFromDdrPll) ? ddr_pll : cpu_pll);
      c.wdt = c.uart = c.ref;
      break;
    }
    case SocFamily::TP9343:
    case SocFamily::QCA956X: {
      using namespace qca956x;
      c.ref = bit(bootstrap(kBootstrap), kQca956xRef40) ? k40MHz : k25MHz;
      auto one = [&](u32 cfg, u32 cfg1, Field ref_div_f, Field out_div_f) {
        u64 ref_div = get(cfg, ref_div_f);
        u64 nint = get(cfg1, kNint), lfrac = get(cfg1, kNfracLow);
        u64 rate = div0(nint * c.ref, ref_div) + div0(lfrac * c.ref, ref_div * 25 * 8192);
        return rate >> get(cfg, out_div_f);
      };
      u64 cpu_pll = one(pll(kCpuPllCfg), pll(kCpuPllCfg1), kCpuRefDiv, kCpuOutDiv);
      u64 ddr_pll = one(pll(kDdrPllCfg), pll(kDdrPllCfg1), kDdrRefDiv, kDdrOutDiv);
      // Bit 21: CPU from the DDR PLL; bit 20: DDR from the CPU PLL.
      u32 cc = pll(kClockCtrl);
      post_dividers(c, cc, bit(cc, ctrl::kSel21) ? ddr_pll : cpu_pll, bit(cc, ctrl::kSel20) ? cpu_pll : ddr_pll,
                    bit(cc, ctrl::kAhbFromDdrPll) ? ddr_pll : cpu_pll);
      c.wdt = c.uart = c.ref;
      break;
    }
  }
  return c;
}

SocClocks board_clocks(const BoardProfile& b) {
  SocLayout l = soc_layout(b.soc, b.revision_id);
  return soc_clocks(b.soc, [&](u32 pa) -> u32 {
    if (l.bootstrap_reg && pa == kResetBase + l.bootstrap_reg)
      return b.bootstrap;
    for (const auto& r : b.pll_regs)
      if (r.address == pa)
        return r.value;
    return 0;
  });
}

}  // namespace zemu
