// Register access of the basic clock types: 32-bit loads and stores in the
// processor's byte order, each load followed by a barrier.
#pragma once

#include <zavik/io.h>
#include <zavik/types.h>

namespace zavik {

inline u32 clk_readl(const void __iomem *reg) {
  u32 v = *static_cast<const volatile u32 *>(reg);
  iobarrier_r();
  return v;
}

inline void clk_writel(u32 value, void __iomem *reg) { *static_cast<volatile u32 *>(reg) = value; }

}  // namespace zavik
