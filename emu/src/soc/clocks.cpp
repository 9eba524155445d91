// The clock rules of the SoC families, over 64-bit integer arithmetic with
// truncating divisions, as the hardware's dividers and the kernel both count.
#include "soc/clocks.h"

#include "soc/layout.h"

namespace zemu {

namespace {

constexpr u64 k40MHz = 40000000;
constexpr u64 k25MHz = 25000000;

u32 field(u32 v, unsigned lo, unsigned hi) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }
u64 div0(u64 a, u64 b) { return b ? a / b : 0; }

// ((ref x nint) / ref_div + (ref x nfrac) / (ref_div x frac)) >> out_div
u64 frac_pll(u64 ref, u64 ref_div, u64 nint, u64 nfrac, u64 frac, unsigned out_div) {
  return (div0(ref * nint, ref_div) + div0(ref * nfrac, ref_div * frac)) >> out_div;
}

// The post-divider stage of the newer families: each clock is the reference
// when bypassed, else the selected PLL over its divider.
void post_dividers(SocClocks& c, u32 ctrl, u64 cpu_src, u64 ddr_src, u64 ahb_src) {
  c.cpu = (ctrl & (1u << 2)) ? c.ref : cpu_src / (field(ctrl, 5, 9) + 1);
  c.ddr = (ctrl & (1u << 3)) ? c.ref : ddr_src / (field(ctrl, 10, 14) + 1);
  c.ahb = (ctrl & (1u << 4)) ? c.ref : ahb_src / (field(ctrl, 15, 19) + 1);
}

}  // namespace

SocClocks soc_clocks(SocFamily f, const RegRead& read) {
  auto pll = [&](u32 off) { return read(kPllBase + off); };
  auto bootstrap = [&](u32 off) { return read(kResetBase + off); };
  SocClocks c;
  switch (f) {
    case SocFamily::AR71XX: {
      c.ref = k40MHz;
      u32 p = pll(0x00);
      u64 fr = (field(p, 3, 7) + 1) * c.ref;
      c.cpu = fr / (field(p, 16, 17) + 1);
      c.ddr = fr / (field(p, 18, 19) + 1);
      c.ahb = c.cpu / ((field(p, 20, 22) + 1) * 2);
      c.wdt = c.uart = c.ahb;
      break;
    }
    case SocFamily::AR724X:
    case SocFamily::AR913X: {
      c.ref = k40MHz;
      u32 p = pll(0x00);
      u64 mult = field(p, 0, 9), div = u64(field(p, 10, 13)) * 2;
      c.cpu = div0(c.ref * mult, div);
      c.ddr = div0(c.ref * mult, div * (field(p, 22, 23) + 1));
      c.ahb = div0(c.ref * mult, div * (field(p, 19, 19) + 1) * 2);
      c.wdt = c.uart = c.ahb;
      break;
    }
    case SocFamily::AR933X: {
      c.ref = (bootstrap(0xAC) & 1) ? k40MHz : k25MHz;
      u32 ctrl = pll(0x08);
      if (ctrl & (1u << 2)) {
        c.cpu = c.ddr = c.ahb = c.ref;
      } else {
        u32 p = pll(0x00);
        u64 mult = field(p, 10, 15);
        unsigned out = field(p, 23, 25);
        u64 t = u64(field(p, 16, 20)) << (out ? out : 1);
        c.cpu = div0(c.ref * mult, t * (field(ctrl, 5, 6) + 1));
        c.ddr = div0(c.ref * mult, t * (field(ctrl, 10, 11) + 1));
        c.ahb = div0(c.ref * mult, t * (field(ctrl, 15, 17) + 1));
      }
      c.wdt = c.ahb;
      c.uart = c.ref;
      break;
    }
    case SocFamily::AR934X: {
      c.ref = (bootstrap(0xB0) & (1u << 4)) ? k40MHz : k25MHz;
      // Each PLL comes from its SRIF digital PLL when that one is in use.
      auto one = [&](u32 dpll1, u32 dpll2, u32 pll_off, bool ddr) {
        u32 d2 = read(kSrifBase + dpll2);
        if (d2 & (1u << 30)) {
          u32 d1 = read(kSrifBase + dpll1);
          return frac_pll(c.ref, field(d1, 27, 31), field(d1, 18, 26), field(d1, 0, 17), 1u << 18, field(d2, 13, 15));
        }
        u32 p = pll(pll_off);
        if (ddr)
          return frac_pll(c.ref, field(p, 16, 20), field(p, 10, 15), field(p, 0, 9), 1u << 10, field(p, 21, 23));
        return frac_pll(c.ref, field(p, 12, 16), field(p, 6, 11), field(p, 0, 5), 1u << 6, field(p, 19, 20));
      };
      u64 cpu_pll = one(0x1C0, 0x1C4, 0x00, false);
      u64 ddr_pll = one(0x240, 0x244, 0x04, true);
      u32 ctrl = pll(0x08);
      post_dividers(c, ctrl, (ctrl & (1u << 20)) ? cpu_pll : ddr_pll, (ctrl & (1u << 21)) ? ddr_pll : cpu_pll,
                    (ctrl & (1u << 24)) ? ddr_pll : cpu_pll);
      c.wdt = c.uart = c.ref;
      break;
    }
    case SocFamily::QCA953X: {
      c.ref = k25MHz;  // whatever the bootstrap says
      u32 p = pll(0x00), q = pll(0x04);
      u64 r = field(p, 12, 16);
      u64 cpu_pll = (div0(field(p, 6, 11) * c.ref, r) + div0(field(p, 0, 5) * (c.ref / 64), r)) >> field(p, 19, 21);
      r = field(q, 16, 20);
      u64 ddr_pll =
          (div0(field(q, 10, 15) * c.ref, r) + div0(field(q, 0, 9) * (c.ref / 64), r * 16)) >> field(q, 23, 25);
      u32 ctrl = pll(0x08);
      post_dividers(c, ctrl, (ctrl & (1u << 20)) ? cpu_pll : ddr_pll, (ctrl & (1u << 21)) ? ddr_pll : cpu_pll,
                    (ctrl & (1u << 24)) ? ddr_pll : cpu_pll);
      c.wdt = c.uart = c.ref;
      break;
    }
    case SocFamily::QCA955X: {
      c.ref = (bootstrap(0xB0) & (1u << 4)) ? k40MHz : k25MHz;
      u32 p = pll(0x00), q = pll(0x04);
      u64 r = field(p, 12, 16);
      u64 cpu_pll = (div0(field(p, 6, 11) * c.ref, r) + div0(field(p, 0, 5) * c.ref, r * 64)) >> field(p, 19, 20);
      r = field(q, 16, 20);
      u64 ddr_pll = (div0(field(q, 10, 15) * c.ref, r) + div0(field(q, 0, 9) * c.ref, r * 1024)) >> field(q, 23, 25);
      // Bits 20 and 21 pick the other PLL than on AR934x.
      u32 ctrl = pll(0x08);
      post_dividers(c, ctrl, (ctrl & (1u << 20)) ? ddr_pll : cpu_pll, (ctrl & (1u << 21)) ? cpu_pll : ddr_pll,
                    (ctrl & (1u << 24)) ? ddr_pll : cpu_pll);
      c.wdt = c.uart = c.ref;
      break;
    }
    case SocFamily::TP9343:
    case SocFamily::QCA956X: {
      c.ref = (bootstrap(0xB0) & (1u << 2)) ? k40MHz : k25MHz;
      // Integer part and a 5-bit fraction in units of 1 / (25 x 8192).
      auto one = [&](u32 cfg, u32 cfg1, unsigned div_lo, unsigned out_lo) {
        u64 ref_div = field(cfg, div_lo, div_lo + 4);
        u64 nint = field(cfg1, 18, 26), lfrac = field(cfg1, 0, 4);
        u64 rate = div0(nint * c.ref, ref_div) + div0(lfrac * c.ref, ref_div * 25 * 8192);
        return rate >> field(cfg, out_lo, out_lo + 2);
      };
      u64 cpu_pll = one(pll(0x00), pll(0x04), 12, 19);
      u64 ddr_pll = one(pll(0x08), pll(0x0C), 16, 23);
      u32 ctrl = pll(0x10);
      post_dividers(c, ctrl, (ctrl & (1u << 21)) ? ddr_pll : cpu_pll, (ctrl & (1u << 20)) ? cpu_pll : ddr_pll,
                    (ctrl & (1u << 24)) ? ddr_pll : cpu_pll);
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
